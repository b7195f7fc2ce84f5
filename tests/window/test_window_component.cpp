// The window component in a rendering server on an X display: what reaches the screen (a test
// pattern in "ColorRT", the profiler's window drawn over it), the close request, resizing and the
// UI switch.
#include <gtest/gtest.h>

#if QEL_WITH_UI
#include <imgui.h>
#include <imgui_internal.h>
#endif

#include <cmath>
#include <thread>

#include "core/hash.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "gpu/vk_ui.h"
#include "renderer/rendering_server.h"
#include "support/server_test.h"
#include "window/window_test.h"

namespace qel {
namespace {

using test::eventually;

// What the component says at each start-up in a build without the UI layer.
const std::string kNoUILayer = "[ERROR][WindowComponent] startup: Failed to create the imgui instance";

// How many pixels of a screenshot pass a test, and their bounding box [x0, x1) x [y0, y1).
struct Box {
    uint32_t count = 0;
    uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
};
template <typename Test>
Box pixel_box(const test::Screenshot& shot, Test&& test) {
    Box box;
    for (uint32_t y = 0; y < shot.height; ++y)
        for (uint32_t x = 0; x < shot.width; ++x) {
            if (!test(x, y, shot.pixel(x, y))) continue;
            ++box.count;
            box.x0 = std::min(box.x0, x);
            box.y0 = std::min(box.y0, y);
            box.x1 = std::max(box.x1, x + 1);
            box.y1 = std::max(box.y1, y + 1);
        }
    return box;
}

// A server started with the Window and Readback components on the test display, and a test
// pattern that a PostRender callback (ahead of the window) copies into "ColorRT" every frame.
class WindowComponentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::has_display()) << "the window tests need an X display: run them under xvfb-run";
        test::enable_synchronization_validation();
        vk_backend::enable_validation_layer();
        Singleton<StringCache>::create(heap());
        start(kWidth, kHeight);
    }
    void TearDown() override {
        if (mPattern != nullptr) GraphicsAPI::destroy_texture(mPattern);
        if (mServer != nullptr) {
            mServer->shutdown();
            allocator_delete(heap(), mServer);
        }
        Singleton<StringCache>::destroy();
        const std::vector<std::string> lines = problems();
        EXPECT_TRUE(lines.empty()) << lines[0];
        for (const std::string& error : mLog.take_validation_errors()) ADD_FAILURE() << error;
    }
    static Allocator& heap() { return *memory_globals::default_allocator(); }

    void start(uint32_t width, uint32_t height) {
        mServer = allocator_new<RenderingServer>(heap(), heap());
        const uint8_t flags = uint8_t(ERenderingServerComponent::Window) | uint8_t(ERenderingServerComponent::Readback);
        ASSERT_TRUE(mServer->startup({width, height, QEL_ASSETS_DIR, flags, 0, 0}));
        mComponent = mServer->window_component();
        ASSERT_NE(mComponent, nullptr);
        ASSERT_NE(mComponent->window(), nullptr);
        ASSERT_NE(mComponent->swap_chain(), nullptr);
        if (vk_backend::ui_layer_available()) {
            ASSERT_NE(mComponent->imgui(), nullptr);
        } else {
            // Built without the UI layer: said at start-up, and the window still presents.
            EXPECT_EQ(problems(), std::vector<std::string>{kNoUILayer});
        }
        make_pattern(width, height);
        renderer().register_callback(uint8_t(EInjectionPoint::PostRender), write_pattern, 255, this);
        renderer().sort_callbacks();
        // The pointer stays off the window, out of the pictures.
        test::xdotool({"mousemove", "1590", "990"});
    }

    // Stored bytes B, G, R, A of pixel (x, y): every pixel differs from its neighbours.
    static void pattern_pixel(uint32_t x, uint32_t y, uint8_t* out) {
        out[0] = uint8_t(x * 7 + y);
        out[1] = uint8_t(y * 3 ^ x);
        out[2] = uint8_t((x + y * 5) >> 1);
        out[3] = 255;
    }
    void make_pattern(uint32_t width, uint32_t height) {
        if (mPattern != nullptr) GraphicsAPI::destroy_texture(mPattern);
        std::vector<uint8_t> bytes(size_t(width) * height * 4);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) pattern_pixel(x, y, &bytes[(size_t(y) * width + x) * 4]);
        mPattern = GraphicsAPI::create_texture(device(), ETextureType::Tex2D, width, height, 1, 1, false,
                                               ETextureFormat::BGRA8_SRGB, nullptr, ETextureVideoFlags::None, "pattern");
        GraphicsBuffer* upload = GraphicsAPI::create_buffer(device(), bytes.size(), 4, EBufferType::Upload,
                                                            EBufferFlags::None, "pattern upload");
        GraphicsAPI::set_buffer_data(upload, bytes.data(), bytes.size(), 0);
        CommandBuffer* cmdb = GraphicsAPI::create_command_buffer(device(), EQueueType::Graphics);
        test::run_on(renderer().command_queue(), cmdb, [&](CommandBuffer* c) {
            GraphicsAPI::cmdb_copy_buffer_to_texture_subresource(c, upload, 0, mPattern, 0, 0);
        });
        GraphicsAPI::destroy_command_buffer(cmdb);
        GraphicsAPI::destroy_buffer(upload);
    }
    static bool write_pattern(Renderer* renderer, void* payload, void* user) {
        auto* self = static_cast<WindowComponentTest*>(user);
        GraphicsAPI::cmdb_copy_texture(static_cast<RenderPayload*>(payload)->commandBuffer, self->mPattern,
                                       renderer->color_target());
        ++self->mPatternWrites;
        return true;
    }

    // One frame as a module runs it: update (events and poll), then render (present).
    void frame() {
        mServer->update();
        EXPECT_EQ(renderer().render(kMainCameraIndex), uint32_t(ERenderStatus::NoScene));
    }

    // Pixels of the window that differ from the pattern in B, G or R. The screen holds no alpha:
    // the fourth byte is not compared.
    static Box compare(const test::Screenshot& shot) {
        return pixel_box(shot, [](uint32_t x, uint32_t y, const uint8_t* p) {
            uint8_t expected[4];
            pattern_pixel(x, y, expected);
            return p[0] != expected[0] || p[1] != expected[1] || p[2] != expected[2];
        });
    }
    test::Screenshot screenshot() {
        return mScreen.capture(mComponent->window()->mWindow, mComponent->width(), mComponent->height());
    }

    std::vector<std::string> problems() { return test::take_problems(mLog); }
    Renderer& renderer() { return mServer->renderer(); }
    GraphicsDevice* device() { return mServer->device(); }

    static constexpr uint32_t kWidth = 640;
    static constexpr uint32_t kHeight = 360;
    test::MemoryScope mMemory;
    test::GpuLogger mLog;
    test::XScreen mScreen;
    RenderingServer* mServer = nullptr;
    WindowComponent* mComponent = nullptr;
    Texture* mPattern = nullptr;
    uint32_t mPatternWrites = 0;
};

