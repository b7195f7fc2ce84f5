#include "importers/usd/usd_importer.h"

#include <string>
#include <vector>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/asset_system.h"
#include "core/log.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"
#include "importers/import_support.h"
#include "importers/usd_materials.h"
#include "importers/usd_mesh_import.h"

namespace qel::usd_importer {

namespace {

constexpr const char* kCategory = "USD Importer";

// Whether the caller interrupted the import (usd_stage.h: Ctrl-C, SystemExit, MemoryError met in
// the stage reader): the import then stops, and the asset system is told, so that the whole load
// that runs it stops and leaves nothing (AssetDB::interrupt).
bool stopped() {
    if (!usd_stage::interrupted()) return false;
    Singleton<AssetDB>::get()->interrupt();
    return true;
}

UsdTextureServices texture_services() {
    UsdTextureServices services;
    services.loadFile = [](const char* name, const char* directory, bool srgb) {
        return load_texture_file(name, directory, srgb);
    };
    services.textureExists = [](const char* name) {
        AssetDB* db = Singleton<AssetDB>::get();
        return db->get_entry(make_asset_id(name, EAssetType::Texture))->is_valid();
    };
    services.loadPackaged = [](const UsdTextureRef& ref, const char* name, const char* directory, bool srgb) {
        const uint8_t* bytes = nullptr;
        uint64_t size = 0;
        usd_stage::PyRef buffer = usd_stage::read_package_file(ref.resolved, bytes, size);
        if (!buffer || size > 0xFFFFFFFFull) return AssetId(0);
        // The texture reads these bytes while it loads; `buffer` keeps them alive until then.
        const DataBuffer initial{uint32_t(size), const_cast<uint8_t*>(bytes)};
        Singleton<AssetDB>::get()->create_asset(name, EAssetType::Texture, &initial,
                                                uint32_t(ETextureLoadFlags::InMemory), /* loadNow= */ false);
        return load_texture_file(name, directory, srgb);
    };
    services.arm = [](AssetId a, AssetId r, AssetId m, bool metalnessGiven) {
        return create_arm_texture(a, r, m, metalnessGiven);
    };
    services.defaultSampler = [] {
        const DataBuffer empty{};
        return Singleton<AssetDB>::get()->create_asset("default_sampler", EAssetType::Sampler, &empty, 0, true);
    };
    services.stopped = [] { return usd_stage::interrupted(); };
    return services;
}

// Binds every face of mesh i to a submesh: materialBind subsets in order (later ones win), then
// the mesh's own material (or the default) for the rest.
void bind_face_materials(UsdImportContext& context, const usd_stage::MeshList& meshes, uint32_t i,
                         Vector<uint32_t>& faceSlots) {
    for (uint32_t& slot : faceSlots) slot = 0xFFFFFFFFu;
    std::vector<usd_stage::FaceMaterial> subsets;
    usd_stage::FaceMaterial own;
    usd_stage::face_materials(meshes, i, subsets, own);
    auto slot_of = [&context](const usd_stage::FaceMaterial& m) {
        UsdMaterialHandle handle{m.material.get()};
        const DataBuffer data{uint32_t(sizeof handle), &handle};
        return get_material_slot(context, m.material ? m.path.c_str() : nullptr, data);
    };
    const uint32_t faces = faceSlots.size();
    for (const usd_stage::FaceMaterial& subset : subsets) {
        const uint32_t slot = slot_of(subset);
        for (int32_t f : subset.indices) {
            if (f >= 0 && uint32_t(f) < faces) faceSlots[uint32_t(f)] = slot;
        }
    }
    bool unbound = false;
    for (uint32_t slot : faceSlots) unbound = unbound || slot == 0xFFFFFFFFu;
    if (!unbound) return;
    const uint32_t ownSlot = slot_of(own);
    for (uint32_t& slot : faceSlots) {
        if (slot == 0xFFFFFFFFu) slot = ownSlot;
    }
}

void import_prim_mesh(UsdImportContext& context, const usd_stage::MeshList& meshes, uint32_t i, uint32_t ordinal) {
    ScratchScope scope;
    Allocator& scratch = scope.allocator_or(asset_db_allocator());
    UsdMeshData data(scratch);
    std::string path;
    if (!usd_stage::read_mesh(meshes, i, data, path)) {
        if (!usd_stage::interrupted()) QEL_LOG_WARNING(kCategory, "Mesh %s has no geometry, skipping it.", path.c_str());
        return;
    }
    if (data.normals.empty()) context.missingNormals = true;
    compute_normal_matrix(data);
    Vector<uint32_t> faceSlots(scratch);
    faceSlots.resize(data.faceVertexCounts.size());
    bind_face_materials(context, meshes, i, faceSlots);
    if (usd_stage::interrupted()) return;  // the materials may not be the bound ones
    emit_faces(context, data, ordinal, faceSlots);
}

// Says once per stage what it holds that the importer does not read: the picture may lack what
// the stage shows (its lights, above all).
void report_left_out(const std::string& stage, const std::vector<usd_stage::LeftOut>& leftOut) {
    if (leftOut.empty()) return;
    std::string kinds;
    for (const usd_stage::LeftOut& kind : leftOut) {
        if (!kinds.empty()) kinds += ", ";
        kinds += std::to_string(kind.count) + " " + kind.type;
    }
    QEL_LOG_WARNING(kCategory,
                    "%s: left out %s: the importer reads mesh prims and their materials only; lights and cameras "
                    "belong in the scene file.",
                    stage.c_str(), kinds.c_str());
}

}  // namespace

bool check_plugins() {
    // 1 present, 0 missing, -1 not known yet: an interrupted check says nothing of the plugins.
    static int present = -1;
    if (present < 0) {
        static const char* const kPlugins[] = {"ar", "sdf", "usd", "usdGeom", "usdShade"};
        const std::vector<std::string> missing = usd_stage::missing_plugins(kPlugins, 5);
        if (usd_stage::interrupted()) return false;
        for (const std::string& name : missing) {
            QEL_LOG_ERROR(kCategory,
                          "Missing USD plugin '%s': the usd/ plugin folder must be deployed next to the usd_ms library.",
                          name.c_str());
        }
        present = missing.empty() ? 1 : 0;
    }
    return present == 1;
}

bool load(const char* path, const char*, DataBuffer* payload) {
    const bool plugins = check_plugins();
    usd_stage::PyRef stage = plugins ? usd_stage::open_stage(path) : usd_stage::PyRef();
    if (stopped() || !plugins) return false;
    if (!stage) {
        QEL_LOG_WARNING("ASSETDB", "Failed to open USD stage: %s", path);
        return false;
    }
    Allocator& allocator = asset_db_allocator();
    UsdLoadPayload* record = allocator_new<UsdLoadPayload>(allocator);
    if (record == nullptr) return false;
    record->allocator = &allocator;
    record->stage = std::move(stage);
    *payload = DataBuffer{uint32_t(sizeof(UsdLoadPayload)), record};
    return true;
}

bool import(const char* directory, bool forced, DataBuffer* payload) {
    UsdLoadPayload* record = static_cast<UsdLoadPayload*>(payload->data);
    if (record == nullptr || payload->size != sizeof(UsdLoadPayload) || !record->stage) return false;
    MeshAsset* mesh = new_import_mesh();
    if (mesh == nullptr) {
        record->stage.reset();  // the asset system frees the record's block only
        return false;
    }
    UsdImportContext context(asset_db_allocator());
    context.mesh = mesh;
    context.directory = directory != nullptr ? directory : "";
    usd_stage::StageInfo info;
    usd_stage::MeshList meshes;
    if (usd_stage::stage_info(record->stage, info) && usd_stage::list_meshes(record->stage, meshes)) {
        context.stageName.assign(info.displayName.c_str());
        context.convertZUp = forced || info.zUp;
        context.metersPerUnit = float(info.metersPerUnit);
        report_left_out(info.displayName, meshes.leftOut);
        // The reader runs no code between its calls: the signals that arrive meanwhile are
        // looked at before each prim and once after the last.
        for (uint32_t i = 0; i < meshes.count && !usd_stage::check_signals(); ++i)
            import_prim_mesh(context, meshes, i, i);
        usd_stage::check_signals();
    }
    meshes = usd_stage::MeshList();
    record->stage.reset();
    if (stopped()) {
        free_import_mesh(context.mesh);  // the materials it named go with the asset's dependencies
        return false;
    }
    DataBuffer result{};
    if (!finish_import(context, &result)) return false;  // the emptied record stays for the asset system
    allocator_delete(*record->allocator, record);
    *payload = result;
    return true;
}

bool import_material(MaterialAsset* material, DataBuffer* payload, const char* name, const char* directory) {
    const UsdMaterialHandle* handle = payload != nullptr ? static_cast<const UsdMaterialHandle*>(payload->data) : nullptr;
    if (handle == nullptr || payload->size != sizeof(UsdMaterialHandle) || handle->material == nullptr) {
        QEL_LOG_WARNING(kCategory, "Material %s has no valid material handle.", name);
        return false;
    }
    const UsdTextureServices services = texture_services();
    UsdMaterialRecord record;
    if (!usd_stage::read_material(handle->material, record)) {
        if (stopped()) return false;
        record = UsdMaterialRecord();
    }
    convert_material(*material, record, directory != nullptr ? directory : "", services);
    return !stopped();  // a packaged texture's read stopped: the material is not the file's
}

}  // namespace qel::usd_importer

namespace qel {

void fill_usd_import_ops(AssetImportOps& ops) {
    ops.usd_load = &usd_importer::load;
    ops.usd_import = &usd_importer::import;
    ops.usd_import_material = &usd_importer::import_material;
}

}  // namespace qel
