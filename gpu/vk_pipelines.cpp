// Pipelines: compute, graphics (dynamic rendering, vertex streams, fragment specialisation) and ray
// tracing (three groups and their shader binding table), each with its reflected binding table,
// layouts and first descriptor-set group.
// The driver's compilation runs outside the calling thread's engine turn (core/engine_turn.h):
// further devices started on several threads compile their pipelines at once. A device may have
// its compute and graphics pipelines compiled on first use instead (gpu/pipeline_compilation.h).
// With QEL_PIPELINE_TRACE set, every compilation is named on standard error (traced_compilation).
// Every creation goes through the device's one pipeline cache.
//
// A missing shader (null from the library after its report) or code that is not SPIR-V is
// refused before anything is made: creation reports and returns null, and every operation that
// takes a pipeline accepts null and does nothing with it.
#include "gpu/vk_pipelines.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/bits.h"
#include "core/engine_turn.h"
#include "core/log.h"
#include "gpu/device_churn.h"
#include "gpu/graphics_api.h"
#include "gpu/pipeline_compilation.h"
#include "gpu/shader_library.h"
#include "gpu/vk_backend.h"
#include "gpu/vk_compile_ahead.h"
#include "gpu/vk_device.h"
#include "gpu/vk_formats.h"
#include "gpu/vk_resources.h"

