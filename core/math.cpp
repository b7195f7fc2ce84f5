/*
 * Implements the matrix, quaternion and transform operations that are too long to be inline. The
 * 4x4 determinant and inverse share one adjugate routine, and the matrix products are built row by
 * row from the vector-matrix products. Quaternions become matrices by being normalised and then
 * expanded by one row formula, which the transform builders reuse, while decomposition runs the
 * other way, from matrix rows back to a quaternion. Functions keep no state between calls, so the
 * only order that matters is the order of steps and of floating-point operations inside each one.
 */
#include "core/math.h"

#include <algorithm>

namespace qel {

namespace {

// Rounding can leave the sine or cosine of unit inputs just outside the range, such as 1.0000001,
// and asin or acos would then return NaN.
float clamp_unit(float x) { return std::clamp(x, -1.0f, 1.0f); }

float quaternion_dot(const quaternion& a, const quaternion& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}

float3 row3(const float4& r) { return {r.x, r.y, r.z}; }

// Half turn about an axis perpendicular to a: a crossed with the basis vector of a's
// smallest-magnitude component, which keeps the cross product well away from zero.
quaternion half_turn_perpendicular_to(const float3& a) {
    float ax = float_abs(a.x), ay = float_abs(a.y), az = float_abs(a.z);
    // For a unit vector the smallest component is at most 0.577 in magnitude, so the cross product
    // is at least 0.816 long. With a = (0, 0, 1), x and y tie, the y basis vector is chosen and
    // the axis becomes (-1, 0, 0).
    float3 basis = ay > ax ? (ax < az ? float3(1, 0, 0) : float3(0, 0, 1)) : (ay < az ? float3(0, 1, 0) : float3(0, 0, 1));
    float3 axis = float3_normalize(float3_cross(a, basis));
    // A quaternion stores half the angle, so a turn by pi uses pi/2. kHalfPi lies slightly above
    // the true value, so w comes out near -4.4e-8 rather than exactly 0.
    float s = std::sin(kHalfPi);
    return {axis.x * s, axis.y * s, axis.z * s, std::cos(kHalfPi)};
}

// The entries of the rotation matrix of an already normalised q, row by row.
float3x3 rotation_rows(const quaternion& q) {
    float x = q.x, y = q.y, z = q.z, w = q.w;
    // Row 0 is where the x axis lands. For a quarter turn about z, q = (0, 0, 0.7071, 0.7071), it
    // is (0, 1, 0), so x goes to y. Swapping the signs of the w terms would give the inverse
    // rotation.
    return {{1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + w * z), 2.0f * (x * z - w * y)},
            {2.0f * (x * y - w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + w * x)},
            {2.0f * (x * z + w * y), 2.0f * (y * z - w * x), 1.0f - 2.0f * (x * x + y * y)}};
}

// Adjugate of a 4x4 matrix (the transposed cofactors) and its determinant, from the twelve 2x2
// minors of rows 0-1 and rows 2-3. The determinant is the first-row cofactor expansion, the same
// number float4x4_determinant gives.
struct Adjugate4 {
    // Not yet divided by det, so it stays finite for a singular matrix with ordinary entries and
    // the caller decides what to do about a zero determinant.
    float4x4 adj;
    float det;
};

Adjugate4 adjugate4(const float4x4& m) {
    const float4& r0 = m.rows[0];
    const float4& r1 = m.rows[1];
    const float4& r2 = m.rows[2];
    const float4& r3 = m.rows[3];
    // Minors of rows 2 and 3, by column pair.
    float b01 = r2.x * r3.y - r2.y * r3.x;
    float b02 = r2.x * r3.z - r2.z * r3.x;
    float b03 = r2.x * r3.w - r2.w * r3.x;
    float b12 = r2.y * r3.z - r2.z * r3.y;
    float b13 = r2.y * r3.w - r2.w * r3.y;
    float b23 = r2.z * r3.w - r2.w * r3.z;
    // Minors of rows 0 and 1, by column pair.
    float a01 = r0.x * r1.y - r0.y * r1.x;
    float a02 = r0.x * r1.z - r0.z * r1.x;
    float a03 = r0.x * r1.w - r0.w * r1.x;
    float a12 = r0.y * r1.z - r0.z * r1.y;
    float a13 = r0.y * r1.w - r0.w * r1.y;
    float a23 = r0.z * r1.w - r0.w * r1.z;

    // Cofactors of rows 0 and 1 (from the minors of rows 2-3) and of rows 2 and 3 (from rows 0-1).
    float c00 = r1.y * b23 - r1.z * b13 + r1.w * b12;
    // Signs alternate like a chessboard, negative where row plus column is odd. This one removes
    // row 0 and column 1, so it expands row 1 over the row 2-3 minors that avoid column 1.
    float c01 = -(r1.x * b23 - r1.z * b03 + r1.w * b02);
    float c02 = r1.x * b13 - r1.y * b03 + r1.w * b01;
    float c03 = -(r1.x * b12 - r1.y * b02 + r1.z * b01);
    float c10 = -(r0.y * b23 - r0.z * b13 + r0.w * b12);
    float c11 = r0.x * b23 - r0.z * b03 + r0.w * b02;
    float c12 = -(r0.x * b13 - r0.y * b03 + r0.w * b01);
    float c13 = r0.x * b12 - r0.y * b02 + r0.z * b01;
    // Removing row 2 leaves rows 0, 1 and 3, so row 3 is expanded over the row 0-1 minors. The
    // cofactors of row 3 use row 2 in the same way.
    float c20 = r3.y * a23 - r3.z * a13 + r3.w * a12;
    float c21 = -(r3.x * a23 - r3.z * a03 + r3.w * a02);
    float c22 = r3.x * a13 - r3.y * a03 + r3.w * a01;
    float c23 = -(r3.x * a12 - r3.y * a02 + r3.z * a01);
    float c30 = -(r2.y * a23 - r2.z * a13 + r2.w * a12);
    float c31 = r2.x * a23 - r2.z * a03 + r2.w * a02;
    float c32 = -(r2.x * a13 - r2.y * a03 + r2.w * a01);
    float c33 = r2.x * a12 - r2.y * a02 + r2.z * a01;

    Adjugate4 out;
    // The constructor takes entries row by row, so listing c00, c10, c20, c30 first performs the
    // transpose: cofactor c10 lands in row 0, column 1.
    out.adj = float4x4(c00, c10, c20, c30,  //
                       c01, c11, c21, c31,  //
                       c02, c12, c22, c32,  //
                       c03, c13, c23, c33);
    out.det = r0.x * c00 + r0.y * c01 + r0.z * c02 + r0.w * c03;
    return out;
}

}  // namespace

