// Scenes driven from shared buffers through the rendering server, end to end: a loaded scene,
// plain exportable buffers standing in for the ones another program writes, bind_interop_buffers,
// one frame (the interop passes at PreRender, then the deformation schedule and the rebuild of
// the dynamic BLASes and the TLAS), then trace_ray and pick_pixel against what the GPU holds.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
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

namespace qel {
namespace {

constexpr uint32_t kWidth = 160, kHeight = 120;

class DeviceDrivenSceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        test::enable_synchronization_validation();
        vk_backend::enable_validation_layer();
        Singleton<StringCache>::create(heap());
        mServer = allocator_new<RenderingServer>(heap(), heap());
        ASSERT_TRUE(mServer->startup({kWidth, kHeight, QEL_ASSETS_DIR, component_flags(), 0, 0}));
        mMeshes = std::make_unique<test::SceneMeshes>();
        // A unit box centred on its origin: 12 triangles, padded with zero triangles to a meshlet.
        mMeshes->define("box.obj", [](MeshAsset& mesh) {
            mesh.mVertices.resize(8);
            for (uint32_t i = 0; i < 8; ++i) {
                mesh.mVertices[i].set_position({i & 1 ? 0.5f : -0.5f, i & 2 ? 0.5f : -0.5f, i & 4 ? 0.5f : -0.5f});
            }
            const uint32_t faces[6][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 4, 5}, {2, 3, 6, 7}, {0, 2, 4, 6}, {1, 3, 5, 7}};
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
        Singleton<StringCache>::destroy();
        for (const std::string& error : mLog.take_validation_errors()) ADD_FAILURE() << error;
    }
    virtual uint8_t component_flags() const { return uint8_t(ERenderingServerComponent::Interop); }
    static Allocator& heap() { return *memory_globals::default_allocator(); }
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

    // The box of box.obj, driven by rigid slot 0 with one pose per environment.
    void bind_rigid_box(const std::vector<float3>& positions) {
        BridgeSceneBuffers shared;
        shared.numEnvs = uint32_t(positions.size());
        shared.numRigidGeom = 1;
        shared.rigidPositionBuffer = array(positions);
        shared.rigidRotationBuffer = array(std::vector<quaternion>(positions.size(), quaternion_identity()));
        shared.colorBuffer = mColor;
        shared.colorBufferSize = ((kWidth * kHeight + 3) / 4) * 12;
        Vector<SceneReference> references(heap());
        references.push_back({2, intern_string("box")});
        mServer->bind_interop_buffers(shared, references);
    }

    test::MemoryScope mMemory;
    test::GpuLogger mLog;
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
    BridgeSceneBuffers shared;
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
    shared.colorBuffer = mColor;
    shared.colorBufferSize = ((kWidth * kHeight + 3) / 4) * 12;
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
    mServer->renderer().rendering_scene().entity(ground).activeTriangleCount = 1;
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
    load(R"({"version": 1, "asset_root_path": "", "instance_array": [
        {"uuid": 7, "name": "cloth", "instance_type": "dynamic_mesh", "num_vertices": 121, "num_triangles": 200}]})");
    problems();
    std::vector<float3> positions;
    std::vector<float2> uvs;
    for (uint32_t z = 0; z <= n; ++z) {
        for (uint32_t x = 0; x <= n; ++x) {
            const float fx = float(x) / float(n);
            positions.push_back({fx, a * std::sin(k * fx), float(z) / float(n)});
            uvs.push_back({fx, float(z) / float(n)});
        }
    }
    std::vector<uint3> triangles;
    for (uint32_t z = 0; z < n; ++z) {
        for (uint32_t x = 0; x < n; ++x) {
            const uint32_t v00 = z * (n + 1) + x, v10 = v00 + 1, v01 = v00 + n + 1, v11 = v01 + 1;
            triangles.push_back({v00, v01, v10});
            triangles.push_back({v10, v01, v11});
        }
    }
    BridgeSceneBuffers shared;
    shared.numDeformObjects = 1;
    shared.numDeformVertices = 121;
    shared.numDeformTriangles = 200;
    shared.deformVertexPositionBuffer = array(positions);
    shared.deformVertexUVsBuffer = array(uvs);
    shared.deformTriangleIndicesBuffer = array(triangles);
    shared.colorBuffer = mColor;
    shared.colorBufferSize = ((kWidth * kHeight + 3) / 4) * 12;
    Vector<SceneReference> references(heap());
    references.push_back({7, intern_string("cloth")});
    mServer->bind_interop_buffers(shared, references);
    EXPECT_EQ(problems(), std::vector<std::string>{});
    frame();

    RenderingScene& scene = mServer->renderer().rendering_scene();
    const uint32_t first = scene.entity(0).firstVertexBlock * 128;
    const std::vector<MeshVertex> vertices = read<MeshVertex>(scene.vertex_buffer(), scene.vertex_count());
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
