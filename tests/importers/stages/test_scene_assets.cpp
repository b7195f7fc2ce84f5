// Scene assets loaded with the real importers: reference resolution and flags, camera profiles,
// scenes that include themselves, instancing into entities, keyframe animation, bad files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "asset_system/db/scene_instance.h"
#include "asset_system/db/scene_loader.h"
#include "asset_system/scene/camera_profile.h"
#include "core/string_cache.h"
#include "import_stage_test.h"

using namespace qel;
using namespace qel::test;
namespace fs = std::filesystem;

namespace {

// Writes small scene files into a temporary folder, loads them through the asset database and
// checks the references, flags, entities and log lines that result. The string helpers build JSON
// records, scene_json joins them into a scene, and the fixture's write puts the text on disk and
// hands back the path to load. One group of tests inspects the loaded SceneAsset; the other calls
// instantiate_scene and looks at the entities and their animation. Many tests end by releasing
// what they made and expecting an entry count of 0, so a reference left behind by any nested asset
// shows up there.
std::string mesh_instance(uint64_t uuid, const std::string& uri, const std::string& extra = "") {
    // The extra text is pasted after the last member and before the closing brace, so it must be
    // empty or begin with a comma.
    return R"({"uuid": )" + std::to_string(uuid) + R"(, "instance_type": "mesh", "uri": ")" + uri + "\"" + extra + "}";
}
std::string subscene_instance(uint64_t uuid, const std::string& uri, const std::string& extra = "") {
    return R"({"uuid": )" + std::to_string(uuid) + R"(, "instance_type": "subscene", "uri": ")" + uri + "\"" + extra +
           "}";
}
std::string box_instance(uint64_t uuid, const std::string& extra = "") {
    return R"({"uuid": )" + std::to_string(uuid) + R"(, "instance_type": "primitive", "primitive_type": "box")" +
           extra + "}";
}
// Here extra follows the closing bracket of instance_array, so it adds top-level members such as
// camera_array and, like the others, must start with a comma.
std::string scene_json(const std::vector<std::string>& instances, const std::string& extra = "") {
    std::string s = R"({"version": 1, "instance_array": [)";
    for (size_t i = 0; i < instances.size(); ++i) s += (i ? ", " : "") + instances[i];
    return s + "]" + extra + "}";
}
// A track of `frames` keyframes at x = 0, 1, 2 ...
std::string track(uint64_t target, int frames, float y = 0) {
    // Time stamps are whole numbers equal to the frame index, and x has the same value, so a
    // position read back tells which keyframe was played. y is constant and z is 0 throughout.
    std::string s = R"({"uuid": 900, "target_uuid": )" + std::to_string(target) + R"(, "type": "transform", "frame_array": [)";
    for (int f = 0; f < frames; ++f) {
        // The std::string wrapper is needed: the conditional yields a plain character pointer, and
        // two such pointers cannot be added.
        s += (f ? ", " : "") + std::string(R"({"time_stamp": )") + std::to_string(f) + R"(, "position": [)" +
             std::to_string(f) + ", " + std::to_string(y) + R"(, 0], "rotation": [0, 0, 0, 1]})";
    }
    return s + "]}";
}

// Adds a temporary folder and scene helpers to the import fixture. Paths expected by the tests are
// built with mTemp.path, so they can be compared with asset names as whole strings.
class SceneAssets : public ImportStageTest {
public:
    std::string write(const std::string& name, const std::string& text) { return mTemp.write(name, text); }
    std::string copy_model(const std::string& from, const std::string& to) {
        const std::string target = mTemp.path(to);
        // copy_file does not create missing folders, so the parent must exist first.
        // overwrite_existing lets a test copy to the same target again instead of failing.
        fs::create_directories(fs::path(target).parent_path());
        fs::copy_file(models_dir() + "/" + from, target, fs::copy_options::overwrite_existing);
        return target;
    }
    // The payload is dereferenced unchecked, so call it only once the scene is known to be Ready.
    const SceneAsset& scene(AssetId id) { return *payload<SceneAsset>(id); }
    std::string name_of(AssetId id) { return asset_name(id); }
    // Every asset the database holds, by name.
    bool holds(const std::string& name, EAssetType type) {
        const AssetEntry* entry = db().get_entry(make_asset_id(name.c_str(), type));
        return entry->type != EAssetType::Unknown;
    }
    TempDir mTemp;
};

