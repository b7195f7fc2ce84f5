// The device churn gate (gpu/device_churn.h) and the driver's thread count (gpu/driver_threads.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <unistd.h>

#include "gpu/device_churn.h"
#include "gpu/driver_threads.h"

namespace qel {

namespace {

using namespace std::chrono_literals;

// Waits up to a second for `flag`.
bool soon(const std::atomic<bool>& flag) {
    for (int i = 0; i < 1000 && !flag.load(); ++i) std::this_thread::sleep_for(1ms);
    return flag.load();
}

}  // namespace

// A churn waits for the driver calls under way, and driver calls that come while it waits wait for
// its end: a helper that takes one program after another cannot hold a churn off.
TEST(DeviceChurn, waits_for_driver_calls_and_keeps_new_ones_out) {
    const DeviceChurnRecord before = device_churn_record();
    std::atomic<bool> release{false}, churning{false}, churned{false}, laterCalls{false};
    std::thread calling([&] {
        DriverCalls calls;
        while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    std::this_thread::sleep_for(20ms);
    std::thread churn([&] {
        DeviceChurn c;
        churning = true;
        std::this_thread::sleep_for(50ms);
        churned = true;
    });
    std::this_thread::sleep_for(50ms);
    std::thread later([&] {
        DriverCalls calls;
        laterCalls = true;
        EXPECT_TRUE(churned.load());  // not inside the churn
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(churning.load());    // the first calls are still under way
    EXPECT_FALSE(laterCalls.load());  // behind the waiting churn
    release = true;
    EXPECT_TRUE(soon(churning));
    EXPECT_TRUE(soon(laterCalls));
    calling.join();
    churn.join();
    later.join();
    const DeviceChurnRecord after = device_churn_record();
    EXPECT_EQ(after.mChurns - before.mChurns, 1u);
    EXPECT_EQ(after.mOverlapping, before.mOverlapping);
}

// The driver's thread count is given without changing the environment's table: the entry put as
// the module was loaded takes the count while the scope lives and names no number (the driver's
// default) again after it, every other entry where it was.
TEST(DriverThreads, counts_go_into_the_modules_entry_and_the_table_never_changes) {
    if (driver_threads_environment_changes() == 0) GTEST_SKIP() << "the host set LP_NUM_THREADS";
    ASSERT_STREQ(std::getenv("LP_NUM_THREADS"), "qel-default");
    char** const table = environ;
    std::vector<char*> entries;
    for (char** e = environ; *e != nullptr; ++e) entries.push_back(*e);
    const auto unchanged = [&] {
        if (environ != table) return false;
        for (size_t i = 0; i < entries.size(); ++i)
            if (environ[i] != entries[i]) return false;
        return environ[entries.size()] == nullptr;
    };
    for (uint32_t threads : {0u, 3u, 4294967295u}) {
        {
            ScopedDriverThreads scope(threads);
            EXPECT_EQ(std::strtoul(std::getenv("LP_NUM_THREADS"), nullptr, 10), threads);
            // A scope inside another (nothing makes one) writes nothing: the outer count stays.
            ScopedDriverThreads inner(7);
            EXPECT_EQ(std::strtoul(std::getenv("LP_NUM_THREADS"), nullptr, 10), threads);
            EXPECT_TRUE(unchanged());
        }
        EXPECT_STREQ(std::getenv("LP_NUM_THREADS"), "qel-default");
        EXPECT_TRUE(unchanged());
    }
    EXPECT_EQ(driver_threads_environment_changes(), 1u);
}

}  // namespace qel
