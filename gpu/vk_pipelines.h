// The Vulkan backend's program objects and their binding state: ComputeShader,
// GraphicsPipeline and RTPipeline, each built from library shaders, with the binding table
// reflected from its SPIR-V, its descriptor-set layouts and pipeline layout, and a ring of
// descriptor-set groups.
//
// The ring: binding operations write descriptors into the pipeline's current group at once;
// dispatch (with advance), draw and trace bind that group and move to the next one, created on
// first need. The ring restarts at group 0 on the first use after its command buffer was reset
// (the engine resets only after waiting for the queue), so groups are recycled across
// recordings, never freed while the pipeline lives. Callers set every binding again before each
// draw, trace and advancing dispatch.
#pragma once

#include <future>

#include <vulkan/vulkan_core.h>

#include "core/vector.h"
#include "gpu/pipeline_desc.h"
#include "gpu/shader_binding.h"

namespace qel {

// One descriptor set's bindings, grouped from a binding table by set number.
struct DescriptorSetBindings {
    QEL_RELOCATABLE;
    explicit DescriptorSetBindings(Allocator& allocator) : mAllocator(&allocator), mBindings(allocator) {}

    Allocator* mAllocator;
    Vector<ShaderBinding> mBindings;  // by binding number; numbers no resource uses stay empty
    uint32_t mDescriptorCounts[kBindingTypeCount] = {};  // per kind: 512 per array, 1 per other resource
};

// Set layouts and pipeline layout of one pipeline, with the per-set binding lists.
struct PipelineLayout {
    explicit PipelineLayout(Allocator& allocator) : mAllocator(&allocator), mSetLayouts(allocator), mSets(allocator) {}

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    Vector<VkDescriptorSetLayout> mSetLayouts;  // one per set number, 0 to the highest used
    VkPipelineLayout mLayout = VK_NULL_HANDLE;
    Vector<DescriptorSetBindings> mSets;
    // Bit i: set i is grown (is_grown_set); all such sets are defined alike, so that the one
    // placeholder stands for each of them.
    uint32_t mGrownSets = 0;
    VkDescriptorSet mPlaceholderSet = VK_NULL_HANDLE;  // the device's (table_placeholder), never written
};

// One complete set of a pipeline's descriptor sets, from a pool of its own.
struct DescriptorSetGroup {
    explicit DescriptorSetGroup(Allocator& allocator) : mAllocator(&allocator), mSets(allocator) {}

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    VkDescriptorPool mPool = VK_NULL_HANDLE;
    Vector<VkDescriptorSet> mSets;  // in set order; the layout's placeholder for a grown set not yet written
    VkDescriptorPool mGrowPool = VK_NULL_HANDLE;  // the grown sets' own, made on the first write into one
    uint32_t mWrittenSets = 0;  // bit i: grown set i has a set of its own
};

// Binding state shared by the three pipeline kinds.
struct PipelineBinding {
    explicit PipelineBinding(Allocator& allocator) : mTable(allocator), mRing(allocator) {}

