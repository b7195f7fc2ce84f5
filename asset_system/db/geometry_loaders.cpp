// Binary, primitive, mesh and gaussian-field stages.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "asset_system/db/asset_import_ops.h"
#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/gaussian_field.h"
#include "asset_system/db/mesh_asset.h"
#include "core/log.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"
#include "gpu/gpu_types.h"

namespace qel {

namespace {

constexpr const char* kCategory = "ASSETDB";
constexpr const char* kMeshCategory = "Mesh Loader";

// The database singleton is dereferenced unchecked, so it must exist before a stage, an unload or
// a registration here runs.
AssetDB& db() { return *Singleton<AssetDB>::get(); }

// True when the flag's value shares at least one bit with `flags`.
bool has_flag(uint32_t flags, EMeshLoadFlags flag) { return (flags & uint32_t(flag)) != 0; }

// An unchecked cast: it holds only once an importer or `build_stage` has put a MeshAsset in the
// entry, which is why the later mesh stages test for null first.
MeshAsset* mesh_payload(const AssetEntry* entry) { return static_cast<MeshAsset*>(entry->data.data); }

// Frees a MeshAsset with its four lists (materials, submeshes, indices, vertices in that order)
// through its own allocator.
void free_mesh(MeshAsset* mesh) { allocator_delete(*mesh->mAllocator, mesh); }

EAssetResult unsupported_mesh_kind(const char* name, const AssetEntry* entry) {
    QEL_LOG_WARNING(kCategory, "Unsupported mesh file extension: %s for file: %s", file_type_to_extension(entry->fileType),
                    name);
    return EAssetResult::InvalidData;
}

// Calls a reader or importer slot: an empty slot fails with its report, false fails with
// InvalidData (the importer logged why).
#define QEL_CALL_IMPORT_OP(slot, name, ...)                                                \
    (asset_import_ops().slot == nullptr                                                    \
         ? report_missing_import_op(QEL_IMPORT_OP_NAME(slot), name)                        \
         : (asset_import_ops().slot(__VA_ARGS__) ? EAssetResult::Success : EAssetResult::InvalidData))

// Runs a mesh-processing slot on the entry's mesh. An empty slot fails the stage after freeing
// the mesh (the database would free only the record's own block, not its lists).
EAssetResult run_mesh_op(void (*op)(MeshAsset&), const char* operation, const char* name, AssetEntry* entry) {
    if (op == nullptr) {
        free_mesh(mesh_payload(entry));
        // The entry is cleared because its pointer now names freed memory; `unload` then finds
        // null and does nothing.
        entry->data = DataBuffer{};
        return report_missing_import_op(operation, name);
    }
    op(*mesh_payload(entry));
    return EAssetResult::Success;
}
#define QEL_RUN_MESH_OP(slot, name, entry) \
    run_mesh_op(asset_import_ops().slot, QEL_IMPORT_OP_NAME(slot), name, entry)

}  // namespace

// ---- Binary ---------------------------------------------------------------------------------

EAssetResult unload_payload_block(const char*, AssetEntry* entry) {
    // Releases one block and runs no destructor, so it suits payloads that are plain bytes. A
    // payload that owns lists needs its own unload. Clearing the entry afterwards makes a second
    // call harmless.
    if (entry->data.data != nullptr) db().allocator().deallocate(entry->data.data);
    entry->data = DataBuffer{};
    return EAssetResult::Success;
}

namespace binary_loader {

// The buffer comes from the database's allocator because `unload_payload_block` gives it back to
// that same allocator.
EAssetResult read_stage(const char* name, AssetEntry* entry, uint32_t) {
    return file_result_to_asset_result(read_file_to_buffer(name, entry->data, db().allocator()));
}

EAssetResult unload(const char* name, AssetEntry* entry) { return unload_payload_block(name, entry); }

void register_asset_type() {
    db().add_load_stage(EAssetType::Binary, read_stage);
    db().set_unload(EAssetType::Binary, unload);
}

}  // namespace binary_loader

// ---- Primitive --------------------------------------------------------------------------------

namespace primitive_loader {

EAssetResult build_stage(const char* name, AssetEntry* entry, uint32_t) {
    // The enumerators follow the order of `names` and of `operations` below, since a shape's value
    // indexes both. None comes last and so doubles as the count, 5; a new shape goes before it in
    // all three places.
    enum Shape { Box, Sphere, Plane, Cylinder, Capsule, None };
    const char* const names[] = {"box", "sphere", "plane", "cylinder", "capsule"};
    Shape shape = None;
    for (int i = 0; i < int(None); ++i) {
        // The match is exact and case-sensitive: "sphere" sits at index 1 and gives Sphere, while
        // "Sphere" leaves None and is refused below.
        if (std::strcmp(name, names[i]) == 0) shape = Shape(i);
    }
    if (shape == None) {
        QEL_LOG_WARNING(kCategory, "Unknown primitive type: %s. Supported types: box, sphere, plane, cylinder and capsule.",
                        name);
        return EAssetResult::InvalidData;
    }
    // Every slot the shape needs is checked before anything is allocated.
    const AssetImportOps& ops = asset_import_ops();
    // Only the builder of the requested shape counts: a missing `create_capsule` does not stop a
    // box from being built.
    const bool builderMissing = (shape == Box && ops.create_box == nullptr) ||
                                (shape == Sphere && ops.create_sphere == nullptr) ||
                                (shape == Plane && ops.create_plane == nullptr) ||
                                (shape == Cylinder && ops.create_cylinder == nullptr) ||
                                (shape == Capsule && ops.create_capsule == nullptr);
    if (builderMissing) {
        const char* const operations[] = {QEL_IMPORT_OP_NAME(create_box), QEL_IMPORT_OP_NAME(create_sphere),
                                          QEL_IMPORT_OP_NAME(create_plane), QEL_IMPORT_OP_NAME(create_cylinder),
                                          QEL_IMPORT_OP_NAME(create_capsule)};
        return report_missing_import_op(operations[shape], name);
    }
    // Tangents and meshlets are made for all five shapes, so these two slots are required whatever
    // the name. Testing them here means the calls further down need no cleanup path.
    if (ops.compute_tangents == nullptr) return report_missing_import_op(QEL_IMPORT_OP_NAME(compute_tangents), name);
    if (ops.build_meshlets == nullptr) return report_missing_import_op(QEL_IMPORT_OP_NAME(build_meshlets), name);

    Allocator& allocator = db().allocator();
    MeshAsset* mesh = allocator_new<MeshAsset>(allocator, allocator);
    if (mesh == nullptr) {
        QEL_REPORT("AssetDB: Allocation failed.");
        return EAssetResult::OutOfMemory;
    }
    // The sizes are fixed, as an asset name carries no parameters; a different size has to come
    // from whoever places the mesh.
    switch (shape) {
        case Box: ops.create_box(*mesh, 1.0f); break;
        case Sphere: ops.create_sphere(*mesh, 1.0f, 128); break;
        case Plane: ops.create_plane(*mesh, 1.0f, 1.0f); break;
        case Cylinder: ops.create_cylinder(*mesh, 1.0f, 2.0f, 64); break;
        case Capsule: ops.create_capsule(*mesh, 1.0f, 2.0f, 64); break;
        case None: break;
    }
    // Tangents come before meshlets, the same order in which the mesh stages are registered, so
    // both kinds of asset go through the same processing.
    ops.compute_tangents(*mesh);
    ops.build_meshlets(*mesh);
    // The size is that of the MeshAsset record alone; the vertices and indices it owns are not
    // counted.
    entry->data = DataBuffer{uint32_t(sizeof(MeshAsset)), mesh};
    return EAssetResult::Success;
}

// Frees the mesh only for a Ready entry with a payload. In any other state it leaves the entry as
// it is and still reports success. Mesh assets share this function, since both types end up with a
// MeshAsset in the entry.
EAssetResult unload(const char*, AssetEntry* entry) {
    if (entry->status != EAssetStatus::Ready || entry->data.data == nullptr) return EAssetResult::Success;
    free_mesh(mesh_payload(entry));
    entry->data = DataBuffer{};
    return EAssetResult::Success;
}

void register_asset_type() {
    db().add_load_stage(EAssetType::Primitive, build_stage);
    db().set_unload(EAssetType::Primitive, unload);
}

}  // namespace primitive_loader

// ---- Mesh -------------------------------------------------------------------------------------

namespace mesh_loader {

// Tests for the file first, so that a missing one is reported as URINotFound instead of the
// InvalidData an importer's refusal gives. The file type then picks the reader, which gets the
// entry's buffer to fill for `import_stage`.
EAssetResult load_stage(const char* name, AssetEntry* entry, uint32_t) {
    if (!file_exists(name)) {
        QEL_LOG_WARNING(kCategory, "Mesh file does not exist: %s", name);
        return EAssetResult::URINotFound;
    }
    // The directory string lives in scratch memory and ends with this call, so `dir` is valid only
    // while the importer runs; an importer that needs the path later has to copy it.
    ScratchScope scope;
    String directory(*scope.allocator());
    parent_directory(name, directory);
    const char* dir = directory.c_str();
    switch (entry->fileType) {
        case EFileType::Obj: return QEL_CALL_IMPORT_OP(obj_load, name, name, dir, &entry->data);
        case EFileType::Stl: return QEL_CALL_IMPORT_OP(stl_load, name, name, dir, &entry->data);
        case EFileType::Gltf:
        case EFileType::Glb: return QEL_CALL_IMPORT_OP(gltf_load, name, name, dir, &entry->data);
        case EFileType::Usd:
        case EFileType::Usda:
        case EFileType::Usdc:
        case EFileType::Usdz: return QEL_CALL_IMPORT_OP(usd_load, name, name, dir, &entry->data);
        default: return unsupported_mesh_kind(name, entry);
    }
}

// Second half of the import: the importer gets the buffer the load stage filled and must leave a
// MeshAsset in it, because the stages after this one cast the payload to that type.
EAssetResult import_stage(const char* name, AssetEntry* entry, uint32_t typeFlags) {
    ScratchScope scope;
    String directory(*scope.allocator());
    parent_directory(name, directory);
    const char* dir = directory.c_str();
    // A flag counts whether it comes with the stage's argument or is stored in the entry.
    const uint32_t flags = typeFlags | entry->flags;
    const bool direct = has_flag(flags, EMeshLoadFlags::ConvertAxis);
    const bool forced = has_flag(flags, EMeshLoadFlags::ForceConvertAxis);
    EAssetResult result;
    switch (entry->fileType) {
        // OBJ and STL convert on either flag, while glTF and USD convert only when forced. With
        // ConvertAxis alone, an OBJ importer receives true and a glTF importer false, plus a
        // warning that the flag was not applied.
        case EFileType::Obj: return QEL_CALL_IMPORT_OP(obj_import, name, dir, direct || forced, &entry->data);
        case EFileType::Stl: return QEL_CALL_IMPORT_OP(stl_import, name, dir, direct || forced, &entry->data);
        case EFileType::Gltf:
        case EFileType::Glb:
            // The result is held back so that the axis messages below are logged before the stage
            // returns, whatever the importer answered.
            result = QEL_CALL_IMPORT_OP(gltf_import, name, dir, forced, &entry->data);
            if (direct) {
                QEL_LOG_WARNING(kMeshCategory, "Mesh asset: %s - Direct axis conversion not allowed for GLTF/GLB files.",
                                name);
            }
            if (forced) QEL_LOG_INFO(kMeshCategory, "Mesh asset: %s - Axis conversion has been forced on this GLTF/GLB file.", name);
            return result;
        case EFileType::Usd:
        case EFileType::Usda:
        case EFileType::Usdc:
        case EFileType::Usdz:
            result = QEL_CALL_IMPORT_OP(usd_import, name, dir, forced, &entry->data);
            if (direct) {
                QEL_LOG_WARNING(kMeshCategory,
                                "Mesh asset: %s - Direct axis conversion not allowed for USD files, the stage's upAxis is used.",
                                name);
            }
            if (forced) QEL_LOG_INFO(kMeshCategory, "Mesh asset: %s - Axis conversion has been forced on this USD file.", name);
            return result;
        default: return unsupported_mesh_kind(name, entry);
    }
}

EAssetResult smooth_normals_stage(const char* name, AssetEntry* entry, uint32_t typeFlags) {
    // The payload is tested before the flag, so an entry without a mesh fails here even when no
    // smoothing was asked for.
    if (entry->data.data == nullptr) {
        QEL_LOG_ERROR(kCategory, "Invalid mesh asset for smoothing: %s", name);
        return EAssetResult::InvalidData;
    }
    // Returning before the slot is looked at means an empty `smooth_mesh_normals` slot fails only
    // the meshes that ask for smoothing.
    if (!has_flag(typeFlags | entry->flags, EMeshLoadFlags::SmoothNormals)) return EAssetResult::Success;
    return QEL_RUN_MESH_OP(smooth_mesh_normals, name, entry);
}

// Runs after the optional smoothing, so tangents are computed from the normals the mesh will keep.
// Unlike smoothing it has no flag: an empty slot fails every mesh.
EAssetResult tangents_stage(const char* name, AssetEntry* entry, uint32_t) {
    if (entry->data.data == nullptr) {
        QEL_LOG_ERROR(kCategory, "Invalid mesh asset for tangent evaluation: %s", name);
        return EAssetResult::InvalidData;
    }
    return QEL_RUN_MESH_OP(compute_tangents, name, entry);
}

EAssetResult meshlets_stage(const char* name, AssetEntry* entry, uint32_t) {
    if (entry->data.data == nullptr) {
        QEL_LOG_ERROR(kCategory, "Invalid mesh asset for meshlet creation: %s", name);
        return EAssetResult::InvalidData;
    }
    return QEL_RUN_MESH_OP(build_meshlets, name, entry);
}

EAssetResult unload(const char* name, AssetEntry* entry) { return primitive_loader::unload(name, entry); }

void register_asset_type() {
    // The sequence matters: loading fills the buffer, importing turns it into a MeshAsset, and the
    // remaining three work on that mesh in place, with normals settled before tangents.
    db().add_load_stage(EAssetType::Mesh, load_stage);
    db().add_load_stage(EAssetType::Mesh, import_stage);
    db().add_load_stage(EAssetType::Mesh, smooth_normals_stage);
    db().add_load_stage(EAssetType::Mesh, tangents_stage);
    db().add_load_stage(EAssetType::Mesh, meshlets_stage);
    db().set_unload(EAssetType::Mesh, unload);
}

}  // namespace mesh_loader

// ---- Gaussian field ---------------------------------------------------------------------------

uint32_t gaussian_splat_limit(const ComputeLimits& limits) {
    // Both divisions round down, so a partial record or key is not counted. 2 GiB / 144 gives
    // 14,913,080 with 128 bytes left over, and 128 MiB / 4 gives 33,554,432, so the records
    // decide. With a 32 MiB storage range the keys would decide instead, at 8,388,608.
    const uint64_t records = limits.mMaxAllocation / sizeof(GaussianSplat);
    const uint64_t keys = limits.mMaxStorageRange / 4;
    const uint64_t limit = records < keys ? records : keys;
    // The quotients are 64-bit and can exceed a uint32_t on a device with very large limits, so
    // the result is capped, not truncated. The cap equals the value `gSplatLimit` uses for no
    // limit.
    return limit < UINT32_MAX ? uint32_t(limit) : UINT32_MAX;
}

namespace gaussian_field_loader {

namespace {

// The reasons of the last few failed loads, by asset: the scene that leaves a field out names it
// with its record (GaussianSplatSet). A reason pushed out by newer ones reads as none.
struct Failure {
    // Zero marks a slot not yet used, which is why `gaussian_field_failure` never matches an id of
    // 0.
    AssetId id = 0;
    char reason[200] = {};
};
constexpr uint32_t kKeptFailures = 16;
Failure gFailures[kKeptFailures];
// The slot the next newly failing asset takes; it wraps around, so the slot filled longest ago by
// a new asset is the first to be reused.
uint32_t gNextFailure = 0;
// UINT32_MAX stands for no limit: the early PLY check is then skipped, and no 32-bit count can
// exceed it in `parse_stage`.
uint32_t gSplatLimit = UINT32_MAX;

// The bytes read from the start of a PLY file to find its splat count: headers are a few hundred
// bytes; one longer than this is read whole and checked after parsing.
constexpr uint32_t kPlyHeaderBytes = 64 * 1024;

// Records why `name` failed and returns InvalidData, so that a stage can return the call directly.
// An asset that fails again overwrites its own slot, which keeps one reason per asset. A new one
// takes the next slot in the ring: after 16 different assets the index is back at (15 + 1) % 16 =
// 0, and the seventeenth replaces the first.
__attribute__((format(printf, 2, 3))) EAssetResult fail(const char* name, const char* format, ...) {
    const AssetId id = make_asset_id(name, EAssetType::GaussianField);
    Failure* slot = nullptr;
    for (Failure& f : gFailures) {
        if (f.id == id) slot = &f;
    }
    if (slot == nullptr) {
        slot = &gFailures[gNextFailure];
        gNextFailure = (gNextFailure + 1) % kKeptFailures;
    }
    slot->id = id;
    va_list args;
    va_start(args, format);
    // The text is copied into the slot, cut to 199 characters and a terminator if longer, so the
    // arguments may be freed once this returns.
    std::vsnprintf(slot->reason, sizeof slot->reason, format, args);
    va_end(args);
    return EAssetResult::InvalidData;
}

}  // namespace

EAssetResult read_stage(const char* name, AssetEntry* entry, uint32_t) {
    const AssetImportOps& ops = asset_import_ops();
    // An early check that spares reading a whole PLY file only to refuse it. It is skipped when
    // there is no limit or no counting slot, and a failure to allocate, read or count is not an
    // error here: the file is then read whole and `parse_stage` applies the limit.
    if (entry->fileType == EFileType::Ply && gSplatLimit != UINT32_MAX && ops.ply_splat_count != nullptr) {
        void* start = db().allocator().allocate(kPlyHeaderBytes, 8);
        uint32_t read = 0;
        uint32_t count = 0;
        // The order of the tests matters: the buffer must exist before it is read into, and `read`
        // holds the number of bytes only after a successful read.
        const bool counted = start != nullptr &&
                             read_file_start(name, start, kPlyHeaderBytes, &read) == EFileResult::Success &&
                             ops.ply_splat_count(static_cast<const uint8_t*>(start), read, &count);
        db().allocator().deallocate(start);
        if (counted && count > gSplatLimit) {
            // Nothing has been stored in the entry yet, so this refusal leaves no file bytes to
            // free.
            return fail(name, "its header declares %u splats, above the device's limit of %u", count, gSplatLimit);
        }
    }
    const EFileResult read = read_file_to_buffer(name, entry->data, db().allocator());
    if (read != EFileResult::Success) {
        // Called only to record the reason; its InvalidData is dropped so that the caller gets the
        // result matching the file error.
        fail(name, "%s", file_result_reason(read));
        return file_result_to_asset_result(read);
    }
    return EAssetResult::Success;
}

EAssetResult parse_stage(const char* name, AssetEntry* entry, uint32_t) {
    if (entry->data.data == nullptr || entry->data.size == 0) return fail(name, "the file is empty");
    const AssetImportOps& ops = asset_import_ops();
    // An empty slot is a missing operation, not bad data: reported before anything is made.
    if (entry->fileType == EFileType::Ply && ops.ply_import == nullptr) {
        return report_missing_import_op(QEL_IMPORT_OP_NAME(ply_import), name);
    }
    if (entry->fileType == EFileType::Spz && ops.spz_import == nullptr) {
        return report_missing_import_op(QEL_IMPORT_OP_NAME(spz_import), name);
    }

    Allocator& allocator = db().allocator();
    // The allocator is passed twice: once to allocate the record, once for its constructor, which
    // keeps it for the splat list and for `unload`.
    GaussianFieldData* field = allocator_new<GaussianFieldData>(allocator, allocator);
    if (field == nullptr) {
        QEL_REPORT("AssetDB: Allocation failed.");
        return EAssetResult::OutOfMemory;
    }
    // The importer only borrows these bytes. They are freed below once parsing succeeds, so the
    // field must hold copies and no pointers into them.
    const uint8_t* bytes = static_cast<const uint8_t*>(entry->data.data);
    bool parsed = false;
    if (entry->fileType == EFileType::Ply) {
        parsed = ops.ply_import(bytes, entry->data.size, field);
    } else if (entry->fileType == EFileType::Spz) {
        parsed = ops.spz_import(bytes, entry->data.size, field);
    } else {
        field->mFailure = "not a PLY or SPZ file by its name";
    }
    // The limit is tested again on the real count, which covers SPZ files and PLY files the early
    // check let through. A field with exactly the limit is accepted; one splat more is refused.
    if (!parsed || field->mSplats.size() > gSplatLimit) {
        // The file bytes stay in the entry; the database frees them with the failed asset.
        if (parsed) {
            fail(name, "it holds %u splats, above the device's limit of %u", field->mSplats.size(), gSplatLimit);
        } else {
            // The reason has to be recorded before the field is deleted, because `mFailure` is
            // read from it. An importer that gave none gets the general text.
            fail(name, "%s", field->mFailure != nullptr ? field->mFailure : "not a gaussian-splat file the readers take");
        }
        allocator_delete(allocator, field);
        return EAssetResult::InvalidData;
    }
    // The file bytes are released before the entry is pointed at the field, since the entry holds
    // the only pointer to them.
    allocator.deallocate(entry->data.data);
    entry->data = DataBuffer{uint32_t(sizeof(GaussianFieldData)), field};
    return EAssetResult::Success;
}

// A Ready entry must hold a field of exactly this size. An entry in any other state must hold
// nothing, so bytes left by a failed parse have to be gone from it before this is called.
EAssetResult unload(const char*, AssetEntry* entry) {
    if (entry->status == EAssetStatus::Ready) {
        QEL_ASSERT_MSG(entry->data.data != nullptr && entry->data.size == sizeof(GaussianFieldData),
                       "Incorrect buffer for gaussian splat file");
        if (entry->data.data != nullptr) {
            GaussianFieldData* field = static_cast<GaussianFieldData*>(entry->data.data);
            // The field is deleted through the allocator it was made from, which it carries
            // itself; its destructor releases the splats.
            allocator_delete(*field->mAllocator, field);
            entry->data = DataBuffer{};
        }
    } else {
        QEL_ASSERT_MSG(entry->data.data == nullptr, "Incorrect buffer for gaussian splat file");
    }
    return EAssetResult::Success;
}

void register_asset_type(uint32_t splatLimit) {
    // Loads compare against this value, so registration has to come before the first one; until
    // then there is no limit. Registering again also forgets the recorded failures.
    gSplatLimit = splatLimit;
    for (Failure& f : gFailures) f = Failure{};
    gNextFailure = 0;
    // Reading comes first: `parse_stage` takes the raw file bytes from the entry and replaces them
    // with the parsed field.
    db().add_load_stage(EAssetType::GaussianField, read_stage);
    db().add_load_stage(EAssetType::GaussianField, parse_stage);
    db().set_unload(EAssetType::GaussianField, unload);
}

}  // namespace gaussian_field_loader

const char* gaussian_field_failure(AssetId id) {
    for (const gaussian_field_loader::Failure& f : gaussian_field_loader::gFailures) {
        // The returned text belongs to the slot and changes when that slot is written again, so a
        // caller that wants to keep it must copy it.
        if (id != 0 && f.id == id) return f.reason;
    }
    return nullptr;
}

}  // namespace qel
