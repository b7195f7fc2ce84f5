// The reference path tracer with a stand-in denoising library beside this program
// (support/stand_in_denoise_library.cpp), loaded through the same run-time path as the real one:
// - when the library's filter fails, the error is read and logged and the frame shows the traced
//   image (never the output the library left behind);
// - when it passes the colour through, the test reads the traced colour at the precision of the
//   colour target (before the output's further storage and 8-bit read-back round it) and compares
//   it region by region with an independent path tracer of the same BRDF.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "renderer/scene_server_fixture.h"

namespace qel {
namespace {

using namespace test;

class StandInDenoiserTest : public PathTracerServerTest {
protected:
    void SetUp() override {
        PathTracerServerTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(mServer->renderer().render_pipeline().denoiser_pass().is_ready())
            << "the stand-in denoising library was not loaded from beside this program";
        // The renderer opened it already: this finds the same copy.
        mLibrary = dlopen(QEL_STAND_IN_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(mLibrary, nullptr) << dlerror();
        mSetFailing = reinterpret_cast<void (*)(bool)>(dlsym(mLibrary, "qelStandInSetFailing"));
        mColor = reinterpret_cast<const float* (*)(size_t*, size_t*)>(dlsym(mLibrary, "qelStandInColor"));
        ASSERT_TRUE(mSetFailing != nullptr && mColor != nullptr);
        mSetFailing(true);
    }
    void TearDown() override {
        if (mLibrary != nullptr) dlclose(mLibrary);
        PathTracerServerTest::TearDown();
    }
    // The traced colour (radiance, w x h x 3, row 0 at the top) of a frame of `spp` samples, as the
    // colour target held it before denoising.
    std::vector<float> traced_color(uint32_t spp, uint32_t w, uint32_t h) {
        mSetFailing(false);
        camera().set_denoise(true);
        traced(spp);
        size_t width = 0, height = 0;
        const float* color = mColor(&width, &height);
        EXPECT_EQ(width, w);
        EXPECT_EQ(height, h);
        if (width != w || height != h || color == nullptr) return {};
        // The colour target (B10G11R11: 6 mantissa bits in red and green, 5 in blue) holds the
        // traced colour rounded to nearest (the tracer rounds before it stores), so region means
        // keep no rounding bias.
        return std::vector<float>(color, color + size_t(w) * h * 3);
    }

    // What was logged since the last call, but information lines: problems() and the warnings.
    std::vector<std::string> reports() {
        std::vector<std::string> out;
        for (const std::string& line : mLog.take())
            if (line.rfind("[INFO]", 0) != 0) out.push_back(line);
        return out;
    }

    void* mLibrary = nullptr;
    void (*mSetFailing)(bool) = nullptr;
    const float* (*mColor)(size_t*, size_t*) = nullptr;
};

TEST_F(StandInDenoiserTest, a_failed_filter_execution_is_logged_and_leaves_the_traced_image) {
    // A scene whose light needs no bounce (direct light on a plane), each frame drawn as the
    // camera's first, so with the same samples: the frames repeat.
    const std::string light = R"({"type": "directional", "direction": [0.3, -1.0, 0.4], "color": [1, 1, 1], "intensity": 1.0})";
    load({mesh(mBox, 1, float3(0, -1, 2), quaternion_identity(), float3(6, 1, 8),
               material(float3(0.6f, 0.5f, 0.4f), float3(0, 0, 0), 0.8f, 0.0f, false))},
         {light});
    const uint32_t first = camera().frame_index();
    const std::vector<uint8_t> off = traced(4);
    ASSERT_TRUE(problems().empty());
    camera().set_denoise(true);
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        camera().set_frame_index(first);
        EXPECT_EQ(traced(4), off);
        // The library's error, logged once per frame, and nothing else (validation included).
        const std::vector<std::string> log = problems();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find("Filter execution failed (error 1): the filter could not run"), std::string::npos) << log[0];
    }
    EXPECT_TRUE(mServer->renderer().render_pipeline().denoiser_pass().is_ready());
}

// The shared buffer costs nothing until a camera denoises: it is made at the first denoising
// camera's size, kept for smaller ones and made again for a larger one. The colour a camera hands
// the filter through a larger buffer is the one it handed through a buffer of its own size.
TEST_F(StandInDenoiserTest, the_shared_buffer_is_made_at_the_first_denoising_cameras_size_and_grown_for_a_larger_one) {
    const DenoiserPass& pass = mServer->renderer().render_pipeline().denoiser_pass();
    load_cornell_box(kW, kH, 4.0);
    traced(4);
    EXPECT_EQ(pass.shared_buffer(), nullptr) << "made before any camera denoised";
    const uint32_t first = camera().frame_index();
    const auto colour_at = [&](uint32_t w, uint32_t h) {
        camera().set_resolution(w, h);
        camera().update_matrices();
        camera().set_frame_index(first);
        return traced_color(4, w, h);
    };
    const struct {
        uint32_t w, h;
        uint64_t bufferBytes;
    } cameras[] = {{40, 24, 40 * 24 * 24}, {kW, kH, kW * kH * 24}, {40, 24, kW * kH * 24}, {kW / 2, kH, kW * kH * 24}};
    std::vector<float> small;
    for (const auto& c : cameras) {
        SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
        const std::vector<float> colour = colour_at(c.w, c.h);
        ASSERT_EQ(colour.size(), size_t(c.w) * c.h * 3);
        ASSERT_NE(pass.shared_buffer(), nullptr);
        EXPECT_EQ(pass.shared_buffer_size(), c.bufferBytes);
        if (c.w == 40 && small.empty()) small = colour;
        if (c.w == 40) {
            EXPECT_EQ(colour, small);
        }
    }
    EXPECT_EQ(reports(), std::vector<std::string>{});
}

// A camera whose images the device cannot hold in one allocation (lavapipe's largest is 2 GiB) is
// left as traced, with one warning naming it and the bytes, however often it asks; every other
// camera is warned of once too, and the buffer already made stays.
TEST_F(StandInDenoiserTest, a_camera_too_large_to_denoise_is_warned_of_once_and_the_buffer_kept) {
    DenoiserPass& pass = mServer->renderer().render_pipeline().denoiser_pass();
    ASSERT_TRUE(pass.reserve(kW, kH, /* camera= */ -1));
    GraphicsBuffer* buffer = pass.shared_buffer();
    const uint32_t side = 16384;  // 6 GiB of images
    const struct {
        int32_t camera;
        const char* name;
    } cameras[] = {{3, "Camera 3 (16384 x 16384)"}, {-1, "The main camera (16384 x 16384)"}};
    for (const auto& c : cameras) {
        SCOPED_TRACE(c.name);
        for (int call = 0; call < 2; ++call) {
            EXPECT_FALSE(pass.reserve(side, side, c.camera));
            const std::vector<std::string> log = reports();
            ASSERT_EQ(log.size(), call == 0 ? 1u : 0u);
            if (call == 0) {
                EXPECT_NE(log[0].find("[WARNING][Denoiser]"), std::string::npos) << log[0];
                EXPECT_NE(log[0].find(c.name), std::string::npos) << log[0];
                EXPECT_NE(log[0].find("6442450944 bytes"), std::string::npos) << log[0];
            }
        }
    }
    EXPECT_EQ(pass.shared_buffer(), buffer);
    EXPECT_EQ(pass.shared_buffer_size(), uint64_t(kW) * kH * 24);
}

// Every pixel of the lit box is covered and lit (walls, sphere and slab all reflect or emit every
// channel): the colour handed to the filter is the traced colour there, positive and finite in
// every channel. The sky's target is drawn only where a sample left the scene; elsewhere it holds
// whatever the transient pool left in it (NaN included), which no pixel may pick up, not even
// multiplied by a zero uncovered part.
TEST_F(StandInDenoiserTest, a_covered_pixel_hands_the_filter_its_traced_colour_whatever_the_sky_held) {
    const uint32_t w = kW, h = kH;
    load_cornell_box(w, h, 4.0);
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        const std::vector<float> engine = traced_color(1024, w, h);
        ASSERT_EQ(engine.size(), size_t(w) * h * 3);
        size_t bad = 0;
        for (float v : engine) bad += !(v > 0 && std::isfinite(v));
        EXPECT_EQ(bad, 0u) << "channels of the filter's colour that are not positive and finite";
    }
    EXPECT_TRUE(problems().empty());
}

