// Path-traced samples per second at 256 x 256 and 16 samples per pixel, at equal error against
// Mitsuba 3's path tracer (llvm variant, same bounce limit, as many threads as the machine has, as
// lavapipe uses), through the rendering server, on two scenes whose files both renderers read:
//   (a) one white diffuse sphere of 80k triangles in a uniform environment;
//   (b) the forward batch benchmark's first scene: 16 spheres of 140 x 71 segments (~300k
//       triangles) of its colours on a ground, under a directional light (shadowed), no environment.
// Both sides shade with the same BRDF (the Mitsuba side runs the one written in
// shaders/render/shading.md, tests/renderer/mitsuba_path_reference.py). Each side's error is the
// relative RMSE of its 16-spp frame against a 256-spp frame of its own; at equal error a renderer
// needs samples in proportion to its RMSE squared, so the equal-error rate is
//   samples/s x (RMSE / RMSE of the peer)^-2
// and the reported ratio is the engine's equal-error rate over the peer's samples/s. A third measure
// is the denoiser's milliseconds per 256 x 256 frame (needs the library beside this program).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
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
#include "renderer/readback_components.h"
#include "renderer/render_pipeline.h"
#include "renderer/rendering_server.h"
#include "support/gpu_bench_main.h"
#include "tests/support/synthetic_scene.h"

using namespace qel;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSize = 256, kSamples = 16, kReferenceSamples = 256;

Allocator& heap() { return *memory_globals::default_allocator(); }

void write_obj(const std::string& path, const test::Mesh& mesh, const char* materialName) {
    std::ofstream obj(path);
    obj << "mtllib " << materialName << ".mtl\nusemtl " << materialName << '\n';
    for (const auto& v : mesh.vertices) obj << "v " << v.position.x << ' ' << v.position.y << ' ' << v.position.z << '\n';
    for (const auto& v : mesh.vertices) obj << "vn " << v.normal.x << ' ' << v.normal.y << ' ' << v.normal.z << '\n';
    for (size_t t = 0; t + 2 < mesh.triangles.size(); t += 3) {
        obj << 'f';
        for (int k = 0; k < 3; ++k) obj << ' ' << mesh.triangles[t + k] + 1 << "//" << mesh.triangles[t + k] + 1;
        obj << '\n';
    }
    std::ofstream(path.substr(0, path.rfind('/') + 1) + materialName + ".mtl")
        << "newmtl " << materialName << "\nKd 1 1 1\n";
}

std::string material(float r, float g, float b) {
    char text[256];
    std::snprintf(text, sizeof text,
                  R"({"albedo_color": [%.4f, %.4f, %.4f], "perceptual_roughness": 1.0, "metalness": 0.0})", r, g, b);
    return text;
}

std::string instance(int uuid, const std::string& uri, float x, float y, float z, float s, const std::string& m) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  R"({"uuid": %d, "name": "i%d", "instance_type": "mesh", "uri": "%s", "position": [%.4f, %.4f, %.4f], )"
                  R"("scale": [%.4f, %.4f, %.4f], "material_override": %s})",
                  uuid, uuid, uri.c_str(), x, y, z, s, s, s, m.c_str());
    return text;
}