float pixel_spread_angle(float fovY, float aspect, uint32_t height) {
    // The atan argument is the height of one pixel on a plane at distance 1. The last factor
    // averages 1 and 1 / aspect: an aspect of 1 leaves the angle unchanged, an aspect of 2 scales
    // it by 0.75.
    return std::atan(2.0f * std::tan(fovY * 0.5f) / float(height)) * (0.5f / aspect + 0.5f);
}

// ---------------------------------------------------------------------------------------------
// Matrices

float4x4 float4x4_mul(const float4x4& a, const float4x4& b) {
    float4x4 out;
    // Row r of the product depends only on row r of a. The result is built in a local, so
    // assigning it back to one of the operands works.
    for (int r = 0; r < 4; ++r) out.rows[r] = float4_mul_float4x4(a.rows[r], b);
    return out;
}

float3x3 float3x3_mul(const float3x3& a, const float3x3& b) {
    float3x3 out;
    for (int r = 0; r < 3; ++r) out.rows[r] = float3_mul_float3x3(a.rows[r], b);
    return out;
}

float4 float4_mul_float4x4(const float4& v, const float4x4& m) {
    float4 out;
    for (int c = 0; c < 4; ++c)
        out[c] = v.x * m.rows[0][c] + v.y * m.rows[1][c] + v.z * m.rows[2][c] + v.w * m.rows[3][c];
    return out;
}