namespace qel::vk_backend {

namespace {

// Declared for every ray-tracing pipeline made here. Vulkan requires it to stay within the
// device's maxRayRecursionDepth, and shaders must not nest traces deeper than this.
constexpr uint32_t kMaxRayRecursionDepth = 8;

// A driver call outside the calling thread's engine turn: it reads only its arguments and the
// thread's own device. Another thread may hold the turn meanwhile, and make a device only once the
// call is done (gpu/device_churn.h).
template <typename F>
VkResult driver_work(F&& call) {
    // Both guards span exactly the call and end in reverse order, DriverCalls before DriverWork.
    // Code passed in here must not touch engine state that relies on the turn.
    engine_turn::DriverWork work;
    DriverCalls calls;
    return call();
}

// Every pipeline the driver compiles, named with QEL_PIPELINE_TRACE set (trace_pipeline).
template <typename F>
VkResult traced_compilation(const char* kind, const char* name, const char* fragmentName, F&& create) {
    // create runs exactly once on either path; with tracing off the clock is not read.
    if (!pipeline_trace_on()) return create();
    const auto start = std::chrono::steady_clock::now();
    const VkResult result = create();
    // Taken right after create returns, so the printed time leaves out the printing itself.
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    trace_pipeline(kind, name, fragmentName, took.count());
    return result;
}

// True when every shader is there and is SPIR-V; otherwise reported, naming the operation.
bool shaders_usable(const CompiledShader* const* shaders, uint32_t count, const char* operation) {
    // Stops at the first unusable shader, so one report is made per refused creation. The null
    // test has to come first because the SPIR-V test and its message read the shader.
    for (uint32_t i = 0; i < count; ++i) {
        if (shaders[i] == nullptr) {
            QEL_REPORT("Vulkan API: %s: no shader.", operation);
            return false;
        }
        if (!is_spirv_code(shaders[i]->mCode.data(), shaders[i]->mCode.size())) {
            QEL_REPORT("Vulkan API: %s: the shader code of \"%s\" is not SPIR-V.", operation, shaders[i]->mDebugName.c_str());
            return false;
        }
    }
    return true;
}

// Every creation starts here: every stage reflected into one table, then the layouts.
void build_binding_state(GraphicsDevice* device, PipelineBinding& binding, const CompiledShader* const* shaders,
                         uint32_t count, VkShaderStageFlags stages, VkPipelineBindPoint bindPoint) {
    // The stages accumulate in one table, which must be complete before the layout is made from it
    // below. A stage reflected later would be missing from the set layouts.
    for (uint32_t i = 0; i < count; ++i) reflect_shader_bindings(shaders[i], binding.mTable);
    binding.mStages = stages;
    binding.mBindPoint = bindPoint;
    // The result may be null; layout_of and add_first_group both allow for that.
    binding.mLayout = create_pipeline_layout(device, binding.mTable, stages);
}

// As in the ring (prepare_descriptor_sets), a layout without sets gets no group: a pipeline whose
// shaders bind nothing has none.
void add_first_group(GraphicsDevice* device, PipelineBinding& binding) {
    if (binding.mLayout == nullptr || binding.mLayout->mSetLayouts.size() == 0) return;
    DescriptorSetGroup* group = create_descriptor_set_group(device, *binding.mLayout);
    // A failed group is not stored, so the ring never receives a null entry here and may stay
    // empty.
    if (group != nullptr) binding.mRing.push_back(group);
}

// Gives the groups back before the layout they were created from, then clears the pointers and
// containers so that nothing in the binding refers to freed objects.
void release_binding_state(PipelineBinding& binding) {
    for (DescriptorSetGroup* group : binding.mRing) destroy_descriptor_set_group(group);
    binding.mRing.clear();
    binding.mTable.clear();
    destroy_pipeline_layout(binding.mLayout);
    binding.mLayout = nullptr;
}

VkPipelineShaderStageCreateInfo stage_info(VkShaderStageFlagBits stage, VkShaderModule module, const CompiledShader* shader) {
    VkPipelineShaderStageCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage = stage;
    info.module = module;
    // Points into the shader's own string, without a copy. The CompiledShader must therefore stay
    // alive until the pipeline has been compiled, which on a first-use device can be long after
    // creation.
    info.pName = shader->mEntryPoint.c_str();
    return info;
}

void destroy_module(GraphicsDevice* device, VkShaderModule module) {
    // Modules are created with host_allocator() too. Vulkan requires compatible callbacks at
    // creation and destruction, so the installed allocator must not change in between.
    if (module != VK_NULL_HANDLE) vkDestroyShaderModule(device->mDevice, module, host_allocator());
}

VkPipelineLayout layout_of(const PipelineBinding& binding) {
    return binding.mLayout != nullptr ? binding.mLayout->mLayout : VK_NULL_HANDLE;
}

}  // namespace

bool pipeline_trace_on() {
    // The environment is read once, on the first call, and initialisation of a local static is
    // thread-safe. Setting the variable later has no effect, and an empty value still counts as
    // set.
    static const bool trace = std::getenv("QEL_PIPELINE_TRACE") != nullptr;
    return trace;
}

void trace_pipeline(const char* kind, const char* name, const char* fragmentName, double ms) {
    // fragmentName must be a string, not null, because its first character decides whether a "+"
    // is printed: "graphics a+b" with a fragment shader, "compute a" without. The thread id is a
    // hash cut to 16 bits, enough to tell lines apart but not guaranteed unique.
    std::fprintf(stderr, "qel pipeline: %s %s%s%s %.1f ms thread %zx\n", kind, name, fragmentName[0] != 0 ? "+" : "",
                 fragmentName, ms, std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0xffff);
}

VkDescriptorSetLayoutBinding layout_binding(uint32_t index, ShaderBinding binding, VkShaderStageFlags stages) {
    // An array binding reserves kBindlessArraySize descriptors, anything else one. The final null
    // means no immutable samplers.
    return {index, to_vk_descriptor_type(binding.type()), binding.is_array() ? kBindlessArraySize : 1u, stages, nullptr};
}

VkShaderModule create_shader_module(GraphicsDevice* device, const CompiledShader* shader) {
    VkShaderModule module = VK_NULL_HANDLE;
    // Tested again although the creation functions have already run shaders_usable, since this
    // function can also be called from outside this file.
    if (shader == nullptr || !is_spirv_code(shader->mCode.data(), shader->mCode.size())) {
        QEL_REPORT("Vulkan API: Failed to create shader module.");
        return module;
    }
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan takes the size in bytes although pCode points to 32-bit words.
    info.codeSize = shader->mCode.size();
    info.pCode = reinterpret_cast<const uint32_t*>(shader->mCode.data());  // vector storage is 8-aligned
    if (!vk_check(vkCreateShaderModule(device->mDevice, &info, host_allocator(), &module),
                  "Vulkan API: Failed to create shader module.")) {
        module = VK_NULL_HANDLE;
    }
    return module;
}

// ---- Compute ----

ComputeShader* create_compute_shader(GraphicsDevice* device, const CompiledShader* shader) {
    // The short-circuit keeps a null device from reaching the shader test, and a refusal here
    // leaves nothing to undo.
    if (device == nullptr || !shaders_usable(&shader, 1, "create_compute_shader")) return nullptr;
    Allocator* allocator = GraphicsAPI::get_allocator();
    ComputeShader* cs = allocator_new<ComputeShader>(*allocator, *allocator);
    if (cs == nullptr) return nullptr;
    cs->mDevice = device;
    // The pointer is kept, not the shader, and compiled_pipeline reads the entry point and debug
    // name through it.
    cs->mShader = shader;
    build_binding_state(device, cs->mBinding, &shader, 1, VK_SHADER_STAGE_COMPUTE_BIT, VK_PIPELINE_BIND_POINT_COMPUTE);
    cs->mModule = create_shader_module(device, shader);
    add_first_group(device, cs->mBinding);
    // The result is not looked at: after a failed compilation the caller still receives an object,
    // with a null mPipeline. On a first-use device this step waits for the first compiled_pipeline
    // call.
    if (!device->mPipelinesOnFirstUse) compiled_pipeline(cs);
    // Balanced by the decrement in destroy_compute_shader. Every return before this point has made
    // no object, so the count matches the objects handed out.
    device->mLiveComputeShaders.fetch_add(1);
    return cs;
}

VkPipeline compiled_pipeline(ComputeShader* cs) {
    // The flag, not the handle, decides. After a failure this keeps returning null without calling
    // the driver again or repeating the report.
    if (cs->mCompiled) return cs->mPipeline;
    // Set before any work, so a nested request for the same shader during compile_ahead would
    // return at once instead of compiling twice.
    cs->mCompiled = true;
    compile_ahead(cs);
    GraphicsDevice* device = cs->mDevice;
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = stage_info(VK_SHADER_STAGE_COMPUTE_BIT, cs->mModule, cs->mShader);
    info.layout = layout_of(cs->mBinding);
    // A missing module ends the condition early and the driver is never called with it;
    // create_shader_module has already reported the reason.
    if (cs->mModule == VK_NULL_HANDLE ||
        !vk_check(driver_work([&] {
                      return traced_compilation("compute", cs->mShader->mDebugName.c_str(), "", [&] {
                          return vkCreateComputePipelines(device->mDevice, device->mPipelineCache, 1, &info,
                                                          host_allocator(), &cs->mPipeline);
                      });
                  }),
                  "Vulkan API: Failed to create the compute pipeline.")) {
        cs->mPipeline = VK_NULL_HANDLE;
    }
    set_object_name(device, uint64_t(cs->mPipeline), VK_OBJECT_TYPE_PIPELINE, cs->mShader->mDebugName.c_str());
    return cs->mPipeline;
}

void destroy_compute_shader(ComputeShader* shader) {
    if (shader == nullptr) return;
    // Fetched first because the shader object is released last, while the device is still needed
    // for the handles and the counter.
    GraphicsDevice* device = shader->mDevice;
    release_binding_state(shader->mBinding);
    destroy_module(device, shader->mModule);
    // Vulkan requires that no submitted work still uses the pipeline. Nothing here waits for the
    // GPU, so the caller must have made sure of it.
    if (shader->mPipeline != VK_NULL_HANDLE) vkDestroyPipeline(device->mDevice, shader->mPipeline, host_allocator());
    device->mLiveComputeShaders.fetch_sub(1);
    allocator_delete(*shader->mAllocator, shader);
}

// ---- Graphics ----

GraphicsPipeline* create_graphics_pipeline(GraphicsDevice* device, const GraphicsPipelineDesc* desc,
                                           const CompiledShader* vertex, const CompiledShader* fragment) {
    // Collecting the pointers does not dereference them, so either may be null until
    // shaders_usable has tested both.
    const CompiledShader* shaders[] = {vertex, fragment};
    if (device == nullptr || !shaders_usable(shaders, 2, "create_graphics_pipeline")) return nullptr;
    if (desc == nullptr) {
        QEL_REPORT("Vulkan API: create_graphics_pipeline: no description.");
        return nullptr;
    }
    Allocator* allocator = GraphicsAPI::get_allocator();
    GraphicsPipeline* gp = allocator_new<GraphicsPipeline>(*allocator, *allocator);
    if (gp == nullptr) return nullptr;
    gp->mDevice = device;
    // Copied because compilation may happen later; compiled_pipeline reads this copy and not the
    // caller's structure.
    gp->mDesc = *desc;
    build_binding_state(device, gp->mBinding, shaders, 2, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                        VK_PIPELINE_BIND_POINT_GRAPHICS);
    gp->mVertexModule = create_shader_module(device, vertex);
    gp->mFragmentModule = create_shader_module(device, fragment);
    // The shaders, like the modules, have to be stored before compiled_pipeline runs a few lines
    // below, since it takes them from the object.
    gp->mShaders[0] = vertex;
    gp->mShaders[1] = fragment;
    add_first_group(device, gp->mBinding);
    if (!device->mPipelinesOnFirstUse) compiled_pipeline(gp);
    device->mLiveGraphicsPipelines.fetch_add(1);
    return gp;
}

VkPipeline compiled_pipeline(GraphicsPipeline* gp) {
    // Same rule as for compute: one attempt per object, and a failed one stays null.
    if (gp->mCompiled) return gp->mPipeline;
    gp->mCompiled = true;
    GraphicsDevice* device = gp->mDevice;
    const GraphicsPipelineDesc& d = gp->mDesc;
    const CompiledShader* vertex = gp->mShaders[0];
    const CompiledShader* fragment = gp->mShaders[1];
    VkPipelineShaderStageCreateInfo stages[] = {
        stage_info(VK_SHADER_STAGE_VERTEX_BIT, gp->mVertexModule, vertex),
        stage_info(VK_SHADER_STAGE_FRAGMENT_BIT, gp->mFragmentModule, fragment),
    };
    // Invalid input is remembered rather than returned on, so the later checks still report their
    // own problems. The flags are tested together just before the driver call.
    const bool constantsValid = d.mFragmentConstantCount <= kMaxFragmentConstants;
    VkSpecializationMapEntry constantEntries[kMaxFragmentConstants]{};
    VkSpecializationInfo constants{};
    if (!constantsValid) {
        QEL_REPORT("Vulkan API: create_graphics_pipeline: %u fragment specialisation constants; a pipeline holds %u.",
                   d.mFragmentConstantCount, kMaxFragmentConstants);
    } else if (d.mFragmentConstantCount > 0) {
        // Constant i gets the id i and the four bytes at offset 4 * i, so the shader's constant_id
        // 2 reads bytes 8 to 11. Ids must therefore be numbered from 0 without gaps.
        for (uint32_t i = 0; i < d.mFragmentConstantCount; ++i)
            constantEntries[i] = {i, uint32_t(i * sizeof(uint32_t)), sizeof(uint32_t)};
        constants.mapEntryCount = d.mFragmentConstantCount;
        constants.pMapEntries = constantEntries;
        constants.dataSize = d.mFragmentConstantCount * sizeof(uint32_t);
        constants.pData = d.mFragmentConstants;
        // Attached to stages[1], the fragment stage; the vertex stage keeps a null pointer and its
        // default constants. The structure is a local, which is enough because the driver call
        // finishes inside this function.
        stages[1].pSpecializationInfo = &constants;
    }
    VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkVertexInputBindingDescription streams[kMaxVertexStreams]{};
    VkVertexInputAttributeDescription attributes[kMaxVertexAttributes]{};
    // The counts are checked before the loops because streams and attributes are fixed arrays that
    // a larger count would overrun.
    bool inputValid = d.mVertexStreamCount <= kMaxVertexStreams && d.mVertexAttributeCount <= kMaxVertexAttributes;
    if (inputValid) {
        for (uint32_t i = 0; i < d.mVertexStreamCount; ++i) {
            // A stream's index is its binding number, so buffers must be bound in the order of
            // mVertexStreams, and an attribute's mStream refers to the same number.
            streams[i].binding = i;
            streams[i].stride = d.mVertexStreams[i].mStride;
            streams[i].inputRate =
                d.mVertexStreams[i].mPerInstance ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX;
        }
        for (uint32_t i = 0; i < d.mVertexAttributeCount; ++i) {
            const VertexAttributeDesc& a = d.mVertexAttributes[i];
            // One bad attribute makes the whole input invalid. With 2 streams, mStream 2 fails; an
            // offset of 12 passes and 6 does not. The attribute is still filled in, but never
            // reaches the driver.
            inputValid = inputValid && a.mStream < d.mVertexStreamCount && a.mOffset % 4 == 0;
            attributes[i].location = a.mLocation;
            attributes[i].binding = a.mStream;
            attributes[i].offset = a.mOffset;
            // Any format other than the three named here is treated as four floats.
            attributes[i].format = a.mFormat == EVertexFormat::Float2   ? VK_FORMAT_R32G32_SFLOAT
                                   : a.mFormat == EVertexFormat::Float3 ? VK_FORMAT_R32G32B32_SFLOAT
                                   : a.mFormat == EVertexFormat::UInt   ? VK_FORMAT_R32_UINT
                                                                        : VK_FORMAT_R32G32B32A32_SFLOAT;
        }
    }
    if (!inputValid) {
        QEL_REPORT("Vulkan API: create_graphics_pipeline: a vertex input beyond %u streams or %u attributes, or an "
                   "attribute of no stream or of an unaligned offset.",
                   kMaxVertexStreams, kMaxVertexAttributes);
    } else {
        // Zero streams and zero attributes are valid and give an empty vertex input, for shaders
        // that compute their vertices or fetch them from buffers.
        vertexInput.vertexBindingDescriptionCount = d.mVertexStreamCount;
        vertexInput.pVertexBindingDescriptions = streams;
        vertexInput.vertexAttributeDescriptionCount = d.mVertexAttributeCount;
        vertexInput.pVertexAttributeDescriptions = attributes;
    }
    VkPipelineInputAssemblyStateCreateInfo inputAssembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    // Points and lines share the line-list class here; the drawn topology is dynamic.
    inputAssembly.topology = d.mTopology == EPrimitiveTopology::Triangle ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST
                                                                          : VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // The counts are fixed at one, while the rectangles are left null because viewport and scissor
    // are dynamic. Commands must set both before drawing.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    // A placeholder, as is the sample count below: both states are in dynamicStates, so the values
    // set while recording apply instead.
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Any mode other than Back disables culling.
    raster.cullMode = d.mCullMode == ECullMode::Back ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = to_vk_sample_count(d.mSampleCount);
    VkPipelineDepthStencilStateCreateInfo depthStencil{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // With the depth test off the structure stays zeroed, so nothing is written to depth either,
    // whatever mDepthWrite says.
    if (d.mDepthTest) {
        depthStencil.depthTestEnable = VK_TRUE;
        depthStencil.depthWriteEnable = d.mDepthWrite ? VK_TRUE : VK_FALSE;
        depthStencil.depthCompareOp = to_vk_depth_compare_op(d.mDepthCompare);
    }
    if (d.mStencilTest) {
        depthStencil.stencilTestEnable = VK_TRUE;
        // A front-facing fragment that fails the stencil or depth test leaves the stencil value
        // alone; mStencilPassOp applies when both pass.
        depthStencil.front.failOp = VK_STENCIL_OP_KEEP;
        depthStencil.front.passOp = to_vk_stencil_op(d.mStencilPassOp);
        depthStencil.front.depthFailOp = VK_STENCIL_OP_KEEP;
        depthStencil.front.compareOp = to_vk_stencil_compare_op(d.mStencilCompare);
        depthStencil.front.compareMask = d.mStencilCompareMask;
        depthStencil.front.writeMask = d.mStencilWriteMask;
        // Baked into the pipeline, since the stencil reference is not among the dynamic states.
        // Another reference value needs another pipeline.
        depthStencil.front.reference = d.mStencilReference;
    }
    // Too many attachments are reported and cut to the limit, and the pipeline is still built.
    // This differs from excess vertex inputs or constants, which prevent compilation.
    const uint32_t colorCount = d.mColorCount <= kMaxColorAttachments ? d.mColorCount : kMaxColorAttachments;
    if (colorCount != d.mColorCount) QEL_REPORT("Vulkan API: %u colour attachments; a pipeline holds 8.", d.mColorCount);
    VkPipelineColorBlendAttachmentState blend[kMaxColorAttachments]{};
    VkFormat colorFormats[kMaxColorAttachments]{};
    for (uint32_t i = 0; i < colorCount; ++i) {
        // All attachments share one blend state; what varies per attachment is the format. The
        // factors and operations are translated even with blending off, so they must hold known
        // values then too.
        blend[i].blendEnable = d.mBlendEnable ? VK_TRUE : VK_FALSE;
        blend[i].srcColorBlendFactor = to_vk_blend_factor(d.mSrcColorBlend);
        blend[i].dstColorBlendFactor = to_vk_blend_factor(d.mDstColorBlend);
        blend[i].colorBlendOp = to_vk_blend_op(d.mColorBlendOp);
        blend[i].srcAlphaBlendFactor = to_vk_blend_factor(d.mSrcAlphaBlend);
        blend[i].dstAlphaBlendFactor = to_vk_blend_factor(d.mDstAlphaBlend);
        blend[i].alphaBlendOp = to_vk_blend_op(d.mAlphaBlendOp);
        blend[i].colorWriteMask =
            VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
        colorFormats[i] = to_vk_format(d.mColorFormats[i]);
    }
    VkPipelineColorBlendStateCreateInfo colorBlend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    colorBlend.attachmentCount = colorCount;
    colorBlend.pAttachments = blend;
    // Each state listed here is undefined until a command sets it, so recording must set all of
    // them before a draw. The two EXT states need the matching extended dynamic state features
    // enabled on the device.
    const VkDynamicState dynamicStates[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                            VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY, VK_DYNAMIC_STATE_POLYGON_MODE_EXT,
                                            VK_DYNAMIC_STATE_RASTERIZATION_SAMPLES_EXT};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    // Must equal the length of dynamicStates; change both together.
    dynamic.dynamicStateCount = 5;
    dynamic.pDynamicStates = dynamicStates;
    // Replaces a render pass: the formats given here must match the attachments of the rendering
    // scope in which the pipeline is used.
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = colorCount;
    rendering.pColorAttachmentFormats = colorFormats;
    const VkFormat depthStencilFormat = to_vk_format(d.mDepthStencilFormat);
    // Undefined declares that the pipeline has no such attachment. One engine format serves both
    // fields, as depth and stencil share an image.
    rendering.depthAttachmentFormat = d.mDepthTest ? depthStencilFormat : VK_FORMAT_UNDEFINED;
    rendering.stencilAttachmentFormat = d.mStencilTest ? depthStencilFormat : VK_FORMAT_UNDEFINED;

    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    // Without this chain, and with no render pass set, the driver would have no attachment
    // formats.
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &inputAssembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depthStencil;
    info.pColorBlendState = &colorBlend;
    info.pDynamicState = &dynamic;
    info.layout = layout_of(gp->mBinding);
    // The cheap conditions come first, so the driver is reached only with valid input and both
    // modules. All state structures above are locals and must stay in scope until this call
    // returns.
    if (!inputValid || !constantsValid || gp->mVertexModule == VK_NULL_HANDLE || gp->mFragmentModule == VK_NULL_HANDLE ||
        !vk_check(driver_work([&] {
                      return traced_compilation("graphics", vertex->mDebugName.c_str(), fragment->mDebugName.c_str(), [&] {
                          return vkCreateGraphicsPipelines(device->mDevice, device->mPipelineCache, 1, &info,
                                                           host_allocator(), &gp->mPipeline);
                      });
                  }),
                  "Vulkan API: Failed to create the graphics pipeline.")) {
        gp->mPipeline = VK_NULL_HANDLE;
    }
    // Named after the vertex shader alone, so pipelines sharing it show the same name in debugging
    // tools; the trace line gives both names.
    set_object_name(device, uint64_t(gp->mPipeline), VK_OBJECT_TYPE_PIPELINE, vertex->mDebugName.c_str());
    return gp->mPipeline;
}

void destroy_graphics_pipeline(GraphicsPipeline* pipeline) {
    if (pipeline == nullptr) return;
    GraphicsDevice* device = pipeline->mDevice;
    release_binding_state(pipeline->mBinding);
    destroy_module(device, pipeline->mVertexModule);
    destroy_module(device, pipeline->mFragmentModule);
    if (pipeline->mPipeline != VK_NULL_HANDLE) vkDestroyPipeline(device->mDevice, pipeline->mPipeline, host_allocator());
    // Matches the increment at the end of create_graphics_pipeline, which also counts objects
    // whose compilation failed or has not happened yet.
    device->mLiveGraphicsPipelines.fetch_sub(1);
    allocator_delete(*pipeline->mAllocator, pipeline);
}

// ---- Ray tracing ----

RTPipeline* create_rt_pipeline(GraphicsDevice* device, const CompiledShader* raygen, const CompiledShader* miss,
                               const CompiledShader* closestHit) {
    // This order, ray generation, miss, closest hit, runs through the whole function: modules,
    // stages, groups, handles and table records use the same index.
    const CompiledShader* shaders[] = {raygen, miss, closestHit};
    if (device == nullptr || !shaders_usable(shaders, 3, "create_rt_pipeline")) return nullptr;
    // Comes before any allocation, because the function pointers and sizes read from mRayTracing
    // below depend on it.
    if (!require_ray_tracing(device, "create_rt_pipeline")) return nullptr;
    Allocator* allocator = GraphicsAPI::get_allocator();
    RTPipeline* rt = allocator_new<RTPipeline>(*allocator, *allocator);
    if (rt == nullptr) return nullptr;
    rt->mDevice = device;
    const VkShaderStageFlags stageFlags =
        VK_SHADER_STAGE_RAYGEN_BIT_KHR | VK_SHADER_STAGE_MISS_BIT_KHR | VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR;
    build_binding_state(device, rt->mBinding, shaders, 3, stageFlags, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR);
    for (uint32_t i = 0; i < 3; ++i) rt->mModules[i] = create_shader_module(device, shaders[i]);

    // Stages 0 ray generation, 1 miss, 2 closest hit; groups 0 and 1 general, 2 a triangle hit group.
    const VkShaderStageFlagBits stageBits[] = {VK_SHADER_STAGE_RAYGEN_BIT_KHR, VK_SHADER_STAGE_MISS_BIT_KHR,
                                               VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR};
    VkPipelineShaderStageCreateInfo stages[3];
    VkRayTracingShaderGroupCreateInfoKHR groups[3];
    for (uint32_t i = 0; i < 3; ++i) {
        stages[i] = stage_info(stageBits[i], rt->mModules[i], shaders[i]);
        groups[i] = {VK_STRUCTURE_TYPE_RAY_TRACING_SHADER_GROUP_CREATE_INFO_KHR};
        groups[i].type = i < 2 ? VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR
                               : VK_RAY_TRACING_SHADER_GROUP_TYPE_TRIANGLES_HIT_GROUP_KHR;
        // A general group names its shader by stage index, and since groups and stages run in
        // parallel that is i itself. The hit group leaves this unused and names stage 2 as its
        // closest-hit shader.
        groups[i].generalShader = i < 2 ? i : VK_SHADER_UNUSED_KHR;
        groups[i].closestHitShader = i == 2 ? 2u : VK_SHADER_UNUSED_KHR;
        groups[i].anyHitShader = VK_SHADER_UNUSED_KHR;
        groups[i].intersectionShader = VK_SHADER_UNUSED_KHR;
    }
    VkRayTracingPipelineCreateInfoKHR info{VK_STRUCTURE_TYPE_RAY_TRACING_PIPELINE_CREATE_INFO_KHR};
    info.stageCount = 3;
    info.pStages = stages;
    info.groupCount = 3;
    info.pGroups = groups;
    info.maxPipelineRayRecursionDepth = kMaxRayRecursionDepth;
    info.layout = layout_of(rt->mBinding);
    // Compiled here in every case: mPipelinesOnFirstUse is not consulted, because the shader
    // binding table needs the handles of a finished pipeline.
    const bool modules = rt->mModules[0] != VK_NULL_HANDLE && rt->mModules[1] != VK_NULL_HANDLE &&
                         rt->mModules[2] != VK_NULL_HANDLE;
    // The result is tested: a failed creation leaves no pipeline whose handles would be fetched.
    if (!modules || !vk_check(driver_work([&] {
                                  return traced_compilation("ray-tracing", raygen->mDebugName.c_str(), "", [&] {
                                      // Called through the device's function table, as this is an
                                      // extension entry point. The null second argument means no
                                      // deferred operation, so the compilation completes on this
                                      // thread.
                                      return device->mRayTracing.mCreateRayTracingPipelines(
                                          device->mDevice, VK_NULL_HANDLE, device->mPipelineCache, 1, &info,
                                          host_allocator(), &rt->mPipeline);
                                  });
                              }),
                              "Vulkan API: Failed to create the ray tracing pipeline.")) {
        rt->mPipeline = VK_NULL_HANDLE;
    }

    // Shader binding table: one record per group, each at a multiple of the base alignment A.
    const RayTracingRecord& props = device->mRayTracing;
    const uint64_t A = props.mShaderGroupBaseAlignment;
    const uint32_t H = props.mShaderGroupHandleSize;
    // The handle size rounded up to the handle alignment; used as stride and size of a region.
    // With handles of 32 bytes and a base alignment of 64, for example, records sit at 0, 64 and
    // 128 and each region covers 32 bytes.
    const uint64_t S = props.mShaderGroupHandleSizeAligned;
    rt->mShaderBindingTable =
        create_buffer(device, 3 * A, uint32_t(S), EBufferType::Upload, EBufferFlags::ShaderBindingTable, "SBT");
    if (rt->mPipeline != VK_NULL_HANDLE && rt->mShaderBindingTable != nullptr) {
        // Room for three handles of up to 64 bytes; at 32 bytes they fill 96 of the 192. A larger
        // size is reported and the table stays unfilled.
        uint8_t handles[3 * 64];  // handles are at most 32 bytes on every driver; checked below
        const bool fits = 3u * H <= sizeof handles;
        if (!fits) QEL_REPORT("Vulkan API: shader group handles of %u bytes are larger than expected.", H);
        if (fits && vk_check(props.mGetRayTracingShaderGroupHandles(device->mDevice, rt->mPipeline, 0, 3, 3 * H, handles),
                             "Vulkan API: Failed to get the shader group handles.")) {
            const uint64_t address = get_buffer_device_address(rt->mShaderBindingTable);
            // Regions must begin at a multiple of the base alignment, and it is the device address
            // that counts. An address of 4160 with A = 64 is already aligned, so start equals it.
            const uint64_t start = align_up_64(address, A);
            auto* mapped = static_cast<uint8_t*>(map_buffer(rt->mShaderBindingTable));
            if (mapped != nullptr) {
                // The driver packs handles H bytes apart, while the table places them A apart. The
                // difference start - address converts the aligned device address into an offset in
                // the mapping.
                for (uint32_t g = 0; g < 3; ++g) std::memcpy(mapped + (start - address) + g * A, handles + g * H, H);
                unmap_buffer(rt->mShaderBindingTable);
            }
            // The fields are address, stride and size. Vulkan demands that the ray generation
            // region's size equal its stride, so that region holds exactly one record.
            rt->mRegions[kRayGenRegion] = {start, S, S};
            rt->mRegions[kMissRegion] = {start + A, S, S};
            rt->mRegions[kHitRegion] = {start + 2 * A, S, S};
            // There are no callable shaders, so the size is 0 and the region is empty.
            rt->mRegions[kCallableRegion] = {start + 2 * A, S, 0};
        }
    }
    add_first_group(device, rt->mBinding);
    // A failed compilation still returns the object, without a name and with a null mPipeline;
    // destroy_rt_pipeline skips the handle in that case.
    if (rt->mPipeline != VK_NULL_HANDLE) {
        set_object_name(device, uint64_t(rt->mPipeline), VK_OBJECT_TYPE_PIPELINE, raygen->mDebugName.c_str());
    }
    device->mLiveRTPipelines.fetch_add(1);
    return rt;
}

void destroy_rt_pipeline(RTPipeline* pipeline) {
    if (pipeline == nullptr) return;
    GraphicsDevice* device = pipeline->mDevice;
    // Descriptor groups and layout go first, then the table, the modules and the pipeline. As with
    // the other kinds, the GPU must have finished with all of them.
    release_binding_state(pipeline->mBinding);
    destroy_buffer(pipeline->mShaderBindingTable);
    for (VkShaderModule module : pipeline->mModules) destroy_module(device, module);
    if (pipeline->mPipeline != VK_NULL_HANDLE) vkDestroyPipeline(device->mDevice, pipeline->mPipeline, host_allocator());
    device->mLiveRTPipelines.fetch_sub(1);
    allocator_delete(*pipeline->mAllocator, pipeline);
}

}  // namespace qel::vk_backend

namespace qel {

void set_pipelines_on_first_use(GraphicsDevice* device, bool onFirstUse) {
    // Affects later creations on this device: compute and graphics pipelines test the flag when
    // made, so objects that already exist keep their state.
    if (device != nullptr) device->mPipelinesOnFirstUse = onFirstUse;
}

void compile_now(ComputeShader* shader) {
    // Lets a caller choose when the cost of compilation falls on a first-use device. A shader
    // already compiled returns at once, and a failure shows only in the report and the null
    // mPipeline.
    if (shader != nullptr) vk_backend::compiled_pipeline(shader);
}

}  // namespace qel
