// The forward sequence on small scenes given as the scene's GPU records (support/synthetic_scene.h:
// vertices, meshlets, instance, entity, material and light records, one BLAS per mesh and the
// TLAS), checked against a CPU ray caster of the documented camera and the light units of render/shading.md,
// and side by side with an independent renderer (also the debug view's normals).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "gpu/vk_device.h"
#include "renderer/render_pipeline_fixture.h"
#include "support/synthetic_scene.h"
#include "asset_system/db/lens_distortion.h"
#include "asset_system/db/texture_asset.h"

namespace qel {
namespace {

using namespace test;

// ---- The CPU ray caster ----

struct Ray {
    Vec3 o, d;
};
Ray pixel_ray(const GPUCamera& cam, uint32_t x, uint32_t y) {
    return {{cam.position.x, cam.position.y, cam.position.z}, camera_ray(cam, x, y)};
}
double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 along(const Ray& r, double t) { return {r.o.x + r.d.x * t, r.o.y + r.d.y * t, r.o.z + r.d.z * t}; }

// Nearest positive hit distance with a sphere, or -1.
double hit_sphere(const Ray& r, const Vec3& c, double radius) {
    const Vec3 oc = sub(r.o, c);
    const double b = dot(oc, r.d), q = dot(oc, oc) - radius * radius, disc = b * b - q;
    if (disc < 0) return -1;
    const double t = -b - std::sqrt(disc);
    return t > 1e-6 ? t : (-b + std::sqrt(disc) > 1e-6 ? -b + std::sqrt(disc) : -1);
}
// Whether a ray meets the cube [-1, 1]^3 placed by `m` (object to world, row-vector convention).
bool hit_box(const Ray& r, const float4x4& m) {
    const float4x4 inv = float4x4_inverse(m);
    const float4 o = float4_mul_float4x4(float4(float(r.o.x), float(r.o.y), float(r.o.z), 1.0f), inv);
    const float4 d = float4_mul_float4x4(float4(float(r.d.x), float(r.d.y), float(r.d.z), 0.0f), inv);
    double t0 = 0, t1 = 1e30;
    const double os[3] = {o.x, o.y, o.z}, ds[3] = {d.x, d.y, d.z};
    for (int a = 0; a < 3; ++a) {
        const double inv = 1.0 / ds[a];
        double ta = (-1 - os[a]) * inv, tb = (1 - os[a]) * inv;
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
    }
    return t0 <= t1;
}

double iou(const std::vector<bool>& a, const std::vector<bool>& b) {
    size_t both = 0, any = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        both += a[i] && b[i];
        any += a[i] || b[i];
    }
    return any == 0 ? 1.0 : double(both) / double(any);
}

double linear(uint8_t byte) {
    const double c = byte / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The passes of the forward sequence by themselves, for the tests that record them by hand: the
// sky and forward programs into B10G11R11 targets.
struct ScenePasses {
    ScenePasses(Allocator& allocator, GraphicsDevice* device) : classification(allocator), sky(allocator), forward(allocator) {
        classification.setup(device);
        sky.setup(device, uint32_t(ETextureFormat::RG11B10_Float), uint32_t(ETextureFormat::D32_Float));
        forward.setup(device);
    }
    ~ScenePasses() {
        forward.release();
        sky.release();
        classification.release();
    }
    ClassificationPass classification;
    SkyPass sky;
    ForwardPass forward;
};

class ForwardSceneTest : public RenderPipelineTest {
protected:
    // The main camera at `position`, turned by `rotation`, over the whole target.
    void place_camera(const float3& position, const quaternion& rotation) {
        camera().position = position;
        set_camera(kMaxW, kMaxH, rotation);
    }
    SceneBindings build(SyntheticScene& scene) {
        return scene.build(mScene->resources().camera_set().gpu_buffer(), [&](auto&& record) { run(record); });
    }
    // The Meshlet and overdraw views (the debug pass's two paths) of the scene `b` through the main
    // camera and its distortion table: their pixels cover what the colour image shows (`bent`, the
    // pixels whose lens-mapped ray meets an object), not the plain pinhole view of the rendered
    // frame (`pinhole`), and hold texels unblended (an id colour has bit 6 of every byte set, an
    // overdraw pixel is one of the ramp's colours).
    void expect_debug_views_bent(const SceneBindings& b, const std::vector<bool>& bent, const std::vector<bool>& pinhole) {
        constexpr uint32_t kOverdraw = 15;
        const std::set<uint32_t> ramp = {0x000000u, 0xFF0000u, 0xFFFF00u, 0x00FF00u, 0x00FFFFu,
                                         0x00BCFFu, 0x0000FFu, 0xFF00FFu, 0xFFFFFFu};  // r | g << 8 | b << 16
        for (uint32_t view : {uint32_t(EDebugView::Meshlet), kOverdraw}) {
            SCOPED_TRACE(view);
            const FrameParams frame{mQueue, mCmdb, uint32_t(ERenderMode::Debug), view, 3, -1,
                                    mScene.get(), mResources.get(), -1, mPool.get()};
            ASSERT_TRUE(mPipeline->render(frame, b, mColor));
            const std::vector<uint8_t> bytes = image();
            std::vector<bool> drawn(kMaxW * kMaxH);
            uint32_t blended = 0;
            for (uint32_t i = 0; i < kMaxW * kMaxH; ++i) {
                const uint32_t rgb = bytes[i * 4] | bytes[i * 4 + 1] << 8 | bytes[i * 4 + 2] << 16;
                drawn[i] = rgb != 0;
                blended += view == kOverdraw ? ramp.count(rgb) == 0 : rgb != 0 && (rgb & 0x404040u) != 0x404040u;
            }
            EXPECT_EQ(blended, 0u);
            EXPECT_GE(iou(drawn, bent), 0.9);
            EXPECT_LT(iou(drawn, pinhole), 0.8);
        }
    }
    // Pixels of a bright red emitter (the sky and lit white surfaces never saturate red alone).
    static std::vector<bool> red_mask(const std::vector<uint8_t>& bytes) {
        std::vector<bool> mask(kMaxW * kMaxH);
        for (uint32_t i = 0; i < kMaxW * kMaxH; ++i) mask[i] = bytes[i * 4] == 255 && bytes[i * 4 + 1] < 40;
        return mask;
    }
    // Looking straight down from `height` above the origin (the ray caster reads the record's rows).
    void look_down(float height) { place_camera(float3(0, height, 0), quaternion_rotation_x(kPi / 2)); }
    // A lit ground square with a single- and a double-sided sphere above it, seen with sky above
    // them from place_camera(float3(0.4f, 1.5f, -4.0f), quaternion_rotation_x(0.3f)).
    static void sky_above_geometry(SyntheticScene& scene) {
        scene.meshes = {plane_mesh(), sphere_mesh(24, 12)};
        Material twoSided{float3(0.2f, 0.7f, 0.3f)};
        twoSided.doubleSided = true;
        scene.materials = {Material{float3(0.9f, 0.2f, 0.1f)}, twoSided};
        scene.entities = {{0, trs(float3(0, 0, 0), quaternion_identity(), float3(6, 1, 6)), 0},
                          {1, trs(float3(-1.1f, 0.6f, 0.3f), quaternion_identity(), float3(0.6f, 0.6f, 0.6f)), 1},
                          {1, trs(float3(0.9f, 1.1f, -0.4f), quaternion_identity(), float3(0.5f, 0.5f, 0.5f)), 0}};
        scene.lights = {{0, true, float3(1.5f, 1.5f, 1.5f), float3_normalize(float3(0.3f, -1.0f, 0.4f)), float3()},
                        {1, false, float3(2, 1.5f, 1), float3(), float3(-0.5f, 1.5f, -0.8f)}};
    }
    // What the forward draws by hand need for `b`: a B10G11R11 colour target, a depth target and one
    // view's draw counts and records; given back with release.
    struct HandTargets {
        TransientHandle colour, depth, counts, draws;
        MeshletDrawBuffers buffers;
        bool acquired() const {
            return colour.render_texture() && depth.render_texture() && counts.buffer() && draws.buffer();
        }
    };
    HandTargets acquire_hand_targets(const SceneBindings& b) {
        HandTargets t;
        t.colour = mPool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, true,
                                                 ETextureFormat::RG11B10_Float, 1);
        t.depth = mPool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, false, ETextureFormat::D32_Float, 1);
        t.counts = mPool->acquire_buffer(kMeshletDrawCountBytes, 4, EBufferFlags::Indirect, EBufferType::GPU);
        t.draws = mPool->acquire_buffer(meshlet_draw_buffer_bytes(1, b.instanceCount), kMeshletDrawBytes,
                                        kMeshletDrawBufferFlags, EBufferType::GPU);
        t.buffers = meshlet_draw_buffers(b, t.draws.buffer(), t.counts.buffer());
        return t;
    }
    void release(HandTargets& t) {
        for (TransientHandle* h : {&t.colour, &t.depth, &t.counts, &t.draws}) mPool->release(*h);
    }
    // `b` as a frame completes it for its passes (after that frame's render): its camera slot, and
    // a stand-in for the records the scene has none of, returned for the caller to destroy.
    GraphicsBuffer* complete(SceneBindings& b) {
        b.cameraSlot =
            make_global_constants(frame(0), b, mScene->resources().camera_set().count(), kMaxW, kMaxH).cameraSlot;
        GraphicsBuffer* standIn = GraphicsAPI::create_buffer(mDevice, 256, 4, EBufferType::GPU, EBufferFlags::None, "none");
        for (GraphicsBuffer** buffer : {&b.cameras, &b.vertices, &b.meshlets, &b.meshletBounds, &b.instances,
                                        &b.entities, &b.materials, &b.lights, &b.envMaps, &b.envCdfs})
            if (*buffer == nullptr) *buffer = standIn;
        return standIn;
    }
};

TEST_F(ForwardSceneTest, an_emissive_quad_reads_back_the_exposed_emission_at_four_levels) {
    place_camera(float3(0, 0, -3), quaternion_identity());
    for (float level : {0.05f, 0.2f, 0.6f, 1.2f}) {
        SCOPED_TRACE(level);
        SyntheticScene scene(mDevice);
        scene.meshes = {plane_mesh()};
        scene.materials = {{float3(0, 0, 0), float3(level, level, level)}};
        // The plane turned to face the camera (-z) and scaled to fill the view.
        scene.entities = {{0, trs(float3(0, 0, 0), quaternion_rotation_x(-kPi / 2), float3(4, 1, 4)), 0}};
        const SceneBindings b = build(scene);
        ASSERT_TRUE(render(b));
        const std::vector<uint8_t> bytes = image();
        int lo = 255, hi = 0;
        for (bool truncate : {false, true}) {
            // Stored once as drawn, once graded.
            const int byte = srgb_byte(quantised(quantised(level, 6, truncate) * exposure(camera()), 6, truncate));
            lo = std::min(lo, byte);
            hi = std::max(hi, byte);
        }
        for (uint32_t i = 0; i < kMaxW * kMaxH; ++i) {
            const int g = bytes[i * 4 + 1];
            ASSERT_TRUE(g >= lo - kTolerance && g <= hi + kTolerance) << "pixel " << i << ": " << g << " not in [" << lo
                                                                        << ", " << hi << "]";
        }
    }
    EXPECT_TRUE(problems().empty());
}

