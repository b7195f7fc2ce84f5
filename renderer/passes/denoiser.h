// Denoiser (library programs 83, 84): records the colour and G-buffer (albedo and normal) into one
// buffer shared with the denoising library, runs the library's filter on the host between two
// submissions, and records its output back into the colour target. Binds "_ConvertCB" and the
// targets, and pushes the shared buffer's addresses (DenoisePush). Parameters: DenoiseParams.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/vector.h"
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

// The images' addresses in "Denoiser Data" and what they hold, pushed to both conversion programs
// (render/denoise.comp): the buffer is reached by address, so that no storage binding's range caps
// the camera's size.
struct DenoisePush {
    uint64_t color;   // "color": the filter's input
    uint64_t albedo;  // "albedo" and "normal": its guides
    uint64_t normal;
    uint64_t output;  // "output": what it gives back
    uint32_t input;   // EDenoiseInput
    uint32_t reserved;
};
static_assert(sizeof(DenoisePush) == 40, "DenoisePush is the 40-byte push block of render/denoise.comp");

// Bytes of "Denoiser Data" for a camera: four images of three half floats per pixel.
inline uint64_t denoiser_buffer_size(uint32_t width, uint32_t height) {
    return uint64_t(width) * uint64_t(height) * 24u;
}

// The most memory the library's filter may take for its own scratch: above it the filter works in
// tiles rather than holding the whole image's intermediate layers, about 720 bytes a pixel.
inline constexpr int32_t kFilterScratchMiB = 1024;

// The denoising library over one buffer shared with the device. On a CPU device (whose memory is
// host memory) the library's CPU device reads the mapped buffer; on other devices the vendor picks
// the library's device and the buffer is shared through an exported file descriptor. Without the
// library or the device's external memory the pass stays off: every call records nothing. The
// shared buffer is made at the first denoising camera's size and made again for a larger one
// (reserve), so that a pass of any maximum viewport costs nothing until a camera denoises.
class DenoiserPass {
public:
    explicit DenoiserPass(Allocator& allocator) : mAllocator(&allocator), mWarnedCameras(allocator) {}
    ~DenoiserPass();
    DenoiserPass(const DenoiserPass&) = delete;
    DenoiserPass& operator=(const DenoiserPass&) = delete;
    // False, with the reason logged at Warning in "Denoiser" (once per pass), when denoising stays off.
    bool setup(GraphicsDevice* device);
    bool is_ready() const { return mOidnDevice != nullptr; }
    void reload();
    void release();
    // Makes the shared buffer hold a width x height camera's images (made larger when it is
    // smaller; what was recorded before with the old one keeps it until the next run). False when
    // the pass is off, or, with a warning once per camera (`camera` as FrameParams::cameraIndex),
    // when the buffer cannot be made: that camera's frame is then left as traced.
    bool reserve(uint32_t width, uint32_t height, int32_t camera);
    // Colour and G-buffer into the shared buffer's "color", "albedo" and "normal" images: the
    // colour with the sky (EDenoiseInput), the guides weighted by coverage (black where the
    // G-buffer shows no surface). The buffer holds the camera's size (reserve).
    void to_buffer(const DenoiseParams& params);
    // Runs the filter (synchronous), configuring it first when the size, the kind of input or the
    // buffer changed: EDenoiseInput::Surface's guides are told clean ("cleanAux"), Coverage's are
    // not. Called once what was recorded before has run: a buffer reserve replaced goes here.
    // False when the library reports an error (logged): the colour target must then be left as
    // traced.
    bool run(const DenoiseParams& params);
    // The filter's change (its "output" less its "color") added to the colour target where the
    // G-buffer shows a surface (elsewhere the target keeps its colour): what to_buffer added, the
    // sky, is taken out again.
    void to_texture(const DenoiseParams& params);

    // How many times the filter was configured (once per change of size, kind of input or buffer).
    uint32_t configuration_count() const { return mConfigurations; }
    // "Denoiser Data": what the filter was last handed and gave back (the tests read it); null
    // before the first denoising camera.
    GraphicsBuffer* shared_buffer() const { return mSharedBuffer; }
    // The bytes it holds (0 without one).
    uint64_t shared_buffer_size() const { return mSharedBytes; }

private:
    bool create_device();
    void warn_once(const char* message);
    // Warns that `camera` is not denoised, once per camera.
    void warn_camera(int32_t camera, uint32_t width, uint32_t height, uint64_t bytes, const char* reason);
    // True when the library reports no error since the last call; otherwise logs it.
    bool library_ok(const char* step);
    // A buffer of `bytes` the library sees as mOidnBuffer (the old one let go first), or null.
    GraphicsBuffer* make_shared_buffer(uint64_t bytes);
    // The shared buffer (and the library's view of it) let go of; the device's buffer kept in
    // mRetiredBuffer while recorded work may still use it.
    void retire_shared_buffer();
    void destroy_retired_buffer();
    void drop_library_handles();
    // The images' addresses in the shared buffer for a width x height camera.
    DenoisePush push(const DenoiseParams& params) const;

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    GraphicsBuffer* mSharedBuffer = nullptr;
    uint64_t mSharedBytes = 0;
    bool mMapped = false;  // the shared buffer is mapped for the library's CPU device
    GraphicsBuffer* mRetiredBuffer = nullptr;  // the one a larger camera replaced, until the next run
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
    bool mReported = false;
    Vector<int32_t> mWarnedCameras;  // the cameras warned of (reserve)
};

}  // namespace qel
