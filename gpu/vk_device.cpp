// Instance and device creation, device queries and teardown.
#include "gpu/vk_device.h"
#include "gpu/vk_video.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <GLFW/glfw3.h>

#include "core/bits.h"
#include "core/scratch_scope.h"
#include "gpu/device_churn.h"
#include "gpu/graphics_api.h"
#include "gpu/vk_backend.h"
#include "gpu/vk_compile_ahead.h"
#include "gpu/vk_formats.h"
#include "gpu/vk_pipelines.h"
#include "gpu/vk_window.h"

namespace qel {

// Builds a graphics device step by step and tears it down again: instance, physical device,
// extensions and feature bits, debug messenger, logical device, queues, entry points. The choices
// (which device, queue families, extensions) are plain functions over values the driver returned,
// so they can be run without a driver; create_device feeds them and stores their answers in the
// device record, which the later steps read. Feature bits come from the extensions taken, and the
// loaders at the end clear a bit when its entry points turn out to be missing, putting do-nothing
// functions in their place. release_device undoes a record at whatever stage it stopped, so a
// failed creation and a normal destruction share one path. create_helper_device reuses the
// logical-device step with the extensions and core features stored in an existing record.
GraphicsDevice::GraphicsDevice(Allocator& allocator)
    : mAllocator(&allocator), mName(allocator), mGraphicsQueues(allocator), mVideoQueues(allocator) {}

namespace vk_backend {

namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
constexpr const char* kComputeDerivativesExtension = "VK_KHR_compute_shader_derivatives";
constexpr const char* kAddressBindingReportExtension = "VK_EXT_device_address_binding_report";
// Added to the messenger's message types only when kAddressBindingGroup was taken; see
// messenger_info.
constexpr VkDebugUtilsMessageTypeFlagsEXT kAddressBindingMessageType = 8;

// Extension groups: a group is taken only when every one of its names is available.
constexpr const char* kRequiredGroup[] = {"VK_KHR_synchronization2", "VK_EXT_extended_dynamic_state",
                                          "VK_EXT_extended_dynamic_state3"};
// Present only with windowing: a headless instance has no surface extension to build it on.
constexpr const char* kSwapChainGroup[] = {"VK_KHR_swapchain"};
// Compute derivatives are part of this group, so a device without them gets no ray tracing either,
// and ExtensionChoice::mComputeDerivatives is set only when the whole group was taken.
constexpr const char* kRayTracingGroup[] = {"VK_KHR_acceleration_structure",   "VK_KHR_ray_query",
                                            "VK_KHR_ray_tracing_pipeline",     "VK_EXT_descriptor_indexing",
                                            kComputeDerivativesExtension,      "VK_KHR_deferred_host_operations"};
// Opaque file descriptors: the CUDA side imports them. No semaphores: the two sides meet in CPU
// waits only.
constexpr const char* kExternalMemoryGroup[] = {"VK_KHR_external_memory", "VK_KHR_external_memory_fd"};
// A group of one name, so that take_group both tests for the extension and enables it.
constexpr const char* kAddressBindingGroup[] = {kAddressBindingReportExtension};
// Taking this group enables the extensions on the logical device, but it does not decide the
// device's VideoEncode bit: create_device sets or clears that bit by whether the software session
// is used.
constexpr const char* kVideoGroup[] = {"VK_KHR_video_queue", "VK_KHR_video_encode_queue",
                                       "VK_KHR_video_encode_h264"};

// Shared by the graphics and the video queue request, each reading as many entries as it has
// queues. choose_queue_families caps its counts at kMaxQueuesPerType, which keeps the driver from
// reading past the end.
constexpr float kQueuePriorities[kMaxQueuesPerType] = {1.0f, 1.0f, 0.5f, 0.0f};

// A linear search by exact name through what the driver listed; with no extensions listed, the
// answer is false.
bool is_available(const ExtensionChoiceInputs& in, const char* name) {
    for (uint32_t i = 0; i < in.mAvailableCount; ++i) {
        if (std::strcmp(in.mAvailable[i].extensionName, name) == 0) return true;
    }
    return false;
}

// Checks every name before writing one, so a group with a missing name leaves `out` exactly as it
// was. With a single loop, a group whose second name is missing would leave its first name enabled
// without its feature bit.
template <uint32_t N>
bool take_group(const ExtensionChoiceInputs& in, const char* const (&group)[N], ExtensionChoice& out) {
    for (const char* name : group) {
        if (!is_available(in, name)) return false;
    }
    for (const char* name : group) {
        if (out.mCount < ExtensionChoice::kMaxNames) out.mNames[out.mCount++] = name;
    }
    return true;
}

// Orders the device types for the Best rule, where a device ranking below the current choice is
// passed over. Types not listed share rank 0.
uint32_t device_type_rank(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 3;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 1;
        default: return 0;
    }
}

// True only when all of `bits` are present, not when some are: a mask of two features fails if one
// is missing. An empty mask passes.
bool has_bits(EDeviceFeature features, EDeviceFeature bits) { return (features & bits) == bits; }
void clear_bits(GraphicsDevice& device, EDeviceFeature bits) {
    device.mFeatures = EDeviceFeature(uint32_t(device.mFeatures) & ~uint32_t(bits));
}

// ---- Do-nothing substitutes for the entry points of missing extensions ----

VKAPI_ATTR VkResult VKAPI_CALL no_create_acceleration_structure(VkDevice, const VkAccelerationStructureCreateInfoKHR*,
                                                                const VkAllocationCallbacks*,
                                                                VkAccelerationStructureKHR*) {
    // Success without writing the handle: the caller keeps whatever it had put there.
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL no_destroy_acceleration_structure(VkDevice, VkAccelerationStructureKHR,
                                                             const VkAllocationCallbacks*) {}
// Gives nonzero sizes, so that a caller that allocates from the answer does not ask for an empty
// buffer.
VKAPI_ATTR void VKAPI_CALL no_build_sizes(VkDevice, VkAccelerationStructureBuildTypeKHR,
                                          const VkAccelerationStructureBuildGeometryInfoKHR*, const uint32_t*,
                                          VkAccelerationStructureBuildSizesInfoKHR* sizes) {
    sizes->accelerationStructureSize = 64;
    sizes->updateScratchSize = 64;
    sizes->buildScratchSize = 64;
}
VKAPI_ATTR VkDeviceAddress VKAPI_CALL no_acceleration_structure_address(VkDevice,
                                                                        const VkAccelerationStructureDeviceAddressInfoKHR*) {
    // A nonzero constant that no structure lives at. The build, copy and trace substitutes ignore
    // their arguments, so it is not read through them.
    return 0xDEADBEEF;
}
VKAPI_ATTR void VKAPI_CALL no_build_acceleration_structures(VkCommandBuffer, uint32_t,
                                                            const VkAccelerationStructureBuildGeometryInfoKHR*,
                                                            const VkAccelerationStructureBuildRangeInfoKHR* const*) {}
VKAPI_ATTR void VKAPI_CALL no_copy_acceleration_structure(VkCommandBuffer, const VkCopyAccelerationStructureInfoKHR*) {}
VKAPI_ATTR VkResult VKAPI_CALL no_create_rt_pipelines(VkDevice, VkDeferredOperationKHR, VkPipelineCache, uint32_t,
                                                      const VkRayTracingPipelineCreateInfoKHR*,
                                                      const VkAllocationCallbacks*, VkPipeline*) {
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL no_trace_rays(VkCommandBuffer, const VkStridedDeviceAddressRegionKHR*,
                                         const VkStridedDeviceAddressRegionKHR*, const VkStridedDeviceAddressRegionKHR*,
                                         const VkStridedDeviceAddressRegionKHR*, uint32_t, uint32_t, uint32_t) {}
VKAPI_ATTR VkResult VKAPI_CALL no_group_handles(VkDevice, VkPipeline, uint32_t, uint32_t, size_t, void*) {
    return VK_SUCCESS;
}

// Does not write the descriptor. load_external_memory clears the ExternalMemory bit whenever it
// installs this function, so the bit, not the result, tells a caller whether a descriptor can be
// had.
VKAPI_ATTR VkResult VKAPI_CALL no_get_memory_fd(VkDevice, const VkMemoryGetFdInfoKHR*, int*) { return VK_SUCCESS; }

VKAPI_ATTR VkResult VKAPI_CALL no_create_messenger(VkInstance, const VkDebugUtilsMessengerCreateInfoEXT*,
                                                   const VkAllocationCallbacks*, VkDebugUtilsMessengerEXT*) {
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL no_destroy_messenger(VkInstance, VkDebugUtilsMessengerEXT, const VkAllocationCallbacks*) {}
VKAPI_ATTR void VKAPI_CALL no_begin_label(VkCommandBuffer, const VkDebugUtilsLabelEXT*) {}
VKAPI_ATTR void VKAPI_CALL no_end_label(VkCommandBuffer) {}
VKAPI_ATTR VkResult VKAPI_CALL no_set_object_name(VkDevice, const VkDebugUtilsObjectNameInfoEXT*) {
    return VK_SUCCESS;
}

// A count of 0 ends the usual count-then-fill pair of calls with an empty list; without the write,
// the caller would size its array from its own leftover value.
VKAPI_ATTR VkResult VKAPI_CALL no_video_format_properties(VkPhysicalDevice, const VkPhysicalDeviceVideoFormatInfoKHR*,
                                                          uint32_t* count, VkVideoFormatPropertiesKHR*) {
    *count = 0;
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL no_video_capabilities(VkPhysicalDevice, const VkVideoProfileInfoKHR*,
                                                     VkVideoCapabilitiesKHR*) {
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL no_create_video_session(VkDevice, const VkVideoSessionCreateInfoKHR*,
                                                       const VkAllocationCallbacks*, VkVideoSessionKHR*) {
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL no_destroy_video_session(VkDevice, VkVideoSessionKHR, const VkAllocationCallbacks*) {}
VKAPI_ATTR VkResult VKAPI_CALL no_create_video_parameters(VkDevice, const VkVideoSessionParametersCreateInfoKHR*,
                                                          const VkAllocationCallbacks*, VkVideoSessionParametersKHR*) {
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL no_destroy_video_parameters(VkDevice, VkVideoSessionParametersKHR,
                                                       const VkAllocationCallbacks*) {}
VKAPI_ATTR VkResult VKAPI_CALL no_update_video_parameters(VkDevice, VkVideoSessionParametersKHR,
                                                          const VkVideoSessionParametersUpdateInfoKHR*) {
    return VK_SUCCESS;
}
// No requirements means no memory to allocate or bind, which fits the bind substitute that ignores
// its arguments.
VKAPI_ATTR VkResult VKAPI_CALL no_video_memory_requirements(VkDevice, VkVideoSessionKHR, uint32_t* count,
                                                            VkVideoSessionMemoryRequirementsKHR*) {
    *count = 0;
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL no_bind_video_memory(VkDevice, VkVideoSessionKHR, uint32_t,
                                                    const VkBindVideoSessionMemoryInfoKHR*) {
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL no_begin_video_coding(VkCommandBuffer, const VkVideoBeginCodingInfoKHR*) {}
VKAPI_ATTR void VKAPI_CALL no_control_video_coding(VkCommandBuffer, const VkVideoCodingControlInfoKHR*) {}
VKAPI_ATTR void VKAPI_CALL no_end_video_coding(VkCommandBuffer, const VkVideoEndCodingInfoKHR*) {}

// ---- Creation steps ----

template <typename Fn>
Fn device_proc(VkDevice device, const char* name) {
    // vkGetDeviceProcAddr answers null for a device command whose extension was not enabled. The
    // loaders rely on that null to decide on their substitutes.
    return reinterpret_cast<Fn>(vkGetDeviceProcAddr(device, name));
}
// For commands that act on the instance or the physical device. The messenger functions have to
// come this way, since they are needed before a logical device exists.
template <typename Fn>
Fn instance_proc(VkInstance instance, const char* name) {
    return reinterpret_cast<Fn>(vkGetInstanceProcAddr(instance, name));
}

// Used twice: chained to the instance's creation, when the device's extensions are still unknown
// and `addressBinding` must be false, and for the lasting messenger, when they are known. It asks
// for all severities; vulkan_debug_callback turns them into log levels.
VkDebugUtilsMessengerCreateInfoEXT messenger_info(bool addressBinding) {
    VkDebugUtilsMessengerCreateInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    // This message type belongs to the address binding extension, so it is requested only when
    // that extension is enabled.
    if (addressBinding) info.messageType |= kAddressBindingMessageType;
    info.pfnUserCallback = vulkan_debug_callback;
    return info;
}

// GLFW, then the instance. False (reported) when the instance cannot be made.
bool create_instance(GraphicsDevice& device) {
    // The scope has to outlive the extension list, whose storage the driver reads during
    // vkCreateInstance.
    ScratchScope scope;
    Vector<const char*> extensions(temp_allocator(scope));

    if (start_window_system()) {
        if (glfwVulkanSupported() != GLFW_TRUE) QEL_REPORT("Vulkan API: GLFW does not support Vulkan.");
        uint32_t count = 0;
        const char** names = glfwGetRequiredInstanceExtensions(&count);
        // GLFW returns null when it finds no way to make a surface; the list then stays without
        // surface extensions and creation goes on.
        for (uint32_t i = 0; names != nullptr && i < count; ++i) extensions.push_back(names[i]);
    } else {
        // No display: the device works without windows.
        device.mWindowing = false;
    }
    // Requested with or without validation, after whatever GLFW asked for.
    extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "None";
    app.applicationVersion = VK_MAKE_API_VERSION(0, 1, 0, 0);
    app.pEngineName = "Qel Renderer";
    app.engineVersion = VK_MAKE_API_VERSION(0, 1, 0, 0);
    // 1.3: the loader, headers and validation layer of the supported platforms know no newer
    // version, and nothing here needs one.
    app.apiVersion = VK_API_VERSION_1_3;

    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = extensions.size();
    info.ppEnabledExtensionNames = extensions.data();
    // With validation, the messages of instance creation and destruction reach the log too.
    VkDebugUtilsMessengerCreateInfoEXT messenger = messenger_info(false);
    // `messenger` is declared outside this block because info.pNext points at it until
    // vkCreateInstance returns. Without validation neither the layer nor the messenger is chained.
    if (validation_enabled()) {
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = &kValidationLayer;
        info.pNext = &messenger;
    }
    return vk_check(vkCreateInstance(&info, host_allocator(), &device.mInstance), "Vulkan API: Failed to create instance.");
}

// Both enumeration failures are turned into a count of 0, so one branch handles failure and an
// empty machine alike, with null as the answer. Indices in the choice refer to the order in which
// the driver enumerated the devices, which is what selection by index means.
VkPhysicalDevice pick_physical_device(VkInstance instance, EDeviceSelection selection, uint32_t index) {
    ScratchScope scope;
    Allocator& temp = temp_allocator(scope);
    uint32_t count = 0;
    if (!vk_check(vkEnumeratePhysicalDevices(instance, &count, nullptr), "Vulkan API: Failed to enumerate physical devices.")) {
        count = 0;
    }
    // The first call only counted; this gives the second call room for that many handles.
    Vector<VkPhysicalDevice> handles(temp, count);
    if (count > 0 && !vk_check(vkEnumeratePhysicalDevices(instance, &count, handles.data()),
                               "Vulkan API: Failed to enumerate physical devices.")) {
        count = 0;
    }
    if (count == 0) {
        QEL_REPORT("Vulkan API: No vulkan compatible devices found");
        return VK_NULL_HANDLE;
    }

    // The summaries hold pointers into `memory` and `properties` (heap arrays and device names).
    // Those two vectors must keep their size and stay alive until the choice has been made and
    // reported.
    Vector<VkPhysicalDeviceMemoryProperties> memory(temp, count);
    Vector<VkPhysicalDeviceProperties> properties(temp, count);
    Vector<PhysicalDeviceSummary> summaries(temp, count);
    for (uint32_t i = 0; i < count; ++i) {
        vkGetPhysicalDeviceProperties(handles[i], &properties[i]);
        vkGetPhysicalDeviceMemoryProperties(handles[i], &memory[i]);
        summaries[i] = {properties[i].deviceType, properties[i].vendorID, memory[i].memoryHeapCount,
                        memory[i].memoryHeaps, device_limits_of(properties[i].limits), properties[i].deviceName};
    }
    // One slot for each device is enough, since choose_physical_device refuses a device at most
    // once.
    Vector<uint32_t> refused(temp, count);
    const PhysicalDeviceChoice choice = choose_physical_device(summaries.data(), count, selection, index, refused.data());
    // Runs even when a device was chosen, so the log also tells why a device the rule preferred
    // was passed over.
    report_refused_devices(summaries.data(), count, selection, choice, refused.data());
    return choice.mChosen == kNoDevice ? VK_NULL_HANDLE : handles[choice.mChosen];
}

// Looks at the names actually taken, not at what the driver offers: create_device loads the
// present function only if the swapchain extension was enabled on the device.
bool extension_listed(const ExtensionChoice& choice, const char* name) {
    for (uint32_t i = 0; i < choice.mCount; ++i) {
        if (std::strcmp(choice.mNames[i], name) == 0) return true;
    }
    return false;
}

// The logical device with the fixed feature chain. False (reported) when it cannot be made.
bool create_logical_device(GraphicsDevice& device, const ExtensionChoice& extensions,
                           const VkPhysicalDeviceFeatures& coreFeatures) {
    // Queue requests; a family serving both kinds is requested once, with the larger count.
    VkDeviceQueueCreateInfo queues[2]{};
    // The graphics request comes first, at index 0, and the merge below counts on that.
    uint32_t queueInfoCount = 0;
    queues[queueInfoCount++] = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, device.mGraphicsFamily,
                                device.mGraphicsQueueCount, kQueuePriorities};
    if (device.mVideoQueueCount > 0) {
        // Vulkan forbids two requests for the same family in one device. With 4 graphics queues
        // and 1 video queue in the same family, the single request stays at 4; with 1 graphics and
        // 2 video queues it would grow to 2.
        if (device.mVideoFamily == device.mGraphicsFamily) {
            if (device.mVideoQueueCount > queues[0].queueCount) queues[0].queueCount = device.mVideoQueueCount;
        } else {
            queues[queueInfoCount++] = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, device.mVideoFamily,
                                        device.mVideoQueueCount, kQueuePriorities};
        }
    }

    // Every core feature the device has, plus this chain; a record whose extension was not
    // taken stays out of the chain, since a driver may refuse a record it does not know.
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    // The core features go in through this record, so pEnabledFeatures in the creation info has to
    // stay null, as Vulkan requires when VkPhysicalDeviceFeatures2 is chained.
    features.features = coreFeatures;
    // `tail` points at the pNext field to fill next. Each chain call writes the record's address
    // there and moves on to that record's own pNext, so the records are linked in call order. They
    // are locals of the function, not of the branches that chain them, because the driver follows
    // these addresses in vkCreateDevice at the end.
    void** tail = &features.pNext;
    auto chain = [&tail](auto& record) {
        *tail = &record;
        tail = &record.pNext;
    };

    // The features set to VK_TRUE here are requested without asking the device first. A device
    // lacking one makes vkCreateDevice fail, and create_device then returns null. Optional ones
    // are copied from `supported12` instead.
    VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    v12.shaderFloat16 = VK_TRUE;
    v12.shaderInt8 = VK_TRUE;
    v12.descriptorIndexing = VK_TRUE;
    v12.shaderSampledImageArrayNonUniformIndexing = VK_TRUE;
    v12.descriptorBindingPartiallyBound = VK_TRUE;
    v12.descriptorBindingVariableDescriptorCount = VK_TRUE;
    v12.runtimeDescriptorArray = VK_TRUE;
    v12.scalarBlockLayout = VK_TRUE;
    v12.separateDepthStencilLayouts = VK_TRUE;
    v12.bufferDeviceAddress = VK_TRUE;
    // Time queries are reset from the host after each read (vk_time_query.cpp).
    v12.hostQueryReset = VK_TRUE;
    v12.vulkanMemoryModel = VK_TRUE;
    v12.vulkanMemoryModelDeviceScope = VK_TRUE;
    // The MirrorOnce address mode is this feature: without it such samplers are invalid.
    VkPhysicalDeviceVulkan12Features supported12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceFeatures2 supported{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &supported12};
    // Must run before the two copies below, which read what it fills in.
    vkGetPhysicalDeviceFeatures2(device.mPhysicalDevice, &supported);
    v12.samplerMirrorClampToEdge = supported12.samplerMirrorClampToEdge;
    // Indexed draws whose number the GPU writes (culling in classification) need this one.
    v12.drawIndirectCount = supported12.drawIndirectCount;
    // Kept on the record so that later code can tell whether count-driven indirect draws are
    // allowed; the value matches what was enabled.
    device.mDrawIndirectCount = supported12.drawIndirectCount == VK_TRUE;
    chain(v12);

    // These are core in the requested 1.3 API, so this record is chained whatever extensions were
    // taken.
    VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    v13.shaderDemoteToHelperInvocation = VK_TRUE;
    v13.synchronization2 = VK_TRUE;
    v13.dynamicRendering = VK_TRUE;
    chain(v13);

    VkPhysicalDeviceExtendedDynamicStateFeaturesEXT dynamicState{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT};
    dynamicState.extendedDynamicState = VK_TRUE;
    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT dynamicState3{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT};
    dynamicState3.extendedDynamicState3PolygonMode = VK_TRUE;
    dynamicState3.extendedDynamicState3RasterizationSamples = VK_TRUE;
    // When the required group is missing, choose_device_extensions hands over an empty name list,
    // so the records of its extensions must stay out too.
    if (!extensions.mRequiredMissing) {
        chain(dynamicState);
        chain(dynamicState3);
    }

    VkPhysicalDevice16BitStorageFeatures storage16{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES};
    storage16.storageBuffer16BitAccess = VK_TRUE;
    storage16.uniformAndStorageBuffer16BitAccess = VK_TRUE;
    chain(storage16);

    // The NV record has the layout and structure type of the KHR one, which these headers lack.
    VkPhysicalDeviceComputeShaderDerivativesFeaturesNV derivatives{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_NV};
    derivatives.computeDerivativeGroupQuads = VK_TRUE;
    // Set together with the ray-tracing group, which carries the extension.
    if (extensions.mComputeDerivatives) chain(derivatives);

    VkPhysicalDeviceAccelerationStructureFeaturesKHR accelerationStructure{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
    accelerationStructure.accelerationStructure = VK_TRUE;
    VkPhysicalDeviceRayQueryFeaturesKHR rayQuery{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
    rayQuery.rayQuery = VK_TRUE;
    VkPhysicalDeviceRayTracingPipelineFeaturesKHR rayTracingPipeline{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_FEATURES_KHR};
    rayTracingPipeline.rayTracingPipeline = VK_TRUE;
    // One bit guards all three records because the group's extensions are taken together or not at
    // all.
    if (has_bits(extensions.mFeatures, EDeviceFeature::RayTracing)) {
        chain(accelerationStructure);
        chain(rayQuery);
        chain(rayTracingPipeline);
    }

    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    // The chain starts at `features`; everything linked to it above is reached from here.
    info.pNext = &features;
    info.queueCreateInfoCount = queueInfoCount;
    info.pQueueCreateInfos = queues;
    info.enabledExtensionCount = extensions.mCount;
    info.ppEnabledExtensionNames = extensions.mNames;
    return vk_check(vkCreateDevice(device.mPhysicalDevice, &info, host_allocator(), &device.mDevice),
                    "Vulkan API: Failed to create the device.");
}

// Loads the real entry points when the feature was granted, and otherwise, or when the driver
// returns null for the first of them, fills the whole table with substitutes. Callers can then
// call through the record without null checks, and the RayTracing bit tells whether the calls do
// anything.
void load_ray_tracing(GraphicsDevice& device) {
    RayTracingRecord& rt = device.mRayTracing;
    VkDevice d = device.mDevice;
    if (has_bits(device.mFeatures, EDeviceFeature::RayTracing)) {
        rt.mCreateAccelerationStructure = device_proc<PFN_vkCreateAccelerationStructureKHR>(d, "vkCreateAccelerationStructureKHR");
        rt.mDestroyAccelerationStructure = device_proc<PFN_vkDestroyAccelerationStructureKHR>(d, "vkDestroyAccelerationStructureKHR");
        rt.mGetAccelerationStructureBuildSizes =
            device_proc<PFN_vkGetAccelerationStructureBuildSizesKHR>(d, "vkGetAccelerationStructureBuildSizesKHR");
        rt.mGetAccelerationStructureDeviceAddress =
            device_proc<PFN_vkGetAccelerationStructureDeviceAddressKHR>(d, "vkGetAccelerationStructureDeviceAddressKHR");
        rt.mCmdBuildAccelerationStructures =
            device_proc<PFN_vkCmdBuildAccelerationStructuresKHR>(d, "vkCmdBuildAccelerationStructuresKHR");
        rt.mCmdCopyAccelerationStructure =
            device_proc<PFN_vkCmdCopyAccelerationStructureKHR>(d, "vkCmdCopyAccelerationStructureKHR");
        rt.mCreateRayTracingPipelines = device_proc<PFN_vkCreateRayTracingPipelinesKHR>(d, "vkCreateRayTracingPipelinesKHR");
        rt.mCmdTraceRays = device_proc<PFN_vkCmdTraceRaysKHR>(d, "vkCmdTraceRaysKHR");
        rt.mGetRayTracingShaderGroupHandles =
            device_proc<PFN_vkGetRayTracingShaderGroupHandlesKHR>(d, "vkGetRayTracingShaderGroupHandlesKHR");

        // Chained to the general properties query, which fills in the shader group sizes and
        // alignments that the code laying out shader tables has to keep to.
        VkPhysicalDeviceRayTracingPipelinePropertiesKHR rtProperties{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_PROPERTIES_KHR};
        VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &rtProperties};
        vkGetPhysicalDeviceProperties2(device.mPhysicalDevice, &properties);
        rt.mShaderGroupBaseAlignment = rtProperties.shaderGroupBaseAlignment;
        rt.mShaderGroupHandleSize = rtProperties.shaderGroupHandleSize;
        rt.mShaderGroupHandleAlignment = rtProperties.shaderGroupHandleAlignment;
        const uint32_t alignment = rtProperties.shaderGroupHandleAlignment;
        // An alignment of 0 bypasses the rounding and keeps the handle size as it is.
        rt.mShaderGroupHandleSizeAligned =
            alignment == 0 ? rt.mShaderGroupHandleSize : align_up(rt.mShaderGroupHandleSize, alignment);
    }
    // The creation function stands for the whole set: the pointers are loaded in one go, and
    // non-null here means the real table is kept.
    if (rt.mCreateAccelerationStructure != nullptr) return;

    clear_bits(device, EDeviceFeature::RayTracing);
    // Resets the record first, so that no real pointer or shader group size from the block above
    // stays mixed with the substitutes.
    rt = RayTracingRecord{};
    rt.mCreateAccelerationStructure = no_create_acceleration_structure;
    rt.mDestroyAccelerationStructure = no_destroy_acceleration_structure;
    rt.mGetAccelerationStructureBuildSizes = no_build_sizes;
    rt.mGetAccelerationStructureDeviceAddress = no_acceleration_structure_address;
    rt.mCmdBuildAccelerationStructures = no_build_acceleration_structures;
    rt.mCmdCopyAccelerationStructure = no_copy_acceleration_structure;
    rt.mCreateRayTracingPipelines = no_create_rt_pipelines;
    rt.mCmdTraceRays = no_trace_rays;
    rt.mGetRayTracingShaderGroupHandles = no_group_handles;
}

// The bit is also absent when a capture tool is in the process, as choose_device_extensions then
// does not take the group. Here it is cleared as well if the driver returns no function, so the
// bit and the pointer agree afterwards.
void load_external_memory(GraphicsDevice& device) {
    if (has_bits(device.mFeatures, EDeviceFeature::ExternalMemory)) {
        device.mGetMemoryFd = device_proc<PFN_vkGetMemoryFdKHR>(device.mDevice, "vkGetMemoryFdKHR");
    }
    if (device.mGetMemoryFd != nullptr) return;
    clear_bits(device, EDeviceFeature::ExternalMemory);
    device.mGetMemoryFd = no_get_memory_fd;
}

// The messenger itself is made before the logical device (see create_device).
void load_debug_utils(GraphicsDevice& device) {
    // create_device has filled in the messenger functions by now if validation is on; this adds
    // the label and naming functions, which belong to the logical device.
    DebugUtilsRecord& du = device.mDebugUtils;
    if (has_bits(device.mFeatures, EDeviceFeature::Validation)) {
        du.mCmdBeginLabel = device_proc<PFN_vkCmdBeginDebugUtilsLabelEXT>(device.mDevice, "vkCmdBeginDebugUtilsLabelEXT");
        du.mCmdEndLabel = device_proc<PFN_vkCmdEndDebugUtilsLabelEXT>(device.mDevice, "vkCmdEndDebugUtilsLabelEXT");
        du.mSetObjectName = device_proc<PFN_vkSetDebugUtilsObjectNameEXT>(device.mDevice, "vkSetDebugUtilsObjectNameEXT");
    }
    // Both halves must be there: labels from the device and the messenger from the instance.
    // Without validation both are null and the substitutes go in.
    if (du.mCmdBeginLabel != nullptr && du.mCreateMessenger != nullptr) return;
    clear_bits(device, EDeviceFeature::Validation);
    // Messenger functions already loaded are kept, since a messenger may exist by now and
    // release_device has to destroy it through the driver's own function. The label functions are
    // replaced unconditionally.
    if (du.mCreateMessenger == nullptr) du.mCreateMessenger = no_create_messenger;
    if (du.mDestroyMessenger == nullptr) du.mDestroyMessenger = no_destroy_messenger;
    du.mCmdBeginLabel = no_begin_label;
    du.mCmdEndLabel = no_end_label;
    du.mSetObjectName = no_set_object_name;
}

void load_video(GraphicsDevice& device) {
    VideoRecord& v = device.mVideo;
    VkDevice d = device.mDevice;
    // By this point the bit is set only for the software session. The driver's functions may still
    // be null then, if its video extensions were not taken.
    if (has_bits(device.mFeatures, EDeviceFeature::VideoEncode)) {
        v.mGetVideoFormatProperties = instance_proc<PFN_vkGetPhysicalDeviceVideoFormatPropertiesKHR>(
            device.mInstance, "vkGetPhysicalDeviceVideoFormatPropertiesKHR");
        v.mGetVideoCapabilities = instance_proc<PFN_vkGetPhysicalDeviceVideoCapabilitiesKHR>(
            device.mInstance, "vkGetPhysicalDeviceVideoCapabilitiesKHR");
        v.mCreateVideoSession = device_proc<PFN_vkCreateVideoSessionKHR>(d, "vkCreateVideoSessionKHR");
        v.mDestroyVideoSession = device_proc<PFN_vkDestroyVideoSessionKHR>(d, "vkDestroyVideoSessionKHR");
        v.mCreateVideoSessionParameters = device_proc<PFN_vkCreateVideoSessionParametersKHR>(d, "vkCreateVideoSessionParametersKHR");
        v.mDestroyVideoSessionParameters = device_proc<PFN_vkDestroyVideoSessionParametersKHR>(d, "vkDestroyVideoSessionParametersKHR");
        v.mUpdateVideoSessionParameters = device_proc<PFN_vkUpdateVideoSessionParametersKHR>(d, "vkUpdateVideoSessionParametersKHR");
        v.mGetVideoSessionMemoryRequirements =
            device_proc<PFN_vkGetVideoSessionMemoryRequirementsKHR>(d, "vkGetVideoSessionMemoryRequirementsKHR");
        v.mBindVideoSessionMemory = device_proc<PFN_vkBindVideoSessionMemoryKHR>(d, "vkBindVideoSessionMemoryKHR");
        v.mCmdBeginVideoCoding = device_proc<PFN_vkCmdBeginVideoCodingKHR>(d, "vkCmdBeginVideoCodingKHR");
        v.mCmdControlVideoCoding = device_proc<PFN_vkCmdControlVideoCodingKHR>(d, "vkCmdControlVideoCodingKHR");
        v.mCmdEndVideoCoding = device_proc<PFN_vkCmdEndVideoCodingKHR>(d, "vkCmdEndVideoCodingKHR");
        // Stored as the untyped pointer that vkGetDeviceProcAddr returns, like the one after it,
        // so a caller must cast both before use.
        v.mCmdEncodeVideo = vkGetDeviceProcAddr(d, "vkCmdEncodeVideoKHR");
        v.mGetEncodedVideoSessionParameters = vkGetDeviceProcAddr(d, "vkGetEncodedVideoSessionParametersKHR");
    }
    // As with ray tracing, the creation function decides for the whole table.
    if (v.mCreateVideoSession != nullptr) return;
    // The software session needs none of these entry points.
    if (!device.mSoftwareVideo) clear_bits(device, EDeviceFeature::VideoEncode);
    // Clears the two untyped pointers as well; they go back to the record's defaults and get no
    // substitute.
    v = VideoRecord{};
    v.mGetVideoFormatProperties = no_video_format_properties;
    v.mGetVideoCapabilities = no_video_capabilities;
    v.mCreateVideoSession = no_create_video_session;
    v.mDestroyVideoSession = no_destroy_video_session;
    v.mCreateVideoSessionParameters = no_create_video_parameters;
    v.mDestroyVideoSessionParameters = no_destroy_video_parameters;
    v.mUpdateVideoSessionParameters = no_update_video_parameters;
    v.mGetVideoSessionMemoryRequirements = no_video_memory_requirements;
    v.mBindVideoSessionMemory = no_bind_video_memory;
    v.mCmdBeginVideoCoding = no_begin_video_coding;
    v.mCmdControlVideoCoding = no_control_video_coding;
    v.mCmdEndVideoCoding = no_end_video_coding;
}

// Instances create_device made that are not destroyed yet: the driver runs threads of its own for
// them (each device's queue, the shader cache's writers).
std::atomic<uint32_t> gLiveInstances{0};

// A child forked while an instance lives has none of the driver's threads, and the driver's own
// exit handler waits for them (lavapipe's shader-cache queues): such a child ends at its exit, its
// output flushed, before the handlers registered before the fork run. What they would tear down
// is its parent's.
void end_forked_child(int status, void*) {
    // Needed because _exit ends the process without flushing stdio's buffers.
    std::fflush(nullptr);
    // Passes on the status given to exit, which on_exit hands to its handlers and atexit does not.
    // The handlers still waiting are skipped.
    _exit(status);
}

// Registers the handler in the child rather than the parent, because exit handlers run in reverse
// order of registration: added after the fork, it runs before those inherited from the parent. The
// child reads its own copy of the count as it stood at the fork, and with no live instance it
// exits in the ordinary way.
void after_fork_in_child() {
    if (gLiveInstances.load() != 0) on_exit(end_forked_child, nullptr);
}

// Releases whatever create_device made so far, in reverse order, and the record.
void release_device(GraphicsDevice* device) {
    // Each step below tests its handle or runs over a list that may be empty, so the record may be
    // at any stage. That needs handles to be null when their creation failed, which create_device
    // sees to. After destroy_device the queue lists are already empty and these loops do nothing.
    for (CommandQueue& queue : device->mGraphicsQueues) release_command_queue(queue);
    for (CommandQueue& queue : device->mVideoQueues) release_command_queue(queue);
    device->mGraphicsQueues.clear();
    device->mVideoQueues.clear();
    // GLFW stays up: it is shared by every module of the process and ends at process exit
    // (vk_window.h).
    if (device->mPipelineCache != VK_NULL_HANDLE) {
        // The cache belongs to the logical device and has to go before it.
        vkDestroyPipelineCache(device->mDevice, device->mPipelineCache, host_allocator());
    }
    // Called while the logical device still exists; moving it below vkDestroyDevice would leave it
    // working on a destroyed device.
    release_table_placeholder(device);
    if (device->mDevice != VK_NULL_HANDLE) vkDestroyDevice(device->mDevice, host_allocator());
    // The messenger outlives the device so that what its destruction reports is still logged.
    if (device->mDebugUtils.mMessenger != VK_NULL_HANDLE) {
        // The null allocator matches the one given at creation; Vulkan requires the two to be
        // compatible.
        device->mDebugUtils.mDestroyMessenger(device->mInstance, device->mDebugUtils.mMessenger, nullptr);
    }
    if (device->mInstance != VK_NULL_HANDLE) {
        vkDestroyInstance(device->mInstance, host_allocator());
        // Pairs with the increment in create_device, which comes after the instance was made. A
        // failed creation has a null instance here, so the count neither drops below its true
        // value nor wraps.
        gLiveInstances.fetch_sub(1);
    }
    // The record was made with this same allocator. The allocator is reached through the record,
    // so nothing may use `device` after this line.
    allocator_delete(*device->mAllocator, device);
}

}  // namespace

// Falls back to the engine's general allocator when the scope has none, so callers need not check.
// The Vectors built on it must not outlive the scope.
Allocator& temp_allocator(ScratchScope& scope) {
    if (scope.allocator() != nullptr) return *scope.allocator();
    return *GraphicsAPI::get_allocator();
}

// ---- Decision rules ----

namespace {

// Searches only the filled part of the array; with a count of 0 nothing is refused, whatever the
// array holds.
bool is_refused(const uint32_t* refused, uint32_t refusedCount, uint32_t device) {
    return std::find(refused, refused + refusedCount, device) != refused + refusedCount;
}

// The selection rule's pick among the devices not refused yet, or kNoDevice.
uint32_t pick_by_rule(const PhysicalDeviceSummary* devices, uint32_t count, EDeviceSelection selection, uint32_t index,
                      const uint32_t* refused, uint32_t refusedCount) {
    uint32_t chosen = kNoDevice;
    uint64_t bestSize = 0;
    switch (selection) {
        case EDeviceSelection::Best: {
            uint32_t chosenRank = 0;
            for (uint32_t d = 0; d < count; ++d) {
                if (is_refused(refused, refusedCount, d)) continue;
                uint32_t rank = device_type_rank(devices[d].mType);
                for (uint32_t h = 0; h < devices[d].mHeapCount; ++h) {
                    const VkMemoryHeap& heap = devices[d].mHeaps[h];
                    if (rank < chosenRank || (heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) == 0) continue;
                    if (heap.size <= bestSize) continue;
                    chosen = d;
                    chosenRank = rank;
                    bestSize = heap.size;
                }
            }
            return chosen;
        }
        case EDeviceSelection::ByVendor: {
            // Under this rule `index` carries an EGpuVendor value, not a position in the device
            // list.
            uint32_t wanted = vendor_id(EGpuVendor(index));
            for (uint32_t d = 0; d < count; ++d) {
                if (devices[d].mVendorId != wanted || is_refused(refused, refusedCount, d)) continue;
                for (uint32_t h = 0; h < devices[d].mHeapCount; ++h) {
                    const VkMemoryHeap& heap = devices[d].mHeaps[h];
                    // Keeps the largest device-local heap among the vendor's devices. With heaps
                    // of 8 and 24 GiB on two cards, the second is chosen in either order; on a tie
                    // the earlier one stays. A device without a device-local heap is never chosen.
                    if ((heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) == 0 || heap.size <= bestSize) continue;
                    chosen = d;
                    bestSize = heap.size;
                }
            }
            return chosen;
        }
        case EDeviceSelection::ByIndex:
            // An index out of range or already refused gives kNoDevice, which ends the rounds in
            // choose_physical_device: a device asked for by index is served or nothing is.
            return index < count && !is_refused(refused, refusedCount, index) ? index : kNoDevice;
    }
    // Reached only for a value that is none of the selection rules.
    return kNoDevice;
}

}  // namespace

// Asks the selection rule for a device, checks its limits, and asks again without it if it falls
// short. `refused` must have room for `count` entries and is filled in the order of refusal.
// Example with two devices: the rule picks 1, which falls short, so refused[0] = 1; the next round
// picks 0, which passes, giving mChosen 0 and mRefusedCount 1.
PhysicalDeviceChoice choose_physical_device(const PhysicalDeviceSummary* devices, uint32_t count,
                                            EDeviceSelection selection, uint32_t index, uint32_t* refused) {
    PhysicalDeviceChoice choice;
    // Each round refuses one more device or ends: at most `count` rounds.
    for (;;) {
        const uint32_t d = pick_by_rule(devices, count, selection, index, refused, choice.mRefusedCount);
        if (d == kNoDevice) return choice;
        // A null name means that no limit falls short.
        if (find_device_limit_shortfall(devices[d].mLimits).mName == nullptr) {
            choice.mChosen = d;
            return choice;
        }
        // Recording the device makes the next pick skip it; without that the same device would
        // come back forever.
        refused[choice.mRefusedCount++] = d;
    }
}

void report_refused_devices(const PhysicalDeviceSummary* devices, uint32_t count, EDeviceSelection selection,
                            const PhysicalDeviceChoice& choice, const uint32_t* refused) {
    const bool served = choice.mChosen != kNoDevice;
    // Stays empty when no device serves and the rule was not by index; the message then ends after
    // the limits. Vulkan device names have at most 255 characters, so with two full 32-bit numbers
    // the longer sentence needs 308 characters and fits.
    char instead[320] = "";
    if (served) {
        // The log counts devices from 1 while the choice counts from 0: index 0 of two is written
        // as "Device 1 of 2". An index passed to create_device is one less than the logged number.
        std::snprintf(instead, sizeof instead, " Device %u of %u, \"%s\", serves instead.", choice.mChosen + 1, count,
                      devices[choice.mChosen].mName);
    } else if (selection == EDeviceSelection::ByIndex) {
        std::snprintf(instead, sizeof instead, " A device chosen by its index is not replaced by another.");
    }
    for (uint32_t r = 0; r < choice.mRefusedCount; ++r) {
        const uint32_t d = refused[r];
        // Worked out again from the stored limits, since the choice keeps only the indices of the
        // refused devices.
        const DeviceLimitShortfall shortfall = find_device_limit_shortfall(devices[d].mLimits);
        // A refusal is an error only when it leaves the caller without a device; otherwise it is
        // information.
        QEL_LOG(served ? ELogLevel::Info : ELogLevel::Error, "Vulkan API",
                "Device %u of %u, \"%s\", is refused: its %s is %llu; the engine needs at least %llu.%s", d + 1, count,
                devices[d].mName, shortfall.mName, (unsigned long long)shortfall.mDevice,
                (unsigned long long)shortfall.mNeeded, instead);
    }
}

// The graphics family must offer both graphics and compute. The loop runs through all families, so
// a later match replaces an earlier one, and one family may fill both roles. A role without a
// match keeps the default of QueueFamilyChoice, and create_device compares the graphics family
// with kNoQueueFamily before making the device.
QueueFamilyChoice choose_queue_families(const VkQueueFamilyProperties* families, uint32_t count) {
    QueueFamilyChoice choice;
    constexpr VkQueueFlags kGraphicsCompute = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    for (uint32_t f = 0; f < count; ++f) {
        // The cap keeps the count within kQueuePriorities, whatever number of queues the driver
        // offers.
        uint32_t queues = families[f].queueCount < kMaxQueuesPerType ? families[f].queueCount : kMaxQueuesPerType;
        if ((families[f].queueFlags & kGraphicsCompute) == kGraphicsCompute) {
            choice.mGraphicsFamily = f;
            choice.mGraphicsCount = queues;
        }
        if ((families[f].queueFlags & kVkQueueVideoEncodeBit) != 0) {
            choice.mVideoFamily = f;
            choice.mVideoCount = queues;
        }
    }
    return choice;
}

// Encoding goes through the software session, so the driver's own video family plays no part here:
// the answer is one queue of the graphics family, or the default choice when there is no software
// session or no graphics family. create_device copies all three values to the record and sets or
// clears VideoEncode by mSoftware.
VideoQueueChoice choose_video_queue(const QueueFamilyChoice& queues, bool softwareAvailable) {
    if (!softwareAvailable || queues.mGraphicsFamily == kNoQueueFamily) return {};
    return {true, queues.mGraphicsFamily, 1};
}

// Turns the driver's extension list into the names to enable and the feature bits they grant. The
// required groups come first, because failing them ends the choice; the rest are independent of
// one another and may each be missing.
ExtensionChoice choose_device_extensions(const ExtensionChoiceInputs& in) {
    ExtensionChoice out;
    // Only noted, not added to the names: get_device_memory_usage asks the physical device, not
    // the logical one.
    out.mMemoryBudget = is_available(in, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    if (!take_group(in, kRequiredGroup, out) || (in.mWindowing && !take_group(in, kSwapChainGroup, out))) {
        // The required names may already be in the list when the swapchain group fails; resetting
        // the count drops them, so the caller gets no names and no feature bits.
        out.mCount = 0;
        out.mRequiredMissing = true;
        return out;
    }
    uint32_t features = 0;
    if (take_group(in, kRayTracingGroup, out)) {
        features |= uint32_t(EDeviceFeature::RayTracing);
        out.mComputeDerivatives = true;
    }
    // With a capture tool in the process the group is left out even where the driver has it, and
    // the device then reports no ExternalMemory.
    if (!in.mCaptureToolPresent && take_group(in, kExternalMemoryGroup, out)) {
        features |= uint32_t(EDeviceFeature::ExternalMemory);
    }
    // Follows the setting, not an extension of the device. load_debug_utils clears it again if the
    // functions cannot be loaded.
    if (in.mValidation) features |= uint32_t(EDeviceFeature::Validation);
    // Grants no feature bit; the flag only widens the message types of the messenger.
    out.mAddressBindingReport = take_group(in, kAddressBindingGroup, out);
    if (take_group(in, kVideoGroup, out)) features |= uint32_t(EDeviceFeature::VideoEncode);
    out.mFeatures = EDeviceFeature(features);
    return out;
}

// The numbers are PCI vendor ids, which Vulkan reports for hardware vendors. An id not listed
// becomes Other.
EGpuVendor vendor_from_id(uint32_t vendorId) {
    switch (vendorId) {
        case 0x8086: return EGpuVendor::Intel;
        case 0x1002: return EGpuVendor::AMD;
        case 0x10DE: return EGpuVendor::NVIDIA;
        default: return EGpuVendor::Other;
    }
}

// Inverse of vendor_from_id for the three named vendors; a new vendor has to be added to both.
// Other maps to 0xFFFF, which vendor_from_id turns back into Other.
uint32_t vendor_id(EGpuVendor vendor) {
    switch (vendor) {
        case EGpuVendor::Intel: return 0x8086;
        case EGpuVendor::AMD: return 0x1002;
        case EGpuVendor::NVIDIA: return 0x10DE;
        default: return 0xFFFF;
    }
}

VKAPI_ATTR VkBool32 VKAPI_CALL vulkan_debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                     VkDebugUtilsMessageTypeFlagsEXT,
                                                     const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    // Starts at Verbose and is raised by an exact match, as the driver passes one severity bit for
    // each message.
    ELogLevel level = ELogLevel::Verbose;
    if (severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT) level = ELogLevel::Info;
    if (severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) level = ELogLevel::Warning;
    if (severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) level = ELogLevel::Error;
    QEL_LOG(level, "VulkanDebugLayer", "Messenger: %s", data != nullptr && data->pMessage != nullptr ? data->pMessage : "");
    // VK_FALSE lets the Vulkan call that caused the message go on; VK_TRUE would ask the layer to
    // abort it.
    return VK_FALSE;
}

// ---- Operations ----

GraphicsDevice* create_device(EDeviceSelection selection, uint32_t index) {
    // The instance, the driver's physical devices and the logical device are made with no other
    // driver call of the module under way (gpu/device_churn.h); so is whatever a failure releases.
    DeviceChurn churn;
    // The record is made first, because every later failure hands it to release_device. If even
    // that allocation fails, there is nothing to release.
    Allocator* allocator = GraphicsAPI::get_allocator();
    GraphicsDevice* device = allocator_new<GraphicsDevice>(*allocator, *allocator);
    if (device == nullptr) return nullptr;

    // 1. Window system and instance.
    static const bool forkAware = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    (void)forkAware;
    if (!create_instance(*device)) {
        // Vulkan does not promise a null handle after a failed creation. Setting it here keeps
        // release_device from destroying an instance that was never made and from lowering
        // gLiveInstances.
        device->mInstance = VK_NULL_HANDLE;
        release_device(device);
        return nullptr;
    }
    // Counted only once the instance exists; from here on a forked child gets the exit handler,
    // and release_device takes the count back.
    gLiveInstances.fetch_add(1);

    // 2. Physical device, its queue families, features and properties.
    device->mPhysicalDevice = pick_physical_device(device->mInstance, selection, index);
    if (device->mPhysicalDevice == VK_NULL_HANDLE) {
        release_device(device);
        return nullptr;
    }
    VkPhysicalDeviceFeatures coreFeatures;
    VkPhysicalDeviceProperties properties;
    {
        ScratchScope scope;
        Allocator& temp = temp_allocator(scope);
        uint32_t familyCount = 0;
        // The first call gives the number of families, the second fills them in.
        vkGetPhysicalDeviceQueueFamilyProperties(device->mPhysicalDevice, &familyCount, nullptr);
        Vector<VkQueueFamilyProperties> families(temp, familyCount);
        vkGetPhysicalDeviceQueueFamilyProperties(device->mPhysicalDevice, &familyCount, families.data());
        // The family list is needed for the choice alone, so it lives in this inner scope and only
        // the chosen numbers go to the record.
        QueueFamilyChoice queues = choose_queue_families(families.data(), families.size());
        device->mGraphicsFamily = queues.mGraphicsFamily;
        device->mGraphicsQueueCount = queues.mGraphicsCount;
        const VideoQueueChoice video = choose_video_queue(queues, software_video_available());
        device->mSoftwareVideo = video.mSoftware;
        device->mVideoFamily = video.mFamily;
        device->mVideoQueueCount = video.mCount;
    }
    vkGetPhysicalDeviceFeatures(device->mPhysicalDevice, &coreFeatures);
    // The three records are linked properties2, driver, maintenance3, so that one query fills them
    // all. Each must be declared before the one that points at it.
    VkPhysicalDeviceMaintenance3Properties maintenance3{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES};
    VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES, &maintenance3};
    VkPhysicalDeviceProperties2 properties2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &driver};
    vkGetPhysicalDeviceProperties2(device->mPhysicalDevice, &properties2);
    // A copy of the plain properties for the steps further down; the chained records are read
    // directly.
    properties = properties2.properties;
    // llvmpipe compiles a program when a command first runs it, and compiling ahead depends on
    // knowing that.
    device->mCompilesAtFirstRun = driver.driverID == VK_DRIVER_ID_MESA_LLVMPIPE;
    device->mVendor = vendor_from_id(properties.vendorID);
    device->mCpuDevice = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    // Copied into the record, since `properties` ends with this function.
    device->mName.assign(properties.deviceName);
    // Meets every limit the engine relies on: a device below one is never picked.
    device->mDeviceLimits = device_limits_of(properties.limits);

    // 3. Extensions and feature bits.
    ExtensionChoice extensions;
    {
        ScratchScope scope;
        uint32_t count = 0;
        vkEnumerateDeviceExtensionProperties(device->mPhysicalDevice, nullptr, &count, nullptr);
        Vector<VkExtensionProperties> available(temp_allocator(scope), count);
        vkEnumerateDeviceExtensionProperties(device->mPhysicalDevice, nullptr, &count, available.data());
        // mWindowing was settled by create_instance: without a display the swapchain group is not
        // required, and a headless device is still accepted.
        extensions = choose_device_extensions(
            {available.data(), count, device->mWindowing, is_gpu_capture_tool_present(), validation_enabled()});
    }
    // Reported, but creation goes on with an empty extension list.
    if (extensions.mRequiredMissing) QEL_REPORT("Vulkan API: The minimum extensions not supported.");
    // Kept together with the core features so that create_helper_device can ask for the same
    // device again.
    device->mExtensions = extensions;
    device->mCoreFeatures = coreFeatures;
    device->mFeatures = extensions.mFeatures;
    device->mHasMemoryBudget = extensions.mMemoryBudget;
    // VideoEncode is the software session's, whatever the extensions (choose_video_queue).
    if (device->mSoftwareVideo) {
        device->mFeatures = device->mFeatures | EDeviceFeature::VideoEncode;
    } else {
        clear_bits(*device, EDeviceFeature::VideoEncode);
    }

    // 4. With validation, the messenger comes before the device so that device creation is
    // checked as well.
    DebugUtilsRecord& debugUtils = device->mDebugUtils;
    if (validation_enabled()) {
        debugUtils.mCreateMessenger =
            instance_proc<PFN_vkCreateDebugUtilsMessengerEXT>(device->mInstance, "vkCreateDebugUtilsMessengerEXT");
        debugUtils.mDestroyMessenger =
            instance_proc<PFN_vkDestroyDebugUtilsMessengerEXT>(device->mInstance, "vkDestroyDebugUtilsMessengerEXT");
        // Both functions are needed before a messenger is made, because one made without the
        // destroy function could not be released.
        if (debugUtils.mCreateMessenger != nullptr && debugUtils.mDestroyMessenger != nullptr) {
            VkDebugUtilsMessengerCreateInfoEXT info = messenger_info(extensions.mAddressBindingReport);
            if (!vk_check(debugUtils.mCreateMessenger(device->mInstance, &info, nullptr, &debugUtils.mMessenger),
                          "Vulkan API: Failed to create the debug utils messenger.")) {
                // Keeps release_device from destroying a messenger that was not made. The device
                // goes on without one.
                debugUtils.mMessenger = VK_NULL_HANDLE;
            }
        }
    }

    // 5. The logical device and its queues.
    if (device->mGraphicsFamily == kNoQueueFamily ||
        !create_logical_device(*device, extensions, coreFeatures)) {
        // create_logical_device reports its own failure, so this report covers just the case in
        // which it was not called.
        if (device->mGraphicsFamily == kNoQueueFamily) QEL_REPORT("Vulkan API: Failed to create the device.");
        // After a failed creation the handle cannot be relied on, and release_device destroys
        // whatever is not null.
        device->mDevice = VK_NULL_HANDLE;
        release_device(device);
        return nullptr;
    }
    const VkPipelineCacheCreateInfo cacheInfo{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    if (!vk_check(vkCreatePipelineCache(device->mDevice, &cacheInfo, host_allocator(), &device->mPipelineCache),
                  "Vulkan API: Failed to create the pipeline cache.")) {
        device->mPipelineCache = VK_NULL_HANDLE;  // creations go without one
    }
    // Fetched from the device itself, so calls go straight to it instead of through the loader's
    // dispatch.
    device->mQueueSubmit = device_proc<PFN_vkQueueSubmit>(device->mDevice, "vkQueueSubmit");
    device->mCmdPipelineBarrier2 = device_proc<PFN_vkCmdPipelineBarrier2>(device->mDevice, "vkCmdPipelineBarrier2");
    // A headless device did not enable the swapchain extension, so its present function is not
    // asked for.
    if (extension_listed(extensions, VK_KHR_SWAPCHAIN_EXTENSION_NAME)) {
        device->mQueuePresent = device_proc<PFN_vkQueuePresentKHR>(device->mDevice, "vkQueuePresentKHR");
    }
    // Sized before the loop, so that each queue is set up in the place where it will stay.
    device->mGraphicsQueues.resize(device->mGraphicsQueueCount);
    for (uint32_t i = 0; i < device->mGraphicsQueueCount; ++i) {
        init_command_queue(device->mGraphicsQueues[i], device, device->mGraphicsFamily, i);
    }
    device->mVideoQueues.resize(device->mVideoQueueCount);
    for (uint32_t i = 0; i < device->mVideoQueueCount; ++i) {
        // With the choice made by choose_video_queue this asks for index 0 of the graphics family,
        // the same family and index as graphics queue 0.
        init_command_queue(device->mVideoQueues[i], device, device->mVideoFamily, i);
    }
    // Nanoseconds per timestamp tick: with a period of 2.5, a difference of 1000 ticks is 2500 ns.
    device->mTimestampPeriod = properties.limits.timestampPeriod;
    // Initialised by position, so the order here must follow the fields of ComputeLimits. Of the
    // per-axis limits only the x value is kept. The last value comes from the maintenance3 record,
    // not from the plain limits.
    device->mComputeLimits = {properties.limits.minStorageBufferOffsetAlignment,
                              properties.limits.maxStorageBufferRange, properties.limits.maxComputeWorkGroupCount[0],
                              properties.limits.maxComputeSharedMemorySize,
                              properties.limits.maxComputeWorkGroupInvocations,
                              properties.limits.maxComputeWorkGroupSize[0],
                              properties.limits.maxUniformBufferRange,
                              maintenance3.maxMemoryAllocationSize};
    device->mRasterLimits = {properties.limits.subPixelPrecisionBits,
                             properties.limits.standardSampleLocations == VK_TRUE};

    // 6. Extension entry points, with substitutes for whatever is missing.
    device->mCmdSetPrimitiveTopology =
        device_proc<PFN_vkCmdSetPrimitiveTopologyEXT>(device->mDevice, "vkCmdSetPrimitiveTopologyEXT");
    device->mCmdSetPolygonMode = device_proc<PFN_vkCmdSetPolygonModeEXT>(device->mDevice, "vkCmdSetPolygonModeEXT");
    device->mCmdSetRasterizationSamples =
        device_proc<PFN_vkCmdSetRasterizationSamplesEXT>(device->mDevice, "vkCmdSetRasterizationSamplesEXT");
    // These four run last because they need the logical device and the final feature bits; from
    // here on bits are only cleared. load_debug_utils also depends on the messenger functions
    // fetched in step 4.
    load_ray_tracing(*device);
    load_external_memory(*device);
    load_debug_utils(*device);
    load_video(*device);
    return device;
}

VkDevice create_helper_device(const GraphicsDevice& like, VkQueue* queue) {
    DeviceChurn churn;
    // A temporary record that gives create_logical_device the fields it reads and takes what it
    // writes, so `like` stays untouched. Only the handle leaves this function, and the caller has
    // to destroy it.
    GraphicsDevice helper(*GraphicsAPI::get_allocator());
    helper.mPhysicalDevice = like.mPhysicalDevice;
    helper.mGraphicsFamily = like.mGraphicsFamily;
    // One graphics queue and no video queue set, so the device is made with a single queue
    // request.
    helper.mGraphicsQueueCount = 1;
    if (like.mGraphicsFamily == kNoQueueFamily ||
        !create_logical_device(helper, like.mExtensions, like.mCoreFeatures)) {
        // On failure `queue` is not written, so the caller must look at the returned handle first.
        return VK_NULL_HANDLE;
    }
    vkGetDeviceQueue(helper.mDevice, helper.mGraphicsFamily, 0, queue);
    return helper.mDevice;
}

void destroy_device(GraphicsDevice* device) {
    if (device == nullptr) return;
    // Comes first, while the device, its queues and its instance all exist: the pool's helper
    // threads use devices made from the same instance and have to be joined before that goes away.
    stop_compile_ahead(device);
    struct Counter {
        uint64_t mCount;
        const char* mKind;
    };
    // The counts are copied here, before the queues are released, and the report below prints
    // these copies.
    const Counter counters[] = {
        {device->mLiveBuffers.load(), "buffers"},
        {device->mLiveTextures.load(), "textures"},
        {device->mLiveSamplers.load(), "samplers"},
        {device->mLiveComputeShaders.load(), "compute shaders"},
        {device->mLiveGraphicsPipelines.load(), "graphics pipelines"},
        {device->mLiveRTPipelines.load(), "ray-tracing pipelines"},
        {device->mLiveAccelerationStructures.load(), "acceleration structures"},
        {device->mLiveBufferBytes.load(), "bytes of buffers"},
        {device->mLiveTextureBytes.load(), "bytes of textures"},
    };
    // Queues first: waiting for them idle ends the work that may still use the resources.
    for (CommandQueue& queue : device->mGraphicsQueues) release_command_queue(queue);
    for (CommandQueue& queue : device->mVideoQueues) release_command_queue(queue);
    // Emptied so that the same loops in release_device find nothing to release a second time.
    device->mGraphicsQueues.clear();
    device->mVideoQueues.clear();

    bool leaked = false;
    // The report and its details are written only if at least one count is nonzero; destruction
    // goes on either way.
    for (const Counter& c : counters) leaked = leaked || c.mCount != 0;
    if (leaked) {
        QEL_REPORT("Vulkan API: Vulkan Device has still active resources, memory leak detected.");
        for (const Counter& c : counters) {
            if (c.mCount != 0) QEL_LOG_ERROR("Vulkan API", "Still alive: %llu %s.", (unsigned long long)c.mCount, c.mKind);
        }
    }
    // Taken only now, after the queues have been waited for, so that other threads' driver calls
    // are held off just for the release itself.
    DeviceChurn churn;
    release_device(device);
}

EGpuVendor get_device_vendor(GraphicsDevice* device) { return device->mVendor; }

ComputeLimits get_compute_limits(GraphicsDevice* device) { return device->mComputeLimits; }

RasterLimits get_raster_limits(GraphicsDevice* device) {
    // A null device gives default limits; the compute counterpart above needs a real device.
    return device != nullptr ? device->mRasterLimits : RasterLimits{};
}

// A null device counts as not being a CPU device, so this can be asked before one exists.
bool is_cpu_device(GraphicsDevice* device) { return device != nullptr && device->mCpuDevice; }

const char* get_device_name(GraphicsDevice* device) { return device->mName.c_str(); }

VkDevice get_native_device(GraphicsDevice* device) { return device->mDevice; }

// These counts were fixed at creation and equal the sizes of the queue lists. A type that is
// neither of the two gives 0.
uint32_t get_queue_count(GraphicsDevice* device, EQueueType type) {
    switch (type) {
        case EQueueType::Graphics: return device->mGraphicsQueueCount;
        case EQueueType::VideoEncode: return device->mVideoQueueCount;
    }
    return 0;
}

// True only if every feature in the mask is there. The bits are those left after the loaders ran,
// so a true answer also covers the entry points they check.
bool has_device_features(GraphicsDevice* device, EDeviceFeature mask) { return has_bits(device->mFeatures, mask); }

// For operations that cannot go on without the feature: it reports the operation's name on
// failure, and the caller only has to stop. A null device fails the same way instead of being
// read.
bool require_ray_tracing(GraphicsDevice* device, const char* operation) {
    if (device != nullptr && has_bits(device->mFeatures, EDeviceFeature::RayTracing)) return true;
    QEL_REPORT("Vulkan API: %s needs a device with ray tracing.", operation);
    return false;
}

uint64_t get_device_memory_usage(GraphicsDevice* device) {
    // Without the extension the driver does not fill in the budget record, so the answer is 0; a
    // caller cannot tell that from no usage.
    if (!device->mHasMemoryBudget) return 0;
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
    VkPhysicalDeviceMemoryProperties2 memory{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2, &budget};
    vkGetPhysicalDeviceMemoryProperties2(device->mPhysicalDevice, &memory);
    uint64_t usage = 0;
    for (uint32_t h = 0; h < memory.memoryProperties.memoryHeapCount; ++h) {
        if ((memory.memoryProperties.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0) {
            // heapUsage has one entry per heap, in the order of memoryHeaps. Only device-local
            // heaps count: with usages of 1 and 3 GiB on two such heaps and 2 GiB on a host heap,
            // the result is 4 GiB.
            usage += budget.heapUsage[h];
        }
    }
    return usage;
}

// Reads the live-bytes counter on the device record, the same one destroy_device checks for leaks,
// not the driver's view given by get_device_memory_usage.
uint64_t get_allocated_buffer_memory(GraphicsDevice* device) { return device->mLiveBufferBytes.load(); }

uint64_t get_allocated_texture_memory(GraphicsDevice* device) { return device->mLiveTextureBytes.load(); }

// ---- Helpers ----

uint32_t packed_image_size(uint32_t width, uint32_t height, VkFormat format) {
    // The upload paths know these formats only; the others have no tightly packed upload.
    bool known = true;
    // Lists the formats to refuse; others still have to have a nonzero size for a 1x1 image before
    // they are accepted below.
    switch (format) {
        case VK_FORMAT_B8G8R8A8_UNORM:
        case VK_FORMAT_B8G8R8A8_SRGB:
        case VK_FORMAT_R8G8B8_UNORM:
        case VK_FORMAT_R8G8B8_SNORM:
        case VK_FORMAT_R8G8B8_UINT:
        case VK_FORMAT_R8G8B8_SINT:
        case VK_FORMAT_R64_UINT:
        case VK_FORMAT_R64_SINT:
        case VK_FORMAT_R64_SFLOAT:
        case VK_FORMAT_B10G11R11_UFLOAT_PACK32:
        case VK_FORMAT_D32_SFLOAT:
        case VK_FORMAT_D24_UNORM_S8_UINT:
        case VK_FORMAT_D32_SFLOAT_S8_UINT: known = false; break;
        default: break;
    }
    // 32-bit arithmetic, as the upload offsets built from it.
    if (known && level_bytes(1, 1, format) != 0) return uint32_t(level_bytes(width, height, format));
    QEL_REPORT("Vulkan API: Missing required format, support it.");
    // 0 marks an unsupported format, so a caller should test for it before it allocates or
    // advances an offset.
    return 0;
}

// Asked while the device's extensions are chosen, so a tool that enters the process after that
// does not change the device.
bool is_gpu_capture_tool_present() {
    // RenderDoc counts when its library is already in the process; loading it here would start it.
    void* renderdoc = dlopen("librenderdoc.so", RTLD_NOW | RTLD_NOLOAD);
    if (renderdoc == nullptr) return false;
    dlclose(renderdoc);  // balances the reference RTLD_NOLOAD took
    return true;
}

}  // namespace vk_backend
}  // namespace qel
