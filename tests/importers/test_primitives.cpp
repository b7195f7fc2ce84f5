/*
 * Builds the primitive shapes and checks their geometry, then the meshes they become after
 * compute_tangents and build_meshlets. A table holds the expected counts and bounds, one loop runs
 * the shapes through the same checks, and further tests look at single vertices and indices. Byte
 * copies of whole meshes show that capsules do not depend on the thread count and that small
 * segment counts give one result. The fixture supplies a ready default material, without which the
 * create functions would log an error.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/math.h"
#include "importers/mesh_normals.h"
#include "importers/meshlet_builder.h"
#include "importers/primitives.h"
#include "support/capture_logger.h"
#include "support/engine_test_env.h"
#include "support/packed_mesh_check.h"

using namespace qel;
using namespace qel::test;

namespace {

constexpr AssetId kMaterial = 0x1234;

// The default material function stays set until it is replaced, so TearDown clears it. A test may
// therefore install its own without restoring anything.
class Primitives : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        primitives::set_default_material_fn([] { return primitives::DefaultMaterial{kMaterial, true}; });
    }
    void TearDown() override {
        primitives::set_default_material_fn(nullptr);
        EngineTest::TearDown();
    }
};

struct Shape {
    const char* name;
    void (*create)(MeshAsset&);
    // The packed count is in triangle slots after build_meshlets, a multiple of 64: the box's 12
    // triangles take 64, and the capsule's 4224 fill 66 meshlets exactly. The sphere has 65 rings
    // of 129 vertices, 8385 in all, and 2 * 64 * 128 = 16384 triangles.
    uint32_t vertices, triangles, packed;
    float3 min, max;
};

// The shapes with the parameters the Primitive stage passes.
const Shape kShapes[] = {
    {"box", [](MeshAsset& m) { primitives::create_box(m, 1.0f); }, 24, 12, 64, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}},
    {"plane", [](MeshAsset& m) { primitives::create_plane(m, 1.0f, 1.0f); }, 4, 2, 64, {-0.5f, 0, -0.5f}, {0.5f, 0, 0.5f}},
    {"sphere", [](MeshAsset& m) { primitives::create_sphere(m, 1.0f, 128); }, 8385, 16384, 16384, {-1, -1, -1}, {1, 1, 1}},
    {"cylinder", [](MeshAsset& m) { primitives::create_cylinder(m, 1.0f, 2.0f, 64); }, 388, 256, 256, {-1, -1, -1}, {1, 1, 1}},
    {"capsule", [](MeshAsset& m) { primitives::create_capsule(m, 1.0f, 2.0f, 64); }, 2210, 4224, 4224, {-1, -2, -1}, {1, 2, 1}},
};

// Every triangle with three distinct corners is wound so that its face normal points the way of
// its vertices' normals. Corners closer than 1e-5 count as one: the pole triangles are there on
// purpose and meet within rounding (sinf(pi) is not 0). Returns the first triangle that is not,
// or -1.
int first_miswound_triangle(const MeshAsset& mesh) {
    for (uint32_t t = 0; t < mesh.mIndices.size() / 3; ++t) {
        const MeshVertex& a = mesh.mVertices[mesh.mIndices[3 * t]];
        const MeshVertex& b = mesh.mVertices[mesh.mIndices[3 * t + 1]];
        const MeshVertex& c = mesh.mVertices[mesh.mIndices[3 * t + 2]];
        float3 ab = b.position() - a.position(), ac = c.position() - a.position(), bc = c.position() - b.position();
        if (float3_length(ab) < 1e-5f || float3_length(ac) < 1e-5f || float3_length(bc) < 1e-5f) continue;
        float3 face = float3_cross(ab, ac);
        for (const MeshVertex* v : {&a, &b, &c}) {
            // Only the sign matters, so the face normal is not normalised. Zero also counts as
            // wrong, which catches a thin triangle that has three distinct corners but no area.
            if (float3_dot(face, v->normal()) <= 0.0f) return int(t);
        }
    }
    return -1;
}

// Vertices come first, then the indices at four bytes each. Comparing bytes rather than floats
// tells 0 from -0 and lets identical NaNs match.
std::vector<unsigned char> mesh_bytes(const MeshAsset& mesh) {
    std::vector<unsigned char> bytes(mesh.mVertices.size() * sizeof(MeshVertex) + mesh.mIndices.size() * 4);
    std::memcpy(bytes.data(), mesh.mVertices.data(), mesh.mVertices.size() * sizeof(MeshVertex));
    std::memcpy(bytes.data() + mesh.mVertices.size() * sizeof(MeshVertex), mesh.mIndices.data(), mesh.mIndices.size() * 4);
    return bytes;
}

}  // namespace

TEST_F(Primitives, shapes_have_their_counts_bounds_winding_and_packed_size) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        CaptureLogger log;
        MeshAsset mesh(heap());
        shape.create(mesh);
        EXPECT_EQ(mesh.mVertices.size(), shape.vertices);
        EXPECT_EQ(mesh.mIndices.size(), 3 * shape.triangles);
        ASSERT_EQ(mesh.mSubmeshes.size(), 1u);
        EXPECT_EQ(mesh.mSubmeshes[0].start, 0u);
        EXPECT_EQ(mesh.mSubmeshes[0].end, shape.triangles);
        EXPECT_EQ(mesh.mSubmeshes[0].count, shape.triangles);
        ASSERT_EQ(mesh.mMaterials.size(), 1u);
        EXPECT_EQ(mesh.mMaterials[0], kMaterial);

        // Starts inverted and far outside the shapes, so the first vertex replaces both ends.
        float3 lo(1e9f, 1e9f, 1e9f), hi(-1e9f, -1e9f, -1e9f);
        for (const MeshVertex& v : mesh.mVertices) {
            float3 p = v.position();
            for (uint32_t a = 0; a < 3; ++a) lo[a] = std::fmin(lo[a], p[a]), hi[a] = std::fmax(hi[a], p[a]);
            EXPECT_EQ(v.mColor, 0xFFFFFFFFu);
            EXPECT_NEAR(float3_length(v.normal()), 1.0f, 1e-6f);
        }
        for (uint32_t a = 0; a < 3; ++a) {
            EXPECT_NEAR(lo[a], shape.min[a], 1e-6f) << a;
            EXPECT_NEAR(hi[a], shape.max[a], 1e-6f) << a;
        }
        // Stops the test on a bad index, because first_miswound_triangle uses the indices to read
        // vertices without checking them.
        for (uint32_t index : mesh.mIndices) ASSERT_LT(index, mesh.mVertices.size());
        EXPECT_EQ(first_miswound_triangle(mesh), -1);

        // What the Primitive stage runs next.
        SubmeshTriangles before = submesh_triangles(mesh);
        // Tangents are computed from the plain triangle list, before build_meshlets reorders it
        // and pads it with zero triangles.
        compute_tangents(mesh);
        build_meshlets(mesh);
        EXPECT_EQ(mesh.mSubmeshes[0].count, shape.packed);
        EXPECT_TRUE(packed_mesh_holds(mesh, before));
        // This includes the vertices at the sphere's poles, where some triangles have no area to
        // derive a direction from.
        for (const MeshVertex& v : mesh.mVertices) EXPECT_NEAR(float3_length(v.tangent()), 1.0f, 1e-6f);
        EXPECT_TRUE(log.empty());
    }
}

TEST_F(Primitives, box_faces_follow_the_corner_table) {
    MeshAsset mesh(heap());
    primitives::create_box(mesh, 2.0f);
    // Face 1 (normal -z): c0 = (h, -h, -h), uv (0, 1); triangles (4, 5, 6), (6, 7, 4).
    EXPECT_EQ(bytes_of(mesh.mVertices[4].position()), bytes_of(float3(1, -1, -1)));
    // Each face adds four vertices and six indices, so face 1 starts at vertex 4 and index 6. With
    // size 2 the half extent h is 1.
    EXPECT_EQ(bytes_of(mesh.mVertices[4].normal()), bytes_of(float3(0, 0, -1)));
    EXPECT_EQ(bytes_of(mesh.mVertices[6].uv()), bytes_of(float2(1, 0)));
    const uint32_t triangles[6] = {4, 5, 6, 6, 7, 4};
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(mesh.mIndices[6 + i], triangles[i]);
}

TEST_F(Primitives, sphere_rings_run_from_the_top_pole) {
    MeshAsset mesh(heap());
    primitives::create_sphere(mesh, 1.0f, 128);
    // The top ring has 129 vertices for 128 segments, all at the pole. They differ in u, which
    // runs from 0 to 1, so the first and last meet at the texture seam.
    for (uint32_t k = 0; k <= 128; ++k) {
        const MeshVertex& v = mesh.mVertices[k];
        // A tolerance of zero asks for exactly 1.
        EXPECT_NEAR(v.position().y, 1.0f, 0.0f);
        EXPECT_EQ(v.normal().y, 1.0f);
        EXPECT_EQ(v.uv().x, float(k) / 128.0f);
    }
    EXPECT_EQ(mesh.mVertices[128].uv().x, 1.0f);
    // A pole triangle has zero area but distinct indices.
    EXPECT_EQ(mesh.mIndices[0], 0u);
    EXPECT_EQ(mesh.mIndices[1], 1u);
    // Vertex 129 is the first of the second ring, while 0 and 1 both sit at the pole.
    EXPECT_EQ(mesh.mIndices[2], 129u);

    MeshAsset odd(heap());
    primitives::create_sphere(odd, 1.0f, 7);  // R = 3 rings
    // Seven segments halve to 3 rings, which need 4 rows of 8 vertices, and 3 * 7 quads give 42
    // triangles.
    EXPECT_EQ(odd.mVertices.size(), 4u * 8u);
    EXPECT_EQ(odd.mIndices.size(), 3u * 2 * 3 * 7);
    EXPECT_EQ(first_miswound_triangle(odd), -1);
}

TEST_F(Primitives, capsule_bytes_do_not_depend_on_the_thread_count) {
    // The OpenMP thread count outlasts the test, so it is saved here and restored at the end. The
    // loop uses EXPECT rather than ASSERT, so a mismatch does not skip the restoring.
    int threads = omp_get_max_threads();
    std::vector<unsigned char> reference;
    for (int count : {1, 2, 3, 8}) {
        omp_set_num_threads(count);
        MeshAsset mesh(heap());
        primitives::create_capsule(mesh, 0.7f, 1.3f, 60);
        // The single-threaded pass becomes the reference and is compared with itself; 2, 3 and 8
        // threads are then held against it.
        if (reference.empty()) reference = mesh_bytes(mesh);
        EXPECT_EQ(mesh_bytes(mesh), reference) << count << " threads";
    }
    omp_set_num_threads(threads);
}

// With fewer than 4 segments a half-sphere would have no row (a division by zero): such
// capsules are built with 4 segments.
TEST_F(Primitives, capsules_of_fewer_than_four_segments_are_built_with_four) {
    MeshAsset four(heap());
    primitives::create_capsule(four, 1.0f, 2.0f, 4);
    for (uint32_t segments : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(segments);
        MeshAsset mesh(heap());
        primitives::create_capsule(mesh, 1.0f, 2.0f, segments);
        EXPECT_EQ(mesh.mVertices.size(), 20u);  // two blocks of 2 rows of 5
        // Four rows leave three bands, counting the one that joins the two half-spheres. Each has
        // 4 quads, so there are 3 * 4 * 2 = 24 triangles.
        EXPECT_EQ(mesh.mIndices.size(), 3u * 6 * 4);
        EXPECT_EQ(mesh_bytes(mesh), mesh_bytes(four));
        for (const MeshVertex& v : mesh.mVertices) {
            float3 p = v.position();
            // Checked apart from the winding, because comparisons with NaN are false and
            // first_miswound_triangle would pass over such a corner.
            ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
        }
        EXPECT_EQ(first_miswound_triangle(mesh), -1);
    }
}

TEST_F(Primitives, a_default_material_that_is_not_ready_is_reported_and_kept) {
    CaptureLogger log;
    // Replaces the fixture's ready material with one whose second field is false. The plane still
    // stores id 99, so the mesh has its material slot even though the error is logged.
    primitives::set_default_material_fn([] { return primitives::DefaultMaterial{99, false}; });
    MeshAsset mesh(heap());
    primitives::create_plane(mesh, 1.0f, 1.0f);
    EXPECT_TRUE(log.only(assert_line("Failed to create default material")));
    ASSERT_EQ(mesh.mMaterials.size(), 1u);
    EXPECT_EQ(mesh.mMaterials[0], 99u);

    // Without the asset system's function the id of "default" is stored and reported.
    primitives::set_default_material_fn(nullptr);
    MeshAsset other(heap());
    primitives::create_box(other, 1.0f);
    EXPECT_TRUE(log.only(assert_line("Failed to create default material")));
    EXPECT_EQ(other.mMaterials[0], make_asset_id("default", EAssetType::Material));
}
