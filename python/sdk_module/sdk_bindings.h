// Registration functions of the qel_py_sdk module, called by the module body in this order:
// value types and math functions, then the scene-asset classes, then log control, then the
// lifecycle functions.
#pragma once

#include <nanobind/nanobind.h>

namespace qel::sdk {

// Every asset class with its enumerations, in the order of the per-class binders below.
void bind_scene_asset(nanobind::module_& m);

void bind_material_asset(nanobind::module_& m);
void bind_instance_asset(nanobind::module_& m);
void bind_camera_profile_asset(nanobind::module_& m);
void bind_camera_asset(nanobind::module_& m);
void bind_light_asset(nanobind::module_& m);
void bind_environment_map_asset(nanobind::module_& m);
void bind_animation_asset(nanobind::module_& m);
void bind_light_field_asset(nanobind::module_& m);

void bind_log(nanobind::module_& m);
void bind_lifecycle(nanobind::module_& m);

}  // namespace qel::sdk
