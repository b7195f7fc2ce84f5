// Scene picking (programs 113 and 114) against a real TLAS over hand-built scene buffers: a ray
// down onto a plane, a pixel of a camera looking at a box, the instance index reported rather
// than the custom index, misses, no TLAS, the backs of single-sided faces passed over and both
// sides of double-sided ones met, the input checks of the server's queries, and a rigid pose
// written by the interop transform component that moves the hit.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "asset_system/db/scene_instance.h"
#include "asset_system/db/texture_manager.h"
#include "gpu/vk_accel.h"
#include "renderer/camera_set.h"
#include "renderer/gpu_camera.h"
#include "renderer/gpu_scene_fixture.h"
#include "renderer/interop_transform.h"
#include "renderer/rendering_scene_records.h"
#include "renderer/scene_picking.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

const float4x4 kIdentity(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);

float4x4 translation(const float3& t) { return float4x4_from_trs(t, quaternion_identity(), float3(1, 1, 1)); }

class ScenePickingTest : public test::GpuSceneTest {
protected:
    void SetUp() override {
        test::GpuSceneTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(GraphicsAPI::has_device_features(mDevice, EDeviceFeature::RayTracing));
        mPicking.init(mDevice);
        // Entity 0: a quad over [-1, 1]^2 in x and z at y = 0 (normal up); entity 1: a unit box
        // centred on the origin. Both padded to a whole meshlet with degenerate triangles, their
        // corners turning counter-clockwise about the outward normal as the engine's meshes do.
        const uint32_t quad = mScene.add_entity(4, 2, false, kIdentity);
        const float3 corners[4] = {{-1, 0, -1}, {1, 0, -1}, {-1, 0, 1}, {1, 0, 1}};
        for (uint32_t i = 0; i < 4; ++i) mScene.vertex(quad, i).mPosition = corners[i];
        mScene.set_triangle(quad, 0, 0, 2, 1);
        mScene.set_triangle(quad, 1, 1, 2, 3);
        const uint32_t box = mScene.add_entity(8, 12, false, kIdentity);
        for (uint32_t i = 0; i < 8; ++i) {
            mScene.vertex(box, i).mPosition = float3(i & 1 ? 0.5f : -0.5f, i & 2 ? 0.5f : -0.5f, i & 4 ? 0.5f : -0.5f);
        }
        // Each face's corners a, b, c, d with a b c and b d c counter-clockwise about its outward normal.
        const uint32_t faces[6][4] = {{0, 2, 1, 3}, {4, 5, 6, 7}, {0, 1, 4, 5}, {2, 6, 3, 7}, {0, 4, 2, 6}, {1, 3, 5, 7}};
        for (uint32_t f = 0; f < 6; ++f) {
            mScene.set_triangle(box, 2 * f, faces[f][0], faces[f][1], faces[f][2]);
            mScene.set_triangle(box, 2 * f + 1, faces[f][1], faces[f][3], faces[f][2]);
        }
        mBuffers = upload_scene(mScene);
        // The same records with the quad's material double-sided.
        std::vector<test::InstanceRecord> doubleSided = mScene.instances;
        doubleSided[mScene.entities[quad].firstInstance].flags |= scene_gpu::kInstanceDoubleSided;
        mDoubleSidedQuad = gpu_array(doubleSided, "Instances, double-sided quad");
        for (const test::EntityRecord& e : mScene.entities) {
            const uint32_t meshlet = mScene.instances[e.firstInstance].meshletIndex;
            mBlases.push_back(GraphicsAPI::create_blas(mDevice, mBuffers.vertices, e.firstVertexBlock * 128 + e.vertexCount, 0,
                                                       mBuffers.meshlets, e.meshletCount * 64, meshlet * 768, 48));
        }
        mTlas = GraphicsAPI::create_tlas(mDevice, 2);
    }
    void TearDown() override {
        if (mTlas != nullptr) GraphicsAPI::destroy_tlas(mTlas);
        for (BLAS* b : mBlases) GraphicsAPI::destroy_blas(b);
        mPicking.release();
        test::GpuSceneTest::TearDown();
    }