// The reference image of the path tracer's test scene `name` from tests/renderer/mitsuba_path_reference.py
// (radiance, w x h x 3 floats, row 0 at the top), or empty when the test-only environment is missing.
std::vector<float> path_reference(const char* name, uint32_t w, uint32_t h, uint32_t spp, double emission,
                                  const std::string& sky = "") {
    char arguments[64];
    std::snprintf(arguments, sizeof arguments, "%u %.9g", spp, emission);
    return reference_script_image(QEL_PATH_REFERENCE_SCRIPT, name, w, h, arguments + (sky.empty() ? "" : " " + sky));
}

// The ratios engine / independent of the region means of a 4 x 4 grid, over the pixels `use`
// accepts; regions with fewer than 8 such pixels are left out.
template <typename Use>
std::vector<double> region_ratios(const std::vector<float>& engine, const std::vector<float>& independent, uint32_t w,
                                  uint32_t h, Use use) {
    std::vector<double> ratios;
    for (uint32_t ry = 0; ry < 4; ++ry)
        for (uint32_t rx = 0; rx < 4; ++rx) {
            double a = 0, b = 0;
            uint32_t pixels = 0;
            for (uint32_t y = ry * h / 4; y < (ry + 1) * h / 4; ++y)
                for (uint32_t x = rx * w / 4; x < (rx + 1) * w / 4; ++x) {
                    if (!use(x, y)) continue;
                    for (int c = 0; c < 3; ++c) {
                        a += engine[(size_t(y) * w + x) * 3 + c];
                        b += independent[(size_t(y) * w + x) * 3 + c];
                    }
                    ++pixels;
                }
            if (pixels >= 8) ratios.push_back(a / b);
        }
    return ratios;
}

