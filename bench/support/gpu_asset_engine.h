// The engine of the GPU asset and renderer benchmarks: one device with its graphics queue and a
// command buffer, the StringCache, the shipped shader library and the asset system started with
// the build's assets directory (shaders and noise tables).
#pragma once

#include "asset_system/db/asset_system.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"

namespace qel::bench {

struct GpuAssetEngine {
    GraphicsDevice* mDevice = nullptr;
    CommandQueue* mQueue = nullptr;
    CommandBuffer* mCmdb = nullptr;

    void open() {
        Allocator& heap = *memory_globals::default_allocator();
        GraphicsAPI::set_backend(EGraphicsAPI::Vulkan);
        mDevice = GraphicsAPI::create_device(EDeviceSelection::Best, 0);
        mQueue = GraphicsAPI::get_command_queue(mDevice, EQueueType::Graphics, 0);
        mCmdb = GraphicsAPI::create_command_buffer(mDevice, EQueueType::Graphics);
        Singleton<StringCache>::create(heap);
        Singleton<ShaderLibrary>::create(heap);
        Singleton<ShaderLibrary>::get()->set_resources_path(QEL_ASSETS_DIR);
        Singleton<ShaderLibrary>::get()->load();
        startup_asset_system(heap, QEL_ASSETS_DIR, mDevice, nullptr);
    }
    void close() {
        shutdown_asset_system();
        Singleton<ShaderLibrary>::destroy();
        Singleton<StringCache>::destroy();
        GraphicsAPI::destroy_command_buffer(mCmdb);
        GraphicsAPI::destroy_device(mDevice);
        GraphicsAPI::unset_backend();
    }
};

}  // namespace qel::bench
