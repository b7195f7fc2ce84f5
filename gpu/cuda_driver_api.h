// The part of the CUDA driver's C ABI that the engine uses: handle types, result codes,
// the external-memory descriptors and the signatures of the 21 entry points.
//
// The driver is never linked: CudaDriverLoader resolves these entry points at run time, from
// "libcuda.so.1" or from our host-memory driver, which exports the same names. Everything here
// must match the driver's binary interface exactly (64-bit Linux): the struct layouts are pinned
// by static_asserts below. This header is plain C-compatible so that the host-memory driver can
// implement the same signatures.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Handles. A device is a 32-bit ordinal-like value; the others are opaque driver objects.
typedef int CUdevice;
typedef struct CuOpaqueContext* CUcontext;
typedef struct CuOpaqueStream* CUstream;
typedef struct CuOpaqueExternalMemory* CUexternalMemory;
typedef unsigned long long CUdeviceptr;

typedef struct {
    char bytes[16];
} CUuuid;

// Result codes (the subset the engine and the host-memory driver produce or test for).
typedef enum {
    CUDA_SUCCESS = 0,
    CUDA_ERROR_INVALID_VALUE = 1,
    CUDA_ERROR_OUT_OF_MEMORY = 2,
    CUDA_ERROR_NOT_INITIALIZED = 3,
    CUDA_ERROR_DEINITIALIZED = 4,
    CUDA_ERROR_NO_DEVICE = 100,
    CUDA_ERROR_INVALID_DEVICE = 101,
    CUDA_ERROR_INVALID_CONTEXT = 201,
    CUDA_ERROR_OPERATING_SYSTEM = 304,
    CUDA_ERROR_INVALID_HANDLE = 400,
    CUDA_ERROR_NOT_SUPPORTED = 801,
    CUDA_ERROR_UNKNOWN = 999,
} CUresult;

typedef enum {
    CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD = 1,
    CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32 = 2,
    CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_KMT = 3,
} CUexternalMemoryHandleType;

// The imported memory is a dedicated allocation (one buffer owns the whole allocation).
#define CUDA_EXTERNAL_MEMORY_DEDICATED 0x1

typedef struct {
    CUexternalMemoryHandleType type;
    union {
        int fd;
        struct {
            void* handle;
            const void* name;
        } win32;
        const void* nvSciBufObject;
    } handle;
    unsigned long long size;
    unsigned int flags;
    unsigned int reserved[16];
} CUDA_EXTERNAL_MEMORY_HANDLE_DESC;

typedef struct {
    unsigned long long offset;
    unsigned long long size;
    unsigned int flags;
    unsigned int reserved[16];
} CUDA_EXTERNAL_MEMORY_BUFFER_DESC;

typedef enum {
    CU_POINTER_ATTRIBUTE_CONTEXT = 1,
} CUpointer_attribute;

// Entry point signatures, in the loader's table order.
typedef CUresult (*PFN_cuInit)(unsigned int flags);
typedef CUresult (*PFN_cuCtxPushCurrent_v2)(CUcontext ctx);
typedef CUresult (*PFN_cuCtxPopCurrent_v2)(CUcontext* pctx);
typedef CUresult (*PFN_cuCtxSynchronize)(void);
typedef CUresult (*PFN_cuGetErrorString)(CUresult error, const char** text);
typedef CUresult (*PFN_cuDeviceGet)(CUdevice* device, int ordinal);
typedef CUresult (*PFN_cuDeviceGetCount)(int* count);
typedef CUresult (*PFN_cuDeviceGetUuid)(CUuuid* uuid, CUdevice device);
typedef CUresult (*PFN_cuDevicePrimaryCtxRetain)(CUcontext* pctx, CUdevice device);
typedef CUresult (*PFN_cuDevicePrimaryCtxRelease_v2)(CUdevice device);
typedef CUresult (*PFN_cuImportExternalMemory)(CUexternalMemory* ext_mem_out,
                                                const CUDA_EXTERNAL_MEMORY_HANDLE_DESC* desc);
typedef CUresult (*PFN_cuExternalMemoryGetMappedBuffer)(CUdeviceptr* dptr, CUexternalMemory ext_mem,
                                                         const CUDA_EXTERNAL_MEMORY_BUFFER_DESC* desc);
typedef CUresult (*PFN_cuDestroyExternalMemory)(CUexternalMemory ext_mem);
typedef CUresult (*PFN_cuMemcpyHtoD_v2)(CUdeviceptr dst, const void* src, size_t bytes);
typedef CUresult (*PFN_cuMemcpyDtoH_v2)(void* dst, CUdeviceptr src, size_t bytes);
typedef CUresult (*PFN_cuMemAlloc_v2)(CUdeviceptr* dptr, size_t bytes);
typedef CUresult (*PFN_cuMemFree_v2)(CUdeviceptr dptr);
typedef CUresult (*PFN_cuMemcpyDtoD_v2)(CUdeviceptr dst, CUdeviceptr src, size_t bytes);
typedef CUresult (*PFN_cuMemcpyDtoDAsync_v2)(CUdeviceptr dst, CUdeviceptr src, size_t bytes, CUstream stream);
typedef CUresult (*PFN_cuStreamSynchronize)(CUstream stream);
typedef CUresult (*PFN_cuPointerGetAttribute)(void* data, CUpointer_attribute attribute, CUdeviceptr ptr);

}  // extern "C"

static_assert(sizeof(CUdeviceptr) == 8 && sizeof(CUdevice) == 4 && sizeof(CUresult) == 4);
static_assert(sizeof(CUuuid) == 16);
static_assert(offsetof(CUDA_EXTERNAL_MEMORY_HANDLE_DESC, handle) == 8);
static_assert(offsetof(CUDA_EXTERNAL_MEMORY_HANDLE_DESC, size) == 24);
static_assert(offsetof(CUDA_EXTERNAL_MEMORY_HANDLE_DESC, flags) == 32);
static_assert(sizeof(CUDA_EXTERNAL_MEMORY_HANDLE_DESC) == 104);
static_assert(offsetof(CUDA_EXTERNAL_MEMORY_BUFFER_DESC, size) == 8);
static_assert(offsetof(CUDA_EXTERNAL_MEMORY_BUFFER_DESC, flags) == 16);
static_assert(sizeof(CUDA_EXTERNAL_MEMORY_BUFFER_DESC) == 88);
