// Debug render mode through the RenderingServer from scene files: every channel of a painted
// sphere and box decoded with render/debug_views.md against a ray caster of the analytic shapes,
// the id views against an analytic rasterisation of a grid of known triangles, the overdraw ramp
// over overlapping quads (back faces culled, draw order irrelevant), and the edge cases: no
// instances, a camera smaller than the maximum, switching views between frames, views that do
// not exist.
#include <array>
#include <cmath>
#include <map>
#include <set>

#include "asset_system/db/image_codecs.h"
#include "renderer/scene_server_fixture.h"

namespace qel {
namespace {

using namespace test;

// ---- The documented encodings (render/debug_views.md) ----

double linear(uint8_t byte) {
    const double s = byte / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}
Vec3 dir(const Vec3& v) { return {v.x * 0.5 + 0.5, v.y * 0.5 + 0.5, v.z * 0.5 + 0.5}; }
Vec3 normalised(const Vec3& v) {
    const double l = std::sqrt(dot3(v, v));
    return {v.x / l, v.y / l, v.z / l};
}
uint32_t id_hash(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}
// The stored bytes of id k, packed as red | green << 8 | blue << 16.
uint32_t id_bytes(uint32_t k) { return (id_hash(k) & 0xFFFFFFu) | 0x404040u; }

struct Ramp {
    uint8_t r, g, b;
};
constexpr Ramp kOverdrawRamp[9] = {{0, 0, 0},       {0, 0, 255},   {0, 255, 255}, {0, 255, 0},    {255, 255, 0},
                                   {255, 188, 0},   {255, 0, 0},   {255, 0, 255}, {255, 255, 255}};

constexpr uint32_t kOverdrawView = 15;

uint32_t rgb_at(const std::vector<uint8_t>& bytes, uint32_t x, uint32_t y) {
    const uint8_t* p = &bytes[(y * kW + x) * 4];
    return p[0] | p[1] << 8 | p[2] << 16;
}

// A grid of nx x ny quads over [-1, 1] x [-0.5, 0.5] in the object's xy-plane, facing -z (the
// default camera): quad q = j * nx + i holds triangles 2q (corners (i, j), (i, j + 1), (i + 1, j))
// and 2q + 1, counter-clockwise about -z. Every vertex has the given colour.
Mesh grid_mesh(uint32_t nx, uint32_t ny) {
    Mesh m;
    for (uint32_t j = 0; j <= ny; ++j)
        for (uint32_t i = 0; i <= nx; ++i)
            m.vertices.push_back({float3(-1.0f + 2.0f * float(i) / float(nx), -0.5f + float(j) / float(ny), 0.0f),
                                  float3(0, 0, -1), float2(float(i) / float(nx), float(j) / float(ny)),
                                  float3(1, 0, 0)});
    for (uint32_t j = 0; j < ny; ++j)
        for (uint32_t i = 0; i < nx; ++i) {
            const uint32_t a = j * (nx + 1) + i, b = a + nx + 1, c = a + 1, d = b + 1;
            m.triangles.insert(m.triangles.end(), {a, b, c, c, b, d});
        }
    return m;
}
Mesh painted(Mesh m, uint32_t rgba) {
    for (Vertex& v : m.vertices) v.color = rgba;
    return m;
}

// Where the ray through pixel (x, y) meets the plane z = `z` of an unrotated grid placed at `p`
// with scale `s`: object coordinates, or false when the ray runs parallel or away.
bool grid_point(const GPUCamera& cam, double x, double y, const float3& p, double s, double& ox, double& oy) {
    const Vec3 d = camera_ray(cam, x, y), o = origin(cam);
    if (std::fabs(d.z) < 1e-9) return false;
    const double t = (p.z - o.z) / d.z;
    if (t <= 0) return false;
    ox = (o.x + t * d.x - p.x) / s;
    oy = (o.y + t * d.y - p.y) / s;
    return true;
}

// The triangle of an nx x ny grid (grid_mesh) placed at `p` with scale `s`, turned half a turn about
// y when `turned`, under the ray through pixel (x, y), with the pixel's distance to the nearest edge
// of that triangle in cells; false off the grid.
bool grid_triangle(const GPUCamera& cam, uint32_t x, uint32_t y, const float3& p, double s, uint32_t nx, uint32_t ny,
                   bool turned, uint32_t& triangle, double& edge) {
    double ox, oy;
    if (!grid_point(cam, x + 0.0, y + 0.0, p, s, ox, oy)) return false;
    if (turned) ox = -ox;
    const double cx = (ox + 1) / 2 * nx, cy = (oy + 0.5) * ny;  // cell coordinates
    if (cx < 0 || cy < 0 || cx >= nx || cy >= ny) return false;
    const double fx = cx - std::floor(cx), fy = cy - std::floor(cy);
    const uint32_t q = uint32_t(cy) * nx + uint32_t(cx);
    triangle = fx + fy < 1 ? 2 * q : 2 * q + 1;
    edge = std::fmin(std::fmin(fx, 1 - fx), std::fmin(std::fmin(fy, 1 - fy), std::fabs(fx + fy - 1)));
    return true;
}

class DebugViewServerTest : public SceneServerTest {
protected:
    void SetUp() override {
        SceneServerTest::SetUp();
        mServer->renderer().set_render_mode(uint32_t(ERenderMode::Debug));
        // Material overrides apply to a mesh's own material: the painted meshes carry this one.
        MaterialAsset base;
        const DataBuffer data{uint32_t(sizeof base), &base};
        mMaterial = Singleton<AssetDB>::get()->create_asset("mem:base", EAssetType::Material, &data, 0, true);
    }
    void TearDown() override {
        if (mServer != nullptr) mServer->unload_scene();
        if (mMaterial != 0 && Singleton<AssetDB>::exists()) Singleton<AssetDB>::get()->release_asset(mMaterial, true);
        SceneServerTest::TearDown();
    }
    std::vector<uint8_t> view(uint32_t debugView) {
        mServer->renderer().set_debug_view(debugView);
        return frame();
    }
    RenderingScene& scene() { return mServer->renderer().rendering_scene(); }
    // The material record of entity e (its first instance record's).
    const MaterialData& material_of(uint32_t e) {
        for (const scene_gpu::InstanceData& instance : scene().geometry().instances())
            if (instance.entityIndex == e) return scene().resources().materials().record(instance.materialIndex);
        ADD_FAILURE() << "no instance record of entity " << e;
        return scene().resources().materials().record(0);
    }

