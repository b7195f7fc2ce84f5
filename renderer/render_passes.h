// The render pipeline's passes. A pass is made from an Allocator (no GPU object); setup keeps the
// device and creates its pipelines (through reload) and fixed resources; reload re-creates the
// pipelines from the ShaderLibrary by their fixed indices; release destroys what the pass made;
// record only records into the command buffer it is given. Render textures have the maximum
// viewport size and passes work in the top-left region of the camera's size.
//
// What every pass binds from the scene is gathered once per frame into a SceneBindings record
// (scene_bindings), so that the passes never walk the scene themselves.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gpu/gpu_types.h"
#include "gpu/pipeline_desc.h"
#include "gpu/transient_pool.h"
#include "renderer/denoise_library.h"
#include "renderer/gpu_camera.h"
#include "renderer/meshlet_draws.h"

namespace qel {

class RenderingScene;
class RenderResources;
struct TLAS;

// The scene's GPU objects as the passes bind them. A buffer the scene does not have is null; the
// pipeline puts its zero-filled fallback in its place before any pass sees the record. The tables
// are the texture manager's bindless lists with their counts.
struct SceneBindings {
    // The frame's camera slot in "_CameraBuffer" (the frame constants' cameraSlot): the passes push
    // it to the programs that index the camera buffer per invocation (push_with_camera_slot).
    uint32_t cameraSlot = 0;
    // The frame's environment map (the frame constants' envMapIndex; negative: none): the sky and
    // forward programs read it from their push constants beside the camera slot (kEnvMapPushWord),
    // so that the views of a span, which share one "_GlobalCB", may each see their own.
    int32_t envMapIndex = -1;
    // No material record of the scene names a texture: the forward pass may then draw with its
    // programs that pass no texture coordinates or tangent (kForwardUntexturedPrograms).
    bool untexturedMaterials = false;
    // No material record names more than one texture: each fragment's material decode reads at
    // most one texture, which the surface words can hold (ForwardPass::shades_surfaces).
    bool singleTextureMaterials = false;
    // "_MaterialBuffer" holds at most kUniformMaterialRecords records: the forward pass may read
    // it as a uniform block (kForwardUniformMaterialPrograms) where the device allows.
    bool uniformMaterials = false;
    uint32_t instanceCount = 0;
    uint32_t batchInstances[kMeshletDrawBatches] = {};  // instance records of each draw batch
    uint32_t entityCount = 0;
    uint32_t lightCount = 0;
    // Bit 1 << type of every light type among the light records, and whether one of them casts
    // shadows: the forward pass draws with programs made without the rest (ForwardFeatures). The
    // defaults claim every type and shadows.
    uint32_t lightTypes = 0xFFFFFFFFu;
    bool shadowLights = true;
    uint32_t envMapCount = 0;
    GraphicsBuffer* cameras = nullptr;    // "_CameraBuffer"
    GraphicsBuffer* vertices = nullptr;   // "_VertexBuffer"
    GraphicsBuffer* meshlets = nullptr;   // "_MeshletBuffer"
    GraphicsBuffer* meshletBounds = nullptr;  // "_MeshletBoundsBuffer"
    GraphicsBuffer* instances = nullptr;  // "_InstanceBuffer"
    GraphicsBuffer* entities = nullptr;   // "_EntityBuffer"
    GraphicsBuffer* materials = nullptr;  // "_MaterialBuffer"
    GraphicsBuffer* lights = nullptr;     // "_LightBuffer"
    GraphicsBuffer* envMaps = nullptr;    // "_EnvMapDataBuffer"
    GraphicsBuffer* envCdfs = nullptr;    // "_EnvMapCDFBuffer": the texture manager's environment CDFs
    TLAS* tlas = nullptr;                 // "_RTAS": only with instances
    uint32_t splatCount = 0;
    GraphicsBuffer* splats = nullptr;       // "_SplatDataBuffer": only with splats
    GraphicsBuffer* splatChunks = nullptr;  // "_ChunkDataBuffer": only with splats
    // The voxel light field while it is enabled (else all null): its 176-byte block (renderer/
    // light_field.h), "_LightFieldOctree" and "_VoxelLightFieldData".
    const void* lightFieldProperties = nullptr;
    GraphicsBuffer* lightFieldNodes = nullptr;
    GraphicsBuffer* lightFieldVoxels = nullptr;
    Texture** textures2D = nullptr;
    uint32_t textures2DCount = 0;
    Texture** textures3D = nullptr;
    uint32_t textures3DCount = 0;
    Texture** texturesCube = nullptr;
    uint32_t texturesCubeCount = 0;
    Sampler** samplers = nullptr;
    uint32_t samplersCount = 0;
};

// Push constants of a program that reads the frame's camera slot: the pass's own `size` leading
// bytes, zeros, and the slot in the last word (kCameraSlotPushWord; "cameraSlot" at byte 60 of the
// programs' push block). Pushed as one 64-byte range, so every push to such a program goes through
// these. A block reaching into the slot's word is refused with a report and nothing is pushed.
inline constexpr uint32_t kCameraSlotPushWord = 15;
// The word before the camera slot of the sky and forward programs' push constants: the frame's
// environment map (SceneBindings::envMapIndex as a two's-complement word; "QEL_FRAME_ENV_MAP_INDEX"
// in the programs). Those programs push no leading words of their own.
inline constexpr uint32_t kEnvMapPushWord = 14;
void push_with_camera_slot(CommandBuffer* cmdb, ComputeShader* pipe, uint32_t cameraSlot, const void* data = nullptr,
                           uint32_t size = 0);
void push_with_camera_slot(CommandBuffer* cmdb, GraphicsPipeline* pipe, uint32_t cameraSlot,
                           const void* data = nullptr, uint32_t size = 0);
void push_with_camera_slot(CommandBuffer* cmdb, RTPipeline* pipe, uint32_t cameraSlot, const void* data = nullptr,
                           uint32_t size = 0);

// The scene's counts, buffers and tables (the one place that reads the RenderingScene).
SceneBindings scene_bindings(RenderingScene& scene);

// The meshlet draws of a frame over the scene's vertex and meshlet buffers: batch after batch in
// the draw buffer, each batch given room for all its instance records.
MeshletDrawBuffers meshlet_draw_buffers(const SceneBindings& scene, GraphicsBuffer* draws, GraphicsBuffer* counts);

// ---- Classification (library indices 26 to 29) ----

// One view, or `viewCount` views at once in the same dispatches (up to kMaxClassifiedViews, the
// camera table of the programs' push constants):
// view v reads camera record viewCameras[v] of scene->cameras and the instance and entity records
// of state viewStates[v] (records from s x instanceCount of scene->instances and s x entityCount
// of scene->entities: copies the caller took of several states of the scene), and writes its
// draw records and counts as meshlet_draw_buffers lays out view v (draws from record v x
// instanceCount of draws->draws, counts from count 4 v of draws->counts, which are that large).
// Without viewCameras the one view reads scene->cameraSlot; without viewStates every view reads
// state 0 (the scene's own records). The states are stored as stateBase plus 4 bits a view.
// With draws->culledIndices (and not oneBatch) the triangles of the kept meshlets are culled too
// (meshlet_draws.h): those outside the view, those facing away in the single-sided batches and,
// for single-sample views on a device that samples a pixel at its centre, those that cover no
// pixel centre; the tests allow for float differences and the device's sub-pixel snapping.
// With `dynamicCopies` (a span over several states of a scene with dynamic meshes) the records of
// the dynamic-mesh entities read their meshlet indices and vertices from their state's copy in
// scene->meshlets and scene->vertices (DynamicGeometryCopies); their draw records index there.
inline constexpr uint32_t kMaxClassifiedViews = 8;
inline constexpr uint32_t kClassifiedStateSpan = 16;  // viewStates[v] - stateBase below it
// Where the copies of the window of the scene's vertex and index arrays that holds every dynamic
// mesh sit, state after state, in buffers that begin with a copy of the whole arrays: state s's
// copy of the index window from index indexBase + s x indexStride past the window's first index,
// its vertices likewise. The copies keep the scene's vertex numbering in their indices.
struct DynamicGeometryCopies {
    uint32_t indexBase = 0;
    uint32_t indexStride = 0;  // the window's indices
    uint32_t vertexBase = 0;
    uint32_t vertexStride = 0;  // the window's vertices
    // How far past the scene's own window state s's copy begins, in indices and in vertices.
    uint64_t index_shift(uint32_t s) const { return indexBase + uint64_t(s) * indexStride; }
    uint64_t vertex_shift(uint32_t s) const { return vertexBase + uint64_t(s) * vertexStride; }
};
struct ClassificationParams {
    const SceneBindings* scene;
    RenderResources* resources;
    TransientPool* pool;
    CommandBuffer* commandBuffer;
    const MeshletDrawBuffers* draws;  // the draw records and counts it writes (view 0's)
    // Every record in batch 0 and none left out for facing away (draws that show back faces).
    bool oneBatch = false;
    uint32_t viewCount = 1;
    const uint32_t* viewCameras = nullptr;
    const uint32_t* viewStates = nullptr;  // each from stateBase to stateBase + kClassifiedStateSpan - 1
    uint32_t stateBase = 0;
    const DynamicGeometryCopies* dynamicCopies = nullptr;
    ESampleCount samples = ESampleCount::X1;  // the views' targets': the coverage test is single-sample only
};

// Instance records are classified in groups of 32; the classification buffer holds one 16-byte
// entry for the totals, one per group, then each record's kept batch (one word, 4 an entry), each
// group's count of surviving triangles (one word, 4 an entry) and each record's survivor mask
// (two words, 2 an entry), a region of that size for each view.
inline constexpr uint32_t kClassificationGroupSize = 32;
inline uint64_t classification_buffer_size(uint32_t instanceCount) {
    const uint64_t groups = (uint64_t(instanceCount) + kClassificationGroupSize - 1) / kClassificationGroupSize;
    return 16u * (1u + groups + (uint64_t(instanceCount) + 3u) / 4u + (groups + 3u) / 4u +
                  (uint64_t(instanceCount) + 1u) / 2u);
}

class ClassificationPass {
public:
    explicit ClassificationPass(Allocator& allocator) : mAllocator(&allocator) {}
    void setup(GraphicsDevice* device);
    void reload();
    void release();
    // Nothing without instance records. False, reported, when the pool has no classification buffer
    // to give, the views are not 1 to kMaxClassifiedViews with both tables or a state lies outside
    // the base's range: nothing is recorded
    // then and the caller stops the frame.
    bool record(const ClassificationParams& params);

private:
    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    ComputeShader* mInitPipeline = nullptr;
    ComputeShader* mClassifyPipeline = nullptr;
    ComputeShader* mArgumentsPipeline = nullptr;
    ComputeShader* mScatterPipeline = nullptr;
    RasterLimits mRasterLimits;
    // Bound as the culled index buffer when no triangle is culled (the scatter declares it).
    GraphicsBuffer* mNoCulledIndices = nullptr;
};

// ---- Sky (library indices 24, 25) ----

// ---- Programs made for what a frame uses ----

// What a forward or graded sky draw's programs may leave out, fixed in programs made for it (their
// fragment specialisation constants, in this order): the scene's light count (up to
// kFixedLightCounts) and light types, whether a light casts shadows, whether the frame names an
// environment map, and for the graded programs the camera's noise, vignette and tone mapper. The
// defaults leave nothing out (the general programs, which read all of it from the records).
inline constexpr uint32_t kAnyValue = 0xFFFFFFFFu;
inline constexpr uint32_t kFixedLightCounts = 4;  // counts above it are read from "_GlobalCB"
struct ForwardFeatures {
    uint32_t lightCount = kAnyValue;
    uint32_t lightTypes = kAnyValue;
    bool shadows = true;
    bool environment = true;
    bool noise = true;
    bool vignette = true;
    uint32_t toneMapper = kAnyValue;

