// RenderingScene on lavapipe: the scene buffers read back byte for byte as the record tables lay
// them out (vertex blocks of 128, indices moved onto the mesh's first vertex, one instance record
// per meshlet, entity records), shared and dynamic geometry, the padding of submeshes that are
// not whole meshlets, meshes that are not ready, the storage-buffer limit, the TLAS whose
// instance j is entity j, and the copy sets of the dynamic BLASes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "asset_gpu/gpu_asset_test.h"
#include "asset_system/db/scene_instance.h"
#include "core/math.h"
#include "gpu/transient_pool.h"
#include "gpu/vk_accel.h"
#include "renderer/rendering_scene.h"
#include "support/engine_test_env.h"
#include "support/mesh_generators.h"
#include "support/scene_meshes.h"
#include "support/test_shaders.h"

namespace qel {
namespace {

using scene_gpu::EntityData;
using scene_gpu::kMeshletIndices;
using scene_gpu::kNoMaterial;

// Builds a RenderingScene from hand-placed entities and compares what reaches the GPU with values
// worked out by hand. A test fills the shared scene instance through mesh(), place() and
// place_dynamic(), then build() runs the CPU build followed by the GPU build, and gpu() or
// expect_gpu_equals_cpu() reads the buffers back. Logged problems are part of the result, so tests
// empty the log before the step they judge. Later tests drive the acceleration-structure set
// directly, one of them through BuildLog, which stands in for the device's build function.
// Entities are identified by their position in the instance's list, so placement order matters
// throughout.
class RenderingSceneTest : public test::GpuAssetTest {
protected:
    // The base SetUp can fail fatally, and a fatal failure returns from that function alone, hence
    // the explicit check. After the early return mScene, mInstance and mMeshes are still null,
    // which TearDown has to cope with.
    void SetUp() override {
        test::GpuAssetTest::SetUp();
        if (HasFatalFailure()) return;
        mMeshes = std::make_unique<test::SceneMeshes>();
        mInstance = allocator_new<SceneInstance>(heap(), heap());
        mScene = allocator_new<RenderingScene>(heap(), heap());
        mScene->init(mDevice);
        // Drops what was logged while setting up, so that problems() in a test reports just the
        // test's own lines.
        mLog.take();
    }
    // Runs in the reverse order of SetUp. The scene is released and deleted first, then the
    // instance, then the assets they refer to, and the base class comes last because everything
    // before it still uses the heap and the asset database. The null checks cover a SetUp that
    // stopped early.
    void TearDown() override {
        if (mScene != nullptr) {
            mScene->release();
            allocator_delete(heap(), mScene);
        }
        if (mInstance != nullptr) allocator_delete(heap(), mInstance);
        for (AssetId id : mAssets) db().release_asset(id, /* destroy= */ true);
        mMeshes.reset();
        test::GpuAssetTest::TearDown();
    }

    // Loads a generated mesh at once and records its id for TearDown. Each call appends to
    // mAssets, so a file loaded twice by one test, such as small.obj below, is also released
    // twice. The status check is an EXPECT because a function returning a value cannot use ASSERT.
    AssetId mesh(const std::string& file, test::SceneMeshes::Builder builder) {
        const AssetId id = mMeshes->load_now(file, std::move(builder));
        EXPECT_EQ(db().get_entry(id)->status, EAssetStatus::Ready) << file;
        mAssets.push_back(id);
        return id;
    }
    // Valid only for an id that mesh() has loaded: neither the entry, its data pointer nor the
    // asset type is checked before the cast.
    const MeshAsset& asset(AssetId id) { return *static_cast<const MeshAsset*>(db().get_entry(id)->data.data); }

    // The entity's index in the scene is its position in meshInstances, so the first place() of a
    // test makes entity 0. The list stores pointers, so the returned reference stays valid when
    // more entities are added. A test that empties the list must delete the entities itself.
    MeshInstanceEntity& place(AssetId meshId, float3 position = float3(0, 0, 0)) {
        MeshInstanceEntity* entity = allocator_new<MeshInstanceEntity>(heap());
        entity->mesh = meshId;
        entity->position = position;
        mInstance->meshInstances.push_back(entity);
        return *entity;
    }
    // A dynamic entity has no asset: its mesh id is 0 and its size comes from the two counts
    // alone. Kind 1 is what makes the scene reserve room for it instead of looking up a mesh.
    MeshInstanceEntity& place_dynamic(uint32_t vertices, uint32_t triangles) {
        MeshInstanceEntity& entity = place(0);
        entity.kind = 1;
        entity.numVertices = vertices;
        entity.numTriangles = triangles;
        return entity;
    }
    // Clears first, because building over existing data is reported as a problem. The CPU arrays
    // must exist before build_gpu_data, whose result is returned: false means the scene was
    // refused.
    bool build() {
        mScene->clear();
        mScene->build(*mInstance);
        return mScene->build_gpu_data(mQueue, mCmdb);
    }

