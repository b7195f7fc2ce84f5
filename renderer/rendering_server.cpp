/*
 * Starts and stops a rendering device together with its renderer and components, puts one scene at
 * a time on it, and answers picking and ray queries against that scene. startup comes first, and
 * shutdown undoes as much of it as was reached, going by the pointers and flags that startup left.
 * load_scene and share_scene both end in the same state: mSceneInstance set, the renderer pointing
 * at it, and the main camera packed. mOwnsScene then decides whether letting go of the instance
 * also destroys it. Frames run through callbacks registered with the renderer, which share
 * mSceneUpdateState with the server, and queries collect the scene's current buffers on each call.
 */
#include "renderer/rendering_server.h"

#include <algorithm>
#include <cfloat>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/asset_system.h"
#include "asset_system/db/scene_instance.h"
#include "core/file.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/pipeline_compilation.h"
#include "gpu/shader_library.h"
#include "renderer/passes/classification.h"

namespace qel {

namespace {

constexpr const char* kCategory = "RenderingServer";
constexpr const char* kSceneCategory = "Rendering Server";

// Whether the scene's own transforms go to the GPU. Not while interop rigid poses are bound: those
// are written on the GPU into the entity records and the TLAS instances, which an entity upload or
// a staged TLAS instance copy would overwrite with the scene's poses.
bool scene_transforms_uploaded(const SceneUpdateState& state) {
    return state.updateTransforms && (state.interop == nullptr || !state.interop->drives_rigid_poses());
}

// Scene update: animation and transforms of the loaded scene; without a scene there is nothing to do.
bool scene_update_on_update(Renderer* renderer, void* payload, void* user) {
    SceneInstance* scene = renderer->scene();
    if (scene == nullptr) return true;
    SceneUpdateState& state = *static_cast<SceneUpdateState*>(user);
    if (state.playAnimations) {
        // The clock advances only while animations play, so a pause holds the pose and playing
        // resumes from the same time.
        state.animationTime += static_cast<const UpdatePayload*>(payload)->deltaTime;
        scene->update_animation(state.animationTime);
    }
    // Comes after the animation step, so that this frame's animated poses are the ones handed on.
    if (scene->mesh_instance_count() > 0) renderer->rendering_scene().update(*scene, scene_transforms_uploaded(state));
    return true;
}
// Records into the frame's own command buffer. Materials go up whatever the transform switch says,
// while the entity records wait until the scene's transforms are the ones to show.
bool scene_update_on_pre_render(Renderer* renderer, void* payload, void* user) {
    const SceneUpdateState& state = *static_cast<const SceneUpdateState*>(user);
    CommandBuffer* cmdb = static_cast<RenderPayload*>(payload)->commandBuffer;
    if (scene_transforms_uploaded(state)) renderer->rendering_scene().upload_entities(cmdb);
    renderer->rendering_scene().upload_materials(cmdb);
    return true;
}

}  // namespace

RenderingServer::RenderingServer(Allocator& allocator)
    : mAllocator(&allocator),
      mRenderer(allocator),
      mScenePicking(allocator),
      mInteropTransform(allocator),
      mInteropReadback(allocator) {
    // The pointer targets a member of this same object. It stays valid for the server's whole
    // life, as the class cannot be copied.
    mSceneUpdateState.interop = &mInteropTransform;
}

// Does not call shutdown: the components are raw pointers and the device a plain handle, so the
// owner has to shut the server down before destroying it.
RenderingServer::~RenderingServer() = default;

// Each bit of the flags switches one component on: 6, for example, is Interop (2) plus SceneUpdate
// (4) and makes no window. The window and readback objects are created once, and a later call with
// their bit leaves the existing object in place. The interop components are members, so they only
// register.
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
        // Both callbacks get the address of the same state, so what the update step decides on is
        // also what the upload step sees.
        mRenderer.register_callback(uint8_t(EInjectionPoint::Update), scene_update_on_update, 255, &mSceneUpdateState);
        mRenderer.register_callback(uint8_t(EInjectionPoint::PreRender), scene_update_on_pre_render, 255,
                                    &mSceneUpdateState);
    }
}

