/*
 * Tests the process-wide memory system and the scratch scopes built on it, mostly by comparing
 * byte counts, scratch offsets and the exact report lines caught by a capture logger. The system
 * and the thread registration are global state, so each test has to run the full order itself:
 * init, register the thread, work, unregister, shutdown. One fixture checks afterwards that
 * nothing was left up. A second one, derived from it, does the bring-up and tear-down for the
 * scope tests and hands them the thread's scratch allocator.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_globals.h"
#include "core/scratch_scope.h"
#include "core/track_debug_allocator.h"
#include "core/vector.h"
#include "support/capture_logger.h"

using namespace qel;
using test::assert_line;
using test::CaptureLogger;
using Lines = std::vector<std::string>;

namespace {

// These expected texts are compared as whole lines, so rewording a message in the memory code
// means changing it here too.
const std::string kNotInitialized = assert_line("Memory Globals: Memory globals not initialized.");
const std::string kLeak = assert_line("Memory Globals: Leak detected at shutdown.");
const std::string kNoScratch = assert_line(
    "ScratchScope: the calling thread has no scratch allocator (memory_globals::register_thread was not called).");

// Every test leaves the process as it found it: memory system down, thread not registered.
class MemoryGlobals : public testing::Test {
protected:
    // Runs even when the test body failed, so a test that returned early with the system up is
    // named here and not only by odd failures in later tests.
    void TearDown() override {
        CaptureLogger quiet;  // the accessors report that the system is down, as it should be
        EXPECT_EQ(memory_globals::default_allocator(), nullptr) << "the test left the memory system up";
        EXPECT_EQ(memory_globals::scratch_allocator(), nullptr) << "the test left its thread registered";
    }
};

// The memory system up and the calling thread registered, for the scope tests.
class ScratchScopes : public MemoryGlobals {
protected:
    // The order matters: registering a thread before init is refused with a report and would leave
    // the scratch pointer null.
    void SetUp() override {
        memory_globals::init(ESystemAllocatorType::Track);
        memory_globals::register_thread();
        mScratch = memory_globals::scratch_allocator();
        // A fatal failure here makes gtest skip the test body, so the tests can use the pointer
        // unchecked. TearDown still runs.
        ASSERT_NE(mScratch, nullptr);
    }
    void TearDown() override {
        // Must come before the leak check, because a registered thread's buffers count as live
        // default-allocator memory. The base check comes last, since it expects the system to be
        // down already.
        memory_globals::unregister_thread();
        EXPECT_TRUE(memory_globals::no_leaks());
        memory_globals::shutdown();
        MemoryGlobals::TearDown();
    }
    // Borrowed from the calling thread's registration and fetched anew for each test; not to be
    // used once the thread is unregistered.
    LinearAllocator* mScratch = nullptr;
};

}  // namespace

// Walks one complete cycle through all the thread's allocators and expects no report at all from
// start to end.
TEST_F(MemoryGlobals, register_work_unregister_leaves_no_leaks) {
    CaptureLogger capture;
    memory_globals::init(ESystemAllocatorType::Track);
    EXPECT_EQ(memory_globals::default_allocator_type(), ESystemAllocatorType::Track);
    EXPECT_TRUE(memory_globals::no_leaks());
    memory_globals::register_thread();
    // The thread's buffers are default-allocator memory: the first chunks of the scratch and
    // stack allocators, no bitmap blocks yet.
    const uint64_t registered = memory_globals::allocated_bytes();
    // The cast makes the sum 64-bit. The two bounds together show that registering takes the first
    // chunks but stays below 1 MiB, so the full scratch capacity is not reserved up front.
    EXPECT_GE(registered, uint64_t(memory_globals::kScratchFirstChunk) + memory_globals::kStackFirstChunk);
    EXPECT_LT(registered, uint64_t(1) << 20);
    EXPECT_FALSE(memory_globals::no_leaks());

    Allocator* heap = memory_globals::default_allocator();
    {
        // The scope releases the scratch block at the closing brace, while the stack and bitmap
        // blocks are given back by hand. The vector is declared last, so it returns its heap
        // memory first.
        ScratchScope scope;
        EXPECT_NE(scope.allocator()->allocate(1000, 16), nullptr);
        StackAllocator* stack = memory_globals::thread_stack_allocator();
        void* top = stack->allocate(100, 8);
        EXPECT_NE(top, nullptr);
        stack->deallocate(top);
        BitmapAllocator* bitmap = memory_globals::thread_bitmap_allocator();
        void* block = bitmap->allocate(4096, 64);
        EXPECT_NE(block, nullptr);
        bitmap->deallocate(block);
        Vector<int> numbers(*heap, 1000);
    }
    // Has to be 0 before unregistering: scratch memory still in use would be reported then, and
    // the final check for an empty capture would fail.
    EXPECT_EQ(memory_globals::scratch_allocator()->offset(), 0u);
    memory_globals::unregister_thread();
    EXPECT_TRUE(memory_globals::no_leaks());
    EXPECT_EQ(memory_globals::allocated_bytes(), 0u);
    memory_globals::shutdown();
    EXPECT_TRUE(capture.empty());
}

TEST_F(MemoryGlobals, leak_is_reported_and_its_allocator_outlives_shutdown) {
    CaptureLogger capture;
    memory_globals::init(ESystemAllocatorType::Track);
    Allocator* heap = memory_globals::default_allocator();
    void* leaked = heap->allocate(100, 8);
    EXPECT_FALSE(memory_globals::no_leaks());
    // The count includes 32 bytes of overhead for the block: 100 requested + 32 = 132.
    EXPECT_EQ(memory_globals::allocated_bytes(), 132u);
    memory_globals::shutdown();
    // The check also uses up the captured line, which is why the capture can be expected empty
    // again at the end of the test.
    EXPECT_TRUE(capture.only(kLeak));

    // The block's owner frees it later through the allocator it kept, which must still exist.
    heap->deallocate(leaked);
    EXPECT_EQ(static_cast<TrackAllocator*>(heap)->live_blocks(), 0u);

    // A new cycle starts from a fresh allocator with its counters at 0.
    memory_globals::init(ESystemAllocatorType::Track);
    // Comparing addresses is meaningful because the old allocator still exists, so the new one
    // cannot have been placed where it was.
    EXPECT_NE(memory_globals::default_allocator(), heap);
    EXPECT_EQ(memory_globals::allocated_bytes(), 0u);
    memory_globals::shutdown();
    EXPECT_TRUE(capture.empty());
}

// With the plain system allocator the leak check passes and the byte count stays 0 even while a
// block is live, so a clean result says nothing about leaks in this mode.
TEST_F(MemoryGlobals, system_type_counts_nothing) {
    CaptureLogger capture;
    memory_globals::init(ESystemAllocatorType::System);
    void* p = memory_globals::default_allocator()->allocate(64, 8);
    EXPECT_NE(p, nullptr);
    EXPECT_TRUE(memory_globals::no_leaks());
    EXPECT_EQ(memory_globals::allocated_bytes(), 0u);
    memory_globals::default_allocator()->deallocate(p);
    memory_globals::shutdown();
    EXPECT_TRUE(capture.empty());
}

TEST_F(MemoryGlobals, misuse_is_reported_and_changes_nothing) {
    using namespace memory_globals;
    // One misuse scenario. The reports are compared as a complete list in order, so an extra,
    // missing or swapped line fails the case.
    struct Case {
        const char* name;
        std::function<void()> run;  // starts and ends with the system down
        Lines lines;
    };
    const Case cases[] = {
        {"register before init",
         [] {
             // Only this call reports. Once init has run, asking for the scratch allocator of an
             // unregistered thread yields null silently.
             register_thread();
             init(ESystemAllocatorType::Track);
             EXPECT_EQ(allocated_bytes(), 0u);  // nothing was made for the thread
             EXPECT_EQ(scratch_allocator(), nullptr);
             shutdown();
         },
         {kNotInitialized}},
        {"unregister before init", [] { unregister_thread(); }, {kNotInitialized}},
        {"second init keeps the first allocator",
         [] {
             init(ESystemAllocatorType::Track);
             Allocator* first = default_allocator();
             void* block = first->allocate(8, 8);
             init(ESystemAllocatorType::System);
             EXPECT_EQ(default_allocator(), first);
             EXPECT_EQ(default_allocator_type(), ESystemAllocatorType::Track);
             EXPECT_FALSE(no_leaks());  // the block is still seen by the leak check
             first->deallocate(block);
             shutdown();
         },
         {assert_line("Memory Globals: Memory globals already initialized.")}},
        {"invalid type, then a valid init",
         [] {
             // The rejected type still leaves the system marked as initialised, but with no
             // allocator. Registering therefore reports "not initialized", while the next init
             // reports "already initialized" and yet installs the allocator. That gives the three
             // expected lines in that order.
             init(ESystemAllocatorType(3));
             EXPECT_EQ(default_allocator(), nullptr);  // initialised without an allocator: no report
             EXPECT_TRUE(no_leaks());
             EXPECT_EQ(allocated_bytes(), 0u);
             register_thread();
             init(ESystemAllocatorType::Track);
             EXPECT_NE(default_allocator(), nullptr);
             shutdown();
         },
         {assert_line("Memory Globals: Invalid system allocator type."), kNotInitialized,
          assert_line("Memory Globals: Memory globals already initialized.")}},
        {"second register keeps the thread's allocators",
         [] {
             init(ESystemAllocatorType::Track);
             register_thread();
             LinearAllocator* scratch = scratch_allocator();
             // Taken after the first registration, so it already includes the thread's buffers; a
             // second set would raise it.
             uint64_t bytes = allocated_bytes();
             register_thread();
             EXPECT_EQ(scratch_allocator(), scratch);
             EXPECT_EQ(allocated_bytes(), bytes);  // no second set of buffers
             unregister_thread();
             EXPECT_TRUE(no_leaks());
             shutdown();
         },
         {assert_line("Memory Globals: Thread already registered.")}},
        {"unregister without register",
         [] {
             init(ESystemAllocatorType::Track);
             unregister_thread();
             EXPECT_TRUE(no_leaks());
             shutdown();
         },
         {assert_line("Memory Globals: Thread hasn't registered prior to the unregister call.")}},
        {"unregister with scratch memory in use",
         [] {
             init(ESystemAllocatorType::Track);
             register_thread();
             // Allocated without a scope on purpose: nothing rewinds the offset, so the memory is
             // still in use when the thread unregisters.
             EXPECT_NE(scratch_allocator()->allocate(10, 1), nullptr);
             unregister_thread();
             EXPECT_TRUE(no_leaks());  // the buffer goes back all the same
             shutdown();
         },
         {assert_line("Linear Allocator: Linear allocator has memory flagged as still in use.")}},
        {"shutdown twice, then the accessors",
         [] {
             init(ESystemAllocatorType::Track);
             shutdown();
             // The second shutdown reports, and so does each of the two accessors after it, which
             // makes three equal lines.
             shutdown();
             EXPECT_EQ(default_allocator(), nullptr);
             EXPECT_EQ(thread_stack_allocator(), nullptr);
         },
         {kNotInitialized, kNotInitialized, kNotInitialized}},
        {"debug tracking allocator as the default",
         [] {
             init(ESystemAllocatorType::TrackDebug);
             EXPECT_EQ(default_allocator_type(), ESystemAllocatorType::TrackDebug);
             // Checks at run time that the requested type was really made, and gives access to the
             // record count, which the base interface is not used for here.
             auto* debug = dynamic_cast<TrackDebugAllocator*>(default_allocator());
             ASSERT_NE(debug, nullptr);
             register_thread();
             void* block = default_allocator()->allocate(100, 8);
             block = default_allocator()->reallocate(block, 200, 8);  // moves a block, adds none
             // Unregistering first takes the thread's buffers out of the count, so only the test's
             // block remains: 200 bytes after the reallocation + 32 of overhead = 232, in one
             // record.
             unregister_thread();
             EXPECT_FALSE(no_leaks());
             EXPECT_EQ(allocated_bytes(), 232u);
             EXPECT_EQ(debug->record_count(), 1u);
             default_allocator()->deallocate(block);
             EXPECT_TRUE(no_leaks());
             EXPECT_EQ(allocated_bytes(), 0u);
             shutdown();
         },
         {}},
        {"debug tracking allocator leaking at shutdown",
         [] {
             init(ESystemAllocatorType::TrackDebug);
             Allocator* debug = default_allocator();
             void* block = debug->allocate(8, 8);
             shutdown();
             debug->deallocate(block);  // the leaking allocator stays alive for late frees
         },
         {kLeak}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case keeps the reports of one scenario out of the next one's
        // list.
        CaptureLogger capture;
        c.run();
        EXPECT_EQ(capture.take(), c.lines);
    }
}

// A thread's registration can outlive a shutdown and a new init. Its buffers must then be freed
// through the allocator they came from, not through the current default, or both counts would be
// wrong.
TEST_F(MemoryGlobals, thread_allocators_go_back_to_the_allocator_that_made_them) {
    CaptureLogger capture;
    memory_globals::init(ESystemAllocatorType::Track);
    auto* first = static_cast<TrackAllocator*>(memory_globals::default_allocator());
    memory_globals::register_thread();
    memory_globals::shutdown();  // the thread's allocators are still live: a leak, so `first` stays

    memory_globals::init(ESystemAllocatorType::Track);
    memory_globals::register_thread();  // refused: the thread keeps what `first` made
    EXPECT_EQ(&memory_globals::scratch_allocator()->parent(), first);
    memory_globals::unregister_thread();
    // Reading the counters is possible only because the leak kept the first allocator alive past
    // its shutdown.
    EXPECT_EQ(first->live_blocks(), 0u);
    EXPECT_EQ(first->live_bytes(), 0u);
    EXPECT_TRUE(memory_globals::no_leaks());  // and the new allocator was not charged for them
    EXPECT_EQ(memory_globals::allocated_bytes(), 0u);
    memory_globals::shutdown();
    EXPECT_EQ(capture.take(), (Lines{kLeak, assert_line("Memory Globals: Thread already registered.")}));
}

TEST_F(MemoryGlobals, each_thread_has_its_own_allocators) {
    memory_globals::init(ESystemAllocatorType::Track);
    memory_globals::register_thread();
    LinearAllocator* mine = memory_globals::scratch_allocator();
    // The pointer is captured by value and only compared, never used to allocate from the other
    // thread.
    std::thread other([mine] {
        // The system is up and the main thread is registered, yet a new thread starts with
        // nothing: registration is per thread.
        EXPECT_EQ(memory_globals::scratch_allocator(), nullptr);
        memory_globals::register_thread();
        LinearAllocator* theirs = memory_globals::scratch_allocator();
        EXPECT_NE(theirs, nullptr);
        EXPECT_NE(theirs, mine);
        EXPECT_NE(memory_globals::thread_stack_allocator(), nullptr);
        memory_globals::unregister_thread();
    });
    // Joining first makes sure the other thread has given its buffers back before the leak check
    // below.
    other.join();
    EXPECT_EQ(memory_globals::scratch_allocator(), mine);
    memory_globals::unregister_thread();
    EXPECT_TRUE(memory_globals::no_leaks());
    memory_globals::shutdown();
}

TEST_F(MemoryGlobals, scratch_scope_without_scratch_allocator_is_harmless) {
    CaptureLogger capture;
    {
        // With the system down there are two reports: one from looking up the scratch allocator,
        // then one from the scope itself. With the system up but the thread unregistered, only the
        // scope's own line remains. Ending the scope adds none in either case.
        ScratchScope scope(ScratchScope::Pinning);
        EXPECT_EQ(scope.allocator(), nullptr);
    }
    EXPECT_EQ(capture.take(), (Lines{kNotInitialized, kNoScratch}));

    memory_globals::init(ESystemAllocatorType::Track);
    std::thread unregistered([] {
        ScratchScope scope;
        EXPECT_EQ(scope.allocator(), nullptr);
    });
    unregistered.join();
    EXPECT_EQ(capture.take(), (Lines{kNoScratch}));
    memory_globals::shutdown();
}

// Each scope rewinds to the offset it found on entry. Allocating directly from the thread's
// allocator is covered too, since the scope hands out that same object.
TEST_F(ScratchScopes, plain_scopes_release_their_own_allocations) {
    uint32_t start = mScratch->offset();
    {
        ScratchScope outer;
        mScratch->allocate(100, 1);
        // Saved rather than computed, so the check holds whatever padding the allocator adds.
        uint32_t afterOuter = mScratch->offset();
        {
            ScratchScope inner;
            EXPECT_EQ(inner.allocator(), mScratch);
            mScratch->allocate(200, 1);
        }
        EXPECT_EQ(mScratch->offset(), afterOuter);
    }
    EXPECT_EQ(mScratch->offset(), start);
}

// While a pin is held, nested scopes of either kind leave the offset alone, so memory made inside
// them can be handed outwards. The outermost pin releases it all.
TEST_F(ScratchScopes, pinning_scope_holds_everything_until_it_ends) {
    CaptureLogger capture;
    uint32_t start = mScratch->offset();
    {
        ScratchScope pin(ScratchScope::Pinning);
        EXPECT_TRUE(mScratch->locked());
        char* handed = nullptr;
        {
            ScratchScope plain;
            handed = static_cast<char*>(mScratch->allocate(64, 8));
            {
                ScratchScope innerPin(ScratchScope::Pinning);  // finds it pinned: owns nothing
                mScratch->allocate(32, 8);
            }
            // If the inner pin had taken ownership, its end would have unlocked the allocator here
            // and dropped the 64 + 32 = 96 bytes checked below.
            EXPECT_TRUE(mScratch->locked());
        }
        // The inner scopes released nothing: what they made is still there for the caller.
        EXPECT_GE(mScratch->offset(), start + 96);
        EXPECT_NE(handed, nullptr);

        // A reset while pinned is refused.
        uint32_t pinned = mScratch->offset();
        mScratch->reset(start);
        // Exactly one line also shows that the nested scopes did not attempt a reset of their own
        // while the allocator was locked, as that would have been reported as well.
        EXPECT_TRUE(capture.only(assert_line("Linear Allocator: Cannot reset a locked linear allocator.")));
        EXPECT_EQ(mScratch->offset(), pinned);
    }
    EXPECT_FALSE(mScratch->locked());
    // The pin's end got back to the start without a refused reset, as the empty capture below
    // confirms.
    EXPECT_EQ(mScratch->offset(), start);
    EXPECT_TRUE(capture.empty());
}

// Capacity is the limit for the scratch allocator, while reserved bytes are what it has actually
// taken from the default allocator so far.
TEST_F(ScratchScopes, scratch_grows_to_what_its_thread_uses_and_keeps_it) {
    CaptureLogger capture;
    EXPECT_EQ(mScratch->capacity(), memory_globals::kScratchBytes);
    EXPECT_EQ(mScratch->reserved_bytes(), memory_globals::kScratchFirstChunk);
    const uint64_t registered = memory_globals::allocated_bytes();
    // Work of 10 MiB in 1 MiB pieces, every byte written (the sanitizer checks each block lies
    // inside memory of its own).
    std::vector<char*> first;
    {
        ScratchScope scope;
        for (int i = 0; i < 10; ++i) {
            char* block = static_cast<char*>(scope.allocator()->allocate(1u << 20, 16));
            ASSERT_NE(block, nullptr) << i;
            std::memset(block, i, 1u << 20);
            first.push_back(block);
        }
        // Read back only after all ten writes: had a later block overlapped an earlier one, the
        // last byte would hold a different index.
        for (int i = 0; i < 10; ++i) EXPECT_EQ(first[i][(1u << 20) - 1], char(i));
    }
    EXPECT_EQ(mScratch->offset(), 0u);
    const uint64_t grown = mScratch->reserved_bytes();
    EXPECT_GE(grown, uint64_t(10) << 20);
    EXPECT_LT(grown, uint64_t(40) << 20);  // growth by doubling: under four times the work
    // The chunks are default-allocator memory (with its block headers).
    EXPECT_GE(memory_globals::allocated_bytes() - registered, grown - memory_globals::kScratchFirstChunk);

    // The same work again takes nothing more from the default allocator and gets the same blocks.
    {
        ScratchScope scope;
        // Equal addresses show that the chunks were kept when the scope ended and are filled again
        // in the same order.
        for (int i = 0; i < 10; ++i) EXPECT_EQ(scope.allocator()->allocate(1u << 20, 16), first[i]) << i;
    }
    EXPECT_EQ(mScratch->reserved_bytes(), grown);

    // The capacity still bounds one scope: 60 MiB in one piece are granted, 64 MiB are not.
    {
        ScratchScope scope;
        EXPECT_NE(scope.allocator()->allocate(60u << 20, 16), nullptr);
    }
    EXPECT_TRUE(capture.empty());
    {
        ScratchScope scope;
        // The scope starts at offset 0, yet a request for the whole capacity is refused: the
        // result is null with one report, not growth past the limit.
        EXPECT_EQ(scope.allocator()->allocate(memory_globals::kScratchBytes, 16), nullptr);
    }
    EXPECT_TRUE(capture.only(assert_line("LinearAllocator: linear allocator out of memory.")));
}
