#include "renderer/render_pipeline.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "renderer/pipeline_states.h"
#include "renderer/render_resources.h"
#include "renderer/rendering_scene.h"

namespace qel {

namespace {

constexpr uint32_t kFallbackBufferSize = 256;  // covers one record of every scene buffer kind
constexpr uint64_t kTlasInstanceBytes = 64;     // one instance record of a top-level structure

// A transient resource held for one scope and given back at its end.
class Transient {
public:
    Transient(TransientPool& pool, TransientHandle handle) : mPool(&pool), mHandle(handle) {}
    ~Transient() { mPool->release(mHandle); }
    Transient(const Transient&) = delete;
    Transient& operator=(const Transient&) = delete;
    // Takes `handle` in place of what it held (given back).
    void reset(TransientHandle handle) {
        mPool->release(mHandle);
        mHandle = handle;
    }
    RenderTexture* texture() const { return mHandle.render_texture(); }
    GraphicsBuffer* buffer() const { return mHandle.buffer(); }
    bool empty() const { return mHandle.empty(); }

private:
    TransientPool* mPool;
    TransientHandle mHandle;
};

TransientHandle target(TransientPool& pool, ETextureFormat format, bool uav) {
    return pool.acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, uav, format, 1);
}

// The sequence cannot go on without its targets: it stops here and the frame is refused.
bool missing(std::initializer_list<const Transient*> items) {
    for (const Transient* item : items) {
        if (item->empty()) {
            QEL_REPORT("RenderPipeline: The transient pool could not supply a target; the frame is refused.");
            return true;
        }
    }
    return false;
}

// Classification's meshlet draws of one frame's views (classified together), held for one scope:
// one draw count per batch and view and the draw records, with at least one record's room a view
// so that a scene without instances still has a buffer; for the forward draws the culled index
// buffer too, where it takes at most `maxCulledBytes` and the pool has one to give (else the
// draws are unculled: the same images).
class FrameMeshletDraws {
public:
    FrameMeshletDraws(TransientPool& pool, const SceneBindings& scene, uint32_t views = 1, uint64_t maxCulledBytes = 0)
        : mCounts(pool, pool.acquire_buffer(uint64_t(views) * kMeshletDrawCountBytes, 4, EBufferFlags::Indirect,
                                            EBufferType::GPU)),
          mDraws(pool, pool.acquire_buffer(uint64_t(views) * (scene.instanceCount > 0 ? scene.instanceCount : 1u) *
                                               kMeshletDrawBytes,
                                           kMeshletDrawBytes, EBufferFlags::Indirect | EBufferFlags::Vertex,
                                           EBufferType::GPU)),
          mCulled(pool, TransientHandle{}) {
        const uint64_t culledBytes = uint64_t(views) * scene.instanceCount * kCulledIndexBytes;
        if (culledBytes > 0 && culledBytes <= maxCulledBytes)
            mCulled.reset(pool.acquire_buffer(culledBytes, 4, EBufferFlags::Index, EBufferType::GPU));
        const MeshletDrawBuffers first = meshlet_draw_buffers(scene, mDraws.buffer(), mCounts.buffer());
        for (uint32_t v = 0; v < views && v < kMaxClassifiedViews; ++v) {
            mBuffers[v] = first;
            for (uint32_t& k : mBuffers[v].batchFirst) k += v * scene.instanceCount;
            mBuffers[v].countsFirst = v * kMeshletDrawBatches;
            mBuffers[v].culledIndices = mCulled.buffer();
        }
    }
    bool missing() const { return qel::missing({&mCounts, &mDraws}); }
    const MeshletDrawBuffers* buffers(uint32_t view = 0) const { return &mBuffers[view]; }

private:
    Transient mCounts;
    Transient mDraws;
    Transient mCulled;
    MeshletDrawBuffers mBuffers[kMaxClassifiedViews];
};

}  // namespace

struct RenderPipeline::Frame {
    const FrameParams& params;
    SceneBindings scene;
    const GPUCamera& camera;
    uint32_t width;
    uint32_t height;
    RenderTexture* output;
};

// The classification dispatches of a span: each takes 1 to kMaxClassifiedViews views
// (RenderPipeline::classified_views).
constexpr uint32_t kSpanDrawGroups = RenderPipeline::kMaxSpanViews;
// The views of one dispatch are consecutive views of the span, whose states never decrease and
// grow by one at most from view to view: they lie within the range of the first one's.
static_assert(kMaxClassifiedViews <= kClassifiedStateSpan);

// Held to the end of the views' sequence: the indirect draws that read the draw records are not
// waited for by the colour barrier, so no later pass may get their buffers from the pool.
struct RenderPipeline::ViewTargets {
    RenderTexture* depth[kMaxSpanViews] = {};
    // One view's depth and forward colour targets, from the pool (a span's are span targets).
    std::optional<Transient> oneDepth;
    std::optional<Transient> oneColor;
    std::optional<Transient> oneWords[kMaxSurfaceWordTargets];  // one view's surface-word targets
    // The draw records of each classification dispatch's views, `groupViews` views a dispatch.
    std::optional<FrameMeshletDraws> draws[kSpanDrawGroups];
    uint32_t groupViews = kMaxClassifiedViews;
    // The copies of the instance and entity records of the states of a span over several states.
    std::optional<Transient> instances;
    std::optional<Transient> entities;
    // Over a scene with dynamic meshes, the copies of its vertex and index arrays the span's views
    // read (DynamicGeometryCopies).
    std::optional<Transient> vertices;
    std::optional<Transient> meshlets;
    const MeshletDrawBuffers* view_draws(uint32_t v) const {
        return draws[v / groupViews]->buffers(v % groupViews);
    }
};

GlobalConstants make_global_constants(const FrameParams& frame, const SceneBindings& scene, uint32_t cameraCount,
                                      uint32_t maxWidth, uint32_t maxHeight) {
    GlobalConstants c;
    std::memset(&c, 0, sizeof c);
    c.cameraSlot = frame.cameraIndex < 0 ? cameraCount : uint32_t(frame.cameraIndex);
    c.lightCount = scene.lightCount;
    c.entityCount = scene.entityCount;
    c.instanceCount = scene.instanceCount;
    c.frameSettings = frame.frameSettings;
    c.debugView = frame.debugView;
    c.envMapIndex = frame.envMapIndex;
    c.width = float(maxWidth);
    c.height = float(maxHeight);
    c.invWidth = 1.0f / c.width;
    c.invHeight = 1.0f / c.height;
    return c;
}

ESampleCount geometry_sample_count(EAntiAliasing mode) {
    switch (mode) {
        case EAntiAliasing::MSAA_2X: return ESampleCount::X2;
        case EAntiAliasing::MSAA_4X: return ESampleCount::X4;
        case EAntiAliasing::MSAA_8X: return ESampleCount::X8;
        default: return ESampleCount::X1;
    }
}

ESampleCount supported_sample_count(ESampleCount wanted) {
    return wanted == ESampleCount::X1 ? ESampleCount::X1 : ESampleCount::X4;
}

