// Camera-profile stages: the profile file, its lookup-table asset and its distortion table.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/lens_distortion.h"
#include "asset_system/db/texture_asset.h"
#include "asset_system/scene/camera_profile.h"
#include "core/log.h"
#include "core/path.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"

namespace qel {

namespace {

constexpr const char* kCategory = "ASSETDB";

// Has no null test, so everything here may run only while the database singleton exists.
AssetDB& db() { return *Singleton<AssetDB>::get(); }

}  // namespace

// Only the last colon is looked at, so "cams/a.json:1.78" gives 11, the length of "cams/a.json".
// In "C:/cams/a.json" the colon is followed by a slash, so the whole length is returned, as it is
// for a name that ends in a colon.
uint32_t profile_path_length(const char* name) {
    const char* colon = std::strrchr(name, ':');
    if (colon == nullptr || colon[1] == 0) return uint32_t(std::strlen(name));
    for (const char* c = colon + 1; *c != 0; ++c) {
        if (std::strchr("0123456789.", *c) == nullptr) return uint32_t(std::strlen(name));
    }
    return uint32_t(colon - name);
}

namespace camera_profile_loader {

// Leaves the raw file bytes in entry->data, where parse_stage expects them.
EAssetResult read_stage(const char* name, AssetEntry* entry, uint32_t) {
    ScratchScope scope;
    String path(*scope.allocator(), name, profile_path_length(name));
    const EFileResult read = read_file_to_buffer(path.c_str(), entry->data, db().allocator());
    if (read != EFileResult::Success) {
        QEL_LOG_WARNING(kCategory, "Failed to read the camera profile %s: %s.", path.c_str(), file_result_reason(read));
    }
    return file_result_to_asset_result(read);
}

// Builds the profile beside the file bytes and swaps it into the entry only at the end, so each
// failure return leaves entry->data as it was.
EAssetResult parse_stage(const char* name, AssetEntry* entry, uint32_t) {
    if (entry->data.data == nullptr || entry->data.size == 0) {
        QEL_LOG_ERROR(kCategory, "No file content buffer for camera profile: %s", name);
        return EAssetResult::InvalidData;
    }
    CameraProfileAsset* profile = allocator_new<CameraProfileAsset>(db().allocator());
    if (profile == nullptr) return EAssetResult::OutOfMemory;
    ScratchScope scope;
    const String path(*scope.allocator(), name, profile_path_length(name));
    if (!parse_camera_profile_json(TextSpan{static_cast<const char*>(entry->data.data), entry->data.size}, *profile,
                                   path.c_str())) {
        // Said by the reader, with the file and the reason.
        allocator_delete(db().allocator(), profile);
        return EAssetResult::InvalidData;
    }

    // lutURI changes its meaning here: the parser leaves the id of a string, and after this block
    // it holds the id of a Ready LUT asset or 0. The string must therefore be looked up before the
    // field is overwritten.
    if (profile->colorManagement.lutURI != 0) {
        // A relative table path sits beside the profile file; a profile named without a
        // directory leaves the text as it is.
        ScratchScope scope;
        String path(*scope.allocator());
        String directory(*scope.allocator());
        String profilePath(*scope.allocator(), name, profile_path_length(name));
        parent_directory(profilePath.c_str(), directory);
        join_path(directory.c_str(), lookup_string(profile->colorManagement.lutURI), path);
        const DataBuffer empty{};
        const AssetId lut = db().create_asset(path.c_str(), EAssetType::LUT, &empty, 0, /* loadNow= */ true);
        const AssetEntry* table = lut != 0 ? db().get_entry(lut) : nullptr;
        if (table != nullptr && table->status == EAssetStatus::Ready) {
            profile->colorManagement.lutURI = lut;
        } else {
            // A table that cannot be read would grade through the texture manager's black fallback:
            // the profile keeps no table instead, so its cameras grade as the shading notes say of a
            // camera without one (the colour clamped).
            QEL_LOG_WARNING(kCategory, "Camera profile %s: the lookup table %s cannot be read; its cameras grade without a table.",
                            profilePath.c_str(), path.c_str());
            profile->colorManagement.lutURI = 0;
        }
    }

    float aspect = 0.0f;
    // The flags hold the bits of a float, not a number to convert: 0x3F800000 is an aspect of 1.0.
    // Flags of 0 read as 0.0, which skips the distortion table below.
    std::memcpy(&aspect, &entry->flags, sizeof aspect);
    const LensDistortion lens{profile->lens.distortion.k1, profile->lens.distortion.k2, profile->lens.distortion.k3};
    if (!lens.is_identity() && aspect > 0.0f) {
        char textureName[40];
        // Hashes the full name, aspect suffix included, so one profile file used at two aspects
        // gets two tables. The text needs 17 + 16 characters and a terminator, 34 of the 40 bytes.
        std::snprintf(textureName, sizeof textureName, "camera_disto_lut:%016llX",
                      static_cast<unsigned long long>(make_asset_id(name, EAssetType::CameraProfile)));
        const DataBuffer empty{};
        // Created without initial bytes; build_lut fills the texture below, once the entry is
        // Ready and has a payload.
        const AssetId texture = db().create_asset(textureName, EAssetType::Texture, &empty,
                                                  uint32_t(ETextureLoadFlags::Empty), /* loadNow= */ true);
        profile->lens.distortion.lutTexture = texture;
        const AssetEntry* textureEntry = db().get_entry(texture);
        if (textureEntry->status == EAssetStatus::Ready && textureEntry->data.data != nullptr) {
            lens.build_lut(aspect, camera_profile_fov(*profile), *static_cast<TextureAsset*>(textureEntry->data.data));
        }
    }

    // The file bytes are freed only now that parsing is done. The size stored with the profile is
    // what unload compares to recognise it.
    db().allocator().deallocate(entry->data.data);
    entry->data = DataBuffer{uint32_t(sizeof(CameraProfileAsset)), profile};
    return EAssetResult::Success;
}

EAssetResult unload(const char*, AssetEntry* entry) {
    // Below Ready the data may still be file bytes rather than a profile, so the size check would
    // not apply; the entry is left untouched.
    if (entry->status < EAssetStatus::Ready) return EAssetResult::Success;
    // A mismatch is only reported: a block that is present is still freed and the entry emptied.
    if (entry->data.data == nullptr || entry->data.size != sizeof(CameraProfileAsset)) {
        QEL_REPORT("Incorrect buffer for camera profile file");
    }
    if (entry->data.data != nullptr) db().allocator().deallocate(entry->data.data);
    entry->data = DataBuffer{};
    return EAssetResult::Success;
}

void register_asset_type() {
    // Reading is registered before parsing because parse_stage works on the bytes that read_stage
    // leaves.
    db().add_load_stage(EAssetType::CameraProfile, read_stage);
    db().add_load_stage(EAssetType::CameraProfile, parse_stage);
    db().set_unload(EAssetType::CameraProfile, unload);
}

}  // namespace camera_profile_loader

}  // namespace qel
