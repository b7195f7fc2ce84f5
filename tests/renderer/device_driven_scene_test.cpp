// Scenes driven from shared buffers through the rendering server, end to end: a loaded scene,
// plain exportable buffers standing in for the ones another program writes, bind_interop_buffers,
// one frame (the interop passes at PreRender, then the deformation schedule and the rebuild of
// the dynamic BLASes and the TLAS), then trace_ray and pick_pixel against what the GPU holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asset_system/db/scene_instance.h"
#include "core/math.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/gpu_test.h"
#include "renderer/rendering_server.h"
#include "support/scene_meshes.h"
#include "support/server_test.h"

namespace qel {
namespace {

constexpr uint32_t kWidth = 160, kHeight = 120;

// Where `camera` placed at `position` puts world point p, in continuous pixel coordinates (the
// centre of pixel (x, y) at (x + 0.5, y + 0.5), row 0 at the top), by the shared camera frame.
float2 project(const GPUCamera& camera, const float3& position, const float3& p) {
    GPUCamera placed = camera;
    placed.position = position;
    const float3 s = camera_project(placed, p);
    return {s.x, s.y};
}

// Pixel bounds (first and last column, first and last row) of a set of pixels.
struct PixelBounds {
    int x0 = INT_MAX, x1 = INT_MIN, y0 = INT_MAX, y1 = INT_MIN;
    void add(int x, int y) {
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
};

// The unlit geometry of these scenes (no light, no environment) renders black, the sky does not:
// whether pixel (x, y) of the packed RGB8 image shows geometry.
bool geometry_at(const std::vector<uint8_t>& rgb, int x, int y) {
    const uint8_t* p = &rgb[(size_t(y) * kWidth + size_t(x)) * 3];
    return std::max({p[0], p[1], p[2]}) < 16;
}

PixelBounds geometry_bounds(const std::vector<uint8_t>& rgb) {
    PixelBounds b;
    for (int y = 0; y < int(kHeight); ++y)
        for (int x = 0; x < int(kWidth); ++x)
            if (geometry_at(rgb, x, y)) b.add(x, y);
    return b;
}

// The pixels whose centres the projection of an axis-aligned box (centre c, half size 0.5) covers.
PixelBounds expected_box_bounds(const GPUCamera& camera, const float3& position, const float3& c) {
    float2 lo(FLT_MAX, FLT_MAX), hi(-FLT_MAX, -FLT_MAX);
    for (uint32_t i = 0; i < 8; ++i) {
        const float2 s = project(camera, position, c + float3(i & 1 ? 0.5f : -0.5f, i & 2 ? 0.5f : -0.5f, i & 4 ? 0.5f : -0.5f));
        lo = float2(std::min(lo.x, s.x), std::min(lo.y, s.y));
        hi = float2(std::max(hi.x, s.x), std::max(hi.y, s.y));
    }
    PixelBounds b;
    b.add(int(std::ceil(lo.x - 0.5f)), int(std::ceil(lo.y - 0.5f)));
    b.add(int(std::floor(hi.x - 0.5f)), int(std::floor(hi.y - 0.5f)));
    return b;
}

void expect_bounds_near(const PixelBounds& actual, const PixelBounds& expected, int tolerance) {
    EXPECT_NEAR(actual.x0, expected.x0, tolerance);
    EXPECT_NEAR(actual.x1, expected.x1, tolerance);
    EXPECT_NEAR(actual.y0, expected.y0, tolerance);
    EXPECT_NEAR(actual.y1, expected.y1, tolerance);
}

class DeviceDrivenSceneTest : public test::ServerTest {
protected:
    void SetUp() override {
        test::ServerTest::SetUp();
        mServer = allocator_new<RenderingServer>(heap(), heap());
        ASSERT_TRUE(mServer->startup({kWidth, kHeight, QEL_ASSETS_DIR, component_flags(), 0, 0}));
        mMeshes = std::make_unique<test::SceneMeshes>();
        // A unit box centred on its origin: 12 triangles, padded with zero triangles to a meshlet.
        // Each face (a, b, c, d) is the triangles (a, b, c), (b, d, c), counter-clockwise about its
        // outward normal, so that the rasteriser's back-face culling keeps the faces turned to a
        // camera.
        mMeshes->define("box.obj", [](MeshAsset& mesh) {
            mesh.mVertices.resize(8);
            for (uint32_t i = 0; i < 8; ++i) {
                mesh.mVertices[i].set_position({i & 1 ? 0.5f : -0.5f, i & 2 ? 0.5f : -0.5f, i & 4 ? 0.5f : -0.5f});
            }
            const uint32_t faces[6][4] = {{0, 2, 1, 3}, {4, 5, 6, 7}, {0, 1, 4, 5}, {2, 6, 3, 7}, {0, 4, 2, 6}, {1, 3, 5, 7}};
            for (const auto& f : faces) {
                for (uint32_t c : {f[0], f[1], f[2], f[1], f[3], f[2]}) mesh.mIndices.push_back(c);
            }
            mesh.mIndices.resize(64 * 3);
            mesh.mSubmeshes.push_back(SubmeshRange{0, 64, 64});
            mesh.mMaterials.push_back(0);
        });
        mLog.take();
        mCmdb = GraphicsAPI::create_command_buffer(mServer->device(), EQueueType::Graphics);
        mColor = buffer(nullptr, ((kWidth * kHeight + 3) / 4) * 12);
    }
    void TearDown() override {
        for (GraphicsBuffer* b : mOwned) GraphicsAPI::destroy_buffer(b);
        if (mCmdb != nullptr) GraphicsAPI::destroy_command_buffer(mCmdb);
        mMeshes.reset();
        mServer->shutdown();
        allocator_delete(heap(), mServer);
        test::ServerTest::TearDown();
    }
    virtual uint8_t component_flags() const { return uint8_t(ERenderingServerComponent::Interop); }
    // Every logged line but Info, warnings included (the reference checks warn).
    std::vector<std::string> problems() {
        std::vector<std::string> out;
        for (const std::string& line : mLog.take())
            if (line.rfind("[INFO]", 0) != 0) out.push_back(line);
        return out;
    }

