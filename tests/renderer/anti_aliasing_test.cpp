// Anti-aliasing of the forward image: FXAA and SMAA against a supersampled reference of a slanted
// edge the test computes itself, SMAA's stencil and lookup textures, multisampling with its
// coverage merge and sample-count fallback, and the composite's merge rule
// (render/anti_aliasing.md).
#include <algorithm>
#include <cmath>

#include "asset_system/db/image_codecs.h"
#include "core/half.h"
#include "core/singleton.h"
#include "gpu/pipeline_desc.h"
#include "gpu/shader_library.h"
#include "renderer/render_pipeline_fixture.h"
#include "support/synthetic_scene.h"

namespace qel {
namespace {

using namespace test;

double linear(uint8_t byte) {
    const double c = byte / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

class AntiAliasingTest : public RenderPipelineTest {
protected:
    void SetUp() override {
        RenderPipelineTest::SetUp();
        if (HasFatalFailure()) return;
        camera().position = float3(0, 0, -3);
        set_camera(kMaxW, kMaxH, quaternion_identity());
    }
    SceneBindings build(SyntheticScene& scene) {
        return scene.build(mScene->resources().camera_set().gpu_buffer(), [&](auto&& record) { run(record); });
    }
    std::vector<uint8_t> render_with(EAntiAliasing mode, const SceneBindings& b) {
        camera().set_anti_aliasing(mode);
        upload_camera();
        EXPECT_TRUE(render(b));
        return image();
    }
    // The fraction of pixel (x, y) whose view rays (n x n per pixel, through the shared camera
    // helper) meet the plane entity `m` (the mesh's [-1, 1]^2 square at world z = `z`).
    double covered(const float4x4& m, double z, uint32_t x, uint32_t y, int n = 16) {
        const float4x4 inv = float4x4_inverse(m);
        const GPUCamera& cam = camera();
        int hits = 0;
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const Vec3 d = camera_ray(cam, x + (i + 0.5) / n - 0.5, y + (j + 0.5) / n - 0.5);
                const double t = (z - cam.position.z) / d.z;
                const float4 p(float(cam.position.x + d.x * t), float(cam.position.y + d.y * t), float(z), 1.0f);
                const float4 local = float4_mul_float4x4(p, inv);
                hits += std::fabs(local.x) <= 1.0f && std::fabs(local.z) <= 1.0f;
            }
        return double(hits) / double(n * n);
    }
    // A render texture of the pool's key, as the passes would get it (the same texture once free).
    RenderTexture* pooled(ETextureFormat format, bool uav, TransientHandle& handle) {
        handle = mPool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, uav, format, 1);
        return handle.render_texture();
    }
    // FXAA and SMAA against Off and a 16x supersampled image of an edge turned by `angle`: the
    // error must fall at least by `gain`.
    void check_slanted_edge(float angle, double gain);
    bool pool_has(ETextureFormat format, bool uav, ESampleCount samples = ESampleCount::X1) {
        const auto& entries = mPool->entries();
        return entries.find(transient_render_texture_key(ETextureType::Tex2D, samples, uav, format, 1)) != entries.end();
    }
};

// ---- FXAA and SMAA on a slanted edge ----

// A bright plane turned by `angle` about the view axis in front of a dark one, its left edge
// through the middle of the view: one slanted high-contrast edge and nothing else.
struct EdgeScene {
    float4x4 front;
    double frontLevel = 0.6, backLevel = 0.04;
};

EdgeScene edge_scene(SyntheticScene& scene, float angle) {
    EdgeScene e;
    const quaternion facing = quaternion_rotation_x(-kPi / 2);  // the plane's normal towards -z
    const quaternion turn = quaternion_mul(quaternion_rotation_z(angle), facing);
    const float3 centre(10.0f * std::cos(angle), 10.0f * std::sin(angle), 0.0f);
    e.front = trs(centre, turn, float3(10, 1, 10));
    scene.meshes = {plane_mesh()};
    Material front, back;
    front.albedo = back.albedo = float3(0, 0, 0);
    front.emission = float3(float(e.frontLevel), float(e.frontLevel), float(e.frontLevel));
    back.emission = float3(float(e.backLevel), float(e.backLevel), float(e.backLevel));
    front.doubleSided = back.doubleSided = true;
    scene.materials = {front, back};
    scene.entities = {{0, e.front, 0}, {0, trs(float3(0, 0, 1), facing, float3(40, 1, 40)), 1}};
    return e;
}

TEST_F(AntiAliasingTest, fxaa_and_smaa_soften_only_a_slanted_edge_and_halve_its_error_away_from_45_degrees) {
    // Steep and shallow slopes, leaning either way; near 45 degrees, where neither FXAA nor SMAA
    // without diagonal patterns re-vectorises the one-pixel steps, the gain is smaller.
    const struct {
        float angle, gain;
    } cases[] = {{0.3f, 2.0}, {0.9f, 2.0}, {-0.4f, 2.0}, {0.75f, 1.4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.angle);
        check_slanted_edge(c.angle, c.gain);
    }
    EXPECT_TRUE(problems().empty());
}

void AntiAliasingTest::check_slanted_edge(float angle, double gain) {
    SyntheticScene scene(mDevice);
    const EdgeScene e = edge_scene(scene, angle);
    const SceneBindings b = build(scene);
    ASSERT_LT(e.frontLevel * exposure(camera()), 1.0) << "the bright side must not clip";

    // The reference: each pixel's covered fraction (16 x 16 rays), and the pixels within 2 px of
    // the edge (whose 5 x 5 neighbourhood is not all one side).
    std::vector<double> coverage(kMaxW * kMaxH);
    for (uint32_t y = 0; y < kMaxH; ++y)
        for (uint32_t x = 0; x < kMaxW; ++x) coverage[y * kMaxW + x] = covered(e.front, 0.0, x, y);
    std::vector<bool> near(kMaxW * kMaxH, false);
    for (int y = 0; y < int(kMaxH); ++y)
        for (int x = 0; x < int(kMaxW); ++x) {
            bool any = false, all = true;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    const int u = std::clamp(x + dx, 0, int(kMaxW) - 1), v = std::clamp(y + dy, 0, int(kMaxH) - 1);
                    const double c = coverage[v * kMaxW + u];
                    any |= c > 0.0;
                    all &= c >= 1.0;
                }
            near[y * kMaxW + x] = any && !all;
        }

