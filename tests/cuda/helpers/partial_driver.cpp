// A driver library that exports only the first entry points of the loader's table, up to and
// including cuDeviceGet: the loader must stop at cuDeviceGetCount and report nothing after it.
#include "gpu/cuda_driver_api.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT CUresult cuInit(unsigned int) { return CUDA_SUCCESS; }
EXPORT CUresult cuCtxPushCurrent_v2(CUcontext) { return CUDA_SUCCESS; }
EXPORT CUresult cuCtxPopCurrent_v2(CUcontext*) { return CUDA_SUCCESS; }
EXPORT CUresult cuCtxSynchronize(void) { return CUDA_SUCCESS; }
EXPORT CUresult cuGetErrorString(CUresult, const char**) { return CUDA_SUCCESS; }
EXPORT CUresult cuDeviceGet(CUdevice*, int) { return CUDA_SUCCESS; }
