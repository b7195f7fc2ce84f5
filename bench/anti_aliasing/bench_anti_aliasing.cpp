// Milliseconds per forward frame by anti-aliasing mode: Off, FXAA, SMAA and MSAA 4x of the same
// 16-sphere scene, at 1280 x 720 and at 128 x 128, in one run so that the ratios to Off compare
// like with like. A frame is the render pipeline's whole forward sequence (classification, draws,
// sky, overlays, anti-aliasing, grading, output copy) up to the queue's wait; nothing is read back.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "support/gpu_bench_main.h"
#include "support/sphere_pipeline.h"

using namespace qel;

namespace {

using Clock = std::chrono::steady_clock;

struct Size {
    uint32_t width, height;
};
constexpr Size kSizes[2] = {{1280, 720}, {128, 128}};
constexpr EAntiAliasing kModes[4] = {EAntiAliasing::Off, EAntiAliasing::FXAA, EAntiAliasing::SMAA,
                                     EAntiAliasing::MSAA_4X};

// Arguments: size index, anti-aliasing mode.
void BM_AntiAliasing_Frame(benchmark::State& state) {
    const Size& s = kSizes[state.range(0)];
    bench::SpherePipeline b(s.width, s.height, 32);
    b.camera().position = float3(0.0f, 0.0f, -6.0f);
    b.camera().set_anti_aliasing(EAntiAliasing(state.range(1)));
    b.run([&](CommandBuffer* cmdb) { b.scene->resources().camera_set().upload_main_camera(cmdb); });
    b.render(b.bindings);  // warm the pool
    for (auto _ : state) {
        const auto start = Clock::now();
        b.render(b.bindings);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    static const char* const kNames[] = {"Off", "FXAA", "SMAA", "MSAA 2x", "MSAA 4x", "MSAA 8x"};
    state.SetLabel(std::to_string(s.width) + "x" + std::to_string(s.height) + " " + kNames[state.range(1)]);
}

void arguments(benchmark::internal::Benchmark* bench) {
    for (int size = 0; size < 2; ++size)
        for (EAntiAliasing mode : kModes) bench->Args({size, int64_t(mode)});
}

}  // namespace

BENCHMARK(BM_AntiAliasing_Frame)->Apply(arguments)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char** argv) { return bench::run_gpu_benchmarks(argc, argv); }
