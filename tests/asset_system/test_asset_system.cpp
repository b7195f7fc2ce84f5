// Start-up and shutdown of the asset system, type registration, the types still to come, and the
// texture entry points the importers use.
#include <gtest/gtest.h>

#include <string>

#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/captured_dataset.h"
#include "asset_system/db/scene_loader.h"
#include "asset_test_env.h"
#include "gpu/shader_library.h"
#include "support/temp_dir.h"

using namespace qel;
using namespace qel::test;

namespace {

// Keeps the fixture's log and allocator but leaves the asset system off, because these tests start
// it themselves with arguments of their own and check what start-up logs.
class AssetSystemLifecycle : public AssetSystemTest {
public:
    bool start_with_system() const override { return false; }
};

using AssetTypes = AssetSystemTest;

// A stand-in for the texture stages: a 4-byte payload, or a failure for names with "broken".
EAssetResult texture_stand_in(const char* name, AssetEntry* entry, uint32_t) {
    // Fails before allocating anything, so a failed texture leaves no block behind to free.
    if (std::string(name).find("broken") != std::string::npos) return EAssetResult::InvalidData;
    // In-memory bytes stay the creator's.
    entry->data = DataBuffer{4, asset_db_allocator().allocate(4, 8)};
    return EAssetResult::Success;
}

// A global, because the registration slot takes a plain function pointer and its lambda cannot
// capture a local counter.
int gVlfRegistrations = 0;

}  // namespace

TEST_F(AssetSystemLifecycle, null_device_start_shutdown_and_start_again) {
    // The asset system's own tracking allocator: every block it made is back after each shutdown.
    TrackAllocator assets;
    // The second round shows that a shutdown leaves nothing behind that would prevent or change a
    // new start.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        AssetImportOps ops = import_op_doubles();
        startup_asset_system(assets, "res", nullptr, nullptr, &ops);
        // take() returns the whole log and empties it, so this also proves that start-up logged
        // nothing else.
        EXPECT_EQ(log().take(), std::vector<std::string>{assert_line("AssetDB: Shader library not started.")});
        ASSERT_TRUE(Singleton<AssetDB>::exists());
        ASSERT_TRUE(Singleton<AssetCache>::exists());
        EXPECT_STREQ(db().get_root_path(), "res");
        // A null cache root still leaves the cache object with a default directory; caching itself
        // stays off, as the next check shows.
        EXPECT_STREQ(Singleton<AssetCache>::get()->root(), "__cache");
        EXPECT_FALSE(db().cache_enabled());
        // Loads something real, so that the memory check after shutdown covers an entry and its
        // payload and not just an idle system.
        EXPECT_EQ(load("box", EAssetType::Primitive).status, EAssetStatus::Ready);
        shutdown_asset_system();
        EXPECT_FALSE(Singleton<AssetDB>::exists());
        EXPECT_FALSE(Singleton<AssetCache>::exists());
        EXPECT_EQ(asset_import_ops().obj_load, nullptr);  // the table is emptied
        EXPECT_EQ(assets.live_bytes(), 0u) << "asset memory left after shutdown";
        EXPECT_EQ(assets.live_blocks(), 0u);
        log().take();
    }
}

TEST_F(AssetSystemLifecycle, a_started_shader_library_is_not_reported) {
    // Created before start-up, which only looks whether it exists. The asset system neither makes
    // nor destroys it, so the test removes it after the shutdown.
    Singleton<ShaderLibrary>::create(heap());
    startup_asset_system(heap(), "res", nullptr, nullptr, nullptr);
    EXPECT_TRUE(log().empty());
    shutdown_asset_system();
    Singleton<ShaderLibrary>::destroy();
}

