#version 460
// Classification of the instance records (one per meshlet) into the four draw batches:
//   batch = double-sided (bit 0) + 2 x alpha clipping (bit 1);
// batches 0 and 2 are drawn with back-face culling, 1 and 3 without. The forward draw does
// not blend, so a transparent instance is drawn as an opaque one of its sidedness and clip.
// A meshlet the camera cannot see is left out (cull_meshlet).
//
// Kept meshlets are drawn in runs: a run is the longest sequence of consecutive instance records
// kept in one batch that share entity and material and whose meshlets follow each other in the
// scene's index array, so that one indexed draw covers the whole run (192 indices a meshlet; the
// primitive number within the draw, over 64, is the record's offset from the run's first record).
// Drawing costs mostly per draw on devices that process each draw's vertices serially: a mesh
// nothing culls is one draw.
//
// With the one-batch flag (push constant bit 0, the debug draws) every record goes to batch 0 and
// no meshlet is left out for facing away (those draws show back faces); frustum culling remains.
//
// The classification buffer holds entry 0 (the four batch totals of runs), one entry per group of
// 32 instances (entry 1 + group): the group's four counts of runs, turned by the arguments program
// into the group's first slot in each batch, then the kept batch of every instance record (one
// word each, 4 an entry, from entry 1 + groups). The scatter then writes each run's draw record
// once, in instance order within its batch, so the records are the same on every device. Batch
// k's records start at slot batchFirst[k] of the draw buffer (the number of instance records of
// the batches before it, counted by the caller), whatever is culled.
//
// Several views are classified at once, one per workgroup row (gl_WorkGroupID.y = view): each
// view has a classification buffer region of its own (view_entries entries), its draw records
// from slot view x instanceCount of the draw buffer (batchFirst[k] added), its four counts from
// count 4 x view. View v reads the camera record viewCameras[v] and the instance and entity
// records of its state, stateBase + its 4 bits of viewStates: state s's records start at record
// s x instanceCount of "_InstanceBuffer" and s x entityCount of "_EntityBuffer" (copies the caller
// took of several scene states; one state reads the scene's own records). A span of more views
// than the table holds is classified in several such dispatches, each with buffers of its own and
// the state of its first view as its base. The draw records keep the scene's instance and entity
// indices.
//   INIT:      clears the totals (one group a view).
//   CLASSIFY:  stores each record's kept batch, counts each group's runs per batch; adds them to
//              the totals.
//   ARGUMENTS: writes the four draw counts and each group's first slots (one group a view, one
//              thread per batch).
//   SCATTER:   writes each run's MeshletDraw record at its slot.
#include "bindings.glsl"
#include "global_constants.glsl"
#include "instance_data.glsl"
#include "gpu_camera.glsl"
#include "meshlet_bounds.glsl"
#include "meshlet_draw.glsl"

layout(set = 0, binding = 0, std430) buffer _ClassificationBufferRW { uvec4 entries[]; };

// The entries of one view's region: the totals, one per group of 32 records, one per 4 records.
uint view_entries(uint instanceCount) { return 1u + (instanceCount + 31u) / 32u + (instanceCount + 3u) / 4u; }

#if defined(CLASSIFY) || defined(SCATTER)
const uint kMaxViews = 8u;
// The camera slots are read through the push constants, indexed by the workgroup row (the same
// for the whole workgroup, as push-constant array indices must be): compilers that take
// push-constant values as uniform then load the camera record once per group of invocations.
layout(push_constant) uniform PushConstants {
    uint flags;
    uint viewStates;
    uint viewCameras[kMaxViews];
    uint stateBase;
} pc;
const uint kOneBatch = 1u;

uint batch_of(InstanceData instance) {
    return (pc.flags & kOneBatch) != 0u ? 0u : instance.flags & (kInstanceDoubleSided | kInstanceClip);
}

// The entity record as stored: the two matrices row by row, then the rest (entity_data.glsl).
struct EntityRows {
    vec4 objectToWorld[4];
    vec4 worldToObject[4];
    uint rest[12];
};

QEL_GLOBAL_CB(1)
QEL_INSTANCE_BUFFER(2)
layout(set = 0, binding = 3, scalar) readonly buffer _EntityBuffer { EntityRows entities[]; };
layout(set = 0, binding = 5, scalar, row_major) readonly buffer _CameraBuffer { GPUCamera cameras[]; };
layout(set = 0, binding = 6, scalar) readonly buffer _MeshletBoundsBuffer { MeshletBounds meshletBounds[]; };

