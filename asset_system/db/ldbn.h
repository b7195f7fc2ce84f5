// LDBN: the blue-noise tables of the samplers. A rank-1 lattice of 4096 samples x 10 dimensions
// and, for each power-of-two sample count 1 .. 256, a 128 x 128 tile of two scrambling keys per
// cell, read from "<resources>/noise/" (written by tools/noise_tables.cpp), with 128 per-dimension
// tile offsets drawn from a fixed seed. The same rule samples on the CPU (sample) and in the
// shaders, which bind the three GPU buffers as "_Rank1Buffer", "_ScramblingKeyBuffer" and
// "_LDBNOffsetBuffer".
//
// Owners call init (host tables, empty GPU buffers), upload (one submission, waited for) and
// release; the host tables live until destruction. A missing or short file leaves zeros and is
// reported; start-up goes on.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/vector.h"

namespace qel {

struct GraphicsDevice;
struct GraphicsBuffer;
struct CommandQueue;
struct CommandBuffer;

inline constexpr uint32_t kLDBNTileSize = 128;
inline constexpr uint32_t kLDBNSampleCount = 4096;
inline constexpr uint32_t kLDBNDimensions = 10;
inline constexpr uint32_t kLDBNLevels = 9;  // 1, 2, 4 ... 256 samples per pixel
inline constexpr uint32_t kLDBNKeysPerLevel = kLDBNTileSize * kLDBNTileSize * 2;
inline constexpr uint32_t kLDBNOffsetCount = 128;
inline constexpr uint32_t kLDBNOffsetSeed = 666;

class LDBN {
public:
    explicit LDBN(Allocator& allocator);
    // Frees the host tables; the GPU buffers must have been released.
    ~LDBN();
    LDBN(const LDBN&) = delete;
    LDBN& operator=(const LDBN&) = delete;

    // Keeps the device, draws the offsets, reads the ten files (resourcesPath followed by
    // "/noise/<file>", a null path read as empty) and creates the eleven GPU buffers, empty. A null
    // device fills the host tables only.
    void init(GraphicsDevice* device, const char* resourcesPath);
    // Copies every table into its GPU buffer through one upload buffer: reset, record, close,
    // submit, wait. Nothing without buffers.
    void upload(CommandQueue* queue, CommandBuffer* cmdb);
    // Destroys the GPU buffers and nulls them.
    void release();

    GraphicsBuffer* rank1_buffer() const { return mRank1Gpu; }
    GraphicsBuffer* offsets_buffer() const { return mOffsetsGpu; }
    GraphicsBuffer* scrambling_key_buffer(uint32_t spp) const { return mScrambleGpu[spp_index(int32_t(spp))]; }

    // The level k of the power of two nearest to spp (ties to the smaller); 0 for counts up to
    // 1, 8 above 256.
    static uint32_t spp_index(int32_t spp);
    // Sample i of dimension dim at pixel (x, y) for spp samples per pixel, in [0, 1).
    float sample(uint32_t spp, uint32_t x, uint32_t y, uint32_t sampleIndex, uint32_t dimension) const;

    // Reads resourcesPath + fileName into `destination`, exactly `expectedBytes`: a longer file
    // is cut, a shorter one completed with zeros, a missing one leaves zeros (each reported).
    static void load_table(const char* resourcesPath, const char* fileName, void* destination, uint32_t expectedBytes);

    const Vector<float>& rank1() const { return mRank1; }
    const Vector<uint32_t>& scrambling_keys() const { return mKeys; }
    const Vector<int32_t>& offsets() const { return mOffsets; }

private:
    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    Vector<float> mRank1;     // sample s, dimension d at s * 10 + d
    Vector<uint32_t> mKeys;   // level k from k * 32768; cell (u, v), parity r at (u * 128 + v) * 2 + r
    Vector<int32_t> mOffsets; // pair p: x offset at 2p, y offset at 2p + 1
    GraphicsBuffer* mRank1Gpu = nullptr;
    GraphicsBuffer* mOffsetsGpu = nullptr;
    GraphicsBuffer* mScrambleGpu[kLDBNLevels] = {};
};

}  // namespace qel
