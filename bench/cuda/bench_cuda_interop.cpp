// Vulkan-CUDA sharing: importing and mapping an exported buffer, copying a 1920x1080 RGB frame
// into mapped memory against a plain memcpy of the same bytes, and the latency of one frame's
// trip (into the shared buffer, a compute pass over it, back out). Validation off
// (gpu_bench_main.h).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstring>
#include <vector>

#include "gpu/cuda_backend.h"
#include "core/memory_globals.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "gpu/vk_command_buffer.h"
#include "support/gpu_bench_main.h"

using namespace qel;

namespace {

constexpr uint32_t kFrameBytes = 1920 * 1080 * 3;
constexpr uint32_t kFrameWords = kFrameBytes / 4;
constexpr uint32_t kTransformCompute = 8;  // shaders/test/test.manifest: words[i] = words[i] * 3 + 7

// One device with the test shader library and one retained CUDA device for the whole run.
struct Fixture {
    GraphicsDevice* device = nullptr;
    CommandQueue* queue = nullptr;
    CommandBuffer* cmdb = nullptr;
    ShaderLibrary* library = nullptr;
    CudaDevice* cuda = nullptr;

    Fixture() {
        GraphicsAPI::set_backend(EGraphicsAPI::Vulkan);
        device = GraphicsAPI::create_device(EDeviceSelection::Best, 0);
        if (device == nullptr) return;
        queue = GraphicsAPI::get_command_queue(device, EQueueType::Graphics, 0);
        cmdb = GraphicsAPI::create_command_buffer(device, EQueueType::Graphics);
        Allocator& allocator = *memory_globals::default_allocator();
        library = allocator_new<ShaderLibrary>(allocator, allocator);
        library->set_resources_path(QEL_TEST_SHADER_DIR);
        library->load();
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
        allocator_delete(*memory_globals::default_allocator(), gFixture->library);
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

// One frame in from CUDA, a compute pass rewriting it in place in the shared buffer, and the
// result out to CUDA again; submit and wait included.
void BM_FrameRoundTrip_Latency(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready()) return state.SkipWithError("no external memory");
    ComputeShader* transform = GraphicsAPI::create_compute_shader(f.device, f.library->get_shader(kTransformCompute));
    if (transform == nullptr) return state.SkipWithError("no test shader library");
    GraphicsBuffer* shared = f.exportable(kFrameBytes);
    CudaExternalMemory* memory = f.import(shared, kFrameBytes);
    const CUdeviceptr frame = backend::cu_mem_allocate(f.cuda, kFrameBytes);
    const CUdeviceptr result = backend::cu_mem_allocate(f.cuda, kFrameBytes);
    const uint32_t count = kFrameWords;  // the shader's whole push block
    VkMemoryBarrier2 toHost{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    toHost.srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    toHost.srcAccessMask = VK_ACCESS_2_SHADER_WRITE_BIT;
    toHost.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    toHost.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    for (auto _ : state) {
        backend::cuda_mem_copy_to_ext_mem_async(frame, memory, kFrameBytes, 0, nullptr);
        backend::cu_stream_synchronize(f.cuda, nullptr);
        GraphicsAPI::reset_command_buffer(f.cmdb);
        GraphicsAPI::cmdb_set_compute_shader_buffer(f.cmdb, transform, "_Words", shared);
        GraphicsAPI::cmdb_set_compute_shader_constants(f.cmdb, transform, &count, sizeof count);
        GraphicsAPI::cmdb_dispatch(f.cmdb, transform, (kFrameWords + 63) / 64, 1, 1, /* nextSet= */ true);
        f.cmdb->queue_memory_barrier(toHost);
        GraphicsAPI::close_command_buffer(f.cmdb);
        GraphicsAPI::submit_command_buffer(f.queue, f.cmdb);
        GraphicsAPI::wait_command_queue(f.queue);
        backend::cuda_mem_copy_from_ext_mem_async(memory, result, kFrameBytes, 0, nullptr);
        backend::cu_stream_synchronize(f.cuda, nullptr);
    }
    backend::cu_mem_deallocate(f.cuda, result);
    backend::cu_mem_deallocate(f.cuda, frame);
    backend::cu_destroy_external_memory(memory);
    GraphicsAPI::destroy_buffer(shared);
    GraphicsAPI::destroy_compute_shader(transform);
}
BENCHMARK(BM_FrameRoundTrip_Latency)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::run_gpu_benchmarks(argc, argv, release_fixture); }
