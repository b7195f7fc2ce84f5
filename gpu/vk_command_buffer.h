// CommandBuffer: the Vulkan backend's recording context, and its barrier model.
//
// Synchronisation is implicit and lazy. Every texture carries the layout it will have once the
// queued barriers have run; an operation that needs another layout only queues a barrier here
// (barriers of one texture merge into one), and every recording operation flushes all queued
// barriers in a single vkCmdPipelineBarrier2 right before its own first command. Close records
// what is still queued; reset drops it and gives the textures back the layouts they had
// before the dropped barriers.
//
// What waits for what:
// - A texture leaving a layout waits for every use that layout allows (the transfer that read
//   it in TRANSFER_SRC_OPTIMAL, the writes of the other layouts); the next user waits by the
//   new layout.
// - A texture written again in the layout it already has (a second clear, a draw after a draw
//   into the same target in another rendering instance, a resolve into the same target) first
//   waits for the last users of that layout (use_texture). A colour clear, which keeps GENERAL, queues a barrier after
//   itself so that shaders reading the texture next see the clear.
// - A buffer written by a transfer (buffer copies, copies out of textures, constant-buffer
//   uploads, TLAS instance copies) gets a barrier after the copy that everything after it waits
//   for, the host included for readback buffers; a buffer read by a transfer is not written by
//   anything recorded after it before that read is done (queue_transfer_read_barrier). A
//   constant-buffer upload first waits for the shaders recorded before it, which may still read
//   the uniform buffer.
// - An acceleration-structure build is waited for by the builds, shaders, traces and instance
//   copies after it.
// - A draw leaves its rendering instance open. The next draw continues it when it draws into
//   the same attachments over the same area and nothing was recorded or queued in between
//   (binding and push constants aside): draws of one rendering instance are ordered by
//   rasterization order for their attachment accesses, so they need no barrier between them.
//   Every other recording operation ends the open rendering first (flush_barriers), and so does
//   close; a barrier queued after a draw (cmdb_barrier_render_texture) makes the next draw
//   begin a rendering of its own.
// - Naming render targets queues their move to the attachment layouts at once. A target whose
//   move has been recorded and that nothing has used since begins its first rendering without
//   a barrier (that move already ordered it after everything before): targets named before an
//   earlier rendering share its barrier, so renderings into different targets can follow each
//   other with no barrier between them.
// - Shader writes and reads of resources that keep their layout are the caller's to order with
//   cmdb_barrier_buffer and cmdb_barrier_texture; those barriers cover every later user, copies
//   included.
// - The host waits for the queue (wait_command_queue) before it reads a readback buffer or
//   records the command buffer again.
//
// Bytes the host hands over while recording (constant-buffer uploads, cmdb_update_buffer) are
// captured at once into the command buffer's upload ring and copied from there by the recorded
// transfer, so each such upload keeps its own bytes however many follow it in the same
// recording. The ring is host-visible memory owned by the command buffer: blocks are filled in
// order, a full ring gets a new block (never an overwrite of bytes this recording still
// copies), and reset starts over at the first block, as the submission that read the ring has
// been waited for by then. A block that cannot be made refuses the upload with a report.
//
// A command buffer, its textures and the pipelines recorded into it are used by one thread at a
// time, the thread that submits it; nothing here locks.
#pragma once

#include <future>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "core/vector.h"
#include "gpu/vk_device.h"
#include "gpu/vk_resources.h"

namespace qel {

inline constexpr uint32_t kMaxRenderTargets = 4;
inline constexpr uint32_t kNoRenderTargets = 0xFFFFFFFFu;  // from creation until the first reset

struct CommandBuffer {
    CommandBuffer(Allocator& allocator, GraphicsDevice* device, EQueueType type);

