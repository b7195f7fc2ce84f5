// A fixture for tests that record and run GPU work on lavapipe: the memory system, the Vulkan
// backend, a device, one graphics command buffer and its queue, and the test shader library.
// Every Vulkan validation error fails the test (the layer's warnings are about the environment:
// the layer forced on by the test environment, extensions it does not know); other log lines
// are the test's to check (take_log()).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/graphics_api.h"
#include "support/capture_logger.h"
#include "support/test_shaders.h"

namespace qel::test {

class LavapipeDevice : public TestShaderLibraryFixture {
protected:
    void SetUp() override {
        TestShaderLibraryFixture::SetUp();
        mLog = new CaptureLogger();
        ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsAPI::Vulkan));
        GraphicsAPI::enable_validation_layer();
        mDevice = GraphicsAPI::create_device(EDeviceSelection::Best, 0);
        ASSERT_NE(mDevice, nullptr);
        mQueue = GraphicsAPI::get_command_queue(mDevice, EQueueType::Graphics, 0);
        mCmdb = GraphicsAPI::create_command_buffer(mDevice, EQueueType::Graphics);
        GraphicsAPI::reset_command_buffer(mCmdb);
        expect_clean_log();
    }
    void TearDown() override {
        if (mDevice != nullptr) {
            GraphicsAPI::destroy_command_buffer(mCmdb);
            GraphicsAPI::destroy_device(mDevice);
        }
        GraphicsAPI::unset_backend();
        expect_no_validation_messages(mLog->take());
        delete mLog;
        TestShaderLibraryFixture::TearDown();
    }

    bool ray_tracing() const { return GraphicsAPI::has_device_features(mDevice, EDeviceFeature::RayTracing); }

    // Closes, submits and waits for the recording, then starts the next one.
    void submit_and_wait() {
        GraphicsAPI::close_command_buffer(mCmdb);
        GraphicsAPI::submit_command_buffer(mQueue, mCmdb);
        GraphicsAPI::wait_command_queue(mQueue);
        GraphicsAPI::reset_command_buffer(mCmdb);
    }

    GraphicsBuffer* upload_buffer(const void* data, uint64_t size, EBufferType type = EBufferType::Upload,
                                  EBufferFlags flags = EBufferFlags::None) {
        GraphicsBuffer* buffer = GraphicsAPI::create_buffer(mDevice, size, 4, type, flags, "test data");
        GraphicsAPI::set_buffer_data(buffer, data, size, 0);
        return buffer;
    }

    // The bytes of a host-visible buffer.
    template <typename T>
    std::vector<T> read_buffer(GraphicsBuffer* buffer, uint32_t count) {
        std::vector<T> out(count);
        void* mapped = GraphicsAPI::map_buffer(buffer);
        if (mapped != nullptr) {
            std::memcpy(out.data(), mapped, count * sizeof(T));
            GraphicsAPI::unmap_buffer(buffer);
        }
        return out;
    }

    // The log lines so far, without the validation messages (which fail the test).
    std::vector<std::string> take_log() {
        std::vector<std::string> lines = mLog->take();
        expect_no_validation_messages(lines);
        std::vector<std::string> rest;
        for (const std::string& line : lines) {
            if (line.find("[VulkanDebugLayer]") == std::string::npos && line.rfind("[INFO]", 0) != 0) rest.push_back(line);
        }
        return rest;
    }
    void expect_clean_log() { EXPECT_EQ(take_log(), std::vector<std::string>{}); }

    GraphicsDevice* mDevice = nullptr;
    CommandQueue* mQueue = nullptr;
    CommandBuffer* mCmdb = nullptr;

private:
    static void expect_no_validation_messages(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            const bool validation = line.find("[VulkanDebugLayer]") != std::string::npos;
            EXPECT_FALSE(validation && line.rfind("[ERROR]", 0) == 0) << line;
        }
    }

    CaptureLogger* mLog = nullptr;
};

}  // namespace qel::test
