// Math operations over the value types of core/math_types.h: scalar helpers, vector and matrix
// arithmetic, quaternions, transforms, the view and projection matrices, screen-space helpers and
// the fixed axis-convention permutations.
//
// Conventions: row vectors (p · M, so A · B applies A first), row-major matrices with the
// translation in the last row, radians, single precision throughout. A quaternion's rotation
// matrix has the rotated basis vectors as its rows. q_x(t), q_y(t), q_z(t) below are the
// rotations by t about one axis, (sin(t/2) on that axis, cos(t/2)), and a · b is the Hamilton
// product (quaternion_mul).
//
// Results are fixed bit for bit: every product and sum is rounded on its own, sums run left to
// right as written, and the build keeps the compiler from fusing or reordering them
// (-ffp-contract=off, no fast-math). Domain errors give what the C library's single-precision
// functions give (NaN). Everything here is pure: no allocation, no state, safe on any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/math_types.h"

namespace qel {

// Single-precision constants: the nearest f32 values.
inline constexpr float kPi = 3.1415927f;
inline constexpr float kHalfPi = 1.5707964f;
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kFloatEpsilon = 1.1920929e-07f;  // 2^-23
inline constexpr float kFloatRoundoff = 5.9604645e-08f;  // 2^-24

// ---------------------------------------------------------------------------------------------
// Scalar helpers

// x with its sign bit cleared.
inline float float_abs(float x) { return std::fabs(x); }
// ordered: 1 when x >= 0, else -1 (NaN gives -1). Not ordered: 1 with the sign bit of x (-0 gives -1).
inline float sign_float(float x, bool ordered) {
    if (ordered) return x >= 0.0f ? 1.0f : -1.0f;
    return std::copysign(1.0f, x);
}
// ordered: |x| when s >= 0, else -|x| (NaN s gives -|x|). Not ordered: x with the sign bit of s.
inline float float_copy_sign(float x, float s, bool ordered) {
    if (ordered) return s >= 0.0f ? float_abs(x) : -float_abs(x);
    return std::copysign(x, s);
}
// fmodf(a, b) moved into [0, b) for b > 0 by adding b to a negative remainder (-0 stays -0;
// a remainder too small to survive the addition gives b itself).
inline float wrap_to_range(float a, float b) {
    float r = std::fmod(a, b);
    return r < 0.0f ? r + b : r;
}
inline float wrap_pi(float a) { return wrap_to_range(a, kPi); }
inline float wrap_two_pi(float a) { return wrap_to_range(a, kTwoPi); }
inline float sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }
// Spread angle of one pixel for ray cones: atan(2 tan(fovY / 2) / height) · (0.5 / aspect + 0.5).
float pixel_spread_angle(float fovY, float aspect, uint32_t height);

// The C library's single-precision functions, unchanged: the engine's code calls these so that
// no double-precision overload slips in.
inline float float_exp(float x) { return std::exp(x); }
inline float float_mod(float a, float b) { return std::fmod(a, b); }
inline float float_sin(float x) { return std::sin(x); }
inline float float_cos(float x) { return std::cos(x); }
inline float float_asin(float x) { return std::asin(x); }
inline float float_acos(float x) { return std::acos(x); }
inline float float_atan2(float y, float x) { return std::atan2(y, x); }
inline float float_sqrt(float x) { return std::sqrt(x); }

// ---------------------------------------------------------------------------------------------
// Vectors (component-wise unless stated)

inline float2 operator*(const float2& a, float s) { return {a.x * s, a.y * s}; }
inline float2 operator-(const float2& a, float s) { return {a.x - s, a.y - s}; }

