// Vulkan buffer memory shared with CUDA: exportable buffers, import and mapping, the ownership of
// the exported file descriptor, and the capture-tool rule that turns sharing off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "cuda/close_watch.h"
#include "cuda/cuda_test_support.h"
#include "gpu/cuda_backend.h"
#include "gpu/cuda_driver_loader.h"
#include "gpu/shader_gpu_test.h"
#include "gpu/graphics_api.h"
#include "support/capture_logger.h"
#include "support/run_process.h"

using namespace qel;
using test::cuda_line;

// A device with validation on and the test shaders (ShaderGpuTest), a retained CUDA device, and the helpers that share a
// buffer the way the renderer does.
class CudaInterop : public test::ShaderGpuTest {
protected:
    void SetUp() override {
        test::ShaderGpuTest::SetUp();
        if (HasFatalFailure()) return;
        if (!GraphicsAPI::has_device_features(mDevice, EDeviceFeature::ExternalMemory))
            GTEST_SKIP() << "the device cannot export memory";
        mCuda = backend::retain_cuda_device(0u);
        ASSERT_NE(mCuda, nullptr);
        mLog.take();  // the loader's note on which driver it loaded
    }
    void TearDown() override {
        backend::release_cuda_device(mCuda);
        test::ShaderGpuTest::TearDown();
    }

    GraphicsBuffer* exportable(uint64_t bytes) {
        return GraphicsAPI::create_buffer(mDevice, bytes, 4, EBufferType::GPU, EBufferFlags::Exportable, "shared");
    }
    // Imports the whole buffer, as the renderer imports its shared buffers.
    CudaExternalMemory* import(GraphicsBuffer* buffer, uint32_t mappedBytes) {
        return backend::cu_import_external_memory(mCuda, GraphicsAPI::get_buffer_fd(buffer),
                                                  GraphicsAPI::get_buffer_allocation_size(buffer), mappedBytes);
    }

    CudaDevice* mCuda = nullptr;
};

// CUDA writes through its mapping, a compute shader rewrites the words in place, and CUDA reads
// the GPU's results back through the mapping: the two see one set of pages.
TEST_F(CudaInterop, compute_round_trip_through_the_mapping_shares_pages) {
    constexpr uint32_t kCount = 10000;  // not a multiple of the group size
    constexpr uint32_t kBytes = kCount * 4;
    GraphicsBuffer* shared = exportable(kBytes);
    const uint64_t allocation = GraphicsAPI::get_buffer_allocation_size(shared);
    EXPECT_GE(allocation, uint64_t(kBytes));
    CudaExternalMemory* memory = backend::cu_import_external_memory(mCuda, GraphicsAPI::get_buffer_fd(shared), allocation, kBytes);
    ASSERT_NE(memory, nullptr);
    ComputeShader* transform = GraphicsAPI::create_compute_shader(mDevice, program(test::kTransformCompute));
    ASSERT_NE(transform, nullptr);

    std::vector<uint32_t> words(kCount);
    for (uint32_t i = 0; i < kCount; ++i) words[i] = i * 2654435761u;
    ASSERT_TRUE(backend::cu_extmem_upload(memory, words.data(), kBytes));

    const uint32_t count = kCount;  // the shader's whole push block
    GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, transform, "_Words", shared);
    GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, transform, &count, sizeof count);
    GraphicsAPI::cmdb_dispatch(mCmdb, transform, (kCount + 63) / 64, 1, 1, /* nextSet= */ true);
    // The shader's writes must reach the host, where CUDA's mapping reads them.
    VkMemoryBarrier2 toHost{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    toHost.srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    toHost.srcAccessMask = VK_ACCESS_2_SHADER_WRITE_BIT;
    toHost.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    toHost.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    mCmdb->queue_memory_barrier(toHost);
    submit_and_wait();

    std::vector<uint32_t> back(kCount, 0);
    ASSERT_TRUE(backend::cu_extmem_readback(memory, back.data(), kBytes));
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(back[i], words[i] * 3u + 7u) << i;
    expect_clean_log();

    GraphicsAPI::destroy_compute_shader(transform);
    backend::cu_destroy_external_memory(memory);
    GraphicsAPI::destroy_buffer(shared);
}

