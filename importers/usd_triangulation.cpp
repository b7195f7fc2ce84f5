/*
 * Splits one polygon into triangles of local corner numbers, choosing the cheapest method that
 * fits. Small, oversized, flat-area and convex polygons go straight to a fan. The rest are
 * projected to 2D and lose one ear at a time until three corners remain. The signed area of the
 * projection supplies the orientation and tolerance that the convexity, ear and containment tests
 * share.
 */
#include <cmath>

#include "core/scratch_scope.h"
#include "importers/usd_mesh_data.h"

namespace qel::usd_importer {

namespace {

// Twice the signed area of the triangle, positive when counter-clockwise: (0,0), (1,0), (0,1)
// gives 1.
double cross2(const double a[2], const double b[2], const double c[2]) {
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

}  // namespace

void triangulate_fan(uint32_t n, Vector<uint32_t>& out) {
    for (uint32_t b = 1; b + 1 < n; ++b) {
        out.push_back(0);
        out.push_back(b);
        out.push_back(b + 1);
    }
}

// Multiplying by s, the polygon's orientation sign, lets one test serve both windings.
bool point_in_triangle(const double p[2], const double a[2], const double b[2], const double c[2], double s,
                       double t) {
    return cross2(a, b, p) * s >= -t && cross2(b, c, p) * s >= -t && cross2(c, a, p) * s >= -t;
}

bool triangulate_polygon(const UsdMeshData& data, uint32_t first, uint32_t n, Vector<uint32_t>& out) {
    if (n <= 3) {
        triangulate_fan(n, out);
        return true;
    }
    if (n > kMaxEarClipCorners) {
        triangulate_fan(n, out);
        return false;
    }
    ScratchScope scope;
    Allocator& scratch = scope.allocator_or(out.allocator());
    const uint32_t room = n > 10 ? n : 10;
    Vector<double> P(scratch);
    Vector<double> Q(scratch);
    Vector<uint32_t> R(scratch);
    P.reserve(3 * room);
    Q.reserve(2 * room);
    R.reserve(room);

    const uint32_t pointCount = data.points.size();
    for (uint32_t l = 0; l < n; ++l) {
        int32_t index = data.faceVertexIndices[first + l];
        // Same fallback as clamp_point in the mesh import, so the shape tested here matches the
        // vertices emitted there.
        if (index < 0 || uint32_t(index) >= pointCount) index = 0;
        const float3 p = pointCount > 0 ? data.points[uint32_t(index)] : float3();
        P.push_back(double(p.x));
        P.push_back(double(p.y));
        P.push_back(double(p.z));
    }
    // Newell normal.
    double nx = 0.0, ny = 0.0, nz = 0.0;
    // Summing over all edges gives a usable normal even when some corners are reflex or collinear.
    for (uint32_t l = 0; l < n; ++l) {
        const double* a = &P[3 * l];
        const double* b = &P[3 * ((l + 1) % n)];
        nx += a[1] * b[2] - a[2] * b[1];
        ny += a[2] * b[0] - a[0] * b[2];
        nz += a[0] * b[1] - a[1] * b[0];
    }
    const double ax = std::fabs(nx), ay = std::fabs(ny), az = std::fabs(nz);
    // Dropping the largest normal component avoids a collapsed projection. The cyclic axis pairs
    // make the area below equal that component, sign included.
    uint32_t iu = 0, iv = 1;  // drop z: (x, y)
    if (ax > ay && ax > az) {
        iu = 1;
        iv = 2;  // drop x: (y, z)
    } else if (ay >= ax && ay > az) {
        iu = 2;
        iv = 0;  // drop y: (z, x)
    }
    for (uint32_t l = 0; l < n; ++l) {
        Q.push_back(P[3 * l + iu]);
        Q.push_back(P[3 * l + iv]);
    }
    double area = 0.0;
    for (uint32_t l = 0; l < n; ++l) {
        const uint32_t k = (l + 1) % n;
        area += Q[2 * l] * Q[2 * k + 1] - Q[2 * l + 1] * Q[2 * k];
    }
    if (area == 0.0) {
        triangulate_fan(n, out);
        return true;
    }
    const double s = area > 0.0 ? 1.0 : -1.0;
    // The tolerance grows with the polygon: a unit square has area 2 here, so t is 2e-9.
    const double t = std::fabs(area) * 1e-9;
    auto q = [&Q](uint32_t corner) { return &Q[2 * corner]; };

    bool convex = true;
    for (uint32_t v = 0; v < n && convex; ++v) {
        const uint32_t prev = (v + n - 1) % n, next = (v + 1) % n;
        convex = cross2(q(prev), q(v), q(next)) * s >= -t;
    }
    if (convex) {
        triangulate_fan(n, out);
        return true;
    }

    for (uint32_t l = 0; l < n; ++l) R.push_back(l);
    const uint32_t outStart = out.size();
    uint32_t m = n;
    // For (0,0), (4,0), (1,1), (0,4), corner 0 is rejected because corner 2 lies inside its
    // triangle. Corner 1 is clipped as (0, 1, 2), leaving (0, 2, 3).
    while (m > 3) {
        bool clipped = false;
        for (uint32_t h = 0; h < m && !clipped; ++h) {
            const uint32_t prev = R[(h + m - 1) % m], cur = R[h], next = R[(h + 1) % m];
            // Reflex and nearly collinear corners cannot be ears.
            if (!(cross2(q(prev), q(cur), q(next)) * s > t)) continue;
            bool ear = true;
            for (uint32_t j = 0; j < m && ear; ++j) {
                const uint32_t other = R[j];
                if (other == prev || other == cur || other == next) continue;
                ear = !point_in_triangle(q(other), q(prev), q(cur), q(next), s, t);
            }
            if (!ear) continue;
            out.push_back(prev);
            out.push_back(cur);
            out.push_back(next);
            // Shifting, rather than swapping in the last entry, preserves the boundary order that
            // the neighbour lookups need.
            for (uint32_t j = h; j + 1 < m; ++j) R[j] = R[j + 1];
            --m;
            clipped = true;
        }
        if (!clipped) {
            // Only this polygon's partial ears are dropped; triangles already in out stay.
            out.resize(outStart);
            triangulate_fan(n, out);
            return true;
        }
    }
    out.push_back(R[0]);
    out.push_back(R[1]);
    out.push_back(R[2]);
    return true;
}

}  // namespace qel::usd_importer
