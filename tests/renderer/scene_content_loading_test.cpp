// The rendering scene's materials, lights, environment maps, splats and voxel light field through
// RenderingServer::load_scene: what reaches the GPU, what per-frame updates change, and the
// loads that the splat buffer refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asset_system/db/scene_instance.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/gpu_test.h"
#include "gpu/graphics_api.h"
#include "renderer/rendering_server.h"
#include "renderer/scene_content_test.h"
#include "support/scene_meshes.h"
#include "support/server_test.h"

namespace qel {
namespace {

using test::get_f32;
using test::get_u32;

// Each test writes a small JSON scene, has a real RenderingServer load it, then reads buffers back
// from the GPU and checks records at fixed byte offsets. The fixture swaps the .ply and sparse
// grid importers for doubles, so a field file's text or name decides what it loads. Asset files
// must exist before load_scene names them. The log is emptied after startup, so problems() later
// tells only of what the test itself caused.
constexpr uint32_t kMaxWidth = 160;
constexpr uint32_t kMaxHeight = 120;

class SceneContentLoadingTest : public test::ServerTest {
protected:
    // The importer doubles go in once the server has started and before any scene loads, so a .ply
    // file holding "10" becomes ten splats. The final take() drops whatever startup logged.
    void SetUp() override {
        test::ServerTest::SetUp();
        mServer = allocator_new<RenderingServer>(heap(), heap());
        // A failed ASSERT only leaves SetUp: the test body is skipped but TearDown still runs,
        // with mMeshes and mGpu.cmdb still null.
        ASSERT_TRUE(mServer->startup({kMaxWidth, kMaxHeight, QEL_ASSETS_DIR, 0, 0, 0}));
        mMeshes = std::make_unique<test::SceneMeshes>();
        asset_import_ops().ply_import = test::count_splats;
        test::register_test_grids();
        mGpu = {mServer->device(), mServer->renderer().command_queue(),
                GraphicsAPI::create_command_buffer(mServer->device(), EQueueType::Graphics)};
        mLog.take();
    }
    // Undoes SetUp in reverse. The command buffer was created on the server's device, so it is
    // destroyed before shutdown; the null checks cover a SetUp that stopped early.
    void TearDown() override {
        if (mGpu.cmdb != nullptr) GraphicsAPI::destroy_command_buffer(mGpu.cmdb);
        mMeshes.reset();
        if (mServer != nullptr) {
            mServer->shutdown();
            allocator_delete(heap(), mServer);
        }
        test::ServerTest::TearDown();
    }
    RenderingScene& scene() { return mServer->renderer().rendering_scene(); }
    std::vector<uint8_t> read_gpu(GraphicsBuffer* buffer, uint64_t size) { return mGpu.read_gpu(buffer, size); }

    // A scene file with the given JSON arrays (their element texts).
    std::string write_scene(const std::string& file, const std::vector<std::string>& instances,
                            const std::vector<std::string>& lights = {}, const std::vector<std::string>& environments = {},
                            const std::vector<std::string>& lightFields = {}) {
        // Each array brings its own leading ", ", so it can follow any earlier member of the
        // object. An empty list still writes the key, as in "light_array": [].
        const auto array = [](const char* name, const std::vector<std::string>& items) {
            std::string text = std::string(", \"") + name + "\": [";
            for (size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
            return text + "]";
        };
        const std::string text = "{\"version\": 1, \"asset_root_path\": \"\"" + array("instance_array", instances) +
                                 array("light_array", lights) + array("environment_map_array", environments) +
                                 array("light_field_array", lightFields) + "}";
        return mMeshes->write(file, text);
    }
    // Every mesh shares uuid 1 and cube.obj and differs only in x and override; mesh(2) gives the
    // position [2.000000, 0, 0]. The override is pasted in as raw JSON, so it must be a complete
    // object.
    static std::string mesh(float x, const std::string& materialOverride = "") {
        std::string text = R"({"uuid": 1, "name": "cube", "position": [)" + std::to_string(x) +
                           R"(, 0, 0], "instance_type": "mesh", "uri": "cube.obj")";
        if (!materialOverride.empty()) text += ", \"material_override\": " + materialOverride;
        return text + "}";
    }
    // The scale of 2 is what the light field test later finds in the chunk record at byte 72.
    static std::string light_field(const char* type, const std::string& uri) {
        return std::string(R"({"uuid": 5, "type": ")") + type + R"(", "uri": ")" + uri +
               R"(", "position": [1, 2, 3], "scale": [2, 2, 2], "tint": [1, 0.5, 0.25]})";
    }