    bool operator==(const ForwardFeatures&) const = default;
    bool general() const { return *this == ForwardFeatures{}; }
    // The fragment program's specialisation constants in `desc`.
    void specialise(GraphicsPipelineDesc& desc) const;
};
// The features of drawing `scene` for a frame naming environment map `envMapIndex` (negative:
// none), graded for `gradedCamera` (null: not graded, so the camera's values are left general).
ForwardFeatures forward_features(const SceneBindings& scene, int32_t envMapIndex, const GPUCamera* gradedCamera);

// Pipelines made for the features of the frames drawn, by the caller's key (the set of programs)
// and index within the set: up to kSlots features per cache; beyond them the caller draws with its
// general pipelines. Kept until release, since a recording may still use them.
template <uint32_t kCount>
class SpecialisedPipelines {
public:
    static constexpr uint32_t kSlots = 16;
    // The slot of pipeline `k` of set `key` for `features` (null: the cache is full).
    GraphicsPipeline** slot(uint32_t key, const ForwardFeatures& features, uint32_t k) {
        for (uint32_t i = 0; i < mCount; ++i)
            if (mEntries[i].key == key && mEntries[i].features == features) return &mEntries[i].pipelines[k];
        if (mCount == kSlots) return nullptr;
        mEntries[mCount] = Entry{key, features, {}};
        return &mEntries[mCount++].pipelines[k];
    }
    template <typename Release>
    void release(Release&& destroy) {
        for (uint32_t i = 0; i < mCount; ++i)
            for (GraphicsPipeline*& pipeline : mEntries[i].pipelines) destroy(pipeline);
        mCount = 0;
    }

private:
    struct Entry {
        uint32_t key;
        ForwardFeatures features;
        GraphicsPipeline* pipelines[kCount];
    };
    Entry mEntries[kSlots] = {};
    uint32_t mCount = 0;
};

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

// ---- Forward (library indices 30 to 38) ----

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
    // the colour target (single-sample targets, and a scene the pass shades_surfaces).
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
    // Whether the views of `scene` may be drawn as surface words and shaded once a pixel
    // (ForwardParams::surfaceWords): instance records, materials read as a uniform block that
    // name at most one texture each, and a light that casts shadows. The forward program runs
    // once for every triangle on every 4 x 4 block it touches, and traces the shadow rays of
    // every such run; from the words each pixel's rays are traced once. The same bytes either way.
    bool shades_surfaces(const SceneBindings& scene) const;
    // The surface-word targets of a view of `scene`: 0 where it is not shaded from words; 2
    // without textured materials (position and material, vertex normal and facing: 32 bytes a
    // pixel); 3 with them, the third holding the texture read of the pixel's material decode, made
    // with the fragment's own derivatives (48 bytes a pixel).
    uint32_t surface_word_targets(const SceneBindings& scene) const;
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

// ---- Visibility (library indices 41 to 49) ----

// The primary-surface targets of the fast path tracer: visibility (R32_UInt), first G-buffer
// (RG32_UInt), second G-buffer (R32_UInt) and depth; their layouts are in shaders/include/gbuffer.glsl.
struct VisibilityParams {
    const SceneBindings* scene;
    RenderResources* resources;
    uint32_t width;
    uint32_t height;
    CommandBuffer* commandBuffer;
    const MeshletDrawBuffers* draws;  // written by classification
    RenderTexture* visibility;
    RenderTexture* gbuffer0;
    RenderTexture* gbuffer1;
    RenderTexture* depth;
};

struct VisibilityResolveParams {
    uint32_t width;
    uint32_t height;
    uint32_t sampleCount;  // 2, 4 or 8
    CommandBuffer* commandBuffer;
    RenderTexture* gbuffer0MS;
    RenderTexture* depthMS;
    RenderTexture* gbuffer0Output;
    RenderTexture* coverageOutput;
};

class VisibilityPass {
public:
    explicit VisibilityPass(Allocator& allocator) : mAllocator(&allocator) {}
    bool setup(GraphicsDevice* device);
    void reload();
    void release();
    // Clears the visibility to 0xFFFFFFFF and the depth to 1, then draws the four batches.
    void record(const VisibilityParams& params);
    void resolve(const VisibilityResolveParams& params);

private:
    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    GraphicsPipeline* mBatchPipelines[kForwardBatchCount] = {};
    ComputeShader* mResolvePipeline = nullptr;
};

// ---- Fast path tracer (library indices 10 to 13, 50 to 65) ----

inline constexpr uint32_t kTraceTileSize = 8;
inline constexpr uint32_t kTileDistributionBytes = 144;  // one record per tile
inline constexpr uint32_t kTraceArgumentsBytes = 48;     // four 12-byte dispatch records
inline constexpr uint32_t kMaxTracePasses = 4;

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
// entries of the tile list, whose two halves start at 0 and at the tile count.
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
    ComputeShader* trace_pipeline(uint32_t sampleCode, bool lights) const {
        return sampleCode < 4 ? mTracePipelines[sampleCode][lights ? 0 : 1] : nullptr;
    }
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
    ComputeShader* mTracePipelines[4][2] = {};  // by sample code: with lights, without
    ComputeShader* mInitArgsPipeline = nullptr;
    ComputeShader* mTileClassifyPipelines[2] = {};  // single-sample, multisampled
    ComputeShader* mTileCdfPipelines[4] = {};
    ComputeShader* mSignalPipeline = nullptr;
};