TEST_F(ForwardSceneTest, silhouettes_match_the_ray_caster_with_row_zero_on_top_in_the_camera_frame) {
    place_camera(float3(0, 0, -6), quaternion_identity());
    const quaternion boxTurn = quaternion_mul(quaternion_rotation_y(0.5f), quaternion_rotation_x(0.3f));
    const struct {
        const char* what;
        uint32_t mesh;  // 0 sphere, 1 box
        float3 position;
        float scale;
        quaternion rotation;
    } cases[] = {
        {"centred sphere", 0, float3(0, 0, 0), 1.3f, quaternion_identity()},
        {"sphere up and to the side", 0, float3(1.4f, 0.8f, 0), 0.7f, quaternion_identity()},
        {"turned box", 1, float3(-0.3f, 0.2f, 0.5f), 0.9f, boxTurn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyntheticScene scene(mDevice);
        scene.meshes = {sphere_mesh(64, 32), box_mesh()};
        scene.materials = {{float3(0, 0, 0), float3(8, 0, 0)}};
        const float4x4 m = trs(c.position, c.rotation, float3(c.scale, c.scale, c.scale));
        scene.entities = {{c.mesh, m, 0}};
        const SceneBindings b = build(scene);
        ASSERT_TRUE(render(b));
        const std::vector<bool> drawn = red_mask(image());
        std::vector<bool> cast(kMaxW * kMaxH);
        for (uint32_t y = 0; y < kMaxH; ++y)
            for (uint32_t x = 0; x < kMaxW; ++x) {
                const Ray r = pixel_ray(camera(), x, y);
                cast[y * kMaxW + x] = c.mesh == 0 ? hit_sphere(r, {c.position.x, c.position.y, c.position.z}, c.scale) > 0
                                                  : hit_box(r, m);
            }
        EXPECT_GE(iou(drawn, cast), 0.98);
        if (c.mesh == 0 && c.position.x != 0) {
            // The sphere up and to the side covers the quarter of the image its centre projects to
            // (the camera frame of renderer/gpu_camera.h), never the opposite quarter.
            const float3 centre = camera_project(camera(), c.position);
            ASSERT_GT(centre.z, 0.0f);
            const bool right = centre.x >= kMaxW / 2, top = centre.y < kMaxH / 2;
            ASSERT_TRUE(top);
            uint32_t inside = 0, opposite = 0;
            for (uint32_t y = 0; y < kMaxH; ++y)
                for (uint32_t x = 0; x < kMaxW; ++x) {
                    if (!drawn[y * kMaxW + x]) continue;
                    const bool r = x >= kMaxW / 2, t = y < kMaxH / 2;
                    inside += r == right && t == top;
                    opposite += r != right && t != top;
                }
            EXPECT_GT(inside, 0u);
            EXPECT_EQ(opposite, 0u);
        }
    }
    EXPECT_TRUE(problems().empty());
}

TEST_F(ForwardSceneTest, a_single_sided_plane_seen_from_behind_vanishes_and_a_double_sided_one_stays) {
    // The camera below the plane, looking up at its back.
    place_camera(float3(0, -3, 0), quaternion_rotation_x(-kPi / 2));
    for (bool doubleSided : {false, true}) {
        SCOPED_TRACE(doubleSided);
        SyntheticScene scene(mDevice);
        scene.meshes = {plane_mesh()};
        Material red{float3(0, 0, 0), float3(8, 0, 0)};
        red.doubleSided = doubleSided;
        scene.materials = {red};
        scene.entities = {{0, trs(float3(0, 0, 0), quaternion_identity(), float3(10, 1, 10)), 0}};
        const SceneBindings b = build(scene);
        ASSERT_TRUE(render(b));
        const std::vector<bool> drawn = red_mask(image());
        const size_t count = size_t(std::count(drawn.begin(), drawn.end(), true));
        EXPECT_EQ(count, doubleSided ? size_t(kMaxW * kMaxH) : 0u);
    }
    EXPECT_TRUE(problems().empty());
}

// Meshlet culling in classification leaves out only meshlets that draw no pixel: closed meshes
// (single-sided, double-sided, rigid, stretched and mirrored) seen from inside and from every
// side, near enough for some of them to leave the view and far enough to see all, give the same
// bytes with their meshlets' bounds as with bounds that are never culled.
TEST_F(ForwardSceneTest, culling_meshlets_never_changes_a_pixel_from_inside_or_any_side_of_closed_meshes) {
    auto make = [&](bool cull) {
        auto scene = std::make_unique<SyntheticScene>(mDevice);
        scene->cull = cull;
        scene->meshes = {sphere_mesh(48, 24), box_mesh()};
        Material a{float3(0.8f, 0.3f, 0.2f), float3(0.3f, 0.05f, 0.0f)}, b{float3(0.2f, 0.7f, 0.4f), float3(0, 0, 0)};
        b.doubleSided = true;
        scene->materials = {a, b};
        const quaternion turn = quaternion_normalize(quaternion_from_axis_angle(float3(1, 2, 3), 0.7f));
        scene->entities = {
            {0, trs(float3(0, 0, 0), turn, float3(1.5f, 1.5f, 1.5f)), 0},         // rigid, single-sided
            {1, trs(float3(3, 0.5f, -1), turn, float3(1, 2, 0.5f)), 0},           // stretched
            {0, trs(float3(-3, -0.5f, 1), quaternion_identity(), float3(-1, 1, 1)), 0},  // mirrored
            {1, trs(float3(0.5f, 2.5f, 2.5f), turn, float3(0.7f, 0.7f, 0.7f)), 1},  // double-sided
        };
        scene->lights = {{0, false, float3(2, 2, 2), float3(-0.3f, -1, -0.4f) * (1.0f / std::sqrt(1.25f))}};
        return scene;
    };
    std::unique_ptr<SyntheticScene> culled = make(true), kept = make(false);
    const SceneBindings withBounds = build(*culled), withoutBounds = build(*kept);
    std::vector<std::pair<float3, float3>> views = {{float3(0, 0, 0), float3(0, 0, 1)},   // inside the sphere
                                                    {float3(0, 0, 0), float3(1, 1, -1)}};
    for (float distance : {4.0f, 12.0f})
        for (int x = -1; x <= 1; ++x)
            for (int y = -1; y <= 1; ++y)
                for (int z = -1; z <= 1; ++z) {
                    if (x == 0 && y == 0 && z == 0) continue;
                    const float3 d = float3_normalize(float3(float(x), float(y), float(z)));
                    views.push_back({d * distance, d * -1.0f});
                }
    for (const auto& [position, forward] : views) {
        SCOPED_TRACE(testing::Message() << position.x << " " << position.y << " " << position.z);
        place_camera(position, quaternion_from_to(float3(0, 0, 1), forward));
        ASSERT_TRUE(render(withoutBounds));
        const std::vector<uint8_t> expected = image();
        ASSERT_TRUE(render(withBounds));
        EXPECT_EQ(image(), expected);
    }
    EXPECT_TRUE(problems().empty());
}

// ---- Triangle culling ----

// The triangles of `scene` by entity: (entity, triangle of its mesh), as the drawn and kept sets
// of the culling test name them.
using TriangleSet = std::set<std::pair<uint32_t, uint32_t>>;

// Where the scene's records and indices put each entity's triangles: instance record r of entity e
// holds its mesh's triangles 64 (r - firstRecord[e]) to 64 (r - firstRecord[e]) + 63, and each
// real triangle's three scene-wide indices name it.
struct TriangleIndex {
    std::vector<uint32_t> firstRecord, recordEntity, triangleCount;
    std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, uint32_t> byIndices;  // (entity, a, b, c)
    explicit TriangleIndex(const SyntheticScene& scene) {
        std::vector<uint32_t> base;
        uint32_t vertices = 0;
        for (const Mesh& m : scene.meshes) {
            base.push_back(vertices);
            vertices += uint32_t(m.vertices.size());
        }
        for (uint32_t e = 0; e < scene.entities.size(); ++e) {
            const Mesh& m = scene.meshes[scene.entities[e].mesh];
            const uint32_t triangles = uint32_t(m.triangles.size() / 3), b = base[scene.entities[e].mesh];
            firstRecord.push_back(uint32_t(recordEntity.size()));
            triangleCount.push_back(triangles);
            for (uint32_t r = 0; r < (triangles + 63) / 64; ++r) recordEntity.push_back(e);
            for (uint32_t t = 0; t < triangles; ++t)
                byIndices[{e, b + m.triangles[3 * t], b + m.triangles[3 * t + 1], b + m.triangles[3 * t + 2]}] = t;
        }
    }
    // The triangle of a visibility word (record x 64 + triangle of the record); none for padding.
    std::optional<std::pair<uint32_t, uint32_t>> of_visibility(uint32_t word) const {
        const uint32_t record = word >> 6;
        if (record >= recordEntity.size()) return std::nullopt;
        const uint32_t e = recordEntity[record], t = (record - firstRecord[e]) * 64 + (word & 63u);
        if (t >= triangleCount[e]) return std::nullopt;
        return std::make_pair(e, t);
    }
};

// Looking along +z from the origin: the world point seen at framebuffer point (x, y) (pixel
// centres at n + 0.5), `depth` along the view.
float3 at_pixel(const GPUCamera& cam, double x, double y, double depth) {
    const Vec3 d = camera_ray(cam, x - 0.5, y - 0.5);
    return float3(float(d.x * depth / d.z), float(d.y * depth / d.z), float(depth));
}

// Triangle culling in classification (the forward draws' culled index buffer) removes only
// triangles that cannot draw a pixel. For each case the unculled draws of the visibility program
// name every triangle that draws a pixel (the scenes are convex or flat, so none that draws is
// hidden behind another); the culling classification's draw records and culled indices, read
// back, must hold each of them, and must leave out what the case says cannot draw: back faces of
// closed meshes, triangles between pixel centres. The forward draws over the culled indices give
// the bytes of the unculled draws; a multisampled view's classification (no coverage test) keeps
// all that a single-sample one keeps.
TEST_F(ForwardSceneTest, culled_triangles_keep_every_triangle_that_draws_a_pixel) {
    ScenePasses passes(heap(), mDevice);
    VisibilityPass visibility(heap());
    visibility.setup(mDevice);
    place_camera(float3(0, 0, 0), quaternion_identity());

    // Tiny and thin triangles around pixel centres, their vertices and edges on and near the
    // centres and on the sub-pixel grid, each alone in a 5 x 5 pixel cell and in both windings:
    // offsets from the cell's pixel centre c. Those marked `between` cover no pixel centre by a
    // quarter of a pixel or more and must be left out.
    struct Shape {
        float2 a, b, c;
        bool between;
    };
    const float g = 1.0f / 256;  // a step of an 8-bit sub-pixel grid
    const Shape shapes[] = {
        {float2(-0.1f, -0.1f), float2(0.1f, -0.1f), float2(0, 0.1f), false},      // tiny, around c
        {float2(0, 0), float2(0.3f, 0), float2(0, 0.3f), false},                  // a corner on c
        {float2(-0.3f, 0), float2(0.3f, 0), float2(0, -0.3f), false},             // an edge through c
        {float2(-0.3f, 0), float2(0.3f, 0), float2(0, 0.3f), false},              // its other side
        {float2(-1.5f, -0.01f), float2(1.5f, -0.01f), float2(1.5f, 0.01f), false},  // a sliver through c
        {float2(-1.5f, g), float2(1.5f, g), float2(1.5f, 2 * g), false},          // a sliver a grid step off c
        {float2(-1.5f, -0.5f), float2(1.5f, -0.5f), float2(1.5f, -0.45f), true},  // a sliver between rows
        {float2(-0.7f, -0.7f), float2(-0.3f, -0.7f), float2(-0.5f, -0.3f), true},  // around a pixel corner
        {float2(0.25f, -0.2f), float2(0.75f, -0.2f), float2(0.5f, 0.2f), true},   // between two centres
        {float2(-0.1f, g / 4), float2(0.1f, g / 4), float2(0, 0.2f), false},      // a quarter step below c
        // A top and a left edge a quarter grid step past c: they miss c unsnapped and pass
        // through it snapped to an 8-bit grid (and a top or left edge covers what it passes).
        {float2(-0.5f, g / 4), float2(0.5f, g / 4), float2(0, 0.3f), false},
        {float2(g / 4, -0.5f), float2(g / 4, 0.5f), float2(0.3f, 0), false},
    };
    Mesh tiny;
    std::vector<bool> between;
    const GPUCamera cam = camera();
    uint32_t cell = 0;
    for (const Shape& s : shapes)
        for (bool flip : {false, true}) {
            const float2 c(3.5f + 5.0f * float(cell % 12), 3.5f + 5.0f * float(cell / 12));
            ++cell;
            const uint32_t base = uint32_t(tiny.vertices.size());
            for (const float2& o : {s.a, s.b, s.c})
                tiny.vertices.push_back({at_pixel(cam, c.x + o.x, c.y + o.y, 3.0), float3(0, 0, -1), float2(),
                                         float3(1, 0, 0)});
            tiny.triangles.insert(tiny.triangles.end(), {base, flip ? base + 2 : base + 1, flip ? base + 1 : base + 2});
            between.push_back(s.between);
        }
    // The same cells' triangles grown 20 times about their first corner (a pixel and more): in one
    // winding each faces away, and must be left out in that one where it clearly does.
    Mesh large = tiny;
    for (uint32_t t = 0; t < large.triangles.size() / 3; ++t) {
        const float3 o = tiny.vertices[large.triangles[3 * t]].position;
        for (uint32_t k = 1; k < 3; ++k) {
            Vertex& v = large.vertices[large.triangles[3 * t + k]];
            v.position = float3(o.x + (v.position.x - o.x) * 20, o.y + (v.position.y - o.y) * 20, 3.0f);
        }
    }
    // Whether a triangle of `mesh` clearly faces away as the viewport maps it (y down): e1 x e2 > 0
    // is a negative area in the rasteriser's terms, a back face for counter-clockwise front faces;
    // clearly: its height over its longest edge at least half a pixel, far beyond any allowance
    // for float differences and snapping.
    const auto faces_away = [&](const Mesh& m, uint32_t t) {
        double p[3][2];
        for (uint32_t k = 0; k < 3; ++k) {
            const float3 q = m.vertices[m.triangles[3 * t + k]].position;
            const double tx = std::tan(double(cam.fov()) * 0.5) * kMaxW / kMaxH, ty = std::tan(double(cam.fov()) * 0.5);
            // Image right is world -x, image up world +y (the camera frame of gpu_camera.h).
            p[k][0] = (-q.x / q.z / tx + 1) * kMaxW / 2;
            p[k][1] = (1 - q.y / q.z / ty) * kMaxH / 2;
        }
        const double cross = (p[1][0] - p[0][0]) * (p[2][1] - p[0][1]) - (p[1][1] - p[0][1]) * (p[2][0] - p[0][0]);
        double longest = 0;
        for (uint32_t k = 0; k < 3; ++k)
            longest = std::max(longest, std::hypot(p[(k + 1) % 3][0] - p[k][0], p[(k + 1) % 3][1] - p[k][1]));
        return cross > 0 && cross / longest >= 0.5;
    };

    struct Case {
        const char* name;
        float3 position, forward;
        uint32_t mesh;  // 0 tiny, 1 large, 2 sphere, 3 ground (50 x 50), 4 a square ahead (2 x 2, 5 away)
        bool doubleSided;
        double mostKept;  // the largest share of the triangles kept
    };
    std::vector<Case> cases = {
        {"tiny triangles", float3(0, 0, 0), float3(0, 0, 1), 0, false, 0.8},
        {"tiny triangles, double-sided", float3(0, 0, 0), float3(0, 0, 1), 0, true, 0.8},
        {"grown triangles", float3(0, 0, 0), float3(0, 0, 1), 1, false, 0.55},
        {"inside a sphere", float3(0, 0, 0), float3(0.3f, 0.2f, 1), 2, false, 0.1},
        {"inside a sphere, double-sided", float3(0, 0, 0), float3(0.3f, 0.2f, 1), 2, true, 1.0},
        {"ground reaching behind the camera", float3(0, 0.5f, 0), float3(0, -0.2f, 1), 3, false, 1.0},
        {"a square ahead from below", float3(0, -1.0f, 0), float3(0, 0.2f, 1), 4, false, 0.0},
    };
    for (float distance : {2.5f, 60.0f})
        for (const float3& d : {float3(1, 0, 0), float3(-1, 0, 0), float3(0, 1, 0), float3(0, -1, 0), float3(0, 0, 1),
                                float3(0, 0, -1), float3_normalize(float3(1, 1, 1))})
            cases.push_back({"a sphere from outside", d * distance, d * -1.0f, 2, false, 0.55});

    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " at " << c.position.x << " " << c.position.y << " "
                                        << c.position.z);
        place_camera(c.position, quaternion_from_to(float3(0, 0, 1), float3_normalize(c.forward)));
        SyntheticScene scene(mDevice);
        scene.meshes = {c.mesh == 0 ? tiny : c.mesh == 1 ? large : c.mesh == 2 ? sphere_mesh(32, 16) : plane_mesh()};
        Material m{float3(0.8f, 0.8f, 0.8f), float3(1, 1, 1)};
        m.doubleSided = c.doubleSided;
        scene.materials = {m};
        const float4x4 placement = c.mesh == 3   ? trs(float3(0, 0, 0), quaternion_identity(), float3(50, 1, 50))
                                   : c.mesh == 4 ? trs(float3(0, 0, 5), quaternion_identity(), float3(1, 1, 1))
                                                 : trs(float3(0, 0, 0), quaternion_identity(), float3(1, 1, 1));
        scene.entities = {{0, placement, 0}};
        SceneBindings b = build(scene);
        ASSERT_TRUE(render(b));
        GraphicsBuffer* standIn = complete(b);
        const TriangleIndex index(scene);
        const uint32_t n = b.instanceCount;

        // The triangles the unculled draws show.
        TriangleSet drawn;
        {
            HandTargets t = acquire_hand_targets(b);
            TransientHandle ids = mPool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, true,
                                                                ETextureFormat::R32_UInt, 1);
            TransientHandle g0 = mPool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, true,
                                                               ETextureFormat::RG32_UInt, 1);
            TransientHandle g1 = mPool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, true,
                                                               ETextureFormat::R32_UInt, 1);
            ASSERT_TRUE(t.acquired() && ids.render_texture() && g0.render_texture() && g1.render_texture());
            run([&](CommandBuffer* cmdb) {
                ASSERT_TRUE(passes.classification.record({&b, mResources.get(), mPool.get(), cmdb, &t.buffers}));
                visibility.record({&b, mResources.get(), kMaxW, kMaxH, cmdb, &t.buffers, ids.render_texture(),
                                   g0.render_texture(), g1.render_texture(), t.depth.render_texture()});
                GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, ids.render_texture(), 0, mReadback, 0);
            });
            const std::vector<uint8_t> words = read(mReadback, kMaxW * kMaxH * 4);
            for (uint32_t i = 0; i < kMaxW * kMaxH; ++i) {
                uint32_t word;
                std::memcpy(&word, &words[i * 4], 4);
                if (word == 0xFFFFFFFFu) continue;
                const auto triangle = index.of_visibility(word);
                ASSERT_TRUE(triangle.has_value()) << word;
                drawn.insert(*triangle);
            }
            for (TransientHandle* h : {&ids, &g0, &g1}) mPool->release(*h);
            release(t);
        }

        // The triangles the culling classification keeps: every draw record's culled indices; for
        // single-sample views, and for multisampled ones (no coverage test).
        TriangleSet keptBy[2];
        for (uint32_t multisampled = 0; multisampled < 2; ++multisampled) {
            TriangleSet& kept = keptBy[multisampled];
            HandTargets t = acquire_hand_targets(b);
            TransientHandle culled = mPool->acquire_buffer(uint64_t(n) * kCulledIndexBytes, 4, kCulledIndexBufferFlags,
                                                           EBufferType::GPU);
            ASSERT_TRUE(t.acquired() && culled.buffer() != nullptr);
            t.buffers.culledIndices = culled.buffer();
            const uint64_t drawBytes = uint64_t(n) * kMeshletDrawBytes, indexBytes = uint64_t(n) * kCulledIndexBytes;
            GraphicsBuffer* readback[3];
            const uint64_t sizes[3] = {kMeshletDrawCountBytes, drawBytes, indexBytes};
            for (uint32_t k = 0; k < 3; ++k)
                readback[k] = GraphicsAPI::create_buffer(mDevice, sizes[k], 4, EBufferType::Readback,
                                                         EBufferFlags::None, "culling readback");
            ClassificationParams params{&b, mResources.get(), mPool.get(), nullptr, &t.buffers};
            params.samples = multisampled == 1 ? ESampleCount::X4 : ESampleCount::X1;
            run([&](CommandBuffer* cmdb) {
                params.commandBuffer = cmdb;
                ASSERT_TRUE(passes.classification.record(params));
                GraphicsAPI::cmdb_copy_buffer(cmdb, t.counts.buffer(), 0, readback[0], 0, sizes[0]);
                GraphicsAPI::cmdb_copy_buffer(cmdb, t.draws.buffer(), 0, readback[1], 0, sizes[1]);
                GraphicsAPI::cmdb_copy_buffer(cmdb, culled.buffer(), 0, readback[2], 0, sizes[2]);
            });
            const auto words = [&](uint32_t k) {
                const std::vector<uint8_t> bytes = read(readback[k], sizes[k]);
                std::vector<uint32_t> out(bytes.size() / 4);
                std::memcpy(out.data(), bytes.data(), bytes.size());
                return out;
            };
            const std::vector<uint32_t> counts = words(0), draws = words(1), indices = words(2);
            for (uint32_t batch = 0; batch < kMeshletDrawBatches; ++batch)
                for (uint32_t r = 0; r < counts[batch]; ++r) {
                    const uint32_t* d = &draws[(t.buffers.batchFirst[batch] + r) * (kMeshletDrawBytes / 4)];
                    const uint32_t count = d[0], first = d[2], entity = d[7];
                    ASSERT_EQ(count % 3, 0u);
                    ASSERT_LE(uint64_t(first) + count, indices.size());
                    for (uint32_t i = first; i < first + count; i += 3) {
                        const auto found = index.byIndices.find({entity, indices[i], indices[i + 1], indices[i + 2]});
                        if (found == index.byIndices.end()) continue;  // padding
                        EXPECT_TRUE(kept.insert({entity, found->second}).second) << "kept twice: " << found->second;
                    }
                }
            for (GraphicsBuffer* buffer : readback) GraphicsAPI::destroy_buffer(buffer);
            mPool->release(culled);
            release(t);
        }

        // The forward draws, unculled and over the culled indices.
        std::vector<uint8_t> images[2];
        for (int culled = 0; culled < 2; ++culled) {
            HandTargets t = acquire_hand_targets(b);
            TransientHandle indices = mPool->acquire_buffer(uint64_t(n) * kCulledIndexBytes, 4, kCulledIndexBufferFlags,
                                                            EBufferType::GPU);
            ASSERT_TRUE(t.acquired() && indices.buffer() != nullptr);
            if (culled == 1) t.buffers.culledIndices = indices.buffer();
            const float4 clear(0, 0, 0, 0);
            run([&](CommandBuffer* cmdb) {
                GraphicsAPI::cmdb_clear_render_texture(cmdb, t.colour.render_texture(), &clear);
                ASSERT_TRUE(passes.classification.record({&b, mResources.get(), mPool.get(), cmdb, &t.buffers}));
                passes.forward.record({&b, mResources.get(), kMaxW, kMaxH, cmdb, &t.buffers, t.colour.render_texture(),
                                       t.depth.render_texture(), ESampleCount::X1});
                GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, t.colour.render_texture(), 0, mReadback, 0);
            });
            images[culled] = read(mReadback, kMaxW * kMaxH * 4);
            mPool->release(indices);
            release(t);
        }
        EXPECT_EQ(images[1], images[0]);

        const TriangleSet& kept = keptBy[0];
        for (const auto& triangle : drawn) EXPECT_TRUE(kept.count(triangle)) << "drawn, not kept: " << triangle.second;
        // Without the coverage test a classification keeps all that one with it keeps.
        for (const auto& triangle : kept) EXPECT_TRUE(keptBy[1].count(triangle)) << "multisampled: " << triangle.second;
        if (c.mesh == 0) {
            EXPECT_GT(keptBy[1].size(), kept.size());
        }
        const uint32_t total = index.triangleCount[0];
        EXPECT_LE(double(kept.size()), c.mostKept * total) << kept.size() << " of " << total;
        if (c.mesh <= 1) {
            const Mesh& mesh = scene.meshes[0];
            for (uint32_t t = 0; t < total; ++t) {
                const bool backFace = !c.doubleSided && c.mesh == 1 && faces_away(mesh, t);
                if ((c.mesh == 0 && between[t]) || backFace) {
                    EXPECT_FALSE(kept.count({0u, t})) << "kept: " << t << (backFace ? " (facing away)" : "");
                }
            }
            if (c.mesh == 0) {
                EXPECT_FALSE(drawn.empty());
            }
        }
        GraphicsAPI::destroy_buffer(standIn);
    }
    visibility.release();
    EXPECT_TRUE(problems().empty());
}