TEST_F(SceneAssets, references_resolve_against_the_scene_root_folder) {
    const std::string box = copy_model("OBJ/box.obj", "s/assets/m/box.obj");
    // The same model lies under both candidate roots, so a wrongly resolved reference would still
    // load; only the asset's name tells the two apart.
    copy_model("OBJ/box.obj", "s/m/box.obj");
    const std::string absRoot = mTemp.path("s/assets");
    // A relative root is joined to the scene's folder: s/a.json with "assets" and "m/box.obj"
    // gives s/assets/m/box.obj. With no root the scene's folder itself is used, and an absolute
    // uri ignores both. In the last case s/assets/../m/./box.obj folds to s/m/box.obj.
    const struct {
        const char* file;
        std::string extra;
        std::string uri;
        std::string expected;
    } cases[] = {
        {"s/a.json", R"(, "asset_root_path": "assets")", "m/box.obj", box},
        {"s/b.json", "", "m/box.obj", mTemp.path("s/m/box.obj")},  // "s//m" collapses
        {"s/c.json", R"(, "asset_root_path": ")" + absRoot + "\"", "m/box.obj", box},
        {"s/d.json", "", box, box},  // absolute: a leading "/" on this platform
        {"s/e.json", R"(, "asset_root_path": "assets")", "../m/./box.obj", mTemp.path("s/m/box.obj")},
    };
    for (const auto& c : cases) {
        const AssetId id = load(write(c.file, scene_json({mesh_instance(1, c.uri)}, c.extra)), EAssetType::Scene);
        ASSERT_EQ(status(id), EAssetStatus::Ready) << c.file;
        const AssetId mesh = scene(id).instanceArray[0].data.mesh.uri;
        EXPECT_EQ(name_of(mesh), c.expected) << c.file;
        EXPECT_EQ(status(mesh), EAssetStatus::Ready) << c.file;
    }
    EXPECT_FALSE(logged_prefix("[ERROR]"));
}

