/*
 * Translates engine enumerators into Vulkan values and answers size and kind questions about the
 * resulting formats. Most translations take one path: the enumerator becomes an index, lookup()
 * checks it against the length of a constant table, and a value past the end is reported and
 * replaced by a fallback. Compare operations and filters go through a checked cast and a switch
 * instead. The format helpers at the end take a VkFormat, so an engine format has to pass through
 * to_vk_format first. Table order is the contract: reordering an engine enumeration without its
 * table changes results silently.
 */
#include "gpu/vk_formats.h"

#include "core/log.h"

namespace qel::vk_backend {

namespace {

// Indexed by ETextureFormat; Undefined (62) has no entry.
constexpr VkFormat kFormats[] = {
    VK_FORMAT_R8_SNORM,
    VK_FORMAT_R8_UNORM,
    VK_FORMAT_R8_SINT,
    VK_FORMAT_R8_UINT,
    VK_FORMAT_R8G8_SNORM,
    VK_FORMAT_R8G8_UNORM,
    VK_FORMAT_R8G8_SINT,
    VK_FORMAT_R8G8_UINT,
    VK_FORMAT_R8G8B8_SNORM,
    VK_FORMAT_R8G8B8_UNORM,
    VK_FORMAT_R8G8B8_SINT,
    VK_FORMAT_R8G8B8_UINT,
    VK_FORMAT_R8G8B8A8_SNORM,
    VK_FORMAT_R8G8B8A8_UNORM,
    VK_FORMAT_R8G8B8A8_SINT,
    VK_FORMAT_R8G8B8A8_UINT,
    VK_FORMAT_R8G8B8A8_SRGB,
    VK_FORMAT_B8G8R8A8_UNORM,
    VK_FORMAT_B8G8R8A8_SRGB,
    VK_FORMAT_R16_SFLOAT,
    VK_FORMAT_R16_SNORM,
    VK_FORMAT_R16_UNORM,
    VK_FORMAT_R16_SINT,
    VK_FORMAT_R16_UINT,
    VK_FORMAT_R16G16_SFLOAT,
    VK_FORMAT_R16G16_SNORM,
    VK_FORMAT_R16G16_UNORM,
    VK_FORMAT_R16G16_SINT,
    VK_FORMAT_R16G16_UINT,
    VK_FORMAT_R16G16B16A16_SFLOAT,
    VK_FORMAT_R16G16B16A16_SNORM,
    VK_FORMAT_R16G16B16A16_UNORM,
    VK_FORMAT_R16G16B16A16_SINT,
    VK_FORMAT_R16G16B16A16_UINT,
    VK_FORMAT_R32_SFLOAT,
    VK_FORMAT_R32_SINT,
    VK_FORMAT_R32_UINT,
    VK_FORMAT_R32G32_SFLOAT,
    VK_FORMAT_R32G32_SINT,
    VK_FORMAT_R32G32_UINT,
    VK_FORMAT_R32G32B32_SFLOAT,
    VK_FORMAT_R32G32B32_SINT,
    VK_FORMAT_R32G32B32_UINT,
    VK_FORMAT_R32G32B32A32_SFLOAT,
    VK_FORMAT_R32G32B32A32_SINT,
    VK_FORMAT_R32G32B32A32_UINT,
    VK_FORMAT_R64_SFLOAT,
    VK_FORMAT_R64_SINT,
    VK_FORMAT_R64_UINT,
    VK_FORMAT_D32_SFLOAT,
    VK_FORMAT_D32_SFLOAT_S8_UINT,
    VK_FORMAT_D24_UNORM_S8_UINT,
    VK_FORMAT_BC1_RGB_UNORM_BLOCK,
    VK_FORMAT_BC1_RGBA_SRGB_BLOCK,  // the sRGB BC1 formats share the RGBA form
    VK_FORMAT_BC1_RGBA_UNORM_BLOCK,
    VK_FORMAT_BC1_RGBA_SRGB_BLOCK,
    VK_FORMAT_BC3_UNORM_BLOCK,
    VK_FORMAT_BC3_SRGB_BLOCK,
    VK_FORMAT_BC5_SNORM_BLOCK,
    VK_FORMAT_BC5_UNORM_BLOCK,
    VK_FORMAT_B10G11R11_UFLOAT_PACK32,
    VK_FORMAT_G8_B8R8_2PLANE_420_UNORM,
};
// Breaks the build when a format is added before Undefined without an entry here. It compares the
// count, not the order. Because Undefined equals the table length, it also fails the bounds test
// in lookup() and takes the fallback.
static_assert(sizeof(kFormats) / sizeof(kFormats[0]) == uint32_t(ETextureFormat::Undefined));

// Engine order differs from Vulkan's from SrcAlpha on.
constexpr VkBlendFactor kBlendFactors[] = {
    VK_BLEND_FACTOR_ZERO,
    VK_BLEND_FACTOR_ONE,
    VK_BLEND_FACTOR_SRC_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
    VK_BLEND_FACTOR_DST_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
    VK_BLEND_FACTOR_DST_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
};

// These entries stand in Vulkan's own order, 0 to 4; the table still supplies the bounds check.
constexpr VkBlendOp kBlendOps[] = {
    VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT, VK_BLEND_OP_MIN, VK_BLEND_OP_MAX,
};

// Also in Vulkan's order: index 3 is increment-and-clamp, index 6 increment-and-wrap.
constexpr VkStencilOp kStencilOps[] = {
    VK_STENCIL_OP_KEEP,
    VK_STENCIL_OP_ZERO,
    VK_STENCIL_OP_REPLACE,
    VK_STENCIL_OP_INCREMENT_AND_CLAMP,
    VK_STENCIL_OP_DECREMENT_AND_CLAMP,
    VK_STENCIL_OP_INVERT,
    VK_STENCIL_OP_INCREMENT_AND_WRAP,
    VK_STENCIL_OP_DECREMENT_AND_WRAP,
};

constexpr VkSamplerAddressMode kAddressModes[] = {
    VK_SAMPLER_ADDRESS_MODE_REPEAT,
    VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
    VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
    VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
    VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
};

// The order is the engine's, so a plain cast would go wrong: index 0 is the uniform buffer, which
// Vulkan numbers 6, while Vulkan's 0 is the sampler.
constexpr VkDescriptorType kDescriptorTypes[] = {
    VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
    VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
    VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
    VK_DESCRIPTOR_TYPE_SAMPLER,
    VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR,
};

// The index is the base-2 logarithm of the sample count: 0 gives 1 sample, 3 gives 8.
constexpr VkSampleCountFlagBits kSampleCounts[] = {
    VK_SAMPLE_COUNT_1_BIT, VK_SAMPLE_COUNT_2_BIT, VK_SAMPLE_COUNT_4_BIT, VK_SAMPLE_COUNT_8_BIT,
};

// Resolve modes are flag bits in Vulkan, so index and value differ: index 2 yields the MIN bit,
// whose value is 4.
constexpr VkResolveModeFlagBits kResolveModes[] = {
    VK_RESOLVE_MODE_SAMPLE_ZERO_BIT, VK_RESOLVE_MODE_AVERAGE_BIT, VK_RESOLVE_MODE_MIN_BIT, VK_RESOLVE_MODE_MAX_BIT,
};

// Vulkan puts the line strip at 2, so the triangle list, index 2 here, has the value 3.
constexpr VkPrimitiveTopology kTopologies[] = {
    VK_PRIMITIVE_TOPOLOGY_POINT_LIST, VK_PRIMITIVE_TOPOLOGY_LINE_LIST, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
};

// Looks `value` up in `table`; outside it, reports `message` and returns `fallback`.
template <typename Out, uint32_t N>
Out lookup(const Out (&table)[N], uint32_t value, const char* message, Out fallback) {
    // N is deduced from the array, so the bound follows the table when entries are added. For
    // kBlendOps, 4 is the last accepted value and 5 is reported.
    if (value < N) return table[value];
    QEL_REPORT("%s", message);
    return fallback;
}

template <typename Out>
constexpr Out invalid() {
    // The cast is well defined because Vulkan enumerations declare a maximum enumerator of this
    // same value.
    return Out(kVkInvalidEnum);
}

}  // namespace

VkFormat to_vk_format(ETextureFormat format) {
    // The fallback is a real format rather than the invalid marker, so a caller goes on with a
    // four-byte colour format after the report.
    return lookup(kFormats, uint32_t(format), "Vulkan API: Unknown VK Format", VK_FORMAT_R8G8B8A8_SNORM);
}

VkSampleCountFlagBits to_vk_sample_count(ESampleCount count) {
    // The argument is a table position, not a number of samples: 2 selects VK_SAMPLE_COUNT_4_BIT.
    return lookup(kSampleCounts, uint8_t(count), "Vulkan API: Unknown sample count.", invalid<VkSampleCountFlagBits>());
}

VkResolveModeFlagBits to_vk_resolve_mode(EResolveMode mode) {
    return lookup(kResolveModes, uint8_t(mode), "Vulkan API: Unknown resolve mode.", invalid<VkResolveModeFlagBits>());
}

VkBlendFactor to_vk_blend_factor(EBlendFactor factor) {
    return lookup(kBlendFactors, uint32_t(factor), "Vulkan API: Unknown Blend Factor.", invalid<VkBlendFactor>());
}

VkBlendOp to_vk_blend_op(EBlendOp op) {
    return lookup(kBlendOps, uint32_t(op), "Vulkan API: Unknown Blend Operation.", invalid<VkBlendOp>());
}

// ECompareOp shares Vulkan's numbering.
VkCompareOp to_vk_depth_compare_op(ECompareOp op) {
    // Valid as long as Always stays the last enumerator and the engine keeps Vulkan's order; a new
    // operation after it would be reported as unknown.
    if (uint32_t(op) <= uint32_t(ECompareOp::Always)) return VkCompareOp(op);
    QEL_REPORT("Vulkan API: Unknown Depth test.");
    return invalid<VkCompareOp>();
}

VkCompareOp to_vk_stencil_compare_op(ECompareOp op) {
    // Same range test as the depth variant; the two differ in the message, which tells the reader
    // of the log which state was wrong.
    if (uint32_t(op) <= uint32_t(ECompareOp::Always)) return VkCompareOp(op);
    QEL_REPORT("Vulkan API: Unknown Stencil test.");
    return invalid<VkCompareOp>();
}

VkStencilOp to_vk_stencil_op(EStencilOp op) {
    return lookup(kStencilOps, uint32_t(op), "Vulkan API: Unknown Stencil operation.", invalid<VkStencilOp>());
}

VkFilter to_vk_filter(ESamplerFilter filter) {
    switch (filter) {
        case ESamplerFilter::Point: return VK_FILTER_NEAREST;
        case ESamplerFilter::Linear:
        case ESamplerFilter::Anisotropic: return VK_FILTER_LINEAR;
    }
    // Reached by a value that no case names; the switch has no default, so compilers can warn
    // about an unhandled enumerator.
    QEL_REPORT("Vulkan API: Unknown Sampler filter.");
    return invalid<VkFilter>();
}

VkSamplerAddressMode to_vk_address_mode(ESamplerAddressMode mode) {
    return lookup(kAddressModes, uint32_t(mode), "Vulkan API: Unknown Sampler address mode.",
                  invalid<VkSamplerAddressMode>());
}

VkDescriptorType to_vk_descriptor_type(EBindingType type) {
    return lookup(kDescriptorTypes, uint8_t(type), "Vulkan API: Unknown binding type", invalid<VkDescriptorType>());
}

VkPrimitiveTopology to_vk_primitive_topology(EPrimitiveTopology topology) {
    return lookup(kTopologies, uint32_t(topology), "Vulkan API: Unknown primitive topology.",
                  invalid<VkPrimitiveTopology>());
}

VkDescriptorBindingFlags to_vk_descriptor_binding_flags(uint32_t descriptorCount) {
    // A count of 1 gives no flags and 2 or more gives partially bound, which lets descriptors that
    // the shader does not access stay unwritten.
    return descriptorCount > 1 ? VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT : 0;
}

bool is_depth_format(VkFormat format) {
    return format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D24_UNORM_S8_UINT ||
           format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

bool has_stencil(VkFormat format) {
    return format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

bool is_not_nv12(VkFormat format) { return format != VK_FORMAT_G8_B8R8_2PLANE_420_UNORM; }

VkImageAspectFlags format_aspect(VkFormat format) {
    // The two-plane format also ends here and gets the colour aspect of the whole image, not a
    // plane aspect.
    if (!is_depth_format(format)) return VK_IMAGE_ASPECT_COLOR_BIT;
    return has_stencil(format) ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_DEPTH_BIT;
}

// The sRGB block formats have UNORM counterparts too, but they take the default and come back as
// undefined, so callers must be ready for that result.
VkFormat unorm_twin(VkFormat format) {
    switch (format) {
        case VK_FORMAT_R8G8B8A8_SRGB: return VK_FORMAT_R8G8B8A8_UNORM;
        case VK_FORMAT_B8G8R8A8_SRGB: return VK_FORMAT_B8G8R8A8_UNORM;
        default: return VK_FORMAT_UNDEFINED;
    }
}

uint32_t format_texel_bytes(VkFormat format) {
    switch (format) {
        case VK_FORMAT_R8_UNORM:
        case VK_FORMAT_R8_SNORM:
        case VK_FORMAT_R8_UINT:
        case VK_FORMAT_R8_SINT: return 1;
        case VK_FORMAT_R8G8_UNORM:
        case VK_FORMAT_R8G8_SNORM:
        case VK_FORMAT_R8G8_UINT:
        case VK_FORMAT_R8G8_SINT:
        case VK_FORMAT_R16_UNORM:
        case VK_FORMAT_R16_SNORM:
        case VK_FORMAT_R16_UINT:
        case VK_FORMAT_R16_SINT:
        case VK_FORMAT_R16_SFLOAT: return 2;
        case VK_FORMAT_R8G8B8_UNORM:
        case VK_FORMAT_R8G8B8_SNORM:
        case VK_FORMAT_R8G8B8_UINT:
        case VK_FORMAT_R8G8B8_SINT: return 3;
        case VK_FORMAT_R8G8B8A8_UNORM:
        case VK_FORMAT_R8G8B8A8_SNORM:
        case VK_FORMAT_R8G8B8A8_UINT:
        case VK_FORMAT_R8G8B8A8_SINT:
        case VK_FORMAT_R8G8B8A8_SRGB:
        case VK_FORMAT_B8G8R8A8_UNORM:
        case VK_FORMAT_B8G8R8A8_SRGB:
        case VK_FORMAT_R16G16_UNORM:
        case VK_FORMAT_R16G16_SNORM:
        case VK_FORMAT_R16G16_UINT:
        case VK_FORMAT_R16G16_SINT:
        case VK_FORMAT_R16G16_SFLOAT:
        case VK_FORMAT_R32_UINT:
        case VK_FORMAT_R32_SINT:
        case VK_FORMAT_R32_SFLOAT:
        case VK_FORMAT_B10G11R11_UFLOAT_PACK32:
        case VK_FORMAT_D32_SFLOAT:
        case VK_FORMAT_D24_UNORM_S8_UINT: return 4;
        case VK_FORMAT_R16G16B16A16_UNORM:
        case VK_FORMAT_R16G16B16A16_SNORM:
        case VK_FORMAT_R16G16B16A16_UINT:
        case VK_FORMAT_R16G16B16A16_SINT:
        case VK_FORMAT_R16G16B16A16_SFLOAT:
        case VK_FORMAT_R32G32_UINT:
        case VK_FORMAT_R32G32_SINT:
        case VK_FORMAT_R32G32_SFLOAT:
        case VK_FORMAT_R64_UINT:
        case VK_FORMAT_R64_SINT:
        case VK_FORMAT_R64_SFLOAT:
        // Depth takes 4 bytes and stencil 1; the remaining 3 are padding, which makes a texel 8
        // bytes.
        case VK_FORMAT_D32_SFLOAT_S8_UINT: return 8;
        case VK_FORMAT_R32G32B32_UINT:
        case VK_FORMAT_R32G32B32_SINT:
        case VK_FORMAT_R32G32B32_SFLOAT: return 12;
        case VK_FORMAT_R32G32B32A32_UINT:
        case VK_FORMAT_R32G32B32A32_SINT:
        case VK_FORMAT_R32G32B32A32_SFLOAT: return 16;
        // Zero doubles as the "no per-texel size" answer, and level_bytes passes it on as a size
        // of 0.
        default: return 0;
    }
}

uint64_t level_bytes(uint32_t width, uint32_t height, VkFormat format) {
    // Widened before multiplying: 65536 x 65536 is 2^32, which would wrap to 0 in 32 bits.
    const uint64_t pixels = uint64_t(width) * height;
    // Partial blocks count as whole ones. A 10 x 6 level has 3 x 2 = 6 blocks, and a 1 x 1 level
    // still takes one.
    const uint64_t blocks = uint64_t((width + 3) / 4) * ((height + 3) / 4);
    switch (format) {
        case VK_FORMAT_BC1_RGB_UNORM_BLOCK:
        case VK_FORMAT_BC1_RGB_SRGB_BLOCK:
        case VK_FORMAT_BC1_RGBA_UNORM_BLOCK:
        // BC1 stores 8 bytes per block, so the 10 x 6 level takes 48 bytes. The RGB sRGB form is
        // sized here as well, although kFormats does not produce it.
        case VK_FORMAT_BC1_RGBA_SRGB_BLOCK: return 8 * blocks;
        case VK_FORMAT_BC3_UNORM_BLOCK:
        case VK_FORMAT_BC3_SRGB_BLOCK:
        case VK_FORMAT_BC5_UNORM_BLOCK:
        // BC3 and BC5 store 16 bytes per block: 96 bytes for the same 10 x 6 level.
        case VK_FORMAT_BC5_SNORM_BLOCK: return 16 * blocks;
        // A full-size 8-bit plane plus a half-width, half-height plane of two bytes per sample: 4
        // x 4 gives 16 + 8 = 24 bytes.
        case VK_FORMAT_G8_B8R8_2PLANE_420_UNORM: return pixels + pixels / 2;
        default: return format_texel_bytes(format) * pixels;
    }
}

}  // namespace qel::vk_backend
