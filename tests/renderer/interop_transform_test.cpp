// The interop transform component: the reference walk over a loaded scene (sub-scenes, skipped
// records, unresolved and duplicate references), and its passes (programs 20 to 23) on
// hand-built scene buffers: rigid poses into entity records and TLAS instance transforms, the
// deformable vertices and triangles of two objects, the camera poses, and what each frame
// records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "asset_system/db/scene_instance.h"
#include "core/half.h"
#include "renderer/gpu_camera.h"
#include "renderer/interop_transform.h"
#include "renderer/gpu_scene_fixture.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

const float4x4 kIdentity(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);

std::string dynamic_mesh(uint64_t uuid, const std::string& name, uint32_t vertices, uint32_t triangles) {
    return R"({"uuid": )" + std::to_string(uuid) + R"(, "name": ")" + name +
           R"(", "instance_type": "dynamic_mesh", "num_vertices": )" + std::to_string(vertices) +
           R"(, "num_triangles": )" + std::to_string(triangles) + "}";
}
std::string subscene(uint64_t uuid, const std::string& uri) {
    return R"({"uuid": )" + std::to_string(uuid) + R"(, "instance_type": "subscene", "uri": ")" + uri + "\"}";
}
std::string scene_json(const std::vector<std::string>& instances) {
    std::string s = R"({"version": 1, "instance_array": [)";
    for (size_t i = 0; i < instances.size(); ++i) s += (i ? ", " : "") + instances[i];
    return s + "]}";
}

SceneReference ref(uint64_t uuid, const char* name) { return {uuid, intern_string(name)}; }

float max_difference(const float4x4& a, const float4x4& b) {
    float d = 0.0f;
    for (uint32_t r = 0; r < 4; ++r) {
        for (uint32_t c = 0; c < 4; ++c) d = std::fmax(d, std::fabs(a.rows[r][c] - b.rows[r][c]));
    }
    return d;
}

class InteropTransformTest : public test::GpuSceneTest {
protected:
    void TearDown() override {
        mComponent.release();
        if (mInstance != nullptr) mInstance->destroy();
        mInstance = nullptr;
        test::GpuSceneTest::TearDown();
    }

    // Loads the scene file `main` (written with the others before) and binds `references`.
    void load_and_bind(const std::string& main, const std::vector<SceneReference>& references) {
        mInstance = instantiate_scene(mTemp.path(main).c_str(), heap());
        ASSERT_NE(mInstance, nullptr);
        mComponent.set_references(references.data(), uint32_t(references.size()));
        mComponent.bind_scene_references(mInstance->scene_id(), *mInstance);
    }

    // Three dynamic meshes "a", "b" and "c" bound as slots (1, "a"), (99, "x": unmapped) and
    // (3, "c"); the hand scene's entities have the scales below and stand at (9, 9, 9).
    void bind_three_meshes(test::HandScene& scene) {
        mTemp.write("main.json",
                    scene_json({dynamic_mesh(1, "a", 3, 1), dynamic_mesh(2, "b", 3, 1), dynamic_mesh(3, "c", 3, 1)}));
        load_and_bind("main.json", {ref(1, "a"), ref(99, "x"), ref(3, "c")});
        problems();
        ASSERT_TRUE(mComponent.create_pipelines(mDevice));
        for (const float3& s : kScales)
            scene.add_entity(3, 1, false, float4x4_from_trs(float3(9, 9, 9), quaternion_identity(), s), s);
    }
    static constexpr float3 kScales[3] = {{2, 3, 0.5f}, {1, 1, 1}, {0, 1, 1}};

    // Three TLAS instance records of distinct words.
    static std::vector<float> instance_words() {
        std::vector<float> words(3 * 16);
        for (uint32_t i = 0; i < words.size(); ++i) words[i] = 1000.0f + float(i);
        return words;
    }

    test::TempDir mTemp;
    SceneInstance* mInstance = nullptr;
    InteropTransformComponent mComponent{heap()};
};

