/*
 * Turns a voxel field into an octree and then packs it. Building appends children in blocks of
 * eight, so a child is found by adding its slot to the parent's first index, and each voxel that
 * finds its node free becomes a leaf pointing at its quantised record. Packing keeps only the
 * children named in the masks, which makes the mask part of the addressing, so insertion has to be
 * finished before packing starts. Nodes refer to each other by index, which keeps the links valid
 * when the array grows.
 */
#include "importers/splats/vlf_octree.h"

#include <bit>

#include "core/log.h"

namespace qel {

namespace {

constexpr const char* kCategory = "Voxel Light Field";
// First-child indices have 31 bits.
constexpr uint32_t kMaxNodes = 0x7FFFFFFFu;

// Appends a block of eight zero nodes; its index, or kVlfNoNode when the array cannot grow.
uint32_t append_children_block(Vector<VlfOctreeNode>& nodes) {
    const uint32_t first = nodes.size();
    // Tested before adding, so first + 8 cannot wrap and the block's indices fit the 31 bits
    // beside the leaf flag.
    if (first > kMaxNodes - 8) return kVlfNoNode;
    nodes.resize(first + 8);
    return nodes.size() == first + 8 ? first : kVlfNoNode;
}

}  // namespace

namespace VlfOctree {

// Relies on the root already owning a children block: first_child() + s is used without a test,
// and only nodes below the root get a block on demand. The node reached at depth d gets none, so
// it can become a leaf.
uint32_t insert(Vector<VlfOctreeNode>& nodes, uint32_t x, uint32_t y, uint32_t z, uint32_t d) {
    uint32_t a = 0;
    if (d == 0) return a;
    for (uint32_t i = 0; i < d; ++i) {
        if (nodes[a].is_leaf()) {
            QEL_LOG_ERROR(kCategory, "Trying to traverse a leaf node in the octree.");
            return kVlfNoNode;
        }
        const uint32_t bit = d - 1 - i;
        // The top level is read from bit d - 1: (2, 1, 3) at d = 2 takes slot 5, then slot 6.
        const uint32_t s = ((x >> bit) & 1u) | ((y >> bit) & 1u) << 1 | ((z >> bit) & 1u) << 2;
        nodes[a].maskOrVoxel |= 1u << s;
        a = nodes[a].first_child() + s;
        if (i + 1 == d) return a;
        // Index 0 is the root, which is no node's child, so 0 can mean "no block yet".
        if (nodes[a].first_child() == 0) {
            const uint32_t block = append_children_block(nodes);
            if (block == kVlfNoNode) return kVlfNoNode;
            nodes[a].set_first_child(block);
        }
    }
    return a;
}

}  // namespace VlfOctree

namespace vlf {

VlfVoxelData make_voxel_data(const VoxelLightField& field, uint32_t j, const Vector<uint32_t>& cornerIndices,
                             float densityMin, float densityMax) {
    VlfVoxelData out{};
    const float range = densityMax - densityMin;
    for (uint32_t c = 0; c < 8; ++c) {
        const float rho = field.mDensities[cornerIndices[8 * j + c]];
        float t = (rho - densityMin) / range;
        t = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;  // NaN (equal minimum and maximum) gives 0
        // Truncates: with densities from 0 to 2, a rho of 1 gives 127.5, stored as 127.
        out.density[c] = uint8_t(t * 255.0f);
    }
    const uint32_t degree = field.mShDegree > 3 ? 3 : field.mShDegree;
    const uint32_t count = sh_triples_per_voxel(degree);
    for (uint32_t k = 0; k < count; ++k) {
        const uint64_t t = uint64_t(j) * count + k;
        if (t >= field.mSh.size()) break;  // a field that was not validated
        out.sh[k] = float3_to_half3(field.mSh[uint32_t(t)]);
    }
    return out;
}

bool build_octree(const VoxelLightField& field, VoxelLightFieldOctree& out, const char* name) {
    const uint32_t n = field.mKeys.size();
    out.mOrigin = field.mOrigin;
    out.mGridSize = field.mGridSize;
    out.mRendererParameter = field.mRendererParameter;
    out.mVoxels.reserve(n);

    Vector<uint32_t> cornerIndices(*field.mAllocator);
    uint32_t distinct = 0;
    if (!build_corner_indices(field, cornerIndices, &distinct)) return false;
    if (field.mDensities.size() < distinct) {
        QEL_LOG_ERROR(kCategory, "%u corner densities for %u distinct corners in: %s", field.mDensities.size(), distinct,
                      name);
        return false;
    }

    float lo = 3.4028235e38f, hi = -3.4028235e38f;
    // A NaN density fails both comparisons and leaves the range alone.
    for (float rho : field.mDensities) {
        lo = rho < lo ? rho : lo;
        hi = rho > hi ? rho : hi;
    }
    out.mDensityMin = lo;
    out.mDensityMax = hi;

    // Exact for a full tree: 4096 voxels at depth 4 need 4096 + 512 + 64 + 8 + 1 = 4681 nodes. A
    // sparse tree can need more.
    out.mNodes.reserve(n + n / 8 + n / 64 + n / 512 + n / 4096);
    out.mNodes.resize(1);
    const uint32_t rootBlock = append_children_block(out.mNodes);
    if (out.mNodes.size() != 9 || rootBlock == kVlfNoNode) return false;
    out.mNodes[0].set_first_child(rootBlock);

    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t d = field.mDepths[j];
        const uint3 p = decode_voxel_key(field, j);
        const uint32_t node = VlfOctree::insert(out.mNodes, p.x, p.y, p.z, d);
        if (node == kVlfNoNode) continue;
        VlfOctreeNode& target = out.mNodes[node];
        // A non-zero mask means finer voxels already lie below this node. The leaf flag is tested
        // too, because the first accepted voxel has index 0.
        if (target.is_leaf() || target.maskOrVoxel != 0) {
            QEL_LOG_ERROR(kCategory, "Trying to overwrite an existing octree node.");
            continue;
        }
        target.childAndLeaf |= 1u;
        target.maskOrVoxel = out.mVoxels.size();
        out.mVoxels.push_back(make_voxel_data(field, j, cornerIndices, lo, hi));
    }
    return true;
}

namespace {

// Lays out old node a as new node b: its existing children go to one block at the end of
// `packed`, then each child's subtree is laid out in slot order (depth first).
void lay_out(const Vector<VlfOctreeNode>& old, Vector<VlfOctreeNode>& packed, uint32_t a, uint32_t b) {
    if (old[a].is_leaf()) return;
    const uint32_t mask = old[a].maskOrVoxel;
    const uint32_t p = packed.size();
    packed[b].set_first_child(p);
    const uint32_t first = old[a].first_child();
    for (uint32_t s = 0; s < 8; ++s) {
        if (mask & (1u << s)) packed.push_back(old[first + s]);
    }
    // Recursion waits until the whole block is pushed, or grandchildren would land between
    // siblings. With mask 0b100100, slots 2 and 5 go to p and p + 1.
    uint32_t next = p;
    for (uint32_t s = 0; s < 8; ++s) {
        if (mask & (1u << s)) lay_out(old, packed, first + s, next++);
    }
}

}  // namespace

bool compact_octree(VoxelLightFieldOctree& octree) {
    if (octree.mNodes.empty()) return true;
    Vector<VlfOctreeNode> packed(*octree.mAllocator);
    // Every node but the root is some node's existing child, so the packed array is no longer.
    packed.reserve(octree.mNodes.size());
    // With full capacity secured here, the pushes below need no more memory, so packing cannot
    // stop halfway.
    if (packed.capacity() != octree.mNodes.size()) return false;
    packed.push_back(octree.mNodes[0]);
    lay_out(octree.mNodes, packed, 0, 0);
    octree.mNodes.resize(packed.size());
    std::memcpy(octree.mNodes.data(), packed.data(), uint64_t(packed.size()) * sizeof(VlfOctreeNode));
    return true;
}

}  // namespace vlf
}  // namespace qel
