/*
 * Wraps driver calls for device contexts, device memory, imported Vulkan memory and copies between
 * them. A typical wrapper checks its arguments, loads the driver, pushes the context its record
 * names, and sends each result through check_cuda_result, which logs a failure and turns it into a
 * bool. Multi-step wrappers undo their finished steps in reverse order when a later one fails, so
 * a failure returns no half-built record. Records of devices and imports come from the module's
 * default allocator, and an import keeps a pointer to its device record. Shared memory instead
 * holds its own context retain and a system-heap record, and lives by an atomic count.
 */
#include "gpu/cuda_backend.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "core/log.h"
#include "core/memory_globals.h"
#include "gpu/cuda_driver_loader.h"
#include "gpu/device_churn.h"
#include "gpu/driver_threads.h"

namespace qel::backend {

namespace {

constexpr const char* kCategory = "CUDA API";

// The caller text of a wrapper's n-th driver call, and the call text of an entry point: both are
// part of the failure report that users search for.
#define QEL_CUDA_CALLER(wrapper, step) wrapper "::<lambda_" #step ">::operator ()"
// Both texts are joined from literals at compile time: step 1 of backend::init_cuda gives
// "backend::init_cuda::<lambda_1>::operator ()" as the caller and "CudaDriverLoader::cuInit" as
// the call. Step and entry must therefore be written out as plain tokens, not passed as variables.
#define QEL_CUDA_CALL(entry) "CudaDriverLoader::" #entry

// Runs one driver call and checks it: CUDA_CHECK(wrapper text, step, entry, args...).
#define QEL_CUDA_CHECK(wrapper, step, entry, ...)                                                        \
    check_cuda_result(CudaDriverLoader::entry(__VA_ARGS__), QEL_CUDA_CALLER(wrapper, step), QEL_CUDA_CALL(entry), \
                      "", false)

// Around the CUDA driver calls that may make or release a Vulkan device of the driver's own (the
// host-memory driver makes one at its first import and releases it with the last primary
// context): no other driver call of the module is under way meanwhile (gpu/device_churn.h), and a
// device made there starts no rasteriser threads, as it never runs work.
struct CudaDriverChurn {
    // Declared before the thread setting, so it is constructed first and destroyed last: the
    // setting changes only while the churn section is held.
    DeviceChurn mChurn;
    ScopedDriverThreads mThreads{0};
};

// Makes a context current on this thread for one scope. Only a context that was really pushed is
// popped again, so a failed push never takes the caller's own context off the stack.
class ScopedContext {
public:
    // The result is kept rather than logged: if the push fails, the driver call that follows runs
    // in whatever context the thread has, and its own check reports any error.
    explicit ScopedContext(CUcontext context) : mPushed(CudaDriverLoader::cuCtxPushCurrent(context) == CUDA_SUCCESS) {}
    ~ScopedContext() {
        if (!mPushed) return;
        CUcontext popped = nullptr;
        CudaDriverLoader::cuCtxPopCurrent(&popped);
    }
    ScopedContext(const ScopedContext&) = delete;
    ScopedContext& operator=(const ScopedContext&) = delete;

private:
    bool mPushed;
};

// Falls back to an empty string, never null, because the result goes straight into a %s of the
// log.
const char* error_text(CUresult result) {
    const char* text = nullptr;
    if (CudaDriverLoader::cuGetErrorString(result, &text) != CUDA_SUCCESS || text == nullptr) return "";
    return text;
}

// Takes over the context retain that the caller has just made: it either ends up in the returned
// record or is released here, so callers need no cleanup when this returns null.
CudaDevice* make_device(CUdevice device, CUcontext context) {
    Allocator* allocator = memory_globals::default_allocator();
    CudaDevice* record = allocator ? allocator_new<CudaDevice>(*allocator) : nullptr;
    if (record == nullptr) {
        // Without a record nobody could release the context again.
        QEL_REPORT("CUDA API: Out of memory for the device record.");
        CudaDriverChurn churn;
        CudaDriverLoader::cuDevicePrimaryCtxRelease(device);
        return nullptr;
    }
    *record = CudaDevice{allocator, device, context};
    return record;
}

// The mapped range [offset, offset + size) lies inside the mapping.
bool inside_mapping(const CudaExternalMemory* memory, uint64_t size, uint64_t offset, const char* wrapper) {
    // Compares without adding offset and size, since that sum could wrap. With 100 bytes mapped,
    // offset 40 and size 60 pass because 60 <= 100 - 40, and size 61 fails. Offset 101 fails the
    // first test, which keeps the subtraction from going below zero.
    if (offset <= memory->mMappedSize && size <= memory->mMappedSize - offset) return true;
    QEL_REPORT("CUDA API: %s: %llu bytes at offset %llu exceed the mapped size %llu.", wrapper,
               (unsigned long long)size, (unsigned long long)offset, (unsigned long long)memory->mMappedSize);
    return false;
}

}  // namespace

bool check_cuda_result(CUresult result, const char* caller, const char* call, const char* detail, bool synchronize) {
    // With synchronize set, this blocks until the current context's work has finished, even if the
    // call itself failed, so that both states can be reported. Without it the kernel status counts
    // as success, and the report prints the driver's text for success.
    const CUresult kernel = synchronize ? CudaDriverLoader::cuCtxSynchronize() : CUDA_SUCCESS;
    if (result == CUDA_SUCCESS && kernel == CUDA_SUCCESS) return true;

    QEL_LOG_ERROR(kCategory, "Driver API ERROR:");
    // Only the call's own result selects this short report; it returns before the caller, call and
    // status lines are written.
    if (result == CUDA_ERROR_NOT_INITIALIZED) {
        QEL_LOG_ERROR(kCategory, "CUDA not initialized, call init_cuda().");
        return false;
    }
    QEL_LOG_ERROR(kCategory, "Caller: %s", caller ? caller : "");
    QEL_LOG_ERROR(kCategory, "Call:   %s, %s", call ? call : "", detail ? detail : "");
    QEL_LOG_ERROR(kCategory, "Launch status: %s", error_text(result));
    QEL_LOG_ERROR(kCategory, "Kernel status: %s", error_text(kernel));
    if (synchronize) QEL_REPORT("CUDA API: Generating assert to examine call stack.");
    return false;
}

bool init_cuda() {
    CudaDriverLoader::ensure_loaded();
    return QEL_CUDA_CHECK("backend::init_cuda", 1, cuInit, 0);
}

CudaDevice* retain_cuda_device(uint32_t ordinal) {
    CudaDriverLoader::ensure_loaded();
    // Starts as a marker value, so a driver that reports success without writing a device is
    // caught below, before a context is retained for it.
    CUdevice device = CUdevice(0xFFFFFFFF);
    if (!QEL_CUDA_CHECK("backend::retain_cuda_device", 1, cuDeviceGet, &device, int(ordinal))) return nullptr;
    if (device == CUdevice(0xFFFFFFFF)) return nullptr;
    CUcontext context = nullptr;
    if (!QEL_CUDA_CHECK("backend::retain_cuda_device", 2, cuDevicePrimaryCtxRetain, &context, device)) return nullptr;
    return make_device(device, context);
}

// Walks the devices until one has the wanted UUID, then retains its primary context. A device
// whose handle or UUID cannot be read is logged and skipped, so one bad device does not end the
// search.
CudaDevice* retain_cuda_device(const uint8_t* uuid, uint32_t count) {
    CudaDriverLoader::ensure_loaded();
    CUdevice chosen = CUdevice(0xFFFFFFFF);
    bool found = false;
    if (count != 0) {
        int deviceCount = 0;
        // The result is not checked: if the call fails and leaves the count at 0, the loop does
        // not run and the choice falls to device 0 below.
        CudaDriverLoader::cuDeviceGetCount(&deviceCount);
        for (int i = 0; i < deviceCount && !found; ++i) {
            CUdevice device = 0;
            if (!QEL_CUDA_CHECK("backend::retain_cuda_device", 1, cuDeviceGet, &device, i)) continue;
            CUuuid id;
            if (!QEL_CUDA_CHECK("backend::retain_cuda_device", 2, cuDeviceGetUuid, &id, device)) continue;
            // The length is tested before the comparison, so memcmp reads 16 bytes only from a
            // buffer declared to hold exactly that many. Any other nonzero count still walks all
            // devices but matches none.
            if (count == 16 && uuid != nullptr && std::memcmp(id.bytes, uuid, 16) == 0) {
                chosen = device;
                found = true;
            }
        }
    }
    // The driver is asked for device 0 only when nothing matched; after a match the && stops
    // before the call and the chosen device stays.
    if (!found && !QEL_CUDA_CHECK("backend::retain_cuda_device", 3, cuDeviceGet, &chosen, 0)) return nullptr;
    CUcontext context = nullptr;
    if (!QEL_CUDA_CHECK("backend::retain_cuda_device", 4, cuDevicePrimaryCtxRetain, &context, chosen)) return nullptr;
    return make_device(chosen, context);
}

void release_cuda_device(CudaDevice* device) {
    if (device == nullptr) return;
    CudaDriverLoader::ensure_loaded();
    {
        // The inner block ends the churn section as soon as the context is released, so it does
        // not cover the freeing of the record. The record goes whatever the driver returned.
        CudaDriverChurn churn;
        CudaDriverLoader::cuDevicePrimaryCtxRelease(device->mDevice);
    }
    allocator_delete(*device->mAllocator, device);
}

CUdeviceptr cu_mem_allocate(CudaDevice* device, uint32_t size) {
    if (size == 0) return 0;
    CudaDriverLoader::ensure_loaded();
    ScopedContext current(device->mContext);
    CUdeviceptr ptr = 0;
    if (!QEL_CUDA_CHECK("backend::cu_mem_allocate", 1, cuMemAlloc, &ptr, size)) {
        QEL_REPORT("CUDA API: Allocation failed.");
        // Resets the pointer in case the failed call wrote to it, so that 0 stays the one sign of
        // failure.
        ptr = 0;
    }
    return ptr;
}

void cu_mem_deallocate(CudaDevice* device, CUdeviceptr ptr) {
    if (ptr == 0) return;
    CudaDriverLoader::ensure_loaded();
    ScopedContext current(device->mContext);
    if (!QEL_CUDA_CHECK("backend::cu_mem_deallocate", 1, cuMemFree, ptr)) QEL_REPORT("CUDA API: Deallocation failed.");
}

// Works in three steps: import the descriptor, map a buffer from it, and make the record. Each
// failure path undoes exactly the steps before it, and who must release the descriptor changes
// once the import succeeds.
CudaExternalMemory* cu_import_external_memory(CudaDevice* device, int fd, uint64_t allocation_size, uint32_t mapped_size) {
    CudaDriverLoader::ensure_loaded();
    ScopedContext current(device->mContext);

    CUDA_EXTERNAL_MEMORY_HANDLE_DESC handleDesc;
    // Clears the handle union and the reserved fields too, so the driver sees no indeterminate
    // bytes.
    std::memset(&handleDesc, 0, sizeof handleDesc);
    handleDesc.type = CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
    handleDesc.handle.fd = fd;
    handleDesc.size = allocation_size;  // the Vulkan allocation's size, not the buffer's
    // Declares the memory a dedicated resource to the driver, so the Vulkan side has to export a
    // dedicated allocation.
    handleDesc.flags = CUDA_EXTERNAL_MEMORY_DEDICATED;
    CUexternalMemory external = nullptr;
    bool imported = false;
    {
        CudaDriverChurn churn;
        imported = QEL_CUDA_CHECK("backend::cu_import_external_memory", 1, cuImportExternalMemory, &external, &handleDesc);
    }
    if (!imported) {
        // The driver did not take the descriptor: it is still ours to close.
        if (fd >= 0) close(fd);
        return nullptr;
    }

    CUDA_EXTERNAL_MEMORY_BUFFER_DESC bufferDesc;
    std::memset(&bufferDesc, 0, sizeof bufferDesc);
    bufferDesc.offset = 0;
    // May be smaller than the allocation: a 1000-byte buffer in a 1024-byte allocation is imported
    // with 1024 and mapped with 1000. This size also becomes the limit that inside_mapping
    // enforces.
    bufferDesc.size = mapped_size;
    CUdeviceptr mapped = 0;
    if (!QEL_CUDA_CHECK("backend::cu_import_external_memory", 2, cuExternalMemoryGetMappedBuffer, &mapped, external,
                        &bufferDesc)) {
        // The import succeeded, so the driver owns the descriptor: destroying the import releases
        // both, and nothing is left behind.
        QEL_CUDA_CHECK("backend::cu_import_external_memory", 3, cuDestroyExternalMemory, external);
        return nullptr;
    }

    Allocator* allocator = memory_globals::default_allocator();
    CudaExternalMemory* record = allocator ? allocator_new<CudaExternalMemory>(*allocator) : nullptr;
    if (record == nullptr) {
        QEL_REPORT("CUDA API: Out of memory for the external memory record.");
        // Same order as in cu_destroy_external_memory: the mapping first, then the import it was
        // made from. The descriptor goes with the import, so no close follows.
        CudaDriverLoader::cuMemFree(mapped);
        CudaDriverLoader::cuDestroyExternalMemory(external);
        return nullptr;
    }
    *record = CudaExternalMemory{allocator, external, mapped, fd, device, mapped_size};
    return record;
}

void cu_destroy_external_memory(CudaExternalMemory* memory) {
    if (memory == nullptr) return;
    CudaDriverLoader::ensure_loaded();
    // Reads the context through the device record, so imports must be destroyed before
    // release_cuda_device frees that record.
    ScopedContext current(memory->mDevice->mContext);
    // A mapped buffer is a device allocation of its own and must be freed before the import goes;
    // the descriptor went to the driver with the import and is not closed here.
    QEL_CUDA_CHECK("backend::cu_destroy_external_memory", 1, cuMemFree, memory->mMapped);
    QEL_CUDA_CHECK("backend::cu_destroy_external_memory", 2, cuDestroyExternalMemory, memory->mExternalMemory);
    // Runs even if a driver call above failed, so the record is gone after this call in every
    // case. The context guard still pops correctly afterwards, as it keeps only its own flag.
    allocator_delete(*memory->mAllocator, memory);
}

bool cu_extmem_upload(CudaExternalMemory* memory, const void* src, uint32_t size) {
    // Checked before the driver is loaded. Size 0 passes the check and is handed on to the driver.
    if (!inside_mapping(memory, size, 0, "backend::cu_extmem_upload")) return false;
    CudaDriverLoader::ensure_loaded();
    ScopedContext current(memory->mDevice->mContext);
    return QEL_CUDA_CHECK("backend::cu_extmem_upload", 1, cuMemcpyHtoD, memory->mMapped, src, size);
}

bool cu_extmem_readback(CudaExternalMemory* memory, void* dst, uint32_t size) {
    if (!inside_mapping(memory, size, 0, "backend::cu_extmem_readback")) return false;
    CudaDriverLoader::ensure_loaded();
    ScopedContext current(memory->mDevice->mContext);
    return QEL_CUDA_CHECK("backend::cu_extmem_readback", 1, cuMemcpyDtoH, dst, memory->mMapped, size);
}

bool cuda_mem_copy_to_ext_mem(CUdeviceptr src, CudaExternalMemory* memory, uint32_t size, uint64_t offset) {
    if (!inside_mapping(memory, size, offset, "backend::cuda_mem_copy_to_ext_mem")) return false;
    CudaDriverLoader::ensure_loaded();
    ScopedContext current(memory->mDevice->mContext);
    // The mapped address is an integer, so the offset is added in bytes: offset 256 writes from
    // the 257th byte of the mapping on.
    return QEL_CUDA_CHECK("backend::cuda_mem_copy_to_ext_mem", 1, cuMemcpyDtoD, memory->mMapped + offset, src, size);
}

bool cuda_mem_copy_to_ext_mem_async(CUdeviceptr src, CudaExternalMemory* memory, uint64_t size, uint64_t offset,
                                    CUstream stream) {
    if (!inside_mapping(memory, size, offset, "backend::cuda_mem_copy_to_ext_mem_async")) return false;
    CudaDriverLoader::ensure_loaded();
    ScopedContext current(memory->mDevice->mContext);
    // Here src holds a host address, so it is turned back into a pointer and only the mapping is
    // passed as a driver address. The step number 2 tells this path from the ordinary one in a
    // failure report.
    if (CudaDriverLoader::host_memory_driver())
        return QEL_CUDA_CHECK("backend::cuda_mem_copy_to_ext_mem_async", 2, cuMemcpyHtoD, memory->mMapped + offset,
                              reinterpret_cast<const void*>(uintptr_t(src)), size);
    return QEL_CUDA_CHECK("backend::cuda_mem_copy_to_ext_mem_async", 1, cuMemcpyDtoDAsync, memory->mMapped + offset,
                          src, size, stream);
}

bool cuda_mem_copy_from_ext_mem_async(CudaExternalMemory* memory, CUdeviceptr dst, uint64_t size, uint64_t offset,
                                      CUstream stream) {
    if (!inside_mapping(memory, size, offset, "backend::cuda_mem_copy_from_ext_mem_async")) return false;
    CudaDriverLoader::ensure_loaded();
    ScopedContext current(memory->mDevice->mContext);
    // Mirror of the copy into the mapping: dst is the host side here, hence the device-to-host
    // entry.
    if (CudaDriverLoader::host_memory_driver())
        return QEL_CUDA_CHECK("backend::cuda_mem_copy_from_ext_mem_async", 2, cuMemcpyDtoH,
                              reinterpret_cast<void*>(uintptr_t(dst)), memory->mMapped + offset, size);
    return QEL_CUDA_CHECK("backend::cuda_mem_copy_from_ext_mem_async", 1, cuMemcpyDtoDAsync, dst,
                          memory->mMapped + offset, size, stream);
}

bool cu_extmem_copy_async(CudaExternalMemory* src, uint64_t srcOffset, CudaExternalMemory* dst, uint64_t dstOffset,
                          uint64_t size, CUstream stream) {
    if (!inside_mapping(src, size, srcOffset, "backend::cu_extmem_copy_async") ||
        !inside_mapping(dst, size, dstOffset, "backend::cu_extmem_copy_async"))
        return false;
    // Placed after the range checks, so an empty copy with a bad offset is still refused: offset
    // 101 in a 100-byte mapping returns false even for size 0.
    if (size == 0) return true;
    CudaDriverLoader::ensure_loaded();
    ScopedContext current(dst->mDevice->mContext);
    return QEL_CUDA_CHECK("backend::cu_extmem_copy_async", 1, cuMemcpyDtoDAsync, dst->mMapped + dstOffset,
                          src->mMapped + srcOffset, size, stream);
}

// Blocks the calling thread until the work queued on the stream is done. A failure is only logged,
// so the caller cannot learn of it from this call.
void cu_stream_synchronize(CudaDevice* device, CUstream stream) {
    CudaDriverLoader::ensure_loaded();
    ScopedContext current(device->mContext);
    QEL_CUDA_CHECK("backend::cu_stream_synchronize", 1, cuStreamSynchronize, stream);
}

bool device_memory_is_host() {
    CudaDriverLoader::ensure_loaded();
    return CudaDriverLoader::host_memory_driver();
}

}  // namespace qel::backend

