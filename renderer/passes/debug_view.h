// Debug views (library programs 94, 95, 105 to 109, 115 with 116 and with 119): records one channel of the
// surface, or the overdraw count, of every instance record straight into "ColorRT", through the
// forward pass's meshlet draws and a classification of its own. Binds the frame camera, the
// meshlet geometry, materials and the 2D textures; the overdraw view its pooled counters.
// Parameters: DebugViewParams.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "gpu/transient_pool.h"
#include "renderer/gpu_camera.h"
#include "renderer/passes/classification.h"

namespace qel {

struct DebugViewParams {
    const SceneBindings* scene;
    RenderResources* resources;
    TransientPool* pool;
    CommandBuffer* commandBuffer;
    uint32_t width;   // the camera's resolution
    uint32_t height;
    RenderTexture* output;  // "ColorRT"
    uint32_t view;          // EDebugView, or kOverdrawView
    // The most bytes of culled indices the view's classification may take (RenderPipeline::
    // max_culled_bytes; 0: its draws are not culled).
    uint64_t maxCulledBytes = 0;
    // The frame's camera record: with a distortion table (GPUCamera::lens_distorted) the view is
    // drawn into a pooled target and warped into the output as the colour image is. Null: none.
    const GPUCamera* camera = nullptr;
};

// The view that counts fragments per pixel instead of showing a channel (it has no EDebugView name).
inline constexpr uint32_t kOverdrawView = 15;

// Draws every instance record straight into the output, in instance order, through the meshlet
// draws of the forward pass (classification in its one-batch form: only meshlets outside the view
// are left out, and where the scene is dense on the view's pixels (maxCulledBytes) the triangles
// that cover no pixel centre, which change no pixel; the Meshlet and Triangle views then find
// their triangle through the classification's triangle map): one channel of the surface (any view but
// kOverdrawView, with depth test and no culling), or the overdraw view (front faces counted per
// pixel with atomics, no depth test, so the counts do not depend on draw order; the counts become
// colours in compute and are copied into the output). render/debug_views.md has the encodings.
// A camera with a distortion table gets the colour image's lens mapping: the view is drawn as
// above into a pooled target, and each output pixel takes the drawn texel nearest to where the
// grading reads for it (debug_warp.frag), unfiltered, so that no value is a blend of two.
class DebugViewPass {
public:
    explicit DebugViewPass(Allocator& allocator) : mAllocator(&allocator), mClassification(allocator) {}
    bool setup(GraphicsDevice* device, uint32_t colorFormat, uint32_t depthFormat);
    void reload();
    void release();
    // Clears the output to (0, 0, 0, 1), then draws when the scene has instance records. False,
    // reported, when the pool cannot supply the view's temporary target or buffer: the output then
    // stays cleared.
    bool record(const DebugViewParams& params);

private:
    void release_pipelines();
    bool record_channel(const DebugViewParams& params, const MeshletDrawBuffers& draws);
    bool record_overdraw(const DebugViewParams& params, const MeshletDrawBuffers& draws);
    // The drawn `image` into the output through the camera's lens mapping.
    void warp(const DebugViewParams& params, RenderTexture* image);

    Allocator* mAllocator;
    // The draw records: every instance record in order, in one batch, culled only by the view.
    ClassificationPass mClassification;
    GraphicsDevice* mDevice = nullptr;
    uint32_t mColorFormat = uint32_t(ETextureFormat::Undefined);
    uint32_t mDepthFormat = uint32_t(ETextureFormat::Undefined);
    GraphicsPipeline* mChannelPipeline = nullptr;
    GraphicsPipeline* mChannelFloatPipeline = nullptr;  // into kWarpSourceFormat, for the warp
    GraphicsPipeline* mWarpPipeline = nullptr;
    GraphicsPipeline* mOverdrawPipeline = nullptr;
    GraphicsPipeline* mOverdrawCopyPipeline = nullptr;
    ComputeShader* mOverdrawClearPipeline = nullptr;
    ComputeShader* mOverdrawReducePipeline = nullptr;
    ComputeShader* mOverdrawResolvePipeline = nullptr;
};

}  // namespace qel
