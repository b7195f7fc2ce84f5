// MeshVertex: the 48-byte record of "_VertexBuffer" / "_VertexBufferRW".
#ifndef QEL_MESH_VERTEX_GLSL
#define QEL_MESH_VERTEX_GLSL

#extension GL_EXT_scalar_block_layout : require

struct MeshVertex {
    vec3 position;  // 0: object space
    vec3 normal;    // 12: unit length, or zero for none
    vec2 uv;        // 24
    vec3 tangent;   // 32: unit length or zero; no handedness
    uint color;     // 44: RGBA8, red in the low byte
};

#endif
