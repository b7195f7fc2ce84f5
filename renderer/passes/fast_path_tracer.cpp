#include "renderer/passes/fast_path_tracer.h"

#include <utility>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "renderer/passes/pass_common.h"
#include "renderer/render_resources.h"

namespace qel {

namespace {

// Shader library indices (the graphics programs are in pipeline_states.h).
// The tile distribution reads sample 0 of the multisampled targets: one program for codes 1 to 3.
constexpr uint32_t kTileCdfShaders[4] = {10, 11, 11, 11};
// The shade program loops over the sample count it is given: one program for codes 1 to 3.
constexpr uint32_t kShadeShaders[4] = {50, 51, 51, 51};
// The trace programs by sample code (the multisampled ones read sample 0 whatever the count: one
// program for codes 1 to 3), with the light records' code or without, and with the environment's
// code or without: [code][lights][environment].
constexpr uint32_t kTraceShaders[4][2][2] = {{{60, 55}, {57, 54}}, {{61, 59}, {58, 56}}, {{61, 59}, {58, 56}},
                                             {{61, 59}, {58, 56}}};
// The trace programs with the directional lights' code only and no texture reads, no environment,
// by sample code.
constexpr uint32_t kLeanTraceShaders[4] = {52, 53, 53, 53};
constexpr uint32_t kTraceInitArgsShader = 62;
constexpr uint32_t kTileClassifyShaders[2] = {63, 64};
constexpr uint32_t kSignalShader = 65;

}  // namespace

ComputeShader* FastPathTracerPass::trace_pipeline_for(const FastPathTracerParams& p) const {
    return trace_pipeline_for(*p.scene, p.sampleCode);
}

ComputeShader* FastPathTracerPass::trace_pipeline_for(const SceneBindings& s, uint32_t sampleCode) const {
    // The program without the code of what the frame does not have: light records, an environment
    // map (the frame constants' envMapIndex, which the program tests), point and spot lights, and
    // material textures (the program tests each light's type and each material's texture indices).
    const uint32_t code = sampleCode & 3u;
    const bool environment = s.envMapIndex >= 0;
    if (s.lightCount != 0 && lean_path_tracing(s)) return mLeanTracePipelines[code];
    return mTracePipelines[code][s.lightCount != 0 ? 1 : 0][environment ? 1 : 0];
}

TraceSchedule trace_schedule(uint32_t spp) {
    const uint32_t passes = spp < 1 ? 1 : spp > kMaxTracePasses ? kMaxTracePasses : spp;
    const uint32_t perPass = (spp + passes - 1) / passes;
    return {passes, perPass < 1 ? 1 : perPass};
}

bool FastPathTracerPass::setup(GraphicsDevice* device) {
    mDevice = device;
    reload();
    return true;
}

void FastPathTracerPass::reload() {
    release();
    for (uint32_t code = 0; code < 4; ++code) {
        mShadePipelines[code] = make_compute(mDevice, kShadeShaders[code]);
        for (uint32_t lights = 0; lights < 2; ++lights)
            for (uint32_t environment = 0; environment < 2; ++environment)
                mTracePipelines[code][lights][environment] =
                    make_compute(mDevice, kTraceShaders[code][lights][environment]);
        mLeanTracePipelines[code] = make_compute(mDevice, kLeanTraceShaders[code]);
        mTileCdfPipelines[code] = make_compute(mDevice, kTileCdfShaders[code]);
    }
    mInitArgsPipeline = make_compute(mDevice, kTraceInitArgsShader);
    mTileClassifyPipelines[0] = make_compute(mDevice, kTileClassifyShaders[0]);
    mTileClassifyPipelines[1] = make_compute(mDevice, kTileClassifyShaders[1]);
    mSignalPipeline = make_compute(mDevice, kSignalShader);
}

void FastPathTracerPass::release() {
    for (uint32_t code = 0; code < 4; ++code) {
        release_compute_pipeline(mShadePipelines[code]);
        for (auto& byLights : mTracePipelines[code])
            for (ComputeShader*& pipeline : byLights) release_compute_pipeline(pipeline);
        release_compute_pipeline(mLeanTracePipelines[code]);
        release_compute_pipeline(mTileCdfPipelines[code]);
    }
    release_compute_pipeline(mInitArgsPipeline);
    release_compute_pipeline(mTileClassifyPipelines[0]);
    release_compute_pipeline(mTileClassifyPipelines[1]);
    release_compute_pipeline(mSignalPipeline);
}

uint32_t FastPathTracerPass::pipeline_count() const {
    uint32_t n = 0;
    for (uint32_t code = 0; code < 4; ++code) {
        n += (mShadePipelines[code] != nullptr) + (mTileCdfPipelines[code] != nullptr) +
             (mLeanTracePipelines[code] != nullptr);
        for (const auto& byLights : mTracePipelines[code])
            for (const ComputeShader* pipeline : byLights) n += pipeline != nullptr;
    }
    return n + (mInitArgsPipeline != nullptr) + (mTileClassifyPipelines[0] != nullptr) +
           (mTileClassifyPipelines[1] != nullptr) + (mSignalPipeline != nullptr);
}

namespace {

// The primary-surface textures as a program of the sample code binds them.
void bind_primary(CommandBuffer* cmdb, ComputeShader* pipe, const FastPathTracerParams& p, bool withGBuffer1) {
    if (p.sampleCode == 0) {
        GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_VBufferTexture", p.visibility);
        GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_GBuffer0Texture", p.gbuffer0);
        if (withGBuffer1) GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_GBuffer1Texture", p.gbuffer1);
    } else {
        GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_VBufferTextureMS", p.visibility);
        GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_GBuffer0TextureMS", p.gbuffer0);
        if (withGBuffer1) GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_GBuffer1TextureMS", p.gbuffer1);
        GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_CoverageTexture", p.coverage);
    }
}

// The geometry every shading-side program reads.
void bind_geometry(CommandBuffer* cmdb, ComputeShader* pipe, const FastPathTracerParams& p) {
    const SceneBindings& s = *p.scene;
    GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, pipe, "_GlobalCB", p.resources->global_constants());
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_CameraBuffer", s.cameras);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_VertexBuffer", s.vertices);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_MeshletBuffer", s.meshlets);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_InstanceBuffer", s.instances);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_EntityBuffer", s.entities);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_MaterialBuffer", s.materials);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_LightBuffer", s.lights);
}

}  // namespace

