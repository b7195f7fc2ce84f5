// The sky pass's bindings, shared by its vertex and fragment programs.
#ifndef QEL_SKY_BINDINGS_GLSL
#define QEL_SKY_BINDINGS_GLSL

#include "bindings.glsl"
#include "env_map_data.glsl"
#include "global_constants.glsl"
#include "gpu_camera.glsl"

QEL_PUSH_WORDS  // the frame's camera slot in the last word; the rest unused
QEL_GLOBAL_CB(0)
layout(set = 0, binding = 1, scalar, row_major) readonly buffer _CameraBuffer { GPUCamera cameras[]; };
layout(set = 0, binding = 2, scalar) readonly buffer _EnvMapDataBuffer { EnvMapData envMaps[]; };
QEL_BINDLESS_2D(3)
QEL_BINDLESS_SAMPLERS(4)
#include "bindless_2d.glsl"

#endif
