// Test environment of the tests that start a RenderingServer: a fresh memory system, the log,
// validation with its synchronization checks, and the StringCache the asset system needs; the
// server makes its own backend, device and shader library. Every test ends with no validation
// error and the leak check clean.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/gpu_test.h"
#include "gpu/graphics_api.h"
#include "renderer/readback_components.h"
#include "renderer/rendering_server.h"

namespace qel::test {

// The log's lines other than Info and Warning (taken).
inline std::vector<std::string> take_problems(GpuLogger& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.take())
        if (line.rfind("[INFO]", 0) != 0 && line.rfind("[WARNING]", 0) != 0) out.push_back(line);
    return out;
}

// GPU helpers on a server's device and queue, with a command buffer of the test's own.
struct ServerGpu {
    GraphicsDevice* device;
    CommandQueue* queue;
    CommandBuffer* cmdb;

    template <typename Fn>
    void run(Fn&& record) {
        test::run_on(queue, cmdb, record);
    }
    std::vector<uint8_t> map(GraphicsBuffer* buffer, uint64_t size) { return test::read_host_buffer(buffer, size); }
    void fill(GraphicsBuffer* buffer, uint8_t value, uint64_t size) {
        std::memset(GraphicsAPI::map_buffer(buffer), value, size);
        GraphicsAPI::unmap_buffer(buffer);
    }
    // A GPU buffer's bytes through one readback copy.
    std::vector<uint8_t> read_gpu(GraphicsBuffer* buffer, uint64_t size) {
        GraphicsBuffer* rb = GraphicsAPI::create_buffer(device, size, 4, EBufferType::Readback, EBufferFlags::None, "rb");
        run([&](CommandBuffer* c) { GraphicsAPI::cmdb_copy_buffer(c, buffer, 0, rb, 0, size); });
        std::vector<uint8_t> bytes = map(rb, size);
        GraphicsAPI::destroy_buffer(rb);
        return bytes;
    }
};

// A started RenderingServer of the given maximum size whose readback copies the whole colour
// target, made from `allocator`; stop_server shuts it down and frees it.
inline RenderingServer* start_readback_server(Allocator& allocator, uint32_t width, uint32_t height) {
    RenderingServer* server = allocator_new<RenderingServer>(allocator, allocator);
    if (!server->startup({width, height, QEL_ASSETS_DIR, uint8_t(ERenderingServerComponent::Readback), 0, 0})) {
        ADD_FAILURE() << "the rendering server did not start";
        return server;
    }
    server->readback()->set_mode(uint8_t(EReadbackMode::FullTexture));
    return server;
}
inline void stop_server(Allocator& allocator, RenderingServer*& server) {
    if (server == nullptr) return;
    server->shutdown();
    allocator_delete(allocator, server);
    server = nullptr;
}

class ServerTest : public ModuleRuntimeTest {
protected:
    void SetUp() override {
        ModuleRuntimeTest::SetUp();
        Singleton<StringCache>::create(heap());
    }
    void TearDown() override {
        Singleton<StringCache>::destroy();
        ModuleRuntimeTest::TearDown();
    }
    static Allocator& heap() { return *memory_globals::default_allocator(); }
    std::vector<std::string> problems() { return take_problems(mLog); }

    MemoryScope mMemory;  // outlives everything the test makes
};

}  // namespace qel::test
