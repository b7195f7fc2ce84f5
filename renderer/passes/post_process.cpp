/*
 * Records the last steps of a camera's image: optional FXAA or SMAA into a pooled texture, then
 * colour grading into the output. setup makes the samplers, pipelines and SMAA lookup textures,
 * and upload fills those textures, so both have to run before the first SMAA frame. record picks
 * the path: a camera without FXAA or SMAA is graded by a single draw, any other goes through an
 * anti-aliased image, a compute grading and an output draw. When pooled targets for anti-aliasing
 * are missing, the unfiltered input is graded instead. Intermediate textures are borrowed from the
 * transient pool and handed back within the same call.
 */
#include "renderer/passes/post_process.h"

#include "asset_system/db/asset_db.h"
#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/texture_asset.h"
#include "core/log.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"
#include "core/string.h"
#include "gpu/graphics_api.h"
#include "renderer/passes/pass_common.h"
#include "renderer/pipeline_states.h"
#include "renderer/render_resources.h"

namespace qel {

namespace {

// Shader library indices (the graphics programs are in pipeline_states.h).
constexpr uint32_t kGradingShader = 93;

}  // namespace

// The device and output format are stored before reload because reload builds the pipelines from
// both. Lookup textures that fail to load do not change the result; they only turn SMAA off later,
// in anti_aliasing.
bool PostProcessPass::setup(GraphicsDevice* device, const char* resourcesPath, uint32_t outputFormat) {
    mDevice = device;
    mOutputFormat = outputFormat;
    reload();
    SamplerDesc desc;
    desc.mFilter = ESamplerFilter::Linear;
    desc.mAddressU = desc.mAddressV = desc.mAddressW = ESamplerAddressMode::Clamp;
    desc.mMaxAnisotropy = 1;
    desc.mMinLod = 0;
    desc.mMaxLod = 0;
    desc.mBorderColour = float4(0.0f, 0.0f, 0.0f, 1.0f);
    mLinearSampler = GraphicsAPI::create_sampler(device, &desc);
    // The same description serves both samplers. Only the filter changes, so the point sampler
    // also clamps at the edges and stays on mip 0.
    desc.mFilter = ESamplerFilter::Point;
    mPointSampler = GraphicsAPI::create_sampler(device, &desc);
    load_lookup_texture(resourcesPath, kSmaaAreaTexturePath, mAreaTextureAsset, mAreaTexture);
    load_lookup_texture(resourcesPath, kSmaaSearchTexturePath, mSearchTextureAsset, mSearchTexture);
    return true;
}

// Loads one lookup image through the asset database and makes an empty GPU texture of its size and
// format; the texels follow in upload. On failure the texture keeps its null, which is what upload
// and anti_aliasing test.
void PostProcessPass::load_lookup_texture(const char* resourcesPath, const char* file, AssetId& asset,
                                          Texture*& texture) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (db == nullptr) return;
    ScratchScope scratch;
    // The name's memory comes from the scratch scope, so the string must not be used after this
    // call returns. It is declared after the scope and therefore destroyed before it.
    String name(*scratch.allocator());
    name.assign(resourcesPath != nullptr ? resourcesPath : "");
    // The file constants begin with a slash, so the resources path is given without one at its
    // end: "/data" becomes "/data/textures/smaa/area_tex.tga".
    name.append(file);
    // The id is stored before the status is looked at, so release also gives back an asset whose
    // load failed.
    asset = db->create_asset(name.c_str(), EAssetType::Texture, nullptr, uint32_t(ETextureLoadFlags::NoMips), true);
    const AssetEntry* entry = db->get_entry(asset);
    if (entry == nullptr || entry->status != EAssetStatus::Ready) {
        // No payload to make a GPU texture from: the texture stays out and upload skips it.
        QEL_REPORT("PostProcessPass: Failed to texture.");
        return;
    }
    const TextureAsset* payload = static_cast<const TextureAsset*>(db->get_asset_data(asset));
    if (payload == nullptr) return;
    const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
    texture = GraphicsAPI::create_texture(mDevice, ETextureType::Tex2D, payload->width, payload->height,
                                          payload->depth, payload->mips, false, payload->format, &black,
                                          ETextureVideoFlags::None, "");
}

