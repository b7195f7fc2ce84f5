#version 460
// Interop transform: the current environment's shared data applied to the scene on the GPU.
//   RIGID:         one thread per rigid slot; pose -> entity record and TLAS instance transform.
//   DEFORM_VERTEX: one thread per vertex of one deformable object; position and uv -> "Vertices".
//   DEFORM_INDEX:  one thread per triangle of one deformable object; indices -> "Meshlets".
//   CAMERA:        one thread per scene camera; pose -> camera record.
//   RIGID_CAMERA:  the rigid and camera passes in one dispatch.
// Each runs as rows along z (cmdb_dispatch_rows), the thread's flat index
// QEL_FLAT_INVOCATION(gl_WorkGroupID.z), and ends past its count.
//
// Shared arrays are tightly packed and environment-major: float3 positions (12 bytes), quaternion
// rotations (x, y, z, w; 16 bytes), float2 uvs (one block for all environments), uint3 triangles.
// Deformable triangle indices are local to their object (0 is the object's first vertex); a
// triangle naming a vertex past the object's vertex count is written degenerate.
#extension GL_EXT_scalar_block_layout : require
#include "bindings.glsl"
#include "entity_data.glsl"
#include "gpu_camera.glsl"
#include "instance_data.glsl"

QEL_PUSH_WORDS

const uint kUnmapped = 0xFFFFFFFFu;

// The engine's rotation rows of a unit quaternion (row-vector convention: v' = v * R).
mat3 rotation_rows(vec4 q) {
    float len = length(q);
    if (len > 0.0) q /= len;
    float x = q.x, y = q.y, z = q.z, w = q.w;
    // GLSL constructors fill columns: column i of the result holds row i, so R[i] reads as row i.
    return (mat3(1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y + w * z), 2.0 * (x * z - w * y),
                          2.0 * (x * y - w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z + w * x),
                          2.0 * (x * z + w * y), 2.0 * (y * z - w * x), 1.0 - 2.0 * (x * x + y * y)));
}

#if !defined(RIGID) && !defined(DEFORM_VERTEX) && !defined(DEFORM_INDEX) && !defined(CAMERA) && !defined(RIGID_CAMERA)
#error "interop_transform.comp: no program chosen"
#endif

#if defined(RIGID) || defined(RIGID_CAMERA)
layout(local_size_x = 32) in;
layout(set = 0, binding = 0, std430) readonly buffer _IndirectionBuffer { uint slotEntity[]; };
layout(set = 0, binding = 1, scalar) readonly buffer _RigidPositionBuffer { vec3 rigidPositions[]; };
layout(set = 0, binding = 2, scalar) readonly buffer _RigidRotationBuffer { vec4 rigidRotations[]; };
// TLAS instance records, 16 words each: words 0-11 the 3 x 4 row-major transform (column-vector
// form: the transpose of the engine's matrix without its fourth column), then index, mask,
// binding offset, flags and the BLAS address, which this pass keeps.
layout(set = 0, binding = 3, std430) buffer _RTInstanceDataRW { float instanceWords[]; };
layout(set = 0, binding = 4, scalar, row_major) buffer _EntityBufferRW { EntityData entities[]; };

