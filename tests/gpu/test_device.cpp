// Device creation: the choice rules (on described hardware), the device lavapipe gives, headless
// start, the leak report and the validation net the other GPU tests rely on.
#include <gtest/gtest.h>

#include <string>

#include "gpu/vk_formats.h"
#include "gpu_test.h"

using namespace qel;
using namespace qel::vk_backend;
using qel::test::assert_line;
using qel::test::CaptureLogger;
using qel::test::GpuLogger;
using qel::test::GpuTest;
using qel::test::MemoryScope;

namespace {

// The shift is done in 64 bits, so products such as 64 * kGiB keep their full value; in 32 bits
// any heap of 4 GiB or more would wrap.
constexpr uint64_t kGiB = 1ull << 30;

// A stand-in device: meets every limit the engine needs unless the case lowers one.
struct FakeDevice {
    VkPhysicalDeviceType mType;
    uint32_t mVendor;
    std::vector<VkMemoryHeap> mHeaps;
    // The name appears in the refusal lines, so cases that expect such lines give each device a
    // name of its own.
    const char* mName = "stand-in";
    DeviceLimits mLimits = engine_device_needs();
};

// Keeps the order, so a position in the result is also the position in `devices`. A summary points
// into the heap vector of its device rather than owning a copy, so `devices` must stay alive and
// unchanged while the summaries are in use.
std::vector<PhysicalDeviceSummary> summaries_of(const std::vector<FakeDevice>& devices) {
    std::vector<PhysicalDeviceSummary> summaries;
    for (const FakeDevice& d : devices)
        summaries.push_back({d.mType, d.mVendor, uint32_t(d.mHeaps.size()), d.mHeaps.data(), d.mLimits, d.mName});
    return summaries;
}

// The choice, and the devices refused on the way.
struct Chosen {
    // Position in the device list counted from 0, or kNoDevice when the choice takes none.
    uint32_t mDevice;
    std::vector<uint32_t> mRefused;
};
// Runs the real choice on the described devices and gathers its two outputs, the returned choice
// and the array of refused positions it fills, into one value that a case can compare.
Chosen choose_with_refusals(const std::vector<FakeDevice>& devices, EDeviceSelection selection, uint32_t index) {
    const std::vector<PhysicalDeviceSummary> summaries = summaries_of(devices);
    // The extra slot also keeps the vector from being empty when there are no devices, so back()
    // below is valid in the "no devices" cases.
    std::vector<uint32_t> refused(devices.size() + 1, kNoDevice);  // one beyond: nothing is written there
    const PhysicalDeviceChoice choice =
        choose_physical_device(summaries.data(), uint32_t(summaries.size()), selection, index, refused.data());
    // Even with every device refused, the positions fill devices.size() slots and leave this last
    // one at kNoDevice; a write past the count would show here.
    EXPECT_EQ(refused.back(), kNoDevice);
    // Cuts the array to the count the choice reports, so comparing it with the expected list
    // checks the count, the positions and their order together. With two devices and one refusal,
    // {0, kNoDevice, kNoDevice} becomes {0}.
    refused.resize(choice.mRefusedCount);
    return {choice.mChosen, refused};
}

// A case of the choice: the devices, the selection, what it takes (or kNoDevice), the devices it
// refuses on the way and the lines naming them.
struct ChoiceCase {
    const char* mName;
    std::vector<FakeDevice> mDevices;
    EDeviceSelection mSelection;
    // Its meaning depends on mSelection: a device position from 0 for ByIndex, the number of an
    // EGpuVendor value for ByVendor (2 is NVIDIA in the cases below). The Best cases pass 0.
    uint32_t mIndex;
    uint32_t mChosen;
    // A case that leaves out this list and mLines expects no refusal and no log line; it does not
    // skip those checks.
    std::vector<uint32_t> mRefused = {};
    std::vector<std::string> mLines = {};
};

// Checks a case in two steps: first the choice and its refusals, then the lines that
// report_refused_devices writes when it is handed that same result.
void check_choice(const ChoiceCase& c) {
    const Chosen chosen = choose_with_refusals(c.mDevices, c.mSelection, c.mIndex);
    EXPECT_EQ(chosen.mDevice, c.mChosen) << c.mName;
    EXPECT_EQ(chosen.mRefused, c.mRefused) << c.mName;
    const std::vector<PhysicalDeviceSummary> summaries = summaries_of(c.mDevices);
    // Created after the choice has run, so the lines compared below are those of the report.
    CaptureLogger log;
    // The report gets the choice rebuilt from its two parts, the device taken and the number
    // refused. It also needs the selection, because the wording for a device chosen by index
    // differs from the other selections.
    report_refused_devices(summaries.data(), uint32_t(summaries.size()), c.mSelection,
                           {chosen.mDevice, uint32_t(chosen.mRefused.size())}, chosen.mRefused.data());
    EXPECT_EQ(log.take(), c.mLines) << c.mName;
}

// The device-local flag is what makes a heap count when two devices are compared; host() below
// leaves it out.
VkMemoryHeap local(uint64_t size) { return {size, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT}; }
VkMemoryHeap host(uint64_t size) { return {size, 0}; }

constexpr auto kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr auto kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr auto kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;

}  // namespace

