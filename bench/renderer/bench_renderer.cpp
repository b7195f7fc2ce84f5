// The renderer's CPU-packed records and shared resources: CameraSet::update + upload of 4,096
// scene cameras against a plain loop building the same records with the same packing and one
// copy; the FGD table build (RenderResources::compute_fgd, blue-noise upload included).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "asset_system/db/scene_instance.h"
#include "asset_system/db/texture_manager.h"
#include "renderer/camera_set.h"
#include "renderer/render_resources.h"
#include "support/gpu_asset_engine.h"
#include "support/gpu_bench_main.h"

using namespace qel;

namespace {

using Clock = std::chrono::steady_clock;

// Both camera benchmarks take their count from here, so the engine and the plain loop pack the
// same number of records.
constexpr uint32_t kCameraCount = 4096;

Allocator& heap() { return *memory_globals::default_allocator(); }

// Cameras that differ in pose, size and clip planes (no profile: the default one).
void fill_scene(SceneInstance& scene) {
    // Every value follows from the index, so both benchmarks get identical cameras. Camera 100
    // stands at (36, 3, -6), since 100 % 64 = 36, 1 + 100 % 7 = 3 and -5 - 100 / 64 = -6 in
    // integer division; it has a resolution of 740 x 460 and a far plane at 200.
    for (uint32_t i = 0; i < kCameraCount; ++i) {
        CameraEntity* entity = allocator_new<CameraEntity>(heap());
        entity->camera.position = {float(i % 64), 1.0f + float(i % 7), -5.0f - float(i / 64)};
        entity->camera.rotation = {0.0f, float(i % 5) * 0.1f, 0.0f, 1.0f};
        entity->camera.resolution = {640u + i % 1280u, 360u + i % 720u};
        entity->camera.farPlane = 100.0f + float(i);
        scene.cameras.push_back(entity);
    }
}

// Records through the callback, submits and blocks until the queue is done. The wait brings the
// GPU's work into the caller's timing and leaves the one shared command buffer free for the next
// reset. The callback runs before this returns, so it may capture locals by reference.
template <typename Fn>
void submit(bench::GpuAssetEngine& engine, Fn&& record) {
    GraphicsAPI::reset_command_buffer(engine.mCmdb);
    record(engine.mCmdb);
    GraphicsAPI::close_command_buffer(engine.mCmdb);
    GraphicsAPI::submit_command_buffer(engine.mQueue, engine.mCmdb);
    GraphicsAPI::wait_command_queue(engine.mQueue);
}

void BM_CameraSetUpdateUpload4096_Engine(benchmark::State& state) {
    bench::GpuAssetEngine engine;
    engine.open();
    {
        // The inner scope destroys the set, the scene and the textures before engine.close() runs.
        TextureManager textures(heap());
        SceneInstance scene(heap());
        fill_scene(scene);
        CameraSet set(heap());
        set.init(engine.mDevice);
        for (auto _ : state) {
            // The clock spans packing, recording and the GPU copy, because submit() returns only
            // after its wait; creating the scene and the set stays outside.
            const auto start = Clock::now();
            set.update(scene, textures);
            submit(engine, [&](CommandBuffer* cmdb) { set.upload(cmdb); });
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
        set.release();
    }
    engine.close();
}

// The same records packed in a plain loop into a std::vector, with the same index lookups, then
// one write and one copy into buffers of the same size.
void BM_CameraRecords4096_PlainLoop(benchmark::State& state) {
    bench::GpuAssetEngine engine;
    engine.open();
    {
        TextureManager textures(heap());
        SceneInstance scene(heap());
        fill_scene(scene);
        // One slot more than there are cameras: 4,097 records. The loop fills and writes 4,096,
        // while the copy moves the full size.
        const uint64_t bytes = uint64_t(kCameraCount + 1) * kGPUCameraSize;
        GraphicsBuffer* gpu = GraphicsAPI::create_buffer(engine.mDevice, bytes, kGPUCameraSize, EBufferType::GPU,
                                                         EBufferFlags::None, "plain CamBuff");
        GraphicsBuffer* upload = GraphicsAPI::create_buffer(engine.mDevice, bytes, kGPUCameraSize, EBufferType::Upload,
                                                            EBufferFlags::None, "plain CamUpBuff");
        // Allocated once, outside the timed loop. The write below takes the records as one block,
        // so a GPUCamera must occupy exactly kGPUCameraSize bytes.
        std::vector<GPUCamera> records(kCameraCount);
        // One default profile serves all records, as the scene's cameras name none.
        const CameraProfileAsset profile;
        for (auto _ : state) {
            const auto start = Clock::now();
            for (uint32_t i = 0; i < kCameraCount; ++i) {
                pack_gpu_camera(scene.cameras[i]->camera, profile, records[i]);
                resolve_camera_indices(profile, 0, textures, records[i]);
            }
            GraphicsAPI::set_buffer_data(upload, records.data(), uint64_t(kCameraCount) * kGPUCameraSize, 0);
            submit(engine, [&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_copy_buffer(cmdb, upload, 0, gpu, 0, bytes); });
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
        // Each iteration ended with a queue wait, so no copy still uses these buffers.
        GraphicsAPI::destroy_buffer(upload);
        GraphicsAPI::destroy_buffer(gpu);
    }
    engine.close();
}

void BM_FGDTableBuild(benchmark::State& state) {
    bench::GpuAssetEngine engine;
    engine.open();
    {
        RenderResources resources(heap());
        // Setup is untimed; each iteration then repeats the table build on the same resources.
        resources.init(engine.mDevice, QEL_ASSETS_DIR, 256, 256);
        for (auto _ : state) {
            const auto start = Clock::now();
            resources.compute_fgd(engine.mQueue, engine.mCmdb);
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
        resources.release();
    }
    engine.close();
}

}  // namespace

// Manual time makes the library report what SetIterationTime received. The two camera benchmarks
// keep equal iteration counts so that their averages compare.
BENCHMARK(BM_CameraSetUpdateUpload4096_Engine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_CameraRecords4096_PlainLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_FGDTableBuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char** argv) { return bench::run_gpu_benchmarks(argc, argv); }
