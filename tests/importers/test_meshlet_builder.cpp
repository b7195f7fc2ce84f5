#include <gtest/gtest.h>

#include <vector>

#include "core/scratch_scope.h"
#include "importers/meshlet_builder.h"
#include "support/capture_logger.h"
#include "support/engine_test_env.h"
#include "support/mesh_generators.h"
#include "support/packed_mesh_check.h"

using namespace qel;
using namespace qel::test;

namespace {

class Meshlets : public EngineTest {};

// The packed index list with each meshlet's padding dropped, meshlet by meshlet.
std::vector<std::vector<uint32_t>> meshlets_of(const MeshAsset& mesh) {
    std::vector<std::vector<uint32_t>> out;
    for (uint32_t m = 0; m < mesh.mIndices.size() / kMeshletIndexCount; ++m) {
        std::vector<uint32_t>& meshlet = out.emplace_back();
        for (uint32_t i = 0; i < kMeshletIndexCount; i += 3) {
            const uint32_t* t = mesh.mIndices.data() + m * kMeshletIndexCount + i;
            if (t[0] == 0 && t[1] == 0 && t[2] == 0) continue;
            meshlet.insert(meshlet.end(), t, t + 3);
        }
    }
    return out;
}

std::vector<uint32_t> fan(uint32_t triangles) {
    std::vector<uint32_t> indices;
    for (uint32_t i = 1; i <= triangles; ++i) indices.insert(indices.end(), {0, i, i + 1});
    return indices;
}

}  // namespace

TEST_F(Meshlets, packing_reproduces_the_breadth_first_order) {
    const struct {
        const char* name;
        std::vector<uint32_t> indices;
        std::vector<std::vector<uint32_t>> meshlets;  // without padding
    } cases[] = {
        {"one triangle", {0, 1, 2}, {{0, 1, 2}}},
        {"quad", {0, 1, 2, 2, 3, 0}, {{0, 1, 2, 2, 3, 0}}},
        // 3 x 2 grid, 4 vertices per row, quads row by row as (a, a+1, a+5), (a, a+5, a+4).
        {"3x2 grid",
         {0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 4, 5, 9, 4, 9, 8, 5, 6, 10, 5, 10, 9, 6, 7, 11, 6, 11, 10},
         {{0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 4, 5, 9, 5, 6, 10, 5, 10, 9, 4, 9, 8, 2, 3, 7, 2, 7, 6, 6, 7, 11, 6, 11, 10}}},
        // The degenerate first triangle closes the (empty) meshlet being filled.
        {"degenerate first", {0, 0, 1, 0, 1, 2}, {{}, {0, 1, 2}}},
        {"degenerate between", {0, 1, 2, 2, 2, 3, 2, 3, 4}, {{0, 1, 2}, {2, 3, 4}}},
        // Two growths share one meshlet: the accumulator is not flushed between components.
        {"two components", {0, 1, 2, 3, 4, 5}, {{0, 1, 2, 3, 4, 5}}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLogger log;
        MeshAsset mesh(heap());
        make_mesh(mesh, std::vector<float3>(12), c.indices);
        SubmeshTriangles before = submesh_triangles(mesh);
        build_meshlets(mesh);
        EXPECT_EQ(meshlets_of(mesh), c.meshlets);
        EXPECT_EQ(mesh.mSubmeshes[0].count, 64 * c.meshlets.size());
        EXPECT_TRUE(packed_mesh_holds(mesh, before));
        EXPECT_TRUE(log.empty());
    }
}

TEST_F(Meshlets, a_full_meshlet_continues_in_the_next) {
    MeshAsset mesh(heap());
    make_mesh(mesh, std::vector<float3>(67), fan(65));
    SubmeshTriangles before = submesh_triangles(mesh);
    build_meshlets(mesh);
    auto meshlets = meshlets_of(mesh);
    ASSERT_EQ(meshlets.size(), 2u);
    std::vector<uint32_t> first = fan(64);
    EXPECT_EQ(meshlets[0], first);
    EXPECT_EQ(meshlets[1], (std::vector<uint32_t>{0, 65, 66}));
    EXPECT_EQ(mesh.mSubmeshes[0].count, 128u);
    // The second meshlet's padding: 63 zero triangles.
    for (uint32_t i = 192 + 3; i < 384; ++i) ASSERT_EQ(mesh.mIndices[i], 0u) << i;
    EXPECT_TRUE(packed_mesh_holds(mesh, before));
}

TEST_F(Meshlets, submeshes_are_packed_apart_and_laid_back_to_back) {
    // Submeshes of 0, 10 and 70 connected triangles (fans around vertex 0), and one of 0 at the end.
    std::vector<uint32_t> indices = fan(10);
    std::vector<uint32_t> second = fan(70);
    indices.insert(indices.end(), second.begin(), second.end());
    MeshAsset mesh(heap());
    make_mesh(mesh, std::vector<float3>(72), indices);
    mesh.mSubmeshes.clear();
    mesh.mMaterials.clear();
    const SubmeshRange ranges[] = {{0, 0, 0}, {0, 10, 10}, {10, 80, 70}, {80, 80, 0}};
    for (const SubmeshRange& r : ranges) {
        mesh.mSubmeshes.push_back(r);
        mesh.mMaterials.push_back(100 + mesh.mMaterials.size());
    }
    SubmeshTriangles before = submesh_triangles(mesh);
    build_meshlets(mesh);
    const SubmeshRange expected[] = {{0, 0, 0}, {0, 64, 64}, {64, 192, 128}, {192, 192, 0}};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(mesh.mSubmeshes[i].start, expected[i].start) << i;
        EXPECT_EQ(mesh.mSubmeshes[i].end, expected[i].end) << i;
        EXPECT_EQ(mesh.mSubmeshes[i].count, expected[i].count) << i;
        EXPECT_EQ(mesh.mMaterials[i], 100u + i);
    }
    EXPECT_EQ(mesh.mIndices.size(), 576u);
    EXPECT_TRUE(packed_mesh_holds(mesh, before));
}

