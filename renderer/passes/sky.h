// Sky (library programs 24, 25): records one full-screen triangle at depth 1 into the colour and
// depth targets, covering exactly the pixels no geometry wrote; graded straight into a target of
// "ColorRT"'s format where asked, by programs made for the frame's environment and camera features.
// Binds the frame constants, the view's camera slot and environment map (push constants),
// "_EnvMapDataBuffer" and the 2D textures with their samplers. Parameters: SkyParams.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "renderer/passes/forward_features.h"

namespace qel {

struct SkyParams {
    const SceneBindings* scene;
    RenderResources* resources;
    uint32_t width;
    uint32_t height;
    CommandBuffer* commandBuffer;
    RenderTexture* colorTarget;
    RenderTexture* depthTarget;
    // The camera's graded colour into a target of the graded format (SkyPass::setup) in place of
    // the radiance.
    bool graded = false;
    // What the graded program drawn may leave out (its environment and camera features); the
    // general program by default.
    ForwardFeatures features = {};
};

class SkyPass {
public:
    explicit SkyPass(Allocator& allocator) : mAllocator(&allocator) {}
    // `gradedFormat`: the target format of the graded draws ("ColorRT"'s), Undefined for none.
    bool setup(GraphicsDevice* device, uint32_t colorFormat, uint32_t depthFormat,
               uint32_t gradedFormat = uint32_t(ETextureFormat::Undefined));
    void reload();
    void release();
    // One full-screen triangle at depth 1: covers exactly the pixels no geometry wrote.
    void record(const SkyParams& params);
    // The same triangle without the barrier after it: the caller orders the colour target for
    // its next users. Drawn right after other draws into the same targets, it joins their
    // rendering instance.
    void draw(const SkyParams& params);

private:
    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    uint32_t mColorFormat = uint32_t(ETextureFormat::Undefined);
    uint32_t mDepthFormat = uint32_t(ETextureFormat::Undefined);
    uint32_t mGradedFormat = uint32_t(ETextureFormat::Undefined);
    GraphicsPipeline* mPipeline = nullptr;
    GraphicsPipeline* mGradedPipeline = nullptr;  // made by the first graded draw
    SpecialisedPipelines<1> mSpecialised;          // graded, made for features
};

}  // namespace qel
