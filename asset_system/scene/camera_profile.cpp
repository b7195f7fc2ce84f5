#include "asset_system/scene/camera_profile.h"

#include <cmath>
#include <iterator>
#include <new>

#include "asset_system/scene/camera_profile_fields.h"
#include "asset_system/scene/json_support.h"
#include "asset_system/scene/record_json.h"
#include "asset_system/scene/scene_records.h"
#include "core/buffer_allocators.h"
#include "core/memory_globals.h"
#include "core/scratch_scope.h"

namespace qel {

namespace {

constexpr const char* kProfileCategory = "CameraProfileAsset";
constexpr const char* kProfileParserCategory = "CameraProfileAssetParser:";

inline constexpr const char* kToneMapperTexts[] = {"none", "reinhard", "neutral", "aces_1_3", "lut"};
// Any other text reads as no tone mapping, reported like every enumeration's text in these files.
inline constexpr EnumTexts kToneMapperFileTexts =
    enum_texts(kToneMapperTexts, "tone mapper", /* unknownIsFirst= */ true, EUnknownWrite::Report,
               "tone_map_type_to_string", "tone mapper type");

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

// Camera profiles are read as scenes are: a member of another kind, a key no field names and a
// text that names no value are each reported at `place`.
FieldReader field_reader(const JsonReadPlace& place, const char* const* extraKeys = nullptr) {
    return FieldReader{&place, kProfileParserCategory, /* warnUnknownKeys= */ true, extraKeys};
}

constexpr const char* kRootKeys[] = {"version", "color_management", nullptr};
constexpr const char* kColorManagementKeys[] = {"tone_mapper", "lut_uri"};

void parse_camera_profile_color_management(const JsonValue& cm, ColorManagementData& out,
                                           const JsonReadPlace& rootPlace) {
    const NestedReadPlace nested(rootPlace, "color_management");
    const JsonReadPlace& place = nested.place;
    const FieldReader reader = field_reader(place);
    warn_unknown_keys(cm, kColorManagementKeys, uint32_t(std::size(kColorManagementKeys)), reader);
    uint32_t mapper = 0;
    if (!json_read_enum(cm, "tone_mapper", kToneMapperFileTexts, mapper, reader)) return;
    if (EToneMapper(mapper) != EToneMapper::LUT) {
        out.toneMapper = EToneMapper(mapper);
        return;
    }
    // A lookup-table tone mapper takes effect only together with the table's path: one of another
    // kind is said in the words that say the tone mapper is lost with it.
    TextSpan uri;
    if (!json_read_string(cm, "lut_uri", uri)) {
        warn_at(kProfileParserCategory, place, "The camera profile specified a LUT as a tonemapper without an URI.");
        out.toneMapper = EToneMapper::Off;
        return;
    }
    out.lutURI = json_intern(uri);
    out.toneMapper = EToneMapper::LUT;
}

// ---- Writing ----------------------------------------------------------------------------------

void write_camera_profile_color_management(JsonWriter& w, const ColorManagementData& cm) {
    w.key("color_management");
    w.start_object();
    json_add_string(w, "tone_mapper", tone_map_type_to_string(cm.toneMapper));
    // The table's path at its stored length: one read from a file may hold an escaped NUL.
    if (cm.toneMapper == EToneMapper::LUT) write_text(w, "lut_uri", cm.lutURI);
    w.end_object();
}

}  // namespace

bool parse_camera_profile_json(TextSpan text, CameraProfileAsset& profile, const char* file) {
    return with_thread_scratch(
        [&](LinearAllocator& scratch) { return parse_camera_profile_document(text, profile, scratch, file); });
}

bool parse_camera_profile_document(TextSpan text, CameraProfileAsset& profile, LinearAllocator& scratch,
                                   const char* file) {
    return json_read_document(text, scratch, ELogLevel::Warning, kProfileCategory, file, [&](const JsonValue& root) {
        ReportTally tally(file, kProfileParserCategory);
        const JsonReadPlace place{file, nullptr, 0, nullptr, &tally};
        const FieldReader reader = field_reader(place, kRootKeys);
        read_record_fields(root, profile, reader);
        if (const JsonValue* cm = json_object_member(root, "color_management")) {
            parse_camera_profile_color_management(*cm, profile.colorManagement, place);
        } else {
            warn_wrong_kind(root, "color_management", reader);
        }
        return true;
    });
}

bool write_camera_profile_json(const CameraProfileAsset& profile, String& out, bool pretty) {
    JsonWriter w(pretty);
    w.start_object();
    json_add_u32(w, "version", 1);
    write_record_fields(w, profile);
    write_camera_profile_color_management(w, profile.colorManagement);
    w.end_object();
    return w.finish(out, kProfileCategory);
}

}  // namespace qel
