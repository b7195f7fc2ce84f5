// The memory system of one module: the default allocator, chosen at start-up, for long-lived
// engine data; per-thread scratch, stack and bitmap allocators; the leak check at shutdown.
//
// A module starts with init(Track) and register_thread() on its own thread, and ends with
// unregister_thread(), no_leaks() and shutdown(). Misordered calls are reported in the
// assertion category and leave the state as it was: a second init or register_thread keeps
// what exists, a register or unregister before init does nothing. A default allocator that
// still has live blocks at shutdown is kept alive (never deleted), so the owners of those
// blocks can still free them through it.
//
// init, shutdown, no_leaks and allocated_bytes take one mutex. The accessors take no lock and
// must not race with init or shutdown, which run on the module's own thread.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/buffer_allocators.h"

namespace qel {

enum class ESystemAllocatorType : uint32_t {
    System = 0,      // SystemAllocator: no statistics, no leak check
    Track = 1,       // TrackAllocator: live bytes and blocks (what the modules use)
    TrackDebug = 2,  // debug tracking allocator: counts plus the call stack of every live block
};

namespace memory_globals {

// Sizes of the allocators every registered thread owns. The scratch and stack allocators hand out
// up to their capacity but take it from the default allocator as their thread first needs it,
// starting from the first chunk; the bitmap allocator takes its blocks at its first allocation.
// A batch worker that records one device's views then holds a few hundred KiB, not 81 MiB.
inline constexpr uint32_t kScratchBytes = 64u << 20;
inline constexpr uint32_t kScratchFirstChunk = 256u << 10;
inline constexpr uint32_t kStackBytes = 16u << 20;
inline constexpr uint32_t kStackFirstChunk = 16u << 10;
inline constexpr uint32_t kBitmapBlockSize = 4096;
inline constexpr uint32_t kBitmapBlockCount = 256;

// Creates the default allocator of `type`. An unknown type is reported; the system then
// counts as initialised without a default allocator until a valid init follows.
void init(ESystemAllocatorType type);
// Reports leaks of the default allocator, then releases it (or keeps it alive when leaking).
void shutdown();
// Gives the calling thread its scratch, stack and bitmap allocators, made from the default one.
void register_thread();
// Destroys the calling thread's allocators, each through the allocator that made it.
void unregister_thread();

// The accessors report use outside init/shutdown and return what they hold (null after
// shutdown). The thread accessors return null on a thread that has not registered.
Allocator* default_allocator();
inline LinearAllocator* scratch_allocator();
StackAllocator* thread_stack_allocator();
BitmapAllocator* thread_bitmap_allocator();
// Blocks of its parent that the calling thread's allocators hold for their storage (their
// chunks and the bitmap's blocks; not the allocator objects). It grows as the thread's work
// first needs more, so a leak check that counts a registered thread's blocks reads it when it
// checks; 0 on a thread that has not registered.
uint64_t thread_storage_blocks();

// Track: no live blocks. TrackDebug: as many frees as allocations. System (and no default
// allocator): always true.
bool no_leaks();
// Track and TrackDebug: live bytes of the default allocator. System (and no default
// allocator): 0.
uint64_t allocated_bytes();
// The type the default allocator was made as by the init that took effect (an unknown type
// is kept as given).
ESystemAllocatorType default_allocator_type();

// ---- internals

namespace detail {
// Read inline by scratch_allocator(): every ScratchScope opens with it, so it must cost no
// call. Written only by init/shutdown and register_thread/unregister_thread.
extern constinit bool gInitialized;
extern thread_local constinit LinearAllocator* tScratch;
[[gnu::cold]] void report_not_initialized();
}  // namespace detail

// ---- inline bodies

inline LinearAllocator* scratch_allocator() {
    if (!detail::gInitialized) [[unlikely]]
        detail::report_not_initialized();
    return detail::tScratch;
}

}  // namespace memory_globals

}  // namespace qel
