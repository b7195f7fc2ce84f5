// The mesh record: the payload of Mesh and Primitive assets. One triangle mesh with its vertices,
// a triangle index list, the submeshes that split the triangle list by material and one material
// per submesh. Importers and primitive creators fill it; the mesh processing (normals, tangents,
// welding, meshlets) rewrites it in place; the renderer copies the vertices and the meshlet-packed
// indices to the GPU.
//
// MeshVertex is uploaded byte for byte (stride 48), so its layout is shared with the shaders and
// fixed by the asserts below. All four lists of a MeshAsset use the record's allocator; growing the
// vertex list adds zero-filled vertices.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "asset_system/scene/asset_types.h"
#include "core/allocator.h"
#include "core/half.h"
#include "core/math_types.h"
#include "core/vector.h"

namespace qel {

// One vertex, 48 bytes, little-endian, no padding. The accessors are plain copies (no
// normalisation).
struct MeshVertex {
    float3 mPosition;  // object space
    float3 mNormal;    // unit length, or all zero: the vertex has no normal yet
    float2 mUv;        // as the importer produced it (no flip)
    float3 mTangent;   // unit length or zero; no handedness component
    uint32_t mColor;   // RGBA8: red bits 0-7, green 8-15, blue 16-23, alpha 24-31

    float3 position() const { return mPosition; }
    void set_position(const float3& p) { mPosition = p; }
    float3 normal() const { return mNormal; }
    void set_normal(const float3& n) { mNormal = n; }
    float2 uv() const { return mUv; }
    void set_uv(const float2& t) { mUv = t; }
    float3 tangent() const { return mTangent; }
    void set_tangent(const float3& t) { mTangent = t; }
    // Each byte divided by 255, red from the low byte.
    float4 color() const { return unpack_rgba8(mColor); }
    // Packs without rounding or clamping: each channel's c · 255 truncated toward zero, its low
    // 8 bits stored (so 1.5 stores 126 and -0.1 stores 231). Callers pass channels in [0, 1].
    void set_color(const float4& c) {
        mColor = detail::low_byte_truncated(c.x * 255.0f) | detail::low_byte_truncated(c.y * 255.0f) << 8 |
                 detail::low_byte_truncated(c.z * 255.0f) << 16 | detail::low_byte_truncated(c.w * 255.0f) << 24;
    }
};
static_assert(sizeof(MeshVertex) == 48, "MeshVertex is the GPU vertex layout: 48 bytes");
static_assert(offsetof(MeshVertex, mPosition) == 0);
static_assert(offsetof(MeshVertex, mNormal) == 12);
static_assert(offsetof(MeshVertex, mUv) == 24);
static_assert(offsetof(MeshVertex, mTangent) == 32);
static_assert(offsetof(MeshVertex, mColor) == 44);

// A submesh's triangles [start, end), count = end - start, all counted in triangles (triangle t
// is positions 3t to 3t + 2 of the index list).
struct SubmeshRange {
    uint32_t start;
    uint32_t end;
    uint32_t count;
};
static_assert(sizeof(SubmeshRange) == 12);

// The record. Fields in this order: the allocator it and its lists were made with (the record is
// freed through it), then the vertices, the triangle list (three indices per triangle), the
// submeshes in order and one material asset per submesh (same length as the submesh list; the
// ids are dependencies of the mesh asset, not owned here).
//
// Invariants as its writers leave it:
// - after an importer or primitive creator: the submeshes are contiguous and in order from 0 and
//   cover every triangle, count = end - start, every index is below the vertex count;
// - after meshlet packing: every count is a multiple of 64, start is the sum of the counts before
//   it, end = start + count, the index list holds exactly 3 x (sum of counts) indices, and
//   padding triangles are (0, 0, 0).
//
// Made with allocator_new<MeshAsset>(allocator, allocator) and freed with
// allocator_delete(*mesh->mAllocator, mesh): destruction empties and frees the lists in the order
// materials, submeshes, indices, vertices.
struct MeshAsset {
    Allocator* mAllocator;
    Vector<MeshVertex> mVertices;
    Vector<uint32_t> mIndices;
    Vector<SubmeshRange> mSubmeshes;
    Vector<AssetId> mMaterials;

    // A new record has four empty lists over `allocator`.
    explicit MeshAsset(Allocator& allocator)
        : mAllocator(&allocator), mVertices(allocator), mIndices(allocator), mSubmeshes(allocator),
          mMaterials(allocator) {}
};

// Puts a triangle list in source order (three vertex indices per triangle, a trailing partial
// triangle ignored) into the record's submesh order: triangle i goes to the next free place of
// submesh triangleSubmeshes[i]. Within a submesh the source order and each triangle's winding
// stay. The caller has filled mSubmeshes already (start and end as prefix sums of the per-submesh
// triangle counts); the ranges are not changed. A submesh number at or past the submesh count,
// or more triangles for a submesh than its range holds, breaks that contract and is reported by
// the list checks. Uses the calling thread's scratch allocator.
void set_triangles_by_submesh(MeshAsset& mesh, const Vector<uint32_t>& triangles,
                              const Vector<uint32_t>& triangleSubmeshes);

// |a - b| <= tolerance (inclusive); the vector forms ask it of every component.
inline bool nearly_equal(float a, float b, float tolerance) { return std::fabs(a - b) <= tolerance; }
inline bool nearly_equal(const float2& a, const float2& b, float tolerance) {
    return nearly_equal(a.x, b.x, tolerance) && nearly_equal(a.y, b.y, tolerance);
}
inline bool nearly_equal(const float3& a, const float3& b, float tolerance) {
    return nearly_equal(a.x, b.x, tolerance) && nearly_equal(a.y, b.y, tolerance) && nearly_equal(a.z, b.z, tolerance);
}
inline bool nearly_equal(const float4& a, const float4& b, float tolerance) {
    return nearly_equal(a.x, b.x, tolerance) && nearly_equal(a.y, b.y, tolerance) &&
           nearly_equal(a.z, b.z, tolerance) && nearly_equal(a.w, b.w, tolerance);
}

}  // namespace qel
