// A RenderingServer with its full-texture readback and the test's own meshes, rendering scene
// files the test writes (instances placed by path, optionally with a material override, and
// lights as JSON texts), seen by the default main camera; a ray caster of the analytic sphere and
// box those meshes approximate, to predict which pixels each covers; and scenes for the path
// tracer (meshes with a material of their own, a constant environment, a closed lit box).
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "asset_system/db/asset_db.h"
#include "renderer/render_pipeline_fixture.h"
#include "renderer/rendering_server.h"
#include "support/scene_meshes.h"
#include "support/server_test.h"
#include "support/synthetic_scene.h"

namespace qel::test {

inline constexpr uint32_t kW = 96, kH = 64;

class SceneServerTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        mServer = start_readback_server(heap(), kW, kH);
        if (HasFailure()) return;
        mMeshes = std::make_unique<SceneMeshes>();
        mBox = mMeshes->define("box.obj", padded_mesh_asset(box_mesh()));
        mSphere = mMeshes->define("sphere.obj", padded_mesh_asset(sphere_mesh(64, 32)));
        mStartupLog = mLog.take();
    }
    void TearDown() override {
        mMeshes.reset();
        stop_server(heap(), mServer);
        ServerTest::TearDown();
    }

    // Loads a scene file of the given instance and light records (JSON object texts), without
    // cameras.
    void load(const std::vector<std::string>& instances, const std::vector<std::string>& lights = {}) {
        auto array = [](const std::vector<std::string>& items) {
            std::string text;
            for (size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
            return text;
        };
        const std::string text = "{\"version\": 1, \"asset_root_path\": \"\", \"instance_array\": [" + array(instances) +
                                 "], \"light_array\": [" + array(lights) + "], \"camera_array\": []}";
        ASSERT_TRUE(mServer->load_scene(mMeshes->write("scene.json", text).c_str()));
    }
    // A mesh instance of one of the test's meshes; without a material override (a JSON object
    // text), the mesh's default material.
    static std::string mesh(const std::string& path, uint32_t uuid, const float3& p, const quaternion& q, float s,
                            const std::string& material = "") {
        return mesh(path, uuid, p, q, float3(s, s, s), material);
    }
    static std::string mesh(const std::string& path, uint32_t uuid, const float3& p, const quaternion& q, const float3& s,
                            const std::string& material) {
        char text[1024];
        std::snprintf(text, sizeof text,
                      R"({"uuid": %u, "name": "m%u", "instance_type": "mesh", "uri": "%s", )"
                      R"("position": [%.6f, %.6f, %.6f], "rotation": [%.6f, %.6f, %.6f, %.6f], "scale": [%.6f, %.6f, %.6f])",
                      uuid, uuid, path.c_str(), p.x, p.y, p.z, q.x, q.y, q.z, q.w, s.x, s.y, s.z);
        std::string out = text;
        if (!material.empty()) out += ", \"material_override\": " + material;
        return out + "}";
    }
    // A material override text.
    static std::string material(const float3& albedo, const float3& emission, float roughness, float metalness,
                                bool doubleSided) {
        char text[512];
        std::snprintf(text, sizeof text,
                      R"({"albedo_color": [%.6f, %.6f, %.6f], "emission": [%.6f, %.6f, %.6f], )"
                      R"("perceptual_roughness": %.6f, "metalness": %.6f, "double_sided": %s})",
                      albedo.x, albedo.y, albedo.z, emission.x, emission.y, emission.z, roughness, metalness,
                      doubleSided ? "true" : "false");
        return text;
    }
    // One frame of the main camera and its full read-back (RGBA8 rows of kW pixels).
    std::vector<uint8_t> frame(uint32_t expectedStatus = 0) {
        EXPECT_EQ(mServer->renderer().render(kMainCameraIndex), expectedStatus);
        return read_host_buffer(mServer->readback()->readback_buffer(), uint64_t(kW) * kH * 4);
    }

    RenderingServer* mServer = nullptr;
    std::unique_ptr<SceneMeshes> mMeshes;
    std::string mBox, mSphere;
    std::vector<std::string> mStartupLog;  // what the start-up logged
};

// Distance along the ray from `o` through `d` to the sphere (c, r), or -1.
inline double sphere_distance(const Vec3& o, const Vec3& d, const Vec3& c, double r) {
    const Vec3 oc{o.x - c.x, o.y - c.y, o.z - c.z};
    const double b = dot3(oc, d), q = dot3(oc, oc) - r * r, disc = b * b - q;
    if (disc < 0) return -1;
    const double t = -b - std::sqrt(disc);
    return t > 0 ? t : -1;
}

