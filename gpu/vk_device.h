// The Vulkan device records: GraphicsDevice (instance, physical and logical device, queues,
// optional feature groups with their entry points, live-resource counters) and CommandQueue
// (one Vulkan queue with its submit fence and swap-chain semaphores).
//
// Every extension entry point stored here is callable: a missing one is replaced by a
// do-nothing substitute and its EDeviceFeature bit cleared, so callers test
// has_device_features and never a function pointer.
#pragma once

#include <atomic>
#include <mutex>

#include <vulkan/vulkan_core.h>

#include "core/string.h"
#include "core/vector.h"
#include "gpu/device_limits.h"
#include "gpu/gpu_types.h"

namespace qel {

// Frames in flight of a present queue: its acquire semaphores rotate with the frame index.
inline constexpr uint32_t kSwapChainImageCount = 3;
// Most images a swap chain may have: a queue keeps one render-finished semaphore per image
// index. Queues start with kSwapChainImageCount of them; a swap chain with more images adds the
// rest when it is made.
inline constexpr uint32_t kMaxSwapChainImages = 8;
inline constexpr uint32_t kMaxQueuesPerType = 4;
inline constexpr uint32_t kNoQueueFamily = 0xFFFFFFFFu;

// Video-encode values that the 1.3.239 headers declare only for beta builds; the numbers are
// those of the final API.
inline constexpr VkQueueFlags kVkQueueVideoEncodeBit = 0x40;
inline constexpr VkImageLayout kVkImageLayoutVideoEncodeSrc = VkImageLayout(1000299001);
inline constexpr VkImageLayout kVkImageLayoutVideoEncodeDpb = VkImageLayout(1000299002);
inline constexpr VkImageUsageFlags kVkImageUsageVideoEncodeSrc = 0x4000;
inline constexpr VkImageUsageFlags kVkImageUsageVideoEncodeDpb = 0x8000;
inline constexpr VkBufferUsageFlags kVkBufferUsageVideoEncodeDst = 0x8000;
inline constexpr VkPipelineStageFlags2 kVkPipelineStage2VideoEncode = 0x08000000ull;
inline constexpr VkAccessFlags2 kVkAccess2VideoEncodeWrite = 0x4000000000ull;

namespace vk_backend {

// The device extensions taken and what they bring (choose_device_extensions).
struct ExtensionChoice {
    static constexpr uint32_t kMaxNames = 24;
    const char* mNames[kMaxNames];
    uint32_t mCount = 0;
    EDeviceFeature mFeatures = EDeviceFeature::None;
    bool mRequiredMissing = false;        // reported; the device gets no extensions at all
    bool mAddressBindingReport = false;   // the messenger may ask for address-binding messages
    bool mComputeDerivatives = false;     // its feature record may be chained
    bool mMemoryBudget = false;           // heap usage can be read
};
}  // namespace vk_backend

// One queue of a device. Kept by value in the device's queue lists: plain data only.
// At most this many software video encodes are recorded in one command buffer, or wait in one
// queue (gpu/vk_video.h).
inline constexpr uint32_t kMaxVideoEncodes = 4;

struct CommandQueue {
    Allocator* mAllocator;  // the allocator of the device's queue list
    GraphicsDevice* mDevice;
    VkQueue mQueue;
    VkFence mFence;  // unsignalled between a wait and the next submit
    VkSemaphore mAcquireSemaphores[kSwapChainImageCount];         // by frame index
    VkSemaphore mRenderFinishedSemaphores[kMaxSwapChainImages];   // by swap-chain image index
    uint32_t mRenderFinishedCount;  // semaphores made: image indices below it may be presented
    uint32_t mFrameIndex;  // presents made through this queue, modulo 3
    uint32_t mImageIndex;  // the swap-chain image last acquired through this queue
    // A submission reached the queue since the last wait, so the fence will signal. A wait
    // without one returns at once with a report instead of blocking forever; a submit with one
    // is refused with a report, as it would reuse the fence before its wait.
    bool mSubmitted;
    // Software video encodes that run once this queue's submission is waited for.
    VideoSession* mVideoEncodes[kMaxVideoEncodes];
    uint32_t mVideoEncodeCount;
};

struct RayTracingRecord {
    uint32_t mShaderGroupBaseAlignment;
    uint32_t mShaderGroupHandleSize;
    uint32_t mShaderGroupHandleAlignment;
    uint32_t mShaderGroupHandleSizeAligned;  // handle size rounded up to the handle alignment
    PFN_vkCreateAccelerationStructureKHR mCreateAccelerationStructure;
    PFN_vkDestroyAccelerationStructureKHR mDestroyAccelerationStructure;
    PFN_vkGetAccelerationStructureBuildSizesKHR mGetAccelerationStructureBuildSizes;
    PFN_vkGetAccelerationStructureDeviceAddressKHR mGetAccelerationStructureDeviceAddress;
    PFN_vkCmdBuildAccelerationStructuresKHR mCmdBuildAccelerationStructures;
    PFN_vkCmdCopyAccelerationStructureKHR mCmdCopyAccelerationStructure;
    PFN_vkCreateRayTracingPipelinesKHR mCreateRayTracingPipelines;
    PFN_vkCmdTraceRaysKHR mCmdTraceRays;
    PFN_vkGetRayTracingShaderGroupHandlesKHR mGetRayTracingShaderGroupHandles;
};

struct DebugUtilsRecord {
    PFN_vkCreateDebugUtilsMessengerEXT mCreateMessenger;
    PFN_vkDestroyDebugUtilsMessengerEXT mDestroyMessenger;
    PFN_vkCmdBeginDebugUtilsLabelEXT mCmdBeginLabel;
    PFN_vkCmdEndDebugUtilsLabelEXT mCmdEndLabel;
    PFN_vkSetDebugUtilsObjectNameEXT mSetObjectName;
    VkDebugUtilsMessengerEXT mMessenger;
};

// Entry points of the video-encode group, loaded where the device offers it. The encode-only
// functions are not declared by the 1.3.239 headers outside beta builds: they are kept untyped.
// Nothing encodes through them: the video operations run the software session (vk_video.h).
struct VideoRecord {
    PFN_vkGetPhysicalDeviceVideoFormatPropertiesKHR mGetVideoFormatProperties;
    PFN_vkGetPhysicalDeviceVideoCapabilitiesKHR mGetVideoCapabilities;
    PFN_vkCreateVideoSessionKHR mCreateVideoSession;
    PFN_vkDestroyVideoSessionKHR mDestroyVideoSession;
    PFN_vkCreateVideoSessionParametersKHR mCreateVideoSessionParameters;
    PFN_vkDestroyVideoSessionParametersKHR mDestroyVideoSessionParameters;
    PFN_vkUpdateVideoSessionParametersKHR mUpdateVideoSessionParameters;
    PFN_vkGetVideoSessionMemoryRequirementsKHR mGetVideoSessionMemoryRequirements;
    PFN_vkBindVideoSessionMemoryKHR mBindVideoSessionMemory;
    PFN_vkCmdBeginVideoCodingKHR mCmdBeginVideoCoding;
    PFN_vkCmdControlVideoCodingKHR mCmdControlVideoCoding;
    PFN_vkCmdEndVideoCodingKHR mCmdEndVideoCoding;
    // Null without VideoEncode.
    PFN_vkVoidFunction mCmdEncodeVideo;                    // vkCmdEncodeVideoKHR
    PFN_vkVoidFunction mGetEncodedVideoSessionParameters;  // vkGetEncodedVideoSessionParametersKHR
};

struct GraphicsDevice {
    explicit GraphicsDevice(Allocator& allocator);

