// UUIDGenerator: 64-bit ids for scene records, unique within a process (see below for separate
// processes). One generator per module, made on first use.
//
// Id layout (u64):
//   bit 63      always 0 (the id is a non-negative signed 64-bit number)
//   bits 62..22 the low 41 bits of the time stamp t (microseconds, below)
//   bits 21..12 the node number, drawn from 0..1022 once per generator and process (again in a
//               forked child, then other than the node of the process it was forked from)
//   bits 11..0  the sequence number within one microsecond
// Separate processes can draw the same ids: two processes (two forked siblings, such as the
// workers of a data loader, or two unrelated ones) share a node with probability 1 in 1022, and
// on a machine whose processes read one steady clock, two that share a node and generate in the
// same microseconds draw identical ids. The 10-bit node is the format's and cannot tell more
// processes apart: author the ids of one scene in one process, or check them for duplicates
// when merging records made elsewhere.
// t = steady-clock microseconds - 1580601600000000, taken as the bits of a signed 64-bit
// value. The steady clock counts from boot, so t is usually negative and the 41-bit field
// repeats every 2^41 microseconds (about 25.45 days); ids are ordered by time only within one
// run of the clock.
#pragma once

#include <cstdint>
#include <mutex>

namespace qel {

class UUIDGenerator {
public:
    // A source of time stamps t; tests pass their own to step time by hand.
    using ClockFn = uint64_t (*)(void* context);

    // Seeds the node number from the operating system's random source; the clock is the
    // steady clock unless one is given.
    UUIDGenerator();
    UUIDGenerator(ClockFn clock, void* context);
    virtual ~UUIDGenerator() = default;
    UUIDGenerator(const UUIDGenerator&) = delete;
    UUIDGenerator& operator=(const UUIDGenerator&) = delete;

    // The module's generator: constructed on first call (thread-safe), destroyed at unload.
    static UUIDGenerator& instance();

    // A new id. Up to 4096 ids per microsecond; the next one spins, without sleeping, until
    // the clock moves on. Thread-safe: the whole computation runs under the generator's mutex.
    uint64_t generate();
    // The time stamp t of the generator's clock.
    uint64_t timestamp_us() const { return mClock(mClockContext); }
    // Reads timestamp_us until it exceeds `value` (as unsigned) and returns it.
    uint64_t wait_until_after(uint64_t value) const;

private:
    static uint64_t steady_timestamp_us(void*);

    uint64_t mLastTimestamp = 0;
    uint64_t mSequence = 0;
    uint64_t mNode = 0;
    uint32_t mNodeForks = 0;  // the forks counted when mNode was drawn
    std::mutex mMutex;
    ClockFn mClock;
    void* mClockContext;
};

// Stores a new id of the module's generator into `id`; the scene records call it for their
// uuid field.
void assign_new_uuid(uint64_t* id);

}  // namespace qel
