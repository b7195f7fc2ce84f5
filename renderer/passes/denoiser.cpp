#include "renderer/passes/denoiser.h"

#include <unistd.h>

#include <cstdio>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "renderer/passes/pass_common.h"

namespace qel {

namespace {

constexpr uint32_t kDenoiseToBufferShader = 83;
constexpr uint32_t kDenoiseToTextureShader = 84;
constexpr const char* kDenoiserCategory = "Denoiser";
constexpr const char* kNoDevice =
    "Failed to create OIDN device. Denoising will be disabled. Is OIDN installed with the correct support?";

}  // namespace

DenoiserPass::~DenoiserPass() { drop_library_handles(); }

void DenoiserPass::warn_once(const char* message) {
    if (mReported) return;
    QEL_LOG_WARNING(kDenoiserCategory, "%s", message);
    mReported = true;
}

bool DenoiserPass::library_ok(const char* step) {
    const oidn::Api* api = oidn::load_api();
    const char* message = nullptr;
    const int32_t error = api != nullptr && mOidnDevice != nullptr ? api->getDeviceError(mOidnDevice, &message)
                                                                   : oidn::kErrorNone;
    if (error == oidn::kErrorNone) return true;
    QEL_LOG_ERROR(kDenoiserCategory, "%s failed (error %d): %s", step, int(error), message != nullptr ? message : "");
    return false;
}

bool DenoiserPass::create_device() {
    const oidn::Api* api = oidn::load_api();
    if (api == nullptr) return false;
    // A CPU device's memory is host memory: the library's CPU device works on it in place. Other
    // devices keep the vendor rule.
    int32_t type = -1;
    if (GraphicsAPI::is_cpu_device(mDevice)) {
        type = oidn::kDeviceCPU;
    } else if (GraphicsAPI::get_device_vendor(mDevice) == EGpuVendor::AMD) {
        type = oidn::kDeviceHIP;
    } else if (GraphicsAPI::get_device_vendor(mDevice) == EGpuVendor::NVIDIA) {
        type = oidn::kDeviceCUDA;
    }
    if (type < 0) return false;
    mOidnDevice = api->newDevice(type);
    return mOidnDevice != nullptr;
}

bool DenoiserPass::setup(GraphicsDevice* device) {
    release();
    mDevice = device;
    if (device == nullptr) return false;
    if (!GraphicsAPI::has_device_features(device, EDeviceFeature::ExternalMemory)) {
        warn_once("Device does not support ExternalMemory feature. Denoising will be disabled.");
        return false;
    }
    if (!create_device()) {
        warn_once(kNoDevice);
        return false;
    }
    const oidn::Api& api = *oidn::load_api();
    api.commitDevice(mOidnDevice);
    mToBufferPipeline = make_compute(mDevice, kDenoiseToBufferShader);
    mToTexturePipeline = make_compute(mDevice, kDenoiseToTextureShader);
    mConvertConstants = GraphicsAPI::create_constant_buffer(mDevice, sizeof(ConvertConstants), EConstantBufferType::Staged);
    if (library_ok("Device commit")) mOidnFilter = api.newFilter(mOidnDevice, "RT");
    if (mToBufferPipeline == nullptr || mToTexturePipeline == nullptr || mConvertConstants == nullptr ||
        mOidnFilter == nullptr || !library_ok("Filter creation")) {
        warn_once(kNoDevice);
        release();
        drop_library_handles();
        return false;
    }
    return true;
}

void DenoiserPass::warn_camera(int32_t camera, uint32_t width, uint32_t height, uint64_t bytes, const char* reason) {
    for (uint32_t i = 0; i < mWarnedCameras.size(); ++i)
        if (mWarnedCameras[i] == camera) return;
    mWarnedCameras.push_back(camera);
    char name[32];
    if (camera < 0)
        std::snprintf(name, sizeof name, "The main camera");
    else
        std::snprintf(name, sizeof name, "Camera %d", int(camera));
    QEL_LOG_WARNING(kDenoiserCategory, "%s (%u x %u) is not denoised: its %llu bytes of Denoiser Data %s.", name, width,
                    height, static_cast<unsigned long long>(bytes), reason);
}

GraphicsBuffer* DenoiserPass::make_shared_buffer(uint64_t bytes) {
    const oidn::Api& api = *oidn::load_api();
    const bool cpu = GraphicsAPI::is_cpu_device(mDevice);
    // Other devices share it with the library through an exported file descriptor.
    const EBufferFlags flags = cpu ? EBufferFlags::DeviceAddress : EBufferFlags::DeviceAddress | EBufferFlags::Exportable;
    GraphicsBuffer* buffer = GraphicsAPI::create_buffer(mDevice, bytes, 6, cpu ? EBufferType::Upload : EBufferType::GPU,
                                                        flags, "Denoiser Data");
    if (buffer == nullptr) return nullptr;
    void* mapped = nullptr;
    int32_t fd = -1;
    if (cpu) {
        mapped = GraphicsAPI::map_buffer(buffer);
    } else {
        fd = GraphicsAPI::get_buffer_fd(buffer);
    }
    if ((cpu && mapped == nullptr) || (!cpu && fd < 0)) {
        GraphicsAPI::destroy_buffer(buffer);
        return nullptr;
    }
    // The library's view of the old buffer goes before it sees the new one.
    retire_shared_buffer();
    if (cpu) {
        mOidnBuffer = api.newSharedBuffer(mOidnDevice, mapped, size_t(bytes));
    } else {
        mOidnBuffer = api.newSharedBufferFromFD(mOidnDevice, oidn::kExternalMemoryOpaqueFD, fd,
                                                size_t(GraphicsAPI::get_buffer_allocation_size(buffer)));
        // After a successful import the library owns the descriptor.
        if (mOidnBuffer == nullptr) close(fd);
    }
    if (mOidnBuffer == nullptr || !library_ok("Buffer import")) {
        if (mOidnBuffer != nullptr) api.releaseBuffer(mOidnBuffer);
        mOidnBuffer = nullptr;
        if (cpu) GraphicsAPI::unmap_buffer(buffer);
        GraphicsAPI::destroy_buffer(buffer);
        return nullptr;
    }
    mMapped = cpu;
    return buffer;
}

bool DenoiserPass::reserve(uint32_t width, uint32_t height, int32_t camera) {
    if (!is_ready()) return false;
    const uint64_t bytes = denoiser_buffer_size(width, height);
    if (bytes <= mSharedBytes) return true;
    if (bytes > GraphicsAPI::get_compute_limits(mDevice).mMaxAllocation) {
        warn_camera(camera, width, height, bytes, "are more than one allocation of the device holds");
        return false;
    }
    GraphicsBuffer* buffer = make_shared_buffer(bytes);
    if (buffer == nullptr) {
        warn_camera(camera, width, height, bytes, "could not be made or shared with the denoising library");
        return false;
    }
    mSharedBuffer = buffer;
    mSharedBytes = bytes;
    // The filter's images are set on the new buffer at its next run.
    mConfiguredWidth = mConfiguredHeight = 0;
    return true;
}

void DenoiserPass::retire_shared_buffer() {
    const oidn::Api* api = oidn::load_api();
    if (api != nullptr && mOidnBuffer != nullptr) api->releaseBuffer(mOidnBuffer);
    mOidnBuffer = nullptr;
    if (mSharedBuffer != nullptr) {
        if (mMapped) GraphicsAPI::unmap_buffer(mSharedBuffer);
        // An earlier camera of the recording not yet submitted may still convert through it.
        destroy_retired_buffer();
        mRetiredBuffer = mSharedBuffer;
    }
    mSharedBuffer = nullptr;
    mSharedBytes = 0;
    mMapped = false;
    mConfiguredWidth = mConfiguredHeight = 0;
}

void DenoiserPass::destroy_retired_buffer() {
    if (mRetiredBuffer != nullptr) GraphicsAPI::destroy_buffer(mRetiredBuffer);
    mRetiredBuffer = nullptr;
}

void DenoiserPass::reload() {
    if (!is_ready()) return;
    release_compute_pipeline(mToBufferPipeline);
    release_compute_pipeline(mToTexturePipeline);
    mToBufferPipeline = make_compute(mDevice, kDenoiseToBufferShader);
    mToTexturePipeline = make_compute(mDevice, kDenoiseToTextureShader);
}

void DenoiserPass::drop_library_handles() {
    const oidn::Api* api = oidn::load_api();
    if (api != nullptr) {
        if (mOidnBuffer != nullptr) api->releaseBuffer(mOidnBuffer);
        if (mOidnFilter != nullptr) api->releaseFilter(mOidnFilter);
        if (mOidnDevice != nullptr) api->releaseDevice(mOidnDevice);
    }
    mOidnBuffer = nullptr;
    mOidnFilter = nullptr;
    mOidnDevice = nullptr;
}

void DenoiserPass::release() {
    mConfiguredWidth = 0;
    mConfiguredHeight = 0;
    mWarnedCameras.resize(0);
    // The library lets go of the buffer before the device memory goes away.
    if (is_ready()) drop_library_handles();
    release_compute_pipeline(mToBufferPipeline);
    release_compute_pipeline(mToTexturePipeline);
    if (mConvertConstants != nullptr) GraphicsAPI::destroy_constant_buffer(mConvertConstants);
    mConvertConstants = nullptr;
    retire_shared_buffer();
    destroy_retired_buffer();
}

DenoisePush DenoiserPass::push(const DenoiseParams& p) const {
    const uint64_t base = GraphicsAPI::get_buffer_address(mSharedBuffer);
    const uint64_t image = denoiser_buffer_size(p.width, p.height) / 4;
    return DenoisePush{base, base + image, base + 2 * image, base + 3 * image, uint32_t(p.input), 0};
}

void DenoiserPass::to_buffer(const DenoiseParams& p) {
    if (!is_ready() || mSharedBuffer == nullptr) return;
    CommandBuffer* cmdb = p.commandBuffer;
    const ConvertConstants constants{float(p.width), float(p.height), 1.0f / float(p.width), 1.0f / float(p.height)};
    GraphicsAPI::set_constant_buffer_data(mConvertConstants, &constants, sizeof constants);
    GraphicsAPI::cmdb_upload_constant_buffer(cmdb, mConvertConstants);
    GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, mToBufferPipeline, "_ConvertCB", mConvertConstants);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, mToBufferPipeline, "_InputTexture", p.colorTarget);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, mToBufferPipeline, "_GBuffer0Texture", p.gbufferTarget);
    // Without a background the colour holds the sky already: the program does not read it then.
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, mToBufferPipeline, "_BackgroundTexture",
                                                        p.background != nullptr ? p.background : p.colorTarget);
    const DenoisePush addresses = push(p);
    GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, mToBufferPipeline, &addresses, sizeof addresses);
    GraphicsAPI::cmdb_dispatch(cmdb, mToBufferPipeline, (p.width + kTileSize - 1) / kTileSize,
                               (p.height + kTileSize - 1) / kTileSize, 1, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, mSharedBuffer);
}

