// The reference path tracer (RefPathTracer mode) through the RenderingServer, from scene files the
// test writes, against the expectations of render/ref_path_tracer.md and render/shading.md:
// furnaces (a sphere in a constant environment, a closed emitting enclosure), agreement with the
// forward image where both are exact (direct light on a diffuse plane), sample counts 0 and 1 and a
// camera smaller than the maximum.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "gpu/vk_device.h"
#include "renderer/scene_server_fixture.h"

namespace qel {
namespace {

using namespace test;

class RefPathTracerTest : public PathTracerServerTest {};

// Whether the whole footprint of pixel (x, y) lies on the plane y = 0 within x0 < x < x1, z0 < z < z1.
bool on_plane(const GPUCamera& cam, uint32_t x, uint32_t y, double x0, double x1, double z0, double z1) {
    bool inside = true;
    for (double dy : {-0.5, 0.5})
        for (double dx : {-0.5, 0.5}) {
            const Vec3 d = camera_ray(cam, x + dx, y + dy);
            const double t = d.y < 0 ? -cam.position.y / d.y : -1;
            const double px = cam.position.x + d.x * t, pz = cam.position.z + d.z * t;
            inside &= t > 0 && px > x0 && px < x1 && pz > z0 && pz < z1;
        }
    return inside;
}

constexpr double kTwoStorages = 2.0 / 64.0;  // B10G11R11 stores a 6-bit mantissa, twice (lavapipe truncates)

// The directional albedo of the written GGX lobe (shading.md) for N.V = nv, roughness r and
// F0 = f0, by midpoint quadrature over the hemisphere.
double ggx_albedo(double nv, double roughness, double f0) {
    const double alpha = roughness * roughness, a2 = alpha * alpha;
    const Vec3 v{std::sqrt(std::max(1 - nv * nv, 0.0)), 0, nv};
    const int m = 48;
    double sum = 0;
    for (int i = 0; i < m; ++i) {
        const double ct = (i + 0.5) / m, st = std::sqrt(1 - ct * ct);
        for (int j = 0; j < 2 * m; ++j) {
            const double ph = 2 * M_PI * (j + 0.5) / (2 * m);
            const Vec3 l{st * std::cos(ph), st * std::sin(ph), ct};
            Vec3 h{v.x + l.x, v.y + l.y, v.z + l.z};
            const double len = std::sqrt(dot3(h, h));
            h = {h.x / len, h.y / len, h.z / len};
            const double nh = h.z, vh = std::max(dot3(v, h), 0.0);
            const double dd = nh * nh * (a2 - 1) + 1, d = a2 / (M_PI * dd * dd);
            const double vis = 0.5 / (ct * std::sqrt(nv * nv * (1 - a2) + a2) + nv * std::sqrt(ct * ct * (1 - a2) + a2));
            const double f = f0 + (1 - f0) * std::pow(1 - vh, 5);
            sum += d * vis * f * ct * (1.0 / m) * (2 * M_PI / (2 * m));
        }
    }
    return sum;
}

// The hemispherical albedo of a dielectric of colour c and roughness r seen at N.V = nv: the
// diffuse part weighted by 1 - E plus the specular lobe (its own E).
double dielectric_albedo(double c, double nv, double roughness) {
    const double e = ggx_albedo(nv, roughness, 0.04);
    return c * (1 - e) + e;
}

// A material value as the material record holds it: the value times 255, truncated to a byte, read
// back as byte / 255 (0.5 is 127 / 255, 1 stays 1).
double stored(float value) { return double(uint32_t(value * 255.0f)) / 255.0; }

// Mean and standard error of a sample of values.
struct Mean {
    double mean = 0, error = 0;
    size_t n = 0;
};
Mean mean_of(const std::vector<double>& values) {
    Mean m;
    m.n = values.size();
    if (m.n < 2) return m;
    for (double v : values) m.mean += v;
    m.mean /= double(m.n);
    double var = 0;
    for (double v : values) var += (v - m.mean) * (v - m.mean);
    m.error = std::sqrt(var / double(m.n - 1) / double(m.n));
    return m;
}

// A sphere in a constant environment: it returns its directional albedo times the environment, so
// albedo 1 vanishes into the background and albedo 0.5 gives half plus its specular layer.
TEST_F(RefPathTracerTest, a_sphere_in_a_constant_environment_returns_its_albedo_times_the_environment) {
    // The background at half the display range.
    const double level = half_to_float(float_to_half(float(0.5 / exposure(camera()))));
    const Vec3 centre{0, 1, 0};
    for (float albedo : {1.0f, 0.5f}) {
        SCOPED_TRACE(albedo);
        load_in_environment({mesh(mSphere, 1, float3(0, 1, 0), quaternion_identity(), 1.0f,
                                  material(float3(albedo, albedo, albedo), float3(0, 0, 0), 1.0f, 0.0f, false))},
                            level);
        const std::vector<uint8_t> bytes = traced(64);
        std::vector<double> residuals;
        const GPUCamera& cam = camera();
        const Vec3 o{cam.position.x, cam.position.y, cam.position.z};
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                // Pixels whose whole footprint sees the sphere, with N.V above 0.3 (away from the rim).
                bool inside = true;
                for (double dy : {0.0, 1.0})
                    for (double dx : {0.0, 1.0}) inside &= sphere_distance(o, camera_ray(cam, x - 0.5 + dx, y - 0.5 + dy), centre, 0.99) > 0;
                if (!inside) continue;
                const Vec3 d = camera_ray(cam, x, y);
                const double t = sphere_distance(o, d, centre, 1.0);
                const Vec3 n{o.x + d.x * t - centre.x, o.y + d.y * t - centre.y, o.z + d.z * t - centre.z};
                const double nv = -dot3(n, d);
                if (nv < 0.3) continue;
                residuals.push_back(radiance(bytes, x, y) / level - dielectric_albedo(stored(albedo), nv, 1.0));
            }
        ASSERT_GT(residuals.size(), 300u);
        const Mean m = mean_of(residuals);
        EXPECT_LE(std::fabs(m.mean), 3 * m.error + kTwoStorages) << m.mean << " +- " << m.error;
        mLog.take();
    }
    EXPECT_TRUE(problems().empty());
}

// Inside a closed box of emission E and albedo rho (double-sided, seen from inside), radiance is
// E + a(v) L with L = E / (1 - rho_avg): the wall's albedo at the pixel's angle times the
// enclosure's radiance, rho_avg the wall's cosine-weighted albedo (as the material record holds it).
TEST_F(RefPathTracerTest, a_closed_emitting_enclosure_settles_at_e_over_one_minus_its_albedo) {
    const double e = 0.2 / exposure(camera());
    const float given = 0.5f;
    const double rho = stored(given);
    load({mesh(mBox, 1, float3(0, 1, -5), quaternion_identity(), 2.0f,
               material(float3(given, given, given), float3(float(e), float(e), float(e)), 1.0f, 0.0f, true))});
    const std::vector<uint8_t> bytes = traced(32);
    double average = 0;
    for (int i = 0; i < 32; ++i) {
        const double mu = (i + 0.5) / 32;
        average += 2 * mu * dielectric_albedo(rho, mu, 1.0) / 32;
    }
    const double enclosure = e / (1 - average);
    std::vector<double> residuals;
    const GPUCamera& cam = camera();
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const Vec3 d = camera_ray(cam, x, y);
            // The wall the ray meets is the one of its largest component; N.V is that component.
            const double nv = std::max(std::fabs(d.x), std::max(std::fabs(d.y), std::fabs(d.z)));
            residuals.push_back(radiance(bytes, x, y) / (e + dielectric_albedo(rho, nv, 1.0) * enclosure) - 1);
        }
    const Mean m = mean_of(residuals);
    EXPECT_LE(std::fabs(m.mean), 3 * m.error + kTwoStorages) << m.mean << " +- " << m.error;
    EXPECT_TRUE(problems().empty());
}

