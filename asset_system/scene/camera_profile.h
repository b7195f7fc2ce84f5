// Camera profiles: the physical camera behind a CameraAsset (lens, sensor, colour management),
// kept in its own JSON file that cameras refer to by path, so that many cameras share one profile.
//
// The records are plain data that own no memory; every default constructor sets the defaults of
// its part (the whole profile is zeroed first, padding included).
#pragma once

#include <cstdint>

#include "asset_system/scene/asset_types.h"
#include "asset_system/scene/text_span.h"
#include "core/math_types.h"
#include "core/string.h"
#include "core/string_cache.h"

namespace qel {

class LinearAllocator;

enum class EToneMapper : uint32_t { Off = 0, Reinhard = 1, Neutral = 2, ACES_1_3 = 3, LUT = 4 };

// 24 / (2 tan(pi / 6)) in single precision: the focal length that gives a 60 degree vertical field
// of view with the default 24 mm sensor. Computed once on first use; use this value everywhere
// rather than computing it again, since tanf may differ by an ulp between builds and platforms.
float default_focal_length();

struct LensOpticalData {
    float focalLength;  // millimetres
    LensOpticalData();
};

struct LensDistortionData {
    float k1;
    float k2;
    float k3;
    AssetId lutTexture;  // distortion table texture, set by the loader; never stored in files
    LensDistortionData();
};

struct ChromaticAberrationData {
    float lateralRScale;
    float lateralBScale;
    ChromaticAberrationData();
};

struct LensVignetteData {
    float strength;
    float k1;
    float k2;
    float3 tint;
    LensVignetteData();
};

struct LensApertureData {
    float apertureFStops;
    LensApertureData();
};

struct LensData {
    LensOpticalData optical;
    LensDistortionData distortion;
    ChromaticAberrationData chromaticAberration;
    LensVignetteData vignette;
    LensApertureData aperture;
};

struct SensorExposureData {
    float iso;  // 0 disables the noise simulation
    float minISO;
    float maxISO;
    float shutterSpeed;  // seconds
    float exposureCompensation;  // stops
    SensorExposureData();
};

struct SensorNoiseData {
    float baseISO;
    float strength;
    SensorNoiseData();
};

struct SensorData {
    float sensorHeight;  // millimetres
    uint32_t sensorResolutionY;
    SensorExposureData exposure;
    SensorNoiseData noise;
    SensorData();
};

struct ColorManagementData {
    EToneMapper toneMapper;
    StringId lutURI;  // lookup-table path; an AssetId once the renderer has loaded the profile
    ColorManagementData();
};

struct CameraProfileAsset {
    LensData lens;
    SensorData sensor;
    ColorManagementData colorManagement;
    CameraProfileAsset();
};

static_assert(std::is_trivially_copyable_v<CameraProfileAsset> && sizeof(CameraProfileAsset) == 128,
              "camera profiles are copied byte for byte");

// The vertical field of view of the profile's lens and sensor before distortion, in radians:
// 2 atan(sensorHeight / (2 focalLength)).
float camera_profile_fov(const CameraProfileAsset& profile);

// "none", "reinhard", "neutral", "aces_1_3", "lut"; any other value reports and gives "unknown".
const char* tone_map_type_to_string(EToneMapper type);
// Exactly "reinhard", "neutral", "aces_1_3" or "lut"; any other text (including "none") is Off.
EToneMapper tone_mapper_from_string(TextSpan text);

// Reads a camera-profile JSON text into `profile` on the calling thread's scratch allocator. Values
// the text does not give, or gives in another form, keep what the profile held. A text that is not
// JSON, or whose root is not an object, is reported (Warning, "CameraProfileAsset", after
// "<file>: " when `file` is given), changes nothing and gives false. A value of another form, a key
// the reader does not know (ignored) and a "tone_mapper" text that names no tone mapper (read as
// "none") are each reported once at Warning under "CameraProfileAssetParser:" with `file` (null:
// "JSON text"), the object that holds the key ("lens.vignette"; none for the root), the key and the
// text or value, as the scene reader does (scene_json.h): "profile.json: lens.vignette: "k1": "0.1"
// is of the wrong kind: ignored."; so is a "lut" tone mapper without a table's path (a "lut_uri"
// of another form included), which reads as "none". "version" is not read.
bool parse_camera_profile_json(TextSpan text, CameraProfileAsset& profile, const char* file = nullptr);
// The same with the document's values taken from `scratch` (the heap beyond its capacity).
bool parse_camera_profile_document(TextSpan text, CameraProfileAsset& profile, LinearAllocator& scratch,
                                   const char* file = nullptr);

// Replaces `out` with the profile's JSON text (NUL-terminated), indented by four spaces when
// `pretty` is set. A number that JSON cannot hold (NaN, infinity) refuses the write: reported
// (Error, "CameraProfileAsset"), `out` left empty, false returned.
bool write_camera_profile_json(const CameraProfileAsset& profile, String& out, bool pretty);

}  // namespace qel