// The linear value of an sRGB byte.
inline double linear_of(uint8_t byte) {
    const double c = byte / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// A Radiance HDR file of radiance 1 everywhere (long-lat, 128 x 64, flat RGBE scanlines: 1 is
// mantissa 128 with exponent 129, exactly).
inline std::string write_unit_hdr(SceneMeshes& files, const std::string& name) {
    std::string text = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 64 +X 128\n";
    for (int i = 0; i < 128 * 64; ++i) text += std::string{char(128), char(128), char(128), char(129)};
    return files.write(name, text);
}

// The RGBE bytes of a radiance (Radiance HDR: a shared exponent, mantissas of 8 bits).
inline void append_rgbe(std::string& out, double r, double g, double b) {
    const double peak = std::fmax(r, std::fmax(g, b));
    if (peak < 1e-32) {
        out.append(4, char(0));
        return;
    }
    int exponent;
    const double scale = std::frexp(peak, &exponent) * 256.0 / peak;
    for (double c : {r, g, b}) out.push_back(char(uint8_t(std::fmin(c * scale, 255.0))));
    out.push_back(char(exponent + 128));
}

// A lat-long Radiance HDR sky of w x w / 2 texels (flat scanlines; the lat-long mapping of
// ibl_mapping.glsl): radiance (0.6, 0.8, 1) `sky` above the horizon, a fifth of it below, and a sun
// disc of 2 degrees across and radiance `sun` towards `toSun` (unit), each texel the mean over 4 x 4
// points of it.
inline std::string write_sun_hdr(SceneMeshes& files, const std::string& name, const Vec3& toSun, double sky,
                                 double sun, int w = 256) {
    const int h = w / 2, n = 4;
    const double cosRadius = std::cos(M_PI / 180.0);
    std::string text = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) + " +X " + std::to_string(w) + "\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int inside = 0;
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) {
                    const double u = (x + (i + 0.5) / n) / w, v = (y + (j + 0.5) / n) / h;
                    const Vec3 d{std::sin(M_PI * v) * std::sin(2 * M_PI * u), std::cos(M_PI * v),
                                 -std::sin(M_PI * v) * std::cos(2 * M_PI * u)};
                    inside += dot3(d, toSun) >= cosRadius;
                }
            const double base = y < h / 2 ? sky : sky / 5, disc = sun * inside / (n * n);
            append_rgbe(text, base * 0.6 + disc, base * 0.8 + disc, base + disc);
        }
    return files.write(name, text);
}

