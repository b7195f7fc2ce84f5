// Writes the blue-noise tables the engine's samplers read from "assets/noise":
//   rank1_sequence.bin          4096 samples x 10 dimensions of a rank-1 lattice, floats,
//                               sample-major; every dimension puts one value in each 1/4096 cell
//   scrambling_key_<n>spp.bin   n = 1, 2 ... 256: a 128 x 128 tile of two u32 keys per cell
//                               (entry (u * 128 + v) * 2 + parity), each key plane blue noise
// The output depends only on the fixed seed: the build runs it and every run writes the same
// bytes.
//
// Key planes follow the iterated high-pass method: white noise is filtered with a toroidal
// Gaussian, the low-pass part subtracted and the result rank-equalised back to a uniform
// histogram, a few rounds over. Each cell's key keeps its rank in the top 14 bits (so every
// plane is exactly uniform over the 16384 ranks) and random low bits below.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSeed = 0x51AB1E5u;
constexpr uint32_t kSamples = 4096;
constexpr uint32_t kDimensions = 10;
constexpr uint32_t kTile = 128;
constexpr uint32_t kCells = kTile * kTile;
constexpr uint32_t kLevels = 9;
constexpr int kRounds = 10;
constexpr double kSigma = 1.4;

bool write_file(const std::string& path, const void* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

// Replaces the values by their ranks 0 .. n-1 (ties broken by position).
void rank_equalise(std::vector<double>& values, std::vector<uint32_t>& ranks) {
    std::vector<uint32_t> order(values.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return values[a] < values[b]; });
    ranks.assign(values.size(), 0);
    for (uint32_t r = 0; r < order.size(); ++r) ranks[order[r]] = r;
    for (size_t i = 0; i < values.size(); ++i) values[i] = double(ranks[i]) / double(values.size());
}

// One blue-noise plane of ranks 0 .. 16383 over the 128 x 128 torus.
std::vector<uint32_t> blue_noise_plane(std::mt19937& rng) {
    const int radius = int(std::ceil(3.0 * kSigma));
    std::vector<double> kernel(size_t(2 * radius + 1));
    double sum = 0.0;
    for (int i = -radius; i <= radius; ++i) sum += kernel[size_t(i + radius)] = std::exp(-0.5 * i * i / (kSigma * kSigma));
    for (double& k : kernel) k /= sum;

    std::vector<double> values(kCells), tmp(kCells);
    for (double& v : values) v = double(rng()) / 4294967296.0;
    std::vector<uint32_t> ranks;
    for (int round = 0; round < kRounds; ++round) {
        // Separable toroidal blur: rows into tmp, then columns into blur.
        std::vector<double> blur(kCells, 0.0);
        for (uint32_t y = 0; y < kTile; ++y) {
            for (uint32_t x = 0; x < kTile; ++x) {
                double s = 0.0;
                for (int i = -radius; i <= radius; ++i) s += kernel[size_t(i + radius)] * values[y * kTile + ((x + kTile + i) % kTile)];
                tmp[y * kTile + x] = s;
            }
        }
        for (uint32_t y = 0; y < kTile; ++y) {
            for (uint32_t x = 0; x < kTile; ++x) {
                double s = 0.0;
                for (int i = -radius; i <= radius; ++i) s += kernel[size_t(i + radius)] * tmp[((y + kTile + i) % kTile) * kTile + x];
                blur[y * kTile + x] = s;
            }
        }
        for (uint32_t i = 0; i < kCells; ++i) values[i] -= blur[i];
        rank_equalise(values, ranks);
    }
    return ranks;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qel_noise_tables <output directory>\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::mt19937 rng(kSeed);

    // Extensible rank-1 lattice: sample i, dimension d = frac(rev(i) * g_d / 4096), centred in its
    // cell, rev reversing the 12 bits of i. Every power-of-two prefix of the samples is then a
    // lattice of its own, so a pass that takes the first n samples still covers the square; an odd
    // generator component is coprime with 4096, so each dimension visits every cell once.
    uint32_t generator[kDimensions];
    generator[0] = 1;
    for (uint32_t d = 1; d < kDimensions; ++d) generator[d] = (rng() % kSamples) | 1u;
    std::vector<float> rank1(size_t(kSamples) * kDimensions);
    for (uint32_t i = 0; i < kSamples; ++i) {
        for (uint32_t d = 0; d < kDimensions; ++d) {
            uint32_t reversed = 0;
            for (uint32_t bit = 0; bit < 12; ++bit) reversed |= ((i >> bit) & 1u) << (11 - bit);
            const uint32_t cell = uint32_t((uint64_t(reversed) * generator[d]) % kSamples);
            rank1[size_t(i) * kDimensions + d] = (float(cell) + 0.5f) / float(kSamples);
        }
    }
    if (!write_file(dir + "/rank1_sequence.bin", rank1.data(), rank1.size() * sizeof(float))) {
        std::fprintf(stderr, "qel_noise_tables: cannot write %s/rank1_sequence.bin\n", dir.c_str());
        return 1;
    }

    for (uint32_t level = 0; level < kLevels; ++level) {
        std::vector<uint32_t> keys(size_t(kCells) * 2);
        for (uint32_t parity = 0; parity < 2; ++parity) {
            const std::vector<uint32_t> ranks = blue_noise_plane(rng);
            for (uint32_t cell = 0; cell < kCells; ++cell) keys[size_t(cell) * 2 + parity] = (ranks[cell] << 18) | (rng() >> 14);
        }
        const std::string path = dir + "/scrambling_key_" + std::to_string(1u << level) + "spp.bin";
        if (!write_file(path, keys.data(), keys.size() * sizeof(uint32_t))) {
            std::fprintf(stderr, "qel_noise_tables: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
