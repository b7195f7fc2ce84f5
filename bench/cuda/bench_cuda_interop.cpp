// Vulkan-CUDA sharing: importing and mapping an exported buffer, copying a 1920x1080 RGB frame
// into mapped memory against a plain memcpy of the same bytes, and the latency of one frame's
// trip (into the shared buffer, a GPU pass over it, back out). Validation off (gpu_bench_main.h).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstring>
#include <vector>

#include "gpu/cuda_backend.h"
#include "gpu/graphics_api.h"
#include "support/gpu_bench_main.h"

using namespace qel;

namespace {

constexpr uint32_t kFrameBytes = 1920 * 1080 * 3;

// One device and one retained CUDA device for the whole run.
struct Fixture {
    GraphicsDevice* device = nullptr;
    CommandQueue* queue = nullptr;
    CommandBuffer* cmdb = nullptr;
    CudaDevice* cuda = nullptr;

    Fixture() {
        GraphicsAPI::set_backend(EGraphicsAPI::Vulkan);
        device = GraphicsAPI::create_device(EDeviceSelection::Best, 0);
        if (device == nullptr) return;
        queue = GraphicsAPI::get_command_queue(device, EQueueType::Graphics, 0);
        cmdb = GraphicsAPI::create_command_buffer(device, EQueueType::Graphics);
        cuda = backend::retain_cuda_device(0u);
    }
    bool ready() const { return cuda != nullptr && GraphicsAPI::has_device_features(device, EDeviceFeature::ExternalMemory); }
    GraphicsBuffer* exportable(uint64_t bytes) const {
        return GraphicsAPI::create_buffer(device, bytes, 4, EBufferType::GPU, EBufferFlags::Exportable, "shared");
    }
    CudaExternalMemory* import(GraphicsBuffer* buffer, uint32_t bytes) const {
        return backend::cu_import_external_memory(cuda, GraphicsAPI::get_buffer_fd(buffer),
                                                  GraphicsAPI::get_buffer_allocation_size(buffer), bytes);
    }
};

Fixture* gFixture = nullptr;

Fixture& fixture() {
    if (gFixture == nullptr) gFixture = new Fixture;
    return *gFixture;
}

void release_fixture() {
    if (gFixture == nullptr) return;
    backend::release_cuda_device(gFixture->cuda);
    if (gFixture->device != nullptr) {
        GraphicsAPI::destroy_command_buffer(gFixture->cmdb);
        GraphicsAPI::destroy_device(gFixture->device);
    }
    GraphicsAPI::unset_backend();
    delete gFixture;
    gFixture = nullptr;
}

void BM_ImportAndMap_Frame(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready()) return state.SkipWithError("no external memory");
    GraphicsBuffer* buffer = f.exportable(kFrameBytes);
    backend::cu_destroy_external_memory(f.import(buffer, kFrameBytes));  // first import sets the driver up
    for (auto _ : state) {
        CudaExternalMemory* memory = f.import(buffer, kFrameBytes);
        benchmark::DoNotOptimize(memory);
        backend::cu_destroy_external_memory(memory);
    }
    GraphicsAPI::destroy_buffer(buffer);
}
BENCHMARK(BM_ImportAndMap_Frame)->Unit(benchmark::kMicrosecond);

// The peer: the same bytes moved by memcpy between the same two memory blocks.
void copy_frame(benchmark::State& state, bool plainMemcpy) {
    Fixture& f = fixture();
    if (!f.ready()) return state.SkipWithError("no external memory");
    GraphicsBuffer* buffer = f.exportable(kFrameBytes);
    CudaExternalMemory* memory = f.import(buffer, kFrameBytes);
    const CUdeviceptr frame = backend::cu_mem_allocate(f.cuda, kFrameBytes);
    std::vector<uint8_t> pixels(kFrameBytes, 0x5A);
    backend::cuda_mem_upload(frame, pixels.data(), kFrameBytes);
    // On the host-memory driver device pointers are host addresses, so memcpy runs between the
    // very same blocks; on a real driver it runs between two host blocks of the frame's size.
    std::vector<uint8_t> hostCopy(kFrameBytes);
    const bool hostMemory = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD) == nullptr;
    void* dst = hostMemory ? reinterpret_cast<void*>(uintptr_t(memory->mMapped)) : hostCopy.data();
    const void* src = hostMemory ? reinterpret_cast<const void*>(uintptr_t(frame)) : pixels.data();
    for (auto _ : state) {
        if (plainMemcpy) {
            std::memcpy(dst, src, kFrameBytes);
        } else {
            backend::cuda_mem_copy_to_ext_mem_async(frame, memory, kFrameBytes, 0, nullptr);
            backend::cu_stream_synchronize(f.cuda, nullptr);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrameBytes);
    backend::cu_mem_deallocate(f.cuda, frame);
    backend::cu_destroy_external_memory(memory);
    GraphicsAPI::destroy_buffer(buffer);
}
void BM_Memcpy_Frame(benchmark::State& state) { copy_frame(state, true); }
void BM_CopyToMapped_Frame(benchmark::State& state) { copy_frame(state, false); }
BENCHMARK(BM_Memcpy_Frame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyToMapped_Frame)->Unit(benchmark::kMicrosecond);

// One frame in from CUDA, one GPU pass from the shared input to the shared output, and the
// result out to CUDA again; submit and wait included.
void BM_FrameRoundTrip_Latency(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready()) return state.SkipWithError("no external memory");
    GraphicsBuffer* input = f.exportable(kFrameBytes);
    GraphicsBuffer* output = f.exportable(kFrameBytes);
    CudaExternalMemory* in = f.import(input, kFrameBytes);
    CudaExternalMemory* out = f.import(output, kFrameBytes);
    const CUdeviceptr frame = backend::cu_mem_allocate(f.cuda, kFrameBytes);
    const CUdeviceptr result = backend::cu_mem_allocate(f.cuda, kFrameBytes);
    for (auto _ : state) {
        backend::cuda_mem_copy_to_ext_mem_async(frame, in, kFrameBytes, 0, nullptr);
        backend::cu_stream_synchronize(f.cuda, nullptr);
        GraphicsAPI::cmdb_copy_buffer(f.cmdb, input, 0, output, 0, kFrameBytes);
        GraphicsAPI::close_command_buffer(f.cmdb);
        GraphicsAPI::submit_command_buffer(f.queue, f.cmdb);
        GraphicsAPI::wait_command_queue(f.queue);
        GraphicsAPI::reset_command_buffer(f.cmdb);
        backend::cuda_mem_copy_from_ext_mem_async(out, result, kFrameBytes, nullptr);
        backend::cu_stream_synchronize(f.cuda, nullptr);
    }
    backend::cu_mem_deallocate(f.cuda, result);
    backend::cu_mem_deallocate(f.cuda, frame);
    backend::cu_destroy_external_memory(out);
    backend::cu_destroy_external_memory(in);
    GraphicsAPI::destroy_buffer(output);
    GraphicsAPI::destroy_buffer(input);
}
BENCHMARK(BM_FrameRoundTrip_Latency)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::run_gpu_benchmarks(argc, argv, release_fixture); }
