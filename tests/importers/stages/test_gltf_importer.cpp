// glTF and GLB files through the mesh and material stages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "asset_system/scene/json_support.h"
#include "asset_system/scene/scene_records.h"
#include "import_stage_test.h"
#include "importers/gltf_importer.h"

using namespace qel;
using namespace qel::test;

namespace {

using GltfImport = ImportStageTest;

// The expected id is built from the path text, so a test must spell the path exactly as the
// importer does, separators included.
AssetId texture_id(const std::string& path) { return make_asset_id(path.c_str(), EAssetType::Texture); }

AssetId gltf_material(const std::string& dir, const std::string& file, const std::string& name) {
    return make_asset_id(("gltf:" + file + "#" + name + ":" + dir).c_str(), EAssetType::Material);
}

// Appends the raw bytes of each value in the host's byte order, which must be little-endian to
// match glTF. Callers name T explicitly because it sets the width on disk, and because a list
// mixing int and float literals could not deduce it.
template <typename T>
void append(std::string& bytes, std::initializer_list<T> values) {
    for (T v : values) bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// One triangle: positions at 0 ((1, 2, 3), origin, +y), normals +z at 36, uvs at 72 ((0.25, 0.8)
// first), five uint16 indices 0 1 2 0 1 at 96; 108 bytes.
std::string triangle_bin() {
    std::string bin;
    append<float>(bin, {1, 2, 3, 0, 0, 0, 0, 1, 0});
    append<float>(bin, {0, 0, 1, 0, 0, 1, 0, 0, 1});
    append<float>(bin, {0.25f, 0.8f, 1, 0, 0, 1});
    // The sixth index is only padding. It brings the index data to 12 bytes and the whole buffer
    // to 36 + 36 + 24 + 12 = 108, while the accessor reads five indices from a 10-byte view.
    append<uint16_t>(bin, {0, 1, 2, 0, 1, 0});
    return bin;
}

// Buffer "t.bin" (or the GLB chunk), its four views and accessors 0-3 (POSITION, NORMAL,
// TEXCOORD_0, indices), then accessor 4 (positions reaching past their view) and 5 (no view).
std::string gltf_document(const std::string& body, bool glb = false) {
    // The body is pasted in as further members of the top-level object, after a comma, so it must
    // start with a member and must not be empty. With glb set, the buffer has no uri and so refers
    // to the binary chunk. Accessor 4 asks for 4 * 12 = 48 bytes of a 36-byte view.
    return std::string(R"({"asset":{"version":"2.0"},"buffers":[{)") + (glb ? "" : R"("uri":"t.bin",)") +
           R"("byteLength":108}],
  "bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":36},
                 {"buffer":0,"byteOffset":72,"byteLength":24},{"buffer":0,"byteOffset":96,"byteLength":10}],
  "accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},
               {"bufferView":1,"componentType":5126,"count":3,"type":"VEC3"},
               {"bufferView":2,"componentType":5126,"count":3,"type":"VEC2"},
               {"bufferView":3,"componentType":5123,"count":5,"type":"SCALAR"},
               {"bufferView":0,"componentType":5126,"count":4,"type":"VEC3"},
               {"componentType":5126,"count":3,"type":"VEC3"}],)" +
           body + "}";
}

const char* kTrianglePrimitive = R"({"attributes":{"POSITION":0,"NORMAL":1,"TEXCOORD_0":2},"indices":3})";

// Several primitives can be passed as one string joined by commas. The result is a complete
// member, so callers add nodes or materials by appending text that starts with a comma.
std::string mesh_body(const std::string& primitives) { return R"("meshes":[{"primitives":[)" + primitives + "]}]"; }

// GLB chunks must end on a four-byte boundary. JSON is filled with spaces, which a parser ignores,
// and binary data with zeros. A size of 109 grows to 112, while 108 stays as it is.
std::string padded(std::string bytes, char pad) {
    while (bytes.size() % 4 != 0) bytes += pad;
    return bytes;
}