    const std::vector<uint8_t> off = render_with(EAntiAliasing::Off, b);
    // The middle row's two ends lie on either side of the edge; which one the bright plane covers
    // follows from the camera frame.
    const uint32_t row = kMaxH / 2 * kMaxW;
    const bool frontOnRight = coverage[row + kMaxW - 2] >= 1.0;
    ASSERT_EQ(coverage[row + (frontOnRight ? 1 : kMaxW - 2)], 0.0) << "the middle row crosses the edge";
    const uint32_t frontX = frontOnRight ? kMaxW - 2 : 1, backX = frontOnRight ? 1 : kMaxW - 2;
    const uint8_t front = off[(row + frontX) * 4 + 1], back = off[(row + backX) * 4 + 1];
    ASSERT_GT(front, back + 100) << "the two sides of the edge";
    // The supersampled image mixes the two sides as the renderer stores them, so that only the
    // edge's error counts (not the quantisation both images share).
    auto rms_error = [&](const std::vector<uint8_t>& bytes) {
        double sum = 0.0;
        for (uint32_t i = 0; i < kMaxW * kMaxH; ++i) {
            const double expected = coverage[i] * linear(front) + (1.0 - coverage[i]) * linear(back);
            const double d = linear(bytes[i * 4 + 1]) - expected;
            sum += d * d;
        }
        return std::sqrt(sum / (kMaxW * kMaxH));
    };
    const double offError = rms_error(off);
    for (EAntiAliasing mode : {EAntiAliasing::FXAA, EAntiAliasing::SMAA}) {
        SCOPED_TRACE(uint32_t(mode));
        const std::vector<uint8_t> aa = render_with(mode, b);
        uint32_t changed = 0;
        for (uint32_t i = 0; i < kMaxW * kMaxH; ++i) {
            const bool differs = std::memcmp(&aa[i * 4], &off[i * 4], 4) != 0;
            const bool between = aa[i * 4 + 1] != front && aa[i * 4 + 1] != back;
            changed += differs;
            if (!near[i]) {
                ASSERT_FALSE(differs) << "pixel (" << i % kMaxW << ", " << i / kMaxW << ") is away from the edge";
                ASSERT_FALSE(between) << "pixel (" << i % kMaxW << ", " << i / kMaxW << ")";
            }
        }
        EXPECT_GT(changed, kMaxH / 2) << "the edge is softened along its length";
        const double error = rms_error(aa);
        EXPECT_LE(error * gain, offError) << "error " << error << " against " << offError << " without anti-aliasing";
    }
}

