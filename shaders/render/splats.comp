#version 460
// Gaussian splats, before the draw (render/splats.md has the projection, the culling bounds, the
// distance key and the view record):
//   INIT_ARGS      draw arguments (0 vertices, 1 instance, 0, 0).
//   DISTANCE       one thread per splat in groups of 1024, launched in rows along z
//                  (cmdb_dispatch_rows): the distance key (all ones for a culled splat) and the
//                  splat's index for the sort; 3 vertices a visible splat added to the draw
//                  arguments.
//   DISPATCH_ARGS  groups of 64 for the visible splats, as (x, y, 1) with x at most 65535.
//   VIEW_DATA      one thread per visible splat in drawing order: its 32-byte view record.
// Push words (DISTANCE, VIEW_DATA): the splat count, the splat records' address (words 1, 2)
// and, for VIEW_DATA, the view records' address (words 3, 4).
#include "bindings.glsl"
#include "global_constants.glsl"
#include "gaussian_splat.glsl"
#include "gpu_camera.glsl"
#include "sh_basis.glsl"

const uint kCulled = 0xFFFFFFFFu;
const uint kVerticesPerSplat = 3u;
const uint kViewGroup = 64u;
const uint kMaxGroupsX = 65535u;  // every device launches at least this many groups along x
const float kGuardBand = 1.3;     // culling bound on |ndc x| and |ndc y| of the centre
const float kLowPass = 0.3;       // pixels^2 added to the projected covariance's diagonal
const float kExtent = 3.0;        // the drawn ellipse reaches this many standard deviations

#if defined(INIT_ARGS)
layout(local_size_x = 1) in;
QEL_BUFFER_RW(0, _IndirectBufferRW)
#elif defined(DISTANCE)
layout(local_size_x = 1024) in;
QEL_PUSH_WORDS
QEL_GLOBAL_CB(0)
layout(set = 0, binding = 1, scalar, row_major) readonly buffer _CameraBuffer { GPUCamera cameras[]; };
QEL_BUFFER_RW(2, _SplatDistanceBufferRW)
QEL_BUFFER_RW(3, _SplatIndexBufferRW)
QEL_BUFFER_RW(4, _IndirectBufferRW)
#elif defined(DISPATCH_ARGS)
layout(local_size_x = 1) in;
QEL_BUFFER(0, _IndirectBuffer)
QEL_BUFFER_RW(1, _IndirectBufferRW)
#elif defined(VIEW_DATA)
layout(local_size_x = 64) in;
QEL_PUSH_WORDS
QEL_GLOBAL_CB(0)
layout(set = 0, binding = 1, scalar, row_major) readonly buffer _CameraBuffer { GPUCamera cameras[]; };
layout(set = 0, binding = 2, scalar) readonly buffer _ChunkDataBuffer { SplatChunkData chunks[]; };
QEL_BUFFER_RW(3, _SplatIndexBufferRW)
QEL_BUFFER_RW(4, _IndirectBufferRW)
#else
#error "splats.comp: no program chosen"
#endif

#if defined(DISTANCE) || defined(VIEW_DATA)
// Splat i, through the splat records' address.
GaussianSplat splat_at(uint i) { return SplatRef(splat_record_address(uvec2(pc.words[1], pc.words[2]), i, 144u)).splat; }

vec4 splat_clip(uint slot, vec3 world) {
    return camera_clip(cameras[slot].rotation, cameras[slot].position, cameras[slot].projection, world);
}
#endif

#if defined(INIT_ARGS)

void main() {
    _IndirectBufferRW_words[0] = 0u;
    _IndirectBufferRW_words[1] = 1u;
    _IndirectBufferRW_words[2] = 0u;
    _IndirectBufferRW_words[3] = 0u;
}

#elif defined(DISTANCE)

void main() {
    const uint i = QEL_FLAT_INVOCATION(gl_WorkGroupID.z);
    if (i >= pc.words[0]) return;
    const uint slot = QEL_FRAME_CAMERA_SLOT;
    const vec3 p = SplatRef(splat_record_address(uvec2(pc.words[1], pc.words[2]), i, 144u)).splat.position;
    const vec4 c = splat_clip(slot, p);
    // In front of the near plane, before the far plane, and the centre within the guard band.
    const bool visible = c.w > 0.0 && c.z >= 0.0 && c.z <= c.w && abs(c.x) <= kGuardBand * c.w &&
                         abs(c.y) <= kGuardBand * c.w;
    // A non-negative float's bits grow with its value: an ascending unsigned sort of the bits is
    // the order from near to far, and the culled splats (all ones) come last.
    _SplatDistanceBufferRW_words[i] = visible ? floatBitsToUint(length(p - cameras[slot].position)) : kCulled;
    _SplatIndexBufferRW_words[i] = i;
    if (visible) atomicAdd(_IndirectBufferRW_words[0], kVerticesPerSplat);
}

#elif defined(DISPATCH_ARGS)

void main() {
    const uint visible = _IndirectBuffer_words[0] / kVerticesPerSplat;
    const uint groups = (visible + kViewGroup - 1u) / kViewGroup;
    _IndirectBufferRW_words[0] = min(groups, kMaxGroupsX);
    _IndirectBufferRW_words[1] = groups == 0u ? 0u : (groups + kMaxGroupsX - 1u) / kMaxGroupsX;
    _IndirectBufferRW_words[2] = 1u;
}

