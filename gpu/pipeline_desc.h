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

// Vertex input: the attributes a vertex program reads from bound vertex streams (ordinary vertex
// buffers), per vertex or, for a stream marked per instance, once per instance. A pipeline
// without streams reads no vertex input (its program pulls what it needs itself).
inline constexpr uint32_t kMaxVertexStreams = 3;
inline constexpr uint32_t kMaxVertexAttributes = 16;
// Specialisation constants of the fragment program: word i is the value of constant_id i (a
// bool constant: 0 false, 1 true). Constants past the count keep the program's defaults.
inline constexpr uint32_t kMaxFragmentConstants = 8;

enum class EVertexFormat : uint32_t { Float2 = 0, Float3 = 1, Float4 = 2, UInt = 3 };

struct VertexStreamDesc {
    uint32_t mStride = 0;       // bytes between consecutive records
    bool mPerInstance = false;  // advances once per instance instead of once per vertex
};

struct VertexAttributeDesc {
    uint32_t mLocation = 0;  // the program's input location
    uint32_t mStream = 0;    // index into the streams
    EVertexFormat mFormat = EVertexFormat::Float4;
    uint32_t mOffset = 0;  // bytes into the stream's record
};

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
    uint32_t mVertexStreamCount = 0;  // 0 to kMaxVertexStreams
    VertexStreamDesc mVertexStreams[kMaxVertexStreams] = {};
    uint32_t mVertexAttributeCount = 0;  // 0 to kMaxVertexAttributes
    VertexAttributeDesc mVertexAttributes[kMaxVertexAttributes] = {};
    // The sample count of the targets the pipeline draws into. Draws set the count from their
    // targets as dynamic state; validation layers older than that rule compare the targets with
    // this count instead, so multisampled draws use pipelines made for their count.
    ESampleCount mSampleCount = ESampleCount::X1;
    uint32_t mFragmentConstantCount = 0;  // 0 to kMaxFragmentConstants
    uint32_t mFragmentConstants[kMaxFragmentConstants] = {};
};

// An indexed indirect draw over vertex streams (cmdb_draw_indexed_indirect_count): the streams
// bound in the pipeline's stream order, 32-bit indices, and draw records of `argsStride` bytes
// (at least the 20 of {index count, instance count, first index, vertex offset, first instance},
// a multiple of 4) from `argsOffset`; the number of records drawn is the 32-bit value at
// `countOffset` of `counts`, at most `maxDraws`.
struct IndexedIndirectDraw {
    GraphicsBuffer* streams[kMaxVertexStreams] = {};
    uint64_t streamOffsets[kMaxVertexStreams] = {};  // where each stream's first record starts
    GraphicsBuffer* indices = nullptr;
    GraphicsBuffer* args = nullptr;
    uint64_t argsOffset = 0;
    uint32_t argsStride = 20;
    GraphicsBuffer* counts = nullptr;
    uint64_t countOffset = 0;
    uint32_t maxDraws = 0;
};

}  // namespace qel
