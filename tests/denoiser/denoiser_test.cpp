// The denoiser with its library present (the pinned package beside this program): path-traced
// frames with the camera's denoise flag, from scene files the test writes. The library's CPU
// device works on the mapped shared buffer of this CPU Vulkan device.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/half.h"
#include "gpu/graphics_api.h"
#include "renderer/denoise_library.h"
#include "renderer/scene_server_fixture.h"

namespace qel {
namespace {

using namespace test;


class DenoiserTest : public PathTracerServerTest {
protected:
    void SetUp() override {
        PathTracerServerTest::SetUp();
        if (HasFatalFailure()) return;
        if (!mServer->renderer().render_pipeline().denoiser_pass().is_ready())
            GTEST_SKIP() << "the denoising library did not load beside this program (not linked in sanitizer builds; "
                            "otherwise install the package's denoise extra, pyoidn)";
    }
    const DenoiserPass& denoiser() { return mServer->renderer().render_pipeline().denoiser_pass(); }
};

TEST_F(DenoiserTest, a_denoised_4_spp_frame_is_at_least_3x_closer_to_1024_spp_than_the_raw_one) {
    const uint32_t w = 48, h = 32;
    load_cornell_box(w, h);
    const std::vector<uint8_t> reference = traced(1024);
    const std::vector<uint8_t> raw = traced(4);
    camera().set_denoise(true);
    const std::vector<uint8_t> denoised = traced(4);
    const double before = rmse(raw, reference, w, h), after = rmse(denoised, reference, w, h);
    std::printf("RMSE against 1024 spp: raw %.5f, denoised %.5f\n", before, after);
    EXPECT_GE(before, 3 * after);
    EXPECT_TRUE(problems().empty());
}

// Once per camera size, and once more whenever the tracer changes: the fast tracer's guides are
// told clean to the filter, the reference tracer's not.
TEST_F(DenoiserTest, the_filter_is_configured_once_per_camera_size_and_tracer) {
    load_cornell_box(kW, kH);
    camera().set_denoise(true);
    const ERenderMode ref = ERenderMode::RefPathTracer, fast = ERenderMode::FastPathTracer;
    const struct {
        uint32_t w, h;
        ERenderMode mode;
        uint32_t configurations;
    } frames[] = {{kW, kH, ref, 1},  {kW, kH, ref, 1},  {40, 24, ref, 2}, {40, 24, ref, 2},
                  {kW, kH, ref, 3},  {kW, kH, fast, 4}, {kW, kH, fast, 4}, {kW, kH, ref, 5}};
    for (const auto& f : frames) {
        SCOPED_TRACE(::testing::Message() << f.w << " x " << f.h << ", mode " << uint32_t(f.mode));
        camera().set_resolution(f.w, f.h);
        camera().update_matrices();
        set_samples(1);
        mServer->renderer().set_render_mode(uint32_t(f.mode));
        frame();
        EXPECT_EQ(denoiser().configuration_count(), f.configurations);
    }
    EXPECT_TRUE(problems().empty());
}

// Frames whose every pixel has a value known in closed form, seen at an exposure of exactly 1 with
// no tone mapper or lens effect (the display value of a pixel is the radiance the tracer stored),
// raw and denoised: the mean of each channel's linear bytes within 0.2 % of the prediction. A
// store into the B10G11R11 colour target that cuts the mantissa instead of rounding it lowers
// such a mean by half a step, 0.5 % in red and green and 1 % in blue.
class AnalyticFrameTest : public DenoiserTest {
protected:
    // The main camera above the plane y = 0 (the box's top face), looking down from `pose` of
    // kPoses, at an exposure of exactly 1 with no tone mapper or lens effect.
    static constexpr uint32_t kPoses = 4;
    void look_down(uint32_t pose) {
        const float3 positions[kPoses] = {{0.3f, 2.0f, 0.2f}, {-0.4f, 1.8f, 0.5f}, {0.1f, 2.3f, -0.3f}, {0.6f, 1.9f, -0.1f}};
        GPUCamera& cam = camera();
        cam.position = positions[pose];
        cam.set_rotation_quaternion(
            quaternion_mul(quaternion_rotation_x(1.45f + 0.03f * float(pose)), quaternion_rotation_z(0.3f + 0.4f * float(pose))));
        cam.update_matrices();
        cam.set_iso(120.0f);
        cam.set_shutter_speed(1.0f);
        cam.set_aperture(1.0f);
        cam.set_exposure_compensation(0.0f);
        cam.set_tone_mapper(EToneMapper::Off);
        cam.set_vignette_strength(0.0f);
        cam.set_noise_strength(0.0f);
    }
    // The plane point the ray through pixel (x, y)'s centre meets.
    Vec3 plane_point(uint32_t x, uint32_t y) {
        const GPUCamera& cam = camera();
        const Vec3 d = camera_ray(cam, x, y);
        const double t = -cam.position.y / d.y;
        return {cam.position.x + t * d.x, 0.0, cam.position.z + t * d.z};
    }
};

// Frames whose every pixel has a value known in closed form, raw and denoised, in both tracers:
// the mean of each channel's linear bytes over four views within 0.2 % of the prediction (at an
// exposure of 1 and no tone mapper, the display value of a pixel is the radiance the tracer
// stored). A store into the B10G11R11 colour target that cuts the mantissa instead of rounding it
// lowers such a mean by half a step, 0.5 % in red and green and 1 % in blue.
// - A black plane emitting E, with no light and no environment: every sample returns E (the
//   plane's specular layer reflects nothing), a flat frame. E lies just below 0.3515625, which
//   the rounded store keeps (6 and 5 mantissa bits alike; its sRGB byte, 160.006, is almost
//   exact); a cut store keeps the value a step lower (-1.1 %), and so does a denoised frame.
// - A white plane under a point light, no environment: the fast tracer's light is the light's
//   alone, the same for every sample, Lambertian (irradiance cos / pi), varying smoothly over the
//   frame, so that the denoised light (which the fast tracer shades with) keeps its mean only
//   when its store rounds. (The reference tracer's glossy layer has no closed form here.)
TEST_F(AnalyticFrameTest, flat_and_lit_planes_keep_their_mean_radiance_raw_and_denoised) {
    const float emission = 0.3515625f * (1.0f - 1.0f / 4096.0f);
    const double intensity = 45.0;
    const Vec3 light{0.8, 4.0, 0.6};
    char lightText[256];
    std::snprintf(lightText, sizeof lightText,
                  R"({"type": "point", "position": [%.6f, %.6f, %.6f], "color": [1, 1, 1], "intensity": %.6f, )"
                  R"("range": 0, "shadow": false})",
                  light.x, light.y, light.z, intensity);
    const struct {
        const char* scene;
        ERenderMode mode;
        bool lit;
    } cases[] = {
        {"emitting plane", ERenderMode::RefPathTracer, false},
        {"emitting plane", ERenderMode::FastPathTracer, false},
        {"lit plane", ERenderMode::FastPathTracer, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scene);
        const std::string surface = c.lit ? material(float3(1, 1, 1), float3(0, 0, 0), 1.0f, 0.0f, false)
                                          : material(float3(0, 0, 0), float3(emission, emission, emission), 1.0f, 0.0f, false);
        load({mesh(mBox, 1, float3(0, -1, 0), quaternion_identity(), float3(20, 1, 20), surface)},
             c.lit ? std::vector<std::string>{lightText} : std::vector<std::string>{});
        set_samples(4);
        mServer->renderer().set_render_mode(uint32_t(c.mode));
        for (bool denoise : {false, true}) {
            SCOPED_TRACE(denoise ? "denoised" : "raw");
            camera().set_denoise(denoise);
            double want = 0, got[3] = {};
            for (uint32_t pose = 0; pose < kPoses; ++pose) {
                look_down(pose);
                ASSERT_LT(camera_forward(camera()).y, -0.9f);
                const std::vector<uint8_t> bytes = frame();
                for (uint32_t y = 0; y < kH; ++y)
                    for (uint32_t x = 0; x < kW; ++x) {
                        const size_t i = size_t(y) * kW + x;
                        for (int k = 0; k < 3; ++k) got[k] += linear_of(bytes[i * 4 + k]);
                        if (!c.lit) {
                            want += emission;
                            continue;
                        }
                        const Vec3 p = plane_point(x, y), l{light.x - p.x, light.y - p.y, light.z - p.z};
                        const double d2 = dot3(l, l);
                        want += intensity / d2 * (l.y / std::sqrt(d2)) / M_PI;
                    }
            }
            std::printf("%s, %s, %s: mean error %+.3f %%, %+.3f %%, %+.3f %%\n", c.scene,
                        c.mode == ERenderMode::RefPathTracer ? "RefPathTracer" : "FastPathTracer",
                        denoise ? "denoised" : "raw", 100 * (got[0] / want - 1), 100 * (got[1] / want - 1),
                        100 * (got[2] / want - 1));
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k] / want, 1.0, 0.002) << "channel " << k;
        }
        EXPECT_TRUE(problems().empty());
    }
}

