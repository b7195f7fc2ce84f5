#version 460
// Deformable geometry: connectivity clear (CLEAR) and build (BUILD), and the four schedule
// passes (SCHEDULE_RESET, SCHEDULE_LIST, SCHEDULE_TRIANGLES, SCHEDULE_VERTICES).
// Placeholder: declares each program's bindings; only SCHEDULE_RESET does its work (empty
// dispatches), so that the indirect dispatches of the later passes never read stale arguments.
#include "bindings.glsl"

#if defined(CLEAR)
layout(local_size_x = 128) in;  // one group per vertex block
QEL_BUFFER_RW(0, _ConnectivityBufferRW)
QEL_BUFFER_RW(1, _FaceCounterBufferRW)
#elif defined(BUILD)
layout(local_size_x = 64) in;  // one group per meshlet; push constant: first instance
QEL_PUSH_WORDS
QEL_BUFFER_RW(0, _FaceCounterBufferRW)
QEL_BUFFER(1, _MeshletBuffer)
QEL_BUFFER(2, _InstanceBuffer)
QEL_BUFFER_RW(3, _ConnectivityBufferRW)
#elif defined(SCHEDULE_RESET)
layout(local_size_x = 1) in;
QEL_BUFFER_RW(0, _IndirectArgsBufferRW)
#elif defined(SCHEDULE_LIST)
layout(local_size_x = 32) in;  // one thread per entity; push constant: entity count
QEL_PUSH_WORDS
QEL_BUFFER(0, _EntityBuffer)
QEL_BUFFER_RW(1, _IndirectArgsBufferRW)
QEL_BUFFER_RW(2, _VertexScheduleBufferRW)
QEL_BUFFER_RW(3, _InstanceScheduleBufferRW)
#elif defined(SCHEDULE_TRIANGLES)
layout(local_size_x = 64) in;  // one group per scheduled meshlet, one thread per triangle
QEL_BUFFER(0, _ScheduleBuffer)
QEL_BUFFER(1, _InstanceBuffer)
QEL_BUFFER(2, _MeshletBuffer)
QEL_BUFFER(3, _VertexBuffer)
QEL_BUFFER_RW(4, _DeformationBufferRW)
#elif defined(SCHEDULE_VERTICES)
layout(local_size_x = 128) in;  // one group per scheduled vertex block
QEL_BUFFER(0, _ScheduleBuffer)
QEL_BUFFER(1, _DeformationBuffer)
QEL_BUFFER(2, _ConnectivityBuffer)
QEL_BUFFER_RW(3, _VertexBufferRW)
#else
#error "deformation.comp: no program chosen"
#endif

void main() {
#if defined(SCHEDULE_RESET)
    // Two (x, y, z) group counts: vertex blocks at word 0, meshlets at word 3; x counts up from 0.
    for (uint i = 0; i < 6; ++i) _IndirectArgsBufferRW_words[i] = (i % 3 == 0) ? 0u : 1u;
#endif
}
