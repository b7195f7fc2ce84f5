// Shared pieces of the CUDA tests: the memory system for the whole program, access to the
// host-memory driver's test-only exports, and the driver's own error texts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "gpu/cuda_driver_api.h"
#include "gpu/cuda_host_driver/host_driver_test_api.h"

namespace qel::test {

// The test-only exports of the loaded host-memory driver, or null when the process runs on the
// real driver (then the tests that need them skip).
struct HostDriver {
    PFN_qelHostDriverTestCounts counts;
    PFN_qelHostDriverTestResetInit resetInit;
    PFN_qelHostDriverTestFailOnce failOnce;

    QelHostDriverCounts now() const {
        QelHostDriverCounts c{};
        counts(&c);
        return c;
    }
};
const HostDriver* host_driver();

// The loaded driver's text for a result, as cuGetErrorString gives it ("" when it gives none).
std::string driver_error_text(CUresult result);

// A captured error line of the CUDA backend.
inline std::string cuda_line(const std::string& text) { return "[ERROR][CUDA API] " + text; }

// Number of open file descriptors of this process.
int open_fd_count();

}  // namespace qel::test

#define QEL_REQUIRE_HOST_DRIVER()                                                        \
    const ::qel::test::HostDriver* hostDriver = ::qel::test::host_driver();              \
    if (hostDriver == nullptr) GTEST_SKIP() << "runs on the host-memory driver only"

inline bool operator==(const QelHostDriverCounts& a, const QelHostDriverCounts& b) {
    return a.allocations == b.allocations && a.imports == b.imports && a.mappings == b.mappings &&
           a.ownedFds == b.ownedFds && a.primaryContextRetains == b.primaryContextRetains &&
           a.vulkanErrors == b.vulkanErrors;
}
inline std::ostream& operator<<(std::ostream& os, const QelHostDriverCounts& c) {
    return os << "{allocations " << c.allocations << ", imports " << c.imports << ", mappings " << c.mappings
              << ", fds " << c.ownedFds << ", retains " << c.primaryContextRetains << ", vulkan errors "
              << c.vulkanErrors << "}";
}
