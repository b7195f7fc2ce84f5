/*
 * Tests the PLY path from file bytes to splats, for ascii and both binary byte orders. PlyReader
 * is used in a fixed order: parse_header, then request to name the wanted properties of an
 * element, then read_body, after which data gives the values. ply_importer::import fills a field
 * with GaussianSplat records, and splat_count needs the header alone. A failed import returns
 * false and leaves no records, with the reason in mFailure for the caller to report. Row limits
 * and error kinds are checked on the reader directly.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "importers/splats/ply_importer.h"
#include "importers/splats/ply_reader.h"
#include "splat_test.h"
#include "support/turkish_locale.h"

using namespace qel;
using qel::test::CaptureLogger;
using qel::test::ExactBlock;
using qel::test::read_fixture;

namespace {

const char* const kFormats[] = {"ascii", "binary_little_endian", "binary_big_endian"};

class PlyImporterTest : public qel::test::SplatTest {
protected:
    // The file bytes are freed when this returns, so the field must not point into them.
    bool import(const std::string& name, GaussianFieldData& field) {
        return qel::test::import_fixture(&ply_importer::import, name, field);
    }
};

// The rest coefficient k of vertex i as make_fixtures.py writes it.
float rest_value(uint32_t i, uint32_t k) { return float(k) * 0.0625f + float(i); }

// Compares bit patterns after rounding the expected value to a half as well, so no tolerance is
// needed for values a half cannot hold exactly.
void expect_half(uint16_t h, float expected, const std::string& what) {
    EXPECT_EQ(h, float_to_half(expected)) << what << ": " << half_to_float(h) << " vs " << expected;
}

// Checks the three vertices of the splat fixtures with U rest coefficients per channel.
void expect_splats(const GaussianFieldData& field, uint32_t u, const std::string& file) {
    // A wrong count ends only this helper, which keeps the indexing below in range; the calling
    // test goes on.
    ASSERT_EQ(field.mSplats.size(), 3u) << file;
    for (uint32_t i = 0; i < 3; ++i) {
        const GaussianSplat& g = field.mSplats[i];
        const std::string at = file + " vertex " + std::to_string(i);
        // (x, y, z) z-up lands at (y, z, x).
        EXPECT_EQ(g.position.x, 2.0f + 10 * i) << at;
        EXPECT_EQ(g.position.y, 3.0f + 10 * i) << at;
        EXPECT_EQ(g.position.z, 1.0f + 10 * i) << at;
        // rot (w, x, y, z): (2, 0, 0, 0), (0, 0, 0, 0), (1, 2, 3, 4).
        const float r = 1.0f / std::sqrt(30.0f);
        // The quaternion is normalised, its x, y, z are reordered like the position, and w goes
        // last: (1, 2, 3, 4) has length sqrt(30) and becomes (3, 4, 2, 1) / sqrt(30). The all-zero
        // one must stay zero, where a plain division by its length would give NaN.
        const float expectedRot[3][4] = {{0, 0, 0, 1}, {0, 0, 0, 0}, {3 * r, 4 * r, 2 * r, 1 * r}};
        for (uint32_t c = 0; c < 4; ++c) EXPECT_NEAR(g.rotation[c], expectedRot[i][c], 1e-6f) << at << " rotation " << c;
        // Logs (0, ln 2, ln 3) land as (2, 3, 1).
        EXPECT_NEAR(g.scale.x, 2.0f, 1e-5f) << at;
        EXPECT_NEAR(g.scale.y, 3.0f, 1e-5f) << at;
        EXPECT_NEAR(g.scale.z, 1.0f, 1e-6f) << at;
        // Opacity goes through a sigmoid, here of the input i: 0 gives 0.5, 1 about 0.731 and 2
        // about 0.881.
        EXPECT_NEAR(g.opacity, 1.0f / (1.0f + std::exp(-float(i))), 1e-6f) << at;
        if (i == 0) {
            EXPECT_EQ(g.opacity, 0.5f);
        }
        expect_half(g.sh[0].x, 0.125f * (i + 1), at + " dc r");
        expect_half(g.sh[0].y, 0.25f * (i + 1), at + " dc g");
        expect_half(g.sh[0].z, 0.5f * (i + 1), at + " dc b");
        for (uint32_t j = 0; j < 15; ++j) {
            const std::string slot = at + " slot " + std::to_string(j + 1);
            if (j < u) {
                // Channel-major: R from 0..U-1, G from U..2U-1, B from 2U..3U-1.
                expect_half(g.sh[j + 1].x, rest_value(i, j), slot);
                // With U = 3, the first slot after the DC term of vertex 1 takes coefficients 0, 3
                // and 6, that is 1.0, 1.1875 and 1.375.
                expect_half(g.sh[j + 1].y, rest_value(i, u + j), slot);
                expect_half(g.sh[j + 1].z, rest_value(i, 2 * u + j), slot);
            } else {
                // Slots above the file's degree must be zero and not leftovers.
                EXPECT_TRUE(g.sh[j + 1].x == 0 && g.sh[j + 1].y == 0 && g.sh[j + 1].z == 0) << slot;
            }
        }
        EXPECT_EQ(g.instanceIndex, 0u);
    }
}

}  // namespace

TEST_F(PlyImporterTest, every_format_and_degree_converts_each_vertex) {
    const struct {
        // f counts the rest coefficients of a vertex and u is the share of one channel, f / 3.
        // Degree d has (d + 1) squared - 1 slots beyond the DC term: 0, 3, 8 and 15.
        uint32_t f, u;
    } degrees[] = {{0, 0}, {9, 3}, {24, 8}, {45, 15}};
    for (const char* format : kFormats) {
        for (const auto& d : degrees) {
            const std::string file = std::string("splat_") + format + "_f" + std::to_string(d.f) + ".ply";
            GaussianFieldData field(heap());
            CaptureLogger log;
            ASSERT_TRUE(import(file, field)) << file;
            EXPECT_TRUE(log.empty()) << file;
            expect_splats(field, d.u, file);
        }
    }
}

TEST_F(PlyImporterTest, rest_count_reads_only_the_leading_full_bands) {
    for (const char* format : kFormats) {
        // f_rest_0..29: U = 8, so only indices 0 to 23 are read.
        GaussianFieldData thirty(heap());
        // 30 / 3 gives 10 per channel, which is cut down to the 8 that fill whole bands. Green
        // then starts at index 8, not 10.
        ASSERT_TRUE(import(std::string("rest30_") + format + ".ply", thirty));
        expect_splats(thirty, 8, std::string("rest30_") + format);
        // f_rest_0..5 then 7..44: F = 6, no rest coefficient.
        GaussianFieldData gap(heap());
        // Counting stops at the missing index 6. Six coefficients give 2 per channel, fewer than
        // the 3 that degree 1 needs, so only the DC term is left.
        ASSERT_TRUE(import(std::string("rest_gap_") + format + ".ply", gap));
        expect_splats(gap, 0, std::string("rest_gap_") + format);
    }
}

TEST_F(PlyImporterTest, empty_vertex_element_gives_no_records) {
    for (const char* format : kFormats) {
        GaussianFieldData field(heap());
        // Records put in beforehand show that the import clears the field even when there is
        // nothing to add.
        field.mSplats.resize(2);
        EXPECT_TRUE(import(std::string("empty_") + format + ".ply", field)) << format;
        EXPECT_EQ(field.mSplats.size(), 0u);
    }
}

TEST_F(PlyImporterTest, missing_or_unusable_data_fails_with_its_reason_no_line_and_no_records) {
    std::vector<std::string> files = {"no_vertex.ply", "no_element.ply", "not_ply.ply"};
    for (const char* format : kFormats) {
        for (const char* stem : {"no_opacity_", "no_rot2_", "double_x_", "huge_count_"}) {
            files.push_back(std::string(stem) + format + ".ply");
        }
    }
    for (const std::string& file : files) {
        GaussianFieldData field(heap());
        field.mSplats.resize(4);
        CaptureLogger log;
        EXPECT_FALSE(import(file, field)) << file;
        EXPECT_TRUE(log.empty()) << file << ": the caller names the file and the reason";
        // Fatal, because the checks below would otherwise build a std::string from a null pointer.
        ASSERT_NE(field.mFailure, nullptr) << file;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (file.rfind("no_opacity_", 0) == 0)
            EXPECT_EQ(std::string(field.mFailure).rfind("the \"vertex\" element lacks a property splats need", 0), 0u);
        if (file.rfind("double_x_", 0) == 0) EXPECT_STREQ(field.mFailure, "a splat property is not a 32-bit float");
        EXPECT_EQ(field.mSplats.size(), 0u) << file;
    }
}

// The count a header declares, from the file's first bytes alone (the body is not needed); a
// header cut short, or bytes that are no PLY header, give none.
TEST_F(PlyImporterTest, splat_count_reads_the_header_alone) {
    const std::vector<uint8_t> bytes = read_fixture("huge_count_binary_little_endian.ply");
    const std::string text(bytes.begin(), bytes.end());
    // The marker with its newline is 11 characters long. If it is absent, npos + 11 wraps round to
    // 10, which the next check rejects.
    const uint32_t headerEnd = uint32_t(text.find("end_header\n") + 11);
    ASSERT_GT(headerEnd, 11u);
    uint32_t count = 0;
    ASSERT_TRUE(ply_importer::splat_count(bytes.data(), headerEnd, &count));
    EXPECT_EQ(count, 4000000000u);
    // No bytes, the first three, and a header lacking just its last newline: that newline still
    // belongs to the header.
    for (uint32_t cut : {0u, 3u, headerEnd - 1}) {
        ExactBlock block(bytes, cut);
        EXPECT_FALSE(ply_importer::splat_count(block.data, block.size, &count)) << cut;
    }
    const std::string notPly = "solid cube\nend_header\n";
    EXPECT_FALSE(ply_importer::splat_count(reinterpret_cast<const uint8_t*>(notPly.data()), uint32_t(notPly.size()), &count));
}

TEST_F(PlyImporterTest, huge_binary_count_fails_before_allocating) {
    // 4e9 vertices of 200-odd bytes over a body of two: the reader refuses before sizing a group.
    const std::vector<uint8_t> bytes = read_fixture("huge_count_binary_little_endian.ply");
    PlyReader reader(heap());
    ASSERT_EQ(reader.parse_header(bytes.data(), uint32_t(bytes.size())), PlyResult::Ok);
    const char* names[] = {"x"};
    uint32_t request = 0;
    // Even one float per vertex comes to 16e9 bytes, more than a 32-bit size can count.
    ASSERT_EQ(reader.request("vertex", names, 1, &request), PlyResult::Ok);
    EXPECT_EQ(reader.read_body(), PlyResult::BadBody);
    // Capacity is checked and not size, since a buffer that was allocated and then cleared could
    // still have kept its memory.
    EXPECT_EQ(reader.data(request).bytes.capacity(), 0u);
}

TEST_F(PlyImporterTest, rows_are_bounded_by_the_input_that_is_left) {
    // Each header is followed by its body; "x" (and "y" where present) of element "v" is requested.
    struct Case {
        const char* name;
        std::string text;
        PlyResult result;
        uint32_t count;  // rows of the request when read
    };
    const std::string bin = "binary_little_endian";
    // Built by count, since a string made from a literal would end at the first zero byte.
    const std::string one(4, '\0');  // one float 0
    // An ascii row with one property needs at least one character, and rows need a separator
    // between them, so two rows take 3 bytes: "1 2" is enough without a final newline, "1 " is one
    // short. Rows of an element without properties take no bytes, so their number meets no limit.
    const Case cases[] = {
        // 4,294,967,295 rows holding nothing read nothing, in no time.
        {"ascii_empty_rows", "ply\nformat ascii 1.0\nelement e 4294967295\nelement v 1\nproperty float x\nend_header\n5\n",
         PlyResult::Ok, 1},
        {"binary_empty_rows",
         "ply\nformat " + bin + " 1.0\nelement e 4294967295\nelement v 1\nproperty float x\nend_header\n" + one,
         PlyResult::Ok, 1},
        // Rows the rest of the text cannot hold are refused before any is read.
        {"ascii_more_rows_than_text", "ply\nformat ascii 1.0\nelement v 4294967295\nproperty float x\nend_header\n1\n",
         PlyResult::BadBody, 0},
        {"ascii_one_byte_short", "ply\nformat ascii 1.0\nelement v 2\nproperty float x\nend_header\n1 ", PlyResult::BadBody,
         0},
        {"ascii_last_token_ends_the_file", "ply\nformat ascii 1.0\nelement v 2\nproperty float x\nend_header\n1 2",
         PlyResult::Ok, 2},
        // No rows, properties requested out of file order.
        {"binary_no_rows_out_of_order",
         "ply\nformat " + bin + " 1.0\nelement v 0\nproperty float y\nproperty float x\nend_header\n", PlyResult::Ok, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The block copies the bytes, so the temporary vector may end with this statement.
        ExactBlock block(std::vector<uint8_t>(c.text.begin(), c.text.end()));
        PlyReader reader(heap());
        ASSERT_EQ(reader.parse_header(block.data, block.size), PlyResult::Ok);
        // Only the last case declares y, and ahead of x, so asking for x and then y reverses the
        // file order.
        const bool two = c.text.find("property float y") != std::string::npos;
        const char* names[] = {"x", "y"};
        uint32_t request = 0;
        ASSERT_EQ(reader.request("v", names, two ? 2 : 1, &request), PlyResult::Ok);
        EXPECT_EQ(reader.read_body(), c.result);
        EXPECT_EQ(reader.data(request).count, c.count);
    }
}

TEST_F(PlyImporterTest, every_truncation_fails_cleanly) {
    for (const char* format : kFormats) {
        const std::vector<uint8_t> bytes = read_fixture(std::string("splat_") + format + "_f45.ply");
        CaptureLogger log;
        for (size_t length = 0; length < bytes.size(); ++length) {
            // Each length gets its own allocation, so that a read just past the cut leaves the
            // block and does not land in the rest of the file.
            ExactBlock block(bytes, length);
            GaussianFieldData field(heap());
            const bool ok = ply_importer::import(block.data, block.size, &field);
            // Binary bodies lose whole values; ascii may still parse when only the final
            // newline or a last digit is cut.
            if (std::string(format) != "ascii" || length + 12 < bytes.size()) {
                EXPECT_FALSE(ok) << format << " cut at " << length;
            }
            if (!ok) {
                EXPECT_EQ(field.mSplats.size(), 0u);
            }
        }
        // What the cuts log is dropped: only the result and the records are judged here.
        log.take();
    }
}

TEST_F(PlyImporterTest, real_meshes_without_splat_properties_are_refused) {
    for (const char* name : {"PLY/pond.0.ply", "PLY/issue623.ply"}) {
        const std::vector<uint8_t> bytes = qel::test::read_path(std::string(QEL_ASSIMP_MODELS_DIR) + "/" + name);
        // An empty input would be refused as well, and the checks below would then prove nothing.
        ASSERT_FALSE(bytes.empty()) << name;
        ExactBlock block(bytes);
        GaussianFieldData field(heap());
        CaptureLogger log;
        EXPECT_FALSE(ply_importer::import(block.data, block.size, &field)) << name;
        EXPECT_TRUE(log.empty()) << name;
        EXPECT_NE(field.mFailure, nullptr) << name;
        EXPECT_EQ(field.mSplats.size(), 0u);
    }
}

TEST_F(PlyImporterTest, reader_reports_each_error_kind) {
    const std::vector<uint8_t> bytes = read_fixture("splat_ascii_f9.ply");
    PlyReader reader(heap());
    const char* none[] = {"x"};
    uint32_t r = 0;
    EXPECT_EQ(reader.request("vertex", none, 1, &r), PlyResult::NoElements);  // before a header
    ASSERT_EQ(reader.parse_header(bytes.data(), uint32_t(bytes.size())), PlyResult::Ok);
    EXPECT_EQ(reader.elements().size(), 3u);
    const char* missing[] = {"x", "w"};
    EXPECT_EQ(reader.request("vertex", missing, 2, &r), PlyResult::MissingProperty);
    const char* list[] = {"vertex_indices"};
    EXPECT_EQ(reader.request("vertex", list, 1, &r), PlyResult::MissingProperty);
    EXPECT_EQ(reader.request("nothing", none, 1, &r), PlyResult::MissingElement);
    // The data of a request has a single type, so properties of different types cannot share one
    // request.
    const char* mixed[] = {"fov", "id"};
    EXPECT_EQ(reader.request("camera", mixed, 2, &r), PlyResult::MixedTypes);
    const char* ids[] = {"id"};
    // The refusals above leave the reader usable: this request is accepted and the body still
    // reads.
    ASSERT_EQ(reader.request("camera", ids, 1, &r), PlyResult::Ok);
    ASSERT_EQ(reader.read_body(), PlyResult::Ok);
    EXPECT_EQ(reader.data(r).type, PlyType::UInt8);
    ASSERT_EQ(reader.data(r).count, 2u);
    EXPECT_EQ(reader.data(r).values()[0], 1u);
    EXPECT_EQ(reader.data(r).values()[1], 2u);
    const uint8_t bad[] = "ply\nformat ascii 1.0\nelement vertex 1\nproperty half x\nend_header\n1\n";
    // sizeof counts the terminating zero of the literal, hence the - 1. The failed parse must also
    // drop the elements of the earlier header.
    EXPECT_EQ(reader.parse_header(bad, sizeof bad - 1), PlyResult::BadHeader);
    EXPECT_TRUE(reader.elements().empty());
}

TEST_F(PlyImporterTest, ascii_numbers_ignore_the_process_locale) {
    // Under a decimal-comma locale "0.125" must still read as 0.125: parsing is locale-free.
    qel::test::ScopedTurkishLocale turkish;  // compiles the locale and points LOCPATH at it
    if (!turkish.ok()) GTEST_SKIP() << "no Turkish locale on this machine";
    // Copied into a string because later setlocale calls may overwrite the returned text.
    const std::string saved = setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(setlocale(LC_NUMERIC, "tr_TR.ISO-8859-9"), nullptr);
    EXPECT_STREQ(localeconv()->decimal_point, ",");
    GaussianFieldData field(heap());
    const bool ok = import("splat_ascii_f9.ply", field);
    // Restored before the result is asserted: a fatal failure returns at once and would leave the
    // comma locale to the tests that follow.
    setlocale(LC_NUMERIC, saved.c_str());
    ASSERT_TRUE(ok);
    expect_splats(field, 3, "ascii under a comma locale");
}