// A failure returns at once and leaves what was already made for shutdown to undo. When no device
// can be created, for example, mBackendSet is already true and shutdown still gives the backend
// back.
bool RenderingServer::startup(const RenderingServerStartupParams& params) {
    // Refused before anything is created. A side of 65535 passes, while 0 and 65536 do not.
    if (params.maxWidth == 0 || params.maxHeight == 0 || params.maxWidth > kMaxViewportSide ||
        params.maxHeight > kMaxViewportSide) {
        QEL_LOG_ERROR(kCategory, "Maximum viewport %u x %u is outside 1 to %u pixels per side.", params.maxWidth,
                      params.maxHeight, kMaxViewportSide);
        return false;
    }
    mMaxViewportWidth = params.maxWidth;
    mMaxViewportHeight = params.maxHeight;
    if (!params.furtherDevice) {
        // Set ahead of the call, so that shutdown reaches unset_backend even when set_backend
        // refuses.
        mBackendSet = true;
        if (!GraphicsAPI::set_backend(mGraphicsApi)) {
            QEL_REPORT("Failed to setup Vulkan API");
            return false;
        }
    }
    mDevice = GraphicsAPI::create_device(EDeviceSelection(params.deviceParam0), params.deviceParam1);
    if (mDevice == nullptr) {
        QEL_REPORT("Failed to create graphics device");
        return false;
    }
    // The renderer creates the pipelines of every pass it may run; a batch binds a few of them.
    set_pipelines_on_first_use(mDevice, true);
    // The first device's helpers compile what a first frame binds at once; a further device
    // waits for the programs they have in the works (gpu/vk_compile_ahead.h).
    if (!params.furtherDevice) set_compile_ahead(mDevice, true);
    // The server's own command buffer, which the scene queries record into and submit.
    mCommandBuffer = GraphicsAPI::create_command_buffer(mDevice, EQueueType::Graphics);

    if (!params.furtherDevice) {
        // Only a create that returned true makes shutdown destroy the library.
        if (Singleton<ShaderLibrary>::create(*memory_globals::default_allocator())) mLibraryCreated = true;
        Singleton<ShaderLibrary>::get()->set_resources_path(params.resourcesPath);
        Singleton<ShaderLibrary>::get()->load();
        // Every rasterising first frame starts with the classification: its programs compile on
        // the helpers while the asset system, the renderer and the caller's scene load.
        const ERenderMode mode = ERenderMode(params.renderMode);
        if (mode == ERenderMode::Forward || mode == ERenderMode::FastPathTracer || mode == ERenderMode::Debug) {
            for (uint32_t program : kClassificationPrograms) {
                compile_ahead_hint(mDevice, Singleton<ShaderLibrary>::get()->get_shader(program));
            }
        }

        // Needs the device made above, and is therefore also shut down before that device is
        // destroyed.
        startup_asset_system(*mAllocator, params.resourcesPath, mDevice, nullptr, params.importOps);
        mAssetSystemStarted = true;
        Singleton<AssetDB>::get()->set_type_flags(1, EAssetType::Texture);
    }

    // Has to run before the renderer is initialised: whether a window component exists decides the
    // colour format just below, BGRA with a window and RGBA without one.
    register_components(params.componentFlags);
    mRenderer.sort_callbacks();

    const RendererDesc desc{mDevice, params.maxWidth, params.maxHeight,
                            uint32_t(has_window() ? ETextureFormat::BGRA8_SRGB : ETextureFormat::RGBA8_SRGB)};
    if (!mRenderer.init(desc, params.resourcesPath)) {
        QEL_LOG_ERROR(kCategory, "Failed to initialize renderer");
        return false;
    }
    // Device 0 has said which splat files the scene leaves out; a further device builds the same.
    if (params.furtherDevice) mRenderer.rendering_scene().resources().gaussian_splats().set_reports_left_out(false);
    mScenePicking.init(mRenderer.device());
    return true;
}

