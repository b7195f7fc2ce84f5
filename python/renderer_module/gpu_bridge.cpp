#include "python/renderer_module/gpu_bridge.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "core/file.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "gpu/graphics_api.h"
#include "python/renderer_module/bridge_scene_calls.h"
#include "renderer/rendering_server.h"

namespace qel {

namespace {

constexpr uint64_t kSizeLimit = 0xFFFFFFFFull;  // shared buffers are created and imported with 32-bit sizes

// The size check of a shared buffer: true when `bytes` can be created and imported.
bool size_fits(const char* name, uint64_t bytes) {
    if (bytes < kSizeLimit) return true;
    QEL_REPORT("GPUBridge: %s exceeds 4GB, reduce the number of envs or the scene size.", name);
    return false;
}

// Destroys a shared buffer and its CUDA mapping (the mapping first: it refers to the memory).
void release_shared(GraphicsBuffer*& buffer, CudaExternalMemory*& mapping) {
    backend::cu_destroy_external_memory(mapping);
    if (buffer != nullptr) GraphicsAPI::destroy_buffer(buffer);
    buffer = nullptr;
    mapping = nullptr;
}

CUstream as_stream(uint64_t stream) { return reinterpret_cast<CUstream>(uintptr_t(stream)); }

}  // namespace

// ---- Start-up and shutdown ----

bool GPUBridge::startup(const BridgeStartupParams& params, const char* resourcesPath, const AssetImportOps* importOps) {
    mStartupError[0] = '\0';
    if (mStarted) {
        refuse_startup("Bridge already started, call shutdown first.");
        return false;
    }
    if (resourcesPath == nullptr || resourcesPath[0] == '\0') {
        refuse_startup("Internal resources path is empty.");
        return false;
    }
    if (!file_exists(resourcesPath) || !is_directory(resourcesPath)) {
        refuse_startup("Internal resources path does not exist or is not a directory: %s", resourcesPath);
        return false;
    }
    // The camera record keeps sides in 16 bits, and a frame is staged with a 32-bit size.
    const uint32_t w = params.maxViewportWidth;
    const uint32_t h = params.maxViewportHeight;
    if (w == 0 || h == 0 || w > kMaxViewportSide || h > kMaxViewportSide) {
        refuse_startup("Maximum viewport %u x %u is outside 1 to %u pixels per side.", w, h, kMaxViewportSide);
        return false;
    }
    if (uint64_t(w) * h * 3 > kSizeLimit) {
        refuse_startup("Maximum viewport %u x %u needs 4GB or more per image.", w, h);
        return false;
    }

    mStarted = true;
    mCudaDevice = reinterpret_cast<CudaDevice*>(uintptr_t(params.cudaDevice));
    mMaxViewportWidth = w;
    mMaxViewportHeight = h;

    Allocator& allocator = *memory_globals::default_allocator();
    mRenderingServer = allocator_new<RenderingServer>(allocator, allocator);
    const RenderingServerStartupParams serverParams{
        w, h, resourcesPath,
        uint8_t(params.openWindow ? uint8_t(ERenderingServerComponent::Window) | uint8_t(ERenderingServerComponent::Interop)
                                  : uint8_t(ERenderingServerComponent::Interop)),
        params.deviceParam0, params.deviceParam1, importOps};
    if (!mRenderingServer->startup(serverParams)) {
        refuse_startup("Failed to startup rendering server.");
        // Undo everything: a bridge whose server is not running stays not started.
        destroy_server();
        mStarted = false;
        mCudaDevice = nullptr;
        mMaxViewportWidth = mMaxViewportHeight = 0;
        return false;
    }
    mRenderingServer->renderer().set_render_mode(params.renderMode);
    mRenderingServer->renderer().set_debug_view(params.debugView);
    return true;
}

void GPUBridge::refuse_startup(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(mStartupError, sizeof mStartupError, format, args);
    va_end(args);
    QEL_LOG_ERROR(kBridgeCategory, "startup: %s", mStartupError);
}

void GPUBridge::destroy_server() {
    if (mRenderingServer == nullptr) return;
    mRenderingServer->shutdown();
    Allocator& allocator = *memory_globals::default_allocator();
    allocator_delete(allocator, mRenderingServer);
    mRenderingServer = nullptr;
}

bool GPUBridge::shutdown() {
    if (!mStarted) {
        QEL_LOG_ERROR(kBridgeCategory, "update_scene: Bridge not started.");
        return false;
    }
    mStarted = false;
    release_all_buffers();
    destroy_server();
    mCudaDevice = nullptr;
    return true;
}

// ---- Scenes ----

bool GPUBridge::scene_loaded() const { return mRenderingServer != nullptr && bridge_scene::loaded(*mRenderingServer); }

bool GPUBridge::load_scene_from_file(const char* path) {
    if (!mStarted) {
        QEL_LOG_ERROR(kBridgeCategory, "update_scene: Bridge not started.");
        return false;
    }
    if (scene_loaded()) {
        QEL_LOG_ERROR(kBridgeCategory, "load_scene_from_file: a scene is already loaded; unload it before loading %s.",
                      path);
        return false;
    }
    if (!bridge_scene::load(*mRenderingServer, path)) return false;
    ++mSceneGeneration;
    return true;
}

bool GPUBridge::unload_scene() {
    if (!mStarted) {
        QEL_LOG_ERROR(kBridgeCategory, "update_scene: Bridge not started.");
        return false;
    }
    if (!scene_loaded()) return false;
    return bridge_scene::unload(*mRenderingServer);
}

bool GPUBridge::update() {
    if (!mStarted) {
        QEL_LOG_ERROR(kBridgeCategory, "update_scene: Bridge not started.");
        return false;
    }
    mRenderingServer->update();
    return true;
}

bool GPUBridge::buffers_current(const char* operation) const {
    if (mSceneBuffers.colorBuffer == nullptr || mBuffersGeneration == mSceneGeneration) return true;
    QEL_LOG_ERROR(kBridgeCategory,
                  "%s: The scene was loaded after the scene buffers were allocated, call allocate_scene_buffers.",
                  operation);
    return false;
}

// ---- Shared buffers ----

CudaExternalMemory* GPUBridge::import_buffer_to_cuda(GraphicsBuffer* buffer, uint32_t size) {
    const int32_t fd = GraphicsAPI::get_buffer_fd(buffer);
    if (fd < 0) {
        QEL_REPORT("GPUBridge: Invalid buffer native pointer.");
        return nullptr;
    }
    CudaExternalMemory* mapping =
        backend::cu_import_external_memory(mCudaDevice, fd, GraphicsAPI::get_buffer_allocation_size(buffer), size);
    if (mapping == nullptr) QEL_REPORT("GPUBridge: Failed to import external memory into cuda.");
    return mapping;
}

bool GPUBridge::create_shared_buffer(const char* name, uint64_t size, uint32_t stride, GraphicsBuffer*& buffer,
                                     CudaExternalMemory*& mapping) {
    buffer = GraphicsAPI::create_buffer(mRenderingServer->renderer().device(), size, stride, EBufferType::GPU,
                                        EBufferFlags::Exportable, name);
    if (buffer == nullptr) {
        QEL_LOG_ERROR(kBridgeCategory, "allocate_scene_buffers: Failed to create %s.", name);
        return false;
    }
    mapping = import_buffer_to_cuda(buffer, uint32_t(size));
    return mapping != nullptr;
}

bool GPUBridge::allocate_geometry_buffers() {
    const uint64_t envs = mSceneBuffers.numEnvs;
    const BridgeUpdateData& d = mUpdateData;
    if (d.numRigidGeom > 0) {
        const uint64_t n = envs * d.numRigidGeom;
        if (!size_fits("Mesh Position Buffer", n * 12) || !size_fits("Mesh Rotation Buffer", n * 16)) return false;
        if (!create_shared_buffer("Mesh Position Buffer", n * 12, 12, mSceneBuffers.rigidPositionBuffer,
                                  mRigidPositionCuda) ||
            !create_shared_buffer("Mesh Rotation Buffer", n * 16, 16, mSceneBuffers.rigidRotationBuffer,
                                  mRigidRotationCuda))
            return false;
        mSceneBuffers.numRigidGeom = d.numRigidGeom;
    }
    if (d.numDeformVertices > 0) {
        const uint64_t vertices = envs * d.numDeformVertices;
        const uint64_t triangles = envs * d.numDeformTriangles;
        if (!size_fits("Deform Vertex Position Buffer", vertices * 12) ||
            !size_fits("Deform Vertex UVs Buffer", uint64_t(d.numDeformVertices) * 8) ||
            !size_fits("Deform Triangle Indices Buffer", triangles * 12))
            return false;
        if (!create_shared_buffer("Deform Vertex Position Buffer", vertices * 12, 12,
                                  mSceneBuffers.deformVertexPositionBuffer, mDeformVertexPositionCuda) ||
            !create_shared_buffer("Deform Vertex UVs Buffer", uint64_t(d.numDeformVertices) * 8, 8,
                                  mSceneBuffers.deformVertexUVsBuffer, mDeformVertexUVsCuda) ||
            !create_shared_buffer("Deform Triangle Indices Buffer", triangles * 12, 12,
                                  mSceneBuffers.deformTriangleIndicesBuffer, mDeformTriangleIndicesCuda))
            return false;
        mSceneBuffers.numDeformObjects = d.numDeformObjects;
        mSceneBuffers.deformEntityOffset = d.numRigidGeom;
        mSceneBuffers.numDeformVertices = d.numDeformVertices;
        mSceneBuffers.numDeformTriangles = d.numDeformTriangles;
    }
    return true;
}

bool GPUBridge::allocate_camera_buffers() {
    const uint64_t n = uint64_t(mSceneBuffers.numEnvs) * mUpdateData.numCameras;
    if (!size_fits("Camera Position Buffer", n * 12) || !size_fits("Camera Rotation Buffer", n * 16)) return false;
    if (n == 0) return true;
    return create_shared_buffer("Camera Position Buffer", n * 12, 12, mSceneBuffers.cameraPositionBuffer,
                                mCameraPositionCuda) &&
           create_shared_buffer("Camera Rotation Buffer", n * 16, 16, mSceneBuffers.cameraRotationBuffer,
                                mCameraRotationCuda);
}

bool GPUBridge::allocate_color_buffer() {
    const uint64_t size = std::max(color_slot_offset(camera_count()),
                                   packed_color_size(mMaxViewportWidth, mMaxViewportHeight));
    if (size >= kSizeLimit) {
        QEL_REPORT("GPUBridge: Camera Color Buffer exceeds 4GB, reduce the number of envs or the resolution.");
        return false;
    }
    if (!create_shared_buffer("Camera Color Buffer", size, 3, mSceneBuffers.colorBuffer, mColorCuda)) return false;
    mSceneBuffers.colorBufferSize = size;
    mFrameStaging = backend::cu_shared_allocate(mCudaDevice, uint64_t(mMaxViewportWidth) * mMaxViewportHeight * 3);
    return mFrameStaging != nullptr;
}

bool GPUBridge::allocate_scene_buffers(const BridgeUpdateDesc& desc) {
    if (!mStarted) {
        QEL_LOG_ERROR(kBridgeCategory, "allocate_scene_buffers: Bridge not started.");
        return false;
    }
    if (!scene_loaded()) {
        QEL_LOG_ERROR(kBridgeCategory, "allocate_scene_buffers: No scene loaded.");
        return false;
    }
    if (mCudaDevice == nullptr) {
        QEL_LOG_ERROR(kBridgeCategory, "allocate_scene_buffers: No CUDA device was retained at startup.");
        return false;
    }
    release_all_buffers();

    mSceneBuffers.numEnvs = desc.numEnvs == 0 ? 1 : desc.numEnvs;
    mUpdateData.numRigidGeom = desc.numRigidGeom;
    mUpdateData.numCameras = desc.numCameras;
    mUpdateData.numDeformVertices = desc.numDeformVertices;
    mUpdateData.numDeformTriangles = desc.numDeformTriangles;
    mUpdateData.numDeformObjects = desc.numDeformObjects;

    // A refused size or a failed creation or import leaves nothing half made behind.
    if (!allocate_geometry_buffers() || !allocate_camera_buffers() || !allocate_color_buffer()) {
        release_all_buffers();
        return false;
    }
    bridge_scene::bind_interop_buffers(*mRenderingServer, mSceneBuffers, desc.references(), desc.reference_size());
    mBuffersGeneration = mSceneGeneration;
    return true;
}

void GPUBridge::release_geometry_buffers() {
    release_shared(mSceneBuffers.rigidPositionBuffer, mRigidPositionCuda);
    release_shared(mSceneBuffers.rigidRotationBuffer, mRigidRotationCuda);
    release_shared(mSceneBuffers.deformVertexPositionBuffer, mDeformVertexPositionCuda);
    release_shared(mSceneBuffers.deformVertexUVsBuffer, mDeformVertexUVsCuda);
    release_shared(mSceneBuffers.deformTriangleIndicesBuffer, mDeformTriangleIndicesCuda);
}

void GPUBridge::release_camera_buffers() {
    release_shared(mSceneBuffers.cameraPositionBuffer, mCameraPositionCuda);
    release_shared(mSceneBuffers.cameraRotationBuffer, mCameraRotationCuda);
}

void GPUBridge::release_color_buffer() {
    // The components must not keep a buffer that is about to go.
    if (mRenderingServer != nullptr) bridge_scene::unbind_interop_buffers(*mRenderingServer);
    release_shared(mSceneBuffers.colorBuffer, mColorCuda);
    // Frames handed out keep their own references: the block outlives the bridge's release.
    backend::cu_shared_release(mFrameStaging);
    mFrameStaging = nullptr;
}

void GPUBridge::release_all_buffers() {
    release_color_buffer();
    release_geometry_buffers();
    release_camera_buffers();
}

// ---- Uploads ----

bool GPUBridge::update_scene_buffers(const BridgeUpdateData& data) {
    if (!mStarted) {
        QEL_LOG_ERROR(kBridgeCategory, "update_scene_buffers: Bridge not started.");
        return false;
    }
    if (!buffers_current("update_scene_buffers")) return false;
    if (data.numCameras != mUpdateData.numCameras || data.numRigidGeom != mUpdateData.numRigidGeom ||
        data.numDeformVertices != mUpdateData.numDeformVertices) {
        QEL_REPORT("GPUBridge: Scene structure has changed, re-allocation required.");
        return false;
    }
    // The copies are sized by the payload: more triangles than allocated, or deformable objects
    // without deformable buffers, would write past or into nothing.
    if (data.numDeformTriangles > mSceneBuffers.numDeformTriangles) {
        QEL_REPORT("GPUBridge: More deformable triangles (%u) than allocated (%u), re-allocation required.",
                   data.numDeformTriangles, mSceneBuffers.numDeformTriangles);
        return false;
    }
    if (data.numDeformObjects > 0 && mDeformVertexPositionCuda == nullptr) {
        QEL_REPORT("GPUBridge: Deformable objects given, but no deformable buffers were allocated.");
        return false;
    }
    if (data.numRigidGeom > 0 && (data.rigidGeomPosPtr == 0 || data.rigidGeomRotPtr == 0)) {
        QEL_REPORT("Inconsistency detected in rigid geometries.");
        return false;
    }
    if (data.numDeformObjects > 0 &&
        (data.deformVertexPosPtr == 0 || data.deformTriangleIndicesPtr == 0 || data.deformVertexUVsPtr == 0)) {
        QEL_REPORT("Inconsistency detected in deformable geometries.");
        return false;
    }
    if (data.numCameras > 0 && (data.camPosPtr == 0 || data.camRotPtr == 0)) {
        QEL_REPORT("Inconsistency detected in cameras.");
        return false;
    }
    mUpdateData = data;
    return update_scene();
}

bool GPUBridge::update_scene() {
    if (!mStarted) {
        QEL_LOG_ERROR(kBridgeCategory, "update_scene: Bridge not started.");
        return false;
    }
    if (!buffers_current("update_scene")) return false;
    if (mCudaDevice == nullptr) {
        QEL_LOG_ERROR(kBridgeCategory, "update_scene: No CUDA device was retained at startup.");
        return false;
    }
    const BridgeUpdateData& d = mUpdateData;
    const uint64_t envs = mSceneBuffers.numEnvs;
    const CUstream s = as_stream(d.cudaStream);
    // A copy from a 0 pointer, or into a buffer that was not created, is skipped after its report.
    auto copy = [s](uint64_t src, CudaExternalMemory* mapping, uint64_t bytes) {
        if (src != 0 && mapping != nullptr && bytes != 0)
            backend::cuda_mem_copy_to_ext_mem_async(CUdeviceptr(src), mapping, bytes, 0, s);
    };
    if (d.numRigidGeom > 0) {
        if (d.rigidGeomPosPtr == 0 || d.rigidGeomRotPtr == 0) QEL_REPORT("GPUBridge: Invalid rigid geometry pointers.");
        copy(d.rigidGeomPosPtr, mRigidPositionCuda, envs * d.numRigidGeom * 12);
        copy(d.rigidGeomRotPtr, mRigidRotationCuda, envs * d.numRigidGeom * 16);
    }
    if (d.numCameras > 0) {
        if (d.camPosPtr == 0 || d.camRotPtr == 0) QEL_REPORT("GPUBridge: Invalid camera pointers.");
        copy(d.camPosPtr, mCameraPositionCuda, envs * d.numCameras * 12);
        copy(d.camRotPtr, mCameraRotationCuda, envs * d.numCameras * 16);
    }
    if (d.numDeformObjects > 0) {
        if (d.deformVertexPosPtr == 0 || d.deformVertexUVsPtr == 0 || d.deformTriangleIndicesPtr == 0)
            QEL_REPORT("GPUBridge: Invalid deformable geometry pointers.");
        copy(d.deformVertexPosPtr, mDeformVertexPositionCuda, envs * d.numDeformVertices * 12);
        copy(d.deformVertexUVsPtr, mDeformVertexUVsCuda, uint64_t(d.numDeformVertices) * 8);
        copy(d.deformTriangleIndicesPtr, mDeformTriangleIndicesCuda, envs * d.numDeformTriangles * 12);
    }
    backend::cu_stream_synchronize(mCudaDevice, s);
    bridge_scene::mark_dirty(*mRenderingServer);
    return true;
}

bool GPUBridge::set_deform_entity_active_triangles(uint32_t deformIdx, uint32_t triangleCount) {
    if (!mStarted) {
        QEL_LOG_ERROR(kBridgeCategory, "set_deform_entity_active_triangles: Bridge not started.");
        return false;
    }
    const uint32_t count = bridge_scene::deform_object_count(*mRenderingServer);
    if (deformIdx >= count) {
        QEL_LOG_ERROR(kBridgeCategory, "set_deform_entity_active_triangles: deformIdx %u out of range (numDeformGeom = %u).",
                      deformIdx, count);
        return false;
    }
    if (!bridge_scene::set_active_triangles(*mRenderingServer, deformIdx, triangleCount)) {
        QEL_LOG_ERROR(kBridgeCategory, "set_deform_entity_active_triangles: deform entity %u not mapped to a scene instance.",
                      deformIdx);
        return false;
    }
    bridge_scene::mark_dirty(*mRenderingServer);
    return true;
}

// ---- Rendering ----

uint32_t GPUBridge::camera_count() const {
    return mRenderingServer != nullptr ? mRenderingServer->renderer().camera_set().count() : 0;
}

uint2 GPUBridge::camera_resolution(uint32_t camera) const {
    return mRenderingServer->renderer().camera_set().camera(camera).resolution();
}

bool GPUBridge::has_color_slot(uint32_t camera) const { return camera < camera_count(); }

uint64_t GPUBridge::camera_color_size(uint32_t camera) const {
    if (!has_color_slot(camera)) return 0;
    const uint2 r = camera_resolution(camera);
    return packed_color_size(r.x, r.y);
}

uint64_t GPUBridge::color_slot_offset(uint32_t camera) const {
    const uint32_t n = std::min(camera, camera_count());
    uint64_t offset = 0;
    for (uint32_t c = 0; c < n; ++c) offset += uint64_t(mSceneBuffers.numEnvs) * camera_color_size(c);
    return offset;
}

void GPUBridge::select_env(uint32_t env) {
    bridge_scene::set_current_env(*mRenderingServer, env);
    bridge_scene::mark_dirty(*mRenderingServer);
    const uint32_t count = bridge_scene::env_map_count(*mRenderingServer);
    mRenderingServer->renderer().set_env_map_index(count > 0 ? int32_t(std::min(env, count - 1)) : -1);
}

bool GPUBridge::render_batch(uint64_t colorOutputPtr, uint64_t cudaStream) {
    if (!mStarted) {
        QEL_LOG_ERROR(kBridgeCategory, "render_batch: Bridge not started.");
        return false;
    }
    if (!scene_loaded() || mSceneBuffers.colorBuffer == nullptr) {
        QEL_LOG_ERROR(kBridgeCategory, "render_batch: No scene loaded or scene buffers not allocated.");
        return false;
    }
    if (!buffers_current("render_batch")) return false;

    Renderer& renderer = mRenderingServer->renderer();
    const uint32_t n = camera_count();
    mRenderingServer->interop_readback().set_enabled(true);
    const int32_t keptEnvMap = renderer.env_map_index();
    bool ok = true;
    for (uint32_t e = 0; e < mSceneBuffers.numEnvs && ok; ++e) {
        select_env(e);
        for (uint32_t c = 0; c < n; ++c) {
            const uint2 r = camera_resolution(c);
            if (r.x > mMaxViewportWidth || r.y > mMaxViewportHeight) {
                QEL_LOG_ERROR(kBridgeCategory, "render_batch: Camera %u resolution (%d x %d) exceeds viewport size (%d x %d).",
                              c, int(r.x), int(r.y), int(mMaxViewportWidth), int(mMaxViewportHeight));
                ok = false;
                break;
            }
            mRenderingServer->interop_readback().set_output_offset(color_slot_offset(c) + e * camera_color_size(c));
            ok = mRenderingServer->render(c) && ok;
        }
    }
    renderer.set_env_map_index(keptEnvMap);
    if (!ok) return false;
    if (colorOutputPtr == 0) return true;
    return backend::cuda_mem_copy_from_ext_mem_async(mColorCuda, CUdeviceptr(colorOutputPtr),
                                                     mSceneBuffers.colorBufferSize, as_stream(cudaStream));
}

uint64_t GPUBridge::render_frame(uint32_t cameraIndex) {
    if (!mStarted) {
        QEL_LOG_ERROR(kBridgeCategory, "render_frame: Bridge not started.");
        return 0;
    }
    if (mSceneBuffers.colorBuffer == nullptr) {
        QEL_LOG_ERROR(kBridgeCategory, "render_frame: Scene buffers not allocated.");
        return 0;
    }
    if (!buffers_current("render_frame")) return 0;
    const uint32_t count = camera_count();
    if (cameraIndex != kMainCameraIndex && cameraIndex >= count) {
        // There is no such camera record: report and render nothing.
        QEL_REPORT("GPUBridge: render_frame: Invalid camera index %d, only %d cameras in the scene.", int(cameraIndex),
                   int(count));
        return 0;
    }
    const uint2 r = camera_resolution(cameraIndex);
    if (r.x > mMaxViewportWidth || r.y > mMaxViewportHeight) {
        QEL_LOG_ERROR(kBridgeCategory, "render_frame: Camera resolution (%d x %d) exceeds maximum viewport size (%d x %d).",
                      int(r.x), int(r.y), int(mMaxViewportWidth), int(mMaxViewportHeight));
        return 0;
    }
    mRenderingServer->interop_readback().set_enabled(true);
    mRenderingServer->interop_readback().set_output_offset(0);
    if (bridge_scene::current_env(*mRenderingServer) != 0) {
        bridge_scene::set_current_env(*mRenderingServer, 0);
        bridge_scene::mark_dirty(*mRenderingServer);
    }
    if (!mRenderingServer->render(cameraIndex)) return 0;
    const CUdeviceptr staging = backend::cu_shared_pointer(mFrameStaging);
    if (!backend::cuda_mem_copy_from_ext_mem_async(mColorCuda, staging,
                                                   uint64_t(mMaxViewportWidth) * mMaxViewportHeight * 3,
                                                   as_stream(mUpdateData.cudaStream)))
        QEL_REPORT("GPUBridge: Failed to copy camera color buffer to CUDA.");
    return uint64_t(staging);
}

// ---- Queries and settings ----

bool GPUBridge::trace_ray(const float3& origin, const float3& direction, const float2& range, float3& position,
                          SceneReference& reference) {
    if (!mStarted) {
        QEL_LOG_ERROR(kBridgeCategory, "trace_ray: Bridge not started.");
        return false;
    }
    if (!scene_loaded()) return false;
    return bridge_scene::trace_ray(*mRenderingServer, origin, direction, range, position, reference);
}

bool GPUBridge::pick_pixel(uint32_t cameraIndex, const uint2& pixel, float3& position, SceneReference& reference) {
    if (!mStarted) {
        QEL_LOG_ERROR(kBridgeCategory, "pick_pixel: Bridge not started.");
        return false;
    }
    if (!scene_loaded()) return false;
    return bridge_scene::pick_pixel(*mRenderingServer, cameraIndex, pixel, position, reference);
}

bool GPUBridge::set_render_mode(uint32_t mode) {
    if (!mStarted) {
        QEL_LOG_ERROR(kBridgeCategory, "set_render_mode: Bridge not started.");
        return false;
    }
    if (mode >= kRenderModeCount) {
        QEL_LOG_ERROR(kBridgeCategory, "set_render_mode: Invalid render mode %d.", int(mode));
        return false;
    }
    mRenderingServer->renderer().set_render_mode(mode);
    return true;
}

bool GPUBridge::set_debug_view(uint32_t view) {
    if (!mStarted) {
        QEL_LOG_ERROR(kBridgeCategory, "set_debug_view: Bridge not started.");
        return false;
    }
    if (view > kLastDebugView) {
        QEL_LOG_ERROR(kBridgeCategory, "set_debug_view: Invalid debug view %d.", int(view));
        return false;
    }
    mRenderingServer->renderer().set_debug_view(view);
    return true;
}

bool GPUBridge::set_env_map(uint32_t index) {
    if (!mStarted) {
        QEL_LOG_ERROR(kBridgeCategory, "pick_pixel: Bridge not started.");
        return false;
    }
    if (index >= bridge_scene::env_map_count(*mRenderingServer)) return false;
    mRenderingServer->renderer().set_env_map_index(int32_t(index));
    return true;
}

}  // namespace qel
