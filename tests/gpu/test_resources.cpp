// Buffers, constant buffers, textures and samplers on lavapipe: contents through the GPU and
// back, range checks, counters, and the creation rules that shape each object.
#include <gtest/gtest.h>

#include <unistd.h>

#include "gpu_test.h"

using namespace qel;
using qel::test::assert_line;
using qel::test::GpuTest;
using qel::test::pattern;

namespace {

// Shared base of these tests. Both helpers hand over a buffer that the test owns and must destroy
// before it ends, since several tests check that the device's memory and live-object counters
// return to zero.
class Resources : public GpuTest {
protected:
    // Sizes the buffer to exactly the given bytes, so that copies near its end can be checked, and
    // fills it from the CPU before any command is recorded.
    GraphicsBuffer* upload(const std::vector<uint8_t>& bytes) {
        GraphicsBuffer* buffer =
            GraphicsAPI::create_buffer(mDevice, bytes.size(), 0, EBufferType::Upload, EBufferFlags::None, "upload");
        GraphicsAPI::set_buffer_data(buffer, bytes.data(), bytes.size(), 0);
        return buffer;
    }
    // Comes back filled and unmapped. The unmap is needed because a buffer is mapped once at a
    // time, and a mapping left open would make the later read of the results fail.
    GraphicsBuffer* readback(uint64_t size) {
        GraphicsBuffer* buffer =
            GraphicsAPI::create_buffer(mDevice, size, 0, EBufferType::Readback, EBufferFlags::None, "readback");
        std::vector<uint8_t> fill(size, 0xEE);  // marks bytes no copy wrote
        void* data = GraphicsAPI::map_buffer(buffer);
        std::memcpy(data, fill.data(), size);
        GraphicsAPI::unmap_buffer(buffer);
        return buffer;
    }
};

}  // namespace

TEST_F(Resources, buffer_round_trip_through_a_gpu_buffer) {
    const uint64_t size = 100'000;
    auto bytes = pattern(size, 1);
    GraphicsBuffer* src = upload(bytes);
    GraphicsBuffer* gpu = GraphicsAPI::create_buffer(mDevice, size, 4, EBufferType::GPU, EBufferFlags::None, "gpu");
    GraphicsBuffer* dst = readback(size);
    // The counter adds up the requested sizes, not what the driver allocates: three buffers of
    // 100,000 bytes give exactly 300,000.
    EXPECT_EQ(GraphicsAPI::get_allocated_buffer_memory(mDevice), 3 * size);

    run([&](CommandBuffer* cmdb) {
        // The copy's barrier makes the first copy's writes visible to the second.
        GraphicsAPI::cmdb_copy_buffer(cmdb, src, 0, gpu, 0, size);
        GraphicsAPI::cmdb_copy_buffer(cmdb, gpu, 0, dst, 0, size);
    });
    EXPECT_EQ(read(dst, size), bytes);

    GraphicsAPI::destroy_buffer(src);
    GraphicsAPI::destroy_buffer(gpu);
    GraphicsAPI::destroy_buffer(dst);
    EXPECT_EQ(GraphicsAPI::get_allocated_buffer_memory(mDevice), 0u);
    EXPECT_TRUE(mLog.take().empty());
}

// A copy is shortened rather than refused: the bytes moved are the least of the size asked for,
// what the source holds past its offset and what the destination holds past its own. For offsets
// 60 and 44 with size 100 that is min(100, 64 - 60, 48 - 44) = 4.
TEST_F(Resources, copy_buffer_never_writes_past_either_buffer) {
    const uint64_t srcSize = 64, dstSize = 48;
    auto bytes = pattern(srcSize, 2);
    GraphicsBuffer* src = upload(bytes);
    struct Case {
        uint64_t mSrcOffset, mDstOffset, mSize;
        uint64_t mCopied;  // bytes that land at mDstOffset
        // True only where an offset lies at or past the end of its buffer. Shortening a copy and
        // asking for zero bytes are both silent.
        bool mReported;
    };
    // The size ~0ull asks for everything that fits. Adding an offset to it would wrap, so the
    // limit has to come from subtracting the offset from the buffer size, once the offset is known
    // to be inside.
    const Case cases[] = {
        {0, 0, ~0ull, 48, false},   // the whole smaller buffer
        {0, 0, 16, 16, false},
        {40, 0, ~0ull, 24, false},  // what the source holds past its offset
        {0, 40, ~0ull, 8, false},   // what the destination holds past its offset
        {60, 44, 100, 4, false},
        {0, 47, 1, 1, false},       // the last byte exactly
        {64, 0, 4, 0, true},        // offsets at or past the end copy nothing
        {0, 48, 4, 0, true},
        {0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        // A new destination for each case, so that bytes of an earlier copy cannot pass for bytes
        // of this one.
        GraphicsBuffer* dst = readback(dstSize);
        run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_copy_buffer(cmdb, src, c.mSrcOffset, dst, c.mDstOffset, c.mSize); });
        std::vector<uint8_t> expected(dstSize, 0xEE);
        for (uint64_t i = 0; i < c.mCopied; ++i) expected[c.mDstOffset + i] = bytes[c.mSrcOffset + i];
        EXPECT_EQ(read(dst, dstSize), expected) << c.mSrcOffset << " " << c.mDstOffset << " " << c.mSize;
        // Taking the lines also empties the log, so the count belongs to this case alone.
        auto lines = mLog.take();
        EXPECT_EQ(lines.size(), c.mReported ? 1u : 0u);
        GraphicsAPI::destroy_buffer(dst);
    }
    GraphicsAPI::destroy_buffer(src);
}

