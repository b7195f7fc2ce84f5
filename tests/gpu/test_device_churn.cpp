// The device churn gate (gpu/device_churn.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gpu/device_churn.h"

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

}  // namespace qel
