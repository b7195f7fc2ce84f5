// The C++ half of a USD stage import: the working state of one import and the steps that turn the
// plain mesh data of each prim (usd_mesh_data.h) into the stage's single MeshAsset: faces to
// triangles, corners to shared vertices in world space, meters and the engine's axes, triangles
// to one submesh per material. The stage reader feeds it; nothing here touches OpenUSD.
#pragma once

#include <cstdint>

#include "asset_system/db/mesh_asset.h"
#include "core/file.h"
#include "core/hash_map.h"
#include "core/string.h"
#include "core/vector.h"
#include "importers/usd_mesh_data.h"

namespace qel {

struct UsdImportContext {
    explicit UsdImportContext(Allocator& allocator)
        : stageName(allocator), materialSlots(allocator), submeshTriangleCounts(allocator), corners(allocator),
          triangles(allocator), triangleSubmeshes(allocator) {}

    MeshAsset* mesh = nullptr;
    const char* directory = "";
    String stageName;  // display name of the stage's root layer (the file name)
    bool convertZUp = false;
    float metersPerUnit = 1.0f;
    bool missingNormals = false;
    // Material prim path text -> submesh index. Paths are compared, not only hashed, so two
    // materials never share a submesh through a hash collision.
    HashMap<String, uint32_t> materialSlots;
    uint32_t defaultSlot = 0xFFFFFFFFu;
    Vector<uint32_t> submeshTriangleCounts;
    UsdCornerMap corners;
    Vector<uint32_t> triangles;
    Vector<uint32_t> triangleSubmeshes;
};

namespace usd_importer {

// Sets data.normalMatrix from data.world: the transpose of the inverse of its upper-left 3x3 when
// |determinant| > 1e-12, else that block unchanged.
void compute_normal_matrix(UsdMeshData& data);

// The submesh of the "default" material, made at the first face that needs it.
uint32_t get_default_material_slot(UsdImportContext& context);

// The submesh of the material at prim path `materialPath` (null or empty: the default slot). A
// material seen first creates the material asset "usd:<stage>#<path>:<directory>" with `handle`
// as initial data; one that does not become Ready maps to the default slot for the whole import.
uint32_t get_material_slot(UsdImportContext& context, const char* materialPath, const DataBuffer& handle);

// The output vertex of a corner key, appended on first sight.
uint32_t add_corner(UsdImportContext& context, const UsdMeshData& data, const UsdCornerKey& key);

// Triangulates every face of one prim and emits its triangles with faceSlots[f] as the submesh of
// face f. Inconsistent topology stops the prim with "Mesh %u has inconsistent face topology,
// truncating it."; a face fanned for its corner count logs "Mesh %u has a face of %u corners, too
// many to clip: triangulating it as a fan." once per prim (both Warning, "USD Importer").
void emit_faces(UsdImportContext& context, const UsdMeshData& data, uint32_t ordinal,
                const Vector<uint32_t>& faceSlots);

// The end of an import: without a vertex, "Stage in %s contains no renderable mesh." (Info), the
// mesh is freed and false returned; otherwise submesh ranges, triangle order, fallback normals
// when some mesh had none, and the mesh as the payload.
bool finish_import(UsdImportContext& context, DataBuffer* payload);

}  // namespace usd_importer
}  // namespace qel
