/*
 * Finds out which CUDA driver the process loaded and gives tests the host-memory driver's hooks,
 * driver error texts and a descriptor count for leak checks.
 */
#include "cuda/cuda_test_support.h"

#include <dirent.h>
#include <dlfcn.h>

#include "core/platform.h"
#include "core/string.h"
#include "gpu/cuda_driver_loader.h"

namespace qel::test {

const HostDriver* host_driver() {
    // Decided once, on the first call; later calls return the same answer, null included.
    static const HostDriver* driver = []() -> const HostDriver* {
        CudaDriverLoader::ensure_loaded();
        // RTLD_NOLOAD only yields a handle for a library already in the process, so this probe
        // cannot load the real driver.
        if (dlopen(kCudaDriverFileName, RTLD_NOW | RTLD_NOLOAD) != nullptr) return nullptr;
        SystemAllocator allocator;
        String path(allocator);
        get_module_directory(path);
        path.append("/");
        path.append(kHostDriverFileName);
        // The handle stays open, which keeps the function pointers below valid.
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (library == nullptr) return nullptr;
        static HostDriver api{
            reinterpret_cast<PFN_qelHostDriverTestCounts>(dlsym(library, kHostDriverTestCounts)),
            reinterpret_cast<PFN_qelHostDriverTestResetInit>(dlsym(library, kHostDriverTestResetInit)),
            reinterpret_cast<PFN_qelHostDriverTestFailOnce>(dlsym(library, kHostDriverTestFailOnce)),
        };
        return api.counts && api.resetInit && api.failOnce ? &api : nullptr;
    }();
    return driver;
}

std::string driver_error_text(CUresult result) {
    CudaDriverLoader::ensure_loaded();
    const char* text = nullptr;
    if (CudaDriverLoader::cuGetErrorString(result, &text) != CUDA_SUCCESS || text == nullptr) return "";
    return text;
}

int open_fd_count() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
        // With 0, 1 and 2 open, opendir adds a fourth entry, so 4 becomes 3.
        --count;  // the directory's own descriptor
    }
    return count;
}

}  // namespace qel::test