// Side by side with an independent path tracer of the same BRDF, on a box lit by an emissive slab
// with a rough conductor sphere (asymmetric: the sphere sits right of centre and the slab behind
// the middle): the means of a 4 x 4 grid of regions agree within 2 % at 1024 spp on both sides.
// This path tracer meets the slab only along sampled directions, never by aiming at it, so the slab
// is a wide ceiling light (5 x 5 under a 7 x 7 ceiling): a small one leaves the paths that find it
// rare, and the region means a heavy tail that 1024 spp does not settle. With this light and the
// full camera (24 x 16 pixels per region) a region's mean varies by about 0.3 % from frame to frame
// on either side, far inside the 2 %.
TEST_F(StandInDenoiserTest, a_lit_box_matches_an_independent_path_tracer_region_by_region) {
    const uint32_t w = kW, h = kH, spp = 1024;
    load_cornell_box(w, h, 4.0);
    const std::vector<float> reference = path_reference("cornell", w, h, spp, emission());
    if (reference.empty()) GTEST_SKIP() << "no reference renderer: run scripts/setup_reference.sh";
    const std::vector<float> engine = traced_color(spp, w, h);
    ASSERT_FALSE(engine.empty());
    const std::vector<double> ratios = region_ratios(engine, reference, w, h, [](uint32_t, uint32_t) { return true; });
    ASSERT_EQ(ratios.size(), 16u);
    double worst = 0;
    for (size_t i = 0; i < ratios.size(); ++i) {
        worst = std::max(worst, std::fabs(ratios[i] - 1));
        EXPECT_NEAR(ratios[i], 1.0, 0.02) << "region " << i % 4 << ", " << i / 4;
    }
    std::printf("worst region of the lit box: %.2f %%\n", worst * 100);
    EXPECT_TRUE(problems().empty());
}

