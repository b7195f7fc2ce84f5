// Window and SwapChain records. Submission reads the swap chain of a pending present; the
// window layer creates and destroys both.
#pragma once

#include <vulkan/vulkan_core.h>

#include "core/vector.h"
#include "gpu/vk_resources.h"

struct GLFWwindow;

namespace qel {

struct Window {
    Allocator* mAllocator;
    GraphicsDevice* mDevice;
    GLFWwindow* mWindow;
    VkSurfaceKHR mSurface;
    uint32_t mWidth;  // as asked at creation
    uint32_t mHeight;
};

struct SwapChain {
    Allocator* mAllocator;
    GraphicsDevice* mDevice;
    CommandQueue* mPresentQueue;  // its semaphores and indices drive this swap chain
    VkSwapchainKHR mSwapChain;
    VkFormat mFormat;
    Vector<VkImage> mImages;
    Vector<RenderTexture> mRenderTextures;  // one per image; never destroyed one by one
};

}  // namespace qel
