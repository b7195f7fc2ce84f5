/*
 * Records a frame's GPU work pass by pass: scene state is gathered once into a SceneBindings
 * value, classification turns instances into per-batch draw records, and the forward, visibility,
 * debug and path tracing passes consume those bindings and records. Resolve, composite, denoise
 * and post-processing steps then work on the images. The pass classes share one life cycle, in
 * which setup stores the device, reload drops and rebuilds pipelines from the shader library, and
 * release frees them. The record calls append commands to the caller's command buffer, mostly
 * ending in barriers the next reader relies on, and borrow short-lived buffers and textures from a
 * transient pool. Failures are reported and the step is skipped or refused.
 */
#include "renderer/render_passes.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/texture_asset.h"
#include "asset_system/db/texture_manager.h"
#include "core/log.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"
#include "core/string.h"
#include "gpu/graphics_api.h"
#include "gpu/pipeline_desc.h"
#include "gpu/shader_binding.h"
#include "gpu/shader_library.h"
#include "renderer/library_programs.h"
#include "renderer/pipeline_states.h"
#include "renderer/render_resources.h"
#include "renderer/rendering_scene.h"
#include "renderer/scene_materials.h"

namespace qel {

namespace {

// Shader library indices (the graphics programs are in pipeline_states.h).
constexpr uint32_t kClassificationShaders[4] = {26, 27, 28, 29};
constexpr uint32_t kForwardResolveShader = 38;
constexpr uint32_t kVisibilityResolveShader = 49;
constexpr uint32_t kTileCdfShaders[4] = {10, 11, 12, 13};
constexpr uint32_t kShadeShaders[4] = {50, 51, 52, 53};
// The first index is the sample code (0 to 3 for 1, 2, 4 or 8 samples). The second is 0 when the
// scene has lights and 1 when it has none, so code 1 without lights picks program 59.
constexpr uint32_t kTraceShaders[4][2] = {{54, 55}, {56, 59}, {57, 60}, {58, 61}};  // with lights, without
constexpr uint32_t kTraceInitArgsShader = 62;
constexpr uint32_t kTileClassifyShaders[2] = {63, 64};
constexpr uint32_t kSignalShader = 65;
constexpr uint32_t kCompositeOverlayShader = 81;
constexpr uint32_t kCompositeMergeShader = 82;
constexpr uint32_t kGradingShader = 93;
constexpr uint32_t kRefPathTracerShaders[3] = {67, 68, 69};  // ray generation, miss, closest hit
constexpr uint32_t kOverdrawClearShader = 107;
constexpr uint32_t kOverdrawReduceShader = 108;
constexpr uint32_t kOverdrawResolveShader = 109;

constexpr uint32_t kTileSize = 8;  // per-pixel compute work runs in 8 x 8 tiles

// Returns null both when no shader library exists and when the library has no such program. The
// callers pass that null on as a missing pipeline instead of stopping.
const CompiledShader* library_shader(uint32_t index) {
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    return library != nullptr ? library->get_shader(index) : nullptr;
}

// A missing device or program leaves the pipeline null, so a pass can be set up without either and
// still be released or reloaded later. Some passes test for null before they record, others record
// without a test, so a null pipeline has to be ruled out by whoever uses those.
ComputeShader* make_compute(GraphicsDevice* device, uint32_t index) {
    const CompiledShader* shader = library_shader(index);
    return device != nullptr && shader != nullptr ? GraphicsAPI::create_compute_shader(device, shader) : nullptr;
}

GraphicsPipeline* make_graphics(GraphicsDevice* device, const uint32_t (&indices)[2], const GraphicsPipelineDesc& desc) {
    return create_library_graphics(device, indices, desc);
}

// What every raster program that reads the frame's camera binds: the frame constants, the camera
// buffer and the frame's camera slot (push_with_camera_slot, with the leading words given).
void bind_frame_camera(CommandBuffer* cmdb, GraphicsPipeline* pipe, ConstantBuffer* globals, GraphicsBuffer* cameras,
                       uint32_t cameraSlot, const void* words = nullptr, uint32_t size = 0) {
    // These bindings belong to the pipeline object passed in, so the call is repeated for each
    // pipeline of a pass, also when the frame and the camera stay the same between two draws.
    GraphicsAPI::cmdb_set_graphics_pipeline_cbuffer(cmdb, pipe, "_GlobalCB", globals);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_CameraBuffer", cameras);
    push_with_camera_slot(cmdb, pipe, cameraSlot, words, size);
}

// What the sky and the forward draws both bind: the frame, the view (its camera slot and its
// environment map in the push constants), the environment records and the 2D textures with their
// samplers.
void bind_view(CommandBuffer* cmdb, GraphicsPipeline* pipe, RenderResources* resources, const SceneBindings& s) {
    // The words in front of the environment index stay zero. The index is signed in the bindings,
    // and forward_features takes a negative one to mean no environment; the cast keeps its bits,
    // so -1 reaches the shader as 0xFFFFFFFF.
    uint32_t words[kEnvMapPushWord + 1] = {};
    words[kEnvMapPushWord] = uint32_t(s.envMapIndex);
    bind_frame_camera(cmdb, pipe, resources->global_constants(), s.cameras, s.cameraSlot, words, sizeof words);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_EnvMapDataBuffer", s.envMaps);
    GraphicsAPI::cmdb_set_graphics_pipeline_bindless_textures(cmdb, pipe, "_BindlessTextures2D", s.textures2D,
                                                              s.textures2DCount);
    GraphicsAPI::cmdb_set_graphics_pipeline_bindless_samplers(cmdb, pipe, "_BindlessSamplers", s.samplers,
                                                              s.samplersCount);
}

// The meshlet geometry and materials every batch draw reads, with classification's draw records
// (bound as "_BatchIndirectionBuffer"; the vertex programs read them as vertex input).
void bind_meshlets(CommandBuffer* cmdb, GraphicsPipeline* pipe, const SceneBindings& s,
                   const MeshletDrawBuffers& draws) {
    // The names are the ones the shaders declare. Classification has to have been recorded before
    // the draws that use this, because draws.draws holds whatever its scatter step wrote, and that
    // step's barrier makes the records readable here.
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_VertexBuffer", s.vertices);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_MeshletBuffer", s.meshlets);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_InstanceBuffer", s.instances);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_EntityBuffer", s.entities);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_MaterialBuffer", s.materials);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_BatchIndirectionBuffer", draws.draws);
}

// A multisample resolve: push (width, height, samples), bind the two multisampled inputs and the
// outputs after them by name, one thread per pixel, then the outputs are ready for shaders.
template <size_t N>
void record_resolve(CommandBuffer* cmdb, ComputeShader* pipe, uint32_t width, uint32_t height, uint32_t samples,
                    const char* const (&names)[N], RenderTexture* const (&textures)[N]) {
    static_assert(N > 2, "a resolve reads two multisampled textures and writes at least one output");
    // The program is told the sample count through these words, so the caller's count has to match
    // the textures it binds as the two multisampled inputs.
    const uint32_t words[3] = {width, height, samples};
    GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, pipe, words, sizeof words);
    for (size_t i = 0; i < N; ++i) GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, names[i], textures[i]);
    // Rounding up covers the partial tiles at the right and bottom edges: a width of 1921 gives
    // (1921 + 7) / 8 = 241 groups, where plain division would give 240 and leave the last column
    // unresolved.
    GraphicsAPI::cmdb_dispatch(cmdb, pipe, (width + kTileSize - 1) / kTileSize, (height + kTileSize - 1) / kTileSize, 1,
                               true);
    // The order of the arrays is the contract: entries 0 and 1 are inputs and need no barrier,
    // everything from entry 2 on was written. An output placed among the first two would be left
    // without its barrier.
    for (size_t i = 2; i < N; ++i) GraphicsAPI::cmdb_barrier_render_texture(cmdb, textures[i]);
}

// The pass's leading words and the camera slot in the last one, pushed as the whole range.
template <typename Pipeline>
void push_slot_block(void (*push)(CommandBuffer*, Pipeline*, const void*, uint32_t), CommandBuffer* cmdb, Pipeline* pipe,
                     uint32_t cameraSlot, const void* data, uint32_t size) {
    // The camera slot sits in the last word of the push range, so a pass's own data has to end
    // before it. A block that is too large, or a size without data, is refused whole: nothing is
    // pushed and the caller is not told, since the function returns nothing.
    constexpr uint32_t kLeadingBytes = kCameraSlotPushWord * 4;
    static_assert(kLeadingBytes + 4 == kPushConstantSize, "the camera slot is the push range's last word");
    if (size > kLeadingBytes || (size > 0 && data == nullptr)) {
        QEL_REPORT("RenderPasses: Push constants of %u bytes beside the camera slot; %u fit before it.", size,
                   kLeadingBytes);
        return;
    }
    // The whole range is pushed each time, with the gap zeroed. A pass that gives one word, such
    // as a sample count, gets it in word 0, zeros in the words between and the slot in the last,
    // so no value of an earlier push survives in the gap.
    uint32_t words[kCameraSlotPushWord + 1] = {};
    if (size > 0) std::memcpy(words, data, size);
    words[kCameraSlotPushWord] = cameraSlot;
    push(cmdb, pipe, words, sizeof words);
}

}  // namespace

void push_with_camera_slot(CommandBuffer* cmdb, ComputeShader* pipe, uint32_t cameraSlot, const void* data,
                           uint32_t size) {
    push_slot_block(GraphicsAPI::cmdb_set_compute_shader_constants, cmdb, pipe, cameraSlot, data, size);
}

void push_with_camera_slot(CommandBuffer* cmdb, GraphicsPipeline* pipe, uint32_t cameraSlot, const void* data,
                           uint32_t size) {
    push_slot_block(GraphicsAPI::cmdb_set_graphics_pipeline_constants, cmdb, pipe, cameraSlot, data, size);
}

void push_with_camera_slot(CommandBuffer* cmdb, RTPipeline* pipe, uint32_t cameraSlot, const void* data,
                           uint32_t size) {
    push_slot_block(GraphicsAPI::cmdb_set_rt_pipeline_constants, cmdb, pipe, cameraSlot, data, size);
}

// ---- Scene bindings ----

SceneBindings scene_bindings(RenderingScene& scene) {
    // Fills a plain value with borrowed pointers; nothing here is owned or kept alive by it. The
    // camera slot and the environment map index are not set here and keep their defaults until a
    // caller writes them, which it has to do per view before a pass reads them.
    SceneBindings b;
    const SceneGeometry& geometry = scene.geometry();
    SceneResources& resources = scene.resources();
    b.cameras = resources.camera_set().gpu_buffer();
    // Instance records count only with their buffers on the GPU (a scene that is not built yet
    // draws nothing), and "_RTAS" exists only with instances.
    if (geometry.instance_count() > 0 && geometry.instance_buffer() != nullptr) {
        // The counts and buffers are set together or not at all, so a pass that tests
        // instanceCount for zero has also ruled out the missing geometry buffers and the missing
        // acceleration structure.
        b.instanceCount = geometry.instance_count();
        b.entityCount = geometry.entity_count();
        b.vertices = geometry.vertex_buffer();
        b.meshlets = geometry.meshlet_buffer();
        b.meshletBounds = geometry.meshlet_bounds_buffer();
        b.instances = geometry.instance_buffer();
        b.entities = geometry.entity_buffer();
        b.materials = resources.material_buffer();
        // The two texture flags and the uniform flag choose program variants later: untextured
        // programs, the surface word path and the uniform material block. They describe the whole
        // material table, so one material with two textures is enough to clear
        // singleTextureMaterials.
        b.untexturedMaterials = !resources.materials().any_texture();
        b.singleTextureMaterials = resources.materials().most_textures() <= 1;
        b.uniformMaterials = b.materials != nullptr && fits_uniform_material_block(resources.materials().count());
        b.tlas = geometry.tlas();
        // Counts the instances per draw batch. The masked flag value itself is the batch number,
        // so the batch order is tied to the values of the double-sided and clip flags; changing
        // those constants means changing the batches too. An instance falls in exactly one batch,
        // so the counts add up to instanceCount.
        for (const scene_gpu::InstanceData& instance : geometry.instances())
            ++b.batchInstances[instance.flags & (scene_gpu::kInstanceDoubleSided | scene_gpu::kInstanceClip)];
    }
    b.envCdfs = resources.texture_manager().env_cdf_buffer();
    const GaussianSplatSet& splats = resources.gaussian_splats();
    // As with the instances, splats count only once their buffer exists on the GPU. Otherwise
    // splatCount keeps its default, and the splat and chunk buffers stay unset with it.
    if (splats.splat_count() > 0 && splats.splat_buffer() != nullptr) {
        b.splatCount = splats.splat_count();
        b.splats = splats.splat_buffer();
        b.splatChunks = splats.chunk_buffer();
    }
    const VoxelLightFieldSet& field = resources.voxel_light_field();
    if (field.enabled()) {
        // This is a pointer into the scene's own light field object and not a copy, so it follows
        // later changes of that object and must not be used after it is gone.
        b.lightFieldProperties = &field.properties();
        b.lightFieldNodes = field.node_buffer();
        b.lightFieldVoxels = field.voxel_buffer();
    }
    b.lightCount = resources.light_count();
    const SceneLightSet& lights = resources.lights();
    // Gathers the light types present as a bit mask: a scene with lights of types 0 and 2 gives 1
    // | 4 = 5, however many lights of each there are. The mask becomes a shader constant through
    // forward_features, so a light changing its type can call for another specialised pipeline.
    b.lightTypes = 0;
    b.shadowLights = false;
    for (uint32_t i = 0; i < lights.light_count(); ++i) {
        const uint32_t flags = lights.light(i).flags;
        b.lightTypes |= 1u << (flags & scene_gpu::kLightTypeMask);
        b.shadowLights = b.shadowLights || (flags & scene_gpu::kLightShadow) != 0;
    }
    b.envMapCount = resources.env_map_count();
    b.lights = resources.lights().light_buffer();
    b.envMaps = resources.lights().env_buffer();
    TextureManager& textures = resources.texture_manager();
    // The binding calls take non-const pointer arrays, hence the casts. The arrays belong to the
    // texture manager: a texture or sampler added later may move them, so bindings taken before
    // such a change should be taken again.
    b.textures2D = const_cast<Texture**>(textures.textures_2d().data());
    b.textures2DCount = textures.textures_2d().size();
    b.textures3D = const_cast<Texture**>(textures.textures_3d().data());
    b.textures3DCount = textures.textures_3d().size();
    b.texturesCube = const_cast<Texture**>(textures.textures_cube().data());
    b.texturesCubeCount = textures.textures_cube().size();
    b.samplers = const_cast<Sampler**>(textures.samplers().data());
    b.samplersCount = textures.samplers().size();
    return b;
}

