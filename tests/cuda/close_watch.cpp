/*
 * Interposes close() to count calls on one watched descriptor, plus EBADF failures on any
 * descriptor, in atomics because threads may close concurrently.
 */
#include "cuda/close_watch.h"

#include <dlfcn.h>
#include <errno.h>

#include <atomic>

namespace {
std::atomic<int> gWatchedFd{-1};
std::atomic<int> gWatchedCloses{0};
std::atomic<int> gBadCloses{0};
}  // namespace

namespace qel::test {
void watch_closes(int fd) {
    gWatchedCloses.store(0);
    gBadCloses.store(0);
    // Stored last, so the resets cannot wipe a close of the new descriptor.
    gWatchedFd.store(fd);
}
int watched_close_count() { return gWatchedCloses.load(); }
int bad_close_count() { return gBadCloses.load(); }
}  // namespace qel::test

extern "C" __attribute__((visibility("default"))) int close(int fd) {
    using CloseFn = int (*)(int);
    // RTLD_NEXT finds the following definition; calling close() here would recurse.
    static const CloseFn next = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
    if (fd >= 0 && fd == gWatchedFd.load()) gWatchedCloses.fetch_add(1);
    const int result = next(fd);
    if (result != 0 && errno == EBADF) gBadCloses.fetch_add(1);
    return result;
}