// Unlike the GPU copy above, a CPU write that does not fit is not shortened: it is refused whole,
// the contents stay as they were and one line is logged.
TEST_F(Resources, set_buffer_data_refuses_ranges_outside_the_buffer) {
    GraphicsBuffer* buffer = readback(32);
    const auto bytes = pattern(40, 3);
    struct Case {
        uint64_t mSize, mOffset;
        bool mAccepted;
    };
    // With an offset of 2^64 - 5 and 8 bytes the sum wraps round to 3, which a plain check of
    // offset + size against 32 would accept. Zero bytes at offset 32 are accepted because the end
    // itself is a valid start for an empty range.
    const Case cases[] = {
        {32, 0, true}, {8, 24, true}, {0, 32, true},  // up to the end exactly
        {33, 0, false}, {8, 25, false}, {1, 32, false}, {8, ~0ull - 4, false},  // the last one wraps
    };
    for (const Case& c : cases) {
        // The buffer is kept from case to case, so the expected bytes start from its current
        // contents and not from the 0xEE fill.
        std::vector<uint8_t> before = read(buffer, 32);
        GraphicsAPI::set_buffer_data(buffer, bytes.data(), c.mSize, c.mOffset);
        std::vector<uint8_t> expected = before;
        if (c.mAccepted) std::memcpy(expected.data() + c.mOffset, bytes.data(), c.mSize);
        EXPECT_EQ(read(buffer, 32), expected) << c.mSize << " at " << c.mOffset;
        auto lines = mLog.take();
        ASSERT_EQ(lines.size(), c.mAccepted ? 0u : 1u) << c.mSize << " at " << c.mOffset;
        if (!c.mAccepted) {
            EXPECT_NE(lines[0].find("set_buffer_data"), std::string::npos) << lines[0];
        }
    }
    GraphicsAPI::destroy_buffer(buffer);
}

// The refusal has to come from a check of the buffer type: lavapipe has a single memory type, so
// the memory itself could be mapped.
TEST_F(Resources, only_buffers_made_for_the_cpu_are_mapped) {
    for (EBufferType type : {EBufferType::GPU, EBufferType::AccelerationStorage}) {
        GraphicsBuffer* buffer = GraphicsAPI::create_buffer(mDevice, 64, 0, type, EBufferFlags::None, "gpu");
        EXPECT_EQ(GraphicsAPI::map_buffer(buffer), nullptr);
        EXPECT_TRUE(mLog.only(assert_line("Vulkan API: Only Upload and Readback buffers can be mapped.")));
        // The refused map left nothing to unmap: reported, and no vkUnmapMemory for the layer
        // to refuse.
        GraphicsAPI::unmap_buffer(buffer);
        EXPECT_TRUE(mLog.only(assert_line("Vulkan API: unmap_buffer of a buffer that is not mapped.")));
        uint32_t value = 7;
        // The message is the one map_buffer gives, as set_buffer_data reaches the memory through a
        // mapping. A refused map must end the write before the null pointer is used.
        GraphicsAPI::set_buffer_data(buffer, &value, 4, 0);
        EXPECT_TRUE(mLog.only(assert_line("Vulkan API: Only Upload and Readback buffers can be mapped.")));
        GraphicsAPI::destroy_buffer(buffer);
    }
}

// Memory is mapped once at a time: a second map, a write through set_buffer_data while mapped and
// a second unmap are reported and do nothing; the mapping itself stays usable.
TEST_F(Resources, a_buffer_is_mapped_once_at_a_time) {
    GraphicsBuffer* buffer = GraphicsAPI::create_buffer(mDevice, 64, 0, EBufferType::Upload, EBufferFlags::None, "up");
    auto* data = static_cast<uint8_t*>(GraphicsAPI::map_buffer(buffer));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(GraphicsAPI::map_buffer(buffer), nullptr);
    EXPECT_TRUE(mLog.only(assert_line("Vulkan API: The buffer is mapped already; unmap it first.")));
    uint32_t value = 7;
    GraphicsAPI::set_buffer_data(buffer, &value, 4, 0);
    EXPECT_TRUE(mLog.only(assert_line("Vulkan API: The buffer is mapped already; unmap it first.")));
    // Written through the first pointer after the refusals, so the 9 read back below shows that
    // the mapping survived them.
    data[0] = 9;
    GraphicsAPI::unmap_buffer(buffer);
    GraphicsAPI::unmap_buffer(buffer);
    EXPECT_TRUE(mLog.only(assert_line("Vulkan API: unmap_buffer of a buffer that is not mapped.")));
    EXPECT_EQ(read(buffer, 1)[0], 9);  // maps again after the unmap
    EXPECT_TRUE(mLog.take().empty());
    GraphicsAPI::destroy_buffer(buffer);
}