    // A plain exportable GPU buffer holding `size` bytes of `data` (zeros when null).
    GraphicsBuffer* buffer(const void* data, uint64_t size) {
        GraphicsBuffer* b = GraphicsAPI::create_buffer(mServer->device(), size, 4, EBufferType::GPU,
                                                       EBufferFlags::Exportable, "shared");
        mOwned.push_back(b);
        std::vector<uint8_t> zeros;
        if (data == nullptr) {
            zeros.assign(size, 0);
            data = zeros.data();
        }
        GraphicsBuffer* upload =
            GraphicsAPI::create_buffer(mServer->device(), size, 4, EBufferType::Upload, EBufferFlags::None, "upload");
        GraphicsAPI::set_buffer_data(upload, data, size, 0);
        test::run_on(mServer->renderer().command_queue(), mCmdb,
                     [&](CommandBuffer* c) { GraphicsAPI::cmdb_copy_buffer(c, upload, 0, b, 0, size); });
        GraphicsAPI::destroy_buffer(upload);
        return b;
    }
    template <typename T>
    GraphicsBuffer* array(const std::vector<T>& values) {
        return buffer(values.data(), values.size() * sizeof(T));
    }
    template <typename T>
    std::vector<T> read(GraphicsBuffer* b, size_t count) {
        GraphicsBuffer* rb = GraphicsAPI::create_buffer(mServer->device(), count * sizeof(T), 4, EBufferType::Readback,
                                                        EBufferFlags::None, "rb");
        test::run_on(mServer->renderer().command_queue(), mCmdb,
                     [&](CommandBuffer* c) { GraphicsAPI::cmdb_copy_buffer(c, b, 0, rb, 0, count * sizeof(T)); });
        std::vector<uint8_t> bytes = test::read_host_buffer(rb, count * sizeof(T));
        GraphicsAPI::destroy_buffer(rb);
        std::vector<T> out(count);
        std::memcpy(out.data(), bytes.data(), bytes.size());
        return out;
    }
    void load(const std::string& json) {
        ASSERT_TRUE(mServer->load_scene(mMeshes->write("scene.json", json).c_str()));
    }
    void frame() { mServer->render(kMainCameraIndex); }
    // Shared buffers with only the colour buffer set: the rendered image, packed RGB8.
    BridgeSceneBuffers color_buffer() {
        BridgeSceneBuffers shared;
        shared.colorBuffer = mColor;
        shared.colorBufferSize = ((kWidth * kHeight + 3) / 4) * 12;
        return shared;
    }
    std::vector<uint8_t> image() { return read<uint8_t>(mColor, size_t(kWidth) * kHeight * 3); }

