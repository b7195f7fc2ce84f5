#include "gpu/driver_threads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qel {

namespace {

constexpr char kVariable[] = "LP_NUM_THREADS";
// The value of an entry no scope holds: no number, so the driver keeps its default; as long as
// the longest count and its end, which are written over it.
constexpr char kNoCount[] = "qel-default";
static_assert(sizeof kNoCount >= sizeof "4294967295");

// The module's entry, part of the environment once put there (putenv keeps the string itself).
char gEntry[] = "LP_NUM_THREADS=qel-default";
uint32_t gChanges = 0;

// As the module is loaded, before any of its threads: the one change of the environment's table.
// Another module of the process (or the parent process) may have put its entry first: the modules
// then share it.
__attribute__((constructor)) void put_entry() {
    if (std::getenv(kVariable) != nullptr) return;
    if (putenv(gEntry) == 0) ++gChanges;
}

}  // namespace

ScopedDriverThreads::ScopedDriverThreads(uint32_t threads) : mValue(std::getenv(kVariable)) {
    if (mValue == nullptr || std::strcmp(mValue, kNoCount) != 0) {
        mValue = nullptr;  // the host's setting, or a scope's count already
        return;
    }
    std::snprintf(mValue, sizeof kNoCount, "%u", threads);
}

ScopedDriverThreads::~ScopedDriverThreads() {
    if (mValue != nullptr) std::memcpy(mValue, kNoCount, sizeof kNoCount);
}

uint32_t driver_threads_environment_changes() { return gChanges; }

}  // namespace qel
