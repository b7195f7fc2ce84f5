/*
 * Brings the asset system up and down and gives importers a few ways to make texture and material
 * assets. Start-up fills the shared import table first, then creates the database and its cache,
 * registers the load stages, starts the texture processor and switches caching on last. The asset
 * helpers turn their arguments into an asset name, let the database create or find that asset and
 * load it at once, and return its id when it is Ready, else 0. They need a running database and
 * return 0 without one. The remaining functions are plain path and name handling that the loaders
 * share.
 */
#include "asset_system/db/asset_system.h"

#include <cstdio>
#include <cstring>

#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/captured_dataset.h"
#include "asset_system/db/ibl_asset.h"
#include "asset_system/db/scene_loader.h"
#include "asset_system/db/texture_loaders.h"
#include "asset_system/db/texture_processor.h"
#include "core/log.h"
#include "core/path.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"
#include "asset_system/db/gaussian_field.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"

namespace qel {

namespace {

// Every slot is null until start-up. asset_import_ops() returns this object by reference, so a
// changed slot takes effect at the next call through it; no lock guards it.
AssetImportOps gImportOps;

// Dereferences the database without a null test, so callers must have checked that it exists. Id 0
// means no asset and is never looked up.
bool asset_is_ready(AssetId id) {
    return id != 0 && Singleton<AssetDB>::get()->get_entry(id)->status == EAssetStatus::Ready;
}

}  // namespace

AssetImportOps& asset_import_ops() { return gImportOps; }

EAssetResult report_missing_import_op(const char* operation, const char* assetName) {
    QEL_LOG_ERROR("ASSETDB", "AssetDB: %s is not available for: %s", operation, assetName);
    return EAssetResult::InvalidData;
}

void startup_asset_system(Allocator& allocator, const char* resourcesDir, GraphicsDevice* device, const char* cacheRoot,
                          const AssetImportOps* importOps) {
    if (!Singleton<ShaderLibrary>::exists()) QEL_REPORT("AssetDB: Shader library not started.");

    // A second start-up must stop before the assignment to gImportOps, or it would swap the table
    // under the running system. The create calls are made only for the report they give.
    if (Singleton<AssetDB>::exists()) {
        // Reported by the singletons; the running system keeps its types and its table.
        Singleton<AssetDB>::create(allocator);
        Singleton<AssetCache>::create(allocator);
        return;
    }
    // Copied by value before any type is registered, because the SparseGrid registration further
    // down already reads a slot. The caller's table need not outlive this call.
    gImportOps = importOps != nullptr ? *importOps : AssetImportOps{};
    Singleton<AssetDB>::create(allocator);
    AssetDB* db = Singleton<AssetDB>::get();
    if (db == nullptr) return;
    db->set_root_path(resourcesDir);
    Singleton<AssetCache>::create(db->allocator());

    // Registration order is fixed: Binary, Primitive, Texture, Sampler, IBL, Material, Mesh,
    // Scene, GaussianField, SparseGrid, CapturedDataset, LUT, CameraProfile.
    binary_loader::register_asset_type();
    primitive_loader::register_asset_type();
    texture_loader::register_asset_type();
    sampler_loader::register_asset_type();
    ibl_loader::register_asset_type();
    material_loader::register_asset_type();
    mesh_loader::register_asset_type();
    scene_loader::register_asset_type();
    // Without a device there are no compute limits to ask for, and UINT32_MAX leaves the splat
    // count unrestricted.
    gaussian_field_loader::register_asset_type(
        device != nullptr ? gaussian_splat_limit(GraphicsAPI::get_compute_limits(device)) : UINT32_MAX);
    if (gImportOps.vlf_register_asset_type != nullptr) {
        gImportOps.vlf_register_asset_type();
    } else {
        register_pending_asset_type(EAssetType::SparseGrid);
    }
    dataset_loader::register_asset_type();
    lut_loader::register_asset_type();
    camera_profile_loader::register_asset_type();

    // The GPU texture work: started only with a device (the environment maps need one).
    if (Singleton<TextureProcessor>::create(db->allocator())) {
        // Also called with a null device, so the processor singleton exists either way.
        Singleton<TextureProcessor>::get()->startup(device, resourcesDir);
    }

    // An empty root would put cache files at the file-system root: caching stays off then.
    AssetCache* cache = Singleton<AssetCache>::get();
    // The root is set before caching is enabled, so the database does not use a cache without its
    // root. The cache pointer is null if its creation failed.
    if (cacheRoot != nullptr && cacheRoot[0] != 0 && cache != nullptr) {
        cache->set_root(cacheRoot);
        db->set_cache_enabled(true);
    }
}

void shutdown_asset_system() {
    // Each singleton reports its own absence. The processor goes first: environment maps still
    // in the database need it no more, and its GPU objects must go before the device.
    if (Singleton<TextureProcessor>::exists()) Singleton<TextureProcessor>::destroy();
    // The cache was created from the database's allocator, so it goes before the database.
    Singleton<AssetCache>::destroy();
    Singleton<AssetDB>::destroy();
    // Cleared last, so whatever runs while the database is destroyed still finds the slots filled.
    gImportOps = AssetImportOps{};
}

AssetId load_texture_file(const char* name, const char* baseDir, bool srgb) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (db == nullptr) return 0;
    const uint32_t srgbFlag = srgb ? uint32_t(ETextureLoadFlags::Srgb) : 0u;
    if (name != nullptr) {
        AssetId id = make_asset_id(name, EAssetType::Texture);
        const AssetEntry* entry = db->get_entry(id);
        // An in-memory texture is registered under the bare name, so this lookup must come before
        // the name is joined to baseDir. srgb counts only when this call does the loading: a Ready
        // texture is returned as it is, and one in any state other than Ready or Created gives 0
        // without another attempt.
        if (entry->is_valid() && (entry->flags & uint32_t(ETextureLoadFlags::InMemory)) != 0) {
            if (entry->status == EAssetStatus::Ready) return id;
            if (entry->status != EAssetStatus::Created) return 0;
            return db->load_asset(id, srgbFlag).status == EAssetStatus::Ready ? id : 0;
        }
    }
    if (name == nullptr || name[0] == 0) return 0;

