// GPUCamera packing: byte positions, limits, the lens-distorted field of view, the matrices built
// from the packed halves, and degenerate camera values packed as finite ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/half.h"
#include "core/math.h"
#include "renderer/gpu_camera.h"
#include "support/capture_logger.h"
#include "support/memory_test.h"

namespace qel {
namespace {

using test::CaptureLogger;

class GPUCameraTest : public test::MemoryTest {};

// Reads by byte offset instead of by member, so a field that moves in the record shows up even
// when its accessors still agree with each other. The copy avoids reading the object through an
// unrelated pointer type.
uint32_t word_at(const GPUCamera& c, size_t offset) {
    uint32_t w;
    std::memcpy(&w, reinterpret_cast<const unsigned char*>(&c) + offset, 4);
    return w;
}
// On a little-endian host the low half of a packed word is at the word's own offset and the high
// half two bytes later: min ISO at 356 and max ISO at 358 share one word.
uint16_t u16_at(const GPUCamera& c, size_t offset) {
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&c) + offset, 2);
    return v;
}
float float_at(const GPUCamera& c, size_t offset) {
    float f;
    std::memcpy(&f, reinterpret_cast<const unsigned char*>(&c) + offset, 4);
    return f;
}

// The 0xAB fill makes bytes that packing does not write recognisable: the LUT and sampler indices
// are expected to come back as 0xABABABAB, whereas the reserved words must have been written as 0.
// The cast to void* keeps compilers from warning about memset on a class type.
GPUCamera packed(const CameraAsset& camera, const CameraProfileAsset& profile) {
    GPUCamera out;
    std::memset(static_cast<void*>(&out), 0xAB, sizeof out);
    pack_gpu_camera(camera, profile, out);
    return out;
}

// One row of the table: setup changes a default camera and profile, and the value at offset is
// compared after packing.
struct ByteCase {
    const char* name;
    std::function<void(CameraAsset&, CameraProfileAsset&)> setup;
    size_t offset;
    uint32_t expected;
    bool word;  // a 32-bit value, else 16 bits
};

// Cases of 32 bits check both halves of a word together. For spp 0x12345 the expected word 0x2345
// shows that the bit above 16 is dropped and does not spill into the frame index in the high half.
TEST_F(GPUCameraTest, fields_pack_at_their_offsets_with_limits_applied) {
    const std::vector<ByteCase> cases = {
        {"resolution 1920 low, 1080 high", [](CameraAsset& c, CameraProfileAsset&) { c.resolution = {1920, 1080}; },
         268, (1080u << 16) | 1920u, true},
        {"maxISO limited to 65504", [](CameraAsset&, CameraProfileAsset& p) { p.sensor.exposure.maxISO = 100000.0f; },
         358, float_to_half(65504.0f), false},
        {"iso 0 with minISO 0 packs 2^-10",
         [](CameraAsset&, CameraProfileAsset& p) {
             // Both must be 0 to reach the floor: with a positive minISO the ISO would be raised
             // to that instead. The floor 2^-10 is 0.0009765625, which a half stores exactly.
             p.sensor.exposure.iso = 0.0f;
             p.sensor.exposure.minISO = 0.0f;
         },
         360, float_to_half(0.0009765625f), false},
        {"iso clamped to maxISO", [](CameraAsset&, CameraProfileAsset& p) { p.sensor.exposure.iso = 90000.0f; }, 360,
         float_to_half(51200.0f), false},
        {"negative aperture packs 0", [](CameraAsset&, CameraProfileAsset& p) { p.lens.aperture.apertureFStops = -2.0f; },
         364, 0, false},
        {"negative shutter packs 0", [](CameraAsset&, CameraProfileAsset& p) { p.sensor.exposure.shutterSpeed = -0.5f; },
         366, 0, false},
        {"spp low, frame index 0", [](CameraAsset& c, CameraProfileAsset&) { c.spp = 0x12345; }, 292, 0x2345u, true},
        {"denoise bit 0", [](CameraAsset& c, CameraProfileAsset&) { c.denoise = true; }, 300, 1u, true},
        {"tone mapper bits 0-2, anti-aliasing bits 3-5",
         [](CameraAsset& c, CameraProfileAsset& p) {
             // The expected word is 4 | (5 << 3) = 44: tone mapper 4 in the low three bits and
             // anti-aliasing 5 in the next three.
             c.antiAliasing = EAntiAliasing::MSAA_8X;
             p.colorManagement.toneMapper = EToneMapper::LUT;
         },
         320, 4u | (5u << 3), true},
        {"distortion index none", [](CameraAsset&, CameraProfileAsset&) {}, 348, kNoBindlessIndex, true},
        {"LUT index left as it was", [](CameraAsset&, CameraProfileAsset&) {}, 324, 0xABABABABu, true},
        {"sampler index left as it was", [](CameraAsset&, CameraProfileAsset&) {}, 328, 0xABABABABu, true},
        {"sensor rows", [](CameraAsset&, CameraProfileAsset& p) { p.sensor.sensorResolutionY = 2160; }, 370, 2160,
         false},
        {"reserved 372", [](CameraAsset&, CameraProfileAsset&) {}, 372, 0, true},
        {"reserved 376", [](CameraAsset&, CameraProfileAsset&) {}, 376, 0, true},
        {"reserved 380", [](CameraAsset&, CameraProfileAsset&) {}, 380, 0, true},
    };
    // Camera and profile are created anew for each case, so a change made by one setup does not
    // carry over to the next.
    for (const ByteCase& t : cases) {
        SCOPED_TRACE(t.name);
        CameraAsset camera;
        CameraProfileAsset profile;
        t.setup(camera, profile);
        GPUCamera c = packed(camera, profile);
        if (t.word)
            EXPECT_EQ(word_at(c, t.offset), t.expected);
        else
            EXPECT_EQ(u16_at(c, t.offset), t.expected);
    }
}