// Copies both lookup images to their textures through one staging buffer and blocks until the GPU
// has finished. The command buffer is reset here, so it must not hold commands that are still to
// be submitted.
void PostProcessPass::upload(CommandQueue* queue, CommandBuffer* cmdb) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (db == nullptr || queue == nullptr || cmdb == nullptr) return;
    // The payload is looked up only when its texture exists. Otherwise the size stays 0 and each
    // later step skips that image, so one can be uploaded without the other.
    const TextureAsset* area =
        mAreaTexture != nullptr ? static_cast<const TextureAsset*>(db->get_asset_data(mAreaTextureAsset)) : nullptr;
    const TextureAsset* search =
        mSearchTexture != nullptr ? static_cast<const TextureAsset*>(db->get_asset_data(mSearchTextureAsset)) : nullptr;
    const uint64_t areaSize = area != nullptr ? area->texels.size() : 0;
    const uint64_t searchSize = search != nullptr ? search->texels.size() : 0;
    // Nothing to copy: return before making an empty buffer or submitting an empty command buffer.
    if (areaSize + searchSize == 0) return;
    GraphicsBuffer* staging = GraphicsAPI::create_buffer(mDevice, areaSize + searchSize, 4, EBufferType::Upload,
                                                         EBufferFlags::None, "Upload Buffer");
    if (staging == nullptr) return;
    if (areaSize > 0) GraphicsAPI::set_buffer_data(staging, area->texels.data(), areaSize, 0);
    // The search texels sit right behind the area texels. With 100 and 40 bytes the buffer holds
    // 140 and the search image starts at offset 100; without an area image it starts at 0. The
    // copy below has to use the same offset.
    if (searchSize > 0) GraphicsAPI::set_buffer_data(staging, search->texels.data(), searchSize, areaSize);
    GraphicsAPI::reset_command_buffer(cmdb);
    if (areaSize > 0) GraphicsAPI::cmdb_copy_buffer_to_texture_subresource(cmdb, staging, 0, mAreaTexture, 0, 0);
    if (searchSize > 0)
        GraphicsAPI::cmdb_copy_buffer_to_texture_subresource(cmdb, staging, areaSize, mSearchTexture, 0, 0);
    // The wait is what allows the staging buffer to be destroyed on the next line, since the GPU
    // reads from it until the copies are done.
    GraphicsAPI::submit_and_wait(queue, cmdb);
    GraphicsAPI::destroy_buffer(staging);
}

// Shared by reload and release. The first call comes from setup by way of reload, when the
// pipelines are all still null.
void PostProcessPass::release_pipelines() {
    release_graphics_pipeline(mFxaaPipeline);
    release_compute_pipeline(mGradingPipeline);
    release_graphics_pipeline(mOutputPipeline);
    release_graphics_pipeline(mGradingOutputPipeline);
    release_graphics_pipeline(mSmaaEdgePipeline);
    release_graphics_pipeline(mSmaaWeightPipeline);
    release_graphics_pipeline(mSmaaBlendPipeline);
}

// Rebuilds the pipelines from the stored device and output format. Samplers and lookup textures
// are left as they are, so no new upload is needed afterwards.
void PostProcessPass::reload() {
    release_pipelines();
    mFxaaPipeline = make_graphics(mDevice, kFxaaPrograms, anti_aliasing_pipeline_state());
    mSmaaEdgePipeline = make_graphics(mDevice, kSmaaEdgePrograms, smaa_edge_pipeline_state());
    mSmaaWeightPipeline = make_graphics(mDevice, kSmaaWeightPrograms, smaa_weight_pipeline_state());
    mSmaaBlendPipeline = make_graphics(mDevice, kSmaaBlendPrograms, anti_aliasing_pipeline_state());
    mGradingPipeline = make_compute(mDevice, kGradingShader);
    // The two pipelines that draw into the output are made for the format given to setup, so the
    // output passed to record must have that format. The anti-aliasing pipelines draw into pooled
    // textures, whose formats are fixed in this pass.
    mOutputPipeline = make_graphics(mDevice, kOutputPrograms, output_pipeline_state(ETextureFormat(mOutputFormat)));
    mGradingOutputPipeline =
        make_graphics(mDevice, kGradingOutputPrograms, output_pipeline_state(ETextureFormat(mOutputFormat)));
}