#elif defined(VIEW_DATA)

// The row-major 3 x 3 matrix m (row vectors) as a GLSL matrix acting on column vectors: its
// transpose.
mat3 row_major_transposed(float m[9]) {
    return mat3(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
}

void main() {
    const uint j = QEL_FLAT_INVOCATION(gl_WorkGroupID.y);  // kViewGroup lanes a group
    if (j >= _IndirectBufferRW_words[0] / kVerticesPerSplat || j >= pc.words[0]) return;
    const uint slot = QEL_FRAME_CAMERA_SLOT;
    const GaussianSplat s = splat_at(_SplatIndexBufferRW_words[j]);
    const SplatChunkData chunk = chunks[s.instanceIndex];

    // Covariance in the light field's frame: R diag(scale^2) R^T of the splat's rotation; in the
    // world frame M^T Sigma M with M = diag(field scale) x field rotation (world = local x M).
    const vec4 q = normalize(s.rotation);
    const mat3 r = mat3(1.0 - 2.0 * (q.y * q.y + q.z * q.z), 2.0 * (q.x * q.y + q.w * q.z), 2.0 * (q.x * q.z - q.w * q.y),
                        2.0 * (q.x * q.y - q.w * q.z), 1.0 - 2.0 * (q.x * q.x + q.z * q.z), 2.0 * (q.y * q.z + q.w * q.x),
                        2.0 * (q.x * q.z + q.w * q.y), 2.0 * (q.y * q.z - q.w * q.x), 1.0 - 2.0 * (q.x * q.x + q.y * q.y));
    const mat3 rs = r * mat3(s.scale.x, 0.0, 0.0, 0.0, s.scale.y, 0.0, 0.0, 0.0, s.scale.z);
    const mat3 toWorld = row_major_transposed(chunk.scaledRotation);  // x_world = toWorld x_local
    const mat3 m = toWorld * rs;
    const mat3 sigma = m * transpose(m);

    // The camera's projection to pixels and its derivatives at the centre, from the shared clip
    // function (affine in the world point: differences of unit steps give its linear part).
    const uint size = cameras[slot].size;
    const vec2 wh = vec2(float(size & 0xFFFFu), float(size >> 16));
    const vec4 c = splat_clip(slot, s.position);
    mat3x2 jacobian;
    for (int k = 0; k < 3; ++k) {
        vec3 step = vec3(0.0);
        step[k] = 1.0;
        const vec4 d = splat_clip(slot, s.position + step) - c;
        jacobian[k] = 0.5 * wh * (d.xy * c.w - c.xy * d.w) / (c.w * c.w);
    }
    const mat2 cov = jacobian * sigma * transpose(jacobian) + mat2(kLowPass, 0.0, 0.0, kLowPass);

    // The drawn ellipse's half axes: kExtent standard deviations along the eigenvectors.
    const float a = cov[0][0], b = cov[0][1], d = cov[1][1];
    const float mid = 0.5 * (a + d);
    const float radius = sqrt(max(0.25 * (a - d) * (a - d) + b * b, 0.0));
    const float major = mid + radius, minor = max(mid - radius, kLowPass);
    vec2 e = abs(b) > 1e-12 * max(a, d) ? normalize(vec2(b, major - a)) : (a >= d ? vec2(1.0, 0.0) : vec2(0.0, 1.0));
    const vec2 axisU = kExtent * sqrt(major) * e;
    const vec2 axisV = kExtent * sqrt(minor) * vec2(-e.y, e.x);

    // Colour seen along the view ray, in the light field's frame (the SH coefficients' frame).
    const vec3 ray = s.position - cameras[slot].position;
    const vec3 dir = normalize(ray) * row_major_transposed(chunk.rotation);  // world -> local: x R^T
    float w[16];
    const float x = dir.x, y = dir.y, z = dir.z, xx = x * x, yy = y * y, zz = z * z;
    QEL_SH_BAND0(w)
    QEL_SH_BAND1(w, x, y, z)
    QEL_SH_BAND2(w, x, y, z, xx, yy, zz)
    QEL_SH_BAND3(w, x, y, z, xx, yy, zz)
    vec3 colour = vec3(w[0] * splat_sh(s, 0u, 0u) + 0.5, w[0] * splat_sh(s, 0u, 1u) + 0.5, w[0] * splat_sh(s, 0u, 2u) + 0.5);
    for (uint k = 1u; k < 16u; ++k)
        colour += w[k] * vec3(splat_sh(s, k, 0u), splat_sh(s, k, 1u), splat_sh(s, k, 2u));
    colour = max(colour, vec3(0.0));

    SplatViewData v;
    v.centre = (c.xy / c.w * 0.5 + 0.5) * wh;
    v.depth = c.z / c.w;
    v.reserved = 0u;
    v.axisU = packHalf2x16(axisU);
    v.axisV = packHalf2x16(axisV);
    v.colorRG = packHalf2x16(colour.rg);
    v.colorBA = packHalf2x16(vec2(colour.b, clamp(s.opacity, 0.0, 1.0)));
    SplatViewRef(splat_record_address(uvec2(pc.words[3], pc.words[4]), j, 32u)).view = v;
}

#endif