    // Places entity i's BLAS as TLAS instance i with the given transform and builds everything.
    void build(const float4x4& quad, const float4x4& box, uint32_t boxCustomIndex = 0) {
        const float4x4* transforms[2] = {&quad, &box};
        for (uint32_t i = 0; i < 2; ++i) {
            GraphicsAPI::set_tlas_instance_blas(mTlas, i, mBlases[i]);
            GraphicsAPI::set_tlas_instance_transform(mTlas, i, transforms[i]);
        }
        mTlas->mInstances[1].instanceCustomIndex = boxCustomIndex;
        GraphicsAPI::upload_tlas_instances(mTlas);
        run([&](CommandBuffer* cmdb) {
            GraphicsAPI::cmdb_build_blases(cmdb, mBlases.data(), uint32_t(mBlases.size()));
            GraphicsAPI::cmdb_build_tlas(cmdb, mTlas);
        });
    }
    // A query over the TLAS and the scene buffers (with the given instance records).
    PickingQuery scene_query(GraphicsBuffer* instances = nullptr) const {
        PickingQuery query;
        query.queue = mQueue;
        query.cmdb = mCmdb;
        query.tlas = mTlas;
        query.vertices = mBuffers.vertices;
        query.meshlets = mBuffers.meshlets;
        query.instances = instances != nullptr ? instances : mBuffers.instances;
        query.entities = mBuffers.entities;
        return query;
    }
    RayCastResult trace(const float3& origin, const float3& direction, const float2& range = float2(0, 100),
                        GraphicsBuffer* instances = nullptr) {
        PickingQuery query = scene_query(instances);
        query.origin = origin;
        query.direction = direction;
        query.range = range;
        RayCastResult result;
        EXPECT_TRUE(mPicking.trace_ray(query, result));
        return result;
    }

    test::HandScene mScene;
    test::SceneBuffers mBuffers;
    std::vector<BLAS*> mBlases;
    TLAS* mTlas = nullptr;
    GraphicsBuffer* mDoubleSidedQuad = nullptr;  // the instance records with the quad double-sided
    ScenePicking mPicking{heap()};
};

// A ray straight down onto the quad lifted to height h hits (x, h, z) of that entity; the box
// carries custom index 7, and its hit still reports its instance index 1; a ray going up, or
// stopping short of the surface, misses with the default result.
TEST_F(ScenePickingTest, trace_ray_hits_the_plane_at_its_height) {
    for (const float h : {0.0f, 2.5f, -3.25f}) {
        SCOPED_TRACE(h);
        build(translation(float3(0, h, 0)), translation(float3(10, 0, 0)), /* boxCustomIndex= */ 7);
        RayCastResult hit = trace(float3(0.25f, 10, -0.5f), float3(0, -1, 0));
        EXPECT_EQ(hit.entityIndex, 0u);
        EXPECT_NEAR(hit.position.x, 0.25f, 1e-4f);
        EXPECT_NEAR(hit.position.y, h, 1e-4f);
        EXPECT_NEAR(hit.position.z, -0.5f, 1e-4f);
        // Not normalised: positions follow origin + t direction all the same.
        hit = trace(float3(10, 10, 0), float3(0, -4, 0));
        EXPECT_EQ(hit.entityIndex, 1u);
        EXPECT_NEAR(hit.position.y, 0.5f, 1e-4f);

        const RayCastResult up = trace(float3(0, h - 1, 0), float3(0, 1, 0), float2(0, 0.5f));
        EXPECT_EQ(up.entityIndex, kNoEntityIndex);
        EXPECT_EQ(up.position.x, 0.0f);
        EXPECT_EQ(trace(float3(0, h + 1, 0), float3(0, 1, 0)).entityIndex, kNoEntityIndex);
    }
    expect_clean_log();
}

