// The SDK's start-up and shutdown of its engine runtime, driven without Python.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/memory_globals.h"
#include "core/scratch_scope.h"
#include "core/string_cache.h"
#include "core/vector.h"
#include "python/sdk_module/sdk_runtime.h"
#include "support/capture_logger.h"

namespace qel {
namespace {

using test::assert_line;
using test::CaptureLogger;

// The whole line as CaptureLogger records it, level and category included, so that tests can
// compare it exactly.
const std::string kStillAllocatedLine = std::string("[ERROR][Qel Python SDK] ") + sdk::kStillAllocatedMessage;

TEST(SdkRuntime, startup_then_shutdown_logs_nothing_and_repeats) {
    CaptureLogger log;
    // Repeating the cycle shows that a shutdown leaves nothing behind that would hinder the next
    // startup.
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(sdk::startup(), sdk::EStartupResult::Started);
        EXPECT_TRUE(sdk::is_started());
        EXPECT_NE(memory_globals::scratch_allocator(), nullptr);
        // What startup itself sets up is not counted, so the leak check starts from zero.
        EXPECT_EQ(sdk::live_sdk_blocks(), 0u);
        ASSERT_EQ(sdk::shutdown(), sdk::EShutdownResult::Stopped);
        EXPECT_FALSE(sdk::is_started());
    }
    EXPECT_TRUE(log.empty());
}

TEST(SdkRuntime, repeated_startup_does_nothing_and_keeps_allocators_and_names) {
    CaptureLogger log;
    ASSERT_EQ(sdk::startup(), sdk::EStartupResult::Started);
    Allocator* defaultAllocator = memory_globals::default_allocator();
    LinearAllocator* scratch = memory_globals::scratch_allocator();
    // Being able to read this name back after the second startup shows that the string cache was
    // not rebuilt.
    StringId name = intern_string("kept across a second startup");

    // The module raises for it; the runtime reports nothing, least of all an assertion.
    EXPECT_EQ(sdk::startup(), sdk::EStartupResult::AlreadyStarted);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(memory_globals::default_allocator(), defaultAllocator);
    EXPECT_EQ(memory_globals::scratch_allocator(), scratch);
    EXPECT_STREQ(lookup_string(name), "kept across a second startup");
    // Nothing was made twice, so nothing is left over for the leak check.
    EXPECT_EQ(sdk::live_sdk_blocks(), 0u);
    EXPECT_EQ(sdk::shutdown(), sdk::EShutdownResult::Stopped);
    EXPECT_TRUE(log.empty());
}

// A shutdown that finds a live block must refuse before it tears anything down. The runtime, the
// scratch allocator and the interned names therefore have to work as before, and shutdown can be
// tried again.
TEST(SdkRuntime, refused_shutdown_changes_nothing_and_a_later_one_succeeds) {
    CaptureLogger log;
    ASSERT_EQ(sdk::startup(), sdk::EStartupResult::Started);
    LinearAllocator* scratch = memory_globals::scratch_allocator();
    StringId root = intern_string("assets/root");
    // A record's array storage: a block of the default allocator.
    void* recordBlock = memory_globals::default_allocator()->allocate(64, 8);
    ASSERT_NE(recordBlock, nullptr);
    EXPECT_EQ(sdk::live_sdk_blocks(), 1u);

    EXPECT_EQ(sdk::shutdown(), sdk::EShutdownResult::StillAllocated);
    // This check also empties the log, so the one after the second refusal sees only that
    // refusal's line.
    EXPECT_TRUE(log.only(kStillAllocatedLine));
    EXPECT_TRUE(sdk::is_started());
    EXPECT_EQ(memory_globals::scratch_allocator(), scratch);
    EXPECT_STREQ(lookup_string(root), "assets/root");

    // The cache keeps growing with new names; its blocks are not SDK memory.
    for (int i = 0; i < 1000; ++i) intern_string(("name " + std::to_string(i)).c_str());
    EXPECT_EQ(sdk::live_sdk_blocks(), 1u);
    EXPECT_EQ(sdk::shutdown(), sdk::EShutdownResult::StillAllocated);
    EXPECT_TRUE(log.only(kStillAllocatedLine));

    // Brings the count of live blocks back to zero, which is what the next shutdown needs to go
    // through.
    memory_globals::default_allocator()->deallocate(recordBlock);
    EXPECT_EQ(sdk::shutdown(), sdk::EShutdownResult::Stopped);
    EXPECT_TRUE(log.empty());
}

TEST(SdkRuntime, scratch_work_is_not_sdk_memory) {
    CaptureLogger log;
    ASSERT_EQ(sdk::startup(), sdk::EStartupResult::Started);
    {
        ScratchScope scope;
        // One mebibyte is taken from the scratch allocator, yet the count of SDK blocks stays at
        // zero, so open scratch work does not register as a leak.
        EXPECT_NE(memory_globals::scratch_allocator()->allocate(1 << 20, 16), nullptr);
        EXPECT_EQ(sdk::live_sdk_blocks(), 0u);
    }
    EXPECT_EQ(sdk::shutdown(), sdk::EShutdownResult::Stopped);
    EXPECT_TRUE(log.empty());
}

TEST(SdkRuntime, restart_gives_a_fresh_string_cache) {
    CaptureLogger log;
    ASSERT_EQ(sdk::startup(), sdk::EStartupResult::Started);
    StringId name = intern_string("first cycle");
    ASSERT_EQ(sdk::shutdown(), sdk::EShutdownResult::Stopped);
    ASSERT_EQ(sdk::startup(), sdk::EStartupResult::Started);
    // The old id must be looked up before the text is interned again. The new cache does not know
    // it yet and answers with an empty string; afterwards the same text gets the same id and would
    // be found.
    EXPECT_STREQ(lookup_string(name), "");
    EXPECT_EQ(intern_string("first cycle"), name);
    EXPECT_EQ(sdk::shutdown(), sdk::EShutdownResult::Stopped);
    EXPECT_TRUE(log.empty());
}

// Relies on the SDK being stopped on entry, so a test that left it running would make this one
// fail.
TEST(SdkRuntime, shutdown_without_startup_only_reports_naming_the_call) {
    CaptureLogger log;
    EXPECT_EQ(sdk::shutdown(), sdk::EShutdownResult::NotStarted);
    EXPECT_TRUE(log.only(std::string("[ERROR][Qel Python SDK] ") + sdk::kShutdownNotStartedMessage));
    EXPECT_EQ(sdk::live_sdk_blocks(), 0u);
}

TEST(SdkRuntime, other_threads_can_neither_restart_nor_shut_down) {
    CaptureLogger log;
    ASSERT_EQ(sdk::startup(), sdk::EStartupResult::Started);
    // Both results start as values the other thread must not get, so the checks fail if it never
    // assigns them.
    sdk::EStartupResult startup = sdk::EStartupResult::Started;
    sdk::EShutdownResult shutdown = sdk::EShutdownResult::Stopped;
    std::thread other([&] {
        startup = sdk::startup();
        shutdown = sdk::shutdown();
    });
    // The results are read only after the join, which orders the thread's writes before these
    // reads.
    other.join();
    EXPECT_EQ(startup, sdk::EStartupResult::WrongThread);
    EXPECT_EQ(shutdown, sdk::EShutdownResult::WrongThread);
    EXPECT_TRUE(sdk::is_started());
    // The refused calls changed nothing: the thread that started the runtime can still stop it.
    EXPECT_EQ(sdk::shutdown(), sdk::EShutdownResult::Stopped);
    EXPECT_TRUE(log.empty());
}

TEST(SdkRuntime, other_threads_have_thread_allocators_only_inside_a_scope) {
    CaptureLogger log;
    ASSERT_EQ(sdk::startup(), sdk::EStartupResult::Started);
    LinearAllocator* ownScratch = memory_globals::scratch_allocator();
    {
        sdk::ThreadAllocatorScope scope;  // the starting thread keeps its own allocators
        // On the starting thread the scope neither replaces the scratch allocator on entry nor
        // removes it on exit.
        EXPECT_EQ(memory_globals::scratch_allocator(), ownScratch);
    }
    EXPECT_EQ(memory_globals::scratch_allocator(), ownScratch);
    // Several threads, one after another (the interpreter lock keeps SDK calls apart); each ends
    // without unregistering anything itself.
    for (int i = 0; i < 3; ++i) {
        // All three flags start opposite to what is expected, so a thread body that did not run
        // would fail the checks.
        bool inside = false;
        bool before = true;
        bool after = true;
        std::thread([&] {
            before = memory_globals::scratch_allocator() != nullptr;
            {
                sdk::ThreadAllocatorScope scope;
                // Declared after the allocator scope and so destroyed before it: the scratch scope
                // works on the allocator that the outer scope provides.
                ScratchScope scratch;
                // The null test comes first, so allocate is called only on an allocator that
                // exists. It must also differ from the starting thread's, as each thread works on
                // its own.
                inside = scratch.allocator() != nullptr && scratch.allocator() != ownScratch &&
                         scratch.allocator()->allocate(1 << 20, 16) != nullptr;
            }
            after = memory_globals::scratch_allocator() != nullptr;
        }).join();
        EXPECT_FALSE(before);
        EXPECT_TRUE(inside);
        EXPECT_FALSE(after);
        // The thread's own allocators and its scratch block do not count as SDK memory either.
        EXPECT_EQ(sdk::live_sdk_blocks(), 0u);
    }
    EXPECT_EQ(sdk::shutdown(), sdk::EShutdownResult::Stopped);
    EXPECT_TRUE(log.empty());
}

TEST(SdkRuntime, record_allocator_serves_only_a_running_sdk_and_outlives_each_run) {
    CaptureLogger log;
    Allocator& records = sdk::record_allocator();
    // Made before startup, as a Python object may be; it holds no block yet.
    Vector<uint64_t> array(records);

    // Without a running SDK the allocator returns null and logs an assertion line, and the test
    // goes on from there.
    EXPECT_EQ(records.allocate(64, 8), nullptr);
    EXPECT_TRUE(log.only(assert_line(sdk::kNotStartedMessage)));

    for (int cycle = 0; cycle < 2; ++cycle) {
        ASSERT_EQ(sdk::startup(), sdk::EStartupResult::Started);
        // The 100 elements of 8 bytes take a single block, which is the one live block that makes
        // the shutdown below refuse.
        array.resize(100);
        array[99] = 7;
        EXPECT_EQ(sdk::live_sdk_blocks(), 1u);
        EXPECT_EQ(sdk::shutdown(), sdk::EShutdownResult::StillAllocated);
        EXPECT_TRUE(log.only(kStillAllocatedLine));
        // Releasing the storage lets the run end; the empty array survives it and takes its next
        // block from the allocator of the next run.
        array.reserve(0);
        EXPECT_EQ(sdk::shutdown(), sdk::EShutdownResult::Stopped);
    }
    EXPECT_TRUE(log.empty());
}

TEST(SdkRuntime, uuids_need_no_startup) {
    uint64_t a = sdk::generate_uuid();
    uint64_t b = sdk::generate_uuid();
    EXPECT_NE(a, b);
    // The top bit is clear, so the value stays nonnegative when it is held in a signed 64-bit
    // integer.
    EXPECT_EQ(a >> 63, 0u);
    EXPECT_EQ(b >> 63, 0u);
}

}  // namespace
}  // namespace qel
