#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/math.h"
#include "importers/mesh_normals.h"
#include "importers/primitives.h"
#include "support/capture_logger.h"
#include "support/engine_test_env.h"
#include "support/mesh_generators.h"

using namespace qel;
using namespace qel::test;

namespace {

class MeshNormals : public EngineTest {};

void expect_float3(const float3& actual, const float3& expected, float tolerance = 0.0f) {
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

}  // namespace

TEST_F(MeshNormals, corner_angle_clamps_obtuse_corners_to_a_right_angle) {
    const float pi = 3.14159265f;
    const struct {
        float3 p, a, b;
        float angle;
    } cases[] = {
        {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, pi / 2},
        {{0, 0, 0}, {1, 0, 0}, {std::cos(pi / 6), std::sin(pi / 6), 0}, pi / 6},
        {{0, 0, 0}, {1, 0, 0}, {std::cos(2 * pi / 3), std::sin(2 * pi / 3), 0}, pi / 2},  // 120 degrees
        {{0, 0, 0}, {2, 0, 0}, {3, 0, 0}, 0.0f},
        {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, pi / 2},  // a coincident point gives direction 0: cos 0
    };
    for (const auto& c : cases) EXPECT_NEAR(corner_angle(c.p, c.a, c.b), c.angle, 1e-6f);
}

TEST_F(MeshNormals, vertex_normals_weigh_faces_by_their_clamped_corner_angle) {
    const float pi = 3.14159265f;
    // Vertex 0 is shared by a triangle with a 120 degree corner at it (weight pi/2, normal +z)
    // and one with a 30 degree corner (weight pi/6) tilted to face +x.
    MeshAsset mesh(heap());
    float3 tilted = float3_normalize(float3(1, 0, 1));
    make_mesh(mesh,
              {{0, 0, 0}, {1, 0, 0}, {std::cos(2 * pi / 3), std::sin(2 * pi / 3), 0},
               // second triangle: a 30 degree corner at vertex 0 in the plane with normal `tilted`
               {0, 1, 0}, {-std::sin(pi / 6) * tilted.z, std::cos(pi / 6), std::sin(pi / 6) * tilted.x}},
              {0, 1, 2, 0, 4, 3});
    compute_vertex_normals(mesh);
    float3 n1(0, 0, 1);
    float3 p3 = mesh.mVertices[3].position(), p4 = mesh.mVertices[4].position();
    float3 n2 = float3_normalize(float3_cross(p4, p3));
    EXPECT_NEAR(corner_angle({0, 0, 0}, p4, p3), pi / 6, 1e-6f);
    float3 expected = float3_normalize((n1 * (pi / 2) + n2 * (pi / 6)) / (pi / 2 + pi / 6));
    expect_float3(mesh.mVertices[0].normal(), expected, 1e-6f);
    expect_float3(mesh.mVertices[1].normal(), n1, 1e-6f);
}

TEST_F(MeshNormals, vertex_normals_fill_only_missing_normals_of_usable_triangles) {
    CaptureLogger log;
    MeshAsset mesh(heap());
    // 0-2: a right triangle; 3-5: two coincident corners; 6: unused; 7-9 carry a normal already.
    make_mesh(mesh,
              {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}, {5, 5, 5}, {6, 5, 5}, {9, 9, 9}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
              {0, 1, 2, 3, 4, 5, 7, 8, 9, 0});  // the trailing partial triangle is ignored
    mesh.mVertices[7].set_normal({0, 1, 0});
    compute_vertex_normals(mesh);
    for (uint32_t i = 0; i < 3; ++i) expect_float3(mesh.mVertices[i].normal(), {0, 0, 1});
    for (uint32_t i = 3; i < 7; ++i) expect_float3(mesh.mVertices[i].normal(), {0, 0, 0});
    expect_float3(mesh.mVertices[7].normal(), {0, 1, 0});
    expect_float3(mesh.mVertices[8].normal(), {0, 0, 1});

    // A second run changes nothing.
    std::vector<unsigned char> before(reinterpret_cast<unsigned char*>(mesh.mVertices.begin()),
                                      reinterpret_cast<unsigned char*>(mesh.mVertices.end()));
    compute_vertex_normals(mesh);
    EXPECT_EQ(0, std::memcmp(before.data(), mesh.mVertices.data(), before.size()));
    EXPECT_TRUE(log.empty());
}

TEST_F(MeshNormals, tangents_follow_texture_u_and_fall_back_to_the_normal_basis) {
    const struct {
        const char* name;
        float3 positions[3];
        float2 uvs[3];
        float3 normal;
        float3 tangent;
    } cases[] = {
        // T = (2, 0, 0), normalised.
        {"u along x", {{0, 0, 0}, {2, 0, 0}, {0, 3, 0}}, {{0, 0}, {1, 0}, {0, 1}}, {0, 0, 1}, {1, 0, 0}},
        {"u along y", {{0, 0, 0}, {0, 2, 0}, {-3, 0, 0}}, {{0, 0}, {1, 0}, {0, 1}}, {0, 0, 1}, {0, 1, 0}},
        // Equal uvs: det 0, the triangle adds nothing; the fallback of each normal is (-1, 0, 0).
        {"fallback +z", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.5f}}, {0, 0, 1}, {-1, 0, 0}},
        {"fallback +y", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0}, {0, 0}, {0, 0}}, {0, 1, 0}, {-1, 0, 0}},
        {"fallback -z", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0}, {0, 0}, {0, 0}}, {0, 0, -1}, {-1, 0, 0}},
        // z = -0 counts as z >= 0 (s = 1); s = -1 would give (-0.64, 0.48, -0.6).
        {"fallback -0 z", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0}, {0, 0}, {0, 0}}, {0.6f, 0.8f, -0.0f}, {-0.64f, 0.48f, 0.6f}},
        {"fallback no normal", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0}, {0, 0}, {0, 0}}, {0, 0, 0}, {-1, 0, 0}},
        // A sum that is not a number stores zero.
        {"not a number", {{0, 0, 0}, {NAN, 0, 0}, {0, 1, 0}}, {{0, 0}, {1, 0}, {0, 1}}, {0, 0, 1}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeshAsset mesh(heap());
        make_mesh(mesh, {c.positions[0], c.positions[1], c.positions[2]}, {0, 1, 2});
        for (uint32_t i = 0; i < 3; ++i) {
            mesh.mVertices[i].set_uv(c.uvs[i]);
            mesh.mVertices[i].set_normal(c.normal);
            mesh.mVertices[i].set_tangent({7, 7, 7});  // always replaced
        }
        compute_tangents(mesh);
        for (uint32_t i = 0; i < 3; ++i) expect_float3(mesh.mVertices[i].tangent(), c.tangent, 1e-7f);
    }
}