    // Loads a scene of one dynamic mesh `name` (`uuid`): a grid of (columns + 1) x (rows + 1)
    // vertices (row-major, columns inner) at position(u, v) with uv (u, v), u = column / columns,
    // v = row / rows, two triangles a cell, (v00, v01, v10) and (v10, v01, v11). Binds the grid as
    // deformable slot 0 of one environment and returns the positions.
    std::vector<float3> bind_deformed_grid(uint64_t uuid, const char* name, uint32_t columns, uint32_t rows,
                                           const std::function<float3(float, float)>& position) {
        const uint32_t vertexCount = (columns + 1) * (rows + 1), triangleCount = columns * rows * 2;
        load(R"({"version": 1, "asset_root_path": "", "instance_array": [{"uuid": )" + std::to_string(uuid) +
             R"(, "name": ")" + name + R"(", "instance_type": "dynamic_mesh", "num_vertices": )" +
             std::to_string(vertexCount) + R"(, "num_triangles": )" + std::to_string(triangleCount) + "}]}");
        problems();
        std::vector<float3> positions;
        std::vector<float2> uvs;
        for (uint32_t r = 0; r <= rows; ++r) {
            for (uint32_t c = 0; c <= columns; ++c) {
                const float u = float(c) / float(columns), v = float(r) / float(rows);
                positions.push_back(position(u, v));
                uvs.push_back({u, v});
            }
        }
        std::vector<uint3> triangles;
        for (uint32_t r = 0; r < rows; ++r) {
            for (uint32_t c = 0; c < columns; ++c) {
                const uint32_t v00 = r * (columns + 1) + c, v10 = v00 + 1, v01 = v00 + columns + 1, v11 = v01 + 1;
                triangles.push_back({v00, v01, v10});
                triangles.push_back({v10, v01, v11});
            }
        }
        BridgeSceneBuffers shared = color_buffer();
        shared.numDeformObjects = 1;
        shared.numDeformVertices = vertexCount;
        shared.numDeformTriangles = triangleCount;
        shared.deformVertexPositionBuffer = array(positions);
        shared.deformVertexUVsBuffer = array(uvs);
        shared.deformTriangleIndicesBuffer = array(triangles);
        Vector<SceneReference> references(heap());
        references.push_back({uuid, intern_string(name)});
        mServer->bind_interop_buffers(shared, references);
        return positions;
    }

    // The box of box.obj, driven by rigid slot 0 with one pose per environment.
    void bind_rigid_box(const std::vector<float3>& positions) {
        BridgeSceneBuffers shared = color_buffer();
        shared.numEnvs = uint32_t(positions.size());
        shared.numRigidGeom = 1;
        shared.rigidPositionBuffer = array(positions);
        shared.rigidRotationBuffer = array(std::vector<quaternion>(positions.size(), quaternion_identity()));
        Vector<SceneReference> references(heap());
        references.push_back({2, intern_string("box")});
        mServer->bind_interop_buffers(shared, references);
    }

