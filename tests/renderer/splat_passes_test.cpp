// The gaussian-splat pass against an independent numpy rasteriser of render/splats.md
// (tests/renderer/splat_reference.py), its culling, its SH colour against the CPU evaluation, and
// the overlay composite through the render pipeline with geometry in front of and behind splats.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "importers/gaussian_splat.h"
#include "importers/splats/vlf_octree.h"
#include "renderer/gaussian_splats.h"
#include "renderer/light_field.h"
#include "renderer/passes/light_field.h"
#include "renderer/passes/splats.h"
#include "renderer/render_pipeline_fixture.h"
#include "support/run_process.h"
#include "support/synthetic_scene.h"

namespace qel {
namespace {

using test::kMaxH;
using test::kMaxW;
using test::Vec3;

constexpr double kPixelStep = 1e-3;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 normalised(const Vec3& a) {
    const double l = std::sqrt(dot(a, a));
    return {a.x / l, a.y / l, a.z / l};
}
Vec3 vec(const float3& v) { return {v.x, v.y, v.z}; }

struct Pixel {
    double x, y;
};

// Where the camera puts world point p, in continuous pixels (the centre of pixel (x, y) at
// (x + 0.5, y + 0.5)): the pixel whose ray (the fixture's camera_ray, render/shading.md) points at
// p, by Gauss-Newton steps on the ray.
Pixel pixel_of(const GPUCamera& cam, const Vec3& p) {
    const Vec3 target = normalised(sub(p, vec(cam.position)));
    Pixel q{kMaxW * 0.5, kMaxH * 0.5};
    for (int i = 0; i < 30; ++i) {
        const Vec3 d = test::camera_ray(cam, q.x - 0.5, q.y - 0.5);
        const Vec3 dx = sub(test::camera_ray(cam, q.x - 0.5 + kPixelStep, q.y - 0.5), d);
        const Vec3 dy = sub(test::camera_ray(cam, q.x - 0.5, q.y - 0.5 + kPixelStep), d);
        const Vec3 r = sub(d, target);
        const double a = dot(dx, dx), b = dot(dx, dy), c = dot(dy, dy), u = -dot(dx, r), v = -dot(dy, r);
        const double det = a * c - b * b;
        q.x += (c * u - b * v) / det * kPixelStep;
        q.y += (a * v - b * u) / det * kPixelStep;
    }
    return q;
}

// The 2 x 3 derivative of pixel_of at p, row-major.
std::array<double, 6> pixel_jacobian(const GPUCamera& cam, const Vec3& p) {
    std::array<double, 6> j{};
    const double h = 1e-4;
    for (int k = 0; k < 3; ++k) {
        Vec3 a = p, b = p;
        (&a.x)[k] += h;
        (&b.x)[k] -= h;
        const Pixel pa = pixel_of(cam, a), pb = pixel_of(cam, b);
        j[k] = (pa.x - pb.x) / (2 * h);
        j[3 + k] = (pa.y - pb.y) / (2 * h);
    }
    return j;
}

// A splat with an isotropic gaussian of standard deviation `sigma` whose DC band gives `colour`.
GaussianSplat make_splat(const float3& position, const float3& scale, const float3& colour, float opacity,
                         const quaternion& rotation = quaternion_identity()) {
    GaussianSplat s;
    s.position = position;
    s.rotation = rotation;
    s.scale = scale;
    s.sh[0] = float3_to_half3(float3((colour.x - 0.5f) / 0.2820948f, (colour.y - 0.5f) / 0.2820948f,
                                     (colour.z - 0.5f) / 0.2820948f));
    s.opacity = opacity;
    return s;
}

// The colour the CPU evaluation gives for the splat seen from `eye` (every slot, degree 3 unless
// said, clamped below at 0 as the pass does).
float3 cpu_colour(const GaussianSplat& s, const float3& eye, uint32_t degree = 3) {
    float sh[kSplatShSlots * 3];
    for (uint32_t k = 0; k < kSplatShSlots; ++k) {
        const float3 c = half3_to_float3(s.sh[k]);
        sh[3 * k] = c.x, sh[3 * k + 1] = c.y, sh[3 * k + 2] = c.z;
    }
    float3 out;
    evaluate_sh(out, sh, degree, float3_normalize(s.position - eye));
    return float3(std::max(out.x, 0.0f), std::max(out.y, 0.0f), std::max(out.z, 0.0f));
}

// A file of this process in the test's temporary directory: ctest runs the tests of this program
// as parallel processes, which must not share their files.
std::string temp_file(const char* name) { return ::testing::TempDir() + std::to_string(getpid()) + "_" + name; }

std::string run_reference(const std::vector<std::string>& args) {
    std::vector<std::string> all{QEL_SPLAT_REFERENCE_SCRIPT};
    all.insert(all.end(), args.begin(), args.end());
    const test::ProcessResult r = test::run_process(QEL_PROJECT_PYTHON, all);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
}

std::vector<float> read_floats(const std::string& path, size_t count) {
    std::vector<float> out(count);
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return {};
    const size_t read = std::fread(out.data(), 4, count, file);
    std::fclose(file);
    return read == count ? out : std::vector<float>{};
}
void write_floats(const std::string& path, const std::vector<float>& values) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(values.data(), 4, values.size(), file);
    std::fclose(file);
}

class SplatPassTest : public test::RenderPipelineTest {
protected:
    void SetUp() override {
        RenderPipelineTest::SetUp();
        if (HasFatalFailure()) return;
        // Looking along +z from (0, 1, -5), at the splats around (0, 1, 0).
        camera().position = float3(0, 1, -5);
        set_camera(kMaxW, kMaxH, quaternion_identity());
        mPass = std::make_unique<GaussianSplatPass>(heap());
        mPass->setup(mDevice, uint32_t(ETextureFormat::RGBA16_Float), uint32_t(ETextureFormat::D32_Float));
        const float4 zero(0, 0, 0, 0);
        mOverlay = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, kMaxW, kMaxH, 1, 1, ESampleCount::X1,
                                                      true, ETextureFormat::RGBA16_Float, &zero, "overlay");
        const float4 far(1, 0, 0, 0);
        mDepth = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, kMaxW, kMaxH, 1, 1, ESampleCount::X1,
                                                    false, ETextureFormat::D32_Float, &far, "depth");
        mOverlayReadback = GraphicsAPI::create_buffer(mDevice, kMaxW * kMaxH * 8 + 16, 4, EBufferType::Readback,
                                                      EBufferFlags::None, "overlay readback");
    }
    void TearDown() override {
        release_splats();
        if (mOverlayReadback != nullptr) GraphicsAPI::destroy_buffer(mOverlayReadback);
        if (mOverlay != nullptr) GraphicsAPI::destroy_render_texture(mOverlay);
        if (mDepth != nullptr) GraphicsAPI::destroy_render_texture(mDepth);
        if (mPass) mPass->release();
        mPass.reset();
        RenderPipelineTest::TearDown();
    }

    // Planes of the plane mesh (its [-1, 1]^2 square) in one emissive material, placed by
    // `entities`, built into `scene`.
    SceneBindings walls(test::SyntheticScene& scene, const float3& albedo, const float3& emission, bool doubleSided,
                        std::vector<test::Entity> entities) {
        scene.meshes = {test::plane_mesh()};
        test::Material wall;
        wall.albedo = albedo;
        wall.emission = emission;
        wall.doubleSided = doubleSided;
        scene.materials = {wall};
        scene.entities = std::move(entities);
        return scene.build(mScene->resources().camera_set().gpu_buffer(), [&](auto&& record) { run(record); });
    }
    // The splats as the scene binds them, the light field at identity.
    SceneBindings splat_bindings(const std::vector<GaussianSplat>& splats, SceneBindings b = {}) {
        release_splats();
        const uint64_t bytes = std::max<size_t>(splats.size(), 1) * sizeof(GaussianSplat);
        mSplats = GraphicsAPI::create_buffer(mDevice, bytes, sizeof(GaussianSplat), EBufferType::Upload,
                                             EBufferFlags::DeviceAddress, "splats");
        if (!splats.empty()) GraphicsAPI::set_buffer_data(mSplats, splats.data(), bytes, 0);
        const SplatChunkData chunk = make_splat_chunk(quaternion_identity(), float3(1, 1, 1));
        mChunks = GraphicsAPI::create_buffer(mDevice, sizeof chunk, sizeof chunk, EBufferType::Upload,
                                             EBufferFlags::None, "chunks");
        GraphicsAPI::set_buffer_data(mChunks, &chunk, sizeof chunk, 0);
        if (b.cameras == nullptr) b.cameras = mScene->resources().camera_set().gpu_buffer();
        b.splatCount = uint32_t(splats.size());
        b.splats = mSplats;
        b.splatChunks = mChunks;
        return b;
    }
    void release_splats() {
        if (mSplats != nullptr) GraphicsAPI::destroy_buffer(mSplats);
        if (mChunks != nullptr) GraphicsAPI::destroy_buffer(mChunks);
        mSplats = mChunks = nullptr;
    }

    // The frame's constants and camera slot as the pipeline writes them, the depth cleared to
    // `depth` and a clear overlay.
    void prepare(CommandBuffer* cmdb, SceneBindings& b, float depth) {
        const GlobalConstants c = make_global_constants(frame(0), b, mScene->resources().camera_set().count(), kMaxW, kMaxH);
        b.cameraSlot = c.cameraSlot;
        GraphicsAPI::set_constant_buffer_data(mResources->global_constants(), &c, sizeof c);
        GraphicsAPI::cmdb_upload_constant_buffer(cmdb, mResources->global_constants());
        GraphicsAPI::cmdb_clear_depth_texture(cmdb, mDepth, depth);
        const float4 zero(0, 0, 0, 0);
        GraphicsAPI::cmdb_clear_render_texture(cmdb, mOverlay, &zero);
    }

    struct Drawn {
        std::vector<float> rgba;  // kMaxW x kMaxH, row 0 first
        uint32_t vertices = 0;    // the draw's vertex count
        bool recorded = false;
    };
    // The pass alone into a cleared overlay over a depth cleared to `depth`.
    Drawn draw(const std::vector<GaussianSplat>& splats, float depth = 1.0f) {
        SceneBindings b = splat_bindings(splats);
        Drawn out;
        run([&](CommandBuffer* cmdb) {
            prepare(cmdb, b, depth);
            SplatParams p{&b, mResources.get(), mPool.get(), kMaxW, kMaxH, cmdb, mOverlay, mDepth};
            p.drawArgumentsCopy = mOverlayReadback;  // first 16 bytes; the image follows them
            out.recorded = mPass->record(p);
            GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, mOverlay, 0, mOverlayReadback, 16);
        });
        const std::vector<uint8_t> bytes = read(mOverlayReadback, kMaxW * kMaxH * 8 + 16);
        if (out.recorded) std::memcpy(&out.vertices, bytes.data(), 4);
        out.rgba = halves(bytes, 16);
        return out;
    }

    // The numpy rasteriser's overlay of the splats.
    std::vector<float> reference(const std::vector<GaussianSplat>& splats) {
        const GPUCamera& cam = camera();
        std::ostringstream scene;
        scene.precision(17);
        scene << kMaxW << " " << kMaxH << "\n";
        for (const GaussianSplat& s : splats) {
            const Vec3 p = vec(s.position);
            const Pixel c = pixel_of(cam, p);
            const std::array<double, 6> j = pixel_jacobian(cam, p);
            const float3 colour = cpu_colour(s, cam.position);
            scene << std::sqrt(dot(sub(p, vec(cam.position)), sub(p, vec(cam.position)))) << " " << c.x << " " << c.y;
            for (double v : j) scene << " " << v;
            scene << " " << s.rotation.x << " " << s.rotation.y << " " << s.rotation.z << " " << s.rotation.w << " "
                  << s.scale.x << " " << s.scale.y << " " << s.scale.z << " " << colour.x << " " << colour.y << " "
                  << colour.z << " " << s.opacity << "\n";
        }
        const std::string in = temp_file("splat_scene.txt"), out = temp_file("splat_image.bin");
        FILE* file = std::fopen(in.c_str(), "w");
        if (file == nullptr) return {};
        std::fputs(scene.str().c_str(), file);
        std::fclose(file);
        run_reference({"rasterise", in, out});
        std::vector<float> image = read_floats(out, kMaxW * kMaxH * 4);
        std::remove(in.c_str());
        std::remove(out.c_str());
        return image;
    }

    // The overlay's RGBA halves from `offset` of read-back bytes, as floats.
    static std::vector<float> halves(const std::vector<uint8_t>& bytes, size_t offset) {
        std::vector<float> rgba(kMaxW * kMaxH * 4);
        for (size_t i = 0; i < rgba.size(); ++i) {
            uint16_t h;
            std::memcpy(&h, &bytes[offset + i * 2], 2);
            rgba[i] = half_to_float(h);
        }
        return rgba;
    }
    static double worst_of(const std::vector<float>& a) {
        double w = 0.0;
        for (float v : a) w = std::max(w, double(std::fabs(v)));
        return w;
    }
    static double worst(const std::vector<float>& a, const std::vector<float>& b) {
        double w = a.size() == b.size() ? 0.0 : 1e9;
        for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) w = std::max(w, double(std::fabs(a[i] - b[i])));
        return w;
    }

    std::unique_ptr<GaussianSplatPass> mPass;
    RenderTexture* mOverlay = nullptr;
    RenderTexture* mDepth = nullptr;
    GraphicsBuffer* mOverlayReadback = nullptr;
    GraphicsBuffer* mSplats = nullptr;
    GraphicsBuffer* mChunks = nullptr;
};

