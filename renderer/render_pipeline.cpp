#include "renderer/render_pipeline.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/pipeline_compilation.h"
#include "renderer/pipeline_states.h"
#include "renderer/render_pipeline_frame.h"
#include "renderer/render_resources.h"
#include "renderer/rendering_scene.h"

namespace qel {

namespace {

constexpr uint32_t kFallbackBufferSize = 256;  // covers one record of every scene buffer kind

}  // namespace

ESampleCount RenderPipeline::frame_sample_count(const GPUCamera& camera) {
    const ESampleCount wanted = geometry_sample_count(camera.anti_aliasing());
    const ESampleCount used = supported_sample_count(wanted);
    const uint32_t bit = 1u << uint32_t(wanted);
    if (used != wanted && (mSampleFallbackWarned & bit) == 0) {
        mSampleFallbackWarned |= bit;
        QEL_LOG_WARNING("RenderPipeline", "MSAA with %u samples is not supported; rendering with %u samples.",
                        1u << uint32_t(wanted), 1u << uint32_t(used));
    }
    return used;
}

RenderPipeline::RenderPipeline(Allocator& allocator)
    : mAllocator(&allocator),
      mClassificationPass(allocator),
      mSkyPass(allocator),
      mForwardPass(allocator),
      mVisibilityPass(allocator),
      mFastPathTracerPass(allocator),
      mRefPathTracerPass(allocator),
      mDebugViewPass(allocator),
      mGaussianSplatPass(allocator),
      mPostProcessPass(allocator),
      mLightFieldPass(allocator),
      mLightFieldCompositePass(allocator),
      mDenoiserPass(allocator) {}

bool RenderPipeline::setup(const RenderPipelineDesc& desc, const char* resourcesPath) {
    mDevice = desc.device;
    mMaxWidth = desc.width;
    mMaxHeight = desc.height;
    mOutputFormat = desc.renderTargetFormat;
    const uint32_t colour = uint32_t(ETextureFormat::RG11B10_Float);
    const uint32_t depth = uint32_t(ETextureFormat::D32_Float);
    mClassificationPass.setup(mDevice);
    mSkyPass.setup(mDevice, colour, depth, desc.renderTargetFormat);
    mForwardPass.setup(mDevice, desc.renderTargetFormat);
    mVisibilityPass.setup(mDevice);
    mFastPathTracerPass.setup(mDevice);
    mRefPathTracerPass.setup(mDevice);
    mDebugViewPass.setup(mDevice, desc.renderTargetFormat, depth);
    mGaussianSplatPass.setup(mDevice, uint32_t(ETextureFormat::RGBA16_Float), depth);
    mPostProcessPass.setup(mDevice, resourcesPath, desc.renderTargetFormat);
    mLightFieldPass.setup(mDevice);
    mLightFieldCompositePass.setup(mDevice);
    mDenoiserPass.setup(mDevice);
    if (mDevice != nullptr && mFallbackBuffer == nullptr) {
        mFallbackBuffer = GraphicsAPI::create_buffer(mDevice, kFallbackBufferSize, 4, EBufferType::Upload,
                                                     EBufferFlags::None, "RenderPipeline Fallback");
        const uint8_t zeros[kFallbackBufferSize] = {};
        if (mFallbackBuffer != nullptr) GraphicsAPI::set_buffer_data(mFallbackBuffer, zeros, sizeof zeros, 0);
    }
    if (mDevice != nullptr && mSpanCameras == nullptr)
        mSpanCameras = GraphicsAPI::create_buffer(mDevice, uint64_t(kMaxSpanViews) * kGPUCameraSize, kGPUCameraSize,
                                                  EBufferType::GPU, EBufferFlags::None, "SpanCamBuff");
    return true;
}

void RenderPipeline::upload_resources(CommandQueue* queue, CommandBuffer* cmdb) { mPostProcessPass.upload(queue, cmdb); }

void RenderPipeline::resize(uint32_t width, uint32_t height) {
    mMaxWidth = width;
    mMaxHeight = height;
    // The transient pool takes the new size too (the span targets are made at its size).
    release_span_targets();
}

void RenderPipeline::release() {
    mDenoiserPass.release();
    mClassificationPass.release();
    mSkyPass.release();
    mForwardPass.release();
    mVisibilityPass.release();
    mFastPathTracerPass.release();
    mRefPathTracerPass.release();
    mDebugViewPass.release();
    mGaussianSplatPass.release();
    mPostProcessPass.release();
    mLightFieldPass.release();
    mLightFieldCompositePass.release();
    if (mFallbackBuffer != nullptr) GraphicsAPI::destroy_buffer(mFallbackBuffer);
    mFallbackBuffer = nullptr;
    if (mSpanCameras != nullptr) GraphicsAPI::destroy_buffer(mSpanCameras);
    mSpanCameras = nullptr;
    release_span_tlases();
    release_span_targets();
    mDevice = nullptr;
}

bool RenderPipeline::render(const FrameParams& params, RenderTexture* colorTarget) {
    if (params.scene == nullptr) {
        QEL_REPORT("RenderPipeline: render without a scene, resources, pool, queue or command buffer.");
        return false;
    }
    return render(params, scene_bindings(*params.scene), colorTarget);
}

bool RenderPipeline::render(const FrameParams& params, const SceneBindings& bindings, RenderTexture* colorTarget) {
    return run(params, bindings, colorTarget, /* ownSubmission= */ true);
}

bool RenderPipeline::record(const FrameParams& params, RenderTexture* colorTarget) {
    if (params.scene == nullptr) {
        QEL_REPORT("RenderPipeline: render without a scene, resources, pool, queue or command buffer.");
        return false;
    }
    return run(params, scene_bindings(*params.scene), colorTarget, /* ownSubmission= */ false);
}

bool RenderPipeline::run(const FrameParams& params, const SceneBindings& bindings, RenderTexture* colorTarget,
                         bool ownSubmission) {
    if (params.scene == nullptr || params.resources == nullptr || params.transientPool == nullptr ||
        params.commandBuffer == nullptr || params.commandQueue == nullptr) {
        QEL_REPORT("RenderPipeline: render without a scene, resources, pool, queue or command buffer.");
        return false;
    }
    // 1. The camera, refused when it does not fit the maximum viewport. A camera without pixels
    // has no image to make: refused too, before anything is recorded.
    const GPUCamera* camera = frame_camera(params);
    if (camera == nullptr) return false;
    const float4 viewport = camera->viewport();
    Frame f{params, bindings, *camera, uint32_t(viewport.x), uint32_t(viewport.y), colorTarget};

    // 2, 3. Recording starts with the frame's constants.
    CommandBuffer* cmdb = params.commandBuffer;
    if (ownSubmission) GraphicsAPI::reset_command_buffer(cmdb);
    upload_constants(params, f.scene);

    // 4. The mode's sequence.
    bool ok = true;
    switch (ERenderMode(params.renderMode)) {
        case ERenderMode::Forward: ok = render_forward(f); break;
        case ERenderMode::FastPathTracer: ok = render_fast_path_tracer(f); break;
        case ERenderMode::RefPathTracer: ok = render_ref_path_tracer(f); break;
        case ERenderMode::Debug:
            ok = mDebugViewPass.record({&f.scene, params.resources, params.transientPool, cmdb, f.width, f.height,
                                        f.output, params.debugView,
                                        max_culled_bytes(f.scene, uint64_t(f.width) * f.height), &f.camera});
            break;
        default: break;
    }

    // 5. Everything recorded runs now, or with the caller's submission.
    if (!ownSubmission) return ok;
    GraphicsAPI::submit_and_wait(params.commandQueue, cmdb);
    return ok;
}

const GPUCamera* RenderPipeline::frame_camera(const FrameParams& params) const {
    const CameraSet& cameras = params.scene->resources().camera_set();
    const GPUCamera& camera =
        cameras.camera(params.cameraIndex < 0 ? kMainCameraIndex : uint32_t(params.cameraIndex));
    const float4 viewport = camera.viewport();
    if (viewport.x > float(mMaxWidth) || viewport.y > float(mMaxHeight)) return nullptr;
    if (viewport.x == 0.0f || viewport.y == 0.0f) {
        QEL_LOG_ERROR("RenderPipeline", "A camera of %u x %u pixels has no image; the frame is refused.",
                      uint32_t(viewport.x), uint32_t(viewport.y));
        return nullptr;
    }
    return &camera;
}

GlobalConstants RenderPipeline::bind_constants(const FrameParams& params, SceneBindings& scene) const {
    GraphicsBuffer** buffers[] = {&scene.cameras,   &scene.vertices,  &scene.meshlets, &scene.meshletBounds,
                                  &scene.instances, &scene.entities,  &scene.materials, &scene.lights,
                                  &scene.envMaps,   &scene.envCdfs};
    for (GraphicsBuffer** buffer : buffers)
        if (*buffer == nullptr) *buffer = mFallbackBuffer;
    const GlobalConstants constants = make_global_constants(params, scene, params.scene->resources().camera_set().count(),
                                                            mMaxWidth, mMaxHeight);
    scene.cameraSlot = constants.cameraSlot;
    scene.envMapIndex = constants.envMapIndex;
    return constants;
}

GlobalConstants RenderPipeline::upload_constants(const FrameParams& params, SceneBindings& scene) const {
    const GlobalConstants constants = bind_constants(params, scene);
    ConstantBuffer* globals = params.resources->global_constants();
    GraphicsAPI::set_constant_buffer_data(globals, &constants, sizeof constants);
    GraphicsAPI::cmdb_upload_constant_buffer(params.commandBuffer, globals);
    return constants;
}

bool RenderPipeline::render_forward(Frame& f) {
    const ESampleCount samples = frame_sample_count(f.camera);
    if (samples == ESampleCount::X1) {
        Frame* views[1] = {&f};
        ViewTargets targets;
        return classify_views(targets, views, 1) && forward_views(views, 1, targets, nullptr, nullptr);
    }
    TransientPool& pool = *f.params.transientPool;
    CommandBuffer* cmdb = f.params.commandBuffer;
    Transient a(pool, target(pool, ETextureFormat::RG11B10_Float, /* uav= */ true));
    Transient b(pool, target(pool, ETextureFormat::D32_Float, /* uav= */ false));
    if (missing({&a, &b})) return false;
    {
        const FrameMeshletDraws frameDraws(pool, f.scene, 1, max_culled_bytes(f.scene, uint64_t(f.width) * f.height));
        ClassificationParams classification{&f.scene, f.params.resources, &pool, cmdb, frameDraws.buffers()};
        classification.samples = samples;
        if (frameDraws.missing() || !mClassificationPass.record(classification)) return false;
        if (!render_forward_multisampled(f, samples, *frameDraws.buffers(), a.texture(), b.texture())) return false;
    }
    return mPostProcessPass.record({&pool, f.params.resources, &f.scene, &f.camera, cmdb, a.texture(), f.output,
                                    f.scene.cameras});
}

bool RenderPipeline::classify_views(ViewTargets& targets, Frame* const* views, uint32_t count, const uint32_t* states,
                                    GraphicsBuffer* instances, GraphicsBuffer* entities,
                                    const DynamicGeometryCopies* copies) {
    const Frame& f = *views[0];
    TransientPool& pool = *f.params.transientPool;
    if (count == 1) {
        targets.oneDepth.emplace(pool, target(pool, ETextureFormat::D32_Float, /* uav= */ false));
        if (missing({&*targets.oneDepth})) return false;
        targets.depth[0] = targets.oneDepth->texture();
    } else {
        for (uint32_t v = 0; v < count; ++v) {
            targets.depth[v] = span_target(mSpanTargets[v].depth, pool, ETextureFormat::D32_Float, /* uav= */ false);
            if (targets.depth[v] == nullptr) return false;
        }
    }
    SceneBindings scene = f.scene;
    if (states != nullptr) {
        scene.instances = instances;
        scene.entities = entities;
    }
    // A dispatch for each group of views the programs' camera table and the buffers hold
    // (classified_views), each group with draw records of its own (so that no dispatch writes a
    // buffer another one of the group writes).
    uint64_t pixels = 0;
    for (uint32_t v = 0; v < count; ++v) pixels = std::max(pixels, uint64_t(views[v]->width) * views[v]->height);
    const uint64_t maxCulledBytes = max_culled_bytes(f.scene, pixels);
    targets.groupViews = classified_views(f.scene.instanceCount, maxCulledBytes > 0);
    for (uint32_t first = 0, g = 0; first < count; first += targets.groupViews, ++g) {
        const uint32_t n = std::min(count - first, targets.groupViews);
        targets.draws[g].emplace(pool, f.scene, n, maxCulledBytes);
        if (targets.draws[g]->missing()) return false;
        uint32_t cameras[kMaxClassifiedViews];
        for (uint32_t v = 0; v < n; ++v) cameras[v] = views[first + v]->scene.cameraSlot;
        ClassificationParams p{&scene, f.params.resources, &pool, f.params.commandBuffer, targets.draws[g]->buffers()};
        p.viewCount = n;
        p.viewCameras = cameras;
        if (states != nullptr) {
            p.viewStates = states + first;
            p.stateBase = states[first];
            p.dynamicCopies = copies;
        }
        if (!mClassificationPass.record(p)) return false;
    }
    return true;
}

bool RenderPipeline::grades_in_forward(const GPUCamera& c, const SceneBindings& s) const {
    // The grading reads other pixels through the distortion table and the chromatic aberration
    // (either half not zero), and the 3D lookup table is bound to the grading programs alone.
    const bool distortion = c.lens_distorted();
    const bool aberration = (c.chromaticAberration & 0x7FFF7FFFu) != 0;
    const bool lut = c.tone_mapper() == EToneMapper::LUT && c.lutTexture != kNoBindlessIndex &&
                     c.lutSampler != kNoBindlessIndex;
    // FXAA and SMAA read the neighbours of the shaded image; an overlay is merged into it.
    const bool overlay = GaussianSplatPass::has_splats(s) || LightFieldPass::has_light_field(s);
    return !distortion && !aberration && !lut &&
           geometry_sample_count(mPostProcessPass.anti_aliasing(c)) == ESampleCount::X1 &&
           mPostProcessPass.grades_in_one_draw(c) && !overlay && mForwardPass.draws_graded(s);
}

bool RenderPipeline::forward_views(Frame* const* views, uint32_t count, ViewTargets& targets, ViewRecorded recorded,
                                   void* user) {
    TransientPool& pool = *views[0]->params.transientPool;
    CommandBuffer* cmdb = views[0]->params.commandBuffer;
    // 1. Every view's depth target and classification: done (classify_views). Every view's output
    // and forward target (one view's from the pool, a span's its span targets). The views of a
    // span get outputs of their own (the last view the frame's output); without them (none could
    // be made) every view grades into the frame's output in turn. A view whose grading reads only
    // each pixel's own colour (grades_in_forward) is drawn graded straight into its output: it
    // has no forward target and no grading.
    RenderTexture* const* depth = targets.depth;
    RenderTexture* outputs[kMaxSpanViews];
    bool apart = count > 1;
    for (uint32_t k = 0; apart && k + 1 < count; ++k) {
        outputs[k] = span_target(mSpanTargets[k].output, pool, ETextureFormat(mOutputFormat), /* uav= */ false);
        apart = outputs[k] != nullptr;
    }
    bool graded[kMaxSpanViews];
    RenderTexture* color[kMaxSpanViews];  // the forward target of a view not drawn graded
    RenderTexture* drawn[kMaxSpanViews];  // the forward draws' colour target
    // A view drawn as surface words (shades_surfaces): its word targets (surface_word_targets);
    // else null.
    RenderTexture* words[kMaxSpanViews][kMaxSurfaceWordTargets];
    bool anyWords = false;
    bool ready = true;
    for (uint32_t k = 0; ready && k < count; ++k) {
        const Frame& f = *views[k];
        if (!apart || k + 1 == count) outputs[k] = f.output;
        graded[k] = (apart || count == 1) && grades_in_forward(f.camera, f.scene);
        color[k] = nullptr;
        if (!graded[k] && count == 1) {
            targets.oneColor.emplace(pool, target(pool, ETextureFormat::RG11B10_Float, /* uav= */ true));
            ready = !missing({&*targets.oneColor});
            color[k] = targets.oneColor->texture();
        } else if (!graded[k]) {
            color[k] = span_target(mSpanTargets[k].color, pool, ETextureFormat::RG11B10_Float, /* uav= */ true);
            ready = color[k] != nullptr;
        }
        drawn[k] = graded[k] ? outputs[k] : color[k];
        for (RenderTexture*& w : words[k]) w = nullptr;
        const uint32_t wordTargets =
            mSurfaceShading ? mForwardPass.surface_word_targets(f.scene, uint64_t(f.width) * f.height) : 0u;
        if (ready && wordTargets > 0) {
            for (uint32_t i = 0; ready && i < wordTargets; ++i) {
                if (count == 1) {
                    targets.oneWords[i].emplace(pool, target(pool, kSurfaceWordsFormat, /* uav= */ false));
                    ready = !missing({&*targets.oneWords[i]});
                    words[k][i] = ready ? targets.oneWords[i]->texture() : nullptr;
                } else {
                    words[k][i] = span_target(mSpanTargets[k].words[i], pool, kSurfaceWordsFormat, /* uav= */ false);
                    ready = words[k][i] != nullptr;
                }
            }
            anyWords = anyWords || ready;
        }
    }
    if (!ready) {
        if (recorded != nullptr)
            for (uint32_t k = 0; k < count; ++k) recorded(user, k, false, views[k]->output);
        return false;
    }
    // 2. The forward draws with the sky in their rendering instance, view after view. Every
    // view's targets are cleared and named before the first rendering, so their moves to the
    // attachment layouts join the barrier before it: each later view begins its rendering
    // without a barrier and follows the one before it directly (a driver may then work on one
    // view's rasterisation while it takes in the next one's draws). One barrier for all colours.
    // A view drawn as surface words writes them in place of its colour, and its colour is shaded
    // from them after a second barrier (2b).
    const auto forward_params = [&](uint32_t k) {
        const Frame& f = *views[k];
        ForwardParams forward{&f.scene, f.params.resources, f.width, f.height, cmdb, targets.view_draws(k),
                              drawn[k], depth[k], ESampleCount::X1, &mSkyPass};
        forward.graded = graded[k];
        forward.features = forward_features(f.scene, f.params.envMapIndex, graded[k] ? &f.camera : nullptr);
        for (uint32_t i = 0; i < kMaxSurfaceWordTargets; ++i) forward.surfaceWords[i] = words[k][i];
        return forward;
    };
    for (uint32_t k = 0; k < count; ++k) GraphicsAPI::cmdb_clear_depth_texture(cmdb, depth[k], 1.0f);
    for (uint32_t k = count; k-- > 1;) {
        if (words[k][0] != nullptr)
            set_surface_word_targets(cmdb, words[k], depth[k]);
        else
            GraphicsAPI::cmdb_set_render_targets2(cmdb, drawn[k], depth[k]);
    }
    for (uint32_t k = 0; k < count; ++k) mForwardPass.draw(forward_params(k));
    // 2b. The views drawn as surface words shaded, each pixel once. Every such view's words and
    // depth are bound for reading and its colour target named before the first shading, so that
    // their moves join one barrier and the shadings follow each other without one.
    if (anyWords) {
        for (uint32_t k = count; k-- > 0;)
            if (words[k][0] != nullptr) mForwardPass.prepare_shading(forward_params(k));
        for (uint32_t k = 0; k < count; ++k)
            if (words[k][0] != nullptr) mForwardPass.shade_surfaces(forward_params(k));
    }
    for (uint32_t k = 0; k < count; ++k) GraphicsAPI::cmdb_barrier_render_texture(cmdb, drawn[k]);
    // 3. Every other view's overlays, then its post-processing, then `recorded`. The views of a
    // span are graded back to back: each grading's targets are named and bound before the first
    // one, so their moves join one barrier and no grading waits for the one before; one barrier
    // after them all, then each view's `recorded` with the output holding its image. The draw
    // records are held to the end: the indirect draws that read them are not waited for by the
    // colour barrier, so no later pass may get their buffers from the pool and write them.
    bool done[kMaxSpanViews];
    for (uint32_t k = 0; k < count; ++k)
        done[k] = graded[k] || render_overlays(*views[k], color[k], depth[k], nullptr, nullptr);
    const auto post = [&](uint32_t k) {
        const Frame& f = *views[k];
        return PostProcessParams{&pool, f.params.resources, &f.scene, &f.camera, cmdb, color[k],
                                 outputs[k], f.scene.cameras, /* outputBarrier= */ !apart};
    };
    if (apart)
        for (uint32_t k = count; k-- > 0;)
            if (done[k] && !graded[k]) mPostProcessPass.prepare(post(k));
    for (uint32_t k = 0; k < count; ++k) {
        if (!graded[k]) done[k] = done[k] && mPostProcessPass.record(post(k));
        if (!apart && recorded != nullptr) recorded(user, k, done[k], outputs[k]);
    }
    bool all = true;
    for (uint32_t k = 0; k < count; ++k) {
        if (apart && !graded[k]) GraphicsAPI::cmdb_barrier_render_texture(cmdb, outputs[k]);
        all = all && done[k];
    }
    if (apart && recorded != nullptr)
        for (uint32_t k = 0; k < count; ++k) recorded(user, k, done[k], outputs[k]);
    return all;
}

bool RenderPipeline::render_forward_multisampled(Frame& f, ESampleCount samples, const MeshletDrawBuffers& draws,
                                                 RenderTexture* color, RenderTexture* depth) {
    TransientPool& pool = *f.params.transientPool;
    CommandBuffer* cmdb = f.params.commandBuffer;
    Transient coverage(pool, target(pool, ETextureFormat::RG8_UNorm, /* uav= */ true));
    {
        Transient farthest(pool, target(pool, ETextureFormat::R32_Float, /* uav= */ true));
        Transient colorMS(pool, pool.acquire_render_texture(ETextureType::Tex2D, samples, false,
                                                            ETextureFormat::RG11B10_Float, 1));
        Transient depthMS(pool, pool.acquire_render_texture(ETextureType::Tex2D, samples, false,
                                                            ETextureFormat::D32_Float, 1));
        if (missing({&coverage, &farthest, &colorMS, &depthMS})) return false;
        ForwardParams forward{&f.scene, f.params.resources, f.width, f.height, cmdb, &draws, colorMS.texture(),
                              depthMS.texture(), samples};
        forward.features = forward_features(f.scene, f.params.envMapIndex, nullptr);
        mForwardPass.record(forward);
        const ForwardResolveParams resolve{f.width, f.height, 1u << uint32_t(samples), cmdb, colorMS.texture(),
                                           depthMS.texture(), color, coverage.texture(), farthest.texture()};
        mForwardPass.resolve(resolve);
        mForwardPass.resolve_depth(resolve, depth);
    }
    // The sky into its own image wherever a sample saw no geometry, merged by coverage with the
    // overlays.
    Transient background(pool, target(pool, ETextureFormat::RG11B10_Float, /* uav= */ false));
    if (missing({&background})) return false;
    mSkyPass.record({&f.scene, f.params.resources, f.width, f.height, cmdb, background.texture(), depth});
    return render_overlays(f, color, depth, coverage.texture(), background.texture());
}

bool RenderPipeline::render_fast_path_tracer(Frame& f) {
    if (f.scene.instanceCount == 0) return render_forward(f);
    f.params.resources->prepare_blue_noise(f.params.commandQueue);
    TransientPool& pool = *f.params.transientPool;
    CommandBuffer* cmdb = f.params.commandBuffer;
    // Integer targets cannot be multisampled here, so an MSAA camera takes the single-sample
    // sequence (the multisampled programs exist for devices that can).
    const EAntiAliasing aa = f.camera.anti_aliasing();
    if ((aa == EAntiAliasing::MSAA_2X || aa == EAntiAliasing::MSAA_4X || aa == EAntiAliasing::MSAA_8X) &&
        !mFastPathTracerMsaaWarned) {
        QEL_LOG_WARNING("RenderPipeline",
                        "FastPathTracer: MSAA needs multisampled integer targets, which this device lacks; the "
                        "camera renders single-sample.");
        mFastPathTracerMsaaWarned = true;
    }
    const uint32_t spp = f.camera.samples_per_pixel();
    // The trace program, the frame's largest, is compiled from here on (gpu/pipeline_compilation.h)
    // rather than from its first bind, after the classification, visibility and sky are recorded.
    ComputeShader* tracer = mFastPathTracerPass.trace_pipeline_for(f.scene, 0);
    compile_now(tracer);

    // 2. Classification.
    const FrameMeshletDraws frameDraws(pool, f.scene);
    if (frameDraws.missing() ||
        !mClassificationPass.record({&f.scene, f.params.resources, &pool, cmdb, frameDraws.buffers()}))
        return false;

    // 3, 4. The single-sample targets, the visibility, the sky, the trace and the shading.
    Transient y(pool, target(pool, ETextureFormat::RG32_UInt, /* uav= */ true));
    Transient c(pool, target(pool, ETextureFormat::RG11B10_Float, /* uav= */ true));
    Transient d(pool, target(pool, ETextureFormat::D32_Float, /* uav= */ false));
    Transient x(pool, target(pool, ETextureFormat::R32_UInt, /* uav= */ true));
    Transient z(pool, target(pool, ETextureFormat::R32_UInt, /* uav= */ true));
    if (missing({&y, &c, &d, &x, &z})) return false;
    // The visibility draws write the G-buffer only where a surface shows; the denoiser reads it
    // everywhere (both words 0: no surface).
    const bool denoising = f.camera.denoise() && mDenoiserPass.is_ready();
    if (denoising) {
        const float4 none(0.0f, 0.0f, 0.0f, 0.0f);
        GraphicsAPI::cmdb_clear_render_texture(cmdb, y.texture(), &none);
    }
    mVisibilityPass.record({&f.scene, f.params.resources, f.width, f.height, cmdb, frameDraws.buffers(), x.texture(),
                            y.texture(), z.texture(), d.texture()});
    mSkyPass.record({&f.scene, f.params.resources, f.width, f.height, cmdb, c.texture(), d.texture()});
    if (compiling_ahead(tracer)) {
        // A first frame: while a helper compiles the trace program, what is recorded so far runs,
        // and the queue compiles the visibility and sky programs meanwhile.
        GraphicsAPI::submit_and_wait(f.params.commandQueue, cmdb);
        GraphicsAPI::reset_command_buffer(cmdb);
    }
    const FastPathTracerParams trace{&pool,       &f.scene,    f.params.resources, cmdb,        f.width,
                                     f.height,    spp,         0,                  x.texture(), y.texture(),
                                     z.texture(), d.texture(), nullptr,            nullptr,     c.texture()};
    if (!mFastPathTracerPass.trace(trace)) return false;
    // The traced light is denoised before the shading multiplies it by the surfaces' albedo; the
    // colour target holds the sky already.
    if (denoising) denoise(f, c.texture(), y.texture(), nullptr);
    mFastPathTracerPass.shade(trace);
    if (!render_overlays(f, c.texture(), d.texture(), nullptr, nullptr)) return false;

    // 6. Post-processing into "ColorRT".
    return mPostProcessPass.record({&pool, f.params.resources, &f.scene, &f.camera, cmdb, c.texture(), f.output,
                                    f.scene.cameras});
}

bool RenderPipeline::render_ref_path_tracer(Frame& f) {
    if (f.scene.instanceCount == 0) return render_forward(f);
    f.params.resources->prepare_blue_noise(f.params.commandQueue);
    TransientPool& pool = *f.params.transientPool;
    CommandBuffer* cmdb = f.params.commandBuffer;
    Transient color(pool, target(pool, ETextureFormat::RG11B10_Float, /* uav= */ true));
    Transient depth(pool, target(pool, ETextureFormat::D32_Float, /* uav= */ false));
    Transient coverage(pool, target(pool, ETextureFormat::RG8_UNorm, /* uav= */ true));
    Transient background(pool, TransientHandle{});
    {
        Transient gbuffer(pool, target(pool, ETextureFormat::RG32_UInt, /* uav= */ true));
        if (missing({&color, &gbuffer, &depth, &coverage})) return false;
        const uint2 resolution(f.width, f.height);
        if (!mRefPathTracerPass.record({&f.scene, f.params.resources, &pool, &resolution, f.camera.samples_per_pixel(),
                                        cmdb, color.texture(), gbuffer.texture(), depth.texture(), coverage.texture()}))
            return false;
        // The sky lands where the traced depth is the far plane, for the merge by coverage.
        background.reset(target(pool, ETextureFormat::RG11B10_Float, /* uav= */ true));
        if (missing({&background})) return false;
        mSkyPass.record({&f.scene, f.params.resources, f.width, f.height, cmdb, background.texture(), depth.texture()});
        if (f.camera.denoise()) denoise(f, color.texture(), gbuffer.texture(), background.texture());
    }
    if (!render_overlays(f, color.texture(), depth.texture(), coverage.texture(), background.texture())) return false;
    return mPostProcessPass.record({&pool, f.params.resources, &f.scene, &f.camera, cmdb, color.texture(), f.output,
                                    f.scene.cameras});
}

void RenderPipeline::denoise(Frame& f, RenderTexture* color, RenderTexture* gbuffer, RenderTexture* background) {
    if (!mDenoiserPass.reserve(f.width, f.height, f.params.cameraIndex)) return;
    CommandBuffer* cmdb = f.params.commandBuffer;
    const EDenoiseInput input = background != nullptr ? EDenoiseInput::Coverage : EDenoiseInput::Surface;
    const DenoiseParams p{f.params.commandQueue, cmdb, f.width, f.height, color, gbuffer, input, background};
    mDenoiserPass.to_buffer(p);
    // Everything recorded so far runs now; the library reads what it wrote.
    GraphicsAPI::submit_and_wait(f.params.commandQueue, cmdb);
    const bool denoised = mDenoiserPass.run(p);
    GraphicsAPI::reset_command_buffer(cmdb);
    // On a library error the colour target keeps the traced image, never a stale output.
    if (denoised) mDenoiserPass.to_texture(p);
}

bool RenderPipeline::render_overlays(Frame& f, RenderTexture* color, RenderTexture* depth, RenderTexture* coverage,
                                     RenderTexture* background) {
    TransientPool& pool = *f.params.transientPool;
    Transient overlay(pool, target(pool, ETextureFormat::RGBA16_Float, /* uav= */ true));
    if (missing({&overlay})) return false;
    // Splats, or the voxel light field when the scene has none; then the merge into the image. The
    // overlay needs no clear here: the splat pass clears it before it draws, the light field
    // writes every pixel of the camera's region, and an overlay nothing drew is never read. Without
    // one the composite runs only where it also merges the separately drawn background.
    CommandBuffer* cmdb = f.params.commandBuffer;
    bool drawn = mGaussianSplatPass.record(
        {&f.scene, f.params.resources, &pool, f.width, f.height, cmdb, overlay.texture(), depth});
    if (!drawn)
        drawn = mLightFieldPass.record({&f.scene, f.params.resources, &pool, f.width, f.height, cmdb, overlay.texture(), depth});
    mLightFieldCompositePass.record({f.width, f.height, drawn, cmdb, color, overlay.texture(), coverage, background});
    return true;
}

}  // namespace qel