    std::unique_ptr<test::SceneMeshes> mMeshes;
    RenderingServer* mServer = nullptr;
    CommandBuffer* mCmdb = nullptr;
    GraphicsBuffer* mColor = nullptr;
    std::vector<GraphicsBuffer*> mOwned;
};

// A ground quad (a dynamic mesh at height h, its corners from the shared buffers) and a box
// driven as a rigid body in two environments: after a frame, a ray straight down hits the ground
// at (x, h, z) with the ground's reference, and the box where its environment's pose put it; a
// pixel at the image centre of the main camera picks the box; the active triangle count hides the
// ground's second triangle.
TEST_F(DeviceDrivenSceneTest, rigid_and_deformable_slots_move_what_rays_hit) {
    const float h = 0.25f;
    load(R"({"version": 1, "asset_root_path": "", "instance_array": [
        {"uuid": 2, "name": "box", "instance_type": "mesh", "uri": "box.obj", "position": [0, 1, 0]},
        {"uuid": 1, "name": "ground", "instance_type": "dynamic_mesh", "num_vertices": 4, "num_triangles": 2,
         "position": [0, )" + std::to_string(h) + R"(, 0]}]})");
    problems();
    const std::vector<float3> rigidPositions = {{0, 1, 0}, {3, 1, 2}};
    const std::vector<quaternion> rigidRotations = {quaternion_identity(), quaternion_identity()};
    const std::vector<float3> corners = {{-4, 0, -4}, {4, 0, -4}, {-4, 0, 4}, {4, 0, 4},
                                         {-4, 0, -4}, {4, 0, -4}, {-4, 0, 4}, {4, 0, 4}};
    const std::vector<float2> uvs = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    const std::vector<uint3> triangles = {{0, 2, 1}, {1, 2, 3}, {0, 2, 1}, {1, 2, 3}};
    BridgeSceneBuffers shared = color_buffer();
    shared.numEnvs = 2;
    shared.numRigidGeom = 1;
    shared.rigidPositionBuffer = array(rigidPositions);
    shared.rigidRotationBuffer = array(rigidRotations);
    shared.numDeformObjects = 1;
    shared.deformEntityOffset = 1;
    shared.numDeformVertices = 4;
    shared.numDeformTriangles = 2;
    shared.deformVertexPositionBuffer = array(corners);
    shared.deformVertexUVsBuffer = array(uvs);
    shared.deformTriangleIndicesBuffer = array(triangles);
    Vector<SceneReference> references(heap());
    references.push_back({2, intern_string("box")});
    references.push_back({1, intern_string("ground")});
    mServer->bind_interop_buffers(shared, references);
    EXPECT_EQ(problems(), std::vector<std::string>{});
    float3 position;
    SceneReference reference;
    // Before any frame: the main camera's record is uploaded for the query, the box stands where
    // the scene put it.
    ASSERT_TRUE(mServer->pick_pixel(kMainCameraIndex, uint2(kWidth / 2, kHeight / 2), position, reference));
    EXPECT_EQ(reference.targetUUID, 2u);
    EXPECT_LT(position.z, 0.0f);
    frame();

    ASSERT_TRUE(mServer->trace_ray(float3(-2.0f, 10.0f, 1.5f), float3(0, -1, 0), float2(0, 100), position, reference));
    EXPECT_NEAR(position.x, -2.0f, 1e-4f);
    EXPECT_NEAR(position.y, h, 1e-4f);
    EXPECT_NEAR(position.z, 1.5f, 1e-4f);
    EXPECT_EQ(reference.targetUUID, 1u);
    EXPECT_EQ(reference.nodeName, intern_string("ground"));
    // The box at environment 0's pose.
    ASSERT_TRUE(mServer->trace_ray(float3(0, 10, 0), float3(0, -1, 0), float2(0, 100), position, reference));
    EXPECT_EQ(reference.targetUUID, 2u);
    const float top0 = position.y;
    EXPECT_GT(top0, 1.0f);
    ASSERT_TRUE(mServer->pick_pixel(kMainCameraIndex, uint2(kWidth / 2, kHeight / 2), position, reference));
    EXPECT_EQ(reference.targetUUID, 2u);

