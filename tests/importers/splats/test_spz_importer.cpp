/*
 * Checks the SPZ importer by decoding gzip fixtures and comparing the splats with values worked
 * out again here from the same raw bytes. The tables hold the stored bytes of four points, sh_byte
 * repeats the harmonics pattern, and expect_points turns both into expected floats for a given
 * version, degree and fixed-point precision. The tests move from whole files to single decoders,
 * then to input that must be refused: bad headers, cut streams and oversized inflation. Captured
 * log lines show which check stopped an import.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <string>

#include "importers/splats/spz_importer.h"
#include "splat_test.h"

using namespace qel;
using qel::test::CaptureLogger;
using qel::test::ExactBlock;
using qel::test::read_fixture;

namespace {

class SpzImporterTest : public qel::test::SplatTest {
protected:
    // Inside a test, plain import means this member, which takes a fixture name. Tests that
    // already hold the bytes must write spz_importer::import in full.
    bool import(const std::string& name, GaussianFieldData& field) {
        return qel::test::import_fixture(&spz_importer::import, name, field);
    }
};

// The four points of make_fixtures.py's spz_points.
const float kPositions[4][3] = {{-1.0f, -8388608.0f, 8388607.0f}, {1.0f, 256.0f, 65536.0f}, {0.0f, 16.0f, -16.0f},
                                {4660.0f, -4660.0f, 0.0f}};
const uint8_t kAlpha[4] = {255, 0, 128, 51};
// Through (c / 255 - 0.5) / 0.15 a stored 0 becomes about -3.33 and 255 about 3.33, so the table
// reaches both ends of the range.
const uint8_t kColor[4][3] = {{128, 0, 255}, {0, 0, 0}, {255, 255, 255}, {51, 102, 153}};
// A stored s means exp(s / 16 - 10): 160 gives exp(0) = 1 and 176 gives e.
const uint8_t kScale[4][3] = {{160, 160, 160}, {0, 255, 176}, {144, 160, 168}, {10, 20, 30}};
// Version 2 stores x, y and z and derives w. Points 1 and 2 are the edge cases: bytes 255 and 0
// map to 1 and -1, the squares sum past 1, and w has to be clamped to 0.
const uint8_t kRotV2[4][3] = {{128, 128, 128}, {255, 127, 0}, {0, 0, 0}, {200, 50, 100}};
// Version-3 words from a file of the format's reference writer, with their (x, y, z, w).
const uint32_t kRotV3[4] = {0x04AA50DE, 0x4523D6A4, 0xA9C138E9, 0xC4A250DE};
// Worked example for 0x04AA50DE: the top two bits are 0, so x is the component to rebuild. The low
// ten bits are 222, and 222 / 511 * 0.7071 gives w = 0.3072; the next ten hold a sign bit and 148,
// giving z = -0.2048; the next hold 74, giving y = 0.1024. Then x = sqrt(1 - 0.1468) = 0.9237.
const float kRotV3Xyzw[4][4] = {{0.9237f, 0.1024f, -0.2048f, 0.3072f},
                                {0.1135f, 0.9059f, 0.3390f, -0.2269f},
                                {-0.2159f, 0.1079f, 0.9153f, 0.3224f},
                                {0.1024f, 0.2048f, 0.3072f, 0.9237f}};

// k counts bytes within one point, three per coefficient, so k % 3 is the colour channel. Point 0
// gets the edge values 128, 0 and 255 in its three channels; the others get a pattern that differs
// by point and position, so swapped data shows up. Point 1 starts at 37, then 48.
uint8_t sh_byte(uint32_t point, uint32_t k) {
    if (point == 0) return uint8_t(k % 3 == 0 ? 128 : k % 3 == 1 ? 0 : 255);
    return uint8_t((point * 37 + k * 11) % 256);
}

// Recomputes each splat from the tables. The fatal size check returns from this helper alone, not
// from the calling test, but it does keep the loop from indexing missing splats.
void expect_points(const GaussianFieldData& field, uint32_t version, uint32_t degree, uint32_t fbits,
                   const std::string& file) {
    ASSERT_EQ(field.mSplats.size(), 4u) << file;
    // Coefficients per degree without the constant term, which comes from the colour bytes:
    // (degree + 1) squared, minus 1.
    const uint32_t coefficients[4] = {0, 3, 8, 15};
    for (uint32_t i = 0; i < 4; ++i) {
        const GaussianSplat& g = field.mSplats[i];
        const std::string at = file + " point " + std::to_string(i);
        // The table holds the raw 24-bit integers. Those fit a float exactly and the divisor is a
        // power of two, so exact equality is fair: with 12 fractional bits a raw 256 becomes
        // 0.0625.
        for (uint32_t a = 0; a < 3; ++a) EXPECT_EQ(g.position[a], kPositions[i][a] / float(1u << fbits)) << at;
        EXPECT_EQ(g.opacity, float(kAlpha[i]) / 255.0f) << at;
        for (uint32_t a = 0; a < 3; ++a) EXPECT_EQ(g.scale[a], std::exp(float(kScale[i][a]) * 0.0625f - 10.0f)) << at;
        for (uint32_t c = 0; c < 3; ++c) {
            EXPECT_EQ((&g.sh[0].x)[c], float_to_half((float(kColor[i][c]) / 255.0f - 0.5f) / 0.15f)) << at;
        }
        for (uint32_t k = 0; k < 15; ++k) {
            for (uint32_t c = 0; c < 3; ++c) {
                // Slots above the file's degree must be zero, not left over: at degree 1, slots 4
                // to 15 are expected to be 0.
                const float expected = k < coefficients[degree] ? (float(sh_byte(i, 3 * k + c)) - 128.0f) / 128.0f : 0.0f;
                EXPECT_EQ((&g.sh[k + 1].x)[c], float_to_half(expected)) << at << " slot " << k + 1;
            }
        }
        float q[4];
        if (version == 2) {
            const float x = kRotV2[i][0] / 127.5f - 1, y = kRotV2[i][1] / 127.5f - 1, z = kRotV2[i][2] / 127.5f - 1;
            // Rounding or extreme bytes can push the radicand below zero; without fmax the
            // expected w would be NaN. The division by len below then restores unit length, which
            // the clamped case lacks.
            const float w = std::sqrt(std::fmax(0.0f, 1 - x * x - y * y - z * z));
            const float len = std::sqrt(x * x + y * y + z * z + w * w);
            q[0] = x / len, q[1] = y / len, q[2] = z / len, q[3] = w / len;
        } else {
            std::memcpy(q, kRotV3Xyzw[i], sizeof q);
        }
        // Version 3 is compared with a table rounded to four decimals, hence the wider tolerance.
        for (uint32_t c = 0; c < 4; ++c) EXPECT_NEAR(g.rotation[c], q[c], version == 2 ? 1e-6f : 1e-3f) << at << " rot " << c;
        EXPECT_EQ(g.instanceIndex, 0u);
    }
}

}  // namespace

TEST_F(SpzImporterTest, both_versions_and_every_degree_decode_each_point) {
    for (uint32_t version : {2u, 3u}) {
        for (uint32_t degree = 0; degree <= 3; ++degree) {
            const std::string file = "v" + std::to_string(version) + "_d" + std::to_string(degree) + ".spz";
            GaussianFieldData field(heap());
            CaptureLogger log;
            ASSERT_TRUE(import(file, field)) << file;
            EXPECT_TRUE(log.empty()) << file;
            expect_points(field, version, degree, 0, file);
        }
        // The degree-3 points again, now with 12 fractional bits: the same integers must come out
        // 4096 times smaller.
        const std::string file = "v" + std::to_string(version) + "_f12.spz";
        GaussianFieldData field(heap());
        ASSERT_TRUE(import(file, field));
        expect_points(field, version, 3, 12, file);
    }
}

TEST_F(SpzImporterTest, edge_bytes_decode_to_their_documented_values) {
    GaussianFieldData field(heap());
    ASSERT_TRUE(import("v2_d3.spz", field));
    const GaussianSplat& g = field.mSplats[0];
    EXPECT_EQ(g.position.x, -1.0f);         // FF FF FF
    EXPECT_EQ(g.position.y, -8388608.0f);   // 00 00 80
    EXPECT_EQ(g.position.z, 8388607.0f);    // FF FF 7F
    EXPECT_EQ(g.scale.x, 1.0f);             // 160
    EXPECT_EQ(g.opacity, 1.0f);             // 255
    EXPECT_NEAR(half_to_float(g.sh[0].x), 0.0131f, 1e-3f);    // colour 128
    EXPECT_NEAR(half_to_float(g.sh[0].y), -3.3333f, 2e-3f);   // colour 0
    EXPECT_EQ(half_to_float(g.sh[1].x), 0.0f);                // SH 128
    EXPECT_EQ(half_to_float(g.sh[1].y), -1.0f);               // SH 0
    EXPECT_EQ(half_to_float(g.sh[1].z), 0.9921875f);          // SH 255
    EXPECT_GE(g.rotation.w, 0.0f);
}

TEST_F(SpzImporterTest, version_3_rotation_words_hold_x_y_z_w) {
    for (uint32_t i = 0; i < 4; ++i) {
        uint8_t word[4];
        std::memcpy(word, &kRotV3[i], 4);
        const quaternion q = spz_importer::decode_rotation_v3(word, 0);
        for (uint32_t c = 0; c < 4; ++c) EXPECT_NEAR(q[c], kRotV3Xyzw[i][c], 1e-3f) << std::hex << kRotV3[i];
    }
    // Largest index 0 and three zero fields: x = 1.
    const uint8_t zero[8] = {};
    // Index 1 selects the second four-byte word, which is why the buffer holds eight bytes.
    const quaternion q = spz_importer::decode_rotation_v3(zero, 1);
    EXPECT_EQ(q.x, 1.0f);
    EXPECT_EQ(q.y, 0.0f);
    EXPECT_EQ(q.z, 0.0f);
    EXPECT_EQ(q.w, 0.0f);
    // Three fields of full magnitude leave a negative radicand: version 3 does not clamp it.
    const uint32_t malformed = 0x1FFu | 0x1FFu << 10 | 0x1FFu << 20;
    uint8_t malformedBytes[4];
    std::memcpy(malformedBytes, &malformed, 4);
    // The top two bits of the word are 0, so x is the rebuilt component. Each field decodes to
    // about 0.7071, the squares sum to 1.5, and the root of -0.5 is NaN.
    EXPECT_TRUE(std::isnan(spz_importer::decode_rotation_v3(malformedBytes, 0).x));
    const uint8_t v2Bytes[3] = {255, 255, 255};  // version 2 clamps: w = 0
    EXPECT_EQ(spz_importer::decode_rotation_v2(v2Bytes).w, 0.0f);
    EXPECT_TRUE(spz_importer::is_supported_version(2) && spz_importer::is_supported_version(3));
    EXPECT_FALSE(spz_importer::is_supported_version(1) || spz_importer::is_supported_version(4) ||
                 spz_importer::is_supported_version(0));
}

TEST_F(SpzImporterTest, empty_and_longer_streams_are_accepted) {
    GaussianFieldData none(heap());
    EXPECT_TRUE(import("n0.spz", none));
    EXPECT_EQ(none.mSplats.size(), 0u);
    GaussianFieldData longer(heap());
    ASSERT_TRUE(import("long.spz", longer));  // several inflate steps
    ASSERT_EQ(longer.mSplats.size(), 60000u);
    // Point 59999's alpha byte is 59999 % 256.
    EXPECT_EQ(longer.mSplats[59999].opacity, float(59999 % 256) / 255.0f);
}

TEST_F(SpzImporterTest, header_checks_report_in_order_and_leave_the_field) {
    // The sizes in the messages are a 16-byte header plus 65 bytes per point for version 3 at
    // degree 3. short_body.spz needs 16 + 5 * 65 = 341 but holds four points, 276. huge_n.spz
    // needs 16 + 4294967295 * 65, which overflows 32 bits, so the size must be computed in 64.
    const struct {
        const char* file;
        std::string message;
    } cases[] = {
        {"truncated.spz", "Failed to decompress gzip data."},
        {"not_gzip.spz", "Failed to decompress gzip data."},
        {"header_small.spz", "Decompressed data too small for header."},
        {"bad_magic.spz", "Invalid SPZ magic number."},
        {"v4_d5.spz", "Unsupported SPZ version: 4"},
        {"v1.spz", "Unsupported SPZ version: 1"},
        {"d4.spz", "The importer only supports up to 3 bands of spherical harmonics: 4."},
        {"f24.spz", "Invalid fractional bits: 24"},
        {"short_body.spz", "Decompressed data too small: expected 341 bytes, got 276."},
        {"huge_n.spz", "Decompressed data too small: expected 279172874191 bytes, got 16."},
        // Inflation stops at the size the header declares: nothing is inflated beyond it.
        {"trailing.spz", "Failed to decompress gzip data."},
        {"one_point_bomb.spz", "Failed to decompress gzip data."},
    };
    for (const auto& c : cases) {
        GaussianFieldData field(heap());
        // Two splats with a marked opacity stand in for earlier contents; a refused file must
        // neither resize nor overwrite them.
        field.mSplats.resize(2);
        field.mSplats[1].opacity = 0.25f;
        CaptureLogger log;
        EXPECT_FALSE(import(c.file, field)) << c.file;
        EXPECT_TRUE(log.only("[WARNING][SPZ Importer] " + c.message)) << c.file;
        ASSERT_EQ(field.mSplats.size(), 2u) << c.file;
        EXPECT_EQ(field.mSplats[1].opacity, 0.25f);
    }
}

TEST_F(SpzImporterTest, every_truncation_of_the_gzip_stream_fails_cleanly) {
    const std::vector<uint8_t> bytes = read_fixture("v3_d3.spz");
    CaptureLogger log;
    // The full length is left out, since the whole stream imports.
    for (size_t length = 0; length < bytes.size(); ++length) {
        ExactBlock block(bytes, length);
        GaussianFieldData field(heap());
        EXPECT_FALSE(spz_importer::import(block.data, block.size, &field)) << length;
        EXPECT_EQ(field.mSplats.size(), 0u);
    }
}

TEST_F(SpzImporterTest, inflation_stops_at_its_cap) {
    const std::vector<uint8_t> bomb = read_fixture("bomb.gz");
    ASSERT_LT(bomb.size(), 1u << 20);
    ExactBlock block(bomb);
    Vector<char> out(heap());
    // The cap of 16 MiB is a quarter of what the stream inflates to. Reaching it is a failure that
    // leaves out empty, not a partial result, so the next call can reuse the vector.
    EXPECT_FALSE(inflate_gzip(block.data, block.size, out, 16u << 20));
    EXPECT_EQ(out.size(), 0u);
    ASSERT_TRUE(inflate_gzip(block.data, block.size, out));
    EXPECT_EQ(out.size(), 64u << 20);
    // Through the importer the zeros fail the magic check; nothing else is touched.
    GaussianFieldData field(heap());
    CaptureLogger log;
    EXPECT_FALSE(spz_importer::import(block.data, block.size, &field));
    EXPECT_TRUE(log.only("[WARNING][SPZ Importer] Invalid SPZ magic number."));
}

TEST_F(SpzImporterTest, one_thread_and_all_cores_decode_identically) {
    const int previous = omp_get_max_threads();
    omp_set_num_threads(1);
    GaussianFieldData single(heap());
    const bool singleOk = import("long.spz", single);
    omp_set_num_threads(omp_get_num_procs());
    GaussianFieldData all(heap());
    const bool allOk = import("long.spz", all);
    // Restored before the first ASSERT, because a failed ASSERT returns at once and would leave
    // later tests with the changed thread count.
    omp_set_num_threads(previous);
    ASSERT_TRUE(singleOk && allOk);
    ASSERT_EQ(single.mSplats.size(), all.mSplats.size());
    // Compares raw bytes, so the two runs must agree bit for bit and not just within a tolerance.
    EXPECT_EQ(std::memcmp(single.mSplats.data(), all.mSplats.data(), uint64_t(all.mSplats.size()) * sizeof(GaussianSplat)), 0);
}