// Half-float overlay and colour, and the ellipse's half-float axes: a few thousandths at most.
constexpr double kImageTolerance = 0.01;

TEST_F(SplatPassTest, an_isotropic_splat_has_the_projected_centre_and_sigma) {
    // Off the image centre, so that a mirrored or flipped projection lands elsewhere.
    const GaussianSplat s = make_splat(float3(0.45f, 1.3f, 0.5f), float3(0.12f, 0.12f, 0.12f), float3(0.8f, 0.4f, 0.2f), 0.9f);
    const Drawn d = draw({s});
    ASSERT_TRUE(d.recorded);
    EXPECT_EQ(d.vertices, 3u);
    const std::vector<float> expected = reference({s});
    ASSERT_FALSE(expected.empty());
    EXPECT_LT(worst(d.rgba, expected), kImageTolerance);

    const std::string image = temp_file("splat_fit.bin");
    write_floats(image, d.rgba);
    std::istringstream fitted(run_reference({"fit", image, std::to_string(kMaxW), std::to_string(kMaxH)}));
    std::remove(image.c_str());
    double x0 = 0, y0 = 0, sigma = 0;
    fitted >> x0 >> y0 >> sigma;
    const Pixel centre = pixel_of(camera(), vec(s.position));
    EXPECT_NEAR(x0, centre.x, 0.5);
    EXPECT_NEAR(y0, centre.y, 0.5);
    // The documented footprint: J (0.12^2 I) J^T + 0.3 I, nearly isotropic here.
    const std::array<double, 6> j = pixel_jacobian(camera(), vec(s.position));
    const double sxx = 0.0144 * (j[0] * j[0] + j[1] * j[1] + j[2] * j[2]) + 0.3;
    const double syy = 0.0144 * (j[3] * j[3] + j[4] * j[4] + j[5] * j[5]) + 0.3;
    const double expectedSigma = std::sqrt(0.5 * (sxx + syy));
    EXPECT_NEAR(sigma / expectedSigma, 1.0, 0.05) << sigma << " px, expected " << expectedSigma;
    EXPECT_TRUE(problems().empty());
}

