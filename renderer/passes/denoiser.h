// Denoiser (library programs 83, 84): records the colour and G-buffer (albedo and normal) into one
// buffer shared with the denoising library, runs the library's filter on the host between two
// submissions, and records its output back into the colour target. Binds "_ConvertCB", the
// targets and the shared buffer. Parameters: DenoiseParams.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "renderer/denoise_library.h"

namespace qel {

// What the colour and the G-buffer handed to the denoiser hold (pushed to the to-buffer program,
// render/denoise.comp). The filter sees the image with the sky, and guides weighted by each
// pixel's coverage as its colour is; the colour target takes the filter's change.
enum class EDenoiseInput : uint32_t {
    // The reference path tracer's: the colour premultiplied by coverage, the covered samples'
    // mean surface in the G-buffer with the coverage in the albedo's alpha, the sky apart in the
    // background (merged by the uncovered part later).
    Coverage = 0,
    // The fast path tracer's, between its trace and its shading: one surface or none per pixel,
    // the albedo's alpha is the roughness, the sky is in the colour where no surface shows.
    Surface = 1,
};

struct DenoiseParams {
    CommandQueue* queue;
    CommandBuffer* commandBuffer;
    uint32_t width;  // the camera's resolution
    uint32_t height;
    RenderTexture* colorTarget;    // B10G11R11, denoised where a surface shows
    RenderTexture* gbufferTarget;  // RG32UI: octahedral normal and RGBA8 albedo; both words 0 where no surface
    EDenoiseInput input;
    RenderTexture* background;     // EDenoiseInput::Coverage: the sky (B10G11R11); else null
};

// "_ConvertCB": the camera's resolution and its reciprocal.
struct ConvertConstants {
    float width, height, invWidth, invHeight;
};
static_assert(sizeof(ConvertConstants) == 16, "ConvertConstants is 16 bytes");

// Bytes of "Denoiser Data" for a maximum viewport: four images of three half floats per pixel.
inline uint64_t denoiser_buffer_size(uint32_t maxWidth, uint32_t maxHeight) {
    return uint64_t(maxWidth) * uint64_t(maxHeight) * 24u;
}

// The denoising library over one buffer shared with the device. On a CPU device (whose memory is
// host memory) the library's CPU device reads the mapped buffer; on other devices the vendor picks
// the library's device and the buffer is shared through an exported file descriptor. Without the
// library, the device or the buffer the pass stays off: every call records nothing.
class DenoiserPass {
public:
    explicit DenoiserPass(Allocator& allocator) : mAllocator(&allocator) {}
    ~DenoiserPass();
    DenoiserPass(const DenoiserPass&) = delete;
    DenoiserPass& operator=(const DenoiserPass&) = delete;
    // False, with the reason logged at Warning in "Denoiser" (once per pass), when denoising stays off.
    bool setup(GraphicsDevice* device, uint32_t maxWidth, uint32_t maxHeight);
    bool is_ready() const { return mOidnDevice != nullptr; }
    void reload();
    void release();
    // Colour and G-buffer into the shared buffer's "color", "albedo" and "normal" images: the
    // colour with the sky (EDenoiseInput), the guides weighted by coverage (black where the
    // G-buffer shows no surface).
    void to_buffer(const DenoiseParams& params);
    // Runs the filter (synchronous), configuring it first when the size or the kind of input
    // changed: EDenoiseInput::Surface's guides are told clean ("cleanAux"), Coverage's are not.
    // False when the library reports an error (logged): the colour target must then be left as
    // traced.
    bool run(const DenoiseParams& params);
    // The filter's change (its "output" less its "color") added to the colour target where the
    // G-buffer shows a surface (elsewhere the target keeps its colour): what to_buffer added, the
    // sky, is taken out again.
    void to_texture(const DenoiseParams& params);

    // How many times the filter was configured (once per change of size or kind of input).
    uint32_t configuration_count() const { return mConfigurations; }
    // "Denoiser Data": what the filter was last handed and gave back (the tests read it).
    GraphicsBuffer* shared_buffer() const { return mSharedBuffer; }

private:
    bool create_device();
    void warn_once(const char* message);
    // True when the library reports no error since the last call; otherwise logs it.
    bool library_ok(const char* step);
    void drop_library_handles();

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    GraphicsBuffer* mSharedBuffer = nullptr;
    ConstantBuffer* mConvertConstants = nullptr;
    ComputeShader* mToBufferPipeline = nullptr;
    ComputeShader* mToTexturePipeline = nullptr;
    oidn::Device mOidnDevice = nullptr;
    oidn::Filter mOidnFilter = nullptr;
    oidn::Buffer mOidnBuffer = nullptr;
    uint32_t mConfiguredWidth = 0;
    uint32_t mConfiguredHeight = 0;
    uint32_t mConfigurations = 0;
    bool mConfiguredCleanGuides = false;  // what the filter's "cleanAux" was last set to
    bool mMapped = false;  // the shared buffer is mapped for the library's CPU device
    bool mReported = false;
};

}  // namespace qel
