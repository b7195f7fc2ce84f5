// Visibility (library programs 41 to 49): the fast path tracer's primary surfaces. Records the
// clear of the visibility and depth targets and the four meshlet draw batches into the visibility
// word, the two G-buffers and the depth; and the multisample resolve of the first G-buffer with
// its coverage. Binds the frame camera, the meshlet geometry, materials and draw records and the
// 2D textures. Parameters: VisibilityParams, VisibilityResolveParams.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "renderer/passes/forward.h"

namespace qel {

// The primary-surface targets of the fast path tracer: visibility (R32_UInt), first G-buffer
// (RG32_UInt), second G-buffer (R32_UInt) and depth; their layouts are in shaders/include/gbuffer.glsl.
struct VisibilityParams {
    const SceneBindings* scene;
    RenderResources* resources;
    uint32_t width;
    uint32_t height;
    CommandBuffer* commandBuffer;
    const MeshletDrawBuffers* draws;  // written by classification
    RenderTexture* visibility;
    RenderTexture* gbuffer0;
    RenderTexture* gbuffer1;
    RenderTexture* depth;
};

struct VisibilityResolveParams {
    uint32_t width;
    uint32_t height;
    uint32_t sampleCount;  // 2, 4 or 8
    CommandBuffer* commandBuffer;
    RenderTexture* gbuffer0MS;
    RenderTexture* depthMS;
    RenderTexture* gbuffer0Output;
    RenderTexture* coverageOutput;
};

class VisibilityPass {
public:
    explicit VisibilityPass(Allocator& allocator) : mAllocator(&allocator) {}
    bool setup(GraphicsDevice* device);
    void reload();
    void release();
    // Clears the visibility to 0xFFFFFFFF and the depth to 1, then draws the four batches.
    void record(const VisibilityParams& params);
    void resolve(const VisibilityResolveParams& params);

private:
    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    GraphicsPipeline* mBatchPipelines[kForwardBatchCount] = {};
    ComputeShader* mResolvePipeline = nullptr;
};

}  // namespace qel