TEST_F(Resources, buffer_flags_shape_size_and_memory) {
    const uint32_t alignment = mDevice->mRayTracing.mShaderGroupBaseAlignment;
    // With an alignment of 0 the size checks below would pass without any padding, and so prove
    // nothing.
    ASSERT_GT(alignment, 0u);
    GraphicsBuffer* table =
        GraphicsAPI::create_buffer(mDevice, 100, 0, EBufferType::Upload, EBufferFlags::ShaderBindingTable, "sbt");
    // A table buffer grows by one whole alignment, enough to move the start of its 100 bytes up to
    // an aligned address wherever the memory lies. An alignment of 32 would give 132 bytes. The
    // memory counter includes this padding.
    EXPECT_EQ(table->mSize, 100u + alignment);
    EXPECT_EQ(GraphicsAPI::get_allocated_buffer_memory(mDevice), 100u + alignment);
    EXPECT_NE(vk_backend::get_buffer_device_address(table), 0u);

    GraphicsBuffer* input = GraphicsAPI::create_buffer(mDevice, 256, 12, EBufferType::GPU,
                                                       EBufferFlags::AccelerationBuildInput | EBufferFlags::Index,
                                                       "input");
    EXPECT_NE(vk_backend::get_buffer_device_address(input), 0u);
    EXPECT_EQ(input->mStride, 12u);

    GraphicsBuffer* shared =
        GraphicsAPI::create_buffer(mDevice, 1000, 0, EBufferType::GPU, EBufferFlags::Exportable, "shared");
    // At least 1000, not exactly: the driver may round an allocation up, and whoever imports the
    // memory needs the real size.
    EXPECT_GE(GraphicsAPI::get_buffer_allocation_size(shared), 1000u);
    int fd = GraphicsAPI::get_buffer_fd(shared);
    EXPECT_GE(fd, 0);
    int second = GraphicsAPI::get_buffer_fd(shared);  // every call gives a new descriptor
    EXPECT_GE(second, 0);
    EXPECT_NE(fd, second);
    // Each descriptor belongs to the caller, who has to close it; otherwise it stays open in the
    // process.
    if (fd >= 0) close(fd);
    if (second >= 0) close(second);

    EXPECT_EQ(GraphicsAPI::get_buffer_fd(input), -1);
    EXPECT_TRUE(mLog.only(assert_line("Vulkan API: Only Exportable buffers give a file descriptor.")));

    // Both exclusive flags: reported, and the buffer is exportable only.
    GraphicsBuffer* both = GraphicsAPI::create_buffer(mDevice, 64, 0, EBufferType::GPU,
                                                      EBufferFlags::Exportable | EBufferFlags::VideoBitstream, "both");
    EXPECT_TRUE(mLog.only(assert_line("Vulkan API: Exclusive graphics buffer flags specified.")));
    EXPECT_EQ(both->mFlags, EBufferFlags::Exportable);

    for (GraphicsBuffer* b : {table, input, shared, both}) GraphicsAPI::destroy_buffer(b);
    EXPECT_EQ(GraphicsAPI::get_allocated_buffer_memory(mDevice), 0u);
    EXPECT_EQ(mDevice->mLiveBuffers.load(), 0u);
}

TEST_F(Resources, constant_buffers) {
    // One byte: a 16-byte uniform buffer, size 1 recorded, the host copy kept off the device.
    ConstantBuffer* staged = GraphicsAPI::create_constant_buffer(mDevice, 1, EConstantBufferType::Staged);
    EXPECT_EQ(staged->mSize, 1u);
    // The uniform buffer is rounded up to 16 bytes while mSize keeps the 1 asked for; range checks
    // and uploads go by mSize.
    EXPECT_EQ(staged->mUniform->mSize, 16u);
    EXPECT_NE(staged->mHostCopy, nullptr);
    // The count is 1 and not 2: only the uniform buffer is a device buffer, the host copy is not
    // counted.
    EXPECT_EQ(mDevice->mLiveBuffers.load(), 1u);
    GraphicsAPI::destroy_constant_buffer(staged);
    EXPECT_EQ(mDevice->mLiveBuffers.load(), 0u);

    // The upload copies the recorded size of the bytes last set.
    ConstantBuffer* cb = GraphicsAPI::create_constant_buffer(mDevice, 20, EConstantBufferType::Staged);
    auto bytes = pattern(20, 4);
    // For the Staged kind this fills only the host copy; the uniform buffer changes once the
    // upload recorded next has run.
    GraphicsAPI::set_constant_buffer_data(cb, bytes.data(), 20);
    run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_upload_constant_buffer(cmdb, cb); });
    // The uniform buffer is device-local; lavapipe's one memory type lets the test look at it.
    uint8_t* uniform = nullptr;
    // Mapped with Vulkan directly, because map_buffer accepts only Upload and Readback buffers, so
    // the test has to unmap it the same way. The 32 bytes are 20 rounded up to a multiple of 16.
    ASSERT_EQ(vkMapMemory(mDevice->mDevice, cb->mUniform->mMemory, 0, 32, 0, reinterpret_cast<void**>(&uniform)),
              VK_SUCCESS);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), uniform));
    vkUnmapMemory(mDevice->mDevice, cb->mUniform->mMemory);

    // Writes beyond the recorded size, and CPU writes to device-only kinds, are refused.
    auto large = pattern(21, 5);
    // 21 bytes would fit the rounded-up uniform buffer but not the recorded 20, and the recorded
    // size is the limit.
    GraphicsAPI::set_constant_buffer_data(cb, large.data(), 21);
    EXPECT_TRUE(mLog.only(
        assert_line("Vulkan API: set_constant_buffer_data of 21 bytes into a constant buffer of 20 bytes.")));
    // The two device-only kinds are given by number, so this list has to follow the enum if its
    // values change.
    for (uint32_t kind : {0u, 2u}) {
        ConstantBuffer* gpuOnly = GraphicsAPI::create_constant_buffer(mDevice, 16, EConstantBufferType(kind));
        GraphicsAPI::set_constant_buffer_data(gpuOnly, bytes.data(), 16);
        EXPECT_TRUE(mLog.only(assert_line("Vulkan API: Cannot not set from CPU on this type of constant buffer.")));
        GraphicsAPI::destroy_constant_buffer(gpuOnly);
    }
    // HostVisible needs no command buffer: the bytes are in the uniform buffer as soon as the set
    // returns.
    ConstantBuffer* host = GraphicsAPI::create_constant_buffer(mDevice, 16, EConstantBufferType::HostVisible);
    GraphicsAPI::set_constant_buffer_data(host, bytes.data(), 16);
    EXPECT_EQ(read(host->mUniform, 16), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16));
    EXPECT_TRUE(mLog.take().empty());

    GraphicsAPI::destroy_constant_buffer(host);
    GraphicsAPI::destroy_constant_buffer(cb);
}

