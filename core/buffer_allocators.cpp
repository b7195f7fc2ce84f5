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

// A block with its header placed at `start`, offset `offset` of its allocator, if `size` bytes fit
// before the offset `end`.
struct Reservation {
    char* block = nullptr;
    uint32_t total = 0;
};

Reservation reserve_with_header(char* start, uint32_t offset, uint32_t end, uint64_t size, uint32_t alignment) {
    uint64_t headerOffset = alignment_gap(reinterpret_cast<uintptr_t>(start) + sizeof(BlockHeader), alignment) +
                            sizeof(BlockHeader);
    // Offsets and gaps stay below 2^33, so once the size is known to be no larger than the
    // buffer the 64-bit sum cannot wrap.
    if (size > end || uint64_t(offset) + headerOffset + size > end) return {};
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

// ---- ChunkedBuffer

ChunkedBuffer::ChunkedBuffer(Allocator& parent, uint32_t capacity, uint32_t firstChunk)
    : mParent(&parent), mCapacity(capacity) {
    const uint32_t bytes = firstChunk < capacity ? firstChunk : capacity;
    // Chunk 0 always exists; without storage (none asked for, or none granted) it holds nothing
    // and the first request moves on to chunk 1.
    mChunks[0].data = bytes != 0 ? static_cast<char*>(parent.allocate(bytes, kChunkAlignment)) : nullptr;
    mChunks[0].bytes = mChunks[0].data != nullptr ? bytes : 0;
    mCount = 1;
    enter(0, 0);
}

ChunkedBuffer::~ChunkedBuffer() {
    for (uint32_t i = 0; i < mCount; ++i)
        if (mChunks[i].data != nullptr) mParent->deallocate(mChunks[i].data);
}

void ChunkedBuffer::enter(uint32_t index, uint32_t begin) {
    Chunk& chunk = mChunks[index];
    chunk.begin = begin;
    mCurrent = index;
    mBegin = begin;
    const uint64_t end = uint64_t(begin) + chunk.bytes;
    mEnd = end < mCapacity ? uint32_t(end) : mCapacity;
    mOrigin = reinterpret_cast<uintptr_t>(chunk.data) - begin;
}

void ChunkedBuffer::rewind_chunks(uint32_t offset) {
    uint32_t index = mCurrent;
    while (index > 0 && offset < mChunks[index].begin) --index;
    enter(index, mChunks[index].begin);
}

bool ChunkedBuffer::advance(uint32_t offset, uint64_t bytes) {
    if (mEnd >= mCapacity || offset >= mCapacity) return false;
    // What the range still has room for beyond `offset`: a chunk never reaches past the capacity.
    const uint64_t room = mCapacity - offset;
    if (bytes > room) bytes = room;
    const uint32_t next = mCurrent + 1;
    if (next < mCount && mChunks[next].bytes >= bytes) {
        enter(next, offset);
        return true;
    }
    if (next >= kMaxChunks) return false;
    uint64_t grown = uint64_t(mChunks[mCurrent].bytes) * 2;
    if (grown < bytes) grown = bytes;
    if (grown > room) grown = room;
    char* data = static_cast<char*>(mParent->allocate(grown, kChunkAlignment));
    if (data == nullptr) return false;
    // A kept chunk too small for this request gives way to the new one.
    if (next < mCount) {
        if (mChunks[next].data != nullptr) mParent->deallocate(mChunks[next].data);
    } else {
        mCount = next + 1;
    }
    mChunks[next].data = data;
    mChunks[next].bytes = uint32_t(grown);
    enter(next, offset);
    return true;
}

uint32_t ChunkedBuffer::parent_blocks() const {
    uint32_t blocks = 0;
    for (uint32_t i = 0; i < mCount; ++i) blocks += mChunks[i].data != nullptr;
    return blocks;
}

uint64_t ChunkedBuffer::reserved_bytes() const {
    uint64_t total = 0;
    for (uint32_t i = 0; i < mCount; ++i) total += mChunks[i].bytes;
    return total;
}

// ---- LinearAllocator

LinearAllocator::LinearAllocator(Allocator& parent, uint32_t capacity) : LinearAllocator(parent, capacity, capacity) {}

LinearAllocator::LinearAllocator(Allocator& parent, uint32_t capacity, uint32_t firstChunk)
    : mStorage(parent, capacity, firstChunk) {}

void* LinearAllocator::allocate_slow(uint64_t size, uint32_t alignment) noexcept {
    const uint32_t capacity = mStorage.capacity();
    // A further chunk when the capacity has room for the request at its worst alignment gap; it
    // must hold one byte more than the request, as the capacity does.
    if (mOffset < capacity && size < capacity - mOffset) {
        const uint64_t worstGap = alignment > 1u ? alignment - 1u : 0u;
        if (mStorage.advance(mOffset, size + worstGap + 1u)) {
            char* start = mStorage.at(mOffset);
            uint64_t gap = alignment_gap(reinterpret_cast<uintptr_t>(start), alignment);
            if (uint64_t(mOffset) + gap + size < mStorage.end()) {
                mOffset += uint32_t(gap + size);
                return start + gap;
            }
        }
    }
    if (mOffset >= capacity) report_index_out_of_range();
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

StackAllocator::StackAllocator(Allocator& parent, uint32_t capacity) : StackAllocator(parent, capacity, capacity) {}

StackAllocator::StackAllocator(Allocator& parent, uint32_t capacity, uint32_t firstChunk)
    : mStorage(parent, capacity, firstChunk) {}

void* StackAllocator::allocate(uint64_t size, uint32_t alignment) {
    if (size == 0 || mTop == mStorage.capacity()) return nullptr;
    Reservation r = reserve_with_header(mStorage.at(mTop), mTop, mStorage.end(), size, alignment);
    if (r.block == nullptr) {
        // A further chunk, when the capacity has room for the block at its worst alignment gap.
        const uint64_t worstGap = alignment > 1u ? alignment - 1u : 0u;
        if (size > mStorage.capacity() || !mStorage.advance(mTop, sizeof(BlockHeader) + worstGap + size))
            return nullptr;
        r = reserve_with_header(mStorage.at(mTop), mTop, mStorage.end(), size, alignment);
        if (r.block == nullptr) return nullptr;
    }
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
    mStorage.rewind(mTop);
}

uint64_t StackAllocator::allocation_size(void* block) { return block == nullptr ? 0 : header_of(block)->total; }

// ---- BitmapAllocator

BitmapAllocator::BitmapAllocator(Allocator& parent, uint32_t blockSize, uint32_t blockCount)
    : mParent(&parent), mBlockSize(blockSize), mBlockCount(blockCount), mBits(parent, (uint64_t(blockCount) + 63u) / 64u) {}

BitmapAllocator::~BitmapAllocator() {
    if (mBlocks != nullptr) mParent->deallocate(mBlocks);
}

void* BitmapAllocator::allocate(uint64_t size, uint32_t alignment) {
    if (size == 0 || size > mBlockSize || alignment > 64u || mBits.empty()) return nullptr;
    // The storage is 64-aligned; a block is aligned as asked only if the block size is a multiple.
    if (alignment > 1u && mBlockSize % alignment != 0) return nullptr;
    if (mBlocks == nullptr) {
        // Taken in 64 bits: a u32 product could wrap to a buffer far smaller than the blocks
        // handed out from it. Without storage there is nothing to hand out.
        mBlocks = static_cast<char*>(mParent->allocate(uint64_t(mBlockSize) * mBlockCount, 64));
        if (mBlocks == nullptr) return nullptr;
    }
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
    Reservation r = reserve_with_header(mBuffer.data() + mOffset, mOffset, mBuffer.size(), size, alignment);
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
