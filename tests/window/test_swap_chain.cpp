// Windows and swap chains on an X display: image count, format and extent, the frame index over
// presented frames, swap chains of more than three images, failed window creation, the window
// queries, the close flag, GLFW shared by two devices, and GLFW in a forked child.
#include <gtest/gtest.h>

#include <algorithm>

#include "gpu/graphics_api.h"
#include "window/window_test.h"

namespace qel {
namespace {

using test::eventually;
using test::WindowTest;

class SwapChainTest : public WindowTest {
protected:
    void TearDown() override {
        vk_backend::swap_chain_min_images() = kSwapChainImageCount;
        WindowTest::TearDown();
    }

    // One presented frame: acquire, clear the image to `value`, present. The image, or null.
    RenderTexture* present_frame(SwapChain* swapChain, float value = 0.5f) {
        RenderTexture* image = GraphicsAPI::acquire_swap_chain_render_texture(swapChain);
        if (image == nullptr) return nullptr;
        run([&](CommandBuffer* cmdb) {
            const float4 colour(value, value, value, 1.0f);
            GraphicsAPI::cmdb_clear_render_texture(cmdb, image, &colour);
            GraphicsAPI::cmdb_present(cmdb, image, swapChain);
        });
        return image;
    }

    // `count` presented frames: the image index of each, and the frame index each one used.
    std::vector<uint32_t> present_frames(SwapChain* swapChain, uint32_t count, std::vector<uint32_t>* frameIndices = nullptr) {
        std::vector<uint32_t> images;
        for (uint32_t frame = 0; frame < count; ++frame) {
            if (frameIndices != nullptr) frameIndices->push_back(mQueue->mFrameIndex);
            RenderTexture* image = present_frame(swapChain, float(frame % 8) / 8.0f);
            EXPECT_NE(image, nullptr);
            if (image == nullptr) break;
            images.push_back(uint32_t(image - swapChain->mRenderTextures.data()));
        }
        return images;
    }

