/*
 * Checks that the tracking allocator's counters, the header in front of a block and the stored
 * call-stack records agree through allocation, reallocation, freeing, refusal and concurrent use.
 * Each test builds its own allocator, so ids start at 0 and exact totals can be expected. The
 * tests compare counter snapshots taken before and after an operation, look records up by block
 * id, and use a capturing logger where a message, or silence, is part of the result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "core/track_debug_allocator.h"
#include "support/capture_logger.h"

using namespace qel;

namespace {

struct Counters {
    uint64_t allocated, freed, live, allocations, reallocations, frees;
    // Comparing all six values at once lets a test show that a refused call moved none of them.
    bool operator==(const Counters&) const = default;
};
// The values are listed in the member order of Counters, since the aggregate is filled by
// position. They are read one after another, so a snapshot is consistent only while no other
// thread is using the allocator.
Counters counters_of(const TrackDebugAllocator& a) {
    return {a.bytes_allocated(), a.bytes_freed(),        a.live_bytes(),
            a.allocation_count(), a.reallocation_count(), a.free_count()};
}
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Counters; a failed comparison then prints named values.
void PrintTo(const Counters& c, std::ostream* os) {
    *os << "{allocated " << c.allocated << ", freed " << c.freed << ", live " << c.live << ", allocations "
        << c.allocations << ", reallocations " << c.reallocations << ", frees " << c.frees << "}";
}

// The offset counts bytes back from the pointer the caller received. The tests read the owner at
// 16, the header size at 8 and the id at 4, so the last two need the 32-bit reader.
uint64_t u64_before(void* p, int offset) { return *reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(p) - offset); }
uint32_t u32_before(void* p, int offset) { return *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(p) - offset); }

// Each calls one allocator operation and hands back its own return address, which a record
// must hold right after the frame of that operation.
__attribute__((noinline)) void* allocate_here(Allocator& a, uint64_t size, uint64_t* caller) {
    // Keeping the result in a local and working on after the call stops it from becoming a tail
    // call. Together with noinline this leaves a frame of this function on the stack for the
    // allocator to record.
    void* p = a.allocate(size, 8);
    *caller = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    return p;
}
__attribute__((noinline)) void* reallocate_here(Allocator& a, void* block, uint64_t size, uint64_t* caller) {
    void* p = a.reallocate(block, size, 8);
    *caller = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    return p;
}

}  // namespace

TEST(TrackDebugAllocator, one_block_counts_and_header) {
    TrackDebugAllocator a;
    void* p = a.allocate(100, 8);
    ASSERT_NE(p, nullptr);
    // The caller's 100 bytes plus two 16-byte headers (ours inside the heap block's).
    EXPECT_EQ(counters_of(a), (Counters{132, 0, 132, 1, 0, 0}));
    EXPECT_EQ(a.allocation_size(p), 132u);
    EXPECT_EQ(u64_before(p, 16), reinterpret_cast<uint64_t>(&a));  // owner
    EXPECT_EQ(u32_before(p, 8), 16u);                              // header size
    EXPECT_EQ(u32_before(p, 4), 0u);                               // the first id
    EXPECT_EQ(TrackDebugAllocator::block_id(p), 0u);

    // The header grows with the alignment: at 64 each of the two headers takes 64 bytes, so 10
    // bytes cost 10 + 64 + 64 = 138.
    void* wide = a.allocate(10, 64);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 64, 0u);
    EXPECT_EQ(u32_before(wide, 8), 64u);
    EXPECT_EQ(TrackDebugAllocator::block_id(wide), 1u);
    EXPECT_EQ(a.record_count(), 2u);

    a.deallocate(p);
    a.deallocate(wide);
    // Freeing null is not counted, so the totals below still show two frees.
    a.deallocate(nullptr);
    EXPECT_EQ(counters_of(a), (Counters{132 + 138, 132 + 138, 0, 2, 0, 2}));
    EXPECT_EQ(a.record_count(), 0u);
}

TEST(TrackDebugAllocator, balanced_counts_and_kept_ids_through_reallocations) {
    TrackDebugAllocator a;
    std::vector<void*> blocks;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 50; ++i) {
        // The size and fill byte both depend on i, so a block mixed up with another one shows in
        // its contents.
        blocks.push_back(a.allocate(16 + i, 8));
        std::memset(blocks.back(), i, 16 + i);
        ids.push_back(TrackDebugAllocator::block_id(blocks.back()));
    }
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 50; i += 2) {
            // Growing, shrinking and changing the alignment all keep the id and the contents.
            const uint32_t alignment = round == 1 ? 128 : 8;
            blocks[i] = a.reallocate(blocks[i], 16 + i + 1000 * (round % 2), alignment);
            ASSERT_NE(blocks[i], nullptr);
            ASSERT_EQ(TrackDebugAllocator::block_id(blocks[i]), ids[i]);
            // Offset 15 + i is the last byte of the original 16 + i, so it must survive the move
            // to 1016 + i bytes at alignment 128 and the shrink back.
            ASSERT_EQ(static_cast<uint8_t*>(blocks[i])[15 + i], uint8_t(i));
        }
    }
    EXPECT_EQ(a.record_count(), 50u);
    AllocationRecord record;
    for (uint32_t id : ids) EXPECT_TRUE(a.find_record(id, record)) << id;
    // Ids 0 to 49 were handed out and reallocation drew no new ones, so 50 is unknown.
    EXPECT_FALSE(a.find_record(50, record));

    for (void* p : blocks) a.deallocate(p);
    const Counters c = counters_of(a);
    EXPECT_EQ(c.allocations, 50u);
    EXPECT_EQ(c.frees, 50u);
    // 25 even-numbered blocks times 3 rounds gives 75; none of these count as allocations or
    // frees.
    EXPECT_EQ(c.reallocations, 75u);
    EXPECT_EQ(c.live, 0u);
    EXPECT_EQ(c.allocated, c.freed);
    EXPECT_EQ(a.record_count(), 0u);
}

TEST(TrackDebugAllocator, records_start_in_the_operation) {
    TrackDebugAllocator a;
    uint64_t caller = 0;
    void* p = allocate_here(a, 40, &caller);
    AllocationRecord record;
    ASSERT_TRUE(a.find_record(TrackDebugAllocator::block_id(p), record));
    // Stops the test before it reads index 2 of a shorter record.
    ASSERT_GE(record.count, 3u);
    ASSERT_LE(record.count, AllocationRecord::kMaxFrames);
    // [0] in allocate, [1] in allocate_here, [2] where allocate_here returns to.
    EXPECT_EQ(record.addresses[2], caller);
    const uint64_t allocatedFrom = record.addresses[1];

    p = reallocate_here(a, p, 400, &caller);
    ASSERT_TRUE(a.find_record(TrackDebugAllocator::block_id(p), record));
    EXPECT_EQ(record.addresses[2], caller);
    EXPECT_NE(record.addresses[1], allocatedFrom);  // captured again at the reallocation
    a.deallocate(p);
}

TEST(TrackDebugAllocator, null_and_zero_rules) {
    test::CaptureLogger capture;
    TrackDebugAllocator a;
    // A zero-size allocation returns null silently, unlike the zero-size reallocations below,
    // which are reported.
    EXPECT_EQ(a.allocate(0, 8), nullptr);
    EXPECT_TRUE(capture.empty());
    EXPECT_EQ(counters_of(a), (Counters{}));

    // A null block with a size allocates a new block with a new id.
    void* first = a.allocate(8, 8);
    void* fresh = a.reallocate(nullptr, 24, 8);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(TrackDebugAllocator::block_id(fresh), 1u);
    EXPECT_EQ(a.allocation_count(), 2u);
    EXPECT_EQ(a.reallocation_count(), 0u);

    // The block made from null above counted as an allocation; null with size 0 must leave every
    // counter alone.
    const Counters before = counters_of(a);
    EXPECT_EQ(a.reallocate(nullptr, 0, 8), nullptr);
    EXPECT_TRUE(capture.only(test::assert_line("Track debug allocator: Null reallocation not supported.")));
    EXPECT_EQ(counters_of(a), before);

    // Size 0 on a live block is reported and carried out: it shrinks to its headers and stays.
    void* shrunk = a.reallocate(fresh, 0, 8);
    ASSERT_NE(shrunk, nullptr);
    EXPECT_TRUE(capture.only(test::assert_line("Track debug allocator: Null reallocation not supported.")));
    // 0 bytes for the caller plus two 16-byte headers.
    EXPECT_EQ(a.allocation_size(shrunk), 32u);
    EXPECT_EQ(TrackDebugAllocator::block_id(shrunk), 1u);
    EXPECT_EQ(a.record_count(), 2u);
    a.deallocate(shrunk);
    a.deallocate(first);
    EXPECT_EQ(a.live_bytes(), 0u);
}

TEST(TrackDebugAllocator, refused_and_failed_operations_change_nothing) {
    test::CaptureLogger capture;
    TrackDebugAllocator a;
    void* p = a.allocate(64, 8);
    std::memset(p, 7, 64);
    const Counters before = counters_of(a);

    EXPECT_EQ(a.allocate(10, 3), nullptr);
    EXPECT_TRUE(capture.only(test::assert_line("Track debug allocator: Non power of two alignment not allowed.")));
    // A bad alignment on reallocation is expected to give the same message as a null reallocation,
    // and p must stay allocated.
    EXPECT_EQ(a.reallocate(p, 20, 3), nullptr);
    EXPECT_TRUE(capture.only(test::assert_line("Track debug allocator: Null reallocation not supported.")));
    EXPECT_EQ(counters_of(a), before);

    // Heap exhaustion: no header written, no counter, record or id touched.
    EXPECT_EQ(a.allocate(uint64_t(1) << 60, 8), nullptr);
    EXPECT_EQ(a.reallocate(p, uint64_t(1) << 60, 8), nullptr);
    // Running out of heap is reported by the null result alone, without a log line. This check
    // also relies on only() having consumed the earlier messages.
    EXPECT_TRUE(capture.empty());
    EXPECT_EQ(counters_of(a), before);
    EXPECT_EQ(a.record_count(), 1u);
    EXPECT_EQ(static_cast<uint8_t*>(p)[63], 7);  // the block stays valid
    EXPECT_EQ(TrackDebugAllocator::block_id(p), 0u);

    void* next = a.allocate(8, 8);
    EXPECT_EQ(TrackDebugAllocator::block_id(next), 1u);  // the failed calls used no id
    a.deallocate(next);
    a.deallocate(p);
    EXPECT_EQ(a.live_bytes(), 0u);
    EXPECT_EQ(a.record_count(), 0u);
}

TEST(TrackDebugAllocator, threads_share_one_allocator) {
    TrackDebugAllocator a;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<uint32_t>> ids(4);
    std::vector<std::thread> threads;
    // The outer vector already has its four elements, so these references stay valid, and each
    // thread writes only to its own list without a lock.
    for (auto& mine : ids) {
        threads.emplace_back([&a, &mine] {
            std::vector<void*> live;
            for (int i = 0; i < kPerThread; ++i) {
                live.push_back(a.allocate(8 + i % 100, 8));
                // The id is noted before the possible reallocation, once per allocation, so a
                // repeat in the merged list means two allocations shared an id.
                mine.push_back(TrackDebugAllocator::block_id(live.back()));
                if (i % 3 == 0) live.back() = a.reallocate(live.back(), 200, 8);
                // Every second pass frees the oldest block, so frees do not mirror allocation
                // order. Of 2000 blocks per thread, 1000 go here and 1000 in the loop after it.
                if (i % 2 == 1) {
                    a.deallocate(live.front());
                    live.erase(live.begin());
                }
            }
            for (void* p : live) a.deallocate(p);
        });
    }
    for (auto& t : threads) t.join();
    std::vector<uint32_t> all;
    for (auto& mine : ids) all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    // Sorting puts equal ids side by side, so finding no equal neighbours proves all 8000 differ.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(a.allocation_count(), 4u * kPerThread);
    EXPECT_EQ(a.free_count(), a.allocation_count());
    EXPECT_EQ(a.live_bytes(), 0u);
    EXPECT_EQ(a.bytes_allocated(), a.bytes_freed());
    EXPECT_EQ(a.record_count(), 0u);
}