// The same side by side on a sphere in a constant environment (right of centre, so that a mirrored
// image cannot pass): over the sphere's pixels (away from its rim), region by region.
TEST_F(StandInDenoiserTest, a_sphere_in_a_constant_environment_matches_an_independent_path_tracer) {
    const uint32_t w = 48, h = 32, spp = 1024;
    const double level = half_to_float(float_to_half(float(0.5 / exposure(camera()))));
    const std::vector<float> reference = path_reference("sky", w, h, spp, level);
    if (reference.empty()) GTEST_SKIP() << "no reference renderer: run scripts/setup_reference.sh";
    load_in_environment({mesh(mSphere, 1, float3(0.4f, 1, 0), quaternion_identity(), 1.5f,
                              material(float3(0.8f, 0.5f, 0.3f), float3(0, 0, 0), 0.5f, 0.0f, false))},
                        level);
    camera().set_resolution(w, h);
    camera().update_matrices();
    const std::vector<float> engine = traced_color(spp, w, h);
    ASSERT_FALSE(engine.empty());
    const GPUCamera& cam = camera();
    const Vec3 o{cam.position.x, cam.position.y, cam.position.z}, centre{0.4, 1, 0};
    const std::vector<double> ratios = region_ratios(engine, reference, w, h, [&](uint32_t x, uint32_t y) {
        bool inside = true;
        for (double dy : {0.0, 1.0})
            for (double dx : {0.0, 1.0})
                inside &= sphere_distance(o, camera_ray(cam, x - 0.5 + dx, y - 0.5 + dy), centre, 1.45) > 0;
        return inside;
    });
    EXPECT_GE(ratios.size(), 4u);
    for (double ratio : ratios) EXPECT_NEAR(ratio, 1.0, 0.02);
    EXPECT_TRUE(problems().empty());
}

// The same side by side under a sky with a small bright sun (2 degrees across, 6000 times the sky's
// radiance) over a diffuse ground with a glossy ball, where the environment is sampled by its
// distribution and by the BRDF together: below the horizon (ground, ball and the ball's shadow),
// region by region, the two renderers agree within 2 % at 1024 spp. Both with a map whose table
// bins are drawn from whole and with one whose bins are split into squares by their radiance (the
// frame's table of the squares' weights).
TEST_F(StandInDenoiserTest, a_small_bright_sun_matches_an_independent_path_tracer) {
    const uint32_t w = 48, h = 32, spp = 1024;
    for (int skyWidth : {256, 1024}) {
        SCOPED_TRACE(skyWidth);
        load_sun_scene(skyWidth);
        camera().set_resolution(w, h);
        camera().update_matrices();
        const std::vector<float> reference = path_reference("sun", w, h, spp, emission(), sun_sky());
        if (reference.empty()) GTEST_SKIP() << "no reference renderer: run scripts/setup_reference.sh";
        const std::vector<float> engine = traced_color(spp, w, h);
        ASSERT_FALSE(engine.empty());
        const std::vector<double> ratios =
            region_ratios(engine, reference, w, h, [&](uint32_t, uint32_t y) { return y >= h / 2 + 1; });
        EXPECT_GE(ratios.size(), 8u);
        double worst = 0;
        for (size_t i = 0; i < ratios.size(); ++i) {
            worst = std::max(worst, std::fabs(ratios[i] - 1));
            EXPECT_NEAR(ratios[i], 1.0, 0.02) << "region " << i;
        }
        std::printf("map %d texels wide, worst region under the sun: %.2f %%\n", skyWidth, worst * 100);
    }
    EXPECT_TRUE(problems().empty());
}

}  // namespace
}  // namespace qel
