/*
 * Checks LDBN against its definition, its statistics and its GPU copies. One helper recomputes a
 * sample from the public tables, and sample() must return exactly the same float. Other tests
 * measure how evenly the tables are spread, feed init() missing or wrong-sized files, and compare
 * uploaded buffers byte for byte with the host arrays. Each LDBN must pass through init() before a
 * table is read, and upload() comes after that, with a real device.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <random>

#include "asset_system/db/ldbn.h"
#include "gpu_asset_test.h"
#include "support/temp_dir.h"

using namespace qel;
using qel::test::TempDir;

namespace {

class LdbnTest : public test::GpuAssetTest {
protected:
    // The tests build LDBN straight on the heap and use no asset database, so the asset system
    // stays off.
    bool start_with_system() const override { return false; }
};

// The sampling rule written out again from its definition.
float reference_sample(const LDBN& ldbn, uint32_t spp, uint32_t x, uint32_t y, uint32_t i, uint32_t dim) {
    const uint32_t k = LDBN::spp_index(int32_t(spp));
    // The mask clears bit 0 and wraps at 128, so an even dimension and the odd one after it share
    // an x/y offset pair: 11 uses entries 10 and 11, and 130 uses 2 and 3.
    const uint32_t p = dim & 126u;
    const uint32_t u = (uint32_t(ldbn.offsets()[p]) + x) & 127u;
    const uint32_t v = (uint32_t(ldbn.offsets()[p + 1]) + y) & 127u;
    // A level holds 128 * 128 cells of two keys, 32768 in all, with u as the major axis; the low
    // bit of dim picks the key within the cell.
    const uint32_t key = ldbn.scrambling_keys()[k * 32768 + (u * 128 + v) * 2 + (dim & 1u)];
    uint32_t s = i & 4095u;
    if (dim / 10 > 0) {
        const uint32_t h = (dim / 10) * 0x9E3779B1u;
        // XOR with a constant only reorders the 4096 indices, so each block of ten dimensions
        // still visits every row once.
        s = (i ^ h ^ (h >> 16)) & 4095u;
    }
    // The key becomes a shift between 0 and 1, and fmod wraps the sum: 0.75 + 0.5 gives 0.25.
    return std::fmod(float(key) * 0x1p-32f + ldbn.rank1()[s * 10 + dim % 10], 1.0f);
}

void write_bytes(const std::string& path, size_t size) {
    std::ofstream file(path, std::ios::binary);
    std::vector<char> bytes(size, 1);
    file.write(bytes.data(), std::streamsize(size));
}

}  // namespace

TEST_F(LdbnTest, spp_index_picks_the_nearest_power_ties_to_the_smaller) {
    // 6 is midway between 4 and 8 and stays at level 2; 192 is midway between 128 and 256 and
    // stays at 7. Counts below 1 clamp to level 0, counts above 256 to level 8.
    const std::pair<int32_t, uint32_t> cases[] = {{-5, 0}, {0, 0}, {1, 0},   {2, 1},   {3, 1},    {5, 2},
                                                  {6, 2},  {7, 3}, {12, 3},  {24, 4},  {192, 7},  {256, 8},
                                                  {1000, 8}};
    for (auto [spp, level] : cases) EXPECT_EQ(LDBN::spp_index(spp), level) << spp;
}

TEST_F(LdbnTest, tables_load_offsets_follow_the_seed_and_sampling_matches_the_rule) {
    LDBN ldbn(heap());
    ldbn.init(nullptr, QEL_ASSETS_DIR);
    EXPECT_EQ(problems(), std::vector<std::string>{});
    std::mt19937 twister(666);
    for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(ldbn.offsets()[i], int32_t(twister() & 127u)) << i;

    // The inputs cross each wrap: dimensions 9 to 11 pass the ten stored columns, 130 the 128
    // offsets, sample 5000 the 4096 rows, and y from 300 the tile.
    for (uint32_t dim : {0u, 3u, 9u, 10u, 11u, 25u, 127u, 130u}) {
        for (uint32_t spp : {1u, 6u, 24u, 256u}) {
            for (uint32_t i : {0u, 1u, 77u, 4095u, 5000u}) {
                const float value = ldbn.sample(spp, 5 + dim, 300 + i, i, dim);
                EXPECT_EQ(value, reference_sample(ldbn, spp, 5 + dim, 300 + i, i, dim)) << dim << " " << spp << " " << i;
                EXPECT_GE(value, 0.0f);
                EXPECT_LT(value, 1.0f);
            }
        }
    }
    // Dimensions of the first ten read the sample index unchanged; above, it is permuted.
    EXPECT_EQ(ldbn.sample(1, 0, 0, 5, 3) - reference_sample(ldbn, 1, 0, 0, 5, 3), 0.0f);
    bool permuted = false;
    for (uint32_t i = 0; i < 16; ++i) permuted |= ldbn.sample(1, 0, 0, i, 10) != ldbn.sample(1, 0, 0, i, 0);
    EXPECT_TRUE(permuted);
}

TEST_F(LdbnTest, rank1_strata_are_full_and_key_tiles_are_uniform_blue_noise) {
    LDBN ldbn(heap());
    ldbn.init(nullptr, QEL_ASSETS_DIR);
    // Each rank-1 dimension puts exactly one value in each 1/4096 cell.
    for (uint32_t d = 0; d < 10; ++d) {
        std::vector<int> cells(4096, 0);
        for (uint32_t s = 0; s < 4096; ++s) {
            const float v = ldbn.rank1()[s * 10 + d];
            ASSERT_GE(v, 0.0f);
            ASSERT_LT(v, 1.0f);
            // The range assertions above guard this index, as a value of 1.0 would land in cell
            // 4096, past the end.
            ++cells[uint32_t(v * 4096.0f)];
        }
        for (int c : cells) ASSERT_EQ(c, 1) << "dimension " << d;
    }
    // Each key plane: a flat histogram, and at the lowest frequencies (0 < |f| <= 4 cycles per
    // tile) a small fraction of the power white noise has there (its mean is N * variance).
    std::mt19937 white(1);
    auto low_power = [](const std::vector<double>& plane) {
        double mean = 0.0;
        for (double v : plane) mean += v;
        mean /= double(plane.size());
        double power = 0.0;
        int count = 0;
        for (int fy = -4; fy <= 4; ++fy) {
            for (int fx = -4; fx <= 4; ++fx) {
                // Frequency zero is only the mean. The radius is inclusive, so (4, 0) counts and
                // (3, 3), with 18, does not.
                if ((fx == 0 && fy == 0) || fx * fx + fy * fy > 16) continue;
                std::complex<double> sum = 0.0;
                for (int y = 0; y < 128; ++y) {
                    for (int x = 0; x < 128; ++x) {
                        const double phase = -2.0 * M_PI * (fx * x + fy * y) / 128.0;
                        sum += (plane[size_t(y * 128 + x)] - mean) * std::complex<double>(std::cos(phase), std::sin(phase));
                    }
                }
                power += std::norm(sum);
                ++count;
            }
        }
        return power / count;
    };
    std::vector<double> noise(16384);
    for (double& v : noise) v = double(white()) / 4294967296.0;
    const double whitePower = low_power(noise);
    // 16384 / 12 is about 1365, so the yardstick must exceed about 683 before the planes are
    // measured against it.
    EXPECT_GT(whitePower, 16384.0 / 12.0 * 0.5);  // white noise sits near N / 12
    for (uint32_t level : {0u, 4u, 8u}) {
        for (uint32_t parity = 0; parity < 2; ++parity) {
            std::vector<double> plane(16384);
            std::vector<int> histogram(16, 0);
            for (uint32_t cell = 0; cell < 16384; ++cell) {
                const uint32_t key = ldbn.scrambling_keys()[level * 32768 + cell * 2 + parity];
                plane[cell] = double(key) / 4294967296.0;
                // The top four bits choose one of 16 bins, so a flat plane has 16384 / 16 = 1024
                // keys in each.
                ++histogram[key >> 28];
            }
            for (int h : histogram) EXPECT_NEAR(h, 1024, 60) << "level " << level;
            EXPECT_LT(low_power(plane), whitePower * 0.1) << "level " << level << " parity " << parity;
        }
    }
}

TEST_F(LdbnTest, missing_and_wrong_sized_files_are_reported_zeroed_or_cut) {
    TempDir dir;
    {
        LDBN ldbn(heap());
        ldbn.init(nullptr, dir.path().c_str());
        const std::vector<std::string> lines = problems();
        ASSERT_EQ(lines.size(), 10u);
        for (const std::string& line : lines) EXPECT_NE(line.find("Failed to load ldbn data."), std::string::npos) << line;
        for (float v : {ldbn.rank1()[0], ldbn.rank1()[40959]}) EXPECT_EQ(v, 0.0f);
        EXPECT_EQ(ldbn.scrambling_keys()[294911], 0u);
    }
    std::filesystem::create_directories(dir.path("noise"));
    // The table needs 4096 * 10 * 4 = 163840 bytes, so this file is one byte too long.
    write_bytes(dir.path("noise/rank1_sequence.bin"), 163841);
    write_bytes(dir.path("noise/scrambling_key_4spp.bin"), 100);
    LDBN ldbn(heap());
    ldbn.init(nullptr, dir.path().c_str());
    const std::vector<std::string> lines = problems();
    EXPECT_TRUE(logged(lines, "LDBN: buffer had the wrong size /noise/rank1_sequence.bin."));
    EXPECT_TRUE(logged(lines, "LDBN: buffer had the wrong size /noise/scrambling_key_4spp.bin."));
    uint32_t ones;
    // write_bytes fills files with bytes of value 1, so a word read from them is 0x01010101,
    // compared below both as a key and as a float.
    std::memset(&ones, 1, 4);
    float onesFloat;
    std::memcpy(&onesFloat, &ones, 4);
    EXPECT_EQ(ldbn.rank1()[40959], onesFloat);  // the first 163840 bytes, the last one cut
    EXPECT_EQ(ldbn.scrambling_keys()[2 * 32768 + 24], ones);  // 100 bytes: 25 keys, then zeros
    EXPECT_EQ(ldbn.scrambling_keys()[2 * 32768 + 25], 0u);
}

TEST_F(LdbnTest, gpu_buffers_hold_the_host_tables_after_upload) {
    LDBN ldbn(heap());
    ldbn.init(mDevice, QEL_ASSETS_DIR);
    ldbn.upload(mQueue, mCmdb);
    EXPECT_EQ(problems(), std::vector<std::string>{});
    auto same = [&](GraphicsBuffer* buffer, const void* host, uint64_t size) {
        // This leaves only the lambda, so a null buffer is not dereferenced and the remaining
        // buffers are still compared.
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->mSize, size);
        const std::vector<uint8_t> bytes = read_gpu_buffer(buffer, size);
        EXPECT_EQ(std::memcmp(bytes.data(), host, size), 0);
    };
    same(ldbn.rank1_buffer(), ldbn.rank1().data(), 163840);
    same(ldbn.offsets_buffer(), ldbn.offsets().data(), 512);
    for (uint32_t k = 0; k < 9; ++k) same(ldbn.scrambling_key_buffer(1u << k), ldbn.scrambling_keys().data() + k * 32768, 131072);
    // 24 is midway between 16 and 32, and the tie goes to the smaller.
    EXPECT_EQ(ldbn.scrambling_key_buffer(24), ldbn.scrambling_key_buffer(16));
    ldbn.release();
    EXPECT_EQ(ldbn.rank1_buffer(), nullptr);
}
