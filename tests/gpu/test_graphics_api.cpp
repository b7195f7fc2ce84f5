// The operation table's backend switch and the Vulkan host-allocation callbacks.
#include <gtest/gtest.h>

#include <cstring>

#include "core/buffer_allocators.h"
#include "gpu_test.h"

using namespace qel;
using qel::test::assert_line;
using qel::test::GpuLogger;
using qel::test::MemoryScope;

namespace {

// The slots as raw pointers, in slot order.
std::vector<const void*> slots() {
    // The copy treats the struct as a plain array of pointers, so GraphicsApiOps may hold nothing
    // but function pointers and kGraphicsApiSlotCount must match their number; a larger struct
    // would write past the vector. The result is a snapshot and doesn't follow later changes to
    // the table.
    std::vector<const void*> out(kGraphicsApiSlotCount);
    std::memcpy(out.data(), &GraphicsAPI::table().mOps, sizeof(GraphicsApiOps));
    return out;
}

// The slots beyond the 150, in order.
std::vector<const void*> extra_slots() {
    // The same rule ties kGraphicsApiExtraSlotCount to GraphicsApiExtraOps.
    std::vector<const void*> out(kGraphicsApiExtraSlotCount);
    std::memcpy(out.data(), &GraphicsAPI::table().mExtraOps, sizeof(GraphicsApiExtraOps));
    return out;
}

// Comparing bytes works because VkAllocationCallbacks consists of six pointers, with no padding
// that could hold stray values.
bool all_zero(const VkAllocationCallbacks& callbacks) {
    static const VkAllocationCallbacks zero{};
    return std::memcmp(&callbacks, &zero, sizeof zero) == 0;
}

// Run both before a backend is set and after it is unset, so unset_backend has to restore the
// starting state in full: state, allocators, both groups of slots, the callback record and the
// validation flag.
void expect_table_empty() {
    const GraphicsApiTable& table = GraphicsAPI::table();
    EXPECT_EQ(table.mState, EGraphicsAPI::Unset);
    EXPECT_EQ(table.mDefaultAllocator, nullptr);
    EXPECT_EQ(table.mCommandArena, nullptr);
    for (const void* slot : slots()) EXPECT_EQ(slot, nullptr);
    for (const void* slot : extra_slots()) EXPECT_EQ(slot, nullptr);
    EXPECT_TRUE(all_zero(vk_backend::host_allocation_record()));
    EXPECT_FALSE(vk_backend::validation_enabled());
}

}  // namespace

TEST(GraphicsApi, set_backend_fills_every_slot_and_unset_empties_them) {
    // Declared before the logger and so destroyed after it, which puts the leak check at the very
    // end of the test.
    MemoryScope memory;
    GpuLogger log;
    expect_table_empty();

    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsAPI::Vulkan));
    const GraphicsApiTable& table = GraphicsAPI::table();
    EXPECT_EQ(table.mState, EGraphicsAPI::Vulkan);
    // The table borrows the global default allocator, while the arena is made for the backend and
    // has to be released by unset_backend.
    EXPECT_EQ(GraphicsAPI::get_allocator(), memory_globals::default_allocator());
    ASSERT_NE(GraphicsAPI::get_arena_allocator(), nullptr);
    auto filled = slots();
    // This catches a slot that was forgotten, but not two that were swapped; the comparisons by
    // number below are for that.
    for (uint32_t i = 0; i < kGraphicsApiSlotCount; ++i) EXPECT_NE(filled[i], nullptr) << "slot " << i;
    // Spot checks of the slot order against the operation numbers.
    EXPECT_EQ(filled[1], reinterpret_cast<const void*>(&vk_backend::create_device));
    // A member added or removed in the middle of GraphicsApiOps shifts the slots after it, and the
    // numbers spread from 1 to 149, the last slot, make such a shift fail.
    EXPECT_EQ(filled[21], reinterpret_cast<const void*>(&vk_backend::submit_command_buffer));
    EXPECT_EQ(filled[39], reinterpret_cast<const void*>(&vk_backend::cmdb_copy_buffer));
    EXPECT_EQ(filled[106], reinterpret_cast<const void*>(&vk_backend::create_buffer));
    EXPECT_EQ(filled[149], reinterpret_cast<const void*>(&vk_backend::video_next_frame_is_idr));
    const std::vector<const void*> extra = extra_slots();
    // The loop above doesn't cover the extra slots, so these comparisons check both that they are
    // filled and that their order holds.
    EXPECT_EQ(extra[0], reinterpret_cast<const void*>(&vk_backend::get_compute_limits));
    EXPECT_EQ(extra[1], reinterpret_cast<const void*>(&vk_backend::cmdb_set_compute_shader_buffer_range));
    EXPECT_EQ(extra[2], reinterpret_cast<const void*>(&vk_backend::cmdb_set_compute_shader_render_texture_unorm));
    EXPECT_EQ(extra[3], reinterpret_cast<const void*>(&vk_backend::cmdb_draw_indexed_indirect_count));
    EXPECT_EQ(extra[4], reinterpret_cast<const void*>(&vk_backend::is_cpu_device));
    EXPECT_EQ(extra[5], reinterpret_cast<const void*>(&vk_backend::cmdb_update_buffer));
    EXPECT_EQ(extra[6], reinterpret_cast<const void*>(&vk_backend::cmdb_barrier_all));
    EXPECT_EQ(extra[7], reinterpret_cast<const void*>(&vk_backend::cmdb_set_compute_shader_render_textures_unorm));
    EXPECT_EQ(extra[8], reinterpret_cast<const void*>(&vk_backend::get_raster_limits));
    EXPECT_EQ(extra[9], reinterpret_cast<const void*>(&vk_backend::get_blas_size));
    EXPECT_EQ(extra[10], reinterpret_cast<const void*>(&vk_backend::cmdb_copy_blas));
    EXPECT_EQ(extra[11], reinterpret_cast<const void*>(&vk_backend::cmdb_set_tlas_instance_blas));
    EXPECT_EQ(extra[12], reinterpret_cast<const void*>(&vk_backend::get_buffer_address));
    EXPECT_EQ(extra[13], reinterpret_cast<const void*>(&vk_backend::cmdb_dispatch_rows));
    EXPECT_NE(vk_backend::host_allocator(), nullptr);
    // Turned on only so that the check after unset_backend has something to find: a flag that
    // survived would fail expect_table_empty.
    GraphicsAPI::enable_validation_layer();

    GraphicsAPI::unset_backend();
    expect_table_empty();
    EXPECT_TRUE(log.take().empty());
}

