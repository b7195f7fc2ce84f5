/*
 * Draws a diagnostic picture of the scene into the output: either one surface channel or a
 * per-pixel count of overlapping fragments. record clears the output, has the classification fill
 * draw buffers taken from the transient pool, then hands them to record_channel or
 * record_overdraw. Both put their result in the output, going through warp when the camera's lens
 * is distorted. The pipelines are built from the device and formats that setup stores, so setup
 * must run before reload or record, and again after release.
 */
#include "renderer/passes/debug_view.h"

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "renderer/passes/pass_common.h"
#include "renderer/pipeline_states.h"
#include "renderer/render_pipeline.h"
#include "renderer/render_resources.h"

namespace qel {

namespace {

// Shader library indices (the graphics programs are in pipeline_states.h).
constexpr uint32_t kOverdrawClearShader = 107;
constexpr uint32_t kOverdrawReduceShader = 108;
constexpr uint32_t kOverdrawResolveShader = 109;
// The channel views of a distorted camera are drawn into this format before the warp: it holds
// every channel's value as written (an id colour's exact linear value included), so the output's
// encoding of the warped texel is the one a direct draw would store.
constexpr ETextureFormat kWarpSourceFormat = ETextureFormat::RGBA32_Float;

}  // namespace

bool DebugViewPass::setup(GraphicsDevice* device, uint32_t colorFormat, uint32_t depthFormat) {
    mDevice = device;
    mColorFormat = colorFormat;
    mDepthFormat = depthFormat;
    reload();
    return true;
}

void DebugViewPass::reload() {
    // On the first call, from setup, the handles are still null, so the release helpers have to
    // accept null.
    release_pipelines();
    // release_pipelines has also released the classification, so it is set up again here along
    // with the pipelines.
    mClassification.setup(mDevice);
    const ETextureFormat colour = ETextureFormat(mColorFormat);
    mChannelPipeline =
        make_graphics(mDevice, kDebugChannelPrograms, debug_channel_pipeline_state(colour, ETextureFormat(mDepthFormat)));
    // Same programs and depth format as mChannelPipeline. Only the colour format differs, because
    // a pipeline has to match the target it draws into and the warped path draws into the pooled
    // float target.
    mChannelFloatPipeline = make_graphics(mDevice, kDebugChannelPrograms,
                                          debug_channel_pipeline_state(kWarpSourceFormat, ETextureFormat(mDepthFormat)));
    mWarpPipeline = make_graphics(mDevice, kDebugWarpPrograms, overdraw_copy_pipeline_state(colour));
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

void DebugViewPass::release_pipelines() {
    mClassification.release();
    release_graphics_pipeline(mChannelPipeline);
    release_graphics_pipeline(mChannelFloatPipeline);
    release_graphics_pipeline(mWarpPipeline);
    release_graphics_pipeline(mOverdrawPipeline);
    release_graphics_pipeline(mOverdrawCopyPipeline);
    release_compute_pipeline(mOverdrawClearPipeline);
    release_compute_pipeline(mOverdrawReducePipeline);
    release_compute_pipeline(mOverdrawResolvePipeline);
}

bool DebugViewPass::record(const DebugViewParams& p) {
    const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
    // Clearing comes before every early return, so an empty scene or a failed allocation leaves
    // plain black instead of the previous contents.
    GraphicsAPI::cmdb_clear_render_texture(p.commandBuffer, p.output, &black);
    const SceneBindings& s = *p.scene;
    // An empty scene counts as success. Returning here also keeps the buffer sizes below, which
    // scale with the instance count, from being computed for zero instances.
    if (s.instanceCount == 0) return true;
    TransientHandle counts = p.pool->acquire_buffer(kMeshletDrawCountBytes, 4, EBufferFlags::Indirect, EBufferType::GPU);
    TransientHandle draws = p.pool->acquire_buffer(
        meshlet_draw_buffer_bytes(1, s.instanceCount), kMeshletDrawBytes,
        kMeshletDrawBufferFlags, EBufferType::GPU);
    // The Meshlet and Triangle views number triangles through gl_PrimitiveID: over culled indices
    // they read the triangle map behind them.
    const bool numbered = p.view == uint32_t(EDebugView::Meshlet) || p.view == uint32_t(EDebugView::Triangle);
    // The product is formed in 64 bits so that it cannot wrap before the comparison with the
    // limit. The numbered views pay for a triangle map per instance as well, so they reach the
    // limit with fewer instances than the other views.
    const uint64_t culledBytes = uint64_t(s.instanceCount) * (kCulledIndexBytes + (numbered ? kTriangleMapBytes : 0));
    TransientHandle culled;
    // Over the limit the handle stays empty and culledIndices below becomes null, which selects
    // the draws without culled indices. Culling is optional, so the check further down covers only
    // the count and draw buffers.
    if (culledBytes <= p.maxCulledBytes)
        culled = p.pool->acquire_buffer(culledBytes, 4, kCulledIndexBufferFlags, EBufferType::GPU);
    bool ok = false;
    if (counts.buffer() == nullptr || draws.buffer() == nullptr) {
        QEL_REPORT("DebugViewPass: The transient pool has no draw buffers; the debug view is not drawn.");
    } else {
        MeshletDrawBuffers buffers =
            one_batch_draw_buffers(s.vertices, s.meshlets, draws.buffer(), counts.buffer(), s.instanceCount);
        buffers.culledIndices = culled.buffer();
        ClassificationParams classification{&s, p.resources, p.pool, p.commandBuffer, &buffers, /* oneBatch= */ true};
        classification.triangleMap = numbered;
        // The classification must be recorded first, since it fills the buffers that the view's
        // draws consume. If it fails, the short circuit skips the view and the output stays
        // cleared.
        ok = mClassification.record(classification) &&
             (p.view == kOverdrawView ? record_overdraw(p, buffers) : record_channel(p, buffers));
    }
    // All three handles are released on every path that acquired them, including the failure path
    // and the case where culled was never acquired.
    p.pool->release(counts);
    p.pool->release(draws);
    p.pool->release(culled);
    return ok;
}

// Draws the chosen channel with a pooled depth buffer, straight into the output or, for a
// distorted lens, into a pooled float image that warp then resamples. Every pooled target is
// acquired before the draw is recorded, so a failure leaves only the cleared output.
bool DebugViewPass::record_channel(const DebugViewParams& p, const MeshletDrawBuffers& draws) {
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    TransientHandle depth = p.pool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, /* uav= */ false,
                                                           ETextureFormat(mDepthFormat), 1);
    if (depth.render_texture() == nullptr) {
        QEL_REPORT("DebugViewPass: The transient pool has no depth target; the debug view is not drawn.");
        return false;
    }
    // A distorted camera's view is drawn into a pooled target first, cleared as the output is.
    const bool warped = p.camera != nullptr && p.camera->lens_distorted();
    // Stays empty without distortion; the release at the end is then given an empty handle.
    TransientHandle drawn;
    if (warped) {
        drawn = p.pool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, /* uav= */ false,
                                               kWarpSourceFormat, 1);
        if (drawn.render_texture() == nullptr) {
            QEL_REPORT("DebugViewPass: The transient pool has no target to warp from; the debug view is not drawn.");
            // Only the depth target is held at this point, and it has to go back to the pool
            // before leaving.
            p.pool->release(depth);
            return false;
        }
        const float4 black(0.0f, 0.0f, 0.0f, 1.0f);
        GraphicsAPI::cmdb_clear_render_texture(cmdb, drawn.render_texture(), &black);
    }
    RenderTexture* target = warped ? drawn.render_texture() : p.output;
    // A pooled texture can still hold depth from an earlier use, which would wrongly reject
    // fragments in the depth test.
    GraphicsAPI::cmdb_clear_depth_texture(cmdb, depth.render_texture(), 1.0f);
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.width, p.height);
    GraphicsAPI::cmdb_set_render_targets2(cmdb, target, depth.render_texture());
    GraphicsPipeline* pipe = warped ? mChannelFloatPipeline : mChannelPipeline;
    // Push words 0 and 1: the triangle map's address over culled indices (0: none).
    uint64_t map = 0;
    // The map lies behind the culled indices in the same buffer. The offset uses one batch and the
    // same instance count as the allocation in record, and the two must stay in step. Room for the
    // map is reserved only for views that record treats as numbered, so a new view that reads it
    // must be added to that test.
    if (draws.culledIndices != nullptr)
        map = GraphicsAPI::get_buffer_address(draws.culledIndices) + culled_triangle_map_offset(1, s.instanceCount);
    // The 64-bit address travels as two words, low half first: 0x123456780 becomes 0x23456780 and
    // 0x1.
    const uint32_t words[2] = {uint32_t(map), uint32_t(map >> 32)};
    bind_frame_camera(cmdb, pipe, p.resources->global_constants(), s.cameras, s.cameraSlot, words, sizeof words);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_VertexBuffer", s.vertices);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_MeshletBuffer", s.meshlets);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_InstanceBuffer", s.instances);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_EntityBuffer", s.entities);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_MaterialBuffer", s.materials);
    bind_textures_2d(cmdb, pipe, s);
    GraphicsAPI::cmdb_set_graphics_pipeline_bindless_samplers(cmdb, pipe, "_BindlessSamplers", s.samplers,
                                                              s.samplersCount);
    // Batch 0 is the only one, because record asks for the one-batch form.
    draw_meshlet_batch(cmdb, pipe, draws, 0);
    // Makes the finished draw visible to whatever reads the target next, which is warp when the
    // lens is distorted.
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, target);
    if (warped) warp(p, target);
    p.pool->release(drawn);
    p.pool->release(depth);
    return true;
}

