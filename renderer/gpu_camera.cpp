/*
 * Turns a camera asset and its profile into the packed record the shaders read, where many values
 * share a 32-bit word as half floats or 16-bit integers. build_gpu_camera finds the profile;
 * pack_gpu_camera clears the record, replaces values it cannot hold (make_safe), writes the fields
 * through the setters and derives the matrices last. A setter keeps the bits of its word's other
 * value, so setters can run in any order, but update_matrices must follow a change of size, field
 * of view, clip planes or rotation. resolve_camera_indices adds the texture and sampler indices
 * after packing.
 */
#include "renderer/gpu_camera.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/lens_distortion.h"
#include "core/half.h"
#include "core/log.h"
#include "core/math.h"
#include "core/singleton.h"

namespace qel {

namespace {

float lo_half(uint32_t word) { return half_to_float(uint16_t(word & 0xFFFFu)); }
float hi_half(uint32_t word) { return half_to_float(uint16_t(word >> 16)); }
// Replaces the low 16 bits and keeps the value stored in the high ones; set_hi_half does the
// reverse.
void set_lo_half(uint32_t& word, float x) { word = (word & 0xFFFF0000u) | float_to_half(x); }
void set_hi_half(uint32_t& word, float x) { word = (word & 0x0000FFFFu) | (uint32_t(float_to_half(x)) << 16); }
// The first value goes into the low bits: half_pair(1, 2) is 0x40003C00, as 1 is 0x3C00 and 2 is
// 0x4000.
uint32_t half_pair(float lo, float hi) { return uint32_t(float_to_half(lo)) | (uint32_t(float_to_half(hi)) << 16); }

// A zero size gives 0 instead of an infinity in the record.
float reciprocal_or_zero(uint32_t x) { return x == 0 ? 0.0f : 1.0f / float(x); }

// Camera values a half or the matrices can hold, and the camera's one warning line: each value
// replaced is named in `report` with the value given and the value used.
struct SafeCamera {
    float nearPlane;
    float farPlane;
    float3 position;
    quaternion rotation;
    float fov;
    char report[1024];
    size_t reportLength = 0;

