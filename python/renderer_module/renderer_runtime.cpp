#include "python/renderer_module/renderer_runtime.h"

#include "asset_system/db/asset_import_ops.h"
#include "core/log.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"
#include "core/string.h"
#include "importers/stages/mesh_asset_stages.h"
#include "python/common/module_engine.h"

namespace qel::renderer_module {

namespace {

struct EngineState {
    GPUBridge* owner = nullptr;  // the bridge whose startup made the state
    module_engine::CudaSelection cuda;
};

EngineState gEngine;
// The importers the scene's load stages call: the mesh processing, primitives, mesh files, splats
// and URDF, filled once at start-up.
AssetImportOps gImportOps;

// Everything after the bridge: device, names, thread, leak check, memory system.
void tear_down_engine() {
    module_engine::take_down(gEngine.cuda, kLeakMessage);
    gEngine = EngineState{};
}

}  // namespace

bool startup(GPUBridge& bridge, const BridgeStartupParams& params, const char* resourcesOverride) {
    if (gEngine.owner != nullptr) {
        bridge.refuse_startup("Bridge already started, call shutdown first.");
        return false;
    }
    BridgeStartupParams copy = params;
    gEngine.owner = &bridge;
    // A device that cannot be retained is reported by the CUDA layer; the bridge then refuses its
    // CUDA work.
    gEngine.cuda = module_engine::bring_up(uint32_t(params.cudaDevice));
    copy.cudaDevice = uint64_t(uintptr_t(gEngine.cuda.device));

    bool started = false;
    {
        ScratchScope scope;
        String directory(*scope.allocator());
        module_engine::resources_directory(directory, resourcesOverride);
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

uint32_t cuda_device_ordinal() { return gEngine.cuda.ordinal; }

}  // namespace qel::renderer_module
