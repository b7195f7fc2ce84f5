// Registration functions of the qel_py_sdk module, called by the module body in this order:
// value types and math functions, then log control, then the lifecycle functions.
#pragma once

#include <nanobind/nanobind.h>

namespace qel::sdk {

void bind_log(nanobind::module_& m);
void bind_lifecycle(nanobind::module_& m);

}  // namespace qel::sdk
