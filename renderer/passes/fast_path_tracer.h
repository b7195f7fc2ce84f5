// Fast path tracer (library programs 10 to 13, 50 to 65): over the visibility pass's primary
// surfaces, records the list of 8 x 8 tiles with geometry, each listed tile's environment
// distribution, up to kMaxTracePasses indirect trace passes (a signal step between two passes
// keeps the tiles still tracing) into the colour target, and the shading of the primary surfaces
// with the traced light. Binds the frame camera, the scene's geometry, materials and lights,
// "_RTAS", the environment maps with their CDFs, the blue-noise tables and the FGD table; its tile
// lists, distributions and dispatch records come from the transient pool. Parameters:
// FastPathTracerParams.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "gpu/transient_pool.h"
#include "renderer/passes/scene_bindings.h"

namespace qel {

inline constexpr uint32_t kTraceTileSize = 8;
inline constexpr uint32_t kTileDistributionBytes = 144;  // one record per tile
inline constexpr uint32_t kTraceArgumentsBytes = 48;     // four 12-byte dispatch records
inline constexpr uint32_t kMaxTracePasses = 4;
// The tile list opens with one count a pass (the tiles pass i traces); its two halves follow.
inline constexpr uint32_t kTileListHeadWords = kMaxTracePasses;

struct FastPathTracerParams {
    TransientPool* pool;
    const SceneBindings* scene;
    RenderResources* resources;
    CommandBuffer* commandBuffer;
    uint32_t width;
    uint32_t height;
    uint32_t samplesPerPixel;  // the camera's 16-bit value
    uint8_t sampleCode;        // ESampleCount of the geometry targets: 0 single-sample, 1 to 3
    RenderTexture* visibility;
    RenderTexture* gbuffer0;
    RenderTexture* gbuffer1;
    RenderTexture* depth;        // single-sample
    RenderTexture* coverage;     // null without multisampling
    RenderTexture* depthMS;      // null without multisampling
    RenderTexture* colorTarget;
};

// The first 24 bytes of the trace and signal programs' push constants. Offsets count uint32
// entries of the tile list, whose two halves start at kTileListHeadWords and kTileListHeadWords
// plus the tile count.
struct TracePassConstants {
    uint32_t passIndex;
    uint32_t tileReadOffset;
    uint32_t tilesX;
    uint32_t samplesPerPass;
    uint32_t tileWriteOffset;
    uint32_t sampleCount;
};
static_assert(sizeof(TracePassConstants) == 24, "TracePassConstants is 24 bytes");

// How a frame's samples are spread over the indirect trace dispatches.
struct TraceSchedule {
    uint32_t passCount;       // clamp(spp, 1, 4)
    uint32_t samplesPerPass;  // max(1, ceil(spp / passCount))
};
TraceSchedule trace_schedule(uint32_t samplesPerPixel);

class FastPathTracerPass {
public:
    explicit FastPathTracerPass(Allocator& allocator) : mAllocator(&allocator) {}
    bool setup(GraphicsDevice* device);
    void reload();
    void release();
    // Tile list, tile distribution and the indirect trace passes into the colour target. False,
    // reported, when the pool cannot supply one of its buffers: nothing is traced and the caller
    // refuses the frame.
    bool trace(const FastPathTracerParams& params);
    // The primary surfaces with the traced light into the colour target.
    void shade(const FastPathTracerParams& params);

    // The pipelines, for tests that watch what is recorded.
    ComputeShader* trace_pipeline(uint32_t sampleCode, bool lights, bool environment) const {
        return sampleCode < 4 ? mTracePipelines[sampleCode][lights ? 1 : 0][environment ? 1 : 0] : nullptr;
    }
    ComputeShader* directional_trace_pipeline(uint32_t sampleCode) const {
        return sampleCode < 4 ? mLeanTracePipelines[sampleCode] : nullptr;
    }
    // The trace program a frame records: the smallest whose code covers the frame's lights,
    // environment and materials.
    ComputeShader* trace_pipeline_for(const FastPathTracerParams& params) const;
    ComputeShader* trace_pipeline_for(const SceneBindings& scene, uint32_t sampleCode) const;
    ComputeShader* signal_pipeline() const { return mSignalPipeline; }
    ComputeShader* tile_cdf_pipeline(uint32_t sampleCode) const { return sampleCode < 4 ? mTileCdfPipelines[sampleCode] : nullptr; }
    // Every pipeline the pass made at setup, in member order; null where one could not be made.
    uint32_t pipeline_count() const;

    // Steps of trace, public for the tests of their contracts.
    void classify_tiles(const FastPathTracerParams& params, GraphicsBuffer* arguments, GraphicsBuffer* tiles,
                        uint32_t tilesX, uint32_t tilesY);
    void build_tile_cdf(const FastPathTracerParams& params, GraphicsBuffer* arguments, GraphicsBuffer* tiles,
                        GraphicsBuffer* distribution, uint32_t tilesX);

private:
    void bind_scene(const FastPathTracerParams& params, ComputeShader* pipeline, GraphicsBuffer* tiles,
                    GraphicsBuffer* distribution);
    void signal(const FastPathTracerParams& params, const TracePassConstants& constants, GraphicsBuffer* current,
                GraphicsBuffer* other, GraphicsBuffer* tiles);

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    ComputeShader* mShadePipelines[4] = {};
    ComputeShader* mTracePipelines[4][2][2] = {};  // by sample code, lights, environment (kTraceShaders)
    ComputeShader* mLeanTracePipelines[4] = {};     // directional lights, no textures (kLeanTraceShaders)
    ComputeShader* mInitArgsPipeline = nullptr;
    ComputeShader* mTileClassifyPipelines[2] = {};  // single-sample, multisampled
    ComputeShader* mTileCdfPipelines[4] = {};
    ComputeShader* mSignalPipeline = nullptr;
};

}  // namespace qel
