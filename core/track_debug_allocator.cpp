/*
 * Puts a header with an id before each block and files a call stack under that id. Allocation
 * takes size plus header from mSystem, then writes the header and the record; reallocation keeps
 * the id but replaces the stack; freeing erases the record before the memory goes back. One mutex
 * guards the record map, while the counters are relaxed atomics updated outside it.
 */
#include "core/track_debug_allocator.h"

#include "core/bits.h"
#include "core/log.h"
#include "core/platform.h"

namespace qel {

namespace {

// Overlays the 16 bytes just before the returned pointer: for a block at 0x1040, owner is at
// 0x1030, headerSize at 0x1038 and id at 0x103C.
struct DebugHeader {
    Allocator* owner;
    uint32_t headerSize;
    uint32_t id;
};
static_assert(sizeof(DebugHeader) == 16);

DebugHeader* header_of(void* block) {
    return reinterpret_cast<DebugHeader*>(static_cast<uint8_t*>(block) - sizeof(DebugHeader));
}

void* place_block(uint8_t* outer, uint32_t h, Allocator* owner, uint32_t id) {
    void* block = place_nested_block(outer, h, owner);
    header_of(block)->id = id;
    return block;
}

}  // namespace

// The map must not allocate through this object: growing it inside record_call_stack would lock
// mMutex a second time. mSystem is declared before mRecords, so it outlives the map that frees
// through it.
TrackDebugAllocator::TrackDebugAllocator() : mRecords(mSystem) {}

// Inlined into its callers, so that the first captured address lies in the allocator's own
// operation rather than in this helper.
__attribute__((always_inline)) inline void TrackDebugAllocator::record_call_stack(uint32_t id) {
    // Held through the capture, because the record is filled in place inside the map while other
    // threads may insert or erase.
    std::lock_guard<std::mutex> lock(mMutex);
    AllocationRecord& record = mRecords[id];
    record.count = capture_callstack(record.addresses, AllocationRecord::kMaxFrames);
}

void* TrackDebugAllocator::allocate(uint64_t size, uint32_t alignment) {
    if (size == 0) return nullptr;
    if (!is_power_of_two(alignment)) {
        QEL_REPORT("Track debug allocator: Non power of two alignment not allowed.");
        return nullptr;
    }
    const uint32_t h = heap_header_size(alignment);
    auto* outer = static_cast<uint8_t*>(mSystem.allocate(size + h, alignment));
    if (outer == nullptr) return nullptr;
    const uint32_t id = mNextId.fetch_add(1, std::memory_order_relaxed);
    void* block = place_block(outer, h, this, id);
    record_call_stack(id);
    const uint64_t bytes = mSystem.allocation_size(outer);
    mLiveBytes.fetch_add(bytes, std::memory_order_relaxed);
    mBytesAllocated.fetch_add(bytes, std::memory_order_relaxed);
    mAllocationCount.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void* TrackDebugAllocator::reallocate(void* block, uint64_t size, uint32_t alignment) {
    if (size == 0 || !is_power_of_two(alignment)) {
        QEL_REPORT("Track debug allocator: Null reallocation not supported.");
        if (!is_power_of_two(alignment) || block == nullptr) return nullptr;
    }
    // A null block becomes a plain allocation, with a new id, and counts as an allocation rather
    // than a reallocation.
    if (block == nullptr) return allocate(size, alignment);
    // The id and old size must be read now, as a successful heap call invalidates the old block
    // and its header.
    const uint32_t id = header_of(block)->id;
    const uint64_t oldBytes = mSystem.allocation_size(heap_block_start(block));
    const uint32_t h = heap_header_size(alignment);
    // The heap call comes first: when it fails the old block, its record and the counters stay
    // as they were.
    uint8_t* outer = reallocate_nested_block(mSystem, block, size, alignment);
    if (outer == nullptr) return nullptr;
    void* result = place_block(outer, h, this, id);
    record_call_stack(id);
    const uint64_t bytes = mSystem.allocation_size(outer);
    // A resize counts as a free plus an allocation: going from 64 to 112 heap bytes adds 64 to
    // freed, 112 to allocated and a net 48 to live.
    mBytesFreed.fetch_add(oldBytes, std::memory_order_relaxed);
    mLiveBytes.fetch_sub(oldBytes, std::memory_order_relaxed);
    mBytesAllocated.fetch_add(bytes, std::memory_order_relaxed);
    mLiveBytes.fetch_add(bytes, std::memory_order_relaxed);
    mReallocationCount.fetch_add(1, std::memory_order_relaxed);
    return result;
}

void TrackDebugAllocator::deallocate(void* block) {
    if (block == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The id sits in the block's own header, so the record has to go before the memory is
        // released.
        mRecords.erase(header_of(block)->id);
    }
    uint8_t* outer = heap_block_start(block);
    const uint64_t bytes = mSystem.allocation_size(outer);
    mSystem.deallocate(outer);
    mBytesFreed.fetch_add(bytes, std::memory_order_relaxed);
    mLiveBytes.fetch_sub(bytes, std::memory_order_relaxed);
    mFreeCount.fetch_add(1, std::memory_order_relaxed);
}

uint64_t TrackDebugAllocator::allocation_size(void* block) { return mSystem.allocation_size(heap_block_start(block)); }

uint32_t TrackDebugAllocator::block_id(const void* block) {
    return header_of(const_cast<void*>(block))->id;
}

uint32_t TrackDebugAllocator::record_count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords.size();
}

bool TrackDebugAllocator::find_record(uint32_t id, AllocationRecord& out) {
    std::lock_guard<std::mutex> lock(mMutex);
    const uint32_t slot = mRecords.find_index(id);
    if (slot == mRecords.kNoSlot) return false;
    // Copied under the lock, so the caller's record stays usable after the block is freed; a miss
    // leaves out unchanged.
    out = mRecords.entry_at(slot).value;
    return true;
}

}  // namespace qel
