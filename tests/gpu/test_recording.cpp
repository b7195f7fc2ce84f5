// The recording model (lazy barriers, merging, reset) observed through the device's barrier
// entry point, and submission and waiting, including a submission that fails.
#include <gtest/gtest.h>

#include "gpu/vk_window.h"
#include "gpu_test.h"

using namespace qel;
using qel::test::assert_line;
using qel::test::GpuTest;

namespace {

// What one vkCmdPipelineBarrier2 carried.
struct RecordedBarrier {
    // Copies, because the arrays behind VkDependencyInfo belong to the caller and need not outlive
    // the call.
    std::vector<VkMemoryBarrier2> mMemory;
    std::vector<VkBufferMemoryBarrier2> mBuffers;
    std::vector<VkImageMemoryBarrier2> mImages;
};

// Global because the entry point's signature has no room for a user pointer. It keeps its contents
// from one test to the next, so SetUp clears it.
std::vector<RecordedBarrier> gRecorded;
PFN_vkCmdPipelineBarrier2 gRealBarrier = nullptr;

// Stands in for the device's barrier function: it notes what was passed, then forwards it. Without
// the forward, the images would never change layout on the device and the later commands would run
// against wrong layouts. A count of 0 gives an empty range, so the array pointer may then be null.
VKAPI_ATTR void VKAPI_CALL record_barrier(VkCommandBuffer cmdb, const VkDependencyInfo* info) {
    RecordedBarrier r;
    r.mMemory.assign(info->pMemoryBarriers, info->pMemoryBarriers + info->memoryBarrierCount);
    r.mBuffers.assign(info->pBufferMemoryBarriers, info->pBufferMemoryBarriers + info->bufferMemoryBarrierCount);
    r.mImages.assign(info->pImageMemoryBarriers, info->pImageMemoryBarriers + info->imageMemoryBarrierCount);
    gRecorded.push_back(r);
    gRealBarrier(cmdb, info);
}

// Puts record_barrier in the device's function table, so each entry in gRecorded is one flush of
// the command buffer's queued barriers. It also owns the textures and buffers that the tests make.
class Recording : public GpuTest {
protected:
    // The base class has to run first, since it provides mDevice. The real function is saved
    // before it is overwritten; in the other order record_barrier would forward to itself without
    // end.
    void SetUp() override {
        GpuTest::SetUp();
        gRecorded.clear();
        gRealBarrier = mDevice->mCmdPipelineBarrier2;
        mDevice->mCmdPipelineBarrier2 = record_barrier;
    }
    // The texture is kept for TearDown, so tests must not destroy it themselves.
    Texture* texture(uint32_t mips = 1) {
        Texture* t = GraphicsAPI::create_texture(mDevice, ETextureType::Tex2D, 16, 16, 1, mips, true,
                                                 ETextureFormat::RGBA8_UNorm, nullptr, ETextureVideoFlags::None, "t");
        mTextures.push_back(t);
        return t;
    }
    // Resources go before the base class tears down what they were made from. Each test that
    // submits work waits for the queue before it ends, so nothing destroyed here is still in use
    // by the device.
    void TearDown() override {
        for (Texture* t : mTextures) GraphicsAPI::destroy_texture(t);
        for (GraphicsBuffer* b : mBuffers) GraphicsAPI::destroy_buffer(b);
        GpuTest::TearDown();
    }
    // The default of 1024 bytes is exactly one 16x16 level at 4 bytes per pixel, the size of the
    // textures above.
    GraphicsBuffer* buffer(EBufferType type, uint64_t size = 1024) {
        GraphicsBuffer* b = GraphicsAPI::create_buffer(mDevice, size, 0, type, EBufferFlags::None, "b");
        mBuffers.push_back(b);
        return b;
    }
    std::vector<Texture*> mTextures;
    std::vector<GraphicsBuffer*> mBuffers;
};

}  // namespace

