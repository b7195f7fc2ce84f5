// The UI layer (vk_ui.h): Dear ImGui's context, its GLFW and Vulkan backends, the descriptor
// pool they allocate from, the UI render pass and the framebuffer cache.
#include "gpu/vk_ui.h"

#include <algorithm>

#include "gpu/graphics_api.h"
#include "gpu/vk_backend.h"
#include "gpu/vk_command_buffer.h"
#include "gpu/vk_device.h"
#include "gpu/vk_formats.h"
#include "gpu/vk_window.h"

#if QEL_WITH_UI
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_vulkan.h>

// The layer is written to the Dear ImGui API of 1.86 to 1.89 (the render pass is an argument of
// ImGui_ImplVulkan_Init, the font atlas is uploaded through a command buffer of ours and its
// staging objects destroyed by us); the build turns the UI off for other versions.
static_assert(IMGUI_VERSION_NUM >= 18600 && IMGUI_VERSION_NUM < 19000, "the UI layer needs Dear ImGui 1.86 to 1.89");
#endif

namespace qel::vk_backend {

namespace {

// The module's one instance (Dear ImGui's context is global to the module).
ImGuiInstance* gInstance = nullptr;

#if QEL_WITH_UI

void destroy_framebuffers(ImGuiInstance* imgui) {
    for (auto& entry : imgui->mFramebuffers) {
        vkDestroyFramebuffer(imgui->mDevice->mDevice, entry.value.mFramebuffer, host_allocator());
    }
    imgui->mFramebuffers.clear();
}

void check_ui_result(VkResult result) {
    if (result != VK_SUCCESS) QEL_LOG_ERROR("Vulkan API", "Error: VkResult = %d", int(result));
}

// Uploads the font atlas with a one-off command buffer on `queue` and waits for it. The Vulkan
// backend of these versions needs this after every initialisation.
void upload_fonts(GraphicsDevice* device, VkQueue queue) {
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    poolInfo.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    poolInfo.queueFamilyIndex = device->mGraphicsFamily;
    VkCommandPool pool = VK_NULL_HANDLE;
    if (!vk_check(vkCreateCommandPool(device->mDevice, &poolInfo, host_allocator(), &pool),
                  "Vulkan API: Failed to create the UI font upload.")) {
        return;
    }
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (vk_check(vkAllocateCommandBuffers(device->mDevice, &allocate, &cmd), "Vulkan API: Failed to create the UI font upload.") &&
        vk_check(vkCreateFence(device->mDevice, &fenceInfo, host_allocator(), &fence),
                 "Vulkan API: Failed to create the UI font upload.")) {
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cmd, &begin);
        ImGui_ImplVulkan_CreateFontsTexture(cmd);
        vkEndCommandBuffer(cmd);
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        if (vk_check(vkQueueSubmit(queue, 1, &submit, fence), "Vulkan API: Failed to upload the UI fonts.")) {
            vk_check(vkWaitForFences(device->mDevice, 1, &fence, VK_TRUE, UINT64_MAX), "Vulkan API: Failed to wait on fence.");
        }
        ImGui_ImplVulkan_DestroyFontUploadObjects();
    }
    if (fence != VK_NULL_HANDLE) vkDestroyFence(device->mDevice, fence, host_allocator());
    vkDestroyCommandPool(device->mDevice, pool, host_allocator());  // frees the command buffer
}

// Binds both backends to `window` (the GLFW backend chains to the window's own callbacks, which
// create_window installed first) and uploads the fonts. False when the GLFW backend refused.
bool bind_backends(ImGuiInstance* imgui, Window* window) {
    GraphicsDevice* device = imgui->mDevice;
    const bool glfwBound = ImGui_ImplGlfw_InitForVulkan(window->mWindow, /* install_callbacks= */ true);
    VkQueue queue = device->mGraphicsQueues.empty() ? VK_NULL_HANDLE : device->mGraphicsQueues[0].mQueue;
    ImGui_ImplVulkan_InitInfo info{};
    info.Instance = device->mInstance;
    info.PhysicalDevice = device->mPhysicalDevice;
    info.Device = device->mDevice;
    info.QueueFamily = device->mGraphicsFamily;
    info.Queue = queue;
    info.PipelineCache = VK_NULL_HANDLE;
    info.DescriptorPool = imgui->mDescriptorPool;
    info.Subpass = 0;
    info.MinImageCount = kSwapChainImageCount;
    info.ImageCount = kSwapChainImageCount;
    info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    info.Allocator = host_allocator();
    info.CheckVkResultFn = check_ui_result;
    ImGui_ImplVulkan_Init(&info, imgui->mRenderPass->mRenderPass);
    upload_fonts(device, queue);
    imgui->mWindow = window;
    return glfwBound;
}

void unbind_backends(ImGuiInstance* imgui) {
    if (imgui->mWindow == nullptr) return;
    ImGui_ImplVulkan_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    imgui->mWindow = nullptr;
}

#endif  // QEL_WITH_UI

}  // namespace

