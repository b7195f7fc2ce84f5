// OBJ files with MTL libraries through the mesh and material stages.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <tuple>

#include "asset_system/scene/scene_records.h"
#include "core/math.h"
#include "import_stage_test.h"
#include "importers/obj_importer.h"

using namespace qel;
using namespace qel::test;

namespace {

using ObjImport = ImportStageTest;

AssetId texture_id(const std::string& path) { return make_asset_id(path.c_str(), EAssetType::Texture); }

// "mtl:<file>#<material>:<directory>".
AssetId obj_material(const std::string& dir, const std::string& file, const std::string& name) {
    // The OBJ file's name is part of the text, not the library's, so two models that both define
    // "metal" in one directory get separate materials.
    return make_asset_id(("mtl:" + file + "#" + name + ":" + dir).c_str(), EAssetType::Material);
}

// Fails the material assets whose name holds "#broken"; the others load as usual.
EAssetResult material_stage_failing_broken(const char* name, AssetEntry* entry, uint32_t flags) {
    // The name holds '#' directly before the material's name, so this matches a material whose
    // name begins with "broken" and not a file or directory of that name without the '#'.
    if (std::strstr(name, "#broken") != nullptr) {
        // The entry is left with an empty buffer, so the failed material has no payload.
        entry->data = DataBuffer{};
        return EAssetResult::InvalidData;
    }
    return material_loader::load_stage(name, entry, flags);
}

const char* kCube = R"(v -1 -1 -1
v 1 -1 -1
v 1 1 -1
v -1 1 -1
v -1 -1 1
v 1 -1 1
v 1 1 1
v -1 1 1
vt 0 0
vt 1 0
vt 1 1
vt 0 1
vn 0 0 -1
vn 0 0 1
vn -1 0 0
vn 1 0 0
vn 0 -1 0
vn 0 1 0
f 1/1/1 4/4/1 3/3/1
f 3/3/1 2/2/1 1/1/1
f 5/1/2 6/2/2 7/3/2
f 7/3/2 8/4/2 5/1/2
f 1/1/3 5/2/3 8/3/3
f 8/3/3 4/4/3 1/1/3
f 2/1/4 3/4/4 7/3/4
f 7/3/4 6/2/4 2/1/4
f 1/1/5 2/2/5 6/3/5
f 6/3/5 5/4/5 1/1/5
f 4/1/6 8/2/6 7/3/6
f 7/3/6 3/4/6 4/1/6
)";

}  // namespace

TEST_F(ObjImport, corners_share_vertices_by_position_normal_and_uv) {
    TempDir dir;
    const AssetId id = load(dir.write("cube.obj", kCube), EAssetType::Mesh);
    const MeshAsset* mesh = ready_mesh(id);
    ASSERT_NE(mesh, nullptr);
    // The 12 triangles have 36 corners. Each of the six sides has its own normal and four distinct
    // corners, so sharing leaves 6 * 4 = 24 vertices; sharing by position alone would leave 8.
    EXPECT_EQ(mesh->mVertices.size(), 24u);
    ASSERT_EQ(mesh->mMaterials.size(), 1u);
    EXPECT_EQ(mesh->mMaterials[0], make_asset_id("default", EAssetType::Material));
    db().release_asset(id, true);
    EXPECT_TRUE(log().empty());
}

