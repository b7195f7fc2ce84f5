// Path-traced samples per second: the render pipeline's RefPathTracer sequence (trace, depth copy,
// sky, grading, output copy) at 256 x 256 and 16 samples per pixel on (a) one white diffuse sphere
// of 80k triangles and (b) the forward benchmark's 16 spheres of ~260k triangles, both lit by a
// directional light over a floor, against Mitsuba 3's path tracer (llvm variant, same bounce limit,
// the machine's threads) on the same scenes, run in the same program. The peer reports
// samples per second as its "images_per_s" line (the shared peer protocol).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/gpu_bench_main.h"
#include "support/peer_script.h"
#include "support/pipeline_bench.h"
#include "tests/support/synthetic_scene.h"

using namespace qel;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSize = 256, kSamples = 16;

struct Config {
    uint32_t spheres, segments;
};
// (a) one sphere of 200 x 200 segments (80k triangles); (b) 16 spheres of 128 x 64 (262k).
constexpr Config kConfigs[2] = {{1, 200}, {16, 128}};

struct PathBench : bench::PipelineBench {
    std::unique_ptr<test::SyntheticScene> spheres;

    explicit PathBench(const Config& c) : PipelineBench(kSize, kSize) {
        GPUCamera& cam = camera();
        cam.set_samples_per_pixel(kSamples);
        cam.position = float3(0, 0, -6);
        cam.update_matrices();
        // The camera's buffer exists once the main camera is uploaded: the scene's bindings take it.
        run([&](CommandBuffer* cmdb) { scene->camera_set().upload_main_camera(cmdb); });

        spheres = std::make_unique<test::SyntheticScene>(engine.mDevice);
        spheres->meshes = {test::sphere_mesh(c.segments, c.segments / 2), test::plane_mesh()};
        spheres->materials = {test::Material{float3(1, 1, 1)}, test::Material{float3(0.5f, 0.5f, 0.5f)}};
        if (c.spheres == 1) {
            spheres->meshes[0] = test::sphere_mesh(c.segments, c.segments);
            spheres->entities.push_back({0, test::trs(float3(0, 0, 0), quaternion_identity(), float3(1.5f, 1.5f, 1.5f)), 0});
        } else {
            for (uint32_t i = 0; i < c.spheres; ++i)
                spheres->entities.push_back({0, test::trs(float3(float(i % 4) - 1.5f, float(i / 4) - 1.5f, 0),
                                                          quaternion_identity(), float3(0.45f, 0.45f, 0.45f)), 0});
        }
        spheres->entities.push_back({1, test::trs(float3(0, -2, 0), quaternion_identity(), float3(10, 1, 10)), 1});
        spheres->lights = {{0, true, float3(3, 3, 3), float3_normalize(float3(0.3f, 0.6f, -1)), float3()}};
        bindings = spheres->build(scene->camera_set().gpu_buffer(), [&](auto&& record) { run(record); });
    }
    ~PathBench() { spheres.reset(); }
    bool image() { return render(bindings, ERenderMode::RefPathTracer); }
};

void BM_RefPathTracer_Engine(benchmark::State& state) {
    PathBench b(kConfigs[state.range(0)]);
    if (!b.image()) {  // warms the pool and the pipelines
        state.SkipWithError("the pipeline refused the frame");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        b.image();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["samples_per_s"] =
        benchmark::Counter(double(kSize) * kSize * kSamples * state.iterations(), benchmark::Counter::kIsRate);
}

// The denoiser's cost per 256 x 256 frame: the frame with the camera's denoise flag, at one sample
// per pixel, less the same frame without it (the library sits beside this program, as beside the
// modules).
void BM_RefPathTracer_Denoiser(benchmark::State& state) {
    PathBench b(kConfigs[0]);
    if (!b.pipeline->denoiser_pass().is_ready()) {
        state.SkipWithError("the denoising library did not load beside this program");
        return;
    }
    GPUCamera& camera = b.scene->camera_set().camera(kMainCameraIndex);
    camera.set_samples_per_pixel(1);
    double seconds[2] = {0, 0};
    for (auto _ : state) {
        for (int denoise = 0; denoise < 2; ++denoise) {
            camera.set_denoise(denoise != 0);
            b.image();  // warm
            const auto start = Clock::now();
            b.image();
            seconds[denoise] = std::chrono::duration<double>(Clock::now() - start).count();
        }
        state.SetIterationTime(seconds[1] - seconds[0]);
    }
    state.counters["denoise_ms"] = (seconds[1] - seconds[0]) * 1e3;
}

void BM_RefPathTracer_Mitsuba(benchmark::State& state) {
    const Config& c = kConfigs[state.range(0)];
    const std::string command = std::string(QEL_REFERENCE_PYTHON) + " " + QEL_PEER_SCRIPT + " " +
                                std::to_string(c.spheres) + " " + std::to_string(c.segments) + " " +
                                std::to_string(kSize) + " " + std::to_string(kSamples);
    bench::run_peer_script(state, command);
    state.counters["samples_per_s"] = state.counters["images_per_s"];
}

}  // namespace

BENCHMARK(BM_RefPathTracer_Engine)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RefPathTracer_Denoiser)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RefPathTracer_Mitsuba)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) { return bench::run_gpu_benchmarks(argc, argv); }