TEST_F(SplatPassTest, overlapping_splats_composite_over_in_depth_order_whatever_the_file_order) {
    // Red in front, to the left; blue behind, to the right; an anisotropic, rotated one on top.
    const GaussianSplat red = make_splat(float3(-0.15f, 1.05f, 0.0f), float3(0.25f, 0.12f, 0.05f), float3(0.9f, 0.1f, 0.1f), 0.8f,
                                         quaternion_rotation_z(0.5f));
    const GaussianSplat blue = make_splat(float3(0.2f, 0.95f, 1.5f), float3(0.3f, 0.3f, 0.3f), float3(0.1f, 0.2f, 0.9f), 0.7f);
    const Drawn a = draw({red, blue});
    const Drawn b = draw({blue, red});
    EXPECT_EQ(a.vertices, 6u);
    const std::vector<float> expected = reference({red, blue});
    ASSERT_FALSE(expected.empty());
    EXPECT_LT(worst(a.rgba, expected), kImageTolerance);
    EXPECT_LT(worst(b.rgba, expected), kImageTolerance);
    EXPECT_TRUE(problems().empty());
}

TEST_F(SplatPassTest, sh_degrees_give_the_colour_of_the_cpu_evaluation) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coefficient(-0.25f, 0.25f);
    // Off-axis and above the camera, so that every basis function of the view direction counts.
    const float3 position(0.6f, 1.5f, -1.0f);
    for (uint32_t degree = 0; degree <= 3; ++degree) {
        SCOPED_TRACE(degree);
        GaussianSplat s = make_splat(position, float3(0.3f, 0.3f, 0.3f), float3(0.5f, 0.5f, 0.5f), 1.0f);
        for (uint32_t k = 0; k < (degree + 1) * (degree + 1); ++k)
            s.sh[k] = float3_to_half3(float3(coefficient(rng), coefficient(rng), coefficient(rng)));
        const Drawn d = draw({s});
        const Pixel c = pixel_of(camera(), vec(position));
        const size_t i = (size_t(c.y) * kMaxW + size_t(c.x)) * 4;
        ASSERT_GT(d.rgba[i + 3], 0.9f);
        const float3 cpu = cpu_colour(s, camera().position, degree);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(d.rgba[i + k] / d.rgba[i + 3], (&cpu.x)[k], 2.0 / 255.0) << "channel " << k;
    }
    EXPECT_TRUE(problems().empty());
}

