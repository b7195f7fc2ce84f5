// A render pipeline with its resources, transient pool and "ColorRT" at one size, and a scene of
// 16 lit spheres (a 4 x 4 grid in front of the main camera) as the benchmarks of the forward
// sequence draw it.
#pragma once

#include <memory>

#include "renderer/render_pipeline.h"
#include "renderer/render_resources.h"
#include "renderer/rendering_scene.h"
#include "support/gpu_asset_engine.h"
#include "tests/support/synthetic_scene.h"

namespace qel::bench {

struct SpherePipeline {
    GpuAssetEngine engine;
    std::unique_ptr<RenderResources> resources;
    std::unique_ptr<RenderingScene> scene;
    std::unique_ptr<TransientPool> pool;
    std::unique_ptr<RenderPipeline> pipeline;
    std::unique_ptr<test::SyntheticScene> spheres;
    SceneBindings bindings;
    RenderTexture* color = nullptr;
    uint32_t triangles = 0;

    // `segments` around each sphere (half as many rings).
    SpherePipeline(uint32_t width, uint32_t height, uint32_t segments) {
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
        GPUCamera& camera = scene->camera_set().camera(kMainCameraIndex);
        camera.set_resolution(width, height);
        camera.update_matrices();

        spheres = std::make_unique<test::SyntheticScene>(engine.mDevice);
        spheres->meshes = {test::sphere_mesh(segments, segments / 2)};
        spheres->materials = {test::Material{float3(0.8f, 0.6f, 0.4f)}};
        for (int i = 0; i < 16; ++i)
            spheres->entities.push_back(
                {0, test::trs(float3(float(i % 4) - 1.5f, float(i / 4) - 1.5f, 0), quaternion_identity(), float3(0.45f, 0.45f, 0.45f)), 0});
        spheres->lights = {{0, false, float3(3, 3, 3), float3_normalize(float3(0.3f, 0.6f, -1)), float3()}};
        triangles = uint32_t(spheres->meshes[0].triangles.size() / 3) * 16;
        bindings = spheres->build(scene->camera_set().gpu_buffer(), [&](auto&& record) { run(record); });
    }
    ~SpherePipeline() {
        spheres.reset();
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
    SpherePipeline(const SpherePipeline&) = delete;
    SpherePipeline& operator=(const SpherePipeline&) = delete;

    // Records into the engine's command buffer, submits and waits.
    template <typename Record>
    void run(Record&& record) {
        GraphicsAPI::reset_command_buffer(engine.mCmdb);
        record(engine.mCmdb);
        GraphicsAPI::close_command_buffer(engine.mCmdb);
        GraphicsAPI::submit_command_buffer(engine.mQueue, engine.mCmdb);
        GraphicsAPI::wait_command_queue(engine.mQueue);
    }
    GPUCamera& camera() { return scene->camera_set().camera(kMainCameraIndex); }
    // One frame of the main camera into "ColorRT" (submitted and waited for), in render mode
    // `mode` (with `debugView` in the Debug mode).
    void render(const SceneBindings& b, ERenderMode mode = ERenderMode::Forward,
                uint32_t debugView = uint32_t(EDebugView::Count)) {
        const FrameParams frame{engine.mQueue, engine.mCmdb, uint32_t(mode), debugView, 3, -1,
                                scene.get(), resources.get(), -1, pool.get()};
        pipeline->render(frame, b, color);
    }
};

}  // namespace qel::bench
