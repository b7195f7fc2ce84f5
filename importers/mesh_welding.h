// Vertex welding with normal smoothing: turns a mesh with split vertices (one per face corner)
// into a smooth-shaded one while keeping hard edges. Vertices that quantise to the same cell of
// the bounding box (2^21 steps per axis) and whose stored normals agree within a cosine of 0.9
// around a cluster seed become one vertex; then every normal is recomputed by
// compute_vertex_normals. Vertices at one position whose normals differ more stay apart, so the
// edge between them stays sharp.
#pragma once

#include <cstdint>

#include "asset_system/db/mesh_asset.h"
#include "core/math_types.h"
#include "core/vector.h"

namespace qel {

// The smallest cosine between a cluster seed's normal and a member's: the float nearest 0.9.
inline constexpr float kWeldMinCosine = 0.9f;
// Quantisation steps per axis of the padded bounding box (2^21: the cell key is a 63-bit Morton
// code of three 21-bit coordinates).
inline constexpr float kWeldCellSteps = 2097152.0f;

// One vertex of a cell: its normal as stored, its index and its cluster.
struct NormalWeldEntry {
    float3 normal;
    uint32_t vertex;
    uint32_t cluster;
};

// Numbers clusters 0, 1, ... in entry order: each entry without a cluster seeds one, which takes
// every later entry without a cluster whose normal has dot(seed, normal) >= minCosine. Stored
// normals are not normalised, so a zero normal never joins a cluster and forms its own.
void cluster_normals(Vector<NormalWeldEntry>& entries, float minCosine);

// The cell key of p in a box padded to [lo, lo + range) per axis: per axis
// roundf((p - lo) / range * 2^21), low 21 bits; a quotient without an integer counterpart (the 0/0
// of an axis along which all positions are equal, NaN or infinite positions) quantises to 0. The
// key interleaves the three (x in the highest bit of each triple).
uint64_t weld_cell_key(const float3& p, const float3& lo, const float3& range);

// Welds and smooths in place. Afterwards the vertex list holds one vertex per (cell, cluster)
// with the position and texture coordinates of its seed, the index list holds the same triangles
// in the same order over the new numbers (a trailing partial triangle is dropped), normals are
// recomputed, tangents and colours are zero; submeshes and materials are unchanged. Every index
// must be below the vertex count. Working memory comes from the default allocator.
void smooth_mesh_normals(MeshAsset& mesh);

}  // namespace qel