// A diffuse plane lit by a directional light, no environment: the path tracer's only light is the
// direct one, which the forward pass computes exactly, so their images agree on the plane, at the
// maximum size and with a smaller camera.
TEST_F(RefPathTracerTest, forward_and_the_path_tracer_agree_on_a_directional_lit_diffuse_plane) {
    const std::string light = R"({"type": "directional", "direction": [0.3, -1.0, 0.4], "color": [1, 1, 1], )"
                              R"("intensity": 1.0, "shadow": true})";
    load({mesh(mBox, 1, float3(0.5f, -1.0f, 2.0f), quaternion_identity(), float3(6, 1, 8),
               material(float3(0.6f, 0.5f, 0.4f), float3(0, 0, 0), 0.8f, 0.0f, false))},
         {light});
    const struct {
        uint32_t w, h;
    } cameras[] = {{kW, kH}, {kW / 2, kH / 2 + 3}};
    for (const auto& c : cameras) {
        SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
        camera().set_resolution(c.w, c.h);
        camera().update_matrices();
        mServer->renderer().set_render_mode(uint32_t(ERenderMode::Forward));
        const std::vector<uint8_t> forward = frame();
        const std::vector<uint8_t> traced4 = traced(4);
        // Pixels whose footprint lies on the box's top face (x in [-5.5, 6.5], z in [-6, 10]).
        const GPUCamera& cam = camera();
        double sumForward = 0, sumTraced = 0;
        uint32_t count = 0;
        for (uint32_t y = 0; y < c.h; ++y)
            for (uint32_t x = 0; x < c.w; ++x) {
                if (!on_plane(cam, x, y, -5.4, 6.4, -5.9, 9.9)) continue;
                for (int ch = 0; ch < 3; ++ch) {
                    sumForward += linear_of(forward[(y * kW + x) * 4 + ch]);
                    sumTraced += linear_of(traced4[(y * kW + x) * 4 + ch]);
                }
                ++count;
            }
        ASSERT_GT(count, c.w * c.h / 8);
        EXPECT_NEAR(sumTraced / sumForward, 1.0, 0.02);
    }
    EXPECT_TRUE(problems().empty());
}

