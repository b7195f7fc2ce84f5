// RenderPipeline without instances: the sky and grading as render/shading.md writes them down
// (computed here from that text, within 2 levels of the sRGB bytes), the mode selection and its
// exits, the size and pool refusals, and the constants every pass binds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asset_gpu/gpu_asset_test.h"
#include "core/half.h"
#include "core/math.h"
#include "renderer/render_pipeline.h"
#include "renderer/render_resources.h"
#include "renderer/rendering_scene.h"

namespace qel {
namespace {

constexpr uint32_t kMaxW = 48, kMaxH = 32;
constexpr int kTolerance = 2;  // two B10G11R11 roundings, then the sRGB byte

// The renderer's pieces around one pipeline, as the Renderer wires them.
class RenderPipelineTest : public test::GpuAssetTest {
protected:
    void SetUp() override {
        test::GpuAssetTest::SetUp();
        if (HasFatalFailure()) return;
        mResources = std::make_unique<RenderResources>(heap());
        mScene = std::make_unique<RenderingScene>(heap());
        mPool = std::make_unique<TransientPool>(heap());
        mPipeline = std::make_unique<RenderPipeline>(heap());
        ASSERT_TRUE(mResources->init(mDevice, QEL_ASSETS_DIR, kMaxW, kMaxH));
        mScene->init(mDevice);
        mPool->startup(mDevice, kMaxW, kMaxH);
        EXPECT_TRUE(mPipeline->setup({mDevice, mResources.get(), kMaxW, kMaxH, uint32_t(ETextureFormat::RGBA8_SRGB)},
                                     QEL_ASSETS_DIR));
        mPipeline->upload_resources(mQueue, mCmdb);
        ASSERT_TRUE(mResources->compute_fgd(mQueue, mCmdb));
        const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
        mColor = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, kMaxW, kMaxH, 1, 1, ESampleCount::X1,
                                                    false, ETextureFormat::RGBA8_SRGB, &black, "ColorRT");
        mReadback = GraphicsAPI::create_buffer(mDevice, kMaxW * kMaxH * 4, 4, EBufferType::Readback,
                                               EBufferFlags::None, "readback");
        mSetupLog = mLog.take();
        set_camera(kMaxW, kMaxH, quaternion_identity());
    }
    void TearDown() override {
        if (mReadback != nullptr) GraphicsAPI::destroy_buffer(mReadback);
        if (mColor != nullptr) GraphicsAPI::destroy_render_texture(mColor);
        if (mPipeline) mPipeline->release();
        if (mPool) mPool->shutdown();
        if (mScene) mScene->release();
        if (mResources) mResources->release();
        mPipeline.reset();
        mPool.reset();
        mScene.reset();
        mResources.reset();
        test::GpuAssetTest::TearDown();
    }

    GPUCamera& camera() { return mScene->camera_set().camera(kMainCameraIndex); }
    void set_camera(uint32_t w, uint32_t h, const quaternion& rotation) {
        camera().set_resolution(w, h);
        camera().set_rotation_quaternion(rotation);
        camera().update_matrices();
        upload_camera();
    }
    void upload_camera() {
        run([&](CommandBuffer* cmdb) { mScene->camera_set().upload_main_camera(cmdb); });
    }

    FrameParams frame(uint32_t mode) {
        return {mQueue, mCmdb, mode, uint32_t(EDebugView::Count), 3, -1, mScene.get(), mResources.get(), -1, mPool.get()};
    }
    bool render(uint32_t mode = 0) { return mPipeline->render(frame(mode), mColor); }

    void fill_color(const float4& colour) {
        run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_clear_render_texture(cmdb, mColor, &colour); });
    }
    // "ColorRT" as RGBA8 bytes, row 0 first.
    std::vector<uint8_t> image() {
        run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, mColor, 0, mReadback, 0); });
        return read(mReadback, kMaxW * kMaxH * 4);
    }

    std::unique_ptr<RenderResources> mResources;
    std::unique_ptr<RenderingScene> mScene;
    std::unique_ptr<TransientPool> mPool;
    std::unique_ptr<RenderPipeline> mPipeline;
    RenderTexture* mColor = nullptr;
    GraphicsBuffer* mReadback = nullptr;
    std::vector<std::string> mSetupLog;
};

// ---- The written model (render/shading.md) ----

double srgb(double c) {
    c = std::fmin(std::fmax(c, 0.0), 1.0);
    return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}
int srgb_byte(double c) { return int(std::lround(srgb(c) * 255.0)); }

struct Vec3 {
    double x, y, z;
};