    ScratchScope scope;
    String path(*scope.allocator());
    join_path(baseDir, name, path);
    const DataBuffer empty{};
    AssetId id = db->create_asset(path.c_str(), EAssetType::Texture, &empty, srgbFlag, /* loadNow= */ true);
    return asset_is_ready(id) ? id : 0;
}

AssetId create_arm_texture(AssetId ao, AssetId roughness, AssetId metalness, bool defaultMetallic) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (db == nullptr) return 0;
    char name[64];
    // The ids are part of the name, so the same three inputs in the same order give the same
    // asset. The text takes 5 + 3 * 17 = 56 characters plus the terminator, which fits the 64
    // bytes.
    std::snprintf(name, sizeof name, "%s:%016llX:%016llX:%016llX", defaultMetallic ? "arm_m" : "arm__",
                  static_cast<unsigned long long>(ao), static_cast<unsigned long long>(roughness),
                  static_cast<unsigned long long>(metalness));
    const DataBuffer empty{};
    AssetId id = db->create_asset(name, EAssetType::Texture, &empty, uint32_t(ETextureLoadFlags::ArmComposite),
                                  /* loadNow= */ true);
    if (asset_is_ready(id)) return id;
    if (id != 0) db->release_asset(id, /* destroy= */ true);
    return 0;
}

AssetId create_material_asset(const char* prefix, const char* source, const char* name, const DataBuffer* data) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (db == nullptr) return 0;
    ScratchScope scope;
    String text(*scope.allocator(), prefix);
    text.append(":");
    // A null source or name becomes empty text but both colons stay, so the handler still finds
    // its fields by position.
    text.append(source != nullptr ? source : "");
    text.append(":");
    text.append(name != nullptr ? name : "");
    const DataBuffer empty{};
    AssetId id = db->create_asset(text.c_str(), EAssetType::Material, data != nullptr ? data : &empty, 0,
                                  /* loadNow= */ true);
    return asset_is_ready(id) ? id : 0;
}

void material_source_name(String& out, const char* modelPath, const char* materialName) {
    const char* file = modelPath != nullptr ? modelPath : "";
    for (const char* p = file; *p != 0; ++p) {
        // The last separator wins: "cars/red.obj" with material "paint:matte" gives
        // "red.obj#paint_matte". A path without a separator is used whole.
        if (is_path_separator(*p)) file = p + 1;
    }
    out.assign(file);
    out.append("#");
    out.append(materialName != nullptr ? materialName : "");
    char* chars = out.data();
    for (uint32_t i = 0; i < out.length(); ++i) {
        if (chars[i] == ':') chars[i] = '_';
    }
}

// out is cleared before path is read, so path must not point into out. Examples: "a/b//c.png"
// gives "a/b", "/c.png" gives "/", and "c.png" gives an empty text.
void parent_directory(const char* path, String& out) {
    out.assign("");
    if (path == nullptr) return;
    const char* last = nullptr;
    for (const char* p = path; *p != 0; ++p) {
        if (is_path_separator(*p)) last = p;
    }
    if (last == nullptr) return;
    const char* end = last;
    while (end > path && is_path_separator(end[-1])) --end;
    // A file directly in the root keeps the root itself.
    if (end == path) end = path + 1;
    out.assign(String(out.allocator(), path, uint32_t(end - path)));
}

void join_path(const char* baseDir, const char* name, String& out) {
    if (baseDir == nullptr || baseDir[0] == 0 || !is_relative_path(name)) {
        out.assign(name != nullptr ? name : "");
        return;
    }
    out.assign(baseDir);
    // The early return has ruled out an empty baseDir, so the index of its last character is
    // valid. Both "a" and "a/" joined with "b.png" give "a/b.png".
    if (!is_path_separator(baseDir[std::strlen(baseDir) - 1])) out.append("/");
    out.append(name);
}

}  // namespace qel