TEST_F(SceneAssets, bare_scene_name_and_internal_references) {
    copy_model("OBJ/box.obj", "m/box.obj");
    write("resources/textures/white.png", "stand-in texture bytes");
    write("a.json", scene_json({mesh_instance(1, "m/box.obj"),
                                box_instance(2, R"(, "material_override": {"albedo_texture": "internal:textures/white.png",
                                    "normal_texture": "internal:../../secret.png"})")}));
    const fs::path previous = fs::current_path();
    // A bare file name has no folder part, so the scene, its mesh and the resources folder are all
    // found from the current directory, which therefore has to be the temporary one during the
    // load.
    fs::current_path(mTemp.path());
    const AssetId id = load("a.json", EAssetType::Scene);
    // The current directory belongs to the whole process. It is put back before the first ASSERT,
    // which would return from the test at once and leave later tests in the wrong folder.
    fs::current_path(previous);
    ASSERT_EQ(status(id), EAssetStatus::Ready);
    EXPECT_EQ(name_of(scene(id).instanceArray[0].data.mesh.uri), "m/box.obj");  // "./" + "/" + uri, normalised
    const MaterialAsset& m = scene(id).instanceArray[1].matOverride;
    EXPECT_EQ(name_of(m.albedoTexture), "resources/textures/white.png");
    // The mask picks out the Srgb bit, whose value is 4, so other flags on the texture do not
    // affect the check.
    EXPECT_EQ(db().get_entry(m.albedoTexture)->flags & uint32_t(ETextureLoadFlags::Srgb), 4u);
    // Leaving the resources directory is refused: no asset, the field is 0.
    EXPECT_EQ(m.normalTexture, 0u);
    EXPECT_TRUE(logged(log_line("WARNING", "ASSETDB",
                                "Internal reference leaves the resources directory: internal:../../secret.png")));
}

TEST_F(SceneAssets, mesh_and_sub_scene_flags) {
    copy_model("STL/triangle.stl", "m/t.stl");
    copy_model("OBJ/box.obj", "m/box.obj");
    write("r.urdf", R"(<robot name="r"><link name="base"><visual><geometry><box size="1 1 1"/></geometry></visual></link></robot>)");
    write("sub.json", scene_json({}));
    const AssetId id = load(write("a.json", scene_json({mesh_instance(1, "m/t.stl"),
                                                        mesh_instance(2, "m/box.obj", R"(, "convert_axis": true)"),
                                                        mesh_instance(3, "m/box.obj", R"(, "convert_axis": true)"),
                                                        subscene_instance(4, "r.urdf", R"(, "convert_axis": true)"),
                                                        subscene_instance(5, "sub.json", R"(, "convert_axis": true)")})),
                            EAssetType::Scene);
    ASSERT_EQ(status(id), EAssetStatus::Ready);
    const SceneAsset& s = scene(id);
    // Whole flag words are compared, not single bits: the STL mesh gets SmoothNormals and nothing
    // else, while the OBJ meshes that ask for axis conversion get ConvertAxis without
    // SmoothNormals.
    EXPECT_EQ(db().get_entry(s.instanceArray[0].data.mesh.uri)->flags, uint32_t(EMeshLoadFlags::SmoothNormals));
    EXPECT_EQ(db().get_entry(s.instanceArray[1].data.mesh.uri)->flags, uint32_t(EMeshLoadFlags::ConvertAxis));
    // The same file and flags: one asset, held once by the scene.
    EXPECT_EQ(s.instanceArray[1].data.mesh.uri, s.instanceArray[2].data.mesh.uri);
    EXPECT_EQ(db().get_entry(s.instanceArray[1].data.mesh.uri)->refCount, 1);
    // The same convert_axis member maps to different flags by file kind: a URDF sub-scene gets
    // ForceConvertAxis, a JSON one plain ConvertAxis.
    EXPECT_EQ(db().get_entry(s.instanceArray[3].data.subscene.uri)->flags, uint32_t(EMeshLoadFlags::ForceConvertAxis));
    EXPECT_EQ(status(s.instanceArray[3].data.subscene.uri), EAssetStatus::Ready);
    EXPECT_EQ(db().get_entry(s.instanceArray[4].data.subscene.uri)->flags, uint32_t(EMeshLoadFlags::ConvertAxis));
}

TEST_F(SceneAssets, urdf_mesh_names_resolve_package_paths_beside_the_file_and_file_uris_to_their_path) {
    copy_model("STL/triangle.stl", "robot/pkg/m/t.stl");
    const std::string elsewhere = copy_model("STL/triangle.stl", "elsewhere/t.stl");
    ASSERT_EQ(elsewhere.front(), '/');
    const AssetId id = load(write("robot/r.urdf", R"(<robot name="r">
        <link name="a"><visual><geometry><mesh filename="package://pkg/m/t.stl"/></geometry></visual></link>
        <link name="b"><visual><geometry><mesh filename="file://)" + elsewhere + R"("/></geometry></visual></link>
        </robot>)"),
                            EAssetType::Scene);
    ASSERT_EQ(status(id), EAssetStatus::Ready);
    const SceneAsset& s = scene(id);
    ASSERT_EQ(s.instanceArray.size(), 2u);
    // "package://" names a path under the URDF file's folder (the package is its first folder); a
    // "file://" URI names its path, here absolute.
    EXPECT_EQ(name_of(s.instanceArray[0].data.mesh.uri), mTemp.path("robot/pkg/m/t.stl"));
    EXPECT_EQ(name_of(s.instanceArray[1].data.mesh.uri), elsewhere);
}

TEST_F(SceneAssets, missing_mesh_and_unsupported_scene_files) {
    const AssetId id = load(write("a.json", scene_json({mesh_instance(1, "gone.obj")})), EAssetType::Scene);
    // A mesh that cannot be loaded does not fail the scene. The instance keeps the id of the
    // failed asset, so its name and status can still be read.
    ASSERT_EQ(status(id), EAssetStatus::Ready);
    const AssetId mesh = scene(id).instanceArray[0].data.mesh.uri;
    EXPECT_EQ(name_of(mesh), mTemp.path("gone.obj"));
    EXPECT_EQ(status(mesh), EAssetStatus::Failed);
    // Empties the log so that the exact comparison below sees the glTF lines alone.
    log().take();

    // The model is really there, so the failure comes from its format not being accepted for a
    // scene, not from a missing file.
    const std::string gltf = copy_model("glTF2/BoxTextured-glTF/BoxTextured.gltf", "box.gltf");
    const AssetId g = load(gltf, EAssetType::Scene);
    EXPECT_EQ(status(g), EAssetStatus::Failed);
    EXPECT_EQ(log().take(), (std::vector<std::string>{log_line("ERROR", "ASSETDB", "Unsupported scene format for: " + gltf),
                                                      log_line("WARNING", "ASSETDB", "Failed to parse scene: " + gltf)}));

    // The first 30 characters stop just before the closing quote of "instance_array", so the JSON
    // ends inside a string.
    const std::string truncated = write("t.json", scene_json({box_instance(1)}).substr(0, 30));
    EXPECT_EQ(status(load(truncated, EAssetType::Scene)), EAssetStatus::Failed);
    EXPECT_TRUE(logged(log_line("WARNING", "ASSETDB", "Failed to parse scene: " + truncated)));
    // Members of other kinds are skipped by the reader: the scene loads with what is usable.
    const std::string kinds = write("k.json", R"({"version": 1, "instance_array": 5, "camera_array": [7, "x"],
        "animation_array": [{"target_uuid": "a", "frame_array": 3}], "light_field_array": [[]]})");
    // Here instance_array is a number, the camera entries are not objects, and frame_array is a
    // number too. The result is a valid instance with no meshes, not a null pointer.
    SceneInstance* odd = instantiate_scene(kinds.c_str(), heap());
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->mesh_instance_count(), 0u);
    odd->destroy();
    log().take();
    // An existing file of zero bytes fails with InvalidData; the line after it covers a path where
    // no file exists.
    const std::string empty = write("e.json", "");
    EXPECT_EQ(db().get_entry(load(empty, EAssetType::Scene))->result, EAssetResult::InvalidData);
    EXPECT_EQ(status(load(mTemp.path("none.json"), EAssetType::Scene)), EAssetStatus::Failed);
}