// All devices here keep the default limits, so nothing is refused and the cases show the bare
// rule. Best starts from the first device and moves on only for a larger local heap on a type that
// is no worse: from cpu2 to discrete8 because 8 GiB is more than 2, but not from cpu32, where 8 is
// less than 32.
TEST(DeviceChoice, physical_device_rules) {
    const FakeDevice integrated16{kIntegrated, 0x8086, {host(64 * kGiB), local(16 * kGiB)}};
    // The host heap matters in the NVIDIA case: counted in, 8 + 32 GiB would beat the 12 GiB of
    // discrete12, yet the case expects discrete12.
    const FakeDevice discrete8{kDiscrete, 0x10DE, {local(8 * kGiB), host(32 * kGiB)}};
    const FakeDevice discrete12{kDiscrete, 0x10DE, {local(12 * kGiB)}};
    // The vendor id 0x10005 is reported as Other by vendor_from_id, but a search for Other
    // compares with 0xFFFF, so this device is not found by its vendor.
    const FakeDevice cpu32{kCpu, 0x10005, {local(32 * kGiB)}};
    const FakeDevice cpu2{kCpu, 0x10005, {local(2 * kGiB)}};
    const ChoiceCase cases[] = {
        // Best never trades down in device type, and needs a strictly larger heap to move.
        {"integrated 16 GiB before discrete 8 GiB", {integrated16, discrete8}, EDeviceSelection::Best, 0, 0},
        {"discrete 8 GiB before integrated 16 GiB", {discrete8, integrated16}, EDeviceSelection::Best, 0, 0},
        {"two equal discrete GPUs: the first", {discrete8, discrete8}, EDeviceSelection::Best, 0, 0},
        {"CPU after a GPU is never chosen", {discrete8, cpu32}, EDeviceSelection::Best, 0, 0},
        {"CPU first with the largest heap stays", {cpu32, discrete8}, EDeviceSelection::Best, 0, 0},
        {"CPU first with a small heap is replaced", {cpu2, discrete8}, EDeviceSelection::Best, 0, 1},
        {"host heaps do not count", {integrated16, discrete12}, EDeviceSelection::Best, 0, 0},
        {"only a CPU", {cpu2}, EDeviceSelection::Best, 0, 0},
        {"no devices", {}, EDeviceSelection::Best, 0, kNoDevice},
        {"NVIDIA: the larger heap", {integrated16, discrete8, discrete12}, EDeviceSelection::ByVendor, 2, 2},
        {"Intel", {discrete8, integrated16}, EDeviceSelection::ByVendor, 0, 1},
        {"no AMD device", {discrete8, integrated16}, EDeviceSelection::ByVendor, 1, kNoDevice},
        {"Other looks for 0xFFFF", {cpu32}, EDeviceSelection::ByVendor, 3, kNoDevice},
        {"index inside", {discrete8, integrated16}, EDeviceSelection::ByIndex, 1, 1},
        {"index equal to the count", {discrete8, integrated16}, EDeviceSelection::ByIndex, 2, kNoDevice},
        {"selection above 2", {discrete8}, EDeviceSelection(3), 0, kNoDevice},
    };
    // Every case here has an empty mLines, so check_choice also proves that finding no device at
    // all, by vendor, index or an unknown selection, is not reported as a refusal.
    for (const ChoiceCase& c : cases) check_choice(c);
}

