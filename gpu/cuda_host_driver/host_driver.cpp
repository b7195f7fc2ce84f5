// The host-memory CUDA driver: the 21 driver entry points the engine uses, implemented over host
// memory for machines without an NVIDIA driver.
//
// Model: one device (ordinal 0) with one primary context. Device pointers are host addresses.
// The driver keeps a table of every range it handed out (cuMemAlloc blocks and mapped buffers of
// imported memory) and checks each device-side range of a copy against it: a range that does not
// lie inside one live entry is CUDA_ERROR_INVALID_VALUE and nothing is written. Streams complete
// at once. Context-scoped calls need a current context, as the real driver does, so a caller that
// forgets to push one fails here too.
//
// External memory: an opaque fd exported by Vulkan is imported into a Vulkan device of the
// driver's own (same Vulkan driver, created on the first import and destroyed when the primary
// context is released for the last time with no import left) and that memory is mapped; the
// fd's private layout is never read. On a successful import the driver owns the caller's fd and
// closes it when the import is destroyed; on a failed import the fd stays the caller's. Vulkan is
// given a duplicate, because some implementations close the fd even when the import fails.
//
// Fork: a forked child gets a copy of the tables, but the driver's Vulkan device and the memory
// imported into it are the parent's, and the Vulkan driver's threads run in the parent only. The
// child keeps the table (its copies of the ranges are readable memory) and forgets the parent's
// Vulkan objects: it never maps, frees or destroys them (an import of the parent's is only
// dropped from the table), and a first import of its own makes its own device. A child that
// inherited live Vulkan objects ends without the process's exit handlers (which include the
// Vulkan driver's: they would join the parent's threads), once its stdio is flushed.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/cuda_driver_api.h"
#include "gpu/cuda_host_driver/host_driver_test_api.h"

#define QEL_DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

struct CuOpaqueContext {
    uint32_t retains = 0;
};

struct CuOpaqueExternalMemory {
    VkDeviceMemory memory = VK_NULL_HANDLE;  // null for an import of the parent process's
    uint64_t size = 0;
    int ownedFd = -1;
    uint8_t* mapped = nullptr;  // host address of the whole import, mapped on first use
};

