// RenderingServer: the engine's single entry object for rendering. It starts and stops the
// graphics device, the shader library, the asset system, the Renderer and the components, and
// drives one frame at a time on the caller's thread (every GPU submission is waited for).
//
// Several devices: what is process-wide is the GraphicsAPI table with the driver's host-memory
// callbacks and their command arena (both locked), the shader library and the asset database
// (singletons, only read while frames render), the log and the default allocator. Everything
// else a frame touches belongs to one device and lives in its server: the VkDevice (with its own
// instance), queue and command buffers, the Renderer's descriptor rings, constants, transient
// pool and colour target, and the RenderingScene with its GPU buffers, acceleration structures
// and bindless textures (made by its own TextureManager from the asset database's CPU data). So
// a server started as a further device (RenderingServerStartupParams::furtherDevice) makes only
// that per-device part over the engine the first server brought up, shares the first server's
// SceneInstance (share_scene), and may render on its own thread while the first renders on its
// own: no two threads touch one server, and the shared parts are not written while frames run.
// Every server's device compiles its compute and graphics pipelines on first use
// (gpu/pipeline_compilation.h): the renderer makes the pipelines of every pass it may run, and a
// frame binds a few of them, so a device starts in a fraction of the time and holds only the code
// it runs. Further devices may be started on threads of their own that take turns on the engine
// (core/engine_turn.h).
#pragma once

#include <cstdint>

#include "gpu/graphics_api.h"
#include "renderer/interop_transform.h"
#include "renderer/readback_components.h"
#include "renderer/renderer.h"
#include "renderer/scene_picking.h"
#include "renderer/window_component.h"

namespace qel {

struct AssetImportOps;

enum class ERenderingServerComponent : uint8_t { Window = 1, Interop = 2, SceneUpdate = 4, Readback = 8 };

// The largest viewport side: the camera record keeps width and height in 16 bits.
inline constexpr uint32_t kMaxViewportSide = 65535;

struct RenderingServerStartupParams {
    uint32_t maxWidth;
    uint32_t maxHeight;
    const char* resourcesPath;
    uint8_t componentFlags;
    uint32_t deviceParam0;
    uint32_t deviceParam1;
    // The importer table the asset system's load stages call (a module fills it); null: empty,
    // and scenes of meshes or primitives cannot load.
    const AssetImportOps* importOps = nullptr;
    // A further device of an engine another server started: only this server's device, command
    // buffer, components and Renderer are made, over the backend, shader library and asset
    // system the first server brought up (and takes down: start it first, shut it down last).
    bool furtherDevice = false;
    // The ERenderMode the first frames render: a rasterising one has the first device's helpers
    // compile the meshlet classification while the engine starts (gpu/pipeline_compilation.h).
    uint32_t renderMode = 0xFFFFFFFFu;
};

// User data of the scene-update component (animation and transform updates of the loaded scene).
struct SceneUpdateState {
    bool playAnimations = false;
    float animationTime = 0.0f;
    bool updateTransforms = true;
    // The server's interop transform component: while it drives rigid poses, the scene's
    // transforms are not uploaded (they would overwrite the poses written on the GPU).
    const InteropTransformComponent* interop = nullptr;
};

class RenderingServer {
public:
    explicit RenderingServer(Allocator& allocator);
    ~RenderingServer();
    RenderingServer(const RenderingServer&) = delete;
    RenderingServer& operator=(const RenderingServer&) = delete;

    // False when the viewport is refused, or the backend, device or renderer cannot be made
    // (reported); the owner calls shutdown in every case.
    bool startup(const RenderingServerStartupParams& params);
    // Tears down what exists; a second call does nothing.
    void shutdown();
    // Loads and instances the scene file and makes it the rendered scene, with the main camera
    // packed at the maximum viewport (the scene's first camera, else a default camera at
    // (0, 1, -5)). False (reported) when the file does not exist (the loaded scene, if any,
    // stays), when it does not instance, or when its GPU data is refused; in the last two cases
    // no scene is left loaded. False without a report when an importer was interrupted by its
    // caller (AssetDB::interrupt): nothing of the load is left, and no scene is loaded.
    bool load_scene(const char* path);
    // Renders `instance`, which another server loaded and keeps owning, on this server's device:
    // the GPU-side scene is built here from the same CPU data. False (reported) when it is
    // refused; no scene is left then. unload_scene lets go of it without destroying it.
    bool share_scene(SceneInstance* instance);
    // Drops the loaded scene (SceneUnloaded is raised first). Without a scene: reported, nothing
    // is destroyed, false.
    bool unload_scene();
    bool update();
    bool render(uint32_t cameraIndex) { return mRenderer.render(cameraIndex) == 0; }
    uint32_t run_frame();
    void register_components(uint8_t componentFlags);
    // The backend startup asks for: Vulkan, the only one. Another value makes the start-up fail
    // as a refused backend does (the tests' way to that refusal).
    void set_graphics_api(EGraphicsAPI api) { mGraphicsApi = api; }

