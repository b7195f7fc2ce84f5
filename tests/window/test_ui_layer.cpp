// The UI layer over a window: the framebuffer cache, a target whose framebuffer cannot be made,
// and input injected with xdotool reaching the window-event queue through the UI's chained
// callbacks.
#include <gtest/gtest.h>

#if QEL_WITH_UI
#include <imgui.h>
#endif

#include "gpu/graphics_api.h"
#include "gpu/vk_ui.h"
#include "window/window_test.h"

namespace qel {
namespace {

using test::eventually;
using test::xdotool;

// A window with its swap chain and (when the build has it) UI layer, on the test's device and
// queue. The UI tests skip without a UI layer; the input tests run either way.
class UILayerTest : public test::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (HasFatalFailure()) return;
        open(kWidth, kHeight);
        if (!vk_backend::ui_layer_available()) return;
        mImGui = GraphicsAPI::create_imgui(mDevice, mWindow, ETextureFormat::BGRA8_SRGB);
        ASSERT_NE(mImGui, nullptr);
    }
    void TearDown() override {
        if (mImGui != nullptr) GraphicsAPI::destroy_imgui(mImGui);
        close();
        WindowTest::TearDown();
    }

    void open(uint32_t width, uint32_t height) {
        mWindow = GraphicsAPI::create_window(mDevice, width, height, "ui");
        ASSERT_NE(mWindow, nullptr);
        mSwapChain = GraphicsAPI::create_swap_chain(mDevice, mWindow, mQueue, ETextureFormat::BGRA8_SRGB);
        ASSERT_NE(mSwapChain, nullptr);
    }
    void close() {
        if (mSwapChain != nullptr) GraphicsAPI::destroy_swap_chain(mSwapChain);
        if (mWindow != nullptr) GraphicsAPI::destroy_window(mWindow);
        mSwapChain = nullptr;
        mWindow = nullptr;
    }

    // One presented frame with a UI window drawn over the image at the given viewport.
    RenderTexture* ui_frame(uint32_t viewportWidth, uint32_t viewportHeight) {
        RenderTexture* image = GraphicsAPI::acquire_swap_chain_render_texture(mSwapChain);
        if (image == nullptr) return nullptr;
        GraphicsAPI::imgui_new_frame(mImGui);
#if QEL_WITH_UI
        ImGui::Begin("Test window");
        ImGui::TextUnformatted("framebuffers");
        ImGui::End();
#endif
        GraphicsAPI::imgui_render(mImGui);
        run([&](CommandBuffer* cmdb) {
            const float4 grey(0.25f, 0.25f, 0.25f, 1.0f);
            GraphicsAPI::cmdb_clear_render_texture(cmdb, image, &grey);
            GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, viewportWidth, viewportHeight);
            GraphicsAPI::cmdb_render_imgui(cmdb, mImGui, image);
            GraphicsAPI::cmdb_present(cmdb, image, mSwapChain);
        });
        return image;
    }

    static constexpr uint32_t kWidth = 400;
    static constexpr uint32_t kHeight = 300;
    Window* mWindow = nullptr;
    SwapChain* mSwapChain = nullptr;
    ImGuiInstance* mImGui = nullptr;
};

#define QEL_NEEDS_UI_LAYER() \
    if (mImGui == nullptr) GTEST_SKIP() << "built without the UI layer"

