// Acceleration structures, ray queries and the ray-tracing pipeline on lavapipe.
#include <gtest/gtest.h>

#include "gpu/graphics_api.h"
#include "gpu/vk_accel.h"
#include "gpu/vk_pipelines.h"
#include "shader_gpu_test.h"

using namespace qel;
using qel::test::assert_line;

namespace {

// One triangle in the plane z = 0 over x, y in [0, 1] with x + y <= 1, under an instance
// translated by `translation`.
class RayTracingTest : public test::ShaderGpuTest {
protected:
    void SetUp() override {
        test::ShaderGpuTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(ray_tracing());
        const float positions[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
        const uint32_t indices[] = {0, 1, 2};
        mVertices = upload_buffer(positions, sizeof positions, EBufferFlags::AccelerationBuildInput);
        mIndices = upload_buffer(indices, sizeof indices, EBufferFlags::AccelerationBuildInput);
        mBlas = GraphicsAPI::create_blas(mDevice, mVertices, 2, 0, mIndices, 1, 0, 12);
        mTlas = GraphicsAPI::create_tlas(mDevice, 4);
    }
    void TearDown() override {
        GraphicsAPI::destroy_tlas(mTlas);
        GraphicsAPI::destroy_blas(mBlas);
        test::ShaderGpuTest::TearDown();
    }

    void build_scene(const float3& translation) {
        GraphicsAPI::cmdb_build_blas(mCmdb, mBlas);
        const float4x4 transform(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, translation.x, translation.y, translation.z, 1);
        GraphicsAPI::set_tlas_instance_blas(mTlas, 1, mBlas);
        GraphicsAPI::set_tlas_instance_transform(mTlas, 1, &transform);
        GraphicsAPI::upload_tlas_instances(mTlas);
        GraphicsAPI::cmdb_build_tlas(mCmdb, mTlas);
    }

    // A constant buffer of `type` holding `rays`.
    ConstantBuffer* ray_constants(const struct RayCB& rays, EConstantBufferType type);
    // Binds the rays, the scene (`tlas`, else the fixture's) and the output of the ray-query
    // program and dispatches one group.
    void dispatch_ray_query(ComputeShader* shader, ConstantBuffer* rays, GraphicsBuffer* distances,
                            TLAS* tlas = nullptr) {
        GraphicsAPI::cmdb_set_compute_shader_cbuffer(mCmdb, shader, "_RayCB", rays);
        GraphicsAPI::cmdb_set_compute_shader_rtas(mCmdb, shader, "_Scene", tlas != nullptr ? tlas : mTlas);
        GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, shader, "_HitDistances", distances);
        GraphicsAPI::cmdb_dispatch(mCmdb, shader, 1, 1, 1, true);
    }

    GraphicsBuffer* mVertices = nullptr;
    GraphicsBuffer* mIndices = nullptr;
    BLAS* mBlas = nullptr;
    TLAS* mTlas = nullptr;
};

struct RayCB {
    float origin[4];
    float direction[4];
    float step[4];
    uint32_t size[4];
};

ConstantBuffer* RayTracingTest::ray_constants(const RayCB& rays, EConstantBufferType type) {
    ConstantBuffer* cb = GraphicsAPI::create_constant_buffer(mDevice, sizeof rays, type);
    GraphicsAPI::set_constant_buffer_data(cb, &rays, sizeof rays);
    return cb;
}

}  // namespace

// Rebuilding in one recording (both structures twice, the instances copied again for the second
// TLAS build): each build is followed by a barrier that the next build (which writes the same
// structure) and the next instance copy (which overwrites what the build read) wait for. The
// layer of these machines does not check acceleration-structure builds, so the masks are read.
TEST_F(RayTracingTest, rebuilds_in_one_recording_wait_for_the_builds_before) {
    build_scene(float3(10, 0, -2));
    build_scene(float3(20, 0, -2));
    ASSERT_EQ(mCmdb->mMemoryBarriers.size(), 1u);  // the last build's, still queued
    const VkMemoryBarrier2& afterBuild = mCmdb->mMemoryBarriers[0];
    EXPECT_NE(afterBuild.dstStageMask & VK_PIPELINE_STAGE_2_TRANSFER_BIT, 0u);
    EXPECT_NE(afterBuild.dstStageMask & VK_PIPELINE_STAGE_2_ACCELERATION_STRUCTURE_BUILD_BIT_KHR, 0u);
    EXPECT_NE(afterBuild.dstAccessMask & VK_ACCESS_2_ACCELERATION_STRUCTURE_WRITE_BIT_KHR, 0u);
    submit_and_wait();
    expect_clean_log();
    EXPECT_EQ(mTlas->mUploaded, 0);
}