// Changes one field at a time and compares two packings, with and without the change. The field's
// own half must hold the new value and the other half of its word must stay as it was.
TEST_F(GPUCameraTest, every_half_field_lands_at_its_offset_and_half) {
    struct HalfCase {
        const char* name;
        // Receives the test value and may scale it to suit the field. A scale used here has to be
        // repeated where the expected value is computed.
        std::function<void(CameraAsset&, CameraProfileAsset&, float)> set;
        size_t offset;  // of the half itself
    };
    // The values run from 1.375 to 4.125 in steps of 1/8, which halves hold exactly. Far is
    // multiplied by 100 to stay beyond near (1.5 becomes 150), max ISO by 1000 (3.5 becomes 3500),
    // and rotation components are divided by 8.
    const std::vector<HalfCase> cases = {
        {"near", [](CameraAsset& c, CameraProfileAsset&, float v) { c.nearPlane = v; }, 264},
        {"far", [](CameraAsset& c, CameraProfileAsset&, float v) { c.farPlane = v * 100.0f; }, 266},
        {"rotation x", [](CameraAsset& c, CameraProfileAsset&, float v) { c.rotation.x = v / 8.0f; }, 284},
        {"rotation y", [](CameraAsset& c, CameraProfileAsset&, float v) { c.rotation.y = v / 8.0f; }, 286},
        {"rotation z", [](CameraAsset& c, CameraProfileAsset&, float v) { c.rotation.z = v / 8.0f; }, 288},
        {"rotation w", [](CameraAsset& c, CameraProfileAsset&, float v) { c.rotation.w = v / 8.0f; }, 290},
        {"lateral R", [](CameraAsset&, CameraProfileAsset& p, float v) { p.lens.chromaticAberration.lateralRScale = v; }, 332},
        {"lateral B", [](CameraAsset&, CameraProfileAsset& p, float v) { p.lens.chromaticAberration.lateralBScale = v; }, 334},
        {"sensor height", [](CameraAsset&, CameraProfileAsset& p, float v) { p.sensor.sensorHeight = v; }, 336},
        {"vignette strength", [](CameraAsset&, CameraProfileAsset& p, float v) { p.lens.vignette.strength = v; }, 338},
        {"tint red", [](CameraAsset&, CameraProfileAsset& p, float v) { p.lens.vignette.tint.x = v; }, 340},
        {"tint green", [](CameraAsset&, CameraProfileAsset& p, float v) { p.lens.vignette.tint.y = v; }, 342},
        {"tint blue", [](CameraAsset&, CameraProfileAsset& p, float v) { p.lens.vignette.tint.z = v; }, 344},
        {"vignette k1", [](CameraAsset&, CameraProfileAsset& p, float v) { p.lens.vignette.k1 = v; }, 346},
        {"vignette k2", [](CameraAsset&, CameraProfileAsset& p, float v) { p.lens.vignette.k2 = v; }, 352},
        {"base ISO", [](CameraAsset&, CameraProfileAsset& p, float v) { p.sensor.noise.baseISO = v; }, 354},
        {"min ISO", [](CameraAsset&, CameraProfileAsset& p, float v) { p.sensor.exposure.minISO = v; }, 356},
        {"max ISO", [](CameraAsset&, CameraProfileAsset& p, float v) { p.sensor.exposure.maxISO = v * 1000.0f; }, 358},
        {"ISO",
         [](CameraAsset&, CameraProfileAsset& p, float v) {
             // The lower limit is removed so that the clamp cannot replace the small test value,
             // 3.625 at this row, with minISO.
             p.sensor.exposure.minISO = 0.0f;
             p.sensor.exposure.iso = v;
         },
         360},
        {"noise strength", [](CameraAsset&, CameraProfileAsset& p, float v) { p.sensor.noise.strength = v; }, 362},
        {"aperture", [](CameraAsset&, CameraProfileAsset& p, float v) { p.lens.aperture.apertureFStops = v; }, 364},
        {"shutter", [](CameraAsset&, CameraProfileAsset& p, float v) { p.sensor.exposure.shutterSpeed = v; }, 366},
        {"exposure compensation", [](CameraAsset&, CameraProfileAsset& p, float v) { p.sensor.exposure.exposureCompensation = v; }, 368},
    };
    // Each field gets its own value, so a field written to its partner's half shows.
    float value = 1.25f;
    for (const HalfCase& t : cases) {
        SCOPED_TRACE(t.name);
        // Stepped before use, so the first case gets 1.375 and not 1.25.
        value += 0.125f;
        CameraAsset camera;
        CameraProfileAsset profile;
        // Packed from untouched defaults, this is the reference for the partner half.
        GPUCamera before = packed(camera, profile);
        float v = value;
        t.set(camera, profile, v);
        GPUCamera after = packed(camera, profile);
        // Undoes nothing but repeats the scale of the setter, chosen by offset: 266 is far, 358 is
        // max ISO, 284 to 290 are the rotation. A new row with a scaled setter needs its own
        // branch here.
        float expected = t.offset == 266 ? v * 100.0f : t.offset == 358 ? v * 1000.0f
                       : (t.offset >= 284 && t.offset <= 290) ? v / 8.0f : v;
        EXPECT_EQ(u16_at(after, t.offset), float_to_half(expected));
        // The partner half keeps its value (the quaternion halves move together on normalisation, and
        // the ISO word holds the clamped ISO, so those two are left out).
        size_t partner = (t.offset % 4 == 0) ? t.offset + 2 : t.offset - 2;
        // Offset 334 has remainder 2, so its partner is 332; offset 332 has remainder 0 and points
        // back to 334. Noise strength at 362 is still checked against the ISO half at 360; it is
        // the opposite direction that is skipped.
        if (!(t.offset >= 284 && t.offset <= 290) && t.offset != 360) {
            EXPECT_EQ(u16_at(after, partner), u16_at(before, partner));
        }
    }
}