TEST_F(SplatPassTest, splats_behind_the_camera_or_outside_the_frustum_are_culled) {
    // A grid of visible splats: 1024 fill one distance group, 1025 reach into a second.
    auto grid = [](uint32_t n) {
        std::vector<GaussianSplat> out;
        for (uint32_t i = 0; i < n; ++i)
            out.push_back(make_splat(float3(-1.0f + 2.0f * float(i % 32) / 31.0f, 0.3f + 1.4f * float(i / 32) / 32.0f, 2.0f),
                                     float3(0.01f, 0.01f, 0.01f), float3(1, 1, 1), 0.05f));
        return out;
    };
    const float3 eye = camera().position;
    const std::vector<GaussianSplat> culled = {
        make_splat(eye + float3(0, 0, -2), float3(1, 1, 1), float3(1, 0, 0), 1.0f),   // behind the camera
        make_splat(eye + float3(0, 0, -0.001f), float3(1, 1, 1), float3(1, 0, 0), 1.0f),
        make_splat(eye + float3(40, 0, 2), float3(1, 1, 1), float3(1, 0, 0), 1.0f),   // far to the right of the view
        make_splat(eye + float3(0, -40, 2), float3(1, 1, 1), float3(1, 0, 0), 1.0f),  // far below it
    };
    for (uint32_t n : {1024u, 1025u}) {
        SCOPED_TRACE(n);
        std::vector<GaussianSplat> splats = grid(n);
        splats.insert(splats.begin() + n / 2, culled.begin(), culled.end());
        const Drawn d = draw(splats);
        ASSERT_TRUE(d.recorded);
        EXPECT_EQ(d.vertices, 3u * n);
    }
    // Only culled splats: nothing drawn, the overlay stays clear.
    const Drawn none = draw(culled);
    EXPECT_EQ(none.vertices, 0u);
    EXPECT_EQ(worst(none.rgba, std::vector<float>(kMaxW * kMaxH * 4, 0.0f)), 0.0);
    EXPECT_TRUE(problems().empty());
}

