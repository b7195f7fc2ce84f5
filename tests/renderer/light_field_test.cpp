// VoxelLightFieldSet: the octree of the first sparse grid on the GPU, the 176-byte properties
// block, and when the light-field pass is enabled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/math.h"
#include "renderer/light_field.h"
#include "renderer/scene_content_test.h"

namespace qel {
namespace {

using test::put_f32;
using test::put_f32x3;
using test::put_u32;

// These tests load grid assets, place them in a scene as light-field entities and check what
// VoxelLightFieldSet makes of them. A set is given its device, built from a scene under a byte
// limit, and then uploaded through a command buffer before its buffers are read back. The enabled
// flag and the buffer pointers are checked after builds and releases, because together they show
// whether the pass would run. The scene, log and asset database come from the shared fixture, so
// the tests release the assets they load.
class LightFieldTest : public test::SceneContentTest {};

TEST_F(LightFieldTest, the_first_sparse_grid_reaches_the_gpu_with_its_properties) {
    // The splat field is added ahead of the grids, so a set that simply took the first light field
    // of any type would fail here.
    const AssetId splats = load_splats(4);
    const AssetId first = load_grid("grid_5_3_1");
    const AssetId second = load_grid("grid_9_2_2");
    ASSERT_EQ(db().get_entry(first)->status, EAssetStatus::Ready);
    add_light_field(ELightFieldType::GaussianField, splats);
    LightFieldEntity& placed = add_light_field(ELightFieldType::SparseGrid, first);
    // With the table's origin subtracted, this position gives a translation of (2, 2, -1.5), and
    // the scale below times the grid size 4 gives (4, 8, 2). The origin is subtracted as it is,
    // neither rotated nor scaled.
    placed.lightField.position = float3(3, 0, -1);
    placed.lightField.rotation = quaternion{0, 0.70710677f, 0, 0.70710677f};
    placed.lightField.scale = float3(1, 2, 0.5f);
    placed.lightField.tint = float3(0.5f, 1, 2);
    // The tint of 9 would show up in the properties block if the second grid replaced the first.
    add_light_field(ELightFieldType::SparseGrid, second).lightField.tint = float3(9, 9, 9);

    VoxelLightFieldSet set(heap());
    set.set_device(mDevice);
    EXPECT_FALSE(set.enabled());
    ASSERT_TRUE(set.build(mScene, 1ull << 27));
    run([&](CommandBuffer* cmdb) { set.upload(cmdb); });
    EXPECT_TRUE(problems().empty());
    EXPECT_TRUE(set.enabled());

    // Only the first grid: its nodes and voxels, byte for byte.
    EXPECT_EQ(read_gpu_buffer(set.node_buffer(), 5 * 8), test::test_grid_node_bytes(5, 1));
    EXPECT_EQ(read_gpu_buffer(set.voxel_buffer(), 3 * 104), test::test_grid_voxel_bytes(3, 1));

    // The properties block from its table: origin (1, -2, 0.5), grid size 4, densities 0.25 to
    // 51.25, renderer parameter 8.
    const float4x4 toWorld = float4x4_from_trs(float3(3 - 1, 0 + 2, -1 - 0.5f), placed.lightField.rotation,
                                               float3(1 * 4, 2 * 4, 0.5f * 4));
    const float4x4 toOctree = float4x4_inverse(toWorld);
    // Bytes not written below, 152 to 159 and 172 to 175, must be zero as well, since the whole
    // block is compared.
    std::vector<uint8_t> expected(176, 0);
    std::memcpy(&expected[0], &toOctree, 64);
    std::memcpy(&expected[64], &toWorld, 64);
    put_u32(expected, 128, 0);
    put_u32(expected, 132, 16);
    // The density range is spread over 255 steps: 51 / 255 = 0.2 per step, starting from the
    // minimum stored next.
    put_f32(expected, 136, (51.25f - 0.25f) / 255.0f);
    put_f32(expected, 140, 0.25f);
    put_f32(expected, 144, 4.0f);
    put_u32(expected, 148, 8);
    put_f32x3(expected, 160, 0.5f, 1, 2);
    EXPECT_EQ(test::bytes_of(set.properties()), expected);
    set.release_gpu_data();
    EXPECT_FALSE(set.enabled());
    EXPECT_EQ(set.node_buffer(), nullptr);
    for (AssetId id : {splats, first, second}) db().release_asset(id, true);
}

TEST_F(LightFieldTest, the_pass_stays_off_without_a_usable_grid) {
    const AssetId grid = load_grid("grid_3_2_4");
    VoxelLightFieldSet set(heap());
    set.set_device(mDevice);

    // A scene with a grid, then the next scene without one: off after the clear, off after it.
    add_light_field(ELightFieldType::SparseGrid, grid);
    ASSERT_TRUE(set.build(mScene, 1ull << 27));
    EXPECT_TRUE(set.enabled());
    set.release_gpu_data();
    SceneInstance plain(heap());
    // A scene without light fields still builds successfully, so the result alone does not tell
    // whether there is a grid to draw; enabled() does.
    ASSERT_TRUE(set.build(plain, 1ull << 27));
    run([&](CommandBuffer* cmdb) { set.upload(cmdb); });
    EXPECT_FALSE(set.enabled());
    EXPECT_EQ(set.node_buffer(), nullptr);

    // A grid that is not Ready: reported by the database, nothing made.
    const AssetId broken = load_grid("not a grid");
    EXPECT_EQ(db().get_entry(broken)->status, EAssetStatus::Failed);
    SceneInstance failing(heap());
    auto* entity = allocator_new<LightFieldEntity>(heap());
    entity->lightField.type = ELightFieldType::SparseGrid;
    entity->lightField.uri = broken;
    failing.lightFields.push_back(entity);
    // Drops the lines logged while loading, so that the single line expected below comes from the
    // build.
    mLog.take();
    ASSERT_TRUE(set.build(failing, 1ull << 27));
    const std::vector<std::string> lines = problems();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Failed to load asset"), std::string::npos) << lines[0];
    EXPECT_FALSE(set.enabled());
    EXPECT_EQ(set.upload_buffer(), nullptr);
    set.release_gpu_data();
    db().release_asset(grid, true);
    db().release_asset(broken, true);
}

TEST_F(LightFieldTest, node_or_voxel_buffers_above_the_binding_range_fail_naming_the_buffer_and_limit) {
    // 5 nodes of 8 bytes, 3 voxels of 104 bytes.
    const AssetId grid = load_grid("grid_5_3_1");
    add_light_field(ELightFieldType::SparseGrid, grid);
    VoxelLightFieldSet set(heap());
    set.set_device(mDevice);
    // Each limit is one byte too small for the buffer it names. At 39 the voxels would not fit
    // either, yet only the octree is reported, so one failure ends the build. At 311 the 40 node
    // bytes fit and the 312 voxel bytes do not.
    const struct {
        uint64_t limit;
        const char* buffer;
        const char* size;
    } cases[] = {{39, "_LightFieldOctree", "40 bytes"}, {311, "_VoxelLightFieldData", "312 bytes"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer);
        // A limit of exactly 312 is accepted, so the bound is inclusive. This success also leaves
        // a live grid that the failing build must drop.
        ASSERT_TRUE(set.build(mScene, 312));
        EXPECT_TRUE(set.enabled());
        mLog.take();
        EXPECT_FALSE(set.build(mScene, c.limit));
        const std::vector<std::string> lines = mLog.take();
        ASSERT_EQ(lines.size(), 1u);
        const std::string limit = std::to_string(c.limit) + " bytes";
        for (const char* part : {"[ERROR][Rendering Scene]", c.buffer, c.size, limit.c_str()})
            EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
        EXPECT_FALSE(set.enabled()) << "the pass does not run";
        EXPECT_EQ(set.node_buffer(), nullptr);
        EXPECT_EQ(set.voxel_buffer(), nullptr);
        EXPECT_EQ(set.upload_buffer(), nullptr);
    }
    set.release_gpu_data();
    db().release_asset(grid, true);
}

}  // namespace
}  // namespace qel
