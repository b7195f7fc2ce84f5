// Texture and LUT load stages, the ARM composite and the cube-face utilities.
#include "asset_system/db/texture_loaders.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "asset_system/db/asset_cache.h"
#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/image_codecs.h"
#include "asset_system/db/lut_reader.h"
#include "asset_system/db/texture_processor.h"
#include "asset_system/scene/text_span.h"
#include "core/log.h"
#include "core/math.h"
#include "core/singleton.h"

namespace qel {

namespace {

constexpr const char* kCategory = "ASSETDB";

// The singleton is dereferenced unchecked, so the AssetDB must exist before any stage or
// registration here runs.
AssetDB& db() { return *Singleton<AssetDB>::get(); }

bool has(uint32_t flags, ETextureLoadFlags flag) { return (flags & uint32_t(flag)) != 0; }

// Valid only once a stage or cache_read has installed a texture. Before decode_stage the same
// pointer holds file bytes, a creator's bytes or an ArmCombinData, and the cast would misread
// them.
TextureAsset* texture_payload(const AssetEntry* entry) { return static_cast<TextureAsset*>(entry->data.data); }

// The size counts the texels and the record, so it must be set again whenever the texels grow. The
// old pointer is overwritten without being freed; the caller deals with it first.
void set_texture_payload(AssetEntry* entry, TextureAsset* texture) {
    entry->data = DataBuffer{texture->texels.size() + uint32_t(sizeof(TextureAsset)), texture};
}

// The one warning of a texture that does not load: its file and why. The asset then fails, and
// whoever named it goes on as if it had not (the scene loader drops it from its material).
void warn_texture_failure(const char* name, const char* reason) {
    QEL_LOG_WARNING(kCategory, "Failed to load texture: %s - %s", name, reason);
}

// The decoder's reason, or (DDS and EXR readers, a kind without a decoder, which leave none) one
// that names the file's kind.
void warn_decode_failure(const char* name, EFileType kind) {
    const char* reason = image_failure_reason();
    if (reason != nullptr && reason[0] != '\0') return warn_texture_failure(name, reason);
    if (kind == EFileType::Unknown) return warn_texture_failure(name, "no texture decoder reads this kind of file");
    char text[64];
    std::snprintf(text, sizeof text, "its %s data cannot be decoded", file_type_to_extension(kind));
    warn_texture_failure(name, text);
}

// The id at a character offset of an ARM name; reads stay inside the name.
AssetId arm_id_at(const char* name, uint64_t length, uint64_t offset) {
    return offset < length ? parse_hex_u64(TextSpan{name + offset, length - offset}) : 0;
}

}  // namespace

// ---- ARM composites --------------------------------------------------------------------------

EAssetResult resolve_arm_source(AssetId id, TextureAsset*& out, const char* label, ETextureFormat expected) {
    // A source must be fully loaded before the composite that names it, because nothing here waits
    // for it. `out` is written only on success, and it borrows the texture that the source entry
    // still owns.
    const AssetEntry* entry = db().get_entry(id);
    if (entry->status == EAssetStatus::Ready && entry->data.data != nullptr) {
        TextureAsset* texture = texture_payload(entry);
        if (texture->format == expected) {
            out = texture;
            return EAssetResult::Success;
        }
        QEL_LOG_WARNING(kCategory, "%s source texture is not in the expected format: %s", label, asset_name(id));
    } else {
        QEL_LOG_WARNING(kCategory, "%s source texture not ready: %s", label, asset_name(id));
    }
    return EAssetResult::InvalidData;
}

// Fills only the slots whose id is not 0, so the caller passes a record whose pointers start as
// null. A name without a single id is refused, and the first source that cannot be used ends the
// parse.
EAssetResult parse_arm_reference(const char* name, ArmCombinData& out) {
    const uint64_t length = std::strlen(name);
    // The prefix only chooses the blue value used where no metalness source takes part: 255 with
    // "arm_m", otherwise 0.
    out.defaultMetallic = std::strncmp(name, "arm_m", 5) == 0;
    // The ids start 17 characters apart, room for the 16 hex digits of a 64-bit id and one
    // separator: 6 + 17 = 23, 23 + 17 = 40. source_stamp uses the same offsets, so both must
    // change together.
    const AssetId ids[3] = {arm_id_at(name, length, 6), arm_id_at(name, length, 23), arm_id_at(name, length, 40)};
    if (ids[0] == 0 && ids[1] == 0 && ids[2] == 0) {
        QEL_LOG_WARNING(kCategory, "Invalid ARM texture reference: %s", name);
        return EAssetResult::InvalidData;
    }
    TextureAsset** fields[3] = {&out.ao, &out.roughness, &out.metalness};
    static const char* const kLabels[3] = {"AO", "Roughness", "Metalness"};
    for (int i = 0; i < 3; ++i) {
        if (ids[i] == 0) continue;
        EAssetResult result = resolve_arm_source(ids[i], *fields[i], kLabels[i], ETextureFormat::RGBA8_UNorm);
        if (result != EAssetResult::Success) return result;
    }
    return EAssetResult::Success;
}

// Packs one channel of each source into a new texture: red from AO, green from roughness, blue
// from metalness, with alpha 255. The output is as wide as the widest source and as high as the
// highest, at least 1 x 1, and smaller sources are stretched by nearest-texel lookup.
EAssetResult combine_arm_textures(const ArmCombinData* data, TextureAsset& out) {
    if (data == nullptr) {
        QEL_REPORT("NULL ArmCombinData pointer");
        return EAssetResult::InvalidData;
    }
    const TextureAsset* sources[3] = {data->ao, data->roughness, data->metalness};
    static const char* const kFormatMessages[3] = {"AO texture is not in RGBA8 format",
                                                   "Roughness texture is not in RGBA8 format",
                                                   "Metalness texture is not in RGBA8 format"};
    uint32_t w = 1, h = 1;
    for (int i = 0; i < 3; ++i) {
        if (sources[i] == nullptr) continue;
        // This only reports. In the load path parse_arm_reference has already refused a source of
        // another format.
        if (sources[i]->format != ETextureFormat::RGBA8_UNorm) QEL_REPORT("%s", kFormatMessages[i]);
        if (sources[i]->width > w) w = sources[i]->width;
        if (sources[i]->height > h) h = sources[i]->height;
    }
    // Computed in 64 bits, because the texel vector's size is 32-bit and a larger product would
    // wrap to a small allocation.
    const uint64_t bytes = uint64_t(w) * h * 4;
    if (bytes > 0xFFFFFFFFull) return EAssetResult::InvalidData;
    out.texels.resize_for_overwrite(uint32_t(bytes));
    // A failed allocation shows only as a size that differs from the request.
    if (out.texels.size() != bytes) return EAssetResult::OutOfMemory;
    out.type = ETextureType::Tex2D;
    out.format = ETextureFormat::RGBA8_UNorm;
    out.width = w;
    out.height = h;
    out.depth = 1;
    out.mips = 1;

    // A source takes part only when its texels cover its sizes.
    const uint8_t* texels[3] = {};
    for (int i = 0; i < 3; ++i) {
        const TextureAsset* s = sources[i];
        if (s != nullptr && s->width > 0 && s->height > 0 && uint64_t(s->texels.size()) >= uint64_t(s->width) * s->height * 4) {
            texels[i] = s->texels.data();
        }
    }
    // A channel without a usable source keeps its default: 255 for AO and roughness, and the
    // prefix's choice for metalness.
    const uint8_t blueDefault = data->defaultMetallic ? 255 : 0;
    uint8_t* target = out.texels.data();
#pragma omp parallel for schedule(static)
    // Rows are independent: each iteration writes only its own row and the sources are only read,
    // so no locking is needed.
    for (int64_t yy = 0; yy < int64_t(h); ++yy) {
        const uint32_t y = uint32_t(yy);
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t texel[4] = {255, 255, blueDefault, 255};
            for (int i = 0; i < 3; ++i) {
                if (texels[i] == nullptr) continue;
                const uint32_t sw = sources[i]->width, sh = sources[i]->height;
                // Maps the output column to a source column, with the product in 64 bits. Example:
                // a source 2 wide in an output 4 wide gives columns 0, 0, 1, 1.
                const uint32_t sx = std::min(sw - 1, uint32_t(uint64_t(x) * sw / w));
                const uint32_t sy = std::min(sh - 1, uint32_t(uint64_t(y) * sh / h));
                // Source i supplies its own channel i, not always red: AO is read from red,
                // roughness from green and metalness from blue.
                texel[i] = texels[i][(uint64_t(sy) * sw + sx) * 4 + uint32_t(i)];
            }
            std::memcpy(target + (uint64_t(y) * w + x) * 4, texel, 4);
        }
    }
    return EAssetResult::Success;
}