TEST_F(SplatPassTest, a_scene_without_splats_records_nothing) {
    const Drawn d = draw({});
    EXPECT_FALSE(d.recorded);
    EXPECT_TRUE(problems().empty());
}

// Through the render pipeline: a wall in front of the left splat hides it, a wall behind the
// right splat does not; elsewhere the image is the one without splats.
TEST_F(SplatPassTest, geometry_in_front_hides_splats_and_geometry_behind_does_not) {
    test::SyntheticScene scene(mDevice);
    // Planes facing the camera (the plane's +y turned to -z), covering the left and right thirds.
    const quaternion facing = quaternion_rotation_x(-kPi / 2);
    const SceneBindings geometry =
        walls(scene, float3(0, 0, 0), float3(0.2f, 0.6f, 0.2f), true,
              {{0, test::trs(float3(-0.8f, 1, 0.5f), facing, float3(0.5f, 1, 1)), 0},
               {0, test::trs(float3(0.8f, 1, 3.0f), facing, float3(0.5f, 1, 1)), 0}});
    const std::vector<GaussianSplat> splats = {
        make_splat(float3(-0.8f, 1, 1.5f), float3(0.2f, 0.2f, 0.2f), float3(1, 0, 0), 1.0f),  // behind the left wall
        make_splat(float3(0.8f, 1, 1.5f), float3(0.2f, 0.2f, 0.2f), float3(1, 0, 0), 1.0f),   // before the right wall
    };
    ASSERT_TRUE(render(geometry));
    const std::vector<uint8_t> without = image();
    ASSERT_TRUE(render(splat_bindings(splats, geometry)));
    const std::vector<uint8_t> with = image();
    for (int side = 0; side < 2; ++side) {
        const Pixel c = pixel_of(camera(), vec(splats[side].position));
        const size_t i = (size_t(c.y) * kMaxW + size_t(c.x)) * 4;
        if (side == 0) {
            EXPECT_EQ(with[i], without[i]) << "the wall in front hides the splat";
            EXPECT_EQ(with[i + 1], without[i + 1]);
        } else {
            EXPECT_GT(int(with[i]), int(without[i]) + 100) << "the splat in front of the wall shows";
            EXPECT_LT(int(with[i + 1]), int(without[i + 1]));
        }
    }
    EXPECT_TRUE(problems().empty());
}

