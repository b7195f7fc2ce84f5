// The backend wrappers over the host-memory driver: devices and contexts, the failure report,
// device memory and the driver's range checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "cuda/cuda_test_support.h"
#include "gpu/gpu_test.h"
#include "gpu/cuda_backend.h"
#include "gpu/cuda_driver_loader.h"
#include "support/capture_logger.h"

using namespace qel;
using test::cuda_line;

namespace {

// The five lines of a failed driver call whose kernel status is success.
std::vector<std::string> failure_report(const std::string& caller, const std::string& call, CUresult result) {
    return {cuda_line("Driver API ERROR:"), cuda_line("Caller: " + caller), cuda_line("Call:   " + call + ", "),
            cuda_line("Launch status: " + test::driver_error_text(result)),
            cuda_line("Kernel status: " + test::driver_error_text(CUDA_SUCCESS))};
}

// A retained device for one test, released at its end.
struct RetainedDevice {
    CudaDevice* device = backend::retain_cuda_device(0u);
    ~RetainedDevice() { backend::release_cuda_device(device); }
};

}  // namespace

// Every engine record of these tests comes from a fresh memory system, checked for leaks at the end.
class CudaBackend : public ::testing::Test {
protected:
    test::MemoryScope mMemory;
};
class CudaHostDriver : public CudaBackend {};

TEST_F(CudaBackend, retain_and_release_balance_the_primary_context) {
    QEL_REQUIRE_HOST_DRIVER();
    const QelHostDriverCounts before = hostDriver->now();
    test::CaptureLogger capture;
    CudaDevice* a = backend::retain_cuda_device(0u);
    CudaDevice* b = backend::retain_cuda_device(0u);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->mDevice, 0);
    EXPECT_EQ(a->mContext, b->mContext);
    EXPECT_EQ(hostDriver->now().primaryContextRetains, before.primaryContextRetains + 2);
    backend::release_cuda_device(a);
    backend::release_cuda_device(b);
    EXPECT_EQ(hostDriver->now(), before);
    EXPECT_TRUE(capture.empty());
}

TEST_F(CudaBackend, invalid_ordinal_reports_five_lines_and_returns_null) {
    QEL_REQUIRE_HOST_DRIVER();
    test::CaptureLogger capture;
    EXPECT_EQ(backend::retain_cuda_device(1u), nullptr);
    EXPECT_EQ(capture.take(), failure_report("backend::retain_cuda_device::<lambda_1>::operator ()",
                                             "CudaDriverLoader::cuDeviceGet", CUDA_ERROR_INVALID_DEVICE));
    EXPECT_EQ(hostDriver->now().primaryContextRetains, 0u);
}

TEST_F(CudaBackend, uninitialised_driver_reports_init_cuda_until_initialised) {
    QEL_REQUIRE_HOST_DRIVER();
    hostDriver->resetInit();
    test::CaptureLogger capture;
    EXPECT_EQ(backend::retain_cuda_device(0u), nullptr);
    EXPECT_EQ(capture.take(), (std::vector<std::string>{cuda_line("Driver API ERROR:"),
                                                        cuda_line("CUDA not initialized, call init_cuda().")}));
    EXPECT_TRUE(backend::init_cuda());
    RetainedDevice retained;
    EXPECT_NE(retained.device, nullptr);
    EXPECT_TRUE(capture.empty());
}

TEST_F(CudaBackend, uuid_form_takes_the_matching_device_or_device_0) {
    QEL_REQUIRE_HOST_DRIVER();
    CudaDriverLoader::ensure_loaded();
    CUuuid own;
    ASSERT_EQ(CudaDriverLoader::cuDeviceGetUuid(&own, 0), CUDA_SUCCESS);
    uint8_t other[16];
    std::memcpy(other, own.bytes, 16);
    other[15] ^= 0xFF;
    const struct {
        const uint8_t* bytes;
        uint32_t count;
    } cases[] = {
        {reinterpret_cast<const uint8_t*>(own.bytes), 16},  // match
        {other, 16},                                         // no device has it
        {reinterpret_cast<const uint8_t*>(own.bytes), 15},  // not a UUID: device 0
        {nullptr, 0},                                        // no UUID at all
    };
    test::CaptureLogger capture;
    for (const auto& c : cases) {
        CudaDevice* device = backend::retain_cuda_device(c.bytes, c.count);
        ASSERT_NE(device, nullptr) << c.count;
        EXPECT_EQ(device->mDevice, 0);
        backend::release_cuda_device(device);
    }
    EXPECT_TRUE(capture.empty());
}