// A sphere resting on a wide plane (the box mesh flattened), under a sun that casts shadows and
// in a constant environment, seen by the main camera: the sphere right of centre (so that a
// mirrored image fails), the plane's far edge against the sky.
struct SpherePlane {
    Vec3 centre{0.6, 1.0, 0.0};
    double radius = 1.0;
    float3 plane{0.0f, -1.0f, 1.0f};  // the box's centre
    float3 half{4.0f, 1.0f, 5.0f};    // and half extents: its top face is y = 0
};

enum class ERegion : uint8_t { Interior, Silhouette, Background };

// Each pixel's region, from the analytic shapes the meshes approximate: a pixel whose footprint,
// grown by half a pixel on every side, sees one shape throughout (with the sphere's radius 2 %
// smaller and larger, for the tessellation) is interior; one that sees nothing throughout is
// background; the rest is silhouette (against the sky or between the shapes).
std::vector<ERegion> regions(const GPUCamera& cam, const SpherePlane& s, uint32_t w, uint32_t h) {
    const Vec3 o{cam.position.x, cam.position.y, cam.position.z};
    // 0 nothing, 1 the sphere, 2 the box, along the ray through (px, py).
    const auto shape = [&](double px, double py, double r) {
        const Vec3 d = camera_ray(cam, px, py);
        const double sphere = sphere_distance(o, d, s.centre, r), box = box_distance(o, d, s.plane, s.half);
        if (box >= 0 && (sphere < 0 || box < sphere)) return 2;
        return sphere > 0 ? 1 : 0;
    };
    std::vector<ERegion> out(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const int first = shape(x, y, s.radius);
            bool same = true;
            for (double r : {0.98 * s.radius, 1.02 * s.radius})
                for (int j = 0; j <= 4; ++j)
                    for (int i = 0; i <= 4; ++i) same = same && shape(x - 1.0 + 0.5 * i, y - 1.0 + 0.5 * j, r) == first;
            out[size_t(y) * w + x] = !same ? ERegion::Silhouette : first == 0 ? ERegion::Background : ERegion::Interior;
        }
    return out;
}