namespace {

constexpr size_t kAllocationAlignment = 256;
constexpr CUuuid kDeviceUuid = {{'q', 'e', 'l', '-', 'h', 'o', 's', 't', '-', 'c', 'u', 'd', 'a', '-', '0', '0'}};

enum class RangeKind : uint8_t { Allocation, Mapping };

// One device-side range handed out by the driver. A mapping whose import was destroyed stays in
// the table as orphaned until cuMemFree releases it (the real driver also wants mapped buffers
// freed), but it no longer takes part in copies.
struct Range {
    uintptr_t base;
    uint64_t size;
    RangeKind kind;
    bool orphaned;
    CuOpaqueExternalMemory* owner;
};

// The driver's own Vulkan device for imports.
struct VulkanState {
    enum class EStatus { Untried, Ready, Failed } status = EStatus::Untried;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    uint32_t memoryType = 0;
};

std::mutex gMutex;  // guards everything below except the thread's context stack
std::atomic<bool> gInitialised{true};
CuOpaqueContext gPrimaryContext;
std::vector<Range> gRanges;
std::vector<CuOpaqueExternalMemory*> gImports;
VulkanState gVulkan;
std::atomic<uint32_t> gVulkanErrors{0};

std::atomic<bool> gFailPending{false};
std::vector<std::pair<std::string, CUresult>> gFailOnce;

thread_local std::vector<CUcontext> tContextStack;

// A failure injected for this entry point, or CUDA_SUCCESS.
CUresult take_injected_failure(const char* entry_point) {
    if (!gFailPending.load(std::memory_order_acquire)) return CUDA_SUCCESS;
    std::lock_guard<std::mutex> lock(gMutex);
    for (size_t i = 0; i < gFailOnce.size(); ++i) {
        if (gFailOnce[i].first == entry_point) {
            CUresult result = gFailOnce[i].second;
            gFailOnce.erase(gFailOnce.begin() + long(i));
            gFailPending.store(!gFailOnce.empty(), std::memory_order_release);
            return result;
        }
    }
    return CUDA_SUCCESS;
}

void lock_for_fork() { gMutex.lock(); }
void unlock_after_fork() { gMutex.unlock(); }

// Ends a forked child that inherited the parent's Vulkan objects: see the header comment.
void end_without_exit_handlers(int status, void*) {
    std::fflush(nullptr);
    _exit(status);
}

// The child's side of a fork. The parent's lock was held over the fork, so the tables are whole.
void forget_parent_vulkan() {
    gMutex.unlock();
    if (gVulkan.status == VulkanState::EStatus::Untried) return;
    const bool live = gVulkan.instance != VK_NULL_HANDLE;
    for (CuOpaqueExternalMemory* ext : gImports) ext->memory = VK_NULL_HANDLE;
    gVulkan = VulkanState{};
    if (live) on_exit(end_without_exit_handlers, nullptr);
}

// Common prologue: an injected failure first, then the initialisation state.
CUresult enter(const char* entry_point) {
    // Once, before the driver holds anything a fork must keep whole.
    static const bool forkAware = pthread_atfork(lock_for_fork, unlock_after_fork, forget_parent_vulkan) == 0;
    (void)forkAware;
    if (CUresult injected = take_injected_failure(entry_point)) return injected;
    return gInitialised.load(std::memory_order_acquire) ? CUDA_SUCCESS : CUDA_ERROR_NOT_INITIALIZED;
}

bool has_current_context() {
    // The context may have been released while it was still current: then it no longer counts.
    if (tContextStack.empty()) return false;
    std::lock_guard<std::mutex> lock(gMutex);
    return gPrimaryContext.retains > 0;
}

// The live, usable entry that holds [ptr, ptr + bytes), or null. Call with gMutex held.
const Range* find_range(uintptr_t ptr, uint64_t bytes) {
    for (const Range& r : gRanges) {
        if (r.orphaned || ptr < r.base) continue;
        uint64_t start = ptr - r.base;
        if (start < r.size && bytes <= r.size - start) return &r;
    }
    return nullptr;
}

bool known_import(CuOpaqueExternalMemory* ext) {
    return std::find(gImports.begin(), gImports.end(), ext) != gImports.end();
}

VKAPI_ATTR VkBool32 VKAPI_CALL count_vulkan_errors(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                   VkDebugUtilsMessageTypeFlagsEXT,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        gVulkanErrors.fetch_add(1);
        std::fprintf(stderr, "host CUDA driver, Vulkan error: %s\n", data->pMessage ? data->pMessage : "");
    }
    return VK_FALSE;
}

bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
    for (const auto& e : list)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

// Creates the driver's Vulkan device on first use. Call with gMutex held.
bool ensure_vulkan() {
    VulkanState& vk = gVulkan;
    if (vk.status != VulkanState::EStatus::Untried) return vk.status == VulkanState::EStatus::Ready;
    vk.status = VulkanState::EStatus::Failed;

    uint32_t count = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> instanceExtensions(count);
    vkEnumerateInstanceExtensionProperties(nullptr, &count, instanceExtensions.data());
    const bool debugUtils = has_extension(instanceExtensions, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    const char* debugUtilsName = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "qel host CUDA driver";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo instanceInfo{};
    instanceInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instanceInfo.pApplicationInfo = &app;
    instanceInfo.enabledExtensionCount = debugUtils ? 1u : 0u;
    instanceInfo.ppEnabledExtensionNames = &debugUtilsName;
    // The device only imports and maps memory, never runs work: the engine has the CPU driver start
    // no worker threads for it around the import that makes it (a rasteriser thread a core
    // otherwise, and their memory). The driver changes no environment variable itself: other
    // threads read the environment meanwhile.
    if (vkCreateInstance(&instanceInfo, nullptr, &vk.instance) != VK_SUCCESS) return false;

    if (debugUtils) {
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(vk.instance, "vkCreateDebugUtilsMessengerEXT"));
        VkDebugUtilsMessengerCreateInfoEXT messengerInfo{};
        messengerInfo.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        messengerInfo.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        messengerInfo.messageType =
            VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
        messengerInfo.pfnUserCallback = count_vulkan_errors;
        if (create) create(vk.instance, &messengerInfo, nullptr, &vk.messenger);
    }

    // The first device that can import opaque fds and has host-visible, coherent memory.
    count = 0;
    vkEnumeratePhysicalDevices(vk.instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(vk.instance, &count, devices.data());
    constexpr VkMemoryPropertyFlags kHostMemory =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (VkPhysicalDevice physical : devices) {
        uint32_t extCount = 0;
        vkEnumerateDeviceExtensionProperties(physical, nullptr, &extCount, nullptr);
        std::vector<VkExtensionProperties> extensions(extCount);
        vkEnumerateDeviceExtensionProperties(physical, nullptr, &extCount, extensions.data());
        if (!has_extension(extensions, VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME)) continue;
        VkPhysicalDeviceMemoryProperties memory;
        vkGetPhysicalDeviceMemoryProperties(physical, &memory);
        for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
            if ((memory.memoryTypes[i].propertyFlags & kHostMemory) == kHostMemory) {
                vk.physical = physical;
                vk.memoryType = i;
                break;
            }
        }
        if (vk.physical != VK_NULL_HANDLE) break;
    }
    if (vk.physical == VK_NULL_HANDLE) return false;

    // Vulkan wants one queue; the driver never submits to it.
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{};
    queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queueInfo.queueFamilyIndex = 0;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    const char* deviceExtensions[] = {VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME};
    VkDeviceCreateInfo deviceInfo{};
    deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    deviceInfo.enabledExtensionCount = 1;
    deviceInfo.ppEnabledExtensionNames = deviceExtensions;
    if (vkCreateDevice(vk.physical, &deviceInfo, nullptr, &vk.device) != VK_SUCCESS) return false;

    vk.status = VulkanState::EStatus::Ready;
    return true;
}

