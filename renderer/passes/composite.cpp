/*
 * Records at most one compute dispatch that writes the overlay, and optionally a separate
 * background, into the colour target. The inputs choose the program: coverage and background
 * together select the merge, a drawn overlay alone selects the overlay program, and neither leaves
 * the command buffer untouched. setup must come first, because it stores the device from which
 * reload builds both pipelines.
 */
#include "renderer/passes/composite.h"

#include "gpu/graphics_api.h"
#include "renderer/passes/pass_common.h"

namespace qel {

namespace {

// Shader library indices (the graphics programs are in pipeline_states.h).
constexpr uint32_t kCompositeOverlayShader = 81;
constexpr uint32_t kCompositeMergeShader = 82;

}  // namespace

bool LightFieldCompositePass::setup(GraphicsDevice* device) {
    mDevice = device;
    reload();
    return true;
}

void LightFieldCompositePass::reload() {
    release();
    mOverlayPipeline = make_compute(mDevice, kCompositeOverlayShader);
    mMergePipeline = make_compute(mDevice, kCompositeMergeShader);
}

void LightFieldCompositePass::release() {
    release_compute_pipeline(mOverlayPipeline);
    release_compute_pipeline(mMergePipeline);
}

void LightFieldCompositePass::record(const CompositeParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    ComputeShader* pipe = nullptr;
    if (p.coverage != nullptr && p.background != nullptr) {
        pipe = mMergePipeline;
        GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_CoverageTexture", p.coverage);
        GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_BackgroundTexture", p.background);
    } else if (p.overlayDrawn) {
        pipe = mOverlayPipeline;
    } else {
        return;
    }
    const CompositeConstants constants{p.width, p.height, p.overlayDrawn ? 1u : 0u};
    GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, pipe, &constants, sizeof constants);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_LightFieldTexture", p.overlayTarget);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_ColorTextureRW", p.colorTarget);
    // Group counts round up so that a partial tile at the right or bottom edge is still processed:
    // if kTileSize were 8, a width of 1921 would give (1921 + 7) / 8 = 241 groups.
    GraphicsAPI::cmdb_dispatch(cmdb, pipe, (p.width + kTileSize - 1) / kTileSize, (p.height + kTileSize - 1) / kTileSize,
                               1, true);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.colorTarget);
}

}  // namespace qel
