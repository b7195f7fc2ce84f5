#version 460
// Deformable geometry: per-vertex connectivity of the dynamic meshes, and the per-frame schedule
// that derives normals and tangents of their vertices from the current positions and uvs.
//   CLEAR               one group per 128-vertex block: empty records, zero face counters
//   BUILD               one group per meshlet of a dynamic entity (push word 0: its first
//                       instance record): each triangle registers its three corners
//   SCHEDULE_RESET      the two indirect dispatches: (0, 1, 1) vertex blocks, (0, 1, 1) meshlets
//   SCHEDULE_LIST       one thread per entity (push word 0: entity count): a dynamic entity
//                       appends its vertex blocks and instance records to the schedules
//   SCHEDULE_TRIANGLES  one group per scheduled instance record, one thread per triangle
//   SCHEDULE_VERTICES   one group per scheduled vertex block, one thread per vertex
// The programs over a count run as rows along z (QEL_FLAT_GROUP(gl_WorkGroupID.z)): CLEAR, BUILD
// and SCHEDULE_LIST as cmdb_dispatch_rows records them, the last two as SCHEDULE_LIST grows their
// records; each ends past its count, which the last row may run past.
// Record layouts and the connectivity overflow policy: include/deformation_records.glsl.
#extension GL_EXT_scalar_block_layout : require
#include "bindings.glsl"
#include "deformation_records.glsl"
#include "entity_data.glsl"
#include "instance_data.glsl"
#include "mesh_vertex.glsl"

#if defined(CLEAR)
layout(local_size_x = 128) in;
layout(set = 0, binding = 0, std430) buffer _ConnectivityBufferRW { uint connectivity[]; };
layout(set = 0, binding = 1, std430) buffer _FaceCounterBufferRW { uint faceCounters[]; };

void main() {
    uint v = QEL_FLAT_INVOCATION(gl_WorkGroupID.z);
    if (v >= uint(faceCounters.length())) return;
    faceCounters[v] = 0u;
    for (uint s = 0u; s < kConnectivitySlots; ++s) connectivity[v * kConnectivitySlots + s] = kNoCorner;
}

#elif defined(BUILD)
layout(local_size_x = 64) in;
QEL_PUSH_WORDS
layout(set = 0, binding = 0, std430) buffer _FaceCounterBufferRW { uint faceCounters[]; };
layout(set = 0, binding = 1, std430) readonly buffer _MeshletBuffer { uint meshletIndices[]; };
layout(set = 0, binding = 2, scalar) readonly buffer _InstanceBuffer { InstanceData instances[]; };
layout(set = 0, binding = 3, std430) buffer _ConnectivityBufferRW { uint connectivity[]; };

// Keeps the eight smallest references of the vertex, sorted: each slot takes the smaller of its
// value and the carried one, the larger goes on; an empty slot (0xFFFFFFFF) ends the carry.
void insert_corner(uint v, uint reference) {
    uint carried = reference;
    for (uint s = 0u; s < kConnectivitySlots && carried != kNoCorner; ++s) {
        uint previous = atomicMin(connectivity[v * kConnectivitySlots + s], carried);
        carried = max(previous, carried);
    }
}

// Push words: 0 the entity's first instance record, 1 its meshlet count (one workgroup each).
void main() {
    const uint meshlet = QEL_FLAT_GROUP(gl_WorkGroupID.z);
    if (meshlet >= pc.words[1]) return;
    uint instance = pc.words[0] + meshlet;
    uint t = gl_LocalInvocationID.x;
    if (instance >= uint(instances.length())) return;
    uint base = instances[instance].meshletIndex * 192u + t * 3u;
    if (base + 2u >= uint(meshletIndices.length())) return;
    uvec3 tri = uvec3(meshletIndices[base], meshletIndices[base + 1u], meshletIndices[base + 2u]);
    // Degenerate triangles (padding, inactive, out of range) belong to no vertex.
    if (tri.x == tri.y || tri.y == tri.z || tri.x == tri.z) return;
    uint vertexCount = uint(faceCounters.length());
    if (any(greaterThanEqual(tri, uvec3(vertexCount)))) return;
    uint reference = (instance << 8) | (t << 2);
    for (uint c = 0u; c < 3u; ++c) {
        atomicAdd(faceCounters[tri[c]], 1u);
        insert_corner(tri[c], reference | c);
    }
}

#elif defined(SCHEDULE_RESET)
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, std430) buffer _IndirectArgsBufferRW { uint args[]; };

