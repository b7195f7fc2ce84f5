/*
 * Draws the sky with the most specific pipeline that fits the call and falls back to a more
 * general one. Reload makes only the radiance pipeline; the graded one and those made for a
 * feature set are created during draw, from the device and formats setup kept, so setup has to
 * come first.
 */
#include "renderer/passes/sky.h"

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "renderer/passes/pass_common.h"
#include "renderer/pipeline_states.h"

namespace qel {

bool SkyPass::setup(GraphicsDevice* device, uint32_t colorFormat, uint32_t depthFormat, uint32_t gradedFormat) {
    mDevice = device;
    mColorFormat = colorFormat;
    mDepthFormat = depthFormat;
    mGradedFormat = gradedFormat;
    reload();
    return true;
}

void SkyPass::reload() {
    // Also drops the pipelines made on demand, so the next graded draw makes them again from the
    // reloaded library.
    release();
    mPipeline = make_graphics(mDevice, kSkyPrograms,
                              sky_pipeline_state(ETextureFormat(mColorFormat), ETextureFormat(mDepthFormat)));
}

void SkyPass::release() {
    release_graphics_pipeline(mPipeline);
    release_graphics_pipeline(mGradedPipeline);
    mSpecialised.release([](GraphicsPipeline*& pipeline) { release_graphics_pipeline(pipeline); });
}

void SkyPass::draw(const SkyParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    const bool gradable = p.graded && mGradedFormat != uint32_t(ETextureFormat::Undefined);
    if (gradable && mGradedPipeline == nullptr)
        mGradedPipeline = make_graphics(mDevice, kSkyGradedPrograms,
                                        sky_pipeline_state(ETextureFormat(mGradedFormat), ETextureFormat(mDepthFormat)));
    // A graded draw without a graded format ends with a null pipeline and is reported; it never
    // borrows the radiance pipeline.
    GraphicsPipeline* pipe = p.graded ? mGradedPipeline : mPipeline;
    // The sky reads no light: its program made for the frame's environment and camera alone.
    ForwardFeatures features = p.features;
    // Light fields take their general values, so frames with 1 and 5 lights but equal environment
    // and camera features share one slot.
    features.lightCount = features.lightTypes = kAnyValue;
    features.shadows = true;
    GraphicsPipeline** slot = gradable && !features.general() ? mSpecialised.slot(0, features, 0) : nullptr;
    if (slot != nullptr && *slot == nullptr) {
        GraphicsPipelineDesc desc = sky_pipeline_state(ETextureFormat(mGradedFormat), ETextureFormat(mDepthFormat));
        features.specialise(desc);
        *slot = make_graphics(mDevice, kSkyGradedPrograms, desc);
    }
    // Without a slot or a specialised pipeline, the general graded one chosen above stays.
    if (slot != nullptr && *slot != nullptr) pipe = *slot;
    if (pipe == nullptr) {
        QEL_REPORT("SkyPass: No pipeline for the target; the sky is not drawn.");
        return;
    }
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.width, p.height);
    GraphicsAPI::cmdb_set_render_targets2(cmdb, p.colorTarget, p.depthTarget);
    bind_view(cmdb, pipe, p.resources, s);
    GraphicsAPI::cmdb_draw(cmdb, pipe, 1, 1, EPrimitiveTopology::Triangle, false);
}

void SkyPass::record(const SkyParams& p) {
    draw(p);
    GraphicsAPI::cmdb_barrier_render_texture(p.commandBuffer, p.colorTarget);
}

}  // namespace qel