// A device below a limit the engine needs is passed over for the one the selection would take
// next, and each device refused is named on one line with the limit, its value and the need: at
// Info where another serves, at Error where none does. The rule's own order holds: a refused
// device it would not have taken changes nothing, and among equal devices the first that passes
// is taken. A device chosen by its index is refused without another taken.
TEST(DeviceChoice, a_device_below_the_limits_is_replaced_by_the_next_the_selection_takes) {
    // Both start from the exact needs and have one limit lowered each, so a refusal can be traced
    // to a single limit.
    DeviceLimits fewSets = engine_device_needs(), shortRange = engine_device_needs();
    fewSets.mBoundDescriptorSets = 4;
    // This is 67108864, half of the 134217728 needed, and both numbers appear in the expected
    // line.
    shortRange.mStorageBufferRange = 1u << 26;
    const FakeDevice discrete8{kDiscrete, 0x10DE, {local(8 * kGiB)}, "Discrete 8"};
    // Same type, vendor and heap as discrete8; a tie between them can be settled only by their
    // order in the list.
    const FakeDevice discrete8b{kDiscrete, 0x10DE, {local(8 * kGiB)}, "Discrete 8 b"};
    const FakeDevice discrete12Few{kDiscrete, 0x10DE, {local(12 * kGiB)}, "Discrete 12", fewSets};
    const FakeDevice discrete8Few{kDiscrete, 0x10DE, {local(8 * kGiB)}, "Old discrete 8", fewSets};
    const FakeDevice discrete20{kDiscrete, 0x1002, {local(20 * kGiB)}, "Discrete 20"};
    const FakeDevice integrated16{kIntegrated, 0x8086, {local(16 * kGiB)}, "Integrated 16"};
    const FakeDevice integrated16Short{kIntegrated, 0x8086, {local(16 * kGiB)}, "Integrated 16", shortRange};
    const FakeDevice cpu2{kCpu, 0x10005, {local(2 * kGiB)}, "CPU 2"};
    // Its 32 GiB exceed the 20 GiB of discrete20, so a rule that started here would stay here.
    // Starting from the 16 GiB integrated GPU, it moves to discrete20 instead.
    const FakeDevice cpu32{kCpu, 0x10005, {local(32 * kGiB)}, "CPU 32"};
    // The shared middle of the expected lines. The lines count devices from 1 while mChosen and
    // mRefused count from 0, so position 0 of two is printed as "Device 1 of 2".
    const std::string sets = "is refused: its maxBoundDescriptorSets is 4; the engine needs at least 8.";
    const std::string range = "is refused: its maxStorageBufferRange is 67108864; the engine needs at least 134217728.";
    const auto kBest = EDeviceSelection::Best;
    // In the case that goes down to a CPU, the rule takes device 0 first, since neither later type
    // may replace a discrete GPU. With that one refused it takes the integrated GPU, and with that
    // refused too, the CPU; hence the refusals {0, 1} in that order and the choice 2.
    const ChoiceCase cases[] = {
        {"the best refused, the second serves", {discrete12Few, discrete8}, kBest, 0, 1, {0},
         {"[INFO][Vulkan API] Device 1 of 2, \"Discrete 12\", " + sets +
          " Device 2 of 2, \"Discrete 8\", serves instead."}},
        {"refused in the rule's order down to a CPU", {discrete8Few, integrated16Short, cpu2}, kBest, 0, 2, {0, 1},
         {"[INFO][Vulkan API] Device 1 of 3, \"Old discrete 8\", " + sets + " Device 3 of 3, \"CPU 2\", serves instead.",
          "[INFO][Vulkan API] Device 2 of 3, \"Integrated 16\", " + range +
              " Device 3 of 3, \"CPU 2\", serves instead."}},
        {"every device refused", {discrete12Few, integrated16Short}, kBest, 0, kNoDevice, {0, 1},
         {"[ERROR][Vulkan API] Device 1 of 2, \"Discrete 12\", " + sets,
          "[ERROR][Vulkan API] Device 2 of 2, \"Integrated 16\", " + range}},
        {"a refused device the rule passes over is not named", {discrete8, integrated16Short}, kBest, 0, 0},
        // Taking the rule over the passing devices alone would give the CPU here: the refused
        // integrated GPU, picked first, is what keeps the rule from trading down to it.
        {"a refused device changes nothing the rule takes", {integrated16Short, cpu32, discrete20}, kBest, 0, 2},
        {"equal devices: the first that passes", {discrete8Few, discrete8, discrete8b}, kBest, 0, 1, {0},
         {"[INFO][Vulkan API] Device 1 of 3, \"Old discrete 8\", " + sets +
          " Device 2 of 3, \"Discrete 8\", serves instead."}},
        {"equal devices, all passing: the first", {discrete8, discrete8b}, kBest, 0, 0},
        {"the vendor's next device", {discrete12Few, integrated16, discrete8}, EDeviceSelection::ByVendor, 2, 2, {0},
         {"[INFO][Vulkan API] Device 1 of 3, \"Discrete 12\", " + sets +
          " Device 3 of 3, \"Discrete 8\", serves instead."}},
        {"the vendor's devices all refused, another vendor's never taken", {discrete12Few, integrated16},
         EDeviceSelection::ByVendor, 2, kNoDevice, {0}, {"[ERROR][Vulkan API] Device 1 of 2, \"Discrete 12\", " + sets}},
        {"a device chosen by index refused: no other", {discrete8, discrete12Few}, EDeviceSelection::ByIndex, 1,
         kNoDevice, {1},
         {"[ERROR][Vulkan API] Device 2 of 2, \"Discrete 12\", " + sets +
          " A device chosen by its index is not replaced by another."}},
        {"a device chosen by index that passes", {discrete12Few, discrete8}, EDeviceSelection::ByIndex, 1, 1},
        {"an index past the devices", {discrete8}, EDeviceSelection::ByIndex, 1, kNoDevice},
        {"no devices", {}, kBest, 0, kNoDevice},
    };
    for (const ChoiceCase& c : cases) check_choice(c);
}