// ---- Texture stages --------------------------------------------------------------------------

namespace texture_loader {

// Leaves in entry->data what decode_stage expects: an ArmCombinData for a composite, the whole
// file for a plain texture. In-memory and empty textures pass through untouched, since they have
// no file to read.
EAssetResult read_stage(const char* name, AssetEntry* entry, uint32_t) {
    if (has(entry->flags, ETextureLoadFlags::ArmComposite)) {
        Allocator& allocator = db().allocator();
        auto* arm = static_cast<ArmCombinData*>(allocator.allocate(sizeof(ArmCombinData), alignof(ArmCombinData)));
        if (arm == nullptr) return EAssetResult::OutOfMemory;
        *arm = ArmCombinData{};
        EAssetResult result = parse_arm_reference(name, *arm);
        if (result != EAssetResult::Success) {
            // The record is not in the entry yet, so it must be freed here on failure.
            allocator.deallocate(arm);
            return result;
        }
        entry->data = DataBuffer{uint32_t(sizeof(ArmCombinData)), arm};
        entry->fileType = EFileType::Unknown;
        return EAssetResult::Success;
    }
    if (has(entry->flags, ETextureLoadFlags::InMemory) || has(entry->flags, ETextureLoadFlags::Empty)) {
        return EAssetResult::Success;
    }
    // A size the header refuses is refused before the file is read whole.
    if (!image_file_size_allowed(name, entry->fileType)) {
        warn_texture_failure(name, image_failure_reason());
        return EAssetResult::InvalidData;
    }
    const EFileResult read = read_file_to_buffer(name, entry->data, db().allocator());
    if (read != EFileResult::Success) warn_texture_failure(name, file_result_reason(read));
    return file_result_to_asset_result(read);
}

// Turns what read_stage left into a TextureAsset and takes over the input's memory. On success the
// entry holds the texture; on failure the new texture is destroyed and entry->data is either
// cleared or, for a plain file, still holds the file bytes.
EAssetResult decode_stage(const char* name, AssetEntry* entry, uint32_t typeFlags) {
    Allocator& allocator = db().allocator();
    TextureAsset* texture = create_texture_asset(allocator);
    if (texture == nullptr) {
        QEL_LOG_ERROR(kCategory, "Failed to allocate TextureAsset for: %s", name);
        return EAssetResult::OutOfMemory;
    }
    EAssetResult result;
    if (has(entry->flags, ETextureLoadFlags::ArmComposite)) {
        auto* arm = static_cast<ArmCombinData*>(entry->data.data);
        result = combine_arm_textures(arm, *texture);
        // Freed whether or not the combination worked. The record only borrows its source
        // textures, so they stay with their own entries.
        allocator.deallocate(arm);
        if (result == EAssetResult::Success) {
            set_texture_payload(entry, texture);
            return result;
        }
    } else if (has(entry->flags, ETextureLoadFlags::Empty)) {
        // An empty texture is a valid payload: a record with format Undefined, sizes 0 and no
        // texels.
        set_texture_payload(entry, texture);
        return EAssetResult::Success;
    } else {
        // Either the asset's own flags or the flags of its type can ask for sRGB.
        const bool srgb = has(entry->flags | typeFlags, ETextureLoadFlags::Srgb);
        result = EAssetResult(decode_image(entry->fileType, static_cast<const uint8_t*>(entry->data.data),
                                           entry->data.size, srgb, *texture, allocator));
        if (result == EAssetResult::Success) {
            // File bytes were allocated by read_stage and are finished with once decoded.
            // In-memory bytes belong to their creator, so only the entry's pointer to them is
            // replaced.
            if (!has(entry->flags, ETextureLoadFlags::InMemory)) allocator.deallocate(entry->data.data);
            set_texture_payload(entry, texture);
            return result;
        }
        warn_decode_failure(name, entry->fileType);
    }
    destroy_texture_asset(texture);
    // Neither the freed ARM record nor a creator's bytes may be freed again by the database.
    if (has(entry->flags, ETextureLoadFlags::ArmComposite) || has(entry->flags, ETextureLoadFlags::InMemory)) {
        entry->data = DataBuffer{};
    }
    return result;
}

// Mips are made when the type or the asset asks for them, but NoMips on the asset wins over both.
// It must run after decode_stage, because it reads the payload as a texture.
EAssetResult mips_stage(const char* name, AssetEntry* entry, uint32_t typeFlags) {
    if (!has(typeFlags | entry->flags, ETextureLoadFlags::GenerateMips)) return EAssetResult::Success;
    if (has(entry->flags, ETextureLoadFlags::NoMips) || has(entry->flags, ETextureLoadFlags::Empty)) {
        return EAssetResult::Success;
    }
    TextureAsset* texture = texture_payload(entry);
    if (texture == nullptr) {
        QEL_LOG_WARNING(kCategory, "Failed to allocate TextureAsset for: %s", name);
        return EAssetResult::OutOfMemory;
    }
    // A texture that was decoded with its own chain keeps it.
    if (texture->mips >= 2) return EAssetResult::Success;
    if (TextureProcessor::generate_mips(*texture)) {
        // The pointer is the same but the texels have grown, so the payload size is set again.
        // Example: a 4 x 4 RGBA8 image goes from 64 to 84 texel bytes.
        set_texture_payload(entry, texture);
    } else {
        // A failure here is not an error for the asset: it still loads, without a generated chain.
        QEL_LOG_WARNING(kCategory, "Mip generation failed for TextureAsset: %s", name);
    }
    return EAssetResult::Success;
}

// Serialises the finished texture into a new block and points entry->data at it. The texture
// itself is not freed here. A return of 0 means success; failures return an EAssetResult as int.
int cache_write(const char*, AssetEntry* entry) {
    TextureAsset* texture = texture_payload(entry);
    if (texture == nullptr) return int(EAssetResult::InvalidData);
    // The same sum as serialized_size, but in 64 bits, so that texels close to 4 GiB are refused
    // instead of wrapping.
    const uint64_t size = uint64_t(texture->texels.size()) + 26;
    if (size > 0xFFFFFFFFull) return int(EAssetResult::InvalidData);
    void* block = db().allocator().allocate(size, 8);
    if (block == nullptr) return int(EAssetResult::OutOfMemory);
    BufferSerializer serializer{DataBuffer{uint32_t(size), block}};
    uint32_t offset = 0;
    TextureAsset::serialize(serializer, offset, *texture);
    entry->data = serializer.mBuff;
    return 0;
}

// The reverse of cache_write: replaces the serialised bytes in the entry with a texture built from
// them, so the load stages are not needed.
int cache_read(const char*, AssetEntry* entry) {
    Allocator& allocator = db().allocator();
    TextureAsset* texture = create_texture_asset(allocator);
    if (texture == nullptr) return int(EAssetResult::OutOfMemory);
    const BufferSerializer serializer{entry->data};
    uint32_t offset = 0;
    // The read must also end exactly at the end of the data; trailing bytes mean that the content
    // is not this layout, and it is refused.
    if (!TextureAsset::deserialize(serializer, offset, *texture) || offset != entry->data.size) {
        // The database frees the cached bytes and runs the stages.
        destroy_texture_asset(texture);
        return int(EAssetResult::InvalidData);
    }
    // Freed only after the texture is complete; on refusal the bytes stay in the entry.
    allocator.deallocate(entry->data.data);
    set_texture_payload(entry, texture);
    return 0;
}

EAssetResult unload(const char*, AssetEntry* entry) {
    // The Ready check matters: in earlier states the data may be file bytes or an ArmCombinData,
    // which must not be destroyed as a texture. Clearing the buffer afterwards keeps a second
    // unload from freeing it again.
    if (entry->status == EAssetStatus::Ready && entry->data.data != nullptr) {
        destroy_texture_asset(texture_payload(entry));
        entry->data = DataBuffer{};
    }
    return EAssetResult::Success;
}

// Gives the cache a number that stands for the state of the source, built from file sizes.
// Composites and embedded textures have no file of their own, so the files behind them are
// measured.
uint64_t source_stamp(const char* name, EAssetType, uint32_t flags) {
    if (has(flags, ETextureLoadFlags::InMemory)) {
        // The part of the name before "_embed_" is the containing file: "robot.glb_embed_3" is
        // stamped with the size of "robot.glb". A name without the marker gets 0.
        const char* embed = std::strstr(name, "_embed_");
        if (embed == nullptr) return 0;
        String file(db().allocator(), name, uint32_t(embed - name));
        return file_size_if_exists(file.c_str());
    }
    if (has(flags, ETextureLoadFlags::ArmComposite)) {
        const uint64_t length = std::strlen(name);
        uint64_t stamp = 0;
        // The composite takes the largest of its sources' sizes: 100, 300 and 200 give 300. Slots
        // with id 0 are skipped.
        for (uint64_t offset : {6u, 23u, 40u}) {
            const AssetId id = arm_id_at(name, length, offset);
            if (id == 0) continue;
            const uint64_t size = file_size_if_exists(asset_name(id));
            if (size > stamp) stamp = size;
        }
        return stamp;
    }
    return file_size_if_exists(name);
}

void register_asset_type() {
    // The stages are added in the order in which they depend on each other: each one works on what
    // the one before left in entry->data.
    db().add_load_stage(EAssetType::Texture, read_stage);
    db().add_load_stage(EAssetType::Texture, decode_stage);
    db().add_load_stage(EAssetType::Texture, mips_stage);
    db().set_cache_read(EAssetType::Texture, cache_read);
    db().set_cache_write(EAssetType::Texture, cache_write);
    db().set_unload(EAssetType::Texture, unload);
    // The cache is optional, but it must exist before this call to receive the stamp handler.
    if (AssetCache* cache = Singleton<AssetCache>::get()) cache->set_stamp_handler(EAssetType::Texture, source_stamp);
}

}  // namespace texture_loader