// The scene files, written once into a temporary folder, and "scene.txt" for the peer: one line per
// instance ("mesh file, position, scale, albedo"), then the light or the environment.
struct SceneFiles {
    std::string folder;
    uint32_t triangles[2] = {0, 0};
    SceneFiles() {
        char pattern[] = "/tmp/qel-refpt-XXXXXX";
        folder = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
        const test::Mesh one = test::sphere_mesh(200, 200), many = test::sphere_mesh(140, 71);
        write_obj(folder + "/sphere_a.obj", one, "white");
        write_obj(folder + "/sphere_b.obj", many, "white");
        test::Mesh ground;
        ground.vertices.resize(4);
        const float corners[4][2] = {{-1, -1}, {-1, 1}, {1, 1}, {1, -1}};
        for (int i = 0; i < 4; ++i) {
            ground.vertices[i].position = float3(corners[i][0], 0, corners[i][1]);
            ground.vertices[i].normal = float3(0, 1, 0);
        }
        ground.triangles = {0, 1, 2, 0, 2, 3};
        write_obj(folder + "/ground.obj", ground, "white");
        triangles[0] = uint32_t(one.triangles.size() / 3);
        triangles[1] = uint32_t(many.triangles.size() / 3) * 16 + 2;
        std::vector<float> sky(64 * 32 * 3, 1.0f);
        write_image_hdr((folder + "/sky.hdr").c_str(), 64, 32, 3, sky.data());
    }
    ~SceneFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    // Scene `which` (0: a, 1: b) at radiance scale `level`: the scene file's path, with the peer's
    // description beside it.
    std::string write(int which, float level) const {
        std::string items, peer;
        char line[256];
        auto add = [&](const std::string& mesh, float x, float y, float z, float s, float r, float g, float b) {
            items += (items.empty() ? "" : ", ") +
                     instance(int(items.size()) + 10, folder + "/" + mesh, x, y, z, s, material(r, g, b));
            std::snprintf(line, sizeof line, "mesh %s/%s %g %g %g %g %g %g %g\n", folder.c_str(), mesh.c_str(), x, y, z, s,
                          r, g, b);
            peer += line;
        };
        std::string extra;
        if (which == 0) {
            add("sphere_a.obj", 0, 0, 0, 1.5f, 1, 1, 1);
            extra = R"("environment_map_array": [{"uuid": 3, "texture": ")" + folder + R"(/sky.hdr", "multiplier": )" +
                    std::to_string(level) + "}], ";
            std::snprintf(line, sizeof line, "environment %g\n", level);
            peer += line;
        } else {
            // The batch benchmark's scene, Z up there: its (x, y, z) is (x, z, -y) here.
            add("ground.obj", 0, 0, 0, 100, 0.5f, 0.5f, 0.5f);  // fills the view below the spheres
            for (int i = 0; i < 16; ++i) {
                const int gx = i % 4, gy = i / 4;
                add("sphere_b.obj", float(gx) - 1.5f, 0.5f, -(float(gy) - 1.5f), 0.4f, 0.25f + 0.5f * float(gx) / 3.0f,
                    0.25f + 0.5f * float(gy) / 3.0f, 0.6f);
            }
            const float d[3] = {-0.4f, -1.0f, -0.3f};
            char light[256];
            std::snprintf(light, sizeof light,
                          R"("light_array": [{"uuid": 2, "type": "directional", "direction": [%g, %g, %g], )"
                          R"("intensity": %g, "shadow": true}], )",
                          d[0], d[1], d[2], 3.14159265 * level);
            extra = light;
            std::snprintf(line, sizeof line, "directional %g %g %g %g\n", d[0], d[1], d[2], 3.14159265 * level);
            peer += line;
        }
        const std::string path = folder + "/scene_" + std::to_string(which);
        std::ofstream(path + ".json") << R"({"version": 1, "asset_root_path": "", "instance_array": [)" << items
                                      << "], " << extra << R"("camera_array": []})";
        std::ofstream(path + ".txt") << peer;
        return path;
    }
};

SceneFiles& files() {
    static SceneFiles f;
    return f;
}

