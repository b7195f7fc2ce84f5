/*
 * Tests two GPU helpers against a real device. The pool tests acquire render textures and buffers
 * by description, give them back, and check the slot, the in-use mask and the key that a
 * description hashes to. The profiler tests open and close CPU and GPU scopes, then call
 * end_frame, which moves the frame's records into the last_* lists that the checks read. GPU
 * timings depend on order: the command buffer has to be submitted and finished before end_frame
 * for a scope to read as non-zero.
 */
#include <gtest/gtest.h>

#include "gpu/graphics_api.h"
#include "gpu/rendering_profiler.h"
#include "gpu/transient_pool.h"
#include "gpu/vk_time_query.h"
#include "shader_gpu_test.h"

using namespace qel;
using qel::test::assert_line;

namespace {

// Gives each test a fresh pool, so slot numbers and masks start from zero. The base SetUp runs
// before startup because the pool is started on mDevice, and TearDown goes in the reverse order.
class TransientPoolTest : public test::ShaderGpuTest {
protected:
    void SetUp() override {
        test::ShaderGpuTest::SetUp();
        mPool = new TransientPool(*memory_globals::default_allocator());
        // Both sides are odd and not multiples of 3, so a divisor that rounded down would show:
        // 1921 / 2 is 960.5 and must give 961.
        mPool->startup(mDevice, 1921, 1081);
    }
    void TearDown() override {
        mPool->shutdown();
        delete mPool;
        test::ShaderGpuTest::TearDown();
    }

    // Fixes all of the description except the divisor, so two calls with equal divisors share a
    // key and compete for the same entry's slots.
    TransientHandle rt(uint32_t divisor) {
        return mPool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, false, ETextureFormat::RGBA8_UNorm,
                                             divisor);
    }
    static uint2 size_of(const TransientHandle& h) {
        uint2 size(0, 0);
        uint32_t layers = 0;
        GraphicsAPI::get_render_texture_size(h.render_texture(), &size.x, &size.y, &layers);
        return size;
    }

    TransientPool* mPool = nullptr;
};

}  // namespace

TEST(TransientKeys, description_bytes_decide_the_key) {
    // Divisor 0 is divisor 1; every field of a description changes its key.
    const uint64_t base = transient_render_texture_key(ETextureType::Tex2D, ESampleCount::X1, false, ETextureFormat::R32_UInt, 1);
    EXPECT_EQ(transient_render_texture_key(ETextureType::Tex2D, ESampleCount::X1, false, ETextureFormat::R32_UInt, 0), base);
    EXPECT_NE(transient_render_texture_key(ETextureType::Tex2D, ESampleCount::X1, false, ETextureFormat::R32_UInt, 2), base);
    EXPECT_NE(transient_render_texture_key(ETextureType::Tex2D, ESampleCount::X4, false, ETextureFormat::R32_UInt, 1), base);
    EXPECT_NE(transient_render_texture_key(ETextureType::Tex2D, ESampleCount::X1, true, ETextureFormat::R32_UInt, 1), base);
    // The documented bytes: u32 format 36, u16 type 2, uav 0, samples 0, u32 divisor 1.
    const uint8_t bytes[12] = {36, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0};
    // Hashing literal bytes pins the field order, widths and seed; a reordered or padded
    // description would still pass the inequality checks above but fail here.
    EXPECT_EQ(base, murmur_hash_64a(bytes, 12, 666));
    // Four little-endian u32 words: 0, 1, 0, 0 is 1 * 256 = 256, the size, and 16 follows as the
    // stride.
    const uint8_t buffer[16] = {0, 1, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0x20, 0, 0, 0};
    EXPECT_EQ(transient_buffer_key(256, 16, EBufferFlags::Exportable, EBufferType::Upload), murmur_hash_64a(buffer, 16, 666));
}

