// GPUBridge: the native object behind QelRenderer. It owns one RenderingServer and everything that
// Vulkan and CUDA share: the buffers through which the caller drives rigid objects, cameras and
// deformable meshes of many parallel environments, the packed colour buffer every (environment,
// camera) image is rendered into, and the staging block that render_frame's frames live in.
//
// Everything runs on the thread that started the module. Every Vulkan submission is waited for in
// the RenderingServer; uploads end with a wait for the payload's CUDA stream; only the final colour
// copies are left queued on a stream when an operation returns.
//
// Refusals log one message under "GPUBridge", "<operation>: <reason>", and return false or 0
// without touching any state: every argument is checked before anything is released or changed.
// Reports in the assertion category are kept for broken invariants of the engine.
//
// Batches over several devices: the driver runs all vertex work of one device on that device's
// one queue thread, so one device keeps about one core busy. render_batch therefore spreads the
// environments over up to batch_device_count() devices (further VkDevices, on the same physical
// device where there is only one). Device 0 is the server the bridge always has: it alone
// renders frames, answers picks and traces, and owns the scene. A further device is another
// RenderingServer started as a further device of the same engine (one backend, shader library
// and asset system): its Renderer builds its own GPU-side scene from the one loaded SceneInstance,
// and its own shared buffers (poses, cameras, deformables, colours) are made beside device 0's
// and fed from the same uploads. allocate_scene_buffers chooses the devices from the batch's work
// (choose_batch_devices_for_work, batch_device_rule.h: views, pixels, triangles and a path-traced
// mode's pixel samples; one for a single environment,
// never more than the views nor the cap), makes the missing ones at once, each on a thread of
// its own, and shuts down those beyond; they follow every load and unload, and go at shutdown. In a batch each device renders a
// contiguous share of the views (environment by environment, each camera in turn) into its own
// colour buffer (a buffer of its share's size, its views camera after camera; device 0's also
// holds render_frame's image), the further devices on worker threads (BatchWorkers,
// kept from batch to batch while the devices stay) that finish before it returns (device 0 takes the last share on the calling thread, ending
// on the last environment, and its cameras' frame counts are then set where one device leaves
// them, so its state afterwards is one device's); every device's slices are then copied
// straight into the caller's packed layout, byte for byte what one device renders. Every thread touches only its own device's objects while the batch runs.
//
// Scene generations: the shared buffers, the reference table and the colour layout belong to the
// scene that was loaded when they were allocated. Every successful load starts a new generation;
// rendering and uploads refuse until allocate_scene_buffers ran for the current one.
#pragma once

#include <cstdint>

#include "core/log.h"
#include "core/math_types.h"
#include "core/vector.h"
#include "gpu/cuda_backend.h"
#include "python/renderer_module/batch_device_rule.h"
#include "python/renderer_module/batch_workers.h"
#include "python/common/startup_refusal.h"
#include "python/renderer_module/bridge_records.h"

namespace qel {

class RenderingServer;
struct AssetImportOps;

inline constexpr const char* kBridgeCategory = "GPUBridge";

// Where a device packs its images of one camera in its own colour buffer: `envs` environments
// from `firstEnv` on, one after the other from `offset`.
struct BatchShareSlot {
    uint64_t offset;
    uint32_t firstEnv;
    uint32_t envs;
};

// Device `device`'s slots of a batch of `envs` environments over `cameras` cameras (image
// c of imageSizes[c] bytes) spread over `devices` devices, camera by camera, and the bytes its
// colour buffer needs for them. Device 0 takes the last share of the views (view v is camera
// v % cameras of environment v / cameras), a further device d share d - 1; each packs only its
// share's views, camera after camera, from offset 0, and its slices are copied from there into the
// layout the caller sees (camera c's slot holds every environment, after all of the cameras before
// it). A device beyond the shares gets empty slots.
uint64_t batch_share_slots(uint32_t device, uint32_t devices, uint32_t envs, uint32_t cameras,
                           const uint64_t* imageSizes, BatchShareSlot* slots);

// The shared buffers every device holds, in the order they are released.
enum ESharedBuffer : uint32_t {
    kSharedColor,
    kSharedRigidPosition,
    kSharedRigidRotation,
    kSharedDeformPosition,
    kSharedDeformUVs,
    kSharedDeformIndices,
    kSharedCameraPosition,
    kSharedCameraRotation,
    kSharedBufferCount
};

class GPUBridge {
public:
    GPUBridge() = default;
    GPUBridge(const GPUBridge&) = delete;
    GPUBridge& operator=(const GPUBridge&) = delete;

