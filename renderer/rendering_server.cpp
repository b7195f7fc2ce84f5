#include "renderer/rendering_server.h"

#include <cfloat>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/asset_system.h"
#include "asset_system/db/scene_instance.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"

namespace qel {

namespace {

constexpr const char* kCategory = "RenderingServer";

// Scene update: animation and transforms of the loaded scene; without a scene there is nothing to do.
bool scene_update_on_update(Renderer*, void*, void*) { return true; }
bool scene_update_on_pre_render(Renderer*, void*, void*) { return true; }

}  // namespace

RenderingServer::RenderingServer(Allocator& allocator)
    : mAllocator(&allocator),
      mRenderer(allocator),
      mScenePicking(allocator),
      mInteropTransform(allocator),
      mInteropReadback(allocator) {}

RenderingServer::~RenderingServer() = default;

void RenderingServer::register_components(uint8_t flags) {
    // The window component (bit 1) registers at 127 between these rows once it exists.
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
    mScenePicking.init(mRenderer.device());
    return true;
}

void RenderingServer::shutdown() {
    mScenePicking.release();
    if (mRenderer.device() != nullptr) mRenderer.shutdown();
    mRenderer.clear_callbacks();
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

PickingQuery RenderingServer::scene_query() {
    PickingQuery query;
    query.queue = mRenderer.command_queue();
    query.cmdb = mCommandBuffer;
    query.cameraBuffer = mRenderer.camera_set().gpu_buffer();
    // TODO: the scene's TLAS comes with the GPU scene; until then every query is a miss.
    query.tlas = nullptr;
    return query;
}

bool RenderingServer::finish_query(bool ran, const RayCastResult& result, float3& position,
                                   SceneReference& reference) {
    if (!ran || result.entityIndex == kNoEntityIndex) return false;
    position = result.position;
    const uint32_t slot = mInteropTransform.entity_slot(result.entityIndex);
    if (slot != kUnmappedSlot && slot < mInteropTransform.reference_count()) {
        reference = mInteropTransform.references()[slot];
    }
    return true;
}

bool RenderingServer::pick_pixel(uint32_t cameraIndex, const uint2& pixel, float3& position,
                                 SceneReference& reference) {
    position = float3(FLT_MAX, FLT_MAX, FLT_MAX);
    reference = SceneReference{};
    if (mRenderer.device() == nullptr || mRenderer.scene() == nullptr) return false;
    if (!pixel_query_valid(mRenderer.camera_set(), cameraIndex, pixel)) return false;
    PickingQuery query = scene_query();
    if (query.tlas == nullptr) return false;
    if (cameraIndex == kMainCameraIndex) {
        // The main camera's record in "CamBuff" is written only by main-camera frames: bring it
        // up to date first (right after a load, or when only scene cameras rendered).
        GraphicsAPI::reset_command_buffer(mCommandBuffer);
        mRenderer.camera_set().upload_main_camera(mCommandBuffer);
        GraphicsAPI::close_command_buffer(mCommandBuffer);
        GraphicsAPI::submit_command_buffer(query.queue, mCommandBuffer);
        GraphicsAPI::wait_command_queue(query.queue);
        query.cameraBuffer = mRenderer.camera_set().gpu_buffer();
    }
    query.cameraIndex = cameraIndex;
    query.pixel = pixel;
    RayCastResult result;
    const bool ran = mScenePicking.pick_pixel(query, result);
    return finish_query(ran, result, position, reference);
}

bool RenderingServer::trace_ray(const float3& origin, const float3& direction, const float2& range,
                                float3& position, SceneReference& reference) {
    position = float3(FLT_MAX, FLT_MAX, FLT_MAX);
    reference = SceneReference{};
    if (mRenderer.device() == nullptr || mRenderer.scene() == nullptr) return false;
    if (!ray_query_valid(origin, direction, range)) return false;
    PickingQuery query = scene_query();
    query.origin = origin;
    query.direction = direction;
    query.range = range;
    RayCastResult result;
    const bool ran = mScenePicking.trace_ray(query, result);
    return finish_query(ran, result, position, reference);
}

void RenderingServer::bind_interop_buffers(const BridgeSceneBuffers& buffers, const Vector<SceneReference>& references) {
    SceneInstance* scene = mRenderer.scene();
    if (scene == nullptr) {
        QEL_REPORT("RenderingServer: The scene instance was nullptr.");
        return;
    }
    mInteropTransform.set_references(references.data(), references.size());
    mInteropTransform.bind_scene_references(scene->scene_id(), *scene);
    mInteropTransform.bind_buffers(buffers);
    const InteropSceneTargets targets = interop_scene_targets(mRenderer);
    mInteropTransform.check_deformables(targets.entityRecords, targets.entityCount);
    mInteropReadback.bind_color_buffer(buffers.colorBuffer, buffers.colorBufferSize);
}

}  // namespace qel