// ---- Post-processing (library indices 85 to 93, 115 with 116) ----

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
// being graded (the pool's size, not the camera's).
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

// ---- Reference path tracer (library indices 67 to 69, 115 with 117) ----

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
    bool setup(GraphicsDevice* device);
    void reload();
    void release();
    // Traces one ray-generation invocation per pixel of the camera, then copies the traced depth
    // into the depth target. False, reported, when the pool has no depth-output texture to give
    // (nothing is recorded then). Needs the scene's TLAS: the pipeline calls it with instances only.
    bool record(const RefPathTracerParams& params);

private:
    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    RTPipeline* mRTPipeline = nullptr;
    GraphicsPipeline* mDepthPipeline = nullptr;
};

// ---- Debug views (library indices 94, 95, 105 to 109, 115 with 116) ----

struct DebugViewParams {
    const SceneBindings* scene;
    RenderResources* resources;
    TransientPool* pool;
    CommandBuffer* commandBuffer;
    uint32_t width;   // the camera's resolution
    uint32_t height;
    RenderTexture* output;  // "ColorRT"
    uint32_t view;          // EDebugView, or kOverdrawView
};

// The view that counts fragments per pixel instead of showing a channel (it has no EDebugView name).
inline constexpr uint32_t kOverdrawView = 15;

