// Peer scripts of the GPU benchmarks: a Python program run in the same benchmark program that
// prints one line "images_per_s <value>".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace qel::bench {

// Runs `python script` and returns the rate it printed; 0 after skipping `state` with an error
// when the peer cannot start or prints no rate.
inline double peer_images_per_s(benchmark::State& state, const char* python, const char* script) {
    const std::string command = std::string(python) + " " + script;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        state.SkipWithError("cannot start the peer");
        return 0.0;
    }
    char line[128] = {};
    double rate = 0.0;
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr && std::sscanf(line, "images_per_s %lf", &rate) == 1;
    pclose(pipe);
    if (!read || !(rate > 0.0)) {
        state.SkipWithError("the peer printed no rate (moderngl with EGL missing?)");
        return 0.0;
    }
    return rate;
}

}  // namespace qel::bench