// The mean linear green of a block of pixels around (cx, cy).
double mean_green(const std::vector<uint8_t>& bytes, uint32_t cx, uint32_t cy, uint32_t half) {
    double sum = 0;
    uint32_t n = 0;
    for (uint32_t y = cy - half; y <= cy + half; ++y)
        for (uint32_t x = cx - half; x <= cx + half; ++x, ++n) sum += linear(bytes[(y * kMaxW + x) * 4 + 1]);
    return sum / n;
}

TEST_F(ForwardSceneTest, lights_on_a_diffuse_plane_follow_their_written_units) {
    look_down(4.0f);
    auto plane_scene = [&](SyntheticScene& scene, const Light& light) {
        scene.meshes = {plane_mesh(), sphere_mesh(32, 16)};
        scene.materials = {Material{}};
        scene.entities = {{0, trs(float3(0, 0, 0), quaternion_identity(), float3(20, 1, 20)), 0}};
        scene.lights = {light};
    };
    // Directional: 60 degrees from the normal gives half of head-on.
    double head = 0, tilted = 0;
    for (float angle : {0.0f, kPi / 3}) {
        SyntheticScene scene(mDevice);
        plane_scene(scene, {0, false, float3(1.5f, 1.5f, 1.5f), float3(std::sin(angle), std::cos(angle), 0), float3()});
        ASSERT_TRUE(render(build(scene)));
        (angle == 0.0f ? head : tilted) = mean_green(image(), kMaxW / 2, kMaxH / 2, 2);
    }
    EXPECT_NEAR(tilted / head, 0.5, 0.01);

    // Point light at height h: pixel over distance d follows (h^2 / (h^2 + d^2))^1.5.
    const float h = 1.0f;
    {
        SyntheticScene scene(mDevice);
        plane_scene(scene, {1, false, float3(4, 4, 4), float3(), float3(0, h, 0)});
        ASSERT_TRUE(render(build(scene)));
        const std::vector<uint8_t> bytes = image();
        const double centre = linear(bytes[((kMaxH / 2) * kMaxW + kMaxW / 2) * 4 + 1]);
        for (uint32_t x : {kMaxW / 2 + 4, kMaxW / 2 + 8, kMaxW / 2 + 12}) {
            const Ray r = pixel_ray(camera(), x, kMaxH / 2);
            const Ray r0 = pixel_ray(camera(), kMaxW / 2, kMaxH / 2);
            const Vec3 p = along(r, -r.o.y / r.d.y), p0 = along(r0, -r0.o.y / r0.d.y);
            const double d2 = p.x * p.x + p.z * p.z, d02 = p0.x * p0.x + p0.z * p0.z;
            const double expected = std::pow(h * h / (h * h + d2), 1.5) / std::pow(h * h / (h * h + d02), 1.5);
            EXPECT_NEAR(linear(bytes[((kMaxH / 2) * kMaxW + x) * 4 + 1]) / centre, expected, 0.02 * expected) << x;
        }
    }

    // Spot pointing down with a hard 25 degree cone: the lit edge at h tan(outer), within a pixel.
    {
        const float outer = 25.0f * kPi / 180.0f, height = 2.0f;
        SyntheticScene scene(mDevice);
        plane_scene(scene, {2, false, float3(3, 3, 3), float3(0, -1, 0), float3(0, height, 0), 0.0f, outer, outer});
        ASSERT_TRUE(render(build(scene)));
        const std::vector<uint8_t> bytes = image();
        uint32_t lastLit = kMaxW / 2;
        while (lastLit + 1 < kMaxW && bytes[((kMaxH / 2) * kMaxW + lastLit + 1) * 4 + 1] > 8) ++lastLit;
        // The predicted edge: the last pixel whose plane point lies within the cone's radius.
        const double radius = height * std::tan(outer);
        uint32_t predicted = kMaxW / 2;
        for (uint32_t x = kMaxW / 2; x < kMaxW; ++x) {
            const Ray r = pixel_ray(camera(), x, kMaxH / 2);
            const Vec3 p = along(r, -r.o.y / r.d.y);
            if (std::sqrt(p.x * p.x + p.z * p.z) <= radius) predicted = x;
        }
        EXPECT_NEAR(double(lastLit), double(predicted), 1.0);
    }
    EXPECT_TRUE(problems().empty());
}

// More lights than the first few the fragment program reads apart from its loop: each of six
// point lights, placed off any symmetry, adds to the image what it adds alone.
TEST_F(ForwardSceneTest, six_point_lights_add_what_each_adds_alone) {
    look_down(4.0f);
    const float3 places[6] = {float3(-1.1f, 0.5f, -0.7f), float3(0.9f, 0.7f, -0.6f), float3(-0.3f, 0.4f, 0.2f),
                              float3(1.2f, 0.6f, 0.8f),   float3(-0.9f, 0.5f, 0.9f), float3(0.3f, 0.8f, -0.1f)};
    // The linear green of every pixel with the lights `chosen` (bit i: light i).
    auto render_lights = [&](uint32_t chosen) {
        SyntheticScene scene(mDevice);
        scene.meshes = {plane_mesh()};
        scene.materials = {Material{}};
        scene.entities = {{0, trs(float3(0, 0, 0), quaternion_identity(), float3(20, 1, 20)), 0}};
        for (uint32_t i = 0; i < 6; ++i)
            if ((chosen >> i & 1u) != 0) scene.lights.push_back({1, false, float3(1, 1, 1) * (0.2f + 0.05f * float(i)), float3(), places[i]});
        EXPECT_TRUE(render(build(scene)));
        const std::vector<uint8_t> bytes = image();
        std::vector<double> green(kMaxW * kMaxH);
        for (uint32_t k = 0; k < kMaxW * kMaxH; ++k) {
            EXPECT_LT(bytes[k * 4 + 1], 250) << "saturated at " << k;
            green[k] = linear(bytes[k * 4 + 1]);
        }
        return green;
    };
    const std::vector<double> dark = render_lights(0), all = render_lights(0x3F);
    std::vector<double> sum(dark.size(), 0.0);
    for (uint32_t i = 0; i < 6; ++i) {
        const std::vector<double> alone = render_lights(1u << i);
        double peak = 0.0;
        for (size_t k = 0; k < sum.size(); ++k) {
            sum[k] += alone[k] - dark[k];
            peak = std::max(peak, alone[k] - dark[k]);
        }
        EXPECT_GT(peak, 0.1) << "light " << i << " is not seen alone";
    }
    double worst = 0.0;
    for (size_t k = 0; k < sum.size(); ++k)
        worst = std::max(worst, std::fabs(all[k] - dark[k] - sum[k]) - 0.02 * sum[k]);
    EXPECT_LT(worst, 0.006);
    EXPECT_TRUE(problems().empty());
}

// One- and double-sided, clipped and default-material instances of a plane and spheres under two
// lights: every forward batch draws. The three materials are records `first` to `first + 2` of a
// table of `first + 3` (the records before them are grey and unused).
void mixed_material_scene(SyntheticScene& scene, uint32_t first) {
    scene.meshes = {plane_mesh(), sphere_mesh(24, 12)};
    Material red{float3(0.9f, 0.2f, 0.1f)}, twoSided{float3(0.2f, 0.7f, 0.3f)}, clipped{float3(0.3f, 0.3f, 0.9f)};
    red.roughness = 0.3f;
    red.metalness = 0.5f;
    twoSided.doubleSided = true;
    clipped.clip = true;
    clipped.cutoff = 0.5f;
    scene.materials.assign(first, Material{float3(0.5f, 0.5f, 0.5f)});
    scene.materials.insert(scene.materials.end(), {red, twoSided, clipped});
    scene.entities = {{0, trs(float3(0, 0, 0), quaternion_identity(), float3(6, 1, 6)), first},
                      {1, trs(float3(-0.8f, 0.6f, 0.3f), quaternion_identity(), float3(0.6f, 0.6f, 0.6f)), first + 1},
                      {1, trs(float3(0.9f, 0.5f, -0.4f), quaternion_identity(), float3(0.5f, 0.5f, 0.5f)), first + 2},
                      {0, trs(float3(0.2f, 1.2f, 1.0f), quaternion_rotation_x(-1.2f), float3(0.7f, 1, 0.4f)), first + 1},
                      {1, trs(float3(0.1f, 0.4f, -1.2f), quaternion_identity(), float3(0.4f, 0.4f, 0.4f)), kNone}};
    scene.lights = {{0, true, float3(1.5f, 1.5f, 1.5f), float3_normalize(float3(0.3f, -1.0f, 0.4f)), float3()},
                    {1, false, float3(2, 1.5f, 1), float3(), float3(-0.5f, 1.5f, -0.8f)}};
}

// A scene whose materials name no texture may be drawn with the programs that pass no texture
// coordinates or tangent: every batch (one- and double-sided, clipped), single-sample and
// multisampled, gives the same bytes as with the full programs.
TEST_F(ForwardSceneTest, materials_without_textures_draw_the_same_bytes_with_the_lean_programs) {
    place_camera(float3(0.4f, 1.5f, -4.0f), quaternion_rotation_x(0.3f));
    SyntheticScene scene(mDevice);
    mixed_material_scene(scene, 0);
    SceneBindings b = build(scene);
    for (EAntiAliasing mode : {EAntiAliasing::Off, EAntiAliasing::MSAA_4X}) {
        SCOPED_TRACE(mode == EAntiAliasing::Off ? "single-sample" : "4 samples");
        camera().set_anti_aliasing(mode);
        upload_camera();
        b.untexturedMaterials = false;
        ASSERT_TRUE(render(b));
        const std::vector<uint8_t> full = image();
        b.untexturedMaterials = true;
        ASSERT_TRUE(render(b));
        EXPECT_EQ(image(), full);
        // Not an empty frame: the spheres' materials show.
        uint32_t reddish = 0;
        for (uint32_t i = 0; i < kMaxW * kMaxH; ++i) reddish += full[i * 4] > full[i * 4 + 1] + 40;
        EXPECT_GT(reddish, 20u);
    }
    EXPECT_TRUE(problems().empty());
}

