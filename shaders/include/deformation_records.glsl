// Records of the deformable-geometry passes (deformation.comp), readable from C++ too
// (renderer/deformation_passes.h mirrors the constants).
//
// Connectivity record ("Connectivity", 32 bytes per vertex of the scene vertex array): eight
// uint32 corner references, sorted ascending, unused entries 0xFFFFFFFF. A corner reference names
// one corner of one triangle of a dynamic mesh:
//     bits 0-1   corner (0, 1, 2) of the triangle at which the vertex sits
//     bits 2-7   triangle within its meshlet (0-63)
//     bits 8-31  instance record ("Instances") of the meshlet
// so (reference >> 2) is the triangle's deformation record (instance x 64 + triangle). Scenes
// with 2^24 instance records or more have no dynamic geometry scheduled (the C++ side refuses).
//
// Overflow policy: the face counter of a vertex ("_FaceCounterBufferRW", one uint32) counts every
// non-degenerate triangle corner registered at the vertex, without bound. The record keeps the
// eight smallest references: the insertion carries the larger of (slot, value) on to the next
// slot with atomicMin, so the result does not depend on the order in which threads arrive. A
// vertex shared by more than eight triangles derives its normal and tangent from the eight
// triangles with the smallest references and ignores the others (a regular triangle grid uses
// six per vertex).
//
// Deformation record ("_DeformationBuffer", 32 bytes per triangle, 64 per instance record):
//     0   vec3  unit face normal (zero for a degenerate triangle)
//     12  vec3  texture-space tangent dP/du of the triangle, not normalised
//     24  uint  half corner angles of corners 0 (bits 0-15) and 1 (bits 16-31), radians
//     28  uint  half corner angle of corner 2 (bits 0-15), bits 16-31 zero
// A vertex's normal is the angle-weighted mean of the face normals of its recorded triangles,
// its tangent the normalised sum of their tangents: the same rules as the CPU's mesh processing.
#ifndef QEL_DEFORMATION_RECORDS_GLSL
#define QEL_DEFORMATION_RECORDS_GLSL

#extension GL_EXT_scalar_block_layout : require

const uint kConnectivitySlots = 8u;
const uint kNoCorner = 0xFFFFFFFFu;
const uint kVertexBlockSize = 128u;
const uint kMeshletTriangles = 64u;

struct DeformationRecord {
    vec3 normal;
    vec3 tangent;
    uint angles01;
    uint angle2;
};

#endif