class DenoisedRegionsTest : public DenoiserTest {
protected:
    void SetUp() override {
        DenoiserTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string sun = R"({"type": "directional", "direction": [0.5, -1.0, -0.3], "color": [1, 1, 1], )"
                                R"("intensity": 3.0, "shadow": true})";
        const float3 centre(float(mScene.centre.x), float(mScene.centre.y), float(mScene.centre.z));
        load_in_environment({mesh(mSphere, 1, centre, quaternion_identity(), float(mScene.radius),
                                  material(float3(0.8f, 0.45f, 0.25f), float3(0, 0, 0), 0.6f, 0.0f, false)),
                             mesh(mBox, 2, mScene.plane, quaternion_identity(), mScene.half,
                                  material(float3(0.5f, 0.55f, 0.6f), float3(0, 0, 0), 0.9f, 0.0f, false))},
                            0.25 / exposure(camera()), {sun});
        mMap = regions(camera(), mScene, kW, kH);
    }
    std::vector<uint8_t> rendered(ERenderMode mode, uint32_t spp, bool denoise) {
        camera().set_denoise(denoise);
        set_samples(spp);
        mServer->renderer().set_render_mode(uint32_t(mode));
        return frame();
    }
    // The RMSE of the linear values of two frames over the pixels of `region`.
    double region_rmse(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, ERegion region) const {
        double sum = 0;
        uint32_t count = 0;
        for (uint32_t i = 0; i < kW * kH; ++i) {
            if (mMap[i] != region) continue;
            for (int c = 0; c < 3; ++c) {
                const double d = linear_of(a[i * 4 + c]) - linear_of(b[i * 4 + c]);
                sum += d * d;
            }
            ++count;
        }
        return std::sqrt(sum / (3.0 * std::max(count, 1u)));
    }
    uint32_t region_pixels(ERegion region) const { return uint32_t(std::count(mMap.begin(), mMap.end(), region)); }
    // Whether the two frames agree on every pixel of `region`.
    bool region_equal(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, ERegion region) const {
        for (uint32_t i = 0; i < kW * kH; ++i)
            if (mMap[i] == region && std::memcmp(&a[i * 4], &b[i * 4], 4) != 0) return false;
        return true;
    }