// Lays out a 12-byte file header, then the JSON chunk, then the binary chunk, each chunk led by
// its length and type. The lengths are those after padding, so both parts are padded before
// anything is written.
std::string glb_bytes(const std::string& json, const std::string& bin) {
    const std::string j = padded(json, ' '), b = padded(bin, '\0');
    std::string out = "glTF";
    // These are the version, the length of the whole file (12 for the header plus 8 for each chunk
    // header plus both contents) and the JSON chunk's length. That last value already belongs to
    // the chunk header, so "JSON" must follow directly.
    append<uint32_t>(out, {2, uint32_t(12 + 8 + j.size() + 8 + b.size()), uint32_t(j.size())});
    out += "JSON" + j;
    append<uint32_t>(out, {uint32_t(b.size())});
    // The explicit length of 4 keeps the zero byte of the chunk type. Built from the literal
    // alone, the string would stop after "BIN" and shift the data by one byte.
    out += std::string("BIN\0", 4) + b;
    return out;
}

// Turns each group of three bytes into four characters of six bits. In a short last group the
// absent bytes count as zero and their characters become '='. The single byte "M" (77) gives 19
// and 16, so "TQ==".
std::string base64(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        // Without the step through uint8_t, a byte of 0x80 or more would sign-extend where char is
        // signed and overwrite the bits of the byte before it.
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? table[v & 63] : '=';
    }
    return out;
}

}  // namespace

TEST_F(GltfImport, a_triangle_without_nodes_is_placed_once_and_mapped_to_the_engine_axes) {
    TempDir dir;
    dir.write("t.bin", triangle_bin());
    const std::string path = dir.write("t.gltf", gltf_document(mesh_body(kTrianglePrimitive)));
    // The first pass loads with no flags and the second with ForceConvertAxis. Both use the same
    // path, so each pass releases its mesh before the next load.
    for (bool force : {false, true}) {
        SCOPED_TRACE(force);
        const AssetId id = load(path, EAssetType::Mesh, force ? uint32_t(EMeshLoadFlags::ForceConvertAxis) : 0u);
        const MeshAsset* mesh = ready_mesh(id);
        ASSERT_NE(mesh, nullptr);
        ASSERT_EQ(mesh->mVertices.size(), 3u);  // five indices: one triangle
        EXPECT_EQ(triangles_before_packing()[0].size(), 1u);
        // Position (1, 2, 3) becomes (-z, y, x) = (-3, 2, 1) by default and (y, z, x) = (2, 3, 1)
        // when forced. The normal +z follows the same two mappings, to (-1, 0, 0) and (0, 1, 0).
        EXPECT_EQ(xyz(mesh->mVertices[0].position()), xyz(force ? float3(2, 3, 1) : float3(-3, 2, 1)));
        EXPECT_EQ(xyz(mesh->mVertices[0].normal()), xyz(force ? float3(0, 1, 0) : float3(-1, 0, 0)));
        EXPECT_EQ(xy(mesh->mVertices[0].uv()), xy(float2(0.25f, 0.8f)));  // as stored
        // The primitive has no colour attribute, and the vertex colour then stays 0. The OBJ tests
        // expect white in the same situation.
        EXPECT_EQ(mesh->mVertices[0].mColor, 0u);
        ASSERT_EQ(mesh->mMaterials.size(), 1u);
        EXPECT_EQ(mesh->mMaterials[0], make_asset_id("default", EAssetType::Material));
        db().release_asset(id, true);
    }
    // Only ConvertAxis: not converted, with the stage's warning.
    const AssetId direct = load(path, EAssetType::Mesh, uint32_t(EMeshLoadFlags::ConvertAxis));
    ASSERT_NE(ready_mesh(direct), nullptr);
    // The position is the one of the load without flags, which shows that ConvertAxis alone
    // changes nothing here but the log.
    EXPECT_EQ(xyz(payload<MeshAsset>(direct)->mVertices[0].position()), xyz(float3(-3, 2, 1)));
    db().release_asset(direct, true);
    // The whole log is compared, in order. The forced pass gives the first line and the direct
    // request the second, so the pass without flags must have logged nothing.
    EXPECT_EQ(log().take(), (std::vector<std::string>{
                                log_line("INFO", "Mesh Loader",
                                         "Mesh asset: " + path + " - Axis conversion has been forced on this GLTF/GLB file."),
                                log_line("WARNING", "Mesh Loader",
                                         "Mesh asset: " + path + " - Direct axis conversion not allowed for GLTF/GLB files."),
                            }));
}

