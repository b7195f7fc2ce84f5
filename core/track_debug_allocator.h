// TrackDebugAllocator: the heap allocator for hunting leaks. It hands out the same blocks as
// TrackAllocator and keeps, besides cumulative and live counters, a 32-bit id per block and
// the call stack that made (or last resized) every live block.
//
// Block header, as TrackAllocator's: the owner pointer 16 to 9 bytes before the returned
// pointer, the u32 header size h 8 to 5 bytes before it, and the block's u32 id in the 4 bytes
// just before it. The record map lives on the C runtime heap (through mSystem), so choosing
// this allocator does not change what the leak check counts.
//
// Ids start at 0 and wrap after 2^32 blocks. A block made after the wrap can share its id with
// a block still alive from 2^32 blocks earlier; it then takes over that block's record (the
// records serve inspection only, the counters are unaffected).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/allocator.h"
#include "core/hash_map.h"

namespace qel {

// The call stack that allocated or last reallocated a live block, innermost first: the first
// address lies in the allocator's own operation.
struct AllocationRecord {
    static constexpr uint16_t kMaxFrames = 16;
    uint64_t addresses[kMaxFrames];
    uint16_t count;
};

class TrackDebugAllocator final : public Allocator {
public:
    TrackDebugAllocator();
    // Drops the records of blocks still alive without a report; the leak check is the caller's.
    ~TrackDebugAllocator() override = default;

    void* allocate(uint64_t size, uint32_t alignment) override;
    // A failed heap call leaves the block, its record and every counter as they were.
    void* reallocate(void* block, uint64_t size, uint32_t alignment) override;
    void deallocate(void* block) override;
    uint64_t allocation_size(void* block) override;

    // Counters, read without a lock: a reader may see another thread's update half done.
    uint64_t bytes_allocated() const { return mBytesAllocated.load(std::memory_order_relaxed); }
    uint64_t bytes_freed() const { return mBytesFreed.load(std::memory_order_relaxed); }
    uint64_t live_bytes() const { return mLiveBytes.load(std::memory_order_relaxed); }
    uint64_t allocation_count() const { return mAllocationCount.load(std::memory_order_relaxed); }
    uint64_t reallocation_count() const { return mReallocationCount.load(std::memory_order_relaxed); }
    uint64_t free_count() const { return mFreeCount.load(std::memory_order_relaxed); }

    // Inspection, for a debugger or a test: the id of a live block of this allocator, the
    // number of records kept, and a copy of one block's record (false when there is none).
    static uint32_t block_id(const void* block);
    uint32_t record_count();
    bool find_record(uint32_t id, AllocationRecord& out);

private:
    void record_call_stack(uint32_t id);

    SystemAllocator mSystem;
    std::atomic<uint64_t> mBytesAllocated{0};
    std::atomic<uint64_t> mBytesFreed{0};
    std::atomic<uint64_t> mLiveBytes{0};
    std::atomic<uint64_t> mAllocationCount{0};
    std::atomic<uint64_t> mReallocationCount{0};
    std::atomic<uint64_t> mFreeCount{0};
    std::mutex mMutex;  // guards mRecords
    HashMap<uint32_t, AllocationRecord> mRecords;
    std::atomic<uint32_t> mNextId{0};
};

}  // namespace qel
