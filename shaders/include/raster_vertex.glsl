// The vertex input of the raster programs that draw scene meshlets (forward, visibility, debug):
// stream 0 is the scene's vertex buffer (48-byte MeshVertex records, per vertex), stream 1 the
// draw buffer (128-byte MeshletDraw records, per instance: read once per draw). The C++ side that
// describes these locations is renderer/meshlet_draws.h; keep both in step.
//
// The locations run in the order the programs need them, so that each program's inputs are a
// prefix (or nearly one) and its pipeline declares only what it reads: the overdraw program reads
// 0-3, the forward programs without textures 0-8, with textures 0-10, the visibility programs
// 0-11, the debug channel program all. Some drivers fetch every declared element up to the
// highest location a program reads.
#ifndef QEL_RASTER_VERTEX_GLSL
#define QEL_RASTER_VERTEX_GLSL

// Each program declares only the inputs it reads (its pipeline declares the same attributes).
#if defined(OVERDRAW)
#define QEL_RASTER_SHADING 0
#else
#define QEL_RASTER_SHADING 1
#endif
layout(location = 0) in vec3 inPosition;          // MeshVertex 0 (fetched as four floats)
layout(location = 1) in vec4 inObjectToWorld[3];  // MeshletDraw 32: columns 0-2
#if QEL_RASTER_SHADING
layout(location = 4) in vec3 inNormal;            // MeshVertex 12 (fetched as four floats)
layout(location = 5) in uint inDrawMaterial;      // MeshletDraw 20
layout(location = 6) in vec4 inWorldToObject[3];  // MeshletDraw 80: rows 0-2
#endif
#if QEL_RASTER_SHADING && !defined(UNTEXTURED)
layout(location = 9) in vec2 inUV;                // MeshVertex 24
layout(location = 10) in vec3 inTangent;          // MeshVertex 32
#endif
#if defined(VISIBILITY) || defined(DEBUG_CHANNEL)
layout(location = 11) in uint inDrawInstance;     // MeshletDraw 24
#endif
#if defined(DEBUG_CHANNEL)
layout(location = 12) in uint inColor;            // MeshVertex 44: RGBA8, red in the low byte
#endif

// A matrix from its four rows (the layout EntityData stores).
mat4 matrix_from_rows(vec4 r0, vec4 r1, vec4 r2, vec4 r3) {
    return mat4(vec4(r0.x, r1.x, r2.x, r3.x), vec4(r0.y, r1.y, r2.y, r3.y), vec4(r0.z, r1.z, r2.z, r3.z),
                vec4(r0.w, r1.w, r2.w, r3.w));
}

// The draw's transforms as full matrices. Only what the programs use is stored: the programs take
// the xyz of (p, 1) x objectToWorld and of worldToObject x (n, 0), which read columns 0-2 of the
// one and rows 0-2 of the other; the rest is filled as in an affine transform, and the results
// are the same for any matrix.
mat4 draw_object_to_world() {
    return mat4(inObjectToWorld[0], inObjectToWorld[1], inObjectToWorld[2], vec4(0.0, 0.0, 0.0, 1.0));
}

#if QEL_RASTER_SHADING
mat4 draw_world_to_object() {
    return matrix_from_rows(inWorldToObject[0], inWorldToObject[1], inWorldToObject[2], vec4(0.0, 0.0, 0.0, 1.0));
}
#endif

// The world position of the current vertex (row-vector convention, as EntityData's matrices).
vec3 vertex_world(mat4 objectToWorld) { return (vec4(inPosition, 1.0) * objectToWorld).xyz; }

#endif