float3 float3_mul_float3x3(const float3& v, const float3x3& m) {
    float3 out;
    for (int c = 0; c < 3; ++c) out[c] = v.x * m.rows[0][c] + v.y * m.rows[1][c] + v.z * m.rows[2][c];
    return out;
}

float4 float4x4_mul_float4(const float4x4& m, const float4& v) {
    float4 out;
    for (int r = 0; r < 4; ++r) {
        // Using v as a column gives the same result as float4_mul_float4x4 with the transposed
        // matrix. A translation held in the last row therefore only reaches w here and does not
        // move the point.
        const float4& row = m.rows[r];
        out[r] = row.x * v.x + row.y * v.y + row.z * v.z + row.w * v.w;
    }
    return out;
}

float3 float3x3_mul_float3(const float3x3& m, const float3& v) {
    return {float3_dot(m.rows[0], v), float3_dot(m.rows[1], v), float3_dot(m.rows[2], v)};
}

float4x4 float4x4_transpose(const float4x4& m) {
    float4x4 out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out.rows[r][c] = m.rows[c][r];
    return out;
}

float3x3 float3x3_transpose(const float3x3& m) {
    float3x3 out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out.rows[r][c] = m.rows[c][r];
    return out;
}

float float3x3_determinant(const float3x3& m) {
    const float3 &a = m.rows[0], &b = m.rows[1], &c = m.rows[2];
    // This is the triple product of the rows, a · (b × c), with the middle term subtracted because
    // its minor is written in column order.
    return a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) + a.z * (b.x * c.y - b.y * c.x);
}

// Builds the whole adjugate and keeps one number, so the value matches to the bit the one
// float4x4_inverse compares with 0.
float float4x4_determinant(const float4x4& m) { return adjugate4(m).det; }

float3x3 float3x3_inverse(const float3x3& m) {
    float det = float3x3_determinant(m);
    // The limit is absolute and so depends on the size of the entries: a uniform scale of 0.001
    // has determinant 1e-9 and yields the zero matrix, while 0.01, with 1e-6, is inverted. A NaN
    // determinant fails the comparison and carries on into the divisions.
    if (float_abs(det) < kFloatRoundoff) return float3x3();
    const float3 &a = m.rows[0], &b = m.rows[1], &c = m.rows[2];
    // The cofactors are written already transposed, so each output row holds the cofactors of one
    // input column.
    return {(b.y * c.z - b.z * c.y) / det, (a.z * c.y - a.y * c.z) / det, (a.y * b.z - a.z * b.y) / det,
            (b.z * c.x - b.x * c.z) / det, (a.x * c.z - a.z * c.x) / det, (a.z * b.x - a.x * b.z) / det,
            (b.x * c.y - b.y * c.x) / det, (a.y * c.x - a.x * c.y) / det, (a.x * b.y - a.y * b.x) / det};
}

float4x4 float4x4_inverse(const float4x4& m) {
    Adjugate4 a = adjugate4(m);
    // Unlike the 3x3 form there is no tolerance, so very small but nonzero determinants are still
    // divided by.
    if (a.det == 0.0f) return float4x4();
    float4x4 out;
    // Each entry is divided directly. Multiplying by a precomputed 1 / det would round twice and
    // change the last bits.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out.rows[r][c] = a.adj.rows[r][c] / a.det;
    return out;
}

float4x4 float4x4_rotation_x(float angle) {
    float c = std::cos(angle), s = std::sin(angle);
    // At an angle of pi/2 the row vector (0, 1, 0) picks out row 1 and goes to (0, 0, -1), whereas
    // quaternion_rotation_x with the same angle sends it to (0, 0, 1).
    return {1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1};
}