TEST_F(ObjImport, vertex_values_axes_uvs_and_colours) {
    TempDir dir;
    // Only the first vertex line carries a colour, and all three corners use the same uv. There
    // are no normals, which leads to the fallback.
    const std::string text = "v 1 2 3 1 0 0\nv 0 0 0\nv 0 1 0\nvt 0.25 0.8\nf 1/1 2/1 3/1\n";
    for (bool convert : {false, true}) {
        SCOPED_TRACE(convert);
        const AssetId id = load(dir.write(convert ? "c.obj" : "a.obj", text), EAssetType::Mesh,
                                convert ? uint32_t(EMeshLoadFlags::ConvertAxis) : 0u);
        const MeshAsset* mesh = ready_mesh(id);
        ASSERT_NE(mesh, nullptr);
        ASSERT_EQ(mesh->mVertices.size(), 3u);
        // OBJ files honour ConvertAxis directly, unlike glTF files. Position (1, 2, 3) becomes (2,
        // 3, 1) with the flag and (-3, 2, 1) without it.
        EXPECT_EQ(xyz(mesh->mVertices[0].position()), xyz(convert ? float3(2, 3, 1) : float3(-3, 2, 1)));
        // The v coordinate is flipped for OBJ. The expected value is written as 1.0f - 0.8f, not
        // 0.2f, because the comparison is exact and the two may differ by rounding.
        EXPECT_EQ(xy(mesh->mVertices[0].uv()), xy(float2(0.25f, 1.0f - 0.8f)));
        EXPECT_EQ(mesh->mVertices[0].mColor, 0xFF0000FFu);  // red 255, alpha 255
        EXPECT_EQ(mesh->mVertices[1].mColor, 0xFFFFFFFFu);  // no colour on the line: white
        // No normals in the file: fallback normals everywhere, without a message.
        const float3 n = mesh->mVertices[1].normal();
        EXPECT_NEAR(n.x * n.x + n.y * n.y + n.z * n.z, 1.0f, 1e-5f);
        db().release_asset(id, true);
    }
    EXPECT_TRUE(log().empty());
}

TEST_F(ObjImport, shapes_keep_their_own_vertices_and_partial_normals_stay_zero) {
    TempDir dir;
    // Both shapes use the same three positions, but only shape "a" gives normals.
    const std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\no a\nf 1//1 2//1 3//1\no b\nf 1 2 3\n";
    const AssetId id = load(dir.write("two.obj", text), EAssetType::Mesh);
    const MeshAsset* mesh = ready_mesh(id);
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(mesh->mVertices.size(), 6u);
    // Vertex 3 is the first of shape "b". Fallback normals are made only when the whole file has
    // none, so here the missing normal stays zero.
    EXPECT_EQ(xyz(mesh->mVertices[3].normal()), xyz(float3(0, 0, 0)));
    db().release_asset(id, true);
}