TEST_F(AssetSystemLifecycle, second_start_is_reported_and_keeps_the_running_system) {
    AssetImportOps ops = import_op_doubles();
    startup_asset_system(heap(), "res", nullptr, nullptr, &ops);
    // Registering the types again would append to this list, so an unchanged count shows that the
    // second start registered nothing.
    const uint32_t meshStages = db().get_type_handler(EAssetType::Mesh)->stages.size();
    log().take();
    startup_asset_system(heap(), "other", nullptr, nullptr, nullptr);
    // The first line comes from the first check of the second call, which again finds no shader
    // library. The other two come from the two singletons, the database and the cache.
    EXPECT_EQ(log().take(), (std::vector<std::string>{assert_line("AssetDB: Shader library not started."),
                                                      assert_line("Singleton already initialized."),
                                                      assert_line("Singleton already initialized.")}));
    EXPECT_EQ(db().get_type_handler(EAssetType::Mesh)->stages.size(), meshStages);
    EXPECT_STREQ(db().get_root_path(), "res");
    // The second call passed a null table, and that must not empty the one in use.
    EXPECT_NE(asset_import_ops().obj_load, nullptr);
    shutdown_asset_system();
    // A shutdown with nothing running only reports the two missing singletons. The first shutdown
    // adds no lines of its own.
    shutdown_asset_system();
    EXPECT_EQ(log().take(), (std::vector<std::string>{assert_line("Singleton not initialized."),
                                                      assert_line("Singleton not initialized.")}));
}

TEST_F(AssetSystemLifecycle, a_cache_root_switches_caching_on) {
    // Declared before the start, so the directory outlives the system that uses it as its cache
    // root.
    TempDir temp;
    startup_asset_system(heap(), "res", nullptr, temp.path("c").c_str(), nullptr);
    EXPECT_TRUE(db().cache_enabled());
    // Compared as strings, since comparing the raw pointer from root() would compare addresses.
    EXPECT_EQ(std::string(Singleton<AssetCache>::get()->root()), temp.path("c"));
    shutdown_asset_system();
    startup_asset_system(heap(), "res", nullptr, "", nullptr);  // empty: stays off
    EXPECT_FALSE(db().cache_enabled());
    shutdown_asset_system();
    log().take();
}

TEST_F(AssetSystemLifecycle, the_voxel_light_field_registration_slot_is_called_in_its_place) {
    AssetImportOps ops = import_op_doubles();
    // The unary plus turns the captureless lambda into the function pointer that the slot holds.
    ops.vlf_register_asset_type = +[] {
        ++gVlfRegistrations;
        // Called between GaussianField and CapturedDataset.
        EXPECT_EQ(Singleton<AssetDB>::get()->get_type_handler(EAssetType::GaussianField)->stages.size(), 2u);
        EXPECT_EQ(Singleton<AssetDB>::get()->get_type_handler(EAssetType::CapturedDataset)->stages.size(), 0u);
    };
    gVlfRegistrations = 0;
    startup_asset_system(heap(), "res", nullptr, nullptr, &ops);
    EXPECT_EQ(gVlfRegistrations, 1);
    // With the slot filled, start-up leaves SparseGrid to the callback, which adds nothing here.
    // Without it the type gets one stage, as the table in the next test shows.
    EXPECT_EQ(db().get_type_handler(EAssetType::SparseGrid)->stages.size(), 0u);
    shutdown_asset_system();
    log().take();
}

TEST_F(AssetTypes, thirteen_types_are_registered_and_shutdown_resets_them) {
    struct Row {
        EAssetType type;
        uint32_t stages;
        bool unload;
    };
    // Covers each type from Unknown to CapturedDataset, including those without stages, so a
    // registration under the wrong type shows up in two rows.
    const Row rows[] = {
        {EAssetType::Unknown, 0, false},       {EAssetType::Binary, 1, true},
        {EAssetType::Texture, 3, true},        {EAssetType::IBL, 4, true},
        {EAssetType::Mesh, 5, true},           {EAssetType::Material, 1, true},
        {EAssetType::Sampler, 1, true},        {EAssetType::Primitive, 1, true},
        {EAssetType::CameraProfile, 2, true},  {EAssetType::Animation, 0, false},
        {EAssetType::GaussianField, 2, true},  {EAssetType::VoxelLightField, 0, false},
        {EAssetType::SparseGrid, 1, false},    {EAssetType::LUT, 1, true},
        {EAssetType::Scene, 2, true},          {EAssetType::CapturedDataset, 2, true},
    };
    for (const Row& row : rows) {
        const AssetTypeHandler* handler = db().get_type_handler(row.type);
        EXPECT_EQ(handler->stages.size(), row.stages) << asset_type_to_string(row.type);
        EXPECT_EQ(handler->unload != nullptr, row.unload) << asset_type_to_string(row.type);
        // Only textures are cached.
        EXPECT_EQ(handler->cacheRead != nullptr, row.type == EAssetType::Texture);
        EXPECT_EQ(handler->cacheWrite != nullptr, row.type == EAssetType::Texture);
    }
    // The counts alone would not notice stages added in the wrong order, so a few positions are
    // pinned by function.
    EXPECT_EQ(db().get_type_handler(EAssetType::Mesh)->stages[2], mesh_loader::smooth_normals_stage);
    // Read first, then parse.
    EXPECT_EQ(db().get_type_handler(EAssetType::Scene)->stages[1], scene_loader::parse_stage);
    EXPECT_EQ(db().get_type_handler(EAssetType::CapturedDataset)->stages[0], dataset_loader::read_stage);
    EXPECT_EQ(db().get_type_handler(EAssetType::CameraProfile)->stages[1], camera_profile_loader::parse_stage);
    AssetDB& database = db();
    // Called on the object itself and not through shutdown_asset_system, so the singleton stays
    // alive and its handlers can still be inspected.
    database.shutdown();
    for (const Row& row : rows) EXPECT_EQ(database.get_type_handler(row.type)->stages.size(), 0u);
    // Brings the database back to its initialised state before the fixture tears the system down.
    database.init();
}

