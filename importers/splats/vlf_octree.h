// The voxel light-field octree, in the GPU layouts the light-field passes read.
//
// VlfOctreeNode (8 bytes, buffer stride 8):
//   0  u32  bit 0 leaf flag; bits 1-31 index of the first child in the node array
//   4  u32  inner node: child mask (bit s set when the child in slot s exists); leaf: index of
//           its VlfVoxelData
// Child slot s = xh | yh << 1 | zh << 2 (x in bit 0, unlike voxel keys and corner numbers). In
// the compacted octree an inner node's existing children sit side by side from its first child
// in ascending slot order: the child in slot s is at first child + popcount(mask & ((1 << s) - 1)).
//
// VlfVoxelData (104 bytes, buffer stride 104):
//   0  8 x u8        quantised density at corner c in byte c (c = ox << 2 | oy << 1 | oz):
//                    trunc(clamp((rho - min) / (max - min), 0, 1) * 255), NaN giving 0
//   8  16 x half3    SH slots (R, G, B): the voxel's C triples, the remaining slots 0
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/allocator.h"
#include "core/math_types.h"
#include "core/vector.h"
#include "importers/gaussian_splat.h"
#include "importers/splats/voxel_light_field.h"

namespace qel {

struct VlfOctreeNode {
    uint32_t childAndLeaf = 0;  // first child << 1 | leaf flag
    uint32_t maskOrVoxel = 0;   // child mask of an inner node, voxel index of a leaf

    bool is_leaf() const { return (childAndLeaf & 1u) != 0; }
    uint32_t first_child() const { return childAndLeaf >> 1; }
    void set_first_child(uint32_t index) { childAndLeaf = index << 1 | (childAndLeaf & 1u); }
};
static_assert(sizeof(VlfOctreeNode) == 8, "VlfOctreeNode is a GPU record of 8 bytes");

struct VlfVoxelData {
    uint8_t density[8];
    half3 sh[kSplatShSlots];
};
static_assert(sizeof(VlfVoxelData) == 104, "VlfVoxelData is a GPU record of 104 bytes");
static_assert(offsetof(VlfVoxelData, sh) == 8);

// Payload of a loaded "sparse_grid" asset.
struct VoxelLightFieldOctree {
    explicit VoxelLightFieldOctree(Allocator& allocator) : mAllocator(&allocator), mNodes(allocator), mVoxels(allocator) {}

    Allocator* mAllocator;
    Vector<VlfOctreeNode> mNodes;  // root at 0
    Vector<VlfVoxelData> mVoxels;  // in the order the voxels were accepted
    float mDensityMin = 0.0f;
    float mDensityMax = 0.0f;
    float mGridSize = 0.0f;
    uint32_t mRendererParameter = 0;
    float3 mOrigin;
};

constexpr uint32_t kVlfNoNode = 0xFFFFFFFFu;

namespace VlfOctree {
// The node of the cube (x, y, z) at depth d, descending from the root and setting mask bits on
// the way; children blocks of eight are appended as needed. kVlfNoNode when the path passes
// through a leaf (an Error under "Voxel Light Field") or the node array cannot grow.
uint32_t insert(Vector<VlfOctreeNode>& nodes, uint32_t x, uint32_t y, uint32_t z, uint32_t d);
}  // namespace VlfOctree

namespace vlf {

// Quantised corner densities and SH halves of voxel j (corner indices from build_corner_indices).
VlfVoxelData make_voxel_data(const VoxelLightField& field, uint32_t j, const Vector<uint32_t>& cornerIndices,
                             float densityMin, float densityMax);

// Builds the octree with eight-node children blocks from a validated field into `out` (made
// empty over its allocator). False when the densities do not cover every distinct corner
// (an Error under "Voxel Light Field") or memory runs out; voxels that collide with existing
// nodes are reported and skipped.
bool build_octree(const VoxelLightField& field, VoxelLightFieldOctree& out, const char* name);

// Rewrites the node array so that each children block holds only the existing children, laid
// out depth first. False when memory runs out (the octree is then unchanged).
bool compact_octree(VoxelLightFieldOctree& octree);

}  // namespace vlf
}  // namespace qel
