// RawVulkan: what an engine-less program writes to reach the same device: instance and device
// with the extensions and features the engine asks for on lavapipe, one command buffer with a
// fence, buffers and memory. The GPU benchmarks measure the engine against it.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstdlib>

namespace qel::bench {

// Brings up a Vulkan device by hand and gives a caller one command buffer, one fence and simple
// memory helpers, with failed setup calls ending the process through check(). The order matters:
// open_device() fills the handles that the rest depends on, open_recording() adds the pool,
// command buffer and fence, and then begin() and submit_and_wait() bracket each piece of GPU work.
// Since each submission is waited for before the next recording, one command buffer and one fence
// are enough. Teardown runs the other way, close_recording() before close_device().
inline void check(VkResult result) {
    if (result != VK_SUCCESS) std::abort();
}

// VK_KHR_acceleration_structure depends on VK_KHR_deferred_host_operations, so those two must stay
// together in the list.
inline const char* const kDeviceExtensions[] = {
    "VK_KHR_synchronization2",        "VK_EXT_extended_dynamic_state", "VK_EXT_extended_dynamic_state3",
    "VK_KHR_acceleration_structure",  "VK_KHR_ray_query",              "VK_KHR_ray_tracing_pipeline",
    "VK_EXT_descriptor_indexing",     "VK_KHR_compute_shader_derivatives", "VK_KHR_deferred_host_operations",
    "VK_KHR_external_memory",         "VK_KHR_external_memory_fd",
};

// Holds plain handles and has no destructor, so nothing is released unless the close functions are
// called, and a copy refers to the same Vulkan objects.
struct RawVulkan {
    VkInstance mInstance = VK_NULL_HANDLE;
    VkPhysicalDevice mPhysical = VK_NULL_HANDLE;
    VkDevice mDevice = VK_NULL_HANDLE;
    VkQueue mQueue = VK_NULL_HANDLE;
    VkCommandPool mPool = VK_NULL_HANDLE;
    VkCommandBuffer mCmd = VK_NULL_HANDLE;
    // Unsignalled whenever no submission is in flight: it is created that way, and whoever submits
    // with it must wait for it and reset it before the next submission.
    VkFence mFence = VK_NULL_HANDLE;