double linear_of(uint8_t byte) {
    const double c = byte / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double exposure(const GPUCamera& cam) {
    const double n = std::fmax(double(cam.aperture()), 1e-3);
    return double(cam.iso()) * double(cam.shutter_speed()) * std::exp2(double(cam.exposure_compensation())) /
           (120.0 * n * n);
}

// Root mean square difference over the image, relative to the mean of `reference`.
double relative_rmse(const std::vector<double>& image, const std::vector<double>& reference) {
    double sum = 0, mean = 0;
    for (size_t i = 0; i < image.size(); ++i) {
        sum += (image[i] - reference[i]) * (image[i] - reference[i]);
        mean += reference[i];
    }
    return std::sqrt(sum / double(image.size())) / (mean / double(image.size()));
}

struct Server {
    RenderingServer* server = nullptr;
    bool loaded = false;
    std::string scene;
    explicit Server(int which) {
        Singleton<StringCache>::create(heap());
        server = allocator_new<RenderingServer>(heap(), heap());
        server->startup({kSize, kSize, QEL_ASSETS_DIR, uint8_t(ERenderingServerComponent::Readback), 0, 0});
        server->readback()->set_mode(uint8_t(EReadbackMode::FullTexture));
        fill_import_ops(asset_import_ops());
        GPUCamera& cam = camera();
        // The output is linear (sRGB-encoded bytes): radiance at most about 0.4 after exposure.
        scene = files().write(which, float(0.4 / exposure(cam)));
        loaded = server->load_scene((scene + ".json").c_str());
        if (which == 0) server->renderer().set_env_map_index(0);
        cam.set_resolution(kSize, kSize);
        cam.set_fov(60.0f * 3.14159265f / 180.0f);
        if (which == 0) {
            cam.position = float3(0, 0, -6);
            cam.set_rotation_quaternion(quaternion_identity());
        } else {
            cam.position = float3(0, 4, -5.5f);
            cam.set_rotation_quaternion(quaternion_rotation_x(0.59f));
        }
        cam.update_matrices();
        server->renderer().set_render_mode(uint32_t(ERenderMode::RefPathTracer));
    }
    ~Server() {
        server->shutdown();
        allocator_delete(heap(), server);
        Singleton<StringCache>::destroy();
    }
    GPUCamera& camera() { return server->renderer().main_camera(); }
    // The camera for the peer: position, a point ahead, up.
    std::string view() {
        const GPUCamera& c = camera();
        char text[256];
        std::snprintf(text, sizeof text, "%g %g %g %g %g %g %g %g %g", c.position.x, c.position.y, c.position.z,
                      c.position.x + c.rotation.rows[2].x, c.position.y + c.rotation.rows[2].y,
                      c.position.z + c.rotation.rows[2].z, c.rotation.rows[1].x, c.rotation.rows[1].y, c.rotation.rows[1].z);
        return text;
    }
    // One frame of `spp` samples, its radiance (RGB, rows from the top).
    std::vector<double> frame(uint32_t spp) {
        camera().set_samples_per_pixel(spp);
        server->render(kMainCameraIndex);
        GraphicsBuffer* buffer = server->readback()->readback_buffer();
        std::vector<double> out(size_t(kSize) * kSize * 3);
        const auto* bytes = static_cast<const uint8_t*>(GraphicsAPI::map_buffer(buffer));
        const double e = exposure(camera());
        if (bytes != nullptr)
            for (size_t p = 0; p < size_t(kSize) * kSize; ++p)
                for (int c = 0; c < 3; ++c) out[p * 3 + c] = linear_of(bytes[p * 4 + c]) / e;
        GraphicsAPI::unmap_buffer(buffer);
        return out;
    }
};

// The relative RMSE of each side, kept for the peer's measure (same run, engine first).
double gEngineError[2] = {0, 0}, gEngineRate[2] = {0, 0};

// Argument: the scene (0: a, 1: b).
void BM_RefPathTracer_Engine(benchmark::State& state) {
    const int which = int(state.range(0));
    Server s(which);
    if (!s.loaded) {
        state.SkipWithError("the scene did not load");
        return;
    }
    // The reference: 256 spp in frames of 64 (each frame seeds its samples anew).
    std::vector<double> reference(size_t(kSize) * kSize * 3, 0.0);
    for (int k = 0; k < 4; ++k) {
        const std::vector<double> f = s.frame(kReferenceSamples / 4);
        for (size_t i = 0; i < f.size(); ++i) reference[i] += f[i] / 4;
    }
    double error = 0, seconds = 0;
    int errors = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::vector<double> f = s.frame(kSamples);
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(t);
        seconds += t;
        error += relative_rmse(f, reference);
        ++errors;
    }
    gEngineError[which] = error / errors;
    gEngineRate[which] = double(kSize) * kSize * kSamples * errors / seconds;
    const double rate = double(kSize) * kSize * kSamples * state.iterations();
    state.counters["samples_per_s"] = benchmark::Counter(rate, benchmark::Counter::kIsRate);
    state.counters["rel_rmse"] = gEngineError[which];
    state.counters["triangles"] = files().triangles[which];
    // The reference's mean radiance, to compare with the peer's (the same scene seen alike).
    double mean = 0;
    for (double v : reference) mean += v;
    state.counters["mean"] = mean / double(reference.size());
}