// A floor of small tiles, one entity each, in three materials (two records and the default)
// laid so that neighbours differ: one batch, one draw over consecutive instance records, and
// most 4x4 blocks of pixels cut by edges between materials. Every pixel shows the bytes it has
// when only its tile's material is drawn, with the full and the lean programs.
TEST_F(ForwardSceneTest, tiles_of_different_materials_in_one_draw_give_each_materials_own_bytes) {
    place_camera(float3(0.3f, 2.0f, -2.5f), quaternion_rotation_x(0.6f));
    Material red{float3(0.9f, 0.2f, 0.1f)}, green{float3(0.2f, 0.8f, 0.3f)};
    green.roughness = 0.3f;
    green.metalness = 0.6f;
    const uint32_t kinds[3] = {0, 1, kNone};
    constexpr int kTiles = 20;
    constexpr float kHalf = 0.15f;
    // Only the tiles of kinds[k], or every tile for k = 3.
    auto make = [&](int k) {
        auto scene = std::make_unique<SyntheticScene>(mDevice);
        scene->meshes = {plane_mesh()};
        scene->materials = {red, green};
        for (int i = 0; i < kTiles; ++i)
            for (int j = 0; j < kTiles; ++j) {
                const int kind = (2 * i + j * j) % 3;
                if (k != 3 && kind != k) continue;
                const float3 centre(2 * kHalf * float(i - kTiles / 2) + kHalf, 0, 2 * kHalf * float(j - kTiles / 2) + kHalf);
                scene->entities.push_back({0, trs(centre, quaternion_identity(), float3(kHalf, 1, kHalf)), kinds[kind]});
            }
        scene->lights = {{0, false, float3(1.5f, 1.5f, 1.5f), float3_normalize(float3(0.3f, -1.0f, 0.4f)), float3()},
                         {1, false, float3(2, 1.5f, 1), float3(), float3(-0.5f, 0.6f, -0.8f)}};
        return scene;
    };
    std::unique_ptr<SyntheticScene> scenes[4] = {make(0), make(1), make(2), make(3)};
    SceneBindings bindings[4];
    for (int k = 0; k < 4; ++k) bindings[k] = build(*scenes[k]);
    auto pixel = [](const std::vector<uint8_t>& bytes, uint32_t i) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + i * 4, 4);
        return v;
    };
    for (bool untextured : {false, true}) {
        SCOPED_TRACE(untextured ? "lean programs" : "full programs");
        std::vector<uint8_t> alone[3];
        for (int k = 0; k < 3; ++k) {
            bindings[k].untexturedMaterials = untextured;
            ASSERT_TRUE(render(bindings[k]));
            alone[k] = image();
        }
        bindings[3].untexturedMaterials = untextured;
        ASSERT_TRUE(render(bindings[3]));
        const std::vector<uint8_t> mixed = image();
        // A pixel is its kind's where that drawing alone differs from the two others, which agree
        // (sky); where all three agree it is sky. A pixel two tiles' edges share is left out.
        uint32_t checked[4] = {}, mismatched = 0, shared = 0;
        for (uint32_t i = 0; i < kMaxW * kMaxH; ++i) {
            const uint32_t v[3] = {pixel(alone[0], i), pixel(alone[1], i), pixel(alone[2], i)};
            int kind = -1;
            if (v[0] == v[1] && v[1] == v[2]) kind = 3;
            for (int k = 0; k < 3; ++k)
                if (v[(k + 1) % 3] == v[(k + 2) % 3] && v[k] != v[(k + 1) % 3]) kind = k;
            if (kind < 0) {
                ++shared;
                continue;
            }
            ++checked[kind];
            mismatched += pixel(mixed, i) != v[kind == 3 ? 0 : kind];
        }
        EXPECT_EQ(mismatched, 0u);
        EXPECT_LT(shared, kMaxW * kMaxH / 50);
        for (int k = 0; k < 3; ++k) EXPECT_GT(checked[k], 150u) << "kind " << k;
    }
    EXPECT_TRUE(problems().empty());
}

// The single-sample frame draws the sky in the forward draws' rendering instance. On a view of
// sky above geometry (two batches: single- and double-sided), the colour target holds the same
// bytes as with the sky drawn by its own pass, a rendering of its own after a barrier.
TEST_F(ForwardSceneTest, the_sky_in_the_forward_rendering_draws_the_bytes_of_its_own_pass) {
    place_camera(float3(0.4f, 1.5f, -4.0f), quaternion_rotation_x(0.3f));
    SyntheticScene scene(mDevice);
    sky_above_geometry(scene);
    SceneBindings b = build(scene);
    // A whole frame first: the frame's constants the passes below read. The bindings as the
    // frame completes them: its camera slot, a stand-in for the records the scene has none of.
    ASSERT_TRUE(render(b));
    GraphicsBuffer* standIn = complete(b);
    ASSERT_NE(standIn, nullptr);

    ScenePasses passes(heap(), mDevice);
    ClassificationPass& classification = passes.classification;
    SkyPass& sky = passes.sky;
    ForwardPass& forward = passes.forward;
    // A colour no surface or sky makes here: what keeps it after the forward draws alone is sky.
    const float4 clear(1000, 0, 0, 0);
    RenderTexture* colour = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, kMaxW, kMaxH, 1, 1,
                                                               ESampleCount::X1, true, ETextureFormat::RG11B10_Float,
                                                               &clear, "colour");
    RenderTexture* depth = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, kMaxW, kMaxH, 1, 1,
                                                              ESampleCount::X1, false, ETextureFormat::D32_Float, &clear,
                                                              "depth");
    TransientHandle counts = mPool->acquire_buffer(kMeshletDrawCountBytes, 4, EBufferFlags::Indirect, EBufferType::GPU);
    TransientHandle draws = mPool->acquire_buffer(meshlet_draw_buffer_bytes(1, b.instanceCount), kMeshletDrawBytes,
                                                  kMeshletDrawBufferFlags, EBufferType::GPU);
    ASSERT_TRUE(colour != nullptr && depth != nullptr && counts.buffer() != nullptr &&
                draws.buffer() != nullptr);
    const MeshletDrawBuffers buffers = meshlet_draw_buffers(b, draws.buffer(), counts.buffer());
    ASSERT_GT(buffers.batchSize[0], 0u);
    ASSERT_GT(buffers.batchSize[1], 0u);

    // Separate passes, the merged pass, and the forward draws alone over a cleared colour (its
    // untouched pixels are the sky's).
    std::vector<uint8_t> images[3];
    for (int run_ = 0; run_ < 3; ++run_) {
        run([&](CommandBuffer* cmdb) {
            GraphicsAPI::cmdb_clear_render_texture(cmdb, colour, &clear);
            ASSERT_TRUE(classification.record({&b, mResources.get(), mPool.get(), cmdb, &buffers}));
            ForwardParams p{&b, mResources.get(), kMaxW, kMaxH, cmdb, &buffers, colour, depth, ESampleCount::X1};
            if (run_ == 1) p.sky = &sky;
            forward.record(p);
            if (run_ == 0) sky.record({&b, mResources.get(), kMaxW, kMaxH, cmdb, colour, depth});
            GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, colour, 0, mReadback, 0);
        });
        images[run_] = read(mReadback, kMaxW * kMaxH * 4);
    }
    EXPECT_EQ(images[1], images[0]);
    // Both kinds of pixel are there.
    uint32_t skyPixels = 0;
    for (uint32_t i = 0; i < kMaxW * kMaxH; ++i) skyPixels += std::memcmp(&images[2][i * 4], &images[2][0], 4) == 0;
    ASSERT_NE(std::memcmp(&images[0][0], &images[2][0], 4), 0);  // pixel 0 (top left) is sky
    EXPECT_GT(skyPixels, kMaxW * kMaxH / 5);
    EXPECT_LT(skyPixels, kMaxW * kMaxH * 4 / 5);
    EXPECT_TRUE(problems().empty());

    mPool->release(draws);
    mPool->release(counts);
    GraphicsAPI::destroy_buffer(standIn);
    GraphicsAPI::destroy_render_texture(depth);
    GraphicsAPI::destroy_render_texture(colour);
}

// A single-sample camera whose grading reads only each pixel's own colour is drawn graded in the
// forward draws and the sky, with no forward target and no grading draw; any other camera keeps
// the forward target and the grading. Against each frame, the same scene drawn by the forward and
// sky programs into a B10G11R11 target and graded into "ColorRT" by the one-draw grading: the
// graded draws keep both roundings of that sequence, so the bytes agree within one level (the
// grading's read may blend a neighbour at a weight of a rounding error) and nearly all are equal.
TEST_F(ForwardSceneTest, cameras_graded_in_the_forward_draws_give_the_bytes_of_the_grading_draw) {
    SyntheticScene scene(mDevice);
    sky_above_geometry(scene);
    const SceneBindings built = build(scene);
    ASSERT_TRUE(built.uniformMaterials);

    ScenePasses passes(heap(), mDevice);
    ClassificationPass& classification = passes.classification;
    SkyPass& sky = passes.sky;
    ForwardPass& forward = passes.forward;

    const struct {
        const char* what;
        uint32_t w, h;
        EToneMapper mapper;
        float compensation, vignette, noise, aberration;
        bool graded;  // drawn graded in the forward draws
    } cases[] = {
        {"plain", kMaxW, kMaxH, EToneMapper::Off, 0.0f, 0.0f, 0.0f, 0.0f, true},
        {"reinhard, bright", kMaxW, kMaxH, EToneMapper::Reinhard, 3.0f, 0.0f, 0.0f, 0.0f, true},
        {"neutral, vignette and noise, a smaller camera", 37, 21, EToneMapper::Neutral, 1.0f, 0.75f, 0.5f, 0.0f,
         true},
        {"aces, clipped far above one", kMaxW, kMaxH, EToneMapper::ACES_1_3, 12.0f, 0.0f, 0.0f, 0.0f,
         true},
        {"lookup-table mapper without a table", kMaxW, kMaxH, EToneMapper::LUT, 1.5f, 0.0f, 0.0f, 0.0f,
         true},
        {"chromatic aberration", kMaxW, kMaxH, EToneMapper::Off, 0.0f, 0.0f, 0.0f, 0.02f, false},
    };
    const float4 magenta(1.0f, 0.0f, 1.0f, 1.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        place_camera(float3(0.4f, 1.5f, -4.0f), quaternion_rotation_x(0.3f));
        set_grading(c);
        set_camera(c.w, c.h, quaternion_rotation_x(0.3f));
        EXPECT_EQ(mPipeline->grades_in_forward(camera(), built), c.graded);
        fill_color(magenta);
        ASSERT_TRUE(render(built));
        const std::vector<uint8_t> frameBytes = image();

        // The two passes by hand, with the bindings as the frame completes them.
        SceneBindings b = built;
        GraphicsBuffer* standIn = complete(b);
        ASSERT_NE(standIn, nullptr);
        HandTargets t = acquire_hand_targets(b);
        ASSERT_TRUE(t.acquired());
        fill_color(magenta);
        bool graded = false;
        run([&](CommandBuffer* cmdb) {
            ASSERT_TRUE(classification.record({&b, mResources.get(), mPool.get(), cmdb, &t.buffers}));
            ForwardParams p{&b,   mResources.get(), c.w, c.h, cmdb, &t.buffers, t.colour.render_texture(),
                            t.depth.render_texture(), ESampleCount::X1};
            p.sky = &sky;
            forward.record(p);
            const PostProcessParams post{mPool.get(), mResources.get(), &b, &camera(), cmdb, t.colour.render_texture(),
                                         mColor, b.cameras};
            graded = mPipeline->post_process_pass().grade(post, t.colour.render_texture(), /* throughGradedTexture= */ false);
        });
        release(t);
        GraphicsAPI::destroy_buffer(standIn);
        ASSERT_TRUE(graded);
        const std::vector<uint8_t> twoPasses = image();

        const ByteDifference d = byte_difference(frameBytes, twoPasses);
        std::printf("%s: %zu of %zu bytes differ, by at most %d\n", c.what, d.count, frameBytes.size(), d.worst);
        EXPECT_LE(d.worst, 1);
        EXPECT_LE(d.count, frameBytes.size() / 100);
        if (!c.graded) {
            EXPECT_EQ(d.count, 0u);
        }
        // The region is drawn (no magenta left in it) and nothing beyond it.
        for (uint32_t y = 0; y < kMaxH; ++y)
            for (uint32_t x = 0; x < kMaxW; ++x) {
                const uint8_t* px = &frameBytes[(y * kMaxW + x) * 4];
                const bool untouched = px[0] == 255 && px[1] == 0 && px[2] == 255;
                ASSERT_EQ(untouched, x >= c.w || y >= c.h) << x << ", " << y;
            }
    }
    EXPECT_TRUE(problems().empty());
}

// The choice of the graded forward draws, profile by profile, on the scene above's kind of
// bindings: a distortion table, a 3D lookup table, MSAA, SMAA with its lookup textures, an
// overlay of splats or of the light field, or materials read from the storage buffer keep the
// forward target and the grading.
TEST_F(ForwardSceneTest, only_cameras_grading_their_own_pixels_over_plain_scenes_are_graded_in_the_forward_draws) {
    SceneBindings plain{};
    plain.uniformMaterials = true;
    GraphicsBuffer* const any = mReadback;  // a buffer that stands for scene records: never bound here
    const auto profile = [&](auto&& change) {
        GPUCamera cam = camera();
        change(cam);
        return cam;
    };
    const auto scene = [&](auto&& change) {
        SceneBindings s = plain;
        change(s);
        return s;
    };
    const struct {
        const char* what;
        GPUCamera camera;
        SceneBindings scene;
        bool graded;
    } cases[] = {
        {"plain", camera(), plain, true},
        {"a distortion table", profile([](GPUCamera& c) { c.distortionTexture = 0, c.lutSampler = 0; }), plain, false},
        {"a distortion texture without a sampler", profile([](GPUCamera& c) { c.distortionTexture = 0; }), plain, true},
        {"a 3D lookup table", profile([](GPUCamera& c) {
             c.set_tone_mapper(EToneMapper::LUT);
             c.lutTexture = 0, c.lutSampler = 0;
         }),
         plain, false},
        {"a table beside another mapper", profile([](GPUCamera& c) { c.lutTexture = 0, c.lutSampler = 0; }), plain, true},
        {"red aberration only", profile([](GPUCamera& c) { c.set_chromatic_aberration(0.01f, 0.0f); }), plain, false},
        {"MSAA", profile([](GPUCamera& c) { c.set_anti_aliasing(EAntiAliasing::MSAA_4X); }), plain, false},
        {"FXAA", profile([](GPUCamera& c) { c.set_anti_aliasing(EAntiAliasing::FXAA); }), plain, false},
        {"SMAA", profile([](GPUCamera& c) { c.set_anti_aliasing(EAntiAliasing::SMAA); }), plain, false},
        {"splats", camera(), scene([&](SceneBindings& s) { s.splatCount = 3, s.splats = s.splatChunks = any; }), false},
        {"a light field", camera(),
         scene([&](SceneBindings& s) {
             static const uint8_t properties[4] = {};
             s.lightFieldProperties = properties;
             s.lightFieldNodes = s.lightFieldVoxels = any;
         }),
         false},
        {"storage materials", camera(), scene([](SceneBindings& s) { s.uniformMaterials = false; }), false},
    };
    for (const auto& c : cases) EXPECT_EQ(mPipeline->grades_in_forward(c.camera, c.scene), c.graded) << c.what;
}

