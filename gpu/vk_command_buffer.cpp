// Command buffers: lifecycle, the barrier model, render state, clears, copies, resolves and
// the present request.
#include "gpu/vk_command_buffer.h"
#include "gpu/vk_video.h"

#include <cstring>

#include "core/scratch_scope.h"
#include "gpu/graphics_api.h"
#include "gpu/vk_backend.h"
#include "gpu/vk_device.h"
#include "gpu/vk_formats.h"

namespace qel {

namespace {

// Initial capacities of the barrier lists. They are not limits: the lists can grow past them, and
// flushing or dropping resizes them to zero for the next batch.
constexpr uint32_t kReservedMemoryBarriers = 8;
constexpr uint32_t kReservedBufferBarriers = 16;
constexpr uint32_t kReservedImageBarriers = 32;
constexpr uint64_t kFirstUploadBlockBytes = 64 * 1024;  // doubled by each block added
// Must stay a power of two, because capture_upload rounds up with a bit mask built from it.
constexpr uint64_t kUploadAlignment = 16;

// Stages a video-encode queue accepts; any other bit turns a mask into ALL_COMMANDS.
constexpr VkPipelineStageFlags2 kVideoQueueStages =
    VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT | VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT |
    VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT | kVkPipelineStage2VideoEncode;

// Used where the next or previous user is unknown. MEMORY_READ and MEMORY_WRITE cover the kinds of
// access the paired stages can make.
constexpr VkAccessFlags2 kMemoryReadWrite = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
constexpr VkAccessFlags2 kShaderAndTransfer = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT |
                                              VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT;
constexpr VkPipelineStageFlags2 kFragmentTests =
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;

// One side of a barrier. layout_barrier takes one from source_of for the work to wait for, and one
// from destination_of for the work that waits.
struct StageAccess {
    VkPipelineStageFlags2 mStages;
    VkAccessFlags2 mAccess;
};

// Resolves run in the colour-output stage and write with colour-attachment access, depth and
// stencil resolves too.
constexpr VkPipelineStageFlags2 kDepthStencilStages = kFragmentTests | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;

// What must finish before leaving `from` (towards `to`): every use the layout allows, so that
// the layout transition (a write) comes after the reads and the writes of that layout.
StageAccess source_of(VkImageLayout from, VkImageLayout to) {
    // Write access is listed so that the data is made available before the layout changes. A pure
    // read needs only its stage, since waiting for a reader to finish is enough before a write.
    switch (from) {
        case VK_IMAGE_LAYOUT_GENERAL: return {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, kMemoryReadWrite};
        case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
            return {VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT};
        case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
            return {kDepthStencilStages,
                    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT};
        case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL: return {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT};
        // Only read there: the copies that read the image finish first; nothing to make visible.
        case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL: return {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_NONE};
        default: break;
    }
    // Reached from layouts without a case above, such as UNDEFINED. A depth target then waits for
    // all earlier commands, while other targets take the line below, which waits for nothing.
    if (to == VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL) return {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, kMemoryReadWrite};
    // TOP_OF_PIPE as a source holds nothing back, so a barrier built from this alone only changes
    // the layout.
    return {VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, VK_ACCESS_2_NONE};
}

// What waits for the image in `to`.
StageAccess destination_of(VkImageLayout to) {
    switch (to) {
        case VK_IMAGE_LAYOUT_GENERAL: return {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, kMemoryReadWrite};
        case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
            return {VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT};
        case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
            // The colour-attachment write belongs here because a depth resolve writes its
            // destination that way while the image is in this layout. Without it, the resolve
            // would not be covered by the transition.
            return {kDepthStencilStages, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                             VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
                                             VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT};
        case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL: return {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT};
        case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL: return {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT};
        // Covers layouts that no later command here waits on, such as PRESENT_SRC_KHR from
        // cmdb_present. BOTTOM_OF_PIPE as a destination blocks no later stage.
        default: return {VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, VK_ACCESS_2_MEMORY_READ_BIT};
    }
}

VkImageLayout attachment_layout(const Texture* texture) {
    // Either test is enough, so a format that carries stencil gets the depth-stencil layout even
    // if it does not count as a depth format.
    return vk_backend::is_depth_format(texture->mFormat) || vk_backend::has_stencil(texture->mFormat)
               ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
               : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
}

// Returns a barrier whose stage and access masks are still zero, so the caller must fill them. The
// ignored queue families mean that no ownership moves between queues.
VkBufferMemoryBarrier2 whole_buffer_barrier(const GraphicsBuffer* buffer) {
    VkBufferMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = buffer->mBuffer;
    barrier.offset = 0;
    barrier.size = VK_WHOLE_SIZE;
    return barrier;
}

// A barrier over every subresource of `texture`, from `from` to `to`; stages and access to fill.
VkImageMemoryBarrier2 whole_texture_barrier(const Texture* texture, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = texture->mImage;
    // A texture has a single mLayout for all its mips and layers. Each barrier therefore has to
    // cover the whole image, even when the copy that follows touches one mip, or that one value
    // would stop being true for the rest.
    barrier.subresourceRange = vk_backend::texture_subresource_range(texture);
    return barrier;
}

// The barrier from `from` to `to` (the same layout to wait for that layout's last users), with
// the stages and access of the two tables above.
VkImageMemoryBarrier2 layout_barrier(const Texture* texture, VkImageLayout from, VkImageLayout to) {
    // When `from` equals `to`, no layout changes but the masks still order the layout's earlier
    // users before its later ones. use_texture relies on this.
    VkImageMemoryBarrier2 barrier = whole_texture_barrier(texture, from, to);
    const StageAccess src = source_of(from, to);
    const StageAccess dst = destination_of(to);
    barrier.srcStageMask = src.mStages;
    barrier.srcAccessMask = src.mAccess;
    barrier.dstStageMask = dst.mStages;
    barrier.dstAccessMask = dst.mAccess;
    return barrier;
}

uint32_t mip_extent(uint32_t size, uint32_t mip) {
    // Shifting a 32-bit value by 32 or more is undefined, hence the test. A size of 5 gives 2 at
    // mip 1, 1 at mip 2, and 0 at mip 3, which the next line raises to 1.
    uint32_t extent = mip < 32 ? size >> mip : 0;
    return extent > 0 ? extent : 1;
}

// Layer, mip and buffer-range checks shared by the buffer-texture copies; each reports what
// it refuses.
bool subresource_inside(const Texture* texture, uint32_t layer, uint32_t mip, const char* what) {
    // Both indices start at zero, so a texture with 3 mips accepts mips 0 to 2. Callers return on
    // false before they queue a barrier, so a refused copy leaves the texture's tracked layout
    // alone.
    if (layer < vk_backend::texture_layer_count(texture) && mip < texture->mMipCount) return true;
    QEL_REPORT("Vulkan API: %s: layer %u mip %u is outside the texture (%u layers, %u mips).", what, layer, mip,
               vk_backend::texture_layer_count(texture), texture->mMipCount);
    return false;
}

VkBufferImageCopy packed_region(uint64_t offset, VkImageAspectFlags aspect, uint32_t mip, uint32_t layer,
                                uint32_t width, uint32_t height, uint32_t depth) {
    // bufferRowLength and bufferImageHeight stay zero, which Vulkan reads as rows and slices
    // packed to the image extent. The region always covers one layer, so array copies need one
    // region per layer.
    VkBufferImageCopy region{};
    region.bufferOffset = offset;
    region.imageSubresource = {aspect, mip, layer, 1};
    region.imageExtent = {width, height, depth};
    return region;
}

// The regions of one subresource of a buffer-texture copy: one, or two planes for NV12 (luma
// w x h, then the interleaved chroma at w / 2 x h / 2 two-byte texels, without a gap).
uint32_t subresource_regions(const Texture* texture, uint64_t offset, uint32_t layer, uint32_t mip,
                             VkBufferImageCopy (&regions)[2]) {
    const uint32_t w = mip_extent(texture->mWidth, mip);
    const uint32_t h = mip_extent(texture->mHeight, mip);
    if (vk_backend::is_not_nv12(texture->mFormat)) {
        regions[0] = packed_region(offset, VK_IMAGE_ASPECT_COLOR_BIT, mip, layer, w, h, 1);
        return 1;
    }
    // For a 1920 x 1080 image the luma plane takes 2,073,600 bytes. The chroma region then starts
    // at offset + 2,073,600 and holds 960 x 540 texels of two bytes, 1,036,800 bytes, which makes
    // 3,110,400 in total.
    regions[0] = packed_region(offset, VK_IMAGE_ASPECT_PLANE_0_BIT, mip, layer, w, h, 1);
    regions[0].bufferRowLength = w;
    regions[0].bufferImageHeight = h;
    regions[1] = packed_region(offset + uint64_t(w) * h, VK_IMAGE_ASPECT_PLANE_1_BIT, mip, layer, w / 2, h / 2, 1);
    // Row length is counted in texels of the plane being copied, not in bytes. Chroma rows are
    // therefore w / 2 long although they fill as many bytes as a luma row of even width.
    regions[1].bufferRowLength = w / 2;
    regions[1].bufferImageHeight = h / 2;
    return 2;
}

// Buffer bytes of one subresource as the copies lay it out.
uint64_t subresource_bytes(const Texture* texture, uint32_t mip) {
    // The range checks use this size while subresource_regions sets the real layout, so the two
    // must agree for every format. If they drift apart, a copy could pass the check and still run
    // past the buffer.
    return vk_backend::level_bytes(mip_extent(texture->mWidth, mip), mip_extent(texture->mHeight, mip),
                                   texture->mFormat);
}

}  // namespace

CommandBuffer::CommandBuffer(Allocator& allocator, GraphicsDevice* device, EQueueType type)
    : mAllocator(&allocator),
      mDevice(device),
      mQueueType(type),
      mMemoryBarriers(allocator),
      mBufferBarriers(allocator),
      mImageBarriers(allocator),
      mTouchedTextures(allocator),
      mUploadBlocks(allocator) {
    mMemoryBarriers.reserve(kReservedMemoryBarriers);
    mBufferBarriers.reserve(kReservedBufferBarriers);
    mImageBarriers.reserve(kReservedImageBarriers);
    // Has the same capacity as the image barriers because the two lists grow together:
    // queue_image_barrier adds one texture for each image barrier it appends.
    mTouchedTextures.reserve(kReservedImageBarriers);
}

// Copies the bytes into a mapped block at once, so the caller may change or free `src` as soon as
// this returns. Gives back the block's buffer and, through `offset`, where the bytes lie in it.
// Null means that nothing was captured and `offset` was not written.
GraphicsBuffer* CommandBuffer::capture_upload(const void* src, uint64_t size, uint64_t* offset) {
    // Rounds the used size up to the next multiple of 16: 20 used bytes give 35 with the low four
    // bits cleared, so the new data starts at 32.
    uint64_t start = (mUploadUsed + kUploadAlignment - 1) & ~(kUploadAlignment - 1);
    // Blocks already made are used in order; one too small for these bytes is passed over.
    while (mUploadBlock < mUploadBlocks.size() && start + size > mUploadBlocks[mUploadBlock].mBuffer->mSize) {
        // A block that is passed over stays unused until the next reset returns to block 0, even
        // if a smaller upload would still fit in it.
        ++mUploadBlock;
        start = 0;
    }
    // Reached when no block is left to try. The index already equals the slot that push_back will
    // fill, so it needs no change after the block is added.
    if (mUploadBlock == mUploadBlocks.size()) {
        uint64_t bytes = kFirstUploadBlockBytes;
        // Growth starts from the newest block and goes on until the request fits. A first request
        // of 100,000 bytes turns 65,536 into 131,072, and the next block then starts at 262,144.
        if (mUploadBlocks.size() != 0) bytes = mUploadBlocks[mUploadBlocks.size() - 1].mBuffer->mSize * 2;
        while (bytes < size) bytes *= 2;
        GraphicsBuffer* buffer = vk_backend::create_buffer(mDevice, bytes, 0, EBufferType::Upload, EBufferFlags::None,
                                                           "Upload Ring");
        uint8_t* data = buffer != nullptr ? static_cast<uint8_t*>(vk_backend::map_buffer(buffer)) : nullptr;
        // One test covers both failures, a buffer that was not created and one that could not be
        // mapped. Only the second leaves a buffer to destroy. The block list is unchanged, so a
        // later call can try again.
        if (data == nullptr) {
            if (buffer != nullptr) vk_backend::destroy_buffer(buffer);
            QEL_REPORT("Vulkan API: no upload-ring block of %llu bytes could be made; the upload is not recorded.",
                       (unsigned long long)bytes);
            return nullptr;
        }
        // The mapping is kept with the block and stays open until release_upload_ring, so later
        // captures are plain memory copies.
        mUploadBlocks.push_back(UploadBlock{buffer, data});
        start = 0;
    }
    UploadBlock& block = mUploadBlocks[mUploadBlock];
    std::memcpy(block.mData + start, src, size);
    // Counts only within the current block. Moving to another block restarts it, because `start`
    // was set to 0 there.
    mUploadUsed = start + size;
    *offset = start;
    return block.mBuffer;
}

// Unmaps each block before destroying its buffer, then clears the position as well as the list. A
// capture after this would begin again with a first block of the smallest size.
void CommandBuffer::release_upload_ring() {
    for (uint32_t i = 0; i < mUploadBlocks.size(); ++i) {
        vk_backend::unmap_buffer(mUploadBlocks[i].mBuffer);
        vk_backend::destroy_buffer(mUploadBlocks[i].mBuffer);
    }
    mUploadBlocks.clear();
    mUploadBlock = 0;
    mUploadUsed = 0;
}

VkPipelineStageFlags2 CommandBuffer::adjust_stages(VkPipelineStageFlags2 stages) const {
    // A mask made only of accepted stages passes unchanged. One foreign bit replaces the whole
    // mask: TRANSFER on a video-encode queue becomes ALL_COMMANDS, which waits for more but is
    // valid there.
    if (mQueueType != EQueueType::VideoEncode || (stages & ~kVideoQueueStages) == 0) return stages;
    if (mDevice != nullptr && mDevice->mSoftwareVideo) return stages;  // a graphics queue
    return VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
}

// mLayout holds the layout the texture will have once the queued barriers run, not the one it has
// on the device now. Commands that rely on it must therefore come after flush_barriers.
void CommandBuffer::transition_texture(Texture* texture, VkImageLayout layout) {
    texture->mReadyAttachment = 0;
    // Queues nothing when the layout already matches. That suits repeated reads, such as two
    // copies out of a TRANSFER_SRC image, but a command that writes needs use_texture, which adds
    // a barrier here too.
    if (texture->mLayout == layout) return;
    queue_image_barrier(texture, layout_barrier(texture, texture->mLayout, layout));
    texture->mLayout = layout;
}

// For commands that write the texture. It queues a barrier in both cases: a transition when the
// layout differs, otherwise one from the layout to itself.
void CommandBuffer::use_texture(Texture* texture, VkImageLayout layout) {
    texture->mReadyAttachment = 0;
    if (texture->mLayout != layout) {
        transition_texture(texture, layout);
        return;
    }
    // Commands of one layout are not ordered with each other: the write waits for the layout's
    // last users (a clear after a clear, a draw after a draw into the same target).
    queue_image_barrier(texture, layout_barrier(texture, layout, layout));
}

void CommandBuffer::use_attachment(Texture* texture, VkImageLayout layout) {
    // The barrier just flushed already ordered this first rendering after earlier work, so a
    // second one would be waste. The flag is used up here: the next rendering into the same target
    // finds 0 and queues a barrier through use_texture. If a barrier is still pending, use_texture
    // merges into it.
    if (texture->mReadyAttachment != 0 && texture->mLayout == layout && texture->mPendingBarrier == kNoPendingBarrier) {
        texture->mReadyAttachment = 0;
        return;
    }
    use_texture(texture, layout);
}

// All image barriers pass through here, which keeps at most one pending barrier per texture. The
// slot is an index into this command buffer's list, so a texture with a pending barrier must not
// be queued on another command buffer until this one has flushed or dropped it.
void CommandBuffer::queue_image_barrier(Texture* texture, const VkImageMemoryBarrier2& barrier) {
    VkPipelineStageFlags2 srcStages = adjust_stages(barrier.srcStageMask);
    VkPipelineStageFlags2 dstStages = adjust_stages(barrier.dstStageMask);
    if (texture->mPendingBarrier == kNoPendingBarrier) {
        // Stored as an index rather than a pointer, because push_back may move the list's storage.
        // It is read before the append, so it names the new element.
        texture->mPendingBarrier = mImageBarriers.size();
        mImageBarriers.push_back(barrier);
        VkImageMemoryBarrier2& added = mImageBarriers.back();
        added.srcStageMask = srcStages;
        added.dstStageMask = dstStages;
        mTouchedTextures.push_back(texture);
        return;
    }
    // One barrier per texture: from the first old layout to the last new one, with the masks
    // of every transition in between.
    VkImageMemoryBarrier2& pending = mImageBarriers[texture->mPendingBarrier];
    // oldLayout is left alone. GENERAL to TRANSFER_SRC followed by TRANSFER_SRC to
    // COLOR_ATTACHMENT becomes GENERAL to COLOR_ATTACHMENT. The middle step can go because no
    // command was recorded between the two.
    pending.newLayout = barrier.newLayout;
    pending.srcStageMask |= srcStages;
    pending.srcAccessMask |= barrier.srcAccessMask;
    pending.dstStageMask |= dstStages;
    pending.dstAccessMask |= barrier.dstAccessMask;
}

// Folds each request into one global barrier, so the list holds at most one element. The union of
// the masks may wait for more than the separate barriers would, but never for less.
void CommandBuffer::queue_memory_barrier(const VkMemoryBarrier2& barrier) {
    VkPipelineStageFlags2 srcStages = adjust_stages(barrier.srcStageMask);
    VkPipelineStageFlags2 dstStages = adjust_stages(barrier.dstStageMask);
    if (mMemoryBarriers.empty()) {
        mMemoryBarriers.push_back(barrier);
        mMemoryBarriers.back().srcStageMask = srcStages;
        mMemoryBarriers.back().dstStageMask = dstStages;
        return;
    }
    VkMemoryBarrier2& pending = mMemoryBarriers[0];
    pending.srcStageMask |= srcStages;
    pending.srcAccessMask |= barrier.srcAccessMask;
    pending.dstStageMask |= dstStages;
    pending.dstAccessMask |= barrier.dstAccessMask;
}

// Unlike image and memory barriers, these are not merged. Two requests for one buffer stay as two
// entries, which Vulkan allows because a buffer has no layout that could conflict.
void CommandBuffer::queue_buffer_barrier(const VkBufferMemoryBarrier2& barrier) {
    mBufferBarriers.push_back(barrier);
    mBufferBarriers.back().srcStageMask = adjust_stages(barrier.srcStageMask);
    mBufferBarriers.back().dstStageMask = adjust_stages(barrier.dstStageMask);
}

void CommandBuffer::queue_transfer_write_barrier(GraphicsBuffer* buffer) {
    VkBufferMemoryBarrier2 barrier = whole_buffer_barrier(buffer);
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    // The next user of the buffer is not known here, so the copied bytes are made visible to all
    // later commands on the queue.
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.dstAccessMask = kMemoryReadWrite;
    if (buffer->mType == EBufferType::Readback) {
        // The host reads it after the queue's wait; a fence alone does not make device writes
        // visible to the host.
        barrier.dstStageMask |= VK_PIPELINE_STAGE_2_HOST_BIT;
        barrier.dstAccessMask |= VK_ACCESS_2_HOST_READ_BIT;
    }
    queue_buffer_barrier(barrier);
}

// Lets later commands overwrite the source of a copy only after the copy has read it. Both access
// masks stay zero: a write after a read needs ordering, but there is no data to make visible.
void CommandBuffer::queue_transfer_read_barrier() {
    VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    queue_memory_barrier(barrier);
}

void CommandBuffer::end_rendering() {
    // Makes the call harmless when nothing is open, so the barrier and label functions can call it
    // every time.
    if (!mRenderingOpen) return;
    vkCmdEndRendering(mCommandBuffer);
    mRenderingOpen = false;
}

// Records everything queued as one pipeline barrier and empties the lists. Copies, clears and
// resolves first queue what they need, then call this, then record their command. Queuing after
// the flush would order only the commands after that one.
void CommandBuffer::flush_barriers() {
    // Comes before the early return on purpose. Copies and clears may not be recorded inside a
    // rendering instance, and they count on this call to end it even when no barrier is waiting.
    end_rendering();
    if (mMemoryBarriers.empty() && mBufferBarriers.empty() && mImageBarriers.empty()) return;
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.memoryBarrierCount = mMemoryBarriers.size();
    dependency.pMemoryBarriers = mMemoryBarriers.data();
    dependency.bufferMemoryBarrierCount = mBufferBarriers.size();
    dependency.pBufferMemoryBarriers = mBufferBarriers.data();
    dependency.imageMemoryBarrierCount = mImageBarriers.size();
    dependency.pImageMemoryBarriers = mImageBarriers.data();
    mDevice->mCmdPipelineBarrier2(mCommandBuffer, &dependency);
    // Must run before the lists are emptied, as each texture's mPendingBarrier points into
    // mImageBarriers.
    for (Texture* texture : mTouchedTextures) {
        const VkImageLayout layout = mImageBarriers[texture->mPendingBarrier].newLayout;
        // Marks a texture that has just reached an attachment layout and has not been drawn to
        // since the barrier. use_attachment uses this to skip one barrier.
        texture->mReadyAttachment = layout == VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL ||
                                    layout == VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        texture->mPendingBarrier = kNoPendingBarrier;
    }
    mMemoryBarriers.resize(0);
    mBufferBarriers.resize(0);
    mImageBarriers.resize(0);
    mTouchedTextures.resize(0);
}

void CommandBuffer::drop_barriers() {
    // The textures were promised the layouts of these barriers; as none of them will run,
    // each texture is still in the layout its barrier started from.
    for (Texture* texture : mTouchedTextures) {
        // Merging kept the first old layout, so this undoes the whole chain. A texture taken from
        // UNDEFINED through GENERAL to TRANSFER_DST without a flush goes back to UNDEFINED.
        texture->mLayout = mImageBarriers[texture->mPendingBarrier].oldLayout;
        texture->mPendingBarrier = kNoPendingBarrier;
        texture->mReadyAttachment = 0;
    }
    mMemoryBarriers.resize(0);
    mBufferBarriers.resize(0);
    mImageBarriers.resize(0);
    mTouchedTextures.resize(0);
}

// Stores the targets and queues their transitions; no rendering begins here. Every entry below
// `count` must be non-null, since its layout is read, and `count` must fit mRenderTargets. The
// wrappers below pass 1 to 4.
void CommandBuffer::set_render_targets(RenderTexture* const* targets, uint32_t count) {
    mRenderTargetCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        mRenderTargets[i] = targets[i];
        // Only the last target may be a depth target. Naming a target is no use of it: one
        // already in its layout stays ready for its first rendering.
        const VkImageLayout layout =
            i + 1 < count ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL : attachment_layout(targets[i]);
        // The test is needed although transition_texture makes the same comparison: that function
        // clears mReadyAttachment first, and the target would then get an extra barrier before its
        // first rendering.
        if (targets[i]->mLayout != layout) transition_texture(targets[i], layout);
    }
}

