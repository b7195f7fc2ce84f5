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
#include <memory>
#include <string>
#include <vector>

#include "renderer/render_pipeline.h"
#include "renderer/render_resources.h"
#include "renderer/rendering_scene.h"
#include "support/gpu_asset_engine.h"
#include "support/gpu_bench_main.h"
#include "support/peer_script.h"
#include "tests/support/synthetic_scene.h"

using namespace qel;

namespace {

using Clock = std::chrono::steady_clock;

Allocator& heap() { return *memory_globals::default_allocator(); }

struct Config {
    uint32_t environments, cameras, width, height, segments;
};
// The two configurations: 4 x 2 images of 320 x 240 with ~260k triangles, 16 x 2 of 128 x 128 with
// ~30k triangles.
constexpr Config kConfigs[2] = {{4, 2, 320, 240, 128}, {16, 2, 128, 128, 44}};

// The renderer's pieces around one pipeline, a 16-sphere scene and a readback buffer.
struct ForwardBench {
    bench::GpuAssetEngine engine;
    std::unique_ptr<RenderResources> resources;
    std::unique_ptr<RenderingScene> scene;
    std::unique_ptr<TransientPool> pool;
    std::unique_ptr<RenderPipeline> pipeline;
    std::unique_ptr<test::SyntheticScene> spheres;
    SceneBindings bindings;
    RenderTexture* color = nullptr;
    GraphicsBuffer* readback = nullptr;
    std::vector<uint8_t> out;
    uint32_t triangles = 0;

    explicit ForwardBench(const Config& c) {
        engine.open();
        resources = std::make_unique<RenderResources>(heap());
        scene = std::make_unique<RenderingScene>(heap());
        pool = std::make_unique<TransientPool>(heap());
        pipeline = std::make_unique<RenderPipeline>(heap());
        resources->init(engine.mDevice, QEL_ASSETS_DIR, c.width, c.height);
        scene->init(engine.mDevice);
        pool->startup(engine.mDevice, c.width, c.height);
        pipeline->setup({engine.mDevice, resources.get(), c.width, c.height, uint32_t(ETextureFormat::RGBA8_SRGB)},
                        QEL_ASSETS_DIR);
        pipeline->upload_resources(engine.mQueue, engine.mCmdb);
        resources->compute_fgd(engine.mQueue, engine.mCmdb);
        const float4 black(0, 0, 0, 1);
        color = GraphicsAPI::create_render_texture(engine.mDevice, ETextureType::Tex2D, c.width, c.height, 1, 1,
                                                   ESampleCount::X1, false, ETextureFormat::RGBA8_SRGB, &black, "ColorRT");
        readback = GraphicsAPI::create_buffer(engine.mDevice, uint64_t(c.width) * c.height * 4, 4, EBufferType::Readback,
                                              EBufferFlags::None, "readback");
        out.resize(size_t(c.width) * c.height * 4);
        GPUCamera& camera = scene->camera_set().camera(kMainCameraIndex);
        camera.set_resolution(c.width, c.height);
        camera.update_matrices();

        spheres = std::make_unique<test::SyntheticScene>(engine.mDevice);
        spheres->meshes = {test::sphere_mesh(c.segments, c.segments / 2)};
        spheres->materials = {test::Material{float3(0.8f, 0.6f, 0.4f)}};
        for (int i = 0; i < 16; ++i)
            spheres->entities.push_back(
                {0, test::trs(float3(float(i % 4) - 1.5f, float(i / 4) - 1.5f, 0), quaternion_identity(), float3(0.45f, 0.45f, 0.45f)), 0});
        spheres->lights = {{0, false, float3(3, 3, 3), float3_normalize(float3(0.3f, 0.6f, -1)), float3()}};
        triangles = uint32_t(spheres->meshes[0].triangles.size() / 3) * 16;
        bindings = spheres->build(scene->camera_set().gpu_buffer(), [&](auto&& record) {
            GraphicsAPI::reset_command_buffer(engine.mCmdb);
            record(engine.mCmdb);
            GraphicsAPI::close_command_buffer(engine.mCmdb);
            GraphicsAPI::submit_command_buffer(engine.mQueue, engine.mCmdb);
            GraphicsAPI::wait_command_queue(engine.mQueue);
        });
    }
    ~ForwardBench() {
        spheres.reset();
        GraphicsAPI::destroy_buffer(readback);
        GraphicsAPI::destroy_render_texture(color);
        pipeline->release();
        pool->shutdown();
        scene->release();
        resources->release();
        pipeline.reset();
        pool.reset();
        scene.reset();
        resources.reset();
        engine.close();
    }

    // One image of camera `camera` (two poses of the main camera, uploaded as the renderer does),
    // read back to the host, in render mode `mode` (with `debugView` in the Debug mode).
    void image(uint32_t cameraIndex, bool withInstances, ERenderMode mode = ERenderMode::Forward,
               uint32_t debugView = uint32_t(EDebugView::Count)) {
        GPUCamera& camera = scene->camera_set().camera(kMainCameraIndex);
        camera.position = float3(cameraIndex == 0 ? 0.0f : 0.5f, 0.0f, -6.0f);
        GraphicsAPI::reset_command_buffer(engine.mCmdb);
        scene->camera_set().upload_main_camera(engine.mCmdb);
        GraphicsAPI::cmdb_copy_texture_to_buffer(engine.mCmdb, color, 0, readback, 0);  // the previous image
        GraphicsAPI::close_command_buffer(engine.mCmdb);
        GraphicsAPI::submit_command_buffer(engine.mQueue, engine.mCmdb);
        GraphicsAPI::wait_command_queue(engine.mQueue);
        std::memcpy(out.data(), GraphicsAPI::map_buffer(readback), out.size());
        GraphicsAPI::unmap_buffer(readback);
        const FrameParams frame{engine.mQueue, engine.mCmdb, uint32_t(mode), debugView, 3, -1,
                                scene.get(), resources.get(), -1, pool.get()};
        SceneBindings b = bindings;
        if (!withInstances) b.instanceCount = 0;
        pipeline->render(frame, b, color);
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
