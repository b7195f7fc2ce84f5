// Presented frames per second in a 1280 x 720 window (run under Xvfb by scripts/bench.sh), in the
// same program:
// - the peer: a bare loop written directly against Vulkan and GLFW (poll, acquire, copy a
//   1280 x 720 image into the swap-chain image, present, wait);
// - the same loop through the engine's GraphicsAPI (window, swap chain, command buffer, queue);
// - a rendering server frame with the window component (update, then render's three
//   submit-and-wait round trips, the last one presenting), with the UI off, and with the UI on
//   drawing the profiler's window: the difference of the two is the UI's cost. A UI frame that
//   draws nothing costs little GPU work, but the UI's GLFW backend asks the X server for the
//   window's focus, cursor and size every frame, and those round trips wait until the server
//   has taken in the images presented before.
#include <benchmark/benchmark.h>

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "gpu/rendering_profiler.h"
#include "renderer/rendering_server.h"
#include "support/gpu_bench_main.h"
#include "support/raw_vulkan.h"

using namespace qel;

namespace {

using Clock = std::chrono::steady_clock;
// Times frames presented to a window in three ways that share one size and one timing routine.
// Each benchmark sets up its window, passes a callable that produces one frame to
// measure_frames(), and tears everything down again. In the two copy loops a frame ends only after
// the GPU has finished it, so one command buffer can be recorded again each time and frames do not
// overlap. Both copy a grey image, cleared once before timing, into the swap-chain image. The copy
// does not scale, so source, swap chain and window rely on these same dimensions.
constexpr uint32_t kW = 1280, kH = 720;

Allocator& heap() { return *memory_globals::default_allocator(); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Ten frames to settle, then one timed frame per iteration, and the rate as a counter.
template <typename Frame>
void measure_frames(benchmark::State& state, Frame&& frame) {
    // These frames run outside the benchmark's loop and so enter neither the time nor the count;
    // with 300 iterations the callable runs 310 times.
    for (int i = 0; i < 10; ++i) frame();
    for (auto _ : state) {
        const auto start = Clock::now();
        frame();
        // Takes effect only for benchmarks registered with UseManualTime(), so each registration
        // that uses this routine needs it.
        state.SetIterationTime(seconds_since(start));
    }
    // The library divides by the measured time: 300 frames in 1.5 s give 200.
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- The peer: Vulkan and GLFW, nothing else ----

struct BarePresentLoop {
    bench::RawVulkan vk;
    GLFWwindow* window = nullptr;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkSwapchainKHR swapChain = VK_NULL_HANDLE;
    // These images belong to the swap chain and go away with it, so close() does not destroy them.
    std::vector<VkImage> images;
    VkImage source = VK_NULL_HANDLE;
    VkDeviceMemory sourceMemory = VK_NULL_HANDLE;
    // Indexed by the running frame number, because a semaphore must be handed to the acquire call
    // before the image index is known.
    VkSemaphore acquired[3] = {};
    // Indexed by swap-chain image instead. The fence does not tell when a present has finished
    // with its semaphore, but getting the same image back from an acquire does.
    std::vector<VkSemaphore> rendered;
    uint32_t frame = 0;

    // Returns false only when GLFW cannot start, which is what happens without a display; later
    // Vulkan errors abort through check(). GLFW has to be initialized first, since it supplies the
    // instance extensions that a surface needs.
    bool open() {
        if (glfwInit() != GLFW_TRUE) return false;
        uint32_t count = 0;
        const char** extensions = glfwGetRequiredInstanceExtensions(&count);
        vk.open_device(extensions, count);
        vk.open_recording();
        // Without this GLFW would create an OpenGL context for the window, and creating a Vulkan
        // surface for it would fail.
        glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
        // The swap chain is never rebuilt, so the window must keep the size it was created with.
        glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
        window = glfwCreateWindow(int(kW), int(kH), "bare", nullptr, nullptr);
        bench::check(glfwCreateWindowSurface(vk.mInstance, window, nullptr, &surface));

        VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
        info.surface = surface;
        // This is a minimum; the driver may create more images, so the real number is queried
        // below and sizes both images and rendered.
        info.minImageCount = 3;
        info.imageFormat = VK_FORMAT_B8G8R8A8_SRGB;
        info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        info.imageExtent = {kW, kH};
        info.imageArrayLayers = 1;
        info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        info.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        // Presents without waiting for the vertical blank, so the frame rate is not held to the
        // display's refresh rate.
        info.presentMode = VK_PRESENT_MODE_IMMEDIATE_KHR;
        bench::check(vkCreateSwapchainKHR(vk.mDevice, &info, nullptr, &swapChain));
        bench::check(vkGetSwapchainImagesKHR(vk.mDevice, swapChain, &count, nullptr));
        images.resize(count);
        bench::check(vkGetSwapchainImagesKHR(vk.mDevice, swapChain, &count, images.data()));

        VkImageCreateInfo image{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        image.imageType = VK_IMAGE_TYPE_2D;
        // Matches the swap chain's format, so the image copy moves texels unchanged.
        image.format = VK_FORMAT_B8G8R8A8_SRGB;
        image.extent = {kW, kH, 1};
        image.mipLevels = 1;
        image.arrayLayers = 1;
        image.samples = VK_SAMPLE_COUNT_1_BIT;
        image.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        bench::check(vkCreateImage(vk.mDevice, &image, nullptr, &source));
        VkMemoryRequirements requirements;
        vkGetImageMemoryRequirements(vk.mDevice, source, &requirements);
        sourceMemory = vk.allocate(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        bench::check(vkBindImageMemory(vk.mDevice, source, sourceMemory, 0));

        VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        for (VkSemaphore& s : acquired) bench::check(vkCreateSemaphore(vk.mDevice, &semaphore, nullptr, &s));
        rendered.resize(count);
        for (VkSemaphore& s : rendered) bench::check(vkCreateSemaphore(vk.mDevice, &semaphore, nullptr, &s));

        // The source image waits in TRANSFER_SRC, cleared once.
        vk.begin();
        // Starting from UNDEFINED drops the old contents, which is fine because the clear writes
        // the whole image.
        barrier(source, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        // The clear value is linear and the format is sRGB, so 0.5 is stored as about 188 of 255.
        const VkClearColorValue grey{{0.5f, 0.5f, 0.5f, 1.0f}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(vk.mCmd, source, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &grey, 1, &range);
        // The image stays in this layout from now on, which is why present_frame() changes only
        // the layout of the swap-chain image.
        barrier(source, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        vk.submit_and_wait();
        return true;
    }

    // Records a layout change for the first mip and layer of a colour image, and must be called
    // between begin() and the end of the recording. It waits for all earlier commands and holds
    // back all later ones, so the same call fits before a clear, before a copy and before a
    // present.
    void barrier(VkImage target, VkImageLayout from, VkImageLayout to) {
        VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = target;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.imageMemoryBarrierCount = 1;
        dependency.pImageMemoryBarriers = &b;
        vkCmdPipelineBarrier2(vk.mCmd, &dependency);
    }

    // Runs one whole frame: acquire, record, submit, present, then wait. Two semaphores order the
    // GPU side, one holding the copy back until the image is available and one holding the present
    // back until the copy is done, while the fence holds back the CPU.
    void present_frame() {
        glfwPollEvents();
        uint32_t index = 0;
        // Any result other than VK_SUCCESS aborts, and that includes VK_SUBOPTIMAL_KHR.
        bench::check(vkAcquireNextImageKHR(vk.mDevice, swapChain, UINT64_MAX, acquired[frame], VK_NULL_HANDLE, &index));
        vk.begin();
        // The copy covers the full image, so its previous contents can be dropped; this also works
        // for an image that has never been presented.
        barrier(images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkImageCopy region{};
        region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.extent = {kW, kH, 1};
        vkCmdCopyImage(vk.mCmd, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, images[index],
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        barrier(images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
        // The recording is ended and submitted here rather than through submit_and_wait(), which
        // has no semaphores and would wait before the present is queued.
        vkEndCommandBuffer(vk.mCmd);
        const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &acquired[frame];
        // Waiting at all stages makes the first barrier's layout change wait for the acquire as
        // well, since that barrier's source scope is also all commands.
        submit.pWaitDstStageMask = &stage;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &vk.mCmd;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &rendered[index];
        bench::check(vkQueueSubmit(vk.mQueue, 1, &submit, vk.mFence));
        VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
        present.waitSemaphoreCount = 1;
        present.pWaitSemaphores = &rendered[index];
        present.swapchainCount = 1;
        present.pSwapchains = &swapChain;
        present.pImageIndices = &index;
        vkQueuePresentKHR(vk.mQueue, &present);
        // The fence covers the submitted copy, not the present. Once it signals, the command
        // buffer may be recorded again and the wait on acquired[frame] has completed.
        bench::check(vkWaitForFences(vk.mDevice, 1, &vk.mFence, VK_TRUE, UINT64_MAX));
        vkResetFences(vk.mDevice, 1, &vk.mFence);
        // Steps through the three acquire semaphores: 0, 1, 2, then 0 again.
        frame = (frame + 1) % 3;
    }

    // Call only after open() returned true. The device must be idle first, because the last
    // present may still be using its semaphore. After that the order follows ownership: swap chain
    // before surface, surface before window and instance, and the device's objects before the
    // device.
    void close() {
        vkDeviceWaitIdle(vk.mDevice);
        for (VkSemaphore s : acquired) vkDestroySemaphore(vk.mDevice, s, nullptr);
        for (VkSemaphore s : rendered) vkDestroySemaphore(vk.mDevice, s, nullptr);
        vkDestroyImage(vk.mDevice, source, nullptr);
        vkFreeMemory(vk.mDevice, sourceMemory, nullptr);
        vkDestroySwapchainKHR(vk.mDevice, swapChain, nullptr);
        vkDestroySurfaceKHR(vk.mInstance, surface, nullptr);
        glfwDestroyWindow(window);
        vk.close_recording();
        vk.close_device();
    }
};

// A failed open() has created no Vulkan objects, so returning without close() leaves none behind.
void BM_PresentLoop1280x720_Bare(benchmark::State& state) {
    BarePresentLoop loop;
    if (!loop.open()) {
        state.SkipWithError("no display: run under xvfb-run");
        return;
    }
    measure_frames(state, [&] { loop.present_frame(); });
    loop.close();
}

// ---- The same loop through the engine's GraphicsAPI ----

void BM_PresentLoop1280x720_Engine(benchmark::State& state) {
    GraphicsAPI::set_backend(EGraphicsAPI::Vulkan);
    GraphicsDevice* device = GraphicsAPI::create_device(EDeviceSelection::Best, 0);
    CommandQueue* queue = GraphicsAPI::get_command_queue(device, EQueueType::Graphics, 0);
    CommandBuffer* cmdb = GraphicsAPI::create_command_buffer(device, EQueueType::Graphics);
    Window* window = GraphicsAPI::create_window(device, kW, kH, "engine");
    // A missing window leaves the swap chain null as well, so the single test further down covers
    // both failures.
    SwapChain* swapChain = window != nullptr ? GraphicsAPI::create_swap_chain(device, window, queue, ETextureFormat::BGRA8_SRGB)
                                             : nullptr;
    const float4 grey(0.5f, 0.5f, 0.5f, 1.0f);
    RenderTexture* source = GraphicsAPI::create_render_texture(device, ETextureType::Tex2D, kW, kH, 1, 1, ESampleCount::X1,
                                                               false, ETextureFormat::BGRA8_SRGB, &grey, "source");
    // Follows the bare loop's steps, except that the present is recorded into the command buffer.
    // The callable is only defined here and runs after the swap chain has been tested.
    auto frame = [&] {
        GraphicsAPI::poll_window_events(window);
        RenderTexture* image = GraphicsAPI::acquire_swap_chain_render_texture(swapChain);
        GraphicsAPI::reset_command_buffer(cmdb);
        GraphicsAPI::cmdb_copy_texture(cmdb, source, image);
        GraphicsAPI::cmdb_present(cmdb, image, swapChain);
        GraphicsAPI::close_command_buffer(cmdb);
        GraphicsAPI::submit_command_buffer(queue, cmdb);
        // Waiting for the queue in each frame plays the part of the bare loop's fence, so the
        // command buffer is free to be reset at the start of the next one.
        GraphicsAPI::wait_command_queue(queue);
    };
    if (swapChain == nullptr) {
        state.SkipWithError("no display: run under xvfb-run");
    } else {
        // Fills the source once, outside the timing, with the same grey as the bare loop.
        GraphicsAPI::reset_command_buffer(cmdb);
        GraphicsAPI::cmdb_clear_render_texture(cmdb, source, &grey);
        GraphicsAPI::close_command_buffer(cmdb);
        GraphicsAPI::submit_command_buffer(queue, cmdb);
        GraphicsAPI::wait_command_queue(queue);
        measure_frames(state, frame);
    }
    // Reached in the skipped case too. The swap chain goes before its window, and the device after
    // the objects made from it.
    GraphicsAPI::destroy_render_texture(source);
    GraphicsAPI::destroy_swap_chain(swapChain);
    GraphicsAPI::destroy_window(window);
    GraphicsAPI::destroy_command_buffer(cmdb);
    GraphicsAPI::destroy_device(device);
    GraphicsAPI::unset_backend();
}

// ---- A rendering server frame with the window component ----

bool draw_profiler(Renderer* renderer, void*, void*) {
    renderer->render_resources().profiler().draw_window();
    return true;
}

// Argument: 0 turns the UI off; 1 draws it with the profiler's window over the image; 2 runs the
// UI frame with nothing in it.
void BM_ServerFrame1280x720_Window(benchmark::State& state) {
    // The string cache is created before the server and destroyed after it, so it is there for the
    // server's whole life.
    Singleton<StringCache>::create(heap());
    RenderingServer* server = allocator_new<RenderingServer>(heap(), heap());
    server->startup({kW, kH, QEL_ASSETS_DIR, uint8_t(ERenderingServerComponent::Window), 0, 0});
    WindowComponent* component = server->window_component();
    if (component == nullptr || component->swap_chain() == nullptr) {
        state.SkipWithError("no display: run under xvfb-run");
    } else {
        // Arguments 1 and 2 both turn the UI on, but only 1 adds the profiler callback. Comparing
        // 2 with 0 therefore shows the cost of an empty UI frame, and comparing 1 with 2 the cost
        // of drawing the window.
        component->set_show_gui(state.range(0) != 0);
        if (state.range(0) == 1) component->add_gui_callback(CallbackRecord{draw_profiler, nullptr, 0});
        RenderingProfiler& profiler = server->renderer().render_resources().profiler();
        auto frame = [&] {
            // The scope spans both update and render, and the value returned here has to be passed
            // to the matching end call.
            const uint32_t scope = profiler.begin_cpu_scope("Frame");
            server->update();
            server->render(kMainCameraIndex);
            profiler.end_cpu_scope(scope);
        };
        measure_frames(state, frame);
    }
    // Runs whether or not there was a display, since startup() has been called in both cases; the
    // server is shut down before it is deleted.
    server->shutdown();
    allocator_delete(heap(), server);
    Singleton<StringCache>::destroy();
}

}  // namespace

// The fixed count gives each variant the same number of timed frames instead of letting the
// library choose one.
BENCHMARK(BM_PresentLoop1280x720_Bare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_PresentLoop1280x720_Engine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);
// Registers three runs, one for each UI mode that the function reads through state.range(0).
BENCHMARK(BM_ServerFrame1280x720_Window)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// The benchmarks here open real windows, so the shared runner is told not to run headless.
int main(int argc, char** argv) { return bench::run_gpu_benchmarks(argc, argv, nullptr, /* headless= */ false); }
