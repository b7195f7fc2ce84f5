// RenderPipeline: records, for one camera, every GPU pass that turns the rendering scene into the
// final colour image in "ColorRT", then submits and waits. It owns the passes, chooses their
// order by the render mode, takes every temporary texture and buffer from the renderer's
// TransientPool (given back within the call) and fills the 48-byte "_GlobalCB" every pass binds.
//
// Forward: classification, forward draws, sky, overlays, post-processing (with MSAA the draws are
// multisampled, resolved, and merged with the separately drawn sky by coverage; where a light
// casts shadows or the scene is dense on the view, over materials of at most one texture each,
// single-sample draws write surface words and one full-screen draw shades them and draws the
// sky: set_surface_shading); record_span
// records several single-sample Forward views of one or more scene states phase by phase. FastPathTracer:
// classification, visibility, sky, trace, denoising (with the camera's denoise flag), shading,
// overlays, post-processing (an MSAA camera renders single-sample). RefPathTracer: trace (colour,
// G-buffer, depth and coverage), sky into a background, denoising (with the flag), overlays with
// the background merged by coverage, post-processing. Debug: the debug view pass. The two
// path-tracing modes fall back to Forward when the scene has no instance records. Denoising runs
// the library on the host between two submissions of the frame (denoise); without the library
// the flag changes nothing.
//
// The passes are in renderer/passes/; render_pipeline.cpp records the mode sequences,
// render_spans.cpp the spans of record_span, and render_pipeline_frame.h holds the frame state
// the two share.
#pragma once

#include <cstdint>
#include <optional>

#include "core/allocator.h"
#include "renderer/passes/classification.h"
#include "renderer/passes/composite.h"
#include "renderer/passes/debug_view.h"
#include "renderer/passes/denoiser.h"
#include "renderer/passes/fast_path_tracer.h"
#include "renderer/passes/forward.h"
#include "renderer/passes/light_field.h"
#include "renderer/passes/post_process.h"
#include "renderer/passes/ref_path_tracer.h"
#include "renderer/passes/scene_bindings.h"
#include "renderer/passes/sky.h"
#include "renderer/passes/splats.h"
#include "renderer/passes/visibility.h"
#include "renderer/scene_geometry.h"

namespace qel {

class CameraSet;

enum class ERenderMode : uint32_t { Forward = 0, FastPathTracer = 1, RefPathTracer = 2, Debug = 3, Count = 4 };

enum class EDebugView : uint32_t {
    Meshlet = 0,
    Triangle = 1,
    UVChecker = 2,
    Albedo = 3,
    Alpha = 4,
    Cutoff = 5,
    GeoNormalWS = 6,
    InvGeoNormalWS = 7,
    GeoTangentWS = 8,
    NormalWS = 9,
    NormalTS = 10,
    AO = 11,
    Roughness = 12,
    Metalness = 13,
    VertexColor = 14,
    // 15: the overdraw view, without an enumerator
    Count = 16,
};

struct RenderPipelineDesc {
    GraphicsDevice* device;
    RenderResources* resources;
    uint32_t width;
    uint32_t height;
    uint32_t renderTargetFormat;  // the ETextureFormat of "ColorRT"
};

struct FrameParams {
    CommandQueue* commandQueue;
    CommandBuffer* commandBuffer;  // reset, closed and submitted by render (not by record)
    uint32_t renderMode;           // ERenderMode
    uint32_t debugView;            // EDebugView
    uint32_t frameSettings;
    int32_t envMapIndex;           // -1 for none
    RenderingScene* scene;
    RenderResources* resources;
    int32_t cameraIndex;           // -1: the main camera
    TransientPool* transientPool;
};

// The "_GlobalCB" record, 48 bytes, little-endian.
struct GlobalConstants {
    uint32_t cameraSlot;     // the camera's slot in "_CameraBuffer" (the scene camera count for the main one)
    uint32_t lightCount;
    uint32_t entityCount;
    uint32_t instanceCount;
    uint32_t frameSettings;
    uint32_t debugView;
    int32_t envMapIndex;
    uint32_t reserved;       // 0
    float width;             // the pipeline's maximum viewport, not the camera's
    float height;
    float invWidth;
    float invHeight;
};
static_assert(sizeof(GlobalConstants) == 48, "GlobalConstants is the 48-byte \"_GlobalCB\" record");

// The constants of one frame: every field cleared, then filled from the frame, the scene counts and
// the maximum viewport.
GlobalConstants make_global_constants(const FrameParams& frame, const SceneBindings& scene, uint32_t cameraCount,
                                      uint32_t maxWidth, uint32_t maxHeight);

// The multisample count of the geometry targets an anti-aliasing mode asks for (a sample code: 0
// is one sample): MSAA 2x, 4x and 8x ask for 2, 4 and 8 samples, every other mode for one.
ESampleCount geometry_sample_count(EAntiAliasing mode);
// The count the geometry targets are made with: every Vulkan device supports 1 and 4 samples for
// colour and depth targets, so 2 and 8 render with 4 (the nearest count that still multisamples).
ESampleCount supported_sample_count(ESampleCount wanted);

class RenderPipeline {
public:
    explicit RenderPipeline(Allocator& allocator);
    ~RenderPipeline() = default;
    RenderPipeline(const RenderPipeline&) = delete;
    RenderPipeline& operator=(const RenderPipeline&) = delete;

