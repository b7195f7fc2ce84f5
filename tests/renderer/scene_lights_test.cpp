// SceneLightSet: the "_LightBuffer" and "_EnvMapDataBuffer" records as they reach the GPU, the
// staging layout, buffer growth with slack, placeholders, and environment maps with and without
// a Ready environment asset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asset_system/db/ibl_asset.h"
#include "asset_system/db/image_codecs.h"
#include "renderer/scene_content_test.h"
#include "renderer/scene_lights.h"

namespace qel {
namespace {

using test::get_u32;
using test::put_f32;
using test::put_f32x3;
using test::put_u16;
using test::put_u32;

// The tests fill mScene with light and environment entities, let a SceneLightSet build its records
// from them, upload these through a command buffer and compare the GPU bytes with images written
// out by hand. The calls go init, build, upload, read back, release; a changed scene needs a new
// build before its upload. One test calls pack_light directly, to see what a record keeps between
// light types. Texture indices come from a TextureManager new to each test, which is why they can
// be compared with fixed numbers such as 0 and 1.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// One 64-byte light record as it should appear on the GPU, holding final values: colour already
// multiplied by intensity, directions normalised, angles in radians.
struct ExpectedLight {
    // The light type (0 directional, 1 point, 2 spot, 3 area) in the low bits, plus 8 when the
    // light casts shadows. A spot with shadow is 2 | 8 = 10.
    uint32_t flags;
    float color[3], direction[3], position[3];
    float range, inner, outer;