// The direction through pixel (x, y) of the camera record, and the sky's radiance along it.
Vec3 camera_ray(const GPUCamera& cam, double x, double y) {
    const uint2 size = cam.resolution();
    const double w = size.x, h = size.y;
    const double nx = (x + 0.5) / w * 2.0 - 1.0, ny = 1.0 - (y + 0.5) / h * 2.0;
    const double t = std::tan(double(cam.fov()) * 0.5);
    const double a = nx * t * (w / h), b = ny * t;
    const float4* r = cam.rotation.rows;
    Vec3 d{a * r[0].x + b * r[1].x + r[2].x, a * r[0].y + b * r[1].y + r[2].y, a * r[0].z + b * r[1].z + r[2].z};
    const double len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    return {d.x / len, d.y / len, d.z / len};
}
Vec3 default_sky(const Vec3& d) {
    const double up = 0.5 * (1.0 + d.y), down = 0.5 * (1.0 - d.y);
    return {up * 0.25 + down * 0.30, up * 0.45 + down * 0.28, up * 0.85 + down * 0.25};
}
double exposure(const GPUCamera& cam) {
    const double n = std::fmax(double(cam.aperture()), 1e-3);
    return double(cam.iso()) * double(cam.shutter_speed()) * std::exp2(double(cam.exposure_compensation())) /
           (120.0 * n * n);
}

Vec3 neutral(Vec3 c) {
    const double start = 0.8 - 0.04, desat = 0.15;
    const double x = std::fmin(c.x, std::fmin(c.y, c.z));
    const double off = x < 0.08 ? x - 6.25 * x * x : 0.04;
    c = {c.x - off, c.y - off, c.z - off};
    const double p = std::fmax(c.x, std::fmax(c.y, c.z));
    if (p < start) return c;
    const double d = 1.0 - start;
    const double np = 1.0 - d * d / (p + d - start);
    c = {c.x * np / p, c.y * np / p, c.z * np / p};
    const double g = 1.0 - 1.0 / (desat * (p - np) + 1.0);
    return {c.x + (np - c.x) * g, c.y + (np - c.y) * g, c.z + (np - c.z) * g};
}
Vec3 aces(const Vec3& c) {
    const double in[3][3] = {{0.59719, 0.35458, 0.04823}, {0.07600, 0.90834, 0.01566}, {0.02840, 0.13383, 0.83777}};
    const double out[3][3] = {
        {1.60475, -0.53108, -0.07367}, {-0.10208, 1.10813, -0.00605}, {-0.00327, -0.07276, 1.07602}};
    const double cv[3] = {c.x, c.y, c.z};
    double v[3], r[3];
    for (int i = 0; i < 3; ++i) {
        v[i] = in[i][0] * cv[0] + in[i][1] * cv[1] + in[i][2] * cv[2];
        v[i] = (v[i] * (v[i] + 0.0245786) - 0.000090537) / (v[i] * (0.983729 * v[i] + 0.4329510) + 0.238081);
    }
    for (int i = 0; i < 3; ++i) r[i] = std::fmin(std::fmax(out[i][0] * v[0] + out[i][1] * v[1] + out[i][2] * v[2], 0.0), 1.0);
    return {r[0], r[1], r[2]};
}
Vec3 tone_map(EToneMapper mapper, const Vec3& c) {
    auto per = [&](double (*f)(double)) { return Vec3{f(c.x), f(c.y), f(c.z)}; };
    switch (mapper) {
        case EToneMapper::Reinhard: return per([](double v) { return v / (1.0 + v); });
        case EToneMapper::Neutral: return neutral(c);
        case EToneMapper::ACES_1_3: return aces(c);
        case EToneMapper::LUT: return per([](double v) { return std::fmin(std::fmax(v, 0.0), 1.0); });
        default: return c;
    }
}

// B10G11R11 as a device stores it: the float's mantissa cut to 6 bits (red, green) or 5 bits
// (blue), rounded to nearest or truncated (lavapipe truncates), negative values 0.
double quantised(double v, int mantissaBits, bool truncate) {
    float f = float(std::fmax(v, 0.0));
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    const uint32_t cut = 23u - uint32_t(mantissaBits);
    if (!truncate) bits += 1u << (cut - 1);
    bits &= ~((1u << cut) - 1u);
    std::memcpy(&f, &bits, 4);
    return f;
}
Vec3 quantised(const Vec3& c, bool truncate) {
    return {quantised(c.x, 6, truncate), quantised(c.y, 6, truncate), quantised(c.z, 5, truncate)};
}

// The sky image the model predicts for the camera's region, graded with `grade` after exposure:
// per channel the byte range between the two ways of storing B10G11R11.
struct Prediction {
    uint32_t w, h;
    std::vector<int> lo, hi;
};
template <typename Grade>
Prediction predicted_sky(const GPUCamera& cam, Grade&& grade) {
    const uint2 size = cam.resolution();
    Prediction out{size.x, size.y, std::vector<int>(size_t(size.x) * size.y * 3, 255),
                   std::vector<int>(size_t(size.x) * size.y * 3, 0)};
    const double e = exposure(cam);
    for (bool truncate : {false, true})
        for (uint32_t y = 0; y < size.y; ++y)
            for (uint32_t x = 0; x < size.x; ++x) {
                // The forward target and the graded texture each hold B10G11R11.
                const Vec3 s = quantised(default_sky(camera_ray(cam, x, y)), truncate);
                const Vec3 c = quantised(grade(Vec3{s.x * e, s.y * e, s.z * e}, x, y), truncate);
                const int bytes[3] = {srgb_byte(c.x), srgb_byte(c.y), srgb_byte(c.z)};
                for (int k = 0; k < 3; ++k) {
                    const size_t i = (size_t(y) * size.x + x) * 3 + k;
                    out.lo[i] = std::min(out.lo[i], bytes[k]);
                    out.hi[i] = std::max(out.hi[i], bytes[k]);
                }
            }
    return out;
}