    bool changed() const { return reportLength != 0; }
    // Appends one replacement to the report, after "; " when there is one already.
    void note(const char* format, ...) QEL_PRINTF_FORMAT(2, 3);
};

void SafeCamera::note(const char* format, ...) {
    // Without room for the separator and its terminator the note is dropped, and the report stays
    // as it is.
    if (reportLength + 3 >= sizeof report) return;
    if (reportLength != 0) {
        // Three bytes, so the terminator goes along and the report is still a valid string if the
        // formatting below fails.
        std::memcpy(report + reportLength, "; ", 3);
        reportLength += 2;
    }
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(report + reportLength, sizeof report - reportLength, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not what it wrote. At length 1000 a note of 60
    // characters is cut off, and the length becomes 1023 rather than 1060; further notes are then
    // dropped by the check above.
    if (written > 0) reportLength = std::min(reportLength + size_t(written), sizeof report - 1);
}

// A clip plane as a positive half from kMinNormalHalf to kMaxHalf; a NaN takes `fallback`.
float packable_plane(const char* field, bool isNear, float given, float fallback, SafeCamera& s) {
    // NaN has to be tested first: each comparison below is false for it, so it would reach the
    // final return unchanged. The infinities need no test of their own, being caught by the upper
    // bound and the "not above 0" case.
    if (std::isnan(given)) {
        s.note("%s is not a number, %g is used", field, fallback);
        return fallback;
    }
    if (given > kMaxHalf) {
        s.note("%s %g is above the largest half float, %g is used", field, given, kMaxHalf);
        return kMaxHalf;
    }
    if (given <= 0.0f) {
        s.note("%s %g is not above 0, %g (the smallest normal half float) is used%s", field, given, kMinNormalHalf,
               isNear ? ": the camera draws from that view depth on" : "");
        return kMinNormalHalf;
    }
    if (given < kMinNormalHalf) {
        s.note("%s %g is below the smallest normal half float, %g is used", field, given, kMinNormalHalf);
        return kMinNormalHalf;
    }
    return given;
}

// Infinities and NaN both take the fallback, one component at a time, so a bad x leaves y and z as
// given.
float finite_or(const char* field, float x, float fallback, SafeCamera& s) {
    if (std::isfinite(x)) return x;
    s.note("%s %g is not finite, %g is used", field, x, fallback);
    return fallback;
}

SafeCamera make_safe(const CameraAsset& c, float fov) {
    SafeCamera s;
    const CameraAsset defaults;
    float n = packable_plane("nearPlane", /* isNear= */ true, c.nearPlane, defaults.nearPlane, s);
    float f = packable_plane("farPlane", /* isNear= */ false, c.farPlane, defaults.farPlane, s);
    // Compare the packed values: near must stay below far once both are halves.
    uint16_t hn = float_to_half(n);
    uint16_t hf = float_to_half(f);
    // Distinct floats can round to the same half: near 1000 and far 1000.1 both pack to 1000,
    // since halves are 0.5 apart there. Far then moves up to 1000.5, which keeps the near-far
    // differences in the projection and depth terms from being zero.
    if (hf <= hn) {
        // At the largest half there is no finite value above, so near steps down one to leave room
        // for far: 65472 and 65504.
        if (hn >= float_to_half(kMaxHalf)) hn = uint16_t(float_to_half(kMaxHalf) - 1);
        hf = uint16_t(hn + 1);  // the next half up: positive halves order like their bits
        const float packedNear = half_to_float(hn), packedFar = half_to_float(hf);
        s.note("nearPlane %g is not below farPlane %g as half floats, %g and %g are used: the camera draws only the "
               "background", n, f, packedNear, packedFar);
        // Assigned after the note, which has to name the planes as they were before the
        // replacement.
        n = packedNear;
        f = packedFar;
    }
    s.nearPlane = n;
    s.farPlane = f;
    s.position = {finite_or("position.x", c.position.x, 0.0f, s), finite_or("position.y", c.position.y, 0.0f, s),
                  finite_or("position.z", c.position.z, 0.0f, s)};
    const quaternion& q = c.rotation;
    // One bad component replaces the whole quaternion, because mending a single one would yield
    // some unrelated rotation.
    if (std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w)) {
        s.rotation = q;
    } else {
        s.rotation = defaults.rotation;
        s.note("rotation (%g, %g, %g, %g) is not finite, (%g, %g, %g, %g) is used", q.x, q.y, q.z, q.w,
               s.rotation.x, s.rotation.y, s.rotation.z, s.rotation.w);
    }
    // A field of view outside (0, pi) has no finite projection: fall back to the default 60 degrees.
    if (std::isfinite(fov) && fov > 0.0f && fov < kPi) {
        s.fov = fov;
    } else {
        s.fov = camera_profile_fov(CameraProfileAsset());
        s.note("the field of view after lens distortion, %g rad, is outside (0, pi), %g is used", fov, s.fov);
    }
    return s;
}

}  // namespace

uint2 GPUCamera::resolution() const { return {size & 0xFFFFu, size >> 16}; }

float4 GPUCamera::viewport() const {
    uint2 r = resolution();
    return {float(r.x), float(r.y), invWidth, invHeight};
}

// Width fills the low 16 bits and height the high ones, so 1920 x 1080 is stored as 0x04380780.
// Either side must be at most 65535 to be read back whole, while the reciprocals come from the
// full arguments.
void GPUCamera::set_resolution(uint32_t width, uint32_t height) {
    invWidth = reciprocal_or_zero(width);
    invHeight = reciprocal_or_zero(height);
    size = (height << 16) | (width & 0xFFFFu);
}

void GPUCamera::set_samples_per_pixel(uint32_t spp) { samplesFrame = (samplesFrame & 0xFFFF0000u) | (spp & 0xFFFFu); }
// The shift drops everything above 16 bits, so the stored index wraps: frame 65536 reads as 0. The
// sample count in the low half is kept.
void GPUCamera::set_frame_index(uint32_t index) { samplesFrame = (samplesFrame & 0xFFFFu) | (index << 16); }
void GPUCamera::set_denoise(bool on) { options = (options & ~1u) | (on ? 1u : 0u); }
void GPUCamera::set_tone_mapper(EToneMapper mapper) { modes = (modes & ~7u) | (uint32_t(mapper) & 7u); }
// Bits 3 to 5, above the tone mapper's bits 0 to 2: mode 2 with mapper 3 makes 2 x 8 + 3 = 19.
void GPUCamera::set_anti_aliasing(EAntiAliasing mode) {
    modes = (modes & ~(7u << 3)) | ((uint32_t(mode) & 7u) << 3);
}

void GPUCamera::set_sensor_resolution_y(uint32_t rows) {
    QEL_ASSERT_MSG(rows <= 0xFFFFu, "set_sensor_resolution_y: %u photosite rows does not fit the 16 bit slot.", rows);
    // The low half of this word holds the exposure compensation and must survive.
    exposureSensorRows = (exposureSensorRows & 0xFFFFu) | ((rows & 0xFFFFu) << 16);
}

float GPUCamera::near_plane() const { return lo_half(nearFar); }
float GPUCamera::far_plane() const { return hi_half(nearFar); }
void GPUCamera::set_clip_planes(float nearPlane, float farPlane) { nearFar = half_pair(nearPlane, farPlane); }
quaternion GPUCamera::rotation_quaternion() const {
    return {lo_half(rotationXY), hi_half(rotationXY), lo_half(rotationZW), hi_half(rotationZW)};
}
void GPUCamera::set_rotation_quaternion(const quaternion& q) {
    rotationXY = half_pair(q.x, q.y);
    rotationZW = half_pair(q.z, q.w);
}
float GPUCamera::fov() const { return lo_half(fovSpread); }
void GPUCamera::set_fov(float fov) { set_lo_half(fovSpread, fov); }
float GPUCamera::pixel_spread() const { return hi_half(fovSpread); }
void GPUCamera::set_pixel_spread(float angle) { set_hi_half(fovSpread, angle); }
float2 GPUCamera::chromatic_aberration() const { return {lo_half(chromaticAberration), hi_half(chromaticAberration)}; }
void GPUCamera::set_chromatic_aberration(float r, float b) { chromaticAberration = half_pair(r, b); }
float GPUCamera::sensor_height() const { return lo_half(sensorVignette); }
void GPUCamera::set_sensor_height(float mm) { set_lo_half(sensorVignette, mm); }
float GPUCamera::vignette_strength() const { return hi_half(sensorVignette); }
void GPUCamera::set_vignette_strength(float strength) { set_hi_half(sensorVignette, strength); }
float3 GPUCamera::vignette_tint() const {
    return {lo_half(vignetteTintRG), hi_half(vignetteTintRG), lo_half(vignetteTintBK1)};
}
void GPUCamera::set_vignette_tint(const float3& tint) {
    vignetteTintRG = half_pair(tint.x, tint.y);
    // Only the low half is written, because the high half of this word is vignette k1.
    set_lo_half(vignetteTintBK1, tint.z);
}
float GPUCamera::vignette_k1() const { return hi_half(vignetteTintBK1); }
void GPUCamera::set_vignette_k1(float k1) { set_hi_half(vignetteTintBK1, k1); }
float GPUCamera::vignette_k2() const { return lo_half(vignetteK2BaseISO); }
void GPUCamera::set_vignette_k2(float k2) { set_lo_half(vignetteK2BaseISO, k2); }
float GPUCamera::noise_base_iso() const { return hi_half(vignetteK2BaseISO); }
void GPUCamera::set_noise_base_iso(float iso) { set_hi_half(vignetteK2BaseISO, iso); }
float GPUCamera::min_iso() const { return lo_half(isoRange); }
void GPUCamera::set_min_iso(float iso) { set_lo_half(isoRange, iso); }
float GPUCamera::max_iso() const { return hi_half(isoRange); }
void GPUCamera::set_max_iso(float iso) { set_hi_half(isoRange, iso); }
float GPUCamera::iso() const { return lo_half(isoNoise); }
void GPUCamera::set_iso(float iso) { set_lo_half(isoNoise, iso); }
float GPUCamera::noise_strength() const { return hi_half(isoNoise); }
void GPUCamera::set_noise_strength(float strength) { set_hi_half(isoNoise, strength); }
float GPUCamera::aperture() const { return lo_half(apertureShutter); }
void GPUCamera::set_aperture(float fStops) { set_lo_half(apertureShutter, fStops); }
float GPUCamera::shutter_speed() const { return hi_half(apertureShutter); }
void GPUCamera::set_shutter_speed(float seconds) { set_hi_half(apertureShutter, seconds); }
float GPUCamera::exposure_compensation() const { return lo_half(exposureSensorRows); }
void GPUCamera::set_exposure_compensation(float stops) { set_lo_half(exposureSensorRows, stops); }

void GPUCamera::update_matrices() {
    // From the packed values, so that the matrices match what the shaders decode. A zero size
    // has no aspect: 1 keeps the projection finite.
    uint2 r = resolution();
    float aspect = (r.x == 0 || r.y == 0) ? 1.0f : float(r.x) / float(r.y);
    // The translation is zero, so none of these matrices depends on the camera's position, and
    // moving the camera needs no update here.
    rotation = float4x4_from_trs(float3{0.0f, 0.0f, 0.0f}, rotation_quaternion(), float3{1.0f, 1.0f, 1.0f});
    projection = float4x4_perspective(fov(), near_plane(), far_plane(), aspect);
    viewProjection = float4x4_mul(rotation, projection);
    inverseViewProjection = float4x4_inverse(viewProjection);
}

// The x row is negated: an unrotated camera has right (-1, 0, 0), up (0, 1, 0) and forward (0, 0,
// 1). camera_pixel_direction and camera_project both go through this function, so they agree on
// the side.
float3 camera_right(const GPUCamera& camera) {
    const float4& x = camera.rotation.rows[0];
    return {-x.x, -x.y, -x.z};
}
float3 camera_up(const GPUCamera& camera) {
    const float4& y = camera.rotation.rows[1];
    return {y.x, y.y, y.z};
}
float3 camera_forward(const GPUCamera& camera) {
    const float4& z = camera.rotation.rows[2];
    return {z.x, z.y, z.z};
}

// Pixel coordinates start at the top-left corner: (0, 0) maps to nx -1, ny 1, and the image centre
// gives the forward axis. The field of view is vertical, so only the x term takes the aspect. The
// result is not normalized; its forward component is 1, so multiplying it by a view depth gives
// the offset from the camera at that depth. The resolution must not be zero.
float3 camera_pixel_direction(const GPUCamera& camera, const float2& pixel) {
    const uint2 r = camera.resolution();
    const float w = float(r.x), h = float(r.y);
    const float nx = pixel.x / w * 2.0f - 1.0f, ny = 1.0f - pixel.y / h * 2.0f;
    const float t = std::tan(camera.fov() * 0.5f);
    return camera_right(camera) * (nx * t * (w / h)) + camera_up(camera) * (ny * t) + camera_forward(camera);
}

// The inverse of camera_pixel_direction, with the view depth in z. With a field of view of 90
// degrees and 1000 x 1000 pixels, a point 1 to the right and 2 ahead has nx 0.5 and lands at about
// (750, 500, 2). Callers have to look at z before x and y: at depth 0 the division has no finite
// result, and behind the camera the negative depth mirrors the point.
float3 camera_project(const GPUCamera& camera, const float3& world) {
    const uint2 r = camera.resolution();
    const float w = float(r.x), h = float(r.y);
    const float3 d = world - camera.position;
    const float depth = float3_dot(d, camera_forward(camera));
    const float t = std::tan(camera.fov() * 0.5f);
    const float nx = float3_dot(d, camera_right(camera)) / (depth * t * (w / h));
    const float ny = float3_dot(d, camera_up(camera)) / (depth * t);
    return {(nx + 1.0f) * 0.5f * w, (1.0f - ny) * 0.5f * h, depth};
}

void pack_gpu_camera(const CameraAsset& camera, const CameraProfileAsset& profile, GPUCamera& out, bool report) {
    // The colour table and sampler indices outlive the clear, so packing again does not undo
    // resolve_camera_indices for these two.
    uint32_t keepLut = out.lutTexture;
    uint32_t keepSampler = out.lutSampler;
    // The half setters below keep the other half of their word, so the words must start from zero
    // and not from the last pack.
    std::memset(static_cast<void*>(&out), 0, sizeof out);
    out.lutTexture = keepLut;
    out.lutSampler = keepSampler;

    uint32_t w = camera.resolution.x;
    uint32_t h = camera.resolution.y;
    bool zeroSize = w == 0 || h == 0;
    float aspect = zeroSize ? 1.0f : float(w) / float(h);
    float fov = camera_profile_fov(profile);
    const LensDistortion lens{profile.lens.distortion.k1, profile.lens.distortion.k2, profile.lens.distortion.k3};
    // Lens distortion is applied to the profile's field of view before the range check, since the
    // distorted angle is the one that gets packed and projected.
    SafeCamera safe = make_safe(camera, lens.distorted_fov(aspect, fov));
    // Added outside make_safe because no value is replaced: the size stays zero in the record, and
    // just the aspect is substituted.
    if (zeroSize) safe.note("resolution %u x %u has no pixel, its matrices take an aspect of 1", w, h);
    if (report && safe.changed())
        QEL_LOG_WARNING("GPUCamera", "Camera %016llX: %s.", (unsigned long long)camera.uuid, safe.report);

    // 1-2: size, clip planes, pose.
    out.set_resolution(w, h);
    out.set_clip_planes(safe.nearPlane, safe.farPlane);
    out.position = safe.position;
    out.set_rotation_quaternion(safe.rotation);
    // 3: counters and modes.
    out.samplesFrame = camera.spp & 0xFFFFu;
    out.set_denoise(camera.denoise);
    out.set_anti_aliasing(camera.antiAliasing);
    out.set_tone_mapper(profile.colorManagement.toneMapper);
    // 4-5: field of view after distortion, sensor.
    out.set_fov(safe.fov);
    out.set_sensor_height(profile.sensor.sensorHeight);
    out.set_sensor_resolution_y(profile.sensor.sensorResolutionY);
    // 6: exposure and noise.
    const SensorExposureData& e = profile.sensor.exposure;
    // fmin and fmax return the other operand when one is NaN, so a NaN maximum becomes kMaxHalf
    // here.
    float maxISO = std::fmin(e.maxISO, kMaxHalf);
    out.set_noise_base_iso(profile.sensor.noise.baseISO);
    out.set_min_iso(e.minISO);
    out.set_max_iso(maxISO);
    // The sensitivity is raised to the minimum, then lowered to the maximum, then held at kMinISO
    // or above. An iso of 100 in the range 200 to 6400 becomes 200; if the range is inverted the
    // maximum wins, and kMinISO has the last word.
    out.set_iso(std::fmax(std::fmin(std::fmax(e.iso, e.minISO), maxISO), kMinISO));
    out.set_noise_strength(profile.sensor.noise.strength);
    // Negative and NaN values end up as 0, as for the shutter speed below.
    out.set_aperture(std::fmax(profile.lens.aperture.apertureFStops, 0.0f));
    out.set_shutter_speed(std::fmax(e.shutterSpeed, 0.0f));
    out.set_exposure_compensation(e.exposureCompensation);
    // 7: lens effects.
    const LensData& l = profile.lens;
    out.set_chromatic_aberration(l.chromaticAberration.lateralRScale, l.chromaticAberration.lateralBScale);
    out.set_vignette_strength(l.vignette.strength);
    out.set_vignette_tint(l.vignette.tint);
    out.set_vignette_k1(l.vignette.k1);
    out.set_vignette_k2(l.vignette.k2);
    // Unlike the colour table index, this one is reset by each pack, so resolve_camera_indices
    // must run again before a distortion texture is used.
    out.distortionTexture = kNoBindlessIndex;
    // 8: pixel spread of the distorted fov.
    out.set_pixel_spread(pixel_spread_angle(safe.fov, aspect, h));
    // 9: depth parameters.
    float n = safe.nearPlane;
    float f = safe.farPlane;
    // For a depth d, 1 / (z * d + w) runs from the near plane at d = 0 to the far plane at d = 1,
    // and 1 / (x * d + y) is the same divided by far. Near 1 and far 100 give (-99, 100, -0.99,
    // 1). make_safe keeps both planes above zero, so the divisions are finite.
    out.depthParams = {1.0f - f / n, f / n, 1.0f / f - 1.0f / n, 1.0f / n};
    // 10: matrices.
    out.update_matrices();
}

void build_gpu_camera(const CameraAsset& camera, GPUCamera& out) {
    // Starts with the default profile, which stays in use when the camera names none, the database
    // does not exist or the asset is not ready.
    CameraProfileAsset profile;
    if (camera.cameraProfileURI != 0 && Singleton<AssetDB>::exists()) {
        const DataBuffer* ready = Singleton<AssetDB>::get()->get_ready_buffer(camera.cameraProfileURI);
        if (ready != nullptr && ready->data != nullptr && ready->size >= sizeof profile)
            std::memcpy(&profile, ready->data, sizeof profile);
    }
    pack_gpu_camera(camera, profile, out);
}

// Call after pack_gpu_camera, which would otherwise overwrite the distortion index. It changes
// nothing but the three indices, so the matrices remain valid.
void resolve_camera_indices(const CameraProfileAsset& profile, AssetId sampler, TextureManager& textures,
                            GPUCamera& out) {
    out.lutTexture = textures.texture_3d_index(profile.colorManagement.lutURI);
    out.distortionTexture = textures.texture_2d_index(profile.lens.distortion.lutTexture);
    out.lutSampler = textures.sampler_index(sampler);
}

}  // namespace qel
