// The plain form of one USD mesh prim as the importer works on it, and the two pieces that turn
// its polygons into shared vertices: the polygon triangulator and the corner key.
//
// Nothing here touches OpenUSD: the stage reader (usd_stage.h) fills UsdMeshData with copies of
// the prim's arrays, and everything after that is plain C++.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/hash_map.h"
#include "core/math_types.h"
#include "core/vector.h"

namespace qel {

// Interpolation of a primvar (normals, texture coordinates), as far as the importer tells them apart.
enum class EUsdInterpolation : uint8_t { Vertex = 0, FaceVarying = 1, Uniform = 2, Constant = 3 };

// What is read from one mesh prim. world is row-vector (p' = p x world), element world[r][c];
// normalMatrix likewise for normals.
struct UsdMeshData {
    explicit UsdMeshData(Allocator& allocator)
        : points(allocator), faceVertexCounts(allocator), faceVertexIndices(allocator), normals(allocator),
          texcoords(allocator) {}

    Vector<float3> points;
    Vector<int32_t> faceVertexCounts;
    Vector<int32_t> faceVertexIndices;
    Vector<float3> normals;  // empty when the mesh has none
    EUsdInterpolation normalsInterpolation = EUsdInterpolation::Vertex;
    Vector<float2> texcoords;  // empty when the mesh has none
    EUsdInterpolation texcoordsInterpolation = EUsdInterpolation::Vertex;
    double world[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    double normalMatrix[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    bool flipWinding = false;
};

// One output vertex of an import: mesh ordinal, point index (clamped), normal element and
// texture-coordinate element (0xFFFFFFFF when the mesh has none). Equal keys share a vertex.
using UsdCornerKey = WordQuadKey;
// Corner key -> output vertex index. Buckets: ((w0<<32|w1) ^ (w2<<32|w3)) * 0x9E3779B97F4A7C15,
// folded with x ^ (x >> 29), modulo the bucket count.
using UsdCornerMap = HashMap<UsdCornerKey, uint32_t>;

namespace usd_importer {

// Polygons with more corners than this are not ear-clipped (the clipping cost grows with the cube
// of the corner count): they become a fan.
inline constexpr uint32_t kMaxEarClipCorners = 256;

// The bucket of a corner key among `buckets` buckets.
inline uint32_t corner_key_hash(const UsdCornerKey& key, uint32_t buckets) {
    return HashMapKey<UsdCornerKey>::bucket(key, buckets);
}

// Appends (0, b, b + 1) for b = 1 .. n - 2.
void triangulate_fan(uint32_t n, Vector<uint32_t>& out);

// p inside triangle (a, b, c) or on its border: every edge's cross(edge start, edge end, p) x s
// is >= -t. Points are (u, v) pairs.
bool point_in_triangle(const double p[2], const double a[2], const double b[2], const double c[2], double s,
                       double t);

// Triangulates the n corners of faceVertexIndices starting at `first` into triples of local corner
// numbers appended to out (n - 2 triangles, none for n < 3); the polygon's winding is kept.
// Convex or degenerate polygons, and polygons above kMaxEarClipCorners corners, become a fan;
// others are ear-clipped in the plane of their dominant normal axis, with the fan as last resort.
// Returns false when the polygon was fanned only because of its corner count.
bool triangulate_polygon(const UsdMeshData& data, uint32_t first, uint32_t n, Vector<uint32_t>& out);

// The element of a primvar for one corner: the corner index for faceVarying, the face index for
// uniform, 0 for constant, the point index otherwise.
inline uint32_t primvar_element_index(EUsdInterpolation interpolation, uint32_t point, uint32_t corner,
                                      uint32_t face) {
    switch (interpolation) {
        case EUsdInterpolation::FaceVarying: return corner;
        case EUsdInterpolation::Uniform: return face;
        case EUsdInterpolation::Constant: return 0;
        default: return point;
    }
}

}  // namespace usd_importer
}  // namespace qel