// The exported descriptor is closed exactly once in every outcome, and never by the caller after
// the call: by the driver when the import succeeded (also when the mapping then failed), by the
// wrapper when the import itself failed.
TEST_F(CudaInterop, exported_descriptor_is_closed_exactly_once_in_every_outcome) {
    QEL_REQUIRE_HOST_DRIVER();
    GraphicsBuffer* buffer = exportable(65536);
    const uint64_t allocation = GraphicsAPI::get_buffer_allocation_size(buffer);
    backend::cu_destroy_external_memory(import(buffer, 16));  // the driver's own device is made once
    const QelHostDriverCounts before = hostDriver->now();
    const int fdsBefore = test::open_fd_count();

    const struct {
        const char* name;
        uint64_t importSize;
        uint32_t mappedSize;
        const char* failEntry;  // driver call made to fail once, or null
        bool imports;
    } cases[] = {
        {"success", allocation, 65536, nullptr, true},
        {"mapping above the allocation", allocation, uint32_t(allocation) + 1, nullptr, false},
        {"mapping fails", allocation, 65536, "cuExternalMemoryGetMappedBuffer", false},
        {"import refused", allocation * 2, 65536, nullptr, false},
        {"import fails", allocation, 65536, "cuImportExternalMemory", false},
    };
    for (const auto& c : cases) {
        const int fd = GraphicsAPI::get_buffer_fd(buffer);
        ASSERT_GE(fd, 0);
        test::watch_closes(fd);
        if (c.failEntry) hostDriver->failOnce(c.failEntry, CUDA_ERROR_OUT_OF_MEMORY);
        CudaExternalMemory* memory = backend::cu_import_external_memory(mCuda, fd, c.importSize, c.mappedSize);
        EXPECT_EQ(memory != nullptr, c.imports) << c.name;
        if (memory != nullptr) {
            EXPECT_EQ(test::watched_close_count(), 0) << c.name << ": the driver owns the descriptor now";
            EXPECT_EQ(hostDriver->now().ownedFds, before.ownedFds + 1) << c.name;
            backend::cu_destroy_external_memory(memory);
        }
        EXPECT_EQ(test::watched_close_count(), 1) << c.name;
        EXPECT_EQ(test::bad_close_count(), 0) << c.name;
        EXPECT_EQ(hostDriver->now(), before) << c.name;
        EXPECT_EQ(test::open_fd_count(), fdsBefore) << c.name;
        EXPECT_EQ(mLog.take().empty(), c.imports) << c.name;
    }
    test::watch_closes(-1);
    GraphicsAPI::destroy_buffer(buffer);
}

TEST_F(CudaInterop, mapped_size_above_the_allocation_is_refused_in_the_mapping_step) {
    GraphicsBuffer* buffer = exportable(4096);
    const uint64_t allocation = GraphicsAPI::get_buffer_allocation_size(buffer);
    EXPECT_EQ(import(buffer, uint32_t(allocation) + 1), nullptr);
    EXPECT_EQ(mLog.take(), (std::vector<std::string>{
                                  cuda_line("Driver API ERROR:"),
                                  cuda_line("Caller: backend::cu_import_external_memory::<lambda_2>::operator ()"),
                                  cuda_line("Call:   CudaDriverLoader::cuExternalMemoryGetMappedBuffer, "),
                                  cuda_line("Launch status: " + test::driver_error_text(CUDA_ERROR_INVALID_VALUE)),
                                  cuda_line("Kernel status: " + test::driver_error_text(CUDA_SUCCESS)),
                              }));
    // Exactly the allocation is fine.
    CudaExternalMemory* memory = import(buffer, uint32_t(allocation));
    EXPECT_NE(memory, nullptr);
    backend::cu_destroy_external_memory(memory);
    GraphicsAPI::destroy_buffer(buffer);
}