// A staged constant buffer uploaded again after a dispatch that read it: the copy into the
// uniform buffer waits for that read (constant buffers have no explicit barrier of their own),
// and the second dispatch sees the copy.
TEST_F(RayTracingTest, a_constant_buffer_upload_waits_for_the_dispatch_that_read_it) {
    build_scene(float3(10, 0, -2));
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kRayQueryCompute));
    ASSERT_NE(shader, nullptr);
    const RayCB rays{{10.25f, 0.25f, 5.0f, 100.0f}, {0, 0, -1, 0}, {0, 0, 0, 0}, {1, 1, 0, 0}};
    ConstantBuffer* cb = ray_constants(rays, EConstantBufferType::Staged);
    GraphicsBuffer* first = GraphicsAPI::create_buffer(mDevice, 4, 4, EBufferType::GPU, EBufferFlags::None, "first");
    GraphicsBuffer* second = GraphicsAPI::create_buffer(mDevice, 4, 4, EBufferType::GPU, EBufferFlags::None, "second");
    for (GraphicsBuffer* out : {first, second}) {
        GraphicsAPI::cmdb_upload_constant_buffer(mCmdb, cb);
        dispatch_ray_query(shader, cb, out);
    }
    EXPECT_NEAR(read_gpu<float>(first, 1)[0], 7.0f, 1e-5f);
    EXPECT_NEAR(read_gpu<float>(second, 1)[0], 7.0f, 1e-5f);
    expect_clean_log();
    GraphicsAPI::destroy_buffer(second);
    GraphicsAPI::destroy_buffer(first);
    GraphicsAPI::destroy_constant_buffer(cb);
    GraphicsAPI::destroy_compute_shader(shader);
}

TEST_F(RayTracingTest, instance_transform_is_the_transpose) {
    const float4x4 m(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    GraphicsAPI::set_tlas_instance_transform(mTlas, 3, &m);
    const VkTransformMatrixKHR& t = mTlas->mInstances[3].transform;
    // Row r of the instance matrix is column r of the engine matrix; M's fourth column is unused.
    EXPECT_EQ(t.matrix[0][3], 13.0f);
    EXPECT_EQ(t.matrix[1][3], 14.0f);
    EXPECT_EQ(t.matrix[2][3], 15.0f);
    EXPECT_EQ(t.matrix[0][1], 5.0f);
    EXPECT_EQ(t.matrix[2][0], 3.0f);
    // Indices beyond the capacity are reported and write nothing.
    GraphicsAPI::set_tlas_instance_transform(mTlas, 4, &m);
    GraphicsAPI::set_tlas_instance_blas(mTlas, 4, mBlas);
    EXPECT_EQ(take_log(), (std::vector<std::string>{assert_line("Assertion failed: i < mSize"),
                                                    assert_line("Assertion failed: i < mSize")}));
    EXPECT_EQ(mTlas->mInstances.size(), 4u);
}

TEST_F(RayTracingTest, ray_query_hits_the_translated_instance_at_its_distance) {
    build_scene(float3(10, 0, -2));
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kRayQueryCompute));
    ASSERT_NE(shader, nullptr);
    // Two rays down -Z from z = 5: at x = 0.25 (where the untranslated triangle would be) and
    // at x = 10.25 (over the instance).
    const RayCB rays{{0.25f, 0.25f, 5.0f, 100.0f}, {0, 0, -1, 0}, {10, 0, 0, 0}, {2, 1, 0, 0}};
    ConstantBuffer* cb = ray_constants(rays, EConstantBufferType::HostVisible);
    GraphicsBuffer* distances = GraphicsAPI::create_buffer(mDevice, 8, 4, EBufferType::GPU, EBufferFlags::None, "distances");
    dispatch_ray_query(shader, cb, distances);
    const std::vector<float> t = read_gpu<float>(distances, 2);
    EXPECT_EQ(t[0], -1.0f);
    EXPECT_NEAR(t[1], 7.0f, 1e-5f);
    expect_clean_log();

    // The instances are copied only after an upload: a rebuild without one keeps the GPU copy.
    EXPECT_EQ(mTlas->mUploaded, 0);
    GraphicsAPI::destroy_buffer(distances);
    GraphicsAPI::destroy_constant_buffer(cb);
    GraphicsAPI::destroy_compute_shader(shader);
}

