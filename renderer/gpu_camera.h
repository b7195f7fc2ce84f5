// GPUCamera: the 384-byte record of the camera buffer ("_CameraBuffer"), packed on the CPU from a
// scene CameraAsset and its CameraProfileAsset. Matrices, reciprocal size, position and depth
// parameters are full floats; the rest are 16-bit halves or integers two to a word, the first
// named in bits 0-15. The shader-side mirror is shaders/include/gpu_camera.glsl.
//
// Camera frame (right-handed, as the world; shaders/include/gpu_camera.glsl holds the same frame
// for the programs): rows 0-2 of `rotation` are the world images X, Y, Z of the camera's local axes
// (the quaternion turns local into world axes). The camera looks along Z with Y up, so the image's
// right is Z x Y = -X: with the identity rotation it looks along +z and sees world -x on the right.
// The projection at 64 looks along -z of a right-handed view space (x right, y up): the view of a
// camera-local l is (-l.x, l.y, -l.z).
//
// Packing never fails: values that a half or the matrices cannot hold are replaced by finite ones
// and reported in one Warning line naming the camera and, for each replaced field, the value given
// and the value used. The clip planes pack as halves: from 2^-14 (6.1035e-05, the smallest normal
// half; a plane at or below 0 or under it takes 2^-14) to 65504 (the largest finite half; a plane
// beyond it takes 65504), and near must stay below far once both are halves (else far becomes the
// half just above near and the camera draws only the background). A non-finite position or
// rotation takes the origin or the identity, a field of view outside (0, pi) the default 60
// degrees; a zero width or height gives the matrices an aspect of 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asset_system/db/texture_manager.h"
#include "asset_system/scene/camera_profile.h"
#include "asset_system/scene/scene_records.h"
#include "core/math_types.h"

namespace qel {

inline constexpr float kMaxHalf = 65504.0f;
inline constexpr float kMinNormalHalf = 6.103515625e-05f;  // 2^-14
inline constexpr float kMinISO = 0.0009765625f;             // 2^-10

struct GPUCamera {
    float4x4 rotation;               // 0: float4x4_from_trs of the packed rotation
    float4x4 projection;             // 64: perspective of the packed fov, near, far, aspect
    float4x4 viewProjection;         // 128: rotation x projection
    float4x4 inverseViewProjection;  // 192
    float invWidth;                  // 256
    float invHeight;                 // 260
    uint32_t nearFar;                // 264: half near | half far << 16
    uint32_t size;                   // 268: uint16 width | height << 16
    float3 position;                 // 272
    uint32_t rotationXY;             // 284: half x | y << 16
    uint32_t rotationZW;             // 288: half z | w << 16
    uint32_t samplesFrame;           // 292: uint16 spp | frame index << 16
    uint32_t fovSpread;              // 296: half distorted fov (radians) | pixel spread angle << 16
    uint32_t options;                // 300: bit 0 denoise
    float4 depthParams;              // 304: 1 - f/n, f/n, 1/f - 1/n, 1/n
    uint32_t modes;                  // 320: bits 0-2 tone mapper, bits 3-5 anti-aliasing
    uint32_t lutTexture;             // 324: bindless 3D index, kNoBindlessIndex for none
    uint32_t lutSampler;             // 328: bindless sampler index, kNoBindlessIndex for none
    uint32_t chromaticAberration;    // 332: half lateral R | lateral B << 16
    uint32_t sensorVignette;         // 336: half sensor height (mm) | vignette strength << 16
    uint32_t vignetteTintRG;         // 340: half tint red | green << 16
    uint32_t vignetteTintBK1;        // 344: half tint blue | vignette k1 << 16
    uint32_t distortionTexture;      // 348: bindless 2D index, kNoBindlessIndex for none
    uint32_t vignetteK2BaseISO;      // 352: half vignette k2 | noise base ISO << 16
    uint32_t isoRange;               // 356: half min ISO | max ISO << 16
    uint32_t isoNoise;               // 360: half ISO | noise strength << 16
    uint32_t apertureShutter;        // 364: half f-stops | shutter (s) << 16
    uint32_t exposureSensorRows;     // 368: half exposure compensation | uint16 sensor rows << 16
    uint32_t reserved[3];            // 372: zero