    Allocator* mAllocator;
    GraphicsDevice* mDevice;
    EQueueType mQueueType;
    VkCommandPool mPool = VK_NULL_HANDLE;
    VkCommandBuffer mCommandBuffer = VK_NULL_HANDLE;
    Vector<VkMemoryBarrier2> mMemoryBarriers;       // at most one: later ones merge into it
    Vector<VkBufferMemoryBarrier2> mBufferBarriers; // appended, never merged
    Vector<VkImageMemoryBarrier2> mImageBarriers;   // at most one per texture
    Vector<Texture*> mTouchedTextures;              // owners of the image barriers, in order
    uint32_t mResetCount = 0;  // pipelines compare it with their own stamp
    // Programs the recording runs that helpers are still compiling: its submission waits for
    // them (gpu/vk_compile_ahead.h).
    std::vector<std::shared_future<void>> mCompileAheadWaits;
    int32_t mViewportX = 0;
    int32_t mViewportY = 0;
    uint32_t mViewportWidth = 0;
    uint32_t mViewportHeight = 0;
    RenderTexture* mRenderTargets[kMaxRenderTargets] = {};
    uint32_t mRenderTargetCount = kNoRenderTargets;
    // The rendering instance the last draw left open, as it was begun: its attachments (the
    // targets, how many of them are colour, whether the last is bound as depth and as stencil)
    // and its area.
    struct OpenRendering {
        RenderTexture* mTargets[kMaxRenderTargets] = {};
        uint32_t mTargetCount = 0;
        uint32_t mColorCount = 0;
        bool mDepth = false;
        bool mStencil = false;
        VkRect2D mArea{};
    };
    OpenRendering mOpenRendering;
    bool mRenderingOpen = false;
    uint8_t mPresentPending = 0;
    SwapChain* mPresentSwapChain = nullptr;
    // Software video encodes recorded since the last reset (gpu/vk_video.h).
    VideoSession* mVideoEncodes[kMaxVideoEncodes] = {};
    uint32_t mVideoEncodeCount = 0;
    // The upload ring: host-visible blocks, mapped for their lifetime, filled in order.
    struct UploadBlock {
        GraphicsBuffer* mBuffer;
        uint8_t* mData;
    };
    Vector<UploadBlock> mUploadBlocks;
    uint32_t mUploadBlock = 0;  // the block being filled
    uint64_t mUploadUsed = 0;   // bytes of it taken in this recording

    // Queues a transition of the whole texture to `layout` (nothing when it is there already)
    // and stores the new layout in the texture at once.
    void transition_texture(Texture* texture, VkImageLayout layout);
    // For a command that writes `texture` in `layout`: the transition when the texture is in
    // another layout; otherwise a barrier that keeps the layout and waits for its last users.
    void use_texture(Texture* texture, VkImageLayout layout);
    // use_texture for a rendering into `texture` in the attachment `layout`: nothing when the
    // barrier that moved it there has been recorded and nothing used it since.
    void use_attachment(Texture* texture, VkImageLayout layout);
    // Queues `barrier` for `texture`, merging it into the texture's pending barrier.
    void queue_image_barrier(Texture* texture, const VkImageMemoryBarrier2& barrier);
    void queue_memory_barrier(const VkMemoryBarrier2& barrier);
    void queue_buffer_barrier(const VkBufferMemoryBarrier2& barrier);
    // Makes a transfer write to `buffer` visible to everything after it (to the host as well
    // for a readback buffer).
    void queue_transfer_write_barrier(GraphicsBuffer* buffer);
    // Holds every later command back until the transfers recorded so far have read their
    // sources, so that nothing overwrites a buffer a copy still reads. One merged memory
    // barrier with no access: an execution dependency only.
    void queue_transfer_read_barrier();
    // Ends the open rendering instance, then records every queued barrier in one command
    // (none when none is queued). Every recording operation other than a draw calls it before
    // its first command.
    void flush_barriers();
    // Records the end of the open rendering instance; nothing when none is open.
    void end_rendering();
    // Forgets the queued barriers unrecorded; their textures get their earlier layouts back.
    void drop_barriers();
    void set_render_targets(RenderTexture* const* targets, uint32_t count);
    // Copies `size` bytes of `src` into the upload ring and returns the block holding them and
    // their offset there (16-byte aligned); null, reported, when no block can hold them.
    GraphicsBuffer* capture_upload(const void* src, uint64_t size, uint64_t* offset);
    // Frees the ring's blocks (the command buffer's destruction).
    void release_upload_ring();

private:
    // On a video-encode command buffer, stage masks are reduced to what that queue supports.
    VkPipelineStageFlags2 adjust_stages(VkPipelineStageFlags2 stages) const;
};

}  // namespace qel