bool DenoiserPass::run(const DenoiseParams& p) {
    // What was recorded before has run: nothing uses the buffer a larger camera replaced now.
    destroy_retired_buffer();
    if (!is_ready() || mSharedBuffer == nullptr) return false;
    const oidn::Api& api = *oidn::load_api();
    // The fast path tracer's guides are its one raster surface a pixel, free of noise; the
    // reference tracer's are means of its noisy samples, which the filter must denoise too.
    const bool cleanGuides = p.input == EDenoiseInput::Surface;
    if (p.width != mConfiguredWidth || p.height != mConfiguredHeight || cleanGuides != mConfiguredCleanGuides) {
        const uint64_t n = uint64_t(p.width) * p.height;
        const char* names[4] = {"color", "albedo", "normal", "output"};
        for (uint64_t k = 0; k < 4; ++k)
            api.setFilterImage(mOidnFilter, names[k], mOidnBuffer, oidn::kFormatHalf3, p.width, p.height, size_t(6 * n * k),
                               0, 0);
        // High quality: on the path tracers' low-sample frames it takes a fifth to a sixth more of
        // the error away than fast quality, at a few milliseconds more per frame
        // (docs/performance.md, "Denoising").
        api.setFilterInt(mOidnFilter, "quality", oidn::kQualityHigh);
        api.setFilterBool(mOidnFilter, "hdr", true);
        api.setFilterBool(mOidnFilter, "srgb", false);
        // Told that the guides are clean, the filter keeps their detail rather than smoothing it
        // as noise (docs/performance.md, "Denoising").
        api.setFilterBool(mOidnFilter, "cleanAux", cleanGuides);
        // Above this the filter works in tiles: its whole-image scratch would take about 30
        // times the images' own memory (docs/performance.md, "Denoising at every viewport size").
        api.setFilterInt(mOidnFilter, "maxMemoryMB", kFilterScratchMiB);
        api.commitFilter(mOidnFilter);
        ++mConfigurations;
        if (!library_ok("Filter configuration")) {
            mConfiguredWidth = mConfiguredHeight = 0;  // configured again next time
            return false;
        }
        mConfiguredWidth = p.width;
        mConfiguredHeight = p.height;
        mConfiguredCleanGuides = cleanGuides;
    }
    api.executeFilter(mOidnFilter);
    return library_ok("Filter execution");
}

void DenoiserPass::to_texture(const DenoiseParams& p) {
    if (!is_ready() || mSharedBuffer == nullptr) return;
    CommandBuffer* cmdb = p.commandBuffer;
    GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, mToTexturePipeline, "_ConvertCB", mConvertConstants);
    const DenoisePush addresses = push(p);
    GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, mToTexturePipeline, &addresses, sizeof addresses);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, mToTexturePipeline, "_GBuffer0Texture", p.gbufferTarget);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, mToTexturePipeline, "_OutputTexture", p.colorTarget);
    GraphicsAPI::cmdb_dispatch(cmdb, mToTexturePipeline, (p.width + kTileSize - 1) / kTileSize,
                               (p.height + kTileSize - 1) / kTileSize, 1, true);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.colorTarget);
}

}  // namespace qel
