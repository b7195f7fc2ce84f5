// Buffers, constant buffers, textures, render textures and samplers. Each object gets its own
// dedicated memory allocation and is counted in its device's live-resource counters.
#include "gpu/vk_resources.h"

#include <cstring>

#include "gpu/graphics_api.h"
#include "gpu/vk_backend.h"
#include "gpu/vk_device.h"
#include "gpu/vk_formats.h"

namespace qel::vk_backend {

namespace {

// GPU and acceleration-storage buffers can sit on either side of a copy, whereas the Upload and
// Readback kinds below get one direction each.
constexpr VkBufferUsageFlags kTransferBoth = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
// Coherent memory is asked for so that writes through a mapping need no flush and reads need no
// invalidate: set_buffer_data copies its bytes and unmaps with neither.
constexpr VkMemoryPropertyFlags kHostMemory = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// The starting point create_buffer takes from a buffer's type; the usages asked for by the
// EBufferFlags are then added on top, and a software video bitstream buffer replaces the memory
// properties.
struct BufferKind {
    VkBufferUsageFlags mUsage;
    VkMemoryPropertyFlags mProperties;
};

// Upload buffers cannot be copied into and Readback buffers cannot be copied from, because each
// lacks the other transfer usage. Storage usage is common to the four kinds, so a shader binding
// is possible whatever the type.
BufferKind buffer_kind(EBufferType type) {
    switch (type) {
        case EBufferType::GPU:
            return {kTransferBoth | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT};
        case EBufferType::Upload: return {VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory};
        case EBufferType::Readback: return {VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory};
        case EBufferType::AccelerationStorage:
            return {kTransferBoth | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                        VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR,
                    VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT};
    }
    // Reached only by a value outside the enumerators. With no properties asked, find_memory_type
    // accepts the first memory type the buffer allows.
    return {kTransferBoth | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 0};
}

// Only buffers made for the CPU are mapped: on most GPUs device-local memory cannot be.
bool is_host_visible(EBufferType type) { return type == EBufferType::Upload || type == EBufferType::Readback; }

// Creation shared by create_buffer and the constant buffers' inner buffers.
struct BufferRequest {
    // Becomes the buffer's mSize, the limit for mapping and range checks, so padding added by the
    // caller counts as part of the buffer.
    uint64_t mSize;
    VkBufferUsageFlags mUsage;
    VkMemoryPropertyFlags mProperties;
    bool mDeviceAddress;  // memory allocated with the device-address flag
    bool mExportable;     // dedicated memory exportable as an opaque file descriptor
};

// Creates the buffer, then its memory, then binds the two at offset 0. Null comes back only when
// the host object cannot be allocated. After a Vulkan failure the caller still gets an object
// whose mBuffer or mMemory is VK_NULL_HANDLE, which destroy_buffer accepts, so a non-null result
// does not prove that the buffer is usable.
GraphicsBuffer* make_buffer(GraphicsDevice* device, const BufferRequest& request, uint32_t stride, EBufferType type,
                            EBufferFlags flags) {
    Allocator* allocator = GraphicsAPI::get_allocator();
    GraphicsBuffer* buffer = allocator_new<GraphicsBuffer>(*allocator);
    if (buffer == nullptr) return nullptr;
    *buffer = GraphicsBuffer{allocator, device, VK_NULL_HANDLE, VK_NULL_HANDLE, request.mSize, 0, stride, type, flags,
                             /* mapped= */ 0};

    VkExternalMemoryBufferCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO};
    // Vulkan wants the handle type declared at three points that must agree: here on the buffer,
    // in exportInfo on the memory, and in get_buffer_fd when the descriptor is requested.
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = request.mSize;
    info.usage = request.mUsage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (request.mExportable) info.pNext = &external;
    if (!vk_check(vkCreateBuffer(device->mDevice, &info, host_allocator(), &buffer->mBuffer),
                  "Vulkan API: Failed to create a buffer.")) {
        // The output of a failed create call is not relied on; the null handle is what the later
        // steps and destroy_buffer test.
        buffer->mBuffer = VK_NULL_HANDLE;
    }

    VkMemoryRequirements requirements{};
    // Without a buffer the requirements stay zero, so mAllocationSize is 0 and the type search
    // below finds no allowed type; its result is then unused, since the allocation is skipped.
    if (buffer->mBuffer != VK_NULL_HANDLE) vkGetBufferMemoryRequirements(device->mDevice, buffer->mBuffer, &requirements);
    buffer->mAllocationSize = requirements.size;

