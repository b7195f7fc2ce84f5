#include "renderer/render_pipeline.h"

#include <cstring>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "renderer/render_resources.h"
#include "renderer/rendering_scene.h"

namespace qel {

namespace {

constexpr uint32_t kFallbackBufferSize = 256;  // covers one record of every scene buffer kind

// A transient resource held for one scope and given back at its end.
class Transient {
public:
    Transient(TransientPool& pool, TransientHandle handle) : mPool(&pool), mHandle(handle) {}
    ~Transient() { mPool->release(mHandle); }
    Transient(const Transient&) = delete;
    Transient& operator=(const Transient&) = delete;
    RenderTexture* texture() const { return mHandle.render_texture(); }
    GraphicsBuffer* buffer() const { return mHandle.buffer(); }
    bool empty() const { return mHandle.empty(); }

private:
    TransientPool* mPool;
    TransientHandle mHandle;
};

TransientHandle target(TransientPool& pool, ETextureFormat format, bool uav) {
    return pool.acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, uav, format, 1);
}

// The sequence cannot go on without its targets: it stops here and the frame is refused.
bool missing(std::initializer_list<const Transient*> items) {
    for (const Transient* item : items) {
        if (item->empty()) {
            QEL_REPORT("RenderPipeline: The transient pool could not supply a target; the frame is refused.");
            return true;
        }
    }
    return false;
}

}  // namespace

struct RenderPipeline::Frame {
    const FrameParams& params;
    SceneBindings scene;
    const GPUCamera& camera;
    uint32_t width;
    uint32_t height;
    RenderTexture* output;
};

GlobalConstants make_global_constants(const FrameParams& frame, const SceneBindings& scene, uint32_t cameraCount,
                                      uint32_t maxWidth, uint32_t maxHeight) {
    GlobalConstants c;
    std::memset(&c, 0, sizeof c);
    c.cameraSlot = frame.cameraIndex < 0 ? cameraCount : uint32_t(frame.cameraIndex);
    c.lightCount = scene.lightCount;
    c.entityCount = scene.entityCount;
    c.instanceCount = scene.instanceCount;
    c.frameSettings = frame.frameSettings;
    c.debugView = frame.debugView;
    c.envMapIndex = frame.envMapIndex;
    c.width = float(maxWidth);
    c.height = float(maxHeight);
    c.invWidth = 1.0f / c.width;
    c.invHeight = 1.0f / c.height;
    return c;
}

ESampleCount geometry_sample_count(EAntiAliasing) {
    // TODO: MSAA 2x, 4x and 8x take sample codes 1, 2 and 3 once the anti-aliasing programs land;
    // until then every camera renders single-sample.
    return ESampleCount::X1;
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
    const uint32_t colour = uint32_t(ETextureFormat::RG11B10_Float);
    const uint32_t depth = uint32_t(ETextureFormat::D32_Float);
    mClassificationPass.setup(mDevice);
    mSkyPass.setup(mDevice, colour, depth);
    mForwardPass.setup(mDevice);
    mVisibilityPass.setup(mDevice);
    mFastPathTracerPass.setup(mDevice);
    mRefPathTracerPass.setup(mDevice);
    mDebugViewPass.setup(mDevice, desc.renderTargetFormat, depth);
    mGaussianSplatPass.setup(mDevice, uint32_t(ETextureFormat::RGBA16_Float), depth);
    mPostProcessPass.setup(mDevice, resourcesPath, desc.renderTargetFormat);
    mLightFieldPass.setup(mDevice);
    mLightFieldCompositePass.setup(mDevice);
    mDenoiserPass.setup(mDevice, mMaxWidth, mMaxHeight);
    if (mDevice != nullptr && mFallbackBuffer == nullptr) {
        mFallbackBuffer = GraphicsAPI::create_buffer(mDevice, kFallbackBufferSize, 4, EBufferType::Upload,
                                                     EBufferFlags::None, "RenderPipeline Fallback");
        const uint8_t zeros[kFallbackBufferSize] = {};
        if (mFallbackBuffer != nullptr) GraphicsAPI::set_buffer_data(mFallbackBuffer, zeros, sizeof zeros, 0);
    }
    return true;
}

void RenderPipeline::upload_resources(CommandQueue* queue, CommandBuffer* cmdb) { mPostProcessPass.upload(queue, cmdb); }

