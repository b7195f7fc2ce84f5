// HashMap against std::unordered_map on random 64-bit keys: insertion into a map that starts
// empty (no reserve), and lookups that all hit or all miss. Each pair runs on the same keys.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "core/allocator.h"
#include "core/hash_map.h"

namespace {

std::vector<uint64_t> random_keys(size_t count, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> keys(count);
    for (auto& k : keys) k = rng();
    return keys;
}

// Keys are made once per size and shared by both maps.
const std::vector<uint64_t>& present_keys(size_t count) {
    static std::unordered_map<size_t, std::vector<uint64_t>> cache;
    auto& keys = cache[count];
    if (keys.empty()) keys = random_keys(count, 42);
    return keys;
}
// The present keys in another order: probing in insertion order would walk the standard map's
// nodes in allocation order, which real lookups do not.
const std::vector<uint64_t>& shuffled_present_keys(size_t count) {
    static std::unordered_map<size_t, std::vector<uint64_t>> cache;
    auto& keys = cache[count];
    if (keys.empty()) {
        keys = present_keys(count);
        std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
    }
    return keys;
}
const std::vector<uint64_t>& absent_keys(size_t count) {
    static std::unordered_map<size_t, std::vector<uint64_t>> cache;
    auto& keys = cache[count];
    if (keys.empty()) keys = random_keys(count, 4242);
    return keys;
}

void BM_StdUnorderedMap_Insert(benchmark::State& state) {
    const auto& keys = present_keys(size_t(state.range(0)));
    for (auto _ : state) {
        std::unordered_map<uint64_t, uint64_t> map;
        for (uint64_t k : keys) map[k] = k;
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    // The C heap defers merging millions of freed nodes to its next large request; settle that
    // here, untimed, instead of billing it to whichever benchmark runs next.
    malloc_trim(0);
}
void BM_HashMap_Insert(benchmark::State& state) {
    const auto& keys = present_keys(size_t(state.range(0)));
    qel::TrackAllocator allocator;
    for (auto _ : state) {
        qel::HashMap<uint64_t, uint64_t> map(allocator);
        for (uint64_t k : keys) map[k] = k;
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

template <typename Map, typename Find>
void lookups(benchmark::State& state, const Map& map, const std::vector<uint64_t>& probes, Find find) {
    for (auto _ : state) {
        uint64_t found = 0;
        for (uint64_t k : probes) found += find(map, k);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(probes.size()));
}

void std_lookups(benchmark::State& state, bool hits) {
    size_t n = size_t(state.range(0));
    {
        std::unordered_map<uint64_t, uint64_t> map;
        for (uint64_t k : present_keys(n)) map[k] = k;
        lookups(state, map, hits ? shuffled_present_keys(n) : absent_keys(n), [](const auto& m, uint64_t k) {
            auto it = m.find(k);
            return it != m.end() ? it->second : 0;
        });
    }
    malloc_trim(0);
}
void qel_lookups(benchmark::State& state, bool hits) {
    size_t n = size_t(state.range(0));
    qel::TrackAllocator allocator;
    qel::HashMap<uint64_t, uint64_t> map(allocator);
    for (uint64_t k : present_keys(n)) map[k] = k;
    lookups(state, map, hits ? shuffled_present_keys(n) : absent_keys(n), [](const auto& m, uint64_t k) -> uint64_t {
        uint32_t slot = m.find_index(k);
        return slot != m.kNoSlot ? m.entry_at(slot).value : 0;
    });
}
void BM_StdUnorderedMap_FindHit(benchmark::State& state) { std_lookups(state, true); }
void BM_HashMap_FindHit(benchmark::State& state) { qel_lookups(state, true); }
void BM_StdUnorderedMap_FindMiss(benchmark::State& state) { std_lookups(state, false); }
void BM_HashMap_FindMiss(benchmark::State& state) { qel_lookups(state, false); }

#define QEL_MAP_SIZES Arg(1000)->Arg(100000)->Arg(10000000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_StdUnorderedMap_Insert)->QEL_MAP_SIZES;
BENCHMARK(BM_HashMap_Insert)->QEL_MAP_SIZES;
BENCHMARK(BM_StdUnorderedMap_FindHit)->QEL_MAP_SIZES;
BENCHMARK(BM_HashMap_FindHit)->QEL_MAP_SIZES;
BENCHMARK(BM_StdUnorderedMap_FindMiss)->QEL_MAP_SIZES;
BENCHMARK(BM_HashMap_FindMiss)->QEL_MAP_SIZES;

}  // namespace