// A sun over a plane and a ball, traced with the ray generation program that holds the point and
// spot lights' code (a black point light beside the sun asks for it) and then with the one built
// without it, textures and environment: the same bytes.
TEST_F(RefPathTracerTest, the_lean_ray_generation_program_draws_the_bytes_of_the_full_one) {
    const std::string sun = R"({"type": "directional", "direction": [0.3, -1.0, 0.4], "color": [1, 1, 1], )"
                            R"("intensity": 1.0, "shadow": true})";
    const std::string dark = R"({"type": "point", "position": [0, 3, 0], "color": [0, 0, 0], "intensity": 1.0, )"
                             R"("shadow": true})";
    const std::vector<std::string> instances{
        mesh(mBox, 1, float3(0.5f, -1.0f, 2.0f), quaternion_identity(), float3(6, 1, 8),
             material(float3(0.6f, 0.5f, 0.4f), float3(0, 0, 0), 0.8f, 0.0f, false)),
        mesh(mSphere, 2, float3(0.3f, 1.0f, 1.0f), quaternion_identity(), 1.0f,
             material(float3(0.9f, 0.3f, 0.2f), float3(0, 0, 0), 0.3f, 0.5f, false))};
    const RefPathTracerPass& pass = mServer->renderer().render_pipeline().ref_path_tracer_pass();
    load(instances, {sun, dark});
    const std::vector<uint8_t> full = traced(4);
    EXPECT_TRUE(pass.pipeline_made(false));
    EXPECT_FALSE(pass.pipeline_made(true));
    load(instances, {sun});
    const std::vector<uint8_t> lean = traced(4);
    EXPECT_TRUE(pass.pipeline_made(true));
    EXPECT_EQ(full, lean);
    EXPECT_NE(std::count(lean.begin(), lean.end(), lean[0]), std::ptrdiff_t(lean.size()));
    EXPECT_TRUE(problems().empty());
}

