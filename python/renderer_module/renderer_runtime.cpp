#include "python/renderer_module/renderer_runtime.h"

#include <cstdio>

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
        if (bridge.started()) {
            bridge.startup_refusal().refuse("Bridge already started, call shutdown first.");
        } else {
            bridge.startup_refusal().refuse("%s", kOneRenderer);
        }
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
    // Only the running bridge takes the engine down: a never-started bridge made where a running
    // one was freed without shutdown has its address, but not the engine.
    const bool running = bridge.started();
    bridge.shutdown();
    if (!running) return;
    // A description still holding its reference list keeps a block of the engine's allocator: the
    // leak report names them. The list stays readable (its allocator outlives the engine for it),
    // but its names, interned in the engine's StringCache, read back empty.
    // (On the stack: a block of the engine's allocator would itself count as a leak.)
    const uint32_t held = BridgeUpdateDesc::lists_held();
    char text[256] = "";
    if (held != 0)
        std::snprintf(text, sizeof(text),
                      " Still held: %u BridgeUpdateDesc reference list%s (delete %s before shutdown; node names read "
                      "from %s afterwards are '').",
                      held, held == 1 ? "" : "s", held == 1 ? "it" : "them", held == 1 ? "it" : "them");
    gEngine.stop(&bridge, text);
}

bool engine_started() { return gEngine.started(); }

uint32_t cuda_device_ordinal() { return gEngine.cuda_ordinal(); }

}  // namespace qel::renderer_module