// Setting the backend twice is reported but still returns true, because the table is usable. The
// arena's address and the allocated byte count together show that the second call neither replaced
// the arena nor made another beside it.
TEST(GraphicsApi, second_set_backend_reports_and_keeps_the_first_arena) {
    MemoryScope memory;
    GpuLogger log;
    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsAPI::Vulkan));
    ArenaAllocator* arena = GraphicsAPI::get_arena_allocator();
    // Taken after the first call, so the arena is already counted.
    const uint64_t bytes = memory_globals::allocated_bytes();

    EXPECT_TRUE(GraphicsAPI::set_backend(EGraphicsAPI::Vulkan));
    EXPECT_TRUE(log.only(assert_line("GraphicsAPI: The backend has already been set.")));
    EXPECT_EQ(GraphicsAPI::get_arena_allocator(), arena);
    EXPECT_EQ(memory_globals::allocated_bytes(), bytes);  // no second 4 MiB
    GraphicsAPI::unset_backend();
    // MemoryScope's leak check proves the one arena was released.
}

TEST(GraphicsApi, unknown_backend_is_refused_and_its_arena_released_by_unset) {
    for (uint32_t value : {0u, 2u, 7u}) {
        // A new scope for each value, so a leak is pinned to the value that caused it and no round
        // inherits memory or log lines from the one before.
        MemoryScope memory;
        GpuLogger log;
        EXPECT_FALSE(GraphicsAPI::set_backend(EGraphicsAPI(value)));
        EXPECT_TRUE(log.only("[ERROR][Graphics API] Unknown graphics API."));
        EXPECT_EQ(GraphicsAPI::table().mState, EGraphicsAPI::Unset);
        for (const void* slot : slots()) EXPECT_EQ(slot, nullptr);

        // A refused set_backend still has to be followed by unset_backend. As the state is Unset
        // it reports two lines, but it must clean up all the same: the check below wants both
        // allocators null, and the scope wants the memory back.
        GraphicsAPI::unset_backend();
        auto lines = log.take();
        // Fatal on purpose, since the next lines index into the vector.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], assert_line("GraphicsAPI: The backend has not been set."));
        EXPECT_EQ(lines[1], "[ERROR][Graphics API] Unknown graphics API.");
        expect_table_empty();
    }
}

TEST(GraphicsApi, release_helpers_null_the_handle_and_skip_null) {
    MemoryScope memory;
    GpuLogger log;
    // The backend is set so that a helper which did call destroy would reach the Vulkan function
    // instead of an empty slot.
    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsAPI::Vulkan));
    ComputeShader* compute = nullptr;
    GraphicsPipeline* graphics = nullptr;
    RTPipeline* rt = nullptr;
    release_compute_pipeline(compute);
    release_graphics_pipeline(graphics);
    release_rt_pipeline(rt);
    EXPECT_EQ(compute, nullptr);
    EXPECT_EQ(graphics, nullptr);
    EXPECT_EQ(rt, nullptr);
    EXPECT_TRUE(log.take().empty());  // no destroy was called for the null handles
    GraphicsAPI::unset_backend();
}

