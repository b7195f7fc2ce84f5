/*
 * Runs a window as a set of renderer callbacks: it makes the window, swap chain and UI layer at
 * startup, drains window events on update and shows the rendered image after each render. The
 * static callbacks receive the component through their user pointer and forward to its methods. A
 * resize goes through startup again, which replaces the window and swap chain but keeps the UI
 * layer. Failures to make these are logged or retried and never stop rendering, as the callbacks
 * return true in each case.
 */
#include "renderer/window_component.h"

#include "core/log.h"
#include "core/window_events.h"
#include "gpu/graphics_api.h"
#include "renderer/renderer.h"

namespace qel {

namespace {

constexpr const char* kCategory = "WindowComponent";

}  // namespace

WindowComponent::WindowComponent(Allocator& allocator)
    : mAllocator(&allocator), mTitle(allocator), mGuiCallbacks(allocator), mEventListeners(allocator) {}

WindowComponent::~WindowComponent() {
    // The destructor frees nothing itself; release must have run, which on_shutdown does.
    QEL_ASSERT_MSG(mWindow == nullptr && mSwapChain == nullptr && mImGui == nullptr,
                   "WindowComponent: destroyed with its window; the Shutdown point releases it.");
}

// The renderer is given `this` as a raw pointer, so the component must stay at its address for as
// long as the renderer can call back. All five points share one priority.
void WindowComponent::register_callbacks(Renderer& renderer, uint8_t priority) {
    renderer.register_callback(uint8_t(EInjectionPoint::Startup), on_startup, priority, this);
    renderer.register_callback(uint8_t(EInjectionPoint::Shutdown), on_shutdown, priority, this);
    renderer.register_callback(uint8_t(EInjectionPoint::Update), on_update, priority, this);
    renderer.register_callback(uint8_t(EInjectionPoint::Resize), on_resize, priority, this);
    renderer.register_callback(uint8_t(EInjectionPoint::PostRender), on_post_render, priority, this);
}

// Used for the first start and for each resize. Size and format are read from the members, so the
// callers store them first. A false return leaves behind what was already made: after a failed
// swap chain the window remains, and on_post_render tries the swap chain again.
bool WindowComponent::startup(Renderer& renderer) {
    // A UI layer outlives the window it was bound to: unbind it before that window goes.
    if (mImGui != nullptr) GraphicsAPI::imgui_release_window(mImGui);
    destroy_window_and_swap_chain();
    // Each new window may warn once about a size mismatch.
    mSizeWarned = false;

    mWindow = GraphicsAPI::create_window(renderer.device(), mWidth, mHeight, mTitle.c_str());
    if (mWindow == nullptr) {
        QEL_LOG_ERROR(kCategory, "startup: Failed to create a window.");
        return false;
    }
    mSwapChain = GraphicsAPI::create_swap_chain(renderer.device(), mWindow, renderer.command_queue(), ETextureFormat(mFormat));
    if (mSwapChain == nullptr) {
        QEL_LOG_ERROR(kCategory, "startup: Failed to create a swap chain.");
        return false;
    }
    // On a resize the UI layer already exists and is bound to the new window; it is created only
    // when there is none yet.
    if (mImGui != nullptr) {
        GraphicsAPI::imgui_set_window(mImGui, mWindow);
        return true;
    }
    mImGui = GraphicsAPI::create_imgui(renderer.device(), mWindow, ETextureFormat(mFormat));
    if (mImGui == nullptr) {
        QEL_LOG_ERROR(kCategory, "startup: Failed to create the imgui instance");
        return false;
    }
    return true;
}

void WindowComponent::destroy_window_and_swap_chain() {
    // The swap chain was made for the window, so it goes first.
    if (mSwapChain != nullptr) GraphicsAPI::destroy_swap_chain(mSwapChain);
    if (mWindow != nullptr) GraphicsAPI::destroy_window(mWindow);
    mSwapChain = nullptr;
    mWindow = nullptr;
    // The image came from the swap chain just destroyed, so the pointer would dangle.
    mCurrentImage = nullptr;
}

void WindowComponent::release() {
    // The UI layer is bound to the window and has to go before it.
    if (mImGui != nullptr) GraphicsAPI::destroy_imgui(mImGui);
    mImGui = nullptr;
    destroy_window_and_swap_chain();
}

void WindowComponent::process_events() {
    WindowEvent event;
    while (poll_window_event(event)) {
        // Listeners get a null renderer and see every event, a close included, before mRunning
        // changes. Clearing mRunning does not end the loop, so events queued behind a close are
        // still delivered.
        for (const CallbackRecord& listener : mEventListeners) listener.callback(nullptr, &event, listener.user);
        if (event.type == uint32_t(EWindowEventType::Close) || event.type == uint32_t(EWindowEventType::Reserved)) {
            mRunning = false;
        }
    }
    if (mWindow != nullptr) GraphicsAPI::poll_window_events(mWindow);
}

bool WindowComponent::on_startup(Renderer* renderer, void* payload, void* user) {
    WindowComponent* self = static_cast<WindowComponent*>(user);
    const StartupPayload* startup = static_cast<const StartupPayload*>(payload);
    // Stored before startup, which reads them; the format is also used when a swap chain is made
    // again later.
    self->mFormat = startup->format;
    self->mWidth = startup->width;
    self->mHeight = startup->height;
    self->startup(*renderer);  // a failure is logged; rendering goes on without the window
    self->mRunning = true;
    return true;
}

bool WindowComponent::on_shutdown(Renderer*, void*, void* user) {
    static_cast<WindowComponent*>(user)->release();
    return true;
}

bool WindowComponent::on_update(Renderer*, void*, void* user) {
    static_cast<WindowComponent*>(user)->process_events();
    return true;
}

bool WindowComponent::on_resize(Renderer* renderer, void* payload, void* user) {
    WindowComponent* self = static_cast<WindowComponent*>(user);
    const ResizePayload* resize = static_cast<const ResizePayload*>(payload);
    self->mWidth = resize->width;
    self->mHeight = resize->height;
    self->startup(*renderer);
    // The main camera follows the requested size even when the window could not be made, so
    // rendering without a window still has the new resolution.
    renderer->main_camera().set_resolution(resize->width, resize->height);
    return true;
}

// Records the window's share of the frame into the command buffer of the payload: copy, then UI,
// then present. It submits nothing itself.
bool WindowComponent::on_post_render(Renderer* renderer, void* payload, void* user) {
    WindowComponent* self = static_cast<WindowComponent*>(user);
    const RenderPayload* render = static_cast<const RenderPayload*>(payload);
    CommandBuffer* cmdb = render->commandBuffer;
    if (self->mSwapChain == nullptr) {
        // Made again after an out-of-date image, or once a minimised window is shown again.
        if (self->mWindow == nullptr) return true;
        self->mSwapChain = GraphicsAPI::create_swap_chain(renderer->device(), self->mWindow, renderer->command_queue(),
                                                          ETextureFormat(self->mFormat));
        // The window is kept, so the next frame tries again.
        if (self->mSwapChain == nullptr) return true;
    }
    RenderTexture* image = GraphicsAPI::acquire_swap_chain_render_texture(self->mSwapChain);
    if (image == nullptr) {
        // Out of date or lost: this frame is not presented, the next one makes a new swap chain.
        GraphicsAPI::destroy_swap_chain(self->mSwapChain);
        self->mSwapChain = nullptr;
        self->mCurrentImage = nullptr;
        return true;
    }
    self->mCurrentImage = image;
    uint32_t imageWidth = 0, imageHeight = 0, layers = 0, colorWidth = 0, colorHeight = 0;
    GraphicsAPI::get_render_texture_size(image, &imageWidth, &imageHeight, &layers);
    GraphicsAPI::get_render_texture_size(renderer->color_target(), &colorWidth, &colorHeight, &layers);
    // The copy takes the whole image and needs equal sizes. A 1280 x 720 target is copied to a
    // 1280 x 720 image but not to one of 1264 x 681; the UI and the present below still go ahead.
    if (imageWidth == colorWidth && imageHeight == colorHeight) {
        GraphicsAPI::cmdb_copy_texture(cmdb, renderer->color_target(), image);
    } else if (!self->mSizeWarned) {
        // The window system gave the window another size than asked: a copy of the whole image
        // would not fit, so the image is not shown until the window is made again.
        QEL_LOG_WARNING(kCategory, "The window's images are %u x %u, \"ColorRT\" is %u x %u: the image is not shown.",
                        imageWidth, imageHeight, colorWidth, colorHeight);
        self->mSizeWarned = true;
    }
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, self->mWidth, self->mHeight);
    // UI callbacks draw with the UI layer's context: without a UI layer they are not called.
    if (self->mShowGui && self->mImGui != nullptr) {
        // Callbacks must fall between imgui_new_frame and imgui_render, which open and close the
        // UI frame. The finished UI is recorded afterwards, on top of the copied image.
        GraphicsAPI::imgui_new_frame(self->mImGui);
        // The callbacks are handed the swap chain image as their target, not the renderer's colour
        // target, so what they draw reaches the window without changing the rendered image.
        RenderPayload gui{cmdb, image, -1};
        for (const CallbackRecord& record : self->mGuiCallbacks) record.callback(renderer, &gui, record.user);
        GraphicsAPI::imgui_render(self->mImGui);
        GraphicsAPI::cmdb_set_render_target(cmdb, image);
        GraphicsAPI::cmdb_render_imgui(cmdb, self->mImGui, image);
    }
    // Recorded for each acquired image, whether or not the copy or the UI was, and last, so that
    // it follows all drawing to that image.
    GraphicsAPI::cmdb_present(cmdb, image, self->mSwapChain);
    return true;
}

}  // namespace qel
