// Fallback vertex normals and texture-space tangents: two in-place passes over a MeshAsset.
// Triangles are read from the index list three by three (a trailing partial triangle is
// ignored); submeshes play no part. Every index must be below the vertex count (the list checks
// report one that is not and go on).
#pragma once

#include "asset_system/db/mesh_asset.h"
#include "core/math_types.h"

namespace qel {

// Edge and face-normal lengths within this distance of 0 (inclusive) reject a triangle: 2^-23.
inline constexpr float kNormalTolerance = 1.1920929e-7f;

// The angle at p between the directions to a and b, in radians, in [0, pi/2]: the cosine is
// clamped to [0, 1], so an obtuse corner weighs pi/2 rather than its true angle.
float corner_angle(const float3& p, const float3& a, const float3& b);

// Gives every vertex with an exactly zero normal the angle-weighted average of the unit normals
// of the triangles around it (zero where they cancel). Vertices that carry a normal keep it, so a
// second run changes nothing. Uses the calling thread's scratch allocator.
void compute_vertex_normals(MeshAsset& mesh);

// Replaces every tangent with the normalised sum of the texture-space tangents of the triangles
// around the vertex (unnormalised per triangle, so larger triangles weigh more; a triangle whose
// uv determinant is exactly 0 adds nothing). Where the sum has length 0 the first column of
// orthonormal_basis(normal) stands in. Each tangent ends unit length or (0, 0, 0) (a sum that is
// not a number). No handedness, not made orthogonal to the normal. Allocates nothing.
void compute_tangents(MeshAsset& mesh);

}  // namespace qel