// Lays the batches out one after another in a single draw record buffer, by a running sum of the
// batch sizes. Counts of 5, 0, 3 and 2 give first records 0, 5, 5 and 8: an empty batch takes no
// room and shares its start with the next one. The draws buffer therefore has to hold one record
// per instance for a view. The culled index buffer is not set here, and without one classification
// does no triangle culling.
MeshletDrawBuffers meshlet_draw_buffers(const SceneBindings& scene, GraphicsBuffer* draws, GraphicsBuffer* counts) {
    MeshletDrawBuffers b;
    b.vertices = scene.vertices;
    b.meshlets = scene.meshlets;
    b.draws = draws;
    b.counts = counts;
    uint32_t first = 0;
    for (uint32_t k = 0; k < kMeshletDrawBatches; ++k) {
        b.batchFirst[k] = first;
        b.batchSize[k] = scene.batchInstances[k];
        first += scene.batchInstances[k];
    }
    return b;
}

// ---- Classification ----

void ClassificationPass::setup(GraphicsDevice* device) {
    mDevice = device;
    reload();
}

void ClassificationPass::reload() {
    release();
    mInitPipeline = make_compute(mDevice, kClassificationShaders[0]);
    mClassifyPipeline = make_compute(mDevice, kClassificationShaders[1]);
    mArgumentsPipeline = make_compute(mDevice, kClassificationShaders[2]);
    mScatterPipeline = make_compute(mDevice, kClassificationShaders[3]);
    if (mDevice != nullptr) {
        mRasterLimits = GraphicsAPI::get_raster_limits(mDevice);
        // Bound to the scatter program in place of a culled index buffer when triangles are not
        // culled, because the program declares that binding in either case.
        mNoCulledIndices =
            GraphicsAPI::create_buffer(mDevice, 16, 4, EBufferType::GPU, EBufferFlags::None, "No Culled Indices");
    }
}

void ClassificationPass::release() {
    release_compute_pipeline(mInitPipeline);
    release_compute_pipeline(mClassifyPipeline);
    release_compute_pipeline(mArgumentsPipeline);
    release_compute_pipeline(mScatterPipeline);
    if (mNoCulledIndices != nullptr) GraphicsAPI::destroy_buffer(mNoCulledIndices);
    mNoCulledIndices = nullptr;
}

// Records four dispatches that depend on each other in order: the init program prepares the
// classification buffer, classify decides on the meshlets, arguments writes the draw counts and
// first slots, and scatter writes the draw records. A false return means that none of them was
// recorded, so the caller must not draw from the counts or draws buffers. An empty scene returns
// true, also without recording, because there is nothing to draw.
bool ClassificationPass::record(const ClassificationParams& p) {
    const uint32_t n = p.scene->instanceCount;
    if (n == 0) return true;
    const uint32_t views = p.viewCount;
    // A single view may leave out its camera list and then uses the bindings' own slot; several
    // views need one slot each.
    bool valid = views >= 1 && views <= kMaxClassifiedViews && (p.viewCameras != nullptr || views == 1);
    // The state is compared with the base before the subtraction, because both are unsigned: a
    // state below the base would wrap round to a huge difference. The loop stops at the first bad
    // view, and the upper bound keeps each difference small enough for the bits it gets in the
    // table below.
    for (uint32_t v = 0; valid && p.viewStates != nullptr && v < views; ++v)
        valid = p.viewStates[v] >= p.stateBase && p.viewStates[v] - p.stateBase < kClassifiedStateSpan;
    if (!valid) {
        QEL_REPORT("ClassificationPass: %u views, 1 to %u with a camera each and states from the base to %u past "
                   "it; nothing is classified.",
                   views, kMaxClassifiedViews, kClassifiedStateSpan - 1);
        return false;
    }
    // Rounded up so that a last, partly filled group still covers the remaining instances. The
    // programs receive the instance count and can tell the surplus invocations apart.
    const uint32_t groups = (n + kClassificationGroupSize - 1) / kClassificationGroupSize;
    // One allocation holds a section of classification_buffer_size(n) bytes for each view. The
    // product is formed in 64 bits so that many instances times several views does not wrap.
    TransientHandle handle = p.pool->acquire_buffer(uint64_t(views) * classification_buffer_size(n), 4,
                                                    EBufferFlags::None, EBufferType::GPU);
    GraphicsBuffer* classification = handle.buffer();
    if (classification == nullptr) {
        QEL_REPORT("ClassificationPass: No classification buffer; nothing is classified.");
        return false;
    }
    CommandBuffer* cmdb = p.commandBuffer;
    ConstantBuffer* globals = p.resources->global_constants();
    const SceneBindings& s = *p.scene;

    const uint32_t instanceCount[1] = {n};
    GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, mInitPipeline, instanceCount, sizeof instanceCount);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mInitPipeline, "_ClassificationBufferRW", classification);
    // The view is the second dispatch dimension here and in the three dispatches that follow, so
    // row v of the grid works on view v and one dispatch serves the whole span.
    GraphicsAPI::cmdb_dispatch(cmdb, mInitPipeline, 1, views, 1, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, classification);

    // What decides a meshlet's batch and whether it is kept: both programs read the same. The
    // views' table: flags, the views' states (4 bits each above the base), their camera slots,
    // the state base. The flags: bit 0 one batch, bit 1 culled triangles, bit 2 the coverage
    // test, bits 8-15 the sub-pixel precision bits. The coverage test needs single-sample views
    // sampled at the pixel centre and a known snapping grid (the limit's minimum is 4 bits). Then
    // where a span's dynamic meshes were copied (all 0 without copies).
    const bool cull = p.draws->culledIndices != nullptr && !p.oneBatch;
    // The precision gets eight bits of the flags word, so a larger limit is cut to 255 instead of
    // spilling into the bits above.
    const uint32_t subPixelBits = std::min<uint32_t>(mRasterLimits.mSubPixelBits, 255);
    const bool coverage = cull && p.samples == ESampleCount::X1 && mRasterLimits.mStandardSampleLocations &&
                          subPixelBits >= 1;
    // With triangle culling, the coverage test and 8 sub-pixel bits, the flags word is 2 + 4 + (8
    // << 8) = 2054. The array is sized from kMaxClassifiedViews and not from the views in use, so
    // the words after the camera slots keep a fixed place; the unused slots stay zero.
    uint32_t table[7 + kMaxClassifiedViews] = {
        (p.oneBatch ? 1u : 0u) | (cull ? 2u : 0u) | (coverage ? 4u : 0u) | (subPixelBits << 8), 0u};
    for (uint32_t v = 0; v < views; ++v) {
        // Each view takes four bits, so a third view whose state is 3 above the base adds 3 << 8 =
        // 768. This needs states less than 16 above the base and at most 8 views in the 32-bit
        // word; raising kClassifiedStateSpan or kMaxClassifiedViews past that would make views
        // overwrite each other.
        table[1] |= (p.viewStates != nullptr ? p.viewStates[v] - p.stateBase : 0u) << (4 * v);
        table[2 + v] = p.viewCameras != nullptr ? p.viewCameras[v] : s.cameraSlot;
    }
    table[2 + kMaxClassifiedViews] = p.viewStates != nullptr ? p.stateBase : 0u;
    // The four words tell the programs where the copied indices and vertices of dynamic meshes
    // start and how far apart the copies lie. Without copies the zero initialisation already says
    // that there are none.
    if (p.dynamicCopies != nullptr) {
        table[3 + kMaxClassifiedViews] = p.dynamicCopies->indexBase;
        table[4 + kMaxClassifiedViews] = p.dynamicCopies->indexStride;
        table[5 + kMaxClassifiedViews] = p.dynamicCopies->vertexBase;
        table[6 + kMaxClassifiedViews] = p.dynamicCopies->vertexStride;
    }
    // Within this function the lambda hides the file's bind_meshlets, which serves graphics
    // pipelines. Classify and scatter must see the same table and buffers: the scatter places what
    // classify decided, and a difference between the two would put records in slots that were not
    // counted for them.
    auto bind_meshlets = [&](ComputeShader* pipe) {
        GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, pipe, table, sizeof table);
        GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, pipe, "_GlobalCB", globals);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_InstanceBuffer", s.instances);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_EntityBuffer", s.entities);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_CameraBuffer", s.cameras);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_MeshletBoundsBuffer", s.meshletBounds);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_MeshletBuffer", s.meshlets);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_ClassificationBufferRW", classification);
    };
    bind_meshlets(mClassifyPipeline);
    // The triangle test reads the vertices as the draws do: after the frame's deformation passes,
    // whose last barrier on the vertex buffer orders their writes before every later shader read.
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mClassifyPipeline, "_VertexBuffer", s.vertices);
    GraphicsAPI::cmdb_dispatch(cmdb, mClassifyPipeline, groups, views, 1, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, classification);

    // The brace initialisation zeroes the block before it is filled. The batch starts come from
    // the caller's MeshletDrawBuffers, so the arguments program places each batch where the draws
    // will later look for it.
    struct {
        uint32_t batchFirst[kMeshletDrawBatches];
        uint32_t instanceCount;
        uint32_t cullTriangles;
    } constants{};
    for (uint32_t k = 0; k < kMeshletDrawBatches; ++k) constants.batchFirst[k] = p.draws->batchFirst[k];
    constants.instanceCount = n;
    // Has to agree with bit 1 of the flags word in the table, since both are taken from the same
    // condition: the arguments program and the scatter must have the same idea of whether the
    // draws go through culled indices.
    constants.cullTriangles = cull ? 1u : 0u;
    GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, mArgumentsPipeline, &constants, sizeof constants);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mArgumentsPipeline, "_ClassificationBufferRW", classification);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mArgumentsPipeline, "_IndDrawBuffRW", p.draws->counts);
    GraphicsAPI::cmdb_dispatch(cmdb, mArgumentsPipeline, 1, views, 1, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, p.draws->counts);
    // The scatter reads the first slots the arguments program wrote into the classification buffer.
    GraphicsAPI::cmdb_barrier_buffer(cmdb, classification);

    bind_meshlets(mScatterPipeline);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mScatterPipeline, "_IndirectionBufferRW", p.draws->draws);
    GraphicsBuffer* culled = cull ? p.draws->culledIndices : mNoCulledIndices;
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mScatterPipeline, "_CulledIndexBufferRW", culled);
    GraphicsAPI::cmdb_dispatch(cmdb, mScatterPipeline, groups, views, 1, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, p.draws->draws);
    // The draws read the culled indices as their index buffer (the stand-in, which the scatter
    // declares written, keeps the next classification's scatter ordered after this one).
    GraphicsAPI::cmdb_barrier_buffer(cmdb, culled);
    // The next classification may take the same buffer from the pool: its writes wait for the
    // scatter's reads (the same barrier command as the one above).
    GraphicsAPI::cmdb_barrier_buffer(cmdb, classification);

    p.pool->release(handle);
    return true;
}

// ---- Sky ----

bool SkyPass::setup(GraphicsDevice* device, uint32_t colorFormat, uint32_t depthFormat, uint32_t gradedFormat) {
    // Undefined as the graded format means that this pass never draws graded; draw then finds no
    // graded pipeline and reports it if it is asked to.
    mDevice = device;
    mColorFormat = colorFormat;
    mDepthFormat = depthFormat;
    mGradedFormat = gradedFormat;
    reload();
    return true;
}

// Builds the ungraded pipeline alone. The graded one and the specialised ones are made by draw on
// first use, so after a reload the first graded frame pays for creating them again.
void SkyPass::reload() {
    release();
    mPipeline = make_graphics(mDevice, kSkyPrograms,
                              sky_pipeline_state(ETextureFormat(mColorFormat), ETextureFormat(mDepthFormat)));
}

// draw rebuilds the graded pipeline only when it finds the pointer null, so a release has to leave
// it null. The specialised pipelines go too, because they were made from the same shader code.
void SkyPass::release() {
    release_graphics_pipeline(mPipeline);
    release_graphics_pipeline(mGradedPipeline);
    mSpecialised.release([](GraphicsPipeline*& pipeline) { release_graphics_pipeline(pipeline); });
}