// A ray meets the faces an image shows: from below, the single-sided quad's back is passed
// through, the double-sided one is met; from the box's centre every way out crosses the back of
// a face and misses, while a ray from outside meets its front.
TEST_F(ScenePickingTest, trace_ray_passes_through_the_backs_of_single_sided_faces) {
    build(kIdentity, translation(float3(10, 0, 0)));
    EXPECT_EQ(trace(float3(0.25f, -1, 0.5f), float3(0, 1, 0)).entityIndex, kNoEntityIndex);
    const RayCastResult below = trace(float3(0.25f, -1, 0.5f), float3(0, 1, 0), float2(0, 100), mDoubleSidedQuad);
    EXPECT_EQ(below.entityIndex, 0u);
    EXPECT_NEAR(below.position.y, 0.0f, 1e-4f);
    EXPECT_EQ(trace(float3(0.25f, 1, 0.5f), float3(0, -1, 0), float2(0, 100), mDoubleSidedQuad).entityIndex, 0u);
    build(translation(float3(0, -50, 0)), translation(float3(10, 0, 0)));
    for (const float3& d : {float3(1, 0, 0), float3(-1, 0, 0), float3(0, 1, 0), float3(0, -1, 0), float3(0, 0, 1),
                            float3(0, 0, -1)}) {
        SCOPED_TRACE(d.x + 2 * d.y + 3 * d.z);
        EXPECT_EQ(trace(float3(10, 0, 0), d).entityIndex, kNoEntityIndex);
        EXPECT_EQ(trace(float3(10, 0, 0) - d * 5.0f, d).entityIndex, 1u);
    }
    expect_clean_log();
}

// A scene without a TLAS: a miss, and nothing recorded or submitted (the next submission on the
// queue is accepted without a report).
TEST_F(ScenePickingTest, a_query_without_a_tlas_is_a_miss_that_records_nothing) {
    PickingQuery query;
    query.queue = mQueue;
    query.cmdb = mCmdb;
    query.direction = float3(0, -1, 0);
    query.range = float2(0, 1);
    query.cameraBuffer = mBuffers.entities;
    RayCastResult result;
    result.entityIndex = 3;
    EXPECT_FALSE(mPicking.trace_ray(query, result));
    EXPECT_EQ(result.entityIndex, kNoEntityIndex);
    EXPECT_FALSE(mPicking.pick_pixel(query, result));
    EXPECT_EQ(result.entityIndex, kNoEntityIndex);
    run([](CommandBuffer*) {});
    expect_clean_log();
}

// Camera records of 160 x 120: scene camera 0 looks away from the box, the main camera (the last
// slot, index 0xFFFFFFFF) at it from (0, 0, -5). The image centre picks the box's front face;
// with the box lifted, the upper rows (row 0 at the top) hit it and the lower rows do not; a
// background pixel misses.
TEST_F(ScenePickingTest, pick_pixel_at_the_image_centre_returns_the_box) {
    CameraAsset asset;
    asset.resolution = uint2(160, 120);
    asset.nearPlane = 0.1f;
    asset.farPlane = 100.0f;
    CameraProfileAsset profile;
    std::vector<GPUCamera> cameras(2);
    asset.position = float3(0, 0, -5);
    asset.rotation = quaternion{0, 1, 0, 0};  // turned around: looks along -z, away from the box
    pack_gpu_camera(asset, profile, cameras[0]);
    asset.rotation = quaternion_identity();
    pack_gpu_camera(asset, profile, cameras[1]);
    GraphicsBuffer* camBuff = gpu_array(cameras, "CamBuff");

    PickingQuery query = scene_query();
    query.cameraBuffer = camBuff;
    auto pick = [&](uint32_t camera, uint32_t x, uint32_t y) {
        query.cameraIndex = camera;
        query.pixel = uint2(x, y);
        RayCastResult result;
        EXPECT_TRUE(mPicking.pick_pixel(query, result));
        return result;
    };
    build(translation(float3(0, -50, 0)), kIdentity);
    RayCastResult hit = pick(kMainCameraIndex, 80, 60);
    EXPECT_EQ(hit.entityIndex, 1u);
    EXPECT_NEAR(hit.position.z, -0.5f, 1e-4f);
    EXPECT_LT(std::fabs(hit.position.x), 0.05f);
    EXPECT_LT(std::fabs(hit.position.y), 0.05f);
    EXPECT_EQ(pick(1, 80, 60).entityIndex, 1u);  // the main camera's slot by its index
    EXPECT_EQ(pick(0, 80, 60).entityIndex, kNoEntityIndex);
    EXPECT_EQ(pick(kMainCameraIndex, 2, 2).entityIndex, kNoEntityIndex);

    build(translation(float3(0, -50, 0)), translation(float3(0, 0.9f, 0)));
    EXPECT_EQ(pick(kMainCameraIndex, 80, 50).entityIndex, 1u);
    EXPECT_EQ(pick(kMainCameraIndex, 80, 70).entityIndex, kNoEntityIndex);
    expect_clean_log();
}

