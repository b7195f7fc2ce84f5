#include "python/renderer_module/renderer_runtime.h"

#include "asset_system/db/asset_import_ops.h"
#include "core/log.h"
#include "core/singleton.h"
#include "importers/stages/mesh_asset_stages.h"
#include "python/common/module_engine.h"

namespace qel::renderer_module {

namespace {

module_engine::OwnedEngine gEngine(kLeakMessage);
// The importers the scene's load stages call: the mesh processing, primitives, mesh files, splats
// and URDF, filled once at start-up.
AssetImportOps gImportOps;

}  // namespace

bool startup(GPUBridge& bridge, const BridgeStartupParams& params, const char* resourcesOverride) {
    if (gEngine.started()) {
        bridge.refuse_startup("Bridge already started, call shutdown first.");
        return false;
    }
    // A device that cannot be retained is reported by the CUDA layer; the bridge then refuses its
    // CUDA work.
    return gEngine.start(&bridge, uint32_t(params.cudaDevice), resourcesOverride,
                         [&](uint64_t cudaDevice, const char* resources) {
                             BridgeStartupParams copy = params;
                             copy.cudaDevice = cudaDevice;
                             gImportOps = AssetImportOps{};
                             fill_import_ops(gImportOps);
                             return bridge.startup(copy, resources, &gImportOps);
                         });
}

void shutdown(GPUBridge& bridge) {
    bridge.shutdown();
    gEngine.stop(&bridge);
}

bool engine_started() { return gEngine.started(); }

uint32_t cuda_device_ordinal() { return gEngine.cuda_ordinal(); }

}  // namespace qel::renderer_module
