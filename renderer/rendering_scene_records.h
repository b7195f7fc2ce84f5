// The rendering scene's per-entity and per-meshlet GPU records, byte for byte as the shaders
// read them (shaders/include/entity_data.glsl, instance_data.glsl). Little-endian, no gaps.
//
// They live in their own namespace: the scene description has a record of its own called
// InstanceData (the per-kind data of an authored instance).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/math_types.h"

namespace qel::scene_gpu {

// Geometry granularity: vertices go in blocks of 128 (every mesh starts on a block and is
// zero-padded to whole blocks), triangles in meshlets of 64 stored as 192 uint32 indices.
inline constexpr uint32_t kVertexBlockSize = 128;
inline constexpr uint32_t kMeshletTriangles = 64;
inline constexpr uint32_t kMeshletIndices = kMeshletTriangles * 3;
inline constexpr uint32_t kMeshletBytes = kMeshletIndices * 4;
inline constexpr uint32_t kNoMaterial = 0xFFFFFFFFu;

// Instance flags, taken from the material record's flags word (which numbers them differently).
inline constexpr uint32_t kInstanceDoubleSided = 1u;  // material sidedness 1
inline constexpr uint32_t kInstanceClip = 2u;         // material clipping 1
inline constexpr uint32_t kInstanceTransparent = 4u;  // material opacity 1

// "Entities" ("_EntityBuffer", "_EntityBufferRW"), one per mesh-instance entity, index = entity
// index = TLAS instance. A new record (array growth) is zero up to byte 160 and all ones after.
struct EntityData {
    float4x4 objectToWorld;  // 0: row-major, row-vector convention
    float4x4 worldToObject;  // 64: inverse of the above, zero when singular
    float3 scale;            // 128
    uint32_t dynamicMesh;    // 140: 1 for a dynamic-mesh entity
    // 144: mesh asset entity: the mesh AssetId (low word first); dynamic mesh: vertex count,
    // maximum triangle count.
    uint32_t meshWords[2];
    uint32_t activeTriangleCount;  // 152: dynamic mesh only, initially the maximum
    uint32_t reserved;             // 156: 0
    uint32_t meshletCount = 0xFFFFFFFFu;      // 160
    uint32_t firstInstance = 0xFFFFFFFFu;     // 164: index of its first InstanceData
    uint32_t vertexBlockCount = 0xFFFFFFFFu;  // 168
    uint32_t firstVertexBlock = 0xFFFFFFFFu;  // 172: first vertex / 128

    void set_mesh_id(uint64_t id) { std::memcpy(meshWords, &id, sizeof id); }
    uint64_t mesh_id() const {
        uint64_t id;
        std::memcpy(&id, meshWords, sizeof id);
        return id;
    }
};
static_assert(sizeof(EntityData) == 176);
static_assert(offsetof(EntityData, worldToObject) == 64);
static_assert(offsetof(EntityData, scale) == 128);
static_assert(offsetof(EntityData, dynamicMesh) == 140);
static_assert(offsetof(EntityData, meshWords) == 144);
static_assert(offsetof(EntityData, activeTriangleCount) == 152);
static_assert(offsetof(EntityData, meshletCount) == 160);
static_assert(offsetof(EntityData, firstVertexBlock) == 172);

// "Instances" ("_InstanceBuffer"), one per meshlet of every entity, grouped by entity in entity
// order and by meshlet within an entity.
struct InstanceData {
    uint32_t entityIndex;    // 0
    uint32_t meshletIndex;   // 4: meshlet in the scene index array (index position / 192)
    uint32_t materialIndex;  // 8: kNoMaterial for none
    uint32_t flags;          // 12: kInstance* bits; 0 without a material
    uint32_t reserved;       // 16: 0
};
static_assert(sizeof(InstanceData) == 20);

}  // namespace qel::scene_gpu