// Draws every instance record straight into the output, in instance order, through the meshlet
// draws of the forward pass (classification in its one-batch form: only meshlets outside the view
// are left out): one channel of the surface (any view but
// kOverdrawView, with depth test and no culling), or the overdraw view (front faces counted per
// pixel with atomics, no depth test, so the counts do not depend on draw order; the counts become
// colours in compute and are copied into the output). render/debug_views.md has the encodings.
class DebugViewPass {
public:
    explicit DebugViewPass(Allocator& allocator) : mAllocator(&allocator), mClassification(allocator) {}
    bool setup(GraphicsDevice* device, uint32_t colorFormat, uint32_t depthFormat);
    void reload();
    void release();
    // Clears the output to (0, 0, 0, 1), then draws when the scene has instance records. False,
    // reported, when the pool cannot supply the view's temporary target or buffer: the output then
    // stays cleared.
    bool record(const DebugViewParams& params);

private:
    void release_pipelines();
    bool record_channel(const DebugViewParams& params, const MeshletDrawBuffers& draws);
    bool record_overdraw(const DebugViewParams& params, const MeshletDrawBuffers& draws);

    Allocator* mAllocator;
    // The draw records: every instance record in order, in one batch, culled only by the view.
    ClassificationPass mClassification;
    GraphicsDevice* mDevice = nullptr;
    uint32_t mColorFormat = uint32_t(ETextureFormat::Undefined);
    uint32_t mDepthFormat = uint32_t(ETextureFormat::Undefined);
    GraphicsPipeline* mChannelPipeline = nullptr;
    GraphicsPipeline* mOverdrawPipeline = nullptr;
    GraphicsPipeline* mOverdrawCopyPipeline = nullptr;
    ComputeShader* mOverdrawClearPipeline = nullptr;
    ComputeShader* mOverdrawReducePipeline = nullptr;
    ComputeShader* mOverdrawResolvePipeline = nullptr;
};

