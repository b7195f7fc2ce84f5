// Windows and swap chains: GLFW windows with a Vulkan surface whose input callbacks feed the
// window-event queue (core/window_events.h), and the swap chains that present into them.
//
// Everything here runs on the module's main thread, which owns the windows (GLFW requires it):
// the input callbacks run inside glfwPollEvents and push into the queue without a lock.
#include "gpu/vk_window.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <GLFW/glfw3.h>

#include "core/scratch_scope.h"
#include "core/window_events.h"
#include "gpu/graphics_api.h"
#include "gpu/vk_backend.h"
#include "gpu/vk_device.h"
#include "gpu/vk_formats.h"
#include "gpu/vk_ui.h"

namespace qel::vk_backend {

namespace {

// GLFW is one shared library for every engine copy of the process, and its state, its display
// connection included, is the process's that initialised it: a forked child holds the parent's
// connection, and neither using it nor closing it there is safe (the server would take the
// child's requests for the parent's). The engine copy whose glfwInit initialised GLFW notes the
// process and terminates GLFW at that process's exit; in a child of it, it leaves GLFW alone and
// starts no window system.
pid_t gWindowSystemProcess = 0;

// GLFW has no query for it: a call that needs initialisation reports GLFW_NOT_INITIALIZED (kept
// from the error callback here).
bool glfw_initialised() {
    const GLFWerrorfun callback = glfwSetErrorCallback(nullptr);
    glfwGetError(nullptr);
    glfwGetTimerValue();
    const bool initialised = glfwGetError(nullptr) != GLFW_NOT_INITIALIZED;
    glfwSetErrorCallback(callback);
    return initialised;
}

void terminate_window_system() {
    if (gWindowSystemProcess == getpid()) glfwTerminate();
}

void on_glfw_error(int, const char* description) {
    QEL_LOG_ERROR("Vulkan API", "GLFW Error: %s", description != nullptr ? description : "");
}

// Closing is seen through the close flag when the window is polled.
void on_window_close(GLFWwindow*) {}

void on_key(GLFWwindow*, int key, int, int action, int) {
    // Repeats make no event: a held key gives one KeyDown and one KeyUp.
    if (action == GLFW_PRESS) push_window_event(WindowEvent::key(EWindowEventType::KeyDown, key));
    if (action == GLFW_RELEASE) push_window_event(WindowEvent::key(EWindowEventType::KeyUp, key));
}

void on_mouse_button(GLFWwindow*, int button, int action, int) {
    // The engine numbers the buttons left, middle, right; GLFW numbers them left, right, middle.
    constexpr uint32_t kEngineButton[] = {0, 2, 1};
    if (button < 0 || button > 2) return;
    if (action != GLFW_PRESS && action != GLFW_RELEASE) return;
    push_window_event(WindowEvent::mouse_button(kEngineButton[button], action == GLFW_PRESS));
}

void on_cursor_position(GLFWwindow* window, double x, double y) {
    int windowX = 0;
    int windowY = 0;
    glfwGetWindowPos(window, &windowX, &windowY);
    // Screen coordinates: summed in double, narrowed once.
    push_window_event(WindowEvent::mouse_move(float(double(windowX) + x), float(double(windowY) + y)));
}

void on_scroll(GLFWwindow*, double, double yOffset) { push_window_event(WindowEvent::scroll(float(yOffset))); }

// Frees a window record and everything it holds.
void release_window(Window* window) {
    if (window->mSurface != VK_NULL_HANDLE) {
        vkDestroySurfaceKHR(window->mDevice->mInstance, window->mSurface, host_allocator());
    }
    if (window->mWindow != nullptr) glfwDestroyWindow(window->mWindow);
    allocator_delete(*window->mAllocator, window);
}

// The present mode: immediate (no vertical sync) where the surface offers it; otherwise FIFO,
// which every surface supports.
VkPresentModeKHR choose_present_mode(VkPhysicalDevice physicalDevice, VkSurfaceKHR surface) {
    ScratchScope scope;
    uint32_t count = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(physicalDevice, surface, &count, nullptr);
    Vector<VkPresentModeKHR> modes(temp_allocator(scope), count);
    if (count != 0) vkGetPhysicalDeviceSurfacePresentModesKHR(physicalDevice, surface, &count, modes.data());
    for (uint32_t i = 0; i < count; ++i) {
        if (modes[i] == VK_PRESENT_MODE_IMMEDIATE_KHR) return VK_PRESENT_MODE_IMMEDIATE_KHR;
    }
    return VK_PRESENT_MODE_FIFO_KHR;
}

void release_swap_chain(SwapChain* swapChain) {
    VkDevice device = swapChain->mDevice->mDevice;
    // The UI's framebuffers over these images go with them.
    forget_ui_framebuffers(swapChain->mRenderTextures.data(), swapChain->mRenderTextures.size());
    for (RenderTexture& texture : swapChain->mRenderTextures) {
        if (texture.mView != VK_NULL_HANDLE) vkDestroyImageView(device, texture.mView, host_allocator());
    }
    if (swapChain->mSwapChain != VK_NULL_HANDLE) vkDestroySwapchainKHR(device, swapChain->mSwapChain, host_allocator());
    allocator_delete(*swapChain->mAllocator, swapChain);
}

}  // namespace

bool start_window_system() {
    if (gWindowSystemProcess != 0) {
        if (gWindowSystemProcess != getpid()) return false;
        return glfwInit() == GLFW_TRUE;
    }
    // Initialised already: by another engine copy, which terminates it.
    const bool initialisedHere = !glfw_initialised();
    if (glfwInit() != GLFW_TRUE) return false;
    if (initialisedHere) {
        gWindowSystemProcess = getpid();
        static const bool registered = std::atexit(terminate_window_system) == 0;  // once per engine copy
        (void)registered;
    }
    return true;
}

uint32_t& swap_chain_min_images() {
    static uint32_t minImages = kSwapChainImageCount;
    return minImages;
}

// ---- Windows ----

Window* create_window(GraphicsDevice* device, uint32_t width, uint32_t height, const char* title) {
    if (device == nullptr || !device->mWindowing) return nullptr;
    Allocator* allocator = GraphicsAPI::get_allocator();
    Window* window = allocator_new<Window>(*allocator);
    if (window == nullptr) return nullptr;
    *window = Window{allocator, device, nullptr, VK_NULL_HANDLE, width, height};

    glfwSetErrorCallback(on_glfw_error);
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    window->mWindow = glfwCreateWindow(int(width), int(height), title != nullptr ? title : "", nullptr, nullptr);
    if (window->mWindow == nullptr) {
        // Callbacks and a surface for no window would only fail again: the caller gets no window.
        QEL_REPORT("Vulkan API: Failed to create window.");
        release_window(window);
        return nullptr;
    }

    // Installed before any UI layer binds the window: the UI's callbacks chain to these.
    glfwSetWindowCloseCallback(window->mWindow, on_window_close);
    glfwSetKeyCallback(window->mWindow, on_key);
    glfwSetMouseButtonCallback(window->mWindow, on_mouse_button);
    glfwSetCursorPosCallback(window->mWindow, on_cursor_position);
    glfwSetScrollCallback(window->mWindow, on_scroll);

    if (glfwCreateWindowSurface(device->mInstance, window->mWindow, host_allocator(), &window->mSurface) != VK_SUCCESS) {
        QEL_REPORT("Vulkan API: Failed to create window surface!");
        window->mSurface = VK_NULL_HANDLE;
    }
    return window;
}

void destroy_window(Window* window) {
    if (window == nullptr) return;
    release_window(window);
    // The queue goes with the window: what it still holds belongs to the window just closed.
    destroy_window_event_queue();
}

void poll_window_events(Window* window) {
    if (window == nullptr) return;
    if (glfwWindowShouldClose(window->mWindow) == GLFW_TRUE) {
        // The flag stays set: every later poll reports the close again, and no input is read.
        push_window_event(WindowEvent::close());
        return;
    }
    glfwPollEvents();
    set_window_input_polled();
}

void set_cursor_visible(Window* window, bool visible) {
    glfwSetInputMode(window->mWindow, GLFW_CURSOR, visible ? GLFW_CURSOR_NORMAL : GLFW_CURSOR_DISABLED);
}

void set_cursor_position(Window* window, int2 screenPosition) {
    int windowX = 0;
    int windowY = 0;
    glfwGetWindowPos(window->mWindow, &windowX, &windowY);
    glfwSetCursorPos(window->mWindow, double(screenPosition.x - windowX), double(screenPosition.y - windowY));
}

void get_cursor_position(Window* window, int2* out) {
    double x = 0.0;
    double y = 0.0;
    glfwGetCursorPos(window->mWindow, &x, &y);
    *out = int2(int32_t(x), int32_t(y));  // toward zero
}

int2 get_window_center(Window* window) {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    glfwGetWindowPos(window->mWindow, &x, &y);
    glfwGetWindowSize(window->mWindow, &width, &height);
    return int2(x + width / 2, y + height / 2);
}

int2 get_window_size(Window* window) {
    int width = 0;
    int height = 0;
    glfwGetWindowSize(window->mWindow, &width, &height);
    return int2(width, height);
}

bool is_window_minimized(Window* window) { return glfwGetWindowAttrib(window->mWindow, GLFW_ICONIFIED) != 0; }

// ---- Swap chains ----

SwapChain* create_swap_chain(GraphicsDevice* device, Window* window, CommandQueue* queue, ETextureFormat format) {
    if (device == nullptr || !device->mWindowing || window == nullptr || queue == nullptr) return nullptr;
    if (window->mSurface == VK_NULL_HANDLE) return nullptr;  // reported when the surface failed

    VkSurfaceCapabilitiesKHR caps{};
    vk_check(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device->mPhysicalDevice, window->mSurface, &caps),
             "Vulkan API: Failed to query the surface capabilities.");
    // A minimised window: nothing to present into until it is shown again.
    if (caps.currentExtent.width == 0 || caps.currentExtent.height == 0) return nullptr;
    if (caps.currentExtent.width == 0xFFFFFFFFu) {
        // The surface takes its size from the swap chain: the window's, within the surface's limits.
        caps.currentExtent.width = std::clamp(window->mWidth, caps.minImageExtent.width, caps.maxImageExtent.width);
        caps.currentExtent.height = std::clamp(window->mHeight, caps.minImageExtent.height, caps.maxImageExtent.height);
    }

