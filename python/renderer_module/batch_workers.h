// BatchWorkers: the threads that render the further devices' shares of a batch. Worker i (i >= 1)
// runs share i of every batch; the calling thread runs share 0 itself. The workers are made on
// first need, registered with the engine's memory system once, and kept until stop: a batch hands
// them its job and waits, instead of making and registering a thread per device per batch (whose
// scratch, stack and bitmap blocks, and the C heap's thread arenas, then churned every batch).
// The workers are the process's that made them: a forked child's copy forgets them unjoined.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <sys/types.h>

namespace qel {

class BatchWorkers {
public:
    using Job = void (*)(void* user, uint32_t share);

    BatchWorkers() = default;
    ~BatchWorkers() { stop(); }
    BatchWorkers(const BatchWorkers&) = delete;
    BatchWorkers& operator=(const BatchWorkers&) = delete;

    // Starts job(user, i) for i in [1, shares) on the workers (at most kMaxWorkers + 1 shares) and
    // returns; wait returns once they have all finished. One start and wait at a time.
    void start(uint32_t shares, Job job, void* user);
    void wait();
    // Lets every worker finish and joins it; the next start makes them again. In a process forked
    // from the one that made them, only forgets them: they run in the parent alone, and a join
    // would wait for a thread that never ends here.
    void stop();
    uint32_t worker_count() const { return mWorkerCount; }

    static constexpr uint32_t kMaxWorkers = 15;

private:
    void loop(uint32_t share, uint64_t seen);

    std::mutex mMutex;
    std::condition_variable mWake;
    std::condition_variable mDone;
    std::thread mThreads[kMaxWorkers + 1];  // [0] unused: share 0 is the caller's
    uint32_t mWorkerCount = 0;              // shares 1 to mWorkerCount have a thread
    pid_t mProcess = 0;                     // the process the threads run in
    uint64_t mGeneration = 0;               // one per start
    uint32_t mShares = 0;
    uint32_t mRemaining = 0;
    Job mJob = nullptr;
    void* mUser = nullptr;
    bool mStopping = false;
};

}  // namespace qel
