#include "gpu/vk_time_query.h"

#include <cmath>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/vk_backend.h"
#include "gpu/vk_device.h"

namespace qel::vk_backend {

TimeQuery* create_time_query(GraphicsDevice* device) {
    if (device == nullptr) return nullptr;
    Allocator* allocator = GraphicsAPI::get_allocator();
    TimeQuery* query = allocator_new<TimeQuery>(*allocator);
    if (query == nullptr) return nullptr;
    *query = {allocator, device, VK_NULL_HANDLE, 0};
    VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = 2;
    if (!vk_check(vkCreateQueryPool(device->mDevice, &info, host_allocator(), &query->mPool),
                  "Vulkan API: Failed to create time query.")) {
        query->mPool = VK_NULL_HANDLE;
        return query;
    }
    // Reset from the host (the device enables host query resets): the pair stays unavailable
    // until a measurement has executed, which is how a never-submitted one is told apart.
    vkResetQueryPool(device->mDevice, query->mPool, 0, 2);
    return query;
}

void destroy_time_query(TimeQuery* query) {
    if (query == nullptr) return;
    if (query->mPool != VK_NULL_HANDLE) vkDestroyQueryPool(query->mDevice->mDevice, query->mPool, host_allocator());
    allocator_delete(*query->mAllocator, query);
}

void get_time_query_result(TimeQuery* query, uint64_t* begin, uint64_t* end, uint64_t* microseconds) {
    uint64_t values[2] = {0, 0};
    uint64_t elapsed = 0;
    if (query != nullptr && query->mWritten != 0 && query->mPool != VK_NULL_HANDLE) {
        query->mWritten = 0;
        // Results are read after the queue was waited for, so a measurement that was submitted
        // is complete. One that was recorded but never submitted never becomes available (the
        // pool is reset from the host after every read): it is read without waiting, and an
        // unavailable pair is reported and reads as zeros.
        uint64_t results[4] = {};  // timestamp and availability, per query
        const VkResult result = vkGetQueryPoolResults(query->mDevice->mDevice, query->mPool, 0, 2, sizeof results,
                                                      results, 2 * sizeof(uint64_t),
                                                      VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
        if (result != VK_SUCCESS && result != VK_NOT_READY) {
            QEL_REPORT("Vulkan API: Failed to retrieve timestamps.");
        } else if (results[1] == 0 || results[3] == 0) {
            QEL_REPORT("Vulkan API: The time query was not submitted; it reads as zero.");
        } else {
            values[0] = results[0];
            values[1] = results[2];
            const double nanoseconds = double(values[1] - values[0]) * double(query->mDevice->mTimestampPeriod);
            elapsed = uint64_t(std::floor(nanoseconds / 1000.0));
        }
        vkResetQueryPool(query->mDevice->mDevice, query->mPool, 0, 2);
    }
    if (begin != nullptr) *begin = values[0];
    if (end != nullptr) *end = values[1];
    if (microseconds != nullptr) *microseconds = elapsed;
}

}  // namespace qel::vk_backend