TEST_F(ObjImport, mtl_statements_become_material_fields) {
    TempDir dir;
    for (const char* texture : {"mask.png", "metal.png", "orm.png", "ao.png", "rough.png", "albedo.png", "n.png", "sub/tex.png"})
        dir.write(texture, "PNG-" + std::string(texture));
    dir.write("m.mtl", R"(newmtl kd
Kd 0.8 0.1 0.1
newmtl half
d 0.5
newmtl cut
d 1
map_d mask.png
newmtl metalmap
map_Pm metal.png
newmtl metal03
Pm 0.3
Pr 0.4
newmtl orm
map_Ka orm.png
map_Pr orm.png
map_Pm orm.png
newmtl aorough
map_Ka ao.png
map_Pr rough.png
newmtl albedo
map_Kd -s 2 3 1 albedo.png
norm -type sphere -s 1 1 1 n.png
newmtl win
map_Kd sub\tex.png
)");
    std::string obj = "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\n";
    const char* names[] = {"kd", "half", "cut", "metalmap", "metal03", "orm", "aorough", "albedo", "win"};
    // Each material gets one face of its own, in the order of the library. Submesh i and material
    // i can therefore both be checked against names[i].
    for (const char* name : names) obj += std::string("usemtl ") + name + "\nf 1 2 3\n";
    const AssetId id = load(dir.write("m.obj", obj), EAssetType::Mesh);
    const MeshAsset* mesh = ready_mesh(id);
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(mesh->mSubmeshes.size(), 9u);
    for (uint32_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(mesh->mMaterials[i], obj_material(dir.path(), "m.obj", names[i]));
        EXPECT_EQ(triangles_before_packing()[i].size(), 1u);
    }
    auto mat = [&](const char* name) { return material(obj_material(dir.path(), "m.obj", name)); };

    const MaterialAsset* kd = mat("kd");
    ASSERT_NE(kd, nullptr);
    EXPECT_EQ(xyzw(kd->albedoColor), xyzw(float4(0.8f, 0.1f, 0.1f, 1.0f)));
    // A material that gives only Kd shows the defaults: fully rough, not metallic, opaque, and no
    // textures.
    EXPECT_EQ(kd->perceptualRoughness, 1.0f);
    EXPECT_EQ(kd->metalness, 0.0f);
    EXPECT_EQ(kd->albedoTexture + kd->normalTexture + kd->armTexture + kd->emissionTexture, 0u);
    EXPECT_EQ(kd->sampler, make_asset_id("default_sampler", EAssetType::Sampler));
    EXPECT_EQ(kd->opacity, EMaterialOpacity::Opaque);

    EXPECT_EQ(mat("half")->opacity, EMaterialOpacity::Transparent);
    // An opacity map turns clipping on and leaves the material opaque. It takes a d value below 1,
    // as in "half", to make it transparent.
    EXPECT_EQ(mat("cut")->clipping, EMaterialClipping::On);
    EXPECT_EQ(mat("cut")->opacity, EMaterialOpacity::Opaque);
    // A metalness map without a Pm value sets the factor to 1, while a material with neither, such
    // as "kd", has 0.
    EXPECT_EQ(mat("metalmap")->metalness, 1.0f);
    EXPECT_EQ(mat("metal03")->metalness, 0.3f);
    EXPECT_EQ(mat("metal03")->perceptualRoughness, 0.4f);
    // When occlusion, roughness and metalness all name the same file, that file is used directly
    // as the combined texture.
    EXPECT_EQ(mat("orm")->armTexture, texture_id(dir.path("orm.png")));

    char arm[80];
    // Separate maps are combined under a made-up name holding three ids as 16 hex digits, in the
    // order occlusion, roughness, metalness. The last is 0 because this material has no map_Pm.
    // The text takes 6 + 3 * 16 + 2 = 56 characters, so it fits the buffer.
    std::snprintf(arm, sizeof arm, "arm__:%016llX:%016llX:%016llX",
                  static_cast<unsigned long long>(texture_id(dir.path("ao.png"))),
                  static_cast<unsigned long long>(texture_id(dir.path("rough.png"))), 0ull);
    EXPECT_EQ(mat("aorough")->armTexture, texture_id(arm));

    const MaterialAsset* albedo = mat("albedo");
    EXPECT_EQ(albedo->albedoTexture, texture_id(dir.path("albedo.png")));
    EXPECT_NE(db().get_entry(albedo->albedoTexture)->flags & uint32_t(ETextureLoadFlags::Srgb), 0u);
    // The options before the file name, "-type sphere" and "-s 1 1 1", must not end up in the
    // texture's path.
    EXPECT_EQ(albedo->normalTexture, texture_id(dir.path("n.png")));
    // The scale of 2 by 3 comes from the albedo map. The normal map's scale of 1 by 1 disagrees
    // with it, which causes the warning checked next.
    EXPECT_EQ(xy(albedo->uvScale), xy(float2(2, 3)));
    EXPECT_TRUE(logged(log_line("WARNING", "ASSETDB",
                                "Material 'mtl:m.obj#albedo:" + dir.path() +
                                    "' has inconsistent UV scale values across its textures. Using albedo texture scale.")));
    // A texture name written with '\' is found.
    EXPECT_EQ(mat("win")->albedoTexture, texture_id(dir.path("sub/tex.png")));
    db().release_asset(id, true);
}

TEST_F(ObjImport, spider_gives_five_materials_and_five_submeshes) {
    const std::string path = models_dir() + "/OBJ/spider.obj";
    const AssetId id = load(path, EAssetType::Mesh);
    const MeshAsset* mesh = ready_mesh(id);
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(mesh->mMaterials.size(), 5u);
    ASSERT_EQ(mesh->mSubmeshes.size(), 5u);
    uint32_t empty = 0;
    for (uint32_t i = 0; i < 5; ++i) {
        // Adds 1 for each submesh without triangles. One of the five is empty and is still kept,
        // so submesh and material numbers stay in step.
        empty += triangles_before_packing()[i].empty();
        const std::string name(asset_name(mesh->mMaterials[i]));
        EXPECT_EQ(name.rfind("mtl:spider.obj#", 0), 0u) << name;
        EXPECT_EQ(status(mesh->mMaterials[i]), EAssetStatus::Ready);
    }
    EXPECT_EQ(empty, 1u);
    // Its textures are written as ".\name.jpg".
    const MaterialAsset* skin = material(mesh->mMaterials[0]);
    ASSERT_NE(skin, nullptr);
    // The backslash becomes a slash but the "./" stays in the path. The id depends on the exact
    // text, so a simplified path would not match.
    EXPECT_EQ(skin->albedoTexture, texture_id(models_dir() + "/OBJ/./wal67ar_small.jpg"));
    db().release_asset(id, true);
}

