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
    std::condition_variable mChanged;
    uint32_t mCalls = 0;       // open DriverCalls scopes
    uint32_t mChurnsWaiting = 0;
    bool mChurning = false;
    DeviceChurnRecord mRecord;
};

Gate* gGate = nullptr;

// A forked child has only the forking thread: none of the parent's scopes is open there (the
// forking thread holds none while it forks).
void before_fork() { gGate->mMutex.lock(); }
void after_fork_in_parent() { gGate->mMutex.unlock(); }
void after_fork_in_child() {
    gGate->mCalls = 0;
    gGate->mChurnsWaiting = 0;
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

}  // namespace

DeviceChurn::DeviceChurn() {
    Gate& g = gate();
    std::unique_lock<std::mutex> lock(g.mMutex);
    ++g.mChurnsWaiting;
    g.mChanged.wait(lock, [&g] { return !g.mChurning && g.mCalls == 0; });
    --g.mChurnsWaiting;
    g.mChurning = true;
    ++g.mRecord.mChurns;
    if (tHelperThread) ++g.mRecord.mOnHelperThreads;
    if (g.mCalls != 0) ++g.mRecord.mOverlapping;
}

DeviceChurn::~DeviceChurn() {
    Gate& g = gate();
    {
        std::lock_guard<std::mutex> lock(g.mMutex);
        g.mChurning = false;
    }
    g.mChanged.notify_all();
}

DriverCalls::DriverCalls() {
    Gate& g = gate();
    std::unique_lock<std::mutex> lock(g.mMutex);
    g.mChanged.wait(lock, [&g] { return !g.mChurning && g.mChurnsWaiting == 0; });
    ++g.mCalls;
}

DriverCalls::~DriverCalls() {
    Gate& g = gate();
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(g.mMutex);
        last = --g.mCalls == 0;
    }
    if (last) g.mChanged.notify_all();
}

DeviceChurnRecord device_churn_record() {
    Gate& g = gate();
    std::lock_guard<std::mutex> lock(g.mMutex);
    return g.mRecord;
}

void mark_compile_ahead_helper_thread() { tHelperThread = true; }

}  // namespace qel