// Picks the narrowest pipeline that exists: the specialised graded one, else the general graded
// one, else the plain one when no grading is asked for. It records no barrier on the colour
// target, which lets the forward pass draw the sky inside its own rendering and put one barrier
// after both.
void SkyPass::draw(const SkyParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    const bool gradable = p.graded && mGradedFormat != uint32_t(ETextureFormat::Undefined);
    if (gradable && mGradedPipeline == nullptr)
        mGradedPipeline = make_graphics(mDevice, kSkyGradedPrograms,
                                        sky_pipeline_state(ETextureFormat(mGradedFormat), ETextureFormat(mDepthFormat)));
    GraphicsPipeline* pipe = p.graded ? mGradedPipeline : mPipeline;
    // The sky reads no light: its program made for the frame's environment and camera alone.
    ForwardFeatures features = p.features;
    // Setting the light fields to one fixed combination makes frames that differ in nothing but
    // their lights share a cache entry. Without it a change in the number of lights would create
    // another sky pipeline that behaves the same.
    features.lightCount = features.lightTypes = kAnyValue;
    features.shadows = true;
    // A null slot means that no specialised pipeline is wanted or that the cache offers none for
    // these features. Both cases end with the general pipeline chosen above.
    GraphicsPipeline** slot = gradable && !features.general() ? mSpecialised.slot(0, features, 0) : nullptr;
    if (slot != nullptr && *slot == nullptr) {
        GraphicsPipelineDesc desc = sky_pipeline_state(ETextureFormat(mGradedFormat), ETextureFormat(mDepthFormat));
        features.specialise(desc);
        *slot = make_graphics(mDevice, kSkyGradedPrograms, desc);
    }
    // A specialised pipeline that could not be made is no error: its slot stays null, the general
    // pipeline draws the sky, and the creation is tried again at the next draw.
    if (slot != nullptr && *slot != nullptr) pipe = *slot;
    if (pipe == nullptr) {
        QEL_REPORT("SkyPass: No pipeline for the target; the sky is not drawn.");
        return;
    }
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.width, p.height);
    GraphicsAPI::cmdb_set_render_targets2(cmdb, p.colorTarget, p.depthTarget);
    bind_view(cmdb, pipe, p.resources, s);
    GraphicsAPI::cmdb_draw(cmdb, pipe, 1, 1, EPrimitiveTopology::Triangle, false);
}

// For a sky drawn on its own. ForwardPass::draw calls draw instead, because ForwardPass::record
// already ends with the barrier on the same colour target.
void SkyPass::record(const SkyParams& p) {
    draw(p);
    GraphicsAPI::cmdb_barrier_render_texture(p.commandBuffer, p.colorTarget);
}

// ---- Forward ----

void ForwardFeatures::specialise(GraphicsPipelineDesc& desc) const {
    // In the order of the constant ids of the forward and sky programs.
    const uint32_t words[] = {lightCount, lightTypes, shadows, environment, noise, vignette, toneMapper};
    // The position in this array is the constant's id, so a new feature has to go where the shader
    // programs expect it. The surface shading adds one more constant behind these seven, so its
    // index moves if this list grows.
    static_assert(sizeof words / sizeof words[0] <= kMaxFragmentConstants);
    desc.mFragmentConstantCount = sizeof words / sizeof words[0];
    std::memcpy(desc.mFragmentConstants, words, sizeof words);
}

// Turns facts about the frame into shader constants. What is not set here keeps the value from
// ForwardFeatures: the light count when it is above kFixedLightCounts, which holds down the number
// of distinct pipelines, and the grading fields when no graded camera is given.
ForwardFeatures forward_features(const SceneBindings& scene, int32_t envMapIndex, const GPUCamera* gradedCamera) {
    ForwardFeatures f;
    if (scene.lightCount <= kFixedLightCounts) f.lightCount = scene.lightCount;
    f.lightTypes = scene.lightTypes;
    f.shadows = scene.shadowLights;
    f.environment = envMapIndex >= 0;
    if (gradedCamera != nullptr) {
        // The programs' own tests of the record's halves (graded_pixel.glsl), made here once.
        f.noise = gradedCamera->noise_strength() > 0.0f;
        // Unlike the noise, a negative vignette strength counts as active here, because the test
        // is for being different from zero and not for being above it.
        f.vignette = gradedCamera->vignette_strength() != 0.0f;
        f.toneMapper = uint32_t(gradedCamera->tone_mapper());
    }
    return f;
}

bool ForwardPass::setup(GraphicsDevice* device, uint32_t gradedFormat) {
    mDevice = device;
    mGradedFormat = gradedFormat;
    reload();
    return true;
}

// Builds the general sets for one kind of material binding, the one this device is expected to
// use. On a device with uniform blocks, a scene whose material table does not fit the block makes
// pipeline_set build the storage variants at its first draw.
void ForwardPass::reload() {
    release();
    // The uniform block of material records is declared whole: only a device whose uniform
    // bindings cover all of it gets those programs.
    mUniformMaterials = mDevice != nullptr &&
                        GraphicsAPI::get_compute_limits(mDevice).mMaxUniformRange >= kUniformMaterialBytes;
    for (uint32_t set = 0; set < kForwardSets; ++set)
        pipeline_set(mUniformMaterials ? kUniformMaterials : kStorageMaterials, set);
    mResolvePipeline = make_compute(mDevice, kForwardResolveShader);
    mDepthCopyPipeline = make_graphics(mDevice, kDepthCopyPrograms, depth_copy_pipeline_state());
}

// The set number encodes the variant: 0 and 1 are textured with 1 and 4 samples, 2 and 3 the same
// without textures, kGradedSet is textured and graded, and the number after it untextured and
// graded. The graded branch does not look at the materials argument: its programs exist in one
// kind of material binding, which the caller ensures through draws_graded.
GraphicsPipeline* ForwardPass::make_pipeline(uint32_t materials, uint32_t set, uint32_t k,
                                             const ForwardFeatures& features) {
    if (set >= kGradedSet) {
        const bool untextured = set > kGradedSet;
        GraphicsPipelineDesc desc = forward_pipeline_state(k, untextured, ETextureFormat(mGradedFormat));
        if (!features.general()) features.specialise(desc);
        return make_graphics(mDevice, untextured ? kForwardUntexturedGradedPrograms : kForwardGradedPrograms[k], desc);
    }
    const bool untextured = set >= 2;
    GraphicsPipelineDesc desc = forward_pipeline_state(k, untextured);
    // The low bit of an ungraded set is its sample count: set 3 is untextured with 4 samples.
    // draw_batches puts the number together the same way, so the two have to change together.
    desc.mSampleCount = (set & 1u) != 0 ? ESampleCount::X4 : ESampleCount::X1;
    if (!features.general()) features.specialise(desc);
    // A reference to one of the program tables and not a pointer, because make_graphics takes an
    // array of exactly two indices.
    const uint32_t(&programs)[2] =
        materials == kUniformMaterials
            ? (untextured ? kForwardUntexturedUniformMaterialPrograms : kForwardUniformMaterialPrograms[k])
            : (untextured ? kForwardUntexturedPrograms : kForwardPrograms[k]);
    return make_graphics(mDevice, programs, desc);
}

// Fills the gaps of a set and returns a pointer into the member array, which holds until the next
// release. A pipeline that could not be created stays null and is tried again at each call.
GraphicsPipeline* const* ForwardPass::pipeline_set(uint32_t materials, uint32_t set) {
    GraphicsPipeline** pipelines = mPipelines[materials][set];
    for (uint32_t k = 0; k < kForwardBatchCount; ++k)
        if (pipelines[k] == nullptr) pipelines[k] = make_pipeline(materials, set, k, ForwardFeatures{});
    return pipelines;
}

// Returns the pipeline made for these features, or the general one whenever that is not possible:
// general features, no free slot, or a failed creation. An empty batch takes the general one on
// purpose, so that no pipeline is compiled for a batch without instances.
GraphicsPipeline* ForwardPass::specialised(GraphicsPipeline* const* general, uint32_t materials, uint32_t set,
                                           const ForwardFeatures& features, uint32_t k, bool empty) {
    if (features.general() || empty) return general[k];
    // The key folds the material kind and the set into one number. The factor leaves room for the
    // two graded sets behind the kForwardSets ordinary ones; a set number of kForwardSets + 2 or
    // more would run into the keys of the next material kind.
    GraphicsPipeline** slot = mSpecialised.slot(materials * (kForwardSets + 2) + set, features, k);
    if (slot == nullptr) return general[k];
    if (*slot == nullptr) *slot = make_pipeline(materials, set, k, features);
    return *slot != nullptr ? *slot : general[k];
}

// Graded drawing needs a graded target format, a material table that fits the uniform block, and a
// device that can bind that block. The first and last are fixed by setup and reload, while the
// middle one can change with the scene.
bool ForwardPass::draws_graded(const SceneBindings& scene) const {
    return mGradedFormat != uint32_t(ETextureFormat::Undefined) && scene.uniformMaterials && mUniformMaterials;
}

// Decides whether the scene may be drawn in two steps, surface words first and lighting
// afterwards. With two or more textures on some material, or without a light that casts shadows,
// the answer is no and the scene goes through the ordinary forward draws.
bool ForwardPass::shades_surfaces(const SceneBindings& scene) const {
    return scene.instanceCount > 0 && (scene.untexturedMaterials || scene.singleTextureMaterials) &&
           scene.uniformMaterials && mUniformMaterials && scene.shadowLights;
}

// An untextured scene needs two word targets and a scene with one texture per material three, the
// third carrying the texture read. The untextured case is asked first because such a scene also
// counts as having at most one texture. Zero means that the scene is not drawn this way.
uint32_t ForwardPass::surface_word_targets(const SceneBindings& scene) const {
    if (!shades_surfaces(scene)) return 0;
    return scene.untexturedMaterials ? 2u : 3u;
}

// The key is both the index into the general pipelines and the first part of the specialised
// cache's key, so its graded and texture bits have to stay within the array. The fallback is the
// same as for the forward batches: a specialised pipeline if there is one, else the general one.
GraphicsPipeline* ForwardPass::surface_shade_pipeline(uint32_t key, const ForwardFeatures& features) {
    const bool graded = (key & kShadeGraded) != 0, textureRead = (key & kShadeTextureRead) != 0;
    const ETextureFormat format = graded ? ETextureFormat(mGradedFormat) : ETextureFormat::RG11B10_Float;
    const uint32_t(&programs)[2] = graded ? kSurfaceShadeGradedPrograms : kSurfaceShadePrograms;
    // The programs' constant after the forward features' says whether the words hold a texture
    // read (raster.frag's kStoredTextureRead).
    const auto state = [&](const ForwardFeatures& f) {
        GraphicsPipelineDesc desc = surface_shade_pipeline_state(format);
        // With a texture read, the features are written even when they are general. The extra
        // constant is appended at the current count, so leaving them out would give it index 0,
        // the light count's place, instead of index 7 behind the seven feature constants.
        if (!f.general() || textureRead) f.specialise(desc);
        if (textureRead) {
            QEL_ASSERT(desc.mFragmentConstantCount < kMaxFragmentConstants);
            desc.mFragmentConstants[desc.mFragmentConstantCount++] = 1;
        }
        return desc;
    };
    // Held by reference so that the new pipeline lands in the member array. The general pipeline
    // is always made first, which means that a failed specialised one has something to fall back
    // on.
    GraphicsPipeline*& general = mSurfaceShadePipelines[key];
    if (general == nullptr) general = make_graphics(mDevice, programs, state(ForwardFeatures{}));
    GraphicsPipeline** slot = features.general() ? nullptr : mSurfaceShadeSpecialised.slot(key, features, 0);
    if (slot == nullptr) return general;
    if (*slot == nullptr) *slot = make_graphics(mDevice, programs, state(features));
    return *slot != nullptr ? *slot : general;
}

// Binds everything a forward program may read, for the batch draws and for the surface shading
// alike. The scene must have instances: the acceleration structure is missing otherwise, which is
// why draw_batches returns early for an empty scene.
void ForwardPass::bind_forward(GraphicsPipeline* pipe, const ForwardParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    bind_view(cmdb, pipe, p.resources, s);
    bind_meshlets(cmdb, pipe, s, *p.draws);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_LightBuffer", s.lights);
    GraphicsAPI::cmdb_set_graphics_pipeline_rtas(cmdb, pipe, "_RTAS", s.tlas);
    GraphicsAPI::cmdb_set_graphics_pipeline_bindless_textures(cmdb, pipe, "_BindlessTexturesCube", s.texturesCube,
                                                              s.texturesCubeCount);
    GraphicsAPI::cmdb_set_graphics_pipeline_texture(cmdb, pipe, "_FGDTexture", p.resources->fgd_texture());
    GraphicsAPI::cmdb_set_graphics_pipeline_sampler(cmdb, pipe, "_FGDSampler", p.resources->fgd_sampler());
}

// Covers the general sets of both material kinds, the specialised caches and the surface word and
// shading pipelines. The code that makes these on demand tests for null, so the pointers have to
// be null afterwards or a later draw would use a destroyed pipeline.
void ForwardPass::release() {
    for (auto& sets : mPipelines)
        for (auto& pipelines : sets)
            for (GraphicsPipeline*& pipeline : pipelines) release_graphics_pipeline(pipeline);
    mSpecialised.release([](GraphicsPipeline*& pipeline) { release_graphics_pipeline(pipeline); });
    release_compute_pipeline(mResolvePipeline);
    release_graphics_pipeline(mDepthCopyPipeline);
    for (auto& pipelines : mSurfaceWordsPipelines)
        for (GraphicsPipeline*& pipeline : pipelines) release_graphics_pipeline(pipeline);
    for (GraphicsPipeline*& pipeline : mSurfaceShadePipelines) release_graphics_pipeline(pipeline);
    mSurfaceShadeSpecialised.release([](GraphicsPipeline*& pipeline) { release_graphics_pipeline(pipeline); });
}

// The stand-alone form: depth cleared to the far value, drawing, then the colour barrier. A caller
// that uses draw directly has to do the clear and the barrier itself. The colour target is not
// cleared here.
void ForwardPass::record(const ForwardParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    GraphicsAPI::cmdb_clear_depth_texture(cmdb, p.depthTarget, 1.0f);
    draw(p);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.colorTarget);
}