TEST_F(GltfImport, nodes_place_each_instance_and_keep_normals_under_small_scales) {
    TempDir dir;
    dir.write("t.bin", triangle_bin());
    // The scene's roots are nodes 0 and 2, and node 1 is reached only as a child of 2. The one
    // mesh is thus placed twice, giving 2 * 3 = 6 vertices: 0 to 2 from node 0 and 3 to 5 from
    // node 1.
    const std::string body = mesh_body(kTrianglePrimitive) + R"(,
      "nodes":[{"mesh":0,"scale":[0.001,0.001,0.001]},{"mesh":0,"translation":[10,0,0]},{"children":[1]}],
      "scenes":[{"nodes":[0,2]}])";
    const AssetId id = load(dir.write("n.gltf", gltf_document(body)), EAssetType::Mesh);
    const MeshAsset* mesh = ready_mesh(id);
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(mesh->mVertices.size(), 6u);
    // glTF (1, 2, 3) scaled by 0.001, then (x, y, z) -> (-z, y, x).
    EXPECT_NEAR(mesh->mVertices[0].position().x, -0.003f, 1e-7f);
    // The node's scale of 0.001 must not shorten the normal or make it count as missing. It keeps
    // unit length and only changes axes.
    EXPECT_EQ(xyz(mesh->mVertices[0].normal()), xyz(float3(-1, 0, 0)));
    // The translation is applied before the axis change: (1 + 10, 2, 3) is (11, 2, 3), which maps
    // to (-3, 2, 11).
    EXPECT_EQ(xyz(mesh->mVertices[3].position()), xyz(float3(-3, 2, 11)));
    db().release_asset(id, true);
    EXPECT_TRUE(log().empty());
}

TEST_F(GltfImport, materials_by_index_and_fallback_normals) {
    TempDir dir;
    dir.write("t.bin", triangle_bin());
    // The first primitive names a material that does not exist. The second has neither normals nor
    // indices, so its three positions are taken in order as one triangle.
    const std::string body =
        mesh_body(std::string(R"({"attributes":{"POSITION":0,"NORMAL":1},"indices":3,"material":7},)") +
                  R"({"attributes":{"POSITION":0},"material":2})") +
        R"(,"materials":[{"name":"a"},{"name":"b"},{"name":"c"}])";
    const AssetId id = load(dir.write("m.gltf", gltf_document(body)), EAssetType::Mesh);
    const MeshAsset* mesh = ready_mesh(id);
    ASSERT_NE(mesh, nullptr);
    // There is one submesh for each material in the file, used or not. An index out of range falls
    // back to submesh 0, and material 1, which no primitive names, keeps an empty submesh so that
    // the numbering still matches the file.
    ASSERT_EQ(mesh->mSubmeshes.size(), 3u);
    EXPECT_EQ(triangles_before_packing()[0].size(), 1u);  // material 7 of 3
    EXPECT_EQ(triangles_before_packing()[1].size(), 0u);
    EXPECT_EQ(triangles_before_packing()[2].size(), 1u);
    EXPECT_EQ(mesh->mMaterials[1], gltf_material(dir.path(), "m.gltf", "b"));
    // The primitive with normals keeps them; the other gets fallback normals.
    EXPECT_EQ(xyz(mesh->mVertices[0].normal()), xyz(float3(-1, 0, 0)));
    // Vertex 3 is the first one of the second primitive. Only its length is checked, so the test
    // does not fix the direction a fallback normal takes.
    const float3 n = mesh->mVertices[3].normal();
    EXPECT_NEAR(n.x * n.x + n.y * n.y + n.z * n.z, 1.0f, 1e-5f);
    EXPECT_TRUE(log().only(log_line("WARNING", "GTLF Importer",
                                    "Some meshes in the gltf file had missing normals, generating fallback normals.")));
    db().release_asset(id, true);
}

