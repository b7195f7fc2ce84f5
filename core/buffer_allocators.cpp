#include "core/buffer_allocators.h"

#include <cstring>

#include "core/bits.h"
#include "core/log.h"

namespace qel {

namespace {

// Header in the 16 bytes before every stack and arena block.
struct BlockHeader {
    uint32_t previousOffset;  // the allocator's offset before this block was reserved
    uint32_t headerOffset;    // from the start of the reservation to the block: gap + 16
    uint32_t total;           // gap + 16 + requested bytes
    uint32_t unused;
};
static_assert(sizeof(BlockHeader) == 16);

BlockHeader* header_of(void* block) { return static_cast<BlockHeader*>(block) - 1; }

// A block with its header placed at `offset` of `buffer`, if `size` bytes fit before `capacity`.
struct Reservation {
    char* block = nullptr;
    uint32_t total = 0;
};

Reservation reserve_with_header(char* buffer, uint32_t offset, uint32_t capacity, uint64_t size, uint32_t alignment) {
    char* start = buffer + offset;
    uint64_t headerOffset = alignment_gap(reinterpret_cast<uintptr_t>(start) + sizeof(BlockHeader), alignment) +
                            sizeof(BlockHeader);
    // Offsets and gaps stay below 2^33, so once the size is known to be no larger than the
    // buffer the 64-bit sum cannot wrap.
    if (size > capacity || uint64_t(offset) + headerOffset + size > capacity) return {};
    Reservation r;
    r.block = start + headerOffset;
    r.total = uint32_t(headerOffset + size);
    BlockHeader* header = header_of(r.block);
    header->previousOffset = offset;
    header->headerOffset = uint32_t(headerOffset);
    header->total = r.total;
    return r;
}

}  // namespace

// ---- LinearAllocator

LinearAllocator::LinearAllocator(Allocator& parent, uint32_t capacity) : mParent(&parent), mBuffer(parent, capacity) {}

void* LinearAllocator::refuse() const noexcept {
    if (mOffset >= mBuffer.size()) report_index_out_of_range();
    QEL_REPORT("LinearAllocator: linear allocator out of memory.");
    return nullptr;
}

void* LinearAllocator::reallocate(void*, uint64_t, uint32_t) {
    QEL_REPORT("Linear allocator doesn't allow reallocations.");
    return nullptr;
}

void LinearAllocator::report_locked_reset() {
    QEL_REPORT("Linear Allocator: Cannot reset a locked linear allocator.");
}

// ---- StackAllocator

StackAllocator::StackAllocator(Allocator& parent, uint32_t capacity) : mParent(&parent), mBuffer(parent, capacity) {}

void* StackAllocator::allocate(uint64_t size, uint32_t alignment) {
    if (size == 0 || mTop == mBuffer.size()) return nullptr;
    Reservation r = reserve_with_header(mBuffer.data(), mTop, mBuffer.size(), size, alignment);
    if (r.block == nullptr) return nullptr;
    mTop += r.total;
    return r.block;
}

void* StackAllocator::reallocate(void*, uint64_t, uint32_t) {
    QEL_REPORT("Stack allocator doesn't allow reallocations.");
    return nullptr;
}

void StackAllocator::deallocate(void* block) {
    if (block == nullptr) return;
    const BlockHeader* header = header_of(block);
    if (uint64_t(header->previousOffset) + header->total != mTop) {
        QEL_REPORT("StackAllocator: deallocate called in the wrong order.");
        return;
    }
    mTop = header->previousOffset;
}

uint64_t StackAllocator::allocation_size(void* block) { return block == nullptr ? 0 : header_of(block)->total; }

// ---- BitmapAllocator

BitmapAllocator::BitmapAllocator(Allocator& parent, uint32_t blockSize, uint32_t blockCount)
    : mParent(&parent), mBlockSize(blockSize), mBlockCount(blockCount), mBits(parent, (uint64_t(blockCount) + 63u) / 64u) {
    // The storage size is taken in 64 bits: a u32 product could wrap to a buffer far smaller
    // than the blocks handed out from it.
    mBlocks = static_cast<char*>(parent.allocate(uint64_t(blockSize) * blockCount, 64));
    // Without storage (none asked for, or none granted) there is nothing to hand out.
    if (mBlocks == nullptr) mBits.clear();
}

BitmapAllocator::~BitmapAllocator() { mParent->deallocate(mBlocks); }

void* BitmapAllocator::allocate(uint64_t size, uint32_t alignment) {
    if (size == 0 || size > mBlockSize || alignment > 64u || mBits.empty()) return nullptr;
    // The storage is 64-aligned; a block is aligned as asked only if the block size is a multiple.
    if (alignment > 1u && mBlockSize % alignment != 0) return nullptr;
    for (uint32_t w = 0; w < mBits.size(); ++w) {
        uint64_t word = mBits[w];
        if (word == ~uint64_t(0)) continue;
        uint32_t bit = count_trailing_zeros(~word);
        uint64_t index = uint64_t(w) * 64u + bit;
        // Every lower block is in use; the bits past the last block are never handed out.
        if (index >= mBlockCount) return nullptr;
        mBits[w] = word | (uint64_t(1) << bit);
        return mBlocks + index * mBlockSize;
    }
    return nullptr;
}

void* BitmapAllocator::reallocate(void*, uint64_t, uint32_t) {
    QEL_REPORT("BitmapAllocator doesn't allow for reallocations");
    return nullptr;
}

void BitmapAllocator::deallocate(void* block) {
    uint64_t storage = uint64_t(mBlockSize) * mBlockCount;
    uint64_t offset = reinterpret_cast<uintptr_t>(block) - reinterpret_cast<uintptr_t>(mBlocks);
    // Unsigned: an address below the storage wraps to a huge offset and fails the same test.
    if (mBlocks == nullptr || offset >= storage) {
        QEL_REPORT("BitmapAllocator: Memory was not allocated by this allocator.");
        return;
    }
    uint64_t index = offset / mBlockSize;
    mBits[uint32_t(index / 64u)] &= ~(uint64_t(1) << (index % 64u));
}

// ---- ArenaAllocator

ArenaAllocator::ArenaAllocator(Allocator& parent, uint32_t capacity) : mParent(&parent), mBuffer(parent, capacity) {}

void* ArenaAllocator::allocate(uint64_t size, uint32_t alignment) {
    if (size == 0) return nullptr;
    std::lock_guard<std::mutex> lock(mMutex);
    Reservation r = reserve_with_header(mBuffer.data(), mOffset, mBuffer.size(), size, alignment);
    if (r.block == nullptr) {
        QEL_REPORT("Arena Allocator: Out of memory.");
        return nullptr;
    }
    mOffset += r.total;
    ++mLiveCount;
    return r.block;
}

void* ArenaAllocator::reallocate(void* block, uint64_t size, uint32_t alignment) {
    if (block == nullptr) return allocate(size, alignment);
    if (size == 0) {
        deallocate(block);
        return nullptr;
    }
    void* fresh = allocate(size, alignment);
    if (fresh == nullptr) return nullptr;
    const BlockHeader* old = header_of(block);
    uint64_t oldSize = old->total - old->headerOffset;
    std::memcpy(fresh, block, oldSize < size ? oldSize : size);
    // The old block is counted off without the reset check: the new block keeps the count above 0.
    std::lock_guard<std::mutex> lock(mMutex);
    --mLiveCount;
    return fresh;
}

void ArenaAllocator::deallocate(void* block) {
    if (block == nullptr) return;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mLiveCount == 0) {
        QEL_REPORT("ArenaAllocator: deallocate called with no live allocations.");
        return;
    }
    if (--mLiveCount == 0) mOffset = 0;
}

uint64_t ArenaAllocator::allocation_size(void* block) { return block == nullptr ? 0 : header_of(block)->total; }

bool ArenaAllocator::owns(const void* block) {
    std::lock_guard<std::mutex> lock(mMutex);
    uint64_t offset = reinterpret_cast<uintptr_t>(block) - reinterpret_cast<uintptr_t>(mBuffer.data());
    return offset < mBuffer.size();
}

uint32_t ArenaAllocator::live_allocations() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLiveCount;
}

}  // namespace qel