    // Scene queries: false on a miss (position FLT_MAX, the empty reference) and for refused
    // input (a camera past the count, a pixel outside the camera's resolution, a zero or
    // non-finite direction, a range not within 0 <= min <= max); true on a hit, with the hit
    // entity's bound reference or the empty one.
    bool pick_pixel(uint32_t cameraIndex, const uint2& pixel, float3& position, SceneReference& reference);
    bool trace_ray(const float3& origin, const float3& direction, const float2& range, float3& position,
                   SceneReference& reference);
    // Hands the shared buffers and the reference list to the interop components; without a
    // scene it reports and returns.
    void bind_interop_buffers(const BridgeSceneBuffers& buffers, const SceneReference* references,
                              uint32_t referenceCount);
    void bind_interop_buffers(const BridgeSceneBuffers& buffers, const Vector<SceneReference>& references) {
        bind_interop_buffers(buffers, references.data(), references.size());
    }
    // The components let go of every shared buffer (before their owner destroys them).
    void unbind_interop_buffers();
    // Sets the active triangle count of deformable object `deformIdx`'s entity to min(its
    // maximum, count); false when the object is not mapped to a scene instance.
    bool set_active_triangles(uint32_t deformIdx, uint32_t count);
    // The maximum triangle count of deformable object `deformIdx`'s entity; kUnmappedSlot when
    // the object is not mapped to a scene instance.
    uint32_t active_triangle_capacity(uint32_t deformIdx);

    Renderer& renderer() { return mRenderer; }
    ReadbackComponent* readback() const { return mReadbackComponent; }
    InteropReadbackComponent& interop_readback() { return mInteropReadback; }
    InteropTransformComponent& interop_transform() { return mInteropTransform; }
    ScenePicking& scene_picking() { return mScenePicking; }
    SceneUpdateState& scene_update_state() { return mSceneUpdateState; }
    SceneInstance* scene_instance() const { return mSceneInstance; }
    bool has_window() const { return mWindowComponent != nullptr; }
    WindowComponent* window_component() const { return mWindowComponent; }
    GraphicsDevice* device() const { return mDevice; }
    uint32_t max_viewport_width() const { return mMaxViewportWidth; }
    uint32_t max_viewport_height() const { return mMaxViewportHeight; }

private:
    // The query on the scene's TLAS and the reference of the hit entity.
    bool finish_query(bool ran, const RayCastResult& result, float3& position, SceneReference& reference);
    PickingQuery scene_query();
    void destroy_scene_instance();
    void pack_main_camera();
    // The entity record of deformable object `deformIdx`, or null when it is not mapped.
    scene_gpu::EntityData* deform_entity(uint32_t deformIdx);

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    CommandBuffer* mCommandBuffer = nullptr;
    Renderer mRenderer;
    FrameTimer mFrameTimer;
    ScenePicking mScenePicking;
    WindowComponent* mWindowComponent = nullptr;
    ReadbackComponent* mReadbackComponent = nullptr;
    SceneUpdateState mSceneUpdateState;
    InteropTransformComponent mInteropTransform;
    InteropReadbackComponent mInteropReadback;
    uint32_t mMaxViewportWidth = 0;
    uint32_t mMaxViewportHeight = 0;
    SceneInstance* mSceneInstance = nullptr;
    bool mOwnsScene = true;  // false while the scene is another server's (share_scene)
    EGraphicsAPI mGraphicsApi = EGraphicsAPI::Vulkan;
    // set_backend was called: even when it refuses, it keeps the table's allocator and command
    // arena until unset_backend gives them back.
    bool mBackendSet = false;
    bool mLibraryCreated = false;
    bool mAssetSystemStarted = false;
};

}  // namespace qel