TEST_F(ObjImport, two_models_in_one_directory_keep_their_materials_apart) {
    TempDir dir;
    dir.write("a.mtl", "newmtl metal\nKd 1 0 0\n");
    dir.write("b.mtl", "newmtl metal\nKd 0 1 0\n");
    const AssetId a = load(dir.write("a.obj", "mtllib a.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl metal\nf 1 2 3\n"), EAssetType::Mesh);
    // The second model loads while the first is still held. If the two "metal" materials shared an
    // id, one model would show the other's colour.
    const AssetId b = load(dir.write("b.obj", "mtllib b.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl metal\nf 1 2 3\n"), EAssetType::Mesh);
    ASSERT_NE(ready_mesh(a), nullptr);
    ASSERT_NE(ready_mesh(b), nullptr);
    EXPECT_EQ(material(payload<MeshAsset>(a)->mMaterials[0])->albedoColor.x, 1.0f);
    EXPECT_EQ(material(payload<MeshAsset>(b)->mMaterials[0])->albedoColor.y, 1.0f);
    db().release_asset(a, true);
    db().release_asset(b, true);
}

TEST_F(ObjImport, bad_references_missing_triangles_and_failed_materials) {
    TempDir dir;
    // A normal or uv that does not exist reads as none; a missing position skips the face.
    const AssetId refs = load(dir.write("refs.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1/9/1 2/9/7 3//1\nf 1 2 9\n"),
                              EAssetType::Mesh);
    const MeshAsset* mesh = ready_mesh(refs);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(triangles_before_packing()[0].size(), 1u);
    // The missing uv reads as (0, 0). The flip of v is not applied to it, which would have given
    // (0, 1).
    EXPECT_EQ(xy(mesh->mVertices[0].uv()), xy(float2(0, 0)));
    // This corner asked for normal 7 of one. The file does have normals, so no fallback is made
    // and the vector stays zero.
    EXPECT_EQ(xyz(mesh->mVertices[1].normal()), xyz(float3(0, 0, 0)));
    EXPECT_TRUE(logged_prefix(log_line("WARNING", "ASSETDB", "OBJ file " + dir.path("refs.obj") + ": 1 faces")));
    db().release_asset(refs, true);
    log().take();

    const std::string points = dir.write("points.obj", "v 0 0 0\nv 1 0 0\n");
    const AssetId none = load(points, EAssetType::Mesh);
    EXPECT_EQ(status(none), EAssetStatus::Failed);
    EXPECT_EQ(db().get_entry(none)->result, EAssetResult::InvalidData);
    EXPECT_TRUE(log().only(log_line("WARNING", "ASSETDB", "Mesh file has no triangles: " + points)));
    db().release_asset(none, true);

    // A material that does not become Ready leaves "default" in its place; the next keeps its own.
    db().get_type_handler(EAssetType::Material)->stages[0] = &material_stage_failing_broken;
    // The replaced stage is set only now, after the loads that need no failure. The library lists
    // "broken" first, so it takes slot 0 although no face uses it.
    dir.write("f.mtl", "newmtl broken\nKd 1 0 0\nnewmtl good\nKd 0 0 1\n");
    const AssetId failing = load(dir.write("f.obj", "mtllib f.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl good\nf 1 2 3\n"),
                                 EAssetType::Mesh);
    const MeshAsset* withDefault = ready_mesh(failing);
    ASSERT_NE(withDefault, nullptr);
    ASSERT_EQ(withDefault->mMaterials.size(), 2u);
    EXPECT_EQ(withDefault->mMaterials[0], make_asset_id("default", EAssetType::Material));
    // The failed material's slot is filled and not removed. Removing it would move "good" to slot
    // 0, and the triangle's submesh would point at the wrong material.
    EXPECT_EQ(withDefault->mMaterials[1], obj_material(dir.path(), "f.obj", "good"));
    EXPECT_EQ(triangles_before_packing()[1].size(), 1u);
    db().release_asset(failing, true);

    // A file the reader cannot open.
    const AssetId missing = load(dir.path("gone.obj"), EAssetType::Mesh);
    EXPECT_EQ(status(missing), EAssetStatus::Failed);
    db().release_asset(missing, true);
}