// Multisampled targets get no sky from here, since the sky draw is recorded for single-sample
// targets alone.
void ForwardPass::draw(const ForwardParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    draw_batches(p);
    // The sky's depth test reads what the batches wrote in the same rendering instance:
    // rasterization order orders the two, no barrier between them. Surface words leave the sky
    // to their shading.
    if (p.sky != nullptr && p.samples == ESampleCount::X1 && p.surfaceWords[0] == nullptr)
        p.sky->draw({p.scene, p.resources, p.width, p.height, cmdb, p.colorTarget, p.depthTarget, p.graded, p.features});
}

// Draws each batch with its own pipeline, either into the surface word targets or into the colour
// target. The checks come before the draws, so a combination that is not supported leaves the
// targets as they were instead of partly drawn.
void ForwardPass::draw_batches(const ForwardParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    // No instance records: no draw, and no "_RTAS" to bind (it exists only with instances).
    if (s.instanceCount == 0) return;
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.width, p.height);
    // A single target that is set is enough to choose the surface word path. An incomplete set
    // then fails the check below and is reported, instead of quietly falling back to shading into
    // the colour target.
    const bool words = std::any_of(std::begin(p.surfaceWords), std::end(p.surfaceWords),
                                   [](const RenderTexture* w) { return w != nullptr; });
    if (words) {
        if (!surface_words_complete(p) || p.samples != ESampleCount::X1) {
            QEL_REPORT("ForwardPass: Surface words need their targets, one sample and a scene shaded from them; "
                       "nothing is drawn.");
            return;
        }
        const bool textured = p.surfaceWords[2] != nullptr;
        set_surface_word_targets(cmdb, p.surfaceWords, p.depthTarget);
        for (uint32_t k = 0; k < kForwardBatchCount; ++k) {
            // These pipelines are not built by reload but here, at their first use. A batch whose
            // pipeline cannot be made is left out, and the remaining batches are still drawn.
            GraphicsPipeline*& pipe = mSurfaceWordsPipelines[textured ? 1 : 0][k];
            if (pipe == nullptr)
                pipe = make_graphics(mDevice, textured ? kSurfaceWordsTexturedPrograms[k] : kSurfaceWordsPrograms,
                                     surface_words_pipeline_state(k, textured));
            if (pipe == nullptr) continue;
            bind_forward(pipe, p);
            draw_meshlet_batch(cmdb, pipe, *p.draws, k);
        }
        return;
    }
    GraphicsAPI::cmdb_set_render_targets2(cmdb, p.colorTarget, p.depthTarget);
    if (p.samples != ESampleCount::X1 && p.samples != ESampleCount::X4) {
        QEL_REPORT("ForwardPass: Targets of sample code %u; the forward pass draws 1 or 4 samples.", unsigned(p.samples));
        return;
    }
    // The graded programs exist for one sample and uniform materials. A caller should ask
    // draws_graded beforehand, since a refusal here leaves the frame without its surfaces.
    if (p.graded && (p.samples != ESampleCount::X1 || !draws_graded(s))) {
        QEL_REPORT("ForwardPass: No graded programs for these targets or materials; nothing is drawn.");
        return;
    }
    // Without textured materials, the programs that carry no texture coordinates or tangent; a
    // material table the device's uniform block holds is read as one.
    const uint32_t materials = p.graded || (s.uniformMaterials && mUniformMaterials) ? kUniformMaterials : kStorageMaterials;
    // Examples: an untextured scene with 4 samples gives 2 + 1 = 3, a textured one with 1 sample
    // gives 0, and a graded untextured one gives kGradedSet + 1. make_pipeline takes the number
    // apart again.
    const uint32_t set = p.graded ? kGradedSet + (s.untexturedMaterials ? 1u : 0u)
                                  : (s.untexturedMaterials ? 2u : 0u) + (p.samples == ESampleCount::X4 ? 1u : 0u);
    GraphicsPipeline* const* pipelines = pipeline_set(materials, set);
    for (uint32_t k = 0; k < kForwardBatchCount; ++k) {
        // An empty batch still goes through the binding and the indirect draw, with the general
        // pipeline; classification leaves it nothing to draw.
        GraphicsPipeline* pipe = specialised(pipelines, materials, set, p.features, k, s.batchInstances[k] == 0);
        bind_forward(pipe, p);
        draw_meshlet_batch(cmdb, pipe, *p.draws, k);
    }
}

namespace {

// The targets the surface shading reads: the words and the depth the forward draws wrote. Words
// without a texture read bind their second target in the third's place: the program declares it,
// and its constant keeps it unread.
void bind_surface_words(CommandBuffer* cmdb, GraphicsPipeline* pipe, const ForwardParams& p) {
    GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, pipe, "_SurfaceWords0", p.surfaceWords[0]);
    GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, pipe, "_SurfaceWords1", p.surfaceWords[1]);
    GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(
        cmdb, pipe, "_SurfaceWords2", p.surfaceWords[2] != nullptr ? p.surfaceWords[2] : p.surfaceWords[1]);
    GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, pipe, "_SurfaceDepth", p.depthTarget);
}

}  // namespace

// The array must have three entries, of which the third may be null. The number of colour targets
// set here has to match the pipeline used afterwards, so draw_batches derives its textured choice
// from that same third entry.
void set_surface_word_targets(CommandBuffer* cmdb, RenderTexture* const* words, RenderTexture* depth) {
    if (words[2] != nullptr)
        GraphicsAPI::cmdb_set_render_targets4(cmdb, words[0], words[1], words[2], depth);
    else
        GraphicsAPI::cmdb_set_render_targets3(cmdb, words[0], words[1], depth);
}

// Accepts exactly the first n targets and no others. For an untextured scene n is 2, so a third
// target that is set makes the check fail just as a missing second one does. A scene that is not
// shaded from words gives n = 0 and fails at once.
bool ForwardPass::surface_words_complete(const ForwardParams& p) const {
    const uint32_t n = surface_word_targets(*p.scene);
    if (n == 0) return false;
    for (uint32_t i = 0; i < kMaxSurfaceWordTargets; ++i)
        if ((p.surfaceWords[i] != nullptr) != (i < n)) return false;
    return true;
}

// The texture bit follows from the third target being there and not from the scene, so the
// parameters given to prepare_shading and shade_surfaces have to carry the same targets if both
// are to find the same pipeline.
uint32_t ForwardPass::shade_key(const ForwardParams& p) {
    return (p.graded ? kShadeGraded : 0u) | (p.surfaceWords[2] != nullptr ? kShadeTextureRead : 0u);
}

// Does ahead of time what the shading needs: the pipeline is created if it is missing, and its
// target and the word textures are set. Nothing is drawn, and a missing pipeline passes without a
// message, because shade_surfaces reports it. That method sets the same state again, so this call
// may be left out.
void ForwardPass::prepare_shading(const ForwardParams& p) {
    GraphicsPipeline* pipe = surface_shade_pipeline(shade_key(p), p.features);
    if (pipe == nullptr) return;
    GraphicsAPI::cmdb_set_render_target(p.commandBuffer, p.colorTarget);
    bind_surface_words(p.commandBuffer, pipe, p);
}

// The second step of the two: lights the surfaces from the words that draw_batches stored, in one
// draw over the viewport, and covers the sky as well. The word targets and the depth must be
// written and readable by shaders before this runs. The completeness check also rules out a scene
// without instances, so the acceleration structure bound below exists. No barrier on the colour
// target is recorded here.
void ForwardPass::shade_surfaces(const ForwardParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    GraphicsPipeline* pipe = surface_shade_pipeline(shade_key(p), p.features);
    if (pipe == nullptr || !surface_words_complete(p) || (p.graded && !draws_graded(s))) {
        QEL_REPORT("ForwardPass: No surface shading for these targets or this scene; nothing is drawn.");
        return;
    }
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.width, p.height);
    GraphicsAPI::cmdb_set_render_target(cmdb, p.colorTarget);
    bind_forward(pipe, p);
    bind_surface_words(cmdb, pipe, p);
    GraphicsAPI::cmdb_draw(cmdb, pipe, 1, 1, EPrimitiveTopology::Triangle, false);
}

// The first two names are the multisampled inputs and the last three the outputs, in the order
// record_resolve expects. Names and textures are paired by position, so an entry moved in one list
// has to move in the other.
void ForwardPass::resolve(const ForwardResolveParams& p) {
    record_resolve(p.commandBuffer, mResolvePipeline, p.width, p.height, p.sampleCount,
                   {"_ColorTextureMS", "_DepthTextureMS", "_CoverageTextureRW", "_ColorTextureRW", "_DepthTextureRW"},
                   {p.colorMS, p.depthMS, p.coverageOutput, p.colorOutput, p.farthestDepth});
}

// Call it after resolve, which writes the farthestDepth texture read here and leaves it ready for
// shaders. The copy is a draw because it produces the depth as fragment depth in a real depth
// target, which the compute resolve does not write.
void ForwardPass::resolve_depth(const ForwardResolveParams& p, RenderTexture* depthOutput) {
    CommandBuffer* cmdb = p.commandBuffer;
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.width, p.height);
    GraphicsAPI::cmdb_set_render_target(cmdb, depthOutput);
    GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, mDepthCopyPipeline, "_DepthTexture", p.farthestDepth);
    GraphicsAPI::cmdb_draw(cmdb, mDepthCopyPipeline, 1, 1, EPrimitiveTopology::Triangle, false);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, depthOutput);
}

// ---- Overlay and background composite ----

bool LightFieldCompositePass::setup(GraphicsDevice* device) {
    mDevice = device;
    reload();
    return true;
}

void LightFieldCompositePass::reload() {
    release();
    mOverlayPipeline = make_compute(mDevice, kCompositeOverlayShader);
    mMergePipeline = make_compute(mDevice, kCompositeMergeShader);
}

void LightFieldCompositePass::release() {
    release_compute_pipeline(mOverlayPipeline);
    release_compute_pipeline(mMergePipeline);
}

// Three cases: with both coverage and background the merge program runs, with an overlay alone the
// overlay program runs, and with neither there is nothing to do and no command is recorded. A
// coverage texture without a background, or the other way round, counts as not having them.
void LightFieldCompositePass::record(const CompositeParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    ComputeShader* pipe = nullptr;
    if (p.coverage != nullptr && p.background != nullptr) {
        pipe = mMergePipeline;
        GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_CoverageTexture", p.coverage);
        GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_BackgroundTexture", p.background);
    } else if (p.overlayDrawn) {
        pipe = mOverlayPipeline;
    } else {
        return;
    }
    // The merge program can run without an overlay, and this flag tells it so. The overlay texture
    // is bound in that case too, so overlayTarget has to be a valid texture even when nothing was
    // drawn into it.
    const CompositeConstants constants{p.width, p.height, p.overlayDrawn ? 1u : 0u};
    GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, pipe, &constants, sizeof constants);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_LightFieldTexture", p.overlayTarget);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, "_ColorTextureRW", p.colorTarget);
    GraphicsAPI::cmdb_dispatch(cmdb, pipe, (p.width + kTileSize - 1) / kTileSize, (p.height + kTileSize - 1) / kTileSize,
                               1, true);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.colorTarget);
}

// ---- Visibility ----

bool VisibilityPass::setup(GraphicsDevice* device) {
    mDevice = device;
    reload();
    return true;
}

void VisibilityPass::reload() {
    release();
    for (uint32_t k = 0; k < kForwardBatchCount; ++k) {
        mBatchPipelines[k] = make_graphics(mDevice, kVisibilityPrograms[k], visibility_pipeline_state(k));
    }
    mResolvePipeline = make_compute(mDevice, kVisibilityResolveShader);
}

void VisibilityPass::release() {
    for (GraphicsPipeline*& pipeline : mBatchPipelines) release_graphics_pipeline(pipeline);
    release_compute_pipeline(mResolvePipeline);
}

// Clears first and draws afterwards, and the clears happen for an empty scene too: later passes
// decide by the visibility word whether a pixel has a surface, so stale words would show up as
// geometry.
void VisibilityPass::record(const VisibilityParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    // Every channel with all bits set: "no surface" in the visibility word.
    float none;
    // The clear takes floats but the shaders look at the bits. Copying the bytes keeps the pattern
    // 0xFFFFFFFF, while a conversion would store the number 4294967296.0, whose bits are
    // different.
    const uint32_t allBits = 0xFFFFFFFFu;
    std::memcpy(&none, &allBits, sizeof none);
    const float4 clear(none, none, none, none);
    GraphicsAPI::cmdb_clear_render_texture(cmdb, p.visibility, &clear);
    GraphicsAPI::cmdb_clear_depth_texture(cmdb, p.depth, 1.0f);
    const SceneBindings& s = *p.scene;
    if (s.instanceCount > 0) {
        GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.width, p.height);
        // The pixel programs write the visibility word and both surface textures in one go, with
        // the depth test deciding which fragment wins, so the three images describe the same
        // surface at each pixel.
        GraphicsAPI::cmdb_set_render_targets4(cmdb, p.visibility, p.gbuffer0, p.gbuffer1, p.depth);
        for (uint32_t k = 0; k < kForwardBatchCount; ++k) {
            GraphicsPipeline* pipe = mBatchPipelines[k];
            bind_frame_camera(cmdb, pipe, p.resources->global_constants(), s.cameras, s.cameraSlot);
            bind_meshlets(cmdb, pipe, s, *p.draws);
            GraphicsAPI::cmdb_set_graphics_pipeline_bindless_textures(cmdb, pipe, "_BindlessTextures2D", s.textures2D,
                                                                      s.textures2DCount);
            GraphicsAPI::cmdb_set_graphics_pipeline_bindless_samplers(cmdb, pipe, "_BindlessSamplers", s.samplers,
                                                                      s.samplersCount);
            draw_meshlet_batch(cmdb, pipe, *p.draws, k);
        }
    }
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.visibility);
}

