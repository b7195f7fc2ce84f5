/*
 * Compares a device's Vulkan limits, copied into a plain record, with the engine's fixed needs and
 * reports the first that falls short; a new limit has to be added to the needs, the checks and the
 * copy alike.
 */
#include "gpu/device_limits.h"

#include <vulkan/vulkan_core.h>

#include "gpu/gpu_types.h"
#include "gpu/shader_binding.h"

namespace qel {

DeviceLimits engine_device_needs() {
    DeviceLimits needs;
    needs.mBoundDescriptorSets = kTextureTableSets;
    needs.mPerStageSampledImages = (kTextureTableSets + 1) * kBindlessArraySize + kSingleTextureBindings;
    needs.mPerStageSamplers = kBindlessArraySize + kSingleTextureBindings;
    // 2^27 bytes, which is 134,217,728 or 128 MiB.
    needs.mStorageBufferRange = uint64_t(1) << 27;
    for (uint32_t& count : needs.mGroupCount) count = kDispatchRowGroups;
    return needs;
}

DeviceLimitShortfall find_device_limit_shortfall(const DeviceLimits& device) {
    const DeviceLimits needs = engine_device_needs();
    const struct {
        // A string literal, so the name returned outlives this local table.
        const char* name;
        // 64 bits wide, so that the 32-bit counts and the storage range go through one comparison
        // unnarrowed.
        uint64_t device, needed;
    } checks[] = {
        {"maxBoundDescriptorSets", device.mBoundDescriptorSets, needs.mBoundDescriptorSets},
        {"maxPerStageDescriptorSampledImages", device.mPerStageSampledImages, needs.mPerStageSampledImages},
        {"maxPerStageDescriptorSamplers", device.mPerStageSamplers, needs.mPerStageSamplers},
        {"maxStorageBufferRange", device.mStorageBufferRange, needs.mStorageBufferRange},
        {"maxComputeWorkGroupCount[0]", device.mGroupCount[0], needs.mGroupCount[0]},
        {"maxComputeWorkGroupCount[1]", device.mGroupCount[1], needs.mGroupCount[1]},
        {"maxComputeWorkGroupCount[2]", device.mGroupCount[2], needs.mGroupCount[2]},
    };
    // A value equal to the need passes. A device with 4 bound sets returns
    // {"maxBoundDescriptorSets", 4, 8}, and its later limits are not looked at.
    for (const auto& c : checks)
        if (c.device < c.needed) return {c.name, c.device, c.needed};
    return {};
}

// A field not copied here stays 0 and so fails any check with a nonzero need.
DeviceLimits device_limits_of(const VkPhysicalDeviceLimits& limits) {
    DeviceLimits out;
    out.mBoundDescriptorSets = limits.maxBoundDescriptorSets;
    out.mPerStageSampledImages = limits.maxPerStageDescriptorSampledImages;
    out.mPerStageSamplers = limits.maxPerStageDescriptorSamplers;
    out.mStorageBufferRange = limits.maxStorageBufferRange;
    for (uint32_t i = 0; i < 3; ++i) out.mGroupCount[i] = limits.maxComputeWorkGroupCount[i];
    return out;
}

}  // namespace qel