// [Mesh "a", a sub-scene of three instances, Mesh "b"] with a dynamic mesh the instancing skips
// (no vertices) in front: the references resolve through the instancing map, so "b" is entity 4
// and the skipped record shifts nothing; a reference into the sub-scene resolves to its instance;
// an unknown uuid and a second reference to one entity are warned about and left unmapped, the
// entity-to-slot table naming the last reference.
TEST_F(InteropTransformTest, references_resolve_through_the_instancing_map) {
    mTemp.write("sub.json", scene_json({dynamic_mesh(10, "s0", 3, 1), dynamic_mesh(11, "s1", 3, 1),
                                        dynamic_mesh(12, "s2", 3, 1)}));
    mTemp.write("main.json", scene_json({dynamic_mesh(9, "z", 0, 0), dynamic_mesh(1, "a", 3, 1), subscene(2, "sub.json"),
                                         dynamic_mesh(3, "b", 3, 1)}));
    load_and_bind("main.json", {ref(3, "b"), ref(2, "s1"), ref(1, "a"), ref(99, "x"), ref(3, "b"), ref(2, "nope")});
    ASSERT_EQ(mInstance->mesh_instance_count(), 5u);
    const std::vector<uint32_t> expected = {4, 2, 0, kUnmappedSlot, kUnmappedSlot, kUnmappedSlot};
    for (uint32_t slot = 0; slot < expected.size(); ++slot) EXPECT_EQ(mComponent.entity_instance(slot), expected[slot]) << slot;
    EXPECT_EQ(mComponent.entity_instance(6), kUnmappedSlot);  // past the table
    EXPECT_EQ(mComponent.entity_slot(4), 4u);                 // the duplicate is the one picking reports
    EXPECT_EQ(mComponent.entity_slot(2), 1u);
    EXPECT_EQ(mComponent.entity_slot(1), kUnmappedSlot);
    EXPECT_EQ(mComponent.entity_slot(5), kUnmappedSlot);
    const std::vector<std::string> lines = problems();
    EXPECT_TRUE(logged(lines, "[WARNING][Transform Component] Interop Transform: Could not find instance for scene ref "
                              "'x' (UUID: 99)."));
    EXPECT_TRUE(logged(lines, "[WARNING][Transform Component] Multiple references at pointing to the same instance."));
    EXPECT_FALSE(logged(lines, "'nope'"));  // a name the sub-scene does not have: unmapped silently
}

// The rigid pass for the second of two environments (environment 7 applies the last): the named
// entities get float4x4_from_trs(pose, their scale) and its inverse (zero for a zero scale), the
// TLAS instance records the transposed 3 x 4 form with their other words kept; the unmapped slot
// and the entities no slot names keep everything. A frame that is not dirty records nothing, and
// a scene without a TLAS gets no rigid pass.
TEST_F(InteropTransformTest, rigid_pass_writes_poses_of_mapped_slots_only) {
    test::HandScene scene;
    ASSERT_NO_FATAL_FAILURE(bind_three_meshes(scene));
    const float3* scales = kScales;
    const test::SceneBuffers buffers = upload_scene(scene);
    const std::vector<float> instanceWords = instance_words();
    GraphicsBuffer* tlasInstances = gpu_array(instanceWords, "instances", EBufferFlags::AccelerationBuildInput);

    // Two environments of three slots; environment 1 holds the poses that must arrive.
    const std::vector<float3> positions = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 2, 3}, {7, 7, 7}, {-4, 5, 6}};
    const quaternion turn = quaternion_normalize(quaternion{0.2f, 0.4f, -0.1f, 0.9f});
    const quaternion half = quaternion_normalize(quaternion{0.0f, 0.7071f, 0.0f, 0.7071f});
    const std::vector<quaternion> rotations = {quaternion_identity(), quaternion_identity(), quaternion_identity(),
                                               turn, turn, half};
    BridgeSceneBuffers shared;
    shared.numEnvs = 2;
    shared.numRigidGeom = 3;
    shared.rigidPositionBuffer = gpu_array(positions, "Mesh Position Buffer", EBufferFlags::Exportable);
    shared.rigidRotationBuffer = gpu_array(rotations, "Mesh Rotation Buffer", EBufferFlags::Exportable);
    mComponent.bind_buffers(shared);
    mComponent.set_current_env(7);

    InteropSceneTargets targets;
    targets.entityBuffer = buffers.entities;
    targets.tlasInstanceBuffer = tlasInstances;
    targets.entityRecords = reinterpret_cast<const uint8_t*>(scene.entities.data());
    targets.entityCount = 3;
    uint32_t recorded = 0;
    run([&](CommandBuffer* cmdb) { recorded = mComponent.record_apply(mDevice, cmdb, targets); });
    EXPECT_EQ(recorded, uint32_t(kInteropIndirection | kInteropRigid));

    const std::vector<test::EntityRecord> entities = read_array<test::EntityRecord>(buffers.entities, 3);
    const std::vector<float> words = read_array<float>(tlasInstances, 3 * 16);
    const uint32_t slotOf[3] = {0, kUnmappedSlot, 2};
    for (uint32_t e = 0; e < 3; ++e) {
        SCOPED_TRACE(e);
        const uint32_t slot = slotOf[e];
        if (slot == kUnmappedSlot) {
            EXPECT_EQ(std::memcmp(&entities[e], &scene.entities[e], sizeof(test::EntityRecord)), 0);
            for (uint32_t w = 0; w < 16; ++w) EXPECT_EQ(words[e * 16 + w], instanceWords[e * 16 + w]);
            continue;
        }
        const float4x4 m = float4x4_from_trs(positions[3 + slot], rotations[3 + slot], scales[e]);
        EXPECT_LT(max_difference(entities[e].objectToWorld, m), 1e-6f);
        const float4x4 inverse = scales[e].x == 0.0f ? float4x4() : float4x4_inverse(m);
        EXPECT_LT(max_difference(entities[e].worldToObject, inverse), 1e-5f);
        EXPECT_EQ(entities[e].scale.x, scales[e].x);
        EXPECT_EQ(entities[e].vertexCount, 3u);  // the rest of the record is kept
        for (uint32_t r = 0; r < 3; ++r) {
            for (uint32_t c = 0; c < 4; ++c) EXPECT_NEAR(words[e * 16 + r * 4 + c], m.rows[c][r], 1e-6f) << r << c;
        }
        for (uint32_t w = 12; w < 16; ++w) EXPECT_EQ(words[e * 16 + w], instanceWords[e * 16 + w]);
    }

    // Not dirty: nothing; dirty without a TLAS: no rigid pass.
    run([&](CommandBuffer* cmdb) { recorded = mComponent.record_apply(mDevice, cmdb, targets); });
    EXPECT_EQ(recorded, 0u);
    mComponent.mark_dirty();
    targets.tlasInstanceBuffer = nullptr;
    run([&](CommandBuffer* cmdb) { recorded = mComponent.record_apply(mDevice, cmdb, targets); });
    EXPECT_EQ(recorded, 0u);
    expect_clean_log();
}

