// Binary, primitive, mesh and gaussian-field stages, run through the database with importer
// doubles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/mesh_asset.h"
#include "asset_test_env.h"
#include "asset_system/db/gaussian_field.h"
#include "importers/gaussian_splat.h"
#include "support/temp_dir.h"

using namespace qel;
using namespace qel::test;

namespace {

// Fixture for the whole file. Loads go through the database that AssetSystemTest provides, on real
// files in a temporary folder, while the importer doubles record each call made to them.
class GeometryStages : public AssetSystemTest {
public:
    // Returns the path of the written file, which the tests pass both to load() and to
    // make_asset_id(). Mesh cases run on the default bytes; gaussian cases choose theirs, as
    // "corrupt header" has to fail and "ply binary" has to load.
    std::string file(const std::string& name, const std::string& bytes = "data") { return mTemp.write(name, bytes); }
    // A reference to the doubles' own list, not a copy, so calls().clear() empties the record
    // before the next load.
    std::vector<std::string>& calls() { return import_doubles().calls; }
    TempDir mTemp;
};

}  // namespace

TEST_F(GeometryStages, failure_table) {
    struct Row {
        const char* what;
        std::string name;
        EAssetType type;
        std::vector<std::string> log;  // exactly these lines
        EAssetResult result;
    };
    const std::string dir = mTemp.path();
    // The path ends in .fbx, yet the expected warning says ".unknown": the message prints the
    // detected file kind, not the extension found in the path.
    const std::string fbx = file("model.fbx");
    const std::string ply = file("bad.ply", "corrupt header");
    // The bytes start with "ply" but the name ends in .bin. The file must still be refused, which
    // shows that the name picks the gaussian reader.
    const std::string bin = file("cloud.bin", "ply but not by name");
    const std::string empty = file("empty.bin", "");
    const std::string reader = file("reader.obj");
    const Row rows[] = {
        {"mesh file missing", dir + "/missing.obj", EAssetType::Mesh,
         {warning_line("Mesh file does not exist: " + dir + "/missing.obj")}, EAssetResult::URINotFound},
        {"file kind not a mesh kind", fbx, EAssetType::Mesh,
         {warning_line("Unsupported mesh file extension: .unknown for file: " + fbx)}, EAssetResult::InvalidData},
        {"shape name not in the table", "Box", EAssetType::Primitive,
         {warning_line("Unknown primitive type: Box. Supported types: box, sphere, plane, cylinder and capsule.")},
         EAssetResult::InvalidData},
        // Gaussian fields log nothing: the scene that leaves one out names its record, the file and
        // the reason kept (below).
        {"gaussian PLY parse fails", ply, EAssetType::GaussianField, {}, EAssetResult::InvalidData},
        {"gaussian file neither PLY nor SPZ", bin, EAssetType::GaussianField, {}, EAssetResult::InvalidData},
        {"gaussian file missing", dir + "/none.spz", EAssetType::GaussianField, {}, EAssetResult::URINotFound},
        {"binary file empty", empty, EAssetType::Binary, {}, EAssetResult::InvalidData},
        {"binary file missing", dir + "/none.bin", EAssetType::Binary, {}, EAssetResult::URINotFound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        AssetEntry entry = load(row.name.c_str(), row.type);
        EXPECT_EQ(entry.status, EAssetStatus::Failed);
        EXPECT_EQ(entry.result, row.result);
        EXPECT_EQ(entry.data.data, nullptr);
        // Compares the whole list, so an extra line fails as surely as a missing one. Taking the
        // lines also empties the log, so the next row starts from nothing.
        EXPECT_EQ(log().take(), row.log);
    }
    // These are the reasons kept by the gaussian loads in the loop above, so this check has to
    // come after it.
    const std::pair<std::string, const char*> reasons[] = {
        {ply, "not a gaussian-splat file the readers take"},  // the double says no more
        {bin, "not a PLY or SPZ file by its name"},
        {dir + "/none.spz", "the file does not exist or cannot be opened"},
    };
    for (const auto& [name, reason] : reasons) {
        // The reason is looked up by asset id, so name and type must both be the ones used for the
        // load.
        const char* kept = gaussian_field_failure(make_asset_id(name.c_str(), EAssetType::GaussianField));
        ASSERT_NE(kept, nullptr) << name;
        EXPECT_STREQ(kept, reason) << name;
    }

    // The reader or the importer returning false: their own messages (none from the doubles).
    import_doubles().readerFails = true;
    EXPECT_EQ(load(reader.c_str(), EAssetType::Mesh).result, EAssetResult::InvalidData);
    // Switched off before the importer is made to fail. Otherwise the next load would stop at the
    // reader and never reach the importer.
    import_doubles().readerFails = false;
    import_doubles().importerFails = true;
    // A second file gives a second asset id, so this load does not meet the entry that reader.obj
    // left as Failed.
    const std::string importer = file("importer.stl");
    EXPECT_EQ(load(importer.c_str(), EAssetType::Mesh).result, EAssetResult::InvalidData);
    EXPECT_TRUE(log().empty());
}

TEST_F(GeometryStages, post_processing_without_a_payload_fails_with_its_error) {
    struct Row {
        // The stages are called directly here, without the database, because the test needs an
        // entry whose earlier stages never ran.
        AssetLoadStageFn stage;
        const char* message;
    };
    const Row rows[] = {
        {mesh_loader::smooth_normals_stage, "Invalid mesh asset for smoothing: m.obj"},
        {mesh_loader::tangents_stage, "Invalid mesh asset for tangent evaluation: m.obj"},
        {mesh_loader::meshlets_stage, "Invalid mesh asset for meshlet creation: m.obj"},
    };
    for (const Row& row : rows) {
        AssetEntry entry;
        EXPECT_EQ(row.stage("m.obj", &entry, 1), EAssetResult::InvalidData);
        // only() must also use up the log: the next row expects a single line again, and the check
        // after the loop expects none.
        EXPECT_TRUE(log().only(error_line(row.message)));
    }
    AssetEntry entry;
    // With 0 as the third argument the stage keeps "the file is empty" as its reason. Nothing
    // named g.ply was loaded through the database, so a reason can be kept for an id that has no
    // entry there.
    EXPECT_EQ(gaussian_field_loader::parse_stage("g.ply", &entry, 0), EAssetResult::InvalidData);
    EXPECT_TRUE(log().empty());
    EXPECT_STREQ(gaussian_field_failure(make_asset_id("g.ply", EAssetType::GaussianField)), "the file is empty");
}

TEST_F(GeometryStages, mesh_kinds_and_load_flags_reach_the_right_importer) {
    // The flags of the type and those of the load are combined. Bit 1 smooths normals, 2 asks for
    // direct axis conversion and 4 forces it. For forced.usdz, type flags 2 and load flags 4 act
    // as 6: the direct request is refused with a warning, then the forced one converts. An "@" in
    // a log line stands for the file's path.
    struct Row {
        const char* file;
        uint32_t typeFlags;
        uint32_t assetFlags;
        const char* load;
        const char* import;
        bool convert;
        bool smoothed;
        std::vector<std::string> log;
    };
    const Row rows[] = {
        {"upper.OBJ", 0, 0, "obj_importer::load", "obj_importer::import", false, false, {}},
        {"direct.obj", 0, 2, "obj_importer::load", "obj_importer::import", true, false, {}},
        {"forced.stl", 0, 4, "stl_importer::load", "stl_importer::import", true, false, {}},
        {"smooth_by_type.stl", 1, 0, "stl_importer::load", "stl_importer::import", false, true, {}},
        {"smooth_by_asset.obj", 0, 1, "obj_importer::load", "obj_importer::import", false, true, {}},
        {"direct.glb", 0, 2, "gltf_importer::load", "gltf_importer::import", false, false,
         {"[WARNING][Mesh Loader] Mesh asset: @ - Direct axis conversion not allowed for GLTF/GLB files."}},
        {"both.gltf", 0, 6, "gltf_importer::load", "gltf_importer::import", true, false,
         {"[WARNING][Mesh Loader] Mesh asset: @ - Direct axis conversion not allowed for GLTF/GLB files.",
          "[INFO][Mesh Loader] Mesh asset: @ - Axis conversion has been forced on this GLTF/GLB file."}},
        {"direct.usda", 0, 2, "usd_importer::load", "usd_importer::import", false, false,
         {"[WARNING][Mesh Loader] Mesh asset: @ - Direct axis conversion not allowed for USD files, the stage's "
          "upAxis is used."}},
        {"forced.usdz", 2, 4, "usd_importer::load", "usd_importer::import", true, false,
         {"[WARNING][Mesh Loader] Mesh asset: @ - Direct axis conversion not allowed for USD files, the stage's "
          "upAxis is used.",
          "[INFO][Mesh Loader] Mesh asset: @ - Axis conversion has been forced on this USD file."}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const std::string path = file(std::string("sub/") + row.file);
        // Set for every row, even to 0, or the 1 of smooth_by_type.stl would still smooth
        // direct.glb, which expects no smoothing.
        db().set_type_flags(row.typeFlags, EAssetType::Mesh);
        calls().clear();
        AssetEntry entry = load(path.c_str(), EAssetType::Mesh, row.assetFlags);
        // Stops the test on failure, since the payload is dereferenced below.
        ASSERT_EQ(entry.status, EAssetStatus::Ready);
        EXPECT_EQ(entry.data.size, sizeof(MeshAsset));
        // The lists are compared in order, so this pins the sequence too: read, import, optional
        // smoothing, tangents, meshlets. Smoothing has to come before tangents, which depend on
        // the normals.
        std::vector<std::string> expected = {row.load, row.import};
        if (row.smoothed) expected.push_back("smooth_mesh_normals");
        expected.push_back("compute_tangents");
        expected.push_back("build_meshlets");
        EXPECT_EQ(calls(), expected);
        EXPECT_EQ(import_doubles().lastConvertAxis, row.convert);
        EXPECT_EQ(import_doubles().lastDirectory, mTemp.path("sub"));
        std::vector<std::string> lines;
        // Works on a copy because the rows are const. Each template needs exactly one "@": only
        // the first is replaced, and replace() throws std::out_of_range if there is none.
        for (std::string line : row.log) lines.push_back(line.replace(line.find('@'), 1, path));
        EXPECT_EQ(log().take(), lines);
        const MeshAsset* mesh = static_cast<const MeshAsset*>(entry.data.data);
        EXPECT_EQ(mesh->mSubmeshes[0].count % 64, 0u);
    }
}

TEST_F(GeometryStages, primitives_are_built_by_exact_name_with_tangents_and_meshlets) {
    for (const char* shape : {"box", "sphere", "plane", "cylinder", "capsule"}) {
        SCOPED_TRACE(shape);
        calls().clear();
        // 7 sets all three bits used by the mesh rows above, yet the expected calls contain no
        // smooth_mesh_normals.
        AssetEntry entry = load(shape, EAssetType::Primitive, 7);  // flags are not used
        ASSERT_EQ(entry.status, EAssetStatus::Ready);
        EXPECT_EQ(calls(), (std::vector<std::string>{std::string("primitives::create_") + shape, "compute_tangents",
                                                     "build_meshlets"}));
        const MeshAsset* mesh = static_cast<const MeshAsset*>(entry.data.data);
        EXPECT_EQ(mesh->mVertices[0].tangent().x, 1.0f);
        EXPECT_EQ(mesh->mSubmeshes[0].count, 64u);
        // A submesh's count is in triangles, not indices: 64 triangles take 192 indices.
        EXPECT_EQ(mesh->mIndices.size(), 64u * 3u);
    }
    // The builders' "default" material is a dependency of each primitive, with its sampler.
    const AssetId box = make_asset_id("box", EAssetType::Primitive);
    const AssetId material = make_asset_id("default", EAssetType::Material);
    ASSERT_NE(db().find_dependencies(box), nullptr);
    EXPECT_EQ((*db().find_dependencies(box))[0], material);
    // One reference for each of the five primitives loaded above.
    EXPECT_EQ(db().get_entry(material)->refCount, 5);
    EXPECT_EQ(load("Box", EAssetType::Primitive).status, EAssetStatus::Failed);
    // Drops the warning that "Box" has just logged.
    log().take();
    // Destroying every primitive releases the shared material with the last one.
    for (const char* shape : {"box", "sphere", "plane", "cylinder", "capsule"}) {
        db().release_asset(make_asset_id(shape, EAssetType::Primitive), true);
    }
    // get_entry() returns the address of the shared kNotFound entry for an unknown id, so
    // comparing pointers shows that the material's entry itself is gone, not merely unloaded.
    EXPECT_EQ(db().get_entry(material), &AssetDB::kNotFound);
}

TEST_F(GeometryStages, unloads_free_ready_payloads_and_leave_others_alone) {
    const std::string obj = file("m.obj");
    AssetEntry mesh = load(obj.c_str(), EAssetType::Mesh);
    ASSERT_EQ(mesh.status, EAssetStatus::Ready);
    const AssetId meshId = make_asset_id(obj.c_str(), EAssetType::Mesh);
    // Unloading frees the payload but keeps the entry, back in Created, which is why the load
    // below can work from the id alone.
    EXPECT_EQ(db().unload_asset(meshId, true).status, EAssetStatus::Created);
    EXPECT_EQ(db().get_entry(meshId)->data.data, nullptr);
    EXPECT_EQ(db().load_asset(meshId, 0).status, EAssetStatus::Ready);

    // Never Ready: nothing to do.
    AssetEntry created;
    created.status = EAssetStatus::Created;
    EXPECT_EQ(mesh_loader::unload("x.obj", &created), EAssetResult::Success);

    const std::string ply = file("cloud.ply", "ply binary");
    AssetEntry field = load(ply.c_str(), EAssetType::GaussianField);
    ASSERT_EQ(field.status, EAssetStatus::Ready);
    EXPECT_EQ(field.data.size, sizeof(GaussianFieldData));
    EXPECT_EQ(static_cast<GaussianFieldData*>(field.data.data)->mSplats.size(), 2u);
    const std::string spz = file("cloud.spz", "spz gzip");
    EXPECT_EQ(load(spz.c_str(), EAssetType::GaussianField).status, EAssetStatus::Ready);

    // A Ready gaussian entry without a payload is reported.
    AssetEntry broken;
    broken.status = EAssetStatus::Ready;
    // Clears what the loads above may have logged, so that only() sees just the line from this
    // unload.
    log().take();
    // The missing payload is reported through the log alone; the call still returns Success.
    EXPECT_EQ(gaussian_field_loader::unload("g.ply", &broken), EAssetResult::Success);
    EXPECT_TRUE(log().only(assert_line("Incorrect buffer for gaussian splat file")));

    const std::string raw = file("raw.bin", "abc");
    AssetEntry binary = load(raw.c_str(), EAssetType::Binary);
    ASSERT_EQ(binary.status, EAssetStatus::Ready);
    // Built with the explicit size of 3, since a binary payload need not end in a null character.
    EXPECT_EQ(std::string(static_cast<char*>(binary.data.data), binary.data.size), "abc");
}

TEST_F(GeometryStages, an_empty_slot_fails_its_stage_naming_the_operation) {
    const std::string obj = file("m.obj");
    struct Row {
        void (*clear)(AssetImportOps&);
        const char* name;
        EAssetType type;
        const char* operation;
    };
    const Row rows[] = {
        {[](AssetImportOps& o) { o.obj_load = nullptr; }, "m.obj", EAssetType::Mesh, "obj_importer::load"},
        {[](AssetImportOps& o) { o.obj_import = nullptr; }, "m.obj", EAssetType::Mesh, "obj_importer::import"},
        {[](AssetImportOps& o) { o.compute_tangents = nullptr; }, "m.obj", EAssetType::Mesh, "compute_tangents"},
        {[](AssetImportOps& o) { o.build_meshlets = nullptr; }, "m.obj", EAssetType::Mesh, "build_meshlets"},
        {[](AssetImportOps& o) { o.create_capsule = nullptr; }, "capsule", EAssetType::Primitive,
         "primitives::create_capsule"},
        {[](AssetImportOps& o) { o.build_meshlets = nullptr; }, "plane", EAssetType::Primitive, "build_meshlets"},
        {[](AssetImportOps& o) { o.ply_import = nullptr; }, "c.ply", EAssetType::GaussianField,
         "ply_importer::import"},
    };
    // The files have to exist, or the load would end as URINotFound before it reached the empty
    // slot.
    file("c.ply", "ply");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.operation);
        // Starts each row from the full set of doubles, so that exactly one slot is empty at a
        // time.
        asset_import_ops() = import_op_doubles();
        row.clear(asset_import_ops());
        // Primitives are found by their bare shape name, the other types by a path in the
        // temporary folder.
        const std::string name = row.type == EAssetType::Primitive ? row.name : mTemp.path(row.name);
        AssetEntry entry = load(name.c_str(), row.type);
        EXPECT_EQ(entry.status, EAssetStatus::Failed);
        EXPECT_EQ(entry.result, EAssetResult::InvalidData);
        auto lines = log().take();
        // back() on an empty vector is undefined, so the test must stop here if nothing was
        // logged.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), error_line(std::string("AssetDB: ") + row.operation + " is not available for: " + name));
        // Four rows share m.obj. Without this release the next one would meet the entry this row
        // left as Failed, instead of a fresh load.
        db().release_asset(make_asset_id(name.c_str(), row.type), true);
    }
}
