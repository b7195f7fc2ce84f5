// Allocators that serve memory of limited lifetime out of storage taken from a parent allocator.
//
// - LinearAllocator: bump allocation; single frees are ignored, everything after a marker is
//   released at once by reset(). Each registered thread owns one as its scratch allocator,
//   used through ScratchScope (core/scratch_scope.h).
// - StackAllocator: bump allocation with a 16-byte header per block; blocks are freed in
//   reverse order of allocation.
// - BitmapAllocator: equal-sized blocks handed out lowest first by a usage bitmap; the block
//   storage is taken at the first allocation.
// - ArenaAllocator: a mutex-guarded bump allocator that counts its live blocks and starts over
//   from the beginning when the last one is freed, in whatever order they were freed.
//
// The linear and stack allocators have a capacity, the most they hand out at once, and take it
// from the parent either whole at construction or chunk by chunk as their offset first reaches
// it (a first chunk smaller than the capacity; see ChunkedBuffer below): a thread allocator then
// holds what its thread used at most, not its budget. Only the arena never grows.
//
// Buffers are not cleared. Space checks are done in 64 bits, so no request size can wrap them.
// An alignment of 0 counts as 1. Misuse (reallocation where none exists, out-of-order or
// foreign frees, a reset while pinned) is reported in the assertion category and ignored.
// The destructors give the storage back and say nothing about blocks still live.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/allocator.h"
#include "core/bits.h"
#include "core/vector.h"

namespace qel {

// The storage of the linear and stack allocators: offsets over [0, capacity), backed by chunks
// taken from the parent. Each chunk backs one contiguous part of the range, beginning where the
// offset stood when the chunk was entered. A block never straddles two chunks: a request that
// does not fit the rest of the current chunk moves on to the next one and that rest is skipped.
// Chunks stay when the offset moves back, so a thread's usual working set is taken from the
// parent once, and go back to it on destruction. Made with a first chunk as large as the
// capacity, it is one buffer taken at construction and never grows.
class ChunkedBuffer {
public:
    ChunkedBuffer(Allocator& parent, uint32_t capacity, uint32_t firstChunk);
    ~ChunkedBuffer();
    ChunkedBuffer(const ChunkedBuffer&) = delete;
    ChunkedBuffer& operator=(const ChunkedBuffer&) = delete;

    // The address of `offset` in the current chunk, for offsets from begin() up to end(). Other
    // offsets give addresses outside the chunk that must not be used.
    char* at(uint32_t offset) const { return reinterpret_cast<char*>(mOrigin + offset); }
    uint32_t begin() const { return mBegin; }
    // Where the current chunk's part of the range ends; never beyond the capacity.
    uint32_t end() const { return mEnd; }
    uint32_t capacity() const { return mCapacity; }
    // Enters a chunk that begins at `offset` and holds at least `bytes` (fewer when the capacity
    // ends first): the next chunk kept from earlier growth when it is large enough, else a new one
    // of at least twice the current chunk's size. False, and nothing changed, when the current
    // chunk already reaches the capacity, the parent refuses or the chunk table is full.
    bool advance(uint32_t offset, uint64_t bytes);
    // Goes back to the chunk that holds `offset` after the offset moved back below begin().
    void rewind(uint32_t offset) {
        if (offset < mBegin) [[unlikely]]
            rewind_chunks(offset);
    }
    // Bytes taken from the parent, the chunks kept for later included.
    uint64_t reserved_bytes() const;
    // Blocks taken from the parent: the chunks that hold storage.
    uint32_t parent_blocks() const;
    Allocator& parent() const { return *mParent; }

private:
    struct Chunk {
        char* data;
        uint32_t begin;  // where the chunk's part of the range began when it was last entered
        uint32_t bytes;
    };
    // Each new last chunk is at least twice the one before it: the table fills only beyond 2^31
    // times the first chunk.
    static constexpr uint32_t kMaxChunks = 32;
    static constexpr uint32_t kChunkAlignment = 64;