    VkMemoryAllocateFlagsInfo allocateFlags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    // Vulkan requires this flag on memory bound to a buffer with the shader-device-address usage.
    // That is why create_buffer sets mDeviceAddress wherever it adds that usage.
    allocateFlags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
    dedicated.buffer = buffer->mBuffer;
    VkExportMemoryAllocateInfo exportInfo{VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO};
    exportInfo.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex =
        find_memory_type(device->mPhysicalDevice, requirements.memoryTypeBits, request.mProperties);
    // tail points at the pNext still to be filled, so the optional structures chain in any
    // combination. Exportable with a device address gives allocate, exportInfo, dedicated,
    // allocateFlags; a device address alone gives allocate, allocateFlags; neither leaves pNext
    // null. A new optional structure must move tail on in the same way.
    const void** tail = &allocate.pNext;
    if (request.mExportable) {
        *tail = &exportInfo;
        exportInfo.pNext = &dedicated;
        tail = &dedicated.pNext;
    }
    // The last link: tail is not advanced here, so a structure added after this line would
    // overwrite allocateFlags.
    if (request.mDeviceAddress) *tail = &allocateFlags;
    if (buffer->mBuffer != VK_NULL_HANDLE &&
        vk_check(vkAllocateMemory(device->mDevice, &allocate, host_allocator(), &buffer->mMemory),
                 "Vulkan API: Failed to allocate buffer memory.")) {
        vk_check(vkBindBufferMemory(device->mDevice, buffer->mBuffer, buffer->mMemory, 0),
                 "Vulkan API: Failed to bind buffer memory.");
    } else {
        buffer->mMemory = VK_NULL_HANDLE;
    }

