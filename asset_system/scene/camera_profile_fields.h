// The field descriptions (record_fields.h) of the camera-profile records: the SDK's property names
// and doc texts, and the JSON keys of the camera-profile format, each written once here. The
// colour-management part is read and written by camera_profile.cpp itself (a lookup-table tone
// mapper needs its table's path); the distortion table id belongs to the renderer's loader and is
// neither a property nor in files.
#pragma once

#include <cstddef>

#include "asset_system/scene/camera_profile.h"
#include "asset_system/scene/record_fields.h"

namespace qel {

// The first text of a field is its property name and the last its JSON key, so the two can differ:
// focalLength is focal_length in files. Changing the key stops existing files from supplying the
// value.
template <>
struct RecordFields<LensOpticalData> {
    static constexpr auto kFields = std::make_tuple(
        value_field("focalLength", &LensOpticalData::focalLength, "Focal length, in millimeters.", "focal_length"));
    // Holds positions in kFields, counted from 0, not keys. A field added above needs its position
    // here as well.
    static constexpr size_t kFileOrder[] = {0};
};

template <>
struct RecordFields<LensDistortionData> {
    using D = LensDistortionData;
    // The property names and the JSON keys happen to be equal here, but they are separate
    // arguments: changing one does not change the other.
    static constexpr auto kFields =
        std::make_tuple(value_field("k1", &D::k1, "Radial lens distortion coefficient k1.", "k1"),
                        value_field("k2", &D::k2, "Radial lens distortion coefficient k2.", "k2"),
                        value_field("k3", &D::k3, "Radial lens distortion coefficient k3.", "k3"));
    // Written as k1, k2, k3, the same order as the properties.
    static constexpr size_t kFileOrder[] = {0, 1, 2};
};

template <>
struct RecordFields<ChromaticAberrationData> {
    using CA = ChromaticAberrationData;
    // Both scales default to 0 in the record's constructor, so a file that leaves out a key keeps
    // that channel at 0 when read into a fresh profile.
    static constexpr auto kFields = std::make_tuple(
        value_field("lateralRScale", &CA::lateralRScale, "Lateral chromatic aberration scale for the red channel.",
                    "lateral_r_scale"),
        value_field("lateralBScale", &CA::lateralBScale, "Lateral chromatic aberration scale for the blue channel.",
                    "lateral_b_scale"));
    // Red first, then blue, as in the record.
    static constexpr size_t kFileOrder[] = {0, 1};
};

template <>
struct RecordFields<LensVignetteData> {
    using V = LensVignetteData;
    // The SDK lists the tint first; files keep the record's own order.
    static constexpr auto kFields = std::make_tuple(
        value_field("tint", &V::tint, "Vignette chromatic tint color (RGB). Realistic values are close to cyan.",
                    "tint"),
        value_field("strength", &V::strength, "Controls the strength vignette effect.", "strength"),
        value_field("k1", &V::k1, "Achromatic barrel occlusion, radial polynomial coefficient 1.", "k1"),
        value_field("k2", &V::k2, "Achromatic barrel occlusion, radial polynomial coefficient 2.", "k2"));
    // Positions 1, 2, 3 and then 0 give strength, k1, k2, tint. Moving an entry of kFields means
    // renumbering this list, or the file order changes silently.
    static constexpr size_t kFileOrder[] = {1, 2, 3, 0};
};

template <>
struct RecordFields<LensApertureData> {
    // The key is f_stops inside the aperture object, so the full path in a file is
    // lens.aperture.f_stops.
    static constexpr auto kFields = std::make_tuple(
        value_field("apertureFStops", &LensApertureData::apertureFStops,
                    "Aperture in f-stops, the ratio of the focal length to the entrance pupil diameter.", "f_stops"));
    static constexpr size_t kFileOrder[] = {0};
};

template <>
struct RecordFields<LensData> {
    using L = LensData;
    // The optical settings sit among the lens's own members in files.
    static constexpr auto kFields = std::make_tuple(
        record_field("optical", &L::optical, "Optical parameters of the lens system.", nullptr),
        record_field("distortion", &L::distortion, "Lens distortion settings.", "distortion"),
        record_field("chromaticAberration", &L::chromaticAberration, "Chromatic aberration settings.",
                     "chromatic_aberration"),
        record_field("vignette", &L::vignette, "Vignetting settings.", "vignette"),
        record_field("aperture", &L::aperture, "Aperture settings.", "aperture"));
    // These positions count nested records as one field each; the order inside a nested record
    // comes from that record's own list. Because optical has no key, focal_length comes first in
    // the lens object, ahead of the distortion object.
    static constexpr size_t kFileOrder[] = {0, 1, 2, 3, 4};
};

template <>
struct RecordFields<SensorExposureData> {
    using E = SensorExposureData;
    // Each key is the snake-case form of its property name, so minISO becomes min_iso. The fields
    // are independent here: nothing in these descriptions ties iso to the range from min_iso to
    // max_iso.
    static constexpr auto kFields = std::make_tuple(
        value_field("iso", &E::iso, "Shot sensitivity, in ISO. 0 disables the sensor noise simulation.", "iso"),
        value_field("minISO", &E::minISO, "Lowest selectable sensitivity of the body.", "min_iso"),
        value_field("maxISO", &E::maxISO, "Highest selectable sensitivity of the body.", "max_iso"),
        value_field("shutterSpeed", &E::shutterSpeed, "Time the sensor integrates light for, in seconds.",
                    "shutter_speed"),
        value_field("exposureCompensation", &E::exposureCompensation,
                    "Stop offset applied on top of the physical exposure, positive values brighten the image.",
                    "exposure_compensation"));
    // The same order as the record's members, from iso to exposure_compensation.
    static constexpr size_t kFileOrder[] = {0, 1, 2, 3, 4};
};

template <>
struct RecordFields<SensorNoiseData> {
    using N = SensorNoiseData;
    // The key strength also appears in the vignette record. The two do not clash, because each
    // sits in its own object: sensor.noise.strength and lens.vignette.strength.
    static constexpr auto kFields = std::make_tuple(
        value_field("baseISO", &N::baseISO, "Lowest native sensitivity of the sensor, anchors the noise model.",
                    "base_iso"),
        value_field("strength", &N::strength, "Artistic scale on the physical noise amplitude.", "strength"));
    // base_iso is written before strength.
    static constexpr size_t kFileOrder[] = {0, 1};
};

template <>
struct RecordFields<SensorData> {
    using S = SensorData;
    // Plain values and nested records share one list. The keys of the two plain values drop the
    // word sensor, since the enclosing object already bears it: sensorHeight is sensor.height in
    // files.
    static constexpr auto kFields = std::make_tuple(
        value_field("sensorHeight", &S::sensorHeight, "Physical sensor height, in millimeters.", "height"),
        value_field("sensorResolutionY", &S::sensorResolutionY, "Vertical resolution of the sensor.", "resolution_y"),
        record_field("exposure", &S::exposure, "Exposure settings.", "exposure"),
        record_field("noise", &S::noise, "Noise model settings.", "noise"));
    // The two plain values come before the nested exposure and noise objects.
    static constexpr size_t kFileOrder[] = {0, 1, 2, 3};
};

// With null keys and no kFileOrder, this record serves the property side only. Giving a field a
// key here would not be enough to put it in files, because the profile below leaves this record
// out of its own file order.
template <>
struct RecordFields<ColorManagementData> {
    using C = ColorManagementData;
    // In files as "tone_mapper" and "lut_uri", read and written by camera_profile.cpp.
    static constexpr auto kFields = std::make_tuple(
        value_field("toneMapper", &C::toneMapper, "Tone mapping operator applied to the final image.", nullptr),
        text_field("lutURI", &C::lutURI, "Look up table to be used for tone mapping and grading.", nullptr));
};

template <>
struct RecordFields<CameraProfileAsset> {
    using P = CameraProfileAsset;
    // Three properties but only two file positions: colorManagement is entry 2, has a null key and
    // is missing from the list below. Keep it last, or the positions of lens and sensor shift.
    static constexpr auto kFields = std::make_tuple(
        record_field("lens", &P::lens, "Lens optical settings.", "lens"),
        record_field("sensor", &P::sensor, "Sensor settings.", "sensor"),
        record_field("colorManagement", &P::colorManagement, "Color management settings.", nullptr));
    // The colour management follows, written by camera_profile.cpp.
    static constexpr size_t kFileOrder[] = {0, 1};
};

}  // namespace qel
