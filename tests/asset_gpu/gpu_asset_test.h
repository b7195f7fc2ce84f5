// Test environment of the GPU asset tests: the GPU test fixture (lavapipe with validation, a
// fresh memory system, leak check at the end) plus the StringCache, the shipped shader library
// as the ShaderLibrary singleton and, unless a test says otherwise, the asset system started
// with the device and the build's assets directory (shaders and noise tables).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "asset_system/db/asset_system.h"
#include "asset_system/db/texture_processor.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/gpu_test.h"
#include "gpu/shader_library.h"

namespace qel::test {

class GpuAssetTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        if (HasFatalFailure()) return;
        Singleton<StringCache>::create(heap());
        Singleton<ShaderLibrary>::create(heap());
        Singleton<ShaderLibrary>::get()->set_resources_path(QEL_ASSETS_DIR);
        Singleton<ShaderLibrary>::get()->load();
        if (start_with_system()) startup_asset_system(heap(), QEL_ASSETS_DIR, mDevice, nullptr);
        mLog.take();
    }
    void TearDown() override {
        if (Singleton<AssetDB>::exists()) shutdown_asset_system();
        if (Singleton<ShaderLibrary>::exists()) Singleton<ShaderLibrary>::destroy();
        if (Singleton<StringCache>::exists()) Singleton<StringCache>::destroy();
        GpuTest::TearDown();
    }
    virtual bool start_with_system() const { return true; }

    static Allocator& heap() { return *memory_globals::default_allocator(); }
    static AssetDB& db() { return *Singleton<AssetDB>::get(); }
    static TextureProcessor& processor() { return *Singleton<TextureProcessor>::get(); }

    // Log lines other than Info.
    std::vector<std::string> problems() {
        std::vector<std::string> out;
        for (const std::string& line : mLog.take()) {
            if (line.rfind("[INFO]", 0) != 0) out.push_back(line);
        }
        return out;
    }
    // Whether some logged line (taken) contains `text`.
    bool logged(const std::vector<std::string>& lines, const std::string& text) {
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Validation errors so far (they also fail the test at its end).
    size_t validation_errors_so_far() {
        std::vector<std::string> errors = mLog.take_validation_errors();
        for (const std::string& error : errors) ADD_FAILURE() << error;
        return errors.size();
    }

    // A GPU buffer's bytes through a readback copy (one submission).
    std::vector<uint8_t> read_gpu_buffer(GraphicsBuffer* buffer, uint64_t size) {
        GraphicsBuffer* readback =
            GraphicsAPI::create_buffer(mDevice, size, 4, EBufferType::Readback, EBufferFlags::None, "readback");
        run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_copy_buffer(cmdb, buffer, 0, readback, 0, size); });
        std::vector<uint8_t> bytes = read(readback, size);
        GraphicsAPI::destroy_buffer(readback);
        return bytes;
    }
};

}  // namespace qel::test
