// The forward draws' bindings (shared by the vertex and fragment programs, so that both stages
// declare one layout): the scene geometry with the camera frame (scene_geometry.glsl), then what
// shading reads. The formulas are written down in render/shading.md. The material records
// (binding 6) are declared by the fragment programs alone (material_table.glsl), in the form
// their variant reads them.
#ifndef QEL_FORWARD_SCENE_GLSL
#define QEL_FORWARD_SCENE_GLSL

#extension GL_EXT_ray_query : require
#include "env_map_data.glsl"
#include "light_data.glsl"
#include "scene_geometry.glsl"

#if defined(VISIBILITY)
// The visibility draws read the same geometry and materials but light nothing.
QEL_BINDLESS_2D(7)
QEL_BINDLESS_SAMPLERS(8)
#else
layout(set = 0, binding = 7, scalar) readonly buffer _LightBuffer { LightData lights[]; };
layout(set = 0, binding = 8, scalar) readonly buffer _EnvMapDataBuffer { EnvMapData envMaps[]; };
QEL_ACCELERATION(9, _RTAS)
QEL_BINDLESS_2D(10)
QEL_BINDLESS_CUBE(11)
QEL_BINDLESS_SAMPLERS(12)
QEL_TEXTURE(13, _FGDTexture)
QEL_SAMPLER(14, _FGDSampler)
#endif
#include "bindless_2d.glsl"

#endif
