// RenderPipeline without instances: the sky and grading as render/shading.md writes them down
// (computed here from that text, within 2 levels of the sRGB bytes), the mode selection and its
// exits, the size and pool refusals, and the constants every pass binds.
#include "renderer/render_pipeline_fixture.h"

#include <algorithm>

#include "asset_system/db/lens_distortion.h"
#include "asset_system/db/texture_asset.h"
#include "core/half.h"

namespace qel {
namespace {

using namespace test;

// ---- Tests ----

TEST_F(RenderPipelineTest, no_instances_give_the_written_sky_everywhere_with_row_zero_on_top) {
    const struct {
        const char* what;
        quaternion rotation;
    } cases[] = {
        {"level", quaternion_identity()},
        {"looking down and to the side", quaternion_mul(quaternion_rotation_y(0.7f), quaternion_rotation_x(0.5f))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_camera(kMaxW, kMaxH, c.rotation);
        ASSERT_TRUE(render());
        const std::vector<uint8_t> bytes = image();
        const Prediction predicted = predicted_sky(camera(), [](const Vec3& v, uint32_t, uint32_t) { return v; });
        EXPECT_LE(worst_difference(bytes, predicted), kTolerance);
        // The sky is bluer upward: row 0 (the top) holds more blue than the last row.
        EXPECT_GT(int(bytes[2]) - int(bytes[0]), int(bytes[(kMaxH - 1) * kMaxW * 4 + 2]) - int(bytes[(kMaxH - 1) * kMaxW * 4]));
    }
    EXPECT_TRUE(problems().empty());
}

TEST_F(RenderPipelineTest, tone_mappers_and_the_lut_without_a_table_follow_their_written_curves) {
    const struct {
        EToneMapper mapper;
        float compensation;  // stops, to take the sky above 1
    } cases[] = {
        {EToneMapper::Off, 0.0f},      {EToneMapper::Reinhard, 2.0f}, {EToneMapper::Neutral, 2.0f},
        {EToneMapper::Neutral, 0.0f},  {EToneMapper::ACES_1_3, 2.0f}, {EToneMapper::LUT, 1.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "tone mapper " << uint32_t(c.mapper) << ", +" << c.compensation);
        camera().set_tone_mapper(c.mapper);
        camera().set_exposure_compensation(c.compensation);
        upload_camera();
        ASSERT_TRUE(render());
        const Prediction predicted =
            predicted_sky(camera(), [&](const Vec3& v, uint32_t, uint32_t) { return tone_map(c.mapper, v); });
        EXPECT_LE(worst_difference(image(), predicted), kTolerance);
    }
    EXPECT_TRUE(problems().empty());
}

TEST_F(RenderPipelineTest, vignette_darkens_by_its_written_falloff_and_noise_changes_pixels_only_when_on) {
    camera().set_vignette_strength(0.75f);
    camera().set_vignette_k1(-1.5f);
    camera().set_vignette_k2(0.25f);
    camera().set_vignette_tint(float3(1.0f, 0.5f, 0.25f));
    upload_camera();
    ASSERT_TRUE(render());
    const GPUCamera& cam = camera();
    const double a = double(kMaxW) / kMaxH;
    const Prediction predicted = predicted_sky(cam, [&](const Vec3& v, uint32_t x, uint32_t y) {
        const double qx = (x + 0.5) / kMaxW * 2.0 - 1.0, qy = (y + 0.5) / kMaxH * 2.0 - 1.0;
        const double rho2 = ((qx * a) * (qx * a) + qy * qy) / (a * a + 1.0);
        const double g = std::fmin(std::fmax(1.0 + double(cam.vignette_k1()) * rho2 + double(cam.vignette_k2()) * rho2 * rho2, 0.0), 1.0);
        const double w = double(cam.vignette_strength()) * (1.0 - g);
        const float3 tint = cam.vignette_tint();
        return Vec3{v.x * (1.0 - w + w * g * tint.x), v.y * (1.0 - w + w * g * tint.y), v.z * (1.0 - w + w * g * tint.z)};
    });
    EXPECT_LE(worst_difference(image(), predicted), kTolerance);

    // Noise: at strength 0 the image is the plain sky; switched on, pixels move.
    camera().set_vignette_strength(0.0f);
    upload_camera();
    ASSERT_TRUE(render());
    const std::vector<uint8_t> clean = image();
    camera().set_noise_strength(0.5f);
    upload_camera();
    ASSERT_TRUE(render());
    EXPECT_NE(image(), clean);
    EXPECT_TRUE(problems().empty());
}

TEST_F(RenderPipelineTest, the_camera_lut_and_distortion_table_grade_as_written) {
    // A lens with k1 = -0.12 and its table as the camera profile builds it.
    LensDistortion lens;
    lens.k1 = -0.12f;
    TextureAsset table(heap());
    const float aspect = float(kMaxW) / float(kMaxH);
    lens.build_lut(aspect, camera().fov(), table);
    std::vector<float> distortion(256);
    std::memcpy(distortion.data(), table.texels.data(), 1024);
    const struct {
        const char* what;
        float3 (*lut)(float, float, float);
        bool distorted;
    } cases[] = {
        {"identity lut", [](float r, float g, float b) { return float3(r, g, b); }, false},
        {"inverting lut", [](float r, float g, float b) { return float3(1 - r, 1 - g, 1 - b); }, false},
        {"distortion", [](float r, float g, float b) { return float3(r, g, b); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GradingTables tables(mDevice, 8, c.lut, distortion, [&](auto&& r) { run(r); });
        camera().set_tone_mapper(c.distorted ? EToneMapper::Off : EToneMapper::LUT);
        camera().set_exposure_compensation(c.distorted ? 0.0f : 1.5f);
        camera().lutTexture = 0;
        camera().lutSampler = 0;
        camera().distortionTexture = c.distorted ? 0u : 0xFFFFFFFFu;
        upload_camera();
        SceneBindings b = tables.bindings(mScene->resources().camera_set().gpu_buffer());
        ASSERT_TRUE(mPipeline->render(frame(0), b, mColor));
        const GPUCamera& cam = camera();
        Prediction p{kMaxW, kMaxH, std::vector<int>(kMaxW * kMaxH * 3, 255), std::vector<int>(kMaxW * kMaxH * 3, 0)};
        for (bool truncate : {false, true})
            for (uint32_t y = 0; y < kMaxH; ++y)
                for (uint32_t x = 0; x < kMaxW; ++x) {
                    double px = x, py = y;
                    if (c.distorted) {
                        const double qx = (x + 0.5) / kMaxW * 2 - 1, qy = (y + 0.5) / kMaxH * 2 - 1;
                        const double rho2 = ((qx * aspect) * (qx * aspect) + qy * qy) / (aspect * aspect + 1);
                        const double u = rho2 * 255.0;
                        const uint32_t i0 = std::min(uint32_t(u), 255u), i1 = std::min(i0 + 1, 255u);
                        const double s = distortion[i0] + (distortion[i1] - distortion[i0]) * (u - i0);
                        px = std::clamp((qx * s + 1) / 2 * kMaxW - 0.5, 0.0, double(kMaxW - 1));
                        py = std::clamp((qy * s + 1) / 2 * kMaxH - 0.5, 0.0, double(kMaxH - 1));
                    }
                    const Vec3 sky = quantised(default_sky(camera_ray(cam, px, py)), truncate);
                    const double e = exposure(cam);
                    Vec3 v = tone_map(cam.tone_mapper(), {sky.x * e, sky.y * e, sky.z * e});
                    if (c.lut(0, 0, 0).x == 1.0f) v = {1 - v.x, 1 - v.y, 1 - v.z};
                    v = quantised(v, truncate);
                    const int bytes[3] = {srgb_byte(v.x), srgb_byte(v.y), srgb_byte(v.z)};
                    for (int k = 0; k < 3; ++k) {
                        const size_t i = (size_t(y) * kMaxW + x) * 3 + k;
                        p.lo[i] = std::min(p.lo[i], bytes[k]);
                        p.hi[i] = std::max(p.hi[i], bytes[k]);
                    }
                }
        const std::vector<uint8_t> bytes = image();
        EXPECT_LE(worst_difference(bytes, p), kTolerance);
        if (c.distorted) {
            // The bend shows: the image is not the undistorted sky.
            const Prediction straight = predicted_sky(cam, [](const Vec3& v, uint32_t, uint32_t) { return v; });
            EXPECT_GT(worst_difference(bytes, straight), kTolerance);
        }
    }
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

TEST_F(RenderPipelineTest, grading_reads_keep_the_bytes_of_pixels_away_from_edges_and_of_identity_tables) {
    // An exposure of exactly 1 and no tone mapper: the graded colour is the forward target's texel
    // itself, at a boundary of the B10G11R11 mantissa, so a read a hair off the texel (or a table
    // read whose weights have a few bits) lowers it by a whole step. Against Off's image (graded
    // in the forward draws), the sky through FXAA, SMAA, 4x MSAA and an identity 3D table: the
    // sky has no edge, so every byte stays, at the maximum viewport and in smaller cameras
    // (sizes that are no powers of two).
    camera().set_iso(120.0f);
    camera().set_shutter_speed(1.0f);
    camera().set_aperture(1.0f);
    camera().set_exposure_compensation(0.0f);
    const std::vector<float> flat(256, 1.0f);
    GradingTables identity(mDevice, 17, [](float r, float g, float b) { return float3(r, g, b); }, flat,
                           [&](auto&& r) { run(r); });
    // Materials the forward programs read from their uniform block (as a scene of uniform
    // materials has): Off and the table's mapper without a table grade in the sky's own draw.
    SceneBindings scene = identity.bindings(mScene->resources().camera_set().gpu_buffer());
    scene.uniformMaterials = true;
    const float4 magenta(1.0f, 0.0f, 1.0f, 1.0f);
    const auto frame_bytes = [&]() {
        fill_color(magenta);
        EXPECT_TRUE(render(scene));
        return image();
    };
    const struct {
        uint32_t maxW, maxH, w, h;
    } sizes[] = {{kMaxW, kMaxH, kMaxW, kMaxH}, {kMaxW, kMaxH, 40, 36}, {96, 96, 40, 36},
                 {96, 96, kMaxW - 1, kMaxH - 3}, {192, 192, kMaxW, kMaxH}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(::testing::Message() << size.w << " x " << size.h << " under " << size.maxW << " x " << size.maxH);
        // The maximum viewport: the pipeline's and the transient pool's targets.
        if (mPool->width() != size.maxW || mPool->height() != size.maxH) {
            mPool->shutdown();
            mPool->startup(mDevice, size.maxW, size.maxH);
            mPipeline->resize(size.maxW, size.maxH);
        }
        // Looking up and to the side: the sky's gradient runs across rows and columns.
        set_camera(size.w, size.h, quaternion_mul(quaternion_rotation_y(0.7f), quaternion_rotation_x(-0.3f)));
        camera().set_tone_mapper(EToneMapper::Off);
        camera().set_anti_aliasing(EAntiAliasing::Off);
        upload_camera();
        const std::vector<uint8_t> off = frame_bytes();
        for (EAntiAliasing aa : {EAntiAliasing::FXAA, EAntiAliasing::SMAA, EAntiAliasing::MSAA_4X}) {
            SCOPED_TRACE(uint32_t(aa));
            camera().set_anti_aliasing(aa);
            upload_camera();
            const std::vector<uint8_t> bytes = frame_bytes();
            const ByteDifference d = byte_difference(off, bytes);
            EXPECT_EQ(d.worst, 0) << "pixel (" << d.where / 4 % kMaxW << ", " << d.where / 4 / kMaxW << ")";
        }
        // The table's mapper without a table clamps; the identity table must give the same bytes.
        camera().set_anti_aliasing(EAntiAliasing::Off);
        camera().set_tone_mapper(EToneMapper::LUT);
        camera().lutTexture = kNoBindlessIndex;
        camera().lutSampler = kNoBindlessIndex;
        camera().distortionTexture = kNoBindlessIndex;
        upload_camera();
        const std::vector<uint8_t> clamped = frame_bytes();
        camera().lutTexture = 0;
        camera().lutSampler = 0;
        upload_camera();
        const std::vector<uint8_t> table = frame_bytes();
        const ByteDifference d = byte_difference(clamped, table);
        EXPECT_EQ(d.worst, 0) << "identity table, pixel (" << d.where / 4 % kMaxW << ", " << d.where / 4 / kMaxW << ")";
        camera().lutTexture = kNoBindlessIndex;
        camera().lutSampler = kNoBindlessIndex;
        camera().set_tone_mapper(EToneMapper::Off);
    }
    mPool->shutdown();
    mPool->startup(mDevice, kMaxW, kMaxH);
    mPipeline->resize(kMaxW, kMaxH);
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

TEST_F(RenderPipelineTest, modes_select_their_sequences_and_their_exits_are_exact) {
    const float4 magenta(1.0f, 0.0f, 1.0f, 1.0f);
    fill_color(magenta);
    const std::vector<uint8_t> untouched = image();
    ASSERT_TRUE(render(uint32_t(ERenderMode::Forward)));
    const std::vector<uint8_t> forward = image();
    ASSERT_NE(forward, untouched);
    // The debug view clears "ColorRT" to opaque black and, without instances, draws nothing on it.
    std::vector<uint8_t> cleared(untouched.size(), 0);
    for (size_t i = 3; i < cleared.size(); i += 4) cleared[i] = 255;
    const struct {
        ERenderMode mode;
        const std::vector<uint8_t>* expected;
    } cases[] = {
        {ERenderMode::FastPathTracer, &forward},  // no instances: the forward sequence
        {ERenderMode::RefPathTracer, &forward},
        {ERenderMode::Debug, &cleared},
        {ERenderMode::Count, &untouched},  // not a mode: an empty frame, "ColorRT" keeps what it held
        {ERenderMode(77), &untouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(uint32_t(c.mode));
        fill_color(magenta);
        EXPECT_TRUE(render(uint32_t(c.mode)));
        EXPECT_EQ(image(), *c.expected);
    }
    EXPECT_TRUE(problems().empty());
}

TEST_F(RenderPipelineTest, a_smaller_camera_touches_only_its_region) {
    const uint32_t w = 20, h = 12;
    set_camera(w, h, quaternion_identity());
    const float4 magenta(1.0f, 0.0f, 1.0f, 1.0f);
    fill_color(magenta);
    const std::vector<uint8_t> before = image();
    ASSERT_TRUE(render());
    const std::vector<uint8_t> after = image();
    const Prediction predicted = predicted_sky(camera(), [](const Vec3& v, uint32_t, uint32_t) { return v; });
    EXPECT_LE(worst_difference(after, predicted), kTolerance);
    for (uint32_t y = 0; y < kMaxH; ++y)
        for (uint32_t x = 0; x < kMaxW; ++x) {
            if (x < w && y < h) continue;
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(after[(y * kMaxW + x) * 4 + c], before[(y * kMaxW + x) * 4 + c]) << x << ", " << y;
        }
    EXPECT_TRUE(problems().empty());
}

TEST_F(RenderPipelineTest, grading_in_one_draw_gives_the_bytes_of_grading_then_the_output_copy) {
    // A camera without FXAA or SMAA is graded straight into "ColorRT". Against it, the same frame's
    // input graded through the B10G11R11 graded texture and the copy: the pool hands the frame's
    // colour target (the only texture of its kind the frame took) back with the frame's image in it.
    const struct {
        const char* what;
        uint32_t w, h;
        EToneMapper mapper;
        float compensation;
        float vignette, noise, aberration;
    } cases[] = {
        {"off", kMaxW, kMaxH, EToneMapper::Off, 0.0f, 0.0f, 0.0f, 0.0f},
        {"reinhard, bright", kMaxW, kMaxH, EToneMapper::Reinhard, 3.0f, 0.0f, 0.0f, 0.0f},
        {"aces, vignette, aberration", kMaxW, kMaxH, EToneMapper::ACES_1_3, 1.0f, 0.75f, 0.0f, 0.02f},
        {"neutral, noise, a smaller camera", 37, 21, EToneMapper::Neutral, 2.0f, 0.0f, 0.5f, 0.0f},
        {"clipped far above one", kMaxW, kMaxH, EToneMapper::Off, 12.0f, 0.0f, 0.0f, 0.0f},
    };
    // How this device stores B10G11R11: 1 + 3/4 of red's last mantissa step, composited over 1 by
    // the overlay program, reads back as 1 where stores cut the mantissa.
    bool truncates = false;
    {
        TransientHandle target = mPool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, true,
                                                               ETextureFormat::RG11B10_Float, 1);
        TransientHandle overlay = mPool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, true,
                                                                ETextureFormat::RGBA16_Float, 1);
        ASSERT_TRUE(target.render_texture() && overlay.render_texture());
        LightFieldCompositePass composite(heap());
        composite.setup(mDevice);
        const float4 one(1, 1, 1, 1), part(0.75f / 64.0f, 0, 0, 0);
        run([&](CommandBuffer* cmdb) {
            GraphicsAPI::cmdb_clear_render_texture(cmdb, target.render_texture(), &one);
            GraphicsAPI::cmdb_clear_render_texture(cmdb, overlay.render_texture(), &part);
            composite.record({1, 1, true, cmdb, target.render_texture(), overlay.render_texture(), nullptr, nullptr});
            GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, target.render_texture(), 0, mReadback, 0);
        });
        composite.release();
        mPool->release(target);
        mPool->release(overlay);
        uint32_t word = 0;
        std::memcpy(&word, read(mReadback, 4).data(), 4);
        truncates = unpack_r11g11b10f(word).x == 1.0f;
    }
    // The one draw cuts the mantissa as this platform's stores do: the same bytes there. Where a
    // device rounds to nearest, the graded texture held up to one step of blue's 5-bit mantissa more,
    // up to 3 sRGB levels.
    const int tolerance = truncates ? 0 : 3;
    const float4 magenta(1.0f, 0.0f, 1.0f, 1.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_grading(c);
        // Looking down and to the side: no row or column of the sky repeats another.
        set_camera(c.w, c.h, quaternion_mul(quaternion_rotation_y(0.7f), quaternion_rotation_x(0.5f)));
        fill_color(magenta);
        ASSERT_TRUE(render());
        const std::vector<uint8_t> fused = image();

        fill_color(magenta);
        TransientHandle input = mPool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, /* uav= */ true,
                                                              ETextureFormat::RG11B10_Float, 1);
        ASSERT_NE(input.render_texture(), nullptr);
        const SceneBindings scene = scene_bindings(*mScene);
        bool graded = false;
        run([&](CommandBuffer* cmdb) {
            const PostProcessParams p{mPool.get(), mResources.get(), &scene, &camera(), cmdb, input.render_texture(),
                                      mColor, mScene->resources().camera_set().gpu_buffer()};
            graded = mPipeline->post_process_pass().grade(p, input.render_texture(), /* throughGradedTexture= */ true);
        });
        mPool->release(input);
        ASSERT_TRUE(graded);
        const std::vector<uint8_t> twoPasses = image();
        const ByteDifference difference = byte_difference(fused, twoPasses);
        const size_t where = difference.where;
        EXPECT_LE(difference.worst, tolerance) << "pixel (" << where / 4 % kMaxW << ", " << where / 4 / kMaxW << ") channel " << where % 4
                            << ": " << int(fused[where]) << " against " << int(twoPasses[where]);
        // The frame's region was graded (the magenta fill is gone there) and nothing beyond it.
        EXPECT_FALSE(fused[0] == 255 && fused[1] == 0 && fused[2] == 255);
        const size_t outside = (size_t(kMaxH) * kMaxW - 1) * 4;
        if (c.w < kMaxW) {
            EXPECT_TRUE(fused[outside] == 255 && fused[outside + 1] == 0 && fused[outside + 2] == 255);
        }
    }
    EXPECT_TRUE(problems().empty());
}

// A span over several states takes more than 8 views only where 8 views of 320 x 240 hold their
// pixels, up to 32, and only while their draw records and culled indices (128 and 768 bytes an
// instance record a view) stay within 64 MiB: large viewports and large scenes keep spans of 8.
TEST_F(RenderPipelineTest, spans_over_states_grow_only_for_small_views_of_small_scenes) {
    const struct {
        uint32_t w, h, instances, views;
    } cases[] = {
        {320, 240, 0, 8},     {640, 480, 0, 8},    {3840, 2160, 0, 8},   {200, 200, 0, 15},   {128, 128, 513, 32},
        {1, 1, 0, 32},        {32, 24, 5000, 14}, {128, 128, 100000, 8}, {0, 0, 0, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + ", " + std::to_string(c.instances));
        mPipeline->resize(c.w, c.h);
        EXPECT_EQ(mPipeline->span_views(c.instances), c.views);
    }
    mPipeline->resize(kMaxW, kMaxH);
    EXPECT_TRUE(problems().empty());
}

TEST_F(RenderPipelineTest, cameras_beyond_the_maximum_or_without_pixels_are_refused_before_any_gpu_work) {
    const float4 magenta(1.0f, 0.0f, 1.0f, 1.0f);
    const struct {
        uint32_t w, h;
        bool ok;
        const char* message;
    } cases[] = {
        {kMaxW, kMaxH, true, ""},
        {kMaxW + 1, kMaxH, false, ""},
        {kMaxW, kMaxH + 1, false, ""},
        {0, 0, false, "[ERROR][RenderPipeline] A camera of 0 x 0 pixels has no image"},
        {0, kMaxH, false, "[ERROR][RenderPipeline] A camera of 0 x 48 pixels has no image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
        set_camera(c.w, c.h, quaternion_identity());
        fill_color(magenta);
        const std::vector<uint8_t> before = image();
        EXPECT_EQ(render(), c.ok);
        const std::vector<std::string> lines = problems();
        if (c.message[0] == '\0') {
            EXPECT_TRUE(lines.empty()) << lines[0];
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind(c.message, 0), 0u) << lines[0];
        }
        if (!c.ok) {
            EXPECT_EQ(image(), before);
            // Nothing was recorded or submitted: the queue takes the next submission at once.
            run([](CommandBuffer*) {});
            EXPECT_TRUE(problems().empty());
        }
    }
}

TEST_F(RenderPipelineTest, an_exhausted_pool_stops_the_frame_with_a_report_and_nothing_is_bound) {
    const float4 magenta(1.0f, 0.0f, 1.0f, 1.0f);
    fill_color(magenta);
    const std::vector<uint8_t> before = image();
    const struct {
        const char* what;
        ETextureFormat format;
        bool uav;
        uint32_t held;        // slots of that kind taken before the frame
        const char* message;  // the pipeline's report
        EAntiAliasing aa;     // FXAA grades through the graded texture; Off in one draw without it
    } cases[] = {
        {"colour targets", ETextureFormat::RG11B10_Float, true, kTransientSlots,
         "RenderPipeline: The transient pool could not supply a target", EAntiAliasing::Off},
        {"depth targets", ETextureFormat::D32_Float, false, kTransientSlots,
         "RenderPipeline: The transient pool could not supply a target", EAntiAliasing::Off},
        {"overlay targets", ETextureFormat::RGBA16_Float, true, kTransientSlots,
         "RenderPipeline: The transient pool could not supply a target", EAntiAliasing::Off},
        {"the graded texture (the colour target takes the last slot)", ETextureFormat::RG11B10_Float, true,
         kTransientSlots - 1, "PostProcessPass: No texture to grade into", EAntiAliasing::FXAA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        camera().set_anti_aliasing(c.aa);
        upload_camera();
        std::vector<TransientHandle> held;
        for (uint32_t i = 0; i < c.held; ++i)
            held.push_back(mPool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, c.uav, c.format, 1));
        EXPECT_FALSE(render());
        const std::vector<std::string> lines = problems();
        EXPECT_TRUE(logged(lines, "Pool is out of render texture of a given type."));
        EXPECT_TRUE(logged(lines, c.message));
        EXPECT_EQ(image(), before);
        for (TransientHandle& handle : held) mPool->release(handle);
    }
    camera().set_anti_aliasing(EAntiAliasing::Off);
    upload_camera();
    // With the pool free again the frame renders.
    EXPECT_TRUE(render());
    EXPECT_NE(image(), before);
    EXPECT_TRUE(problems().empty());
}

TEST_F(RenderPipelineTest, missing_smaa_textures_are_reported_once_each_and_smaa_renders_as_off) {
    // A pipeline whose resources directory lacks the lookup textures.
    mPipeline->release();
    mLog.take();
    EXPECT_TRUE(mPipeline->setup({mDevice, mResources.get(), kMaxW, kMaxH, uint32_t(ETextureFormat::RGBA8_SRGB)},
                                 "/nonexistent-resources"));
    uint32_t reports = 0;
    for (const std::string& line : mLog.take())
        if (line.find("PostProcessPass: Failed to texture.") != std::string::npos) ++reports;
    EXPECT_EQ(reports, 2u);
    EXPECT_EQ(mPipeline->post_process_pass().area_texture(), nullptr);
    EXPECT_EQ(mPipeline->post_process_pass().search_texture(), nullptr);
    // The upload and an SMAA camera go on without them: the image is Off's.
    mPipeline->upload_resources(mQueue, mCmdb);
    EXPECT_TRUE(render());
    const std::vector<uint8_t> off = image();
    camera().set_anti_aliasing(EAntiAliasing::SMAA);
    upload_camera();
    EXPECT_TRUE(render());
    EXPECT_EQ(image(), off);
    EXPECT_TRUE(problems().empty());
}

TEST(GlobalConstantsTest, fields_follow_the_frame_the_scene_counts_and_the_maximum_viewport) {
    SceneBindings scene;
    scene.lightCount = 3;
    scene.entityCount = 5;
    scene.instanceCount = 33;
    const struct {
        int32_t cameraIndex;
        uint32_t cameraCount;
        uint32_t slot;
    } cases[] = {{-1, 0, 0}, {-1, 3, 3}, {2, 3, 2}, {0, 1, 0}};
    for (const auto& c : cases) {
        FrameParams frame{};
        frame.cameraIndex = c.cameraIndex;
        frame.frameSettings = 3;
        frame.debugView = 7;
        frame.envMapIndex = -1;
        const GlobalConstants g = make_global_constants(frame, scene, c.cameraCount, 640, 480);
        EXPECT_EQ(g.cameraSlot, c.slot);
        EXPECT_EQ(g.lightCount, 3u);
        EXPECT_EQ(g.entityCount, 5u);
        EXPECT_EQ(g.instanceCount, 33u);
        EXPECT_EQ(g.frameSettings, 3u);
        EXPECT_EQ(g.debugView, 7u);
        EXPECT_EQ(g.envMapIndex, -1);
        EXPECT_EQ(g.reserved, 0u);
        EXPECT_EQ(g.width, 640.0f);
        EXPECT_EQ(g.height, 480.0f);
        EXPECT_EQ(g.invWidth, 1.0f / 640.0f);
        EXPECT_EQ(g.invHeight, 1.0f / 480.0f);
    }
    // 33 instances classify in 2 groups, their kept batches in 9 entries, the groups' survivor
    // counts in 1, the records' survivor masks in 17 and the scatter's addresses in 1: a 496-byte
    // classification buffer.
    EXPECT_EQ(classification_buffer_size(33), 496u);
    EXPECT_EQ(classification_buffer_size(32), 448u);
    EXPECT_EQ(classification_buffer_size(1), 96u);
}

}  // namespace
}  // namespace qel