void PostProcessPass::release() {
    if (mLinearSampler != nullptr) GraphicsAPI::destroy_sampler(mLinearSampler);
    if (mPointSampler != nullptr) GraphicsAPI::destroy_sampler(mPointSampler);
    mLinearSampler = mPointSampler = nullptr;
    AssetDB* db = Singleton<AssetDB>::get();
    // The database may already be gone at shutdown. The ids are then just cleared, while the GPU
    // textures, which belong to this pass, are destroyed either way.
    if (db != nullptr) {
        if (mAreaTextureAsset != 0) db->release_asset(mAreaTextureAsset, true);
        if (mSearchTextureAsset != 0) db->release_asset(mSearchTextureAsset, true);
    }
    mAreaTextureAsset = mSearchTextureAsset = 0;
    if (mSearchTexture != nullptr) GraphicsAPI::destroy_texture(mSearchTexture);
    if (mAreaTexture != nullptr) GraphicsAPI::destroy_texture(mAreaTexture);
    mSearchTexture = mAreaTexture = nullptr;
    release_pipelines();
    // With the device cleared, the pass needs another setup before reload can build pipelines
    // again.
    mDevice = nullptr;
}

// Downgrades only SMAA; the other modes pass through unchanged. Because grades_in_one_draw asks
// this method too, an SMAA camera without its lookup textures also takes the single-draw path. It
// tests that the textures exist, not that upload has filled them.
EAntiAliasing PostProcessPass::anti_aliasing(const GPUCamera& camera) const {
    const EAntiAliasing mode = camera.anti_aliasing();
    if (mode == EAntiAliasing::SMAA && (mAreaTexture == nullptr || mSearchTexture == nullptr)) return EAntiAliasing::Off;
    return mode;
}

// Makes the same render target and "_ColorTexture" calls as the one-draw branch of grade, but
// draws nothing. If the target, the pipeline or the texture name changes there, it has to change
// here as well.
void PostProcessPass::prepare(const PostProcessParams& p) const {
    if (!grades_in_one_draw(*p.camera)) return;
    GraphicsAPI::cmdb_set_render_target(p.commandBuffer, p.output);
    GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(p.commandBuffer, mGradingOutputPipeline, "_ColorTexture",
                                                           p.input);
}

bool PostProcessPass::record(const PostProcessParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    const uint2 size = p.camera->resolution();
    // The region starts at the origin and has the camera's size. Pooled textures can be larger, so
    // the viewport is what keeps the anti-aliasing draws inside the region.
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, size.x, size.y);
    if (grades_in_one_draw(*p.camera)) return grade(p, p.input, /* throughGradedTexture= */ false);
    const EAntiAliasing mode = anti_aliasing(*p.camera);

    // The anti-aliased image T; without it (the pool is exhausted, and says so) the input is graded.
    TransientHandle handle = p.pool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, /* uav= */ false,
                                                            ETextureFormat::RG11B10_Float, 1);
    RenderTexture* image = handle.render_texture();
    if (image == nullptr) return grade(p, p.input, /* throughGradedTexture= */ true);
    // Only FXAA and SMAA get this far, since the other modes returned through the single draw
    // above; that is why a two-way choice is enough. fxaa always reports success, while smaa
    // returns false when a target is missing, and then the input is graded in place of the
    // unwritten image.
    const bool done = mode == EAntiAliasing::SMAA ? smaa(p, image) : fxaa(p, image);
    const bool graded = grade(p, done ? image : p.input, /* throughGradedTexture= */ true);
    // Released only after grade has recorded its reads, so that grade's own request to the pool
    // cannot be given this texture.
    p.pool->release(handle);
    return graded;
}