inline float3 operator+(const float3& a, const float3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline float3 operator-(const float3& a, const float3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline float3 operator*(const float3& a, const float3& b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
inline float3 operator*(const float3& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float3 operator/(const float3& a, float s) { return {a.x / s, a.y / s, a.z / s}; }
// Negation flips the sign bit of every component (zeros and NaNs included).
inline float3 operator-(const float3& a) { return {-a.x, -a.y, -a.z}; }
inline float4 operator-(const float4& a) { return {-a.x, -a.y, -a.z, -a.w}; }

inline float3 float3_splat(float v) { return {v, v, v}; }
inline float float3_dot(const float3& a, const float3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline float3 float3_cross(const float3& a, const float3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float float3_length(const float3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
// Each component divided by the length when it is above 0; otherwise (0, 0, 0).
inline float3 float3_normalize(const float3& v) {
    float length = float3_length(v);
    return length > 0.0f ? v / length : float3();
}

// A run of bytes.
struct ByteSpan {
    const void* mData = nullptr;
    uint64_t mSize = 0;
};
// Same length and same bytes (empty spans are equal whatever their pointers).
inline bool span_equal(const ByteSpan& a, const ByteSpan& b) {
    return a.mSize == b.mSize && (a.mSize == 0 || std::memcmp(a.mData, b.mData, a.mSize) == 0);
}

// ---------------------------------------------------------------------------------------------
// Matrices. Every sum over k runs k = 0, 1, 2(, 3) left to right.

// (a · b)[r][c] = sum over k of a[r][k] · b[k][c].
float4x4 float4x4_mul(const float4x4& a, const float4x4& b);
float3x3 float3x3_mul(const float3x3& a, const float3x3& b);
// Row vector times matrix: result[c] = sum over k of v[k] · m[k][c].
float4 float4_mul_float4x4(const float4& v, const float4x4& m);
float3 float3_mul_float3x3(const float3& v, const float3x3& m);
// Matrix times column vector: result[r] = sum over k of m[r][k] · v[k].
float4 float4x4_mul_float4(const float4x4& m, const float4& v);
float3 float3x3_mul_float3(const float3x3& m, const float3& v);
float4x4 float4x4_transpose(const float4x4& m);
float3x3 float3x3_transpose(const float3x3& m);
// Cofactor expansion along the first row (the 4x4 one through the six 2x2 minors of rows 2, 3).
float float3x3_determinant(const float3x3& m);
float float4x4_determinant(const float4x4& m);
// Adjugate divided by the determinant; the zero matrix when |determinant| < 2^-24.
float3x3 float3x3_inverse(const float3x3& m);
// Adjugate divided by the determinant; the zero matrix only when the determinant is exactly 0
// (a NaN determinant inverts normally and gives NaNs).
float4x4 float4x4_inverse(const float4x4& m);
// Identity with the entries of the textbook column-vector rotations: for row vectors these
// rotate by -angle. The engine's transforms go through quaternions instead.
float4x4 float4x4_rotation_x(float angle);
float4x4 float4x4_rotation_y(float angle);
float4x4 float4x4_rotation_z(float angle);

// ---------------------------------------------------------------------------------------------
// Quaternions

inline quaternion quaternion_identity() { return {0.0f, 0.0f, 0.0f, 1.0f}; }
// Hamilton product a · b (b applied first). Each component is summed left to right in the
// order written, which callers across module boundaries rely on bit for bit.
inline quaternion quaternion_mul(const quaternion& a, const quaternion& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,  //
            a.w * b.y + a.y * b.w + a.z * b.x - a.x * b.z,  //
            a.w * b.z + a.z * b.w + a.x * b.y - a.y * b.x,  //
            a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
// (-x, -y, -z, w): three sign bits flipped, nothing rounded.
inline quaternion quaternion_conjugate(const quaternion& q) { return {-q.x, -q.y, -q.z, q.w}; }
// q times 1 / |q| when |q| > 0; unchanged otherwise.
quaternion quaternion_normalize(const quaternion& q);
// Every absolute component difference below eps.
bool quaternion_nearly_equal(const quaternion& a, const quaternion& b, float eps);
// q v q*: t = 2 cross(q.xyz, v); v + q.w t + cross(q.xyz, t). q is expected to be unit length.
inline float3 quaternion_rotate(const float3& v, const quaternion& q) {
    float3 u(q.x, q.y, q.z);
    float3 t = float3_cross(u, v) * 2.0f;
    return v + t * q.w + float3_cross(u, t);
}
// (axis sin(angle/2), cos(angle/2)); the axis is not normalised.
quaternion quaternion_from_axis_angle(const float3& axis, float angle);
// Rotation about the axis by the angle whose cosine is c: w = sqrt((c + 1) / 2),
// s = sqrt(1 - w²), result (axis · s · sign, w).
quaternion quaternion_from_axis_cos(const float3& axis, float c, float sign);
quaternion quaternion_rotation_x(float angle);
quaternion quaternion_rotation_y(float angle);
quaternion quaternion_rotation_z(float angle);
// q_y(v.y) · q_x(v.x) · q_z(v.z): about z first, then x, then y.
quaternion quaternion_from_euler(const float3& v);
// q_z(v.y) · q_y(v.x) · q_x(v.z): the inverse of quaternion_to_euler.
quaternion quaternion_from_euler_zyx(const float3& v);
// (angle about y, angle about z, angle about x) of the zyx form; x in [-pi/2, pi/2].
float3 quaternion_to_euler(const quaternion& q);
// Shortest rotation taking unit vector a to unit vector b; a half turn about an axis
// perpendicular to a when they are opposite.
quaternion quaternion_from_to(const float3& a, const float3& b);
// Spherical interpolation, not normalised and without a sign flip: when the two disagree in
// sign it takes the long arc (negate q1 first for the short one).
quaternion quaternion_slerp(const quaternion& q0, const quaternion& q1, float t);
// Camera rotation from (pitch, yaw): q_x(-pitch) · q_y(-yaw) with both wrapped into
// (-pi/2, pi/2] and (-pi, pi], w kept non-negative.
quaternion quaternion_from_pitch_yaw(const float2& pitchYaw);
// Inverse of quaternion_from_pitch_yaw on those ranges.
float2 quaternion_to_pitch_yaw(const quaternion& q);
// The rotation reduced to its pitch and yaw.
quaternion quaternion_constrain_pitch_yaw(const quaternion& q);
// (pitch, yaw, roll): the pitch and yaw as above and the remaining twist about the view axis.
float3 quaternion_to_pitch_yaw_roll(const quaternion& q);
// Columns 0, 1, 2 of the rotation matrix of q (first three entries each).
void quaternion_matrix_columns(const quaternion& q, float3& column0, float3& column1, float3& column2);
// Column 2 of that matrix: (2(xz - wy), 2(yz + wx), 1 - 2(x² + y²)) of the normalised q.
float3 quaternion_matrix_column_z(const quaternion& q);

// Rotation matrices of q after quaternion_normalize; row i is the image of basis vector i.
float3x3 float3x3_from_quaternion(const quaternion& q);
float4x4 float4x4_from_quaternion(const quaternion& q);
// Scale, then rotate, then translate: rotation rows times s.x, s.y, s.z; last row (t, 1).
float4x4 float4x4_from_trs(const float3& translation, const quaternion& rotation, const float3& scale);

// ---------------------------------------------------------------------------------------------
// Transforms

// Child transform placed under its parent: position = parent position + rotate(parent scale ·
// child position, parent rotation); rotation = parent rotation · child rotation; scale = child
// scale · parent scale. The outputs may alias the inputs.
void compose_trs(const float3& childPosition, const quaternion& childRotation, const float3& childScale,
                 const float3& parentPosition, const quaternion& parentRotation, const float3& parentScale,
                 float3& outPosition, quaternion& outRotation, float3& outScale);
// Splits an affine transform into translation, rotation and scale. False when m is not affine
// (outputs: zero translation, identity, unit scale), or when its scale is not invertible (identity
// rotation; translation and the scale found so far are still written). A mirroring transform puts
// the minus sign on the scale component of largest magnitude.
bool float4x4_decompose(const float4x4& m, float3& translation, quaternion& rotation, float3& scale);
// Branch-free tangent frame of a unit normal n: the columns of the result are two unit tangents
// and n.
float3x3 orthonormal_basis(const float3& n);
// View matrix: x right, y up, z towards the target.
float4x4 float4x4_look_at(const float3& eye, const float3& target, const float3& up);
// Projection looking along -z: a point at distance near gets depth 0, at distance far depth 1.
float4x4 float4x4_perspective(float fovY, float nearPlane, float farPlane, float aspect);
// (2u - 1, -(2v - 1), depth, 1): uv with v down to clip space with y up.
float4 screen_to_ndc(const float2& uv, float depth);
// screen_to_ndc(uv, depth) times m, divided by its w.
float3 screen_to_world(const float2& uv, float depth, const float4x4& m);
// screen_to_world(uv, 0.5, m) divided by max(its length, 2^-23).
float3 screen_to_direction(const float2& uv, const float4x4& m);

// ---------------------------------------------------------------------------------------------
// Axis conventions. The engine's frame is Y-up "variant A"; source data arrives Z-up or Y-up.
// Each conversion is a fixed permutation with sign changes, copying component bit patterns; the
// quaternion forms permute the vector part the same way and keep w.

// Z-up (x, y, z) to (y, z, x); float3_y_up_a_to_z_up is its exact inverse.
inline float3 float3_z_up_to_y_up_a(const float3& v) { return {v.y, v.z, v.x}; }
inline float3 float3_y_up_a_to_z_up(const float3& v) { return {v.z, v.x, v.y}; }
inline quaternion quaternion_z_up_to_y_up_a(const quaternion& q) { return {q.y, q.z, q.x, q.w}; }
inline quaternion quaternion_y_up_a_to_z_up(const quaternion& q) { return {q.z, q.x, q.y, q.w}; }
// Y-up source data (the glTF convention) into variant A: (-z, y, x).
inline float3 float3_y_up_to_y_up_a(const float3& v) { return {-v.z, v.y, v.x}; }
// Z-up to plain Y-up: (x, z, -y).
inline float3 float3_z_up_to_y_up(const float3& v) { return {v.x, v.z, -v.y}; }
// Reads the stored components as (w, x, y, z) and returns them in (x, y, z, w) order.
inline quaternion quaternion_wxyz_to_xyzw(const quaternion& q) { return {q.y, q.z, q.w, q.x}; }

}  // namespace qel
