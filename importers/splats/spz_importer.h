// SPZ files: a gzip stream holding a 16-byte header ("NGSP" magic, version 2 or 3, point count,
// SH degree, fractional position bits) and one quantised array per attribute (positions,
// alphas, colours, scales, rotations, SH), decoded into GaussianSplat records with no axis
// change. Points are decoded in parallel over the OpenMP threads.
#pragma once

#include <cstdint>

#include "core/math_types.h"
#include "core/vector.h"
#include "importers/gaussian_splat.h"

namespace qel {

// Largest decompressed size accepted: byte vectors hold a 32-bit count.
constexpr uint64_t kMaxInflatedBytes = 0xFFFFFFFFull - (1u << 20);

// Inflates one complete gzip stream into `out` (emptied first), growing it 1 MiB per step.
// False, with `out` empty, when zlib fails, the stream does not end, or the output would pass
// `maxBytes`. A char vector, so that growing it writes nothing before inflate does.
bool inflate_gzip(const uint8_t* data, uint32_t size, Vector<char>& out, uint64_t maxBytes = kMaxInflatedBytes);

namespace spz_importer {

// Inflates, checks the header and size (warnings under "SPZ Importer"), resizes `out`'s splat
// vector to the point count and decodes every point. False leaves `out` as it was.
bool import(const uint8_t* data, uint32_t size, GaussianFieldData* out);

// Version 2 and 3 are read.
inline bool is_supported_version(uint32_t version) { return version - 2u < 2u; }
// The 24-bit two's-complement position of 3 bytes times 2^-fractionalBits, per axis.
float3 decode_position(const uint8_t bytes[9], uint32_t fractionalBits);
// Version 2: three bytes x, y, z; w = sqrt(max(0, 1 - x^2 - y^2 - z^2)). Returned (x, y, z, w).
quaternion decode_rotation_v2(const uint8_t bytes[3]);
// Version 3: the little-endian word at `bytes + 4 * point`: the top 2 bits index the largest
// component of (x, y, z, w), the others are 10-bit fields (9-bit magnitude of at most
// 1/sqrt(2), sign in bit 9), the highest index in the lowest field. Returned (x, y, z, w),
// not normalised; the largest component is sqrt(1 - sum of the others' squares), unclamped.
quaternion decode_rotation_v3(const uint8_t* bytes, uint64_t point);

}  // namespace spz_importer
}  // namespace qel