// Two inputs and two outputs this time, so the barriers of record_resolve fall on the resolved
// surface texture and on the coverage.
void VisibilityPass::resolve(const VisibilityResolveParams& p) {
    record_resolve(p.commandBuffer, mResolvePipeline, p.width, p.height, p.sampleCount,
                   {"_GBuffer0TextureMS", "_DepthTextureMS", "_GBuffer0TextureRW", "_CoverageTextureRW"},
                   {p.gbuffer0MS, p.depthMS, p.gbuffer0Output, p.coverageOutput});
}

// ---- Fast path tracer ----

TraceSchedule trace_schedule(uint32_t spp) {
    // Spreads the samples over passes, one each while spp is within kMaxTracePasses, and several
    // per pass above that. The count per pass is rounded up, so more samples than asked for may be
    // taken: with a limit of 4, spp = 10 would give 4 passes of (10 + 3) / 4 = 3 samples, which
    // makes 12. An spp of 0 becomes one pass with one sample.
    const uint32_t passes = spp < 1 ? 1 : spp > kMaxTracePasses ? kMaxTracePasses : spp;
    const uint32_t perPass = (spp + passes - 1) / passes;
    return {passes, perPass < 1 ? 1 : perPass};
}

bool FastPathTracerPass::setup(GraphicsDevice* device) {
    mDevice = device;
    reload();
    return true;
}

// Builds four variants, one for each sample code, of the shading, the tile distribution and the
// two trace programs. The remaining steps do not depend on the exact sample count and have one
// program, or two for single and multiple samples.
void FastPathTracerPass::reload() {
    release();
    for (uint32_t code = 0; code < 4; ++code) {
        mShadePipelines[code] = make_compute(mDevice, kShadeShaders[code]);
        mTracePipelines[code][0] = make_compute(mDevice, kTraceShaders[code][0]);
        mTracePipelines[code][1] = make_compute(mDevice, kTraceShaders[code][1]);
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
        release_compute_pipeline(mTracePipelines[code][0]);
        release_compute_pipeline(mTracePipelines[code][1]);
        release_compute_pipeline(mTileCdfPipelines[code]);
    }
    release_compute_pipeline(mInitArgsPipeline);
    release_compute_pipeline(mTileClassifyPipelines[0]);
    release_compute_pipeline(mTileClassifyPipelines[1]);
    release_compute_pipeline(mSignalPipeline);
}

// Counts the pipelines that exist. A complete build gives 4 * 4 + 4 = 20; a smaller number means
// that programs were missing from the library or could not be created.
uint32_t FastPathTracerPass::pipeline_count() const {
    uint32_t n = 0;
    for (uint32_t code = 0; code < 4; ++code)
        n += (mShadePipelines[code] != nullptr) + (mTracePipelines[code][0] != nullptr) +
             (mTracePipelines[code][1] != nullptr) + (mTileCdfPipelines[code] != nullptr);
    return n + (mInitArgsPipeline != nullptr) + (mTileClassifyPipelines[0] != nullptr) +
           (mTileClassifyPipelines[1] != nullptr) + (mSignalPipeline != nullptr);
}

namespace {

// The primary-surface textures as a program of the sample code binds them.
void bind_primary(CommandBuffer* cmdb, ComputeShader* pipe, const FastPathTracerParams& p, bool withGBuffer1) {
    // Single-sample and multisample programs declare the same images under different names. The
    // coverage texture belongs to the multisample case alone, so p.coverage may be left unset for
    // code 0.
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

// Visits the tiles of the image, writes those with geometry to the front of the tile list and
// their number into the first dispatch record. The arguments buffer must have been initialised
// before, because the later indirect dispatches read the rest of that record as well.
void FastPathTracerPass::classify_tiles(const FastPathTracerParams& p, GraphicsBuffer* arguments, GraphicsBuffer* tiles,
                                        uint32_t tilesX, uint32_t tilesY) {
    CommandBuffer* cmdb = p.commandBuffer;
    ComputeShader* pipe = mTileClassifyPipelines[p.sampleCode != 0 ? 1 : 0];
    // The sample code is a logarithm: code 2 stands for 1 << 2 = 4 samples.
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

// Builds an environment light distribution for each tile on the list, which the trace program
// reads. It has to follow classify_tiles, whose list and group count it works from, and to come
// before the first trace pass.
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
    // Reads record 0 at byte 0, the one classify_tiles filled. If no tile has geometry its group
    // count is still the initial 0, and the dispatch does nothing.
    GraphicsAPI::cmdb_dispatch_indirect(cmdb, pipe, arguments, 0, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, distribution);
}

// Sets the bindings that stay the same for the whole schedule, so that trace has to push nothing
// but new constants between its passes. The tile list holds both halves, and the offsets in the
// constants choose the half a pass reads.
void FastPathTracerPass::bind_scene(const FastPathTracerParams& p, ComputeShader* pipe, GraphicsBuffer* tiles,
                                    GraphicsBuffer* distribution) {
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    RenderResources* r = p.resources;
    bind_geometry(cmdb, pipe, p);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_EnvMapDataBuffer", s.envMaps);
    GraphicsAPI::cmdb_set_compute_shader_rtas(cmdb, pipe, "_RTAS", s.tlas);
    GraphicsAPI::cmdb_set_compute_shader_bindless_textures(cmdb, pipe, "_BindlessTextures2D", s.textures2D,
                                                           s.textures2DCount);
    GraphicsAPI::cmdb_set_compute_shader_bindless_textures(cmdb, pipe, "_BindlessTexturesCube", s.texturesCube,
                                                           s.texturesCubeCount);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_EnvMapCDFBuffer", s.envCdfs);
    GraphicsAPI::cmdb_set_compute_shader_bindless_samplers(cmdb, pipe, "_BindlessSamplers", s.samplers, s.samplersCount);
    // The three sampling buffers belong together: the scrambling keys are chosen by the total
    // samples per pixel of the frame and not by the samples of one pass, because the passes
    // continue a single sequence.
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

// Runs between two trace passes: it reads the image accumulated so far and writes the tiles that
// still need samples, for the next pass to work on. current is the record buffer the trace pass
// was dispatched from, and other receives the next record.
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
    // A dispatch record is three 32-bit counts, 12 bytes, so pass 2 reads from byte 24. The step
    // runs over the same tiles as the trace pass before it, and its output goes to the other
    // buffer, so the record that drives it is not overwritten while it is in use.
    GraphicsAPI::cmdb_dispatch_indirect(cmdb, pipe, current, 12u * constants.passIndex, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, other);
    // The next pass reads the half of the list this step wrote, and writes the colour target
    // this step read.
    GraphicsAPI::cmdb_barrier_buffer(cmdb, tiles);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.colorTarget);
}

// Records the complete adaptive trace of one image. A false return happens before the first
// command is recorded, so the command buffer is unchanged then and the caller has no new image in
// colorTarget.
bool FastPathTracerPass::trace(const FastPathTracerParams& p) {
    TransientPool& pool = *p.pool;
    CommandBuffer* cmdb = p.commandBuffer;
    // 1. Tiles and the buffers of the schedule.
    const uint32_t tilesX = (p.width + kTraceTileSize - 1) / kTraceTileSize;
    // Rounded up like the width, so partial tiles at the edges are traced too. The buffer sizes
    // and the list offsets below all follow from this tile count.
    const uint32_t tilesY = (p.height + kTraceTileSize - 1) / kTraceTileSize;
    const uint32_t tileCount = tilesX * tilesY;
    TransientHandle args[2] = {
        pool.acquire_buffer(kTraceArgumentsBytes, 12, EBufferFlags::Indirect, EBufferType::GPU),
        pool.acquire_buffer(kTraceArgumentsBytes, 12, EBufferFlags::Indirect, EBufferType::GPU)};
    // Eight bytes per tile make two halves of one 32-bit word each. With 100 tiles the list takes
    // 800 bytes: words 0 to 99 are one half and words 100 to 199 the other, so a pass can read one
    // half while the signal step fills the other.
    TransientHandle tiles = pool.acquire_buffer(tileCount * 8u, 4, EBufferFlags::None, EBufferType::GPU);
    TransientHandle distribution =
        pool.acquire_buffer(tileCount * kTileDistributionBytes, 2, EBufferFlags::None, EBufferType::GPU);
    // Used on both ways out, so a partly successful acquisition also returns what it got. The
    // handles that stayed empty are released along with the others.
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

    // 2. Every record starts as (0, 1, 1).
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mInitArgsPipeline, "_IndirectDispatchArgs0RW", args[0].buffer());
    // Starting at (0, 1, 1) lets the tile programs simply raise the first count. A record that
    // gets no tile stays a dispatch of zero groups, which ends the work early when all tiles have
    // converged.
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mInitArgsPipeline, "_IndirectDispatchArgs1RW", args[1].buffer());
    GraphicsAPI::cmdb_dispatch(cmdb, mInitArgsPipeline, 1, 1, 1, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, args[0].buffer());
    GraphicsAPI::cmdb_barrier_buffer(cmdb, args[1].buffer());

    // 3. The tiles with geometry into the first half of the list and record 0 of buffer 0.
    classify_tiles(p, args[0].buffer(), tileList, tilesX, tilesY);

    // 4, 5. The schedule and the trace program.
    const TraceSchedule schedule = trace_schedule(p.samplesPerPixel);
    // The mask keeps the index inside the table. Codes above 3 are not supported all the same:
    // build_tile_cdf refuses them and records no distribution.
    ComputeShader* tracer = mTracePipelines[p.sampleCode & 3u][p.scene->lightCount != 0 ? 0 : 1];

    // 6. Each listed tile's environment distribution.
    build_tile_cdf(p, args[0].buffer(), tileList, distribution.buffer(), tilesX);

    // 7. The trace program's bindings hold for every pass.
    bind_scene(p, tracer, tileList, distribution.buffer());

    // 8, 9. The passes: pass i reads record i of the current buffer; the signal step writes the
    // surviving tiles into the other half and record i + 1 of the other buffer, then both swap.
    uint32_t current = 0;
    // The list is read from offset 0 at first and written from offset tileCount on, counted in
    // tiles. The swap after each signal step exchanges the two, in step with the record buffers.
    TracePassConstants constants{0, 0, tilesX, schedule.samplesPerPass, tileCount, 1u << p.sampleCode};
    // For three passes: pass 0 reads record 0 of buffer 0 and its signal step writes record 1 of
    // buffer 1; pass 1 reads that at byte 12, and its step writes record 2 of buffer 0; pass 2
    // reads that at byte 24 and ends without a signal step.
    for (uint32_t i = 0; i < schedule.passCount; ++i) {
        constants.passIndex = i;
        push_with_camera_slot(cmdb, tracer, p.scene->cameraSlot, &constants, sizeof constants);
        // Every pass reads the same bindings; the last moves the ring on, so that the next image
        // of the same recording binds a set of its own instead of rewriting this one.
        const bool last = i + 1 == schedule.passCount;
        GraphicsAPI::cmdb_dispatch_indirect(cmdb, tracer, args[current].buffer(), 12u * i, /* nextSet= */ last);
        GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.colorTarget);
        // The last pass has no successor, so no tile selection follows it. With a single pass the
        // signal program is not used at all.
        if (schedule.passCount > 1 && i < schedule.passCount - 1) {
            // The signal step writes the other half of the list the pass just read.
            GraphicsAPI::cmdb_barrier_buffer(cmdb, tileList);
            signal(p, constants, args[current].buffer(), args[1 - current].buffer(), tileList);
            // The buffer index and the list offsets have to change together. Flipping one without
            // the other would pair the new group count with the old half of the list.
            current = 1 - current;
            std::swap(constants.tileReadOffset, constants.tileWriteOffset);
        }
    }

    // 10.
    give_back();
    return true;
}

// The direct alternative to trace: one dispatch over the whole image without a tile list, a
// distribution or a schedule, and so without anything from the transient pool. It also reads the
// second surface texture, which the trace programs are not given.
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

// ---- Reference path tracer ----

bool RefPathTracerPass::setup(GraphicsDevice* device) {
    mDevice = device;
    reload();
    return true;
}

// The ray tracing pipeline needs its three programs together. If one is missing it is not created,
// and the pointer keeps what the release left.
void RefPathTracerPass::reload() {
    release();
    const CompiledShader* raygen = library_shader(kRefPathTracerShaders[0]);
    const CompiledShader* miss = library_shader(kRefPathTracerShaders[1]);
    const CompiledShader* hit = library_shader(kRefPathTracerShaders[2]);
    if (mDevice != nullptr && raygen != nullptr && miss != nullptr && hit != nullptr)
        mRTPipeline = GraphicsAPI::create_rt_pipeline(mDevice, raygen, miss, hit);
    // The traced depth written as fragment depth over the whole viewport, whatever was there.
    mDepthPipeline = make_graphics(mDevice, kDepthCopyPrograms, depth_copy_pipeline_state());
}

void RefPathTracerPass::release() {
    release_rt_pipeline(mRTPipeline);
    release_graphics_pipeline(mDepthPipeline);
}

