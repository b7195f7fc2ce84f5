// The barrier model under the validation layer's synchronization checks, which every GPU test
// runs with (gpu_test.h): sequences that chain transfers, clears and copies through one
// resource record no hazard, and a barrier left out on purpose is caught.
#include <gtest/gtest.h>

#include "gpu_test.h"

using namespace qel;
using qel::test::GpuTest;
using qel::test::pattern;

namespace {

constexpr uint32_t kSide = 16;
constexpr uint64_t kTextureBytes = kSide * kSide * 4;

class Synchronization : public GpuTest {
protected:
    void TearDown() override {
        for (Texture* t : mTextures) GraphicsAPI::destroy_texture(t);
        for (RenderTexture* t : mRenderTextures) GraphicsAPI::destroy_render_texture(t);
        for (GraphicsBuffer* b : mBuffers) GraphicsAPI::destroy_buffer(b);
        GpuTest::TearDown();
    }
    Texture* texture() {
        Texture* t = GraphicsAPI::create_texture(mDevice, ETextureType::Tex2D, kSide, kSide, 1, 1, false,
                                                 ETextureFormat::RGBA8_UNorm, nullptr, ETextureVideoFlags::None, "t");
        mTextures.push_back(t);
        return t;
    }
    RenderTexture* render_texture(ETextureFormat format) {
        RenderTexture* t = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, kSide, kSide, 1, 1,
                                                              ESampleCount::X1, false, format, nullptr, "rt");
        mRenderTextures.push_back(t);
        return t;
    }
    GraphicsBuffer* buffer(EBufferType type, const std::vector<uint8_t>* bytes = nullptr, const char* name = "b") {
        GraphicsBuffer* b = GraphicsAPI::create_buffer(mDevice, kTextureBytes, 0, type, EBufferFlags::None, name);
        if (bytes != nullptr) GraphicsAPI::set_buffer_data(b, bytes->data(), bytes->size(), 0);
        mBuffers.push_back(b);
        return b;
    }
    std::vector<Texture*> mTextures;
    std::vector<RenderTexture*> mRenderTextures;
    std::vector<GraphicsBuffer*> mBuffers;
};

}  // namespace

// Upload, texture to GPU buffer, GPU buffer to readback, upload again: the read of the texture
// finishes before the second upload overwrites it, and the GPU buffer's copy is visible to the
// copy that reads it.
TEST_F(Synchronization, upload_readback_and_upload_again_through_one_texture) {
    const auto first = pattern(kTextureBytes, 1);
    const auto second = pattern(kTextureBytes, 2);
    GraphicsBuffer* upload1 = buffer(EBufferType::Upload, &first);
    GraphicsBuffer* upload2 = buffer(EBufferType::Upload, &second);
    GraphicsBuffer* gpu = buffer(EBufferType::GPU);
    GraphicsBuffer* readback = buffer(EBufferType::Readback);
    Texture* t = texture();
    run([&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_copy_buffer_to_texture(cmdb, upload1, 0, t);
        GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, t, 0, gpu, 0);
        GraphicsAPI::cmdb_copy_buffer(cmdb, gpu, 0, readback, 0, kTextureBytes);
        GraphicsAPI::cmdb_copy_buffer_to_texture(cmdb, upload2, 0, t);
    });
    EXPECT_EQ(read(readback, kTextureBytes), first);
}

