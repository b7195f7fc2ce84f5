// The mesh slots of the asset system's importer table, and the one filler a module calls.
//
// The asset system reaches the importers only through its AssetImportOps table; this layer,
// above both, puts the real functions into it. A module fills one table with fill_import_ops and
// hands it to startup_asset_system.
#pragma once

#include "asset_system/db/asset_import_ops.h"
#include "importers/primitives.h"

namespace qel {

// Puts smooth_mesh_normals, compute_tangents, build_meshlets and the five primitive builders into
// the table, and installs create_default_material (import_support.h) as the primitives'
// default-material function.
void fill_mesh_import_ops(AssetImportOps& ops);

// Puts the OBJ, STL and glTF readers and importers, the "mtl:" and "gltf:" material handlers and
// the URDF reader into the table.
void fill_model_import_ops(AssetImportOps& ops);

// Fills every slot the importers provide: the mesh processing and primitives, the mesh-file
// readers and their material handlers, the splat readers and the URDF reader. The USD slots stay
// empty (their stages fail with the missing operation's name).
void fill_import_ops(AssetImportOps& ops);

}  // namespace qel
