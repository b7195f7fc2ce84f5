// Translations of engine GPU values to Vulkan values, format kinds and packed level sizes.
#include <gtest/gtest.h>

#include <functional>

#include "gpu/vk_backend.h"
#include "gpu/vk_formats.h"
#include "gpu_test.h"

using namespace qel;
using namespace qel::vk_backend;
using qel::test::assert_line;
using qel::test::GpuLogger;

// The cast from a counter covers each value below Undefined, so a format added to the enum before
// Undefined is tested without touching this loop. One that to_vk_format has no entry for shows up
// as a line in the log.
TEST(Formats, every_engine_format_translates_silently_and_pinned_values_hold) {
    GpuLogger log;
    // The results are dropped on purpose: this loop proves only that a translation exists, and the
    // table below checks values. Undefined itself is left out because translating it is reported,
    // as the next test expects.
    for (uint32_t f = 0; f < uint32_t(ETextureFormat::Undefined); ++f) to_vk_format(ETextureFormat(f));
    EXPECT_TRUE(log.take().empty());

    // Values stored in assets and caches: a few pinned, including the irregular ones.
    struct Case {
        ETextureFormat mFormat;
        VkFormat mExpected;
    };
    // Two rows share VK_FORMAT_BC1_RGBA_SRGB_BLOCK, so the translation can't be inverted to
    // recover the engine format. RG11B10 pairs with a B10G11R11 name because Vulkan lists the
    // components of a packed format from the highest bits down, which puts red in the lowest bits.
    const Case cases[] = {
        {ETextureFormat::R8_SNorm, VK_FORMAT_R8_SNORM},
        {ETextureFormat::RGBA8_SNorm, VK_FORMAT_R8G8B8A8_SNORM},
        {ETextureFormat::RGBA8_SRGB, VK_FORMAT_R8G8B8A8_SRGB},
        {ETextureFormat::BGRA8_SRGB, VK_FORMAT_B8G8R8A8_SRGB},
        {ETextureFormat::R32_Float, VK_FORMAT_R32_SFLOAT},
        {ETextureFormat::R64_UInt, VK_FORMAT_R64_UINT},
        {ETextureFormat::D32_Float_S8_UInt, VK_FORMAT_D32_SFLOAT_S8_UINT},
        {ETextureFormat::D24_UNorm_S8_UInt, VK_FORMAT_D24_UNORM_S8_UINT},
        {ETextureFormat::BC1_RGB_UNorm, VK_FORMAT_BC1_RGB_UNORM_BLOCK},
        {ETextureFormat::BC1_RGB_SRGB, VK_FORMAT_BC1_RGBA_SRGB_BLOCK},  // the RGBA form, as 55
        {ETextureFormat::BC1_RGBA_SRGB, VK_FORMAT_BC1_RGBA_SRGB_BLOCK},
        {ETextureFormat::BC5_UNorm, VK_FORMAT_BC5_UNORM_BLOCK},
        {ETextureFormat::RG11B10_Float, VK_FORMAT_B10G11R11_UFLOAT_PACK32},
        {ETextureFormat::NV12, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM},
    };
    for (const Case& c : cases) EXPECT_EQ(to_vk_format(c.mFormat), c.mExpected) << uint32_t(c.mFormat);
}