    // Owned by the fixture: allocated from heap() in SetUp, and shut down before it is deleted in
    // TearDown.
    RenderingServer* mServer = nullptr;
    test::ServerGpu mGpu{};
    std::unique_ptr<test::SceneMeshes> mMeshes;
};

TEST_F(SceneContentLoadingTest, lights_and_environments_reach_the_gpu_with_or_without_meshes) {
    mMeshes->define("cube.obj", test::SceneMeshes::numbered(24, {64}));
    const std::vector<std::string> lights = {
        R"({"type": "directional", "direction": [0, -2, 0], "color": [1, 0.5, 0.25], "intensity": 2})",
        R"({"type": "point", "position": [1, 2, 3], "range": 10, "shadow": false})",
        R"({"type": "spot", "position": [4, 5, 6], "direction": [0, -2, 0], "range": 7, "inner_cone_angle": 30,
            "outer_cone_angle": 45})"};
    // The environment's file does not exist: its asset is not Ready.
    const std::vector<std::string> environments = {
        R"({"rotation": 180, "multiplier": 2, "tint": [1, 0.5, 0.25], "texture": "no_sky.hdr"})"};
    // The same lights and environment are loaded twice, so a scene without geometry has to give
    // exactly the same buffers as one with a mesh.
    const struct {
        const char* what;
        std::vector<std::string> instances;
    } cases[] = {{"with a mesh instance", {mesh(0)}}, {"without mesh instances", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(mServer->load_scene(write_scene("lit.json", c.instances, lights, environments).c_str()));
        mLog.take();  // the environment's missing file
        const SceneLightSet& set = scene().resources().lights();
        EXPECT_EQ(scene().resources().light_count(), 3u);
        EXPECT_EQ(scene().resources().env_map_count(), 1u);
        EXPECT_EQ(mServer->renderer().env_map_index(), 0);
        // Capacities are the needed bytes plus a fixed slack: 3 x 64 + 512 = 704 for lights, 1 x
        // 100 + 200 = 300 for environments, and 192 + 100 + 712 = 1004 for staging.
        EXPECT_EQ(set.light_capacity(), 704u);
        EXPECT_EQ(set.env_capacity(), 300u);
        EXPECT_EQ(set.staging_capacity(), 1004u);

        // Three records of 64 bytes. The GPU copy must equal the CPU records byte for byte; the
        // checks below then pin single fields, so that both being wrong in the same way would
        // still show.
        const std::vector<uint8_t> gpuLights = read_gpu(set.light_buffer(), 192);
        EXPECT_EQ(std::memcmp(gpuLights.data(), &set.light(0), 192), 0);
        // Byte 20 is the y of the direction, which starts at 16. The file's (0, -2, 0) is
        // normalised to -1, then negated for a directional light only. The spot is the third
        // record, hence 128.
        EXPECT_EQ(get_f32(gpuLights, 20), 1.0f) << "directional: negated";
        EXPECT_EQ(get_f32(gpuLights, 128 + 20), -1.0f) << "spot: not negated";
        // Byte 48 holds the outer cone angle: the file's 45 degrees, stored in radians.
        EXPECT_EQ(get_f32(gpuLights, 128 + 48), 0.7853982f);
        const std::vector<uint8_t> gpuEnv = read_gpu(set.env_buffer(), 100);
        // Lights and environments share one staging buffer, lights first, so the 100-byte
        // environment record follows the 3 x 64 = 192 bytes of lights.
        const std::vector<uint8_t> staged = test::read_host_buffer(set.staging_buffer(), 292);
        EXPECT_EQ(std::vector<uint8_t>(staged.begin() + 192, staged.end()), gpuEnv) << "staged at 192";
        // Little-endian, so the low half 0x4000 is the multiplier 2 at byte 0 and the high half
        // 0x4248 is the rotation at byte 2, 180 degrees turned into radians.
        EXPECT_EQ(get_u32(gpuEnv, 0), 0x42484000u) << "halves 2 and pi";
        // The words at 8, 12, 16 and 20 are the radiance, prefiltered, CDF and sampler indices;
        // all ones stands for none.
        for (uint32_t offset = 8; offset <= 20; offset += 4)
            EXPECT_EQ(get_u32(gpuEnv, offset), 0xFFFFFFFFu) << "environment not Ready, word " << offset;
        EXPECT_EQ(gpuEnv[42], 0u);
        // Any status but NoScene passes: the point is that the frame finds a loaded scene, not
        // that it presents an image.
        EXPECT_NE(mServer->run_frame(), uint32_t(ERenderStatus::NoScene));
        EXPECT_TRUE(mServer->unload_scene());
    }

    // No lights and no environments: the placeholders, nothing staged.
    ASSERT_TRUE(mServer->load_scene(write_scene("dark.json", {mesh(0)}).c_str()));
    // One record each, without slack. A light set never shrinks its buffers, so 64 instead of 704
    // also shows that the lit scene's buffers did not outlive its unload.
    EXPECT_EQ(scene().resources().lights().light_capacity(), 64u);
    EXPECT_EQ(scene().resources().lights().env_capacity(), 100u);
    EXPECT_EQ(scene().resources().lights().staging_buffer(), nullptr);
    // -1 means that no environment map is selected; with one loaded the index was 0.
    EXPECT_EQ(mServer->renderer().env_map_index(), -1);
    EXPECT_TRUE(problems().empty());
}

TEST_F(SceneContentLoadingTest, materials_are_shared_per_override_and_follow_their_asset_every_frame) {
    MaterialAsset red;
    red.albedoColor = float4{1, 0.5f, 0, 1};
    const DataBuffer data{uint32_t(sizeof red), &red};
    const AssetId material = Singleton<AssetDB>::get()->create_asset("mem:red", EAssetType::Material, &data, 0, true);
    mMeshes->define("cube.obj", test::SceneMeshes::numbered(24, {64, 64}, material));
    // The test relies on run_frame to refresh material records, so it registers the SceneUpdate
    // component, which the other tests here do without.
    mServer->register_components(uint8_t(ERenderingServerComponent::SceneUpdate));
    mServer->renderer().sort_callbacks();
    const std::string flipped = R"({"double_sided": true, "albedo_color": [0, 0, 1]})";
    ASSERT_TRUE(mServer->load_scene(write_scene("painted.json", {mesh(0), mesh(2), mesh(4, flipped)}).c_str()));

    // Two submeshes of one material, on three entities: one record without and one with the override.
    ASSERT_EQ(scene().resources().material_count(), 2u);
    // Material index per entity: the first two share record 0, and the one with the override gets
    // record 1.
    const uint32_t expected[3] = {0, 0, 1};
    for (uint32_t e = 0; e < 3; ++e) {
        for (uint32_t m = 0; m < 2; ++m) {
            // Instances lie entity by entity with two submeshes each, so entity 2 owns instances 4
            // and 5.
            const scene_gpu::InstanceData& instance = scene().geometry().instances()[e * 2 + m];
            EXPECT_EQ(instance.materialIndex, expected[e]) << "entity " << e;
            EXPECT_EQ(instance.flags, e == 2 ? scene_gpu::kInstanceDoubleSided : 0u) << "entity " << e;
        }
    }
    const uint32_t defaultSampler = scene().resources().texture_manager().sampler_index(scene().resources().materials().default_sampler());
    std::vector<uint8_t> gpu = read_gpu(scene().resources().material_buffer(), 128);
    // Red sits in the lowest byte. 0.5 x 255 = 127.5 is cut to 0x7F, not rounded up to 0x80.
    EXPECT_EQ(get_u32(gpu, 4), 0xFF007FFFu) << "(1, 0.5, 0, 1)";
    EXPECT_EQ(get_u32(gpu, 64 + 0), 4u) << "double-sided";
    // Blue with full alpha, although the override lists only three components.
    EXPECT_EQ(get_u32(gpu, 64 + 4), 0xFFFF0000u) << "the override's colour";
    for (uint32_t r = 0; r < 2; ++r) {
        // The asset sets no textures, so the four words from 28 to 40 are all ones in both
        // records, while word 44 still names the default sampler.
        for (uint32_t offset = 28; offset <= 40; offset += 4) EXPECT_EQ(get_u32(gpu, r * 64 + offset), 0xFFFFFFFFu);
        EXPECT_EQ(get_u32(gpu, r * 64 + 44), defaultSampler);
    }

    // The asset changes; the next frame refreshes and uploads the records.
    static_cast<MaterialAsset*>(Singleton<AssetDB>::get()->get_entry(material)->data.data)->albedoColor =
        float4{0, 1, 0, 1};
    EXPECT_NE(mServer->run_frame(), uint32_t(ERenderStatus::NoScene));
    gpu = read_gpu(scene().resources().material_buffer(), 128);
    // Opaque green, from the colour written straight into the asset's data. No reload or
    // notification took place, so the frame itself must have read the asset again.
    EXPECT_EQ(get_u32(gpu, 4), 0xFF00FF00u);
    EXPECT_EQ(get_u32(gpu, 64 + 4), 0xFFFF0000u) << "the override still wins";
    EXPECT_EQ(get_u32(gpu, 44), defaultSampler) << "after a refresh";
    EXPECT_TRUE(problems().empty());
    // The scene goes before the asset that its material records are built from.
    EXPECT_TRUE(mServer->unload_scene());
    Singleton<AssetDB>::get()->release_asset(material, true);
}

TEST_F(SceneContentLoadingTest, light_fields_load_with_the_scene_and_go_with_it) {
    // For the .ply double the file's text is the splat count. For the grids the name carries
    // nodes, voxels and tag, so those files can be empty.
    mMeshes->write("ten.ply", "10");
    mMeshes->write("twenty.ply", "20");
    mMeshes->write("grid_5_3_1", "");
    mMeshes->write("grid_9_2_2", "");
    // The two types alternate, so that a field's place in the scene (0 and 2 for the splats)
    // differs from its place among fields of its own type (0 and 1).
    const std::vector<std::string> fields = {light_field("gaussian_field", "ten.ply"),
                                             light_field("sparse_grid", "grid_5_3_1"),
                                             light_field("gaussian_field", "twenty.ply"),
                                             light_field("sparse_grid", "grid_9_2_2")};
    ASSERT_TRUE(mServer->load_scene(write_scene("fields.json", {}, {}, {}, fields).c_str()));
    EXPECT_TRUE(problems().empty());
    const GaussianSplatSet& splats = scene().resources().gaussian_splats();
    EXPECT_EQ(splats.splat_count(), 30u);
    // One chunk per light field, sparse grids included, which keeps a chunk's index equal to the
    // field's index in the scene.
    EXPECT_EQ(splats.chunk_count(), 4u);
    const std::vector<uint8_t> gpu = read_gpu(splats.splat_buffer(), 30 * 144);
    // The last word of each 144-byte splat is its chunk index: 0 for the ten of the first field, 2
    // for the twenty of the third.
    for (uint32_t i = 0; i < 30; ++i) EXPECT_EQ(get_u32(gpu, i * 144 + 140), i < 10 ? 0u : 2u) << "splat " << i;
    const std::vector<uint8_t> chunks = read_gpu(splats.chunk_buffer(), 4 * 84);
    EXPECT_EQ(get_f32(chunks, 72), 2.0f) << "the first field's scale";
    // Chunk 1, bytes 84 to 167, belongs to a sparse grid. It has no splats, so its record stays
    // zero.
    EXPECT_EQ(std::vector<uint8_t>(chunks.begin() + 84, chunks.begin() + 168), std::vector<uint8_t>(84, 0));
    const VoxelLightFieldSet& field = scene().resources().voxel_light_field();
    EXPECT_TRUE(field.enabled());
    EXPECT_EQ(field.properties().rendererParameter, 8u) << "the first sparse grid";
    // Five nodes of 8 bytes with tag 1 identify grid_5_3_1; the second grid in the scene is not
    // the one bound.
    EXPECT_EQ(read_gpu(field.node_buffer(), 5 * 8), test::test_grid_node_bytes(5, 1));
    EXPECT_NE(mServer->run_frame(), uint32_t(ERenderStatus::NoScene));

    // The next scene has no light fields: the light-field pass is off, one zero splat is bound.
    mMeshes->define("cube.obj", test::SceneMeshes::numbered(24, {64}));
    // There is no unload_scene before this call: load_scene has to replace the scene that is still
    // loaded, along with its splats and grid.
    ASSERT_TRUE(mServer->load_scene(write_scene("plain.json", {mesh(0)}).c_str()));
    EXPECT_FALSE(scene().resources().voxel_light_field().enabled());
    EXPECT_EQ(scene().resources().voxel_light_field().node_buffer(), nullptr);
    EXPECT_EQ(scene().resources().gaussian_splats().splat_count(), 0u);
    EXPECT_TRUE(problems().empty());
}

// A file over the device's splat limit is refused from its header's count, before its body is
// read: the scene loads without it, with one line naming the light field record, the file and
// the limit.
TEST_F(SceneContentLoadingTest, a_splat_file_over_the_device_limit_is_left_out_and_the_scene_loads) {
    // The limit is asked of the device, so the test holds on any GPU: one splat more than it
    // allows must be refused.
    const uint32_t limit = gaussian_splat_limit(GraphicsAPI::get_compute_limits(mServer->device()));
    ASSERT_GT(limit, 0u);
    const uint32_t count = limit + 1;
    // The header count of the double: the file's decimal number; the import would make them all.
    asset_import_ops().ply_splat_count = +[](const uint8_t* data, uint32_t size, uint32_t* n) {
        *n = uint32_t(std::strtoul(std::string(reinterpret_cast<const char*>(data), size).c_str(), nullptr, 10));
        return true;
    };
    // strtoul stops at the blank, so the header count reads as the full number. The word "bare"
    // would make the import double skip filling the splats, should the body be read after all.
    mMeshes->write("huge.ply", std::to_string(count) + " bare");
    mMeshes->write("small.ply", "3");
    mMeshes->define("cube.obj", test::SceneMeshes::numbered(24, {64}));

    ASSERT_TRUE(mServer->load_scene(write_scene("huge.json", {mesh(0)}, {}, {},
                                                {light_field("gaussian_field", "huge.ply"),
                                                 light_field("gaussian_field", "small.ply")})
                                        .c_str()));
    const std::vector<std::string> lines = problems();
    // An ASSERT, because lines[0] is indexed below.
    ASSERT_EQ(lines.size(), 1u);
    // Only the fixed text around the uuid and the file path is compared; the values in between are
    // left open.
    for (const std::string& part :
         {std::string("[ERROR][Rendering Scene] Light field 0 (uuid "), std::string("huge.ply) is left out: its header declares ") +
              std::to_string(count) + " splats, above the device's limit of " + std::to_string(limit) + "."})
        EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
    // The three splats of small.ply: refusing one field must not drop those after it.
    EXPECT_EQ(scene().resources().gaussian_splats().splat_count(), 3u) << "the other field stays";
    EXPECT_EQ(scene().resources().gaussian_splats().staging_buffer(), nullptr) << "freed after the upload";
    EXPECT_NE(mServer->run_frame(), uint32_t(ERenderStatus::NoScene));
}

}  // namespace
}  // namespace qel
