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
constexpr uint32_t kNoCell = 0xFFFFFFFFu;

// An entry of the cache of recently used cell keys.
struct RecentCell {
    uint64_t key;
    uint32_t cell;
};
constexpr uint32_t kRecentCells = 1u << 16;

// roundf of the scaled coordinate (halves away from zero), low 21 bits. A value outside the
// int64 range (NaN and the infinities among them) has no integer and quantises to 0 instead of
// converting undefined. Rounds through the truncating conversion: x - trunc(x) is exact, and
// this keeps the libm call out of the per-vertex loop.
uint64_t quantise_axis(float p, float lo, float range) {
    float x = (p - lo) / range * kWeldCellSteps;
    if (!(std::fabs(x) < 9.2233720e18f)) return 0;
    int64_t i = int64_t(x);
    float fraction = x - float(i);
    if (fraction >= 0.5f) ++i;
    else if (fraction <= -0.5f) --i;
    return uint64_t(i) & 0x1FFFFFu;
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
        for (uint32_t k = j + 1; k < count; ++k) {  // every entry before j has its cluster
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
        // fminf and fmaxf: the folded value is never NaN, so a NaN coordinate leaves it as it is.
        for (uint32_t a = 0; a < 3; ++a) {
            boxMin[a] = p[a] < boxMin[a] ? p[a] : boxMin[a];
            boxMax[a] = p[a] > boxMax[a] ? p[a] : boxMax[a];
        }
    }
    float3 lo, range;
    for (uint32_t a = 0; a < 3; ++a) {
        float pad = (boxMax[a] - boxMin[a]) * 0.001f;
        lo[a] = boxMin[a] - pad;
        range[a] = (boxMax[a] + pad) - lo[a];
    }

    // 2. Bin the vertices by cell: the map gives each key its cell number (cells are numbered in
    // order of first use), and each vertex records its cell. Neighbouring vertices mostly repeat
    // keys seen shortly before, so a small direct-mapped cache of recent keys answers most
    // lookups; the map still receives every new key in the same order, so its slot order is
    // what it would be without the cache.
    HashMap<uint64_t, uint32_t> cellOfKey(heap);
    Vector<uint32_t> cellOfVertex(heap, vertexCount);
    Vector<uint32_t> cellSize(heap);
    {
        Vector<RecentCell> recent(heap, kRecentCells);
        for (RecentCell& r : recent) r.cell = kNoCell;
        for (uint32_t j = 0; j < vertexCount; ++j) {
            uint64_t key = weld_cell_key(vertices[j].mPosition, lo, range);
            RecentCell& cached = recent[uint32_t((key * 0x9E3779B97F4A7C15ull) >> 48) & (kRecentCells - 1)];
            uint32_t cell = cached.cell;
            if (cell == kNoCell || cached.key != key) {
                uint32_t cellCount = cellSize.size();
                uint32_t& mapped = cellOfKey[key];
                if (cellOfKey.size() > cellCount) {  // a new key: its value was made 0 just now
                    mapped = cellCount;
                    cellSize.push_back(0);
                }
                cell = mapped;
                cached = RecentCell{key, cell};
            }
            cellOfVertex[j] = cell;
            ++cellSize[cell];
        }
    }
    uint32_t cellCount = cellSize.size();

    // 3. Cluster the entries of every cell, each cell's vertices in vertex order. Cells are taken
    // in cell-number order here, which keeps the vertex reads close together; the numbering
    // below follows the map's order all the same.
    Vector<uint32_t> clusterOfVertex(heap, vertexCount);
    Vector<uint32_t> clusterCount(heap, cellCount);
    {
        Vector<uint32_t> cellStart(heap, cellCount);
        uint32_t offset = 0;
        for (uint32_t cell = 0; cell < cellCount; ++cell) {
            cellStart[cell] = offset;
            offset += cellSize[cell];
        }
        Vector<uint32_t> byCell(heap, vertexCount);
        for (uint32_t j = 0; j < vertexCount; ++j) byCell[cellStart[cellOfVertex[j]]++] = j;

        Vector<NormalWeldEntry> entries(heap);
        uint32_t next = 0;
        for (uint32_t cell = 0; cell < cellCount; ++cell) {
            entries.clear();
            for (uint32_t end = next + cellSize[cell]; next < end; ++next) {
                uint32_t j = byCell[next];
                entries.push_back(NormalWeldEntry{vertices[j].mNormal, j, 0});
            }
            if (entries.size() > 1) cluster_normals(entries, kWeldMinCosine);
            uint32_t clusters = 0;
            for (const NormalWeldEntry& e : entries) {
                clusterOfVertex[e.vertex] = e.cluster;
                if (e.cluster + 1 > clusters) clusters = e.cluster + 1;
            }
            clusterCount[cell] = clusters;
        }
    }

    // Number the (cell, cluster) pairs: cells in the iteration order of the map, clusters in
    // order within a cell. A cluster's vertex is its seed, the cluster's first vertex in vertex
    // order (members always follow their seed).
    Vector<uint32_t> firstNewIndex(heap, cellCount);
    uint32_t counter = 0;
    for (const auto& cellEntry : cellOfKey) {
        firstNewIndex[cellEntry.value] = counter;
        counter += clusterCount[cellEntry.value];
    }
    constexpr uint32_t kNoVertex = 0xFFFFFFFFu;
    Vector<uint32_t> representatives(heap, counter);
    for (uint32_t& r : representatives) r = kNoVertex;
    Vector<uint32_t> remap(heap, vertexCount);
    for (uint32_t j = 0; j < vertexCount; ++j) {
        uint32_t newIndex = firstNewIndex[cellOfVertex[j]] + clusterOfVertex[j];
        remap[j] = newIndex;
        if (representatives[newIndex] == kNoVertex) representatives[newIndex] = j;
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
