// Name-based binding, the Vulkan side: pipeline layouts and descriptor-set groups made from a
// reflected binding table, the descriptor-set ring, and the 33 binding operations
// (cmdb_set_compute_shader_*, cmdb_set_graphics_pipeline_*, cmdb_set_rt_pipeline_*) with the two
// compute forms beyond the table (a buffer window, a render texture's UNORM view), which look a
// name up and write its descriptor at once into the pipeline's current group.
#include <cstring>

#include "core/log.h"
#include "core/memory_globals.h"
#include "gpu/graphics_api.h"
#include "gpu/vk_accel.h"
#include "gpu/vk_backend.h"
#include "gpu/vk_command_buffer.h"
#include "gpu/vk_device.h"
#include "gpu/vk_formats.h"
#include "gpu/vk_pipelines.h"
#include "gpu/vk_resources.h"

namespace qel::vk_backend {

namespace {

// ---- The shared body of the binding operations ----

// Where a descriptor goes: the set and binding of a name in the current group.
struct Target {
    // Filled by find_target after any grown set has been replaced, so the handle may be written to
    // once that function returns true.
    VkDescriptorSet mSet = VK_NULL_HANDLE;
    // The whole table entry is kept, not just the slot number, because its type decides which kind
    // of descriptor is written.
    ShaderBinding mBinding;
};

// Prepares the ring for this command buffer, then looks the name up in the current group; a miss
// logs "<operation> unknown binding <name>" and gives false.
bool find_target(CommandBuffer* cmdb, PipelineBinding& binding, const char* operation, const char* name, Target& out) {
    // Must come before the group is fetched: on the first binding of a new recording it rewinds
    // the ring, and it makes a group when the ring has none at the current index. It also runs
    // when the name then turns out to be unknown.
    prepare_descriptor_sets(binding, cmdb->mDevice, cmdb->mResetCount);
    auto it = binding.mTable.find(name != nullptr ? name : "");
    if (it == binding.mTable.end()) {
        QEL_LOG_WARNING("VulkanAPI", "%s unknown binding %s", operation, name != nullptr ? name : "(null)");
        return false;
    }
    // Null means that no group could be made for this index; the call has already reported it.
    DescriptorSetGroup* group = current_descriptor_set_group(binding);
    if (group == nullptr) return false;
    const uint32_t set = it->value.set();
    // A group whose sets could not be allocated has an empty mSets, so any set number ends here
    // instead of reaching a null handle.
    if (set >= group->mSets.size()) {
        report_index_out_of_range();
        return false;
    }
    // Has to precede the read of mSets below. A grown set starts as the device's shared
    // placeholder, and this call swaps in a set of the group's own; reading the handle earlier
    // would send the write into the placeholder that other pipelines bind.
    if (!grow_descriptor_set(group, *binding.mLayout, set)) return false;
    out.mSet = group->mSets[set];
    out.mBinding = it->value;
    return true;
}

// Updates the set at once on the CPU; nothing is recorded. The layouts here carry no
// update-after-bind flag, so a set must be written before it is bound in a recording and not while
// the GPU still uses it. One of `buffers`, `images` and `next` carries the payload, chosen by
// `type`; the others are null.
void write(GraphicsDevice* device, const Target& target, VkDescriptorType type, uint32_t count,
           const VkDescriptorBufferInfo* buffers, const VkDescriptorImageInfo* images, const void* next) {
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.pNext = next;
    write.dstSet = target.mSet;
    write.dstBinding = target.mBinding.binding();
    // Arrays are written from element 0 on, and elements past `count` keep what they had: binding
    // 5 items and then 3 into the same set replaces elements 0 to 2 and leaves 3 and 4 in place.
    write.dstArrayElement = 0;
    write.descriptorCount = count;
    write.descriptorType = type;
    write.pBufferInfo = buffers;
    write.pImageInfo = images;
    vkUpdateDescriptorSets(device->mDevice, 1, &write, 0, nullptr);
}

// The shader's declaration decides, not the texture: the descriptor type written must equal the
// one in the set layout, which comes from the same table entry.
VkDescriptorType image_type(const Target& target) {
    return target.mBinding.type() == EBindingType::StorageTexture ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                                                  : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
}

// The checks every operation but `constants` starts with: a pipeline, a command buffer.
bool usable(CommandBuffer* cmdb, PipelineBinding* binding, const char* operation) {
    // `binding` is null when the caller's pipeline was null, since binding_of passes null through.
    if (cmdb == nullptr || binding == nullptr) {
        QEL_REPORT("Vulkan API: %s without a command buffer or a pipeline.", operation);
        return false;
    }
    return true;
}

// The item count of a bindless operation: 0 does nothing at all; more than an array holds is
// reported and cut to what it holds; a null item is reported and nothing is written.
template <typename T>
uint32_t bindless_count(T* const* items, uint32_t count, const char* operation) {
    // Tested before the pointer, so an empty list may come with a null array and raises no report.
    if (count == 0) return 0;
    if (items == nullptr) {
        QEL_REPORT("Vulkan API: %s without items.", operation);
        return 0;
    }
    // Looks at all `count` items, before the cut below. A null item beyond the array's capacity
    // therefore still rejects the whole call.
    if (!all_present(items, count, operation)) return 0;
    if (count > kBindlessArraySize) {
        QEL_REPORT("Vulkan API: %s with %u items; an array binding holds %u.", operation, count, kBindlessArraySize);
        // The call goes on with the leading items; the rest are dropped.
        return kBindlessArraySize;
    }
    return count;
}

// Reads kPushConstantSize bytes from `data`: callers with a smaller block go through the sized
// forms of GraphicsAPI, which hand over a full range.
void set_constants(CommandBuffer* cmdb, PipelineBinding* binding, const void* data, const char* operation) {
    if (!usable(cmdb, binding, operation)) return;
    if (data == nullptr || binding->mLayout == nullptr) {
        QEL_REPORT("Vulkan API: %s without data.", operation);
        return;
    }
    // Push constants are recorded into the command buffer and use no descriptor, so neither the
    // ring nor the name table is involved. The stages must agree with the range declared in
    // create_pipeline_layout.
    vkCmdPushConstants(cmdb->mCommandBuffer, binding->mLayout->mLayout, binding->mStages, 0, kPushConstantSize, data);
}

// A null buffer is ignored quietly, while a null pipeline or command buffer is reported. The
// single-resource operations below treat a null resource the same way.
void set_cbuffer(CommandBuffer* cmdb, PipelineBinding* binding, const char* name, ConstantBuffer* buffer,
                 const char* operation) {
    if (!usable(cmdb, binding, operation) || buffer == nullptr) return;
    Target target;
    if (!find_target(cmdb, *binding, operation, name, target)) return;
    // The descriptor covers the whole uniform buffer behind the ConstantBuffer, using the handle
    // it has at this moment.
    const VkDescriptorBufferInfo info{buffer->mUniform->mBuffer, 0, buffer->mUniform->mSize};
    write(cmdb->mDevice, target, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, &info, nullptr, nullptr);
}

// The whole buffer, as the kind of block the programs declare under the name: a storage buffer,
// or a uniform buffer for a buffer made with EBufferFlags::Uniform whose size the device lets one
// uniform binding cover (anything else is reported and nothing is written).
void set_buffer(CommandBuffer* cmdb, PipelineBinding* binding, const char* name, GraphicsBuffer* buffer,
                const char* operation) {
    if (!usable(cmdb, binding, operation) || buffer == nullptr) return;
    Target target;
    if (!find_target(cmdb, *binding, operation, name, target)) return;
    // Storage is the default; only a name reflected as a constant buffer switches the type.
    // Writing the wrong one would disagree with the set layout.
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    if (target.mBinding.type() == EBindingType::ConstantBuffer) {
        const uint64_t range = buffer->mDevice->mComputeLimits.mMaxUniformRange;
        // Both conditions must hold. With a device limit of 65,536 bytes, a flagged buffer of
        // 65,536 bytes is bound and one of 65,552 is reported.
        if (!has_flag(buffer->mFlags, EBufferFlags::Uniform) || buffer->mSize > range) {
            QEL_REPORT("Vulkan API: %s: %s is a uniform block; a buffer of %llu bytes%s cannot be bound to it (at most "
                       "%llu bytes, made with the uniform flag).",
                       operation, name, (unsigned long long)buffer->mSize,
                       has_flag(buffer->mFlags, EBufferFlags::Uniform) ? "" : " without the uniform flag",
                       (unsigned long long)range);
            return;
        }
        type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    }
    const VkDescriptorBufferInfo info{buffer->mBuffer, 0, buffer->mSize};
    write(cmdb->mDevice, target, type, 1, &info, nullptr, nullptr);
}

// A window of a buffer: inside it, its start aligned and its size within what one binding covers.
void set_buffer_range(CommandBuffer* cmdb, PipelineBinding* binding, const char* name, GraphicsBuffer* buffer,
                      uint64_t offset, uint64_t size, const char* operation) {
    if (!usable(cmdb, binding, operation) || buffer == nullptr) return;
    // The window is checked in full before find_target, so a rejected one changes neither the ring
    // nor a set.
    if (!buffer_range_inside(buffer, offset, size, operation)) return;
    const ComputeLimits limits = buffer->mDevice->mComputeLimits;
    // An empty window is refused because Vulkan requires a descriptor range greater than zero.
    if (size == 0 || size > limits.mMaxStorageRange) {
        QEL_REPORT("Vulkan API: %s: a window of %llu bytes; one binding covers 1 to %llu bytes.", operation,
                   (unsigned long long)size, (unsigned long long)limits.mMaxStorageRange);
        return;
    }
    // The zero test guards the remainder against division by zero. With an alignment of 64, offset
    // 128 passes, while offset 100 leaves 36 and is reported.
    if (limits.mStorageOffsetAlignment != 0 && offset % limits.mStorageOffsetAlignment != 0) {
        QEL_REPORT("Vulkan API: %s: offset %llu is not a multiple of the binding alignment %llu.", operation,
                   (unsigned long long)offset, (unsigned long long)limits.mStorageOffsetAlignment);
        return;
    }
    Target target;
    if (!find_target(cmdb, *binding, operation, name, target)) return;
    const VkDescriptorBufferInfo info{buffer->mBuffer, offset, size};
    // A window is written as a storage descriptor whatever the table says, so the name has to be
    // declared as a storage buffer.
    write(cmdb->mDevice, target, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, &info, nullptr, nullptr);
}

// Binds `view` of the texture (checked by the caller) in the layout shaders use.
void set_texture_view(CommandBuffer* cmdb, PipelineBinding* binding, const char* name, Texture* texture,
                      VkImageView view, const char* operation) {
    // Comes before the descriptor is filled, because the info below takes its layout from
    // texture->mLayout. The general layout allows both sampled and storage access, so one
    // transition serves either kind of binding. The transition happens even if the name is then
    // not found.
    cmdb->transition_texture(texture, VK_IMAGE_LAYOUT_GENERAL);
    Target target;
    if (!find_target(cmdb, *binding, operation, name, target)) return;
    const VkDescriptorImageInfo info{VK_NULL_HANDLE, view, texture->mLayout};
    write(cmdb->mDevice, target, image_type(target), 1, nullptr, &info, nullptr);
}

// `texture`, `render_texture` and `texture_mip` (mip kMaxTextureMips for the default view).
void set_texture(CommandBuffer* cmdb, PipelineBinding* binding, const char* name, Texture* texture, uint32_t mip,
                 const char* operation) {
    if (!usable(cmdb, binding, operation) || texture == nullptr) return;
    const bool defaultView = mip == kMaxTextureMips;
    // The default-view marker equals kMaxTextureMips, so it is sorted out first. The range test
    // then stands before the array access and keeps the index inside mMipViews. A mip without a
    // view of its own is refused, not replaced by the default view.
    if (!defaultView && (mip >= kMaxTextureMips || texture->mMipViews[mip] == VK_NULL_HANDLE)) {
        QEL_LOG_WARNING("VulkanAPI", "%s invalid mip for binding %s.", operation, name != nullptr ? name : "(null)");
        return;
    }
    set_texture_view(cmdb, binding, name, texture, defaultView ? texture->mView : texture->mMipViews[mip], operation);
}

void set_sampler(CommandBuffer* cmdb, PipelineBinding* binding, const char* name, Sampler* sampler,
                 const char* operation) {
    if (!usable(cmdb, binding, operation) || sampler == nullptr) return;
    Target target;
    if (!find_target(cmdb, *binding, operation, name, target)) return;
    // For a sampler descriptor Vulkan reads only the sampler handle; the view and layout are
    // fillers.
    const VkDescriptorImageInfo info{sampler->mSampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    write(cmdb->mDevice, target, VK_DESCRIPTOR_TYPE_SAMPLER, 1, nullptr, &info, nullptr);
}

// The info arrays live in the thread's stack allocator for the length of the call.
template <typename Info>
struct StackArray {
    // Reserves room for `count` elements without initialising them: the caller tests mData for
    // null, then fills the elements it passes on. Short-lived use is enough because Vulkan reads
    // such arrays during the call and keeps no pointer to them.
    StackArray(uint32_t count) {
        StackAllocator* stack = memory_globals::thread_stack_allocator();
        // A thread without a stack allocator falls back to the backend's general one. The choice
        // is remembered in mFrom so that the destructor returns the block to the allocator it came
        // from.
        mFrom = stack != nullptr ? static_cast<Allocator*>(stack) : GraphicsAPI::get_allocator();
        // Alignment is at least 8 bytes, even for element types that would accept less.
        mData = static_cast<Info*>(mFrom->allocate(uint64_t(count) * sizeof(Info), alignof(Info) < 8 ? 8 : alignof(Info)));
    }
    ~StackArray() {
        // Several arrays in one scope are destroyed in reverse order of construction, which is the
        // order a stack allocator expects its blocks back.
        if (mData != nullptr) mFrom->deallocate(mData);
    }
    // A copy would hold the same block and free it a second time.
    StackArray(const StackArray&) = delete;
    StackArray& operator=(const StackArray&) = delete;

    Allocator* mFrom;
    Info* mData;
};

void set_bindless_buffers(CommandBuffer* cmdb, PipelineBinding* binding, const char* name, GraphicsBuffer** items,
                          uint32_t count, const char* operation) {
    if (!usable(cmdb, binding, operation)) return;
    // From here on `count` is the checked number: 0 after a rejected list, at most
    // kBindlessArraySize otherwise. The allocation and the loop below rely on that.
    count = bindless_count(items, count, operation);
    if (count == 0) return;
    Target target;
    if (!find_target(cmdb, *binding, operation, name, target)) return;
    StackArray<VkDescriptorBufferInfo> infos(count);
    if (infos.mData == nullptr) return;
    // Each element covers its whole buffer. The same buffer may appear more than once; each
    // appearance gets its own descriptor.
    for (uint32_t i = 0; i < count; ++i) infos.mData[i] = {items[i]->mBuffer, 0, items[i]->mSize};
    write(cmdb->mDevice, target, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, count, infos.mData, nullptr, nullptr);
}

// The view that reads a texture's stored values without colour-space decoding; formats without
// an sRGB encoding read them through the default view.
VkImageView unorm_view(const Texture* texture) {
    return texture->mUnormView != VK_NULL_HANDLE ? texture->mUnormView : texture->mView;
}

// `unorm`: each item through unorm_view, else through its default view.
template <typename T>
void set_bindless_textures(CommandBuffer* cmdb, PipelineBinding* binding, const char* name, T** items, uint32_t count,
                           bool unorm, const char* operation) {
    if (!usable(cmdb, binding, operation)) return;
    // The count is cut before the transitions, so textures beyond the array's capacity keep their
    // layout.
    count = bindless_count(items, count, operation);
    if (count == 0) return;
    // All transitions run before the infos are filled, because each info copies the layout its
    // texture has at that time.
    for (uint32_t i = 0; i < count; ++i) cmdb->transition_texture(items[i], VK_IMAGE_LAYOUT_GENERAL);
    Target target;
    if (!find_target(cmdb, *binding, operation, name, target)) return;
    StackArray<VkDescriptorImageInfo> infos(count);
    if (infos.mData == nullptr) return;
    for (uint32_t i = 0; i < count; ++i)
        infos.mData[i] = {VK_NULL_HANDLE, unorm ? unorm_view(items[i]) : items[i]->mView, items[i]->mLayout};
    write(cmdb->mDevice, target, image_type(target), count, nullptr, infos.mData, nullptr);
}

void set_bindless_samplers(CommandBuffer* cmdb, PipelineBinding* binding, const char* name, Sampler** items,
                           uint32_t count, const char* operation) {
    if (!usable(cmdb, binding, operation)) return;
    count = bindless_count(items, count, operation);
    if (count == 0) return;
    Target target;
    if (!find_target(cmdb, *binding, operation, name, target)) return;
    StackArray<VkDescriptorImageInfo> infos(count);
    if (infos.mData == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) infos.mData[i] = {items[i]->mSampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    write(cmdb->mDevice, target, VK_DESCRIPTOR_TYPE_SAMPLER, count, nullptr, infos.mData, nullptr);
}

void set_rtas(CommandBuffer* cmdb, PipelineBinding* binding, const char* name, TLAS* tlas, const char* operation) {
    if (!usable(cmdb, binding, operation) || tlas == nullptr) return;
    Target target;
    if (!find_target(cmdb, *binding, operation, name, target)) return;
    // Acceleration structure handles have no field in VkWriteDescriptorSet; they travel in this
    // record on its pNext chain, and its count must equal the descriptor count of 1. The TLAS
    // handle is taken at the call, so a TLAS that was recreated has to be bound again.
    VkWriteDescriptorSetAccelerationStructureKHR accel{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
    accel.accelerationStructureCount = 1;
    accel.pAccelerationStructures = &tlas->mStructure;
    write(cmdb->mDevice, target, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1, nullptr, nullptr, &accel);
}

// Maps a null pipeline to a null binding, which usable() then reports. The overloads let one macro
// body serve all three pipeline types.
PipelineBinding* binding_of(ComputeShader* p) { return p != nullptr ? &p->mBinding : nullptr; }
PipelineBinding* binding_of(GraphicsPipeline* p) { return p != nullptr ? &p->mBinding : nullptr; }
PipelineBinding* binding_of(RTPipeline* p) { return p != nullptr ? &p->mBinding : nullptr; }

}  // namespace

// ---- Layouts ----

void group_bindings_by_set(const BindingTable& table, Vector<DescriptorSetBindings>& sets) {
    // Turns the name table into vectors indexed by set and binding number, with empty entries for
    // the gaps. Names at set 0 bindings 0 and 2 and at set 2 binding 1 give three sets: set 0 with
    // three slots (slot 1 empty), set 1 with none, set 2 with two slots (slot 0 empty).
    sets.clear();
    for (const auto& entry : table) {
        const ShaderBinding b = entry.value;
        // The table yields its entries in its own order, so a high set number may come first; the
        // vector only grows and keeps what is already filled.
        if (sets.size() <= b.set()) sets.resize(b.set() + 1);
        if (sets.size() <= b.set()) return;  // out of memory, reported by the vector
        DescriptorSetBindings& set = sets[b.set()];
        while (set.mBindings.size() <= b.binding()) set.mBindings.push_back(ShaderBinding{});
        set.mBindings[b.binding()] = b;
        // These totals size the descriptor pools, so an array counts at its full capacity: two
        // single textures and one texture array add up to kBindlessArraySize + 2. Two names on the
        // same slot leave one entry but count twice, which just makes the pool larger.
        set.mDescriptorCounts[uint32_t(b.type())] += b.is_array() ? kBindlessArraySize : 1u;
    }
}

// True for a set that holds exactly one binding, a texture array in slot 0. An array in slot 1
// fails the size test, because the empty slot 0 makes the size 2. Set 0 is excluded outright. Sets
// that pass have the same shape as create_grown_set_layout, which is what lets them share the
// placeholder.
bool is_grown_set(const DescriptorSetBindings& set, uint32_t index) {
    if (index == 0 || set.mBindings.size() != 1) return false;
    const ShaderBinding b = set.mBindings[0];
    return !b.empty() && b.is_array() && b.type() == EBindingType::Texture;
}

// The stages depend on the device, not on the pipeline. Vulkan accepts a set only with an
// identically defined layout, so per-pipeline stages would stop different pipelines from binding
// the same placeholder.
VkShaderStageFlags grown_set_stages(const GraphicsDevice* device) {
    VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;
    // Ray-tracing stage bits are valid only on a device with that feature enabled.
    if (has_flag(device->mFeatures, EDeviceFeature::RayTracing)) {
        stages |= VK_SHADER_STAGE_RAYGEN_BIT_KHR | VK_SHADER_STAGE_MISS_BIT_KHR | VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR |
                  VK_SHADER_STAGE_ANY_HIT_BIT_KHR;
    }
    return stages;
}

namespace {

// The layout of a grown set (is_grown_set): one partially bound array of sampled images.
VkDescriptorSetLayout create_grown_set_layout(GraphicsDevice* device) {
    // Slot, type, count, stages and flags must stay identical to what create_pipeline_layout
    // produces for a grown set; a difference in any of them makes the placeholder incompatible
    // with the pipelines that bind it.
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kBindlessArraySize,
                                               grown_set_stages(device), nullptr};
    // Lets the placeholder be bound although none of its elements is written, as long as shaders
    // do not access them.
    const VkDescriptorBindingFlags flags = VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT;
    VkDescriptorSetLayoutBindingFlagsCreateInfo bindingFlags{
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
    bindingFlags.bindingCount = 1;
    bindingFlags.pBindingFlags = &flags;
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.pNext = &bindingFlags;
    info.bindingCount = 1;
    info.pBindings = &binding;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    if (!vk_check(vkCreateDescriptorSetLayout(device->mDevice, &info, host_allocator(), &layout),
                  "Vulkan API: Failed to create the descriptor layout.")) {
        return VK_NULL_HANDLE;
    }
    return layout;
}

// A pool of `maxSets` sets (at least one: Vulkan wants one; a layout without sets allocates none
// from it) holding the descriptors of `sizes`. Null, reported, when it cannot be made.
VkDescriptorPool create_descriptor_pool(GraphicsDevice* device, const VkDescriptorPoolSize* sizes, uint32_t sizeCount,
                                        uint32_t maxSets) {
    // Created without the flag for freeing single sets, so sets live as long as their pool.
    // Cleanup in this code destroys pools and does not free sets one by one.
    VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    info.maxSets = maxSets > 0 ? maxSets : 1u;
    info.poolSizeCount = sizeCount;
    info.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (!vk_check(vkCreateDescriptorPool(device->mDevice, &info, host_allocator(), &pool), "Failed to create descriptor pool!"))
        return VK_NULL_HANDLE;
    return pool;
}

// A pool for `maxSets` sets of the layout's sets in `mask` (bit i: set i), one pool size per kind,
// each at least 1 so that no size is empty.
VkDescriptorPool create_pool(GraphicsDevice* device, const PipelineLayout& layout, uint32_t mask, uint32_t maxSets) {
    VkDescriptorPoolSize sizes[kBindingTypeCount];
    for (uint32_t kind = 0; kind < kBindingTypeCount; ++kind) {
        // Sums one kind over the selected sets. With mask binary 101 and uniform-buffer counts of
        // 3, 7 and 1 in sets 0 to 2, the result is 3 + 1 = 4.
        uint32_t count = 0;
        for (uint32_t i = 0; i < layout.mSets.size(); ++i)
            if ((mask >> i) & 1u) count += layout.mSets[i].mDescriptorCounts[kind];
        // The totals hold one copy of each selected set and are not multiplied by maxSets, so
        // callers pass the number of selected sets as maxSets.
        sizes[kind] = {to_vk_descriptor_type(EBindingType(kind)), count > 0 ? count : 1u};
    }
    return create_descriptor_pool(device, sizes, kBindingTypeCount, maxSets);
}

// Null, reported, when the pool cannot supply the set. The set belongs to the pool, so the caller
// has to keep the pool alive.
VkDescriptorSet allocate_set(GraphicsDevice* device, VkDescriptorPool pool, VkDescriptorSetLayout setLayout) {
    VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    info.descriptorPool = pool;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &setLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (!vk_check(vkAllocateDescriptorSets(device->mDevice, &info, &set), "Failed to allocate descriptor set!"))
        return VK_NULL_HANDLE;
    return set;
}

// A pool for one set of the grown sets' layout.
VkDescriptorPool create_placeholder_pool(GraphicsDevice* device) {
    // One full array, exactly what the single set of create_grown_set_layout takes.
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kBindlessArraySize};
    return create_descriptor_pool(device, &size, 1, 1);
}

}  // namespace

VkDescriptorSet table_placeholder(GraphicsDevice* device) {
    // Held through creation, so that of two threads asking at once one makes the set and the other
    // gets the same handle.
    std::lock_guard<std::mutex> lock(device->mTablePlaceholderLock);
    if (device->mTablePlaceholder != VK_NULL_HANDLE) return device->mTablePlaceholder;
    // Each part is made only if it is still null. After a failure the next call keeps what exists
    // and tries the rest again.
    if (device->mTablePlaceholderLayout == VK_NULL_HANDLE) device->mTablePlaceholderLayout = create_grown_set_layout(device);
    if (device->mTablePlaceholderPool == VK_NULL_HANDLE) device->mTablePlaceholderPool = create_placeholder_pool(device);
    if (device->mTablePlaceholderLayout != VK_NULL_HANDLE && device->mTablePlaceholderPool != VK_NULL_HANDLE) {
        device->mTablePlaceholder =
            allocate_set(device, device->mTablePlaceholderPool, device->mTablePlaceholderLayout);
    }
    return device->mTablePlaceholder;
}

// Takes no lock, so no other thread may be inside table_placeholder. The GPU must be finished with
// descriptor sets that include the placeholder.
void release_table_placeholder(GraphicsDevice* device) {
    if (device->mDevice == VK_NULL_HANDLE) return;
    // Destroying the pool frees the set.
    if (device->mTablePlaceholderPool != VK_NULL_HANDLE)
        vkDestroyDescriptorPool(device->mDevice, device->mTablePlaceholderPool, host_allocator());
    if (device->mTablePlaceholderLayout != VK_NULL_HANDLE)
        vkDestroyDescriptorSetLayout(device->mDevice, device->mTablePlaceholderLayout, host_allocator());
    // Cleared so that a second call finds nothing to destroy.
    device->mTablePlaceholderPool = VK_NULL_HANDLE;
    device->mTablePlaceholderLayout = VK_NULL_HANDLE;
    device->mTablePlaceholder = VK_NULL_HANDLE;
}

// Works in order: sort the names into sets, pick the grown sets, make one Vulkan set layout per
// set, then the pipeline layout over them. Null is returned only when the record cannot be
// allocated; a Vulkan failure is reported and leaves null handles inside the returned object.
PipelineLayout* create_pipeline_layout(GraphicsDevice* device, const BindingTable& table, VkShaderStageFlags stages) {
    Allocator* allocator = GraphicsAPI::get_allocator();
    PipelineLayout* layout = allocator_new<PipelineLayout>(*allocator, *allocator);
    if (layout == nullptr) return nullptr;
    layout->mDevice = device;
    group_bindings_by_set(table, layout->mSets);

    // The grown sets stand on the device's placeholder, defined as it is (without one, every set
    // is allocated by each group).
    for (uint32_t k = 1; k < layout->mSets.size() && k < 32; ++k) {
        // Bit k stands for set k: grown sets 1 and 3 give binary 1010. The loop stops at 32
        // because the mask has 32 bits; later sets are treated as ordinary ones.
        if (is_grown_set(layout->mSets[k], k)) layout->mGrownSets |= 1u << k;
    }
    if (layout->mGrownSets != 0) {
        layout->mPlaceholderSet = table_placeholder(device);
        // Dropping all the bits turns the grown sets into ordinary ones. This has to happen before
        // the layouts are made, since the bits choose the stages.
        if (layout->mPlaceholderSet == VK_NULL_HANDLE) layout->mGrownSets = 0;
    }

    Vector<VkDescriptorSetLayoutBinding> bindings(*allocator);
    Vector<VkDescriptorBindingFlags> flags(*allocator);
    for (uint32_t k = 0; k < layout->mSets.size(); ++k) {
        const DescriptorSetBindings& set = layout->mSets[k];
        // A grown set takes the device-wide stages to match the placeholder's layout; the others
        // take the pipeline's own.
        const VkShaderStageFlags setStages = ((layout->mGrownSets >> k) & 1u) != 0 ? grown_set_stages(device) : stages;
        bindings.clear();
        flags.clear();
        for (uint32_t i = 0; i < set.mBindings.size(); ++i) {
            const ShaderBinding b = set.mBindings[i];
            // A gap adds no entry, but `i` still counts it, so the bindings after it keep the
            // numbers the shaders use.
            if (b.empty()) continue;
            bindings.push_back(layout_binding(i, b, setStages));
            // Arrays are written only up to the items a caller has; the elements after them
            // must be allowed to stay unwritten while a shader that indexes the array runs.
            flags.push_back(b.is_array() ? VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT : 0);
        }
        VkDescriptorSetLayoutBindingFlagsCreateInfo bindingFlags{
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
        // Flags pair with bindings by position. One is pushed for each binding, so the two counts
        // agree.
        bindingFlags.bindingCount = flags.size();
        bindingFlags.pBindingFlags = flags.data();
        VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        info.pNext = &bindingFlags;
        info.bindingCount = bindings.size();
        info.pBindings = bindings.data();
        VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
        vk_check(vkCreateDescriptorSetLayout(device->mDevice, &info, host_allocator(), &setLayout),
                 "Vulkan API: Failed to create the descriptor layout.");
        // Pushed even when empty or null, because the position in this vector is the set number;
        // leaving one out would shift all later sets.
        layout->mSetLayouts.push_back(setLayout);
    }

    // A single range from offset 0 for all of the pipeline's stages, so set_constants can replace
    // the whole block with one call.
    const VkPushConstantRange push{stages, 0, kPushConstantSize};
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = layout->mSetLayouts.size();
    info.pSetLayouts = layout->mSetLayouts.data();
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &push;
    if (!vk_check(vkCreatePipelineLayout(device->mDevice, &info, host_allocator(), &layout->mLayout),
                  "Vulkan API: Failed to create the pipeline layout.")) {
        // Keeps the handle null after a failure, which destroy_pipeline_layout tests for.
        layout->mLayout = VK_NULL_HANDLE;
    }
    return layout;
}

// The placeholder set is not released here: it belongs to the device and other layouts may still
// use it.
void destroy_pipeline_layout(PipelineLayout* layout) {
    if (layout == nullptr) return;
    VkDevice device = layout->mDevice->mDevice;
    if (layout->mLayout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, layout->mLayout, host_allocator());
    for (VkDescriptorSetLayout setLayout : layout->mSetLayouts) {
        if (setLayout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, setLayout, host_allocator());
    }
    allocator_delete(*layout->mAllocator, layout);
}

// Makes one ring entry: a pool and one handle per set of the layout. Apart from a failed record
// allocation it returns a group even on failure, with an empty mSets; find_target and
// bind_current_descriptor_sets both check for that.
DescriptorSetGroup* create_descriptor_set_group(GraphicsDevice* device, const PipelineLayout& layout) {
    Allocator* allocator = GraphicsAPI::get_allocator();
    DescriptorSetGroup* group = allocator_new<DescriptorSetGroup>(*allocator, *allocator);
    if (group == nullptr) return nullptr;
    group->mDevice = device;

    const Vector<VkDescriptorSetLayout>& setLayouts = layout.mSetLayouts;
    // The complement of the grown sets: the sets this group allocates now. The grown ones wait for
    // grow_descriptor_set.
    const uint32_t own = ~layout.mGrownSets;
    uint32_t ownCount = 0;
    // Counts the sets to allocate. For four sets with 1 and 3 grown, bits 0 and 2 remain and
    // ownCount is 2.
    for (uint32_t i = 0; i < setLayouts.size(); ++i) ownCount += (own >> i) & 1u;
    group->mPool = create_pool(device, layout, own, ownCount);
    if (group->mPool == VK_NULL_HANDLE || setLayouts.size() == 0) return group;
    group->mSets.resize(setLayouts.size());
    if (group->mSets.size() != setLayouts.size()) return group;
    StackArray<VkDescriptorSetLayout> ownLayouts(setLayouts.size());
    StackArray<VkDescriptorSet> ownSets(setLayouts.size());
    if (ownLayouts.mData == nullptr || ownSets.mData == nullptr) {
        // The vector was resized already and holds no real sets yet, so it is emptied to keep
        // those entries from being written or bound.
        group->mSets.clear();
        return group;
    }
    // Packs the layouts of the group's own sets without gaps, as the allocation call wants them.
    // In the example, the layouts of sets 0 and 2 go to positions 0 and 1.
    uint32_t n = 0;
    for (uint32_t i = 0; i < setLayouts.size(); ++i)
        if ((own >> i) & 1u) ownLayouts.mData[n++] = setLayouts[i];
    VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    info.descriptorPool = group->mPool;
    info.descriptorSetCount = n;
    info.pSetLayouts = ownLayouts.mData;
    if (n > 0 && !vk_check(vkAllocateDescriptorSets(device->mDevice, &info, ownSets.mData), "Failed to allocate descriptor set!")) {
        // No set was allocated: keep none, so that nothing writes into null handles.
        group->mSets.clear();
        return group;
    }
    // Unpacks with the same mask and order as the packing loop, so the two must change together.
    // In the example, ownSets 0 and 1 go to sets 0 and 2, and sets 1 and 3 receive the
    // placeholder.
    n = 0;
    for (uint32_t i = 0; i < setLayouts.size(); ++i)
        group->mSets[i] = ((own >> i) & 1u) ? ownSets.mData[n++] : layout.mPlaceholderSet;
    return group;
}

// The GPU must be done with the group's sets. A placeholder handle in mSets is simply forgotten,
// since its pool is the device's.
void destroy_descriptor_set_group(DescriptorSetGroup* group) {
    if (group == nullptr) return;
    // Destroying a pool frees its sets.
    VkDevice device = group->mDevice->mDevice;
    if (group->mPool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, group->mPool, host_allocator());
    if (group->mGrowPool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, group->mGrowPool, host_allocator());
    allocator_delete(*group->mAllocator, group);
}

// Gives the group its own copy of a grown set just before the first write to it. True means that
// the set may be written, including when there was nothing to do; false means that it still is the
// shared placeholder and must not be touched.
bool grow_descriptor_set(DescriptorSetGroup* group, const PipelineLayout& layout, uint32_t index) {
    // The index test comes first because a shift by 32 or more is undefined. The other two tests
    // pass sets that the group has owned since its creation and sets that were replaced earlier.
    if (index >= 32 || ((layout.mGrownSets >> index) & 1u) == 0 || ((group->mWrittenSets >> index) & 1u) != 0)
        return true;
    if (index >= group->mSets.size() || index >= layout.mSetLayouts.size()) return false;
    if (group->mGrowPool == VK_NULL_HANDLE) {
        // Made on the first such write and large enough for all grown sets of the layout at once:
        // a mask of binary 1010 gives a pool for 2 sets. Groups that write no grown set go without
        // this pool.
        group->mGrowPool = create_pool(group->mDevice, layout, layout.mGrownSets, __builtin_popcount(layout.mGrownSets));
        if (group->mGrowPool == VK_NULL_HANDLE) return false;
    }
    const VkDescriptorSet set = allocate_set(group->mDevice, group->mGrowPool, layout.mSetLayouts[index]);
    if (set == VK_NULL_HANDLE) return false;
    // The new set starts with no descriptors written. The handle must be replaced before the group
    // is bound, or the shaders would still see the placeholder.
    group->mSets[index] = set;
    // Marked only after success, so a failed allocation is tried again at the next write.
    group->mWrittenSets |= 1u << index;
    return true;
}

// ---- The ring ----

void prepare_descriptor_sets(PipelineBinding& binding, GraphicsDevice* device, uint32_t resetCount) {
    // A different count means that the command buffer has been reset since the ring was last used,
    // so its groups are taken again from the first. With stamp 4, index 3 and a count of 5, the
    // index goes to 0 and the stamp to 5; the groups stay in the ring for reuse. Within one
    // recording the counts match and the index is kept.
    if (resetCount != binding.mRingStamp) {
        binding.mRingIndex = 0;
        binding.mRingStamp = resetCount;
    }
    // A layout without sets needs no group (a graphics pipeline that binds nothing has none).
    if (binding.mRingIndex == binding.mRing.size() && binding.mLayout != nullptr &&
        binding.mLayout->mSetLayouts.size() > 0) {
        // Reached only when the index stands just past the last group, so the ring grows by at
        // most one per call: with 2 groups, index 2 adds a third, while 0 and 1 reuse what is
        // there. If creation fails the ring is unchanged and current_descriptor_set_group reports
        // it.
        DescriptorSetGroup* group = create_descriptor_set_group(device, *binding.mLayout);
        if (group != nullptr) binding.mRing.push_back(group);
    }
}

DescriptorSetGroup* current_descriptor_set_group(PipelineBinding& binding) {
    // Expects prepare_descriptor_sets to have run for this recording; without it, an empty ring
    // ends up here.
    if (binding.mRingIndex >= binding.mRing.size()) {
        report_index_out_of_range();
        return nullptr;
    }
    return binding.mRing[binding.mRingIndex];
}

// Belongs after the binding operations of a draw or dispatch, because their writes go directly
// into the sets bound here.
void bind_current_descriptor_sets(CommandBuffer* cmdb, PipelineBinding& binding) {
    if (binding.mLayout == nullptr || binding.mLayout->mSetLayouts.size() == 0) return;
    DescriptorSetGroup* group = current_descriptor_set_group(binding);
    // An empty mSets comes from a failed allocation; there is nothing valid to bind then.
    if (group == nullptr || group->mSets.size() == 0) return;
    // Binds all sets in one call starting at set 0, so position and set number agree. Grown sets
    // that were not written take part through the placeholder, which gives each slot of the layout
    // a handle.
    vkCmdBindDescriptorSets(cmdb->mCommandBuffer, binding.mBindPoint, binding.mLayout->mLayout, 0, group->mSets.size(),
                            group->mSets.data(), 0, nullptr);
}

// ---- The binding operations, one family per pipeline kind ----

#define QEL_BINDING_FAMILY(Pipeline, family)                                                                        \
    void cmdb_set_##family##_constants(CommandBuffer* cmdb, Pipeline* p, const void* data) {                        \
        set_constants(cmdb, binding_of(p), data, "cmdb_set_" #family "_constants");                                 \
    }                                                                                                               \
    void cmdb_set_##family##_cbuffer(CommandBuffer* cmdb, Pipeline* p, const char* name, ConstantBuffer* buffer) {  \
        set_cbuffer(cmdb, binding_of(p), name, buffer, "cmdb_set_" #family "_cbuffer");                             \
    }                                                                                                               \
    void cmdb_set_##family##_buffer(CommandBuffer* cmdb, Pipeline* p, const char* name, GraphicsBuffer* buffer) {   \
        set_buffer(cmdb, binding_of(p), name, buffer, "cmdb_set_" #family "_buffer");                               \
    }                                                                                                               \
    void cmdb_set_##family##_texture(CommandBuffer* cmdb, Pipeline* p, const char* name, Texture* texture) {        \
        set_texture(cmdb, binding_of(p), name, texture, kMaxTextureMips, "cmdb_set_" #family "_texture");           \
    }                                                                                                               \
    void cmdb_set_##family##_texture_mip(CommandBuffer* cmdb, Pipeline* p, const char* name, Texture* texture,      \
                                         uint32_t mip) {                                                            \
        set_texture(cmdb, binding_of(p), name, texture, mip >= kMaxTextureMips ? kMaxTextureMips + 1 : mip,         \
                    "cmdb_set_" #family "_texture_mip");                                                            \
    }                                                                                                               \
    void cmdb_set_##family##_render_texture(CommandBuffer* cmdb, Pipeline* p, const char* name,                     \
                                            RenderTexture* texture) {                                               \
        set_texture(cmdb, binding_of(p), name, texture, kMaxTextureMips, "cmdb_set_" #family "_render_texture");    \
    }                                                                                                               \
    void cmdb_set_##family##_sampler(CommandBuffer* cmdb, Pipeline* p, const char* name, Sampler* sampler) {        \
        set_sampler(cmdb, binding_of(p), name, sampler, "cmdb_set_" #family "_sampler");                            \
    }                                                                                                               \
    void cmdb_set_##family##_bindless_buffers(CommandBuffer* cmdb, Pipeline* p, const char* name,                   \
                                              GraphicsBuffer** items, uint32_t count) {                             \
        set_bindless_buffers(cmdb, binding_of(p), name, items, count,                                               \
                             "vk_backend::cmdb_set_" #family "_bindless_buffers");                                  \
    }                                                                                                               \
    void cmdb_set_##family##_bindless_textures(CommandBuffer* cmdb, Pipeline* p, const char* name, Texture** items, \
                                               uint32_t count) {                                                    \
        set_bindless_textures(cmdb, binding_of(p), name, items, count, /* unorm= */ false,                         \
                              "cmdb_set_" #family "_bindless_textures");                                            \
    }                                                                                                               \
    void cmdb_set_##family##_bindless_samplers(CommandBuffer* cmdb, Pipeline* p, const char* name, Sampler** items, \
                                               uint32_t count) {                                                    \
        set_bindless_samplers(cmdb, binding_of(p), name, items, count, "cmdb_set_" #family "_bindless_samplers");   \
    }                                                                                                               \
    void cmdb_set_##family##_rtas(CommandBuffer* cmdb, Pipeline* p, const char* name, TLAS* tlas) {                 \
        set_rtas(cmdb, binding_of(p), name, tlas, "cmdb_set_" #family "_rtas");                                     \
    }

// Each use defines the eleven operations of one pipeline type, all thin calls into the shared
// bodies above. The texture_mip form passes a mip of kMaxTextureMips or more on as kMaxTextureMips
// + 1. Otherwise a caller's out-of-range mip could equal the marker for the default view and bind
// that instead of being refused.
QEL_BINDING_FAMILY(ComputeShader, compute_shader)
QEL_BINDING_FAMILY(GraphicsPipeline, graphics_pipeline)
QEL_BINDING_FAMILY(RTPipeline, rt_pipeline)

#undef QEL_BINDING_FAMILY

void cmdb_set_compute_shader_buffer_range(CommandBuffer* cmdb, ComputeShader* p, const char* name,
                                          GraphicsBuffer* buffer, uint64_t offset, uint64_t size) {
    // Binds a part of a buffer; set_buffer_range makes all the checks, including those for null
    // arguments.
    set_buffer_range(cmdb, binding_of(p), name, buffer, offset, size, "cmdb_set_compute_shader_buffer_range");
}

void cmdb_set_compute_shader_render_texture_unorm(CommandBuffer* cmdb, ComputeShader* p, const char* name,
                                                  RenderTexture* texture) {
    constexpr const char* kOperation = "cmdb_set_compute_shader_render_texture_unorm";
    // Checked here because set_texture_view makes no checks of its own and unorm_view reads
    // through the texture pointer.
    if (!usable(cmdb, binding_of(p), kOperation) || texture == nullptr) return;
    set_texture_view(cmdb, binding_of(p), name, texture, unorm_view(texture), kOperation);
}

void cmdb_set_compute_shader_render_textures_unorm(CommandBuffer* cmdb, ComputeShader* p, const char* name,
                                                   RenderTexture** textures, uint32_t count) {
    // The shared body is a template because an array of RenderTexture pointers does not convert to
    // an array of Texture pointers, even though a single pointer does.
    set_bindless_textures(cmdb, binding_of(p), name, textures, count, /* unorm= */ true,
                          "cmdb_set_compute_shader_render_textures_unorm");
}

// ---- The UI layer's render pass ----

UIRenderPass* create_ui_render_pass(GraphicsDevice* device, VkFormat format, VkSampleCountFlagBits samples) {
    // Null is returned only when the record cannot be allocated. If Vulkan refuses the render
    // pass, the object comes back with a null mRenderPass.
    Allocator* allocator = GraphicsAPI::get_allocator();
    UIRenderPass* pass = allocator_new<UIRenderPass>(*allocator);
    if (pass == nullptr) return nullptr;
    *pass = {allocator, device, VK_NULL_HANDLE};

    VkAttachmentDescription attachment{};
    attachment.format = format;
    attachment.samples = samples;
    // Loading keeps the picture already in the target; clearing or not caring here would lose what
    // the UI is drawn over.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // The target must already be in this layout when the pass begins. An undefined initial layout
    // would let the driver discard the contents that the load needs. The final layout is the same,
    // so the pass changes no layout and the caller's record of it stays true.
    attachment.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    const VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    // One colour target and no depth or stencil, which is why the stencil operations above do not
    // matter.
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour;
    VkSubpassDependency dependency{};
    dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
    dependency.dstSubpass = 0;
    // The UI draws over what was rendered into the target before: it loads (reads) and writes
    // the attachment after those writes.
    dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    // The read bit covers the load and any blending with the existing colour; the write bit covers
    // the drawing itself.
    dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    VkRenderPassCreateInfo info{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    info.attachmentCount = 1;
    info.pAttachments = &attachment;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 1;
    info.pDependencies = &dependency;
    if (!vk_check(vkCreateRenderPass(device->mDevice, &info, host_allocator(), &pass->mRenderPass),
                  "Vulkan API: Failed to create render pass.")) {
        // Keeps the handle null after a failure, so that destroy_ui_render_pass skips the Vulkan
        // call.
        pass->mRenderPass = VK_NULL_HANDLE;
    }
    return pass;
}

// Reads the device through the pass, so the device has to be destroyed later than this object.
void destroy_ui_render_pass(UIRenderPass* pass) {
    if (pass == nullptr) return;
    if (pass->mRenderPass != VK_NULL_HANDLE) vkDestroyRenderPass(pass->mDevice->mDevice, pass->mRenderPass, host_allocator());
    allocator_delete(*pass->mAllocator, pass);
}

}  // namespace qel::vk_backend