    AssetId mMaterial = 0;
};

// What the ray caster predicts at one pixel centre.
struct Surface {
    int object = 0;  // 0 none, 1 sphere, 2 box
    int face = 0;    // the box's face (0 to 5)
    Vec3 normal{}, tangent{};
    double u = 0, v = 0;  // the sphere's mesh uv
};

TEST_F(DebugViewServerTest, channels_of_a_sphere_and_a_box_decode_to_their_analytic_values) {
    // A sphere up and to one side, a turned box down and to the other, apart on the screen; each
    // with its own material and vertex colour, the sphere with a flat normal map.
    const std::string flat = mMeshes->folder() + "/flat_normal.png";
    std::vector<uint8_t> texels(4 * 4 * 4);
    for (size_t i = 0; i < texels.size(); i += 4) {
        texels[i] = texels[i + 1] = 128;
        texels[i + 2] = texels[i + 3] = 255;
    }
    ASSERT_TRUE(write_image_png(flat.c_str(), 4, 4, 4, texels.data(), 16));
    const uint32_t vertexColours[2] = {0xFF5A28C8u, 0xFF46A01Eu};
    const std::string sphere =
        mMeshes->define("painted_sphere.obj", padded_mesh_asset(painted(sphere_mesh(64, 32), vertexColours[0]), mMaterial));
    const std::string box =
        mMeshes->define("painted_box.obj", padded_mesh_asset(painted(box_mesh(), vertexColours[1]), mMaterial));
    const float3 sphereAt(1.1f, 1.5f, 0.5f), boxAt(-1.3f, 0.3f, 0.0f);
    const double radius = 0.9;
    const quaternion turn = quaternion_mul(quaternion_rotation_y(0.5f), quaternion_rotation_x(0.3f));
    load({mesh(sphere, 1, sphereAt, quaternion_identity(), float(radius),
               R"({"albedo_color": [0.8, 0.3, 0.1], "opacity": 0.7, "perceptual_roughness": 0.35, "metalness": 0.7,
                   "normal_texture": ")" + flat + R"("})"),
          mesh(box, 2, boxAt, turn, 0.6f,
               R"({"albedo_color": [0.1, 0.5, 0.9], "perceptual_roughness": 0.8, "metalness": 0.2})")});
    const MaterialData materials[2] = {material_of(0), material_of(1)};
    ASSERT_NE(materials[0].normalTexture, kNone) << "the normal map is loaded";