TEST_F(GltfImport, unnamed_materials_of_one_file_stay_apart) {
    TempDir dir;
    dir.write("t.bin", triangle_bin());
    const std::string body = mesh_body(kTrianglePrimitive) +
                             R"(,"materials":[{"alphaMode":"BLEND"},{"pbrMetallicRoughness":{"metallicFactor":0.5}}])";
    const AssetId id = load(dir.write("u.gltf", gltf_document(body)), EAssetType::Mesh);
    const MeshAsset* mesh = ready_mesh(id);
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(mesh->mMaterials.size(), 2u);
    // A material without a name is given one from its index. If both had the same name they would
    // also have the same id, and one set of fields would stand for both.
    EXPECT_EQ(mesh->mMaterials[1], gltf_material(dir.path(), "u.gltf", "unnamed_1"));
    EXPECT_EQ(material(mesh->mMaterials[0])->opacity, EMaterialOpacity::Transparent);
    EXPECT_EQ(material(mesh->mMaterials[1])->opacity, EMaterialOpacity::Opaque);
    EXPECT_EQ(material(mesh->mMaterials[1])->metalness, 0.5f);
    db().release_asset(id, true);
}

TEST_F(GltfImport, material_fields_textures_and_anisotropy) {
    TempDir dir;
    dir.write("t.bin", triangle_bin());
    dir.write("img/base.png", "PNG-base");
    dir.write("n.png", "PNG-normal");
    // The bad references are deliberate. Texture 2 exists but points at image 9 of two, and the
    // emissive texture asks for index 7 of three. The primitive uses none of these materials, yet
    // the lookups below expect all four to be loaded.
    const std::string body = mesh_body(kTrianglePrimitive) + R"(,
      "images":[{"uri":"img\\base.png"},{"uri":"n.png"}],
      "textures":[{"source":0},{"source":1},{"source":9}],
      "materials":[
        {"name":"mask","alphaMode":"MASK","alphaCutoff":0.3,"doubleSided":true,
         "pbrMetallicRoughness":{"baseColorFactor":[0.5,0.25,1,0.75],"metallicFactor":0.2,"roughnessFactor":0.6,
                                 "baseColorTexture":{"index":0},"metallicRoughnessTexture":{"index":2}},
         "normalTexture":{"index":1},"emissiveTexture":{"index":7},"emissiveFactor":[1,2,3]},
        {"name":"blend","alphaMode":"BLEND"},
        {"name":"aniso","extensions":{"KHR_materials_anisotropy":{"anisotropyStrength":1.2,"anisotropyRotation":-1.5707963}}},
        {"name":"flat","extensions":{"KHR_materials_anisotropy":{"anisotropyStrength":0}}}])";
    const AssetId id = load(dir.write("mat.gltf", gltf_document(body)), EAssetType::Mesh);
    ASSERT_NE(ready_mesh(id), nullptr);
    auto mat = [&](const char* name) { return material(gltf_material(dir.path(), "mat.gltf", name)); };

    const MaterialAsset* mask = mat("mask");
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->clipping, EMaterialClipping::On);
    // The opacity follows alphaMode and not the colour: a base colour alpha of 0.75 still leaves a
    // MASK material opaque.
    EXPECT_EQ(mask->opacity, EMaterialOpacity::Opaque);
    EXPECT_EQ(mask->cutOff, 0.3f);
    EXPECT_EQ(mask->sidedness, EMaterialSidedness::Double);
    EXPECT_EQ(xyzw(mask->albedoColor), xyzw(float4(0.5f, 0.25f, 1, 0.75f)));
    EXPECT_EQ(mask->metalness, 0.2f);
    EXPECT_EQ(mask->perceptualRoughness, 0.6f);
    EXPECT_EQ(xyz(mask->emission), xyz(float3(1, 2, 3)));
    EXPECT_EQ(mask->albedoTexture, texture_id(dir.path("img/base.png")));  // '\' read as a separator
    // The base colour texture must be registered with the sRGB flag. The check masks that one bit,
    // so other flags may be set beside it.
    EXPECT_NE(db().get_entry(mask->albedoTexture)->flags & uint32_t(ETextureLoadFlags::Srgb), 0u);
    EXPECT_EQ(mask->normalTexture, texture_id(dir.path("n.png")));
    EXPECT_EQ(mask->armTexture, 0u);       // its image index is out of range
    EXPECT_EQ(mask->emissionTexture, 0u);  // texture index out of range
    EXPECT_EQ(mask->sampler, make_asset_id("default_sampler", EAssetType::Sampler));
    EXPECT_EQ(mask->properties, 0u);

    EXPECT_EQ(mat("blend")->opacity, EMaterialOpacity::Transparent);
    // The file gives this material no alphaCutoff, so it gets glTF's default of 0.5.
    EXPECT_EQ(mat("blend")->cutOff, 0.5f);
    EXPECT_EQ(mat("aniso")->features, EMaterialFeatures::Anisotropy);
    // A strength of 1.2 is limited to 0.95, and the rotation of -1.5707963, a quarter turn, makes
    // the value negative.
    EXPECT_EQ(mat("aniso")->anisotropy, -0.95f);
    // The extension being present is not enough: with a strength of 0 the material stays Standard.
    EXPECT_EQ(mat("flat")->features, EMaterialFeatures::Standard);
    db().release_asset(id, true);
}

