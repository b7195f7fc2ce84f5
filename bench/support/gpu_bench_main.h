// The main function of the GPU benchmark programs: the engine's memory system lives for the
// whole run, and the validation layer (which the benchmark command's environment turns on for
// everything) stays off, since its checks would dwarf what is measured. Headless, like the tests.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/memory_globals.h"

namespace qel::bench {

// `release` runs after the benchmarks and before the memory system shuts down: it frees what the
// program kept across benchmarks. `headless` false keeps the display (the window benchmarks).
inline int run_gpu_benchmarks(int argc, char** argv, void (*release)() = nullptr, bool headless = true) {
    unsetenv("VK_LOADER_LAYERS_ENABLE");
    if (headless) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
    memory_globals::init(ESystemAllocatorType::Track);
    memory_globals::register_thread();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (release != nullptr) release();
    memory_globals::unregister_thread();
    memory_globals::shutdown();
    return 0;
}

}  // namespace qel::bench
