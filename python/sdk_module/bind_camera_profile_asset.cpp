// CameraProfileAsset, the ten records below it, EToneMapper, and the camera-profile file functions.
//
// The records are plain data; every nested record is a live view into its owner. The distortion
// table id (LensDistortionData::lutTexture) belongs to the renderer's loader: no property reaches
// it, and it travels with every copy of its record.
#include <cmath>
#include <string>

#include "asset_system/scene/camera_profile_fields.h"
#include "core/memory_globals.h"
#include "python/sdk_module/record_binding.h"
#include "python/sdk_module/sdk_bindings.h"
#include "python/sdk_module/sdk_files.h"
#include "python/sdk_module/sdk_runtime.h"

namespace nb = nanobind;

namespace qel::sdk {

namespace {

void bind_profile_records(nb::module_& m) {
    RecordClass<LensOpticalData>(m, "LensOpticalData", "Lens optical settings of the camera profile.")
        .init("Construct default-initialized lens optical settings.")
        .fields();
    RecordClass<LensDistortionData>(m, "LensDistortionData", "Lens distortion (radial k1..k3).")
        .init("Construct default-initialized lens distortion settings.")
        .fields();
    RecordClass<ChromaticAberrationData>(m, "ChromaticAberrationData", "Chromatic aberration settings of the lens.")
        .init("Construct default-initialized chromatic aberration settings.")
        .fields();
    RecordClass<LensVignetteData>(m, "LensVignetteData", "Vignetting settings of the lens.")
        .init("Construct default-initialized vignetting settings.")
        .fields();
    RecordClass<LensApertureData>(m, "LensApertureData", "Aperture settings of the lens.")
        .init("Construct default-initialized aperture settings.")
        .fields();
    RecordClass<LensData>(m, "LensData", "Lens settings of the camera profile.")
        .init("Construct default-initialized lens settings.")
        .fields();
    RecordClass<SensorExposureData>(m, "SensorExposureData", "Exposure settings of the sensor.")
        .init("Construct default-initialized sensor exposure settings.")
        .fields();
    RecordClass<SensorNoiseData>(m, "SensorNoiseData", "Noise model settings of the sensor.")
        .init("Construct default-initialized sensor noise settings.")
        .fields();
    RecordClass<SensorData>(m, "SensorData", "Sensor settings of the camera profile.")
        .init("Construct default-initialized sensor settings.")
        .fields();
    RecordClass<ColorManagementData>(m, "ColorManagementData", "Color management settings of the camera profile.")
        .init("Construct default-initialized color management settings.")
        .fields();
}

// The vertical field of view of the lens on the profile's sensor, in radians, all in single
// precision.
float fov_y(const CameraProfileAsset& profile) {
    const float f = profile.lens.optical.focalLength;
    const float a = std::atan(profile.sensor.sensorHeight / (f + f));
    return a + a;
}

// The focal length that gives `fovY` on the profile's sensor. No range is tested: 0 gives an
// infinite focal length.
void set_fov_y(CameraProfileAsset& profile, float fovY) {
    const float t = std::tan(fovY * 0.5f);
    profile.lens.optical.focalLength = profile.sensor.sensorHeight / (t + t);
}

std::string profile_repr(const CameraProfileAsset& profile) {
    ReprText out;
    out << "CameraProfileAsset(focalLength=" << profile.lens.optical.focalLength
        << ", sensorHeight=" << profile.sensor.sensorHeight
        << ", toneMapper=" << tone_map_type_to_string(profile.colorManagement.toneMapper) << ")";
    return out.text;
}

bool import_camera_profile_file(const std::string& path, CameraProfileAsset& profile) {
    const char* file = path_argument(path);
    require_started();
    // The reader applies nothing unless the whole text parses with an object at its root.
    FileContent content(file);
    // The reader's document lives in the calling thread's scratch memory; the writers need none.
    ThreadAllocatorScope threadAllocators;
    return parse_camera_profile_json(content.text(), profile, file);
}

void export_camera_profile_file(const std::string& path, const CameraProfileAsset& profile) {
    const char* file = path_argument(path);
    require_started();
    String text(*memory_globals::default_allocator());
    // The writer refuses numbers JSON cannot hold (and reports which one) rather than write a
    // cut text; then no file is touched.
    if (!write_camera_profile_json(profile, text, /* pretty= */ true)) {
        throw nb::value_error(
            "export_camera_profile_file: the camera profile holds a number JSON cannot store (NaN or infinity); "
            "nothing was written.");
    }
    write_text_file(file, text);
}

}  // namespace

void bind_camera_profile_asset(nb::module_& m) {
    bind_enum<EToneMapper>(m, "EToneMapper", "Tone mapping operator applied to the final image.", EEnumKind::Plain,
                           EModuleExport::Members,
                           {
                               {"Off", EToneMapper::Off, "No tone mapping; output is linear HDR."},
                               {"Reinhard", EToneMapper::Reinhard, "Reinhard tone mapping operator."},
                               {"Neutral", EToneMapper::Neutral,
                                "Neutral tone mapping operator (follows the Khronos PBR Neutral curve)."},
                               {"ACES_1_3", EToneMapper::ACES_1_3, "ACES 1.3 tone mapping operator."},
                               {"LUT", EToneMapper::LUT, "Use a Look Up Table for tone mapping and grading."},
                           });
    bind_profile_records(m);

    RecordClass<CameraProfileAsset> profile(m, "CameraProfileAsset",
                           "Optical and imaging settings of a camera, stored as a reusable asset.");
    profile.init("Construct a default-initialized camera profile asset.").fields();
    profile.cls()
        .def("fov_y", &fov_y,
             "Vertical field of view, in radians, derived from the lens focal length and the sensor height.")
        .def("set_fov_y", &set_fov_y, nb::arg("fov_y"),
             "Set the vertical field of view, in radians, by deriving the equivalent lens focal length for the "
             "profile's sensor height.")
        .def("__repr__", &profile_repr);

    m.def("import_camera_profile_file", &import_camera_profile_file, nb::arg("path"), nb::arg("camera_profile"),
          "Load a JSON camera profile file from 'path' into the given CameraProfileAsset. Returns True on success.");
    m.def("export_camera_profile_file", &export_camera_profile_file, nb::arg("path"), nb::arg("camera_profile"),
          "Serialize 'camera_profile' to JSON and write it to 'path'.");
}

}  // namespace qel::sdk