    // The fields end at byte 52. The image starts as zeros, so the comparison also demands that
    // the last 12 bytes of the record are zero.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b(64, 0);
        put_u32(b, 0, flags);
        put_f32x3(b, 4, color[0], color[1], color[2]);
        put_f32x3(b, 16, direction[0], direction[1], direction[2]);
        put_f32x3(b, 28, position[0], position[1], position[2]);
        put_f32(b, 40, range);
        put_f32(b, 44, inner);
        put_f32(b, 48, outer);
        return b;
    }
};

// Takes the direction as a scene would give it; normalising and negating are left to the code
// under test.
LightAsset directional(float3 direction, float3 color, float intensity, bool shadow) {
    LightAsset light;
    light.type = ELightType::Directional;
    light.data.directional.direction = direction;
    light.color = color;
    light.intensity = intensity;
    light.shadow = shadow;
    return light;
}
LightAsset point(float3 position, float range, float3 color, float intensity, bool shadow) {
    LightAsset light;
    light.type = ELightType::Point;
    light.data.point.position = position;
    light.data.point.range = range;
    light.color = color;
    light.intensity = intensity;
    light.shadow = shadow;
    return light;
}
// Angles are in degrees here and in radians in the record. Intensity keeps its default, and the
// expected colour, equal to the one passed in, shows that this default acts as 1.
LightAsset spot(float3 position, float range, float3 direction, float inner, float outer, float3 color) {
    LightAsset light;
    light.type = ELightType::Spot;
    light.data.spot.position = position;
    light.data.spot.range = range;
    light.data.spot.direction = direction;
    light.data.spot.innerAngle = inner;
    light.data.spot.outerAngle = outer;
    light.color = color;
    light.shadow = true;
    return light;
}

// 30 and 45 degrees in radians, as float.
constexpr float k30 = 0.5235988f;
constexpr float k45 = 0.7853982f;

// (0, -2, 0) becomes (0, -1, 0): normalised but, unlike a directional light's direction, not
// negated.
const ExpectedLight kSpot{2 | 8, {0, 1, 0}, {0, -1, 0}, {4, 5, 6}, 7, k30, k45};
// -normalize((0, -2, 0)): the zeros are negated too.
const ExpectedLight kDirectional{8, {2, 1, 0.5f}, {-0.0f, 1, -0.0f}, {0, 0, 0}, 0, 0, 0};
// Colour 1 times intensity 3 gives 3, and without shadow the flags are the bare type. Direction
// and angles are zero because a point light does not write them.
const ExpectedLight kPoint{1, {3, 3, 3}, {0, 0, 0}, {1, 2, 3}, 10, 0, 0};

class SceneLightsTest : public test::SceneContentTest {
protected:
    // Rotation 180, multiplier 2, tint (1, 0.5, 0.25), box parallax, no texture.
    static EnvironmentMapAsset box_environment() {
        EnvironmentMapAsset environment;
        environment.rotation = 180.0f;
        environment.multiplier = 2.0f;
        environment.tint = float3(1.0f, 0.5f, 0.25f);
        environment.parallax = EEnvMapParallax::Box;
        environment.parallaxBox.extent = float3(1, 2, 3);
        environment.parallaxBox.captureOrigin = float3(0.5f, 0, -1);
        environment.parallaxBox.worldPosition = float3(10, 0, 0);
        return environment;
    }
    // The record that box_environment() must produce; a value changed in one has to be changed in
    // the other.
    static std::vector<uint8_t> box_environment_bytes() {
        std::vector<uint8_t> b(100, 0);
        put_u16(b, 0, 0x4000);  // 2.0
        put_u16(b, 2, 0x4248);  // pi
        // Tint as bytes, cut and not rounded: 0.5 x 255 = 127.5 gives 127 and 0.25 x 255 = 63.75
        // gives 63. The fourth byte is 1 for box parallax and 0 when it is off.
        b[4] = 255;
        b[5] = 127;
        b[6] = 63;
        b[7] = 1;
        // Without a texture, the four indices (radiance, prefiltered, CDF, sampler) all say none.
        for (uint32_t offset = 8; offset <= 20; offset += 4) put_u32(b, offset, kNone);
        // Three half vectors in a row: extent (1, 2, 3), capture origin (0.5, 0, -1), world
        // position (10, 0, 0). They fill bytes 24 to 41, right up to the mip level at 42.
        const uint16_t halves[9] = {0x3C00, 0x4000, 0x4200, 0x3800, 0x0000, 0xBC00, 0x4900, 0x0000, 0x0000};
        for (uint32_t i = 0; i < 9; ++i) put_u16(b, 24 + 2 * i, halves[i]);
        return b;  // mip level 0 at 42, no SH
    }
};

TEST_F(SceneLightsTest, three_lights_and_one_environment_fill_704_300_and_1004_bytes) {
    TextureManager textures(heap());
    SceneLightSet set(heap());
    set.init(mDevice);
    add_light(directional(float3(0, -2, 0), float3(1, 0.5f, 0.25f), 2.0f, true));
    add_light(point(float3(1, 2, 3), 10, float3(1, 1, 1), 3.0f, false));
    add_light(spot(float3(4, 5, 6), 7, float3(0, -2, 0), 30, 45, float3(0, 1, 0)));
    add_environment(box_environment());
    set.build(mScene, textures);
    run([&](CommandBuffer* cmdb) { ASSERT_TRUE(set.upload(cmdb)); });
    EXPECT_TRUE(problems().empty());

    // Needed bytes plus slack: 3 x 64 + 512 = 704, 1 x 100 + 200 = 300, and 192 + 100 + 712 = 1004
    // for staging, whose slack is the sum of the other two.
    EXPECT_EQ(set.light_capacity(), 704u);
    EXPECT_EQ(set.env_capacity(), 300u);
    EXPECT_EQ(set.staging_capacity(), 1004u);
    // Records are expected in the order in which the lights were added. Only the 192 bytes in use
    // are compared, not the slack behind them.
    std::vector<uint8_t> lights = kDirectional.bytes();
    for (const ExpectedLight* e : {&kPoint, &kSpot}) {
        const std::vector<uint8_t> b = e->bytes();
        lights.insert(lights.end(), b.begin(), b.end());
    }
    EXPECT_EQ(read_gpu_buffer(set.light_buffer(), 192), lights);
    EXPECT_EQ(read_gpu_buffer(set.env_buffer(), 100), box_environment_bytes());
    const std::vector<uint8_t> staged = read(set.staging_buffer(), 292);
    EXPECT_EQ(std::vector<uint8_t>(staged.begin() + 192, staged.end()), box_environment_bytes())
        << "the environment record sits at staging offset 192";
    EXPECT_EQ(set.env_map_count(), 1u);

    // Releasing drops the buffers and also sets the capacity back to 0.
    set.release();
    EXPECT_EQ(set.light_buffer(), nullptr);
    EXPECT_EQ(set.light_capacity(), 0u);
}

TEST_F(SceneLightsTest, lights_pack_by_type_and_keep_what_their_type_does_not_set) {
    // Applied one after the other to the same record.
    LightAsset other;  // of no type: colour and shadow bit only
    other.color = float3(5, 5, 5);
    other.shadow = false;
    // Shadow is left unset, and the expected flags 3 | 8 show that it is on by default.
    LightAsset area;
    area.type = ELightType::Area;
    area.data.area.position = float3(7, 8, 9);
    area.color = float3(1, 1, 1);
    // Each step's expected record builds on the one before it, so the steps cannot be reordered or
    // removed alone. The point step, for example, still has the spot's direction (0, -1, 0) and
    // its angles, and the directional step still has the point's position and range 10.
    const struct {
        const char* name;
        LightAsset light;
        ExpectedLight expected;
        bool reported;
    } steps[] = {
        {"spot", spot(float3(4, 5, 6), 7, float3(0, -2, 0), 30, 45, float3(0, 1, 0)), kSpot, false},
        {"point keeps direction and angles", point(float3(1, 2, 3), 10, float3(1, 1, 1), 3.0f, false),
         {1, {3, 3, 3}, {0, -1, 0}, {1, 2, 3}, 10, k30, k45}, false},
        {"directional keeps position and range", directional(float3(0, -2, 0), float3(1, 0.5f, 0.25f), 2.0f, true),
         {8, {2, 1, 0.5f}, {-0.0f, 1, -0.0f}, {1, 2, 3}, 10, k30, k45}, false},
        {"no type changes colour and shadow only", other, {0, {5, 5, 5}, {-0.0f, 1, -0.0f}, {1, 2, 3}, 10, k30, k45}, false},
        {"area is reported after type and position", area, {3 | 8, {1, 1, 1}, {-0.0f, 1, -0.0f}, {7, 8, 9}, 10, k30, k45}, true},
    };
    // Cleared once, outside the loop: a new record per step would hide which fields a light type
    // leaves alone.
    scene_gpu::LightData record{};
    for (const auto& step : steps) {
        pack_light(step.light, record);
        EXPECT_EQ(test::bytes_of(record), step.expected.bytes()) << step.name;
        if (step.reported)
            EXPECT_TRUE(mLog.only(test::assert_line("Rendering Scene: Light type not supported."))) << step.name;
        else
            EXPECT_TRUE(problems().empty()) << step.name;
    }
}

TEST_F(SceneLightsTest, no_lights_give_64_and_100_byte_placeholders_and_no_copy) {
    TextureManager textures(heap());
    SceneLightSet set(heap());
    set.init(mDevice);
    set.build(mScene, textures);
    run([&](CommandBuffer* cmdb) { ASSERT_TRUE(set.upload(cmdb)); });
    EXPECT_EQ(set.light_capacity(), 64u);
    EXPECT_EQ(set.env_capacity(), 100u);
    EXPECT_EQ(set.staging_buffer(), nullptr) << "nothing staged, so nothing copied";
    // The second upload runs without a new build. The same buffer pointer afterwards shows that
    // existing placeholders are reused.
    GraphicsBuffer* lights = set.light_buffer();
    run([&](CommandBuffer* cmdb) { ASSERT_TRUE(set.upload(cmdb)); });
    EXPECT_EQ(set.light_buffer(), lights) << "placeholders are made once";
    EXPECT_TRUE(problems().empty());
    set.release();
}

TEST_F(SceneLightsTest, buffers_only_grow_and_keep_slack) {
    TextureManager textures(heap());
    SceneLightSet set(heap());
    set.init(mDevice);
    // The same set goes through all steps, so each row depends on the capacities left by the rows
    // above. A buffer is replaced only when the needed bytes exceed its capacity: three
    // environments need exactly 300 and still fit. The new size is then the need plus 512, 200 or
    // 712.
    const struct {
        uint32_t lights, environments;
        uint32_t staging, lightBytes, envBytes;
    } steps[] = {
        {3, 1, 1004, 704, 300},    // first upload
        {1, 0, 1004, 704, 300},   // smaller: same buffers
        {10, 1, 1004, 704, 300},  // l + e = 740 fits the staging, 640 fits "Lights"
        {12, 1, 1004, 1280, 300}, // "Lights" too small: 12 x 64 + 512
        {12, 3, 1780, 1280, 300}, // staging too small (768 + 300 > 1004): 768 + 300 + 712
        {0, 4, 1780, 1280, 600},  // "Env Lights" too small: 4 x 100 + 200
    };
    GraphicsBuffer* firstLights = nullptr;
    for (const auto& s : steps) {
        // The scene owns its entities through plain pointers, so each one is deleted before its
        // slot is cut off; resizing alone would leak it.
        while (mScene.lights.size() > s.lights) {
            allocator_delete(heap(), mScene.lights[mScene.lights.size() - 1]);
            mScene.lights.resize(mScene.lights.size() - 1);
        }
        while (mScene.lights.size() < s.lights) add_light(point(float3(1, 2, 3), 4, float3(1, 1, 1), 1, false));
        while (mScene.environmentMaps.size() > s.environments) {
            allocator_delete(heap(), mScene.environmentMaps[mScene.environmentMaps.size() - 1]);
            mScene.environmentMaps.resize(mScene.environmentMaps.size() - 1);
        }
        while (mScene.environmentMaps.size() < s.environments) add_environment(box_environment());
        set.build(mScene, textures);
        run([&](CommandBuffer* cmdb) { ASSERT_TRUE(set.upload(cmdb)); });
        EXPECT_EQ(set.staging_capacity(), s.staging) << s.lights << " lights, " << s.environments << " environments";
        EXPECT_EQ(set.light_capacity(), s.lightBytes) << s.lights << " lights, " << s.environments << " environments";
        EXPECT_EQ(set.env_capacity(), s.envBytes) << s.lights << " lights, " << s.environments << " environments";
        if (firstLights == nullptr) firstLights = set.light_buffer();
        // Covers the first three steps. From the fourth on, the light buffer has grown to 1280
        // bytes and is a different one.
        if (s.lightBytes == 704) {
            EXPECT_EQ(set.light_buffer(), firstLights) << "not replaced while large enough";
        }
    }
    // The last upload staged four environments behind the one placeholder light record.
    const std::vector<uint8_t> gpu = read_gpu_buffer(set.env_buffer(), 400);
    // The last step replaced the environment buffer with one of 600 bytes, so all four records
    // must have been copied into the new buffer.
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(std::vector<uint8_t>(gpu.begin() + i * 100, gpu.begin() + (i + 1) * 100), box_environment_bytes()) << i;
    EXPECT_TRUE(problems().empty());
    set.release();
}

TEST_F(SceneLightsTest, environment_indices_come_from_a_ready_environment_asset_only) {
    std::vector<float> sky(64 * 32 * 3, 1.0f);
    const std::string skyPath = mTemp.path("sky.hdr");
    ASSERT_TRUE(write_image_hdr(skyPath.c_str(), 64, 32, 3, sky.data()));
    const DataBuffer empty{};
    const AssetId ibl = db().create_asset(skyPath.c_str(), EAssetType::IBL, &empty, 0, /* loadNow= */ true);
    // Stops the test here if the load failed, since the entry's data is read as an IBLAsset on the
    // next line.
    ASSERT_EQ(db().get_entry(ibl)->status, EAssetStatus::Ready);
    const auto* environment = static_cast<const IBLAsset*>(db().get_entry(ibl)->data.data);
    // Guards the copy of 54 bytes out of sh further down.
    ASSERT_GE(environment->sh.size(), 54u);
    // Only the id is computed: the test neither writes this file nor creates the asset, so it
    // cannot be Ready.
    const AssetId missing = make_asset_id(mTemp.path("missing.hdr").c_str(), EAssetType::IBL);
    mLog.take();

    TextureManager textures(heap());
    SceneLightSet set(heap());
    set.init(mDevice);
    EnvironmentMapAsset lit = box_environment();
    // The box values stay set in the asset, yet the expected bytes 24 to 41 are zero: the box is
    // written only when parallax is Box.
    lit.parallax = EEnvMapParallax::Off;
    lit.texture = ibl;
    // Differs from lit in its texture alone, so any difference between the two records comes from
    // the asset not being Ready.
    EnvironmentMapAsset notReady = lit;
    notReady.texture = missing;
    add_environment(lit);
    add_environment(notReady);
    add_environment(lit);  // the same asset again: the same indices
    set.build(mScene, textures);
    // A map that did not load was named by its load: the build says nothing of it.
    EXPECT_EQ(problems(), std::vector<std::string>{});

    std::vector<uint8_t> ready(100, 0);
    put_u16(ready, 0, 0x4000);
    put_u16(ready, 2, 0x4248);
    ready[4] = 255;
    ready[5] = 127;
    ready[6] = 63;
    ready[7] = 0;
    // A fresh manager: radiance then prefiltered texture, the first CDF, the first sampler.
    put_u32(ready, 8, 0);
    put_u32(ready, 12, 1);
    put_u32(ready, 16, 0);
    put_u32(ready, 20, 0);
    // Mip level, scale exponent and SH are taken from the loaded asset, so the test checks that
    // they are carried over, not how the import computes them.
    ready[42] = uint8_t(environment->cdfMipLevel);
    ready[43] = uint8_t(environment->scaleExponent);
    std::memcpy(&ready[44], environment->sh.data(), 54);
    // Multiplier, rotation and tint are the scene's own values and stay. What is cleared comes
    // from the asset: the indices, the mip level and the 54 bytes of SH.
    std::vector<uint8_t> none = ready;
    for (uint32_t offset = 8; offset <= 20; offset += 4) put_u32(none, offset, kNone);
    none[42] = 0;
    std::memset(&none[44], 0, 54);

    run([&](CommandBuffer* cmdb) { ASSERT_TRUE(set.upload(cmdb)); });
    const std::vector<uint8_t> gpu = read_gpu_buffer(set.env_buffer(), 300);
    EXPECT_EQ(std::vector<uint8_t>(gpu.begin(), gpu.begin() + 100), ready);
    EXPECT_EQ(std::vector<uint8_t>(gpu.begin() + 100, gpu.begin() + 200), none) << "not Ready: no indices";
    // The third record repeats the first exactly, so using an asset twice registers its textures
    // once.
    EXPECT_EQ(std::vector<uint8_t>(gpu.begin() + 200, gpu.end()), ready);
    EXPECT_EQ(textures.texture_2d_index(environment->radiance), 0u);
    EXPECT_EQ(textures.texture_2d_index(environment->prefiltered), 1u);
    EXPECT_EQ(textures.env_cdf_index(ibl), 0u);
    EXPECT_EQ(textures.sampler_index(set.sampler()), 0u);
    // Asking for an unknown asset hands out the next free index. Getting 1, right after the 0 of
    // ibl, proves that the build had not taken one for it, so this check must come after the one
    // for ibl.
    EXPECT_EQ(textures.env_cdf_index(missing), 1u) << "nothing was registered for the environment not Ready";

    // The set goes before the asset whose textures its records refer to.
    set.release();
    db().release_asset(ibl, /* destroy= */ true);
}

}  // namespace
}  // namespace qel
