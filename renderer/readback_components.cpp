/*
 * Records the commands that copy rendered images into buffers, as four-byte pixels or packed by a
 * compute program to three bytes per pixel. One packing function splits a single image into bands
 * that fit the device limits, the other packs several images in one dispatch. Two components drive
 * them from renderer callbacks: Startup makes the pipelines and reads the limits that PostRender
 * depends on. The first component owns its buffers, while the second writes into a buffer it is
 * given and queues views to pack them together. The work is only recorded here, so the bytes are
 * there once the command buffer has run.
 */
#include "renderer/readback_components.h"

#include <algorithm>
#include <numeric>

#include "core/log.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "renderer/renderer.h"

namespace qel {

// A missing library, shader or device ends in the same error and a null result. Callers keep the
// null and test for it where they pack.
ComputeShader* create_pack_rgb8_pipeline(GraphicsDevice* device, const char* category, uint32_t index) {
    ShaderLibrary* library = Singleton<ShaderLibrary>::exists() ? Singleton<ShaderLibrary>::get() : nullptr;
    const CompiledShader* shader = library != nullptr ? library->get_shader(index) : nullptr;
    ComputeShader* pipeline =
        shader != nullptr && device != nullptr ? GraphicsAPI::create_compute_shader(device, shader) : nullptr;
    if (pipeline == nullptr) QEL_LOG_ERROR(category, "Failed to create the RGB8 packing program.");
    return pipeline;
}

// Returns the number of thread groups dispatched, 0 if nothing was recorded. The pipeline is not
// checked here, so callers must rule out null first.
uint32_t record_pack_rgb8(CommandBuffer* cmdb, ComputeShader* pipeline, RenderTexture* target, GraphicsBuffer* output,
                          uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint64_t outputOffset,
                          const ComputeLimits& limits) {
    if (width == 0 || height == 0) return 0;
    // Bands of whole rows whose pixel count is a multiple of four, so that every band but the
    // last fills its groups and the next band starts on a group: a band of r rows writes exactly
    // 3 r width bytes (r width / 4 groups), the last one at most 9 more (one more group). A
    // window holds its band plus fewer than `alignment` bytes before it.
    const uint64_t alignment = limits.mStorageOffsetAlignment > 4 ? limits.mStorageOffsetAlignment : 4;
    // The fewest rows whose pixels divide by four: width 8 gives 1, width 6 gives 2 (12 pixels),
    // width 5 gives 4 (20 pixels).
    const uint64_t rowStep = 4 / std::gcd(width, 4u);
    // Room for the bytes before the band and for the unused tail of its last group. The comparison
    // below keeps the unsigned subtraction from wrapping on a tiny range.
    const uint64_t reserve = alignment + kPackRGB8GroupBytes;
    const uint64_t bandBytes = limits.mMaxStorageRange > reserve ? limits.mMaxStorageRange - reserve : 0;
    const uint64_t bandGroups = uint64_t(limits.mMaxDispatchGroups) * kPackRGB8GroupSize;
    const uint64_t byBytes = bandBytes / (uint64_t(width) * 3);
    // Pixels per dispatch divided by the width, with one packing group held back. The test for
    // zero keeps bandGroups - 1 from wrapping.
    const uint64_t byGroups = bandGroups > 0 ? (bandGroups - 1) * 4 / width : 0;
    // The tighter limit, rounded down to whole steps: at width 6, a limit of 667 rows becomes 666.
    const uint64_t bandRows = (byBytes < byGroups ? byBytes : byGroups) / rowStep * rowStep;
    // Must return here: with zero rows per band the loop below would not advance. A whole step of
    // rows has to fit, even for an image with fewer rows than that.
    if (bandRows == 0) {
        QEL_REPORT("RGB8 packing: rows of %u pixels do not fit one storage-buffer binding of %llu bytes and one "
                   "dispatch of %u groups.",
                   width, (unsigned long long)limits.mMaxStorageRange, limits.mMaxDispatchGroups);
        return 0;
    }
    uint32_t dispatched = 0;
    for (uint32_t row = 0; row < height;) {
        const uint32_t rows = uint32_t(height - row < bandRows ? height - row : bandRows);
        const uint64_t groups = packed_rgb8_groups(width, rows);
        // Rows before this one hold a multiple of four pixels, so bands begin a multiple of 12
        // bytes apart and do not share a word. At width 6, a band starting at row 2 begins 36
        // bytes in.
        const uint64_t offset = outputOffset + uint64_t(row) * width * 3;
        // A binding has to start on the device's alignment, so the start is rounded down and the
        // program gets the difference. With an alignment of 256, offset 1000 binds from 768 and
        // passes 232.
        const uint64_t start = offset / alignment * alignment;
        const uint32_t constants[6] = {width, rows, x, y + row, uint32_t(groups), uint32_t(offset - start)};
        GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, pipeline, constants, sizeof constants);
        GraphicsAPI::cmdb_set_compute_shader_render_texture_unorm(cmdb, pipeline, "_ColorTexture", target);
        GraphicsAPI::cmdb_set_compute_shader_buffer_range(cmdb, pipeline, "_OutputBufferRW", output, start,
                                                          offset - start + groups * kPackRGB8GroupBytes);
        // Rounded up so that a partly filled last thread group still runs. The byGroups limit
        // keeps this within mMaxDispatchGroups.
        const uint32_t dispatch = uint32_t((groups + kPackRGB8GroupSize - 1) / kPackRGB8GroupSize);
        GraphicsAPI::cmdb_dispatch(cmdb, pipeline, dispatch, 1, 1, true);
        dispatched += dispatch;
        row += rows;
    }
    // One barrier after the last band makes the bytes ready for later commands, such as the copy
    // in ReadbackComponent::on_post_render(). The bands write separate bytes, so their order among
    // themselves does not matter.
    GraphicsAPI::cmdb_barrier_buffer(cmdb, output);
    return dispatched;
}

