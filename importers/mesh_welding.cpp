#include "importers/mesh_welding.h"

#include <cmath>
#include <cstring>

#include "core/bits.h"
#include "core/hash_map.h"
#include "core/math.h"
#include "core/memory_globals.h"
#include "importers/mesh_normals.h"

namespace qel {

namespace {

constexpr uint32_t kNoCluster = 0xFFFFFFFFu;
constexpr uint32_t kEndOfCell = 0xFFFFFFFFu;

// roundf of the scaled coordinate, low 21 bits. A value outside the int64 range (NaN and the
// infinities among them) has no integer and quantises to 0 instead of converting undefined.
uint64_t quantise_axis(float p, float lo, float range) {
    float q = std::roundf((p - lo) / range * kWeldCellSteps);
    if (!(std::fabs(q) < 9.2233720e18f)) return 0;
    return uint64_t(int64_t(q)) & 0x1FFFFFu;
}

}  // namespace

void cluster_normals(Vector<NormalWeldEntry>& entries, float minCosine) {
    for (NormalWeldEntry& e : entries) e.cluster = kNoCluster;
    uint32_t n = 0;
    uint32_t count = entries.size();
    NormalWeldEntry* list = entries.data();
    for (uint32_t j = 0; j < count; ++j) {
        if (list[j].cluster != kNoCluster) continue;
        list[j].cluster = n;
        for (uint32_t k = 0; k < count; ++k) {
            if (list[k].cluster == kNoCluster && float3_dot(list[j].normal, list[k].normal) >= minCosine)
                list[k].cluster = n;
        }
        ++n;
    }
}

uint64_t weld_cell_key(const float3& p, const float3& lo, const float3& range) {
    return morton_expand_bits(quantise_axis(p.x, lo.x, range.x)) << 2 |
           morton_expand_bits(quantise_axis(p.y, lo.y, range.y)) << 1 |
           morton_expand_bits(quantise_axis(p.z, lo.z, range.z));
}

void smooth_mesh_normals(MeshAsset& mesh) {
    Allocator& heap = *memory_globals::default_allocator();
    uint32_t vertexCount = mesh.mVertices.size();
    const MeshVertex* vertices = mesh.mVertices.data();

    // 1. Bounding box of every position (used by a triangle or not), padded by 0.1 % per side.
    float3 boxMin(3.4028235e38f, 3.4028235e38f, 3.4028235e38f);
    float3 boxMax(-3.4028235e38f, -3.4028235e38f, -3.4028235e38f);
    for (uint32_t j = 0; j < vertexCount; ++j) {
        const float3& p = vertices[j].mPosition;
        boxMin = float3(std::fmin(boxMin.x, p.x), std::fmin(boxMin.y, p.y), std::fmin(boxMin.z, p.z));
        boxMax = float3(std::fmax(boxMax.x, p.x), std::fmax(boxMax.y, p.y), std::fmax(boxMax.z, p.z));
    }
    float3 lo, range;
    for (uint32_t a = 0; a < 3; ++a) {
        float pad = (boxMax[a] - boxMin[a]) * 0.001f;
        lo[a] = boxMin[a] - pad;
        range[a] = (boxMax[a] + pad) - lo[a];
    }

    // 2. Bin the vertices by cell. The map gives each key its cell; a cell's vertices form a
    // chain in vertex order (first, last, next per vertex), so no cell owns a list of its own.
    HashMap<uint64_t, uint32_t> cellOfKey(heap);
    Vector<uint32_t> cellFirst(heap), cellLast(heap);
    Vector<uint32_t> nextInCell(heap, vertexCount);
    for (uint32_t j = 0; j < vertexCount; ++j) {
        uint64_t key = weld_cell_key(vertices[j].mPosition, lo, range);
        uint32_t cellCount = cellFirst.size();
        uint32_t& cell = cellOfKey[key];
        if (cellOfKey.size() > cellCount) {  // a new key: its value was made 0 just now
            cell = cellCount;
            cellFirst.push_back(j);
            cellLast.push_back(j);
        } else {
            nextInCell[cellLast[cell]] = j;
            cellLast[cell] = j;
        }
        nextInCell[j] = kEndOfCell;
    }

    // 3. Visit the cells in map order; each (cell, cluster) becomes one new vertex, seeded by the
    // cluster's first entry. Clusters are numbered in the order their seeds appear, so walking a
    // cell's entries in vertex order meets each cluster first at its seed: new index = the cell's
    // first new index + the cluster number.
    Vector<uint32_t> representatives(heap);
    Vector<uint32_t> remap(heap, vertexCount);
    Vector<NormalWeldEntry> entries(heap);
    uint32_t counter = 0;
    for (const auto& cellEntry : cellOfKey) {
        entries.clear();
        for (uint32_t j = cellFirst[cellEntry.value]; j != kEndOfCell; j = nextInCell[j])
            entries.push_back(NormalWeldEntry{vertices[j].mNormal, j, 0, 0});
        if (entries.size() > 1) cluster_normals(entries, kWeldMinCosine);
        uint32_t base = counter;
        for (NormalWeldEntry& e : entries) {
            e.newIndex = base + e.cluster;
            if (e.newIndex == counter) {
                representatives.push_back(e.vertex);
                ++counter;
            }
            remap[e.vertex] = e.newIndex;
        }
    }

    // 4-5. One zero-filled vertex per representative, with its position and texture coordinates.
    Vector<MeshVertex> welded(heap, counter);
    for (uint32_t i = 0; i < counter; ++i) {
        const MeshVertex& source = vertices[representatives[i]];
        welded[i].mPosition = source.mPosition;
        welded[i].mUv = source.mUv;
    }
    mesh.mVertices.resize(counter);
    if (counter > 0) std::memcpy(mesh.mVertices.data(), welded.data(), sizeof(MeshVertex) * counter);

    // 6. The same triangles over the new numbers; a trailing partial triangle is dropped.
    uint32_t indexCount = mesh.mIndices.size() / 3 * 3;
    for (uint32_t i = 0; i < indexCount; ++i) mesh.mIndices[i] = remap[mesh.mIndices[i]];
    mesh.mIndices.resize(indexCount);

    // 7. Every normal is zero now, so every vertex of a usable triangle gets its smooth normal.
    compute_vertex_normals(mesh);
}

}  // namespace qel
