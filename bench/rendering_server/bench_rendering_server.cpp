// One frame of the rendering server without a scene plus the PackedRGB8 read-back at 640 x 480,
// in images per second, against a moderngl peer (headless EGL on llvmpipe) that clears and reads
// back RGB of the same size, run in the same program. A second measure gives the fixed cost of
// three empty submit-and-wait round trips (a frame makes one; the measure shows what each costs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "renderer/rendering_server.h"
#include "support/gpu_bench_main.h"
#include "support/peer_script.h"

using namespace qel;

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kW = 640, kH = 480;

Allocator& heap() { return *memory_globals::default_allocator(); }

struct Server {
    RenderingServer* server = nullptr;
    explicit Server(EReadbackMode mode = EReadbackMode::PackedRGB8) {
        Singleton<StringCache>::create(heap());
        server = allocator_new<RenderingServer>(heap(), heap());
        server->startup({kW, kH, QEL_ASSETS_DIR, uint8_t(ERenderingServerComponent::Readback), 0, 0});
        server->readback()->set_mode(uint8_t(mode));
        server->readback()->set_region(0, 0, kW, kH);
    }
    ~Server() {
        server->shutdown();
        allocator_delete(heap(), server);
        Singleton<StringCache>::destroy();
    }
};

// Argument: the read-back mode (2 PackedRGB8, the measure; 0 FullTexture, the frame without the
// packing program, for the split).
void BM_Render640x480_Engine(benchmark::State& state) {
    const EReadbackMode mode = EReadbackMode(state.range(0));
    Server s(mode);
    std::vector<uint8_t> out(size_t(kW) * kH * (mode == EReadbackMode::PackedRGB8 ? 3 : 4));
    for (auto _ : state) {
        const auto start = Clock::now();
        s.server->render(kMainCameraIndex);
        GraphicsBuffer* buffer = s.server->readback()->readback_buffer();
        std::memcpy(out.data(), GraphicsAPI::map_buffer(buffer), out.size());
        GraphicsAPI::unmap_buffer(buffer);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

// Three empty recordings, each submitted and waited for: a frame records its steps into one.
void BM_ThreeEmptySubmitWaits(benchmark::State& state) {
    Server s;
    CommandQueue* queue = s.server->renderer().command_queue();
    CommandBuffer* cmdb = GraphicsAPI::create_command_buffer(s.server->device(), EQueueType::Graphics);
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < 3; ++i) {
            GraphicsAPI::reset_command_buffer(cmdb);
            GraphicsAPI::close_command_buffer(cmdb);
            GraphicsAPI::submit_command_buffer(queue, cmdb);
            GraphicsAPI::wait_command_queue(queue);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    GraphicsAPI::destroy_command_buffer(cmdb);
}

void BM_ClearReadbackRGB_640x480_ModernGL(benchmark::State& state) {
    const std::string command = std::string(QEL_VENV_PYTHON) + " " + QEL_PEER_SCRIPT;
    bench::run_peer_script(state, command);
}

}  // namespace

BENCHMARK(BM_Render640x480_Engine)->Arg(2)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_ThreeEmptySubmitWaits)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_ClearReadbackRGB_640x480_ModernGL)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) { return bench::run_gpu_benchmarks(argc, argv); }
