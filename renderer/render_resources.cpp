/*
 * Makes, fills and frees GPU objects that do not depend on the scene. init creates the constant
 * buffer, the FGD texture and its sampler, then the compute program through reload_shaders;
 * compute_fgd needs that texture and program, and fills the table with one dispatch. The
 * blue-noise tables wait for prepare_blue_noise, which uses the device and path that init stored.
 * release clears the device and the blue-noise flag, so a later init starts afresh.
 */
#include "renderer/render_resources.h"

#include "core/log.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"

namespace qel {

namespace {
constexpr const char* kCategory = "RenderResources";
}  // namespace

RenderResources::RenderResources(Allocator& allocator)
    : mAllocator(&allocator), mResourcesPath(allocator), mLDBN(allocator), mProfiler(allocator) {}

// Destroys none of the GPU objects held by raw pointer; release has to run first.
RenderResources::~RenderResources() = default;

bool RenderResources::init(GraphicsDevice* device, const char* resourcesPath, uint32_t, uint32_t) {
    mDevice = device;
    if (resourcesPath != nullptr && resourcesPath[0] != '\0')
        mResourcesPath.assign(resourcesPath);
    else
        mResourcesPath.assign("");

    // A failure is remembered rather than returned at once, so one run reports every object that
    // could not be made.
    bool ok = true;
    mGlobalConstants = GraphicsAPI::create_constant_buffer(device, kGlobalConstantsSize, EConstantBufferType::Staged);
    if (mGlobalConstants == nullptr) {
        QEL_LOG_ERROR(kCategory, "Failed to create the global constant buffer.");
        ok = false;
    }
    const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
    // Created with UAV access because compute_fgd writes it from a compute program.
    mFGDTexture = GraphicsAPI::create_texture(device, ETextureType::Tex2D, kFGDTableSize, kFGDTableSize, 1, 1,
                                              /* uav= */ true, ETextureFormat::RG16_Float, &black,
                                              ETextureVideoFlags::None, "FGD");
    if (mFGDTexture == nullptr) {
        QEL_LOG_ERROR(kCategory, "Failed to create the FGD texture.");
        ok = false;
    }
    SamplerDesc desc;
    desc.mFilter = ESamplerFilter::Linear;
    desc.mAddressU = desc.mAddressV = desc.mAddressW = ESamplerAddressMode::Clamp;
    desc.mMaxAnisotropy = 1;
    desc.mMinLod = 0;
    desc.mMaxLod = 1;
    desc.mBorderColour = black;
    mFGDSampler = GraphicsAPI::create_sampler(device, &desc);
    if (mFGDSampler == nullptr) {
        QEL_LOG_ERROR(kCategory, "Failed to create the FGD sampler.");
        ok = false;
    }
    // reload_shaders stands first so that && cannot skip it when an earlier object failed.
    return reload_shaders() && ok;
}

bool RenderResources::reload_shaders() {
    // The old program goes first, so a failed reload does not fall back to it.
    release_shaders();
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    const CompiledShader* shader = library != nullptr ? library->get_shader(kFGDShaderIndex) : nullptr;
    if (shader != nullptr && mDevice != nullptr) mFGDPipeline = GraphicsAPI::create_compute_shader(mDevice, shader);
    if (mFGDPipeline == nullptr) {
        QEL_LOG_ERROR(kCategory, "Failed to create the FGD program.");
        return false;
    }
    return true;
}

void RenderResources::release_shaders() { release_compute_pipeline(mFGDPipeline); }

bool RenderResources::compute_fgd(CommandQueue* queue, CommandBuffer* cmdb) {
    if (queue == nullptr || cmdb == nullptr || mFGDTexture == nullptr || mFGDPipeline == nullptr) {
        QEL_LOG_ERROR(kCategory, "The FGD table cannot be computed: its texture, program, queue or command buffer is missing.");
        return false;
    }
    GraphicsAPI::reset_command_buffer(cmdb);
    GraphicsAPI::cmdb_set_compute_shader_texture(cmdb, mFGDPipeline, "_PreIntegratedFGDTextureRW", mFGDTexture);
    // 64 / 8 = 8 groups on each axis cover the table exactly; a size that is not a multiple of the
    // group size would lose its remainder to the integer division.
    GraphicsAPI::cmdb_dispatch(cmdb, mFGDPipeline, kFGDTableSize / kFGDGroupSize, kFGDTableSize / kFGDGroupSize, 1,
                               true);
    GraphicsAPI::submit_and_wait(queue, cmdb);
    return true;
}

void RenderResources::prepare_blue_noise(CommandQueue* queue) {
    if (mBlueNoiseMade || mDevice == nullptr || queue == nullptr) return;
    // Set before the work, so a failure below is not retried on later calls until release clears
    // the flag.
    mBlueNoiseMade = true;
    mLDBN.init(mDevice, mResourcesPath.c_str());
    CommandBuffer* cmdb = GraphicsAPI::create_command_buffer(mDevice, EQueueType::Graphics);
    if (cmdb == nullptr) {
        QEL_LOG_ERROR(kCategory, "Failed to create the command buffer of the blue-noise upload.");
        return;
    }
    mLDBN.upload(queue, cmdb);
    GraphicsAPI::destroy_command_buffer(cmdb);
}

// Each pointer is nulled once its object is destroyed, so a repeated call does not destroy it
// twice.
void RenderResources::release() {
    if (mGlobalConstants != nullptr) GraphicsAPI::destroy_constant_buffer(mGlobalConstants);
    if (mFGDTexture != nullptr) GraphicsAPI::destroy_texture(mFGDTexture);
    if (mFGDSampler != nullptr) GraphicsAPI::destroy_sampler(mFGDSampler);
    mGlobalConstants = nullptr;
    mFGDTexture = nullptr;
    mFGDSampler = nullptr;
    release_shaders();
    mLDBN.release();
    mBlueNoiseMade = false;
    mDevice = nullptr;
}

}  // namespace qel
