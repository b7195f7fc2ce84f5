#version 460
// Scene picking: one ray against the scene's TLAS, one RayCastResult.
//   RAY:  push words 0-7 as floats: origin x, y, z, direction x, y, z, range min, max.
//   PICK: push words 0-2: camera index (0xFFFFFFFF: the main camera, the last record of
//         "_CameraBuffer"), pixel x, y. The ray leaves the camera position through the pixel's
//         centre (row 0 at the top of the image, as rasterised) and covers near to far depth;
//         for a camera with a distortion table, through the point of the rendered frame that
//         the graded image shows at that centre (lens_mapping.glsl), with the scene's 2D table
//         and samplers bound.
// Both meet the faces the images show and pass over the rest: the back of a face is passed over
// unless its material is double-sided (scene_triangles.glsl; the path tracers' rule, and the
// raster's back-face culling). Every triangle is a candidate (the ray forces them non-opaque),
// confirmed only when shown; the TLAS and the images' own rays are left as they are.
// The result's entity index is the hit's TLAS instance index (the entity index), never its
// custom index; a miss leaves the index 0xFFFFFFFF and the position (0, 0, 0).
#extension GL_EXT_ray_query : require
#extension GL_EXT_scalar_block_layout : require
#include "bindings.glsl"
#include "entity_data.glsl"
#include "instance_data.glsl"
#include "mesh_vertex.glsl"
#include "ray_cast_result.glsl"

layout(local_size_x = 1) in;
QEL_PUSH_WORDS
QEL_ACCELERATION(0, _SceneRTAS)
layout(set = 0, binding = 1, scalar) buffer _RayCastResBufferRW { RayCastResult result; };
layout(set = 0, binding = 2, scalar) readonly buffer _VertexBuffer { MeshVertex vertices[]; };
layout(set = 0, binding = 3, std430) readonly buffer _MeshletBuffer { uint meshletIndices[]; };
QEL_INSTANCE_BUFFER(4)
layout(set = 0, binding = 5, scalar, row_major) readonly buffer _EntityBuffer { EntityData entities[]; };
#include "scene_triangles.glsl"
#if defined(PICK)
#include "gpu_camera.glsl"
#include "graded_pixel.glsl"
layout(set = 0, binding = 6, scalar, row_major) readonly buffer _CameraBuffer { GPUCamera cameras[]; };
// The scene's 2D table and samplers, for a distorted camera's table.
QEL_BINDLESS_2D(7)
QEL_BINDLESS_SAMPLERS(8)
#include "bindless_2d.glsl"
#include "lens_mapping.glsl"
#elif !defined(RAY)
#error "picking.comp: no program chosen"
#endif

void trace(vec3 origin, vec3 direction, float tMin, float tMax) {
    result.position = vec3(0.0);
    result.entityIndex = kNoEntity;
    rayQueryEXT query;
    rayQueryInitializeEXT(query, _SceneRTAS, gl_RayFlagsNoOpaqueEXT, 0xFF, origin, tMin, direction, tMax);
    while (rayQueryProceedEXT(query)) {
        if (rayQueryGetIntersectionTypeEXT(query, false) != gl_RayQueryCandidateIntersectionTriangleEXT) continue;
        const uint entity = uint(rayQueryGetIntersectionInstanceIdEXT(query, false));
        const uint primitive = uint(rayQueryGetIntersectionPrimitiveIndexEXT(query, false));
        if (primitive_shown(entity, primitive, direction)) rayQueryConfirmIntersectionEXT(query);
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionTriangleEXT) {
        float t = rayQueryGetIntersectionTEXT(query, true);
        result.position = origin + direction * t;
        result.entityIndex = uint(rayQueryGetIntersectionInstanceIdEXT(query, true));
    }
}

void main() {
#if defined(RAY)
    vec3 origin = uintBitsToFloat(uvec3(pc.words[0], pc.words[1], pc.words[2]));
    vec3 direction = uintBitsToFloat(uvec3(pc.words[3], pc.words[4], pc.words[5]));
    trace(origin, direction, uintBitsToFloat(pc.words[6]), uintBitsToFloat(pc.words[7]));
#else
    uint count = uint(cameras.length());
    uint index = pc.words[0] == 0xFFFFFFFFu ? count - 1u : pc.words[0];
    result.position = vec3(0.0);
    result.entityIndex = kNoEntity;
    if (index >= count) return;
    GPUCamera camera = cameras[index];
    uvec2 size = uvec2(camera.size & 0xFFFFu, camera.size >> 16);
    uvec2 pixel = uvec2(pc.words[1], pc.words[2]);
    if (any(greaterThanEqual(pixel, size))) return;
    // The ray through the pixel's centre in the shared camera frame, at depth 1 along the view,
    // so that t runs in view depth from near to far. A distorted camera's image shows there the
    // point of the rendered frame its grading reads, and the ray goes through that point.
    const vec2 point = lens_distorted(camera) ? lens_source_point(camera, size, pixel) : vec2(pixel) + 0.5;
    vec3 direction = camera_pixel_direction(camera, point);
    vec2 nearFar = unpackHalf2x16(camera.nearFar);
    trace(camera.position, direction, nearFar.x, nearFar.y);
#endif
}