// ---- Overlay and background composite (library indices 81, 82) ----

struct CompositeParams {
    uint32_t width;
    uint32_t height;
    bool overlayDrawn;  // false: nothing drew into the overlay target, which is then never read
    CommandBuffer* commandBuffer;
    RenderTexture* colorTarget;
    RenderTexture* overlayTarget;  // premultiplied, front to back: alpha = 1 - transmittance
    RenderTexture* coverage;       // or null
    RenderTexture* background;     // or null (always given with a coverage)
};

// The first 12 bytes of the composite programs' push constants.
struct CompositeConstants {
    uint32_t width;
    uint32_t height;
    uint32_t overlayDrawn;  // 0: the merge leaves the overlay target unread (nothing drew into it)
};
static_assert(sizeof(CompositeConstants) == 12, "CompositeConstants is 12 bytes");

// Merges the overlay (and, with a coverage texture, the separately drawn background) into the
// colour target; render/anti_aliasing.md writes the rule down.
class LightFieldCompositePass {
public:
    explicit LightFieldCompositePass(Allocator& allocator) : mAllocator(&allocator) {}
    bool setup(GraphicsDevice* device);
    void reload();
    void release();
    // With a coverage texture the merge program runs (reading the overlay only when it was drawn);
    // without one, the overlay program runs only when the overlay was drawn; otherwise nothing is
    // recorded.
    void record(const CompositeParams& params);

private:
    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    ComputeShader* mOverlayPipeline = nullptr;
    ComputeShader* mMergePipeline = nullptr;
};
// ---- Denoiser (library indices 83, 84) ----