ESampleCount RenderPipeline::frame_sample_count(const GPUCamera& camera) {
    const ESampleCount wanted = geometry_sample_count(camera.anti_aliasing());
    const ESampleCount used = supported_sample_count(wanted);
    const uint32_t bit = 1u << uint32_t(wanted);
    if (used != wanted && (mSampleFallbackWarned & bit) == 0) {
        mSampleFallbackWarned |= bit;
        QEL_LOG_WARNING("RenderPipeline", "MSAA with %u samples is not supported; rendering with %u samples.",
                        1u << uint32_t(wanted), 1u << uint32_t(used));
    }
    return used;
}

RenderPipeline::RenderPipeline(Allocator& allocator)
    : mAllocator(&allocator),
      mClassificationPass(allocator),
      mSkyPass(allocator),
      mForwardPass(allocator),
      mVisibilityPass(allocator),
      mFastPathTracerPass(allocator),
      mRefPathTracerPass(allocator),
      mDebugViewPass(allocator),
      mGaussianSplatPass(allocator),
      mPostProcessPass(allocator),
      mLightFieldPass(allocator),
      mLightFieldCompositePass(allocator),
      mDenoiserPass(allocator) {}

bool RenderPipeline::setup(const RenderPipelineDesc& desc, const char* resourcesPath) {
    mDevice = desc.device;
    mMaxWidth = desc.width;
    mMaxHeight = desc.height;
    mOutputFormat = desc.renderTargetFormat;
    const uint32_t colour = uint32_t(ETextureFormat::RG11B10_Float);
    const uint32_t depth = uint32_t(ETextureFormat::D32_Float);
    mClassificationPass.setup(mDevice);
    mSkyPass.setup(mDevice, colour, depth, desc.renderTargetFormat);
    mForwardPass.setup(mDevice, desc.renderTargetFormat);
    mVisibilityPass.setup(mDevice);
    mFastPathTracerPass.setup(mDevice);
    mRefPathTracerPass.setup(mDevice);
    mDebugViewPass.setup(mDevice, desc.renderTargetFormat, depth);
    mGaussianSplatPass.setup(mDevice, uint32_t(ETextureFormat::RGBA16_Float), depth);
    mPostProcessPass.setup(mDevice, resourcesPath, desc.renderTargetFormat);
    mLightFieldPass.setup(mDevice);
    mLightFieldCompositePass.setup(mDevice);
    mDenoiserPass.setup(mDevice, mMaxWidth, mMaxHeight);
    if (mDevice != nullptr && mFallbackBuffer == nullptr) {
        mFallbackBuffer = GraphicsAPI::create_buffer(mDevice, kFallbackBufferSize, 4, EBufferType::Upload,
                                                     EBufferFlags::None, "RenderPipeline Fallback");
        const uint8_t zeros[kFallbackBufferSize] = {};
        if (mFallbackBuffer != nullptr) GraphicsAPI::set_buffer_data(mFallbackBuffer, zeros, sizeof zeros, 0);
    }
    if (mDevice != nullptr && mSpanCameras == nullptr)
        mSpanCameras = GraphicsAPI::create_buffer(mDevice, uint64_t(kMaxSpanViews) * kGPUCameraSize, kGPUCameraSize,
                                                  EBufferType::GPU, EBufferFlags::None, "SpanCamBuff");
    return true;
}

void RenderPipeline::upload_resources(CommandQueue* queue, CommandBuffer* cmdb) { mPostProcessPass.upload(queue, cmdb); }

void RenderPipeline::resize(uint32_t width, uint32_t height) {
    mMaxWidth = width;
    mMaxHeight = height;
    // The transient pool takes the new size too (the span targets are made at its size).
    release_span_targets();
}

void RenderPipeline::release() {
    mDenoiserPass.release();
    mClassificationPass.release();
    mSkyPass.release();
    mForwardPass.release();
    mVisibilityPass.release();
    mFastPathTracerPass.release();
    mRefPathTracerPass.release();
    mDebugViewPass.release();
    mGaussianSplatPass.release();
    mPostProcessPass.release();
    mLightFieldPass.release();
    mLightFieldCompositePass.release();
    if (mFallbackBuffer != nullptr) GraphicsAPI::destroy_buffer(mFallbackBuffer);
    mFallbackBuffer = nullptr;
    if (mSpanCameras != nullptr) GraphicsAPI::destroy_buffer(mSpanCameras);
    mSpanCameras = nullptr;
    release_span_tlases();
    release_span_targets();
    mDevice = nullptr;
}

bool RenderPipeline::render(const FrameParams& params, RenderTexture* colorTarget) {
    if (params.scene == nullptr) {
        QEL_REPORT("RenderPipeline: render without a scene, resources, pool, queue or command buffer.");
        return false;
    }
    return render(params, scene_bindings(*params.scene), colorTarget);
}

bool RenderPipeline::render(const FrameParams& params, const SceneBindings& bindings, RenderTexture* colorTarget) {
    return run(params, bindings, colorTarget, /* ownSubmission= */ true);
}

bool RenderPipeline::record(const FrameParams& params, RenderTexture* colorTarget) {
    if (params.scene == nullptr) {
        QEL_REPORT("RenderPipeline: render without a scene, resources, pool, queue or command buffer.");
        return false;
    }
    return run(params, scene_bindings(*params.scene), colorTarget, /* ownSubmission= */ false);
}

bool RenderPipeline::run(const FrameParams& params, const SceneBindings& bindings, RenderTexture* colorTarget,
                         bool ownSubmission) {
    if (params.scene == nullptr || params.resources == nullptr || params.transientPool == nullptr ||
        params.commandBuffer == nullptr || params.commandQueue == nullptr) {
        QEL_REPORT("RenderPipeline: render without a scene, resources, pool, queue or command buffer.");
        return false;
    }
    // 1. The camera, refused when it does not fit the maximum viewport. A camera without pixels
    // has no image to make: refused too, before anything is recorded.
    const GPUCamera* camera = frame_camera(params);
    if (camera == nullptr) return false;
    const float4 viewport = camera->viewport();
    Frame f{params, bindings, *camera, uint32_t(viewport.x), uint32_t(viewport.y), colorTarget};

    // 2, 3. Recording starts with the frame's constants.
    CommandBuffer* cmdb = params.commandBuffer;
    if (ownSubmission) GraphicsAPI::reset_command_buffer(cmdb);
    upload_constants(params, f.scene);

    // 4. The mode's sequence.
    bool ok = true;
    switch (ERenderMode(params.renderMode)) {
        case ERenderMode::Forward: ok = render_forward(f); break;
        case ERenderMode::FastPathTracer: ok = render_fast_path_tracer(f); break;
        case ERenderMode::RefPathTracer: ok = render_ref_path_tracer(f); break;
        case ERenderMode::Debug:
            ok = mDebugViewPass.record({&f.scene, params.resources, params.transientPool, cmdb, f.width, f.height,
                                        f.output, params.debugView});
            break;
        default: break;
    }

    // 5. Everything recorded runs now, or with the caller's submission.
    if (!ownSubmission) return ok;
    GraphicsAPI::submit_and_wait(params.commandQueue, cmdb);
    return ok;
}

