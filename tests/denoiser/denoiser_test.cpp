// The denoiser with its library present (the pinned package beside this program): path-traced
// frames with the camera's denoise flag, from scene files the test writes. The library's CPU
// device works on the mapped shared buffer of this CPU Vulkan device.
#include <cmath>
#include <cstdio>

#include "renderer/server_scene_fixture.h"

namespace qel {
namespace {

using namespace test;

constexpr uint32_t kW = kServerW;

class DenoiserTest : public PathTracerServerTest {
protected:
    void SetUp() override {
        PathTracerServerTest::SetUp();
        if (HasFatalFailure()) return;
        if (!mServer->renderer().render_pipeline().denoiser_pass().is_ready())
            GTEST_SKIP() << "the denoising library did not load: install the pinned pyoidn (requirements.txt)";
    }
    const DenoiserPass& denoiser() { return mServer->renderer().render_pipeline().denoiser_pass(); }
    // A closed box lit by an emissive slab under its ceiling, with a sphere on its floor, seen by a
    // w x h camera: its light is found only by the paths that meet the slab, so few samples are noisy.
    void load_scene(uint32_t w, uint32_t h) {
        const float e = float(8.0 / exposure(camera()));
        load({mesh(mBox, 1, float3(0, 1, -2), quaternion_identity(), 3.5f,
                   material(float3(0.7f, 0.7f, 0.7f), float3(0, 0, 0), 1.0f, 0.0f, true)),
              mesh(mBox, 2, float3(0, 4.3f, -1.5f), quaternion_identity(), float3(1, 0.05f, 1),
                   material(float3(0, 0, 0), float3(e, e, e), 1.0f, 0.0f, false)),
              mesh(mSphere, 3, float3(0.8f, -1.5f, -1), quaternion_identity(), 1.0f,
                   material(float3(0.8f, 0.4f, 0.2f), float3(0, 0, 0), 0.6f, 0.0f, false))});
        camera().set_resolution(w, h);
        camera().update_matrices();
    }
    // Root mean square difference of the linear values of two frames over a w x h region.
    static double rmse(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t w, uint32_t h) {
        double sum = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    const double d = linear_of(a[(y * kW + x) * 4 + c]) - linear_of(b[(y * kW + x) * 4 + c]);
                    sum += d * d;
                }
        return std::sqrt(sum / (double(w) * h * 3));
    }
};

TEST_F(DenoiserTest, a_denoised_4_spp_frame_is_at_least_3x_closer_to_1024_spp_than_the_raw_one) {
    const uint32_t w = 48, h = 32;
    load_scene(w, h);
    const std::vector<uint8_t> reference = traced(1024);
    const std::vector<uint8_t> raw = traced(4);
    camera().set_denoise(true);
    const std::vector<uint8_t> denoised = traced(4);
    const double before = rmse(raw, reference, w, h), after = rmse(denoised, reference, w, h);
    std::printf("RMSE against 1024 spp: raw %.5f, denoised %.5f\n", before, after);
    EXPECT_GE(before, 3 * after);
    EXPECT_TRUE(problems().empty());
}

TEST_F(DenoiserTest, the_filter_is_configured_once_per_camera_size) {
    load_scene(kServerW, kServerH);
    camera().set_denoise(true);
    const struct {
        uint32_t w, h, configurations;
    } frames[] = {{kServerW, kServerH, 1}, {kServerW, kServerH, 1}, {40, 24, 2}, {40, 24, 2}, {kServerW, kServerH, 3}};
    for (const auto& f : frames) {
        SCOPED_TRACE(::testing::Message() << f.w << " x " << f.h);
        camera().set_resolution(f.w, f.h);
        camera().update_matrices();
        traced(1);
        EXPECT_EQ(denoiser().configuration_count(), f.configurations);
    }
    EXPECT_TRUE(problems().empty());
}

}  // namespace
}  // namespace qel
