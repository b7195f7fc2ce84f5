// MeshletDraw: the 128-byte draw record classification writes for each run of meshlets it keeps
// (consecutive instance records of one entity and material, meshlets consecutive in the index
// array). The first 20 bytes are an indexed indirect draw of the run's 192 indices a meshlet; the rest is what the
// draw's vertices share, read by the raster programs as per-instance vertex input: the record's
// own position in the draw buffer is its first instance, so instance-rate attributes of the draw
// buffer (raster_vertex.glsl) read exactly this record. Of the entity's matrices (EntityData, row
// by row) the record keeps what the programs read: columns 0-2 of objectToWorld (the point's
// x, y, z) and rows 0-2 of worldToObject (the normal's). The view's camera, the same for all its
// records, is written once a view behind them (MeshletDrawCamera): its rotation rows 0-2, position
// and projection (the rotation's fourth column and row are those of a rotation, 0 0 0 1), for the
// programs that read the camera from a vertex stream rather than the camera buffer.
#ifndef QEL_MESHLET_DRAW_GLSL
#define QEL_MESHLET_DRAW_GLSL

#extension GL_EXT_scalar_block_layout : require

struct MeshletDraw {
    uint indexCount;      // 0: 192 x the run's meshlets
    uint instanceCount;   // 4: 1
    uint firstIndex;      // 8: the run's first meshlet x 192
    int vertexOffset;     // 12: 0 (the meshlet indices are scene-wide; a span's copies of a dynamic mesh move it)
    uint firstInstance;   // 16: the record's own index
    uint materialIndex;   // 20: 0xFFFFFFFF for none
    uint instanceIndex;   // 24: the run's first instance record
    uint entityIndex;     // 28
    vec4 objectToWorld[3];  // 32: columns 0-2
    vec4 worldToObject[3];  // 80: rows 0-2
};

const uint kMeshletDrawBytes = 128u;

struct MeshletDrawCamera {
    vec4 rotation[3];    // 0: rows 0-2 of the view camera's rotation (xyz), its position in w
    vec4 projection[4];  // 48: the view camera's projection, rows
};

const uint kMeshletDrawCameraBytes = 112u;

#endif
