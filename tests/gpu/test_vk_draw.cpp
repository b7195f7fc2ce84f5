// Graphics pipelines on lavapipe: depth testing, 4x multisampling with a resolve, point
// topology, and the draw that has no render target.
#include <gtest/gtest.h>

#include <algorithm>

#include "gpu/graphics_api.h"
#include "gpu/pipeline_compilation.h"
#include "gpu/vk_pipelines.h"
#include "shader_gpu_test.h"

using namespace qel;
using qel::test::assert_line;

namespace {

constexpr uint32_t kSize = 8;

class DrawTest : public test::ShaderGpuTest {
protected:
    void TearDown() override {
        for (ConstantBuffer* cb : mConstants) GraphicsAPI::destroy_constant_buffer(cb);
        test::ShaderGpuTest::TearDown();
    }

    // Binds the vertices and the colour of one draw (every draw moves to a fresh group).
    void bind(GraphicsPipeline* pipeline, const std::vector<float4>& vertices, const float4& colour) {
        GraphicsAPI::cmdb_set_graphics_pipeline_buffer(mCmdb, pipeline, "_Vertices",
                                                       upload_buffer(vertices.data(), vertices.size() * sizeof(float4)));
        ConstantBuffer* cb = GraphicsAPI::create_constant_buffer(mDevice, sizeof colour, EConstantBufferType::HostVisible);
        GraphicsAPI::set_constant_buffer_data(cb, &colour, sizeof colour);
        mConstants.push_back(cb);
        GraphicsAPI::cmdb_set_graphics_pipeline_cbuffer(mCmdb, pipeline, "_DrawCB", cb);
    }

    RenderTexture* target(ETextureFormat format, ESampleCount samples) {
        const float4 clear(0, 0, 0, 1);
        return GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, kSize, kSize, 1, 1, samples, false, format,
                                                  &clear, "target");
    }

    GraphicsPipeline* pipeline(const GraphicsPipelineDesc& desc) {
        return GraphicsAPI::create_graphics_pipeline(mDevice, &desc, program(test::kTriangleVertex),
                                                     program(test::kTriangleFragment));
    }

    // RGBA8 colour and D32 depth, depth test Less, no culling.
    GraphicsPipeline* depth_pipeline() {
        GraphicsPipelineDesc desc;
        desc.mColorFormats[0] = ETextureFormat::RGBA8_UNorm;
        desc.mDepthStencilFormat = ETextureFormat::D32_Float;
        desc.mDepthTest = true;
        desc.mDepthCompare = ECompareOp::Less;
        desc.mCullMode = ECullMode::None;
        return pipeline(desc);
    }

    // Black colour, depth 1, both bound over the whole target.
    void clear_and_bind(RenderTexture* colour, RenderTexture* depth) {
        const float4 black(0, 0, 0, 1);
        GraphicsAPI::cmdb_clear_render_texture(mCmdb, colour, &black);
        GraphicsAPI::cmdb_clear_depth_texture(mCmdb, depth, 1.0f);
        GraphicsAPI::cmdb_set_render_targets2(mCmdb, colour, depth);
        GraphicsAPI::cmdb_set_viewport(mCmdb, 0, 0, kSize, kSize);
    }

    std::vector<ConstantBuffer*> mConstants;
};

// Red channel of pixel (x, y) of a packed RGBA8 image.
uint8_t red(const std::vector<uint8_t>& image, uint32_t x, uint32_t y) { return image[(y * kSize + x) * 4]; }
uint8_t green(const std::vector<uint8_t>& image, uint32_t x, uint32_t y) { return image[(y * kSize + x) * 4 + 1]; }

}  // namespace

