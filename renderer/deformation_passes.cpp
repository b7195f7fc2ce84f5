/*
 * Records the compute work that deforms dynamic meshes. One recording clears and rebuilds the
 * connectivity between vertices and triangles; the other runs four passes that reset the dispatch
 * arguments, list the scheduled vertex blocks and instances, compute per-triangle records and
 * rewrite the vertices from them. The last pass reads the connectivity, so it must have been built
 * earlier. Each pass feeds a later one through buffers, with a barrier between writer and reader.
 * The pipelines are made beforehand and passed in; scratch buffers are borrowed from the pool for
 * one recording.
 */
#include "renderer/deformation_passes.h"

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/transient_pool.h"
#include "renderer/library_programs.h"

namespace qel {

namespace {

constexpr const char* kCategory = "Deformation";
// Two (x, y, z) triples, vertex blocks then meshlets, each with its rows along z (dispatch_rows);
// then the counts listed of each.
constexpr uint32_t kIndirectArgsBytes = 32;
// Skips the vertex blocks' triple: three uint32 group counts are 12 bytes. Two triples and two
// counts make the 32 above.
constexpr uint64_t kMeshletArgsOffset = 12;

}  // namespace

bool create_deformation_pipelines(GraphicsDevice* device, DeformationPipelines& pipelines) {
    // Calling again on a filled struct frees the old programs first instead of losing their
    // pointers.
    release_deformation_pipelines(pipelines);
    pipelines.connectivityClear = create_library_compute(device, kConnectivityClearShaderIndex);
    pipelines.connectivityBuild = create_library_compute(device, kConnectivityBuildShaderIndex);
    bool ok = pipelines.connectivityClear != nullptr && pipelines.connectivityBuild != nullptr;
    for (uint32_t i = 0; i < 4; ++i) {
        pipelines.schedule[i] = create_library_compute(device, kScheduleShaderIndex + i);
        // The test comes after the creation, so the loop tries the remaining programs even after a
        // failure. Programs that were made stay in the struct until release_deformation_pipelines.
        ok = ok && pipelines.schedule[i] != nullptr;
    }
    if (!ok) QEL_LOG_ERROR(kCategory, "Failed to create the deformable geometry programs.");
    return ok;
}

void release_deformation_pipelines(DeformationPipelines& pipelines) {
    release_compute_pipeline(pipelines.connectivityClear);
    release_compute_pipeline(pipelines.connectivityBuild);
    for (ComputeShader*& pipeline : pipelines.schedule) release_compute_pipeline(pipeline);
}

void record_connectivity_build(CommandBuffer* cmdb, const DeformationPipelines& pipelines,
                               const DeformationBuffers& buffers, const DynamicEntityRange* entities, uint32_t count) {
    if (buffers.vertexCount == 0 || buffers.connectivity == nullptr || buffers.faceCounters == nullptr) return;
    if (pipelines.connectivityClear == nullptr || pipelines.connectivityBuild == nullptr) return;
    const float4 white(1, 1, 1, 1);
    GraphicsAPI::cmdb_begin_debug_label(cmdb, "Build Connectivity", &white);
    ComputeShader* clear = pipelines.connectivityClear;
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, clear, "_ConnectivityBufferRW", buffers.connectivity);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, clear, "_FaceCounterBufferRW", buffers.faceCounters);
    // The clear covers whole vertex blocks: the division truncates, so vertexCount has to be a
    // multiple of kDeformVertexBlockSize.
    GraphicsAPI::cmdb_dispatch_rows(cmdb, clear, buffers.vertexCount / kDeformVertexBlockSize, 1, true);
    // The build continues from the cleared contents, so the clear must be finished before its
    // first dispatch.
    GraphicsAPI::cmdb_barrier_buffer(cmdb, buffers.faceCounters);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, buffers.connectivity);
    ComputeShader* build = pipelines.connectivityBuild;
    for (uint32_t i = 0; i < count; ++i) {
        // An entity without meshlets would be an empty dispatch; skipping it adds nothing to the
        // connectivity the clear left.
        if (entities[i].meshletCount == 0 || buffers.meshlets == nullptr || buffers.instances == nullptr) continue;
        // The entity's range reaches the program as constants: the first instance record, then the
        // meshlet count, which is also the number of groups dispatched below.
        const uint32_t words[2] = {entities[i].firstInstance, entities[i].meshletCount};
        GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, build, words, sizeof words);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, build, "_FaceCounterBufferRW", buffers.faceCounters);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, build, "_MeshletBuffer", buffers.meshlets);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, build, "_InstanceBuffer", buffers.instances);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, build, "_ConnectivityBufferRW", buffers.connectivity);
        GraphicsAPI::cmdb_dispatch_rows(cmdb, build, entities[i].meshletCount, 1, true);
        // The next entity's triangles may share vertices with this one's: their atomics must see
        // these writes.
        GraphicsAPI::cmdb_barrier_buffer(cmdb, buffers.connectivity);
        GraphicsAPI::cmdb_barrier_buffer(cmdb, buffers.faceCounters);
    }
    GraphicsAPI::cmdb_end_debug_label(cmdb);
}

