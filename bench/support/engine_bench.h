// The engine state a module sets up (memory system with the calling thread registered, and the
// StringCache), made once for the whole run of a benchmark program that needs no GPU.
#pragma once

#include "core/memory_globals.h"
#include "support/bench_memory.h"
#include "core/singleton.h"
#include "core/string_cache.h"

namespace qel::bench {

inline void ensure_engine() {
    static bool ready = [] {
        ensure_memory_system();
        Singleton<StringCache>::create(*memory_globals::default_allocator());
        return true;
    }();
    (void)ready;
}

inline Allocator& heap() { return *memory_globals::default_allocator(); }

}  // namespace qel::bench
