/*
 * Checks voxel light fields along their whole path: bytes are parsed into a field, corners shared
 * between voxels are matched, an octree is built and then compacted. Fields come either from
 * fixtures or from fill_field, which keeps the key, depth, harmonics and density vectors in step.
 * Octrees are compared as packed 64-bit words, so node layout is checked exactly, not just the
 * tree's shape. Compaction works in place on the result of build_octree, so the build has to come
 * first. Other tests cover writing back, refused files and voxels that collide.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "importers/splats/vlf_octree.h"
#include "importers/splats/voxel_light_field.h"
#include "splat_test.h"

using namespace qel;
using qel::test::CaptureLogger;
using qel::test::ExactBlock;
using qel::test::read_fixture;

namespace {

class VoxelLightFieldTest : public qel::test::SplatTest {};

// Reported when a voxel's path runs through a cube that is already a leaf.
const std::string kTraverse = "[ERROR][Voxel Light Field] Trying to traverse a leaf node in the octree.";
// Reported when the voxel's own cube is already taken, either by another leaf or by a node with
// children.
const std::string kOverwrite = "[ERROR][Voxel Light Field] Trying to overwrite an existing octree node.";

// The key of the cube (x, y, z) at depth d: level i's group holds bit d-1-i of each axis.
uint64_t make_key(uint32_t x, uint32_t y, uint32_t z, uint32_t d) {
    // Example: (2, 1, 3) at depth 2 is 10, 01 and 11 in binary, so the first group is 101 at bit
    // 45 and the second 011 at bit 42. Depth must not exceed 16: i = 15 already shifts by 0, and
    // one more level would shift by a negative amount. Coordinate bits at or above d are dropped.
    uint64_t key = 0;
    for (uint32_t i = 0; i < d; ++i) {
        const uint32_t b = d - 1 - i;
        const uint64_t group = ((x >> b) & 1u) << 2 | ((y >> b) & 1u) << 1 | ((z >> b) & 1u);
        key |= group << (45 - 3 * i);
    }
    return key;
}

// A cube by its integer coordinates on the grid of its own depth: at depth d each axis runs from 0
// to 2^d - 1, and depth 0 is the whole grid.
struct Voxel {
    uint32_t x, y, z, d;
};

// A degree-0 field of the voxels, with 8 densities per voxel (enough for every corner).
void fill_field(VoxelLightField& f, const std::vector<Voxel>& voxels, float density = -1.0f) {
    // Appends, so the field should start empty. One harmonics triple is pushed per voxel, which
    // fits degree 0; mShDegree itself is not set here.
    for (uint32_t v = 0; v < voxels.size(); ++v) {
        const Voxel& x = voxels[v];
        f.mKeys.push_back(make_key(x.x, x.y, x.z, x.d));
        f.mDepths.push_back(uint8_t(x.d));
        f.mSh.push_back(float3(0.1f * v, 0.2f, 0.3f));
        // A negative density asks for a ramp, so that each entry differs: voxel 1 gets 8 to 15.
        // Any other value is used for every entry. Voxels that share corners need fewer than eight
        // each, and the surplus is accepted.
        for (uint32_t c = 0; c < 8; ++c) f.mDensities.push_back(density < 0.0f ? float(8 * v + c) : density);
    }
    // Overwrites whatever grid size the caller set, so a test that needs another size must assign
    // it after this call.
    f.mGridSize = 1.0f;
}

// Packs a node as the octree stores it: the first child's index above a leaf bit in the lowest
// position. The second word is a child mask for an inner node and a payload index for a leaf.
// node(3, false, 0x28) has 6 as its first word.
VlfOctreeNode node(uint32_t firstChild, bool leaf, uint32_t maskOrVoxel) {
    return VlfOctreeNode{firstChild << 1 | (leaf ? 1u : 0u), maskOrVoxel};
}

// Joins both words of a node into one integer, so that whole node lists compare with == and a
// mismatch prints as numbers. The overload below does the same for a braced list of expected
// nodes.
std::vector<uint64_t> nodes_of(const Vector<VlfOctreeNode>& nodes) {
    std::vector<uint64_t> out;
    for (const VlfOctreeNode& n : nodes) out.push_back(uint64_t(n.childAndLeaf) << 32 | n.maskOrVoxel);
    return out;
}

std::vector<uint64_t> nodes_of(std::initializer_list<VlfOctreeNode> nodes) {
    std::vector<uint64_t> out;
    for (const VlfOctreeNode& n : nodes) out.push_back(uint64_t(n.childAndLeaf) << 32 | n.maskOrVoxel);
    return out;
}

}  // namespace

TEST_F(VoxelLightFieldTest, keys_decode_with_the_first_level_most_significant) {
    VoxelLightField f(heap());
    const uint64_t key = uint64_t(0b101) << 45 | uint64_t(0b011) << 42 | 0x5ull;  // low bits ignored
    // The same key is read at two depths: one group gives (1, 0, 1), two groups give (2, 1, 3). At
    // depth 0 no group is read, so even a key of all ones decodes to the origin.
    f.mKeys.push_back(key), f.mDepths.push_back(1);
    f.mKeys.push_back(key), f.mDepths.push_back(2);
    f.mKeys.push_back(~0ull), f.mDepths.push_back(0);
    f.mKeys.push_back(make_key(65535, 1, 40000, 16)), f.mDepths.push_back(16);
    const uint3 expected[] = {uint3(1, 0, 1), uint3(2, 1, 3), uint3(0, 0, 0), uint3(65535, 1, 40000)};
    for (uint32_t v = 0; v < 4; ++v) {
        const uint3 p = vlf::decode_voxel_key(f, v);
        EXPECT_TRUE(p.x == expected[v].x && p.y == expected[v].y && p.z == expected[v].z)
            << v << ": " << p.x << " " << p.y << " " << p.z;
    }
}

TEST_F(VoxelLightFieldTest, corner_indices_share_corners_between_voxels) {
    // Two cubes that touch along a face share four corners, so 16 - 4 = 12 remain. The last case
    // sits at the far end of z at depth 16, where corners reach coordinate 65536, one more than 16
    // bits can hold.
    struct Case {
        std::vector<Voxel> voxels;
        uint32_t distinct;
    } cases[] = {
        {{}, 0},
        {{{0, 0, 0, 0}}, 8},
        {{{0, 0, 0, 1}, {1, 0, 0, 1}}, 12},
        {{{7, 9, 65535, 16}, {8, 9, 65535, 16}}, 12},
    };
    for (const Case& c : cases) {
        VoxelLightField f(heap());
        fill_field(f, c.voxels);
        Vector<uint32_t> indices(heap());
        // A start value that no case expects, so the empty field proves that the count is written
        // even when it is 0.
        uint32_t distinct = 99;
        ASSERT_TRUE(vlf::build_corner_indices(f, indices, &distinct));
        EXPECT_EQ(distinct, c.distinct);
        ASSERT_EQ(indices.size(), 8 * c.voxels.size());
        if (c.voxels.size() == 1) {
            // A depth-0 voxel: corners at 0 or 65536, numbered in corner order.
            for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(indices[k], k);
        }
        if (c.voxels.size() == 2) {
            // The +x face of the first voxel is the -x face of the second.
            for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(indices[4 + k], indices[8 + k]) << k;
            // Sorted by x first: the first voxel's -x face comes first.
            for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(indices[k], k);
        }
    }
}

TEST_F(VoxelLightFieldTest, voxel_centre_and_size_follow_the_grid) {
    VoxelLightField f(heap());
    f.mGridSize = 2.0f;
    fill_field(f, {{0, 0, 0, 1}, {3, 0, 1, 2}});
    // Set again because fill_field has just reset it to 1.
    f.mGridSize = 2.0f;
    float3 centre;
    float size = 0;
    // The grid is centred on zero, so a centre is (coordinate + 0.5) * size - grid / 2. For depth
    // 1 the size is 2 / 2 = 1 and the centre 0.5 - 1 = -0.5.
    vlf::voxel_center(f, 0, centre, size);
    EXPECT_EQ(size, 1.0f);
    EXPECT_EQ(centre.x, -0.5f);
    EXPECT_EQ(centre.y, -0.5f);
    EXPECT_EQ(centre.z, -0.5f);
    // At depth 2 the size is 0.5: x = 3.5 * 0.5 - 1 = 0.75 and z = 1.5 * 0.5 - 1 = -0.25.
    vlf::voxel_center(f, 1, centre, size);
    EXPECT_EQ(size, 0.5f);
    EXPECT_EQ(centre.x, 0.75f);
    EXPECT_EQ(centre.z, -0.25f);
}

TEST_F(VoxelLightFieldTest, file_reads_as_written_by_python_and_writes_back_byte_for_byte) {
    const std::vector<uint8_t> bytes = read_fixture("two_voxels.vlf");
    // Beyond a fixed 40 bytes come two 8-byte keys, two depth bytes, twelve float densities and
    // eight harmonics triples of 12 bytes, 202 in total. Twelve densities for two voxels means
    // that they share a face.
    ASSERT_EQ(bytes.size(), 40u + 8 * 2 + 2 + 4 * 12 + 12 * 8);
    ExactBlock block(bytes);
    VoxelLightField f(heap());
    CaptureLogger log;
    ASSERT_TRUE(vlf::parse(DataBuffer{block.size, block.data}, f, "two_voxels.vlf"));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(f.mShDegree, 1u);
    EXPECT_EQ(f.mOrigin.y, 2.0f);
    EXPECT_EQ(f.mRendererParameter, 7u);
    EXPECT_EQ(f.mGridSize, 2.0f);
    ASSERT_EQ(f.mKeys.size(), 2u);
    EXPECT_EQ(f.mKeys[1], uint64_t(0b100) << 45);
    ASSERT_EQ(f.mDensities.size(), 12u);
    EXPECT_EQ(f.mDensities[11], 5.5f);
    ASSERT_EQ(f.mSh.size(), 8u);
    EXPECT_NEAR(f.mSh[7].z, 2.1f, 1e-6f);
    EXPECT_EQ(vlf::serialized_size(f), bytes.size());

    // Both writer forms give the same bytes back.
    std::vector<uint8_t> out(bytes.size());
    // This form writes into a buffer of fixed size, which is why the buffer is sized beforehand;
    // offset ends just past the last byte written.
    BufferSerializer s{DataBuffer{uint32_t(out.size()), out.data()}};
    uint32_t offset = 0;
    ASSERT_TRUE(vlf::write(s, offset, f));
    EXPECT_EQ(offset, bytes.size());
    EXPECT_EQ(out, bytes);
    Vector<uint8_t> appended(heap());
    // A byte already in the vector shows that this form appends and does not start over.
    appended.push_back(0xEE);
    ASSERT_TRUE(vlf::write(appended, f));
    ASSERT_EQ(appended.size(), bytes.size() + 1);
    EXPECT_EQ(std::memcmp(appended.data() + 1, bytes.data(), bytes.size()), 0);

    // Voxel colour: degree 1 over the voxel's four triples, clamped to 0 to 1.
    const float3 dir(0.0f, 0.0f, 1.0f);
    // Voxel 1's triples start at index 4. Along +z the other two degree-1 terms vanish, so just
    // the constant triple, 4, and the z triple, 6, contribute.
    const float3 c = vlf::voxel_color(f, 1, dir);
    const float sh2z = f.mSh[4 + 2].z;
    EXPECT_FLOAT_EQ(c.x, std::fmin(1.0f, 0.2820948f * f.mSh[4].x + 0.5f + 0.48860252f * f.mSh[6].x));
    EXPECT_EQ(c.z, std::fmin(1.0f, 0.2820948f * f.mSh[4].z + 0.5f + 0.48860252f * sh2z));
}

TEST_F(VoxelLightFieldTest, written_fields_read_back_equal) {
    // Each field is written, read back and compared member by member, bit for bit (any float,
    // NaN included, is stored as its bits), and written again to the same bytes.
    struct Case {
        const char* name;
        uint32_t degree;
        uint32_t voxels;
    };
    const Case cases[] = {{"empty", 0, 0}, {"degree_0", 0, 3}, {"degree_1", 1, 2}, {"degree_2", 2, 2}, {"degree_3", 3, 1}};
    // Values that a conversion or a comparison by value could damage unseen: negative zero, a
    // subnormal, the largest finite float, infinity and NaN.
    const float awkward[] = {0.1f, -0.0f, 1e-40f, 3.4028235e38f, std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(), 1.0f / 3.0f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLogger log;
        VoxelLightField f(heap());
        f.mShDegree = c.degree;
        f.mOrigin = float3(awkward[0], awkward[1], awkward[2]);
        f.mRendererParameter = 0xFFFFFFFFu;
        f.mGridSize = awkward[6];
        for (uint32_t v = 0; v < c.voxels; ++v) {
            // Keys use the low 48 bits. Voxel 2 also sets the 16 above them, which must survive
            // the round trip although decoding ignores them.
            f.mKeys.push_back(make_key(v, 0, v, 16) | (v == 2 ? 0xFFFF000000000000ull : 0));  // unused bits kept
            f.mDepths.push_back(uint8_t(16 - v));
            for (uint32_t t = 0; t < vlf::sh_triples_per_voxel(c.degree); ++t) {
                f.mSh.push_back(float3(awkward[(t + v) % 7], awkward[(t + 1) % 7], float(t)));
            }
        }
        for (uint32_t k = 0; k < 8 * c.voxels; ++k) f.mDensities.push_back(awkward[k % 7]);
        Vector<uint8_t> bytes(heap());
        ASSERT_TRUE(vlf::write(bytes, f));
        ExactBlock block(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        VoxelLightField back(heap());
        ASSERT_TRUE(vlf::parse(DataBuffer{block.size, block.data}, back, c.name));
        // An empty last vector ends at the end of the block, which the serializer reports (and reads).
        if (c.voxels > 0) {
            EXPECT_TRUE(log.empty());
        }
        EXPECT_EQ(back.mShDegree, f.mShDegree);
        EXPECT_EQ(std::memcmp(&back.mOrigin, &f.mOrigin, sizeof f.mOrigin), 0);
        EXPECT_EQ(back.mRendererParameter, f.mRendererParameter);
        EXPECT_EQ(std::memcmp(&back.mGridSize, &f.mGridSize, 4), 0);
        // Compares bytes because == would reject equal NaNs and accept 0 for -0. The size test
        // comes first so that memcmp is not handed the data pointer of an empty vector.
        auto same = [](const auto& a, const auto& b) {
            return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(*a.data())) == 0);
        };
        EXPECT_TRUE(same(back.mKeys, f.mKeys));
        EXPECT_TRUE(same(back.mDepths, f.mDepths));
        EXPECT_TRUE(same(back.mDensities, f.mDensities));
        EXPECT_TRUE(same(back.mSh, f.mSh));
        Vector<uint8_t> again(heap());
        ASSERT_TRUE(vlf::write(again, back));
        EXPECT_TRUE(same(again, bytes));
    }
}

TEST_F(VoxelLightFieldTest, inconsistent_files_are_refused) {
    // The depth limit follows from the key: 48 bits hold 16 groups of three. Two voxels of degree
    // 1 need 2 * 4 = 8 triples, so 7 is refused.
    const struct {
        const char* file;
        std::string message;
    } cases[] = {
        {"truncated.vlf", "[ERROR][Voxel Light Field] Truncated voxel light-field file: truncated.vlf"},
        {"count_lies.vlf", "[ERROR][Voxel Light Field] Truncated voxel light-field file: count_lies.vlf"},
        {"degree4.vlf", "[ERROR][Voxel Light Field] Unsupported SH degree 4 in: degree4.vlf"},
        {"depth17.vlf", "[ERROR][Voxel Light Field] Voxel 1 has depth 17, above 16, in: depth17.vlf"},
        {"depths_short.vlf", "[ERROR][Voxel Light Field] 1 voxel depths for 2 voxel keys in: depths_short.vlf"},
        {"sh_short.vlf", "[ERROR][Voxel Light Field] 7 SH triples for 2 voxels of degree 1 in: sh_short.vlf"},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> bytes = read_fixture(c.file);
        ExactBlock block(bytes);
        VoxelLightField f(heap());
        CaptureLogger log;
        EXPECT_FALSE(vlf::parse(DataBuffer{block.size, block.data}, f, c.file)) << c.file;
        const std::vector<std::string> lines = log.take();
        ASSERT_FALSE(lines.empty()) << c.file;
        // Checks the last line alone, because the serializer may log an assertion of its own
        // before the parser names the file.
        EXPECT_EQ(lines.back(), c.message) << c.file;
    }

    // Consistent except for the densities: only the octree build sees that k is short.
    const std::vector<uint8_t> bytes = read_fixture("densities_short.vlf");
    ExactBlock block(bytes);
    VoxelLightField f(heap());
    ASSERT_TRUE(vlf::parse(DataBuffer{block.size, block.data}, f, "densities_short.vlf"));
    VoxelLightFieldOctree octree(heap());
    CaptureLogger log;
    // How many densities are needed depends on which corners the voxels share, so the shortage
    // shows up once corners are matched, not while parsing.
    EXPECT_FALSE(vlf::build_octree(f, octree, "densities_short.vlf"));
    EXPECT_TRUE(log.only("[ERROR][Voxel Light Field] 11 corner densities for 12 distinct corners in: densities_short.vlf"));
}

TEST_F(VoxelLightFieldTest, every_truncation_is_refused_cleanly) {
    const std::vector<uint8_t> bytes = read_fixture("two_voxels.vlf");
    CaptureLogger log;
    // Starts at an empty block and stops one byte short of the whole file, which would parse.
    for (size_t length = 0; length < bytes.size(); ++length) {
        ExactBlock block(bytes, length);
        VoxelLightField f(heap());
        EXPECT_FALSE(vlf::parse(DataBuffer{block.size, block.data}, f, "cut")) << length;
    }
}

TEST_F(VoxelLightFieldTest, octree_of_one_voxel_before_and_after_compaction) {
    VoxelLightField f(heap());
    fill_field(f, {{1, 0, 0, 1}});
    VoxelLightFieldOctree octree(heap());
    ASSERT_TRUE(vlf::build_octree(f, octree, "one"));
    // The build gives an inner node a full block of eight children: one root and eight slots make
    // nine nodes. A slot number takes x as bit 0, y as bit 1 and z as bit 2, the reverse of the
    // key's groups. So (1, 0, 0) is slot 1, mask 0x02, at node 1 + 1 = 2.
    ASSERT_EQ(octree.mNodes.size(), 9u);
    EXPECT_EQ(octree.mNodes[0].first_child(), 1u);
    EXPECT_EQ(octree.mNodes[0].maskOrVoxel, 0x02u);
    EXPECT_TRUE(octree.mNodes[2].is_leaf());
    EXPECT_EQ(octree.mNodes[2].maskOrVoxel, 0u);
    ASSERT_TRUE(vlf::compact_octree(octree));
    // Compaction drops the seven unused slots, so the leaf moves from node 2 to node 1 while its
    // payload index stays 0.
    EXPECT_EQ(nodes_of(octree.mNodes), nodes_of({node(1, false, 0x02), node(0, true, 0)}));
    EXPECT_EQ(octree.mVoxels.size(), 1u);
}

TEST_F(VoxelLightFieldTest, compaction_lays_out_children_depth_first) {
    VoxelLightField f(heap());
    // Root slot 0 then its slot 3; root slot 7 then its slot 0; root slot 0 again, its slot 5.
    fill_field(f, {{1, 1, 0, 2}, {2, 2, 2, 2}, {1, 0, 1, 2}});
    VoxelLightFieldOctree octree(heap());
    ASSERT_TRUE(vlf::build_octree(f, octree, "three"));
    ASSERT_TRUE(vlf::compact_octree(octree));
    // Siblings stay next to each other in slot order, so a child sits at the first child's index
    // plus the number of mask bits below its slot: for mask 0x28, slot 5 has one bit below it and
    // is node 3 + 1 = 4. Payload indices keep the order in which voxels were added, hence 0, 2, 1.
    EXPECT_EQ(nodes_of(octree.mNodes), nodes_of({
                                           node(1, false, 0x81),  // root: slots 0 and 7
                                           node(3, false, 0x28),  // slot 0: children in slots 3 and 5
                                           node(5, false, 0x01),  // slot 7: child in slot 0, after node 1's subtree
                                           node(0, true, 0),      // (1, 1, 0)
                                           node(0, true, 2),      // (1, 0, 1)
                                           node(0, true, 1),      // (2, 2, 2)
                                       }));
}

TEST_F(VoxelLightFieldTest, colliding_voxels_are_reported_and_skipped) {
    // The first voxel to claim a cube wins. In the second case a depth-1 leaf fills slot 0 and the
    // finer voxel inside it cannot descend; in the third the order is reversed and the coarse
    // voxel finds an inner node in its place. In the last the root is itself a leaf, which blocks
    // both later voxels. A collision is logged, yet the build still succeeds and stores no payload
    // for the skipped voxel.
    const struct {
        std::vector<Voxel> voxels;
        std::vector<std::string> messages;
        uint32_t payloads;
    } cases[] = {
        {{{1, 1, 1, 2}, {1, 1, 1, 2}}, {kOverwrite}, 1},
        {{{0, 0, 0, 1}, {1, 1, 1, 2}}, {kTraverse}, 1},
        {{{1, 1, 1, 2}, {0, 0, 0, 1}}, {kOverwrite}, 1},
        {{{0, 0, 0, 0}, {1, 0, 0, 1}, {0, 0, 0, 0}}, {kTraverse, kOverwrite}, 1},
    };
    for (const auto& c : cases) {
        VoxelLightField f(heap());
        fill_field(f, c.voxels);
        VoxelLightFieldOctree octree(heap());
        CaptureLogger log;
        ASSERT_TRUE(vlf::build_octree(f, octree, "collide"));
        EXPECT_EQ(log.take(), c.messages);
        EXPECT_EQ(octree.mVoxels.size(), c.payloads);
        ASSERT_TRUE(vlf::compact_octree(octree));
    }
    // A depth-0 voxel makes the root a leaf.
    VoxelLightField f(heap());
    fill_field(f, {{0, 0, 0, 0}});
    VoxelLightFieldOctree octree(heap());
    ASSERT_TRUE(vlf::build_octree(f, octree, "root"));
    ASSERT_TRUE(vlf::compact_octree(octree));
    // The root keeps 1 as its first child even as a leaf, while leaves further down hold 0. The
    // comparison covers the raw words, so this counts.
    EXPECT_EQ(nodes_of(octree.mNodes), nodes_of({node(1, true, 0)}));
}

TEST_F(VoxelLightFieldTest, empty_field_gives_a_bare_root) {
    const std::vector<uint8_t> bytes = read_fixture("empty.vlf");
    ExactBlock block(bytes);
    VoxelLightField f(heap());
    CaptureLogger log;
    ASSERT_TRUE(vlf::parse(DataBuffer{block.size, block.data}, f, "empty.vlf"));
    // The empty SH vector ends the file: its payload check is reported, yet the file reads.
    EXPECT_TRUE(log.only(qel::test::assert_line(
        "Assertion failed: offset < mBuff.size && (sizeof(T) * vecSize) <= (mBuff.size - offset)")));
    VoxelLightFieldOctree octree(heap());
    ASSERT_TRUE(vlf::build_octree(f, octree, "empty.vlf"));
    ASSERT_TRUE(vlf::compact_octree(octree));
    ASSERT_EQ(octree.mNodes.size(), 1u);
    EXPECT_EQ(octree.mNodes[0].maskOrVoxel, 0u);
    // The root must stay an inner node with an empty mask: as a leaf, its 0 would name payload 0,
    // and there are no payloads.
    EXPECT_FALSE(octree.mNodes[0].is_leaf());
    EXPECT_EQ(octree.mVoxels.size(), 0u);
}

TEST_F(VoxelLightFieldTest, voxel_data_quantises_densities_and_packs_sh) {
    const std::vector<uint8_t> bytes = read_fixture("two_voxels.vlf");
    ExactBlock block(bytes);
    VoxelLightField f(heap());
    ASSERT_TRUE(vlf::parse(DataBuffer{block.size, block.data}, f, "two_voxels.vlf"));
    VoxelLightFieldOctree octree(heap());
    ASSERT_TRUE(vlf::build_octree(f, octree, "two_voxels.vlf"));
    EXPECT_EQ(octree.mDensityMin, 0.0f);
    EXPECT_EQ(octree.mDensityMax, 5.5f);
    EXPECT_EQ(octree.mRendererParameter, 7u);
    EXPECT_EQ(octree.mOrigin.z, 3.0f);
    ASSERT_EQ(octree.mVoxels.size(), 2u);
    Vector<uint32_t> indices(heap());
    ASSERT_TRUE(vlf::build_corner_indices(f, indices));
    for (uint32_t v = 0; v < 2; ++v) {
        const VlfVoxelData& d = octree.mVoxels[v];
        for (uint32_t c = 0; c < 8; ++c) {
            // Densities scale from the field's minimum and maximum to 0 to 255 and are cut off,
            // not rounded. The minimum is 0 here, so no subtraction appears: a density of 1 gives
            // 1 / 5.5 * 255 = 46.4, stored as 46.
            EXPECT_EQ(d.density[c], uint8_t(f.mDensities[indices[8 * v + c]] / 5.5f * 255.0f)) << v << " " << c;
        }
        for (uint32_t k = 0; k < 16; ++k) {
            // A payload has room for the 16 triples of degree 3. This file has degree 1, so slots
            // 4 to 15 must be zero.
            const half3 expected = k < 4 ? float3_to_half3(f.mSh[4 * v + k]) : half3{};
            EXPECT_TRUE(d.sh[k].x == expected.x && d.sh[k].y == expected.y && d.sh[k].z == expected.z) << v << " " << k;
        }
    }
    // The voxel at the +x end holds the densities of the highest corners: byte 7 is 255.
    EXPECT_EQ(octree.mVoxels[1].density[7], 255);

    // Equal densities everywhere quantise to 0.
    VoxelLightField flat(heap());
    // With equal densities the range is 0, and scaling by it would divide zero by zero. The two
    // cubes touch at one corner, so 15 of the 16 densities are needed.
    fill_field(flat, {{0, 0, 0, 1}, {1, 1, 1, 1}}, 3.0f);
    VoxelLightFieldOctree flatOctree(heap());
    ASSERT_TRUE(vlf::build_octree(flat, flatOctree, "flat"));
    for (const VlfVoxelData& d : flatOctree.mVoxels) {
        for (uint8_t b : d.density) EXPECT_EQ(b, 0);
    }
}