TEST_F(AssetTypes, types_still_to_come_fail_naming_what_is_missing) {
    struct Row {
        EAssetType type;
        const char* name;
        const char* operation;
    };
    const Row rows[] = {
        {EAssetType::SparseGrid, "field.vlf", "vlf::register_asset_type"},
    };
    for (const Row& row : rows) {
        AssetEntry entry = load(row.name, row.type);
        EXPECT_EQ(entry.status, EAssetStatus::Failed) << row.name;
        EXPECT_EQ(entry.result, EAssetResult::InvalidData) << row.name;
        // only() also requires that nothing else was logged, so the failure is reported once and
        // names both the operation and the asset.
        EXPECT_TRUE(log().only(error_line(std::string("AssetDB: ") + row.operation + " is not available for: " + row.name)))
            << row.name;
    }
    // Types without stages load to Ready with an empty payload.
    for (EAssetType type : {EAssetType::Unknown, EAssetType::Animation, EAssetType::VoxelLightField}) {
        AssetEntry entry = load("anything", type);
        EXPECT_EQ(entry.status, EAssetStatus::Ready);
        EXPECT_EQ(entry.data.data, nullptr);
    }
}

TEST_F(AssetTypes, texture_entry_points) {
    // The texture stages come later; a stand-in shows what the entry points do around them.
    AssetTypeHandler* textures = db().get_type_handler(EAssetType::Texture);
    textures->stages.clear();
    textures->stages.push_back(texture_stand_in);
    db().set_unload(EAssetType::Texture, unload_payload_block);

    // Empty or null names create nothing.
    EXPECT_EQ(load_texture_file("", "/dir", false), 0u);
    EXPECT_EQ(load_texture_file(nullptr, "/dir", false), 0u);
    EXPECT_EQ(db().entry_count(), 0u);

    // Joined with the base directory (a separator added once; absolute names stay).
    AssetId joined = load_texture_file("albedo.png", "/models", true);
    // Passing true for sRGB sets the flag but does not change the name, which is the base
    // directory and the file joined with one separator.
    EXPECT_STREQ(asset_name(joined), "/models/albedo.png");
    EXPECT_EQ(db().get_entry(joined)->flags, uint32_t(ETextureLoadFlags::Srgb));
    EXPECT_STREQ(asset_name(load_texture_file("n.png", "/models/", false)), "/models/n.png");
    EXPECT_STREQ(asset_name(load_texture_file("/abs/r.png", "/models", false)), "/abs/r.png");
    // Returns 0 to the importer, but the entry remains in the database as Failed under the joined
    // name, as the next line shows.
    EXPECT_EQ(load_texture_file("broken.png", "/models", false), 0u);
    EXPECT_EQ(db().get_entry(make_asset_id("/models/broken.png", EAssetType::Texture))->status, EAssetStatus::Failed);

    // An importer's in-memory texture: found by its own name, loaded with the sRGB flag, no
    // reference taken, the base directory not joined.
    char bytes[] = "jpg!";
    // Size 4 leaves out the terminating zero of the array. The bytes are a local of this test, so
    // they must not be freed by the database.
    const DataBuffer mine{4, bytes};
    AssetId embedded = db().create_asset("robot.glb_embed_image_1.jpg", EAssetType::Texture, &mine,
                                         uint32_t(ETextureLoadFlags::InMemory), false);
    // The name is looked up as given before any joining; otherwise this would search for a file
    // below /models.
    EXPECT_EQ(load_texture_file("robot.glb_embed_image_1.jpg", "/models", true), embedded);
    EXPECT_EQ(db().get_entry(embedded)->status, EAssetStatus::Ready);
    EXPECT_EQ(db().get_entry(embedded)->flags, uint32_t(ETextureLoadFlags::InMemory) | uint32_t(ETextureLoadFlags::Srgb));
    // The count stays at the creator's 1, both after this load and after the repeated call. An
    // importer must not release the texture once more for each lookup.
    EXPECT_EQ(db().get_entry(embedded)->refCount, 1);
    EXPECT_EQ(load_texture_file("robot.glb_embed_image_1.jpg", "/models", true), embedded);
    EXPECT_EQ(db().get_entry(embedded)->refCount, 1);

    // ARM composites: named by their sources, counted on a second call, destroyed on failure.
    AssetId arm = create_arm_texture(0xABC, 0, 0x1, false);
    // Each source id is written as 16 hexadecimal digits, so 0xABC becomes 0000000000000ABC and an
    // absent source, 0, becomes all zeros.
    EXPECT_STREQ(asset_name(arm), "arm__:0000000000000ABC:0000000000000000:0000000000000001");
    // The same three sources give the same name and therefore the same id. Unlike the in-memory
    // lookup above, this call takes a reference, so the count becomes 2.
    EXPECT_EQ(create_arm_texture(0xABC, 0, 0x1, false), arm);
    EXPECT_EQ(db().get_entry(arm)->refCount, 2);
    EXPECT_EQ(db().get_entry(arm)->flags, uint32_t(ETextureLoadFlags::ArmComposite));
    // The last argument is part of the name: true gives the prefix arm_m, so the two variants of
    // the same sources do not share an entry.
    EXPECT_STREQ(asset_name(create_arm_texture(1, 2, 3, true)), "arm_m:0000000000000001:0000000000000002:0000000000000003");
    textures->stages.clear();
    textures->stages.push_back(+[](const char*, AssetEntry*, uint32_t) { return EAssetResult::InvalidData; });
    // On failure the composite is destroyed, so the lookup below finds no entry, whereas a file
    // that fails to load stays behind as Failed.
    EXPECT_EQ(create_arm_texture(7, 8, 9, false), 0u);
    EXPECT_EQ(db().get_entry(make_asset_id("arm__:0000000000000007:0000000000000008:0000000000000009",
                                           EAssetType::Texture)),
              &AssetDB::kNotFound);
}