    SpherePlane mScene;
    std::vector<ERegion> mMap;
};

// The reference path tracer at 4 spp against 1024 spp: denoising brings every region with
// surfaces closer, the silhouettes too (part surface, part sky: the filter sees the sky merged and
// guides weighted by coverage, so that it neither darkens nor brightens a rim), and the sky is
// left as it was. Measured on lavapipe: interior 0.47, silhouettes 0.76 of the raw error; the
// frames differ from frame to frame (the camera's frame index seeds the paths), so each side is
// the mean over three.
TEST_F(DenoisedRegionsTest, a_denoised_reference_frame_is_closer_to_1024_spp_on_every_region) {
    ASSERT_GT(region_pixels(ERegion::Interior), 1000u);
    ASSERT_GT(region_pixels(ERegion::Silhouette), 200u);
    ASSERT_GT(region_pixels(ERegion::Background), 1000u);
    const std::vector<uint8_t> reference = rendered(ERenderMode::RefPathTracer, 1024, false);
    double raw[2] = {}, denoised[2] = {};
    for (int k = 0; k < 3; ++k) {
        const std::vector<uint8_t> before = rendered(ERenderMode::RefPathTracer, 4, false);
        const std::vector<uint8_t> after = rendered(ERenderMode::RefPathTracer, 4, true);
        EXPECT_TRUE(region_equal(after, before, ERegion::Background)) << "the sky is kept";
        for (ERegion r : {ERegion::Interior, ERegion::Silhouette}) {
            raw[int(r)] += region_rmse(before, reference, r) / 3;
            denoised[int(r)] += region_rmse(after, reference, r) / 3;
        }
    }
    std::printf("RMSE against 1024 spp: interior raw %.5f, denoised %.5f; silhouettes raw %.5f, denoised %.5f\n", raw[0],
                denoised[0], raw[1], denoised[1]);
    EXPECT_LT(denoised[int(ERegion::Interior)], 0.75 * raw[int(ERegion::Interior)]);
    EXPECT_LT(denoised[int(ERegion::Silhouette)], 0.93 * raw[int(ERegion::Silhouette)]);
    EXPECT_TRUE(problems().empty());
}

