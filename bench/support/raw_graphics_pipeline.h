// The graphics pipeline the benchmarks create directly through Vulkan from a GraphicsPipelineDesc,
// with the state translation the engine uses (the same dynamic states, dynamic rendering).
#pragma once

#include <cstdlib>

#include "gpu/pipeline_desc.h"
#include "gpu/vk_formats.h"

namespace qel::bench {

// Translates a GraphicsPipelineDesc into the Vulkan create-info structures and builds one vertex
// and fragment pipeline from them. The structures are locals that point at each other and are
// gathered in info, so they must all stay alive until vkCreateGraphicsPipelines returns. Part of
// the state is dynamic, so the command buffer has to supply it before drawing. The caller owns the
// returned pipeline and destroys it; a failed creation aborts the program.
inline VkPipeline raw_graphics_pipeline(VkDevice device, VkPipelineLayout layout, VkShaderModule vertex,
                                        VkShaderModule fragment, const GraphicsPipelineDesc& d) {
    using namespace qel::vk_backend;
    const VkPipelineShaderStageCreateInfo stages[] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vertex, "main", nullptr},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, fragment, "main", nullptr},
    };
    // Left without bindings or attributes, so the vertex shader has to obtain its data by other
    // means, such as the vertex index or buffers.
    VkPipelineVertexInputStateCreateInfo vertexInput{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    // The topology is dynamic, but this value still fixes its class: unless the device lifts that
    // limit, draws must use a triangle topology.
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // Only the viewport and scissor values are dynamic; their counts are fixed here at one each.
    viewport.viewportCount = viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.cullMode = d.mCullMode == ECullMode::Back ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    // Line width is not among the dynamic states, so it needs a valid value here, and 1.0 requires
    // no device feature.
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    depth.depthTestEnable = d.mDepthTest;
    // With the depth test off, writes are off as well, whatever mDepthWrite says.
    depth.depthWriteEnable = d.mDepthTest && d.mDepthWrite;
    depth.depthCompareOp = d.mDepthTest ? to_vk_depth_compare_op(d.mDepthCompare) : VK_COMPARE_OP_NEVER;
    depth.stencilTestEnable = d.mStencilTest;
    if (d.mStencilTest) {
        // The stencil value changes only where both the stencil and depth tests pass; if either
        // fails, it is kept.
        depth.front = {VK_STENCIL_OP_KEEP, to_vk_stencil_op(d.mStencilPassOp), VK_STENCIL_OP_KEEP,
                       to_vk_stencil_compare_op(d.mStencilCompare), d.mStencilCompareMask, d.mStencilWriteMask,
                       d.mStencilReference};
    }
    VkPipelineColorBlendAttachmentState blend[kMaxColorAttachments]{};
    VkFormat formats[kMaxColorAttachments]{};
    // Only the first mColorCount entries are filled, so the count must not exceed
    // kMaxColorAttachments. All attachments get the same blend state, and 0xF writes all four
    // channels.
    for (uint32_t i = 0; i < d.mColorCount; ++i) {
        blend[i] = {d.mBlendEnable, to_vk_blend_factor(d.mSrcColorBlend), to_vk_blend_factor(d.mDstColorBlend),
                    to_vk_blend_op(d.mColorBlendOp), to_vk_blend_factor(d.mSrcAlphaBlend),
                    to_vk_blend_factor(d.mDstAlphaBlend), to_vk_blend_op(d.mAlphaBlendOp), 0xF};
        formats[i] = to_vk_format(d.mColorFormats[i]);
    }
    VkPipelineColorBlendStateCreateInfo colorBlend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    colorBlend.attachmentCount = d.mColorCount;
    colorBlend.pAttachments = blend;
    // All five must be set in the command buffer before a draw. The sample count given above is
    // therefore replaced by the recorded one.
    const VkDynamicState dynamics[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
                                       VK_DYNAMIC_STATE_POLYGON_MODE_EXT, VK_DYNAMIC_STATE_RASTERIZATION_SAMPLES_EXT};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 5;
    dynamic.pDynamicStates = dynamics;
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = d.mColorCount;
    rendering.pColorAttachmentFormats = formats;
    // An undefined format declares that there is no such attachment. A desc with the stencil test
    // but no depth test thus names only the stencil format.
    rendering.depthAttachmentFormat = d.mDepthTest ? to_vk_format(d.mDepthStencilFormat) : VK_FORMAT_UNDEFINED;
    rendering.stencilAttachmentFormat = d.mStencilTest ? to_vk_format(d.mDepthStencilFormat) : VK_FORMAT_UNDEFINED;
    // Chaining the rendering info replaces a render pass, so the formats must match those of the
    // rendering in which the pipeline is used.
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &colorBlend;
    info.pDynamicState = &dynamic;
    info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // No pipeline cache is passed, so the program itself reuses no earlier compilation.
    if (vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline) != VK_SUCCESS) std::abort();
    return pipeline;
}

}  // namespace qel::bench