    // The ray caster: the analytic sphere (its mesh uv and tangent) and box (its faces).
    const GPUCamera& cam = mServer->renderer().main_camera();
    const float4x4 boxMatrix = float4x4_from_trs(boxAt, turn, float3(0.6f, 0.6f, 0.6f));
    const float4x4 boxInverse = float4x4_inverse(boxMatrix);
    auto to_world = [&](const float3& v) {
        const float4 w = float4_mul_float4x4(float4(v.x, v.y, v.z, 0.0f), boxMatrix);
        return normalised({w.x, w.y, w.z});
    };
    auto cast = [&](uint32_t x, uint32_t y) {
        Surface s;
        const Vec3 d = camera_ray(cam, x, y), o = origin(cam);
        const double ts = sphere_hit(cam, x, y, {sphereAt.x, sphereAt.y, sphereAt.z}, radius);
        if (ts > 0) {
            s.object = 1;
            const Vec3 p{o.x + ts * d.x, o.y + ts * d.y, o.z + ts * d.z};
            s.normal = normalised({p.x - sphereAt.x, p.y - sphereAt.y, p.z - sphereAt.z});
            double phi = std::atan2(s.normal.z, s.normal.x);
            if (phi < 0) phi += 2 * kPi;
            s.tangent = {-std::sin(phi), 0, std::cos(phi)};
            s.u = phi / (2 * kPi);
            s.v = std::acos(std::fmax(-1.0, std::fmin(1.0, s.normal.y))) / kPi;
            return s;
        }
        const float4 lo = float4_mul_float4x4(float4(float(o.x), float(o.y), float(o.z), 1.0f), boxInverse);
        const float4 ld = float4_mul_float4x4(float4(float(d.x), float(d.y), float(d.z), 0.0f), boxInverse);
        const double os[3] = {lo.x, lo.y, lo.z}, ds[3] = {ld.x, ld.y, ld.z};
        double t0 = 0, t1 = 1e30;
        int axis = -1;
        for (int a = 0; a < 3; ++a) {
            double ta = (-1 - os[a]) / ds[a], tb = (1 - os[a]) / ds[a];
            if (ta > tb) std::swap(ta, tb);
            if (ta > t0) t0 = ta, axis = a;
            t1 = std::min(t1, tb);
        }
        if (t0 > t1 || axis < 0) return s;
        s.object = 2;
        const float sign = ds[axis] > 0 ? -1.0f : 1.0f;
        s.face = axis * 2 + (sign > 0);
        const float3 axes[3] = {float3(1, 0, 0), float3(0, 1, 0), float3(0, 0, 1)};
        s.normal = to_world(axes[axis] * sign);
        s.tangent = to_world(axes[(axis + 1) % 3]);
        return s;
    };
    // Pixels whose four neighbours show the same surface (no silhouette or box edge in reach).
    std::vector<Surface> hits(kW * kH);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) hits[y * kW + x] = cast(x, y);
    std::vector<uint32_t> interior;
    uint32_t covered[3] = {};
    for (uint32_t y = 1; y + 1 < kH; ++y)
        for (uint32_t x = 1; x + 1 < kW; ++x) {
            const Surface& s = hits[y * kW + x];
            bool same = true;
            for (uint32_t n : {y * kW + x - 1, y * kW + x + 1, (y - 1) * kW + x, (y + 1) * kW + x})
                same = same && hits[n].object == s.object && hits[n].face == s.face;
            if (same) interior.push_back(y * kW + x), ++covered[s.object];
        }
    ASSERT_GT(covered[1], 200u);
    ASSERT_GT(covered[2], 100u);

