#include "python/renderer_module/renderer_runtime.h"

#include "asset_system/db/asset_import_ops.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/platform.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"
#include "core/string.h"
#include "core/string_cache.h"
#include "importers/stages/mesh_asset_stages.h"

namespace qel::renderer_module {

namespace {

struct EngineState {
    GPUBridge* owner = nullptr;  // the bridge whose startup made the state
    uint32_t cudaDeviceOrdinal = 0;
    CudaDevice* cudaDevice = nullptr;
};

EngineState gEngine;
// The importers the scene's load stages call: the mesh processing, primitives, mesh files, splats
// and URDF, filled once at start-up.
AssetImportOps gImportOps;

// Everything after the bridge: device, names, thread, leak check, memory system.
void tear_down_engine() {
    backend::release_cuda_device(gEngine.cudaDevice);
    Singleton<StringCache>::destroy();
    memory_globals::unregister_thread();
    if (!memory_globals::no_leaks()) QEL_REPORT("%s", kLeakMessage);
    memory_globals::shutdown();
    gEngine = EngineState{};
}

}  // namespace

bool startup(GPUBridge& bridge, const BridgeStartupParams& params, const char* resourcesOverride) {
    if (gEngine.owner != nullptr) {
        bridge.refuse_startup("Bridge already started, call shutdown first.");
        return false;
    }
    memory_globals::init(ESystemAllocatorType::Track);
    memory_globals::register_thread();
    Singleton<StringCache>::create(*memory_globals::default_allocator());

    BridgeStartupParams copy = params;
    gEngine.owner = &bridge;
    gEngine.cudaDeviceOrdinal = uint32_t(params.cudaDevice);
    // A device that cannot be retained is reported by the CUDA layer; the bridge then refuses its
    // CUDA work.
    gEngine.cudaDevice = backend::retain_cuda_device(gEngine.cudaDeviceOrdinal);
    copy.cudaDevice = uint64_t(uintptr_t(gEngine.cudaDevice));

    bool started = false;
    {
        ScratchScope scope;
        String directory(*scope.allocator());
        if (resourcesOverride != nullptr) {
            directory.append(resourcesOverride);
        } else {
            get_module_directory(directory);
            if (directory.length() == 0) directory.append(".");
            directory.append("/assets");
        }
        gImportOps = AssetImportOps{};
        fill_import_ops(gImportOps);
        started = bridge.startup(copy, directory.c_str(), &gImportOps);
    }
    if (!started) tear_down_engine();
    return started;
}

void shutdown(GPUBridge& bridge) {
    bridge.shutdown();
    if (gEngine.owner != &bridge) return;
    tear_down_engine();
}

bool engine_started() { return gEngine.owner != nullptr; }

uint32_t cuda_device_ordinal() { return gEngine.cudaDeviceOrdinal; }

}  // namespace qel::renderer_module