    Allocator* allocator = GraphicsAPI::get_allocator();
    SwapChain* swapChain = allocator_new<SwapChain>(*allocator, SwapChain{allocator, device, queue, VK_NULL_HANDLE,
                                                                          to_vk_format(format), Vector<VkImage>(*allocator),
                                                                          Vector<RenderTexture>(*allocator)});
    if (swapChain == nullptr) return nullptr;

    uint32_t minImages = swap_chain_min_images();
    if (minImages < caps.minImageCount) minImages = caps.minImageCount;
    if (caps.maxImageCount != 0 && minImages > caps.maxImageCount) minImages = caps.maxImageCount;
    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = window->mSurface;
    info.minImageCount = minImages;
    info.imageFormat = swapChain->mFormat;
    info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    info.imageExtent = caps.currentExtent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                      VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = choose_present_mode(device->mPhysicalDevice, window->mSurface);
    info.clipped = VK_FALSE;
    if (!vk_check(vkCreateSwapchainKHR(device->mDevice, &info, host_allocator(), &swapChain->mSwapChain),
                  "Vulkan API: Failed to create swap chain")) {
        swapChain->mSwapChain = VK_NULL_HANDLE;
    }

    uint32_t count = 0;
    if (swapChain->mSwapChain != VK_NULL_HANDLE &&
        vk_check(vkGetSwapchainImagesKHR(device->mDevice, swapChain->mSwapChain, &count, nullptr),
                 "Vulkan API: Failed to query the swap chain images.")) {
        swapChain->mImages.resize(count);
        if (!vk_check(vkGetSwapchainImagesKHR(device->mDevice, swapChain->mSwapChain, &count, swapChain->mImages.data()),
                      "Vulkan API: Failed to query the swap chain images.")) {
            count = 0;
        }
    }
    if (count > kMaxSwapChainImages) {
        // The present queue has a render-finished semaphore per image index, at most this many.
        QEL_REPORT("Vulkan API: The swap chain has %u images; at most %u are supported.", count, kMaxSwapChainImages);
        release_swap_chain(swapChain);
        return nullptr;
    }
    swapChain->mImages.resize(count);
    reserve_render_semaphores(*queue, count);

