// Classification (library programs 26 to 29; 12 and 13 classify and scatter with the triangle
// test, for frames that cull triangles, so that the others compile without it): for one view, or
// up to kMaxClassifiedViews views in the same dispatches, records which meshlets of each instance record are kept and in which draw
// batch, then the batches' indirect draw counts, the draw records and, where asked, the culled
// triangle indices that the forward, visibility and debug-view draws read. Four dispatches (init,
// classify, arguments, scatter) read "_InstanceBuffer", "_EntityBuffer", "_CameraBuffer",
// "_MeshletBoundsBuffer", "_MeshletBuffer" and "_VertexBuffer" through a pooled
// "_ClassificationBufferRW" and a pooled "_PendingGroupsRW": the init program settles the groups
// of 32 records of one entity out of view and lists the others, and the classify and scatter
// programs are dispatched indirectly over those lists, so records out of view cost little.
// Parameters: ClassificationParams.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "gpu/transient_pool.h"
#include "renderer/passes/scene_bindings.h"

namespace qel {

// One view, or `viewCount` views at once in the same dispatches (up to kMaxClassifiedViews, the
// camera table of the programs' push constants):
// view v reads camera record viewCameras[v] of scene->cameras and the instance and entity records
// of state viewStates[v] (records from s x instanceCount of scene->instances and s x entityCount
// of scene->entities: copies the caller took of several states of the scene), and writes its
// draw records and counts as meshlet_draw_buffers lays out view v (draws from record v x
// instanceCount of draws->draws, counts from count 4 v of draws->counts, which are that large).
// Without viewCameras the one view reads scene->cameraSlot; without viewStates every view reads
// state 0 (the scene's own records). The states are stored as stateBase plus 4 bits a view.
// With draws->culledIndices the triangles of the kept meshlets are culled too (meshlet_draws.h):
// those outside the view, those facing away in the single-sided batches (never with oneBatch)
// and, for single-sample views on a device that samples a pixel at its centre, those that cover
// no pixel centre; the tests allow for float differences and the device's sub-pixel snapping.
// With `triangleMap` too, the culled index buffer also holds each survivor's instance record x 64
// + its triangle within the meshlet (kTriangleMapBytes a record of each view, behind every view's
// indices: culled_triangle_map_offset), for draws that number triangles through gl_PrimitiveID.
// With `dynamicCopies` (a span over several states of a scene with dynamic meshes) the records of
// the dynamic-mesh entities read their meshlet indices and vertices from their state's copy in
// scene->meshlets and scene->vertices (DynamicGeometryCopies); their draw records index there.
inline constexpr uint32_t kMaxClassifiedViews = 8;
inline constexpr uint32_t kClassifiedStateSpan = 16;  // viewStates[v] - stateBase below it
// Where the copies of the window of the scene's vertex and index arrays that holds every dynamic
// mesh sit, state after state, in buffers that begin with a copy of the whole arrays: state s's
// copy of the index window from index indexBase + s x indexStride past the window's first index,
// its vertices likewise. The copies keep the scene's vertex numbering in their indices.
struct DynamicGeometryCopies {
    uint32_t indexBase = 0;
    uint32_t indexStride = 0;  // the window's indices
    uint32_t vertexBase = 0;
    uint32_t vertexStride = 0;  // the window's vertices
    // How far past the scene's own window state s's copy begins, in indices and in vertices.
    uint64_t index_shift(uint32_t s) const { return indexBase + uint64_t(s) * indexStride; }
    uint64_t vertex_shift(uint32_t s) const { return vertexBase + uint64_t(s) * vertexStride; }
};
struct ClassificationParams {
    const SceneBindings* scene;
    RenderResources* resources;
    TransientPool* pool;
    CommandBuffer* commandBuffer;
    const MeshletDrawBuffers* draws;  // the draw records and counts it writes (view 0's)
    // Every record in batch 0 and none left out for facing away (draws that show back faces).
    bool oneBatch = false;
    uint32_t viewCount = 1;
    const uint32_t* viewCameras = nullptr;
    const uint32_t* viewStates = nullptr;  // each from stateBase to stateBase + kClassifiedStateSpan - 1
    uint32_t stateBase = 0;
    const DynamicGeometryCopies* dynamicCopies = nullptr;
    ESampleCount samples = ESampleCount::X1;  // the views' targets': the coverage test is single-sample only
    bool triangleMap = false;  // with culled indices: write the triangle map too
};

// Where the triangle map starts in a culled index buffer of `views` views of `instances` records.
inline uint64_t culled_triangle_map_offset(uint32_t views, uint32_t instances) {
    return uint64_t(views) * instances * kCulledIndexBytes;
}

// Instance records are classified in groups of 32; the classification buffer holds one 16-byte
// entry for the totals, one per group, then each record's kept batch (one word, 4 an entry), each
// group's count of surviving triangles (one word, 4 an entry), each record's survivor mask
// (two words, 2 an entry) and the addresses the scatter writes through (one entry), a region of
// that size for each view.
inline constexpr uint32_t kClassificationGroupSize = 32;
inline uint64_t classification_buffer_size(uint32_t instanceCount) {
    const uint64_t groups = (uint64_t(instanceCount) + kClassificationGroupSize - 1) / kClassificationGroupSize;
    return 16u * (1u + groups + (uint64_t(instanceCount) + 3u) / 4u + (groups + 3u) / 4u +
                  (uint64_t(instanceCount) + 1u) / 2u + 1u);
}

// The groups the classify and scatter programs take, view by view ("_PendingGroupsRW": their
// indirect dispatch, each view's count of groups and a list with room for every group).
inline uint64_t pending_groups_buffer_size(uint32_t instanceCount, uint32_t views) {
    const uint64_t groups = (uint64_t(instanceCount) + kClassificationGroupSize - 1) / kClassificationGroupSize;
    return 16u + 4u * uint64_t(views) * (1u + groups);
}

// Library programs of a classification that culls no triangle, in dispatch order: init,
// classify, arguments, scatter. Every rasterising first frame starts with them.
inline constexpr uint32_t kClassificationPrograms[4] = {26, 27, 28, 29};

class ClassificationPass {
public:
    explicit ClassificationPass(Allocator& allocator) : mAllocator(&allocator) {}
    void setup(GraphicsDevice* device);
    void reload();
    void release();
    // Nothing without instance records. False, reported, when the pool has no classification buffer
    // to give, the views are not 1 to kMaxClassifiedViews with both tables or a state lies outside
    // the base's range: nothing is recorded
    // then and the caller stops the frame.
    bool record(const ClassificationParams& params);

private:
    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    ComputeShader* mInitPipeline = nullptr;
    ComputeShader* mClassifyPipeline = nullptr;
    ComputeShader* mArgumentsPipeline = nullptr;
    ComputeShader* mScatterPipeline = nullptr;
    ComputeShader* mTriangleClassifyPipeline = nullptr;  // with the triangle test (culled triangles)
    ComputeShader* mTriangleScatterPipeline = nullptr;
    RasterLimits mRasterLimits;
};

}  // namespace qel
