// The vertex input of the raster programs that draw scene meshlets (forward, visibility, debug):
// stream 0 is the scene's vertex buffer (48-byte MeshVertex records, per vertex), stream 1 the
// draw buffer (160-byte MeshletDraw records, per instance: read once per draw). The vertex colour
// is read by the debug channel program only. The C++ side that describes these locations is
// renderer/meshlet_draws.h; keep both in step.
#ifndef QEL_RASTER_VERTEX_GLSL
#define QEL_RASTER_VERTEX_GLSL

layout(location = 0) in vec3 inPosition;         // MeshVertex 0
layout(location = 1) in vec3 inNormal;           // MeshVertex 12
layout(location = 2) in vec2 inUV;               // MeshVertex 24
layout(location = 3) in vec3 inTangent;          // MeshVertex 32
layout(location = 4) in uint inDrawMaterial;     // MeshletDraw 20
layout(location = 5) in uint inDrawInstance;     // MeshletDraw 24
layout(location = 6) in uint inDrawEntity;       // MeshletDraw 28
layout(location = 7) in vec4 inObjectToWorld[4]; // MeshletDraw 32: rows
layout(location = 11) in vec4 inWorldToObject[4];// MeshletDraw 96: rows
#if defined(DEBUG_CHANNEL)
layout(location = 15) in uint inColor;           // MeshVertex 44: RGBA8, red in the low byte
#endif

// A matrix from its four rows (the layout EntityData stores).
mat4 matrix_from_rows(vec4 r0, vec4 r1, vec4 r2, vec4 r3) {
    return mat4(vec4(r0.x, r1.x, r2.x, r3.x), vec4(r0.y, r1.y, r2.y, r3.y), vec4(r0.z, r1.z, r2.z, r3.z),
                vec4(r0.w, r1.w, r2.w, r3.w));
}

mat4 draw_object_to_world() {
    return matrix_from_rows(inObjectToWorld[0], inObjectToWorld[1], inObjectToWorld[2], inObjectToWorld[3]);
}

mat4 draw_world_to_object() {
    return matrix_from_rows(inWorldToObject[0], inWorldToObject[1], inWorldToObject[2], inWorldToObject[3]);
}

// The world position of the current vertex (row-vector convention, as EntityData's matrices).
vec3 vertex_world(mat4 objectToWorld) { return (vec4(inPosition, 1.0) * objectToWorld).xyz; }

#endif
