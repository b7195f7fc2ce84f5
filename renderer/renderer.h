// Renderer: one image per render call. It owns the frame's queue and command buffer, the colour
// target "ColorRT", the shared render resources, the rendering scene, the render pipeline and the
// transient pool; everything else plugs in as callbacks at the eight injection points.
//
// A frame is one recording and one submit-and-wait (pre-render, image, post-render in that order):
// each step's GPU work reads what the previous step's wrote, and the host reads a frame's results
// after render returns. render_images records several such images into one command buffer,
// submitted and waited for every kImagesPerSubmission images; the bytes every upload stages are
// taken when it is recorded, so each image keeps its own. A path-tracing camera with denoising submits once more mid-frame,
// where the host denoiser runs.
//
// The frame, top to bottom (render), with the callbacks the RenderingServer registers (a higher
// priority runs first; equal priorities in registration order):
//   Update (update, before render; the server's update)
//     scene update (255)       animation time, then RenderingScene::update: lights, cameras,
//                              material records and, unless interop drives the rigid poses, the
//                              entity transforms with their staged TLAS instances.
//   render(camera)
//     camera record            the main camera's whole record when it is drawn; a scene
//                              camera's frame word (its frame index), as the interop writes its
//                              poses on the GPU.
//   PreRender (RenderPayload: command buffer, camera -1)
//     interop transform (255)  poses in: when marked dirty, the current environment's rigid
//                              poses, deformable vertices and triangles and scene-camera poses are
//                              copied by compute passes from the shared buffers into "Entities",
//                              the TLAS instances, "Vertices", "Meshlets" and "CamBuff".
//     scene update (255)       the entity records (only when the transforms are the scene's own)
//                              and the lights and material records, their bytes taken at record
//                              time.
//   scene                      deformation passes of dynamic meshes, then the rebuild of the
//                              dynamic BLASes and the TLAS over what PreRender wrote.
//   image                      RenderPipeline::record into "ColorRT" (cleared without a scene).
//   PostRender (RenderPayload: command buffer, the camera)
//     window, readback (127)   present; copy to the host-visible readback buffer.
//     interop readback (0)     packed pixels out: "ColorRT" packed as RGB8 into the shared colour
//                              buffer at the output offset the bridge set; last, so it packs the
//                              finished image.
//   submit and wait            once per image (render), or every kImagesPerSubmission images of a
//                              batch share (render_images); each image advances its camera's
//                              frame index.
//
// What the GPU bridge sets before a frame, and why (python/renderer_module/gpu_bridge.cpp):
//   - the render mode and debug view, the same on every device, so every device draws the same
//     way;
//   - interop readback enabled and its output offset: the image's slot in the packed colour
//     buffer, slot offset of the camera + environment x image size;
//   - the current environment, marked dirty, so PreRender applies that environment's poses (a
//     clean component records nothing), and the environment map min(environment, count - 1);
//     the renderer's own environment map index is put back after the batch;
//   - each image's camera frame index: frame base + environment, so the sampling sequence of
//     every image is the one a single device rendering every view in order would use.
// These are set before each image is recorded (render_images' prepare step), since the
// recording reads them. render_batch splits the views (environment by environment, camera by
// camera) into contiguous shares over up to batch_device_count() devices, each a RenderingServer
// with its own Renderer (see gpu_bridge.h): every device records its share (render_images) into
// its own colour buffer, its views back to back, and the slices are copied from there into the
// caller's packed layout afterwards.
#pragma once

#include <chrono>
#include <cstdint>

#include "gpu/gpu_types.h"
#include "gpu/transient_pool.h"
#include "renderer/callback_system.h"
#include "renderer/render_pipeline.h"
#include "renderer/render_resources.h"
#include "renderer/rendering_scene.h"