// The material records are read as a uniform block where the table fits it and the device's
// uniform bindings cover it, from the storage buffer otherwise, with the same bytes either way
// (every batch, full and lean programs, one and four samples). A table beyond the block, its
// materials at indices past it, and a device whose uniform bindings cover less than the table
// (and the declared block) draw through the storage buffer without a report: a uniform binding of
// such a table would be refused and reported.
TEST_F(ForwardSceneTest, material_tables_read_as_a_uniform_block_or_a_storage_buffer_draw_the_same_bytes) {
    place_camera(float3(0.4f, 1.5f, -4.0f), quaternion_rotation_x(0.3f));
    SyntheticScene small(mDevice), large(mDevice), medium(mDevice);
    mixed_material_scene(small, 0);
    mixed_material_scene(large, kUniformMaterialRecords + 6);  // 1033 records
    mixed_material_scene(medium, 297);                       // 300 records: 19,200 bytes
    SceneBindings bSmall = build(small), bLarge = build(large), bMedium = build(medium);
    EXPECT_TRUE(bSmall.uniformMaterials);
    EXPECT_FALSE(bLarge.uniformMaterials);
    EXPECT_TRUE(bMedium.uniformMaterials);

    // A pipeline of a device whose uniform bindings cover 16 KiB, the least a device offers (its
    // setup log, like the fixture's, may say that no denoiser is installed).
    EXPECT_EQ(problems(), std::vector<std::string>{});
    const uint64_t deviceRange = mDevice->mComputeLimits.mMaxUniformRange;
    ASSERT_GE(deviceRange, kUniformMaterialBytes);
    mDevice->mComputeLimits.mMaxUniformRange = 16384;
    RenderPipeline narrow(heap());
    const bool narrowReady =
        narrow.setup({mDevice, mResources.get(), kMaxW, kMaxH, uint32_t(ETextureFormat::RGBA8_SRGB)}, QEL_ASSETS_DIR);
    mDevice->mComputeLimits.mMaxUniformRange = deviceRange;
    mLog.take();
    ASSERT_TRUE(narrowReady);
    narrow.upload_resources(mQueue, mCmdb);

    for (EAntiAliasing mode : {EAntiAliasing::Off, EAntiAliasing::MSAA_4X}) {
        camera().set_anti_aliasing(mode);
        upload_camera();
        for (bool untextured : {false, true}) {
            SCOPED_TRACE(std::string(mode == EAntiAliasing::Off ? "single-sample" : "4 samples") +
                         (untextured ? ", lean programs" : ", full programs"));
            for (SceneBindings* b : {&bSmall, &bLarge, &bMedium}) b->untexturedMaterials = untextured;
            SceneBindings storage = bSmall;
            storage.uniformMaterials = false;
            ASSERT_TRUE(render(storage));
            const std::vector<uint8_t> expected = image();
            const struct {
                const char* what;
                RenderPipeline* pipeline;
                const SceneBindings* scene;
            } cases[] = {
                {"uniform block", mPipeline.get(), &bSmall},
                {"table beyond the block", mPipeline.get(), &bLarge},
                {"device covering less than the table", &narrow, &bMedium},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                ASSERT_TRUE(c.pipeline->render(frame(0), *c.scene, mColor));
                EXPECT_EQ(image(), expected);
            }
        }
    }
    narrow.release();
    EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(ForwardSceneTest, a_shadow_falls_where_the_ray_caster_puts_it_only_with_the_shadow_bit) {
    look_down(5.0f);
    const Vec3 centre{0.0, 1.2, 0.0};
    const double radius = 0.6;
    const Vec3 toLight{std::sin(0.6), std::cos(0.6), 0.0};
    std::vector<bool> predicted(kMaxW * kMaxH), sphere(kMaxW * kMaxH);
    for (uint32_t y = 0; y < kMaxH; ++y)
        for (uint32_t x = 0; x < kMaxW; ++x) {
            const Ray r = pixel_ray(camera(), x, y);
            sphere[y * kMaxW + x] = hit_sphere(r, centre, radius) > 0;
            const Vec3 p = along(r, -r.o.y / r.d.y);
            predicted[y * kMaxW + x] = !sphere[y * kMaxW + x] && hit_sphere({p, toLight}, centre, radius) > 0;
        }
    for (bool shadow : {true, false}) {
        SCOPED_TRACE(shadow);
        SyntheticScene scene(mDevice);
        scene.meshes = {plane_mesh(), sphere_mesh(48, 24)};
        scene.materials = {Material{}};
        scene.entities = {{0, trs(float3(0, 0, 0), quaternion_identity(), float3(20, 1, 20)), 0},
                          {1, trs(float3(0, 1.2f, 0), quaternion_identity(), float3(0.6f, 0.6f, 0.6f)), 0}};
        scene.lights = {{0, shadow, float3(2, 2, 2), float3(float(toLight.x), float(toLight.y), 0), float3()}};
        ASSERT_TRUE(render(build(scene)));
        const std::vector<uint8_t> bytes = image();
        // Plane pixels far below the lit plane's level (the plane fills the view).
        const int lit = bytes[(2 * kMaxW + 2) * 4 + 1];
        std::vector<bool> dark(kMaxW * kMaxH);
        for (uint32_t i = 0; i < kMaxW * kMaxH; ++i) dark[i] = !sphere[i] && bytes[i * 4 + 1] < lit / 2;
        if (shadow) {
            EXPECT_GE(iou(dark, predicted), 0.95);
        } else {
            EXPECT_EQ(std::count(dark.begin(), dark.end(), true), 0);
        }
    }
    EXPECT_TRUE(problems().empty());
}

TEST_F(ForwardSceneTest, a_pool_without_a_classification_buffer_stops_the_frame_before_any_draw) {
    place_camera(float3(0, 0, -6), quaternion_identity());
    SyntheticScene scene(mDevice);
    scene.meshes = {sphere_mesh(64, 32)};  // 64 meshlets: 64 instance records, 2 groups
    scene.materials = {{float3(0, 0, 0), float3(8, 0, 0)}};
    scene.entities = {{0, trs(float3(0, 0, 0), quaternion_identity(), float3(1, 1, 1)), 0}};
    const SceneBindings b = build(scene);
    ASSERT_EQ(b.instanceCount, 64u);
    const float4 magenta(1.0f, 0.0f, 1.0f, 1.0f);
    fill_color(magenta);
    const std::vector<uint8_t> before = image();
    std::vector<TransientHandle> held;
    for (uint32_t i = 0; i < kTransientSlots; ++i)
        held.push_back(mPool->acquire_buffer(classification_buffer_size(64), 4, EBufferFlags::None, EBufferType::GPU));
    EXPECT_FALSE(render(b));
    const std::vector<std::string> lines = problems();
    EXPECT_TRUE(logged(lines, "Pool is out of buffers of a given type."));
    EXPECT_TRUE(logged(lines, "ClassificationPass: No classification buffer"));
    EXPECT_EQ(image(), before);
    for (TransientHandle& handle : held) mPool->release(handle);
    EXPECT_TRUE(render(b));
    EXPECT_NE(image(), before);
    EXPECT_TRUE(problems().empty());
}

// At a stand-in group count of 4 (a device past 134,215,680 instance records meets 65,535): the
// classification's init program, one lane a group of 32 records in workgroups of 64 lanes, runs as
// rows and lists every group, so that every instance record is drawn. Entities of a square of
// 128 meshlets, all in view and never culled: every record in exactly one draw record's run.
// 1,024 records (1 workgroup) take one row, 9,088 (5 workgroups) two. The frame before is
// rendered at the device's own count (its passes over the image launch more than 4 groups).
TEST_F(ForwardSceneTest, at_a_stand_in_group_count_the_classification_draws_every_instance_record) {
    ScenePasses passes(heap(), mDevice);
    place_camera(float3(0, 0, -3), quaternion_identity());
    const uint32_t own = mDevice->mDeviceLimits.mGroupCount[0];
    // 64 x 64 cells of two triangles in the xz-plane facing +y: 128 meshlets.
    Mesh square;
    constexpr uint32_t kCells = 64, kMeshlets = 2 * kCells * kCells / 64;
    for (uint32_t z = 0; z <= kCells; ++z)
        for (uint32_t x = 0; x <= kCells; ++x)
            square.vertices.push_back({float3(float(x) / kCells * 2 - 1, 0, float(z) / kCells * 2 - 1), float3(0, 1, 0),
                                       float2(), float3(1, 0, 0)});
    for (uint32_t z = 0; z < kCells; ++z)
        for (uint32_t x = 0; x < kCells; ++x) {
            const uint32_t v = z * (kCells + 1) + x, w = v + kCells + 1;
            square.triangles.insert(square.triangles.end(), {v, w, v + 1, v + 1, w, w + 1});
        }
    for (const uint32_t entities : {8u, 71u}) {
        const uint32_t count = entities * kMeshlets;
        SCOPED_TRACE(testing::Message() << count << " records");
        mDevice->mDeviceLimits.mGroupCount[0] = own;
        SyntheticScene scene(mDevice);
        scene.cull = false;
        scene.meshes = {square};
        scene.materials = {{float3(0.5f, 0.5f, 0.5f)}};
        for (uint32_t e = 0; e < entities; ++e) {
            const float x = -1.0f + 0.25f * float(e % 9), y = -1.0f + 0.25f * float(e / 9);
            scene.entities.push_back({0, trs(float3(x, y, 0), quaternion_rotation_x(-kPi / 2), float3(0.1f, 1, 0.1f)), 0});
        }
        SceneBindings b = build(scene);
        ASSERT_EQ(b.instanceCount, count);
        ASSERT_TRUE(render(b));
        GraphicsBuffer* standIn = complete(b);
        HandTargets t = acquire_hand_targets(b);
        ASSERT_TRUE(t.acquired());
        const uint64_t sizes[2] = {kMeshletDrawCountBytes, uint64_t(count) * kMeshletDrawBytes};
        GraphicsBuffer* readback[2];
        for (uint32_t k = 0; k < 2; ++k)
            readback[k] = GraphicsAPI::create_buffer(mDevice, sizes[k], 4, EBufferType::Readback, EBufferFlags::None,
                                                     "draw readback");
        mDevice->mDeviceLimits.mGroupCount[0] = 4;
        run([&](CommandBuffer* cmdb) {
            ASSERT_TRUE(passes.classification.record({&b, mResources.get(), mPool.get(), cmdb, &t.buffers}));
            GraphicsAPI::cmdb_copy_buffer(cmdb, t.counts.buffer(), 0, readback[0], 0, sizes[0]);
            GraphicsAPI::cmdb_copy_buffer(cmdb, t.draws.buffer(), 0, readback[1], 0, sizes[1]);
        });
        std::vector<uint32_t> counts(kMeshletDrawBatches), draws(sizes[1] / 4);
        std::memcpy(counts.data(), read(readback[0], sizes[0]).data(), sizes[0]);
        std::memcpy(draws.data(), read(readback[1], sizes[1]).data(), sizes[1]);
        // Each draw record's run: indexCount / 192 records from instanceIndex (words 0 and 6).
        std::vector<uint32_t> drawn(count);
        for (uint32_t batch = 0; batch < kMeshletDrawBatches; ++batch)
            for (uint32_t r = 0; r < counts[batch] && t.buffers.batchFirst[batch] + r < count; ++r) {
                const uint32_t* d = &draws[(t.buffers.batchFirst[batch] + r) * (kMeshletDrawBytes / 4)];
                for (uint32_t i = d[6]; i < d[6] + d[0] / 192 && i < count; ++i) ++drawn[i];
            }
        EXPECT_EQ(std::count(drawn.begin(), drawn.end(), 1u), std::ptrdiff_t(count));
        for (GraphicsBuffer* buffer : readback) GraphicsAPI::destroy_buffer(buffer);
        release(t);
        GraphicsAPI::destroy_buffer(standIn);
    }
    mDevice->mDeviceLimits.mGroupCount[0] = own;
    EXPECT_TRUE(problems().empty());
}

// ---- Material maps ----

// RGBA8 textures given texel by texel (with `mips` levels: each level's texels after the one
// before), with a point, a linear and a trilinear sampler (kTrilinear: every level), for the
// bindings' tables.
class SyntheticTextures {
public:
    static constexpr uint32_t kTrilinear = 2;
    template <typename Run>
    SyntheticTextures(GraphicsDevice* device, const std::vector<std::vector<uint32_t>>& images, uint32_t side,
                      Run&& run, uint32_t mips = 1)
        : mDevice(device) {
        const float4 black(0, 0, 0, 1);
        for (const std::vector<uint32_t>& texels : images) {
            GraphicsBuffer* staging =
                GraphicsAPI::create_buffer(device, texels.size() * 4, 4, EBufferType::Upload, EBufferFlags::None, "tex");
            GraphicsAPI::set_buffer_data(staging, texels.data(), texels.size() * 4, 0);
            Texture* t = GraphicsAPI::create_texture(device, ETextureType::Tex2D, side, side, 1, mips, false,
                                                     ETextureFormat::RGBA8_UNorm, &black, ETextureVideoFlags::None, "tex");
            run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_copy_buffer_to_texture(cmdb, staging, 0, t); });
            GraphicsAPI::destroy_buffer(staging);
            mTextures.push_back(t);
        }
        SamplerDesc desc;
        desc.mFilter = ESamplerFilter::Point;
        desc.mMaxAnisotropy = 1;
        desc.mBorderColour = black;
        mSamplers[0] = GraphicsAPI::create_sampler(device, &desc);
        desc.mFilter = ESamplerFilter::Linear;
        mSamplers[1] = GraphicsAPI::create_sampler(device, &desc);
        desc.mMaxLod = uint8_t(mips - 1);
        mSamplers[kTrilinear] = GraphicsAPI::create_sampler(device, &desc);
    }
    ~SyntheticTextures() {
        for (Texture* t : mTextures) GraphicsAPI::destroy_texture(t);
        for (Sampler* s : mSamplers) GraphicsAPI::destroy_sampler(s);
    }
    void bind(SceneBindings& b) {
        b.textures2D = mTextures.data();
        b.textures2DCount = uint32_t(mTextures.size());
        b.samplers = mSamplers;
        b.samplersCount = 3;
    }

private:
    GraphicsDevice* mDevice;
    std::vector<Texture*> mTextures;
    Sampler* mSamplers[3] = {};
};

TEST_F(ForwardSceneTest, alpha_clipped_holes_match_the_cutoff_and_a_flat_normal_map_is_no_map) {
    place_camera(float3(0, 0, -3), quaternion_identity());
    // Albedo alpha rises by column: 0, 36, ... 252 of 255; a flat normal map points along +z.
    constexpr uint32_t side = 8;
    std::vector<uint32_t> alpha(side * side), flat(side * side, 0xFFFF8080u);
    for (uint32_t i = 0; i < side * side; ++i) alpha[i] = 0x00FFFFFFu | ((i % side) * 36u) << 24;
    SyntheticTextures textures(mDevice, {alpha, flat}, side, [&](auto&& r) { run(r); });
    const float4x4 facing = trs(float3(0, 0, 0), quaternion_rotation_x(-kPi / 2), float3(1.5f, 1, 1.5f));

    // Clipping at 0.5: columns 0 to 3 (alpha at most 108 / 255) are holes.
    {
        SyntheticScene scene(mDevice);
        scene.meshes = {plane_mesh()};
        Material m{float3(1, 1, 1), float3(8, 0, 0)};
        m.clip = true;
        m.cutoff = 0.5f;
        m.albedoTexture = 0;
        m.sampler = 0;
        scene.materials = {m};
        scene.entities = {{0, facing, 0}};
        SceneBindings b = build(scene);
        textures.bind(b);
        ASSERT_TRUE(render(b));
        const std::vector<bool> drawn = red_mask(image());
        std::vector<bool> cast(kMaxW * kMaxH);
        const float4x4 inverse = float4x4_inverse(facing);
        for (uint32_t y = 0; y < kMaxH; ++y)
            for (uint32_t x = 0; x < kMaxW; ++x) {
                const Ray r = pixel_ray(camera(), x, y);
                const double t = -r.o.z / r.d.z;  // the plane lies in z = 0
                const Vec3 p = along(r, t);
                const float4 local = float4_mul_float4x4(float4(float(p.x), float(p.y), float(p.z), 1.0f), inverse);
                if (std::fabs(local.x) > 1.0f || std::fabs(local.z) > 1.0f) continue;
                const uint32_t column = std::min(uint32_t((local.x + 1.0f) * 0.5f * side), side - 1);
                cast[y * kMaxW + x] = column * 36u >= 128u;
            }
        EXPECT_GE(iou(drawn, cast), 0.97);
    }

    // A lit plane with and without the flat normal map.
    std::vector<uint8_t> images[2];
    for (int withMap = 0; withMap < 2; ++withMap) {
        SyntheticScene scene(mDevice);
        scene.meshes = {plane_mesh()};
        Material m;
        m.normalTexture = withMap ? 1u : kNone;
        m.sampler = 1;
        scene.materials = {m};
        scene.entities = {{0, facing, 0}};
        scene.lights = {{0, false, float3(2, 2, 2), float3_normalize(float3(0.3f, 0.4f, -1.0f)), float3()}};
        SceneBindings b = build(scene);
        textures.bind(b);
        ASSERT_TRUE(render(b));
        images[withMap] = image();
    }
    int worst = 0;
    for (size_t i = 0; i < images[0].size(); ++i) worst = std::max(worst, std::abs(int(images[0][i]) - int(images[1][i])));
    EXPECT_LE(worst, kTolerance);
    EXPECT_TRUE(problems().empty());
}