// Whether the meshlet of instance record `i` is left out of this camera's draws: only when none
// of its triangles can draw a pixel. Every test is written so that a NaN keeps the meshlet.
//  - Frustum: its bounding sphere lies wholly outside one of the six clip planes.
//  - Back faces (single-sided batches, rigid transforms without mirroring): every point p of the
//    sphere sees the eye e behind the planes of all its triangles. With D = centre - e, L = |D|,
//    cone axis a and cutoff s = sin(t) (t < 90 degrees: the largest angle of a normal to a):
//    dot(D, a) - r > s (L + r) gives dot(p - e, a) > s |p - e| for every p, so p - e lies within
//    90 - t degrees of a and hence within 90 degrees of every normal: each triangle faces away.
// The view of this workgroup row, where its records start, and its camera.
uint view_index() { return gl_WorkGroupID.y; }
uint view_state() { return pc.stateBase + ((pc.viewStates >> (4u * view_index())) & 15u); }
uint view_base() { return view_index() * view_entries(globals.instanceCount); }
InstanceData instance_at(uint i) { return instances[view_state() * globals.instanceCount + i]; }
uint entity_at(uint entity) { return view_state() * globals.entityCount + entity; }

bool cull_meshlet(uint i) {
    const InstanceData instance = instance_at(i);
    const MeshletBounds b = meshletBounds[instance.meshletIndex];
    if (!(b.radius >= 0.0)) return false;
    const EntityRows e = entities[entity_at(instance.entityIndex)];
    const vec3 r0 = e.objectToWorld[0].xyz, r1 = e.objectToWorld[1].xyz, r2 = e.objectToWorld[2].xyz;
    const vec3 centre = b.center.x * r0 + b.center.y * r1 + b.center.z * r2 + e.objectToWorld[3].xyz;
    const float s0 = length(r0), s1 = length(r1), s2 = length(r2);
    const float scale = max(s0, max(s1, s2));
    // A rigid transform with one scale (rows orthogonal, equal lengths, no mirroring) keeps
    // angles: the cone turns with it. Anything else bounds the sphere by the rows' joint length.
    const float tolerance = 1e-4 * scale;
    const bool rigid = abs(s0 - s1) <= tolerance && abs(s1 - s2) <= tolerance &&
                       abs(dot(r0, r1)) <= tolerance * scale && abs(dot(r1, r2)) <= tolerance * scale &&
                       abs(dot(r0, r2)) <= tolerance * scale && dot(cross(r0, r1), r2) > 0.0;
    const float radius = b.radius * (rigid ? scale * 1.0001 : sqrt(s0 * s0 + s1 * s1 + s2 * s2));

    const uint slot = pc.viewCameras[view_index()];
    const vec3 eye = cameras[slot].position;
    // The camera's view space (gpu_camera.glsl, camera_clip): clip = (v, 1) x projection.
    const vec3 l = (cameras[slot].rotation * vec4(centre - eye, 0.0)).xyz;
    const vec4 v = vec4(-l.x, l.y, -l.z, 1.0);
    const mat4 p = cameras[slot].projection;
    // Clip planes as columns of the projection: w + x, w - x, w + y, w - y, z, w - z >= 0.
    const vec4 planes[6] = vec4[6](p[3] + p[0], p[3] - p[0], p[3] + p[1], p[3] - p[1], p[2], p[3] - p[2]);
    const float slack = radius * 1.001 + 1e-5 * length(l);
    for (int k = 0; k < 6; ++k) {
        if (dot(v, planes[k]) < -slack * length(planes[k].xyz)) return true;
    }

    if ((instance.flags & kInstanceDoubleSided) != 0u || (pc.flags & kOneBatch) != 0u || !rigid ||
        !(b.coneCutoff <= 1.0))
        return false;
    const vec3 axis = normalize(b.coneAxis.x * r0 + b.coneAxis.y * r1 + b.coneAxis.z * r2);
    const vec3 d = centre - eye;
    return dot(d, axis) - radius > b.coneCutoff * (length(d) + radius);
}

// The batch of instance record `i`, or 4 when its meshlet is left out.
uint kept_batch(uint i) {
    if (i >= globals.instanceCount) return 4u;
    return cull_meshlet(i) ? 4u : batch_of(instance_at(i));
}

// Whether record i (kept in `batch`) continues the run of record i - 1 (kept in `previous`).
bool continues_run(uint i, uint batch, uint previous) {
    if (i == 0u || batch == 4u || previous != batch) return false;
    const InstanceData a = instance_at(i - 1u), b = instance_at(i);
    return a.entityIndex == b.entityIndex && a.materialIndex == b.materialIndex && a.meshletIndex + 1u == b.meshletIndex;
}

// Where CLASSIFY stores the kept batch of record i for SCATTER.
uint kept_entry(uint i) { return view_base() + 1u + (globals.instanceCount + 31u) / 32u + i / 4u; }
#endif

#if defined(INIT)
layout(local_size_x = 4) in;
layout(push_constant) uniform PushConstants { uint instanceCount; } pc;

void main() { entries[gl_WorkGroupID.y * view_entries(pc.instanceCount)][gl_LocalInvocationID.x] = 0u; }

#elif defined(CLASSIFY)
layout(local_size_x = 32) in;

shared uint groupCounts[5];
shared uint laneBatch[32];

