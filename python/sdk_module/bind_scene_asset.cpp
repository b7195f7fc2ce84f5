// The registration of the asset classes. The order is part of the interface: module attributes
// that several enumerations export (Off, Anisotropy, ...) stay bound to the member exported last.
#include "python/sdk_module/sdk_bindings.h"

namespace nb = nanobind;

namespace qel::sdk {

void bind_scene_asset(nb::module_& m) {
    bind_material_asset(m);
    bind_instance_asset(m);
    bind_camera_profile_asset(m);
    bind_camera_asset(m);
    bind_light_asset(m);
    bind_environment_map_asset(m);
    bind_animation_asset(m);
    bind_light_field_asset(m);
}

}  // namespace qel::sdk
