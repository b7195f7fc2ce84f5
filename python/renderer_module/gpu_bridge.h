// GPUBridge: the native object behind QelRenderer. It owns one RenderingServer and everything that
// Vulkan and CUDA share: the buffers through which the caller drives rigid objects, cameras and
// deformable meshes of many parallel environments, the packed colour buffer every (environment,
// camera) image is rendered into, and the staging block that render_frame's frames live in.
//
// Everything runs on the thread that started the module. Every Vulkan submission is waited for in
// the RenderingServer; uploads end with a wait for the payload's CUDA stream; only the final colour
// copies are left queued on a stream when an operation returns.
//
// Refusals log one message under "GPUBridge" (the texts are part of the interface, kept exactly,
// also where an operation logs another operation's name) and return false or 0 without touching
// any state. Reports in the assertion category do not stop an operation unless it says so.
//
// Scene generations: the shared buffers, the reference table and the colour layout belong to the
// scene that was loaded when they were allocated. Every successful load starts a new generation;
// rendering and uploads refuse until allocate_scene_buffers ran for the current one.
#pragma once

#include <cstdint>

#include "core/log.h"
#include "core/math_types.h"
#include "gpu/cuda_backend.h"
#include "python/renderer_module/bridge_records.h"

namespace qel {

class RenderingServer;
struct AssetImportOps;

inline constexpr const char* kBridgeCategory = "GPUBridge";

class GPUBridge {
public:
    GPUBridge() = default;
    GPUBridge(const GPUBridge&) = delete;
    GPUBridge& operator=(const GPUBridge&) = delete;

    // params.cudaDevice holds the retained CudaDevice pointer (null when none could be retained).
    // Refuses, creating nothing, a second start, a bad resources directory and a maximum viewport
    // outside 1 to 65535 pixels a side or whose image needs 4 GiB or more; a server that fails to
    // start is shut down and destroyed again, leaving the bridge not started.
    // `importOps` is the importer table the scene's load stages call.
    bool startup(const BridgeStartupParams& params, const char* resourcesPath, const AssetImportOps* importOps = nullptr);
    // Logs a refused start-up as "startup: " followed by the reason, and keeps the reason for
    // startup_error(). Also used by the module's start-up for the refusals it makes itself.
    void refuse_startup(const char* format, ...) QEL_PRINTF_FORMAT(2, 3);
    // Why the last start-up of this bridge was refused or failed; empty after a successful one.
    const char* startup_error() const { return mStartupError; }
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
    bool trace_ray(const float3& origin, const float3& direction, const float2& range, float3& position,
                   SceneReference& reference);
    bool pick_pixel(uint32_t cameraIndex, const uint2& pixel, float3& position, SceneReference& reference);
    bool set_render_mode(uint32_t mode);
    bool set_debug_view(uint32_t view);
    bool set_env_map(uint32_t index);

    // The layout of the packed colour buffer; no start needed, nothing logged.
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
    // last allocation.
    const BridgeUpdateData& update_data() const { return mUpdateData; }
    RenderingServer* rendering_server() const { return mRenderingServer; }

private:
    bool scene_loaded() const;
    bool buffers_current(const char* operation) const;
    bool allocate_geometry_buffers();
    bool allocate_camera_buffers();
    bool allocate_color_buffer();
    bool create_shared_buffer(const char* name, uint64_t size, uint32_t stride, GraphicsBuffer*& buffer,
                              CudaExternalMemory*& mapping);
    CudaExternalMemory* import_buffer_to_cuda(GraphicsBuffer* buffer, uint32_t size);
    void release_geometry_buffers();
    void release_camera_buffers();
    void release_color_buffer();
    void release_all_buffers();
    void select_env(uint32_t env);
    void destroy_server();

    RenderingServer* mRenderingServer = nullptr;
    BridgeUpdateData mUpdateData;
    BridgeSceneBuffers mSceneBuffers;
    CudaExternalMemory* mRigidPositionCuda = nullptr;
    CudaExternalMemory* mRigidRotationCuda = nullptr;
    CudaExternalMemory* mCameraPositionCuda = nullptr;
    CudaExternalMemory* mCameraRotationCuda = nullptr;
    CudaExternalMemory* mColorCuda = nullptr;
    CudaExternalMemory* mDeformVertexPositionCuda = nullptr;
    CudaExternalMemory* mDeformVertexUVsCuda = nullptr;
    CudaExternalMemory* mDeformTriangleIndicesCuda = nullptr;
    bool mStarted = false;
    uint32_t mMaxViewportWidth = 0;
    uint32_t mMaxViewportHeight = 0;
    CudaDevice* mCudaDevice = nullptr;
    CudaSharedMemory* mFrameStaging = nullptr;  // one reference is the bridge's
    uint64_t mSceneGeneration = 0;              // advanced by every successful load
    uint64_t mBuffersGeneration = 0;            // the generation the buffers were allocated for
    char mStartupError[4352] = {};  // room for a resources path of PATH_MAX bytes
};

}  // namespace qel
