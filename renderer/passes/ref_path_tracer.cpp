/*
 * Records the reference path tracing of a frame and turns its traced depth into real depth. The
 * scene's lights, materials and environment first choose between a full and a lean ray-tracing
 * pipeline. For the full one a compute dispatch may fill a table of environment weights, which the
 * trace then reads. The trace writes its depth to a temporary texture, and a draw copies that into
 * the depth target. Pipelines other than the depth copy are created at first use and kept until
 * release, with a flag beside each that remembers the attempt.
 */
#include "renderer/passes/ref_path_tracer.h"

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "renderer/passes/pass_common.h"
#include "renderer/pipeline_states.h"
#include "renderer/render_resources.h"
#include "shaders/include/env_sub_squares.glsl"
#include "shaders/include/ibl_mapping.glsl"

namespace qel {

namespace {

// Shader library indices (the graphics programs are in pipeline_states.h).
constexpr uint32_t kRefPathTracerShaders[3] = {67, 68, 69};  // ray generation, miss, closest hit
// The ray generation program for directional lights only, no texture reads and no environment.
constexpr uint32_t kLeanRayGenerationShader = 85;
// The weights of the squares of the frame's environment map (env_sub_weights.comp).
constexpr uint32_t kEnvSubWeightsShader = 118;
// Its table: a record a bin of the map's table (env_sub_squares.glsl), one 8 x 8 group a tile of bins.
constexpr uint32_t kEnvSubBins = IBL_CDF_GRID;
constexpr uint32_t kEnvSubTableBytes = kEnvSubBins * kEnvSubBins * ENV_SUB_RECORD_FLOATS * sizeof(float);
// The dispatch divides the grid's side by 8, so a remainder would leave bins without weights: a
// side of 20 would launch 2 groups a side and cover only 16 bins.
static_assert(kEnvSubBins % 8 == 0);

}  // namespace

bool RefPathTracerPass::setup(GraphicsDevice* device) {
    mDevice = device;
    reload();
    return true;
}

// Makes only the depth copy pipeline. The release before it also clears the flags of the others,
// so those are created anew at their next use.
void RefPathTracerPass::reload() {
    release();
    // The traced depth written as fragment depth over the whole viewport, whatever was there.
    mDepthPipeline = make_graphics(mDevice, kDepthCopyPrograms, depth_copy_pipeline_state());
}

// The flags must be cleared along with the pipelines: one left set would make the next request
// return without creating anything. Clearing them also gives a creation that failed another try.
void RefPathTracerPass::release() {
    for (uint32_t lean = 0; lean < 2; ++lean) {
        release_rt_pipeline(mRTPipelines[lean]);
        mRTPipelineMade[lean] = false;
    }
    release_graphics_pipeline(mDepthPipeline);
    release_compute_pipeline(mSubWeightsPipeline);
    mSubWeightsPipelineMade = false;
}

ComputeShader* RefPathTracerPass::sub_weights_pipeline() {
    if (!mSubWeightsPipelineMade) {
        // Set before the attempt, so a failed creation is not repeated every frame; later calls
        // return what the first one gave.
        mSubWeightsPipelineMade = true;
        mSubWeightsPipeline = make_compute(mDevice, kEnvSubWeightsShader);
    }
    return mSubWeightsPipeline;
}

void RefPathTracerPass::write_sub_weights(const RefPathTracerParams& p, GraphicsBuffer* table) {
    ComputeShader* pipe = sub_weights_pipeline();
    if (pipe == nullptr) return;
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, pipe, "_GlobalCB", p.resources->global_constants());
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_EnvMapDataBuffer", s.envMaps);
    bind_textures_2d(cmdb, pipe, s);
    GraphicsAPI::cmdb_set_compute_shader_bindless_samplers(cmdb, pipe, "_BindlessSamplers", s.samplers, s.samplersCount);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_EnvSubWeightsBufferRW", table);
    GraphicsAPI::cmdb_dispatch(cmdb, pipe, kEnvSubBins / 8, kEnvSubBins / 8, 1, true);
    // The trace reads this table later in the same command buffer, so its reads must wait for the
    // dispatch.
    GraphicsAPI::cmdb_barrier_buffer(cmdb, table);
}