TEST_F(SceneAssets, camera_profiles_per_aspect_ratio) {
    write("p/lens.json", R"({"lens": {"distortion": {"k1": 0.1}}})");
    const std::string cams = R"(, "camera_array": [
        {"uuid": 10, "resolution": [1920, 1080], "camera_profile": "p/lens.json"},
        {"uuid": 11, "resolution": [256, 256], "camera_profile": "p/lens.json"},
        {"uuid": 12, "resolution": [0, 256], "camera_profile": "p/lens.json"},
        {"uuid": 13, "resolution": [640, 480]}])";
    const AssetId id = load(write("a.json", scene_json({}, cams)), EAssetType::Scene);
    ASSERT_EQ(status(id), EAssetStatus::Ready);
    const SceneAsset& s = scene(id);
    const std::string path = mTemp.path("p/lens.json");
    // The aspect ratio is part of the profile's name, to four decimals: 1920 / 1080 gives 1.7778
    // and 256 / 256 gives 1.0000. One lens file used by two cameras of different shape thus
    // becomes two assets.
    EXPECT_EQ(name_of(s.cameraArray[0].cameraProfileURI), path + ":1.7778");
    EXPECT_EQ(db().get_entry(s.cameraArray[0].cameraProfileURI)->flags, 1071877689u);
    EXPECT_EQ(name_of(s.cameraArray[1].cameraProfileURI), path + ":1.0000");
    // A width of 0 gives no usable ratio, so the reference stays 0 and a warning names the file.
    // The next camera names no profile at all and ends with the same 0.
    EXPECT_EQ(s.cameraArray[2].cameraProfileURI, 0u);
    EXPECT_EQ(s.cameraArray[3].cameraProfileURI, 0u);
    EXPECT_TRUE(logged(log_line("WARNING", "ASSETDB",
                                "Camera resolution 0x256 has no aspect ratio, no camera profile for: " + path)));
    const CameraProfileAsset& p = *payload<CameraProfileAsset>(s.cameraArray[0].cameraProfileURI);
    EXPECT_NE(p.lens.distortion.lutTexture, 0u);  // the table itself is checked with the texture stages
    // Everything the scene made leaves with it.
    db().release_asset(id, true);
    EXPECT_EQ(db().entry_count(), 0u);
}