TEST_F(TransientPoolTest, slots_are_handed_out_and_reused) {
    TransientHandle a = rt(1);
    TransientHandle b = rt(1);
    EXPECT_EQ(a.mSlot, 0);
    EXPECT_EQ(b.mSlot, 1);
    EXPECT_NE(a.mResource, b.mResource);
    EXPECT_EQ(a.mKey, b.mKey);
    // Saved before the release, which clears the handle's own pointer.
    void* first = a.mResource;
    mPool->release(a);
    EXPECT_EQ(a.mKey, kTransientNoKey);
    EXPECT_EQ(a.mResource, nullptr);
    EXPECT_EQ(a.mSlot, kTransientNoSlot);
    TransientHandle c = rt(0);  // divisor 0 is divisor 1
    // Slot 1 is still held by b, so the freed slot 0 is handed out again with the texture it
    // already had.
    EXPECT_EQ(c.mSlot, 0);
    EXPECT_EQ(c.mResource, first);
    EXPECT_EQ(size_of(c).x, 1921u);
    EXPECT_EQ(size_of(c).y, 1081u);

    // Releasing an empty handle changes no mask.
    TransientHandle empty;
    mPool->release(empty);
    // Bit i stands for slot i: c holds slot 0 (0b01) and b holds slot 1 (0b10).
    EXPECT_EQ(mPool->entries().find(c.mKey)->value.mInUse, 0b11);
    mPool->release(b);
    mPool->release(c);
    expect_clean_log();
}

TEST_F(TransientPoolTest, divisor_rounds_up) {
    TransientHandle half = rt(2);
    EXPECT_EQ(size_of(half).x, 961u);
    EXPECT_EQ(size_of(half).y, 541u);
    TransientHandle third = rt(3);
    EXPECT_EQ(size_of(third).x, 641u);
    EXPECT_EQ(size_of(third).y, 361u);
    mPool->release(half);
    mPool->release(third);
}

TEST_F(TransientPoolTest, seventeenth_acquire_gets_the_empty_handle) {
    TransientHandle handles[kTransientSlots];
    for (TransientHandle& h : handles) {
        h = mPool->acquire_buffer(256, 4, EBufferFlags::None, EBufferType::GPU);
        EXPECT_FALSE(h.empty());
    }
    // The description is the same as in the loop, so the request meets an entry with no free slot;
    // it gets an empty handle and one log line instead of a further buffer.
    TransientHandle extra = mPool->acquire_buffer(256, 4, EBufferFlags::None, EBufferType::GPU);
    EXPECT_EQ(extra.mKey, kTransientNoKey);
    EXPECT_EQ(extra.mResource, nullptr);
    EXPECT_EQ(extra.mSlot, kTransientNoSlot);
    EXPECT_EQ(take_log(), std::vector<std::string>{"[ERROR][TransientPool] Pool is out of buffers of a given type."});
    // Iterates by reference because release resets the handle it is given.
    for (TransientHandle& h : handles) mPool->release(h);
}

TEST_F(TransientPoolTest, resize_recreates_at_the_new_size) {
    TransientHandle before = rt(1);
    mPool->release(before);
    mPool->resize(640, 480);
    // The key holds the divisor and not the pixel size, so the same key finds the entry after the
    // resize. That is why the old texture has to go: a later acquire with this key would otherwise
    // get it at 1921 x 1081.
    const auto& entry = mPool->entries().find(transient_render_texture_key(
        ETextureType::Tex2D, ESampleCount::X1, false, ETextureFormat::RGBA8_UNorm, 1))->value;
    EXPECT_EQ(entry.mResources[0], nullptr);  // destroyed, entry kept
    TransientHandle after = rt(1);
    EXPECT_EQ(size_of(after).x, 640u);
    EXPECT_EQ(size_of(after).y, 480u);
    mPool->release(after);
}

TEST_F(TransientPoolTest, key_of_the_other_kind_gives_no_slot) {
    // Calls take_slot directly with a key already owned by a buffer, which stands in for a real
    // 64-bit collision.
    TransientHandle buffer = mPool->acquire_buffer(64, 4, EBufferFlags::None, EBufferType::GPU);
    TransientEntry* entry = nullptr;
    // A render-texture request that hashes to the buffer's key.
    EXPECT_EQ(mPool->take_slot(buffer.mKey, ETransientKind::RenderTexture, entry), kTransientNoSlot);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(take_log(), std::vector<std::string>{assert_line("TransientPool: Hash collision.")});
    // Only the buffer's own bit 0 is set; the refused request claimed nothing.
    EXPECT_EQ(mPool->entries().find(buffer.mKey)->value.mInUse, 1);
    mPool->release(buffer);
}

