// The batch road: 16 environments x 2 scene cameras at 160 x 120, Forward mode, the four boxes of
// the scene posed per environment through the shared rigid buffers (plain exportable buffers),
// every view packed as RGB8 into the shared colour buffer; in images per second, against a
// moderngl peer (headless EGL on llvmpipe) that renders the same views with per-environment
// uniforms and reads them back, run in the same program. A second measure gives trace_ray
// queries per second on the same scene.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asset_system/db/asset_import_ops.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "importers/stages/mesh_asset_stages.h"
#include "renderer/rendering_server.h"
#include "support/gpu_bench_main.h"
#include "support/peer_script.h"

using namespace qel;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kW = 160, kH = 120, kEnvs = 16, kCameras = 2, kBoxes = 4;
// Pixels are rounded up to groups of four, since four RGB8 pixels fill exactly three 32-bit words,
// 12 bytes. Here 160 x 120 = 19200 pixels make 4800 groups, 57600 bytes. The cast makes the
// product 64-bit.
constexpr uint64_t kImageBytes = ((uint64_t(kW) * kH + 3) / 4) * 12;

Allocator& heap() { return *memory_globals::default_allocator(); }

std::string scene_file() {
    char pattern[] = "/tmp/qel-batch-XXXXXX";
    const std::string folder = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    std::string text = R"({"version": 1, "instance_array": [
        {"uuid": 1, "name": "ground", "instance_type": "primitive", "primitive_type": "plane", "scale": [10, 1, 10]})";
    // Box b gets uuid 10 + b and name "box" + b, for example 12 and "box2". The Batch constructor
    // builds the same pairs for its references, so both places must change together. All boxes
    // share one position here; their poses come from the shared buffers.
    for (uint32_t b = 0; b < kBoxes; ++b) {
        text += R"(, {"uuid": )" + std::to_string(10 + b) + R"(, "name": "box)" + std::to_string(b) +
                R"(", "instance_type": "primitive", "primitive_type": "box", "position": [0, 0.5, 0]})";
    }
    text += R"(], "camera_array": [
        {"uuid": 20, "position": [0, 3, -8], "rotation": [0.17, 0, 0, 0.985], "resolution": [160, 120]},
        {"uuid": 21, "position": [6, 4, 0], "rotation": [0.15, -0.6, 0.1, 0.78], "resolution": [160, 120]}]})";
    const std::string path = folder + "/batch.json";
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // path is handed to load_scene.
    std::ofstream(path) << text;
    return path;
}

// Owns the string cache singleton, the server and the shared buffers. The cache is created before
// the server and destroyed after it, so it is there for the server's whole life.
struct Batch {
    RenderingServer* server = nullptr;
    std::vector<GraphicsBuffer*> buffers;
    std::string path;
    bool loaded = false;