TEST_F(AntiAliasingTest, smaa_marks_exactly_its_edge_pixels_in_the_stencil_and_gives_every_target_back) {
    SyntheticScene scene(mDevice);
    const EdgeScene e = edge_scene(scene, -0.4f);
    const SceneBindings b = build(scene);
    render_with(EAntiAliasing::SMAA, b);
    ASSERT_TRUE(problems().empty());
    for (const auto& entry : mPool->entries()) EXPECT_EQ(entry.value.mInUse, 0u) << "a target kept after the frame";

    // The frame's edge texture and stencil, back from the pool.
    TransientHandle edgeHandle, stencilHandle, markHandle;
    RenderTexture* edges = pooled(ETextureFormat::RG8_UNorm, false, edgeHandle);
    RenderTexture* stencil = pooled(ETextureFormat::D32_Float_S8_UInt, false, stencilHandle);
    RenderTexture* marks = pooled(ETextureFormat::RG11B10_Float, false, markHandle);
    ASSERT_TRUE(edges != nullptr && stencil != nullptr && marks != nullptr);
    const float4 white(1, 1, 1, 1), black(0, 0, 0, 1);
    RenderTexture* counted = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, kMaxW, kMaxH, 1, 1,
                                                                ESampleCount::X1, false, ETextureFormat::RGBA8_UNorm,
                                                                &black, "stencil marks");
    GraphicsBuffer* readback = GraphicsAPI::create_buffer(mDevice, kMaxW * kMaxH * 4, 4, EBufferType::Readback,
                                                          EBufferFlags::None, "edges");
    // A full-screen copy of white where the stencil holds 1.
    GraphicsPipelineDesc desc;
    desc.mColorFormats[0] = ETextureFormat::RGBA8_UNorm;
    desc.mDepthStencilFormat = ETextureFormat::D32_Float_S8_UInt;
    desc.mStencilTest = true;
    desc.mStencilCompare = ECompareOp::Equal;
    desc.mStencilReference = 1;
    desc.mStencilCompareMask = 1;
    desc.mStencilWriteMask = 0;
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    GraphicsPipeline* pipe =
        GraphicsAPI::create_graphics_pipeline(mDevice, &desc, library->get_shader(115), library->get_shader(116));
    ASSERT_NE(pipe, nullptr);
    run([&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_clear_render_texture(cmdb, marks, &white);
        GraphicsAPI::cmdb_clear_render_texture(cmdb, counted, &black);
        GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, kMaxW, kMaxH);
        GraphicsAPI::cmdb_set_render_targets2(cmdb, counted, stencil);
        GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, pipe, "_ColorTexture", marks);
        GraphicsAPI::cmdb_draw(cmdb, pipe, 1, 1, EPrimitiveTopology::Triangle, false);
        GraphicsAPI::cmdb_barrier_render_texture(cmdb, counted);
    });
    run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, counted, 0, readback, 0); });
    const std::vector<uint8_t> stencilBytes = read(readback, kMaxW * kMaxH * 4);
    run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, edges, 0, readback, 0); });
    const std::vector<uint8_t> edgeBytes = read(readback, kMaxW * kMaxH * 2);

    uint32_t marked = 0, edgePixels = 0;
    for (uint32_t y = 0; y < kMaxH; ++y)
        for (uint32_t x = 0; x < kMaxW; ++x) {
            const uint32_t i = y * kMaxW + x;
            const bool stencilOne = stencilBytes[i * 4] == 255;
            const bool edge = edgeBytes[i * 2] != 0 || edgeBytes[i * 2 + 1] != 0;
            marked += stencilOne;
            edgePixels += edge;
            ASSERT_EQ(stencilOne, edge) << "pixel (" << x << ", " << y << ")";
            if (edge) {
                // An edge lies on the pixel's left or top border: the pixel or that neighbour is cut.
                const double c = covered(e.front, 0.0, x, y), l = x > 0 ? covered(e.front, 0.0, x - 1, y) : c,
                             t = y > 0 ? covered(e.front, 0.0, x, y - 1) : c;
                EXPECT_TRUE((c > 0 && c < 1) || (l > 0 && l < 1) || (t > 0 && t < 1) || c != l || c != t)
                    << "edge pixel (" << x << ", " << y << ") is away from the edge";
            }
        }
    // The edge crosses the whole view: about one or two pixels per row, far fewer than the image.
    EXPECT_GE(marked, kMaxH / 2);
    EXPECT_LE(marked, 3 * kMaxH);
    EXPECT_EQ(marked, edgePixels);

    GraphicsAPI::destroy_graphics_pipeline(pipe);
    GraphicsAPI::destroy_buffer(readback);
    GraphicsAPI::destroy_render_texture(counted);
    for (TransientHandle* h : {&edgeHandle, &stencilHandle, &markHandle}) mPool->release(*h);
    EXPECT_TRUE(problems().empty());
}