// Also on a device that compiles its pipelines on first use (the first draw compiles it).
TEST_F(DrawTest, depth_test_keeps_the_nearest_triangle) {
    for (const bool onFirstUse : {false, true}) {
        SCOPED_TRACE(onFirstUse ? "compiled on first use" : "compiled at creation");
        set_pipelines_on_first_use(mDevice, onFirstUse);
        GraphicsPipeline* gp = depth_pipeline();
        set_pipelines_on_first_use(mDevice, false);
        ASSERT_NE(gp, nullptr);
        EXPECT_EQ(gp->mPipeline == VK_NULL_HANDLE, onFirstUse);
        RenderTexture* colour = target(ETextureFormat::RGBA8_UNorm, ESampleCount::X1);
        RenderTexture* depth = target(ETextureFormat::D32_Float, ESampleCount::X1);
        clear_and_bind(colour, depth);
        // Full screen at depth 0.5 (red), the left half nearer (green), then full screen farther
        // (blue), which the test rejects everywhere.
        bind(gp, {{-1, -1, 0.5f, 1}, {3, -1, 0.5f, 1}, {-1, 3, 0.5f, 1}}, float4(1, 0, 0, 1));
        GraphicsAPI::cmdb_draw(mCmdb, gp, 1, 1, EPrimitiveTopology::Triangle, false);
        bind(gp, {{-1, -1, 0.25f, 1}, {0, -1, 0.25f, 1}, {0, 1, 0.25f, 1}, {-1, -1, 0.25f, 1}, {0, 1, 0.25f, 1}, {-1, 1, 0.25f, 1}},
             float4(0, 1, 0, 1));
        GraphicsAPI::cmdb_draw(mCmdb, gp, 2, 1, EPrimitiveTopology::Triangle, false);
        bind(gp, {{-1, -1, 0.75f, 1}, {3, -1, 0.75f, 1}, {-1, 3, 0.75f, 1}}, float4(0, 0, 1, 1));
        GraphicsAPI::cmdb_draw(mCmdb, gp, 1, 1, EPrimitiveTopology::Triangle, false);
        EXPECT_EQ(gp->mBinding.mRingIndex, 3u);
        EXPECT_EQ(gp->mBinding.mRing.size(), 3u);

        const std::vector<uint8_t> image = read_texture(colour, 4);
        for (uint32_t y = 0; y < kSize; ++y) {
            for (uint32_t x = 0; x < kSize; ++x) {
                const bool left = x < kSize / 2;
                EXPECT_EQ(red(image, x, y), left ? 0 : 255) << x << "," << y;
                EXPECT_EQ(green(image, x, y), left ? 255 : 0) << x << "," << y;
                EXPECT_EQ(image[(y * kSize + x) * 4 + 2], 0) << x << "," << y;
            }
        }
        expect_clean_log();
        GraphicsAPI::destroy_render_texture(depth);
        GraphicsAPI::destroy_render_texture(colour);
        GraphicsAPI::destroy_graphics_pipeline(gp);
    }
}

TEST_F(DrawTest, multisampled_edge_resolves_to_partial_coverage) {
    GraphicsPipelineDesc desc;
    desc.mColorFormats[0] = ETextureFormat::RGBA8_UNorm;
    desc.mCullMode = ECullMode::None;
    GraphicsPipeline* gp = pipeline(desc);
    RenderTexture* msaa = target(ETextureFormat::RGBA8_UNorm, ESampleCount::X4);
    RenderTexture* resolved = target(ETextureFormat::RGBA8_UNorm, ESampleCount::X1);
    const float4 black(0, 0, 0, 1);
    GraphicsAPI::cmdb_clear_render_texture(mCmdb, msaa, &black);
    GraphicsAPI::cmdb_set_render_target(mCmdb, msaa);
    GraphicsAPI::cmdb_set_viewport(mCmdb, 0, 0, kSize, kSize);
    // The lower-left half: its diagonal edge crosses the pixels on the anti-diagonal.
    bind(gp, {{-1, -1, 0, 1}, {1, -1, 0, 1}, {-1, 1, 0, 1}}, float4(1, 1, 1, 1));
    GraphicsAPI::cmdb_draw(mCmdb, gp, 1, 1, EPrimitiveTopology::Triangle, false);
    GraphicsAPI::cmdb_resolve_render_texture(mCmdb, msaa, resolved, EResolveMode::Average);

    const std::vector<uint8_t> image = read_texture(resolved, 4);
    uint32_t partial = 0;
    for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x) {
            const uint8_t r = red(image, x, y);
            if (x + y + 1 < kSize - 1) {
                EXPECT_EQ(r, 255) << x << "," << y;  // well inside
            }
            if (x + y > kSize) {
                EXPECT_EQ(r, 0) << x << "," << y;  // well outside
            }
            if (r > 0 && r < 255) ++partial;
        }
    }
    EXPECT_GE(partial, kSize - 1);
    expect_clean_log();
    // The validation layer of these machines (1.3.239) compares the attachments' sample count
    // with the pipeline's static one even when the sample count is dynamic state, as it is
    // here: that one message is a false report; every other error still fails the test.
    for (const std::string& error : mLog.take_validation_errors()) {
        if (error.find("VUID-vkCmdDraw-colorAttachmentCount-06188") == std::string::npos) ADD_FAILURE() << error;
    }
    GraphicsAPI::destroy_render_texture(resolved);
    GraphicsAPI::destroy_render_texture(msaa);
    GraphicsAPI::destroy_graphics_pipeline(gp);
}