bool count_call(Renderer*, void*, void* user) {
    ++*static_cast<uint32_t*>(user);
    return true;
}

// With the UI off, and with a UI frame that draws nothing, the window shows "ColorRT" unchanged.
TEST_F(WindowComponentTest, the_window_shows_color_rt_byte_for_byte_when_no_ui_is_drawn) {
    for (const bool showGui : {false, true}) {
        SCOPED_TRACE(showGui ? "empty UI frame" : "UI off");
        mComponent->set_show_gui(showGui);
        frame();
        test::Screenshot shot;
        Box d;
        EXPECT_TRUE(eventually([&] {
            shot = screenshot();
            d = compare(shot);
            return shot.width == kWidth && d.count == 0;
        })) << d.count << " pixels differ, within (" << d.x0 << ", " << d.y0 << ") - (" << d.x1 << ", " << d.y1 << ")";
    }
    EXPECT_EQ(mPatternWrites, 2u);
}

#if QEL_WITH_UI
// The stored byte of a colour channel the UI wrote into the sRGB image (the UI's colours are
// linear values there).
uint8_t srgb_byte(uint32_t linear) {
    const double c = double(linear) / 255.0;
    const double s = c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
    return uint8_t(std::lround(s * 255.0));
}

// The screenshot's pixels in a UI colour (0xAABBGGRR), within one step of rounding per channel.
Box colour_box(const test::Screenshot& shot, uint32_t colour) {
    const int b = srgb_byte((colour >> 16) & 0xFF), g = srgb_byte((colour >> 8) & 0xFF), r = srgb_byte(colour & 0xFF);
    return pixel_box(shot, [&](uint32_t, uint32_t, const uint8_t* p) {
        return std::abs(p[0] - b) <= 1 && std::abs(p[1] - g) <= 1 && std::abs(p[2] - r) <= 1;
    });
}

