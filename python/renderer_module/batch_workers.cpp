#include "python/renderer_module/batch_workers.h"

#include <unistd.h>

#include <algorithm>
#include <new>

#include "core/memory_globals.h"

namespace qel {

void BatchWorkers::start(uint32_t shares, Job job, void* user) {
    shares = std::min(shares, kMaxWorkers + 1);
    if (mWorkerCount == 0) mProcess = getpid();
    while (mWorkerCount + 1 < shares) {
        // The worker waits for the generation after the current one: this start's.
        const uint32_t share = ++mWorkerCount;
        const uint64_t seen = mGeneration;
        mThreads[share] = std::thread([this, share, seen] { loop(share, seen); });
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mJob = job;
        mUser = user;
        mShares = shares;
        mRemaining = shares > 0 ? shares - 1 : 0;
        ++mGeneration;
    }
    mWake.notify_all();
}

void BatchWorkers::wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    mDone.wait(lock, [this] { return mRemaining == 0; });
}

void BatchWorkers::stop() {
    if (mWorkerCount == 0) return;
    if (mProcess != getpid()) {
        // The handles name the parent's threads: dropped without a join, which would wait for a
        // thread that is not here, or a detach, which would act on the parent's record of it.
        for (uint32_t share = 1; share <= mWorkerCount; ++share) new (&mThreads[share]) std::thread();
        mWorkerCount = 0;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mWake.notify_all();
    for (uint32_t share = 1; share <= mWorkerCount; ++share) mThreads[share].join();
    mWorkerCount = 0;
    std::lock_guard<std::mutex> lock(mMutex);
    mStopping = false;
}

void BatchWorkers::loop(uint32_t share, uint64_t seen) {
    memory_globals::register_thread();
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        mWake.wait(lock, [this, seen] { return mStopping || mGeneration != seen; });
        if (mStopping) break;
        seen = mGeneration;
        if (share >= mShares) continue;
        const Job job = mJob;
        void* user = mUser;
        lock.unlock();
        job(user, share);
        lock.lock();
        if (--mRemaining == 0) mDone.notify_all();
    }
    lock.unlock();
    memory_globals::unregister_thread();
}

}  // namespace qel