// Argument: the scene. Runs after the engine's measure of the same scene.
void BM_RefPathTracer_Mitsuba(benchmark::State& state) {
    const int which = int(state.range(0));
    Server s(which);  // the same files and camera
    const std::string command = std::string(QEL_REFERENCE_PYTHON) + " " + QEL_PEER_SCRIPT + " " + s.scene + ".txt " +
                                std::to_string(kSize) + " " + std::to_string(kSamples) + " " +
                                std::to_string(kReferenceSamples) + " " +
                                std::to_string(available_cpu_count()) + " " + s.view() + " 2>/dev/null";
    double peerRate = 0, peerError = 0, peerMean = 0;
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            state.SkipWithError("cannot start the peer");
            return;
        }
        char line[128];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            std::sscanf(line, "images_per_s %lf", &peerRate);
            std::sscanf(line, "rel_rmse %lf", &peerError);
            std::sscanf(line, "mean %lf", &peerMean);
        }
        pclose(pipe);
        if (!(peerRate > 0) || !(peerError > 0)) {
            state.SkipWithError("the peer printed no rate or error (no reference environment?)");
            return;
        }
        state.SetIterationTime(double(kSize) * kSize * kSamples / peerRate);
    }
    state.counters["samples_per_s"] = peerRate;
    state.counters["rel_rmse"] = peerError;
    state.counters["mean"] = peerMean;
    // The engine's rate at the peer's error (samples in proportion to the error squared), over the
    // peer's rate: the ratio at equal error.
    if (gEngineRate[which] > 0 && gEngineError[which] > 0) {
        const double equal = gEngineRate[which] * (peerError / gEngineError[which]) * (peerError / gEngineError[which]);
        state.counters["engine_equal_error_samples_per_s"] = equal;
        state.counters["ratio_at_equal_error"] = equal / peerRate;
        state.counters["ratio_raw"] = gEngineRate[which] / peerRate;
    }
}

// The denoiser's cost per 256 x 256 frame: the frame with the camera's denoise flag, at one sample
// per pixel, less the same frame without it (the library sits beside this program, as beside the
// modules).
void BM_RefPathTracer_Denoiser(benchmark::State& state) {
    Server s(0);
    if (!s.server->renderer().render_pipeline().denoiser_pass().is_ready()) {
        state.SkipWithError("the denoising library did not load beside this program");
        return;
    }
    GPUCamera& camera = s.camera();
    double seconds[2] = {0, 0};
    for (auto _ : state) {
        for (int denoise = 0; denoise < 2; ++denoise) {
            camera.set_denoise(denoise != 0);
            s.frame(1);  // warm
            const auto start = Clock::now();
            s.frame(1);
            seconds[denoise] = std::chrono::duration<double>(Clock::now() - start).count();
        }
        state.SetIterationTime(seconds[1] - seconds[0]);
    }
    state.counters["denoise_ms"] = (seconds[1] - seconds[0]) * 1e3;
}

}  // namespace

BENCHMARK(BM_RefPathTracer_Engine)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RefPathTracer_Mitsuba)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RefPathTracer_Denoiser)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) { return bench::run_gpu_benchmarks(argc, argv); }