void RenderPipeline::resize(uint32_t width, uint32_t height) {
    mMaxWidth = width;
    mMaxHeight = height;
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
    if (params.scene == nullptr || params.resources == nullptr || params.transientPool == nullptr ||
        params.commandBuffer == nullptr || params.commandQueue == nullptr) {
        QEL_REPORT("RenderPipeline: render without a scene, resources, pool, queue or command buffer.");
        return false;
    }
    // 1. The camera, refused when it does not fit the maximum viewport. A camera without pixels
    // has no image to make: refused too, before anything is recorded.
    CameraSet& cameras = params.scene->camera_set();
    const GPUCamera& camera =
        cameras.camera(params.cameraIndex < 0 ? kMainCameraIndex : uint32_t(params.cameraIndex));
    const float4 viewport = camera.viewport();
    if (viewport.x > float(mMaxWidth) || viewport.y > float(mMaxHeight)) return false;
    if (viewport.x == 0.0f || viewport.y == 0.0f) {
        QEL_LOG_ERROR("RenderPipeline", "A camera of %u x %u pixels has no image; the frame is refused.",
                      uint32_t(viewport.x), uint32_t(viewport.y));
        return false;
    }

    Frame f{params, bindings, camera, uint32_t(viewport.x), uint32_t(viewport.y), colorTarget};
    GraphicsBuffer** buffers[] = {&f.scene.cameras,   &f.scene.vertices,  &f.scene.meshlets,
                                  &f.scene.meshletBounds, &f.scene.instances, &f.scene.entities,
                                  &f.scene.materials, &f.scene.lights,    &f.scene.envMaps};
    for (GraphicsBuffer** buffer : buffers)
        if (*buffer == nullptr) *buffer = mFallbackBuffer;

    // 2, 3. Recording starts with the frame's constants.
    CommandBuffer* cmdb = params.commandBuffer;
    GraphicsAPI::reset_command_buffer(cmdb);
    const GlobalConstants constants = make_global_constants(params, f.scene, cameras.count(), mMaxWidth, mMaxHeight);
    ConstantBuffer* globals = params.resources->global_constants();
    GraphicsAPI::set_constant_buffer_data(globals, &constants, sizeof constants);
    GraphicsAPI::cmdb_upload_constant_buffer(cmdb, globals);

    // 4. The mode's sequence.
    bool ok = true;
    switch (ERenderMode(params.renderMode)) {
        case ERenderMode::Forward: ok = render_forward(f); break;
        case ERenderMode::FastPathTracer: ok = render_fast_path_tracer(f); break;
        case ERenderMode::RefPathTracer: ok = render_ref_path_tracer(f); break;
        case ERenderMode::Debug:
            // TODO: the debug view pass records its channel once its programs land.
            break;
        default: break;
    }

    // 5. Everything recorded runs now.
    GraphicsAPI::close_command_buffer(cmdb);
    GraphicsAPI::submit_command_buffer(params.commandQueue, cmdb);
    GraphicsAPI::wait_command_queue(params.commandQueue);
    return ok;
}

bool RenderPipeline::render_forward(Frame& f) {
    TransientPool& pool = *f.params.transientPool;
    CommandBuffer* cmdb = f.params.commandBuffer;
    Transient a(pool, target(pool, ETextureFormat::RG11B10_Float, /* uav= */ true));
    Transient b(pool, target(pool, ETextureFormat::D32_Float, /* uav= */ false));
    if (missing({&a, &b})) return false;
    {
        Transient counts(pool, pool.acquire_buffer(kMeshletDrawCountBytes, 4, EBufferFlags::Indirect, EBufferType::GPU));
        // At least one record's room, so that a scene without instances still has a buffer.
        const uint32_t records = f.scene.instanceCount > 0 ? f.scene.instanceCount : 1u;
        Transient draws(pool, pool.acquire_buffer(records * kMeshletDrawBytes, kMeshletDrawBytes,
                                                  EBufferFlags::Indirect | EBufferFlags::Vertex, EBufferType::GPU));
        if (missing({&counts, &draws})) return false;
        const MeshletDrawBuffers meshletDraws = meshlet_draw_buffers(f.scene, draws.buffer(), counts.buffer());
        if (!mClassificationPass.record({&f.scene, f.params.resources, &pool, cmdb, &meshletDraws})) return false;
        // Single-sample until the anti-aliasing programs land (geometry_sample_count).
        mForwardPass.record({&f.scene, f.params.resources, f.width, f.height, cmdb, &meshletDraws, a.texture(),
                             b.texture()});
        mSkyPass.record({&f.scene, f.params.resources, f.width, f.height, cmdb, a.texture(), b.texture()});
        if (!render_overlays(f, a.texture(), b.texture(), nullptr, nullptr)) return false;
    }
    return mPostProcessPass.record({&pool, f.params.resources, &f.scene, &f.camera, cmdb, a.texture(), f.output,
                                    f.scene.cameras});
}

bool RenderPipeline::render_fast_path_tracer(Frame& f) {
    if (f.scene.instanceCount == 0) return render_forward(f);
    // TODO: visibility, tracing and shading record once their programs land.
    return true;
}

bool RenderPipeline::render_ref_path_tracer(Frame& f) {
    if (f.scene.instanceCount == 0) return render_forward(f);
    // TODO: the ray-tracing pipeline records once its programs land.
    return true;
}

bool RenderPipeline::render_overlays(Frame& f, RenderTexture* color, RenderTexture* depth, RenderTexture* coverage,
                                     RenderTexture* background) {
    TransientPool& pool = *f.params.transientPool;
    Transient overlay(pool, target(pool, ETextureFormat::RGBA16_Float, /* uav= */ true));
    if (missing({&overlay})) return false;
    const float4 clear(0.0f, 0.0f, 0.0f, 0.0f);
    GraphicsAPI::cmdb_clear_render_texture(f.params.commandBuffer, overlay.texture(), &clear);
    bool drawn = mGaussianSplatPass.record(f.scene);
    if (!drawn) drawn = mLightFieldPass.record(f.scene);
    // Nothing drawn over the image and no separately drawn background to merge: the composite has
    // nothing to do. TODO: the composite records its merge once its programs land.
    (void)color;
    (void)depth;
    (void)coverage;
    (void)background;
    return true;
}

}  // namespace qel