const GPUCamera* RenderPipeline::frame_camera(const FrameParams& params) const {
    const CameraSet& cameras = params.scene->resources().camera_set();
    const GPUCamera& camera =
        cameras.camera(params.cameraIndex < 0 ? kMainCameraIndex : uint32_t(params.cameraIndex));
    const float4 viewport = camera.viewport();
    if (viewport.x > float(mMaxWidth) || viewport.y > float(mMaxHeight)) return nullptr;
    if (viewport.x == 0.0f || viewport.y == 0.0f) {
        QEL_LOG_ERROR("RenderPipeline", "A camera of %u x %u pixels has no image; the frame is refused.",
                      uint32_t(viewport.x), uint32_t(viewport.y));
        return nullptr;
    }
    return &camera;
}

GlobalConstants RenderPipeline::bind_constants(const FrameParams& params, SceneBindings& scene) const {
    GraphicsBuffer** buffers[] = {&scene.cameras,   &scene.vertices,  &scene.meshlets, &scene.meshletBounds,
                                  &scene.instances, &scene.entities,  &scene.materials, &scene.lights,
                                  &scene.envMaps,   &scene.envCdfs};
    for (GraphicsBuffer** buffer : buffers)
        if (*buffer == nullptr) *buffer = mFallbackBuffer;
    const GlobalConstants constants = make_global_constants(params, scene, params.scene->resources().camera_set().count(),
                                                            mMaxWidth, mMaxHeight);
    scene.cameraSlot = constants.cameraSlot;
    scene.envMapIndex = constants.envMapIndex;
    return constants;
}

GlobalConstants RenderPipeline::upload_constants(const FrameParams& params, SceneBindings& scene) const {
    const GlobalConstants constants = bind_constants(params, scene);
    ConstantBuffer* globals = params.resources->global_constants();
    GraphicsAPI::set_constant_buffer_data(globals, &constants, sizeof constants);
    GraphicsAPI::cmdb_upload_constant_buffer(params.commandBuffer, globals);
    return constants;
}

bool RenderPipeline::records_in_views(const FrameParams& params) const {
    if (params.scene == nullptr || params.resources == nullptr || params.transientPool == nullptr ||
        params.commandBuffer == nullptr || params.commandQueue == nullptr || params.cameraIndex < 0 ||
        ERenderMode(params.renderMode) != ERenderMode::Forward)
        return false;
    const CameraSet& cameras = params.scene->resources().camera_set();
    if (uint32_t(params.cameraIndex) >= cameras.count()) return false;
    const GPUCamera& camera = cameras.camera(uint32_t(params.cameraIndex));
    const float4 viewport = camera.viewport();
    return viewport.x > 0.0f && viewport.y > 0.0f && viewport.x <= float(mMaxWidth) &&
           viewport.y <= float(mMaxHeight) && geometry_sample_count(camera.anti_aliasing()) == ESampleCount::X1 &&
           scene_bindings(*params.scene).instanceCount > 0;
}

namespace {

// Whether the forward programs of `scene` trace shadow rays through its top-level structure.
bool traces_shadows(const SceneBindings& scene) {
    return scene.tlas != nullptr && scene.entityCount > 0 && scene.shadowLights;
}

}  // namespace

bool RenderPipeline::records_across_states(const FrameParams& params) const {
    if (params.scene == nullptr) return false;
    RenderingScene& rendering = *params.scene;
    const SceneBindings scene = scene_bindings(rendering);
    const bool deformed = rendering.geometry().dynamic_window().vertexCount > 0;
    return (!deformed || span_states(rendering) >= 2) && scene.splatCount == 0 && scene.lightFieldProperties == nullptr;
}

bool RenderPipeline::span_geometry(ViewTargets& targets, const FrameParams& frame, const SceneBindings& scene,
                                   uint32_t stateCount, SceneGeometry::Window& window,
                                   DynamicGeometryCopies& copies) const {
    const SceneGeometry& geometry = frame.scene->geometry();
    window = geometry.dynamic_window();
    if (window.vertexCount == 0) return true;
    if (stateCount > span_states(*frame.scene)) {
        QEL_REPORT("RenderPipeline: record_span takes at most %u states of this scene.", span_states(*frame.scene));
        return false;
    }
    // The whole arrays first (the same in every state outside the window), then one window a state.
    const uint64_t vertexCount = geometry.vertex_count(), indexCount = geometry.index_count();
    copies.vertexBase = uint32_t(vertexCount - window.firstVertex);
    copies.vertexStride = window.vertexCount;
    copies.indexBase = uint32_t(indexCount - window.firstIndex);
    copies.indexStride = window.indexCount;
    TransientPool& pool = *frame.transientPool;
    targets.vertices.emplace(pool, pool.acquire_buffer((vertexCount + uint64_t(stateCount) * window.vertexCount) *
                                                           kMeshVertexBytes,
                                                       kMeshVertexBytes, EBufferFlags::Vertex, EBufferType::GPU));
    targets.meshlets.emplace(pool, pool.acquire_buffer((indexCount + uint64_t(stateCount) * window.indexCount) * 4, 4,
                                                       EBufferFlags::Index, EBufferType::GPU));
    if (missing({&*targets.vertices, &*targets.meshlets})) return false;
    GraphicsAPI::cmdb_copy_buffer(frame.commandBuffer, scene.vertices, 0, targets.vertices->buffer(), 0,
                                  vertexCount * kMeshVertexBytes);
    GraphicsAPI::cmdb_copy_buffer(frame.commandBuffer, scene.meshlets, 0, targets.meshlets->buffer(), 0,
                                  indexCount * 4);
    return true;
}

uint32_t RenderPipeline::span_states(RenderingScene& scene) const {
    const SceneGeometry& geometry = scene.geometry();
    const SceneGeometry::Window window = geometry.dynamic_window();
    if (window.vertexCount == 0) return kMaxSpanViews;
    uint64_t limit = kSpanGeometryBytes;
    if (mDevice != nullptr) limit = std::min(limit, GraphicsAPI::get_compute_limits(mDevice).mMaxStorageRange);
    const uint64_t vertexBytes = uint64_t(geometry.vertex_count()) * kMeshVertexBytes;
    const uint64_t indexBytes = uint64_t(geometry.index_count()) * 4;
    const uint64_t windowVertexBytes = uint64_t(window.vertexCount) * kMeshVertexBytes;
    const uint64_t windowIndexBytes = uint64_t(window.indexCount) * 4;
    if (vertexBytes + windowVertexBytes > limit || indexBytes + windowIndexBytes > limit) return 0;
    uint64_t states = std::min<uint64_t>(
        {kMaxSpanViews, (limit - vertexBytes) / windowVertexBytes, (limit - indexBytes) / windowIndexBytes});
    // Where shadows are traced, every state but the last traces a copy set of the dynamic BLASes.
    const uint64_t setBytes = geometry.acceleration_structures().dynamic_blas_bytes();
    if (setBytes > 0 && traces_shadows(scene_bindings(scene))) states = std::min(states, 1 + kSpanBlasBytes / setBytes);
    return uint32_t(states);
}