void FastPathTracerPass::classify_tiles(const FastPathTracerParams& p, GraphicsBuffer* arguments, GraphicsBuffer* tiles,
                                        uint32_t tilesX, uint32_t tilesY) {
    CommandBuffer* cmdb = p.commandBuffer;
    ComputeShader* pipe = mTileClassifyPipelines[p.sampleCode != 0 ? 1 : 0];
    const uint32_t sampleCount = 1u << p.sampleCode;
    push_with_camera_slot(cmdb, pipe, p.scene->cameraSlot, &sampleCount, sizeof sampleCount);
    GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, pipe, "_GlobalCB", p.resources->global_constants());
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_CameraBuffer", p.scene->cameras);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, p.sampleCode != 0 ? "_VBufferTextureMS" : "_VBufferTexture",
                                                        p.visibility);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_IndirectDispatchArgsRW", arguments);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_TileBufferRW", tiles);
    GraphicsAPI::cmdb_dispatch(cmdb, pipe, tilesX, tilesY, 1, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, arguments);
    // The distribution and trace programs read the list the classification wrote.
    GraphicsAPI::cmdb_barrier_buffer(cmdb, tiles);
}

void FastPathTracerPass::build_tile_cdf(const FastPathTracerParams& p, GraphicsBuffer* arguments, GraphicsBuffer* tiles,
                                        GraphicsBuffer* distribution, uint32_t tilesX) {
    if (p.sampleCode > 3) {
        // Nothing is recorded for a code no program exists for: the trace reads a distribution
        // it never gets, so the caller's sequences only pass 0 to 3.
        QEL_REPORT("Unsupported sample rate for the tile CDF build.");
        return;
    }
    CommandBuffer* cmdb = p.commandBuffer;
    ComputeShader* pipe = mTileCdfPipelines[p.sampleCode];
    const SceneBindings& s = *p.scene;
    push_with_camera_slot(cmdb, pipe, s.cameraSlot, &tilesX, sizeof tilesX);
    GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, pipe, "_GlobalCB", p.resources->global_constants());
    if (p.sampleCode == 0) {
        GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_VBufferTexture", p.visibility);
        GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_GBuffer0Texture", p.gbuffer0);
        GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_DepthTexture", p.depth);
    } else {
        GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_GBuffer0TextureMS", p.gbuffer0);
        GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_CoverageTexture", p.coverage);
        GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_DepthTextureMS", p.depthMS);
    }
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_CameraBuffer", s.cameras);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_EnvMapDataBuffer", s.envMaps);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_EnvMapCDFBuffer", s.envCdfs);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_TileBuffer", tiles);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_TileCDFBufferRW", distribution);
    GraphicsAPI::cmdb_dispatch_indirect(cmdb, pipe, arguments, 0, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, distribution);
}

