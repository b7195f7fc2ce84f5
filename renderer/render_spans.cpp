// RenderPipeline's span recording (record_span and what it decides and holds: the views and
// states a span takes, its targets, its copies of the scene's records and geometry, its states'
// top-level structures); the mode sequences it ends in are in render_pipeline.cpp.
#include "renderer/render_pipeline.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "renderer/render_pipeline_frame.h"
#include "renderer/rendering_scene.h"

namespace qel {

namespace {

constexpr uint64_t kTlasInstanceBytes = 64;  // one instance record of a top-level structure

// Whether the forward programs of `scene` trace shadow rays through its top-level structure.
bool traces_shadows(const SceneBindings& scene) {
    return scene.tlas != nullptr && scene.entityCount > 0 && scene.shadowLights;
}

}  // namespace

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
    const uint64_t range = mDevice != nullptr ? GraphicsAPI::get_compute_limits(mDevice).mMaxStorageRange : ~0ull;
    // The states' copies of the instance and entity records, one slot a state, are bound whole.
    const uint64_t instanceBytes = std::max<uint64_t>(uint64_t(geometry.instance_count()) * sizeof(scene_gpu::InstanceData), 1);
    const uint64_t entityBytes = std::max<uint64_t>(uint64_t(geometry.entity_count()) * sizeof(scene_gpu::EntityData), 1);
    uint64_t states = std::min<uint64_t>({kMaxSpanViews, range / instanceBytes, range / entityBytes});
    if (window.vertexCount == 0) return uint32_t(std::max<uint64_t>(states, 1));
    const uint64_t limit = std::min(kSpanGeometryBytes, range);
    const uint64_t vertexBytes = uint64_t(geometry.vertex_count()) * kMeshVertexBytes;
    const uint64_t indexBytes = uint64_t(geometry.index_count()) * 4;
    const uint64_t windowVertexBytes = uint64_t(window.vertexCount) * kMeshVertexBytes;
    const uint64_t windowIndexBytes = uint64_t(window.indexCount) * 4;
    if (vertexBytes + windowVertexBytes > limit || indexBytes + windowIndexBytes > limit) return 0;
    states = std::min<uint64_t>({states, (limit - vertexBytes) / windowVertexBytes, (limit - indexBytes) / windowIndexBytes});
    // Where shadows are traced, every state but the last traces a copy set of the dynamic BLASes.
    const uint64_t setBytes = geometry.acceleration_structures().dynamic_blas_bytes();
    if (setBytes > 0 && traces_shadows(scene_bindings(scene))) states = std::min(states, 1 + kSpanBlasBytes / setBytes);
    return uint32_t(states);
}

uint64_t RenderPipeline::max_meshlet_buffer_bytes() const {
    return std::min<uint64_t>(meshlet_draw_buffer_limit(mDevice), 4ull << 30);
}

uint64_t RenderPipeline::max_culled_bytes(const SceneBindings& scene, uint64_t pixels) const {
    if (mDevice == nullptr || drawn_triangle_bound(scene) < kCullTrianglesPerPixel * pixels) return 0;
    return max_meshlet_buffer_bytes();
}

uint32_t RenderPipeline::classified_views(uint32_t instanceCount, bool culled) const {
    if (mDevice == nullptr || instanceCount == 0) return kMaxClassifiedViews;
    const uint64_t most = max_meshlet_buffer_bytes();
    uint64_t fit = std::min(GraphicsAPI::get_compute_limits(mDevice).mMaxStorageRange /
                                classification_buffer_size(instanceCount),
                            most / meshlet_draw_buffer_bytes(1, instanceCount));
    if (culled) fit = std::min(fit, most / (uint64_t(instanceCount) * kCulledIndexBytes));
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

}  // namespace qel