uint64_t RenderPipeline::max_culled_bytes(const SceneBindings& scene, uint64_t pixels) const {
    const uint64_t triangles = uint64_t(scene.instanceCount) * scene_gpu::kMeshletTriangles;
    if (mDevice == nullptr || triangles < kCullTrianglesPerPixel * pixels) return 0;
    return std::min(kMaxCulledIndexBytes, GraphicsAPI::get_compute_limits(mDevice).mMaxStorageRange);
}

uint32_t RenderPipeline::classified_views(uint32_t instanceCount) const {
    if (mDevice == nullptr || instanceCount == 0) return kMaxClassifiedViews;
    const uint64_t fit = GraphicsAPI::get_compute_limits(mDevice).mMaxStorageRange /
                         (uint64_t(instanceCount) * kMeshletDrawBytes);
    return uint32_t(std::clamp<uint64_t>(fit, 1, kMaxClassifiedViews));
}

uint32_t RenderPipeline::span_views(uint32_t instanceCount) const {
    const uint64_t pixels = std::max<uint64_t>(uint64_t(mMaxWidth) * mMaxHeight, 1);
    uint64_t views = std::min<uint64_t>(kMaxSpanViews, kSpanPixels / pixels);
    if (instanceCount > 0) {
        const uint64_t bytesPerView = uint64_t(instanceCount) * (kMeshletDrawBytes + kCulledIndexBytes);
        views = std::min<uint64_t>(views, kSpanDrawBytes / bytesPerView);
    }
    return uint32_t(std::max<uint64_t>(views, kMinSpanViews));
}

RenderTexture* RenderPipeline::span_target(RenderTexture*& slot, const TransientPool& pool, ETextureFormat format,
                                           bool uav) {
    if (pool.width() != mSpanTargetWidth || pool.height() != mSpanTargetHeight) {
        // Made for another size: nothing recorded reads them any more (each span's commands were
        // submitted and waited for before the size changed).
        release_span_targets();
        mSpanTargetWidth = pool.width();
        mSpanTargetHeight = pool.height();
    }
    if (slot == nullptr) {
        const float4 clear(0.0f, 0.0f, 0.0f, 1.0f);
        slot = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, mSpanTargetWidth, mSpanTargetHeight, 1,
                                                  1, ESampleCount::X1, uav, format, &clear, "Span RT");
        if (slot == nullptr) QEL_REPORT("RenderPipeline: A span target could not be made; the frame is refused.");
    }
    return slot;
}

void RenderPipeline::release_span_targets() {
    for (SpanTargets& t : mSpanTargets) {
        for (RenderTexture** texture : {&t.depth, &t.output, &t.color, &t.words[0], &t.words[1], &t.words[2]}) {
            if (*texture != nullptr) GraphicsAPI::destroy_render_texture(*texture);
            *texture = nullptr;
        }
    }
    mSpanTargetWidth = mSpanTargetHeight = 0;
}

TLAS* RenderPipeline::span_tlas(uint32_t slot, uint32_t instances) {
    if (instances != mSpanTlasInstances) {
        // Made for another scene: nothing recorded reads them any more (each span's commands
        // were submitted and waited for before the scene changed).
        release_span_tlases();
        mSpanTlasInstances = instances;
    }
    if (mSpanTlases[slot] == nullptr) mSpanTlases[slot] = GraphicsAPI::create_tlas(mDevice, instances);
    return mSpanTlases[slot];
}

void RenderPipeline::release_span_tlases() {
    for (TLAS*& tlas : mSpanTlases) {
        if (tlas != nullptr) GraphicsAPI::destroy_tlas(tlas);
        tlas = nullptr;
    }
    mSpanTlasInstances = 0;
}

