// Translations from the engine's GPU enumerations to Vulkan values, done where a Vulkan object
// is created or a command recorded. Pure and stateless. A value outside its table is reported
// as a failed check and translated to the result named below (0x7FFFFFFF, the enumeration's
// maximum marker, unless stated); callers never test the result.
#pragma once

#include <vulkan/vulkan_core.h>

#include "gpu/gpu_types.h"

namespace qel::vk_backend {

inline constexpr uint32_t kVkInvalidEnum = 0x7FFFFFFFu;

// Unknown formats, Undefined among them, become VK_FORMAT_R8G8B8A8_SNORM.
VkFormat to_vk_format(ETextureFormat format);
VkSampleCountFlagBits to_vk_sample_count(ESampleCount count);
VkResolveModeFlagBits to_vk_resolve_mode(EResolveMode mode);
VkBlendFactor to_vk_blend_factor(EBlendFactor factor);
VkBlendOp to_vk_blend_op(EBlendOp op);
VkCompareOp to_vk_depth_compare_op(ECompareOp op);
VkCompareOp to_vk_stencil_compare_op(ECompareOp op);
VkStencilOp to_vk_stencil_op(EStencilOp op);
// Anisotropic filtering is linear filtering; the sampler switches anisotropy on separately.
VkFilter to_vk_filter(ESamplerFilter filter);
VkSamplerAddressMode to_vk_address_mode(ESamplerAddressMode mode);
VkDescriptorType to_vk_descriptor_type(EBindingType type);
// The list topology a pipeline is built with and a draw records: points stay points.
VkPrimitiveTopology to_vk_primitive_topology(EPrimitiveTopology topology);
// Binding flags of a descriptor-set-layout binding: arrays (bindless tables, written only up
// to the count in use) are partially bound, single bindings need no flag.
VkDescriptorBindingFlags to_vk_descriptor_binding_flags(uint32_t descriptorCount);

// Format kinds, decided on the translated format.
bool is_depth_format(VkFormat format);  // D32, D24S8, D32S8
bool has_stencil(VkFormat format);      // D24S8, D32S8
bool is_not_nv12(VkFormat format);      // false only for the two-plane 4:2:0 format
// Image aspect of a whole texture in this format: depth (+ stencil) or colour.
VkImageAspectFlags format_aspect(VkFormat format);
// The UNORM format with the same bytes as an 8-bit sRGB colour format (RGBA8, BGRA8); undefined
// for every other format.
VkFormat unorm_twin(VkFormat format);

// Bytes per texel of the uncompressed single-plane formats of the engine's table; 0 for block
// formats, NV12 and formats outside the table.
uint32_t format_texel_bytes(VkFormat format);
// Bytes of one tightly packed level in any format of the engine's table (4x4 blocks for the
// block formats, both planes for NV12); 0 for formats outside it. Silent: the copies use it to
// check buffer ranges. packed_image_size is the reporting form the uploads use.
uint64_t level_bytes(uint32_t width, uint32_t height, VkFormat format);

}  // namespace qel::vk_backend
