#version 460
// Overdraw view: counter clear (CLEAR), reduce (REDUCE) and resolve into the image (RESOLVE),
// over 8 x 8 tiles.
// Placeholder: declares each program's bindings and writes nothing.
#include "bindings.glsl"
#include "global_constants.glsl"

layout(local_size_x = 8, local_size_y = 8) in;
QEL_GLOBAL_CB(0)
QEL_BUFFER(1, _CameraBuffer)
QEL_BUFFER_RW(2, _OverdrawBufferRW)
#if defined(RESOLVE)
QEL_IMAGE(3, rgba8, _ColorTextureRW)
#elif !defined(CLEAR) && !defined(REDUCE)
#error "overdraw.comp: no program chosen"
#endif

void main() {}
