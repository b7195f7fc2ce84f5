#version 460
// Scene picking: a ray from push constants (RAY: origin, direction, range) or through a
// camera's pixel (PICK: camera index, pixel x, y) against the scene; one RayCastResult.
// Placeholder: declares each program's bindings and writes nothing.
#extension GL_EXT_ray_query : require
#include "bindings.glsl"

layout(local_size_x = 1) in;
QEL_PUSH_WORDS
QEL_ACCELERATION(0, _SceneRTAS)
QEL_BUFFER_RW(1, _RayCastResBufferRW)
#if defined(PICK)
QEL_BUFFER(2, _CameraBuffer)
#elif !defined(RAY)
#error "picking.comp: no program chosen"
#endif

void main() {}