void main() {
    args[0] = 0u;  // vertex blocks of pass 4
    args[1] = 1u;
    args[2] = 1u;
    args[3] = 0u;  // meshlets of pass 3
    args[4] = 1u;
    args[5] = 1u;
    args[6] = 0u;  // vertex blocks listed
    args[7] = 0u;  // meshlets listed
}

#elif defined(SCHEDULE_LIST)
layout(local_size_x = 32) in;
QEL_PUSH_WORDS
layout(set = 0, binding = 0, scalar, row_major) readonly buffer _EntityBuffer { EntityData entities[]; };
layout(set = 0, binding = 1, std430) buffer _IndirectArgsBufferRW { uint args[]; };
layout(set = 0, binding = 2, std430) buffer _VertexScheduleBufferRW { uint vertexSchedule[]; };
layout(set = 0, binding = 3, std430) buffer _InstanceScheduleBufferRW { uint instanceSchedule[]; };

// The dispatch at args[at] launches at least `groups` groups: x and rows (along z) grow with it as
// dispatch_rows sizes them.
void grow_dispatch(uint at, uint groups) {
    if (groups == 0u) return;
    atomicMax(args[at], min(groups, kDispatchRowGroups));
    atomicMax(args[at + 2u], (groups - 1u) / kDispatchRowGroups + 1u);
}

void main() {
    uint e = QEL_FLAT_INVOCATION(gl_WorkGroupID.z);
    if (e >= pc.words[0] || e >= uint(entities.length())) return;
    EntityData entity = entities[e];
    if (entity.dynamicMesh != 1u) return;
    // The schedules hold one entry per vertex block and per instance record of the scene, so the
    // sums of the dynamic entities fit; the bounds below only guard records that lie.
    uint blocks = entity.vertexBlockCount;
    uint firstBlock = atomicAdd(args[6], blocks);
    grow_dispatch(0u, firstBlock + blocks);
    for (uint i = 0u; i < blocks && firstBlock + i < uint(vertexSchedule.length()); ++i) {
        vertexSchedule[firstBlock + i] = entity.firstVertexBlock + i;
    }
    uint meshlets = entity.meshletCount;
    uint firstMeshlet = atomicAdd(args[7], meshlets);
    grow_dispatch(3u, firstMeshlet + meshlets);
    for (uint i = 0u; i < meshlets && firstMeshlet + i < uint(instanceSchedule.length()); ++i) {
        instanceSchedule[firstMeshlet + i] = entity.firstInstance + i;
    }
}

#elif defined(SCHEDULE_TRIANGLES)
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) readonly buffer _ScheduleBuffer { uint schedule[]; };
layout(set = 0, binding = 1, scalar) readonly buffer _InstanceBuffer { InstanceData instances[]; };
layout(set = 0, binding = 2, std430) readonly buffer _MeshletBuffer { uint meshletIndices[]; };
layout(set = 0, binding = 3, scalar) readonly buffer _VertexBuffer { MeshVertex vertices[]; };
layout(set = 0, binding = 4, scalar) buffer _DeformationBufferRW { DeformationRecord records[]; };
// Word 7: the meshlets listed (the dispatch's rows may run past them).
layout(set = 0, binding = 5, std430) readonly buffer _IndirectArgsBuffer { uint args[]; };

// The angle at p between the directions to a and b, in [0, pi/2] (the CPU's corner_angle).
float corner_angle(vec3 p, vec3 a, vec3 b) {
    vec3 u = a - p;
    vec3 w = b - p;
    float lu = length(u);
    float lw = length(w);
    if (!(lu > 1.1920929e-7) || !(lw > 1.1920929e-7)) return 0.0;
    return acos(clamp(dot(u, w) / (lu * lw), 0.0, 1.0));
}