namespace qel {

class SceneInstance;

enum class ERenderStatus : uint32_t { Rendered = 0, NoScene = 1, PipelineRefused = 2, CallbackFailed = 4 };

// The time between ticks on the steady clock.
class FrameTimer {
public:
    FrameTimer() : mStamp(now()) {}
    // Seconds since the previous tick (or construction), truncated to whole microseconds.
    float tick() {
        const uint64_t t = now();
        const uint64_t micros = (t - mStamp) / 1000u;
        mStamp = t;
        return float(micros) / 1000000.0f;
    }
    float elapsed() const { return float(double(now() - mStamp) / 1e9); }

private:
    static uint64_t now() {
        return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
    }
    uint64_t mStamp;
};

struct RendererDesc {
    GraphicsDevice* device;
    uint32_t width;
    uint32_t height;
    uint32_t renderTargetFormat;
};

class Renderer {
public:
    explicit Renderer(Allocator& allocator);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // False (reported) without a device, its graphics queue 0 or a command buffer; nothing else is
    // made then. The Startup point's result does not change the answer.
    bool init(const RendererDesc& desc, const char* resourcesPath);
    // Raises Shutdown (its result is returned), then releases everything init made.
    bool shutdown();
    bool resize(uint32_t width, uint32_t height);
    bool update(float deltaTime);
    // Makes `scene` the rendered scene: the rendering scene is cleared, built from it and sent to
    // the GPU, then SceneLoaded is raised (its result is returned). When the GPU data is refused
    // (reported), nothing of the scene is kept, no point is raised and the result is false with
    // scene() null.
    bool set_scene(SceneInstance* scene);
    // Raises SceneUnloaded (the scene is still there for the callbacks), then forgets the scene
    // and clears the rendering scene; returns the point's result.
    bool clear_scene();
    // One frame of the camera (kMainCameraIndex: the main camera); an ERenderStatus value. A camera
    // index that is neither the main camera nor below the camera count gives 2 at once.
    uint32_t render(uint32_t cameraIndex);
    // The two halves of a frame around its image, each one recording submitted and waited for:
    // pre_render records the main camera's record (for kMainCameraIndex, with a scene), the
    // PreRender callbacks and the scene steps that follow them, and returns the PreRender result;
    // post_render records the PostRender callbacks with the camera index and returns their
    // result. Neither advances the camera's frame index nor closes the profiler's frame. False
    // (reported) on a renderer that is not initialised or a camera index render refuses.
    bool pre_render(uint32_t cameraIndex);
    bool post_render(uint32_t cameraIndex);
    // Called before image `index` of render_images is recorded, for the caller's per-image state
    // (read at record time).
    using ImagePrepare = void (*)(void* user, uint32_t index);
    // `count` images, image i of camera cameras[i], recorded into one command buffer that is
    // submitted and waited for every kImagesPerSubmission images; each image is what render would make of it in that order,
    // prepare(user, i) running right before it. statuses[i] gets image i's ERenderStatus value.
    // True when every image is Rendered; a camera index out of range, or the main camera more
    // than once, refuses the whole call (every status 2, nothing recorded).
    //
    // With `stateKeys`, neighbouring images of equal keys promise the same scene state: what
    // prepare sets for one of them differs from the others only in what PostRender reads and in
    // camera frame indices. Up to RenderPipeline::kMaxViewGroup such images whose views
    // RenderPipeline::record_span takes are then recorded as one span (the same bytes): the
    // PreRender point and the scene steps of each in turn, each after its prepare; then their
    // images phase by phase (record_span); each image's PostRender after its image, with its
    // prepare called again just before it and color_target naming the target holding the image.
    // With `acrossStates` too, the caller promises that neighbouring states differ only in the
    // rigid poses, the scene camera poses and the dynamic meshes' vertices and triangles
    // PreRender writes, and in the environment map prepare selects (set_env_map_index; every
    // state naming one, or every state none): then up to RenderPipeline::span_views neighbouring
    // images of at most RenderPipeline::span_states states (more images where they are small)
    // share a span when the scene allows it (RenderPipeline::records_across_states), each state's
    // PreRender and scene steps recorded after everything before them.
    bool render_images(uint32_t count, const uint32_t* cameras, ImagePrepare prepare, void* user, uint32_t* statuses,
                       const uint32_t* stateKeys = nullptr, bool acrossStates = false);
    // render_images submits and waits once this many images (or more: a span is not cut) are
    // recorded, and goes on in a fresh recording: what a recording holds until it has run then
    // follows these images, not the batch.
    static constexpr uint32_t kImagesPerSubmission = 16;

    void register_callback(uint8_t point, InjectionCallback callback, uint8_t priority, void* user);
    void sort_callbacks() { mCallbacks.sort_injection_points(); }
    // Forgets every record (the components are gone after a server's shutdown).
    void clear_callbacks() { mCallbacks.clear(); }
    bool invoke_injection_point(uint8_t point, void* payload) {
        return mCallbacks.invoke_injection_point(point, this, payload);
    }
    void create_color_target();