// ---- Lookup tables ---------------------------------------------------------------------------

namespace lut_loader {

// Reads and converts in a single stage, so entry->data is only ever set to a finished texture.
// Only the first table of the file is used, and it must be 3D with three Float32 channels.
EAssetResult load_stage(const char* name, AssetEntry* entry, uint32_t) {
    Allocator& allocator = db().allocator();
    LutFile* file = load_lut_file(name, allocator);
    if (file == nullptr) {
        QEL_LOG_ERROR(kCategory, "Failed to load LUT from file: %s", name);
        return EAssetResult::InvalidData;
    }
    EAssetResult result = EAssetResult::InvalidData;
    if (file->tables.empty()) {
        QEL_LOG_ERROR(kCategory, "LUT file contains no entries: %s", name);
    } else {
        const LutTable& table = file->tables[0];
        if (table.dimension != 3) {
            QEL_LOG_ERROR(kCategory, "Only 3D LUTs are supported (got %dD): %s", int(table.dimension), name);
        } else if (table.channels != 3) {
            QEL_LOG_ERROR(kCategory, "Only 3-channel LUTs are supported (got %d channels): %s", int(table.channels),
                          name);
        } else if (table.dataType != ELutDataType::Float32) {
            QEL_LOG_ERROR(kCategory, "Only Float32 LUTs are supported: %s", name);
        } else {
            // From here on the table is acceptable, so the remaining failures are reported as lack
            // of memory, including a table whose texels exceed the 32-bit size.
            result = EAssetResult::OutOfMemory;
            // Three floats widen to four, so each texel takes 16 bytes. Example: 32 x 32 x 32
            // gives 32768 texels and 524288 bytes.
            const uint64_t texels = uint64_t(table.sizeX) * table.sizeY * table.sizeZ;
            TextureAsset* texture = texels * 16 <= 0xFFFFFFFFull ? create_texture_asset(allocator) : nullptr;
            if (texture != nullptr) texture->texels.resize_for_overwrite(uint32_t(texels * 16));
            if (texture != nullptr && texture->texels.size() == texels * 16) {
                texture->format = ETextureFormat::RGBA32_Float;
                texture->type = ETextureType::Tex3D;
                texture->width = table.sizeX;
                texture->height = table.sizeY;
                texture->depth = table.sizeZ;
                texture->mips = 1;
                const float* source = reinterpret_cast<const float*>(table.data.data());
                float* target = reinterpret_cast<float*>(texture->texels.data());
                for (uint64_t i = 0; i < texels; ++i) {
                    target[i * 4 + 0] = source[i * 3 + 0];
                    target[i * 4 + 1] = source[i * 3 + 1];
                    target[i * 4 + 2] = source[i * 3 + 2];
                    // The table has no fourth channel, so alpha is filled with 1.
                    target[i * 4 + 3] = 1.0f;
                }
                set_texture_payload(entry, texture);
                result = EAssetResult::Success;
            } else {
                // Also reached with a null texture, which destroy_texture_asset accepts.
                destroy_texture_asset(texture);
            }
        }
    }
    // Every path after a successful read ends here, so the file is released on failure as well.
    release_lut_file(file);
    return result;
}

// Needs no Ready check, unlike the texture unload: load_stage stores nothing but a finished
// texture in the entry.
EAssetResult unload(const char*, AssetEntry* entry) {
    if (entry->data.data != nullptr) {
        destroy_texture_asset(texture_payload(entry));
        entry->data = DataBuffer{};
    }
    return EAssetResult::Success;
}

void register_asset_type() {
    db().add_load_stage(EAssetType::LUT, load_stage);
    db().set_unload(EAssetType::LUT, unload);
}

}  // namespace lut_loader

