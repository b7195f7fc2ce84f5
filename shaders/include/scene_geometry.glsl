// What every scene draw binds to place its triangles (bindings 0 to 5, the same numbers in every
// raster program that draws instance records) and the camera's clip transform. The draws take
// their vertices and per-draw transforms as vertex input (raster_vertex.glsl). A program that
// includes this adds its own bindings from 6 on.
#ifndef QEL_SCENE_GEOMETRY_GLSL
#define QEL_SCENE_GEOMETRY_GLSL

#include "bindings.glsl"
#include "entity_data.glsl"
#include "global_constants.glsl"
#include "gpu_camera.glsl"
#include "instance_data.glsl"
#include "mesh_vertex.glsl"

const uint kNone = 0xFFFFFFFFu;
const uint kMeshletIndices = 192u;  // 64 triangles

QEL_PUSH_WORDS  // the frame's camera slot in the last word; the rest unused
QEL_GLOBAL_CB(0)
layout(set = 0, binding = 1, scalar, row_major) readonly buffer _CameraBuffer { GPUCamera cameras[]; };
layout(set = 0, binding = 2, scalar) readonly buffer _VertexBuffer { MeshVertex vertices[]; };
layout(set = 0, binding = 3, std430) readonly buffer _MeshletBuffer { uint meshletIndices[]; };
QEL_INSTANCE_BUFFER(4)
layout(set = 0, binding = 5, scalar, row_major) readonly buffer _EntityBuffer { EntityData entities[]; };

// Clip position of a world point seen by camera `slot` (gpu_camera.glsl). Only the fields used
// are read (not the whole 384-byte record): this runs per vertex.
vec4 camera_clip(uint slot, vec3 world) {
    return camera_clip(cameras[slot].rotation, cameras[slot].position, cameras[slot].projection, world);
}

#endif
