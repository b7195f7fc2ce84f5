// Heap allocator and Vector throughput against the C runtime and the standard library.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "core/allocator.h"
#include "core/vector.h"

namespace {

// Times two pairs of equivalents: random-sized block churn through malloc and TrackAllocator, and
// ten million appends to std::vector and qel::Vector. Both churn runs draw the same size sequence,
// because the generator has a fixed seed. The vectors are built empty inside the timed loop with
// no reserve, so growth and the final release count towards the result.
std::vector<uint32_t> mixed_sizes() {
    std::mt19937 rng(42);
    std::uniform_int_distribution<uint32_t> size(16, 4096);
    std::vector<uint32_t> sizes(4096);
    for (auto& s : sizes) s = size(rng);
    return sizes;
}

// Keeps a window of 64 live blocks so that frees do not simply undo the last allocation.
template <typename Alloc, typename Free>
void churn(benchmark::State& state, Alloc alloc, Free release) {
    auto sizes = mixed_sizes();
    // All slots start null, so the first 64 iterations pass null to release.
    void* live[64] = {};
    size_t i = 0;
    for (auto _ : state) {
        // The masks work because 64 and 4096 are powers of two. The block made at i = 0 is
        // released at i = 64, after 63 newer ones.
        size_t slot = i & 63;
        release(live[slot]);
        live[slot] = alloc(sizes[i & 4095]);
        benchmark::DoNotOptimize(live[slot]);
        ++i;
    }
    // Empties the window while the caller's allocator is still alive.
    for (void* p : live) release(p);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_Malloc_MixedSizes(benchmark::State& state) {
    churn(state, [](uint32_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}
void BM_TrackAllocator_MixedSizes(benchmark::State& state) {
    qel::TrackAllocator track;
    churn(state, [&](uint32_t n) { return track.allocate(n, 8); }, [&](void* p) { track.deallocate(p); });
}
BENCHMARK(BM_Malloc_MixedSizes);
BENCHMARK(BM_TrackAllocator_MixedSizes);

constexpr uint32_t kPushCount = 10'000'000;

void BM_StdVector_PushBack(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < kPushCount; ++i) v.push_back(i);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPushCount);
}
void BM_Vector_PushBack(benchmark::State& state) {
    qel::TrackAllocator track;
    for (auto _ : state) {
        qel::Vector<uint32_t> v(track);
        for (uint32_t i = 0; i < kPushCount; ++i) v.push_back(i);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPushCount);
}
BENCHMARK(BM_StdVector_PushBack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vector_PushBack)->Unit(benchmark::kMillisecond);

}  // namespace
