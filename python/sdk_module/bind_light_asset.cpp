// LightAsset and its enumerations ELightType, ELightUnit and EAreaShape.
//
// The four kinds of light share one storage area (LightData): every position is the directional
// direction, range is one float for point, spot and area, the area rotation lies on the spot
// direction and outer angle, and the area shape on the spot inner angle. `type` alone says which
// names may be used; assigning it converts nothing, so a light moved to another kind reads the
// bytes the old kind left, and reading a shape stored as a spot angle names the float's bits.
#include <string>

#include "asset_system/scene/scene_records.h"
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
    bind_enum<ELightUnit>(m, "ELightUnit", "Photometric unit used to interpret the light intensity.",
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

// The doc string of a type-specific accessor: its own sentence, then the note on the guard.
std::string guarded(const char* sentence) {
    return std::string(sentence) + " Raises RuntimeError if the object's 'type' does not match this property.";
}

}  // namespace

void bind_light_asset(nb::module_& m) {
    bind_light_enums(m);

    using L = LightAsset;
    using Guard = VariantGuard<L, ELightType>;
    const Guard directional{&L::type, ELightType::Directional, "LightAsset is not of type ELightType::Directional"};
    const Guard point{&L::type, ELightType::Point, "LightAsset is not of type ELightType::Point"};
    const Guard spot{&L::type, ELightType::Spot, "LightAsset is not of type ELightType::Spot"};
    const Guard area{&L::type, ELightType::Area, "LightAsset is not of type ELightType::Area"};

    RecordClass<L> light(m, "LightAsset",
                         "A scene light. The active fields depend on 'type'; type-specific accessors raise "
                         "RuntimeError if used on the wrong type.");
    light.init("Construct a default-initialized light asset.")
        .field("uuid", &L::uuid, "Unique identifier of the light asset.")
        .field("type", &L::type, "Kind of light; determines which type-specific accessors are valid.")
        .field("color", &L::color, "Linear RGB color of the light.")
        .field("intensity", &L::intensity, "Intensity of the light, interpreted in the unit given by 'unit'.")
        .field("unit", &L::unit, "Photometric unit used to interpret 'intensity'.")
        .field("shadow", &L::shadow, "If True, this light casts shadows.");

    light
        .variant("directional_direction", directional,
                 field_path<&L::data, &LightData::directional, &DirectionalLightData::direction>,
                 guarded("World-space direction the directional light points along.").c_str())
        .variant("spot_position", spot, field_path<&L::data, &LightData::spot, &SpotLightData::position>,
                 guarded("World-space position of the spot light.").c_str())
        .variant("spot_range", spot, field_path<&L::data, &LightData::spot, &SpotLightData::range>,
                 guarded("Maximum distance over which the spot light affects geometry.").c_str())
        .variant("spot_direction", spot, field_path<&L::data, &LightData::spot, &SpotLightData::direction>,
                 guarded("World-space direction the spot light points along.").c_str())
        .variant("spot_outerAngle", spot, field_path<&L::data, &LightData::spot, &SpotLightData::outerAngle>,
                 guarded("Outer cone half-angle, in degrees.").c_str())
        .variant("spot_innerAngle", spot, field_path<&L::data, &LightData::spot, &SpotLightData::innerAngle>,
                 guarded("Inner cone half-angle, in degrees, where the light is at full intensity.").c_str())
        .variant("point_position", point, field_path<&L::data, &LightData::point, &PointLightData::position>,
                 guarded("World-space position of the point light.").c_str())
        .variant("point_range", point, field_path<&L::data, &LightData::point, &PointLightData::range>,
                 guarded("Maximum distance over which the point light affects geometry.").c_str())
        .variant("area_position", area, field_path<&L::data, &LightData::area, &AreaLightData::position>,
                 guarded("World-space position of the area light.").c_str())
        .variant("area_rotation", area, field_path<&L::data, &LightData::area, &AreaLightData::rotation>,
                 guarded("World-space rotation of the area light.").c_str())
        .variant("area_range", area, field_path<&L::data, &LightData::area, &AreaLightData::range>,
                 guarded("Maximum distance over which the area light affects geometry.").c_str())
        .variant("area_shape", area, field_path<&L::data, &LightData::area, &AreaLightData::shape>,
                 guarded("Shape of the area light emitter.").c_str());
}

}  // namespace qel::sdk
