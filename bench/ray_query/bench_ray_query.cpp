// Where a path tracer's sample time goes: each tracer's frame through the rendering server beside a
// bare ray-query kernel (shaders/test/bare_rays.comp) that traces the same rays against the same
// TLAS, the one the server built from the scene file, with nothing else. One view of 128 x 128 at
// 16 samples per pixel under a constant sky of radiance 1 (a map 64 texels wide, or
// QEL_BENCH_SKY_WIDTH), on the layouts of
// bench/python/bench_path_tracers.py and bench_path_tracer_rays.py (the same scene files):
//
//   ball    a sphere (albedo 0.7, 0.35, 0.25) on a ground square (albedo 0.5, 20 x 20), the camera
//           4.5 back and 1.6 up, 10 degrees down
//   sky     nothing: the camera looks up, every camera ray escapes
//   ground  a ground square of 400 x 400 filling the view, the camera straight down at it
//   ceiling the ground and a square as large 2 above it facing down, the camera between them
//
// Per tracer and layout: the tracer's frame (wall, and the process's CPU time over the pixel
// samples: ns of one core per sample), the kernel's frame timed the same way, the rays a sample
// traces by kind (the kernel counts them by the tracer's rules, the Russian roulette included),
// each side's ns per ray and the share of the tracer's time that is its own work (1 - bare /
// tracer). FastPathTracer's primary surfaces are rasterised: its kernel finds them with one camera
// ray per pixel (counted as "primary" per sample, not in the tracer's rays). Times are the median
// of kFrames warm frames. Not part of the test run; the validation layer is off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asset_system/db/asset_import_ops.h"
#include "asset_system/db/image_codecs.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "importers/stages/mesh_asset_stages.h"
#include "renderer/gpu_camera.h"
#include "renderer/render_pipeline.h"
#include "renderer/rendering_scene.h"
#include "renderer/rendering_server.h"
#include "support/gpu_bench_main.h"

using namespace qel;

namespace {

constexpr uint32_t kW = 128, kH = 128, kSpp = 16, kFrames = 5;
// The kernel's programs in the test shader library (shaders/test/test.manifest).
constexpr uint32_t kBareRaysFast = 20, kBareRaysRef = 21;

Allocator& heap() { return *memory_globals::default_allocator(); }

enum ELayout : int { kBall, kSky, kGround, kCeiling };
constexpr const char* kLayoutNames[] = {"ball", "sky", "ground", "ceiling"};

// scene.json of a layout, in a temporary folder with its sky.hdr (bench_path_tracers.py's
// write_scene writes the same records).
struct SceneFile {
    std::string folder;
    explicit SceneFile(int layout) {
        char pattern[] = "/tmp/qel-rays-XXXXXX";
        folder = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
        // The sky map's width (its height half of it): 64, or QEL_BENCH_SKY_WIDTH (1024 gives the
        // reference tracer 4 x 4 squares a bin, as a map users load does).
        const char* width = std::getenv("QEL_BENCH_SKY_WIDTH");
        const int skyWidth = width != nullptr && std::atoi(width) >= 2 ? std::atoi(width) : 64;
        std::vector<float> sky(size_t(skyWidth) * (skyWidth / 2) * 3, 1.0f);
        write_image_hdr((folder + "/sky.hdr").c_str(), skyWidth, skyWidth / 2, 3, sky.data());
        auto primitive = [](int uuid, const char* name, const char* shape, float y, float s, const char* rotation,
                            const char* albedo) {
            char text[512];
            std::snprintf(text, sizeof text,
                          R"({"uuid": %d, "name": "%s", "instance_type": "primitive", "primitive_type": "%s", )"
                          R"("position": [0, %g, 0], "rotation": %s, "scale": [%g, %g, %g], )"
                          R"("material_override": {"albedo_color": %s}})",
                          uuid, name, shape, y, rotation, s, shape[0] == 'p' ? 1.0f : s, s, albedo);
            return std::string(text);
        };
        const char* up = "[0, 0, 0, 1]";
        const char* grey = "[0.5, 0.5, 0.5, 1]";
        std::vector<std::string> shapes;
        if (layout == kBall) {
            shapes = {primitive(10, "ground", "plane", 0.0f, 20.0f, up, grey),
                      primitive(11, "ball", "sphere", 1.0f, 1.0f, up, "[0.7, 0.35, 0.25, 1]")};
        } else if (layout != kSky) {
            shapes.push_back(primitive(10, "ground", "plane", 0.0f, 400.0f, up, grey));
            if (layout == kCeiling) shapes.push_back(primitive(11, "ceiling", "plane", 2.0f, 400.0f, "[1, 0, 0, 0]", grey));
        }
        // The camera's turn: 10 degrees down at the ball, 80 degrees up into the sky, straight down.
        const char* turns[] = {"[0.0871557, 0, 0, 0.9961947]", "[-0.6427876, 0, 0, 0.7660444]",
                               "[0.7071068, 0, 0, 0.7071068]", "[0.7071068, 0, 0, 0.7071068]"};
        std::string text = R"({"version": 1, "asset_root_path": "", "instance_array": [)";
        for (size_t i = 0; i < shapes.size(); ++i) text += (i ? ", " : "") + shapes[i];
        char camera[512];
        std::snprintf(camera, sizeof camera,
                      R"(], "camera_array": [{"uuid": 2, "position": [0, %s, %s], "rotation": %s, )"
                      R"("resolution": [%u, %u], "spp": %u}], )",
                      layout == kBall ? "1.6" : "1", layout == kBall ? "-4.5" : "0", turns[layout], kW, kH, kSpp);
        text += camera;
        text += R"("environment_map_array": [{"uuid": 3, "layout": "long_lat", "texture": ")" + folder +
                R"(/sky.hdr", "multiplier": 1}]})";
        std::ofstream(folder + "/scene.json") << text;
    }
    ~SceneFile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