// Two deformable objects (a plane of 121 vertices and 200 triangles, then a triangle) in the
// second environment: each object's positions land in its entity's vertex range from its running
// first vertex, the uvs from the one shared block, its triangles (local indices) in its meshlets
// offset by its first vertex; triangles past the active count and one naming a vertex outside its
// object are degenerate. The connectivity build runs once, or every frame for dynamic connectivity.
TEST_F(InteropTransformTest, deformable_objects_write_vertices_and_meshlets) {
    mTemp.write("main.json", scene_json({dynamic_mesh(1, "plane", 121, 200), dynamic_mesh(2, "tri", 3, 1)}));
    load_and_bind("main.json", {ref(1, "plane"), ref(2, "tri")});
    ASSERT_TRUE(mComponent.create_pipelines(mDevice));
    test::HandScene scene;
    scene.add_entity(121, 200, true, kIdentity);
    scene.add_entity(3, 1, true, kIdentity);
    scene.entities[0].activeTriangleCount = 150;
    const test::SceneBuffers buffers = upload_scene(scene);

    const uint32_t V = 124, T = 201;
    std::vector<float3> positions(2 * V);
    std::vector<float2> uvs(V);
    std::vector<uint3> triangles(2 * T);
    for (uint32_t i = 0; i < 2 * V; ++i) positions[i] = float3(float(i), float(i / V), -float(i));
    for (uint32_t i = 0; i < V; ++i) uvs[i] = float2(float(i) * 0.5f, 1.0f);
    for (uint32_t t = 0; t < 2 * T; ++t) triangles[t] = uint3(t % 100, t % 100 + 1, t % 100 + 11);
    triangles[T + 199] = uint3(0, 1, 121);  // environment 1, plane: past its 121 vertices (inactive anyway)
    triangles[T + 10] = uint3(0, 1, 500);   // active, outside the object
    triangles[T + 200] = uint3(2, 1, 0);    // the triangle object
    BridgeSceneBuffers shared;
    shared.numEnvs = 2;
    shared.deformVertexPositionBuffer = gpu_array(positions, "Deform Vertex Position Buffer");
    shared.deformVertexUVsBuffer = gpu_array(uvs, "Deform Vertex UVs Buffer");
    shared.deformTriangleIndicesBuffer = gpu_array(triangles, "Deform Triangle Indices Buffer");
    shared.numDeformObjects = 2;
    shared.numDeformVertices = V;
    shared.numDeformTriangles = T;
    mComponent.bind_buffers(shared);
    // 121 + 3 vertices are not the 124 bound? They are: the counts add up.
    EXPECT_TRUE(mComponent.check_deformables(reinterpret_cast<const uint8_t*>(scene.entities.data()), 2));
    mComponent.set_current_env(1);

    uint32_t connectivityBuilds = 0;
    InteropSceneTargets targets;
    targets.entityBuffer = buffers.entities;
    targets.instanceBuffer = buffers.instances;
    targets.vertexBuffer = buffers.vertices;
    targets.meshletBuffer = buffers.meshlets;
    targets.entityRecords = reinterpret_cast<const uint8_t*>(scene.entities.data());
    targets.entityCount = 2;
    targets.connectivityContext = &connectivityBuilds;
    targets.buildConnectivity = [](void* context, CommandBuffer*) { ++*static_cast<uint32_t*>(context); };
    uint32_t recorded = 0;
    run([&](CommandBuffer* cmdb) { recorded = mComponent.record_apply(mDevice, cmdb, targets); });
    EXPECT_EQ(recorded, uint32_t(kInteropIndirection | kInteropDeformable | kInteropConnectivity));

    const std::vector<MeshVertex> vertices = read_array<MeshVertex>(buffers.vertices, scene.vertices.size());
    const std::vector<uint32_t> indices = read_array<uint32_t>(buffers.meshlets, scene.indices.size());
    const uint32_t planeBase = scene.entities[0].firstVertexBlock * 128, triBase = scene.entities[1].firstVertexBlock * 128;
    ASSERT_EQ(triBase, 128u);
    for (uint32_t i = 0; i < 121; ++i) {
        EXPECT_EQ(vertices[planeBase + i].mPosition.x, float(V + i)) << i;
        EXPECT_EQ(vertices[planeBase + i].mUv.x, float(i) * 0.5f) << i;
    }
    EXPECT_EQ(vertices[planeBase + 121].mPosition.x, 0.0f);  // padding untouched
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(vertices[triBase + i].mPosition.x, float(V + 121 + i));
        EXPECT_EQ(vertices[triBase + i].mUv.x, float(121 + i) * 0.5f);
    }
    for (uint32_t t = 0; t < 200; ++t) {
        SCOPED_TRACE(t);
        const uint32_t* tri = &indices[(t / 64) * 192 + (t % 64) * 3];
        const bool degenerate = t >= 150 || t == 10;
        const uint3 expected = degenerate ? uint3(0, 0, 0) : triangles[T + t];
        EXPECT_EQ(tri[0], planeBase + expected.x);
        EXPECT_EQ(tri[1], planeBase + expected.y);
        EXPECT_EQ(tri[2], planeBase + expected.z);
    }
    const uint32_t* tri = &indices[scene.instances[scene.entities[1].firstInstance].meshletIndex * 192];
    EXPECT_EQ(std::vector<uint32_t>(tri, tri + 3), (std::vector<uint32_t>{triBase + 2, triBase + 1, triBase}));

    // The connectivity was built once; a second applied frame does not build it again.
    mComponent.mark_dirty();
    run([&](CommandBuffer* cmdb) { recorded = mComponent.record_apply(mDevice, cmdb, targets); });
    EXPECT_EQ(recorded, uint32_t(kInteropDeformable));
    EXPECT_EQ(connectivityBuilds, 1u);
    expect_clean_log();
}

