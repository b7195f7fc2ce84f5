// The renderer's pieces around one RenderPipeline (as the Renderer wires them) and the shading
// model of render/shading.md computed on the CPU, for the pipeline's tests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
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

namespace qel::test {

inline constexpr uint32_t kMaxW = 64, kMaxH = 48;
inline constexpr int kTolerance = 2;  // two B10G11R11 roundings, then the sRGB byte

// The renderer's pieces around one pipeline, as the Renderer wires them.
class RenderPipelineTest : public GpuAssetTest {
protected:
    void SetUp() override {
        GpuAssetTest::SetUp();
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
        GpuAssetTest::TearDown();
    }

    GPUCamera& camera() { return mScene->resources().camera_set().camera(kMainCameraIndex); }
    // The grading settings of a camera-profile case (a record with mapper, compensation,
    // vignette, noise and aberration) on the camera; set_camera uploads them.
    template <class Case>
    void set_grading(const Case& c) {
        camera().set_tone_mapper(c.mapper);
        camera().set_exposure_compensation(c.compensation);
        camera().set_vignette_strength(c.vignette);
        camera().set_vignette_k1(-1.5f);
        camera().set_noise_strength(c.noise);
        camera().set_chromatic_aberration(c.aberration, -c.aberration);
    }
    void set_camera(uint32_t w, uint32_t h, const quaternion& rotation) {
        camera().set_resolution(w, h);
        camera().set_rotation_quaternion(rotation);
        camera().update_matrices();
        upload_camera();
    }
    void upload_camera() {
        run([&](CommandBuffer* cmdb) { mScene->resources().camera_set().upload_main_camera(cmdb); });
    }

