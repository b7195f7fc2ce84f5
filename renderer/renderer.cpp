#include "renderer/renderer.h"

#include "core/log.h"
#include "gpu/graphics_api.h"

namespace qel {

Renderer::Renderer(Allocator& allocator)
    : mAllocator(&allocator),
      mRenderResources(allocator),
      mRenderingScene(allocator),
      mRenderPipeline(allocator),
      mTransientPool(allocator),
      mCallbacks(allocator) {}

Renderer::~Renderer() = default;

bool Renderer::init(const RendererDesc& desc, const char* resourcesPath) {
    mDevice = desc.device;
    if (mDevice == nullptr) {
        QEL_REPORT("Renderer: Null device fed to the renderer.");
        return false;
    }
    mCommandQueue = GraphicsAPI::get_command_queue(mDevice, EQueueType::Graphics, 0);
    if (mCommandQueue == nullptr) {
        QEL_REPORT("Renderer: Failed to request_shader command queue 0.");
        mDevice = nullptr;
        return false;
    }
    mCommandBuffer = GraphicsAPI::create_command_buffer(mDevice, EQueueType::Graphics);
    if (mCommandBuffer == nullptr) {
        QEL_REPORT("Renderer: Failed to create command buffer.");
        mDevice = nullptr;
        mCommandQueue = nullptr;
        return false;
    }
    mWidth = desc.width;
    mHeight = desc.height;
    mRenderTargetFormat = desc.renderTargetFormat;
    mRenderMode = 0;
    mFrameSettings = 3;
    mEnvMapIndex = -1;

    mRenderResources.init(mDevice, resourcesPath, mWidth, mHeight);
    mRenderPipeline.setup({mDevice, &mRenderResources, mWidth, mHeight, mRenderTargetFormat}, resourcesPath);
    mRenderingScene.init(mDevice);
    mTransientPool.startup(mDevice, mWidth, mHeight);
    mRenderPipeline.upload_resources(mCommandQueue, mCommandBuffer);
    mRenderResources.compute_fgd(mCommandQueue, mCommandBuffer);
    create_color_target();

    StartupPayload payload{mRenderTargetFormat, mWidth, mHeight, resourcesPath};
    invoke_injection_point(uint8_t(EInjectionPoint::Startup), &payload);
    return true;
}

void Renderer::create_color_target() {
    if (mColorTarget != nullptr) GraphicsAPI::destroy_render_texture(mColorTarget);
    const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
    mColorTarget = GraphicsAPI::create_render_texture(mDevice, ETextureType::Tex2D, mWidth, mHeight, 1, 1,
                                                      ESampleCount::X1, false, ETextureFormat(mRenderTargetFormat),
                                                      &black, "ColorRT");
}

bool Renderer::shutdown() {
    const bool result = invoke_injection_point(uint8_t(EInjectionPoint::Shutdown), nullptr);
    if (mColorTarget != nullptr) GraphicsAPI::destroy_render_texture(mColorTarget);
    mColorTarget = nullptr;
    mTransientPool.shutdown();
    mRenderingScene.release();
    mScene = nullptr;
    mRenderResources.release();
    mRenderPipeline.release();
    mWidth = mHeight = 0;
    mFrameSettings = 0;
    mRenderTargetFormat = uint32_t(ETextureFormat::Undefined);
    if (mCommandBuffer != nullptr) GraphicsAPI::destroy_command_buffer(mCommandBuffer);
    mCommandBuffer = nullptr;
    mCommandQueue = nullptr;
    mDevice = nullptr;
    return result;
}

bool Renderer::resize(uint32_t width, uint32_t height) {
    mWidth = width;
    mHeight = height;
    mRenderResources.resize(width, height);
    mRenderPipeline.resize(width, height);
    mTransientPool.resize(width, height);
    create_color_target();
    ResizePayload payload{width, height};
    return invoke_injection_point(uint8_t(EInjectionPoint::Resize), &payload);
}

bool Renderer::update(float deltaTime) {
    UpdatePayload payload{deltaTime};
    return invoke_injection_point(uint8_t(EInjectionPoint::Update), &payload);
}

bool Renderer::set_scene(SceneInstance* scene) {
    if (mCommandBuffer == nullptr) {
        QEL_LOG_ERROR("Renderer", "set_scene called on a renderer that is not initialised.");
        return false;
    }
    mScene = scene;
    mRenderingScene.clear();
    if (scene == nullptr) {
        mEnvMapIndex = -1;
        return false;
    }
    mRenderingScene.build(*scene);
    if (!mRenderingScene.build_gpu_data(mCommandQueue, mCommandBuffer)) {
        mRenderingScene.clear();
        mScene = nullptr;
        mEnvMapIndex = -1;
        return false;
    }
    mEnvMapIndex = mRenderingScene.resources().env_map_count() > 0 ? 0 : -1;
    return invoke_injection_point(uint8_t(EInjectionPoint::SceneLoaded), nullptr);
}

bool Renderer::clear_scene() {
    const bool result = invoke_injection_point(uint8_t(EInjectionPoint::SceneUnloaded), nullptr);
    mScene = nullptr;
    mRenderingScene.clear();
    mEnvMapIndex = -1;
    return result;
}

void Renderer::register_callback(uint8_t point, InjectionCallback callback, uint8_t priority, void* user) {
    mCallbacks.register_callback(point, CallbackRecord{callback, user, priority});
}

bool Renderer::check_render_call(uint32_t cameraIndex) const {
    if (mCommandBuffer == nullptr) {
        QEL_LOG_ERROR("Renderer", "render called on a renderer that is not initialised.");
        return false;
    }
    if (cameraIndex != kMainCameraIndex && cameraIndex >= camera_set().count()) {
        QEL_LOG_ERROR("Renderer", "Camera index %u is out of range (%u cameras).", cameraIndex, camera_set().count());
        return false;
    }
    return true;
}

uint32_t Renderer::record_image(uint32_t cameraIndex) {
    // The camera record and the PreRender callbacks, then the image, then the PostRender
    // callbacks. Each step's work is ordered after the previous one's by the barriers its
    // operations record; the bytes each step hands over at record time are captured then
    // (constant uploads and buffer updates go through the command buffer's upload ring), so an
    // image recorded after it into the same command buffer changes none of them.
    if (!record_pre_render(cameraIndex)) return uint32_t(ERenderStatus::CallbackFailed);

    // The image; without a scene the target is cleared.
    uint32_t status = uint32_t(ERenderStatus::NoScene);
    if (mScene != nullptr) {
        status = mRenderPipeline.record(frame_params(cameraIndex), mColorTarget)
                     ? uint32_t(ERenderStatus::Rendered)
                     : uint32_t(ERenderStatus::PipelineRefused);
    } else {
        const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
        GraphicsAPI::cmdb_clear_render_texture(mCommandBuffer, mColorTarget, &black);
    }

    return record_post_render(cameraIndex, status);
}

bool Renderer::record_pre_render(uint32_t cameraIndex) {
    // The camera's frame index reaches the programs with every image: the main camera's whole
    // record, a scene camera's frame word (its poses may come from the interop).
    if (mScene != nullptr) {
        if (cameraIndex == kMainCameraIndex)
            camera_set().upload_main_camera(mCommandBuffer);
        else
            camera_set().upload_frame(mCommandBuffer, cameraIndex);
    }
    RenderPayload pre{mCommandBuffer, nullptr, -1};
    const bool ok = invoke_injection_point(uint8_t(EInjectionPoint::PreRender), &pre);
    // Deformable meshes follow what PreRender wrote, then the moving BLASes and the TLAS.
    mRenderingScene.schedule_instances(mCommandBuffer, &mTransientPool);
    mRenderingScene.rebuild_dynamic_acceleration_structures(mCommandBuffer);
    return ok;
}

bool Renderer::record_post_render_callbacks(uint32_t cameraIndex) {
    RenderPayload post{mCommandBuffer, nullptr, int32_t(cameraIndex)};
    return invoke_injection_point(uint8_t(EInjectionPoint::PostRender), &post);
}

uint32_t Renderer::record_post_render(uint32_t cameraIndex, uint32_t status) {
    if (!record_post_render_callbacks(cameraIndex)) return uint32_t(ERenderStatus::CallbackFailed);
    // The camera's next image counts one frame more (its frame index is read at record time).
    if (mScene != nullptr) {
        GPUCamera& camera = camera_set().camera(cameraIndex);
        camera.set_frame_index((camera.frame_index() + 1u) & 0xFFFFu);
    }
    return status;
}

FrameParams Renderer::frame_params(uint32_t cameraIndex) {
    return FrameParams{mCommandQueue,  mCommandBuffer,    mRenderMode,
                       mDebugView,     mFrameSettings,    mEnvMapIndex,
                       &mRenderingScene, &mRenderResources, cameraIndex == kMainCameraIndex ? -1 : int32_t(cameraIndex),
                       &mTransientPool};
}

uint32_t Renderer::span_size(uint32_t first, uint32_t count, const uint32_t* cameras, const uint32_t* stateKeys,
                             bool acrossStates) {
    if (stateKeys == nullptr || mScene == nullptr) return 1;
    const bool across = acrossStates && mRenderPipeline.records_across_states(frame_params(cameras[first]));
    const uint32_t most = across ? mRenderPipeline.span_views(scene_bindings(mRenderingScene).instanceCount)
                                 : RenderPipeline::kMaxViewGroup;
    // Each state's copies of the dynamic meshes count against the span's budget too.
    const uint32_t mostStates = across ? mRenderPipeline.span_states(mRenderingScene) : 1;
    uint32_t n = 0, states = 0;
    while (first + n < count && n < most && (across || stateKeys[first + n] == stateKeys[first]) &&
           mRenderPipeline.records_in_views(frame_params(cameras[first + n]))) {
        const bool next = n == 0 || stateKeys[first + n] != stateKeys[first + n - 1];
        if (next && states == mostStates) break;
        states += next ? 1u : 0u;
        ++n;
    }
    return n > 0 ? n : 1;
}

void Renderer::record_span(uint32_t first, uint32_t n, const uint32_t* cameras, const uint32_t* stateKeys,
                           ImagePrepare prepare, void* user, uint32_t* statuses) {
    // The states: runs of equal keys.
    uint32_t viewCounts[RenderPipeline::kMaxSpanViews];
    uint32_t states = 0;
    for (uint32_t k = 0; k < n; ++states) {
        uint32_t m = 1;
        while (k + m < n && stateKeys[first + k + m] == stateKeys[first + k]) ++m;
        viewCounts[states] = m;
        k += m;
    }
    struct Span {
        Renderer* renderer;
        const uint32_t* cameras;
        ImagePrepare prepare;
        void* user;
        uint32_t first;
        uint32_t* statuses;
        const uint32_t* viewCounts;
        uint32_t next;   // the first image of the next state
        uint32_t count;  // the span's images
    } span{this, cameras, prepare, user, first, statuses, viewCounts, first, n};
    // Each image's PreRender and scene steps, as record_image does them, state by state; a state
    // after the first waits for everything before it (its PreRender rewrites what the previous
    // state's copies for its classification read).
    const auto prepareState = [](void* context, uint32_t state, FrameParams* frames) {
        Span& s = *static_cast<Span*>(context);
        Renderer& r = *s.renderer;
        const uint32_t begin = s.next, m = s.viewCounts[state];
        s.next += m;
        if (state > 0) GraphicsAPI::cmdb_barrier_all(r.mCommandBuffer);
        bool ok = true;
        for (uint32_t k = 0; k < m; ++k) {
            if (s.prepare != nullptr) s.prepare(s.user, begin + k);
            ok = r.record_pre_render(s.cameras[begin + k]) && ok;
        }
        if (!ok) {
            for (uint32_t k = 0; k < m; ++k) s.statuses[begin + k] = uint32_t(ERenderStatus::CallbackFailed);
            return false;
        }
        for (uint32_t k = 0; k < m; ++k) frames[k] = r.frame_params(s.cameras[begin + k]);
        return true;
    };
    // Each image's PostRender right after its image, as record_image does.
    const auto recorded = [](void* context, uint32_t view, bool done, RenderTexture* image) {
        Span& s = *static_cast<Span*>(context);
        const uint32_t i = s.first + view;
        if (s.prepare != nullptr) s.prepare(s.user, i);
        s.renderer->mViewImage = image;
        // PostRender callbacks may leave work on a held image for the span's last PostRender,
        // whose image is "ColorRT" (holds_view_image): a span must end with it.
        if (view + 1 == s.count && s.renderer->holds_view_image())
            QEL_REPORT("Renderer: a span's last PostRender did not read \"ColorRT\"; work left for it is lost.");
        s.statuses[i] = s.renderer->record_post_render(
            s.cameras[i], done ? uint32_t(ERenderStatus::Rendered) : uint32_t(ERenderStatus::PipelineRefused));
        s.renderer->mViewImage = nullptr;
    };
    mRenderPipeline.record_span(states, viewCounts, mColorTarget, prepareState, recorded, &span);
}

bool Renderer::run_half(uint32_t cameraIndex, bool (Renderer::*record)(uint32_t)) {
    if (!check_render_call(cameraIndex)) return false;
    GraphicsAPI::reset_command_buffer(mCommandBuffer);
    const bool ok = (this->*record)(cameraIndex);
    GraphicsAPI::submit_and_wait(mCommandQueue, mCommandBuffer);
    return ok;
}

bool Renderer::pre_render(uint32_t cameraIndex) { return run_half(cameraIndex, &Renderer::record_pre_render); }

bool Renderer::post_render(uint32_t cameraIndex) {
    return run_half(cameraIndex, &Renderer::record_post_render_callbacks);
}

uint32_t Renderer::render(uint32_t cameraIndex) {
    if (!check_render_call(cameraIndex)) return uint32_t(ERenderStatus::PipelineRefused);
    // One recording, one submission.
    GraphicsAPI::reset_command_buffer(mCommandBuffer);
    const uint32_t status = record_image(cameraIndex);
    GraphicsAPI::submit_and_wait(mCommandQueue, mCommandBuffer);
    mRenderResources.profiler().end_frame();
    return status;
}

bool Renderer::render_images(uint32_t count, const uint32_t* cameras, ImagePrepare prepare, void* user,
                             uint32_t* statuses, const uint32_t* stateKeys, bool acrossStates) {
    if (count == 0) return true;
    if (cameras == nullptr || statuses == nullptr) {
        QEL_LOG_ERROR("Renderer", "render_images called without cameras or statuses.");
        return false;
    }
    // The main camera's record is staged in its own slot of the camera upload buffer at record
    // time: one image of it per recording.
    uint32_t mainImages = 0;
    for (uint32_t i = 0; i < count; ++i) {
        mainImages += cameras[i] == kMainCameraIndex ? 1u : 0u;
        const bool refused = !check_render_call(cameras[i]) || mainImages > 1;
        if (refused) {
            if (mainImages > 1) QEL_LOG_ERROR("Renderer", "render_images: the main camera twice in one call.");
            for (uint32_t j = 0; j < count; ++j) statuses[j] = uint32_t(ERenderStatus::PipelineRefused);
            return false;
        }
    }
    // Every image in one recording, submitted and waited for once. A path-tracing camera with
    // denoising still submits and waits in the middle of its image (the host denoiser runs
    // between its halves): what was recorded before it runs then, and the recording goes on.
    GraphicsAPI::reset_command_buffer(mCommandBuffer);
    bool all = true;
    uint32_t recorded = 0;  // images in the recording since its last submission
    for (uint32_t i = 0; i < count;) {
        // A recording holds what its images use until it has run (each program's descriptor
        // groups, one per draw or dispatch, the upload blocks, the driver's commands), and keeps
        // it for the next recording: submitted every kImagesPerSubmission images, those stores
        // follow that many images, not the batch.
        if (recorded >= kImagesPerSubmission) {
            GraphicsAPI::submit_and_wait(mCommandQueue, mCommandBuffer);
            GraphicsAPI::reset_command_buffer(mCommandBuffer);
            recorded = 0;
        }
        // Each image (or span) runs after the previous one as if submitted and waited for on its
        // own: the images share the colour target, the transient pool, the scene's per-image
        // buffers and the acceleration structures.
        if (recorded > 0) GraphicsAPI::cmdb_barrier_all(mCommandBuffer);
        const uint32_t n = span_size(i, count, cameras, stateKeys, acrossStates);
        if (n > 1) {
            record_span(i, n, cameras, stateKeys, prepare, user, statuses);
        } else {
            if (prepare != nullptr) prepare(user, i);
            statuses[i] = record_image(cameras[i]);
        }
        for (uint32_t k = i; k < i + n; ++k) all = all && statuses[k] == uint32_t(ERenderStatus::Rendered);
        i += n;
        recorded += n;
    }
    GraphicsAPI::submit_and_wait(mCommandQueue, mCommandBuffer);
    mRenderResources.profiler().end_frame();
    return all;
}

}  // namespace qel
