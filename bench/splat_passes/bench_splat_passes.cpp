// The GPU radix sort (keys per second for 1M random keys with payloads) against numpy's stable
// argsort of the same number of keys in the same run, and splat images per second (100,000 splats
// at 640 x 480 through the render pipeline's forward sequence without instances) with the share
// of each image spent in the sort of its 100,000 distance keys (and the same images without
// splats, the fixed cost of an image).
//
// The sort is measured as (copy of keys and payloads into place + sort) minus (the copy alone), on
// one queue with submit and wait per iteration, like an image of the renderer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/math.h"
#include "importers/gaussian_splat.h"
#include "renderer/gaussian_splats.h"
#include "renderer/passes/radix_sort.h"
#include "renderer/render_pipeline.h"
#include "renderer/render_resources.h"
#include "renderer/rendering_scene.h"
#include "support/gpu_asset_engine.h"
#include "support/gpu_bench_main.h"
#include "support/pipeline_bench.h"

using namespace qel;

namespace {

using Clock = std::chrono::steady_clock;

Allocator& heap() { return *memory_globals::default_allocator(); }

void submit(bench::GpuAssetEngine& e) {
    GraphicsAPI::close_command_buffer(e.mCmdb);
    GraphicsAPI::submit_command_buffer(e.mQueue, e.mCmdb);
    GraphicsAPI::wait_command_queue(e.mQueue);
}

// ---- The sort ----

struct SortBench {
    bench::GpuAssetEngine engine;
    std::unique_ptr<TransientPool> pool;
    std::unique_ptr<GPURadixSort> sort;
    GraphicsBuffer* staging = nullptr;
    GraphicsBuffer* keys = nullptr;
    GraphicsBuffer* payload = nullptr;
    uint32_t count;

