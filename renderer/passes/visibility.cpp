/*
 * Rasterises the scene's meshlet batches into the visibility word, two G-buffers and depth, and
 * resolves a multisampled first G-buffer with its coverage in a separate compute step. The clears
 * come before the draws and also run for an empty scene.
 */
#include "renderer/passes/visibility.h"

#include <cstring>

#include "gpu/graphics_api.h"
#include "renderer/passes/pass_common.h"
#include "renderer/pipeline_states.h"
#include "renderer/render_resources.h"

namespace qel {

namespace {

// Shader library indices (the graphics programs are in pipeline_states.h).
constexpr uint32_t kVisibilityResolveShader = 49;

}  // namespace

bool VisibilityPass::setup(GraphicsDevice* device) {
    mDevice = device;
    reload();
    return true;
}

void VisibilityPass::reload() {
    release();
    // One index k ties together the programs, the pipeline state and, in record, the draw batch.
    for (uint32_t k = 0; k < kForwardBatchCount; ++k) {
        mBatchPipelines[k] = make_graphics(mDevice, kVisibilityPrograms[k], visibility_pipeline_state(k));
    }
    mResolvePipeline = make_compute(mDevice, kVisibilityResolveShader);
}

void VisibilityPass::release() {
    for (GraphicsPipeline*& pipeline : mBatchPipelines) release_graphics_pipeline(pipeline);
    release_compute_pipeline(mResolvePipeline);
}

void VisibilityPass::record(const VisibilityParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    // Every channel with all bits set: "no surface" in the visibility word.
    float none;
    const uint32_t allBits = 0xFFFFFFFFu;
    // The bits are copied, not converted: a conversion would give 4294967296.0, whose bits are
    // 0x4F800000 and not all ones.
    std::memcpy(&none, &allBits, sizeof none);
    const float4 clear(none, none, none, none);
    GraphicsAPI::cmdb_clear_render_texture(cmdb, p.visibility, &clear);
    GraphicsAPI::cmdb_clear_depth_texture(cmdb, p.depth, 1.0f);
    const SceneBindings& s = *p.scene;
    // Without instances the visibility still reads "no surface" everywhere. The G-buffers are not
    // cleared, so they hold new values just where a surface was drawn.
    if (s.instanceCount > 0) {
        GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.width, p.height);
        GraphicsAPI::cmdb_set_render_targets4(cmdb, p.visibility, p.gbuffer0, p.gbuffer1, p.depth);
        for (uint32_t k = 0; k < kForwardBatchCount; ++k) {
            GraphicsPipeline* pipe = mBatchPipelines[k];
            // Bindings are made per pipeline, so each batch repeats them.
            bind_frame_camera(cmdb, pipe, p.resources->global_constants(), s.cameras, s.cameraSlot);
            bind_meshlets(cmdb, pipe, s);
            bind_textures_2d(cmdb, pipe, s);
            GraphicsAPI::cmdb_set_graphics_pipeline_bindless_samplers(cmdb, pipe, "_BindlessSamplers", s.samplers,
                                                                      s.samplersCount);
            draw_meshlet_batch(cmdb, pipe, *p.draws, k);
        }
    }
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.visibility);
}

// Names and textures pair by position: the third name, "_GBuffer0TextureRW", gets gbuffer0Output.
void VisibilityPass::resolve(const VisibilityResolveParams& p) {
    record_resolve(p.commandBuffer, mResolvePipeline, p.width, p.height, p.sampleCount,
                   {"_GBuffer0TextureMS", "_DepthTextureMS", "_GBuffer0TextureRW", "_CoverageTextureRW"},
                   {p.gbuffer0MS, p.depthMS, p.gbuffer0Output, p.coverageOutput});
}

}  // namespace qel
