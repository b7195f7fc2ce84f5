// The lens-distortion model and table, and camera-profile assets through the database: the file
// name with its aspect suffix, the lookup-table asset beside the profile, the distortion table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/lens_distortion.h"
#include "asset_system/db/texture_asset.h"
#include "asset_system/scene/camera_profile.h"
#include "asset_test_env.h"
#include "support/temp_dir.h"

using namespace qel;
using namespace qel::test;

namespace {

// Checks the radial lens model by itself first, then the same model at work inside a
// camera-profile load. The model tests build a one-row float texture directly and compare its
// entries with values recomputed here. The profile tests write JSON into a temporary directory,
// create an asset named by the path plus an aspect suffix, with the aspect's float bits as flags,
// and read the loaded struct and its dependent entries back from the database. Expected ids are
// rebuilt with make_asset_id, so the names given to dependencies are under test too. Several
// successful loads must also leave the log empty, so a new message there breaks them.
constexpr float kPi = 3.14159265f;

// Copies the raw texel bytes into floats with memcpy, which needs no alignment of the source. The
// count is an integer division, so 1024 bytes give 256 values and a remainder shorter than one
// float would be dropped.
std::vector<float> table_of(const TextureAsset& texture) {
    std::vector<float> values(texture.texels.size() / sizeof(float));
    std::memcpy(values.data(), texture.texels.data(), values.size() * sizeof(float));
    return values;
}

// Returns the bit pattern rather than a numeric conversion: 1.0f becomes 0x3F800000, while a cast
// would give 1 and lose the fraction of an aspect such as 1.7778. 0.0f maps to 0, which is how a
// load without an aspect is expressed.
uint32_t float_bits(float f) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// These tests call the model directly and need only the heap and the log, so the fixture turns the
// system start off.
class LensDistortionTest : public AssetSystemTest {
public:
    bool start_with_system() const override { return false; }
};

TEST_F(LensDistortionTest, identity_lens_keeps_the_field_of_view_and_writes_ones) {
    const LensDistortion lens{};
    EXPECT_TRUE(lens.is_identity());
    // Exact equality, not a tolerance: with no distortion the angle must come back untouched
    // instead of passing through tan and atan, which could change its last bits.
    EXPECT_EQ(lens.distorted_fov(1.5f, 1.0f), 1.0f);
    EXPECT_EQ(lens.undistort(0.0f), 0.0f);
    // The centre must map to exactly zero for a distorting lens as well; a NaN from dividing by a
    // zero radius would fail this comparison.
    EXPECT_EQ(LensDistortion({0.2f, 0, 0}).undistort(0.0f), 0.0f);

    TextureAsset texture(heap());
    lens.build_lut(16.0f / 9.0f, kPi / 3, texture);
    EXPECT_EQ(texture.format, ETextureFormat::R32_Float);
    EXPECT_EQ(texture.type, ETextureType::Tex2D);
    EXPECT_EQ(texture.width, 256u);
    EXPECT_EQ(texture.height, 1u);
    EXPECT_EQ(texture.depth, 1u);
    EXPECT_EQ(texture.mips, 1u);
    // 256 texels in one row at 4 bytes each make 1024 bytes.
    ASSERT_EQ(texture.texels.size(), 1024u);
    for (float v : table_of(texture)) EXPECT_EQ(v, 1.0f);
    EXPECT_TRUE(log().empty());
}

TEST_F(LensDistortionTest, undistort_inverts_the_model) {
    // Both signs of k1 are tried because the inverse is approached from different sides: a
    // positive k1 pushes points outward, a negative one pulls them inward.
    for (float k1 : {0.1f, -0.1f, 0.3f}) {
        const LensDistortion lens{k1, 0.01f, 0.0f};
        for (float y : {0.05f, 0.3f, 0.7f}) EXPECT_NEAR(lens.distort(lens.undistort(y)), y, 1e-5f) << k1 << " " << y;
    }
    const LensDistortion lens{0.1f, 0.0f, 0.0f};
    // The k1 term grows with the squared radius: 0.5 * (1 + 0.1 * 0.25) = 0.5125.
    EXPECT_FLOAT_EQ(lens.distort(0.5f), 0.5f * (1 + 0.1f * 0.25f));
}

TEST_F(LensDistortionTest, covered_field_of_view_is_never_smaller) {
    const float fov = kPi / 3;
    EXPECT_EQ(LensDistortion({0.1f, 0, 0}).distorted_fov(1.5f, fov), fov);  // pincushion: covered already
    // A negative k1 pulls the image inward, so the frame's edge shows points from farther out and
    // the rendered view has to be wider than the requested 60 degrees.
    const float barrel = LensDistortion({-0.1f, 0, 0}).distorted_fov(1.5f, fov);
    EXPECT_GT(barrel, fov);
    // Half the frame height on a plane at distance 1, here tan(30 degrees) = 0.577. The coverage
    // scale multiplies this length and not the angle, hence the trip through tan and atan.
    const float c = std::tan(fov / 2);
    EXPECT_FLOAT_EQ(barrel, 2 * std::atan(LensDistortion({-0.1f, 0, 0}).max_coverage_scale(1.5f, c) * c));
}

TEST_F(LensDistortionTest, table_holds_scale_factors_by_the_squared_corner_radius) {
    const LensDistortion lens{-0.1f, 0.02f, 0.0f};
    const float aspect = 16.0f / 9.0f, fov = kPi / 3;
    TextureAsset texture(heap());
    lens.build_lut(aspect, fov, texture);
    const std::vector<float> t = table_of(texture);
    ASSERT_EQ(t.size(), 256u);
    const float c = std::tan(fov / 2);
    // Ratio of the requested half height to the widened one. It brings radii back into the range
    // of the wider render and is below 1 whenever the view had to grow.
    const float s0 = c / std::tan(lens.distorted_fov(aspect, fov) / 2);
    // Distance from the centre to a corner: 0.577 * sqrt(1.778^2 + 1) is about 1.178 for 16:9 at
    // 60 degrees.
    const float l = c * std::sqrt(aspect * aspect + 1);
    // Entry 0 is checked apart from the loop because the ratio undistort(rho) / rho would be 0 / 0
    // there. Its limit is 1, which leaves s0 alone.
    EXPECT_FLOAT_EQ(t[0], s0);
    for (int i : {1, 128, 255}) {
        // Entries are spaced evenly in the squared radius, so an index turns into a radius through
        // a square root. Index 128 gives sqrt(128 / 255) = 0.708 of the corner distance, not half
        // of it, and index 255 lands on the corner itself.
        const float rho = std::sqrt(float(i) / 255.0f) * l;
        EXPECT_FLOAT_EQ(t[i], lens.undistort(rho) / rho * s0) << i;
    }
    EXPECT_TRUE(log().empty());
}

TEST_F(LensDistortionTest, unreachable_corner_warns_and_still_fills_the_table) {
    // D(r) = r - 0.5 r^3 never exceeds 0.55: a 120 degree frame's corner cannot be reached.
    TextureAsset texture(heap());
    // The model peaks at r = sqrt(2/3) = 0.816 with D = 0.544, while the corner of this square
    // frame lies at tan(60 degrees) * sqrt(2) = 2.449, so no radius maps to it. The table must
    // still have its full size.
    LensDistortion({-0.5f, 0, 0}).build_lut(1.0f, 120.0f * kPi / 180.0f, texture);
    EXPECT_EQ(texture.texels.size(), 1024u);
    EXPECT_TRUE(log().only(warning_line("The radial distortion could not be modeled for a 120 degree frame, the "
                                        "distortion will not be accurate.",
                                        "LensDistortion")));
}

// Loads profiles from files in mTemp through the database. The aspect travels twice, as text in
// the name and as bits in the flags, and load_profile does not check that the two agree, so each
// caller has to pass a matching pair.
class CameraProfileStages : public AssetSystemTest {
public:
    // Creates the profile asset "<path>:<suffix>" with the bits of `aspect` as flags.
    AssetId load_profile(const std::string& path, const char* suffix, float aspect) {
        const std::string name = path + suffix;
        // The buffer stays empty because the content comes from the file that the name points to.
        const DataBuffer empty{};
        return db().create_asset(name.c_str(), EAssetType::CameraProfile, &empty, float_bits(aspect), true);
    }
    // Casts without checking the asset type or the status. The id must belong to an entry whose
    // data already holds a loaded profile, so it suits only loads that produced one.
    static const CameraProfileAsset& profile(AssetId id) {
        return *static_cast<const CameraProfileAsset*>(db().get_entry(id)->data.data);
    }
    TempDir mTemp;
};

// Only what follows the last colon can be a suffix, and only if it is a number. The drive colon in
// "C:/cams/p.json" therefore survives, a lone trailing colon stays part of the path, and
// "p.json:1:2" loses just ":2".
TEST_F(CameraProfileStages, profile_names_lose_only_a_digits_suffix) {
    const struct {
        const char* name;
        const char* path;
    } cases[] = {{"C:/cams/p.json", "C:/cams/p.json"}, {"cams/p.json:1.5", "cams/p.json"},
                 {"cams/p.json:abc", "cams/p.json:abc"}, {"cams/p.json:", "cams/p.json:"},
                 {"/a/p.json:1.7778", "/a/p.json"}, {"p.json:1:2", "p.json:1"}};
    for (const auto& c : cases) EXPECT_EQ(std::string(c.name, profile_path_length(c.name)), c.path) << c.name;
}

TEST_F(CameraProfileStages, empty_profile_loads_defaults_without_tables) {
    const std::string path = mTemp.write("p.json", "{}");
    const AssetId id = load_profile(path, ":1.7778", 16.0f / 9.0f);
    ASSERT_EQ(db().get_entry(id)->status, EAssetStatus::Ready);
    EXPECT_EQ(db().get_entry(id)->data.size, sizeof(CameraProfileAsset));
    const CameraProfileAsset& p = profile(id);
    // With the default sensor height of 24 this focal length gives a 60 degree vertical view: 24 /
    // (2 * 20.78461) = 0.577 = tan(30 degrees).
    EXPECT_NEAR(p.lens.optical.focalLength, 20.78461f, 1e-4f);
    EXPECT_EQ(p.sensor.sensorHeight, 24.0f);
    EXPECT_EQ(p.sensor.exposure.iso, 32000.0f);
    EXPECT_EQ(p.lens.distortion.lutTexture, 0u);
    EXPECT_EQ(p.colorManagement.lutURI, 0u);
    // An id of 0 means no asset; the count of one confirms that no table entry was created behind
    // the profile's back.
    EXPECT_EQ(db().entry_count(), 1u);
    db().release_asset(id, true);
    EXPECT_EQ(db().entry_count(), 0u);
    EXPECT_TRUE(log().empty());
}

TEST_F(CameraProfileStages, distorted_profile_gets_its_table_texture) {
    const std::string path = mTemp.write("cams/p.json", R"({"lens": {"distortion": {"k1": 0.1}}})");
    const float aspect = 1920.0f / 1080.0f;
    const AssetId id = load_profile(path, ":1.7778", aspect);
    ASSERT_EQ(db().get_entry(id)->status, EAssetStatus::Ready);
    const AssetId texture = profile(id).lens.distortion.lutTexture;
    char name[64];
    // The texture is named after the profile's id, and that id comes from a name including the
    // aspect, so the same file loaded for two aspects gets two separate tables. The name takes 17
    // characters, 16 hex digits and a terminator, well within the 64 bytes.
    std::snprintf(name, sizeof name, "camera_disto_lut:%016llX", static_cast<unsigned long long>(id));
    EXPECT_EQ(texture, make_asset_id(name, EAssetType::Texture));
    ASSERT_EQ(db().get_entry(texture)->status, EAssetStatus::Ready);
    const TextureAsset& t = *static_cast<const TextureAsset*>(db().get_entry(texture)->data.data);
    EXPECT_EQ(uint32_t(t.format), 34u);
    EXPECT_EQ(t.width, 256u);
    EXPECT_EQ(t.height, 1u);
    TextureAsset expected(heap());
    const CameraProfileAsset defaults;
    // The JSON sets only k1, so sensor height and focal length come from a default-constructed
    // profile. The aspect is the full 1920 / 1080 and not the rounded 1.7778 of the name; since
    // the bytes are compared exactly, the loader has to build from the flags.
    LensDistortion({0.1f, 0, 0})
        .build_lut(aspect, 2 * std::atan(defaults.sensor.sensorHeight / (2 * defaults.lens.optical.focalLength)),
                   expected);
    // Stops the test on a wrong size, because the memcmp below reads 1024 bytes from the table.
    ASSERT_EQ(t.texels.size(), 1024u);
    EXPECT_EQ(std::memcmp(t.texels.data(), expected.texels.data(), 1024), 0);

    // The table is the profile's dependency and leaves with it.
    db().release_asset(id, true);
    EXPECT_EQ(db().entry_count(), 0u);
    EXPECT_TRUE(log().empty());
}

// Two separate reasons for having no table: coefficients that are all zero describe an identity
// lens, and a real distortion without an aspect gives no corner radius to build for. The count of
// two leaves only the profiles themselves.
TEST_F(CameraProfileStages, no_table_without_distortion_or_aspect) {
    const std::string flat = mTemp.write("flat.json", R"({"lens": {"distortion": {"k1": 0, "k2": 0, "k3": 0}}})");
    const std::string bent = mTemp.write("bent.json", R"({"lens": {"distortion": {"k2": -0.05}}})");
    const AssetId a = load_profile(flat, ":1.5000", 1.5f);
    const AssetId b = load_profile(bent, "", 0.0f);  // no aspect: flags 0
    EXPECT_EQ(profile(a).lens.distortion.lutTexture, 0u);
    EXPECT_EQ(profile(b).lens.distortion.lutTexture, 0u);
    EXPECT_EQ(db().entry_count(), 2u);
}

TEST_F(CameraProfileStages, lookup_table_sits_beside_the_profile_unless_absolute) {
    std::string grid = "LUT_3D_SIZE 2\n";
    // A grid of size 2 has 2 * 2 * 2 = 8 entries.
    for (int i = 0; i < 8; ++i) grid += "0.5 0.5 0.5\n";
    const std::string lut = mTemp.write("cams/grade.cube", grid);
    const std::string beside =
        mTemp.write("cams/p.json", R"({"color_management": {"tone_mapper": "lut", "lut_uri": "grade.cube"}})");
    // This profile lies in another directory, so its table is found only if the absolute path is
    // used as it stands and not joined to "other/".
    const std::string absolute = mTemp.write(
        "other/q.json", std::string(R"({"color_management": {"tone_mapper": "lut", "lut_uri": ")") + lut + "\"}}");
    const AssetId a = load_profile(beside, ":1.7778", 1.7777778f);
    const AssetId b = load_profile(absolute, ":1.0000", 1.0f);
    const AssetId lutId = make_asset_id(lut.c_str(), EAssetType::LUT);
    EXPECT_EQ(profile(a).colorManagement.lutURI, lutId);
    EXPECT_EQ(profile(b).colorManagement.toneMapper, EToneMapper::LUT);
    EXPECT_EQ(profile(b).colorManagement.lutURI, lutId);
    EXPECT_EQ(db().get_entry(lutId)->status, EAssetStatus::Ready);
    // Ids are made from the path text, so the relative and the absolute spelling must resolve to
    // identical text. They then share one entry holding a reference from each profile.
    EXPECT_EQ(db().get_entry(lutId)->refCount, 2);

    // An empty "lut_uri" makes no lookup-table asset.
    const std::string empty =
        mTemp.write("e.json", R"({"color_management": {"tone_mapper": "lut", "lut_uri": ""}})");
    const AssetId e = load_profile(empty, ":1.0000", 1.0f);
    EXPECT_EQ(profile(e).colorManagement.toneMapper, EToneMapper::LUT);
    EXPECT_EQ(profile(e).colorManagement.lutURI, 0u);
    // Three profiles and the one shared table.
    EXPECT_EQ(db().entry_count(), 4u);
    EXPECT_TRUE(log().empty());
}

TEST_F(CameraProfileStages, a_table_that_cannot_be_read_leaves_the_profile_without_one) {
    // Short by 5 of its 8 entries, and missing: the profile loads, keeps its tone mapper and names
    // no table, with one warning naming the file after the reader's own report.
    std::string grid = "LUT_3D_SIZE 2\n";
    for (int i = 0; i < 3; ++i) grid += "0.5 0.5 0.5\n";
    const std::string shortTable = mTemp.write("short.cube", grid);
    for (const std::string& table : {shortTable, mTemp.path("none.cube")}) {
        // Each round writes its own profile name; a reused name would give the same asset id as
        // the round before.
        const std::string path = mTemp.write(
            table == shortTable ? "short.json" : "none.json", std::string(R"({"color_management": {"tone_mapper": "lut", "lut_uri": ")") + table + "\"}}");
        const AssetId id = load_profile(path, ":1.0000", 1.0f);
        EXPECT_EQ(db().get_entry(id)->status, EAssetStatus::Ready) << table;
        EXPECT_EQ(profile(id).colorManagement.toneMapper, EToneMapper::LUT);
        EXPECT_EQ(profile(id).colorManagement.lutURI, 0u);
        // The failed table keeps its entry in the database even though the profile does not point
        // to it.
        EXPECT_EQ(db().get_entry(make_asset_id(table.c_str(), EAssetType::LUT))->status, EAssetStatus::Failed);
        // Taking the lines also empties the log, so the second round is compared with its own two
        // messages only.
        EXPECT_EQ(log().take(),
                  (std::vector<std::string>{
                      error_line("Failed to load LUT from file: " + table),
                      warning_line("Camera profile " + path + ": the lookup table " + table +
                                   " cannot be read; its cameras grade without a table.")}));
    }
}

TEST_F(CameraProfileStages, profile_without_directory_finds_its_table_by_the_bare_text) {
    std::string grid = "LUT_3D_SIZE 2\n";
    for (int i = 0; i < 8; ++i) grid += "1 1 1\n";
    mTemp.write("grade.cube", grid);
    mTemp.write("p.json", R"({"color_management": {"tone_mapper": "lut", "lut_uri": "grade.cube"}})");
    const std::filesystem::path previous = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is changed just for the load and
    // put back before anything is checked.
    std::filesystem::current_path(mTemp.path());
    const AssetId id = load_profile("p.json", ":1.0000", 1.0f);
    std::filesystem::current_path(previous);
    // The id is made from "grade.cube" alone: a profile path without a directory must add no "./"
    // or other prefix, or the ids would differ.
    const AssetId lutId = make_asset_id("grade.cube", EAssetType::LUT);
    EXPECT_EQ(profile(id).colorManagement.lutURI, lutId);
    EXPECT_EQ(db().get_entry(lutId)->status, EAssetStatus::Ready);
}

TEST_F(CameraProfileStages, bad_profiles_fail_with_their_messages) {
    // The first text is cut off before its value; the second is valid JSON whose root is not an
    // object. Both must end in the same result.
    const std::string broken = mTemp.write("broken.json", R"({"lens": )");
    const std::string notObject = mTemp.write("list.json", "[1, 2]");
    for (const std::string& path : {broken, notObject}) {
        const AssetId id = load_profile(path, ":1.0000", 1.0f);
        EXPECT_EQ(db().get_entry(id)->status, EAssetStatus::Failed) << path;
        EXPECT_EQ(db().get_entry(id)->result, EAssetResult::InvalidData) << path;
        // One warning, the reader's, naming the file as given (without the aspect the asset's
        // name carries).
        const std::vector<std::string> lines = log().take();
        ASSERT_EQ(lines.size(), 1u) << path;
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // parser's own detail after the prefix is left open.
        EXPECT_EQ(lines[0].rfind(warning_line(path + ": Error while parsing the json data: ", "CameraProfileAsset"), 0),
                  0u)
            << lines[0];
    }
    // Only forms the path and writes nothing, so the load meets a missing file, which has a result
    // of its own apart from bad content.
    const std::string none = mTemp.path("none.json");
    const AssetId missing = load_profile(none, ":1.0000", 1.0f);
    EXPECT_EQ(db().get_entry(missing)->result, EAssetResult::URINotFound);
    EXPECT_EQ(log().take(), std::vector<std::string>{warning_line("Failed to read the camera profile " + none +
                                                                  ": the file does not exist or cannot be opened.")});
    // A name whose suffix is not an aspect is the file's own name.
    const AssetId odd = load_profile(mTemp.write("p.json:abc", "{}"), "", 0.0f);
    EXPECT_EQ(db().get_entry(odd)->status, EAssetStatus::Ready);
}

}  // namespace
