// SceneMaterials: the 64-byte "_MaterialBuffer" records as they reach the GPU, the override
// rules, texture and sampler indices, record sharing per (material, override) pair, refresh and
// the defaults of a material that is not Ready.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "renderer/scene_materials.h"
#include "renderer/scene_content_test.h"

namespace qel {
namespace {

using test::get_u32;
using test::put_f32;
using test::put_f32x3;
using test::put_u32;

// Marks "no index" in two places: a texture word of a record without that texture, and the result
// of add() for material 0, which gets no record.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// The expected record, field by field at the offsets of the record table.
struct ExpectedMaterial {
    // Bits 0 and 1 hold opacity and clipping, bit 2 double-sidedness, the bits from 3 up the
    // normal mode (Mirror 1, Off 2), and bit 5 the anisotropy feature.
    uint32_t flags;
    uint32_t albedo;
    float emission[3];
    uint32_t surface;
    uint32_t textures[4];  // words 28, 32, 36, 40: albedo, ARM, normal, emission
    uint32_t sampler;
    float uvScale[2];

    // Bytes 24 to 27 and 56 to 63 are never written here and stay zero. The tests compare whole
    // 64-byte slots, so the packed record must hold zeros there too.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b(64, 0);
        put_u32(b, 0, flags);
        put_u32(b, 4, albedo);
        put_f32x3(b, 8, emission[0], emission[1], emission[2]);
        put_u32(b, 20, surface);
        for (int i = 0; i < 4; ++i) put_u32(b, 28 + 4 * i, textures[i]);
        put_u32(b, 44, sampler);
        put_f32(b, 48, uvScale[0]);
        put_f32(b, 52, uvScale[1]);
        return b;
    }
};

// Bytes roughness, metalness, cutoff, anisotropy of word 20.
constexpr uint32_t surface(uint32_t r, uint32_t m, uint32_t c, uint32_t a) { return r | m << 8 | c << 16 | a << 24; }
// Red sits in the lowest byte. Channels are scaled by 255 and cut off, not rounded: 0.5 gives
// 127.5 and is stored as 127, 0.75 gives 191.25 and is stored as 191.
constexpr uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

// Gives the tests the route from SceneMaterials to bytes: upload all records, read them back, cut
// out one slot. Going through the GPU buffer checks the layout a shader would see, not just the
// CPU-side struct.
class SceneMaterialsTest : public test::SceneContentTest {
protected:
    // Uploads the records into a GPU buffer and reads them back.
    std::vector<uint8_t> upload_and_read(const SceneMaterials& materials) {
        // Widened before the multiplication so the size is computed in 64 bits. 64 is the record
        // size, and also the stride given to the buffer below.
        const uint64_t bytes = uint64_t(materials.count()) * 64;
        GraphicsBuffer* gpu = GraphicsAPI::create_buffer(mDevice, bytes, 64, EBufferType::GPU, EBufferFlags::None, "Materials");
        run([&](CommandBuffer* cmdb) { materials.upload(cmdb, gpu); });
        std::vector<uint8_t> out = read_gpu_buffer(gpu, bytes);
        GraphicsAPI::destroy_buffer(gpu);
        return out;
    }
    // Record i covers bytes i * 64 up to (i + 1) * 64, so slot 2 is bytes 128 to 191. The caller
    // must pass an i below the record count, since the iterators are not checked.
    static std::vector<uint8_t> slot(const std::vector<uint8_t>& all, uint32_t i) {
        return {all.begin() + i * 64, all.begin() + (i + 1) * 64};
    }
    // Makes an id only, no texture asset. That is enough here, because the tests look at the index
    // an id is registered under and never at texels.
    static AssetId texture_id(const char* name) { return make_asset_id(name, EAssetType::Texture); }
};

// All cases go into one SceneMaterials and one TextureManager, are uploaded together and then
// compared slot by slot. Cases therefore share texture indices, and their position in the table
// matters.
TEST_F(SceneMaterialsTest, records_reach_the_gpu_packed_with_the_override_rules) {
    TextureManager textures(heap());
    SceneMaterials materials(heap());
    materials.init(textures);
    ASSERT_NE(materials.default_sampler(), 0u);
    const AssetId arm = texture_id("arm.png");
    const AssetId glow = texture_id("glow.png");

    struct Case {
        const char* name;
        MaterialAsset base;
        MaterialAsset override;  // properties 0: no override asset
        ExpectedMaterial expected;
    };
    // Starts from a default MaterialAsset, so a case spells out only the fields it changes. It
    // builds override assets as well as base ones.
    auto base = [](auto&& edit) {
        MaterialAsset m;
        edit(m);
        return m;
    };
    // Stands for a default base in some cases and for "no override" in others. The second use
    // relies on its properties being 0, which makes the loop below pass override id 0.
    const MaterialAsset plain;
    // The record of an unedited material: white albedo, no emission, roughness 255, metalness 0,
    // cutoff and anisotropy 127, no textures, and sampler index 0, which init gave to the default
    // sampler.
    const ExpectedMaterial defaults{0, rgba(255, 255, 255, 255), {0, 0, 0}, surface(255, 0, 127, 127),
                                    {kNone, kNone, kNone, kNone}, 0, {1, 1}};
    auto expect = [&](auto&& edit) {
        ExpectedMaterial e = defaults;
        edit(e);
        return e;
    };
    // Order counts. A case's position is the record index it expects, and arm.png is the first
    // texture registered (index 0) with glow.png second (index 1). Moving an emission case ahead
    // of the ARM cases would swap those two indices. Anisotropy maps -1..1 to 0..255 and is
    // clamped, so 0 gives 127 and 3 gives 255 like 1.
    const Case cases[] = {
        {"albedo (1, 0.5, 0, 1)", base([](MaterialAsset& m) { m.albedoColor = float4{1, 0.5f, 0, 1}; }), plain,
         expect([](ExpectedMaterial& e) { e.albedo = rgba(255, 127, 0, 255); })},
        {"anisotropy -1", base([](MaterialAsset& m) { m.anisotropy = -1; }), plain,
         expect([](ExpectedMaterial& e) { e.surface = surface(255, 0, 127, 0); })},
        {"anisotropy 0", base([](MaterialAsset& m) { m.anisotropy = 0; }), plain,
         expect([](ExpectedMaterial& e) { e.surface = surface(255, 0, 127, 127); })},
        {"anisotropy 1", base([](MaterialAsset& m) { m.anisotropy = 1; }), plain,
         expect([](ExpectedMaterial& e) { e.surface = surface(255, 0, 127, 255); })},
        {"anisotropy 3", base([](MaterialAsset& m) { m.anisotropy = 3; }), plain,
         expect([](ExpectedMaterial& e) { e.surface = surface(255, 0, 127, 255); })},
        {"ARM texture alone forces metalness 1",
         plain, base([&](MaterialAsset& m) {
             m.properties = uint32_t(EMaterialProperty::ArmTexture);
             m.armTexture = arm;
             m.metalness = 0.25f;  // not brought: the bit is clear
         }),
         expect([](ExpectedMaterial& e) {
             // The override's 0.25 would have packed to 63 and the base's metalness to 0; 255
             // shows that neither was used.
             e.surface = surface(255, 255, 127, 127);
             e.textures[1] = 0;
         })},
        {"ARM texture with metalness 0.5", plain, base([&](MaterialAsset& m) {
             // With the Metalness bit set the override's own value wins over the forced 1: 0.5 *
             // 255 = 127.5, stored as 127.
             m.properties = uint32_t(EMaterialProperty::ArmTexture | EMaterialProperty::Metalness);
             m.armTexture = arm;
             m.metalness = 0.5f;
         }),
         expect([](ExpectedMaterial& e) {
             e.surface = surface(255, 127, 127, 127);
             e.textures[1] = 0;
         })},
        {"emission texture alone forces white emission", plain, base([&](MaterialAsset& m) {
             m.properties = uint32_t(EMaterialProperty::EmissionTexture);
             m.emissionTexture = glow;
         }),
         expect([](ExpectedMaterial& e) {
             // The override brings a texture but no Emission bit, so the default black is replaced
             // by white.
             e.emission[0] = e.emission[1] = e.emission[2] = 1.0f;
             e.textures[3] = 1;
         })},
        {"emission texture with emission", plain, base([&](MaterialAsset& m) {
             m.properties = uint32_t(EMaterialProperty::EmissionTexture | EMaterialProperty::Emission);
             m.emissionTexture = glow;
             m.emission = float3(0.5f, 0.25f, 2.0f);
         }),
         expect([](ExpectedMaterial& e) {
             // Emission is stored as three floats, so 2.0 survives; it is not clamped to 1 like
             // the byte-packed values.
             e.emission[0] = 0.5f;
             e.emission[1] = 0.25f;
             e.emission[2] = 2.0f;
             e.textures[3] = 1;
         })},
        {"every flag", base([](MaterialAsset& m) {
             // Each field leaves its default, so the flags word is 1 + 2 + 4 + 16 + 32 = 55. The
             // anisotropy feature bit is separate from the anisotropy amount, whose byte stays at
             // 127.
             m.opacity = EMaterialOpacity::Transparent;
             m.clipping = EMaterialClipping::On;
             m.sidedness = EMaterialSidedness::Double;
             m.normalMode = ENormalMode::Off;
             m.features = EMaterialFeatures::Anisotropy;
         }),
         plain, expect([](ExpectedMaterial& e) { e.flags = 1 | 2 | 4 | 2 << 3 | 1 << 5; })},
        {"override applies its bits only", base([](MaterialAsset& m) { m.cutOff = 1.0f; }), base([](MaterialAsset& m) {
             m.properties = uint32_t(EMaterialProperty::Sidedness | EMaterialProperty::UVScale |
                                     EMaterialProperty::AlbedoColor | EMaterialProperty::NormalMode);
             m.sidedness = EMaterialSidedness::Double;
             m.normalMode = ENormalMode::Mirror;
             m.uvScale = float2{2, 3};
             m.albedoColor = float4{0.25f, 0.5f, 0.75f, 1.0f};
             m.opacity = EMaterialOpacity::Transparent;  // bit clear
             m.cutOff = 0.0f;                            // bit clear
         }),
         expect([](ExpectedMaterial& e) {
             // Double-sided gives 4 and Mirror gives 1 << 3, together 12. Bit 0 stays clear
             // because the override's Transparent is not marked in its properties.
             e.flags = 4 | 1 << 3;
             e.albedo = rgba(63, 127, 191, 255);
             // The cutoff byte 255 is the base's 1.0; had the override's unmarked 0.0 been
             // applied, it would be 0.
             e.surface = surface(255, 0, 255, 127);
             e.uvScale[0] = 2;
             e.uvScale[1] = 3;
         })},
    };

    // Collects the ids of the assets made in the loop, so that they can be destroyed once the
    // comparisons are done.
    std::vector<AssetId> made;
    for (const Case& c : cases) {
        const AssetId material = memory_material(c.name, c.base);
        const AssetId override = c.override.properties != 0 ? memory_material((std::string(c.name) + " override").c_str(), c.override) : 0;
        made.push_back(material);
        if (override != 0) made.push_back(override);
        // The address difference is the case's index, which needs c to be a reference into the
        // array. Each case is a new pair, so each add must append exactly one record.
        EXPECT_EQ(materials.add(material, override, textures), uint32_t(&c - cases)) << c.name;
    }
    EXPECT_TRUE(problems().empty());
    const std::vector<uint8_t> gpu = upload_and_read(materials);
    for (const Case& c : cases) EXPECT_EQ(slot(gpu, uint32_t(&c - cases)), c.expected.bytes()) << c.name;

    materials.release();
    for (AssetId id : made) db().release_asset(id, /* destroy= */ true);
}

// Four different ids in one material make the registration order visible in the indices, and the
// readback then shows the different order in which they are stored.
TEST_F(SceneMaterialsTest, textures_register_albedo_normal_arm_emission_and_are_stored_albedo_arm_normal_emission) {
    TextureManager textures(heap());
    SceneMaterials materials(heap());
    materials.init(textures);
    MaterialAsset record;
    record.albedoTexture = texture_id("albedo.png");
    record.normalTexture = texture_id("normal.png");
    record.armTexture = texture_id("arm.png");
    record.emissionTexture = texture_id("emission.png");
    const AssetId textured = memory_material("textured", record);
    const AssetId bare = memory_material("bare", MaterialAsset());
    EXPECT_EQ(materials.add(textured, 0, textures), 0u);
    EXPECT_EQ(materials.add(bare, 0, textures), 1u);

    // Registration order.
    EXPECT_EQ(textures.texture_2d_index(record.albedoTexture), 0u);
    EXPECT_EQ(textures.texture_2d_index(record.normalTexture), 1u);
    EXPECT_EQ(textures.texture_2d_index(record.armTexture), 2u);
    EXPECT_EQ(textures.texture_2d_index(record.emissionTexture), 3u);
    const std::vector<uint8_t> gpu = upload_and_read(materials);
    // Words 28, 32, 36 and 40 hold albedo, ARM, normal and emission. ARM registers third and
    // normal second, hence 0, 2, 1, 3.
    const uint32_t stored[][4] = {{0, 2, 1, 3}, {kNone, kNone, kNone, kNone}};
    for (uint32_t m = 0; m < 2; ++m) {
        // For the bare material (m = 1) and its normal texture (i = 2) the offset is 64 + 28 + 8 =
        // 100.
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(get_u32(gpu, m * 64 + 28 + 4 * i), stored[m][i]) << m << " word " << 28 + 4 * i;
        EXPECT_EQ(get_u32(gpu, m * 64 + 44), 0u) << "the default sampler holds index 0";
    }
    EXPECT_TRUE(materials.any_texture());
    EXPECT_EQ(materials.most_textures(), 4u) << "the textured record names all four";
    materials.clear();
    EXPECT_FALSE(materials.any_texture()) << "a clear forgets the textured records";
    EXPECT_EQ(materials.most_textures(), 0u);
    EXPECT_TRUE(problems().empty());
    materials.release();
    db().release_asset(textured, true);
    db().release_asset(bare, true);
}

// Records are keyed by the pair, not by the material alone, so instances with equal pairs share
// one and an override splits off another.
TEST_F(SceneMaterialsTest, pairs_share_records_and_material_zero_has_none) {
    TextureManager textures(heap());
    SceneMaterials materials(heap());
    materials.init(textures);
    const AssetId a = memory_material("a", MaterialAsset());
    MaterialAsset red;
    red.properties = uint32_t(EMaterialProperty::AlbedoColor);
    red.albedoColor = float4{1, 0, 0, 1};
    const AssetId override = memory_material("red", red);

    // The rows run in order on the same object, so a repeated pair must return the index its first
    // use received. An override alone does not earn a record: material 0 returns kNone either way.
    const struct {
        AssetId material, override;
        uint32_t index;
    } cases[] = {
        {a, 0, 0},         // first use
        {a, 0, 0},         // a second instance of the same mesh: no new record
        {a, override, 1},  // the same material with an override: a record of its own
        {a, override, 1},
        {0, 0, kNone},         // no material: no record
        {0, override, kNone},
    };
    for (const auto& c : cases) EXPECT_EQ(materials.add(c.material, c.override, textures), c.index);
    // Six adds leave two records; the repeats and the material 0 rows added nothing.
    EXPECT_EQ(materials.count(), 2u);
    EXPECT_EQ(materials.record(0).albedo, rgba(255, 255, 255, 255));
    EXPECT_EQ(materials.record(1).albedo, rgba(255, 0, 0, 255));
    EXPECT_FALSE(materials.any_texture());
    EXPECT_TRUE(problems().empty());
    materials.release();
    db().release_asset(a, true);
    db().release_asset(override, true);
}

TEST_F(SceneMaterialsTest, refresh_repacks_values_and_keeps_texture_indices) {
    TextureManager textures(heap());
    SceneMaterials materials(heap());
    materials.init(textures);
    MaterialAsset record;
    record.albedoTexture = texture_id("first.png");
    const AssetId id = memory_material("changing", record);
    ASSERT_EQ(materials.add(id, 0, textures), 0u);

    // The asset changes after the build: new colour, new texture, a sampler of its own.
    const AssetId sampler = make_asset_id("linear_clamp_sampler", EAssetType::Sampler);
    // Edits the asset in place inside the database. The record was packed at add, so it follows
    // these changes only when refresh is called.
    auto* stored = static_cast<MaterialAsset*>(db().get_entry(id)->data.data);
    stored->albedoColor = float4{0, 0, 1, 1};
    stored->albedoTexture = texture_id("second.png");
    stored->sampler = sampler;
    materials.refresh(id, 0, textures);
    EXPECT_EQ(materials.record(0).albedo, rgba(0, 0, 255, 255));
    // The asset now names second.png, yet the record keeps the index that first.png received in
    // add.
    EXPECT_EQ(materials.record(0).albedoTexture, 0u) << "texture indices are resolved once";
    // Unlike textures, the sampler is looked up again on refresh. The default holds index 0, so
    // the new one registers as 1.
    EXPECT_EQ(materials.record(0).samplerIndex, 1u);

    // Back to no sampler: the default one again.
    stored->sampler = 0;
    materials.refresh(id, 0, textures);
    EXPECT_EQ(materials.record(0).samplerIndex, 0u);
    // A pair never added is left alone.
    materials.refresh(id, id, textures);
    // Refresh only repacks records that exist; the unknown pair (id, id) did not create one.
    EXPECT_EQ(materials.count(), 1u);
    EXPECT_TRUE(problems().empty());
    materials.release();
    db().release_asset(id, true);
}

// The default sampler's index is not a constant: it is 0 only while nothing registered before it.
TEST_F(SceneMaterialsTest, default_sampler_takes_index_zero_at_init_and_the_first_free_one_after_a_clear) {
    TextureManager textures(heap());
    SceneMaterials materials(heap());
    materials.init(textures);
    EXPECT_EQ(textures.sampler_index(materials.default_sampler()), 0u);
    EXPECT_TRUE(problems().empty());

    // A scene of the next build: registrations forgotten, a material with a sampler first.
    textures.clear();
    // init is not called again after these clears, so the default sampler has no index until a
    // material needs it.
    materials.clear();
    MaterialAsset own;
    own.sampler = make_asset_id("linear_clamp_sampler", EAssetType::Sampler);
    const AssetId withSampler = memory_material("with sampler", own);
    const AssetId without = memory_material("without", MaterialAsset());
    EXPECT_EQ(materials.add(withSampler, 0, textures), 0u);
    EXPECT_EQ(materials.add(without, 0, textures), 1u);
    EXPECT_EQ(materials.record(0).samplerIndex, 0u);
    // The material's own sampler took index 0 first, so the default sampler registers next, at 1.
    EXPECT_EQ(materials.record(1).samplerIndex, 1u);
    // Refresh has to look the default sampler's index up again; assuming 0 would point this record
    // at the other material's sampler.
    materials.refresh(without, 0, textures);
    EXPECT_EQ(materials.record(1).samplerIndex, 1u) << "after a refresh";

    // init with a sampler already registered at 0 is reported.
    SceneMaterials second(heap());
    // Uses the same TextureManager, where indices 0 and 1 are already taken, so the default
    // sampler cannot be the first entry.
    second.init(textures);
    EXPECT_TRUE(mLog.only(test::assert_line("RenderingScene: A sampler was already present in the bindless list.")));
    second.release();
    materials.release();
    db().release_asset(withSampler, true);
    db().release_asset(without, true);
}

// A failed lookup is logged but still yields a usable record, so the index returned by add stays
// valid.
TEST_F(SceneMaterialsTest, material_not_ready_is_reported_and_packed_from_the_defaults) {
    TextureManager textures(heap());
    SceneMaterials materials(heap());
    materials.init(textures);
    // These two are ids without assets behind them, so the lookups in add fail.
    const AssetId missing = make_asset_id("mem:never made", EAssetType::Material);
    const AssetId missingOverride = make_asset_id("mem:no override", EAssetType::Material);
    const AssetId real = memory_material("real", MaterialAsset());

    // The failed material still takes slot 0, which is why the next add returns 1. Each log check
    // follows its own add, tying the message to that call.
    EXPECT_EQ(materials.add(missing, 0, textures), 0u);
    EXPECT_TRUE(mLog.only(test::assert_line("Rendering Scene: Failed to fetch material.")));
    EXPECT_EQ(materials.add(real, missingOverride, textures), 1u);
    EXPECT_TRUE(mLog.only(test::assert_line("Rendering Scene: Failed to query material override")));

    const ExpectedMaterial defaults{0, rgba(255, 255, 255, 255), {0, 0, 0}, surface(255, 0, 127, 127),
                                    {kNone, kNone, kNone, kNone}, 0, {1, 1}};
    const std::vector<uint8_t> gpu = upload_and_read(materials);
    EXPECT_EQ(slot(gpu, 0), defaults.bytes());
    EXPECT_EQ(slot(gpu, 1), defaults.bytes()) << "packed without the override";
    materials.release();
    db().release_asset(real, true);
}

}  // namespace
}  // namespace qel