TEST_F(CudaInterop, import_destroy_cycles_leave_no_descriptor_or_driver_object) {
    QEL_REQUIRE_HOST_DRIVER();
    auto cycle = [this] {
        GraphicsBuffer* buffer = exportable(1920 * 1080 * 3);
        CudaExternalMemory* memory = import(buffer, 1920 * 1080 * 3);
        ASSERT_NE(memory, nullptr);
        backend::cu_destroy_external_memory(memory);
        GraphicsAPI::destroy_buffer(buffer);
    };
    cycle();  // the driver's own Vulkan device is created on the first import and kept
    const QelHostDriverCounts before = hostDriver->now();
    const int fdsBefore = test::open_fd_count();
    const uint64_t bufferBytes = GraphicsAPI::get_allocated_buffer_memory(mDevice);
    for (int i = 0; i < 1000; ++i) {
        cycle();
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(hostDriver->now(), before);
    EXPECT_EQ(test::open_fd_count(), fdsBefore);
    EXPECT_EQ(GraphicsAPI::get_allocated_buffer_memory(mDevice), bufferBytes);
}

// A forked child inherits the driver's tables and its Vulkan objects, whose driver threads run in
// the parent alone: it reads through the mapping it inherited, drops the import and its context
// without touching the parent's Vulkan objects, and exits through exit() without running the
// Vulkan driver's exit handlers, which would join the parent's threads. The parent's import goes
// on as before.
TEST_F(CudaInterop, a_forked_child_drops_what_it_inherited_and_exits_cleanly) {
    QEL_REQUIRE_HOST_DRIVER();
    constexpr uint32_t kBytes = 4096;
    GraphicsBuffer* buffer = exportable(kBytes);
    CudaExternalMemory* memory = import(buffer, kBytes);
    ASSERT_NE(memory, nullptr);
    std::vector<uint8_t> bytes(kBytes);
    for (uint32_t i = 0; i < kBytes; ++i) bytes[i] = uint8_t(i * 31 + 7);
    ASSERT_TRUE(backend::cu_extmem_upload(memory, bytes.data(), kBytes));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<uint8_t> read(kBytes);
        const bool same = backend::cu_extmem_readback(memory, read.data(), kBytes) && read == bytes;
        backend::cu_destroy_external_memory(memory);
        backend::release_cuda_device(mCuda);
        std::exit(same ? 0 : 3);
    }
    EXPECT_EQ(test::wait_for_child(child, 60), 0);
    std::vector<uint8_t> read(kBytes);
    EXPECT_TRUE(backend::cu_extmem_readback(memory, read.data(), kBytes));
    EXPECT_EQ(read, bytes);
    backend::cu_destroy_external_memory(memory);
    GraphicsAPI::destroy_buffer(buffer);
}

// Copies into and out of the mapping stay inside it: a range past its end is refused before the
// driver is called, and nothing is written.
TEST_F(CudaInterop, copies_past_the_mapping_are_refused) {
    constexpr uint32_t kBytes = 1024;
    GraphicsBuffer* buffer = exportable(kBytes);
    CudaExternalMemory* memory = import(buffer, kBytes);
    ASSERT_NE(memory, nullptr);
    const CUdeviceptr block = backend::cu_mem_allocate(mCuda, 2 * kBytes);
    ASSERT_NE(block, 0u);
    std::vector<uint8_t> host(2 * kBytes, 0x77);
    const std::vector<uint8_t> zeros(kBytes, 0);

    const struct {
        const char* wrapper;
        uint64_t badSize, badOffset;    // refused
        uint64_t goodSize, goodOffset;  // inside the mapping: accepted
        std::function<bool(uint64_t size, uint64_t offset)> copy;
    } cases[] = {
        {"backend::cu_extmem_upload", kBytes + 1, 0, kBytes, 0,
         [&](uint64_t s, uint64_t) { return backend::cu_extmem_upload(memory, host.data(), uint32_t(s)); }},
        {"backend::cu_extmem_readback", kBytes + 1, 0, kBytes, 0,
         [&](uint64_t s, uint64_t) { return backend::cu_extmem_readback(memory, host.data(), uint32_t(s)); }},
        {"backend::cuda_mem_copy_to_ext_mem", 2, kBytes - 1, 1, kBytes - 1,
         [&](uint64_t s, uint64_t o) { return backend::cuda_mem_copy_to_ext_mem(block, memory, uint32_t(s), o); }},
        {"backend::cuda_mem_copy_to_ext_mem_async", 1, ~0ull, 16, kBytes - 16,  // the sum wraps around
         [&](uint64_t s, uint64_t o) { return backend::cuda_mem_copy_to_ext_mem_async(block, memory, s, o, nullptr); }},
        {"backend::cuda_mem_copy_from_ext_mem_async", kBytes + 1, 0, kBytes, 0,
         [&](uint64_t s, uint64_t o) { return backend::cuda_mem_copy_from_ext_mem_async(memory, block, s, o, nullptr); }},
        {"backend::cuda_mem_copy_from_ext_mem_async", 1, ~0ull, 16, kBytes - 16,  // the sum wraps around
         [&](uint64_t s, uint64_t o) { return backend::cuda_mem_copy_from_ext_mem_async(memory, block, s, o, nullptr); }},
    };
    std::vector<uint8_t> back(kBytes);
    for (const auto& c : cases) {
        ASSERT_TRUE(backend::cu_extmem_upload(memory, zeros.data(), kBytes));
        std::fill(host.begin(), host.end(), 0x77);
        EXPECT_FALSE(c.copy(c.badSize, c.badOffset)) << c.wrapper;
        EXPECT_TRUE(mLog.only(test::assert_line(std::string("CUDA API: ") + c.wrapper + ": " +
                                                   std::to_string(c.badSize) + " bytes at offset " +
                                                   std::to_string(c.badOffset) + " exceed the mapped size 1024.")))
            << c.wrapper;
        // Nothing was written on either side.
        ASSERT_TRUE(backend::cu_extmem_readback(memory, back.data(), kBytes));
        EXPECT_EQ(back, zeros) << c.wrapper;
        EXPECT_EQ(host, std::vector<uint8_t>(2 * kBytes, 0x77)) << c.wrapper;
        EXPECT_TRUE(c.copy(c.goodSize, c.goodOffset)) << c.wrapper;
        EXPECT_TRUE(mLog.take().empty()) << c.wrapper;
    }
    backend::cu_mem_deallocate(mCuda, block);
    backend::cu_destroy_external_memory(memory);
    GraphicsAPI::destroy_buffer(buffer);
}

