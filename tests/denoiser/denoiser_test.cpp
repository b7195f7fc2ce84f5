// The denoiser with its library present (the pinned package beside this program): path-traced
// frames with the camera's denoise flag, from scene files the test writes. The library's CPU
// device works on the mapped shared buffer of this CPU Vulkan device.
#include <cmath>
#include <cstdio>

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

TEST_F(DenoiserTest, the_filter_is_configured_once_per_camera_size) {
    load_cornell_box(kW, kH);
    camera().set_denoise(true);
    const struct {
        uint32_t w, h, configurations;
    } frames[] = {{kW, kH, 1}, {kW, kH, 1}, {40, 24, 2}, {40, 24, 2}, {kW, kH, 3}};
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