    // Environment 1: the box moved by (3, 0, 2); its old place shows the ground.
    mServer->interop_transform().set_current_env(1);
    mServer->interop_transform().mark_dirty();
    frame();
    ASSERT_TRUE(mServer->trace_ray(float3(3, 10, 2), float3(0, -1, 0), float2(0, 100), position, reference));
    EXPECT_EQ(reference.targetUUID, 2u);
    EXPECT_NEAR(position.y, top0, 1e-4f);
    ASSERT_TRUE(mServer->trace_ray(float3(0, 10, 0), float3(0, -1, 0), float2(0, 100), position, reference));
    EXPECT_EQ(reference.targetUUID, 1u);

    // One active triangle: the second (x + z > 0 side) is gone.
    const uint32_t ground = mServer->interop_transform().entity_instance(1);
    mServer->renderer().rendering_scene().geometry().entity(ground).activeTriangleCount = 1;
    mServer->interop_transform().mark_dirty();
    frame();
    EXPECT_TRUE(mServer->trace_ray(float3(-2, 10, -2), float3(0, -1, 0), float2(0, 100), position, reference));
    EXPECT_FALSE(mServer->trace_ray(float3(2, 10, 2), float3(0, -1, 0), float2(0, 100), position, reference));
    EXPECT_EQ(position.x, FLT_MAX);
}

// A 11 x 11 grid of a dynamic mesh deformed by y = a sin(k x) through the shared buffers: after one
// frame the normals and tangents in "Vertices" (written by the schedule passes) follow the
// analytic surface, and rays straight down hit the deformed surface at the grid points.
TEST_F(DeviceDrivenSceneTest, a_sine_deformed_plane_is_shaded_and_hit_where_it_moved) {
    const uint32_t n = 10;
    const float a = 0.1f, k = 3.14159265f;
    const std::vector<float3> positions = bind_deformed_grid(
        7, "cloth", n, n, [&](float u, float v) { return float3(u, a * std::sin(k * u), v); });
    EXPECT_EQ(problems(), std::vector<std::string>{});
    frame();

    RenderingScene& scene = mServer->renderer().rendering_scene();
    const uint32_t first = scene.geometry().entity(0).firstVertexBlock * 128;
    const std::vector<MeshVertex> vertices = read<MeshVertex>(scene.geometry().vertex_buffer(), scene.geometry().vertex_count());
    for (uint32_t z = 1; z < n; ++z) {
        for (uint32_t x = 1; x < n; ++x) {
            const uint32_t i = z * (n + 1) + x;
            const float fx = float(x) / float(n);
            const float slope = a * k * std::cos(k * fx);
            const MeshVertex& v = vertices[first + i];
            EXPECT_EQ(v.mPosition.y, positions[i].y) << i;
            EXPECT_LT(float3_length(v.mNormal - float3_normalize(float3(-slope, 1, 0))), 5e-3f) << i;
            EXPECT_LT(float3_length(v.mTangent - float3_normalize(float3(1, slope, 0))), 5e-3f) << i;
        }
    }
    for (const uint32_t x : {1u, 3u, 5u, 8u}) {
        const float fx = float(x) / float(n);
        float3 position;
        SceneReference reference;
        ASSERT_TRUE(mServer->trace_ray(float3(fx, 5, 0.5f), float3(0, -1, 0), float2(0, 10), position, reference));
        EXPECT_NEAR(position.y, a * std::sin(k * fx), 1e-4f) << x;
        EXPECT_EQ(reference.targetUUID, 7u);
    }
}

// Rendered images (Forward, main camera from (0, 1, -5) towards +z) of three environments: the box
// at the centre, moved aside, and at the centre again: different poses give different images,
// equal poses identical ones.
TEST_F(DeviceDrivenSceneTest, environments_with_different_poses_render_different_images) {
    load(R"({"version": 1, "asset_root_path": "", "instance_array": [
        {"uuid": 2, "name": "box", "instance_type": "mesh", "uri": "box.obj", "position": [0, 1, 0]}]})");
    bind_rigid_box({{0, 1, 0}, {3, 1, 0}, {0, 1, 0}});
    problems();
    std::vector<std::vector<uint8_t>> images;
    for (uint32_t e = 0; e < 3; ++e) {
        mServer->interop_transform().set_current_env(e);
        mServer->interop_transform().mark_dirty();
        frame();
        images.push_back(read<uint8_t>(mColor, size_t(kWidth) * kHeight * 3));
    }
    EXPECT_NE(images[0], images[1]);
    EXPECT_EQ(images[0], images[2]);
}

