// The engine state a module sets up (memory system with the calling thread registered, and the
// StringCache), made once for the whole run of a benchmark program that needs no GPU.
#pragma once

#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "support/bench_memory.h"

namespace qel::bench {

inline void ensure_engine() {
    static bool ready = [] {
        ensure_memory_system();
        Singleton<StringCache>::create(*memory_globals::default_allocator());
        return true;
    }();
    (void)ready;
}

// The engine state with every log message dropped: the programs that time failing or chatty
// paths measure the work, not the console.
inline void ensure_quiet_engine() {
    static bool ready = [] {
        ensure_engine();
        class DropLogger final : public Logger {
        public:
            void log(ELogLevel, const char*, const char*, ...) override {}
        };
        static DropLogger drop;
        log_globals::override_logger(&drop);
        return true;
    }();
    (void)ready;
}

inline Allocator& heap() { return *memory_globals::default_allocator(); }

}  // namespace qel::bench
