// The records the GPU bridge hands to the rendering server: SceneReference, which names one node of
// the loaded scene (an interop slot's target, or what a ray or a pick hit), and BridgeSceneBuffers,
// the buffers Vulkan shares with CUDA with their counts.
//
// Both are plain data copied by bytes. The buffers belong to the bridge: the rendering server and
// its components use them only between RenderingServer::bind_interop_buffers and the bridge's next
// allocation or shutdown.
#pragma once

#include <cstdint>

#include "core/string_cache.h"

namespace qel {

struct GraphicsBuffer;

inline constexpr uint64_t kNoTargetUUID = 0xFFFFFFFFFFFFFFFFull;

// One node of a loaded scene: the asset it belongs to and its interned name (0: no name).
struct SceneReference {
    uint64_t targetUUID = kNoTargetUUID;
    StringId nodeName = 0;
};
static_assert(sizeof(SceneReference) == 16);

// The shared buffers (null when not created) and the counts they were sized by. Per-environment
// buffers hold one block per environment, environment-major; the UV buffer is one block shared by
// every environment. The interop slots are the rigid slots followed by the deformable objects, so
// deformable object d drives slot deformEntityOffset + d.
struct BridgeSceneBuffers {
    uint32_t numEnvs = 1;
    GraphicsBuffer* rigidPositionBuffer = nullptr;  // "Mesh Position Buffer", float3 per slot
    GraphicsBuffer* rigidRotationBuffer = nullptr;  // "Mesh Rotation Buffer", quaternion per slot
    uint32_t numRigidGeom = 0;                      // rigid slots per environment
    GraphicsBuffer* deformVertexPositionBuffer = nullptr;   // "Deform Vertex Position Buffer", float3
    GraphicsBuffer* deformVertexUVsBuffer = nullptr;        // "Deform Vertex UVs Buffer", float2
    GraphicsBuffer* deformTriangleIndicesBuffer = nullptr;  // "Deform Triangle Indices Buffer", uint3
    uint32_t numDeformObjects = 0;
    uint32_t deformEntityOffset = 0;  // = numRigidGeom
    uint32_t numDeformVertices = 0;   // per environment
    uint32_t numDeformTriangles = 0;  // per environment
    GraphicsBuffer* cameraPositionBuffer = nullptr;  // "Camera Position Buffer", float3
    GraphicsBuffer* cameraRotationBuffer = nullptr;  // "Camera Rotation Buffer", quaternion
    GraphicsBuffer* colorBuffer = nullptr;           // "Camera Color Buffer", packed RGB8 images
    uint64_t colorBufferSize = 0;                    // bytes of the packed colour buffer
};

}  // namespace qel