    // Instance and device with the extensions and features the engine asks for on lavapipe. With
    // the window system's instance extensions (as GLFW lists them) the device presents too.
    void open_device(const char* const* windowExtensions = nullptr, uint32_t windowExtensionCount = 0) {
        // Slot 0 is the debug extension, which leaves seven slots for the window system's names;
        // two such names give a count of 3.
        const char* instanceExtensions[8] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
        uint32_t instanceExtensionCount = 1;
        for (uint32_t i = 0; i < windowExtensionCount && instanceExtensionCount < 8; ++i)
            instanceExtensions[instanceExtensionCount++] = windowExtensions[i];
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        // Version 1.3 is needed for the Vulkan 1.3 feature structure chained below and for core
        // entry points such as vkCmdPipelineBarrier2.
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        instanceInfo.pApplicationInfo = &app;
        instanceInfo.enabledExtensionCount = instanceExtensionCount;
        instanceInfo.ppEnabledExtensionNames = instanceExtensions;
        check(vkCreateInstance(&instanceInfo, nullptr, &mInstance));
        // With count at 1 the call writes only the first device the loader lists. On a machine
        // with several devices it returns VK_INCOMPLETE, which check() would turn into an abort.
        uint32_t count = 1;
        vkEnumeratePhysicalDevices(mInstance, &count, &mPhysical);

        VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        // Fills in the core features the device supports, and the same structure is later handed
        // to device creation, so all of those get enabled.
        vkGetPhysicalDeviceFeatures(mPhysical, &features.features);
        // From here each feature structure points to the one before it through pNext, so the last
        // one, rtp, is the head of the whole chain. A structure left out of the links would have
        // its features silently not requested. These flags are set without asking the device
        // first, so one that lacks any of them fails in vkCreateDevice and the process aborts.
        VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
        v12.shaderFloat16 = v12.shaderInt8 = v12.descriptorIndexing = VK_TRUE;
        v12.shaderSampledImageArrayNonUniformIndexing = v12.descriptorBindingPartiallyBound = VK_TRUE;
        v12.descriptorBindingVariableDescriptorCount = v12.runtimeDescriptorArray = VK_TRUE;
        v12.scalarBlockLayout = v12.separateDepthStencilLayouts = v12.bufferDeviceAddress = VK_TRUE;
        v12.vulkanMemoryModel = v12.vulkanMemoryModelDeviceScope = v12.samplerMirrorClampToEdge = VK_TRUE;
        VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES, &v12};
        v13.shaderDemoteToHelperInvocation = v13.synchronization2 = v13.dynamicRendering = VK_TRUE;
        VkPhysicalDeviceExtendedDynamicStateFeaturesEXT eds{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT, &v13};
        eds.extendedDynamicState = VK_TRUE;
        VkPhysicalDeviceExtendedDynamicState3FeaturesEXT eds3{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT, &eds};
        eds3.extendedDynamicState3PolygonMode = eds3.extendedDynamicState3RasterizationSamples = VK_TRUE;
        VkPhysicalDevice16BitStorageFeatures storage16{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES, &eds3};
        storage16.storageBuffer16BitAccess = storage16.uniformAndStorageBuffer16BitAccess = VK_TRUE;
        VkPhysicalDeviceComputeShaderDerivativesFeaturesNV derivatives{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_NV, &storage16};
        derivatives.computeDerivativeGroupQuads = VK_TRUE;
        VkPhysicalDeviceAccelerationStructureFeaturesKHR as{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR, &derivatives};
        as.accelerationStructure = VK_TRUE;
        VkPhysicalDeviceRayQueryFeaturesKHR rq{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR, &as};
        rq.rayQuery = VK_TRUE;
        VkPhysicalDeviceRayTracingPipelineFeaturesKHR rtp{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_FEATURES_KHR, &rq};
        rtp.rayTracingPipeline = VK_TRUE;
        features.pNext = &rtp;

        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        // Family 0 has to support the graphics, compute and, with a window, present work given to
        // it. The command pool must use the same family, and open_recording() gets that by leaving
        // the index at zero.
        queueInfo.queueFamilyIndex = 0;
        queueInfo.queueCount = 1;
        queueInfo.pQueuePriorities = &priority;
        // The features travel through pNext, so pEnabledFeatures has to stay null; Vulkan does not
        // allow both at once.
        VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &features};
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queueInfo;
        constexpr uint32_t kCount = sizeof(kDeviceExtensions) / sizeof(kDeviceExtensions[0]);
        // One slot more than the shared list, for the swap-chain extension. The list has 11 names,
        // so 11 are enabled without window extensions and 12 with them; the last slot is filled
        // either way but counted only when presenting.
        const char* deviceExtensions[kCount + 1];
        for (uint32_t i = 0; i < kCount; ++i) deviceExtensions[i] = kDeviceExtensions[i];
        deviceExtensions[kCount] = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
        deviceInfo.enabledExtensionCount = windowExtensionCount != 0 ? kCount + 1 : kCount;
        deviceInfo.ppEnabledExtensionNames = deviceExtensions;
        check(vkCreateDevice(mPhysical, &deviceInfo, nullptr, &mDevice));
        vkGetDeviceQueue(mDevice, 0, 0, &mQueue);
    }

    // Anything created from the device, including the recording objects and buffers, must be
    // destroyed before this, and a surface before the instance goes.
    void close_device() {
        vkDestroyDevice(mDevice, nullptr);
        vkDestroyInstance(mInstance, nullptr);
    }

    void open_recording() {
        VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // Without this flag the single command buffer could not be reset on its own, which begin()
        // does for each recording.
        poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        check(vkCreateCommandPool(mDevice, &poolInfo, nullptr, &mPool));
        VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        allocate.commandPool = mPool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        check(vkAllocateCommandBuffers(mDevice, &allocate, &mCmd));
        VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        check(vkCreateFence(mDevice, &fenceInfo, nullptr, &mFence));
    }

    // Destroying the pool also frees mCmd, so it has no call of its own. No submission may still
    // be running.
    void close_recording() {
        vkDestroyFence(mDevice, mFence, nullptr);
        vkDestroyCommandPool(mDevice, mPool, nullptr);
    }

    // Discards whatever was recorded before, so the previous submission must have finished, which
    // submit_and_wait() ensures.
    void begin() {
        vkResetCommandBuffer(mCmd, 0);
        VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        vkBeginCommandBuffer(mCmd, &info);
    }

    // Ends the recording opened by begin() and blocks with no timeout until the GPU has finished
    // it. On return the results are complete and both the command buffer and the fence can be used
    // again.
    void submit_and_wait() {
        vkEndCommandBuffer(mCmd);
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &mCmd;
        check(vkQueueSubmit(mQueue, 1, &submit, mFence));
        check(vkWaitForFences(mDevice, 1, &mFence, VK_TRUE, UINT64_MAX));
        vkResetFences(mDevice, 1, &mFence);
    }

    // A buffer together with the allocation made just for it; give both back with release().
    struct Buffer {
        VkBuffer mBuffer;
        VkDeviceMemory mMemory;
    };
    // Creates the buffer first because its size, alignment and allowed memory types are known only
    // from the requirements query. The memory belongs to this buffer alone, so it is bound at
    // offset 0.
    Buffer buffer(uint64_t size, VkBufferUsageFlags usage, VkMemoryPropertyFlags properties) {
        Buffer b{};
        VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        info.size = size;
        info.usage = usage;
        check(vkCreateBuffer(mDevice, &info, nullptr, &b.mBuffer));
        VkMemoryRequirements requirements;
        vkGetBufferMemoryRequirements(mDevice, b.mBuffer, &requirements);
        b.mMemory = allocate(requirements, properties);
        check(vkBindBufferMemory(mDevice, b.mBuffer, b.mMemory, 0));
        return b;
    }
    // The GPU must be done with the buffer. The handles in b keep their old values afterwards, so
    // b must not be used or released again.
    void release(Buffer& b) {
        vkFreeMemory(mDevice, b.mMemory, nullptr);
        vkDestroyBuffer(mDevice, b.mBuffer, nullptr);
    }

    // Takes the first memory type that the resource allows and that has all the requested
    // properties; extra properties do not rule a type out. With memoryTypeBits 0b110, type 0 is
    // passed over and type 1 is taken if its flags cover the request, otherwise type 2 is tried.
    // The size comes from the requirements, which can exceed what the resource was created with.
    // The caller frees the result.
    VkDeviceMemory allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags properties) {
        VkPhysicalDeviceMemoryProperties memory;
        vkGetPhysicalDeviceMemoryProperties(mPhysical, &memory);
        uint32_t type = 0;
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            if ((requirements.memoryTypeBits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & properties) == properties) {
                type = i;
                break;
            }
        }
        VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        info.allocationSize = requirements.size;
        info.memoryTypeIndex = type;
        VkDeviceMemory result;
        check(vkAllocateMemory(mDevice, &info, nullptr, &result));
        return result;
    }
};

}  // namespace qel::bench
