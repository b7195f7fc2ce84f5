// What every scene draw reads to place its triangles (bindings 0 to 5, the same numbers in every
// raster program that draws instance records), the camera's clip transform, and the debug draws'
// vertex path that pulls a corner of an instance record from these buffers into world attributes
// and a clip position (the forward and visibility draws take the same values as vertex input,
// raster_vertex.glsl, with the same arithmetic). A program that includes this adds its own bindings from 6 on.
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

struct SceneVertex {
    vec4 clip;
    vec3 world;
    vec3 normal;   // world space, not normalised; zero when the mesh has none
    vec3 tangent;  // world space, not normalised; zero when the mesh has none
    vec2 uv;
    uint color;    // RGBA8, red in the low byte
};

// Corner `vertexIndex` (0 to 191) of instance record `slot` (one meshlet of one entity).
// Meshes turn their corners counter-clockwise about the outward normal (right-hand rule); the
// right-handed camera frame keeps those faces counter-clockwise, front-facing, on the screen.
SceneVertex scene_vertex(uint slot, uint vertexIndex) {
    const uint index = vertexIndex;
    const uint entity = instances[slot].entityIndex;
    const MeshVertex v = vertices[meshletIndices[instances[slot].meshletIndex * kMeshletIndices + index]];
    const mat4 objectToWorld = entities[entity].objectToWorld;
    SceneVertex o;
    o.world = (vec4(v.position, 1.0) * objectToWorld).xyz;
    // Normals go through the inverse transpose: the inverse as a column transform.
    o.normal = (entities[entity].worldToObject * vec4(v.normal, 0.0)).xyz;
    o.tangent = (vec4(v.tangent, 0.0) * objectToWorld).xyz;
    o.uv = v.uv;
    o.color = v.color;
    o.clip = camera_clip(globals.cameraSlot, o.world);
    return o;
}

#endif