void main() {
    uint slot = QEL_FLAT_GROUP(gl_WorkGroupID.z);
    uint t = gl_LocalInvocationID.x;
    if (slot >= args[7] || slot >= uint(schedule.length())) return;
    uint instance = schedule[slot];
    uint recordIndex = instance * kMeshletTriangles + t;
    if (recordIndex >= uint(records.length()) || instance >= uint(instances.length())) return;
    DeformationRecord record;
    record.normal = vec3(0.0);
    record.tangent = vec3(0.0);
    record.angles01 = 0u;
    record.angle2 = 0u;
    uint base = instances[instance].meshletIndex * 192u + t * 3u;
    uvec3 tri = uvec3(0u);
    if (base + 2u < uint(meshletIndices.length())) {
        tri = uvec3(meshletIndices[base], meshletIndices[base + 1u], meshletIndices[base + 2u]);
    }
    bool valid = tri.x != tri.y && tri.y != tri.z && tri.x != tri.z &&
                 all(lessThan(tri, uvec3(uint(vertices.length()))));
    if (valid) {
        vec3 p0 = vertices[tri.x].position, p1 = vertices[tri.y].position, p2 = vertices[tri.z].position;
        vec2 t0 = vertices[tri.x].uv, t1 = vertices[tri.y].uv, t2 = vertices[tri.z].uv;
        vec3 n = cross(p1 - p0, p2 - p0);
        float len = length(n);
        if (len > 1.1920929e-7) {
            record.normal = n / len;
            record.angles01 = packHalf2x16(vec2(corner_angle(p0, p1, p2), corner_angle(p1, p2, p0)));
            record.angle2 = packHalf2x16(vec2(corner_angle(p2, p0, p1), 0.0)) & 0xFFFFu;
        }
        // Texture-space tangent: dP/du from the two edges and their uv differences.
        vec3 e1 = p1 - p0, e2 = p2 - p0;
        vec2 d1 = t1 - t0, d2 = t2 - t0;
        float det = d1.x * d2.y - d1.y * d2.x;
        if (det != 0.0) record.tangent = (e1 * d2.y - e2 * d1.y) / det;
    }
    records[recordIndex] = record;
}

#elif defined(SCHEDULE_VERTICES)
layout(local_size_x = 128) in;
layout(set = 0, binding = 0, std430) readonly buffer _ScheduleBuffer { uint schedule[]; };
layout(set = 0, binding = 1, scalar) readonly buffer _DeformationBuffer { DeformationRecord records[]; };
layout(set = 0, binding = 2, std430) readonly buffer _ConnectivityBuffer { uint connectivity[]; };
layout(set = 0, binding = 3, scalar) buffer _VertexBufferRW { MeshVertex vertices[]; };
// Word 6: the vertex blocks listed (the dispatch's rows may run past them).
layout(set = 0, binding = 4, std430) readonly buffer _IndirectArgsBuffer { uint args[]; };

// The first column of orthonormal_basis(n), the CPU's stand-in tangent.
vec3 basis_tangent(vec3 n) {
    float s = n.z >= 0.0 ? 1.0 : -1.0;
    float c = 1.0 / (s + n.z);
    return vec3(s * n.x * n.x * c - 1.0, s * n.x * n.y * c, s * n.x);
}

void main() {
    uint slot = QEL_FLAT_GROUP(gl_WorkGroupID.z);
    if (slot >= args[6] || slot >= uint(schedule.length())) return;
    uint v = schedule[slot] * kVertexBlockSize + gl_LocalInvocationID.x;
    if (v >= uint(vertices.length()) || (v + 1u) * kConnectivitySlots > uint(connectivity.length())) return;
    vec3 normalSum = vec3(0.0);
    float weightSum = 0.0;
    vec3 tangentSum = vec3(0.0);
    uint used = 0u;
    for (uint s = 0u; s < kConnectivitySlots; ++s) {
        uint reference = connectivity[v * kConnectivitySlots + s];
        if (reference == kNoCorner) break;
        uint recordIndex = reference >> 2;
        if (recordIndex >= uint(records.length())) continue;
        DeformationRecord record = records[recordIndex];
        uint corner = reference & 3u;
        float angle = corner == 0u ? unpackHalf2x16(record.angles01).x
                    : corner == 1u ? unpackHalf2x16(record.angles01).y
                                   : unpackHalf2x16(record.angle2).x;
        normalSum += record.normal * angle;
        weightSum += angle;
        tangentSum += record.tangent;
        ++used;
    }
    // Vertices no triangle uses (padding, unused by the mesh) keep what they hold.
    if (used == 0u) return;
    vec3 normal = weightSum > 0.0 ? normalize(normalSum / weightSum) : vec3(0.0);
    vec3 tangent = length(tangentSum) > 0.0 ? normalize(tangentSum) : basis_tangent(normal);
    if (any(isnan(tangent))) tangent = vec3(0.0);
    vertices[v].normal = normal;
    vertices[v].tangent = tangent;
}

#else
#error "deformation.comp: no program chosen"
#endif