// The checks come before the first recorded command, so a result of 0 means the command buffer is
// untouched and the caller can pack the images one by one instead, as pack_queued() does.
uint32_t record_pack_rgb8_images(CommandBuffer* cmdb, ComputeShader* pipeline, const PackedImage* images,
                                 uint32_t count, GraphicsBuffer* output, const ComputeLimits& limits) {
    if (pipeline == nullptr || images == nullptr || count == 0 || count > kPackRGB8MaxImages) return 0;
    // One window from the aligned byte at or before the first image's bytes to the end of the
    // last one's; the grid as wide as the image with the most groups.
    const uint64_t alignment = limits.mStorageOffsetAlignment > 4 ? limits.mStorageOffsetAlignment : 4;
    uint64_t first = ~0ull, end = 0, widest = 0;
    RenderTexture* targets[kPackRGB8MaxImages];
    for (uint32_t v = 0; v < count; ++v) {
        const PackedImage& image = images[v];
        // Sizes above 0xFFFF would spill out of their 16-bit halves in the constants below, and
        // offsets are passed in words, so they must divide by 4. One bad image refuses the whole
        // set.
        if (image.target == nullptr || image.width == 0 || image.height == 0 || image.width > 0xFFFFu ||
            image.height > 0xFFFFu || image.outputOffset % 4 != 0)
            return 0;
        const uint64_t groups = packed_rgb8_groups(image.width, image.height);
        first = std::min(first, image.outputOffset);
        end = std::max(end, image.outputOffset + groups * kPackRGB8GroupBytes);
        widest = std::max(widest, groups);
        targets[v] = image.target;
    }
    const uint64_t start = first / alignment * alignment;
    const uint64_t dispatch = (widest + kPackRGB8GroupSize - 1) / kPackRGB8GroupSize;
    // The window covers the gaps between images too, so small images placed far apart can still
    // exceed one binding.
    if (end - start > limits.mMaxStorageRange || dispatch > limits.mMaxDispatchGroups) return 0;
    // Two words per image: width | height << 16, its output offset in words from the window's start.
    uint32_t constants[2 * kPackRGB8MaxImages] = {};
    for (uint32_t v = 0; v < count; ++v) {
        // A 640 x 480 image gives 0x01E00280. If the next one starts 921600 bytes into the window,
        // its offset word is 230400.
        constants[2 * v] = images[v].width | images[v].height << 16;
        constants[2 * v + 1] = uint32_t((images[v].outputOffset - start) / 4);
    }
    // Sends the full array whatever the count; entries past it are zero from the initialiser.
    GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, pipeline, constants, sizeof constants);
    GraphicsAPI::cmdb_set_compute_shader_render_textures_unorm(cmdb, pipeline, "_ColorTextures", targets, count);
    GraphicsAPI::cmdb_set_compute_shader_buffer_range(cmdb, pipeline, "_OutputBufferRW", output, start, end - start);
    // The grid is one row of thread groups per image, and shorter images get as many groups as the
    // longest.
    GraphicsAPI::cmdb_dispatch(cmdb, pipeline, uint32_t(dispatch), count, 1, true);
    GraphicsAPI::cmdb_barrier_buffer(cmdb, output);
    return uint32_t(dispatch) * count;
}

