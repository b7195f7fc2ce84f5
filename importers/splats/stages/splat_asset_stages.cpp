/*
 * Loads a voxel light field asset in three stages and hands the splat importers' entry points to a
 * table of function pointers. The stages pass their work along through the entry's untyped data
 * pointer: the first stores a parsed VoxelLightField, the second replaces it with a
 * VoxelLightFieldOctree, the third compacts that octree in place. Each stage casts the pointer to
 * what the previous one left, so they must run in that order.
 */
#include "importers/splats/stages/splat_asset_stages.h"

#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "importers/splats/ply_importer.h"
#include "importers/splats/spz_importer.h"
#include "importers/splats/vlf_octree.h"
#include "importers/splats/voxel_light_field.h"

namespace qel {

namespace vlf {

namespace {

// Payloads are recorded with the size of a pointer, whatever their record.
constexpr uint32_t kPayloadSize = 8;

Allocator& db_allocator() { return Singleton<AssetDB>::get()->allocator(); }

// Frees a record with its vectors through its own allocator and empties the entry's payload.
template <typename T>
void drop_payload(AssetEntry* entry) {
    // The cast is unchecked, so T must be the record type the entry holds at this point.
    T* record = static_cast<T*>(entry->data.data);
    if (record != nullptr) allocator_delete(*record->mAllocator, record);
    // Clearing the payload makes a second drop a no-op, because a null record is skipped.
    entry->data = DataBuffer{};
}

}  // namespace

EAssetResult read_stage(const char* name, AssetEntry* entry, uint32_t) {
    Allocator& allocator = db_allocator();
    VoxelLightField* field = allocator_new<VoxelLightField>(allocator, allocator);
    if (field == nullptr) return EAssetResult::OutOfMemory;
    Allocator& fileAllocator = *memory_globals::default_allocator();
    DataBuffer file;
    const EFileResult read = read_file_to_buffer(name, file, fileAllocator);
    if (read != EFileResult::Success) {
        allocator_delete(allocator, field);
        return file_result_to_asset_result(read);
    }
    // Truncated or inconsistent files stop here, so the later stages read only within arrays.
    const bool ok = parse(file, *field, name);
    // Freed before the parse result is tested, so both outcomes release the file bytes.
    fileAllocator.deallocate(file.data);
    if (!ok) {
        allocator_delete(allocator, field);
        return EAssetResult::InvalidData;
    }
    entry->data = DataBuffer{kPayloadSize, field};
    return EAssetResult::Success;
}

EAssetResult build_octree_stage(const char* name, AssetEntry* entry, uint32_t) {
    VoxelLightField* field = static_cast<VoxelLightField*>(entry->data.data);
    if (field == nullptr) return EAssetResult::InvalidData;
    Allocator& allocator = db_allocator();
    VoxelLightFieldOctree* octree = allocator_new<VoxelLightFieldOctree>(allocator, allocator);
    // The one later stage that can fail: densities that do not cover every corner (or no memory).
    const bool built = octree != nullptr && build_octree(*field, *octree, name);
    // The field is released whether or not the build worked; `field` dangles from here on, and a
    // failed build leaves the entry empty.
    drop_payload<VoxelLightField>(entry);
    if (!built) {
        if (octree != nullptr) allocator_delete(allocator, octree);
        // Only a failed allocation of the octree record gives OutOfMemory; every failure inside
        // build_octree is reported as InvalidData.
        return octree == nullptr ? EAssetResult::OutOfMemory : EAssetResult::InvalidData;
    }
    entry->data = DataBuffer{kPayloadSize, octree};
    return EAssetResult::Success;
}

EAssetResult compact_stage(const char*, AssetEntry* entry, uint32_t) {
    VoxelLightFieldOctree* octree = static_cast<VoxelLightFieldOctree*>(entry->data.data);
    if (octree == nullptr) return EAssetResult::InvalidData;
    if (!compact_octree(*octree)) {
        drop_payload<VoxelLightFieldOctree>(entry);
        return EAssetResult::OutOfMemory;
    }
    return EAssetResult::Success;
}

EAssetResult unload(const char*, AssetEntry* entry) {
    // Before the build stage the payload is a VoxelLightField, which must not be deleted as an
    // octree, hence the status test.
    if (int32_t(entry->status) >= int32_t(EAssetStatus::Ready) && entry->data.data != nullptr) {
        drop_payload<VoxelLightFieldOctree>(entry);
    }
    return EAssetResult::Success;
}

void register_asset_type() {
    AssetDB* db = Singleton<AssetDB>::get();
    if (db == nullptr) return;
    db->add_load_stage(EAssetType::SparseGrid, &read_stage);
    db->add_load_stage(EAssetType::SparseGrid, &build_octree_stage);
    db->add_load_stage(EAssetType::SparseGrid, &compact_stage);
    db->set_unload(EAssetType::SparseGrid, &unload);
}

}  // namespace vlf

// Only stores addresses: the asset type is registered when vlf_register_asset_type is called, not
// here.
void fill_splat_import_ops(AssetImportOps& ops) {
    ops.ply_import = &ply_importer::import;
    ops.spz_import = &spz_importer::import;
    ops.ply_splat_count = &ply_importer::splat_count;
    ops.vlf_register_asset_type = &vlf::register_asset_type;
}

}  // namespace qel