// Deformable slots that do not fit the scene disable the deformable passes at bind time with a
// warning: an unmapped slot, a slot on a mesh that is not dynamic, counts that do not add up.
TEST_F(InteropTransformTest, deformables_that_do_not_fit_the_scene_are_refused_at_bind_time) {
    mTemp.write("main.json", scene_json({dynamic_mesh(1, "a", 3, 1), dynamic_mesh(2, "b", 4, 2)}));
    test::HandScene scene;
    scene.add_entity(3, 1, true, kIdentity);
    scene.add_entity(4, 2, true, kIdentity);
    const auto* records = reinterpret_cast<const uint8_t*>(scene.entities.data());
    struct Case {
        const char* what;
        std::vector<SceneReference> references;
        uint32_t vertices, triangles;
        bool staticSecond;
        const char* message;
    };
    const Case cases[] = {
        {"fits", {ref(1, "a"), ref(2, "b")}, 7, 3, false, nullptr},
        {"unmapped", {ref(1, "a"), ref(7, "b")}, 7, 3, false, "a deformable slot is not mapped to a scene instance"},
        {"vertex total", {ref(1, "a"), ref(2, "b")}, 8, 3, false, "do not add up"},
        {"triangle total", {ref(1, "a"), ref(2, "b")}, 7, 2, false, "do not add up"},
        {"not dynamic", {ref(1, "a"), ref(2, "b")}, 7, 3, true, "is not a dynamic mesh"},
    };
    mInstance = instantiate_scene(mTemp.path("main.json").c_str(), heap());
    ASSERT_NE(mInstance, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scene.entities[1].dynamicMesh = c.staticSecond ? 0 : 1;
        mComponent.set_references(c.references.data(), uint32_t(c.references.size()));
        mComponent.bind_scene_references(mInstance->scene_id(), *mInstance);
        problems();
        BridgeSceneBuffers shared;
        shared.numDeformObjects = 2;
        shared.numDeformVertices = c.vertices;
        shared.numDeformTriangles = c.triangles;
        mComponent.bind_buffers(shared);
        EXPECT_EQ(mComponent.check_deformables(records, 2), c.message == nullptr);
        EXPECT_EQ(mComponent.deformables_enabled(), c.message == nullptr);
        const std::vector<std::string> lines = problems();
        if (c.message == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("[WARNING][Transform Component] Interop Transform: "), std::string::npos);
            EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        }
    }
}