// ---- Cube faces ------------------------------------------------------------------------------

EAssetResult cubemap_longlat_to_face_array(const TextureAsset& source, TextureAsset& out) {
    if (source.format != ETextureFormat::RGBA8_SRGB && source.format != ETextureFormat::RGBA16_Float &&
        source.format != ETextureFormat::RGBA32_Float) {
        QEL_REPORT("cubemap_longlat_to_face_array Only support RGBA8_SRGB RGBA16_Float RGBA32_Float Textures.");
        return EAssetResult::InvalidData;
    }
    // A face edge is half the source width. Example: a 4096 wide RGBA16_Float image gives 2048 x
    // 2048 x 6 x 8 = 201326592 bytes.
    const uint32_t a = source.width / 2;
    const uint64_t bytes = uint64_t(a) * a * 6 * texture_bytes_per_texel(source);
    // Height 0 is refused because the wrapped fetch divides by the height. A source less than 2
    // wide gives an edge of 0, and the loops below do not run.
    if (bytes > 0xFFFFFFFFull || source.height == 0) return EAssetResult::InvalidData;
    out.texels.resize_for_overwrite(uint32_t(bytes));
    if (out.texels.size() != bytes) return EAssetResult::OutOfMemory;
    out.type = ETextureType::Cube;
    out.width = a;
    out.height = a;
    out.depth = 6;
    out.mips = 1;
    out.format = source.format;
    const float inv = 1.0f / float(a);
    const float pi = std::numbers::pi_v<float>;
    for (uint32_t f = 0; f < 6; ++f) {
#pragma omp parallel for schedule(static)
        // Threads share out the rows of one face, so each texel of the output is written by one
        // thread only.
        for (int64_t ii = 0; ii < int64_t(a); ++ii) {
            const uint32_t i = uint32_t(ii);
            // Texel centres mapped to -1..1: with an edge of 4, row 0 gives 0.5 * 0.25 * 2 - 1 =
            // -0.75 and row 3 gives 0.75.
            const float t = (float(i) + 0.5f) * inv * 2.0f - 1.0f;
            for (uint32_t j = 0; j < a; ++j) {
                const float s = (float(j) + 0.5f) * inv * 2.0f - 1.0f;
                float3 d;
                switch (f) {
                    case 0: d = {-1.0f, t, -s}; break;
                    case 1: d = {1.0f, t, s}; break;
                    case 2: d = {-s, -1.0f, t}; break;
                    case 3: d = {-s, 1.0f, -t}; break;
                    case 4: d = {-s, t, 1.0f}; break;
                    default: d = {s, t, -1.0f}; break;
                }
                const float length = float3_length(d);
                const float3 n = length > 0.0f ? float3{d.x / length, d.y / length, d.z / length} : float3{};
                // u comes from the angle around the y axis and v from the height: direction (0, 0,
                // 1) lands at (0.5, 0.5), and y = -1 gives v = 0, the top row. The wrapped fetch
                // blends across the seam between the left and right edges.
                const float2 uv{(std::atan2(n.x, n.z) + pi) / (2.0f * pi), (std::asin(n.y) + pi / 2.0f) / pi};
                out.store(source.sample_bilinear_wrapped(uv), j, i, f);
            }
        }
    }
    return EAssetResult::Success;
}

