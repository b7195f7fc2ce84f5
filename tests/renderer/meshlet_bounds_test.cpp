// The culling bounds of one meshlet: a sphere holding every corner and a cone holding every
// triangle's normal, or the marks that keep the meshlet whatever the camera.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "asset_system/db/mesh_asset.h"
#include "core/math.h"
#include "renderer/meshlet_draws.h"
#include "support/synthetic_scene.h"

namespace qel {
namespace {

struct Meshlet {
    std::vector<MeshVertex> vertices;
    std::vector<uint32_t> indices;  // 192, padded with triangles on vertex 0
};

// The first 64 triangles of `mesh` moved by `offset`, as the scene stores a meshlet.
Meshlet meshlet_of(const test::Mesh& mesh, const float3& offset) {
    Meshlet m;
    for (const test::Vertex& v : mesh.vertices) {
        MeshVertex out{};
        out.set_position(v.position + offset);
        m.vertices.push_back(out);
    }
    for (uint32_t i = 0; i < 192; ++i) m.indices.push_back(i < mesh.triangles.size() ? mesh.triangles[i] : 0u);
    return m;
}

float3 corner(const Meshlet& m, uint32_t k) { return m.vertices[m.indices[k]].position(); }

// The unit normal of triangle t (counter-clockwise), or zero for one without area.
float3 face_normal(const Meshlet& m, uint32_t t) {
    const float3 a = corner(m, 3 * t), n = float3_cross(corner(m, 3 * t + 1) - a, corner(m, 3 * t + 2) - a);
    const float length = std::sqrt(float3_dot(n, n));
    return length > 0.0f ? n * (1.0f / length) : float3(0, 0, 0);
}

TEST(MeshletBounds, the_sphere_holds_every_corner_and_the_cone_every_normal) {
    // A cap of a sphere (normals within about 40 degrees of +y), a flat square and a curved strip,
    // away from the origin so that a centre at the origin would not pass.
    test::Mesh cap = test::sphere_mesh(16, 16);
    test::Mesh strip = test::sphere_mesh(64, 2);
    const struct {
        const char* name;
        Meshlet meshlet;
        float maxCutoff;  // the cone must be at least this narrow
    } cases[] = {
        {"cap", meshlet_of(cap, float3(5, -2, 1)), 0.75f},
        {"plane", meshlet_of(test::plane_mesh(), float3(-3, 4, 2)), 0.02f},
        {"strip", meshlet_of(strip, float3(1, 1, 1)), 2.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const scene_gpu::MeshletBounds b = meshlet_bounds(c.meshlet.vertices.data(), c.meshlet.indices.data());
        ASSERT_GE(b.radius, 0.0f);
        for (uint32_t k = 0; k < 192; ++k) {
            const float3 d = corner(c.meshlet, k) - b.center;
            EXPECT_LE(std::sqrt(float3_dot(d, d)), b.radius) << k;
        }
        EXPECT_LE(b.coneCutoff, c.maxCutoff);
        if (b.coneCutoff > 1.0f) continue;
        // Every normal lies within asin(cutoff) of the axis.
        const float cosine = std::sqrt(1.0f - b.coneCutoff * b.coneCutoff);
        for (uint32_t t = 0; t < 64; ++t) {
            const float3 n = face_normal(c.meshlet, t);
            if (float3_dot(n, n) == 0.0f) continue;
            EXPECT_GE(float3_dot(n, b.coneAxis), cosine) << t;
        }
    }
}

TEST(MeshletBounds, spread_normals_get_no_cone_and_triangles_without_area_are_never_culled) {
    // A closed box: normals in every direction, no cone but a sphere.
    const test::Mesh box = test::box_mesh();
    const Meshlet closed = meshlet_of(box, float3(0, 0, 0));
    scene_gpu::MeshletBounds b = meshlet_bounds(closed.vertices.data(), closed.indices.data());
    EXPECT_GT(b.coneCutoff, 1.0f);
    EXPECT_NEAR(b.radius, std::sqrt(3.0f), 1e-3f);
    // Only triangles on one vertex (the padding of an empty meshlet): kept whatever the camera.
    Meshlet empty = closed;
    std::fill(empty.indices.begin(), empty.indices.end(), 3u);
    b = meshlet_bounds(empty.vertices.data(), empty.indices.data());
    EXPECT_LT(b.radius, 0.0f);
    EXPECT_GT(b.coneCutoff, 1.0f);
}

}  // namespace
}  // namespace qel