TEST_F(CudaBackend, uuid_form_skips_a_device_whose_uuid_fails_and_falls_back) {
    QEL_REQUIRE_HOST_DRIVER();
    const uint8_t wanted[16] = {};
    hostDriver->failOnce("cuDeviceGetUuid", CUDA_ERROR_UNKNOWN);
    test::CaptureLogger capture;
    CudaDevice* device = backend::retain_cuda_device(wanted, 16);
    ASSERT_NE(device, nullptr);
    backend::release_cuda_device(device);
    EXPECT_EQ(capture.take(), failure_report("backend::retain_cuda_device::<lambda_2>::operator ()",
                                             "CudaDriverLoader::cuDeviceGetUuid", CUDA_ERROR_UNKNOWN));
}

// Each wrapper names its own step and entry point in the report, and returns its failure value.
TEST_F(CudaBackend, failed_calls_name_wrapper_step_and_entry_point) {
    QEL_REQUIRE_HOST_DRIVER();
    RetainedDevice retained;
    ASSERT_NE(retained.device, nullptr);
    CudaDevice* device = retained.device;
    const CUdeviceptr block = backend::cu_mem_allocate(device, 64);
    ASSERT_NE(block, 0u);
    const uint8_t bytes[8] = {};

    const struct {
        const char* entry;
        CUresult result;
        std::function<bool()> call;  // true when the wrapper returned its failure value
        const char* caller;
        const char* callText;
        const char* check;  // the failed check that follows the report, or null
    } cases[] = {
        {"cuInit", CUDA_ERROR_INVALID_VALUE, [] { return !backend::init_cuda(); }, "backend::init_cuda::<lambda_1>::operator ()",
         "CudaDriverLoader::cuInit", nullptr},
        {"cuDevicePrimaryCtxRetain", CUDA_ERROR_OUT_OF_MEMORY, [] { return backend::retain_cuda_device(0u) == nullptr; },
         "backend::retain_cuda_device::<lambda_2>::operator ()", "CudaDriverLoader::cuDevicePrimaryCtxRetain", nullptr},
        {"cuMemAlloc_v2", CUDA_ERROR_OUT_OF_MEMORY, [&] { return backend::cu_mem_allocate(device, 64) == 0; },
         "backend::cu_mem_allocate::<lambda_1>::operator ()", "CudaDriverLoader::cuMemAlloc", "CUDA API: Allocation failed."},
        {"cuMemFree_v2", CUDA_ERROR_INVALID_VALUE, [&] { backend::cu_mem_deallocate(device, block); return true; },
         "backend::cu_mem_deallocate::<lambda_1>::operator ()", "CudaDriverLoader::cuMemFree", "CUDA API: Deallocation failed."},
        {"cuStreamSynchronize", CUDA_ERROR_UNKNOWN, [&] { backend::cu_stream_synchronize(device, nullptr); return true; },
         "backend::cu_stream_synchronize::<lambda_1>::operator ()", "CudaDriverLoader::cuStreamSynchronize", nullptr},
        {"cuMemcpyHtoD_v2", CUDA_ERROR_INVALID_VALUE, [&] { return !backend::cuda_mem_upload(block, bytes, 8); },
         "backend::cuda_mem_upload::<lambda_1>::operator ()", "CudaDriverLoader::cuMemcpyHtoD", nullptr},
    };
    for (const auto& c : cases) {
        hostDriver->failOnce(c.entry, c.result);
        test::CaptureLogger capture;
        EXPECT_TRUE(c.call()) << c.entry;
        std::vector<std::string> expected = failure_report(c.caller, c.callText, c.result);
        if (c.check) expected.push_back(test::assert_line(c.check));
        EXPECT_EQ(capture.take(), expected) << c.entry;
    }
    backend::cu_mem_deallocate(device, block);  // the injected failure above left it allocated
    EXPECT_EQ(hostDriver->now().allocations, 0u);
}

