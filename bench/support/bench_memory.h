// The memory system a module sets up (tracking default allocator, calling thread registered),
// made once for a whole benchmark run and left in place until the process ends.
#pragma once

#include "core/memory_globals.h"

namespace qel::bench {

inline void ensure_memory_system() {
    static bool ready = [] {
        memory_globals::init(ESystemAllocatorType::Track);
        memory_globals::register_thread();
        return true;
    }();
    (void)ready;
}

}  // namespace qel::bench
