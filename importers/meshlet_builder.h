// Meshlet packing: the renderer draws and traces geometry in meshlets of 64 triangles stored as
// 192 consecutive vertex indices. build_meshlets regroups every submesh's triangles into meshlets
// of at most 64 triangles and 256 distinct vertices, grown greedily breadth-first over shared
// vertices so that a meshlet holds a connected patch, fills a partial meshlet with (0, 0, 0)
// triangles and rewrites the submesh ranges back to back with counts that are multiples of 64.
// Vertices are neither moved nor renumbered; each triangle keeps its corner order.
//
// Triangles with two equal vertex indices never reach the output, and each one closes the
// meshlet being filled (an empty one as 64 zero triangles). So packing a packed mesh again grows
// it by empty meshlets: run it once per mesh.
#pragma once

#include <cstdint>

#include "asset_system/db/mesh_asset.h"
#include "core/allocator.h"
#include "core/vector.h"

namespace qel {

inline constexpr uint32_t kMeshletMaxTriangles = 64;
inline constexpr uint32_t kMeshletMaxVertices = 256;
inline constexpr uint32_t kMeshletIndexCount = kMeshletMaxTriangles * 3;

// Submeshes below this many triangles are packed in the thread's scratch memory, larger ones in
// the default allocator.
inline constexpr uint32_t kMeshletScratchTriangles = 65536;
// The processed-vertex set uses scratch memory below this many distinct vertices.
inline constexpr uint32_t kMeshletScratchVertices = 262144;

// The meshlet being filled: a fixed-size value. Free entries are all ones.
struct MeshletAccumulator {
    uint8_t mCorners[kMeshletMaxTriangles * 3];    // per triangle, positions in mVertexIds
    uint32_t mVertexIds[kMeshletMaxVertices];      // distinct vertex indices, in order of first use
    uint32_t mTriangleCount;
    uint32_t mVertexCount;

    void reset();
    // False for a triangle with two equal indices, and when it would pass 256 vertices or 64
    // triangles.
    bool can_add_triangle(uint32_t a, uint32_t b, uint32_t c) const;
    // Appends the triangle (its new vertices first); ignores one with two equal indices. The
    // caller has asked can_add_triangle.
    void add_triangle(uint32_t a, uint32_t b, uint32_t c);
    // Appends 192 indices to out: the triangles in order, then zeros. Returns 64, also for an
    // empty meshlet.
    uint32_t emit(Vector<uint32_t>& out) const;
    bool is_empty() const { return mVertexCount == 0; }
};

// One triangle of the submesh being packed: its vertex slots in corner order, and whether a
// meshlet holds it yet.
struct MeshletTriangle {
    uint32_t slots[3];
    uint32_t placed;
};

// One distinct vertex of the submesh (slots numbered in order of first use): its index and its
// incident triangles (builder-local numbers, ascending, a triangle listed once per corner that
// uses the vertex), a run of the builder's incidence list.
struct MeshletVertexAdjacency {
    uint32_t vertex;
    uint32_t firstIncident;
    uint32_t incidentCount;
};

// The working state of one submesh, all in one allocator.
class MeshletBuilder {
public:
    explicit MeshletBuilder(Allocator& allocator);

    // Records the triangles [range.start, range.end) and their vertices.
    void prepare(const Vector<uint32_t>& indices, const SubmeshRange& range);
    // Grows and emits the meshlets into out; returns the triangles written (64 per meshlet).
    // The processed-vertex set comes from `working`.
    uint32_t build(Vector<uint32_t>& out, Allocator& working);

    uint32_t vertex_count() const { return mVertices.size(); }

private:
    Vector<MeshletTriangle> mTriangles;
    Vector<MeshletVertexAdjacency> mVertices;
    Vector<uint32_t> mIncident;
};

// Packs the triangles of one submesh, appending to out; returns 64 x the meshlets emitted.
uint32_t build_submesh_meshlets(const Vector<uint32_t>& indices, const SubmeshRange& range, Vector<uint32_t>& out);

// Packs every submesh in place and rewrites the ranges; vertices and materials are untouched.
// Every range must lie inside the index list.
void build_meshlets(MeshAsset& mesh);

}  // namespace qel
