/*
 * Helpers for the start, the materials and the end of a mesh-file import. new_import_mesh gives
 * the record to fill, and finish_import takes it back with the flat triangle lists, either freeing
 * it or handing it over as the payload. Materials go through the asset database, with one shared
 * default as the fallback.
 */
#include "importers/import_support.h"

#include "asset_system/db/asset_db.h"
#include "asset_system/db/asset_system.h"
#include "core/log.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"

namespace qel {

primitives::DefaultMaterial create_default_material() {
    AssetDB* db = Singleton<AssetDB>::exists() ? Singleton<AssetDB>::get() : nullptr;
    // Without a database the id is still formed from name and type, but it is reported as not
    // ready.
    if (db == nullptr) return {make_asset_id("default", EAssetType::Material), false};
    const DataBuffer empty{};
    const AssetId id = db->create_asset("default", EAssetType::Material, &empty, 0, /* loadNow= */ true);
    // An id of 0 has no entry to look up, so it is tested first.
    return {id, id != 0 && db->get_entry(id)->status == EAssetStatus::Ready};
}

MeshAsset* new_import_mesh() {
    Allocator& allocator = asset_db_allocator();
    return allocator_new<MeshAsset>(allocator, allocator);
}

void free_import_mesh(MeshAsset* mesh) {
    if (mesh != nullptr) allocator_delete(*mesh->mAllocator, mesh);
}

void finish_submeshes(MeshAsset& mesh, const Vector<uint32_t>& triangles, const Vector<uint32_t>& triangleSubmeshes) {
    uint32_t start = 0;
    // Counts 2, 0, 3 become [0,2), [2,2), [2,5): an empty submesh keeps its slot, so later submesh
    // numbers stay valid.
    for (SubmeshRange& range : mesh.mSubmeshes) {
        range.start = start;
        range.end = start + range.count;
        start = range.end;
    }
    set_triangles_by_submesh(mesh, triangles, triangleSubmeshes);
}

AssetId create_importer_material(const char* prefix, const char* modelPath, const char* materialName,
                                 const char* directory, const DataBuffer& handle) {
    AssetId id = 0;
    {
        // The name lives in scratch memory, so its pointer is good only inside this block.
        ScratchScope scope;
        String source(*scope.allocator());
        material_source_name(source, modelPath, materialName);
        id = create_material_asset(prefix, source.c_str(), directory, &handle);
    }
    return id != 0 ? id : create_default_material().id;
}

bool finish_import(MeshAsset* mesh, const Vector<uint32_t>& triangles, const Vector<uint32_t>& triangleSubmeshes,
                   const char* path, DataBuffer* payload) {
    // This list has one entry per triangle. On false the payload is untouched and the caller's
    // mesh pointer must not be used again.
    if (triangleSubmeshes.size() == 0) {
        QEL_LOG_WARNING("ASSETDB", "Mesh file has no triangles: %s", path);
        free_import_mesh(mesh);
        return false;
    }
    finish_submeshes(*mesh, triangles, triangleSubmeshes);
    *payload = mesh_payload_buffer(mesh);
    return true;
}

std::string file_name_from_model(const char* text) {
    std::string name = text != nullptr ? text : "";
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    return name;
}

}  // namespace qel