// The callbacks the driver calls, used directly.
class HostAllocation : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can use the callbacks
    // and the arena without checking them again.
    void SetUp() override {
        ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsAPI::Vulkan));
        // Copied by value, since unset_backend zeroes the backend's own record.
        mCallbacks = vk_backend::host_allocation_record();
        mArena = GraphicsAPI::get_arena_allocator();
    }
    // Runs before the members are destroyed, so the arena is gone by the time mMemory checks for
    // leaks.
    void TearDown() override { GraphicsAPI::unset_backend(); }

    // The first argument is the user data pointer. Null is passed throughout, so the callbacks
    // have to find their allocators without it.
    void* allocate(size_t size, size_t alignment, VkSystemAllocationScope scope) {
        return mCallbacks.pfnAllocation(nullptr, size, alignment, scope);
    }
    void* reallocate(void* block, size_t size, size_t alignment, VkSystemAllocationScope scope) {
        return mCallbacks.pfnReallocation(nullptr, block, size, alignment, scope);
    }
    void release(void* block) { mCallbacks.pfnFree(nullptr, block); }

    // First member, so destroyed last, after the logger.
    MemoryScope mMemory;
    GpuLogger mLog;
    VkAllocationCallbacks mCallbacks{};
    // Borrowed from the backend; valid until TearDown.
    ArenaAllocator* mArena = nullptr;
};

TEST_F(HostAllocation, sizes_and_alignments) {
    void* empty = allocate(0, 1, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    ASSERT_NE(empty, nullptr);  // a zero-byte request still gets a block
    release(empty);
    for (size_t alignment : {1u, 2u, 4u, 8u, 16u, 64u, 256u}) {
        // Alignments below 8 are raised to 8: a request for 1, 2 or 4 has to come back on an
        // 8-byte boundary, while 64 stays 64.
        const size_t expected = alignment < 8 ? 8 : alignment;
        // One scope for each path: command scope is served by the arena, device scope by the
        // default allocator.
        for (auto scope : {VK_SYSTEM_ALLOCATION_SCOPE_COMMAND, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE}) {
            void* block = allocate(24, alignment, scope);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % expected, 0u) << "alignment " << alignment;
            release(block);
        }
    }
    // Vulkan allows the driver to free null, so this must do nothing.
    release(nullptr);
    EXPECT_EQ(mArena->live_allocations(), 0u);
    EXPECT_TRUE(mLog.take().empty());
}

TEST_F(HostAllocation, command_scope_blocks_live_in_the_arena_whatever_scope_later_calls_name) {
    void* command = allocate(32, 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
    void* object = allocate(32, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    EXPECT_TRUE(mArena->owns(command));
    EXPECT_FALSE(mArena->owns(object));
    // 18 characters and the terminator, which lets the string comparison below prove that
    // reallocation kept the contents.
    std::memcpy(command, "command-scope-data", 19);

    // Reallocated under another scope: still the arena's, contents kept.
    void* grown = reallocate(command, 64, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    ASSERT_NE(grown, nullptr);
    EXPECT_TRUE(mArena->owns(grown));
    EXPECT_STREQ(static_cast<const char*>(grown), "command-scope-data");
    // Still one: growing the block must not leave the old one counted beside the new.
    EXPECT_EQ(mArena->live_allocations(), 1u);

    void* moved = reallocate(object, 128, 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
    EXPECT_FALSE(mArena->owns(moved));  // a default-allocator block stays there

    // The free callback is given no scope, so the owner has to be found from the address alone.
    release(grown);
    EXPECT_EQ(mArena->live_allocations(), 0u);
    release(moved);
}

TEST_F(HostAllocation, reallocation_to_zero_frees_and_of_null_allocates) {
    // With no old block to say who owns it, the scope decides, and command scope goes to the
    // arena.
    void* block = reallocate(nullptr, 48, 16, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(mArena->owns(block));
    // Vulkan defines a reallocation to size 0 as a free, so null here means success and not a
    // failed allocation.
    EXPECT_EQ(reallocate(block, 0, 16, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND), nullptr);
    EXPECT_EQ(mArena->live_allocations(), 0u);

    void* object = reallocate(nullptr, 48, 16, VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(reallocate(object, 0, 16, VK_SYSTEM_ALLOCATION_SCOPE_INSTANCE), nullptr);
    // MemoryScope's leak check proves the instance-scope block was freed.
}
