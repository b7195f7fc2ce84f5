// Reference path tracer (library programs 67 to 69, 115 with 117): records one ray-generation
// invocation per pixel of the camera, writing the colour, the G-buffer, a traced depth and the
// coverage, then draws the traced depth into the depth target. Binds the frame camera, the
// scene's geometry, materials, lights and environment, "_RTAS", the bindless textures, the
// blue-noise tables and the FGD table to its ray-tracing pipeline. Parameters: RefPathTracerParams.
// Beyond the designed binding list it also binds "_EnvMapCDFBuffer" (the environments'
// importance-sampling tables, as the fast path tracer does): the paths draw directions from the
// environment's distribution (the table, refined inside its bins by the radiance map) as well as
// from the BRDF, weighted by multiple importance sampling, so that a small bright sun converges
// (shaders/render/ref_path_tracer.md).
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "gpu/transient_pool.h"
#include "renderer/passes/scene_bindings.h"

namespace qel {

struct RefPathTracerParams {
    const SceneBindings* scene;
    RenderResources* resources;
    TransientPool* pool;
    const uint2* resolution;          // the camera's width and height
    uint32_t samplesPerPixel;
    CommandBuffer* commandBuffer;
    RenderTexture* colorTarget;       // B10G11R11, written by shaders
    RenderTexture* gbufferTarget;     // RG32UI, written by shaders
    RenderTexture* depthTarget;       // D32
    RenderTexture* coverageTarget;    // RG8, written by shaders
};

class RefPathTracerPass {
public:
    explicit RefPathTracerPass(Allocator& allocator) : mAllocator(&allocator) {}
    // The ray-tracing pipeline is made at the first record (after a reload, at the next one): a
    // device that never traces holds none of its driver code and state (4.5 MiB on lavapipe).
    bool setup(GraphicsDevice* device);
    void reload();
    void release();
    // Traces one ray-generation invocation per pixel of the camera, then copies the traced depth
    // into the depth target. False, reported, when the pool has no depth-output texture to give
    // (nothing is recorded then). Needs the scene's TLAS: the pipeline calls it with instances only.
    bool record(const RefPathTracerParams& params);
    // Whether the full or the lean ray-tracing pipeline was made (for tests).
    bool pipeline_made(bool lean) const { return mRTPipelines[lean ? 1 : 0] != nullptr; }

private:
    // The pipeline of the frame's scene: with the ray generation program that leaves out the point
    // and spot lights', the texture reads' and the environment's code when the scene needs none
    // (`lean`); each made at its first use.
    RTPipeline* rt_pipeline(bool lean);
    // The program that writes the squares' weights of the frame's environment map, made at its
    // first use, and its dispatch into `table` (one invocation a bin of the map's table).
    ComputeShader* sub_weights_pipeline();
    void write_sub_weights(const RefPathTracerParams& params, GraphicsBuffer* table);

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    RTPipeline* mRTPipelines[2] = {};  // full, lean
    bool mRTPipelineMade[2] = {};
    GraphicsPipeline* mDepthPipeline = nullptr;
    ComputeShader* mSubWeightsPipeline = nullptr;
    bool mSubWeightsPipelineMade = false;
};

}  // namespace qel