// A rigid pose written on the GPU by the interop transform component into the TLAS's own instance
// buffer moves the box after the TLAS rebuild: a ray down through the new position hits its top
// within 1e-4, the old position is empty; the quad, named by an unmapped slot, keeps its pose.
TEST_F(ScenePickingTest, a_rigid_pose_moves_the_trace_ray_hit) {
    test::TempDir temp;
    temp.write("main.json", R"({"version": 1, "instance_array": [
        {"uuid": 1, "name": "quad", "instance_type": "dynamic_mesh", "num_vertices": 4, "num_triangles": 2},
        {"uuid": 2, "name": "box", "instance_type": "dynamic_mesh", "num_vertices": 8, "num_triangles": 12}]})");
    SceneInstance* instance = instantiate_scene(temp.path("main.json").c_str(), heap());
    ASSERT_NE(instance, nullptr);
    InteropTransformComponent component(heap());
    ASSERT_TRUE(component.create_pipelines(mDevice));
    const SceneReference references[2] = {{2, intern_string("box")}, {5, intern_string("gone")}};
    component.set_references(references, 2);
    component.bind_scene_references(instance->scene_id(), *instance);
    problems();

    build(kIdentity, translation(float3(0, 0, 5)));
    EXPECT_EQ(trace(float3(0, 10, 5), float3(0, -1, 0)).entityIndex, 1u);
    const std::vector<float3> positions = {{3, 1, -2}, {0, 0, 0}};
    const std::vector<quaternion> rotations = {quaternion_normalize(quaternion{0, 0.3826834f, 0, 0.9238795f}),
                                               quaternion_identity()};
    BridgeSceneBuffers shared;
    shared.numRigidGeom = 2;
    shared.rigidPositionBuffer = gpu_array(positions, "Mesh Position Buffer");
    shared.rigidRotationBuffer = gpu_array(rotations, "Mesh Rotation Buffer");
    component.bind_buffers(shared);
    InteropSceneTargets targets;
    targets.entityBuffer = mBuffers.entities;
    targets.tlasInstanceBuffer = GraphicsAPI::get_tlas_instance_buffer(mTlas);
    targets.entityRecords = reinterpret_cast<const uint8_t*>(mScene.entities.data());
    targets.entityCount = 2;
    run([&](CommandBuffer* cmdb) {
        EXPECT_EQ(component.record_apply(mDevice, cmdb, targets), uint32_t(kInteropIndirection | kInteropRigid));
        GraphicsAPI::cmdb_build_tlas(cmdb, mTlas);
    });

    const RayCastResult hit = trace(float3(3.1f, 10, -2.1f), float3(0, -1, 0));
    EXPECT_EQ(hit.entityIndex, 1u);
    EXPECT_NEAR(hit.position.x, 3.1f, 1e-4f);
    EXPECT_NEAR(hit.position.y, 1.5f, 1e-4f);
    EXPECT_NEAR(hit.position.z, -2.1f, 1e-4f);
    EXPECT_EQ(trace(float3(0, 10, 5), float3(0, -1, 0)).entityIndex, kNoEntityIndex);
    const RayCastResult quad = trace(float3(0.5f, 10, 0.5f), float3(0, -1, 0));
    EXPECT_EQ(quad.entityIndex, 0u);
    EXPECT_NEAR(quad.position.y, 0.0f, 1e-4f);
    component.release();
    instance->destroy();
    expect_clean_log();
}

