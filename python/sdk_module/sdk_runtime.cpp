#include "python/sdk_module/sdk_runtime.h"

#include <atomic>
#include <thread>

#include "core/allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "core/uuid.h"

namespace qel::sdk {

namespace {

// Forwards to the default allocator and counts the blocks it hands out. The StringCache is made
// from it, so that the leak check can tell the cache's own blocks (which grow with every new
// name) from the blocks of live records without destroying the cache first.
class CountingAllocator final : public Allocator {
public:
    void set_parent(Allocator* parent) { mParent = parent; }
    uint64_t live_blocks() const { return mLiveBlocks.load(std::memory_order_relaxed); }

    void* allocate(uint64_t size, uint32_t alignment) override {
        void* block = mParent->allocate(size, alignment);
        if (block != nullptr) mLiveBlocks.fetch_add(1, std::memory_order_relaxed);
        return block;
    }
    void* reallocate(void* block, uint64_t size, uint32_t alignment) override {
        void* result = mParent->reallocate(block, size, alignment);
        if (block == nullptr && result != nullptr) mLiveBlocks.fetch_add(1, std::memory_order_relaxed);
        return result;
    }
    void deallocate(void* block) override {
        if (block == nullptr) return;
        mParent->deallocate(block);
        mLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
    }
    uint64_t allocation_size(void* block) override { return mParent->allocation_size(block); }

private:
    Allocator* mParent = nullptr;
    std::atomic<uint64_t> mLiveBlocks{0};
};

struct RuntimeState {
    bool started = false;
    std::thread::id owner;
    // Blocks of the default allocator that the thread registration holds, measured at start-up.
    uint64_t threadBlocks = 0;
};

// Static storage: no engine memory, nothing constructed or freed by the engine.
CountingAllocator gCacheAllocator;
RuntimeState gState;

TrackAllocator& tracking_allocator() {
    // startup() always initialises the memory system with the Track type.
    return *static_cast<TrackAllocator*>(memory_globals::default_allocator());
}

}  // namespace

EStartupResult startup() {
    if (gState.started && gState.owner != std::this_thread::get_id()) return EStartupResult::WrongThread;
    const bool repeated = gState.started;

    // On a repeated call each step reports itself and keeps what exists.
    memory_globals::init(ESystemAllocatorType::Track);
    memory_globals::register_thread();
    if (!repeated) gCacheAllocator.set_parent(memory_globals::default_allocator());
    Singleton<StringCache>::create(gCacheAllocator);
    if (repeated) return EStartupResult::AlreadyStarted;

    gState.started = true;
    gState.owner = std::this_thread::get_id();
    gState.threadBlocks = tracking_allocator().live_blocks() - gCacheAllocator.live_blocks();
    return EStartupResult::Started;
}

uint64_t live_sdk_blocks() {
    if (!gState.started) return 0;
    return tracking_allocator().live_blocks() - gCacheAllocator.live_blocks() - gState.threadBlocks;
}

EShutdownResult shutdown() {
    if (!gState.started) {
        // The engine's own report for a missing cache; there is nothing to tear down.
        Singleton<StringCache>::destroy();
        return EShutdownResult::NotStarted;
    }
    if (gState.owner != std::this_thread::get_id()) return EShutdownResult::WrongThread;

    // Check before tearing down: destroying the cache first would blank every name that live
    // records still hold, and the thread allocators would be made anew.
    if (live_sdk_blocks() != 0) {
        QEL_LOG_ERROR(kLogCategory, "%s", kStillAllocatedMessage);
        return EShutdownResult::StillAllocated;
    }

    Singleton<StringCache>::destroy();
    memory_globals::unregister_thread();
    // Nothing else allocates from the default allocator, so this finds no leak; should it ever,
    // shutdown reports it and keeps the allocator alive for the blocks' owners.
    memory_globals::shutdown();
    gCacheAllocator.set_parent(nullptr);
    gState = RuntimeState{};
    return EShutdownResult::Stopped;
}

bool is_started() { return gState.started; }

uint64_t generate_uuid() { return UUIDGenerator::instance().generate(); }

}  // namespace qel::sdk
