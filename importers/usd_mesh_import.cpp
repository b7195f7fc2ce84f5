/*
 * Builds one MeshAsset out of many polygon meshes. Material slots come first, because emit_faces
 * uses the slot of a face to index the triangle counts. For each face, emit_faces gets triangles
 * of local corner numbers, makes a four-part key for each corner and lets add_corner return a
 * shared or new vertex. Vertices, indices, per-triangle slots and per-slot counts gather in the
 * UsdImportContext, whose indices run on across prims. finish_import comes last: it turns the
 * counts into submeshes and releases the mesh from the context.
 */
#include "importers/usd_mesh_import.h"

#include <cmath>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/asset_system.h"
#include "core/log.h"
#include "core/math.h"
#include "core/scratch_scope.h"
#include "importers/import_support.h"
#include "importers/mesh_normals.h"

namespace qel::usd_importer {

namespace {

constexpr const char* kCategory = "USD Importer";

// The two arrays grow together, so a slot indexes both; finish_import relies on this when it
// copies the counts into the submeshes.
uint32_t add_submesh(UsdImportContext& context, AssetId material) {
    const uint32_t slot = context.mesh->mMaterials.size();
    context.mesh->mMaterials.push_back(material);
    context.submeshTriangleCounts.push_back(0);
    return slot;
}

// A negative or too large index falls back to point 0. With no points the result is still 0, so
// add_corner tests the size again before reading.
uint32_t clamp_point(int32_t index, uint32_t count) {
    return (index < 0 || uint32_t(index) >= count) ? 0u : uint32_t(index);
}

}  // namespace

// Normals need the inverse transpose to stay perpendicular under uneven scale. With a scale of (2,
// 1, 1) the determinant is 2 and the cofactors are diag(1, 2, 2), giving diag(0.5, 1, 1).
void compute_normal_matrix(UsdMeshData& data) {
    const double(*m)[4] = data.world;
    const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
    const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
    const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
    // The limit is absolute, so a uniform scale of 0.00005 (determinant 1.25e-13) takes the other
    // branch. Its normals keep their direction, as add_corner normalizes the result.
    if (std::fabs(det) > 1e-12) {
        // inverse[i][j] = cofactor[j][i] / det, so its transpose is cofactor[i][j] / det.
        const double cof[3][3] = {
            {c00, c01, c02},
            {m[0][2] * m[2][1] - m[0][1] * m[2][2], m[0][0] * m[2][2] - m[0][2] * m[2][0],
             m[0][1] * m[2][0] - m[0][0] * m[2][1]},
            {m[0][1] * m[1][2] - m[0][2] * m[1][1], m[0][2] * m[1][0] - m[0][0] * m[1][2],
             m[0][0] * m[1][1] - m[0][1] * m[1][0]},
        };
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) data.normalMatrix[r][c] = cof[r][c] / det;
        }
    } else {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) data.normalMatrix[r][c] = m[r][c];
        }
    }
}

uint32_t get_default_material_slot(UsdImportContext& context) {
    if (context.defaultSlot != 0xFFFFFFFFu) return context.defaultSlot;
    context.defaultSlot = add_submesh(context, create_default_material().id);
    return context.defaultSlot;
}

uint32_t get_material_slot(UsdImportContext& context, const char* materialPath, const DataBuffer& handle) {
    if (materialPath == nullptr || materialPath[0] == 0) return get_default_material_slot(context);
    auto found = context.materialSlots.find(materialPath);
    if (found != context.materialSlots.end()) return found->value;
    AssetId id = 0;
    {
        ScratchScope scope;
        String source(scope.allocator_or(context.stageName.allocator()));
        material_source_name(source, context.stageName.c_str(), materialPath);
        id = create_material_asset("usd", source.c_str(), context.directory, &handle);
    }
    // Zero means the material could not be used. The default slot is then stored under this path
    // as well, so later faces find it in the map and creation is not tried again.
    const uint32_t slot = id != 0 ? add_submesh(context, id) : get_default_material_slot(context);
    context.materialSlots[materialPath] = slot;
    return slot;
}

