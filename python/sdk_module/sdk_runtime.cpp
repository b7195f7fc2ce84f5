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

// Forwards to the default allocator of the running SDK and counts the blocks it hands out.
// Lives in static storage, so whoever keeps a pointer to it can never reach a destroyed
// allocator: while the SDK is down it hands out nothing, and after a new startup it forwards to
// the allocator that runs then. No block can cross from one run to the next, since shutdown
// refuses while any block is live.
class ForwardingAllocator final : public Allocator {
public:
    void set_parent(Allocator* parent) { mParent = parent; }
    uint64_t live_blocks() const { return mLiveBlocks.load(std::memory_order_relaxed); }

    void* allocate(uint64_t size, uint32_t alignment) override {
        if (!parent_running()) return nullptr;
        void* block = mParent->allocate(size, alignment);
        if (block != nullptr) mLiveBlocks.fetch_add(1, std::memory_order_relaxed);
        return block;
    }
    void* reallocate(void* block, uint64_t size, uint32_t alignment) override {
        if (!parent_running()) return nullptr;
        void* result = mParent->reallocate(block, size, alignment);
        if (block == nullptr && result != nullptr) mLiveBlocks.fetch_add(1, std::memory_order_relaxed);
        return result;
    }
    void deallocate(void* block) override {
        if (block == nullptr || !parent_running()) return;
        mParent->deallocate(block);
        mLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
    }
    uint64_t allocation_size(void* block) override {
        return block != nullptr && parent_running() ? mParent->allocation_size(block) : 0;
    }

private:
    bool parent_running() const {
        if (mParent != nullptr) return true;
        QEL_REPORT("%s", kNotStartedMessage);
        return false;
    }

    Allocator* mParent = nullptr;
    std::atomic<uint64_t> mLiveBlocks{0};
};

struct RuntimeState {
    bool started = false;
    std::thread::id owner;
    // Blocks of the default allocator that the thread registration holds beside the storage of
    // its allocators (which grows with the thread's scratch work), measured at start-up.
    uint64_t threadBlocks = 0;
};

// Static storage: no engine memory, nothing constructed or freed by the engine. The StringCache
// is made from the first, so that the leak check can tell the cache's own blocks (which grow with
// every new name) from the blocks of live records without destroying the cache first; records
// that own memory take the second.
ForwardingAllocator gCacheAllocator;
ForwardingAllocator gRecordAllocator;
RuntimeState gState;

TrackAllocator& tracking_allocator() {
    // startup() always initialises the memory system with the Track type.
    return *static_cast<TrackAllocator*>(memory_globals::default_allocator());
}

}  // namespace

EStartupResult startup() {
    if (gState.started) {
        return gState.owner == std::this_thread::get_id() ? EStartupResult::AlreadyStarted
                                                          : EStartupResult::WrongThread;
    }
    memory_globals::init(ESystemAllocatorType::Track);
    memory_globals::register_thread();
    gCacheAllocator.set_parent(memory_globals::default_allocator());
    gRecordAllocator.set_parent(memory_globals::default_allocator());
    Singleton<StringCache>::create(gCacheAllocator);

    gState.started = true;
    gState.owner = std::this_thread::get_id();
    gState.threadBlocks = tracking_allocator().live_blocks() - gCacheAllocator.live_blocks() -
                          memory_globals::thread_storage_blocks();
    return EStartupResult::Started;
}

uint64_t live_sdk_blocks() {
    if (!gState.started) return 0;
    return tracking_allocator().live_blocks() - gCacheAllocator.live_blocks() - gState.threadBlocks -
           memory_globals::thread_storage_blocks();
}

EShutdownResult shutdown() {
    if (!gState.started) {
        QEL_LOG_ERROR(kLogCategory, "%s", kShutdownNotStartedMessage);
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
    gRecordAllocator.set_parent(nullptr);
    gState = RuntimeState{};
    return EShutdownResult::Stopped;
}

bool is_started() { return gState.started; }

ThreadAllocatorScope::ThreadAllocatorScope() {
    QEL_ASSERT(gState.started);
    if (!gState.started || memory_globals::scratch_allocator() != nullptr) return;
    memory_globals::register_thread();
    mRegistered = true;
}

ThreadAllocatorScope::~ThreadAllocatorScope() {
    if (mRegistered) memory_globals::unregister_thread();
}

Allocator& record_allocator() { return gRecordAllocator; }

uint64_t generate_uuid() { return UUIDGenerator::instance().generate(); }

}  // namespace qel::sdk
