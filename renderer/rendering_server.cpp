#include "renderer/rendering_server.h"

#include "asset_system/db/asset_db.h"
#include "asset_system/db/asset_system.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"

namespace qel {

namespace {

constexpr const char* kCategory = "RenderingServer";

bool nothing_yet(Renderer*, void*, void*) { return true; }

// Scene update: animation and transforms of the loaded scene; without a scene there is nothing to do.
bool scene_update_on_update(Renderer*, void*, void*) { return true; }
bool scene_update_on_pre_render(Renderer*, void*, void*) { return true; }

}  // namespace

void InteropTransformComponent::register_callbacks(Renderer& renderer, uint8_t priority) {
    renderer.register_callback(uint8_t(EInjectionPoint::Startup), nothing_yet, priority, this);
    renderer.register_callback(uint8_t(EInjectionPoint::Shutdown), nothing_yet, priority, this);
    renderer.register_callback(uint8_t(EInjectionPoint::PreRender), nothing_yet, priority, this);
}

RenderingServer::RenderingServer(Allocator& allocator)
    : mAllocator(&allocator), mRenderer(allocator), mInteropReadback(allocator) {}

RenderingServer::~RenderingServer() = default;

void RenderingServer::register_components(uint8_t flags) {
    if ((flags & uint8_t(ERenderingServerComponent::Window)) != 0 && mWindowComponent == nullptr) {
        mWindowComponent = allocator_new<WindowComponent>(*mAllocator, *mAllocator);
        mWindowComponent->register_callbacks(mRenderer, 127);
    }
    if ((flags & uint8_t(ERenderingServerComponent::Readback)) != 0 && mReadbackComponent == nullptr) {
        mReadbackComponent = allocator_new<ReadbackComponent>(*mAllocator);
        mReadbackComponent->register_callbacks(mRenderer, 127);
    }
    if ((flags & uint8_t(ERenderingServerComponent::Interop)) != 0) {
        mInteropTransform.register_callbacks(mRenderer, 255);
        mInteropReadback.register_callbacks(mRenderer, 0);
    }
    if ((flags & uint8_t(ERenderingServerComponent::SceneUpdate)) != 0) {
        mRenderer.register_callback(uint8_t(EInjectionPoint::Update), scene_update_on_update, 255, &mSceneUpdateState);
        mRenderer.register_callback(uint8_t(EInjectionPoint::PreRender), scene_update_on_pre_render, 255,
                                    &mSceneUpdateState);
    }
}

bool RenderingServer::startup(const RenderingServerStartupParams& params) {
    if (params.maxWidth == 0 || params.maxHeight == 0 || params.maxWidth > kMaxViewportSide ||
        params.maxHeight > kMaxViewportSide) {
        QEL_LOG_ERROR(kCategory, "Maximum viewport %u x %u is outside 1 to %u pixels per side.", params.maxWidth,
                      params.maxHeight, kMaxViewportSide);
        return false;
    }
    mMaxViewportWidth = params.maxWidth;
    mMaxViewportHeight = params.maxHeight;
    if (!GraphicsAPI::set_backend(EGraphicsAPI::Vulkan)) {
        QEL_REPORT("Failed to setup Vulkan API");
        return false;
    }
    mBackendSet = true;
    mDevice = GraphicsAPI::create_device(EDeviceSelection(params.deviceParam0), params.deviceParam1);
    if (mDevice == nullptr) {
        QEL_REPORT("Failed to create graphics device");
        return false;
    }
    mCommandBuffer = GraphicsAPI::create_command_buffer(mDevice, EQueueType::Graphics);

    if (Singleton<ShaderLibrary>::create(*memory_globals::default_allocator())) mLibraryCreated = true;
    Singleton<ShaderLibrary>::get()->set_resources_path(params.resourcesPath);
    Singleton<ShaderLibrary>::get()->load();

    startup_asset_system(*mAllocator, params.resourcesPath, mDevice, nullptr);
    mAssetSystemStarted = true;
    Singleton<AssetDB>::get()->set_type_flags(1, EAssetType::Texture);

    register_components(params.componentFlags);
    mRenderer.sort_callbacks();

    const RendererDesc desc{mDevice, params.maxWidth, params.maxHeight,
                            uint32_t(has_window() ? ETextureFormat::BGRA8_SRGB : ETextureFormat::RGBA8_SRGB)};
    if (!mRenderer.init(desc, params.resourcesPath)) {
        QEL_LOG_ERROR(kCategory, "Failed to initialize renderer");
        return false;
    }
    return true;
}

void RenderingServer::shutdown() {
    if (mRenderer.device() != nullptr) mRenderer.shutdown();
    mRenderer.clear_callbacks();
    if (mWindowComponent != nullptr) allocator_delete(*mAllocator, mWindowComponent);
    mWindowComponent = nullptr;
    if (mReadbackComponent != nullptr) allocator_delete(*mAllocator, mReadbackComponent);
    mReadbackComponent = nullptr;
    if (mAssetSystemStarted) shutdown_asset_system();
    mAssetSystemStarted = false;
    if (mLibraryCreated) Singleton<ShaderLibrary>::destroy();
    mLibraryCreated = false;
    if (mCommandBuffer != nullptr) GraphicsAPI::destroy_command_buffer(mCommandBuffer);
    mCommandBuffer = nullptr;
    if (mDevice != nullptr) GraphicsAPI::destroy_device(mDevice);
    mDevice = nullptr;
    if (mBackendSet) GraphicsAPI::unset_backend();
    mBackendSet = false;
    mMaxViewportWidth = 0;
    mMaxViewportHeight = 0;
}

bool RenderingServer::update() { return mRenderer.update(mFrameTimer.tick()); }

uint32_t RenderingServer::run_frame() {
    update();
    return mRenderer.render(kMainCameraIndex);
}

}  // namespace qel