// Updates of one range recorded together, each read by a copy recorded after it and before the
// next update: every copy sees its own update's bytes, however far the upload ring has to grow
// (the first block holds 64 KiB; the updates below take several blocks, and one is larger than
// any block made before it). A second recording reuses the ring from its start.
TEST_F(Resources, updates_recorded_together_keep_their_own_bytes) {
    // The first three sizes add up to 60,020 bytes, within the first block of 65,536; 70,000 alone
    // does not fit it. The 8 after the 300,000 covers a small update that follows a huge one.
    const uint64_t sizes[] = {20, 30'000, 30'000, 70'000, 300'000, 8, 100'000};
    const uint64_t largest = 300'000;
    GraphicsBuffer* gpu = GraphicsAPI::create_buffer(mDevice, largest, 4, EBufferType::GPU, EBufferFlags::None, "gpu");
    const uint64_t count = sizeof sizes / sizeof sizes[0];
    // One slot of 300,000 bytes for each of the 7 updates, 2,100,000 bytes in all, so no copy
    // lands on another's result.
    GraphicsBuffer* dst = readback(largest * count);
    for (uint32_t recording = 0; recording < 2; ++recording) {
        std::vector<std::vector<uint8_t>> bytes;
        // The seeds are 0 to 6 in the first recording and 10 to 16 in the second, so bytes left
        // over from the first cannot pass for those of the second.
        for (uint64_t i = 0; i < count; ++i) bytes.push_back(pattern(sizes[i], uint32_t(10 * recording + i)));
        run([&](CommandBuffer* cmdb) {
            for (uint64_t i = 0; i < count; ++i) {
                // Each range ends at the last byte of the buffer: 20 bytes start at 299,980 and
                // 300,000 bytes at 0. All updates thus overlap, and one that runs too early or too
                // late would spoil the copy of another.
                GraphicsAPI::cmdb_update_buffer(cmdb, gpu, largest - sizes[i], bytes[i].data(), sizes[i]);
                GraphicsAPI::cmdb_copy_buffer(cmdb, gpu, largest - sizes[i], dst, i * largest, sizes[i]);
            }
        });
        const std::vector<uint8_t> out = read(dst, largest * count);
        for (uint64_t i = 0; i < count; ++i) {
            EXPECT_TRUE(std::equal(bytes[i].begin(), bytes[i].end(), out.begin() + i * largest))
                << "update " << i << " of recording " << recording;
        }
        EXPECT_TRUE(mLog.take().empty());
    }

    // Ranges outside the buffer and missing data are refused whole.
    const auto bytes = pattern(16, 7);
    struct Refused {
        uint64_t mOffset, mSize;
        const void* mSrc;
        const char* mLine;
    };
    // An empty range is still refused when its offset is past the end, as at 300,001, so the
    // offset is checked even if no byte would be written.
    const Refused refused[] = {
        {largest - 8, 16, bytes.data(), "Vulkan API: cmdb_update_buffer: bytes 299992 to 300008 are outside the buffer of 300000 bytes."},
        {largest + 1, 0, bytes.data(), "Vulkan API: cmdb_update_buffer: bytes 300001 to 300001 are outside the buffer of 300000 bytes."},
        {0, 16, nullptr, "Vulkan API: cmdb_update_buffer without a buffer or without data."},
    };
    for (const Refused& r : refused) {
        run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_update_buffer(cmdb, gpu, r.mOffset, r.mSrc, r.mSize); });
        EXPECT_TRUE(mLog.only(assert_line(r.mLine))) << r.mOffset;
    }
    GraphicsAPI::destroy_buffer(dst);
    GraphicsAPI::destroy_buffer(gpu);
}

