#version 460
#extension GL_EXT_control_flow_attributes : require
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference_uvec2 : require
// Classification of the instance records (one per meshlet) into the four draw batches:
//   batch = double-sided (bit 0) + 2 x alpha clipping (bit 1);
// batches 0 and 2 are drawn with back-face culling, 1 and 3 without. The forward draw does
// not blend, so a transparent instance is drawn as an opaque one of its sidedness and clip.
// A meshlet the camera cannot see is left out (cull_meshlet), and so is every record of a group of
// 32 records of one entity whose bound lies outside the view (group_outside_view): such a group is
// settled by one test and ends before its barriers (CLASSIFY), and the scatter
// ends a group that keeps nothing after one look at its entries, so that records out of view cost
// little beside those in view.
//
// Kept meshlets are drawn in runs: a run is the longest sequence of consecutive instance records
// kept in one batch that share entity and material and whose meshlets follow each other in the
// scene's index array, so that one indexed draw covers the whole run (192 indices a meshlet; the
// primitive number within the draw, over 64, is the record's offset from the run's first record).
// Drawing costs mostly per draw on devices that process each draw's vertices serially: a mesh
// nothing culls is one draw.
//
// With the one-batch flag (push constant bit 0, the debug draws) every record goes to batch 0 and
// no meshlet or triangle is left out for facing away (those draws show back faces); frustum
// culling remains, and with the triangle flag the coverage test too.
//
// With the triangle flag (bit 1, the forward draws) the 64 triangles of every kept record are
// tested too (triangle_may_draw): CLASSIFY stores each record's survivors as a 64-bit mask and
// each group's count of them, ARGUMENTS turns the counts into each group's first survivor in the
// view, and SCATTER writes each run's draw record over the survivors' indices and the survivors'
// three indices each, in their original order, into the culled index buffer (view v's from index
// v x instanceCount x 192). A run stays one draw (its survivors are consecutive there; a run
// without any draws 0 indices); equal depths resolve as before, and each kept triangle keeps its
// provoking vertex. gl_PrimitiveID then no longer numbers a triangle within its meshlets: the
// visibility draws are classified without the flag. Bit 2 allows the test for covered samples
// (single-sample views on a device with the standard sample locations); bits 8-15 are the
// device's sub-pixel precision bits. With bit 3 (the triangle map, for the debug draws that number
// triangles) the scatter also writes each survivor's instance record x 64 + its triangle within
// the meshlet into the culled index buffer behind every view's indices (one word a survivor, at
// views x instanceCount x 64 words plus the survivor's place among the indices / 3), so that
// those draws find the triangle gl_PrimitiveID no longer numbers.
//
// The classification buffer holds entry 0 (the four batch totals of runs), one entry per group of
// 32 instances (entry 1 + group): the group's four counts of runs, turned by the arguments program
// into the group's first slot in each batch, then the kept batch of every instance record (one
// word each, 4 an entry, from entry 1 + groups), then each group's count of surviving triangles
// (one word each, 4 an entry), turned into its first survivor, then each record's survivor mask
// (two words each, 2 records an entry; bit t of word w: triangle 32 w + t), then the addresses of
// the draw buffer and of the culled index buffer (the arguments program's, two words each: low,
// high).
// The scatter writes through those addresses, so that no binding's range caps the buffers. The scatter then
// writes each run's draw record once, in instance order within its batch, so the records are the
// same on every device. Batch
// k's records start at slot batchFirst[k] of the draw buffer (the number of instance records of
// the batches before it, counted by the caller), whatever is culled.
//
// Several views are classified at once, one per workgroup row (gl_WorkGroupID.y = view): each
// view has a classification buffer region of its own (view_entries entries), its draw records
// from slot view x instanceCount of the draw buffer (batchFirst[k] added), its camera record
// (MeshletDrawCamera) behind the records of all the rows, at views x instanceCount records plus
// view camera records, its four counts from count 4 x view. View v reads the camera record viewCameras[v] and the instance and entity
// records of its state, stateBase + its 4 bits of viewStates: state s's records start at record
// s x instanceCount of "_InstanceBuffer" and s x entityCount of "_EntityBuffer" (copies the caller
// took of several scene states; one state reads the scene's own records). A span of more views
// than the table holds is classified in several such dispatches, each with buffers of its own and
// the state of its first view as its base. The draw records keep the scene's instance and entity
// indices.
//
// The deformed geometry of several states: a span over states of a scene with dynamic meshes
// reads its vertices and meshlet indices from copies of the scene's arrays (the caller's), in
// which state s's copy of the window of the arrays that holds the dynamic meshes starts
// dynamicIndexBase + s x dynamicIndexStride indices and dynamicVertexBase + s x
// dynamicVertexStride vertices past the window's place in the scene's arrays. A dynamic-mesh
// entity's records read their meshlets there (their draw records start there and shift their
// vertices by vertexOffset; the culled indices keep the scene's numbering); every other record
// reads the scene's places. Without copies (both strides 0) nothing moves.
// CLASSIFY and SCATTER are built twice: with CULL_TRIANGLES (the triangle flag then decides) and
// without (the flag is not read and the triangle test is not compiled): a device compiles the
// code of the triangle test only for frames that use it, and it is most of these programs' code.
//   INIT:      clears the totals; settles each group of one entity out of view (one lane a group)
//              and marks the others for CLASSIFY (kGroupPending).
//   CLASSIFY:  stores each record's kept batch, counts each group's runs per batch; adds them to
//              the totals. With the triangle flag, also each record's survivors and each group's
//              count of them.
//   ARGUMENTS: writes the four draw counts and each group's first slots (one group a view, one
//              thread per batch); with the triangle flag, each group's first survivor.
//   SCATTER:   writes each run's MeshletDraw record at its slot and (the view's first group) the
//              view's camera record; with the triangle flag, the survivors' indices.
#include "bindings.glsl"
#include "global_constants.glsl"
#include "instance_data.glsl"
#include "gpu_camera.glsl"
#include "meshlet_bounds.glsl"
#include "meshlet_draw.glsl"
#include "mesh_vertex.glsl"

