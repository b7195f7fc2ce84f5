/*
 * Creates, fills, copies and destroys bottom-level and top-level acceleration structures;
 * recording the builds themselves is left to the caller. Both create functions describe their
 * geometry and then go through make_structure, which asks the driver for sizes, makes the buffers
 * and completes a build record that points back into the owning object. Instance data reaches the
 * GPU by two routes: through the CPU array mInstances and upload_tlas_instances, or by a recorded
 * update straight into the GPU instance buffer. The second route leaves the CPU array as it was,
 * so a later upload carries the array's older fields. Structures are used in order: create, fill
 * and upload, build, barrier, trace.
 */
#include "gpu/vk_accel.h"

#include <cstddef>
#include <cstring>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/vk_backend.h"
#include "gpu/vk_command_buffer.h"
#include "gpu/vk_device.h"
#include "gpu/vk_resources.h"

namespace qel::vk_backend {

namespace {

// Element stride given to create_buffer for result and scratch buffers. Their contents are opaque
// to the engine and sized in bytes by the driver, so no record size applies.
constexpr uint32_t kAccelerationBufferStride = 4;

// Fills `buildInfo` for one fast-trace build of `geometry` into a structure of `type`, then makes
// the result and scratch buffers for `primitiveCount` primitives and the structure over the
// whole result buffer.
void make_structure(GraphicsDevice* device, VkAccelerationStructureTypeKHR type,
                    const VkAccelerationStructureGeometryKHR& geometry,
                    VkAccelerationStructureBuildGeometryInfoKHR& buildInfo, uint32_t primitiveCount,
                    const char* resultName, const char* scratchName, GraphicsBuffer*& result,
                    GraphicsBuffer*& scratch, VkAccelerationStructureKHR& structure) {
    buildInfo.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
    buildInfo.type = type;
    buildInfo.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
    buildInfo.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    buildInfo.geometryCount = 1;
    // The build record keeps the address of `geometry`, not a copy. Callers therefore pass the
    // mGeometry member of the heap object that also holds the record; a local variable would
    // dangle by the time the build is recorded.
    buildInfo.pGeometries = &geometry;

    const RayTracingRecord& rt = device->mRayTracing;
    VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
    // The type, flags, mode and geometry above must be set before this query, since the sizes
    // depend on them. One count is enough because geometryCount is 1. The count is an upper limit:
    // a structure sized for 100 primitives can also be built with 60.
    rt.mGetAccelerationStructureBuildSizes(device->mDevice, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &buildInfo,
                                           &primitiveCount, &sizes);
    const EBufferFlags flags = EBufferFlags::AccelerationBuildInput;
    result = create_buffer(device, sizes.accelerationStructureSize, kAccelerationBufferStride,
                           EBufferType::AccelerationStorage, flags, resultName);
    scratch = create_buffer(device, sizes.buildScratchSize, kAccelerationBufferStride, EBufferType::AccelerationStorage,
                            flags, scratchName);
    // Builds take scratch memory by device address, not by buffer handle. Without a scratch buffer
    // the address is left untouched.
    if (scratch != nullptr) buildInfo.scratchData.deviceAddress = get_buffer_device_address(scratch);

    VkAccelerationStructureCreateInfoKHR info{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
    info.buffer = result != nullptr ? result->mBuffer : VK_NULL_HANDLE;
    info.offset = 0;
    info.size = sizes.accelerationStructureSize;
    info.type = buildInfo.type;
    // Null first, so that without a result buffer the handle stays null. The address, copy and
    // destroy functions test for exactly that.
    structure = VK_NULL_HANDLE;
    if (result != nullptr) rt.mCreateAccelerationStructure(device->mDevice, &info, host_allocator(), &structure);
    // The destination is known only after creation, so it is stored last. The size query above
    // does not need it.
    buildInfo.dstAccelerationStructure = structure;
}

bool instance_index_ok(TLAS* tlas, uint32_t index) {
    // The null test comes first because the size is read through the pointer. With 4 instances,
    // index 3 passes and index 4 is reported; a null TLAS is reported the same way.
    if (tlas != nullptr && index < tlas->mInstances.size()) return true;
    report_index_out_of_range();
    return false;
}

// The fields of an instance record that name its BLAS: an opaque instance every ray sees.
void set_instance_fields(TLASInstance& instance, BLAS* blas) {
    instance.instanceCustomIndex = 0;
    // A ray meets an instance when its cull mask shares a bit with this mask, so with all 8 bits
    // set any non-zero cull mask hits.
    instance.mask = 0xFF;
    instance.instanceShaderBindingTableRecordOffset = 0;
    // Forced opaque, so traversal accepts hits on the instance without running any-hit shaders,
    // unless the ray's own flags say otherwise.
    instance.flags = VK_GEOMETRY_INSTANCE_FORCE_OPAQUE_BIT_KHR;
    // A null BLAS gives address 0, which Vulkan treats as an inactive instance. Passing null is
    // thus the way to empty a slot.
    instance.accelerationStructureReference = get_blas_device_address(blas);
}

// Those fields follow the 48-byte transform and end the record.
constexpr uint64_t kInstanceFieldsOffset = sizeof(VkTransformMatrixKHR);
// 48 bytes are 3 x 4 floats; two packed 32-bit words follow, which puts the address at 48 + 8 =
// 56. The partial GPU update below depends on this split to leave the transform alone.
static_assert(kInstanceFieldsOffset == 48 && offsetof(TLASInstance, accelerationStructureReference) == 56);

}  // namespace

// Returns null without ray tracing, without either buffer, or when the record cannot be allocated.
// Past that point it returns an object even if the driver gave no structure, and mStructure is
// then null. The vertex and index buffers must live until the build has run on the GPU, since the
// geometry holds their addresses.
BLAS* create_blas(GraphicsDevice* device, GraphicsBuffer* vertices, uint32_t maxVertex, uint32_t firstVertex,
                  GraphicsBuffer* indices, uint32_t primitiveCount, uint32_t primitiveOffset, uint32_t vertexStride) {
    if (!require_ray_tracing(device, "create_blas")) return nullptr;
    if (vertices == nullptr || indices == nullptr) {
        QEL_REPORT("Vulkan API: create_blas without a vertex or an index buffer.");
        return nullptr;
    }
    Allocator* allocator = GraphicsAPI::get_allocator();
    BLAS* blas = allocator_new<BLAS>(*allocator);
    if (blas == nullptr) return nullptr;
    blas->mAllocator = allocator;
    blas->mDevice = device;
    blas->mVertices = vertices;
    blas->mIndices = indices;

    VkAccelerationStructureGeometryKHR& geometry = blas->mGeometry;
    geometry.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
    geometry.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
    geometry.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
    VkAccelerationStructureGeometryTrianglesDataKHR& triangles = geometry.geometry.triangles;
    triangles.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
    triangles.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
    triangles.vertexData.deviceAddress = get_buffer_device_address(vertices);
    triangles.vertexStride = vertexStride;
    // Vulkan takes the highest vertex index here, not a count: for vertices 0 to 23 the value is
    // 23.
    triangles.maxVertex = maxVertex;
    triangles.indexType = VK_INDEX_TYPE_UINT32;
    triangles.indexData.deviceAddress = get_buffer_device_address(indices);
    // The order is primitive count, byte offset into the index buffer, value added to each index,
    // transform offset. primitiveOffset is in bytes: to start at triangle 10 with 32-bit indices
    // it is 10 * 3 * 4 = 120.
    blas->mRange = {primitiveCount, primitiveOffset, firstVertex, 0};
    make_structure(device, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, blas->mGeometry, blas->mBuildInfo,
                   primitiveCount, "BLAS BVH", "Scratch Buffer", blas->mBuffer, blas->mScratch, blas->mStructure);
    // Counted whether or not the structure itself was made, because destroy_blas lowers the count
    // on the same terms.
    device->mLiveAccelerationStructures.fetch_add(1);
    return blas;
}

// The GPU must have finished with the structure, and the device record must still exist. The
// vertex and index buffers are left to their owner.
void destroy_blas(BLAS* blas) {
    if (blas == nullptr) return;
    GraphicsDevice* device = blas->mDevice;
    destroy_buffer(blas->mScratch);
    // The structure lives inside mBuffer, so it is destroyed before that buffer.
    if (blas->mStructure != VK_NULL_HANDLE) {
        device->mRayTracing.mDestroyAccelerationStructure(device->mDevice, blas->mStructure, host_allocator());
    }
    destroy_buffer(blas->mBuffer);
    device->mLiveAccelerationStructures.fetch_sub(1);
    allocator_delete(*blas->mAllocator, blas);
}

uint64_t get_blas_device_address(BLAS* blas) {
    if (blas == nullptr) return 0;
    VkAccelerationStructureDeviceAddressInfoKHR info{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
    info.accelerationStructure = blas->mStructure;
    const uint64_t address = blas->mStructure != VK_NULL_HANDLE
                                 ? blas->mDevice->mRayTracing.mGetAccelerationStructureDeviceAddress(
                                       blas->mDevice->mDevice, &info)
                                 : 0;
    // A null BLAS returned 0 quietly above; a BLAS whose structure was not made ends up here and
    // fails the check.
    QEL_ASSERT_MSG(address != 0, "Vulkan API: BLAS address was null.");
    return address;
}

TLAS* create_tlas(GraphicsDevice* device, uint32_t maxInstances) {
    if (!require_ray_tracing(device, "create_tlas")) return nullptr;
    Allocator* allocator = GraphicsAPI::get_allocator();
    // The allocator is passed twice: once to allocate the record, once to its constructor, which
    // hands it to the mInstances vector.
    TLAS* tlas = allocator_new<TLAS>(*allocator, *allocator);
    if (tlas == nullptr) return nullptr;
    tlas->mDevice = device;
    // The array has its full size from the start, so slots can be set in any order. A slot that
    // was not set keeps a zero BLAS address and is inactive.
    tlas->mInstances.resize(maxInstances);
    const uint64_t bytes = uint64_t(maxInstances) * sizeof(TLASInstance);
    // Two buffers of the same size: the CPU writes this one through a mapping, and builds read the
    // GPU one below. 1000 instances take 64,000 bytes in each.
    tlas->mUploadBuffer = create_buffer(device, bytes, sizeof(TLASInstance), EBufferType::Upload, EBufferFlags::None,
                                        "Instance Buffer Upload");
    tlas->mInstanceBuffer = create_buffer(device, bytes, sizeof(TLASInstance), EBufferType::GPU,
                                          EBufferFlags::AccelerationBuildInput, "Instance Buffer RT");

    VkAccelerationStructureGeometryKHR& geometry = tlas->mGeometry;
    geometry.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
    geometry.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    geometry.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
    geometry.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
    geometry.geometry.instances.arrayOfPointers = VK_FALSE;
    if (tlas->mInstanceBuffer != nullptr) {
        geometry.geometry.instances.data.deviceAddress = get_buffer_device_address(tlas->mInstanceBuffer);
    }
    // A build covers the full capacity, not the number of slots in use; this works because slots
    // with a zero address are skipped.
    tlas->mRange = {maxInstances, 0, 0, 0};
    make_structure(device, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, tlas->mGeometry, tlas->mBuildInfo,
                   maxInstances, "TLAS", "TLAS Scratch Buffer", tlas->mBuffer, tlas->mScratch, tlas->mStructure);
    device->mLiveAccelerationStructures.fetch_add(1);
    return tlas;
}

// The BLASes named by the instances are not destroyed here. They have to outlive the GPU work that
// traces through this TLAS.
void destroy_tlas(TLAS* tlas) {
    if (tlas == nullptr) return;
    GraphicsDevice* device = tlas->mDevice;
    if (tlas->mStructure != VK_NULL_HANDLE) {
        device->mRayTracing.mDestroyAccelerationStructure(device->mDevice, tlas->mStructure, host_allocator());
    }
    destroy_buffer(tlas->mBuffer);
    destroy_buffer(tlas->mScratch);
    destroy_buffer(tlas->mUploadBuffer);
    destroy_buffer(tlas->mInstanceBuffer);
    device->mLiveAccelerationStructures.fetch_sub(1);
    allocator_delete(*tlas->mAllocator, tlas);
}

// Changes the CPU array only and keeps the slot's transform. The GPU sees it after
// upload_tlas_instances, the copy and a rebuild.
void set_tlas_instance_blas(TLAS* tlas, uint32_t index, BLAS* blas) {
    if (!instance_index_ok(tlas, index)) return;
    set_instance_fields(tlas->mInstances[index], blas);
}

// Retargets one instance on the GPU timeline, without an upload. Unlike set_tlas_instance_blas it
// refuses a null BLAS, and it does not touch mInstances.
void cmdb_set_tlas_instance_blas(CommandBuffer* cmdb, TLAS* tlas, uint32_t index, BLAS* blas) {
    if (cmdb == nullptr || blas == nullptr) {
        QEL_REPORT("Vulkan API: cmdb_set_tlas_instance_blas without a command buffer or a BLAS.");
        return;
    }
    if (!instance_index_ok(tlas, index) || tlas->mInstanceBuffer == nullptr) return;
    TLASInstance record{};
    set_instance_fields(record, blas);
    const uint8_t* fields = reinterpret_cast<const uint8_t*>(&record) + kInstanceFieldsOffset;
    // Writes the last 16 bytes of the record. For index 3 that is offset 3 * 64 + 48 = 240, bytes
    // 240 to 255; bytes 192 to 239 hold the transform and stay as they are.
    cmdb_update_buffer(cmdb, tlas->mInstanceBuffer, index * sizeof(TLASInstance) + kInstanceFieldsOffset, fields,
                       sizeof(TLASInstance) - kInstanceFieldsOffset);
}

// Sums the result and scratch buffers. The vertex and index buffers are not counted, as the BLAS
// does not own them.
uint64_t get_blas_size(BLAS* blas) {
    if (blas == nullptr) return 0;
    const uint64_t structure = blas->mBuffer != nullptr ? blas->mBuffer->mSize : 0;
    return structure + (blas->mScratch != nullptr ? blas->mScratch->mSize : 0);
}

void cmdb_copy_blas(CommandBuffer* cmdb, BLAS* source, BLAS* destination) {
    if (cmdb == nullptr || source == nullptr || destination == nullptr) {
        QEL_REPORT("Vulkan API: cmdb_copy_blas without a command buffer or a structure.");
        return;
    }
    // A non-null structure implies a non-null mBuffer, because make_structure creates one only
    // over a result buffer. That makes the size reads in this condition valid once the handle
    // tests have passed.
    if (source->mStructure == VK_NULL_HANDLE || destination->mStructure == VK_NULL_HANDLE ||
        destination->mBuffer->mSize < source->mBuffer->mSize) {
        QEL_REPORT("Vulkan API: cmdb_copy_blas into a structure smaller than its source.");
        return;
    }
    // The copy overwrites what every command before it may still read through the destination
    // (traces of an earlier structure there), and reads what the source's build wrote.
    VkMemoryBarrier2 before{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    before.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    before.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    before.dstStageMask = VK_PIPELINE_STAGE_2_ACCELERATION_STRUCTURE_BUILD_BIT_KHR;
    before.dstAccessMask =
        VK_ACCESS_2_ACCELERATION_STRUCTURE_READ_BIT_KHR | VK_ACCESS_2_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
    // Queueing alone records nothing ahead of the copy; the flush puts the barrier into the
    // command buffer first.
    cmdb->queue_memory_barrier(before);
    cmdb->flush_barriers();
    VkCopyAccelerationStructureInfoKHR info{VK_STRUCTURE_TYPE_COPY_ACCELERATION_STRUCTURE_INFO_KHR};
    info.src = source->mStructure;
    info.dst = destination->mStructure;
    info.mode = VK_COPY_ACCELERATION_STRUCTURE_MODE_CLONE_KHR;
    cmdb->mDevice->mRayTracing.mCmdCopyAccelerationStructure(cmdb->mCommandBuffer, &info);
    // Without the ray-tracing maintenance extension a copy runs in the build stage: the barrier
    // after a build orders it before what reads the copy.
    queue_acceleration_build_barrier(cmdb);
}

void set_tlas_instance_transform(TLAS* tlas, uint32_t index, const float4x4* transform) {
    if (!instance_index_ok(tlas, index) || transform == nullptr) return;
    // The engine's matrices are row-vector, translation in the fourth row; the instance takes
    // the column-vector 3 x 4 form: its transpose without the fourth column of M.
    VkTransformMatrixKHR& t = tlas->mInstances[index].transform;
    // Row c of the engine matrix becomes column c of the instance. Row 3 = (5, 6, 7, 1) gives
    // matrix[0][3] = 5, matrix[1][3] = 6, matrix[2][3] = 7, and the 1 in w is dropped.
    for (uint32_t c = 0; c < 4; ++c) {
        const float4& row = transform->rows[c];
        t.matrix[0][c] = row.x;
        t.matrix[1][c] = row.y;
        t.matrix[2][c] = row.z;
    }
}

void upload_tlas_instances(TLAS* tlas) {
    if (tlas == nullptr || tlas->mUploadBuffer == nullptr || tlas->mInstances.size() == 0) return;
    void* mapped = map_buffer(tlas->mUploadBuffer);
    if (mapped == nullptr) {
        QEL_REPORT("Vulkan API: Failed to map memory.");
        return;
    }
    // Copies the whole capacity, changed or not. There is one upload buffer per TLAS, so a copy
    // recorded earlier that has not yet run on the GPU would read these new records.
    std::memcpy(mapped, tlas->mInstances.data(), uint64_t(tlas->mInstances.size()) * sizeof(TLASInstance));
    unmap_buffer(tlas->mUploadBuffer);
    // Set only after the records are written; the early returns above leave the flag as it was.
    tlas->mUploaded = 1;
}

GraphicsBuffer* get_tlas_instance_buffer(TLAS* tlas) { return tlas != nullptr ? tlas->mInstanceBuffer : nullptr; }

void queue_acceleration_build_barrier(CommandBuffer* cmdb) {
    VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_ACCELERATION_STRUCTURE_BUILD_BIT_KHR;
    barrier.srcAccessMask = VK_ACCESS_2_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
    // TRANSFER: the next instance copy overwrites what this build read. ACCELERATION_STRUCTURE_WRITE:
    // a rebuild of the same structure writes where this one wrote.
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ACCELERATION_STRUCTURE_BUILD_BIT_KHR |
                           VK_PIPELINE_STAGE_2_RAY_TRACING_SHADER_BIT_KHR | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT |
                           VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    // The structure read bit serves both shaders that trace and builds that take this result as
    // input. Transfer has no access bit here: a write after a read needs execution order only,
    // which the stage mask gives.
    barrier.dstAccessMask = VK_ACCESS_2_ACCELERATION_STRUCTURE_READ_BIT_KHR |
                            VK_ACCESS_2_ACCELERATION_STRUCTURE_WRITE_BIT_KHR | VK_ACCESS_2_SHADER_READ_BIT |
                            VK_ACCESS_2_SHADER_WRITE_BIT;
    // Queued, not recorded: it takes effect at the next flush, which must come before the commands
    // that depend on it.
    cmdb->queue_memory_barrier(barrier);
}

}  // namespace qel::vk_backend