// Largest distance of the camera's region of `bytes` (rows of kMaxW pixels) from the prediction.
int worst_difference(const std::vector<uint8_t>& bytes, const Prediction& p) {
    int worst = 0;
    for (uint32_t y = 0; y < p.h; ++y)
        for (uint32_t x = 0; x < p.w; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t i = (size_t(y) * p.w + x) * 3 + c;
                const int v = bytes[(size_t(y) * kMaxW + x) * 4 + c];
                worst = std::max(worst, std::max(p.lo[i] - v, v - p.hi[i]));
            }
    return worst;
}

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

TEST_F(RenderPipelineTest, modes_select_their_sequences_and_their_exits_are_exact) {
    const float4 magenta(1.0f, 0.0f, 1.0f, 1.0f);
    fill_color(magenta);
    const std::vector<uint8_t> untouched = image();
    ASSERT_TRUE(render(uint32_t(ERenderMode::Forward)));
    const std::vector<uint8_t> forward = image();
    ASSERT_NE(forward, untouched);
    const struct {
        ERenderMode mode;
        bool drawsLikeForward;  // else "ColorRT" keeps what it held
    } cases[] = {
        {ERenderMode::FastPathTracer, true},  // no instances: the forward sequence
        {ERenderMode::RefPathTracer, true},
        {ERenderMode::Debug, false},          // its pass records nothing yet
        {ERenderMode::Count, false},          // not a mode: an empty frame
        {ERenderMode(77), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(uint32_t(c.mode));
        fill_color(magenta);
        EXPECT_TRUE(render(uint32_t(c.mode)));
        EXPECT_EQ(image(), c.drawsLikeForward ? forward : untouched);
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
        {0, kMaxH, false, "[ERROR][RenderPipeline] A camera of 0 x 32 pixels has no image"},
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
    } cases[] = {
        {"colour targets", ETextureFormat::RG11B10_Float, true},
        {"depth targets", ETextureFormat::D32_Float, false},
        {"overlay targets", ETextureFormat::RGBA16_Float, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TransientHandle> held;
        for (uint32_t i = 0; i < kTransientSlots; ++i)
            held.push_back(mPool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, c.uav, c.format, 1));
        EXPECT_FALSE(render());
        const std::vector<std::string> lines = problems();
        EXPECT_TRUE(logged(lines, "Pool is out of render texture of a given type."));
        EXPECT_TRUE(logged(lines, "RenderPipeline: The transient pool could not supply a target"));
        EXPECT_EQ(image(), before);
        for (TransientHandle& handle : held) mPool->release(handle);
    }
    // With the pool free again the frame renders.
    EXPECT_TRUE(render());
    EXPECT_NE(image(), before);
    EXPECT_TRUE(problems().empty());
}

TEST_F(RenderPipelineTest, missing_smaa_textures_are_reported_once_each_and_left_out) {
    uint32_t reports = 0;
    for (const std::string& line : mSetupLog)
        if (line.find("PostProcessPass: Failed to texture.") != std::string::npos) ++reports;
    EXPECT_EQ(reports, 2u);
    EXPECT_EQ(mPipeline->post_process_pass().area_texture(), nullptr);
    EXPECT_EQ(mPipeline->post_process_pass().search_texture(), nullptr);
    // A second upload and an SMAA camera render without them.
    mPipeline->upload_resources(mQueue, mCmdb);
    camera().set_anti_aliasing(EAntiAliasing::SMAA);
    upload_camera();
    EXPECT_TRUE(render());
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
    // 33 instances classify in 2 groups: a 48-byte classification buffer.
    EXPECT_EQ(classification_buffer_size(33), 48u);
    EXPECT_EQ(classification_buffer_size(32), 32u);
    EXPECT_EQ(classification_buffer_size(1), 32u);
}

TEST(GlobalConstantsTest, every_anti_aliasing_mode_renders_single_sample_for_now) {
    for (EAntiAliasing mode : {EAntiAliasing::Off, EAntiAliasing::FXAA, EAntiAliasing::SMAA, EAntiAliasing::MSAA_2X,
                               EAntiAliasing::MSAA_4X, EAntiAliasing::MSAA_8X})
        EXPECT_EQ(geometry_sample_count(mode), ESampleCount::X1) << uint32_t(mode);
}

}  // namespace
}  // namespace qel