    // Copies raw bytes into typed records, so T must be trivially copyable and have the same
    // layout as the GPU record. The cast to void* tells the compiler that writing over the objects
    // bytewise is intended.
    template <typename T>
    std::vector<T> gpu(GraphicsBuffer* buffer, uint32_t count) {
        std::vector<uint8_t> bytes = read_gpu_buffer(buffer, uint64_t(count) * sizeof(T));
        std::vector<T> out(count);
        std::memcpy(static_cast<void*>(out.data()), bytes.data(), bytes.size());
        return out;
    }
    template <typename T>
    static std::vector<uint8_t> bytes(const T* data, uint32_t count) {
        std::vector<uint8_t> out(size_t(count) * sizeof(T));
        // An empty vector may give a null data pointer, and memcpy must not be handed null even
        // for zero bytes.
        if (count > 0) std::memcpy(out.data(), static_cast<const void*>(data), out.size());
        return out;
    }
    // Each scene buffer on the GPU equals the scene's CPU array, byte for byte.
    void expect_gpu_equals_cpu() {
        const RenderingScene& s = *mScene;
        // The record sizes 48, 4, 20 and 176 are written out here while bytes() uses sizeof. If a
        // struct changes size, the two vectors differ in length and the comparison fails, even
        // when the scene's arrays and buffers agree with each other.
        EXPECT_EQ(read_gpu_buffer(s.geometry().vertex_buffer(), s.geometry().vertex_count() * 48ull), bytes(s.geometry().vertices().data(), s.geometry().vertex_count()));
        EXPECT_EQ(read_gpu_buffer(s.geometry().meshlet_buffer(), s.geometry().index_count() * 4ull), bytes(s.geometry().indices().data(), s.geometry().index_count()));
        EXPECT_EQ(read_gpu_buffer(s.geometry().instance_buffer(), s.geometry().instance_count() * 20ull),
                  bytes(s.geometry().instances().data(), s.geometry().instance_count()));
        EXPECT_EQ(read_gpu_buffer(s.geometry().entity_buffer(), s.geometry().entity_count() * 176ull), bytes(s.geometry().entities().data(), s.geometry().entity_count()));
        // "Meshlet Bounds": the meshlets' bounds, then one per entity holding every meshlet bound
        // of its records (never culled where one of them is never culled).
        const auto& meshlets = s.geometry().meshlet_bounds();
        const auto& entities = s.geometry().entity_bounds();
        // Fatal on mismatch, because the loop below uses one index for both the entity bounds and
        // the entity records.
        ASSERT_EQ(entities.size(), s.geometry().entity_count());
        std::vector<uint8_t> both = bytes(meshlets.data(), meshlets.size());
        const std::vector<uint8_t> tail = bytes(entities.data(), entities.size());
        // Both lists share one buffer, so entity e's bound sits at index meshlets.size() + e. With
        // 3 meshlets and 2 entities, the entity bounds are records 3 and 4.
        both.insert(both.end(), tail.begin(), tail.end());
        EXPECT_EQ(read_gpu_buffer(s.geometry().meshlet_bounds_buffer(), both.size()), both);
        for (uint32_t e = 0; e < entities.size(); ++e) {
            const EntityData& record = s.geometry().entity(e);
            // A negative radius marks a bound that is never culled. An entity counts as bounded
            // when it has at least one meshlet and none of them has a negative radius; the loop
            // stops at the first that does. An entity without geometry must therefore carry a
            // negative radius too.
            bool bounded = record.meshletCount > 0;
            for (uint32_t k = 0; bounded && k < record.meshletCount; ++k)
                bounded = meshlets[s.geometry().instances()[record.firstInstance + k].meshletIndex].radius >= 0.0f;
            ASSERT_EQ(entities[e].radius >= 0.0f, bounded) << e;
            for (uint32_t k = 0; bounded && k < record.meshletCount; ++k) {
                const scene_gpu::MeshletBounds& m = meshlets[s.geometry().instances()[record.firstInstance + k].meshletIndex];
                // One sphere contains another when the distance between centres plus the inner
                // radius does not exceed the outer radius. A meshlet of radius 2 whose centre lies
                // 3 away needs an entity radius of at least 5.
                const float3 d(m.center.x - entities[e].center.x, m.center.y - entities[e].center.y,
                               m.center.z - entities[e].center.z);
                EXPECT_LE(std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z) + m.radius, entities[e].radius) << e << " " << k;
            }
        }
    }