// Every subresource of a texture: uploaded in one packed buffer, read back one by one.
class TextureRoundTrip : public Resources {
protected:
    // Only the offsets worked out here tell where each subresource lies, so the backend's packing
    // of the upload has to agree with them; an error in its order or sizes shows up as shifted
    // bytes.
    void check(ETextureType type, ETextureFormat format, uint32_t width, uint32_t height, uint32_t layers, uint32_t mips) {
        SCOPED_TRACE(::testing::Message() << "type " << uint32_t(type) << " format " << uint32_t(format));
        Texture* texture = GraphicsAPI::create_texture(mDevice, type, width, height, layers, mips, false, format, nullptr,
                                                       ETextureVideoFlags::None, "round trip");
        const VkFormat vkFormat = texture->mFormat;
        // Layer by layer, mip by mip, without gaps: the upload's layout.
        std::vector<uint64_t> offsets;
        uint64_t total = 0;
        for (uint32_t layer = 0; layer < layers; ++layer) {
            for (uint32_t mip = 0; mip < mips; ++mip) {
                // The offset is stored before the size is added. For 16 x 12 RGBA8 with 4 mips a
                // layer takes 768 + 192 + 48 + 8 = 1016 bytes, so layer 1 begins at 1016 and six
                // layers need 6096.
                offsets.push_back(total);
                // Halving can reach 0 before the last mip, but a mip is never smaller than 1: a
                // height of 7 gives 7, 3, 1 and then 1 instead of 0.
                total += vk_backend::packed_image_size(std::max(1u, width >> mip), std::max(1u, height >> mip), vkFormat);
            }
        }
        auto bytes = pattern(total, 6);
        GraphicsBuffer* src = upload(bytes);
        GraphicsBuffer* dst = readback(total);
        run([&](CommandBuffer* cmdb) {
            GraphicsAPI::cmdb_copy_buffer_to_texture(cmdb, src, 0, texture);
            for (uint32_t layer = 0; layer < layers; ++layer) {
                for (uint32_t mip = 0; mip < mips; ++mip) {
                    // layer * mips + mip is the position at which the loops above stored this
                    // offset: layer 2, mip 1 of 4 mips is entry 9.
                    GraphicsAPI::cmdb_copy_texture_subresource_to_buffer(cmdb, texture, layer, mip, dst,
                                                                         offsets[layer * mips + mip]);
                }
            }
        });
        // mLayout follows the recorded commands, and the last ones read from the texture. A stale
        // value would make the next barrier start from the wrong layout.
        EXPECT_EQ(texture->mLayout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        auto result = read(dst, total);
        for (uint32_t i = 0; i < offsets.size(); ++i) {
            uint64_t end = i + 1 < offsets.size() ? offsets[i + 1] : total;
            EXPECT_TRUE(std::equal(bytes.begin() + offsets[i], bytes.begin() + end, result.begin() + offsets[i]))
                << "layer " << i / mips << " mip " << i % mips;
        }
        // Only above zero, because the driver decides how much memory an image takes.
        EXPECT_GT(GraphicsAPI::get_allocated_texture_memory(mDevice), 0u);
        GraphicsAPI::destroy_texture(texture);
        GraphicsAPI::destroy_buffer(src);
        GraphicsAPI::destroy_buffer(dst);
        EXPECT_EQ(GraphicsAPI::get_allocated_texture_memory(mDevice), 0u);
        EXPECT_TRUE(mLog.take().empty());
    }
};

TEST_F(TextureRoundTrip, six_layers_four_mips_byte_for_byte) {
    // 16 x 12 ends at a 2 x 1 mip, the 8 x 8 cube at 1 x 1. The pattern may hold bits that are NaN
    // as half floats, which does no harm since these copies move bits and convert nothing.
    check(ETextureType::Tex2DArray, ETextureFormat::RGBA8_UNorm, 16, 12, 6, 4);
    check(ETextureType::Cube, ETextureFormat::RGBA16_Float, 8, 8, 6, 4);
}

TEST_F(TextureRoundTrip, formats_of_other_texel_sizes_and_block_formats) {
    // Texels of one byte and odd widths put the mips at 0, 91, 109 and 112, so padding the rows to
    // 4 bytes would shift everything after the first row.
    check(ETextureType::Tex2D, ETextureFormat::R8_UNorm, 13, 7, 1, 4);
    check(ETextureType::Tex2D, ETextureFormat::RGB32_Float, 5, 3, 1, 2);
    // Sizes count whole blocks, 8 bytes each for BC1: 15 + 6 + 2 blocks make 184 bytes. The last
    // mip is only 5 x 3 texels, yet it takes two full blocks.
    check(ETextureType::Tex2D, ETextureFormat::BC1_RGBA_UNorm, 20, 12, 1, 3);  // 5x3, 3x2, 2x1 blocks
    check(ETextureType::Tex2DArray, ETextureFormat::BC3_UNorm, 8, 8, 2, 2);
    check(ETextureType::Tex1DArray, ETextureFormat::R32_UInt, 32, 1, 3, 2);
}

TEST_F(Resources, nv12_round_trip_through_both_planes) {
    const uint32_t w = 32, h = 18;
    const uint64_t size = vk_backend::packed_image_size(w, h, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM);
    // A plane of one byte per pixel is followed by one of half the width and height with two bytes
    // per texel: 576 + 16 x 9 x 2 = 864 bytes.
    ASSERT_EQ(size, w * h * 3 / 2);
    Texture* frame = GraphicsAPI::create_texture(mDevice, ETextureType::Tex2D, w, h, 1, 1, false, ETextureFormat::NV12,
                                                 nullptr, ETextureVideoFlags::None, "frame");
    auto bytes = pattern(size, 7);
    GraphicsBuffer* src = upload(bytes);
    // The frame is read back to offset 16, so the first plane lands at 16 and the second at 592; a
    // plane that ignored the offset would fail the comparison.
    GraphicsBuffer* dst = readback(size + 16);
    run([&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_copy_buffer_to_texture_subresource(cmdb, src, 0, frame, 0, 0);
        GraphicsAPI::cmdb_copy_texture_subresource_to_buffer(cmdb, frame, 0, 0, dst, 16);
    });
    auto result = read(dst, size + 16);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), result.begin() + 16));
    EXPECT_EQ(result[0], 0xEE);
    GraphicsAPI::destroy_texture(frame);
    GraphicsAPI::destroy_buffer(src);
    GraphicsAPI::destroy_buffer(dst);
    EXPECT_TRUE(mLog.take().empty());
}