// Destroys the driver's Vulkan device once nothing uses it: when the primary context is released
// for the last time and no import is left, as the real driver tears down a context's resources.
// Call with gMutex held.
void release_vulkan_when_idle() {
    VulkanState& vk = gVulkan;
    const bool ownImports = std::any_of(gImports.begin(), gImports.end(),
                                        [](const CuOpaqueExternalMemory* e) { return e->memory != VK_NULL_HANDLE; });
    if (gPrimaryContext.retains != 0 || ownImports || vk.status == VulkanState::EStatus::Untried) return;
    if (vk.device != VK_NULL_HANDLE) vkDestroyDevice(vk.device, nullptr);
    if (vk.messenger != VK_NULL_HANDLE) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(vk.instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy) destroy(vk.instance, vk.messenger, nullptr);
    }
    if (vk.instance != VK_NULL_HANDLE) vkDestroyInstance(vk.instance, nullptr);
    vk = VulkanState{};
}

bool same_file(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Copy between two ranges, at least one of them device-side (checked against the table).
CUresult checked_copy(void* dst, bool dstDevice, const void* src, bool srcDevice, size_t bytes) {
    if (bytes == 0) return CUDA_SUCCESS;
    if (dst == nullptr || src == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (!has_current_context()) return CUDA_ERROR_INVALID_CONTEXT;
    // The lock stays held during the copy so that no concurrent free can pull the range away.
    std::lock_guard<std::mutex> lock(gMutex);
    if (dstDevice && !find_range(uintptr_t(dst), bytes)) return CUDA_ERROR_INVALID_VALUE;
    if (srcDevice && !find_range(uintptr_t(src), bytes)) return CUDA_ERROR_INVALID_VALUE;
    std::memmove(dst, src, bytes);
    return CUDA_SUCCESS;
}

}  // namespace

// ---- Initialisation, errors, devices and contexts ----

QEL_DRIVER_EXPORT CUresult cuInit(unsigned int flags) {
    if (CUresult injected = take_injected_failure("cuInit")) return injected;
    if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
    gInitialised.store(true, std::memory_order_release);
    return CUDA_SUCCESS;
}

QEL_DRIVER_EXPORT CUresult cuGetErrorString(CUresult error, const char** text) {
    if (CUresult injected = take_injected_failure("cuGetErrorString")) return injected;
    if (text == nullptr) return CUDA_ERROR_INVALID_VALUE;
    switch (error) {
        case CUDA_SUCCESS: *text = "no error"; break;
        case CUDA_ERROR_INVALID_VALUE: *text = "invalid argument"; break;
        case CUDA_ERROR_OUT_OF_MEMORY: *text = "out of memory"; break;
        case CUDA_ERROR_NOT_INITIALIZED: *text = "initialization error"; break;
        case CUDA_ERROR_DEINITIALIZED: *text = "driver shutting down"; break;
        case CUDA_ERROR_NO_DEVICE: *text = "no CUDA-capable device is detected"; break;
        case CUDA_ERROR_INVALID_DEVICE: *text = "invalid device ordinal"; break;
        case CUDA_ERROR_INVALID_CONTEXT: *text = "invalid device context"; break;
        case CUDA_ERROR_OPERATING_SYSTEM: *text = "OS call failed or operation not supported on this OS"; break;
        case CUDA_ERROR_INVALID_HANDLE: *text = "invalid resource handle"; break;
        case CUDA_ERROR_NOT_SUPPORTED: *text = "operation not supported"; break;
        case CUDA_ERROR_UNKNOWN: *text = "unknown error"; break;
        default: *text = nullptr; return CUDA_ERROR_INVALID_VALUE;
    }
    return CUDA_SUCCESS;
}

QEL_DRIVER_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
    if (CUresult r = enter("cuDeviceGet")) return r;
    if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (ordinal != 0) return CUDA_ERROR_INVALID_DEVICE;
    *device = 0;
    return CUDA_SUCCESS;
}

