#include "python/renderer_module/gpu_bridge.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/scene_instance.h"
#include "core/engine_turn.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/platform.h"
#include "core/singleton.h"
#include "core/vector.h"
#include "gpu/driver_threads.h"
#include "gpu/graphics_api.h"
#include "renderer/rendering_server.h"

namespace qel {

namespace {

constexpr uint64_t kSizeLimit = 0xFFFFFFFFull;  // shared buffers are created and imported with 32-bit sizes

// a * b, or UINT64_MAX where the product does not fit: a size that large is refused as any other
// size at or above kSizeLimit.
uint64_t saturated_product(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

uint64_t saturated_sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Refuses (logged under `operation`, `advice` appended) a payload without a pointer one of its
// counts needs, naming the first such pointer.
bool payload_complete(const char* operation, const BridgeUpdateData& d, const char* advice) {
    const struct {
        const char* count;
        uint32_t value;
        const char* pointer;
        uint64_t address;
    } needed[] = {
        {"numRigidGeom", d.numRigidGeom, "rigidGeomPosPtr", d.rigidGeomPosPtr},
        {"numRigidGeom", d.numRigidGeom, "rigidGeomRotPtr", d.rigidGeomRotPtr},
        {"numDeformObjects", d.numDeformObjects, "deformVertexPosPtr", d.deformVertexPosPtr},
        {"numDeformObjects", d.numDeformObjects, "deformVertexUVsPtr", d.deformVertexUVsPtr},
        {"numDeformObjects", d.numDeformObjects, "deformTriangleIndicesPtr", d.deformTriangleIndicesPtr},
        {"numCameras", d.numCameras, "camPosPtr", d.camPosPtr},
        {"numCameras", d.numCameras, "camRotPtr", d.camRotPtr},
    };
    for (const auto& n : needed) {
        if (n.value == 0 || n.address != 0) continue;
        QEL_LOG_ERROR(kBridgeCategory, "%s: %s is 0 with %s %u%s.", operation, n.pointer, n.count, n.value, advice);
        return false;
    }
    return true;
}

CUstream as_stream(uint64_t stream) { return reinterpret_cast<CUstream>(uintptr_t(stream)); }

// The handle of one kind of shared buffer in a set of buffers.
GraphicsBuffer*& handle(BridgeSceneBuffers& buffers, ESharedBuffer kind) {
    switch (kind) {
        case kSharedRigidPosition: return buffers.rigidPositionBuffer;
        case kSharedRigidRotation: return buffers.rigidRotationBuffer;
        case kSharedDeformPosition: return buffers.deformVertexPositionBuffer;
        case kSharedDeformUVs: return buffers.deformVertexUVsBuffer;
        case kSharedDeformIndices: return buffers.deformTriangleIndicesBuffer;
        case kSharedCameraPosition: return buffers.cameraPositionBuffer;
        case kSharedCameraRotation: return buffers.cameraRotationBuffer;
        default: return buffers.colorBuffer;
    }
}

// Where share s of `views` views over `devices` devices begins (share s - 1 ends there).
uint32_t share_edge(uint32_t views, uint32_t devices, uint32_t s) { return uint32_t(uint64_t(views) * s / devices); }

// The views [share_first, share_last) device d renders: device d >= 1 takes share d - 1, device 0
// the last share, so that it ends on the last environment.
uint32_t share_first(uint32_t views, uint32_t devices, uint32_t d) {
    return share_edge(views, devices, d == 0 ? devices - 1 : d - 1);
}
uint32_t share_last(uint32_t views, uint32_t devices, uint32_t d) {
    return share_edge(views, devices, d == 0 ? devices : d);
}

// The environments whose view of camera c comes before view `view` (view v is camera v % n of
// environment v / n).
uint32_t envs_before(uint32_t view, uint32_t c, uint32_t n) { return view > c ? (view - c + n - 1) / n : 0u; }

}  // namespace

// ---- Start-up and shutdown ----

bool GPUBridge::startup(const BridgeStartupParams& params, const char* resourcesPath, const AssetImportOps* importOps) {
    mStartupRefusal.clear();
    if (mStarted) {
        mStartupRefusal.refuse("Bridge already started, call shutdown first.");
        return false;
    }
    if (!mStartupRefusal.resources_path_ok(resourcesPath)) return false;
    // The camera record keeps sides in 16 bits, and a frame is staged with a 32-bit size.
    const uint32_t w = params.maxViewportWidth;
    const uint32_t h = params.maxViewportHeight;
    if (w == 0 || h == 0 || w > kMaxViewportSide || h > kMaxViewportSide) {
        mStartupRefusal.refuse("Maximum viewport %u x %u is outside 1 to %u pixels per side.", w, h, kMaxViewportSide);
        return false;
    }
    if (uint64_t(w) * h * 3 > kSizeLimit) {
        mStartupRefusal.refuse("Maximum viewport %u x %u needs 4GB or more per image.", w, h);
        return false;
    }
    // The same values set_render_mode and set_debug_view refuse: a frame in a mode no sequence
    // records, or with a view no program draws, would be handed over as if it had rendered.
    if (params.renderMode >= kRenderModeCount) {
        mStartupRefusal.refuse("Invalid render mode %u.", params.renderMode);
        return false;
    }
    if (params.debugView > kLastDebugView) {
        mStartupRefusal.refuse("Invalid debug view %u.", params.debugView);
        return false;
    }

    mStarted = true;
    mCudaDevice = reinterpret_cast<CudaDevice*>(uintptr_t(params.cudaDevice));
    mStartupParams = params;
    std::snprintf(mResourcesPath, sizeof mResourcesPath, "%s", resourcesPath);
    mImportOps = importOps;
    mAvailableCpus = available_cpu_count();
    mMachineCpus = machine_cpu_count();
    mStartupMemory = available_memory();
    // The most devices any batch may take (most_batch_device_cpus).
    const char* devicesText = std::getenv("QEL_RENDER_DEVICES");
    mDeviceLimit = choose_batch_device_count(params.maxBatchDevices, most_batch_device_cpus(mAvailableCpus),
                                             mStartupMemory, devicesText);
    if (!batch_devices_text_understood(devicesText))
        QEL_LOG_WARNING(kBridgeCategory,
                        "startup: QEL_RENDER_DEVICES=\"%.64s\" is not a whole number of devices and caps nothing; "
                        "batches use up to %u devices.",
                        devicesText, mDeviceLimit);
    const char* surfaceShading = std::getenv("QEL_SURFACE_SHADING");
    mSurfaceShading = surfaceShading == nullptr || std::strcmp(surfaceShading, "0") != 0;
    mMaxViewportWidth = w;
    mMaxViewportHeight = h;

    Allocator& allocator = *memory_globals::default_allocator();
    mRenderingServer = allocator_new<RenderingServer>(allocator, allocator);
    RenderingServerStartupParams serverParams{
        w, h, resourcesPath,
        uint8_t(params.openWindow ? uint8_t(ERenderingServerComponent::Window) | uint8_t(ERenderingServerComponent::Interop)
                                  : uint8_t(ERenderingServerComponent::Interop)),
        params.deviceParam0, params.deviceParam1, importOps};
    serverParams.renderMode = params.renderMode;
    mDevices[0].server = mRenderingServer;
    mDeviceCount = 1;
    if (!mRenderingServer->startup(serverParams)) {
        mStartupRefusal.refuse("Failed to startup rendering server.");
        // Undo everything: a bridge whose server is not running stays not started.
        destroy_server();
        mStarted = false;
        mCudaDevice = nullptr;
        mMaxViewportWidth = mMaxViewportHeight = 0;
        return false;
    }
    mRenderingServer->renderer().set_render_mode(params.renderMode);
    mRenderingServer->renderer().set_debug_view(params.debugView);
    mRenderingServer->renderer().set_surface_shading(mSurfaceShading);
    return true;
}

void GPUBridge::destroy_server() {
    destroy_devices(1);
    mDevices[0] = BatchDevice{};
    mDeviceCount = 0;
    if (mRenderingServer == nullptr) return;
    mRenderingServer->shutdown();
    Allocator& allocator = *memory_globals::default_allocator();
    allocator_delete(allocator, mRenderingServer);
    mRenderingServer = nullptr;
}

// ---- Further devices ----

void GPUBridge::add_devices(uint32_t wanted) {
    wanted = std::min(wanted, mDeviceLimit);
    if (mDeviceCount >= wanted) return;
    Allocator& allocator = *memory_globals::default_allocator();
    // Each further device starts on a thread of its own, the threads taking turns on the engine
    // (core/engine_turn.h): the turn is given up while the driver compiles a pipeline, nearly all
    // of a device's start, so the devices compile at once; everything else (the asset database,
    // the shader library, the loaded instance device 0 shares) is used by one thread at a time.
    // This thread waits for them all. A device's objects belong to its server alone and are used
    // afterwards from whichever thread renders on it, one thread at a time.
    RenderingServer& first = *mRenderingServer;
    RenderingServerStartupParams serverParams{mMaxViewportWidth, mMaxViewportHeight, mResourcesPath,
                                              uint8_t(ERenderingServerComponent::Interop), mStartupParams.deviceParam0,
                                              mStartupParams.deviceParam1, mImportOps};
    serverParams.furtherDevice = true;
    const uint32_t begin = mDeviceCount;
    RenderingServer* made[kMaxBatchDevices] = {};
    bool ok[kMaxBatchDevices] = {};
    for (uint32_t d = begin; d < wanted; ++d) made[d] = allocator_new<RenderingServer>(allocator, allocator);
    std::mutex turn;
    const auto start = [&](uint32_t d) {
        memory_globals::register_thread();
        engine_turn::hold(turn);
        RenderingServer* server = made[d];
        ok[d] = server != nullptr && server->startup(serverParams);
        if (ok[d]) {
            server->renderer().set_render_mode(first.renderer().render_mode());
            server->renderer().set_debug_view(first.renderer().debug_view());
            server->renderer().set_surface_shading(mSurfaceShading);
            if (SceneInstance* scene = first.scene_instance()) ok[d] = server->share_scene(scene);
        }
        engine_turn::release();
        memory_globals::unregister_thread();
    };
    {
        // The further devices rasterise on the cores their shares leave (choose_further_device_threads).
        ScopedDriverThreads threads(choose_further_device_threads(wanted, mAvailableCpus));
        std::thread workers[kMaxBatchDevices];
        for (uint32_t d = begin; d < wanted; ++d) workers[d] = std::thread(start, d);
        for (uint32_t d = begin; d < wanted; ++d) workers[d].join();
    }
    // The devices that started join in order; one that failed is reported and shut down, and the
    // batches go on with the devices there are.
    for (uint32_t d = begin; d < wanted; ++d)
        if (ok[d]) mDevices[mDeviceCount++] = BatchDevice{made[d], {}, {}};
    for (uint32_t d = begin; d < wanted; ++d) {
        if (ok[d]) continue;
        QEL_REPORT("GPUBridge: Failed to start batch device %u; batches use %u device(s).", d, mDeviceCount);
        if (made[d] == nullptr) continue;
        made[d]->shutdown();
        allocator_delete(allocator, made[d]);
    }
    if (mDeviceCount < wanted) mDeviceLimit = mDeviceCount;
}

void GPUBridge::destroy_devices(uint32_t keep) {
    Allocator& allocator = *memory_globals::default_allocator();
    keep = std::max(1u, keep);
    // The batch workers go with the devices they render (the next batch makes what it needs).
    if (mDeviceCount > keep) mWorkers.stop();
    // The further devices go first: they use the engine device 0's server brought up.
    while (mDeviceCount > keep) {
        BatchDevice& device = mDevices[--mDeviceCount];
        device.server->shutdown();
        allocator_delete(allocator, device.server);
        device = BatchDevice{};
    }
}

bool GPUBridge::shutdown() {
    if (!started_for("shutdown")) return false;
    mStarted = false;
    release_all_buffers();
    // The layout goes with the buffers: nothing of this run describes the next one.
    mSceneBuffers = BridgeSceneBuffers{};
    mUpdateData = BridgeUpdateData{};
    destroy_server();
    mCudaDevice = nullptr;
    return true;
}

// ---- Scenes ----

bool GPUBridge::scene_loaded() const { return mRenderingServer != nullptr && mRenderingServer->scene_instance() != nullptr; }

bool GPUBridge::load_scene_from_file(const char* path) {
    if (!started_for("load_scene_from_file")) return false;
    if (scene_loaded()) {
        QEL_LOG_ERROR(kBridgeCategory, "load_scene_from_file: a scene is already loaded; unload it before loading %s.",
                      path);
        return false;
    }
    if (!mRenderingServer->load_scene(path)) return false;
    ++mSceneGeneration;
    mChosenEnvMap = -1;  // a new scene starts without a choice
    // The further devices build their GPU-side scene from the same instance.
    for (uint32_t d = 1; d < mDeviceCount; ++d) {
        if (mDevices[d].server->share_scene(mRenderingServer->scene_instance())) continue;
        for (uint32_t u = 1; u < d; ++u) mDevices[u].server->unload_scene();
        mRenderingServer->unload_scene();
        return false;
    }
    return true;
}

bool GPUBridge::unload_scene() {
    if (!scene_ready("unload_scene")) return false;
    for (uint32_t d = 1; d < mDeviceCount; ++d) mDevices[d].server->unload_scene();
    return mRenderingServer->unload_scene();
}

bool GPUBridge::update() {
    if (!scene_ready("update")) return false;
    for_each_server([](RenderingServer& server) { server.update(); });
    return true;
}

bool GPUBridge::started_for(const char* operation) const {
    if (!mStarted) QEL_LOG_ERROR(kBridgeCategory, "%s: Bridge not started.", operation);
    return mStarted;
}

bool GPUBridge::scene_ready(const char* operation) const {
    if (!started_for(operation)) return false;
    if (!scene_loaded()) {
        QEL_LOG_ERROR(kBridgeCategory, "%s: No scene loaded.", operation);
        return false;
    }
    return true;
}

bool GPUBridge::buffers_ready(const char* operation) const {
    if (!scene_ready(operation)) return false;
    if (mSceneBuffers.colorBuffer == nullptr) {
        QEL_LOG_ERROR(kBridgeCategory, "%s: Scene buffers not allocated, call allocate_scene_buffers.", operation);
        return false;
    }
    return buffers_current(operation);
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

bool GPUBridge::create_shared_buffer(const char* name, uint64_t size, uint32_t stride, ESharedBuffer kind,
                                     const uint64_t* deviceSizes) {
    for (uint32_t d = 0; d < mDeviceCount; ++d) {
        if (deviceSizes != nullptr) size = deviceSizes[d];
        GraphicsBuffer*& buffer = handle(d == 0 ? mSceneBuffers : mDevices[d].buffers, kind);
        buffer = GraphicsAPI::create_buffer(mDevices[d].server->renderer().device(), size, stride, EBufferType::GPU,
                                            EBufferFlags::Exportable, name);
        if (buffer == nullptr) {
            QEL_LOG_ERROR(kBridgeCategory, "allocate_scene_buffers: Failed to create %s.", name);
            return false;
        }
        mDevices[d].mappings[kind] = import_buffer_to_cuda(buffer, uint32_t(size));
        if (mDevices[d].mappings[kind] == nullptr) return false;
    }
    return true;
}

// Destroys a shared buffer and its CUDA mapping on every device (the mapping first: it refers to
// the memory).
void GPUBridge::release_shared(ESharedBuffer kind) {
    for (uint32_t d = 0; d < kMaxBatchDevices; ++d) {
        CudaExternalMemory*& mapping = mDevices[d].mappings[kind];
        GraphicsBuffer*& buffer = handle(d == 0 ? mSceneBuffers : mDevices[d].buffers, kind);
        backend::cu_destroy_external_memory(mapping);
        if (buffer != nullptr) GraphicsAPI::destroy_buffer(buffer);
        buffer = nullptr;
        mapping = nullptr;
    }
}

BridgeSceneBuffers GPUBridge::device_buffers(uint32_t device) const {
    BridgeSceneBuffers buffers = mSceneBuffers;
    buffers.colorBufferSize = mDevices[device].colorSize;
    if (device == 0) return buffers;
    buffers.firstEnv = mDevices[device].firstEnv;
    buffers.numEnvs = mDevices[device].envs;
    BridgeSceneBuffers own = mDevices[device].buffers;
    for (uint32_t k = 0; k < kSharedBufferCount; ++k) handle(buffers, ESharedBuffer(k)) = handle(own, ESharedBuffer(k));
    return buffers;
}

bool GPUBridge::allocate_geometry_buffers() {
    const uint64_t envs = mSceneBuffers.numEnvs;
    const BridgeUpdateData& d = mUpdateData;
    uint64_t sizes[kMaxBatchDevices];
    if (d.numRigidGeom > 0) {
        const uint64_t n = envs * d.numRigidGeom;
        if (!create_shared_buffer("Mesh Position Buffer", n * 12, 12, kSharedRigidPosition,
                                  env_sizes(uint64_t(d.numRigidGeom) * 12, sizes)) ||
            !create_shared_buffer("Mesh Rotation Buffer", n * 16, 16, kSharedRigidRotation,
                                  env_sizes(uint64_t(d.numRigidGeom) * 16, sizes)))
            return false;
        mSceneBuffers.numRigidGeom = d.numRigidGeom;
    }
    if (d.numDeformVertices > 0) {
        const uint64_t vertices = envs * d.numDeformVertices;
        const uint64_t triangles = envs * d.numDeformTriangles;
        if (!create_shared_buffer("Deform Vertex Position Buffer", vertices * 12, 12, kSharedDeformPosition,
                                  env_sizes(uint64_t(d.numDeformVertices) * 12, sizes)) ||
            !create_shared_buffer("Deform Vertex UVs Buffer", uint64_t(d.numDeformVertices) * 8, 8, kSharedDeformUVs) ||
            !create_shared_buffer("Deform Triangle Indices Buffer", triangles * 12, 12, kSharedDeformIndices,
                                  env_sizes(uint64_t(d.numDeformTriangles) * 12, sizes)))
            return false;
        mSceneBuffers.numDeformObjects = d.numDeformObjects;
        mSceneBuffers.deformEntityOffset = d.numRigidGeom;
        mSceneBuffers.numDeformVertices = d.numDeformVertices;
        mSceneBuffers.numDeformTriangles = d.numDeformTriangles;
    }
    return true;
}

bool GPUBridge::allocate_camera_buffers() {
    mSceneBuffers.numCameras = mUpdateData.numCameras;
    const uint64_t n = uint64_t(mSceneBuffers.numEnvs) * mUpdateData.numCameras;
    if (n == 0) return true;
    uint64_t sizes[kMaxBatchDevices];
    return create_shared_buffer("Camera Position Buffer", n * 12, 12, kSharedCameraPosition,
                                env_sizes(uint64_t(mUpdateData.numCameras) * 12, sizes)) &&
           create_shared_buffer("Camera Rotation Buffer", n * 16, 16, kSharedCameraRotation,
                                env_sizes(uint64_t(mUpdateData.numCameras) * 16, sizes));
}

uint64_t GPUBridge::color_buffer_size(uint64_t envs) const {
    uint64_t size = packed_color_size(mMaxViewportWidth, mMaxViewportHeight);
    uint64_t images = 0;
    for (uint32_t c = 0; c < camera_count(); ++c)
        images = saturated_sum(images, saturated_product(envs, camera_color_size(c)));
    return std::max(size, images);
}

bool GPUBridge::allocation_valid(const BridgeUpdateDesc& desc) const {
    if (desc.reference_size() < desc.numRigidGeom) {
        QEL_LOG_ERROR(kBridgeCategory,
                      "allocate_scene_buffers: numRigidGeom is %u, but the description holds %u reference%s: every "
                      "rigid slot needs one (reference_resize, set_reference).",
                      desc.numRigidGeom, desc.reference_size(), desc.reference_size() == 1 ? "" : "s");
        return false;
    }
    // Shared buffers are created and imported with 32-bit sizes.
    const uint64_t envs = desc.numEnvs == 0 ? 1 : desc.numEnvs;
    const uint64_t rigid = saturated_product(envs, desc.numRigidGeom);
    const uint64_t cameras = saturated_product(envs, desc.numCameras);
    const uint64_t vertices = desc.numDeformVertices > 0 ? saturated_product(envs, desc.numDeformVertices) : 0;
    const uint64_t triangles = desc.numDeformVertices > 0 ? saturated_product(envs, desc.numDeformTriangles) : 0;
    const struct {
        const char* name;
        uint64_t bytes;
    } buffers[] = {
        {"Mesh Position Buffer", saturated_product(rigid, 12)},
        {"Mesh Rotation Buffer", saturated_product(rigid, 16)},
        {"Deform Vertex Position Buffer", saturated_product(vertices, 12)},
        {"Deform Vertex UVs Buffer", uint64_t(desc.numDeformVertices) * 8},
        {"Deform Triangle Indices Buffer", saturated_product(triangles, 12)},
        {"Camera Position Buffer", saturated_product(cameras, 12)},
        {"Camera Rotation Buffer", saturated_product(cameras, 16)},
    };
    for (const auto& b : buffers) {
        if (b.bytes < kSizeLimit) continue;
        QEL_LOG_ERROR(kBridgeCategory,
                      "allocate_scene_buffers: %s exceeds 4GB with numEnvs %llu, reduce the number of envs or the "
                      "scene size.",
                      b.name, (unsigned long long)envs);
        return false;
    }
    // The camera buffers hold each environment's poses of all the scene's cameras, in their order.
    if (desc.numCameras != 0 && desc.numCameras != camera_count()) {
        QEL_LOG_ERROR(kBridgeCategory,
                      "allocate_scene_buffers: numCameras is %u, but the scene has %u camera%s: the camera tensors "
                      "pose every scene camera, or none with numCameras 0.",
                      desc.numCameras, camera_count(), camera_count() == 1 ? "" : "s");
        return false;
    }
    if (color_buffer_size(envs) >= kSizeLimit) {
        QEL_LOG_ERROR(kBridgeCategory,
                      "allocate_scene_buffers: Camera Color Buffer exceeds 4GB with numEnvs %llu and %u camera%s, "
                      "reduce the number of envs or the resolution.",
                      (unsigned long long)envs, camera_count(), camera_count() == 1 ? "" : "s");
        return false;
    }
    return true;
}

bool GPUBridge::allocate_color_buffer() {
    const uint64_t size = color_buffer_size(mSceneBuffers.numEnvs);
    // Each device's buffer holds only its own share of the batch's views, copied from there
    // straight into the caller's packed layout; device 0's also render_frame's image.
    uint64_t sizes[kMaxBatchDevices] = {};
    const uint64_t slotCount = uint64_t(mDeviceCount) * camera_count();
    Vector<BatchShareSlot> slots(*memory_globals::default_allocator());
    slots.resize(slotCount);
    if (slots.size() != slotCount) return false;
    share_slots(mDeviceCount, slots.data(), sizes);
    sizes[0] = std::max(sizes[0], packed_color_size(mMaxViewportWidth, mMaxViewportHeight));
    for (uint32_t d = 1; d < mDeviceCount; ++d) sizes[d] = std::max(sizes[d], packed_color_size(1, 1));
    if (!create_shared_buffer("Camera Color Buffer", size, 3, kSharedColor, sizes)) return false;
    for (uint32_t d = 0; d < mDeviceCount; ++d) mDevices[d].colorSize = sizes[d];
    mSceneBuffers.colorBufferSize = size;
    mFrameStaging = backend::cu_shared_allocate(mCudaDevice, uint64_t(mMaxViewportWidth) * mMaxViewportHeight * 3);
    return mFrameStaging != nullptr;
}

BatchWork GPUBridge::batch_work() const {
    BatchWork work;
    work.environments = mSceneBuffers.numEnvs;
    work.cameras = std::max(1u, camera_count());
    work.renderMode = mRenderingServer->renderer().render_mode();
    for (uint32_t c = 0; c < camera_count(); ++c) {
        const GPUCamera& camera = mRenderingServer->renderer().camera_set().camera(c);
        const uint64_t pixels = uint64_t(camera.resolution().x) * camera.resolution().y;
        work.pixels += pixels;
        work.pixelSamples += pixels * std::max(1u, camera.samples_per_pixel());
    }
    if (camera_count() == 0) work.pixels = uint64_t(mMaxViewportWidth) * mMaxViewportHeight;
    // Every meshlet (an instance record) holds at most 64 triangles.
    work.triangles = uint64_t(mRenderingServer->renderer().rendering_scene().geometry().instance_count()) * 64u;
    return work;
}

bool GPUBridge::allocate_scene_buffers(const BridgeUpdateDesc& desc) {
    if (!started_for("allocate_scene_buffers")) return false;
    if (!scene_loaded()) {
        QEL_LOG_ERROR(kBridgeCategory, "allocate_scene_buffers: No scene loaded.");
        return false;
    }
    if (mCudaDevice == nullptr) {
        QEL_LOG_ERROR(kBridgeCategory, "allocate_scene_buffers: No CUDA device was retained at startup.");
        return false;
    }
    // Everything a description can be refused for is checked before the buffers that work go.
    if (!allocation_valid(desc)) return false;
    release_all_buffers();

    mSceneBuffers.numEnvs = desc.numEnvs == 0 ? 1 : desc.numEnvs;
    // The devices this batch's work pays for (batch_work); the devices beyond them go with what
    // they hold, the missing ones are made.
    const BatchWork work = batch_work();
    const char* shareText = std::getenv("QEL_RENDER_DEVICE_SHARE_NS");
    const char* devicesText = std::getenv("QEL_RENDER_DEVICES");
    const uint32_t limit = std::min(mDeviceLimit, choose_batch_device_count(mStartupParams.maxBatchDevices,
                                                                            batch_device_cpus(work, mAvailableCpus),
                                                                            mStartupMemory, devicesText));
    const uint32_t paid = choose_batch_devices_for_work(work, limit, kBatchShareNs, shareText);
    // Each further device holds a copy of the scene: the copies count against the memory the process
    // may use (the further devices still there hold theirs while it is read) and the batch's budget
    // of copies.
    const uint64_t sceneBytes = mRenderingServer->renderer().rendering_scene().device_bytes();
    uint32_t memoryReason = 0;
    const uint64_t memory = batch_memory_available(available_memory(), mDeviceCount - 1, sceneBytes);
    const uint32_t wanted = choose_batch_devices_for_memory(paid, sceneBytes, memory, &memoryReason);
    if (memoryReason != 0)
        QEL_LOG_INFO(kBridgeCategory,
                     "render_batch: %u of the %u devices the batch's work pays for: each further device holds a copy "
                     "of the scene of %llu MiB, and %s %llu MiB.",
                     wanted, paid, (unsigned long long)(sceneBytes >> 20),
                     memoryReason == 1 ? "the further devices' copies together stay within"
                                       : "the machine's available memory holds no more at",
                     (unsigned long long)((memoryReason == 1 ? kBatchSceneCopyBudget : kBatchDeviceMemory + sceneBytes) >> 20));
    destroy_devices(wanted);
    add_devices(wanted);
    // Said once per allocation, at Info, with what the CPUs the process may use (its affinity mask
    // or CPU quota) cost the batch where they are fewer than the machine's and keep it from the
    // devices its work would take on the machine's (batch_devices_cut_by_process_cpus). A CPU
    // quota is how containers and CI runners run, and the program can do nothing about it: nothing
    // is wrong, so no warning.
    const uint32_t views = mSceneBuffers.numEnvs * std::max(1u, camera_count());
    uint32_t onMachine = 0;
    const bool cut = batch_devices_cut_by_process_cpus(work, mMachineCpus, mAvailableCpus, mStartupParams.maxBatchDevices,
                                                       mStartupMemory, devicesText, shareText,
                                                       &onMachine);
    char cpuCut[128] = "";
    if (memoryReason == 0 && cut && mDeviceCount < onMachine)
        std::snprintf(cpuCut, sizeof cpuCut,
                      "; the batch's work pays for %u devices, more than this process may run on (its CPU affinity or "
                      "quota)",
                      onMachine);
    QEL_LOG_INFO(kBridgeCategory, "render_batch: %u device%s for %u views, %u CPU%s available%s.", mDeviceCount,
                 mDeviceCount == 1 ? "" : "s", views, mAvailableCpus, mAvailableCpus == 1 ? "" : "s", cpuCut);
    mUpdateData.numRigidGeom = desc.numRigidGeom;
    mUpdateData.numCameras = desc.numCameras;
    mUpdateData.numDeformVertices = desc.numDeformVertices;
    mUpdateData.numDeformTriangles = desc.numDeformTriangles;
    mUpdateData.numDeformObjects = desc.numDeformObjects;

    share_environments();
    // A failed creation or import leaves nothing half made behind.
    if (!allocate_geometry_buffers() || !allocate_camera_buffers() || !allocate_color_buffer()) {
        release_all_buffers();
        return false;
    }
    for (uint32_t d = 0; d < mDeviceCount; ++d)
        mDevices[d].server->bind_interop_buffers(device_buffers(d), desc.references(),
                                                 desc.reference_size());
    mBuffersGeneration = mSceneGeneration;
    return true;
}

void GPUBridge::release_color_buffer() {
    // The components must not keep a buffer that is about to go.
    for (uint32_t d = 0; d < mDeviceCount; ++d)
        if (mDevices[d].server != nullptr) mDevices[d].server->unbind_interop_buffers();
    release_shared(kSharedColor);
    // Frames handed out keep their own references: the block outlives the bridge's release.
    backend::cu_shared_release(mFrameStaging);
    mFrameStaging = nullptr;
}

void GPUBridge::release_all_buffers() {
    release_color_buffer();
    for (uint32_t k = kSharedColor + 1; k < kSharedBufferCount; ++k) release_shared(ESharedBuffer(k));
}

// ---- Uploads ----

bool GPUBridge::update_scene_buffers(const BridgeUpdateData& data) {
    const char* call = "update_scene_buffers";
    if (!buffers_ready(call)) return false;
    // The counts the buffers were made for: another count would read or write past them.
    const struct {
        const char* name;
        uint32_t given;
        uint32_t allocated;
    } counts[] = {
        {"numCameras", data.numCameras, mUpdateData.numCameras},
        {"numRigidGeom", data.numRigidGeom, mUpdateData.numRigidGeom},
        {"numDeformVertices", data.numDeformVertices, mUpdateData.numDeformVertices},
    };
    for (const auto& c : counts) {
        if (c.given == c.allocated) continue;
        QEL_LOG_ERROR(kBridgeCategory,
                      "%s: %s is %u, but the scene buffers were allocated for %u; call allocate_scene_buffers to "
                      "change it.",
                      call, c.name, c.given, c.allocated);
        return false;
    }
    // The copies are sized by the payload: more triangles than allocated, or deformable objects
    // without deformable buffers, would write past or into nothing.
    if (data.numDeformTriangles > mSceneBuffers.numDeformTriangles) {
        QEL_LOG_ERROR(kBridgeCategory,
                      "%s: numDeformTriangles is %u, more than the %u allocated; call allocate_scene_buffers to "
                      "change it.",
                      call, data.numDeformTriangles, mSceneBuffers.numDeformTriangles);
        return false;
    }
    if (data.numDeformObjects > 0 && mapping(kSharedDeformPosition) == nullptr) {
        QEL_LOG_ERROR(kBridgeCategory, "%s: numDeformObjects is %u, but no deformable buffers were allocated.", call,
                      data.numDeformObjects);
        return false;
    }
    if (!payload_complete(call, data, "")) return false;
    mUpdateData = data;
    return update_scene();
}

bool GPUBridge::update_scene() {
    const char* call = "update_scene";
    if (!buffers_ready(call)) return false;
    if (mCudaDevice == nullptr) {
        QEL_LOG_ERROR(kBridgeCategory, "update_scene: No CUDA device was retained at startup.");
        return false;
    }
    // The payload update_scene_buffers took: after an allocation, its counts without pointers until
    // the first upload.
    if (!payload_complete(call, mUpdateData, "; call update_scene_buffers first")) return false;
    const BridgeUpdateData& d = mUpdateData;
    const uint64_t envs = mSceneBuffers.numEnvs;
    const CUstream s = as_stream(d.cudaStream);
    // Every pointer a count needs is there (payload_complete); a copy into a buffer that was not
    // created is skipped. Every device gets the payload of the environments it holds (`perEnv` bytes an environment;
    // 0: the whole `bytes`, shared by the environments).
    auto copy = [this, s, envs](uint64_t src, ESharedBuffer kind, uint64_t perEnv, uint64_t bytes = 0) {
        for (uint32_t dev = 0; dev < mDeviceCount; ++dev) {
            CudaExternalMemory* target = mapping(kind, dev);
            const uint64_t first = dev == 0 || perEnv == 0 ? 0 : mDevices[dev].firstEnv;
            const uint64_t size = perEnv == 0 ? bytes : perEnv * (dev == 0 ? envs : mDevices[dev].envs);
            if (src != 0 && target != nullptr && size != 0)
                backend::cuda_mem_copy_to_ext_mem_async(CUdeviceptr(src + first * perEnv), target, size, 0, s);
        }
    };
    if (d.numRigidGeom > 0) {
        copy(d.rigidGeomPosPtr, kSharedRigidPosition, uint64_t(d.numRigidGeom) * 12);
        copy(d.rigidGeomRotPtr, kSharedRigidRotation, uint64_t(d.numRigidGeom) * 16);
    }
    if (d.numCameras > 0) {
        copy(d.camPosPtr, kSharedCameraPosition, uint64_t(d.numCameras) * 12);
        copy(d.camRotPtr, kSharedCameraRotation, uint64_t(d.numCameras) * 16);
    }
    if (d.numDeformObjects > 0) {
        copy(d.deformVertexPosPtr, kSharedDeformPosition, uint64_t(d.numDeformVertices) * 12);
        copy(d.deformVertexUVsPtr, kSharedDeformUVs, 0, uint64_t(d.numDeformVertices) * 8);
        copy(d.deformTriangleIndicesPtr, kSharedDeformIndices, uint64_t(d.numDeformTriangles) * 12);
    }
    backend::cu_stream_synchronize(mCudaDevice, s);
    for_each_server([](RenderingServer& server) { server.interop_transform().mark_dirty(); });
    return true;
}

bool GPUBridge::set_deform_entity_active_triangles(uint32_t deformIdx, uint32_t triangleCount) {
    if (!started_for("set_deform_entity_active_triangles")) return false;
    const uint32_t count = mRenderingServer->interop_transform().deform_object_count();
    if (deformIdx >= count) {
        QEL_LOG_ERROR(kBridgeCategory, "set_deform_entity_active_triangles: deformIdx %u out of range (numDeformGeom = %u).",
                      deformIdx, count);
        return false;
    }
    // A count above the slot's capacity is refused rather than drawn as the full mesh.
    const uint32_t capacity = mRenderingServer->active_triangle_capacity(deformIdx);
    if (capacity != kUnmappedSlot && triangleCount > capacity) {
        QEL_LOG_ERROR(kBridgeCategory,
                      "set_deform_entity_active_triangles: triangleCount %u out of range (deform entity %u holds %u "
                      "triangles).",
                      triangleCount, deformIdx, capacity);
        return false;
    }
    if (!mRenderingServer->set_active_triangles(deformIdx, triangleCount)) {
        QEL_LOG_ERROR(kBridgeCategory, "set_deform_entity_active_triangles: deform entity %u not mapped to a scene instance.",
                      deformIdx);
        return false;
    }
    // The further devices map the same references to the same entities.
    for (uint32_t d = 1; d < mDeviceCount; ++d)
        mDevices[d].server->set_active_triangles(deformIdx, triangleCount);
    for_each_server([](RenderingServer& server) { server.interop_transform().mark_dirty(); });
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

void GPUBridge::select_env(RenderingServer& server, uint32_t env) {
    server.interop_transform().set_current_env(env);
    server.interop_transform().mark_dirty();
    // The map set_env_map chose holds for every environment; without a choice environment e sees
    // map min(e, count - 1).
    const uint32_t count = server.renderer().rendering_scene().resources().env_map_count();
    int32_t map = count > 0 ? int32_t(std::min(env, count - 1)) : -1;
    if (mChosenEnvMap >= 0 && uint32_t(mChosenEnvMap) < count) map = mChosenEnvMap;
    server.renderer().set_env_map_index(map);
}

uint64_t batch_share_slots(uint32_t device, uint32_t devices, uint32_t envs, uint32_t cameras,
                           const uint64_t* imageSizes, BatchShareSlot* slots) {
    const uint32_t n = cameras;
    const uint32_t views = envs * n;
    // Every device packs its own share; a device beyond the shares none.
    const uint32_t first = device < devices ? share_first(views, devices, device) : 0;
    const uint32_t last = device < devices ? share_last(views, devices, device) : 0;
    uint64_t offset = 0;
    for (uint32_t c = 0; c < n; ++c) {
        const uint32_t begin = envs_before(first, c, n);
        const uint32_t end = envs_before(last, c, n);
        slots[c] = BatchShareSlot{offset, begin, end - begin};
        offset += uint64_t(end - begin) * imageSizes[c];
    }
    return offset;
}

uint32_t GPUBridge::batch_share_devices() const {
    const uint32_t views = mSceneBuffers.numEnvs * camera_count();
    return std::max(1u, std::min(mDeviceCount, views));
}

void GPUBridge::share_environments() {
    const uint32_t n = std::max(1u, camera_count());
    const uint32_t views = mSceneBuffers.numEnvs * n;
    const uint32_t devices = batch_share_devices();
    mDevices[0].firstEnv = 0;
    mDevices[0].envs = mSceneBuffers.numEnvs;
    for (uint32_t d = 1; d < mDeviceCount; ++d) {
        const uint32_t first = d < devices ? share_first(views, devices, d) : 0;
        const uint32_t last = d < devices ? share_last(views, devices, d) : 0;
        // A device beyond the shares renders nothing: one environment keeps its buffers made.
        mDevices[d].firstEnv = last > first ? first / n : 0;
        mDevices[d].envs = last > first ? (last - 1) / n - first / n + 1 : 1;
    }
}

const uint64_t* GPUBridge::env_sizes(uint64_t perEnv, uint64_t* sizes) const {
    for (uint32_t d = 0; d < mDeviceCount; ++d) sizes[d] = perEnv * mDevices[d].envs;
    return sizes;
}

void GPUBridge::share_slots(uint32_t count, BatchShareSlot* slots, uint64_t* bytes) const {
    const uint32_t n = camera_count();
    Vector<uint64_t> imageSizes(*memory_globals::default_allocator());
    imageSizes.resize(n);
    const bool sized = imageSizes.size() == n;
    for (uint32_t c = 0; sized && c < n; ++c) imageSizes[c] = camera_color_size(c);
    const uint32_t devices = batch_share_devices();
    for (uint32_t d = 0; d < count; ++d) {
        BatchShareSlot* own = slots + uint64_t(d) * n;
        uint64_t needed = 0;
        if (sized) {
            needed = batch_share_slots(d, devices, mSceneBuffers.numEnvs, n, imageSizes.data(), own);
        } else {
            // Nothing can be placed: empty slots, whose views the read-back then refuses (reported).
            for (uint32_t c = 0; c < n; ++c) own[c] = BatchShareSlot{0, 0, 0};
        }
        if (bytes != nullptr) bytes[d] = needed;
    }
}

bool GPUBridge::render_share(uint32_t device, uint32_t first, uint32_t last, const Vector<BatchCamera>& cameras,
                             const BatchShareSlot* slots) {
    RenderingServer& server = *mDevices[device].server;
    Renderer& renderer = server.renderer();
    const uint32_t n = cameras.size();
    server.interop_readback().set_enabled(true);
    const int32_t keptEnvMap = renderer.env_map_index();
    // Every view of the share in one recording, submitted and waited for once (render_images):
    // before each image its environment is selected, its camera's frame count set where one device
    // rendering every view in order would be when it reached this one (each image counts one frame
    // of its camera), and its slot of the packed buffer set; all are read while the image is
    // recorded. The views of one environment share its state (the environment is their key):
    // only the packed slot and the frame count differ, so the renderer may record them pass by
    // pass (prepare then runs again right before each view's PostRender).
    struct Share {
        GPUBridge* bridge;
        RenderingServer* server;
        const Vector<BatchCamera>* cameras;
        const BatchShareSlot* slots;
        uint32_t first;
        uint32_t selected;
    } share{this, &server, &cameras, slots, first, ~0u};
    const uint32_t count = last - first;
    Vector<uint32_t> order(*memory_globals::default_allocator());
    Vector<uint32_t> statuses(*memory_globals::default_allocator());
    Vector<uint32_t> environments(*memory_globals::default_allocator());
    order.resize(count);
    statuses.resize(count);
    environments.resize(count);
    if (order.size() != count || statuses.size() != count || environments.size() != count) return false;
    for (uint32_t i = 0; i < count; ++i) {
        order[i] = (first + i) % n;
        environments[i] = (first + i) / n;
    }
    const auto prepare = [](void* user, uint32_t index) {
        Share& s = *static_cast<Share*>(user);
        const uint32_t n = s.cameras->size();
        const uint32_t e = (s.first + index) / n;
        const uint32_t c = (s.first + index) % n;
        if (e != s.selected) {
            s.bridge->select_env(*s.server, e);
            s.selected = e;
        }
        const BatchCamera& camera = (*s.cameras)[c];
        const BatchShareSlot& slot = s.slots[c];
        s.server->renderer().camera_set().camera(c).set_frame_index((camera.frameBase + e) & 0xFFFFu);
        s.server->interop_readback().set_output_offset(slot.offset + (e - slot.firstEnv) * camera.imageSize);
    };
    // Environments differ only in the rigid and camera poses and the deformable objects' vertices
    // and triangles the interop writes at PreRender, and in the environment map select_env names
    // (every environment one while the scene has any, else none): the renderer may always record
    // the views of several environments as one span where the scene allows it.
    const bool ok = renderer.render_images(count, order.data(), prepare, &share, statuses.data(), environments.data(),
                                           /* acrossStates= */ true);
    renderer.set_env_map_index(keptEnvMap);
    return ok;
}

bool GPUBridge::render_batch(uint64_t colorOutputPtr, uint64_t cudaStream) {
    if (!started_for("render_batch")) return false;
    if (!scene_loaded() || mSceneBuffers.colorBuffer == nullptr) {
        QEL_LOG_ERROR(kBridgeCategory, "render_batch: No scene loaded or scene buffers not allocated.");
        return false;
    }
    if (!buffers_current("render_batch")) return false;

    const uint32_t n = camera_count();
    for (uint32_t c = 0; c < n; ++c) {
        const uint2 r = camera_resolution(c);
        if (r.x > mMaxViewportWidth || r.y > mMaxViewportHeight) {
            QEL_LOG_ERROR(kBridgeCategory, "render_batch: Camera %u resolution (%d x %d) exceeds viewport size (%d x %d).",
                          c, int(r.x), int(r.y), int(mMaxViewportWidth), int(mMaxViewportHeight));
            return false;
        }
    }

    // Contiguous shares of the views (environment-major: view v is camera v % n of environment
    // v / n), sizes differing by at most one, so that fewer environments than devices still fill
    // them. Device 0 takes the last share, so that it ends on the last environment (frames, picks
    // and traces read its state afterwards); device d >= 1 takes share d - 1.
    const uint32_t envs = mSceneBuffers.numEnvs;
    const uint32_t views = envs * n;
    const uint32_t devices = batch_share_devices();
    // Read from device 0 before the threads start: during the batch each thread reads only its
    // own device and these lists.
    Vector<BatchCamera> cameras(*memory_globals::default_allocator());
    Vector<BatchShareSlot> slots(*memory_globals::default_allocator());
    cameras.resize(n);
    slots.resize(uint64_t(devices) * n);
    if (cameras.size() != n || slots.size() != uint64_t(devices) * n) return false;
    for (uint32_t c = 0; c < n; ++c)
        cameras[c] = BatchCamera{camera_color_size(c), mRenderingServer->renderer().camera_set().camera(c).frame_index()};
    share_slots(devices, slots.data(), nullptr);
    bool ok[kMaxBatchDevices] = {};
    struct Shares {
        GPUBridge* bridge;
        bool* ok;
        uint32_t views, devices, n;
        const Vector<BatchCamera>* cameras;
        const BatchShareSlot* slots;
        void render(uint32_t d) const {
            ok[d] = bridge->render_share(d, share_first(views, devices, d), share_last(views, devices, d), *cameras,
                                         slots + uint64_t(d) * n);
        }
    } shares{this, ok, views, devices, n, &cameras, slots.data()};
    const auto share = [](void* user, uint32_t d) { static_cast<const Shares*>(user)->render(d); };
    if (devices > 1) mWorkers.start(devices, share, &shares);
    shares.render(0);
    // Every camera's frame count where one device rendering every view leaves it, including the
    // cameras whose last view another device rendered.
    for (uint32_t c = 0; c < n; ++c)
        mRenderingServer->renderer().camera_set().camera(c).set_frame_index((cameras[c].frameBase + envs) & 0xFFFFu);
    if (devices > 1) mWorkers.wait();
    // A batch that fails leaves the cameras' frame counts as they were before it.
    const auto failed = [&] {
        for (uint32_t c = 0; c < n; ++c)
            mRenderingServer->renderer().camera_set().camera(c).set_frame_index(cameras[c].frameBase);
        return false;
    };
    bool all = ok[0];
    for (uint32_t d = 1; d < devices; ++d) all = all && ok[d];
    if (!all) return failed();

    // Every device's slices straight into the caller's layout: per camera, the environments whose
    // view of it lies in the device's share, from where the device packed them to their place.
    if (colorOutputPtr == 0) return true;
    const CUstream stream = as_stream(cudaStream);
    for (uint32_t d = 0; d < devices; ++d) {
        for (uint32_t c = 0; c < n; ++c) {
            const BatchShareSlot& from = slots[uint64_t(d) * n + c];
            if (from.envs == 0) continue;
            const uint64_t to = color_slot_offset(c) + uint64_t(from.firstEnv) * cameras[c].imageSize;
            const uint64_t bytes = uint64_t(from.envs) * cameras[c].imageSize;
            if (!backend::cuda_mem_copy_from_ext_mem_async(mapping(kSharedColor, d), CUdeviceptr(colorOutputPtr + to),
                                                           bytes, from.offset, stream))
                return failed();
        }
    }
    return true;
}

uint64_t GPUBridge::render_frame(uint32_t cameraIndex) {
    if (!started_for("render_frame")) return 0;
    // Unloading keeps the buffers: without a scene there is no camera to render.
    if (mSceneBuffers.colorBuffer != nullptr && !scene_loaded()) {
        QEL_LOG_ERROR(kBridgeCategory, "render_frame: No scene loaded.");
        return 0;
    }
    if (mSceneBuffers.colorBuffer == nullptr) {
        QEL_LOG_ERROR(kBridgeCategory, "render_frame: Scene buffers not allocated.");
        return 0;
    }
    if (!buffers_current("render_frame")) return 0;
    const uint32_t count = camera_count();
    if (cameraIndex != kMainCameraIndex && cameraIndex >= count) {
        // There is no such camera record: refuse and render nothing.
        QEL_LOG_ERROR(kBridgeCategory, "render_frame: Invalid camera index %d, only %d cameras in the scene.",
                      int(cameraIndex), int(count));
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
    if (mRenderingServer->interop_transform().current_env() != 0) {
        mRenderingServer->interop_transform().set_current_env(0);
        mRenderingServer->interop_transform().mark_dirty();
    }
    if (!mRenderingServer->render(cameraIndex)) return 0;
    const CUdeviceptr staging = backend::cu_shared_pointer(mFrameStaging);
    if (!backend::cuda_mem_copy_from_ext_mem_async(mapping(kSharedColor), staging,
                                                   uint64_t(mMaxViewportWidth) * mMaxViewportHeight * 3, 0,
                                                   as_stream(mUpdateData.cudaStream)))
        QEL_REPORT("GPUBridge: Failed to copy camera color buffer to CUDA.");
    return uint64_t(staging);
}

// ---- Queries and settings ----

bool GPUBridge::trace_ray(const float3& origin, const float3& direction, const float2& range, float3& position,
                          SceneReference& reference) {
    if (!started_for("trace_ray")) return false;
    if (!scene_loaded()) return false;
    // Values that describe no ray are refused before the server is asked, which would preset the
    // outputs as for a miss: the caller could not tell the mistake from a ray that met nothing.
    if (QueryRefusal refusal; !ray_query_valid(origin, direction, range, &refusal)) {
        QEL_LOG_ERROR(kBridgeCategory, "trace_ray: %s", refusal.text);
        return false;
    }
    return mRenderingServer->trace_ray(origin, direction, range, position, reference);
}

bool GPUBridge::pick_pixel(uint32_t cameraIndex, const uint2& pixel, float3& position, SceneReference& reference) {
    if (!started_for("pick_pixel")) return false;
    if (!scene_loaded()) return false;
    // A camera the scene lacks or a pixel outside its image, as trace_ray's rays (kMainCameraIndex
    // picks through the main camera, whose image is the maximum viewport).
    const CameraSet& cameras = mRenderingServer->renderer().camera_set();
    if (QueryRefusal refusal; !pixel_query_valid(cameras, cameraIndex, pixel, &refusal)) {
        QEL_LOG_ERROR(kBridgeCategory, "pick_pixel: %s", refusal.text);
        return false;
    }
    return mRenderingServer->pick_pixel(cameraIndex, pixel, position, reference);
}

bool GPUBridge::set_render_mode(uint32_t mode) {
    if (!started_for("set_render_mode")) return false;
    if (mode >= kRenderModeCount) {
        QEL_LOG_ERROR(kBridgeCategory, "set_render_mode: Invalid render mode %d.", int(mode));
        return false;
    }
    for_each_server([mode](RenderingServer& server) { server.renderer().set_render_mode(mode); });
    return true;
}

bool GPUBridge::set_debug_view(uint32_t view) {
    if (!started_for("set_debug_view")) return false;
    if (view > kLastDebugView) {
        QEL_LOG_ERROR(kBridgeCategory, "set_debug_view: Invalid debug view %d.", int(view));
        return false;
    }
    for_each_server([view](RenderingServer& server) { server.renderer().set_debug_view(view); });
    return true;
}

bool GPUBridge::set_env_map(int64_t index) {
    if (!scene_ready("set_env_map")) return false;
    const uint32_t count = mRenderingServer->renderer().rendering_scene().resources().env_map_count();
    if (index < 0 || index >= int64_t(count)) {
        if (count == 0)
            QEL_LOG_ERROR(kBridgeCategory,
                          "set_env_map: Environment map index %lld out of range, the scene has no environment maps.",
                          static_cast<long long>(index));
        else
            QEL_LOG_ERROR(kBridgeCategory, "set_env_map: Environment map index %lld out of range (0 to %u).",
                          static_cast<long long>(index), count - 1);
        return false;
    }
    // A map whose image did not load (reported by the load) would draw the default sky instead.
    const AssetId image = mRenderingServer->scene_instance()->environmentMaps[uint32_t(index)]->environmentMap.texture;
    AssetDB* db = Singleton<AssetDB>::get();
    if (image != 0 && db != nullptr && db->get_entry(image)->status != EAssetStatus::Ready) {
        QEL_LOG_ERROR(kBridgeCategory, "set_env_map: Environment map %lld did not load (%s).",
                      static_cast<long long>(index), asset_name(image));
        return false;
    }
    mChosenEnvMap = int32_t(index);
    for_each_server([index](RenderingServer& server) { server.renderer().set_env_map_index(int32_t(index)); });
    return true;
}

}  // namespace qel
