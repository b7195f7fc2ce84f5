// The engine state a module sets up (memory system with the calling thread registered, and the
// StringCache), made once for the whole run of a benchmark program that needs no GPU.
#pragma once

#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"

namespace qel::bench {

inline void ensure_engine() {
    static bool ready = [] {
        memory_globals::init(ESystemAllocatorType::Track);
        memory_globals::register_thread();
        Singleton<StringCache>::create(*memory_globals::default_allocator());
        return true;
    }();
    (void)ready;
}

inline Allocator& heap() { return *memory_globals::default_allocator(); }

}  // namespace qel::bench