// A red box whose every point is alpha-clipped (opacity 0.3 under a cutoff of 0.5) in front of a
// grey lit plane: the forward pass discards its fragments and the path tracer traces on through it
// from ray generation, so both show the plane where the box stands (no red), and both darken the
// plane by its shadow (clipped geometry casts a full shadow). The box stands a little above the
// plane: a face coplanar with a clipped one is passed over together with it by the path tracer.
TEST_F(RefPathTracerTest, an_alpha_clipped_box_leaves_the_same_hole_as_in_the_forward_image) {
    const std::string light = R"({"type": "directional", "direction": [0.3, -1.0, -0.4], "color": [1, 1, 1], )"
                              R"("intensity": 1.0, "shadow": true})";
    const std::string clipped = R"({"albedo_color": [0.9, 0.1, 0.1], "opacity": 0.3, "cutoff": true, "cutoff_value": 0.5})";
    load({mesh(mBox, 1, float3(0, -1, 2), quaternion_identity(), float3(6, 1, 8),
               material(float3(0.6f, 0.6f, 0.6f), float3(0, 0, 0), 1.0f, 0.0f, false)),
          mesh(mBox, 2, float3(0.3f, 0.65f, -1), quaternion_identity(), 0.6f, clipped)},
         {light});
    mServer->renderer().set_render_mode(uint32_t(ERenderMode::Forward));
    const std::vector<uint8_t> forward = frame();
    const std::vector<uint8_t> traced4 = traced(4);
    // Pixels that see the plane's top (or the box before it).
    double sumForward = 0, sumTraced = 0;
    int reddest = -255;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            if (!on_plane(camera(), x, y, -5.9, 5.9, -5.9, 9.9)) continue;
            const uint8_t* f = &forward[(y * kW + x) * 4];
            const uint8_t* t = &traced4[(y * kW + x) * 4];
            for (int c = 0; c < 3; ++c) {
                sumForward += linear_of(f[c]);
                sumTraced += linear_of(t[c]);
            }
            reddest = std::max({reddest, int(f[0]) - int(f[1]), int(t[0]) - int(t[1])});
        }
    EXPECT_NEAR(sumTraced / sumForward, 1.0, 0.02);
    EXPECT_LE(reddest, 2);  // grey everywhere: the box shows nowhere
    EXPECT_TRUE(problems().empty());
}

// The sky is merged by coverage: with no light and no environment the sphere is black, so a pixel
// wholly on it stays black, a pixel wholly off it shows the sky exactly as the forward image does,
// and a pixel on its silhouette lies between the two.
TEST_F(RefPathTracerTest, the_sky_is_merged_only_where_the_samples_leave_the_scene) {
    load({mesh(mSphere, 1, float3(0.4f, 1.0f, 0.0f), quaternion_identity(), 1.5f)});
    mServer->renderer().set_render_mode(uint32_t(ERenderMode::Forward));
    const std::vector<uint8_t> forward = frame();
    const std::vector<uint8_t> traced16 = traced(16);
    const GPUCamera& cam = camera();
    const Vec3 centre{0.4, 1.0, 0.0};
    uint32_t on = 0, off = 0, between = 0;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            // The mesh lies between these two spheres; the pixel's corners decide.
            uint32_t inside = 0, outside = 0;
            for (double dy : {-0.5, 0.5})
                for (double dx : {-0.5, 0.5}) {
                    inside += sphere_hit(cam, x + dx, y + dy, centre, 1.5 * 0.97) > 0;
                    outside += sphere_hit(cam, x + dx, y + dy, centre, 1.5 * 1.03) <= 0;
                }
            const uint8_t* t = &traced16[(y * kW + x) * 4];
            const uint8_t* f = &forward[(y * kW + x) * 4];
            if (inside == 4) {
                ++on;
                for (int c = 0; c < 3; ++c) ASSERT_EQ(t[c], 0) << x << ", " << y;
            } else if (outside == 4) {
                ++off;
                ASSERT_GT(int(f[0]) + f[1] + f[2], 0);  // the sky
                for (int c = 0; c < 3; ++c) ASSERT_EQ(t[c], f[c]) << x << ", " << y;
            } else {
                bool strictly = true;
                for (int c = 0; c < 3; ++c) strictly &= t[c] > 0 && t[c] < f[c];
                between += strictly;
            }
        }
    EXPECT_GT(on, kW * kH / 10);
    EXPECT_GT(off, kW * kH / 4);
    EXPECT_GT(between, 20u);
    EXPECT_TRUE(problems().empty());
}

