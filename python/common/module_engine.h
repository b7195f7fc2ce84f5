// The engine state every GPU module's start-up brings up around its native object, and its
// shutdown takes down again: the memory system (tracking), the calling thread's registration, the
// StringCache, and the retained CUDA device; plus the module's resources directory. Header-only,
// so that each module keeps its own copy with its own engine.
#pragma once

#include <cstdint>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/log.h"
#include "core/memory_globals.h"
#include "core/platform.h"
#include "core/scratch_scope.h"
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

// The reverse of bring_up, with the leak check reported as `leakMessage` followed by `held` (what
// the module knows to be still held, or "").
inline void take_down(CudaSelection& cuda, const char* leakMessage, const char* held = "") {
    backend::release_cuda_device(cuda.device);
    cuda = CudaSelection{};
    Singleton<StringCache>::destroy();
    memory_globals::unregister_thread();
    if (!memory_globals::no_leaks()) QEL_REPORT("%s%s", leakMessage, held);
    memory_globals::shutdown();
#if defined(__GLIBC__)
    // The driver's threads leave what they freed in glibc's per-thread arenas, which keep it
    // resident; give those free pages back (no allocator setting changes).
    malloc_trim(0);
#endif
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

// The engine state of one module, made by the start-up of one native object (its owner) and taken
// down by that object's shutdown, or at once when its start-up fails.
class OwnedEngine {
public:
    // `leakMessage`: what the leak check at take-down reports.
    constexpr explicit OwnedEngine(const char* leakMessage) : mLeakMessage(leakMessage) {}
    OwnedEngine(const OwnedEngine&) = delete;
    OwnedEngine& operator=(const OwnedEngine&) = delete;

    bool started() const { return mOwner != nullptr; }
    uint32_t cuda_ordinal() const { return mCuda.ordinal; }

    // Brings the engine up for `owner` with the CUDA device of `cudaOrdinal` and calls
    // start(cudaDevice, resourcesDirectory), the device as the integer the start-up parameters
    // carry (0 when it could not be retained). When start returns false the engine is taken down
    // again. The caller refuses a second start-up first (started()).
    template <typename Start>
    bool start(const void* owner, uint32_t cudaOrdinal, const char* resourcesOverride, Start&& start) {
        mOwner = owner;
        mCuda = bring_up(cudaOrdinal);
        bool started = false;
        {
            ScratchScope scope;  // gone before a take-down checks for leaks
            String directory(*scope.allocator());
            resources_directory(directory, resourcesOverride);
            started = start(uint64_t(uintptr_t(mCuda.device)), directory.c_str());
        }
        if (!started) stop(owner);
        return started;
    }

    // Takes the engine down when `owner` made it; nothing otherwise. `held`: appended to the leak
    // report, naming what the module knows to be still held.
    void stop(const void* owner, const char* held = "") {
        if (mOwner == nullptr || mOwner != owner) return;
        take_down(mCuda, mLeakMessage, held);
        mOwner = nullptr;
    }

private:
    const char* mLeakMessage;
    const void* mOwner = nullptr;
    CudaSelection mCuda;
};

}  // namespace qel::module_engine