// Covers the output with a single triangle that samples the image through the lens mapping. Both
// kinds of view use it, so it sets its own viewport and target instead of relying on the caller's.
// The caller must already have placed a barrier on the image.
void DebugViewPass::warp(const DebugViewParams& p, RenderTexture* image) {
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    GraphicsPipeline* pipe = mWarpPipeline;
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.width, p.height);
    GraphicsAPI::cmdb_set_render_target(cmdb, p.output);
    push_with_camera_slot(cmdb, pipe, s.cameraSlot);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_CameraBuffer", s.cameras);
    GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, pipe, "_ColorTexture", image);
    bind_textures_2d(cmdb, pipe, s);
    GraphicsAPI::cmdb_set_graphics_pipeline_bindless_samplers(cmdb, pipe, "_BindlessSamplers", s.samplers,
                                                              s.samplersCount);
    GraphicsAPI::cmdb_draw(cmdb, pipe, 1, 1, EPrimitiveTopology::Triangle, false);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.output);
}

// Works in four steps on one counter buffer: clear, count in a raster draw, reduce to levels,
// resolve to colours. Each step reads what the previous one wrote, so the barriers between them
// are required.
bool DebugViewPass::record_overdraw(const DebugViewParams& p, const MeshletDrawBuffers& draws) {
    CommandBuffer* cmdb = p.commandBuffer;
    const SceneBindings& s = *p.scene;
    ConstantBuffer* globals = p.resources->global_constants();
    TransientHandle image = p.pool->acquire_render_texture(ETextureType::Tex2D, ESampleCount::X1, /* uav= */ true,
                                                           ETextureFormat::RGBA8_UNorm, 1);
    // One 32-bit counter per pixel: 1920 x 1080 takes 8,294,400 bytes.
    TransientHandle counters = p.pool->acquire_buffer(p.width * p.height * 4u, 4, EBufferFlags::None, EBufferType::GPU);
    RenderTexture* colours = image.render_texture();
    GraphicsBuffer* buffer = counters.buffer();
    if (colours == nullptr || buffer == nullptr) {
        QEL_REPORT("DebugViewPass: The transient pool has no overdraw target; the debug view is not drawn.");
        p.pool->release(image);
        p.pool->release(counters);
        return false;
    }
    // Rounded up so that edge pixels outside a whole tile are also cleared, reduced and resolved.
    const uint32_t tilesX = (p.width + kTileSize - 1) / kTileSize, tilesY = (p.height + kTileSize - 1) / kTileSize;
    // Bindings belong to a pipeline, so each of the three compute programs needs this call before
    // its dispatch. Resolve additionally needs the image it writes.
    auto bind_counters = [&](ComputeShader* pipe) {
        push_with_camera_slot(cmdb, pipe, s.cameraSlot);
        GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, pipe, "_GlobalCB", globals);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_CameraBuffer", s.cameras);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipe, "_OverdrawBufferRW", buffer);
    };

    // Counters to zero, then every front-facing fragment adds one to its pixel's counter.
    bind_counters(mOverdrawClearPipeline);
    GraphicsAPI::cmdb_dispatch(cmdb, mOverdrawClearPipeline, tilesX, tilesY, 1, true);
    // Without this, fragments could add to counters that the clear has not yet reset.
    GraphicsAPI::cmdb_barrier_buffer(cmdb, buffer);
    GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.width, p.height);
    // No depth target is bound, so hidden surfaces are counted too.
    GraphicsAPI::cmdb_set_render_target(cmdb, p.output);
    GraphicsPipeline* draw = mOverdrawPipeline;
    bind_frame_camera(cmdb, draw, globals, s.cameras, s.cameraSlot);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, draw, "_VertexBuffer", s.vertices);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, draw, "_MeshletBuffer", s.meshlets);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, draw, "_InstanceBuffer", s.instances);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, draw, "_EntityBuffer", s.entities);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, draw, "_OverdrawBufferRW", buffer);
    draw_meshlet_batch(cmdb, draw, draws, 0);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, buffer);

    // Counts to ramp levels, levels to colours.
    bind_counters(mOverdrawReducePipeline);
    GraphicsAPI::cmdb_dispatch(cmdb, mOverdrawReducePipeline, tilesX, tilesY, 1, true);
    // The levels replace the counts in the same buffer, so resolve must wait for the reduction to
    // finish.
    GraphicsAPI::cmdb_barrier_buffer(cmdb, buffer);
    bind_counters(mOverdrawResolvePipeline);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, mOverdrawResolvePipeline, "_ColorTextureRW", colours);
    GraphicsAPI::cmdb_dispatch(cmdb, mOverdrawResolvePipeline, tilesX, tilesY, 1, true);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, colours);

    // The image replaces the camera's region of the output (through the lens for a distorted camera).
    if (p.camera != nullptr && p.camera->lens_distorted()) {
        warp(p, colours);
    } else {
        // This path keeps the viewport set for the counting draw; only the render target is bound
        // again.
        GraphicsAPI::cmdb_set_render_target(cmdb, p.output);
        GraphicsAPI::cmdb_set_graphics_pipeline_render_texture(cmdb, mOverdrawCopyPipeline, "_ColorTexture", colours);
        GraphicsAPI::cmdb_draw(cmdb, mOverdrawCopyPipeline, 1, 1, EPrimitiveTopology::Triangle, false);
        GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.output);
    }
    p.pool->release(image);
    p.pool->release(counters);
    return true;
}

}  // namespace qel
