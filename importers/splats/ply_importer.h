// Gaussian-splat PLY files: one "vertex" per splat with float properties x, y, z (z-up),
// rot_0..3 (w, x, y, z), scale_0..2 (log extents), f_dc_0..2, f_rest_* (channel-major: the U
// coefficients of R, then G, then B) and opacity (logit), turned into GaussianSplat records in
// the engine's y-up convention.
#pragma once

#include <cstdint>

#include "importers/gaussian_splat.h"

namespace qel::ply_importer {

// Parses the PLY bytes (ascii or binary, read in place) and fills `out`'s splat vector with one
// record per vertex in file order. False, with an empty splat vector and out->mFailure saying
// which, when the header cannot be read, an element, a property or body bytes are missing, or a
// property of one group differs in type or is not a 32-bit float. Logs nothing: the caller names
// the file and the reason.
bool import(const uint8_t* data, uint32_t size, GaussianFieldData* out);

// The splats a PLY file declares (the count of its "vertex" element), read from the first bytes
// of the file only: true with `*count` when [data, data + size) holds the whole header and it has
// a "vertex" element; false otherwise (the header is longer than the bytes given, or no PLY).
bool splat_count(const uint8_t* data, uint32_t size, uint32_t* count);

}  // namespace qel::ply_importer
