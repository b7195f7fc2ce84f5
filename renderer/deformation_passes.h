// Deformable geometry on the GPU: the connectivity of the dynamic meshes (which triangles use
// each vertex) and the per-frame schedule that derives the normals and tangents of their
// vertices from the positions and uvs written there (programs 14 to 19). Both only record into
// the given command buffer; the barriers between the passes are recorded with them.
//
// Record layouts (connectivity, deformation) and the connectivity overflow policy are stated
// once, beside the programs, in shaders/include/deformation_records.glsl.
#pragma once

#include <cstdint>

#include "gpu/gpu_types.h"

namespace qel {

class TransientPool;

inline constexpr uint32_t kConnectivityClearShaderIndex = 14;
inline constexpr uint32_t kConnectivityBuildShaderIndex = 15;
inline constexpr uint32_t kScheduleShaderIndex = 16;  // 16 to 19: the four schedule passes
inline constexpr uint32_t kConnectivityRecordBytes = 32;
inline constexpr uint32_t kDeformationRecordBytes = 32;
inline constexpr uint32_t kDeformationBytesPerInstance = 64 * kDeformationRecordBytes;  // one per triangle
inline constexpr uint32_t kDeformVertexBlockSize = 128;
// The range one storage-buffer binding is guaranteed to cover on every device (and all that
// lavapipe covers): the deformation buffer must fit in the device's range, this one by default.
inline constexpr uint64_t kMaxStorageBindingBytes = 128ull * 1024 * 1024;

struct DeformationPipelines {
    ComputeShader* connectivityClear = nullptr;
    ComputeShader* connectivityBuild = nullptr;
    ComputeShader* schedule[4] = {};
};

// The scene buffers the passes read and write, and their element counts.
struct DeformationBuffers {
    GraphicsBuffer* vertices = nullptr;      // "Vertices", V records of 48 bytes
    GraphicsBuffer* meshlets = nullptr;      // "Meshlets", 192 indices per meshlet
    GraphicsBuffer* instances = nullptr;     // "Instances", N records
    GraphicsBuffer* entities = nullptr;      // "Entities", E records
    GraphicsBuffer* connectivity = nullptr;  // "Connectivity", V x 32 bytes
    GraphicsBuffer* faceCounters = nullptr;  // V x 4 bytes
    uint32_t vertexCount = 0;                // V, a multiple of 128
    uint32_t instanceCount = 0;              // N
    uint32_t entityCount = 0;                // E
    uint64_t storageBindingLimit = kMaxStorageBindingBytes;  // the device's range of one binding
};

// A dynamic-mesh entity's instance records.
struct DynamicEntityRange {
    uint32_t firstInstance;
    uint32_t meshletCount;
};

// Creates the six pipelines from the shader library singleton; false (reported) when one is
// missing. Releasing destroys those that exist.
bool create_deformation_pipelines(GraphicsDevice* device, DeformationPipelines& pipelines);
void release_deformation_pipelines(DeformationPipelines& pipelines);

// Clears every connectivity record and face counter, then registers the triangles of the given
// dynamic entities. Nothing without vertices or connectivity buffers.
void record_connectivity_build(CommandBuffer* cmdb, const DeformationPipelines& pipelines,
                               const DeformationBuffers& buffers, const DynamicEntityRange* entities, uint32_t count);

// The four schedule passes over the entities flagged dynamic (decided on the GPU). The transient
// buffers come from `pool` and go back before the call returns. False, recording nothing, when
// a pipeline or buffer is missing or the deformation buffer (N x 2048 bytes) would exceed one
// storage binding (`storageBindingLimit`; reported once per call).
bool record_schedule_instances(CommandBuffer* cmdb, const DeformationPipelines& pipelines,
                               const DeformationBuffers& buffers, TransientPool& pool);

}  // namespace qel
