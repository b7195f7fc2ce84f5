/*
 * Fills three host tables, from files and a seeded generator, mirrors them in GPU buffers and
 * computes samples from the host copy. init sizes and fills the tables before it creates the
 * buffers, and upload moves the bytes across through one staging buffer, so it has work only after
 * an init with a device. sample reads the host tables alone and needs no upload. spp_index picks
 * the key level for sample as well as for the buffer getter, which keeps both on the same tile.
 */
#include "asset_system/db/ldbn.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include "core/file.h"
#include "core/log.h"
#include "core/scratch_scope.h"
#include "core/string.h"
#include "gpu/graphics_api.h"

namespace qel {

namespace {

// Byte sizes shared by the file reads, the GPU buffers and the staging layout: 163840 for the
// lattice, 512 for the offsets and 131072 for one level of keys.
constexpr uint32_t kRank1Bytes = kLDBNSampleCount * kLDBNDimensions * 4;
constexpr uint32_t kOffsetBytes = kLDBNOffsetCount * 4;
constexpr uint32_t kKeyBytes = kLDBNKeysPerLevel * 4;

// Entry k belongs to 2^k samples per pixel, the numbering spp_index returns; reordering the list
// would pair sample counts with the wrong keys.
const char* const kKeyFiles[kLDBNLevels] = {
    "/noise/scrambling_key_1spp.bin",  "/noise/scrambling_key_2spp.bin",  "/noise/scrambling_key_4spp.bin",
    "/noise/scrambling_key_8spp.bin",  "/noise/scrambling_key_16spp.bin", "/noise/scrambling_key_32spp.bin",
    "/noise/scrambling_key_64spp.bin", "/noise/scrambling_key_128spp.bin", "/noise/scrambling_key_256spp.bin"};

}  // namespace

LDBN::LDBN(Allocator& allocator) : mAllocator(&allocator), mRank1(allocator), mKeys(allocator), mOffsets(allocator) {}

// The lattice buffer stands for all eleven here, as release destroys and nulls them together.
LDBN::~LDBN() {
    QEL_ASSERT_MSG(mRank1Gpu == nullptr, "LDBN: GPU buffers not released.");
}

void LDBN::init(GraphicsDevice* device, const char* resourcesPath) {
    mDevice = device;
    mRank1.resize(kLDBNSampleCount * kLDBNDimensions);
    mKeys.resize(kLDBNLevels * kLDBNKeysPerLevel);
    mOffsets.resize(kLDBNOffsetCount);

    // The standard MT19937 with its standard seeding: the same offsets on every start.
    std::mt19937 twister(kLDBNOffsetSeed);
    // Two statements fix the order of the draws, x before y; the mask keeps each offset within
    // 0..127, one tile side.
    for (uint32_t p = 0; p < kLDBNOffsetCount / 2; ++p) {
        mOffsets[2 * p] = int32_t(twister() & 127u);
        mOffsets[2 * p + 1] = int32_t(twister() & 127u);
    }

    const char* path = resourcesPath != nullptr ? resourcesPath : "";
    // load_table writes the full expected size whatever the file holds, so it runs only when the
    // resize gave that much room.
    if (mRank1.size() == kLDBNSampleCount * kLDBNDimensions) {
        load_table(path, "/noise/rank1_sequence.bin", mRank1.data(), kRank1Bytes);
    }
    if (mKeys.size() == kLDBNLevels * kLDBNKeysPerLevel) {
        for (uint32_t k = 0; k < kLDBNLevels; ++k) load_table(path, kKeyFiles[k], mKeys.data() + k * kLDBNKeysPerLevel, kKeyBytes);
    }

    if (device == nullptr) return;
    mRank1Gpu = GraphicsAPI::create_buffer(device, kRank1Bytes, 4, EBufferType::GPU, EBufferFlags::None, "LDBN Rank1GPU");
    mOffsetsGpu =
        GraphicsAPI::create_buffer(device, kOffsetBytes, 4, EBufferType::GPU, EBufferFlags::None, "LDBN OffsetsGPU");
    for (GraphicsBuffer*& buffer : mScrambleGpu) {
        buffer = GraphicsAPI::create_buffer(device, kKeyBytes, 4, EBufferType::GPU, EBufferFlags::None, "LDBN ScrambleGPU");
    }
}

void LDBN::load_table(const char* resourcesPath, const char* fileName, void* destination, uint32_t expectedBytes) {
    ScratchScope scope;
    String path(*scope.allocator(), resourcesPath != nullptr ? resourcesPath : "");
    path.append(fileName);
    Vector<uint8_t> bytes(*scope.allocator());
    bytes.resize(expectedBytes);  // zeros stay where the file gives nothing
    if (read_file_to_bytes(path.c_str(), bytes, /* terminate= */ false) != 0) QEL_REPORT("Failed to load ldbn data.");
    if (bytes.size() != expectedBytes) QEL_REPORT("LDBN: buffer had the wrong size %s.", fileName);
    // The read can change the size of bytes, so the copy takes the smaller of the two sizes; a
    // 100-byte file for a 512-byte table leaves the last 412 bytes zero.
    std::memset(destination, 0, expectedBytes);
    std::memcpy(destination, bytes.data(), bytes.size() < expectedBytes ? bytes.size() : expectedBytes);
}

void LDBN::upload(CommandQueue* queue, CommandBuffer* cmdb) {
    if (mDevice == nullptr || mRank1Gpu == nullptr || mRank1.size() * 4 != kRank1Bytes) return;
    // Staging layout: lattice at 0, offsets at 163840, keys from 164352 with level k at 164352 + k
    // * 131072, 1344000 bytes in total.
    const uint64_t keysAt = kRank1Bytes + kOffsetBytes;
    GraphicsBuffer* staging = GraphicsAPI::create_buffer(mDevice, keysAt + uint64_t(kLDBNLevels) * kKeyBytes, 4,
                                                         EBufferType::Upload, EBufferFlags::None, "LDBN Upload Buffer");
    if (staging == nullptr) return;
    GraphicsAPI::reset_command_buffer(cmdb);
    GraphicsAPI::set_buffer_data(staging, mRank1.data(), kRank1Bytes, 0);
    GraphicsAPI::cmdb_copy_buffer(cmdb, staging, 0, mRank1Gpu, 0, kRank1Bytes);
    GraphicsAPI::set_buffer_data(staging, mOffsets.data(), kOffsetBytes, kRank1Bytes);
    GraphicsAPI::cmdb_copy_buffer(cmdb, staging, kRank1Bytes, mOffsetsGpu, 0, kOffsetBytes);
    for (uint32_t k = 0; k < kLDBNLevels; ++k) {
        const uint64_t at = keysAt + uint64_t(k) * kKeyBytes;
        GraphicsAPI::set_buffer_data(staging, mKeys.data() + k * kLDBNKeysPerLevel, kKeyBytes, at);
        GraphicsAPI::cmdb_copy_buffer(cmdb, staging, at, mScrambleGpu[k], 0, kKeyBytes);
    }
    GraphicsAPI::close_command_buffer(cmdb);
    GraphicsAPI::submit_command_buffer(queue, cmdb);
    // The recorded copies read from the staging buffer until the queue has finished, so the wait
    // must come before its destruction.
    GraphicsAPI::wait_command_queue(queue);
    GraphicsAPI::destroy_buffer(staging);
}

void LDBN::release() {
    // Nulling through the reference makes a second release harmless and satisfies the destructor's
    // assertion.
    auto destroy = [](GraphicsBuffer*& buffer) {
        if (buffer != nullptr) GraphicsAPI::destroy_buffer(buffer);
        buffer = nullptr;
    };
    destroy(mRank1Gpu);
    destroy(mOffsetsGpu);
    for (GraphicsBuffer*& buffer : mScrambleGpu) destroy(buffer);
}

// A linear search over 1, 2, 4 ... 256. For spp = 6 both 4 and 8 are 2 away, so k = 2 is kept; for
// 300 the nearest is 256, k = 8.
uint32_t LDBN::spp_index(int32_t spp) {
    if (spp <= 1) return 0;
    uint32_t best = 0;
    int64_t bestDistance = INT64_MAX;
    for (uint32_t k = 0; k < kLDBNLevels; ++k) {
        int64_t distance = (int64_t(1) << k) - spp;
        if (distance < 0) distance = -distance;
        if (distance < bestDistance) {  // strict: a tie keeps the smaller power
            bestDistance = distance;
            best = k;
        }
    }
    return best;
}

float LDBN::sample(uint32_t spp, uint32_t x, uint32_t y, uint32_t sampleIndex, uint32_t dimension) const {
    const uint32_t k = spp_index(int32_t(spp));
    // Clears the lowest bit and wraps at 128, giving the even index of an offset pair: dimensions
    // 4 and 5 both use offsets 4 and 5, and then differ by the parity that selects one of the
    // cell's two keys.
    const uint32_t p = dimension & 126u;
    // The tile repeats every 128 pixels: x = 100 with offset 50 gives 150, which wraps to 22.
    const uint32_t u = (uint32_t(mOffsets[p]) + x) & 127u;
    const uint32_t v = (uint32_t(mOffsets[p + 1]) + y) & 127u;
    const uint32_t key = mKeys[k * kLDBNKeysPerLevel + (u * kLDBNTileSize + v) * 2 + (dimension & 1u)];
    const uint32_t q = dimension / kLDBNDimensions;
    uint32_t s = sampleIndex & (kLDBNSampleCount - 1);
    // Dimensions from 10 on reuse the ten lattice columns with the sample index XORed by a
    // constant per group of ten, which permutes the 4096 rows without repeating one. Dimension 13
    // has q = 1 and low bits 0x786, so sample 0 reads row 1926, column 3.
    if (q > 0) {
        const uint32_t h = q * 0x9E3779B1u;
        s = (sampleIndex ^ h ^ (h >> 16)) & (kLDBNSampleCount - 1);
    }
    const float r = mRank1[s * kLDBNDimensions + dimension % kLDBNDimensions];
    // The key becomes a fraction that shifts the lattice value around the unit interval: 0.75 +
    // 0.5 wraps to 0.25. A key close to 2^32 can round to exactly 1.0 as a float, which fmod wraps
    // as well.
    return std::fmod(float(key) * 0x1p-32f + r, 1.0f);
}

}  // namespace qel