TEST_F(UILayerTest, each_image_gets_one_framebuffer_and_release_and_set_window_make_them_again) {
    QEL_NEEDS_UI_LAYER();
    const uint32_t images = mSwapChain->mRenderTextures.size();
    for (uint32_t frame = 0; frame < 2 * images; ++frame) ASSERT_NE(ui_frame(kWidth, kHeight), nullptr);
    EXPECT_EQ(mImGui->mFramebuffers.size(), images);
    // Another viewport reuses the framebuffer made at the first one.
    for (uint32_t frame = 0; frame < images; ++frame) ASSERT_NE(ui_frame(kWidth / 2, kHeight / 2), nullptr);
    EXPECT_EQ(mImGui->mFramebuffers.size(), images);
    for (const auto& entry : mImGui->mFramebuffers) {
        EXPECT_EQ(entry.value.mWidth, kWidth);
        EXPECT_EQ(entry.value.mHeight, kHeight);
    }

    // Released, then bound to a new window: the cache starts over.
    GraphicsAPI::imgui_release_window(mImGui);
    EXPECT_EQ(mImGui->mFramebuffers.size(), 0u);
    close();
    open(kWidth, kHeight);
    GraphicsAPI::imgui_set_window(mImGui, mWindow);
    ASSERT_NE(ui_frame(kWidth, kHeight), nullptr);
    EXPECT_EQ(mImGui->mFramebuffers.size(), 1u);
    for (uint32_t frame = 0; frame < 2 * images; ++frame) ASSERT_NE(ui_frame(kWidth, kHeight), nullptr);
    EXPECT_EQ(mImGui->mFramebuffers.size(), mSwapChain->mRenderTextures.size());

    // A swap chain made again for the same window takes its framebuffers with it.
    GraphicsAPI::destroy_swap_chain(mSwapChain);
    EXPECT_EQ(mImGui->mFramebuffers.size(), 0u);
    mSwapChain = GraphicsAPI::create_swap_chain(mDevice, mWindow, mQueue, ETextureFormat::BGRA8_SRGB);
    ASSERT_NE(ui_frame(kWidth, kHeight), nullptr);
    EXPECT_EQ(mImGui->mFramebuffers.size(), 1u);
    EXPECT_TRUE(mLog.take().empty());
}

TEST_F(UILayerTest, a_target_whose_framebuffer_cannot_be_made_gets_no_ui_and_nothing_cached) {
    QEL_NEEDS_UI_LAYER();
    RenderTexture* target = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, 64, 64, 1, 1, ESampleCount::X1,
                                                               false, ETextureFormat::BGRA8_SRGB, nullptr, "ui target");
    GraphicsAPI::imgui_new_frame(mImGui);
#if QEL_WITH_UI
    ImGui::ShowMetricsWindow();
#endif
    GraphicsAPI::imgui_render(mImGui);
    // A target without a view: no framebuffer can be made over it.
    const VkImageView view = target->mView;
    target->mView = VK_NULL_HANDLE;
    run([&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, 64, 64);
        GraphicsAPI::cmdb_render_imgui(cmdb, mImGui, target);
    });
    EXPECT_TRUE(mLog.only("[ERROR][QEL][ASSERT_FAILURE] Vulkan API: Failed to create frame buffer"));
    EXPECT_EQ(mImGui->mFramebuffers.size(), 0u);
    // With its view back the same target draws, and its framebuffer is kept.
    target->mView = view;
    run([&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, 64, 64);
        GraphicsAPI::cmdb_render_imgui(cmdb, mImGui, target);
    });
    EXPECT_EQ(mImGui->mFramebuffers.size(), 1u);
    EXPECT_TRUE(mLog.take().empty());
    GraphicsAPI::imgui_release_window(mImGui);  // drops the framebuffer before its view goes
    GraphicsAPI::destroy_render_texture(target);
}

TEST_F(UILayerTest, a_second_instance_is_refused_while_one_exists) {
    QEL_NEEDS_UI_LAYER();
    EXPECT_EQ(GraphicsAPI::create_imgui(mDevice, mWindow, ETextureFormat::BGRA8_SRGB), nullptr);
    EXPECT_TRUE(mLog.only("[ERROR][QEL][ASSERT_FAILURE] Vulkan API: A UI instance exists already; a module has one at a time."));
}

// ---- Input ----

// Events from xdotool actions on the window, with the UI's GLFW backend (when the build has it)
// installed over the window's own callbacks: the UI chains to them, so the queue still gets
// every event.
class InputTest : public UILayerTest {
protected:
    void SetUp() override {
        UILayerTest::SetUp();
        if (HasFatalFailure()) return;
        glfwSetWindowPos(mWindow->mWindow, kLeft, kTop);
        // No window manager on the test display: focus and position are the X server's own.
        glfwFocusWindow(mWindow->mWindow);
        ASSERT_TRUE(eventually([&] {
            int x = 0, y = 0;
            GraphicsAPI::poll_window_events(mWindow);
            glfwGetWindowPos(mWindow->mWindow, &x, &y);
            return x == kLeft && y == kTop;
        }));
        test::drain_window_events();
        sync();
    }

    // Polls the window until `done` holds for what arrived (three seconds at most); what arrived.
    std::vector<WindowEvent> collect_until(const std::function<bool(const std::vector<WindowEvent>&)>& done) {
        std::vector<WindowEvent> all;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!done(all) && std::chrono::steady_clock::now() < deadline) {
            GraphicsAPI::poll_window_events(mWindow);
            const std::vector<WindowEvent> events = test::drain_window_events();
            all.insert(all.end(), events.begin(), events.end());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return all;
    }