bool ui_layer_available() { return QEL_WITH_UI != 0; }

void forget_ui_framebuffers(RenderTexture* targets, uint32_t count) {
    ImGuiInstance* imgui = gInstance;
    if (imgui == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) {
        auto found = imgui->mFramebuffers.find(&targets[i]);
        if (found == imgui->mFramebuffers.end()) continue;
        vkDestroyFramebuffer(imgui->mDevice->mDevice, found->value.mFramebuffer, host_allocator());
        imgui->mFramebuffers.erase(&targets[i]);
    }
}

#if QEL_WITH_UI

ImGuiInstance* create_imgui(GraphicsDevice* device, Window* window, ETextureFormat format) {
    if (device == nullptr || window == nullptr) return nullptr;
    if (gInstance != nullptr || ImGui::GetCurrentContext() != nullptr) {
        // Dear ImGui's one context and backends belong to the instance that exists.
        QEL_REPORT("Vulkan API: A UI instance exists already; a module has one at a time.");
        return nullptr;
    }
    Allocator* allocator = GraphicsAPI::get_allocator();
    ImGuiInstance* imgui = allocator_new<ImGuiInstance>(*allocator, *allocator);
    if (imgui == nullptr) return nullptr;
    imgui->mDevice = device;

    // The installed headers and the library must agree on the version and the data layout.
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // The layer keeps no settings file: nothing is written into the caller's working directory.
    io.IniFilename = nullptr;

    constexpr uint32_t kDescriptorsPerType = 1000;
    VkDescriptorPoolSize sizes[11];
    for (uint32_t type = 0; type < 11; ++type) sizes[type] = {VkDescriptorType(type), kDescriptorsPerType};
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    poolInfo.maxSets = 1000;
    poolInfo.poolSizeCount = 11;
    poolInfo.pPoolSizes = sizes;
    if (!vk_check(vkCreateDescriptorPool(device->mDevice, &poolInfo, host_allocator(), &imgui->mDescriptorPool),
                  "Vulkan API: Failed to create descriptor pool.")) {
        imgui->mDescriptorPool = VK_NULL_HANDLE;
    }
    imgui->mRenderPass = create_ui_render_pass(device, to_vk_format(format), VK_SAMPLE_COUNT_1_BIT);
    if (imgui->mDescriptorPool == VK_NULL_HANDLE || imgui->mRenderPass == nullptr ||
        imgui->mRenderPass->mRenderPass == VK_NULL_HANDLE) {
        // Reported above. Dear ImGui's Vulkan backend cannot work without either: no UI layer.
        if (imgui->mDescriptorPool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device->mDevice, imgui->mDescriptorPool, host_allocator());
        destroy_ui_render_pass(imgui->mRenderPass);
        ImGui::DestroyContext();
        allocator_delete(*allocator, imgui);
        return nullptr;
    }
    bind_backends(imgui, window);
    ImGui::StyleColorsDark();
    gInstance = imgui;
    return imgui;
}

void destroy_imgui(ImGuiInstance* imgui) {
    if (imgui == nullptr) return;
    unbind_backends(imgui);
    ImGui::DestroyContext();
    GraphicsDevice* device = imgui->mDevice;
    if (imgui->mDescriptorPool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device->mDevice, imgui->mDescriptorPool, host_allocator());
    destroy_ui_render_pass(imgui->mRenderPass);
    destroy_framebuffers(imgui);
    if (gInstance == imgui) gInstance = nullptr;
    allocator_delete(*imgui->mAllocator, imgui);
}

void imgui_new_frame(ImGuiInstance* imgui) {
    if (imgui == nullptr || imgui->mWindow == nullptr) return;
    ImGui_ImplVulkan_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
}

