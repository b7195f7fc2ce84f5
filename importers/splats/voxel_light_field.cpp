/*
 * Reads, writes and checks voxel fields, and works out each voxel's place, corners and colour.
 * Parsing fills the arrays in file order and then compares their lengths, because later code
 * indexes them by voxel number. A voxel's position is decoded from its key and depth, and feeds
 * both its centre and its corners. Corner numbers are not stored in the file: all corners are
 * placed on one common lattice and sorted, and equal points share a number, which is the index
 * into the density array.
 */
#include "importers/splats/voxel_light_field.h"

#include <algorithm>
#include <cmath>

#include "core/buffer_allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "importers/gaussian_splat.h"

namespace qel::vlf {

namespace {

constexpr const char* kCategory = "Voxel Light Field";

// A corner point of the depth-16 lattice (17 bits per axis) as one key ordered by x, y, z.
inline uint64_t lattice_key(uint64_t x, uint64_t y, uint64_t z) { return x << 34 | y << 17 | z; }

// Takes 16 bytes with padding, so the corner list uses 128 of the arena's 288 bytes per voxel.
struct KeyedCorner {
    uint64_t key;
    uint32_t corner;  // index in the corner list: 8v + c
};

}  // namespace

// The && chains stop at the first failed read, so after a false return `out` may be partly filled.
bool read(const BufferSerializer& serializer, uint32_t& offset, VoxelLightField& out) {
    uint32_t gridBits = 0;
    bool ok = serializer.read(offset, out.mShDegree) && serializer.read(offset, out.mOrigin) &&
              serializer.read(offset, out.mRendererParameter) && serializer.read(offset, gridBits);
    if (!ok) return false;
    std::memcpy(&out.mGridSize, &gridBits, 4);
    return serializer.read(offset, out.mKeys) && serializer.read(offset, out.mDepths) &&
           serializer.read(offset, out.mDensities) && serializer.read(offset, out.mSh);
}

bool write(BufferSerializer& serializer, uint32_t& offset, const VoxelLightField& field) {
    uint32_t gridBits = 0;
    std::memcpy(&gridBits, &field.mGridSize, 4);
    return serializer.write(offset, field.mShDegree) && serializer.write(offset, field.mOrigin) &&
           serializer.write(offset, field.mRendererParameter) && serializer.write(offset, gridBits) &&
           serializer.write(offset, field.mKeys) && serializer.write(offset, field.mDepths) &&
           serializer.write(offset, field.mDensities) && serializer.write(offset, field.mSh);
}

uint64_t serialized_size(const VoxelLightField& field) {
    // 24 is 4 for the degree, 12 for the origin, 4 for the renderer parameter and 4 for the grid
    // size.
    return 24 + qel::serialized_size(field.mKeys) + qel::serialized_size(field.mDepths) +
           qel::serialized_size(field.mDensities) + qel::serialized_size(field.mSh);
}

bool write(Vector<uint8_t>& out, const VoxelLightField& field) {
    const uint64_t start = out.size();
    const uint64_t end = start + serialized_size(field);
    if (end > UINT32_MAX) return false;
    out.resize(uint32_t(end));
    if (out.size() != end) return false;
    // Built after the resize, which may move the block. The buffer begins at byte 0 of `out`, so
    // writing starts at offset `start` and the bytes before it are kept.
    BufferSerializer serializer{DataBuffer{uint32_t(end), out.data()}};
    uint32_t offset = uint32_t(start);
    return write(serializer, offset, field);
}

bool validate(const VoxelLightField& field, const char* name) {
    const uint32_t n = field.mKeys.size();
    if (field.mShDegree > 3) {
        QEL_LOG_ERROR(kCategory, "Unsupported SH degree %u in: %s", field.mShDegree, name);
        return false;
    }
    if (field.mDepths.size() != n) {
        QEL_LOG_ERROR(kCategory, "%u voxel depths for %u voxel keys in: %s", field.mDepths.size(), n, name);
        return false;
    }
    for (uint32_t v = 0; v < n; ++v) {
        if (field.mDepths[v] > kVlfMaxDepth) {
            QEL_LOG_ERROR(kCategory, "Voxel %u has depth %u, above %u, in: %s", v, field.mDepths[v], kVlfMaxDepth, name);
            return false;
        }
    }
    // Multiplied in 64 bits: 2^28 voxels of degree 3 need 2^32 triples, which 32 bits would turn
    // into 0, letting an empty array pass. The density count is not compared here because it
    // depends on the distinct corners; build_octree does that.
    if (uint64_t(field.mSh.size()) != uint64_t(n) * sh_triples_per_voxel(field.mShDegree)) {
        QEL_LOG_ERROR(kCategory, "%u SH triples for %u voxels of degree %u in: %s", field.mSh.size(), n,
                      field.mShDegree, name);
        return false;
    }
    return true;
}

bool parse(const DataBuffer& bytes, VoxelLightField& out, const char* name) {
    const BufferSerializer serializer{bytes};
    uint32_t offset = 0;
    if (!read(serializer, offset, out)) {
        QEL_LOG_ERROR(kCategory, "Truncated voxel light-field file: %s", name);
        return false;
    }
    return validate(out, name);
}

uint3 decode_voxel_key(const VoxelLightField& field, uint32_t v) {
    uint32_t d = field.mDepths[v];
    if (d > kVlfMaxDepth) d = kVlfMaxDepth;
    if (d == 0) return uint3(0, 0, 0);
    // Drops the unused deeper groups. With d = 2 and leading groups 101 and 011, the loop reads
    // 011 first, then 101, giving (2, 1, 3).
    uint64_t key = field.mKeys[v] >> (48 - 3 * d);
    uint3 p;
    // The lowest group is now the deepest level: it lands in bit 0.
    for (uint32_t i = 0; i < d; ++i) {
        p.x |= uint32_t((key >> 2) & 1u) << i;
        p.y |= uint32_t((key >> 1) & 1u) << i;
        p.z |= uint32_t(key & 1u) << i;
        key >>= 3;
    }
    return p;
}

bool build_corner_indices(const VoxelLightField& field, Vector<uint32_t>& out, uint32_t* distinctCorners) {
    const uint64_t n = field.mKeys.size();
    if (distinctCorners != nullptr) *distinctCorners = 0;
    // Emptied first, so the early returns leave no stale indices behind.
    out.resize(0);
    if (n == 0) return true;
    // Computed in 64 bits so that the test below can see an overflow. This is the tighter of the
    // two limits and allows at most 14,913,077 voxels.
    const uint64_t arenaBytes = 288 * n + 1024;
    // Eight corners per voxel must be indexable by 32 bits and the arena's capacity is 32-bit.
    if (arenaBytes > UINT32_MAX || 8 * n > UINT32_MAX) {
        QEL_REPORT("Voxel light field: %llu voxels are too many for the corner arena.", (unsigned long long)n);
        return false;
    }
    const uint32_t corners = uint32_t(8 * n);
    out.resize(corners);
    if (out.size() != corners) return false;  // reported by Vector

    LinearAllocator arena(*memory_globals::default_allocator(), uint32_t(arenaBytes));
    auto* keyed = static_cast<KeyedCorner*>(arena.allocate(uint64_t(corners) * sizeof(KeyedCorner), 8));
    if (keyed == nullptr) {
        out.resize(0);
        return false;
    }
    // Corner list: corner c of voxel v on the depth-16 lattice.
    for (uint32_t v = 0; v < n; ++v) {
        uint32_t d = field.mDepths[v];
        if (d > kVlfMaxDepth) d = kVlfMaxDepth;
        const uint3 p = decode_voxel_key(field, v);
        // Scales corners to depth 16 so that voxels of different sizes meet on equal points: x = 1
        // at depth 1 and x = 2 at depth 2 both become 32768. The far face of the root cube lies at
        // 65536, which is why an axis needs 17 bits.
        const uint32_t shift = kVlfMaxDepth - d;
        for (uint32_t c = 0; c < 8; ++c) {
            const uint64_t x = uint64_t(p.x + ((c >> 2) & 1u)) << shift;
            const uint64_t y = uint64_t(p.y + ((c >> 1) & 1u)) << shift;
            const uint64_t z = uint64_t(p.z + (c & 1u)) << shift;
            keyed[8 * v + c] = KeyedCorner{lattice_key(x, y, z), 8 * v + c};
        }
    }
    // Sorted by lattice point; runs of equal points are one distinct corner, numbered in order.
    std::sort(keyed, keyed + corners, [](const KeyedCorner& a, const KeyedCorner& b) { return a.key < b.key; });
    uint32_t distinct = 0;
    for (uint32_t i = 0; i < corners; ++i) {
        // Sorted keys 5, 5, 9 are numbered 0, 0, 1, so `distinct` ends as the last number used,
        // one less than the count. The sort need not be stable, since equal keys share a number.
        if (i > 0 && keyed[i].key != keyed[i - 1].key) ++distinct;
        out[keyed[i].corner] = distinct;
    }
    if (distinctCorners != nullptr) *distinctCorners = distinct + 1;
    return true;
}

void voxel_center(const VoxelLightField& field, uint32_t v, float3& center, float& size) {
    uint32_t d = field.mDepths[v];
    if (d > kVlfMaxDepth) d = kVlfMaxDepth;
    const uint3 p = decode_voxel_key(field, v);
    // With G = 8, origin 0 and depth 2, size is 2 and x = 3 is centred at -4 + 3.5 * 2 = 3.
    size = field.mGridSize / float(1u << d);
    const float half = field.mGridSize / 2.0f;
    center = float3(field.mOrigin.x - half + (float(p.x) + 0.5f) * size,
                    field.mOrigin.y - half + (float(p.y) + 0.5f) * size,
                    field.mOrigin.z - half + (float(p.z) + 0.5f) * size);
}

float3 voxel_color(const VoxelLightField& field, uint32_t v, const float3& direction) {
    const uint32_t degree = field.mShDegree;
    // The cap at degree 3 means at most 16 triples, which keeps the copy below inside `sh`.
    const uint32_t c = sh_triples_per_voxel(degree > 3 ? 3 : degree);
    float sh[kSplatShSlots * 3] = {};
    for (uint32_t k = 0; k < c; ++k) {
        const uint64_t t = uint64_t(v) * c + k;
        if (t >= field.mSh.size()) break;
        const float3& s = field.mSh[uint32_t(t)];
        sh[3 * k] = s.x;
        sh[3 * k + 1] = s.y;
        sh[3 * k + 2] = s.z;
    }
    float3 color;
    evaluate_sh(color, sh, degree, direction);
    for (uint32_t a = 0; a < 3; ++a) color[a] = std::clamp(color[a], 0.0f, 1.0f);
    return color;
}

}  // namespace qel::vlf