// Traces the whole image with primary rays included, so no raster pass has to come first. The ray
// generation program cannot write a depth target, so the depth goes to a storage texture and a
// draw copies it over. On false nothing was recorded.
bool RefPathTracerPass::record(const RefPathTracerParams& p) {
    TransientHandle handle = p.pool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, /* uav= */ true,
                                                            ETextureFormat::R32_Float, 1);
    RenderTexture* depthOutput = handle.render_texture();
    if (depthOutput == nullptr) {
        QEL_REPORT("RefPathTracerPass: No depth-output texture; nothing is traced.");
        return false;
    }
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    RTPipeline* rt = mRTPipeline;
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
    GraphicsAPI::cmdb_set_rt_pipeline_bindless_textures(cmdb, rt, "_BindlessTextures2D", s.textures2D, s.textures2DCount);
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
    GraphicsAPI::cmdb_trace_rays(cmdb, rt, p.resolution->x, p.resolution->y, 1);
    // Four images were written by the rays. The barrier on depthOutput is needed at once, by the
    // copy below; the other three serve whatever reads the results after this pass.
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.colorTarget);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.gbufferTarget);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.coverageTarget);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, depthOutput);

    // The copy runs over the traced resolution, so the part of a larger depth target outside it
    // keeps its content.
    GraphicsAPI::cmdb_set_render_target(cmdb, p.depthTarget);
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.resolution->x, p.resolution->y);
    GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, mDepthPipeline, "_DepthTexture", depthOutput);
    GraphicsAPI::cmdb_draw(cmdb, mDepthPipeline, 1, 1, EPrimitiveTopology::Triangle, false);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.depthTarget);
    // The texture is returned while the commands that use it are recorded but not yet executed.
    // The pool hands it out again for later commands of the recording.
    p.pool->release(handle);
    return true;
}

// ---- Post-processing ----

bool PostProcessPass::setup(GraphicsDevice* device, const char* resourcesPath, uint32_t outputFormat) {
    // Sets up pipelines, samplers and the two lookup textures. The textures have no content yet:
    // upload has to run once before SMAA can give a correct image. A lookup file that fails to
    // load does not fail the setup, because anti_aliasing turns SMAA off in that case.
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
    // The second sampler differs from the first in its filter alone; the other fields are reused
    // as they were set for the linear one.
    desc.mFilter = ESamplerFilter::Point;
    mPointSampler = GraphicsAPI::create_sampler(device, &desc);
    load_lookup_texture(resourcesPath, kSmaaAreaTexturePath, mAreaTextureAsset, mAreaTexture);
    load_lookup_texture(resourcesPath, kSmaaSearchTexturePath, mSearchTextureAsset, mSearchTexture);
    return true;
}

// Loads one table as an asset and creates an empty texture of the same shape. The asset id is
// stored before the result is checked, so release can give the asset back even after a failed
// load, while the texture pointer stays null and marks the table as unusable.
void PostProcessPass::load_lookup_texture(const char* resourcesPath, const char* file, AssetId& asset,
                                          Texture*& texture) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (db == nullptr) return;
    ScratchScope scratch;
    String name(*scratch.allocator());
    // The path is a plain concatenation and no separator is added, so one has to be at the end of
    // resourcesPath or at the start of the file name.
    name.assign(resourcesPath != nullptr ? resourcesPath : "");
    name.append(file);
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

// Copies the tables to the GPU with a command buffer of its own use: it is reset here, so anything
// recorded in it before is lost, and the call blocks until the copy is done. Call it outside the
// recording of a frame.
void PostProcessPass::upload(CommandQueue* queue, CommandBuffer* cmdb) {
    AssetDB* db = Singleton<AssetDB>::get();
    if (db == nullptr || queue == nullptr || cmdb == nullptr) return;
    const TextureAsset* area =
        mAreaTexture != nullptr ? static_cast<const TextureAsset*>(db->get_asset_data(mAreaTextureAsset)) : nullptr;
    const TextureAsset* search =
        mSearchTexture != nullptr ? static_cast<const TextureAsset*>(db->get_asset_data(mSearchTextureAsset)) : nullptr;
    // A table without a texture counts as zero bytes, so the code below copies one table, both or
    // none without separate cases.
    const uint64_t areaSize = area != nullptr ? area->texels.size() : 0;
    const uint64_t searchSize = search != nullptr ? search->texels.size() : 0;
    if (areaSize + searchSize == 0) return;
    // One staging buffer holds both tables, the area table first. If they took 1000 and 200 bytes,
    // the buffer would have 1200 and the search table would be written to and copied from byte
    // 1000.
    GraphicsBuffer* staging = GraphicsAPI::create_buffer(mDevice, areaSize + searchSize, 4, EBufferType::Upload,
                                                         EBufferFlags::None, "Upload Buffer");
    if (staging == nullptr) return;
    if (areaSize > 0) GraphicsAPI::set_buffer_data(staging, area->texels.data(), areaSize, 0);
    if (searchSize > 0) GraphicsAPI::set_buffer_data(staging, search->texels.data(), searchSize, areaSize);
    GraphicsAPI::reset_command_buffer(cmdb);
    if (areaSize > 0) GraphicsAPI::cmdb_copy_buffer_to_texture_subresource(cmdb, staging, 0, mAreaTexture, 0, 0);
    if (searchSize > 0)
        GraphicsAPI::cmdb_copy_buffer_to_texture_subresource(cmdb, staging, areaSize, mSearchTexture, 0, 0);
    // Waiting is what allows the staging buffer to be destroyed on the next line; without it the
    // GPU could still be reading from it.
    GraphicsAPI::submit_and_wait(queue, cmdb);
    GraphicsAPI::destroy_buffer(staging);
}

void PostProcessPass::release_pipelines() {
    release_graphics_pipeline(mFxaaPipeline);
    release_compute_pipeline(mGradingPipeline);
    release_graphics_pipeline(mOutputPipeline);
    release_graphics_pipeline(mGradingOutputPipeline);
    release_graphics_pipeline(mSmaaEdgePipeline);
    release_graphics_pipeline(mSmaaWeightPipeline);
    release_graphics_pipeline(mSmaaBlendPipeline);
}

// Replaces the pipelines and nothing else. The samplers and lookup textures do not depend on
// shader code, so they outlast a reload and upload need not run again.
void PostProcessPass::reload() {
    release_pipelines();
    mFxaaPipeline = make_graphics(mDevice, kFxaaPrograms, anti_aliasing_pipeline_state());
    mSmaaEdgePipeline = make_graphics(mDevice, kSmaaEdgePrograms, smaa_edge_pipeline_state());
    mSmaaWeightPipeline = make_graphics(mDevice, kSmaaWeightPrograms, smaa_weight_pipeline_state());
    mSmaaBlendPipeline = make_graphics(mDevice, kSmaaBlendPrograms, anti_aliasing_pipeline_state());
    mGradingPipeline = make_compute(mDevice, kGradingShader);
    mOutputPipeline = make_graphics(mDevice, kOutputPrograms, output_pipeline_state(ETextureFormat(mOutputFormat)));
    mGradingOutputPipeline =
        make_graphics(mDevice, kGradingOutputPrograms, output_pipeline_state(ETextureFormat(mOutputFormat)));
}

// Gives back the samplers, the assets and the textures as well as the pipelines, and clears each
// pointer and id, so a second call finds nothing left to free. An asset id of 0 means that none
// was created.
void PostProcessPass::release() {
    if (mLinearSampler != nullptr) GraphicsAPI::destroy_sampler(mLinearSampler);
    if (mPointSampler != nullptr) GraphicsAPI::destroy_sampler(mPointSampler);
    mLinearSampler = mPointSampler = nullptr;
    AssetDB* db = Singleton<AssetDB>::get();
    if (db != nullptr) {
        if (mAreaTextureAsset != 0) db->release_asset(mAreaTextureAsset, true);
        if (mSearchTextureAsset != 0) db->release_asset(mSearchTextureAsset, true);
    }
    mAreaTextureAsset = mSearchTextureAsset = 0;
    if (mSearchTexture != nullptr) GraphicsAPI::destroy_texture(mSearchTexture);
    if (mAreaTexture != nullptr) GraphicsAPI::destroy_texture(mAreaTexture);
    mSearchTexture = mAreaTexture = nullptr;
    release_pipelines();
    mDevice = nullptr;
}

// The mode that can really be carried out: SMAA needs both lookup textures and becomes Off without
// them. Code that has to know which path a frame takes should ask here and not the camera.
EAntiAliasing PostProcessPass::anti_aliasing(const GPUCamera& camera) const {
    const EAntiAliasing mode = camera.anti_aliasing();
    if (mode == EAntiAliasing::SMAA && (mAreaTexture == nullptr || mSearchTexture == nullptr)) return EAntiAliasing::Off;
    return mode;
}

// Sets the target and the input of the one-draw path before record does the same. For a camera
// that needs separate steps it does nothing, since the first target is then not the output.
void PostProcessPass::prepare(const PostProcessParams& p) const {
    if (!grades_in_one_draw(*p.camera)) return;
    GraphicsAPI::cmdb_set_render_target(p.commandBuffer, p.output);
    GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(p.commandBuffer, mGradingOutputPipeline, "_ColorTexture",
                                                           p.input);
}

// Takes the shortest path the camera allows: one grading draw straight into the output, or
// anti-aliasing into a temporary image that is then graded. A failure in anti-aliasing costs the
// smoothing but not the frame; a false return means that the output was not written.
bool PostProcessPass::record(const PostProcessParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    const uint2 size = p.camera->resolution();
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, size.x, size.y);
    if (grades_in_one_draw(*p.camera)) return grade(p, p.input, /* throughGradedTexture= */ false);
    const EAntiAliasing mode = anti_aliasing(*p.camera);

    // The anti-aliased image T; without it (the pool is exhausted, and says so) the input is graded.
    TransientHandle handle = p.pool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, /* uav= */ false,
                                                            ETextureFormat::RG11B10_Float, 1);
    RenderTexture* image = handle.render_texture();
    if (image == nullptr) return grade(p, p.input, /* throughGradedTexture= */ true);
    // Past the one-draw test, any mode other than SMAA is handled as FXAA. A false result from
    // smaa means that image holds nothing useful, and the unsmoothed input is graded in its place.
    const bool done = mode == EAntiAliasing::SMAA ? smaa(p, image) : fxaa(p, image);
    const bool graded = grade(p, done ? image : p.input, /* throughGradedTexture= */ true);
    p.pool->release(handle);
    return graded;
}

bool PostProcessPass::fxaa(const PostProcessParams& p, RenderTexture* image) {
    CommandBuffer* cmdb = p.commandBuffer;
    GraphicsAPI::cmdb_set_render_target(cmdb, image);
    bind_frame_camera(cmdb, mFxaaPipeline, p.resources->global_constants(), p.cameraBuffer, p.scene->cameraSlot);
    GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, mFxaaPipeline, "_ColorTexture", p.input);
    GraphicsAPI::cmdb_set_graphics_pipeline_sampler(cmdb, mFxaaPipeline, "_LinearSampler", mLinearSampler);
    GraphicsAPI::cmdb_draw(cmdb, mFxaaPipeline, 1, 1, EPrimitiveTopology::Triangle, false);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, image);
    return true;
}

// Three draws that build on each other: find the edges, compute blend weights at the edge pixels,
// and blend the neighbours into image. Either all three are recorded or none, depending on whether
// the pool supplied the three temporary textures.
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
        GraphicsAPI::cmdb_clear_depth_stencil_texture(cmdb, stencil, 1.0f, 0);
        // The same depth-stencil texture is attached to this draw and to the weight draw, which is
        // how the marks get from one to the other. It is therefore cleared once, before the edges,
        // and must not be cleared in between.
        GraphicsAPI::cmdb_set_render_targets2(cmdb, edges, stencil);
        GraphicsPipeline* pipe = mSmaaEdgePipeline;
        bind_frame_camera(cmdb, pipe, p.resources->global_constants(), p.cameraBuffer, p.scene->cameraSlot);
        GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, pipe, "_ColorTexture", p.input);
        GraphicsAPI::cmdb_set_graphics_pipeline_sampler(cmdb, pipe, "_PointSampler", mPointSampler);
        GraphicsAPI::cmdb_draw(cmdb, pipe, 1, 1, EPrimitiveTopology::Triangle, false);
        // The next draw samples the edge image, so its writes have to be finished and visible
        // first. The weights get the same treatment before the blending.
        GraphicsAPI::cmdb_barrier_render_texture(cmdb, edges);

        // Weights, on the stencil-marked pixels only.
        GraphicsAPI::cmdb_set_render_targets2(cmdb, weights, stencil);
        pipe = mSmaaWeightPipeline;
        bind_frame_camera(cmdb, pipe, p.resources->global_constants(), p.cameraBuffer, p.scene->cameraSlot);
        GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, pipe, "_EdgeTexture", edges);
        GraphicsAPI::cmdb_set_graphics_pipeline_texture(cmdb, pipe, "_AreaTexture", mAreaTexture);
        GraphicsAPI::cmdb_set_graphics_pipeline_texture(cmdb, pipe, "_SearchTexture", mSearchTexture);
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
    // Runs on failure too, so the textures that were obtained go back to the pool along with the
    // handles that stayed empty.
    for (TransientHandle& h : handles) pool.release(h);
    return ready;
}

