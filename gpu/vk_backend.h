// vk_backend: the Vulkan implementation of every GraphicsAPI operation, under the operation's
// own name, plus the backend-internal helpers shared by its files. Only the backend and its
// tests include this header; the rest of the engine goes through GraphicsAPI.
//
// Failures inside the backend are failed checks ("Vulkan API: ..." in the assertion category)
// and the operation goes on; creation functions always return a record (create_device returns
// null only when no device was chosen or could be opened).
#pragma once

#include <vulkan/vulkan_core.h>

#include "core/log.h"
#include "gpu/graphics_api_ops.h"

namespace qel {
class Allocator;
class ScratchScope;
}  // namespace qel

namespace qel::vk_backend {

#define QEL_VK_BACKEND_DECLARE(area, ret, name, params, args) ret name params;
QEL_GRAPHICS_API_OPS(QEL_VK_BACKEND_DECLARE)
QEL_GRAPHICS_API_EXTRA_OPS(QEL_VK_BACKEND_DECLARE)
#undef QEL_VK_BACKEND_DECLARE

// ---- Host memory of the driver ----------------------------------------------------------

// The allocation callbacks every backend Vulkan call passes; null while none are installed.
const VkAllocationCallbacks* host_allocator();
// The callbacks record itself: all zero while none are installed.
const VkAllocationCallbacks& host_allocation_record();
// Installed and removed by the GraphicsAPI backend switch.
void install_host_allocator();
void remove_host_allocator();
bool validation_enabled();

// ---- Device helpers ---------------------------------------------------------------------

// Bytes of one tightly packed image level; 0 with a report for formats outside the table.
uint32_t packed_image_size(uint32_t width, uint32_t height, VkFormat format);
// True when a GPU capture tool that cannot share memory with CUDA is in the process.
bool is_gpu_capture_tool_present();
// First memory type allowed by `typeBits` with all `properties`; else the first allowed type;
// 0xFFFFFFFF with a report when no type is allowed.
uint32_t find_memory_type(VkPhysicalDevice physicalDevice, uint32_t typeBits, VkMemoryPropertyFlags properties);
uint64_t get_buffer_device_address(GraphicsBuffer* buffer);
// Where temporary lists come from: the scope's scratch allocator, or the backend's allocator on
// a thread that never registered (already reported by the scope).
Allocator& temp_allocator(ScratchScope& scope);
// Gives a Vulkan object the engine's name for it (images, buffers, pipelines), so that
// validation messages and captures name engine objects. Through VK_EXT_debug_utils when the
// device loaded it, a substitute that does nothing otherwise; a null or empty name names nothing.
void set_object_name(GraphicsDevice* device, uint64_t handle, VkObjectType type, const char* name);

// The failed check every Vulkan call of the backend reports through: false, with the message
// as the whole text, for any result but success.
inline bool vk_check(VkResult result, const char* message) {
    if (result == VK_SUCCESS) return true;
    QEL_REPORT("%s", message);
    return false;
}

// False, with a report naming the first null item, when any of the `count` items is null.
template <typename T>
bool all_present(T* const* items, uint32_t count, const char* operation) {
    for (uint32_t i = 0; i < count; ++i) {
        if (items[i] != nullptr) continue;
        QEL_REPORT("Vulkan API: %s item %u is null.", operation, i);
        return false;
    }
    return true;
}
}  // namespace qel::vk_backend
