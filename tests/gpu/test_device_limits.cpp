// The device limits the engine relies on: the check over a stand-in limits table (a device that
// reports fewer sets, fewer sampled images, ...), and the device lavapipe gives passing it with
// the values it reports. The choice among a machine's devices by the check, and the line naming
// a refused device: tests/gpu/test_device.cpp.
#include <gtest/gtest.h>

#include <string>

#include "gpu/device_limits.h"
#include "gpu/shader_binding.h"
#include "gpu_test.h"

using namespace qel;
using qel::test::GpuTest;

namespace {

// A device that meets every need exactly.
DeviceLimits just_enough() { return engine_device_needs(); }

TEST(DeviceLimitsCheck, the_first_limit_below_the_engine_need_is_named_with_both_values) {
    const DeviceLimits needs = engine_device_needs();
    EXPECT_EQ(needs.mBoundDescriptorSets, 8u);  // the 2D texture table's sets 0 to 7
    EXPECT_EQ(needs.mPerStageSampledImages, 9u * kBindlessArraySize + kSingleTextureBindings);
    EXPECT_EQ(needs.mPerStageSamplers, kBindlessArraySize + kSingleTextureBindings);
    EXPECT_EQ(needs.mStorageBufferRange, 1ull << 27);
    for (uint32_t count : needs.mGroupCount) EXPECT_EQ(count, kDispatchRowGroups);
    EXPECT_EQ(find_device_limit_shortfall(just_enough()).mName, nullptr);

    struct Case {
        const char* name;
        void (*lower)(DeviceLimits&);
        uint64_t device;
    };
    const Case cases[] = {
        {"maxBoundDescriptorSets", [](DeviceLimits& l) { l.mBoundDescriptorSets = 4; }, 4},
        {"maxBoundDescriptorSets", [](DeviceLimits& l) { l.mBoundDescriptorSets = 7; }, 7},
        {"maxPerStageDescriptorSampledImages", [](DeviceLimits& l) { l.mPerStageSampledImages = 200; }, 200},
        {"maxPerStageDescriptorSamplers", [](DeviceLimits& l) { l.mPerStageSamplers = 16; }, 16},
        {"maxStorageBufferRange", [](DeviceLimits& l) { l.mStorageBufferRange = (1ull << 27) - 4; }, (1ull << 27) - 4},
        {"maxComputeWorkGroupCount[0]", [](DeviceLimits& l) { l.mGroupCount[0] = 65534; }, 65534},
        {"maxComputeWorkGroupCount[1]", [](DeviceLimits& l) { l.mGroupCount[1] = 1; }, 1},
        {"maxComputeWorkGroupCount[2]", [](DeviceLimits& l) { l.mGroupCount[2] = 0; }, 0},
        // Two short limits: the first in the record's order is named.
        {"maxBoundDescriptorSets",
         [](DeviceLimits& l) {
             l.mGroupCount[0] = 1;
             l.mBoundDescriptorSets = 4;
         },
         4},
    };
    for (const Case& c : cases) {
        DeviceLimits limits = just_enough();
        c.lower(limits);
        const DeviceLimitShortfall shortfall = find_device_limit_shortfall(limits);
        ASSERT_NE(shortfall.mName, nullptr) << c.name;
        EXPECT_EQ(std::string(shortfall.mName), c.name);
        EXPECT_EQ(shortfall.mDevice, c.device) << c.name;
        EXPECT_GT(shortfall.mNeeded, shortfall.mDevice) << c.name;
    }
    // Limits above the needs (the 64-bit range past 4 GiB included) pass.
    DeviceLimits generous = just_enough();
    generous.mStorageBufferRange = 1ull << 40;
    generous.mBoundDescriptorSets = 32;
    EXPECT_EQ(find_device_limit_shortfall(generous).mName, nullptr);
}

using DeviceLimitsOnDevice = GpuTest;

TEST_F(DeviceLimitsOnDevice, the_created_device_meets_every_need_with_the_limits_it_reports) {
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(mDevice->mPhysicalDevice, &properties);
    const DeviceLimits& kept = mDevice->mDeviceLimits;
    EXPECT_EQ(kept.mBoundDescriptorSets, properties.limits.maxBoundDescriptorSets);
    EXPECT_EQ(kept.mPerStageSampledImages, properties.limits.maxPerStageDescriptorSampledImages);
    EXPECT_EQ(kept.mPerStageSamplers, properties.limits.maxPerStageDescriptorSamplers);
    EXPECT_EQ(kept.mStorageBufferRange, properties.limits.maxStorageBufferRange);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(kept.mGroupCount[i], properties.limits.maxComputeWorkGroupCount[i]);
    EXPECT_EQ(find_device_limit_shortfall(kept).mName, nullptr);
    EXPECT_TRUE(mLog.take().empty());
}

}  // namespace
