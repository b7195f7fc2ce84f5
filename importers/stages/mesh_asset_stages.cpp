#include "importers/stages/mesh_asset_stages.h"

#include "asset_system/db/asset_db.h"
#include "core/singleton.h"
#include "importers/mesh_normals.h"
#include "importers/mesh_welding.h"
#include "importers/meshlet_builder.h"
#include "importers/splats/stages/splat_asset_stages.h"

namespace qel {

primitives::DefaultMaterial create_default_material() {
    AssetDB* db = Singleton<AssetDB>::exists() ? Singleton<AssetDB>::get() : nullptr;
    if (db == nullptr) return {make_asset_id("default", EAssetType::Material), false};
    const DataBuffer empty{};
    const AssetId id = db->create_asset("default", EAssetType::Material, &empty, 0, /* loadNow= */ true);
    return {id, id != 0 && db->get_entry(id)->status == EAssetStatus::Ready};
}

void fill_mesh_import_ops(AssetImportOps& ops) {
    ops.smooth_mesh_normals = &smooth_mesh_normals;
    ops.compute_tangents = &compute_tangents;
    ops.build_meshlets = &build_meshlets;
    ops.create_box = &primitives::create_box;
    ops.create_sphere = &primitives::create_sphere;
    ops.create_plane = &primitives::create_plane;
    ops.create_cylinder = &primitives::create_cylinder;
    ops.create_capsule = &primitives::create_capsule;
    primitives::set_default_material_fn(&create_default_material);
}

void fill_import_ops(AssetImportOps& ops) {
    fill_mesh_import_ops(ops);
    fill_splat_import_ops(ops);
}

}  // namespace qel