double process_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Timing {
    double wall = 0.0, cpu = 0.0;  // seconds, the medians of the frames
};

// The medians of kFrames calls of `frame` after one warm-up call.
template <typename Fn>
Timing time_frames(Fn&& frame) {
    frame();
    std::vector<double> wall, cpu;
    for (uint32_t i = 0; i < kFrames; ++i) {
        const double c = process_seconds();
        const auto start = std::chrono::steady_clock::now();
        frame();
        wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        cpu.push_back(process_seconds() - c);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[kFrames / 2], cpu[kFrames / 2]};
}

// The kernel on the server's device: its program, constants, the camera record and the outputs.
struct BareKernel {
    GraphicsDevice* device;
    CommandQueue* queue;
    ShaderLibrary* library = nullptr;
    ComputeShader* shader = nullptr;
    CommandBuffer* cmdb = nullptr;
    ConstantBuffer* constants = nullptr;
    GraphicsBuffer* camera = nullptr;
    GraphicsBuffer* counts = nullptr;
    GraphicsBuffer* countsRead = nullptr;
    GraphicsBuffer* sink = nullptr;

    BareKernel(RenderingServer& server, uint32_t program) : device(server.device()), queue(server.renderer().command_queue()) {
        library = allocator_new<ShaderLibrary>(heap(), heap());
        library->set_resources_path(QEL_TEST_SHADER_DIR);
        library->load();
        shader = GraphicsAPI::create_compute_shader(device, library->get_shader(program));
        cmdb = GraphicsAPI::create_command_buffer(device, EQueueType::Graphics);
        constants = GraphicsAPI::create_constant_buffer(device, 32, EConstantBufferType::HostVisible);
        camera = GraphicsAPI::create_buffer(device, sizeof(GPUCamera), sizeof(GPUCamera), EBufferType::GPU,
                                            EBufferFlags::None, "bare camera");
        counts = GraphicsAPI::create_buffer(device, 16, 4, EBufferType::GPU, EBufferFlags::None, "bare ray counts");
        countsRead = GraphicsAPI::create_buffer(device, 16, 4, EBufferType::Readback, EBufferFlags::None, "bare counts rb");
        sink = GraphicsAPI::create_buffer(device, kW * kH * 4, 4, EBufferType::GPU, EBufferFlags::None, "bare sink");
    }
    ~BareKernel() {
        GraphicsAPI::destroy_buffer(sink);
        GraphicsAPI::destroy_buffer(countsRead);
        GraphicsAPI::destroy_buffer(counts);
        GraphicsAPI::destroy_buffer(camera);
        GraphicsAPI::destroy_constant_buffer(constants);
        GraphicsAPI::destroy_command_buffer(cmdb);
        if (shader != nullptr) GraphicsAPI::destroy_compute_shader(shader);
        allocator_delete(heap(), library);
    }

    // One frame: every pixel's samples, the counts zeroed first and read back after.
    void frame(RenderingScene& scene, const GPUCamera& cam, const float albedo[4], uint32_t frameIndex) {
        const uint32_t params[8] = {kSpp, frameIndex, 0, 0, 0, 0, 0, 0};
        float block[8];
        std::memcpy(block, params, 16);
        std::memcpy(block + 4, albedo, 16);
        GraphicsAPI::set_constant_buffer_data(constants, block, sizeof block);
        const uint32_t zero[4] = {0, 0, 0, 0};
        const SceneGeometry& g = scene.geometry();
        GraphicsAPI::reset_command_buffer(cmdb);
        GraphicsAPI::cmdb_update_buffer(cmdb, camera, 0, &cam, sizeof cam);
        GraphicsAPI::cmdb_update_buffer(cmdb, counts, 0, zero, sizeof zero);
        GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, shader, "_BareRaysCB", constants);
        GraphicsAPI::cmdb_set_compute_shader_rtas(cmdb, shader, "_RTAS", g.tlas());
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, shader, "_CameraBuffer", camera);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, shader, "_VertexBuffer", g.vertex_buffer());
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, shader, "_MeshletBuffer", g.meshlet_buffer());
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, shader, "_InstanceBuffer", g.instance_buffer());
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, shader, "_EntityBuffer", g.entity_buffer());
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, shader, "_RayCountsRW", counts);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, shader, "_SinkRW", sink);
        GraphicsAPI::cmdb_dispatch(cmdb, shader, kW / 8, kH / 8, 1, true);
        GraphicsAPI::cmdb_barrier_buffer(cmdb, counts);
        GraphicsAPI::cmdb_copy_buffer(cmdb, counts, 0, countsRead, 0, 16);
        GraphicsAPI::submit_and_wait(queue, cmdb);
    }
    // camera, continuation, environment rays and samples of the last frame.
    void read_counts(uint32_t out[4]) {
        std::memcpy(out, GraphicsAPI::map_buffer(countsRead), 16);
        GraphicsAPI::unmap_buffer(countsRead);
    }
};

