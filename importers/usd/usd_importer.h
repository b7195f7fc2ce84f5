// The USD importer as the asset stages reach it: one MeshAsset per stage (".usd", ".usda",
// ".usdc", ".usdz"), every renderable mesh prim baked into world space, meters and the engine's
// axes, one submesh per bound material, and the "usd:" material handler. OpenUSD is reached only
// through usd_stage.h; the processing is usd_mesh_import.h and usd_materials.h.
#pragma once

#include <cstdint>

#include "asset_system/db/asset_import_ops.h"
#include "core/allocator.h"
#include "core/file.h"
#include "importers/usd/usd_stage.h"

namespace qel {

// The load stage's payload: the open stage, until the import stage releases it.
struct UsdLoadPayload {
    Allocator* allocator = nullptr;
    usd_stage::PyRef stage;
};

// The initial data of a "usd:" material asset: the material to convert, valid while the asset
// loads (the importer creates it while its stage is open).
struct UsdMaterialHandle {
    void* material = nullptr;
};

namespace usd_importer {

// Whether the plugins "ar", "sdf", "usd", "usdGeom" and "usdShade" are present; computed once per
// process, logging "Missing USD plugin '%s': ..." (Error, "USD Importer") for each absent one.
bool check_plugins();

bool load(const char* path, const char* directory, DataBuffer* payload);
bool import(const char* directory, bool forced, DataBuffer* payload);
bool import_material(MaterialAsset* material, DataBuffer* payload, const char* name, const char* directory);

}  // namespace usd_importer

// Fills the USD slots of the importer table.
void fill_usd_import_ops(AssetImportOps& ops);

}  // namespace qel