    // Each view's expected linear colour at a pixel (render/debug_views.md).
    auto byte = [](uint32_t word, int k) { return double((word >> (8 * k)) & 0xFFu) / 255.0; };
    auto bytes_of = [&](uint32_t word) { return Vec3{byte(word, 0), byte(word, 1), byte(word, 2)}; };
    auto grey = [](double v) { return Vec3{v, v, v}; };
    // The flat map's texel through the normal-map formula: n_ts = 128 / 255 * 2 - 1 in x and y.
    const double nts = 128.0 / 255.0 * 2.0 - 1.0;
    auto expected = [&](uint32_t view, const Surface& s, const MaterialData& m, uint32_t colour) -> Vec3 {
        const Vec3 n = s.normal, t = s.tangent;
        switch (EDebugView(view)) {
            case EDebugView::UVChecker: {
                // The box's uv is (0, 0): cell (0, 0), white.
                const int i = int(std::floor(8 * s.u)), j = int(std::floor(8 * s.v));
                return ((i + j) & 1) == 0 ? Vec3{1, 1, 1} : grey(0.18);
            }
            case EDebugView::Albedo: return bytes_of(m.albedo);
            case EDebugView::Alpha: return grey(byte(m.albedo, 3));
            case EDebugView::Cutoff: return {0, 1, 0};
            case EDebugView::GeoNormalWS: return dir(n);
            case EDebugView::InvGeoNormalWS: return dir({-n.x, -n.y, -n.z});
            case EDebugView::GeoTangentWS: return dir(t);
            case EDebugView::NormalWS: {
                if (m.normalTexture == kNone) return dir(n);
                const Vec3 b{n.y * t.z - n.z * t.y, n.z * t.x - n.x * t.z, n.x * t.y - n.y * t.x};
                return dir(normalised({nts * (t.x + b.x) + n.x, nts * (t.y + b.y) + n.y, nts * (t.z + b.z) + n.z}));
            }
            case EDebugView::NormalTS: return m.normalTexture == kNone ? Vec3{0.5, 0.5, 1} : dir({nts, nts, 1});
            case EDebugView::AO: return grey(1.0);  // no ARM texture
            case EDebugView::Roughness: return grey(byte(m.surface, 0));
            case EDebugView::Metalness: return grey(byte(m.surface, 1));
            case EDebugView::VertexColor: return bytes_of(colour);
            default: return {1, 0, 1};  // not a view
        }
    };
    // The views and the tolerance on their decoded colour: the normals of the tessellated sphere
    // follow the analytic ones within a level more.
    const double level = 1.0 / 255.0;
    const struct {
        EDebugView view;
        double tolerance;
    } cases[] = {{EDebugView::UVChecker, level},       {EDebugView::Albedo, level},
                 {EDebugView::Alpha, level},           {EDebugView::Cutoff, level},
                 {EDebugView::GeoNormalWS, 2 * level}, {EDebugView::InvGeoNormalWS, 2 * level},
                 {EDebugView::GeoTangentWS, 2 * level}, {EDebugView::NormalWS, 2 * level},
                 {EDebugView::NormalTS, level},        {EDebugView::AO, level},
                 {EDebugView::Roughness, level},       {EDebugView::Metalness, level},
                 {EDebugView::VertexColor, level},     {EDebugView::Count, 0},
                 {EDebugView(1000), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "view " << uint32_t(c.view));
        const std::vector<uint8_t> bytes = view(uint32_t(c.view));
        double worst = 0;
        uint32_t worstPixel = 0;
        for (uint32_t i : interior) {
            const Surface& s = hits[i];
            const uint8_t* p = &bytes[i * 4];
            ASSERT_EQ(p[3], 255);
            if (s.object == 0) {
                ASSERT_EQ(rgb_at(bytes, i % kW, i / kW), 0u) << "background at " << i % kW << ", " << i / kW;
                continue;
            }
            // The mesh's uv follows the analytic one only up to its facets: no checks on cell borders.
            const auto border = [](double t) { return std::fabs(8 * t - std::round(8 * t)) < 0.1; };
            if (c.view == EDebugView::UVChecker && s.object == 1 && (border(s.u) || border(s.v))) continue;
            // A channel's decoded value against the expectation, and the sRGB byte (one level).
            const Vec3 e = expected(uint32_t(c.view), s, materials[s.object - 1], vertexColours[s.object - 1]);
            const double want[3] = {e.x, e.y, e.z};
            for (int k = 0; k < 3; ++k) {
                const double error = std::fabs(linear(p[k]) - want[k]);
                if (error > worst) worst = error, worstPixel = i;
            }
        }
        // Decoding costs up to half an sRGB level, which near 1 is 1.2 linear levels.
        EXPECT_LE(worst, c.tolerance + 1.2 * level)
            << "worst " << worst * 255 << " / 255 at " << worstPixel % kW << ", " << worstPixel / kW;
    }
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

TEST_F(DebugViewServerTest, cutoff_marks_exactly_the_clipped_pixels_and_other_views_drop_them) {
    // Three boxes side by side: clipped (alpha 0.3 < 0.5), kept (alpha 0.8 >= 0.5), and
    // translucent without clipping. A fourth, clipped, box hides nothing behind the first.
    const std::string clip = R"({"albedo_color": [1, 1, 1], "opacity": 0.3, "cutoff": true, "cutoff_value": 0.5})";
    const std::string kept = R"({"albedo_color": [1, 1, 1], "opacity": 0.8, "cutoff": true, "cutoff_value": 0.5})";
    const std::string plain = R"({"albedo_color": [1, 1, 1], "opacity": 0.3})";
    const float3 at[3] = {float3(-1.6f, 1.0f, 0.0f), float3(0.0f, 1.0f, 0.0f), float3(1.6f, 1.0f, 0.0f)};
    const std::string box = mMeshes->define("material_box.obj", padded_mesh_asset(box_mesh(), mMaterial));
    const std::string sphere = mMeshes->define("material_sphere.obj", padded_mesh_asset(sphere_mesh(32, 16), mMaterial));
    const quaternion none = quaternion_identity();
    load({mesh(box, 1, at[0], none, 0.5f, clip), mesh(box, 2, at[1], none, 0.5f, kept),
          mesh(box, 3, at[2], none, 0.5f, plain),
          mesh(sphere, 4, float3(-1.6f, 1.0f, 2.0f), none, 0.6f, R"({"albedo_color": [0.2, 0.6, 0.4]})")});
    const GPUCamera& cam = mServer->renderer().main_camera();
    uint32_t sphereAlbedo = 0;
    for (int k = 0; k < 3; ++k)
        sphereAlbedo |= uint32_t(srgb_byte(((material_of(3).albedo >> (8 * k)) & 0xFFu) / 255.0)) << (8 * k);
    const std::vector<uint8_t> cutoff = view(uint32_t(EDebugView::Cutoff));
    const std::vector<uint8_t> albedo = view(uint32_t(EDebugView::Albedo));
    uint32_t counted[3] = {};
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            int box = -1;
            for (int b = 0; b < 3; ++b)
                if (hits_box(cam, x, y, float4x4_from_trs(at[b], none, float3(0.5f, 0.5f, 0.5f)))) box = b;
            const bool edge = [&] {
                for (int b = 0; b < 3; ++b) {
                    const float4x4 m = float4x4_from_trs(at[b], none, float3(0.5f, 0.5f, 0.5f));
                    const bool here = hits_box(cam, x, y, m);
                    for (auto [dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}})
                        if (hits_box(cam, uint32_t(int(x) + dx), uint32_t(int(y) + dy), m) != here) return true;
                }
                return false;
            }();
            if (box < 0 || edge) continue;
            ++counted[box];
            const uint32_t mark = rgb_at(cutoff, x, y);
            EXPECT_EQ(mark, box == 0 ? 0x0000FFu : 0x00FF00u) << x << ", " << y;
            // Albedo drops the clipped fragments: the sphere behind the clipped box shows through
            // (black where it does not reach), the kept boxes are white.
            const bool behind = box == 0 && hits_sphere(cam, x, y, {-1.6, 1.0, 2.0}, 0.6);
            EXPECT_EQ(rgb_at(albedo, x, y), box != 0 ? 0xFFFFFFu : behind ? sphereAlbedo : 0u) << x << ", " << y;
        }
    for (uint32_t n : counted) EXPECT_GT(n, 30u);
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