// Arguments: the tracer (1 FastPathTracer, 2 RefPathTracer) and the layout.
void BM_Rays(benchmark::State& state) {
    const auto mode = ERenderMode(state.range(0));
    const int layout = int(state.range(1));
    SceneFile file(layout);
    Singleton<StringCache>::create(heap());
    auto* server = allocator_new<RenderingServer>(heap(), heap());
    server->startup({kW, kH, QEL_ASSETS_DIR, uint8_t(ERenderingServerComponent::Readback), 0, 0});
    server->readback()->set_mode(uint8_t(EReadbackMode::FullTexture));
    fill_import_ops(asset_import_ops());
    const bool loaded = server->load_scene((file.folder + "/scene.json").c_str());
    for (auto _ : state) {
        if (!loaded) {
            state.SkipWithError("the scene did not load");
            break;
        }
        server->renderer().set_env_map_index(0);
        server->renderer().set_render_mode(uint32_t(mode));
        const Timing tracer = time_frames([&] { server->render(0); });
        const double samples = double(kW) * kH * kSpp;
        // A scene without geometry has no TLAS: every camera ray escapes (RefPathTracer's one a
        // sample) and the kernel has nothing to trace.
        Timing kernel;
        uint32_t counts[4] = {mode == ERenderMode::FastPathTracer ? 0u : uint32_t(samples), 0, 0, uint32_t(samples)};
        if (server->renderer().rendering_scene().geometry().tlas() != nullptr) {
            BareKernel bare(*server, mode == ERenderMode::FastPathTracer ? kBareRaysFast : kBareRaysRef);
            if (bare.shader == nullptr) {
                state.SkipWithError("the kernel did not compile");
                break;
            }
            // The largest albedo component of the ground and of the second shape (the ball's 0.7).
            const float albedo[4] = {0.5f, layout == kBall ? 0.7f : 0.5f, 0.5f, 0.5f};
            const GPUCamera cam = server->renderer().camera_set().camera(0);
            uint32_t frameIndex = 0;
            kernel = time_frames([&] { bare.frame(server->renderer().rendering_scene(), cam, albedo, frameIndex++); });
            bare.read_counts(counts);
        }
        const double primary = mode == ERenderMode::FastPathTracer ? counts[0] : 0.0;
        const double traced = double(counts[0]) + counts[1] + counts[2];
        const double tracerRays = traced - primary;  // FastPathTracer rasterises its primary surfaces
        const double tracerNs = tracer.cpu / samples * 1e9, bareNs = kernel.cpu / samples * 1e9;
        state.counters["tracer_ms"] = tracer.wall * 1e3;
        state.counters["bare_ms"] = kernel.wall * 1e3;
        state.counters["tracer_ns_sample"] = tracerNs;
        state.counters["bare_ns_sample"] = bareNs;
        state.counters["camera_rays"] = (mode == ERenderMode::FastPathTracer ? 0.0 : counts[0]) / samples;
        state.counters["primary_rays"] = primary / samples;
        state.counters["continuation_rays"] = counts[1] / samples;
        state.counters["env_rays"] = counts[2] / samples;
        state.counters["rays_sample"] = tracerRays / samples;
        state.counters["tracer_ns_ray"] = tracerRays > 0 ? tracer.cpu / tracerRays * 1e9 : 0.0;
        state.counters["bare_ns_ray"] = traced > 0 ? kernel.cpu / traced * 1e9 : 0.0;
        state.counters["own_share"] = tracerNs > 0 ? 1.0 - bareNs / tracerNs : 0.0;
        state.SetLabel(std::string(mode == ERenderMode::FastPathTracer ? "Fast " : "Ref ") + kLayoutNames[layout]);
    }
    server->shutdown();
    allocator_delete(heap(), server);
    Singleton<StringCache>::destroy();
}

void layouts(benchmark::internal::Benchmark* b) {
    for (int mode : {1, 2})
        for (int layout : {kSky, kGround, kCeiling, kBall}) b->Args({mode, layout});
}

}  // namespace

BENCHMARK(BM_Rays)->Apply(layouts)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::run_gpu_benchmarks(argc, argv); }