// No samples trace nothing (the plane does not appear); one sample shows it.
TEST_F(RefPathTracerTest, zero_samples_trace_nothing_and_one_sample_shows_the_lit_plane) {
    const std::string light = R"({"type": "directional", "direction": [0, -1, 0], "color": [1, 1, 1], "intensity": 1000.0})";
    load({mesh(mBox, 1, float3(0, -1, 2), quaternion_identity(), float3(6, 1, 8),
               material(float3(0.8f, 0.8f, 0.8f), float3(0, 0, 0), 1.0f, 0.0f, false))},
         {light});
    const uint32_t bottom = (kH - 2) * kW + kW / 2;  // a pixel on the plane
    const std::vector<uint8_t> none = traced(0);
    const std::vector<uint8_t> one = traced(1);
    // Far over the display range: white with one sample; with none, the pixel shows no surface.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(one[bottom * 4 + c], 255) << c;
    EXPECT_FALSE(none[bottom * 4] == 255 && none[bottom * 4 + 1] == 255 && none[bottom * 4 + 2] == 255);
    EXPECT_TRUE(problems().empty());
}

// What only the path tracers read is made by the first frame that records one: frames of the
// other modes make no ray-tracing pipeline and no blue-noise tables; the fast path tracer makes
// the tables (its passes read them), the reference path tracer its pipeline as well, once.
TEST_F(RefPathTracerTest, the_tracers_pipeline_and_tables_are_made_by_their_first_frame) {
    load({mesh(mBox, 1, float3(0, -1, 2), quaternion_identity(), float3(6, 1, 8),
               material(float3(0.8f, 0.8f, 0.8f), float3(0, 0, 0), 1.0f, 0.0f, false))});
    GraphicsDevice* device = mServer->renderer().device();
    const LDBN& tables = mServer->renderer().render_resources().ldbn();
    struct Step {
        ERenderMode mode;
        uint32_t rtPipelines;
        bool tables;
    };
    const Step steps[] = {
        {ERenderMode::Forward, 0, false},        {ERenderMode::Debug, 0, false},
        {ERenderMode::FastPathTracer, 0, true},  {ERenderMode::RefPathTracer, 1, true},
        {ERenderMode::RefPathTracer, 1, true},   {ERenderMode::Forward, 1, true},
    };
    for (const Step& step : steps) {
        mServer->renderer().set_render_mode(uint32_t(step.mode));
        frame();
        SCOPED_TRACE(testing::Message() << "after a frame of mode " << uint32_t(step.mode));
        EXPECT_EQ(device->mLiveRTPipelines.load(), step.rtPipelines);
        EXPECT_EQ(tables.rank1_buffer() != nullptr, step.tables);
        EXPECT_EQ(tables.scrambling_key_buffer(1) != nullptr, step.tables);
    }
    EXPECT_TRUE(problems().empty());
}