TEST_F(WindowComponentTest, the_profiler_window_changes_pixels_only_inside_its_rectangle) {
    RenderingProfiler& profiler = renderer().render_resources().profiler();
    auto draw = [](Renderer* r, void*, void*) {
        r->render_resources().profiler().draw_window();
        return true;
    };
    mComponent->add_gui_callback(CallbackRecord{draw, nullptr, 0});
    // Two frames: scopes timed before the first are drawn by the second.
    for (int i = 0; i < 2; ++i) {
        const uint32_t outer = profiler.begin_cpu_scope("Outer");
        const uint32_t inner = profiler.begin_cpu_scope("Inner");
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        profiler.end_cpu_scope(inner);
        profiler.end_cpu_scope(outer);
        frame();
    }
    ImGuiWindow* window = ImGui::FindWindowByName("Rendering Profiler");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Size.x, 960.0f);  // the first size, wider than the display
    const uint32_t left = uint32_t(std::max(0.0f, std::floor(window->Pos.x)));
    const uint32_t top = uint32_t(std::max(0.0f, std::floor(window->Pos.y)));
    const uint32_t right = uint32_t(std::ceil(window->Pos.x + window->Size.x));
    const uint32_t bottom = uint32_t(std::ceil(window->Pos.y + window->Size.y));

    // The first frame already shows the window (without bars): wait for the second's picture.
    Box d;
    test::Screenshot shot;
    EXPECT_TRUE(eventually([&] {
        shot = screenshot();
        d = compare(shot);
        return d.count > 0 && colour_box(shot, hash_u32(666)).count > 0;
    }));
    EXPECT_GT(d.count, 1000u) << "the window is drawn";
    EXPECT_GE(d.x0, left);
    EXPECT_GE(d.y0, top);
    EXPECT_LE(d.x1, right);
    EXPECT_LE(d.y1, bottom);

    // The two nested scopes are drawn as bars in rows 0 and 1 of the CPU timeline, 30 pixels
    // high, each in the colour of its list index.
    ASSERT_EQ(profiler.last_cpu_scopes().size(), 2u);
    const Box outer = colour_box(shot, hash_u32(666));
    const Box inner = colour_box(shot, hash_u32(667));
    ASSERT_GT(outer.count, 0u);
    ASSERT_GT(inner.count, 0u);
    EXPECT_EQ(outer.y1 - outer.y0, 30u);
    // The last row ends where the timeline's bordered region does: its border may take a pixel.
    EXPECT_GE(inner.y1 - inner.y0, 29u);
    EXPECT_LE(inner.y1 - inner.y0, 30u);
    EXPECT_EQ(inner.y0, outer.y1) << "the inner scope's row is the next one";
    EXPECT_GE(inner.x0, outer.x0);
    EXPECT_LE(inner.x1, outer.x1);
}
#endif

TEST_F(WindowComponentTest, a_close_request_stops_running_and_later_polls_report_close_while_presenting_goes_on) {
    uint32_t closes = 0;
    auto listener = [](Renderer* r, void* payload, void* user) {
        EXPECT_EQ(r, nullptr);
        if (static_cast<WindowEvent*>(payload)->type == uint32_t(EWindowEventType::Close)) ++*static_cast<uint32_t*>(user);
        return true;
    };
    mComponent->add_event_listener(CallbackRecord{listener, &closes, 0});
    frame();
    EXPECT_TRUE(mComponent->running());

    glfwSetWindowShouldClose(mComponent->window()->mWindow, GLFW_TRUE);
    frame();  // this update's poll finds the flag and queues Close
    EXPECT_TRUE(mComponent->running());
    EXPECT_EQ(closes, 0u);
    CommandQueue* queue = renderer().command_queue();
    for (uint32_t i = 1; i <= 3; ++i) {
        const uint32_t frameIndex = queue->mFrameIndex;
        frame();  // drains the Close of the poll before, polls again
        EXPECT_FALSE(mComponent->running());
        EXPECT_EQ(closes, i);
        EXPECT_EQ(queue->mFrameIndex, (frameIndex + 1) % kSwapChainImageCount) << "the frame was presented";
    }
}

