// The forward draws' bindings (shared by the vertex and fragment programs, so that both stages
// declare one layout) and the camera frame of the raster passes. The formulas are written down in
// render/shading.md.
#ifndef QEL_FORWARD_SCENE_GLSL
#define QEL_FORWARD_SCENE_GLSL

#extension GL_EXT_ray_query : require
#include "bindings.glsl"
#include "entity_data.glsl"
#include "env_map_data.glsl"
#include "global_constants.glsl"
#include "gpu_camera.glsl"
#include "instance_data.glsl"
#include "light_data.glsl"
#include "material_data.glsl"
#include "mesh_vertex.glsl"

const uint kNone = 0xFFFFFFFFu;
const uint kMeshletIndices = 192u;  // 64 triangles

QEL_GLOBAL_CB(0)
layout(set = 0, binding = 1, scalar, row_major) readonly buffer _CameraBuffer { GPUCamera cameras[]; };
layout(set = 0, binding = 2, scalar) readonly buffer _VertexBuffer { MeshVertex vertices[]; };
layout(set = 0, binding = 3, std430) readonly buffer _MeshletBuffer { uint meshletIndices[]; };
QEL_INSTANCE_BUFFER(4)
layout(set = 0, binding = 5, scalar, row_major) readonly buffer _EntityBuffer { EntityData entities[]; };
layout(set = 0, binding = 6, scalar) readonly buffer _MaterialBuffer { MaterialData materials[]; };
#if defined(VISIBILITY)
// The visibility draws read the same geometry and materials but light nothing.
QEL_BINDLESS_2D(7)
QEL_BINDLESS_SAMPLERS(8)
layout(set = 0, binding = 9, std430) readonly buffer _BatchIndirectionBuffer { uint batchInstances[]; };
#else
layout(set = 0, binding = 7, scalar) readonly buffer _LightBuffer { LightData lights[]; };
layout(set = 0, binding = 8, scalar) readonly buffer _EnvMapDataBuffer { EnvMapData envMaps[]; };
QEL_ACCELERATION(9, _RTAS)
QEL_BINDLESS_2D(10)
QEL_BINDLESS_CUBE(11)
QEL_BINDLESS_SAMPLERS(12)
QEL_TEXTURE(13, _FGDTexture)
QEL_SAMPLER(14, _FGDSampler)
layout(set = 0, binding = 15, std430) readonly buffer _BatchIndirectionBuffer { uint batchInstances[]; };
#endif

// Clip position of a world point seen by camera `slot`; the clip y is negated so that world up is
// row 0. Only the fields used are read (not the whole 384-byte record): this runs per vertex.
vec4 camera_clip(uint slot, vec3 world) {
    const vec3 l = (cameras[slot].rotation * vec4(world - cameras[slot].position, 0.0)).xyz;
    const vec4 clip = vec4(l.x, l.y, -l.z, 1.0) * cameras[slot].projection;
    return vec4(clip.x, -clip.y, clip.z, clip.w);
}

#endif