QEL_DRIVER_EXPORT CUresult cuDeviceGetCount(int* count) {
    if (CUresult r = enter("cuDeviceGetCount")) return r;
    if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
    *count = 1;
    return CUDA_SUCCESS;
}

QEL_DRIVER_EXPORT CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice device) {
    if (CUresult r = enter("cuDeviceGetUuid")) return r;
    if (uuid == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (device != 0) return CUDA_ERROR_INVALID_DEVICE;
    *uuid = kDeviceUuid;
    return CUDA_SUCCESS;
}

QEL_DRIVER_EXPORT CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
    if (CUresult r = enter("cuDevicePrimaryCtxRetain")) return r;
    if (context == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (device != 0) return CUDA_ERROR_INVALID_DEVICE;
    std::lock_guard<std::mutex> lock(gMutex);
    ++gPrimaryContext.retains;
    *context = &gPrimaryContext;
    return CUDA_SUCCESS;
}

QEL_DRIVER_EXPORT CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) {
    if (CUresult r = enter("cuDevicePrimaryCtxRelease_v2")) return r;
    if (device != 0) return CUDA_ERROR_INVALID_DEVICE;
    std::lock_guard<std::mutex> lock(gMutex);
    if (gPrimaryContext.retains == 0) return CUDA_ERROR_INVALID_CONTEXT;
    --gPrimaryContext.retains;
    release_vulkan_when_idle();
    return CUDA_SUCCESS;
}

QEL_DRIVER_EXPORT CUresult cuCtxPushCurrent_v2(CUcontext context) {
    if (CUresult r = enter("cuCtxPushCurrent_v2")) return r;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (context != &gPrimaryContext || gPrimaryContext.retains == 0) return CUDA_ERROR_INVALID_CONTEXT;
    }
    tContextStack.push_back(context);
    return CUDA_SUCCESS;
}

QEL_DRIVER_EXPORT CUresult cuCtxPopCurrent_v2(CUcontext* context) {
    if (CUresult r = enter("cuCtxPopCurrent_v2")) return r;
    if (tContextStack.empty()) return CUDA_ERROR_INVALID_CONTEXT;
    if (context != nullptr) *context = tContextStack.back();
    tContextStack.pop_back();
    return CUDA_SUCCESS;
}

QEL_DRIVER_EXPORT CUresult cuCtxSynchronize(void) {
    if (CUresult r = enter("cuCtxSynchronize")) return r;
    return has_current_context() ? CUDA_SUCCESS : CUDA_ERROR_INVALID_CONTEXT;
}

QEL_DRIVER_EXPORT CUresult cuStreamSynchronize(CUstream) {
    if (CUresult r = enter("cuStreamSynchronize")) return r;
    // Every copy completed when it was made.
    return has_current_context() ? CUDA_SUCCESS : CUDA_ERROR_INVALID_CONTEXT;
}

// ---- Allocations and copies ----