TEST_F(GltfImport, the_path_text_decides_binary_reading) {
    TempDir dir;
    dir.write("t.bin", triangle_bin());
    const std::string text = gltf_document(mesh_body(kTrianglePrimitive));
    // ".glb" inside the name: read as binary, which a text file is not.
    const AssetId binary = load(dir.write("model.glb.gltf", text), EAssetType::Mesh);
    EXPECT_EQ(status(binary), EAssetStatus::Failed);
    // Only the prefix is compared, because the words after it come from the library.
    EXPECT_TRUE(logged_prefix(log_line("WARNING", "ASSETDB", "TinyGLTF: ")));
    db().release_asset(binary, true);
    // Upper case is not ".glb": read as text.
    const AssetId upper = load(dir.write("MODEL.GLB", text), EAssetType::Mesh);
    EXPECT_NE(ready_mesh(upper), nullptr);
    db().release_asset(upper, true);
}

TEST_F(GltfImport, broken_documents_fail_with_a_clear_message) {
    TempDir dir;
    dir.write("t.bin", triangle_bin());
    std::string deep = R"({"asset":{"version":"2.0"},"extras":)";
    // Together with the outer object these arrays nest kJsonMaxDepth + 1 levels deep, one more
    // than the constant.
    for (uint32_t i = 0; i < kJsonMaxDepth; ++i) deep += "[";
    for (uint32_t i = 0; i < kJsonMaxDepth; ++i) deep += "]";
    deep += "}";
    struct Case {
        const char* file;
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"deep.gltf", deep, std::string("TinyGLTF: ") + kJsonTooDeepMessage},
        {"past.gltf", gltf_document(mesh_body(R"({"attributes":{"POSITION":4}})")),
         "glTF mesh 0 primitive 0: the POSITION accessor lies outside its buffer; the primitive is skipped: "},
        {"noview.gltf", gltf_document(mesh_body(R"({"attributes":{"POSITION":5}})")),
         "glTF mesh 0 primitive 0: the POSITION accessor lies outside its buffer; the primitive is skipped: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.write(c.file, c.text);
        const AssetId id = load(path, EAssetType::Mesh);
        EXPECT_EQ(status(id), EAssetStatus::Failed);
        EXPECT_TRUE(logged_prefix(log_line("WARNING", "ASSETDB", c.message))) << testing::PrintToString(log().lines());
        // A file left without a triangle fails, naming the file.
        if (std::string(c.file) != "deep.gltf") {
            EXPECT_TRUE(logged(log_line("WARNING", "ASSETDB", "Mesh file has no triangles: " + path)));
        }
        // The log is emptied after each case. The last two expect the same text, so a line left
        // from one would satisfy the check of the next.
        log().take();
        db().release_asset(id, true);
    }
}