// One draw from the input into the image, which relies on the viewport set by record. It needs no
// pooled texture of its own, so it has no failure to report.
bool PostProcessPass::fxaa(const PostProcessParams& p, RenderTexture* image) {
    CommandBuffer* cmdb = p.commandBuffer;
    GraphicsAPI::cmdb_set_render_target(cmdb, image);
    bind_frame_camera(cmdb, mFxaaPipeline, p.resources->global_constants(), p.cameraBuffer, p.scene->cameraSlot);
    GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, mFxaaPipeline, "_ColorTexture", p.input);
    GraphicsAPI::cmdb_set_graphics_pipeline_sampler(cmdb, mFxaaPipeline, "_LinearSampler", mLinearSampler);
    GraphicsAPI::cmdb_draw(cmdb, mFxaaPipeline, 1, 1, EPrimitiveTopology::Triangle, false);
    // Grading samples this image next, so the draw's writes have to be finished and visible first.
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, image);
    return true;
}

// Runs SMAA as three draws: edges from the input, blend weights from the edges, then the final
// image from the input and the weights. The targets are all acquired before anything is recorded,
// so a missing one leaves the command buffer untouched and record can fall back to the input.
bool PostProcessPass::smaa(const PostProcessParams& p, RenderTexture* image) {
    CommandBuffer* cmdb = p.commandBuffer;
    TransientPool& pool = *p.pool;
    TransientHandle handles[3] = {
        pool.acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, false, ETextureFormat::RG8_UNorm, 1),
        pool.acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, false, ETextureFormat::RGBA8_UNorm, 1),
        pool.acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, false, ETextureFormat::D32_Float_S8_UInt, 1)};
    RenderTexture* edges = handles[0].render_texture();
    RenderTexture* weights = handles[1].render_texture();
    RenderTexture* stencil = handles[2].render_texture();
    const bool ready = edges != nullptr && weights != nullptr && stencil != nullptr;
    if (ready) {
        // Edges: every pixel the program keeps (an edge pixel) gets stencil 1. The weights are
        // cleared too: the weight program writes edge pixels only, and blending reads every pixel's.
        const float4 edgeClear(0.0f, 0.0f, 0.0f, 1.0f), weightClear(0.0f, 0.0f, 0.0f, 0.0f);
        GraphicsAPI::cmdb_clear_render_texture(cmdb, edges, &edgeClear);
        GraphicsAPI::cmdb_clear_render_texture(cmdb, weights, &weightClear);
        // Stencil starts at 0 so that only pixels kept by the edge draw are marked. A pooled
        // texture may still hold marks from an earlier use.
        GraphicsAPI::cmdb_clear_depth_stencil_texture(cmdb, stencil, 1.0f, 0);
        GraphicsAPI::cmdb_set_render_targets2(cmdb, edges, stencil);
        GraphicsPipeline* pipe = mSmaaEdgePipeline;
        bind_frame_camera(cmdb, pipe, p.resources->global_constants(), p.cameraBuffer, p.scene->cameraSlot);
        GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, pipe, "_ColorTexture", p.input);
        GraphicsAPI::cmdb_set_graphics_pipeline_sampler(cmdb, pipe, "_PointSampler", mPointSampler);
        GraphicsAPI::cmdb_draw(cmdb, pipe, 1, 1, EPrimitiveTopology::Triangle, false);
        // The weight draw samples the edges, so their writes must be complete before it. The
        // barriers on the weights and on the final image do the same for the steps that read
        // those.
        GraphicsAPI::cmdb_barrier_render_texture(cmdb, edges);

        // Weights, on the stencil-marked pixels only.
        GraphicsAPI::cmdb_set_render_targets2(cmdb, weights, stencil);
        pipe = mSmaaWeightPipeline;
        bind_frame_camera(cmdb, pipe, p.resources->global_constants(), p.cameraBuffer, p.scene->cameraSlot);
        GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, pipe, "_EdgeTexture", edges);
        GraphicsAPI::cmdb_set_graphics_pipeline_texture(cmdb, pipe, "_AreaTexture", mAreaTexture);
        GraphicsAPI::cmdb_set_graphics_pipeline_texture(cmdb, pipe, "_SearchTexture", mSearchTexture);
        // SMAA's weight search reads between texels and depends on bilinear filtering, so this
        // draw takes the linear sampler where edge detection took the point one.
        GraphicsAPI::cmdb_set_graphics_pipeline_sampler(cmdb, pipe, "_LinearSampler", mLinearSampler);
        GraphicsAPI::cmdb_draw(cmdb, pipe, 1, 1, EPrimitiveTopology::Triangle, false);
        GraphicsAPI::cmdb_barrier_render_texture(cmdb, weights);

        // Neighbourhood blending into T.
        GraphicsAPI::cmdb_set_render_target(cmdb, image);
        pipe = mSmaaBlendPipeline;
        bind_frame_camera(cmdb, pipe, p.resources->global_constants(), p.cameraBuffer, p.scene->cameraSlot);
        GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, pipe, "_ColorTexture", p.input);
        GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, pipe, "_BlendTexture", weights);
        GraphicsAPI::cmdb_set_graphics_pipeline_sampler(cmdb, pipe, "_LinearSampler", mLinearSampler);
        GraphicsAPI::cmdb_draw(cmdb, pipe, 1, 1, EPrimitiveTopology::Triangle, false);
        GraphicsAPI::cmdb_barrier_render_texture(cmdb, image);
    }
    // The loop also covers the failure case, where some handles hold a texture and others do not.
    // Skipping it there would keep the acquired ones out of the pool.
    for (TransientHandle& h : handles) pool.release(h);
    return ready;
}

