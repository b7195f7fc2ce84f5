#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/buffer_allocators.h"
#include "support/capture_logger.h"

using namespace qel;
using test::assert_line;
using test::CaptureLogger;

namespace {

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Parent that refuses requests above a cap and remembers the sizes it was asked for.
class CappedAllocator final : public Allocator {
public:
    explicit CappedAllocator(uint64_t cap) : mCap(cap) {}
    void* allocate(uint64_t size, uint32_t alignment) override {
        requests.push_back(size);
        return size > mCap ? nullptr : mTrack.allocate(size, alignment);
    }
    void* reallocate(void* block, uint64_t size, uint32_t alignment) override {
        return mTrack.reallocate(block, size, alignment);
    }
    void deallocate(void* block) override { mTrack.deallocate(block); }
    uint64_t allocation_size(void* block) override { return mTrack.allocation_size(block); }
    std::vector<uint64_t> requests;

private:
    uint64_t mCap;
    TrackAllocator mTrack;
};

}  // namespace

// ---- LinearAllocator

TEST(LinearAllocator, grants_only_requests_ending_before_the_last_byte) {
    struct Case {
        uint64_t first;   // granted first, at alignment 1 (0: nothing)
        uint64_t size;
        uint32_t alignment;
        bool granted;
    };
    const Case cases[] = {
        {0, 99, 1, true},
        {0, 99, 0, true},  // alignment 0 counts as 1
        {0, 100, 1, false},
        {50, 49, 1, true},
        {50, 50, 1, false},
        {20, 0xFFFFFFF0ull, 1, false},        // would wrap a 32-bit sum into a small one
        {20, (1ull << 32) + 8, 1, false},     // would truncate to 8 in 32 bits
        {0, ~0ull, 1, false},
        {20, ~0ull, 1, false},                // would wrap even a 64-bit sum
    };
    TrackAllocator parent;
    // The same grants whether the capacity is taken whole or grows from a smaller first chunk.
    for (uint32_t firstChunk : {100u, 16u, 0u})
    for (const Case& c : cases) {
        CaptureLogger capture;
        LinearAllocator linear(parent, 100, firstChunk);
        if (c.first != 0) {
            ASSERT_NE(linear.allocate(c.first, 1), nullptr);
        }
        uint32_t before = linear.offset();
        void* p = linear.allocate(c.size, c.alignment);
        SCOPED_TRACE(testing::Message() << "size " << c.size << " after " << c.first << ", first chunk " << firstChunk);
        if (c.granted) {
            EXPECT_NE(p, nullptr);
            EXPECT_EQ(linear.offset(), before + c.size);
            EXPECT_TRUE(capture.empty());
        } else {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(linear.offset(), before);
            EXPECT_TRUE(capture.only(assert_line("LinearAllocator: linear allocator out of memory.")));
        }
    }
    EXPECT_EQ(parent.live_blocks(), 0u);
}

TEST(LinearAllocator, aligns_by_address_and_ignores_frees) {
    CaptureLogger capture;
    TrackAllocator parent;
    LinearAllocator linear(parent, 1024);
    EXPECT_EQ(linear.allocate(0, 8), nullptr);
    char* a = static_cast<char*>(linear.allocate(3, 1));
    char* b = static_cast<char*>(linear.allocate(8, 64));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(address(b) % 64, 0u);
    EXPECT_EQ(linear.offset(), uint32_t(b + 8 - a));  // the gap counts, nothing else
    linear.deallocate(b);
    EXPECT_EQ(linear.allocation_size(b), 0u);
    EXPECT_EQ(static_cast<char*>(linear.allocate(1, 1)), b + 8);
    EXPECT_TRUE(capture.empty());

    EXPECT_EQ(linear.reallocate(a, 10, 1), nullptr);
    EXPECT_TRUE(capture.only(assert_line("Linear allocator doesn't allow reallocations.")));

    linear.reset(3);
    EXPECT_EQ(linear.offset(), 3u);
    EXPECT_EQ(linear.allocate(1, 1), a + 3);
}