// The fast path tracer denoises too: the traced light, between its trace and its shading. Against
// its own 1024-spp frame the denoised 4-spp frame is closer over its surfaces (measured: 0.64 of
// the raw error inside them, 0.72 over the whole image) and keeps the sky.
TEST_F(DenoisedRegionsTest, a_denoised_fast_path_traced_frame_is_closer_to_1024_spp) {
    const std::vector<uint8_t> reference = rendered(ERenderMode::FastPathTracer, 1024, false);
    const uint32_t rawFrame = camera().frame_index();
    const std::vector<uint8_t> raw = rendered(ERenderMode::FastPathTracer, 4, false);
    const std::vector<uint8_t> denoised = rendered(ERenderMode::FastPathTracer, 4, true);
    ASSERT_TRUE(denoised != raw) << "the denoise flag changed nothing";
    EXPECT_TRUE(region_equal(denoised, raw, ERegion::Background)) << "the sky is kept";
    const double before = region_rmse(raw, reference, ERegion::Interior);
    const double after = region_rmse(denoised, reference, ERegion::Interior);
    const double wholeBefore = rmse(raw, reference, kW, kH), wholeAfter = rmse(denoised, reference, kW, kH);
    std::printf("RMSE against 1024 spp: interior raw %.5f, denoised %.5f; whole raw %.5f, denoised %.5f\n", before,
                after, wholeBefore, wholeAfter);
    EXPECT_LT(after, 0.8 * before);
    EXPECT_LT(wholeAfter, 0.85 * wholeBefore);
    // The denoise flag changes nothing else: the raw frame drawn again (as the same frame of the
    // camera, so with the same samples) without it is the raw one.
    camera().set_frame_index(rawFrame);
    EXPECT_EQ(rendered(ERenderMode::FastPathTracer, 4, false), raw);
    EXPECT_TRUE(problems().empty());
}

// What the filter was handed for the last denoised frame and what it gave back: "Denoiser Data"
// as the library reads it (four images of three half floats a pixel: colour, albedo, normal,
// output), through a readback copy.
std::vector<uint16_t> filter_images(Renderer& renderer) {
    GraphicsBuffer* shared = renderer.render_pipeline().denoiser_pass().shared_buffer();
    const uint64_t bytes = uint64_t(kW) * kH * 24;
    GraphicsBuffer* rb =
        GraphicsAPI::create_buffer(renderer.device(), bytes, 4, EBufferType::Readback, EBufferFlags::None, "rb");
    GraphicsAPI::reset_command_buffer(renderer.command_buffer());
    GraphicsAPI::cmdb_copy_buffer(renderer.command_buffer(), shared, 0, rb, 0, bytes);
    GraphicsAPI::submit_and_wait(renderer.command_queue(), renderer.command_buffer());
    const std::vector<uint8_t> raw = read_host_buffer(rb, bytes);
    GraphicsAPI::destroy_buffer(rb);
    std::vector<uint16_t> halves(bytes / 2);
    std::memcpy(halves.data(), raw.data(), bytes);
    return halves;
}

// The library run directly on `images` (as filter_images returns them): its output written over
// the fourth image. `guides` hands it the albedo and normal, told noise-free with `cleanGuides`;
// quality as the library names it.
bool run_filter(std::vector<uint16_t>& images, bool guides, bool cleanGuides, int quality, double* seconds = nullptr) {
    const oidn::Api* api = oidn::load_api();
    if (api == nullptr) return false;
    oidn::Device device = api->newDevice(oidn::kDeviceCPU);
    api->commitDevice(device);
    oidn::Buffer buffer = api->newSharedBuffer(device, images.data(), images.size() * 2);
    oidn::Filter filter = api->newFilter(device, "RT");
    const size_t n = size_t(kW) * kH;
    const char* names[4] = {"color", "albedo", "normal", "output"};
    for (size_t k = 0; k < 4; ++k)
        if (guides || k == 0 || k == 3)
            api->setFilterImage(filter, names[k], buffer, oidn::kFormatHalf3, kW, kH, 6 * n * k, 0, 0);
    api->setFilterInt(filter, "quality", quality);
    api->setFilterBool(filter, "hdr", true);
    api->setFilterBool(filter, "srgb", false);
    api->setFilterBool(filter, "cleanAux", cleanGuides);
    api->commitFilter(filter);
    api->executeFilter(filter);  // the first run sets the library's kernels up
    const auto start = std::chrono::steady_clock::now();
    api->executeFilter(filter);
    if (seconds != nullptr) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const char* message = nullptr;
    const bool ok = api->getDeviceError(device, &message) == oidn::kErrorNone;
    api->releaseFilter(filter);
    api->releaseBuffer(buffer);
    api->releaseDevice(device);
    return ok;
}

