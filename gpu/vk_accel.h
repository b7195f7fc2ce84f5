// Ray-tracing acceleration structures of the Vulkan backend. A BLAS covers one triangle geometry
// of two existing buffers (positions as the first three floats of each vertex, 32-bit indices);
// a TLAS covers a fixed number of instance records, built from its GPU instance buffer, which
// an upload copies into before the build. Creation prepares everything a build needs (geometry,
// range, build information, result and scratch buffers), so that recording a build only issues
// it. Needs a device with the RayTracing feature.
#pragma once

#include <vulkan/vulkan_core.h>

#include "core/vector.h"
#include "gpu/gpu_types.h"

namespace qel {

struct BLAS {
    Allocator* mAllocator;
    GraphicsDevice* mDevice;
    GraphicsBuffer* mBuffer;  // "BLAS BVH"
    VkAccelerationStructureKHR mStructure;
    VkAccelerationStructureGeometryKHR mGeometry;
    VkAccelerationStructureBuildRangeInfoKHR mRange;
    VkAccelerationStructureBuildGeometryInfoKHR mBuildInfo;
    GraphicsBuffer* mScratch;  // "Scratch Buffer"
    GraphicsBuffer* mVertices;  // kept, not owned
    GraphicsBuffer* mIndices;   // kept, not owned
};

// The 64-byte instance record of the Vulkan layout: a 3 x 4 row-major transform (translation in
// the fourth column), custom index (24 bits) and mask (8 bits), binding-table offset (24 bits)
// and flags (8 bits), the BLAS's device address.
using TLASInstance = VkAccelerationStructureInstanceKHR;
static_assert(sizeof(TLASInstance) == 64);

struct TLAS {
    explicit TLAS(Allocator& allocator) : mAllocator(&allocator), mInstances(allocator) {}

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    Vector<TLASInstance> mInstances;            // the capacity, zero-filled at creation
    GraphicsBuffer* mUploadBuffer = nullptr;    // "Instance Buffer Upload"
    uint8_t mUploaded = 0;                      // set by upload_tlas_instances, cleared by the copy
    GraphicsBuffer* mInstanceBuffer = nullptr;  // "Instance Buffer RT"
    GraphicsBuffer* mBuffer = nullptr;          // "TLAS"
    VkAccelerationStructureKHR mStructure = VK_NULL_HANDLE;
    VkAccelerationStructureGeometryKHR mGeometry{};
    VkAccelerationStructureBuildRangeInfoKHR mRange{};
    VkAccelerationStructureBuildGeometryInfoKHR mBuildInfo{};
    GraphicsBuffer* mScratch = nullptr;  // "TLAS Scratch Buffer"
};

namespace vk_backend {

uint64_t get_blas_device_address(BLAS* blas);

// Makes everything a build wrote visible to the builds and shaders after it.
void queue_acceleration_build_barrier(CommandBuffer* cmdb);

}  // namespace vk_backend
}  // namespace qel
