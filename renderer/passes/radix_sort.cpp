/*
 * Records the compute dispatches of a key and payload sort into the caller's command buffer. The
 * CPU side only binds buffers and orders the work: an init dispatch prepares the global counts,
 * then each pass counts digits, scans the counts and scatters into the other pair of buffers.
 * Barriers stand between the steps because each reads what an earlier one wrote. The four
 * pipelines must exist before sorting, otherwise sort reports it and returns false. The temporary
 * buffers come from the caller's pool and go back to it before sort returns.
 */
#include "renderer/passes/radix_sort.h"

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "renderer/library_programs.h"

namespace qel {

namespace {

constexpr uint32_t kInitShader = 70;
constexpr uint32_t kUpsweepShader = 71;
constexpr uint32_t kScanShader = 72;
constexpr uint32_t kDownsweepShader = 73;

}  // namespace

// Tests the limits in a fixed order and names only the first that falls short. The shared memory
// figure is (3840 + 16 * 128 + 256) * 4 = 24576 bytes.
bool radix_sort_supported(const ComputeLimits& limits, const char** reason) {
    const char* why = nullptr;
    if (limits.mMaxGroupInvocations < kRadixSortGroupSize || limits.mMaxGroupSizeX < kRadixSortGroupSize)
        why = "groups of 256 threads are above the device's limit";
    else if (limits.mMaxSharedMemory < kRadixSortSharedMemory)
        why = "the downsweep's 24576 bytes of shared memory per group are above the device's limit";
    else if (limits.mMaxDispatchGroups < kRadixSortDigits)
        why = "the scan's 256 groups are above the device's dispatch limit";
    // Written on success too, as null, so stale text in the caller's variable does not outlive a
    // passing check.
    if (reason != nullptr) *reason = why;
    return why == nullptr;
}

bool GPURadixSort::setup(GraphicsDevice* device) {
    mDevice = device;
    // Comes before the early returns, so a second setup with a null or unfit device gives up the
    // earlier pipelines too.
    release();
    if (device == nullptr) return true;
    const char* reason = nullptr;
    if (!radix_sort_supported(GraphicsAPI::get_compute_limits(device), &reason)) {
        QEL_LOG_ERROR("GPURadixSort", "The sort cannot run on this device: %s.", reason);
        return true;
    }
    mInitPipeline = create_library_compute(device, kInitShader);
    mUpsweepPipeline = create_library_compute(device, kUpsweepShader);
    mScanPipeline = create_library_compute(device, kScanShader);
    mDownsweepPipeline = create_library_compute(device, kDownsweepShader);
    return true;
}

void GPURadixSort::release() {
    release_compute_pipeline(mInitPipeline);
    release_compute_pipeline(mUpsweepPipeline);
    release_compute_pipeline(mScanPipeline);
    release_compute_pipeline(mDownsweepPipeline);
}

bool GPURadixSort::sort(const RadixSortParams& p) {
    if (p.count == 0) return true;
    if (mInitPipeline == nullptr || mUpsweepPipeline == nullptr || mScanPipeline == nullptr ||
        mDownsweepPipeline == nullptr) {
        QEL_REPORT("GPURadixSort: sort without pipelines; nothing is sorted.");
        return false;
    }
    // Rounds up, so that a partly filled partition still gets its group: 10000 keys give (10000 +
    // 3839) / 3840 = 3 partitions, the last holding 2320 keys.
    const uint32_t partitions = radix_sort_partitions(p.count);
    // A partition count above the dispatch limit cannot be launched in one dispatch; the storage
    // range of the key buffer already bounds the count far below it on the devices we know.
    if (partitions > GraphicsAPI::get_compute_limits(mDevice).mMaxDispatchGroups) {
        QEL_REPORT("GPURadixSort: %u keys need more groups than one dispatch launches; nothing is sorted.", p.count);
        return false;
    }
    TransientPool& pool = *p.pool;
    TransientHandle altKeys = pool.acquire_buffer(p.count * 4u, 4, EBufferFlags::None, EBufferType::GPU);
    TransientHandle altPayload = pool.acquire_buffer(p.count * 4u, 4, EBufferFlags::None, EBufferType::GPU);
    // One 4-byte counter for each digit of each partition: 3 partitions take 3 * 256 * 4 = 3072
    // bytes. The passes share this buffer one after another.
    TransientHandle passHist =
        pool.acquire_buffer(partitions * kRadixSortDigits * 4u, 4, EBufferFlags::None, EBufferType::GPU);
    // Room for 256 counters in each of the four passes, 4096 bytes, initialised once before the
    // loop.
    TransientHandle globalHist =
        pool.acquire_buffer(kRadixSortPasses * kRadixSortDigits * 4u, 4, EBufferFlags::None, EBufferType::GPU);
    bool ok = !altKeys.empty() && !altPayload.empty() && !passHist.empty() && !globalHist.empty();
    if (!ok) {
        QEL_REPORT("GPURadixSort: the transient pool could not supply the sort's buffers; nothing is sorted.");
    } else {
        CommandBuffer* cmdb = p.commandBuffer;
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mInitPipeline, "b_globalHist", globalHist.buffer());
        GraphicsAPI::cmdb_dispatch(cmdb, mInitPipeline, 1, 1, 1, true);
        // The first upsweep adds to these counts, so it must wait for the init program's writes.
        GraphicsAPI::cmdb_barrier_buffer(cmdb, globalHist.buffer());

        GraphicsBuffer* keys = p.keys;
        GraphicsBuffer* payload = p.payload;
        GraphicsBuffer* alt = altKeys.buffer();
        GraphicsBuffer* altPay = altPayload.buffer();
        for (uint32_t pass = 0; pass < kRadixSortPasses; ++pass) {
            // The shift climbs one digit a pass: 0, 8, 16, 24. The order matters, since each pass
            // builds on the order the lower digits left behind.
            const RadixSortConstants constants{p.count, partitions, pass * kRadixSortBits};

            GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, mUpsweepPipeline, &constants, sizeof constants);
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mUpsweepPipeline, "b_sort", keys);
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mUpsweepPipeline, "b_passHist", passHist.buffer());
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mUpsweepPipeline, "b_globalHist", globalHist.buffer());
            GraphicsAPI::cmdb_dispatch(cmdb, mUpsweepPipeline, partitions, 1, 1, true);
            GraphicsAPI::cmdb_barrier_buffer(cmdb, passHist.buffer());
            // The downsweep reads the global counts the upsweep added to.
            GraphicsAPI::cmdb_barrier_buffer(cmdb, globalHist.buffer());

            GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, mScanPipeline, &constants, sizeof constants);
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mScanPipeline, "b_passHist", passHist.buffer());
            // One group a digit, whatever the key count; this is the 256 that the support check
            // compares with the dispatch limit.
            GraphicsAPI::cmdb_dispatch(cmdb, mScanPipeline, kRadixSortDigits, 1, 1, true);
            GraphicsAPI::cmdb_barrier_buffer(cmdb, passHist.buffer());

            GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, mDownsweepPipeline, &constants, sizeof constants);
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mDownsweepPipeline, "b_passHist", passHist.buffer());
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mDownsweepPipeline, "b_globalHist", globalHist.buffer());
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mDownsweepPipeline, "b_sort", keys);
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mDownsweepPipeline, "b_sortPayload", payload);
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mDownsweepPipeline, "b_alt", alt);
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mDownsweepPipeline, "b_altPayload", altPay);
            GraphicsAPI::cmdb_dispatch(cmdb, mDownsweepPipeline, partitions, 1, 1, true);
            GraphicsAPI::cmdb_barrier_buffer(cmdb, alt);
            GraphicsAPI::cmdb_barrier_buffer(cmdb, altPay);
            // The next pass writes the buffers this one read: its keys and payloads, and (the
            // upsweep) the pass counts.
            GraphicsAPI::cmdb_barrier_buffer(cmdb, keys);
            GraphicsAPI::cmdb_barrier_buffer(cmdb, payload);
            GraphicsAPI::cmdb_barrier_buffer(cmdb, passHist.buffer());

            // Only the local pointers trade places: passes 0 and 2 write the alternates, passes 1
            // and 3 the caller's buffers. The number of passes must stay even, or the result would
            // end in temporary buffers that are released below.
            std::swap(keys, alt);
            std::swap(payload, altPay);
        }
    }
    // Reached on failure as well, so the buffers that were acquired go back even when another
    // request came up empty.
    pool.release(altKeys);
    pool.release(altPayload);
    pool.release(passHist);
    pool.release(globalHist);
    return ok;
}

}  // namespace qel
