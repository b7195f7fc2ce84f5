// Child process for the tests whose effects last for the whole process (the driver loads once,
// a loaded RenderDoc stays). It is built into a directory of its own, where no host-memory
// driver sits next to it.
//   cuda_probe load             loads the driver; prints "loaded" and exits 0 when that worked
//   cuda_probe no-load          calls the wrappers that must not load the driver, then prints
//                               whether a driver library is in the process
//   cuda_probe external-memory [library]
//                               loads `library` first when given, opens a device and prints
//                               whether it can share memory with CUDA
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "core/memory_globals.h"
#include "gpu/cuda_backend.h"
#include "gpu/cuda_driver_loader.h"
#include "gpu/graphics_api.h"

int main(int argc, char** argv) {
    using namespace qel;
    if (argc == 2 && std::strcmp(argv[1], "load") == 0) {
        CudaDriverLoader::ensure_loaded();
        std::printf("loaded\n");
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "no-load") == 0) {
        const CUdeviceptr ptr = backend::cu_mem_allocate(nullptr, 0);
        backend::cu_mem_deallocate(nullptr, 0);
        const bool loaded = dlopen(kCudaDriverFileName, RTLD_NOW | RTLD_NOLOAD) != nullptr ||
                            dlopen(kHostDriverFileName, RTLD_NOW | RTLD_NOLOAD) != nullptr ||
                            CudaDriverLoader::cuInit != nullptr;
        std::printf("pointer %llu, driver %s\n", (unsigned long long)ptr, loaded ? "loaded" : "not loaded");
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "external-memory") == 0) {
        if (argc == 3 && dlopen(argv[2], RTLD_NOW | RTLD_GLOBAL) == nullptr) return 3;
        memory_globals::init(ESystemAllocatorType::Track);
        memory_globals::register_thread();
        GraphicsAPI::set_backend(EGraphicsAPI::Vulkan);
        GraphicsDevice* device = GraphicsAPI::create_device(EDeviceSelection::Best, 0);
        if (device == nullptr) return 4;
        const bool shared = GraphicsAPI::has_device_features(device, EDeviceFeature::ExternalMemory);
        GraphicsAPI::destroy_device(device);
        GraphicsAPI::unset_backend();
        memory_globals::unregister_thread();
        memory_globals::shutdown();
        std::printf("external memory %s\n", shared ? "on" : "off");
        return 0;
    }
    return 2;
}
