// CameraAsset and EAntiAliasing.
#include "asset_system/scene/scene_record_fields.h"
#include "python/sdk_module/record_binding.h"
#include "python/sdk_module/sdk_bindings.h"

namespace nb = nanobind;

namespace qel::sdk {

namespace {

using C = CameraAsset;

// Makes the camera record usable from Python and gives it a readable text form. bind_camera_asset
// registers the anti-aliasing enumeration, then the record class with its constructor, properties
// and __repr__, and Python calls camera_repr whenever it wants the text. That text is built from
// the record's current values, with vectors as component lists and the enumeration by name.
std::string camera_repr(const C& r) {
    ReprText out;
    out << "CameraAsset(uuid=" << r.uuid << ", position=(";
    // components() is a member of the buffer, so each vector starts a new statement and the text
    // after it is chained on what the call returns.
    out.components(r.position) << "), rotation=(";
    out.components(r.rotation) << "), resolution=(";
    out.components(r.resolution) << "), nearPlane=" << r.nearPlane << ", farPlane=" << r.farPlane
                                 << ", spp=" << r.spp << ", denoise=" << r.denoise
                                 << ", antiAliasing=" << anti_aliasing_type_to_string(r.antiAliasing)
                                 << ", cameraProfile=" << text_of(r.cameraProfileURI) << ")";
    return out.text;
}

}  // namespace

void bind_camera_asset(nb::module_& m) {
    // Exported last of the enumerations that export an Off: the module's Off is this one.
    bind_enum<EAntiAliasing>(
        m, "EAntiAliasing", "Post-process anti-aliasing technique.", EEnumKind::Plain, EModuleExport::Members,
        {
            {"Off", EAntiAliasing::Off, "Anti-aliasing disabled."},
            {"FXAA", EAntiAliasing::FXAA, "Fast Approximate Anti-Aliasing."},
            {"SMAA", EAntiAliasing::SMAA, "Subpixel Morphological Anti-Aliasing."},
            {"MSAA_2X", EAntiAliasing::MSAA_2X, "Multisample Anti-Aliasing, 2 samples per pixel."},
            {"MSAA_4X", EAntiAliasing::MSAA_4X, "Multisample Anti-Aliasing, 4 samples per pixel."},
            {"MSAA_8X", EAntiAliasing::MSAA_8X, "Multisample Anti-Aliasing, 8 samples per pixel."},
        });

    RecordClass<C> camera(m, "CameraAsset",
                          "A view of the scene defined by a transform, projection and a referenced camera profile.");
    // camera_repr names its fields by hand: one added to the record shows in the text only when it
    // is added there too.
    camera.init("Construct a default-initialized camera asset.").fields();
    camera.cls().def("__repr__", &camera_repr);
}

}  // namespace qel::sdk
