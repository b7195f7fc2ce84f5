// MeshletBounds: the 32-byte record of "_MeshletBoundsBuffer", one per meshlet of the scene's
// index array, in object space: a sphere holding the meshlet's triangles and a cone holding their
// normals. radius < 0: never culled; coneCutoff > 1: no back-face test.
#ifndef QEL_MESHLET_BOUNDS_GLSL
#define QEL_MESHLET_BOUNDS_GLSL

#extension GL_EXT_scalar_block_layout : require

struct MeshletBounds {
    vec3 center;      // 0
    float radius;     // 12
    vec3 coneAxis;    // 16: unit
    float coneCutoff; // 28: sine of the largest angle of a normal to the axis (below 90 degrees)
};

#endif
