// TimeQuery: the GPU time between two points of a command buffer, as a pair of timestamps in a
// query pool of two. The written flag is cleared when a measurement begins, set when it ends
// and cleared when the result is read.
#pragma once

#include <vulkan/vulkan_core.h>

#include "core/allocator.h"
#include "gpu/gpu_types.h"

namespace qel {

struct TimeQuery {
    Allocator* mAllocator;
    GraphicsDevice* mDevice;
    VkQueryPool mPool;
    uint8_t mWritten;
};

}  // namespace qel