// ---- The voxel light field ----

// A voxel light field of constant density rho in one voxel: the whole root cube (depth 0) or one
// octant of it (depth 1, slot 5: upper x, lower y, upper z), placed at `position` with `scale`
// (grid size 2, origin 0).
class VoxelField {
public:
    VoxelField(GraphicsDevice* device, Allocator& allocator, bool octant, float rho, const float3& colour,
               const float3& position, const float3& scale)
        : mOctree(allocator) {
        if (octant) {
            mOctree.mNodes.push_back(VlfOctreeNode{1u << 1, 1u << 5});
            mOctree.mNodes.push_back(VlfOctreeNode{1u, 0u});
        } else {
            mOctree.mNodes.push_back(VlfOctreeNode{1u, 0u});
        }
        VlfVoxelData voxel{};
        for (uint8_t& b : voxel.density) b = 255;
        voxel.sh[0] = float3_to_half3(float3((colour.x - 0.5f) / 0.2820948f, (colour.y - 0.5f) / 0.2820948f,
                                             (colour.z - 0.5f) / 0.2820948f));
        mOctree.mVoxels.push_back(voxel);
        mOctree.mDensityMin = 0.0f;
        mOctree.mDensityMax = rho;
        mOctree.mGridSize = 2.0f;
        LightFieldAsset placed;
        placed.type = ELightFieldType::SparseGrid;
        placed.position = position;
        placed.rotation = quaternion_identity();
        placed.scale = scale;
        placed.tint = float3(1, 1, 1);
        mProperties = make_light_field_properties(mOctree, placed);
        const uint32_t nodeBytes = mOctree.mNodes.size() * 8, voxelBytes = 104;
        mNodes = GraphicsAPI::create_buffer(device, nodeBytes, 8, EBufferType::Upload, EBufferFlags::None, "nodes");
        mVoxels = GraphicsAPI::create_buffer(device, voxelBytes, 104, EBufferType::Upload, EBufferFlags::None, "voxels");
        GraphicsAPI::set_buffer_data(mNodes, mOctree.mNodes.data(), nodeBytes, 0);
        GraphicsAPI::set_buffer_data(mVoxels, mOctree.mVoxels.data(), voxelBytes, 0);
        // The voxel's world box: the root cube [-0.5, 0.5]^3 scaled by scale x grid size.
        const float3 half = scale;  // (grid size 2) / 2
        mLo = position - half;
        mHi = position + half;
        if (octant) mLo = float3(position.x, position.y - half.y, position.z), mHi = float3(position.x + half.x, position.y, position.z + half.z);
    }
    ~VoxelField() {
        GraphicsAPI::destroy_buffer(mNodes);
        GraphicsAPI::destroy_buffer(mVoxels);
    }
    SceneBindings bind(SceneBindings b) const {
        b.lightFieldProperties = &mProperties;
        b.lightFieldNodes = mNodes;
        b.lightFieldVoxels = mVoxels;
        return b;
    }
    // The length of the ray from `eye` along `d` inside the voxel's box.
    double length(const Vec3& eye, const Vec3& d) const {
        double t0 = 0.0, t1 = 1e30;
        const double lo[3] = {mLo.x, mLo.y, mLo.z}, hi[3] = {mHi.x, mHi.y, mHi.z}, o[3] = {eye.x, eye.y, eye.z},
                     v[3] = {d.x, d.y, d.z};
        for (int k = 0; k < 3; ++k) {
            const double a = (lo[k] - o[k]) / v[k], b = (hi[k] - o[k]) / v[k];
            t0 = std::max(t0, std::min(a, b));
            t1 = std::min(t1, std::max(a, b));
        }
        return std::max(0.0, t1 - t0);
    }

private:
    VoxelLightFieldOctree mOctree;
    VoxelLightFieldProperties mProperties;
    GraphicsBuffer* mNodes = nullptr;
    GraphicsBuffer* mVoxels = nullptr;
    float3 mLo, mHi;
};