QEL_DRIVER_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytes) {
    if (CUresult r = enter("cuMemAlloc_v2")) return r;
    if (dptr == nullptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
    if (!has_current_context()) return CUDA_ERROR_INVALID_CONTEXT;
    void* block = nullptr;
    if (posix_memalign(&block, kAllocationAlignment, bytes) != 0) return CUDA_ERROR_OUT_OF_MEMORY;
    std::lock_guard<std::mutex> lock(gMutex);
    gRanges.push_back({uintptr_t(block), bytes, RangeKind::Allocation, false, nullptr});
    *dptr = CUdeviceptr(uintptr_t(block));
    return CUDA_SUCCESS;
}

QEL_DRIVER_EXPORT CUresult cuMemFree_v2(CUdeviceptr dptr) {
    if (CUresult r = enter("cuMemFree_v2")) return r;
    if (!has_current_context()) return CUDA_ERROR_INVALID_CONTEXT;
    std::lock_guard<std::mutex> lock(gMutex);
    // Only the start of an allocation or of a mapped buffer can be freed.
    for (size_t i = 0; i < gRanges.size(); ++i) {
        if (gRanges[i].base != uintptr_t(dptr)) continue;
        if (gRanges[i].kind == RangeKind::Allocation) std::free(reinterpret_cast<void*>(gRanges[i].base));
        gRanges.erase(gRanges.begin() + long(i));
        return CUDA_SUCCESS;
    }
    return CUDA_ERROR_INVALID_VALUE;
}

QEL_DRIVER_EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr dst, const void* src, size_t bytes) {
    if (CUresult r = enter("cuMemcpyHtoD_v2")) return r;
    return checked_copy(reinterpret_cast<void*>(uintptr_t(dst)), true, src, false, bytes);
}

QEL_DRIVER_EXPORT CUresult cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, size_t bytes) {
    if (CUresult r = enter("cuMemcpyDtoH_v2")) return r;
    return checked_copy(dst, false, reinterpret_cast<const void*>(uintptr_t(src)), true, bytes);
}

QEL_DRIVER_EXPORT CUresult cuMemcpyDtoD_v2(CUdeviceptr dst, CUdeviceptr src, size_t bytes) {
    if (CUresult r = enter("cuMemcpyDtoD_v2")) return r;
    return checked_copy(reinterpret_cast<void*>(uintptr_t(dst)), true, reinterpret_cast<const void*>(uintptr_t(src)),
                        true, bytes);
}

QEL_DRIVER_EXPORT CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr dst, CUdeviceptr src, size_t bytes, CUstream) {
    if (CUresult r = enter("cuMemcpyDtoDAsync_v2")) return r;
    return checked_copy(reinterpret_cast<void*>(uintptr_t(dst)), true, reinterpret_cast<const void*>(uintptr_t(src)),
                        true, bytes);
}

QEL_DRIVER_EXPORT CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr) {
    if (CUresult r = enter("cuPointerGetAttribute")) return r;
    if (data == nullptr || attribute != CU_POINTER_ATTRIBUTE_CONTEXT) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(gMutex);
    if (!find_range(uintptr_t(ptr), 1)) return CUDA_ERROR_INVALID_VALUE;
    *static_cast<CUcontext*>(data) = &gPrimaryContext;
    return CUDA_SUCCESS;
}

// ---- External memory ----