// Slot `slot` of `count`, the environment's elements from `first` on.
void rigid_pose(uint slot, uint count, uint first) {
    if (slot >= count) return;
    uint entity = slotEntity[slot];
    if (entity == kUnmapped || entity >= uint(entities.length())) return;
    vec3 position = rigidPositions[first + slot];
    mat3 r = rotation_rows(rigidRotations[first + slot]);
    vec3 scale = entities[entity].scale;
    // float4x4_from_trs: rows 0-2 the rotation rows times the scale, row 3 the translation.
    mat4 m = mat4(1.0);
    m[0] = vec4(r[0] * scale.x, 0.0);
    m[1] = vec4(r[1] * scale.y, 0.0);
    m[2] = vec4(r[2] * scale.z, 0.0);
    m[3] = vec4(position, 1.0);
    // m[i] above is row i of the engine's matrix; the buffer is declared row_major, so the value
    // stored must be the matrix whose row i is m[i]: the transpose of the column-built m.
    mat4 objectToWorld = transpose(m);
    entities[entity].objectToWorld = objectToWorld;
    // The inverse of a singular matrix (a zero scale) is stored as zero, as on the CPU.
    bool singular = scale.x == 0.0 || scale.y == 0.0 || scale.z == 0.0;
    entities[entity].worldToObject = singular ? mat4(0.0) : inverse(objectToWorld);
    if (uint(instanceWords.length()) < (entity + 1u) * 16u) return;
    uint base = entity * 16u;
    for (uint c = 0u; c < 4u; ++c) {
        instanceWords[base + c] = m[c].x;
        instanceWords[base + 4u + c] = m[c].y;
        instanceWords[base + 8u + c] = m[c].z;
    }
}
#endif

#if defined(RIGID)
// Push: word 0 slot count, word 1 first element of the environment.
void main() { rigid_pose(QEL_FLAT_INVOCATION(gl_WorkGroupID.z), pc.words[0], pc.words[1]); }
#endif

#if defined(DEFORM_VERTEX) || defined(DEFORM_INDEX)
// Push (one block per object): 0 object count, 1 vertices and 2 triangles per environment,
// 3 environment vertex base, 4 environment triangle base, 5 entity index, 6 object first vertex,
// 7 entity vertex count, 8 object first triangle, 9 entity triangle count, 10 active triangles.
#if defined(DEFORM_VERTEX)
layout(local_size_x = 32) in;
layout(set = 0, binding = 0, scalar) readonly buffer _DeformablePositionBuffer { vec3 deformPositions[]; };
layout(set = 0, binding = 1, scalar) readonly buffer _DeformableUVBuffer { vec2 deformUVs[]; };
layout(set = 0, binding = 2, scalar, row_major) readonly buffer _EntityBuffer { EntityData entities[]; };
#include "mesh_vertex.glsl"
layout(set = 0, binding = 3, scalar) buffer _VertexBufferRW { MeshVertex vertices[]; };

void main() {
    uint i = QEL_FLAT_INVOCATION(gl_WorkGroupID.z);
    if (i >= pc.words[7]) return;
    uint firstVertex = entities[pc.words[5]].firstVertexBlock * 128u;
    uint v = firstVertex + i;
    if (v >= uint(vertices.length())) return;
    vertices[v].position = deformPositions[pc.words[3] + pc.words[6] + i];
    vertices[v].uv = deformUVs[pc.words[6] + i];
}
#else
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, scalar, row_major) readonly buffer _EntityBuffer { EntityData entities[]; };
layout(set = 0, binding = 1, scalar) readonly buffer _InstanceBuffer { InstanceData instances[]; };
layout(set = 0, binding = 2, scalar) readonly buffer _DeformableIndexBuffer { uvec3 deformTriangles[]; };
layout(set = 0, binding = 3, std430) buffer _MeshletBufferRW { uint meshletIndices[]; };

void main() {
    uint t = QEL_FLAT_INVOCATION(gl_WorkGroupID.z);
    if (t >= pc.words[9]) return;
    EntityData entity = entities[pc.words[5]];
    uint meshletSlot = t / 64u;
    if (meshletSlot >= entity.meshletCount) return;
    uint firstVertex = entity.firstVertexBlock * 128u;
    // Inactive triangles (past the active count) and triangles naming a vertex outside the object
    // collapse onto the object's first vertex: they cover nothing and are skipped by the
    // connectivity build.
    uvec3 tri = uvec3(0u);
    if (t < pc.words[10]) {
        tri = deformTriangles[pc.words[4] + pc.words[8] + t];
        if (any(greaterThanEqual(tri, uvec3(pc.words[7])))) tri = uvec3(0u);
    }
    uint meshlet = instances[entity.firstInstance + meshletSlot].meshletIndex;
    uint base = meshlet * 192u + (t % 64u) * 3u;
    if (base + 2u >= uint(meshletIndices.length())) return;
    meshletIndices[base] = firstVertex + tri.x;
    meshletIndices[base + 1u] = firstVertex + tri.y;
    meshletIndices[base + 2u] = firstVertex + tri.z;
}
#endif