TEST_F(Recording, barriers_wait_for_the_next_command_and_merge_per_texture) {
    Texture* a = texture();
    Texture* b = texture();
    GraphicsBuffer* staging = buffer(EBufferType::Upload, 16 * 16 * 4);
    GraphicsAPI::reset_command_buffer(mCmdb);

    // Two transitions of one texture between two commands: one barrier from the first old
    // layout to the last new one, with the masks of both.
    mCmdb->transition_texture(a, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // The second transition finds the first still queued and extends it, where a fresh barrier
    // would make two entries for one image in the same call, with no order between them.
    mCmdb->transition_texture(a, VK_IMAGE_LAYOUT_GENERAL);
    mCmdb->transition_texture(b, VK_IMAGE_LAYOUT_GENERAL);
    mCmdb->transition_texture(b, VK_IMAGE_LAYOUT_GENERAL);  // already there: nothing more
    // Three real transitions so far and no Vulkan call: they only wait in the command buffer.
    EXPECT_TRUE(gRecorded.empty());
    EXPECT_EQ(a->mLayout, VK_IMAGE_LAYOUT_GENERAL);  // stored at once

    GraphicsAPI::cmdb_copy_buffer_to_texture(mCmdb, staging, 0, b);  // flushes, then queues b -> GENERAL
    ASSERT_EQ(gRecorded.size(), 1u);
    ASSERT_EQ(gRecorded[0].mImages.size(), 2u);
    // The images come in the order in which they were first queued, so a is at 0 and b at 1.
    const VkImageMemoryBarrier2& merged = gRecorded[0].mImages[0];
    EXPECT_EQ(merged.image, a->mImage);
    EXPECT_EQ(merged.oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(merged.newLayout, VK_IMAGE_LAYOUT_GENERAL);
    // The masks are joined by OR. The first step gave TOP_OF_PIPE to TRANSFER, the second TRANSFER
    // to ALL_COMMANDS, so each side holds the stages of both. Keeping only one step's masks would
    // leave the other's work without a wait.
    EXPECT_EQ(merged.srcStageMask, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT);
    EXPECT_EQ(merged.srcAccessMask, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    EXPECT_EQ(merged.dstStageMask, VK_PIPELINE_STAGE_2_TRANSFER_BIT | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    EXPECT_EQ(merged.dstAccessMask,
              VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    EXPECT_EQ(merged.subresourceRange.aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT));
    // b: UNDEFINED -> GENERAL -> TRANSFER_DST merged into one.
    EXPECT_EQ(gRecorded[0].mImages[1].oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(gRecorded[0].mImages[1].newLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // A flush has to clear the mark, or the next transition of this texture would try to extend a
    // barrier that has already been recorded.
    EXPECT_EQ(a->mPendingBarrier, kNoPendingBarrier);

    // A command with nothing queued records no barrier; close records what the last command
    // left queued (b back to GENERAL).
    GraphicsBuffer* other = buffer(EBufferType::GPU);
    GraphicsAPI::cmdb_copy_buffer(mCmdb, staging, 0, other, 0, 64);
    ASSERT_EQ(gRecorded.size(), 2u);  // b's queued transition, flushed before the copy
    EXPECT_EQ(gRecorded[1].mImages.size(), 1u);
    GraphicsAPI::close_command_buffer(mCmdb);
    // close_command_buffer is the last chance to record what is queued; anything left would be
    // lost to the work that follows.
    ASSERT_EQ(gRecorded.size(), 3u);
    ASSERT_EQ(gRecorded[2].mBuffers.size(), 1u);  // the copy's transfer-write barrier
    EXPECT_EQ(gRecorded[2].mBuffers[0].buffer, other->mBuffer);
    EXPECT_EQ(gRecorded[2].mBuffers[0].srcAccessMask, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    // The barrier covers the whole buffer though the copy wrote only 64 bytes, so no range needs
    // to be tracked.
    EXPECT_EQ(gRecorded[2].mBuffers[0].size, VK_WHOLE_SIZE);
    GraphicsAPI::submit_command_buffer(mQueue, mCmdb);
    // Needed before TearDown, which destroys the buffers and textures this submission uses.
    GraphicsAPI::wait_command_queue(mQueue);
}

// The explicit barrier has the layout the texture already holds on both sides. Merged into the
// queued transition, it may add masks but must leave UNDEFINED to GENERAL as it was.
TEST_F(Recording, explicit_barriers_keep_the_layout_and_merge_with_transitions) {
    Texture* t = texture();
    GraphicsBuffer* indirect =
        GraphicsAPI::create_buffer(mDevice, 64, 0, EBufferType::GPU, EBufferFlags::Indirect, "args");
    mBuffers.push_back(indirect);
    GraphicsAPI::reset_command_buffer(mCmdb);
    mCmdb->transition_texture(t, VK_IMAGE_LAYOUT_GENERAL);
    GraphicsAPI::cmdb_barrier_texture(mCmdb, t);
    GraphicsAPI::cmdb_barrier_buffer(mCmdb, indirect);
    // Repeats are allowed and reach Vulkan as two entries, since a buffer barrier has no layout
    // that could conflict.
    GraphicsAPI::cmdb_barrier_buffer(mCmdb, indirect);  // buffer barriers are never merged
    GraphicsAPI::close_command_buffer(mCmdb);
    // No command came between the calls, so everything is recorded by the close in one call.
    ASSERT_EQ(gRecorded.size(), 1u);
    ASSERT_EQ(gRecorded[0].mImages.size(), 1u);
    EXPECT_EQ(gRecorded[0].mImages[0].oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(gRecorded[0].mImages[0].newLayout, VK_IMAGE_LAYOUT_GENERAL);
    // Any shader stage may have written the texture, and a copy may read it next.
    EXPECT_NE(gRecorded[0].mImages[0].srcStageMask & VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0u);
    EXPECT_NE(gRecorded[0].mImages[0].dstAccessMask & VK_ACCESS_2_TRANSFER_READ_BIT, 0u);
    ASSERT_EQ(gRecorded[0].mBuffers.size(), 2u);
    // The buffer was made with EBufferFlags::Indirect, so a later indirect draw or dispatch that
    // reads its arguments has to wait as well.
    EXPECT_NE(gRecorded[0].mBuffers[0].dstAccessMask & VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT, 0u);
    EXPECT_NE(gRecorded[0].mBuffers[0].dstAccessMask & VK_ACCESS_2_TRANSFER_READ_BIT, 0u);
    GraphicsAPI::submit_command_buffer(mQueue, mCmdb);
    GraphicsAPI::wait_command_queue(mQueue);
}

// A copy out of a texture queues a barrier on its destination like a buffer copy does; the host
// waits for it too when it is a readback buffer, which it reads after the queue's wait.
TEST_F(Recording, copies_into_buffers_are_waited_for_and_readbacks_by_the_host) {
    Texture* t = texture();
    GraphicsBuffer* gpu = buffer(EBufferType::GPU);
    GraphicsBuffer* out = buffer(EBufferType::Readback);
    GraphicsAPI::reset_command_buffer(mCmdb);
    // The texture was never written and its contents don't matter: only the barriers are looked
    // at.
    GraphicsAPI::cmdb_copy_texture_to_buffer(mCmdb, t, 0, gpu, 0);
    GraphicsAPI::cmdb_copy_buffer(mCmdb, gpu, 0, out, 0, 1024);
    GraphicsAPI::close_command_buffer(mCmdb);
    // The first call moves the texture to a layout it can be copied from, the second makes the
    // copy into gpu visible to the copy out of it, and the third covers out.
    ASSERT_EQ(gRecorded.size(), 3u);  // before each copy, and at close
    ASSERT_EQ(gRecorded[1].mBuffers.size(), 1u);
    EXPECT_EQ(gRecorded[1].mBuffers[0].buffer, gpu->mBuffer);
    EXPECT_EQ(gRecorded[1].mBuffers[0].srcAccessMask, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    // gpu is not read by the host, so its barrier must not name the host stage.
    EXPECT_EQ(gRecorded[1].mBuffers[0].dstStageMask & VK_PIPELINE_STAGE_2_HOST_BIT, 0u);
    ASSERT_EQ(gRecorded[2].mBuffers.size(), 1u);
    EXPECT_EQ(gRecorded[2].mBuffers[0].buffer, out->mBuffer);
    // Waiting for the queue's fence tells the host that the copy is done, but the written bytes
    // are only made visible to it by a barrier to the host stage with host read access.
    EXPECT_NE(gRecorded[2].mBuffers[0].dstStageMask & VK_PIPELINE_STAGE_2_HOST_BIT, 0u);
    EXPECT_NE(gRecorded[2].mBuffers[0].dstAccessMask & VK_ACCESS_2_HOST_READ_BIT, 0u);
    // The copies' reads are waited for by what comes after them: one merged memory barrier.
    ASSERT_EQ(gRecorded[2].mMemory.size(), 1u);
    EXPECT_EQ(gRecorded[2].mMemory[0].srcStageMask, VK_PIPELINE_STAGE_2_TRANSFER_BIT);
    GraphicsAPI::submit_command_buffer(mQueue, mCmdb);
    GraphicsAPI::wait_command_queue(mQueue);
}

TEST_F(Recording, reset_gives_textures_back_the_layouts_of_dropped_barriers) {
    Texture* t = texture();
    Texture* image = texture();
    SwapChain* fakeSwapChain = reinterpret_cast<SwapChain*>(0x1);  // never dereferenced: dropped
    // Run to completion, so GENERAL is the layout the image really has on the device and not just
    // the one stored in the texture.
    run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_clear_render_texture(cmdb, t, &t->mClearColour); });
    EXPECT_EQ(t->mLayout, VK_IMAGE_LAYOUT_GENERAL);

    GraphicsAPI::reset_command_buffer(mCmdb);
    mCmdb->transition_texture(t, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // With two steps queued, the reset has to go back to the layout before the first, GENERAL, and
    // not to TRANSFER_SRC, which was never reached either.
    mCmdb->transition_texture(t, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    GraphicsAPI::cmdb_present(mCmdb, image, fakeSwapChain);
    // cmdb_present only queues the change and notes the swap chain; the layout is stored ahead of
    // the device, which is why the reset has to undo it.
    EXPECT_EQ(image->mLayout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    EXPECT_EQ(mCmdb->mPresentPending, 1u);

    GraphicsAPI::reset_command_buffer(mCmdb);  // drops both barriers and the present
    EXPECT_EQ(t->mLayout, VK_IMAGE_LAYOUT_GENERAL);
    // Back to UNDEFINED because this image was never used by a submitted command.
    EXPECT_EQ(image->mLayout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(t->mPendingBarrier, kNoPendingBarrier);
    EXPECT_EQ(mCmdb->mPresentPending, 0u);
    EXPECT_EQ(mCmdb->mPresentSwapChain, nullptr);

    // The restored layouts are the images' real ones: the next barriers start from them, which
    // the validation layer checks against the layouts it tracks.
    GraphicsBuffer* out = buffer(EBufferType::Readback);
    // The clear above has left entries in gRecorded, so the check below counts from here.
    const size_t before = gRecorded.size();
    GraphicsAPI::cmdb_copy_texture_to_buffer(mCmdb, t, 0, out, 0);
    GraphicsAPI::close_command_buffer(mCmdb);
    ASSERT_GT(gRecorded.size(), before);
    ASSERT_EQ(gRecorded[before].mImages.size(), 1u);
    // If the reset had left TRANSFER_DST in the texture, this barrier would name an old layout
    // that the image does not have.
    EXPECT_EQ(gRecorded[before].mImages[0].oldLayout, VK_IMAGE_LAYOUT_GENERAL);
    GraphicsAPI::submit_command_buffer(mQueue, mCmdb);
    GraphicsAPI::wait_command_queue(mQueue);
}

TEST_F(Recording, render_targets_take_attachment_layouts_and_the_last_may_be_depth) {
    RenderTexture* c0 = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, 8, 8, 1, 1, ESampleCount::X1,
                                                           false, ETextureFormat::RGBA8_UNorm, nullptr, "c0");
    RenderTexture* c1 = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, 8, 8, 1, 1, ESampleCount::X1,
                                                           false, ETextureFormat::RGBA16_Float, nullptr, "c1");
    RenderTexture* depth = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, 8, 8, 1, 1,
                                                              ESampleCount::X1, false, ETextureFormat::D24_UNorm_S8_UInt,
                                                              nullptr, "depth");
    // Handed to the fixture, so TearDown destroys them with the other textures.
    mTextures.insert(mTextures.end(), {c0, c1, depth});
    GraphicsAPI::reset_command_buffer(mCmdb);
    EXPECT_EQ(mCmdb->mRenderTargetCount, 0u);
    GraphicsAPI::cmdb_set_render_targets3(mCmdb, c0, c1, depth);
    // The count includes the depth target. Which of the targets is depth is told by its format, as
    // the layouts below show.
    EXPECT_EQ(mCmdb->mRenderTargetCount, 3u);
    EXPECT_EQ(c0->mLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    EXPECT_EQ(c1->mLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    EXPECT_EQ(depth->mLayout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    GraphicsAPI::cmdb_set_viewport(mCmdb, 1, 2, 6, 5);
    EXPECT_EQ(mCmdb->mViewportWidth, 6u);
    GraphicsAPI::close_command_buffer(mCmdb);
    // Setting targets and a viewport records no barrier by itself, so the three transitions are
    // still together at the close.
    ASSERT_EQ(gRecorded.size(), 1u);
    ASSERT_EQ(gRecorded[0].mImages.size(), 3u);
    // D24_UNorm_S8_UInt has both aspects, and a layout change of such an image has to name both
    // unless separate depth and stencil layouts are enabled.
    EXPECT_EQ(gRecorded[0].mImages[2].subresourceRange.aspectMask,
              VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT));
    // A depth target waits for all earlier commands even when it comes from UNDEFINED, where the
    // plain texture in the first test began with TOP_OF_PIPE.
    EXPECT_EQ(gRecorded[0].mImages[2].srcStageMask, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    GraphicsAPI::submit_command_buffer(mQueue, mCmdb);
    GraphicsAPI::wait_command_queue(mQueue);
}

TEST(RecordingModel, video_encode_barriers_keep_only_stages_that_queue_supports) {
    qel::test::MemoryScope memory;
    // No Vulkan object is touched until a flush: the queueing rules run on the record alone.
    CommandBuffer video(*memory_globals::default_allocator(), nullptr, EQueueType::VideoEncode);
    // A graphics twin of the video command buffer, to show that the masks change with the queue
    // type and not with the texture. Both are made with a null device, so no call here may flush.
    CommandBuffer graphics(*memory_globals::default_allocator(), nullptr, EQueueType::Graphics);
    Texture texture{};
    // Set by hand because the texture was not made by create_texture; without the marker it could
    // be taken to have a barrier queued already.
    texture.mPendingBarrier = kNoPendingBarrier;
    texture.mMipCount = 1;
    texture.mDepthOrLayers = 1;
    texture.mType = ETextureType::Tex2D;
    texture.mFormat = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;

    video.transition_texture(&texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);  // TRANSFER -> ALL_COMMANDS
    video.transition_texture(&texture, kVkImageLayoutVideoEncodeSrc);
    ASSERT_EQ(video.mImageBarriers.size(), 1u);
    // TRANSFER has been widened to ALL_COMMANDS, since a video encode queue need not support the
    // transfer stage and naming an unsupported stage is invalid. TOP_OF_PIPE is allowed on any
    // queue and stays.
    EXPECT_EQ(video.mImageBarriers[0].srcStageMask, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    EXPECT_EQ(video.mImageBarriers[0].dstStageMask, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT);
    // The pending mark lives in the texture, not in the command buffer, so the barrier has to be
    // dropped here before the graphics command buffer can queue its own for the same texture.
    video.drop_barriers();
    EXPECT_EQ(texture.mLayout, VK_IMAGE_LAYOUT_UNDEFINED);

    graphics.transition_texture(&texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // The same transition on a graphics queue keeps the narrow stage, which makes fewer commands
    // wait.
    EXPECT_EQ(graphics.mImageBarriers[0].dstStageMask, VK_PIPELINE_STAGE_2_TRANSFER_BIT);
    graphics.drop_barriers();

    VkMemoryBarrier2 memoryBarrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    memoryBarrier.srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    memoryBarrier.dstStageMask = kVkPipelineStage2VideoEncode;
    video.queue_memory_barrier(memoryBarrier);
    video.queue_memory_barrier(memoryBarrier);  // merges into the one pending memory barrier
    ASSERT_EQ(video.mMemoryBarriers.size(), 1u);
    // Compute is replaced by ALL_COMMANDS in the same way, while the encode stage on the other
    // side is one this queue has and is kept.
    EXPECT_EQ(video.mMemoryBarriers[0].srcStageMask, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    EXPECT_EQ(video.mMemoryBarriers[0].dstStageMask, kVkPipelineStage2VideoEncode);
    video.drop_barriers();
}

// ---- Submission and waiting ----

namespace {

// Replaces the device's submit function and fails without touching the queue or the fence, so the
// fence stays unsignalled as it would after a real failure.
VKAPI_ATTR VkResult VKAPI_CALL failing_submit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
    return VK_ERROR_DEVICE_LOST;
}
// Global for the same reason as gRecorded: the present function has no user pointer. Set to 0 by
// the test that reads it.
uint32_t gPresents = 0;
VKAPI_ATTR VkResult VKAPI_CALL counting_present(VkQueue, const VkPresentInfoKHR*) {
    ++gPresents;
    return VK_SUCCESS;
}

}  // namespace

using Submission = GpuTest;

TEST_F(Submission, empty_submissions_and_waits_repeat) {
    // Each round resets, closes, submits and waits, so a fence or flag left over from one round
    // would show in the next.
    for (int i = 0; i < 3; ++i) run([](CommandBuffer*) {});
    EXPECT_FALSE(mQueue->mSubmitted);
    EXPECT_EQ(vkGetFenceStatus(mDevice->mDevice, mQueue->mFence), VK_NOT_READY);  // reset by the wait
    // Goes up once per reset, giving 3 for the three rounds.
    EXPECT_EQ(mCmdb->mResetCount, 3u);
    EXPECT_TRUE(mLog.take().empty());
}

TEST_F(Submission, a_failed_submit_skips_the_present_and_the_wait_returns) {
    Texture* image = GraphicsAPI::create_texture(mDevice, ETextureType::Tex2D, 4, 4, 1, 1, false,
                                                 ETextureFormat::RGBA8_UNorm, nullptr, ETextureVideoFlags::None, "i");
    // Built by hand with null handles. That is enough because the present must never reach Vulkan:
    // the submit fails first, and counting_present would only count the call.
    SwapChain swapChain{nullptr, mDevice, mQueue, VK_NULL_HANDLE, VK_FORMAT_B8G8R8A8_UNORM,
                        Vector<VkImage>(*memory_globals::default_allocator()),
                        Vector<RenderTexture>(*memory_globals::default_allocator())};
    PFN_vkQueueSubmit realSubmit = mDevice->mQueueSubmit;
    mDevice->mQueueSubmit = failing_submit;
    mDevice->mQueuePresent = counting_present;
    gPresents = 0;

    GraphicsAPI::reset_command_buffer(mCmdb);
    GraphicsAPI::cmdb_present(mCmdb, image, &swapChain);
    GraphicsAPI::close_command_buffer(mCmdb);
    GraphicsAPI::submit_command_buffer(mQueue, mCmdb);
    EXPECT_TRUE(mLog.only(assert_line("Vulkan API: Failed to submit command buffer.")));
    EXPECT_EQ(gPresents, 0u);
    // A batch that did not run must not count as a frame.
    EXPECT_EQ(mQueue->mFrameIndex, 0u);
    // The present has to be dropped with the failed submit. If it stayed pending, the next good
    // submission would present an image that nothing was rendered to.
    EXPECT_EQ(mCmdb->mPresentPending, 0u);
    EXPECT_EQ(mCmdb->mPresentSwapChain, nullptr);

    GraphicsAPI::wait_command_queue(mQueue);  // the fence would never signal: returns at once
    // The failed submit left the queue marked as not submitted, and the wait goes by that mark,
    // not by the fence.
    EXPECT_TRUE(mLog.only(assert_line("Vulkan API: Nothing was submitted to wait for.")));

    // The queue works again once submissions succeed.
    mDevice->mQueueSubmit = realSubmit;
    // Null is enough from here on: no present is pending, so the next submission doesn't call it.
    mDevice->mQueuePresent = nullptr;
    image->mLayout = VK_IMAGE_LAYOUT_UNDEFINED;  // the failed batch never ran
    run([](CommandBuffer*) {});
    EXPECT_TRUE(mLog.take().empty());
    GraphicsAPI::destroy_texture(image);
}

// One fence per queue: a second submit before the wait is refused (no fence reuse for the layer
// to report), and the refused command buffer runs when submitted again after the wait.
TEST_F(Submission, a_second_submit_before_the_wait_is_refused_and_runs_after_it) {
    const uint64_t size = 64;
    const std::vector<uint8_t> bytes = test::pattern(size, 7);
    GraphicsBuffer* src = GraphicsAPI::create_buffer(mDevice, size, 0, EBufferType::Upload, EBufferFlags::None, "src");
    GraphicsBuffer* dst = GraphicsAPI::create_buffer(mDevice, size, 0, EBufferType::Readback, EBufferFlags::None, "dst");
    GraphicsAPI::set_buffer_data(src, bytes.data(), size, 0);
    CommandBuffer* second = GraphicsAPI::create_command_buffer(mDevice, EQueueType::Graphics);
    GraphicsAPI::reset_command_buffer(second);
    GraphicsAPI::cmdb_copy_buffer(second, src, 0, dst, 0, size);
    // Recorded and closed before the first submission, so that nothing stands between the two
    // submits below.
    GraphicsAPI::close_command_buffer(second);

    GraphicsAPI::reset_command_buffer(mCmdb);
    GraphicsAPI::close_command_buffer(mCmdb);
    GraphicsAPI::submit_command_buffer(mQueue, mCmdb);
    // Refused because the first submission has not been waited for, whether or not the device has
    // already finished it: the rule depends on the wait, not on timing, which keeps this test
    // repeatable.
    GraphicsAPI::submit_command_buffer(mQueue, second);
    EXPECT_TRUE(mLog.only(assert_line(
        "Vulkan API: The previous submission on this queue was not waited for; this submission is refused.")));
    GraphicsAPI::wait_command_queue(mQueue);
    EXPECT_NE(read(dst, size), bytes);  // the refused copy did not run

    // The refusal leaves the command buffer closed and intact, so it can be submitted again
    // without being reset or recorded anew.
    GraphicsAPI::submit_command_buffer(mQueue, second);
    GraphicsAPI::wait_command_queue(mQueue);
    EXPECT_EQ(read(dst, size), bytes);
    run([](CommandBuffer*) {});  // and the queue goes on as before
    EXPECT_TRUE(mLog.take().empty());
    // Allowed only after the wait above, since the device must be done with a command buffer
    // before it is destroyed.
    GraphicsAPI::destroy_command_buffer(second);
    GraphicsAPI::destroy_buffer(src);
    GraphicsAPI::destroy_buffer(dst);
}

TEST_F(Submission, a_wait_without_a_submission_returns_with_a_report) {
    // Without the early return this would block, because nothing is on its way to signal the
    // fence.
    GraphicsAPI::wait_command_queue(mQueue);
    EXPECT_TRUE(mLog.only(assert_line("Vulkan API: Nothing was submitted to wait for.")));
}

TEST_F(Submission, command_buffers_of_a_type_without_a_queue_are_reported_and_usable) {
    // An unknown type. (Video encode has a queue here: the software session's, on the graphics
    // family.)
    for (EQueueType type : {EQueueType(5)}) {
        CommandBuffer* odd = GraphicsAPI::create_command_buffer(mDevice, type);
        EXPECT_TRUE(mLog.only(assert_line("VulkanAPI: Unsupported command buffer type.")));
        // An unsupported type is reported, but still gives a real command buffer, so a caller
        // doesn't have to check for null.
        EXPECT_NE(odd->mCommandBuffer, VK_NULL_HANDLE);  // on family 0
        // A new command buffer holds kNoRenderTargets, while one that has been reset holds 0, as
        // the render target test shows.
        EXPECT_EQ(odd->mRenderTargetCount, kNoRenderTargets);
        GraphicsAPI::destroy_command_buffer(odd);
    }
}
