// Command queues: set-up and teardown, submission (with the present of a swap-chain image when
// the command buffer asks for one) and the wait for the submitted work.
//
// The modules submit and then wait at every step, so at most one submission per queue is in
// flight and one fence per queue suffices. The order is checked: a second submit before the
// wait is refused with a report, and a wait without a submission returns at once with a report.
// A queue is submitted to and waited on by one thread, the module's main thread.
#include "gpu/vk_backend.h"
#include "gpu/vk_command_buffer.h"
#include "gpu/vk_compile_ahead.h"
#include "gpu/vk_device.h"
#include "gpu/vk_video.h"
#include "gpu/vk_window.h"

namespace qel::vk_backend {

void init_command_queue(CommandQueue& queue, GraphicsDevice* device, uint32_t family, uint32_t index) {
    queue = CommandQueue{};
    queue.mAllocator = device->mAllocator;
    queue.mDevice = device;
    vkGetDeviceQueue(device->mDevice, family, index, &queue.mQueue);

    // The fence starts unsignalled: it signals for the first submission.
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (!vk_check(vkCreateFence(device->mDevice, &fenceInfo, host_allocator(), &queue.mFence),
                  "Vulkan API: Failed to create fence.")) {
        queue.mFence = VK_NULL_HANDLE;
    }

    VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    for (uint32_t i = 0; i < kSwapChainImageCount; ++i) {
        if (!vk_check(vkCreateSemaphore(device->mDevice, &semaphoreInfo, host_allocator(), &queue.mAcquireSemaphores[i]),
                      "Vulkan API: Failed to create an image semaphore.")) {
            queue.mAcquireSemaphores[i] = VK_NULL_HANDLE;
        }
    }
    reserve_render_semaphores(queue, kSwapChainImageCount);
}

bool reserve_render_semaphores(CommandQueue& queue, uint32_t count) {
    if (count > kMaxSwapChainImages) count = kMaxSwapChainImages;
    VkSemaphoreCreateInfo semaphoreInfo{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    bool made = true;
    for (; queue.mRenderFinishedCount < count; ++queue.mRenderFinishedCount) {
        VkSemaphore& semaphore = queue.mRenderFinishedSemaphores[queue.mRenderFinishedCount];
        if (!vk_check(vkCreateSemaphore(queue.mDevice->mDevice, &semaphoreInfo, host_allocator(), &semaphore),
                      "Vulkan API: Failed to create a render semaphore.")) {
            semaphore = VK_NULL_HANDLE;
            made = false;
        }
    }
    return made;
}

void release_command_queue(CommandQueue& queue) {
    VkDevice device = queue.mDevice->mDevice;
    vkQueueWaitIdle(queue.mQueue);
    if (queue.mFence != VK_NULL_HANDLE) vkDestroyFence(device, queue.mFence, host_allocator());
    for (uint32_t i = 0; i < kSwapChainImageCount; ++i) {
        if (queue.mAcquireSemaphores[i] != VK_NULL_HANDLE) {
            vkDestroySemaphore(device, queue.mAcquireSemaphores[i], host_allocator());
        }
    }
    for (uint32_t i = 0; i < queue.mRenderFinishedCount; ++i) {
        if (queue.mRenderFinishedSemaphores[i] != VK_NULL_HANDLE) {
            vkDestroySemaphore(device, queue.mRenderFinishedSemaphores[i], host_allocator());
        }
    }
    queue = CommandQueue{};
}

CommandQueue* get_command_queue(GraphicsDevice* device, EQueueType type, uint32_t index) {
    switch (type) {
        case EQueueType::Graphics: return index < device->mGraphicsQueues.size() ? &device->mGraphicsQueues[index] : nullptr;
        case EQueueType::VideoEncode: return index < device->mVideoQueues.size() ? &device->mVideoQueues[index] : nullptr;
    }
    return nullptr;
}

namespace {

// Presents the swap-chain image of a submitted frame; the frame index moves on whatever the
// result, so that the acquire semaphores keep rotating.
void present(CommandQueue* queue, CommandBuffer* cmdb) {
    SwapChain* swapChain = cmdb->mPresentSwapChain;
    CommandQueue* presentQueue = swapChain->mPresentQueue;
    VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &queue->mRenderFinishedSemaphores[queue->mImageIndex];
    info.swapchainCount = 1;
    info.pSwapchains = &swapChain->mSwapChain;
    info.pImageIndices = &presentQueue->mImageIndex;
    VkResult result = queue->mDevice->mQueuePresent(queue->mQueue, &info);
    if (result == VK_SUBOPTIMAL_KHR || result == VK_ERROR_OUT_OF_DATE_KHR) {
        QEL_LOG_WARNING("Vulkan API", "Swap chain is out of date or suboptimal, it needs to be recreated.");
        if (result == VK_ERROR_OUT_OF_DATE_KHR) swapChain->mOutOfDate = true;
    } else {
        vk_check(result, "Vulkan API: Failed to present the swap chain image.");
    }
    presentQueue->mFrameIndex = (presentQueue->mFrameIndex + 1) % kSwapChainImageCount;
}

}  // namespace

void submit_command_buffer(CommandQueue* queue, CommandBuffer* cmdb) {
    if (queue->mSubmitted) {
        // The queue's one fence still belongs to the submission before: a second submit with it
        // would be invalid, and one wait could not tell the two apart. The command buffer is
        // left as it was, to be submitted again after the wait.
        QEL_REPORT("Vulkan API: The previous submission on this queue was not waited for; this submission is refused.");
        return;
    }
    // The programs the recording handed to helpers are in the driver's cache before it runs.
    wait_compile_ahead(cmdb);
    const bool presenting = cmdb->mPresentPending != 0 && cmdb->mPresentSwapChain != nullptr;
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmdb->mCommandBuffer;
    const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    if (presenting) {
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &queue->mAcquireSemaphores[queue->mFrameIndex];
        submit.pWaitDstStageMask = &waitStage;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &queue->mRenderFinishedSemaphores[queue->mImageIndex];
    }
    const bool submitted = vk_check(queue->mDevice->mQueueSubmit(queue->mQueue, 1, &submit, queue->mFence),
                                    "Vulkan API: Failed to submit command buffer.");
    queue->mSubmitted = queue->mSubmitted || submitted;
    if (submitted) submit_video_encodes(queue, cmdb);
    // Without the submission the render-finished semaphore will never signal: presenting would
    // wait on it forever, so the frame is dropped instead.
    if (presenting && submitted) present(queue, cmdb);
    cmdb->mPresentPending = 0;
    cmdb->mPresentSwapChain = nullptr;
}

void wait_command_queue(CommandQueue* queue) {
    if (!queue->mSubmitted) {
        // The fence signals only for a submission that reached the queue.
        QEL_REPORT("Vulkan API: Nothing was submitted to wait for.");
        return;
    }
    queue->mSubmitted = false;
    VkDevice device = queue->mDevice->mDevice;
    vk_check(vkWaitForFences(device, 1, &queue->mFence, VK_TRUE, UINT64_MAX), "Vulkan API: Failed to wait on fence.");
    vk_check(vkResetFences(device, 1, &queue->mFence), "Vulkan API: Failed to reset fence.");
    // The software video encodes read what the submission copied out of the device.
    run_video_encodes(queue);
}

}  // namespace qel::vk_backend