    explicit SortBench(uint32_t n) : count(n) {
        engine.open();
        pool = std::make_unique<TransientPool>(heap());
        pool->startup(engine.mDevice, 16, 16);
        sort = std::make_unique<GPURadixSort>(heap());
        sort->setup(engine.mDevice);
        std::vector<uint32_t> data(size_t(n) * 2);
        std::mt19937 rng(1);
        for (uint32_t i = 0; i < n; ++i) data[i] = rng(), data[n + i] = i;
        const uint64_t bytes = uint64_t(n) * 4;
        staging = GraphicsAPI::create_buffer(engine.mDevice, bytes * 2, 4, EBufferType::Upload, EBufferFlags::None, "staging");
        keys = GraphicsAPI::create_buffer(engine.mDevice, bytes, 4, EBufferType::GPU, EBufferFlags::None, "keys");
        payload = GraphicsAPI::create_buffer(engine.mDevice, bytes, 4, EBufferType::GPU, EBufferFlags::None, "payload");
        GraphicsAPI::set_buffer_data(staging, data.data(), bytes * 2, 0);
    }
    ~SortBench() {
        for (GraphicsBuffer* b : {staging, keys, payload}) GraphicsAPI::destroy_buffer(b);
        sort->release();
        pool->shutdown();
        sort.reset();
        pool.reset();
        engine.close();
    }
    // One submission: the unsorted keys and payloads into place, then (with `sorted`) the sort.
    double run(bool sorted) {
        const auto start = Clock::now();
        GraphicsAPI::reset_command_buffer(engine.mCmdb);
        const uint64_t bytes = uint64_t(count) * 4;
        GraphicsAPI::cmdb_copy_buffer(engine.mCmdb, staging, 0, keys, 0, bytes);
        GraphicsAPI::cmdb_copy_buffer(engine.mCmdb, staging, bytes, payload, 0, bytes);
        if (sorted) sort->sort({pool.get(), count, engine.mCmdb, keys, payload});
        submit(engine);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

// Seconds of the sort alone for n keys: best of `rounds` (copy + sort) minus best of the copy.
double sort_seconds(SortBench& b, int rounds) {
    double withSort = 1e30, copyOnly = 1e30;
    for (int i = 0; i < rounds; ++i) {
        withSort = std::min(withSort, b.run(true));
        copyOnly = std::min(copyOnly, b.run(false));
    }
    return std::max(withSort - copyOnly, 1e-9);
}

void BM_RadixSort_Engine(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    SortBench b(n);
    b.run(true);  // warm the pool and the pipelines
    for (auto _ : state) state.SetIterationTime(sort_seconds(b, 3));
    state.counters["keys_per_s"] = benchmark::Counter(double(n) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_RadixSort_NumpyStableArgsort(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    const std::string command = std::string(QEL_VENV_PYTHON) + " " + QEL_NUMPY_SCRIPT + " " + std::to_string(n);
    double rate = 0.0;
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        char line[128] = {};
        const bool ok = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr &&
                        std::sscanf(line, "keys_per_s %lf", &rate) == 1;
        if (pipe != nullptr) pclose(pipe);
        if (!ok || rate <= 0.0) {
            state.SkipWithError("the numpy peer printed no rate");
            return;
        }
        state.SetIterationTime(double(n) / rate);
    }
    state.counters["keys_per_s"] = rate;
}

// ---- Splat images ----

constexpr uint32_t kWidth = 640, kHeight = 480, kSplats = 100000;

struct SplatBench : bench::PipelineBench {
    GraphicsBuffer* splats = nullptr;
    GraphicsBuffer* chunks = nullptr;

    SplatBench() : PipelineBench(kWidth, kHeight) {
        camera().position = float3(0, 0, -4);
        camera().update_matrices();
        run([&](CommandBuffer* cmdb) { scene->resources().camera_set().upload_main_camera(cmdb); });

        // A cloud of small random splats in front of the camera, degree-3 colour.
        std::vector<GaussianSplat> cloud(kSplats);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (GaussianSplat& s : cloud) {
            s.position = float3(1.5f * u(rng), 1.1f * u(rng), 1.5f * u(rng));
            s.rotation = quaternion_normalize(quaternion(u(rng), u(rng), u(rng), 1.0f));
            s.scale = float3(0.01f + 0.02f * std::fabs(u(rng)), 0.01f + 0.02f * std::fabs(u(rng)), 0.01f);
            for (half3& h : s.sh) h = float3_to_half3(float3(0.3f * u(rng), 0.3f * u(rng), 0.3f * u(rng)));
            s.opacity = 0.5f + 0.5f * std::fabs(u(rng));
        }
        const uint64_t bytes = uint64_t(kSplats) * sizeof(GaussianSplat);
        splats = GraphicsAPI::create_buffer(engine.mDevice, bytes, sizeof(GaussianSplat), EBufferType::Upload,
                                            EBufferFlags::None, "splats");
        GraphicsAPI::set_buffer_data(splats, cloud.data(), bytes, 0);
        const SplatChunkData chunk = make_splat_chunk(quaternion_identity(), float3(1, 1, 1));
        chunks = GraphicsAPI::create_buffer(engine.mDevice, sizeof chunk, sizeof chunk, EBufferType::Upload,
                                            EBufferFlags::None, "chunks");
        GraphicsAPI::set_buffer_data(chunks, &chunk, sizeof chunk, 0);
        bindings.cameras = scene->resources().camera_set().gpu_buffer();
        bindings.splatCount = kSplats;
        bindings.splats = splats;
        bindings.splatChunks = chunks;
    }
    ~SplatBench() {
        GraphicsAPI::destroy_buffer(splats);
        GraphicsAPI::destroy_buffer(chunks);
    }
    double image() {
        const auto start = Clock::now();
        render(bindings);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

// Argument: 1 with the splats, 0 the same images without them (the fixed cost of an image: sky,
// grading, output copy).
void BM_Splats_Engine(benchmark::State& state) {
    SplatBench b;
    if (state.range(0) == 0) b.bindings.splatCount = 0;
    b.image();  // warm the pool
    for (auto _ : state) state.SetIterationTime(b.image());
    state.counters["images_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["splats"] = b.bindings.splatCount;
}

// The sort of one image's 100,000 distance keys, and its share of the image time measured above
// (the counter "sort_share" is the sort's seconds times the images per second of BM_Splats_Engine
// when both run; here it is reported against an image measured in the same benchmark).
void BM_Splats_SortShare(benchmark::State& state) {
    double sort = 0.0, image = 0.0;
    {
        SortBench s(kSplats);
        s.run(true);
        sort = sort_seconds(s, 5);
    }
    {
        SplatBench b;
        b.image();
        image = 1e30;
        for (int i = 0; i < 3; ++i) image = std::min(image, b.image());
    }
    for (auto _ : state) state.SetIterationTime(sort);
    state.counters["sort_ms"] = sort * 1e3;
    state.counters["image_ms"] = image * 1e3;
    state.counters["sort_share"] = sort / image;
}

}  // namespace

BENCHMARK(BM_RadixSort_Engine)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RadixSort_NumpyStableArgsort)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Splats_Engine)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Splats_SortShare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) { return bench::run_gpu_benchmarks(argc, argv); }
