#include <cstring>

#include "asset_system/db/mesh_asset.h"
#include "asset_system/scene/scene_records.h"
#include "asset_test_env.h"
#include "importers/gaussian_splat.h"

namespace qel::test {

// Built on the first call and the same object from then on. The doubles are plain functions
// without a context argument, so this is how they reach their state.
ImportDoubles& import_doubles() {
    static ImportDoubles doubles;
    return doubles;
}

namespace {

// The reader's intermediate object: a block of the database's allocator holding this mark.
constexpr uint32_t kReaderMark = 0x52454144u;

// The call is recorded before the failure switch is tested, so a failed read still shows up in
// `calls`. On failure the payload is left untouched.
bool read_double(const char* operation, const char* path, const char* directory, DataBuffer* payload) {
    ImportDoubles& d = import_doubles();
    d.calls.push_back(operation);
    d.lastDirectory = directory;
    if (d.readerFails) return false;
    // Taken from the database's allocator because import_double gives the block back to that same
    // allocator.
    uint32_t* reader = static_cast<uint32_t*>(asset_db_allocator().allocate(sizeof(uint32_t), 8));
    *reader = kReaderMark;
    *payload = DataBuffer{sizeof(uint32_t), reader};
    return true;
}

// Turns the reader's block into a mesh of one triangle, reusing the payload: the block goes in and
// a MeshAsset comes out.
bool import_double(const char* operation, const char* directory, bool convert, DataBuffer* payload) {
    ImportDoubles& d = import_doubles();
    d.calls.push_back(operation);
    d.lastDirectory = directory;
    d.lastConvertAxis = convert;
    // The null test comes before the mark is read. On any refusal the payload keeps what it held,
    // and nothing is freed here.
    if (d.importerFails || payload->data == nullptr || *static_cast<uint32_t*>(payload->data) != kReaderMark) {
        return false;
    }
    Allocator& allocator = asset_db_allocator();
    // Freed before the payload is overwritten below, which would lose the only pointer to it here.
    allocator.deallocate(payload->data);
    MeshAsset* mesh = allocator_new<MeshAsset>(allocator, allocator);
    mesh->mVertices.resize(3);
    for (uint32_t i = 0; i < 3; ++i) mesh->mIndices.push_back(i);
    // Ranges count triangles, not indices: one triangle here stands for the three indices above.
    mesh->mSubmeshes.push_back(SubmeshRange{0, 1, 1});
    mesh->mMaterials.push_back(0);
    *payload = DataBuffer{sizeof(MeshAsset), mesh};
    return true;
}

// The unary plus turns the lambda into a plain function pointer, which works only while it
// captures nothing. The operation name is therefore built in from the slot.
#define QEL_READ_DOUBLE(slot)                                                             \
    +[](const char* path, const char* directory, DataBuffer* payload) {                   \
        return read_double(QEL_IMPORT_OP_NAME(slot), path, directory, payload);           \
    }
#define QEL_IMPORT_DOUBLE(slot)                                                           \
    +[](const char* directory, bool convert, DataBuffer* payload) {                       \
        return import_double(QEL_IMPORT_OP_NAME(slot), directory, convert, payload);      \
    }

bool material_double(const char* operation, MaterialAsset* out, DataBuffer* data, const char* name, const char* rest) {
    ImportDoubles& d = import_doubles();
    d.calls.push_back(operation);
    d.lastMaterialName = name;
    d.lastMaterialRest = rest;
    // Keeps the address, not the bytes: good for checking which buffer was passed.
    d.lastMaterialData = data->data;
    if (d.materialHandlerWrites) out->metalness = 0.75f;
    if (d.materialHandlerFails) return false;
    out->perceptualRoughness = 0.25f;
    return true;
}

#define QEL_MATERIAL_DOUBLE(slot)                                                         \
    +[](MaterialAsset* out, DataBuffer* data, const char* name, const char* rest) {       \
        return material_double(QEL_IMPORT_OP_NAME(slot), out, data, name, rest);          \
    }

// Primitive builders make a single triangle per shape, with the "default" material the real
// builders create while the primitive loads.
void build_double(const char* operation, MeshAsset& mesh) {
    import_doubles().calls.push_back(operation);
    mesh.mVertices.resize(3);
    for (uint32_t i = 0; i < 3; ++i) mesh.mIndices.push_back(i);
    mesh.mSubmeshes.push_back(SubmeshRange{0, 1, 1});
    const DataBuffer empty{};
    mesh.mMaterials.push_back(
        Singleton<AssetDB>::get()->create_asset("default", EAssetType::Material, &empty, 0, /* loadNow= */ true));
}

// Looks at the first three bytes only. The size is tested first, so a two-byte input is refused
// without reading past its end, and a refused field is left unchanged.
bool splat_double(const char* operation, const char* magic, const uint8_t* data, uint32_t size,
                  GaussianFieldData* field) {
    import_doubles().calls.push_back(operation);
    if (size < 3 || std::memcmp(data, magic, 3) != 0) return false;
    field->mSplats.resize(2);
    return true;
}

}  // namespace

AssetImportOps import_op_doubles() {
    AssetImportOps ops;
    ops.obj_load = QEL_READ_DOUBLE(obj_load);
    ops.obj_import = QEL_IMPORT_DOUBLE(obj_import);
    ops.stl_load = QEL_READ_DOUBLE(stl_load);
    ops.stl_import = QEL_IMPORT_DOUBLE(stl_import);
    ops.gltf_load = QEL_READ_DOUBLE(gltf_load);
    ops.gltf_import = QEL_IMPORT_DOUBLE(gltf_import);
    ops.usd_load = QEL_READ_DOUBLE(usd_load);
    ops.usd_import = QEL_IMPORT_DOUBLE(usd_import);
    ops.obj_import_material = QEL_MATERIAL_DOUBLE(obj_import_material);
    ops.gltf_import_material = QEL_MATERIAL_DOUBLE(gltf_import_material);
    ops.usd_import_material = QEL_MATERIAL_DOUBLE(usd_import_material);
    ops.smooth_mesh_normals = +[](MeshAsset&) { import_doubles().calls.push_back("smooth_mesh_normals"); };
    // Gives each vertex the same +X tangent, a value a test can recognise.
    ops.compute_tangents = +[](MeshAsset& mesh) {
        import_doubles().calls.push_back("compute_tangents");
        for (MeshVertex& v : mesh.mVertices) v.set_tangent(float3{1.0f, 0.0f, 0.0f});
    };
    ops.build_meshlets = +[](MeshAsset& mesh) {
        import_doubles().calls.push_back("build_meshlets");
        // Whole 64-triangle meshlets, padded with (0, 0, 0) triangles.
        uint32_t start = 0;
        for (SubmeshRange& range : mesh.mSubmeshes) {
            // Rounds up to a multiple of 64: 1 gives (1 + 63) / 64 * 64 = 64, 64 stays 64 and 65
            // gives 128.
            range.count = (range.count + 63) / 64 * 64;
            range.start = start;
            range.end = start + range.count;
            start = range.end;
        }
        // For a single one-triangle submesh, `start` ends at 64, so the list grows from 3 to 192
        // indices with 0, 1, 2 still in front.
        mesh.mIndices.resize(start * 3);
    };
    // The dimensions and segment counts are ignored: these shapes differ only in the name they
    // record.
    ops.create_box = +[](MeshAsset& mesh, float) { build_double("primitives::create_box", mesh); };
    ops.create_sphere = +[](MeshAsset& mesh, float, uint32_t) { build_double("primitives::create_sphere", mesh); };
    ops.create_plane = +[](MeshAsset& mesh, float, float) { build_double("primitives::create_plane", mesh); };
    ops.create_cylinder = +[](MeshAsset& mesh, float, float, uint32_t) { build_double("primitives::create_cylinder", mesh); };
    ops.create_capsule = +[](MeshAsset& mesh, float, float, uint32_t) { build_double("primitives::create_capsule", mesh); };
    ops.ply_import = +[](const uint8_t* data, uint32_t size, GaussianFieldData* field) {
        return splat_double("ply_importer::import", "ply", data, size, field);
    };
    ops.spz_import = +[](const uint8_t* data, uint32_t size, GaussianFieldData* field) {
        return splat_double("spz_importer::import", "spz", data, size, field);
    };
    return ops;
}

}  // namespace qel::test