TEST(DeviceChoice, queue_families_take_the_last_match_and_at_most_four_queues) {
    const VkQueueFlags graphics = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    const VkQueueFamilyProperties families[] = {
        {graphics, 16, 64, {1, 1, 1}},
        {VK_QUEUE_COMPUTE_BIT, 8, 64, {1, 1, 1}},                  // compute alone is not graphics
        {kVkQueueVideoEncodeBit, 2, 64, {1, 1, 1}},
        {graphics, 2, 64, {1, 1, 1}},                              // later family replaces family 0
    };
    // Families 0 and 3 both offer graphics. The later one wins, and the queue count must come from
    // it as well: 2, not a value derived from the 16 queues of family 0.
    QueueFamilyChoice choice = choose_queue_families(families, 4);
    EXPECT_EQ(choice.mGraphicsFamily, 3u);
    EXPECT_EQ(choice.mGraphicsCount, 2u);
    EXPECT_EQ(choice.mVideoFamily, 2u);
    EXPECT_EQ(choice.mVideoCount, 2u);

    // With only family 0 in view its 16 queues are cut to 4, and the missing video family is given
    // as kNoQueueFamily with a count of 0.
    choice = choose_queue_families(families, 1);
    EXPECT_EQ(choice.mGraphicsFamily, 0u);
    EXPECT_EQ(choice.mGraphicsCount, 4u);
    EXPECT_EQ(choice.mVideoFamily, kNoQueueFamily);
    EXPECT_EQ(choice.mVideoCount, 0u);
}

// This build records no Vulkan video commands: the software session serves video encode on every
// device with a graphics family, whether the device offers a video-encode family or not.
TEST(DeviceChoice, the_software_session_serves_video_encode_with_or_without_the_device_capability) {
    const VkQueueFlags graphics = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    const VkQueueFamilyProperties withVideo[] = {{graphics, 16, 64, {1, 1, 1}}, {kVkQueueVideoEncodeBit, 2, 64, {1, 1, 1}}};
    const VkQueueFamilyProperties withoutVideo[] = {{graphics, 16, 64, {1, 1, 1}}};
    for (const bool capable : {true, false}) {
        // The count passed must match the array picked, as the function sees nothing but a pointer
        // and a length.
        const QueueFamilyChoice queues = choose_queue_families(capable ? withVideo : withoutVideo, capable ? 2 : 1);
        EXPECT_EQ(queues.mVideoFamily, capable ? 1u : kNoQueueFamily);
        const VideoQueueChoice video = choose_video_queue(queues, true);
        EXPECT_TRUE(video.mSoftware) << capable;
        // Family 0 is the graphics family. In the capable turn the device has a video family at 1,
        // and it is still not the one used.
        EXPECT_EQ(video.mFamily, 0u) << capable;
        EXPECT_EQ(video.mCount, 1u) << capable;
        // Without the software session, or without a graphics family, no queue serves it.
        EXPECT_FALSE(choose_video_queue(queues, false).mSoftware);
        EXPECT_EQ(choose_video_queue(queues, false).mCount, 0u);
    }
    // The device can encode video but has no graphics family for the software session to run on,
    // so the result is empty even with the session available.
    const VkQueueFamilyProperties videoAlone[] = {{kVkQueueVideoEncodeBit, 2, 64, {1, 1, 1}}};
    const VideoQueueChoice none = choose_video_queue(choose_queue_families(videoAlone, 1), true);
    EXPECT_FALSE(none.mSoftware);
    EXPECT_EQ(none.mFamily, kNoQueueFamily);
    EXPECT_EQ(none.mCount, 0u);
}