// The camera pass for environment 1 of two: the scene cameras' positions and packed rotations
// come from the shared buffers and their matrices follow the packed rotation as the CPU packing
// computes them; the main camera's record (the last slot) is not touched. Without scene cameras
// nothing is dispatched.
TEST_F(InteropTransformTest, camera_pass_moves_scene_cameras_and_keeps_the_main_camera) {
    ASSERT_TRUE(mComponent.create_pipelines(mDevice));
    CameraAsset asset;
    asset.resolution = uint2(160, 120);
    CameraProfileAsset profile;
    std::vector<GPUCamera> cameras(3);
    for (GPUCamera& c : cameras) pack_gpu_camera(asset, profile, c);
    cameras[2].position = float3(5, 5, 5);  // the main camera
    GraphicsBuffer* camBuff = gpu_array(cameras, "CamBuff");

    const std::vector<float3> positions = {{0, 0, 0}, {0, 0, 0}, {1, 2, 3}, {-1, 0, 4}};
    const quaternion q0 = quaternion_normalize(quaternion{0.1f, 0.2f, 0.3f, 0.9f});
    const quaternion q1 = quaternion_normalize(quaternion{0.0f, 1.0f, 0.0f, 0.2f});
    const std::vector<quaternion> rotations = {quaternion_identity(), quaternion_identity(), q0, q1};
    BridgeSceneBuffers shared;
    shared.numEnvs = 2;
    shared.numCameras = 2;
    shared.cameraPositionBuffer = gpu_array(positions, "Camera Position Buffer");
    shared.cameraRotationBuffer = gpu_array(rotations, "Camera Rotation Buffer");
    mComponent.bind_buffers(shared);
    mComponent.set_current_env(1);
    InteropSceneTargets targets;
    targets.cameraBuffer = camBuff;
    targets.cameraCount = 2;
    uint32_t recorded = 0;
    run([&](CommandBuffer* cmdb) { recorded = mComponent.record_apply(mDevice, cmdb, targets); });
    EXPECT_EQ(recorded, uint32_t(kInteropIndirection | kInteropCamera));

    const std::vector<GPUCamera> out = read_array<GPUCamera>(camBuff, 3);
    for (uint32_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        GPUCamera expected = cameras[c];
        expected.position = positions[2 + c];
        expected.set_rotation_quaternion(rotations[2 + c]);
        expected.update_matrices();
        EXPECT_EQ(out[c].position.x, expected.position.x);
        EXPECT_EQ(out[c].position.z, expected.position.z);
        EXPECT_EQ(std::memcmp(&out[c].rotationXY, &expected.rotationXY, 8), 0);
        EXPECT_LT(max_difference(out[c].rotation, expected.rotation), 1e-6f);
        EXPECT_LT(max_difference(out[c].projection, expected.projection), 1e-6f);
        EXPECT_LT(max_difference(out[c].viewProjection, expected.viewProjection), 1e-5f);
        EXPECT_LT(max_difference(out[c].inverseViewProjection, expected.inverseViewProjection), 1e-4f);
    }
    EXPECT_EQ(std::memcmp(&out[2], &cameras[2], sizeof(GPUCamera)), 0);

    mComponent.mark_dirty();
    targets.cameraCount = 0;
    run([&](CommandBuffer* cmdb) { recorded = mComponent.record_apply(mDevice, cmdb, targets); });
    EXPECT_EQ(recorded, 0u);

    // Buffers made for another camera count than the scene's (a scene loaded under the binding)
    // are not read: environment 1's block of 3 cameras would end past the 4 entries, one of 1
    // would give the second camera the next environment's pose. No record changes.
    for (const uint32_t held : {3u, 1u}) {
        SCOPED_TRACE(held);
        const std::vector<GPUCamera> before = read_array<GPUCamera>(camBuff, 3);
        shared.numCameras = held;
        mComponent.bind_buffers(shared);
        mComponent.set_current_env(1);
        targets.cameraCount = 2;
        run([&](CommandBuffer* cmdb) { recorded = mComponent.record_apply(mDevice, cmdb, targets); });
        EXPECT_EQ(recorded, uint32_t(kInteropIndirection));
        EXPECT_EQ(std::memcmp(read_array<GPUCamera>(camBuff, 3).data(), before.data(), 3 * sizeof(GPUCamera)), 0);
    }
    expect_clean_log();
}

