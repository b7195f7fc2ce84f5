#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include "core/math.h"

using namespace qel;

namespace {

uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

std::string text(const float3& v) {
    std::ostringstream out;
    out << "(" << v.x << ", " << v.y << ", " << v.z << ")";
    return out.str();
}
std::string text(const quaternion& q) {
    std::ostringstream out;
    out << "(" << q.x << ", " << q.y << ", " << q.z << ", " << q.w << ")";
    return out.str();
}

::testing::AssertionResult near(const float3& a, const float3& b, float tolerance) {
    for (uint32_t i = 0; i < 3; ++i)
        if (!(std::fabs(a[i] - b[i]) <= tolerance))
            return ::testing::AssertionFailure() << text(a) << " vs " << text(b);
    return ::testing::AssertionSuccess();
}
::testing::AssertionResult near(const float4& a, const float4& b, float tolerance) {
    for (uint32_t i = 0; i < 4; ++i)
        if (!(std::fabs(a[i] - b[i]) <= tolerance))
            return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ", " << a.w << ") vs ("
                                                 << b.x << ", " << b.y << ", " << b.z << ", " << b.w << ")";
    return ::testing::AssertionSuccess();
}
::testing::AssertionResult near(const float4x4& a, const float4x4& b, float tolerance) {
    for (uint32_t r = 0; r < 4; ++r) {
        auto row = near(a[r], b[r], tolerance);
        if (!row) return row << " in row " << r;
    }
    return ::testing::AssertionSuccess();
}
// Same rotation: q and -q are the same one.
::testing::AssertionResult same_rotation(const quaternion& a, const quaternion& b, float tolerance) {
    if (quaternion_nearly_equal(a, b, tolerance) || quaternion_nearly_equal(a, {-b.x, -b.y, -b.z, -b.w}, tolerance))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << text(a) << " vs " << text(b);
}
// Equal as numbers (-0 equals 0).
::testing::AssertionResult equal_values(const quaternion& a, const quaternion& b) {
    for (uint32_t i = 0; i < 4; ++i)
        if (!(a[i] == b[i])) return ::testing::AssertionFailure() << std::hexfloat << text(a) << " vs " << text(b);
    return ::testing::AssertionSuccess();
}
::testing::AssertionResult same_bits(const quaternion& a, const quaternion& b) {
    if (std::memcmp(&a, &b, sizeof a) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hexfloat << text(a) << " vs " << text(b);
}

float angle_difference(float a, float b) { return std::fabs(std::remainder(a - b, 2.0f * float(M_PI))); }

// Random unit vectors and rotations from a fixed seed.
struct Random {
    std::mt19937 rng{12345};
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
    float3 unit() {
        for (;;) {
            float3 v(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1));
            float l = float3_length(v);
            if (l > 0.1f && l <= 1.0f) return v / l;
        }
    }
    quaternion rotation() { return quaternion_from_axis_angle(unit(), uniform(-3.1f, 3.1f)); }
};

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value types and scalar helpers

TEST(Math, value_types_default_and_index_in_field_order) {
    float4 v;
    quaternion q;
    float4x4 m;
    EXPECT_EQ(v.x + v.y + v.z + v.w, 0.0f);
    EXPECT_TRUE(same_bits(q, {0, 0, 0, 1}));
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(m[i / 4][i % 4], 0.0f);
    EXPECT_EQ(float3x3()[2].z, 0.0f);

    v[0] = 1, v[1] = 2, v[2] = 3, v[3] = 4;
    q[3] = 5;
    uint3 u(7, 8, 9);
    u[2] = 10;
    m[3][0] = 11;
    EXPECT_EQ(v.w, 4.0f);
    EXPECT_EQ(q.w, 5.0f);
    EXPECT_EQ(u.z, 10u);
    EXPECT_EQ(m.rows[3].x, 11.0f);
    float4 fromXy(float2(1, 2), 3, 4), fromXyz(float3(1, 2, 3), 4);
    EXPECT_EQ(std::memcmp(&fromXy, &v, sizeof v), 0);
    EXPECT_EQ(std::memcmp(&fromXyz, &v, sizeof v), 0);
    float3x3 byValues(1, 2, 3, 4, 5, 6, 7, 8, 9);
    EXPECT_EQ(byValues[1].x, 4.0f);
    EXPECT_EQ(byValues[2].z, 9.0f);
}

TEST(Math, sign_and_wrap_helpers) {
    EXPECT_EQ(sign_float(-0.0f, true), 1.0f);
    EXPECT_EQ(sign_float(-0.0f, false), -1.0f);
    EXPECT_EQ(sign_float(kNaN, true), -1.0f);
    EXPECT_EQ(sign_float(-3.0f, true), -1.0f);
    EXPECT_EQ(float_copy_sign(-2.0f, 0.0f, true), 2.0f);
    EXPECT_EQ(float_copy_sign(2.0f, kNaN, true), -2.0f);
    EXPECT_EQ(float_copy_sign(2.0f, -0.0f, true), 2.0f);
    EXPECT_EQ(float_copy_sign(2.0f, -0.0f, false), -2.0f);
    EXPECT_EQ(bits_of(float_abs(-0.0f)), 0u);

    EXPECT_EQ(wrap_to_range(-1.0f, 4.0f), 3.0f);
    EXPECT_EQ(wrap_to_range(9.0f, 4.0f), 1.0f);
    EXPECT_EQ(bits_of(wrap_to_range(-0.0f, 4.0f)), bits_of(-0.0f));
    EXPECT_EQ(wrap_pi(kPi), 0.0f);
    EXPECT_EQ(wrap_two_pi(-kPi), kPi);
    EXPECT_EQ(sigmoid(0.0f), 0.5f);
    EXPECT_EQ(sigmoid(-200.0f), 0.0f);
    // 90 degrees over 2 rows at aspect 1: each pixel spans atan(1) = 45 degrees.
    EXPECT_FLOAT_EQ(pixel_spread_angle(kHalfPi, 1.0f, 2), kPi / 4);
    EXPECT_FLOAT_EQ(pixel_spread_angle(kHalfPi, 0.5f, 2), kPi / 4 * 1.5f);
}

TEST(Math, vector_operations) {
    float3 x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
    EXPECT_TRUE(near(float3_cross(x, y), z, 0));
    EXPECT_TRUE(near(float3_cross(y, x), -z, 0));
    EXPECT_EQ(float3_dot(float3(1, 2, 3), float3(4, -5, 6)), 12.0f);
    EXPECT_EQ(float3_length(float3(2, 3, 6)), 7.0f);
    EXPECT_TRUE(near(float3_normalize(float3(0, 3, 4)), float3(0, 0.6f, 0.8f), 0));
    for (float3 degenerate : {float3(), float3(kNaN, 0, 0)}) {
        float3 n = float3_normalize(degenerate);
        EXPECT_TRUE(n.x == 0 && n.y == 0 && n.z == 0) << text(degenerate);
    }
    float3 negZero = -float3();
    float4 negZero4 = -float4();
    EXPECT_EQ(bits_of(negZero.y), 0x80000000u);
    EXPECT_EQ(bits_of(negZero4.w), 0x80000000u);
    EXPECT_TRUE(near((float3(1, 2, 3) * float3(2, 2, 2) - float3(1, 1, 1)) / 2.0f + float3_splat(1), {1.5f, 2.5f, 3.5f}, 0));
    float2 f2 = float2(1, 2) * 3.0f - 1.0f;
    EXPECT_EQ(f2.x, 2.0f);
    EXPECT_EQ(f2.y, 5.0f);

    const char a[] = "abcd", b[] = "abce";
    EXPECT_TRUE(span_equal({a, 4}, {"abcd", 4}));
    EXPECT_FALSE(span_equal({a, 4}, {b, 4}));
    EXPECT_FALSE(span_equal({a, 3}, {a, 4}));
    EXPECT_TRUE(span_equal({nullptr, 0}, {b, 0}));
}

// ---------------------------------------------------------------------------------------------
// Matrices

TEST(Math, matrix_products_follow_the_row_vector_convention) {
    Random random;
    float4x4 translate = float4x4_from_trs({1, 0, 0}, {}, {1, 1, 1});
    float4x4 turn = float4x4_from_quaternion(quaternion_rotation_z(kHalfPi));
    // A · B applies A first: translate to (1, 0, 0), then turn it onto the y axis.
    EXPECT_TRUE(near(float4_mul_float4x4({0, 0, 0, 1}, float4x4_mul(translate, turn)), {0, 1, 0, 1}, 1e-6f));
    EXPECT_TRUE(near(float4_mul_float4x4({0, 0, 0, 1}, float4x4_mul(turn, translate)), {1, 0, 0, 1}, 1e-6f));

    for (int i = 0; i < 20; ++i) {
        float4x4 a = float4x4_from_trs(random.unit() * 3.0f, random.rotation(), {1.5f, 0.5f, 2.0f});
        float4x4 b = float4x4_from_trs(random.unit(), random.rotation(), {1, 2, 3});
        float4 p(random.unit(), 1.0f);
        // p · (a · b) = (p · a) · b, and m · v is v · transpose(m), bit for bit.
        EXPECT_TRUE(near(float4_mul_float4x4(p, float4x4_mul(a, b)), float4_mul_float4x4(float4_mul_float4x4(p, a), b),
                         1e-5f));
        float4 mv = float4x4_mul_float4(a, p), vt = float4_mul_float4x4(p, float4x4_transpose(a));
        EXPECT_EQ(std::memcmp(&mv, &vt, sizeof mv), 0);

        float3x3 a3 = float3x3_from_quaternion(random.rotation()), b3 = float3x3_from_quaternion(random.rotation());
        float3 v = random.unit();
        EXPECT_TRUE(near(float3_mul_float3x3(v, float3x3_mul(a3, b3)), float3_mul_float3x3(float3_mul_float3x3(v, a3), b3),
                         1e-5f));
        float3 mv3 = float3x3_mul_float3(a3, v), vt3 = float3_mul_float3x3(v, float3x3_transpose(a3));
        EXPECT_EQ(std::memcmp(&mv3, &vt3, sizeof mv3), 0);
    }
}

TEST(Math, determinants_and_inverses) {
    Random random;
    float4x4 identity(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    EXPECT_EQ(float4x4_determinant(float4x4(2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 5, 6, 7, 1)), 24.0f);
    EXPECT_EQ(float4x4_determinant(float4x4(0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1)), -1.0f);
    EXPECT_EQ(float3x3_determinant(float3x3(2, 0, 0, 1, 3, 0, 1, 1, 4)), 24.0f);
    EXPECT_EQ(float3x3_determinant(float3x3(0, 0, 1, 0, 1, 0, 1, 0, 0)), -1.0f);

    for (int i = 0; i < 20; ++i) {
        float4x4 m = float4x4_from_trs(random.unit() * 10.0f, random.rotation(), {0.5f, 2.0f, 3.0f});
        EXPECT_TRUE(near(float4x4_mul(m, float4x4_inverse(m)), identity, 1e-5f));
        EXPECT_NEAR(float4x4_determinant(m), 3.0f, 1e-5f);
        float3x3 r = float3x3_from_quaternion(random.rotation());
        float3x3 inv = float3x3_inverse(r), t = float3x3_transpose(r);
        for (uint32_t k = 0; k < 9; ++k) EXPECT_NEAR(inv[k / 3][k % 3], t[k / 3][k % 3], 1e-6f);
    }

    // Singular: the zero matrix. The 3x3 form also gives up on a tiny but non-zero determinant
    // (|det| < 2^-24), where the 4x4 form still inverts.
    float4x4 singular(1, 2, 3, 0, 2, 4, 6, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    EXPECT_TRUE(near(float4x4_inverse(singular), float4x4(), 0));
    float3x3 tiny(1e-3f, 0, 0, 0, 1e-3f, 0, 0, 0, 1e-3f);  // det 1e-9
    float3x3 tinyInverse = float3x3_inverse(tiny);
    for (uint32_t k = 0; k < 9; ++k) EXPECT_EQ(tinyInverse[k / 3][k % 3], 0.0f);
    EXPECT_NEAR(float4x4_inverse(float4x4(1e-3f, 0, 0, 0, 0, 1e-3f, 0, 0, 0, 0, 1e-3f, 0, 0, 0, 0, 1))[0].x, 1000.0f,
                1e-2f);
    EXPECT_TRUE(std::isnan(float4x4_inverse(float4x4(kNaN, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1))[1].y));
}

TEST(Math, axis_rotation_matrices_turn_row_vectors_backwards) {
    const float angle = 0.7f;
    const struct {
        float4x4 matrix;
        quaternion opposite;
    } cases[] = {
        {float4x4_rotation_x(angle), quaternion_rotation_x(-angle)},
        {float4x4_rotation_y(angle), quaternion_rotation_y(-angle)},
        {float4x4_rotation_z(angle), quaternion_rotation_z(-angle)},
    };
    for (const auto& c : cases) EXPECT_TRUE(near(c.matrix, float4x4_from_quaternion(c.opposite), 1e-6f));
}

// ---------------------------------------------------------------------------------------------
// Quaternions

TEST(Math, quaternion_product_and_conjugate) {
    const quaternion i(1, 0, 0, 0), j(0, 1, 0, 0), k(0, 0, 1, 0), one;
    const struct {
        quaternion a, b, product;
    } cases[] = {
        {i, j, k}, {j, i, {0, 0, -1, 0}}, {j, k, i}, {k, i, j}, {i, i, {0, 0, 0, -1}}, {one, k, k},
    };
    for (const auto& c : cases) EXPECT_TRUE(quaternion_nearly_equal(quaternion_mul(c.a, c.b), c.product, 1e-7f));

    // Each component is summed left to right in the order that the bindings document, e.g.
    // y = ((a.w b.y + a.y b.w) + a.z b.x) - a.x b.z; this pair gives a different last bit in
    // y and z under any other order.
    quaternion a(-0x1.cb4c2ep-1f, -0x1.e4e2cp-4f, -0x1.e16822p-1f, -0x1.619f5p-4f);
    quaternion b(-0x1.a0340ap-1f, 0x1.8effb8p-2f, -0x1.6b2418p-1f, -0x1.7f9cdp-4f);
    EXPECT_TRUE(same_bits(quaternion_mul(a, b), {0x1.3584p-1f, 0x1.b035p-4f, -0x1.2f97fp-2f, -0x1.578612p+0f}));
    // The identity on the left leaves every finite q's components as they are.
    EXPECT_TRUE(equal_values(quaternion_mul(one, a), a));

    EXPECT_TRUE(same_bits(quaternion_conjugate(one), {-0.0f, -0.0f, -0.0f, 1.0f}));
    quaternion nan(std::bit_cast<float>(0x7FC01234u), 1, 2, 3);
    EXPECT_EQ(bits_of(quaternion_conjugate(nan).x), 0xFFC01234u);  // sign flipped, payload kept
}

TEST(Math, quaternion_rotation_matches_its_matrix) {
    Random random;
    for (int n = 0; n < 200; ++n) {
        quaternion a = random.rotation(), b = random.rotation();
        float3 v = random.unit() * 2.0f;
        float3 viaMatrix = float3_mul_float3x3(v, float3x3_from_quaternion(a));
        EXPECT_TRUE(near(quaternion_rotate(v, a), viaMatrix, 1e-5f));
        // a · b applies b first.
        EXPECT_TRUE(near(quaternion_rotate(v, quaternion_mul(a, b)), quaternion_rotate(quaternion_rotate(v, b), a), 1e-5f));
        // The matrix is built from the normalised q.
        quaternion scaled(a.x * 3, a.y * 3, a.z * 3, a.w * 3);
        EXPECT_TRUE(near(float3_mul_float3x3(v, float3x3_from_quaternion(scaled)), viaMatrix, 1e-5f));

        float3 c0, c1, c2;
        quaternion_matrix_columns(scaled, c0, c1, c2);
        float3x3 m = float3x3_from_quaternion(scaled);
        EXPECT_TRUE(near(c0, {m[0].x, m[1].x, m[2].x}, 0));
        EXPECT_TRUE(near(c1, {m[0].y, m[1].y, m[2].y}, 0));
        EXPECT_TRUE(near(c2, {m[0].z, m[1].z, m[2].z}, 0));
        EXPECT_TRUE(near(quaternion_matrix_column_z(scaled), c2, 0));
    }
    // Rows are the images of the basis vectors: a quarter turn about z takes x to y.
    float3x3 quarter = float3x3_from_quaternion(quaternion_rotation_z(kHalfPi));
    EXPECT_TRUE(near(quarter[0], {0, 1, 0}, 2e-7f));
    EXPECT_TRUE(near(quaternion_rotate({1, 0, 0}, quaternion_rotation_z(kHalfPi)), {0, 1, 0}, 1e-6f));
}

TEST(Math, quaternion_constructions) {
    Random random;
    EXPECT_TRUE(same_bits(quaternion_normalize({0, 0, 0, 0}), {0, 0, 0, 0}));
    EXPECT_TRUE(same_bits(quaternion_normalize({0, 0, 0, 2}), {0, 0, 0, 1}));
    EXPECT_TRUE(quaternion_nearly_equal(quaternion_normalize({1, 1, 1, 1}), {0.5f, 0.5f, 0.5f, 0.5f}, 1e-7f));
    EXPECT_FALSE(quaternion_nearly_equal({0, 0, 0, 1}, {0, 0, 0.1f, 1}, 0.1f));  // strictly below eps

    const float3 axes[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    quaternion (*const single[])(float) = {quaternion_rotation_x, quaternion_rotation_y, quaternion_rotation_z};
    for (int a = 0; a < 3; ++a)
        EXPECT_TRUE(same_bits(single[a](0.9f), quaternion_from_axis_angle(axes[a], 0.9f)));
    // The axis is used as given, unnormalised.
    EXPECT_FLOAT_EQ(quaternion_from_axis_angle({0, 0, 2}, kPi).z, 2.0f);

    for (float angle : {0.1f, 1.0f, 2.0f, 3.0f}) {
        float3 axis = random.unit();
        quaternion expected = quaternion_from_axis_angle(axis, angle);
        EXPECT_TRUE(quaternion_nearly_equal(quaternion_from_axis_cos(axis, std::cos(angle), 1.0f), expected, 1e-3f));
        EXPECT_TRUE(quaternion_nearly_equal(quaternion_from_axis_cos(axis, std::cos(angle), -1.0f),
                                            quaternion_conjugate(expected), 1e-3f));
    }

    // quaternion_from_euler turns about z first, then x, then y.
    for (int n = 0; n < 50; ++n) {
        float3 e(random.uniform(-3, 3), random.uniform(-3, 3), random.uniform(-3, 3));
        float3 v = random.unit();
        float3 stepwise = quaternion_rotate(
            quaternion_rotate(quaternion_rotate(v, quaternion_rotation_z(e.z)), quaternion_rotation_x(e.x)),
            quaternion_rotation_y(e.y));
        EXPECT_TRUE(near(quaternion_rotate(v, quaternion_from_euler(e)), stepwise, 1e-5f));
        // The zyx form: x about x first, then y, then z, taken from v.z, v.x, v.y.
        stepwise = quaternion_rotate(
            quaternion_rotate(quaternion_rotate(v, quaternion_rotation_x(e.z)), quaternion_rotation_y(e.x)),
            quaternion_rotation_z(e.y));
        EXPECT_TRUE(near(quaternion_rotate(v, quaternion_from_euler_zyx(e)), stepwise, 1e-5f));
    }
}

// Pitch stays inside the open interval: at exactly +-pi/2 yaw and roll turn about the same axis
// and cannot be told apart, so only their sum or difference is defined there.
TEST(Math, euler_round_trip) {
    for (float pitch = -1.55f; pitch <= 1.55f; pitch += 0.31f)
        for (float yaw = -3.1f; yaw <= 3.1f; yaw += 0.62f)
            for (float roll = -3.1f; roll <= 3.1f; roll += 0.62f) {
                float3 v(pitch, yaw, roll);
                float3 back = quaternion_to_euler(quaternion_from_euler_zyx(v));
                EXPECT_NEAR(back.x, pitch, 2e-3f) << text(v);  // asin is steep near the poles
                EXPECT_LT(angle_difference(back.y, yaw), 2e-3f) << text(v);
                EXPECT_LT(angle_difference(back.z, roll), 2e-3f) << text(v);
            }
    // The sine is clamped, so a slightly long quaternion still gives a pole, not NaN.
    EXPECT_EQ(quaternion_to_euler({0, 0.7072f, 0, 0.7072f}).x, kHalfPi);
}

TEST(Math, from_to_rotations) {
    Random random;
    for (float3 a : {float3(1, 0, 0), float3(0, -1, 0), float3(0.6f, 0, -0.8f), random.unit()})
        EXPECT_TRUE(same_bits(quaternion_from_to(a, a), {0, 0, 0, 1})) << text(a);

    // Opposite vectors: a half turn about an axis perpendicular to a, with w = cos(pi/2) in
    // single precision.
    quaternion half = quaternion_from_to({1, 0, 0}, {-1, 0, 0});
    EXPECT_EQ(half.x, 0.0f);
    EXPECT_EQ(half.y, -1.0f);
    EXPECT_EQ(half.z, 0.0f);
    EXPECT_FLOAT_EQ(half.w, -4.371139e-08f);
    // The last two are unit only to float precision: |a|^2 falls just short of the opposite-vector
    // threshold, and they must still give a half turn rather than a zero-axis quaternion.
    for (float3 a : {float3(0, 1, 0), float3(0, 0, -1), float3(0.6f, 0, -0.8f), float3(0, 0.8f, 0.6f),
                     float3(0.6f, 0, -0.8f) * 0.9999999f, float3(0.976466f, 0.204458f, 0.0686441f)}) {
        quaternion q = quaternion_from_to(a, -a);
        EXPECT_NEAR(float3_dot({q.x, q.y, q.z}, a), 0.0f, 1e-6f) << text(a);
        EXPECT_NEAR(float3_length({q.x, q.y, q.z}), 1.0f, 1e-6f) << text(a);
        EXPECT_TRUE(near(quaternion_rotate(a, q), -a, 1e-5f)) << text(a);
    }
    for (int n = 0; n < 200; ++n) {
        float3 a = random.unit(), b = random.unit();
        EXPECT_TRUE(near(quaternion_rotate(a, quaternion_from_to(a, b)), b, 2e-3f)) << text(a) << text(b);
    }
}

TEST(Math, slerp_ends_and_arcs) {
    Random random;
    for (int n = 0; n < 20; ++n) {
        quaternion q0 = random.rotation(), q1 = random.rotation();
        // No sign flip, in either direction: the ends are q0 and q1 exactly.
        for (quaternion other : {q1, quaternion(-q1.x, -q1.y, -q1.z, -q1.w)}) {
            EXPECT_TRUE(equal_values(quaternion_slerp(q0, other, 0.0f), q0));
            EXPECT_TRUE(equal_values(quaternion_slerp(q0, other, 1.0f), other));
        }
        // Equal ends (sin = 0): the weights fall back to 1 - t and t.
        EXPECT_TRUE(quaternion_nearly_equal(quaternion_slerp(q0, q0, 0.25f), q0, 1e-6f));
    }
    quaternion identity;
    EXPECT_TRUE(same_bits(quaternion_slerp(identity, identity, 0.25f), identity));
    quaternion negated(0, 0, 0, -1);
    EXPECT_TRUE(same_bits(quaternion_slerp(identity, negated, 1.0f), negated));

    // Halfway from no turn to a 200-degree turn about z: the quaternions are more than 90 degrees
    // apart, so the path is the long arc, through +100 degrees rather than through -80.
    quaternion far = quaternion_rotation_z(200.0f * kPi / 180.0f);
    EXPECT_TRUE(same_rotation(quaternion_slerp(identity, far, 0.5f), quaternion_rotation_z(100.0f * kPi / 180.0f),
                              1e-5f));
    quaternion shortArc = quaternion_slerp(identity, {-far.x, -far.y, -far.z, -far.w}, 0.5f);
    EXPECT_TRUE(same_rotation(shortArc, quaternion_rotation_z(-80.0f * kPi / 180.0f), 1e-5f));
}

TEST(Math, pitch_yaw_round_trip) {
    for (float pitch = -1.5f; pitch <= 1.5f; pitch += 0.25f)
        for (float yaw = -3.1f; yaw <= 3.1f; yaw += 0.31f) {
            quaternion q = quaternion_from_pitch_yaw({pitch, yaw});
            EXPECT_GE(q.w, 0.0f);
            // Inside the ranges the rotation is q_x(-pitch) · q_y(-yaw).
            EXPECT_TRUE(same_rotation(q, quaternion_mul(quaternion_rotation_x(-pitch), quaternion_rotation_y(-yaw)), 1e-5f));
            float2 back = quaternion_to_pitch_yaw(q);
            EXPECT_NEAR(back.x, pitch, 1e-5f);
            EXPECT_LT(angle_difference(back.y, yaw), 1e-5f);
            float3 withRoll = quaternion_to_pitch_yaw_roll(q);
            EXPECT_NEAR(withRoll.x, pitch, 1e-5f);
            EXPECT_LT(angle_difference(withRoll.y, yaw), 1e-5f);
            EXPECT_NEAR(withRoll.z, 0.0f, 1e-5f);
            // Outside the ranges the angles wrap.
            EXPECT_TRUE(same_rotation(quaternion_from_pitch_yaw({pitch, yaw + kTwoPi}), q, 1e-5f));
        }

    // Roll alone is what remains after pitch and yaw; the input need not be unit length or w >= 0.
    for (float roll : {-2.5f, -0.3f, 0.8f, 3.0f}) {
        quaternion q = quaternion_rotation_z(roll);
        for (quaternion input : {q, quaternion(-2 * q.x, -2 * q.y, -2 * q.z, -2 * q.w)}) {
            float3 angles = quaternion_to_pitch_yaw_roll(input);
            EXPECT_NEAR(angles.x, 0.0f, 1e-6f);
            EXPECT_NEAR(angles.y, 0.0f, 1e-6f);
            EXPECT_NEAR(angles.z, roll, 1e-5f);
        }
        // Constraining drops the roll.
        quaternion pitched = quaternion_from_pitch_yaw({0.3f, -1.2f});
        EXPECT_TRUE(same_rotation(quaternion_constrain_pitch_yaw(pitched), pitched, 1e-6f));
        EXPECT_TRUE(same_bits(quaternion_constrain_pitch_yaw(q), {0, 0, 0, 1}));
    }
}

// ---------------------------------------------------------------------------------------------
// Transforms

TEST(Math, trs_matrices_and_composition) {
    Random random;
    for (int n = 0; n < 50; ++n) {
        float3 t = random.unit() * 5.0f, s(random.uniform(0.1f, 3), random.uniform(0.1f, 3), random.uniform(0.1f, 3));
        quaternion q = random.rotation();
        float3 p = random.unit();
        // Scale, then rotate, then translate.
        float4 moved = float4_mul_float4x4(float4(p, 1.0f), float4x4_from_trs(t, q, s));
        EXPECT_TRUE(near(moved, float4(quaternion_rotate(p * s, q) + t, 1.0f), 1e-5f));

        // A child under its parent equals the matrix product child · parent (uniform parent
        // scale, the case a TRS can represent exactly).
        float3 ct = random.unit(), cs(1, 2, 0.5f), pt = random.unit() * 3.0f, ps = float3_splat(1.5f);
        quaternion cr = random.rotation(), pr = random.rotation();
        float3 outT, outS;
        quaternion outR;
        compose_trs(ct, cr, cs, pt, pr, ps, outT, outR, outS);
        EXPECT_TRUE(near(float4x4_from_trs(outT, outR, outS),
                         float4x4_mul(float4x4_from_trs(ct, cr, cs), float4x4_from_trs(pt, pr, ps)), 1e-5f));
        // Composing in place into the child's own variables gives the same.
        compose_trs(ct, cr, cs, pt, pr, ps, ct, cr, cs);
        EXPECT_TRUE(near(ct, outT, 0));
        EXPECT_TRUE(same_bits(cr, outR));
        EXPECT_TRUE(near(cs, outS, 0));
    }
}

TEST(Math, decompose_round_trips) {
    const float d = kPi / 180.0f;
    const struct {
        float3 t;
        quaternion q;
        float3 s;
    } cases[] = {
        {{0, 0, 0}, {}, {1, 1, 1}},
        {{1e4f, -2, 3}, quaternion_from_axis_angle(float3_normalize({1, 2, 3}), 1.0f), {2, 0.5f, 3}},
        {{1, 2, 3}, quaternion_from_euler({0.3f, -2.0f, 1.1f}), {1e-3f, 1e-3f, 1e-3f}},
        // Half turns reach the three branches of the matrix-to-quaternion step whose trace is not positive.
        {{0, 1, 0}, quaternion_rotation_x(179 * d), {1, 2, 3}},
        {{0, 1, 0}, quaternion_rotation_y(179 * d), {3, 1, 2}},
        {{0, 1, 0}, quaternion_rotation_z(179 * d), {2, 3, 1}},
        {{0, 1, 0}, quaternion_rotation_z(180 * d), {1, 1, 1}},
    };
    for (const auto& c : cases) {
        float3 t, s;
        quaternion q;
        ASSERT_TRUE(float4x4_decompose(float4x4_from_trs(c.t, c.q, c.s), t, q, s)) << text(c.s);
        EXPECT_TRUE(near(t, c.t, 0));
        EXPECT_TRUE(near(s, c.s, 1e-5f * float3_length(c.s)));
        EXPECT_TRUE(same_rotation(q, c.q, 1e-5f)) << text(c.s);
    }
}

TEST(Math, decompose_puts_a_mirror_on_the_largest_scale) {
    const quaternion turned = quaternion_from_euler({0.4f, 1.3f, -0.6f});
    const struct {
        quaternion q;
        float3 s, expected;
    } cases[] = {
        {turned, {1, -3, 2}, {1, -3, 2}},  // already on the largest
        {turned, {-1, 3, 2}, {1, -3, 2}},  // moved there, with a rotation that rebuilds the matrix
        {turned, {4, 3, -2}, {-4, 3, 2}},
        {{}, {2, 2, -2}, {-2, 2, 2}},  // equal lengths (exact without a rotation): x first
        {{}, {1, 2, -2}, {1, -2, 2}},  // then y
    };
    for (const auto& c : cases) {
        float4x4 m = float4x4_from_trs({1, 2, 3}, c.q, c.s);
        float3 t, s;
        quaternion r;
        ASSERT_TRUE(float4x4_decompose(m, t, r, s)) << text(c.s);
        EXPECT_TRUE(near(s, c.expected, 1e-5f)) << text(c.s);
        EXPECT_TRUE(near(float4x4_from_trs(t, r, s), m, 1e-5f)) << text(c.s);
    }
}

TEST(Math, decompose_rejects_what_it_cannot_split) {
    float4x4 affine = float4x4_from_trs({1, 2, 3}, quaternion_rotation_y(0.5f), {1, 2, 3});
    // Not affine: translation, rotation and scale are all reset.
    for (auto edit : {+[](float4x4& m) { m[0].w = 0.5f; }, +[](float4x4& m) { m[3].w = 2.0f; },
                      +[](float4x4& m) { m[1].w = kNaN; }, +[](float4x4& m) { m[2].w = 1e-30f; }}) {
        float4x4 m = affine;
        edit(m);
        float3 t(9, 9, 9), s(9, 9, 9);
        quaternion q(1, 0, 0, 0);
        EXPECT_FALSE(float4x4_decompose(m, t, q, s));
        EXPECT_TRUE(near(t, {0, 0, 0}, 0));
        EXPECT_TRUE(same_bits(q, {0, 0, 0, 1}));
        EXPECT_TRUE(near(s, {1, 1, 1}, 0));
    }
    // Degenerate scale: the translation and the lengths are still reported.
    const float4x4 degenerate[] = {
        float4x4(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 5, 6, 1),  // a zero row
        float4x4(1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 4, 5, 6, 1),  // rows in one plane
    };
    for (const float4x4& m : degenerate) {
        float3 t, s;
        quaternion q(1, 0, 0, 0);
        EXPECT_FALSE(float4x4_decompose(m, t, q, s));
        EXPECT_TRUE(near(t, {4, 5, 6}, 0));
        EXPECT_EQ(s.x, 1.0f);
        EXPECT_TRUE(same_bits(q, {0, 0, 0, 1}));
    }
    // A shear whose rows lean together is straightened from row 0 and still splits.
    float4x4 sheared(1, 0, 0, 0, 0.5f, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    float3 t, s;
    quaternion q;
    EXPECT_TRUE(float4x4_decompose(sheared, t, q, s));
    EXPECT_TRUE(same_rotation(q, {0, 0, 0, 1}, 1e-6f));
    EXPECT_NEAR(s.y, std::sqrt(1.25f), 1e-6f);
    // Rows that lean apart (negative products) are taken as they are: the rotation comes from
    // the unnormalised rows (row 1 = (-1, 2, 0) / sqrt(5)), not from straightened ones.
    sheared[1].x = -0.5f;
    EXPECT_TRUE(float4x4_decompose(sheared, t, q, s));
    EXPECT_TRUE(same_rotation(q, quaternion_normalize({0, 0, 0.4472136f, 3.8944272f}), 1e-6f));
}

TEST(Math, orthonormal_basis_has_no_singular_direction) {
    const float3x3 up = orthonormal_basis({0, 0, 1});
    EXPECT_TRUE(near(up[0], {-1, 0, 0}, 0));
    EXPECT_TRUE(near(up[1], {0, -1, 0}, 0));
    EXPECT_TRUE(near(up[2], {0, 0, 1}, 0));

    // Uniform directions, then a dense band near z = -1 where simpler frames break down.
    Random random;
    for (int n = 0; n < 20000; ++n) {
        float3 normal;
        if (n < 10000) {
            normal = random.unit();
        } else {
            float z = -1.0f + random.uniform(0.0f, 1e-3f), phi = random.uniform(0.0f, kTwoPi);
            float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
            normal = n == 10000 ? float3(0, 0, -1) : float3(r * std::cos(phi), r * std::sin(phi), z);
        }
        float3x3 b = orthonormal_basis(normal);
        float3 t = {b[0].x, b[1].x, b[2].x}, bt = {b[0].y, b[1].y, b[2].y}, nn = {b[0].z, b[1].z, b[2].z};
        ASSERT_TRUE(near(nn, normal, 0)) << text(normal);
        ASSERT_NEAR(float3_length(t), 1.0f, 1e-5f) << text(normal);
        ASSERT_NEAR(float3_length(bt), 1.0f, 1e-5f) << text(normal);
        ASSERT_NEAR(float3_dot(t, bt), 0.0f, 1e-5f) << text(normal);
        ASSERT_NEAR(float3_dot(t, normal), 0.0f, 1e-5f) << text(normal);
        ASSERT_NEAR(float3_dot(bt, normal), 0.0f, 1e-5f) << text(normal);
        ASSERT_NEAR(float3x3_determinant(b), 1.0f, 1e-5f) << text(normal);  // right-handed
    }
}

TEST(Math, view_and_projection_conventions) {
    // look_at: x right, y up, z towards the target.
    float3 eye(1, 2, 3);
    float4x4 view = float4x4_look_at(eye, {1, 2, 10}, {0, 1, 0});
    EXPECT_TRUE(near(float4_mul_float4x4({eye, 1}, view), {0, 0, 0, 1}, 1e-6f));
    EXPECT_TRUE(near(float4_mul_float4x4({1, 2, 10, 1}, view), {0, 0, 7, 1}, 1e-6f));
    EXPECT_TRUE(near(float4_mul_float4x4({2, 3, 3, 1}, view), {1, 1, 0, 1}, 1e-6f));
    float4x4 tilted = float4x4_look_at({0, 0, 0}, {0, -5, 5}, {0, 1, 0});
    EXPECT_TRUE(near(float4_mul_float4x4({0, -1, 1, 0}, tilted), {0, 0, std::sqrt(2.0f), 0}, 1e-6f));

    // perspective looks along -z: depth 0 at the near plane, 1 at the far plane, clip w = -z.
    const float nearPlane = 0.1f, farPlane = 100.0f, aspect = 16.0f / 9.0f, fov = 1.0f;
    float4x4 proj = float4x4_perspective(fov, nearPlane, farPlane, aspect);
    for (const auto& [distance, depth] : {std::pair{nearPlane, 0.0f}, std::pair{farPlane, 1.0f}}) {
        float4 clip = float4_mul_float4x4({0, 0, -distance, 1}, proj);
        EXPECT_FLOAT_EQ(clip.w, distance);
        EXPECT_NEAR(clip.z / clip.w, depth, 1e-6f) << distance;
    }
    float edge = 10.0f * std::tan(fov * 0.5f);
    float4 corner = float4_mul_float4x4({edge * aspect, edge, -10, 1}, proj);
    EXPECT_NEAR(corner.x / corner.w, 1.0f, 1e-6f);
    EXPECT_NEAR(corner.y / corner.w, 1.0f, 1e-6f);
    EXPECT_LT(float4_mul_float4x4({0, 0, 10, 1}, proj).w, 0.0f);  // behind the camera

    // Screen helpers invert the projection: uv has v pointing down.
    EXPECT_TRUE(near(screen_to_ndc({0, 0}, 0.25f), {-1, 1, 0.25f, 1}, 0));
    EXPECT_TRUE(near(screen_to_ndc({1, 1}, 1), {1, -1, 1, 1}, 0));
    float4x4 toWorld = float4x4_inverse(proj);
    for (float3 p : {float3(0.5f, -0.25f, -3), float3(-2, 1, -50), float3(0, 0, -0.2f)}) {
        float4 clip = float4_mul_float4x4({p, 1}, proj);
        float2 uv((clip.x / clip.w + 1) * 0.5f, (1 - clip.y / clip.w) * 0.5f);
        EXPECT_TRUE(near(screen_to_world(uv, clip.z / clip.w, toWorld), p, 1e-3f * float3_length(p))) << text(p);
        EXPECT_TRUE(near(screen_to_direction(uv, toWorld), float3_normalize(p), 1e-4f)) << text(p);
    }
}

// ---------------------------------------------------------------------------------------------
// Axis conventions

TEST(Math, axis_conversions_are_exact_permutations) {
    const float3 v(1, 2, 3);
    const quaternion q(1, 2, 3, 4);
    EXPECT_TRUE(near(float3_z_up_to_y_up_a(v), {2, 3, 1}, 0));
    EXPECT_TRUE(near(float3_y_up_a_to_z_up(v), {3, 1, 2}, 0));
    EXPECT_TRUE(near(float3_y_up_to_y_up_a(v), {-3, 2, 1}, 0));
    EXPECT_TRUE(near(float3_z_up_to_y_up(v), {1, 3, -2}, 0));
    EXPECT_TRUE(same_bits(quaternion_z_up_to_y_up_a(q), {2, 3, 1, 4}));
    EXPECT_TRUE(same_bits(quaternion_y_up_a_to_z_up(q), {3, 1, 2, 4}));
    EXPECT_TRUE(same_bits(quaternion_wxyz_to_xyzw(q), {2, 3, 4, 1}));

    // The inverse pairs give back every bit pattern, NaN payloads and signed zeros included.
    std::mt19937 rng(7);
    for (int n = 0; n < 1000; ++n) {
        uint32_t raw[4] = {uint32_t(rng()), uint32_t(rng()), n == 0 ? 0x80000000u : uint32_t(rng()), 0x7FA00001u + uint32_t(n)};
        float3 a;
        quaternion b;
        std::memcpy(&a, raw, sizeof a);
        std::memcpy(&b, raw, sizeof b);
        float3 a2 = float3_y_up_a_to_z_up(float3_z_up_to_y_up_a(a));
        float3 a3 = float3_z_up_to_y_up_a(float3_y_up_a_to_z_up(a));
        ASSERT_EQ(std::memcmp(&a2, &a, sizeof a), 0);
        ASSERT_EQ(std::memcmp(&a3, &a, sizeof a), 0);
        ASSERT_TRUE(same_bits(quaternion_y_up_a_to_z_up(quaternion_z_up_to_y_up_a(b)), b));
        ASSERT_TRUE(same_bits(quaternion_z_up_to_y_up_a(quaternion_y_up_a_to_z_up(b)), b));
    }

    // The frames are proper rotations of each other, so rotations convert with the vectors.
    Random random;
    const float3x3 toA(0, 0, 1, 1, 0, 0, 0, 1, 0);  // rows: where x, y, z of Z-up land
    EXPECT_EQ(float3x3_determinant(toA), 1.0f);
    for (int n = 0; n < 50; ++n) {
        quaternion r = random.rotation();
        float3 p = random.unit();
        EXPECT_TRUE(near(float3_mul_float3x3(p, toA), float3_z_up_to_y_up_a(p), 0));
        EXPECT_TRUE(near(quaternion_rotate(float3_z_up_to_y_up_a(p), quaternion_z_up_to_y_up_a(r)),
                         float3_z_up_to_y_up_a(quaternion_rotate(p, r)), 1e-5f));
        EXPECT_TRUE(near(quaternion_rotate(float3_y_up_a_to_z_up(p), quaternion_y_up_a_to_z_up(r)),
                         float3_y_up_a_to_z_up(quaternion_rotate(p, r)), 1e-5f));
    }
}