class LightFieldPassTest : public SplatPassTest {
protected:
    void SetUp() override {
        SplatPassTest::SetUp();
        if (HasFatalFailure()) return;
        mFieldPass = std::make_unique<LightFieldPass>(heap());
        mFieldPass->setup(mDevice);
    }
    void TearDown() override {
        if (mFieldPass) mFieldPass->release();
        mFieldPass.reset();
        SplatPassTest::TearDown();
    }
    // The light-field pass alone into a cleared overlay over a depth cleared to `depth`.
    std::vector<float> march(SceneBindings b, float depth = 1.0f) {
        run([&](CommandBuffer* cmdb) {
            prepare(cmdb, b, depth);
            EXPECT_TRUE(mFieldPass->record({&b, mResources.get(), mPool.get(), kMaxW, kMaxH, cmdb, mOverlay, mDepth}));
            GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, mOverlay, 0, mOverlayReadback, 0);
        });
        return halves(read(mOverlayReadback, kMaxW * kMaxH * 8), 0);
    }
    std::unique_ptr<LightFieldPass> mFieldPass;
};

TEST_F(LightFieldPassTest, a_constant_density_box_gives_the_analytic_transmittance) {
    const float rho = 0.6f;
    const float3 colour(0.8f, 0.5f, 0.3f);
    for (bool octant : {false, true}) {
        SCOPED_TRACE(octant ? "one octant" : "the root cube");
        // Off the axis and stretched, so that a mirrored or misplaced box shows.
        const VoxelField field(mDevice, heap(), octant, rho, colour, float3(0.3f, 1.1f, 0.5f), float3(1.0f, 0.7f, 1.3f));
        SceneBindings b;
        b.cameras = mScene->resources().camera_set().gpu_buffer();
        const std::vector<float> rgba = march(field.bind(b));
        double worst = 0.0;
        uint32_t inside = 0;
        for (uint32_t y = 0; y < kMaxH; ++y)
            for (uint32_t x = 0; x < kMaxW; ++x) {
                const double l = field.length(vec(camera().position), test::camera_ray(camera(), x, y));
                const double alpha = 1.0 - std::exp(-double(rho) * l);
                inside += l > 0.0;
                const float* p = &rgba[(size_t(y) * kMaxW + x) * 4];
                worst = std::max({worst, std::fabs(p[3] - alpha), std::fabs(p[0] - colour.x * alpha),
                                  std::fabs(p[1] - colour.y * alpha), std::fabs(p[2] - colour.z * alpha)});
            }
        EXPECT_GT(inside, 30u);
        EXPECT_LT(worst, 0.01);
        // Geometry in front of everything: nothing of the field is seen.
        const std::vector<float> hidden = march(field.bind(b), 0.0f);
        EXPECT_EQ(worst_of(hidden), 0.0);
    }
    EXPECT_TRUE(problems().empty());
}

// Through the render pipeline: splats and a light field show only the splats; the light field
// alone shows.
TEST_F(LightFieldPassTest, a_scene_with_splats_and_a_light_field_draws_only_the_splats) {
    const VoxelField field(mDevice, heap(), false, 0.8f, float3(0.2f, 0.9f, 0.2f), float3(-0.3f, 1, 0.5f), float3(1, 1, 1));
    const std::vector<GaussianSplat> splats = {
        make_splat(float3(0.4f, 1.2f, 0.0f), float3(0.2f, 0.2f, 0.2f), float3(1, 0, 0), 0.9f)};
    SceneBindings empty;
    empty.cameras = mScene->resources().camera_set().gpu_buffer();
    ASSERT_TRUE(render(empty));
    const std::vector<uint8_t> nothing = image();
    ASSERT_TRUE(render(field.bind(empty)));
    const std::vector<uint8_t> fieldOnly = image();
    ASSERT_TRUE(render(splat_bindings(splats)));
    const std::vector<uint8_t> splatsOnly = image();
    ASSERT_TRUE(render(field.bind(splat_bindings(splats))));
    const std::vector<uint8_t> both = image();
    EXPECT_NE(fieldOnly, nothing);
    EXPECT_NE(splatsOnly, nothing);
    EXPECT_EQ(both, splatsOnly);
    EXPECT_TRUE(problems().empty());
}

