// Window and SwapChain records. Submission reads the swap chain of a pending present; the
// window layer (vk_window.cpp) creates and destroys both.
//
// The window system: GLFW is a shared library, so every GPU module of a process (each with its
// own engine copy) shares one GLFW state. Terminating it when one module destroys its device
// would close the windows of the others, so the backend never terminates GLFW while the process
// runs: the first device that starts it registers glfwTerminate to run at process exit, and
// every later device finds it started. Windows, swap chains and the UI layer still go with their
// own device (a window is destroyed before its device, whose instance owns its surface).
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
    VkSurfaceKHR mSurface;  // null when the surface could not be made
    uint32_t mWidth;        // as asked at creation
    uint32_t mHeight;
};

struct SwapChain {
    Allocator* mAllocator;
    GraphicsDevice* mDevice;
    CommandQueue* mPresentQueue;  // its semaphores and indices drive this swap chain
    VkSwapchainKHR mSwapChain;
    VkFormat mFormat;
    Vector<VkImage> mImages;
    // One per image, of the swap chain's extent; never destroyed one by one. The list is sized
    // once at creation, so pointers into it stay valid for the swap chain's life.
    Vector<RenderTexture> mRenderTextures;
    // A present was refused as out of date: the image it carried may still count as acquired, so
    // the swap chain acquires nothing more (acquire returns null) and is made again.
    bool mOutOfDate = false;
};

namespace vk_backend {

// Starts GLFW for a device (false without a display: the device then has no windowing). The
// first start registers the process-exit termination described above.
bool start_window_system();

// The fewest images a swap chain asks for (at least kSwapChainImageCount, and never fewer than
// the surface's minimum). Tests raise it to reach swap chains of more images.
uint32_t& swap_chain_min_images();

}  // namespace vk_backend
}  // namespace qel