// The rigid pose in the raster image: per environment, the box's silhouette in the read-back
// image (Forward, main camera at (0, 1, -5) looking along +z) covers the pixels the camera
// projects the posed box onto, within a pixel; the image centre shows the box only where a pose
// keeps it there.
TEST_F(DeviceDrivenSceneTest, a_rigid_pose_moves_the_box_in_the_raster_image) {
    load(R"({"version": 1, "asset_root_path": "", "instance_array": [
        {"uuid": 2, "name": "box", "instance_type": "mesh", "uri": "box.obj", "position": [0, 1, 0]}]})");
    const std::vector<float3> poses = {{0, 1, 0}, {1, 1, 0}, {-1.25f, 1.5f, 0.5f}};
    bind_rigid_box(poses);
    EXPECT_EQ(problems(), std::vector<std::string>{});
    const GPUCamera& camera = mServer->renderer().main_camera();
    ASSERT_TRUE(camera.position.x == 0 && camera.position.y == 1 && camera.position.z == -5);
    ASSERT_TRUE(camera.resolution().x == kWidth && camera.resolution().y == kHeight);
    const struct {
        uint32_t env;
        bool boxAtCentre;
    } cases[] = {{0, true}, {1, false}, {2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        mServer->interop_transform().set_current_env(c.env);
        mServer->interop_transform().mark_dirty();
        frame();
        const std::vector<uint8_t> rgb = image();
        expect_bounds_near(geometry_bounds(rgb), expected_box_bounds(camera, camera.position, poses[c.env]), 1);
        EXPECT_EQ(geometry_at(rgb, kWidth / 2, kHeight / 2), c.boxAtCentre);
    }
}