TEST_F(GltfImport, a_node_loop_is_cut) {
    TempDir dir;
    dir.write("t.bin", triangle_bin());
    // Node 0 has child 1, whose child is node 0 again. The mesh is placed on the first visit only,
    // which gives three vertices, and the return to node 0 gives the single warning.
    const std::string body = mesh_body(kTrianglePrimitive) +
                             R"(,"nodes":[{"mesh":0,"children":[1]},{"children":[0]}],"scenes":[{"nodes":[0]}])";
    const AssetId id = load(dir.write("loop.gltf", gltf_document(body)), EAssetType::Mesh);
    const MeshAsset* mesh = ready_mesh(id);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->mVertices.size(), 3u);
    EXPECT_TRUE(log().only(log_line("WARNING", "ASSETDB", "glTF node 0 is its own ancestor; the loop is not followed.")));
    db().release_asset(id, true);
}

TEST_F(GltfImport, binary_images_are_copied_registered_and_released_when_unused) {
    TempDir dir;
    // The first byte lies outside ASCII, so the data must pass through base64 as raw bytes. The
    // hex escape ends at 'P', which is not a hex digit.
    const std::string png = "\x89PNG-data-uri";
    std::string bin = triangle_bin();
    const std::string other = "JPEGVIEW";
    bin += other;  // image 1 at 108, eight bytes
    // Inserting at position 1 puts the material member just behind the primitive's opening brace.
    // Image 0 is a data URI that the material uses. Image 1 sits in a buffer view and is used by
    // nothing.
    std::string json = gltf_document(mesh_body(std::string(kTrianglePrimitive).insert(1, R"("material":0,)")) + R"(,
      "images":[{"uri":"data:image/png;base64,)" + base64(png) + R"(","name":"wood"},{"bufferView":4,"mimeType":"image/jpeg"}],
      "textures":[{"source":0}],
      "materials":[{"name":"m","pbrMetallicRoughness":{"baseColorTexture":{"index":0}}}])",
                                     /* glb= */ true);
    // The buffer's length has to grow with the eight bytes added to the chunk, from 108 to 116.
    // The count of 18 is the length of the text being replaced.
    json.replace(json.find("\"byteLength\":108}]"), 18, "\"byteLength\":116}]");
    // Adds buffer view 4 behind the index view, covering bytes 108 to 115. The search text
    // includes the closing brackets so that it matches only the last view.
    json.replace(json.find(R"("byteLength":10}])"), 17, R"("byteLength":10},{"buffer":0,"byteOffset":108,"byteLength":8}])");
    const std::string path = dir.write("chair.glb", glb_bytes(json, bin));
    const AssetId id = load(path, EAssetType::Mesh);
    ASSERT_NE(ready_mesh(id), nullptr);
    // An embedded image is named after the file, its index, its own name if it has one, and an
    // extension from its type. Image 1 has no name, so its path below ends in
    // "_embed_image_1.jpg".
    const std::string used = path + "_embed_image_0_wood.png";
    const MaterialAsset* m = material(gltf_material(dir.path(), "chair.glb", "m"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->albedoTexture, texture_id(used));
    const AssetEntry* texture = db().get_entry(texture_id(used));
    EXPECT_EQ(texture->status, EAssetStatus::Ready);
    EXPECT_EQ(texture->flags, uint32_t(ETextureLoadFlags::InMemory) | uint32_t(ETextureLoadFlags::Srgb));
    EXPECT_EQ(std::memcmp(texture->data.data, png.data(), 8), 0);  // read while the copy was alive
    // The unused image is not left behind.
    EXPECT_EQ(db().get_entry(texture_id(path + "_embed_image_1.jpg")), &AssetDB::kNotFound);
    db().release_asset(id, true);
}