    void enter(uint32_t index, uint32_t begin);
    void rewind_chunks(uint32_t offset);

    Allocator* mParent;
    uintptr_t mOrigin = 0;  // the current chunk's address minus its begin
    uint32_t mBegin = 0;
    uint32_t mEnd = 0;
    uint32_t mCapacity;
    uint32_t mCurrent = 0;
    uint32_t mCount = 0;
    Chunk mChunks[kMaxChunks] = {};
};

class LinearAllocator final : public Allocator {
public:
    // The whole capacity taken at construction.
    LinearAllocator(Allocator& parent, uint32_t capacity);
    // `firstChunk` bytes taken at construction, more as the offset first reaches them.
    LinearAllocator(Allocator& parent, uint32_t capacity, uint32_t firstChunk);

    // Grants a request only when it ends strictly before the end of the capacity, so the last
    // byte is never handed out (nor the last byte of any chunk). Alignment is by address. Size 0
    // gives null. Defined inline below: scratch allocation is the hot path of all temporary work.
    void* allocate(uint64_t size, uint32_t alignment) override;
    // Not supported: reported, returns null.
    void* reallocate(void* block, uint64_t size, uint32_t alignment) override;
    // Does nothing: memory goes back through reset().
    void deallocate(void* block) override {}
    uint64_t allocation_size(void* block) override { return 0; }

    // Releases everything allocated after `marker` (an earlier offset()); refused while a
    // pinning ScratchScope holds the allocator.
    void reset(uint32_t marker) {
        if (mLocked) {
            report_locked_reset();
            return;
        }
        mOffset = marker;
        mStorage.rewind(marker);
    }

    uint32_t offset() const { return mOffset; }
    bool locked() const { return mLocked; }
    uint32_t capacity() const { return mStorage.capacity(); }
    // Bytes taken from the parent so far, and in how many blocks.
    uint64_t reserved_bytes() const { return mStorage.reserved_bytes(); }
    uint32_t parent_blocks() const { return mStorage.parent_blocks(); }
    Allocator& parent() const { return mStorage.parent(); }

private:
    friend class ScratchScope;

    // A request that does not fit the current chunk, kept out of line so that the inline path
    // holds no call: a further chunk when the capacity has room, else the refusal (reports
    // "i < mSize" when the offset has run off the capacity, then the shortage) and null.
    // noexcept: with no unwinding edge out of allocate(), a caller's ScratchScope marker can stay
    // in a register instead of going through the stack.
    [[gnu::cold]] void* allocate_slow(uint64_t size, uint32_t alignment) noexcept;
    static void report_locked_reset();

    uint32_t mOffset = 0;
    bool mLocked = false;
    ChunkedBuffer mStorage;
};

class StackAllocator final : public Allocator {
public:
    // The whole capacity taken at construction.
    StackAllocator(Allocator& parent, uint32_t capacity);
    // `firstChunk` bytes taken at construction, more as the top first reaches them.
    StackAllocator(Allocator& parent, uint32_t capacity, uint32_t firstChunk);

    // Size 0 or no room gives null, silently. Blocks may fill the capacity exactly.
    void* allocate(uint64_t size, uint32_t alignment) override;
    // Not supported: reported, returns null.
    void* reallocate(void* block, uint64_t size, uint32_t alignment) override;
    // Frees the most recent live block; any other block is reported and stays reserved until
    // the blocks above it are gone and it is freed again. Null does nothing.
    void deallocate(void* block) override;
    // Bytes the block reserves: alignment gap + 16-byte header + requested size; 0 for null.
    uint64_t allocation_size(void* block) override;

