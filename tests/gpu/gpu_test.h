// Test support for the GPU backend.
//
// GpuLogger records log lines like CaptureLogger and keeps every error of the Vulkan
// validation layer apart, where take() cannot clear it. GpuTest opens a device on lavapipe with
// the validation layer and its synchronization checks on (the engine's own messenger reports
// into the logger), gives each test a fresh memory system, and fails the test on any validation
// error, hazards included, or on engine memory left allocated after the device is gone.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory_globals.h"
#include "gpu/graphics_api.h"
#include "gpu/vk_backend.h"
#include "gpu/vk_command_buffer.h"
#include "gpu/vk_device.h"
#include "gpu/vk_resources.h"
#include "support/capture_logger.h"

namespace qel::test {

inline constexpr const char* kValidationCategory = "VulkanDebugLayer";

class GpuLogger final : public Logger {
public:
    GpuLogger() {
        mPrevious = log_globals::get_logger();
        set_level_flags(ELogLevel::Info | ELogLevel::Warning | ELogLevel::Error);
        log_globals::override_logger(this);
    }
    ~GpuLogger() override { log_globals::override_logger(mPrevious); }

    void log(ELogLevel level, const char* category, const char* format, ...) override QEL_PRINTF_FORMAT(4, 5) {
        if (!enabled(level)) return;
        char text[4096];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::string line = std::string("[") + log_level_name(level) + "][" + category + "] " + text;
        if (std::strcmp(category, kValidationCategory) == 0) {
            // The layer's own chatter stays out of the lines the tests compare.
            if (level == ELogLevel::Error) mValidationErrors.push_back(line);
            return;
        }
        mLines.push_back(line);
    }

    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(mLines);
        return out;
    }
    // True when exactly one line was recorded and it equals `line`.
    bool only(const std::string& line) {
        auto lines = take();
        return lines.size() == 1 && lines[0] == line;
    }
    std::vector<std::string> take_validation_errors() {
        std::vector<std::string> out;
        out.swap(mValidationErrors);
        return out;
    }

private:
    Logger* mPrevious = nullptr;
    std::vector<std::string> mLines;
    std::vector<std::string> mValidationErrors;
};

inline constexpr const char* kSynchronizationValidation = "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT";

// Adds the synchronization checks to the layer's enables (a ':' list that the layer reads when an
// instance is made), whatever the caller's environment holds: every device a GPU test opens
// afterwards reports hazards as validation errors.
inline void enable_synchronization_validation() {
    // Never unloaded, so that the leak check at exit can tell the layer's own allocations apart
    // (tests/support/gpu_sanitizer_options.cpp).
    static void* const layer = dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
    (void)layer;
    const char* current = std::getenv("VK_LAYER_ENABLES");
    std::string enables = current != nullptr ? current : "";
    if (enables.find(kSynchronizationValidation) != std::string::npos) return;
    if (!enables.empty()) enables += ':';
    enables += kSynchronizationValidation;
    setenv("VK_LAYER_ENABLES", enables.c_str(), 1);
}

// A fresh memory system for one test: the engine's allocations are checked for leaks at the end.
class MemoryScope {
public:
    MemoryScope() {
        memory_globals::init(ESystemAllocatorType::Track);
        memory_globals::register_thread();
    }
    ~MemoryScope() {
        memory_globals::unregister_thread();
        EXPECT_TRUE(memory_globals::no_leaks()) << memory_globals::allocated_bytes() << " bytes still allocated";
        memory_globals::shutdown();
    }
};

// Records `record` into `cmdb` between a reset and a close, submits it on `queue` and waits.
template <typename Fn>
void run_on(CommandQueue* queue, CommandBuffer* cmdb, Fn&& record) {
    GraphicsAPI::reset_command_buffer(cmdb);
    record(cmdb);
    GraphicsAPI::close_command_buffer(cmdb);
    GraphicsAPI::submit_command_buffer(queue, cmdb);
    GraphicsAPI::wait_command_queue(queue);
}

// The bytes of a host-visible buffer.
inline std::vector<uint8_t> read_host_buffer(GraphicsBuffer* buffer, uint64_t size) {
    std::vector<uint8_t> bytes(size);
    void* data = GraphicsAPI::map_buffer(buffer);
    if (data != nullptr) std::memcpy(bytes.data(), data, size);
    GraphicsAPI::unmap_buffer(buffer);
    return bytes;
}

// Device, graphics queue 0 and one graphics command buffer, with validation and its
// synchronization checks on.
class GpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Headless: with a display GLFW would add the window-system extensions. The window tests
        // keep theirs.
        if (mHeadless) {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
        }
        enable_synchronization_validation();
        ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsAPI::Vulkan));
        GraphicsAPI::enable_validation_layer();
        mDevice = GraphicsAPI::create_device(EDeviceSelection::Best, 0);
        ASSERT_NE(mDevice, nullptr);
        mQueue = GraphicsAPI::get_command_queue(mDevice, EQueueType::Graphics, 0);
        mCmdb = GraphicsAPI::create_command_buffer(mDevice, EQueueType::Graphics);
    }

    void TearDown() override {
        if (mCmdb != nullptr) GraphicsAPI::destroy_command_buffer(mCmdb);
        if (mDevice != nullptr) GraphicsAPI::destroy_device(mDevice);
        GraphicsAPI::unset_backend();
        for (const std::string& error : mLog.take_validation_errors()) ADD_FAILURE() << error;
    }

    // Records `record` into the command buffer between a reset and a close, submits and waits.
    template <typename Fn>
    void run(Fn&& record) {
        run_on(mQueue, mCmdb, record);
    }

    // The bytes of a host-visible buffer.
    std::vector<uint8_t> read(GraphicsBuffer* buffer, uint64_t size) { return read_host_buffer(buffer, size); }

    bool mHeadless = true;  // set by fixtures that open windows, before SetUp
    MemoryScope mMemory;    // first in, last out: outlives everything the test makes
    GpuLogger mLog;
    GraphicsDevice* mDevice = nullptr;
    CommandQueue* mQueue = nullptr;
    CommandBuffer* mCmdb = nullptr;
};

// The fixture of a module's engine-state tests, whose start-up opens its own device: headless,
// the validation layer with its synchronization checks, every validation error a failure.
class ModuleRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        enable_synchronization_validation();
        // Before any backend is set: the switch itself, not the table's front.
        vk_backend::enable_validation_layer();
    }
    void TearDown() override {
        for (const std::string& error : mLog.take_validation_errors()) ADD_FAILURE() << error;
    }

    GpuLogger mLog;
};

// Bytes 0, 1, 2 ... seeded, so that neighbouring ranges never hold the same pattern.
inline std::vector<uint8_t> pattern(uint64_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    for (uint64_t i = 0; i < size; ++i) bytes[i] = uint8_t((i * 131u + seed * 29u + (i >> 8)) & 0xFF);
    return bytes;
}

}  // namespace qel::test