TEST_F(WindowComponentTest, a_close_of_type_one_stops_running_too) {
    push_window_event(WindowEvent::make(EWindowEventType::Reserved));
    mServer->update();
    EXPECT_FALSE(mComponent->running());
}

TEST_F(WindowComponentTest, resize_makes_the_window_again_at_the_new_size_and_sets_the_main_camera_resolution) {
    frame();
    Window* before = mComponent->window();
    renderer().resize(320, 240);
    if (!vk_backend::ui_layer_available()) {
        EXPECT_EQ(problems(), std::vector<std::string>{kNoUILayer});
    }
    ASSERT_NE(mComponent->window(), nullptr);
    EXPECT_NE(mComponent->window(), before);
    const int2 size = GraphicsAPI::get_window_size(mComponent->window());
    EXPECT_EQ(size.x, 320);
    EXPECT_EQ(size.y, 240);
    ASSERT_NE(mComponent->swap_chain(), nullptr);
    for (const RenderTexture& image : mComponent->swap_chain()->mRenderTextures) {
        EXPECT_EQ(image.mWidth, 320u);
        EXPECT_EQ(image.mHeight, 240u);
    }
    EXPECT_EQ(renderer().main_camera().resolution().x, 320u);
    EXPECT_EQ(renderer().main_camera().resolution().y, 240u);

    // The new window shows the new "ColorRT".
    make_pattern(320, 240);
    mComponent->set_show_gui(false);
    frame();
    Box d;
    EXPECT_TRUE(eventually([&] {
        test::Screenshot shot = screenshot();
        d = compare(shot);
        return shot.width == 320 && d.count == 0;
    })) << d.count << " pixels differ";
}

TEST_F(WindowComponentTest, ui_callbacks_run_once_per_frame_only_while_the_ui_is_shown) {
    if (!vk_backend::ui_layer_available()) GTEST_SKIP() << "built without the UI layer";
    uint32_t calls = 0;
    mComponent->add_gui_callback(CallbackRecord{count_call, &calls, 0});
    frame();
    frame();
    EXPECT_EQ(calls, 2u);
    mComponent->set_show_gui(false);
    frame();
    EXPECT_EQ(calls, 2u);
    EXPECT_NE(mComponent->current_image(), nullptr) << "the image was still presented";
}

// The window system changes the window's size behind the component's back: the swap chain goes
// out of date and is made again at the new size, and "ColorRT", which no longer fits its images,
// is not copied (said once).
TEST_F(WindowComponentTest, a_window_resized_by_the_window_system_gets_a_new_swap_chain_and_no_copy_that_would_not_fit) {
    frame();
    ASSERT_EQ(mComponent->swap_chain()->mRenderTextures[0].mWidth, kWidth);
    glfwSetWindowSize(mComponent->window()->mWindow, 320, 200);
    // (The new swap chain may well take the old one's address: only its images tell them apart.)
    EXPECT_TRUE(eventually([&] {
        frame();
        SwapChain* now = mComponent->swap_chain();
        return now != nullptr && now->mRenderTextures[0].mWidth == 320 && now->mRenderTextures[0].mHeight == 200;
    }));
    for (int i = 0; i < 3; ++i) frame();
    std::vector<std::string> warnings;
    for (const std::string& line : mLog.take())
        if (line.rfind("[WARNING][WindowComponent]", 0) == 0) warnings.push_back(line);
    EXPECT_EQ(warnings, std::vector<std::string>{"[WARNING][WindowComponent] The window's images are 320 x 200, "
                                                 "\"ColorRT\" is 640 x 360: the image is not shown."});
}

}  // namespace
}  // namespace qel