// The three flags after the name list are, in order: a window system is present, a capture tool is
// attached, validation is wanted. The cases vary the flags over one full list first, then shorten
// the list.
TEST(DeviceChoice, extension_groups) {
    auto names = [](std::initializer_list<const char*> list) {
        std::vector<VkExtensionProperties> out;
        for (const char* n : list) {
            // The record starts zeroed and the copy stops one byte short of the array, so a name
            // stays terminated whatever its length.
            VkExtensionProperties p{};
            std::strncpy(p.extensionName, n, sizeof p.extensionName - 1);
            out.push_back(p);
        }
        return out;
    };
    auto listed = [](const ExtensionChoice& c, const char* name) {
        // Only the first mCount entries are part of the choice. Names are compared by their text,
        // since the pointers may differ from the literals used here.
        for (uint32_t i = 0; i < c.mCount; ++i) {
            if (std::strcmp(c.mNames[i], name) == 0) return true;
        }
        return false;
    };
    const auto required = {"VK_KHR_synchronization2", "VK_EXT_extended_dynamic_state", "VK_EXT_extended_dynamic_state3"};
    auto all = names({"VK_KHR_swapchain", "VK_KHR_synchronization2", "VK_EXT_extended_dynamic_state",
                      "VK_EXT_extended_dynamic_state3", "VK_KHR_acceleration_structure", "VK_KHR_ray_query",
                      "VK_KHR_ray_tracing_pipeline", "VK_EXT_descriptor_indexing", "VK_KHR_compute_shader_derivatives",
                      "VK_KHR_deferred_host_operations", "VK_KHR_external_memory", "VK_KHR_external_memory_fd",
                      "VK_EXT_memory_budget"});

    // Headless: everything but the swap chain, which needs the instance's surface extensions.
    ExtensionChoice headless = choose_device_extensions({all.data(), uint32_t(all.size()), false, false, true});
    EXPECT_FALSE(headless.mRequiredMissing);
    EXPECT_FALSE(listed(headless, "VK_KHR_swapchain"));
    for (const char* n : required) EXPECT_TRUE(listed(headless, n)) << n;
    // Compared for equality, so an extra feature fails the test just as a missing one does.
    EXPECT_EQ(headless.mFeatures, EDeviceFeature::RayTracing | EDeviceFeature::ExternalMemory | EDeviceFeature::Validation);
    EXPECT_TRUE(headless.mComputeDerivatives);
    EXPECT_TRUE(headless.mMemoryBudget);
    EXPECT_TRUE(listed(headless, "VK_KHR_external_memory_fd"));

    ExtensionChoice windowed = choose_device_extensions({all.data(), uint32_t(all.size()), true, false, false});
    EXPECT_TRUE(listed(windowed, "VK_KHR_swapchain"));
    // The extension list is the same as before; Validation is gone because the last flag is now
    // false.
    EXPECT_EQ(windowed.mFeatures, EDeviceFeature::RayTracing | EDeviceFeature::ExternalMemory);

    // A capture tool keeps memory from being shared.
    ExtensionChoice captured = choose_device_extensions({all.data(), uint32_t(all.size()), false, true, false});
    // The external memory extensions are still offered here. The capture flag alone takes away the
    // feature and, as the next check shows, the extension itself.
    EXPECT_EQ(captured.mFeatures, EDeviceFeature::RayTracing);
    EXPECT_FALSE(listed(captured, "VK_KHR_external_memory_fd"));

    // Without its extension the compute-derivatives record must stay out of the device chain.
    auto noDerivatives = names({"VK_KHR_synchronization2", "VK_EXT_extended_dynamic_state",
                                "VK_EXT_extended_dynamic_state3", "VK_KHR_acceleration_structure", "VK_KHR_ray_query",
                                "VK_KHR_ray_tracing_pipeline", "VK_EXT_descriptor_indexing",
                                "VK_KHR_deferred_host_operations"});
    ExtensionChoice partial =
        choose_device_extensions({noDerivatives.data(), uint32_t(noDerivatives.size()), false, false, false});
    EXPECT_FALSE(partial.mComputeDerivatives);
    // The list offers eight names, but the absent compute-derivatives extension is part of the
    // ray-tracing group, so the five offered names of that group are dropped and the three
    // required ones remain.
    EXPECT_EQ(partial.mFeatures, EDeviceFeature::None);
    EXPECT_EQ(partial.mCount, 3u);  // the whole ray-tracing group is left out

    // A window system without a swap chain, or a missing required extension: nothing at all.
    auto noSwapChain = names({"VK_KHR_synchronization2", "VK_EXT_extended_dynamic_state", "VK_EXT_extended_dynamic_state3",
                              "VK_KHR_external_memory", "VK_KHR_external_memory_fd"});
    for (bool windowing : {true, false}) {
        auto& available = windowing ? noSwapChain : noDerivatives;
        // With windowing, all three required extensions are offered and only the swap chain is
        // absent. Without it, two of the required ones are absent, both of the extended dynamic
        // state.
        auto missing = windowing ? available : names({"VK_KHR_synchronization2", "VK_KHR_external_memory"});
        ExtensionChoice none = choose_device_extensions({missing.data(), uint32_t(missing.size()), windowing, false, true});
        EXPECT_TRUE(none.mRequiredMissing);
        EXPECT_EQ(none.mCount, 0u);
        // Validation was asked for in both turns, yet it is not reported either: a failed choice
        // carries no partial result.
        EXPECT_EQ(none.mFeatures, EDeviceFeature::None);
    }
}

