/*
 * Loads the denoising library at run time and hands out its C functions as one table of pointers.
 * The first load_api call opens the library through open_library, then resolve_all looks up each
 * entry point by name. The outcome, good or bad, stays in load_api's statics, so later calls
 * return it without searching again.
 */
#include "renderer/denoise_library.h"

#include <dlfcn.h>

#include <mutex>

#include "core/memory_globals.h"
#include "core/platform.h"
#include "core/string.h"

namespace qel::oidn {

namespace {

// Fn is deduced from the Api member, so the symbol takes the signature declared there; dlsym
// itself checks only the name.
template <typename Fn>
bool resolve(void* library, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(dlsym(library, name));
    return out != nullptr;
}

// Every entry point, or false when one is missing.
bool resolve_all(void* library, Api& api) {
    // The chain stops at the first missing symbol and leaves the table partly filled, which
    // load_api then withholds.
    return resolve(library, "oidnNewDevice", api.newDevice) && resolve(library, "oidnCommitDevice", api.commitDevice) &&
           resolve(library, "oidnReleaseDevice", api.releaseDevice) &&
           resolve(library, "oidnRetainDevice", api.retainDevice) &&
           resolve(library, "oidnGetDeviceError", api.getDeviceError) &&
           resolve(library, "oidnNewSharedBuffer", api.newSharedBuffer) &&
           resolve(library, "oidnNewSharedBufferFromFD", api.newSharedBufferFromFD) &&
           resolve(library, "oidnReleaseBuffer", api.releaseBuffer) && resolve(library, "oidnNewFilter", api.newFilter) &&
           resolve(library, "oidnSetFilterImage", api.setFilterImage) &&
           resolve(library, "oidnSetFilterInt", api.setFilterInt) &&
           resolve(library, "oidnSetFilterBool", api.setFilterBool) &&
           resolve(library, "oidnCommitFilter", api.commitFilter) &&
           resolve(library, "oidnExecuteFilter", api.executeFilter) &&
           resolve(library, "oidnReleaseFilter", api.releaseFilter);
}

void* open_library() {
    String path(*memory_globals::default_allocator());
    get_module_directory(path);
    path.append("/");
    path.append(kPackageLibraryDirectory);
    path.append("/");
    path.append(kLibraryName);
    // RTLD_NOW makes unresolved dependencies fail here, so that the system copy is still tried.
    if (void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
    return dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

const Api* load_api() {
    static Api api;
    static bool loaded = false;
    static std::once_flag once;
    std::call_once(once, [] {
        void* library = open_library();
        // The library stays loaded for the process: its devices may still be released at exit.
        loaded = library != nullptr && resolve_all(library, api);
    });
    return loaded ? &api : nullptr;
}

}  // namespace qel::oidn