TEST(AssetPaths, parent_directory_and_join) {
    // This is a plain test without the fixture, so it has to start the global allocators itself
    // and shut them down at the end.
    memory_globals::init(ESystemAllocatorType::Track);
    {
        Allocator& heap = *memory_globals::default_allocator();
        struct Row {
            const char* path;
            const char* parent;
        };
        // The cases cover a root that keeps its slash, a name without a directory, a doubled
        // separator that is trimmed ("a//b.obj" gives "a"), backslashes, and a trailing slash,
        // where only the slash is removed.
        for (const Row& row : {Row{"a/b/model.obj", "a/b"}, Row{"model.obj", ""}, Row{"/model.obj", "/"},
                               Row{"a//b.obj", "a"}, Row{"C:\\m\\x.obj", "C:\\m"}, Row{"dir/", "dir"}}) {
            // Starts with old text to show that the function replaces the output and does not
            // append to it.
            String out(heap, "stale");
            parent_directory(row.path, out);
            EXPECT_STREQ(out.c_str(), row.parent) << row.path;
        }
        String joined(heap);
        // An empty base adds no separator; a leading slash would turn the relative name into an
        // absolute one.
        join_path("", "a.png", joined);
        EXPECT_STREQ(joined.c_str(), "a.png");
        // A trailing backslash already counts as a separator, so no slash is added after it.
        join_path("base\\", "a.png", joined);
        EXPECT_STREQ(joined.c_str(), "base\\a.png");
        // A name with a drive letter is absolute, so the base is ignored.
        join_path("base", "C:\\a.png", joined);
        EXPECT_STREQ(joined.c_str(), "C:\\a.png");
    }
    // Checked after the inner block has ended, because the strings in it give back their memory
    // only when they are destroyed.
    EXPECT_TRUE(memory_globals::no_leaks());
    memory_globals::shutdown();
}