// The key decides identity, not the position: corners at the same place with different normal or
// texture-coordinate elements get separate vertices.
uint32_t add_corner(UsdImportContext& context, const UsdMeshData& data, const UsdCornerKey& key) {
    auto found = context.corners.find(key);
    if (found != context.corners.end()) return found->value;
    MeshAsset& mesh = *context.mesh;
    // The size before the append is the index of the new vertex, so exactly one push_back must
    // follow before returning.
    const uint32_t index = mesh.mVertices.size();
    context.corners[key] = index;

    auto axes = [&context](const float3& v) {
        return context.convertZUp ? float3_z_up_to_y_up_a(v) : float3_y_up_to_y_up_a(v);
    };
    const double(*m)[4] = data.world;
    const float3 p = data.points.size() > key.w1 ? data.points[key.w1] : float3();
    const double x = p.x, y = p.y, z = p.z;
    double px = x * m[0][0] + y * m[1][0] + z * m[2][0] + m[3][0];
    double py = x * m[0][1] + y * m[1][1] + z * m[2][1] + m[3][1];
    double pz = x * m[0][2] + y * m[1][2] + z * m[2][2] + m[3][2];
    // An affine matrix leaves w at 1; the division below matters only for a projective one, and a
    // zero w is replaced to avoid dividing by it.
    double w = x * m[0][3] + y * m[1][3] + z * m[2][3] + m[3][3];
    if (w == 0.0) w = 1.0;
    // Scaling follows the world transform, so translations are converted too: at 0.01 meters per
    // unit, a world x of 250 becomes 2.5.
    const double scale = double(context.metersPerUnit);
    const float3 position(float(px / w * scale), float(py / w * scale), float(pz / w * scale));

    float3 normal;
    // The marker 0xFFFFFFFF and an element beyond a short array both fail this test, leaving the
    // default normal; texture coordinates below work the same way.
    if (key.w2 < data.normals.size()) {
        const float3 n = data.normals[key.w2];
        const double(*nm)[3] = data.normalMatrix;
        const float nx = float(n.x * nm[0][0] + n.y * nm[1][0] + n.z * nm[2][0]);
        const float ny = float(n.x * nm[0][1] + n.y * nm[1][1] + n.z * nm[2][1]);
        const float nz = float(n.x * nm[0][2] + n.y * nm[1][2] + n.z * nm[2][2]);
        const float length = std::sqrt(nx * nx + ny * ny + nz * nz);
        if (length > 0.0f) normal = axes(float3(nx / length, ny / length, nz / length));
    }
    float2 uv;
    if (key.w3 < data.texcoords.size()) {
        const float2 t = data.texcoords[key.w3];
        // V is flipped, so 0.25 becomes 0.75.
        uv = float2(t.x, 1.0f - t.y);
    }
    MeshVertex vertex{};
    vertex.set_position(axes(position));
    vertex.set_normal(normal);
    vertex.set_uv(uv);
    vertex.set_tangent(float3());
    vertex.set_color(float4());
    mesh.mVertices.push_back(vertex);
    return index;
}

