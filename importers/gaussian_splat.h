// Gaussian splats: the spherical-harmonic colour operations on the splat record (the record and
// the payload of "gaussian_field" assets are in asset_system/db/gaussian_field.h, with the
// record's byte layout).
#pragma once

#include <cstdint>

#include "asset_system/db/gaussian_field.h"
#include "core/half.h"
#include "core/math_types.h"

namespace qel {

// Multiplies the colour each channel of the coefficients produces by the tint: the DC slot
// becomes (DC + sqrt(pi)) * t - sqrt(pi), slots 1 to 15 are scaled by t (zero slots stay zero).
void apply_sh_tint(half3 sh[kSplatShSlots], const float3& tint);

// The colour seen from `direction` (not normalised): 0.5 + 0.2820948 * sh[0] plus the bands up
// to `degree`, unclamped; `sh` holds 16 (R, G, B) float triples in the record's slot order. A
// degree above 3 is reported in the assertion category and evaluated as degree 3. The result is
// written to `result` and returned.
float3 evaluate_sh(float3& result, const float sh[kSplatShSlots * 3], uint32_t degree, const float3& direction);

// Each component through float_to_half / half_to_float.
inline half3 float3_to_half3(const float3& v) { return half3{float_to_half(v.x), float_to_half(v.y), float_to_half(v.z)}; }
inline float3 half3_to_float3(const half3& h) { return float3(half_to_float(h.x), half_to_float(h.y), half_to_float(h.z)); }
// `s` added to each component.
inline float3 float3_add_scalar(const float3& v, float s) { return float3(v.x + s, v.y + s, v.z + s); }

}  // namespace qel
