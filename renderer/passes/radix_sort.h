// GPURadixSort: sorts 32-bit unsigned keys with a 32-bit payload per key on the GPU, in place in
// the caller's two buffers (equal keys keep their input order). Least-significant digit first,
// four passes of 8 bits, each an upsweep (digit counts per partition of 3840 keys), a scan of
// the partition counts per digit and a downsweep that scatters keys and payloads into the
// alternate buffers; after the fourth pass the data is back in the caller's buffers.
//
// The programs (library indices 70 to 73, shaders/render/radix_sort.comp) use no subgroup
// operation and rely on groups of 256 threads and downsweep groups sharing kRadixSortSharedMemory
// bytes; setup checks those limits and, when the device falls short, reports it and makes no
// pipeline (sort then records nothing).
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "gpu/transient_pool.h"

namespace qel {

inline constexpr uint32_t kRadixSortBits = 8;
inline constexpr uint32_t kRadixSortDigits = 256;
inline constexpr uint32_t kRadixSortPasses = 4;
inline constexpr uint32_t kRadixSortPartition = 3840;
inline constexpr uint32_t kRadixSortGroupSize = 256;       // threads of the init, upsweep and scan groups
inline constexpr uint32_t kRadixSortDownsweepGroup = 128;  // threads of a downsweep group, 30 keys each
// The downsweep's shared memory in bytes: a partition of keys (or payloads), 16 split counters
// per thread and 256 words of digit tables.
inline constexpr uint32_t kRadixSortSharedMemory =
    (kRadixSortPartition + 16 * kRadixSortDownsweepGroup + kRadixSortDigits) * 4;
static_assert(kRadixSortPartition % kRadixSortDownsweepGroup == 0);
static_assert(kRadixSortSharedMemory == 24576, "the figure radix_sort.comp states");

inline uint32_t radix_sort_partitions(uint32_t count) { return (count + kRadixSortPartition - 1) / kRadixSortPartition; }

// The first 12 bytes of the sort programs' push constants.
struct RadixSortConstants {
    uint32_t numKeys;
    uint32_t numPartitions;
    uint32_t radixShift;  // 0, 8, 16 or 24
};
static_assert(sizeof(RadixSortConstants) == 12);

struct RadixSortParams {
    TransientPool* pool;
    uint32_t count;              // number of keys
    CommandBuffer* commandBuffer;
    GraphicsBuffer* keys;        // count uint32, sorted in place
    GraphicsBuffer* payload;     // count uint32, permuted with the keys
};

// Whether the device's compute limits carry the sort's programs; otherwise `reason` (when not
// null) tells which limit falls short.
bool radix_sort_supported(const ComputeLimits& limits, const char** reason);

class GPURadixSort {
public:
    explicit GPURadixSort(Allocator& allocator) : mAllocator(&allocator) {}
    GPURadixSort(const GPURadixSort&) = delete;
    GPURadixSort& operator=(const GPURadixSort&) = delete;

    // Keeps the device, releases any pipelines and creates the four. Always true; a device whose
    // limits the programs exceed is reported ("GPURadixSort: ...") and gets no pipelines.
    bool setup(GraphicsDevice* device);
    void release();
    // Records the sort. The sorted data is in the caller's buffers once the work has run. A
    // count of 0 records nothing; false, reported, when the pool cannot supply a temporary
    // buffer or the pipelines do not exist (nothing is recorded then).
    bool sort(const RadixSortParams& params);

    bool ready() const { return mDownsweepPipeline != nullptr; }

private:
    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    ComputeShader* mInitPipeline = nullptr;
    ComputeShader* mUpsweepPipeline = nullptr;
    ComputeShader* mScanPipeline = nullptr;
    ComputeShader* mDownsweepPipeline = nullptr;
};

}  // namespace qel