    std::unique_ptr<test::SceneMeshes> mMeshes;
    // The instance and the scene come from the test heap and are freed by hand in TearDown; null
    // means SetUp did not get that far.
    SceneInstance* mInstance = nullptr;
    RenderingScene* mScene = nullptr;
    // Ids to release in TearDown, one entry for each call of mesh().
    std::vector<AssetId> mAssets;
};

// Compares bytes and not values, so a component of -0.0f would count as non-zero. The unused slots
// of a vertex block have to be cleared memory, not merely vertices that compare equal to zero.
bool all_zero(const MeshVertex& v) {
    static const MeshVertex zero{};
    return std::memcmp(&v, &zero, sizeof v) == 0;
}

// What the tables give for one entity record of a mesh asset at the origin.
EntityData mesh_entity(uint64_t meshId, uint32_t meshlets, uint32_t firstInstance, uint32_t blocks, uint32_t firstBlock) {
    EntityData e{};
    // Callers compare this record by its bytes, so padding must hold a known value as well;
    // initialising the members alone does not promise that.
    std::memset(static_cast<void*>(&e), 0, sizeof e);
    e.objectToWorld = float4x4_from_trs(float3(0, 0, 0), quaternion(0, 0, 0, 1), float3(1, 1, 1));
    // Computed as an inverse and not written as a second identity, because the comparison is by
    // bytes and an inverse may yield -0 where a literal would have 0.
    e.worldToObject = float4x4_inverse(e.objectToWorld);
    e.scale = float3(1, 1, 1);
    e.set_mesh_id(meshId);
    e.meshletCount = meshlets;
    e.firstInstance = firstInstance;
    e.vertexBlockCount = blocks;
    e.firstVertexBlock = firstBlock;
    return e;
}

// The geometry cases of the record tables: each places its entities, builds, and checks the
// buffers read back from the GPU against what the tables say.
TEST_F(RenderingSceneTest, scene_buffers_hold_the_records_of_the_tables) {
    // One scenario: place() fills the instance, the loop below builds it and compares the log with
    // problems, and check() then inspects the buffers. The lambdas run later than the table is
    // made, so they capture by reference.
    struct Case {
        const char* what;
        std::function<void()> place;
        std::function<void()> check;
        std::vector<std::string> problems;  // logged lines other than Info, in order
    };
    // Set by a case's place() and read by its check(). They are shared by the whole table, so each
    // case assigns the ones it uses before reading them.
    AssetId a = 0, b = 0;
    const Case cases[] = {
        {"100 vertices, then a second mesh",
         [&] {
             a = mesh("a.obj", test::SceneMeshes::numbered(100, {64}));
             b = mesh("b.obj", test::SceneMeshes::numbered(50, {128}));
             place(a);
             place(b);
         },
         [&] {
             const MeshAsset& ma = asset(a);
             const MeshAsset& mb = asset(b);
             // 100 and 50 vertices each round up to one block of 128, so the second mesh starts at
             // slot 128, its vertices end at slot 177, and the total is 256.
             ASSERT_EQ(mScene->geometry().vertex_count(), 256u);
             const std::vector<MeshVertex> v = gpu<MeshVertex>(mScene->geometry().vertex_buffer(), 256);
             EXPECT_EQ(std::memcmp(v.data(), ma.mVertices.data(), 100 * 48), 0);
             for (uint32_t i = 100; i < 128; ++i) EXPECT_TRUE(all_zero(v[i])) << "slot " << i;
             EXPECT_EQ(std::memcmp(v.data() + 128, mb.mVertices.data(), 50 * 48), 0);
             for (uint32_t i = 178; i < 256; ++i) EXPECT_TRUE(all_zero(v[i])) << "slot " << i;
             const std::vector<uint32_t> idx = gpu<uint32_t>(mScene->geometry().meshlet_buffer(), 3 * kMeshletIndices);
             for (uint32_t k = 0; k < 192; ++k) EXPECT_EQ(idx[k], ma.mIndices[k]) << k;
             // The first mesh has 64 triangles, which is 192 indices, so the second begins at
             // index 192. Its indices count from its own first vertex in the asset and are raised
             // by 128 here, where that vertex now lies.
             for (uint32_t k = 0; k < 384; ++k) EXPECT_EQ(idx[192 + k], mb.mIndices[k] + 128) << k;
             const std::vector<EntityData> e = gpu<EntityData>(mScene->geometry().entity_buffer(), 2);
             EXPECT_EQ(test::bytes_of(e[0]), test::bytes_of(mesh_entity(a, 1, 0, 1, 0)));
             // Mesh b has 128 triangles, hence 2 meshlets. Its records start at 1, after the
             // single record of mesh a, and it owns one vertex block, block 1.
             EXPECT_EQ(test::bytes_of(e[1]), test::bytes_of(mesh_entity(b, 2, 1, 1, 1)));
             const std::vector<scene_gpu::InstanceData> n = gpu<scene_gpu::InstanceData>(mScene->geometry().instance_buffer(), 3);
             // Each row is one 20-byte record, starting with the entity index and the meshlet
             // index. Entity 0 draws meshlet 0, entity 1 draws meshlets 1 and 2. Meshlet indices
             // run on across the whole scene and do not restart with each mesh.
             const uint32_t expected[3][5] = {{0, 0, kNoMaterial, 0, 0}, {1, 1, kNoMaterial, 0, 0}, {1, 2, kNoMaterial, 0, 0}};
             EXPECT_EQ(std::memcmp(n.data(), expected, sizeof expected), 0);
         },
         {}},
        {"one mesh on two entities: stored once, one BLAS",
         [&] {
             a = mesh("shared.obj", test::SceneMeshes::numbered(130, {64, 64}));
             place(a);
             place(a, float3(5, 0, 0));
         },
         [&] {
             // 130 vertices need two blocks, 256 slots. A copy for each entity would give 512
             // slots here and four meshlets in the next check.
             EXPECT_EQ(mScene->geometry().vertex_count(), 256u);
             EXPECT_EQ(mScene->geometry().index_count(), 2 * kMeshletIndices);
             EXPECT_EQ(mScene->geometry().acceleration_structures().blas_count(), 1u);
             const std::vector<EntityData> e = gpu<EntityData>(mScene->geometry().entity_buffer(), 2);
             EXPECT_EQ(e[0].firstVertexBlock, e[1].firstVertexBlock);
             EXPECT_EQ(e[0].vertexBlockCount, 2u);
             // Instance records are not shared as geometry is: entity 0 has records 0 and 1,
             // entity 1 has records 2 and 3, and both pairs name the same two meshlets.
             EXPECT_EQ(e[1].firstInstance, 2u);
             EXPECT_EQ(e[1].objectToWorld.rows[3].x, 5.0f);
             const std::vector<scene_gpu::InstanceData> n = gpu<scene_gpu::InstanceData>(mScene->geometry().instance_buffer(), 4);
             for (uint32_t i = 0; i < 2; ++i) {
                 EXPECT_EQ(n[i].meshletIndex, n[i + 2].meshletIndex);
                 EXPECT_EQ(n[i].entityIndex, 0u);
                 EXPECT_EQ(n[i + 2].entityIndex, 1u);
             }
         },
         {}},
        {"a dynamic mesh of 1000 vertices and 100 triangles",
         [&] {
             a = mesh("before.obj", test::SceneMeshes::numbered(10, {64}));
             place(a);
             place_dynamic(1000, 100);
         },
         [&] {
             // 1000 vertices round up to 8 blocks, 1024 slots, placed after the one block of the
             // static mesh.
             ASSERT_EQ(mScene->geometry().vertex_count(), 128u + 1024u);
             const std::vector<MeshVertex> v = gpu<MeshVertex>(mScene->geometry().vertex_buffer(), 128 + 1024);
             for (uint32_t i = 128; i < 128 + 1024; ++i) ASSERT_TRUE(all_zero(v[i])) << "slot " << i;
             ASSERT_EQ(mScene->geometry().index_count(), 3 * kMeshletIndices);
             const std::vector<uint32_t> idx = gpu<uint32_t>(mScene->geometry().meshlet_buffer(), 3 * kMeshletIndices);
             // The static mesh fills the first 192 indices. 100 triangles need two meshlets, so
             // the next 384 belong to the dynamic mesh. They stay 0 and are not raised to its
             // first vertex at slot 128, since there are no source indices to move.
             for (uint32_t k = 192; k < 3 * 192; ++k) ASSERT_EQ(idx[k], 0u) << k;
             const EntityData e = gpu<EntityData>(mScene->geometry().entity_buffer(), 2)[1];
             EXPECT_EQ(e.dynamicMesh, 1u);
             // The words hold the counts as placed, 1000 and 100, not the reserved sizes of 1024
             // vertices and 128 triangles.
             EXPECT_EQ(e.meshWords[0], 1000u);
             EXPECT_EQ(e.meshWords[1], 100u);
             EXPECT_EQ(e.activeTriangleCount, 100u);
             EXPECT_EQ(e.meshletCount, 2u);
             EXPECT_EQ(e.firstInstance, 1u);
             EXPECT_EQ(e.vertexBlockCount, 8u);
             EXPECT_EQ(e.firstVertexBlock, 1u);
             const std::vector<scene_gpu::InstanceData> n = gpu<scene_gpu::InstanceData>(mScene->geometry().instance_buffer(), 3);
             EXPECT_EQ(n[1].meshletIndex, 1u);
             EXPECT_EQ(n[2].meshletIndex, 2u);
             EXPECT_EQ(n[2].materialIndex, kNoMaterial);
             EXPECT_EQ(n[2].flags, 0u);
             EXPECT_TRUE(mScene->geometry().has_dynamic_geometry());
             EXPECT_EQ(mScene->geometry().acceleration_structures().dynamic_blas_count(), 1u);
             EXPECT_EQ(mScene->geometry().acceleration_structures().blas_count(), 2u);
         },
         {}},
        {"a submesh of 130 triangles: reported, padded to 3 meshlets, the next submesh aligned",
         [&] {
             a = mesh("loose.obj", test::SceneMeshes::numbered(40, {130, 64}));
             b = mesh("after.obj", test::SceneMeshes::numbered(3, {64}));
             place(a);
             place(b);
         },
         [&] {
             const MeshAsset& ma = asset(a);
             // The 130 triangles take 3 meshlets, the second submesh one, and the other mesh one.
             // Without padding the second submesh would begin in the middle of a meshlet.
             ASSERT_EQ(mScene->geometry().index_count(), 5 * kMeshletIndices);
             const std::vector<uint32_t> idx = gpu<uint32_t>(mScene->geometry().meshlet_buffer(), 5 * kMeshletIndices);
             for (uint32_t k = 0; k < 390; ++k) EXPECT_EQ(idx[k], ma.mIndices[k]) << k;
             // 130 triangles are 390 indices and three meshlets hold 576, which leaves 186 to
             // fill. Repeating one vertex gives triangles without area, which draw nothing.
             for (uint32_t k = 390; k < 576; ++k) EXPECT_EQ(idx[k], 0u) << "padding on the mesh's first vertex, " << k;
             // Source and destination drift apart after the padding: the second submesh starts at
             // index 390 in the asset but at 576 in the scene. The next mesh follows at 768, which
             // is 4 times 192.
             for (uint32_t k = 0; k < 192; ++k) EXPECT_EQ(idx[576 + k], ma.mIndices[390 + k]) << k;
             for (uint32_t k = 0; k < 192; ++k) EXPECT_EQ(idx[768 + k], asset(b).mIndices[k] + 128) << k;
             const std::vector<EntityData> e = gpu<EntityData>(mScene->geometry().entity_buffer(), 2);
             EXPECT_EQ(e[0].meshletCount, 4u);
             EXPECT_EQ(e[1].firstInstance, 4u);
             const std::vector<scene_gpu::InstanceData> n = gpu<scene_gpu::InstanceData>(mScene->geometry().instance_buffer(), 5);
             EXPECT_EQ(n[4].meshletIndex, 4u);
             EXPECT_EQ(mScene->geometry().mesh_geometry(a)->meshletSubmesh.size(), 4u);
             // One entry per meshlet gives the submesh it came from. Meshlets 0 to 2 belong to
             // submesh 0, padding included, so meshlet 3 is the first of submesh 1.
             EXPECT_EQ(mScene->geometry().mesh_geometry(a)->meshletSubmesh[3], 1u);
         },
         {test::assert_line("Rendering scene: Meshlet packing expected.")}},
        {"a mesh that is not ready: no geometry, the next entity keeps its place",
         [&] {
             a = mesh("later.obj", test::SceneMeshes::numbered(20, {64}));
             place(make_asset_id("missing.obj", EAssetType::Mesh));
             place(a);
         },
         [&] {
             const std::vector<EntityData> e = gpu<EntityData>(mScene->geometry().entity_buffer(), 2);
             EXPECT_EQ(e[0].meshletCount, 0u);
             EXPECT_EQ(e[0].vertexBlockCount, 0u);
             // The missing mesh keeps entity index 0 but uses up no vertex block and no instance
             // record, so the ranges of entity 1 still start at 0.
             EXPECT_EQ(test::bytes_of(e[1]), test::bytes_of(mesh_entity(a, 1, 0, 1, 0)));
             EXPECT_EQ(mScene->geometry().acceleration_structures().blas_count(), 1u);
         },
         {test::assert_line("Rendering Scene: Failed to fetch mesh.")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.place();
        // Taken after place(), so that lines logged while loading meshes are not counted against
        // the build.
        mLog.take();
        ASSERT_TRUE(build());
        EXPECT_EQ(problems(), c.problems);
        ASSERT_NE(mScene->geometry().vertex_buffer(), nullptr);
        // An ASSERT inside check() leaves only that lambda. The byte comparison and the clean-up
        // below still run, and the next case starts from an empty instance.
        c.check();
        expect_gpu_equals_cpu();
        EXPECT_NE(mScene->geometry().tlas(), nullptr);
        // The next case starts from an empty scene instance.
        mScene->clear();
        // Emptying the list drops pointers and frees nothing, so the entities are deleted first.
        // The scene has been cleared before that and no longer describes them.
        for (MeshInstanceEntity* entity : mInstance->meshInstances) allocator_delete(heap(), entity);
        mInstance->meshInstances.clear();
        EXPECT_TRUE(problems().empty());
    }
}

TEST_F(RenderingSceneTest, a_scene_without_mesh_instances_has_no_scene_buffers_and_no_tlas) {
    CameraEntity* camera = allocator_new<CameraEntity>(heap());
    camera->camera.position = float3(1, 2, 3);
    mInstance->cameras.push_back(camera);
    ASSERT_TRUE(build());
    EXPECT_EQ(mScene->geometry().vertex_buffer(), nullptr);
    EXPECT_EQ(mScene->upload_buffer(), nullptr);
    EXPECT_EQ(mScene->geometry().tlas(), nullptr);
    EXPECT_EQ(mScene->geometry().acceleration_structures().blas_count(), 0u);
    // The cameras went to the GPU all the same.
    ASSERT_NE(mScene->resources().camera_set().gpu_buffer(), nullptr);
    std::vector<uint8_t> slot = read_gpu_buffer(mScene->resources().camera_set().gpu_buffer(), kGPUCameraSize);
    EXPECT_EQ(std::memcmp(slot.data(), &mScene->resources().camera_set().camera(0), kGPUCameraSize), 0);
    // Nothing to record per frame, and nothing reported.
    TransientPool pool(heap());
    pool.startup(mDevice, 64, 64);
    run([&](CommandBuffer* cmdb) {
        mScene->geometry().build_connectivity(cmdb);
        mScene->schedule_instances(cmdb, &pool);
        mScene->rebuild_dynamic_acceleration_structures(cmdb);
    });
    // No entries means schedule_instances returned without asking the pool for a buffer. The three
    // calls above are made without first testing for geometry, so they must accept an empty scene.
    EXPECT_TRUE(pool.entries().empty());
    pool.shutdown();
    EXPECT_TRUE(problems().empty());
}

// Rays straight down the z axis through the middle of each entity's grid: the TLAS instance
// each hits is its entity's index; between them, and over an entity without geometry, nothing.
TEST_F(RenderingSceneTest, a_ray_query_hits_entity_j_through_tlas_instance_j) {
    const AssetId grid = mesh("grid.obj", [](MeshAsset& m) {
        test::make_grid(m, 8, 8);  // 128 triangles in [0, 8] x [0, 8], z = 0
    });
    const AssetId other = mesh("other.obj", [](MeshAsset& m) { test::make_grid(m, 4, 8); });
    place(grid, float3(0, 0, 0));
    place(other, float3(20, 0, 0));
    place(make_asset_id("absent.obj", EAssetType::Mesh), float3(40, 0, 0));
    place(grid, float3(60, 0, 0));
    place_dynamic(16, 8);  // its own BLAS; zero positions until the interop writes them
    ASSERT_TRUE(build());
    // Discards the report about the absent mesh, which is expected here, so that the final check
    // sees only problems from the queries and the update.
    mLog.take();
    ASSERT_NE(mScene->geometry().tlas(), nullptr);

    // A library of its own for the test shaders, separate from the engine's. It is deleted last,
    // after the shader created from it.
    ShaderLibrary* tests = allocator_new<ShaderLibrary>(heap(), heap());
    tests->set_resources_path(QEL_TEST_SHADER_DIR);
    tests->load();
    ComputeShader* query = GraphicsAPI::create_compute_shader(mDevice, tests->get_shader(test::kRayQueryInstanceCompute));
    ASSERT_NE(query, nullptr);
    struct RayCB {
        float origin[4];
        float direction[4];
        float step[4];
        uint32_t size[4];
    };
    // Rays at x = 2, 12, 22, ..., 72 (y = 2), from z = -5 towards +z.
    const RayCB rays{{2.0f, 2.0f, -5.0f, 100.0f}, {0, 0, 1, 0}, {10, 0, 0, 0}, {8, 1, 0, 0}};
    ConstantBuffer* cb = GraphicsAPI::create_constant_buffer(mDevice, sizeof rays, EConstantBufferType::HostVisible);
    GraphicsAPI::set_constant_buffer_data(cb, &rays, sizeof rays);
    GraphicsBuffer* out = GraphicsAPI::create_buffer(mDevice, 8 * 4, 4, EBufferType::GPU, EBufferFlags::None, "hits");
    run([&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, query, "_RayCB", cb);
        GraphicsAPI::cmdb_set_compute_shader_rtas(cmdb, query, "_Scene", mScene->geometry().tlas());
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, query, "_HitDistances", out);
        GraphicsAPI::cmdb_dispatch(cmdb, query, 1, 1, 1, true);
        // Makes the shader's writes visible to the copy that reads the buffer back.
        GraphicsAPI::cmdb_barrier_buffer(cmdb, out);
    });
    std::vector<float> hits = gpu<float>(out, 8);
    // x = 2: entity 0; 12: gap; 22: entity 1 (4 wide); 32: gap; 42: entity 2 has no geometry;
    // 52: gap; 62: entity 3 (the grid again, second TLAS instance of its BLAS); 72: gap.
    const std::vector<float> expected = {0, -1, 1, -1, -1, -1, 3, -1};
    EXPECT_EQ(hits, expected);

    // The same after a per-frame rebuild with a moved entity: the TLAS follows update().
    mInstance->meshInstances[3]->position = float3(10, 0, 0);
    // update() changes the CPU records and stages the TLAS instances; the rebuild recorded below
    // is what makes rays see the move.
    mScene->update(*mInstance, /* updateTransforms= */ true);
    run([&](CommandBuffer* cmdb) {
        mScene->rebuild_dynamic_acceleration_structures(cmdb);
        GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, query, "_RayCB", cb);
        GraphicsAPI::cmdb_set_compute_shader_rtas(cmdb, query, "_Scene", mScene->geometry().tlas());
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, query, "_HitDistances", out);
        GraphicsAPI::cmdb_dispatch(cmdb, query, 1, 1, 1, true);
        GraphicsAPI::cmdb_barrier_buffer(cmdb, out);
    });
    hits = gpu<float>(out, 8);
    // The grid now covers x from 10 to 18, so the ray at 12 hits entity 3 and the ray at 62 finds
    // nothing.
    const std::vector<float> moved = {0, 3, 1, -1, -1, -1, -1, -1};
    EXPECT_EQ(hits, moved);
    EXPECT_TRUE(problems().empty());

    GraphicsAPI::destroy_buffer(out);
    GraphicsAPI::destroy_constant_buffer(cb);
    GraphicsAPI::destroy_compute_shader(query);
    allocator_delete(heap(), tests);
}