void FastPathTracerPass::bind_scene(const FastPathTracerParams& p, ComputeShader* pipe, GraphicsBuffer* tiles,
                                    GraphicsBuffer* distribution) {
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    RenderResources* r = p.resources;
    bind_geometry(cmdb, pipe, p);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_EnvMapDataBuffer", s.envMaps);
    GraphicsAPI::cmdb_set_compute_shader_rtas(cmdb, pipe, "_RTAS", s.tlas);
    bind_textures_2d(cmdb, pipe, s);
    GraphicsAPI::cmdb_set_compute_shader_bindless_textures(cmdb, pipe, "_BindlessTexturesCube", s.texturesCube,
                                                           s.texturesCubeCount);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_EnvMapCDFBuffer", s.envCdfs);
    GraphicsAPI::cmdb_set_compute_shader_bindless_samplers(cmdb, pipe, "_BindlessSamplers", s.samplers, s.samplersCount);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_Rank1Buffer", r->ldbn().rank1_buffer());
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_ScramblingKeyBuffer",
                                                r->ldbn().scrambling_key_buffer(p.samplesPerPixel));
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_LDBNOffsetBuffer", r->ldbn().offsets_buffer());
    GraphicsAPI::cmdb_set_compute_shader_texture(cmdb, pipe, "_FGDTexture", r->fgd_texture());
    GraphicsAPI::cmdb_set_compute_shader_sampler(cmdb, pipe, "_FGDSampler", r->fgd_sampler());
    bind_primary(cmdb, pipe, p, /* withGBuffer1= */ false);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_ColorTextureRW", p.colorTarget);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_TileBuffer", tiles);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_EnvMapTileCDFBuffer", distribution);
}

void FastPathTracerPass::signal(const FastPathTracerParams& p, const TracePassConstants& constants,
                                GraphicsBuffer* current, GraphicsBuffer* other, GraphicsBuffer* tiles) {
    CommandBuffer* cmdb = p.commandBuffer;
    ComputeShader* pipe = mSignalPipeline;
    push_with_camera_slot(cmdb, pipe, p.scene->cameraSlot, &constants, sizeof constants);
    GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, pipe, "_GlobalCB", p.resources->global_constants());
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_CameraBuffer", p.scene->cameras);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_SignalBuffer", p.colorTarget);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_DepthTexture", p.depth);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_TileBuffeRW", tiles);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_IndirectDispatchArgsRW", other);
    GraphicsAPI::cmdb_dispatch_indirect(cmdb, pipe, current, 12u * constants.passIndex, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, other);
    // The next pass reads the half of the list this step wrote, and writes the colour target
    // this step read.
    GraphicsAPI::cmdb_barrier_buffer(cmdb, tiles);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.colorTarget);
}

