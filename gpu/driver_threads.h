// The worker threads of a Vulkan device made on the CPU driver (lavapipe): it starts as many
// rasteriser threads for an instance's device as the environment variable LP_NUM_THREADS names
// when the instance finds its physical device (one a core when the variable is not set, or names
// no number). Other drivers ignore the variable.
//
// The environment is never changed while threads of the module or the driver run: glibc's setenv
// and unsetenv move or free the table that every getenv of another thread walks (the driver
// reads its variables all along, on every thread that compiles). So the module puts an entry of
// its own for the variable into the environment once, as it is loaded, where nothing set it: its
// value "qel-default" names no number, which leaves the driver its default. ScopedDriverThreads
// writes a count over that value in place for the devices made while it lives, and writes it back
// at its end: the table never changes, and another thread's getenv reads only the variable's
// name, never its value. The modules of a process (and a child process that inherits the entry)
// share the first entry put. Where the host set the variable, or replaced or removed the entry
// since, its setting wins and nothing is written.
//
// Contract: the variable's value is read only where an instance finds its devices, so make the
// devices on the constructing thread, or on threads joined before the scope ends, with every other
// device creation of the module kept out meanwhile (gpu/device_churn.h).
#pragma once

#include <cstdint>

namespace qel {

class ScopedDriverThreads {
public:
    explicit ScopedDriverThreads(uint32_t threads);
    ~ScopedDriverThreads();
    ScopedDriverThreads(const ScopedDriverThreads&) = delete;
    ScopedDriverThreads& operator=(const ScopedDriverThreads&) = delete;

private:
    char* mValue;  // the entry's value while this scope holds it
};

// How many times the module changed the environment's table since it was loaded, for tests: one
// where it put the entry, none where the variable was set before.
uint32_t driver_threads_environment_changes();

}  // namespace qel
