// The Python value types shared by the extension modules: uint2, uint3, uint4, float2, float3,
// float4 and quaternion, over the engine records of core/math_types.h.
//
// qel_py_sdk registers them (bind_math_types). Another module that takes or returns them
// includes this header and registers nothing: nanobind finds a class in its per-interpreter
// registry by the C++ type's name, so every module must use these very types (qel::float3 and
// so on, never a look-alike in another namespace) and must be built against the same nanobind
// ABI without a domain name. qel_py_sdk must then be imported before such a module's functions
// are called. Bind arguments by reference (`qel::float3&`): the function then reads and writes
// the caller's instance in place. No module registers a conversion from tuples or sequences.
#pragma once

#include <nanobind/nanobind.h>

#include "core/math_types.h"

namespace qel::py {

// Registers the seven classes, then the eight axis-convention and quaternion functions.
void bind_math_types(nanobind::module_& m);

}  // namespace qel::py