TEST_F(SceneAssets, files_that_fail_to_load_leave_their_references_empty) {
    write("t/here.png", "stand-in texture bytes");
    // Valid JSON, but its top level is an array and not an object, so reading it as a profile
    // fails. The other profile, none.json, is never written; the two cover bad content and a
    // missing file.
    write("p/list.json", "[1, 2]");
    const std::string cams = R"(, "camera_array": [
        {"uuid": 10, "resolution": [64, 48], "camera_profile": "p/list.json"},
        {"uuid": 11, "resolution": [64, 48], "camera_profile": "p/none.json"}])";
    const AssetId id = load(write("a.json", scene_json({box_instance(1, R"(, "material_override": {
        "albedo_texture": "t/none.png", "normal_texture": "t/here.png", "arm_texture": "t/gone.png",
        "emission_texture": "t/lost.png"})")}, cams)), EAssetType::Scene);
    ASSERT_EQ(status(id), EAssetStatus::Ready);
    const SceneAsset& s = scene(id);
    // The material as if it named none of the failed textures (their stage says why: the texture
    // stage tests); the one that loads stays.
    const MaterialAsset& m = s.instanceArray[0].matOverride;
    // Unlike a failed mesh, whose id stays in the instance, a failed texture leaves 0 in the
    // material.
    EXPECT_EQ(m.albedoTexture, 0u);
    EXPECT_EQ(m.armTexture, 0u);
    EXPECT_EQ(m.emissionTexture, 0u);
    EXPECT_EQ(status(m.normalTexture), EAssetStatus::Ready);
    // The cameras keep the default profile, each failed profile said once, by its file (not by the
    // asset's name, which carries the aspect).
    EXPECT_EQ(s.cameraArray[0].cameraProfileURI, 0u);
    EXPECT_EQ(s.cameraArray[1].cameraProfileURI, 0u);
    for (const char* file : {"p/list.json", "p/none.json"}) {
        const std::string path = mTemp.path(file);
        int count = 0;
        // Uses lines() and not take(), because the same log is searched again for the second file
        // and once more after the loop.
        for (const std::string& line : log().lines()) {
            if (line.find(path) == std::string::npos) continue;
            ++count;
            // rfind with position 0 can match only at the start, so a result of 0 means the line
            // begins with that text.
            EXPECT_EQ(line.rfind("[WARNING]", 0), 0u) << line;
            // Both cameras are 64 x 48, a ratio of 1.3333, so an asset name in the message would
            // show as the path followed by ":1.3333".
            EXPECT_EQ(line.find(path + ":1."), std::string::npos) << line;
        }
        EXPECT_EQ(count, 1) << file;
    }
    EXPECT_FALSE(logged_prefix("[ERROR]"));
    // The failed assets leave with the scene.
    db().release_asset(id, true);
    EXPECT_EQ(db().entry_count(), 0u);
}

TEST_F(SceneAssets, light_fields_become_assets_of_their_type) {
    const std::string fields = R"(, "light_field_array": [
        {"uuid": 1, "type": "sparse_grid", "uri": "f/grid.vlf"},
        {"uuid": 2, "type": "gaussian_field", "uri": "f/splats.ply"}])";
    const AssetId id = load(write("a.json", scene_json({}, fields)), EAssetType::Scene);
    // Neither light field file is written to the folder, yet the scene is Ready and its references
    // hold ids made from the resolved path and the type.
    ASSERT_EQ(status(id), EAssetStatus::Ready);
    const SceneAsset& s = scene(id);
    EXPECT_EQ(s.lightFieldArray[0].uri, make_asset_id(mTemp.path("f/grid.vlf").c_str(), EAssetType::SparseGrid));
    EXPECT_EQ(s.lightFieldArray[1].uri, make_asset_id(mTemp.path("f/splats.ply").c_str(), EAssetType::GaussianField));
    log().take();
    db().release_asset(id, true);
    EXPECT_EQ(db().entry_count(), 0u);
}

