// ScratchScope: the idiom for temporary work. A stack-held scope over the calling thread's
// scratch LinearAllocator (memory_globals::scratch_allocator) that releases everything
// allocated after its start when it ends.
//
// Plain scopes nest like a stack, each releasing its own allocations. A pinning scope that
// finds the allocator unpinned pins it: until it ends, no scope inside it releases anything,
// and at its end it releases everything since its own start in one step. Code that hands
// scratch memory from an inner scope to its caller runs inside a pinning scope. Objects made
// from scratch memory must not outlive the scope that releases them; their frees do nothing.
//
// On a thread that never registered there is no scratch allocator: the scope reports that
// and does nothing, and allocator() is null.
#pragma once

#include <cstdint>

#include "core/buffer_allocators.h"
#include "core/memory_globals.h"

namespace qel {

class ScratchScope {
public:
    enum EKind : uint8_t { Plain, Pinning };

    explicit ScratchScope(EKind kind = Plain) : mScratch(memory_globals::detail::tScratch) {
        // One test on the common path; the reports of a system that is down or a thread that
        // never registered are made out of line.
        if (!memory_globals::detail::gInitialized || mScratch == nullptr) [[unlikely]] {
            mScratch = open_unusual();
            if (mScratch == nullptr) return;
        }
        mMarker = mScratch->mOffset;
        if (kind == Pinning && !mScratch->mLocked) {
            mScratch->mLocked = true;
            mOwner = true;
        }
    }

    ~ScratchScope() {
        if (mScratch == nullptr) return;
        if (mScratch->mLocked) {
            if (!mOwner) return;  // an enclosing pinning scope releases this memory
            mScratch->mLocked = false;
        }
        mScratch->reset(mMarker);
    }

    ScratchScope(const ScratchScope&) = delete;
    ScratchScope& operator=(const ScratchScope&) = delete;

    // The scratch allocator this scope covers; null on a thread that never registered.
    LinearAllocator* allocator() const { return mScratch; }
    // The scratch allocator, or `fallback` on a thread that never registered.
    Allocator& allocator_or(Allocator& fallback) const {
        return mScratch != nullptr ? static_cast<Allocator&>(*mScratch) : fallback;
    }

private:
    // The scratch allocator as memory_globals::scratch_allocator() reports it, with the report
    // of a thread that has none.
    [[gnu::cold]] static LinearAllocator* open_unusual();

    LinearAllocator* mScratch;
    uint32_t mMarker = 0;
    bool mOwner = false;
};

}  // namespace qel