// Both on a sparse grid (whole triangles of a few pixels) and on a dense one (more than three
// triangles a pixel: its draws take culled indices, and the views find each survivor's triangle
// through the classification's triangle map).
TEST_F(DebugViewServerTest, meshlet_and_triangle_views_colour_each_visible_id_as_documented) {
    const struct {
        uint32_t nx, ny;
        bool dense;
    } grids[] = {{8, 8, false}, {128, 96, true}};
    for (const auto& g : grids) {
        SCOPED_TRACE(g.nx);
        // nx x ny quads, all facing the camera: 2 nx ny triangles in meshlets of 64.
        const uint32_t nx = g.nx, ny = g.ny;
        const std::string grid = mMeshes->define(g.dense ? "dense.obj" : "grid.obj", padded_mesh_asset(grid_mesh(nx, ny)));
        const float3 at(0.2f, 1.1f, -1.0f);
        const double scale = 1.9;
        load({mesh(grid, 1, at, quaternion_identity(), float(scale))});
        ASSERT_EQ(uint64_t(scene().geometry().instance_count()) * 64 >= 3ull * kW * kH, g.dense);
        const GPUCamera& cam = mServer->renderer().main_camera();
        const std::vector<uint8_t> meshlets = view(uint32_t(EDebugView::Meshlet));
        const std::vector<uint8_t> triangles = view(uint32_t(EDebugView::Triangle));

        // The triangle under each pixel centre, away from every edge (the analytic rasterisation).
        std::set<uint32_t> wantTriangles, wantMeshlets, gotTriangles, gotMeshlets;
        uint32_t checked = 0;
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                gotTriangles.insert(rgb_at(triangles, x, y));
                gotMeshlets.insert(rgb_at(meshlets, x, y));
                uint32_t t;
                double edge;
                if (!grid_triangle(cam, x, y, at, scale, nx, ny, /* turned= */ false, t, edge)) continue;
                wantTriangles.insert(t);
                wantMeshlets.insert(t / 64);
                if (edge < 0.08) continue;
                ++checked;
                EXPECT_EQ(rgb_at(triangles, x, y), id_bytes(t)) << x << ", " << y;  // record t / 64, triangle t % 64
                EXPECT_EQ(rgb_at(meshlets, x, y), id_bytes(t / 64)) << x << ", " << y;
            }
        ASSERT_GT(checked, g.dense ? 400u : 500u);
        // Sparse: as many distinct colours as triangles and meshlets (and the black background).
        if (!g.dense) {
            EXPECT_EQ(wantTriangles.size(), nx * ny * 2);
            EXPECT_EQ(wantMeshlets.size(), 2u);
            EXPECT_EQ(gotTriangles.size(), wantTriangles.size() + 1);
            EXPECT_EQ(gotMeshlets.size(), wantMeshlets.size() + 1);
        }
        mServer->unload_scene();
    }
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