bool RenderPipeline::record_span(uint32_t stateCount, const uint32_t* viewCounts, RenderTexture* colorTarget,
                                 StatePrepare prepare, ViewRecorded recorded, void* user) {
    uint32_t total = 0;
    for (uint32_t s = 0; viewCounts != nullptr && s < stateCount; ++s) total += viewCounts[s];
    const bool several = stateCount > 1;
    if (stateCount == 0 || viewCounts == nullptr || total == 0 || total > kMaxSpanViews || colorTarget == nullptr ||
        prepare == nullptr || (several && mSpanCameras == nullptr)) {
        QEL_REPORT("RenderPipeline: record_span takes 1 to %u views.", kMaxSpanViews);
        if (recorded != nullptr)
            for (uint32_t k = 0; k < total; ++k) recorded(user, k, false, colorTarget);
        return false;
    }
    // State by state: its prepare, then copies of what its views' classification reads that the
    // next state's prepare rewrites (camera, instance and entity records); then every view's
    // classification at once. One upload of the frame constants serves every view: they differ
    // only in the camera slot and the environment map, which the programs of this sequence read
    // from their push constants (the environment map only where every view names one, or none:
    // the forward and sky programs are made with or without the environment's code).
    FrameParams frames[kMaxSpanViews];
    std::optional<Frame> views[kMaxSpanViews];
    Frame* pointers[kMaxSpanViews];
    uint32_t spanIndex[kMaxSpanViews];  // each taken view's number in the span
    uint32_t viewStates[kMaxSpanViews];  // each taken view's state among the taken states
    uint32_t takenStates = 0;
    bool prepared[kMaxSpanViews] = {};
    ViewTargets targets;
    GlobalConstants first{};
    uint32_t count = 0;
    bool ready = true;
    // The states' own top-level structures, built together once every state has been prepared.
    TLAS* ownTlases[kMaxSpanViews];
    uint32_t ownTlasCount = 0;
    // Where the states' copies of the dynamic meshes sit (a scene with dynamic meshes).
    SceneGeometry::Window window;
    DynamicGeometryCopies dynamicCopies;
    for (uint32_t s = 0, begin = 0; s < stateCount; begin += viewCounts[s++]) {
        FrameParams* state = frames + begin;
        if (!prepare(user, s, state)) continue;
        for (uint32_t k = 0; k < viewCounts[s]; ++k) prepared[begin + k] = true;
        if (!ready) continue;
        SceneBindings scene = state[0].scene != nullptr ? scene_bindings(*state[0].scene) : SceneBindings{};
        for (uint32_t k = 0; ready && k < viewCounts[s]; ++k) {
            const FrameParams& a = count > 0 ? pointers[0]->params : state[0];
            const FrameParams& b = state[k];
            ready = records_in_views(b) && (!several || records_across_states(b)) &&
                    a.commandQueue == b.commandQueue && a.commandBuffer == b.commandBuffer &&
                    a.renderMode == b.renderMode && a.debugView == b.debugView && a.frameSettings == b.frameSettings &&
                    (a.envMapIndex >= 0) == (b.envMapIndex >= 0) && a.scene == b.scene && a.resources == b.resources &&
                    a.transientPool == b.transientPool;
        }
        if (ready) {
            if (count == 0) {
                first = upload_constants(state[0], scene);
            } else {
                GlobalConstants constants = bind_constants(state[0], scene);
                constants.cameraSlot = first.cameraSlot;
                constants.envMapIndex = first.envMapIndex;
                ready = std::memcmp(&constants, &first, sizeof constants) == 0;
            }
        }
        if (!ready) {
            QEL_REPORT("RenderPipeline: record_span takes single-sample Forward views that differ only in their "
                       "camera and state.");
            continue;
        }
        CommandBuffer* cmdb = state[0].commandBuffer;
        const uint32_t taken = count;
        if (several && viewCounts[s] > 0) {
            // The next state's prepare rewrites the scene's instance and entity records (the poses):
            // this state's views are classified from copies of them as the state left them, one
            // slot per taken state with views (made at the first, for as many as the span may take).
            const uint64_t instanceBytes = uint64_t(scene.instanceCount) * sizeof(scene_gpu::InstanceData);
            const uint64_t entityBytes = uint64_t(scene.entityCount) * sizeof(scene_gpu::EntityData);
            if (takenStates == 0) {
                TransientPool& pool = *state[0].transientPool;
                const auto copies = [&](uint64_t bytes) {
                    const uint64_t slots = std::min(stateCount, kMaxSpanViews);
                    return pool.acquire_buffer(std::max<uint64_t>(slots * bytes, 16), 4, EBufferFlags::None,
                                               EBufferType::GPU);
                };
                targets.instances.emplace(pool, copies(instanceBytes));
                targets.entities.emplace(pool, copies(entityBytes));
                ready = !missing({&*targets.instances, &*targets.entities});
                if (ready) ready = span_geometry(targets, state[0], scene, stateCount, window, dynamicCopies);
                if (!ready) continue;
            }
            if (window.vertexCount > 0) {
                // The next state's prepare rewrites the dynamic meshes' vertices and indices too:
                // this state's views read a copy of the window that holds them, as its
                // deformation passes left it.
                const uint64_t firstVertex = window.firstVertex, firstIndex = window.firstIndex;
                GraphicsAPI::cmdb_copy_buffer(cmdb, scene.vertices, firstVertex * kMeshVertexBytes,
                                              targets.vertices->buffer(),
                                              (firstVertex + dynamicCopies.vertex_shift(takenStates)) * kMeshVertexBytes,
                                              uint64_t(window.vertexCount) * kMeshVertexBytes);
                GraphicsAPI::cmdb_copy_buffer(cmdb, scene.meshlets, firstIndex * 4, targets.meshlets->buffer(),
                                              (firstIndex + dynamicCopies.index_shift(takenStates)) * 4,
                                              uint64_t(window.indexCount) * 4);
            }
            if (instanceBytes > 0)
                GraphicsAPI::cmdb_copy_buffer(cmdb, scene.instances, 0, targets.instances->buffer(),
                                              takenStates * instanceBytes, instanceBytes);
            if (entityBytes > 0)
                GraphicsAPI::cmdb_copy_buffer(cmdb, scene.entities, 0, targets.entities->buffer(),
                                              takenStates * entityBytes, entityBytes);
        }
        for (uint32_t k = 0; k < viewCounts[s]; ++k, ++count) {
            const uint32_t camera = uint32_t(state[k].cameraIndex);
            const GPUCamera& record = state[k].scene->resources().camera_set().camera(camera);
            const float4 viewport = record.viewport();
            views[count].emplace(
                Frame{state[k], scene, record, uint32_t(viewport.x), uint32_t(viewport.y), colorTarget});
            Frame& f = *views[count];
            f.scene.cameraSlot = camera;
            f.scene.envMapIndex = state[k].envMapIndex;
            if (several) {
                // The next state's prepare rewrites the scene's camera records: this view reads a
                // copy of its record as its state left it (taken before the barrier that begins the
                // next state, whose writes then wait for it).
                GraphicsAPI::cmdb_copy_buffer(cmdb, scene.cameras, uint64_t(camera) * kGPUCameraSize, mSpanCameras,
                                              uint64_t(count) * kGPUCameraSize, kGPUCameraSize);
                f.scene.cameras = mSpanCameras;
                f.scene.cameraSlot = count;
                if (window.vertexCount > 0) {
                    f.scene.vertices = targets.vertices->buffer();
                    f.scene.meshlets = targets.meshlets->buffer();
                }
            }
            pointers[count] = &f;
            spanIndex[count] = begin + k;
            viewStates[count] = takenStates;
        }
        if (viewCounts[s] > 0) ++takenStates;
        if (several && s + 1 < stateCount && traces_shadows(scene)) {
            // The forward programs trace shadow rays through the top-level structure the next
            // state's scene steps rebuild: this state's views trace a structure of their own,
            // built from a copy of the instance records its scene steps built the scene's from
            // (the rigid meshes' bottom-level structures shared). The copy is taken before the
            // barrier that begins the next state, whose pose writes it then waits for.
            TLAS* own = span_tlas(ownTlasCount, scene.entityCount);
            AccelerationStructureSet& structures = state[0].scene->geometry().acceleration_structures();
            const bool deformed = structures.dynamic_blas_count() > 0;
            if (own == nullptr || (deformed && !structures.reserve_dynamic_copies(ownTlasCount + 1))) {
                QEL_REPORT("RenderPipeline: record_span could not make the acceleration structures of a state.");
                ready = false;
                continue;
            }
            GraphicsAPI::cmdb_copy_buffer(cmdb, GraphicsAPI::get_tlas_instance_buffer(scene.tlas), 0,
                                          GraphicsAPI::get_tlas_instance_buffer(own), 0,
                                          uint64_t(scene.entityCount) * kTlasInstanceBytes);
            // The next state's scene steps rebuild the dynamic BLASes in place too: this state's
            // structure names copies of them as its own scene steps built them (copied, like the
            // instance records, before the barrier that begins the next state).
            if (deformed) structures.copy_dynamic(cmdb, ownTlasCount, own);
            ownTlases[ownTlasCount++] = own;
            for (uint32_t v = taken; v < count; ++v) pointers[v]->scene.tlas = own;
        }
    }
    // Every view's classification in one: the views read the copies of their cameras (several
    // states) or the scene's records, and the copies of their states' instance and entity records.
    if (ready && count > 0)
        ready = several ? classify_views(targets, pointers, count, viewStates, targets.instances->buffer(),
                                         targets.entities->buffer(), window.vertexCount > 0 ? &dynamicCopies : nullptr)
                        : classify_views(targets, pointers, count);
    // Every state's structure before the first forward draw that traces it (the build's barrier
    // orders it before the fragment programs' reads).
    if (ready && ownTlasCount > 0)
        GraphicsAPI::cmdb_build_tlases(pointers[0]->params.commandBuffer, ownTlases, ownTlasCount);
    struct Numbered {
        ViewRecorded recorded;
        void* user;
        const uint32_t* spanIndex;
    } numbered{recorded, user, spanIndex};
    if (!ready || count == 0) {
        if (recorded != nullptr)
            for (uint32_t v = 0; v < total; ++v)
                if (prepared[v]) recorded(user, v, false, colorTarget);
        return false;
    }
    const auto renumber = [](void* context, uint32_t view, bool done, RenderTexture* image) {
        const Numbered& n = *static_cast<const Numbered*>(context);
        if (n.recorded != nullptr) n.recorded(n.user, n.spanIndex[view], done, image);
    };
    return forward_views(pointers, count, targets, renumber, &numbered);
}