float4x4 float4x4_rotation_y(float angle) {
    float c = std::cos(angle), s = std::sin(angle);
    return {c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0, 0, 0, 0, 1};
}

float4x4 float4x4_rotation_z(float angle) {
    float c = std::cos(angle), s = std::sin(angle);
    return {c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

// ---------------------------------------------------------------------------------------------
// Quaternions

quaternion quaternion_normalize(const quaternion& q) {
    float length = std::sqrt(quaternion_dot(q, q));
    // Written as a negated comparison so that a NaN length is caught along with zero; both return
    // the input and skip the division.
    if (!(length > 0.0f)) return q;
    float inv = 1.0f / length;
    return {q.x * inv, q.y * inv, q.z * inv, q.w * inv};
}

bool quaternion_nearly_equal(const quaternion& a, const quaternion& b, float eps) {
    // Compares components, not rotations: q and -q turn vectors identically but are reported as
    // different. A NaN component makes the result false.
    return float_abs(a.x - b.x) < eps && float_abs(a.y - b.y) < eps && float_abs(a.z - b.z) < eps &&
           float_abs(a.w - b.w) < eps;
}

quaternion quaternion_from_axis_angle(const float3& axis, float angle) {
    float s = std::sin(angle * 0.5f);
    return {axis.x * s, axis.y * s, axis.z * s, std::cos(angle * 0.5f)};
}

quaternion quaternion_from_axis_cos(const float3& axis, float c, float sign) {
    // Half-angle identities: c = 0, a quarter turn, gives w = s = 0.7071. c must lie in [-1, 1],
    // since a value beyond either end makes one of the square roots NaN. As w is never negative,
    // the direction of the turn comes from sign alone.
    float w = std::sqrt((c + 1.0f) * 0.5f);
    float s = std::sqrt(1.0f - w * w);
    return {axis.x * s * sign, axis.y * s * sign, axis.z * s * sign, w};
}

quaternion quaternion_rotation_x(float angle) {
    return {std::sin(angle * 0.5f), 0.0f, 0.0f, std::cos(angle * 0.5f)};
}
quaternion quaternion_rotation_y(float angle) {
    return {0.0f, std::sin(angle * 0.5f), 0.0f, std::cos(angle * 0.5f)};
}
quaternion quaternion_rotation_z(float angle) {
    return {0.0f, 0.0f, std::sin(angle * 0.5f), std::cos(angle * 0.5f)};
}

quaternion quaternion_from_euler(const float3& v) {
    return quaternion_mul(quaternion_mul(quaternion_rotation_y(v.y), quaternion_rotation_x(v.x)),
                          quaternion_rotation_z(v.z));
}

quaternion quaternion_from_euler_zyx(const float3& v) {
    return quaternion_mul(quaternion_mul(quaternion_rotation_z(v.y), quaternion_rotation_y(v.x)),
                          quaternion_rotation_x(v.z));
}

float3 quaternion_to_euler(const quaternion& q) {
    float x = q.x, y = q.y, z = q.z, w = q.w;
    // The asin argument is the sine of the y angle and reaches 1 in magnitude at a quarter turn,
    // where rounding could push it over; hence the clamp. The input is not normalised here, so it
    // must already be unit length.
    return {std::asin(clamp_unit(2.0f * (w * y - x * z))),
            std::atan2(2.0f * (w * z + x * y), 1.0f - 2.0f * (y * y + z * z)),
            std::atan2(2.0f * (w * x + y * z), 1.0f - 2.0f * (x * x + y * y))};
}

quaternion quaternion_from_to(const float3& a, const float3& b) {
    float d = float3_dot(a, b);
    // Nearly parallel vectors have a cross product too short to give a reliable axis, so the tiny
    // rotation is replaced by none.
    if (d > 0.9999999f) return quaternion_identity();
    if (d < -0.9999999f) return half_turn_perpendicular_to(a);
    // float3_normalize returns exact zeros for a zero-length cross product, which is what the
    // check below relies on.
    float3 axis = float3_normalize(float3_cross(a, b));
    // Opposite vectors normalised only to float precision can have |a||b| just under the
    // threshold above: their cross product is zero and the general formula would return
    // (0, 0, 0, ~3e-4), which is no rotation at all. They get the half turn too.
    if (d < 0.0f && axis.x == 0.0f && axis.y == 0.0f && axis.z == 0.0f) return half_turn_perpendicular_to(a);
    // Same half-angle step as quaternion_from_axis_cos. From (1, 0, 0) to (0, 1, 0), d is 0 and
    // the axis is z, giving (0, 0, 0.7071, 0.7071).
    float w = std::sqrt((d + 1.0f) * 0.5f);
    float s = std::sqrt(1.0f - w * w);
    return {axis.x * s, axis.y * s, axis.z * s, w};
}

quaternion quaternion_slerp(const quaternion& q0, const quaternion& q1, float t) {
    float d = clamp_unit(quaternion_dot(q0, q1));
    float theta = std::acos(d);
    float s = std::sin(theta);
    // Linear weights are the fallback for equal inputs, where theta and its sine are 0 and the
    // spherical weights would be 0 / 0.
    float w0 = 1.0f - t, w1 = t;
    if (s != 0.0f) {  // NaN included
        // With the inputs a right angle apart and t = 0.5, both weights are 0.7071 and the sum
        // keeps unit length; linear weights would shrink it to 0.7071.
        w0 = std::sin(theta * (1.0f - t)) / s;
        w1 = std::sin(theta * t) / s;
    }
    return {q0.x * w0 + q1.x * w1, q0.y * w0 + q1.y * w1, q0.z * w0 + q1.z * w1, q0.w * w0 + q1.w * w1};
}

quaternion quaternion_from_pitch_yaw(const float2& p) {
    // Wrapping -p.x with the half-period offset makes pitch repeat every pi instead of stopping at
    // the limit: a pitch of 2 gives alpha = 1.1416, the same as a pitch of -1.1416.
    float alpha = wrap_to_range(kHalfPi - p.x, kPi) - kHalfPi;
    float beta = wrap_to_range(kPi - p.y, kTwoPi) - kPi;
    float sa = std::sin(alpha * 0.5f), ca = std::cos(alpha * 0.5f);
    float sb = std::sin(beta * 0.5f), cb = std::cos(beta * 0.5f);
    // q_x(alpha) · q_y(beta), multiplied out.
    quaternion q(cb * sa, sb * ca, sb * sa, cb * ca);
    // Both half angles lie within a quarter turn of zero, so w goes negative only by rounding, at
    // a yaw of half a turn. Negating all four components keeps the rotation.
    if (q.w < 0.0f) q = {-q.x, -q.y, -q.z, -q.w};
    return q;
}

float2 quaternion_to_pitch_yaw(const quaternion& q) {
    // For a rotation without roll, x / w is tan(alpha / 2) and y / w is tan(beta / 2). Only ratios
    // matter, so the length of q has no effect, and z is not read. The factor -2 undoes the half
    // angle and the negated sign.
    return {wrap_to_range(-2.0f * std::atan2(q.x, q.w) + kHalfPi, kPi) - kHalfPi,
            wrap_to_range(-2.0f * std::atan2(q.y, q.w) + kPi, kTwoPi) - kPi};
}

quaternion quaternion_constrain_pitch_yaw(const quaternion& q) {
    // Because it is rebuilt from two angles, the result has unit length up to rounding even when q
    // does not.
    return quaternion_from_pitch_yaw(quaternion_to_pitch_yaw(q));
}

float3 quaternion_to_pitch_yaw_roll(const quaternion& input) {
    quaternion q = quaternion_normalize(input);
    // Choosing the representation with w >= 0 keeps the half angles from atan2 within a quarter
    // turn of zero.
    if (q.w < 0.0f) q = {-q.x, -q.y, -q.z, -q.w};
    float2 pitchYaw = quaternion_to_pitch_yaw(q);
    // What is left after undoing pitch and yaw is the roll about the view axis.
    quaternion r = quaternion_mul(quaternion_conjugate(quaternion_from_pitch_yaw(pitchYaw)), q);
    // The same sign choice for the remainder keeps the doubled roll angle within [-pi, pi].
    if (r.w < 0.0f) r = {-r.x, -r.y, -r.z, -r.w};
    // Adding half a period before wrapping and removing it afterwards centres each range on zero.
    // The upper end folds over, so a roll of exactly pi is returned as -pi.
    return {wrap_to_range(pitchYaw.x + kHalfPi, kPi) - kHalfPi, wrap_to_range(pitchYaw.y + kPi, kTwoPi) - kPi,
            wrap_to_range(2.0f * std::atan2(r.z, r.w) + kPi, kTwoPi) - kPi};
}

void quaternion_matrix_columns(const quaternion& q, float3& column0, float3& column1, float3& column2) {
    float3x3 m = float3x3_from_quaternion(q);
    // The images of the basis vectors are the rows of m, so these columns are instead the images
    // under the inverse rotation.
    column0 = {m.rows[0].x, m.rows[1].x, m.rows[2].x};
    column1 = {m.rows[0].y, m.rows[1].y, m.rows[2].y};
    column2 = {m.rows[0].z, m.rows[1].z, m.rows[2].z};
}

float3 quaternion_matrix_column_z(const quaternion& input) {
    quaternion q = quaternion_normalize(input);
    float x = q.x, y = q.y, z = q.z, w = q.w;
    // These are the third entries of the three rows in rotation_rows, worked out alone; the two
    // must change together to stay equal.
    return {2.0f * (x * z - w * y), 2.0f * (y * z + w * x), 1.0f - 2.0f * (x * x + y * y)};
}

float3x3 float3x3_from_quaternion(const quaternion& q) { return rotation_rows(quaternion_normalize(q)); }

float4x4 float4x4_from_quaternion(const quaternion& q) {
    float3x3 m = float3x3_from_quaternion(q);
    return {float4(m.rows[0], 0.0f), float4(m.rows[1], 0.0f), float4(m.rows[2], 0.0f), float4(0, 0, 0, 1)};
}

float4x4 float4x4_from_trs(const float3& translation, const quaternion& rotation, const float3& scale) {
    float3x3 m = float3x3_from_quaternion(rotation);
    // Row i multiplies component i of the incoming vector, so scaling rows applies the scale
    // before the rotation. With scale (2, 1, 1) and a quarter turn about z, (1, 0, 0) goes to (0,
    // 2, 0).
    return {float4(m.rows[0] * scale.x, 0.0f), float4(m.rows[1] * scale.y, 0.0f), float4(m.rows[2] * scale.z, 0.0f),
            float4(translation, 1.0f)};
}

// ---------------------------------------------------------------------------------------------
// Transforms

void compose_trs(const float3& childPosition, const quaternion& childRotation, const float3& childScale,
                 const float3& parentPosition, const quaternion& parentRotation, const float3& parentScale,
                 float3& outPosition, quaternion& outRotation, float3& outScale) {
    // Computed in full before any output is written, since outputs may alias inputs.
    float3 position = parentPosition + quaternion_rotate(parentScale * childPosition, parentRotation);
    quaternion rotation = quaternion_mul(parentRotation, childRotation);
    // Scales combine per axis. An uneven parent scale over a rotated child can produce shear in a
    // matrix product, which position, rotation and scale cannot express.
    float3 scale = childScale * parentScale;
    outPosition = position;
    outRotation = rotation;
    outScale = scale;
}

bool float4x4_decompose(const float4x4& m, float3& translation, quaternion& rotation, float3& scale) {
    // The comparisons are exact and negated as a group, so a NaN in the last column also counts as
    // not affine. A perspective matrix is rejected here too.
    if (!(m.rows[0].w == 0.0f && m.rows[1].w == 0.0f && m.rows[2].w == 0.0f && m.rows[3].w == 1.0f)) {
        translation = float3();
        rotation = quaternion_identity();
        scale = float3(1, 1, 1);
        return false;
    }
    translation = row3(m.rows[3]);
    float3 rows[3] = {row3(m.rows[0]), row3(m.rows[1]), row3(m.rows[2])};
    float3 s(float3_length(rows[0]), float3_length(rows[1]), float3_length(rows[2]));
    scale = s;
    // Set before the tests below, so that their early returns leave a usable rotation in the
    // output.
    rotation = quaternion_identity();
    // This must come before the rows are divided by their lengths.
    if (s.x < kFloatEpsilon || s.y < kFloatEpsilon || s.z < kFloatEpsilon) return false;

    for (int i = 0; i < 3; ++i) rows[i] = rows[i] / s[i];
    // With unit rows the scale no longer matters: the value is 1 or -1 for perpendicular rows and
    // near 0 when they lie almost in one plane.
    float det = float3_dot(float3_cross(rows[0], rows[1]), rows[2]);
    if (float_abs(det) < kFloatEpsilon) return false;

    // A mirror: put it on the axis of largest scale, so the rest is a proper rotation.
    if (det < 0.0f) {
        float ax = float_abs(s.x), ay = float_abs(s.y), az = float_abs(s.z);
        // Ties go to the earlier axis. A diagonal of (-2, 3, 1) puts the sign on y, giving scale
        // (2, -3, 1) and a half turn about z, which multiply back to the same matrix.
        int axis = (ax >= ay && ax >= az) ? 0 : (ay >= az ? 1 : 2);
        scale[axis] = -scale[axis];
        rows[axis] = -rows[axis];
    }

    // Sheared input: Gram-Schmidt from row 0. Only positive products trigger it.
    float d01 = float3_dot(rows[0], rows[1]);
    float d02 = float3_dot(rows[0], rows[2]);
    float d12 = float3_dot(rows[1], rows[2]);
    if (d01 > kFloatEpsilon || d02 > kFloatEpsilon || d12 > kFloatEpsilon) {
        // Row 0 keeps its direction and the others are bent to fit it. The scale keeps the row
        // lengths measured earlier, so the shear itself is dropped.
        rows[1] = rows[1] - rows[0] * d01;
        float l1 = float3_length(rows[1]);
        rows[1] = rows[1] / l1;
        // d02 is still valid because row 0 has not changed, but the product with row 1 is taken
        // afresh, since row 1 was just replaced.
        rows[2] = rows[2] - rows[0] * d02 - rows[1] * float3_dot(rows[2], rows[1]);
        float l2 = float3_length(rows[2]);
        rows[2] = rows[2] / l2;
        // A zero length has already spoiled the local rows by now, but returning here keeps them
        // out of the rotation, which is still the identity.
        if (l1 < kFloatEpsilon || l2 < kFloatEpsilon) return false;
    }

    float m00 = rows[0].x, m01 = rows[0].y, m02 = rows[0].z;
    float m10 = rows[1].x, m11 = rows[1].y, m12 = rows[1].z;
    float m20 = rows[2].x, m21 = rows[2].y, m22 = rows[2].z;
    float trace = m00 + m11 + m22;
    quaternion q;
    if (trace > 0.0f) {
        // The trace is 4w² - 1, so these four values are 4w times the quaternion, and the final
        // normalise removes the factor. A quarter turn about z gives (0, 0, 2, 2).
        q = {m12 - m21, m20 - m02, m01 - m10, trace + 1.0f};
    } else if (m00 > m11 && m00 > m22) {
        // When w is small the largest vector component serves as the common factor instead. A half
        // turn about x has trace -1 and gives (4, 0, 0, 0), normalised to (1, 0, 0, 0).
        q = {1.0f + m00 - m11 - m22, m01 + m10, m02 + m20, m12 - m21};
    } else if (m11 > m22) {
        q = {m10 + m01, 1.0f + m11 - m00 - m22, m21 + m12, m20 - m02};
    } else {
        q = {m20 + m02, m21 + m12, 1.0f + m22 - m00 - m11, m01 - m10};
    }
    rotation = quaternion_normalize(q);
    return true;
}

float3x3 orthonormal_basis(const float3& n) {
    float x = n.x, y = n.y, z = n.z;
    // Giving s the sign of z keeps s + z at least 1 in magnitude, so the division below holds even
    // for n = (0, 0, -1), where c is -0.5.
    float s = sign_float(z, /*ordered=*/true);
    float c = 1.0f / (s + z);
    return {s * x * x * c - 1.0f, x * y * c, x,  //
            s * x * y * c, y * y * c - s, y,     //
            s * x, y, z};
}

float4x4 float4x4_look_at(const float3& eye, const float3& target, const float3& up) {
    float3 f = float3_normalize(target - eye);
    // If up is parallel to the view direction, or eye equals target, normalising yields zeros and
    // the matrix loses its axes. u needs no normalising, being the cross product of two
    // perpendicular unit vectors.
    float3 r = float3_normalize(float3_cross(up, f));
    float3 u = float3_cross(f, r);
    // The axes sit in columns so that p · M takes a dot product with each, and the last row moves
    // the eye to the origin. With the eye at (0, 0, 5) looking at the origin, the target gets z =
    // 5.
    return {r.x, u.x, f.x, 0.0f,  //
            r.y, u.y, f.y, 0.0f,  //
            r.z, u.z, f.z, 0.0f,  //
            -float3_dot(r, eye), -float3_dot(u, eye), -float3_dot(f, eye), 1.0f};
}

float4x4 float4x4_perspective(float fovY, float nearPlane, float farPlane, float aspect) {
    float e = std::tan(fovY * 0.5f);
    float4x4 m;
    m.rows[0].x = (1.0f / e) / aspect;
    m.rows[1].y = 1.0f / e;
    // With near 1 and far 3, both this entry and the one in row 3 are -1.5. A point at z = -1 gets
    // 0, and one at z = -3 gets 3 with w = 3, so depth 1 after the divide.
    m.rows[2].z = farPlane / (nearPlane - farPlane);
    m.rows[2].w = -1.0f;
    m.rows[3].z = nearPlane * farPlane / (nearPlane - farPlane);
    return m;
}

float4 screen_to_ndc(const float2& uv, float depth) {
    // The top-left corner, uv (0, 0), becomes (-1, 1).
    return {2.0f * uv.x - 1.0f, -(2.0f * uv.y - 1.0f), depth, 1.0f};
}

float3 screen_to_world(const float2& uv, float depth, const float4x4& m) {
    float4 p = float4_mul_float4x4(screen_to_ndc(uv, depth), m);
    // m must map clip space back to world space. The divide undoes the projection, and a w of 0
    // gives infinities or NaN.
    return {p.x / p.w, p.y / p.w, p.z / p.w};
}

float3 screen_to_direction(const float2& uv, const float4x4& m) {
    // No eye position is subtracted, so this is the direction from the eye only when m places the
    // eye at the origin.
    float3 d = screen_to_world(uv, 0.5f, m);
    // The lower bound avoids dividing by zero; a vector shorter than it comes back with less than
    // unit length.
    return d / std::max(float3_length(d), kFloatEpsilon);
}

}  // namespace qel