TEST_F(AntiAliasingTest, off_and_msaa_cameras_acquire_no_screen_space_targets) {
    SyntheticScene scene(mDevice);
    edge_scene(scene, 0.3f);
    const SceneBindings b = build(scene);
    render_with(EAntiAliasing::Off, b);
    EXPECT_FALSE(pool_has(ETextureFormat::RG11B10_Float, false)) << "no anti-aliased image";
    render_with(EAntiAliasing::MSAA_4X, b);
    EXPECT_FALSE(pool_has(ETextureFormat::RG8_UNorm, false));
    EXPECT_FALSE(pool_has(ETextureFormat::RGBA8_UNorm, false));
    EXPECT_FALSE(pool_has(ETextureFormat::D32_Float_S8_UInt, false));
    render_with(EAntiAliasing::FXAA, b);
    EXPECT_FALSE(pool_has(ETextureFormat::D32_Float_S8_UInt, false)) << "FXAA takes only its image";
    render_with(EAntiAliasing::SMAA, b);
    EXPECT_TRUE(pool_has(ETextureFormat::D32_Float_S8_UInt, false));
    EXPECT_TRUE(problems().empty());
}

TEST_F(AntiAliasingTest, a_smaller_camera_reads_nothing_beyond_its_region) {
    // The edge runs through the region's right and bottom borders; whatever the pool's textures
    // hold beyond the region (NaN here) must not reach the image.
    SyntheticScene scene(mDevice);
    edge_scene(scene, 0.6f);
    const SceneBindings b = build(scene);
    set_camera(40, 30, quaternion_identity());
    for (EAntiAliasing mode : {EAntiAliasing::FXAA, EAntiAliasing::SMAA}) {
        SCOPED_TRACE(uint32_t(mode));
        const std::vector<uint8_t> clean = render_with(mode, b);
        const float nan = std::nanf("");
        const float4 poison(nan, nan, nan, nan);
        TransientHandle handles[2];
        RenderTexture* textures[2] = {pooled(ETextureFormat::RG11B10_Float, true, handles[0]),
                                      pooled(ETextureFormat::RG11B10_Float, false, handles[1])};
        run([&](CommandBuffer* cmdb) {
            for (RenderTexture* t : textures) GraphicsAPI::cmdb_clear_render_texture(cmdb, t, &poison);
        });
        for (TransientHandle& h : handles) mPool->release(h);
        const std::vector<uint8_t> again = render_with(mode, b);
        for (uint32_t y = 0; y < 30; ++y)
            for (uint32_t x = 0; x < 40; ++x)
                ASSERT_EQ(0, std::memcmp(&again[(y * kMaxW + x) * 4], &clean[(y * kMaxW + x) * 4], 4))
                    << "pixel (" << x << ", " << y << ")";
    }
    EXPECT_TRUE(problems().empty());
}

// ---- Multisampling ----