TEST(DeviceChoice, vendor_ids) {
    EXPECT_EQ(vendor_from_id(0x8086), EGpuVendor::Intel);
    EXPECT_EQ(vendor_from_id(0x1002), EGpuVendor::AMD);
    EXPECT_EQ(vendor_from_id(0x10DE), EGpuVendor::NVIDIA);
    EXPECT_EQ(vendor_from_id(0x10005), EGpuVendor::Other);
    // The mapping is not reversible for Other: many ids lead to it, but it gives back the one
    // value 0xFFFF, as does a vendor number outside the enumeration.
    EXPECT_EQ(vendor_id(EGpuVendor::Other), 0xFFFFu);
    EXPECT_EQ(vendor_id(EGpuVendor(9)), 0xFFFFu);
}

using Device = GpuTest;

TEST_F(Device, lavapipe_facts) {
    EXPECT_NE(std::string(GraphicsAPI::get_device_name(mDevice)).find("llvmpipe"), std::string::npos);
    EXPECT_EQ(GraphicsAPI::get_device_vendor(mDevice), EGpuVendor::Other);
    EXPECT_NE(GraphicsAPI::get_native_device(mDevice), VK_NULL_HANDLE);

    // With one graphics queue the valid index is 0, so the lookups of index 1 and 4 below must
    // give null.
    EXPECT_EQ(GraphicsAPI::get_queue_count(mDevice, EQueueType::Graphics), 1u);
    // No video-encode group: the software session serves VideoEncode on the one family.
    EXPECT_EQ(GraphicsAPI::get_queue_count(mDevice, EQueueType::VideoEncode), 1u);
    // A queue type outside the enumeration has a count of 0 and a null queue instead of reading
    // past a table.
    EXPECT_EQ(GraphicsAPI::get_queue_count(mDevice, EQueueType(2)), 0u);
    EXPECT_NE(mQueue, nullptr);
    EXPECT_EQ(GraphicsAPI::get_command_queue(mDevice, EQueueType::Graphics, 1), nullptr);
    EXPECT_EQ(GraphicsAPI::get_command_queue(mDevice, EQueueType::Graphics, 4), nullptr);
    EXPECT_NE(GraphicsAPI::get_command_queue(mDevice, EQueueType::VideoEncode, 0), nullptr);
    EXPECT_EQ(GraphicsAPI::get_command_queue(mDevice, EQueueType::VideoEncode, 1), nullptr);
    EXPECT_EQ(GraphicsAPI::get_command_queue(mDevice, EQueueType(2), 0), nullptr);

    // The empty set is satisfied by any device. A combined set, as in the last of these checks,
    // needs all its features present.
    EXPECT_TRUE(GraphicsAPI::has_device_features(mDevice, EDeviceFeature::None));
    EXPECT_TRUE(GraphicsAPI::has_device_features(mDevice, EDeviceFeature::RayTracing));
    EXPECT_TRUE(GraphicsAPI::has_device_features(mDevice, EDeviceFeature::ExternalMemory));
    EXPECT_TRUE(GraphicsAPI::has_device_features(mDevice, EDeviceFeature::Validation));
    EXPECT_TRUE(GraphicsAPI::has_device_features(mDevice, EDeviceFeature::VideoEncode));
    EXPECT_TRUE(GraphicsAPI::has_device_features(mDevice, EDeviceFeature::RayTracing | EDeviceFeature::VideoEncode));
    EXPECT_TRUE(mDevice->mSoftwareVideo);

    EXPECT_GT(mDevice->mTimestampPeriod, 0.0f);
    EXPECT_NE(mDevice->mRayTracing.mShaderGroupHandleSize, 0u);
    EXPECT_EQ(mDevice->mRayTracing.mShaderGroupHandleSizeAligned % mDevice->mRayTracing.mShaderGroupHandleAlignment, 0u);
    // No buffer or texture has been made through the engine yet, so both totals must start at
    // zero.
    EXPECT_EQ(GraphicsAPI::get_allocated_buffer_memory(mDevice), 0u);
    EXPECT_EQ(GraphicsAPI::get_allocated_texture_memory(mDevice), 0u);

    // The video group is absent: its entry points are callable substitutes.
    uint32_t formats = 7;
    EXPECT_EQ(mDevice->mVideo.mGetVideoFormatProperties(mDevice->mPhysicalDevice, nullptr, &formats, nullptr), VK_SUCCESS);
    // The count was set to 7 beforehand, so 0 shows that the substitute really writes its output
    // and does not merely return success.
    EXPECT_EQ(formats, 0u);
    // An empty log here means that the lookups with bad types and indices above fail quietly, with
    // a null or a zero and no message.
    EXPECT_TRUE(mLog.take().empty());
}