// Two submeshes of one material are one run of draws across the first one's padding: the
// padding's degenerate triangles still count in the draw's primitive numbers, so each triangle of
// the second submesh keeps the id of its own record (meshlet 2 here).
TEST_F(DebugViewServerTest, triangle_ids_hold_across_the_padding_inside_one_draw) {
    const uint32_t nx = 8, ny = 8, split = 70;  // triangles 0-69 in submesh 0, 70-127 in submesh 1
    const Mesh m = grid_mesh(nx, ny);
    const std::string grid = mMeshes->define("two_submeshes.obj", [m](MeshAsset& mesh) {
        copy_vertices(m, mesh);
        auto add = [&](uint32_t first, uint32_t last, uint32_t padded) {
            for (uint32_t k = 3 * first; k < 3 * last; ++k) mesh.mIndices.push_back(m.triangles[k]);
            for (uint32_t k = 3 * (last - first); k < 3 * padded; ++k) mesh.mIndices.push_back(0u);
        };
        add(0, split, 128);
        add(split, nx * ny * 2, 64);
        mesh.mSubmeshes.push_back(SubmeshRange{0, 128, 128});
        mesh.mSubmeshes.push_back(SubmeshRange{128, 192, 64});
        mesh.mMaterials.push_back(0);
        mesh.mMaterials.push_back(0);
    });
    const float3 at(0.2f, 1.1f, -1.0f);
    const double scale = 1.9;
    load({mesh(grid, 1, at, quaternion_identity(), float(scale))});
    // The three meshlets make one run: one entity, one material.
    const auto& instances = scene().geometry().instances();
    ASSERT_EQ(instances.size(), 3u);
    ASSERT_EQ(instances[0].materialIndex, instances[2].materialIndex);
    const GPUCamera& cam = mServer->renderer().main_camera();
    const std::vector<uint8_t> triangles = view(uint32_t(EDebugView::Triangle));
    uint32_t checked[2] = {};
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            uint32_t t;
            double edge;
            if (!grid_triangle(cam, x, y, at, scale, nx, ny, /* turned= */ false, t, edge) || edge < 0.08) continue;
            ++checked[t >= split];
            // Triangle t of submesh 1 is triangle t - 70 of meshlet 2.
            EXPECT_EQ(rgb_at(triangles, x, y), id_bytes(t < split ? t : 128 + t - split)) << x << ", " << y;
        }
    ASSERT_GT(checked[0], 200u);
    ASSERT_GT(checked[1], 200u);
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