namespace vk_backend {

// ---- Lifecycle ----

CommandBuffer* create_command_buffer(GraphicsDevice* device, EQueueType type) {
    // Returns null only when the object itself cannot be allocated. If Vulkan refuses the pool or
    // the buffer, the object is still returned with null handles, which destroy_command_buffer
    // accepts.
    Allocator* allocator = GraphicsAPI::get_allocator();
    CommandBuffer* cmdb = allocator_new<CommandBuffer>(*allocator, *allocator, device, type);
    if (cmdb == nullptr) return nullptr;

    // Stays at kNoQueueFamily for an unknown type. A device without a video queue leads to the
    // same value through mVideoFamily, so one test below catches both.
    uint32_t family = kNoQueueFamily;
    if (type == EQueueType::Graphics) family = device->mGraphicsFamily;
    if (type == EQueueType::VideoEncode) family = device->mVideoFamily;
    if (family == kNoQueueFamily) {
        // An unknown type, or a type the device has no queue for: the pool goes to family 0,
        // where recording still works.
        QEL_REPORT("VulkanAPI: Unsupported command buffer type.");
        family = 0;
    }
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // reset_command_buffer resets the buffer on its own instead of resetting the pool, which
    // Vulkan allows only for pools created with this flag.
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = family;
    if (!vk_check(vkCreateCommandPool(device->mDevice, &poolInfo, host_allocator(), &cmdb->mPool),
                  "Failed to create the command pool")) {
        // Sets the handle to a known null after the failure, so that destroy_command_buffer skips
        // the pool.
        cmdb->mPool = VK_NULL_HANDLE;
        return cmdb;
    }
    VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    info.commandPool = cmdb->mPool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    if (!vk_check(vkAllocateCommandBuffers(device->mDevice, &info, &cmdb->mCommandBuffer),
                  "Failed to create the command buffer")) {
        cmdb->mCommandBuffer = VK_NULL_HANDLE;
    }
    return cmdb;
}

void destroy_command_buffer(CommandBuffer* cmdb) {
    if (cmdb == nullptr) return;
    // Queued barriers would leave their textures pointing at slots of a freed list.
    cmdb->drop_barriers();
    drop_video_encodes(cmdb);
    cmdb->release_upload_ring();
    VkDevice device = cmdb->mDevice->mDevice;
    // The buffer goes before the pool that owns it, because destroying the pool also frees its
    // buffers and leaves the handle invalid. The null tests cover an object whose creation stopped
    // halfway.
    if (cmdb->mCommandBuffer != VK_NULL_HANDLE) vkFreeCommandBuffers(device, cmdb->mPool, 1, &cmdb->mCommandBuffer);
    if (cmdb->mPool != VK_NULL_HANDLE) vkDestroyCommandPool(device, cmdb->mPool, host_allocator());
    // Comes last, and uses the allocator kept in the object, the same one that created it.
    allocator_delete(*cmdb->mAllocator, cmdb);
}

// Drops what is left of the previous recording and begins a new one. The device must have finished
// with the buffer first: Vulkan forbids resetting a buffer that is pending, and the upload blocks
// are overwritten from the start.
void reset_command_buffer(CommandBuffer* cmdb) {
    ++cmdb->mResetCount;
    for (RenderTexture*& target : cmdb->mRenderTargets) target = nullptr;
    cmdb->mRenderTargetCount = 0;
    cmdb->mPresentPending = 0;
    cmdb->mPresentSwapChain = nullptr;
    // The reset below discards a rendering the last recording left open (a recording that was
    // never closed).
    cmdb->mRenderingOpen = false;
    cmdb->drop_barriers();
    drop_video_encodes(cmdb);
    cmdb->mCompileAheadWaits.clear();
    // The submission that copied from the ring has been waited for: its bytes may be reused.
    cmdb->mUploadBlock = 0;
    cmdb->mUploadUsed = 0;
    vkResetCommandBuffer(cmdb->mCommandBuffer, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vk_check(vkBeginCommandBuffer(cmdb->mCommandBuffer, &begin), "Failed to reset the command buffer.");
}

void close_command_buffer(CommandBuffer* cmdb) {
    // Puts the trailing barriers into this recording, such as the transition queued by
    // cmdb_present or the host-read barrier after a readback copy. It also ends an open rendering,
    // which must be closed before vkEndCommandBuffer.
    cmdb->flush_barriers();
    vk_check(vkEndCommandBuffer(cmdb->mCommandBuffer), "Failed to close command buffer.");
}

// ---- Render state ----

void cmdb_set_render_target(CommandBuffer* cmdb, RenderTexture* target) { cmdb->set_render_targets(&target, 1); }

void cmdb_set_render_targets2(CommandBuffer* cmdb, RenderTexture* t0, RenderTexture* t1) {
    RenderTexture* targets[] = {t0, t1};
    cmdb->set_render_targets(targets, 2);
}

void cmdb_set_render_targets3(CommandBuffer* cmdb, RenderTexture* t0, RenderTexture* t1, RenderTexture* t2) {
    RenderTexture* targets[] = {t0, t1, t2};
    cmdb->set_render_targets(targets, 3);
}

void cmdb_set_render_targets4(CommandBuffer* cmdb, RenderTexture* t0, RenderTexture* t1, RenderTexture* t2,
                              RenderTexture* t3) {
    RenderTexture* targets[] = {t0, t1, t2, t3};
    cmdb->set_render_targets(targets, 4);
}

// Keeps the rectangle in the command buffer as well as recording it. The scissor gets the same
// rectangle, so drawing is clipped to the viewport, and depth maps to 0 to 1.
void cmdb_set_viewport(CommandBuffer* cmdb, int32_t x, int32_t y, uint32_t width, uint32_t height) {
    cmdb->mViewportX = x;
    cmdb->mViewportY = y;
    cmdb->mViewportWidth = width;
    cmdb->mViewportHeight = height;
    VkViewport viewport{float(x), float(y), float(width), float(height), 0.0f, 1.0f};
    VkRect2D scissor{{x, y}, {width, height}};
    vkCmdSetViewport(cmdb->mCommandBuffer, 0, 1, &viewport);
    vkCmdSetScissor(cmdb->mCommandBuffer, 0, 1, &scissor);
}

void cmdb_present(CommandBuffer* cmdb, RenderTexture* image, SwapChain* swapChain) {
    // Only queues the transition and notes the request; nothing is presented here. The barrier is
    // recorded by the next flush, at the latest by close_command_buffer.
    cmdb->transition_texture(image, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    cmdb->mPresentPending = 1;
    cmdb->mPresentSwapChain = swapChain;
}

// ---- Explicit barriers: shader writes made visible on resources that keep their layout ----

void cmdb_barrier_all(CommandBuffer* cmdb) {
    // A global barrier with no resource named: it orders all memory writes before all later access
    // but changes no image layout. It joins any memory barrier already waiting.
    VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    cmdb->queue_memory_barrier(barrier);
}

void cmdb_barrier_buffer(CommandBuffer* cmdb, GraphicsBuffer* buffer) {
    VkBufferMemoryBarrier2 barrier = whole_buffer_barrier(buffer);
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    // A bitstream buffer is written by the encode hardware and then read by a copy, so only those
    // two accesses are named. With software video the buffer takes the general path below.
    if (has_flag(buffer->mFlags, EBufferFlags::VideoBitstream) && !buffer->mDevice->mSoftwareVideo) {
        barrier.srcAccessMask = kVkAccess2VideoEncodeWrite;
        barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
    } else {
        // The next user may be a shader or a copy (a readback, an overwrite).
        barrier.srcAccessMask = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;
        barrier.dstAccessMask = kShaderAndTransfer;
        // These reads happen in fixed-function stages or through uniform access, which the shader
        // bits do not cover in full. An indirect buffer filled by a compute shader, for instance,
        // needs its own read bit before the draw or dispatch that takes its arguments from it.
        if (has_flag(buffer->mFlags, EBufferFlags::Indirect)) barrier.dstAccessMask |= VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT;
        if (has_flag(buffer->mFlags, EBufferFlags::Vertex)) barrier.dstAccessMask |= VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT;
        if (has_flag(buffer->mFlags, EBufferFlags::Index)) barrier.dstAccessMask |= VK_ACCESS_2_INDEX_READ_BIT;
        if (has_flag(buffer->mFlags, EBufferFlags::Uniform)) barrier.dstAccessMask |= VK_ACCESS_2_UNIFORM_READ_BIT;
        // A host-visible buffer may be read or rewritten by the host after the queue's wait.
        if (buffer->mType == EBufferType::Upload || buffer->mType == EBufferType::Readback) {
            barrier.dstStageMask |= VK_PIPELINE_STAGE_2_HOST_BIT;
            barrier.dstAccessMask |= VK_ACCESS_2_HOST_READ_BIT | VK_ACCESS_2_HOST_WRITE_BIT;
        }
    }
    cmdb->queue_buffer_barrier(barrier);
}

void cmdb_barrier_texture(CommandBuffer* cmdb, Texture* texture) {
    // Old and new layout are both the tracked one, so nothing is converted. If a transition is
    // already pending, mLayout equals its new layout, and the merge adds these masks without
    // changing where the texture ends up.
    VkImageMemoryBarrier2 barrier = whole_texture_barrier(texture, texture->mLayout, texture->mLayout);
    // Every shader stage may have written it (compute, fragment, ray tracing); shaders and
    // copies may use it next.
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.dstAccessMask = kShaderAndTransfer;
    cmdb->queue_image_barrier(texture, barrier);
}

void cmdb_barrier_render_texture(CommandBuffer* cmdb, RenderTexture* texture) { cmdb_barrier_texture(cmdb, texture); }

// Labels mark the commands between them for captures and validation messages (the profiler's
// scopes use them); without VK_EXT_debug_utils the device's substitutes record nothing. Every
// begin needs its end in the same command buffer.
void cmdb_begin_debug_label(CommandBuffer* cmdb, const char* name, const float4* colour) {
    // A label begun inside a rendering instance must end inside it: labels bound whole renderings.
    cmdb->end_rendering();
    VkDebugUtilsLabelEXT label{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
    label.pLabelName = name != nullptr ? name : "";
    // Without a colour the four values stay zero from the initialiser, which the extension defines
    // as no colour given.
    if (colour != nullptr) {
        label.color[0] = colour->x;
        label.color[1] = colour->y;
        label.color[2] = colour->z;
        label.color[3] = colour->w;
    }
    cmdb->mDevice->mDebugUtils.mCmdBeginLabel(cmdb->mCommandBuffer, &label);
}

void cmdb_end_debug_label(CommandBuffer* cmdb) {
    // The label was begun outside any rendering, so a rendering opened since then has to end
    // before the label does.
    cmdb->end_rendering();
    cmdb->mDevice->mDebugUtils.mCmdEndLabel(cmdb->mCommandBuffer);
}

// ---- Clears ----

void cmdb_clear_render_texture(CommandBuffer* cmdb, RenderTexture* target, const float4* colour) {
    // Queues the wait for earlier users of the target, and the change to GENERAL if it is in
    // another layout. It must come before the flush below, which puts that barrier ahead of the
    // clear.
    cmdb->use_texture(target, VK_IMAGE_LAYOUT_GENERAL);
    VkClearColorValue value;
    value.float32[0] = colour->x;
    value.float32[1] = colour->y;
    value.float32[2] = colour->z;
    value.float32[3] = colour->w;
    // Clears every mip and layer, not just the level that would be rendered to.
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, target->mMipCount, 0, texture_layer_count(target)};
    cmdb->flush_barriers();
    vkCmdClearColorImage(cmdb->mCommandBuffer, target->mImage, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &range);
    // GENERAL stays, so no transition will wait for the clear: shaders reading the target next
    // wait here.
    cmdb->use_texture(target, VK_IMAGE_LAYOUT_GENERAL);
}

void cmdb_clear_depth_stencil_texture(CommandBuffer* cmdb, RenderTexture* target, float depth, uint8_t stencil) {
    // The target is left in this layout after the clear. Its next use as an attachment therefore
    // goes through a transition whose source is the transfer write, so no further barrier is
    // queued here.
    cmdb->use_texture(target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearDepthStencilValue value{depth, stencil};
    // Covers mip 0 of layer 0 only, in contrast to the colour clear. The aspect comes from the
    // format.
    VkImageSubresourceRange range{format_aspect(target->mFormat), 0, 1, 0, 1};
    cmdb->flush_barriers();
    vkCmdClearDepthStencilImage(cmdb->mCommandBuffer, target->mImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1,
                                &range);
}

void cmdb_clear_depth_texture(CommandBuffer* cmdb, RenderTexture* target, float depth) {
    // Passes 0 for stencil, so on a format whose aspect includes stencil those values are cleared
    // too, not kept.
    cmdb_clear_depth_stencil_texture(cmdb, target, depth, 0);
}

// ---- Copies ----

namespace {

// Records a copy of `size` bytes captured now from `src` into `dst` at `dstOffset`. The copy
// first waits for everything recorded before it, which may still read the range it overwrites.
void record_captured_copy(CommandBuffer* cmdb, const void* src, uint64_t size, GraphicsBuffer* dst, uint64_t dstOffset) {
    // The bytes are captured before any barrier is queued, so a failed capture returns with the
    // barrier lists untouched.
    uint64_t ringOffset = 0;
    GraphicsBuffer* ring = cmdb->capture_upload(src, size, &ringOffset);
    if (ring == nullptr) return;
    VkBufferMemoryBarrier2 before = whole_buffer_barrier(dst);
    before.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    before.dstStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    before.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    // Queued before the flush so that it precedes the copy, while the barrier at the end is queued
    // after the copy and waits for the next flush. Swapping either one with the flush would leave
    // that side of the copy unordered.
    cmdb->queue_buffer_barrier(before);
    VkBufferCopy region{ringOffset, dstOffset, size};
    cmdb->flush_barriers();
    vkCmdCopyBuffer(cmdb->mCommandBuffer, ring->mBuffer, dst->mBuffer, 1, &region);
    cmdb->queue_transfer_write_barrier(dst);
}

}  // namespace

void cmdb_upload_constant_buffer(CommandBuffer* cmdb, ConstantBuffer* buffer) {
    // Only staged buffers that have a host copy need a recorded copy. The host bytes are captured
    // at this call, so changing them and uploading again in one recording gives later draws the
    // new values and earlier draws the old ones.
    if (buffer->mType != EConstantBufferType::Staged || buffer->mHostCopy == nullptr) return;
    // Shaders recorded earlier may still read the uniform buffer: the copy waits for them.
    // Nobody else orders them, as constant buffers have no explicit barrier.
    record_captured_copy(cmdb, buffer->mHostCopy, buffer->mSize, buffer->mUniform, 0);
}

void cmdb_update_buffer(CommandBuffer* cmdb, GraphicsBuffer* dst, uint64_t dstOffset, const void* src, uint64_t size) {
    // Refused whole rather than cut, like set_buffer_data.
    if (dst == nullptr || (src == nullptr && size != 0)) {
        QEL_REPORT("Vulkan API: cmdb_update_buffer without a buffer or without data.");
        return;
    }
    // The range is tested first, so an offset outside the buffer is reported even for an empty
    // update. An empty update inside the buffer then ends quietly, as Vulkan does not accept a
    // copy of zero bytes.
    if (!buffer_range_inside(dst, dstOffset, size, "cmdb_update_buffer") || size == 0) return;
    record_captured_copy(cmdb, src, size, dst, dstOffset);
}

void cmdb_copy_buffer(CommandBuffer* cmdb, GraphicsBuffer* src, uint64_t srcOffset, GraphicsBuffer* dst,
                      uint64_t dstOffset, uint64_t size) {
    // The copy is clamped to what both buffers hold past their offsets, so it can never run
    // past either end; an offset at or past the end copies nothing.
    if (srcOffset >= src->mSize || dstOffset >= dst->mSize) {
        QEL_REPORT("Vulkan API: cmdb_copy_buffer offset outside the buffer (source %llu of %llu, destination %llu of %llu).",
                   (unsigned long long)srcOffset, (unsigned long long)src->mSize, (unsigned long long)dstOffset,
                   (unsigned long long)dst->mSize);
        return;
    }
    uint64_t bytes = size;
    // The offsets were found to be below the sizes, so these subtractions cannot wrap. With a
    // 100-byte source, offset 80 and a request for 50 bytes, 20 remain, and the destination may
    // cut that further.
    if (bytes > src->mSize - srcOffset) bytes = src->mSize - srcOffset;
    if (bytes > dst->mSize - dstOffset) bytes = dst->mSize - dstOffset;
    if (bytes == 0) return;
    VkBufferCopy region{srcOffset, dstOffset, bytes};
    cmdb->flush_barriers();
    vkCmdCopyBuffer(cmdb->mCommandBuffer, src->mBuffer, dst->mBuffer, 1, &region);
    cmdb->queue_transfer_write_barrier(dst);
    // The barrier above covers the destination; this one covers the source, so that a later
    // command cannot overwrite it while the copy is still reading.
    cmdb->queue_transfer_read_barrier();
}

void cmdb_copy_buffer_to_texture(CommandBuffer* cmdb, GraphicsBuffer* buffer, uint64_t offset, Texture* texture) {
    ScratchScope scope;
    Vector<VkBufferImageCopy> regions(temp_allocator(scope));
    // Runs along the buffer as regions are added. It is both the offset of the next region and, at
    // the end, the size to check.
    uint64_t end = offset;
    if (texture->mType == ETextureType::Tex3D) {
        QEL_ASSERT_MSG(texture->mMipCount == 1, "Vulkan API: We only support single mip 3D textures.");
        regions.push_back(packed_region(offset, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, texture->mWidth, texture->mHeight,
                                        texture->mDepthOrLayers));
        // All depth slices lie one after another and are copied by the single region above, so the
        // size of one slice is multiplied by the depth.
        end += subresource_bytes(texture, 0) * texture->mDepthOrLayers;
    } else {
        // Layer by layer and, inside a layer, mip by mip, without gaps.
        regions.reserve(texture->mDepthOrLayers * texture->mMipCount);
        for (uint32_t layer = 0; layer < texture->mDepthOrLayers; ++layer) {
            for (uint32_t mip = 0; mip < texture->mMipCount; ++mip) {
                // At four bytes a texel, a 4 x 4 texture with 3 mips takes 64 + 16 + 4 = 84 bytes
                // per layer. Layer 0 has its mips at offset, offset + 64 and offset + 80, and
                // layer 1 starts at offset + 84.
                regions.push_back(packed_region(end, VK_IMAGE_ASPECT_COLOR_BIT, mip, layer,
                                                mip_extent(texture->mWidth, mip), mip_extent(texture->mHeight, mip), 1));
                end += packed_image_size(mip_extent(texture->mWidth, mip), mip_extent(texture->mHeight, mip),
                                         texture->mFormat);
            }
        }
    }
    // The regions had to be built first to know the size, but nothing has been recorded or queued
    // yet, so returning here has no effect on the command buffer or the texture.
    if (!buffer_range_inside(buffer, offset, end - offset, "cmdb_copy_buffer_to_texture")) return;
    cmdb->use_texture(texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    cmdb->flush_barriers();
    vkCmdCopyBufferToImage(cmdb->mCommandBuffer, buffer->mBuffer, texture->mImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           regions.size(), regions.data());
    // Only queued here. It makes the copied texels visible to all later commands, and is recorded
    // with the next flush, possibly merged with another transition of the same texture.
    cmdb->transition_texture(texture, VK_IMAGE_LAYOUT_GENERAL);
    cmdb->queue_transfer_read_barrier();
}

void cmdb_copy_buffer_to_texture_mip(CommandBuffer* cmdb, GraphicsBuffer* buffer, uint64_t offset, Texture* texture,
                                     uint32_t mip) {
    // Every layer has the same mips, so checking layer 0 is enough to validate the mip.
    if (!subresource_inside(texture, 0, mip, "cmdb_copy_buffer_to_texture_mip")) return;
    const uint32_t layers = texture->mDepthOrLayers;
    const uint64_t bytes = subresource_bytes(texture, mip);
    if (!buffer_range_inside(buffer, offset, bytes * layers, "cmdb_copy_buffer_to_texture_mip")) return;
    ScratchScope scope;
    Vector<VkBufferImageCopy> regions(temp_allocator(scope));
    regions.reserve(layers);
    for (uint32_t layer = 0; layer < layers; ++layer) {
        // The buffer holds this one mip for each layer in turn, unlike the whole-texture copy,
        // where all mips of a layer come together. For mip 1 of a 256 x 256 texture at four bytes
        // a texel, each layer takes 65,536 bytes and layer 2 starts at offset + 131,072.
        regions.push_back(packed_region(offset + bytes * layer, VK_IMAGE_ASPECT_COLOR_BIT, mip, layer,
                                        mip_extent(texture->mWidth, mip), mip_extent(texture->mHeight, mip), 1));
    }
    cmdb->use_texture(texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    cmdb->flush_barriers();
    vkCmdCopyBufferToImage(cmdb->mCommandBuffer, buffer->mBuffer, texture->mImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           regions.size(), regions.data());
    cmdb->transition_texture(texture, VK_IMAGE_LAYOUT_GENERAL);
    cmdb->queue_transfer_read_barrier();
}

void cmdb_copy_buffer_to_texture_subresource(CommandBuffer* cmdb, GraphicsBuffer* buffer, uint64_t offset,
                                             Texture* texture, uint32_t layer, uint32_t mip) {
    const char* what = "cmdb_copy_buffer_to_texture_subresource";
    if (!subresource_inside(texture, layer, mip, what)) return;
    if (!buffer_range_inside(buffer, offset, subresource_bytes(texture, mip), what)) return;
    VkBufferImageCopy regions[2];
    // Gives one region, or two for NV12, both inside the byte range just checked. The copy passes
    // `count`, so the unused second entry is never read.
    uint32_t count = subresource_regions(texture, offset, layer, mip, regions);
    cmdb->use_texture(texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    cmdb->flush_barriers();
    vkCmdCopyBufferToImage(cmdb->mCommandBuffer, buffer->mBuffer, texture->mImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           count, regions);
    cmdb->transition_texture(texture, VK_IMAGE_LAYOUT_GENERAL);
    cmdb->queue_transfer_read_barrier();
}

void cmdb_copy_texture_subresource_to_buffer(CommandBuffer* cmdb, Texture* texture, uint32_t layer, uint32_t mip,
                                             GraphicsBuffer* buffer, uint64_t offset) {
    const char* what = "cmdb_copy_texture_subresource_to_buffer";
    if (!subresource_inside(texture, layer, mip, what)) return;
    if (!buffer_range_inside(buffer, offset, subresource_bytes(texture, mip), what)) return;
    VkBufferImageCopy regions[2];
    uint32_t count = subresource_regions(texture, offset, layer, mip, regions);
    // The copy only reads the texture, so a transition is enough and a second copy in a row adds
    // no image barrier. The texture stays in TRANSFER_SRC, and its next user moves it on from
    // there.
    cmdb->transition_texture(texture, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    cmdb->flush_barriers();
    vkCmdCopyImageToBuffer(cmdb->mCommandBuffer, texture->mImage, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer->mBuffer,
                           count, regions);
    cmdb->queue_transfer_write_barrier(buffer);
}

void cmdb_copy_texture_to_buffer(CommandBuffer* cmdb, Texture* texture, uint32_t layer, GraphicsBuffer* buffer,
                                 uint64_t offset) {
    const char* what = "cmdb_copy_texture_to_buffer";
    // Copies mip 0 of one layer as a single tightly packed colour region.
    if (!subresource_inside(texture, layer, 0, what)) return;
    if (!buffer_range_inside(buffer, offset, subresource_bytes(texture, 0), what)) return;
    VkBufferImageCopy region =
        packed_region(offset, VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, texture->mWidth, texture->mHeight, 1);
    cmdb->transition_texture(texture, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    cmdb->flush_barriers();
    vkCmdCopyImageToBuffer(cmdb->mCommandBuffer, texture->mImage, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer->mBuffer,
                           1, &region);
    cmdb->queue_transfer_write_barrier(buffer);
}

void cmdb_copy_texture_region_to_buffer(CommandBuffer* cmdb, Texture* texture, uint32_t layer, const int2* offset,
                                        const uint2* extent, GraphicsBuffer* buffer, uint64_t bufferOffset,
                                        uint32_t rowLength) {
    const char* what = "cmdb_copy_texture_region_to_buffer";
    if (!subresource_inside(texture, layer, 0, what)) return;
    // The sums are made in 64 bits: an offset of 1 with an extent of 4,294,967,295 would wrap to 0
    // in 32 bits and pass. The sign tests come first, so the conversions only see values of zero
    // or more.
    if (offset->x < 0 || offset->y < 0 || uint64_t(offset->x) + extent->x > texture->mWidth ||
        uint64_t(offset->y) + extent->y > texture->mHeight) {
        QEL_REPORT("Vulkan API: %s: region (%d, %d) + (%u, %u) is outside the texture (%u x %u).", what, offset->x,
                   offset->y, extent->x, extent->y, texture->mWidth, texture->mHeight);
        return;
    }
    // Rows of rowLength texels (the extent's width when 0), tightly packed otherwise.
    const uint32_t rowTexels = rowLength != 0 ? rowLength : extent->x;
    // The last row needs only its own texels, not the full row length. A 4 x 3 region with rows of
    // 8 texels needs 2 x 8 + 4 = 20 texels, or 80 bytes at four bytes a texel. The test for a
    // height of 0 keeps the subtraction from wrapping.
    const uint64_t lastRow = extent->y > 0 ? uint64_t(extent->y - 1) * rowTexels : 0;
    const uint64_t texelBytes = format_texel_bytes(texture->mFormat);
    if (!buffer_range_inside(buffer, bufferOffset, (lastRow + extent->x) * texelBytes, what)) return;
    VkBufferImageCopy region =
        packed_region(bufferOffset, VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, extent->x, extent->y, 1);
    region.bufferRowLength = rowLength;
    // With a row length of 0, both fields are 0 and Vulkan takes the packing from the extent.
    region.bufferImageHeight = rowLength != 0 ? extent->y : 0;
    region.imageOffset = {offset->x, offset->y, 0};
    cmdb->transition_texture(texture, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    cmdb->flush_barriers();
    vkCmdCopyImageToBuffer(cmdb->mCommandBuffer, texture->mImage, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer->mBuffer,
                           1, &region);
    cmdb->queue_transfer_write_barrier(buffer);
}

void cmdb_copy_texture_mip(CommandBuffer* cmdb, Texture* src, uint32_t srcMip, Texture* dst, uint32_t dstMip) {
    const char* what = "cmdb_copy_texture_mip";
    if (!subresource_inside(src, 0, srcMip, what) || !subresource_inside(dst, 0, dstMip, what)) return;
    // The source is only read, so it needs no barrier if it is already in its layout. The
    // destination is written and gets one in any case, so two copies into the same texture stay in
    // order.
    cmdb->transition_texture(src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    cmdb->use_texture(dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, srcMip, 0, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, dstMip, 0, 1};
    // The size comes from the source mip alone, so the destination mip has to be at least that
    // large. Only layer 0 is copied.
    region.extent = {mip_extent(src->mWidth, srcMip), mip_extent(src->mHeight, srcMip), 1};
    cmdb->flush_barriers();
    vkCmdCopyImage(cmdb->mCommandBuffer, src->mImage, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->mImage,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

void cmdb_copy_texture(CommandBuffer* cmdb, Texture* src, Texture* dst) { cmdb_copy_texture_mip(cmdb, src, 0, dst, 0); }

// ---- Resolve ----

void cmdb_resolve_render_texture(CommandBuffer* cmdb, RenderTexture* src, RenderTexture* dst, EResolveMode mode) {
    // Uses no resolve command: it fills in a rendering that has a resolve target, then begins and
    // ends it without a draw.
    VkRenderingAttachmentInfo attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    attachment.imageView = src->mView;
    attachment.resolveImageView = dst->mView;
    // The samples must be loaded, since they are the input of the resolve. Clearing or discarding
    // them would lose what was drawn earlier, and STORE keeps the multisampled image usable
    // afterwards.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Declared outside the depth branch because `rendering` keeps a pointer to it that is read by
    // vkCmdBeginRendering further down.
    VkRenderingAttachmentInfo stencil{};

    VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
    rendering.renderArea = {{0, 0}, {src->mWidth, src->mHeight}};
    rendering.layerCount = 1;
    if (is_depth_format(src->mFormat) || has_stencil(src->mFormat)) {
        // Tested before the use_texture calls, so a refused resolve leaves both textures in the
        // layout they had.
        if (mode == EResolveMode::Average) {
            // Depth cannot be averaged: nothing is recorded.
            QEL_REPORT("Vulkan API::cmdb_resolve_render_texture EResolveMode::Average unsupported for depth.");
            return;
        }
        cmdb->use_texture(src, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
        cmdb->use_texture(dst, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
        attachment.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        attachment.resolveImageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        attachment.resolveMode = to_vk_resolve_mode(mode);
        rendering.pDepthAttachment = &attachment;
        if (has_stencil(src->mFormat)) {
            stencil = attachment;
            // The requested mode applies to depth alone. Stencil takes the value of sample 0
            // whatever the mode, as its values are integers that have no useful blend.
            stencil.resolveMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
            rendering.pStencilAttachment = &stencil;
        }
    } else {
        cmdb->use_texture(src, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        cmdb->use_texture(dst, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        attachment.resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        attachment.resolveMode = to_vk_resolve_mode(mode);
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachments = &attachment;
    }
    // Puts both layout changes ahead of the rendering, and ends one that is still open, as
    // rendering instances cannot be nested.
    cmdb->flush_barriers();
    // The resolve happens at the end of this empty rendering.
    vkCmdBeginRendering(cmdb->mCommandBuffer, &rendering);
    vkCmdEndRendering(cmdb->mCommandBuffer);
}

}  // namespace vk_backend
}  // namespace qel