// Direction through a point of a face, with uv in 0..1 and the face centre at (0.5, 0.5). These
// are the directions of cubemap_longlat_to_face_array with x and z exchanged, so the two tables
// must not be mixed. Faces from 5 up share the last case.
float3 cube_face_direction(uint32_t face, const float2& uv) {
    const float s = 2.0f * uv.x - 1.0f, t = 2.0f * uv.y - 1.0f;
    float3 d;
    switch (face) {
        case 0: d = {-s, t, -1.0f}; break;
        case 1: d = {s, t, 1.0f}; break;
        case 2: d = {t, -1.0f, -s}; break;
        case 3: d = {-t, 1.0f, -s}; break;
        case 4: d = {1.0f, t, -s}; break;
        default: d = {-1.0f, t, s}; break;
    }
    return float3_normalize(d);
}

// Pairs with cube_face_direction: atan2 takes z and x in the opposite order to
// cubemap_longlat_to_face_array, which cancels the exchanged axes, so the same face point reaches
// the same image point. Example: the centre of face 4 is (1, 0, 0) and gives (0.5, 0.5), while (0,
// 0, 1) gives u = 0.75.
float2 direction_to_longlat(const float3& direction) {
    const float3 n = float3_normalize(direction);
    const float pi = std::numbers::pi_v<float>;
    return {(std::atan2(n.z, n.x) + pi) / (2.0f * pi), (std::asin(n.y) + pi / 2.0f) / pi};
}

}  // namespace qel