// Where both the rigid and the camera pass run they share one dispatch: every entity record,
// TLAS instance record and camera record byte for byte what the two passes write one after the
// other, with fewer cameras than rigid slots and with more (a wider row of the grid).
TEST_F(InteropTransformTest, rigid_and_camera_passes_in_one_dispatch_write_what_each_writes_alone) {
    test::HandScene scene;
    ASSERT_NO_FATAL_FAILURE(bind_three_meshes(scene));
    const std::vector<float> instanceWords = instance_words();
    const std::vector<float3> positions = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {1, 2, 3}, {7, 7, 7}, {-4, 5, 6}};
    const quaternion turn = quaternion_normalize(quaternion{0.2f, 0.4f, -0.1f, 0.9f});
    const std::vector<quaternion> rotations = {quaternion_identity(), quaternion_identity(), quaternion_identity(),
                                               turn, turn, quaternion_identity()};

    for (const uint32_t cameraCount : {2u, 40u}) {
        SCOPED_TRACE(cameraCount);
        CameraAsset asset;
        asset.resolution = uint2(160, 120);
        CameraProfileAsset profile;
        std::vector<GPUCamera> cameras(cameraCount + 1);  // the main camera last
        for (GPUCamera& c : cameras) pack_gpu_camera(asset, profile, c);
        std::vector<float3> cameraPositions;
        std::vector<quaternion> cameraRotations;
        for (uint32_t i = 0; i < 2 * cameraCount; ++i) {
            cameraPositions.push_back(float3(float(i), 1.0f - float(i), 0.5f * float(i)));
            cameraRotations.push_back(quaternion_normalize(quaternion{0.1f * float(i % 7), 0.3f, -0.2f, 0.9f}));
        }
        BridgeSceneBuffers shared;
        shared.numEnvs = 2;
        shared.numRigidGeom = 3;
        shared.rigidPositionBuffer = gpu_array(positions, "Mesh Position Buffer", EBufferFlags::Exportable);
        shared.rigidRotationBuffer = gpu_array(rotations, "Mesh Rotation Buffer", EBufferFlags::Exportable);
        shared.numCameras = cameraCount;
        shared.cameraPositionBuffer = gpu_array(cameraPositions, "Camera Position Buffer");
        shared.cameraRotationBuffer = gpu_array(cameraRotations, "Camera Rotation Buffer");
        mComponent.bind_buffers(shared);
        mComponent.set_current_env(1);

        // The scene's records twice: one set for the passes together, one for each alone.
        InteropSceneTargets sets[2];
        for (InteropSceneTargets& targets : sets) {
            const test::SceneBuffers buffers = upload_scene(scene);
            targets.entityBuffer = buffers.entities;
            targets.tlasInstanceBuffer = gpu_array(instanceWords, "instances", EBufferFlags::AccelerationBuildInput);
            targets.cameraBuffer = gpu_array(cameras, "CamBuff");
            targets.cameraCount = cameraCount;
            targets.entityRecords = reinterpret_cast<const uint8_t*>(scene.entities.data());
            targets.entityCount = 3;
        }
        uint32_t recorded = 0;
        run([&](CommandBuffer* cmdb) { recorded = mComponent.record_apply(mDevice, cmdb, sets[0]); });
        EXPECT_EQ(recorded, uint32_t(kInteropIndirection | kInteropRigid | kInteropCamera));
        InteropSceneTargets rigidAlone = sets[1], cameraAlone = sets[1];
        rigidAlone.cameraBuffer = nullptr;
        cameraAlone.entityBuffer = cameraAlone.tlasInstanceBuffer = nullptr;
        for (const InteropSceneTargets* alone : {&rigidAlone, &cameraAlone}) {
            mComponent.mark_dirty();
            run([&](CommandBuffer* cmdb) { recorded = mComponent.record_apply(mDevice, cmdb, *alone); });
            EXPECT_EQ(recorded, alone == &rigidAlone ? uint32_t(kInteropRigid) : uint32_t(kInteropCamera));
        }
        const auto bytes = [&](GraphicsBuffer* buffer, uint64_t size) { return read_array<uint8_t>(buffer, size); };
        EXPECT_EQ(bytes(sets[0].entityBuffer, 3 * sizeof(test::EntityRecord)),
                  bytes(sets[1].entityBuffer, 3 * sizeof(test::EntityRecord)));
        EXPECT_EQ(bytes(sets[0].tlasInstanceBuffer, 3 * 64), bytes(sets[1].tlasInstanceBuffer, 3 * 64));
        const uint64_t cameraBytes = uint64_t(cameraCount + 1) * sizeof(GPUCamera);
        EXPECT_EQ(bytes(sets[0].cameraBuffer, cameraBytes), bytes(sets[1].cameraBuffer, cameraBytes));
        // Both passes wrote: the records differ from the uploaded ones.
        EXPECT_NE(bytes(sets[0].cameraBuffer, sizeof(GPUCamera)),
                  std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(cameras.data()),
                                       reinterpret_cast<const uint8_t*>(cameras.data()) + sizeof(GPUCamera)));
        EXPECT_NE(read_array<test::EntityRecord>(sets[0].entityBuffer, 1)[0].objectToWorld.rows[3].x, 9.0f);
    }
    expect_clean_log();
}