void main() {
    const uint lane = gl_LocalInvocationID.x;
    const uint i = gl_GlobalInvocationID.x;
    if (lane < 5u) groupCounts[lane] = 0u;
    const uint batch = kept_batch(i);
    laneBatch[lane] = batch;
    if (i < globals.instanceCount) entries[kept_entry(i)][i % 4u] = batch;
    barrier();
    // The record before the group's first is another group's: classified again here.
    const uint previous = lane > 0u ? laneBatch[lane - 1u] : (i > 0u ? kept_batch(i - 1u) : 4u);
    // Each run counts once, at its first record.
    if (batch != 4u && !continues_run(i, batch, previous)) atomicAdd(groupCounts[batch], 1u);
    barrier();
    if (lane < 4u) {
        const uint base = view_base();
        entries[base + 1u + gl_WorkGroupID.x][lane] = groupCounts[lane];
        atomicAdd(entries[base][lane], groupCounts[lane]);
    }
}

#elif defined(ARGUMENTS)
layout(local_size_x = 4) in;
layout(push_constant) uniform PushConstants { uvec4 batchFirst; uint instanceCount; } pc;
layout(set = 0, binding = 1, std430) buffer _IndDrawBuffRW { uint drawCounts[]; };

void main() {
    const uint batch = gl_LocalInvocationID.x;
    const uint view = gl_WorkGroupID.y;
    const uint base = view * view_entries(pc.instanceCount);
    drawCounts[4u * view + batch] = entries[base][batch];
    const uint groups = (pc.instanceCount + 31u) / 32u;
    uint slot = view * pc.instanceCount + pc.batchFirst[batch];
    for (uint g = 0u; g < groups; ++g) {
        const uint count = entries[base + 1u + g][batch];
        entries[base + 1u + g][batch] = slot;
        slot += count;
    }
}

#elif defined(SCATTER)
layout(local_size_x = 32) in;
layout(set = 0, binding = 4, scalar) writeonly buffer _IndirectionBufferRW { MeshletDraw draws[]; };

shared uint laneStart[32];  // the lane's batch where it starts a run, else 4

uint stored_batch(uint i) { return entries[kept_entry(i)][i % 4u]; }

void main() {
    const uint lane = gl_LocalInvocationID.x;
    const uint i = gl_GlobalInvocationID.x;
    const uint batch = i < globals.instanceCount ? stored_batch(i) : 4u;
    const bool starts = batch != 4u && !continues_run(i, batch, i > 0u ? stored_batch(i - 1u) : 4u);
    laneStart[lane] = starts ? batch : 4u;
    barrier();
    if (!starts) return;
    uint rank = 0u;
    for (uint l = 0u; l < lane; ++l) rank += laneStart[l] == batch ? 1u : 0u;
    const uint slot = entries[view_base() + 1u + gl_WorkGroupID.x][batch] + rank;
    uint meshlets = 1u;
    for (uint j = i + 1u; j < globals.instanceCount; ++j) {
        if (!continues_run(j, stored_batch(j), batch)) break;
        ++meshlets;
    }
    const InstanceData instance = instance_at(i);
    const uint entity = instance.entityIndex;
    const uint stored = entity_at(entity);
    draws[slot].indexCount = 192u * meshlets;
    draws[slot].instanceCount = 1u;
    draws[slot].firstIndex = instance.meshletIndex * 192u;
    draws[slot].vertexOffset = 0;
    draws[slot].firstInstance = slot;
    draws[slot].materialIndex = instance.materialIndex;
    draws[slot].instanceIndex = i;
    draws[slot].entityIndex = entity;
    // Columns 0-2 of objectToWorld (the transpose of its rows) and rows 0-2 of worldToObject
    // (meshlet_draw.glsl).
    const mat4 objectToWorld = transpose(mat4(entities[stored].objectToWorld[0], entities[stored].objectToWorld[1],
                                              entities[stored].objectToWorld[2], entities[stored].objectToWorld[3]));
    draws[slot].objectToWorld[0] = objectToWorld[0];
    draws[slot].objectToWorld[1] = objectToWorld[1];
    draws[slot].objectToWorld[2] = objectToWorld[2];
    draws[slot].worldToObject[0] = entities[stored].worldToObject[0];
    draws[slot].worldToObject[1] = entities[stored].worldToObject[1];
    draws[slot].worldToObject[2] = entities[stored].worldToObject[2];
    // The view's camera (meshlet_draw.glsl): rotation rows 0-2 with the position in w, the
    // projection rows (a transpose's columns are the matrix's rows).
    const uint camera = pc.viewCameras[view_index()];
    const mat4 rotationRows = transpose(cameras[camera].rotation);
    const mat4 projectionRows = transpose(cameras[camera].projection);
    const vec3 eye = cameras[camera].position;
    draws[slot].cameraRotation[0] = vec4(rotationRows[0].xyz, eye.x);
    draws[slot].cameraRotation[1] = vec4(rotationRows[1].xyz, eye.y);
    draws[slot].cameraRotation[2] = vec4(rotationRows[2].xyz, eye.z);
    draws[slot].cameraProjection[0] = projectionRows[0];
    draws[slot].cameraProjection[1] = projectionRows[1];
    draws[slot].cameraProjection[2] = projectionRows[2];
    draws[slot].cameraProjection[3] = projectionRows[3];
}

#else
#error "classification.comp: no program chosen"
#endif