namespace {

// Whether the region lies inside the target (computed in 64 bits, so no sum wraps).
bool region_inside(uint32_t x, uint32_t y, uint32_t width, uint32_t height, const Renderer& renderer) {
    return uint64_t(x) + width <= renderer.width() && uint64_t(y) + height <= renderer.height();
}

}  // namespace

// ---- ReadbackComponent ----

void ReadbackComponent::register_callbacks(Renderer& renderer, uint8_t priority) {
    // The callbacks are static and get the component back through this pointer, so it must stay
    // alive and in place while the renderer can call them.
    renderer.register_callback(uint8_t(EInjectionPoint::Startup), on_startup, priority, this);
    renderer.register_callback(uint8_t(EInjectionPoint::Shutdown), on_shutdown, priority, this);
    renderer.register_callback(uint8_t(EInjectionPoint::Resize), on_resize, priority, this);
    renderer.register_callback(uint8_t(EInjectionPoint::PostRender), on_post_render, priority, this);
}

// Overwrites both pointers, so earlier buffers have to be destroyed first, as on_resize() does. A
// failed allocation is reported and leaves a null that on_post_render() tests for.
void ReadbackComponent::create_buffers(GraphicsDevice* device, uint32_t width, uint32_t height) {
    // Widened before multiplying: 32768 x 32768 pixels need 2^32 bytes, which would wrap to 0 in
    // 32 bits.
    mReadbackBytes = uint64_t(width) * height * 4;
    // The packed image of the whole target fits the GPU buffer also on targets of 1, 2 or 5
    // pixels, whose last group reaches past 4 bytes per pixel.
    const uint64_t packed = packed_rgb8_groups(width, height) * kPackRGB8GroupBytes;
    mReadbackBuffer = GraphicsAPI::create_buffer(device, mReadbackBytes, 4, EBufferType::Readback, EBufferFlags::None,
                                                 "ReadbackBuffer");
    // A 5 x 1 target shows why the larger size is taken: its two groups write 24 bytes, while four
    // bytes per pixel give 20.
    mGPUBuffer = GraphicsAPI::create_buffer(device, packed > mReadbackBytes ? packed : mReadbackBytes, 4,
                                            EBufferType::GPU, EBufferFlags::None, "ReadbackGPUBuffer");
    if (mReadbackBuffer == nullptr || mGPUBuffer == nullptr)
        QEL_REPORT("ReadbackComponent: Failed to allocate readback buffer.");
}

// Clearing the pointers makes a second call harmless and tells the callbacks that there is nothing
// to copy into.
void ReadbackComponent::destroy_buffers() {
    if (mReadbackBuffer != nullptr) GraphicsAPI::destroy_buffer(mReadbackBuffer);
    if (mGPUBuffer != nullptr) GraphicsAPI::destroy_buffer(mGPUBuffer);
    mReadbackBuffer = nullptr;
    mGPUBuffer = nullptr;
    mReadbackBytes = 0;
}

bool ReadbackComponent::on_startup(Renderer* renderer, void* payload, void* user) {
    ReadbackComponent* self = static_cast<ReadbackComponent*>(user);
    const StartupPayload* startup = static_cast<const StartupPayload*>(payload);
    // Both accepted formats take four bytes per pixel, which the buffer sizes count on. Another
    // format is reported, and startup goes on.
    if (startup->format != uint32_t(ETextureFormat::RGBA8_SRGB) && startup->format != uint32_t(ETextureFormat::BGRA8_SRGB))
        QEL_REPORT("Readback component: Unsupported format");
    self->create_buffers(renderer->device(), startup->width, startup->height);
    // Without this pipeline the full-texture and region modes still work, as they are plain
    // copies.
    self->mPipeline = create_pack_rgb8_pipeline(renderer->device(), "ReadbackComponent");
    self->mLimits = GraphicsAPI::get_compute_limits(renderer->device());
    return true;
}

bool ReadbackComponent::on_shutdown(Renderer*, void*, void* user) {
    ReadbackComponent* self = static_cast<ReadbackComponent*>(user);
    if (self->mReadbackBuffer == nullptr) QEL_REPORT("ReadbackComponent: Shutdown called on uninitialized component.");
    self->destroy_buffers();
    release_compute_pipeline(self->mPipeline);
    return true;
}

