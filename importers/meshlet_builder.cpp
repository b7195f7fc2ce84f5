/*
 * Packs triangles in three stages. MeshletBuilder::prepare gives the distinct vertices of a
 * submesh dense slots and lists, per slot, the triangles that use it. MeshletBuilder::build then
 * walks those lists breadth-first and feeds a MeshletAccumulator, which is emitted and reset
 * whenever a triangle does not fit. Every submesh appends to one shared output list, and
 * build_meshlets copies that list over the mesh's indices only after the last submesh is packed,
 * because the old ranges still refer to the old indices. A builder serves one submesh: prepare
 * comes first, then build once.
 */
#include "importers/meshlet_builder.h"

#include <cstring>

#include "core/hash_map.h"
#include "core/memory_globals.h"
#include "core/scratch_scope.h"

namespace qel {

namespace {

constexpr uint32_t kAbsent = 0xFFFFFFFFu;

// Position of vertex in the first `count` ids, or kAbsent.
inline uint32_t find_vertex(const uint32_t* ids, uint32_t count, uint32_t vertex) {
    for (uint32_t i = 0; i < count; ++i) {
        if (ids[i] == vertex) return i;
    }
    return kAbsent;
}

}  // namespace

// ---- MeshletAccumulator

void MeshletAccumulator::reset() {
    // The two counts decide what is live. Lookups stop at mVertexCount and emit stops at 3 *
    // mTriangleCount, so the filler bytes are never read as data.
    std::memset(mCorners, 0xFF, sizeof mCorners);
    std::memset(mVertexIds, 0xFF, sizeof mVertexIds);
    mTriangleCount = 0;
    mVertexCount = 0;
}

bool MeshletAccumulator::can_add_triangle(uint32_t a, uint32_t b, uint32_t c) const {
    if (a == b || a == c || b == c) return false;
    // The corners are distinct here, so each absent one needs exactly one new entry. With 254
    // vertices held, a triangle sharing one of them adds 2 and fits at 256; one sharing none would
    // reach 257 and is refused.
    uint32_t added = uint32_t(find_vertex(mVertexIds, mVertexCount, a) == kAbsent) +
                     uint32_t(find_vertex(mVertexIds, mVertexCount, b) == kAbsent) +
                     uint32_t(find_vertex(mVertexIds, mVertexCount, c) == kAbsent);
    return mVertexCount + added <= kMeshletMaxVertices && mTriangleCount + 1 <= kMeshletMaxTriangles;
}

void MeshletAccumulator::add_triangle(uint32_t a, uint32_t b, uint32_t c) {
    if (a == b || a == c || b == c) return;
    if (mTriangleCount >= kMeshletMaxTriangles) return;  // the caller skipped can_add_triangle
    const uint32_t corners[3] = {a, b, c};
    for (uint32_t j = 0; j < 3; ++j) {
        uint32_t position = find_vertex(mVertexIds, mVertexCount, corners[j]);
        if (position == kAbsent) {
            if (mVertexCount >= kMeshletMaxVertices) return;  // the caller skipped can_add_triangle
            position = mVertexCount++;
            mVertexIds[position] = corners[j];
        }
        // Positions run from 0 to 255 because the vertex table holds 256 entries, so the cast to a
        // byte loses nothing. Raising kMeshletMaxVertices would need a wider corner type.
        mCorners[mTriangleCount * 3 + j] = uint8_t(position);
    }
    // Counted only once all three corners are stored, so an early return above never exposes a
    // half-written triangle to emit.
    ++mTriangleCount;
}

uint32_t MeshletAccumulator::emit(Vector<uint32_t>& out) const {
    uint32_t base = out.size();
    out.resize(base + kMeshletIndexCount);  // new entries are zero: the padding
    if (out.size() != base + kMeshletIndexCount) return kMeshletMaxTriangles;  // out of memory, reported
    uint32_t* write = out.data() + base;
    // Corners are mapped back from local positions to mesh vertex indices. Ten triangles write 30
    // entries and leave 162 zeros.
    for (uint32_t i = 0; i < mTriangleCount * 3; ++i) write[i] = mVertexIds[mCorners[i]];
    return kMeshletMaxTriangles;
}

// ---- MeshletBuilder

MeshletBuilder::MeshletBuilder(Allocator& allocator)
    : mTriangles(allocator), mVertices(allocator), mIncident(allocator) {}

void MeshletBuilder::prepare(const Vector<uint32_t>& indices, const SubmeshRange& range) {
    Allocator& allocator = mTriangles.allocator();
    uint32_t triangleCount = range.count;
    mTriangles.reserve(triangleCount);
    // Three new vertices per triangle is the upper bound, reached when no triangle shares a
    // vertex.
    mVertices.reserve(3 * triangleCount);
    HashMap<uint32_t, uint32_t> slotOfVertex(allocator);
    slotOfVertex.reserve(3 * triangleCount);

    // Slots in order of first use; per slot, first the number of incidences.
    for (uint32_t n = range.start; n < range.end; ++n) {
        MeshletTriangle& triangle = mTriangles.emplace_back();
        for (uint32_t j = 0; j < 3; ++j) {
            uint32_t vertex = indices[3 * n + j];
            uint32_t slotCount = mVertices.size();
            uint32_t& slot = slotOfVertex[vertex];
            // The map and mVertices grow in step, so a map larger than the slot count taken before
            // the lookup means this vertex was just inserted. Triangles (5,7,9) and (9,7,2) get
            // slots (0,1,2) and (2,1,3), with incidence counts 1, 2, 2, 1.
            if (slotOfVertex.size() > slotCount) {  // a new vertex: its value was made 0 just now
                slot = slotCount;
                mVertices.push_back(MeshletVertexAdjacency{vertex, 0, 0});
            }
            triangle.slots[j] = slot;
            ++mVertices[slot].incidentCount;
        }
    }

    // The incident lists, one run per slot, filled in triangle order (so ascending).
    uint32_t total = 0;
    // Turns the counts into run starts. Counts 1, 2, 2, 1 give starts 0, 1, 3, 5 and a total of 6.
    // The count is zeroed because the next loop uses it as the write cursor of its run, which
    // brings it back to the same value.
    for (MeshletVertexAdjacency& v : mVertices) {
        v.firstIncident = total;
        total += v.incidentCount;
        v.incidentCount = 0;
    }
    mIncident.resize(total);
    uint32_t* incident = mIncident.data();
    for (uint32_t t = 0; t < mTriangles.size(); ++t) {
        for (uint32_t slot : mTriangles[t].slots) {
            MeshletVertexAdjacency& v = mVertices[slot];
            incident[v.firstIncident + v.incidentCount++] = t;
        }
    }
}

uint32_t MeshletBuilder::build(Vector<uint32_t>& out, Allocator& working) {
    MeshletAccumulator accumulator;
    accumulator.reset();
    uint32_t vertexCount = mVertices.size();
    Vector<uint8_t> processed(working, vertexCount);
    // First-in first-out queue of vertex slots: the live entries are [head, size).
    Vector<uint32_t> queue(*memory_globals::default_allocator());
    uint32_t head = 0;

    MeshletTriangle* triangles = mTriangles.data();
    const MeshletVertexAdjacency* vertices = mVertices.data();
    const uint32_t* incident = mIncident.data();
    uint32_t written = 0;
    for (uint32_t c = 0; c < mTriangles.size(); ++c) {
        uint32_t v = triangles[c].slots[0];
        // Looking at one corner is enough: a slot is marked processed only after all its incident
        // triangles were placed, so triangle c is already in a meshlet if this slot is done.
        if (processed[v]) continue;
        // A growth from v. The accumulator carries over: one meshlet may join several growths.
        queue.clear();
        head = 0;
        queue.push_back(v);
        while (head < queue.size()) {
            // Copied by value, since the push_back calls below may move the queue's storage.
            uint32_t t = queue[head];
            const MeshletVertexAdjacency& around = vertices[t];
            for (uint32_t i = 0; i < around.incidentCount; ++i) {
                MeshletTriangle& u = triangles[incident[around.firstIncident + i]];
                if (u.placed) continue;
                // A slot may be queued several times; it is marked processed only when drained.
                for (uint32_t slot : u.slots) {
                    if (!processed[slot]) queue.push_back(slot);
                }
                uint32_t a = vertices[u.slots[0]].vertex, b = vertices[u.slots[1]].vertex,
                         d = vertices[u.slots[2]].vertex;
                if (!accumulator.can_add_triangle(a, b, d)) {
                    // Full (or a degenerate triangle): close the meshlet and restart the queue
                    // from t, dropping what was queued for u.
                    written += accumulator.emit(out);
                    // The loop over t's triangles continues with the next i after this restart.
                    // Entry 0 is then t itself, which ++head steps over. Slots dropped here are
                    // reached again through later triangles or as seeds of the outer loop.
                    queue.clear();
                    head = 0;
                    queue.push_back(t);
                    accumulator.reset();
                }
                accumulator.add_triangle(a, b, d);
                // Set even when add_triangle ignored a degenerate triangle; otherwise it would
                // close another meshlet at each further visit.
                u.placed = 1;
            }
            ++head;
            processed[t] = 1;
        }
    }
    // Flushes the last partial meshlet, so that the next submesh starts in a fresh one.
    if (!accumulator.is_empty()) written += accumulator.emit(out);
    return written;
}

// ---- Packing

uint32_t build_submesh_meshlets(const Vector<uint32_t>& indices, const SubmeshRange& range, Vector<uint32_t>& out) {
    // Declared before the builder, so it is destroyed after it and the builder's scratch memory
    // stays valid throughout.
    ScratchScope scope;
    Allocator& heap = *memory_globals::default_allocator();
    Allocator& scratch = scope.allocator_or(heap);
    MeshletBuilder builder(range.count < kMeshletScratchTriangles ? scratch : heap);
    builder.prepare(indices, range);
    // The distinct vertex count is known only after prepare, hence the separate choice of
    // allocator here.
    return builder.build(out, builder.vertex_count() < kMeshletScratchVertices ? scratch : heap);
}

void build_meshlets(MeshAsset& mesh) {
    ScratchScope scope;
    Allocator& heap = *memory_globals::default_allocator();
    uint32_t submeshCount = mesh.mSubmeshes.size();
    Vector<uint32_t> out(heap);
    out.reserve(mesh.mIndices.size());
    Vector<SubmeshRange> ranges(scope.allocator_or(heap), submeshCount);

    uint32_t sum = 0;
    for (uint32_t i = 0; i < submeshCount; ++i) {
        uint32_t count = build_submesh_meshlets(mesh.mIndices, mesh.mSubmeshes[i], out);
        // Ranges count triangles, not indices. If the first submesh has 100 triangles that pack
        // into two meshlets, its range is [0, 128) and the next one starts at 128.
        ranges[i] = SubmeshRange{sum, sum + count, count};
        sum += count;
    }

    mesh.mIndices.resize(out.size());
    // The guard keeps memcpy from being given a null pointer when nothing was emitted.
    if (out.size() > 0) std::memcpy(mesh.mIndices.data(), out.data(), sizeof(uint32_t) * out.size());
    std::memcpy(mesh.mSubmeshes.data(), ranges.data(), sizeof(SubmeshRange) * submeshCount);
}

}  // namespace qel