    BindingTable mTable;
    PipelineLayout* mLayout = nullptr;
    uint32_t mRingStamp = 0;  // reset counter of the command buffer that last prepared the ring
    uint32_t mRingIndex = 0;
    Vector<DescriptorSetGroup*> mRing;
    VkShaderStageFlags mStages = 0;
    VkPipelineBindPoint mBindPoint = VK_PIPELINE_BIND_POINT_COMPUTE;
};

struct ComputeShader {
    explicit ComputeShader(Allocator& allocator) : mAllocator(&allocator), mBinding(allocator) {}

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    VkShaderModule mModule = VK_NULL_HANDLE;
    const CompiledShader* mShader = nullptr;  // the library's, for a compilation on first use
    VkPipeline mPipeline = VK_NULL_HANDLE;
    bool mCompiled = false;  // compiled (mPipeline null when that failed)
    PipelineBinding mBinding;
    // Set while a helper compiles the program (gpu/vk_compile_ahead.h); emptied once seen done.
    std::shared_future<void> mCompilingAhead;
};

struct GraphicsPipeline {
    explicit GraphicsPipeline(Allocator& allocator) : mAllocator(&allocator), mBinding(allocator) {}

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    GraphicsPipelineDesc mDesc;
    VkShaderModule mVertexModule = VK_NULL_HANDLE;
    VkShaderModule mFragmentModule = VK_NULL_HANDLE;
    const CompiledShader* mShaders[2] = {};  // vertex, fragment: the library's, for a compilation on first use
    VkPipeline mPipeline = VK_NULL_HANDLE;
    bool mCompiled = false;  // compiled (mPipeline null when that failed)
    PipelineBinding mBinding;
};

// Shader binding table regions, in this order.
enum ERTRegion : uint32_t { kRayGenRegion = 0, kMissRegion = 1, kHitRegion = 2, kCallableRegion = 3 };

struct RTPipeline {
    explicit RTPipeline(Allocator& allocator) : mAllocator(&allocator), mBinding(allocator) {}

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    VkShaderModule mModules[3] = {};  // ray generation, miss, closest hit
    GraphicsBuffer* mShaderBindingTable = nullptr;  // "SBT"
    VkStridedDeviceAddressRegionKHR mRegions[4] = {};
    VkPipeline mPipeline = VK_NULL_HANDLE;
    PipelineBinding mBinding;
};

namespace vk_backend {

// The pipeline, compiled now if it was not yet (reported and null when that fails, once).
VkPipeline compiled_pipeline(ComputeShader* shader);
VkPipeline compiled_pipeline(GraphicsPipeline* pipeline);

// A set numbered above 0 that holds one texture array at binding 0 alone (the 2D table's later
// arrays) is grown: a group binds the device's placeholder in its place, a set never written (its
// array is partially bound and nothing reads it), until an operation writes into it; only then
// does the group allocate a set of its own (grow_descriptor_set). Such sets are visible to every
// stage the engine's programs run in (grown_set_stages), so that all of them, in every pipeline,
// are defined alike and the one placeholder serves them all: programs that declare the tables
// cost no descriptors for them while a scene leaves them empty.
bool is_grown_set(const DescriptorSetBindings& set, uint32_t index);
VkShaderStageFlags grown_set_stages(const GraphicsDevice* device);
// The device's placeholder, made on first need (null, reported, when it cannot be made).
VkDescriptorSet table_placeholder(GraphicsDevice* device);
// Destroys the placeholder, its pool and layout (device destruction).
void release_table_placeholder(GraphicsDevice* device);

// Groups the table by set number: one entry per set from 0 to the highest used.
void group_bindings_by_set(const BindingTable& table, Vector<DescriptorSetBindings>& sets);
// Set layouts and the pipeline layout (with the one 64-byte push-constant range) for `stages`.
PipelineLayout* create_pipeline_layout(GraphicsDevice* device, const BindingTable& table, VkShaderStageFlags stages);
void destroy_pipeline_layout(PipelineLayout* layout);
// A pool sized for one set of each layout but the grown ones, and those sets; the grown ones are
// the layout's placeholder.
DescriptorSetGroup* create_descriptor_set_group(GraphicsDevice* device, const PipelineLayout& layout);
void destroy_descriptor_set_group(DescriptorSetGroup* group);
// Gives grown set `index` of the group a set of its own (nothing when it has one, or when the set
// is not grown). False, reported, when it cannot be allocated (the placeholder stays).
bool grow_descriptor_set(DescriptorSetGroup* group, const PipelineLayout& layout, uint32_t index);

// Restarts the ring when `resetCount` differs from its stamp, else creates the group at the
// ring index when the ring has none there yet.
void prepare_descriptor_sets(PipelineBinding& binding, GraphicsDevice* device, uint32_t resetCount);
// The current group, or null (reported as "i < mSize") when the ring has none at its index.
DescriptorSetGroup* current_descriptor_set_group(PipelineBinding& binding);
// Binds every set of the current group (nothing for a layout without sets).
void bind_current_descriptor_sets(CommandBuffer* cmdb, PipelineBinding& binding);

// With QEL_PIPELINE_TRACE set, one line on standard error for every program compiled: kind (a
// helper's work is "compute-ahead", gpu/vk_compile_ahead.h), debug names (a graphics pipeline's
// vertex then fragment program), milliseconds, thread (bench/python/bench_cold_start.py reads
// them). One fprintf a line, so that the lines of threads compiling at once do not interleave.
bool pipeline_trace_on();
void trace_pipeline(const char* kind, const char* name, const char* fragmentName, double ms);

// The set-layout record of `binding` at number `index`: an array holds kBindlessArraySize.
VkDescriptorSetLayoutBinding layout_binding(uint32_t index, ShaderBinding binding, VkShaderStageFlags stages);

// The shader module of checked SPIR-V: null, reported, for null or code that is not SPIR-V.
VkShaderModule create_shader_module(GraphicsDevice* device, const CompiledShader* shader);

// Dynamic rendering into the command buffer's render targets for a graphics pipeline, after the
// end of the rendering still open; the new one stays open (CommandBuffer::mRenderingOpen). False,
// reported, with nothing recorded, when there is no render target or a slot within the count
// is null.
bool begin_rendering(CommandBuffer* cmdb, const GraphicsPipeline* pipeline);

struct UIRenderPass {
    Allocator* mAllocator;
    GraphicsDevice* mDevice;
    VkRenderPass mRenderPass;
};
// The single-attachment render pass the UI layer draws with (load and store, colour layout).
UIRenderPass* create_ui_render_pass(GraphicsDevice* device, VkFormat format, VkSampleCountFlagBits samples);
void destroy_ui_render_pass(UIRenderPass* pass);

}  // namespace vk_backend
}  // namespace qel
