/*
 * Opens the CUDA driver library, or failing that the host-memory driver, and stores the address of
 * each export in the static function pointers through which the engine calls CUDA. ensure_loaded()
 * runs load() once; load() chooses the library, records the choice in sHostMemoryDriver and has
 * resolve() fill the slots one by one. The pointers are null until then, so ensure_loaded() must
 * return before the first call through them; after that no null check is needed, as a failed load
 * ends the process.
 */
#include "gpu/cuda_driver_loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "core/allocator.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/string.h"

namespace qel {

// These slots are zero-initialised before dynamic initialisers run, so a load started from another
// file's static constructor is not overwritten later.
PFN_cuInit CudaDriverLoader::cuInit;
PFN_cuCtxPushCurrent_v2 CudaDriverLoader::cuCtxPushCurrent;
PFN_cuCtxPopCurrent_v2 CudaDriverLoader::cuCtxPopCurrent;
PFN_cuCtxSynchronize CudaDriverLoader::cuCtxSynchronize;
PFN_cuGetErrorString CudaDriverLoader::cuGetErrorString;
PFN_cuDeviceGet CudaDriverLoader::cuDeviceGet;
PFN_cuDeviceGetCount CudaDriverLoader::cuDeviceGetCount;
PFN_cuDeviceGetUuid CudaDriverLoader::cuDeviceGetUuid;
PFN_cuDevicePrimaryCtxRetain CudaDriverLoader::cuDevicePrimaryCtxRetain;
PFN_cuDevicePrimaryCtxRelease_v2 CudaDriverLoader::cuDevicePrimaryCtxRelease;
PFN_cuImportExternalMemory CudaDriverLoader::cuImportExternalMemory;
PFN_cuExternalMemoryGetMappedBuffer CudaDriverLoader::cuExternalMemoryGetMappedBuffer;
PFN_cuDestroyExternalMemory CudaDriverLoader::cuDestroyExternalMemory;
PFN_cuMemcpyHtoD_v2 CudaDriverLoader::cuMemcpyHtoD;
PFN_cuMemcpyDtoH_v2 CudaDriverLoader::cuMemcpyDtoH;
PFN_cuMemAlloc_v2 CudaDriverLoader::cuMemAlloc;
PFN_cuMemFree_v2 CudaDriverLoader::cuMemFree;
PFN_cuMemcpyDtoD_v2 CudaDriverLoader::cuMemcpyDtoD;
PFN_cuMemcpyDtoDAsync_v2 CudaDriverLoader::cuMemcpyDtoDAsync;
PFN_cuStreamSynchronize CudaDriverLoader::cuStreamSynchronize;
PFN_cuPointerGetAttribute CudaDriverLoader::cuPointerGetAttribute;
bool CudaDriverLoader::sHostMemoryDriver = false;

namespace {

std::once_flag gLoadOnce;

// The host-memory driver from the directory of the module that contains this code.
void* load_host_driver() {
    SystemAllocator allocator;
    String path(allocator);
    get_module_directory(path);
    path.append("/");
    path.append(kHostDriverFileName);
    // RTLD_NOW makes an unresolvable function reference fail here instead of at a later call;
    // RTLD_LOCAL keeps the driver's cu* names from satisfying references in libraries loaded
    // afterwards.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) QEL_LOG_INFO("CUDA API", "%s not found: using the host-memory driver %s.", kCudaDriverFileName, path.c_str());
    return library;
}

// Fn is deduced from the slot, so the cast always fits the slot's type, but nothing checks that
// the export called name really has that signature.
template <typename Fn>
void resolve(void* library, Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(dlsym(library, name));
    if (slot == nullptr) {
        QEL_REPORT("CUDA API: Failed to load CUDA driver symbol: %s", name);
        std::exit(1);
    }
}

}  // namespace

// Completion of the call_once makes the pointer writes visible to every thread that returns from
// here, which is why later reads need no lock.
void CudaDriverLoader::ensure_loaded() { std::call_once(gLoadOnce, load); }

void CudaDriverLoader::load() {
    void* library = dlopen(kCudaDriverFileName, RTLD_NOW | RTLD_LOCAL);
    // Only a failed dlopen leads to the fallback: a libcuda.so.1 that opens but lacks an export
    // ends the process in resolve().
    if (library == nullptr) {
        library = load_host_driver();
        sHostMemoryDriver = library != nullptr;
    }
    if (library == nullptr) {
        QEL_REPORT("CUDA API: Failed to load NVIDIA CUDA driver library (%s).", kCudaDriverFileName);
        std::exit(1);
    }
    // Table order; the first missing export ends the process, later ones are not tried.
    resolve(library, cuInit, "cuInit");
    // dlsym matches the exact string, so the "_v2" that the slot's name drops must stay in the
    // export name.
    resolve(library, cuCtxPushCurrent, "cuCtxPushCurrent_v2");
    resolve(library, cuCtxPopCurrent, "cuCtxPopCurrent_v2");
    resolve(library, cuCtxSynchronize, "cuCtxSynchronize");
    resolve(library, cuGetErrorString, "cuGetErrorString");
    resolve(library, cuDeviceGet, "cuDeviceGet");
    resolve(library, cuDeviceGetCount, "cuDeviceGetCount");
    resolve(library, cuDeviceGetUuid, "cuDeviceGetUuid");
    resolve(library, cuDevicePrimaryCtxRetain, "cuDevicePrimaryCtxRetain");
    resolve(library, cuDevicePrimaryCtxRelease, "cuDevicePrimaryCtxRelease_v2");
    resolve(library, cuImportExternalMemory, "cuImportExternalMemory");
    resolve(library, cuExternalMemoryGetMappedBuffer, "cuExternalMemoryGetMappedBuffer");
    resolve(library, cuDestroyExternalMemory, "cuDestroyExternalMemory");
    resolve(library, cuMemcpyHtoD, "cuMemcpyHtoD_v2");
    resolve(library, cuMemcpyDtoH, "cuMemcpyDtoH_v2");
    resolve(library, cuMemAlloc, "cuMemAlloc_v2");
    resolve(library, cuMemFree, "cuMemFree_v2");
    resolve(library, cuMemcpyDtoD, "cuMemcpyDtoD_v2");
    resolve(library, cuMemcpyDtoDAsync, "cuMemcpyDtoDAsync_v2");
    resolve(library, cuStreamSynchronize, "cuStreamSynchronize");
    resolve(library, cuPointerGetAttribute, "cuPointerGetAttribute");
}

}  // namespace qel