// ---- RenderingProfiler ----

class ProfilerTest : public test::ShaderGpuTest {};

TEST_F(ProfilerTest, cpu_scopes_nest_and_stop_at_the_limit) {
    // init is not called here: CPU scopes and end_frame work without a device, and the GPU list
    // just stays empty.
    RenderingProfiler profiler(*memory_globals::default_allocator());
    const uint32_t outer = profiler.begin_cpu_scope("outer");
    const uint32_t inner = profiler.begin_cpu_scope("inner");
    profiler.end_cpu_scope(inner);
    profiler.end_cpu_scope(outer);
    profiler.end_cpu_scope(77);  // never begun: only the depth moves (and stays at 0)
    ASSERT_EQ(profiler.cpu_scopes().size(), 2u);
    EXPECT_EQ(profiler.cpu_scopes()[0].mDepth, 0u);
    EXPECT_EQ(profiler.cpu_scopes()[1].mDepth, 1u);
    // Equality is allowed because two clock readings this close together can be the same.
    EXPECT_GE(profiler.cpu_scopes()[0].mEnd, profiler.cpu_scopes()[0].mBegin);
    // Starts at 2 for the two scopes already recorded. Ended scopes still count towards the limit,
    // so 2 + (kMaxProfileScopes - 2) fills the frame exactly.
    for (uint32_t i = 2; i < kMaxProfileScopes; ++i) profiler.end_cpu_scope(profiler.begin_cpu_scope("more"));
    EXPECT_EQ(profiler.begin_cpu_scope("one too many"), kNoProfileScope);
    profiler.end_frame();
    EXPECT_EQ(profiler.last_cpu_scopes().size(), kMaxProfileScopes);
    EXPECT_TRUE(profiler.cpu_scopes().empty());
    // A frame without scopes replaces the previous results with an empty list; nothing carries
    // over.
    profiler.end_frame();
    EXPECT_TRUE(profiler.last_cpu_scopes().empty());
    EXPECT_TRUE(profiler.last_gpu_scopes().empty());
}

TEST_F(ProfilerTest, gpu_scope_is_timed_and_an_unsubmitted_one_does_not_block) {
    RenderingProfiler profiler(*memory_globals::default_allocator());
    profiler.init(mDevice);
    ComputeShader* shader = GraphicsAPI::create_compute_shader(mDevice, program(test::kFillCompute));
    GraphicsBuffer* pixels = GraphicsAPI::create_buffer(mDevice, 256 * 256 * 4, 4, EBufferType::GPU, EBufferFlags::None, "p");
    const uint32_t push[3] = {256, 256, 0x3F800000u};
    const uint32_t scope = profiler.begin_gpu_scope(mCmdb, "fill");
    GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, shader, "_Pixels", pixels);
    GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, shader, push, sizeof push);
    GraphicsAPI::cmdb_dispatch(mCmdb, shader, 32, 32, 1, true);
    profiler.end_gpu_scope(mCmdb, scope);
    // The timings exist only once the GPU has run the commands, so this comes before end_frame.
    submit_and_wait();
    profiler.end_frame();
    ASSERT_EQ(profiler.last_gpu_scopes().size(), 1u);
    EXPECT_GT(profiler.last_gpu_scopes()[0].mEnd, profiler.last_gpu_scopes()[0].mBegin);
    expect_clean_log();

    // Recorded, then dropped by a reset without a submit: end_frame returns at once.
    profiler.end_gpu_scope(mCmdb, profiler.begin_gpu_scope(mCmdb, "dropped"));
    // Discards the recorded commands, so the scope's query will not be executed although the
    // profiler still holds its record.
    GraphicsAPI::reset_command_buffer(mCmdb);
    profiler.end_frame();
    // The dropped scope keeps its place in the results, with zero elapsed time and a logged
    // report.
    ASSERT_EQ(profiler.last_gpu_scopes().size(), 1u);
    EXPECT_EQ(profiler.last_gpu_scopes()[0].mElapsed, 0u);
    EXPECT_EQ(take_log(), std::vector<std::string>{assert_line("Vulkan API: The time query was not submitted; it reads as zero.")});

    profiler.release();
    GraphicsAPI::destroy_buffer(pixels);
    GraphicsAPI::destroy_compute_shader(shader);
}
