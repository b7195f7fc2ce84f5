/*
 * Records the whole splat drawing as a chain steered by the GPU: the recording side knows just the
 * total splat count, while the distance program counts the visible splats into the draw arguments.
 * Those arguments then size both the view-data dispatch and the final indirect draw. The sorted
 * index buffer carries the drawing order from the radix sort to the view records. Each step reads
 * what the one before wrote, so the barriers between them and their order have to stay. The
 * working buffers are borrowed from the transient pool and returned before record ends.
 */
#include "renderer/passes/splats.h"

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/pipeline_desc.h"
#include "renderer/library_programs.h"
#include "renderer/pipeline_states.h"
#include "renderer/render_resources.h"

namespace qel {

namespace {

// Shader library indices.
constexpr uint32_t kInitArgsShader = 74;
constexpr uint32_t kDistanceShader = 75;
constexpr uint32_t kDispatchArgsShader = 76;
constexpr uint32_t kViewDataShader = 77;

constexpr uint32_t kDrawArgumentsSize = 16;  // vertex count, instance count, first vertex, first instance
// Three 32-bit group counts: x, y and z.
constexpr uint32_t kDispatchArgumentsSize = 12;

}  // namespace

// Both limits count because a group of 1024 threads must fit the total and the x size: a device
// allowing 1024 invocations but an x size of 512 is refused. Past this check, the answer is the
// radix sort's own.
bool splat_passes_supported(const ComputeLimits& limits, const char** reason) {
    if (limits.mMaxGroupInvocations < kSplatDistanceGroup || limits.mMaxGroupSizeX < kSplatDistanceGroup) {
        if (reason != nullptr) *reason = "the distance program's groups of 1024 threads are above the device's limit";
        return false;
    }
    return radix_sort_supported(limits, reason);
}

bool GaussianSplatPass::setup(GraphicsDevice* device, uint32_t colorFormat, uint32_t depthFormat) {
    mDevice = device;
    mColorFormat = colorFormat;
    mDepthFormat = depthFormat;
    // The sort is set up here and not in reload, which is why its pipelines outlive a reload of
    // this pass.
    mRadixSort.setup(device);
    reload();
    return true;
}

void GaussianSplatPass::reload() {
    // Released before either early return, so a device that falls short is not left with pipelines
    // of an earlier library.
    release_pipelines();
    if (mDevice == nullptr) return;
    const char* reason = nullptr;
    if (!splat_passes_supported(GraphicsAPI::get_compute_limits(mDevice), &reason)) {
        QEL_LOG_ERROR("GaussianSplatPass", "Splats cannot be drawn on this device: %s.", reason);
        return;
    }
    mInitArgsPipeline = create_library_compute(mDevice, kInitArgsShader);
    mDistancePipeline = create_library_compute(mDevice, kDistanceShader);
    mDispatchArgsPipeline = create_library_compute(mDevice, kDispatchArgsShader);
    mViewDataPipeline = create_library_compute(mDevice, kViewDataShader);
    mDrawPipeline = create_library_graphics(
        mDevice, kSplatDrawPrograms, splat_draw_pipeline_state(ETextureFormat(mColorFormat), ETextureFormat(mDepthFormat)));
}

// Kept apart from release so that reload can replace these pipelines without touching the sort's.
void GaussianSplatPass::release_pipelines() {
    release_compute_pipeline(mInitArgsPipeline);
    release_compute_pipeline(mDistancePipeline);
    release_compute_pipeline(mDispatchArgsPipeline);
    release_compute_pipeline(mViewDataPipeline);
    release_graphics_pipeline(mDrawPipeline);
}

void GaussianSplatPass::release() {
    release_pipelines();
    mRadixSort.release();
}

// Buffers are sized for all n splats, since the visible number is not known while recording. A
// true result means the overlay was cleared and drawn, even if no splat turned out visible.
bool GaussianSplatPass::record(const SplatParams& p) {
    // 1. Nothing to draw.
    const SceneBindings& s = *p.scene;
    const uint32_t n = s.splatCount;
    if (!has_splats(s)) return false;
    if (mDrawPipeline == nullptr || mViewDataPipeline == nullptr || !mRadixSort.ready()) {
        QEL_REPORT("GaussianSplatPass: no pipelines; the splats are not drawn.");
        return false;
    }
    TransientPool& pool = *p.pool;
    CommandBuffer* cmdb = p.commandBuffer;
    ConstantBuffer* globals = p.resources->global_constants();
    // Zeroing the block also clears its reserved words. It is 60 bytes long, the most
    // push_with_camera_slot accepts before the slot's word at byte 60.
    SplatConstants constants = {};
    constants.splatCount = n;

    // 2. The sort's keys and payloads, the view records and the draw arguments (the pool's sizes
    // are 32-bit: the splat limit keeps n x 32 far below).
    TransientHandle indices = pool.acquire_buffer(n * 4u, 4, EBufferFlags::None, EBufferType::GPU);
    // The keys are in step with the indices: entry i of both belongs together, and the sort moves
    // them as pairs.
    TransientHandle distances = pool.acquire_buffer(n * 4u, 4, EBufferFlags::None, EBufferType::GPU);
    TransientHandle drawArgs = pool.acquire_buffer(kDrawArgumentsSize, 4, EBufferFlags::Indirect, EBufferType::GPU);
    TransientHandle dispatchArgs =
        pool.acquire_buffer(kDispatchArgumentsSize, 4, EBufferFlags::Indirect, EBufferType::GPU);
    // The product is tested in 64 bits because the size passed on is 32-bit: 134217727 splats need
    // 4294967264 bytes and fit, one more would wrap to 0. Above that the handle stays empty, which
    // stops the recording below. The n x 4 sizes cannot wrap when this one fits.
    TransientHandle views = uint64_t(n) * kSplatViewDataSize <= UINT32_MAX
                                ? pool.acquire_buffer(n * kSplatViewDataSize, kSplatViewDataSize,
                                                      EBufferFlags::DeviceAddress, EBufferType::GPU)
                                : TransientHandle{};
    // One missing buffer stops all the steps, but the code still runs on to the releases, so the
    // buffers that were acquired go back.
    bool ok = !indices.empty() && !distances.empty() && !drawArgs.empty() && !dispatchArgs.empty() && !views.empty();
    if (!ok) QEL_REPORT("GaussianSplatPass: the transient pool could not supply the splat buffers; nothing is drawn.");
    if (ok) {
        const uint64_t splatAddress = GraphicsAPI::get_buffer_address(s.splats);
        const uint64_t viewAddress = GraphicsAPI::get_buffer_address(views.buffer());
        // Low word first: the address 0x0000000123456789 is pushed as 0x23456789, then 0x00000001.
        constants.splats[0] = uint32_t(splatAddress);
        constants.splats[1] = uint32_t(splatAddress >> 32);
        constants.views[0] = uint32_t(viewAddress);
        constants.views[1] = uint32_t(viewAddress >> 32);
    }

    if (ok) {
        // 3. Draw arguments: no vertex yet, one instance.
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mInitArgsPipeline, "_IndirectBufferRW", drawArgs.buffer());
        GraphicsAPI::cmdb_dispatch(cmdb, mInitArgsPipeline, 1, 1, 1, true);
        // The distance program writes its count into these arguments, so their starting values
        // must be in place first.
        GraphicsAPI::cmdb_barrier_buffer(cmdb, drawArgs.buffer());

        // 4. Distance keys, splat indices and the visible splats' vertices.
        push_with_camera_slot(cmdb, mDistancePipeline, s.cameraSlot, &constants, sizeof constants);
        GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, mDistancePipeline, "_GlobalCB", globals);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mDistancePipeline, "_CameraBuffer", s.cameras);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mDistancePipeline, "_SplatDistanceBufferRW", distances.buffer());
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mDistancePipeline, "_SplatIndexBufferRW", indices.buffer());
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mDistancePipeline, "_IndirectBufferRW", drawArgs.buffer());
        // Rounded up so that the last partial group runs too: 1024 splats take (1024 + 1023) /
        // 1024 = 1 group, 1025 take 2.
        GraphicsAPI::cmdb_dispatch_rows(cmdb, mDistancePipeline, (n + kSplatDistanceGroup - 1) / kSplatDistanceGroup, 1,
                                        true);
        // The sort takes the first two buffers as its input; the arguments are read by the
        // dispatch-arguments program.
        GraphicsAPI::cmdb_barrier_buffer(cmdb, distances.buffer());
        GraphicsAPI::cmdb_barrier_buffer(cmdb, indices.buffer());
        GraphicsAPI::cmdb_barrier_buffer(cmdb, drawArgs.buffer());

        // 5. Near to far.
        ok = mRadixSort.sort({&pool, n, cmdb, distances.buffer(), indices.buffer()});
    }
    // The keys have no use after the sort, so they go back early, also when the sort was skipped
    // or failed. From here the order lives in the indices alone.
    pool.release(distances);

    // If the sort failed, the overlay is not even cleared; the false result tells the caller that
    // it holds nothing from this call.
    if (ok) {
        // 6. The view-data dispatch from the draw arguments.
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mDispatchArgsPipeline, "_IndirectBuffer", drawArgs.buffer());
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mDispatchArgsPipeline, "_IndirectBufferRW",
                                                    dispatchArgs.buffer());
        GraphicsAPI::cmdb_dispatch(cmdb, mDispatchArgsPipeline, 1, 1, 1, true);
        // The group counts must be written before the indirect dispatch below fetches them.
        GraphicsAPI::cmdb_barrier_buffer(cmdb, dispatchArgs.buffer());

        // 7. One view record per visible splat, in drawing order.
        GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, mViewDataPipeline, "_GlobalCB", globals);
        // The view-data program gets both addresses, to read the splats and write the view
        // records. The draw program's own push holds just the view address, in its first two
        // words.
        push_with_camera_slot(cmdb, mViewDataPipeline, s.cameraSlot, &constants, sizeof constants);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mViewDataPipeline, "_CameraBuffer", s.cameras);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mViewDataPipeline, "_ChunkDataBuffer", s.splatChunks);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mViewDataPipeline, "_SplatIndexBufferRW", indices.buffer());
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mViewDataPipeline, "_IndirectBufferRW", drawArgs.buffer());
        // x at most kDispatchRowGroups, the rest in rows along y (the DISPATCH_ARGS program).
        GraphicsAPI::cmdb_dispatch_indirect(cmdb, mViewDataPipeline, dispatchArgs.buffer(), 0, true);
        // The draw reaches the records through their pushed address, not through a binding, so
        // this barrier is what orders its reads after the writes.
        GraphicsAPI::cmdb_barrier_buffer(cmdb, views.buffer());

        // 8. A cleared overlay over the camera's region.
        const float4 clear(0.0f, 0.0f, 0.0f, 0.0f);
        // Zero alpha means nothing covers the pixel: compositing gives 0 + (1 - 0) * colour_in
        // there, the colour unchanged.
        GraphicsAPI::cmdb_clear_render_texture(cmdb, p.overlayTarget, &clear);
        GraphicsAPI::cmdb_set_render_targets2(cmdb, p.overlayTarget, p.depthTarget);
        GraphicsAPI::cmdb_set_viewport(cmdb, 0, 0, p.width, p.height);

        // 9. One triangle a splat, as many vertices as the distance program counted.
        push_with_camera_slot(cmdb, mDrawPipeline, s.cameraSlot, constants.views, sizeof constants.views);
        GraphicsAPI::cmdb_set_graphics_pipeline_cbuffer(cmdb, mDrawPipeline, "_GlobalCB", globals);
        GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, mDrawPipeline, "_CameraBuffer", s.cameras);
        // With 1000 visible splats the arguments hold 3000 vertices and one instance. With none
        // visible the vertex count is 0 and the overlay stays as cleared.
        GraphicsAPI::cmdb_draw_indirect(cmdb, mDrawPipeline, drawArgs.buffer(), 0, EPrimitiveTopology::Triangle, false);
        GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.overlayTarget);
        // Recorded while the arguments are still held, before they return to the pool.
        if (p.drawArgumentsCopy != nullptr)
            GraphicsAPI::cmdb_copy_buffer(cmdb, drawArgs.buffer(), 0, p.drawArgumentsCopy, 0, kDrawArgumentsSize);
    }

    // 10. Everything back to the pool.
    pool.release(views);
    // Reached on success and failure alike, so no path past the acquisition keeps a buffer.
    pool.release(indices);
    pool.release(drawArgs);
    pool.release(dispatchArgs);
    return ok;
}

}  // namespace qel
