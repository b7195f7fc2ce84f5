// Gaussian-splat PLY files: one "vertex" per splat with float properties x, y, z (z-up),
// rot_0..3 (w, x, y, z), scale_0..2 (log extents), f_dc_0..2, f_rest_* (channel-major: the U
// coefficients of R, then G, then B) and opacity (logit), turned into GaussianSplat records in
// the engine's y-up convention.
#pragma once

#include <cstdint>

#include "importers/gaussian_splat.h"

namespace qel::ply_importer {

// Parses the PLY bytes (ascii or binary, read in place) and fills `out`'s splat vector with one
// record per vertex in file order. False, with "The ply importer didn't found all the expected
// data." under "PLY Importer" and an empty splat vector, when an element, a property or body
// bytes are missing, a property of one group differs in type or is not a 32-bit float.
bool import(const uint8_t* data, uint32_t size, GaussianFieldData* out);

}  // namespace qel::ply_importer