    Batch() {
        Singleton<StringCache>::create(heap());
        server = allocator_new<RenderingServer>(heap(), heap());
        server->startup({kW, kH, QEL_ASSETS_DIR, uint8_t(ERenderingServerComponent::Interop), 0, 0});
        fill_import_ops(asset_import_ops());
        path = scene_file();
        // A failed load does not stop the constructor; the benchmarks must test loaded before they
        // render.
        loaded = server->load_scene(path.c_str());
        server->renderer().set_render_mode(0);  // Forward

        std::vector<float3> positions;
        std::vector<quaternion> rotations;
        // Poses are stored environment by environment, so box b of environment e is entry e *
        // kBoxes + b. For e = 5, b = 2 that is entry 22, at x = -3 + 4 = 1 and z = 1 - 1.5 = -0.5,
        // turned by 0.5 + 2 = 2.5 radians.
        for (uint32_t e = 0; e < kEnvs; ++e) {
            for (uint32_t b = 0; b < kBoxes; ++b) {
                positions.push_back({-3.0f + 2.0f * float(b), 0.5f, float(e % 4) - 1.5f});
                const float angle = 0.1f * float(e) + float(b);
                // A turn about the y axis: sine and cosine of the half angle give a unit
                // quaternion in x, y, z, w order.
                rotations.push_back({0.0f, std::sin(angle * 0.5f), 0.0f, std::cos(angle * 0.5f)});
            }
        }
        BridgeSceneBuffers shared;
        shared.numEnvs = kEnvs;
        shared.numRigidGeom = kBoxes;
        shared.rigidPositionBuffer = shared_buffer(positions.data(), positions.size() * sizeof(float3));
        shared.rigidRotationBuffer = shared_buffer(rotations.data(), rotations.size() * sizeof(quaternion));
        // One slot per view: 57600 * 16 * 2 = 1843200 bytes.
        shared.colorBufferSize = kImageBytes * kEnvs * kCameras;
        shared.colorBuffer = shared_buffer(nullptr, shared.colorBufferSize);
        Vector<SceneReference> references(heap());
        // The references follow the same box order as the poses within each environment.
        for (uint32_t b = 0; b < kBoxes; ++b) references.push_back({10 + b, intern_string(("box" + std::to_string(b)).c_str())});
        server->bind_interop_buffers(shared, references);
    }
    ~Batch() {
        // These buffers were created on the server's device, so they are destroyed before the
        // server shuts down.
        for (GraphicsBuffer* b : buffers) GraphicsAPI::destroy_buffer(b);
        server->shutdown();
        allocator_delete(heap(), server);
        Singleton<StringCache>::destroy();
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ignored);
    }
    // Creates a GPU buffer and fills it through a temporary upload buffer, with zeros if data is
    // null. The Batch keeps ownership, so callers must not destroy the result.
    GraphicsBuffer* shared_buffer(const void* data, uint64_t size) {
        GraphicsBuffer* b =
            GraphicsAPI::create_buffer(server->device(), size, 4, EBufferType::GPU, EBufferFlags::Exportable, "shared");
        buffers.push_back(b);
        // Declared outside the branch because data may point into it until set_buffer_data has
        // run.
        std::vector<uint8_t> zeros;
        if (data == nullptr) {
            zeros.assign(size, 0);
            data = zeros.data();
        }
        GraphicsBuffer* upload = GraphicsAPI::create_buffer(server->device(), size, 4, EBufferType::Upload, EBufferFlags::None, "up");
        GraphicsAPI::set_buffer_data(upload, data, size, 0);
        CommandBuffer* cmdb = GraphicsAPI::create_command_buffer(server->device(), EQueueType::Graphics);
        GraphicsAPI::reset_command_buffer(cmdb);
        GraphicsAPI::cmdb_copy_buffer(cmdb, upload, 0, b, 0, size);
        GraphicsAPI::close_command_buffer(cmdb);
        GraphicsAPI::submit_command_buffer(server->renderer().command_queue(), cmdb);
        // The copy must have finished before the command buffer and the upload buffer it reads
        // from are destroyed.
        GraphicsAPI::wait_command_queue(server->renderer().command_queue());
        GraphicsAPI::destroy_command_buffer(cmdb);
        GraphicsAPI::destroy_buffer(upload);
        return b;
    }
    // One batch: every environment's poses applied once, each camera rendered into its slot.
    void render_batch() {
        for (uint32_t e = 0; e < kEnvs; ++e) {
            server->interop_transform().set_current_env(e);
            server->interop_transform().mark_dirty();
            for (uint32_t c = 0; c < kCameras; ++c) {
                // Slots run by environment, then camera: e = 3, c = 1 is slot 7, at byte 403200.
                // The last, slot 31, ends exactly at the end of the colour buffer.
                server->interop_readback().set_output_offset((e * kCameras + c) * kImageBytes);
                server->render(c);
            }
        }
    }
};

void BM_Batch16x2_160x120_Engine(benchmark::State& state) {
    Batch batch;
    if (!batch.loaded) {
        state.SkipWithError("the scene did not load");
        return;
    }
    // An untimed batch first, to keep first-use costs out of the measured ones.
    batch.render_batch();
    for (auto _ : state) {
        const auto start = Clock::now();
        batch.render_batch();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    // Each iteration renders 32 images; kIsRate divides the total by the measured time.
    state.counters["images_per_s"] =
        benchmark::Counter(double(state.iterations()) * kEnvs * kCameras, benchmark::Counter::kIsRate);
}

void BM_Batch16x2_160x120_ModernGL(benchmark::State& state) {
    bench::run_peer_script(state, std::string(QEL_VENV_PYTHON) + " " + QEL_PEER_SCRIPT);
}

// trace_ray through the server on the batch scene: one dispatch, submission, wait and read-back.
void BM_TraceRay_Server(benchmark::State& state) {
    Batch batch;
    if (!batch.loaded) {
        state.SkipWithError("the scene did not load");
        return;
    }
    batch.render_batch();
    uint32_t i = 0;
    for (auto _ : state) {
        float3 position;
        SceneReference reference;
        // The rays point straight down from y = 10 and cycle through the boxes' four x positions:
        // i = 6 gives 6 % 4 = 2, so x = 1. The result is not checked, only the time counts.
        batch.server->trace_ray(float3(-3.0f + 2.0f * float(i % kBoxes), 10.0f, 0.5f), float3(0, -1, 0),
                                float2(0, 100), position, reference);
        ++i;
    }
    state.counters["queries_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Batch16x2_160x120_Engine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Batch16x2_160x120_ModernGL)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
// Wall-clock time, because a thread waiting for a submission may use little CPU time.
BENCHMARK(BM_TraceRay_Server)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// No release function is passed, since each Batch tears itself down at the end of its benchmark.
int main(int argc, char** argv) { return bench::run_gpu_benchmarks(argc, argv); }