TEST(LinearAllocator, grows_by_chunks_and_reuses_them_after_a_reset) {
    CaptureLogger capture;
    TrackAllocator parent;
    LinearAllocator linear(parent, 1u << 20, 4096);
    EXPECT_EQ(linear.reserved_bytes(), 4096u);
    EXPECT_EQ(parent.live_blocks(), 1u);
    // Offsets run on as in one buffer; a block that does not fit the rest of a chunk starts the
    // next one. Every byte is written: the sanitizer sees a block that leaves its chunk.
    struct Block {
        char* at;
        uint32_t size;
    };
    const uint32_t sizes[] = {3000, 3000, 100, 20000};
    std::vector<Block> blocks;
    uint32_t offset = 0;
    for (uint32_t size : sizes) {
        char* p = static_cast<char*>(linear.allocate(size, 1));
        ASSERT_NE(p, nullptr) << size;
        std::memset(p, 0x5A, size);
        offset += size;
        EXPECT_EQ(linear.offset(), offset);
        blocks.push_back({p, size});
    }
    EXPECT_NE(blocks[1].at, blocks[0].at + 3000);  // the second went to a new chunk
    const uint64_t reserved = linear.reserved_bytes();
    EXPECT_GT(reserved, 4096u + 20000u);
    EXPECT_EQ(parent.live_blocks(), 3u);  // chunks of 4096, 8192 and 20001 bytes

    // Back to the first block's end: the same requests land where they did, taking nothing more.
    linear.reset(3000);
    for (size_t i = 1; i < blocks.size(); ++i) EXPECT_EQ(linear.allocate(blocks[i].size, 1), blocks[i].at) << i;
    linear.reset(0);
    EXPECT_EQ(linear.allocate(3000, 1), blocks[0].at);
    EXPECT_EQ(linear.reserved_bytes(), reserved);

    // A larger block after a reset replaces the kept chunk that is too small for it.
    linear.reset(3000);
    char* big = static_cast<char*>(linear.allocate(50000, 64));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 64, 0u);
    std::memset(big, 1, 50000);
    EXPECT_EQ(parent.live_blocks(), 3u);
    EXPECT_TRUE(capture.empty());
}

TEST(LinearAllocator, refused_growth_is_out_of_memory) {
    CaptureLogger capture;
    CappedAllocator parent(8192);
    {
        LinearAllocator linear(parent, 1u << 20, 4096);
        ASSERT_NE(linear.allocate(4000, 1), nullptr);
        EXPECT_EQ(linear.allocate(10000, 1), nullptr);  // a chunk of 10001 bytes is refused
        EXPECT_TRUE(capture.only(assert_line("LinearAllocator: linear allocator out of memory.")));
        EXPECT_EQ(linear.offset(), 4000u);
        EXPECT_NE(linear.allocate(95, 1), nullptr);  // the current chunk still serves
        EXPECT_NE(linear.allocate(5000, 1), nullptr);  // a chunk of 8192 is granted
        EXPECT_TRUE(capture.empty());
    }
}

TEST(LinearAllocator, empty_buffer_refuses_without_touching_memory) {
    CaptureLogger capture;
    TrackAllocator parent;
    LinearAllocator linear(parent, 0);
    EXPECT_EQ(linear.allocate(1, 1), nullptr);
    auto lines = capture.take();
    EXPECT_EQ(lines, (std::vector<std::string>{assert_line("Assertion failed: i < mSize"),
                                               assert_line("LinearAllocator: linear allocator out of memory.")}));
}

// ---- StackAllocator