// RenderDoc cannot follow memory shared with CUDA: with its library in the process, the device
// does not offer external memory. Each case runs in a fresh process.
TEST(CudaCaptureTool, loaded_renderdoc_turns_external_memory_off) {
    const auto plain = test::run_process(QEL_TEST_PROBE, {"external-memory"});
    EXPECT_EQ(plain.exitCode, 0) << plain.output;
    EXPECT_NE(plain.output.find("external memory on\n"), std::string::npos) << plain.output;
    const auto withRenderDoc = test::run_process(QEL_TEST_PROBE, {"external-memory", QEL_TEST_FAKE_RENDERDOC});
    EXPECT_EQ(withRenderDoc.exitCode, 0) << withRenderDoc.output;
    EXPECT_NE(withRenderDoc.output.find("external memory off\n"), std::string::npos) << withRenderDoc.output;
}

// The caller's memory of the asynchronous copies (a CPU tensor's data on the host-memory driver) is
// host memory outside the driver's tables: both directions reach it, and the mapping side stays
// range-checked.
TEST_F(CudaInterop, async_copies_reach_caller_host_memory_on_the_host_driver) {
    QEL_REQUIRE_HOST_DRIVER();
    constexpr uint32_t kBytes = 256;
    GraphicsBuffer* buffer = exportable(kBytes);
    CudaExternalMemory* memory = import(buffer, kBytes);
    ASSERT_NE(memory, nullptr);
    std::vector<uint8_t> source(kBytes), back(kBytes, 0);
    for (uint32_t i = 0; i < kBytes; ++i) source[i] = uint8_t(i * 7 + 1);
    const CUdeviceptr src = CUdeviceptr(uintptr_t(source.data()));
    const CUdeviceptr dst = CUdeviceptr(uintptr_t(back.data()));
    EXPECT_TRUE(backend::cuda_mem_copy_to_ext_mem_async(src, memory, kBytes - 16, 16, nullptr));
    EXPECT_TRUE(backend::cuda_mem_copy_from_ext_mem_async(memory, dst, kBytes, CUstream(nullptr)));  // from offset 0
    EXPECT_TRUE(std::equal(source.begin(), source.end() - 16, back.begin() + 16));
    // From an offset of the mapping: the bytes from there, to the start of the caller's memory.
    std::fill(back.begin(), back.end(), 0);
    EXPECT_TRUE(backend::cuda_mem_copy_from_ext_mem_async(memory, dst, kBytes - 16, 16, nullptr));
    EXPECT_TRUE(std::equal(source.begin(), source.end() - 16, back.begin()));
    EXPECT_EQ(back[kBytes - 1], 0);
    EXPECT_FALSE(backend::cuda_mem_copy_from_ext_mem_async(memory, dst, kBytes, 1, nullptr));
    mLog.take();
    backend::cu_destroy_external_memory(memory);
    GraphicsAPI::destroy_buffer(buffer);
}