TEST_F(Device, headless_start_has_no_windowing_and_no_swap_chain) {
    // SetUp cleared DISPLAY: GLFW cannot start, which is not a device failure.
    EXPECT_FALSE(mDevice->mWindowing);
    EXPECT_EQ(mDevice->mQueuePresent, nullptr);
    // Vulkan gives a null address for a device command whose extension was not enabled, so this
    // asks the driver itself, not the engine's record.
    EXPECT_EQ(vkGetDeviceProcAddr(mDevice->mDevice, "vkCreateSwapchainKHR"), nullptr);
}

TEST_F(Device, memory_usage_is_read_from_the_heap_budget) {
    // lavapipe reports the process's own usage, which moves with everything else: only its
    // presence is checked.
    ASSERT_TRUE(mDevice->mHasMemoryBudget);
    EXPECT_GT(GraphicsAPI::get_device_memory_usage(mDevice), 0u);
}

// The tests' safety net: a validation error is seen (and would fail a test).
TEST_F(Device, validation_errors_reach_the_log) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = 0;  // invalid: a buffer has at least one byte
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    vkCreateBuffer(mDevice->mDevice, &info, vk_backend::host_allocator(), &buffer);
    // The driver may hand out a buffer in spite of the invalid size. It is destroyed here so that
    // it does not outlive the device.
    if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(mDevice->mDevice, buffer, vk_backend::host_allocator());
    auto errors = mLog.take_validation_errors();
    // Stops the test here when nothing was caught, because the next lines read errors[0].
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("[ERROR][VulkanDebugLayer] Messenger: "), std::string::npos);
    EXPECT_NE(errors[0].find("VUID-VkBufferCreateInfo-size-00912"), std::string::npos) << errors[0];
}

TEST_F(Device, leak_report_names_each_kind_still_alive) {
    // Counters stand for live objects here: a real leaked object would outlive its device.
    struct Case {
        // Each case sets one of these two pointers to a counter of the device and leaves the other
        // null, so one loop serves object counts and byte totals of different types.
        std::atomic<uint32_t> GraphicsDevice::*mCount;
        std::atomic<uint64_t> GraphicsDevice::*mBytes;
        const char* mDetail;
    };
    const Case cases[] = {
        {&GraphicsDevice::mLiveBuffers, nullptr, "2 buffers"},
        {&GraphicsDevice::mLiveTextures, nullptr, "2 textures"},
        {&GraphicsDevice::mLiveSamplers, nullptr, "2 samplers"},
        {&GraphicsDevice::mLiveComputeShaders, nullptr, "2 compute shaders"},
        {&GraphicsDevice::mLiveGraphicsPipelines, nullptr, "2 graphics pipelines"},
        {&GraphicsDevice::mLiveRTPipelines, nullptr, "2 ray-tracing pipelines"},
        {&GraphicsDevice::mLiveAccelerationStructures, nullptr, "2 acceleration structures"},
        {nullptr, &GraphicsDevice::mLiveBufferBytes, "2 bytes of buffers"},
        {nullptr, &GraphicsDevice::mLiveTextureBytes, "2 bytes of textures"},
    };
    for (const Case& c : cases) {
        // The report is written when a device is destroyed, so every case needs a device of its
        // own; the fixture's mDevice lives on beside it.
        GraphicsDevice* device = GraphicsAPI::create_device(EDeviceSelection::Best, 0);
        ASSERT_NE(device, nullptr);
        if (c.mCount != nullptr) (device->*c.mCount).store(2);
        if (c.mBytes != nullptr) (device->*c.mBytes).store(2);
        GraphicsAPI::destroy_device(device);
        auto lines = mLog.take();
        // Two lines exactly, the assertion and the list. The second is then compared whole, so a
        // kind whose counter is zero must not be named.
        ASSERT_EQ(lines.size(), 2u) << c.mDetail;
        EXPECT_EQ(lines[0], assert_line("Vulkan API: Vulkan Device has still active resources, memory leak detected."));
        EXPECT_EQ(lines[1], std::string("[ERROR][Vulkan API] Still alive: ") + c.mDetail + ".");
    }
    // A real sampler is counted while it lives; with nothing alive, nothing is reported.
    SamplerDesc desc;
    Sampler* sampler = GraphicsAPI::create_sampler(mDevice, &desc);
    EXPECT_EQ(mDevice->mLiveSamplers.load(), 1u);
    GraphicsAPI::destroy_sampler(sampler);
    // The command buffer belongs to the device and has to go first. Both pointers are then cleared
    // so that the fixture keeps none to a destroyed object.
    GraphicsAPI::destroy_command_buffer(mCmdb);
    mCmdb = nullptr;
    GraphicsAPI::destroy_device(mDevice);
    mDevice = nullptr;
    // Read after the device is gone, since that is when a leak would be reported; the sampler's
    // count must have returned to zero by then.
    EXPECT_TRUE(mLog.take().empty());
}

