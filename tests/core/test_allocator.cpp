/*
 * Checks the heap-backed allocators through the addresses, header fields and counters they expose.
 * Each block carries a header directly below its payload, so many expected numbers are the
 * requested size plus a fixed overhead. Reported errors are caught by a capture logger that must
 * exist before the call under test. Its only() check also empties the record, so the same message
 * can be expected again later in a test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/allocator.h"
#include "support/capture_logger.h"

using namespace qel;

namespace {
// Reads the eight bytes that start 16 bytes below the payload. A system block keeps its booked
// size there, a track block the address of its owner, so p must be a live payload pointer from one
// of these allocators.
uint64_t stored_u64_before(void* p) { return *reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(p) - 16); }
}  // namespace

TEST(Allocator, header_size_and_alignment) {
    SystemAllocator system;
    TrackAllocator track;
    // Pairs of alignment and expected header size. The header is never under 16 bytes and
    // otherwise equals the alignment, so a payload placed right after it stays aligned.
    const uint32_t cases[][2] = {{1, 16}, {8, 16}, {16, 16}, {64, 64}, {256, 256}};
    for (auto& c : cases) {
        // The casts give both list elements one type, which the braced range needs.
        for (Allocator* a : {static_cast<Allocator*>(&system), static_cast<Allocator*>(&track)}) {
            void* p = a->allocate(100, c[0]);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c[0], 0u);
            EXPECT_EQ(heap_block_header_size(p), c[1]);
            a->deallocate(p);
        }
    }
}

TEST(Allocator, system_books_size_plus_header) {
    SystemAllocator system;
    void* p = system.allocate(100, 8);
    EXPECT_EQ(system.allocation_size(p), 116u);
    EXPECT_EQ(stored_u64_before(p), 116u);
    system.deallocate(p);
    void* q = system.allocate(100, 64);
    // The larger alignment widens the header: 100 + 64 = 164.
    EXPECT_EQ(system.allocation_size(q), 164u);
    system.deallocate(q);
    system.deallocate(nullptr);
}

TEST(Allocator, track_counts_live_bytes_and_blocks) {
    TrackAllocator track;
    void* p = track.allocate(100, 8);
    // Tracking costs 32 bytes at this alignment, 16 more than the system allocator books: 100 + 32
    // = 132.
    EXPECT_EQ(track.allocation_size(p), 132u);
    EXPECT_EQ(track.live_bytes(), 132u);
    EXPECT_EQ(track.live_blocks(), 1u);
    EXPECT_EQ(stored_u64_before(p), reinterpret_cast<uint64_t>(&track));  // owner pointer
    std::memset(p, 0xAB, 100);
    p = track.reallocate(p, 300, 8);
    ASSERT_NE(p, nullptr);
    // The old 132 bytes leave the count as 300 + 32 come in, and the block count stays at one
    // because a reallocation replaces a block.
    EXPECT_EQ(track.live_bytes(), 332u);
    EXPECT_EQ(track.live_blocks(), 1u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<uint8_t*>(p)[i], 0xAB);
    track.deallocate(p);
    EXPECT_EQ(track.live_bytes(), 0u);
    EXPECT_EQ(track.live_blocks(), 0u);
}

TEST(Allocator, zero_size_and_null_rules) {
    test::CaptureLogger capture;
    SystemAllocator system;
    TrackAllocator track;
    EXPECT_EQ(system.allocate(0, 8), nullptr);
    EXPECT_EQ(track.allocate(0, 8), nullptr);
    EXPECT_EQ(track.live_blocks(), 0u);
    // A request for zero bytes yields null without any report, unlike the null reallocation to
    // size 0 below.
    EXPECT_TRUE(capture.empty());

    void* fresh = track.reallocate(nullptr, 24, 8);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(track.live_blocks(), 1u);

    EXPECT_EQ(track.reallocate(nullptr, 0, 8), nullptr);
    EXPECT_TRUE(capture.only(test::assert_line("Track allocator: Null reallocation not supported.")));

    // Size 0 on a live block is reported and carried out: it shrinks to its headers.
    void* shrunk = track.reallocate(fresh, 0, 8);
    ASSERT_NE(shrunk, nullptr);
    EXPECT_TRUE(capture.only(test::assert_line("Track allocator: Null reallocation not supported.")));
    // No payload is left, but the 32 bytes of overhead still count, so the result must be freed
    // like any other block.
    EXPECT_EQ(track.live_bytes(), 32u);
    track.deallocate(shrunk);
    track.deallocate(nullptr);
    EXPECT_EQ(track.live_blocks(), 0u);
}

TEST(Allocator, non_power_of_two_alignment_is_refused) {
    test::CaptureLogger capture;
    SystemAllocator system;
    TrackAllocator track;
    EXPECT_EQ(system.allocate(10, 3), nullptr);
    EXPECT_TRUE(capture.only(test::assert_line("System allocator: Non power of two alignment not allowed.")));
    EXPECT_EQ(track.allocate(10, 3), nullptr);
    EXPECT_TRUE(capture.only(test::assert_line("Track allocator: Non power of two alignment not allowed.")));
    void* p = track.allocate(10, 8);
    EXPECT_EQ(track.reallocate(p, 20, 3), nullptr);
    // A bad alignment in reallocate is reported with the same text as a null reallocation, not
    // with the alignment message that allocate uses.
    EXPECT_TRUE(capture.only(test::assert_line("Track allocator: Null reallocation not supported.")));
    EXPECT_EQ(track.live_bytes(), 42u);  // the block stays valid and counted
    track.deallocate(p);
}

TEST(Allocator, failed_reallocation_leaves_block_and_counters) {
    TrackAllocator track;
    void* p = track.allocate(64, 8);
    std::memset(p, 7, 64);
    uint64_t before = track.live_bytes();
    // On failure the old block still belongs to the caller, so p must not be overwritten with the
    // result before the null check.
    EXPECT_EQ(track.reallocate(p, uint64_t(1) << 60, 8), nullptr);  // the heap cannot serve this
    EXPECT_EQ(track.live_bytes(), before);
    EXPECT_EQ(track.live_blocks(), 1u);
    EXPECT_EQ(static_cast<uint8_t*>(p)[63], 7);
    track.deallocate(p);
    EXPECT_EQ(track.live_bytes(), 0u);
}

// The payload sits h bytes into the heap block, h following the alignment: a reallocation that
// changes h moves the payload, and one that also shrinks must not read past the new block.
TEST(Allocator, track_reallocation_across_header_sizes_keeps_contents) {
    const uint32_t cases[][4] = {
        // from alignment, from size, to alignment, to size
        {128, 1000, 8, 18},  {128, 1000, 8, 2000}, {8, 1000, 128, 18},
        {8, 18, 128, 1000},  {256, 300, 64, 300},  {16, 40, 8, 20},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c[0] << "/" << c[1] << " -> " << c[2] << "/" << c[3]);
        TrackAllocator track;
        auto* p = static_cast<uint8_t*>(track.allocate(c[1], c[0]));
        ASSERT_NE(p, nullptr);
        // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a payload
        // copied from the wrong offset shows up, which a constant fill would hide.
        for (uint32_t i = 0; i < c[1]; ++i) p[i] = uint8_t(i * 7 + 1);
        auto* q = static_cast<uint8_t*>(track.reallocate(p, c[3], c[2]));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % c[2], 0u);
        EXPECT_EQ(heap_block_header_size(q), heap_header_size(c[2]));
        EXPECT_EQ(stored_u64_before(q), reinterpret_cast<uint64_t>(&track));
        // Only the smaller of the two sizes is defined after the move: going from 1000 to 18
        // checks 18 bytes, from 18 to 1000 also 18.
        for (uint32_t i = 0; i < std::min(c[1], c[3]); ++i) ASSERT_EQ(q[i], uint8_t(i * 7 + 1)) << i;
        EXPECT_EQ(track.live_bytes(), track.allocation_size(q));
        track.deallocate(q);
        EXPECT_EQ(track.live_bytes(), 0u);
    }
}

namespace {
// Counts constructions against destructions, so the test can tell that allocator_delete runs the
// destructor as well as freeing the memory.
struct Counted {
    static inline int alive = 0;
    explicit Counted(int v) : value(v) { ++alive; }
    virtual ~Counted() { --alive; }
    int value;
};
}  // namespace

TEST(Allocator, new_and_delete_idiom) {
    TrackAllocator track;
    Counted* c = allocator_new<Counted>(track, 5);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->value, 5);
    EXPECT_EQ(Counted::alive, 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 8, 0u);
    allocator_delete(track, c);
    EXPECT_EQ(Counted::alive, 0);
    EXPECT_EQ(track.live_blocks(), 0u);
}
