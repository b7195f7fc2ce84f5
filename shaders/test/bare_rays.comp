#version 460
// The rays of a path tracer's pixel samples with nothing else: no material, no light, no
// environment lookup, only the traversal and what a hit needs to go on (its distance and its
// face normal from the triangle's corners). The benchmark of bench/ray_query times it against the
// tracer on the same scene, camera and image size. One invocation per pixel, 8 x 8 groups.
//   FAST: FastPathTracer's rays. The primary surface comes from one camera ray through the pixel
//         centre (the tracer rasterises it; counted apart); then each sample takes up to three
//         bounces, each with an environment-sample ray (terminate on first hit, range 1e4; drawn
//         with density 0.1 + max(0, cos) about the normal at the primary surface, as the tile's
//         table weighs the map's cells, uniformly over the sphere after it) traced when it leaves
//         above the face, and a cosine-distributed continuation ray (closest hit, range 1e4). Rays
//         start at the tracer's offset origin.
//   REF:  RefPathTracer's rays. A jittered camera ray per sample, then per hit an environment-
//         sample ray (uniform over the sphere, traced as a path segment when above the face) and
//         a cosine-distributed continuation ray, both closest hit with range 1e30 from 1e-3 off the
//         face, passing through the backs of single-sided faces; Russian roulette from the third
//         bounce on the throughput times each surface's largest albedo component.
// Each invocation adds its rays to _RayCounts: camera, continuation, environment, samples.
#extension GL_EXT_ray_query : require
#include "entity_data.glsl"
#include "gpu_camera.glsl"
#include "instance_data.glsl"
#include "mesh_vertex.glsl"
#include "path_sampling.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform Block_BareRaysCB {
    uvec4 params;  // samples per pixel, frame index
    vec4 albedo;   // largest albedo component of entities 0, 1, 2 and the rest (REF's roulette)
};
layout(set = 0, binding = 1) uniform accelerationStructureEXT _RTAS;
layout(set = 0, binding = 2, scalar, row_major) readonly buffer _CameraBuffer { GPUCamera cameras[]; };
layout(set = 0, binding = 3, scalar) readonly buffer _VertexBuffer { MeshVertex vertices[]; };
layout(set = 0, binding = 4, std430) readonly buffer _MeshletBuffer { uint meshletIndices[]; };
QEL_INSTANCE_BUFFER(5)
layout(set = 0, binding = 6, scalar, row_major) readonly buffer _EntityBuffer { EntityData entities[]; };
layout(set = 0, binding = 7, std430) buffer _RayCountsRW { uint rayCounts[]; };
layout(set = 0, binding = 8, std430) writeonly buffer _SinkRW { float sink[]; };

const float kPi = 3.14159265358979;
const uint kTriangles = 64u;  // a meshlet's

vec3 uniform_direction(vec2 u) {
    const float z = 1.0 - 2.0 * u.x, r = sqrt(max(0.0, 1.0 - z * z)), phi = 2.0 * kPi * u.y;
    return vec3(r * cos(phi), r * sin(phi), z);
}

// The committed hit of a closed query: its distance, the face normal facing the ray, whether the
// ray met the face's front, and its entity's slot flags.
struct Hit {
    float t;
    vec3 faceNormal;
    bool front;
    uint flags;
    uint entity;
};

Hit committed_hit(rayQueryEXT query, vec3 direction) {
    Hit h;
    h.t = rayQueryGetIntersectionTEXT(query, true);
    h.entity = uint(rayQueryGetIntersectionInstanceIdEXT(query, true));
    const uint primitive = uint(rayQueryGetIntersectionPrimitiveIndexEXT(query, true));
    const uint slot = entities[h.entity].firstInstance + primitive / kTriangles;
    const uint base = instances[slot].meshletIndex * kTriangles * 3u + (primitive % kTriangles) * 3u;
    const mat4x3 toWorld = rayQueryGetIntersectionObjectToWorldEXT(query, true);
    const vec3 p0 = toWorld * vec4(vertices[meshletIndices[base]].position, 1.0);
    const vec3 p1 = toWorld * vec4(vertices[meshletIndices[base + 1u]].position, 1.0);
    const vec3 p2 = toWorld * vec4(vertices[meshletIndices[base + 2u]].position, 1.0);
    vec3 g = cross(p1 - p0, p2 - p0);
    g = dot(g, g) > 0.0 ? normalize(g) : -direction;
    h.front = dot(g, direction) < 0.0;
    h.faceNormal = h.front ? g : -g;
    h.flags = instances[slot].flags;
    return h;
}

#if defined(FAST)
const float kRange = 1e4;

bool closest(vec3 origin, vec3 direction, out Hit hit) {
    rayQueryEXT query;
    rayQueryInitializeEXT(query, _RTAS, gl_RayFlagsOpaqueEXT, 0xFFu, origin, 0.0, direction, kRange);
    while (rayQueryProceedEXT(query)) {}
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return false;
    hit = committed_hit(query, direction);
    return true;
}

bool occluded(vec3 origin, vec3 direction) {
    rayQueryEXT query;
    rayQueryInitializeEXT(query, _RTAS, gl_RayFlagsTerminateOnFirstHitEXT | gl_RayFlagsOpaqueEXT, 0xFFu, origin, 0.0,
                          direction, kRange);
    while (rayQueryProceedEXT(query)) {}
    return rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionNoneEXT;
}

