// The worker threads of a Vulkan device made on the CPU driver (lavapipe): it starts as many
// rasteriser and compute threads for each device as the environment variable LP_NUM_THREADS
// names when an instance finds its physical device and the device is made (one a core when the
// variable is not set). ScopedDriverThreads sets the variable for the devices made while it
// lives and removes it at its end, only where the host has not set it: the host's own setting
// wins. Other drivers ignore the variable.
//
// Contract: make the devices on the constructing thread, or on threads joined before the scope
// ends; nothing else of the process may set or remove the variable meanwhile.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace qel {

class ScopedDriverThreads {
public:
    explicit ScopedDriverThreads(uint32_t threads) : mSet(std::getenv(kVariable) == nullptr) {
        if (!mSet) return;
        char text[16];
        std::snprintf(text, sizeof text, "%u", threads);
        setenv(kVariable, text, /* overwrite= */ 1);
    }
    ~ScopedDriverThreads() {
        if (mSet) unsetenv(kVariable);
    }
    ScopedDriverThreads(const ScopedDriverThreads&) = delete;
    ScopedDriverThreads& operator=(const ScopedDriverThreads&) = delete;

private:
    static constexpr const char* kVariable = "LP_NUM_THREADS";
    bool mSet;
};

}  // namespace qel