// A second write in the layout a texture already has waits for the first: two depth clears,
// two colour clears, a copy into a texture twice, each followed by a read of the result.
TEST_F(Synchronization, writes_in_the_same_layout_wait_for_each_other) {
    RenderTexture* depth = render_texture(ETextureFormat::D32_Float);
    RenderTexture* colour = render_texture(ETextureFormat::RGBA8_UNorm);
    Texture* source = texture();
    Texture* copy = texture();
    const auto bytes = pattern(kTextureBytes, 3);
    GraphicsBuffer* upload = buffer(EBufferType::Upload, &bytes);
    GraphicsBuffer* colourOut = buffer(EBufferType::Readback);
    GraphicsBuffer* copyOut = buffer(EBufferType::Readback);
    const float4 grey(0.5f, 0.5f, 0.5f, 1.0f), white(1, 1, 1, 1);
    run([&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_clear_depth_texture(cmdb, depth, 1.0f);
        GraphicsAPI::cmdb_clear_depth_stencil_texture(cmdb, depth, 0.5f, 0);
        GraphicsAPI::cmdb_clear_render_texture(cmdb, colour, &grey);
        GraphicsAPI::cmdb_clear_render_texture(cmdb, colour, &white);
        GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, colour, 0, colourOut, 0);
        GraphicsAPI::cmdb_copy_buffer_to_texture(cmdb, upload, 0, source);
        GraphicsAPI::cmdb_copy_texture(cmdb, source, copy);
        GraphicsAPI::cmdb_copy_texture(cmdb, source, copy);
        GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, copy, 0, copyOut, 0);
    });
    EXPECT_EQ(read(colourOut, kTextureBytes), std::vector<uint8_t>(kTextureBytes, 0xFF));
    EXPECT_EQ(read(copyOut, kTextureBytes), bytes);
}

// A buffer that a copy reads is overwritten only after that read: the copy out of a GPU buffer,
// then a new upload into it, then the copy out again.
TEST_F(Synchronization, a_buffer_is_overwritten_only_after_the_copy_that_reads_it) {
    const auto first = pattern(kTextureBytes, 4);
    const auto second = pattern(kTextureBytes, 5);
    GraphicsBuffer* upload1 = buffer(EBufferType::Upload, &first);
    GraphicsBuffer* upload2 = buffer(EBufferType::Upload, &second);
    GraphicsBuffer* gpu = buffer(EBufferType::GPU);
    GraphicsBuffer* out1 = buffer(EBufferType::Readback);
    GraphicsBuffer* out2 = buffer(EBufferType::Readback);
    Texture* t = texture();
    run([&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_copy_buffer(cmdb, upload1, 0, gpu, 0, kTextureBytes);
        GraphicsAPI::cmdb_copy_buffer_to_texture(cmdb, gpu, 0, t);
        GraphicsAPI::cmdb_copy_buffer(cmdb, gpu, 0, out1, 0, kTextureBytes);
        GraphicsAPI::cmdb_copy_buffer(cmdb, upload2, 0, gpu, 0, kTextureBytes);
        GraphicsAPI::cmdb_copy_buffer(cmdb, gpu, 0, out2, 0, kTextureBytes);
    });
    EXPECT_EQ(read(out1, kTextureBytes), first);
    EXPECT_EQ(read(out2, kTextureBytes), second);
}

// The net under every GPU test: a barrier dropped on purpose between a copy and the copy that
// reads its result is reported as a hazard, naming the buffer by its engine name.
TEST_F(Synchronization, a_missing_barrier_is_reported_as_a_hazard) {
    const auto bytes = pattern(kTextureBytes, 6);
    GraphicsBuffer* upload = buffer(EBufferType::Upload, &bytes);
    GraphicsBuffer* gpu = buffer(EBufferType::GPU, nullptr, "the-copied-buffer");
    GraphicsBuffer* out = buffer(EBufferType::Readback);
    run([&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_copy_buffer(cmdb, upload, 0, gpu, 0, kTextureBytes);
        cmdb->drop_barriers();  // the barrier that makes the copy visible to the next one
        GraphicsAPI::cmdb_copy_buffer(cmdb, gpu, 0, out, 0, kTextureBytes);
    });
    auto errors = mLog.take_validation_errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("SYNC-HAZARD-READ-AFTER-WRITE"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("the-copied-buffer"), std::string::npos) << errors[0];  // the engine's name
}