    // Moves the pointer to a point inside the window and waits for that move: the X server keeps
    // the order of input, so every event of what was done before has arrived by then.
    std::vector<WindowEvent> sync() {
        mSyncStep = (mSyncStep + 1) % 8;
        const int x = kLeft + 50 + mSyncStep;
        const int y = kTop + 40;
        EXPECT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y)}));
        return collect_until([&](const std::vector<WindowEvent>& events) {
            return !events.empty() && events.back().type == uint32_t(EWindowEventType::MouseMove) &&
                   events.back().f32(0) == float(x) && events.back().f32(1) == float(y);
        });
    }

    static std::vector<WindowEvent> of_type(const std::vector<WindowEvent>& events, EWindowEventType type) {
        std::vector<WindowEvent> out;
        for (const WindowEvent& e : events)
            if (e.type == uint32_t(type)) out.push_back(e);
        return out;
    }

    static constexpr int kLeft = 120;
    static constexpr int kTop = 90;
    int mSyncStep = 0;
};

TEST_F(InputTest, buttons_map_to_left_middle_right_and_other_buttons_give_nothing) {
    struct Case {
        const char* xButton;  // X button: 1 left, 2 middle, 3 right, 8 a side button
        bool event;
        uint32_t engineButton;
    };
    const Case cases[] = {{"3", true, 2}, {"2", true, 1}, {"1", true, 0}, {"8", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xButton);
        ASSERT_TRUE(xdotool({"mousedown", c.xButton}));
        ASSERT_TRUE(xdotool({"mouseup", c.xButton}));
        const std::vector<WindowEvent> buttons = of_type(sync(), EWindowEventType::MouseButton);
        if (!c.event) {
            EXPECT_TRUE(buttons.empty());
            continue;
        }
        ASSERT_EQ(buttons.size(), 2u);
        EXPECT_EQ(buttons[0].u32(0), c.engineButton);
        EXPECT_EQ(buttons[0].pressed(), 1u);
        EXPECT_EQ(buttons[1].u32(0), c.engineButton);
        EXPECT_EQ(buttons[1].pressed(), 0u);
    }
    // The wheel: vertical offsets only.
    ASSERT_TRUE(xdotool({"click", "4"}));
    const std::vector<WindowEvent> scroll = of_type(sync(), EWindowEventType::Scroll);
    ASSERT_EQ(scroll.size(), 1u);
    EXPECT_EQ(scroll[0].f32(0), 1.0f);
}

TEST_F(InputTest, a_key_held_with_autorepeat_gives_one_key_down_and_one_key_up) {
    ASSERT_TRUE(xdotool({"keydown", "a"}));
    // Held past the server's autorepeat delay, so that repeats are generated.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(xdotool({"keyup", "a"}));
    const std::vector<WindowEvent> events = sync();
    const std::vector<WindowEvent> downs = of_type(events, EWindowEventType::KeyDown);
    const std::vector<WindowEvent> ups = of_type(events, EWindowEventType::KeyUp);
    ASSERT_EQ(downs.size(), 1u);
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(downs[0].i32(0), GLFW_KEY_A);
    EXPECT_EQ(ups[0].i32(0), GLFW_KEY_A);
}

TEST_F(InputTest, moves_arrive_in_screen_coordinates) {
    const int points[][2] = {{kLeft + 10, kTop + 20}, {kLeft + 399, kTop + 1}, {kLeft + 200, kTop + 150}};
    for (const auto& p : points) {
        ASSERT_TRUE(xdotool({"mousemove", std::to_string(p[0]), std::to_string(p[1])}));
        const std::vector<WindowEvent> moves = of_type(collect_until([&](const std::vector<WindowEvent>& events) {
            return !events.empty() && events.back().type == uint32_t(EWindowEventType::MouseMove) &&
                   events.back().f32(0) == float(p[0]) && events.back().f32(1) == float(p[1]);
        }), EWindowEventType::MouseMove);
        ASSERT_FALSE(moves.empty());
        EXPECT_EQ(moves.back().f32(0), float(p[0]));
        EXPECT_EQ(moves.back().f32(1), float(p[1]));
    }
}

}  // namespace
}  // namespace qel