TEST_F(SceneAssets, scenes_that_include_themselves_end) {
    copy_model("OBJ/box.obj", "d/box.obj");
    // The second record spells the same file as "./self.json". Both must be recognised as the
    // scene itself, so the comparison has to work on normalised paths.
    write("self.json", scene_json({subscene_instance(1, "self.json"), subscene_instance(2, "./self.json")}));
    // A cycle through two files: a includes b and b includes a again. From a, the inner reference
    // back to a is skipped while both boxes are kept, which gives 2 meshes.
    write("a.json", scene_json({subscene_instance(1, "b.json"), box_instance(2)}));
    write("b.json", scene_json({subscene_instance(1, "a.json"), box_instance(3)}));
    // From folder d, "../d/up.json" leads back to the same file. Its mesh is still expected, so
    // skipping the sub-scene must not drop the other instances beside it.
    write("d/up.json", scene_json({subscene_instance(1, "../d/up.json"), mesh_instance(2, "box.obj")}));
    for (const char* file : {"self.json", "a.json", "d/up.json"}) {
        const std::string path = mTemp.path(file);
        SceneInstance* instance = instantiate_scene(path.c_str(), heap());
        ASSERT_NE(instance, nullptr) << file;
        // Only the start of the line is compared, because the text after the colon differs for
        // each file.
        EXPECT_TRUE(logged_prefix(log_line("WARNING", "ASSETDB", "Scene includes itself, the sub-scene is skipped: ")))
            << file;
        log().take();
        if (std::string(file) == "a.json") {
            EXPECT_EQ(instance->mesh_instance_count(), 2u);  // b's box, then a's
        }
        if (std::string(file) == "d/up.json") {
            EXPECT_EQ(instance->mesh_instance_count(), 1u);
        }
        instance->destroy();
        // Assets that held references to each other around the cycle would never reach a count of
        // zero, so an empty database shows that none were left behind.
        EXPECT_EQ(db().entry_count(), 0u) << file;
    }
}

TEST_F(SceneAssets, failed_scene_loads_once_fixed) {
    const std::string path = write("a.json", "{\"version\": 1, \"instance_array\": [");
    EXPECT_EQ(instantiate_scene(path.c_str(), heap()), nullptr);
    // The failed attempt leaves no entry. A Failed one kept under this path could be found by the
    // second call, which has to read the rewritten file instead.
    EXPECT_EQ(db().entry_count(), 0u);
    log().take();
    write("a.json", scene_json({box_instance(1)}));
    SceneInstance* instance = instantiate_scene(path.c_str(), heap());
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->mesh_instance_count(), 1u);
    instance->destroy();
    EXPECT_EQ(db().entry_count(), 0u);
}

using SceneInstancing = SceneAssets;