// Through the render pipeline: a wall in front of part of the field hides it there; beside the
// wall the field shows.
TEST_F(LightFieldPassTest, geometry_in_front_occludes_the_light_field) {
    test::SyntheticScene scene(mDevice);
    const quaternion facing = quaternion_rotation_x(-kPi / 2);
    // The field spans x in [-1, 1] at z in [0, 2]; the wall stands before its x < -0.2 part.
    const SceneBindings geometry = walls(scene, float3(0, 0, 0), float3(0.2f, 0.2f, 0.6f), true,
                                         {{0, test::trs(float3(-0.8f, 1, -1.0f), facing, float3(0.6f, 1, 1.5f)), 0}});
    const VoxelField field(mDevice, heap(), false, 1.5f, float3(0.9f, 0.9f, 0.1f), float3(0, 1, 1), float3(1, 1, 1));
    ASSERT_TRUE(render(geometry));
    const std::vector<uint8_t> without = image();
    ASSERT_TRUE(render(field.bind(geometry)));
    const std::vector<uint8_t> with = image();
    for (const float x : {-0.6f, 0.6f}) {
        const Pixel c = pixel_of(camera(), Vec3{x, 1.0, 0.0});
        const size_t i = (size_t(c.y) * kMaxW + size_t(c.x)) * 4;
        if (x < 0.0f) {
            EXPECT_EQ(std::vector<uint8_t>(with.begin() + i, with.begin() + i + 3),
                      std::vector<uint8_t>(without.begin() + i, without.begin() + i + 3))
                << "the wall hides the field";
        } else {
            EXPECT_GT(int(with[i]), int(without[i]) + 60) << "the field shows beside the wall";
        }
    }
    EXPECT_TRUE(problems().empty());
}

// Through the render pipeline: a frame without splats or a light field skips the overlay's clear
// and composite (or, multisampled, merges the background without reading the overlay), and gives
// the bytes of the same frame composited with an overlay that is drawn but empty (a field of zero
// density across the view).
TEST_F(LightFieldPassTest, a_frame_without_an_overlay_gives_the_bytes_of_an_empty_overlay_composited) {
    test::SyntheticScene scene(mDevice);
    // A wall turned about the view axis over the left part of the view: slanted edges against the sky.
    const quaternion facing = quaternion_mul(quaternion_rotation_x(-kPi / 2), quaternion_rotation_y(0.4f));
    const SceneBindings geometry = walls(scene, float3(0.3f, 0.5f, 0.2f), float3(0.2f, 0.1f, 0.6f), false,
                                         {{0, test::trs(float3(-0.7f, 1, 1.0f), facing, float3(0.6f, 1, 1.2f)), 0}});
    const VoxelField empty(mDevice, heap(), false, 0.0f, float3(0.9f, 0.9f, 0.1f), float3(0, 1, 1), float3(3, 3, 3));
    for (EAntiAliasing aa : {EAntiAliasing::Off, EAntiAliasing::MSAA_4X}) {
        SCOPED_TRACE(uint32_t(aa));
        camera().set_anti_aliasing(aa);
        upload_camera();
        ASSERT_TRUE(render(geometry));
        const std::vector<uint8_t> without = image();
        ASSERT_TRUE(render(empty.bind(geometry)));
        EXPECT_EQ(image(), without);
        // Both parts are in view: the wall's colour and the sky.
        const Pixel left = pixel_of(camera(), Vec3{-0.7, 1.0, 1.0}), right = pixel_of(camera(), Vec3{1.2, 1.4, 1.0});
        const size_t l = (size_t(left.y) * kMaxW + size_t(left.x)) * 4, r = (size_t(right.y) * kMaxW + size_t(right.x)) * 4;
        EXPECT_NE(std::vector<uint8_t>(without.begin() + l, without.begin() + l + 3),
                  std::vector<uint8_t>(without.begin() + r, without.begin() + r + 3));
    }
    EXPECT_TRUE(problems().empty());
}

}  // namespace
}  // namespace qel
