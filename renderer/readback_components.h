// The components that move the rendered image out of "ColorRT": the ReadbackComponent copies it
// into a host-visible buffer (whole, a region, or packed as RGB8), the InteropReadbackComponent
// packs it as RGB8 into a shared GPU buffer at a byte offset. Both pack with program 112; the
// InteropReadbackComponent packs the images of a span's views together with program 101, in one
// dispatch instead of one per image (a CPU device wakes all its workers for every dispatch).
//
// Packed RGB8 layout: pixels row-major, 3 bytes each (R, G, B), handled in groups of four pixels
// (12 bytes); an image of n pixels occupies ((n + 3) / 4) * 12 bytes.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "renderer/callback_system.h"

namespace qel {

class Renderer;

inline constexpr uint32_t kPackRGB8ShaderIndex = 112;
inline constexpr uint32_t kPackRGB8ImagesShaderIndex = 101;
inline constexpr uint32_t kPackRGB8MaxImages = 8;  // images of one dispatch of program 101 (its push constants)
inline constexpr uint32_t kPackRGB8GroupSize = 32;  // the program's workgroup: 32 groups of four pixels
inline constexpr uint32_t kPackRGB8GroupBytes = 12;

// Groups of four pixels of a w x h image, in 64 bits.
inline uint64_t packed_rgb8_groups(uint32_t width, uint32_t height) { return (uint64_t(width) * height + 3) / 4; }

// The program 112 (or `index`) pipeline from the shader library; null (reported under
// `category`) when the library or the program is missing.
ComputeShader* create_pack_rgb8_pipeline(GraphicsDevice* device, const char* category,
                                         uint32_t index = kPackRGB8ShaderIndex);

// A whole image (its region starts at 0, 0) to pack at a byte offset of the output.
struct PackedImage {
    RenderTexture* target = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t outputOffset = 0;  // a multiple of 4
};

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

// Records the packing of `count` whole images (1 to kPackRGB8MaxImages, the same contract per
// image as record_pack_rgb8) with one dispatch of program 101 (`pipeline`), image v in row v of
// the grid, and a barrier on `output`. Returns the dispatched group count; 0, with nothing
// recorded, when they do not fit one dispatch under `limits`: one window covering every image's
// bytes, each image's groups in one row of the grid, sides below 65536. The caller then packs
// them one at a time with record_pack_rgb8.
uint32_t record_pack_rgb8_images(CommandBuffer* cmdb, ComputeShader* pipeline, const PackedImage* images,
                                 uint32_t count, GraphicsBuffer* output, const ComputeLimits& limits);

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
    // Groups dispatched at the last PostRender (0 when it recorded nothing, also when its image
    // waits to be packed with the next ones of its span).
    uint32_t last_dispatch_groups() const { return mLastDispatchGroups; }

    static bool on_startup(Renderer* renderer, void* payload, void* user);
    static bool on_shutdown(Renderer* renderer, void* payload, void* user);
    static bool on_post_render(Renderer* renderer, void* payload, void* user);

private:
    // Checks the view and queues its image for packing (see on_post_render).
    bool queue_view(Renderer& renderer, const RenderPayload& render);
    // Records the packing of the queued images and empties the queue.
    void pack_queued();

    Allocator* mAllocator;
    ComputeShader* mPipeline = nullptr;
    ComputeShader* mImagesPipeline = nullptr;  // program 101; null: every image packed on its own
    // Images of a span's views whose packing waits for the span's last view, into mQueuedCommands.
    PackedImage mQueued[kPackRGB8MaxImages];
    uint32_t mQueuedCount = 0;
    CommandBuffer* mQueuedCommands = nullptr;
    bool mEnabled = true;
    GraphicsBuffer* mColorBuffer = nullptr;
    uint64_t mColorBufferSize = 0;
    uint64_t mOutputOffset = 0;
    uint32_t mLastDispatchGroups = 0;
    ComputeLimits mLimits;
};

}  // namespace qel