    Allocator* mAllocator;  // the record and its containers came from here
    VkInstance mInstance = VK_NULL_HANDLE;
    VkPhysicalDevice mPhysicalDevice = VK_NULL_HANDLE;
    VkDevice mDevice = VK_NULL_HANDLE;
    // Every pipeline of the device is created through it, from any thread (pipeline caches are
    // internally synchronised).
    VkPipelineCache mPipelineCache = VK_NULL_HANDLE;
    String mName;
    EGpuVendor mVendor = EGpuVendor::Other;
    bool mCpuDevice = false;  // VK_PHYSICAL_DEVICE_TYPE_CPU: device memory is host memory
    bool mPipelinesOnFirstUse = false;  // set_pipelines_on_first_use
    // The driver compiles a pipeline's programs when a command first runs them (llvmpipe), not
    // when the pipeline is created (gpu/vk_compile_ahead.h).
    bool mCompilesAtFirstRun = false;
    // What the logical device was made with, for the helper devices of compiling ahead.
    vk_backend::ExtensionChoice mExtensions;
    VkPhysicalDeviceFeatures mCoreFeatures{};

    uint32_t mGraphicsFamily = kNoQueueFamily;
    uint32_t mGraphicsQueueCount = 0;
    Vector<CommandQueue> mGraphicsQueues;
    uint32_t mVideoFamily = kNoQueueFamily;
    uint32_t mVideoQueueCount = 0;
    Vector<CommandQueue> mVideoQueues;