// The pixels of a kMaxW x kMaxH image whose ray meets one of the two boxes `bars`; with
// `distortion`, the ray of the point the table sends the pixel to (render/shading.md, grading 1).
std::vector<bool> boxes_seen(const GPUCamera& cam, const float4x4 (&bars)[2], const std::vector<float>* distortion) {
    const double aspect = double(kMaxW) / kMaxH;
    std::vector<bool> cast(kMaxW * kMaxH);
    for (uint32_t y = 0; y < kMaxH; ++y)
        for (uint32_t x = 0; x < kMaxW; ++x) {
            double px = x, py = y;
            if (distortion != nullptr) {
                const std::vector<float>& d = *distortion;
                const double qx = (x + 0.5) / kMaxW * 2 - 1, qy = (y + 0.5) / kMaxH * 2 - 1;
                const double rho2 = ((qx * aspect) * (qx * aspect) + qy * qy) / (aspect * aspect + 1);
                const double u = rho2 * 255.0;
                const uint32_t i0 = std::min(uint32_t(u), 255u), i1 = std::min(i0 + 1, 255u);
                const double s = d[i0] + (d[i1] - d[i0]) * (u - i0);
                px = (qx * s + 1) / 2 * kMaxW - 0.5;
                py = (qy * s + 1) / 2 * kMaxH - 0.5;
            }
            const Ray r{{cam.position.x, cam.position.y, cam.position.z}, camera_ray(cam, px, py)};
            cast[y * kMaxW + x] = hit_box(r, bars[0]) || hit_box(r, bars[1]);
        }
    return cast;
}

TEST_F(ForwardSceneTest, a_distortion_table_bends_straight_edges_as_it_says) {
    // The colour image, and the debug views of the distorted camera (expect_debug_views_bent).
    place_camera(float3(0, 0, -4), quaternion_identity());
    LensDistortion lens;
    lens.k1 = -0.12f;
    TextureAsset table(heap());
    const double aspect = double(kMaxW) / kMaxH;
    lens.build_lut(float(aspect), camera().fov(), table);
    std::vector<float> distortion(256);
    std::memcpy(distortion.data(), table.texels.data(), 1024);
    // Two thin emissive bars near the right and the top edges.
    SyntheticScene scene(mDevice);
    scene.meshes = {box_mesh()};
    scene.materials = {{float3(0, 0, 0), float3(8, 0, 0)}};
    const float4x4 bars[2] = {trs(float3(1.9f, 0, 0), quaternion_identity(), float3(0.3f, 3, 0.3f)),
                              trs(float3(0, 1.5f, 0), quaternion_identity(), float3(3, 0.25f, 0.25f))};
    scene.entities = {{0, bars[0], 0}, {0, bars[1], 0}};
    SceneBindings b = build(scene);
    std::vector<bool> straight;
    for (bool distorted : {false, true}) {
        SCOPED_TRACE(distorted);
        GradingTables tables(mDevice, 2, [](float r, float g, float b) { return float3(r, g, b); }, distortion,
                             [&](auto&& r) { run(r); });
        camera().lutTexture = 0xFFFFFFFFu;
        camera().lutSampler = 0;
        camera().distortionTexture = distorted ? 0u : 0xFFFFFFFFu;
        upload_camera();
        const SceneBindings t = tables.bindings(b.cameras);
        b.textures2D = t.textures2D;
        b.textures2DCount = t.textures2DCount;
        b.samplers = t.samplers;
        b.samplersCount = t.samplersCount;
        ASSERT_TRUE(render(b));
        const std::vector<uint8_t> bytes = image();
        std::vector<bool> drawn(kMaxW * kMaxH);
        for (uint32_t i = 0; i < kMaxW * kMaxH; ++i) drawn[i] = bytes[i * 4] > 200 && bytes[i * 4 + 1] < 100;
        const std::vector<bool> cast = boxes_seen(camera(), bars, distorted ? &distortion : nullptr);
        EXPECT_GE(iou(drawn, cast), 0.9);
        // The bend is visible: the distorted bars are not where the straight ones were.
        if (distorted) {
            EXPECT_LT(iou(drawn, straight), 0.8);
            expect_debug_views_bent(b, cast, straight);
        }
        straight = cast;
    }
    EXPECT_TRUE(problems().empty());
}

// ---- Environment light ----

// A square environment map (RGBA16F, one level) of `side` texels whose radiance is `radiance` of the
// map direction of each texel, with the samplers and the record that selects it.
class SyntheticEnvironment {
public:
    template <typename Radiance, typename Run>
    SyntheticEnvironment(GraphicsDevice* device, uint32_t side, float intensity, float rotation, const float3& shConstant,
                         Radiance&& radiance, Run&& run) {
        std::vector<uint16_t> texels;
        for (uint32_t y = 0; y < side; ++y)
            for (uint32_t x = 0; x < side; ++x) {
                const float3 c = radiance(float(x) + 0.5f, float(y) + 0.5f, float(side));
                texels.insert(texels.end(), {float_to_half(c.x), float_to_half(c.y), float_to_half(c.z), float_to_half(1.0f)});
            }
        const float4 black(0, 0, 0, 1);
        mStaging = GraphicsAPI::create_buffer(device, texels.size() * 2, 4, EBufferType::Upload, EBufferFlags::None, "env");
        GraphicsAPI::set_buffer_data(mStaging, texels.data(), texels.size() * 2, 0);
        for (Texture*& t : mTextures) {
            t = GraphicsAPI::create_texture(device, ETextureType::Tex2D, side, side, 1, 1, false, ETextureFormat::RGBA16_Float,
                                            &black, ETextureVideoFlags::None, "env");
        }
        run([&](CommandBuffer* cmdb) {
            for (Texture* t : mTextures) GraphicsAPI::cmdb_copy_buffer_to_texture(cmdb, mStaging, 0, t);
        });
        SamplerDesc desc;
        desc.mFilter = ESamplerFilter::Linear;
        desc.mAddressU = desc.mAddressV = desc.mAddressW = ESamplerAddressMode::Clamp;
        desc.mMaxAnisotropy = 1;
        desc.mMinLod = 0;
        desc.mMaxLod = 16;
        desc.mBorderColour = black;
        mSampler = GraphicsAPI::create_sampler(device, &desc);
        // The 100-byte record: radiance 0 and prefiltered 1 in the 2D table, sampler 0, SH band 0 only.
        uint32_t words[25] = {};
        words[0] = uint32_t(float_to_half(intensity)) | uint32_t(float_to_half(rotation)) << 16;
        words[1] = 0x00FFFFFFu;  // white tint, no parallax
        words[2] = 0;
        words[3] = 1;
        words[4] = 0;
        words[5] = 0;
        // A constant radiance L projects onto Y00 as L * 0.282095 * 4 pi.
        const float c00[3] = {shConstant.x * 3.5449077f, shConstant.y * 3.5449077f, shConstant.z * 3.5449077f};
        uint16_t sh[28] = {};
        for (int i = 0; i < 3; ++i) sh[i] = float_to_half(c00[i]);
        std::memcpy(&words[11], sh, 56);
        mRecord = GraphicsAPI::create_buffer(device, sizeof words, 4, EBufferType::Upload, EBufferFlags::None, "envrec");
        GraphicsAPI::set_buffer_data(mRecord, words, sizeof words, 0);
    }
    ~SyntheticEnvironment() {
        GraphicsAPI::destroy_buffer(mRecord);
        GraphicsAPI::destroy_buffer(mStaging);
        GraphicsAPI::destroy_sampler(mSampler);
        for (Texture* t : mTextures) GraphicsAPI::destroy_texture(t);
    }
    void bind(SceneBindings& b) {
        b.envMaps = mRecord;
        b.envMapCount = 1;
        b.textures2D = mTextures;
        b.textures2DCount = 2;
        b.samplers = &mSampler;
        b.samplersCount = 1;
    }

private:
    Texture* mTextures[2] = {};
    Sampler* mSampler = nullptr;
    GraphicsBuffer* mStaging = nullptr;
    GraphicsBuffer* mRecord = nullptr;
};

class FurnaceTest : public ForwardSceneTest {
protected:
    FrameParams lit_frame() {
        FrameParams f = frame(0);
        f.envMapIndex = 0;
        return f;
    }
    // The FGD table as (scale, bias) pairs, row = roughness, column = N.V.
    std::vector<float> fgd_table() {
        const uint64_t bytes = uint64_t(kFGDTableSize) * kFGDTableSize * 4;
        GraphicsBuffer* rb = GraphicsAPI::create_buffer(mDevice, bytes, 4, EBufferType::Readback, EBufferFlags::None, "fgd");
        run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, mResources->fgd_texture(), 0, rb, 0); });
        std::vector<uint8_t> raw = read(rb, bytes);
        GraphicsAPI::destroy_buffer(rb);
        std::vector<float> out(raw.size() / 2);
        for (size_t i = 0; i < out.size(); ++i) out[i] = half_to_float(uint16_t(raw[2 * i] | (raw[2 * i + 1] << 8)));
        return out;
    }
};