TEST_F(AntiAliasingTest, msaa_blends_a_half_covered_column_with_the_sky_and_leaves_every_other_pixel_as_off) {
    // A plane whose left edge runs vertically through the centres of column 40, in front of the sky.
    const uint32_t column = 40;
    const GPUCamera& cam = camera();
    const Vec3 d = camera_ray(cam, column, kMaxH / 2);
    const double edgeX = cam.position.x + d.x * (0.0 - cam.position.z) / d.z;
    SyntheticScene scene(mDevice);
    scene.meshes = {plane_mesh()};
    Material m;
    m.albedo = float3(0, 0, 0);
    const double level = 0.9 / exposure(camera());
    m.emission = float3(float(level), 0.0f, 0.0f);
    m.doubleSided = true;
    scene.materials = {m};
    const float4x4 front = trs(float3(float(edgeX) + 10.0f, 0, 0), quaternion_rotation_x(-kPi / 2), float3(10, 1, 10));
    scene.entities = {{0, front, 0}};
    const SceneBindings b = build(scene);

    const std::vector<uint8_t> off = render_with(EAntiAliasing::Off, b);
    const std::vector<uint8_t> msaa = render_with(EAntiAliasing::MSAA_4X, b);
    // Which side of the image holds the plane follows the camera frame: take it from the rays.
    ASSERT_GT(covered(front, 0.0, column, kMaxH / 2), 0.4);
    ASSERT_LT(covered(front, 0.0, column, kMaxH / 2), 0.6);
    uint32_t blended = 0;
    for (uint32_t y = 0; y < kMaxH; ++y)
        for (uint32_t x = 0; x < kMaxW; ++x) {
            const uint32_t i = y * kMaxW + x;
            if (x != column) {
                // Fully sky or fully surface: the resolve and the merge give the single-sample bytes.
                ASSERT_EQ(0, std::memcmp(&msaa[i * 4], &off[i * 4], 4)) << "pixel (" << x << ", " << y << ")";
                continue;
            }
            // Half sky, half surface (red): the red channel sits halfway between the two.
            const double sky = default_sky(camera_ray(cam, x, y)).x * exposure(cam);
            const double fraction = (linear(msaa[i * 4]) - sky) / (0.9 - sky);
            EXPECT_NEAR(fraction, 0.5, 0.1) << "row " << y;
            blended += std::fabs(fraction - 0.5) <= 0.1;
        }
    EXPECT_EQ(blended, kMaxH);
    EXPECT_TRUE(problems().empty());
}

TEST_F(AntiAliasingTest, msaa_2x_and_8x_render_as_4x_with_one_warning_each) {
    const struct {
        EAntiAliasing mode;
        ESampleCount wanted, used;
    } cases[] = {{EAntiAliasing::Off, ESampleCount::X1, ESampleCount::X1},
                 {EAntiAliasing::FXAA, ESampleCount::X1, ESampleCount::X1},
                 {EAntiAliasing::SMAA, ESampleCount::X1, ESampleCount::X1},
                 {EAntiAliasing::MSAA_2X, ESampleCount::X2, ESampleCount::X4},
                 {EAntiAliasing::MSAA_4X, ESampleCount::X4, ESampleCount::X4},
                 {EAntiAliasing::MSAA_8X, ESampleCount::X8, ESampleCount::X4}};
    for (const auto& c : cases) {
        EXPECT_EQ(geometry_sample_count(c.mode), c.wanted) << uint32_t(c.mode);
        EXPECT_EQ(supported_sample_count(c.wanted), c.used) << uint32_t(c.mode);
    }

    SyntheticScene scene(mDevice);
    edge_scene(scene, 0.3f);
    const SceneBindings b = build(scene);
    const std::vector<uint8_t> four = render_with(EAntiAliasing::MSAA_4X, b);
    EXPECT_TRUE(mLog.take().empty()) << "4x is supported";
    for (EAntiAliasing mode : {EAntiAliasing::MSAA_2X, EAntiAliasing::MSAA_8X}) {
        const uint32_t samples = mode == EAntiAliasing::MSAA_2X ? 2 : 8;
        EXPECT_EQ(render_with(mode, b), four);
        EXPECT_EQ(render_with(mode, b), four);
        const std::vector<std::string> lines = mLog.take();
        ASSERT_EQ(lines.size(), 1u) << "one warning over two frames";
        EXPECT_EQ(lines[0], "[WARNING][RenderPipeline] MSAA with " + std::to_string(samples) +
                                " samples is not supported; rendering with 4 samples.");
    }
}

// ---- The composite's merge ----

