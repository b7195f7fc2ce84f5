/*
 * Takes an environment map through four load stages that pass one pointer along, entry->data.data:
 * first the file's bytes, then a decoded TextureAsset, then an IBLAsset. A stage casts that
 * pointer to what the stage before it left there, so the stages work only in their registered
 * order. The two maps live in database entries of their own; the record keeps just their ids, and
 * texture_payload turns an id back into a texture wherever one is needed. When building or
 * processing a map fails, the maps are released, the record is destroyed and the entry is left
 * empty.
 */
#include <cstdio>

#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/ibl_asset.h"
#include "asset_system/db/image_codecs.h"
#include "asset_system/db/texture_asset.h"
#include "asset_system/db/texture_processor.h"
#include "asset_system/scene/scene_records.h"
#include "core/log.h"
#include "core/singleton.h"

namespace qel {

namespace {

constexpr const char* kCategory = "ASSETDB";

AssetDB& db() { return *Singleton<AssetDB>::get(); }

// Frees the record with the allocator it carries. The two maps are untouched, since the record
// holds only their ids.
void destroy_ibl_asset(IBLAsset* asset) {
    if (asset == nullptr) return;
    allocator_delete(*asset->allocator, asset);
}

// Null until the entry is Ready, so callers must test the result before they use the map.
TextureAsset* texture_payload(AssetId id) {
    const AssetEntry* entry = db().get_entry(id);
    return entry->status == EAssetStatus::Ready ? static_cast<TextureAsset*>(entry->data.data) : nullptr;
}

// An id of 0 means no texture. Zeroing both ids makes a second call harmless. Call it before
// destroy_ibl_asset, which frees the record the ids are read from.
void release_textures(IBLAsset* asset) {
    if (asset->radiance != 0) db().release_asset(asset->radiance, /* destroy= */ true);
    if (asset->prefiltered != 0) db().release_asset(asset->prefiltered, /* destroy= */ true);
    asset->radiance = asset->prefiltered = 0;
}

// A missing map counts as 0 bytes, so build_radiance_stage can add up sizes without testing the
// prefiltered map.
uint32_t record_size(const TextureAsset* texture) { return texture != nullptr ? TextureAsset::serialized_size(*texture) : 0; }

}  // namespace

namespace ibl_loader {

void register_asset_type() {
    AssetDB& database = db();
    database.add_load_stage(EAssetType::IBL, read_stage);
    database.add_load_stage(EAssetType::IBL, decode_stage);
    database.add_load_stage(EAssetType::IBL, build_radiance_stage);
    database.add_load_stage(EAssetType::IBL, process_stage);
    database.set_unload(EAssetType::IBL, unload);
}

EAssetResult read_stage(const char* name, AssetEntry* entry, uint32_t) {
    // A size the header refuses is refused before the file is read whole.
    if (!image_file_size_allowed(name, entry->fileType)) {
        QEL_LOG_ERROR(kCategory, "Failed to load environment map %s: %s.", name, image_failure_reason());
        return EAssetResult::InvalidData;
    }
    DataBuffer bytes;
    const EFileResult result = read_file_to_buffer(name, bytes, db().allocator());
    if (result != EFileResult::Success) {
        QEL_LOG_ERROR(kCategory, "Failed to load environment map %s: %s.", name, file_result_reason(result));
        return file_result_to_asset_result(result);
    }
    // The entry owns the bytes from here. They came from the database's allocator, and
    // decode_stage must give them back to the same one.
    entry->data = bytes;
    return EAssetResult::Success;
}

EAssetResult decode_stage(const char* name, AssetEntry* entry, uint32_t) {
    Allocator& allocator = db().allocator();
    TextureAsset* texture = create_texture_asset(allocator);
    if (texture == nullptr) return EAssetResult::OutOfMemory;
    uint64_t repaired = 0;
    const int result = decode_environment_image(entry->fileType, static_cast<const uint8_t*>(entry->data.data),
                                                entry->data.size, *texture, allocator, &repaired);
    if (result != 0) {
        destroy_texture_asset(texture);  // the file bytes stay for the database to free
        // The reason can be empty: decode_hdr, for one, returns OutOfMemory without setting any
        // words.
        const char* reason = image_failure_reason();
        QEL_LOG_ERROR(kCategory, "Failed to load environment map %s: %s.", name,
                      reason[0] != '\0' ? reason : "the image cannot be decoded");
        return EAssetResult(result);
    }
    if (repaired > 0) {
        QEL_LOG_WARNING(kCategory,
                        "Environment map %s: %llu texel%s not finite or below zero, read as 0 (NaN, below zero) or as "
                        "the map's largest value (+infinity).",
                        name, static_cast<unsigned long long>(repaired), repaired == 1 ? "" : "s");
    }
    // The file's bytes are freed only once decoding has succeeded, and the pointer is replaced at
    // once so that the entry doesn't keep a freed block.
    allocator.deallocate(entry->data.data);
    entry->data.data = texture;
    // The size counts the texels and the struct together, not the length of the block data points
    // to: 1024 x 512 texels of 8 bytes give 4194304 plus the struct.
    entry->data.size = texture->texels.size() + uint32_t(sizeof(TextureAsset));
    return EAssetResult::Success;
}

EAssetResult build_radiance_stage(const char* name, AssetEntry* entry, uint32_t) {
    Allocator& allocator = db().allocator();
    TextureAsset* source = static_cast<TextureAsset*>(entry->data.data);
    IBLAsset* asset = allocator_new<IBLAsset>(allocator, allocator);
    if (asset == nullptr) return EAssetResult::OutOfMemory;

    const AssetId id = make_asset_id(name, EAssetType::IBL);
    // The longest name needs 25 characters: 8 of prefix, 16 hex digits and the terminator.
    char textureName[32];
    const DataBuffer empty{};
    std::snprintf(textureName, sizeof textureName, "ibl_rad:%016llX", static_cast<unsigned long long>(id));
    // Loaded at once because texture_payload, a few lines below, returns null for a texture that
    // isn't Ready.
    asset->radiance = db().create_asset(textureName, EAssetType::Texture, &empty, uint32_t(ETextureLoadFlags::Empty),
                                        /* loadNow= */ true);
    std::snprintf(textureName, sizeof textureName, "ibl_pre:%016llX", static_cast<unsigned long long>(id));
    asset->prefiltered = db().create_asset(textureName, EAssetType::Texture, &empty,
                                           uint32_t(ETextureLoadFlags::Empty), /* loadNow= */ true);

    TextureAsset* radiance = texture_payload(asset->radiance);
    const EEnvMapLayout layout = EEnvMapLayout(entry->flags);
    // Stays false on every refused path, so they all share the cleanup below. A Column image 256
    // texels wide must be exactly 1536 high.
    bool built = false;
    if (layout != EEnvMapLayout::LongLat && layout != EEnvMapLayout::Column) {
        QEL_LOG_ERROR(kCategory, "IBL conversion only supports longlat layout for now.");
    } else if (layout == EEnvMapLayout::Column &&
               (source->type != ETextureType::Tex2D || source->mips != 1 || source->height != 6 * source->width)) {
        QEL_LOG_ERROR(kCategory, "IBL Column layout needs six square faces stacked top to bottom: %s", name);
    } else if (radiance != nullptr) {
        if (layout == EEnvMapLayout::Column) {
            // The same texels seen as a cube: face k is rows k * width .. (k + 1) * width - 1.
            source->type = ETextureType::Cube;
            // A 256 x 1536 image becomes 256 x 256 with depth 6; only the description changes, no
            // texel moves.
            source->height /= 6;
            source->depth = 6;
        }
        // Copied while the source still exists. With an exponent of 3, a stored 1.0 stands for a
        // radiance of 8.0.
        asset->scaleExponent = source->scaleExponent;
        built = Singleton<TextureProcessor>::exists() &&
                Singleton<TextureProcessor>::get()->build_radiance_map(*source, *radiance);
        if (!built) QEL_LOG_ERROR(kCategory, "IBL radiance map failed for: %s", name);
    }

    // The source is finished with whether or not the build succeeded. entry->data still points to
    // it until one of the branches below overwrites it.
    destroy_texture_asset(source);
    if (!built) {
        release_textures(asset);
        destroy_ibl_asset(asset);
        entry->data = DataBuffer{};
        return EAssetResult::InvalidData;
    }
    entry->data.data = asset;
    // A provisional size: the CDF is still empty here, and process_stage sets the total again.
    entry->data.size = record_size(texture_payload(asset->prefiltered)) + record_size(radiance) + uint32_t(sizeof(IBLAsset));
    return EAssetResult::Success;
}

EAssetResult process_stage(const char* name, AssetEntry* entry, uint32_t) {
    IBLAsset* asset = static_cast<IBLAsset*>(entry->data.data);
    TextureAsset* radiance = texture_payload(asset->radiance);
    TextureAsset* prefiltered = texture_payload(asset->prefiltered);
    TextureProcessor* processor = Singleton<TextureProcessor>::exists() ? Singleton<TextureProcessor>::get() : nullptr;
    const char* failure = nullptr;
    // The order matters: prefiltering and the SH projection both read the CDF built here. The
    // first failure skips the remaining steps, and a missing processor or map is reported as a CDF
    // failure.
    if (processor == nullptr || radiance == nullptr || prefiltered == nullptr ||
        !processor->build_environment_cdf(*radiance, asset->cdf, asset->cdfMipLevel)) {
        failure = "IBL CDF generation failed for: %s";
    } else if (!processor->prefilter_environment(*radiance, asset->cdf, *prefiltered)) {
        failure = "IBL convolution failed for: %s";
    } else if (!processor->project_diffuse_sh(*radiance, asset->cdf, asset->sh)) {
        failure = "IBL diffuse SH projection failed for: %s";
    }
    if (failure != nullptr) {
        // The half-built maps go with the asset: nothing named after it stays behind.
        release_textures(asset);
        destroy_ibl_asset(asset);
        entry->data = DataBuffer{};
        QEL_LOG_ERROR(kCategory, failure, name);
        return EAssetResult::InvalidData;
    }
    // Both maps were found non-null above, so they can be dereferenced here.
    entry->data.size = TextureAsset::serialized_size(*prefiltered) + TextureAsset::serialized_size(*radiance) +
                       asset->cdf.size() + uint32_t(sizeof(IBLAsset));
    return EAssetResult::Success;
}

EAssetResult unload(const char*, AssetEntry* entry) {
    // Before the entry is Ready, data may still be file bytes or a TextureAsset, and the cast to
    // IBLAsset would be wrong. Clearing it afterwards keeps a second unload from freeing the
    // record twice.
    if (entry->status == EAssetStatus::Ready && entry->data.data != nullptr) {
        destroy_ibl_asset(static_cast<IBLAsset*>(entry->data.data));
        entry->data = DataBuffer{};
    }
    return EAssetResult::Success;
}

}  // namespace ibl_loader

}  // namespace qel