TEST_F(SceneInstancing, entities_owned_assets_and_transforms) {
    copy_model("OBJ/box.obj", "box.obj");
    // Three levels are built: a.json holds sub.json at (1, 0, 0), which holds inner.json at (0, 0,
    // 7), which holds a box at (5, 5, 5). The positions checked below follow from these.
    write("inner.json", scene_json({mesh_instance(30, "box.obj", R"(, "position": [5, 5, 5])")}));
    write("sub.json", scene_json({mesh_instance(20, "box.obj", R"(, "position": [0, 2, 0])"),
                                  subscene_instance(21, "inner.json", R"(, "position": [0, 0, 7])")}));
    const std::string extra = R"(, "light_array": [{"uuid": 40, "type": "point", "position": [9, 9, 9]}],
        "camera_array": [{"uuid": 41, "resolution": [4, 4], "position": [1, 1, 1]}],
        "light_field_array": [{"uuid": 42, "type": "gaussian_field", "uri": ""}])";
    const std::string path =
        write("a.json", scene_json({box_instance(1, R"(, "material_override": {"metalness": 0.5})"), box_instance(2),
                                    subscene_instance(3, "sub.json", R"(, "position": [1, 0, 0])")},
                                   extra));
    SceneInstance* instance = instantiate_scene(path.c_str(), heap());
    ASSERT_NE(instance, nullptr);
    // Two boxes of a.json, one mesh of sub.json and one of inner.json, in that order; the indices
    // used below rely on it.
    ASSERT_EQ(instance->mesh_instance_count(), 4u);
    MeshInstanceEntity* a = instance->meshInstances[0];
    MeshInstanceEntity* b = instance->meshInstances[1];
    EXPECT_TRUE(a->ownsMesh);
    EXPECT_EQ(a->mesh, b->mesh);
    // Both boxes use one mesh asset, and the count of 2 matches the two entities.
    EXPECT_EQ(db().get_entry(a->mesh)->refCount, 2);
    // Named by the override's bytes, not by the instancing (whose name would stay interned).
    EXPECT_EQ(name_of(a->materialOverride).rfind("mem:material_override_", 0), 0u);
    // The entity id must not appear in the name. Ids are new for each instancing, so a name
    // containing one would stop the second instancing from sharing the asset.
    EXPECT_EQ(name_of(a->materialOverride).find(std::to_string(a->id)), std::string::npos);
    EXPECT_EQ(material(a->materialOverride)->metalness, 0.5f);
    EXPECT_EQ(b->materialOverride, 0u);
    EXPECT_NE(a->id, b->id);
    // The sub-scene's mesh composed with (1, 0, 0); the nested one placed by its own record.
    EXPECT_EQ(xyz(instance->meshInstances[2]->position), xyz(float3(1, 2, 0)));
    // (5, 5, 5) plus inner.json's (0, 0, 7) gives (5, 5, 12); the (1, 0, 0) of the outer record is
    // not added.
    EXPECT_EQ(xyz(instance->meshInstances[3]->position), xyz(float3(5, 5, 12)));
    EXPECT_EQ(instance->light_count(), 1u);
    EXPECT_EQ(instance->camera_count(), 1u);
    EXPECT_EQ(instance->light_field_count(), 1u);  // created, so its uri is an asset id
    EXPECT_EQ(instance->animation().frameCount, 0);
    instance->update_animation(1.0f);  // nothing to play
    EXPECT_EQ(xyz(b->position), xyz(float3(0, 0, 0)));

    // A second instancing gives fresh entity ids but shares the override asset of the same bytes,
    // counted; the first keeps it when the second goes. A reload so names nothing new.
    SceneInstance* second = instantiate_scene(path.c_str(), heap());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->meshInstances[0]->id, a->id);
    EXPECT_EQ(second->meshInstances[0]->materialOverride, a->materialOverride);
    // One count for each instancing, so destroying the second leaves the first one's override
    // alive with its values.
    EXPECT_EQ(db().get_entry(a->materialOverride)->refCount, 2);
    second->destroy();
    ASSERT_NE(db().get_entry(a->materialOverride), nullptr);
    EXPECT_EQ(material(a->materialOverride)->metalness, 0.5f);
    instance->destroy();
    EXPECT_EQ(db().entry_count(), 0u);
    log().take();
}