    // Counted even when a Vulkan call above failed, because destroy_buffer subtracts without
    // looking at the handles. The bytes are the requested mSize, not mAllocationSize, and the same
    // field is subtracted later, so mSize must not change during the buffer's life.
    device->mLiveBuffers.fetch_add(1);
    device->mLiveBufferBytes.fetch_add(buffer->mSize);
    return buffer;
}

// A cube view needs a cube-compatible image and six layers, and render textures have neither in
// their view, so a cube type is viewed as a plain 2D image of its first layer. Other types keep
// their usual view type, with array types viewed as arrays of one layer.
VkImageViewType render_texture_view_type(ETextureType type) {
    // A render texture's view covers one layer of an image that is never cube-compatible.
    return is_cube_texture_type(type) ? VK_IMAGE_VIEW_TYPE_2D : to_vk_image_view_type(type);
}

// Everything in which textures and render textures differ, filled by create_texture and
// create_render_texture. The two pointers are read only during make_texture: the clear colour is
// copied and the name goes to the debug label.
struct ImageRequest {
    ETextureType mType;
    uint32_t mWidth;
    uint32_t mHeight;
    // The depth of a 3D texture or the layer count of an array or cube type; make_texture puts it
    // in one place or the other. Cube types count faces, so a single cube asks for 6.
    uint32_t mDepthOrLayers;
    uint32_t mMips;
    VkFormat mFormat;
    VkSampleCountFlagBits mSamples;
    VkImageUsageFlags mUsage;
    // Set for the cube types of sampled textures and false for render textures, which is why
    // render_texture_view_type must not return a cube view.
    bool mCubeCompatible;
    // Selects the one-layer views, the extra UNORM view of sRGB formats, and the absence of
    // per-mip views for depth formats.
    bool mRenderTexture;
    const float4* mClearColour;
    const char* mName;
};

// The image, its memory and its views; shared by textures and render textures.
Texture* make_texture(GraphicsDevice* device, const ImageRequest& request) {
    // Null is returned only when this host allocation fails. As with make_buffer, a failed Vulkan
    // call leaves a null handle in an object that is still returned, counted and to be destroyed.
    Allocator* allocator = GraphicsAPI::get_allocator();
    Texture* texture = allocator_new<Texture>(*allocator);
    if (texture == nullptr) return nullptr;
    texture->mAllocator = allocator;
    texture->mDevice = device;
    // Matches the initialLayout given to the image below: the tracked layout has to start where
    // Vulkan starts it, or the first barrier would name a wrong old layout.
    texture->mLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    texture->mPendingBarrier = kNoPendingBarrier;
    texture->mReadyAttachment = 0;
    texture->mWidth = request.mWidth;
    texture->mHeight = request.mHeight;
    texture->mDepthOrLayers = request.mDepthOrLayers;
    texture->mMipCount = request.mMips;
    texture->mFormat = request.mFormat;
    texture->mType = request.mType;
    texture->mIsRenderTexture = request.mRenderTexture ? 1 : 0;
    // Without a clear colour the field keeps the value it had after construction.
    if (request.mClearColour != nullptr) texture->mClearColour = *request.mClearColour;

    const bool layered = is_layered_texture_type(request.mType);
    // An sRGB render target is also read by its stored bytes (a UNORM view): the image may be
    // viewed in the two formats of its list.
    const VkFormat unorm = request.mRenderTexture ? unorm_twin(request.mFormat) : VK_FORMAT_UNDEFINED;
    // The second entry is VK_FORMAT_UNDEFINED when there is no twin; the list is chained to the
    // image only when there is one.
    const VkFormat viewFormats[2] = {request.mFormat, unorm};
    VkImageFormatListCreateInfo formatList{VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO};
    formatList.viewFormatCount = 2;
    formatList.pViewFormats = viewFormats;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.flags = request.mCubeCompatible ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    // A view in another format than the image's needs the mutable flag. The list narrows the
    // formats to these two, which lets a driver keep optimisations it might drop for an image
    // viewable in any compatible format.
    if (unorm != VK_FORMAT_UNDEFINED) {
        info.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        info.pNext = &formatList;
    }
    info.imageType = to_vk_image_type(request.mType);
    info.format = request.mFormat;
    // Depth and layers exclude each other. A Tex3D of 64 x 64 with 16 slices gets depth 16 and one
    // layer; a Tex2DArray of 64 x 64 with 16 layers gets depth 1 and 16 layers. For a plain Tex2D
    // the value lands in the depth, where Vulkan accepts only 1.
    info.extent = {request.mWidth, request.mHeight, layered ? 1u : request.mDepthOrLayers};
    info.mipLevels = request.mMips;
    info.arrayLayers = layered ? request.mDepthOrLayers : 1u;
    info.samples = request.mSamples;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = request.mUsage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (!vk_check(vkCreateImage(device->mDevice, &info, host_allocator(), &texture->mImage), "Vulkan API: Failed to create image!")) {
        texture->mImage = VK_NULL_HANDLE;
    }

    VkMemoryRequirements requirements{};
    // A failed image leaves size 0, so the texture adds nothing to the live byte count.
    if (texture->mImage != VK_NULL_HANDLE) vkGetImageMemoryRequirements(device->mDevice, texture->mImage, &requirements);
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex =
        find_memory_type(device->mPhysicalDevice, requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (texture->mImage != VK_NULL_HANDLE &&
        vk_check(vkAllocateMemory(device->mDevice, &allocate, host_allocator(), &texture->mMemory),
                 "Vulkan API: Failed to allocate image memory!")) {
        vk_check(vkBindImageMemory(device->mDevice, texture->mImage, texture->mMemory, 0),
                 "Vulkan API: Failed to bind image memory!");
    } else {
        texture->mMemory = VK_NULL_HANDLE;
    }
    // Kept even if the memory allocation failed: the live byte counter adds this value below and
    // destroy_texture subtracts the same field.
    texture->mAllocationSize = requirements.size;

    // Views: all mips, then one per mip with the same layers. Render textures view one layer,
    // and depth render textures have no per-mip views. An image made for copies only (NV12
    // outside video use) has no views at all.
    const bool depth = is_depth_format(request.mFormat);
    // Clears the two copy bits and looks for anything left. Copy source and destination alone give
    // 0 and no views; with the sampled bit added the result is non-zero and the views are made.
    // Vulkan refuses a view of an image that has only transfer usages.
    const bool viewable = (request.mUsage & ~VkImageUsageFlags(VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                                                VK_IMAGE_USAGE_TRANSFER_DST_BIT)) != 0;
    // One structure serves for the full view, the UNORM view and the per-mip views in turn; each
    // step changes only the fields it needs, so the order of the steps matters.
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = texture->mImage;
    view.viewType = request.mRenderTexture ? render_texture_view_type(request.mType) : to_vk_image_view_type(request.mType);
    view.format = request.mFormat;
    // All mips from mip 0 and layers from layer 0: one layer for a render texture, otherwise the
    // count that went into arrayLayers.
    view.subresourceRange = {format_aspect(request.mFormat), 0, request.mMips, 0,
                             request.mRenderTexture ? 1u : texture_layer_count(texture)};
    if (viewable && texture->mImage != VK_NULL_HANDLE &&
        !vk_check(vkCreateImageView(device->mDevice, &view, host_allocator(), &texture->mView),
                  request.mRenderTexture ? "Failed to create image view!" : "Vulkan API: Failed to create image view!")) {
        texture->mView = VK_NULL_HANDLE;
    }
    // Same range and type as the main view, only the format differs: reads through it return the
    // stored values without the sRGB decoding.
    if (viewable && unorm != VK_FORMAT_UNDEFINED && texture->mImage != VK_NULL_HANDLE) {
        view.format = unorm;
        if (!vk_check(vkCreateImageView(device->mDevice, &view, host_allocator(), &texture->mUnormView),
                      "Vulkan API: Failed to create image view!")) {
            texture->mUnormView = VK_NULL_HANDLE;
        }
        // The per-mip views below reuse the structure and must be in the texture's own format.
        view.format = request.mFormat;
    }
    // The per-mip views keep the view type and layer range of the full view. For a 256 x 256
    // texture with 3 mips, mMipViews[0], [1] and [2] show 256, 128 and 64 texels a side.
    if (viewable && !(request.mRenderTexture && depth)) {
        // mMipViews has room for kMaxTextureMips entries. destroy_texture computes the same bound
        // from mMipCount, so the two must change together.
        const uint32_t views = request.mMips < kMaxTextureMips ? request.mMips : kMaxTextureMips;
        for (uint32_t mip = 0; mip < views && texture->mImage != VK_NULL_HANDLE; ++mip) {
            view.subresourceRange.baseMipLevel = mip;
            view.subresourceRange.levelCount = 1;
            if (!vk_check(vkCreateImageView(device->mDevice, &view, host_allocator(), &texture->mMipViews[mip]),
                          "Vulkan API: Failed to create mip image view!")) {
                texture->mMipViews[mip] = VK_NULL_HANDLE;
            }
        }
    }

    device->mLiveTextures.fetch_add(1);
    // With a null image or an empty name this does nothing, so no check is needed here.
    set_object_name(device, uint64_t(texture->mImage), VK_OBJECT_TYPE_IMAGE, request.mName);
    device->mLiveTextureBytes.fetch_add(texture->mAllocationSize);
    return texture;
}

// Maps [offset, offset + size) of a host-visible buffer that is not mapped yet; null (reported)
// otherwise: memory is mapped once at a time.
void* map_range(GraphicsBuffer* buffer, uint64_t offset, uint64_t size) {
    // The test goes by the buffer's type, not by the memory it received. A GPU-type bitstream
    // buffer placed in host memory for software video is therefore refused too.
    if (!is_host_visible(buffer->mType)) {
        QEL_REPORT("Vulkan API: Only Upload and Readback buffers can be mapped.");
        return nullptr;
    }
    if (buffer->mMapped != 0) {
        QEL_REPORT("Vulkan API: The buffer is mapped already; unmap it first.");
        return nullptr;
    }
    void* data = nullptr;
    if (!vk_check(vkMapMemory(buffer->mDevice->mDevice, buffer->mMemory, offset, size, 0, &data),
                  "Vulkan API: Failed to map memory.")) {
        return nullptr;
    }
    return data;
}

}  // namespace

// ---- Texture kinds ----

bool is_layered_texture_type(ETextureType type) {
    // Decides for the whole backend side of a texture whether mDepthOrLayers means layers: the
    // image's arrayLayers, the view ranges and texture_layer_count follow from it. A new array
    // kind has to be added here as well as in the two translations below.
    return type == ETextureType::Tex1DArray || type == ETextureType::Tex2DArray || is_cube_texture_type(type);
}

bool is_cube_texture_type(ETextureType type) { return type == ETextureType::Cube || type == ETextureType::CubeArray; }

// Cubes are 2D images to Vulkan; their cube nature comes from the create flag and the view type.
// An unknown type yields kVkInvalidEnum, which is no valid image type.
VkImageType to_vk_image_type(ETextureType type) {
    switch (type) {
        case ETextureType::Tex1D:
        case ETextureType::Tex1DArray: return VK_IMAGE_TYPE_1D;
        case ETextureType::Tex2D:
        case ETextureType::Tex2DArray:
        case ETextureType::Cube:
        case ETextureType::CubeArray: return VK_IMAGE_TYPE_2D;
        case ETextureType::Tex3D: return VK_IMAGE_TYPE_3D;
        default: return VkImageType(kVkInvalidEnum);
    }
}

// The array kinds have their own view types even with a single layer, because a shader's declared
// dimension has to match the view's.
VkImageViewType to_vk_image_view_type(ETextureType type) {
    switch (type) {
        case ETextureType::Tex1D: return VK_IMAGE_VIEW_TYPE_1D;
        case ETextureType::Tex1DArray: return VK_IMAGE_VIEW_TYPE_1D_ARRAY;
        case ETextureType::Tex2D: return VK_IMAGE_VIEW_TYPE_2D;
        case ETextureType::Tex2DArray: return VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        case ETextureType::Tex3D: return VK_IMAGE_VIEW_TYPE_3D;
        case ETextureType::Cube: return VK_IMAGE_VIEW_TYPE_CUBE;
        case ETextureType::CubeArray: return VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
        default: return VkImageViewType(kVkInvalidEnum);
    }
}

uint32_t texture_layer_count(const Texture* texture) {
    // Non-layered kinds keep depth_or_layers in the extent: their images have one layer.
    return is_layered_texture_type(texture->mType) ? texture->mDepthOrLayers : 1u;
}

// Covers the whole image, every mip and layer, unlike a render texture's own view, which stops at
// one layer.
VkImageSubresourceRange texture_subresource_range(const Texture* texture) {
    return {format_aspect(texture->mFormat), 0, texture->mMipCount, 0, texture_layer_count(texture)};
}

bool buffer_range_inside(const GraphicsBuffer* buffer, uint64_t offset, uint64_t size, const char* what) {
    // Written without offset + size, which could wrap. With a 256-byte buffer, offset 8 and size
    // 2^64 - 1, the sum would wrap to 7 and seem to fit; here the size is compared with 256 - 8 =
    // 248 and refused. The first test keeps the subtraction from going below zero. An empty range
    // at the very end, offset 256 and size 0, is accepted.
    if (offset <= buffer->mSize && size <= buffer->mSize - offset) return true;
    QEL_REPORT("Vulkan API: %s: bytes %llu to %llu are outside the buffer of %llu bytes.", what,
               (unsigned long long)offset, (unsigned long long)(offset + size), (unsigned long long)buffer->mSize);
    return false;
}

// ---- Memory ----

uint32_t find_memory_type(VkPhysicalDevice physicalDevice, uint32_t typeBits, VkMemoryPropertyFlags properties) {
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(physicalDevice, &memory);
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        // The comparison with properties asks for every requested bit; a plain non-zero test would
        // accept memory that is host-visible but not coherent.
        if ((typeBits & (1u << i)) != 0 && (memory.memoryTypes[i].propertyFlags & properties) == properties) return i;
    }
    // No allowed type has every property: any allowed type does.
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        if ((typeBits & (1u << i)) != 0) return i;
    }
    QEL_REPORT("Vulkan API: Failed to find suitable memory type.");
    // No valid index: the Vulkan limit is 32 memory types. It also results from typeBits of 0, as
    // when the buffer or image could not be created.
    return 0xFFFFFFFFu;
}

