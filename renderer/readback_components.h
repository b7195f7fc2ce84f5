// The components that move the rendered image out of "ColorRT": the ReadbackComponent copies it
// into a host-visible buffer (whole, a region, or packed as RGB8), the InteropReadbackComponent
// packs it as RGB8 into a shared GPU buffer at a byte offset. Both pack with program 112.
//
// Packed RGB8 layout: pixels row-major, 3 bytes each (R, G, B), handled in groups of four pixels
// (12 bytes); an image of n pixels occupies ((n + 3) / 4) * 12 bytes.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"

namespace qel {

class Renderer;

inline constexpr uint32_t kPackRGB8ShaderIndex = 112;
inline constexpr uint32_t kPackRGB8GroupSize = 32;  // the program's workgroup: 32 groups of four pixels
inline constexpr uint32_t kPackRGB8GroupBytes = 12;

// Groups of four pixels of a w x h image, in 64 bits.
inline uint64_t packed_rgb8_groups(uint32_t width, uint32_t height) { return (uint64_t(width) * height + 3) / 4; }

// The program 112 pipeline from the shader library; null (reported under `category`) when the
// library or the program is missing.
ComputeShader* create_pack_rgb8_pipeline(GraphicsDevice* device, const char* category);

// Records the packing of the region (x, y, width, height) of `target` into `output` from byte
// `outputOffset` on, and a barrier on `output`. The caller has checked that the region lies in
// the target, that the offset is a multiple of 4 (the program writes whole words) and that the
// packed bytes fit the buffer. The program sees the output through windows that one binding may
// cover under `limits` (get_compute_limits of the device): each starts at the aligned byte at or
// before its part of the image and receives the offset relative to that start, so images
// anywhere in a buffer larger than one binding covers are reached. An image larger than one
// window or than one dispatch may launch is packed in bands of rows, one dispatch each. Returns
// the dispatched group count (0, reported, when no band of rows fits those limits).
uint32_t record_pack_rgb8(CommandBuffer* cmdb, ComputeShader* pipeline, RenderTexture* target, GraphicsBuffer* output,
                          uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint64_t outputOffset,
                          const ComputeLimits& limits);

enum class EReadbackMode : uint8_t { FullTexture = 0, Region = 1, PackedRGB8 = 2 };

class ReadbackComponent {
public:
    void register_callbacks(Renderer& renderer, uint8_t priority);

    GraphicsBuffer* readback_buffer() const { return mReadbackBuffer; }
    uint8_t mode() const { return mMode; }
    void set_mode(uint8_t mode) { mMode = mode; }
    void set_region(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
        mRegionX = x;
        mRegionY = y;
        mRegionWidth = width;
        mRegionHeight = height;
    }
    uint32_t region_x() const { return mRegionX; }
    uint32_t region_y() const { return mRegionY; }
    uint32_t region_width() const { return mRegionWidth; }
    uint32_t region_height() const { return mRegionHeight; }

    static bool on_startup(Renderer* renderer, void* payload, void* user);
    static bool on_shutdown(Renderer* renderer, void* payload, void* user);
    static bool on_resize(Renderer* renderer, void* payload, void* user);
    static bool on_post_render(Renderer* renderer, void* payload, void* user);

private:
    void create_buffers(GraphicsDevice* device, uint32_t width, uint32_t height);
    void destroy_buffers();

    GraphicsBuffer* mReadbackBuffer = nullptr;
    uint8_t mMode = 0;
    uint32_t mRegionX = 0;
    uint32_t mRegionY = 0;
    uint32_t mRegionWidth = 0;
    uint32_t mRegionHeight = 0;
    ComputeShader* mPipeline = nullptr;
    GraphicsBuffer* mGPUBuffer = nullptr;
    uint64_t mReadbackBytes = 0;  // size of the readback buffer
    ComputeLimits mLimits;
};

class InteropReadbackComponent {
public:
    explicit InteropReadbackComponent(Allocator& allocator) : mAllocator(&allocator) {}

    void register_callbacks(Renderer& renderer, uint8_t priority);
    void set_enabled(bool enabled) { mEnabled = enabled; }
    void set_output_offset(uint64_t bytes) { mOutputOffset = bytes; }
    void bind_color_buffer(GraphicsBuffer* buffer, uint64_t size) {
        mColorBuffer = buffer;
        mColorBufferSize = size;
    }
    GraphicsBuffer* color_buffer() const { return mColorBuffer; }
    bool enabled() const { return mEnabled; }
    // Group count of the last recorded dispatch (0 when the last PostRender recorded nothing).
    uint32_t last_dispatch_groups() const { return mLastDispatchGroups; }

    static bool on_startup(Renderer* renderer, void* payload, void* user);
    static bool on_shutdown(Renderer* renderer, void* payload, void* user);
    static bool on_post_render(Renderer* renderer, void* payload, void* user);

private:
    Allocator* mAllocator;
    ComputeShader* mPipeline = nullptr;
    bool mEnabled = true;
    GraphicsBuffer* mColorBuffer = nullptr;
    uint64_t mColorBufferSize = 0;
    uint64_t mOutputOffset = 0;
    uint32_t mLastDispatchGroups = 0;
    ComputeLimits mLimits;
};

}  // namespace qel