    float mTimestampPeriod = 0.0f;  // nanoseconds per timestamp tick
    ComputeLimits mComputeLimits;  // what one storage-buffer binding covers, one dispatch launches
    RasterLimits mRasterLimits;    // the rasteriser's sub-pixel grid and sample locations
    DeviceLimits mDeviceLimits;    // the limits checked at creation (device_limits.h)
    bool mWindowing = true;         // GLFW initialised: windows and swap chains can be made
    EDeviceFeature mFeatures = EDeviceFeature::None;
    // VideoEncode is served by the software session (gpu/vk_video.h), whether or not the device
    // offers the video-encode group: its video queue is a second record of graphics queue 0
    // (choose_video_queue).
    bool mSoftwareVideo = false;

    PFN_vkCmdSetPrimitiveTopologyEXT mCmdSetPrimitiveTopology = nullptr;
    PFN_vkCmdSetPolygonModeEXT mCmdSetPolygonMode = nullptr;
    bool mDrawIndirectCount = false;  // vkCmdDrawIndexedIndirectCount is available
    PFN_vkCmdSetRasterizationSamplesEXT mCmdSetRasterizationSamples = nullptr;
    RayTracingRecord mRayTracing{};
    PFN_vkGetMemoryFdKHR mGetMemoryFd = nullptr;
    DebugUtilsRecord mDebugUtils{};
    VideoRecord mVideo{};

    // Core entry points of the submission and barrier paths, fetched from the device once.
    // Tests replace them to observe the recorded barriers or to make a submission fail.
    PFN_vkQueueSubmit mQueueSubmit = nullptr;
    PFN_vkQueuePresentKHR mQueuePresent = nullptr;  // null without windowing
    PFN_vkCmdPipelineBarrier2 mCmdPipelineBarrier2 = nullptr;

    bool mHasMemoryBudget = false;  // the heap-usage query is available

    // The one never-written set that stands for every pipeline's texture-table sets until they
    // are written (vk_pipelines.h, is_grown_set), made at the first pipeline that has such sets,
    // with its layout and pool; released with the device.
    std::mutex mTablePlaceholderLock;
    VkDescriptorSetLayout mTablePlaceholderLayout = VK_NULL_HANDLE;
    VkDescriptorPool mTablePlaceholderPool = VK_NULL_HANDLE;
    VkDescriptorSet mTablePlaceholder = VK_NULL_HANDLE;

