#version 460
// Interop transform: rigid poses (RIGID), deformable vertices (DEFORM_VERTEX) and indices
// (DEFORM_INDEX), camera poses (CAMERA).
// Placeholder: declares each program's bindings and writes nothing.
#include "bindings.glsl"

QEL_PUSH_WORDS

#if defined(RIGID)
layout(local_size_x = 32) in;  // one thread per rigid slot
QEL_BUFFER(0, _IndirectionBuffer)
QEL_BUFFER(1, _RigidPositionBuffer)
QEL_BUFFER(2, _RigidRotationBuffer)
QEL_BUFFER_RW(3, _RTInstanceDataRW)
QEL_BUFFER_RW(4, _EntityBufferRW)
#elif defined(DEFORM_VERTEX)
layout(local_size_x = 32) in;  // one thread per vertex
QEL_BUFFER(0, _DeformablePositionBuffer)
QEL_BUFFER(1, _DeformableUVBuffer)
QEL_BUFFER(2, _EntityBuffer)
QEL_BUFFER_RW(3, _VertexBufferRW)
#elif defined(DEFORM_INDEX)
layout(local_size_x = 64) in;  // one thread per triangle
QEL_BUFFER(0, _EntityBuffer)
QEL_BUFFER(1, _InstanceBuffer)
QEL_BUFFER(2, _DeformableIndexBuffer)
QEL_BUFFER_RW(3, _MeshletBufferRW)
#elif defined(CAMERA)
layout(local_size_x = 32) in;  // one thread per camera
QEL_BUFFER(0, _CameraPositionBuffer)
QEL_BUFFER(1, _CameraRotationBuffer)
QEL_BUFFER_RW(2, _CameraBufferRW)
#else
#error "interop_transform.comp: no program chosen"
#endif

void main() {}
