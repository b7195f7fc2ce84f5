#include "gpu/device_churn.h"

#include <condition_variable>
#include <mutex>

#include <pthread.h>

namespace qel {

namespace {

// Writers first: a churn that waits keeps new DriverCalls scopes from opening, so that helpers
// that take one program after another cannot hold it off.
struct Gate {
    std::mutex mMutex;
    // A pointer: a forked child takes a new one. The parent's threads that wait on this one at the
    // fork do not exist in the child, yet the condition variable still counts them as waiters, and
    // a broadcast there would wait for them to wake (with glibc's, for ever).
    std::condition_variable* mChanged = new std::condition_variable;
    uint32_t mCalls = 0;  // open DriverCalls scopes
    uint32_t mChurnsWaiting = 0;
    uint32_t mWaiting = 0;  // threads inside a wait of the gate, churns and calls
    bool mChurning = false;
    DeviceChurnRecord mRecord;
};

Gate* gGate = nullptr;

// A forked child has only the forking thread: none of the parent's scopes is open there (the
// forking thread holds none while it forks), and none of its waiters waits there. The lock is held
// over the fork by the forking thread, so the child's is whole and that thread's to unlock; the
// parent's condition variable is left to the parent (never destroyed: destroying it would wait for
// its waiters too).
void before_fork() { gGate->mMutex.lock(); }
void after_fork_in_parent() { gGate->mMutex.unlock(); }
void after_fork_in_child() {
    gGate->mChanged = new std::condition_variable;
    gGate->mCalls = 0;
    gGate->mChurnsWaiting = 0;
    gGate->mWaiting = 0;
    gGate->mChurning = false;
    gGate->mMutex.unlock();
}

// Never destroyed: a thread may churn during the process's exit (a device left to the end).
Gate& gate() {
    static Gate* const state = [] {
        gGate = new Gate;
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        return gGate;
    }();
    return *state;
}

thread_local constinit bool tHelperThread = false;

// Waits under `lock` until `ready`, counted in mWaiting meanwhile.
template <typename Ready>
void wait_until(Gate& g, std::unique_lock<std::mutex>& lock, Ready&& ready) {
    ++g.mWaiting;
    g.mChanged->wait(lock, ready);
    --g.mWaiting;
}

}  // namespace

DeviceChurn::DeviceChurn() {
    Gate& g = gate();
    std::unique_lock<std::mutex> lock(g.mMutex);
    ++g.mChurnsWaiting;
    wait_until(g, lock, [&g] { return !g.mChurning && g.mCalls == 0; });
    --g.mChurnsWaiting;
    g.mChurning = true;
    ++g.mRecord.mChurns;
    if (tHelperThread) ++g.mRecord.mOnHelperThreads;
    if (g.mCalls != 0) ++g.mRecord.mOverlapping;
}

DeviceChurn::~DeviceChurn() {
    Gate& g = gate();
    std::condition_variable* changed = nullptr;
    {
        std::lock_guard<std::mutex> lock(g.mMutex);
        g.mChurning = false;
        changed = g.mChanged;
    }
    changed->notify_all();
}

DriverCalls::DriverCalls() {
    Gate& g = gate();
    std::unique_lock<std::mutex> lock(g.mMutex);
    wait_until(g, lock, [&g] { return !g.mChurning && g.mChurnsWaiting == 0; });
    ++g.mCalls;
}

DriverCalls::~DriverCalls() {
    Gate& g = gate();
    std::condition_variable* changed = nullptr;
    {
        std::lock_guard<std::mutex> lock(g.mMutex);
        if (--g.mCalls == 0) changed = g.mChanged;
    }
    if (changed != nullptr) changed->notify_all();
}

DeviceChurnRecord device_churn_record() {
    Gate& g = gate();
    std::lock_guard<std::mutex> lock(g.mMutex);
    DeviceChurnRecord record = g.mRecord;
    record.mWaiting = g.mWaiting;
    return record;
}

void mark_compile_ahead_helper_thread() { tHelperThread = true; }

}  // namespace qel
