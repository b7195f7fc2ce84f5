// Descriptor-set layouts, pipeline layout (one 64-byte push-constant range) and one allocated
// group of sets, created directly through Vulkan from bindings written out beforehand: the raw
// side of the pipeline benchmarks.
#pragma once

#include <cstdlib>
#include <vector>

#include "gpu/vk_backend.h"

namespace qel::bench {

// Turns a flat list of bindings into one set layout per set number, a pipeline layout and one
// allocated set for each of them. raw_layout groups the entries by mSet and fills a RawLayout,
// which raw_layout_release later destroys with the same device. Any Vulkan call that fails during
// creation aborts the program, so a returned layout is complete.
struct RawBinding {
    uint32_t mSet, mBinding;
    VkDescriptorType mType;
    uint32_t mCount;
};

// Owns the handles until raw_layout_release. Both vectors are indexed by set number, and mPool
// stays null when there are no sets.
struct RawLayout {
    std::vector<VkDescriptorSetLayout> mSetLayouts;
    VkPipelineLayout mLayout = VK_NULL_HANDLE;
    VkDescriptorPool mPool = VK_NULL_HANDLE;
    std::vector<VkDescriptorSet> mSets;
};

inline void raw_check(VkResult result) {
    if (result != VK_SUCCESS) std::abort();
}

// Sets 0 to setCount - 1; a layout without sets gets no pool, as in the engine.
inline void raw_layout(VkDevice device, const std::vector<RawBinding>& bindings, uint32_t setCount,
                       VkShaderStageFlags stages, RawLayout& p) {
    // Collects entries from all sets for the one shared pool. A type may appear several times;
    // Vulkan adds the counts up.
    std::vector<VkDescriptorPoolSize> sizes;
    for (uint32_t set = 0; set < setCount; ++set) {
        std::vector<VkDescriptorSetLayoutBinding> list;
        std::vector<VkDescriptorBindingFlags> flags;
        for (const RawBinding& b : bindings) {
            // A set number without bindings still gets an empty layout, which keeps index and set
            // number equal. Bindings numbered setCount or higher are ignored.
            if (b.mSet != set) continue;
            list.push_back({b.mBinding, b.mType, b.mCount, stages, nullptr});
            // Arrays may leave descriptors unwritten as long as shaders do not use them. The flags
            // must stay parallel to list, one per binding.
            flags.push_back(b.mCount > 1 ? VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT : 0);
            sizes.push_back({b.mType, b.mCount});
        }
        VkDescriptorSetLayoutBindingFlagsCreateInfo flagInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
        flagInfo.bindingCount = uint32_t(flags.size());
        flagInfo.pBindingFlags = flags.data();
        VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, &flagInfo};
        info.bindingCount = uint32_t(list.size());
        info.pBindings = list.data();
        VkDescriptorSetLayout layout;
        raw_check(vkCreateDescriptorSetLayout(device, &info, nullptr, &layout));
        p.mSetLayouts.push_back(layout);
    }
    // Pushes to this range must name the same stages.
    const VkPushConstantRange push{stages, 0, 64};
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = setCount;
    info.pSetLayouts = p.mSetLayouts.data();
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &push;
    raw_check(vkCreatePipelineLayout(device, &info, nullptr, &p.mLayout));
    if (setCount == 0) return;
    VkDescriptorPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // The pool holds exactly one group of sets, so a second allocation from it is not provided
    // for.
    poolInfo.maxSets = setCount;
    poolInfo.poolSizeCount = uint32_t(sizes.size());
    poolInfo.pPoolSizes = sizes.data();
    raw_check(vkCreateDescriptorPool(device, &poolInfo, nullptr, &p.mPool));
    p.mSets.resize(setCount);
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = p.mPool;
    allocate.descriptorSetCount = setCount;
    allocate.pSetLayouts = p.mSetLayouts.data();
    raw_check(vkAllocateDescriptorSets(device, &allocate, p.mSets.data()));
}

inline void raw_layout_release(VkDevice device, RawLayout& p) {
    // Destroying the pool also frees its sets, so they are not freed one by one. The handles in p
    // are not cleared, so release it once only.
    if (p.mPool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, p.mPool, nullptr);
    vkDestroyPipelineLayout(device, p.mLayout, nullptr);
    for (VkDescriptorSetLayout l : p.mSetLayouts) vkDestroyDescriptorSetLayout(device, l, nullptr);
}

}  // namespace qel::bench