TEST_F(ObjImport, writer_writes_positions_srgb_colours_and_one_based_faces) {
    TempDir dir;
    MeshAsset mesh(heap());
    // Only vertex 1 is given values. The other two keep the zeros they are created with and appear
    // as lines of zeros in the file.
    mesh.mVertices.resize(3);
    mesh.mVertices[1].set_position(float3(1, 2, 3));
    mesh.mVertices[1].set_color(float4(1, 0, 0, 1));
    mesh.mIndices.push_back(0);
    mesh.mIndices.push_back(1);
    mesh.mIndices.push_back(2);
    // The directory is passed with a trailing slash because the writer joins it to the file name
    // as it stands.
    ASSERT_TRUE(obj_writer::write("out.obj", (dir.path() + "/").c_str(), mesh));
    std::ifstream file(dir.path("out.obj"));
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(),
              "v 0 0 0 0 0 0\n"
              "v 1 2 3 1 0 0\n"
              "v 0 0 0 0 0 0\n"
              "f 1 2 3\n");
    // The writer does not create missing directories. It returns false and logs the full path it
    // tried.
    EXPECT_FALSE(obj_writer::write("x.obj", (dir.path() + "/no/such/").c_str(), mesh));
    EXPECT_TRUE(log().only(log_line("ERROR", "ASSETDB", "Unable to write to. " + dir.path() + "/no/such/x.obj")));
}

TEST_F(ObjImport, written_files_read_back_the_same_positions_and_colours) {
    // Every colour byte in every channel, and positions that "%f" would cut.
    MeshAsset mesh(heap());
    // Covers all 256 byte values and is a multiple of three, so the indices form 86 whole
    // triangles. 256 itself would leave one index over.
    const uint32_t count = 258;
    mesh.mVertices.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t b = i % 256;
        mesh.mVertices[i].set_position(float3(0.1f * float(i), 1e-7f * float(i + 1), -3.3333333f - float(i)));
        // Each colour channel runs through all byte values in a different order; the factor 7 is
        // odd, so it repeats none within 256. For i = 2 the channels are 2, 253 and 14, giving
        // 0xFF0EFD02.
        mesh.mVertices[i].mColor = b | ((255 - b) << 8) | (((b * 7) & 0xFF) << 16) | 0xFF000000u;
        mesh.mIndices.push_back(i);
    }
    TempDir dir;
    ASSERT_TRUE(obj_writer::write("round.obj", (dir.path() + "/").c_str(), mesh));
    const AssetId id = load(dir.path("round.obj"), EAssetType::Mesh);
    const MeshAsset* back = ready_mesh(id);
    ASSERT_NE(back, nullptr);
    // The reader maps the file's axes to the engine's, (x, y, z) to (-z, y, x): exactly.
    using Vertex = std::tuple<float, float, float, uint32_t>;
    // Sets are compared because the reader need not keep the order of the vertices. The x values
    // all differ, so no two written vertices fall together.
    std::set<Vertex> written, read;
    for (const MeshVertex& v : mesh.mVertices) {
        const float3 p = float3_y_up_to_y_up_a(v.position());
        written.insert({p.x, p.y, p.z, v.mColor});
    }
    for (const MeshVertex& v : back->mVertices) read.insert({v.position().x, v.position().y, v.position().z, v.mColor});
    EXPECT_EQ(read, written);
    db().release_asset(id, true);
    EXPECT_TRUE(log().empty());
}

TEST_F(ObjImport, weight_lines_never_reach_the_reader) {
    // A joint number far outside int, in every spacing the reader accepts; the mesh is read whole.
    TempDir dir;
    // The lines differ in leading blanks, tabs and line ending. The face comes after them, so
    // dropping too much text would leave the file without a triangle and fail the load.
    const std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvw 0 2e31 1\n  vw 1 -9e30 0.5\n\tvw\t2 1e300 1\r\nf 1 2 3\n";
    const AssetId id = load(dir.write("weights.obj", text), EAssetType::Mesh);
    const MeshAsset* mesh = ready_mesh(id);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->mVertices.size(), 3u);
    db().release_asset(id, true);
    EXPECT_TRUE(log().empty());
}
