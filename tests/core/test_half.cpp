#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/half.h"

using namespace qel;

namespace {

uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }
float float_from_bits(uint32_t b) { return std::bit_cast<float>(b); }

// The exact value of a finite, non-negative half, computed from the format's definition
// (independently of the code under test): m · 2^-24 for subnormals, (1024 + m) · 2^(e-25) else.
double half_value(uint16_t h) {
    int e = (h >> 10) & 0x1F, m = h & 0x3FF;
    return e == 0 ? std::ldexp(double(m), -24) : std::ldexp(double(1024 + m), e - 25);
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

}  // namespace

TEST(Half, float_to_half_reference_values) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float x;
        uint16_t h;
    } cases[] = {
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {0.1f, 0x2E66},
        {65504.0f, 0x7BFF},
        {65519.0f, 0x7BFF},
        {65520.0f, 0x7C00},  // every finite value from here on overflows
        {131072.0f, 0x7C00},
        {std::numeric_limits<float>::max(), 0x7C00},
        {-std::numeric_limits<float>::max(), 0xFC00},
        {inf, 0x7C00},
        {-inf, 0xFC00},
        {0x1p-14f, 0x0400},
        {0x1p-15f, 0x0200},
        {0x1p-24f, 0x0001},
        {0x1p-25f, 0x0001},  // halfway to the smallest subnormal: ties upwards
        {0x1p-26f, 0x0000},
        {float_from_bits(0x32FFFFFF), 0x0000},  // just below 2^-25
        {float_from_bits(0x387FFFFF), 0x0400},  // just below 2^-14 rounds up to the smallest normal
        {-0x1p-25f, 0x8001},
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {std::numeric_limits<float>::denorm_min(), 0x0000},
        {-std::numeric_limits<float>::denorm_min(), 0x8000},
        {1.0f + 0x1p-11f, 0x3C00},      // halfway, ties to even (down)
        {1.0f + 3 * 0x1p-11f, 0x3C02},  // halfway, ties to even (up)
        {2047.0f / 1024.0f + 0x1p-11f, 0x4000},  // mantissa rounds over into the exponent
        // NaNs come out quiet with the top mantissa bits kept.
        {float_from_bits(0x7FC00000), 0x7E00},
        {float_from_bits(0xFFC00000), 0xFE00},
        {float_from_bits(0x7F800001), 0x7E00},  // signalling, payload below the kept bits
        {float_from_bits(0x7FBFE000), 0x7FFF},
    };
    for (const auto& c : cases) EXPECT_EQ(float_to_half(c.x), c.h) << std::hexfloat << c.x;
}

// Every representable half converts back to itself; at every midpoint between neighbours the
// rounding goes the documented way (subnormal results: ties upwards; normal: ties to even), and
// the floats just beside each midpoint round to the nearer neighbour.
TEST(Half, float_to_half_rounds_correctly_between_every_pair_of_halves) {
    for (uint32_t h = 0; h < 0x7C00; ++h) {
        float exact = float(half_value(uint16_t(h)));
        ASSERT_EQ(float_to_half(exact), h) << hex(h);
        ASSERT_EQ(float_to_half(-exact), h | 0x8000u) << hex(h);

        // The midpoint to the next half (or to 65536 above the largest one); 12 bits, exact.
        double next = h + 1 == 0x7C00 ? 65536.0 : half_value(uint16_t(h + 1));
        float mid = float((half_value(uint16_t(h)) + next) / 2);
        bool subnormalResult = mid < 0x1p-14f;
        uint32_t tie = subnormalResult ? h + 1 : ((h & 1u) ? h + 1 : h);
        ASSERT_EQ(float_to_half(mid), tie) << hex(h);
        ASSERT_EQ(float_to_half(-mid), tie | 0x8000u) << hex(h);
        ASSERT_EQ(float_to_half(std::nextafter(mid, 0.0f)), h) << hex(h);
        ASSERT_EQ(float_to_half(std::nextafter(mid, 1e30f)), h + 1) << hex(h);
    }
}

TEST(Half, half_to_float_every_half) {
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        uint32_t sign = (h & 0x8000u) << 16;
        uint32_t e = (h >> 10) & 0x1F, m = h & 0x3FF;
        float f = half_to_float(uint16_t(h));
        if (e == 0) {
            ASSERT_EQ(bits_of(f), sign) << hex(h);  // zeros and subnormals: signed zero
        } else if (e == 31) {
            ASSERT_EQ(bits_of(f), sign | 0x7F800000u | m << 13) << hex(h);  // payload kept
            // Back again: infinities stay, NaNs come back quiet.
            ASSERT_EQ(float_to_half(f), m == 0 ? h : (h | 0x200u)) << hex(h);
        } else {
            ASSERT_EQ(double(std::fabs(f)), half_value(uint16_t(h & 0x7FFF))) << hex(h);
            ASSERT_EQ(bits_of(f) & 0x80000000u, sign) << hex(h);
            ASSERT_EQ(float_to_half(f), h) << hex(h);
        }
    }
    EXPECT_EQ(half_to_float(0x3C00), 1.0f);
    EXPECT_EQ(half_to_float(0x7BFF), 65504.0f);
    EXPECT_EQ(half_to_float(0x0001), 0.0f);
    EXPECT_EQ(bits_of(half_to_float(0x8000)), 0x80000000u);
}

