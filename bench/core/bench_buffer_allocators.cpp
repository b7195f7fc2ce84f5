// Scratch and arena allocation against malloc + free, in the same run.
//
// Each iteration makes a batch of blocks (the argument: 1 or 16) of mixed sizes and releases
// them: a scratch batch by closing its ScratchScope, an arena batch by freeing every block (the
// last free empties the arena), a malloc batch by freeing every block.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "core/buffer_allocators.h"
#include "core/memory_globals.h"
#include "core/scratch_scope.h"

namespace {

constexpr uint32_t kMaxBatch = 16;

// Sizes as short-lived work asks for them: mostly small, now and then a few KiB.
const std::vector<uint32_t>& mixed_sizes() {
    static const std::vector<uint32_t> sizes = [] {
        std::mt19937 rng(7);
        std::uniform_int_distribution<uint32_t> small(8, 256), large(257, 4096);
        std::vector<uint32_t> out(4096);
        for (uint32_t i = 0; i < out.size(); ++i) out[i] = (i % 8 == 7) ? large(rng) : small(rng);
        return out;
    }();
    return sizes;
}

// Each iteration: a batch of blocks from `alloc`, then each one given to `release`.
template <typename Alloc, typename Release>
void batches(benchmark::State& state, Alloc alloc, Release release) {
    const auto& sizes = mixed_sizes();
    const uint32_t batch = uint32_t(state.range(0));
    void* blocks[kMaxBatch];
    uint32_t next = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < batch; ++i) {
            blocks[i] = alloc(sizes[next++ & 4095]);
            benchmark::DoNotOptimize(blocks[i]);
        }
        for (uint32_t i = 0; i < batch; ++i) release(blocks[i]);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * batch);
}

void BM_Malloc_Free(benchmark::State& state) {
    batches(state, [](uint32_t size) { return std::malloc(size); }, [](void* p) { std::free(p); });
}

void BM_ScratchScope(benchmark::State& state) {
    qel::memory_globals::init(qel::ESystemAllocatorType::Track);
    qel::memory_globals::register_thread();
    const auto& sizes = mixed_sizes();
    const uint32_t batch = uint32_t(state.range(0));
    uint32_t next = 0;
    for (auto _ : state) {
        qel::ScratchScope scope;
        qel::LinearAllocator* scratch = scope.allocator();
        for (uint32_t i = 0; i < batch; ++i) {
            void* p = scratch->allocate(sizes[next++ & 4095], 8);
            benchmark::DoNotOptimize(p);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * batch);
    qel::memory_globals::unregister_thread();
    qel::memory_globals::shutdown();
}

void BM_Arena(benchmark::State& state) {
    qel::TrackAllocator heap;
    qel::ArenaAllocator arena(heap, 4u << 20);  // the size the graphics backend uses
    batches(state, [&](uint32_t size) { return arena.allocate(size, 8); }, [&](void* p) { arena.deallocate(p); });
}

BENCHMARK(BM_Malloc_Free)->Arg(1)->Arg(kMaxBatch);
BENCHMARK(BM_ScratchScope)->Arg(1)->Arg(kMaxBatch);
BENCHMARK(BM_Arena)->Arg(1)->Arg(kMaxBatch);

}  // namespace
