#include "renderer/rendering_server.h"

#include "asset_system/db/asset_db.h"
#include "asset_system/db/asset_system.h"
#include "asset_system/db/scene_instance.h"
#include "core/file.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"

namespace qel {

namespace {

constexpr const char* kCategory = "RenderingServer";
constexpr const char* kSceneCategory = "Rendering Server";

bool nothing_yet(Renderer*, void*, void*) { return true; }

// Scene update: animation and transforms of the loaded scene; without a scene there is nothing to do.
bool scene_update_on_update(Renderer* renderer, void* payload, void* user) {
    SceneInstance* scene = renderer->scene();
    if (scene == nullptr) return true;
    SceneUpdateState& state = *static_cast<SceneUpdateState*>(user);
    if (state.playAnimations) {
        state.animationTime += static_cast<const UpdatePayload*>(payload)->deltaTime;
        scene->update_animation(state.animationTime);
    }
    if (scene->mesh_instance_count() > 0) renderer->rendering_scene().update(*scene, state.updateTransforms);
    return true;
}
bool scene_update_on_pre_render(Renderer* renderer, void* payload, void* user) {
    const SceneUpdateState& state = *static_cast<const SceneUpdateState*>(user);
    CommandBuffer* cmdb = static_cast<RenderPayload*>(payload)->commandBuffer;
    if (state.updateTransforms) renderer->rendering_scene().upload_entities(cmdb);
    renderer->rendering_scene().upload_materials(cmdb);
    return true;
}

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
    mBackendSet = true;
    if (!GraphicsAPI::set_backend(mGraphicsApi)) {
        QEL_REPORT("Failed to setup Vulkan API");
        return false;
    }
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
    // No SceneUnloaded here. The instance goes once the renderer (and its Shutdown callbacks)
    // no longer points at it.
    if (mRenderer.device() != nullptr) mRenderer.shutdown();
    destroy_scene_instance();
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

void RenderingServer::destroy_scene_instance() {
    if (mSceneInstance != nullptr) mSceneInstance->destroy();
    mSceneInstance = nullptr;
}

bool RenderingServer::load_scene(const char* path) {
    if (path == nullptr || !file_exists(path)) {
        QEL_LOG_ERROR(kSceneCategory, "Scene file does not exist: %s", path != nullptr ? path : "");
        return false;
    }
    // The renderer lets go of the old instance before it is destroyed, so that a failure below
    // never leaves it rendering a destroyed scene.
    if (mSceneInstance != nullptr) {
        mRenderer.clear_scene();
        destroy_scene_instance();
    }
    mSceneInstance = instantiate_scene(path, *mAllocator);
    if (mSceneInstance == nullptr) {
        QEL_LOG_ERROR(kSceneCategory, "Failed to load scene: %s", path);
        return false;
    }
    mRenderer.set_scene(mSceneInstance);
    if (mRenderer.scene() == nullptr) {
        QEL_LOG_ERROR(kSceneCategory, "Failed to load scene: %s", path);
        destroy_scene_instance();
        return false;
    }

    // The main camera: the first camera of the scene, else a default one, at the maximum viewport.
    CameraAsset camera;
    camera.uuid = ~uint64_t(0);
    if (mSceneInstance->camera_count() > 0) {
        camera = mSceneInstance->cameras[0]->camera;
    } else {
        camera.position = float3(0.0f, 1.0f, -5.0f);
    }
    camera.resolution = uint2{mMaxViewportWidth, mMaxViewportHeight};
    RenderingScene& scene = mRenderer.rendering_scene();
    scene.camera_set().pack_main_camera(camera, scene.texture_manager());
    mRenderer.main_camera().set_frame_index(0);
    return true;
}

bool RenderingServer::unload_scene() {
    if (mSceneInstance == nullptr) {
        QEL_REPORT("Rendering Server: Unload scene called without any prior scene loading.");
        return false;
    }
    mRenderer.clear_scene();
    destroy_scene_instance();
    return true;
}

bool RenderingServer::update() { return mRenderer.update(mFrameTimer.tick()); }

uint32_t RenderingServer::run_frame() {
    update();
    return mRenderer.render(kMainCameraIndex);
}

}  // namespace qel