RTPipeline* RefPathTracerPass::rt_pipeline(bool lean) {
    // A reference into the array, so the assignment below stores the new pipeline in its slot and
    // later calls find it there.
    RTPipeline*& pipeline = mRTPipelines[lean ? 1 : 0];
    if (mRTPipelineMade[lean ? 1 : 0]) return pipeline;
    // Tried once: a failure is reported by the creation, and the pass then binds nothing.
    mRTPipelineMade[lean ? 1 : 0] = true;
    // The two variants differ in ray generation alone: lean combines programs 85, 68 and 69, full
    // combines 67, 68 and 69.
    const CompiledShader* raygen = library_shader(lean ? kLeanRayGenerationShader : kRefPathTracerShaders[0]);
    const CompiledShader* miss = library_shader(kRefPathTracerShaders[1]);
    const CompiledShader* hit = library_shader(kRefPathTracerShaders[2]);
    if (mDevice != nullptr && raygen != nullptr && miss != nullptr && hit != nullptr)
        pipeline = GraphicsAPI::create_rt_pipeline(mDevice, raygen, miss, hit);
    return pipeline;
}

bool RefPathTracerPass::record(const RefPathTracerParams& p) {
    // The ray generation program writes depth through a storage binding, hence the R32_Float
    // texture with UAV access; the depth target itself is filled by the draw at the end.
    TransientHandle handle = p.pool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, /* uav= */ true,
                                                            ETextureFormat::R32_Float, 1);
    RenderTexture* depthOutput = handle.render_texture();
    if (depthOutput == nullptr) {
        QEL_REPORT("RefPathTracerPass: No depth-output texture; nothing is traced.");
        return false;
    }
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    // This one value decides both the ray generation program and whether the weights table is
    // acquired, bound and released, so every later test must use it rather than work it out again.
    const bool lean = lean_path_tracing(s);
    RTPipeline* rt = rt_pipeline(lean);
    // The full program reads the squares' weights of the frame's environment map from a table
    // written first (a frame without a map binds it unwritten: the program then reads none of it).
    TransientHandle subWeights;
    if (!lean) {
        subWeights = p.pool->acquire_buffer(kEnvSubTableBytes, 4, EBufferFlags::None, EBufferType::GPU);
        if (subWeights.buffer() == nullptr) {
            QEL_REPORT("RefPathTracerPass: No environment table; nothing is traced.");
            // The depth texture is already acquired, so this early return has to give it back. No
            // command has been recorded up to here.
            p.pool->release(handle);
            return false;
        }
        // Index 0 is a valid map; only a negative index means that the frame has none.
        if (s.envMapIndex >= 0) write_sub_weights(p, subWeights.buffer());
    }
    LDBN& ldbn = p.resources->ldbn();
    push_with_camera_slot(cmdb, rt, s.cameraSlot);
    GraphicsAPI::cmdb_set_rt_pipeline_cbuffer(cmdb, rt, "_GlobalCB", p.resources->global_constants());
    GraphicsAPI::cmdb_set_rt_pipeline_buffer(cmdb, rt, "_CameraBuffer", s.cameras);
    GraphicsAPI::cmdb_set_rt_pipeline_buffer(cmdb, rt, "_VertexBuffer", s.vertices);
    GraphicsAPI::cmdb_set_rt_pipeline_buffer(cmdb, rt, "_MeshletBuffer", s.meshlets);
    GraphicsAPI::cmdb_set_rt_pipeline_buffer(cmdb, rt, "_InstanceBuffer", s.instances);
    GraphicsAPI::cmdb_set_rt_pipeline_buffer(cmdb, rt, "_EntityBuffer", s.entities);
    GraphicsAPI::cmdb_set_rt_pipeline_buffer(cmdb, rt, "_MaterialBuffer", s.materials);
    GraphicsAPI::cmdb_set_rt_pipeline_buffer(cmdb, rt, "_LightBuffer", s.lights);
    GraphicsAPI::cmdb_set_rt_pipeline_buffer(cmdb, rt, "_EnvMapDataBuffer", s.envMaps);
    GraphicsAPI::cmdb_set_rt_pipeline_rtas(cmdb, rt, "_RTAS", s.tlas);
    bind_textures_2d(cmdb, rt, s);
    GraphicsAPI::cmdb_set_rt_pipeline_bindless_textures(cmdb, rt, "_BindlessTexturesCube", s.texturesCube,
                                                        s.texturesCubeCount);
    GraphicsAPI::cmdb_set_rt_pipeline_bindless_samplers(cmdb, rt, "_BindlessSamplers", s.samplers, s.samplersCount);
    GraphicsAPI::cmdb_set_rt_pipeline_buffer(cmdb, rt, "_Rank1Buffer", ldbn.rank1_buffer());
    GraphicsAPI::cmdb_set_rt_pipeline_buffer(cmdb, rt, "_ScramblingKeyBuffer", ldbn.scrambling_key_buffer(p.samplesPerPixel));
    GraphicsAPI::cmdb_set_rt_pipeline_buffer(cmdb, rt, "_LDBNOffsetBuffer", ldbn.offsets_buffer());
    GraphicsAPI::cmdb_set_rt_pipeline_texture(cmdb, rt, "_FGDTexture", p.resources->fgd_texture());
    GraphicsAPI::cmdb_set_rt_pipeline_sampler(cmdb, rt, "_FGDSampler", p.resources->fgd_sampler());
    GraphicsAPI::cmdb_set_rt_pipeline_render_texture(cmdb, rt, "_ColorTextureRW", p.colorTarget);
    GraphicsAPI::cmdb_set_rt_pipeline_render_texture(cmdb, rt, "_GBuffer0TextureRW", p.gbufferTarget);
    GraphicsAPI::cmdb_set_rt_pipeline_render_texture(cmdb, rt, "_DepthTextureRW", depthOutput);
    GraphicsAPI::cmdb_set_rt_pipeline_render_texture(cmdb, rt, "_CoverageTextureRW", p.coverageTarget);
    // Beyond the designed list (ref_path_tracer.h): the environment's importance-sampling table.
    GraphicsAPI::cmdb_set_rt_pipeline_buffer(cmdb, rt, "_EnvMapCDFBuffer", s.envCdfs);
    if (!lean) GraphicsAPI::cmdb_set_rt_pipeline_buffer(cmdb, rt, "_EnvSubWeightsBuffer", subWeights.buffer());
    GraphicsAPI::cmdb_trace_rays(cmdb, rt, p.resolution->x, p.resolution->y, 1);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.colorTarget);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.gbufferTarget);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.coverageTarget);
    // The draw below reads this texture, so the traced writes have to finish first. The three
    // barriers before it serve whatever uses those targets next.
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, depthOutput);

    GraphicsAPI::cmdb_set_render_target(cmdb, p.depthTarget);
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.resolution->x, p.resolution->y);
    GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, mDepthPipeline, "_DepthTexture", depthOutput);
    GraphicsAPI::cmdb_draw(cmdb, mDepthPipeline, 1, 1, EPrimitiveTopology::Triangle, false);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.depthTarget);
    // Returned only once the draw that reads it is recorded; releasing it earlier would let the
    // pool hand the texture out while this pass still needs it.
    p.pool->release(handle);
    if (!lean) {
        // The next frame's table may be this buffer again: its write waits for this trace's reads.
        GraphicsAPI::cmdb_barrier_buffer(cmdb, subWeights.buffer());
        p.pool->release(subWeights);
    }
    return true;
}

}  // namespace qel
