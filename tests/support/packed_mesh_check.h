// The invariants of a meshlet-packed mesh, for every test that packs one (mesh processing and the
// importers): take submesh_triangles() of the mesh before build_meshlets, then check the packed
// mesh with packed_mesh_holds(). It checks that every count is a multiple of 64, the ranges lie
// back to back from 0, the index list holds 3 x (sum of counts) indices, every meshlet uses at
// most 256 distinct vertices (each below the vertex count) and ends in (0, 0, 0) padding only,
// and that each submesh holds exactly its non-degenerate source triangles with their winding
// (each in any rotation of its corners, in any order).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "asset_system/db/mesh_asset.h"

namespace qel::test {

using Triangle = std::array<uint32_t, 3>;
using SubmeshTriangles = std::vector<std::vector<Triangle>>;

// The triangles of each submesh, as its range gives them.
inline SubmeshTriangles submesh_triangles(const MeshAsset& mesh) {
    SubmeshTriangles out;
    for (const SubmeshRange& range : mesh.mSubmeshes) {
        std::vector<Triangle>& list = out.emplace_back();
        for (uint32_t t = range.start; t < range.end && 3 * t + 2 < mesh.mIndices.size(); ++t)
            list.push_back({mesh.mIndices[3 * t], mesh.mIndices[3 * t + 1], mesh.mIndices[3 * t + 2]});
    }
    return out;
}

// The rotation of t that starts at its smallest index: equal for two triangles exactly when they
// have the same corners in the same winding.
inline Triangle canonical_rotation(const Triangle& t) {
    uint32_t first = uint32_t(std::min_element(t.begin(), t.end()) - t.begin());
    return {t[first], t[(first + 1) % 3], t[(first + 2) % 3]};
}

inline bool is_degenerate(const Triangle& t) { return t[0] == t[1] || t[0] == t[2] || t[1] == t[2]; }

inline ::testing::AssertionResult packed_mesh_holds(const MeshAsset& packed, const SubmeshTriangles& before) {
    if (packed.mSubmeshes.size() != before.size())
        return ::testing::AssertionFailure() << "submesh count " << packed.mSubmeshes.size() << ", was " << before.size();
    uint32_t sum = 0;
    for (uint32_t s = 0; s < packed.mSubmeshes.size(); ++s) {
        const SubmeshRange range = packed.mSubmeshes[s];
        if (range.count % 64 != 0 || range.start != sum || range.end != sum + range.count)
            return ::testing::AssertionFailure() << "submesh " << s << " range {" << range.start << ", " << range.end
                                                 << ", " << range.count << "} after " << sum << " triangles";
        sum += range.count;
    }
    if (packed.mIndices.size() != 3 * sum)
        return ::testing::AssertionFailure() << packed.mIndices.size() << " indices for " << sum << " triangles";

    for (uint32_t s = 0; s < packed.mSubmeshes.size(); ++s) {
        const SubmeshRange range = packed.mSubmeshes[s];
        std::vector<Triangle> found;
        for (uint32_t meshlet = range.start / 64; meshlet < range.end / 64; ++meshlet) {
            std::set<uint32_t> vertices;
            bool padding = false;
            for (uint32_t t = meshlet * 64; t < meshlet * 64 + 64; ++t) {
                Triangle tri = {packed.mIndices[3 * t], packed.mIndices[3 * t + 1], packed.mIndices[3 * t + 2]};
                if (tri == Triangle{0, 0, 0}) {
                    padding = true;
                    continue;
                }
                if (padding || is_degenerate(tri))
                    return ::testing::AssertionFailure() << "meshlet " << meshlet << " triangle " << t
                                                         << (padding ? " follows padding" : " is degenerate");
                for (uint32_t v : tri) {
                    if (v >= packed.mVertices.size())
                        return ::testing::AssertionFailure() << "index " << v << " in meshlet " << meshlet;
                    vertices.insert(v);
                }
                found.push_back(canonical_rotation(tri));
            }
            if (vertices.size() > 256)
                return ::testing::AssertionFailure() << "meshlet " << meshlet << " uses " << vertices.size() << " vertices";
        }
        std::vector<Triangle> expected;
        for (const Triangle& t : before[s]) {
            if (!is_degenerate(t)) expected.push_back(canonical_rotation(t));
        }
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        if (found != expected)
            return ::testing::AssertionFailure() << "submesh " << s << " holds " << found.size()
                                                 << " triangles that differ from its " << expected.size()
                                                 << " non-degenerate source triangles";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qel::test
