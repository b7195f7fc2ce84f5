/*
 * Turns hand-built USD material records into MaterialAssets and compares the results with exact
 * expectations, using callbacks in place of a real texture system. A test fills a
 * UsdMaterialRecord through the static helpers, then convert() hands it to convert_material
 * together with `services`, whose callbacks answer from `files` and note their calls in `loads`,
 * `arms` and `packaged`. Texture ids follow from positions in `files`, so that list has to be
 * filled before a conversion that should find a texture. These lists keep growing while a test
 * runs, so later checks in a test build on its earlier conversions. Warnings are compared word for
 * word through lines().
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "importers/usd_materials.h"
#include "support/capture_logger.h"
#include "support/engine_test_env.h"

using namespace qel;
using namespace qel::test;

namespace {

using In = EUsdPreviewInput;
using Omni = EUsdOmniInput;

// Texture doubles: a file loads when its name is in `files` (id = 100 + its position); ARM
// composites are recorded and get id 900; packaged files are counted per name.
class UsdMaterials : public EngineTest {
protected:
    // The logger is created once the engine environment stands, and TearDown takes both down in
    // the reverse order. The callbacks capture `this`, so they see changes a test makes to `files`
    // or `armResult` after this point.
    void SetUp() override {
        EngineTest::SetUp();
        mLog = new CaptureLogger();
        services.defaultSampler = [] { return AssetId(7); };
        services.loadFile = [this](const char* name, const char*, bool srgb) -> AssetId {
            // Noted before the lookup, so failed requests show up in `loads` as well.
            loads.push_back({name, srgb});
            for (size_t i = 0; i < files.size(); ++i) {
                // The first match wins: with files = {"a.png", "b.png"}, "b.png" gets 101, and a
                // name listed twice keeps its lower id. A name that is not listed falls through to
                // 0, the id for no texture.
                if (files[i] == name) return AssetId(100 + i);
            }
            return 0;
        };
        // Tests for the key, not the number stored under it, so a name exists from its first
        // loadPackaged call onwards.
        services.textureExists = [this](const char* name) { return packaged.count(name) != 0; };
        // Adding the name to `files` first makes the loadFile call below succeed. Unpacking the
        // same name twice would still return the first id, which is why the calls are counted too.
        services.loadPackaged = [this](const UsdTextureRef&, const char* name, const char* dir, bool srgb) {
            ++packaged[name];
            files.push_back(name);
            return services.loadFile(name, dir, srgb);
        };
        // Arguments come in the order occlusion, roughness, metallic, with 0 for a channel that
        // has no texture. The returned id is a member so that a test can play a failed composite
        // by setting it to 0.
        services.arm = [this](AssetId a, AssetId r, AssetId m, bool noMetal) -> AssetId {
            arms.push_back({a, r, m, noMetal});
            return armResult;
        };
    }
    void TearDown() override {
        delete mLog;
        EngineTest::TearDown();
    }

    // The last field is the path that the failed-load warning names, hence "/M/Tex" in the
    // expected messages.
    static UsdTextureRef file(const std::string& path) { return UsdTextureRef{path, path, "", "", "/M/Tex"}; }
    // Both `source` and `valueRead` are needed for the number to count; the defaults test clears
    // `valueRead` alone and gets the default back. Scalar inputs use x and leave y and z at 0.
    static void value(UsdMaterialRecord& r, In input, float x, float y = 0, float z = 0) {
        UsdPreviewInputRecord& in = r.input(input);
        in.source = EUsdInputSource::Value;
        in.valueRead = true;
        in.value[0] = x, in.value[1] = y, in.value[2] = z;
    }
    static void texture(UsdMaterialRecord& r, In input, const std::string& path) {
        r.input(input).source = EUsdInputSource::Texture;
        r.input(input).texture = file(path);
    }
    // OmniPBR inputs carry a `present` mark instead of a source kind. Constant and texture are
    // separate inputs here, so both can be set at once and the conversion has to choose between
    // them.
    static void omni(UsdMaterialRecord& r, Omni input, float x, float y = 0, float z = 0) {
        UsdOmniInputRecord& in = r.input(input);
        in.present = true;
        in.value[0] = x, in.value[1] = y, in.value[2] = z;
    }
    // Marks the input present even when the flag is false, which makes a switch authored as off
    // different from one that is absent.
    static void omni_flag(UsdMaterialRecord& r, Omni input, bool flag) {
        r.input(input).present = true;
        r.input(input).flag = flag;
    }
    static void omni_texture(UsdMaterialRecord& r, Omni input, const std::string& path) {
        r.input(input).present = true;
        r.input(input).texture = file(path);
    }
    static UsdMaterialRecord preview() {
        UsdMaterialRecord r;
        r.surface = EUsdSurface::PreviewSurface;
        r.materialPath = "/M";
        r.shaderPath = "/M/Surface";
        return r;
    }
    static UsdMaterialRecord omni_pbr() {
        UsdMaterialRecord r;
        r.surface = EUsdSurface::OmniPbr;
        r.materialPath = "/M";
        r.shaderName = "OmniPBR";
        return r;
    }
    // Starts from a new MaterialAsset each time, so nothing carries over between conversions
    // except what the record and the fixture hold. The odd metalness of 0.75 matches no expected
    // result, so a field that was not reset would show.
    MaterialAsset convert(const UsdMaterialRecord& record) {
        MaterialAsset material;
        material.metalness = 0.75f;  // the loader's record is overwritten by the defaults
        usd_importer::convert_material(material, record, "/dir", services);
        return material;
    }
    std::vector<std::string> lines() { return mLog->take(); }

    UsdTextureServices services;
    std::vector<std::string> files;
    // File name and sRGB flag of each load request, in call order.
    std::vector<std::pair<std::string, bool>> loads;
    std::map<std::string, int> packaged;
    std::vector<std::tuple<AssetId, AssetId, AssetId, bool>> arms;
    AssetId armResult = 900;

private:
    CaptureLogger* mLog = nullptr;
};

// Arrays have an == and can be printed by the test framework, so all components are compared in
// one exact check.
std::array<float, 4> rgba(const float4& v) { return {v.x, v.y, v.z, v.w}; }
std::array<float, 3> rgb(const float3& v) { return {v.x, v.y, v.z}; }

TEST_F(UsdMaterials, PreviewSurfaceConstantsAndDefaults) {
    UsdMaterialRecord r = preview();
    value(r, In::DiffuseColor, 0.8f, 0.2f, 0.2f);
    value(r, In::Roughness, 0.3f);
    value(r, In::Metallic, 0.0f);
    MaterialAsset m = convert(r);
    // The fourth component is 1 because no opacity input is set.
    EXPECT_EQ(rgba(m.albedoColor), (std::array<float, 4>{0.8f, 0.2f, 0.2f, 1.0f}));
    EXPECT_FLOAT_EQ(m.perceptualRoughness, 0.3f);
    EXPECT_FLOAT_EQ(m.metalness, 0.0f);
    EXPECT_EQ(m.albedoTexture, 0u);
    EXPECT_EQ(m.armTexture, 0u);
    EXPECT_EQ(m.opacity, EMaterialOpacity::Opaque);
    EXPECT_EQ(m.sampler, 7u);
    EXPECT_TRUE(arms.empty());

    // Without a roughness input the handler's 0.5 stays (not the loader's 1.0).
    r.input(In::Roughness) = UsdPreviewInputRecord();
    EXPECT_FLOAT_EQ(convert(r).perceptualRoughness, 0.5f);
    // A value that could not be read keeps the default too.
    value(r, In::Roughness, 0.9f);
    // The source still says Value and 0.9 is still stored, so this flag alone decides that the
    // number is ignored. No warning is expected for it either, as the last check shows.
    r.input(In::Roughness).valueRead = false;
    EXPECT_FLOAT_EQ(convert(r).perceptualRoughness, 0.5f);
    EXPECT_TRUE(lines().empty());
}

// A constant opacity of 0.5 goes into the colour's alpha and makes the material transparent.
// Adding a threshold of 0.25 turns it into a cut-out: clipping on, cut-off 0.25, and opaque again
// although alpha stays 0.5.
TEST_F(UsdMaterials, PreviewSurfaceOpacityRules) {
    UsdMaterialRecord r = preview();
    value(r, In::DiffuseColor, 1, 1, 1);
    value(r, In::Opacity, 0.5f);
    MaterialAsset m = convert(r);
    EXPECT_FLOAT_EQ(m.albedoColor.w, 0.5f);
    EXPECT_EQ(m.opacity, EMaterialOpacity::Transparent);
    EXPECT_EQ(m.clipping, EMaterialClipping::Off);

    value(r, In::OpacityThreshold, 0.25f);
    m = convert(r);
    EXPECT_FLOAT_EQ(m.albedoColor.w, 0.5f);
    EXPECT_EQ(m.clipping, EMaterialClipping::On);
    EXPECT_FLOAT_EQ(m.cutOff, 0.25f);
    EXPECT_EQ(m.opacity, EMaterialOpacity::Opaque);

    UsdMaterialRecord t = preview();
    // The file is listed so that a request for it would succeed; the empty `loads` below then
    // proves that none was made.
    files = {"alpha.png"};
    texture(t, In::Opacity, "alpha.png");
    m = convert(t);
    EXPECT_EQ(m.opacity, EMaterialOpacity::Transparent);
    EXPECT_FLOAT_EQ(m.albedoColor.w, 1.0f);
    EXPECT_TRUE(loads.empty());  // no opacity texture is loaded
}

TEST_F(UsdMaterials, PreviewSurfaceArmTextures) {
    // Gives rm.png id 100, r.png 101, m.png 102 and ao.png 103, the numbers expected below.
    files = {"rm.png", "r.png", "m.png", "ao.png"};
    // Roughness and metallic from one file, no occlusion: that file is the ARM texture.
    UsdMaterialRecord same = preview();
    texture(same, In::Roughness, "rm.png");
    texture(same, In::Metallic, "rm.png");
    MaterialAsset m = convert(same);
    EXPECT_EQ(m.armTexture, 100u);
    EXPECT_FLOAT_EQ(m.perceptualRoughness, 1.0f);
    EXPECT_FLOAT_EQ(m.metalness, 1.0f);
    EXPECT_TRUE(arms.empty());
    // Roughness and metallic are data rather than colour, so their file must be read without sRGB
    // decoding.
    EXPECT_FALSE(loads[0].second);  // not sRGB

    // Two files: a composite (0, R, M, false).
    UsdMaterialRecord two = preview();
    texture(two, In::Roughness, "r.png");
    texture(two, In::Metallic, "m.png");
    EXPECT_EQ(convert(two).armTexture, 900u);
    // Stops the test here if the count is off, because the next line indexes the list. It also
    // confirms that the single-file case above added no composite.
    ASSERT_EQ(arms.size(), 1u);
    EXPECT_EQ(arms[0], std::make_tuple(AssetId(0), AssetId(101), AssetId(102), false));

    // Occlusion only: (A, 0, 0, true).
    UsdMaterialRecord ao = preview();
    texture(ao, In::Occlusion, "ao.png");
    EXPECT_EQ(convert(ao).armTexture, 900u);
    // Index 1, since the two-file case already filled index 0. The true flag tells the composite
    // that there is no metallic source.
    EXPECT_EQ(arms[1], std::make_tuple(AssetId(103), AssetId(0), AssetId(0), true));

    // A composite that does not become Ready leaves no ARM texture.
    armResult = 0;
    EXPECT_EQ(convert(ao).armTexture, 0u);

    // A roughness texture that fails to load still sets roughness 1.0 and logs the texture.
    UsdMaterialRecord missing = preview();
    texture(missing, In::Roughness, "gone.png");
    // Takes out what was logged so far, so that the exact comparison below sees just this
    // conversion.
    lines();
    m = convert(missing);
    EXPECT_FLOAT_EQ(m.perceptualRoughness, 1.0f);
    EXPECT_EQ(m.armTexture, 0u);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[WARNING][USD Importer] Failed to load texture gone.png referenced by /M/Tex."}));
}

TEST_F(UsdMaterials, PreviewSurfaceTexturesAndUnsupportedNodes) {
    files = {"albedo.png", "normal.png"};
    UsdMaterialRecord r = preview();
    texture(r, In::DiffuseColor, "albedo.png");
    texture(r, In::Normal, "normal.png");
    texture(r, In::EmissiveColor, "glow.png");  // fails: emission stays 0
    // This warning names the input and the shader path, while a failed load names the texture's
    // own path.
    r.input(In::Metallic).source = EUsdInputSource::Unsupported;
    MaterialAsset m = convert(r);
    EXPECT_EQ(m.albedoTexture, 100u);
    EXPECT_EQ(m.normalTexture, 101u);
    EXPECT_EQ(m.emissionTexture, 0u);
    EXPECT_EQ(rgb(m.emission), (std::array<float, 3>{0, 0, 0}));
    // Colour inputs are requested as sRGB and the normal map is not. The failed glow.png is listed
    // too, as requests are noted before the lookup.
    EXPECT_EQ(loads, (std::vector<std::pair<std::string, bool>>{{"albedo.png", true}, {"normal.png", false},
                                                                 {"glow.png", true}}));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[WARNING][USD Importer] Input metallic of /M/Surface is driven by an unsupported shading "
                           "node, ignoring it.",
                           "[WARNING][USD Importer] Failed to load texture glow.png referenced by /M/Tex."}));
    // An emission texture that loads sets emission to 1.
    files.push_back("glow.png");
    // The record is unchanged; glow.png now sits at position 2 of `files`, so the same request
    // succeeds.
    EXPECT_EQ(rgb(convert(r).emission), (std::array<float, 3>{1, 1, 1}));
}

TEST_F(UsdMaterials, UnsupportedAndMissingSurfacesKeepDefaults) {
    UsdMaterialRecord glass;
    glass.surface = EUsdSurface::Other;
    glass.materialPath = "/Looks/Glass";
    glass.shaderName = "OmniGlass";
    MaterialAsset m = convert(glass);
    EXPECT_FLOAT_EQ(m.perceptualRoughness, 0.5f);
    EXPECT_FLOAT_EQ(m.metalness, 0.0f);
    // The surface kind keeps its initial value, which the conversion reports as having no surface
    // shader.
    UsdMaterialRecord none;
    none.materialPath = "/Looks/Empty";
    convert(none);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[WARNING][USD Importer] Material /Looks/Glass uses the OmniGlass surface shader, only "
                           "UsdPreviewSurface and OmniPBR are supported, using default values.",
                           "[WARNING][USD Importer] Material /Looks/Empty has no surface shader, using default values."}));
}

TEST_F(UsdMaterials, OmniPbrInputs) {
    // Ids run from 100 for diffuse.png to 106 for emit.png in this order; the expectations below
    // depend on it.
    files = {"diffuse.png", "rough.png", "metal.png", "ao.png", "orm.png", "nrm.png", "emit.png"};
    UsdMaterialRecord r = omni_pbr();
    omni(r, Omni::DiffuseColorConstant, 0.1f, 0.2f, 0.3f);
    omni_texture(r, Omni::DiffuseTexture, "diffuse.png");
    omni(r, Omni::ReflectionRoughnessConstant, 0.4f);
    omni(r, Omni::MetallicConstant, 0.6f);
    omni_texture(r, Omni::ReflectionRoughnessTexture, "rough.png");
    omni(r, Omni::ReflectionRoughnessTextureInfluence, 0.0f);  // the texture is ignored
    omni_texture(r, Omni::NormalmapTexture, "nrm.png");
    omni(r, Omni::TextureScale, 2.0f, 3.0f);
    // With emission switched off, the intensity of 4 set next must have no effect until the last
    // part of the test turns emission on.
    omni_flag(r, Omni::EnableEmission, false);
    omni(r, Omni::EmissiveIntensity, 4.0f);
    MaterialAsset m = convert(r);
    EXPECT_EQ(rgba(m.albedoColor), (std::array<float, 4>{0.1f, 0.2f, 0.3f, 1.0f}));
    EXPECT_EQ(m.albedoTexture, 100u);
    EXPECT_FLOAT_EQ(m.perceptualRoughness, 0.4f);
    EXPECT_FLOAT_EQ(m.metalness, 0.6f);
    EXPECT_EQ(m.armTexture, 0u);
    EXPECT_EQ(m.normalTexture, 105u);
    EXPECT_EQ(rgb(m.emission), (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(m.uvScale.x, 2.0f);
    EXPECT_EQ(m.uvScale.y, 3.0f);
    EXPECT_TRUE(arms.empty());

    // Influence switches the textures on; values below 1 do not blend.
    omni(r, Omni::ReflectionRoughnessTextureInfluence, 0.3f);
    omni_texture(r, Omni::MetallicTexture, "metal.png");
    omni(r, Omni::MetallicTextureInfluence, 1.0f);
    omni_texture(r, Omni::AoTexture, "ao.png");
    m = convert(r);
    // Roughness goes from the constant 0.4 to 1.0 once its texture is in use, although the
    // influence is just 0.3. A blend would have given a value in between.
    EXPECT_FLOAT_EQ(m.perceptualRoughness, 1.0f);
    EXPECT_FLOAT_EQ(m.metalness, 1.0f);
    EXPECT_EQ(m.armTexture, 900u);
    // Occlusion 103, roughness 101, metallic 102: the order of the composite's arguments, not the
    // order in which the inputs were set.
    EXPECT_EQ(arms.back(), std::make_tuple(AssetId(103), AssetId(101), AssetId(102), false));

    // A texture that fails to load keeps the constant (unlike UsdPreviewSurface).
    omni_texture(r, Omni::MetallicTexture, "gone.png");
    // 0.6 is the metallic constant set at the start; it was hidden while metal.png loaded and
    // returns now that the texture is missing.
    EXPECT_FLOAT_EQ(convert(r).metalness, 0.6f);

    // The ORM texture is used unchanged.
    omni_flag(r, Omni::EnableOrmTexture, true);
    omni_texture(r, Omni::OrmTexture, "orm.png");
    // `arms` still holds the earlier composites, so an unchanged count is what shows that no new
    // one was made, even with the roughness and occlusion textures still set.
    const size_t armCalls = arms.size();
    EXPECT_EQ(convert(r).armTexture, 104u);
    EXPECT_EQ(arms.size(), armCalls);

    // Emission: colour x intensity, with the texture (sRGB).
    omni_flag(r, Omni::EnableEmission, true);
    omni(r, Omni::EmissiveColor, 1.0f, 0.5f, 0.0f);
    omni_texture(r, Omni::EmissiveColorTexture, "emit.png");
    loads.clear();
    m = convert(r);
    // The intensity of 4 from the first part still applies: (1, 0.5, 0) x 4 = (4, 2, 0).
    EXPECT_EQ(rgb(m.emission), (std::array<float, 3>{4, 2, 0}));
    EXPECT_EQ(m.emissionTexture, 106u);
    EXPECT_EQ(loads.back(), std::make_pair(std::string("emit.png"), true));
}

TEST_F(UsdMaterials, OmniPbrOpacity) {
    UsdMaterialRecord r = omni_pbr();
    // The surface kind stays OmniPbr, so the same opacity rules are expected under this other
    // shader name.
    r.shaderName = "OmniPBR_ClearCoat";
    omni(r, Omni::OpacityConstant, 0.5f);
    EXPECT_EQ(convert(r).opacity, EMaterialOpacity::Opaque);  // not enabled
    omni_flag(r, Omni::EnableOpacity, true);
    MaterialAsset m = convert(r);
    EXPECT_FLOAT_EQ(m.albedoColor.w, 0.5f);
    EXPECT_EQ(m.opacity, EMaterialOpacity::Transparent);
    // As with UsdPreviewSurface, a threshold replaces blending by clipping; the opacity of 0.5 is
    // still set at this point.
    omni(r, Omni::OpacityThreshold, 0.2f);
    m = convert(r);
    EXPECT_EQ(m.clipping, EMaterialClipping::On);
    EXPECT_FLOAT_EQ(m.cutOff, 0.2f);
    EXPECT_EQ(m.opacity, EMaterialOpacity::Opaque);
}

TEST_F(UsdMaterials, PackagedTexturesAreReadOnce) {
    // The name is the package path, "_embed_" and the inner path, with forward slashes turned into
    // underscores. The colon here and the backslash in the next case stay as they are.
    EXPECT_EQ(usd_importer::package_texture_name("C:/assets/robot.usdz", "textures/wood.png"),
              "C:_assets_robot.usdz_embed_textures_wood.png");
    EXPECT_EQ(usd_importer::package_texture_name("/a\\b.usdz", "t.png"), "_a\\b.usdz_embed_t.png");
    UsdTextureRef ref{"textures/wood.png", "/assets/robot.usdz[textures/wood.png]", "/assets/robot.usdz",
                      "textures/wood.png", "/M/Tex"};
    const AssetId first = usd_importer::load_asset_texture(ref, "/assets", true, services);
    // By now textureExists answers true for the derived name, so the package is not opened again
    // and the count stays at 1.
    const AssetId second = usd_importer::load_asset_texture(ref, "/assets", true, services);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(first, second);
    // Indexing a missing key would insert 0, so a wrongly derived name fails this check as well.
    EXPECT_EQ(packaged["_assets_robot.usdz_embed_textures_wood.png"], 1);
    // A reference with no field set gives no texture and, by the next line, no warning.
    EXPECT_EQ(usd_importer::load_asset_texture(UsdTextureRef{}, "/assets", true, services), 0u);
    EXPECT_TRUE(lines().empty());
}

}  // namespace