void emit_faces(UsdImportContext& context, const UsdMeshData& data, uint32_t ordinal,
                const Vector<uint32_t>& faceSlots) {
    const uint32_t faceCount = data.faceVertexCounts.size();
    const uint64_t cornerCount = data.faceVertexIndices.size();
    const uint32_t pointCount = data.points.size();
    const bool hasNormals = !data.normals.empty();
    const bool hasTexcoords = !data.texcoords.empty();
    bool warnedFan = false;
    // Corners are shared only within one prim (the ordinal is part of the key), so the map starts
    // empty for each prim: the results are the same, and keys of different prims, whose hashes
    // coincide whenever ordinal ^ point does, never pile up in the same buckets.
    context.corners.clear();
    ScratchScope scope;
    Vector<uint32_t> local(scope.allocator_or(context.triangles.allocator()));
    uint64_t offset = 0;  // 64 bits: a sum of huge counts must not wrap past the check below
    for (uint32_t f = 0; f < faceCount; ++f) {
        const int32_t count = data.faceVertexCounts[f];
        const uint32_t n = count < 0 ? 0u : uint32_t(count);
        // Faces before the bad one stay in the mesh. With counts 4, 4 and only 6 indices, the
        // first quad is emitted and the second stops the prim, since 4 + 4 exceeds 6.
        if (offset + n > cornerCount) {
            QEL_LOG_WARNING(kCategory, "Mesh %u has inconsistent face topology, truncating it.", ordinal);
            return;
        }
        local.clear();
        // A face of n corners yields n - 2 triangles; the n >= 3 test keeps the unsigned
        // subtraction from wrapping.
        if (n >= 3) local.reserve(3 * (n - 2) > 10 ? 3 * (n - 2) : 10);
        if (!triangulate_polygon(data, uint32_t(offset), n, local) && !warnedFan) {
            QEL_LOG_WARNING(kCategory, "Mesh %u has a face of %u corners, too many to clip: triangulating it as a fan.",
                            ordinal, n);
            warnedFan = true;
        }
        const uint32_t slot = faceSlots[f];
        for (uint32_t t = 0; t + 2 < local.size(); t += 3) {
            // Swapping the last two corners reverses the winding: (0, 1, 2) is emitted as (0, 2,
            // 1).
            const uint32_t order[3] = {local[t], data.flipWinding ? local[t + 2] : local[t + 1],
                                       data.flipWinding ? local[t + 1] : local[t + 2]};
            for (uint32_t k : order) {
                // Triangulation numbers corners within the face; adding the offset gives the
                // mesh-wide corner that face-varying data is indexed by.
                const uint32_t corner = uint32_t(offset) + k;
                const uint32_t point = clamp_point(data.faceVertexIndices[corner], pointCount);
                // Two quads sharing an edge, without texture coordinates, give 6 vertices with
                // per-point normals but 8 with per-face normals, because the face index then
                // enters the key.
                const UsdCornerKey key{
                    ordinal, point,
                    hasNormals ? primvar_element_index(data.normalsInterpolation, point, corner, f) : 0xFFFFFFFFu,
                    hasTexcoords ? primvar_element_index(data.texcoordsInterpolation, point, corner, f) : 0xFFFFFFFFu};
                context.triangles.push_back(add_corner(context, data, key));
            }
            // One slot is stored per three indices, so this array and the triangle list must stay
            // in step.
            context.triangleSubmeshes.push_back(slot);
            context.submeshTriangleCounts[slot] += 1;
        }
        // Faces with fewer than three corners emit nothing but still consume their indices, which
        // keeps later faces aligned.
        offset += n;
    }
}

// Call it once, after the last emit_faces. Both outcomes clear context.mesh, and on false the
// payload is left unwritten.
bool finish_import(UsdImportContext& context, DataBuffer* payload) {
    MeshAsset* mesh = context.mesh;
    if (mesh->mVertices.empty()) {
        QEL_LOG_INFO(kCategory, "Stage in %s contains no renderable mesh.", context.directory);
        free_import_mesh(mesh);
        context.mesh = nullptr;
        return false;
    }
    mesh->mSubmeshes.resize(mesh->mMaterials.size());
    // Counts must be in place before finish_submeshes runs on the mesh.
    for (uint32_t k = 0; k < mesh->mSubmeshes.size(); ++k) mesh->mSubmeshes[k].count = context.submeshTriangleCounts[k];
    finish_submeshes(*mesh, context.triangles, context.triangleSubmeshes);
    // The flag must be set before this call; one prim without normals is enough to run the pass on
    // the whole mesh.
    if (context.missingNormals) {
        QEL_LOG_INFO(kCategory, "Some meshes had no usable normals, generating fallback normals.");
        compute_vertex_normals(*mesh);
    }
    *payload = mesh_payload_buffer(mesh);
    context.mesh = nullptr;
    return true;
}

}  // namespace qel::usd_importer
