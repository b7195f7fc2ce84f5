// The device limits the engine's design relies on, checked when a device is chosen: a device below
// one of them is refused there, with the limit named, its value and what the engine needs
// (vk_backend::choose_physical_device takes another where one serves), instead of failing later
// at a pipeline layout or a dispatch with a generic report. The check is a pure function of a
// plain limits record, so that any device can be stood in for.
#pragma once

#include <cstdint>

struct VkPhysicalDeviceLimits;

namespace qel {

// The scene's 2D texture table takes this many descriptor sets, 0 to 7 (QEL_BINDLESS_2D in
// shaders/include/bindings.glsl; kTexture2DArrays arrays of kBindlessArraySize textures).
inline constexpr uint32_t kTextureTableSets = 8;

// The limits the check reads, as the device reports them (VkPhysicalDeviceLimits).
struct DeviceLimits {
    uint32_t mBoundDescriptorSets = 0;    // maxBoundDescriptorSets
    uint32_t mPerStageSampledImages = 0;  // maxPerStageDescriptorSampledImages
    uint32_t mPerStageSamplers = 0;       // maxPerStageDescriptorSamplers
    uint64_t mStorageBufferRange = 0;     // maxStorageBufferRange
    uint32_t mGroupCount[3] = {};         // maxComputeWorkGroupCount
};

// What the engine needs: the texture table's sets; in one stage the whole 2D table, one more
// array (cube or 3D) and kSingleTextureBindings single textures, the sampler array and as many
// single samplers; the least storage range every device offers (the engine splits larger data
// over bindings of the device's range); 65,535 groups along each dimension, the rows that every
// dispatch is split into (kDispatchRowGroups).
inline constexpr uint32_t kSingleTextureBindings = 32;
DeviceLimits engine_device_needs();

// The first limit of `device` below what the engine needs, checked in the order of DeviceLimits'
// fields; mName is null when every limit suffices.
struct DeviceLimitShortfall {
    const char* mName = nullptr;  // the Vulkan limit's name
    uint64_t mDevice = 0;
    uint64_t mNeeded = 0;
};
DeviceLimitShortfall find_device_limit_shortfall(const DeviceLimits& device);

// The record of a device's Vulkan limits.
DeviceLimits device_limits_of(const VkPhysicalDeviceLimits& limits);

}  // namespace qel
