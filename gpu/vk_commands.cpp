// Recording operations that run GPU programs or fixed-function units: dispatches, draws with
// dynamic rendering, ray tracing, acceleration-structure builds and time queries. Each flushes
// the command buffer's queued barriers right before its own work (the time queries excepted),
// binds the pipeline's current descriptor-set group and moves the ring on as the binding model
// says (vk_pipelines.h).
//
// A null pipeline (a creation that was refused) records nothing, with a report.
#include "core/log.h"
#include "core/scratch_scope.h"
#include "gpu/vk_accel.h"
#include "gpu/vk_backend.h"
#include "gpu/vk_command_buffer.h"
#include "gpu/vk_compile_ahead.h"
#include "gpu/vk_device.h"
#include "gpu/vk_formats.h"
#include "gpu/vk_pipelines.h"
#include "gpu/vk_resources.h"
#include "gpu/vk_time_query.h"
#include "gpu/pipeline_desc.h"

namespace qel::vk_backend {

namespace {

bool can_record(CommandBuffer* cmdb, const void* object, const char* operation) {
    if (cmdb != nullptr && object != nullptr) return true;
    QEL_REPORT("Vulkan API: %s without a command buffer or its object.", operation);
    return false;
}

// Records one build command for the `count` structures (BLASes or TLASes, none null) and queues
// the barrier that makes their results visible to later builds and traces.
template <typename T>
void record_builds(CommandBuffer* cmdb, T* const* items, uint32_t count) {
    ScratchScope scope;
    Allocator* scratch = scope.allocator();
    if (scratch == nullptr) return;
    auto* infos = static_cast<VkAccelerationStructureBuildGeometryInfoKHR*>(
        scratch->allocate(uint64_t(count) * sizeof(VkAccelerationStructureBuildGeometryInfoKHR), 8));
    auto* ranges = static_cast<const VkAccelerationStructureBuildRangeInfoKHR**>(
        scratch->allocate(uint64_t(count) * sizeof(void*), 8));
    if (infos == nullptr || ranges == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) {
        infos[i] = items[i]->mBuildInfo;
        ranges[i] = &items[i]->mRange;
    }
    cmdb->flush_barriers();
    cmdb->mDevice->mRayTracing.mCmdBuildAccelerationStructures(cmdb->mCommandBuffer, count, infos, ranges);
    queue_acceleration_build_barrier(cmdb);
}

// Binds the pipeline and its current group: the group the binding operations wrote into since
// the last advance. The ring is prepared first, so that a pipeline bound without any binding
// operation since a reset (or since an advance) still has a group to bind.
void bind_pipeline(CommandBuffer* cmdb, VkPipeline pipeline, PipelineBinding& binding) {
    prepare_descriptor_sets(binding, cmdb->mDevice, cmdb->mResetCount);
    vkCmdBindPipeline(cmdb->mCommandBuffer, binding.mBindPoint, pipeline);
    bind_current_descriptor_sets(cmdb, binding);
}

VkRenderingAttachmentInfo attachment(const Texture* target, VkImageLayout layout) {
    VkRenderingAttachmentInfo info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    info.imageView = target->mView;
    info.imageLayout = layout;
    info.resolveMode = VK_RESOLVE_MODE_NONE;
    info.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    info.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    return info;
}

// The attachments a rendering for `pipeline` binds from the current targets (at least one,
// checked by begin_rendering): the last target as depth and stencil when it has them and the
// pipeline tests them, the others as colour.
CommandBuffer::OpenRendering rendering_attachments(const CommandBuffer* cmdb, const GraphicsPipeline* pipeline) {
    CommandBuffer::OpenRendering r;
    r.mTargetCount = cmdb->mRenderTargetCount;
    for (uint32_t i = 0; i < r.mTargetCount; ++i) r.mTargets[i] = cmdb->mRenderTargets[i];
    const GraphicsPipelineDesc& desc = pipeline->mDesc;
    const Texture* last = cmdb->mRenderTargets[r.mTargetCount - 1];
    r.mDepth = is_depth_format(last->mFormat) && desc.mDepthTest;
    r.mStencil = has_stencil(last->mFormat) && desc.mStencilTest;
    r.mColorCount = r.mDepth || r.mStencil ? r.mTargetCount - 1 : r.mTargetCount;
    r.mArea = {{cmdb->mViewportX, cmdb->mViewportY}, {cmdb->mViewportWidth, cmdb->mViewportHeight}};
    return r;
}

// Whether a draw with `pipeline` may go into the rendering instance still open: the same
// attachments over the same area, and no barrier queued since (a barrier must be recorded
// outside the rendering, and it means the draw waits for something).
bool continues_open_rendering(const CommandBuffer* cmdb, const GraphicsPipeline* pipeline) {
    if (!cmdb->mRenderingOpen || !cmdb->mMemoryBarriers.empty() || !cmdb->mBufferBarriers.empty() ||
        !cmdb->mImageBarriers.empty())
        return false;
    const CommandBuffer::OpenRendering& open = cmdb->mOpenRendering;
    if (cmdb->mRenderTargetCount != open.mTargetCount) return false;
    for (uint32_t i = 0; i < open.mTargetCount; ++i)
        if (cmdb->mRenderTargets[i] != open.mTargets[i]) return false;
    const CommandBuffer::OpenRendering next = rendering_attachments(cmdb, pipeline);
    return next.mColorCount == open.mColorCount && next.mDepth == open.mDepth && next.mStencil == open.mStencil &&
           next.mArea.offset.x == open.mArea.offset.x && next.mArea.offset.y == open.mArea.offset.y &&
           next.mArea.extent.width == open.mArea.extent.width && next.mArea.extent.height == open.mArea.extent.height;
}

// Steps 2 to 7 of a draw, around the draw command itself. The rendering stays open after the
// draw, for the next draw into the same attachments (vk_command_buffer.h).
template <typename DrawFn>
void draw_common(CommandBuffer* cmdb, GraphicsPipeline* pipeline, EPrimitiveTopology topology, bool wireframe,
                 bool drawUnknownTopology, DrawFn&& draw) {
    if (!continues_open_rendering(cmdb, pipeline) && !begin_rendering(cmdb, pipeline)) return;
    GraphicsDevice* device = cmdb->mDevice;
    device->mCmdSetRasterizationSamples(cmdb->mCommandBuffer, to_vk_sample_count(cmdb->mRenderTargets[0]->mSamples));
    bind_pipeline(cmdb, compiled_pipeline(pipeline), pipeline->mBinding);
    device->mCmdSetPolygonMode(cmdb->mCommandBuffer, wireframe ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL);
    bool known = true;
    switch (topology) {
        case EPrimitiveTopology::Point: device->mCmdSetPrimitiveTopology(cmdb->mCommandBuffer, VK_PRIMITIVE_TOPOLOGY_POINT_LIST); break;
        case EPrimitiveTopology::Line: device->mCmdSetPrimitiveTopology(cmdb->mCommandBuffer, VK_PRIMITIVE_TOPOLOGY_LINE_LIST); break;
        case EPrimitiveTopology::Triangle:
            device->mCmdSetPrimitiveTopology(cmdb->mCommandBuffer, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
            break;
        default: known = false; break;
    }
    if (known || drawUnknownTopology) draw();
    ++pipeline->mBinding.mRingIndex;
}

// The grid x * y * z of `shader`: nothing for an empty grid, nothing but one error line naming
// `call` past the device's group count.
void record_dispatch(CommandBuffer* cmdb, ComputeShader* shader, uint32_t x, uint32_t y, uint32_t z, bool advance,
                     const char* call) {
    if (x == 0 || y == 0 || z == 0) return;
    // A count past the device's is undefined behaviour, whatever a driver happens to do: nothing
    // is recorded. The engine's own long counts go through cmdb_dispatch_rows; its indirect
    // dispatches are built within the same rows by the programs that write them.
    const uint32_t* most = cmdb->mDevice->mDeviceLimits.mGroupCount;
    if (x > most[0] || y > most[1] || z > most[2]) {
        QEL_LOG_ERROR("Vulkan API", "%s: %u x %u x %u groups; the device launches at most %u x %u x %u.", call, x, y, z,
                      most[0], most[1], most[2]);
        return;
    }
    bind_pipeline(cmdb, compiled_pipeline(shader), shader->mBinding);
    note_compiling_ahead(cmdb, shader);
    cmdb->flush_barriers();
    vkCmdDispatch(cmdb->mCommandBuffer, x, y, z);
    if (advance) ++shader->mBinding.mRingIndex;
}

}  // namespace

// ---- Dynamic rendering ----

bool begin_rendering(CommandBuffer* cmdb, const GraphicsPipeline* pipeline) {
    const uint32_t count = cmdb->mRenderTargetCount;
    // Without a target there is nothing to draw into and no sample count to draw with: record
    // nothing rather than read a target that is not there.
    if (count == 0 || count > kMaxRenderTargets) {
        QEL_REPORT("Vulkan API: The API expects at least one render target.");
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (cmdb->mRenderTargets[i] == nullptr) {
            QEL_REPORT("Vulkan API: Incoherence detected in the render target count.");
            return false;
        }
    }
    const CommandBuffer::OpenRendering attachments = rendering_attachments(cmdb, pipeline);
    const Texture* last = cmdb->mRenderTargets[count - 1];
    const bool useDepth = attachments.mDepth;
    const bool useStencil = attachments.mStencil;
    const uint32_t colorCount = attachments.mColorCount;

    // Renderings are not ordered with each other: the targets of a new rendering wait for the
    // draws (or clears, copies) before it.
    cmdb->end_rendering();
    VkRenderingAttachmentInfo colors[kMaxRenderTargets];
    for (uint32_t i = 0; i < colorCount; ++i) {
        cmdb->use_attachment(cmdb->mRenderTargets[i], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        colors[i] = attachment(cmdb->mRenderTargets[i], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    }
    if (useDepth || useStencil) {
        cmdb->use_attachment(cmdb->mRenderTargets[count - 1], VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    }
    const VkRenderingAttachmentInfo depthStencil = attachment(last, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);

    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = attachments.mArea;
    info.layerCount = 1;
    info.colorAttachmentCount = colorCount;
    info.pColorAttachments = colorCount > 0 ? colors : nullptr;
    info.pDepthAttachment = useDepth ? &depthStencil : nullptr;
    info.pStencilAttachment = useStencil ? &depthStencil : nullptr;
    cmdb->flush_barriers();
    // This rendering uses its attachments: the next rendering into them waits for it.
    for (uint32_t i = 0; i < colorCount; ++i) cmdb->mRenderTargets[i]->mReadyAttachment = 0;
    if (useDepth || useStencil) cmdb->mRenderTargets[count - 1]->mReadyAttachment = 0;
    vkCmdBeginRendering(cmdb->mCommandBuffer, &info);
    cmdb->mOpenRendering = attachments;
    cmdb->mRenderingOpen = true;
    return true;
}

// ---- Compute ----

void cmdb_dispatch(CommandBuffer* cmdb, ComputeShader* shader, uint32_t x, uint32_t y, uint32_t z, bool advance) {
    if (!can_record(cmdb, shader, "cmdb_dispatch")) return;
    record_dispatch(cmdb, shader, x, y, z, advance, "cmdb_dispatch");
}

void cmdb_dispatch_rows(CommandBuffer* cmdb, ComputeShader* shader, uint32_t groups, uint32_t height, bool advance) {
    if (!can_record(cmdb, shader, "cmdb_dispatch_rows")) return;
    // Rows as wide as the device launches along x: kDispatchRowGroups on every device the engine
    // creates (device_limits.h), a narrower stand-in where a test lowers the device's count.
    const DispatchRows rows = dispatch_rows(groups, cmdb->mDevice->mDeviceLimits.mGroupCount[0]);
    record_dispatch(cmdb, shader, rows.x, height, rows.rows, advance, "cmdb_dispatch_rows");
}

void cmdb_dispatch_indirect(CommandBuffer* cmdb, ComputeShader* shader, GraphicsBuffer* args, uint64_t offset,
                            bool advance) {
    if (!can_record(cmdb, shader, "cmdb_dispatch_indirect") || !can_record(cmdb, args, "cmdb_dispatch_indirect")) return;
    // The counts are the GPU's, unseen here: every program that writes a dispatch record keeps each
    // count within kDispatchRowGroups, the least maxComputeWorkGroupCount of every device (checked
    // at device creation), by spreading long lists over rows (dispatch_rows; the writers: the
    // classification's init, the deformation schedule, the splats' dispatch arguments and the fast
    // path tracer's tile lists).
    bind_pipeline(cmdb, compiled_pipeline(shader), shader->mBinding);
    note_compiling_ahead(cmdb, shader);
    cmdb->flush_barriers();
    vkCmdDispatchIndirect(cmdb->mCommandBuffer, args->mBuffer, offset);
    if (advance) ++shader->mBinding.mRingIndex;
}

// ---- Draw ----

void cmdb_draw(CommandBuffer* cmdb, GraphicsPipeline* pipeline, uint32_t primitiveCount, uint32_t instanceCount,
               EPrimitiveTopology topology, bool wireframe) {
    if (!can_record(cmdb, pipeline, "cmdb_draw")) return;
    const uint32_t perPrimitive = topology == EPrimitiveTopology::Point ? 1u : topology == EPrimitiveTopology::Line ? 2u : 3u;
    draw_common(cmdb, pipeline, topology, wireframe, /* drawUnknownTopology= */ false, [&] {
        vkCmdDraw(cmdb->mCommandBuffer, primitiveCount * perPrimitive, instanceCount, 0, 0);
    });
}

void cmdb_draw_indirect(CommandBuffer* cmdb, GraphicsPipeline* pipeline, GraphicsBuffer* args, uint64_t offset,
                        EPrimitiveTopology topology, bool wireframe) {
    if (!can_record(cmdb, pipeline, "cmdb_draw_indirect") || !can_record(cmdb, args, "cmdb_draw_indirect")) return;
    // Recorded as a counted draw whose count is the record's own instance count (a draw of no
    // instances draws nothing either way): lavapipe keeps the count buffer of the last counted
    // draw for the plain indirect draws after it, so that a splat draw following meshlet draws
    // that counted none drew nothing.
    constexpr uint32_t kRecordBytes = 16;       // vertex count, instance count, first vertex, first instance
    constexpr uint64_t kInstanceCountWord = 4;  // the record's instance count
    const bool counted = cmdb->mDevice->mDrawIndirectCount;
    draw_common(cmdb, pipeline, topology, wireframe, /* drawUnknownTopology= */ true, [&] {
        if (counted)
            vkCmdDrawIndirectCount(cmdb->mCommandBuffer, args->mBuffer, offset, args->mBuffer,
                                   offset + kInstanceCountWord, 1, kRecordBytes);
        else
            vkCmdDrawIndirect(cmdb->mCommandBuffer, args->mBuffer, offset, 1, 0);
    });
}

void cmdb_draw_indexed_indirect_count(CommandBuffer* cmdb, GraphicsPipeline* pipeline, const IndexedIndirectDraw* draw,
                                      EPrimitiveTopology topology, bool wireframe) {
    constexpr const char* kOperation = "cmdb_draw_indexed_indirect_count";
    if (!can_record(cmdb, pipeline, kOperation) || !can_record(cmdb, draw, kOperation)) return;
    const IndexedIndirectDraw& d = *draw;
    const uint32_t streamCount = pipeline->mDesc.mVertexStreamCount;
    bool complete = d.indices != nullptr && d.args != nullptr && d.counts != nullptr;
    for (uint32_t i = 0; i < streamCount; ++i) complete = complete && d.streams[i] != nullptr;
    for (uint32_t i = streamCount; i < kMaxVertexStreams; ++i) complete = complete && d.streams[i] == nullptr;
    if (!complete || d.argsStride < 20 || d.argsStride % 4 != 0) {
        QEL_REPORT("Vulkan API: %s: a missing buffer, streams other than the pipeline's or a record stride of %u.",
                   kOperation, d.argsStride);
        return;
    }
    if (!cmdb->mDevice->mDrawIndirectCount) {
        QEL_REPORT("Vulkan API: %s: the device has no indirect draw counts.", kOperation);
        return;
    }
    if (d.maxDraws == 0) return;
    draw_common(cmdb, pipeline, topology, wireframe, /* drawUnknownTopology= */ true, [&] {
        VkBuffer buffers[kMaxVertexStreams];
        VkDeviceSize offsets[kMaxVertexStreams] = {};
        for (uint32_t i = 0; i < streamCount; ++i) {
            buffers[i] = d.streams[i]->mBuffer;
            offsets[i] = d.streamOffsets[i];
        }
        if (streamCount > 0) vkCmdBindVertexBuffers(cmdb->mCommandBuffer, 0, streamCount, buffers, offsets);
        vkCmdBindIndexBuffer(cmdb->mCommandBuffer, d.indices->mBuffer, 0, VK_INDEX_TYPE_UINT32);
        vkCmdDrawIndexedIndirectCount(cmdb->mCommandBuffer, d.args->mBuffer, d.argsOffset, d.counts->mBuffer,
                                      d.countOffset, d.maxDraws, d.argsStride);
    });
}

// ---- Ray tracing ----

void cmdb_trace_rays(CommandBuffer* cmdb, RTPipeline* pipeline, uint32_t width, uint32_t height, uint32_t depth) {
    if (!can_record(cmdb, pipeline, "cmdb_trace_rays")) return;
    bind_pipeline(cmdb, pipeline->mPipeline, pipeline->mBinding);
    cmdb->flush_barriers();
    cmdb->mDevice->mRayTracing.mCmdTraceRays(cmdb->mCommandBuffer, &pipeline->mRegions[kRayGenRegion],
                                             &pipeline->mRegions[kMissRegion], &pipeline->mRegions[kHitRegion],
                                             &pipeline->mRegions[kCallableRegion], width, height, depth);
    ++pipeline->mBinding.mRingIndex;
}

// ---- Acceleration-structure builds ----

void cmdb_build_blas(CommandBuffer* cmdb, BLAS* blas) {
    if (!can_record(cmdb, blas, "cmdb_build_blas")) return;
    cmdb_build_blases(cmdb, &blas, 1);
}

void cmdb_build_blases(CommandBuffer* cmdb, BLAS** items, uint32_t count) {
    if (count == 0) return;
    if (!can_record(cmdb, items, "cmdb_build_blases") || !all_present(items, count, "cmdb_build_blases")) return;
    record_builds(cmdb, items, count);
}

void cmdb_build_tlas(CommandBuffer* cmdb, TLAS* tlas) {
    if (!can_record(cmdb, tlas, "cmdb_build_tlas")) return;
    cmdb_build_tlases(cmdb, &tlas, 1);
}

void cmdb_build_tlases(CommandBuffer* cmdb, TLAS** items, uint32_t count) {
    if (count == 0) return;
    if (!can_record(cmdb, items, "cmdb_build_tlases") || !all_present(items, count, "cmdb_build_tlases")) return;
    // Instances uploaded since the last build go from the upload buffer to the GPU copy first.
    for (uint32_t i = 0; i < count; ++i) {
        TLAS* tlas = items[i];
        if (tlas->mUploaded == 0 || tlas->mUploadBuffer == nullptr || tlas->mInstanceBuffer == nullptr) continue;
        cmdb->flush_barriers();
        const uint64_t size = tlas->mUploadBuffer->mSize < tlas->mInstanceBuffer->mSize ? tlas->mUploadBuffer->mSize
                                                                                          : tlas->mInstanceBuffer->mSize;
        const VkBufferCopy region{0, 0, size};
        vkCmdCopyBuffer(cmdb->mCommandBuffer, tlas->mUploadBuffer->mBuffer, tlas->mInstanceBuffer->mBuffer, 1, &region);
        cmdb->queue_transfer_write_barrier(tlas->mInstanceBuffer);
        cmdb->queue_transfer_read_barrier();
        tlas->mUploaded = 0;
    }
    record_builds(cmdb, items, count);
}

// ---- Time queries ----

void cmdb_begin_time_query(CommandBuffer* cmdb, TimeQuery* query) {
    if (!can_record(cmdb, query, "cmdb_begin_time_query")) return;
    // The pool's reset is recorded outside any rendering; a time query bounds whole renderings.
    cmdb->end_rendering();
    query->mWritten = 0;
    vkCmdResetQueryPool(cmdb->mCommandBuffer, query->mPool, 0, 2);
    vkCmdWriteTimestamp2(cmdb->mCommandBuffer, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, query->mPool, 0);
}

void cmdb_end_time_query(CommandBuffer* cmdb, TimeQuery* query) {
    if (!can_record(cmdb, query, "cmdb_end_time_query")) return;
    cmdb->end_rendering();
    vkCmdWriteTimestamp2(cmdb->mCommandBuffer, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, query->mPool, 1);
    query->mWritten = 1;
}

}  // namespace qel::vk_backend
