#include "renderer/passes/classification.h"

#include <algorithm>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "renderer/passes/pass_common.h"
#include "renderer/pipeline_states.h"
#include "renderer/render_resources.h"

namespace qel {

namespace {

// Shader library indices (kClassificationPrograms; the graphics programs are in
// pipeline_states.h): the classify and scatter programs with the triangle test, for frames that
// cull triangles.
constexpr uint32_t kTriangleClassifyShader = 12, kTriangleScatterShader = 13;

}  // namespace

void ClassificationPass::setup(GraphicsDevice* device) {
    mDevice = device;
    reload();
}

void ClassificationPass::reload() {
    release();
    mInitPipeline = make_compute(mDevice, kClassificationPrograms[0]);
    mClassifyPipeline = make_compute(mDevice, kClassificationPrograms[1]);
    mArgumentsPipeline = make_compute(mDevice, kClassificationPrograms[2]);
    mScatterPipeline = make_compute(mDevice, kClassificationPrograms[3]);
    mTriangleClassifyPipeline = make_compute(mDevice, kTriangleClassifyShader);
    mTriangleScatterPipeline = make_compute(mDevice, kTriangleScatterShader);
    if (mDevice != nullptr) mRasterLimits = GraphicsAPI::get_raster_limits(mDevice);
}

void ClassificationPass::release() {
    release_compute_pipeline(mInitPipeline);
    release_compute_pipeline(mClassifyPipeline);
    release_compute_pipeline(mArgumentsPipeline);
    release_compute_pipeline(mScatterPipeline);
    release_compute_pipeline(mTriangleClassifyPipeline);
    release_compute_pipeline(mTriangleScatterPipeline);
}

bool ClassificationPass::record(const ClassificationParams& p) {
    const uint32_t n = p.scene->instanceCount;
    if (n == 0) return true;
    const uint32_t views = p.viewCount;
    bool valid = views >= 1 && views <= kMaxClassifiedViews && (p.viewCameras != nullptr || views == 1);
    for (uint32_t v = 0; valid && p.viewStates != nullptr && v < views; ++v)
        valid = p.viewStates[v] >= p.stateBase && p.viewStates[v] - p.stateBase < kClassifiedStateSpan;
    if (!valid) {
        QEL_REPORT("ClassificationPass: %u views, 1 to %u with a camera each and states from the base to %u past "
                   "it; nothing is classified.",
                   views, kMaxClassifiedViews, kClassifiedStateSpan - 1);
        return false;
    }
    const uint32_t groups = (n + kClassificationGroupSize - 1) / kClassificationGroupSize;
    TransientHandle handle = p.pool->acquire_buffer(uint64_t(views) * classification_buffer_size(n), 4,
                                                    EBufferFlags::None, EBufferType::GPU);
    TransientHandle pendingHandle =
        p.pool->acquire_buffer(pending_groups_buffer_size(n, views), 4, EBufferFlags::Indirect, EBufferType::GPU);
    GraphicsBuffer* classification = handle.buffer();
    GraphicsBuffer* pending = pendingHandle.buffer();
    if (classification == nullptr || pending == nullptr) {
        QEL_REPORT("ClassificationPass: No classification buffer; nothing is classified.");
        p.pool->release(handle);
        p.pool->release(pendingHandle);
        return false;
    }
    CommandBuffer* cmdb = p.commandBuffer;
    ConstantBuffer* globals = p.resources->global_constants();
    const SceneBindings& s = *p.scene;
    const bool cull = p.draws->culledIndices != nullptr;

    // The scatter writes the draw records and the culled indices through their addresses, which
    // the arguments program stores in each view's region.
    const uint64_t drawAddress = GraphicsAPI::get_buffer_address(p.draws->draws);
    const uint64_t culledAddress = cull ? GraphicsAPI::get_buffer_address(p.draws->culledIndices) : 0;
    if (drawAddress == 0 || (cull && culledAddress == 0)) {
        QEL_REPORT("ClassificationPass: The draw buffers have no address; nothing is classified.");
        p.pool->release(handle);
        p.pool->release(pendingHandle);
        return false;
    }

    // What decides a meshlet's batch and whether it is kept: both programs read the same. The
    // views' table: flags, the views' states (4 bits each above the base), their camera slots,
    // the state base. The flags: bit 0 one batch, bit 1 culled triangles, bit 2 the coverage
    // test, bit 3 the triangle map, bits 8-15 the sub-pixel precision bits. The coverage test
    // needs single-sample views sampled at the pixel centre and a known snapping grid (the
    // limit's minimum is 4 bits). Then where a span's dynamic meshes were copied (all 0 without
    // copies), and where the entities' bounds start in "_MeshletBoundsBuffer", plus 1 (0: none).
    const uint32_t subPixelBits = std::min<uint32_t>(mRasterLimits.mSubPixelBits, 255);
    const bool coverage = cull && p.samples == ESampleCount::X1 && mRasterLimits.mStandardSampleLocations &&
                          subPixelBits >= 1;
    uint32_t table[8 + kMaxClassifiedViews] = {
        (p.oneBatch ? 1u : 0u) | (cull ? 2u : 0u) | (coverage ? 4u : 0u) | (cull && p.triangleMap ? 8u : 0u) |
            (subPixelBits << 8),
        0u};
    for (uint32_t v = 0; v < views; ++v) {
        table[1] |= (p.viewStates != nullptr ? p.viewStates[v] - p.stateBase : 0u) << (4 * v);
        table[2 + v] = p.viewCameras != nullptr ? p.viewCameras[v] : s.cameraSlot;
    }
    table[2 + kMaxClassifiedViews] = p.viewStates != nullptr ? p.stateBase : 0u;
    if (p.dynamicCopies != nullptr) {
        table[3 + kMaxClassifiedViews] = p.dynamicCopies->indexBase;
        table[4 + kMaxClassifiedViews] = p.dynamicCopies->indexStride;
        table[5 + kMaxClassifiedViews] = p.dynamicCopies->vertexBase;
        table[6 + kMaxClassifiedViews] = p.dynamicCopies->vertexStride;
    }
    table[7 + kMaxClassifiedViews] = s.entityBoundsFirst;
    auto bind_meshlets = [&](ComputeShader* pipe) {
        GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, pipe, table, sizeof table);
        GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, pipe, "_GlobalCB", globals);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_InstanceBuffer", s.instances);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_EntityBuffer", s.entities);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_CameraBuffer", s.cameras);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_MeshletBoundsBuffer", s.meshletBounds);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_MeshletBuffer", s.meshlets);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_ClassificationBufferRW", classification);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_PendingGroupsRW", pending);
    };
    // The init program: one lane a group, settling the groups of one entity out of view and
    // listing the others, view by view, with the dispatch that the classify and scatter programs
    // take over the lists (cleared first: no group listed, a dispatch of the views' rows, one row of
    // groups along z; the init program grows x and z as dispatch_rows sizes them). Its own
    // workgroups run in rows along z too: past 134,215,680 instance records (a storage range of
    // 2.5 GiB holds them) they are more than one row.
    uint32_t cleared[4 + kMaxClassifiedViews] = {0u, views, 1u, 0u};
    GraphicsAPI::cmdb_update_buffer(cmdb, pending, 0, cleared, uint64_t(4 + views) * 4);
    bind_meshlets(mInitPipeline);
    GraphicsAPI::cmdb_dispatch_rows(cmdb, mInitPipeline, (groups + 63) / 64, views, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, classification);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, pending);

    ComputeShader* classify = cull ? mTriangleClassifyPipeline : mClassifyPipeline;
    bind_meshlets(classify);
    // The triangle test reads the vertices as the draws do: after the frame's deformation passes,
    // whose last barrier on the vertex buffer orders their writes before every later shader read.
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, classify, "_VertexBuffer", s.vertices);
    // Rows of at most kDispatchRowGroups groups, as the init program grew them.
    GraphicsAPI::cmdb_dispatch_indirect(cmdb, classify, pending, 0, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, classification);

    struct {
        uint32_t batchFirst[kMeshletDrawBatches];
        uint32_t instanceCount;
        uint32_t cullTriangles;
        uint32_t reserved[2];
        uint32_t addresses[4];  // the draw buffer's and the culled indices', low word first
    } constants{};
    for (uint32_t k = 0; k < kMeshletDrawBatches; ++k) constants.batchFirst[k] = p.draws->batchFirst[k];
    constants.instanceCount = n;
    constants.cullTriangles = cull ? 1u : 0u;
    constants.addresses[0] = uint32_t(drawAddress);
    constants.addresses[1] = uint32_t(drawAddress >> 32);
    constants.addresses[2] = uint32_t(culledAddress);
    constants.addresses[3] = uint32_t(culledAddress >> 32);
    GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, mArgumentsPipeline, &constants, sizeof constants);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mArgumentsPipeline, "_ClassificationBufferRW", classification);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mArgumentsPipeline, "_IndDrawBuffRW", p.draws->counts);
    GraphicsAPI::cmdb_dispatch(cmdb, mArgumentsPipeline, 1, views, 1, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, p.draws->counts);
    // The scatter reads the first slots the arguments program wrote into the classification buffer.
    GraphicsAPI::cmdb_barrier_buffer(cmdb, classification);

    ComputeShader* scatter = cull ? mTriangleScatterPipeline : mScatterPipeline;
    bind_meshlets(scatter);
    GraphicsAPI::cmdb_dispatch_indirect(cmdb, scatter, pending, 0, true);
    // The draws read the records and the culled indices the scatter wrote through their
    // addresses: the buffer barriers order those writes as they would bound ones.
    GraphicsAPI::cmdb_barrier_buffer(cmdb, p.draws->draws);
    if (cull) GraphicsAPI::cmdb_barrier_buffer(cmdb, p.draws->culledIndices);
    // The next classification may take the same buffer from the pool: its writes wait for the
    // scatter's reads (the same barrier command as the one above).
    GraphicsAPI::cmdb_barrier_buffer(cmdb, classification);

    // The lists are read by the scatter alone: the next classification's clearing copy waits for it
    // (the same barrier command as the one above).
    GraphicsAPI::cmdb_barrier_buffer(cmdb, pending);
    p.pool->release(handle);
    p.pool->release(pendingHandle);
    return true;
}

}  // namespace qel
