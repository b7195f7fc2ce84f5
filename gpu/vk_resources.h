// The Vulkan backend's memory objects: GraphicsBuffer, ConstantBuffer, Texture (which is also
// the RenderTexture record) and Sampler. Plain records of handles, each allocated from the
// GraphicsAPI allocator and owning one dedicated device-memory allocation; there is no
// sub-allocation. Other subsystems see them as opaque pointers and use the GraphicsAPI
// operations; the backend's own files (command recording, binding, pipelines, interop) read the
// fields directly.
#pragma once

#include <vulkan/vulkan_core.h>

#include "core/allocator.h"
#include "gpu/gpu_types.h"

namespace qel {

inline constexpr uint32_t kMaxTextureMips = 16;      // per-mip views a texture record holds
inline constexpr uint32_t kNoPendingBarrier = 0xFFFFFFFFu;

struct GraphicsBuffer {
    Allocator* mAllocator;
    GraphicsDevice* mDevice;
    VkBuffer mBuffer;
    VkDeviceMemory mMemory;
    uint64_t mSize;            // as requested, grown by the base alignment for shader binding tables
    uint64_t mAllocationSize;  // of the memory requirements; what a CUDA import must be told
    uint32_t mStride;
    EBufferType mType;
    EBufferFlags mFlags;
    uint8_t mMapped;  // 1 between a map_buffer that succeeded and its unmap_buffer
};

struct ConstantBuffer {
    Allocator* mAllocator;
    GraphicsDevice* mDevice;
    EConstantBufferType mType;
    uint8_t* mHostCopy;      // Staged only: the last bytes set; an upload captures them
    GraphicsBuffer* mUniform;  // what shaders read
    uint32_t mSize;            // as requested; the buffers are rounded up to 16 bytes
};

// One record layout for textures and render textures (mIsRenderTexture tells them apart).
// mLayout is the layout the image will have once the command buffer's queued barriers have
// run; mPendingBarrier indexes that barrier while one is queued. mReadyAttachment is set when the
// barrier that gave the image an attachment layout has been recorded and no command has used the
// image since: the first rendering into it needs no barrier of its own.
struct Texture {
    Allocator* mAllocator;  // null for swap-chain images, which the swap chain owns
    GraphicsDevice* mDevice;
    VkImage mImage;
    VkImageView mView;                      // all mips
    VkImageView mMipViews[kMaxTextureMips]; // mip i in slot i
    // sRGB colour render textures only (else null): all mips in the format's UNORM twin, which
    // reads the stored bytes without decoding; such images are made with a mutable format.
    VkImageView mUnormView;
    VkDeviceMemory mMemory;
    uint64_t mAllocationSize;
    VkImageLayout mLayout;
    uint32_t mPendingBarrier;
    uint8_t mReadyAttachment = 0;
    uint32_t mWidth;
    uint32_t mHeight;
    uint32_t mDepthOrLayers;
    uint32_t mMipCount;
    VkFormat mFormat;
    ETextureType mType;
    uint8_t mIsRenderTexture;
    ESampleCount mSamples;
    float4 mClearColour;
};

struct Sampler {
    Allocator* mAllocator;
    GraphicsDevice* mDevice;
    VkSampler mSampler;
};

namespace vk_backend {

// Texture kinds (ETextureType values above 6 give 0x7FFFFFFF for the two type mappings).
bool is_layered_texture_type(ETextureType type);  // the array kinds and the cube kinds
bool is_cube_texture_type(ETextureType type);
VkImageType to_vk_image_type(ETextureType type);
// The view type that matches the kind: 1D views of 1D images, array views of array kinds.
VkImageViewType to_vk_image_view_type(ETextureType type);
// 1 for Tex3D (its depth is not layers), otherwise depth_or_layers.
uint32_t texture_layer_count(const Texture* texture);
VkImageSubresourceRange texture_subresource_range(const Texture* texture);

// True when [offset, offset + size) lies inside the buffer; otherwise reports "<what>: ..."
// naming the range and the buffer size.
bool buffer_range_inside(const GraphicsBuffer* buffer, uint64_t offset, uint64_t size, const char* what);

}  // namespace vk_backend
}  // namespace qel
