// Load stages and unload functions of the asset types built so far (binary files, primitives,
// meshes, gaussian fields, materials, samplers, camera profiles), the failing stage of the types
// still to come,
// and the sampler-name parser.
//
// Every stage has the AssetLoadStageFn shape and every unload the AssetUnloadFn shape (asset_db.h);
// payloads come from the database's allocator. Stages that need an importer or mesh operation
// call it through asset_import_ops(); an empty slot fails the stage (asset_import_ops.h).
// Messages use the category "ASSETDB" and end with the asset name.
#pragma once

#include <cstdint>

#include "asset_system/db/asset_db.h"
#include "core/string.h"
#include "core/vector.h"

namespace qel {

struct SamplerDesc;

// Load flags of Mesh assets (the stages use the type's flags ORed with the asset's).
enum class EMeshLoadFlags : uint32_t {
    SmoothNormals = 1,     // weld vertices and smooth normals after import
    ConvertAxis = 2,       // Z-up to Y-up; refused for glTF/GLB and USD files
    ForceConvertAxis = 4,  // convert for every file kind
};

// Load flags of Texture assets (texture_loaders.h).
enum class ETextureLoadFlags : uint32_t {
    GenerateMips = 1,
    NoMips = 2,
    Srgb = 4,
    InMemory = 8,  // the creator's encoded bytes are the initial data and stay the creator's
    ArmComposite = 16,
    Empty = 32,
};

// Frees the entry's payload block through the database's allocator and empties its data: the
// unload of binary, material and sampler assets, whose payload is one block.
EAssetResult unload_payload_block(const char* name, AssetEntry* entry);

namespace binary_loader {
void register_asset_type();
// Reads the whole file into the entry's data (also the first stage of gaussian fields).
EAssetResult read_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult unload(const char* name, AssetEntry* entry);
}  // namespace binary_loader

namespace primitive_loader {
void register_asset_type();
// "box", "sphere", "plane", "cylinder", "capsule" (exactly): the shape with tangents and meshlets.
EAssetResult build_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult unload(const char* name, AssetEntry* entry);
}  // namespace primitive_loader

namespace mesh_loader {
void register_asset_type();
EAssetResult load_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult import_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult smooth_normals_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult tangents_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult meshlets_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
// Frees the MeshAsset of a Ready entry (not its materials: they are the mesh's dependencies).
EAssetResult unload(const char* name, AssetEntry* entry);
}  // namespace mesh_loader

namespace gaussian_field_loader {
// Registers the stages; `splatLimit` is the most splats a file may hold (gaussian_splat_limit of
// the module's device; UINT32_MAX without one). Over it a file is refused: a PLY file from its
// header, before its body is read (the ply_splat_count slot; without it, after parsing).
void register_asset_type(uint32_t splatLimit = UINT32_MAX);
// Refuses a PLY file whose header declares more splats than the limit, else reads the whole file.
// A failure keeps its reason for gaussian_field_failure and logs nothing.
EAssetResult read_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult parse_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult unload(const char* name, AssetEntry* entry);
}  // namespace gaussian_field_loader

namespace material_loader {
void register_asset_type();
EAssetResult load_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult unload(const char* name, AssetEntry* entry);
}  // namespace material_loader

namespace sampler_loader {
void register_asset_type();
EAssetResult build_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult unload(const char* name, AssetEntry* entry);
}  // namespace sampler_loader

namespace camera_profile_loader {
void register_asset_type();
// Reads the file of the name without its ":<aspect>" suffix (a ':' followed only by digits and
// dots).
EAssetResult read_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
// Parses the profile, creates its lookup-table asset (beside the profile file unless absolute)
// and, for a lens with distortion and an aspect (the entry's flags as an f32) above 0, its
// distortion table texture "camera_disto_lut:<profile id in 16 hex digits>".
EAssetResult parse_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult unload(const char* name, AssetEntry* entry);
}  // namespace camera_profile_loader

// The length of a camera-profile asset name without its ":<aspect>" suffix.
uint32_t profile_path_length(const char* name);

// Registers the one failing stage of a type whose stages are not built yet (SparseGrid without
// its registration slot).
void register_pending_asset_type(EAssetType type);

// Sampler description of a name: filter linear, wrap on all axes, anisotropy 1, LOD 0 to 15,
// border (0, 0, 0, 1), then the "_"-separated keywords of the name in order ("default_sampler"
// keeps the defaults). An unknown keyword is logged (Warning, "Sampler Factory"); an empty one
// (two "_" in a row) is skipped.
void parse_sampler_name(const char* name, SamplerDesc& out);
// Appends the pieces of text between occurrences of the delimiter, empty pieces included; a
// text without it (or an empty delimiter) gives one piece, a null text none.
void split_string(const char* text, const char* delimiter, Vector<String>& out);

// The parent directory of a path: up to its last separator ('/' or '\\'), trailing separators
// removed ("/" for a file in the root); empty when the path has no directory part.
void parent_directory(const char* path, String& out);
// baseDir joined with name: a separator is inserted unless baseDir is empty or ends with one;
// an absolute name replaces baseDir.
void join_path(const char* baseDir, const char* name, String& out);

}  // namespace qel