// What the colour and the G-buffer handed to the denoiser hold (pushed to the to-buffer program,
// render/denoise.comp). The filter sees the image with the sky, and guides weighted by each
// pixel's coverage as its colour is; the colour target takes the filter's change.
enum class EDenoiseInput : uint32_t {
    // The reference path tracer's: the colour premultiplied by coverage, the covered samples'
    // mean surface in the G-buffer with the coverage in the albedo's alpha, the sky apart in the
    // background (merged by the uncovered part later).
    Coverage = 0,
    // The fast path tracer's, between its trace and its shading: one surface or none per pixel,
    // the albedo's alpha is the roughness, the sky is in the colour where no surface shows.
    Surface = 1,
};

struct DenoiseParams {
    CommandQueue* queue;
    CommandBuffer* commandBuffer;
    uint32_t width;  // the camera's resolution
    uint32_t height;
    RenderTexture* colorTarget;    // B10G11R11, denoised where a surface shows
    RenderTexture* gbufferTarget;  // RG32UI: octahedral normal and RGBA8 albedo; both words 0 where no surface
    EDenoiseInput input;
    RenderTexture* background;     // EDenoiseInput::Coverage: the sky (B10G11R11); else null
};

// "_ConvertCB": the camera's resolution and its reciprocal.
struct ConvertConstants {
    float width, height, invWidth, invHeight;
};
static_assert(sizeof(ConvertConstants) == 16, "ConvertConstants is 16 bytes");

// Bytes of "Denoiser Data" for a maximum viewport: four images of three half floats per pixel.
inline uint64_t denoiser_buffer_size(uint32_t maxWidth, uint32_t maxHeight) {
    return uint64_t(maxWidth) * uint64_t(maxHeight) * 24u;
}

// The denoising library over one buffer shared with the device. On a CPU device (whose memory is
// host memory) the library's CPU device reads the mapped buffer; on other devices the vendor picks
// the library's device and the buffer is shared through an exported file descriptor. Without the
// library, the device or the buffer the pass stays off: every call records nothing.
class DenoiserPass {
public:
    explicit DenoiserPass(Allocator& allocator) : mAllocator(&allocator) {}
    ~DenoiserPass();
    DenoiserPass(const DenoiserPass&) = delete;
    DenoiserPass& operator=(const DenoiserPass&) = delete;
    // False, with the reason logged at Warning in "Denoiser" (once per pass), when denoising stays off.
    bool setup(GraphicsDevice* device, uint32_t maxWidth, uint32_t maxHeight);
    bool is_ready() const { return mOidnDevice != nullptr; }
    void reload();
    void release();
    // Colour and G-buffer into the shared buffer's "color", "albedo" and "normal" images: the
    // colour with the sky (EDenoiseInput), the guides weighted by coverage (black where the
    // G-buffer shows no surface).
    void to_buffer(const DenoiseParams& params);
    // Runs the filter (synchronous), configuring its images first when the size changed. False
    // when the library reports an error (logged): the colour target must then be left as traced.
    bool run(const DenoiseParams& params);
    // The filter's change (its "output" less its "color") added to the colour target where the
    // G-buffer shows a surface (elsewhere the target keeps its colour): what to_buffer added, the
    // sky, is taken out again.
    void to_texture(const DenoiseParams& params);

    // How many times the filter's images were set (once per size change).
    uint32_t configuration_count() const { return mConfigurations; }

private:
    bool create_device();
    void warn_once(const char* message);
    // True when the library reports no error since the last call; otherwise logs it.
    bool library_ok(const char* step);
    void drop_library_handles();

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    GraphicsBuffer* mSharedBuffer = nullptr;
    ConstantBuffer* mConvertConstants = nullptr;
    ComputeShader* mToBufferPipeline = nullptr;
    ComputeShader* mToTexturePipeline = nullptr;
    oidn::Device mOidnDevice = nullptr;
    oidn::Filter mOidnFilter = nullptr;
    oidn::Buffer mOidnBuffer = nullptr;
    uint32_t mConfiguredWidth = 0;
    uint32_t mConfiguredHeight = 0;
    uint32_t mConfigurations = 0;
    bool mMapped = false;  // the shared buffer is mapped for the library's CPU device
    bool mReported = false;
};

}  // namespace qel