bool RenderPipeline::render_forward(Frame& f) {
    const ESampleCount samples = frame_sample_count(f.camera);
    if (samples == ESampleCount::X1) {
        Frame* views[1] = {&f};
        ViewTargets targets;
        return classify_views(targets, views, 1) && forward_views(views, 1, targets, nullptr, nullptr);
    }
    TransientPool& pool = *f.params.transientPool;
    CommandBuffer* cmdb = f.params.commandBuffer;
    Transient a(pool, target(pool, ETextureFormat::RG11B10_Float, /* uav= */ true));
    Transient b(pool, target(pool, ETextureFormat::D32_Float, /* uav= */ false));
    if (missing({&a, &b})) return false;
    {
        const FrameMeshletDraws frameDraws(pool, f.scene, 1, max_culled_bytes(f.scene, uint64_t(f.width) * f.height));
        ClassificationParams classification{&f.scene, f.params.resources, &pool, cmdb, frameDraws.buffers()};
        classification.samples = samples;
        if (frameDraws.missing() || !mClassificationPass.record(classification)) return false;
        if (!render_forward_multisampled(f, samples, *frameDraws.buffers(), a.texture(), b.texture())) return false;
    }
    return mPostProcessPass.record({&pool, f.params.resources, &f.scene, &f.camera, cmdb, a.texture(), f.output,
                                    f.scene.cameras});
}

bool RenderPipeline::classify_views(ViewTargets& targets, Frame* const* views, uint32_t count, const uint32_t* states,
                                    GraphicsBuffer* instances, GraphicsBuffer* entities,
                                    const DynamicGeometryCopies* copies) {
    const Frame& f = *views[0];
    TransientPool& pool = *f.params.transientPool;
    if (count == 1) {
        targets.oneDepth.emplace(pool, target(pool, ETextureFormat::D32_Float, /* uav= */ false));
        if (missing({&*targets.oneDepth})) return false;
        targets.depth[0] = targets.oneDepth->texture();
    } else {
        for (uint32_t v = 0; v < count; ++v) {
            targets.depth[v] = span_target(mSpanTargets[v].depth, pool, ETextureFormat::D32_Float, /* uav= */ false);
            if (targets.depth[v] == nullptr) return false;
        }
    }
    SceneBindings scene = f.scene;
    if (states != nullptr) {
        scene.instances = instances;
        scene.entities = entities;
    }
    // A dispatch for each group of views the programs' camera table holds, each group with draw
    // records of its own (so that no dispatch writes a buffer another one of the group writes).
    targets.groupViews = classified_views(f.scene.instanceCount);
    for (uint32_t first = 0, g = 0; first < count; first += targets.groupViews, ++g) {
        const uint32_t n = std::min(count - first, targets.groupViews);
        uint64_t pixels = 0;
        for (uint32_t v = 0; v < n; ++v)
            pixels = std::max(pixels, uint64_t(views[first + v]->width) * views[first + v]->height);
        targets.draws[g].emplace(pool, f.scene, n, max_culled_bytes(f.scene, pixels));
        if (targets.draws[g]->missing()) return false;
        uint32_t cameras[kMaxClassifiedViews];
        for (uint32_t v = 0; v < n; ++v) cameras[v] = views[first + v]->scene.cameraSlot;
        ClassificationParams p{&scene, f.params.resources, &pool, f.params.commandBuffer, targets.draws[g]->buffers()};
        p.viewCount = n;
        p.viewCameras = cameras;
        if (states != nullptr) {
            p.viewStates = states + first;
            p.stateBase = states[first];
            p.dynamicCopies = copies;
        }
        if (!mClassificationPass.record(p)) return false;
    }
    return true;
}

bool RenderPipeline::grades_in_forward(const GPUCamera& c, const SceneBindings& s) const {
    // The grading reads other pixels through the distortion table and the chromatic aberration
    // (either half not zero), and the 3D lookup table is bound to the grading programs alone.
    const bool distortion = c.distortionTexture != kNoBindlessIndex && c.lutSampler != kNoBindlessIndex;
    const bool aberration = (c.chromaticAberration & 0x7FFF7FFFu) != 0;
    const bool lut = c.tone_mapper() == EToneMapper::LUT && c.lutTexture != kNoBindlessIndex &&
                     c.lutSampler != kNoBindlessIndex;
    // FXAA and SMAA read the neighbours of the shaded image; an overlay is merged into it.
    const bool overlay = GaussianSplatPass::has_splats(s) || LightFieldPass::has_light_field(s);
    return !distortion && !aberration && !lut &&
           geometry_sample_count(mPostProcessPass.anti_aliasing(c)) == ESampleCount::X1 &&
           mPostProcessPass.grades_in_one_draw(c) && !overlay && mForwardPass.draws_graded(s);
}

