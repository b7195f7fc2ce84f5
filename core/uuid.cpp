#include "core/uuid.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <random>

#include "core/log.h"

namespace qel {

namespace {

constexpr uint64_t kEpochOffsetUs = 1580601600000000ull;

constexpr uint64_t kNoNode = 1023;  // never used as a node

// Uniform in 0..1022 without `other` by multiply-and-reject (1023 itself is never used as a
// node): the high half of x * range is uniform once the low-half values that 2^32 mod range
// leaves over are turned away. A forked child passes its parent's node: the two hand out ids in
// the same microseconds, so one shared node would repeat every id the other makes.
uint64_t draw_node(uint64_t other = kNoNode) {
    std::random_device entropy;
    std::mt19937 rng(entropy());
    const uint64_t range = other < kNoNode ? kNoNode - 1 : kNoNode;
    const uint32_t threshold = uint32_t((uint64_t(1) << 32) % range);
    for (;;) {
        const uint64_t product = uint64_t(rng()) * range;
        if (uint32_t(product) < threshold) continue;
        const uint64_t node = product >> 32;
        return other < kNoNode && node >= other ? node + 1 : node;
    }
}

// Forks this process is a child of (counted in each child). A generator whose node was drawn
// before a fork draws it again: parent and child would otherwise hand out the same ids, each
// microsecond's sequence alike.
std::atomic<uint32_t> gForks{0};

void count_fork() { gForks.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

uint64_t UUIDGenerator::steady_timestamp_us(void*) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t us = int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    return uint64_t(us) - kEpochOffsetUs;
}

UUIDGenerator::UUIDGenerator() : UUIDGenerator(&UUIDGenerator::steady_timestamp_us, nullptr) {}

UUIDGenerator::UUIDGenerator(ClockFn clock, void* context)
    : mNode(draw_node()), mClock(clock != nullptr ? clock : &UUIDGenerator::steady_timestamp_us),
      mClockContext(context) {
    static const bool forkAware = pthread_atfork(nullptr, nullptr, count_fork) == 0;  // once per module
    (void)forkAware;
    mNodeForks = gForks.load(std::memory_order_relaxed);
}

UUIDGenerator& UUIDGenerator::instance() {
    static UUIDGenerator generator;
    return generator;
}

uint64_t UUIDGenerator::wait_until_after(uint64_t value) const {
    uint64_t t = timestamp_us();
    while (t <= value) t = timestamp_us();
    return t;
}

uint64_t UUIDGenerator::generate() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (const uint32_t forks = gForks.load(std::memory_order_relaxed); forks != mNodeForks) {
        mNode = draw_node(mNode);
        mNodeForks = forks;
    }
    uint64_t t = timestamp_us();
    if (t == mLastTimestamp) {
        mSequence = (mSequence + 1) & 4095u;
        // All 4096 ids of this microsecond are used: the next one belongs to a later one.
        if (mSequence == 0) t = wait_until_after(mLastTimestamp);
    } else {
        mSequence = 0;
    }
    mLastTimestamp = t;
    return ((t & ((uint64_t(1) << 41) - 1)) << 22) | ((mNode & 1023u) << 12) | (mSequence & 4095u);
}

void assign_new_uuid(uint64_t* id) {
    QEL_ASSERT(id != nullptr);
    if (id != nullptr) *id = UUIDGenerator::instance().generate();
}

}  // namespace qel
