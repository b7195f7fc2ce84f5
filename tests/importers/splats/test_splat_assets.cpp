/*
 * Loads splat and voxel files through the running asset system and checks what their entries hold
 * afterwards. The fixture starts the system with the splat importers; a test then creates an asset
 * from a path, looks up its entry by id and finally releases the id. A good entry is Ready and its
 * data points to the imported structure. A bad one is Failed, and the reason is checked as a
 * result code for voxel grids and as a text for gaussian fields.
 */
#include <gtest/gtest.h>

#include <string>

#include "asset_system/db/asset_system.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "importers/splats/stages/splat_asset_stages.h"
#include "importers/splats/vlf_octree.h"
#include "splat_test.h"

using namespace qel;
using qel::test::CaptureLogger;

namespace {

// The asset system started with the splat operations in its importer table.
class SplatAssetTest : public qel::test::SplatTest {
protected:
    // The order matters: the memory system comes first because the string cache and the asset
    // system are given heap(), and the operations are filled in before start-up receives them.
    // TearDown undoes the steps in reverse.
    void SetUp() override {
        MemoryTest::SetUp();
        Singleton<StringCache>::create(heap());
        AssetImportOps ops;
        fill_splat_import_ops(ops);
        CaptureLogger startLog;  // start-up reports the shader library this test does without
        startup_asset_system(heap(), "resources", nullptr, nullptr, &ops);
    }
    void TearDown() override {
        shutdown_asset_system();
        Singleton<StringCache>::destroy();
        MemoryTest::TearDown();
    }
    static AssetDB& db() { return *Singleton<AssetDB>::get(); }
    static std::string fixture(const char* name) { return std::string(QEL_SPLAT_FIXTURE_DIR) + "/" + name; }
    // With loadNow set the outcome is settled when this returns, so the tests read the status at
    // once.
    AssetId load(const std::string& path, EAssetType type) {
        const DataBuffer empty{};
        return db().create_asset(path.c_str(), type, &empty, 0, /* loadNow= */ true);
    }
};

}  // namespace

TEST_F(SplatAssetTest, sparse_grid_loads_into_a_compact_octree_and_unloads) {
    CaptureLogger log;
    const AssetId id = load(fixture("two_voxels.vlf"), EAssetType::SparseGrid);
    const AssetEntry* entry = db().get_entry(id);
    ASSERT_EQ(entry->status, EAssetStatus::Ready);
    EXPECT_EQ(entry->data.size, 8u);
    const auto* octree = static_cast<const VoxelLightFieldOctree*>(entry->data.data);
    ASSERT_NE(octree, nullptr);
    // Voxels (0, 0, 0) and (1, 0, 0) at depth 1: root slots 0 and 1, then the two leaves.
    ASSERT_EQ(octree->mNodes.size(), 3u);
    // Bits 0 and 1 stand for the two occupied root slots. Their nodes follow each other from
    // first_child, at 1 and 2, so empty slots take up no nodes.
    EXPECT_EQ(octree->mNodes[0].maskOrVoxel, 0x03u);
    EXPECT_EQ(octree->mNodes[0].first_child(), 1u);
    EXPECT_TRUE(octree->mNodes[1].is_leaf() && octree->mNodes[2].is_leaf());
    // In a leaf the same field holds a voxel index and not a child mask: the second leaf refers to
    // voxel 1.
    EXPECT_EQ(octree->mNodes[2].maskOrVoxel, 1u);
    EXPECT_EQ(octree->mVoxels.size(), 2u);
    EXPECT_EQ(octree->mRendererParameter, 7u);
    EXPECT_TRUE(log.empty());
    db().release_asset(id, /* destroy= */ true);
    EXPECT_EQ(db().get_entry(id)->status, EAssetStatus::Failed);  // gone: the not-found entry
}

TEST_F(SplatAssetTest, bad_voxel_files_fail_their_asset_and_free_everything) {
    const struct {
        const char* file;
        EAssetResult result;
    } cases[] = {
        {"missing.vlf", EAssetResult::URINotFound},      {"truncated.vlf", EAssetResult::InvalidData},
        {"count_lies.vlf", EAssetResult::InvalidData},   {"degree4.vlf", EAssetResult::InvalidData},
        {"depth17.vlf", EAssetResult::InvalidData},      {"depths_short.vlf", EAssetResult::InvalidData},
        {"sh_short.vlf", EAssetResult::InvalidData},     {"densities_short.vlf", EAssetResult::InvalidData},
    };
    for (const auto& c : cases) {
        CaptureLogger log;
        const AssetId id = load(fixture(c.file), EAssetType::SparseGrid);
        const AssetEntry* entry = db().get_entry(id);
        EXPECT_EQ(entry->status, EAssetStatus::Failed) << c.file;
        // Tells a file that was not found from one whose content was refused.
        EXPECT_EQ(entry->result, c.result) << c.file;
        EXPECT_EQ(entry->data.data, nullptr) << c.file;
        // A failed asset still has an entry, so its id is released like that of a loaded one.
        db().release_asset(id, /* destroy= */ true);
    }
}

TEST_F(SplatAssetTest, gaussian_fields_load_through_the_real_importers) {
    // Two file formats share one asset type, so this also covers the choice of importer.
    for (const char* file : {"splat_binary_little_endian_f45.ply", "v3_d3.spz"}) {
        CaptureLogger log;
        const AssetId id = load(fixture(file), EAssetType::GaussianField);
        const AssetEntry* entry = db().get_entry(id);
        ASSERT_EQ(entry->status, EAssetStatus::Ready) << file;
        const auto* field = static_cast<const GaussianFieldData*>(entry->data.data);
        ASSERT_NE(field, nullptr);
        EXPECT_GT(field->mSplats.size(), 2u) << file;
        EXPECT_TRUE(log.empty()) << file;
        db().release_asset(id, /* destroy= */ true);
    }
    CaptureLogger log;
    const std::string bad = fixture("no_opacity_ascii.ply");
    const AssetId id = load(bad, EAssetType::GaussianField);
    EXPECT_EQ(db().get_entry(id)->status, EAssetStatus::Failed);
    // Nothing logged here: the scene that leaves the field out names its record, the file and why.
    EXPECT_TRUE(log.empty());
    // The text is fetched while the asset still exists. A null pointer has to stop the test here,
    // as std::string cannot be built from one.
    ASSERT_NE(gaussian_field_failure(id), nullptr);
    EXPECT_EQ(std::string(gaussian_field_failure(id)).rfind("the \"vertex\" element lacks a property splats need", 0), 0u);
    db().release_asset(id, /* destroy= */ true);
}
