// StringCache::intern of texts it already holds (the path every name lookup of the engine
// takes) against std::unordered_map<std::string, uint64_t>::find over the same 50-byte paths:
// once with the std::string keys made beforehand, once made from the C string per lookup as an
// interning call would have to.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/allocator.h"
#include "core/string_cache.h"

namespace {

constexpr size_t kPathCount = 4096;
constexpr size_t kPathLength = 50;

std::vector<std::string> make_paths() {
    std::mt19937 rng(7);
    std::vector<std::string> paths;
    for (size_t i = 0; i < kPathCount; ++i) {
        char text[kPathLength + 1];
        std::snprintf(text, sizeof text, "assets/meshes/set_%02u/object_%06u_lod0_albedo.png", unsigned(rng() % 100),
                      unsigned(rng() % 1000000));
        std::string path(text);
        path.resize(kPathLength, '_');
        paths.push_back(path);
    }
    return paths;
}

const std::vector<std::string>& paths() {
    static const std::vector<std::string> all = make_paths();
    return all;
}

// Probes the paths in a shuffled order so that neither side walks its table in slot order.
std::vector<uint32_t> probe_order() {
    std::vector<uint32_t> order(kPathCount);
    for (uint32_t i = 0; i < kPathCount; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    return order;
}

void BM_StringCache_InternHit(benchmark::State& state) {
    qel::TrackAllocator allocator;
    qel::StringCache cache(allocator);
    for (const auto& p : paths()) cache.intern(p.c_str());
    auto order = probe_order();
    std::vector<const char*> texts;
    for (uint32_t i : order) texts.push_back(paths()[i].c_str());
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const char* t : texts) sum += cache.intern(t);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPathCount));
}

void BM_StdUnorderedMap_FindString(benchmark::State& state) {
    std::unordered_map<std::string, uint64_t> map;
    for (const auto& p : paths()) map[p] = map.size();
    auto order = probe_order();
    std::vector<std::string> keys;
    for (uint32_t i : order) keys.push_back(paths()[i]);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const auto& k : keys) sum += map.find(k)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPathCount));
}

void BM_StdUnorderedMap_FindFromCString(benchmark::State& state) {
    std::unordered_map<std::string, uint64_t> map;
    for (const auto& p : paths()) map[p] = map.size();
    auto order = probe_order();
    std::vector<const char*> texts;
    for (uint32_t i : order) texts.push_back(paths()[i].c_str());
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const char* t : texts) sum += map.find(t)->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPathCount));
}

BENCHMARK(BM_StdUnorderedMap_FindString)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdUnorderedMap_FindFromCString)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StringCache_InternHit)->Unit(benchmark::kMicrosecond);

}  // namespace
