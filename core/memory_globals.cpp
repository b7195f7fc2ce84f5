#include "core/memory_globals.h"

#include <mutex>

#include "core/log.h"
#include "core/scratch_scope.h"
#include "core/track_debug_allocator.h"

namespace qel {

namespace memory_globals::detail {

constinit bool gInitialized = false;
thread_local constinit LinearAllocator* tScratch = nullptr;

void report_not_initialized() { QEL_REPORT("Memory Globals: Memory globals not initialized."); }

}  // namespace memory_globals::detail

namespace {

constinit std::mutex gMutex;
using memory_globals::detail::gInitialized;
using memory_globals::detail::report_not_initialized;
using memory_globals::detail::tScratch;
constinit ESystemAllocatorType gType = ESystemAllocatorType::System;
// Made on the C++ free store, not through an Allocator.
constinit Allocator* gDefault = nullptr;

// Default allocators that still had live blocks at shutdown. They are never deleted: the
// owners of the leaked blocks keep pointers to them and free through them later.
struct RetiredAllocator {
    Allocator* allocator;
    RetiredAllocator* next;
};
constinit RetiredAllocator* gRetired = nullptr;

thread_local constinit StackAllocator* tStack = nullptr;
thread_local constinit BitmapAllocator* tBitmap = nullptr;

// What an accessor returns: the pointer it holds, with a report when the system is down.
template <typename T>
T* checked(T* held) {
    if (!gInitialized) report_not_initialized();
    return held;
}

// The one place that knows the concrete default allocator of each type. Null for an unknown type.
Allocator* create_default_allocator(ESystemAllocatorType type) {
    switch (type) {
        case ESystemAllocatorType::System: return new SystemAllocator();
        case ESystemAllocatorType::Track: return new TrackAllocator();
        case ESystemAllocatorType::TrackDebug: return new TrackDebugAllocator();
    }
    return nullptr;
}

// Live bytes and blocks of the default allocator, by type; both 0 where nothing is counted.
struct LiveCounts {
    uint64_t bytes = 0;
    uint64_t blocks = 0;
};
LiveCounts live_counts() {
    if (gDefault == nullptr) return {};
    switch (gType) {
        case ESystemAllocatorType::Track: {
            auto* track = static_cast<TrackAllocator*>(gDefault);
            return {track->live_bytes(), track->live_blocks()};
        }
        case ESystemAllocatorType::TrackDebug: {
            // Leak-free when every allocation has been freed; reallocations move blocks only.
            auto* debug = static_cast<TrackDebugAllocator*>(gDefault);
            return {debug->live_bytes(), debug->allocation_count() - debug->free_count()};
        }
        case ESystemAllocatorType::System: break;
    }
    return {};
}

template <typename T>
void destroy_thread_allocator(T*& allocator) {
    // The allocator that made it is its parent, whatever the default allocator is by now.
    Allocator& creator = allocator->parent();
    allocator_delete(creator, allocator);
    allocator = nullptr;
}

}  // namespace

namespace memory_globals {

void init(ESystemAllocatorType type) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gInitialized) {
        QEL_REPORT("Memory Globals: Memory globals already initialized.");
        // A repeated start-up keeps the allocator it has: replacing it would hide its blocks
        // from the leak check. Only a start-up left without an allocator goes on.
        if (gDefault != nullptr) return;
    }
    gType = type;
    Allocator* created = create_default_allocator(type);
    if (created == nullptr) {
        QEL_REPORT("Memory Globals: Invalid system allocator type.");
    } else {
        gDefault = created;
    }
    gInitialized = true;
}

void shutdown() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gInitialized) report_not_initialized();
    bool leaking = live_counts().blocks != 0;
    if (leaking) QEL_REPORT("Memory Globals: Leak detected at shutdown.");
    gInitialized = false;
    if (gDefault == nullptr) return;
    if (leaking) {
        gRetired = new RetiredAllocator{gDefault, gRetired};
    } else {
        delete gDefault;
    }
    gDefault = nullptr;
}

void register_thread() {
    if (!gInitialized || gDefault == nullptr) {
        report_not_initialized();
        return;
    }
    if (tStack != nullptr || tScratch != nullptr || tBitmap != nullptr) {
        QEL_REPORT("Memory Globals: Thread already registered.");
        return;
    }
    Allocator& parent = *gDefault;
    tStack = allocator_new<StackAllocator>(parent, parent, kStackBytes, kStackFirstChunk);
    tScratch = allocator_new<LinearAllocator>(parent, parent, kScratchBytes, kScratchFirstChunk);
    tBitmap = allocator_new<BitmapAllocator>(parent, parent, kBitmapBlockSize, kBitmapBlockCount);
}

void unregister_thread() {
    if (!gInitialized) {
        report_not_initialized();
        return;
    }
    if (tStack == nullptr || tScratch == nullptr || tBitmap == nullptr) {
        QEL_REPORT("Memory Globals: Thread hasn't registered prior to the unregister call.");
    }
    if (tStack != nullptr) destroy_thread_allocator(tStack);
    if (tScratch != nullptr) {
        if (tScratch->offset() != 0) QEL_REPORT("Linear Allocator: Linear allocator has memory flagged as still in use.");
        destroy_thread_allocator(tScratch);
    }
    if (tBitmap != nullptr) destroy_thread_allocator(tBitmap);
}

Allocator* default_allocator() { return checked(gDefault); }

uint64_t thread_storage_blocks() {
    uint64_t blocks = 0;
    if (tScratch != nullptr) blocks += tScratch->parent_blocks();
    if (tStack != nullptr) blocks += tStack->parent_blocks();
    if (tBitmap != nullptr) blocks += tBitmap->holds_storage();
    return blocks;
}

StackAllocator* thread_stack_allocator() { return checked(tStack); }
BitmapAllocator* thread_bitmap_allocator() { return checked(tBitmap); }

bool no_leaks() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gInitialized) report_not_initialized();
    return live_counts().blocks == 0;
}

uint64_t allocated_bytes() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gInitialized) report_not_initialized();
    return live_counts().bytes;
}

ESystemAllocatorType default_allocator_type() { return gType; }

}  // namespace memory_globals

LinearAllocator* ScratchScope::open_unusual() {
    LinearAllocator* scratch = memory_globals::scratch_allocator();
    if (scratch != nullptr) return scratch;
    QEL_REPORT("ScratchScope: the calling thread has no scratch allocator (memory_globals::register_thread was not called).");
    return nullptr;
}

}  // namespace qel