// Copies that involve a texture are refused whole when they do not fit, not shortened as between
// two buffers.
TEST_F(Resources, copies_between_buffers_and_textures_refuse_ranges_outside_either) {
    Texture* texture = GraphicsAPI::create_texture(mDevice, ETextureType::Tex2D, 8, 8, 1, 2, false,
                                                   ETextureFormat::RGBA8_UNorm, nullptr, ETextureVideoFlags::None, "t");
    GraphicsBuffer* small = readback(200);  // mip 0 needs 256 bytes, mip 1 64
    run([&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_copy_texture_subresource_to_buffer(cmdb, texture, 0, 0, small, 0);
        // 137 + 64 = 201, one byte too many, while 136 in the last copy gives exactly 200.
        GraphicsAPI::cmdb_copy_texture_subresource_to_buffer(cmdb, texture, 0, 1, small, 137);
        GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, texture, 0, small, 0);
        GraphicsAPI::cmdb_copy_buffer_to_texture(cmdb, small, 0, texture);  // needs 320 bytes
        GraphicsAPI::cmdb_copy_texture_subresource_to_buffer(cmdb, texture, 1, 0, small, 0);
        GraphicsAPI::cmdb_copy_texture_subresource_to_buffer(cmdb, texture, 0, 2, small, 0);
        GraphicsAPI::cmdb_copy_texture_subresource_to_buffer(cmdb, texture, 0, 1, small, 136);  // fits exactly
    });
    auto lines = mLog.take();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], assert_line("Vulkan API: cmdb_copy_texture_subresource_to_buffer: bytes 0 to 256 are outside the buffer of 200 bytes."));
    EXPECT_EQ(lines[1], assert_line("Vulkan API: cmdb_copy_texture_subresource_to_buffer: bytes 137 to 201 are outside the buffer of 200 bytes."));
    EXPECT_EQ(lines[4], assert_line("Vulkan API: cmdb_copy_texture_subresource_to_buffer: layer 1 mip 0 is outside the texture (1 layers, 2 mips)."));
    auto result = read(small, 200);
    // The bytes from 136 on are not compared, because no upload ever reached the texture and its
    // contents are undefined.
    EXPECT_EQ(std::count(result.begin(), result.begin() + 136, 0xEE), 136);  // only the last copy wrote
    GraphicsAPI::destroy_texture(texture);
    GraphicsAPI::destroy_buffer(small);
}