TEST_F(CudaBackend, cuda_mem_upload_finds_the_owning_context_itself) {
    QEL_REQUIRE_HOST_DRIVER();
    RetainedDevice retained;
    ASSERT_NE(retained.device, nullptr);
    const CUdeviceptr block = backend::cu_mem_allocate(retained.device, 16);
    ASSERT_NE(block, 0u);
    const char text[16] = "fifteen letters";
    test::CaptureLogger capture;
    // No context is current on this thread: the wrapper must push the block's owner.
    EXPECT_TRUE(backend::cuda_mem_upload(block, text, 16));
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(uintptr_t(block)), text, 16), 0);
    EXPECT_TRUE(capture.empty());
    backend::cu_mem_deallocate(retained.device, block);
}

TEST_F(CudaBackend, failed_push_leaves_the_callers_context_current) {
    QEL_REQUIRE_HOST_DRIVER();
    RetainedDevice retained;
    ASSERT_NE(retained.device, nullptr);
    ASSERT_EQ(CudaDriverLoader::cuCtxPushCurrent(retained.device->mContext), CUDA_SUCCESS);
    hostDriver->failOnce("cuCtxPushCurrent_v2", CUDA_ERROR_INVALID_CONTEXT);
    backend::cu_stream_synchronize(retained.device, nullptr);
    CUcontext popped = nullptr;
    EXPECT_EQ(CudaDriverLoader::cuCtxPopCurrent(&popped), CUDA_SUCCESS);
    EXPECT_EQ(popped, retained.device->mContext);
    EXPECT_EQ(CudaDriverLoader::cuCtxPopCurrent(&popped), CUDA_ERROR_INVALID_CONTEXT);  // nothing else was left
}

