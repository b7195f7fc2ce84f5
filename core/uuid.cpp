#include "core/uuid.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <random>

#include "core/log.h"

namespace qel {

namespace {

constexpr uint64_t kEpochOffsetUs = 1580601600000000ull;

// Uniform in 0..1022 by multiply-and-reject (1023 itself is never used as a node): the high
// half of x * 1023 is uniform once the 4 low-half values that 2^32 mod 1023 leaves over are
// turned away.
uint64_t draw_node() {
    std::random_device entropy;
    std::mt19937 rng(entropy());
    constexpr uint64_t kRange = 1023;
    constexpr uint32_t kThreshold = uint32_t((uint64_t(1) << 32) % kRange);
    for (;;) {
        uint64_t product = uint64_t(rng()) * kRange;
        if (uint32_t(product) >= kThreshold) return product >> 32;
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
        mNode = draw_node();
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
