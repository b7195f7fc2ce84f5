// Half floats (IEEE 754 binary16: sign bit 15, 5-bit exponent with bias 15, 10-bit mantissa)
// and the packed colour words shared by GPU records, texture data and the importers:
//   RGB8        red bits 0-7, green 8-15, blue 16-23, bits 24-31 zero
//   RGBA8       red, green, blue, alpha in bytes 0-3
//   R11G11B10F  red bits 0-10, green 11-21, blue 22-31; unsigned floats with a half's exponent
//               (6-bit mantissas for red and green, 5-bit for blue), each the top bits of the
//               component's half without its sign
//
// The conversions are integer-exact and never use the hardware's half instructions, whose
// rounding and subnormal handling differ:
// - float_to_half rounds normal results to nearest with ties to even, subnormal results to
//   nearest with ties upwards; every finite |x| >= 65520 overflows to infinity; NaNs stay quiet
//   NaNs with the top mantissa bits kept.
// - half_to_float flushes subnormal halves to a signed zero and keeps NaN payloads.
// All are pure and inline, so loops over texels can be vectorised by the compiler.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "core/math_types.h"

namespace qel {

uint16_t float_to_half(float x);
float half_to_float(uint16_t h);

// Bytes (component · 255 + 0.5) truncated to an integer, low 8 bits: [0, 1] rounds to nearest
// (ties upwards); nothing is clamped, values outside wrap modulo 256.
uint32_t pack_rgb8(const float3& c);
uint32_t pack_rgba8(const float4& c);
// Each byte divided by 255.
float3 unpack_rgb8(uint32_t v);
float4 unpack_rgba8(uint32_t v);
// Components below 0 and NaN become 0; the dropped mantissa bits are truncated; infinities stay.
uint32_t pack_r11g11b10f(const float3& c);
float3 unpack_r11g11b10f(uint32_t v);

// ---------------------------------------------------------------------------------------------
// Inline bodies, written without branches so that loops over texels vectorise.

inline uint16_t float_to_half(float x) {
    uint32_t bits = std::bit_cast<uint32_t>(x);
    int32_t a = int32_t(bits & 0x7FFFFFFFu);  // |x| as bits: ordered like |x|, never negative
    // Masks are all ones or all zeros, made by shifting a difference's sign across the word.
    auto all_ones_if_below = [](int32_t value, int32_t limit) { return (value - limit) >> 31; };

    // Normal result: round the mantissa to 10 bits, ties to even, and rebias the exponent by
    // -112. A carry out of the mantissa steps the exponent through the addition itself.
    int32_t h = int32_t((uint32_t(a) + 0x0FFFu + ((uint32_t(a) >> 13) & 1u)) >> 13) - (112 << 10);
    int32_t overflow = all_ones_if_below(0x7BFF, h);  // exponent 31 or more: infinity
    h = (h & ~overflow) | (0x7C00 & overflow);
    int32_t nan = all_ones_if_below(0x7F800000, a);  // quiet, top mantissa bits kept
    h = (h & ~nan) | ((0x7E00 | ((a >> 13) & 0x3FF)) & nan);

    // Subnormal result, 2^-25 <= |x| < 2^-14: floor(|x| · 2^24 + 0.5), ties upwards. This is
    // (((M | 0x800000) >> (113 - E)) + 0x1000) >> 13 for every such x (checked over all 2^32
    // floats), written without a per-value shift count so that loops vectorise: |x| · 2^24 is
    // made exactly by adding 24 to the exponent field, the float addition of 0.5 cannot move
    // the floor (it is exact, or rounds within the same integer just above a power of two, in
    // any rounding mode), and every value involved is a normal float, so flush-to-zero modes do
    // not matter either. Larger |x| are clamped to keep the conversion defined; smaller go to 0.
    int32_t subnormalRange = all_ones_if_below(a, 0x38800000);  // |x| < 2^-14
    int32_t scaled = ((a & subnormalRange) | (0x38800000 & ~subnormalRange)) + (24 << 23);
    int32_t subnormal = int32_t(std::bit_cast<float>(scaled) + 0.5f);
    subnormal &= ~all_ones_if_below(a, 0x33000000);  // |x| < 2^-25: signed zero
    h = (subnormal & subnormalRange) | (h & ~subnormalRange);

    return uint16_t(((bits >> 16) & 0x8000u) | uint32_t(h));
}

inline float half_to_float(uint16_t h) {
    uint32_t sign = uint32_t(h & 0x8000u) << 16;
    uint32_t e = (h >> 10) & 0x1Fu;
    uint32_t m = h & 0x3FFu;
    uint32_t normal = ((e + 112u) << 23) | (m << 13);
    uint32_t special = 0x7F800000u | (m << 13);
    uint32_t bits = e == 0 ? 0u : e == 31u ? special : normal;
    return std::bit_cast<float>(sign | bits);
}

namespace detail {
// Low 8 bits of trunc(v). A value without an int32 counterpart (NaN, infinity, |v| >= 2^31)
// gives 0: NaN and infinity have no byte, and every float that large is a multiple of 256
// anyway. This also keeps the conversion defined.
inline uint32_t low_byte_truncated(float v) {
    if (!(std::fabs(v) < 2147483648.0f)) return 0;
    return uint32_t(int32_t(v)) & 0xFFu;
}

// Low 8 bits of trunc(c · 255 + 0.5).
inline uint32_t unorm8_wrapped(float c) { return low_byte_truncated(c * 255.0f + 0.5f); }
}  // namespace detail

inline uint32_t pack_rgb8(const float3& c) {
    return detail::unorm8_wrapped(c.x) | detail::unorm8_wrapped(c.y) << 8 | detail::unorm8_wrapped(c.z) << 16;
}

inline uint32_t pack_rgba8(const float4& c) {
    return detail::unorm8_wrapped(c.x) | detail::unorm8_wrapped(c.y) << 8 | detail::unorm8_wrapped(c.z) << 16 |
           detail::unorm8_wrapped(c.w) << 24;
}

inline float3 unpack_rgb8(uint32_t v) {
    return {float(v & 0xFFu) / 255.0f, float((v >> 8) & 0xFFu) / 255.0f, float((v >> 16) & 0xFFu) / 255.0f};
}

inline float4 unpack_rgba8(uint32_t v) {
    return {float(v & 0xFFu) / 255.0f, float((v >> 8) & 0xFFu) / 255.0f, float((v >> 16) & 0xFFu) / 255.0f,
            float(v >> 24) / 255.0f};
}

inline uint32_t pack_r11g11b10f(const float3& c) {
    // fmax also turns NaN into 0. A -0 that survives it packs to 0 like +0: its sign bit is
    // masked off for red and green, and shifted out of the 32 bits for blue.
    uint32_t hr = float_to_half(std::fmax(c.x, 0.0f));
    uint32_t hg = float_to_half(std::fmax(c.y, 0.0f));
    uint32_t hb = float_to_half(std::fmax(c.z, 0.0f));
    return ((hr >> 4) & 0x7FFu) | ((hg >> 4) & 0x7FFu) << 11 | (hb >> 5) << 22;
}

inline float3 unpack_r11g11b10f(uint32_t v) {
    return {half_to_float(uint16_t((v & 0x7FFu) << 4)), half_to_float(uint16_t(((v >> 11) & 0x7FFu) << 4)),
            half_to_float(uint16_t((v >> 22) << 5))};
}

}  // namespace qel