// Takes things down roughly in the reverse order of startup. Each step is guarded by a pointer or
// flag that is then reset, which lets the same code serve a complete start, a partial one and a
// repeated call.
void RenderingServer::shutdown() {
    mScenePicking.release();
    // No SceneUnloaded here. The instance goes once the renderer (and its Shutdown callbacks)
    // no longer points at it.
    if (mRenderer.device() != nullptr) mRenderer.shutdown();
    destroy_scene_instance();
    // The callbacks go before the window and readback components that registered them are deleted.
    mRenderer.clear_callbacks();
    if (mWindowComponent != nullptr) allocator_delete(*mAllocator, mWindowComponent);
    mWindowComponent = nullptr;
    if (mReadbackComponent != nullptr) allocator_delete(*mAllocator, mReadbackComponent);
    mReadbackComponent = nullptr;
    if (mAssetSystemStarted) shutdown_asset_system();
    mAssetSystemStarted = false;
    if (mLibraryCreated) Singleton<ShaderLibrary>::destroy();
    mLibraryCreated = false;
    // Goes before the device it was created from.
    if (mCommandBuffer != nullptr) GraphicsAPI::destroy_command_buffer(mCommandBuffer);
    mCommandBuffer = nullptr;
    if (mDevice != nullptr) GraphicsAPI::destroy_device(mDevice);
    mDevice = nullptr;
    if (mBackendSet) GraphicsAPI::unset_backend();
    mBackendSet = false;
    mMaxViewportWidth = 0;
    mMaxViewportHeight = 0;
}

// The renderer must no longer point at the instance when this runs. Ownership returns to true
// because load_scene does not set it: without the reset, a scene loaded after a shared one would
// never be destroyed.
void RenderingServer::destroy_scene_instance() {
    if (mSceneInstance != nullptr && mOwnsScene) mSceneInstance->destroy();
    mSceneInstance = nullptr;
    mOwnsScene = true;
}

// The current scene is dropped first, so a null instance also leaves the server without a scene.
bool RenderingServer::share_scene(SceneInstance* instance) {
    if (mSceneInstance != nullptr) {
        mRenderer.clear_scene();
        destroy_scene_instance();
    }
    if (instance == nullptr) return false;
    mSceneInstance = instance;
    // Set before the renderer sees the instance, so that the failure path below lets go of it
    // without destroying what the other server owns.
    mOwnsScene = false;
    mRenderer.set_scene(instance);
    // set_scene gives no result here; a refusal shows as the renderer still having no scene.
    if (mRenderer.scene() == nullptr) {
        QEL_LOG_ERROR(kSceneCategory, "Failed to build the shared scene on a further device.");
        destroy_scene_instance();
        return false;
    }
    pack_main_camera();
    return true;
}

// The main camera: the first camera of the scene, else a default one, at the maximum viewport.
void RenderingServer::pack_main_camera() {
    CameraAsset camera;
    // Kept only by the default camera, since a scene camera replaces the whole record below.
    camera.uuid = ~uint64_t(0);
    if (mSceneInstance->camera_count() > 0) {
        camera = mSceneInstance->cameras[0]->camera;
    } else {
        camera.position = float3(0.0f, 1.0f, -5.0f);
    }
    // Applies to both cases, so a resolution stored with the scene's camera is not used for the
    // main camera.
    camera.resolution = uint2{mMaxViewportWidth, mMaxViewportHeight};
    RenderingScene& scene = mRenderer.rendering_scene();
    scene.resources().camera_set().pack_main_camera(camera, scene.resources().texture_manager());
    // The main camera's frame index starts over with each scene that is loaded or shared.
    mRenderer.main_camera().set_frame_index(0);
}