// The server's input checks, as tables: rays need a finite origin, a finite non-zero direction and
// 0 <= min <= max; pixels need a camera below the count (or the main camera) and a pixel inside its
// resolution. A refusal says why (the bridge logs it).
TEST_F(ScenePickingTest, query_inputs_are_checked_on_the_cpu) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    struct RayCase {
        float3 origin, direction;
        float2 range;
        const char* refusal;  // null: valid
    };
    const RayCase rays[] = {
        {{0, 0, 0}, {0, -1, 0}, {0, 10}, nullptr},
        {{0, 0, 0}, {0, -1, 0}, {2, 2}, nullptr},
        {{0, 0, 0}, {0, 0, 0}, {0, 10},
         "The ray's direction is (0, 0, 0): a ray needs a direction of non-zero length."},
        {{0, 0, 0}, {nan, -1, 0}, {0, 10}, "The ray's direction (nan, -1, 0) is not finite."},
        {{0, inf, 0}, {0, -1, 0}, {0, 10}, "The ray's origin (0, inf, 0) is not finite."},
        {{0, 0, 0}, {0, -1, 0}, {-1, 10}, "The ray's range (-1, 10) starts below 0."},
        {{0, 0, 0}, {0, -1, 0}, {5, 1}, "The ray's range (5, 1) ends before it starts."},
        {{0, 0, 0}, {0, -1, 0}, {0, inf}, "The ray's range (0, inf) is not finite."},
        {{0, 0, 0}, {0, -1, 0}, {nan, 1}, "The ray's range (nan, 1) is not finite."},
    };
    for (const RayCase& c : rays) {
        QueryRefusal refusal;
        EXPECT_EQ(ray_query_valid(c.origin, c.direction, c.range), c.refusal == nullptr)
            << c.direction.x << " " << c.range.x << " " << c.range.y;
        EXPECT_EQ(ray_query_valid(c.origin, c.direction, c.range, &refusal), c.refusal == nullptr);
        EXPECT_STREQ(refusal.text, c.refusal != nullptr ? c.refusal : "");
    }

    TextureManager textures(heap());
    CameraSet cameras(heap());
    cameras.init(mDevice);
    SceneInstance instance(heap());
    CameraEntity* entity = allocator_new<CameraEntity>(heap());
    entity->camera.resolution = uint2(64, 32);
    instance.cameras.push_back(entity);
    cameras.camera(kMainCameraIndex).set_resolution(16, 8);
    struct PixelCase {
        uint32_t camera;
        uint2 pixel;
        bool valid;
    };
    const PixelCase pixels[] = {
        {kMainCameraIndex, {15, 7}, true}, {kMainCameraIndex, {16, 0}, false}, {kMainCameraIndex, {0, 8}, false},
    };
    for (const PixelCase& c : pixels) {
        EXPECT_EQ(pixel_query_valid(cameras, c.camera, c.pixel), c.valid) << c.camera << " " << c.pixel.x << " " << c.pixel.y;
    }
    EXPECT_FALSE(pixel_query_valid(cameras, 0, uint2(0, 0)));  // no scene camera yet
    cameras.update(instance, textures);
    const PixelCase scenePixels[] = {{0, {63, 31}, true}, {0, {64, 31}, false}, {0, {63, 32}, false}, {1, {0, 0}, false}};
    for (const PixelCase& c : scenePixels) {
        EXPECT_EQ(pixel_query_valid(cameras, c.camera, c.pixel), c.valid) << c.camera << " " << c.pixel.x << " " << c.pixel.y;
    }
    const std::pair<PixelCase, const char*> said[] = {
        {{1, {0, 0}, false}, "Invalid camera index 1, only 1 cameras in the scene."},
        {{0, {64, 31}, false}, "The pixel (64, 31) is outside camera 0's image of 64 x 32."},
        {{kMainCameraIndex, {0, 8}, false}, "The pixel (0, 8) is outside the main camera's image of 16 x 8."},
    };
    for (const auto& [c, text] : said) {
        QueryRefusal refusal;
        EXPECT_FALSE(pixel_query_valid(cameras, c.camera, c.pixel, &refusal));
        EXPECT_STREQ(refusal.text, text);
    }
    cameras.release();
}

}  // namespace
}  // namespace qel