TEST_F(FurnaceTest, a_constant_environment_returns_itself_from_rough_white_and_the_fgd_albedo_from_rough_metal) {
    const float le = 0.8f;
    place_camera(float3(0, 0, -4), quaternion_identity());
    SyntheticEnvironment env(mDevice, 64, 1.0f, 0.0f, float3(le, le, le),
                             [&](float, float, float) { return float3(le, le, le); }, [&](auto&& r) { run(r); });
    const std::vector<float> fgd = fgd_table();
    const struct {
        const char* what;
        float metalness;
    } cases[] = {{"rough white dielectric", 0.0f}, {"rough metal with F0 = 1", 1.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyntheticScene scene(mDevice);
        scene.meshes = {sphere_mesh(64, 32)};
        Material m;
        m.metalness = c.metalness;
        scene.materials = {m};
        scene.entities = {{0, trs(float3(0, 0, 0), quaternion_identity(), float3(1, 1, 1)), 0}};
        SceneBindings b = build(scene);
        env.bind(b);
        ASSERT_TRUE(mPipeline->render(lit_frame(), b, mColor));
        const std::vector<uint8_t> bytes = image();
        const double e = exposure(camera());
        // The background is Le.
        EXPECT_NEAR(linear(bytes[1]) / e, le, 0.05 * le);
        // On the sphere, pixels within the inner part of its disc (N.V above 0.5).
        uint32_t checked = 0;
        for (uint32_t y = 0; y < kMaxH; ++y)
            for (uint32_t x = 0; x < kMaxW; ++x) {
                const Ray r = pixel_ray(camera(), x, y);
                const double t = hit_sphere(r, {0, 0, 0}, 0.98);
                if (t <= 0) continue;
                const Vec3 n = along(r, t);
                const double nv = -dot(n, r.d) / std::sqrt(dot(n, n));
                if (nv < 0.5) continue;
                // Roughness 1 is the table's last row; N.V interpolated between columns.
                const double u = std::min(std::max(nv * kFGDTableSize - 0.5, 0.0), double(kFGDTableSize - 1));
                const uint32_t i0 = uint32_t(u), i1 = std::min(i0 + 1, kFGDTableSize - 1);
                const double f = u - i0;
                auto albedo = [&](uint32_t i) { return fgd[((kFGDTableSize - 1) * kFGDTableSize + i) * 2] + fgd[((kFGDTableSize - 1) * kFGDTableSize + i) * 2 + 1]; };
                const double expected = c.metalness == 0.0f ? le : le * (albedo(i0) * (1 - f) + albedo(i1) * f);
                EXPECT_NEAR(linear(bytes[(y * kMaxW + x) * 4 + 1]) / e, expected, 0.05 * expected) << x << ", " << y;
                ++checked;
            }
        EXPECT_GT(checked, 100u);
    }
    EXPECT_TRUE(problems().empty());
}

TEST_F(FurnaceTest, turning_the_environment_by_half_a_turn_moves_a_feature_by_half_the_panorama) {
    place_camera(float3(0, 0, 0), quaternion_identity());  // looking along +z
    for (float rotation : {0.0f, kPi}) {
        SCOPED_TRACE(rotation);
        // Red where the map direction looks along +z, blue along -z: the square's v axis follows +z.
        SyntheticEnvironment env(mDevice, 64, 1.0f, rotation, float3(),
                                 [](float, float y, float side) {
                                     return y / side > 0.5f ? float3(1, 0, 0) : float3(0, 0, 1);
                                 },
                                 [&](auto&& r) { run(r); });
        SyntheticScene scene(mDevice);
        scene.meshes = {plane_mesh()};
        scene.materials = {Material{}};
        // A plane far behind the camera: the scene has an instance but it is not in view.
        scene.entities = {{0, trs(float3(0, 0, -50), quaternion_identity(), float3(1, 1, 1)), 0}};
        SceneBindings b = build(scene);
        env.bind(b);
        ASSERT_TRUE(mPipeline->render(lit_frame(), b, mColor));
        const std::vector<uint8_t> bytes = image();
        const uint8_t* centre = &bytes[((kMaxH / 2) * kMaxW + kMaxW / 2) * 4];
        if (rotation == 0.0f) {
            EXPECT_GT(centre[0], 200);
            EXPECT_LT(centre[2], 20);
        } else {
            EXPECT_LT(centre[0], 20);
            EXPECT_GT(centre[2], 200);
        }
    }
    EXPECT_TRUE(problems().empty());
}

// ---- Programs made for what a scene and a camera use ----

// The forward draws of a frame take programs made for the scene's lights and environment and for
// the graded camera's noise, vignette and tone mapper, with what they do not use left out. Case
// after case on one pipeline (its programs kept from case to case), the frame's bytes equal those
// of the same draws by the general programs, and so do the forward pass's own draws with the
// features the frame chose; where a case turns on what the case before had off (a light casting
// shadows, an environment map, another light type, a vignette, noise, another tone mapper), the
// image changes, so a program kept from before that lacks it cannot pass.
class ForwardProgramsTest : public ForwardSceneTest {
protected:
    // The forward draws with the sky, graded into "ColorRT" or into a B10G11R11 target graded by
    // the one-draw grading, by passes of their own (programs made on their first use).
    std::vector<uint8_t> draw_by_hand(const SceneBindings& built, const ForwardFeatures& features, bool graded) {
        SceneBindings b = built;
        GraphicsBuffer* standIn = complete(b);
        HandTargets t = acquire_hand_targets(b);
        EXPECT_TRUE(standIn && t.acquired());
        fill_color(float4(1.0f, 0.0f, 1.0f, 1.0f));
        run([&](CommandBuffer* cmdb) {
            EXPECT_TRUE(mClassification.record({&b, mResources.get(), mPool.get(), cmdb, &t.buffers}));
            ForwardParams p{&b, mResources.get(), kMaxW, kMaxH, cmdb, &t.buffers,
                            graded ? mColor : t.colour.render_texture(), t.depth.render_texture(), ESampleCount::X1};
            p.sky = &mSky;
            p.graded = graded;
            p.features = features;
            mForward.record(p);
            if (graded) return;
            const PostProcessParams post{mPool.get(), mResources.get(), &b, &camera(), cmdb, t.colour.render_texture(),
                                         mColor, b.cameras};
            EXPECT_TRUE(mPipeline->post_process_pass().grade(post, t.colour.render_texture(), false));
        });
        release(t);
        GraphicsAPI::destroy_buffer(standIn);
        return image();
    }
    void SetUp() override {
        ForwardSceneTest::SetUp();
        const uint32_t output = uint32_t(ETextureFormat::RGBA8_SRGB);
        mClassification.setup(mDevice);
        mSky.setup(mDevice, uint32_t(ETextureFormat::RG11B10_Float), uint32_t(ETextureFormat::D32_Float), output);
        mForward.setup(mDevice, output);
    }
    void TearDown() override {
        mForward.release();
        mSky.release();
        mClassification.release();
        ForwardSceneTest::TearDown();
    }
    // The environment map the cases bind, and their lights: a sun, a point light and a spot.
    std::unique_ptr<SyntheticEnvironment> environment() {
        return std::make_unique<SyntheticEnvironment>(
            mDevice, 32, 0.8f, 0.3f, float3(0.2f, 0.3f, 0.5f),
            [](float x, float y, float side) { return float3(x / side, 0.3f, y / side); }, [&](auto&& r) { run(r); });
    }
    // The entities of the surface-shading scenes over a plane (mesh 0) and a sphere (mesh 1): the
    // ground (material 0), two double-sided squares turned opposite ways, one showing the camera
    // its back (1), and spheres of materials 1, 2, 3 and the default.
    static std::vector<Entity> surface_shading_entities() {
        return {{0, trs(float3(0, 0, 0), quaternion_identity(), float3(6, 1, 6)), 0},
                {0, trs(float3(-1.6f, 0.6f, 0.9f), quaternion_rotation_x(1.3f), float3(0.4f, 1, 0.4f)), 1},
                {0, trs(float3(1.8f, 0.6f, 0.6f), quaternion_rotation_x(-1.3f), float3(0.4f, 1, 0.4f)), 1},
                {1, trs(float3(-0.9f, 0.35f, 0.6f), quaternion_identity(), float3(0.35f, 0.35f, 0.35f)), 1},
                {1, trs(float3(0.5f, 0.25f, 0.2f), quaternion_rotation_y(0.7f), float3(0.25f, 0.25f, 0.25f)), 2},
                {1, trs(float3(1.3f, 0.5f, 1.5f), quaternion_identity(), float3(0.5f, 0.5f, 0.5f)), 3},
                {1, trs(float3(0.1f, 0.3f, -0.6f), quaternion_identity(), float3(0.2f, 0.3f, 0.2f)), kNone}};
    }
    // Renders `b` (a scene the forward pass shades_surfaces) with and without surface shading,
    // graded in the forward draws, with an environment map (`bind_environment` puts it into the
    // frame's bindings) and graded apart from a forward target: the bytes must be the same each
    // time, and differ from those of `plain` (the same scene with its lights casting shadows or
    // not: the shadows show).
    template <typename BindEnvironment>
    void expect_surface_shading_bytes(const SceneBindings& b, const SceneBindings& plain,
                                      BindEnvironment&& bind_environment) {
        const struct {
            const char* what;
            bool environment;
            EToneMapper mapper;
            float compensation, vignette, noise, aberration;
        } cases[] = {
            {"graded in the forward draws", false, EToneMapper::ACES_1_3, 1.0f, 0.5f, 0.3f, 0.0f},
            {"with an environment map", true, EToneMapper::Off, 0.0f, 0.0f, 0.0f, 0.0f},
            {"graded apart", true, EToneMapper::Reinhard, 1.0f, 0.0f, 0.0f, 0.02f},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            SceneBindings frameScene = b, plainScene = plain;
            if (c.environment) {
                bind_environment(frameScene);
                bind_environment(plainScene);
            }
            FrameParams f = frame(0);
            f.envMapIndex = c.environment ? 0 : -1;
            place_camera(float3(0.4f, 1.5f, -4.0f), quaternion_rotation_x(0.3f));
            set_grading(c);
            upload_camera();
            EXPECT_EQ(mPipeline->grades_in_forward(camera(), frameScene), c.aberration == 0.0f);
            std::vector<uint8_t> images[2];
            for (int on = 0; on < 2; ++on) {
                mPipeline->set_surface_shading(on != 0);
                fill_color(float4(1.0f, 0.0f, 1.0f, 1.0f));
                ASSERT_TRUE(mPipeline->render(f, frameScene, mColor));
                images[on] = image();
            }
            mPipeline->set_surface_shading(true);
            EXPECT_EQ(byte_difference(images[1], images[0]).count, 0u);
            // The shadows show: the same frame with or without them differs.
            fill_color(float4(1.0f, 0.0f, 1.0f, 1.0f));
            ASSERT_TRUE(mPipeline->render(f, plainScene, mColor));
            EXPECT_GT(byte_difference(image(), images[0]).count, 0u);
        }
        EXPECT_TRUE(problems().empty());
    }
    static Light sun(bool shadow) {
        return {0, shadow, float3(1.5f, 1.5f, 1.5f), float3_normalize(float3(0.3f, -1.0f, 0.4f)), float3()};
    }
    static constexpr Light kPoint{1, false, float3(2, 1.5f, 1), float3(), float3(-0.5f, 1.5f, -0.8f)};
    static constexpr Light kSpot{2, true, float3(4, 4, 3), float3(0, -1, 0), float3(0.8f, 2.5f, -0.6f),
                                 0.0f, 0.2f, 0.5f};
    static constexpr uint64_t kPixels = uint64_t(kMaxW) * kMaxH;  // of the frames drawn here
    ClassificationPass mClassification{heap()};
    SkyPass mSky{heap()};
    ForwardPass mForward{heap()};
};

TEST_F(ForwardProgramsTest, programs_made_for_the_scene_and_camera_draw_the_general_programs_bytes) {
    const std::unique_ptr<SyntheticEnvironment> environmentMap = environment();
    SyntheticEnvironment& env = *environmentMap;
    const Light sun = ForwardProgramsTest::sun(false), shadowingSun = ForwardProgramsTest::sun(true);
    const Light point = kPoint, spot = kSpot;
    std::vector<Light> six;
    for (int i = 0; i < 6; ++i) six.push_back({1, i == 2, float3(0.6f, 0.5f, 0.4f), float3(), float3(-1.5f + 0.6f * i, 1.2f, -1.0f)});
    const struct {
        const char* what;
        std::vector<Light> lights;
        bool environment;
        EToneMapper mapper;
        float compensation, vignette, noise, aberration;
        bool changes;  // from the case before
    } cases[] = {
        {"a sun casting no shadow", {sun}, false, EToneMapper::Off, 0.0f, 0.0f, 0.0f, 0.0f, false},
        {"the sun casting shadows", {shadowingSun}, false, EToneMapper::Off, 0.0f, 0.0f, 0.0f, 0.0f, true},
        {"and an environment map", {shadowingSun}, true, EToneMapper::Off, 0.0f, 0.0f, 0.0f, 0.0f, true},
        {"a point light and a spot beside the sun", {sun, point, spot}, false, EToneMapper::Off, 0.0f, 0.0f, 0.0f,
         0.0f, true},
        {"six lights, beyond the fixed counts", six, false, EToneMapper::Off, 0.0f, 0.0f, 0.0f, 0.0f, true},
        {"no light, the environment alone", {}, true, EToneMapper::Off, 0.0f, 0.0f, 0.0f, 0.0f, true},
        {"the sun again", {sun}, false, EToneMapper::Off, 0.0f, 0.0f, 0.0f, 0.0f, true},
        {"a vignette", {sun}, false, EToneMapper::Off, 0.0f, 0.75f, 0.0f, 0.0f, true},
        {"and noise", {sun}, false, EToneMapper::Off, 0.0f, 0.75f, 0.5f, 0.0f, true},
        {"reinhard", {sun}, false, EToneMapper::Reinhard, 2.0f, 0.0f, 0.0f, 0.0f, true},
        {"neutral", {sun}, false, EToneMapper::Neutral, 2.0f, 0.0f, 0.0f, 0.0f, true},
        {"aces", {sun}, false, EToneMapper::ACES_1_3, 2.0f, 0.0f, 0.0f, 0.0f, true},
        {"the lookup-table mapper without a table", {sun}, false, EToneMapper::LUT, 2.0f, 0.0f, 0.0f, 0.0f, true},
        {"chromatic aberration: graded apart", {shadowingSun, point}, true, EToneMapper::Reinhard, 1.0f, 0.5f, 0.3f,
         0.02f, true},
    };
    std::vector<uint8_t> before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SyntheticScene scene(mDevice);
        sky_above_geometry(scene);
        scene.lights = c.lights;
        SceneBindings b = build(scene);
        if (c.environment) env.bind(b);
        FrameParams f = frame(0);
        f.envMapIndex = c.environment ? 0 : -1;
        b.envMapIndex = f.envMapIndex;  // the hand-drawn passes push the frame's environment map
        place_camera(float3(0.4f, 1.5f, -4.0f), quaternion_rotation_x(0.3f));
        set_grading(c);
        upload_camera();
        const bool graded = mPipeline->grades_in_forward(camera(), b);
        EXPECT_EQ(graded, c.aberration == 0.0f);
        const ForwardFeatures features = forward_features(b, f.envMapIndex, graded ? &camera() : nullptr);
        EXPECT_FALSE(features.general());

        fill_color(float4(1.0f, 0.0f, 1.0f, 1.0f));
        ASSERT_TRUE(mPipeline->render(f, b, mColor));
        const std::vector<uint8_t> frameBytes = image();
        const std::vector<uint8_t> general = draw_by_hand(b, ForwardFeatures{}, graded);
        EXPECT_EQ(byte_difference(frameBytes, general).count, 0u);
        EXPECT_EQ(byte_difference(draw_by_hand(b, features, graded), general).count, 0u);
        if (c.changes) {
            EXPECT_GT(byte_difference(frameBytes, before).count, 0u);
        }
        before = frameBytes;
    }
    EXPECT_TRUE(problems().empty());
}

// Where a light casts shadows, or the scene's triangles outnumber the view's pixels, over
// untextured materials, a single-sample frame is drawn as surface words and shaded once a pixel;
// with that off, as before, every fragment drawn is shaded and traces its shadow rays. Over spheres
// of triangles far smaller than a pixel (many fragments of different triangles on every pixel, the
// nearest kept by the depth test), off the view's centre, of four materials (double-sided,
// metallic, emissive, the default), under a sun and a spot casting shadows and a point light, and
// under the same lights casting none, the frame's bytes are the same either way: graded in the
// forward draws, with an environment map, and graded apart from a forward target.
TEST_F(ForwardProgramsTest, surface_shading_gives_the_bytes_of_shading_every_fragment) {
    const std::unique_ptr<SyntheticEnvironment> env = environment();
    const auto make = [&](SyntheticScene& scene, bool shadows) {
        scene.meshes = {plane_mesh(), sphere_mesh(96, 48)};
        Material twoSided{float3(0.2f, 0.7f, 0.3f)};
        twoSided.doubleSided = true;
        Material metal{float3(0.9f, 0.8f, 0.3f)};
        metal.roughness = 0.3f;
        metal.metalness = 1.0f;
        Material glowing{float3(0.3f, 0.3f, 0.9f)};
        glowing.emission = float3(0.4f, 0.1f, 0.0f);
        scene.materials = {Material{float3(0.7f, 0.7f, 0.7f)}, twoSided, metal, glowing};
        scene.entities = surface_shading_entities();
        scene.lights = {sun(true), kSpot, kPoint};
        if (!shadows)
            for (Light& l : scene.lights) l.shadow = false;
        SceneBindings b = build(scene);
        b.untexturedMaterials = true;  // no material names a texture
        return b;
    };
    SyntheticScene scene(mDevice), unshadowed(mDevice);
    SceneBindings b = make(scene, true);
    const SceneBindings plain = make(unshadowed, false);
    ASSERT_TRUE(mForward.shades_surfaces(b, kPixels));
    EXPECT_EQ(mForward.surface_word_targets(b, kPixels), 2u);
    expect_surface_shading_bytes(b, plain, [&](SceneBindings& frame) { env->bind(frame); });
    // Without shadows the spheres' triangles still outnumber the pixels: shaded from words too.
    ASSERT_TRUE(mForward.shades_surfaces(plain, kPixels));
    expect_surface_shading_bytes(plain, b, [&](SceneBindings& frame) { env->bind(frame); });
}

