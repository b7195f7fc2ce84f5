// The deformable-geometry programs (14 to 19) on hand-built scene buffers: connectivity records
// and their overflow policy, normals and tangents of a sine-deformed plane against the analytic
// surface and the CPU's mesh processing, static entities left alone, and the deformation buffer
// that would exceed one storage binding refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "gpu/transient_pool.h"
#include "importers/mesh_normals.h"
#include "renderer/gpu_scene_fixture.h"

namespace qel {
namespace {

constexpr float kPi = 3.14159265358979f;
const float4x4 kIdentity(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);

// A grid of (n + 1) x (n + 1) vertices over [0, 1] x [0, 1] in x and z, y = a sin(k x), uv = (x, z);
// triangles wound so that the normal points up.
struct SinePlane {
    uint32_t n;
    float a, k;
    uint32_t vertex_count() const { return (n + 1) * (n + 1); }
    uint32_t triangle_count() const { return 2 * n * n; }
    float3 position(uint32_t i) const {
        const float x = float(i % (n + 1)) / float(n), z = float(i / (n + 1)) / float(n);
        return {x, a * std::sin(k * x), z};
    }
    float2 uv(uint32_t i) const { return {float(i % (n + 1)) / float(n), float(i / (n + 1)) / float(n)}; }
    // Triangle t as three vertex indices.
    uint3 triangle(uint32_t t) const {
        const uint32_t cell = t / 2, x = cell % n, z = cell / n;
        const uint32_t v00 = z * (n + 1) + x, v10 = v00 + 1, v01 = v00 + n + 1, v11 = v01 + 1;
        return t % 2 == 0 ? uint3(v00, v01, v10) : uint3(v10, v01, v11);
    }
    float3 analytic_normal(uint32_t i) const {
        const float x = position(i).x;
        return float3_normalize(float3(-a * k * std::cos(k * x), 1.0f, 0.0f));
    }
    float3 analytic_tangent(uint32_t i) const {
        const float x = position(i).x;
        return float3_normalize(float3(1.0f, a * k * std::cos(k * x), 0.0f));
    }
    bool interior(uint32_t i) const {
        const uint32_t x = i % (n + 1), z = i / (n + 1);
        return x > 0 && x < n && z > 0 && z < n;
    }
};

class DeformationPassesTest : public test::GpuSceneTest {
protected:
    void SetUp() override {
        test::GpuSceneTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(create_deformation_pipelines(mDevice, mPipelines));
        mPool.startup(mDevice, 64, 64);
    }
    void TearDown() override {
        mPool.shutdown();
        release_deformation_pipelines(mPipelines);
        test::GpuSceneTest::TearDown();
    }

    void build_connectivity(const test::HandScene& scene, const test::SceneBuffers& buffers) {
        std::vector<DynamicEntityRange> ranges;
        for (const test::EntityRecord& e : scene.entities) {
            if (e.dynamicMesh == 1) ranges.push_back({e.firstInstance, e.meshletCount});
        }
        run([&](CommandBuffer* cmdb) {
            record_connectivity_build(cmdb, mPipelines, buffers.deformation(scene), ranges.data(), uint32_t(ranges.size()));
        });
    }
    bool schedule(const test::HandScene& scene, const test::SceneBuffers& buffers) {
        bool recorded = false;
        run([&](CommandBuffer* cmdb) { recorded = record_schedule_instances(cmdb, mPipelines, buffers.deformation(scene), mPool); });
        return recorded;
    }