TEST_F(Resources, render_textures) {
    // Depth with several mips: one mip, a warning and no per-mip views.
    RenderTexture* depth = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, 64, 32, 1, 4,
                                                              ESampleCount::X1, false, ETextureFormat::D32_Float,
                                                              nullptr, "depth");
    EXPECT_TRUE(mLog.only("[WARNING][Vulkan API] A render texture creation was requested with 4 mips. The mip count is forced to 1."));
    EXPECT_EQ(depth->mMipCount, 1u);
    EXPECT_EQ(depth->mIsRenderTexture, 1u);
    EXPECT_NE(depth->mView, VK_NULL_HANDLE);
    for (VkImageView view : depth->mMipViews) EXPECT_EQ(view, VK_NULL_HANDLE);

    const float4 clear{0.25f, 0.5f, 0.75f, 1.0f};
    RenderTexture* colour = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, 64, 32, 1, 3,
                                                               ESampleCount::X1, true, ETextureFormat::RGBA8_UNorm,
                                                               &clear, "colour");
    EXPECT_EQ(colour->mClearColour.y, 0.5f);
    for (uint32_t mip = 0; mip < 3; ++mip) EXPECT_NE(colour->mMipViews[mip], VK_NULL_HANDLE);
    EXPECT_EQ(colour->mMipViews[3], VK_NULL_HANDLE);
    uint32_t w = 0, h = 0, d = 0;
    GraphicsAPI::get_render_texture_size(colour, &w, &h, &d);
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 32u);
    EXPECT_EQ(d, 1u);
    // Render textures share the live counter of plain textures.
    EXPECT_EQ(mDevice->mLiveTextures.load(), 2u);

    // Colour clears cover every mip; depth clears mip 0.
    GraphicsBuffer* out = readback(16 * 8 * 4);
    run([&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_clear_render_texture(cmdb, colour, &clear);
        GraphicsAPI::cmdb_clear_depth_texture(cmdb, depth, 0.5f);
        // Mip 2 of 64 x 32 is 16 x 8, which gives the 512 bytes of out. Reading a mip other than 0
        // shows that the clear went past the first.
        GraphicsAPI::cmdb_copy_texture_subresource_to_buffer(cmdb, colour, 0, 2, out, 0);
    });
    auto texels = read(out, 16 * 8 * 4);
    for (uint32_t i = 0; i < 16 * 8; ++i) {
        // A channel is stored as its value times 255, rounded: 0.25 gives 63.75 and so 64, 0.5
        // gives 127.5 and so 128, 0.75 gives 191.25 and so 191.
        ASSERT_EQ(texels[4 * i + 0], 64) << i;
        ASSERT_EQ(texels[4 * i + 1], 128) << i;
        ASSERT_EQ(texels[4 * i + 2], 191) << i;
        ASSERT_EQ(texels[4 * i + 3], 255) << i;
    }
    GraphicsAPI::destroy_render_texture(depth);
    GraphicsAPI::destroy_render_texture(colour);
    GraphicsAPI::destroy_buffer(out);
    EXPECT_EQ(mDevice->mLiveTextures.load(), 0u);
    EXPECT_TRUE(mLog.take().empty());
}

TEST_F(Resources, msaa_colour_resolve_and_the_refused_depth_average) {
    const float4 colour{1.0f, 0.0f, 0.5f, 1.0f};
    RenderTexture* msaa = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, 8, 8, 1, 1, ESampleCount::X4,
                                                             false, ETextureFormat::RGBA8_UNorm, nullptr, "msaa");
    RenderTexture* resolved = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, 8, 8, 1, 1,
                                                                 ESampleCount::X1, false, ETextureFormat::RGBA8_UNorm,
                                                                 nullptr, "resolved");
    GraphicsBuffer* out = readback(8 * 8 * 4);
    run([&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_clear_render_texture(cmdb, msaa, &colour);
        GraphicsAPI::cmdb_resolve_render_texture(cmdb, msaa, resolved, EResolveMode::Average);
        GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, resolved, 0, out, 0);
    });
    auto texels = read(out, 8 * 8 * 4);
    // All four samples hold the clear colour, so their average is that colour: 255, 0 and 127.5
    // rounded to 128.
    EXPECT_EQ(texels[0], 255);
    EXPECT_EQ(texels[1], 0);
    EXPECT_EQ(texels[2], 128);

    RenderTexture* depthMsaa = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, 8, 8, 1, 1,
                                                                  ESampleCount::X4, false, ETextureFormat::D32_Float,
                                                                  nullptr, "depth msaa");
    RenderTexture* depth = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, 8, 8, 1, 1, ESampleCount::X1,
                                                              false, ETextureFormat::D32_Float, nullptr, "depth");
    // The refusal has to come before any barrier, as a barrier would already change the tracked
    // layout checked below.
    run([&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_resolve_render_texture(cmdb, depthMsaa, depth, EResolveMode::Average);
    });
    EXPECT_TRUE(mLog.only(
        assert_line("Vulkan API::cmdb_resolve_render_texture EResolveMode::Average unsupported for depth.")));
    EXPECT_EQ(depth->mLayout, VK_IMAGE_LAYOUT_UNDEFINED);  // nothing recorded

    for (RenderTexture* t : {msaa, resolved, depthMsaa, depth}) GraphicsAPI::destroy_render_texture(t);
    GraphicsAPI::destroy_buffer(out);
}

// The enums are walked by number, 3 filters times 5 address modes, which makes 15 samplers. A
// value added to either enum is covered only once its limit here is raised.
TEST_F(Resources, samplers_of_every_filter_and_address_mode) {
    for (uint32_t filter = 0; filter < 3; ++filter) {
        for (uint32_t address = 0; address < 5; ++address) {
            SamplerDesc desc;
            desc.mFilter = ESamplerFilter(filter);
            desc.mAddressU = desc.mAddressV = desc.mAddressW = ESamplerAddressMode(address);
            desc.mMaxAnisotropy = 16;
            desc.mMaxLod = 12;
            // Opaque red is none of the border colours built into Vulkan, which are transparent
            // black, opaque black and opaque white. Creation still has to succeed without logging
            // anything.
            desc.mBorderColour = float4(1, 0, 0, 1);
            Sampler* sampler = GraphicsAPI::create_sampler(mDevice, &desc);
            EXPECT_NE(sampler->mSampler, VK_NULL_HANDLE);
            GraphicsAPI::destroy_sampler(sampler);
        }
    }
    EXPECT_EQ(mDevice->mLiveSamplers.load(), 0u);
    EXPECT_TRUE(mLog.take().empty());
}