// update() recomputes the entity matrices and stages the TLAS instances only when asked; the
// records reach "Entities" with upload_entities. An entity that was not built is reported.
TEST_F(RenderingSceneTest, update_moves_entities_only_when_asked) {
    const AssetId grid = mesh("moving.obj", test::SceneMeshes::numbered(8, {64}));
    place(grid);
    place(grid, float3(1, 0, 0));
    ASSERT_TRUE(build());
    TLAS* tlas = mScene->geometry().tlas();
    ASSERT_NE(tlas, nullptr);
    ASSERT_EQ(tlas->mUploaded, 0u) << "the build copied the staged instances";
    // Copies and not references, because update() rewrites the records in place.
    const EntityData first = mScene->geometry().entity(0);
    const EntityData built = mScene->geometry().entity(1);

    struct Case {
        bool updateTransforms;
        float x;           // the record's translation afterwards
        uint8_t uploaded;  // TLAS instances staged for the next build
    };
    // The order matters. The first case already moves the entity to 7 but does not ask for
    // transforms, so the record stays at 1; the second leaves the position alone and asks, and the
    // record becomes 7.
    const Case cases[] = {{false, 1.0f, 0}, {true, 7.0f, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.updateTransforms);
        mInstance->meshInstances[1]->position = float3(7, 0, 0);
        mScene->update(*mInstance, c.updateTransforms);
        EXPECT_EQ(mScene->geometry().entity(1).objectToWorld.rows[3].x, c.x);
        EXPECT_EQ(mScene->geometry().entity(1).worldToObject.rows[3].x, -c.x);
        EXPECT_EQ(tlas->mUploaded, c.uploaded);
        // The TLAS stores the matrix the other way round: the x translation is in row 3 of
        // objectToWorld but in column 3 of row 0 here.
        EXPECT_EQ(tlas->mInstances[1].transform.matrix[0][3], c.x);
    }
    EXPECT_EQ(test::bytes_of(mScene->geometry().entity(0)), test::bytes_of(first)) << "the entity that did not move";
    EXPECT_EQ(mScene->geometry().entity(1).meshletCount, built.meshletCount);
    run([&](CommandBuffer* cmdb) {
        // Until this is recorded the GPU buffer holds the entity as it was built, at x = 1, and
        // the comparison below would fail.
        mScene->upload_entities(cmdb);
        mScene->upload_materials(cmdb);
    });
    expect_gpu_equals_cpu();

    place(grid, float3(3, 0, 0));
    mScene->update(*mInstance, true);
    EXPECT_EQ(problems(), std::vector<std::string>{test::assert_line(
                              "Rendering scene: Adding new mesh instance entity not supported in update")});
    // The third entity stays in the instance but gets no record; a full build would be needed to
    // add it.
    EXPECT_EQ(mScene->geometry().entity_count(), 2u);
}