TEST_F(RayTracingTest, trace_writes_hit_and_miss_colours) {
    build_scene(float3(0, 0, -2));
    RTPipeline* rt = GraphicsAPI::create_rt_pipeline(mDevice, program(test::kTraceRayGen), program(test::kTraceMiss),
                                                     program(test::kTraceClosestHit));
    ASSERT_NE(rt, nullptr);
    // Records at the base alignment A, each as long as an aligned handle.
    const RayTracingRecord& props = mDevice->mRayTracing;
    const uint64_t A = props.mShaderGroupBaseAlignment;
    const uint64_t S = props.mShaderGroupHandleSizeAligned;
    const VkStridedDeviceAddressRegionKHR* r = rt->mRegions;
    EXPECT_EQ(r[kRayGenRegion].deviceAddress % A, 0u);
    EXPECT_EQ(r[kMissRegion].deviceAddress, r[kRayGenRegion].deviceAddress + A);
    EXPECT_EQ(r[kHitRegion].deviceAddress, r[kRayGenRegion].deviceAddress + 2 * A);
    EXPECT_EQ(r[kCallableRegion].deviceAddress, r[kHitRegion].deviceAddress);
    EXPECT_EQ(r[kCallableRegion].size, 0u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r[i].stride, S);
        EXPECT_EQ(r[i].size, S);
    }
    EXPECT_EQ(rt->mShaderBindingTable->mSize, 4 * A);

    const float4 clear(0, 0, 0, 0);
    Texture* output = GraphicsAPI::create_texture(mDevice, ETextureType::Tex2D, 4, 4, 1, 1, true,
                                                  ETextureFormat::RGBA32_Float, &clear, ETextureVideoFlags::None, "out");
    GraphicsAPI::cmdb_set_rt_pipeline_rtas(mCmdb, rt, "_Scene", mTlas);
    GraphicsAPI::cmdb_set_rt_pipeline_texture(mCmdb, rt, "_Output", output);
    GraphicsAPI::cmdb_trace_rays(mCmdb, rt, 4, 4, 1);
    const std::vector<uint8_t> bytes = read_texture(output, 16);
    std::vector<float> pixels(bytes.size() / 4);
    std::memcpy(pixels.data(), bytes.data(), bytes.size());
    for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < 4; ++x) {
            // Pixel centres at -0.75, -0.25, 0.25, 0.75; the triangle covers u, v >= 0, u + v <= 1.
            const float u = (float(x) + 0.5f) / 2.0f - 1.0f, v = (float(y) + 0.5f) / 2.0f - 1.0f;
            const bool hit = u >= 0 && v >= 0 && u + v <= 1;
            const float* p = &pixels[(y * 4 + x) * 4];
            if (hit) {
                EXPECT_EQ(p[0], 1.0f) << x << "," << y;
                EXPECT_NEAR(p[1], 3.0f, 1e-5f) << x << "," << y;  // from z = 1 down to z = -2
            } else {
                EXPECT_EQ(p[0], 0.0f) << x << "," << y;
                EXPECT_EQ(p[2], 1.0f) << x << "," << y;
            }
        }
    }
    expect_clean_log();
    GraphicsAPI::destroy_texture(output);
    GraphicsAPI::destroy_rt_pipeline(rt);
    // The vertex and index buffers outlive the structures built over them (destroyed with the test).
}