// Each lambda casts its own Vulkan enum to uint32_t so that one table can hold translators of
// different types. The call is delayed until the loop runs it, which ties each log line to its
// row.
TEST(Formats, values_outside_a_table_report_and_give_the_documented_result) {
    GpuLogger log;
    struct Case {
        std::function<uint32_t()> mTranslate;
        const char* mMessage;
        uint32_t mResult;
    };
    // Formats fall back to a usable value, VK_FORMAT_R8G8B8A8_SNORM, while the other translators
    // give kVkInvalidEnum. A caller can't tell a failed format from a real RGBA8_SNorm by the
    // result; the log line is the only sign. ESampleCount(4) is refused, which shows that the enum
    // numbers its entries and does not hold the sample count itself.
    const Case cases[] = {
        {[] { return uint32_t(to_vk_format(ETextureFormat::Undefined)); }, "Vulkan API: Unknown VK Format",
         VK_FORMAT_R8G8B8A8_SNORM},
        {[] { return uint32_t(to_vk_format(ETextureFormat(63))); }, "Vulkan API: Unknown VK Format",
         VK_FORMAT_R8G8B8A8_SNORM},
        {[] { return uint32_t(to_vk_sample_count(ESampleCount(4))); }, "Vulkan API: Unknown sample count.", kVkInvalidEnum},
        {[] { return uint32_t(to_vk_resolve_mode(EResolveMode(4))); }, "Vulkan API: Unknown resolve mode.", kVkInvalidEnum},
        {[] { return uint32_t(to_vk_blend_factor(EBlendFactor(10))); }, "Vulkan API: Unknown Blend Factor.", kVkInvalidEnum},
        {[] { return uint32_t(to_vk_blend_op(EBlendOp(5))); }, "Vulkan API: Unknown Blend Operation.", kVkInvalidEnum},
        {[] { return uint32_t(to_vk_depth_compare_op(ECompareOp(8))); }, "Vulkan API: Unknown Depth test.", kVkInvalidEnum},
        {[] { return uint32_t(to_vk_stencil_compare_op(ECompareOp(8))); }, "Vulkan API: Unknown Stencil test.",
         kVkInvalidEnum},
        {[] { return uint32_t(to_vk_stencil_op(EStencilOp(8))); }, "Vulkan API: Unknown Stencil operation.", kVkInvalidEnum},
        {[] { return uint32_t(to_vk_address_mode(ESamplerAddressMode(5))); }, "Vulkan API: Unknown Sampler address mode.",
         kVkInvalidEnum},
        {[] { return uint32_t(to_vk_descriptor_type(EBindingType(6))); }, "Vulkan API: Unknown binding type",
         kVkInvalidEnum},
        {[] { return uint32_t(to_vk_filter(ESamplerFilter(3))); }, "Vulkan API: Unknown Sampler filter.", kVkInvalidEnum},
        {[] { return uint32_t(to_vk_primitive_topology(EPrimitiveTopology(3))); },
         "Vulkan API: Unknown primitive topology.", kVkInvalidEnum},
    };
    for (const Case& c : cases) {
        // The translation has to run before the log is checked. It is called once per row, so a
        // single message is expected, and a line left over from one row would fail the next.
        EXPECT_EQ(c.mTranslate(), c.mResult) << c.mMessage;
        EXPECT_TRUE(log.only(assert_line(c.mMessage))) << c.mMessage;
    }
}