// Needs a buffer made with the shader-device-address usage and already bound to its memory. It
// does not look at the flags, so it also serves build inputs and binding tables, which have that
// usage without the DeviceAddress flag.
uint64_t get_buffer_device_address(GraphicsBuffer* buffer) {
    VkBufferDeviceAddressInfo info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    info.buffer = buffer->mBuffer;
    uint64_t address = vkGetBufferDeviceAddress(buffer->mDevice->mDevice, &info);
    QEL_ASSERT_MSG(address != 0, "Vulkan API: Buffer address was null.");
    return address;
}

void set_object_name(GraphicsDevice* device, uint64_t handle, VkObjectType type, const char* name) {
    // The function pointer is null when the debug-utils extension is not loaded; names are an aid
    // for tools, so their absence is not reported.
    if (name == nullptr || name[0] == 0 || handle == 0 || device->mDebugUtils.mSetObjectName == nullptr) return;
    VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
    info.objectType = type;
    info.objectHandle = handle;
    info.pObjectName = name;
    device->mDebugUtils.mSetObjectName(device->mDevice, &info);
}

// ---- Buffers ----

GraphicsBuffer* create_buffer(GraphicsDevice* device, uint64_t size, uint32_t stride, EBufferType type,
                              EBufferFlags flags, const char* name) {
    BufferKind kind = buffer_kind(type);
    BufferRequest request{size, kind.mUsage, kind.mProperties, false, false};
    if (has_flag(flags, EBufferFlags::ShaderBindingTable)) {
        // Room to align the table's start inside the buffer.
        request.mSize += device->mRayTracing.mShaderGroupBaseAlignment;
    }
    if (has_flag(flags, EBufferFlags::Exportable) && has_flag(flags, EBufferFlags::VideoBitstream)) {
        // The buffer is made exportable only: the video encoder cannot write into shared memory.
        QEL_REPORT("Vulkan API: Exclusive graphics buffer flags specified.");
        // Must come before the bitstream branch further down, which would otherwise still add the
        // encoder usage or switch the memory.
        flags = EBufferFlags(uint32_t(flags) & ~uint32_t(EBufferFlags::VideoBitstream));
    }
    if (has_flag(flags, EBufferFlags::Vertex)) request.mUsage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    if (has_flag(flags, EBufferFlags::Index)) request.mUsage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
    if (has_flag(flags, EBufferFlags::Indirect)) request.mUsage |= VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
    if (has_flag(flags, EBufferFlags::Uniform)) request.mUsage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    if (has_flag(flags, EBufferFlags::AccelerationBuildInput)) {
        request.mUsage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                          VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR;
        request.mDeviceAddress = true;
    }
    if (has_flag(flags, EBufferFlags::ShaderBindingTable)) {
        request.mUsage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT | VK_BUFFER_USAGE_SHADER_BINDING_TABLE_BIT_KHR;
        request.mDeviceAddress = true;
    }
    if (has_flag(flags, EBufferFlags::DeviceAddress)) {
        request.mUsage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
        request.mDeviceAddress = true;
    }
    request.mExportable = has_flag(flags, EBufferFlags::Exportable);
    if (has_flag(flags, EBufferFlags::VideoBitstream)) {
        // Only the memory properties change, not the type, so the type's usages are kept and
        // map_buffer goes on judging the buffer by its type.
        if (device->mSoftwareVideo) {
            // The software session writes the bitstream from the host.
            request.mProperties = kHostMemory;
        } else {
            request.mUsage |= kVkBufferUsageVideoEncodeDst;
        }
    }

    GraphicsBuffer* buffer = make_buffer(device, request, stride, type, flags);
    if (buffer != nullptr) set_object_name(device, uint64_t(buffer->mBuffer), VK_OBJECT_TYPE_BUFFER, name);
    return buffer;
}

