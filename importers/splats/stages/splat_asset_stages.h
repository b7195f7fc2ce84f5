// The "sparse_grid" asset type (voxel light fields) and the splat slots of the asset system's
// importer table.
//
// A sparse-grid asset is named by its file's path. Its stages, run in order by the AssetDB:
//   read_stage          file -> VoxelLightField (refused unless consistent: D <= 3, depths
//                       <= 16, one depth per key, n * C SH triples)
//   build_octree_stage  VoxelLightField -> VoxelLightFieldOctree with eight-node children
//                       blocks (refused when the densities do not cover every corner)
//   compact_stage       the octree with only the existing children, depth first
// Each leaves its record as the payload, recorded with size 8. A failing stage frees what it
// holds itself (the database frees only the payload block). unload frees a Ready octree.
#pragma once

#include <cstdint>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/asset_import_ops.h"

namespace qel {

namespace vlf {
// Adds the three stages and the unload to the SparseGrid type of the AssetDB singleton.
void register_asset_type();
EAssetResult read_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult build_octree_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult compact_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult unload(const char* name, AssetEntry* entry);
}  // namespace vlf

// Puts ply_importer::import, spz_importer::import and vlf::register_asset_type into the table a
// module hands to startup_asset_system.
void fill_splat_import_ops(AssetImportOps& ops);

}  // namespace qel
