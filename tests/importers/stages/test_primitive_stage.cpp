// Primitive assets through the asset database with the real builders, tangents and meshlets.
#include <gtest/gtest.h>

#include <cmath>

#include "asset_system/db/mesh_asset.h"
#include "import_stage_test.h"
#include "importers/import_support.h"
#include "support/packed_mesh_check.h"

using namespace qel;
using namespace qel::test;

namespace {

using PrimitiveStage = ImportStageTest;

// Loads built-in shapes by name through the fixture's asset database and checks the packed mesh,
// its default material and the failure paths. The tests take an id from load, read the outcome
// through status, payload or the entry, and compare captured log lines. The function below has the
// form of a loading stage: it empties the entry's data and reports InvalidData, so one test can
// put it in the material handler's table and see how a shape behaves when its material fails.
EAssetResult failing_material_stage(const char*, AssetEntry* entry, uint32_t) {
    entry->data = DataBuffer{};
    return EAssetResult::InvalidData;
}

}  // namespace

TEST_F(PrimitiveStage, box_is_ready_with_the_default_material_tangents_and_meshlets) {
    const AssetId id = load("box", EAssetType::Primitive);
    ASSERT_EQ(status(id), EAssetStatus::Ready);
    EXPECT_TRUE(log().empty());
    const MeshAsset* mesh = payload<MeshAsset>(id);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(db().get_entry(id)->data.size, sizeof(MeshAsset));

    // The same box made directly gives the triangles the packed form must keep.
    MeshAsset direct(heap());
    primitives::create_box(direct, 1.0f);
    // 24 is 6 faces with 4 corners each: corners are not shared between faces, because each face
    // needs its own normal there.
    ASSERT_EQ(mesh->mVertices.size(), 24u);
    EXPECT_TRUE(packed_mesh_holds(*mesh, submesh_triangles(direct)));
    // A box needs 12 triangles, yet there are indices for 64. The triangle count is rounded up to
    // a whole block of 64, here a single one.
    EXPECT_EQ(mesh->mIndices.size(), 3u * 64u);
    for (const MeshVertex& v : mesh->mVertices) {
        const float3 t = v.tangent();
        EXPECT_NEAR(std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z), 1.0f, 1e-5f);
    }

    // "default" is Ready and a dependency of the box, released with it.
    const AssetId material = make_asset_id("default", EAssetType::Material);
    ASSERT_EQ(mesh->mMaterials.size(), 1u);
    EXPECT_EQ(mesh->mMaterials[0], material);
    EXPECT_EQ(status(material), EAssetStatus::Ready);
    const Vector<AssetId>* deps = db().find_dependencies(id);
    ASSERT_NE(deps, nullptr);
    EXPECT_EQ((*deps)[0], material);
    db().release_asset(id, /* destroy= */ true);
    // A missing id yields the address of the shared kNotFound entry, not null, so absence is
    // tested by comparing addresses.
    EXPECT_EQ(db().get_entry(id), &AssetDB::kNotFound);
}

TEST_F(PrimitiveStage, every_shape_is_packed) {
    for (const char* shape : {"sphere", "plane", "cylinder", "capsule"}) {
        SCOPED_TRACE(shape);
        const AssetId id = load(shape, EAssetType::Primitive);
        ASSERT_EQ(status(id), EAssetStatus::Ready);
        const MeshAsset* mesh = payload<MeshAsset>(id);
        ASSERT_EQ(mesh->mSubmeshes.size(), 1u);
        // The count is in triangles, not indices: the next check multiplies it by 3 to reach the
        // index total.
        EXPECT_EQ(mesh->mSubmeshes[0].count % 64, 0u);
        EXPECT_EQ(mesh->mIndices.size(), 3u * mesh->mSubmeshes[0].count);
        db().release_asset(id, /* destroy= */ true);
    }
    EXPECT_TRUE(log().empty());
}

TEST_F(PrimitiveStage, an_unknown_shape_name_fails_and_leaks_nothing) {
    // Shape names are case-sensitive, so the capital letter alone makes this one unknown.
    const AssetId id = load("Box", EAssetType::Primitive);
    EXPECT_EQ(status(id), EAssetStatus::Failed);
    EXPECT_EQ(db().get_entry(id)->result, EAssetResult::InvalidData);
    EXPECT_EQ(db().get_entry(id)->data.data, nullptr);
    EXPECT_TRUE(log().only(log_line(
        "WARNING", "ASSETDB", "Unknown primitive type: Box. Supported types: box, sphere, plane, cylinder and capsule.")));
    // A failed entry stays in the database until it is released, which is why the result could
    // still be read above.
    db().release_asset(id, /* destroy= */ true);
    EXPECT_EQ(db().entry_count(), 0u);
}

TEST_F(PrimitiveStage, a_default_material_that_is_not_ready_is_logged) {
    // The swap must come before load, since loading the plane is what runs the material's stages.
    db().get_type_handler(EAssetType::Material)->stages[0] = &failing_material_stage;
    const AssetId id = load("plane", EAssetType::Primitive);
    ASSERT_EQ(status(id), EAssetStatus::Ready);
    EXPECT_TRUE(log().only(assert_line("Failed to create default material")));
    const AssetId material = make_asset_id("default", EAssetType::Material);
    EXPECT_EQ(status(material), EAssetStatus::Failed);
    // The mesh keeps the failed material's id instead of 0.
    EXPECT_EQ(payload<MeshAsset>(id)->mMaterials[0], material);
    db().release_asset(id, /* destroy= */ true);
}

TEST_F(PrimitiveStage, without_a_database_the_default_material_is_not_ready) {
    shutdown_asset_system();
    const primitives::DefaultMaterial material = create_default_material();
    // The id comes from name and type alone, so it can be formed with no database running.
    EXPECT_EQ(material.id, make_asset_id("default", EAssetType::Material));
    EXPECT_FALSE(material.ready);
}