// The GPU must have finished with the buffer: nothing here waits. Freeing the memory also ends a
// mapping that is still open, so pointers from map_buffer die with it.
void destroy_buffer(GraphicsBuffer* buffer) {
    if (buffer == nullptr) return;
    GraphicsDevice* device = buffer->mDevice;
    if (buffer->mMemory != VK_NULL_HANDLE) vkFreeMemory(device->mDevice, buffer->mMemory, host_allocator());
    if (buffer->mBuffer != VK_NULL_HANDLE) vkDestroyBuffer(device->mDevice, buffer->mBuffer, host_allocator());
    device->mLiveBuffers.fetch_sub(1);
    device->mLiveBufferBytes.fetch_sub(buffer->mSize);
    allocator_delete(*buffer->mAllocator, buffer);
}

// Maps the whole buffer and records it, so that a second map or a set_buffer_data is refused until
// unmap_buffer. The pointer is null when the mapping is refused or fails.
void* map_buffer(GraphicsBuffer* buffer) {
    void* data = map_range(buffer, 0, buffer->mSize);
    if (data != nullptr) buffer->mMapped = 1;
    return data;
}

void unmap_buffer(GraphicsBuffer* buffer) {
    // After a refused map (a GPU-only buffer, one mapped already) or a second unmap there is no
    // mapping to end.
    if (buffer->mMapped == 0) {
        QEL_REPORT("Vulkan API: unmap_buffer of a buffer that is not mapped.");
        return;
    }
    buffer->mMapped = 0;
    vkUnmapMemory(buffer->mDevice->mDevice, buffer->mMemory);
}

