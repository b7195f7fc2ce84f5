// Forward frames through the RenderingServer with its readback, from scene files the test writes:
// primitives seen by the default main camera against a ray caster, a scene without instances
// showing the written sky, the mode fallbacks, and the size refusals with the frame index.
#include "renderer/scene_server_fixture.h"

namespace qel {
namespace {

using namespace test;

class ForwardServerTest : public test::SceneServerTest {};

TEST_F(ForwardServerTest, primitives_from_a_scene_file_show_where_the_ray_caster_puts_them) {
    // The default main camera at (0, 1, -5) looks along +z; a box at the origin, a sphere up and to
    // one side. They have no material (the default one) and no light reaches them: black against
    // the sky.
    const quaternion turn = quaternion_mul(quaternion_rotation_y(0.6f), quaternion_rotation_x(0.4f));
    load({mesh(mBox, 1, float3(0, 0, 0), turn, 0.6f), mesh(mSphere, 2, float3(1.6f, 2.0f, 1.0f), quaternion_identity(), 0.6f)});
    const std::vector<uint8_t> bytes = frame();
    const GPUCamera& cam = mServer->renderer().main_camera();
    const float4x4 box = float4x4_from_trs(float3(0, 0, 0), turn, float3(0.6f, 0.6f, 0.6f));
    // The quarter of the image the sphere's centre projects to (the camera frame of
    // renderer/gpu_camera.h), and the opposite one.
    const float3 centre = camera_project(cam, float3(1.6f, 2.0f, 1.0f));
    const bool right = centre.x > kW / 2;
    ASSERT_LT(centre.y, kH / 2);
    size_t both = 0, any = 0, inside = 0, oppositeSphere = 0;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const uint8_t* p = &bytes[(y * kW + x) * 4];
            const bool drawn = p[0] < 16 && p[1] < 16 && p[2] < 16;
            const bool sphere = hits_sphere(cam, x, y, {1.6, 2.0, 1.0}, 0.6);
            const bool cast = sphere || hits_box(cam, x, y, box);
            both += drawn && cast;
            any += drawn || cast;
            inside += drawn && sphere && (x > kW / 2) == right && y < kH / 2;
            oppositeSphere += sphere && (x < kW / 2) == right && y > kH / 2;
        }
    EXPECT_GE(double(both) / double(any), 0.98);
    // Row 0 is the top: the sphere lies in the upper quarter on its side, never in the opposite one.
    EXPECT_GT(inside, 20u);
    EXPECT_EQ(oppositeSphere, 0u);
    // The default main camera sees the origin: the box covers the pixel the origin projects to
    // through the record's projection (view space (-l.x, l.y, -l.z) of the camera-local l).
    const float4 clip = float4_mul_float4x4(float4(0, -1, -5, 1), cam.projection);  // the origin in view space
    const uint32_t ox = uint32_t((clip.x / clip.w + 1) * 0.5 * kW), oy = uint32_t((1 - clip.y / clip.w) * 0.5 * kH);
    EXPECT_LT(bytes[(oy * kW + ox) * 4 + 1], 16) << ox << ", " << oy;
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

TEST_F(ForwardServerTest, a_scene_without_instances_shows_the_written_sky_in_every_mode) {
    load({});
    const std::vector<uint8_t> forward = frame();
    const GPUCamera& cam = mServer->renderer().main_camera();
    // Each pixel is sRGB of the exposed sky (both B10G11R11 forms), within 2 levels.
    int worst = 0;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) {
                int lo = 255, hi = 0;
                for (bool truncate : {false, true}) {
                    const Vec3 s = quantised(default_sky(camera_ray(cam, x, y)), truncate);
                    const Vec3 e = quantised({s.x * exposure(cam), s.y * exposure(cam), s.z * exposure(cam)}, truncate);
                    const int byte = srgb_byte(c == 0 ? e.x : c == 1 ? e.y : e.z);
                    lo = std::min(lo, byte);
                    hi = std::max(hi, byte);
                }
                const int v = forward[(y * kW + x) * 4 + c];
                worst = std::max(worst, std::max(lo - v, v - hi));
            }
    EXPECT_LE(worst, kTolerance);
    // The path-tracing modes fall back to this image byte for byte.
    for (ERenderMode mode : {ERenderMode::FastPathTracer, ERenderMode::RefPathTracer}) {
        mServer->renderer().set_render_mode(uint32_t(mode));
        EXPECT_EQ(frame(), forward) << uint32_t(mode);
    }
    EXPECT_TRUE(problems().empty());
}

TEST_F(ForwardServerTest, the_sky_beside_the_geometry_has_the_same_bytes_in_every_mode) {
    // A small box in view, black in every mode (no light reaches it): the path-tracing modes draw
    // the same sky pass as Forward, into their own targets, and grade what they hold. The fast path
    // tracer's image is Forward's byte for byte, the box's border included; the reference path
    // tracer's wherever a pixel is more than one pixel away from the box (its silhouette pixels
    // are partly covered). An exposure of exactly 1 and no tone mapper: the graded colour is the
    // stored colour itself, at a boundary of the B10G11R11 mantissa, where a read a hair off the
    // texel loses a whole step or takes in a little of the neighbour.
    // 48 rows and 96 columns: neither side a power of two.
    constexpr uint32_t kRows = 48;
    const auto unit_exposure = [&] {
        GPUCamera& main = mServer->renderer().main_camera();
        main.set_resolution(kW, kRows);
        // Rolled and tilted up: the sky's gradient runs along the rows and the columns.
        main.set_rotation_quaternion(quaternion_mul(quaternion_rotation_z(0.5f), quaternion_rotation_x(-0.2f)));
        main.update_matrices();
        main.set_iso(120.0f);
        main.set_shutter_speed(1.0f);
        main.set_aperture(1.0f);
        main.set_exposure_compensation(0.0f);
        main.set_tone_mapper(EToneMapper::Off);
        main.set_chromatic_aberration(0.0f, 0.0f);
        main.set_vignette_strength(0.0f);
        main.set_noise_strength(0.0f);
        main.distortionTexture = kNoBindlessIndex;
        main.lutTexture = kNoBindlessIndex;
    };
    load({});
    unit_exposure();
    const std::vector<uint8_t> sky = frame();
    load({mesh(mBox, 1, float3(0.5f, 1.2f, 0.0f), quaternion_identity(), 0.3f)});
    unit_exposure();
    const std::vector<uint8_t> forward = frame();
    // The box's pixels and those next to them.
    std::vector<bool> near(size_t(kW) * kRows, false);
    size_t boxPixels = 0;
    for (uint32_t y = 0; y < kRows; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            if (std::memcmp(&sky[(y * kW + x) * 4], &forward[(y * kW + x) * 4], 3) == 0) continue;
            ++boxPixels;
            for (uint32_t v = y < 1 ? 0 : y - 1; v <= std::min(kRows - 1, y + 1); ++v)
                for (uint32_t u = x < 1 ? 0 : x - 1; u <= std::min(kW - 1, x + 1); ++u) near[v * kW + u] = true;
        }
    ASSERT_GT(boxPixels, 10u);
    for (ERenderMode mode : {ERenderMode::FastPathTracer, ERenderMode::RefPathTracer}) {
        SCOPED_TRACE(uint32_t(mode));
        mServer->renderer().set_render_mode(uint32_t(mode));
        unit_exposure();
        const std::vector<uint8_t> traced = frame();
        size_t differing = 0, compared = 0;
        for (uint32_t i = 0; i < kW * kRows; ++i) {
            if (mode == ERenderMode::RefPathTracer && near[i]) continue;
            ++compared;
            differing += std::memcmp(&traced[i * 4], &forward[i * 4], 3) != 0;
        }
        EXPECT_GT(compared, size_t(kW) * kRows / 2);
        EXPECT_EQ(differing, 0u);
    }
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

TEST_F(ForwardServerTest, cameras_the_pipeline_refuses_give_status_2_and_still_move_the_frame_index) {
    load({mesh(mBox, 1, float3(0, 0, 0), quaternion_identity(), 1.0f)});
    GPUCamera& main = mServer->renderer().main_camera();
    const struct {
        uint32_t w, h;
        uint32_t status;
    } cases[] = {{kW + 1, kH, 2}, {kW, kH + 1, 2}, {0, 0, 2}, {kW, kH, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
        main.set_resolution(c.w, c.h);
        if (c.w > 0 && c.h > 0) main.update_matrices();
        const uint32_t before = main.frame_index();
        frame(c.status);
        EXPECT_EQ(main.frame_index(), before + 1);
        mLog.take();
    }
}

// The views of several environments share a span when nothing they read after the span's last
// environment was prepared depends on the environment but the camera records, the rigid poses, the
// deformed meshes and the acceleration structures (each environment gets its own copies). Each
// environment's copy of the window of the vertex and index arrays that holds the deformed meshes
// counts against the span's budget, and where a light casts shadows so does each environment's
// copy of the deformed meshes' bottom-level structures (all but the last environment's).
TEST_F(ForwardServerTest, views_of_several_environments_share_a_span_within_the_copies_budgets) {
    const std::string sun = R"({"type": "directional", "direction": [0.3, -1.0, 0.4], "intensity": 1.0, "shadow": )";
    const std::string point = R"({"type": "point", "position": [1, 2, 3], "range": 10, "shadow": )";
    const auto cloth = [](uint32_t uuid, uint32_t vertices, uint32_t triangles = 100) {
        return R"({"uuid": )" + std::to_string(uuid) + R"(, "name": "cloth", "instance_type": "dynamic_mesh", )" +
               R"("num_vertices": )" + std::to_string(vertices) + R"(, "num_triangles": )" +
               std::to_string(triangles) + "}";
    };
    const std::string box = mesh(mBox, 1, float3(0, 0, 0), quaternion_identity(), 1.0f);
    // The box takes one block of 128 vertex records. A cloth of 300 vertices: three blocks, 18 KB
    // a copy, as many states as a span has tables for. One of 300,000 (2344 blocks, 14.40 MB of
    // records; the box's block before it): the whole array once and three windows fill 57.6 of
    // the 64 MiB, a fourth would pass them. One of 800,000 vertices: no copy fits beside the array.
    // A cloth of 300,000 triangles (4688 meshlets, 3.6 MB of indices a copy) leaves room for 17
    // copies of its indices beside the whole array; under a sun casting shadows its bottom-level
    // structure (several bytes a triangle on any device) takes more: the span holds one state
    // more than the copies of it that fit the budget.
    constexpr uint32_t kBlasBound = 0xFFFFFFFFu;
    const struct {
        const char* name;
        std::vector<std::string> instances, lights;
        bool across;
        uint32_t states;  // kBlasBound: 1 + RenderPipeline::kSpanBlasBytes / the bytes of one copy
    } cases[] = {
        {"no light", {box}, {}, true, RenderPipeline::kMaxSpanViews},
        {"a sun without shadows", {box}, {sun + "false}"}, true, RenderPipeline::kMaxSpanViews},
        {"a sun casting shadows", {box}, {sun + "true}"}, true, RenderPipeline::kMaxSpanViews},
        {"a point light casting shadows after one that does not", {box}, {sun + "false}", point + "true}"}, true,
         RenderPipeline::kMaxSpanViews},
        {"a deformable mesh", {box, cloth(2, 300)}, {sun + "false}"}, true, RenderPipeline::kMaxSpanViews},
        {"a deformable mesh under a sun casting shadows", {box, cloth(2, 300)}, {sun + "true}"}, true,
         RenderPipeline::kMaxSpanViews},
        {"a deformable mesh three copies of which fit", {box, cloth(2, 300000)}, {sun + "false}"}, true, 3},
        {"a deformable mesh no copy of which fits", {box, cloth(2, 800000)}, {sun + "false}"}, false, 0},
        {"a deformable mesh of many triangles", {box, cloth(2, 300, 300000)}, {sun + "false}"}, true, 17},
        {"a deformable mesh of many triangles under a sun casting shadows", {box, cloth(2, 300, 300000)},
         {sun + "true}"}, true, kBlasBound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.instances, c.lights);
        FrameParams frame{};
        frame.renderMode = uint32_t(ERenderMode::Forward);
        frame.envMapIndex = -1;
        frame.scene = &mServer->renderer().rendering_scene();
        const AccelerationStructureSet& structures = frame.scene->geometry().acceleration_structures();
        uint32_t states = c.states;
        if (states == kBlasBound) {
            ASSERT_GT(structures.dynamic_blas_bytes(), 0u);
            states = uint32_t(1 + RenderPipeline::kSpanBlasBytes / structures.dynamic_blas_bytes());
            EXPECT_LT(states, 17u);
        }
        EXPECT_EQ(mServer->renderer().render_pipeline().records_across_states(frame), c.across);
        EXPECT_EQ(mServer->renderer().render_pipeline().span_states(*frame.scene), states);
        // What the rule reads is what the scene holds.
        const SceneGeometry::Window window = frame.scene->geometry().dynamic_window();
        EXPECT_EQ(window.vertexCount > 0, c.instances.size() > 1);
        EXPECT_EQ(structures.dynamic_blas_count(), c.instances.size() - 1);
        if (window.vertexCount > 0) {
            EXPECT_EQ(window.firstVertex, 128u);  // after the box's block
        }
        EXPECT_EQ(frame.scene->resources().lights().light_count(), uint32_t(c.lights.size()));
    }
    FrameParams none{};
    EXPECT_FALSE(mServer->renderer().render_pipeline().records_across_states(none));
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace qel