TEST_F(MeshNormals, tangents_weigh_triangles_by_their_size_and_change_nothing_else) {
    // Triangle A (0, 1, 2) adds T = (1, 0, 0). Triangle B (1, 3, 2) is ten units tall in space for
    // one in texture space: e1 = (0, 10, 0), e2 = (-1, 1, 0), du1 = 0, dv1 = 1, du2 = -1, dv2 = 1,
    // det = 1, T = e1 - e2 = (1, 9, 0). The shared vertices take the unnormalised sum.
    MeshAsset mesh(heap());
    make_mesh(mesh, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 10, 0}}, {0, 1, 2, 1, 3, 2});
    const float2 uvs[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (uint32_t i = 0; i < 4; ++i) {
        mesh.mVertices[i].set_uv(uvs[i]);
        mesh.mVertices[i].set_normal({0, 0, 1});
        mesh.mVertices[i].set_color({1, 0.5f, 0, 1});
    }
    std::vector<MeshVertex> before(mesh.mVertices.begin(), mesh.mVertices.end());
    compute_tangents(mesh);
    expect_float3(mesh.mVertices[0].tangent(), {1, 0, 0});
    expect_float3(mesh.mVertices[1].tangent(), float3_normalize({2, 9, 0}), 1e-7f);
    expect_float3(mesh.mVertices[2].tangent(), float3_normalize({2, 9, 0}), 1e-7f);
    expect_float3(mesh.mVertices[3].tangent(), float3_normalize({1, 9, 0}), 1e-7f);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const MeshVertex& v = mesh.mVertices[i];
        EXPECT_EQ(bytes_of(v.position()), bytes_of(before[i].position()));
        EXPECT_EQ(bytes_of(v.normal()), bytes_of(before[i].normal()));
        EXPECT_EQ(bytes_of(v.uv()), bytes_of(before[i].uv()));
        EXPECT_EQ(v.mColor, before[i].mColor);
    }
    EXPECT_EQ(mesh.mIndices.size(), 6u);
}
