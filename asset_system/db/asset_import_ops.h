// AssetImportOps: the one table through which the asset stages reach the importers and the mesh
// processing (file readers, importers, material handlers, smoothing, tangents, meshlets,
// primitive builders, PLY/SPZ/URDF parsers).
//
// The asset system does not link the importers: the module's start-up hands a filled table to
// startup_asset_system, which copies it into the module's table below; tests hand it doubles. A
// slot left null fails the stage that needs it with InvalidData and an Error naming the
// operation ("AssetDB: obj_importer::load is not available for: <asset>"), so nothing reaches
// Ready with an empty payload.
//
// Slots are listed once, as an X-macro: X(slot, "operation", result, (parameters)). The
// operation text is the name the importers give the function; it is what the Error names.
#pragma once

#include <cstdint>

#include "asset_system/scene/asset_types.h"
#include "core/file.h"

namespace qel {

struct MeshAsset;
struct GaussianFieldData;
struct MaterialAsset;
struct SceneAsset;

#define QEL_ASSET_IMPORT_OPS(X)                                                                                     \
    /* Mesh files: the reader leaves its own object as the payload, the importer a MeshAsset. */                   \
    X(obj_load, "obj_importer::load", bool, (const char* path, const char* directory, DataBuffer* payload))         \
    X(obj_import, "obj_importer::import", bool, (const char* directory, bool convertAxis, DataBuffer* payload))     \
    X(stl_load, "stl_importer::load", bool, (const char* path, const char* directory, DataBuffer* payload))         \
    X(stl_import, "stl_importer::import", bool, (const char* directory, bool convertAxis, DataBuffer* payload))     \
    X(gltf_load, "gltf_importer::load", bool, (const char* path, const char* directory, DataBuffer* payload))       \
    X(gltf_import, "gltf_importer::import", bool,                                                                   \
      (const char* directory, bool forceConvertAxis, DataBuffer* payload))                                          \
    X(usd_load, "usd_importer::load", bool, (const char* path, const char* directory, DataBuffer* payload))         \
    X(usd_import, "usd_importer::import", bool, (const char* directory, bool forceConvertAxis, DataBuffer* payload)) \
    /* Material handlers of the prefixes "mtl:", "gltf:", "usd:". */                                                \
    X(obj_import_material, "obj_importer::import_material", bool,                                                   \
      (MaterialAsset * out, DataBuffer * data, const char* assetName, const char* rest))                            \
    X(gltf_import_material, "gltf_importer::import_material", bool,                                                 \
      (MaterialAsset * out, DataBuffer * data, const char* assetName, const char* rest))                            \
    X(usd_import_material, "usd_importer::import_material", bool,                                                   \
      (MaterialAsset * out, DataBuffer * data, const char* assetName, const char* rest))                            \
    /* Mesh processing, in place. */                                                                                \
    X(smooth_mesh_normals, "smooth_mesh_normals", void, (MeshAsset & mesh))                                         \
    X(compute_tangents, "compute_tangents", void, (MeshAsset & mesh))                                               \
    X(build_meshlets, "build_meshlets", void, (MeshAsset & mesh))                                                   \
    /* Primitive builders, each filling the empty mesh it is given. */                                              \
    X(create_box, "primitives::create_box", void, (MeshAsset & mesh, float size))                                   \
    X(create_sphere, "primitives::create_sphere", void, (MeshAsset & mesh, float radius, uint32_t segments))        \
    X(create_plane, "primitives::create_plane", void, (MeshAsset & mesh, float width, float depth))                 \
    X(create_cylinder, "primitives::create_cylinder", void,                                                         \
      (MeshAsset & mesh, float radius, float height, uint32_t segments))                                            \
    X(create_capsule, "primitives::create_capsule", void,                                                           \
      (MeshAsset & mesh, float radius, float height, uint32_t segments))                                            \
    /* Gaussian splats, appended to the record. */                                                                  \
    X(ply_import, "ply_importer::import", bool, (const uint8_t* data, uint32_t size, GaussianFieldData* field))     \
    X(spz_import, "spz_importer::import", bool, (const uint8_t* data, uint32_t size, GaussianFieldData* field))     \
    /* The splats a PLY header declares, from the file's first bytes (optional: without it the */                  \
    /* count is checked after the whole file is read). */                                                           \
    X(ply_splat_count, "ply_importer::splat_count", bool, (const uint8_t* data, uint32_t size, uint32_t* count))    \
    /* Robot descriptions, read into a scene's records. */                                                          \
    X(urdf_import, "urdf_importer::import", bool,                                                                   \
      (const char* text, uint32_t size, const char* baseDirectory, SceneAsset& scene))                              \
    /* Registration of the SparseGrid type (voxel light fields). */                                                 \
    X(vlf_register_asset_type, "vlf::register_asset_type", void, ())

struct AssetImportOps {
#define QEL_ASSET_IMPORT_SLOT(slot, operation, result, params) result(*slot) params = nullptr;
    QEL_ASSET_IMPORT_OPS(QEL_ASSET_IMPORT_SLOT)
#undef QEL_ASSET_IMPORT_SLOT
};

// The module's table: filled by startup_asset_system, emptied by shutdown_asset_system. Tests may
// change single slots while the asset system runs.
AssetImportOps& asset_import_ops();

// Logs the Error of an empty slot (category "ASSETDB") and returns InvalidData, for a stage to
// return: "AssetDB: <operation> is not available for: <asset name>".
EAssetResult report_missing_import_op(const char* operation, const char* assetName);

// The operation text of a slot: QEL_IMPORT_OP_NAME(obj_load) is "obj_importer::load".
#define QEL_IMPORT_OP_NAME(slot) ::qel::import_op_names::slot
namespace import_op_names {
#define QEL_ASSET_IMPORT_NAME(slot, operation, result, params) inline constexpr const char* slot = operation;
QEL_ASSET_IMPORT_OPS(QEL_ASSET_IMPORT_NAME)
#undef QEL_ASSET_IMPORT_NAME
}  // namespace import_op_names

}  // namespace qel
