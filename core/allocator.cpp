/*
 * Serves aligned blocks from the platform heap and stacks a counting allocator on top. A tracked
 * block sits inside a system block, so memory runs system header, nested header, payload, and both
 * headers have the same size h because one alignment goes to both layers. Freeing and resizing
 * step back from the payload pointer by the h stored just before it, so that field must be written
 * before a block is handed out. Resizing a block moves its data to fresh memory and releases the
 * old block only after the copy.
 */
#include "core/allocator.h"

#include <cstdlib>
#include <cstring>

#include "core/bits.h"
#include "core/log.h"

namespace qel {

namespace {

struct SystemHeader {
    uint64_t totalSize;
    uint32_t headerSize;
    uint32_t reserved;
};
// headerSize sits at the same offset as in SystemHeader, 8 bytes before the block, so
// heap_block_header_size can read either kind.
struct TrackHeader {
    Allocator* owner;
    uint32_t headerSize;
    uint32_t reserved;
};
static_assert(sizeof(SystemHeader) == 16 && sizeof(TrackHeader) == 16);

template <typename Header>
Header* header_of(void* block) {
    return reinterpret_cast<Header*>(static_cast<uint8_t*>(block) - sizeof(Header));
}

// The platform's aligned heap. posix_memalign needs at least pointer alignment; every block we
// ask for starts with a 16-byte-or-larger header, so 16 is always a valid floor.
void* aligned_heap_alloc(uint64_t size, uint32_t alignment) {
    void* p = nullptr;
    if (posix_memalign(&p, alignment < 16u ? 16u : alignment, size) != 0) return nullptr;
    return p;
}

// The header takes the last 16 of the h bytes. For 100 bytes at alignment 64, total is 164, the
// header lies at start + 48 and the block at start + 64. Since h is a multiple of the alignment,
// the block is as aligned as start.
void* place_system_block(uint8_t* start, uint64_t total, uint32_t h) {
    void* block = start + h;
    SystemHeader* header = header_of<SystemHeader>(block);
    header->totalSize = total;
    header->headerSize = h;
    return block;
}

}  // namespace

void* SystemAllocator::allocate(uint64_t size, uint32_t alignment) {
    if (size == 0) return nullptr;
    if (!is_power_of_two(alignment)) {
        QEL_REPORT("System allocator: Non power of two alignment not allowed.");
        return nullptr;
    }
    uint32_t h = heap_header_size(alignment);
    uint64_t total = size + h;
    auto* start = static_cast<uint8_t*>(aligned_heap_alloc(total, alignment));
    if (start == nullptr) return nullptr;
    return place_system_block(start, total, h);
}

void* SystemAllocator::reallocate(void* block, uint64_t size, uint32_t alignment) {
    if (!is_power_of_two(alignment)) {
        QEL_REPORT("System allocator: Non power of two alignment not allowed.");
        return nullptr;
    }
    if (block == nullptr) return allocate(size, alignment);
    // There is no aligned realloc here: allocate, copy the payload the old header records, free.
    uint32_t oldH = heap_block_header_size(block);
    uint64_t oldPayload = header_of<SystemHeader>(block)->totalSize - oldH;
    uint32_t h = heap_header_size(alignment);
    // Unlike allocate, a size of 0 is not turned away for an existing block: the result has a
    // header and no payload.
    uint64_t total = size + h;
    auto* start = static_cast<uint8_t*>(aligned_heap_alloc(total, alignment));
    if (start == nullptr) return nullptr;
    // The copy has to come before the free. The new header is written later, below start + h, so
    // it cannot overwrite the copied bytes.
    std::memcpy(start + h, block, oldPayload < size ? oldPayload : size);
    std::free(heap_block_start(block));
    return place_system_block(start, total, h);
}

void SystemAllocator::deallocate(void* block) {
    if (block == nullptr) return;
    std::free(heap_block_start(block));
}

// The figure includes the header, and the block must not be null because its header is read
// unchecked.
uint64_t SystemAllocator::allocation_size(void* block) { return header_of<SystemHeader>(block)->totalSize; }

// Example of a header change: going from alignment 64 to 16 while shrinking 100 bytes to 80, the
// new outer payload is 16 + 80 = 96 bytes. A prefix copy would spend 64 of them on the old header
// and keep 32 payload bytes.
uint8_t* reallocate_nested_block(SystemAllocator& system, void* block, uint64_t size, uint32_t alignment) {
    const uint32_t oldH = heap_block_header_size(block);
    uint8_t* oldOuter = static_cast<uint8_t*>(block) - oldH;
    const uint32_t h = heap_header_size(alignment);
    // Same header size: the heap's own prefix copy keeps header and payload in place.
    if (h == oldH) return static_cast<uint8_t*>(system.reallocate(oldOuter, size + h, alignment));
    // The payload moves within its block. The heap's prefix copy would cut it short whenever
    // the block shrinks as its header does, so copy the payload itself.
    auto* outer = static_cast<uint8_t*>(system.allocate(size + h, alignment));
    if (outer == nullptr) return nullptr;
    // The system total counts two headers of oldH each: 100 bytes at alignment 64 are booked as
    // 228, and 228 - 128 gives 100 back.
    const uint64_t oldUser = system.allocation_size(oldOuter) - 2u * uint64_t(oldH);
    std::memcpy(outer + h, block, oldUser < size ? oldUser : size);
    system.deallocate(oldOuter);
    return outer;
}

void* place_nested_block(uint8_t* outer, uint32_t h, Allocator* owner) {
    void* block = outer + h;
    TrackHeader* header = header_of<TrackHeader>(block);
    header->owner = owner;
    header->headerSize = h;
    return block;
}

void* TrackAllocator::allocate(uint64_t size, uint32_t alignment) {
    if (size == 0) return nullptr;
    if (!is_power_of_two(alignment)) {
        QEL_REPORT("Track allocator: Non power of two alignment not allowed.");
        return nullptr;
    }
    uint32_t h = heap_header_size(alignment);
    auto* outer = static_cast<uint8_t*>(mSystem.allocate(size + h, alignment));
    if (outer == nullptr) return nullptr;
    void* block = place_nested_block(outer, h, this);
    // Books both headers too: 100 bytes at alignment 16 add 132. Relaxed order is enough because
    // no other data is published through the counters.
    mLiveBytes.fetch_add(mSystem.allocation_size(outer), std::memory_order_relaxed);
    mLiveBlocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void* TrackAllocator::reallocate(void* block, uint64_t size, uint32_t alignment) {
    if (size == 0 || !is_power_of_two(alignment)) {
        QEL_REPORT("Track allocator: Null reallocation not supported.");
        // A size of 0 on an existing block with a valid alignment is reported but carries on: the
        // block ends up without payload, stays counted and still has to be deallocated.
        if (!is_power_of_two(alignment) || block == nullptr) return nullptr;
    }
    if (block == nullptr) return allocate(size, alignment);
    uint64_t oldBytes = mSystem.allocation_size(heap_block_start(block));
    // The heap call comes first: when it fails the old block and the counters stay as they were.
    uint8_t* outer = reallocate_nested_block(mSystem, block, size, alignment);
    if (outer == nullptr) return nullptr;
    void* result = place_nested_block(outer, heap_header_size(alignment), this);
    // Only the bytes change; one block replaces another, so the block count stays.
    mLiveBytes.fetch_sub(oldBytes, std::memory_order_relaxed);
    mLiveBytes.fetch_add(mSystem.allocation_size(outer), std::memory_order_relaxed);
    return result;
}

void TrackAllocator::deallocate(void* block) {
    if (block == nullptr) return;
    uint8_t* outer = heap_block_start(block);
    // Read before the release, since the size is stored in the memory being freed.
    uint64_t bytes = mSystem.allocation_size(outer);
    mSystem.deallocate(outer);
    mLiveBytes.fetch_sub(bytes, std::memory_order_relaxed);
    mLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t TrackAllocator::allocation_size(void* block) {
    return mSystem.allocation_size(heap_block_start(block));
}

}  // namespace qel