// The channel views draw without culling: a single-sided grid turned away from the camera still
// shows, each pixel with the id of the triangle behind it (the meshlet culling of the forward
// draws, which leaves out meshlets facing away, does not apply here).
TEST_F(DebugViewServerTest, a_grid_turned_away_shows_its_back_faces_in_the_channel_views) {
    const uint32_t nx = 8, ny = 8;
    const std::string grid = mMeshes->define("grid.obj", padded_mesh_asset(grid_mesh(nx, ny)));
    const float3 at(-0.1f, 0.9f, -1.0f);
    const double scale = 1.9;
    load({mesh(grid, 1, at, quaternion_rotation_y(kPi), float(scale))});
    const GPUCamera& cam = mServer->renderer().main_camera();
    const std::vector<uint8_t> triangles = view(uint32_t(EDebugView::Triangle));
    uint32_t checked = 0;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            uint32_t t;
            double edge;
            if (!grid_triangle(cam, x, y, at, scale, nx, ny, /* turned= */ true, t, edge) || edge < 0.08) continue;
            ++checked;
            EXPECT_EQ(rgb_at(triangles, x, y), id_bytes(t)) << x << ", " << y;
        }
    ASSERT_GT(checked, 500u);
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

// ---- Overdraw ----

// Quads (1 x 1 grids) at `at` with scale 0.8; `facing` false turns one around (its back faces the
// camera). The expected count per pixel comes from the same planes.
struct Quad {
    float3 at;
    bool facing = true;
};

class OverdrawServerTest : public DebugViewServerTest {
protected:
    void SetUp() override {
        DebugViewServerTest::SetUp();
        mQuad = mMeshes->define("quad.obj", padded_mesh_asset(grid_mesh(1, 1)));
    }
    void load_quads(const std::vector<Quad>& quads) {
        std::vector<std::string> instances;
        for (const Quad& q : quads)
            instances.push_back(mesh(mQuad, uint32_t(instances.size() + 1), q.at,
                                     q.facing ? quaternion_identity() : quaternion_rotation_y(kPi), kScale));
        load(instances);
    }
    // The ramp level the quads predict at pixel (x, y) of the main camera; -1 near an edge.
    int expected_level(const std::vector<Quad>& quads, uint32_t x, uint32_t y) {
        const GPUCamera& cam = mServer->renderer().main_camera();
        int count = 0;
        for (const Quad& q : quads) {
            double ox, oy;
            if (!grid_point(cam, x, y, q.at, kScale, ox, oy)) continue;
            const double margin = std::fmin(1 - std::fabs(ox), 0.5 - std::fabs(oy));
            if (std::fabs(margin) < 0.04) return -1;
            count += margin > 0 && q.facing;
        }
        return std::min(count, 8);
    }
    // Compares the camera's region with the ramp's bytes and the rest with opaque black.
    void expect_ramp(const std::vector<uint8_t>& bytes, const std::vector<Quad>& quads, uint32_t w, uint32_t h,
                     std::map<int, uint32_t>& seen) {
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                ASSERT_EQ(bytes[(y * kW + x) * 4 + 3], 255);
                if (x >= w || y >= h) {
                    ASSERT_EQ(rgb_at(bytes, x, y), 0u) << "outside the camera at " << x << ", " << y;
                    continue;
                }
                const int level = expected_level(quads, x, y);
                if (level < 0) continue;
                ++seen[level];
                const Ramp& r = kOverdrawRamp[level];
                EXPECT_EQ(rgb_at(bytes, x, y), uint32_t(r.r | r.g << 8 | r.b << 16))
                    << x << ", " << y << ": level " << level;
            }
    }

    static constexpr float kScale = 0.8f;
    std::string mQuad;
};

