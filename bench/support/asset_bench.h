// The quiet engine with the asset system started on the real importers (no device, no cache), made
// once for the whole run of a benchmark program that loads files.
#pragma once

#include "asset_system/db/asset_system.h"
#include "importers/stages/mesh_asset_stages.h"
#include "support/engine_bench.h"

namespace qel::bench {

inline void ensure_asset_system() {
    static bool ready = [] {
        ensure_quiet_engine();
        AssetImportOps ops;
        fill_import_ops(ops);
        startup_asset_system(heap(), "res", nullptr, nullptr, &ops);
        return true;
    }();
    (void)ready;
}

}  // namespace qel::bench
