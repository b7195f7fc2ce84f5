/*
 * Tests the GaussianSplat record and the spherical-harmonics maths around it: default bytes,
 * tinting, colour evaluation and half-float conversion. Coefficients form 16 slots of three
 * channels, kept as half3 in the record and handed to evaluate_sh as 48 packed floats. A colour is
 * 0.5 plus the weighted sum of the slots, and apply_sh_tint has to allow for that 0.5 in slot 0.
 * Where two evaluations must agree exactly, their bytes are compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "importers/gaussian_splat.h"
#include "splat_test.h"

using namespace qel;
using qel::test::CaptureLogger;

namespace {

class GaussianSplatTest : public qel::test::SplatTest {};

// Coefficients with a distinct value in every slot and channel.
void fill_sh(float sh[48]) {
    for (uint32_t i = 0; i < 48; ++i) sh[i] = 0.05f * float(i % 7) - 0.1f * float(i % 3) + 0.01f * float(i);
}

}  // namespace

TEST_F(GaussianSplatTest, grown_vector_holds_identity_rotation_and_zero_bytes) {
    Vector<GaussianSplat> splats(heap());
    splats.resize(3);
    ASSERT_EQ(splats.size(), 3u);
    uint8_t expected[144] = {};
    const float one = 1.0f;
    // The comparison covers all 144 bytes, so leftover heap contents after resize or another
    // nonzero default would fail it.
    std::memcpy(expected + 24, &one, 4);  // rotation w
    for (const GaussianSplat& s : splats) EXPECT_EQ(std::memcmp(&s, expected, 144), 0);
    GaussianFieldData field(heap());
    EXPECT_EQ(field.mAllocator, &heap());
    EXPECT_EQ(&field.mSplats.allocator(), &heap());
}

TEST_F(GaussianSplatTest, sh_tint_one_keeps_and_zero_blackens) {
    half3 sh[16];
    float values[48];
    fill_sh(values);
    for (uint32_t k = 0; k < 16; ++k) sh[k] = float3_to_half3(float3(values[3 * k], values[3 * k + 1], values[3 * k + 2]));

    struct Case {
        float3 tint;
    } cases[] = {{float3(1, 1, 1)}, {float3(0, 0, 0)}, {float3(0.5f, 2.0f, 1.0f)}};
    for (const Case& c : cases) {
        half3 tinted[16];
        std::memcpy(tinted, sh, sizeof sh);
        // Tinting works in place, so each case starts from a fresh copy.
        apply_sh_tint(tinted, c.tint);
        for (uint32_t k = 0; k < 16; ++k) {
            for (uint32_t ch = 0; ch < 3; ++ch) {
                const float before = (&sh[k].x)[ch] == 0 ? 0.0f : half_to_float((&sh[k].x)[ch]);
                const float after = half_to_float((&tinted[k].x)[ch]);
                const float t = c.tint[ch];
                // Slot 0 gives the colour 0.5 + 0.2820948 * c, and 1.7724538 is 0.5 / 0.2820948.
                // Adding it before the multiplication scales the whole colour: c = 0 with tint 0.5
                // becomes -0.8862269, which moves the colour from 0.5 to 0.25. The other slots
                // have no constant part and are just multiplied.
                const float expected = k == 0 ? (before + 1.7724538f) * t - 1.7724538f : before * t;
                // Halves between 1 and 2 are 1/1024 apart, so 2e-3 allows about two steps of
                // rounding.
                EXPECT_NEAR(after, expected, 2e-3f) << "slot " << k << " channel " << ch << " tint " << t;
            }
        }
        if (c.tint.x == 0.0f) {
            // The DC band becomes -sqrt(pi), which is a black colour; every other slot 0.
            EXPECT_EQ(tinted[0].x, float_to_half(-1.7724538f));
            float back[48];
            for (uint32_t k = 0; k < 16; ++k) {
                const float3 f = half3_to_float3(tinted[k]);
                back[3 * k] = f.x, back[3 * k + 1] = f.y, back[3 * k + 2] = f.z;
                if (k > 0) {
                    EXPECT_TRUE(f.x == 0.0f && f.y == 0.0f && f.z == 0.0f);
                }
            }
            float3 colour;
            for (uint32_t degree = 0; degree <= 3; ++degree) {
                // With the other slots at 0 the direction has no influence, so black must come out
                // at each degree.
                evaluate_sh(colour, back, degree, float3(0.3f, -0.5f, 0.8f));
                EXPECT_NEAR(colour.x, 0.0f, 1e-5f);
                EXPECT_NEAR(colour.y, 0.0f, 1e-5f);
                EXPECT_NEAR(colour.z, 0.0f, 1e-5f);
            }
        }
    }
}

TEST_F(GaussianSplatTest, evaluate_sh_uses_only_the_slots_of_its_degree) {
    float sh[48];
    fill_sh(sh);
    const float3 dirs[] = {float3(0, 0, 1), float3(0.6f, -0.8f, 0), float3(0.3f, 0.4f, -0.5f), float3(2, 1, -1)};
    const uint32_t slotsOfDegree[] = {1, 4, 9, 16};
    for (uint32_t degree = 0; degree <= 3; ++degree) {
        for (const float3& d : dirs) {
            float3 full, cut, returned;
            returned = evaluate_sh(full, sh, degree, d);
            EXPECT_EQ(std::memcmp(&returned, &full, sizeof full), 0);
            float trimmed[48] = {};
            // Degree d uses (d + 1) squared slots. For degree 1 this copies 12 floats and leaves
            // 36 at zero, so an evaluation that used later slots would differ from the one over
            // the full array.
            std::memcpy(trimmed, sh, sizeof(float) * 3 * slotsOfDegree[degree]);
            evaluate_sh(cut, trimmed, degree, d);
            EXPECT_EQ(std::memcmp(&cut, &full, sizeof full), 0) << "degree " << degree;
            if (degree == 0) {
                EXPECT_FLOAT_EQ(full.x, 0.5f + 0.2820948f * sh[0]);
                EXPECT_FLOAT_EQ(full.z, 0.5f + 0.2820948f * sh[2]);
            }
            float zero[48] = {};
            evaluate_sh(cut, zero, degree, d);
            EXPECT_EQ(cut.x, 0.5f);
            EXPECT_EQ(cut.y, 0.5f);
            EXPECT_EQ(cut.z, 0.5f);
        }
    }
    // Degree 1 along +z picks C1 * sh[2] only.
    float one[48] = {};
    // Floats are packed three to a slot, so index 6 is the red channel of slot 2.
    one[3 * 2] = 1.0f;
    float3 c;
    evaluate_sh(c, one, 1, float3(0, 0, 1));
    EXPECT_FLOAT_EQ(c.x, 0.5f + 0.48860252f);
}

// Degree 4 would need 25 slots, or 75 floats, and the array holds 48, so the evaluation has to
// stay within degree 3.
TEST_F(GaussianSplatTest, evaluate_sh_degree_4_reports_once_and_evaluates_degree_3) {
    float sh[48];
    fill_sh(sh);
    float3 three, four;
    evaluate_sh(three, sh, 3, float3(0.3f, 0.4f, -0.5f));
    CaptureLogger log;
    evaluate_sh(four, sh, 4, float3(0.3f, 0.4f, -0.5f));
    EXPECT_TRUE(log.only(qel::test::assert_line("Spherical Harmonics: Unsupported SH degree for evaluation.")));
    EXPECT_EQ(std::memcmp(&three, &four, sizeof three), 0);
}

TEST_F(GaussianSplatTest, half_vector_helpers_convert_each_component) {
    // All three inputs are exact in half precision, and 65504 is the largest finite half. -2.5 is
    // -1.25 * 2: sign 0x8000, exponent 0x4000 and fraction 0x0100 make 0xC100.
    const half3 h = float3_to_half3(float3(1.0f, -2.5f, 65504.0f));
    EXPECT_EQ(h.x, 0x3C00);
    EXPECT_EQ(h.y, 0xC100);
    EXPECT_EQ(h.z, 0x7BFF);
    const float3 f = half3_to_float3(h);
    EXPECT_EQ(f.y, -2.5f);
    const float3 s = float3_add_scalar(float3(1, 2, 3), 0.5f);
    EXPECT_EQ(s.z, 3.5f);
}
