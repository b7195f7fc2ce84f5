// Test-only exports of the host-memory CUDA driver (libqel_cuda_host_driver.so).
//
// The host-memory driver stands in for the CUDA driver on machines without one. Besides the 21
// driver entry points it exports these three functions, which no engine code calls: tests find
// them with dlsym on the loaded driver to look at its bookkeeping and to reach failure paths
// that a working driver never takes.
#pragma once

#include <cstdint>

#include "gpu/cuda_driver_api.h"

extern "C" {

// What the driver holds right now.
struct QelHostDriverCounts {
    uint32_t allocations;            // cuMemAlloc blocks not yet freed
    uint32_t imports;                // external memory objects not yet destroyed
    uint32_t mappings;               // mapped buffers not yet freed (also after their import is gone)
    uint32_t ownedFds;               // file descriptors taken over by successful imports
    uint32_t primaryContextRetains;  // retain count of device 0's primary context
    uint32_t vulkanErrors;           // errors reported by the validation layer on the driver's own device
};

// Fills *counts under the driver's lock.
typedef void (*PFN_qelHostDriverTestCounts)(QelHostDriverCounts* counts);
// Marks the driver as not initialised: every call but cuInit and cuGetErrorString returns
// CUDA_ERROR_NOT_INITIALIZED until cuInit(0) runs.
typedef void (*PFN_qelHostDriverTestResetInit)(void);
// The next call of `entry_point` (its export name, "cuMemAlloc_v2") returns `result` without
// doing anything. Unknown names are ignored.
typedef void (*PFN_qelHostDriverTestFailOnce)(const char* entry_point, CUresult result);

}  // extern "C"

inline constexpr const char* kHostDriverTestCounts = "qel_host_driver_test_counts";
inline constexpr const char* kHostDriverTestResetInit = "qel_host_driver_test_reset_init";
inline constexpr const char* kHostDriverTestFailOnce = "qel_host_driver_test_fail_once";