// Maps just the written range, copies and unmaps again, so it cannot be used while the caller
// holds the buffer mapped. It does not wait for the GPU: work in flight that reads these bytes
// must be finished first.
void set_buffer_data(GraphicsBuffer* buffer, const void* src, uint64_t size, uint64_t offset) {
    // Refused whole rather than cut: a partial write would pass for a complete one.
    if (!buffer_range_inside(buffer, offset, size, "set_buffer_data") || size == 0) return;
    void* data = map_range(buffer, offset, size);
    if (data == nullptr) return;
    std::memcpy(data, src, size);
    vkUnmapMemory(buffer->mDevice->mDevice, buffer->mMemory);
}

// Each successful call makes a new descriptor that the caller owns and must close, unless it is
// handed to an import that takes it over. The descriptor holds its own reference to the memory.
// Failure gives -1.
int32_t get_buffer_fd(GraphicsBuffer* buffer) {
    if (!has_flag(buffer->mFlags, EBufferFlags::Exportable)) {
        QEL_REPORT("Vulkan API: Only Exportable buffers give a file descriptor.");
        return -1;
    }
    VkMemoryGetFdInfoKHR info{VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR};
    info.memory = buffer->mMemory;
    info.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    int fd = -1;
    if (!vk_check(buffer->mDevice->mGetMemoryFd(buffer->mDevice->mDevice, &info, &fd),
                  "Vulkan API: Failed to export the buffer memory.")) {
        return -1;
    }
    return fd;
}

// The size Vulkan required for the memory, which can exceed the requested mSize; an importer of
// the descriptor needs this one.
uint64_t get_buffer_allocation_size(GraphicsBuffer* buffer) { return buffer->mAllocationSize; }

// Stricter than get_buffer_device_address: it insists on the DeviceAddress flag itself, so a
// buffer that has an address only as a build input or binding table gets a report and 0.
uint64_t get_buffer_address(GraphicsBuffer* buffer) {
    if (!has_flag(buffer->mFlags, EBufferFlags::DeviceAddress)) {
        QEL_REPORT("Vulkan API: get_buffer_address: the buffer was made without the DeviceAddress flag.");
        return 0;
    }
    return get_buffer_device_address(buffer);
}

// ---- Constant buffers ----

ConstantBuffer* create_constant_buffer(GraphicsDevice* device, uint32_t size, EConstantBufferType type) {
    Allocator* allocator = GraphicsAPI::get_allocator();
    ConstantBuffer* cb = allocator_new<ConstantBuffer>(*allocator);
    if (cb == nullptr) return nullptr;
    *cb = ConstantBuffer{allocator, device, type, nullptr, nullptr, size};
    // Rounds up to a multiple of 16: 20 bytes become 35 with the 15 added, then 32 once the low
    // bits are cleared, and 16 stays 16. Widening to 64 bits first keeps a size near the 32-bit
    // limit from wrapping. mSize keeps the size asked for, which is the limit for
    // set_constant_buffer_data.
    const uint64_t rounded = (uint64_t(size) + 15) & ~uint64_t(15);
    const bool hostVisible = type == EConstantBufferType::HostVisible;
    BufferRequest uniform{rounded, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, false, false};
    // A host-visible buffer receives its bytes by mapping and at most serves as a copy source; the
    // device-local ones can be filled only by a copy into them.
    uniform.mUsage |= hostVisible ? VK_BUFFER_USAGE_TRANSFER_SRC_BIT : VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    EBufferType uniformType = EBufferType::GPU;
    if (hostVisible) {
        uniform.mProperties = kHostMemory;
        // The Upload type is what lets set_buffer_data map this buffer, since map_range checks the
        // type.
        uniformType = EBufferType::Upload;
    }
    cb->mUniform = make_buffer(device, uniform, 0, uniformType, EBufferFlags::None);
    if (type == EConstantBufferType::Staged) {
        // The bytes stay on the host until an upload captures them into its command buffer's
        // upload ring, so every upload of a recording keeps its own values.
        cb->mHostCopy = static_cast<uint8_t*>(allocator->allocate(rounded, 16));
        // Bytes the caller does not set are uploaded as zeros, including the padding up to the
        // rounded size.
        if (cb->mHostCopy != nullptr) std::memset(cb->mHostCopy, 0, rounded);
    }
    return cb;
}

