// The Vulkan driver's host memory, routed into the engine's allocators: command-scope blocks
// (short-lived, freed before the command returns) go to the GraphicsAPI command arena, every
// other scope to the backend's default allocator. Also the process-wide validation flag.
#include <mutex>

#include "core/buffer_allocators.h"
#include "gpu/graphics_api.h"
#include "gpu/vk_backend.h"

namespace qel::vk_backend {

namespace {

constinit std::mutex gCallbacksMutex;
constinit VkAllocationCallbacks gCallbacks{};
constinit bool gValidation = false;

// The driver's alignments are powers of two; the engine's heap blocks are at least 8-aligned.
size_t driver_alignment(size_t alignment) { return alignment < 8 ? 8 : alignment; }

void* VKAPI_CALL host_allocate(void*, size_t size, size_t alignment, VkSystemAllocationScope scope) {
    if (size == 0) size = 1;
    uint32_t a = uint32_t(driver_alignment(alignment));
    if (scope == VK_SYSTEM_ALLOCATION_SCOPE_COMMAND) return GraphicsAPI::get_arena_allocator()->allocate(size, a);
    return GraphicsAPI::get_allocator()->allocate(size, a);
}

void VKAPI_CALL host_free(void*, void* memory) {
    if (memory == nullptr) return;
    // The scope of a block is not given here: ask the arena whether the block is its own.
    ArenaAllocator* arena = GraphicsAPI::get_arena_allocator();
    if (arena->owns(memory)) {
        arena->deallocate(memory);
    } else {
        GraphicsAPI::get_allocator()->deallocate(memory);
    }
}

void* VKAPI_CALL host_reallocate(void* user, void* original, size_t size, size_t alignment,
                                 VkSystemAllocationScope scope) {
    if (size == 0) {
        host_free(user, original);
        return nullptr;
    }
    if (original == nullptr) return host_allocate(user, size, alignment, scope);
    uint32_t a = uint32_t(driver_alignment(alignment));
    ArenaAllocator* arena = GraphicsAPI::get_arena_allocator();
    if (arena->owns(original)) return arena->reallocate(original, size, a);
    return GraphicsAPI::get_allocator()->reallocate(original, size, a);
}

}  // namespace

const VkAllocationCallbacks* host_allocator() { return gCallbacks.pfnAllocation != nullptr ? &gCallbacks : nullptr; }

const VkAllocationCallbacks& host_allocation_record() { return gCallbacks; }

void install_host_allocator() {
    std::lock_guard<std::mutex> lock(gCallbacksMutex);
    gCallbacks = VkAllocationCallbacks{};
    gCallbacks.pfnAllocation = host_allocate;
    gCallbacks.pfnReallocation = host_reallocate;
    gCallbacks.pfnFree = host_free;
}

void remove_host_allocator() {
    std::lock_guard<std::mutex> lock(gCallbacksMutex);
    gCallbacks = VkAllocationCallbacks{};
    gValidation = false;
}

bool validation_enabled() { return gValidation; }

void enable_validation_layer() { gValidation = true; }

}  // namespace qel::vk_backend