    // params.cudaDevice holds the retained CudaDevice pointer (null when none could be retained).
    // Refuses, creating nothing, a second start, a bad resources directory, a maximum viewport
    // outside 1 to 65535 pixels a side or whose image needs 4 GiB or more, and a render mode or
    // debug view that set_render_mode or set_debug_view would refuse; a server that fails to
    // start is shut down and destroyed again, leaving the bridge not started.
    // `importOps` is the importer table the scene's load stages call.
    bool startup(const BridgeStartupParams& params, const char* resourcesPath, const AssetImportOps* importOps = nullptr);
    // Logs a refused start-up and keeps its reason for startup_error(); also used by the module's
    // start-up for the refusal it makes itself.
    py::StartupRefusal& startup_refusal() { return mStartupRefusal; }
    // Why the last start-up of this bridge was refused or failed; empty after a successful one.
    const char* startup_error() const { return mStartupRefusal.text(); }
    bool shutdown();
    bool load_scene_from_file(const char* path);
    bool unload_scene();
    bool update_scene();
    bool allocate_scene_buffers(const BridgeUpdateDesc& desc);
    bool update_scene_buffers(const BridgeUpdateData& data);
    bool set_deform_entity_active_triangles(uint32_t deformIdx, uint32_t triangleCount);
    bool render_batch(uint64_t colorOutputPtr, uint64_t cudaStream);
    bool update();
    // The staging block's device pointer, or 0. The frame is the camera's tightly packed (h, w, 3)
    // RGB8 image at its start.
    uint64_t render_frame(uint32_t cameraIndex);
    // Scene queries: true on a hit (the position and the hit instance's bound reference); false on
    // a miss (the position at FLT_MAX, the empty reference). Refused, logged and with the outputs as
    // they were: before start-up, without a scene (not logged), and values that describe no query
    // (ray_query_valid, pixel_query_valid).
    bool trace_ray(const float3& origin, const float3& direction, const float2& range, float3& position,
                   SceneReference& reference);
    bool pick_pixel(uint32_t cameraIndex, const uint2& pixel, float3& position, SceneReference& reference);
    bool set_render_mode(uint32_t mode);
    bool set_debug_view(uint32_t view);
    // Refuses (logged, with the valid range) an index outside the loaded scene's maps. The map
    // chosen holds for render_frame and for every view of every batch until the next load.
    bool set_env_map(int64_t index);

    // The layout of the packed colour buffer; no start needed, nothing logged. 0 before the first
    // allocation and after shutdown (which clears the layout).
    uint64_t color_output_size() const { return mSceneBuffers.colorBufferSize; }
    // False when `camera` is not a scene camera (or the bridge has no server): no slot.
    bool has_color_slot(uint32_t camera) const;
    uint64_t color_slot_offset(uint32_t camera) const;
    uint64_t color_slot_stride(uint32_t camera) const { return camera_color_size(camera); }
    uint64_t camera_color_size(uint32_t camera) const;

    bool started() const { return mStarted; }
    // The block render_frame copies into; handed to the frame tensors, which retain it.
    CudaSharedMemory* frame_staging() const { return mFrameStaging; }
    // (w, h) of a camera's image: the scene camera's resolution, or the main camera's.
    uint2 camera_resolution(uint32_t camera) const;
    uint32_t camera_count() const;
    const BridgeSceneBuffers& scene_buffers() const { return mSceneBuffers; }
    // The payload the uploads read: the last one update_scene_buffers took, with the counts of the
    // last allocation (and no pointers before the first upload: update_scene refuses it then).
    const BridgeUpdateData& update_data() const { return mUpdateData; }
    RenderingServer* rendering_server() const { return mRenderingServer; }
    // The devices a batch may use (chosen at start-up) and the devices made so far (device 0
    // included; 0 when not started).
    uint32_t batch_device_limit() const { return mDeviceLimit; }
    uint32_t batch_device_count() const { return mDeviceCount; }
    RenderingServer* device_server(uint32_t device) const {
        return device < mDeviceCount ? mDevices[device].server : nullptr;
    }

private:
    bool scene_loaded() const;
    // Refuses (logged, naming `operation`) before start-up.
    bool started_for(const char* operation) const;
    // Refuses (logged, naming `operation`) before start-up and without a loaded scene.
    bool scene_ready(const char* operation) const;
    // scene_ready, then refuses without scene buffers or with buffers of an earlier scene.
    bool buffers_ready(const char* operation) const;
    bool buffers_current(const char* operation) const;
    // Refuses (logged) a description allocate_scene_buffers cannot make or drive: fewer references
    // than rigid slots, or a buffer of 4 GiB or more. Checked before any buffer is released, so a
    // refusal keeps the buffers that work.
    bool allocation_valid(const BridgeUpdateDesc& desc) const;
    // The bytes of the packed colour buffer for `envs` environments (UINT64_MAX where they do not
    // fit 64 bits), at least one image of the maximum viewport.
    uint64_t color_buffer_size(uint64_t envs) const;
    bool allocate_geometry_buffers();
    bool allocate_camera_buffers();
    bool allocate_color_buffer();
    // Creates the buffer on every device (of deviceSizes[d] bytes on device d when given) and maps
    // each into CUDA; false (logged) on the first failure.
    bool create_shared_buffer(const char* name, uint64_t size, uint32_t stride, ESharedBuffer kind,
                              const uint64_t* deviceSizes = nullptr);
    CudaExternalMemory* import_buffer_to_cuda(GraphicsBuffer* buffer, uint32_t size);
    void release_shared(ESharedBuffer kind);
    void release_color_buffer();
    void release_all_buffers();
    // Device `device`'s buffers: the bridge's layout with that device's handles.
    BridgeSceneBuffers device_buffers(uint32_t device) const;
    CudaExternalMemory* mapping(ESharedBuffer kind, uint32_t device = 0) const { return mDevices[device].mappings[kind]; }
    // Makes further devices up to min(limit, wanted), each sharing the loaded scene; one that
    // cannot be made is reported and the batch goes on with the devices there are.
    void add_devices(uint32_t wanted);
    // Shuts down the further devices beyond the first `keep` (at least device 0 stays).
    void destroy_devices(uint32_t keep);
    // The work of a batch of the allocated environments over the scene's cameras and geometry.
    BatchWork batch_work() const;
    void select_env(RenderingServer& server, uint32_t env);
    // What a batch needs of camera c: the bytes of one image and its frame count on device 0 when
    // the batch starts.
    struct BatchCamera {
        uint64_t imageSize;
        uint32_t frameBase;
    };
    // The devices a batch of the allocated environments is spread over.
    uint32_t batch_share_devices() const;
    // batch_share_slots for devices [0, count) of the allocated batch: device d's camera_count()
    // slots from slots + d * camera_count(), and (where `bytes` is given) the bytes its colour
    // buffer needs in bytes[d]. The cameras' image sizes are read once for all of them.
    void share_slots(uint32_t count, BatchShareSlot* slots, uint64_t* bytes) const;
    // Renders views [first, last) on device `device`, view v being camera v % n of environment
    // v / n (n cameras); camera c renders environment e as frame cameras[c].frameBase + e, packed
    // where slots[c] (the device's share_slots) puts it. False on a failure.
    bool render_share(uint32_t device, uint32_t first, uint32_t last, const Vector<BatchCamera>& cameras,
                      const BatchShareSlot* slots);
    template <typename F>
    void for_each_server(F&& f) {
        for (uint32_t d = 0; d < mDeviceCount; ++d) f(*mDevices[d].server);
    }
    void destroy_server();

