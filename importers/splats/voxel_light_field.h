// Voxel light-field files: a sparse set of cubic voxels inside one root cube, each with a
// density at its eight corners (shared between voxels) and SH colour coefficients.
//
// File layout, little-endian, the BufferSerializer encodings:
//   u32 SH degree D | float3 origin (centre of the root cube) | u32 renderer parameter P |
//   f32 grid size G (edge of the root cube) | u64 vector: voxel keys (n) |
//   u8 vector: voxel depths (m) | f32 vector: corner densities (k) | float3 vector: SH triples (s)
// 40 + 8n + m + 4k + 12s bytes. A consistent file has D <= 3, every depth <= 16, m = n,
// s = n * C (C = 1, 4, 9, 16 for D = 0 to 3; voxel v owns triples v*C to v*C + C - 1, DC first)
// and k at least the number of distinct corner points.
//
// Voxel key at depth d: 16 groups of 3 bits in bits 47 to 0, level 0 (children of the root) in
// bits 47-45; only the first d groups count. In a group bit 2 is the x half, bit 1 y, bit 0 z.
// Corner c of a voxel (c = ox << 2 | oy << 1 | oz) sits at ((x + ox), (y + oy), (z + oz)) *
// 2^(16 - d) on the depth-16 lattice; the density array holds one value per distinct corner
// point, ordered by x, then y, then z.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/math_types.h"
#include "core/vector.h"
#include "core/buffer_serializer.h"

namespace qel {

constexpr uint32_t kVlfMaxDepth = 16;

struct VoxelLightField {
    explicit VoxelLightField(Allocator& allocator)
        : mAllocator(&allocator), mKeys(allocator), mDepths(allocator), mDensities(allocator), mSh(allocator) {}

    Allocator* mAllocator;
    uint32_t mShDegree = 0;
    float3 mOrigin;
    uint32_t mRendererParameter = 0;
    float mGridSize = 0.0f;
    Vector<uint64_t> mKeys;
    Vector<uint8_t> mDepths;
    Vector<float> mDensities;
    Vector<float3> mSh;
};

namespace vlf {

// SH triples per voxel for a degree (0 to 3): 1, 4, 9, 16.
inline uint32_t sh_triples_per_voxel(uint32_t degree) { return (degree + 1) * (degree + 1); }

// Reads the eight fields in file order from `offset`; false at the first field the bytes
// cannot hold (reported by the serializer). Nothing beyond the layout is checked here.
bool read(const BufferSerializer& serializer, uint32_t& offset, VoxelLightField& out);
// Writes the fields in file order; false when the block is too small (reported).
bool write(BufferSerializer& serializer, uint32_t& offset, const VoxelLightField& field);
// 40 + 8n + m + 4k + 12s.
uint64_t serialized_size(const VoxelLightField& field);
// Appends the encoded field to `out`; false when it would pass 4 GiB.
bool write(Vector<uint8_t>& out, const VoxelLightField& field);

// The limits later stages rely on: D <= 3, depths <= 16, m = n and s = n * C. False with an
// Error under "Voxel Light Field" naming the first broken one.
bool validate(const VoxelLightField& field, const char* name);

// What loading a file does with its bytes: read from offset 0, then validate. False on either.
bool parse(const DataBuffer& bytes, VoxelLightField& out, const char* name);

// Integer coordinates (0 to 2^d - 1) of voxel v from its key and depth; depth 0 gives 0.
// Depths above 16 are read as 16.
uint3 decode_voxel_key(const VoxelLightField& field, uint32_t v);

// Fills `out` with 8n density indices (entry 8v + c: corner c of voxel v) and sets
// `*distinctCorners` to the number of distinct corner points. Temporaries come from one linear
// arena of 288n + 1024 bytes; false (reported) when that cannot be had.
bool build_corner_indices(const VoxelLightField& field, Vector<uint32_t>& out, uint32_t* distinctCorners = nullptr);

// size = G / 2^d, centre = origin - G/2 + ((x, y, z) + 0.5) * size.
void voxel_center(const VoxelLightField& field, uint32_t v, float3& center, float& size);

// evaluate_sh over voxel v's triples with degree D towards `direction`, each channel clamped to
// 0 to 1. Triples the field does not hold count as 0.
float3 voxel_color(const VoxelLightField& field, uint32_t v, const float3& direction);

}  // namespace vlf
}  // namespace qel