bool RenderPipeline::forward_views(Frame* const* views, uint32_t count, ViewTargets& targets, ViewRecorded recorded,
                                   void* user) {
    TransientPool& pool = *views[0]->params.transientPool;
    CommandBuffer* cmdb = views[0]->params.commandBuffer;
    // 1. Every view's depth target and classification: done (classify_views). Every view's output
    // and forward target (one view's from the pool, a span's its span targets). The views of a
    // span get outputs of their own (the last view the frame's output); without them (none could
    // be made) every view grades into the frame's output in turn. A view whose grading reads only
    // each pixel's own colour (grades_in_forward) is drawn graded straight into its output: it
    // has no forward target and no grading.
    RenderTexture* const* depth = targets.depth;
    RenderTexture* outputs[kMaxSpanViews];
    bool apart = count > 1;
    for (uint32_t k = 0; apart && k + 1 < count; ++k) {
        outputs[k] = span_target(mSpanTargets[k].output, pool, ETextureFormat(mOutputFormat), /* uav= */ false);
        apart = outputs[k] != nullptr;
    }
    bool graded[kMaxSpanViews];
    RenderTexture* color[kMaxSpanViews];  // the forward target of a view not drawn graded
    RenderTexture* drawn[kMaxSpanViews];  // the forward draws' colour target
    // A view drawn as surface words (shades_surfaces): its word targets (surface_word_targets);
    // else null.
    RenderTexture* words[kMaxSpanViews][kMaxSurfaceWordTargets];
    bool anyWords = false;
    bool ready = true;
    for (uint32_t k = 0; ready && k < count; ++k) {
        const Frame& f = *views[k];
        if (!apart || k + 1 == count) outputs[k] = f.output;
        graded[k] = (apart || count == 1) && grades_in_forward(f.camera, f.scene);
        color[k] = nullptr;
        if (!graded[k] && count == 1) {
            targets.oneColor.emplace(pool, target(pool, ETextureFormat::RG11B10_Float, /* uav= */ true));
            ready = !missing({&*targets.oneColor});
            color[k] = targets.oneColor->texture();
        } else if (!graded[k]) {
            color[k] = span_target(mSpanTargets[k].color, pool, ETextureFormat::RG11B10_Float, /* uav= */ true);
            ready = color[k] != nullptr;
        }
        drawn[k] = graded[k] ? outputs[k] : color[k];
        for (RenderTexture*& w : words[k]) w = nullptr;
        const uint32_t wordTargets = mSurfaceShading ? mForwardPass.surface_word_targets(f.scene) : 0u;
        if (ready && wordTargets > 0) {
            for (uint32_t i = 0; ready && i < wordTargets; ++i) {
                if (count == 1) {
                    targets.oneWords[i].emplace(pool, target(pool, kSurfaceWordsFormat, /* uav= */ false));
                    ready = !missing({&*targets.oneWords[i]});
                    words[k][i] = ready ? targets.oneWords[i]->texture() : nullptr;
                } else {
                    words[k][i] = span_target(mSpanTargets[k].words[i], pool, kSurfaceWordsFormat, /* uav= */ false);
                    ready = words[k][i] != nullptr;
                }
            }
            anyWords = anyWords || ready;
        }
    }
    if (!ready) {
        if (recorded != nullptr)
            for (uint32_t k = 0; k < count; ++k) recorded(user, k, false, views[k]->output);
        return false;
    }
    // 2. The forward draws with the sky in their rendering instance, view after view. Every
    // view's targets are cleared and named before the first rendering, so their moves to the
    // attachment layouts join the barrier before it: each later view begins its rendering
    // without a barrier and follows the one before it directly (a driver may then work on one
    // view's rasterisation while it takes in the next one's draws). One barrier for all colours.
    // A view drawn as surface words writes them in place of its colour, and its colour is shaded
    // from them after a second barrier (2b).
    const auto forward_params = [&](uint32_t k) {
        const Frame& f = *views[k];
        ForwardParams forward{&f.scene, f.params.resources, f.width, f.height, cmdb, targets.view_draws(k),
                              drawn[k], depth[k], ESampleCount::X1, &mSkyPass};
        forward.graded = graded[k];
        forward.features = forward_features(f.scene, f.params.envMapIndex, graded[k] ? &f.camera : nullptr);
        for (uint32_t i = 0; i < kMaxSurfaceWordTargets; ++i) forward.surfaceWords[i] = words[k][i];
        return forward;
    };
    for (uint32_t k = 0; k < count; ++k) GraphicsAPI::cmdb_clear_depth_texture(cmdb, depth[k], 1.0f);
    for (uint32_t k = count; k-- > 1;) {
        if (words[k][0] != nullptr)
            set_surface_word_targets(cmdb, words[k], depth[k]);
        else
            GraphicsAPI::cmdb_set_render_targets2(cmdb, drawn[k], depth[k]);
    }
    for (uint32_t k = 0; k < count; ++k) mForwardPass.draw(forward_params(k));
    // 2b. The views drawn as surface words shaded, each pixel once. Every such view's words and
    // depth are bound for reading and its colour target named before the first shading, so that
    // their moves join one barrier and the shadings follow each other without one.
    if (anyWords) {
        for (uint32_t k = count; k-- > 0;)
            if (words[k][0] != nullptr) mForwardPass.prepare_shading(forward_params(k));
        for (uint32_t k = 0; k < count; ++k)
            if (words[k][0] != nullptr) mForwardPass.shade_surfaces(forward_params(k));
    }
    for (uint32_t k = 0; k < count; ++k) GraphicsAPI::cmdb_barrier_render_texture(cmdb, drawn[k]);
    // 3. Every other view's overlays, then its post-processing, then `recorded`. The views of a
    // span are graded back to back: each grading's targets are named and bound before the first
    // one, so their moves join one barrier and no grading waits for the one before; one barrier
    // after them all, then each view's `recorded` with the output holding its image. The draw
    // records are held to the end: the indirect draws that read them are not waited for by the
    // colour barrier, so no later pass may get their buffers from the pool and write them.
    bool done[kMaxSpanViews];
    for (uint32_t k = 0; k < count; ++k)
        done[k] = graded[k] || render_overlays(*views[k], color[k], depth[k], nullptr, nullptr);
    const auto post = [&](uint32_t k) {
        const Frame& f = *views[k];
        return PostProcessParams{&pool, f.params.resources, &f.scene, &f.camera, cmdb, color[k],
                                 outputs[k], f.scene.cameras, /* outputBarrier= */ !apart};
    };
    if (apart)
        for (uint32_t k = count; k-- > 0;)
            if (done[k] && !graded[k]) mPostProcessPass.prepare(post(k));
    for (uint32_t k = 0; k < count; ++k) {
        if (!graded[k]) done[k] = done[k] && mPostProcessPass.record(post(k));
        if (!apart && recorded != nullptr) recorded(user, k, done[k], outputs[k]);
    }
    bool all = true;
    for (uint32_t k = 0; k < count; ++k) {
        if (apart && !graded[k]) GraphicsAPI::cmdb_barrier_render_texture(cmdb, outputs[k]);
        all = all && done[k];
    }
    if (apart && recorded != nullptr)
        for (uint32_t k = 0; k < count; ++k) recorded(user, k, done[k], outputs[k]);
    return all;
}

bool RenderPipeline::render_forward_multisampled(Frame& f, ESampleCount samples, const MeshletDrawBuffers& draws,
                                                 RenderTexture* color, RenderTexture* depth) {
    TransientPool& pool = *f.params.transientPool;
    CommandBuffer* cmdb = f.params.commandBuffer;
    Transient coverage(pool, target(pool, ETextureFormat::RG8_UNorm, /* uav= */ true));
    {
        Transient farthest(pool, target(pool, ETextureFormat::R32_Float, /* uav= */ true));
        Transient colorMS(pool, pool.acquire_render_texture(ETextureType::Tex2D, samples, false,
                                                            ETextureFormat::RG11B10_Float, 1));
        Transient depthMS(pool, pool.acquire_render_texture(ETextureType::Tex2D, samples, false,
                                                            ETextureFormat::D32_Float, 1));
        if (missing({&coverage, &farthest, &colorMS, &depthMS})) return false;
        ForwardParams forward{&f.scene, f.params.resources, f.width, f.height, cmdb, &draws, colorMS.texture(),
                              depthMS.texture(), samples};
        forward.features = forward_features(f.scene, f.params.envMapIndex, nullptr);
        mForwardPass.record(forward);
        const ForwardResolveParams resolve{f.width, f.height, 1u << uint32_t(samples), cmdb, colorMS.texture(),
                                           depthMS.texture(), color, coverage.texture(), farthest.texture()};
        mForwardPass.resolve(resolve);
        mForwardPass.resolve_depth(resolve, depth);
    }
    // The sky into its own image wherever a sample saw no geometry, merged by coverage with the
    // overlays.
    Transient background(pool, target(pool, ETextureFormat::RG11B10_Float, /* uav= */ false));
    if (missing({&background})) return false;
    mSkyPass.record({&f.scene, f.params.resources, f.width, f.height, cmdb, background.texture(), depth});
    return render_overlays(f, color, depth, coverage.texture(), background.texture());
}