// Each setter has to clear its own 16 bits before writing and leave the other 16 alone. Calling
// one setter twice and then its neighbour's word in the other order covers both.
TEST_F(GPUCameraTest, half_setters_keep_their_partner) {
    GPUCamera c{};
    c.set_min_iso(50.0f);
    c.set_max_iso(800.0f);
    // Writes over the earlier 50. Merging the new bits into the old ones without clearing would
    // give a wrong half, and writing the whole word would lose the 800.
    c.set_min_iso(100.0f);
    EXPECT_EQ(c.isoRange, uint32_t(float_to_half(100.0f)) | (uint32_t(float_to_half(800.0f)) << 16));
    // The frame index goes in the high half first, so the sample count written next must keep it:
    // (7 << 16) | 3 = 458755.
    c.set_frame_index(7);
    c.set_samples_per_pixel(3);
    EXPECT_EQ(c.samplesFrame, (7u << 16) | 3u);
    EXPECT_EQ(c.frame_index(), 7u);
}

// Checks the angle at 296 and the pixel spread at 298, first for the default profile against the
// plain lens formula and then for a distorted lens with a wide image.
TEST_F(GPUCameraTest, field_of_view_comes_from_the_profile_and_its_distortion) {
    CameraAsset camera;
    CameraProfileAsset profile;
    GPUCamera plain = packed(camera, profile);
    // The pinhole formula 2 atan(height / (2 x focal length)) with a sensor height of 24. It
    // applies directly because the default profile brings no distortion into the angle.
    float exact = 2.0f * std::atan(24.0f / (2.0f * default_focal_length()));
    EXPECT_EQ(u16_at(plain, 296), float_to_half(exact));
    // Computed from the exact angle rather than from the half at 296, so the spread does not pick
    // up the rounding of the stored angle. The default image counts as square with 256 rows.
    EXPECT_EQ(u16_at(plain, 298), float_to_half(pixel_spread_angle(exact, 1.0f, 256)));

    camera.resolution = {1920, 1080};
    profile.lens.distortion.k1 = -0.05f;
    GPUCamera wide = packed(camera, profile);
    float degrees = wide.fov() * 180.0f / kPi;
    // The tolerance has to cover the half: 64.35 degrees is about 1.123 radians, where halves are
    // 2^-10 apart, so rounding alone can shift the result by about 0.028 degrees.
    EXPECT_NEAR(degrees, 64.35f, 0.05f);
    // This expected value starts from the rounded angle, and the stored spread is itself a half
    // with a relative error of up to 2^-11, about 0.0005. Hence a relative tolerance instead of
    // equality.
    float spread = pixel_spread_angle(wide.fov(), 1920.0f / 1080.0f, 1080);
    EXPECT_NEAR(wide.pixel_spread(), spread, spread * 1e-3f);
}