// With dynamic geometry the schedule takes its four buffers from the pool, sized by the scene
// (vertex blocks, instance records, two argument triples, 64 triangle records per instance
// record), and gives them back within the recording; the connectivity and schedule passes record
// without a report.
TEST_F(RenderingSceneTest, the_schedule_takes_four_pool_buffers_sized_by_the_scene) {
    const AssetId grid = mesh("static.obj", test::SceneMeshes::numbered(100, {64, 64}));
    place(grid);
    place_dynamic(1000, 100);
    ASSERT_TRUE(build());
    const uint32_t v = mScene->geometry().vertex_count();
    const uint32_t n = mScene->geometry().instance_count();
    ASSERT_EQ(v, 128u + 1024u);
    // Two meshlets of the static mesh plus two for the 100 dynamic triangles.
    ASSERT_EQ(n, 4u);
    TransientPool pool(heap());
    pool.startup(mDevice, 64, 64);
    // The second frame shows that the buffers are reused: had the first not given them back, the
    // pool would need a second buffer under the same key.
    for (int frame = 0; frame < 2; ++frame) {
        run([&](CommandBuffer* cmdb) {
            mScene->schedule_instances(cmdb, &pool);
            mScene->rebuild_dynamic_acceleration_structures(cmdb);
            mScene->geometry().build_connectivity(cmdb);
        });
    }
    // A key is made from size, stride, flags and type, so these sizes must match the scheduler's
    // requests exactly. Here v is 1152, which is 9 blocks and 36 bytes, and n is 4, which gives 16
    // bytes for the instance records and 8192 for the deformation records.
    const uint64_t keys[] = {
        transient_buffer_key(v / 128 * 4, 4, EBufferFlags::None, EBufferType::GPU),
        transient_buffer_key(n * 4, 4, EBufferFlags::None, EBufferType::GPU),
        transient_buffer_key(32, 12, EBufferFlags::Indirect, EBufferType::GPU),
        transient_buffer_key(n * kDeformationBytesPerInstance, 32, EBufferFlags::None, EBufferType::GPU),
    };
    EXPECT_EQ(pool.entries().size(), 4u);
    for (uint64_t key : keys) {
        const auto it = pool.entries().find(key);
        ASSERT_NE(it, pool.entries().end());
        EXPECT_EQ(it->value.mInUse, 0u) << "given back";
        EXPECT_NE(it->value.mResources[0], nullptr);
        EXPECT_EQ(it->value.mResources[1], nullptr) << "one buffer of each, reused by the second frame";
    }
    pool.shutdown();
    EXPECT_TRUE(problems().empty());
}

