// LightAsset and its enumerations ELightType, ELightUnit and EAreaShape.
//
// The four kinds of light share one storage area (LightData): every position is the directional
// direction, range is one float for point, spot and area, the area rotation lies on the spot
// direction and outer angle, and the area shape on the spot inner angle. `type` says which names
// may be used; assigning another kind gives the area its default (the first three floats
// (0, 1, 0), the rest zero), so no kind reads the bytes another wrote.
#include "asset_system/scene/scene_record_fields.h"
#include "python/sdk_module/record_binding.h"
#include "python/sdk_module/sdk_bindings.h"

namespace nb = nanobind;

namespace qel::sdk {

namespace {

void bind_light_enums(nb::module_& m) {
    bind_enum<ELightType>(m, "ELightType", "Kind of light source.", EEnumKind::Plain, EModuleExport::None,
                          {
                              {"Directional", ELightType::Directional, "Infinite directional light (e.g. sun)."},
                              {"Point", ELightType::Point, "Omnidirectional point light."},
                              {"Spot", ELightType::Spot, "Spot light with inner/outer cone angles."},
                              {"Area", ELightType::Area, "Area light with a shape and finite extent."},
                          });
    bind_enum<ELightUnit>(m, "ELightUnit",
                          "Photometric unit a light's intensity is stated in; the renderer converts none "
                          "(LightAsset.unit).",
                          EEnumKind::Plain, EModuleExport::None,
                          {
                              {"Lux", ELightUnit::Lux, "Illuminance, lumens per square meter."},
                              {"Lumen", ELightUnit::Lumen, "Luminous flux."},
                              {"Candela", ELightUnit::Candela, "Luminous intensity."},
                              {"Nit", ELightUnit::Nit, "Luminance, candela per square meter."},
                              {"EV100", ELightUnit::EV100, "Exposure value at ISO 100."},
                          });
    bind_enum<EAreaShape>(m, "EAreaShape", "Shape of an area light.", EEnumKind::Plain, EModuleExport::None,
                          {
                              {"Rectangle", EAreaShape::Rectangle, "Rectangular emitter."},
                              {"Sphere", EAreaShape::Sphere, "Spherical emitter."},
                              {"Tube", EAreaShape::Tube, "Tube/capsule emitter."},
                              {"Disc", EAreaShape::Disc, "Disc emitter."},
                          });
}

}  // namespace

void bind_light_asset(nb::module_& m) {
    bind_light_enums(m);

    RecordClass<LightAsset>(m, "LightAsset",
                            "A scene light. The active fields depend on 'type'; type-specific accessors raise "
                            "RuntimeError if used on the wrong type.")
        .init("Construct a default-initialized light asset.")
        .fields();
}

}  // namespace qel::sdk
