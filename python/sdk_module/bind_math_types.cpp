// The vector and quaternion value classes and the axis-convention and quaternion functions.
//
// The classes are thin on purpose: construction, component properties, repr, len and index
// access. No arithmetic, comparison, hashing of their own or conversion from sequences; a
// Python sequence protocol still follows from __len__ and __getitem__.
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>

#include "core/math.h"
#include <nanobind/stl/string.h>

#include "python/common/value_types.h"

namespace nb = nanobind;

namespace qel::py {

namespace {

constexpr const char* kComponentNames[4] = {"x", "y", "z", "w"};

struct ClassTexts {
    const char* name;
    const char* doc;
    const char* zeroInitDoc;
    const char* componentInitDoc;
    const char* const* componentDocs;
};

constexpr const char* kVectorComponentDocs[4] = {"X component.", "Y component.", "Z component.", "W component."};
constexpr const char* kQuaternionComponentDocs[4] = {"X component (imaginary i).", "Y component (imaginary j).",
                                                     "Z component (imaginary k).", "W component (scalar / real)."};

// "%f" for float components (fixed notation, six decimals, never an exponent); plain unsigned
// decimal for integer ones.
template <typename C>
void append_component(std::string& out, C value) {
    // "%f" of the largest float is 47 characters: sign, 39 digits, point, six decimals.
    char text[64];
    int length;
    if constexpr (std::is_same_v<C, float>) {
        length = std::snprintf(text, sizeof text, "%f", double(value));
    } else {
        length = std::snprintf(text, sizeof text, "%u", unsigned(value));
    }
    out.append(text, size_t(length));
}

template <typename C, size_t>
using Component = C;

template <typename T, typename C, uint32_t N, size_t... I>
void bind_value_class(nb::module_& m, const ClassTexts& texts, std::index_sequence<I...>) {
    nb::class_<T> cls(m, texts.name, texts.doc);
    // T() gives zeros, or the identity for quaternion; T(x, y, ...) stores the components as given.
    cls.def(nb::init<>(), texts.zeroInitDoc);
    cls.def(nb::init<Component<C, I>...>(), nb::arg(kComponentNames[I])..., texts.componentInitDoc);

    cls.def_rw("x", &T::x, texts.componentDocs[0]);
    cls.def_rw("y", &T::y, texts.componentDocs[1]);
    if constexpr (N >= 3) cls.def_rw("z", &T::z, texts.componentDocs[2]);
    if constexpr (N >= 4) cls.def_rw("w", &T::w, texts.componentDocs[3]);

    cls.def("__repr__", [name = texts.name](const T& v) {
        std::string text = name;
        text += '(';
        for (uint32_t i = 0; i < N; ++i) {
            if (i != 0) text += ", ";
            append_component<C>(text, v[i]);
        }
        text += ')';
        return text;
    });
    cls.def("__len__", [](const T&) { return N; });
    // An index past the end raises IndexError with an empty message: Python's sequence
    // fallback (iteration, unpacking, `in`) stops there. Negative indices do not convert.
    cls.def("__getitem__", [](const T& v, uint64_t index) {
        if (index >= N) throw nb::index_error();
        return v[uint32_t(index)];
    });
    cls.def("__setitem__", [](T& v, uint64_t index, C value) {
        if (index >= N) throw nb::index_error();
        v[uint32_t(index)] = value;
    });
}

template <typename T, typename C, uint32_t N>
void bind_value_class(nb::module_& m, const ClassTexts& texts) {
    static_assert(sizeof(T) == sizeof(C) * N, "the Python classes rely on the packed record layout");
    bind_value_class<T, C, N>(m, texts, std::make_index_sequence<N>());
}

// The opposite of quaternion_wxyz_to_xyzw: the (x, y, z, w) values stored in the (w, x, y, z) order.
quaternion quaternion_xyzw_to_wxyz(const quaternion& q) { return {q.w, q.x, q.y, q.z}; }

}  // namespace

void bind_math_types(nb::module_& m) {
    bind_value_class<uint2, uint32_t, 2>(
        m, {"uint2", "Two-component unsigned integer vector (x, y).", "Construct a zero-initialized uint2.",
            "Construct a uint2 from explicit components.", kVectorComponentDocs});
    bind_value_class<uint3, uint32_t, 3>(
        m, {"uint3", "Three-component unsigned integer vector (x, y, z).", "Construct a zero-initialized uint3.",
            "Construct a uint3 from explicit components.", kVectorComponentDocs});
    bind_value_class<uint4, uint32_t, 4>(
        m, {"uint4", "Four-component unsigned integer vector (x, y, z, w).", "Construct a zero-initialized uint4.",
            "Construct a uint4 from explicit components.", kVectorComponentDocs});
    bind_value_class<float2, float, 2>(
        m, {"float2", "Two-component single-precision float vector (x, y).", "Construct a zero-initialized float2.",
            "Construct a float2 from explicit components.", kVectorComponentDocs});
    bind_value_class<float3, float, 3>(
        m, {"float3", "Three-component single-precision float vector (x, y, z).",
            "Construct a zero-initialized float3.", "Construct a float3 from explicit components.",
            kVectorComponentDocs});
    bind_value_class<float4, float, 4>(
        m, {"float4", "Four-component single-precision float vector (x, y, z, w).",
            "Construct a zero-initialized float4.", "Construct a float4 from explicit components.",
            kVectorComponentDocs});
    bind_value_class<quaternion, float, 4>(
        m, {"quaternion", "Quaternion stored as (x, y, z, w) with w as the scalar component.",
            "Construct the identity quaternion (0, 0, 0, 1).", "Construct a quaternion from explicit components.",
            kQuaternionComponentDocs});

    m.def("float3_z_up_to_y_up_a", &float3_z_up_to_y_up_a, nb::arg("v"),
          "Convert a float3 from a Z-up coordinate system to the Y-up (variant A) convention.");
    m.def("float3_y_up_a_to_z_up", &float3_y_up_a_to_z_up, nb::arg("v"),
          "Convert a float3 from the Y-up (variant A) convention to a Z-up coordinate system.");
    m.def("quaternion_z_up_to_y_up_a", &quaternion_z_up_to_y_up_a, nb::arg("q"),
          "Convert a quaternion from a Z-up coordinate system to the Y-up (variant A) convention.");
    m.def("quaternion_y_up_a_to_z_up", &quaternion_y_up_a_to_z_up, nb::arg("q"),
          "Convert a quaternion from the Y-up (variant A) convention to a Z-up coordinate system.");
    m.def("quaternion_wxyz_to_xyzw", &quaternion_wxyz_to_xyzw, nb::arg("q"),
          "Reorder a quaternion stored as (w, x, y, z) into the (x, y, z, w) convention used by this SDK.");
    m.def("quaternion_xyzw_to_wxyz", &quaternion_xyzw_to_wxyz, nb::arg("q"),
          "Reorder a quaternion stored as (x, y, z, w) into the (w, x, y, z) convention.");
    m.def("quaternion_conjugate", &quaternion_conjugate, nb::arg("q"),
          "Return the conjugate of a quaternion (negated imaginary part).");
    m.def("quaternion_mul", &quaternion_mul, nb::arg("a"), nb::arg("b"),
          "Return the Hamilton product a * b of two quaternions.");
}

}  // namespace qel::py