TEST_F(OverdrawServerTest, overlapping_quads_read_back_as_the_ramp_of_their_counts_in_any_order) {
    // Three quads overlapping in a staircase (1, 2 and 3 deep), at different depths, the nearest
    // drawn first; a fourth in front of them all, turned away, counts nothing.
    const std::vector<Quad> quads = {{float3(0.3f, 1.15f, 0.0f)},
                                     {float3(-0.1f, 1.0f, 0.5f)},
                                     {float3(-0.5f, 0.85f, 1.0f)},
                                     {float3(0.2f, 1.0f, -1.0f), false}};
    load_quads(quads);
    const std::vector<uint8_t> image = view(kOverdrawView);
    std::map<int, uint32_t> seen;
    expect_ramp(image, quads, kW, kH, seen);
    for (int level : {0, 1, 2, 3}) EXPECT_GT(seen[level], 20u) << "level " << level;

    // The counts do not depend on the order the quads are drawn in.
    load_quads({quads.rbegin(), quads.rend()});
    EXPECT_EQ(view(kOverdrawView), image);

    // Eleven copies of one quad: the ramp saturates at its last level.
    const std::vector<Quad> stack(11, Quad{float3(0.0f, 1.0f, 0.0f)});
    load_quads(stack);
    seen.clear();
    expect_ramp(view(kOverdrawView), stack, kW, kH, seen);
    EXPECT_GT(seen[8], 100u);
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

TEST_F(OverdrawServerTest, a_smaller_camera_fills_only_its_region_in_both_paths) {
    const std::vector<Quad> quads = {{float3(0.2f, 1.1f, 0.0f)}, {float3(-0.2f, 0.9f, 0.3f)}};
    load_quads(quads);
    GPUCamera& main = mServer->renderer().main_camera();
    const uint32_t w = kW / 2 + 3, h = kH / 2 + 1;  // neither a multiple of the 8 x 8 tiles
    main.set_resolution(w, h);
    main.update_matrices();
    std::map<int, uint32_t> seen;
    expect_ramp(view(kOverdrawView), quads, w, h, seen);
    EXPECT_GT(seen[1], 10u);
    EXPECT_GT(seen[2], 10u);
    // The channel path: the quads' normal (0, 0, -1) inside the region, black outside it.
    const std::vector<uint8_t> normals = view(uint32_t(EDebugView::GeoNormalWS));
    uint32_t drawn = 0;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            const uint32_t rgb = rgb_at(normals, x, y);
            if (x >= w || y >= h) EXPECT_EQ(rgb, 0u) << x << ", " << y;
            // dir(0, 0, -1) = (0.5, 0.5, 0): byte 188, or 187 within the sRGB encoding's allowed error.
            else if (expected_level(quads, x, y) > 0) drawn += rgb == (188u | 188u << 8) || rgb == (187u | 187u << 8);
        }
    EXPECT_GT(drawn, 20u);
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

TEST_F(OverdrawServerTest, switching_views_between_frames_gives_each_view_its_own_image) {
    load_quads({{float3(0.3f, 1.2f, 0.0f)}, {float3(-0.3f, 0.9f, 0.5f)}});
    const std::vector<uint8_t> normals = view(uint32_t(EDebugView::GeoNormalWS));
    const std::vector<uint8_t> overdraw = view(kOverdrawView);
    const std::vector<uint8_t> uv = view(uint32_t(EDebugView::UVChecker));
    EXPECT_NE(normals, overdraw);
    EXPECT_NE(normals, uv);
    EXPECT_EQ(view(uint32_t(EDebugView::GeoNormalWS)), normals);
    EXPECT_EQ(view(kOverdrawView), overdraw);
    for (const std::string& line : problems()) ADD_FAILURE() << line;
}

TEST_F(DebugViewServerTest, a_scene_without_instances_is_opaque_black_in_every_path) {
    load({});
    std::vector<uint8_t> black(kW * kH * 4, 0);
    for (size_t i = 3; i < black.size(); i += 4) black[i] = 255;
    for (uint32_t v : {uint32_t(EDebugView::Albedo), kOverdrawView, uint32_t(EDebugView::Count)}) {
        EXPECT_EQ(view(v), black) << "view " << v;
    }
    EXPECT_TRUE(problems().empty());
}

}  // namespace
}  // namespace qel
