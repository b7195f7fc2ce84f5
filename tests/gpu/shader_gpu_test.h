// GpuTest with the test shader library loaded, and the helpers the pipeline tests share: a
// recording that is always open (submit_and_wait closes, submits, waits and reopens it) and
// readbacks of GPU buffers and textures.
#pragma once

#include "gpu/shader_library.h"
#include "gpu_test.h"
#include "support/test_shaders.h"

namespace qel::test {

class ShaderGpuTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        if (HasFatalFailure()) return;
        Allocator& allocator = *memory_globals::default_allocator();
        mLibrary = allocator_new<ShaderLibrary>(allocator, allocator);
        mLibrary->set_resources_path(QEL_TEST_SHADER_DIR);
        mLibrary->load();
        GraphicsAPI::reset_command_buffer(mCmdb);
    }
    void TearDown() override {
        for (GraphicsBuffer* b : mTemporaries) GraphicsAPI::destroy_buffer(b);
        if (mLibrary != nullptr) allocator_delete(*memory_globals::default_allocator(), mLibrary);
        GpuTest::TearDown();
    }

    ShaderLibrary& library() { return *mLibrary; }
    const CompiledShader* program(uint32_t index) { return mLibrary->get_shader(index); }
    bool ray_tracing() const { return GraphicsAPI::has_device_features(mDevice, EDeviceFeature::RayTracing); }

    void submit_and_wait() {
        GraphicsAPI::close_command_buffer(mCmdb);
        GraphicsAPI::submit_command_buffer(mQueue, mCmdb);
        GraphicsAPI::wait_command_queue(mQueue);
        GraphicsAPI::reset_command_buffer(mCmdb);
    }

    // The log lines so far without the Info ones.
    std::vector<std::string> take_log() {
        std::vector<std::string> rest;
        for (const std::string& line : mLog.take()) {
            if (line.rfind("[INFO]", 0) != 0) rest.push_back(line);
        }
        return rest;
    }
    void expect_clean_log() { EXPECT_EQ(take_log(), std::vector<std::string>{}); }

    // A host-visible buffer holding `data`, destroyed with the test.
    GraphicsBuffer* upload_buffer(const void* data, uint64_t size, EBufferFlags flags = EBufferFlags::None) {
        GraphicsBuffer* buffer = GraphicsAPI::create_buffer(mDevice, size, 4, EBufferType::Upload, flags, "test data");
        GraphicsAPI::set_buffer_data(buffer, data, size, 0);
        mTemporaries.push_back(buffer);
        return buffer;
    }

    // Makes what shaders and attachments wrote visible to the copies after them.
    void writes_to_transfers() {
        VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        barrier.srcAccessMask = VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
        barrier.dstStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
        barrier.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
        mCmdb->queue_memory_barrier(barrier);
    }

    // A GPU buffer's first `count` values, through a readback copy; submits the recording.
    template <typename T>
    std::vector<T> read_gpu(GraphicsBuffer* buffer, uint32_t count) {
        GraphicsBuffer* readback = GraphicsAPI::create_buffer(mDevice, uint64_t(count) * sizeof(T), 4,
                                                              EBufferType::Readback, EBufferFlags::None, "readback");
        writes_to_transfers();
        GraphicsAPI::cmdb_copy_buffer(mCmdb, buffer, 0, readback, 0, uint64_t(count) * sizeof(T));
        submit_and_wait();
        std::vector<T> out(count);
        const std::vector<uint8_t> bytes = read(readback, uint64_t(count) * sizeof(T));
        std::memcpy(out.data(), bytes.data(), bytes.size());
        GraphicsAPI::destroy_buffer(readback);
        return out;
    }

    // Mip 0 of a texture, tightly packed, `texelBytes` per texel; submits the recording.
    std::vector<uint8_t> read_texture(Texture* texture, uint32_t texelBytes) {
        const uint64_t size = uint64_t(texture->mWidth) * texture->mHeight * texelBytes;
        GraphicsBuffer* readback =
            GraphicsAPI::create_buffer(mDevice, size, 4, EBufferType::Readback, EBufferFlags::None, "readback");
        writes_to_transfers();
        GraphicsAPI::cmdb_copy_texture_to_buffer(mCmdb, texture, 0, readback, 0);
        submit_and_wait();
        std::vector<uint8_t> bytes = read(readback, size);
        GraphicsAPI::destroy_buffer(readback);
        return bytes;
    }

    ShaderLibrary* mLibrary = nullptr;
    std::vector<GraphicsBuffer*> mTemporaries;
};

#ifdef QEL_ASSETS_DIR
// ShaderGpuTest with the engine's shipped library loaded as well, for the engine's programs.
class EngineProgramTest : public ShaderGpuTest {
protected:
    void SetUp() override {
        ShaderGpuTest::SetUp();
        if (HasFatalFailure()) return;
        Allocator& allocator = *memory_globals::default_allocator();
        mEngine = allocator_new<ShaderLibrary>(allocator, allocator);
        mEngine->set_resources_path(QEL_ASSETS_DIR);
        mEngine->load();
    }
    void TearDown() override {
        if (mEngine != nullptr) allocator_delete(*memory_globals::default_allocator(), mEngine);
        ShaderGpuTest::TearDown();
    }

    const CompiledShader* engine(uint32_t index) { return mEngine->get_shader(index); }

    ShaderLibrary* mEngine = nullptr;
};
#endif

}  // namespace qel::test
