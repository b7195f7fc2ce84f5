// The engine state every GPU module's start-up brings up around its native object, and its
// shutdown takes down again: the memory system (tracking), the calling thread's registration, the
// StringCache, and the retained CUDA device; plus the module's resources directory. Header-only,
// so that each module keeps its own copy with its own engine.
#pragma once

#include <cstdint>

#include "core/log.h"
#include "core/memory_globals.h"
#include "core/platform.h"
#include "core/singleton.h"
#include "core/string.h"
#include "core/string_cache.h"
#include "gpu/cuda_backend.h"

namespace qel::module_engine {

struct CudaSelection {
    uint32_t ordinal = 0;
    CudaDevice* device = nullptr;  // null when the device could not be retained (reported)
};

// Memory system, thread, StringCache, then the CUDA device of `ordinal`.
inline CudaSelection bring_up(uint32_t ordinal) {
    memory_globals::init(ESystemAllocatorType::Track);
    memory_globals::register_thread();
    Singleton<StringCache>::create(*memory_globals::default_allocator());
    return {ordinal, backend::retain_cuda_device(ordinal)};
}

// The reverse of bring_up, with the leak check reported as `leakMessage`.
inline void take_down(CudaSelection& cuda, const char* leakMessage) {
    backend::release_cuda_device(cuda.device);
    cuda = CudaSelection{};
    Singleton<StringCache>::destroy();
    memory_globals::unregister_thread();
    if (!memory_globals::no_leaks()) QEL_REPORT("%s", leakMessage);
    memory_globals::shutdown();
}

// `override` when given (tests), else the module's directory followed by "/assets" (empty when
// the module's directory cannot be found).
inline void resources_directory(String& directory, const char* override) {
    if (override != nullptr) {
        directory.append(override);
        return;
    }
    get_module_directory(directory);
    if (directory.length() == 0) directory.append(".");
    directory.append("/assets");
}

}  // namespace qel::module_engine
