// Runs a peer script that prints one line "images_per_s <value>" once per benchmark iteration,
// taking 1 / rate as the iteration's time and reporting the rate as the "images_per_s" counter.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace qel::bench {

inline void run_peer_script(benchmark::State& state, const std::string& command) {
    double rate = 0.0;
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            state.SkipWithError("cannot start the peer");
            return;
        }
        char line[128] = {};
        if (std::fgets(line, sizeof line, pipe) == nullptr || std::sscanf(line, "images_per_s %lf", &rate) != 1) {
            pclose(pipe);
            state.SkipWithError("the peer printed no rate (moderngl with EGL missing?)");
            return;
        }
        pclose(pipe);
        state.SetIterationTime(1.0 / rate);
    }
    state.counters["images_per_s"] = rate;
}

}  // namespace qel::bench
