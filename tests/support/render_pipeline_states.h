// The fixed state of each graphics pipeline of the renderer, as its pass creates it, keyed by the
// pipeline's library indices: colour formats, depth and stencil, blending, culling. Used by the
// tests and the benchmark that create every renderer pipeline from the shipped library.
#pragma once

#include <cstdint>

#include "gpu/pipeline_desc.h"
#include "renderer/meshlet_draws.h"

namespace qel::test {

// The format of "ColorRT" without a window.
inline constexpr ETextureFormat kColorRTFormat = ETextureFormat::RGBA8_SRGB;

// The state of the graphics pipeline made of `vertex` and `fragment`; false for a pair that is
// not a renderer pipeline.
inline bool render_pipeline_state(uint32_t vertex, uint32_t fragment, GraphicsPipelineDesc& desc) {
    desc = GraphicsPipelineDesc{};
    desc.mColorCount = 1;
    desc.mCullMode = ECullMode::Back;
    auto depth = [&](ECompareOp compare, bool write) {
        desc.mDepthStencilFormat = ETextureFormat::D32_Float;
        desc.mDepthTest = true;
        desc.mDepthCompare = compare;
        desc.mDepthWrite = write;
    };
    auto stencil = [&](ECompareOp compare) {
        desc.mDepthStencilFormat = ETextureFormat::D32_Float_S8_UInt;
        desc.mStencilTest = true;
        desc.mStencilCompare = compare;
        desc.mStencilPassOp = EStencilOp::Replace;
        desc.mStencilReference = 1;
        desc.mStencilCompareMask = 1;
        desc.mStencilWriteMask = 1;
    };
    switch (vertex) {
    case 24:  // sky: behind everything drawn, no depth write
        desc.mColorFormats[0] = ETextureFormat::RG11B10_Float;
        depth(ECompareOp::LessEqual, false);
        break;
    case 30: case 32: case 34: case 36:  // forward batches; 1 and 3 draw both faces
        desc.mColorFormats[0] = ETextureFormat::RG11B10_Float;
        depth(ECompareOp::LessEqual, true);
        desc.mCullMode = vertex == 32 || vertex == 36 ? ECullMode::None : ECullMode::Back;
        set_meshlet_vertex_input(desc);
        break;
    case 41: case 43: case 45: case 47:  // visibility batches: visibility, G-buffer 0 and 1
        desc.mColorCount = 3;
        desc.mColorFormats[0] = ETextureFormat::R32_UInt;
        desc.mColorFormats[1] = ETextureFormat::RG32_UInt;
        desc.mColorFormats[2] = ETextureFormat::R32_UInt;
        depth(ECompareOp::LessEqual, true);
        desc.mCullMode = vertex == 43 || vertex == 47 ? ECullMode::None : ECullMode::Back;
        set_meshlet_vertex_input(desc);
        break;
    case 78:  // splats, front to back: src * (1 - dst alpha) + dst
        desc.mColorFormats[0] = ETextureFormat::RGBA16_Float;
        depth(ECompareOp::LessEqual, false);
        desc.mBlendEnable = true;
        desc.mSrcColorBlend = desc.mSrcAlphaBlend = EBlendFactor::InvDestAlpha;
        desc.mDstColorBlend = desc.mDstAlphaBlend = EBlendFactor::One;
        break;
    case 85:  // FXAA
    case 91:  // SMAA neighbourhood blending
        desc.mColorFormats[0] = ETextureFormat::RG11B10_Float;
        desc.mDepthStencilFormat = ETextureFormat::D32_Float_S8_UInt;
        break;
    case 87:  // SMAA edges: marks every pixel written
        desc.mColorFormats[0] = ETextureFormat::RG8_UNorm;
        stencil(ECompareOp::Always);
        break;
    case 89:  // SMAA weights: only the marked pixels
        desc.mColorFormats[0] = ETextureFormat::RGBA8_UNorm;
        stencil(ECompareOp::Equal);
        break;
    case 94:  // debug channel
        desc.mColorFormats[0] = kColorRTFormat;
        depth(ECompareOp::LessEqual, true);
        desc.mCullMode = ECullMode::None;
        set_meshlet_vertex_input(desc, /* vertexColour= */ true);
        break;
    case 105:  // overdraw: colour added, alpha replaced
        desc.mColorFormats[0] = kColorRTFormat;
        desc.mBlendEnable = true;
        desc.mSrcColorBlend = desc.mDstColorBlend = EBlendFactor::One;
        desc.mSrcAlphaBlend = EBlendFactor::One;
        desc.mDstAlphaBlend = EBlendFactor::Zero;
        set_meshlet_vertex_input(desc);
        break;
    case 115:
        if (fragment == 116 || fragment == 104) {  // full-screen copy, or grading, into "ColorRT"
            desc.mColorFormats[0] = kColorRTFormat;
        } else if (fragment == 117) {  // depth copy: no colour target
            desc.mColorCount = 0;
            depth(ECompareOp::Always, true);
        } else {
            return false;
        }
        break;
    default: return false;
    }
    return true;
}

}  // namespace qel::test
