// MaterialAsset and its six enumerations.
//
// Three orders meet here and each holds where it shows: the record's field order, the bit order
// of EMaterialProperty (bit k marks the k-th field after the mask) and the Python registration
// order, which lists armTexture before normalTexture. Writing a field never touches the mask.
#include "asset_system/scene/scene_record_fields.h"
#include "python/sdk_module/record_binding.h"
#include "python/sdk_module/sdk_bindings.h"

namespace nb = nanobind;

namespace qel::sdk {

namespace {

// Exposes the material record to Python, both as a plain material and as a set of overrides. The
// enumerations are registered first, since the mask methods of the class take an EMaterialProperty
// and nanobind needs its Python name for their signatures. Field values and the properties mask
// are separate state: a property changes a value, set_properties and clear_properties change only
// the mask. To override a field on an instance, Python code therefore has to do both, in either
// order.
void bind_material_enums(nb::module_& m) {
    using P = EMaterialProperty;
    // IntFlag rather than Plain, because a mask is built by combining members with '|'. All
    // members are exported to the module, where a later enumeration that exports the same name
    // replaces the earlier one; Off and Anisotropy are both exported again below. Code that needs
    // these flags should write EMaterialProperty.Off and EMaterialProperty.Anisotropy.
    bind_enum<P>(m, "EMaterialProperty",
                 "Bit flags identifying which fields of a MaterialAsset are explicitly set. Used by "
                 "MaterialAsset.matOverride to mark which overrides should be applied.",
                 EEnumKind::IntFlag, EModuleExport::Members,
                 {
                     {"Off", P::Off, "No property is set."},
                     {"Opacity", P::Opacity, "The 'opacity' field is set."},
                     {"Clipping", P::Clipping, "The 'clipping' field is set."},
                     {"Sidedness", P::Sidedness, "The 'sidedness' field is set."},
                     {"NormalMode", P::NormalMode, "The 'normalMode' field is set."},
                     {"Features", P::Features, "The 'features' field is set."},
                     {"AlbedoColor", P::AlbedoColor, "The 'albedoColor' field is set."},
                     {"Emission", P::Emission, "The 'emission' field is set."},
                     {"PerceptualRoughness", P::PerceptualRoughness, "The 'perceptualRoughness' field is set."},
                     {"Metalness", P::Metalness, "The 'metalness' field is set."},
                     {"CutOffValue", P::CutOffValue, "The 'cutOff' field is set."},
                     {"Anisotropy", P::Anisotropy, "The 'anisotropy' field is set."},
                     {"UVScale", P::UVScale, "The 'uvScale' field is set."},
                     {"AlbedoTexture", P::AlbedoTexture, "The 'albedoTexture' field is set."},
                     {"NormalTexture", P::NormalTexture, "The 'normalTexture' field is set."},
                     {"ArmTexture", P::ArmTexture, "The 'armTexture' field is set."},
                     {"EmissionTexture", P::EmissionTexture, "The 'emissionTexture' field is set."},
                     {"Sampler", P::Sampler, "The 'sampler' field is set."},
                 });
    // Exported after EMaterialProperty, so between the two the module's bare Anisotropy is this
    // shading feature and not the mask bit. Swapping the two registrations would silently change
    // what that name means to Python code.
    bind_enum<EMaterialFeatures>(m, "EMaterialFeatures", "Optional shading feature set enabled on a material.",
                                 EEnumKind::Plain, EModuleExport::Members,
                                 {
                                     {"Standard", EMaterialFeatures::Standard, "Standard PBR shading."},
                                     {"Anisotropy", EMaterialFeatures::Anisotropy,
                                      "Standard PBR with anisotropic specular highlights."},
                                 });
    bind_enum<EMaterialOpacity>(m, "EMaterialOpacity", "Opacity mode used by a material.", EEnumKind::Plain,
                                EModuleExport::Members,
                                {
                                    {"Opaque", EMaterialOpacity::Opaque, "Fully opaque surface."},
                                    {"Transparent", EMaterialOpacity::Transparent,
                                     "Alpha-blended transparent surface."},
                                });
    // The second Off exported from this function: it replaces the one of EMaterialProperty in the
    // module until ENormalMode exports its own.
    bind_enum<EMaterialClipping>(m, "EMaterialClipping", "Alpha clipping mode used by a material.",
                                 EEnumKind::Plain, EModuleExport::Members,
                                 {
                                     {"Off", EMaterialClipping::Off, "No alpha clipping."},
                                     {"On", EMaterialClipping::On, "Alpha test against 'cutOff'."},
                                 });
    bind_enum<EMaterialSidedness>(m, "EMaterialSidedness", "Face culling mode used by a material.",
                                  EEnumKind::Plain, EModuleExport::Members,
                                  {
                                      {"Single", EMaterialSidedness::Single,
                                       "Render front faces only (back-face culling)."},
                                      {"Double", EMaterialSidedness::Double, "Render both front and back faces."},
                                  });
    // The third and last Off of this function. The bare name does not stay here either, as
    // EAntiAliasing exports its Off later, so Python code has to qualify the value to turn the
    // normal mode off.
    bind_enum<ENormalMode>(m, "ENormalMode",
                           "How shading normals on back faces are derived from the front-face normal.",
                           EEnumKind::Plain, EModuleExport::Members,
                           {
                               {"Flip", ENormalMode::Flip, "Flip the normal on back faces."},
                               {"Mirror", ENormalMode::Mirror,
                                "Mirror the normal across the geometric normal on back faces."},
                               {"Off", ENormalMode::Off, "Do not modify the normal on back faces."},
                           });
}

}  // namespace

// The mask methods are plain bit operations on properties. With the mask at binary 0101, setting a
// flag of value 0010 gives 0111, and clearing 0001 from that gives 0110. Asking the result for the
// combined flag 1010 yields True, because bit 0010 is present although 1000 is not; code that
// needs all the bits has to test them one by one. Setting a bit twice or clearing one that is not
// set changes nothing.
void bind_material_asset(nb::module_& m) {
    bind_material_enums(m);

    using M = MaterialAsset;
    // Held in a named variable because the class is filled in over three steps: the constructor,
    // the mask methods, then the properties.
    RecordClass<M> material(m, "MaterialAsset",
                            "A physically-based material description. When used as 'InstanceAsset.matOverride', "
                            "only the fields whose 'EMaterialProperty' bit is set are applied.");
    // fields() is not chained here as it is for the other records, so that the mask methods enter
    // the class ahead of the field properties.
    material.init("Construct a default-initialized material asset.");

    // The mask methods take the flag's number as it is: a combined flag counts as present when
    // any one of its bits is set. An int converts only when it equals a member's value.
    material.cls()
        .def("set_properties", [](M& record, EMaterialProperty flag) { record.properties |= uint32_t(flag); },
             nb::arg("flag"), "Enable the given EMaterialProperty flag in 'properties'.")
        .def("clear_properties", [](M& record, EMaterialProperty flag) { record.properties &= ~uint32_t(flag); },
             nb::arg("flag"), "Disable the given EMaterialProperty flag in 'properties'.")
        .def("has_properties", [](const M& record, EMaterialProperty flag) { return record.has(flag); },
             nb::arg("flag"), "Return True if the given EMaterialProperty flag is set in 'properties'.");

    // Adds the properties through which Python reads and writes the values. Assigning one leaves
    // its bit in the mask as it was, so a value written to an override without set_properties is
    // stored but not marked to be applied.
    material.fields();
}

}  // namespace qel::sdk