TEST_F(DrawTest, points_light_single_pixels) {
    GraphicsPipelineDesc desc;
    desc.mColorFormats[0] = ETextureFormat::RGBA8_UNorm;
    desc.mCullMode = ECullMode::None;
    desc.mTopology = EPrimitiveTopology::Point;
    GraphicsPipeline* gp = pipeline(desc);
    RenderTexture* colour = target(ETextureFormat::RGBA8_UNorm, ESampleCount::X1);
    const float4 black(0, 0, 0, 1);
    GraphicsAPI::cmdb_clear_render_texture(mCmdb, colour, &black);
    GraphicsAPI::cmdb_set_render_target(mCmdb, colour);
    GraphicsAPI::cmdb_set_viewport(mCmdb, 0, 0, kSize, kSize);
    // Pixel centres of (1, 2), (6, 6) and (3, 5).
    auto centre = [](uint32_t px) { return (float(px) + 0.5f) / float(kSize) * 2.0f - 1.0f; };
    bind(gp, {{centre(1), centre(2), 0, 1}, {centre(6), centre(6), 0, 1}, {centre(3), centre(5), 0, 1}},
         float4(1, 1, 1, 1));
    GraphicsAPI::cmdb_draw(mCmdb, gp, 3, 1, EPrimitiveTopology::Point, false);

    const std::vector<uint8_t> image = read_texture(colour, 4);
    for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x) {
            const bool lit = (x == 1 && y == 2) || (x == 6 && y == 6) || (x == 3 && y == 5);
            EXPECT_EQ(red(image, x, y), lit ? 255 : 0) << x << "," << y;
        }
    }
    expect_clean_log();
    GraphicsAPI::destroy_render_texture(colour);
    GraphicsAPI::destroy_graphics_pipeline(gp);
}

TEST_F(DrawTest, draw_without_a_render_target_records_nothing) {
    GraphicsPipelineDesc desc;
    GraphicsPipeline* gp = pipeline(desc);
    bind(gp, {{0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}}, float4(1, 1, 1, 1));
    GraphicsAPI::cmdb_draw(mCmdb, gp, 1, 1, EPrimitiveTopology::Triangle, false);
    EXPECT_EQ(take_log(), std::vector<std::string>{assert_line("Vulkan API: The API expects at least one render target.")});
    // Nothing was recorded: the ring stays, and the recording submits cleanly.
    EXPECT_EQ(gp->mBinding.mRingIndex, 0u);
    submit_and_wait();
    GraphicsAPI::destroy_graphics_pipeline(gp);
}

// A plain indirect draw after a counted one that counted no draw still draws: in the same
// rendering and in a later one (the way splats follow meshlet draws none of which survived).
TEST_F(DrawTest, an_indirect_draw_after_a_counted_draw_of_none_draws_its_record) {
    if (!mDevice->mDrawIndirectCount) GTEST_SKIP() << "the device has no indirect draw counts";
    for (const bool laterRendering : {false, true}) {
        SCOPED_TRACE(laterRendering ? "later rendering" : "same rendering");
        GraphicsPipeline* gp = depth_pipeline();
        ASSERT_NE(gp, nullptr);
        RenderTexture* colour = target(ETextureFormat::RGBA8_UNorm, ESampleCount::X1);
        RenderTexture* depth = target(ETextureFormat::D32_Float, ESampleCount::X1);
        clear_and_bind(colour, depth);
        // The counted draw: one record of a full-screen triangle, a count of 0.
        bind(gp, {{-1, -1, 0.5f, 1}, {3, -1, 0.5f, 1}, {-1, 3, 0.5f, 1}}, float4(0, 0, 1, 1));
        const uint32_t indices[3] = {0, 1, 2};
        const uint32_t indexedRecord[5] = {3, 1, 0, 0, 0};  // index count, instances, first index, offset, first
        const uint32_t none = 0;
        IndexedIndirectDraw counted;
        counted.indices = upload_buffer(indices, sizeof indices, EBufferFlags::Index);
        counted.args = upload_buffer(indexedRecord, sizeof indexedRecord, EBufferFlags::Indirect);
        counted.counts = upload_buffer(&none, sizeof none, EBufferFlags::Indirect);
        counted.maxDraws = 1;
        GraphicsAPI::cmdb_draw_indexed_indirect_count(mCmdb, gp, &counted, EPrimitiveTopology::Triangle, false);
        if (laterRendering) {
            GraphicsAPI::cmdb_barrier_render_texture(mCmdb, colour);
            GraphicsAPI::cmdb_set_render_targets2(mCmdb, colour, depth);
        }
        // The plain draw: a full-screen triangle, red, at the offset of its second record.
        bind(gp, {{-1, -1, 0.5f, 1}, {3, -1, 0.5f, 1}, {-1, 3, 0.5f, 1}}, float4(1, 0, 0, 1));
        const uint32_t records[8] = {0, 0, 0, 0, 3, 1, 0, 0};
        GraphicsAPI::cmdb_draw_indirect(mCmdb, gp, upload_buffer(records, sizeof records, EBufferFlags::Indirect), 16,
                                        EPrimitiveTopology::Triangle, false);
        const std::vector<uint8_t> image = read_texture(colour, 4);
        for (uint32_t y = 0; y < kSize; ++y)
            for (uint32_t x = 0; x < kSize; ++x)
                ASSERT_EQ(red(image, x, y), 255) << x << "," << y;
        expect_clean_log();
        GraphicsAPI::destroy_render_texture(depth);
        GraphicsAPI::destroy_render_texture(colour);
        GraphicsAPI::destroy_graphics_pipeline(gp);
    }
}