// Building again without a clear is reported, twice (the CPU build and the GPU data), and the
// second GPU build replaces the first: one set of buffers and structures, nothing left behind.
TEST_F(RenderingSceneTest, building_again_without_a_clear_is_reported_and_replaces_the_gpu_data) {
    const AssetId grid = mesh("twice.obj", test::SceneMeshes::numbered(10, {64}));
    place(grid);
    ASSERT_TRUE(build());
    const uint32_t buffers = mDevice->mLiveBuffers.load();
    // Calls the scene directly, since the fixture's build() would clear it first and nothing would
    // be reported.
    mScene->build(*mInstance);
    EXPECT_TRUE(mScene->build_gpu_data(mQueue, mCmdb));
    const std::string report =
        test::assert_line("RenderingScene::build: The rendering scene was rebuild with pre-existing data.");
    EXPECT_EQ(problems(), (std::vector<std::string>{report, report}));
    // An equal count shows that the buffers of the first build were destroyed, not just replaced
    // in the scene's pointers.
    EXPECT_EQ(mDevice->mLiveBuffers.load(), buffers);
    EXPECT_EQ(mScene->geometry().acceleration_structures().blas_count(), 1u);
    EXPECT_EQ(mScene->geometry().acceleration_structures().tlas_count(), 1u);
    expect_gpu_equals_cpu();
}

// A scene buffer larger than one storage-buffer binding of the device refuses the scene before
// anything goes to the GPU; the arrays do not grow past the limit.
TEST_F(RenderingSceneTest, a_buffer_over_the_storage_limit_refuses_the_scene_naming_it) {
    const uint64_t limit = mScene->geometry().storage_buffer_limit();
    ASSERT_GT(limit, 0u);
    struct Case {
        const char* what;
        uint32_t vertices, triangles;
        const char* buffer;
        uint64_t bytes;
    };
    // The first count whose 48-byte vertices no longer fit. For a limit of 128 MiB this is
    // 2796203, which vertexSlots then rounds up to 2796288, that is 21846 blocks of 128.
    const uint32_t tooManyVertices = uint32_t(limit / 48 + 1);
    const uint64_t vertexSlots = (uint64_t(tooManyVertices) + 127) / 128 * 128;
    // Deformation memory is counted per instance record, at 2048 bytes each. With a limit of 128
    // MiB, 65536 records fit, so this is 65537. The expected size adds one more because the static
    // mesh's record counts too.
    const uint32_t tooManyMeshlets = uint32_t(limit / kDeformationBytesPerInstance + 1);
    const Case cases[] = {
        // The small mesh before it holds one vertex block and one meshlet.
        {"vertices", tooManyVertices, 64, "Vertices", (128 + vertexSlots) * 48},
        {"meshlets of a dynamic mesh need a deformation buffer", 128, tooManyMeshlets * 64, "deformation",
         uint64_t(tooManyMeshlets + 1) * kDeformationBytesPerInstance},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AssetId small = mesh("small.obj", test::SceneMeshes::numbered(10, {64}));
        place(small);
        place_dynamic(c.vertices, c.triangles);
        // Loading small.obj may log lines of its own; the refusal must be the one problem left.
        mLog.take();
        EXPECT_FALSE(build());
        const std::string message = "[ERROR][RenderingScene] The scene's buffer \"" + std::string(c.buffer) +
                                    "\" would hold " + std::to_string(c.bytes) +
                                    " bytes, more than the device's limit of " + std::to_string(limit) +
                                    " bytes for one storage buffer.";
        EXPECT_EQ(problems(), std::vector<std::string>{message});
        EXPECT_EQ(mScene->geometry().vertex_buffer(), nullptr);
        EXPECT_EQ(mScene->geometry().tlas(), nullptr);
        // The small mesh may already have its block of 128 slots when the scene is refused, but
        // the oversized mesh must not have been added after it.
        EXPECT_LE(mScene->geometry().vertex_count(), 128u) << "the arrays stopped growing";
        mScene->clear();
        for (MeshInstanceEntity* entity : mInstance->meshInstances) allocator_delete(heap(), entity);
        mInstance->meshInstances.clear();
    }
}

// ---- The acceleration-structure set alone ----