    // Every image gets its render texture, of the swap chain's own extent (the surface's, which
    // need not be the size the window was asked for).
    swapChain->mRenderTextures.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        RenderTexture& texture = swapChain->mRenderTextures[i];
        texture.mAllocator = nullptr;  // owned by the swap chain
        texture.mDevice = device;
        texture.mImage = swapChain->mImages[i];
        texture.mLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        texture.mPendingBarrier = kNoPendingBarrier;
        texture.mReadyAttachment = 0;
        texture.mWidth = caps.currentExtent.width;
        texture.mHeight = caps.currentExtent.height;
        texture.mDepthOrLayers = 1;
        texture.mMipCount = 1;
        texture.mFormat = swapChain->mFormat;
        texture.mType = ETextureType::Tex2D;
        texture.mIsRenderTexture = 1;
        texture.mSamples = ESampleCount::X1;
        texture.mClearColour = float4(0.0f, 0.0f, 0.0f, 0.0f);
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = texture.mImage;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = swapChain->mFormat;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (!vk_check(vkCreateImageView(device->mDevice, &view, host_allocator(), &texture.mView),
                      "Vulkan API: Failed to create image view for the swap chain image.")) {
            texture.mView = VK_NULL_HANDLE;
        }
    }
    return swapChain;
}