bool FastPathTracerPass::trace(const FastPathTracerParams& p) {
    TransientPool& pool = *p.pool;
    CommandBuffer* cmdb = p.commandBuffer;
    // 1. Tiles and the buffers of the schedule.
    const uint32_t tilesX = (p.width + kTraceTileSize - 1) / kTraceTileSize;
    const uint32_t tilesY = (p.height + kTraceTileSize - 1) / kTraceTileSize;
    const uint32_t tileCount = tilesX * tilesY;
    TransientHandle args[2] = {
        pool.acquire_buffer(kTraceArgumentsBytes, 12, EBufferFlags::Indirect, EBufferType::GPU),
        pool.acquire_buffer(kTraceArgumentsBytes, 12, EBufferFlags::Indirect, EBufferType::GPU)};
    TransientHandle tiles =
        pool.acquire_buffer((kTileListHeadWords + 2u * tileCount) * 4u, 4, EBufferFlags::None, EBufferType::GPU);
    TransientHandle distribution =
        pool.acquire_buffer(tileCount * kTileDistributionBytes, 2, EBufferFlags::None, EBufferType::GPU);
    const auto give_back = [&] {
        pool.release(args[0]);
        pool.release(args[1]);
        pool.release(tiles);
        pool.release(distribution);
    };
    if (args[0].empty() || args[1].empty() || tiles.empty() || distribution.empty()) {
        // A pass that binds a null buffer would trace garbage or fault: stop, the frame is refused.
        QEL_REPORT("FastPathTracerPass: The transient pool could not supply a trace buffer; the frame is refused.");
        give_back();
        return false;
    }
    GraphicsBuffer* tileList = tiles.buffer();

    // 2. Every record starts as (0, 1, 1), every count of the list's head as 0.
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mInitArgsPipeline, "_IndirectDispatchArgs0RW", args[0].buffer());
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mInitArgsPipeline, "_IndirectDispatchArgs1RW", args[1].buffer());
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mInitArgsPipeline, "_TileBufferRW", tileList);
    GraphicsAPI::cmdb_dispatch(cmdb, mInitArgsPipeline, 1, 1, 1, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, args[0].buffer());
    GraphicsAPI::cmdb_barrier_buffer(cmdb, args[1].buffer());
    GraphicsAPI::cmdb_barrier_buffer(cmdb, tileList);

    // 3. The tiles with geometry into the first half of the list, their count into word 0 and their
    // dispatch into record 0 of buffer 0. Every indirect dispatch of the trace runs over a list as
    // rows of at most kDispatchRowGroups groups (the programs grow x and the rows as dispatch_rows
    // sizes them, and end past the list's count): within every device's group count by
    // construction, whatever the camera.
    classify_tiles(p, args[0].buffer(), tileList, tilesX, tilesY);

    // 4, 5. The schedule and the trace program.
    const TraceSchedule schedule = trace_schedule(p.samplesPerPixel);
    ComputeShader* tracer = trace_pipeline_for(p);

    // 6. Each listed tile's environment distribution.
    build_tile_cdf(p, args[0].buffer(), tileList, distribution.buffer(), tilesX);

    // 7. The trace program's bindings hold for every pass.
    bind_scene(p, tracer, tileList, distribution.buffer());

    // 8, 9. The passes: pass i reads record i of the current buffer; the signal step writes the
    // surviving tiles into the other half and record i + 1 of the other buffer, then both swap.
    uint32_t current = 0;
    TracePassConstants constants{0, kTileListHeadWords, tilesX, schedule.samplesPerPass,
                                 kTileListHeadWords + tileCount, 1u << p.sampleCode};
    for (uint32_t i = 0; i < schedule.passCount; ++i) {
        constants.passIndex = i;
        push_with_camera_slot(cmdb, tracer, p.scene->cameraSlot, &constants, sizeof constants);
        // Every pass reads the same bindings; the last moves the ring on, so that the next image
        // of the same recording binds a set of its own instead of rewriting this one.
        const bool last = i + 1 == schedule.passCount;
        GraphicsAPI::cmdb_dispatch_indirect(cmdb, tracer, args[current].buffer(), 12u * i, /* nextSet= */ last);
        GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.colorTarget);
        if (schedule.passCount > 1 && i < schedule.passCount - 1) {
            // The signal step writes the other half of the list the pass just read.
            GraphicsAPI::cmdb_barrier_buffer(cmdb, tileList);
            signal(p, constants, args[current].buffer(), args[1 - current].buffer(), tileList);
            current = 1 - current;
            std::swap(constants.tileReadOffset, constants.tileWriteOffset);
        }
    }

    // 10.
    give_back();
    return true;
}

void FastPathTracerPass::shade(const FastPathTracerParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    ComputeShader* pipe = mShadePipelines[p.sampleCode & 3u];
    const uint32_t sampleCount = 1u << p.sampleCode;
    push_with_camera_slot(cmdb, pipe, p.scene->cameraSlot, &sampleCount, sizeof sampleCount);
    bind_geometry(cmdb, pipe, p);
    GraphicsAPI::cmdb_set_compute_shader_rtas(cmdb, pipe, "_RTAS", p.scene->tlas);
    bind_primary(cmdb, pipe, p, /* withGBuffer1= */ true);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_ColorTextureRW", p.colorTarget);
    GraphicsAPI::cmdb_dispatch(cmdb, pipe, (p.width + kTraceTileSize - 1) / kTraceTileSize,
                               (p.height + kTraceTileSize - 1) / kTraceTileSize, 1, true);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.colorTarget);
}

}  // namespace qel