TEST_F(SceneInstancing, keyframe_tracks_drive_their_entities) {
    // The tracks aim at box 3, at camera 50 with y = 7, and at uuid 777, which nothing has. All
    // have 100 frames, since tracks of differing lengths are refused as a whole.
    const std::string cams = R"(, "camera_array": [{"uuid": 50, "resolution": [4, 4]}], "animation_array": [)" +
                             track(3, 100) + ", " + track(50, 100, 7) + ", " + track(777, 100) + "]";
    // The dynamic mesh without vertices is skipped: the track of uuid 3 must still move box 3.
    const std::string path = write(
        "a.json", scene_json({R"({"uuid": 1, "instance_type": "dynamic_mesh", "num_vertices": 0, "num_triangles": 4})",
                              box_instance(2, R"(, "position": [0, 9, 0])"), box_instance(3)},
                             cams));
    SceneInstance* instance = instantiate_scene(path.c_str(), heap());
    ASSERT_NE(instance, nullptr);
    EXPECT_TRUE(logged(log_line("WARNING", "SceneAsset",
                                "Instance of type DynamicMesh has a vertex count or triangle count of 0.")));
    // The skipped record leaves a gap: box 3 is third in the file but meshInstances[1] here.
    // Tracks therefore have to be matched to entities by uuid and not by position in the file.
    ASSERT_EQ(instance->mesh_instance_count(), 2u);
    SceneAnimation& animation = instance->animation();
    EXPECT_EQ(animation.frameCount, 100);
    EXPECT_EQ(animation.frameInterval, 0.01f);
    // One transform per mesh instance and frame: 2 x 100. Box 2 has its share although no track
    // targets it.
    EXPECT_EQ(animation.instanceFrames.size(), 200u);
    EXPECT_EQ(animation.camera_frame(10).transforms[0].position.y, 7.0f);

    // 0.505 / 0.01 is frame 50.5, halfway between the keyframes at x = 50 and x = 51.
    instance->update_animation(0.505f);
    EXPECT_NEAR(instance->meshInstances[1]->position.x, 50.5f, 1e-3f);
    EXPECT_EQ(xyz(instance->meshInstances[0]->position), xyz(float3(0, 9, 0)));  // at rest
    // 0.99 s wraps to the start of the 99 x 0.01 cycle.
    instance->update_animation(0.99f);
    EXPECT_NEAR(instance->meshInstances[1]->position.x, 0.0f, 1e-3f);
    // Time stamps 0, 1, 2 ... play at 0, 0.01, 0.02.
    instance->update_animation(0.02f);
    EXPECT_NEAR(instance->meshInstances[1]->position.x, 2.0f, 1e-3f);
    // Cameras follow the clamped time when asked.
    instance->apply_camera_animation(5.0f);
    EXPECT_EQ(instance->cameras[0]->camera.position.x, 99.0f);
    instance->destroy();
    EXPECT_EQ(db().entry_count(), 0u);
}

TEST_F(SceneInstancing, track_edge_cases) {
    // x is 0 both at rest and on the first keyframe, so z is what tells them apart: 3 means the
    // box was left alone, 0 means a keyframe was applied. The last case plays 0.005 / 0.01 = 0.5
    // of the way from x = 0 to x = 1.
    const struct {
        std::string tracks;
        int32_t frames;
        float time;
        float x, z;  // of the box afterwards (at rest z is 3, keyframes hold z 0)
        const char* warning;
    } cases[] = {
        {track(3, 3) + ", " + track(3, 4), 0, 0.01f, 0.0f, 3.0f,
         "The file contains animations of varying lengths, unsupported."},
        {track(99, 5), 5, 0.02f, 0.0f, 3.0f, nullptr},  // no such target: rest
        {track(3, 1), 1, 0.37f, 0.0f, 0.0f, nullptr},   // one keyframe: shown still
        {track(3, 2), 2, 0.005f, 0.5f, 0.0f, nullptr},
    };
    // Numbers the files, so each case loads a scene of its own name.
    int n = 0;
    for (const auto& c : cases) {
        const std::string path =
            write("t" + std::to_string(n++) + ".json",
                  scene_json({box_instance(3, R"(, "position": [0, 0, 3])")}, R"(, "animation_array": [)" + c.tracks + "]"));
        SceneInstance* instance = instantiate_scene(path.c_str(), heap());
        ASSERT_NE(instance, nullptr);
        // The count follows the tracks, not their targets: the case aimed at uuid 99 reports 5
        // frames though no entity moves. Mixed lengths of 3 and 4 give 0, which leaves nothing to
        // play.
        EXPECT_EQ(instance->animation().frameCount, c.frames) << c.tracks;
        instance->update_animation(c.time);
        EXPECT_NEAR(instance->meshInstances[0]->position.x, c.x, 1e-4f) << c.tracks;
        EXPECT_EQ(instance->meshInstances[0]->position.z, c.z) << c.tracks;
        if (c.warning != nullptr) {
            EXPECT_TRUE(logged(log_line("WARNING", "Scene Instance", c.warning)));
        }
        // Cleared for each case, so a warning from one cannot satisfy the check of a later one.
        log().take();
        instance->destroy();
    }
    EXPECT_EQ(db().entry_count(), 0u);
}

}  // namespace
