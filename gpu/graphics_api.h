// GraphicsAPI: the one door to the GPU. A process-wide table of 150 operation slots (see
// graphics_api_ops.h for the list in slot order), filled by set_backend at a GPU module's
// start-up and emptied by unset_backend at its shutdown, together with the block of operations
// beyond the 150 slots. Every subsystem calls the fronts below (GraphicsAPI::create_device,
// GraphicsAPI::cmdb_copy_buffer ...); the implementations live in vk_backend and are never
// called directly from outside the backend.
//
// A front is one indirect call through its slot: no lock and no check. Calling a front while no
// backend is set calls a null slot; the modules set the backend before anything else touches
// the GPU and unset it last.
#pragma once

#include "core/allocator.h"
#include "gpu/graphics_api_ops.h"

namespace qel {

class ArenaAllocator;

enum class EGraphicsAPI : uint32_t {
    Vulkan = 1,
    Unset = 2,  // no backend: the state at load and after unset_backend
};

// The operation slots, one typed function pointer each, in slot order.
struct GraphicsApiOps {
#define QEL_GRAPHICS_API_SLOT(area, ret, name, params, args) ret(*name) params;
    QEL_GRAPHICS_API_OPS(QEL_GRAPHICS_API_SLOT)
#undef QEL_GRAPHICS_API_SLOT
};
static_assert(sizeof(GraphicsApiOps) == kGraphicsApiSlotCount * sizeof(void*), "the table has 150 slots");

// The operations beyond the 150 slots (graphics_api_ops.h), filled and emptied with them.
struct GraphicsApiExtraOps {
#define QEL_GRAPHICS_API_SLOT(area, ret, name, params, args) ret(*name) params;
    QEL_GRAPHICS_API_EXTRA_OPS(QEL_GRAPHICS_API_SLOT)
#undef QEL_GRAPHICS_API_SLOT
};
static_assert(sizeof(GraphicsApiExtraOps) == kGraphicsApiExtraSlotCount * sizeof(void*));

struct GraphicsApiTable {
    EGraphicsAPI mState;
    Allocator* mDefaultAllocator;  // every backend record comes from here
    ArenaAllocator* mCommandArena; // 4 MiB over the default allocator, for command-scope driver memory
    GraphicsApiOps mOps;
    GraphicsApiExtraOps mExtraOps;
};

namespace GraphicsAPI {

inline constexpr uint64_t kCommandArenaSize = 4u * 1024u * 1024u;

// The module's table. Read by the fronts; written only by set_backend and unset_backend.
extern constinit GraphicsApiTable gTable;

// Fills the table for `api` and installs the Vulkan host-allocation callbacks. True only for
// Vulkan. Calling it again while a backend is set reports and refills the slots; the command
// arena made by the first call is kept.
bool set_backend(EGraphicsAPI api);
// Empties the table, removes the callbacks and releases the command arena.
void unset_backend();
Allocator* get_allocator();
ArenaAllocator* get_arena_allocator();
const GraphicsApiTable& table();

#define QEL_GRAPHICS_API_FRONT(area, ret, name, params, args) \
    inline ret name params { return gTable.mOps.name args; }
QEL_GRAPHICS_API_OPS(QEL_GRAPHICS_API_FRONT)
#undef QEL_GRAPHICS_API_FRONT
#define QEL_GRAPHICS_API_EXTRA_FRONT(area, ret, name, params, args) \
    inline ret name params { return gTable.mExtraOps.name args; }
QEL_GRAPHICS_API_EXTRA_OPS(QEL_GRAPHICS_API_EXTRA_FRONT)
#undef QEL_GRAPHICS_API_EXTRA_FRONT

// Push constants with their size stated: the forms the engine's callers use. The table's
// three-argument constants operations push the whole 64-byte range (kPushConstantSize) and so
// read 64 bytes from `data`, whatever the caller's block holds. These read `size` bytes only and
// push the rest of the range as zeros; a block larger than the range is refused with a report
// and nothing is pushed. Like the table's operations, they record at once without a flush.
void cmdb_set_compute_shader_constants(CommandBuffer* cmdb, ComputeShader* shader, const void* data, uint32_t size);
void cmdb_set_graphics_pipeline_constants(CommandBuffer* cmdb, GraphicsPipeline* pipeline, const void* data,
                                          uint32_t size);
void cmdb_set_rt_pipeline_constants(CommandBuffer* cmdb, RTPipeline* pipeline, const void* data, uint32_t size);

// Closes the command buffer, submits it and waits for the queue: what it recorded has run when
// this returns.
inline void submit_and_wait(CommandQueue* queue, CommandBuffer* cmdb) {
    close_command_buffer(cmdb);
    submit_command_buffer(queue, cmdb);
    wait_command_queue(queue);
}

}  // namespace GraphicsAPI

// Destroy a pipeline when the handle is set; the handle is null afterwards in every case.
void release_compute_pipeline(ComputeShader*& shader);
void release_graphics_pipeline(GraphicsPipeline*& pipeline);
void release_rt_pipeline(RTPipeline*& pipeline);

}  // namespace qel