// These pairs guard against replacing a translation with a plain cast. Vulkan numbers DST_COLOR 4
// and SRC_ALPHA 6, so an engine order with alpha first would select the wrong factor without any
// error.
TEST(Formats, state_translations_that_differ_from_vulkan_numbering) {
    GpuLogger log;
    // The engine puts the alpha factors before the destination-colour ones.
    EXPECT_EQ(to_vk_blend_factor(EBlendFactor::SrcAlpha), VK_BLEND_FACTOR_SRC_ALPHA);
    EXPECT_EQ(to_vk_blend_factor(EBlendFactor::DestAlpha), VK_BLEND_FACTOR_DST_ALPHA);
    EXPECT_EQ(to_vk_blend_factor(EBlendFactor::DestColor), VK_BLEND_FACTOR_DST_COLOR);
    EXPECT_EQ(to_vk_blend_factor(EBlendFactor::InvDestColor), VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR);
    // Point is the only nearest filter.
    EXPECT_EQ(to_vk_filter(ESamplerFilter::Point), VK_FILTER_NEAREST);
    EXPECT_EQ(to_vk_filter(ESamplerFilter::Linear), VK_FILTER_LINEAR);
    // Vulkan has no anisotropic filter in VkFilter: anisotropy is switched on separately in the
    // sampler's create info, so the filter here is plain linear.
    EXPECT_EQ(to_vk_filter(ESamplerFilter::Anisotropic), VK_FILTER_LINEAR);
    EXPECT_EQ(to_vk_address_mode(ESamplerAddressMode::MirrorOnce), VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE);
    EXPECT_EQ(to_vk_stencil_op(EStencilOp::IncrementWrap), VK_STENCIL_OP_INCREMENT_AND_WRAP);
    EXPECT_EQ(to_vk_descriptor_type(EBindingType::AccelerationStructure), VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR);
    // The Vulkan value is a bit equal to the count, 8 for X8, so the engine's number has to be
    // mapped to it.
    EXPECT_EQ(to_vk_sample_count(ESampleCount::X8), VK_SAMPLE_COUNT_8_BIT);
    EXPECT_EQ(to_vk_resolve_mode(EResolveMode::Max), VK_RESOLVE_MODE_MAX_BIT);
    // Points are drawn as points, never as a line list.
    EXPECT_EQ(to_vk_primitive_topology(EPrimitiveTopology::Point), VK_PRIMITIVE_TOPOLOGY_POINT_LIST);
    EXPECT_EQ(to_vk_primitive_topology(EPrimitiveTopology::Line), VK_PRIMITIVE_TOPOLOGY_LINE_LIST);
    EXPECT_EQ(to_vk_primitive_topology(EPrimitiveTopology::Triangle), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    EXPECT_TRUE(log.take().empty());
}

// The questions are asked of the Vulkan format, so each row passes through to_vk_format first and
// a wrong translation fails here too. D32_Float and R32_Float both hold one 32-bit float but need
// different aspects, which is why the aspect can't be derived from the size.
TEST(Formats, format_kinds_answer_on_the_vulkan_format) {
    struct Case {
        ETextureFormat mFormat;
        // The last flag is in the negative, as is_not_nv12 is: true for each format in the table
        // but NV12.
        bool mDepth, mStencil, mNotNv12;
        VkImageAspectFlags mAspect;
    };
    const Case cases[] = {
        {ETextureFormat::D32_Float, true, false, true, VK_IMAGE_ASPECT_DEPTH_BIT},
        {ETextureFormat::D24_UNorm_S8_UInt, true, true, true, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT},
        {ETextureFormat::D32_Float_S8_UInt, true, true, true, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT},
        {ETextureFormat::R32_Float, false, false, true, VK_IMAGE_ASPECT_COLOR_BIT},
        {ETextureFormat::NV12, false, false, false, VK_IMAGE_ASPECT_COLOR_BIT},
    };
    for (const Case& c : cases) {
        VkFormat f = to_vk_format(c.mFormat);
        EXPECT_EQ(is_depth_format(f), c.mDepth) << uint32_t(c.mFormat);
        EXPECT_EQ(has_stencil(f), c.mStencil) << uint32_t(c.mFormat);
        EXPECT_EQ(is_not_nv12(f), c.mNotNv12) << uint32_t(c.mFormat);
        EXPECT_EQ(format_aspect(f), c.mAspect) << uint32_t(c.mFormat);
    }
}

TEST(Formats, packed_level_sizes) {
    GpuLogger log;
    struct Case {
        uint32_t mWidth, mHeight;
        VkFormat mFormat;
        uint32_t mBytes;
    };
    // Block formats round each side up to whole 4x4 blocks: 5x5 is 2 by 2 blocks, 32 bytes at 8
    // per block for BC1 and 64 at 16 for BC5. NV12 takes 12 bits per pixel: 4x2 gives 8 + 4 = 12
    // bytes, and 3x3 gives 13.5, kept as 13. The rest are width times height times the bytes of a
    // pixel, such as 3 * 5 * 16 = 240.
    const Case cases[] = {
        {4, 4, VK_FORMAT_BC1_RGB_UNORM_BLOCK, 8},
        {5, 5, VK_FORMAT_BC1_RGBA_SRGB_BLOCK, 32},  // partial blocks count whole
        {1, 1, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8},
        {8, 4, VK_FORMAT_BC3_SRGB_BLOCK, 32},
        {5, 5, VK_FORMAT_BC5_SNORM_BLOCK, 64},
        {3, 3, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 13},
        {4, 2, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, 12},
        {2, 2, VK_FORMAT_R32G32B32_SFLOAT, 48},
        {3, 5, VK_FORMAT_R8_SNORM, 15},
        {3, 5, VK_FORMAT_R16_SFLOAT, 30},
        {3, 5, VK_FORMAT_R8G8B8A8_SRGB, 60},
        {3, 5, VK_FORMAT_R32G32_SFLOAT, 120},
        {3, 5, VK_FORMAT_R32G32B32A32_UINT, 240},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(packed_image_size(c.mWidth, c.mHeight, c.mFormat), c.mBytes) << c.mWidth << "x" << c.mHeight << " " << c.mFormat;
    }
    EXPECT_TRUE(log.take().empty());

    // Formats without a tightly packed upload: 0 and the report.
    for (VkFormat f : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_D32_SFLOAT,
                       VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_R64_SFLOAT, VK_FORMAT_UNDEFINED}) {
        // A known pixel size is not enough to be accepted: B8G8R8A8 has four bytes like
        // R8G8B8A8_SRGB above, yet gives 0. A caller that allocates or copies by this size has to
        // treat 0 as unsupported.
        EXPECT_EQ(packed_image_size(4, 4, f), 0u) << f;
        EXPECT_TRUE(log.only(assert_line("Vulkan API: Missing required format, support it."))) << f;
    }
}