layout(set = 0, binding = 0, std430) buffer _ClassificationBufferRW { uvec4 entries[]; };

// The entries of one view's region: the totals, one per group of 32 records, one per 4 records,
// one per 4 groups, one per 2 records.
uint group_count(uint instanceCount) { return (instanceCount + 31u) / 32u; }
uint survivors_first(uint instanceCount) { return 1u + group_count(instanceCount) + (instanceCount + 3u) / 4u; }
uint masks_first(uint instanceCount) { return survivors_first(instanceCount) + (group_count(instanceCount) + 3u) / 4u; }
uint addresses_entry(uint instanceCount) { return masks_first(instanceCount) + (instanceCount + 1u) / 2u; }
uint view_entries(uint instanceCount) { return addresses_entry(instanceCount) + 1u; }
const uint kCullTriangles = 2u;  // flags bit 1
#if defined(CULL_TRIANGLES)
const bool kTriangleVariant = true;
#else
const bool kTriangleVariant = false;
#endif
const uint kSampleTest = 4u;     // flags bit 2
const uint kTriangleMap = 8u;    // flags bit 3

#if defined(INIT) || defined(CLASSIFY) || defined(SCATTER)
const uint kMaxViews = 8u;
// The camera slots are read through the push constants, indexed by the workgroup row (the same
// for the whole workgroup, as push-constant array indices must be): compilers that take
// push-constant values as uniform then load the camera record once per group of invocations.
layout(push_constant) uniform PushConstants {
    uint flags;
    uint viewStates;
    uint viewCameras[kMaxViews];
    uint stateBase;
    uint dynamicIndexBase;
    uint dynamicIndexStride;
    uint dynamicVertexBase;
    uint dynamicVertexStride;
    uint entityBoundsFirst;  // the first entity bound in "_MeshletBoundsBuffer", plus 1 (0: none)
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
const uint kEntityDynamicWord = 3u;  // rest[3]: dynamicMesh (byte 140), 1 for a dynamic-mesh entity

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
// Where this view reads the meshlet indices and vertices of `entity` (an index into the scene's
// entities): moved into its state's copy for a dynamic-mesh entity of a span over several states.
bool moves_geometry(uint entity) {
    return pc.dynamicVertexStride != 0u && entities[entity_at(entity)].rest[kEntityDynamicWord] != 0u;
}
uint index_shift(uint entity) {
    return moves_geometry(entity) ? pc.dynamicIndexBase + view_state() * pc.dynamicIndexStride : 0u;
}
uint vertex_shift(uint entity) {
    return moves_geometry(entity) ? pc.dynamicVertexBase + view_state() * pc.dynamicVertexStride : 0u;
}

// `hints` says what the meshlet's triangles need not be tested for one by one (the triangle test,
// CLASSIFY): kInsideView where the sphere lies wholly inside every clip plane, kFacingEye where
// every point of it sees every triangle from the front (the mirror of the back-face condition).
const uint kInsideView = 1u, kFacingEye = 2u;

// Where the object-space sphere `b` of an entity whose objectToWorld rows are r0-r3 lies in the view's camera: 0
// wholly outside one of the six clip planes, 2 wholly inside every one, 1 else; with its world
// centre and radius, and whether the transform is rigid with one scale (rows orthogonal, equal
// lengths, no mirroring: it keeps angles, and a normal cone turns with it; anything else bounds
// the sphere by the rows' joint length). Every test is written so that a NaN keeps the sphere.
uint sphere_in_view(MeshletBounds b, vec3 r0, vec3 r1, vec3 r2, vec3 r3, out vec3 centre, out float radius,
                    out bool rigid) {
    centre = b.center.x * r0 + b.center.y * r1 + b.center.z * r2 + r3;
    const float s0 = length(r0), s1 = length(r1), s2 = length(r2);
    const float scale = max(s0, max(s1, s2));
    const float tolerance = 1e-4 * scale;
    rigid = abs(s0 - s1) <= tolerance && abs(s1 - s2) <= tolerance && abs(dot(r0, r1)) <= tolerance * scale &&
            abs(dot(r1, r2)) <= tolerance * scale && abs(dot(r0, r2)) <= tolerance * scale &&
            dot(cross(r0, r1), r2) > 0.0;
    radius = b.radius * (rigid ? scale * 1.0001 : sqrt(s0 * s0 + s1 * s1 + s2 * s2));

    const uint slot = pc.viewCameras[view_index()];
    const vec3 eye = cameras[slot].position;
    // The camera's view space (gpu_camera.glsl, camera_clip): clip = (v, 1) x projection.
    const vec3 l = (cameras[slot].rotation * vec4(centre - eye, 0.0)).xyz;
    const vec4 v = vec4(-l.x, l.y, -l.z, 1.0);
    const mat4 p = cameras[slot].projection;
    // Clip planes as columns of the projection: w + x, w - x, w + y, w - y, z, w - z >= 0.
    const vec4 planes[6] = vec4[6](p[3] + p[0], p[3] - p[0], p[3] + p[1], p[3] - p[1], p[2], p[3] - p[2]);
    const float slack = radius * 1.001 + 1e-5 * length(l);
    bool inside = true;
    for (int k = 0; k < 6; ++k) {
        const float distance = dot(v, planes[k]), reach = slack * length(planes[k].xyz);
        if (distance < -reach) return 0u;
        inside = inside && distance > reach;
    }
    return inside ? 2u : 1u;
}

// With `entityBound` the bound tested is that of the record's entity instead (behind the meshlets'
// in "_MeshletBoundsBuffer", where the scene has them: pc.entityBoundsFirst is not 0), and only
// for lying wholly outside one clip plane: every record of the entity may then be left out.
bool cull_meshlet(uint i, bool entityBound, out uint hints) {
    hints = 0u;
    const InstanceData instance = instance_at(i);
    const MeshletBounds b =
        meshletBounds[entityBound ? pc.entityBoundsFirst - 1u + instance.entityIndex : instance.meshletIndex];
    if (!(b.radius >= 0.0)) return false;
    const uint at = entity_at(instance.entityIndex);
    const vec3 r0 = entities[at].objectToWorld[0].xyz, r1 = entities[at].objectToWorld[1].xyz,
               r2 = entities[at].objectToWorld[2].xyz;
    vec3 centre;
    float radius;
    bool rigid;
    const uint where = sphere_in_view(b, r0, r1, r2, entities[at].objectToWorld[3].xyz, centre, radius, rigid);
    if (where == 0u) return true;
    if (entityBound) return false;
    if (where == 2u) hints |= kInsideView;

    if ((instance.flags & kInstanceDoubleSided) != 0u || (pc.flags & kOneBatch) != 0u || !rigid ||
        !(b.coneCutoff <= 1.0))
        return false;
    const vec3 axis = normalize(b.coneAxis.x * r0 + b.coneAxis.y * r1 + b.coneAxis.z * r2);
    const vec3 d = centre - cameras[pc.viewCameras[view_index()]].position;
    if (-dot(d, axis) - radius > b.coneCutoff * (length(d) + radius)) hints |= kFacingEye;
    return dot(d, axis) - radius > b.coneCutoff * (length(d) + radius);
}

// Whether every record of group `group` lies in one entity whose bound is outside the view (the
// records are stored entity after entity): CLASSIFY then leaves out each of them without testing
// their own bounds, and so does the next group where it looks at the group's last record.
// A group asks its last record (group_in_one_entity, then cull_meshlet with the entity's bound).
bool group_in_one_entity(uint last) {
    return pc.entityBoundsFirst != 0u && instance_at(last & ~31u).entityIndex == instance_at(last).entityIndex;
}
bool group_outside_view(uint group) {
    const uint last = min(group * 32u + 31u, globals.instanceCount - 1u);
    uint hints;
    return group_in_one_entity(last) && cull_meshlet(last, true, hints);
}

// Whether record i (kept in `batch`) continues the run of record i - 1 (kept in `previous`).
bool continues_run(uint i, uint batch, uint previous) {
    if (i == 0u || batch == 4u || previous != batch) return false;
    const InstanceData a = instance_at(i - 1u), b = instance_at(i);
    return a.entityIndex == b.entityIndex && a.materialIndex == b.materialIndex && a.meshletIndex + 1u == b.meshletIndex;
}

// Where CLASSIFY stores the kept batch of record i for SCATTER.
uint kept_entry(uint i) { return view_base() + 1u + group_count(globals.instanceCount) + i / 4u; }
// Where CLASSIFY stores group g's count of surviving triangles (component g % 4), which ARGUMENTS
// turns into the group's first survivor in the view, and record i's survivor mask (components
// 2 (i % 2) and 2 (i % 2) + 1).
uint survivors_entry(uint g) { return view_base() + survivors_first(globals.instanceCount) + g / 4u; }
uint mask_entry(uint i) { return view_base() + masks_first(globals.instanceCount) + i / 2u; }

// The surviving triangles of a record's mask (its two words).
uint mask_survivors(uint low, uint high) { return uint(bitCount(low) + bitCount(high)); }

layout(set = 0, binding = 8, std430) readonly buffer _MeshletBuffer { uint meshletIndices[]; };

// The groups that have records to classify, view by view (the init program's list): the indirect
// dispatch of CLASSIFY and SCATTER (the longest list as rows of at most kDispatchRowGroups, x along
// a row and the rows along z; y: the views), each view's count, then each view's list of groups
// (room for every group). Workgroup QEL_FLAT_GROUP(z) of a view takes the list's group of that
// slot, and ends at once past the view's count: the groups the init program settled start no
// workgroup.
layout(set = 0, binding = 4, std430) buffer _PendingGroupsRW { uvec4 dispatchArgs; uint pending[]; };
uint pending_count() { return pending[view_index()]; }
uint pending_slot() { return QEL_FLAT_GROUP(gl_WorkGroupID.z); }
uint pending_group(uint slot) {
    return pending[gl_NumWorkGroups.y + view_index() * group_count(globals.instanceCount) + slot];
}
#endif

#if defined(CLASSIFY)
// The vertex records (MeshVertex, 48 bytes) as three 16-byte words each: the position is the xyz
// of the first, loaded in one access where a device loads vectors lane by lane.
layout(set = 0, binding = 7, std430) readonly buffer _VertexBuffer { vec4 vertexWords[]; };

// The relative error allowed for a clip position computed here against the vertex program's
// (other operation order, fused or not, the transforms composed here): about 67 float roundings
// of the largest term, some three times what the operations of both sides can reach.
const float kClipError = 4e-6;

// What the triangle test of one kept record reads, made once per record: its object-to-clip
// transform (clip = p.x c0 + p.y c1 + p.z c2 + c3 for the object point p: the entity's
// objectToWorld rows, then the view's camera_clip, an affine map) and the bound of the float error
// of a clip position, error = a max|p| + b (the magnitudes of the terms either side sums, times
// how much the camera's rotation and projection may grow an error).
struct RecordRaster {
    vec4 c0, c1, c2, c3;
    float a, b;
    uint firstIndex;  // the meshlet's first index (in the view's state's copy for a dynamic mesh)
    uint vertexShift; // added to each of its indices (vertex_shift)
    uint tests;       // kInsideView: no plane test; kFacingEye: no back-face test (bits set: skipped)
};

RecordRaster record_raster(uint i, uint batch, uint hints) {
    const InstanceData instance = instance_at(i);
    const EntityRows e = entities[entity_at(instance.entityIndex)];
    const vec3 r0 = e.objectToWorld[0].xyz, r1 = e.objectToWorld[1].xyz, r2 = e.objectToWorld[2].xyz,
               r3 = e.objectToWorld[3].xyz;
    const uint slot = pc.viewCameras[view_index()];
    const mat4 rotation = cameras[slot].rotation, projection = cameras[slot].projection;
    const vec3 eye = cameras[slot].position;
    // camera_clip of a direction (no eye, w 0) and of the entity's origin.
    const vec4 origin = camera_clip(rotation, vec3(0.0), projection, vec3(0.0));
    const vec4 x = camera_clip(rotation, vec3(0.0), projection, vec3(1.0, 0.0, 0.0)) - origin;
    const vec4 y = camera_clip(rotation, vec3(0.0), projection, vec3(0.0, 1.0, 0.0)) - origin;
    const vec4 z = camera_clip(rotation, vec3(0.0), projection, vec3(0.0, 0.0, 1.0)) - origin;
    RecordRaster r;
    r.c0 = r0.x * x + r0.y * y + r0.z * z;
    r.c1 = r1.x * x + r1.y * y + r1.z * z;
    r.c2 = r2.x * x + r2.y * y + r2.z * z;
    r.c3 = camera_clip(rotation, eye, projection, r3);
    // The largest absolute row sum of the rotation times the sum of the projection's magnitudes.
    float rotationSum = 0.0, projectionSum = 0.0;
    for (int k = 0; k < 4; ++k) {
        rotationSum = max(rotationSum, dot(abs(rotation[k]), vec4(1.0)));
        projectionSum += dot(abs(projection[k]), vec4(1.0));
    }
    const float scale = kClipError * max(rotationSum, 1.0) * projectionSum;
    const vec3 rows = abs(r0) + abs(r1) + abs(r2);
    r.a = scale * max(rows.x, max(rows.y, rows.z));
    r.b = scale * (max(abs(r3.x), max(abs(r3.y), abs(r3.z))) + max(abs(eye.x), max(abs(eye.y), abs(eye.z))));
    r.firstIndex = instance.meshletIndex * 192u + index_shift(instance.entityIndex);
    r.vertexShift = vertex_shift(instance.entityIndex);
    // A double-sided batch, and every one-batch draw, shows back faces: no back-face test.
    const bool backFaces = (batch & kInstanceDoubleSided) != 0u || (pc.flags & kOneBatch) != 0u;
    r.tests = hints | (backFaces ? kFacingEye : 0u);
    return r;
}

// Whether triangle t of a kept record may produce a fragment in the view (of `size` pixels):
// false only when it cannot. The clip positions are the forward vertex program's up to the error
// bound m of each; every comparison keeps the triangle on a NaN, and every test allows for the
// errors and for the rasteriser's snapping of vertices to its sub-pixel grid (at most 2^-bits of
// a pixel per coordinate).
//  - Outside the view: all three vertices beyond one clip plane (x, y, near z, far z) by more than
//    the error of the difference. A triangle wholly outside one of the half-spaces whose
//    intersection is the clip volume has no point inside it, whatever the signs of w.
//  - Facing away (single-sided batches, cull mode Back, front faces counter-clockwise): with every
//    w positive beyond its error, the framebuffer area a = -(e1 x e2) / 2 (the viewport maps clip
//    x, y to (x / w + 1) size / 2) is negative beyond the bound of the vertices' moves.
//  - No sample covered (single sample, standard locations: the pixel centre): with every w
//    positive beyond its error the triangle projects into its vertices' screen bounding box (a
//    clipped triangle into a part of it); widened by the moves, the box holds no centre
//    (n + 0.5) in x or in y.
bool triangle_may_draw(RecordRaster r, uint t, vec2 size, bool samples, float snap) {
    vec4 clip[3];
    float error[3];
    for (uint k = 0u; k < 3u; ++k) {
        const vec3 p = vertexWords[3u * (meshletIndices[r.firstIndex + 3u * t + k] + r.vertexShift)].xyz;
        clip[k] = p.x * r.c0 + p.y * r.c1 + p.z * r.c2 + r.c3;
        error[k] = r.a * max(abs(p.x), max(abs(p.y), abs(p.z))) + r.b;
    }
    // Beyond a plane: the difference of two clip coordinates has at most twice the error. Not
    // tested where the meshlet's bounding sphere lies inside every plane.
    if ((r.tests & kInsideView) == 0u) {
        bvec4 beyond = bvec4(true);
        bvec2 beyondZ = bvec2(true);
        for (uint k = 0u; k < 3u; ++k) {
            const vec4 c = clip[k];
            const float m = 2.0 * error[k];
            beyond = bvec4(beyond.x && c.x - c.w > m, beyond.y && -c.x - c.w > m, beyond.z && c.y - c.w > m,
                           beyond.w && -c.y - c.w > m);
            beyondZ = bvec2(beyondZ.x && -c.z > m, beyondZ.y && c.z - c.w > m);
        }
        if (any(beyond) || any(beyondZ)) return false;
    }

    const bool backFaces = (r.tests & kFacingEye) == 0u;
    if (!backFaces && !samples) return true;
    // The framebuffer positions and the bound of each one's move per coordinate: the float error
    // of x / w (at most 2 m (w + |x|) / w^2 with w > 2 m), the rounding of the viewport transform
    // and the snap.
    vec2 f[3];
    float move = 0.0;
    for (uint k = 0u; k < 3u; ++k) {
        const vec4 c = clip[k];
        if (!(c.w > 2.0 * error[k])) return true;
        const float inverse = 1.0 / c.w;
        f[k] = (c.xy * inverse + 1.0) * (size * 0.5);
        const vec2 spread = size * (error[k] * inverse * inverse) * (c.w + abs(c.xy));
        move = max(move, max(spread.x, spread.y) + 1e-5 * (abs(f[k].x) + abs(f[k].y) + size.x + size.y));
    }
    move += snap;
    if (backFaces) {
        const vec2 e1 = f[1] - f[0], e2 = f[2] - f[0];
        const float cross2 = e1.x * e2.y - e1.y * e2.x;
        const float bound = 2.0 * move * (abs(e1.x) + abs(e1.y) + abs(e2.x) + abs(e2.y)) + 8.0 * move * move +
                            1e-5 * (abs(e1.x * e2.y) + abs(e1.y * e2.x));
        if (cross2 > bound) return false;
    }
    if (samples) {
        const vec2 lo = min(f[0], min(f[1], f[2])) - move, hi = max(f[0], max(f[1], f[2])) + move;
        // No integer n with lo - 0.5 <= n <= hi - 0.5 along x or along y.
        if (any(lessThan(floor(hi - 0.5), ceil(lo - 0.5)))) return false;
    }
    return true;
}
#endif

#if defined(INIT)
// One lane a group of 32 records (64 groups a workgroup, one workgroup row a view, the workgroups
// of a view in rows along z as cmdb_dispatch_rows records them): a group of one entity out of view
// (group_outside_view) is settled here, its entries written as CLASSIFY would write them; every
// other group goes on the view's list for CLASSIFY and SCATTER (_PendingGroupsRW, whose count and
// dispatch the caller cleared). The first lane also clears the view's totals.
layout(local_size_x = 64) in;

void main() {
    const uint group = QEL_FLAT_INVOCATION(gl_WorkGroupID.z);
    if (group == 0u) entries[view_base()] = uvec4(0u);
    if (group >= group_count(globals.instanceCount)) return;
    if (!group_outside_view(group)) {
        const uint slot = atomicAdd(pending[view_index()], 1u);
        pending[gl_NumWorkGroups.y + view_index() * group_count(globals.instanceCount) + slot] = group;
        // The dispatch of slot + 1 groups at least: x and rows grow with the slot (dispatch_rows).
        atomicMax(dispatchArgs.x, min(slot + 1u, kDispatchRowGroups));
        atomicMax(dispatchArgs.z, slot / kDispatchRowGroups + 1u);
        return;
    }
    entries[view_base() + 1u + group] = uvec4(0u);
    // Every record left out (the words past the last record of the last entry are read by none).
    const uint first = group * 32u;
    for (uint record = first; record < first + 32u && record < globals.instanceCount; record += 4u)
        entries[kept_entry(record)] = uvec4(4u);
    if ((pc.flags & kCullTriangles) != 0u) entries[survivors_entry(group)][group % 4u] = 0u;
}

#elif defined(CLASSIFY)
// Lanes 0-31 classify the group's records; with the triangle flag all 64 then test the triangles
// of each kept record in turn, one lane a triangle.
layout(local_size_x = 64) in;

shared uint groupCounts[5];
shared uint laneBatch[34];  // lane 32: the batch of the record before the group's first; lane 33: 4 where
                            // its group was left out whole
shared RecordRaster laneRaster[32];  // the kept records' (lanes 0-31)
shared uint laneKept[64];  // bit r of word t: triangle t of record r may draw
shared uint keptRecords;   // bit r: record r is kept

void main() {
    const uint lane = gl_LocalInvocationID.x;
    // Every lane reads the same count and group: all of them end here, or none does, so none waits
    // at a barrier.
    if (pending_slot() >= pending_count()) return;
    const uint group = pending_group(pending_slot());
    const uint i = group * 32u + lane;  // the record of lanes 0-31
    const bool cull = kTriangleVariant && (pc.flags & kCullTriangles) != 0u;
    if (lane < 5u) groupCounts[lane] = 0u;
    if (lane == 0u) keptRecords = 0u;
    barrier();
    // Lane 32 classifies the record before the group's first (another group's) again, so that
    // every lane runs the one classification.
    // The previous group left its last record out with all the others where their entity is out of
    // view (group_outside_view), whatever that record's own bound says: lane 33 asks that of the
    // record, while lane 32 tests its meshlet. Every lane makes the one call of cull_meshlet, so that
    // the program holds one copy of the test.
    uint hints = 0u;
    if (lane <= 33u) {
        const bool entityBound = lane == 33u;
        const uint record = lane < 32u ? i : group * 32u - 1u;
        const bool asked = lane < 32u ? i < globals.instanceCount
                                      : group > 0u && (!entityBound || group_in_one_entity(record));
        const bool culled = asked && cull_meshlet(record, entityBound, hints);
        // Lane 33: 4 where the previous group was left out whole, 5 else.
        laneBatch[lane] = entityBound ? (culled ? 4u : 5u) : !asked || culled ? 4u : batch_of(instance_at(record));
    }
    if (lane < 32u) {
        const uint batch = laneBatch[lane];
        if (i < globals.instanceCount) entries[kept_entry(i)][i % 4u] = batch;
        if (cull && batch != 4u) {
            laneRaster[lane] = record_raster(i, batch, hints);
            atomicOr(keptRecords, 1u << lane);
        }
    }
    barrier();
    if (lane < 32u) {
        const uint batch = laneBatch[lane];
        const uint previous = lane > 0u ? laneBatch[lane - 1u] : laneBatch[33u] == 4u ? 4u : laneBatch[32u];
        // Each run counts once, at its first record.
        if (batch != 4u && !continues_run(i, batch, previous)) atomicAdd(groupCounts[batch], 1u);
    }
    if (cull) {
        // Each lane gathers its triangle's bits of all 32 records in one word: no two lanes write
        // the same word.
        const uint slot = pc.viewCameras[view_index()];
        const vec2 size = vec2(float(cameras[slot].size & 0xFFFFu), float(cameras[slot].size >> 16));
        const bool samples = (pc.flags & kSampleTest) != 0u;
        const float snap = exp2(-float((pc.flags >> 8) & 0xFFu));
        uint kept = 0u;
        // The kept records only, by a loop the same for every lane.
        for (uint records = keptRecords; records != 0u; records &= records - 1u) {
            const uint r = uint(findLSB(records));
            if (triangle_may_draw(laneRaster[r], lane, size, samples, snap)) kept |= 1u << r;
        }
        laneKept[lane] = kept;
    }
    barrier();
    if (lane < 4u) {
        const uint base = view_base();
        entries[base + 1u + group][lane] = groupCounts[lane];
        atomicAdd(entries[base][lane], groupCounts[lane]);
    }
    if (!cull) return;
    // Record `lane`'s mask from the 64 words, and the group's count of survivors.
    if (lane < 32u) {
        uint low = 0u, high = 0u;
        [[dont_unroll]] for (uint t = 0u; t < 32u; ++t) {
            low |= ((laneKept[t] >> lane) & 1u) << t;
            high |= ((laneKept[t + 32u] >> lane) & 1u) << t;
        }
        if (i < globals.instanceCount) {
            entries[mask_entry(i)][2u * (i % 2u)] = low;
            entries[mask_entry(i)][2u * (i % 2u) + 1u] = high;
        }
        atomicAdd(groupCounts[4], mask_survivors(low, high));  // unused by the batches
    }
    barrier();
    if (lane == 0u) entries[survivors_entry(group)][group % 4u] = groupCounts[4];
}

#elif defined(ARGUMENTS)
layout(local_size_x = 4) in;
// The addresses: the draw buffer's and the culled index buffer's (0 without one), low word first,
// stored for the scatter.
layout(push_constant) uniform PushConstants {
    uvec4 batchFirst;
    uint instanceCount;
    uint cullTriangles;
    uint reserved[2];
    uvec4 addresses;
} pc;
layout(set = 0, binding = 1, std430) buffer _IndDrawBuffRW { uint drawCounts[]; };

void main() {
    const uint batch = gl_LocalInvocationID.x;
    const uint view = gl_WorkGroupID.y;
    const uint base = view * view_entries(pc.instanceCount);
    entries[base + addresses_entry(pc.instanceCount)][batch] = pc.addresses[batch];
    drawCounts[4u * view + batch] = entries[base][batch];
    const uint groups = group_count(pc.instanceCount);
    uint slot = view * pc.instanceCount + pc.batchFirst[batch];
    // Thread 0 also turns the groups' counts of surviving triangles into their first ones.
    const bool survivors = pc.cullTriangles != 0u && batch == 0u;
    const uint survivorsBase = base + survivors_first(pc.instanceCount);
    uint firstSurvivor = 0u;
    for (uint g = 0u; g < groups; ++g) {
        const uint count = entries[base + 1u + g][batch];
        entries[base + 1u + g][batch] = slot;
        slot += count;
        if (survivors) {
            const uint survivorCount = entries[survivorsBase + g / 4u][g % 4u];
            entries[survivorsBase + g / 4u][g % 4u] = firstSurvivor;
            firstSurvivor += survivorCount;
        }
    }
}

#elif defined(SCATTER)
// Lanes 0-31 find the runs their records start and the headers of their draw records; all 64 then
// write each run's record, one word a lane, and with the triangle flag copy the surviving
// triangles of each record in turn, one lane a triangle.
layout(local_size_x = 64) in;
// The draw records (MeshletDraw) word by word: the group writes each run's record one word a lane,
// so that the program has one store and one load of each source instead of one per field. The
// draw buffer and the culled indices are reached through their addresses (the word indices stay
// below 2^31: no buffer passes the device's largest allocation, which the caller keeps under 8 GiB).
layout(buffer_reference, std430, buffer_reference_align = 4) writeonly buffer Words { uint words[]; };
const uint kDrawWords = kMeshletDrawBytes / 4u;
const uint kCameraWords = kMeshletDrawCameraBytes / 4u;

shared uint laneStart[32];  // the lane's batch where it starts a run, else 4
shared uint laneMask[64];   // as CLASSIFY's
shared uint laneFirst[32];  // the record's first surviving triangle in the view
shared uint laneIndices[32];  // the record's meshlet's first index
shared uint survivingRecords;  // bit r: record r has survivors
shared uint laneHeader[32 * 8];  // words 0-7 of the record of the run lane l starts, from 8 l
shared uint laneEntity[32];      // its entity record as stored (entity_at)

uint stored_batch(uint i) { return entries[kept_entry(i)][i % 4u]; }
// The survivors of lane l's record (laneMask, filled with the triangle flag).
uint lane_survivors(uint l) { return mask_survivors(laneMask[2u * l], laneMask[2u * l + 1u]); }
uint stored_survivors(uint i) {
    const uvec4 entry = entries[mask_entry(i)];
    return (i % 2u) == 0u ? mask_survivors(entry.x, entry.y) : mask_survivors(entry.z, entry.w);
}
// The view's first index in the culled index buffer.
uint view_indices() { return view_index() * globals.instanceCount * 192u; }

// Word w of the draw record of the run lane l starts (meshlet_draw.glsl): its header, columns 0-2
// of the entity's objectToWorld (the transpose of its rows), rows 0-2 of its worldToObject. The
// values are moved, never computed.
uint draw_word(uint l, uint w) {
    if (w < 8u) return laneHeader[8u * l + w];
    const uint column = w % 4u;  // within the record's vec4 that holds word w
    if (w < 20u) return floatBitsToUint(entities[laneEntity[l]].objectToWorld[column][(w - 8u) / 4u]);
    return floatBitsToUint(entities[laneEntity[l]].worldToObject[(w - 20u) / 4u][column]);
}

// Word w of the view's camera record (MeshletDrawCamera): the camera's rotation rows 0-2 (xyz)
// with its position in w, then its projection rows (a transpose's columns are the matrix's rows).
uint camera_word(uint w) {
    const uint camera = pc.viewCameras[view_index()];
    const uint column = w % 4u;
    if (w < 12u) {
        const uint r = w / 4u;
        return floatBitsToUint(column < 3u ? cameras[camera].rotation[column][r] : cameras[camera].position[r]);
    }
    return floatBitsToUint(cameras[camera].projection[column][(w - 12u) / 4u]);
}

// Whether group `group` keeps none of its records (it starts no run and has no survivor): its 8
// entries of kept batches, the words of records past the last one left out.
bool group_keeps_none(uint group) {
    const uint first = group * 32u;
    bvec4 kept = bvec4(false);
    [[dont_unroll]] for (uint e = 0u; e < 8u; ++e) {
        const uint record = first + 4u * e;
        if (record >= globals.instanceCount) break;
        const uvec4 valid = uvec4(record) + uvec4(0u, 1u, 2u, 3u);
        kept = bvec4(uvec4(kept) | (uvec4(notEqual(entries[kept_entry(record)], uvec4(4u))) &
                                   uvec4(lessThan(valid, uvec4(globals.instanceCount)))));
    }
    return !any(kept);
}

void main() {
    const uint lane = gl_LocalInvocationID.x;
    // As CLASSIFY: the groups on the view's list, the others settled (they keep nothing).
    if (pending_slot() >= pending_count()) return;
    const uint group = pending_group(pending_slot());
    const uint i = group * 32u + lane;  // the record of lanes 0-31
    const bool cull = kTriangleVariant && (pc.flags & kCullTriangles) != 0u;
    const uvec4 addresses = entries[view_base() + addresses_entry(globals.instanceCount)];
    Words draws = Words(addresses.xy);
    // The view's camera record, behind the records of every view of the dispatch (by the first
    // workgroup of the view's list: a view whose list is empty draws nothing, and reads no camera).
    if (pending_slot() == 0u && lane < kCameraWords)
        draws.words[(gl_NumWorkGroups.y * globals.instanceCount * kDrawWords) + view_index() * kCameraWords + lane] =
            camera_word(lane);
    // Every lane reads the same stored batches: all of them end here, or none.
    if (group_keeps_none(group)) return;
    uint batch = 4u;
    bool starts = false;
    if (lane < 32u) {
        batch = i < globals.instanceCount ? stored_batch(i) : 4u;
        starts = batch != 4u && !continues_run(i, batch, i > 0u ? stored_batch(i - 1u) : 4u);
        laneStart[lane] = starts ? batch : 4u;
        if (cull) {
            const bool kept = batch != 4u;
            const uvec4 entry = kept ? entries[mask_entry(i)] : uvec4(0u);
            laneMask[2u * lane] = (i % 2u) == 0u ? entry.x : entry.z;
            laneMask[2u * lane + 1u] = (i % 2u) == 0u ? entry.y : entry.w;
            uint first = 0u;
            if (kept) {
                const InstanceData instance = instance_at(i);
                first = instance.meshletIndex * 192u + index_shift(instance.entityIndex);
            }
            laneIndices[lane] = first;
        }
    }
    barrier();
    if (cull && lane < 32u) {
        uint first = entries[survivors_entry(group)][group % 4u];
        uint surviving = 0u;
        [[dont_unroll]] for (uint l = 0u; l < 32u; ++l) {
            const uint count = lane_survivors(l);
            if (l < lane) first += count;
            if (count != 0u) surviving |= 1u << l;
        }
        laneFirst[lane] = first;
        if (lane == 0u) survivingRecords = surviving;
    }
    // Only the triangle test's sums are read across lanes below.
    if (kTriangleVariant) barrier();
    if (starts) {
        uint rank = 0u;
        for (uint l = 0u; l < lane; ++l) rank += laneStart[l] == batch ? 1u : 0u;
        const uint slot = entries[view_base() + 1u + group][batch] + rank;
        uint meshlets = 1u;
        uint survivors = cull ? lane_survivors(lane) : 0u;
        for (uint j = i + 1u; j < globals.instanceCount; ++j) {
            if (!continues_run(j, stored_batch(j), batch)) break;
            ++meshlets;
            if (cull) survivors += stored_survivors(j);
        }
        const InstanceData instance = instance_at(i);
        const uint entity = instance.entityIndex;
        // With the triangle flag the run's survivors follow each other in the culled index buffer.
        laneHeader[8u * lane] = cull ? 3u * survivors : 192u * meshlets;                      // indexCount
        laneHeader[8u * lane + 1u] = 1u;                                                       // instanceCount
        laneHeader[8u * lane + 2u] =
            cull ? view_indices() + 3u * laneFirst[lane] : instance.meshletIndex * 192u + index_shift(entity);
        laneHeader[8u * lane + 3u] = vertex_shift(entity);                                    // vertexOffset
        laneHeader[8u * lane + 4u] = slot;                                                     // firstInstance
        laneHeader[8u * lane + 5u] = instance.materialIndex;
        laneHeader[8u * lane + 6u] = i;                                                        // instanceIndex
        laneHeader[8u * lane + 7u] = entity;
        laneEntity[lane] = entity_at(entity);
    }
    barrier();
    // Each run's record, one word a lane, the runs in lane order.
    [[dont_unroll]] for (uint l = 0u; l < 32u; ++l)
        if (laneStart[l] != 4u && lane < kDrawWords) draws.words[laneHeader[8u * l + 4u] * kDrawWords + lane] = draw_word(l, lane);
    if (!cull) return;
    Words culledIndices = Words(addresses.zw);
    // The compaction: each surviving triangle's three indices, unchanged, after the survivors
    // before it in the view (record order, then triangle order).
    const uint bit = 1u << (lane % 32u);
    for (uint records = survivingRecords; records != 0u; records &= records - 1u) {
        const uint r = uint(findLSB(records));
        const uint word = laneMask[2u * r + lane / 32u];
        if ((word & bit) == 0u) continue;
        const uint before = uint(bitCount(word & (bit - 1u))) + (lane >= 32u ? uint(bitCount(laneMask[2u * r])) : 0u);
        const uint to = view_indices() + 3u * (laneFirst[r] + before);
        const uint from = laneIndices[r] + 3u * lane;
        culledIndices.words[to] = meshletIndices[from];
        culledIndices.words[to + 1u] = meshletIndices[from + 1u];
        culledIndices.words[to + 2u] = meshletIndices[from + 2u];
        if ((pc.flags & kTriangleMap) != 0u)
            culledIndices.words[gl_NumWorkGroups.y * globals.instanceCount * 192u + to / 3u] =
                (group * 32u + r) * 64u + lane;
    }
}

#else
#error "classification.comp: no program chosen"
#endif