// Scenes for the path tracer: the meshes carry a material of their own (so that instances can
// override it), frames are traced in RefPathTracer mode.
class PathTracerServerTest : public SceneServerTest {
protected:
    void SetUp() override {
        SceneServerTest::SetUp();
        if (HasFatalFailure()) return;
        MaterialAsset base;
        const DataBuffer data{uint32_t(sizeof base), &base};
        const AssetId material = Singleton<AssetDB>::get()->create_asset("mem:base", EAssetType::Material, &data, 0, true);
        mBox = mMeshes->define("box_m.obj", padded_mesh_asset(box_mesh(), material));
        mSphere = mMeshes->define("sphere_m.obj", padded_mesh_asset(sphere_mesh(64, 32), material));
        mLog.take();
    }
    // Loads the instances in a constant environment of radiance `level` (the environment's
    // multiplier over a map of radiance 1; it is stored as a half float), with the light records
    // given (JSON object texts).
    void load_in_environment(const std::vector<std::string>& instances, double level,
                             const std::vector<std::string>& lights = {}) {
        const std::string sky = write_unit_hdr(*mMeshes, "sky.hdr");
        char multiplier[64];
        std::snprintf(multiplier, sizeof multiplier, "%.9g", level);
        std::string text = "{\"version\": 1, \"asset_root_path\": \"\", \"instance_array\": [";
        for (size_t i = 0; i < instances.size(); ++i) text += (i ? ", " : "") + instances[i];
        text += "], \"light_array\": [";
        for (size_t i = 0; i < lights.size(); ++i) text += (i ? ", " : "") + lights[i];
        text += "], \"environment_map_array\": [{\"texture\": \"" + sky + "\", \"layout\": \"long_lat\", \"multiplier\": " +
                multiplier + "}], \"camera_array\": []}";
        ASSERT_TRUE(mServer->load_scene(mMeshes->write("lit.json", text).c_str()));
        ASSERT_EQ(mServer->renderer().env_map_index(), 0);
    }
    // A sky with a small bright sun (write_sun_hdr: sky 0.1, sun 600 at 35 degrees of elevation and
    // 140 of azimuth from +z towards +x) times the multiplier 1 / exposure, over a grey diffuse ground
    // (the box's top at y = 0, 40 x 40) with a glossy red ball (the 64 x 32 mesh, radius 1) at
    // (0.4, 1, 0). The same scene as "sun" of mitsuba_path_reference.py, which reads the sky from
    // `sun_sky()` and the multiplier from `emission()` after the call. The map is `skyWidth` texels
    // wide: 256 makes a radiance map of side 128, whose table bins the tracer draws from whole; from
    // 1024, each bin is split into 4 x 4 squares weighted by their radiance (env_sub_squares.glsl).
    void load_sun_scene(int skyWidth = 256) {
        const double elevation = 35 * M_PI / 180, azimuth = 140 * M_PI / 180;
        const Vec3 toSun{std::cos(elevation) * std::sin(azimuth), std::sin(elevation),
                         std::cos(elevation) * std::cos(azimuth)};
        mSunSky = write_sun_hdr(*mMeshes, "sun.hdr", toSun, 0.1, 600, skyWidth);
        mEmission = 1.0 / exposure(camera());
        char multiplier[32];
        std::snprintf(multiplier, sizeof multiplier, "%.9g", mEmission);
        const std::string text =
            "{\"version\": 1, \"asset_root_path\": \"\", \"instance_array\": [" +
            mesh(mBox, 1, float3(0, -1, 2), quaternion_identity(), float3(20, 1, 20),
                 material(float3(0.5f, 0.5f, 0.5f), float3(0, 0, 0), 1.0f, 0.0f, false)) +
            ", " +
            mesh(mSphere, 2, float3(0.4f, 1, 0), quaternion_identity(), 1.0f,
                 material(float3(0.8f, 0.25f, 0.2f), float3(0, 0, 0), 0.35f, 0.0f, false)) +
            "], \"light_array\": [], \"environment_map_array\": [{\"texture\": \"" + mSunSky +
            "\", \"layout\": \"long_lat\", \"multiplier\": " + multiplier + "}], \"camera_array\": []}";
        ASSERT_TRUE(mServer->load_scene(mMeshes->write("sun.json", text).c_str()));
    }
    const std::string& sun_sky() const { return mSunSky; }
    // A closed box lit by an emissive slab under its ceiling (5 x 5 under a 7 x 7 ceiling), with a
    // rough conductor sphere (the 64 x 32 mesh) on its floor, seen by a w x h camera: its light is
    // found only by the paths that meet the slab, so few samples are noisy. The same scene as
    // "cornell" of mitsuba_path_reference.py.
    // The slab's radiance is `level` over the camera's exposure (`emission()` after the call).
    void load_cornell_box(uint32_t w, uint32_t h, double level = 8.0) {
        const float e = float(level / exposure(camera()));
        mEmission = e;
        load({mesh(mBox, 1, float3(0, 1, -2), quaternion_identity(), 3.5f,
                   material(float3(0.7f, 0.7f, 0.7f), float3(0, 0, 0), 1.0f, 0.0f, true)),
              mesh(mBox, 2, float3(0, 4.3f, -1.5f), quaternion_identity(), float3(2.5f, 0.05f, 2.5f),
                   material(float3(0, 0, 0), float3(e, e, e), 1.0f, 0.0f, false)),
              mesh(mSphere, 3, float3(0.8f, -1.5f, -1), quaternion_identity(), 1.0f,
                   material(float3(0.9f, 0.6f, 0.3f), float3(0, 0, 0), 0.5f, 1.0f, false))});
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
    double emission() const { return mEmission; }
    GPUCamera& camera() { return mServer->renderer().main_camera(); }
    void set_samples(uint32_t spp) { camera().set_samples_per_pixel(spp); }
    std::vector<uint8_t> traced(uint32_t spp) {
        set_samples(spp);
        mServer->renderer().set_render_mode(uint32_t(ERenderMode::RefPathTracer));
        return frame();
    }
    // Radiance of a pixel's channel with the exposure divided out.
    double radiance(const std::vector<uint8_t>& bytes, uint32_t x, uint32_t y, int c = 1) {
        return linear_of(bytes[(y * kW + x) * 4 + c]) / exposure(camera());
    }

    double mEmission = 0;
    std::string mSunSky;
};

}  // namespace qel::test
