// The device churn gate (gpu/device_churn.h) and the driver's thread count (gpu/driver_threads.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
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

// Asks `ready()` until it answers true, for up to ten seconds; whether it did.
template <typename Ready>
bool within_seconds(Ready&& ready) {
    for (int i = 0; i < 10000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The scheduler's state of thread `tid` of this process ('S': asleep in the kernel), or 0.
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name = line.rfind(')');  // the state follows the command name, which may hold anything
    return name != std::string::npos && name + 2 < line.size() ? line[name + 2] : 0;
}

// Holds a scope of the gate until another thread waits behind it.
template <typename Scope>
void hold_until_a_waiter(std::atomic<bool>& held) {
    Scope scope;
    held = true;
    while (device_churn_record().mWaiting == 0) std::this_thread::yield();
}

// In a forked child: turn after turn, a thread holds the gate (a churn, then driver calls) until a
// second thread waits behind it (driver calls, then a churn), so that every turn ends in a wake-up
// of a waiter. Exit status 0 when every turn was taken, 1 when the gate counted waiters the child
// does not have.
[[noreturn]] void use_the_gate_in_child() {
    if (device_churn_record().mWaiting != 0) _exit(1);
    for (int turn = 0; turn < 8; ++turn) {
        std::atomic<bool> held{false};
        std::thread holder(turn % 2 == 0 ? hold_until_a_waiter<DeviceChurn> : hold_until_a_waiter<DriverCalls>,
                           std::ref(held));
        while (!held.load()) std::this_thread::yield();
        std::thread waiter([turn] {
            if (turn % 2 == 0) {
                DriverCalls calls;
            } else {
                DeviceChurn churn;
            }
        });
        holder.join();
        waiter.join();
    }
    _exit(0);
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

// A child forked while a thread of the parent waits in the gate has a gate of its own: its own
// threads' churns and driver calls wait for each other and are woken. The parent's condition
// variable still counts the parent's waiter, which the child does not have, and a broadcast on it
// in the child may wait for that waiter to wake: with glibc's (up to 2.40), the second wake-up in
// the child that finds a waiter waits for ever. The test makes sure that the parent's waiter is
// asleep inside its wait at the fork (the gate counts it inside, and the system reports it
// asleep), which gives it the hold on its condition variable's group that a broadcast waits for.
// On a C library whose broadcast waits for no waiter (glibc from 2.41 on) the child finishes with
// the parent's condition variable too, and the test passes without the fresh one.
TEST(DeviceChurn, a_child_forked_while_a_thread_waits_in_the_gate_uses_its_own) {
    std::atomic<bool> callsOpen{false}, release{false};
    std::atomic<pid_t> waiterThread{0};
    std::thread calling([&] {
        DriverCalls calls;
        callsOpen = true;
        while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(soon(callsOpen));
    std::thread churn([&] {
        waiterThread = gettid();
        DeviceChurn c;  // waits for the calls above
    });
    const bool asleep = within_seconds([&] {
        return waiterThread.load() != 0 && device_churn_record().mWaiting == 1 &&
               thread_state(waiterThread.load()) == 'S';
    });
    const pid_t child = asleep ? fork() : -1;
    if (child == 0) use_the_gate_in_child();
    int status = 0;
    const bool ended = child > 0 && within_seconds([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (child > 0 && !ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    release = true;
    calling.join();
    churn.join();
    ASSERT_TRUE(asleep) << "the parent's churn never waited in the gate";
    ASSERT_GT(child, 0) << std::strerror(errno);
    ASSERT_TRUE(ended) << "the child still used the gate after ten seconds";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace qel