TEST_F(Meshlets, the_vertex_bound_never_refuses_before_the_triangle_bound) {
    // A soup of unconnected triangles: 3 new vertices each, so 64 triangles bring 192 vertices.
    MeshAsset mesh(heap());
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i < 3 * 200; ++i) indices.push_back(i);
    make_mesh(mesh, std::vector<float3>(600), indices);
    SubmeshTriangles before = submesh_triangles(mesh);
    build_meshlets(mesh);
    auto meshlets = meshlets_of(mesh);
    ASSERT_EQ(meshlets.size(), 4u);
    EXPECT_EQ(meshlets[0].size(), 192u);
    EXPECT_EQ(meshlets[3].size(), 3u * 8);
    EXPECT_TRUE(packed_mesh_holds(mesh, before));

    MeshletAccumulator accumulator;
    accumulator.reset();
    for (uint32_t t = 0; t < 64; ++t) {
        ASSERT_TRUE(accumulator.can_add_triangle(3 * t, 3 * t + 1, 3 * t + 2));
        accumulator.add_triangle(3 * t, 3 * t + 1, 3 * t + 2);
    }
    EXPECT_EQ(accumulator.mVertexCount, 192u);
    EXPECT_FALSE(accumulator.can_add_triangle(0, 1, 2));  // the triangle bound
    EXPECT_FALSE(accumulator.can_add_triangle(5, 5, 6));
}

TEST_F(Meshlets, packing_a_generated_grid_and_soup_keeps_every_triangle) {
    const struct {
        const char* name;
        void (*make)(MeshAsset&);
    } cases[] = {
        {"grid 40x30", [](MeshAsset& m) { make_grid(m, 40, 30); }},
        {"soup", [](MeshAsset& m) { make_soup(m, 3000, 500, 7); }},
        {"split grid", [](MeshAsset& m) { make_grid(m, 20, 20), split_vertices(m); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeshAsset mesh(heap());
        c.make(mesh);
        SubmeshTriangles before = submesh_triangles(mesh);
        uint32_t vertexCount = mesh.mVertices.size();
        build_meshlets(mesh);
        EXPECT_TRUE(packed_mesh_holds(mesh, before));
        EXPECT_EQ(mesh.mVertices.size(), vertexCount);
    }
}

// 65,535 triangles is the largest submesh packed in scratch memory: the builder's lists and map
// must fit the thread's scratch allocator (no out-of-memory report) and be released after.
TEST_F(Meshlets, the_largest_scratch_submesh_fits_the_scratch_allocator) {
    for (uint32_t triangles : {kMeshletScratchTriangles - 1, kMeshletScratchTriangles}) {
        SCOPED_TRACE(triangles);
        CaptureLogger log;
        MeshAsset mesh(heap());
        make_soup(mesh, triangles, triangles * 3, 11);  // every vertex distinct: the largest lists
        SubmeshTriangles before = submesh_triangles(mesh);
        build_meshlets(mesh);
        EXPECT_TRUE(log.empty()) << log.lines()[0];
        EXPECT_EQ(mesh.mSubmeshes[0].count, (triangles + 63) / 64 * 64);
        EXPECT_TRUE(packed_mesh_holds(mesh, before));
        EXPECT_EQ(scratch_offset(), scratch_start());
    }
}

// Degenerate triangles each close the meshlet being filled, so they cost room: measured here on a
// grid with 10 % of its triangles made degenerate (kept as it is; see the closing report).
TEST_F(Meshlets, degenerate_triangles_close_meshlets_and_grow_the_packed_list) {
    MeshAsset mesh(heap());
    make_grid(mesh, 100, 100);
    TestRandom random{3};
    uint32_t triangles = mesh.mIndices.size() / 3, degenerate = 0;
    for (uint32_t t = 0; t < triangles; ++t) {
        if (random.below(10) != 0) continue;
        mesh.mIndices[3 * t + 2] = mesh.mIndices[3 * t + 1];
        ++degenerate;
    }
    SubmeshTriangles before = submesh_triangles(mesh);
    build_meshlets(mesh);
    EXPECT_TRUE(packed_mesh_holds(mesh, before));
    uint32_t kept = triangles - degenerate;
    uint32_t tight = (kept + 63) / 64 * 64;
    uint32_t packed = mesh.mSubmeshes[0].count;
    EXPECT_GE(packed, tight);
    std::printf("[ measure  ] %u triangles, %u degenerate: packed %u triangle slots, %.2fx the %u of a tight packing\n",
                triangles, degenerate, packed, double(packed) / tight, tight);
}
