// Generated triangle meshes for the mesh-processing tests and benchmarks: grids, split-vertex
// grids and triangle soups, each as one submesh with positions only (normals, uvs zero unless
// stated).
#pragma once

#include <cstdint>
#include <vector>

#include "asset_system/db/mesh_asset.h"

namespace qel::test {

// One submesh over every triangle of the mesh, with material id 0.
inline void cover_with_one_submesh(MeshAsset& mesh) {
    uint32_t count = mesh.mIndices.size() / 3;
    mesh.mSubmeshes.clear();
    mesh.mSubmeshes.push_back(SubmeshRange{0, count, count});
    mesh.mMaterials.clear();
    mesh.mMaterials.push_back(0);
}

// Vertices at the given positions (everything else zero), the given index list, one submesh.
inline void make_mesh(MeshAsset& mesh, const std::vector<float3>& positions, const std::vector<uint32_t>& indices) {
    mesh.mVertices.resize(0);
    mesh.mVertices.resize(uint32_t(positions.size()));
    for (uint32_t i = 0; i < positions.size(); ++i) mesh.mVertices[i].set_position(positions[i]);
    mesh.mIndices.resize(0);
    for (uint32_t index : indices) mesh.mIndices.push_back(index);
    cover_with_one_submesh(mesh);
}

// A grid of w x h quads in the plane z = 0, vertices numbered row by row ((w + 1) per row), each
// quad (a, a + 1, a + w + 2), (a, a + w + 2, a + w + 1) with a its lower-left vertex. Shared
// vertices carry normal (0, 0, 1) and uv = position / size.
inline void make_grid(MeshAsset& mesh, uint32_t w, uint32_t h) {
    uint32_t row = w + 1;
    mesh.mVertices.resize(row * (h + 1));
    for (uint32_t y = 0; y <= h; ++y) {
        for (uint32_t x = 0; x <= w; ++x) {
            MeshVertex& v = mesh.mVertices[y * row + x];
            v.set_position({float(x), float(y), 0.0f});
            v.set_normal({0.0f, 0.0f, 1.0f});
            v.set_uv({float(x) / float(w), float(y) / float(h)});
        }
    }
    mesh.mIndices.resize(6 * w * h);
    uint32_t* out = mesh.mIndices.data();
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t a = y * row + x;
            const uint32_t quad[6] = {a, a + 1, a + row + 1, a, a + row + 1, a + row};
            for (uint32_t i = 0; i < 6; ++i) *out++ = quad[i];
        }
    }
    cover_with_one_submesh(mesh);
}

// Splits every corner into a vertex of its own (as exporters write flat meshes): vertex 3t + j is
// a copy of corner j of triangle t, and triangle t becomes (3t, 3t + 1, 3t + 2).
inline void split_vertices(MeshAsset& mesh) {
    Vector<MeshVertex> shared(mesh.mVertices);
    uint32_t indexCount = mesh.mIndices.size();
    mesh.mVertices.resize(indexCount);
    for (uint32_t i = 0; i < indexCount; ++i) {
        mesh.mVertices[i] = shared[mesh.mIndices[i]];
        mesh.mIndices[i] = i;
    }
}

// Deterministic pseudo-random numbers (a 32-bit linear congruential generator).
struct TestRandom {
    uint32_t state;
    uint32_t next() { return state = state * 1664525u + 1013904223u; }
    uint32_t below(uint32_t n) { return uint32_t((uint64_t(next()) * n) >> 32); }
};

// `triangles` triangles over `vertices` vertices at pseudo-random positions, with pseudo-random,
// pairwise distinct corners: no connectivity to speak of.
inline void make_soup(MeshAsset& mesh, uint32_t triangles, uint32_t vertices, uint32_t seed) {
    TestRandom random{seed};
    mesh.mVertices.resize(vertices);
    for (MeshVertex& v : mesh.mVertices)
        v.set_position({float(random.below(1000)), float(random.below(1000)), float(random.below(1000))});
    mesh.mIndices.resize(3 * triangles);
    for (uint32_t t = 0; t < triangles; ++t) {
        uint32_t a = random.below(vertices), b = random.below(vertices), c = random.below(vertices);
        while (b == a) b = random.below(vertices);
        while (c == a || c == b) c = random.below(vertices);
        mesh.mIndices[3 * t] = a;
        mesh.mIndices[3 * t + 1] = b;
        mesh.mIndices[3 * t + 2] = c;
    }
    cover_with_one_submesh(mesh);
}

}  // namespace qel::test