TEST_F(GltfImport, binary_image_views_outside_their_buffer_are_skipped_with_a_warning) {
    // Image views past the 108-byte chunk: 65,536 bytes from its last four, and four bytes
    // beginning past its end. Neither is copied (a sanitizer build sees any read past the file).
    struct Case {
        const char* name;
        uint32_t offset, length;
    };
    // The first view starts inside the 108-byte chunk but runs far beyond it. The second starts at
    // 112, already outside. A check of the start alone would let the first one through.
    for (const Case& c : {Case{"long", 104, 65536}, Case{"past_end", 112, 4}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string json = gltf_document(mesh_body(kTrianglePrimitive) + R"(,"images":[{"bufferView":4,"mimeType":"image/png"}])",
                                         /* glb= */ true);
        json.replace(json.find(R"("byteLength":10}])"), 17,
                     R"("byteLength":10},{"buffer":0,"byteOffset":)" + std::to_string(c.offset) + R"(,"byteLength":)" +
                         std::to_string(c.length) + "}]");
        const std::string path = dir.write("hostile.glb", glb_bytes(json, triangle_bin()));
        const AssetId id = load(path, EAssetType::Mesh);
        // A bad image costs only that image. The mesh in the same file must still become ready.
        ASSERT_NE(ready_mesh(id), nullptr);
        EXPECT_EQ(db().get_entry(texture_id(path + "_embed_image_0.png")), &AssetDB::kNotFound);
        EXPECT_TRUE(log().only(log_line("WARNING", "ASSETDB",
                                        "GLB file " + path + ": image 0 lies outside its buffer and was skipped.")));
        db().release_asset(id, true);
    }
}

TEST_F(GltfImport, real_box_files_in_three_forms) {
    const std::string glb = models_dir() + "/glTF2/BoxTextured-glTF-Binary/BoxTextured.glb";
    const AssetId binary = load(glb, EAssetType::Mesh);
    const MeshAsset* mesh = ready_mesh(binary);
    ASSERT_NE(mesh, nullptr);
    const MaterialAsset* m = material(mesh->mMaterials[0]);
    ASSERT_NE(m, nullptr);
    const AssetId embedded = texture_id(glb + "_embed_image_0.png");
    EXPECT_EQ(m->albedoTexture, embedded);
    EXPECT_EQ(db().get_entry(embedded)->flags, uint32_t(ETextureLoadFlags::InMemory) | uint32_t(ETextureLoadFlags::Srgb));
    db().release_asset(binary, true);

    const std::string dir = models_dir() + "/glTF2/BoxTextured-glTF";
    const AssetId text = load(dir + "/BoxTextured.gltf", EAssetType::Mesh);
    ASSERT_NE(ready_mesh(text), nullptr);
    const MaterialAsset* textMaterial = material(payload<MeshAsset>(text)->mMaterials[0]);
    ASSERT_NE(textMaterial, nullptr);
    // A texture kept as a separate file is registered under its own path, with no "_embed_image_"
    // name.
    EXPECT_EQ(textMaterial->albedoTexture, texture_id(dir + "/CesiumLogoFlat.png"));
    db().release_asset(text, true);
    // Empties the log so that lines[0] below belongs to the third load.
    log().take();

    const AssetId inlined = load(models_dir() + "/glTF2/BoxTextured-glTF-Embedded/BoxTextured.gltf", EAssetType::Mesh);
    EXPECT_EQ(status(inlined), EAssetStatus::Failed);
    const auto lines = log().take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind(log_line("WARNING", "ASSETDB", "TinyGLTF: "), 0), 0u) << lines[0];
    // Asks for more than five characters after the prefix, so a failure must come with some reason
    // and not a bare heading.
    EXPECT_GT(lines[0].size(), log_line("WARNING", "ASSETDB", "TinyGLTF: ").size() + 5);
    db().release_asset(inlined, true);
}
