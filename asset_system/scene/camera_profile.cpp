#include "asset_system/scene/camera_profile.h"

#include <cmath>
#include <new>

#include "asset_system/scene/json_support.h"
#include "asset_system/scene/scene_records.h"
#include "core/buffer_allocators.h"
#include "core/memory_globals.h"
#include "core/scratch_scope.h"

namespace qel {

namespace {

constexpr const char* kProfileCategory = "CameraProfileAsset";
constexpr const char* kProfileParserCategory = "CameraProfileAssetParser:";

inline constexpr const char* kToneMapperTexts[] = {"none", "reinhard", "neutral", "aces_1_3", "lut"};

}  // namespace

float default_focal_length() {
    // The float nearest pi / 6, then the single-precision tangent.
    static const float value = 24.0f / (2.0f * std::tan(float(3.14159265358979323846 / 6.0)));
    return value;
}

LensOpticalData::LensOpticalData() : focalLength(default_focal_length()) {}

LensDistortionData::LensDistortionData() { zero_record(this); }

ChromaticAberrationData::ChromaticAberrationData() : lateralRScale(0.0f), lateralBScale(0.0f) {}

LensVignetteData::LensVignetteData() : strength(0.0f), k1(0.0f), k2(0.0f), tint(1.0f, 1.0f, 1.0f) {}

LensApertureData::LensApertureData() : apertureFStops(4.0f) {}

SensorExposureData::SensorExposureData()
    : iso(32000.0f), minISO(50.0f), maxISO(51200.0f), shutterSpeed(1.0f / 24.0f), exposureCompensation(0.0f) {}

SensorNoiseData::SensorNoiseData() : baseISO(100.0f), strength(0.0f) {}

SensorData::SensorData() : sensorHeight(24.0f), sensorResolutionY(1440) {}

ColorManagementData::ColorManagementData() {
    zero_record(this);
    toneMapper = EToneMapper::Off;
}

CameraProfileAsset::CameraProfileAsset() {
    // Zero the padding between the parts too, then give every part its defaults.
    zero_record(this);
    new (&lens.optical) LensOpticalData();
    new (&lens.distortion) LensDistortionData();
    new (&lens.chromaticAberration) ChromaticAberrationData();
    new (&lens.vignette) LensVignetteData();
    new (&lens.aperture) LensApertureData();
    new (&sensor) SensorData();
    new (&colorManagement) ColorManagementData();
}

float camera_profile_fov(const CameraProfileAsset& profile) {
    return 2.0f * std::atan(profile.sensor.sensorHeight / (2.0f * profile.lens.optical.focalLength));
}

const char* tone_map_type_to_string(EToneMapper type) {
    return enum_to_text(kToneMapperTexts, uint32_t(type), "tone_map_type_to_string", "tone mapper type");
}

EToneMapper tone_mapper_from_string(TextSpan text) {
    int32_t value = enum_from_text(kToneMapperTexts, text);
    return value > 0 ? EToneMapper(value) : EToneMapper::Off;
}

// ---- Reading ----------------------------------------------------------------------------------

namespace {

void parse_camera_profile_lens(const JsonValue& lens, LensData& out) {
    json_read_float(lens, "focal_length", out.optical.focalLength);
    if (const JsonValue* d = json_object_member(lens, "distortion")) {
        json_read_float(*d, "k1", out.distortion.k1);
        json_read_float(*d, "k2", out.distortion.k2);
        json_read_float(*d, "k3", out.distortion.k3);
    }
    if (const JsonValue* ca = json_object_member(lens, "chromatic_aberration")) {
        json_read_float(*ca, "lateral_r_scale", out.chromaticAberration.lateralRScale);
        json_read_float(*ca, "lateral_b_scale", out.chromaticAberration.lateralBScale);
    }
    if (const JsonValue* v = json_object_member(lens, "vignette")) {
        json_read_float(*v, "strength", out.vignette.strength);
        json_read_float(*v, "k1", out.vignette.k1);
        json_read_float(*v, "k2", out.vignette.k2);
        json_read_float3(*v, "tint", out.vignette.tint);
    }
    if (const JsonValue* a = json_object_member(lens, "aperture")) {
        json_read_float(*a, "f_stops", out.aperture.apertureFStops);
    }
}

void parse_camera_profile_sensor(const JsonValue& sensor, SensorData& out) {
    json_read_float(sensor, "height", out.sensorHeight);
    json_read_u32(sensor, "resolution_y", out.sensorResolutionY);
    if (const JsonValue* e = json_object_member(sensor, "exposure")) {
        json_read_float(*e, "iso", out.exposure.iso);
        json_read_float(*e, "min_iso", out.exposure.minISO);
        json_read_float(*e, "max_iso", out.exposure.maxISO);
        json_read_float(*e, "shutter_speed", out.exposure.shutterSpeed);
        json_read_float(*e, "exposure_compensation", out.exposure.exposureCompensation);
    }
    if (const JsonValue* n = json_object_member(sensor, "noise")) {
        json_read_float(*n, "base_iso", out.noise.baseISO);
        json_read_float(*n, "strength", out.noise.strength);
    }
}

void parse_camera_profile_color_management(const JsonValue& cm, ColorManagementData& out) {
    TextSpan text;
    if (!json_read_string(cm, "tone_mapper", text)) return;
    EToneMapper mapper = tone_mapper_from_string(text);
    if (mapper != EToneMapper::LUT) {
        out.toneMapper = mapper;
        return;
    }
    // A lookup-table tone mapper takes effect only together with the table's path.
    TextSpan uri;
    if (!json_read_string(cm, "lut_uri", uri)) {
        QEL_LOG_WARNING(kProfileParserCategory, "The camera profile specified a LUT as a tonemapper without an URI.");
        out.toneMapper = EToneMapper::Off;
        return;
    }
    out.lutURI = json_intern(uri);
    out.toneMapper = EToneMapper::LUT;
}

// ---- Writing ----------------------------------------------------------------------------------

void write_camera_profile_lens(JsonWriter& w, const LensData& lens) {
    w.key("lens");
    w.start_object();
    json_add_float(w, "focal_length", lens.optical.focalLength);
    w.key("distortion");
    w.start_object();
    json_add_float(w, "k1", lens.distortion.k1);
    json_add_float(w, "k2", lens.distortion.k2);
    json_add_float(w, "k3", lens.distortion.k3);
    w.end_object();
    w.key("chromatic_aberration");
    w.start_object();
    json_add_float(w, "lateral_r_scale", lens.chromaticAberration.lateralRScale);
    json_add_float(w, "lateral_b_scale", lens.chromaticAberration.lateralBScale);
    w.end_object();
    w.key("vignette");
    w.start_object();
    json_add_float(w, "strength", lens.vignette.strength);
    json_add_float(w, "k1", lens.vignette.k1);
    json_add_float(w, "k2", lens.vignette.k2);
    json_add_float3(w, "tint", lens.vignette.tint);
    w.end_object();
    w.key("aperture");
    w.start_object();
    json_add_float(w, "f_stops", lens.aperture.apertureFStops);
    w.end_object();
    w.end_object();
}

void write_camera_profile_sensor(JsonWriter& w, const SensorData& sensor) {
    w.key("sensor");
    w.start_object();
    json_add_float(w, "height", sensor.sensorHeight);
    json_add_u32(w, "resolution_y", sensor.sensorResolutionY);
    w.key("exposure");
    w.start_object();
    json_add_float(w, "iso", sensor.exposure.iso);
    json_add_float(w, "min_iso", sensor.exposure.minISO);
    json_add_float(w, "max_iso", sensor.exposure.maxISO);
    json_add_float(w, "shutter_speed", sensor.exposure.shutterSpeed);
    json_add_float(w, "exposure_compensation", sensor.exposure.exposureCompensation);
    w.end_object();
    w.key("noise");
    w.start_object();
    json_add_float(w, "base_iso", sensor.noise.baseISO);
    json_add_float(w, "strength", sensor.noise.strength);
    w.end_object();
    w.end_object();
}

void write_camera_profile_color_management(JsonWriter& w, const ColorManagementData& cm) {
    w.key("color_management");
    w.start_object();
    json_add_string(w, "tone_mapper", tone_map_type_to_string(cm.toneMapper));
    if (cm.toneMapper == EToneMapper::LUT) json_add_string(w, "lut_uri", lookup_string(cm.lutURI));
    w.end_object();
}

}  // namespace

bool parse_camera_profile_json(TextSpan text, CameraProfileAsset& profile) {
    ScratchScope scope;
    if (scope.allocator() == nullptr) return false;  // unregistered thread, reported by the scope
    return parse_camera_profile_document(text, profile, *scope.allocator());
}

bool parse_camera_profile_document(TextSpan text, CameraProfileAsset& profile, LinearAllocator& scratch) {
    JsonAllocator allocator(&scratch, memory_globals::default_allocator());
    JsonDocument document(&allocator);
    if (!json_parse_text(document, text, ELogLevel::Warning, kProfileCategory)) return false;
    if (const JsonValue* lens = json_object_member(document, "lens")) parse_camera_profile_lens(*lens, profile.lens);
    if (const JsonValue* sensor = json_object_member(document, "sensor")) {
        parse_camera_profile_sensor(*sensor, profile.sensor);
    }
    if (const JsonValue* cm = json_object_member(document, "color_management")) {
        parse_camera_profile_color_management(*cm, profile.colorManagement);
    }
    return true;
}

bool write_camera_profile_json(const CameraProfileAsset& profile, String& out, bool pretty) {
    JsonWriter w(pretty);
    w.start_object();
    json_add_u32(w, "version", 1);
    write_camera_profile_lens(w, profile.lens);
    write_camera_profile_sensor(w, profile.sensor);
    write_camera_profile_color_management(w, profile.colorManagement);
    w.end_object();
    return w.finish(out, kProfileCategory);
}

}  // namespace qel
