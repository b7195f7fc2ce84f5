/*
 * Checks vertex welding and normal smoothing at three levels. reference_weld does the weld the
 * slow way with weld_cell_key and cluster_normals, and the first test compares smooth_mesh_normals
 * with it byte for byte. Those two helpers are then checked alone against numbers worked by hand.
 * The remaining tests weld small meshes and compare the corner positions of the triangles before
 * and after. smooth_mesh_normals rewrites the mesh in place, so what a test needs from the input
 * has to be taken before that call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/bits.h"
#include "core/hash_map.h"
#include "core/math.h"
#include "importers/mesh_normals.h"
#include "importers/mesh_welding.h"
#include "importers/primitives.h"
#include "support/capture_logger.h"
#include "support/engine_test_env.h"
#include "support/mesh_generators.h"

using namespace qel;
using namespace qel::test;

namespace {

class Welding : public EngineTest {};

using PositionTriangle = std::array<float, 9>;

// Triangles as position triples: vertex numbers after welding follow the cell map's order, so
// tests compare what the triangles cover, in order, not their indices.
std::vector<PositionTriangle> position_triangles(const MeshAsset& mesh) {
    // Comparing two of these lists uses exact float equality, so a weld that moved a corner by one
    // rounding step would show. A NaN corner would never equal itself. The division by 3 leaves
    // out a trailing partial triangle.
    std::vector<PositionTriangle> out;
    for (uint32_t t = 0; t < mesh.mIndices.size() / 3; ++t) {
        PositionTriangle& tri = out.emplace_back();
        for (uint32_t j = 0; j < 3; ++j) {
            float3 p = mesh.mVertices[mesh.mIndices[3 * t + j]].position();
            tri[3 * j] = p.x, tri[3 * j + 1] = p.y, tri[3 * j + 2] = p.z;
        }
    }
    return out;
}

void expect_float3(const float3& actual, const float3& expected, float tolerance) {
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// Two triangles sharing the edge (1,0,0)-(0,1,0) through duplicated vertices, each corner with
// the given normal.
void two_split_triangles(MeshAsset& mesh, const float3& n0, const float3& n1) {
    // Vertices 1 and 3 coincide, as do 2 and 5, so a full weld goes from 6 vertices to 4. Vertex 4
    // is lifted to z = 0.5 so that the two faces have different normals.
    make_mesh(mesh, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0.5f}, {0, 1, 0}}, {0, 1, 2, 3, 4, 5});
    for (uint32_t i = 0; i < 3; ++i) mesh.mVertices[i].set_normal(n0);
    for (uint32_t i = 3; i < 6; ++i) mesh.mVertices[i].set_normal(n1);
}

// The weld as the algorithm states it, to check the faster walk against: cells in a map from key
// to their entries, visited in map order, entries ordered by cluster (stable), one new vertex per
// (cell, cluster) from its first entry. Returns the representatives and the remap.
void reference_weld(const MeshAsset& mesh, std::vector<uint32_t>& representatives, std::vector<uint32_t>& remap) {
    Allocator& heap = mesh.mVertices.allocator();
    // The box starts inverted, so the first real coordinate replaces both ends. fmin and fmax
    // return the other operand when one is NaN, so a NaN vertex leaves the box as it was.
    float3 boxMin(3.4028235e38f, 3.4028235e38f, 3.4028235e38f), boxMax(-3.4028235e38f, -3.4028235e38f, -3.4028235e38f);
    for (const MeshVertex& v : mesh.mVertices) {
        for (uint32_t a = 0; a < 3; ++a) {
            boxMin[a] = std::fmin(boxMin[a], v.mPosition[a]);
            boxMax[a] = std::fmax(boxMax[a], v.mPosition[a]);
        }
    }
    float3 lo, range;
    for (uint32_t a = 0; a < 3; ++a) {
        // The box grows by a thousandth of its extent on each side: an axis from 0 to 10 gets lo =
        // -0.01 and range = 10.02. That keeps the largest coordinate clear of the top step, which
        // would wrap to 0 in the key's 21 bits. A flat axis keeps range 0.
        float pad = (boxMax[a] - boxMin[a]) * 0.001f;
        lo[a] = boxMin[a] - pad;
        range[a] = (boxMax[a] + pad) - lo[a];
    }
    HashMap<uint64_t, Vector<NormalWeldEntry>> cells(heap);
    // Vertices are pushed in ascending order, so within a cell the lowest number comes first. The
    // choice of representative below depends on this.
    for (uint32_t j = 0; j < mesh.mVertices.size(); ++j)
        cells[weld_cell_key(mesh.mVertices[j].mPosition, lo, range)].push_back({mesh.mVertices[j].mNormal, j, 0});
    // Each vertex lies in exactly one cell, so the loop below overwrites all of these markers.
    remap.assign(mesh.mVertices.size(), 0xFFFFFFFFu);
    representatives.clear();
    // The iteration order of the map decides the new vertex numbers, which is why the same map
    // type and the same insertion order matter here.
    for (auto& cell : cells) {
        std::vector<NormalWeldEntry> entries;
        // A lone entry keeps the cluster 0 it was pushed with, so clustering it would change
        // nothing.
        if (cell.value.size() > 1) cluster_normals(cell.value, kWeldMinCosine);
        entries.assign(cell.value.begin(), cell.value.end());
        // The sort must be stable so that each cluster still starts with its lowest vertex. With
        // vertices 10 to 14 in clusters 0, 0, 1, 2, 0 the order becomes 10, 11, 14, 12, 13, and
        // the representatives are 10, 12 and 13.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const NormalWeldEntry& a, const NormalWeldEntry& b) { return a.cluster < b.cluster; });
        for (uint32_t i = 0; i < entries.size(); ++i) {
            if (i == 0 || entries[i].cluster != entries[i - 1].cluster) representatives.push_back(entries[i].vertex);
            remap[entries[i].vertex] = uint32_t(representatives.size() - 1);
        }
    }
}

}  // namespace

TEST_F(Welding, new_vertices_are_numbered_in_cell_map_order) {
    // A split grid with creased normals (every fourth column tilted) and a soup that repeats
    // positions far apart in vertex order, so that the key cache both hits and misses.
    const struct {
        const char* name;
        void (*make)(MeshAsset&);
    } cases[] = {
        {"creased split grid",
         [](MeshAsset& m) {
             make_grid(m, 60, 50);
             split_vertices(m);
             for (uint32_t i = 0; i < m.mVertices.size(); ++i) {
                 // Vertices are taken in threes: 0 to 2, 12 to 14, 24 to 26 and so on are tilted.
                 // The tilted normal has a dot product of 0.8 with +z, below the limit of 0.9, so
                 // tilted and upright vertices at one position stay apart.
                 if ((i / 3) % 4 == 0) m.mVertices[i].set_normal({0.0f, 0.6f, 0.8f});
             }
         }},
        {"soup with repeats",
         [](MeshAsset& m) {
             make_soup(m, 20000, 30000, 5);
             TestRandom random{9};
             for (MeshVertex& v : m.mVertices) {
                 // There are just 8 * 8 * 8 = 512 positions, so with 30000 vertices about 59 share
                 // each one.
                 v.set_position({float(random.below(8)), float(random.below(8)), float(random.below(8))});
                 // About half the vertices get a zero normal. Those never join a cluster, so a
                 // single cell yields many new vertices and the order within the cell is tested
                 // too.
                 v.set_normal({0.0f, random.below(2) ? 1.0f : 0.0f, 0.0f});
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeshAsset mesh(heap());
        c.make(mesh);
        std::vector<uint32_t> representatives, remap;
        // Must run before smooth_mesh_normals, while the mesh still has its old vertices and
        // indices.
        reference_weld(mesh, representatives, remap);
        // The expected result: the representatives' positions and uvs, the remapped triangles,
        // normals recomputed over them.
        MeshAsset expected(heap());
        expected.mVertices.resize(uint32_t(representatives.size()));
        for (uint32_t i = 0; i < representatives.size(); ++i) {
            // Position and uv are the fields carried over. The others stay as resize left them,
            // apart from the normals computed below, and the byte comparison covers them as well.
            expected.mVertices[i].mPosition = mesh.mVertices[representatives[i]].mPosition;
            expected.mVertices[i].mUv = mesh.mVertices[representatives[i]].mUv;
        }
        for (uint32_t index : mesh.mIndices) expected.mIndices.push_back(remap[index]);
        compute_vertex_normals(expected);

        smooth_mesh_normals(mesh);
        ASSERT_EQ(mesh.mVertices.size(), expected.mVertices.size());
        // The sizes were asserted equal just above, so the comparison stays inside both buffers.
        // It works on bytes, so even 0 and -0 count as different.
        EXPECT_EQ(0, std::memcmp(mesh.mVertices.data(), expected.mVertices.data(), sizeof(MeshVertex) * mesh.mVertices.size()));
        ASSERT_EQ(mesh.mIndices.size(), expected.mIndices.size());
        for (uint32_t i = 0; i < mesh.mIndices.size(); ++i) ASSERT_EQ(mesh.mIndices[i], expected.mIndices[i]) << i;
    }
}

TEST_F(Welding, clusters_form_around_their_seed_only) {
    Vector<NormalWeldEntry> entries(heap());
    // 0 and 1 agree (dot 0.95); 2 agrees with 1 (dot 0.95) but not with the seed 0 (dot 0.81);
    // 3 has no normal and never joins; 4 repeats the seed's normal.
    float a = 0.3122499f;  // sin of the angle whose cosine is 0.95
    // Entry 2 is entry 1's angle doubled: z = 0.9025 - 0.0975 = 0.805, below 0.9 against the seed.
    // If closeness to another member were enough, it would join through entry 1.
    const float3 normals[] = {{0, 0, 1}, {a, 0, 0.95f}, {2 * a * 0.95f, 0, 0.95f * 0.95f - a * a}, {0, 0, 0}, {0, 0, 1}};
    // The vertex numbers start at 10 to differ from the entry positions, and the cluster starts at
    // 77 so that a value left unwritten would show.
    for (uint32_t i = 0; i < 5; ++i) entries.push_back(NormalWeldEntry{normals[i], 10 + i, 77});
    cluster_normals(entries, kWeldMinCosine);
    // Entry 4 returns to cluster 0 after clusters 1 and 2 have appeared, so cluster numbers need
    // not rise along the list. This is why reference_weld sorts before it looks for cluster
    // starts.
    const uint32_t clusters[] = {0, 0, 1, 2, 0};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(entries[i].cluster, clusters[i]) << i;
    // This is the float nearest to 0.9; the check pins the limit exactly.
    EXPECT_EQ(kWeldMinCosine, 0.899999976f);
}

// Each axis is scaled to 2^21 steps, rounded, and its bits spread three apart; x is then shifted
// by 2, y by 1 and z by 0, filling 63 bits. Vertices weld only within one cell, so a changed
// rounding could split or join them differently.
TEST_F(Welding, cell_keys_interleave_the_quantised_axes) {
    const float3 lo(0, 0, 0), range(1, 1, 1);
    const struct {
        float3 p;
        uint64_t key;
    } cases[] = {
        {{0, 0, 0}, 0},
        {{0x1p-21f, 0, 0}, 4},                       // x in the highest bit of each triple
        {{0, 0x1p-21f, 0}, 2},
        {{0, 0, 0x1p-21f}, 1},
        {{0x1p-22f, 0, 0}, 4},                       // a half step rounds away from zero
        {{0.75f, 0, 0}, uint64_t(1) << 62 | uint64_t(1) << 59},  // 3 << 19 spread to bits 57 and 60, shifted by 2
        {{NAN, INFINITY, -INFINITY}, 0},             // no integer: 0
        {{1e30f, 0, 0}, 0},                          // out of range: 0
    };
    for (const auto& c : cases) EXPECT_EQ(weld_cell_key(c.p, lo, range), c.key) << c.p.x;
    // A zero-extent axis (0/0) quantises to 0 as well.
    EXPECT_EQ(weld_cell_key({5, 5, 5}, {5, 5, 5}, {0, 0, 0}), 0u);

    // The rounding is roundf's (halves away from zero), also near and at half steps.
    TestRandom random{1};
    const float3 lo2(-3.0f, 0.25f, -100.0f), range2(7.0f, 0.5f, 300.0f);
    for (uint32_t i = 0; i < 200000; ++i) {
        float3 p;
        for (uint32_t a = 0; a < 3; ++a) {
            // Odd rounds aim at half steps: a draw of 5 gives 5.5 steps, which rounds to 6. Adding
            // lo2 and scaling by range2 can shift the value slightly, so the expected key is
            // computed from p and not from t.
            float t = i % 2 == 0 ? float(random.next() >> 8) * 0x1p-24f : (float(random.below(1u << 21)) + 0.5f) * 0x1p-21f;
            p[a] = lo2[a] + t * range2[a];
        }
        uint64_t expected = 0;
        for (uint32_t a = 0; a < 3; ++a) {
            // Near the top of the axis 2097151.5 rounds to 2097152, which is 2^21, and the mask
            // turns it into 0. The expected key wraps in the same way.
            uint64_t q = uint64_t(int64_t(std::roundf((p[a] - lo2[a]) / range2[a] * 2097152.0f))) & 0x1FFFFFu;
            expected |= morton_expand_bits(q) << (2 - a);
        }
        ASSERT_EQ(weld_cell_key(p, lo2, range2), expected) << p.x << " " << p.y << " " << p.z;
    }
}

TEST_F(Welding, a_cube_of_face_normals_keeps_its_hard_edges) {
    CaptureLogger log;
    MeshAsset mesh(heap());
    // Set before the box is built, because a missing default material would be logged and the log
    // must end empty. It is put back to nullptr because the setting outlasts the call.
    primitives::set_default_material_fn([] { return primitives::DefaultMaterial{5, true}; });
    primitives::create_box(mesh, 1.0f);
    primitives::set_default_material_fn(nullptr);
    std::vector<MeshVertex> before(mesh.mVertices.begin(), mesh.mVertices.end());
    auto triangles = position_triangles(mesh);
    smooth_mesh_normals(mesh);
    // Six faces of four vertices. The three normals that meet at a corner are perpendicular, with
    // dot 0, so nothing welds.
    ASSERT_EQ(mesh.mVertices.size(), 24u);
    EXPECT_EQ(position_triangles(mesh), triangles);
    // Every triangle's vertices carry the face normal they had, recomputed; colours are gone.
    for (uint32_t i = 0; i < mesh.mIndices.size(); ++i) {
        const MeshVertex& v = mesh.mVertices[mesh.mIndices[i]];
        // Each face has six indices and four vertices, so index 13 belongs to face 2, whose first
        // vertex is 8. This works because welding keeps the order of the triangles.
        expect_float3(v.normal(), before[i / 6 * 4].normal(), 1e-6f);
        EXPECT_EQ(v.mColor, 0u);
    }
    EXPECT_TRUE(log.empty());
}

TEST_F(Welding, agreeing_normals_weld_and_average) {
    const struct {
        const char* name;
        float3 n0, n1;
        uint32_t vertices;
    } cases[] = {
        {"dot 0.98 welds", {0, 0, 1}, {0, 0.2f, 0.98f}, 4},
        {"dot 0.8 stays apart", {0, 0, 1}, {0, 0.6f, 0.8f}, 6},
        {"no normals weld nothing", {0, 0, 0}, {0, 0, 0}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeshAsset mesh(heap());
        two_split_triangles(mesh, c.n0, c.n1);
        // Tangents and colours are set to non-zero values so that the checks below can see them
        // cleared.
        for (MeshVertex& v : mesh.mVertices) v.set_tangent({1, 0, 0}), v.set_color({1, 1, 1, 1});
        auto triangles = position_triangles(mesh);
        smooth_mesh_normals(mesh);
        EXPECT_EQ(mesh.mVertices.size(), c.vertices);
        EXPECT_EQ(position_triangles(mesh), triangles);
        float3 faceA(0, 0, 1);
        // The cross product is (-0.5, -0.5, 1), normalised to about (-0.41, -0.41, 0.82). The
        // normals given in the cases decide whether vertices weld; the resulting normals come from
        // the geometry.
        float3 faceB = float3_normalize(float3_cross(float3(0, 1, 0.5f), float3(-1, 1, 0)));
        for (const MeshVertex& v : mesh.mVertices) {
            EXPECT_EQ(bytes_of(v.tangent()), bytes_of(float3()));
            EXPECT_EQ(v.mColor, 0u);
        }
        // Vertex (1, 0, 0) of triangle A: shared, it averages both faces by their corner angles.
        const MeshVertex& shared = mesh.mVertices[mesh.mIndices[1]];
        if (c.vertices == 4) {
            EXPECT_EQ(mesh.mIndices[1], mesh.mIndices[3]);
            EXPECT_EQ(mesh.mIndices[2], mesh.mIndices[5]);
            // The corner of triangle A at (1, 0, 0) is 45 degrees, about 0.785 radians. That of
            // triangle B is about 50.8 degrees, or 0.886, so face B weighs slightly more.
            float wA = std::acos(float3_dot(float3_normalize({-1, 1, 0}), float3(-1, 0, 0)));
            float wB = std::acos(float3_dot(float3_normalize({0, 1, 0.5f}), float3_normalize({-1, 1, 0})));
            expect_float3(shared.normal(), float3_normalize(faceA * wA + faceB * wB), 1e-6f);
        } else {
            expect_float3(shared.normal(), faceA, 1e-6f);
            expect_float3(mesh.mVertices[mesh.mIndices[3]].normal(), faceB, 1e-6f);
        }
    }
}

TEST_F(Welding, a_texture_seam_closes_on_the_lower_numbered_vertex) {
    MeshAsset mesh(heap());
    two_split_triangles(mesh, {0, 0, 1}, {0, 0, 1});
    // The u coordinate holds the vertex number, so after the weld it tells which of the merged
    // vertices supplied the uv.
    for (uint32_t i = 0; i < 6; ++i) mesh.mVertices[i].set_uv({float(i), 0.5f});
    smooth_mesh_normals(mesh);
    ASSERT_EQ(mesh.mVertices.size(), 4u);
    EXPECT_EQ(mesh.mVertices[mesh.mIndices[3]].uv().x, 1.0f);  // vertex 3 joined vertex 1
    EXPECT_EQ(mesh.mVertices[mesh.mIndices[5]].uv().x, 2.0f);  // vertex 5 joined vertex 2
    EXPECT_EQ(mesh.mVertices[mesh.mIndices[4]].uv().x, 4.0f);
}

TEST_F(Welding, split_grids_weld_back_whatever_the_axis_extent) {
    const struct {
        const char* name;
        bool flatInY;
        bool nanVertex;
    } cases[] = {
        {"flat in z", false, false},
        {"flat in y", true, false},
        {"unused NaN vertex", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLogger log;
        MeshAsset mesh(heap());
        make_grid(mesh, 6, 4);
        if (c.flatInY) {
            for (MeshVertex& v : mesh.mVertices) {
                float3 p = v.position();
                // Moving y into z turns the +z facing into -y, since x cross z is -y; the normals
                // set next match the winding.
                v.set_position({p.x, 0.0f, p.y});
                v.set_normal({0, -1, 0});
            }
        }
        split_vertices(mesh);
        uint32_t unused = 0;
        if (c.nanVertex) {
            unused = mesh.mVertices.size();
            mesh.mVertices.resize(unused + 1);
            // The NaN position quantises to cell 0 on all three axes. With the box padding, the
            // lowest grid vertices land near step 2093 in x and y, so this vertex is alone in its
            // cell despite sharing their normal, and it adds one to the count.
            mesh.mVertices[unused].set_position({NAN, NAN, NAN});
            mesh.mVertices[unused].set_normal({0, 0, 1});
        }
        auto triangles = position_triangles(mesh);
        smooth_mesh_normals(mesh);
        EXPECT_EQ(mesh.mVertices.size(), 7u * 5u + (c.nanVertex ? 1 : 0));
        EXPECT_EQ(position_triangles(mesh), triangles);
        float3 up = c.flatInY ? float3(0, -1, 0) : float3(0, 0, 1);
        // Goes through the indices, not the vertices, because the unused vertex belongs to no
        // triangle that could give it a normal.
        for (uint32_t i = 0; i < mesh.mIndices.size(); ++i) expect_float3(mesh.mVertices[mesh.mIndices[i]].normal(), up, 1e-6f);
        EXPECT_TRUE(log.empty());
    }
}

TEST_F(Welding, a_trailing_partial_triangle_is_dropped_and_submeshes_stay) {
    MeshAsset mesh(heap());
    // Four indices make one triangle and one left over.
    make_mesh(mesh, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2, 0});
    mesh.mMaterials[0] = 42;
    smooth_mesh_normals(mesh);
    EXPECT_EQ(mesh.mIndices.size(), 3u);
    EXPECT_EQ(mesh.mSubmeshes[0].count, 1u);
    EXPECT_EQ(mesh.mMaterials[0], 42u);

    // With no vertices the bounding box has nothing to enclose; the call must still return and
    // leave the mesh empty.
    MeshAsset empty(heap());
    smooth_mesh_normals(empty);
    EXPECT_TRUE(empty.mVertices.empty() && empty.mIndices.empty());
}