    // Whole-word fields.
    uint2 resolution() const;
    float4 viewport() const;  // width, height (from the word at 268), stored 1/width, 1/height
    // Writes 1/width, 1/height (0 for a zero size) and the word at 268; the matrices stay stale
    // until update_matrices.
    void set_resolution(uint32_t width, uint32_t height);
    uint32_t samples_per_pixel() const { return samplesFrame & 0xFFFFu; }
    void set_samples_per_pixel(uint32_t spp);
    uint32_t frame_index() const { return samplesFrame >> 16; }
    void set_frame_index(uint32_t index);
    bool denoise() const { return (options & 1u) != 0; }
    void set_denoise(bool on);
    EToneMapper tone_mapper() const { return EToneMapper(modes & 7u); }
    void set_tone_mapper(EToneMapper mapper);
    EAntiAliasing anti_aliasing() const { return EAntiAliasing((modes >> 3) & 7u); }
    void set_anti_aliasing(EAntiAliasing mode);
    uint32_t sensor_resolution_y() const { return exposureSensorRows >> 16; }
    // Whether the colour image reads the rendered frame through the distortion table (both its
    // index and the sampler's are set; shaders/include/lens_mapping.glsl): picking and the debug
    // views then map each pixel as the grading does.
    bool lens_distorted() const { return distortionTexture != kNoBindlessIndex && lutSampler != kNoBindlessIndex; }
    // Above 65535 reports "set_sensor_resolution_y: %u photosite rows does not fit the 16 bit
    // slot." and stores the low 16 bits.
    void set_sensor_resolution_y(uint32_t rows);

    // Half fields.
    float near_plane() const;
    float far_plane() const;
    void set_clip_planes(float nearPlane, float farPlane);
    quaternion rotation_quaternion() const;
    void set_rotation_quaternion(const quaternion& q);
    float fov() const;
    void set_fov(float fov);
    float pixel_spread() const;
    void set_pixel_spread(float angle);
    float2 chromatic_aberration() const;
    void set_chromatic_aberration(float r, float b);
    float sensor_height() const;
    void set_sensor_height(float mm);
    float vignette_strength() const;
    void set_vignette_strength(float strength);
    float3 vignette_tint() const;
    void set_vignette_tint(const float3& tint);
    float vignette_k1() const;
    void set_vignette_k1(float k1);
    float vignette_k2() const;
    void set_vignette_k2(float k2);
    float noise_base_iso() const;
    void set_noise_base_iso(float iso);
    float min_iso() const;
    void set_min_iso(float iso);
    float max_iso() const;
    void set_max_iso(float iso);
    float iso() const;
    void set_iso(float iso);
    float noise_strength() const;
    void set_noise_strength(float strength);
    float aperture() const;
    void set_aperture(float fStops);
    float shutter_speed() const;
    void set_shutter_speed(float seconds);
    float exposure_compensation() const;
    void set_exposure_compensation(float stops);

    // Recomputes the four matrices from the packed rotation, fov, clip planes and resolution.
    void update_matrices();
};

static_assert(sizeof(GPUCamera) == 384, "GPUCamera is a 384-byte GPU record");
static_assert(offsetof(GPUCamera, invWidth) == 256 && offsetof(GPUCamera, position) == 272 &&
                  offsetof(GPUCamera, rotationXY) == 284 && offsetof(GPUCamera, depthParams) == 304 &&
                  offsetof(GPUCamera, lutTexture) == 324 && offsetof(GPUCamera, distortionTexture) == 348 &&
                  offsetof(GPUCamera, exposureSensorRows) == 368 && offsetof(GPUCamera, reserved) == 372,
              "GPUCamera offsets are shared with gpu_camera.glsl");

// ---- The camera frame ----

// World directions of the image's right and up and of the view.
float3 camera_right(const GPUCamera& camera);
float3 camera_up(const GPUCamera& camera);
float3 camera_forward(const GPUCamera& camera);
// The world direction through image point `pixel` (in pixels, (0, 0) the top-left corner of the
// camera's region: a pixel's centre is its index + 0.5), scaled to depth 1 along the view. From the
// packed fov and size; a zero size gives a non-finite direction.
float3 camera_pixel_direction(const GPUCamera& camera, const float2& pixel);
// The image point (x, y in pixels, as camera_pixel_direction takes them) and the view depth (z) of
// a world point; a point at depth <= 0 is not in front of the camera and its x, y mean nothing.
float3 camera_project(const GPUCamera& camera, const float3& world);

// Fills every field of `out` from camera and profile except the LUT and sampler indices (324,
// 328, left as they were); the distortion index becomes kNoBindlessIndex, the frame index 0.
// `report`: whether replaced values are logged (false where the same camera is reported elsewhere).
void pack_gpu_camera(const CameraAsset& camera, const CameraProfileAsset& profile, GPUCamera& out,
                     bool report = true);
// The profile named by camera.cameraProfileURI (an AssetId) when its payload is ready in the
// AssetDB, else the default profile (a default-constructed CameraProfileAsset); then pack_gpu_camera.
void build_gpu_camera(const CameraAsset& camera, GPUCamera& out);
// Writes the three bindless indices of `out` from the profile's LUT and distortion texture and
// `sampler` (kNoBindlessIndex for each that is absent).
void resolve_camera_indices(const CameraProfileAsset& profile, AssetId sampler, TextureManager& textures,
                            GPUCamera& out);

}  // namespace qel
