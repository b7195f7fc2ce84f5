/*
 * Checks the small conversions that asset loading rests on: path to extension to file type,
 * enumeration to text, name to asset id, fixed-width hexadecimal text to number, and path to file
 * size. Most tests run a table of inputs through one function and compare with literal results, so
 * the tables serve as the description of the edge cases. Malformed or unknown input is expected to
 * give a plain fallback value, such as Unknown, "invalid" or 0, and no failure. One test creates a
 * real temporary file and removes it again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "asset_system/scene/asset_types.h"
#include "scene/scene_test_env.h"
#include "support/capture_logger.h"

using namespace qel;
using namespace qel::test;

namespace {

using AssetTypes = SceneTest;

// Runs the two steps in the order callers need: the extension is cut out and lower-cased first,
// because the lookup of the type matches lower-case text only.
EFileType file_type_of(const char* path) {
    String extension(*memory_globals::default_allocator());
    file_extension_lower(path, extension);
    return file_type_from_extension(text_span(extension.c_str()));
}

}  // namespace

TEST_F(AssetTypes, file_kinds_from_paths) {
    struct Case {
        const char* path;
        const char* extension;
        EFileType type;
    };
    // The extension starts at the last dot of the last path component, and both kinds of slash end
    // a component. So "archive.tar.gz" gives ".gz", and the dot in "a.dir/file" does not count. A
    // dot that begins the component starts no extension, as in ".hidden" and "..", while "name."
    // yields a lone dot.
    const Case cases[] = {
        {"C:\\data\\Robot.URDF", ".urdf", EFileType::Urdf},
        {"scene.JSON", ".json", EFileType::Json},
        {"photo.jpeg", ".jpeg", EFileType::Jpg},
        {"photo.jpg", ".jpg", EFileType::Jpg},
        {"model.usdz", ".usdz", EFileType::Usdz},
        {"model.usd", ".usd", EFileType::Usd},
        {"model.usdx", ".usdx", EFileType::Unknown},
        {"lut.SMCUBE", ".smcube", EFileType::SmCube},
        {"archive.tar.gz", ".gz", EFileType::Unknown},
        {"README", "", EFileType::Unknown},
        {".hidden", "", EFileType::Unknown},
        {"name.", ".", EFileType::Unknown},
        {"dir/", "", EFileType::Unknown},
        {"a.dir/file", "", EFileType::Unknown},
        {"a/..", "", EFileType::Unknown},
        {"a\\.", "", EFileType::Unknown},
        {"", "", EFileType::Unknown},
    };
    for (const Case& c : cases) {
        // The output starts with old content, so a path without an extension must clear it and not
        // merely leave it alone.
        String extension(heap(), "stale");
        file_extension_lower(c.path, extension);
        EXPECT_STREQ(extension.c_str(), c.extension) << c.path;
        EXPECT_EQ(file_type_of(c.path), c.type) << c.path;
    }
    EXPECT_EQ(file_type_from_extension(text_span(".PNG")), EFileType::Unknown);  // callers lower-case first
    // The span covers four of the five characters, so the lookup sees ".png" and must not read on
    // to the "x".
    EXPECT_EQ(file_type_from_extension(TextSpan{".pngx", 4}), EFileType::Png);

    struct Canonical {
        uint32_t type;
        const char* extension;
    };
    // Raw numbers pin the values of the enumeration along with the texts. The way back is not
    // exact: ".jpeg" and ".jpg" both read as Jpg, but only ".jpg" comes out. Numbers without a
    // type of their own give ".unknown".
    for (const Canonical& c : {Canonical{6, ".jpg"}, Canonical{13, ".urdf"}, Canonical{21, ".usdz"},
                               Canonical{12, ".unknown"}, Canonical{22, ".unknown"}, Canonical{23, ".unknown"},
                               Canonical{99, ".unknown"}}) {
        EXPECT_STREQ(file_type_to_extension(EFileType(c.type)), c.extension) << c.type;
    }
}

TEST_F(AssetTypes, texts_of_the_enumerations) {
    EXPECT_STREQ(asset_type_to_string(EAssetType::CameraProfile), "camera_profile");
    EXPECT_STREQ(asset_type_to_string(EAssetType::CapturedDataset), "captured_dataset");
    EXPECT_STREQ(asset_type_to_string(EAssetType(16)), "invalid");
    EXPECT_STREQ(asset_status_to_string(EAssetStatus::Failed), "Failed");
    EXPECT_STREQ(asset_status_to_string(EAssetStatus(7)), "Invalid Status");
    EXPECT_STREQ(asset_result_to_string(EAssetResult::OutOfMemory), "Out of Memory");
    EXPECT_STREQ(asset_result_to_string(EAssetResult::AssetWrongState), "Asset Wrong State");
    EXPECT_STREQ(asset_result_to_string(EAssetResult(6)), "Invalid Result");

    EXPECT_EQ(file_result_to_asset_result(EFileResult::Success), EAssetResult::Success);
    EXPECT_EQ(file_result_to_asset_result(EFileResult::OpenFailed), EAssetResult::URINotFound);
    EXPECT_EQ(file_result_to_asset_result(EFileResult::OutOfMemory), EAssetResult::OutOfMemory);
    EXPECT_EQ(file_result_to_asset_result(EFileResult::EmptyFile), EAssetResult::InvalidData);
    EXPECT_EQ(file_result_to_asset_result(EFileResult::IOError), EAssetResult::InvalidData);
    // A result outside the enumeration falls in with the general case, InvalidData.
    EXPECT_EQ(file_result_to_asset_result(EFileResult(42)), EAssetResult::InvalidData);
}

TEST_F(AssetTypes, asset_ids_carry_type_and_name) {
    // An asset id is the string id of the type text, a bar and the name; a null name is replaced
    // by NO_NAME.
    AssetId unnamed = make_asset_id(nullptr, EAssetType::Texture);
    EXPECT_EQ(unnamed, intern_string("texture|NO_NAME"));
    EXPECT_STREQ(asset_name(unnamed), "NO_NAME");
    // The first bar ends the type, so a name that itself holds a bar comes back whole.
    AssetId piped = make_asset_id("a|b", EAssetType::Mesh);
    EXPECT_STREQ(asset_name(piped), "a|b");
    EXPECT_EQ(piped, make_asset_id("a|b", EAssetType::Mesh));
    EXPECT_NE(piped, make_asset_id("a|b", EAssetType::Material));
    // Names are compared with their case, so these are two assets.
    EXPECT_NE(make_asset_id("Box.obj", EAssetType::Mesh), make_asset_id("box.obj", EAssetType::Mesh));
    EXPECT_STREQ(asset_name(0), "");
    EXPECT_STREQ(asset_name(0x1234), "");  // not in the string table
    EXPECT_STREQ(asset_name(intern_string("no bar here")), "no bar here");
}

TEST_F(AssetTypes, fixed_width_hexadecimal_fields) {
    struct Case {
        const char* text;
        uint64_t u64;
        uint32_t u32;
    };
    // The u64 reader needs 16 hexadecimal digits at the front and the u32 reader 8; what follows
    // is ignored. "deadBEEF00000001" therefore gives 0xDEADBEEF as u32, and "0000000A" is 10 as
    // u32 but too short for u64. Signs, spaces, an "0x" prefix and missing digits all give 0,
    // which a caller cannot tell from a stored zero.
    const Case cases[] = {
        {"000000000000000Ftail", 15, 0},
        {"FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu},
        {"deadBEEF00000001", 0xDEADBEEF00000001ull, 0xDEADBEEFu},
        {"0F", 0, 0},
        {"0000000G00000000", 0, 0},
        {" 000000000000001", 0, 0},
        {"-000000000000001", 0, 0},
        {"0x00000000000001", 0, 0},
        {"0000000A", 0, 10},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_hex_u64(text_span(c.text)), c.u64) << c.text;
        EXPECT_EQ(parse_hex_u32(text_span(c.text)), c.u32) << c.text;
    }
    // The literal has 16 digits but the span only 15, so the field is too short; reading up to the
    // terminator would give 1.
    EXPECT_EQ(parse_hex_u64(TextSpan{"0000000000000001", 15}), 0u);  // the span, not the NUL, ends the text
}

TEST_F(AssetTypes, names_and_files) {
    EXPECT_TRUE(is_internal_name("internal:textures/smaa/area_tex.tga"));
    EXPECT_TRUE(is_internal_name("internal:"));
    EXPECT_FALSE(is_internal_name("internal"));
    EXPECT_FALSE(is_internal_name("Internal:x"));
    EXPECT_FALSE(is_internal_name(nullptr));

    // The path is a writable array because mkstemp replaces the X characters in place with the
    // name of the file it creates.
    char path[] = "/tmp/qel_asset_types_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    close(fd);
    EXPECT_EQ(file_size_if_exists(path), 10u);
    unlink(path);
    // A missing file and a null path both report size 0.
    EXPECT_EQ(file_size_if_exists(path), 0u);
    EXPECT_EQ(file_size_if_exists(nullptr), 0u);
}
