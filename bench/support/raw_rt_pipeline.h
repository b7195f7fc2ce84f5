// The ray-tracing pipeline the benchmarks create directly through Vulkan, as the engine makes
// it: ray generation, miss and closest hit, one group each (general, general, triangle hit
// group), recursion depth 8.
#pragma once

#include <cstdlib>

#include "gpu/vk_device.h"

namespace qel::bench {

// Builds a three-stage ray-tracing pipeline by filling stage i and group i in the same loop pass,
// so a group's index equals the index of the stage it uses. The caller must pass the modules in
// the order ray generation, miss, closest hit, and owns the returned pipeline. A failed creation
// aborts the process, so callers need no null test.
inline VkPipeline raw_rt_pipeline(VkDevice device, const RayTracingRecord& rt, VkPipelineLayout layout,
                                  const VkShaderModule modules[3]) {
    const VkShaderStageFlagBits bits[] = {VK_SHADER_STAGE_RAYGEN_BIT_KHR, VK_SHADER_STAGE_MISS_BIT_KHR,
                                          VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR};
    VkPipelineShaderStageCreateInfo stages[3];
    VkRayTracingShaderGroupCreateInfoKHR groups[3];
    for (uint32_t i = 0; i < 3; ++i) {
        stages[i] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, bits[i], modules[i], "main", nullptr};
        groups[i] = {VK_STRUCTURE_TYPE_RAY_TRACING_SHADER_GROUP_CREATE_INFO_KHR};
        groups[i].type = i < 2 ? VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR : VK_RAY_TRACING_SHADER_GROUP_TYPE_TRIANGLES_HIT_GROUP_KHR;
        // Shader fields hold indices into stages, not handles: groups 0 and 1 name stage 0 and 1
        // here, while group 2 leaves this unused and names stage 2 as closest hit.
        groups[i].generalShader = i < 2 ? i : VK_SHADER_UNUSED_KHR;
        groups[i].closestHitShader = i == 2 ? 2u : VK_SHADER_UNUSED_KHR;
        groups[i].anyHitShader = groups[i].intersectionShader = VK_SHADER_UNUSED_KHR;
    }
    VkRayTracingPipelineCreateInfoKHR info{VK_STRUCTURE_TYPE_RAY_TRACING_PIPELINE_CREATE_INFO_KHR};
    info.stageCount = info.groupCount = 3;
    info.pStages = stages;
    info.pGroups = groups;
    info.maxPipelineRayRecursionDepth = 8;
    info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (rt.mCreateRayTracingPipelines(device, VK_NULL_HANDLE, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline) != VK_SUCCESS) {
        std::abort();
    }
    return pipeline;
}

}  // namespace qel::bench
