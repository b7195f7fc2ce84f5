// The UI layer: Dear ImGui over a window, drawn with its Vulkan backend into a render texture
// (the acquired swap-chain image) through the single-attachment UI render pass.
//
// Dear ImGui keeps one global context per module, so a module has at most one UI instance at a
// time; a second create_imgui is refused. Built without Dear ImGui (QEL_WITH_UI 0),
// create_imgui returns null and the other operations take the null instance and do nothing.
//
// Contracts:
// - create_imgui and imgui_set_window upload the font atlas with a submission of their own on
//   graphics queue 0 and wait for it; they run between frames, on the thread that owns the
//   window.
// - cmdb_render_imgui records the draw data of the last imgui_render over the target, inside the
//   command buffer's current viewport (clamped to the target); draw data without vertices records
//   no render pass. Its framebuffer is made at the
//   first draw into a target, at that viewport's size, and kept until imgui_release_window,
//   destroy_imgui, or the destruction of the swap chain that owns the target. A framebuffer that
//   cannot be made is reported; the UI is then not drawn into that target and nothing is cached.
#pragma once

#include <vulkan/vulkan_core.h>

#include "core/hash_map.h"
#include "gpu/vk_pipelines.h"

namespace qel {

// A framebuffer of the UI render pass over one target, with the size it was made at.
struct UIFramebuffer {
    VkFramebuffer mFramebuffer;
    uint32_t mWidth;
    uint32_t mHeight;
};

struct ImGuiInstance {
    explicit ImGuiInstance(Allocator& allocator) : mAllocator(&allocator), mFramebuffers(allocator) {}

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    VkDescriptorPool mDescriptorPool = VK_NULL_HANDLE;
    vk_backend::UIRenderPass* mRenderPass = nullptr;
    HashMap<RenderTexture*, UIFramebuffer> mFramebuffers;
    // The backends are bound to this window (null between imgui_release_window and
    // imgui_set_window): only a bound instance starts frames or records.
    Window* mWindow = nullptr;
};

namespace vk_backend {

// True when the build has the UI layer.
bool ui_layer_available();
// Destroys the UI framebuffers made for any of `count` render textures from `targets` on, so
// that textures made later at the same addresses never meet them. Called by destroy_swap_chain.
void forget_ui_framebuffers(RenderTexture* targets, uint32_t count);

}  // namespace vk_backend
}  // namespace qel