TEST(Half, rgb8_and_rgba8_round_and_wrap_without_clamping) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float3 c;
        uint32_t packed;
    } rgb[] = {
        {{1.0f, 0.5f, 0.0f}, 0x000080FFu},
        {{1.5f, -0.1f, 0.2f}, 0x0033E77Fu},  // 383 -> 0x7F, -25 -> 0xE7, 51.5 -> 51
        {{2.0f, 1.0f / 255.0f, 0.25f}, 0x004001FEu},  // 510.5 -> 510 -> 0xFE
        // No byte for NaN, infinities and magnitudes of 2^31 and more (those are multiples
        // of 256 anyway): 0, and the conversion stays defined.
        {{nan, inf, -inf}, 0x00000000u},
        {{1e10f, -1e10f, 300.0f}, 0x00D40000u},  // 76500.5 -> 0x12AD4 -> 0xD4
    };
    for (const auto& c : rgb)
        EXPECT_EQ(pack_rgb8(c.c), c.packed) << c.c.x << " " << c.c.y << " " << c.c.z;
    EXPECT_EQ(pack_rgba8({1.0f, 0.5f, 0.25f, 1.0f}), 0xFF4080FFu);
    EXPECT_EQ(pack_rgba8({0.0f, 0.0f, 0.0f, -1.0f}), 0x02000000u);  // -254.5 truncates to -254: 2

    // Every byte value survives unpack then pack, in every channel.
    for (uint32_t k = 0; k < 256; ++k) {
        uint32_t rgba = k | (255 - k) << 8 | (k ^ 0x5A) << 16 | (k * 7 & 0xFF) << 24;
        float4 u = unpack_rgba8(rgba);
        EXPECT_EQ(u.x, float(k) / 255.0f);
        ASSERT_EQ(pack_rgba8(u), rgba) << k;
        ASSERT_EQ(pack_rgb8(unpack_rgb8(rgba)), rgba & 0xFFFFFFu) << k;
    }
    EXPECT_EQ(unpack_rgb8(0xFF000000u).x, 0.0f);  // the top byte of an RGB8 word is ignored
}

TEST(Half, r11g11b10f_packing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float3 c;
        uint32_t packed;
    } cases[] = {
        {{1.0f, 1.0f, 1.0f}, 0x781E03C0u},
        {{0.5f, 2.0f, -1.0f}, 0x00200380u},
        {{-0.0f, -0.0f, -0.0f}, 0u},  // the sign of blue's -0 half is shifted out of the word
        {{nan, -inf, nan}, 0u},
        {{inf, inf, inf}, 0x7C0u | 0x7C0u << 11 | 0x3E0u << 22},
        {{1e6f, 65520.0f, 70000.0f}, 0x7C0u | 0x7C0u << 11 | 0x3E0u << 22},
        // Dropped mantissa bits are truncated: 1 + 2^-7 keeps 1.0 in red; 1 + 2^-6 is the next
        // red and green value but still 1.0 in blue's 5-bit mantissa.
        {{1.0f + 0x1p-7f, 1.0f + 0x1p-6f, 1.0f + 0x1p-6f}, 0x3C0u | 0x3C1u << 11 | 0x1E0u << 22},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pack_r11g11b10f(c.c), c.packed) << c.c.x << " " << c.c.y << " " << c.c.z;

    float3 one = unpack_r11g11b10f(0x781E03C0u);
    EXPECT_EQ(one.x, 1.0f);
    EXPECT_EQ(one.y, 1.0f);
    EXPECT_EQ(one.z, 1.0f);

    // Every finite code of each channel survives unpack then pack, except the subnormal codes,
    // which unpack to 0 (subnormal halves are flushed).
    for (uint32_t code = 0; code < 0x7C0u; ++code) {
        uint32_t expected = (code >> 6) == 0 ? 0u : code;
        ASSERT_EQ(pack_r11g11b10f(unpack_r11g11b10f(code)), expected) << code;
        ASSERT_EQ(pack_r11g11b10f(unpack_r11g11b10f(code << 11)), expected << 11) << code;
        if (code < 0x3E0u) {
            uint32_t blue = (code >> 5) == 0 ? 0u : code;
            ASSERT_EQ(pack_r11g11b10f(unpack_r11g11b10f(code << 22)), blue << 22) << code;
        }
    }
}