// The host-memory driver's copies: every device-side range must lie inside one live allocation
// or mapping, otherwise the copy is refused and writes nothing.
TEST_F(CudaHostDriver, copies_are_range_checked_and_refusals_write_nothing) {
    QEL_REQUIRE_HOST_DRIVER();
    RetainedDevice retained;
    ASSERT_NE(retained.device, nullptr);
    ASSERT_EQ(CudaDriverLoader::cuCtxPushCurrent(retained.device->mContext), CUDA_SUCCESS);
    CUdeviceptr a = 0, b = 0;
    ASSERT_EQ(CudaDriverLoader::cuMemAlloc(&a, 100), CUDA_SUCCESS);
    ASSERT_EQ(CudaDriverLoader::cuMemAlloc(&b, 100), CUDA_SUCCESS);
    EXPECT_EQ(a % 256, 0u);
    std::vector<uint8_t> host(200, 0x5A);

    enum Kind { HtoD, DtoH, DtoD, DtoDAsync };
    const struct {
        Kind kind;
        int64_t dstOffset, srcOffset;  // from a (destination) and b (source); host offsets for host sides
        size_t bytes;
        CUresult expected;
    } cases[] = {
        {HtoD, 0, 0, 100, CUDA_SUCCESS},
        {HtoD, 1, 0, 100, CUDA_ERROR_INVALID_VALUE},   // one byte past the end
        {HtoD, -1, 0, 4, CUDA_ERROR_INVALID_VALUE},    // starts before the block
        {HtoD, 100, 0, 1, CUDA_ERROR_INVALID_VALUE},   // starts at the end
        {HtoD, 50, 0, 0, CUDA_SUCCESS},                // nothing to copy
        {DtoH, 0, 0, 100, CUDA_SUCCESS},
        {DtoH, 0, 60, 41, CUDA_ERROR_INVALID_VALUE},
        {DtoD, 10, 10, 90, CUDA_SUCCESS},
        {DtoD, 10, 0, 91, CUDA_ERROR_INVALID_VALUE},   // destination overruns
        {DtoD, 0, 20, 81, CUDA_ERROR_INVALID_VALUE},   // source overruns
        {DtoDAsync, 0, 0, 100, CUDA_SUCCESS},
        {DtoDAsync, 0, 0, size_t(-1), CUDA_ERROR_INVALID_VALUE},  // no wrap-around
    };
    for (const auto& c : cases) {
        std::memset(reinterpret_cast<void*>(uintptr_t(a)), 0x11, 100);
        std::memset(reinterpret_cast<void*>(uintptr_t(b)), 0x22, 100);
        std::memset(host.data(), 0x33, host.size());
        const CUdeviceptr dst = CUdeviceptr(int64_t(a) + c.dstOffset);
        const CUdeviceptr src = CUdeviceptr(int64_t(b) + c.srcOffset);
        CUresult r = CUDA_ERROR_UNKNOWN;
        switch (c.kind) {
            case HtoD: r = CudaDriverLoader::cuMemcpyHtoD(dst, host.data(), c.bytes); break;
            case DtoH: r = CudaDriverLoader::cuMemcpyDtoH(host.data(), src, c.bytes); break;
            case DtoD: r = CudaDriverLoader::cuMemcpyDtoD(dst, src, c.bytes); break;
            case DtoDAsync: r = CudaDriverLoader::cuMemcpyDtoDAsync(dst, src, c.bytes, nullptr); break;
        }
        EXPECT_EQ(r, c.expected) << "case " << (&c - cases);
        if (r != CUDA_SUCCESS) {
            // Nothing moved anywhere.
            for (int i = 0; i < 100; ++i) {
                ASSERT_EQ(reinterpret_cast<uint8_t*>(uintptr_t(a))[i], 0x11) << "case " << (&c - cases);
                ASSERT_EQ(reinterpret_cast<uint8_t*>(uintptr_t(b))[i], 0x22) << "case " << (&c - cases);
            }
            for (uint8_t v : host) ASSERT_EQ(v, 0x33) << "case " << (&c - cases);
        }
    }
    // A freed block is no longer a valid range, and only a block's start can be freed.
    EXPECT_EQ(CudaDriverLoader::cuMemFree(b + 1), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(CudaDriverLoader::cuMemFree(b), CUDA_SUCCESS);
    EXPECT_EQ(CudaDriverLoader::cuMemcpyHtoD(b, host.data(), 1), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(CudaDriverLoader::cuMemFree(b), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(CudaDriverLoader::cuMemFree(a), CUDA_SUCCESS);
    CUcontext popped = nullptr;
    EXPECT_EQ(CudaDriverLoader::cuCtxPopCurrent(&popped), CUDA_SUCCESS);
    // Without a current context, context-scoped calls fail as on the real driver.
    EXPECT_EQ(CudaDriverLoader::cuMemAlloc(&a, 100), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(hostDriver->now().allocations, 0u);
}

// Shared device memory outlives the device record and the memory system that were current when it
// was made: it holds its own context retain, and only the last release frees anything.
TEST(CudaSharedMemory, last_release_frees_after_the_device_and_memory_system_are_gone) {
    QEL_REQUIRE_HOST_DRIVER();
    const QelHostDriverCounts before = hostDriver->now();
    CudaSharedMemory* shared = nullptr;
    {
        test::MemoryScope memory;
        CudaDevice* device = backend::retain_cuda_device(0u);
        ASSERT_NE(device, nullptr);
        shared = backend::cu_shared_allocate(device, 300);
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(backend::cu_shared_size(shared), 300u);
        backend::cu_shared_retain(shared);  // a second holder, as a frame tensor is
        backend::release_cuda_device(device);
    }
    // The memory is still the driver's and usable: the context is retained by the block itself.
    EXPECT_EQ(hostDriver->now().allocations, before.allocations + 1);
    EXPECT_EQ(hostDriver->now().primaryContextRetains, before.primaryContextRetains + 1);
    std::memset(reinterpret_cast<void*>(uintptr_t(backend::cu_shared_pointer(shared))), 0x5A, 300);
    backend::cu_shared_release(shared);
    EXPECT_EQ(hostDriver->now().allocations, before.allocations + 1);
    backend::cu_shared_release(shared);
    EXPECT_EQ(hostDriver->now(), before);
}

TEST_F(CudaBackend, device_memory_is_host_memory_on_the_host_driver) {
    QEL_REQUIRE_HOST_DRIVER();
    EXPECT_TRUE(backend::device_memory_is_host());
}