// Which views are shaded from surface words: materials the words can hold (read as a uniform
// block, at most one texture each) and instance records, then a light casting shadows or at least
// kSurfaceTrianglesPerPixel of the scene's triangles (its records times 64) a pixel of the view.
TEST_F(ForwardProgramsTest, views_are_shaded_from_words_where_shadows_or_dense_triangles_pay) {
    constexpr uint32_t perPixel = ForwardPass::kSurfaceTrianglesPerPixel;
    const struct {
        const char* what;
        bool shadows;
        uint32_t records;
        uint64_t pixels;
        bool untextured, singleTexture, uniform;
        uint32_t expected;  // word targets
    } cases[] = {
        {"a light casting shadows over one record", true, 1, 128 * 128, true, true, true, 2},
        {"no shadows, as many triangles as pixels", false, 128 * 128 * perPixel / 64, 128 * 128, true, true, true, 2},
        {"no shadows, one record fewer", false, 128 * 128 * perPixel / 64 - 1, 128 * 128, true, true, true, 0},
        {"16 spheres of 1,920 triangles at 128 x 128", false, 481, 128 * 128, true, true, true, 2},
        {"16 spheres of 480 triangles at 128 x 128", false, 129, 128 * 128, true, true, true, 0},
        {"16 spheres of 19,740 triangles at 320 x 240", false, 4945, 320 * 240, true, true, true, 2},
        {"dense, one texture a material", false, 481, 128 * 128, false, true, true, 3},
        {"dense, two textures a material", false, 481, 128 * 128, false, false, true, 0},
        {"dense, materials beyond the uniform block", false, 481, 128 * 128, true, true, false, 0},
        {"shadows, no instance records", true, 0, 128 * 128, true, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SceneBindings b;
        b.shadowLights = c.shadows;
        b.instanceCount = c.records;
        b.untexturedMaterials = c.untextured;
        b.singleTextureMaterials = c.singleTexture;
        b.uniformMaterials = c.uniform;
        EXPECT_EQ(mForward.shades_surfaces(b, c.pixels), c.expected > 0);
        EXPECT_EQ(mForward.surface_word_targets(b, c.pixels), c.expected);
    }
}

// The same over textured materials, each reading one texture (of mip levels tinted apart, so that
// a level of detail other than the fragment's own shows): an asymmetric albedo map on the ground
// seen at a slant, a normal map on the double-sided squares (one shown from its back), a
// metalness-roughness-occlusion map, an emission map, and an alpha-clipped albedo map on a
// double-sided sphere whose inside shows through its holes. The words then hold each fragment's
// texture read. A material naming two textures keeps the forward draws.
TEST_F(ForwardProgramsTest, textured_surface_shading_gives_the_bytes_of_shading_every_fragment) {
    const std::unique_ptr<SyntheticEnvironment> env = environment();
    constexpr uint32_t side = 64, mips = 7;
    // Texel (x, y) of level `level` (of `n` texels a side) as RGBA8, red in the low byte.
    const auto image = [&](auto&& texel) {
        std::vector<uint32_t> texels;
        for (uint32_t level = 0, n = side; level < mips; ++level, n /= 2)
            for (uint32_t y = 0; y < n; ++y)
                for (uint32_t x = 0; x < n; ++x) {
                    const uint32_t u = x * 255 / std::max(n - 1, 1u), v = y * 255 / std::max(n - 1, 1u);
                    const uint4 c = texel(u, v, level, ((x / 4 + y / 4) & 1) != 0);
                    texels.push_back(c.x | c.y << 8 | c.z << 16 | c.w << 24);
                }
        return texels;
    };
    enum { kAlbedo, kClipAlbedo, kNormal, kArm, kEmission };
    SyntheticTextures textures(
        mDevice,
        {image([](uint32_t u, uint32_t v, uint32_t level, bool) { return uint4(u, v / 2, 40 + 30 * level, 255); }),
         image([](uint32_t u, uint32_t, uint32_t level, bool odd) {
             return uint4(230, odd ? 90 : 200, 40 * level, u);
         }),
         image([](uint32_t u, uint32_t v, uint32_t level, bool odd) {
             return odd ? uint4(200 - 10 * level, 128, 200, 255) : uint4(90, 60 + u / 4, 210 - v / 8, 255);
         }),
         image([](uint32_t u, uint32_t v, uint32_t level, bool odd) {
             return uint4(255 - u / 3, 40 + v / 2, odd ? 255 : 30 * level, 255);
         }),
         image([](uint32_t u, uint32_t v, uint32_t level, bool odd) {
             return uint4(odd ? 255 : 0, u, 60 + 25 * level, v);
         })},
        side, [&](auto&& r) { run(r); }, mips);
    // One table of the environment's maps (2D indices 0 and 1, sampler 0) and the materials'
    // (from 2D index 2 and sampler 1).
    SceneBindings envTables{}, materialTables{};
    env->bind(envTables);
    textures.bind(materialTables);
    std::vector<Texture*> table2D(envTables.textures2D, envTables.textures2D + envTables.textures2DCount);
    table2D.insert(table2D.end(), materialTables.textures2D,
                   materialTables.textures2D + materialTables.textures2DCount);
    std::vector<Sampler*> samplers(envTables.samplers, envTables.samplers + envTables.samplersCount);
    samplers.insert(samplers.end(), materialTables.samplers, materialTables.samplers + materialTables.samplersCount);
    const uint32_t first2D = envTables.textures2DCount;
    const uint32_t trilinear = envTables.samplersCount + SyntheticTextures::kTrilinear;
    const auto bind_tables = [&](SceneBindings& b) {
        b.textures2D = table2D.data();
        b.textures2DCount = uint32_t(table2D.size());
        b.samplers = samplers.data();
        b.samplersCount = uint32_t(samplers.size());
    };
    const auto make = [&](SyntheticScene& scene, bool shadows, bool twoTextures) {
        scene.meshes = {plane_mesh(), sphere_mesh(96, 48)};
        Material ground{float3(0.9f, 0.9f, 0.9f)};
        ground.albedoTexture = first2D + kAlbedo;
        Material twoSided{float3(0.2f, 0.7f, 0.3f)};
        twoSided.doubleSided = true;
        twoSided.normalTexture = first2D + kNormal;
        twoSided.roughness = 0.4f;
        Material metal{float3(0.9f, 0.8f, 0.3f)};
        metal.roughness = 0.8f;
        metal.metalness = 1.0f;
        metal.armTexture = first2D + kArm;
        if (twoTextures) metal.albedoTexture = first2D + kAlbedo;
        Material glowing{float3(0.3f, 0.3f, 0.9f)};
        glowing.emission = float3(0.8f, 0.5f, 0.2f);
        glowing.emissionTexture = first2D + kEmission;
        Material clipped{float3(0.8f, 0.6f, 0.5f)};
        clipped.albedoTexture = first2D + kClipAlbedo;
        clipped.clip = true;
        clipped.cutoff = 0.5f;
        clipped.doubleSided = true;
        scene.materials = {ground, twoSided, metal, glowing, clipped};
        for (Material& m : scene.materials) m.sampler = trilinear;
        scene.entities = surface_shading_entities();
        scene.entities.push_back(
            {1, trs(float3(-0.2f, 0.45f, 1.2f), quaternion_rotation_y(2.0f), float3(0.45f, 0.45f, 0.45f)), 4});
        scene.lights = {sun(true), kSpot, kPoint};
        if (!shadows)
            for (Light& l : scene.lights) l.shadow = false;
        SceneBindings b = build(scene);
        bind_tables(b);
        b.singleTextureMaterials = !twoTextures;
        return b;
    };
    SyntheticScene scene(mDevice), unshadowed(mDevice), doubled(mDevice);
    const SceneBindings b = make(scene, true, false);
    const SceneBindings plain = make(unshadowed, false, false);
    ASSERT_TRUE(mForward.shades_surfaces(b, kPixels));
    EXPECT_EQ(mForward.surface_word_targets(b, kPixels), 3u);
    EXPECT_FALSE(mForward.shades_surfaces(make(doubled, true, true), kPixels));
    const auto bind_environment = [&](SceneBindings& frame) {
        frame.envMaps = envTables.envMaps;
        frame.envMapCount = envTables.envMapCount;
    };
    expect_surface_shading_bytes(b, plain, bind_environment);
    ASSERT_TRUE(mForward.shades_surfaces(plain, kPixels));  // dense without shadows
    expect_surface_shading_bytes(plain, b, bind_environment);
}

// What a frame's forward draws may leave out, from the scene's lights, the frame's environment map
// and the graded camera's record; the light count is fixed only up to kFixedLightCounts and nothing
// of an ungraded camera is.
TEST_F(ForwardSceneTest, forward_features_follow_the_lights_the_environment_and_the_graded_camera) {
    SceneBindings scene{};
    scene.lightCount = 3;
    scene.lightTypes = 1u << 0 | 1u << 2;
    scene.shadowLights = false;
    GPUCamera plain = camera();
    plain.set_noise_strength(0.0f);
    plain.set_vignette_strength(0.0f);
    plain.set_tone_mapper(EToneMapper::Off);
    GPUCamera graded = plain;
    graded.set_noise_strength(0.25f);
    graded.set_vignette_strength(-0.5f);
    graded.set_tone_mapper(EToneMapper::ACES_1_3);
    GPUCamera negativeNoise = plain;
    negativeNoise.set_noise_strength(-0.25f);
    SceneBindings many = scene;
    many.lightCount = kFixedLightCounts + 1;
    const SceneBindings claimsAll{};
    const struct {
        const char* what;
        ForwardFeatures features;
        ForwardFeatures expected;
    } cases[] = {
        {"no environment, not graded", forward_features(scene, -1, nullptr),
         {3, 1u << 0 | 1u << 2, false, false, true, true, kAnyValue}},
        {"an environment, a plain camera", forward_features(scene, 0, &plain),
         {3, 1u << 0 | 1u << 2, false, true, false, false, uint32_t(EToneMapper::Off)}},
        {"noise, a negative vignette, aces", forward_features(scene, -1, &graded),
         {3, 1u << 0 | 1u << 2, false, false, true, true, uint32_t(EToneMapper::ACES_1_3)}},
        {"negative noise is none", forward_features(scene, -1, &negativeNoise),
         {3, 1u << 0 | 1u << 2, false, false, false, false, uint32_t(EToneMapper::Off)}},
        {"lights beyond the fixed counts", forward_features(many, -1, nullptr),
         {kAnyValue, 1u << 0 | 1u << 2, false, false, true, true, kAnyValue}},
        {"bindings that say nothing of their lights", forward_features(claimsAll, -1, nullptr),
         {0, kAnyValue, true, false, true, true, kAnyValue}},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.features == c.expected) << c.what;
}

// ---- An independent renderer ----

// The reference image of `scene` at the pipeline's maximum size, or empty without the test-only
// environment.
std::vector<float> reference_image(const char* scene) { return mitsuba_reference(scene, kMaxW, kMaxH); }

class ReferenceTest : public FurnaceTest {
protected:
    // Mean and 95th percentile of the relative error of the engine's radiance (bytes decoded,
    // exposure divided out) over the pixels of `interior`.
    struct Errors {
        double mean, p95;
    };
    Errors compare(const std::vector<uint8_t>& bytes, const std::vector<float>& reference,
                   const std::vector<bool>& interior) {
        std::vector<double> errors;
        const double e = exposure(camera());
        for (uint32_t i = 0; i < kMaxW * kMaxH; ++i) {
            if (!interior[i]) continue;
            for (int c = 0; c < 3; ++c) {
                const double engine = linear(bytes[i * 4 + c]) / e, ref = reference[i * 3 + c];
                errors.push_back(std::fabs(engine - ref) / std::max(ref, 0.02));
            }
        }
        std::sort(errors.begin(), errors.end());
        double sum = 0;
        for (double v : errors) sum += v;
        return {errors.empty() ? 1.0 : sum / errors.size(), errors.empty() ? 1.0 : errors[errors.size() * 95 / 100]};
    }
    // Pixels whose 3 x 3 neighbourhood sees one object (by `id` of each pixel), away from edges.
    static std::vector<bool> interior_of(const std::vector<int>& id) {
        std::vector<bool> out(kMaxW * kMaxH, false);
        for (uint32_t y = 1; y + 1 < kMaxH; ++y)
            for (uint32_t x = 1; x + 1 < kMaxW; ++x) {
                bool same = true;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) same &= id[(y + dy) * kMaxW + x + dx] == id[y * kMaxW + x];
                out[y * kMaxW + x] = same;
            }
        return out;
    }
};

TEST_F(ReferenceTest, the_forward_pass_matches_an_independent_renderer_of_the_documented_brdf) {
    // 1. The diffuse sphere on a plane under a directional light, with its shadow.
    {
        place_camera(float3(0, 2.5f, -5), quaternion_rotation_x(0.3f));
        const std::vector<float> reference = reference_image("shadow");
        if (reference.empty()) GTEST_SKIP() << "no reference renderer: run scripts/setup_reference.sh";
        SyntheticScene scene(mDevice);
        scene.meshes = {plane_mesh(), sphere_mesh(96, 48)};
        scene.materials = {{float3(0.8f, 0.8f, 0.8f)}};
        scene.entities = {{0, trs(float3(0, 0, 0), quaternion_identity(), float3(10, 1, 10)), 0},
                          {1, trs(float3(0, 1, 0), quaternion_identity(), float3(1, 1, 1)), 0}};
        const float3 toward = float3_normalize(float3(-0.5f, 1.0f, -0.3f));
        scene.lights = {{0, true, float3(2, 2, 2), toward, float3()}};
        ASSERT_TRUE(render(build(scene)));
        const std::vector<uint8_t> bytes = image();
        std::vector<int> id(kMaxW * kMaxH);
        std::vector<bool> shadowEngine(kMaxW * kMaxH), shadowReference(kMaxW * kMaxH);
        const Vec3 centre{0, 1, 0}, l{toward.x, toward.y, toward.z};
        for (uint32_t y = 0; y < kMaxH; ++y)
            for (uint32_t x = 0; x < kMaxW; ++x) {
                const Ray r = pixel_ray(camera(), x, y);
                const double ts = hit_sphere(r, centre, 1.0);
                const double tp = r.d.y < 0 ? -r.o.y / r.d.y : -1;
                const uint32_t i = y * kMaxW + x;
                id[i] = ts > 0 ? 1 : (tp > 0 && std::fabs(along(r, tp).x) < 10 && std::fabs(along(r, tp).z) < 10 ? 2 : 0);
                // On the plane: shadowed when the way to the light meets the sphere.
                if (id[i] == 2 && hit_sphere({along(r, tp), l}, centre, 1.0) > 0) id[i] = 3;
            }
        // Shadow masks over the plane's interior pixels (away from the sphere and the shadow's
        // edge, where the reference averages the pixel and the raster samples its centre), at half
        // the lit plane's level.
        const std::vector<bool> inside = interior_of(id);
        const double lit = linear(bytes[((kMaxH - 2) * kMaxW + 2) * 4 + 1]), litReference = reference[((kMaxH - 2) * kMaxW + 2) * 3 + 1];
        for (uint32_t i = 0; i < kMaxW * kMaxH; ++i) {
            if (!inside[i] || (id[i] != 2 && id[i] != 3)) continue;
            shadowEngine[i] = linear(bytes[i * 4 + 1]) < 0.5 * lit;
            shadowReference[i] = reference[i * 3 + 1] < 0.5 * litReference;
        }
        ASSERT_GT(std::count(shadowReference.begin(), shadowReference.end(), true), 4);
        // The background is the sky here and black in the reference: the surfaces are compared.
        std::vector<bool> surfaces = inside;
        for (uint32_t i = 0; i < kMaxW * kMaxH; ++i) surfaces[i] = surfaces[i] && id[i] != 0;
        const Errors errors = compare(bytes, reference, surfaces);
        EXPECT_LE(errors.mean, 0.03);
        EXPECT_LE(errors.p95, 0.08);
        EXPECT_GE(iou(shadowEngine, shadowReference), 0.97);
    }
    // 2, 3. A rough white sphere and a rough metal sphere alone in a constant environment.
    for (const char* name : {"rough", "metal"}) {
        SCOPED_TRACE(name);
        place_camera(float3(0, 0, -4), quaternion_identity());
        const std::vector<float> reference = reference_image(name);
        ASSERT_FALSE(reference.empty());
        SyntheticEnvironment env(mDevice, 64, 1.0f, 0.0f, float3(0.8f, 0.8f, 0.8f),
                                 [](float, float, float) { return float3(0.8f, 0.8f, 0.8f); }, [&](auto&& r) { run(r); });
        SyntheticScene scene(mDevice);
        scene.meshes = {sphere_mesh(96, 48)};
        Material m;
        m.metalness = std::string(name) == "metal" ? 1.0f : 0.0f;
        scene.materials = {m};
        scene.entities = {{0, trs(float3(0, 0, 0), quaternion_identity(), float3(1, 1, 1)), 0}};
        SceneBindings b = build(scene);
        env.bind(b);
        ASSERT_TRUE(mPipeline->render(lit_frame(), b, mColor));
        std::vector<int> id(kMaxW * kMaxH);
        for (uint32_t y = 0; y < kMaxH; ++y)
            for (uint32_t x = 0; x < kMaxW; ++x) id[y * kMaxW + x] = hit_sphere(pixel_ray(camera(), x, y), {0, 0, 0}, 1.0) > 0;
        const Errors errors = compare(image(), reference, interior_of(id));
        EXPECT_LE(errors.mean, 0.03);
        EXPECT_LE(errors.p95, 0.08);
    }
    EXPECT_TRUE(problems().empty());
}

TEST_F(ReferenceTest, debug_normals_match_an_independent_renderers_normals) {
    // A sphere up on one side, a box down on the other: a mirrored image cannot pass.
    place_camera(float3(0.3f, 1.2f, -3.2f), quaternion_rotation_x(0.15f));
    const std::vector<float> reference = reference_image("normals");
    if (reference.empty()) GTEST_SKIP() << "no reference renderer: run scripts/setup_reference.sh";
    SyntheticScene scene(mDevice);
    scene.meshes = {sphere_mesh(96, 48), box_mesh()};
    scene.materials = {Material{}};
    scene.entities = {{0, trs(float3(0.8f, 1.4f, 0.5f), quaternion_identity(), float3(0.8f, 0.8f, 0.8f)), 0},
                      {1, trs(float3(-0.9f, 0.5f, 0.3f), quaternion_identity(), float3(0.6f, 0.6f, 0.6f)), 0}};
    const SceneBindings b = build(scene);
    const FrameParams frame{mQueue, mCmdb, uint32_t(ERenderMode::Debug), uint32_t(EDebugView::GeoNormalWS), 3, -1,
                            mScene.get(), mResources.get(), -1, mPool.get()};
    ASSERT_TRUE(mPipeline->render(frame, b, mColor));
    const std::vector<uint8_t> bytes = image();
    // Coverage: the engine's background is black, the reference's normal zero.
    auto covered = [&](uint32_t i) { return std::fabs(reference[i * 3]) + std::fabs(reference[i * 3 + 1]) + std::fabs(reference[i * 3 + 2]) > 0.5; };
    std::vector<bool> drawn(kMaxW * kMaxH), hit(kMaxW * kMaxH);
    for (uint32_t i = 0; i < kMaxW * kMaxH; ++i) {
        drawn[i] = bytes[i * 4] + bytes[i * 4 + 1] + bytes[i * 4 + 2] > 0;
        hit[i] = covered(i);
    }
    EXPECT_GE(iou(drawn, hit), 0.95);  // mirrored, the image would overlap the reference by 0.13
    // Normals (decoded as render/debug_views.md says) where the reference's 3 x 3 neighbourhood is
    // one smooth surface: no silhouette, no box edge.
    std::vector<double> errors;
    for (uint32_t y = 1; y + 1 < kMaxH; ++y)
        for (uint32_t x = 1; x + 1 < kMaxW; ++x) {
            const uint32_t i = y * kMaxW + x;
            bool smooth = covered(i);
            for (int dy = -1; dy <= 1 && smooth; ++dy)
                for (int dx = -1; dx <= 1 && smooth; ++dx) {
                    const uint32_t j = (y + dy) * kMaxW + x + dx;
                    for (int c = 0; c < 3; ++c) smooth = smooth && std::fabs(reference[j * 3 + c] - reference[i * 3 + c]) < 0.25;
                }
            if (!smooth) continue;
            for (int c = 0; c < 3; ++c) errors.push_back(std::fabs(2 * linear(bytes[i * 4 + c]) - 1 - reference[i * 3 + c]));
        }
    ASSERT_GT(errors.size(), 3u * 300);
    std::sort(errors.begin(), errors.end());
    double sum = 0;
    for (double e : errors) sum += e;
    // Within two colour levels on average (the reference averages each pixel, the raster samples
    // its centre on a tessellated sphere).
    EXPECT_LE(sum / errors.size(), 0.008);
    EXPECT_LE(errors[errors.size() * 95 / 100], 0.02);
    EXPECT_TRUE(problems().empty());
}

}  // namespace
}  // namespace qel
