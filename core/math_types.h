// The math value types: f32 and u32 vectors of two to four components, 3x3 and 4x4 matrices and
// quaternions. Plain records with no padding, shared as-is by engine records, GPU records and the
// Python value types, so their layout is fixed: components x, y, z, w of 32 bits each, packed in
// that order; a matrix is its rows, one after the other.
//
// Conventions: row vectors (p · M), row-major matrices with the translation in the last row,
// quaternions (x, y, z, w) with w the scalar part. Default values are all zeros, except the
// quaternion, whose default is the identity (0, 0, 0, 1). Constructors store their arguments in
// order, unchecked. Indexing (component i, or row r of a matrix) does no bounds check.
//
// The operations live in core/math.h, the half and colour packings in core/half.h.
#pragma once

#include <cstdint>
#include <type_traits>

namespace qel {

struct float2 {
    float x = 0.0f, y = 0.0f;

    constexpr float2() = default;
    constexpr float2(float vx, float vy) : x(vx), y(vy) {}
    float& operator[](uint32_t i) { return reinterpret_cast<float*>(this)[i]; }
    const float& operator[](uint32_t i) const { return reinterpret_cast<const float*>(this)[i]; }
};

struct float3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;

    constexpr float3() = default;
    constexpr float3(float vx, float vy, float vz) : x(vx), y(vy), z(vz) {}
    float& operator[](uint32_t i) { return reinterpret_cast<float*>(this)[i]; }
    const float& operator[](uint32_t i) const { return reinterpret_cast<const float*>(this)[i]; }
};

struct float4 {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 0.0f;

    constexpr float4() = default;
    constexpr float4(float vx, float vy, float vz, float vw) : x(vx), y(vy), z(vz), w(vw) {}
    constexpr float4(const float2& xy, float vz, float vw) : x(xy.x), y(xy.y), z(vz), w(vw) {}
    constexpr float4(const float3& xyz, float vw) : x(xyz.x), y(xyz.y), z(xyz.z), w(vw) {}
    float& operator[](uint32_t i) { return reinterpret_cast<float*>(this)[i]; }
    const float& operator[](uint32_t i) const { return reinterpret_cast<const float*>(this)[i]; }
};

struct uint2 {
    uint32_t x = 0, y = 0;

    constexpr uint2() = default;
    constexpr uint2(uint32_t vx, uint32_t vy) : x(vx), y(vy) {}
    uint32_t& operator[](uint32_t i) { return reinterpret_cast<uint32_t*>(this)[i]; }
    const uint32_t& operator[](uint32_t i) const { return reinterpret_cast<const uint32_t*>(this)[i]; }
};

struct uint3 {
    uint32_t x = 0, y = 0, z = 0;

    constexpr uint3() = default;
    constexpr uint3(uint32_t vx, uint32_t vy, uint32_t vz) : x(vx), y(vy), z(vz) {}
    uint32_t& operator[](uint32_t i) { return reinterpret_cast<uint32_t*>(this)[i]; }
    const uint32_t& operator[](uint32_t i) const { return reinterpret_cast<const uint32_t*>(this)[i]; }
};

struct uint4 {
    uint32_t x = 0, y = 0, z = 0, w = 0;

    constexpr uint4() = default;
    constexpr uint4(uint32_t vx, uint32_t vy, uint32_t vz, uint32_t vw) : x(vx), y(vy), z(vz), w(vw) {}
    uint32_t& operator[](uint32_t i) { return reinterpret_cast<uint32_t*>(this)[i]; }
    const uint32_t& operator[](uint32_t i) const { return reinterpret_cast<const uint32_t*>(this)[i]; }
};

// Rotation (x, y, z) vector part, w scalar part; Hamilton product (core/math.h).
struct quaternion {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;

    constexpr quaternion() = default;
    constexpr quaternion(float vx, float vy, float vz, float vw) : x(vx), y(vy), z(vz), w(vw) {}
    float& operator[](uint32_t i) { return reinterpret_cast<float*>(this)[i]; }
    const float& operator[](uint32_t i) const { return reinterpret_cast<const float*>(this)[i]; }
};

// Row-major: m[r][c] is column c of row r. The zero matrix by default.
struct float3x3 {
    float3 rows[3];

    constexpr float3x3() = default;
    constexpr float3x3(const float3& r0, const float3& r1, const float3& r2) : rows{r0, r1, r2} {}
    constexpr float3x3(float m00, float m01, float m02,  //
                       float m10, float m11, float m12,  //
                       float m20, float m21, float m22)
        : rows{{m00, m01, m02}, {m10, m11, m12}, {m20, m21, m22}} {}
    float3& operator[](uint32_t r) { return rows[r]; }
    const float3& operator[](uint32_t r) const { return rows[r]; }
};

// Row-major, translation in row 3; the last column of an affine transform is (0, 0, 0, 1).
struct float4x4 {
    float4 rows[4];

    constexpr float4x4() = default;
    constexpr float4x4(const float4& r0, const float4& r1, const float4& r2, const float4& r3)
        : rows{r0, r1, r2, r3} {}
    constexpr float4x4(float m00, float m01, float m02, float m03,  //
                       float m10, float m11, float m12, float m13,  //
                       float m20, float m21, float m22, float m23,  //
                       float m30, float m31, float m32, float m33)
        : rows{{m00, m01, m02, m03}, {m10, m11, m12, m13}, {m20, m21, m22, m23}, {m30, m31, m32, m33}} {}
    float4& operator[](uint32_t r) { return rows[r]; }
    const float4& operator[](uint32_t r) const { return rows[r]; }
};

// The layout promises above, checked: 32-bit components, nothing between them, byte-copyable.
template <typename T, typename C, int N>
constexpr bool kPackedRecord = sizeof(T) == sizeof(C) * N && alignof(T) == 4 && std::is_standard_layout_v<T> &&
                               std::is_trivially_copyable_v<T>;
static_assert(kPackedRecord<float2, float, 2> && kPackedRecord<float3, float, 3> && kPackedRecord<float4, float, 4>);
static_assert(kPackedRecord<uint2, uint32_t, 2> && kPackedRecord<uint3, uint32_t, 3> &&
              kPackedRecord<uint4, uint32_t, 4>);
static_assert(kPackedRecord<quaternion, float, 4>);
static_assert(kPackedRecord<float3x3, float, 9> && kPackedRecord<float4x4, float, 16>);

}  // namespace qel
