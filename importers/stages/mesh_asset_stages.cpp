/*
 * Connects the asset system to the importers by storing function addresses in its operation table.
 * The top-level filler runs the mesh, model and splat fillers on one table, and the model filler
 * passes that table on to the USD filler. No import work happens here; the stored functions run
 * when they are called through the table.
 */
#include "importers/stages/mesh_asset_stages.h"

#include "importers/gltf_importer.h"
#include "importers/import_support.h"
#include "importers/mesh_normals.h"
#include "importers/mesh_welding.h"
#include "importers/meshlet_builder.h"
#include "importers/obj_importer.h"
#include "importers/stl_importer.h"
#include "importers/urdf_importer.h"
#include "importers/usd/usd_importer.h"
#include "importers/splats/stages/splat_asset_stages.h"

namespace qel {

void fill_mesh_import_ops(AssetImportOps& ops) {
    ops.smooth_mesh_normals = &smooth_mesh_normals;
    ops.compute_tangents = &compute_tangents;
    ops.build_meshlets = &build_meshlets;
    ops.create_box = &primitives::create_box;
    ops.create_sphere = &primitives::create_sphere;
    ops.create_plane = &primitives::create_plane;
    ops.create_cylinder = &primitives::create_cylinder;
    ops.create_capsule = &primitives::create_capsule;
    // Takes no table: this sets state on the primitives' side, so the effect of this filler
    // reaches beyond `ops`.
    primitives::set_default_material_fn(&create_default_material);
}

void fill_model_import_ops(AssetImportOps& ops) {
    ops.obj_load = &obj_importer::load;
    ops.obj_import = &obj_importer::import;
    ops.obj_import_material = &obj_importer::import_material;
    ops.stl_load = &stl_importer::load;
    ops.stl_import = &stl_importer::import;
    ops.gltf_load = &gltf_importer::load;
    ops.gltf_import = &gltf_importer::import;
    ops.gltf_import_material = &gltf_importer::import_material;
    ops.urdf_import = &urdf_importer::import;
    fill_usd_import_ops(ops);
}

void fill_import_ops(AssetImportOps& ops) {
    fill_mesh_import_ops(ops);
    fill_model_import_ops(ops);
    fill_splat_import_ops(ops);
}

}  // namespace qel