TEST_F(AntiAliasingTest, the_merge_adds_the_background_by_coverage_under_the_overlay_and_never_reads_it_when_covered) {
    // Forward mode's merge on textures the test fills: colour (coverage-premultiplied), coverage,
    // background and a premultiplied overlay, one case per run. An overlay nothing drew into is
    // not read: NaN there must not reach the image.
    const float nan = std::nanf("");
    const struct {
        float coverage;
        float4 overlay;
        bool drawn;
    } rows[] = {{0.0f, {0, 0, 0, 0}, true},
                {0.5f, {0, 0, 0, 0}, true},
                {0.25f, {0.25f, 0.0f, 0.5f, 0.5f}, true},
                {1.0f, {0.5f, 0.5f, 0, 0.75f}, true},
                {0.5f, {nan, nan, nan, nan}, false},
                {1.0f, {nan, nan, nan, nan}, false}};
    const float3 colour(0.5f, 0.25f, 0.125f), background(1.0f, 2.0f, 0.5f);
    TransientHandle handles[4];
    RenderTexture* target = pooled(ETextureFormat::RG11B10_Float, true, handles[0]);
    RenderTexture* coverage = pooled(ETextureFormat::RG8_UNorm, true, handles[1]);
    RenderTexture* back = pooled(ETextureFormat::RG11B10_Float, false, handles[2]);
    RenderTexture* overlay = pooled(ETextureFormat::RGBA16_Float, true, handles[3]);
    ASSERT_TRUE(target && coverage && back && overlay);
    GraphicsBuffer* readback = GraphicsAPI::create_buffer(mDevice, kMaxW * kMaxH * 4, 4, EBufferType::Readback,
                                                          EBufferFlags::None, "merged");
    LightFieldCompositePass composite(heap());
    composite.setup(mDevice);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.coverage);
        const float4 c(colour.x, colour.y, colour.z, 1), cov(row.coverage, 0, 0, 0);
        // A covered pixel's background may hold anything: NaN there must not reach the image.
        const float4 bg = row.coverage >= 1.0f ? float4(nan, nan, nan, 1) : float4(background.x, background.y, background.z, 1);
        run([&](CommandBuffer* cmdb) {
            GraphicsAPI::cmdb_clear_render_texture(cmdb, target, &c);
            GraphicsAPI::cmdb_clear_render_texture(cmdb, coverage, &cov);
            GraphicsAPI::cmdb_clear_render_texture(cmdb, back, &bg);
            GraphicsAPI::cmdb_clear_render_texture(cmdb, overlay, &row.overlay);
            composite.record({4, 2, row.drawn, cmdb, target, overlay, coverage, back});
            GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, target, 0, readback, 0);
        });
        const std::vector<uint8_t> bytes = read(readback, 16);
        uint32_t packed;
        std::memcpy(&packed, bytes.data(), 4);
        const float3 got = unpack_r11g11b10f(packed);
        const float cv = std::round(row.coverage * 255.0f) / 255.0f;
        const float4 none(0, 0, 0, 0);
        const float* o = row.drawn ? &row.overlay.x : &none.x;
        const float expected[3] = {o[0] + (1 - o[3]) * (colour.x + (cv < 1 ? (1 - cv) * background.x : 0)),
                                   o[1] + (1 - o[3]) * (colour.y + (cv < 1 ? (1 - cv) * background.y : 0)),
                                   o[2] + (1 - o[3]) * (colour.z + (cv < 1 ? (1 - cv) * background.z : 0))};
        const float values[3] = {got.x, got.y, got.z};
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(values[k], expected[k], expected[k] * 0.04 + 1e-3) << "channel " << k;
    }
    composite.release();
    GraphicsAPI::destroy_buffer(readback);
    for (TransientHandle& h : handles) mPool->release(h);
    EXPECT_TRUE(problems().empty());
}

// ---- SMAA lookup textures ----

// The area the re-vectorised line y(x) (from (x0, y0) to (x1, y1), taken over its own x range)
// cuts between itself and y = 0 in the column [c, c + 1], below and above, by a midpoint sum.
std::pair<double, double> line_area(double x0, double y0, double x1, double y1, double c) {
    double below = 0, above = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const double x = c + (i + 0.5) / n;
        if (x < x0 || x > x1) continue;
        const double y = y0 + (y1 - y0) * (x - x0) / (x1 - x0);
        (y < 0 ? below : above) += std::fabs(y) / n;
    }
    return {below, above};
}

