// EntityData: the 176-byte record of "_EntityBuffer" / "_EntityBufferRW", one per entity.
// Matrices are row-major with the row-vector convention: declare buffers of it with
// layout(scalar, row_major).
#ifndef QEL_ENTITY_DATA_GLSL
#define QEL_ENTITY_DATA_GLSL

#extension GL_EXT_scalar_block_layout : require

struct EntityData {
    mat4 objectToWorld;       // 0
    mat4 worldToObject;       // 64: zero when singular
    vec3 scale;               // 128
    uint dynamicMesh;         // 140: 1 for a dynamic-mesh entity
    uint meshWords[2];        // 144: mesh AssetId, or vertex count and maximum triangle count
    uint activeTriangleCount; // 152
    uint reserved;            // 156
    uint meshletCount;        // 160
    uint firstInstance;       // 164
    uint vertexBlockCount;    // 168
    uint firstVertexBlock;    // 172: first vertex / 128
};

#endif
