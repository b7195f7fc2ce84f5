// Scene assets: the stages that read a scene file (scene JSON or URDF) into a SceneAsset and turn
// every file reference of its records into an asset of the right type, created while the scene
// loads so that it holds them as dependencies. After loading the reference fields hold AssetIds
// (a light field of an unknown type keeps its StringId).
//
// References resolve to paths: "internal:" against the resources directory (a reference leaving
// it is refused), relative ones against the scene's directory joined with its root folder (an
// absolute root folder is the base itself), absolute ones as they are; every path is brought to
// its normal form before it names an asset. A sub-scene that is loading already (the scene itself
// or one that includes it) is refused with a warning and its reference becomes 0.
#pragma once

#include <cstdint>

#include "asset_system/db/asset_db.h"
#include "asset_system/scene/scene_records.h"
#include "core/string.h"

namespace qel {

namespace scene_loader {
void register_asset_type();
EAssetResult read_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult parse_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult unload(const char* name, AssetEntry* entry);
}  // namespace scene_loader

// The path of a reference in its normal form. False (Warning, "ASSETDB") for an "internal:"
// reference that leaves the resources directory; `out` is empty then.
bool resolve_asset_reference(const char* reference, const char* base, String& out);

// The base of a scene's relative references: sceneDir "/" rootFolder, or the root folder itself
// when it is absolute.
void scene_reference_base(const SceneAsset& scene, const char* sceneDir, String& out);

// Creates the referenced assets of all records: instances, camera profiles, environment maps,
// light fields, in this order.
void create_scene_assets(SceneAsset& scene, const char* sceneDir, uint32_t sceneFlags);
void create_instance_assets(SceneAsset& scene, const char* base, uint32_t sceneFlags);
void create_camera_profile_assets(SceneAsset& scene, const char* base);
void create_environment_assets(SceneAsset& scene, const char* base);
void create_light_field_assets(SceneAsset& scene, const char* base);

}  // namespace qel