// Every batched build the set records: the structure type of each build info, per call.
struct BuildLog {
    // A plain function pointer carries no state, so the active log is found through this static.
    // It must be set before record() is installed, because record() does not check it for null.
    static BuildLog*& current() {
        static BuildLog* log = nullptr;
        return log;
    }
    static void VKAPI_CALL record(VkCommandBuffer cmdb, uint32_t count, const VkAccelerationStructureBuildGeometryInfoKHR* infos,
                                  const VkAccelerationStructureBuildRangeInfoKHR* const* ranges) {
        std::string call;
        for (uint32_t i = 0; i < count; ++i)
            call += infos[i].type == VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR ? "T" : "B";
        current()->calls.push_back(call);
        // Forwarding keeps the real builds happening, so the structures used by later steps are
        // valid.
        current()->original(cmdb, count, infos, ranges);
    }
    PFN_vkCmdBuildAccelerationStructuresKHR original = nullptr;
    std::vector<std::string> calls;
};

// The load limits the documents state, on a device whose storage binding covers 128 MiB (lavapipe
// and many others): each is the last count that loads, the next one is refused naming the buffer.
TEST(SceneLoadLimitsTest, the_stated_limits_are_the_last_counts_that_load) {
    constexpr uint64_t kLimit = 128ull << 20;
    const SceneGeometry::LoadLimits l = SceneGeometry::load_limits(kLimit);
    // The expected limits follow from 134217728 bytes divided by the record size, rounded down: 48
    // bytes per vertex gives 2796202 and 176 per entity gives 762600. A meshlet takes 192 indices
    // of 4 bytes, 768 bytes, so 174762 meshlets fit, which is 11184768 triangles.
    struct Case {
        uint64_t limit;  // as stated in README.md, docs/formats.md and docs/performance.md
        uint64_t got;
        const char* refusedBy;
        std::function<void(uint64_t, SceneGeometry::Needs&, uint64_t&, uint64_t&)> needs;
    };
    const Case cases[] = {
        {2796202, l.vertices, "Vertices", [](uint64_t n, auto& d, auto&, auto&) { d.vertices = n; }},
        {11184768, l.triangles, "Meshlets",
         [](uint64_t n, auto& d, auto&, auto&) { d.indices = (n + 63) / 64 * kMeshletIndices; }},
        {6710886, l.instanceRecords, "Instances", [](uint64_t n, auto& d, auto&, auto&) { d.instances = n; }},
        {65536, l.dynamicRecords, "deformation",
         [](uint64_t n, auto& d, auto&, auto&) {
             // Without the dynamic flag this many records would be far below the limit of the
             // instance buffer. The flag brings in the deformation buffer, whose 2048 bytes per
             // record reach the limit much earlier.
             d.instances = n;
             d.dynamic = true;
         }},
        {762600, l.entities, "Entities", [](uint64_t n, auto&, auto& e, auto&) { e = n; }},
        {2097152, l.materials, "Materials", [](uint64_t n, auto&, auto&, auto& m) { m = n; }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.limit) << c.refusedBy;
        // The triangles come in whole meshlets: the next meshlet's first triangle is refused.
        const uint64_t step = std::string(c.refusedBy) == "Meshlets" ? 64 : 1;
        for (uint64_t n : {c.limit, c.limit + step}) {
            // Fresh for each count, so that one quantity is large and the others stay small;
            // otherwise a different buffer could be named first.
            SceneGeometry::Needs needs;
            uint64_t entities = 1, materials = 1;
            c.needs(n, needs, entities, materials);
            const char* name = nullptr;
            uint64_t bytes = 0;
            const bool over = SceneGeometry::buffer_over_limit(needs, entities, materials, kLimit, name, bytes);
            // The limit itself must still load. 65536 dynamic records and 2097152 materials fill
            // the 128 MiB exactly, so a comparison with "at least" in place of "more than" would
            // fail here.
            EXPECT_EQ(over, n > c.limit) << c.refusedBy << " " << n;
            if (over) {
                EXPECT_STREQ(name, c.refusedBy);
            }
        }
    }
}