TEST_F(Resources, texture_kinds_get_matching_images_and_views) {
    struct Case {
        ETextureType mType;
        // For Tex3D this is the depth, not a number of layers: such a texture has a layer count of
        // 1 however deep it is.
        uint32_t mLayers;
    };
    const Case cases[] = {
        {ETextureType::Tex1D, 1},      {ETextureType::Tex1DArray, 4}, {ETextureType::Tex2D, 1},
        {ETextureType::Tex2DArray, 3}, {ETextureType::Tex3D, 4},      {ETextureType::Cube, 6},
        {ETextureType::CubeArray, 12},
    };
    for (const Case& c : cases) {
        // Vulkan demands a height of 1 for one-dimensional images, arrays included.
        const uint32_t height = c.mType == ETextureType::Tex1D || c.mType == ETextureType::Tex1DArray ? 1 : 16;
        Texture* texture = GraphicsAPI::create_texture(mDevice, c.mType, 16, height, c.mLayers, 2, true,
                                                       ETextureFormat::RGBA16_Float, nullptr, ETextureVideoFlags::None,
                                                       "kind");
        EXPECT_EQ(vk_backend::texture_layer_count(texture), c.mType == ETextureType::Tex3D ? 1u : c.mLayers);
        GraphicsAPI::destroy_texture(texture);
    }
    EXPECT_TRUE(mLog.take().empty());
}

TEST_F(Resources, region_copy_with_a_row_length_and_the_refused_regions) {
    const uint32_t w = 8, h = 4;
    Texture* texture = GraphicsAPI::create_texture(mDevice, ETextureType::Tex2D, w, h, 1, 1, false,
                                                   ETextureFormat::R32_UInt, nullptr, ETextureVideoFlags::None, "t");
    std::vector<uint32_t> texels(w * h);
    // Each texel holds 1000 plus its index y * 8 + x, so a wrong value tells which texel was read
    // instead.
    for (uint32_t i = 0; i < w * h; ++i) texels[i] = 1000 + i;
    std::vector<uint8_t> bytes(texels.size() * 4);
    std::memcpy(bytes.data(), texels.data(), bytes.size());
    GraphicsBuffer* src = upload(bytes);
    GraphicsBuffer* dst = readback(64);
    const int2 offset{2, 1};
    const uint2 extent{3, 2};
    run([&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_copy_buffer_to_texture(cmdb, src, 0, texture);
        // Rows of 5 texels: the second row starts 20 bytes after the first.
        GraphicsAPI::cmdb_copy_texture_region_to_buffer(cmdb, texture, 0, &offset, &extent, dst, 4, 5);
    });
    auto result = read(dst, 64);
    auto texel = [&](uint32_t byteOffset) {
        uint32_t v;
        std::memcpy(&v, result.data() + byteOffset, 4);
        return v;
    };
    for (uint32_t y = 0; y < 2; ++y) {
        // Row y of the region begins at byte 4 + 20 * y, and its first texel is (2, 1 + y) of the
        // texture: byte 4 holds 1000 + 8 + 2 = 1010 and byte 24 holds 1018.
        for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(texel(4 + (y * 5 + x) * 4), 1000 + (1 + y) * w + 2 + x) << x << "," << y;
    }
    EXPECT_EQ(texel(4 + 3 * 4), 0xEEEEEEEEu);  // between the rows: untouched
    EXPECT_TRUE(mLog.take().empty());

    // Each region of 3 x 2 crosses a different edge of the 8 x 4 texture: the left one, the right
    // one as 6 + 3 = 9, and the bottom one as 3 + 2 = 5.
    const int2 outside[] = {{-1, 0}, {6, 0}, {0, 3}};
    run([&](CommandBuffer* cmdb) {
        for (const int2& o : outside) GraphicsAPI::cmdb_copy_texture_region_to_buffer(cmdb, texture, 0, &o, &extent, dst, 0, 0);
        // 3 x 2 texels tightly packed need 24 bytes: at 48 they would pass the end.
        GraphicsAPI::cmdb_copy_texture_region_to_buffer(cmdb, texture, 0, &offset, &extent, dst, 48, 0);
    });
    auto lines = mLog.take();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], assert_line("Vulkan API: cmdb_copy_texture_region_to_buffer: region (-1, 0) + (3, 2) is outside the texture (8 x 4)."));
    EXPECT_EQ(lines[3], assert_line("Vulkan API: cmdb_copy_texture_region_to_buffer: bytes 48 to 72 are outside the buffer of 64 bytes."));
    GraphicsAPI::destroy_texture(texture);
    GraphicsAPI::destroy_buffer(src);
    GraphicsAPI::destroy_buffer(dst);
}