// At a stand-in group count of 4 (a device past 2,097,120 rigid slots or scene cameras meets
// 65,535): the rigid pass, one thread a slot in groups of 32, the camera pass and both in one
// dispatch run as rows and write every slot's pose and every camera's, environment 1 of two. 300
// slots take rows of 4, 4 and 2 groups and 150 cameras rows of 4 and 1, alone and together; 100
// slots and 40 cameras fill one row. The entities past the slot count and the main camera keep
// their records.
TEST_F(InteropTransformTest, at_a_stand_in_group_count_every_rigid_slot_and_camera_gets_its_pose) {
    constexpr uint32_t kMeshes = 300;
    std::vector<std::string> meshes;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < kMeshes; ++i) {
        names.push_back("m" + std::to_string(i));
        meshes.push_back(dynamic_mesh(i + 1, names.back(), 3, 1));
    }
    mTemp.write("main.json", scene_json(meshes));
    std::vector<SceneReference> references;
    for (uint32_t i = 0; i < kMeshes; ++i) references.push_back(ref(i + 1, names[i].c_str()));
    ASSERT_NO_FATAL_FAILURE(load_and_bind("main.json", references));
    ASSERT_TRUE(mComponent.create_pipelines(mDevice));
    problems();
    const uint32_t own = mDevice->mDeviceLimits.mGroupCount[0];
    test::HandScene scene;
    const auto scale = [](uint32_t e) { return float3(1.0f + float(e % 3), 1.0f, 0.5f); };
    for (uint32_t e = 0; e < kMeshes; ++e)
        scene.add_entity(3, 1, false, float4x4_from_trs(float3(9, 9, 9), quaternion_identity(), scale(e)), scale(e));
    const std::vector<float> instanceWords(kMeshes * 16, 1000.0f);
    CameraAsset asset;
    asset.resolution = uint2(160, 120);
    CameraProfileAsset profile;

    struct Case {
        uint32_t slots, cameras;
        uint32_t recorded;
    };
    const Case cases[] = {
        {300, 0, kInteropRigid},
        {0, 150, kInteropCamera},
        {300, 150, kInteropRigid | kInteropCamera},
        {100, 40, kInteropRigid | kInteropCamera},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slots << " slots, " << c.cameras << " cameras");
        // Environment 1's poses: positions and rotations of their own for each element.
        const auto position = [](uint32_t i) { return float3(float(i % 17), -float(i % 13), 0.5f * float(i % 11)); };
        const auto rotation = [](uint32_t i) {
            return quaternion_normalize(quaternion{0.1f * float(i % 7), 0.3f, -0.05f * float(i % 5), 0.9f});
        };
        const auto poses = [&](uint32_t count, std::vector<float3>& p, std::vector<quaternion>& q) {
            for (uint32_t i = 0; i < 2 * count; ++i) {
                p.push_back(i < count ? float3(0, 0, 0) : position(i - count));
                q.push_back(i < count ? quaternion_identity() : rotation(i - count));
            }
        };
        std::vector<float3> rigidPositions, cameraPositions;
        std::vector<quaternion> rigidRotations, cameraRotations;
        poses(std::max(c.slots, 1u), rigidPositions, rigidRotations);
        poses(std::max(c.cameras, 1u), cameraPositions, cameraRotations);
        std::vector<GPUCamera> cameras(c.cameras + 1);  // the main camera last
        for (GPUCamera& camera : cameras) pack_gpu_camera(asset, profile, camera);

        BridgeSceneBuffers shared;
        shared.numEnvs = 2;
        shared.numRigidGeom = c.slots;
        shared.rigidPositionBuffer = gpu_array(rigidPositions, "Mesh Position Buffer", EBufferFlags::Exportable);
        shared.rigidRotationBuffer = gpu_array(rigidRotations, "Mesh Rotation Buffer", EBufferFlags::Exportable);
        shared.numCameras = c.cameras;
        shared.cameraPositionBuffer = gpu_array(cameraPositions, "Camera Position Buffer");
        shared.cameraRotationBuffer = gpu_array(cameraRotations, "Camera Rotation Buffer");
        mComponent.bind_buffers(shared);
        mComponent.set_current_env(1);
        const test::SceneBuffers buffers = upload_scene(scene);
        InteropSceneTargets targets;
        targets.entityBuffer = buffers.entities;
        targets.tlasInstanceBuffer = gpu_array(instanceWords, "instances", EBufferFlags::AccelerationBuildInput);
        targets.entityRecords = reinterpret_cast<const uint8_t*>(scene.entities.data());
        targets.entityCount = kMeshes;
        targets.cameraBuffer = gpu_array(cameras, "CamBuff");
        targets.cameraCount = c.cameras;

        stand_in_group_count(4);
        uint32_t recorded = 0;
        run([&](CommandBuffer* cmdb) { recorded = mComponent.record_apply(mDevice, cmdb, targets); });
        EXPECT_EQ(recorded & ~uint32_t(kInteropIndirection), c.recorded);

        const std::vector<test::EntityRecord> entities = read_array<test::EntityRecord>(buffers.entities, kMeshes);
        const std::vector<float> words = read_array<float>(targets.tlasInstanceBuffer, kMeshes * 16);
        uint32_t wrong = 0;
        for (uint32_t e = 0; e < kMeshes; ++e) {
            bool right = true;
            if (e < c.slots) {
                const float4x4 m = float4x4_from_trs(position(e), rotation(e), scale(e));
                right = max_difference(entities[e].objectToWorld, m) < 1e-6f &&
                        max_difference(entities[e].worldToObject, float4x4_inverse(m)) < 1e-4f;
                for (uint32_t r = 0; r < 3; ++r)
                    for (uint32_t col = 0; col < 4; ++col)
                        right = right && std::fabs(words[e * 16 + r * 4 + col] - m.rows[col][r]) < 1e-6f;
            } else {
                right = std::memcmp(&entities[e], &scene.entities[e], sizeof(test::EntityRecord)) == 0 &&
                        std::all_of(words.begin() + e * 16, words.begin() + e * 16 + 16,
                                    [](float w) { return w == 1000.0f; });
            }
            if (!right && wrong++ < 5) ADD_FAILURE() << "entity " << e;
        }
        const std::vector<GPUCamera> out = read_array<GPUCamera>(targets.cameraBuffer, c.cameras + 1);
        for (uint32_t k = 0; k < c.cameras; ++k) {
            GPUCamera expected = cameras[k];
            expected.set_rotation_quaternion(rotation(k));
            const bool right = out[k].position.x == position(k).x && out[k].position.y == position(k).y &&
                               out[k].position.z == position(k).z &&
                               std::memcmp(&out[k].rotationXY, &expected.rotationXY, 8) == 0;
            if (!right && wrong++ < 5) ADD_FAILURE() << "camera " << k;
        }
        EXPECT_EQ(std::memcmp(&out[c.cameras], &cameras[c.cameras], sizeof(GPUCamera)), 0);
        EXPECT_EQ(wrong, 0u);
        stand_in_group_count(own);
        expect_clean_log();
    }
}

}  // namespace
}  // namespace qel