void imgui_render(ImGuiInstance* imgui) {
    if (imgui == nullptr || imgui->mWindow == nullptr) return;
    ImGui::Render();
}

void cmdb_render_imgui(CommandBuffer* cmdb, ImGuiInstance* imgui, RenderTexture* target) {
    if (imgui == nullptr || imgui->mWindow == nullptr || target == nullptr) return;
    cmdb_set_render_target(cmdb, target);

    UIFramebuffer framebuffer{};
    auto found = imgui->mFramebuffers.find(target);
    if (found != imgui->mFramebuffers.end()) {
        framebuffer = found->value;
    } else {
        // Made at the first viewport, inside the target (a framebuffer larger than its
        // attachment would be invalid).
        framebuffer.mWidth = std::min(cmdb->mViewportWidth, target->mWidth);
        framebuffer.mHeight = std::min(cmdb->mViewportHeight, target->mHeight);
        VkFramebufferCreateInfo info{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
        info.renderPass = imgui->mRenderPass->mRenderPass;
        info.attachmentCount = 1;
        info.pAttachments = &target->mView;
        info.width = framebuffer.mWidth;
        info.height = framebuffer.mHeight;
        info.layers = 1;
        const bool valid = framebuffer.mWidth != 0 && framebuffer.mHeight != 0 && target->mView != VK_NULL_HANDLE &&
                           imgui->mRenderPass->mRenderPass != VK_NULL_HANDLE;
        VkResult result = valid ? vkCreateFramebuffer(imgui->mDevice->mDevice, &info, host_allocator(), &framebuffer.mFramebuffer)
                                : VK_ERROR_INITIALIZATION_FAILED;
        if (!vk_check(result, "Vulkan API: Failed to create frame buffer")) {
            // No UI in this target this time, and nothing cached: the next draw tries again.
            return;
        }
        imgui->mFramebuffers[target] = framebuffer;
    }

    // The render area: the viewport, inside the framebuffer.
    const uint32_t x = std::min(uint32_t(std::max(cmdb->mViewportX, 0)), framebuffer.mWidth);
    const uint32_t y = std::min(uint32_t(std::max(cmdb->mViewportY, 0)), framebuffer.mHeight);
    const uint32_t width = std::min(cmdb->mViewportWidth, framebuffer.mWidth - x);
    const uint32_t height = std::min(cmdb->mViewportHeight, framebuffer.mHeight - y);
    // A UI frame that draws nothing leaves the image as it is: no render pass, whose load and
    // store of the whole area would cost as much as a copy of the image.
    ImDrawData* drawData = ImGui::GetDrawData();
    if (drawData == nullptr || drawData->TotalVtxCount == 0) return;

    cmdb->flush_barriers();
    // The UI pass writes the target: a later rendering into it waits for that.
    target->mReadyAttachment = 0;
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = imgui->mRenderPass->mRenderPass;
    begin.framebuffer = framebuffer.mFramebuffer;
    begin.renderArea = {{int32_t(x), int32_t(y)}, {width, height}};
    vkCmdBeginRenderPass(cmdb->mCommandBuffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
    ImGui_ImplVulkan_RenderDrawData(drawData, cmdb->mCommandBuffer);
    vkCmdEndRenderPass(cmdb->mCommandBuffer);
}

void imgui_release_window(ImGuiInstance* imgui) {
    if (imgui == nullptr) return;
    destroy_framebuffers(imgui);
    unbind_backends(imgui);
}

void imgui_set_window(ImGuiInstance* imgui, Window* window) {
    if (imgui == nullptr || window == nullptr) return;
    // Backends bound to another window are let go first: each may be bound once.
    imgui_release_window(imgui);
    if (!bind_backends(imgui, window)) QEL_REPORT("Vulkan API: imgui_set_window failed.");
}

#else  // without the UI layer

ImGuiInstance* create_imgui(GraphicsDevice*, Window*, ETextureFormat) { return nullptr; }
void destroy_imgui(ImGuiInstance*) {}
void imgui_new_frame(ImGuiInstance*) {}
void imgui_render(ImGuiInstance*) {}
void cmdb_render_imgui(CommandBuffer*, ImGuiInstance*, RenderTexture*) {}
void imgui_release_window(ImGuiInstance*) {}
void imgui_set_window(ImGuiInstance*, Window*) {}

#endif  // QEL_WITH_UI

}  // namespace qel::vk_backend