TEST_F(GPUCameraTest, oversized_sensor_rows_report_and_keep_the_low_bits) {
    CaptureLogger log;
    GPUCamera c{};
    // Set first because it shares the word at 368 with the sensor rows: the excess bit of the row
    // count must not reach it.
    c.set_exposure_compensation(1.5f);
    c.set_sensor_resolution_y(70000);
    EXPECT_TRUE(log.only(test::assert_line(
        "set_sensor_resolution_y: 70000 photosite rows does not fit the 16 bit slot.")));
    // 70000 - 65536 = 4464: the low 16 bits are kept after the message, and the value is not
    // limited to 65535.
    EXPECT_EQ(c.sensor_resolution_y(), 4464u);
    EXPECT_EQ(c.exposure_compensation(), 1.5f);
}

// The matrices must match what a reader of the record would compute from its rounded halves, not
// what the original camera floats give. The test therefore reads the halves back and rebuilds the
// matrices from them.
TEST_F(GPUCameraTest, matrices_are_built_from_the_read_back_halves) {
    CameraAsset camera;
    camera.resolution = {640, 360};
    camera.nearPlane = 0.1f;
    camera.farPlane = 300.0f;
    camera.rotation = quaternion_normalize({0.1f, 0.3f, -0.2f, 0.9f});
    GPUCamera c = packed(camera, CameraProfileAsset());
    // 0.1 has no exact half: the neighbouring step is 1638 / 16384 = 0.0999755859375. A projection
    // made from the original 0.1 would differ from the one expected below.
    EXPECT_EQ(c.near_plane(), 0.0999755859375f);

    // The rounded quaternion is used as read, without normalising it again; doing so would change
    // the last bits of the rotation matrix.
    quaternion q{half_to_float(u16_at(c, 284)), half_to_float(u16_at(c, 286)), half_to_float(u16_at(c, 288)),
                 half_to_float(u16_at(c, 290))};
    float fov = half_to_float(u16_at(c, 296));
    float n = half_to_float(u16_at(c, 264));
    float f = half_to_float(u16_at(c, 266));
    // The translation is zero, so the camera position is not part of the rotation or of the
    // products built from it: these matrices work on points relative to the camera.
    float4x4 rotation = float4x4_from_trs({0.0f, 0.0f, 0.0f}, q, {1.0f, 1.0f, 1.0f});
    float4x4 projection = float4x4_perspective(fov, n, f, 640.0f / 360.0f);
    float4x4 product = float4x4_mul(rotation, projection);
    float4x4 inverse = float4x4_inverse(product);
    // Compares 16 floats bit by bit, so packing has to call the same functions with the same
    // arguments and multiply in the order rotation, then projection.
    EXPECT_EQ(std::memcmp(&c.rotation, &rotation, 64), 0);
    EXPECT_EQ(std::memcmp(&c.projection, &projection, 64), 0);
    EXPECT_EQ(std::memcmp(&c.viewProjection, &product, 64), 0);
    EXPECT_EQ(std::memcmp(&c.inverseViewProjection, &inverse, 64), 0);
    // The reciprocals of width and height are stored as full 32-bit floats, so they can be
    // compared exactly.
    EXPECT_EQ(float_at(c, 256), 1.0f / 640.0f);
    EXPECT_EQ(float_at(c, 260), 1.0f / 360.0f);

    // set_resolution leaves the matrices until update_matrices.
    c.set_resolution(360, 360);
    // The aspect in the projection is still 640 / 360 here, although the resolution is already
    // square. Whoever changes the resolution must call update_matrices before using the matrices.
    EXPECT_EQ(std::memcmp(&c.projection, &projection, 64), 0);
    c.update_matrices();
    // With an aspect of 1 the horizontal and vertical scales are equal, which shows that the new
    // resolution was taken up.
    EXPECT_EQ(c.projection.rows[0].x, c.projection.rows[1].y);
}