// The camera pass in the raster image: a scene camera whose pose comes from the shared buffers
// (moved sideways, up and forward per environment) sees the box where that pose projects it.
TEST_F(DeviceDrivenSceneTest, the_camera_pass_moves_the_view_in_the_raster_image) {
    load(R"({"version": 1, "asset_root_path": "", "instance_array": [
        {"uuid": 2, "name": "box", "instance_type": "mesh", "uri": "box.obj", "position": [0, 1, 0]}],
        "camera_array": [{"uuid": 5, "position": [0, 1, -5], "resolution": [160, 120]}]})");
    const std::vector<float3> positions = {{0, 1, -5}, {-1, 1, -5}, {0.75f, 0.5f, -4}};
    BridgeSceneBuffers shared = color_buffer();
    shared.numEnvs = uint32_t(positions.size());
    shared.numCameras = 1;
    shared.cameraPositionBuffer = array(positions);
    shared.cameraRotationBuffer = array(std::vector<quaternion>(positions.size(), quaternion_identity()));
    mServer->bind_interop_buffers(shared, Vector<SceneReference>(heap()));
    EXPECT_EQ(problems(), std::vector<std::string>{});
    ASSERT_EQ(mServer->renderer().camera_set().count(), 1u);
    const GPUCamera camera = mServer->renderer().camera_set().camera(0);
    std::vector<PixelBounds> seen, expected;
    for (uint32_t e = 0; e < positions.size(); ++e) {
        SCOPED_TRACE(e);
        mServer->interop_transform().set_current_env(e);
        mServer->interop_transform().mark_dirty();
        ASSERT_TRUE(mServer->render(0));
        seen.push_back(geometry_bounds(image()));
        expected.push_back(expected_box_bounds(camera, positions[e], float3(0, 1, 0)));
        expect_bounds_near(seen.back(), expected.back(), 1);
    }
    // Moving the camera one unit sideways moves both edges of the box the other way, each by the
    // projected unit at the depth of the corner that makes it.
    const float shift = project(camera, positions[1], float3(0, 1, 0)).x - project(camera, positions[0], float3(0, 1, 0)).x;
    EXPECT_GT(std::fabs(shift), 10.0f);
    EXPECT_NEAR(float(seen[1].x0 - seen[0].x0), float(expected[1].x0 - expected[0].x0), 1.5f);
    EXPECT_NEAR(float(seen[1].x1 - seen[0].x1), float(expected[1].x1 - expected[0].x1), 1.5f);
    EXPECT_GT((seen[1].x0 - seen[0].x0) * shift, 0.0f);
}

// A vertical sheet (x in [-1, 1], z = 0, facing the camera) whose vertices are moved by
// y += a sin(k (x + 1)) through the shared buffers: in the raster image each column's top and
// bottom edges lie where the camera projects the analytic curve, within a pixel.
TEST_F(DeviceDrivenSceneTest, a_sine_deformed_sheet_has_the_analytic_silhouette_in_the_raster_image) {
    const uint32_t columns = 40, rows = 4;
    const float a = 0.3f, k = 3.14159265f;
    const auto offset = [&](float x) { return a * std::sin(k * (x + 1.0f)); };
    // Counter-clockwise about -z, the side facing the camera.
    bind_deformed_grid(7, "sheet", columns, rows, [&](float u, float v) {
        const float x = -1.0f + 2.0f * u;
        return float3(x, 0.5f + v + offset(x), 0.0f);
    });
    EXPECT_EQ(problems(), std::vector<std::string>{});
    frame();
    const std::vector<uint8_t> rgb = image();

    const GPUCamera& camera = mServer->renderer().main_camera();
    const float3 eye = camera.position;
    const float endA = project(camera, eye, float3(-1, 1, 0)).x, endB = project(camera, eye, float3(1, 1, 0)).x;
    const int left = int(std::ceil(std::min(endA, endB)));
    const int right = int(std::floor(std::max(endA, endB))) - 1;
    ASSERT_GT(right - left, 30);
    float lowestTop = FLT_MAX, highestTop = -FLT_MAX;
    for (int x = left + 1; x < right; ++x) {
        SCOPED_TRACE(x);
        // The world x the column's centre ray meets on the sheet's plane z = 0.
        const float3 d = camera_pixel_direction(camera, float2(float(x) + 0.5f, 0.0f));
        const float wx = eye.x + d.x * (0.0f - eye.z) / d.z;
        const float top = project(camera, eye, float3(wx, 1.5f + offset(wx), 0)).y;
        const float bottom = project(camera, eye, float3(wx, 0.5f + offset(wx), 0)).y;
        lowestTop = std::min(lowestTop, top), highestTop = std::max(highestTop, top);
        int first = -1, last = -1;
        for (int y = 0; y < int(kHeight); ++y) {
            if (!geometry_at(rgb, x, y)) continue;
            if (first < 0) first = y;
            last = y;
        }
        ASSERT_GE(first, 0);
        EXPECT_NEAR(float(first), top - 0.5f, 1.0f);
        EXPECT_NEAR(float(last), bottom - 0.5f, 1.0f);
    }
    // The wave is many pixels tall: a flat sheet would fail the edges above.
    EXPECT_GT(highestTop - lowestTop, 8.0f);
}

