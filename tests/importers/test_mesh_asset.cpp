/*
 * Checks the mesh record and its helpers: vertex colour packing, the lists' use of their
 * allocator, the grouping of triangles by submesh, and tolerance comparison. Plain tests build
 * what they need on the stack, while the grouping tests take their heap from the engine fixture.
 * Those fill the submesh ranges first, then pass flat index and submesh-number lists to
 * set_triangles_by_submesh and read the result back from the mesh. A CaptureLogger lives through
 * that call, so both silence and the expected assertion text can be checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <vector>

#include "asset_system/db/mesh_asset.h"
#include "core/allocator.h"
#include "support/capture_logger.h"
#include "support/engine_test_env.h"

using namespace qel;
using namespace qel::test;

namespace {

// Returns the raw packed word, so a test compares exact bits and not channels that were converted
// back to float.
uint32_t packed_color(const float4& c) {
    MeshVertex v{};
    v.set_color(c);
    return v.mColor;
}

}  // namespace

TEST(MeshAsset, set_color_truncates_and_wraps_each_channel) {
    const struct {
        float4 color;
        // Red is the low byte and alpha the high one: {0.5, 0.25, 0, 1} packs as 0x7F | 0x3F << 8
        // | 0 << 16 | 0xFF << 24.
        uint32_t packed;
    } cases[] = {
        {{1.0f, 1.0f, 1.0f, 1.0f}, 0xFFFFFFFFu},
        {{0.5f, 0.25f, 0.0f, 1.0f}, 0xFF00'3F'7Fu},  // 127.5 -> 127, 63.75 -> 63: truncation
        {{1.5f, 0.0f, 0.0f, 0.0f}, 126u},             // 382.5 -> 382, low byte 126
        {{-0.1f, 0.0f, 0.0f, 0.0f}, 231u},            // -25.5 -> -25, low byte 231
        {{0.0f, 0.0f, 0.0f, 0.0f}, 0u},
        {{2.0f, 0.0f, 0.0f, 0.0f}, 254u},             // 510, low byte 254
        // Channels without an integer store 0 instead of converting undefined.
        {{NAN, INFINITY, -INFINITY, 1e30f}, 0u},
        {{NAN, 0.0f, 0.0f, 1.0f}, 0xFF000000u},
    };
    for (const auto& c : cases) EXPECT_EQ(packed_color(c.color), c.packed) << std::hex << c.packed;
}

TEST(MeshAsset, color_unpacks_red_from_the_low_byte) {
    MeshVertex v{};
    v.mColor = 255u | 128u << 8 | 0u << 16 | 255u << 24;
    float4 c = v.color();
    EXPECT_EQ(c.x, 1.0f);
    // 128 / 255 is about 0.50196 and has no exact float, hence the tolerance; 0 and 255 must
    // convert exactly.
    EXPECT_NEAR(c.y, 0.50196f, 1e-5f);
    EXPECT_EQ(c.z, 0.0f);
    EXPECT_EQ(c.w, 1.0f);
}

TEST(MeshAsset, new_record_is_empty_and_grown_vertices_are_zero) {
    TrackAllocator heap;
    {
        MeshAsset mesh(heap);
        EXPECT_EQ(mesh.mAllocator, &heap);
        EXPECT_TRUE(mesh.mVertices.empty() && mesh.mIndices.empty() && mesh.mSubmeshes.empty() &&
                    mesh.mMaterials.empty());
        mesh.mVertices.resize(3);
        const unsigned char zero[sizeof(MeshVertex) * 3] = {};
        // Compares raw bytes, so a field left unset by resize fails here whatever its type.
        EXPECT_EQ(std::memcmp(mesh.mVertices.data(), zero, sizeof zero), 0);
        EXPECT_EQ(&mesh.mVertices.allocator(), &heap);
        EXPECT_EQ(&mesh.mMaterials.allocator(), &heap);
    }
    // The inner scope has ended, so the mesh destructor must have returned its blocks by now.
    EXPECT_EQ(heap.live_blocks(), 0u);

    // Made and freed through the allocator as the asset stages do, with all four lists in use.
    MeshAsset* made = allocator_new<MeshAsset>(heap, heap);
    made->mVertices.resize(4);
    made->mIndices.resize(6);
    made->mSubmeshes.push_back(SubmeshRange{0, 2, 2});
    made->mMaterials.push_back(7);
    // The allocator reference is taken from the record before the call, and it refers to heap,
    // which outlives the record.
    allocator_delete(*made->mAllocator, made);
    EXPECT_EQ(heap.live_blocks(), 0u);
}

class MeshAssetTest : public EngineTest {};

namespace {

Vector<uint32_t> u32_list(Allocator& allocator, const std::vector<uint32_t>& values) {
    Vector<uint32_t> list(allocator);
    for (uint32_t v : values) list.push_back(v);
    return list;
}

std::vector<uint32_t> to_std(const Vector<uint32_t>& list) { return std::vector<uint32_t>(list.begin(), list.end()); }

}  // namespace

TEST_F(MeshAssetTest, set_triangles_by_submesh_groups_triangles_in_source_order) {
    const uint32_t A[3] = {1, 2, 3}, B[3] = {4, 5, 6}, C[3] = {7, 8, 9};
    const struct {
        const char* name;
        // Ranges count triangles, not indices, and end is exclusive: {2, 3, 1} is triangle 2
        // alone, which fills indices 6 to 8.
        std::vector<SubmeshRange> submeshes;
        std::vector<uint32_t> triangles;
        std::vector<uint32_t> triangleSubmeshes;
        std::vector<uint32_t> indices;
    } cases[] = {
        // A belongs to submesh 1, B and C to submesh 0: B, C, A, each with its winding.
        {"scatter", {{0, 2, 2}, {2, 3, 1}}, {A[0], A[1], A[2], B[0], B[1], B[2], C[0], C[1], C[2]}, {1, 0, 0},
         {4, 5, 6, 7, 8, 9, 1, 2, 3}},
        // A seventh index is a partial triangle: ignored.
        {"partial triangle", {{0, 2, 2}}, {1, 2, 3, 4, 5, 6, 7}, {0, 0, 0}, {1, 2, 3, 4, 5, 6}},
        {"empty", {{0, 0, 0}, {0, 0, 0}}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh logger for each case keeps one case's messages out of the next one's check.
        CaptureLogger log;
        MeshAsset mesh(heap());
        for (const SubmeshRange& r : c.submeshes) mesh.mSubmeshes.push_back(r);
        set_triangles_by_submesh(mesh, u32_list(heap(), c.triangles), u32_list(heap(), c.triangleSubmeshes));
        EXPECT_EQ(to_std(mesh.mIndices), c.indices);
        // Stops the test on a size mismatch, since the loop below indexes both lists.
        ASSERT_EQ(mesh.mSubmeshes.size(), c.submeshes.size());
        for (uint32_t i = 0; i < c.submeshes.size(); ++i) {
            // The ranges are input to the grouping and must come out unchanged, even though they
            // decide where each triangle goes.
            EXPECT_EQ(mesh.mSubmeshes[i].start, c.submeshes[i].start);
            EXPECT_EQ(mesh.mSubmeshes[i].end, c.submeshes[i].end);
            EXPECT_EQ(mesh.mSubmeshes[i].count, c.submeshes[i].count);
        }
        EXPECT_TRUE(log.empty());
    }
}

TEST_F(MeshAssetTest, set_triangles_by_submesh_reports_a_submesh_number_out_of_range) {
    CaptureLogger log;
    MeshAsset mesh(heap());
    mesh.mSubmeshes.push_back(SubmeshRange{0, 1, 1});
    // Submesh number 5 is beyond the single range, so the list's bounds assertion is logged and
    // the call still returns.
    set_triangles_by_submesh(mesh, u32_list(heap(), {1, 2, 3}), u32_list(heap(), {5}));
    std::vector<std::string> lines = log.take();
    ASSERT_FALSE(lines.empty());
    // Only the first line is compared, so further messages after the assertion do not matter.
    EXPECT_EQ(lines[0], assert_line("Assertion failed: i < mSize"));
    // The index list keeps the input's three entries; their values are left unchecked.
    EXPECT_EQ(mesh.mIndices.size(), 3u);
}

TEST(MeshAsset, nearly_equal_bound_is_inclusive_and_per_component) {
    const float tolerance = 0x1p-23f;
    EXPECT_TRUE(nearly_equal(0.0f, 0x1p-23f, tolerance));
    EXPECT_FALSE(nearly_equal(0.0f, 0x1p-22f, tolerance));
    // Comparisons with NaN are false, so NaN is not within any tolerance.
    EXPECT_FALSE(nearly_equal(0.0f, NAN, tolerance));
    EXPECT_TRUE(nearly_equal(float2(1, 2), float2(1, 2 + 0x1p-23f), 0x1p-22f));
    EXPECT_FALSE(nearly_equal(float3(0, 0, 0), float3(0, 0x1p-22f, 0), tolerance));
    EXPECT_TRUE(nearly_equal(float3(0, 0, 0), float3(0x1p-23f, -0x1p-23f, 0x1p-23f), tolerance));
    // Only w differs, by twice the tolerance, so this fails if the last component is skipped.
    EXPECT_FALSE(nearly_equal(float4(0, 0, 0, 0), float4(0, 0, 0, 0x1p-22f), tolerance));
    EXPECT_TRUE(nearly_equal(float4(1, 1, 1, 1), float4(1, 1, 1, 1), 0.0f));
}
