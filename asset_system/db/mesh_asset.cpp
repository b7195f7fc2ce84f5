/*
 * Regroups a mesh's triangles by submesh in one pass, using a running count per submesh to find
 * each triangle's place.
 */
#include "asset_system/db/mesh_asset.h"

#include "core/scratch_scope.h"

namespace qel {

void set_triangles_by_submesh(MeshAsset& mesh, const Vector<uint32_t>& triangles,
                              const Vector<uint32_t>& triangleSubmeshes) {
    ScratchScope scope;
    uint32_t submeshCount = mesh.mSubmeshes.size();
    Vector<uint32_t> placed(scope.allocator_or(*mesh.mAllocator), submeshCount);  // triangles written per submesh

    uint32_t triangleCount = triangles.size() / 3;
    // Sized up front because triangles land out of order.
    mesh.mIndices.resize(triangleCount * 3);
    for (uint32_t i = 0; i < triangleCount; ++i) {
        uint32_t s = triangleSubmeshes[i];
        // With start 4 and 2 triangles already placed, k is 6 and the indices go to positions 18
        // to 20.
        uint32_t k = mesh.mSubmeshes[s].start + placed[s];
        mesh.mIndices[3 * k] = triangles[3 * i];
        mesh.mIndices[3 * k + 1] = triangles[3 * i + 1];
        mesh.mIndices[3 * k + 2] = triangles[3 * i + 2];
        ++placed[s];
    }
}

}  // namespace qel