    // Keeps the device and maximum size, sets up every pass; true whatever the passes report.
    bool setup(const RenderPipelineDesc& desc, const char* resourcesPath);
    // The post-processing lookup textures, once after setup.
    void upload_resources(CommandQueue* queue, CommandBuffer* cmdb);
    // Stores the new maximum; nothing is re-created.
    void resize(uint32_t width, uint32_t height);
    void release();
    // One camera's image into `colorTarget`. False, with nothing recorded, for a camera larger than
    // the maximum or without a width or height, and (reported) when the transient pool cannot supply
    // a target: the frame then records nothing more and is submitted as it stands.
    bool render(const FrameParams& frame, RenderTexture* colorTarget);
    // The same with the scene's GPU objects given (render passes scene_bindings of frame.scene);
    // the camera still comes from frame.scene's camera set.
    bool render(const FrameParams& frame, const SceneBindings& scene, RenderTexture* colorTarget);
    // The same image recorded into frame.commandBuffer, which the caller has begun and closes,
    // submits and waits for itself (what it recorded before runs first). The bytes the frame
    // hands over at record time (the "_GlobalCB" constants, the light-field properties) are
    // captured then into the command buffer's upload ring, so several images may be recorded
    // into one command buffer before it is submitted. A path-tracing camera with denoising
    // still submits and waits mid-frame (the denoiser runs on the host between its two halves,
    // so the CPU is needed there) and begins the buffer again; the images recorded before it
    // run in that submission.
    bool record(const FrameParams& frame, RenderTexture* colorTarget);