// A direction of density proportional to 0.1 + max(0, cos) about n: the sphere with weight
// 0.4 pi, the cosine lobe with weight pi.
vec3 tile_env_direction(vec3 n, vec3 u) {
    return u.z < 0.4 / 1.4 ? uniform_direction(u.xy) : cosine_direction(n, u.xy);
}

void main() {
    const GPUCamera cam = cameras[0];
    const uvec2 pixel = gl_GlobalInvocationID.xy;
    const uvec2 size = uvec2(cam.size & 0xFFFFu, cam.size >> 16);
    if (any(greaterThanEqual(pixel, size))) return;
    uint counts[4] = uint[4](1u, 0u, 0u, 0u);
    float kept = 0.0;
    Hit primary;
    const vec3 d = camera_ray(cam, vec2(pixel) + 0.5);
    if (closest(cam.position, d, primary)) {
        const vec3 primaryPosition = cam.position + d * primary.t;
        const uint spp = max(params.x, 1u);
        for (uint s = 0u; s < spp; ++s) {
            gRandom = pcg_hash(pixel.x + pcg_hash(pixel.y + pcg_hash(s + pcg_hash(params.y))));
            ++counts[3];
            vec3 x = primaryPosition, n = primary.faceNormal;
            for (uint bounce = 0u; bounce < 3u; ++bounce) {
                const vec3 u = vec3(next_random(), next_random(), next_random());
                const vec3 l = bounce == 0u ? tile_env_direction(n, u) : uniform_direction(u.xy);
                if (dot(n, l) > 0.0) {
                    ++counts[2];
                    if (occluded(offset_origin(x, n, l), l)) kept += 1.0;
                }
                const vec3 dir = cosine_direction(n, vec2(next_random(), next_random()));
                ++counts[1];
                const vec3 origin = offset_origin(x, n, dir);
                Hit next;
                if (!closest(origin, dir, next)) break;
                kept += next.t;
                x = origin + dir * next.t;
                n = next.faceNormal;
            }
        }
    }
#elif defined(REF)
const float kRayOffset = 1e-3;
const uint kMaxBounces = 64u;
const uint kRouletteDepth = 3u;
const uint kMaxPassThrough = 32u;

// A path segment: the nearest face shown from the ray's side (single-sided backs passed through).
bool segment(vec3 origin, vec3 direction, out Hit hit) {
    float tMin = 0.0;
    for (uint pass = 0u; pass < kMaxPassThrough; ++pass) {
        rayQueryEXT query;
        rayQueryInitializeEXT(query, _RTAS, gl_RayFlagsOpaqueEXT, 0xFFu, origin, tMin, direction, 1e30);
        while (rayQueryProceedEXT(query)) {}
        if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return false;
        hit = committed_hit(query, direction);
        if (hit.front || (hit.flags & kInstanceDoubleSided) != 0u) return true;
        tMin = hit.t + max(kRayOffset, hit.t * 1e-5);
    }
    return false;
}

void main() {
    const GPUCamera cam = cameras[0];
    const uvec2 pixel = gl_GlobalInvocationID.xy;
    const uvec2 size = uvec2(cam.size & 0xFFFFu, cam.size >> 16);
    if (any(greaterThanEqual(pixel, size))) return;
    uint counts[4] = uint[4](0u, 0u, 0u, 0u);
    float kept = 0.0;
    const uint spp = params.x;
    for (uint i = 0u; i < spp; ++i) {
        gRandom = pcg_hash(pixel.x + pcg_hash(pixel.y + pcg_hash(i + pcg_hash(params.y))));
        ++counts[3];
        vec3 origin = cam.position;
        vec3 direction = camera_ray(cam, vec2(pixel) + vec2(next_random(), next_random()));
        float throughput = 1.0;
        for (uint depth = 0u; depth <= kMaxBounces; ++depth) {
            ++counts[depth == 0u ? 0u : 1u];
            Hit h;
            if (!segment(origin, direction, h)) break;
            kept += h.t;
            if (depth == kMaxBounces) break;
            const vec3 x = origin + direction * h.t;
            const vec3 n = h.faceNormal;
            const vec3 next = x + n * kRayOffset;
            const vec3 l = uniform_direction(vec2(next_random(), next_random()));
            if (dot(n, l) > 0.0) {
                ++counts[2];
                Hit e;
                if (segment(next, l, e)) kept += 1.0;
            }
            direction = cosine_direction(n, vec2(next_random(), next_random()));
            throughput *= albedo[min(h.entity, 3u)];
            if (depth + 1u >= kRouletteDepth) {
                const float survive = min(throughput, 0.95);
                if (!(next_random() < survive)) break;
                throughput /= survive;
            }
            origin = next;
        }
    }
#else
#error "bare_rays.comp: FAST or REF"
#endif
    for (uint k = 0u; k < 4u; ++k)
        if (counts[k] != 0u) atomicAdd(rayCounts[k], counts[k]);
    sink[pixel.y * size.x + pixel.x] = kept;
}
