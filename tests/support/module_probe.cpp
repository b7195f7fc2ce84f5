// A shared library with its own copy of the engine core, loaded by the platform tests to check
// what the engine finds out about the module it lives in.
#include <cstring>

#include "core/platform.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

// Copies the module directory into `out` (with its terminator) when it fits; returns its length.
PROBE_EXPORT unsigned probe_module_directory(char* out, unsigned capacity) {
    qel::SystemAllocator heap;
    qel::String directory(heap);
    qel::get_module_directory(directory);
    unsigned length = directory.length();
    if (length < capacity) std::memcpy(out, directory.c_str(), length + 1);
    return length;
}

// The first captured address lies in this function, which dladdr can name.
PROBE_EXPORT __attribute__((noinline)) unsigned short probe_capture(uint64_t* addresses, unsigned short capacity) {
    unsigned short count = qel::capture_callstack(addresses, capacity);
    __asm__ volatile("" ::: "memory");  // keeps the call above from becoming a tail call
    return count;
}

namespace probe {
// A C++ symbol to demangle.
__attribute__((visibility("default"), noinline)) int scaled(int value, double factor) { return int(value * factor); }
}  // namespace probe