namespace {

// The binding calls of one pipeline kind, so that the two grading programs bind their shared
// inputs through one piece of code.
template <typename Pipeline>
struct BindCalls {
    // The tables below are filled by position. The members of one pointer type cannot be confused
    // by the compiler, but a new member has to be added at the same place in both tables.
    void (*cbuffer)(CommandBuffer*, Pipeline*, const char*, ConstantBuffer*);
    void (*buffer)(CommandBuffer*, Pipeline*, const char*, GraphicsBuffer*);
    void (*texture)(CommandBuffer*, Pipeline*, const char*, RenderTexture*);
    void (*sampler)(CommandBuffer*, Pipeline*, const char*, Sampler*);
    void (*textures)(CommandBuffer*, Pipeline*, const char*, Texture**, uint32_t);
    void (*samplers)(CommandBuffer*, Pipeline*, const char*, Sampler**, uint32_t);
};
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
    // The compute path and the one-draw path both come through here, so a binding added for one
    // grading program reaches the other as well.
    CommandBuffer* cmdb = p.commandBuffer;
    uint32_t w = 0, h = 0, layers = 0;
    GraphicsAPI::get_render_texture_size(image, &w, &h, &layers);
    // The scale comes from the texture's real size and not from the camera's resolution, because a
    // texture can be larger than the region the camera draws. A 1920 x 1080 texture gives about
    // 0.00052 and 0.00093. A size of zero gives 0 instead of a division by zero.
    const GradingConstants constants{w > 0 ? 1.0f / float(w) : 0.0f, h > 0 ? 1.0f / float(h) : 0.0f};
    const SceneBindings& s = *p.scene;
    push_with_camera_slot(cmdb, pipe, s.cameraSlot, &constants, sizeof constants);
    bind.cbuffer(cmdb, pipe, "_GlobalCB", p.resources->global_constants());
    bind.buffer(cmdb, pipe, "_CameraBuffer", p.cameraBuffer);
    bind.texture(cmdb, pipe, "_ColorTexture", image);
    bind.sampler(cmdb, pipe, "_LinearSampler", linear);
    bind.textures(cmdb, pipe, "_BindlessTextures2D", s.textures2D, s.textures2DCount);
    bind.textures(cmdb, pipe, "_BindlessTextures3D", s.textures3D, s.textures3DCount);
    bind.samplers(cmdb, pipe, "_BindlessSamplers", s.samplers, s.samplersCount);
}

}  // namespace

// Grades image into the output in one of two ways: directly in a single draw, or by a compute
// dispatch into a temporary texture that a second draw copies to the output. The second way needs
// a texture from the pool and is the one that can fail; it then returns false before it has drawn
// anything.
bool PostProcessPass::grade(const PostProcessParams& p, RenderTexture* image, bool throughGradedTexture) const {
    CommandBuffer* cmdb = p.commandBuffer;
    const uint2 size = p.camera->resolution();
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, size.x, size.y);
    if (!throughGradedTexture) {
        // One draw over the camera's viewport: no graded texture to write, barrier and read again.
        GraphicsAPI::cmdb_set_render_target(cmdb, p.output);
        bind_grading_inputs(kGraphicsBinds, mGradingOutputPipeline, p, image, mLinearSampler);
        GraphicsAPI::cmdb_draw(cmdb, mGradingOutputPipeline, 1, 1, EPrimitiveTopology::Triangle, false);
        // When outputBarrier is off the caller takes over the ordering of this write against later
        // readers of the output, for example to cover several views with one barrier.
        if (p.outputBarrier) GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.output);
        return true;
    }

    TransientHandle handle = p.pool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, /* uav= */ true,
                                                            ETextureFormat::RG11B10_Float, 1);
    RenderTexture* graded = handle.render_texture();
    if (graded == nullptr) {
        QEL_REPORT("PostProcessPass: No texture to grade into; the frame keeps its previous image.");
        return false;
    }
    bind_grading_inputs(kComputeBinds, mGradingPipeline, p, image, mLinearSampler);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, mGradingPipeline, "_OutputTextureRW", graded);
    // The group count follows from the camera's resolution: 1080 rows give (1080 + 7) / 8 = 135
    // rows of groups. The texture itself may be larger, and what lies beyond is not graded.
    GraphicsAPI::cmdb_dispatch(cmdb, mGradingPipeline, (size.x + kTileSize - 1) / kTileSize,
                               (size.y + kTileSize - 1) / kTileSize, 1, true);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, graded);

    GraphicsAPI::cmdb_set_render_target(cmdb, p.output);
    GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, mOutputPipeline, "_ColorTexture", graded);
    GraphicsAPI::cmdb_draw(cmdb, mOutputPipeline, 1, 1, EPrimitiveTopology::Triangle, false);
    // The graded texture goes back to the pool while the output draw may still read it: the next
    // grading that takes it (the next view of a span) writes it only after this barrier, on the
    // output when the output's barrier is ours to record, else on the graded texture itself.
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.outputBarrier ? p.output : graded);
    p.pool->release(handle);
    return true;
}

// ---- Debug views ----

bool DebugViewPass::setup(GraphicsDevice* device, uint32_t colorFormat, uint32_t depthFormat) {
    mDevice = device;
    mColorFormat = colorFormat;
    mDepthFormat = depthFormat;
    reload();
    return true;
}

// The pass has a classification of its own, separate from the one of the normal frame, and sets it
// up again here, so both follow a shader reload.
void DebugViewPass::reload() {
    release_pipelines();
    mClassification.setup(mDevice);
    const ETextureFormat colour = ETextureFormat(mColorFormat);
    mChannelPipeline =
        make_graphics(mDevice, kDebugChannelPrograms, debug_channel_pipeline_state(colour, ETextureFormat(mDepthFormat)));
    // Every fragment adds its zero colour; the copy then overwrites the region.
    mOverdrawPipeline = make_graphics(mDevice, kOverdrawPrograms, overdraw_pipeline_state(colour));
    mOverdrawCopyPipeline = make_graphics(mDevice, kOutputPrograms, overdraw_copy_pipeline_state(colour));
    mOverdrawClearPipeline = make_compute(mDevice, kOverdrawClearShader);
    mOverdrawReducePipeline = make_compute(mDevice, kOverdrawReduceShader);
    mOverdrawResolvePipeline = make_compute(mDevice, kOverdrawResolveShader);
}

void DebugViewPass::release() {
    release_pipelines();
    mDevice = nullptr;
}

// The classification is released first and then the pass's own pipelines. mDevice stays, because
// reload calls this and needs the device right after; release is what clears it.
void DebugViewPass::release_pipelines() {
    mClassification.release();
    release_graphics_pipeline(mChannelPipeline);
    release_graphics_pipeline(mOverdrawPipeline);
    release_graphics_pipeline(mOverdrawCopyPipeline);
    release_compute_pipeline(mOverdrawClearPipeline);
    release_compute_pipeline(mOverdrawReducePipeline);
    release_compute_pipeline(mOverdrawResolvePipeline);
}

// Clears the output before anything can fail or return, so a scene without instances gives a black
// image and counts as success, and a failure leaves black and not the previous picture.
bool DebugViewPass::record(const DebugViewParams& p) {
    const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
    GraphicsAPI::cmdb_clear_render_texture(p.commandBuffer, p.output, &black);
    const SceneBindings& s = *p.scene;
    if (s.instanceCount == 0) return true;
    TransientHandle counts = p.pool->acquire_buffer(kMeshletDrawCountBytes, 4, EBufferFlags::Indirect, EBufferType::GPU);
    // One record for each instance, as there is a single view. The buffer serves both as the
    // source of the indirect draw and as vertex input of the meshlet programs, hence the two usage
    // flags.
    TransientHandle draws = p.pool->acquire_buffer(s.instanceCount * kMeshletDrawBytes, kMeshletDrawBytes,
                                                   EBufferFlags::Indirect | EBufferFlags::Vertex, EBufferType::GPU);
    bool ok = false;
    if (counts.buffer() == nullptr || draws.buffer() == nullptr) {
        QEL_REPORT("DebugViewPass: The transient pool has no draw buffers; the debug view is not drawn.");
    } else {
        // The debug views draw the instances as one batch, whatever their material flags, so one
        // pipeline is enough and the draws below use batch 0.
        const MeshletDrawBuffers buffers =
            one_batch_draw_buffers(s.vertices, s.meshlets, draws.buffer(), counts.buffer(), s.instanceCount);
        // The drawing is skipped when classification fails, because the counts buffer would hold
        // leftovers of an earlier user. The one-batch flag also switches triangle culling off, so
        // the views show the meshlets' triangles as they are submitted.
        ok = mClassification.record({&s, p.resources, p.pool, p.commandBuffer, &buffers, /* oneBatch= */ true}) &&
             (p.view == kOverdrawView ? record_overdraw(p, buffers) : record_channel(p, buffers));
    }
    p.pool->release(counts);
    p.pool->release(draws);
    return ok;
}

// Draws the scene once with a depth test, so that the nearest surface's value is shown. The depth
// target is its own temporary one, which leaves the frame's depth untouched.
bool DebugViewPass::record_channel(const DebugViewParams& p, const MeshletDrawBuffers& draws) {
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    TransientHandle depth = p.pool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, /* uav= */ false,
                                                           ETextureFormat(mDepthFormat), 1);
    if (depth.render_texture() == nullptr) {
        QEL_REPORT("DebugViewPass: The transient pool has no depth target; the debug view is not drawn.");
        return false;
    }
    GraphicsAPI::cmdb_clear_depth_texture(cmdb, depth.render_texture(), 1.0f);
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.width, p.height);
    GraphicsAPI::cmdb_set_render_targets2(cmdb, p.output, depth.render_texture());
    GraphicsPipeline* pipe = mChannelPipeline;
    bind_frame_camera(cmdb, pipe, p.resources->global_constants(), s.cameras, s.cameraSlot);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_VertexBuffer", s.vertices);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_MeshletBuffer", s.meshlets);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_InstanceBuffer", s.instances);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_EntityBuffer", s.entities);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_MaterialBuffer", s.materials);
    GraphicsAPI::cmdb_set_graphics_pipeline_bindless_textures(cmdb, pipe, "_BindlessTextures2D", s.textures2D,
                                                              s.textures2DCount);
    GraphicsAPI::cmdb_set_graphics_pipeline_bindless_samplers(cmdb, pipe, "_BindlessSamplers", s.samplers,
                                                              s.samplersCount);
    draw_meshlet_batch(cmdb, pipe, draws, 0);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.output);
    p.pool->release(depth);
    return true;
}

// Counts the fragments per pixel in a buffer, turns the counts into colours in a temporary image
// and draws that image over the output. Each step reads what the one before wrote, so the barriers
// between them may not be dropped or moved.
bool DebugViewPass::record_overdraw(const DebugViewParams& p, const MeshletDrawBuffers& draws) {
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    ConstantBuffer* globals = p.resources->global_constants();
    TransientHandle image = p.pool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, /* uav= */ true,
                                                           ETextureFormat::RGBA8_UNorm, 1);
    // One 32-bit counter per pixel: 1920 x 1080 takes 8,294,400 bytes. The image must allow
    // storage writes, because a compute program fills it.
    TransientHandle counters = p.pool->acquire_buffer(p.width * p.height * 4u, 4, EBufferFlags::None, EBufferType::GPU);
    RenderTexture* colours = image.render_texture();
    GraphicsBuffer* buffer = counters.buffer();
    if (colours == nullptr || buffer == nullptr) {
        QEL_REPORT("DebugViewPass: The transient pool has no overdraw target; the debug view is not drawn.");
        p.pool->release(image);
        p.pool->release(counters);
        return false;
    }
    const uint32_t tilesX = (p.width + kTileSize - 1) / kTileSize, tilesY = (p.height + kTileSize - 1) / kTileSize;
    // The clear, reduce and resolve programs share these inputs. Each needs its own call, since
    // the bindings are set on the pipeline.
    auto bind_counters = [&](ComputeShader* pipe) {
        push_with_camera_slot(cmdb, pipe, s.cameraSlot);
        GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, pipe, "_GlobalCB", globals);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_CameraBuffer", s.cameras);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_OverdrawBufferRW", buffer);
    };

    // Counters to zero, then every front-facing fragment adds one to its pixel's counter.
    bind_counters(mOverdrawClearPipeline);
    GraphicsAPI::cmdb_dispatch(cmdb, mOverdrawClearPipeline, tilesX, tilesY, 1, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, buffer);
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.width, p.height);
    // The fragments do their real work in the counter buffer. The output is attached because the
    // pipeline was made for its colour format, and the colour added to it is zero.
    GraphicsAPI::cmdb_set_render_target(cmdb, p.output);
    GraphicsPipeline* draw = mOverdrawPipeline;
    bind_frame_camera(cmdb, draw, globals, s.cameras, s.cameraSlot);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, draw, "_VertexBuffer", s.vertices);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, draw, "_MeshletBuffer", s.meshlets);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, draw, "_InstanceBuffer", s.instances);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, draw, "_EntityBuffer", s.entities);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, draw, "_OverdrawBufferRW", buffer);
    draw_meshlet_batch(cmdb, draw, draws, 0);
    // The reduce program reads the counters written by the fragments, so the draw has to finish
    // its writes first. The counters are changed in place, which is why another barrier follows
    // the reduce step.
    GraphicsAPI::cmdb_barrier_buffer(cmdb, buffer);

    // Counts to ramp levels, levels to colours.
    bind_counters(mOverdrawReducePipeline);
    GraphicsAPI::cmdb_dispatch(cmdb, mOverdrawReducePipeline, tilesX, tilesY, 1, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, buffer);
    bind_counters(mOverdrawResolvePipeline);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, mOverdrawResolvePipeline, "_ColorTextureRW", colours);
    GraphicsAPI::cmdb_dispatch(cmdb, mOverdrawResolvePipeline, tilesX, tilesY, 1, true);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, colours);

    // The image replaces the camera's region of the output.
    GraphicsAPI::cmdb_set_render_target(cmdb, p.output);
    GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, mOverdrawCopyPipeline, "_ColorTexture", colours);
    GraphicsAPI::cmdb_draw(cmdb, mOverdrawCopyPipeline, 1, 1, EPrimitiveTopology::Triangle, false);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.output);
    p.pool->release(image);
    p.pool->release(counters);
    return true;
}

