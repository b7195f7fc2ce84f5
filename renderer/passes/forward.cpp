/*
 * Draws the meshlet batches of a scene either straight into the colour target, or as surface words
 * that a full-screen draw shades afterwards, and resolves multisampled results. Control starts at
 * setup, which runs reload to drop all pipelines and make the common ones; the rest are made by
 * the first draw that needs them and stay in the member tables. Each draw turns its parameters and
 * scene into a set or key, looks up the pipeline, binds through bind_forward and records. For
 * surface words the order is draw, optionally prepare_shading, then shade_surfaces; for
 * multisampled targets it is resolve, then resolve_depth.
 */
#include "renderer/passes/forward.h"

#include <algorithm>
#include <iterator>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "renderer/passes/pass_common.h"
#include "renderer/pipeline_states.h"
#include "renderer/render_resources.h"
#include "renderer/scene_materials.h"

namespace qel {

namespace {

// Shader library indices (the graphics programs are in pipeline_states.h).
constexpr uint32_t kForwardResolveShader = 38;

}  // namespace

bool ForwardPass::setup(GraphicsDevice* device, uint32_t gradedFormat) {
    mDevice = device;
    mGradedFormat = gradedFormat;
    // mDevice must be stored by now, because reload asks it for its limits and makes pipelines on
    // it. The graded format is first read later, when a graded draw is asked about or its pipeline
    // is made.
    reload();
    return true;
}

void ForwardPass::reload() {
    // The old pipelines have to go first: pipeline_set fills only null slots, so a pipeline still
    // in the table would be kept instead of being made again.
    release();
    // The uniform block of material records is declared whole: only a device whose uniform
    // bindings cover all of it gets those programs.
    mUniformMaterials = mDevice != nullptr &&
                        GraphicsAPI::get_compute_limits(mDevice).mMaxUniformRange >= kUniformMaterialBytes;
    // Covers sets 0 to 3 only. The graded sets 4 and 5 are left null here and filled when
    // draw_batches asks pipeline_set for them.
    for (uint32_t set = 0; set < kForwardSets; ++set)
        pipeline_set(mUniformMaterials ? kUniformMaterials : kStorageMaterials, set);
    mResolvePipeline = make_compute(mDevice, kForwardResolveShader);
    mDepthCopyPipeline = make_graphics(mDevice, kDepthCopyPrograms, depth_copy_pipeline_state());
}

GraphicsPipeline* ForwardPass::make_pipeline(uint32_t materials, uint32_t set, uint32_t k,
                                             const ForwardFeatures& features) {
    // Sets 4 and 5 return before `materials` is looked at, since graded programs have no
    // storage-buffer form; draw_batches passes kUniformMaterials with them. The graded format goes
    // into the pipeline state here, as the pipeline must match the target it draws into.
    if (set >= kGradedSet) {
        const bool untextured = set > kGradedSet;
        GraphicsPipelineDesc desc = forward_pipeline_state(k, untextured, ETextureFormat(mGradedFormat));
        if (!features.general()) features.specialise(desc);
        return make_graphics(mDevice, untextured ? kForwardUntexturedGradedPrograms : kForwardGradedPrograms[k], desc);
    }
    // For sets 0 to 3 the number is two choices in one: 2 and above drops the textures, and the
    // low bit picks four samples. Set 3 is therefore untextured at X4, and set 2 untextured at X1.
    const bool untextured = set >= 2;
    GraphicsPipelineDesc desc = forward_pipeline_state(k, untextured);
    desc.mSampleCount = (set & 1u) != 0 ? ESampleCount::X4 : ESampleCount::X1;
    if (!features.general()) features.specialise(desc);
    const uint32_t(&programs)[2] =
        materials == kUniformMaterials
            ? (untextured ? kForwardUntexturedUniformMaterialPrograms : kForwardUniformMaterialPrograms[k])
            : (untextured ? kForwardUntexturedPrograms : kForwardPrograms[k]);
    return make_graphics(mDevice, programs, desc);
}

GraphicsPipeline* const* ForwardPass::pipeline_set(uint32_t materials, uint32_t set) {
    GraphicsPipeline** pipelines = mPipelines[materials][set];
    // A slot whose pipeline could not be made stays null and is tried again on the next call. The
    // returned pointer is into mPipelines itself, so a reload changes what it shows.
    for (uint32_t k = 0; k < kForwardBatchCount; ++k)
        if (pipelines[k] == nullptr) pipelines[k] = make_pipeline(materials, set, k, ForwardFeatures{});
    return pipelines;
}

GraphicsPipeline* ForwardPass::specialised(GraphicsPipeline* const* general, uint32_t materials, uint32_t set,
                                           const ForwardFeatures& features, uint32_t k, bool empty) {
    // An empty batch is turned away before the cache is touched, so it neither takes one of the
    // cache's entries nor has a program compiled for it.
    if (features.general() || empty) return general[k];
    // Six sets per way of reading materials keep the keys apart: storage reads use 0 to 5 and
    // uniform reads 6 to 11, so uniform set 3 has key 9. One entry serves all batches of the same
    // key and features.
    GraphicsPipeline** slot = mSpecialised.slot(materials * (kForwardSets + 2) + set, features, k);
    if (slot == nullptr) return general[k];
    if (*slot == nullptr) *slot = make_pipeline(materials, set, k, features);
    // If the specialised pipeline could not be made, the general one draws in its place, reading
    // from the records what the other would have had fixed. The slot stays null, so the next draw
    // tries again.
    return *slot != nullptr ? *slot : general[k];
}

bool ForwardPass::draws_graded(const SceneBindings& scene) const {
    // Two separate conditions: scene.uniformMaterials speaks for the scene's table,
    // mUniformMaterials for the device. The latter is set by reload, so the answer is false until
    // setup has run.
    return mGradedFormat != uint32_t(ETextureFormat::Undefined) && scene.uniformMaterials && mUniformMaterials;
}

bool ForwardPass::shades_surfaces(const SceneBindings& scene, uint64_t pixels) const {
    if (scene.instanceCount == 0 || !(scene.untexturedMaterials || scene.singleTextureMaterials) ||
        !scene.uniformMaterials || !mUniformMaterials)
        return false;
    // A shadow-casting light is enough by itself; otherwise the triangle bound has to reach the
    // pixel count. A 128 x 128 view has 16,384 pixels, so at one triangle a pixel it needs a bound
    // of at least 16,384.
    return scene.shadowLights || drawn_triangle_bound(scene) >= kSurfaceTrianglesPerPixel * pixels;
}

uint32_t ForwardPass::surface_word_targets(const SceneBindings& scene, uint64_t pixels) const {
    if (!shades_surfaces(scene, pixels)) return 0;
    // shades_surfaces has already required untextured or single-texture materials, so a scene that
    // is not untextured here has one texture read to store, which takes the third target.
    return scene.untexturedMaterials ? 2u : 3u;
}

GraphicsPipeline* ForwardPass::surface_shade_pipeline(uint32_t key, const ForwardFeatures& features) {
    const bool graded = (key & kShadeGraded) != 0, textureRead = (key & kShadeTextureRead) != 0;
    const ETextureFormat format = graded ? ETextureFormat(mGradedFormat) : ETextureFormat::RG11B10_Float;
    const uint32_t(&programs)[2] = graded ? kSurfaceShadeGradedPrograms : kSurfaceShadePrograms;
    // The programs' constant after the forward features' says whether the words hold a texture
    // read (raster.frag's kStoredTextureRead).
    const auto state = [&](const ForwardFeatures& f) {
        GraphicsPipelineDesc desc = surface_shade_pipeline_state(format);
        // The texture-read constant comes after the seven feature constants, so those must be
        // written even for general features. specialise sets the count to 7 rather than adding to
        // it, so it has to run first; the flag then lands at index 7 and the count becomes 8.
        if (!f.general() || textureRead) f.specialise(desc);
        if (textureRead) {
            // specialise's own static_assert allows its words to fill the array completely, so
            // room for one more is checked here.
            QEL_ASSERT(desc.mFragmentConstantCount < kMaxFragmentConstants);
            desc.mFragmentConstants[desc.mFragmentConstantCount++] = 1;
        }
        return desc;
    };
    GraphicsPipeline*& general = mSurfaceShadePipelines[key];
    // The general pipeline is made even when a specialised one is wanted, so that there is
    // something to return when the cache is full or the specialised pipeline cannot be made.
    if (general == nullptr) general = make_graphics(mDevice, programs, state(ForwardFeatures{}));
    // Null stands for both general features and a full cache, and both return the general
    // pipeline. The index is 0 because this cache holds one pipeline per entry.
    GraphicsPipeline** slot = features.general() ? nullptr : mSurfaceShadeSpecialised.slot(key, features, 0);
    if (slot == nullptr) return general;
    if (*slot == nullptr) *slot = make_graphics(mDevice, programs, state(features));
    return *slot != nullptr ? *slot : general;
}

void ForwardPass::bind_forward(GraphicsPipeline* pipe, const ForwardParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    bind_view(cmdb, pipe, p.resources, s);
    bind_meshlets(cmdb, pipe, s);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_LightBuffer", s.lights);
    // The scene must have instances for this binding. Both callers see to it: draw_batches returns
    // early without them, and shade_surfaces requires surface_words_complete, which is false for
    // such a scene.
    GraphicsAPI::cmdb_set_graphics_pipeline_rtas(cmdb, pipe, "_RTAS", s.tlas);
    GraphicsAPI::cmdb_set_graphics_pipeline_bindless_textures(cmdb, pipe, "_BindlessTexturesCube", s.texturesCube,
                                                              s.texturesCubeCount);
    GraphicsAPI::cmdb_set_graphics_pipeline_texture(cmdb, pipe, "_FGDTexture", p.resources->fgd_texture());
    GraphicsAPI::cmdb_set_graphics_pipeline_sampler(cmdb, pipe, "_FGDSampler", p.resources->fgd_sampler());
}

void ForwardPass::release() {
    // Walks the whole table, graded sets included. The device, the graded format and
    // mUniformMaterials are kept, which lets reload build again without another setup.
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

void ForwardPass::record(const ForwardParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    GraphicsAPI::cmdb_clear_depth_texture(cmdb, p.depthTarget, 1.0f);
    draw(p);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.colorTarget);
}

void ForwardPass::draw(const ForwardParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    // With no instances this returns without setting a viewport or targets, and the sky below is
    // still drawn; that is why the sky is handed the size and both targets itself.
    draw_batches(p);
    // The sky's depth test reads what the batches wrote in the same rendering instance:
    // rasterization order orders the two, no barrier between them. Surface words leave the sky
    // to their shading.
    if (p.sky != nullptr && p.samples == ESampleCount::X1 && p.surfaceWords[0] == nullptr)
        p.sky->draw({p.scene, p.resources, p.width, p.height, cmdb, p.colorTarget, p.depthTarget, p.graded, p.features});
}

void ForwardPass::draw_batches(const ForwardParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    // No instance records: no draw, and no "_RTAS" to bind (it exists only with instances).
    if (s.instanceCount == 0) return;
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.width, p.height);
    // Looks at all three targets, not just the first, so that an incomplete set, say only the
    // third, is reported below instead of being drawn as ordinary colour.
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
            // Without textures the batches share one pair of programs and differ only in pipeline
            // state; with a texture read each batch has its own programs.
            GraphicsPipeline*& pipe = mSurfaceWordsPipelines[textured ? 1 : 0][k];
            if (pipe == nullptr)
                pipe = make_graphics(mDevice, textured ? kSurfaceWordsTexturedPrograms[k] : kSurfaceWordsPrograms,
                                     surface_words_pipeline_state(k, textured));
            // Only this batch is skipped; its slot stays null, so the next draw of surface words
            // tries to make the pipeline again.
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
    if (p.graded && (p.samples != ESampleCount::X1 || !draws_graded(s))) {
        QEL_REPORT("ForwardPass: No graded programs for these targets or materials; nothing is drawn.");
        return;
    }
    // Without textured materials, the programs that carry no texture coordinates or tangent; a
    // material table the device's uniform block holds is read as one.
    const uint32_t materials = p.graded || (s.uniformMaterials && mUniformMaterials) ? kUniformMaterials : kStorageMaterials;
    // Must agree with how make_pipeline reads the number. Untextured at X4 gives 2 + 1 = 3; graded
    // gives 4 with textures and 5 without, with no sample bit because graded targets were held to
    // one sample above.
    const uint32_t set = p.graded ? kGradedSet + (s.untexturedMaterials ? 1u : 0u)
                                  : (s.untexturedMaterials ? 2u : 0u) + (p.samples == ESampleCount::X4 ? 1u : 0u);
    GraphicsPipeline* const* pipelines = pipeline_set(materials, set);
    for (uint32_t k = 0; k < kForwardBatchCount; ++k) {
        // An empty batch is still bound and recorded, but with the general pipeline.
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

void set_surface_word_targets(CommandBuffer* cmdb, RenderTexture* const* words, RenderTexture* depth) {
    if (words[2] != nullptr)
        GraphicsAPI::cmdb_set_render_targets4(cmdb, words[0], words[1], words[2], depth);
    else
        GraphicsAPI::cmdb_set_render_targets3(cmdb, words[0], words[1], depth);
}

bool ForwardPass::surface_words_complete(const ForwardParams& p) const {
    // Widened before multiplying, so that the pixel count of a very large view cannot wrap at 32
    // bits.
    const uint32_t n = surface_word_targets(*p.scene, uint64_t(p.width) * p.height);
    // Without this test, a scene that is not shaded from words would pass with all targets null,
    // since the loop below asks only that target i is set exactly when i < n. For n = 2 that means
    // the first two set and the third null.
    if (n == 0) return false;
    for (uint32_t i = 0; i < kMaxSurfaceWordTargets; ++i)
        if ((p.surfaceWords[i] != nullptr) != (i < n)) return false;
    return true;
}

uint32_t ForwardPass::shade_key(const ForwardParams& p) {
    // The texture bit is read from the third target, the same test draw_batches uses to pick the
    // textured programs, so writing and shading agree. Graded with a texture read gives key 3.
    return (p.graded ? kShadeGraded : 0u) | (p.surfaceWords[2] != nullptr ? kShadeTextureRead : 0u);
}

void ForwardPass::prepare_shading(const ForwardParams& p) {
    // The same key and features as in shade_surfaces, so both bind on the same pipeline. A missing
    // pipeline passes silently here, as shade_surfaces reports it.
    GraphicsPipeline* pipe = surface_shade_pipeline(shade_key(p), p.features);
    if (pipe == nullptr) return;
    GraphicsAPI::cmdb_set_render_target(p.commandBuffer, p.colorTarget);
    bind_surface_words(p.commandBuffer, pipe, p);
}

void ForwardPass::shade_surfaces(const ForwardParams& p) {
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    GraphicsPipeline* pipe = surface_shade_pipeline(shade_key(p), p.features);
    if (pipe == nullptr || !surface_words_complete(p) || (p.graded && !draws_graded(s))) {
        QEL_REPORT("ForwardPass: No surface shading for these targets or this scene; nothing is drawn.");
        return;
    }
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.width, p.height);
    // Colour only: the depth the batches wrote is read as a texture in this draw, so it is not
    // attached as a target.
    GraphicsAPI::cmdb_set_render_target(cmdb, p.colorTarget);
    bind_forward(pipe, p);
    bind_surface_words(cmdb, pipe, p);
    GraphicsAPI::cmdb_draw(cmdb, pipe, 1, 1, EPrimitiveTopology::Triangle, false);
}

void ForwardPass::resolve(const ForwardResolveParams& p) {
    // The two lists pair up by position, each shader name with the texture in the same place, so a
    // change to one needs the same change in the other.
    record_resolve(p.commandBuffer, mResolvePipeline, p.width, p.height, p.sampleCount,
                   {"_ColorTextureMS", "_DepthTextureMS", "_CoverageTextureRW", "_ColorTextureRW", "_DepthTextureRW"},
                   {p.colorMS, p.depthMS, p.coverageOutput, p.colorOutput, p.farthestDepth});
}

void ForwardPass::resolve_depth(const ForwardResolveParams& p, RenderTexture* depthOutput) {
    CommandBuffer* cmdb = p.commandBuffer;
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.width, p.height);
    GraphicsAPI::cmdb_set_render_target(cmdb, depthOutput);
    // Reads what resolve wrote, so resolve must be recorded first with the same farthestDepth.
    GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, mDepthCopyPipeline, "_DepthTexture", p.farthestDepth);
    GraphicsAPI::cmdb_draw(cmdb, mDepthCopyPipeline, 1, 1, EPrimitiveTopology::Triangle, false);
    // The depth is used after this draw, for instance by a sky draw that tests against it: draw
    // leaves the sky out for multisampled targets, so it has to come after this step.
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, depthOutput);
}

}  // namespace qel