bool ReadbackComponent::on_resize(Renderer* renderer, void* payload, void* user) {
    ReadbackComponent* self = static_cast<ReadbackComponent*>(user);
    const ResizePayload* resize = static_cast<const ResizePayload*>(payload);
    // Replaces buffers that exist and creates none otherwise. The pipeline and limits do not
    // depend on the size, so they stay.
    if (self->mReadbackBuffer != nullptr) {
        self->destroy_buffers();
        self->create_buffers(renderer->device(), resize->width, resize->height);
    }
    return true;
}

// Records at most one readback per call, chosen by mMode, with the result at the start of the
// readback buffer. It returns true even when it copies nothing.
bool ReadbackComponent::on_post_render(Renderer* renderer, void* payload, void* user) {
    ReadbackComponent* self = static_cast<ReadbackComponent*>(user);
    CommandBuffer* cmdb = static_cast<const RenderPayload*>(payload)->commandBuffer;
    RenderTexture* target = renderer->color_target();
    if (self->mReadbackBuffer == nullptr || target == nullptr) return true;
    const EReadbackMode mode = EReadbackMode(self->mMode);
    if (mode == EReadbackMode::FullTexture) {
        GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, target, 0, self->mReadbackBuffer, 0);
        return true;
    }
    if (mode != EReadbackMode::Region && mode != EReadbackMode::PackedRGB8) return true;
    if (!region_inside(self->mRegionX, self->mRegionY, self->mRegionWidth, self->mRegionHeight, *renderer)) {
        QEL_REPORT("Readback component: Readback region exceeds viewport size.");
        return true;  // nothing is copied from outside the target
    }
    if (self->mRegionWidth == 0 || self->mRegionHeight == 0) return true;
    if (mode == EReadbackMode::Region) {
        // The casts to signed keep their values because the region was found to lie inside the
        // target.
        const int2 offset(int32_t(self->mRegionX), int32_t(self->mRegionY));
        const uint2 extent(self->mRegionWidth, self->mRegionHeight);
        GraphicsAPI::cmdb_copy_texture_region_to_buffer(cmdb, target, 0, &offset, &extent, self->mReadbackBuffer, 0, 0);
        return true;
    }
    // Packed: the region's groups into the GPU buffer (room for the whole target's), then as
    // many of those bytes as the readback buffer holds: every pixel byte, as 3 bytes per pixel
    // never exceed its 4.
    if (self->mPipeline == nullptr || self->mGPUBuffer == nullptr) return true;  // reported at Startup
    const uint64_t bytes = packed_rgb8_groups(self->mRegionWidth, self->mRegionHeight) * kPackRGB8GroupBytes;
    record_pack_rgb8(cmdb, self->mPipeline, target, self->mGPUBuffer, self->mRegionX, self->mRegionY,
                     self->mRegionWidth, self->mRegionHeight, 0, self->mLimits);
    // The cap matters on tiny targets: a 5 x 1 region packs into 24 bytes, 20 are copied, and its
    // pixels take the first 15.
    GraphicsAPI::cmdb_copy_buffer(cmdb, self->mGPUBuffer, 0, self->mReadbackBuffer, 0,
                                  bytes < self->mReadbackBytes ? bytes : self->mReadbackBytes);
    return true;
}

// ---- InteropReadbackComponent ----

void InteropReadbackComponent::register_callbacks(Renderer& renderer, uint8_t priority) {
    // No Resize callback is needed: this component creates no buffer of its own, and queue_view()
    // checks the sizes at each PostRender.
    renderer.register_callback(uint8_t(EInjectionPoint::Startup), on_startup, priority, this);
    renderer.register_callback(uint8_t(EInjectionPoint::Shutdown), on_shutdown, priority, this);
    renderer.register_callback(uint8_t(EInjectionPoint::PostRender), on_post_render, priority, this);
}

bool InteropReadbackComponent::on_startup(Renderer* renderer, void*, void* user) {
    InteropReadbackComponent* self = static_cast<InteropReadbackComponent*>(user);
    // Released before being replaced, so a repeated Startup does not leak the earlier pipelines.
    release_compute_pipeline(self->mPipeline);
    release_compute_pipeline(self->mImagesPipeline);
    self->mPipeline = create_pack_rgb8_pipeline(renderer->device(), "InteropReadbackComponent");
    // May stay null: record_pack_rgb8_images() then returns 0 and the images are packed singly.
    self->mImagesPipeline =
        create_pack_rgb8_pipeline(renderer->device(), "InteropReadbackComponent", kPackRGB8ImagesShaderIndex);
    self->mLimits = GraphicsAPI::get_compute_limits(renderer->device());
    self->mQueuedCount = 0;
    return true;
}