namespace qel {

// Defined here and only declared in the header, so users reach the pointer and size through the
// accessors. It copies the device and context handles instead of pointing to a CudaDevice, whose
// record may be freed earlier.
struct CudaSharedMemory {
    std::atomic<uint32_t> references;
    CUdevice device;
    CUcontext context;
    CUdeviceptr pointer;
    uint64_t size;
};

}  // namespace qel

namespace qel::backend {

namespace {

// The records outlive the module's memory system, so they come from the system heap.
SystemAllocator gSharedRecordAllocator;

}  // namespace

CudaSharedMemory* cu_shared_allocate(CudaDevice* device, uint64_t size) {
    if (device == nullptr || size == 0) {
        QEL_REPORT("CUDA API: Shared allocation needs a device and a size.");
        return nullptr;
    }
    CudaDriverLoader::ensure_loaded();
    CUcontext context = nullptr;
    // A second retain of the same primary context, independent of the one in the device record; it
    // keeps the allocation alive after release_cuda_device.
    if (!QEL_CUDA_CHECK("backend::cu_shared_allocate", 1, cuDevicePrimaryCtxRetain, &context, device->mDevice))
        return nullptr;
    CUdeviceptr pointer = 0;
    {
        // The block pops the context before the failure path below can release it.
        ScopedContext current(context);
        if (!QEL_CUDA_CHECK("backend::cu_shared_allocate", 2, cuMemAlloc, &pointer, size)) pointer = 0;
    }
    // Null covers both a failed device allocation and a failed record allocation; the cleanup
    // tells them apart by the pointer, and frees device memory only if there is some.
    CudaSharedMemory* memory = pointer != 0 ? allocator_new<CudaSharedMemory>(gSharedRecordAllocator) : nullptr;
    if (memory == nullptr) {
        if (pointer != 0) {
            ScopedContext current(context);
            CudaDriverLoader::cuMemFree(pointer);
        }
        CudaDriverChurn churn;
        CudaDriverLoader::cuDevicePrimaryCtxRelease(device->mDevice);
        QEL_REPORT("CUDA API: Allocation failed.");
        return nullptr;
    }
    // Relaxed order is enough, because no other thread can see the record before it is returned.
    memory->references.store(1, std::memory_order_relaxed);
    memory->device = device->mDevice;
    memory->context = context;
    memory->pointer = pointer;
    memory->size = size;
    return memory;
}

CUdeviceptr cu_shared_pointer(const CudaSharedMemory* memory) { return memory != nullptr ? memory->pointer : 0; }

uint64_t cu_shared_size(const CudaSharedMemory* memory) { return memory != nullptr ? memory->size : 0; }

// The caller must already hold a reference, which keeps the count above zero during the call; a
// bare increment then needs no ordering.
void cu_shared_retain(CudaSharedMemory* memory) {
    if (memory != nullptr) memory->references.fetch_add(1, std::memory_order_relaxed);
}

void cu_shared_release(CudaSharedMemory* memory) {
    // fetch_sub returns the count before the decrement: 2 means another holder remains, 1 means
    // this was the last. Acquire-release order makes the other holders' earlier writes visible to
    // the thread that frees.
    if (memory == nullptr || memory->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    CudaDriverLoader::ensure_loaded();
    {
        // Memory is freed while its context is current, and the pop at the end of the block comes
        // before the retain is given up, since that release may destroy the context.
        ScopedContext current(memory->context);
        QEL_CUDA_CHECK("backend::cu_shared_release", 1, cuMemFree, memory->pointer);
    }
    {
        CudaDriverChurn churn;
        QEL_CUDA_CHECK("backend::cu_shared_release", 2, cuDevicePrimaryCtxRelease, memory->device);
    }
    allocator_delete(gSharedRecordAllocator, memory);
}

// Needs no device record: the driver is asked which context owns the destination address, so
// memory known only by its pointer can be filled.
bool cuda_mem_upload(CUdeviceptr dst, const void* src, uint32_t size) {
    CudaDriverLoader::ensure_loaded();
    CUcontext owner = nullptr;
    // The owning context is only a hint: when it cannot be found the copy runs in whatever
    // context is current and reports its own failure.
    CudaDriverLoader::cuPointerGetAttribute(&owner, CU_POINTER_ATTRIBUTE_CONTEXT, dst);
    ScopedContext current(owner);
    return QEL_CUDA_CHECK("backend::cuda_mem_upload", 1, cuMemcpyHtoD, dst, src, size);
}

}  // namespace qel::backend