namespace {

// The binding calls of one pipeline kind, so that the two grading programs bind their shared
// inputs through one piece of code.
template <typename Pipeline>
struct BindCalls {
    void (*cbuffer)(CommandBuffer*, Pipeline*, const char*, ConstantBuffer*);
    void (*buffer)(CommandBuffer*, Pipeline*, const char*, GraphicsBuffer*);
    void (*texture)(CommandBuffer*, Pipeline*, const char*, RenderTexture*);
    void (*sampler)(CommandBuffer*, Pipeline*, const char*, Sampler*);
    void (*textures)(CommandBuffer*, Pipeline*, const char*, Texture**, uint32_t);
    void (*samplers)(CommandBuffer*, Pipeline*, const char*, Sampler**, uint32_t);
};
// The entries are matched to the fields by position. The six signatures all differ in their
// resource type, so a swapped pair does not compile.
const BindCalls<ComputeShader> kComputeBinds{
    GraphicsAPI::cmdb_set_compute_shader_cbuffer,
    GraphicsAPI::cmdb_set_compute_shader_buffer,           GraphicsAPI::cmdb_set_compute_shader_render_texture,
    GraphicsAPI::cmdb_set_compute_shader_sampler,          GraphicsAPI::cmdb_set_compute_shader_bindless_textures,
    GraphicsAPI::cmdb_set_compute_shader_bindless_samplers};
const BindCalls<GraphicsPipeline> kGraphicsBinds{
    GraphicsAPI::cmdb_set_graphics_pipeline_cbuffer,
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer,           GraphicsAPI::cmdb_set_graphics_pipeline_render_texture,
    GraphicsAPI::cmdb_set_graphics_pipeline_sampler,          GraphicsAPI::cmdb_set_graphics_pipeline_bindless_textures,
    GraphicsAPI::cmdb_set_graphics_pipeline_bindless_samplers};

// What both grading programs read: the constants, the camera, the image to grade and the
// bindless tables holding the camera's lookup and distortion tables.
template <typename Pipeline>
void bind_grading_inputs(const BindCalls<Pipeline>& bind, Pipeline* pipe, const PostProcessParams& p,
                         RenderTexture* image, Sampler* linear) {
    CommandBuffer* cmdb = p.commandBuffer;
    uint32_t w = 0, h = 0, layers = 0;
    GraphicsAPI::get_render_texture_size(image, &w, &h, &layers);
    // The size is that of the texture, not the camera's region: 2048 x 1024 gives about 0.000488
    // and 0.000977. A zero dimension gives 0 instead of a division by zero.
    const GradingConstants constants{w > 0 ? 1.0f / float(w) : 0.0f, h > 0 ? 1.0f / float(h) : 0.0f};
    const SceneBindings& s = *p.scene;
    // The two reciprocals are the leading 8 bytes of the push, and the camera slot goes along with
    // them in the same call.
    push_with_camera_slot(cmdb, pipe, s.cameraSlot, &constants, sizeof constants);
    bind.cbuffer(cmdb, pipe, "_GlobalCB", p.resources->global_constants());
    bind.buffer(cmdb, pipe, "_CameraBuffer", p.cameraBuffer);
    bind.texture(cmdb, pipe, "_ColorTexture", image);
    bind.sampler(cmdb, pipe, "_LinearSampler", linear);
    bind_textures_2d(cmdb, pipe, s);
    bind.textures(cmdb, pipe, "_BindlessTextures3D", s.textures3D, s.textures3DCount);
    bind.samplers(cmdb, pipe, "_BindlessSamplers", s.samplers, s.samplersCount);
}

}  // namespace