    struct BatchDevice {
        RenderingServer* server = nullptr;
        BridgeSceneBuffers buffers;  // the handles of this device's shared buffers
        CudaExternalMemory* mappings[kSharedBufferCount] = {};
        uint64_t colorSize = 0;  // the bytes of this device's colour buffer
        // The environments its per-environment input buffers hold (a further device: those its
        // share's views see; device 0: every one, for frames, picks and traces).
        uint32_t firstEnv = 0;
        uint32_t envs = 1;
    };
    // Sets each device's firstEnv and envs from the shares of the allocated batch.
    void share_environments();
    // Each device's bytes of a per-environment buffer of `perEnv` bytes an environment, into
    // `sizes` (kMaxBatchDevices), which it returns.
    const uint64_t* env_sizes(uint64_t perEnv, uint64_t* sizes) const;

    RenderingServer* mRenderingServer = nullptr;  // device 0's server
    BridgeUpdateData mUpdateData;
    BridgeSceneBuffers mSceneBuffers;  // the layout, and device 0's handles
    BatchDevice mDevices[kMaxBatchDevices];
    BatchWorkers mWorkers;  // worker d renders device d's share of a batch (d >= 1)
    uint32_t mDeviceCount = 0;
    uint32_t mDeviceLimit = 1;
    uint32_t mAvailableCpus = 1;  // available_cpu_count() at start-up
    uint32_t mMachineCpus = 1;    // machine_cpu_count() at start-up
    uint64_t mStartupMemory = 0;  // available_memory() at start-up, which the device limit read
    // Off when the environment variable QEL_SURFACE_SHADING is "0" at start-up: every device's
    // forward views are then drawn shaded fragment by fragment, also where a light casts shadows
    // (RenderPipeline::set_surface_shading; the same bytes), for the tests and benchmarks that
    // compare the two.
    bool mSurfaceShading = true;
    BridgeStartupParams mStartupParams;
    char mResourcesPath[4097] = {};  // a copy: the caller's text is gone after start-up
    const AssetImportOps* mImportOps = nullptr;
    bool mStarted = false;
    uint32_t mMaxViewportWidth = 0;
    uint32_t mMaxViewportHeight = 0;
    CudaDevice* mCudaDevice = nullptr;
    CudaSharedMemory* mFrameStaging = nullptr;  // one reference is the bridge's
    uint64_t mSceneGeneration = 0;              // advanced by every successful load
    uint64_t mBuffersGeneration = 0;            // the generation the buffers were allocated for
    int32_t mChosenEnvMap = -1;                 // set_env_map's map for the loaded scene; -1: none chosen
    py::StartupRefusal mStartupRefusal{kBridgeCategory};
};

}  // namespace qel
