#version 460
// Gaussian splats: draw-argument init (INIT_ARGS), view distances (DISTANCE, one thread per
// splat in groups of 1024), dispatch arguments (DISPATCH_ARGS) and view data (VIEW_DATA).
// Placeholder: declares each program's bindings and writes nothing.
#include "bindings.glsl"
#include "global_constants.glsl"

#if defined(INIT_ARGS)
layout(local_size_x = 1) in;
QEL_BUFFER_RW(0, _IndirectBufferRW)
#elif defined(DISTANCE)
layout(local_size_x = 1024) in;
QEL_PUSH_WORDS
QEL_GLOBAL_CB(0)
QEL_BUFFER(1, _CameraBuffer)
QEL_BUFFER(2, _SplatDataBuffer)
QEL_BUFFER_RW(3, _SplatDistanceBufferRW)
QEL_BUFFER_RW(4, _SplatIndexBufferRW)
QEL_BUFFER_RW(5, _IndirectBufferRW)
#elif defined(DISPATCH_ARGS)
layout(local_size_x = 1) in;
QEL_BUFFER(0, _IndirectBuffer)
QEL_BUFFER_RW(1, _IndirectBufferRW)
#elif defined(VIEW_DATA)
layout(local_size_x = 64) in;
QEL_PUSH_WORDS
QEL_GLOBAL_CB(0)
QEL_BUFFER(1, _CameraBuffer)
QEL_BUFFER(2, _SplatDataBuffer)
QEL_BUFFER(3, _ChunkDataBuffer)
QEL_BUFFER_RW(4, _SplatIndexBufferRW)
QEL_BUFFER_RW(5, _SplatViewDataRW)
QEL_BUFFER_RW(6, _IndirectBufferRW)
#else
#error "splats.comp: no program chosen"
#endif

void main() {}