TEST(DeviceCreation, no_device_chosen_returns_null_and_releases_everything) {
    struct Case {
        EDeviceSelection mSelection;
        uint32_t mIndex;
    };
    const Case cases[] = {
        {EDeviceSelection::ByIndex, 1},            // one device only
        {EDeviceSelection::ByVendor, uint32_t(EGpuVendor::NVIDIA)},
        {EDeviceSelection(3), 0},
    };
    for (const Case& c : cases) {
        // Declared before the logger, so it is destroyed after it, and its check runs once the
        // backend is unset and the logger gone.
        MemoryScope memory;  // its leak check covers the instance and the record
        GpuLogger log;
        // These tests do not use the fixture, so they clear DISPLAY themselves to start headless.
        unsetenv("DISPLAY");
        ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsAPI::Vulkan));
        EXPECT_EQ(GraphicsAPI::create_device(c.mSelection, c.mIndex), nullptr);
        // Finding no match is an ordinary answer, given by the null result alone. A device refused
        // for its limits would have left a line here.
        EXPECT_TRUE(log.take().empty());
        GraphicsAPI::unset_backend();
    }
}

TEST(DeviceCreation, without_validation_there_is_no_messenger_and_labels_are_substitutes) {
    MemoryScope memory;
    GpuLogger log;
    unsetenv("DISPLAY");
    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsAPI::Vulkan));
    GraphicsDevice* device = GraphicsAPI::create_device(EDeviceSelection::ByIndex, 0);
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(GraphicsAPI::has_device_features(device, EDeviceFeature::Validation));
    EXPECT_EQ(device->mDebugUtils.mMessenger, VK_NULL_HANDLE);
    // Checked with ASSERT because the pointers must exist before one is called below.
    ASSERT_NE(device->mDebugUtils.mCmdBeginLabel, nullptr);
    ASSERT_NE(device->mDebugUtils.mSetObjectName, nullptr);
    // The substitute accepts a null name record and answers success, so code that labels objects
    // can call it without asking whether validation is on.
    EXPECT_EQ(device->mDebugUtils.mSetObjectName(device->mDevice, nullptr), VK_SUCCESS);
    GraphicsAPI::destroy_device(device);
    GraphicsAPI::unset_backend();
    // Read after the backend is unset, so messages from the destruction of the device and the
    // instance would count too.
    EXPECT_TRUE(log.take().empty());
}

TEST_F(Device, bindless_arrays_may_be_partially_bound) {
    // A single descriptor gets no flag and must be bound before use; an array of 512 may leave
    // slots empty as long as the shader does not use them.
    EXPECT_EQ(vk_backend::to_vk_descriptor_binding_flags(1), 0u);
    EXPECT_EQ(vk_backend::to_vk_descriptor_binding_flags(512), VkDescriptorBindingFlags(VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT));
    // The device enables the feature the flag needs: the validation layer accepts the layout.
    const uint32_t counts[] = {1, 512};
    VkDescriptorSetLayoutBinding bindings[2]{};
    VkDescriptorBindingFlags flags[2];
    for (uint32_t i = 0; i < 2; ++i) {
        bindings[i] = {i, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, counts[i], VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        // Flags are matched to bindings by position, so flags[i] must describe bindings[i], and
        // the bindingCount of both structures must agree.
        flags[i] = vk_backend::to_vk_descriptor_binding_flags(counts[i]);
    }
    VkDescriptorSetLayoutBindingFlagsCreateInfo flagInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
    flagInfo.bindingCount = 2;
    flagInfo.pBindingFlags = flags;
    // The flags reach the driver through the pNext chain. flagInfo and both arrays are read during
    // the create call, so they must live until it returns.
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, &flagInfo};
    info.bindingCount = 2;
    info.pBindings = bindings;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    // The result code alone would not show a missing feature; the validation layer reports that
    // through the log, which the fixture watches.
    ASSERT_EQ(vkCreateDescriptorSetLayout(mDevice->mDevice, &info, vk_backend::host_allocator(), &layout), VK_SUCCESS);
    vkDestroyDescriptorSetLayout(mDevice->mDevice, layout, vk_backend::host_allocator());
}
