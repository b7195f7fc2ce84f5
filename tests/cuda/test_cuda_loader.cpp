// The driver loader's process-ending failures and the wrappers that must not load the driver,
// each in a child process (the loader runs once per process).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "gpu/cuda_driver_loader.h"
#include "support/capture_logger.h"
#include "support/run_process.h"

using namespace qel;

namespace {

bool real_driver_installed() {
    void* library = dlopen(kCudaDriverFileName, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) dlclose(library);
    return library != nullptr;
}

}  // namespace

TEST(CudaDriverLoader, missing_library_ends_the_process_with_code_1) {
    if (real_driver_installed()) GTEST_SKIP() << "libcuda.so.1 is installed on this machine";
    // The probe's directory has no host-memory driver either.
    const auto result = test::run_process(QEL_TEST_PROBE, {"load"});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find(test::assert_line("CUDA API: Failed to load NVIDIA CUDA driver library (libcuda.so.1).")),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("loaded\n"), std::string::npos) << result.output;
}

TEST(CudaDriverLoader, missing_entry_point_ends_the_process_with_code_1) {
    // A "libcuda.so.1" that stops after cuDeviceGet, found first through the library path.
    const auto result =
        test::run_process(QEL_TEST_PROBE, {"load"}, {std::string("LD_LIBRARY_PATH=") + QEL_TEST_PARTIAL_DRIVER_DIR});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find(test::assert_line("CUDA API: Failed to load CUDA driver symbol: cuDeviceGetCount") + "\n"),
              std::string::npos)
        << result.output;
    // Only the first missing export is reported; the later ones are not tried.
    EXPECT_EQ(result.output.find("symbol"), result.output.rfind("symbol")) << result.output;
    EXPECT_EQ(result.output.find("loaded\n"), std::string::npos) << result.output;
}

TEST(CudaDriverLoader, empty_allocation_and_null_free_do_not_load_the_driver) {
    const auto result = test::run_process(QEL_TEST_PROBE, {"no-load"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "pointer 0, driver not loaded\n");
}
