// Captured datasets: "transforms.json" read as an asset, members and kinds, the matrix layout,
// malformed files, and the file written back.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "asset_system/db/captured_dataset.h"
#include "asset_test_env.h"
#include "core/scratch_scope.h"
#include "support/temp_dir.h"

using namespace qel;
using namespace qel::test;

namespace {

// Drives captured datasets through both directions: JSON text into a dataset, by way of the
// database or the parser directly, and a dataset back into "transforms.json". The database is
// given the directory, and the loader finds the file inside it. The tests fix the matrix layout in
// memory, the tolerance for members of the wrong kind, the exact messages of refused input, and a
// write that reads back bit for bit. Cases within a loop use separate directories because the
// directory path names the asset, and the log is emptied between steps so that each check sees its
// own lines.
class CapturedDatasets : public AssetSystemTest {
public:
    // Writes "<dir>/transforms.json" and loads the directory; the entry's id.
    AssetId load_dataset(const std::string& dir, const std::string& json) {
        mTemp.write(dir + "/transforms.json", json);
        const DataBuffer empty{};
        // The asset's name is the directory, not the JSON file, and the buffer is empty because
        // the content is read from disk.
        return db().create_asset(mTemp.path(dir).c_str(), EAssetType::CapturedDataset, &empty, 0, true);
    }
    // The cast checks neither type nor status, so the id must be that of a dataset that loaded.
    // The reference points into the database entry and must not be used once the asset is
    // released.
    static const CapturedDataset& dataset(AssetId id) {
        return *static_cast<const CapturedDataset*>(db().get_entry(id)->data.data);
    }
    std::string read(const std::string& path) {
        // Binary mode keeps line endings as they are on disk; a text-mode read on Windows would
        // hide a '\r' from the test that looks for one. A file that cannot be opened reads as an
        // empty string.
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    TempDir mTemp;
};

TEST_F(CapturedDatasets, empty_frame_list_loads_with_defaults) {
    const AssetId id = load_dataset("a", R"({"frames": []})");
    ASSERT_EQ(db().get_entry(id)->status, EAssetStatus::Ready);
    const CapturedDataset& d = dataset(id);
    EXPECT_EQ(d.frames.size(), 0u);
    // The scale is the one number checked here whose default is not zero, so a missing member must
    // leave it alone instead of clearing it.
    EXPECT_EQ(d.aabbScale, 1.0f);
    EXPECT_EQ(d.flX, 0.0f);
    EXPECT_FALSE(d.isFisheye);
    EXPECT_TRUE(log().only(info_line("Loaded dataset with 0 frames (0x0)")));
    db().release_asset(id, true);
    EXPECT_EQ(db().entry_count(), 0u);
}

TEST_F(CapturedDatasets, members_matrix_rows_and_kinds) {
    const AssetId id = load_dataset("b", R"({
        "camera_angle_x": 0.5, "fl_x": 1000, "w": 800, "h": 600.0, "k1": "not a number", "is_fisheye": true,
        "aabb_scale": 16, "camera_model": "OPENCV",
        "frames": [
            {"file_path": "images/0.png", "sharpness": 42.5,
             "transform_matrix": [[1,2,3,4],[5,6,7,8],[9,10,11,12],[13,14,15,16]]},
            {"file_path": "images/1.png", "transform_matrix": [[1,2,3],[4,5,6,7]]},
            "not an object",
            {"transform_matrix": [7, [1, "x", 3, 4]]}
        ]})");
    ASSERT_EQ(db().get_entry(id)->status, EAssetStatus::Ready);
    const CapturedDataset& d = dataset(id);
    EXPECT_EQ(d.cameraAngleX, 0.5f);
    EXPECT_EQ(d.flX, 1000.0f);
    EXPECT_EQ(d.w, 800.0f);
    EXPECT_EQ(d.h, 600.0f);
    EXPECT_EQ(d.k1, 0.0f);  // another kind keeps the default
    EXPECT_TRUE(d.isFisheye);
    EXPECT_EQ(d.aabbScale, 16.0f);
    EXPECT_STREQ(d.cameraModel.c_str(), "OPENCV");
    // The entry that is not an object still takes up a slot, so later frames keep the index they
    // have in the file.
    ASSERT_EQ(d.frames.size(), 4u);
    EXPECT_STREQ(d.frames[0].filePath.c_str(), "images/0.png");
    EXPECT_EQ(d.frames[0].sharpness, 42.5f);
    // Rows of the file become columns in memory: row r, column c is stored at c * 4 + r. The 7 in
    // row 1, column 2 therefore ends up at index 2 * 4 + 1 = 9.
    const float stored[16] = {1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(d.frames[0].transformMatrix[i], stored[i]) << i;
    // A three-number row leaves its fourth element 0.
    EXPECT_EQ(d.frames[1].transformMatrix[0 * 4 + 0], 1.0f);
    EXPECT_EQ(d.frames[1].transformMatrix[2 * 4 + 0], 3.0f);
    // Row 0 has no fourth number, so index 3 * 4 + 0 = 12 stays 0, while the full row below it
    // still fills index 13 with its 7.
    EXPECT_EQ(d.frames[1].transformMatrix[3 * 4 + 0], 0.0f);
    EXPECT_EQ(d.frames[1].transformMatrix[3 * 4 + 1], 7.0f);
    // Frames and rows of another kind give empty frames and skipped rows, not a crash.
    EXPECT_STREQ(d.frames[2].filePath.c_str(), "");
    // The bare 7 in place of row 0 is skipped without moving the next row up: its 1 is stored as
    // row 1, at index 1. Within that row the text "x" leaves index 5 at 0, and the numbers around
    // it are still read.
    EXPECT_EQ(d.frames[3].transformMatrix[0 * 4 + 1], 1.0f);
    EXPECT_EQ(d.frames[3].transformMatrix[1 * 4 + 1], 0.0f);
    EXPECT_TRUE(log().only(info_line("Loaded dataset with 4 frames (800x600)")));
}

// Syntax errors report where parsing stopped: four blank characters give offset 4, and the text
// cut off after its twelfth character gives 12. A root that is well-formed but no object is
// reported at offset 0.
TEST_F(CapturedDatasets, bad_directories_and_files_fail_with_their_messages) {
    const struct {
        const char* json;
        const char* message;
    } bad[] = {
        {"   \n", "JSON parse error at offset 4: The document is empty."},
        {R"({"frames": [)", "JSON parse error at offset 12: Invalid value."},
        {"[1, 2]", "JSON parse error at offset 0: The document root must be an object."},
        {"\"text\"", "JSON parse error at offset 0: The document root must be an object."},
    };
    int n = 0;
    for (const auto& c : bad) {
        // The counter gives every case a new directory and with it a new asset id.
        const AssetId id = load_dataset("bad" + std::to_string(n++), c.json);
        EXPECT_EQ(db().get_entry(id)->status, EAssetStatus::Failed) << c.json;
        EXPECT_EQ(db().get_entry(id)->result, EAssetResult::InvalidData) << c.json;
        const std::vector<std::string> lines = log().take();
        EXPECT_EQ(lines, std::vector<std::string>{error_line(c.message)}) << c.json;
    }
    const std::string file = mTemp.write("plain.txt", "x");
    const DataBuffer empty{};
    // A path to a plain file counts as invalid data, whereas an existing directory without the
    // JSON file, tried next, counts as not found.
    AssetId id = db().create_asset(file.c_str(), EAssetType::CapturedDataset, &empty, 0, true);
    EXPECT_EQ(db().get_entry(id)->result, EAssetResult::InvalidData);
    EXPECT_TRUE(log().only(error_line("Captured dataset URI is not a valid directory: " + file)));
    std::filesystem::create_directories(mTemp.path("empty"));
    id = db().create_asset(mTemp.path("empty").c_str(), EAssetType::CapturedDataset, &empty, 0, true);
    EXPECT_EQ(db().get_entry(id)->result, EAssetResult::URINotFound);
    EXPECT_TRUE(log().only(error_line("Failed to read transforms JSON: " + mTemp.path("empty") + "/transforms.json")));
}

TEST_F(CapturedDatasets, written_file_keeps_order_rows_and_no_camera_model) {
    CapturedDataset d(heap());
    d.flX = 500;
    d.w = 640;
    // Set on purpose, so that its absence from the written text shows the writer leaving it out
    // and not merely an empty member.
    d.cameraModel = String(heap(), "OPENCV");
    CapturedDatasetFrame& f = d.frames.emplace_back();
    f.filePath = String(heap(), "images/0.png");
    f.sharpness = 2;
    // Fills the column layout so that the file's rows count upwards. Index 4 is row 0, column 1
    // and gets 0 * 4 + 1 + 1 = 2, the second number of the first row.
    for (int i = 0; i < 16; ++i) f.transformMatrix[i] = float((i % 4) * 4 + i / 4 + 1);  // rows 1..4, 5..8 ...
    ASSERT_TRUE(write_transforms_json(d, mTemp.path().c_str()));
    const std::string text = read(mTemp.path("transforms.json"));
    EXPECT_EQ(text.find("camera_model"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const char* order[] = {"\"camera_angle_x\"", "\"camera_angle_y\"", "\"fl_x\"", "\"fl_y\"", "\"k1\"", "\"k2\"",
                           "\"k3\"", "\"k4\"", "\"p1\"", "\"p2\"", "\"is_fisheye\"", "\"cx\"", "\"cy\"", "\"w\"",
                           "\"h\"", "\"aabb_scale\"", "\"frames\"", "\"file_path\"", "\"sharpness\"",
                           "\"transform_matrix\""};
    size_t at = 0;
    for (const char* key : order) {
        // Each search starts where the previous key was found, so a key that is present but
        // written too early fails. The quotes belong to the key, which keeps "w" or "h" from
        // matching inside a longer name.
        const size_t found = text.find(key, at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    // Pins the start of the text: a four-space indent, bare '\n' line ends, and a zero written as
    // 0.0 so that it still reads as a real number.
    EXPECT_EQ(text.rfind("{\n    \"camera_angle_x\": 0.0,\n", 0), 0u);
    // Read back: the same numbers in the same places.
    std::vector<uint8_t> bytes(text.begin(), text.end());
    // The parser receives a pointer without a length, so the copied bytes need a terminating zero.
    bytes.push_back(0);
    CapturedDataset back(heap());
    {
        // The parser's working memory comes from this scope and is given up at its end. The
        // dataset itself was built on the heap, which is why it can be compared after the scope
        // closes.
        ScratchScope scope;
        EXPECT_EQ(parse_transforms_json(reinterpret_cast<const char*>(bytes.data()), back, *scope.allocator()),
                  EAssetResult::Success);
    }
    // Drops whatever the parse logged, so that the check for a non-empty log further down can be
    // satisfied only by the failed write.
    log().take();
    ASSERT_EQ(back.frames.size(), 1u);
    EXPECT_EQ(back.flX, 500.0f);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(back.frames[0].transformMatrix[i], f.transformMatrix[i]);
    EXPECT_STREQ(back.frames[0].filePath.c_str(), "images/0.png");

    // A failed write says so and leaves the old file whole.
    EXPECT_FALSE(write_transforms_json(d, mTemp.path("missing/dir").c_str()));
    EXPECT_FALSE(log().empty());
    // A directory occupies the file's own name here, so the target directory exists but the file
    // cannot be put in place.
    std::filesystem::create_directories(mTemp.path("blocked/transforms.json"));
    EXPECT_FALSE(write_transforms_json(d, mTemp.path("blocked").c_str()));
    log().take();
}

// All these numbers fit a double but exceed the largest float, about 3.4028e38, so the check has
// to happen when the value is narrowed. Frame numbers in the messages count from 0: the empty
// object is frame 0 and the bad sharpness belongs to frame 1.
TEST_F(CapturedDatasets, numbers_beyond_a_float_are_refused_naming_the_file_and_member) {
    // Finite in the text, infinite as a float: the writer could never write them back.
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"fl_x": 1e39})", "\"fl_x\" is 1e+39, beyond the range of a float."},
        {R"({"w": 640, "cy": -1e300})", "\"cy\" is -1e+300, beyond the range of a float."},
        {R"({"frames": [{}, {"sharpness": 4e38}]})", "\"sharpness\" of frame 1 is 4e+38, beyond the range of a float."},
        {R"({"frames": [{"transform_matrix": [[1, 2], [3, -5e38]]}]})",
         "\"transform_matrix\" of frame 0 is -5e+38, beyond the range of a float."},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string dir = "inf" + std::to_string(n++);
        const AssetId id = load_dataset(dir, c.json);
        EXPECT_EQ(db().get_entry(id)->status, EAssetStatus::Failed) << c.json;
        EXPECT_EQ(db().get_entry(id)->result, EAssetResult::InvalidData) << c.json;
        EXPECT_EQ(log().take(), std::vector<std::string>{error_line(mTemp.path(dir) + "/transforms.json: " + c.message)})
            << c.json;
    }
    // The largest float itself is kept.
    const AssetId id = load_dataset("max", R"({"fl_x": 3.4028234663852886e38})");
    ASSERT_EQ(db().get_entry(id)->status, EAssetStatus::Ready);
    EXPECT_EQ(dataset(id).flX, 3.4028235e38f);
    log().take();
}

TEST_F(CapturedDatasets, written_datasets_read_back_equal) {
    // Each dataset is written, read back and compared field by field, bit for bit; the text of the
    // read dataset is the text that was written.
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below can capture nothing; they take the
        // allocator from the dataset they are given.
        void (*fill)(CapturedDataset& d);
    };
    const Case cases[] = {
        {"defaults", [](CapturedDataset&) {}},
        {"every_member_and_awkward_floats",
         [](CapturedDataset& d) {
             // Values that a careless number format would change: fractions with no exact binary
             // form, a negative zero, a subnormal (1e-40), the largest float and the smallest
             // normal one. 16777217 is 2^24 + 1, which a float already rounds to 16777216 here.
             const float awkward[] = {0.1f, 1.0f / 3.0f, -0.0f, 1e-40f, 3.4028235e38f, -1.17549435e-38f, 16777217.0f};
             float* fields[] = {&d.cameraAngleX, &d.cameraAngleY, &d.flX, &d.flY, &d.k1, &d.k2, &d.k3, &d.k4,
                                &d.p1, &d.p2, &d.cx, &d.cy, &d.w, &d.h, &d.aabbScale};
             // Fifteen members share seven values, and the divisor rises by one with each pass
             // through them. Members 0, 7 and 14 get 0.1, 0.1 / 2 and 0.1 / 3, so mixing them up
             // would show.
             for (uint32_t i = 0; i < 15; ++i) *fields[i] = awkward[i % 7] / float(i / 7 + 1);
             d.isFisheye = true;
             for (uint32_t f = 0; f < 3; ++f) {
                 CapturedDatasetFrame& frame = d.frames.emplace_back();
                 frame.filePath = String(*d.allocator, "images/frame.png");
                 frame.sharpness = awkward[f];
                 for (uint32_t i = 0; i < 16; ++i) frame.transformMatrix[i] = awkward[(i + f) % 7] - float(i);
             }
         }},
        {"paths_with_nul",
         [](CapturedDataset& d) {
             // The length is given explicitly because the text holds a zero byte: 'a', the zero
             // and "b.png" make 7, where a count up to the terminator would stop at 1.
             d.frames.emplace_back().filePath = String(*d.allocator, "a\0b.png", 7);
             d.frames.emplace_back().filePath = String(*d.allocator, "\0", 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedDataset d(heap());
        c.fill(d);
        const std::string dir = mTemp.path(c.name);
        // Made here because write_transforms_json expects its directory to exist.
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(write_transforms_json(d, dir.c_str()));
        const std::string text = read(dir + "/transforms.json");
        CapturedDataset back(heap());
        {
            ScratchScope scope;
            // No length is passed, so a raw zero byte in the text would end the document early;
            // the zeros in the paths must have been escaped by the writer.
            ASSERT_EQ(parse_transforms_json(text.c_str(), back, *scope.allocator()), EAssetResult::Success);
        }
        log().take();
        // Names the same fifteen members as the filling list above. A new float member has to be
        // added to both, or it goes unchecked.
        const float CapturedDataset::* fields[] = {
            &CapturedDataset::cameraAngleX, &CapturedDataset::cameraAngleY, &CapturedDataset::flX, &CapturedDataset::flY,
            &CapturedDataset::k1, &CapturedDataset::k2, &CapturedDataset::k3, &CapturedDataset::k4, &CapturedDataset::p1,
            &CapturedDataset::p2, &CapturedDataset::cx, &CapturedDataset::cy, &CapturedDataset::w, &CapturedDataset::h,
            &CapturedDataset::aabbScale};
        // Compares bytes because == treats 0.0 and -0.0 as equal and would miss a lost sign.
        for (auto field : fields) EXPECT_EQ(std::memcmp(&(back.*field), &(d.*field), 4), 0);
        EXPECT_EQ(back.isFisheye, d.isFisheye);
        // Ends the test on a mismatch, since the loop indexes both lists by the length of one.
        ASSERT_EQ(back.frames.size(), d.frames.size());
        for (uint32_t f = 0; f < d.frames.size(); ++f) {
            const CapturedDatasetFrame& a = back.frames[f];
            const CapturedDatasetFrame& b = d.frames[f];
            // Built from pointer and length, so the comparison goes past zero bytes inside a path.
            EXPECT_EQ(std::string(a.filePath.c_str(), a.filePath.length()), std::string(b.filePath.c_str(), b.filePath.length()));
            EXPECT_EQ(std::memcmp(&a.sharpness, &b.sharpness, 4), 0);
            EXPECT_EQ(std::memcmp(a.transformMatrix, b.transformMatrix, sizeof a.transformMatrix), 0);
        }
        // Writes over the first file from the dataset that was read. Identical text shows that
        // formatting is stable and does not drift with repeated saves.
        ASSERT_TRUE(write_transforms_json(back, dir.c_str()));
        EXPECT_EQ(read(dir + "/transforms.json"), text);
    }
}

TEST_F(CapturedDatasets, saving_creates_the_directory_and_refuses_other_kinds) {
    CapturedDataset d(heap());
    // Unlike write_transforms_json, this call makes the missing directories itself, both levels of
    // them.
    ASSERT_TRUE(save_captured_dataset(d, mTemp.path("new/deep").c_str()));
    EXPECT_TRUE(std::filesystem::exists(mTemp.path("new/deep/transforms.json")));
    // Any type the saver does not support must be turned away before a file appears. The log may
    // hold only this one error, so the successful save before it has to stay silent.
    d.type = 1;
    EXPECT_FALSE(save_captured_dataset(d, mTemp.path("other").c_str()));
    EXPECT_TRUE(log().only(error_line("Unsupported dataset type for saving: 1")));
    EXPECT_FALSE(std::filesystem::exists(mTemp.path("other/transforms.json")));
}

}  // namespace
