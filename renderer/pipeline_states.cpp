/*
 * Builds graphics pipeline descriptions in layers: a colour-only base, then depth or stencil
 * settings on top, then what one pipeline changes. Each builder returns a fresh description by
 * value and keeps no state, so calls may come in any order. The lookup at the end goes the other
 * way, from a pair of program indices to the description. It searches the batched pairs first,
 * then a table of single pipelines.
 */
#include "renderer/pipeline_states.h"

namespace qel {

namespace {

// The base of the other builders. What it does not set (depth, stencil, blending, vertex input)
// stays at the defaults of GraphicsPipelineDesc, so a change of those defaults reaches the
// pipelines built on it.
GraphicsPipelineDesc colour_state(ETextureFormat colour, ECullMode cull) {
    GraphicsPipelineDesc desc;
    desc.mColorCount = 1;
    desc.mColorFormats[0] = colour;
    desc.mCullMode = cull;
    desc.mTopology = EPrimitiveTopology::Triangle;
    return desc;
}

GraphicsPipelineDesc depth_state(ETextureFormat colour, ETextureFormat depth, bool write, ECullMode cull) {
    GraphicsPipelineDesc desc = colour_state(colour, cull);
    desc.mDepthStencilFormat = depth;
    desc.mDepthTest = true;
    // LessEqual lets a fragment at exactly the stored depth pass, so geometry drawn again at the
    // same depth is kept; Less would reject it.
    desc.mDepthCompare = ECompareOp::LessEqual;
    desc.mDepthWrite = write;
    return desc;
}

// With reference and both masks at 1, bit 0 alone is compared and written. Under Equal a stored 3
// passes (3 & 1 = 1) and a stored 2 fails (2 & 1 = 0). A passing fragment sets the bit, which
// under Equal changes nothing.
GraphicsPipelineDesc stencil_state(ETextureFormat colour, ECompareOp compare) {
    GraphicsPipelineDesc desc = colour_state(colour, ECullMode::Back);
    desc.mDepthStencilFormat = ETextureFormat::D32_Float_S8_UInt;
    desc.mStencilTest = true;
    desc.mStencilCompare = compare;
    desc.mStencilPassOp = EStencilOp::Replace;
    desc.mStencilReference = 1;
    desc.mStencilCompareMask = 1;
    desc.mStencilWriteMask = 1;
    return desc;
}

// The low bit picks the culling: batch 2 gives 2 & 1 = 0 and culls back faces, batch 3 gives 1 and
// culls none.
ECullMode batch_cull(uint32_t batch) { return (batch & 1u) != 0 ? ECullMode::None : ECullMode::Back; }

// Both indices must match because pairs share programs: {30, 31}, {30, 96} and {30, 99} differ in
// the fragment program alone.
bool same(const uint32_t (&programs)[2], uint32_t vertex, uint32_t fragment) {
    return programs[0] == vertex && programs[1] == fragment;
}

}  // namespace

GraphicsPipelineDesc sky_pipeline_state(ETextureFormat colour, ETextureFormat depth) {
    return depth_state(colour, depth, /* write= */ false, ECullMode::Back);
}

GraphicsPipelineDesc forward_pipeline_state(uint32_t batch, bool untextured, ETextureFormat colour) {
    GraphicsPipelineDesc desc = depth_state(colour, ETextureFormat::D32_Float, /* write= */ true, batch_cull(batch));
    // The camera and surface inputs exclude each other here. The chosen set has to suit the vertex
    // program the pipeline is made with.
    set_meshlet_vertex_input(desc, kMeshletInputShading | (untextured ? kMeshletInputCamera : kMeshletInputSurface));
    return desc;
}

GraphicsPipelineDesc surface_words_pipeline_state(uint32_t batch, bool textured) {
    GraphicsPipelineDesc desc = forward_pipeline_state(batch, !textured, kSurfaceWordsFormat);
    desc.mColorCount = textured ? 3 : 2;
    // Format 0 was already set through the forward state's colour argument, so the loop fills
    // target 1, and target 2 when textured.
    for (uint32_t i = 1; i < desc.mColorCount; ++i) desc.mColorFormats[i] = kSurfaceWordsFormat;
    return desc;
}

GraphicsPipelineDesc surface_shade_pipeline_state(ETextureFormat colour) {
    return colour_state(colour, ECullMode::None);
}

GraphicsPipelineDesc visibility_pipeline_state(uint32_t batch) {
    GraphicsPipelineDesc desc =
        depth_state(ETextureFormat::R32_UInt, ETextureFormat::D32_Float, /* write= */ true, batch_cull(batch));
    // Raises the base's count of 1. Target 0 got its format through depth_state(), and the next
    // two lines fill the slots this count adds.
    desc.mColorCount = 3;
    desc.mColorFormats[1] = ETextureFormat::RG32_UInt;
    desc.mColorFormats[2] = ETextureFormat::R32_UInt;
    set_meshlet_vertex_input(desc, kMeshletInputShading | kMeshletInputSurface | kMeshletInputInstance);
    return desc;
}

GraphicsPipelineDesc splat_draw_pipeline_state(ETextureFormat colour, ETextureFormat depth) {
    GraphicsPipelineDesc desc = depth_state(colour, depth, /* write= */ false, ECullMode::Back);
    desc.mBlendEnable = true;
    // Over a destination alpha of 0.75, a source alpha of 0.5 adds 0.5 * 0.25 and gives 0.875; at
    // a destination alpha of 1 nothing more is added. Source alpha does not scale the colour in
    // this blend.
    desc.mSrcColorBlend = desc.mSrcAlphaBlend = EBlendFactor::InvDestAlpha;
    desc.mDstColorBlend = desc.mDstAlphaBlend = EBlendFactor::One;
    desc.mColorBlendOp = desc.mAlphaBlendOp = EBlendOp::Add;
    return desc;
}

GraphicsPipelineDesc anti_aliasing_pipeline_state() {
    GraphicsPipelineDesc desc = colour_state(ETextureFormat::RG11B10_Float, ECullMode::Back);
    // Names a depth format though no test is switched on here: a pipeline's formats have to agree
    // with the targets it is drawn into.
    desc.mDepthStencilFormat = ETextureFormat::D32_Float_S8_UInt;
    return desc;
}

GraphicsPipelineDesc smaa_edge_pipeline_state() { return stencil_state(ETextureFormat::RG8_UNorm, ECompareOp::Always); }

// Relies on the stencil values left by the edge state. Both come from stencil_state(), which keeps
// the reference and masks of the two in step.
GraphicsPipelineDesc smaa_weight_pipeline_state() {
    return stencil_state(ETextureFormat::RGBA8_UNorm, ECompareOp::Equal);
}

GraphicsPipelineDesc output_pipeline_state(ETextureFormat colour) {
    GraphicsPipelineDesc desc = colour_state(colour, ECullMode::Back);
    desc.mDepthStencilFormat = ETextureFormat::D32_Float_S8_UInt;
    return desc;
}

GraphicsPipelineDesc overdraw_copy_pipeline_state(ETextureFormat colour) { return colour_state(colour, ECullMode::Back); }

GraphicsPipelineDesc depth_copy_pipeline_state() {
    GraphicsPipelineDesc desc = colour_state(ETextureFormat::RG11B10_Float, ECullMode::Back);
    // A count of 0 leaves the format set in slot 0 unused; the base is taken for its topology and
    // culling.
    desc.mColorCount = 0;
    desc.mDepthStencilFormat = ETextureFormat::D32_Float;
    // The test has to be on for the write to happen, since graphics APIs skip depth writes while
    // the depth test is disabled.
    desc.mDepthTest = true;  // always passes: the program's depth is written as it stands
    desc.mDepthCompare = ECompareOp::Always;
    desc.mDepthWrite = true;
    return desc;
}

GraphicsPipelineDesc debug_channel_pipeline_state(ETextureFormat colour, ETextureFormat depth) {
    GraphicsPipelineDesc desc = depth_state(colour, depth, /* write= */ true, ECullMode::None);
    set_meshlet_vertex_input(desc, kMeshletInputShading | kMeshletInputSurface | kMeshletInputInstance |
                                       kMeshletInputColour | kMeshletInputFirstIndex);
    return desc;
}

GraphicsPipelineDesc overdraw_pipeline_state(ETextureFormat colour) {
    GraphicsPipelineDesc desc = colour_state(colour, ECullMode::Back);
    desc.mBlendEnable = true;
    // Overlapping fragments sum: three that output 0.1 leave 0.3 over a cleared target. The sum
    // relies on the default blend operation, as none is set here.
    desc.mSrcColorBlend = desc.mDstColorBlend = EBlendFactor::One;
    desc.mSrcAlphaBlend = EBlendFactor::One;
    desc.mDstAlphaBlend = EBlendFactor::Zero;
    set_meshlet_vertex_input(desc, 0);  // the position alone
    return desc;
}

bool render_pipeline_state(uint32_t vertex, uint32_t fragment, GraphicsPipelineDesc& desc) {
    constexpr ETextureFormat kHdr = ETextureFormat::RG11B10_Float, kDepth = ETextureFormat::D32_Float;
    // Clears whatever the caller passed in, so a failed search returns the defaults.
    desc = GraphicsPipelineDesc{};
    for (uint32_t batch = 0; batch < kMeshletDrawBatches; ++batch) {
        if (same(kForwardPrograms[batch], vertex, fragment) ||
            same(kForwardUniformMaterialPrograms[batch], vertex, fragment)) {
            desc = forward_pipeline_state(batch, false);
            return true;
        }
        // These pairs have no batch index, so one comparison in the first round is enough, and
        // they get batch 0's state with back faces culled.
        if (batch == 0 && (same(kForwardUntexturedPrograms, vertex, fragment) ||
                           same(kForwardUntexturedUniformMaterialPrograms, vertex, fragment))) {
            desc = forward_pipeline_state(batch, true);
            return true;
        }
        // For example (36, 99) fails for batches 0 to 2 and matches batch 3, which gives a state
        // without culling in kHeadlessColorFormat.
        if (same(kForwardGradedPrograms[batch], vertex, fragment)) {
            desc = forward_pipeline_state(batch, false, kHeadlessColorFormat);
            return true;
        }
        if (batch == 0 && same(kForwardUntexturedGradedPrograms, vertex, fragment)) {
            desc = forward_pipeline_state(batch, true, kHeadlessColorFormat);
            return true;
        }
        if (batch == 0 && same(kSurfaceWordsPrograms, vertex, fragment)) {
            desc = surface_words_pipeline_state(batch);
            return true;
        }
        if (same(kSurfaceWordsTexturedPrograms[batch], vertex, fragment)) {
            desc = surface_words_pipeline_state(batch, /* textured= */ true);
            return true;
        }
        if (same(kVisibilityPrograms[batch], vertex, fragment)) {
            desc = visibility_pipeline_state(batch);
            return true;
        }
    }
    // The states are built on each call that gets this far. The pairs differ from one another, so
    // their order does not matter; those sharing vertex program 115 are told apart by the fragment
    // index. A new unbatched pipeline needs an entry here to be found.
    const struct {
        const uint32_t (&programs)[2];
        GraphicsPipelineDesc state;
    } kSingles[] = {
        {kSkyPrograms, sky_pipeline_state(kHdr, kDepth)},
        {kSkyGradedPrograms, sky_pipeline_state(kHeadlessColorFormat, kDepth)},
        {kSplatDrawPrograms, splat_draw_pipeline_state(ETextureFormat::RGBA16_Float, kDepth)},
        {kFxaaPrograms, anti_aliasing_pipeline_state()},
        {kSmaaEdgePrograms, smaa_edge_pipeline_state()},
        {kSmaaWeightPrograms, smaa_weight_pipeline_state()},
        {kSmaaBlendPrograms, anti_aliasing_pipeline_state()},
        {kDebugChannelPrograms, debug_channel_pipeline_state(kHeadlessColorFormat, kDepth)},
        {kOverdrawPrograms, overdraw_pipeline_state(kHeadlessColorFormat)},
        {kOutputPrograms, output_pipeline_state(kHeadlessColorFormat)},
        {kGradingOutputPrograms, output_pipeline_state(kHeadlessColorFormat)},
        {kDepthCopyPrograms, depth_copy_pipeline_state()},
        {kDebugWarpPrograms, overdraw_copy_pipeline_state(kHeadlessColorFormat)},
        {kSurfaceShadePrograms, surface_shade_pipeline_state(kHdr)},
        {kSurfaceShadeGradedPrograms, surface_shade_pipeline_state(kHeadlessColorFormat)},
    };
    for (const auto& single : kSingles) {
        if (same(single.programs, vertex, fragment)) {
            desc = single.state;
            return true;
        }
    }
    return false;
}

}  // namespace qel
