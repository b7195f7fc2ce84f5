// Forward images per second: the render pipeline's forward sequence (classification, forward draws,
// sky, grading, output copy) with the image read back to the host, for environments x cameras
// images of one scene of 16 spheres, against a moderngl peer (headless EGL on llvmpipe) drawing the
// same spheres with per-view uniforms and reading back RGB, run in the same program. Environments
// differ only by slot for now: each renders the same scene. A second measure renders the same
// images without instances, the fixed per-image cost; the per-triangle cost is the difference.
// The same images in the Debug render mode (a channel view and the overdraw view) run in the same
// program: no classification, lights or post-processing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/gpu_bench_main.h"
#include "support/peer_script.h"
#include "support/sphere_pipeline.h"

using namespace qel;

namespace {

using Clock = std::chrono::steady_clock;

struct Config {
    uint32_t environments, cameras, width, height, segments;
};
// The two configurations: 4 x 2 images of 320 x 240 with ~260k triangles, 16 x 2 of 128 x 128 with
// ~30k triangles.
constexpr Config kConfigs[2] = {{4, 2, 320, 240, 128}, {16, 2, 128, 128, 44}};

// The renderer's pieces around one pipeline, a 16-sphere scene and a readback buffer.
struct ForwardBench : bench::SpherePipeline {
    GraphicsBuffer* readback = nullptr;
    std::vector<uint8_t> out;

    explicit ForwardBench(const Config& c) : SpherePipeline(c.width, c.height, c.segments) {
        readback = GraphicsAPI::create_buffer(engine.mDevice, uint64_t(c.width) * c.height * 4, 4, EBufferType::Readback,
                                              EBufferFlags::None, "readback");
        out.resize(size_t(c.width) * c.height * 4);
    }
    ~ForwardBench() { GraphicsAPI::destroy_buffer(readback); }

    // One image of camera `camera` (two poses of the main camera, uploaded as the renderer does),
    // read back to the host, in render mode `mode` (with `debugView` in the Debug mode).
    void image(uint32_t cameraIndex, bool withInstances, ERenderMode mode = ERenderMode::Forward,
               uint32_t debugView = uint32_t(EDebugView::Count)) {
        camera().position = float3(cameraIndex == 0 ? 0.0f : 0.5f, 0.0f, -6.0f);
        run([&](CommandBuffer* cmdb) {
            scene->resources().camera_set().upload_main_camera(cmdb);
            GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, color, 0, readback, 0);  // the previous image
        });
        std::memcpy(out.data(), GraphicsAPI::map_buffer(readback), out.size());
        GraphicsAPI::unmap_buffer(readback);
        SceneBindings b = bindings;
        if (!withInstances) b.instanceCount = 0;
        render(b, mode, debugView);
    }
};

// Runs `image(camera)` for every image of the configuration per iteration, after two images that
// warm the pool, and reports the images per second.
template <typename Image>
void measure(benchmark::State& state, const Config& c, uint32_t triangles, Image&& image) {
    for (uint32_t i = 0; i < 2; ++i) image(i % c.cameras);
    for (auto _ : state) {
        const auto start = Clock::now();
        for (uint32_t e = 0; e < c.environments; ++e)
            for (uint32_t cam = 0; cam < c.cameras; ++cam) image(cam);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double images = double(c.environments) * c.cameras;
    state.counters["images_per_s"] = benchmark::Counter(images * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["triangles"] = triangles;
}

// Arguments: configuration, 1 with the spheres (0: the same images without instances).
void BM_Forward_Engine(benchmark::State& state) {
    const Config& c = kConfigs[state.range(0)];
    const bool withInstances = state.range(1) != 0;
    ForwardBench b(c);
    measure(state, c, withInstances ? b.triangles : 0, [&](uint32_t cam) { b.image(cam, withInstances); });
}

// The same images in the Debug mode. Arguments: configuration, debug view (6 GeoNormalWS, 15 the
// overdraw view).
void BM_Debug_Engine(benchmark::State& state) {
    const Config& c = kConfigs[state.range(0)];
    const uint32_t view = uint32_t(state.range(1));
    ForwardBench b(c);
    measure(state, c, b.triangles, [&](uint32_t cam) { b.image(cam, true, ERenderMode::Debug, view); });
}

void BM_Forward_ModernGL(benchmark::State& state) {
    const Config& c = kConfigs[state.range(0)];
    const std::string command = std::string(QEL_VENV_PYTHON) + " " + QEL_PEER_SCRIPT + " " +
                                std::to_string(c.environments) + " " + std::to_string(c.cameras) + " " +
                                std::to_string(c.width) + " " + std::to_string(c.height) + " " +
                                std::to_string(c.segments);
    bench::run_peer_script(state, command);
}

}  // namespace

BENCHMARK(BM_Forward_Engine)->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Debug_Engine)->Args({0, 6})->Args({0, 15})->Args({1, 6})->Args({1, 15})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Forward_ModernGL)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) { return bench::run_gpu_benchmarks(argc, argv); }