// The camera frame is right-handed like the world: a camera with the identity rotation at
// (0, 1, -5) looks along +z with +y up and sees world -x on the right of the image.
TEST_F(GPUCameraTest, the_identity_camera_sees_world_minus_x_on_the_right) {
    CameraAsset camera;
    // The image centre is at (80, 60), the values the sides are measured from below.
    camera.resolution = {160, 120};
    camera.position = {0.0f, 1.0f, -5.0f};
    const GPUCamera c = packed(camera, CameraProfileAsset());
    const struct {
        const char* what;
        float3 world;
        float x, y;  // expected side: -1 left / top, 0 centre, +1 right / bottom
    } cases[] = {
        {"the point looked at", {0.0f, 1.0f, 0.0f}, 0, 0},
        {"world -x", {-1.0f, 1.0f, 0.0f}, 1, 0},
        {"world +x", {1.0f, 1.0f, 0.0f}, -1, 0},
        {"world +y", {0.0f, 2.0f, 0.0f}, 0, -1},
        {"world -x and -y", {-1.0f, 0.0f, 0.0f}, 1, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const float3 p = camera_project(c, k.world);
        // z is the depth along the viewing direction, not the distance: a point one unit to the
        // side is about 5.1 away from the camera but still has depth 5.
        EXPECT_FLOAT_EQ(p.z, 5.0f);
        // Within a thousandth of a pixel of the centre counts as 0. Image y grows downwards, so a
        // point above the centre gives -1.
        const auto side = [](float v, float half) { return std::fabs(v - half) < 1e-3f ? 0.0f : (v < half ? -1.0f : 1.0f); };
        EXPECT_EQ(side(p.x, 80.0f), k.x) << p.x;
        EXPECT_EQ(side(p.y, 60.0f), k.y) << p.y;
    }
    // Exact comparisons work because the identity quaternion's components, 0 and 1, survive the
    // trip through halves unchanged.
    const float3 right = camera_right(c), up = camera_up(c), forward = camera_forward(c);
    EXPECT_EQ(right.x, -1.0f);
    EXPECT_EQ(up.y, 1.0f);
    EXPECT_EQ(forward.z, 1.0f);
}

// For a turned camera: the frame stays right-handed (forward x up = right), a pixel's direction
// projects back onto that pixel at any depth, and the record's projection matrix applied to the
// view (-l.x, l.y, -l.z), as the raster programs apply it, lands on the same image point.
TEST_F(GPUCameraTest, pixel_directions_projection_and_the_raster_matrices_agree) {
    CameraAsset camera;
    // Width and height differ so that a missing or inverted aspect would show.
    camera.resolution = {200, 90};
    camera.position = {0.5f, 2.0f, -3.0f};
    // No component is zero, so a swapped axis or a wrong sign cannot hide behind a symmetric
    // rotation.
    camera.rotation = quaternion_normalize({0.1f, 0.3f, -0.2f, 0.9f});
    const GPUCamera c = packed(camera, CameraProfileAsset());
    const float3 right = camera_right(c), up = camera_up(c), forward = camera_forward(c);
    const float3 cross{forward.y * up.z - forward.z * up.y, forward.z * up.x - forward.x * up.z,
                       forward.x * up.y - forward.y * up.x};
    EXPECT_NEAR(cross.x, right.x, 1e-5f);
    EXPECT_NEAR(cross.y, right.y, 1e-5f);
    EXPECT_NEAR(cross.z, right.z, 1e-5f);
    const float4x4& r = c.rotation;
    // Three off-centre positions near the image's edges and the exact centre (100, 45). The
    // coordinates are continuous: the middle of the first pixel is (0.5, 0.5).
    for (const float2 pixel : {float2(0.5f, 0.5f), float2(199.5f, 10.5f), float2(37.25f, 88.75f), float2(100.0f, 45.0f)})
        for (float depth : {0.5f, 7.0f}) {
            SCOPED_TRACE(testing::Message() << pixel.x << ", " << pixel.y << " at " << depth);
            // The direction has a view depth of 1 rather than a length of 1. Multiplying it by
            // depth therefore gives a point whose projected z is depth, also near the corners.
            const float3 world = c.position + camera_pixel_direction(c, pixel) * depth;
            const float3 p = camera_project(c, world);
            EXPECT_NEAR(p.x, pixel.x, 2e-3f);
            EXPECT_NEAR(p.y, pixel.y, 2e-3f);
            EXPECT_NEAR(p.z, depth, 1e-4f * depth);
            const float3 d = world - c.position;
            // The dot products with the rows of the rotation matrix express the offset from the
            // camera in the camera's own axes.
            const float3 l{float3_dot(d, float3(r.rows[0].x, r.rows[0].y, r.rows[0].z)),
                           float3_dot(d, float3(r.rows[1].x, r.rows[1].y, r.rows[1].z)),
                           float3_dot(d, float3(r.rows[2].x, r.rows[2].y, r.rows[2].z))};
            // The vector stands on the left of the matrix. x is negated because local +x lies on
            // the left of the image, and z because points in front have positive local z but
            // negative z in the projection's view space.
            const float4 clip = float4_mul_float4x4(float4(-l.x, l.y, -l.z, 1.0f), c.projection);
            // Maps clip space from -1..1 to pixels: x = 0 gives 100, half of 200. The next line
            // flips y, so clip y = +1 is row 0 and clip y = -1 is row 90.
            EXPECT_NEAR((clip.x / clip.w + 1.0f) * 0.5f * 200.0f, pixel.x, 2e-3f);
            EXPECT_NEAR((1.0f - clip.y / clip.w) * 0.5f * 90.0f, pixel.y, 2e-3f);
        }
}

// A half whose five exponent bits are all set is an infinity or NaN. The largest finite one,
// 65504, is 0x7BFF and passes.
bool half_is_finite(uint16_t h) { return (h & 0x7C00u) != 0x7C00u; }

// Each case spoils one part of a default camera. The record must stay finite, near must stay below
// far, and a single warning must name the bad value and the one used in its place.
TEST_F(GPUCameraTest, degenerate_values_pack_finite_with_one_warning_naming_the_values) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct BadCase {
        const char* name;
        std::function<void(CameraAsset&)> setup;
        const char* said;  // what the line says after "Camera 0000000000001234: "
    };
    // Halves are 2^-8 apart at 5, so equal planes become 5 and 5.00391. At the top they are 32
    // apart and far cannot go above 65504, so near moves down to 65472 instead. That case needs
    // three repairs, which are joined by semicolons in one line.
    const std::vector<BadCase> cases = {
        {"far 1e6", [](CameraAsset& c) { c.farPlane = 1e6f; },
         "farPlane 1e+06 is above the largest half float, 65504 is used."},
        {"far 70000", [](CameraAsset& c) { c.farPlane = 70000.0f; },
         "farPlane 70000 is above the largest half float, 65504 is used."},
        {"near 1e-6", [](CameraAsset& c) { c.nearPlane = 1e-6f; },
         "nearPlane 1e-06 is below the smallest normal half float, 6.10352e-05 is used."},
        {"near 0", [](CameraAsset& c) { c.nearPlane = 0.0f; },
         "nearPlane 0 is not above 0, 6.10352e-05 (the smallest normal half float) is used: the camera draws from "
         "that view depth on."},
        {"near -1", [](CameraAsset& c) { c.nearPlane = -1.0f; },
         "nearPlane -1 is not above 0, 6.10352e-05 (the smallest normal half float) is used: the camera draws from "
         "that view depth on."},
        {"near equals far", [](CameraAsset& c) { c.nearPlane = c.farPlane = 5.0f; },
         "nearPlane 5 is not below farPlane 5 as half floats, 5 and 5.00391 are used: the camera draws only the "
         "background."},
        {"near above far", [](CameraAsset& c) { c.nearPlane = 70000.0f, c.farPlane = 80000.0f; },
         "nearPlane 70000 is above the largest half float, 65504 is used; farPlane 80000 is above the largest half "
         "float, 65504 is used; nearPlane 65504 is not below farPlane 65504 as half floats, 65472 and 65504 are used: "
         "the camera draws only the background."},
        {"NaN near", [nan](CameraAsset& c) { c.nearPlane = nan; }, "nearPlane is not a number, 0.1 is used."},
        {"NaN position", [nan](CameraAsset& c) { c.position.y = nan; }, "position.y nan is not finite, 0 is used."},
        {"NaN rotation", [nan](CameraAsset& c) { c.rotation.w = nan; },
         "rotation (0, 0, 0, nan) is not finite, (0, 0, 0, 1) is used."},
        {"0 x 0", [](CameraAsset& c) { c.resolution = {0, 0}; },
         "resolution 0 x 0 has no pixel, its matrices take an aspect of 1."},
    };
    for (const BadCase& t : cases) {
        SCOPED_TRACE(t.name);
        CaptureLogger log;
        CameraAsset camera;
        // Appears in the warning as 16 hexadecimal digits, 0000000000001234, which the expected
        // prefix relies on.
        camera.uuid = 0x1234;
        t.setup(camera);
        GPUCamera c = packed(camera, CameraProfileAsset());
        const float* floats = reinterpret_cast<const float*>(&c);
        // Bytes 0 to 263, ending with the reciprocals of width and height at 256 and 260. For the
        // 0 x 0 image these must be finite as well.
        for (int i = 0; i < 66; ++i) EXPECT_TRUE(std::isfinite(floats[i])) << "float " << i;
        // Starts again at byte 272: floats 66 and 67 are the near and far halves and the packed
        // resolution, whose bits mean nothing as a 32-bit float.
        for (int i = 68; i < 71; ++i) EXPECT_TRUE(std::isfinite(floats[i])) << "float " << i;
        for (int i = 76; i < 80; ++i) EXPECT_TRUE(std::isfinite(floats[i])) << "float " << i;
        // These offsets hold two halves per word and so need the 16-bit check: near, far, the four
        // rotation components, the field of view and the pixel spread.
        for (size_t off : {264, 266, 284, 286, 288, 290, 296, 298}) EXPECT_TRUE(half_is_finite(u16_at(c, off))) << off;
        // Compared after rounding to halves, because two planes that differ as floats can still
        // fall on the same half.
        EXPECT_LT(c.near_plane(), c.far_plane());
        EXPECT_GE(c.near_plane(), kMinNormalHalf);
        auto lines = log.take();
        // One line per packing, even when several values were replaced.
        ASSERT_EQ(lines.size(), 1u);
        const std::string expected = std::string("[WARNING][GPUCamera] Camera 0000000000001234: ") + t.said;
        EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
    }
    // A sound camera packs without a message, and so does a bad one packed without its report.
    CaptureLogger log;
    packed(CameraAsset(), CameraProfileAsset());
    CameraAsset far;
    far.farPlane = 1e6f;
    GPUCamera quiet;
    // Turning off the report silences the message but not the repair: far still becomes 65504.
    pack_gpu_camera(far, CameraProfileAsset(), quiet, /* report= */ false);
    EXPECT_EQ(quiet.far_plane(), kMaxHalf);
    EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace qel
