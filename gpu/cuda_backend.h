// CUDA access for the engine: retained devices, device memory, Vulkan buffer memory imported as a
// mapped CUDA buffer, and copies between host memory, device memory and imported memory.
//
// Every wrapper loads the driver on first use (CudaDriverLoader), makes the device's primary
// context current around its driver calls (pushed and popped on the calling thread), and checks
// each driver result with check_cuda_result, which logs failures under "CUDA API". Wrappers return
// false, null or 0 on failure; nothing here throws.
//
// The engine never initialises the driver: the host process must have done so (a CUDA-enabled
// PyTorch does); otherwise the first device call reports "CUDA not initialized, call init_cuda()."
//
// Ownership of imported memory: cu_import_external_memory always consumes the file descriptor it
// is given. After a successful import the driver owns it and releases it with the import; when the
// import itself fails the wrapper closes it; when the mapping fails after a successful import, the
// import is destroyed again (which releases the descriptor). Callers therefore never close it.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gpu/cuda_driver_api.h"

namespace qel {

// A retained CUDA device and its primary context.
struct CudaDevice {
    Allocator* mAllocator;
    CUdevice mDevice;
    CUcontext mContext;
};

// Vulkan buffer memory imported into CUDA and mapped as a device pointer.
struct CudaExternalMemory {
    Allocator* mAllocator;
    CUexternalMemory mExternalMemory;
    CUdeviceptr mMapped;
    int mFd;             // the descriptor that was imported; the driver's since the import, never closed here
    CudaDevice* mDevice;  // the device whose context every operation on this record uses
    uint64_t mMappedSize; // bytes mapped at mMapped; copies into or out of the mapping stay inside them
};

// Device memory shared by reference count (a frame handed out to Python, kept alive by each view
// of it). The record and its own retain of the device's primary context live outside the engine's
// memory system, so the memory stays valid after the CudaDevice record is released and the module
// has shut down; the last release frees it.
struct CudaSharedMemory;

namespace backend {

// Reports a failed driver call (and, with `synchronize`, a failed kernel found by
// cuCtxSynchronize) as five lines under "CUDA API"; true when both succeeded.
bool check_cuda_result(CUresult result, const char* caller, const char* call, const char* detail, bool synchronize);

// cuInit(0). The modules never call it; the host process initialises the driver.
bool init_cuda();

// Retains the primary context of the device at `ordinal`; null on failure.
CudaDevice* retain_cuda_device(uint32_t ordinal);
// Retains the device whose UUID equals the 16 given bytes, or device 0 when none does or when
// `count` is not 16; null on failure.
CudaDevice* retain_cuda_device(const uint8_t* uuid, uint32_t count);
// Releases the primary context and frees the record. Null does nothing.
void release_cuda_device(CudaDevice* device);

// Device memory. Size 0 returns 0 and pointer 0 does nothing, without loading the driver.
CUdeviceptr cu_mem_allocate(CudaDevice* device, uint32_t size);
void cu_mem_deallocate(CudaDevice* device, CUdeviceptr ptr);

// Imports `allocation_size` bytes of exported Vulkan memory (an opaque file descriptor, which
// this call always consumes: see above) and maps its first `mapped_size` bytes. Null on failure.
CudaExternalMemory* cu_import_external_memory(CudaDevice* device, int fd, uint64_t allocation_size, uint32_t mapped_size);
// Frees the mapping, destroys the import (which releases the descriptor) and frees the record.
// Null does nothing.
void cu_destroy_external_memory(CudaExternalMemory* memory);

// Copies between the mapped buffer and host or device memory; false on failure. A range beyond the
// mapped size is refused with a report before the driver is called.
bool cu_extmem_upload(CudaExternalMemory* memory, const void* src, uint32_t size);
bool cu_extmem_readback(CudaExternalMemory* memory, void* dst, uint32_t size);
bool cuda_mem_copy_to_ext_mem(CUdeviceptr src, CudaExternalMemory* memory, uint32_t size, uint64_t offset);
// Enqueued on `stream`; completion is the caller's (cu_stream_synchronize). `src` and `dst` are the
// caller's memory: with the host-memory driver they are host addresses outside the driver's tables,
// so the copy is one between host memory and the mapping (device_memory_is_host).
bool cuda_mem_copy_to_ext_mem_async(CUdeviceptr src, CudaExternalMemory* memory, uint64_t size, uint64_t offset,
                                    CUstream stream);
// `size` bytes of the mapping from `offset` to the caller's `dst`, the same way round.
bool cuda_mem_copy_from_ext_mem_async(CudaExternalMemory* memory, CUdeviceptr dst, uint64_t size, uint64_t offset,
                                      CUstream stream);
// The same from the start of the mapping.
inline bool cuda_mem_copy_from_ext_mem_async(CudaExternalMemory* memory, CUdeviceptr dst, uint64_t size,
                                             CUstream stream) {
    return cuda_mem_copy_from_ext_mem_async(memory, dst, size, 0, stream);
}
// `size` bytes from `src` at `srcOffset` to `dst` at `dstOffset`, two mappings of the same CUDA
// device (both ranges checked first), enqueued on `stream`.
bool cu_extmem_copy_async(CudaExternalMemory* src, uint64_t srcOffset, CudaExternalMemory* dst, uint64_t dstOffset,
                          uint64_t size, CUstream stream);

void cu_stream_synchronize(CudaDevice* device, CUstream stream);

// True when the loaded driver's device memory is host memory (the host-memory driver): memory
// handed out as device memory is then CPU memory to every other library, and memory that the
// process calls device memory is host memory. Loads the driver.
bool device_memory_is_host();

// Shared device memory of `size` bytes with one reference; null (reported) on failure or size 0.
CudaSharedMemory* cu_shared_allocate(CudaDevice* device, uint64_t size);
CUdeviceptr cu_shared_pointer(const CudaSharedMemory* memory);
uint64_t cu_shared_size(const CudaSharedMemory* memory);
// Reference counting; thread-safe. The last release frees the memory, the context retain and the
// record. Null does nothing.
void cu_shared_retain(CudaSharedMemory* memory);
void cu_shared_release(CudaSharedMemory* memory);

// Host to device copy in the context that owns `dst`.
bool cuda_mem_upload(CUdeviceptr dst, const void* src, uint32_t size);

}  // namespace backend

}  // namespace qel
