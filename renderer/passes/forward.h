// Forward (library programs 30 to 38): records the four meshlet draw batches indirectly from
// classification's draw records, shaded into the colour target with the sky in the same rendering
// instance; or, for a scene shaded once a pixel, the surface words of every fragment and then one
// full-screen shading draw; and for multisampled targets the resolve (colour, coverage, farthest
// depth) and the depth copy. Binds the view (as the sky does), the meshlet geometry, materials and
// draw records, "_LightBuffer", "_RTAS", the cube textures and the FGD table. Parameters:
// ForwardParams, ForwardResolveParams.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "renderer/passes/forward_features.h"
#include "renderer/passes/sky.h"

namespace qel {

// The most surface-word targets a view drawn as words has (ForwardPass::surface_word_targets).
inline constexpr uint32_t kMaxSurfaceWordTargets = 3;

struct ForwardParams {
    const SceneBindings* scene;
    RenderResources* resources;
    uint32_t width;
    uint32_t height;
    CommandBuffer* commandBuffer;
    const MeshletDrawBuffers* draws;  // written by classification
    RenderTexture* colorTarget;
    RenderTexture* depthTarget;
    ESampleCount samples;  // of both targets: X1 or the multisampled count (X4)
    // When set, the sky is drawn after the forward draws into the same targets, in the same
    // rendering instance (single-sample targets only).
    SkyPass* sky = nullptr;
    // The camera's graded colour, sky included, into a colour target of the graded format
    // (ForwardPass::setup) in place of the shaded one: single-sample targets and a material table
    // read as a uniform block only (ForwardPass::draws_graded).
    bool graded = false;
    // What the programs drawn may leave out (forward_features); the general programs by default.
    ForwardFeatures features = {};
    // Set: the batches store each drawn fragment's surface words into these targets
    // (kSurfaceWordsFormat; as many as ForwardPass::surface_word_targets says, the rest null) in
    // place of the colour, and no sky is drawn; shade_surfaces then shades every pixel once into
    // the colour target (single-sample targets, and a view the pass shades_surfaces).
    RenderTexture* surfaceWords[kMaxSurfaceWordTargets] = {};
};

struct ForwardResolveParams {
    uint32_t width;
    uint32_t height;
    uint32_t sampleCount;  // 2, 4 or 8
    CommandBuffer* commandBuffer;
    RenderTexture* colorMS;
    RenderTexture* depthMS;
    RenderTexture* colorOutput;
    RenderTexture* coverageOutput;
    RenderTexture* farthestDepth;  // one-channel float (uav): each pixel's farthest sample depth
};

inline constexpr uint32_t kForwardBatchCount = kMeshletDrawBatches;

// Names the surface-word targets `words` (two or three; the third null for two) and `depth` as
// the render targets.
void set_surface_word_targets(CommandBuffer* cmdb, RenderTexture* const* words, RenderTexture* depth);

class ForwardPass {
public:
    explicit ForwardPass(Allocator& allocator) : mAllocator(&allocator) {}
    // `gradedFormat`: the colour target format of the graded draws ("ColorRT"'s), Undefined for none.
    bool setup(GraphicsDevice* device, uint32_t gradedFormat = uint32_t(ETextureFormat::Undefined));
    // Whether the graded programs can draw `scene`: a graded format was given and the scene's
    // material table is read as a uniform block (the only form with graded programs).
    bool draws_graded(const SceneBindings& scene) const;
    // Views with at least this many of the scene's triangles (its meshlet records times 64) a
    // pixel are shaded from surface words even where no light casts shadows. The forward program
    // runs once for every triangle on every 4 x 4 block it touches: measured on lavapipe (one
    // device at one core, and eight devices), at 1.9 triangles a pixel (16 spheres of 1,920
    // triangles at 128 x 128) the words took 0.84x to 0.92x the CPU per image, at 4.1 (triangle
    // culling on) 0.84x to 1.02x, at 7.5 (64 x 64) about the same, while at 0.5 and 0.1 the two
    // were within the noise of each other (the words' extra pass and their 32 bytes a pixel then
    // cost about what they save).
    static constexpr uint32_t kSurfaceTrianglesPerPixel = 1;
    // Whether the views of `scene` of `pixels` pixels may be drawn as surface words and shaded
    // once a pixel (ForwardParams::surfaceWords): instance records, materials read as a uniform
    // block that name at most one texture each, and a light that casts shadows or at least
    // kSurfaceTrianglesPerPixel triangles a pixel. The forward program runs once for every
    // triangle on every 4 x 4 block it touches, and traces the shadow rays of every such run; from
    // the words each pixel is shaded, and its rays traced, once. The same bytes either way.
    bool shades_surfaces(const SceneBindings& scene, uint64_t pixels) const;
    // The surface-word targets of a view of `scene` of `pixels` pixels: 0 where it is not shaded
    // from words; 2 without textured materials (position and material, vertex normal and facing:
    // 32 bytes a pixel); 3 with them, the third holding the texture read of the pixel's material
    // decode, made with the fragment's own derivatives (48 bytes a pixel).
    uint32_t surface_word_targets(const SceneBindings& scene, uint64_t pixels) const;
    void reload();
    void release();
    // Clears the depth to 1 and draws (draw); then the colour barrier for the passes that
    // sample the colour.
    void record(const ForwardParams& params);
    // With instance records, the four batches indirectly; then the sky when the parameters name
    // it (not with surface words). No clear before and no barrier after: the caller clears the
    // depth and waits for the colour.
    void draw(const ForwardParams& params);
    // For a view drawn as surface words: names its colour target and binds its words and depth
    // for reading, so that the moves of every view prepared before the first shading join one
    // barrier (a span prepares all its views, then shades them back to back).
    void prepare_shading(const ForwardParams& params);
    // The surface words drawn (draw with surfaceWords) shaded in one full-screen draw into the
    // colour target: each pixel's surface as the forward program shades it, the sky where the
    // depth is 1 (where the sky's depth test passes), graded as ForwardParams::graded says. No
    // barrier after: the caller waits for the colour.
    void shade_surfaces(const ForwardParams& params);
    // The multisampled colour into the single-sample output, as the average over all samples of
    // the covered ones (a sample is covered when its depth is below 1: the uncovered samples of the
    // colour were never written), the covered fraction into the coverage's red channel, and each
    // pixel's farthest sample depth into `farthestDepth`.
    void resolve(const ForwardResolveParams& params);
    // The maximum depth resolve, by programs of ours (devices need not offer it as a resolve
    // mode): the farthest sample depths `resolve` wrote are drawn into the single-sample depth. A
    // pixel with any sample uncovered then reads 1, so the sky pass fills the background there.
    void resolve_depth(const ForwardResolveParams& params, RenderTexture* depthOutput);

private:
    // The batches' draws, without the depth clear before them or the barrier after them.
    void draw_batches(const ForwardParams& params);

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    // The batches' pipelines by how they read the material records (kStorageMaterials, then
    // kUniformMaterials) and by set: the full programs, the same for 4-sample targets, then the
    // programs for materials without textures, single-sample and 4-sample.
    // The graded sets (ForwardParams::graded) follow: single-sample, uniform materials, with
    // textured then untextured programs, made by the first frame that draws them.
    static constexpr uint32_t kStorageMaterials = 0, kUniformMaterials = 1, kForwardSets = 4, kGradedSet = 4;
    // The sets of the kind the device draws with as a rule are made at reload: uniform reads
    // where its uniform bindings cover kUniformMaterialBytes (mUniformMaterials), else storage
    // reads. The storage sets beside uniform ones are made on the first frame that needs them
    // (a table beyond the block), so that setting a device up compiles no program it may never use.
    GraphicsPipeline* const* pipeline_set(uint32_t materials, uint32_t set);
    // Batch `k`'s pipeline of a set, its fragment program made for `features`.
    GraphicsPipeline* make_pipeline(uint32_t materials, uint32_t set, uint32_t k, const ForwardFeatures& features);
    // The pipeline of batch `k` of the set for `features`: the general set's for the general
    // features, an empty batch (it draws nothing) or a full cache, else one made for the features on
    // the first draw that needs it (compiled then) and kept to the next reload or release.
    GraphicsPipeline* specialised(GraphicsPipeline* const* general, uint32_t materials, uint32_t set,
                                  const ForwardFeatures& features, uint32_t k, bool empty);
    bool mUniformMaterials = false;
    uint32_t mGradedFormat = uint32_t(ETextureFormat::Undefined);
    GraphicsPipeline* mPipelines[2][kForwardSets + 2][kForwardBatchCount] = {};
    SpecialisedPipelines<kForwardBatchCount> mSpecialised;  // keyed by materials and set
    ComputeShader* mResolvePipeline = nullptr;
    GraphicsPipeline* mDepthCopyPipeline = nullptr;
    // The surface-word batches (without, with a texture read) and the shading (keyed by
    // kShadeGraded and kShadeTextureRead; with features specialised by the same key), made by
    // the first frame that draws them.
    static constexpr uint32_t kShadeGraded = 1, kShadeTextureRead = 2;
    GraphicsPipeline* mSurfaceWordsPipelines[2][kForwardBatchCount] = {};
    GraphicsPipeline* mSurfaceShadePipelines[4] = {};
    SpecialisedPipelines<1> mSurfaceShadeSpecialised;
    GraphicsPipeline* surface_shade_pipeline(uint32_t key, const ForwardFeatures& features);
    // The shading's key for the parameters' words and grading.
    static uint32_t shade_key(const ForwardParams& params);
    // Whether the parameters name exactly the word targets their scene's views have.
    bool surface_words_complete(const ForwardParams& params) const;
    // Binds what the forward programs read (the batches' and the shading's shared bindings).
    void bind_forward(GraphicsPipeline* pipe, const ForwardParams& params);
};

}  // namespace qel