// ---- Denoiser ----

namespace {

constexpr uint32_t kDenoiseToBufferShader = 83;
constexpr uint32_t kDenoiseToTextureShader = 84;
constexpr const char* kDenoiserCategory = "Denoiser";
constexpr const char* kNoDevice =
    "Failed to create OIDN device. Denoising will be disabled. Is OIDN installed with the correct support?";

}  // namespace

// Drops the library's handles and nothing else. The pipelines and buffers need a living graphics
// device, so release has to be called while that device still exists.
DenoiserPass::~DenoiserPass() { drop_library_handles(); }

// The flag is not cleared by release or by a new setup, so a pass that is set up again and again,
// for example on each resize, gives its reason once.
void DenoiserPass::warn_once(const char* message) {
    if (mReported) return;
    QEL_LOG_WARNING(kDenoiserCategory, "%s", message);
    mReported = true;
}

// Asks the library for the error of the steps before and names the step in the log. Without the
// library or a device there is no error to ask for and the result is true, so callers check their
// handles separately. Asking also clears the stored error, so each call reports on what happened
// since the last one.
bool DenoiserPass::library_ok(const char* step) {
    const oidn::Api* api = oidn::load_api();
    const char* message = nullptr;
    const int32_t error = api != nullptr && mOidnDevice != nullptr ? api->getDeviceError(mOidnDevice, &message)
                                                                   : oidn::kErrorNone;
    if (error == oidn::kErrorNone) return true;
    QEL_LOG_ERROR(kDenoiserCategory, "%s failed (error %d): %s", step, int(error), message != nullptr ? message : "");
    return false;
}

// Chooses the library's device type to match the graphics device, because both have to reach the
// same memory. A GPU of a vendor without an entry here gets no device, and denoising stays off.
bool DenoiserPass::create_device() {
    const oidn::Api* api = oidn::load_api();
    if (api == nullptr) return false;
    // A CPU device's memory is host memory: the library's CPU device works on it in place. Other
    // devices keep the vendor rule.
    int32_t type = -1;
    if (GraphicsAPI::is_cpu_device(mDevice)) {
        type = oidn::kDeviceCPU;
    } else if (GraphicsAPI::get_device_vendor(mDevice) == EGpuVendor::AMD) {
        type = oidn::kDeviceHIP;
    } else if (GraphicsAPI::get_device_vendor(mDevice) == EGpuVendor::NVIDIA) {
        type = oidn::kDeviceCUDA;
    }
    if (type < 0) return false;
    mOidnDevice = api->newDevice(type);
    return mOidnDevice != nullptr;
}

// Builds the chain of graphics buffer, library buffer and filter for images up to the given size.
// A false result means that the pass is not ready, and to_buffer, run and to_texture then do
// nothing. Whatever an earlier setup left is released first, so the call can be repeated for a new
// size.
bool DenoiserPass::setup(GraphicsDevice* device, uint32_t maxWidth, uint32_t maxHeight) {
    release();
    mDevice = device;
    if (device == nullptr) return false;
    if (!GraphicsAPI::has_device_features(device, EDeviceFeature::ExternalMemory)) {
        warn_once("Device does not support ExternalMemory feature. Denoising will be disabled.");
        return false;
    }
    // The shared buffer is bound whole by the conversions: it must fit one storage binding.
    const uint64_t bytes = denoiser_buffer_size(maxWidth, maxHeight);
    // A size of zero is refused together with one that is too large, so an empty image does not
    // end in a buffer of no bytes.
    if (bytes == 0 || bytes > GraphicsAPI::get_compute_limits(device).mMaxStorageRange) {
        if (!mReported)
            QEL_LOG_WARNING(kDenoiserCategory,
                            "Denoiser Data of %llu bytes for %u x %u does not fit one storage binding. Denoising will "
                            "be disabled.",
                            static_cast<unsigned long long>(bytes), maxWidth, maxHeight);
        mReported = true;
        return false;
    }
    if (!create_device()) {
        warn_once(kNoDevice);
        return false;
    }
    // The pointer can be used without a test here, because create_device returned true and does so
    // only after the library was loaded.
    const oidn::Api& api = *oidn::load_api();
    mToBufferPipeline = make_compute(mDevice, kDenoiseToBufferShader);
    mToTexturePipeline = make_compute(mDevice, kDenoiseToTextureShader);
    const bool cpu = GraphicsAPI::is_cpu_device(mDevice);
    // The element size of 6 bytes is one pixel of three half floats. On a CPU device the buffer is
    // mapped and the library works on that same memory; on a GPU it is made exportable, so that
    // the library can import it through a file descriptor.
    mSharedBuffer = GraphicsAPI::create_buffer(mDevice, bytes, 6, cpu ? EBufferType::Upload : EBufferType::GPU,
                                               cpu ? EBufferFlags::None : EBufferFlags::Exportable, "Denoiser Data");
    // The library's device has to be committed before buffers or filters are made from it. Its
    // errors are asked for in the condition below.
    api.commitDevice(mOidnDevice);
    if (mSharedBuffer != nullptr && mToBufferPipeline != nullptr && mToTexturePipeline != nullptr &&
        library_ok("Device commit")) {
        if (cpu) {
            void* mapped = GraphicsAPI::map_buffer(mSharedBuffer);
            // Remembered so that release unmaps the buffer exactly when it was mapped here.
            mMapped = mapped != nullptr;
            if (mapped != nullptr) mOidnBuffer = api.newSharedBuffer(mOidnDevice, mapped, size_t(bytes));
        } else {
            const int32_t fd = GraphicsAPI::get_buffer_fd(mSharedBuffer);
            if (fd >= 0) {
                // The size passed on is that of the whole allocation, which can be larger than the
                // bytes asked for, because the import is of the memory object and not of the
                // buffer placed in it.
                mOidnBuffer = api.newSharedBufferFromFD(mOidnDevice, oidn::kExternalMemoryOpaqueFD, fd,
                                                        size_t(GraphicsAPI::get_buffer_allocation_size(mSharedBuffer)));
                // After a successful import the library owns the descriptor.
                if (mOidnBuffer == nullptr) close(fd);
            }
        }
    }
    // All failures since the commit meet here: a missing graphics buffer or pipeline, a failed
    // mapping, export or import each leave mOidnBuffer null.
    if (mOidnBuffer == nullptr || !library_ok("Buffer import")) {
        warn_once("Failed to create OIDN external memory buffer. Denoising will be disabled.");
        release();
        // release gives up the library handles only for a pass that is ready, and this one may be
        // half built. The explicit call frees what remains, and since the handles are set to null
        // it does no harm when release has already done so.
        drop_library_handles();
        return false;
    }
    mConvertConstants = GraphicsAPI::create_constant_buffer(mDevice, sizeof(ConvertConstants), EConstantBufferType::Staged);
    mOidnFilter = api.newFilter(mOidnDevice, "RT");
    if (mConvertConstants == nullptr || mOidnFilter == nullptr || !library_ok("Filter creation")) {
        warn_once(kNoDevice);
        release();
        drop_library_handles();
        return false;
    }
    return true;
}

// Exchanges the two conversion programs and keeps the library's device, buffer and filter, which
// do not depend on the shaders. A pass that is not ready stays that way; setup is the call that
// can change it.
void DenoiserPass::reload() {
    if (!is_ready()) return;
    release_compute_pipeline(mToBufferPipeline);
    release_compute_pipeline(mToTexturePipeline);
    mToBufferPipeline = make_compute(mDevice, kDenoiseToBufferShader);
    mToTexturePipeline = make_compute(mDevice, kDenoiseToTextureShader);
}

// The buffer and the filter were made from the device, so they are let go before it. The handles
// are cleared even if the library is not available, so that nothing uses them later.
void DenoiserPass::drop_library_handles() {
    const oidn::Api* api = oidn::load_api();
    if (api != nullptr) {
        if (mOidnBuffer != nullptr) api->releaseBuffer(mOidnBuffer);
        if (mOidnFilter != nullptr) api->releaseFilter(mOidnFilter);
        if (mOidnDevice != nullptr) api->releaseDevice(mOidnDevice);
    }
    mOidnBuffer = nullptr;
    mOidnFilter = nullptr;
    mOidnDevice = nullptr;
}

// Setting the configured size to zero makes the next run configure its filter, which will be a new
// one with no images set.
void DenoiserPass::release() {
    mConfiguredWidth = 0;
    mConfiguredHeight = 0;
    // The library lets go of the buffer before the device memory goes away.
    if (is_ready()) drop_library_handles();
    release_compute_pipeline(mToBufferPipeline);
    release_compute_pipeline(mToTexturePipeline);
    if (mConvertConstants != nullptr) GraphicsAPI::destroy_constant_buffer(mConvertConstants);
    mConvertConstants = nullptr;
    if (mSharedBuffer != nullptr) {
        // Unmapping comes before destroying, and after the library has given up the buffer, since
        // on a CPU device the library works directly on the mapped memory.
        if (mMapped) GraphicsAPI::unmap_buffer(mSharedBuffer);
        GraphicsAPI::destroy_buffer(mSharedBuffer);
    }
    mSharedBuffer = nullptr;
    mMapped = false;
}

// The first of three steps: to_buffer, run, to_texture. This one records commands, while run works
// at once on the shared buffer, so the caller has to submit these commands and wait for them
// before calling run.
void DenoiserPass::to_buffer(const DenoiseParams& p) {
    if (!is_ready()) return;
    CommandBuffer* cmdb = p.commandBuffer;
    const ConvertConstants constants{float(p.width), float(p.height), 1.0f / float(p.width), 1.0f / float(p.height)};
    // The constants are written here and read again by to_texture, which does not upload them.
    // Both steps of an image must therefore be given the same size, and to_texture cannot be used
    // without this one before it.
    GraphicsAPI::set_constant_buffer_data(mConvertConstants, &constants, sizeof constants);
    GraphicsAPI::cmdb_upload_constant_buffer(cmdb, mConvertConstants);
    GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, mToBufferPipeline, "_ConvertCB", mConvertConstants);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, mToBufferPipeline, "_InputTexture", p.colorTarget);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, mToBufferPipeline, "_GBuffer0Texture", p.gbufferTarget);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mToBufferPipeline, "_OutputBuffer", mSharedBuffer);
    // Without a background the colour holds the sky already: the program does not read it then.
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, mToBufferPipeline, "_BackgroundTexture",
                                                        p.background != nullptr ? p.background : p.colorTarget);
    const uint32_t input = uint32_t(p.input);
    GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, mToBufferPipeline, &input, sizeof input);
    GraphicsAPI::cmdb_dispatch(cmdb, mToBufferPipeline, (p.width + kTileSize - 1) / kTileSize,
                               (p.height + kTileSize - 1) / kTileSize, 1, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, mSharedBuffer);
}

// Runs the filter on what to_buffer left in the shared buffer. False means that the output part of
// the buffer cannot be relied on, so to_texture should not follow. The size must not exceed the
// one given to setup, which decided how large the buffer is.
bool DenoiserPass::run(const DenoiseParams& p) {
    if (!is_ready()) return false;
    const oidn::Api& api = *oidn::load_api();
    if (p.width != mConfiguredWidth || p.height != mConfiguredHeight) {
        const uint64_t n = uint64_t(p.width) * p.height;
        const char* names[4] = {"color", "albedo", "normal", "output"};
        // The four images lie one behind the other, each n pixels of 6 bytes. At 1920 x 1080, n is
        // 2,073,600 and one image takes 12,441,600 bytes, so the output starts at byte 37,324,800.
        // The offsets follow the current size and not the maximum, so a smaller image moves them,
        // and the conversion programs have to use the same layout.
        for (uint64_t k = 0; k < 4; ++k)
            api.setFilterImage(mOidnFilter, names[k], mOidnBuffer, oidn::kFormatHalf3, p.width, p.height, size_t(6 * n * k),
                               0, 0);
        api.setFilterInt(mOidnFilter, "quality", oidn::kQualityFast);
        api.setFilterBool(mOidnFilter, "hdr", true);
        api.setFilterBool(mOidnFilter, "srgb", false);
        api.commitFilter(mOidnFilter);
        // Counts the configurations made, successful or not. It rises when the size changes or
        // when an earlier configuration failed, and stays the same for repeated frames of one
        // size.
        ++mConfigurations;
        if (!library_ok("Filter configuration")) {
            mConfiguredWidth = mConfiguredHeight = 0;  // configured again next time
            return false;
        }
        mConfiguredWidth = p.width;
        mConfiguredHeight = p.height;
    }
    // Returns once the filtering is done, so the result is in the shared buffer when the commands
    // of to_texture are submitted.
    api.executeFilter(mOidnFilter);
    return library_ok("Filter execution");
}

// Writes the denoised image back over colorTarget, the same texture that to_buffer read. It relies
// on the constants uploaded by to_buffer and on a successful run in between; called earlier, it
// would copy whatever the output part of the buffer held.
void DenoiserPass::to_texture(const DenoiseParams& p) {
    if (!is_ready()) return;
    CommandBuffer* cmdb = p.commandBuffer;
    GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, mToTexturePipeline, "_ConvertCB", mConvertConstants);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mToTexturePipeline, "_InputBuffer", mSharedBuffer);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, mToTexturePipeline, "_GBuffer0Texture", p.gbufferTarget);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, mToTexturePipeline, "_OutputTexture", p.colorTarget);
    GraphicsAPI::cmdb_dispatch(cmdb, mToTexturePipeline, (p.width + kTileSize - 1) / kTileSize,
                               (p.height + kTileSize - 1) / kTileSize, 1, true);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.colorTarget);
}

}  // namespace qel
