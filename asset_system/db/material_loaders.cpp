// Material and sampler stages, the sampler-name parser, and the failing stage of the types whose
// stages come later.
#include <cstring>
#include <new>

#include "asset_system/db/asset_import_ops.h"
#include "asset_system/db/asset_loaders.h"
#include "asset_system/scene/scene_records.h"
#include "core/log.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"
#include "gpu/gpu_types.h"

namespace qel {

namespace {

constexpr const char* kCategory = "ASSETDB";

AssetDB& db() { return *Singleton<AssetDB>::get(); }

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The record defaults with the default sampler, which becomes the loading material's dependency.
void make_default_material(MaterialAsset* material) {
    // Builds the record afresh over whatever the block holds, so values left by a failed importer
    // do not survive.
    new (material) MaterialAsset();
    const DataBuffer empty{};
    // This name is the one parse_sampler_name answers with its plain defaults. The empty buffer is
    // enough, as the sampler stage builds its record from the name alone.
    material->sampler = db().create_asset("default_sampler", EAssetType::Sampler, &empty, 0, /* loadNow= */ true);
}

using MaterialHandlerFn = bool (*)(MaterialAsset*, DataBuffer*, const char*, const char*);

// Ties a name prefix to an importer function. `slot` points to a member of the import table, not
// to a function, so each load uses whatever function the table holds at that moment.
struct MaterialHandler {
    const char* prefix;
    MaterialHandlerFn AssetImportOps::*slot;
    const char* operation;
};

// Scanned in this order; the first prefix that starts the name wins.
const MaterialHandler kMaterialHandlers[] = {
    {"mtl:", &AssetImportOps::obj_import_material, QEL_IMPORT_OP_NAME(obj_import_material)},
    {"gltf:", &AssetImportOps::gltf_import_material, QEL_IMPORT_OP_NAME(gltf_import_material)},
    {"usd:", &AssetImportOps::usd_import_material, QEL_IMPORT_OP_NAME(usd_import_material)},
};

}  // namespace

// ---- Material ---------------------------------------------------------------------------------

namespace material_loader {

// Makes the material record for `name`, with the prefix choosing its source: defaults, a copy of
// the caller's record, or an importer. Unusable source data still gives Success with the default
// material; running out of memory for the record, a missing importer function or an interrupted
// import fails the load. Each of those failure paths empties entry->data, and the first two steps
// after a handler fails also free the new record.
EAssetResult load_stage(const char* name, AssetEntry* entry, uint32_t) {
    // Until the record replaces it, the entry's data is the creator's block ("mem:" records,
    // importer material handles): it must never reach the database's free of a failed asset.
    DataBuffer initial = entry->data;
    const size_t length = std::strlen(name);

    Allocator& allocator = db().allocator();
    MaterialAsset* material = static_cast<MaterialAsset*>(allocator.allocate(sizeof(MaterialAsset), 8));
    if (material == nullptr) {
        QEL_REPORT("Material Loader: Out of memory.");
        QEL_LOG_ERROR(kCategory, "Failed to create material for: %s", name);
        entry->data = DataBuffer{};
        return EAssetResult::OutOfMemory;
    }
    // Importers receive a constructed record, so fields they do not set keep their defaults.
    new (material) MaterialAsset();

    bool useDefault = true;
    if (length > 4 && starts_with(name, "name:")) {
        // A named default material.
    } else if (length > 4 && starts_with(name, "text:")) {
        QEL_LOG_WARNING(kCategory, "Text-based materials not yet implemented, using default for: %s", name);
    } else if (length >= 4 && starts_with(name, "mem:")) {
        // The size must match exactly, because the whole record is copied byte for byte, its
        // sampler id included.
        if (initial.data != nullptr && initial.size == sizeof(MaterialAsset)) {
            std::memcpy(static_cast<void*>(material), initial.data, sizeof(MaterialAsset));
            useDefault = false;
        } else {
            QEL_LOG_WARNING(kCategory, "Memory-based material without valid buffer data, using default for: %s", name);
        }
    } else {
        // A name matching no prefix leaves the loop with useDefault still set and gets the default
        // material without a warning.
        for (const MaterialHandler& handler : kMaterialHandlers) {
            if (!starts_with(name, handler.prefix)) continue;
            MaterialHandlerFn fill = asset_import_ops().*handler.slot;
            // An absent importer fails the load, unlike one that ran and returned false, which
            // falls back to the default.
            if (fill == nullptr) {
                allocator.deallocate(material);
                entry->data = DataBuffer{};
                return report_missing_import_op(handler.operation, name);
            }
            // The prefix holds its own colon, so the search starts after it: "gltf:a.gltf:2"
            // passes "2" as `rest`, and "gltf:a.gltf" passes an empty string.
            const char* colon = std::strchr(name + std::strlen(handler.prefix), ':');
            const char* rest = colon != nullptr ? colon + 1 : "";
            if (fill(material, &entry->data, name, rest)) {
                useDefault = false;
            } else if (db().interrupted()) {
                // The importer stopped for its caller: no default stands in, the load unwinds.
                allocator.deallocate(material);
                entry->data = DataBuffer{};
                return EAssetResult::InvalidData;
            } else {
                QEL_LOG_WARNING(kCategory, "Importer material without valid data, using default for: %s", name);
            }
            break;
        }
    }
    // Also after a failed handler: whatever it wrote is replaced by the defaults.
    if (useDefault) make_default_material(material);

    // From here the entry holds the new record; the pointer it held before is overwritten, not
    // freed.
    entry->data = DataBuffer{uint32_t(sizeof(MaterialAsset)), material};
    return EAssetResult::Success;
}

EAssetResult unload(const char* name, AssetEntry* entry) { return unload_payload_block(name, entry); }

void register_asset_type() {
    db().add_load_stage(EAssetType::Material, load_stage);
    db().set_unload(EAssetType::Material, unload);
}

}  // namespace material_loader

// ---- Sampler ----------------------------------------------------------------------------------

namespace sampler_loader {

// Builds the sampler from its name alone. Unknown words do not fail it, so running out of memory
// is its one error, and the entry's data is then left as it was.
EAssetResult build_stage(const char* name, AssetEntry* entry, uint32_t) {
    Allocator& allocator = db().allocator();
    SamplerDesc* desc = allocator_new<SamplerDesc>(allocator);
    if (desc == nullptr) {
        QEL_REPORT("AssetDB: Allocation failed.");
        return EAssetResult::OutOfMemory;
    }
    parse_sampler_name(name, *desc);
    entry->data = DataBuffer{uint32_t(sizeof(SamplerDesc)), desc};
    return EAssetResult::Success;
}

EAssetResult unload(const char* name, AssetEntry* entry) { return unload_payload_block(name, entry); }

void register_asset_type() {
    db().add_load_stage(EAssetType::Sampler, build_stage);
    db().set_unload(EAssetType::Sampler, unload);
}

}  // namespace sampler_loader

// Appends the pieces to `out` without clearing it. Empty pieces are kept: "a__b" split at "_"
// gives "a", "" and "b", and an empty text gives one empty piece. A null text adds nothing.
void split_string(const char* text, const char* delimiter, Vector<String>& out) {
    if (text == nullptr) return;
    const size_t step = delimiter != nullptr ? std::strlen(delimiter) : 0;
    // strstr finds an empty delimiter at once and `piece` would then advance by 0, so without this
    // case the loop would never end.
    if (step == 0) {
        out.push_back(String(out.allocator(), text));
        return;
    }
    for (const char* piece = text;;) {
        const char* end = std::strstr(piece, delimiter);
        if (end == nullptr) {
            out.push_back(String(out.allocator(), piece));
            return;
        }
        out.push_back(String(out.allocator(), piece, uint32_t(end - piece)));
        piece = end + step;
    }
}

// Starts from linear filtering and applies the words from left to right, so a later word overrides
// an earlier one on the same setting. "sampler_aniso8_wrap" gives anisotropic filtering at level 8
// and wrapping on all three axes; "clamp_wrap" ends as wrap.
void parse_sampler_name(const char* name, SamplerDesc& out) {
    out = SamplerDesc{};
    out.mFilter = ESamplerFilter::Linear;
    out.mMaxAnisotropy = 1;
    out.mMinLod = 0;
    out.mMaxLod = 15;
    out.mBorderColour = float4{0.0f, 0.0f, 0.0f, 1.0f};
    // Returning here also keeps "default" from reaching the word loop, which would log it as
    // unknown.
    if (name == nullptr || std::strcmp(name, "default_sampler") == 0) return;

    auto address = [&out](ESamplerAddressMode mode) { out.mAddressU = out.mAddressV = out.mAddressW = mode; };
    auto anisotropic = [&out](uint8_t level) {
        out.mFilter = ESamplerFilter::Anisotropic;
        out.mMaxAnisotropy = level;
    };
    // Declared before `words`, so the list is destroyed before the scope that supplies its memory
    // ends.
    ScratchScope scope;
    Vector<String> words(*scope.allocator());
    split_string(name, "_", words);
    for (const String& word : words) {
        // Doubled, leading or trailing underscores produce empty words; they are skipped without a
        // warning.
        if (word.length() == 0) continue;
        if (word == "linear") {
            out.mFilter = ESamplerFilter::Linear;
        } else if (word == "point" || word == "nearest") {
            out.mFilter = ESamplerFilter::Point;
        } else if (word == "aniso4") {
            anisotropic(4);
        } else if (word == "aniso8") {
            anisotropic(8);
        } else if (word == "aniso16") {
            anisotropic(16);
        } else if (word == "clamp") {
            address(ESamplerAddressMode::Clamp);
        } else if (word == "wrap" || word == "repeat") {
            address(ESamplerAddressMode::Wrap);
        } else if (word == "mirror") {
            address(ESamplerAddressMode::Mirror);
        } else if (word == "mirror-once") {
            // Spelled with a hyphen because "_" separates words: "mirror_once" would set Mirror
            // and then warn about "once".
            address(ESamplerAddressMode::MirrorOnce);
        } else if (word == "border") {
            address(ESamplerAddressMode::Border);
        } else if (!(word == "sampler")) {
            // A warning only: the remaining words still apply. The word "sampler" is accepted and
            // changes nothing.
            QEL_LOG_WARNING("Sampler Factory", "Unknown sampler keyword %s.", word.c_str());
        }
    }
}

// ---- Types whose stages come later ------------------------------------------------------------

namespace {

// The load operation each pending type is still missing, by type.
const char* pending_operation(EAssetType type) {
    switch (type) {
        case EAssetType::SparseGrid: return QEL_IMPORT_OP_NAME(vlf_register_asset_type);
        default: return "load stage";
    }
}

// The type is a template argument, so each pending type gets its own plain function that can name
// its missing operation without looking at the entry.
template <EAssetType Type>
EAssetResult pending_stage(const char* name, AssetEntry*, uint32_t) {
    return report_missing_import_op(pending_operation(Type), name);
}

template <EAssetType Type>
void register_pending() {
    db().add_load_stage(Type, pending_stage<Type>);
}

}  // namespace

// Turns the run-time type into the template argument. A new pending type needs a case here, and
// one in pending_operation if it has an operation of its own to name.
void register_pending_asset_type(EAssetType type) {
    switch (type) {
        case EAssetType::SparseGrid: register_pending<EAssetType::SparseGrid>(); break;
        default: QEL_REPORT("AssetDB: invalid asset type."); break;
    }
}

}  // namespace qel
