// WindowComponent: shows every rendered image in a native window with the UI layer drawn over
// it, and turns the window's input into events for its listeners.
//
// Per update it drains the window-event queue (core/window_events.h), hands each event to its
// listeners, notices a close request, then lets the backend poll the window system (when new
// events arrive). At PostRender it copies "ColorRT" into the next swap-chain image, draws the UI
// callbacks over it and presents with the renderer's next submit. "ColorRT" and the swap chain
// share the render-target format (BGRA8 sRGB whenever this component exists), so the copy is a
// plain texel copy.
//
// Without a display the window cannot be made: start-up logs it and rendering goes on. No
// callback of the component fails a frame, and nothing is handed to the backend that does not
// exist (a failed start-up leaves null handles that every callback skips).
#pragma once

#include <cstdint>

#include "core/string.h"
#include "core/vector.h"
#include "gpu/gpu_types.h"
#include "renderer/callback_system.h"

namespace qel {

class Renderer;
struct WindowEvent;

class WindowComponent {
public:
    explicit WindowComponent(Allocator& allocator);
    ~WindowComponent();
    WindowComponent(const WindowComponent&) = delete;
    WindowComponent& operator=(const WindowComponent&) = delete;

    // Startup, Shutdown, Update, Resize and PostRender, in that order, with the component as user.
    void register_callbacks(Renderer& renderer, uint8_t priority);
    // (Re)creates the window, swap chain and UI layer at mWidth x mHeight; false (logged under
    // "WindowComponent") when one of them cannot be made.
    bool startup(Renderer& renderer);
    // The Update work: drain the queue to the listeners, then poll the window.
    void process_events();

    // UI draw callbacks: called at PostRender, inside the UI frame, with a RenderPayload
    // {command buffer, swap-chain image, -1}. Event listeners: called with a null renderer and a
    // pointer to the WindowEvent. Both in list order; their results are ignored.
    void add_gui_callback(const CallbackRecord& record) { mGuiCallbacks.push_back(record); }
    void add_event_listener(const CallbackRecord& record) { mEventListeners.push_back(record); }
    void set_title(const char* title) { mTitle.assign(title); }
    void set_show_gui(bool show) { mShowGui = show; }

    bool running() const { return mRunning; }
    bool show_gui() const { return mShowGui; }
    uint32_t width() const { return mWidth; }
    uint32_t height() const { return mHeight; }
    Window* window() const { return mWindow; }
    SwapChain* swap_chain() const { return mSwapChain; }
    ImGuiInstance* imgui() const { return mImGui; }
    RenderTexture* current_image() const { return mCurrentImage; }

    static bool on_startup(Renderer* renderer, void* payload, void* user);
    static bool on_shutdown(Renderer* renderer, void* payload, void* user);
    static bool on_update(Renderer* renderer, void* payload, void* user);
    static bool on_resize(Renderer* renderer, void* payload, void* user);
    static bool on_post_render(Renderer* renderer, void* payload, void* user);

private:
    void destroy_window_and_swap_chain();
    void release();

    Allocator* mAllocator;
    String mTitle;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    uint32_t mFormat = uint32_t(ETextureFormat::Undefined);
    bool mShowGui = true;
    bool mRunning = false;
    Window* mWindow = nullptr;
    SwapChain* mSwapChain = nullptr;
    ImGuiInstance* mImGui = nullptr;
    RenderTexture* mCurrentImage = nullptr;
    bool mSizeWarned = false;  // the window's size differs from "ColorRT"'s; said once per window
    Vector<CallbackRecord> mGuiCallbacks;
    Vector<CallbackRecord> mEventListeners;
};

}  // namespace qel