    DeformationPipelines mPipelines;
    TransientPool mPool{heap()};
};

// A sine-deformed plane as a dynamic mesh behind a static entity: after the connectivity build and
// the schedule, every vertex's normal and tangent match the CPU's angle-weighted normals and
// summed tangents on the same mesh, and the analytic surface (interior vertices closely, border
// vertices one-sidedly); the static entity's vertices keep what they held.
TEST_F(DeformationPassesTest, sine_plane_normals_and_tangents_match_the_surface) {
    const SinePlane plane{10, 0.1f, kPi};
    test::HandScene scene;
    const uint32_t fixed = scene.add_entity(3, 1, false, kIdentity);
    const uint32_t wave = scene.add_entity(plane.vertex_count(), plane.triangle_count(), true, kIdentity);
    for (uint32_t i = 0; i < 3; ++i) scene.vertex(fixed, i).mNormal = float3(0, 0, 7);
    scene.set_triangle(fixed, 0, 0, 1, 2);
    MeshAsset reference(heap());
    for (uint32_t i = 0; i < plane.vertex_count(); ++i) {
        MeshVertex& v = scene.vertex(wave, i);
        v.mPosition = plane.position(i);
        v.mUv = plane.uv(i);
        reference.mVertices.push_back(v);
    }
    for (uint32_t t = 0; t < plane.triangle_count(); ++t) {
        const uint3 tri = plane.triangle(t);
        scene.set_triangle(wave, t, tri.x, tri.y, tri.z);
        for (uint32_t c : {tri.x, tri.y, tri.z}) reference.mIndices.push_back(c);
    }
    compute_vertex_normals(reference);
    compute_tangents(reference);

    const test::SceneBuffers buffers = upload_scene(scene);
    build_connectivity(scene, buffers);
    ASSERT_TRUE(schedule(scene, buffers));
    const std::vector<MeshVertex> out = read_array<MeshVertex>(buffers.vertices, scene.vertices.size());
    const uint32_t base = scene.entities[wave].firstVertexBlock * 128;
    for (uint32_t i = 0; i < plane.vertex_count(); ++i) {
        SCOPED_TRACE(i);
        const MeshVertex& v = out[base + i];
        const MeshVertex& r = reference.mVertices[i];
        // The corner angles travel as halves: a few thousandths of weight.
        EXPECT_LT(float3_length(v.mNormal - r.mNormal), 2e-3f);
        EXPECT_LT(float3_length(v.mTangent - r.mTangent), 1e-5f);
        const float tolerance = plane.interior(i) ? 5e-3f : 0.05f;
        EXPECT_LT(float3_length(v.mNormal - plane.analytic_normal(i)), tolerance);
        EXPECT_LT(float3_length(v.mTangent - plane.analytic_tangent(i)), tolerance);
        EXPECT_EQ(v.mPosition.y, plane.position(i).y);  // positions are not touched
    }
    // Padding vertices of the dynamic range and the static entity are not touched.
    for (uint32_t i = base + plane.vertex_count(); i < base + 128 * scene.entities[wave].vertexBlockCount; ++i) {
        EXPECT_EQ(float3_length(out[i].mNormal), 0.0f) << i;
    }
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(out[i].mNormal.z, 7.0f);
    expect_clean_log();
}

// The centre of a fan of k triangles (all in the plane y = 0): its face counter counts all k, its
// record holds the min(k, 8) smallest corner references in ascending order, the rest empty; the
// normal derived from the kept triangles is still straight up.
TEST_F(DeformationPassesTest, a_vertex_in_more_triangles_than_a_record_holds_keeps_the_smallest_eight) {
    for (const uint32_t k : {3u, 8u, 12u, 70u}) {
        SCOPED_TRACE(k);
        test::HandScene scene;
        scene.add_entity(1, 1, false, kIdentity);  // shifts the dynamic mesh to instance record 1
        const uint32_t fan = scene.add_entity(k + 1, k, true, kIdentity);
        scene.vertex(fan, 0).mPosition = float3(0, 0, 0);
        for (uint32_t i = 0; i < k; ++i) {
            const float angle = 2.0f * kPi * float(i) / float(k);
            scene.vertex(fan, i + 1).mPosition = float3(std::cos(angle), 0.0f, -std::sin(angle));
            scene.vertex(fan, i + 1).mUv = float2(std::cos(angle), std::sin(angle));
        }
        for (uint32_t i = 0; i < k; ++i) scene.set_triangle(fan, i, 0, 1 + i, 1 + (i + 1) % k);
        const test::SceneBuffers buffers = upload_scene(scene);
        build_connectivity(scene, buffers);
        ASSERT_TRUE(schedule(scene, buffers));

        const uint32_t centre = scene.entities[fan].firstVertexBlock * 128;
        const std::vector<uint32_t> counters = read_array<uint32_t>(buffers.faceCounters, scene.vertices.size());
        const std::vector<uint32_t> records = read_array<uint32_t>(buffers.connectivity, scene.vertices.size() * 8);
        EXPECT_EQ(counters[centre], k);
        std::vector<uint32_t> expected;
        for (uint32_t t = 0; t < k; ++t) {
            const uint32_t instance = scene.entities[fan].firstInstance + t / 64;
            expected.push_back((instance << 8) | ((t % 64) << 2) | 0u);  // the centre is corner 0
        }
        std::sort(expected.begin(), expected.end());
        expected.resize(std::min<size_t>(k, 8));
        expected.resize(8, 0xFFFFFFFFu);
        EXPECT_EQ(std::vector<uint32_t>(records.begin() + centre * 8, records.begin() + centre * 8 + 8), expected);
        // A rim vertex sits in two triangles.
        EXPECT_EQ(counters[centre + 1], 2u);

        const std::vector<MeshVertex> out = read_array<MeshVertex>(buffers.vertices, scene.vertices.size());
        EXPECT_LT(float3_length(out[centre].mNormal - float3(0, 1, 0)), 1e-5f);
        // Static vertices are not in any record.
        EXPECT_EQ(counters[0], 0u);
    }
    expect_clean_log();
}

// Degenerate triangles (padding, inactive, collapsed) register nothing, and a scene whose
// entities are all static schedules no vertex: normals stay as uploaded.
TEST_F(DeformationPassesTest, degenerate_and_static_triangles_register_nothing) {
    test::HandScene scene;
    const uint32_t still = scene.add_entity(3, 1, false, kIdentity);
    scene.set_triangle(still, 0, 0, 1, 2);
    for (uint32_t i = 0; i < 3; ++i) {
        scene.vertex(still, i).mPosition = float3(float(i == 1), 0.0f, float(i == 2));
        scene.vertex(still, i).mNormal = float3(0, 0, 1);
    }
    const uint32_t collapsed = scene.add_entity(4, 2, false, kIdentity);
    scene.set_triangle(collapsed, 0, 1, 1, 2);
    scene.set_triangle(collapsed, 1, 3, 3, 3);
    scene.entities[collapsed].dynamicMesh = 1;
    const test::SceneBuffers buffers = upload_scene(scene);
    build_connectivity(scene, buffers);
    const std::vector<uint32_t> counters = read_array<uint32_t>(buffers.faceCounters, scene.vertices.size());
    const std::vector<uint32_t> records = read_array<uint32_t>(buffers.connectivity, scene.vertices.size() * 8);
    EXPECT_TRUE(std::all_of(counters.begin(), counters.end(), [](uint32_t c) { return c == 0; }));
    EXPECT_TRUE(std::all_of(records.begin(), records.end(), [](uint32_t r) { return r == 0xFFFFFFFFu; }));

    scene.entities[collapsed].dynamicMesh = 0;
    const test::SceneBuffers still_buffers = upload_scene(scene);
    ASSERT_TRUE(schedule(scene, still_buffers));
    const std::vector<MeshVertex> out = read_array<MeshVertex>(still_buffers.vertices, scene.vertices.size());
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(out[i].mNormal.z, 1.0f);
    expect_clean_log();
}

// At a stand-in group count of 4 (a device past 8,388,480 vertices meets 65,535): the clear, one
// group a 128-vertex block, and the build, one group a meshlet, run as rows and cover every
// vertex. A strip of triangles (i, i + 1, i + 2) in one dynamic entity over connectivity records
// and face counters filled with garbage: every vertex's counter and record (the padding vertices'
// included) as the CPU counts them, with counts within one row and past it.
TEST_F(DeformationPassesTest, at_a_stand_in_group_count_the_connectivity_covers_every_vertex) {
    struct Case {
        uint32_t vertices, triangles;  // blocks of 128, meshlets of 64
    };
    const Case cases[] = {
        {300, 200},    // 3 blocks, 4 meshlets: each within one row
        {1200, 1198},  // 10 blocks (rows of 4, 4, 2), 19 meshlets (4, 4, 4, 4, 3)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vertices << " vertices, " << c.triangles << " triangles");
        test::HandScene scene;
        const uint32_t strip = scene.add_entity(c.vertices, c.triangles, true, kIdentity);
        for (uint32_t t = 0; t < c.triangles; ++t) scene.set_triangle(strip, t, t, t + 1, t + 2);
        test::SceneBuffers buffers = upload_scene(scene);
        const size_t V = scene.vertices.size();
        buffers.connectivity = gpu_array(std::vector<uint32_t>(V * 8, 0x5A5A5A5Au), "Connectivity");
        buffers.faceCounters = gpu_array(std::vector<uint32_t>(V, 77u), "face counters");

        stand_in_group_count(4);
        build_connectivity(scene, buffers);
        const std::vector<uint32_t> counters = read_array<uint32_t>(buffers.faceCounters, V);
        const std::vector<uint32_t> records = read_array<uint32_t>(buffers.connectivity, V * 8);
        std::vector<std::vector<uint32_t>> expected(V);
        for (uint32_t t = 0; t < c.triangles; ++t) {
            const uint32_t instance = scene.entities[strip].firstInstance + t / 64;
            for (uint32_t corner = 0; corner < 3; ++corner)
                expected[t + corner].push_back((instance << 8) | ((t % 64) << 2) | corner);
        }
        uint32_t wrong = 0;
        for (size_t v = 0; v < V; ++v) {
            std::vector<uint32_t> record = expected[v];
            std::sort(record.begin(), record.end());
            record.resize(8, 0xFFFFFFFFu);  // a strip's vertex is in at most three triangles
            const bool right = counters[v] == expected[v].size() &&
                               std::equal(record.begin(), record.end(), records.begin() + v * 8);
            if (!right && wrong++ < 5) ADD_FAILURE() << "vertex " << v << ": " << counters[v] << " triangles";
        }
        EXPECT_EQ(wrong, 0u);
        expect_clean_log();
    }
}

// At a stand-in group count of 4 (a device past 2,097,120 entities meets 65,535): the schedule's
// list of entities, one thread each in groups of 32, runs as rows and lists every dynamic entity,
// so that every one gets its normals and tangents; the static ones keep theirs. One triangle an
// entity, each of its own slope: its three vertices take the face's normal and its first edge
// as tangent. 100 entities fill one row, 300 take rows of 4, 4 and 2 groups (the connectivity
// built first at the device's own count). The schedule's indirect records are the GPU's, in
// rows of 65,535 groups.
TEST_F(DeformationPassesTest, at_a_stand_in_group_count_the_schedule_lists_every_dynamic_entity) {
    const uint32_t own = mDevice->mDeviceLimits.mGroupCount[0];
    for (const uint32_t count : {100u, 300u}) {
        SCOPED_TRACE(testing::Message() << count << " entities");
        stand_in_group_count(own);
        test::HandScene scene;
        const auto slope = [](uint32_t e) { return float2(0.01f * float(e % 97), -0.02f * float(e % 31)); };
        for (uint32_t e = 0; e < count; ++e) {
            const bool still = e % 5 == 3;
            scene.add_entity(3, 1, !still, kIdentity);
            const float2 s = slope(e);
            const float3 corners[3] = {{0, 0, 0}, {1, 0, s.x}, {0, 1, s.y}};
            const float2 uvs[3] = {{0, 0}, {1, 0}, {0, 1}};
            for (uint32_t i = 0; i < 3; ++i) {
                scene.vertex(e, i).mPosition = corners[i];
                scene.vertex(e, i).mUv = uvs[i];
                if (still) scene.vertex(e, i).mNormal = float3(0, 0, 7);
            }
            scene.set_triangle(e, 0, 0, 1, 2);
        }
        const test::SceneBuffers buffers = upload_scene(scene);
        build_connectivity(scene, buffers);
        stand_in_group_count(4);
        ASSERT_TRUE(schedule(scene, buffers));

        const std::vector<MeshVertex> out = read_array<MeshVertex>(buffers.vertices, scene.vertices.size());
        uint32_t wrong = 0;
        for (uint32_t e = 0; e < count; ++e) {
            const float2 s = slope(e);
            // (1, 0, s.x) x (0, 1, s.y); the tangent dP/du is the first edge.
            const bool still = e % 5 == 3;
            const float3 normal = still ? float3(0, 0, 7) : float3_normalize(float3(-s.x, -s.y, 1.0f));
            const float3 tangent = still ? float3(0, 0, 0) : float3_normalize(float3(1.0f, 0.0f, s.x));
            for (uint32_t i = 0; i < 3; ++i) {
                const MeshVertex& v = out[scene.entities[e].firstVertexBlock * 128 + i];
                const bool right = float3_length(v.mNormal - normal) < 1e-5f && float3_length(v.mTangent - tangent) < 1e-5f;
                if (!right && wrong++ < 5) ADD_FAILURE() << "entity " << e << ", vertex " << i;
            }
        }
        EXPECT_EQ(wrong, 0u);
        expect_clean_log();
    }
}

// N x 2048 bytes of deformation records must fit one storage binding (128 MiB): 65536 instance
// records do, 65537 are refused with a report before anything is acquired or recorded.
TEST_F(DeformationPassesTest, a_deformation_buffer_past_one_binding_is_refused) {
    test::HandScene scene;
    scene.add_entity(3, 1, true, kIdentity);
    const test::SceneBuffers buffers = upload_scene(scene);
    DeformationBuffers refused = buffers.deformation(scene);
    refused.instanceCount = 65537;
    GraphicsAPI::reset_command_buffer(mCmdb);
    EXPECT_FALSE(record_schedule_instances(mCmdb, mPipelines, refused, mPool));
    GraphicsAPI::close_command_buffer(mCmdb);
    EXPECT_EQ(mPool.entries().size(), 0u);
    const std::vector<std::string> lines = problems();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[ERROR][Deformation] The scene's 65537 instance records need 134219776 bytes"),
              std::string::npos);
    EXPECT_EQ(65536ull * kDeformationBytesPerInstance, kMaxStorageBindingBytes);
}

}  // namespace
}  // namespace qel