    GPUCamera& main_camera() { return camera_set().camera(kMainCameraIndex); }
    const GPUCamera& main_camera() const { return camera_set().camera(kMainCameraIndex); }
    RenderingScene& rendering_scene() { return mRenderingScene; }
    const RenderingScene& rendering_scene() const { return mRenderingScene; }
    CommandBuffer* command_buffer() const { return mCommandBuffer; }
    CameraSet& camera_set() { return mRenderingScene.resources().camera_set(); }
    const CameraSet& camera_set() const { return mRenderingScene.resources().camera_set(); }
    GraphicsDevice* device() const { return mDevice; }
    CommandQueue* command_queue() const { return mCommandQueue; }
    // "ColorRT"; while the PostRender callbacks of an image of a group run (render_images), the
    // target that holds that image (of the same format and size), which they read in its place.
    RenderTexture* color_target() const { return mViewImage != nullptr ? mViewImage : mColorTarget; }
    // True while the PostRender callbacks of a span's view other than its last run: color_target
    // is then the view's own output, which nothing records into until the span's last view's
    // PostRender callbacks (whose image is "ColorRT" itself) have run; those of the views between
    // only read theirs.
    bool holds_view_image() const { return mViewImage != nullptr && mViewImage != mColorTarget; }
    RenderResources& render_resources() { return mRenderResources; }
    const RenderPipeline& render_pipeline() const { return mRenderPipeline; }
    RenderPipeline& render_pipeline() { return mRenderPipeline; }
    // RenderPipeline::set_surface_shading.
    void set_surface_shading(bool on) { mRenderPipeline.set_surface_shading(on); }
    TransientPool& transient_pool() { return mTransientPool; }
    const CallbackSystem& callbacks() const { return mCallbacks; }
    uint32_t width() const { return mWidth; }
    uint32_t height() const { return mHeight; }
    uint32_t render_target_format() const { return mRenderTargetFormat; }
    SceneInstance* scene() const { return mScene; }
    void set_render_mode(uint32_t mode) { mRenderMode = mode; }
    void set_debug_view(uint32_t view) { mDebugView = view; }
    uint32_t render_mode() const { return mRenderMode; }
    uint32_t debug_view() const { return mDebugView; }
    uint32_t frame_settings() const { return mFrameSettings; }
    int32_t env_map_index() const { return mEnvMapIndex; }
    void set_env_map_index(int32_t index) { mEnvMapIndex = index; }

private:
    // Reports and returns false when the renderer is not initialised or the camera is unknown.
    bool check_render_call(uint32_t cameraIndex) const;
    // One image into the open recording (see render); its ERenderStatus value.
    uint32_t record_image(uint32_t cameraIndex);
    // An image's camera record (the main camera's, with a scene), its PreRender callbacks and the
    // scene steps that follow what they wrote (deformation, moving BLASes, the TLAS); false when a
    // callback failed.
    bool record_pre_render(uint32_t cameraIndex);
    // An image's PostRender callbacks; false when one failed.
    bool record_post_render_callbacks(uint32_t cameraIndex);
    // The same, then its camera counts one frame more; `status`, or CallbackFailed when a callback
    // failed.
    uint32_t record_post_render(uint32_t cameraIndex, uint32_t status);
    // One half of a frame (pre_render, post_render): `record` in a recording of its own,
    // submitted and waited for; its result, false without recording for a refused camera.
    bool run_half(uint32_t cameraIndex, bool (Renderer::*record)(uint32_t));
    // The frame parameters of one image of the camera, from the renderer's current state.
    FrameParams frame_params(uint32_t cameraIndex);
    // How many images from `first` render_images records as one span (1: on their own).
    uint32_t span_size(uint32_t first, uint32_t count, const uint32_t* cameras, const uint32_t* stateKeys,
                       bool acrossStates);
    // Images first .. first + n - 1 as one span (see render_images); their statuses set.
    void record_span(uint32_t first, uint32_t n, const uint32_t* cameras, const uint32_t* stateKeys,
                     ImagePrepare prepare, void* user, uint32_t* statuses);

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    CommandQueue* mCommandQueue = nullptr;
    CommandBuffer* mCommandBuffer = nullptr;
    RenderTexture* mColorTarget = nullptr;
    RenderTexture* mViewImage = nullptr;  // see color_target
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    uint32_t mRenderTargetFormat = uint32_t(ETextureFormat::Undefined);
    SceneInstance* mScene = nullptr;
    RenderResources mRenderResources;
    RenderingScene mRenderingScene;
    RenderPipeline mRenderPipeline;
    TransientPool mTransientPool;
    uint32_t mRenderMode = 4;
    uint32_t mDebugView = 16;
    uint32_t mFrameSettings = 0;
    int32_t mEnvMapIndex = -1;
    CallbackSystem mCallbacks;
};

}  // namespace qel