// Returns false only before anything is recorded: the checks and the acquisition all come ahead of
// the first command. True means all four passes are in the command buffer.
bool record_schedule_instances(CommandBuffer* cmdb, const DeformationPipelines& pipelines,
                               const DeformationBuffers& buffers, TransientPool& pool) {
    for (ComputeShader* pipeline : pipelines.schedule) {
        if (pipeline == nullptr) return false;
    }
    if (buffers.vertices == nullptr || buffers.meshlets == nullptr || buffers.instances == nullptr ||
        buffers.entities == nullptr || buffers.connectivity == nullptr || buffers.vertexCount == 0 ||
        buffers.instanceCount == 0 || buffers.entityCount == 0) {
        return false;
    }
    // Pass 3 binds all N x 2048 bytes of deformation records at once.
    const uint64_t deformationBytes = uint64_t(buffers.instanceCount) * kDeformationBytesPerInstance;
    // The second limit keeps the cast to uint32_t below exact: at 2048 bytes each, 2097151
    // instances fit, while 2097152 give 4294967296, one past the range. The product is taken in 64
    // bits so that it cannot wrap before this test.
    if (deformationBytes > buffers.storageBindingLimit || deformationBytes > 0xFFFFFFFFull) {
        QEL_LOG_ERROR(kCategory,
                      "The scene's %u instance records need %llu bytes of deformation records, more than one storage "
                      "binding covers (%llu bytes); the dynamic meshes are not updated.",
                      buffers.instanceCount, (unsigned long long)deformationBytes,
                      (unsigned long long)buffers.storageBindingLimit);
        return false;
    }

    // 1. The four transient buffers.
    TransientHandle vertexSchedule =
        pool.acquire_buffer(buffers.vertexCount / kDeformVertexBlockSize * 4, 4, EBufferFlags::None, EBufferType::GPU);
    // Both schedules are sized for the worst case, every block and every instance listed, at four
    // bytes an entry. How many are really listed is known only on the GPU.
    TransientHandle instanceSchedule =
        pool.acquire_buffer(buffers.instanceCount * 4, 4, EBufferFlags::None, EBufferType::GPU);
    TransientHandle arguments = pool.acquire_buffer(kIndirectArgsBytes, 12, EBufferFlags::Indirect, EBufferType::GPU);
    TransientHandle deformation =
        pool.acquire_buffer(uint32_t(deformationBytes), kDeformationRecordBytes, EBufferFlags::None, EBufferType::GPU);
    // Tested together after all four requests, so a partial failure still falls through to the
    // releases at the end.
    const bool acquired = !vertexSchedule.empty() && !instanceSchedule.empty() && !arguments.empty() &&
                          !deformation.empty();
    if (acquired) {
        GraphicsBuffer* args = arguments.buffer();
        // 2. Pass 1: both dispatches start empty.
        ComputeShader* reset = pipelines.schedule[0];
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, reset, "_IndirectArgsBufferRW", args);
        // A single group does the reset; a pooled buffer may still hold the arguments of an
        // earlier schedule.
        GraphicsAPI::cmdb_dispatch(cmdb, reset, 1, 1, 1, true);
        GraphicsAPI::cmdb_barrier_buffer(cmdb, args);

        // 3. Pass 2: the dynamic entities list their vertex blocks and instance records.
        ComputeShader* list = pipelines.schedule[1];
        const uint32_t entityCount = buffers.entityCount;
        GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, list, &entityCount, sizeof entityCount);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, list, "_EntityBuffer", buffers.entities);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, list, "_IndirectArgsBufferRW", args);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, list, "_VertexScheduleBufferRW", vertexSchedule.buffer());
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, list, "_InstanceScheduleBufferRW", instanceSchedule.buffer());
        // One group per 32 entities, rounded up: 32 entities give 1 group, 33 give 2.
        GraphicsAPI::cmdb_dispatch_rows(cmdb, list, (entityCount + 31) / 32, 1, true);
        // The arguments are read next as indirect dispatch sizes and as a shader buffer, so the
        // listing must be complete before pass 3 starts.
        GraphicsAPI::cmdb_barrier_buffer(cmdb, args);
        GraphicsAPI::cmdb_barrier_buffer(cmdb, vertexSchedule.buffer());
        GraphicsAPI::cmdb_barrier_buffer(cmdb, instanceSchedule.buffer());

        // 4. Pass 3: per-triangle records of every scheduled meshlet.
        ComputeShader* triangles = pipelines.schedule[2];
        // Pass 3 walks the instance schedule, pass 4 the vertex schedule, both under the name
        // _ScheduleBuffer; swapping them would pair a list with the other's group counts.
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, triangles, "_ScheduleBuffer", instanceSchedule.buffer());
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, triangles, "_InstanceBuffer", buffers.instances);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, triangles, "_MeshletBuffer", buffers.meshlets);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, triangles, "_VertexBuffer", buffers.vertices);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, triangles, "_DeformationBufferRW", deformation.buffer());
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, triangles, "_IndirectArgsBuffer", args);
        // Both records hold rows of at most kDispatchRowGroups groups (the list program sizes them).
        GraphicsAPI::cmdb_dispatch_indirect(cmdb, triangles, args, kMeshletArgsOffset, true);
        // Pass 4 gathers these records through the connectivity, possibly from several meshlets,
        // so all of pass 3 has to be done first.
        GraphicsAPI::cmdb_barrier_buffer(cmdb, deformation.buffer());
        // Pass 4 rewrites the vertices pass 3 read.
        GraphicsAPI::cmdb_barrier_buffer(cmdb, buffers.vertices);

        // 5. Pass 4: every scheduled vertex block from its triangles' records.
        ComputeShader* vertices = pipelines.schedule[3];
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, vertices, "_ScheduleBuffer", vertexSchedule.buffer());
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, vertices, "_DeformationBuffer", deformation.buffer());
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, vertices, "_ConnectivityBuffer", buffers.connectivity);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, vertices, "_VertexBufferRW", buffers.vertices);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, vertices, "_IndirectArgsBuffer", args);
        // Offset 0 is the vertex blocks' triple; pass 3 took the meshlets' one.
        GraphicsAPI::cmdb_dispatch_indirect(cmdb, vertices, args, 0, true);
        GraphicsAPI::cmdb_barrier_buffer(cmdb, buffers.vertices);
        // A connectivity build recorded later in the same command buffer rewrites what pass 4 read.
        GraphicsAPI::cmdb_barrier_buffer(cmdb, buffers.connectivity);
        // The next schedule in the same command buffer (another image's PreRender) takes the same
        // buffers from the pool: its writes wait for the reads of passes 3 and 4 and of the
        // indirect arguments.
        for (GraphicsBuffer* b : {vertexSchedule.buffer(), instanceSchedule.buffer(), args, deformation.buffer()})
            GraphicsAPI::cmdb_barrier_buffer(cmdb, b);
    }
    // 6. Back to the pool; they stay pooled for the next frame.
    pool.release(vertexSchedule);
    pool.release(instanceSchedule);
    pool.release(arguments);
    pool.release(deformation);
    return acquired;
}

}  // namespace qel
