// GraphicsPipelineDesc: the fixed raster state of a graphics pipeline (attachment formats,
// depth and stencil tests, blending, culling, topology), passed by pointer to
// create_graphics_pipeline and copied whole into the pipeline. A default-constructed
// description draws opaque triangles into one RGBA16 float target with back faces culled and
// no depth test.
#pragma once

#include <cstdint>

#include "gpu/gpu_types.h"

namespace qel {

inline constexpr uint32_t kMaxColorAttachments = 8;

// Only Back culls: every other value culls nothing.
enum class ECullMode : uint32_t { None = 0, Front = 1, Back = 2, FrontAndBack = 3 };

struct GraphicsPipelineDesc {
    uint32_t mColorCount = 1;  // 0 to kMaxColorAttachments
    ETextureFormat mColorFormats[kMaxColorAttachments] = {ETextureFormat::RGBA16_Float};
    ETextureFormat mDepthStencilFormat = ETextureFormat::D32_Float_S8_UInt;
    bool mDepthTest = false;
    ECompareOp mDepthCompare = ECompareOp::Always;
    bool mDepthWrite = true;
    bool mStencilTest = false;
    ECompareOp mStencilCompare = ECompareOp::Always;
    uint8_t mStencilCompareMask = 0xFF;
    EStencilOp mStencilPassOp = EStencilOp::Keep;  // when both the stencil and the depth test pass
    uint8_t mStencilWriteMask = 0xFF;
    uint8_t mStencilReference = 0;
    bool mBlendEnable = false;
    EBlendFactor mSrcColorBlend = EBlendFactor::One;
    EBlendFactor mDstColorBlend = EBlendFactor::Zero;
    EBlendOp mColorBlendOp = EBlendOp::Add;
    EBlendFactor mSrcAlphaBlend = EBlendFactor::One;
    EBlendFactor mDstAlphaBlend = EBlendFactor::Zero;
    EBlendOp mAlphaBlendOp = EBlendOp::Add;
    ECullMode mCullMode = ECullMode::Back;
    // Pipelines are built for triangle or line lists; what is drawn comes from the draw.
    EPrimitiveTopology mTopology = EPrimitiveTopology::Triangle;
    // The sample count of the targets the pipeline draws into. Draws set the count from their
    // targets as dynamic state; validation layers older than that rule compare the targets with
    // this count instead, so multisampled draws use pipelines made for their count.
    ESampleCount mSampleCount = ESampleCount::X1;
};

}  // namespace qel