    // The most views one state of record_span takes (span_views in all when the span holds
    // several states).
    static constexpr uint32_t kMaxViewGroup = 4;
    // The most views record_span ever takes at once (the size of its tables).
    static constexpr uint32_t kMaxSpanViews = 32;
    // The views a span over several states may take at any maximum viewport.
    static constexpr uint32_t kMinSpanViews = 8;
    // A span ends with a wait until the device has drawn all its views, whatever their size, and
    // each view of it holds depth and output targets of the maximum viewport (and a forward
    // colour target where it is not drawn graded), 8 to 12 bytes a pixel (32 more for the surface
    // words of a view shaded once a pixel): small views share a span of more views, up to as
    // many pixels as 8 views of 320 x 240 hold (about 7.4 MB of targets, 27 MB with surface
    // words), so views of that size or larger keep spans of kMinSpanViews.
    static constexpr uint64_t kSpanPixels = 8ull * 320 * 240;
    // The draw records and culled indices of a span grow with its views (a MeshletDraw record and
    // room for 192 indices for every instance record, bound per group of classified_views
    // views): beyond kMinSpanViews views, a span keeps them within these bytes.
    static constexpr uint64_t kSpanDrawBytes = 64ull << 20;
    // The most views record_span takes over several states of a scene of `instanceCount`
    // instance records at the current maximum viewport: kMinSpanViews to kMaxSpanViews.
    uint32_t span_views(uint32_t instanceCount) const;
    // The views one classification takes: kMaxClassifiedViews, fewer where the buffers of its
    // views would pass what one buffer holds (max_meshlet_buffer_bytes: their draw records and,
    // `culled`, their culled indices, each one buffer written through its address) or where
    // their classification buffer would pass one storage binding of the device (it is bound
    // whole); at least 1 (a scene whose one view passes the binding is refused at load,
    // SceneGeometry::over_limit). The views of a frame are classified in as many such groups as
    // they need, each with buffers of its own: time grows with the views, never by a fallback.
    uint32_t classified_views(uint32_t instanceCount, bool culled) const;
    // The most bytes one draw buffer or culled index buffer of classified views takes: the
    // device's largest allocation, at most 4 GiB (the programs index the buffers by 32-bit words
    // and the draws by 32-bit indices). A view whose culled indices alone pass it draws unculled
    // (the same images; about 5.6 million instance records on a device of 4 GiB allocations,
    // 2.8 million on lavapipe's 2 GiB).
    uint64_t max_meshlet_buffer_bytes() const;
    // A span over several states of a scene with dynamic meshes copies the scene's vertex and
    // index arrays once and the window of them that holds the dynamic meshes once per state
    // (SceneGeometry::dynamic_window): each copy stays within these bytes.
    static constexpr uint64_t kSpanGeometryBytes = 64ull << 20;
    // Where a light casts shadows over a scene with dynamic meshes, each state of a span but the
    // last traces copies of the dynamic BLASes of its own (AccelerationStructureSet copy sets,
    // made on first use and kept with the scene's structures): together they stay within these
    // bytes.
    static constexpr uint64_t kSpanBlasBytes = 64ull << 20;
    // The most states a span over several states of `scene` takes: kMaxSpanViews without dynamic
    // meshes, else as many as its copies of the vertex and index arrays hold within
    // kSpanGeometryBytes each and within one storage binding of the device (0 when not even one
    // fits), and where a light casts shadows at most one more than the copy sets of the dynamic
    // BLASes kSpanBlasBytes holds.
    uint32_t span_states(RenderingScene& scene) const;
    // Triangle culling pays where the scene's triangles are dense on the view's pixels: the test
    // of every triangle of the kept meshlets costs about what drawing a triangle costs the CPU
    // device's vertex and setup work, and the share of triangles it removes grows as triangles
    // shrink below a pixel. Measured on lavapipe: at 4.1 triangles of the scene a pixel (S1) the
    // culled draws took 0.85x to 0.92x the CPU per image, at 1.9 (S2) 1.13x; below this many the
    // forward draws stay unculled (the same images either way).
    static constexpr uint32_t kCullTrianglesPerPixel = 3;
    // The most bytes of culled indices one classification of the forward draws of views of up
    // to `pixels` pixels takes here (max_meshlet_buffer_bytes): 0, no culling, where the scene
    // has fewer than kCullTrianglesPerPixel triangles a pixel.
    uint64_t max_culled_bytes(const SceneBindings& scene, uint64_t pixels) const;
    // Whether record_span takes the frame: a scene camera (not the main one) with pixels, within
    // the maximum viewport and one sample per pixel, drawn in Forward mode over a scene with
    // instance records.
    bool records_in_views(const FrameParams& frame) const;
    // Whether a single-sample Forward image of `camera` over `scene` is drawn graded straight into
    // its output (ForwardParams::graded), with no forward target and no grading draw: the
    // camera's grading reads only each pixel's own colour (no distortion table, no chromatic
    // aberration, no 3D lookup table, no FXAA or SMAA), no overlay is merged into the image, and
    // the forward pass has graded programs for the scene's materials. The output's bytes are
    // those of the grading draw (within one level where that draw's read blends neighbours at a
    // weight of a rounding error).
    bool grades_in_forward(const GPUCamera& camera, const SceneBindings& scene) const;
    // Whether single-sample Forward views the forward pass shades_surfaces (materials naming at
    // most one texture each, and a light casting shadows or a scene dense on the view's pixels)
    // are drawn as surface words and then shaded once a pixel (on from setup). Off, they are drawn
    // as every other view: the same bytes, each fragment drawn shaded and its shadow rays traced.
    // For the tests and benchmarks that compare the two.
    void set_surface_shading(bool on) { mSurfaceShading = on; }
    // Whether the views of several scene states (environments) may share one span over the
    // frame's scene: nothing a view reads after the span's last state was prepared may depend on
    // the state but the camera records, what classification reads (the rigid poses), the
    // vertices and meshlet indices of dynamic meshes and the acceleration structures (the
    // top-level one and the dynamic meshes' bottom-level ones; record_span gives each state a
    // copy of its own of each). So the scene has no splats or voxel light field (the overlays
    // read per-state records after the renderings), and where it has dynamic meshes span_states
    // is at least 2.
    bool records_across_states(const FrameParams& frame) const;
    // Called once for every view of record_span, in span order, after the view's image is in
    // `image` (or with `recorded` false when the view has none: refused). `image` is the view's
    // output, of the colour target's format and size: the colour target itself for the last view,
    // one of the pipeline's span targets for the others, which the next span rewrites; the
    // commands recorded in the call run after the image is written and read it as they would
    // read the colour target.
    using ViewRecorded = void (*)(void* user, uint32_t view, bool recorded, RenderTexture* image);
    // Called by record_span for each state in turn before its views are recorded: the caller
    // records the state's PreRender work and fills frames[0 .. viewCounts[state]) with its views;
    // false leaves the state's views out (nothing recorded for them, `recorded` not called). A
    // state after the first begins with a barrier that orders it after everything recorded before
    // (cmdb_barrier_all): its work rewrites what the copies of the previous states read.
    using StatePrepare = bool (*)(void* user, uint32_t state, FrameParams* frames);
    // The views of `stateCount` scene states (viewCounts[s] views of state s, kMaxSpanViews in
    // all; a caller keeps spans over several states within span_views of the scene), each the
    // image record would make of it, recorded phase by phase into the frames'
    // command buffer: for each state in turn prepare and copies of what its views' classification
    // reads; then every view's classification at once (ClassificationParams::viewCount, in
    // dispatches of classified_views views at most); then every
    // view's forward draws and sky into targets of its own with no barrier between the views'
    // renderings, one barrier, then every view's overlays, the post-processing of every view into
    // an output of its own (`colorTarget` for the last) with no barrier between the gradings, one
    // barrier, then recorded(user, view, true, output) view by view (numbered across the span).
    // The frames differ only in their camera, state and environment map (every frame names one,
    // or none; each view's forward draws and sky see its own): mode, settings, debug view, scene,
    // resources, pool, queue and command buffer are the same, every frame passes
    // records_in_views and, with several states, records_across_states. With several states
    // each view reads a copy of its camera's record taken right after its state was prepared
    // (the next state rewrites the scene's camera records), its classification reads copies of
    // its state's instance and entity records taken then too, and where a light casts shadows each
    // state but the last traces a top-level structure of its own, built from the scene's
    // instance records as its state left them (the next state rebuilds the scene's, which the
    // last state's views read; the bottom-level structures of rigid meshes are shared, those of
    // dynamic meshes are a copy set of the state's own, copied right after it was prepared).
    // Over a scene with dynamic meshes (at most span_states states) the views read the
    // scene's vertex and index arrays from a copy taken at the first state and the window that
    // holds the dynamic meshes from a copy of their own state's, taken right after it was
    // prepared (after its deformation passes). A frame that breaks this refuses every view
    // (reported) before any rendering is recorded. False when a view has no image.
    bool record_span(uint32_t stateCount, const uint32_t* viewCounts, RenderTexture* colorTarget, StatePrepare prepare,
                     ViewRecorded recorded, void* user);

