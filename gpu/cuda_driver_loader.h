// CudaDriverLoader: the process-wide table of CUDA driver entry points, filled once at run time.
//
// The engine never links the CUDA libraries. The first caller of ensure_loaded() loads
// "libcuda.so.1"; on a machine without it, the project's host-memory driver
// (kHostDriverFileName, installed next to each GPU module) stands in. When neither loads, or a
// driver lacks one of the 21 entry points, the failure is reported and the process ends with exit
// code 1: nothing in the engine can run CUDA work without them. The driver is never unloaded.
//
// ensure_loaded() is safe from any thread; callers that arrive while the first call loads wait
// for it. After it returned, the entry points are read without a lock.
#pragma once

#include "gpu/cuda_driver_api.h"

namespace qel {

// File name of the host-memory driver, looked for in the directory of the module that holds this
// code.
inline constexpr const char* kHostDriverFileName = "libqel_cuda_host_driver.so";
inline constexpr const char* kCudaDriverFileName = "libcuda.so.1";

class CudaDriverLoader {
public:
    static void ensure_loaded();
    // True when the host-memory driver was loaded (after ensure_loaded()): device pointers are
    // then host addresses, and memory the process calls device memory (a CPU tensor's data, for
    // one) is plain host memory that the driver's own tables do not hold.
    static bool host_memory_driver() { return sHostMemoryDriver; }

    // Entry points, named after the driver's exports without their "_v2" suffix; filled in this
    // order by ensure_loaded().
    static PFN_cuInit cuInit;
    static PFN_cuCtxPushCurrent_v2 cuCtxPushCurrent;
    static PFN_cuCtxPopCurrent_v2 cuCtxPopCurrent;
    static PFN_cuCtxSynchronize cuCtxSynchronize;
    static PFN_cuGetErrorString cuGetErrorString;
    static PFN_cuDeviceGet cuDeviceGet;
    static PFN_cuDeviceGetCount cuDeviceGetCount;
    static PFN_cuDeviceGetUuid cuDeviceGetUuid;
    static PFN_cuDevicePrimaryCtxRetain cuDevicePrimaryCtxRetain;
    static PFN_cuDevicePrimaryCtxRelease_v2 cuDevicePrimaryCtxRelease;
    static PFN_cuImportExternalMemory cuImportExternalMemory;
    static PFN_cuExternalMemoryGetMappedBuffer cuExternalMemoryGetMappedBuffer;
    static PFN_cuDestroyExternalMemory cuDestroyExternalMemory;
    static PFN_cuMemcpyHtoD_v2 cuMemcpyHtoD;
    static PFN_cuMemcpyDtoH_v2 cuMemcpyDtoH;
    static PFN_cuMemAlloc_v2 cuMemAlloc;
    static PFN_cuMemFree_v2 cuMemFree;
    static PFN_cuMemcpyDtoD_v2 cuMemcpyDtoD;
    static PFN_cuMemcpyDtoDAsync_v2 cuMemcpyDtoDAsync;
    static PFN_cuStreamSynchronize cuStreamSynchronize;
    static PFN_cuPointerGetAttribute cuPointerGetAttribute;

private:
    static void load();
    static bool sHostMemoryDriver;
};

}  // namespace qel