struct Image {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    uint8_t at(int x, int y, int channel) const { return rgba[(size_t(y) * w + x) * 4 + channel]; }
};
Image load(const char* file) {
    Image image;
    const std::string path = std::string(QEL_ASSETS_DIR) + "/textures/smaa/" + file;
    int channels = 0;
    Allocator* heap = memory_globals::default_allocator();
    uint8_t* pixels = load_image_file(path.c_str(), &image.w, &image.h, &channels, 4, heap);
    if (pixels == nullptr) return image;
    image.rgba.assign(pixels, pixels + size_t(image.w) * image.h * 4);
    free_image(pixels, heap);
    return image;
}
int to_byte(double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

TEST_F(AntiAliasingTest, the_area_texture_holds_the_line_areas_of_its_patterns) {
    const Image area = load("area_tex.tga");
    ASSERT_EQ(area.w, 160);
    ASSERT_EQ(area.h, 560);
    // Orthogonal texel (16 e1 + sqrt(left), 80 slice + 16 e2 + sqrt(right)); codes 3 near side, 1 far side.
    const struct {
        const char* what;
        int e1, e2, i, j, slice;
        double x0, y0, x1, y1;  // the line over the run, left end at 0 (column = left = i * i)
        bool nearSide;
    } cases[] = {
        {"L, near side, bending end nearer", 3, 0, 0, 4, 0, 0, -0.5, 8.5, 0, true},
        {"L, far side", 1, 0, 1, 4, 0, 0, 0.5, 9.0, 0, false},
        {"L at the right end", 0, 3, 3, 2, 0, 7.0, 0, 14.0, -0.5, true},
        {"Z, near to far", 3, 1, 2, 3, 0, 0, -0.5, 14.0, 0.5, true},
        {"L, offset -0.25 (slice 1)", 3, 0, 1, 3, 1, 0, -0.75, 5.5, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [below, above] = line_area(c.x0, c.y0, c.x1, c.y1, double(c.i * c.i));
        const int x = 16 * c.e1 + c.i, y = 80 * c.slice + 16 * c.e2 + c.j;
        EXPECT_NEAR(area.at(x, y, 0), to_byte(below), 1);
        EXPECT_NEAR(area.at(x, y, 1), to_byte(above), 1);
        EXPECT_GT(c.nearSide ? area.at(x, y, 0) : area.at(x, y, 1), 0);
    }
    // An L whose bending end is the farther one is not filtered; no crossing edges, none at all;
    // code 2 never occurs.
    for (const auto& [x, y] : {std::pair{16 * 3 + 3, 16 * 0 + 2}, std::pair{5, 7}, std::pair{16 * 2 + 5, 3}}) {
        EXPECT_EQ(area.at(x, y, 0), 0) << x << ", " << y;
        EXPECT_EQ(area.at(x, y, 1), 0) << x << ", " << y;
    }
    // Diagonal half: a long staircase without crossing edges cuts 1/8 from its pixel and from the
    // neighbour across it (the line through the steps' middles); slices 5 and 6 are unused.
    EXPECT_NEAR(area.at(80 + 10, 10, 0), to_byte(0.125), 1);
    EXPECT_NEAR(area.at(80 + 10, 10, 1), to_byte(0.125), 1);
    EXPECT_EQ(area.at(80 + 10, 5 * 80 + 10, 0), 0);
}

TEST_F(AntiAliasingTest, the_search_texture_steps_back_by_the_edges_a_two_pixel_fetch_saw) {
    const Image search = load("search_tex.tga");
    ASSERT_EQ(search.w, 64);
    ASSERT_EQ(search.h, 16);
    // A fetch a quarter pixel left and an eighth up reads flags (above-left, above, left, self)
    // with weights 1, 3, 7, 21 (in 32nds). Column: red (left edges) in 32nds, plus 33 for the
    // right search; row: 32 - green (top edges) in 32nds.
    const struct {
        const char* what;
        int red, green, left, right;
    } cases[] = {
        {"top edges on all four, no crossing: two more pixels", 0, 32, 2, 2},
        {"a top edge on the pixel alone", 0, 21, 1, 1},
        {"top edges on both, the pixel crossed on its left", 21, 28, 1, 0},
        {"top edges on both, the left pixel crossed", 7, 28, 2, 1},
        {"a value no fetch returns", 2, 30, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(search.at(c.red, 32 - c.green, 0), 127 * c.left);
        EXPECT_EQ(search.at(33 + c.red, 32 - c.green, 0), 127 * c.right);
    }
}

TEST_F(AntiAliasingTest, the_lookup_textures_load_at_setup_without_a_report) {
    EXPECT_NE(mPipeline->post_process_pass().area_texture(), nullptr);
    EXPECT_NE(mPipeline->post_process_pass().search_texture(), nullptr);
    for (const std::string& line : mSetupLog) EXPECT_EQ(line.rfind("[ERROR]", 0), std::string::npos) << line;
}

}  // namespace
}  // namespace qel