// Without a scene: pick_pixel and trace_ray (valid inputs or not) return false with the position
// at FLT_MAX and the empty reference; bind_interop_buffers reports and binds nothing.
TEST_F(DeviceDrivenSceneTest, queries_and_binding_without_a_scene_are_refused) {
    float3 position(1, 2, 3);
    SceneReference reference{5, 6};
    EXPECT_FALSE(mServer->pick_pixel(kMainCameraIndex, uint2(1, 1), position, reference));
    EXPECT_EQ(position.x, FLT_MAX);
    EXPECT_EQ(position.z, FLT_MAX);
    EXPECT_EQ(reference.targetUUID, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(reference.nodeName, 0u);
    reference = {5, 6};
    EXPECT_FALSE(mServer->trace_ray(float3(0, 1, 0), float3(0, -1, 0), float2(0, 10), position, reference));
    EXPECT_EQ(position.y, FLT_MAX);
    EXPECT_EQ(reference.targetUUID, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_FALSE(mServer->trace_ray(float3(0, 1, 0), float3(0, 0, 0), float2(0, 10), position, reference));

    Vector<SceneReference> references(heap());
    references.push_back({1, 0});
    BridgeSceneBuffers buffers;
    buffers.numRigidGeom = 1;
    mServer->bind_interop_buffers(buffers, references);
    EXPECT_EQ(problems(), std::vector<std::string>{"[ERROR][QEL][ASSERT_FAILURE] RenderingServer: The scene instance was nullptr."});
    EXPECT_EQ(mServer->interop_transform().reference_count(), 0u);
}

// A scene of a camera only has no TLAS: queries miss without recording anything.
TEST_F(DeviceDrivenSceneTest, a_scene_without_a_tlas_misses) {
    load(R"({"version": 1, "camera_array": [{"uuid": 5, "position": [0, 1, -5]}]})");
    float3 position;
    SceneReference reference;
    EXPECT_FALSE(mServer->trace_ray(float3(0, 10, 0), float3(0, -1, 0), float2(0, 100), position, reference));
    EXPECT_FALSE(mServer->pick_pixel(kMainCameraIndex, uint2(1, 1), position, reference));
    EXPECT_FALSE(mServer->pick_pixel(0, uint2(1, 1), position, reference));
    EXPECT_EQ(position.y, FLT_MAX);
}

// With the scene-update component too: its transform uploads (entity records, staged TLAS
// instances) would put the box back where the scene has it; the GPU-written pose stays, frame
// after frame, until the next binding.
class DeviceDrivenSceneUpdateTest : public DeviceDrivenSceneTest {
protected:
    uint8_t component_flags() const override {
        return uint8_t(ERenderingServerComponent::Interop) | uint8_t(ERenderingServerComponent::SceneUpdate);
    }
};

TEST_F(DeviceDrivenSceneUpdateTest, scene_updates_keep_the_poses_written_on_the_gpu) {
    load(R"({"version": 1, "asset_root_path": "", "instance_array": [
        {"uuid": 2, "name": "box", "instance_type": "mesh", "uri": "box.obj", "position": [0, 1, 0]}]})");
    bind_rigid_box({{4, 1, 0}});
    for (int i = 0; i < 3; ++i) {
        mServer->update();
        frame();
        float3 position;
        SceneReference reference;
        EXPECT_TRUE(mServer->trace_ray(float3(4, 10, 0), float3(0, -1, 0), float2(0, 100), position, reference)) << i;
        EXPECT_FALSE(mServer->trace_ray(float3(0, 10, 0), float3(0, -1, 0), float2(0, 100), position, reference)) << i;
    }
}

}  // namespace
}  // namespace qel