// The estimator's error falls as one over the square root of the samples: the RMSE against a
// 1024-spp frame over 4, 16 and 64 spp has a log-log slope of -0.5 within 0.1. The scene (a sphere
// on a slab in a constant environment, all of it well inside the display range) keeps the noise
// clear of the output's clipping, which would flatten the slope.
TEST_F(RefPathTracerTest, the_error_falls_as_one_over_the_square_root_of_the_samples) {
    const uint32_t w = 48, h = 32;
    load_in_environment({mesh(mSphere, 1, float3(0.3f, 1, 0), quaternion_identity(), 1.0f,
                              material(float3(0.8f, 0.4f, 0.2f), float3(0, 0, 0), 0.5f, 0.0f, false)),
                         mesh(mBox, 2, float3(0, -1, 0), quaternion_identity(), float3(4, 1, 4),
                              material(float3(0.6f, 0.6f, 0.6f), float3(0, 0, 0), 1.0f, 0.0f, false))},
                        0.4 / exposure(camera()));
    camera().set_resolution(w, h);
    camera().update_matrices();
    const std::vector<uint8_t> reference = traced(1024);
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const uint32_t counts[] = {4, 16, 64};
    for (uint32_t spp : counts) {
        const double x = std::log(double(spp)), y = std::log(rmse(traced(spp), reference, w, h));
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double slope = (3 * sxy - sx * sy) / (3 * sxx - sx * sx);
    EXPECT_NEAR(slope, -0.5, 0.1);
    EXPECT_TRUE(problems().empty());
}

// A sky with a small bright sun (2 degrees across, 6000 times the sky's radiance) over a diffuse
// ground and a glossy ball. Reached only by the BRDF's directions, the sun's rare hits leave
// clipped white pixels at any sample count; drawn from the environment's distribution as well and
// weighted against the BRDF's directions, 64 samples clip none on the ground or the ball, and their
// RMSE against a 1024-spp frame stays at the noise of a converging estimate.
TEST_F(RefPathTracerTest, a_small_bright_sun_converges_without_fireflies) {
    load_sun_scene();
    const std::vector<uint8_t> reference = traced(1024);
    const std::vector<uint8_t> frame64 = traced(64);
    // Pixels below the horizon's row see the ground or the ball (the sun is above the view).
    uint32_t white = 0, surface = 0;
    for (uint32_t y = kH / 2 + 2; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const uint8_t* p = &frame64[(y * kW + x) * 4];
            white += p[0] == 255 && p[1] == 255 && p[2] == 255;
            ++surface;
        }
    EXPECT_LE(white, 2u) << "of " << surface;
    const double error = rmse(frame64, reference, kW, kH);
    std::printf("64 spp: %u clipped white, RMSE %.4f against 1024 spp\n", white, error);
    EXPECT_LT(error, 0.025);
    EXPECT_TRUE(problems().empty());
}

// This program has no denoising library beside it (nor on the loader path): start-up warns once that
// denoising is off, and the denoise flag then changes no byte of a frame of either path tracer (of
// a scene whose light needs no bounce: direct light on a plane).
TEST_F(RefPathTracerTest, without_the_denoising_library_the_denoise_flag_changes_no_byte) {
    const std::string warning = "Failed to create OIDN device. Denoising will be disabled. Is OIDN installed";
    EXPECT_EQ(std::count_if(mStartupLog.begin(), mStartupLog.end(),
                            [&](const std::string& line) { return line.find(warning) != std::string::npos; }),
              1);
    const std::string light = R"({"type": "directional", "direction": [0.3, -1.0, 0.4], "color": [1, 1, 1], "intensity": 1.0})";
    load({mesh(mBox, 1, float3(0, -1, 2), quaternion_identity(), float3(6, 1, 8),
               material(float3(0.6f, 0.5f, 0.4f), float3(0, 0, 0), 0.8f, 0.0f, false))},
         {light});
    set_samples(4);
    for (ERenderMode mode : {ERenderMode::RefPathTracer, ERenderMode::FastPathTracer}) {
        SCOPED_TRACE(uint32_t(mode));
        mServer->renderer().set_render_mode(uint32_t(mode));
        // Both frames drawn as the camera's frame 0: the same samples.
        camera().set_denoise(false);
        camera().set_frame_index(0);
        const std::vector<uint8_t> off = frame();
        camera().set_denoise(true);
        camera().set_frame_index(0);
        EXPECT_EQ(frame(), off);
    }
    EXPECT_FALSE(mServer->renderer().render_pipeline().denoiser_pass().is_ready());
    EXPECT_TRUE(problems().empty());
}

}  // namespace
}  // namespace qel