#endif

#if defined(CAMERA) || defined(RIGID_CAMERA)
#if defined(RIGID_CAMERA)
#define CAMERA_BINDING 5  // after the rigid pass's
#else
#define CAMERA_BINDING 0
layout(local_size_x = 32) in;
#endif
layout(set = 0, binding = CAMERA_BINDING, scalar) readonly buffer _CameraPositionBuffer { vec3 cameraPositions[]; };
layout(set = 0, binding = CAMERA_BINDING + 1, scalar) readonly buffer _CameraRotationBuffer { vec4 cameraRotations[]; };
layout(set = 0, binding = CAMERA_BINDING + 2, scalar, row_major) buffer _CameraBufferRW { GPUCamera cameras[]; };

// The value of a binary16 bit pattern (bits 0-15).
float half_bits(uint h) {
    uint exponent = (h >> 10) & 0x1Fu;
    uint mantissa = h & 0x3FFu;
    float magnitude;
    if (exponent == 0u) {
        magnitude = float(mantissa) * exp2(-24.0);
    } else {
        magnitude = uintBitsToFloat(exponent == 31u ? (0x7F800000u | (mantissa << 13))
                                                    : (((exponent + 112u) << 23) | (mantissa << 13)));
    }
    return (h & 0x8000u) != 0u ? -magnitude : magnitude;
}

// Scene camera `c` of `count`, the environment's elements from `first` on.
void camera_pose(uint c, uint count, uint first) {
    // The main camera (the last slot) is never written: c stays below the scene camera count.
    if (c >= count || c + 1u >= uint(cameras.length())) return;
    vec4 q = cameraRotations[first + c];
    cameras[c].position = cameraPositions[first + c];
    // The matrices follow the packed rotation, as the CPU packing does. The halves are decoded by
    // hand: compilers may fold unpackHalf2x16(packHalf2x16(x)) back to x.
    uint xy = packHalf2x16(q.xy), zw = packHalf2x16(q.zw);
    vec4 packed = vec4(half_bits(xy & 0xFFFFu), half_bits(xy >> 16), half_bits(zw & 0xFFFFu), half_bits(zw >> 16));
    mat3 r = rotation_rows(packed);
    cameras[c].rotationXY = xy;
    cameras[c].rotationZW = zw;
    mat4 rotation = transpose(mat4(vec4(r[0], 0.0), vec4(r[1], 0.0), vec4(r[2], 0.0), vec4(0.0, 0.0, 0.0, 1.0)));
    mat4 viewProjection = rotation * cameras[c].projection;
    cameras[c].rotation = rotation;
    cameras[c].viewProjection = viewProjection;
    cameras[c].inverseViewProjection = inverse(viewProjection);
}
#endif

#if defined(CAMERA)
// Push: word 0 scene camera count, word 1 first element of the environment.
void main() { camera_pose(QEL_FLAT_INVOCATION(gl_WorkGroupID.z), pc.words[0], pc.words[1]); }
#endif

#if defined(RIGID_CAMERA)
// Both passes in one dispatch: y = 0 of the grid the rigid slots, y = 1 the scene cameras, each
// over the rows along z of the longer count. Push: words 0 and 1 the rigid pass's, words 2 and 3
// the camera pass's.
void main() {
    const uint i = QEL_FLAT_INVOCATION(gl_WorkGroupID.z);
    if (gl_WorkGroupID.y == 0u) {
        rigid_pose(i, pc.words[0], pc.words[1]);
    } else {
        camera_pose(i, pc.words[2], pc.words[3]);
    }
}
#endif
