// Allocators that serve memory of limited lifetime out of one buffer taken from a parent
// allocator at construction; none of them touches the parent again until it is destroyed.
//
// - LinearAllocator: bump allocation; single frees are ignored, everything after a marker is
//   released at once by reset(). Each registered thread owns one as its scratch allocator,
//   used through ScratchScope (core/scratch_scope.h).
// - StackAllocator: bump allocation with a 16-byte header per block; blocks are freed in
//   reverse order of allocation.
// - BitmapAllocator: equal-sized blocks handed out lowest first by a usage bitmap.
// - ArenaAllocator: a mutex-guarded bump allocator that counts its live blocks and starts over
//   from the beginning when the last one is freed, in whatever order they were freed.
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

class LinearAllocator final : public Allocator {
public:
    LinearAllocator(Allocator& parent, uint32_t capacity);

    // Grants a request only when it ends strictly before the end of the buffer, so the last
    // byte is never handed out. Alignment is by address. Size 0 gives null. Defined inline
    // below: scratch allocation is the hot path of all temporary work.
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
    }

    uint32_t offset() const { return mOffset; }
    bool locked() const { return mLocked; }
    uint32_t capacity() const { return mBuffer.size(); }
    Allocator& parent() const { return *mParent; }

private:
    friend class ScratchScope;

    // The refusal of a request that does not fit, kept out of line so that the inline path
    // holds no call: reports "i < mSize" when the offset has run off the buffer, then the
    // shortage; returns null. noexcept: with no unwinding edge out of allocate(), a caller's
    // ScratchScope marker can stay in a register instead of going through the stack.
    [[gnu::cold]] void* refuse() const noexcept;
    static void report_locked_reset();

    Allocator* mParent;
    uint32_t mOffset = 0;
    bool mLocked = false;
    Vector<char> mBuffer;
};

class StackAllocator final : public Allocator {
public:
    StackAllocator(Allocator& parent, uint32_t capacity);

    // Size 0 or no room gives null, silently. Blocks may fill the buffer exactly.
    void* allocate(uint64_t size, uint32_t alignment) override;
    // Not supported: reported, returns null.
    void* reallocate(void* block, uint64_t size, uint32_t alignment) override;
    // Frees the most recent live block; any other block is reported and stays reserved until
    // the blocks above it are gone and it is freed again. Null does nothing.
    void deallocate(void* block) override;
    // Bytes the block reserves: alignment gap + 16-byte header + requested size; 0 for null.
    uint64_t allocation_size(void* block) override;

    Allocator& parent() const { return *mParent; }

private:
    Allocator* mParent;
    uint32_t mTop = 0;
    Vector<char> mBuffer;
};

class BitmapAllocator final : public Allocator {
public:
    // Block storage of blockSize * blockCount bytes, aligned to 64.
    BitmapAllocator(Allocator& parent, uint32_t blockSize, uint32_t blockCount);
    ~BitmapAllocator() override;

    // The lowest free block; null when size is 0 or above the block size, when the alignment
    // is above 64 or does not divide the block size, or when every block is in use.
    void* allocate(uint64_t size, uint32_t alignment) override;
    // Not supported: reported, returns null.
    void* reallocate(void* block, uint64_t size, uint32_t alignment) override;
    // Frees the block holding `block` (any address inside it); a pointer outside the block
    // storage, null included, is reported and ignored.
    void deallocate(void* block) override;
    uint64_t allocation_size(void* block) override { return mBlockSize; }

    uint32_t block_size() const { return mBlockSize; }
    uint32_t block_count() const { return mBlockCount; }
    Allocator& parent() const { return *mParent; }

private:
    Allocator* mParent;
    uint32_t mBlockSize;
    uint32_t mBlockCount;
    Vector<uint64_t> mBits;  // bit b of word w is set while block w * 64 + b is in use
    char* mBlocks = nullptr;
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
    const uint32_t capacity = mBuffer.size();
    if (mOffset < capacity) [[likely]] {
        char* start = mBuffer.data() + mOffset;
        uint64_t gap = alignment_gap(reinterpret_cast<uintptr_t>(start), alignment);
        // 64 bits, with the size bounded first: no request can wrap the sum into a small one.
        if (size < capacity && uint64_t(mOffset) + gap + size < capacity) [[likely]] {
            mOffset += uint32_t(gap + size);
            return start + gap;
        }
    }
    return refuse();
}

}  // namespace qel