    FrameParams frame(uint32_t mode) {
        return {mQueue, mCmdb, mode, uint32_t(EDebugView::Count), 3, -1, mScene.get(), mResources.get(), -1, mPool.get()};
    }
    bool render(uint32_t mode = 0) { return mPipeline->render(frame(mode), mColor); }
    bool render(const SceneBindings& scene) { return mPipeline->render(frame(0), scene, mColor); }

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

inline double srgb(double c) {
    c = std::fmin(std::fmax(c, 0.0), 1.0);
    return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}
inline int srgb_byte(double c) { return int(std::lround(srgb(c) * 255.0)); }

struct Vec3 {
    double x, y, z;
};

// The direction through pixel (x, y) of the camera record (in double precision, along the
// camera frame's axes of renderer/gpu_camera.h), and the sky's radiance along it.
inline Vec3 camera_ray(const GPUCamera& cam, double x, double y) {
    const uint2 size = cam.resolution();
    const double w = size.x, h = size.y;
    const double nx = (x + 0.5) / w * 2.0 - 1.0, ny = 1.0 - (y + 0.5) / h * 2.0;
    const double t = std::tan(double(cam.fov()) * 0.5);
    const double a = nx * t * (w / h), b = ny * t;
    const float3 r = camera_right(cam), u = camera_up(cam), f = camera_forward(cam);
    Vec3 d{a * r.x + b * u.x + f.x, a * r.y + b * u.y + f.y, a * r.z + b * u.z + f.z};
    const double len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    return {d.x / len, d.y / len, d.z / len};
}
// The ray from the camera through pixel (x, y), and hits with the primitives.
inline Vec3 origin(const GPUCamera& c) { return {c.position.x, c.position.y, c.position.z}; }
inline double dot3(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// The distance along the ray to the sphere of centre c and radius r; negative for a miss.
inline double sphere_hit(const GPUCamera& cam, double x, double y, const Vec3& c, double r) {
    const Vec3 d = camera_ray(cam, x, y), o = origin(cam);
    const Vec3 oc{o.x - c.x, o.y - c.y, o.z - c.z};
    const double b = dot3(oc, d), q = dot3(oc, oc) - r * r;
    if (b * b - q < 0) return -1;
    const double t = -b - std::sqrt(b * b - q);
    return t > 0 ? t : -b + std::sqrt(b * b - q);
}
inline bool hits_sphere(const GPUCamera& cam, uint32_t x, uint32_t y, const Vec3& c, double r) {
    return sphere_hit(cam, x, y, c, r) > 0;
}
// The distance along the ray from `o` through `d` to the axis-aligned box of centre `c` and half
// extents `h` (0 from inside), or -1 for a miss.
inline double box_distance(const Vec3& o, const Vec3& d, const float3& c, const float3& h) {
    const double os[3] = {o.x - c.x, o.y - c.y, o.z - c.z}, ds[3] = {d.x, d.y, d.z}, hs[3] = {h.x, h.y, h.z};
    double t0 = 0, t1 = 1e30;
    for (int a = 0; a < 3; ++a) {
        double ta = (-hs[a] - os[a]) / ds[a], tb = (hs[a] - os[a]) / ds[a];
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
    }
    return t0 <= t1 ? t0 : -1;
}
// The cube [-1, 1]^3 placed by `m` (object to world, row-vector convention).
inline bool hits_box(const GPUCamera& cam, uint32_t x, uint32_t y, const float4x4& m) {
    const Vec3 d = camera_ray(cam, x, y), o = origin(cam);
    const float4x4 inv = float4x4_inverse(m);
    const float4 lo = float4_mul_float4x4(float4(float(o.x), float(o.y), float(o.z), 1.0f), inv);
    const float4 ld = float4_mul_float4x4(float4(float(d.x), float(d.y), float(d.z), 0.0f), inv);
    double t0 = 0, t1 = 1e30;
    const double os[3] = {lo.x, lo.y, lo.z}, ds[3] = {ld.x, ld.y, ld.z};
    for (int a = 0; a < 3; ++a) {
        double ta = (-1 - os[a]) / ds[a], tb = (1 - os[a]) / ds[a];
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
    }
    return t0 <= t1;
}

inline Vec3 default_sky(const Vec3& d) {
    const double up = 0.5 * (1.0 + d.y), down = 0.5 * (1.0 - d.y);
    return {up * 0.25 + down * 0.30, up * 0.45 + down * 0.28, up * 0.85 + down * 0.25};
}
inline double exposure(const GPUCamera& cam) {
    const double n = std::fmax(double(cam.aperture()), 1e-3);
    return double(cam.iso()) * double(cam.shutter_speed()) * std::exp2(double(cam.exposure_compensation())) /
           (120.0 * n * n);
}

inline Vec3 neutral(Vec3 c) {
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
inline Vec3 aces(const Vec3& c) {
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
inline Vec3 tone_map(EToneMapper mapper, const Vec3& c) {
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
inline double quantised(double v, int mantissaBits, bool truncate) {
    float f = float(std::fmax(v, 0.0));
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    const uint32_t cut = 23u - uint32_t(mantissaBits);
    if (!truncate) bits += 1u << (cut - 1);
    bits &= ~((1u << cut) - 1u);
    std::memcpy(&f, &bits, 4);
    return f;
}
inline Vec3 quantised(const Vec3& c, bool truncate) {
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
inline int worst_difference(const std::vector<uint8_t>& bytes, const Prediction& p) {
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

// How two images of equal size differ: the largest byte distance, the first byte at it and the
// number of bytes that differ.
struct ByteDifference {
    int worst = 0;
    size_t where = 0;
    size_t count = 0;
};
inline ByteDifference byte_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    ByteDifference d;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const int e = std::abs(int(a[i]) - int(b[i]));
        if (e > d.worst) d.worst = e, d.where = i;
        d.count += e != 0;
    }
    return d;
}

#if defined(QEL_REFERENCE_PYTHON)
// The image a reference script of the test-only environment writes for `scene` at width x height
// (run as "SCRIPT SCENE WIDTH HEIGHT OUTPUT ARGUMENTS": radiance, 3 floats per pixel, row 0
// first), or empty when the environment is missing or the script fails.
inline std::vector<float> reference_script_image(const char* script, const std::string& scene, uint32_t width,
                                                 uint32_t height, const std::string& arguments = "") {
    const std::string python = QEL_REFERENCE_PYTHON;
    if (access(python.c_str(), X_OK) != 0) return {};
    const std::string output =
        ::testing::TempDir() + "reference_" + scene + "_" + std::to_string(getpid()) + ".raw";
    const std::string command = python + " " + script + " " + scene + " " + std::to_string(width) + " " +
                                std::to_string(height) + " " + output + " " + arguments;
    if (std::system(command.c_str()) != 0) return {};
    std::vector<float> image(size_t(width) * height * 3);
    FILE* file = std::fopen(output.c_str(), "rb");
    if (file == nullptr) return {};
    const size_t read = std::fread(image.data(), sizeof(float), image.size(), file);
    std::fclose(file);
    std::remove(output.c_str());
    return read == image.size() ? image : std::vector<float>{};
}

// The image of `scene` from tests/renderer/mitsuba_reference.py with the script's further arguments.
inline std::vector<float> mitsuba_reference(const std::string& scene, uint32_t width, uint32_t height,
                                            const std::string& arguments = "") {
    return reference_script_image(QEL_REFERENCE_SCRIPT, scene, width, height, arguments);
}
#endif

// 3D lookup tables of side n (RGBA32F) and a 256 x 1 R32F distortion table, with a linear clamp
// sampler, as the texture manager's tables hold them.
class GradingTables {
public:
    template <typename Lut, typename Run>
    GradingTables(GraphicsDevice* device, uint32_t n, Lut&& lut, const std::vector<float>& distortion, Run&& run) {
        std::vector<float> texels;
        for (uint32_t k = 0; k < n; ++k)
            for (uint32_t j = 0; j < n; ++j)
                for (uint32_t i = 0; i < n; ++i) {
                    const float3 c = lut(float(i) / float(n - 1), float(j) / float(n - 1), float(k) / float(n - 1));
                    texels.insert(texels.end(), {c.x, c.y, c.z, 1.0f});
                }
        const float4 black(0, 0, 0, 1);
        mLut = GraphicsAPI::create_texture(device, ETextureType::Tex3D, n, n, n, 1, false, ETextureFormat::RGBA32_Float,
                                           &black, ETextureVideoFlags::None, "lut");
        mDistortion = GraphicsAPI::create_texture(device, ETextureType::Tex2D, 256, 1, 1, 1, false, ETextureFormat::R32_Float,
                                                  &black, ETextureVideoFlags::None, "distortion");
        const uint64_t lutBytes = texels.size() * 4;
        GraphicsBuffer* staging = GraphicsAPI::create_buffer(device, lutBytes + 1024, 4, EBufferType::Upload,
                                                             EBufferFlags::None, "tables");
        GraphicsAPI::set_buffer_data(staging, texels.data(), lutBytes, 0);
        GraphicsAPI::set_buffer_data(staging, distortion.data(), 1024, lutBytes);
        run([&](CommandBuffer* cmdb) {
            GraphicsAPI::cmdb_copy_buffer_to_texture(cmdb, staging, 0, mLut);
            GraphicsAPI::cmdb_copy_buffer_to_texture(cmdb, staging, lutBytes, mDistortion);
        });
        GraphicsAPI::destroy_buffer(staging);
        SamplerDesc desc;
        desc.mFilter = ESamplerFilter::Linear;
        desc.mAddressU = desc.mAddressV = desc.mAddressW = ESamplerAddressMode::Clamp;
        desc.mMaxAnisotropy = 1;
        desc.mBorderColour = black;
        mSampler = GraphicsAPI::create_sampler(device, &desc);
    }
    ~GradingTables() {
        GraphicsAPI::destroy_texture(mLut);
        GraphicsAPI::destroy_texture(mDistortion);
        GraphicsAPI::destroy_sampler(mSampler);
    }
    SceneBindings bindings(GraphicsBuffer* cameras) {
        SceneBindings b;
        b.cameras = cameras;
        b.textures2D = &mDistortion;
        b.textures2DCount = 1;
        b.textures3D = &mLut;
        b.textures3DCount = 1;
        b.samplers = &mSampler;
        b.samplersCount = 1;
        return b;
    }

private:
    Texture* mLut = nullptr;
    Texture* mDistortion = nullptr;
    Sampler* mSampler = nullptr;
};

}  // namespace qel::test
