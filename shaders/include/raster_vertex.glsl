// The vertex input of the raster programs that draw scene meshlets (forward, visibility, debug):
// stream 0 is the scene's vertex buffer (48-byte MeshVertex records, per vertex), stream 1 the
// draw buffer (128-byte MeshletDraw records, per instance: read once per draw), stream 2 the view's
// camera record (MeshletDrawCamera, stride 0: one record for every draw). The C++ side that
// describes these locations is renderer/meshlet_draws.h; keep both in step.
//
// The locations run in the order the programs need them, so that each program's inputs are a
// prefix (or nearly one) and its pipeline declares only what it reads: the overdraw program reads
// 0-3, the forward programs without textures 0-8 (and the camera, 9-15), with textures 0-10,
// the visibility programs 0-11, the debug channel program 0-13. Some drivers fetch every element
// up to the highest location a program reads, and size their per-vertex records by it.
#ifndef QEL_RASTER_VERTEX_GLSL
#define QEL_RASTER_VERTEX_GLSL

// Each program declares only the inputs it reads (its pipeline declares the same attributes).
#if defined(OVERDRAW)
#define QEL_RASTER_SHADING 0
#else
#define QEL_RASTER_SHADING 1
#endif
// The forward programs without textures read the view's camera from its camera record (locations
// 9-15) rather than from the camera buffer at the frame's slot: the same values, fetched once per
// draw instead of loaded for every vertex.
#if defined(FORWARD) && defined(UNTEXTURED)
#define QEL_RASTER_RECORD_CAMERA 1
#else
#define QEL_RASTER_RECORD_CAMERA 0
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
layout(location = 13) in uint inDrawFirstIndex;   // MeshletDraw 8
#endif
#if QEL_RASTER_RECORD_CAMERA
layout(location = 9) in vec4 inCameraRotation[3];     // MeshletDrawCamera 0: rows 0-2 (xyz), the position in w
layout(location = 12) in vec4 inCameraProjection[4];  // MeshletDrawCamera 48: rows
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

// The clip position of world point `world` seen by the view's camera (gpu_camera.glsl).
vec4 draw_clip(vec3 world) {
#if QEL_RASTER_RECORD_CAMERA
    const vec4 r0 = inCameraRotation[0], r1 = inCameraRotation[1], r2 = inCameraRotation[2];
    const mat4 rotation =
        matrix_from_rows(vec4(r0.xyz, 0.0), vec4(r1.xyz, 0.0), vec4(r2.xyz, 0.0), vec4(0.0, 0.0, 0.0, 1.0));
    const mat4 projection =
        matrix_from_rows(inCameraProjection[0], inCameraProjection[1], inCameraProjection[2], inCameraProjection[3]);
    return camera_clip(rotation, vec3(r0.w, r1.w, r2.w), projection, world);
#else
    return camera_clip(QEL_FRAME_CAMERA_SLOT, world);
#endif
}

// The world position of the current vertex (row-vector convention, as EntityData's matrices).
vec3 vertex_world(mat4 objectToWorld) { return (vec4(inPosition, 1.0) * objectToWorld).xyz; }

#endif