bool RenderPipeline::render_fast_path_tracer(Frame& f) {
    if (f.scene.instanceCount == 0) return render_forward(f);
    TransientPool& pool = *f.params.transientPool;
    CommandBuffer* cmdb = f.params.commandBuffer;
    // Integer targets cannot be multisampled here, so an MSAA camera takes the single-sample
    // sequence (the multisampled programs exist for devices that can).
    const EAntiAliasing aa = f.camera.anti_aliasing();
    if ((aa == EAntiAliasing::MSAA_2X || aa == EAntiAliasing::MSAA_4X || aa == EAntiAliasing::MSAA_8X) &&
        !mFastPathTracerMsaaWarned) {
        QEL_LOG_WARNING("RenderPipeline",
                        "FastPathTracer: MSAA needs multisampled integer targets, which this device lacks; the "
                        "camera renders single-sample.");
        mFastPathTracerMsaaWarned = true;
    }
    const uint32_t spp = f.camera.samples_per_pixel();

    // 2. Classification.
    const FrameMeshletDraws frameDraws(pool, f.scene);
    if (frameDraws.missing() ||
        !mClassificationPass.record({&f.scene, f.params.resources, &pool, cmdb, frameDraws.buffers()}))
        return false;

    // 3, 4. The single-sample targets, the visibility, the sky, the trace and the shading.
    Transient y(pool, target(pool, ETextureFormat::RG32_UInt, /* uav= */ true));
    Transient c(pool, target(pool, ETextureFormat::RG11B10_Float, /* uav= */ true));
    Transient d(pool, target(pool, ETextureFormat::D32_Float, /* uav= */ false));
    Transient x(pool, target(pool, ETextureFormat::R32_UInt, /* uav= */ true));
    Transient z(pool, target(pool, ETextureFormat::R32_UInt, /* uav= */ true));
    if (missing({&y, &c, &d, &x, &z})) return false;
    // The visibility draws write the G-buffer only where a surface shows; the denoiser reads it
    // everywhere (both words 0: no surface).
    const bool denoising = f.camera.denoise() && mDenoiserPass.is_ready();
    if (denoising) {
        const float4 none(0.0f, 0.0f, 0.0f, 0.0f);
        GraphicsAPI::cmdb_clear_render_texture(cmdb, y.texture(), &none);
    }
    mVisibilityPass.record({&f.scene, f.params.resources, f.width, f.height, cmdb, frameDraws.buffers(), x.texture(),
                            y.texture(), z.texture(), d.texture()});
    mSkyPass.record({&f.scene, f.params.resources, f.width, f.height, cmdb, c.texture(), d.texture()});
    const FastPathTracerParams trace{&pool,       &f.scene,    f.params.resources, cmdb,        f.width,
                                     f.height,    spp,         0,                  x.texture(), y.texture(),
                                     z.texture(), d.texture(), nullptr,            nullptr,     c.texture()};
    if (!mFastPathTracerPass.trace(trace)) return false;
    // The traced light is denoised before the shading multiplies it by the surfaces' albedo; the
    // colour target holds the sky already.
    if (denoising) denoise(f, c.texture(), y.texture(), nullptr);
    mFastPathTracerPass.shade(trace);
    if (!render_overlays(f, c.texture(), d.texture(), nullptr, nullptr)) return false;

    // 6. Post-processing into "ColorRT".
    return mPostProcessPass.record({&pool, f.params.resources, &f.scene, &f.camera, cmdb, c.texture(), f.output,
                                    f.scene.cameras});
}

bool RenderPipeline::render_ref_path_tracer(Frame& f) {
    if (f.scene.instanceCount == 0) return render_forward(f);
    TransientPool& pool = *f.params.transientPool;
    CommandBuffer* cmdb = f.params.commandBuffer;
    Transient color(pool, target(pool, ETextureFormat::RG11B10_Float, /* uav= */ true));
    Transient depth(pool, target(pool, ETextureFormat::D32_Float, /* uav= */ false));
    Transient coverage(pool, target(pool, ETextureFormat::RG8_UNorm, /* uav= */ true));
    Transient background(pool, TransientHandle{});
    {
        Transient gbuffer(pool, target(pool, ETextureFormat::RG32_UInt, /* uav= */ true));
        if (missing({&color, &gbuffer, &depth, &coverage})) return false;
        const uint2 resolution(f.width, f.height);
        if (!mRefPathTracerPass.record({&f.scene, f.params.resources, &pool, &resolution, f.camera.samples_per_pixel(),
                                        cmdb, color.texture(), gbuffer.texture(), depth.texture(), coverage.texture()}))
            return false;
        // The sky lands where the traced depth is the far plane, for the merge by coverage.
        background.reset(target(pool, ETextureFormat::RG11B10_Float, /* uav= */ true));
        if (missing({&background})) return false;
        mSkyPass.record({&f.scene, f.params.resources, f.width, f.height, cmdb, background.texture(), depth.texture()});
        if (f.camera.denoise()) denoise(f, color.texture(), gbuffer.texture(), background.texture());
    }
    if (!render_overlays(f, color.texture(), depth.texture(), coverage.texture(), background.texture())) return false;
    return mPostProcessPass.record({&pool, f.params.resources, &f.scene, &f.camera, cmdb, color.texture(), f.output,
                                    f.scene.cameras});
}

void RenderPipeline::denoise(Frame& f, RenderTexture* color, RenderTexture* gbuffer, RenderTexture* background) {
    if (!mDenoiserPass.is_ready()) return;
    CommandBuffer* cmdb = f.params.commandBuffer;
    const EDenoiseInput input = background != nullptr ? EDenoiseInput::Coverage : EDenoiseInput::Surface;
    const DenoiseParams p{f.params.commandQueue, cmdb, f.width, f.height, color, gbuffer, input, background};
    mDenoiserPass.to_buffer(p);
    // Everything recorded so far runs now; the library reads what it wrote.
    GraphicsAPI::submit_and_wait(f.params.commandQueue, cmdb);
    const bool denoised = mDenoiserPass.run(p);
    GraphicsAPI::reset_command_buffer(cmdb);
    // On a library error the colour target keeps the traced image, never a stale output.
    if (denoised) mDenoiserPass.to_texture(p);
}

bool RenderPipeline::render_overlays(Frame& f, RenderTexture* color, RenderTexture* depth, RenderTexture* coverage,
                                     RenderTexture* background) {
    TransientPool& pool = *f.params.transientPool;
    Transient overlay(pool, target(pool, ETextureFormat::RGBA16_Float, /* uav= */ true));
    if (missing({&overlay})) return false;
    // Splats, or the voxel light field when the scene has none; then the merge into the image. The
    // overlay needs no clear here: the splat pass clears it before it draws, the light field
    // writes every pixel of the camera's region, and an overlay nothing drew is never read. Without
    // one the composite runs only where it also merges the separately drawn background.
    CommandBuffer* cmdb = f.params.commandBuffer;
    bool drawn = mGaussianSplatPass.record(
        {&f.scene, f.params.resources, &pool, f.width, f.height, cmdb, overlay.texture(), depth});
    if (!drawn)
        drawn = mLightFieldPass.record({&f.scene, f.params.resources, &pool, f.width, f.height, cmdb, overlay.texture(), depth});
    mLightFieldCompositePass.record({f.width, f.height, drawn, cmdb, color, overlay.texture(), coverage, background});
    return true;
}

}  // namespace qel