namespace {

// The image barriers of the last vkCmdPipelineBarrier2 and the calls so far, passed on to the
// real entry point.
std::vector<VkImageMemoryBarrier2> gLastImageBarriers;
uint32_t gBarrierCalls = 0;
PFN_vkCmdPipelineBarrier2 gRealBarrier = nullptr;

VKAPI_ATTR void VKAPI_CALL record_barrier(VkCommandBuffer cmdb, const VkDependencyInfo* info) {
    ++gBarrierCalls;
    gLastImageBarriers.assign(info->pImageMemoryBarriers, info->pImageMemoryBarriers + info->imageMemoryBarrierCount);
    gRealBarrier(cmdb, info);
}

}  // namespace

// A draw into the targets of the draw before it, with nothing recorded in between, continues
// that draw's rendering: rasterization order orders the two, no barrier. A barrier queued in
// between, or another area, makes the second draw a rendering of its own, and renderings are
// not ordered with each other: its targets wait for the first one's colour and depth writes.
// Either way the second draw (same depth, test Less) sees the first one's depth and is rejected.
TEST_F(DrawTest, a_draw_continues_the_rendering_before_it_or_waits_for_it) {
    enum class Between { Nothing, Barrier, OtherArea };
    const struct {
        const char* name;
        Between between;
    } kCases[] = {{"nothing", Between::Nothing}, {"a barrier", Between::Barrier}, {"another area", Between::OtherArea}};
    GraphicsPipeline* gp = depth_pipeline();
    ASSERT_NE(gp, nullptr);
    gRealBarrier = mDevice->mCmdPipelineBarrier2;
    mDevice->mCmdPipelineBarrier2 = record_barrier;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RenderTexture* colour = target(ETextureFormat::RGBA8_UNorm, ESampleCount::X1);
        RenderTexture* depth = target(ETextureFormat::D32_Float, ESampleCount::X1);
        clear_and_bind(colour, depth);
        const float4 first(1, 0, 0, 1), second(0, 1, 0, 1);
        for (const float4& paint : {first, second}) {
            bind(gp, {{-1, -1, 0.5f, 1}, {3, -1, 0.5f, 1}, {-1, 3, 0.5f, 1}}, paint);
            gLastImageBarriers.clear();
            GraphicsAPI::cmdb_draw(mCmdb, gp, 1, 1, EPrimitiveTopology::Triangle, false);
            EXPECT_TRUE(mCmdb->mRenderingOpen);
            if (c.between == Between::Barrier) GraphicsAPI::cmdb_barrier_render_texture(mCmdb, colour);
            // The second draw into the left half only.
            if (c.between == Between::OtherArea) GraphicsAPI::cmdb_set_viewport(mCmdb, 0, 0, kSize / 2, kSize);
        }
        if (c.between == Between::Nothing) {
            EXPECT_TRUE(gLastImageBarriers.empty());
        } else {
            ASSERT_EQ(gLastImageBarriers.size(), 2u);
            const VkImageMemoryBarrier2& onColour = gLastImageBarriers[0];
            EXPECT_EQ(onColour.image, colour->mImage);
            EXPECT_EQ(onColour.oldLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
            EXPECT_EQ(onColour.newLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
            EXPECT_NE(onColour.srcAccessMask & VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, 0u);
            const VkImageMemoryBarrier2& onDepth = gLastImageBarriers[1];
            EXPECT_EQ(onDepth.image, depth->mImage);
            EXPECT_EQ(onDepth.oldLayout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
            EXPECT_NE(onDepth.srcAccessMask & VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, 0u);
            EXPECT_NE(onDepth.srcStageMask & VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT, 0u);
        }
        // The read-back's copy ends the open rendering before it.
        const std::vector<uint8_t> image = read_texture(colour, 4);
        EXPECT_FALSE(mCmdb->mRenderingOpen);
        for (uint32_t y = 0; y < kSize; ++y) {
            for (uint32_t x = 0; x < kSize; ++x) {
                EXPECT_EQ(red(image, x, y), 255) << x << "," << y;
                EXPECT_EQ(green(image, x, y), 0) << x << "," << y;
            }
        }
        expect_clean_log();
        GraphicsAPI::destroy_render_texture(depth);
        GraphicsAPI::destroy_render_texture(colour);
    }
    GraphicsAPI::destroy_graphics_pipeline(gp);
}

// Targets named before a rendering move to their attachment layouts in the barrier before it;
// nothing uses them until their own rendering, which then begins without a barrier, right after
// the rendering before it. Their next rendering waits for the first one again.
TEST_F(DrawTest, a_rendering_into_targets_named_before_the_rendering_before_it_needs_no_barrier) {
    GraphicsPipeline* gp = depth_pipeline();
    ASSERT_NE(gp, nullptr);
    gRealBarrier = mDevice->mCmdPipelineBarrier2;
    mDevice->mCmdPipelineBarrier2 = record_barrier;
    const float4 black(0, 0, 0, 1), paints[2] = {float4(1, 0, 0, 1), float4(0, 1, 0, 1)};
    const std::vector<float4> screen = {{-1, -1, 0.5f, 1}, {3, -1, 0.5f, 1}, {-1, 3, 0.5f, 1}};
    RenderTexture* colours[2];
    RenderTexture* depths[2];
    for (uint32_t k = 0; k < 2; ++k) {
        colours[k] = target(ETextureFormat::RGBA8_UNorm, ESampleCount::X1);
        depths[k] = target(ETextureFormat::D32_Float, ESampleCount::X1);
        GraphicsAPI::cmdb_clear_render_texture(mCmdb, colours[k], &black);
        GraphicsAPI::cmdb_clear_depth_texture(mCmdb, depths[k], 1.0f);
    }
    GraphicsAPI::cmdb_set_viewport(mCmdb, 0, 0, kSize, kSize);
    GraphicsAPI::cmdb_set_render_targets2(mCmdb, colours[1], depths[1]);
    for (uint32_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        GraphicsAPI::cmdb_set_render_targets2(mCmdb, colours[k], depths[k]);
        bind(gp, screen, paints[k]);
        const uint32_t before = gBarrierCalls;
        GraphicsAPI::cmdb_draw(mCmdb, gp, 1, 1, EPrimitiveTopology::Triangle, false);
        if (k == 0) {
            // One barrier moves all four targets.
            ASSERT_EQ(gBarrierCalls, before + 1);
            std::vector<VkImage> moved;
            for (const VkImageMemoryBarrier2& b : gLastImageBarriers) moved.push_back(b.image);
            for (RenderTexture* t : {colours[0], colours[1], depths[0], depths[1]})
                EXPECT_NE(std::find(moved.begin(), moved.end(), t->mImage), moved.end());
        } else {
            EXPECT_EQ(gBarrierCalls, before);
        }
    }
    // The first targets again: their second rendering waits for the first one, whose depth
    // rejects it (same depth, test Less).
    GraphicsAPI::cmdb_set_render_targets2(mCmdb, colours[0], depths[0]);
    bind(gp, screen, paints[1]);
    const uint32_t before = gBarrierCalls;
    GraphicsAPI::cmdb_draw(mCmdb, gp, 1, 1, EPrimitiveTopology::Triangle, false);
    ASSERT_EQ(gBarrierCalls, before + 1);
    EXPECT_EQ(gLastImageBarriers.size(), 2u);
    for (uint32_t k = 0; k < 2; ++k) {
        const std::vector<uint8_t> image = read_texture(colours[k], 4);
        for (uint32_t y = 0; y < kSize; ++y) {
            for (uint32_t x = 0; x < kSize; ++x) {
                ASSERT_EQ(red(image, x, y), k == 0 ? 255 : 0) << k << ": " << x << "," << y;
                ASSERT_EQ(green(image, x, y), k == 0 ? 0 : 255) << k << ": " << x << "," << y;
            }
        }
    }
    expect_clean_log();
    for (uint32_t k = 0; k < 2; ++k) {
        GraphicsAPI::destroy_render_texture(depths[k]);
        GraphicsAPI::destroy_render_texture(colours[k]);
    }
    GraphicsAPI::destroy_graphics_pipeline(gp);
}