    // Live resources, changed atomically by the create and destroy operations.
    std::atomic<uint64_t> mLiveBufferBytes{0};   // by requested size
    std::atomic<uint64_t> mLiveTextureBytes{0};  // by allocation size, render textures included
    std::atomic<uint32_t> mLiveTextures{0};
    std::atomic<uint32_t> mLiveBuffers{0};
    std::atomic<uint32_t> mLiveComputeShaders{0};
    std::atomic<uint32_t> mLiveGraphicsPipelines{0};
    std::atomic<uint32_t> mLiveRTPipelines{0};
    std::atomic<uint32_t> mLiveSamplers{0};
    std::atomic<uint32_t> mLiveAccelerationStructures{0};
};

namespace vk_backend {

// ---- Pure decision rules of device creation, apart so that they can be tested without the
// hardware they describe. ----

// What the physical-device choice looks at: the selection's rule reads the type, the vendor and
// the heaps; the limits are checked against the engine's needs (device_limits.h); the name is
// for the lines that name a refused device.
struct PhysicalDeviceSummary {
    VkPhysicalDeviceType mType;
    uint32_t mVendorId;
    uint32_t mHeapCount;
    const VkMemoryHeap* mHeaps;
    DeviceLimits mLimits;
    const char* mName;
};
inline constexpr uint32_t kNoDevice = 0xFFFFFFFFu;
// The device the selection takes among those whose limits meet the engine's needs. The rule picks
// (Best: the largest device-local heap, never trading down in type; ByVendor: the vendor's
// device with the largest device-local heap); a pick below a limit is refused and the rule picks
// again among the devices left, so that where the rule's first pick serves it is taken as it
// always was. ByIndex names one device: refused, it is not replaced by another. mChosen is
// kNoDevice when no device serves; the devices refused on the way go to `refused` (room for
// `count` indices), in the order they were picked.
struct PhysicalDeviceChoice {
    uint32_t mChosen = kNoDevice;
    uint32_t mRefusedCount = 0;
};
PhysicalDeviceChoice choose_physical_device(const PhysicalDeviceSummary* devices, uint32_t count,
                                            EDeviceSelection selection, uint32_t index, uint32_t* refused);
// One line for each refused device of `choice`: its name, its place among the machine's devices,
// the first limit below the engine's need with both values, and the device taken instead. At Info
// where another device serves (the engine runs as asked), at Error where none does (creation
// fails).
void report_refused_devices(const PhysicalDeviceSummary* devices, uint32_t count, EDeviceSelection selection,
                            const PhysicalDeviceChoice& choice, const uint32_t* refused);

struct QueueFamilyChoice {
    uint32_t mGraphicsFamily = kNoQueueFamily;
    uint32_t mGraphicsCount = 0;
    uint32_t mVideoFamily = kNoQueueFamily;
    uint32_t mVideoCount = 0;
};
// The last graphics-and-compute family and the last video-encode family, at most 4 queues each.
QueueFamilyChoice choose_queue_families(const VkQueueFamilyProperties* families, uint32_t count);

struct VideoQueueChoice {
    bool mSoftware = false;  // the software session serves VideoEncode
    uint32_t mFamily = kNoQueueFamily;
    uint32_t mCount = 0;
};
// The queue VideoEncode runs on. This build records no Vulkan video commands, so a device's
// video-encode family (and the video-encode group) goes unused: wherever the software session is
// available and the device has a graphics family, the session serves VideoEncode on one second
// record of graphics queue 0; otherwise the device has no VideoEncode queue.
VideoQueueChoice choose_video_queue(const QueueFamilyChoice& queues, bool softwareAvailable);

struct ExtensionChoiceInputs {
    const VkExtensionProperties* mAvailable;
    uint32_t mAvailableCount;
    bool mWindowing;           // the instance has the surface extensions
    bool mCaptureToolPresent;  // memory cannot be shared with CUDA
    bool mValidation;          // the validation flag is raised
};
ExtensionChoice choose_device_extensions(const ExtensionChoiceInputs& inputs);

EGpuVendor vendor_from_id(uint32_t vendorId);
// The PCI id a vendor selection looks for: 0xFFFF for Other and anything above.
uint32_t vendor_id(EGpuVendor vendor);

// True when the device (not null) has ray tracing; otherwise reports "Vulkan API: <operation> needs
// a device with ray tracing." for the operation that refuses.
bool require_ray_tracing(GraphicsDevice* device, const char* operation);

// Queue set-up and teardown (the fence and the swap-chain semaphores), done by device creation
// and destruction for every queue.
void init_command_queue(CommandQueue& queue, GraphicsDevice* device, uint32_t family, uint32_t index);
void release_command_queue(CommandQueue& queue);
// Makes render-finished semaphores up to `count` (at most kMaxSwapChainImages); false, reported,
// when one cannot be made.
bool reserve_render_semaphores(CommandQueue& queue, uint32_t count);

// Logs a validation-layer message under "VulkanDebugLayer" at the level of its severity.
VKAPI_ATTR VkBool32 VKAPI_CALL vulkan_debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                     VkDebugUtilsMessageTypeFlagsEXT types,
                                                     const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);

}  // namespace vk_backend
}  // namespace qel
