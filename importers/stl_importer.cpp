/*
 * Loads binary STL files and turns them into meshes in two steps joined by the payload. The first
 * step checks the file's length against its facet count and leaves a heap-allocated facet list in
 * the payload. The second takes that list over, builds a mesh in which facets share no vertices,
 * frees the list and puts the mesh in its place. An import therefore needs a successful load
 * before it, and uses that load up.
 */
#include "importers/stl_importer.h"

#include <cstdio>
#include <cstring>

#include "asset_system/db/asset_db.h"
#include "core/log.h"
#include "core/math.h"
#include "core/vector.h"
#include "importers/import_support.h"

namespace qel::stl_importer {

namespace {

constexpr const char* kCategory = "ASSETDB";
constexpr uint64_t kHeaderBytes = 84;

using FacetList = Vector<StlFacet>;

// Closes the file on each return path. The null test covers a failed fopen, as fclose must not be
// given null.
struct FileCloser {
    FILE* file;
    ~FileCloser() {
        if (file != nullptr) std::fclose(file);
    }
};

}  // namespace

bool load(const char* path, const char*, DataBuffer* payload) {
    FileCloser closer{std::fopen(path, "rb")};
    FILE* file = closer.file;
    if (file == nullptr) {
        QEL_LOG_WARNING(kCategory, "Failed to open STL file: %s", path);
        return false;
    }
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    // Also catches a failed seek or tell, which leaves size at -1.
    if (size < long(kHeaderBytes)) {
        QEL_LOG_WARNING(kCategory, "Invalid STL data in file: %s", path);
        return false;
    }
    uint8_t header[84];
    uint32_t count = 0;
    // A short read leaves count at 0 and so ends in the test below.
    if (std::fread(header, 1, sizeof header, file) == sizeof header) std::memcpy(&count, header + 80, 4);
    if (count == 0) {
        QEL_LOG_WARNING(kCategory, "STL file contains no triangles: %s", path);
        return false;
    }
    // In 64 bits: n x 50 + 84 wraps in 32 bits for n >= 85,899,344, which would let a tiny file
    // announce billions of facets.
    const uint64_t expected = uint64_t(count) * sizeof(StlFacet) + kHeaderBytes;
    // The match must be exact: 12 facets of 50 bytes need 684 bytes. It also ties count to the
    // real file size before memory is requested for the facets.
    if (uint64_t(size) != expected) {
        QEL_LOG_WARNING(kCategory,
                        "STL file size unexpected (%lld instead of %lld): either it's an ASCII STL (unsupported) or "
                        "corrupted binary: %s",
                        static_cast<long long>(size), static_cast<long long>(expected), path);
        return false;
    }
    Allocator& allocator = asset_db_allocator();
    FacetList* facets = allocator_new<FacetList>(allocator, allocator);
    if (facets != nullptr) {
        facets->reserve(count > 10 ? count : 10);
        facets->resize(count);
    }
    if (facets == nullptr || facets->size() != count) {
        QEL_LOG_ERROR(kCategory, "Failed to allocate memory for STL triangles: %s", path);
        if (facets != nullptr) allocator_delete(allocator, facets);
        return false;
    }
    if (std::fread(facets->data(), sizeof(StlFacet), count, file) != count) {
        QEL_LOG_WARNING(kCategory, "Failed to read STL triangles: %s", path);
        allocator_delete(allocator, facets);
        return false;
    }
    *payload = DataBuffer{uint32_t(sizeof(FacetList)), facets};
    // The payload is written only on success, and its size is that of the list record, not of the
    // facets.
    return true;
}

bool import(const char*, bool convertAxis, DataBuffer* payload) {
    FacetList* facets = static_cast<FacetList*>(payload->data);
    if (facets == nullptr) return false;
    // Taken from the list itself, so the list goes back to the allocator it uses.
    Allocator& allocator = facets->allocator();
    MeshAsset* mesh = new_import_mesh();
    if (mesh == nullptr) {
        // The list is consumed on this path too, and the payload is cleared so that no pointer to
        // freed memory stays in it.
        allocator_delete(allocator, facets);
        *payload = DataBuffer{};
        return false;
    }
    const uint32_t n = facets->size();
    mesh->mMaterials.push_back(create_default_material().id);
    mesh->mSubmeshes.push_back(SubmeshRange{0, n, n});
    mesh->mVertices.resize(3 * n);
    mesh->mIndices.resize(3 * n);
    auto convert = [convertAxis](const float3& p) {
        return convertAxis ? float3_z_up_to_y_up_a(p) : float3_y_up_to_y_up_a(p);
    };
    const float2 uvs[3] = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}};
    const StlFacet* facet = facets->data();
    MeshVertex* vertex = mesh->mVertices.data();
    uint32_t* index = mesh->mIndices.data();
    // Facet 2 fills vertices 6, 7 and 8, and its three corners get the same normal, so edges
    // between facets stay hard.
    for (uint32_t i = 0; i < n; ++i, ++facet) {
        const float3 normal = convert(facet->normal());
        for (uint32_t k = 0; k < 3; ++k, ++vertex) {
            vertex->set_position(convert(facet->vertex(k)));
            vertex->set_normal(normal);
            vertex->set_uv(uvs[k]);
            *index++ = 3 * i + k;
        }
    }
    // Freed only after the loop, because `facet` walks this memory.
    allocator_delete(allocator, facets);
    *payload = mesh_payload_buffer(mesh);
    return true;
}

}  // namespace qel::stl_importer
