// Milliseconds per full-screen pass of the forward sequence at the batch's image sizes (128 x 128
// and 320 x 240), each recorded 16 times into one submission so that the submit and wait weigh
// little:
//   Sky        the sky pass over a depth target all far (every pixel shaded) or all covered
//              (every fragment fails the depth test before it is shaded), each after the depth
//              clear, and the depth clear alone;
//   Grading    grading then the output copy, against grading straight into "ColorRT" in one draw;
//   Overlay    the overlay target's clear and the overlay composite, which a frame without splats
//              or a light field no longer records.
// Not part of the test run; run without the validation layer (scripts/bench.sh does).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "renderer/passes/composite.h"
#include "renderer/passes/post_process.h"
#include "renderer/passes/sky.h"
#include "support/gpu_bench_main.h"
#include "support/pipeline_bench.h"

using namespace qel;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRepeats = 16;  // passes per submission

struct Size {
    uint32_t width, height;
};
constexpr Size kSizes[2] = {{128, 128}, {320, 240}};

Allocator& heap() { return *memory_globals::default_allocator(); }

// A pipeline at one size with its camera uploaded and one frame rendered (the frame's constants
// are in place and the pool holds the frame's textures), the scene's buffers standing in where
// the empty scene has none.
struct PassBench : bench::PipelineBench {
    SceneBindings scene;
    GraphicsBuffer* fallback = nullptr;

    explicit PassBench(const Size& s) : PipelineBench(s.width, s.height) {
        run([&](CommandBuffer* cmdb) { PipelineBench::scene->resources().camera_set().upload_main_camera(cmdb); });
        fallback = GraphicsAPI::create_buffer(engine.mDevice, 256, 4, EBufferType::GPU, EBufferFlags::None, "fallback");
        scene = scene_bindings(*PipelineBench::scene);
        GraphicsBuffer** buffers[] = {&scene.vertices, &scene.meshlets, &scene.meshletBounds, &scene.instances,
                                      &scene.entities, &scene.materials, &scene.lights, &scene.envMaps, &scene.envCdfs};
        for (GraphicsBuffer** b : buffers)
            if (*b == nullptr) *b = fallback;
        render(scene);
    }
    ~PassBench() { GraphicsAPI::destroy_buffer(fallback); }

    TransientHandle texture(ETextureFormat format, bool uav) {
        return pool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, uav, format, 1);
    }
    // Runs `record` kRepeats times in one submission; the time of one.
    template <typename Record>
    void time(benchmark::State& state, Record&& record) {
        for (auto _ : state) {
            const auto start = Clock::now();
            run([&](CommandBuffer* cmdb) {
                for (uint32_t i = 0; i < kRepeats; ++i) record(cmdb);
            });
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kRepeats);
        }
    }
};

std::string label(const Size& s, const char* what) {
    return std::to_string(s.width) + "x" + std::to_string(s.height) + " " + what;
}

// Arguments: size index, depth (0: every pixel far, 1: every pixel covered, 2: the clear alone).
void BM_Sky(benchmark::State& state) {
    const Size& s = kSizes[state.range(0)];
    const bool covered = state.range(1) != 0, drawn = state.range(1) != 2;
    PassBench b(s);
    SkyPass sky(heap());
    sky.setup(b.engine.mDevice, uint32_t(ETextureFormat::RG11B10_Float), uint32_t(ETextureFormat::D32_Float));
    TransientHandle colour = b.texture(ETextureFormat::RG11B10_Float, true);
    TransientHandle depth = b.texture(ETextureFormat::D32_Float, false);
    b.time(state, [&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_clear_depth_texture(cmdb, depth.render_texture(), covered ? 0.5f : 1.0f);
        if (drawn) sky.record({&b.scene, b.resources.get(), s.width, s.height, cmdb, colour.render_texture(), depth.render_texture()});
    });
    b.pool->release(depth);
    b.pool->release(colour);
    sky.release();
    state.SetLabel(label(s, !drawn ? "depth clear alone" : covered ? "sky, view covered" : "sky, view far"));
}

// Arguments: size index, one draw (0: grading then the output copy, 1: grading into "ColorRT").
void BM_Grading(benchmark::State& state) {
    const Size& s = kSizes[state.range(0)];
    const bool oneDraw = state.range(1) != 0;
    PassBench b(s);
    TransientHandle input = b.texture(ETextureFormat::RG11B10_Float, true);
    const GPUCamera& camera = b.camera();
    b.time(state, [&](CommandBuffer* cmdb) {
        const PostProcessParams p{b.pool.get(), b.resources.get(), &b.scene, &camera, cmdb, input.render_texture(),
                                  b.color, b.scene.cameras};
        b.pipeline->post_process_pass().grade(p, input.render_texture(), /* throughGradedTexture= */ !oneDraw);
    });
    b.pool->release(input);
    state.SetLabel(label(s, oneDraw ? "grading into ColorRT" : "grading, then the copy"));
}

// Arguments: size index. What a frame without splats or a light field used to record.
void BM_OverlayClearAndComposite(benchmark::State& state) {
    const Size& s = kSizes[state.range(0)];
    PassBench b(s);
    LightFieldCompositePass composite(heap());
    composite.setup(b.engine.mDevice);
    TransientHandle colour = b.texture(ETextureFormat::RG11B10_Float, true);
    TransientHandle overlay = b.texture(ETextureFormat::RGBA16_Float, true);
    const float4 clear(0.0f, 0.0f, 0.0f, 0.0f);
    b.time(state, [&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_clear_render_texture(cmdb, overlay.render_texture(), &clear);
        composite.record({s.width, s.height, true, cmdb, colour.render_texture(), overlay.render_texture(), nullptr,
                          nullptr});
    });
    b.pool->release(overlay);
    b.pool->release(colour);
    composite.release();
    state.SetLabel(label(s, "overlay clear and composite"));
}

void sizes_and_switch(benchmark::internal::Benchmark* bench) {
    for (int size = 0; size < 2; ++size)
        for (int on = 0; on < 2; ++on) bench->Args({size, on});
}

}  // namespace

BENCHMARK(BM_Sky)->ArgsProduct({{0, 1}, {0, 1, 2}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_Grading)->Apply(sizes_and_switch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_OverlayClearAndComposite)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

int main(int argc, char** argv) { return bench::run_gpu_benchmarks(argc, argv); }