bool InteropReadbackComponent::on_shutdown(Renderer*, void*, void* user) {
    InteropReadbackComponent* self = static_cast<InteropReadbackComponent*>(user);
    release_compute_pipeline(self->mPipeline);
    release_compute_pipeline(self->mImagesPipeline);
    self->mQueuedCount = 0;
    return true;
}

// Drops stale entries, queues this view, then packs unless the image can wait. In a span of three
// views the first two calls leave one and two images queued, and the third packs three. The result
// tells how queueing this view went, not the packing.
bool InteropReadbackComponent::on_post_render(Renderer* renderer, void* payload, void* user) {
    InteropReadbackComponent* self = static_cast<InteropReadbackComponent*>(user);
    const RenderPayload* render = static_cast<const RenderPayload*>(payload);
    // Stays 0 on calls that put off packing; the call that packs reports the groups of the whole
    // queue.
    self->mLastDispatchGroups = 0;
    // A queue is recorded into a single command buffer, so images from an earlier one cannot join
    // this one's.
    if (self->mQueuedCount > 0 && self->mQueuedCommands != render->commandBuffer) {
        QEL_REPORT("InteropReadbackComponent: Images queued for packing in another command buffer were dropped.");
        self->mQueuedCount = 0;
    }
    const bool ok = self->queue_view(*renderer, *render);
    // The image of a span's view but its last is the view's own output, which nothing writes
    // until the span's last PostRender: its packing waits there and joins the others' in one
    // dispatch. The image of any other PostRender is rewritten by the next image: packed now.
    if (!renderer->holds_view_image() || self->mQueuedCount == kPackRGB8MaxImages) self->pack_queued();
    return ok;
}

void InteropReadbackComponent::pack_queued() {
    const uint32_t count = mQueuedCount;
    // Emptied up front, so the queue is clear whichever way the packing goes.
    mQueuedCount = 0;
    if (count == 0) return;
    uint32_t groups = count > 1 ? record_pack_rgb8_images(mQueuedCommands, mImagesPipeline, mQueued, count,
                                                          mColorBuffer, mLimits)
                                : 0;
    // Reached for a single image and when the joint dispatch was refused. Packing one by one can
    // still succeed there, since record_pack_rgb8() splits an image into bands where one window
    // would be too large.
    if (groups == 0) {
        for (uint32_t v = 0; v < count; ++v) {
            const PackedImage& image = mQueued[v];
            groups += record_pack_rgb8(mQueuedCommands, mPipeline, image.target, mColorBuffer, 0, 0, image.width,
                                       image.height, image.outputOffset, mLimits);
        }
    }
    mLastDispatchGroups = groups;
}

// Returns false when packing is disabled or the output is unusable, and true when there is just no
// image to pack. An image joins the queue after passing the checks, so pack_queued() need not
// repeat them.
bool InteropReadbackComponent::queue_view(Renderer& renderer, const RenderPayload& render) {
    if (!mEnabled) return false;
    const uint2 size = renderer.camera_set().camera(uint32_t(render.cameraIndex)).resolution();
    if (mOutputOffset % 4 != 0) {
        QEL_REPORT("InteropReadbackComponent: Output offset must be a multiple of 4 bytes.");
        return false;
    }
    const uint64_t groups = packed_rgb8_groups(size.x, size.y);
    if (mColorBuffer == nullptr) {
        QEL_REPORT("InteropReadbackComponent: No color buffer bound.");
        return false;
    }
    // The offset is compared first so that the subtraction cannot wrap. With 1000 bytes and an
    // offset of 400, 50 groups of 12 bytes just fit and 51 do not.
    if (mColorBufferSize < mOutputOffset || mColorBufferSize - mOutputOffset < groups * 12) {
        QEL_REPORT("InteropReadbackComponent: Color buffer is smaller than the required size.");
        return false;
    }
    if (size.x > renderer.width() || size.y > renderer.height()) {
        // The pipeline refused this camera: there is no image of its size to pack.
        QEL_LOG_ERROR("InteropReadbackComponent", "Camera of %u x %u exceeds the %u x %u colour target; nothing packed.",
                      size.x, size.y, renderer.width(), renderer.height());
        return true;
    }
    if (groups == 0 || mPipeline == nullptr || renderer.color_target() == nullptr) return true;
    // The offset is stored with the image, so it may change from view to view. The buffer is not:
    // pack_queued() reads mColorBuffer when it packs, so the same buffer has to stay bound until
    // then.
    mQueued[mQueuedCount++] = PackedImage{renderer.color_target(), size.x, size.y, mOutputOffset};
    mQueuedCommands = render.commandBuffer;
    return true;
}

}  // namespace qel