    uint32_t max_width() const { return mMaxWidth; }
    uint32_t max_height() const { return mMaxHeight; }
    const PostProcessPass& post_process_pass() const { return mPostProcessPass; }
    const DenoiserPass& denoiser_pass() const { return mDenoiserPass; }
    DenoiserPass& denoiser_pass() { return mDenoiserPass; }
    const FastPathTracerPass& fast_path_tracer_pass() const { return mFastPathTracerPass; }
    const RefPathTracerPass& ref_path_tracer_pass() const { return mRefPathTracerPass; }

private:
    struct Frame;  // one render call's state
    struct ViewTargets;  // the targets and draw records of the views of forward_views
    bool run(const FrameParams& frame, const SceneBindings& scene, RenderTexture* colorTarget, bool ownSubmission);
    bool render_forward(Frame& f);
    // Every view's depth target, and the draw records and classification of all the views in one
    // (the first step of forward_views; a dispatch for each classified_views views, each with
    // draw records and, by max_culled_bytes, culled indices of its own: the forward draws take
    // only the triangles that may draw a pixel). View v reads its camera record at views[v]'s
    // camera slot (every view's camera buffer is views[0]'s) and, with `states` (in span order: never
    // decreasing, one more at most from view to view), the instance and entity records of state
    // states[v] in the copies `instances` and `entities` (else the scene's). One view takes its
    // targets from the transient pool, the views of a span the pipeline's span targets.
    // With `copies`, the dynamic meshes' records of view v read state states[v]'s copy of their
    // geometry in the views' vertex and index buffers (record_span).
    bool classify_views(ViewTargets& targets, Frame* const* views, uint32_t count, const uint32_t* states = nullptr,
                        GraphicsBuffer* instances = nullptr, GraphicsBuffer* entities = nullptr,
                        const DynamicGeometryCopies* copies = nullptr);
    // Over a scene with dynamic meshes (SceneGeometry::dynamic_window not empty), the copies of
    // its vertex and index arrays the views of a span over `stateCount` states read: made with
    // room for each state's window after the whole arrays, which are copied in (recorded);
    // `window` and `copies` say where. True with nothing made for a scene without dynamic meshes;
    // false (reported where the pool does not) when they cannot be made.
    bool span_geometry(ViewTargets& targets, const FrameParams& frame, const SceneBindings& scene, uint32_t stateCount,
                       SceneGeometry::Window& window, DynamicGeometryCopies& copies) const;
    // The single-sample Forward sequence of `count` views phase by phase, their targets and
    // classification done (classify_views); with `recorded` null, one view's.
    bool forward_views(Frame* const* views, uint32_t count, ViewTargets& targets, ViewRecorded recorded, void* user);
    // The frame's camera, or null when it does not fit the maximum viewport or has no pixels
    // (reported).
    const GPUCamera* frame_camera(const FrameParams& frame) const;
    // The scene buffers that do not exist replaced by the zero-filled fallback in `scene`, the
    // frame's camera slot put there; the frame constants.
    GlobalConstants bind_constants(const FrameParams& frame, SceneBindings& scene) const;
    // The same, and the frame constants uploaded into "_GlobalCB" (recorded); they are returned.
    GlobalConstants upload_constants(const FrameParams& frame, SceneBindings& scene) const;
    bool render_fast_path_tracer(Frame& f);
    bool render_ref_path_tracer(Frame& f);
    bool render_overlays(Frame& f, RenderTexture* color, RenderTexture* depth, RenderTexture* coverage,
                         RenderTexture* background);
    // Denoises the colour target in place when the denoiser is ready and its buffer can hold the
    // camera's images (DenoiserPass::reserve, which warns once per camera when not): with `background`, the sky
    // the overlays' merge adds by the uncovered part (the reference path tracer's input, a
    // premultiplied colour), else the colour holds the sky (the fast path tracer's); see
    // EDenoiseInput. Submits and waits in the middle of the frame (recording starts again after
    // it).
    void denoise(Frame& f, RenderTexture* color, RenderTexture* gbuffer, RenderTexture* background);
    // The forward geometry multisampled, resolved into `color` and `depth`, with the sky drawn
    // apart and merged by coverage.
    bool render_forward_multisampled(Frame& f, ESampleCount samples, const MeshletDrawBuffers& draws,
                                     RenderTexture* color, RenderTexture* depth);
    // The camera's geometry sample count, warning once per pipeline for each count that falls back.
    ESampleCount frame_sample_count(const GPUCamera& camera);

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    uint32_t mMaxWidth = 0;
    uint32_t mMaxHeight = 0;
    uint32_t mOutputFormat = 0;  // the ETextureFormat of "ColorRT"
    ClassificationPass mClassificationPass;
    SkyPass mSkyPass;
    ForwardPass mForwardPass;
    VisibilityPass mVisibilityPass;
    FastPathTracerPass mFastPathTracerPass;
    RefPathTracerPass mRefPathTracerPass;
    DebugViewPass mDebugViewPass;
    GaussianSplatPass mGaussianSplatPass;
    PostProcessPass mPostProcessPass;
    LightFieldPass mLightFieldPass;
    LightFieldCompositePass mLightFieldCompositePass;
    DenoiserPass mDenoiserPass;
    // Zero-filled, bound in place of a scene buffer that does not exist (no lights, no
    // environment maps): a draw never sees an unwritten descriptor.
    GraphicsBuffer* mFallbackBuffer = nullptr;
    // "SpanCamBuff": kMaxSpanViews camera records, the copies the views of a span over several
    // states read (record_span).
    GraphicsBuffer* mSpanCameras = nullptr;
    // The targets of the views of a span (a span may hold more views than the transient pool
    // keeps targets of one description): view k's depth, its output (a span's last view writes
    // the colour target instead) and, where it is not drawn graded, its forward colour target. Made on first use at the transient pool's size and kept; made again
    // when the pool's size changes.
    struct SpanTargets {
        RenderTexture* depth;
        RenderTexture* output;
        RenderTexture* color;
        RenderTexture* words[kMaxSurfaceWordTargets];  // its surface words, where the view is drawn as them
    };
    SpanTargets mSpanTargets[kMaxSpanViews] = {};
    uint32_t mSpanTargetWidth = 0;
    uint32_t mSpanTargetHeight = 0;
    // The span target in `slot`, made first when missing (of the pool's size, `format`, a storage
    // image with `uav`); null, reported, when it cannot be made.
    RenderTexture* span_target(RenderTexture*& slot, const TransientPool& pool, ETextureFormat format, bool uav);
    void release_span_targets();
    // The top-level structures the states of a span over several states trace where a light
    // casts shadows (one per state in span order; the last state traces the scene's),
    // each of mSpanTlasInstances instance records, made on first use and again when the scene's
    // instance count changes.
    TLAS* mSpanTlases[kMaxSpanViews] = {};
    uint32_t mSpanTlasInstances = 0;
    // The span slot's top-level structure for a scene of `instances` instance records; null when
    // it cannot be made (reported by the backend).
    TLAS* span_tlas(uint32_t slot, uint32_t instances);
    void release_span_tlases();
    bool mSurfaceShading = true;
    uint32_t mSampleFallbackWarned = 0;  // one bit per sample code already warned about
    // The fast path tracer's single-sample fallback for MSAA cameras is reported once.
    bool mFastPathTracerMsaaWarned = false;
};

}  // namespace qel
