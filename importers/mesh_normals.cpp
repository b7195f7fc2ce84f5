/*
 * Both passes walk the triangles, add a share to each corner's vertex, then finish the vertices in
 * a second loop. Normals gather in a scratch array, so existing ones stay readable until the end,
 * while tangents gather in the mesh itself. The tangent fallback reads the normals, so missing
 * normals have to be computed first.
 */
#include "importers/mesh_normals.h"

#include <cmath>

#include "core/math.h"
#include "core/scratch_scope.h"

namespace qel {

float corner_angle(const float3& p, const float3& a, const float3& b) {
    float3 u = float3_normalize(a - p);
    float3 v = float3_normalize(b - p);
    // The upper clamp keeps acos defined when rounding lifts the dot product above 1. A 120 degree
    // corner has cosine -0.5, is clamped to 0 and weighs 1.571 instead of 2.094.
    float c = std::fmin(std::fmax(float3_dot(u, v), 0.0f), 1.0f);
    return std::acos(c);
}

void compute_vertex_normals(MeshAsset& mesh) {
    ScratchScope scope;
    Allocator& temporary = scope.allocator_or(*mesh.mAllocator);
    uint32_t vertexCount = mesh.mVertices.size();
    // Per vertex, side by side: the weighted-normal sum and the weight sum.
    struct Sums {
        float3 normal;
        float weight;
    };
    Vector<Sums> sums(temporary, vertexCount);

    const Vector<uint32_t>& indices = mesh.mIndices;
    uint32_t triangleCount = indices.size() / 3;
    for (uint32_t t = 0; t < triangleCount; ++t) {
        uint32_t corners[3] = {indices[3 * t], indices[3 * t + 1], indices[3 * t + 2]};
        float3 p0 = mesh.mVertices[corners[0]].mPosition;
        float3 p1 = mesh.mVertices[corners[1]].mPosition;
        float3 p2 = mesh.mVertices[corners[2]].mPosition;

        float3 e1 = p1 - p0;
        if (nearly_equal(float3_length(e1), 0.0f, kNormalTolerance)) continue;
        float3 e2 = p2 - p0;
        if (nearly_equal(float3_length(e2), 0.0f, kNormalTolerance)) continue;
        float3 n = float3_cross(e1, e2);
        float length = float3_length(n);
        // The length is twice the triangle's area, so small triangles drop out even when both
        // edges pass: legs of 0.0003 at a right angle give 9e-8. It also guards the division
        // below.
        if (nearly_equal(length, 0.0f, kNormalTolerance)) continue;
        n = n / length;

        // Angles keep the triangulation from biasing the result: a square's corner cut by the
        // diagonal gets pi/4 twice, the same as an uncut corner's pi/2.
        const float weights[3] = {corner_angle(p0, p1, p2), corner_angle(p1, p2, p0), corner_angle(p2, p0, p1)};
        for (int c = 0; c < 3; ++c) {
            Sums& sum = sums[corners[c]];
            sum.normal = sum.normal + n * weights[c];
            sum.weight += weights[c];
        }
    }

    for (uint32_t j = 0; j < vertexCount; ++j) {
        MeshVertex& vertex = mesh.mVertices[j];
        // A vertex that no accepted triangle touches has weight 0 and is left alone, which also
        // avoids dividing by zero.
        if (!(sums[j].weight > 0.0f) || float3_length(vertex.mNormal) != 0.0f) continue;
        vertex.mNormal = float3_normalize(sums[j].normal / sums[j].weight);
    }
}

void compute_tangents(MeshAsset& mesh) {
    // The field serves as the accumulator, so old values would leak into the sums.
    for (MeshVertex& vertex : mesh.mVertices) vertex.mTangent = float3();

    const Vector<uint32_t>& indices = mesh.mIndices;
    uint32_t triangleCount = indices.size() / 3;
    for (uint32_t t = 0; t < triangleCount; ++t) {
        MeshVertex& v0 = mesh.mVertices[indices[3 * t]];
        MeshVertex& v1 = mesh.mVertices[indices[3 * t + 1]];
        MeshVertex& v2 = mesh.mVertices[indices[3 * t + 2]];
        float3 e1 = v1.mPosition - v0.mPosition;
        float3 e2 = v2.mPosition - v0.mPosition;
        float du1 = v1.mUv.x - v0.mUv.x, dv1 = v1.mUv.y - v0.mUv.y;
        float du2 = v2.mUv.x - v0.mUv.x, dv2 = v2.mUv.y - v0.mUv.y;
        float det = du1 * dv2 - dv1 * du2;
        if (det == 0.0f) continue;  // a det that is not a number is not skipped
        // Solves e1 = du1*T + dv1*B and e2 = du2*T + dv2*B for T. With e1 = (2,0,0), e2 = (0,2,0)
        // and uv steps (1,0) and (0,1), det is 1 and T is (2,0,0).
        float3 tangent = (e1 * dv2 - e2 * dv1) / det;
        v0.mTangent = v0.mTangent + tangent;
        v1.mTangent = v1.mTangent + tangent;
        v2.mTangent = v2.mTangent + tangent;
    }

    for (MeshVertex& vertex : mesh.mVertices) {
        float3 t = vertex.mTangent;
        // Reached with zero when no triangle counted or when mirrored uvs cancel, as (2,0,0) and
        // (-2,0,0) do.
        if (float3_length(t) == 0.0f) {
            float3x3 basis = orthonormal_basis(vertex.mNormal);
            t = float3(basis[0].x, basis[1].x, basis[2].x);  // its first column
        }
        vertex.mTangent = float3_normalize(t);
    }
}

}  // namespace qel
