// FastPathTracer samples per second at 320 x 240 and 4 samples per pixel on a scene of about 300k
// triangles (16 spheres on a ground plane) with one directional light and an environment map,
// through the rendering server, against Mitsuba 3 (llvm variant, and the scalar one where the llvm
// one cannot run; path tracer of the same maximum depth, as many threads as the machine has, as
// lavapipe uses) rendering the same scene files in the same program. A second measure renders the same scene in Forward mode, for the images-per-
// second ratio of the two modes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asset_system/db/asset_import_ops.h"
#include "asset_system/db/image_codecs.h"
#include "core/platform.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "importers/stages/mesh_asset_stages.h"
#include "renderer/render_pipeline.h"
#include "renderer/rendering_server.h"
#include "support/gpu_bench_main.h"
#include "support/peer_script.h"
#include "tests/support/synthetic_scene.h"

using namespace qel;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kW = 320, kH = 240, kSpp = 4, kSegments = 136;

Allocator& heap() { return *memory_globals::default_allocator(); }

// The scene files, written once into a temporary folder: sphere.obj, sky.hdr and scene.json.
struct SceneFiles {
    std::string folder;
    uint32_t triangles = 0;
    SceneFiles() {
        char pattern[] = "/tmp/qel-fastpt-XXXXXX";
        folder = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
        const test::Mesh sphere = test::sphere_mesh(kSegments, kSegments / 2);
        std::ofstream obj(folder + "/sphere.obj");
        for (const auto& v : sphere.vertices) obj << "v " << v.position.x << ' ' << v.position.y << ' ' << v.position.z << '\n';
        for (const auto& v : sphere.vertices) obj << "vn " << v.normal.x << ' ' << v.normal.y << ' ' << v.normal.z << '\n';
        for (size_t t = 0; t + 2 < sphere.triangles.size(); t += 3) {
            obj << 'f';
            for (int k = 0; k < 3; ++k) obj << ' ' << sphere.triangles[t + k] + 1 << "//" << sphere.triangles[t + k] + 1;
            obj << '\n';
        }
        obj.close();
        triangles = uint32_t(sphere.triangles.size() / 3) * 16 + 2;
        // A sky brighter at the zenith than at the horizon (lat-long, row 0 at the top).
        std::vector<float> sky(128 * 64 * 3);
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 128; ++x)
                for (int c = 0; c < 3; ++c) sky[(y * 128 + x) * 3 + c] = (c == 2 ? 1.2f : 0.8f) * (1.2f - float(y) / 64.0f);
        write_image_hdr((folder + "/sky.hdr").c_str(), 128, 64, 3, sky.data());
        std::string text = R"({"version": 1, "asset_root_path": "", "instance_array": [)"
                           R"({"uuid": 1, "name": "ground", "instance_type": "primitive", "primitive_type": "plane", )"
                           R"("scale": [20, 1, 20]})";
        for (int i = 0; i < 16; ++i) {
            char item[512];
            std::snprintf(item, sizeof item,
                          R"(, {"uuid": %d, "name": "s%d", "instance_type": "mesh", "uri": "%s/sphere.obj", )"
                          R"("position": [%.3f, 0.5, %.3f], "scale": [0.45, 0.45, 0.45]})",
                          10 + i, i, folder.c_str(), float(i % 4) - 1.5f, float(i / 4) - 1.5f);
            text += item;
        }
        text += R"(], "light_array": [{"uuid": 2, "type": "directional", "direction": [-0.3, -1, -0.4], "intensity": 3}], )";
        text += R"("environment_map_array": [{"uuid": 3, "texture": ")" + folder + R"(/sky.hdr", "multiplier": 1}], )";
        text += R"("camera_array": []})";
        std::ofstream(folder + "/scene.json") << text;
    }
    ~SceneFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

SceneFiles& files() {
    static SceneFiles f;
    return f;
}

struct Server {
    RenderingServer* server = nullptr;
    bool loaded = false;
    Server() {
        Singleton<StringCache>::create(heap());
        server = allocator_new<RenderingServer>(heap(), heap());
        server->startup({kW, kH, QEL_ASSETS_DIR, uint8_t(ERenderingServerComponent::Readback), 0, 0});
        server->readback()->set_mode(uint8_t(EReadbackMode::FullTexture));
        fill_import_ops(asset_import_ops());
        loaded = server->load_scene((files().folder + "/scene.json").c_str());
        server->renderer().set_env_map_index(0);
        GPUCamera& camera = server->renderer().main_camera();
        camera.set_resolution(kW, kH);
        camera.set_samples_per_pixel(kSpp);
        camera.position = float3(0.0f, 2.0f, -6.0f);
        camera.set_fov(60.0f * 3.14159265f / 180.0f);
        camera.set_rotation_quaternion(quaternion_rotation_x(0.25f));
        camera.update_matrices();
    }
    ~Server() {
        server->shutdown();
        allocator_delete(heap(), server);
        Singleton<StringCache>::destroy();
    }
};

// Argument: the render mode (1 FastPathTracer, the measure; 0 Forward, for the ratio).
void BM_Scene320x240_Engine(benchmark::State& state) {
    Server s;
    if (!s.loaded) {
        state.SkipWithError("the scene did not load");
        return;
    }
    s.server->renderer().set_render_mode(uint32_t(state.range(0)));
    s.server->render(kMainCameraIndex);  // warm the pool
    for (auto _ : state) {
        const auto start = Clock::now();
        s.server->render(kMainCameraIndex);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["images_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["samples_per_s"] =
        benchmark::Counter(double(state.iterations()) * kW * kH * kSpp, benchmark::Counter::kIsRate);
    state.counters["triangles"] = files().triangles;
}

// Argument: 0 the llvm variant (the peer the measure is meant against), 1 the scalar variant (for
// machines where the llvm one cannot compile its kernels).
void BM_Scene320x240_Mitsuba(benchmark::State& state) {
    const std::string command = std::string(QEL_REFERENCE_PYTHON) + " " + QEL_PEER_SCRIPT + " " + files().folder + " " +
                                std::to_string(kW) + " " + std::to_string(kH) + " " + std::to_string(kSpp) + " " +
                                std::to_string(available_cpu_count()) + " " +
                                (state.range(0) == 0 ? "llvm_ad_rgb" : "scalar_rgb") + " 2>/dev/null";
    bench::run_peer_script(state, command);
    state.counters["samples_per_s"] = state.counters["images_per_s"].value * kW * kH * kSpp;
}

}  // namespace

BENCHMARK(BM_Scene320x240_Engine)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_Scene320x240_Mitsuba)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) { return bench::run_gpu_benchmarks(argc, argv); }