// The uniform buffer may be null after a failed creation, which destroy_buffer accepts. The object
// itself goes last because its mAllocator is needed to free the host copy.
void destroy_constant_buffer(ConstantBuffer* cb) {
    if (cb == nullptr) return;
    destroy_buffer(cb->mUniform);
    if (cb->mHostCopy != nullptr) cb->mAllocator->deallocate(cb->mHostCopy);
    allocator_delete(*cb->mAllocator, cb);
}

// For a Staged buffer this changes only the host copy, and the GPU sees it after an upload; for
// HostVisible the write reaches the memory shaders read at once. A size smaller than the buffer
// replaces the first bytes and leaves the rest as they were.
void set_constant_buffer_data(ConstantBuffer* cb, const void* src, uint32_t size) {
    if (cb->mType != EConstantBufferType::Staged && cb->mType != EConstantBufferType::HostVisible) {
        QEL_REPORT("Vulkan API: Cannot not set from CPU on this type of constant buffer.");
        return;
    }
    if (size > cb->mSize) {
        QEL_REPORT("Vulkan API: set_constant_buffer_data of %u bytes into a constant buffer of %u bytes.", size, cb->mSize);
        return;
    }
    if (cb->mType == EConstantBufferType::HostVisible) {
        set_buffer_data(cb->mUniform, src, size, 0);
    } else if (cb->mHostCopy != nullptr && size != 0) {
        // The host copy is at least mSize bytes long, so the check above covers this copy.
        std::memcpy(cb->mHostCopy, src, size);
    }
}

// ---- Samplers ----

Sampler* create_sampler(GraphicsDevice* device, const SamplerDesc* desc) {
    Allocator* allocator = GraphicsAPI::get_allocator();
    Sampler* sampler = allocator_new<Sampler>(*allocator);
    if (sampler == nullptr) return nullptr;
    *sampler = Sampler{allocator, device, VK_NULL_HANDLE};

    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = to_vk_filter(desc->mFilter);
    // One filter setting drives both directions, so magnification and minification cannot differ.
    info.minFilter = info.magFilter;
    // Point sampling also picks a single mip; the other filters blend between two neighbouring
    // mips.
    info.mipmapMode = desc->mFilter == ESamplerFilter::Point ? VK_SAMPLER_MIPMAP_MODE_NEAREST : VK_SAMPLER_MIPMAP_MODE_LINEAR;
    info.addressModeU = to_vk_address_mode(desc->mAddressU);
    info.addressModeV = to_vk_address_mode(desc->mAddressV);
    info.addressModeW = to_vk_address_mode(desc->mAddressW);
    info.mipLodBias = 0.0f;
    info.anisotropyEnable = desc->mFilter == ESamplerFilter::Anisotropic ? VK_TRUE : VK_FALSE;
    // Anisotropy below 1 is not a sampler state.
    info.maxAnisotropy = info.anisotropyEnable && desc->mMaxAnisotropy > 1 ? float(desc->mMaxAnisotropy) : 1.0f;
    info.compareEnable = VK_FALSE;
    info.compareOp = VK_COMPARE_OP_ALWAYS;
    info.minLod = float(desc->mMinLod);
    info.maxLod = float(desc->mMaxLod);
    // The desc's border colour would need the custom-border-colour feature, which the device
    // does not enable: Border reads opaque black.
    info.borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK;
    info.unnormalizedCoordinates = VK_FALSE;
    if (!vk_check(vkCreateSampler(device->mDevice, &info, host_allocator(), &sampler->mSampler),
                  "Vulkan API: Failed to create a sampler.")) {
        sampler->mSampler = VK_NULL_HANDLE;
    }
    device->mLiveSamplers.fetch_add(1);
    return sampler;
}

void destroy_sampler(Sampler* sampler) {
    if (sampler == nullptr) return;
    if (sampler->mSampler != VK_NULL_HANDLE) vkDestroySampler(sampler->mDevice->mDevice, sampler->mSampler, host_allocator());
    sampler->mDevice->mLiveSamplers.fetch_sub(1);
    allocator_delete(*sampler->mAllocator, sampler);
}

// ---- Textures ----