    // Bytes taken from the parent so far, and in how many blocks.
    uint64_t reserved_bytes() const { return mStorage.reserved_bytes(); }
    uint32_t parent_blocks() const { return mStorage.parent_blocks(); }
    Allocator& parent() const { return mStorage.parent(); }

private:
    uint32_t mTop = 0;
    ChunkedBuffer mStorage;
};

class BitmapAllocator final : public Allocator {
public:
    // Block storage of blockSize * blockCount bytes, aligned to 64, taken at the first
    // allocation (a thread that never allocates from its bitmap allocator holds none).
    BitmapAllocator(Allocator& parent, uint32_t blockSize, uint32_t blockCount);
    ~BitmapAllocator() override;

    // The lowest free block; null when size is 0 or above the block size, when the alignment
    // is above 64 or does not divide the block size, when every block is in use, or when the
    // block storage cannot be taken.
    void* allocate(uint64_t size, uint32_t alignment) override;
    // Not supported: reported, returns null.
    void* reallocate(void* block, uint64_t size, uint32_t alignment) override;
    // Frees the block holding `block` (any address inside it); a pointer outside the block
    // storage, null included, is reported and ignored.
    void deallocate(void* block) override;
    uint64_t allocation_size(void* block) override { return mBlockSize; }

    uint32_t block_size() const { return mBlockSize; }
    uint32_t block_count() const { return mBlockCount; }
    // Whether the block storage has been taken from the parent (one block of it).
    bool holds_storage() const { return mBlocks != nullptr; }
    Allocator& parent() const { return *mParent; }

private:
    Allocator* mParent;
    uint32_t mBlockSize;
    uint32_t mBlockCount;
    Vector<uint64_t> mBits;  // bit b of word w is set while block w * 64 + b is in use
    char* mBlocks = nullptr;  // null until the first allocation takes the storage
};

class ArenaAllocator final : public Allocator {
public:
    ArenaAllocator(Allocator& parent, uint32_t capacity);

    // Reports and returns null when the request does not fit. Size 0 gives null.
    void* allocate(uint64_t size, uint32_t alignment) override;
    // Null acts as allocate, size 0 as deallocate; otherwise a new block with the old contents
    // (up to the smaller size). When that fails the old block stays live and null is returned.
    void* reallocate(void* block, uint64_t size, uint32_t alignment) override;
    // Counts one block off; when none is left the whole buffer is free again.
    void deallocate(void* block) override;
    // Bytes the block reserves: alignment gap + 16-byte header + requested size; 0 for null.
    uint64_t allocation_size(void* block) override;

    // True when `block` lies inside the buffer.
    bool owns(const void* block);
    uint32_t live_allocations();

private:
    Allocator* mParent;
    std::mutex mMutex;
    uint32_t mOffset = 0;
    uint32_t mLiveCount = 0;
    Vector<char> mBuffer;
};

// ---- inline bodies

// Bytes to add to `address` to reach a multiple of `alignment`; 0 and 1 ask for nothing.
inline uint64_t alignment_gap(uintptr_t address, uint32_t alignment) {
    if (alignment <= 1u) return 0;
    if (is_power_of_two(alignment)) return (0u - address) & (alignment - 1u);
    uint64_t rest = address % alignment;
    return rest == 0 ? 0 : alignment - rest;
}

inline void* LinearAllocator::allocate(uint64_t size, uint32_t alignment) {
    if (size == 0) return nullptr;
    const uint32_t end = mStorage.end();
    // The offset never lies below the current chunk: advance() enters chunks at the offset and
    // reset() goes back to the chunk of its marker.
    if (mOffset < end) [[likely]] {
        char* start = mStorage.at(mOffset);
        uint64_t gap = alignment_gap(reinterpret_cast<uintptr_t>(start), alignment);
        // 64 bits, with the size bounded first: no request can wrap the sum into a small one.
        if (size < end && uint64_t(mOffset) + gap + size < end) [[likely]] {
            mOffset += uint32_t(gap + size);
            return start + gap;
        }
    }
    return allocate_slow(size, alignment);
}

}  // namespace qel