bool RenderingServer::load_scene(const char* path) {
    // Checked before anything is dropped, so a wrong path leaves the current scene loaded.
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
    // mOwnsScene is true at this point, either from its initial value or from the reset in
    // destroy_scene_instance.
    mSceneInstance = instantiate_scene(path, *mAllocator);
    AssetDB& database = *Singleton<AssetDB>::get();
    if (database.interrupted()) {
        // The caller interrupted an importer (asset_db.h): the scene failed and took what the load
        // made with it; the caller raises the interruption itself, so nothing is reported.
        database.clear_interrupt();
        // An interrupted load may still have returned an instance. The renderer has not been given
        // it, so it can be destroyed directly.
        if (mSceneInstance != nullptr) destroy_scene_instance();
        return false;
    }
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

    pack_main_camera();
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

// Renders even when update returns false, and hands back the renderer's code, where 0 means
// success.
uint32_t RenderingServer::run_frame() {
    update();
    return mRenderer.render(kMainCameraIndex);
}

// Collected anew for each query and not to be kept: clearing the scene destroys these buffers, and
// the next scene has its own.
PickingQuery RenderingServer::scene_query() {
    PickingQuery query;
    query.queue = mRenderer.command_queue();
    query.cmdb = mCommandBuffer;
    query.cameraBuffer = mRenderer.camera_set().gpu_buffer();
    const SceneGeometry& geometry = mRenderer.rendering_scene().geometry();
    query.tlas = geometry.tlas();  // null without mesh instances: a miss
    query.vertices = geometry.vertex_buffer();
    query.meshlets = geometry.meshlet_buffer();
    query.instances = geometry.instance_buffer();
    query.entities = geometry.entity_buffer();
    return query;
}

// Turns a hit into the caller's answer: entity index to slot, slot to reference. With three
// references bound, an entity in slot 2 gives references()[2]. An entity without a slot still
// counts as a hit and leaves the reference empty. On a miss neither output is written, so the
// values the callers set beforehand stand.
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
        // The query below records into this same command buffer, so the upload has to be finished
        // first.
        GraphicsAPI::submit_and_wait(query.queue, mCommandBuffer);
        // Read again, so that the query uses the buffer the upload worked with.
        query.cameraBuffer = mRenderer.camera_set().gpu_buffer();
    }
    query.cameraIndex = cameraIndex;
    query.pixel = pixel;
    // The query keeps only a pointer to this local, which must therefore live until pick_pixel of
    // mScenePicking has returned.
    const SceneBindings textures = scene_texture_tables(mRenderer.rendering_scene());
    query.textures = &textures;
    RayCastResult result;
    const bool ran = mScenePicking.pick_pixel(query, result);
    return finish_query(ran, result, position, reference);
}

// Takes the ray from its arguments, so unlike pick_pixel it needs no camera upload and hands over
// no texture tables.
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

void RenderingServer::bind_interop_buffers(const BridgeSceneBuffers& buffers, const SceneReference* references,
                                           uint32_t referenceCount) {
    SceneInstance* scene = mRenderer.scene();
    if (scene == nullptr) {
        QEL_REPORT("RenderingServer: The scene instance was nullptr.");
        return;
    }
    // The reference list comes first, as the next call matches it with the instances of the scene
    // loaded now. The deformables are checked last, once references and buffers are both in place.
    // Without a scene the function has returned earlier and the previous bindings stay.
    mInteropTransform.set_references(references, referenceCount);
    mInteropTransform.bind_scene_references(scene->scene_id(), *scene);
    mInteropTransform.bind_buffers(buffers);
    const InteropSceneTargets targets = interop_scene_targets(mRenderer);
    mInteropTransform.check_deformables(targets.entityRecords, targets.entityCount);
    mInteropReadback.bind_color_buffer(buffers.colorBuffer, buffers.colorBufferSize);
}

void RenderingServer::unbind_interop_buffers() {
    mInteropTransform.bind_buffers(BridgeSceneBuffers{});
    mInteropReadback.bind_color_buffer(nullptr, 0);
}

scene_gpu::EntityData* RenderingServer::deform_entity(uint32_t deformIdx) {
    // Deformable objects have their own stretch of the mapping, starting at the offset: with an
    // offset of 10, object 2 is entry 12.
    const uint32_t entity = mInteropTransform.entity_instance(deformIdx + mInteropTransform.deform_entity_offset());
    SceneGeometry& geometry = mRenderer.rendering_scene().geometry();
    if (entity == kUnmappedSlot || entity >= geometry.entity_count()) return nullptr;
    // Points into the geometry's own records, so it is for immediate use and not to be held across
    // a scene change.
    return &geometry.entity(entity);
}

// Changes the record on the CPU and submits nothing. With a maximum of 300 triangles, a count of
// 500 is stored as 300 and a count of 120 as 120.
bool RenderingServer::set_active_triangles(uint32_t deformIdx, uint32_t count) {
    scene_gpu::EntityData* record = deform_entity(deformIdx);
    if (record == nullptr) return false;
    record->activeTriangleCount = std::min(record->meshWords[1], count);  // word 1: the maximum triangle count
    return true;
}

// Reads the same word that set_active_triangles clamps to, so a caller can learn the ceiling
// beforehand.
uint32_t RenderingServer::active_triangle_capacity(uint32_t deformIdx) {
    const scene_gpu::EntityData* record = deform_entity(deformIdx);
    return record != nullptr ? record->meshWords[1] : kUnmappedSlot;
}

}  // namespace qel
