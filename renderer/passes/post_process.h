// Post-processing (library programs 86 to 93, and 115 with 86 and with 116): records the camera's FXAA or SMAA
// into a pooled image, then its grading into "ColorRT" (a compute grading and the output copy, or
// one draw when no anti-aliasing pass reads the shaded image's neighbours). Binds the frame
// camera, the image, a linear or point sampler, the SMAA lookup textures (loaded at setup,
// uploaded once) and the bindless tables that hold the camera's lookup and distortion tables.
// Parameters: PostProcessParams.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "gpu/transient_pool.h"
#include "renderer/gpu_camera.h"
#include "renderer/passes/scene_bindings.h"

namespace qel {

struct PostProcessParams {
    TransientPool* pool;
    RenderResources* resources;
    const SceneBindings* scene;
    const GPUCamera* camera;
    CommandBuffer* commandBuffer;
    RenderTexture* input;   // format 60
    RenderTexture* output;  // "ColorRT"
    GraphicsBuffer* cameraBuffer;
    // False: the output's barrier after its last write is the caller's to record (several views
    // graded back to back into outputs of their own, then one barrier for all; a grading through
    // the graded texture still ends with a barrier on it).
    bool outputBarrier = true;
};

// The first 8 bytes of the grading program's push constants: the reciprocal size of the texture
// being graded (the pool's size, not the camera's). Pushed as the grading contract states; the
// programs read texels by the region's integer pixels, so that no pool size moves a read off a
// texel's centre, and leave these words unread.
struct GradingConstants {
    float invWidth;
    float invHeight;
};
static_assert(sizeof(GradingConstants) == 8, "GradingConstants is 8 bytes");

inline constexpr const char* kSmaaAreaTexturePath = "/textures/smaa/area_tex.tga";
inline constexpr const char* kSmaaSearchTexturePath = "/textures/smaa/search_tex.tga";

class PostProcessPass {
public:
    explicit PostProcessPass(Allocator& allocator) : mAllocator(&allocator) {}
    // A lookup texture that does not load is reported ("PostProcessPass: Failed to texture.") and
    // left out: no GPU texture is made for it and upload skips it.
    bool setup(GraphicsDevice* device, const char* resourcesPath, uint32_t outputFormat);
    void upload(CommandQueue* queue, CommandBuffer* cmdb);
    void reload();
    void release();
    // FXAA or SMAA of the camera into a pooled image, then grading; Off and MSAA cameras grade the
    // input directly, and so does an SMAA camera without its lookup textures or a camera whose
    // anti-aliasing targets the pool cannot supply. False, reported, when the pool has no texture
    // to grade into ("ColorRT" then keeps its image).
    // A camera that runs no FXAA or SMAA is graded straight into "ColorRT" in one draw.
    bool record(const PostProcessParams& params);
    // Grades `image` into "ColorRT": through the graded texture and the output copy, or in one draw
    // that holds each pixel at the graded texture's precision (the same bytes where the device
    // rounds B10G11R11 stores to nearest). False, reported, when the pool has no graded texture.
    bool grade(const PostProcessParams& params, RenderTexture* image, bool throughGradedTexture) const;
    // Queues the moves of the input and the output into the layouts the one-draw grading uses them
    // in, as its binding and naming would: called for every view before the first of several
    // gradings back to back, their moves join one barrier and no grading waits for the one before.
    // Nothing for a camera that runs FXAA or SMAA.
    void prepare(const PostProcessParams& params) const;

    Texture* area_texture() const { return mAreaTexture; }
    Texture* search_texture() const { return mSearchTexture; }

    // The anti-aliasing the camera gets: SMAA needs both lookup textures, without them it is Off.
    EAntiAliasing anti_aliasing(const GPUCamera& camera) const;
    // Whether the camera's image is graded by one draw from the input to the output: no FXAA or
    // SMAA pass reads the neighbours of the shaded image first.
    bool grades_in_one_draw(const GPUCamera& camera) const {
        const EAntiAliasing mode = anti_aliasing(camera);
        return mode != EAntiAliasing::FXAA && mode != EAntiAliasing::SMAA;
    }

private:
    // Anti-alias the input into `image`; false when SMAA's pooled targets are missing.
    bool fxaa(const PostProcessParams& params, RenderTexture* image);
    bool smaa(const PostProcessParams& params, RenderTexture* image);
    void release_pipelines();
    void load_lookup_texture(const char* resourcesPath, const char* file, AssetId& asset, Texture*& texture);

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    uint32_t mOutputFormat = uint32_t(ETextureFormat::Undefined);
    Sampler* mLinearSampler = nullptr;
    Sampler* mPointSampler = nullptr;
    GraphicsPipeline* mFxaaPipeline = nullptr;
    ComputeShader* mGradingPipeline = nullptr;
    GraphicsPipeline* mOutputPipeline = nullptr;
    GraphicsPipeline* mGradingOutputPipeline = nullptr;  // grading and the output copy in one draw
    AssetId mAreaTextureAsset = 0;
    AssetId mSearchTextureAsset = 0;
    Texture* mAreaTexture = nullptr;
    Texture* mSearchTexture = nullptr;
    GraphicsPipeline* mSmaaEdgePipeline = nullptr;
    GraphicsPipeline* mSmaaWeightPipeline = nullptr;
    GraphicsPipeline* mSmaaBlendPipeline = nullptr;
};

}  // namespace qel
