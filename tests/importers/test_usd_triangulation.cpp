/*
 * Checks how polygons are split into triangles, along with the small helpers that mesh import uses
 * for corner keys and primvar lookup. The fixture turns a list of points into a one-face
 * UsdMeshData and runs triangulate_polygon on it. Results are corner numbers within the face,
 * compared entry by entry, so a change in the order of triangles fails a test even if the same
 * area is covered. fan() supplies the expected list wherever ear clipping gives up or is not
 * tried.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "importers/usd_mesh_data.h"
#include "support/engine_test_env.h"

using namespace qel;
using namespace qel::test;

namespace {

class UsdTriangulation : public EngineTest {
protected:
    // Triangulates one polygon made of the given points, listed in corner order.
    std::vector<uint32_t> triangulate(const std::vector<float3>& corners) {
        UsdMeshData data(heap());
        for (uint32_t i = 0; i < corners.size(); ++i) {
            data.points.push_back(corners[i]);
            // Corner i uses point i, so corner numbers and point indices agree for these polygons.
            data.faceVertexIndices.push_back(int32_t(i));
        }
        data.faceVertexCounts.push_back(int32_t(corners.size()));
        return run(data, uint32_t(corners.size()));
    }
    std::vector<uint32_t> run(const UsdMeshData& data, uint32_t n) {
        Vector<uint32_t> out(heap());
        // The value 77 checks that the function appends to `out` rather than clearing it; it is
        // cut off again before the result is returned.
        out.push_back(77);  // what was there before stays
        usd_importer::triangulate_polygon(data, 0, n, out);
        EXPECT_EQ(out[0], 77u);
        return std::vector<uint32_t>(out.begin() + 1, out.end());
    }
};

// Triangles that all start at corner 0: n = 4 gives 0,1,2 and 0,2,3. Fewer than three corners give
// an empty list, because b + 1 < n fails at once.
std::vector<uint32_t> fan(uint32_t n) {
    std::vector<uint32_t> out;
    for (uint32_t b = 1; b + 1 < n; ++b) out.insert(out.end(), {0, b, b + 1});
    return out;
}

struct PolygonCase {
    const char* name;
    std::vector<float3> corners;
    std::vector<uint32_t> triangles;
};

TEST_F(UsdTriangulation, PolygonsGiveTheExpectedTriangles) {
    // Cut triangles read previous, cut, next corner. In the reflex pentagon, cutting corner 1
    // gives 0,1,2; corner 0 is then convex between 4 and 2 and gives 4,0,2, leaving 2,3,4. In the
    // L shape corner 0 cannot go first, because corner 3 at (1,1) lies on the line from corner 5
    // to corner 1.
    const std::vector<PolygonCase> cases = {
        {"unit square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3}},
        {"square in the xz plane", {{0, 0, 0}, {0, 0, 1}, {1, 0, 1}, {1, 0, 0}}, {0, 1, 2, 0, 2, 3}},
        {"collinear points", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, {0, 1, 2, 0, 2, 3}},
        {"pentagon with a reflex first corner",
         {{1, 1, 0}, {2, 0, 0}, {2, 3, 0}, {0, 3, 0}, {0, 0, 0}},
         {0, 1, 2, 4, 0, 2, 2, 3, 4}},
        {"U-shaped octagon",
         {{0, 0, 0}, {3, 0, 0}, {3, 3, 0}, {2, 3, 0}, {2, 1, 0}, {1, 1, 0}, {1, 3, 0}, {0, 3, 0}},
         {1, 2, 3, 1, 3, 4, 0, 1, 4, 0, 4, 5, 7, 0, 5, 5, 6, 7}},
        {"L-shaped hexagon",
         {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}},
         {0, 1, 2, 0, 2, 3, 5, 0, 3, 3, 4, 5}},
        {"mirrored L-shaped hexagon, clockwise",
         {{0, 0, 0}, {0, 2, 0}, {1, 2, 0}, {1, 1, 0}, {2, 1, 0}, {2, 0, 0}},
         {0, 1, 2, 0, 2, 3, 5, 0, 3, 3, 4, 5}},
        {"one corner", {{0, 0, 0}}, {}},
        {"two corners", {{0, 0, 0}, {1, 0, 0}}, {}},
        {"triangle", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}},
        {"pentagon with a repeated corner finds no ear",
         {{0, 0, 0}, {4, 0, 0}, {2, 1, 0}, {2, 4, 0}, {2, 1, 0}},
         fan(5)},
        {"square with a bridged square hole finds no ear",
         {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}, {0, 0, 0}, {1, 1, 0}, {1, 3, 0}, {3, 3, 0}, {3, 1, 0}, {1, 1, 0}},
         fan(10)},
    };
    for (const PolygonCase& c : cases) {
        // The name tells which row failed, as the loop goes on after a mismatch.
        EXPECT_EQ(triangulate(c.corners), c.triangles) << c.name;
    }
}

TEST_F(UsdTriangulation, OutOfRangePointIndicesUsePointZeroAndGiveTheFan) {
    UsdMeshData data(heap());
    data.points.push_back(float3(1, 2, 3));
    data.points.push_back(float3(4, 5, 6));
    // With these indices all corners fall on point 0, so the polygon has no area. The fan still
    // lists 0 to 4, which shows that the output holds corner numbers and not the point indices
    // stored here.
    for (int i = 0; i < 5; ++i) data.faceVertexIndices.push_back(-7);
    data.faceVertexIndices[2] = 99;  // not below the point count
    EXPECT_EQ(run(data, 5), fan(5));
}

// A face with thousands of corners (here a concave comb, the costliest shape for ear clipping)
// is fanned at once instead of being clipped in cubic time.
TEST_F(UsdTriangulation, HugeFaceIsFannedAtOnce) {
    UsdMeshData data(heap());
    // Must stay above kMaxEarClipCorners, or the face would be clipped and the false result below
    // would not come.
    const uint32_t n = 10000;
    for (uint32_t i = 0; i < n; ++i) {
        data.points.push_back(float3(float(i), (i % 2 == 0) ? 0.0f : 1.0f + float(i % 4), 0.0f));
        data.faceVertexIndices.push_back(int32_t(i));
    }
    Vector<uint32_t> out(heap());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(usd_importer::triangulate_polygon(data, 0, n, out));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 5.0);  // a bound against a hang, not a speed goal
    EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.end()), fan(n));
    // At the limit the polygon is still clipped.
    Vector<uint32_t> limit(heap());
    // Uses the first corners of the same comb. Clipping and fanning both yield n - 2 triangles, so
    // it is the true result, not the size, that tells them apart.
    EXPECT_TRUE(usd_importer::triangulate_polygon(data, 0, usd_importer::kMaxEarClipCorners, limit));
    EXPECT_EQ(limit.size(), 3 * (usd_importer::kMaxEarClipCorners - 2));
}

TEST_F(UsdTriangulation, PointInTriangleCountsTheBorder) {
    const double a[2] = {0, 0}, b[2] = {2, 0}, c[2] = {0, 2};
    const double inside[2] = {0.5, 0.5}, edge[2] = {1, 0}, corner[2] = {0, 0}, outside[2] = {2, 2};
    EXPECT_TRUE(usd_importer::point_in_triangle(inside, a, b, c, 1.0, 0.0));
    EXPECT_TRUE(usd_importer::point_in_triangle(edge, a, b, c, 1.0, 0.0));
    EXPECT_TRUE(usd_importer::point_in_triangle(corner, a, b, c, 1.0, 0.0));
    EXPECT_FALSE(usd_importer::point_in_triangle(outside, a, b, c, 1.0, 0.0));
    // Clockwise triangle with s = -1.
    EXPECT_TRUE(usd_importer::point_in_triangle(inside, a, c, b, -1.0, 0.0));
}

TEST_F(UsdTriangulation, CornerKeysHashAndCompareByAllFourWords) {
    // These fixed results are for 19 buckets, the count the map below is expected to have after
    // its two insertions.
    EXPECT_EQ(usd_importer::corner_key_hash(UsdCornerKey{0, 1, 0xFFFFFFFFu, 0xFFFFFFFFu}, 19), 6u);
    EXPECT_EQ(usd_importer::corner_key_hash(UsdCornerKey{2, 5, 7, 3}, 19), 4u);

    UsdCornerMap map(heap());
    map[UsdCornerKey{0, 1, 0xFFFFFFFFu, 0xFFFFFFFFu}] = 10;
    map[UsdCornerKey{0, 1, 2, 0xFFFFFFFFu}] = 11;  // differs only in the normal element
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.bucket_count(), 19u);
    EXPECT_EQ(map.find(UsdCornerKey{0, 1, 0xFFFFFFFFu, 0xFFFFFFFFu})->value, 10u);
    EXPECT_EQ(map.find(UsdCornerKey{0, 1, 2, 0xFFFFFFFFu})->value, 11u);
    // Differs from the second stored key in its first word alone, so a comparison that skipped
    // that word would find a match.
    EXPECT_TRUE(map.find(UsdCornerKey{1, 1, 2, 0xFFFFFFFFu}) == map.end());
}

// The arguments 5, 9 and 2 are all different, so each result shows which one was picked: the
// corner for FaceVarying, the face for Uniform, the point for Vertex. Constant picks none of them
// and gives 0.
TEST_F(UsdTriangulation, PrimvarElementFollowsInterpolation) {
    EXPECT_EQ(usd_importer::primvar_element_index(EUsdInterpolation::FaceVarying, 5, 9, 2), 9u);
    EXPECT_EQ(usd_importer::primvar_element_index(EUsdInterpolation::Uniform, 5, 9, 2), 2u);
    EXPECT_EQ(usd_importer::primvar_element_index(EUsdInterpolation::Constant, 5, 9, 2), 0u);
    EXPECT_EQ(usd_importer::primvar_element_index(EUsdInterpolation::Vertex, 5, 9, 2), 5u);
}

}  // namespace