void destroy_swap_chain(SwapChain* swapChain) {
    if (swapChain == nullptr) return;
    release_swap_chain(swapChain);
}

RenderTexture* acquire_swap_chain_render_texture(SwapChain* swapChain) {
    // Out of date since its last present: the caller makes a new one, as for an acquire refused
    // as out of date.
    if (swapChain == nullptr || swapChain->mSwapChain == VK_NULL_HANDLE || swapChain->mOutOfDate) return nullptr;
    CommandQueue* queue = swapChain->mPresentQueue;
    const VkResult result =
        vkAcquireNextImageKHR(swapChain->mDevice->mDevice, swapChain->mSwapChain, UINT64_MAX,
                              queue->mAcquireSemaphores[queue->mFrameIndex], VK_NULL_HANDLE, &queue->mImageIndex);
    switch (result) {
        case VK_SUCCESS:
        case VK_SUBOPTIMAL_KHR:
            if (queue->mImageIndex < swapChain->mRenderTextures.size()) return &swapChain->mRenderTextures[queue->mImageIndex];
            report_index_out_of_range();
            return nullptr;
        case VK_ERROR_DEVICE_LOST:
            QEL_LOG_ERROR("Vulkan API", "Vulkan Device lost.");
            QEL_REPORT("Vulkan API: Device lost while acquiring swap chain image.");
            return nullptr;
        case VK_ERROR_OUT_OF_DATE_KHR:
        case VK_ERROR_SURFACE_LOST_KHR: return nullptr;  // the caller makes the swap chain again
        default:
            QEL_REPORT("Vulkan API: Failed to acquire swap chain RT, unsupported error %d.", int(result));
            return nullptr;
    }
}

}  // namespace qel::vk_backend
