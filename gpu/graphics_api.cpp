/*
 * Holds the process-wide dispatch table behind the GPU fronts and switches it between empty and
 * filled with the Vulkan implementations. set_backend and unset_backend take one mutex and write
 * the table, while the fronts and getters read it without that lock, so a switch must not overlap
 * GPU calls. The sized constants functions pad the caller's bytes before going through a table
 * slot, and the release helpers destroy through the fronts, so both need a backend set.
 */
#include "gpu/graphics_api.h"

#include <cstring>
#include <mutex>

#include "core/buffer_allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "gpu/shader_binding.h"
#include "gpu/vk_backend.h"

namespace qel {

namespace GraphicsAPI {

// Constant-initialised, so the empty state is in place before any dynamic initialiser in the
// program runs.
constinit GraphicsApiTable gTable{EGraphicsAPI::Unset, nullptr, nullptr, {}, {}};

namespace {

constinit std::mutex gSwitchMutex;

// The same list generates the struct's fields and these addresses, so each function lands in the
// slot of its own name, and a signature that differs from the list fails to compile.
constexpr GraphicsApiOps kVulkanOps = {
#define QEL_GRAPHICS_API_VULKAN_SLOT(area, ret, name, params, args) &vk_backend::name,
    QEL_GRAPHICS_API_OPS(QEL_GRAPHICS_API_VULKAN_SLOT)
#undef QEL_GRAPHICS_API_VULKAN_SLOT
};

constexpr GraphicsApiExtraOps kVulkanExtraOps = {
#define QEL_GRAPHICS_API_VULKAN_SLOT(area, ret, name, params, args) &vk_backend::name,
    QEL_GRAPHICS_API_EXTRA_OPS(QEL_GRAPHICS_API_VULKAN_SLOT)
#undef QEL_GRAPHICS_API_VULKAN_SLOT
};

// Copies the caller's `size` bytes into a full, zero-filled range and pushes that, so that the
// 64-byte push reads only memory of its own.
template <typename Pipeline>
void push_sized(void (*push)(CommandBuffer*, Pipeline*, const void*), CommandBuffer* cmdb, Pipeline* pipeline,
                const void* data, uint32_t size, const char* operation) {
    // Checked before the copy, which would otherwise run past the block: 64 bytes pass, 65 are
    // refused.
    if (size > kPushConstantSize) {
        QEL_REPORT("Vulkan API: %s of %u bytes; the push-constant range holds %u.", operation, size, kPushConstantSize);
        return;
    }
    // With a size of 12, bytes 0 to 11 come from the caller and 12 to 63 stay zero.
    uint8_t block[kPushConstantSize] = {};
    if (data != nullptr && size > 0) std::memcpy(block, data, size);
    push(cmdb, pipeline, data != nullptr ? block : nullptr);  // null data: the operation reports it
}

}  // namespace

void cmdb_set_compute_shader_constants(CommandBuffer* cmdb, ComputeShader* shader, const void* data, uint32_t size) {
    push_sized(gTable.mOps.cmdb_set_compute_shader_constants, cmdb, shader, data, size,
               "cmdb_set_compute_shader_constants");
}

void cmdb_set_graphics_pipeline_constants(CommandBuffer* cmdb, GraphicsPipeline* pipeline, const void* data,
                                          uint32_t size) {
    push_sized(gTable.mOps.cmdb_set_graphics_pipeline_constants, cmdb, pipeline, data, size,
               "cmdb_set_graphics_pipeline_constants");
}

void cmdb_set_rt_pipeline_constants(CommandBuffer* cmdb, RTPipeline* pipeline, const void* data, uint32_t size) {
    push_sized(gTable.mOps.cmdb_set_rt_pipeline_constants, cmdb, pipeline, data, size,
               "cmdb_set_rt_pipeline_constants");
}

bool set_backend(EGraphicsAPI api) {
    std::lock_guard<std::mutex> lock(gSwitchMutex);
    if (gTable.mState != EGraphicsAPI::Unset) QEL_REPORT("GraphicsAPI: The backend has already been set.");

    // One arena per backend period: a later call keeps the arena, and the allocator it came
    // from, instead of stranding it with the driver blocks that may live in it.
    if (gTable.mCommandArena == nullptr) {
        gTable.mDefaultAllocator = memory_globals::default_allocator();
        // Without a default allocator the arena stays null and the call still goes on to fill the
        // table; a later call tries again.
        if (gTable.mDefaultAllocator != nullptr) {
            gTable.mCommandArena = allocator_new<ArenaAllocator>(*gTable.mDefaultAllocator, *gTable.mDefaultAllocator,
                                                                 uint32_t(kCommandArenaSize));
        }
    }

    // An unknown value leaves the state and slots as they were, but an arena made just above stays
    // until unset_backend, which releases it even in the Unset state.
    if (api != EGraphicsAPI::Vulkan) {
        QEL_LOG_ERROR("Graphics API", "Unknown graphics API.");
        return false;
    }
    gTable.mState = EGraphicsAPI::Vulkan;
    vk_backend::install_host_allocator();
    gTable.mOps = kVulkanOps;
    gTable.mExtraOps = kVulkanExtraOps;
    return true;
}

void unset_backend() {
    std::lock_guard<std::mutex> lock(gSwitchMutex);
    if (gTable.mState == EGraphicsAPI::Unset) QEL_REPORT("GraphicsAPI: The backend has not been set.");
    if (gTable.mState == EGraphicsAPI::Vulkan) {
        vk_backend::remove_host_allocator();
    } else {
        QEL_LOG_ERROR("Graphics API", "Unknown graphics API.");
    }
    // A non-null arena implies a non-null allocator, since it is only ever made from that one. It
    // must go before the assignment below drops both pointers.
    if (gTable.mCommandArena != nullptr) allocator_delete(*gTable.mDefaultAllocator, gTable.mCommandArena);
    gTable = GraphicsApiTable{EGraphicsAPI::Unset, nullptr, nullptr, {}, {}};
}

Allocator* get_allocator() { return gTable.mDefaultAllocator; }

ArenaAllocator* get_arena_allocator() { return gTable.mCommandArena; }

const GraphicsApiTable& table() { return gTable; }

}  // namespace GraphicsAPI

// Taking the handle by reference lets the caller's own pointer be cleared, so a repeated release
// does nothing.
void release_compute_pipeline(ComputeShader*& shader) {
    if (shader != nullptr) GraphicsAPI::destroy_compute_shader(shader);
    shader = nullptr;
}

void release_graphics_pipeline(GraphicsPipeline*& pipeline) {
    if (pipeline != nullptr) GraphicsAPI::destroy_graphics_pipeline(pipeline);
    pipeline = nullptr;
}

void release_rt_pipeline(RTPipeline*& pipeline) {
    if (pipeline != nullptr) GraphicsAPI::destroy_rt_pipeline(pipeline);
    pipeline = nullptr;
}

}  // namespace qel
