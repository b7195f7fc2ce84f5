// Load stages of Texture and LUT assets, the ARM composite, and the texture utilities beside
// them (lat-long to cube faces, cube-face directions).
//
// A texture goes read -> decode -> mips (ETextureLoadFlags in asset_loaders.h): the file's bytes,
// a creator's in-memory bytes (InMemory: never freed here), three source textures combined
// (ArmComposite, named "arm_m:" or "arm__:" and three 16-digit ids at characters 6, 23 and 40),
// or an empty record its creator fills (Empty). Every stage that leaves a TextureAsset sets the
// data size to its texel bytes plus the record's size. Messages use the category "ASSETDB".
#pragma once

#include <cstdint>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/texture_asset.h"

namespace qel {

struct ArmCombinData {
    TextureAsset* ao = nullptr;
    TextureAsset* roughness = nullptr;
    TextureAsset* metalness = nullptr;
    bool defaultMetallic = false;  // blue without a metalness source: 255 when set, else 0
};

namespace texture_loader {
void register_asset_type();
EAssetResult read_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult decode_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult mips_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
// Cache hooks: the serialised texture (texture_asset.h). cache_read fails (non-zero) when the
// bytes do not hold a whole texture, so the stages run instead.
int cache_read(const char* name, AssetEntry* entry);
int cache_write(const char* name, AssetEntry* entry);
EAssetResult unload(const char* name, AssetEntry* entry);
uint64_t source_stamp(const char* name, EAssetType type, uint32_t flags);
}  // namespace texture_loader

namespace lut_loader {
void register_asset_type();
// The asset name is the path of a ".cube" or ".smcube" file; its first table must be 3D, three
// channels of 32-bit floats. The payload is an RGBA32_Float Tex3D texture, alpha 1.
EAssetResult load_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult unload(const char* name, AssetEntry* entry);
}  // namespace lut_loader

// The sources of an ARM composite name (all three ids 0, or a source not Ready in RGBA8: 3).
EAssetResult parse_arm_reference(const char* name, ArmCombinData& out);
EAssetResult resolve_arm_source(AssetId id, TextureAsset*& out, const char* label, ETextureFormat expected);
// A Tex2D RGBA8 texture as large as the largest source: red from the occlusion's red, green from
// the roughness's green, blue from the metalness's blue (each 255 without its source, blue 255 or
// 0 by defaultMetallic), alpha 255; sources are sampled nearest.
EAssetResult combine_arm_textures(const ArmCombinData* data, TextureAsset& out);

// Six faces of width/2 from a lat-long image of format 16, 29 or 43 (others reported, 3).
EAssetResult cubemap_longlat_to_face_array(const TextureAsset& source, TextureAsset& out);
float3 cube_face_direction(uint32_t face, const float2& uv);
float2 direction_to_longlat(const float3& direction);

}  // namespace qel
