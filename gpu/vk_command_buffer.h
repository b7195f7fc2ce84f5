// CommandBuffer: the Vulkan backend's recording context, and its barrier model.
//
// Synchronisation is implicit and lazy. Every texture carries the layout it will have once the
// queued barriers have run; an operation that needs another layout only queues a barrier here
// (barriers of one texture merge into one), and every recording operation flushes all queued
// barriers in a single vkCmdPipelineBarrier2 right before its own first command. Close records
// what is still queued; reset drops it and gives the textures back the layouts they had
// before the dropped barriers.
//
// A command buffer, its textures and the pipelines recorded into it are used by one thread.
#pragma once

#include <vulkan/vulkan_core.h>

#include "core/vector.h"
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
    int32_t mViewportX = 0;
    int32_t mViewportY = 0;
    uint32_t mViewportWidth = 0;
    uint32_t mViewportHeight = 0;
    RenderTexture* mRenderTargets[kMaxRenderTargets] = {};
    uint32_t mRenderTargetCount = kNoRenderTargets;
    uint8_t mPresentPending = 0;
    SwapChain* mPresentSwapChain = nullptr;

    // Queues a transition of the whole texture to `layout` (nothing when it is there already)
    // and stores the new layout in the texture at once.
    void transition_texture(Texture* texture, VkImageLayout layout);
    // Queues `barrier` for `texture`, merging it into the texture's pending barrier.
    void queue_image_barrier(Texture* texture, const VkImageMemoryBarrier2& barrier);
    void queue_memory_barrier(const VkMemoryBarrier2& barrier);
    void queue_buffer_barrier(const VkBufferMemoryBarrier2& barrier);
    // Makes a transfer write to `buffer` visible to everything after it.
    void queue_transfer_write_barrier(GraphicsBuffer* buffer);
    // Records every queued barrier in one command; nothing when none is queued.
    void flush_barriers();
    // Forgets the queued barriers unrecorded; their textures get their earlier layouts back.
    void drop_barriers();
    void set_render_targets(RenderTexture* const* targets, uint32_t count);

private:
    // On a video-encode command buffer, stage masks are reduced to what that queue supports.
    VkPipelineStageFlags2 adjust_stages(VkPipelineStageFlags2 stages) const;
};

}  // namespace qel