    VkExtent2D surface_extent(Window* window) {
        VkSurfaceCapabilitiesKHR caps{};
        vkGetPhysicalDeviceSurfaceCapabilitiesKHR(mDevice->mPhysicalDevice, window->mSurface, &caps);
        return caps.currentExtent;
    }
};

TEST_F(SwapChainTest, a_1280x720_window_gets_bgra8_srgb_images_at_the_surface_extent_and_frames_cycle_the_frame_index) {
    Window* window = GraphicsAPI::create_window(mDevice, 1280, 720, "swap chain");
    ASSERT_NE(window, nullptr);
    ASSERT_NE(window->mSurface, VK_NULL_HANDLE);
    SwapChain* swapChain = GraphicsAPI::create_swap_chain(mDevice, window, mQueue, ETextureFormat::BGRA8_SRGB);
    ASSERT_NE(swapChain, nullptr);

    const VkExtent2D extent = surface_extent(window);
    EXPECT_EQ(extent.width, 1280u);
    EXPECT_EQ(extent.height, 720u);
    const uint32_t count = swapChain->mRenderTextures.size();
    EXPECT_GE(count, 3u);
    EXPECT_EQ(swapChain->mImages.size(), count);
    EXPECT_EQ(swapChain->mFormat, VK_FORMAT_B8G8R8A8_SRGB);
    EXPECT_GE(mQueue->mRenderFinishedCount, count);
    for (uint32_t i = 0; i < count; ++i) {
        const RenderTexture& texture = swapChain->mRenderTextures[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(texture.mImage, swapChain->mImages[i]);
        EXPECT_NE(texture.mView, VK_NULL_HANDLE);
        EXPECT_EQ(texture.mWidth, extent.width);
        EXPECT_EQ(texture.mHeight, extent.height);
        EXPECT_EQ(texture.mFormat, VK_FORMAT_B8G8R8A8_SRGB);
        EXPECT_EQ(texture.mType, ETextureType::Tex2D);
        EXPECT_EQ(texture.mAllocator, nullptr);
    }
    EXPECT_EQ(mDevice->mLiveTextures.load(), 0u) << "swap-chain images are not the device's textures";

    // Six presents: the frame index each used.
    std::vector<uint32_t> frameIndices;
    EXPECT_EQ(present_frames(swapChain, 6, &frameIndices).size(), 6u);
    EXPECT_EQ(frameIndices, (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(mQueue->mFrameIndex, 0u);
    EXPECT_TRUE(mLog.take().empty());

    GraphicsAPI::destroy_swap_chain(swapChain);
    GraphicsAPI::destroy_window(window);
}

// A surface may give more images than three: every image gets its render texture (view and
// size) and its render-finished semaphore, so that every image index can be presented.
TEST_F(SwapChainTest, swap_chains_of_more_than_three_images_present_every_image) {
    Window* window = GraphicsAPI::create_window(mDevice, 320, 200, "five images");
    ASSERT_NE(window, nullptr);
    VkSurfaceCapabilitiesKHR caps{};
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(mDevice->mPhysicalDevice, window->mSurface, &caps);
    if (caps.maxImageCount != 0 && caps.maxImageCount < 5) {
        GraphicsAPI::destroy_window(window);
        GTEST_SKIP() << "the surface gives at most " << caps.maxImageCount << " images";
    }
    vk_backend::swap_chain_min_images() = 5;
    SwapChain* swapChain = GraphicsAPI::create_swap_chain(mDevice, window, mQueue, ETextureFormat::BGRA8_SRGB);
    ASSERT_NE(swapChain, nullptr);
    const uint32_t count = swapChain->mRenderTextures.size();
    ASSERT_GE(count, 5u);
    EXPECT_GE(mQueue->mRenderFinishedCount, count);
    for (const RenderTexture& texture : swapChain->mRenderTextures) {
        EXPECT_NE(texture.mView, VK_NULL_HANDLE);
        EXPECT_EQ(texture.mWidth, 320u);
        EXPECT_EQ(texture.mHeight, 200u);
    }
    const std::vector<uint32_t> images = present_frames(swapChain, 4 * count);
    EXPECT_GT(*std::max_element(images.begin(), images.end()), 2u) << "image indices above 2 were presented";
    EXPECT_TRUE(mLog.take().empty());
    GraphicsAPI::destroy_swap_chain(swapChain);
    GraphicsAPI::destroy_window(window);
}

TEST_F(SwapChainTest, a_window_that_cannot_be_made_is_null_after_the_message_and_gets_no_swap_chain) {
    Window* window = GraphicsAPI::create_window(mDevice, 0, 720, "no width");
    EXPECT_EQ(window, nullptr);
    const std::vector<std::string> lines = mLog.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[ERROR][Vulkan API] GLFW Error: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "[ERROR][QEL][ASSERT_FAILURE] Vulkan API: Failed to create window.");
    // Nothing of a window was handed on: no swap chain, no UI layer.
    EXPECT_EQ(GraphicsAPI::create_swap_chain(mDevice, nullptr, mQueue, ETextureFormat::BGRA8_SRGB), nullptr);
    EXPECT_EQ(GraphicsAPI::create_imgui(mDevice, nullptr, ETextureFormat::BGRA8_SRGB), nullptr);
    GraphicsAPI::destroy_window(nullptr);
    GraphicsAPI::poll_window_events(nullptr);
    EXPECT_TRUE(mLog.take().empty());
}

TEST_F(SwapChainTest, window_queries_use_screen_coordinates) {
    Window* window = GraphicsAPI::create_window(mDevice, 1281, 721, "queries");
    ASSERT_NE(window, nullptr);
    glfwSetWindowPos(window->mWindow, 10, 20);
    ASSERT_TRUE(eventually([&] {
        int x = 0, y = 0;
        GraphicsAPI::poll_window_events(window);
        glfwGetWindowPos(window->mWindow, &x, &y);
        return x == 10 && y == 20;
    }));
    const int2 size = GraphicsAPI::get_window_size(window);
    EXPECT_EQ(size.x, 1281);
    EXPECT_EQ(size.y, 721);
    const int2 centre = GraphicsAPI::get_window_center(window);
    EXPECT_EQ(centre.x, 650);  // 10 + 1281 / 2 rounded toward zero
    EXPECT_EQ(centre.y, 380);
    EXPECT_FALSE(GraphicsAPI::is_window_minimized(window));

    // The cursor placed at a screen position is read back inside the window.
    GraphicsAPI::set_cursor_position(window, int2(110, 60));
    int2 cursor(-1, -1);
    EXPECT_TRUE(eventually([&] {
        GraphicsAPI::get_cursor_position(window, &cursor);
        return cursor.x == 100 && cursor.y == 40;
    })) << cursor.x << ", " << cursor.y;
    GraphicsAPI::set_cursor_visible(window, false);
    EXPECT_EQ(glfwGetInputMode(window->mWindow, GLFW_CURSOR), GLFW_CURSOR_DISABLED);
    GraphicsAPI::set_cursor_visible(window, true);
    EXPECT_EQ(glfwGetInputMode(window->mWindow, GLFW_CURSOR), GLFW_CURSOR_NORMAL);
    test::drain_window_events();
    GraphicsAPI::destroy_window(window);
    EXPECT_TRUE(mLog.take().empty());
}

// Once the window should close, every poll pushes one Close and reads no input.
TEST_F(SwapChainTest, a_window_asked_to_close_pushes_close_at_every_poll_instead_of_polling) {
    Window* window = GraphicsAPI::create_window(mDevice, 64, 64, "closing");
    ASSERT_NE(window, nullptr);
    GraphicsAPI::poll_window_events(window);
    EXPECT_TRUE(window_input_polled());
    test::drain_window_events();
    clear_window_input_polled();

    glfwSetWindowShouldClose(window->mWindow, GLFW_TRUE);
    for (int poll = 0; poll < 3; ++poll) {
        GraphicsAPI::poll_window_events(window);
        const std::vector<WindowEvent> events = test::drain_window_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, uint32_t(EWindowEventType::Close));
        EXPECT_EQ(events[0].u32(0), 0u);
        EXPECT_FALSE(window_input_polled());
    }
    // Queued events go with the window.
    GraphicsAPI::poll_window_events(window);
    set_window_input_polled();
    GraphicsAPI::destroy_window(window);
    WindowEvent event;
    EXPECT_FALSE(poll_window_event(event));
    EXPECT_FALSE(window_input_polled());
}

// GLFW is one library state for the whole process: a device that goes away leaves the windows of
// the others working, and a device made later still has windowing.
TEST_F(SwapChainTest, destroying_one_device_leaves_another_devices_window_presenting) {
    Window* window = GraphicsAPI::create_window(mDevice, 160, 120, "first device");
    ASSERT_NE(window, nullptr);
    SwapChain* swapChain = GraphicsAPI::create_swap_chain(mDevice, window, mQueue, ETextureFormat::BGRA8_SRGB);
    ASSERT_NE(swapChain, nullptr);
    ASSERT_NE(present_frame(swapChain), nullptr);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        GraphicsDevice* other = GraphicsAPI::create_device(EDeviceSelection::Best, 0);
        ASSERT_NE(other, nullptr);
        EXPECT_TRUE(other->mWindowing);
        Window* otherWindow = GraphicsAPI::create_window(other, 100, 80, "second device");
        ASSERT_NE(otherWindow, nullptr);
        GraphicsAPI::destroy_window(otherWindow);
        GraphicsAPI::destroy_device(other);

        // The first device's window is still open and presents.
        EXPECT_EQ(glfwGetWindowAttrib(window->mWindow, GLFW_VISIBLE), GLFW_TRUE);
        GraphicsAPI::poll_window_events(window);
        EXPECT_TRUE(window_input_polled());
        EXPECT_NE(present_frame(swapChain), nullptr);
    }
    EXPECT_TRUE(mLog.take().empty());
    GraphicsAPI::destroy_swap_chain(swapChain);
    GraphicsAPI::destroy_window(window);
}

// GLFW's state, its display connection included, is the process's that initialised it: a forked
// child gets no window system on it, and the parent's window presents on after the child ends.
TEST_F(SwapChainTest, a_forked_child_gets_no_window_system_and_leaves_the_parents_display_alone) {
    Window* window = GraphicsAPI::create_window(mDevice, 160, 120, "parent");
    ASSERT_NE(window, nullptr);
    SwapChain* swapChain = GraphicsAPI::create_swap_chain(mDevice, window, mQueue, ETextureFormat::BGRA8_SRGB);
    ASSERT_NE(swapChain, nullptr);
    ASSERT_NE(present_frame(swapChain), nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(vk_backend::start_window_system() ? 1 : 0);
    EXPECT_EQ(test::wait_for_child(child, 30), 0);
    GraphicsAPI::poll_window_events(window);
    EXPECT_NE(present_frame(swapChain), nullptr);
    EXPECT_TRUE(mLog.take().empty());
    GraphicsAPI::destroy_swap_chain(swapChain);
    GraphicsAPI::destroy_window(window);
}

}  // namespace
}  // namespace qel
