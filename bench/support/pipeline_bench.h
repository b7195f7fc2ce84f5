// A render pipeline with its resources, transient pool and "ColorRT" at one size, the main camera
// at that resolution: what the benchmarks of whole images start from.
#pragma once

#include <memory>

#include "renderer/render_pipeline.h"
#include "renderer/render_resources.h"
#include "renderer/rendering_scene.h"
#include "support/gpu_asset_engine.h"

namespace qel::bench {

struct PipelineBench {
    GpuAssetEngine engine;
    std::unique_ptr<RenderResources> resources;
    std::unique_ptr<RenderingScene> scene;
    std::unique_ptr<TransientPool> pool;
    std::unique_ptr<RenderPipeline> pipeline;
    SceneBindings bindings;
    RenderTexture* color = nullptr;

    PipelineBench(uint32_t width, uint32_t height) {
        Allocator& heap = *memory_globals::default_allocator();
        engine.open();
        resources = std::make_unique<RenderResources>(heap);
        scene = std::make_unique<RenderingScene>(heap);
        pool = std::make_unique<TransientPool>(heap);
        pipeline = std::make_unique<RenderPipeline>(heap);
        resources->init(engine.mDevice, QEL_ASSETS_DIR, width, height);
        scene->init(engine.mDevice);
        pool->startup(engine.mDevice, width, height);
        pipeline->setup({engine.mDevice, resources.get(), width, height, uint32_t(ETextureFormat::RGBA8_SRGB)},
                        QEL_ASSETS_DIR);
        pipeline->upload_resources(engine.mQueue, engine.mCmdb);
        resources->compute_fgd(engine.mQueue, engine.mCmdb);
        const float4 black(0, 0, 0, 1);
        color = GraphicsAPI::create_render_texture(engine.mDevice, ETextureType::Tex2D, width, height, 1, 1,
                                                   ESampleCount::X1, false, ETextureFormat::RGBA8_SRGB, &black, "ColorRT");
        GPUCamera& camera = scene->resources().camera_set().camera(kMainCameraIndex);
        camera.set_resolution(width, height);
        camera.update_matrices();
    }
    ~PipelineBench() {
        GraphicsAPI::destroy_render_texture(color);
        pipeline->release();
        pool->shutdown();
        scene->release();
        resources->release();
        pipeline.reset();
        pool.reset();
        scene.reset();
        resources.reset();
        engine.close();
    }
    PipelineBench(const PipelineBench&) = delete;
    PipelineBench& operator=(const PipelineBench&) = delete;

    // Records into the engine's command buffer, submits and waits.
    template <typename Record>
    void run(Record&& record) {
        GraphicsAPI::reset_command_buffer(engine.mCmdb);
        record(engine.mCmdb);
        GraphicsAPI::close_command_buffer(engine.mCmdb);
        GraphicsAPI::submit_command_buffer(engine.mQueue, engine.mCmdb);
        GraphicsAPI::wait_command_queue(engine.mQueue);
    }
    GPUCamera& camera() { return scene->resources().camera_set().camera(kMainCameraIndex); }
    // One frame of the main camera into "ColorRT" (submitted and waited for), in render mode
    // `mode` (with `debugView` in the Debug mode).
    bool render(const SceneBindings& b, ERenderMode mode = ERenderMode::Forward,
                uint32_t debugView = uint32_t(EDebugView::Count)) {
        const FrameParams frame{engine.mQueue, engine.mCmdb, uint32_t(mode), debugView, 3, -1,
                                scene.get(), resources.get(), -1, pool.get()};
        return pipeline->render(frame, b, color);
    }
};

}  // namespace qel::bench