// Grades the image into the output by one of two routes and sets the viewport itself, so it does
// not rely on record having run. The direct route needs nothing from the pool and always returns
// true; the other can fail when the pool is exhausted.
bool PostProcessPass::grade(const PostProcessParams& p, RenderTexture* image, bool throughGradedTexture) const {
    CommandBuffer* cmdb = p.commandBuffer;
    const uint2 size = p.camera->resolution();
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, size.x, size.y);
    if (!throughGradedTexture) {
        // One draw over the camera's viewport: no graded texture to write, barrier and read again.
        GraphicsAPI::cmdb_set_render_target(cmdb, p.output);
        bind_grading_inputs(kGraphicsBinds, mGradingOutputPipeline, p, image, mLinearSampler);
        GraphicsAPI::cmdb_draw(cmdb, mGradingOutputPipeline, 1, 1, EPrimitiveTopology::Triangle, false);
        // Without this barrier the output is not yet ready for reading; a caller that clears
        // outputBarrier has to record one after its last view.
        if (p.outputBarrier) GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.output);
        return true;
    }

    // The texture is requested with uav set because the compute program writes to it as a storage
    // image.
    TransientHandle handle = p.pool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, /* uav= */ true,
                                                            ETextureFormat::RG11B10_Float, 1);
    RenderTexture* graded = handle.render_texture();
    // This return comes before the output is bound as a target, so the output keeps its earlier
    // contents.
    if (graded == nullptr) {
        QEL_REPORT("PostProcessPass: No texture to grade into; the frame keeps its previous image.");
        return false;
    }
    bind_grading_inputs(kComputeBinds, mGradingPipeline, p, image, mLinearSampler);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, mGradingPipeline, "_OutputTextureRW", graded);
    // Group counts are rounded up to cover partial tiles: 1366 x 768 gives 171 x 96 groups, and
    // 171 tiles reach 1368 pixels, 2 past the region's edge.
    GraphicsAPI::cmdb_dispatch(cmdb, mGradingPipeline, (size.x + kTileSize - 1) / kTileSize,
                               (size.y + kTileSize - 1) / kTileSize, 1, true);
    // Makes the compute writes visible to the output draw, which samples this texture.
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, graded);

    GraphicsAPI::cmdb_set_render_target(cmdb, p.output);
    // The output draw gets only the graded texture, with no camera or constants, because the
    // grading itself was done by the dispatch.
    GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, mOutputPipeline, "_ColorTexture", graded);
    GraphicsAPI::cmdb_draw(cmdb, mOutputPipeline, 1, 1, EPrimitiveTopology::Triangle, false);
    // The graded texture goes back to the pool while the output draw may still read it: the next
    // grading that takes it (the next view of a span) writes it only after this barrier, on the
    // output when the output's barrier is ours to record, else on the graded texture itself.
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.outputBarrier ? p.output : graded);
    p.pool->release(handle);
    return true;
}

}  // namespace qel