QEL_DRIVER_EXPORT CUresult cuImportExternalMemory(CUexternalMemory* ext_mem_out,
                                                  const CUDA_EXTERNAL_MEMORY_HANDLE_DESC* desc) {
    if (CUresult r = enter("cuImportExternalMemory")) return r;
    if (ext_mem_out == nullptr || desc == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (desc->type != CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD || desc->handle.fd < 0 || desc->size == 0 ||
        (desc->flags & ~unsigned(CUDA_EXTERNAL_MEMORY_DEDICATED)) != 0)
        return CUDA_ERROR_INVALID_VALUE;
    if (!has_current_context()) return CUDA_ERROR_INVALID_CONTEXT;

    std::lock_guard<std::mutex> lock(gMutex);
    if (!ensure_vulkan()) return CUDA_ERROR_NOT_SUPPORTED;

    const int fd = desc->handle.fd;
    const int vulkanFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (vulkanFd < 0) return CUDA_ERROR_INVALID_VALUE;  // not an open descriptor

    VkImportMemoryFdInfoKHR importInfo{};
    importInfo.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR;
    importInfo.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    importInfo.fd = vulkanFd;
    VkMemoryAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocateInfo.pNext = &importInfo;
    allocateInfo.allocationSize = desc->size;
    allocateInfo.memoryTypeIndex = gVulkan.memoryType;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    const VkResult result = vkAllocateMemory(gVulkan.device, &allocateInfo, nullptr, &memory);
    if (result != VK_SUCCESS) {
        // Vulkan should leave the descriptor open after a failure, but not every implementation
        // does: close the duplicate only when that number still names the same file.
        if (same_file(vulkanFd, fd)) close(vulkanFd);
        return result == VK_ERROR_OUT_OF_HOST_MEMORY ? CUDA_ERROR_OUT_OF_MEMORY : CUDA_ERROR_INVALID_VALUE;
    }

    auto* ext = new CuOpaqueExternalMemory;
    ext->memory = memory;
    ext->size = desc->size;
    ext->ownedFd = fd;
    gImports.push_back(ext);
    *ext_mem_out = ext;
    return CUDA_SUCCESS;
}

QEL_DRIVER_EXPORT CUresult cuExternalMemoryGetMappedBuffer(CUdeviceptr* dptr, CUexternalMemory ext_mem,
                                                           const CUDA_EXTERNAL_MEMORY_BUFFER_DESC* desc) {
    if (CUresult r = enter("cuExternalMemoryGetMappedBuffer")) return r;
    if (dptr == nullptr || desc == nullptr || desc->flags != 0 || desc->size == 0) return CUDA_ERROR_INVALID_VALUE;
    if (!has_current_context()) return CUDA_ERROR_INVALID_CONTEXT;
    std::lock_guard<std::mutex> lock(gMutex);
    if (!known_import(ext_mem)) return CUDA_ERROR_INVALID_HANDLE;
    // The mapped range must lie inside the imported size.
    if (desc->offset > ext_mem->size || desc->size > ext_mem->size - desc->offset) return CUDA_ERROR_INVALID_VALUE;
    if (ext_mem->mapped == nullptr) {
        if (ext_mem->memory == VK_NULL_HANDLE) return CUDA_ERROR_INVALID_HANDLE;  // the parent's, unmapped
        void* host = nullptr;
        if (vkMapMemory(gVulkan.device, ext_mem->memory, 0, VK_WHOLE_SIZE, 0, &host) != VK_SUCCESS)
            return CUDA_ERROR_OUT_OF_MEMORY;
        ext_mem->mapped = static_cast<uint8_t*>(host);
    }
    const uintptr_t base = uintptr_t(ext_mem->mapped + desc->offset);
    gRanges.push_back({base, desc->size, RangeKind::Mapping, false, ext_mem});
    *dptr = CUdeviceptr(base);
    return CUDA_SUCCESS;
}

QEL_DRIVER_EXPORT CUresult cuDestroyExternalMemory(CUexternalMemory ext_mem) {
    if (CUresult r = enter("cuDestroyExternalMemory")) return r;
    if (!has_current_context()) return CUDA_ERROR_INVALID_CONTEXT;
    std::lock_guard<std::mutex> lock(gMutex);
    if (!known_import(ext_mem)) return CUDA_ERROR_INVALID_HANDLE;
    for (Range& r : gRanges)
        if (r.owner == ext_mem) r.orphaned = true;
    if (ext_mem->memory != VK_NULL_HANDLE) {
        if (ext_mem->mapped != nullptr) vkUnmapMemory(gVulkan.device, ext_mem->memory);
        vkFreeMemory(gVulkan.device, ext_mem->memory, nullptr);
    }
    close(ext_mem->ownedFd);
    gImports.erase(std::find(gImports.begin(), gImports.end(), ext_mem));
    delete ext_mem;
    return CUDA_SUCCESS;
}

// ---- Test-only exports ----

QEL_DRIVER_EXPORT void qel_host_driver_test_counts(QelHostDriverCounts* counts) {
    std::lock_guard<std::mutex> lock(gMutex);
    QelHostDriverCounts c{};
    for (const Range& r : gRanges) (r.kind == RangeKind::Allocation ? c.allocations : c.mappings) += 1;
    c.imports = uint32_t(gImports.size());
    c.ownedFds = c.imports;
    c.primaryContextRetains = gPrimaryContext.retains;
    c.vulkanErrors = gVulkanErrors.load();
    *counts = c;
}

QEL_DRIVER_EXPORT void qel_host_driver_test_reset_init(void) { gInitialised.store(false, std::memory_order_release); }

QEL_DRIVER_EXPORT void qel_host_driver_test_fail_once(const char* entry_point, CUresult result) {
    if (entry_point == nullptr || result == CUDA_SUCCESS) return;
    std::lock_guard<std::mutex> lock(gMutex);
    gFailOnce.emplace_back(entry_point, result);
    gFailPending.store(true, std::memory_order_release);
}