// A BLAS copied and its source then rebuilt over moved vertices, in one recording: a TLAS whose
// GPU instance records were copied from the source's TLAS and then pointed at the copy traces
// the triangle where it was when copied, the source's TLAS where it moved to. Each step reads
// what the one before it wrote (the copy the first build, the vertex update what the copy and
// the build read, the pointing the records the buffer copy wrote).
TEST_F(RayTracingTest, a_copied_blas_keeps_what_its_source_held_when_copied) {
    const float before[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const float after[] = {5, 0, 0, 6, 0, 0, 5, 1, 0};  // 5 along x
    GraphicsBuffer* moving = GraphicsAPI::create_buffer(mDevice, sizeof before, 4, EBufferType::GPU,
                                                        EBufferFlags::AccelerationBuildInput, "moving");
    BLAS* source = GraphicsAPI::create_blas(mDevice, moving, 2, 0, mIndices, 1, 0, 12);
    BLAS* copy = GraphicsAPI::create_blas(mDevice, moving, 2, 0, mIndices, 1, 0, 12);
    TLAS* copied = GraphicsAPI::create_tlas(mDevice, 4);
    ASSERT_NE(copied, nullptr);
    EXPECT_GT(GraphicsAPI::get_blas_size(source), 0u);
    EXPECT_EQ(GraphicsAPI::get_blas_size(copy), GraphicsAPI::get_blas_size(source));

    GraphicsAPI::cmdb_update_buffer(mCmdb, moving, 0, before, sizeof before);
    GraphicsAPI::cmdb_build_blas(mCmdb, source);
    GraphicsAPI::cmdb_copy_blas(mCmdb, source, copy);
    GraphicsAPI::cmdb_update_buffer(mCmdb, moving, 0, after, sizeof after);
    GraphicsAPI::cmdb_build_blas(mCmdb, source);
    const float4x4 down(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -2, 1);
    GraphicsAPI::set_tlas_instance_blas(mTlas, 1, source);
    GraphicsAPI::set_tlas_instance_transform(mTlas, 1, &down);
    GraphicsAPI::upload_tlas_instances(mTlas);
    GraphicsAPI::cmdb_build_tlas(mCmdb, mTlas);
    GraphicsAPI::cmdb_copy_buffer(mCmdb, GraphicsAPI::get_tlas_instance_buffer(mTlas), 0,
                                  GraphicsAPI::get_tlas_instance_buffer(copied), 0, 4 * sizeof(TLASInstance));
    GraphicsAPI::cmdb_set_tlas_instance_blas(mCmdb, copied, 1, copy);
    GraphicsAPI::cmdb_build_tlas(mCmdb, copied);

    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kRayQueryCompute));
    ASSERT_NE(shader, nullptr);
    // Rays down -Z from z = 5 at x = 0.25 (over the triangle as copied) and x = 5.25 (as moved).
    const RayCB rays{{0.25f, 0.25f, 5.0f, 100.0f}, {0, 0, -1, 0}, {5, 0, 0, 0}, {2, 1, 0, 0}};
    ConstantBuffer* cb = ray_constants(rays, EConstantBufferType::HostVisible);
    const struct {
        const char* what;
        TLAS* tlas;
        float hits[2];
    } cases[] = {{"the source's TLAS", mTlas, {-1.0f, 7.0f}}, {"the TLAS pointed at the copy", copied, {7.0f, -1.0f}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GraphicsBuffer* distances =
            GraphicsAPI::create_buffer(mDevice, 8, 4, EBufferType::GPU, EBufferFlags::None, "distances");
        dispatch_ray_query(shader, cb, distances, c.tlas);
        const std::vector<float> t = read_gpu<float>(distances, 2);
        for (int k = 0; k < 2; ++k) EXPECT_NEAR(t[k], c.hits[k], 1e-5f) << "ray " << k;
        GraphicsAPI::destroy_buffer(distances);
    }
    // The staged records were left as they were: the copied TLAS's are still all empty.
    EXPECT_EQ(copied->mInstances[1].accelerationStructureReference, 0u);
    expect_clean_log();

    // Refused, each with its report and nothing recorded: a copy into a structure smaller than
    // its source (one triangle against 4096) and an instance past the TLAS's capacity.
    std::vector<uint32_t> many(3 * 4096, 0);
    GraphicsBuffer* manyIndices = upload_buffer(many.data(), many.size() * 4, EBufferFlags::AccelerationBuildInput);
    BLAS* large = GraphicsAPI::create_blas(mDevice, moving, 2, 0, manyIndices, 4096, 0, 12);
    ASSERT_GT(GraphicsAPI::get_blas_size(large), GraphicsAPI::get_blas_size(copy));
    GraphicsAPI::cmdb_copy_blas(mCmdb, large, copy);
    GraphicsAPI::cmdb_set_tlas_instance_blas(mCmdb, copied, 4, copy);
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              assert_line("Vulkan API: cmdb_copy_blas into a structure smaller than its source."),
                              assert_line("Assertion failed: i < mSize")}));
    submit_and_wait();
    expect_clean_log();
    GraphicsAPI::destroy_blas(large);
    GraphicsAPI::destroy_constant_buffer(cb);
    GraphicsAPI::destroy_compute_shader(shader);
    GraphicsAPI::destroy_tlas(copied);
    GraphicsAPI::destroy_blas(copy);
    GraphicsAPI::destroy_blas(source);
    GraphicsAPI::destroy_buffer(moving);
}