Texture* create_texture(GraphicsDevice* device, ETextureType type, uint32_t width, uint32_t height,
                        uint32_t depthOrLayers, uint32_t mips, bool uav, ETextureFormat format,
                        const float4* clearColour, ETextureVideoFlags videoFlags, const char* name) {
    const VkFormat vkFormat = to_vk_format(format);
    VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const uint32_t video = uint32_t(videoFlags);
    if (video != 0) {
        if (video == (uint32_t(ETextureVideoFlags::VideoEncodeSource) | uint32_t(ETextureVideoFlags::VideoDPB))) {
            QEL_REPORT("VulkanAPI: A texture cannot be both a video encode source and a DPB slot.");
        }
        QEL_ASSERT_MSG(!uav, "VulkanAPI: Video texture do not support the UAV flag.");
        // The software session only copies its pictures; the video usages need the video group.
        if (!device->mSoftwareVideo) {
            // Exactly one video usage is added; when both flags are set, the encode source is the
            // one chosen.
            usage |= (video & uint32_t(ETextureVideoFlags::VideoEncodeSource)) != 0 ? kVkImageUsageVideoEncodeSrc
                                                                                     : kVkImageUsageVideoEncodeDpb;
        }
    } else if (is_not_nv12(vkFormat)) {
        usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
        if (uav) usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    }
    // NV12 without a video use is a copy target only: sampling it would need a Y'CbCr
    // conversion object, which no shader of the engine uses.

    if (mips > kMaxTextureMips) {
        QEL_REPORT("Vulkan API: A texture holds at most %u mips, %u were asked.", kMaxTextureMips, mips);
        // Larger chains are cut, not refused, so mMipCount can be lower than the number the caller
        // passed.
        mips = kMaxTextureMips;
    }
    ImageRequest request{type, width, height, depthOrLayers, mips, vkFormat, VK_SAMPLE_COUNT_1_BIT, usage,
                         is_cube_texture_type(type), false, clearColour, name};
    return make_texture(device, request);
}

// Differs from create_texture in its attachment usage, sample count and one-layer views; the image
// itself still gets all the requested layers. For a depth format uav is ignored and a mip chain is
// reduced to one mip.
Texture* create_render_texture(GraphicsDevice* device, ETextureType type, uint32_t width, uint32_t height,
                               uint32_t depthOrLayers, uint32_t mips, ESampleCount samples, bool uav,
                               ETextureFormat format, const float4* clearColour, const char* name) {
    const VkFormat vkFormat = to_vk_format(format);
    const bool depth = is_depth_format(vkFormat);
    if (depth && mips > 1) {
        QEL_LOG_WARNING("Vulkan API", "A render texture creation was requested with %u mips. The mip count is forced to 1.",
                        mips);
        mips = 1;
    }
    if (mips > kMaxTextureMips) {
        QEL_REPORT("Vulkan API: A texture holds at most %u mips, %u were asked.", kMaxTextureMips, mips);
        mips = kMaxTextureMips;
    }
    VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (depth) {
        usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    } else {
        usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        if (uav) usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    }
    VkSampleCountFlagBits vkSamples = to_vk_sample_count(samples);
    // Falls back to one sample so that the creation can still go on.
    if (uint32_t(vkSamples) == kVkInvalidEnum) vkSamples = VK_SAMPLE_COUNT_1_BIT;  // reported by the translation
    ImageRequest request{type, width, height, depthOrLayers, mips, vkFormat, vkSamples, usage, false, true,
                         clearColour, name};
    Texture* texture = make_texture(device, request);
    // ImageRequest carries only the Vulkan sample count, so the engine's own value is stored here
    // after the creation.
    if (texture != nullptr) texture->mSamples = samples;
    return texture;
}

// Undoes make_texture for sampled and render textures alike: views first, then memory and image,
// then the counters. Null handles are skipped, which covers partly created textures and the views
// that some kinds do not have. The GPU must have finished with the texture, as nothing here waits.
void destroy_texture(Texture* texture) {
    if (texture == nullptr) return;
    GraphicsDevice* device = texture->mDevice;
    const uint32_t views = texture->mMipCount < kMaxTextureMips ? texture->mMipCount : kMaxTextureMips;
    for (uint32_t mip = 0; mip < views; ++mip) {
        if (texture->mMipViews[mip] != VK_NULL_HANDLE) vkDestroyImageView(device->mDevice, texture->mMipViews[mip], host_allocator());
    }
    if (texture->mView != VK_NULL_HANDLE) vkDestroyImageView(device->mDevice, texture->mView, host_allocator());
    if (texture->mUnormView != VK_NULL_HANDLE) vkDestroyImageView(device->mDevice, texture->mUnormView, host_allocator());
    if (texture->mMemory != VK_NULL_HANDLE) vkFreeMemory(device->mDevice, texture->mMemory, host_allocator());
    if (texture->mImage != VK_NULL_HANDLE) vkDestroyImage(device->mDevice, texture->mImage, host_allocator());
    device->mLiveTextures.fetch_sub(1);
    device->mLiveTextureBytes.fetch_sub(texture->mAllocationSize);
    allocator_delete(*texture->mAllocator, texture);
}

// Render textures come from the same make_texture, so the same teardown fits them.
void destroy_render_texture(RenderTexture* texture) { destroy_texture(texture); }

// Returns the size of mip 0 as requested. The third value is a depth for 3D textures and a layer
// count for array and cube types, with cube faces counted singly. The three pointers must not be
// null.
void get_texture_size(Texture* texture, uint32_t* width, uint32_t* height, uint32_t* depthOrLayers) {
    *width = texture->mWidth;
    *height = texture->mHeight;
    *depthOrLayers = texture->mDepthOrLayers;
}

void get_render_texture_size(RenderTexture* texture, uint32_t* width, uint32_t* height, uint32_t* depthOrLayers) {
    get_texture_size(texture, width, height, depthOrLayers);
}

}  // namespace qel::vk_backend