TEST_F(RenderingSceneTest, build_flags_record_only_the_structures_they_name) {
    const AssetId grid = mesh("flags.obj", [](MeshAsset& m) { test::make_grid(m, 8, 8); });
    place(grid);
    place(grid, float3(10, 0, 0));
    ASSERT_TRUE(build());  // no dynamic mesh: one BLAS, one TLAS
    AccelerationStructureSet& set = mScene->geometry().acceleration_structures();
    ASSERT_EQ(set.blas_count(), 1u);
    ASSERT_EQ(set.dynamic_blas_count(), 0u);

    BuildLog log;
    log.original = mDevice->mRayTracing.mCmdBuildAccelerationStructures;
    BuildLog::current() = &log;
    // From here until the pointer is restored at the end, the checks are EXPECT. An ASSERT would
    // leave the test early, with the device still calling record() and current() pointing at a
    // destroyed local.
    mDevice->mRayTracing.mCmdBuildAccelerationStructures = &BuildLog::record;
    AccelerationStructureSet empty(heap());
    empty.set_device(mDevice);
    struct Case {
        const char* what;
        AccelerationStructureSet* set;
        uint32_t flags;
        std::vector<std::string> calls;
    };
    // The flags are bits: 1 builds every BLAS, 2 the dynamic ones and 4 the TLAS, so 5 is the
    // first build and 6 the per-frame one. A kind with nothing to build must make no call at all,
    // since an empty batch would show up as an empty string.
    const Case cases[] = {
        {"flags 6 without dynamic BLASes: the TLAS only", &set, kBuildEveryFrame, {"T"}},
        {"flags 5: every BLAS, then the TLAS", &set, kBuildSceneOnce, {"B", "T"}},
        {"flags 2 alone without dynamic BLASes: nothing", &set, kBuildDynamicBlases, {}},
        {"an empty set records nothing", &empty, kBuildSceneOnce | kBuildEveryFrame, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.calls.clear();
        run([&](CommandBuffer* cmdb) { c.set->build(cmdb, c.flags); });
        EXPECT_EQ(log.calls, c.calls);
    }

    // A dynamic BLAS marked twice is rebuilt once per frame; after a clear a new BLAS (perhaps at
    // the address of a destroyed one) is marked afresh.
    const uint32_t dynamicBlas = set.add_blas(mScene->geometry().vertex_buffer(), 81, mScene->geometry().meshlet_buffer(), 128, 0);
    set.mark_dynamic(dynamicBlas);
    set.mark_dynamic(dynamicBlas);
    EXPECT_EQ(set.dynamic_blas_count(), 1u);
    log.calls.clear();
    run([&](CommandBuffer* cmdb) { set.build(cmdb, kBuildSceneOnce); });
    run([&](CommandBuffer* cmdb) { set.build(cmdb, kBuildEveryFrame); });
    // The first build puts the static and the new BLAS into one batch and then builds the TLAS.
    // The per-frame build has a single B for the dynamic BLAS; had the second mark been kept, it
    // would read "BB".
    EXPECT_EQ(log.calls, (std::vector<std::string>{"BB", "T", "B", "T"}));
    set.clear();
    EXPECT_EQ(set.dynamic_blas_count(), 0u);
    EXPECT_EQ(set.tlas(0), nullptr);
    for (int round = 0; round < 2; ++round) {
        const uint32_t again = set.add_blas(mScene->geometry().vertex_buffer(), 81, mScene->geometry().meshlet_buffer(), 128, 0);
        set.mark_dynamic(again);
        EXPECT_EQ(set.dynamic_blas_count(), 1u) << "round " << round;
        set.clear();
    }
    // Indices past the lists are reported.
    mLog.take();
    set.mark_dynamic(3);
    // The set was cleared by the last round above, so even index 0 is past the end. Each call
    // gives a single report, which shows that it stops at the first bad index.
    set.set_instance_blas(0, 0, 0);
    EXPECT_EQ(problems(), (std::vector<std::string>{test::assert_line("Assertion failed: i < mSize"),
                                                    test::assert_line("Assertion failed: i < mSize")}));
    // Must happen before log goes out of scope and before the fixture tears the device down.
    mDevice->mRayTracing.mCmdBuildAccelerationStructures = log.original;
    BuildLog::current() = nullptr;
}

// Copy sets of the dynamic BLASes: made on demand, each copy of its source's description, and
// kept until a new dynamic mark or a clear drops them. Copying set k points a TLAS's GPU records
// at set k's copies at every instance whose BLAS is dynamic, and leaves the rest of its records
// (transforms, the rigid meshes' BLASes) as copied from the scene's.
TEST_F(RenderingSceneTest, copy_sets_point_the_dynamic_instances_of_a_tlas_at_their_copies) {
    const AssetId grid = mesh("rigid.obj", [](MeshAsset& m) { test::make_grid(m, 8, 8); });
    place(grid);
    place_dynamic(300, 100);
    place(grid, float3(10, 0, 0));
    place_dynamic(200, 64);
    // Four entities, of which 1 and 3 are dynamic, so dynamic BLAS 0 belongs to entity 1 and
    // dynamic BLAS 1 to entity 3.
    ASSERT_TRUE(build());
    AccelerationStructureSet& set = mScene->geometry().acceleration_structures();
    ASSERT_EQ(set.dynamic_blas_count(), 2u);
    EXPECT_EQ(set.dynamic_copy_sets(), 0u);
    EXPECT_EQ(set.dynamic_blas_bytes(),
              GraphicsAPI::get_blas_size(set.dynamic_blas(0)) + GraphicsAPI::get_blas_size(set.dynamic_blas(1)));
    ASSERT_TRUE(set.reserve_dynamic_copies(2));
    ASSERT_TRUE(set.reserve_dynamic_copies(1));  // fewer asked: the sets made stay
    ASSERT_EQ(set.dynamic_copy_sets(), 2u);
    for (uint32_t k = 0; k < 2; ++k)
        for (uint32_t p = 0; p < 2; ++p) {
            // The first index is the copy set, the second the position among the dynamic BLASes. A
            // copy has to be as large as its source to receive its contents.
            ASSERT_NE(set.dynamic_copy(k, p), nullptr);
            EXPECT_EQ(GraphicsAPI::get_blas_size(set.dynamic_copy(k, p)),
                      GraphicsAPI::get_blas_size(set.dynamic_blas(p)));
        }
    // Either index past its end gives null without a report, as the empty problem list further
    // down confirms.
    EXPECT_EQ(set.dynamic_copy(2, 0), nullptr);
    EXPECT_EQ(set.dynamic_copy(0, 2), nullptr);

    TLAS* own = GraphicsAPI::create_tlas(mDevice, 4);
    ASSERT_NE(own, nullptr);
    GraphicsBuffer* scene = GraphicsAPI::get_tlas_instance_buffer(set.tlas(0));
    run([&](CommandBuffer* cmdb) {
        // The order within the recording matters. The scene's records are copied whole first, and
        // copy_dynamic then redirects the dynamic ones; the other way round, the copy would put
        // the scene's own BLAS addresses back.
        GraphicsAPI::cmdb_copy_buffer(cmdb, scene, 0, GraphicsAPI::get_tlas_instance_buffer(own), 0,
                                      4 * sizeof(TLASInstance));
        set.copy_dynamic(cmdb, 1, own);
    });
    const std::vector<TLASInstance> before = gpu<TLASInstance>(scene, 4);
    const std::vector<TLASInstance> after = gpu<TLASInstance>(GraphicsAPI::get_tlas_instance_buffer(own), 4);
    // Entities 1 and 3 are the dynamic meshes, in the order they were marked.
    const uint64_t expected[4] = {before[0].accelerationStructureReference,
                                  vk_backend::get_blas_device_address(set.dynamic_copy(1, 0)),
                                  before[2].accelerationStructureReference,
                                  vk_backend::get_blas_device_address(set.dynamic_copy(1, 1))};
    // Confirms the starting point: the scene's TLAS still refers to the source BLAS, so copying a
    // set did not alter the scene's own records.
    EXPECT_EQ(before[1].accelerationStructureReference, vk_backend::get_blas_device_address(set.dynamic_blas(0)));
    for (uint32_t j = 0; j < 4; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(after[j].accelerationStructureReference, expected[j]);
        // Compares the bytes in front of the BLAS reference, the transform among them, which must
        // be the same for dynamic and rigid instances.
        EXPECT_EQ(std::memcmp(&after[j], &before[j], offsetof(TLASInstance, accelerationStructureReference)), 0);
    }
    EXPECT_TRUE(problems().empty());

    // A set not made is reported and nothing recorded; a new dynamic BLAS drops the sets, and so
    // does a clear.
    run([&](CommandBuffer* cmdb) { set.copy_dynamic(cmdb, 2, own); });
    EXPECT_EQ(problems(), (std::vector<std::string>{test::assert_line("Assertion failed: i < mSize")}));
    // BLAS 0 is the rigid grid. Marking it makes a third dynamic BLAS, for which the existing sets
    // hold no copy, so they are dropped and must be reserved again.
    set.mark_dynamic(0);
    EXPECT_EQ(set.dynamic_copy_sets(), 0u);
    EXPECT_EQ(set.dynamic_copy(0, 0), nullptr);
    ASSERT_TRUE(set.reserve_dynamic_copies(1));
    EXPECT_EQ(set.dynamic_copy_sets(), 1u);
    set.clear();
    EXPECT_EQ(set.dynamic_copy_sets(), 0u);
    // This TLAS was created by the test and does not belong to the set, so set.clear() leaves it
    // to be destroyed here.
    GraphicsAPI::destroy_tlas(own);
    EXPECT_TRUE(problems().empty());
}

}  // namespace
}  // namespace qel