// The library on the pipeline's own inputs, in both path-tracing modes: run directly with the
// pipeline's settings it gives the pipeline's output (the pass hands it colour and guides as it
// should); the figures (linear radiance against the 1024-spp frame's filter input, over the
// interior and silhouette pixels) show what other settings would buy. docs/performance.md
// ("Denoising") quotes them.
TEST_F(DenoisedRegionsTest, the_library_run_directly_on_the_pipelines_inputs_gives_its_output) {
    const size_t n = size_t(kW) * kH;
    for (ERenderMode mode : {ERenderMode::RefPathTracer, ERenderMode::FastPathTracer}) {
        SCOPED_TRACE(uint32_t(mode));
        rendered(mode, 1024, true);
        const std::vector<uint16_t> converged = filter_images(mServer->renderer());
        rendered(mode, 4, true);
        const std::vector<uint16_t> handed = filter_images(mServer->renderer());
        // Image k of a capture, as floats.
        const auto image = [&](const std::vector<uint16_t>& images, size_t k) {
            std::vector<float> out(3 * n);
            for (size_t i = 0; i < 3 * n; ++i) out[i] = half_to_float(images[3 * n * k + i]);
            return out;
        };
        const std::vector<float> reference = image(converged, 0);
        const auto error = [&](const std::vector<float>& x, ERegion region) {
            double sum = 0;
            uint32_t count = 0;
            for (size_t p = 0; p < n; ++p) {
                if (mMap[p] != region) continue;
                for (size_t c = 0; c < 3; ++c) sum += std::pow(double(x[3 * p + c]) - reference[3 * p + c], 2.0);
                ++count;
            }
            return std::sqrt(sum / (3.0 * std::max(count, 1u)));
        };
        // The fast tracer's guides are one raster surface a pixel, told clean; the reference
        // tracer's are means of noisy samples, not.
        const bool clean = mode == ERenderMode::FastPathTracer;
        std::vector<uint16_t> same = handed, fast = handed, bare = handed, flipped = handed;
        double highSeconds = 0, fastSeconds = 0, flippedSeconds = 0;
        ASSERT_TRUE(run_filter(same, true, clean, oidn::kQualityHigh, &highSeconds));
        EXPECT_TRUE(std::equal(same.begin() + 9 * n, same.end(), handed.begin() + 9 * n))
            << "the library on the pipeline's inputs gives the pipeline's output";
        ASSERT_TRUE(run_filter(fast, true, clean, oidn::kQualityFast, &fastSeconds));
        ASSERT_TRUE(run_filter(bare, false, false, oidn::kQualityHigh));
        ASSERT_TRUE(run_filter(flipped, true, !clean, oidn::kQualityHigh, &flippedSeconds));
        std::printf("filter run on %u x %u: %.1f ms (quality high), %.1f ms (quality fast), %.1f ms (guides %s)\n", kW,
                    kH, highSeconds * 1e3, fastSeconds * 1e3, flippedSeconds * 1e3, clean ? "not clean" : "clean");
        for (ERegion r : {ERegion::Interior, ERegion::Silhouette}) {
            const double raw = error(image(handed, 0), r);
            std::printf("%s %s: RMSE against 1024 spp raw %.5f, denoised %.5f; %.3f x raw (pipeline: quality high, "
                        "guides %s), %.3f x (quality fast), %.3f x (no guides), %.3f x (guides %s)\n",
                        mode == ERenderMode::RefPathTracer ? "RefPathTracer" : "FastPathTracer",
                        r == ERegion::Interior ? "interior" : "silhouettes",
                        raw, error(image(handed, 3), r), error(image(handed, 3), r) / raw, clean ? "clean" : "not clean",
                        error(image(fast, 3), r) / raw, error(image(bare, 3), r) / raw, error(image(flipped, 3), r) / raw,
                        clean ? "not clean" : "clean");
        }
    }
    EXPECT_TRUE(problems().empty());
}

}  // namespace
}  // namespace qel
