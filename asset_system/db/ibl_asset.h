// Environment maps (IBL assets): the payload record and the load stages. A file is read and
// decoded, turned on the GPU by the TextureProcessor into a square radiance chain, then its CDF,
// prefiltered chain and diffuse SH are derived. The radiance and prefiltered maps are Texture
// assets "ibl_rad:%016llX" and "ibl_pre:%016llX" (the IBL asset's id), created Empty while the
// IBL asset loads, so they are its dependencies and go with it. The entry's own flags hold the
// environment map's EEnvMapLayout: lat-long and Column (six square faces stacked top to bottom)
// are built, other layouts fail. Messages use the category "ASSETDB".
#pragma once

#include <cstdint>

#include "asset_system/db/asset_db.h"
#include "core/vector.h"

namespace qel {

struct IBLAsset {
    explicit IBLAsset(Allocator& owner) : allocator(&owner), cdf(owner), sh(owner) {}

    Allocator* allocator;  // owns the record and its vectors
    AssetId radiance = 0;
    AssetId prefiltered = 0;
    uint32_t cdfMipLevel = 0;
    // The radiance and prefiltered maps and the SH hold radiance x 2^-scaleExponent (a map beyond
    // the half range, decode_environment_image; 0 otherwise); the CDF's probabilities are the
    // same at any scale, its mean bin weight is scaled too.
    uint32_t scaleExponent = 0;
    Vector<uint8_t> cdf;  // 34960 bytes (shaders/include/ibl_mapping.glsl)
    Vector<uint8_t> sh;   // 54 bytes: nine coefficients of three halves
};

namespace ibl_loader {
void register_asset_type();
EAssetResult read_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult decode_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult build_radiance_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult process_stage(const char* name, AssetEntry* entry, uint32_t typeFlags);
EAssetResult unload(const char* name, AssetEntry* entry);
}  // namespace ibl_loader

}  // namespace qel