TEST(StackAllocator, fills_its_buffer_exactly) {
    CaptureLogger capture;
    TrackAllocator parent;  // its blocks, and so the buffer, are 16-aligned
    StackAllocator stack(parent, 100);
    void* p = stack.allocate(84, 16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(address(p) % 16, 0u);
    EXPECT_EQ(stack.allocation_size(p), 100u);  // no gap: the block starts at offset 0
    EXPECT_EQ(stack.allocate(1, 1), nullptr);
    stack.deallocate(p);
    EXPECT_EQ(stack.allocate(85, 16), nullptr);
    EXPECT_EQ(stack.allocate(84, 0), p);
    EXPECT_TRUE(capture.empty());  // a full stack refuses silently
}

TEST(StackAllocator, space_check_cannot_wrap) {
    TrackAllocator parent;
    StackAllocator stack(parent, 100);
    ASSERT_NE(stack.allocate(20, 1), nullptr);
    EXPECT_EQ(stack.allocate(0xFFFFFFF0ull, 1), nullptr);
    EXPECT_EQ(stack.allocate((1ull << 32) + 8, 1), nullptr);
    EXPECT_EQ(stack.allocate(~0ull, 1), nullptr);
    EXPECT_NE(stack.allocate(8, 1), nullptr);
}

TEST(StackAllocator, wrong_order_free_is_reported_and_recoverable) {
    CaptureLogger capture;
    TrackAllocator parent;
    StackAllocator stack(parent, 1024);
    void* a = stack.allocate(10, 8);
    void* b = stack.allocate(30, 64);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(address(b) % 64, 0u);
    EXPECT_GE(stack.allocation_size(b), 46u);  // gap + 16 + 30, the gap below 64
    EXPECT_LT(stack.allocation_size(b), 46u + 64u);

    stack.deallocate(a);
    EXPECT_TRUE(capture.only(assert_line("StackAllocator: deallocate called in the wrong order.")));
    stack.deallocate(b);
    stack.deallocate(a);
    stack.deallocate(nullptr);
    EXPECT_TRUE(capture.empty());
    EXPECT_EQ(stack.allocate(10, 8), a);  // back at the bottom
    EXPECT_EQ(stack.allocation_size(nullptr), 0u);

    EXPECT_EQ(stack.reallocate(a, 20, 8), nullptr);
    EXPECT_TRUE(capture.only(assert_line("Stack allocator doesn't allow reallocations.")));
}

TEST(StackAllocator, grows_by_chunks_and_frees_back_across_them) {
    CaptureLogger capture;
    TrackAllocator parent;
    StackAllocator stack(parent, 1u << 20, 256);
    EXPECT_EQ(stack.reserved_bytes(), 256u);
    const uint32_t sizes[] = {100, 200, 5000, 8, 70000};
    std::vector<char*> blocks;
    for (uint32_t size : sizes) {
        char* p = static_cast<char*>(stack.allocate(size, 16));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        std::memset(p, 0x33, size);
        blocks.push_back(p);
    }
    const uint64_t reserved = stack.reserved_bytes();
    EXPECT_GE(reserved, 256u + 5000u + 70000u);
    // Freed in reverse order, down to the first chunk; the same blocks come back after that.
    for (size_t i = blocks.size(); i-- > 0;) stack.deallocate(blocks[i]);
    for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(stack.allocate(sizes[i], 16), blocks[i]) << i;
    EXPECT_EQ(stack.reserved_bytes(), reserved);
    // The capacity bounds the stack as a whole, not the chunks.
    EXPECT_EQ(stack.allocate(1u << 20, 1), nullptr);
    EXPECT_TRUE(capture.empty());
}

// ---- BitmapAllocator

TEST(BitmapAllocator, hands_out_lowest_block_first) {
    CaptureLogger capture;
    TrackAllocator parent;
    {
        BitmapAllocator bitmap(parent, 4096, 256);
        std::vector<char*> blocks;
        for (int i = 0; i < 256; ++i) blocks.push_back(static_cast<char*>(bitmap.allocate(4096, 64)));
        for (int i = 0; i < 256; ++i) {
            ASSERT_EQ(blocks[i], blocks[0] + uint64_t(i) * 4096) << i;
        }
        EXPECT_EQ(address(blocks[0]) % 64, 0u);
        EXPECT_EQ(bitmap.allocate(1, 1), nullptr);  // the 257th

        bitmap.deallocate(blocks[3] + 100);  // any address inside a block frees it
        EXPECT_EQ(bitmap.allocate(16, 8), blocks[3]);
        bitmap.deallocate(blocks[200]);
        bitmap.deallocate(blocks[70]);
        EXPECT_EQ(bitmap.allocate(16, 8), blocks[70]);
        EXPECT_EQ(bitmap.allocation_size(blocks[0]), 4096u);
        EXPECT_TRUE(capture.empty());
    }
    EXPECT_EQ(parent.live_blocks(), 0u);
}

TEST(BitmapAllocator, refusals) {
    TrackAllocator parent;
    BitmapAllocator bitmap(parent, 4096, 4);
    BitmapAllocator odd(parent, 24, 4);
    struct Case {
        BitmapAllocator* allocator;
        uint64_t size;
        uint32_t alignment;
    };
    const Case cases[] = {
        {&bitmap, 0, 8},     {&bitmap, 4097, 8},  {&bitmap, 16, 128},
        {&odd, 8, 16},  // 24-byte blocks cannot all start on 16 bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.allocator->allocate(c.size, c.alignment), nullptr) << c.size << " " << c.alignment;
    }
    EXPECT_NE(odd.allocate(24, 8), nullptr);

    // Only the blocks that exist are handed out, even where the last usage word has room.
    BitmapAllocator seventy(parent, 64, 70);
    for (int i = 0; i < 70; ++i) ASSERT_NE(seventy.allocate(64, 64), nullptr);
    EXPECT_EQ(seventy.allocate(64, 64), nullptr);
}

TEST(BitmapAllocator, foreign_pointers_are_reported) {
    CaptureLogger capture;
    TrackAllocator parent;
    BitmapAllocator bitmap(parent, 64, 4);
    char* first = static_cast<char*>(bitmap.allocate(64, 64));
    int local = 0;
    for (void* foreign : {static_cast<void*>(nullptr), static_cast<void*>(&local), static_cast<void*>(first - 1),
                          static_cast<void*>(first + 4 * 64)}) {
        bitmap.deallocate(foreign);
        EXPECT_TRUE(capture.only(assert_line("BitmapAllocator: Memory was not allocated by this allocator.")));
    }
    EXPECT_EQ(bitmap.allocate(64, 64), first + 64);  // the first block is still in use

    EXPECT_EQ(bitmap.reallocate(first, 8, 8), nullptr);
    EXPECT_TRUE(capture.only(assert_line("BitmapAllocator doesn't allow for reallocations")));
}

TEST(BitmapAllocator, storage_size_does_not_wrap) {
    // 65536 blocks of 65536 bytes: 2^32 bytes, which a 32-bit product turns into 0.
    CappedAllocator parent(1u << 20);
    {
        BitmapAllocator bitmap(parent, 65536, 65536);
        ASSERT_EQ(parent.requests.size(), 1u);  // the usage words; the storage comes with use
        EXPECT_EQ(bitmap.allocate(16, 8), nullptr);  // refused storage: nothing to hand out
        ASSERT_EQ(parent.requests.size(), 2u);
        EXPECT_EQ(parent.requests[1], 1ull << 32);
    }
    CaptureLogger capture;  // the usage words' vector reports its own failure
    CappedAllocator none(0);
    BitmapAllocator bitmap(none, 4096, 4);  // the usage words cannot be allocated either
    EXPECT_EQ(bitmap.allocate(16, 8), nullptr);
}

// ---- ArenaAllocator

TEST(ArenaAllocator, empties_after_the_last_free_in_any_order) {
    TrackAllocator parent;
    ArenaAllocator arena(parent, 4096);
    int order[] = {0, 1, 2};
    do {
        void* blocks[3];
        for (void*& b : blocks) b = arena.allocate(100, 16);
        EXPECT_EQ(arena.live_allocations(), 3u);
        arena.deallocate(blocks[order[0]]);
        arena.deallocate(blocks[order[1]]);
        // Still filling: the next block goes after the third.
        void* probe = arena.allocate(1, 1);
        EXPECT_GT(address(probe), address(blocks[2]));
        arena.deallocate(probe);
        EXPECT_EQ(arena.live_allocations(), 1u);
        arena.deallocate(blocks[order[2]]);
        EXPECT_EQ(arena.live_allocations(), 0u);
        EXPECT_EQ(arena.allocate(100, 16), blocks[0]);  // empty again: back at the start
        arena.deallocate(blocks[0]);
    } while (std::next_permutation(std::begin(order), std::end(order)));
}

TEST(ArenaAllocator, out_of_memory_and_misuse_are_reported) {
    CaptureLogger capture;
    TrackAllocator parent;
    ArenaAllocator arena(parent, 100);
    EXPECT_EQ(arena.allocate(0, 8), nullptr);
    void* full = arena.allocate(84, 16);  // 16-aligned buffer: fills it exactly
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(arena.allocation_size(full), 100u);
    EXPECT_TRUE(capture.empty());
    for (uint64_t size : {1ull, 0xFFFFFFF0ull, (1ull << 32) + 8, ~0ull}) {
        EXPECT_EQ(arena.allocate(size, 1), nullptr) << size;
        EXPECT_TRUE(capture.only(assert_line("Arena Allocator: Out of memory.")));
    }
    arena.deallocate(full);
    arena.deallocate(nullptr);
    EXPECT_TRUE(capture.empty());
    arena.deallocate(full);
    EXPECT_TRUE(capture.only(assert_line("ArenaAllocator: deallocate called with no live allocations.")));
    EXPECT_EQ(arena.live_allocations(), 0u);
    EXPECT_EQ(arena.allocation_size(nullptr), 0u);
}

TEST(ArenaAllocator, reallocation_copies_the_smaller_size) {
    CaptureLogger capture;
    TrackAllocator parent;
    ArenaAllocator arena(parent, 1024);
    // Mark the whole buffer, then empty the arena again.
    void* all = arena.allocate(1024 - 16, 16);
    std::memset(all, 0xCD, 1024 - 16);
    arena.deallocate(all);

    auto* old = static_cast<uint8_t*>(arena.allocate(64, 16));
    std::memset(old, 0xAB, 64);
    auto* small = static_cast<uint8_t*>(arena.reallocate(old, 8, 16));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(arena.live_allocations(), 1u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(small[i], 0xAB);
    for (int i = 8; i < 24; ++i) EXPECT_EQ(small[i], 0xCD) << "copied past the new size at " << i;

    auto* big = static_cast<uint8_t*>(arena.reallocate(small, 200, 16));
    ASSERT_NE(big, nullptr);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(big[i], 0xAB);
    EXPECT_EQ(arena.live_allocations(), 1u);

    // A reallocation that does not fit leaves the old block live and intact.
    EXPECT_EQ(arena.reallocate(big, 4096, 16), nullptr);
    EXPECT_TRUE(capture.only(assert_line("Arena Allocator: Out of memory.")));
    EXPECT_EQ(arena.live_allocations(), 1u);
    EXPECT_EQ(big[0], 0xAB);

    EXPECT_EQ(arena.reallocate(big, 0, 16), nullptr);  // size 0 frees
    EXPECT_EQ(arena.live_allocations(), 0u);
    void* fresh = arena.reallocate(nullptr, 32, 16);  // null allocates, from the start again
    EXPECT_EQ(fresh, all);
    arena.deallocate(fresh);
    EXPECT_TRUE(capture.empty());
}

TEST(ArenaAllocator, owns_exactly_its_buffer) {
    TrackAllocator parent;
    ArenaAllocator arena(parent, 256);
    auto* p = static_cast<char*>(arena.allocate(240, 16));
    int local = 0;
    EXPECT_TRUE(arena.owns(p));
    EXPECT_TRUE(arena.owns(p + 239));
    EXPECT_FALSE(arena.owns(p + 240));  // one past the end of the buffer
    EXPECT_FALSE(arena.owns(p - 17));
    EXPECT_FALSE(arena.owns(&local));
    EXPECT_FALSE(arena.owns(nullptr));
    arena.deallocate(p);
    ArenaAllocator empty(parent, 0);
    EXPECT_FALSE(empty.owns(nullptr));
}

TEST(ArenaAllocator, concurrent_blocks_never_overlap) {
    CaptureLogger capture;
    capture.set_level_flags(ELogLevel::Off);  // a momentarily full arena reports; that is expected
    TrackAllocator parent;
    ArenaAllocator arena(parent, 1 << 20);
    std::atomic<int> corrupted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                uint32_t size = 8 + uint32_t((i * 7 + t * 13) % 120);
                auto* p = static_cast<uint8_t*>(arena.allocate(size, 8));
                if (p == nullptr) continue;  // full for a moment: the others will drain it
                std::memset(p, t + 1, size);
                for (uint32_t k = 0; k < size; ++k) {
                    if (p[k] != t + 1) {
                        ++corrupted;
                        break;
                    }
                }
                arena.deallocate(p);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(corrupted.load(), 0);
    EXPECT_EQ(arena.live_allocations(), 0u);
}
