// The batch device rule (batch_device_rule.h): the devices a batch is spread over from the CPUs,
// the memory and the caps, the work of its views (raster and path-traced), and the rasteriser
// threads of each further device. Pure functions: each table holds the cases.
#include <gtest/gtest.h>

#include <utility>

#include "python/renderer_module/batch_device_rule.h"

namespace qel {
namespace {

// The device count of a batch: one device per core, no more than memory holds, at most
// kMaxBatchDevices, at least one; capped by the start-up parameter and the environment variable
// when either is a positive number.
TEST(BatchDevices, count_follows_cores_memory_and_both_caps) {
    constexpr uint64_t kPlenty = 64ull << 30;
    struct Case {
        uint32_t cap, cores;
        uint64_t memory;
        const char* variable;
        uint32_t expected;
    };
    const Case cases[] = {
        {0, 8, kPlenty, nullptr, 8},   {0, 1, kPlenty, nullptr, 1},   {0, 64, kPlenty, nullptr, kMaxBatchDevices},
        {0, 0, kPlenty, nullptr, 1},   {0, 3, kPlenty, nullptr, 3},   {2, 8, kPlenty, nullptr, 2},
        {9, 8, kPlenty, nullptr, 8},   {0, 8, kBatchDeviceMemory * 3 - 1, nullptr, 2}, {0, 8, 1, nullptr, 1},
        {0, 8, 0, nullptr, 8},         {0, 8, kPlenty, "3", 3},       {2, 8, kPlenty, "3", 2},
        {3, 8, kPlenty, "1", 1},       {0, 8, kPlenty, "0", 8},       {0, 8, kPlenty, "-2", 8},
        {0, 8, kPlenty, "2x", 8},      {0, 8, kPlenty, "", 8},        {0, 8, kPlenty, "99", 8},
        {0, 8, kPlenty, "abc", 8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_batch_device_count(c.cap, c.cores, c.memory, c.variable), c.expected)
            << c.cap << " " << c.cores << " " << c.memory << " " << (c.variable ? c.variable : "(unset)");
}

// The variable's text is understood when unset, empty or a whole number of 0 or more; start-up
// says once what it does with any other.
TEST(BatchDevices, device_variable_is_understood_only_as_a_whole_number) {
    const struct {
        const char* text;
        bool understood;
    } cases[] = {
        {nullptr, true}, {"", true},     {"0", true},   {"3", true},   {"99", true},  {"abc", false},
        {"-2", false},   {"2x", false},  {" ", false},  {"1.5", false}, {"x2", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(batch_devices_text_understood(c.text), c.understood) << (c.text ? c.text : "(unset)");
}

// A path-traced batch is sized by device 0 and a further device per CPU the process may use, on
// fewer CPUs than its mode's threshold by device 0 alone; a raster batch (Forward, the debug views)
// by a device per CPU.
TEST(BatchDevices, path_traced_batches_take_a_further_device_per_cpu_from_their_threshold) {
    constexpr uint32_t kFast = 1, kRef = 2;
    const struct {
        uint32_t mode, cpus, expected;
    } cases[] = {
        {0, 6, 6},
        {3, 6, 6},
        {0, 1, 1},
        {0, 2, 2},
        {kFast, kFastBatchDeviceCpus, kFastBatchDeviceCpus + 1},
        {kFast, kFastBatchDeviceCpus - 1, 1},
        {kFast, 1, 1},
        {kRef, kRefBatchDeviceCpus, kRefBatchDeviceCpus + 1},
        {kRef, kRefBatchDeviceCpus - 1, 1},
        {kRef, 2, 1},
        {kFast, 8, 9},
        {kRef, 8, 9},
    };
    for (const auto& c : cases) {
        BatchWork work;
        work.renderMode = c.mode;
        EXPECT_EQ(batch_device_cpus(work, c.cpus), c.expected) << "mode " << c.mode << " on " << c.cpus;
    }
    // What bounds every batch: a raster batch's CPUs below the thresholds, a path-traced one's from them.
    const std::pair<uint32_t, uint32_t> most[] = {{1, 1}, {2, 2}, {kFastBatchDeviceCpus - 1, kFastBatchDeviceCpus - 1},
                                                  {kFastBatchDeviceCpus, kFastBatchDeviceCpus + 1}, {8, 9}};
    for (const auto& [cpus, expected] : most) EXPECT_EQ(most_batch_device_cpus(cpus), expected) << cpus;
}

// The memory read for a batch's further devices counts once the scene copies the previous
// allocation's further devices still hold: an allocation of the same batch again keeps its devices.
TEST(BatchDevices, memory_read_again_adds_back_the_copies_of_the_devices_still_there) {
    constexpr uint64_t kMiB = 1ull << 20;
    const struct {
        const char* what;
        uint64_t available;
        uint32_t further;
        uint64_t scene;
        uint64_t expected;
    } cases[] = {
        {"the first allocation", 4096 * kMiB, 0, 300 * kMiB, 4096 * kMiB},
        {"three further devices of a 300 MiB scene", 3196 * kMiB, 3, 300 * kMiB, 4096 * kMiB},
        {"memory unknown", 0, 3, 300 * kMiB, 0},
        {"no scene", 1024 * kMiB, 5, 0, 1024 * kMiB},
    };
    for (const auto& c : cases)
        EXPECT_EQ(batch_memory_available(c.available, c.further, c.scene), c.expected) << c.what;
    // Three further devices of a 300 MiB scene were chosen from 4096 MiB; read again with their copies
    // in place, the same memory keeps them.
    const uint64_t scene = 300 * kMiB;
    const uint64_t first = 3 * (kBatchDeviceMemory + scene) + 100 * kMiB;
    ASSERT_EQ(choose_batch_devices_for_memory(4, scene, first), 4u);
    EXPECT_EQ(choose_batch_devices_for_memory(4, scene, batch_memory_available(first - 3 * scene, 3, scene)), 4u);
    EXPECT_LT(choose_batch_devices_for_memory(4, scene, first - 3 * scene), 4u);
}

// Each further device holds a copy of the scene: as many as the machine's memory holds at
// kBatchDeviceMemory and a copy each and as many copies as the budget holds, device 0 always; the
// reason names the cap that chose fewer.
TEST(BatchDevices, further_devices_count_their_copies_of_the_scene) {
    constexpr uint64_t kMiB = 1ull << 20, kPlenty = 64ull << 30;
    const struct {
        const char* what;
        uint32_t wanted;
        uint64_t scene, memory;
        uint32_t expected, reason;
    } cases[] = {
        {"a small scene", 8, 5 * kMiB, kPlenty, 8, 0},
        {"300 sphere primitives", 8, 100 * kMiB, kPlenty, 8, 0},
        {"a 4M-triangle mesh", 6, 670 * kMiB, kPlenty, 2, 1},
        {"a copy larger than the budget", 6, 2048 * kMiB, kPlenty, 1, 1},
        {"memory for two further devices", 8, 100 * kMiB, 2 * (kBatchDeviceMemory + 100 * kMiB), 3, 2},
        {"memory for none", 8, 100 * kMiB, kBatchDeviceMemory, 1, 2},
        {"memory unknown", 8, 100 * kMiB, 0, 8, 0},
        {"one device wanted", 1, 2048 * kMiB, 1, 1, 0},
        {"no scene", 4, 0, kPlenty, 4, 0},
    };
    for (const auto& c : cases) {
        uint32_t reason = 9;
        EXPECT_EQ(choose_batch_devices_for_memory(c.wanted, c.scene, c.memory, &reason), c.expected) << c.what;
        EXPECT_EQ(reason, c.reason) << c.what;
    }
}

// The rasteriser threads of each further device: the cores a device's share leaves beside its
// queue thread; a single device keeps one per core.
TEST(BatchDevices, further_devices_rasterise_on_the_cores_their_shares_leave) {
    const struct {
        uint32_t devices, cores, expected;
    } cases[] = {
        {8, 8, 0}, {2, 8, 3}, {3, 8, 1}, {4, 8, 1}, {5, 8, 0}, {2, 2, 0},
        {16, 8, 0}, {4, 16, 3}, {2, 0, 0}, {1, 8, 8}, {0, 8, 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_further_device_threads(c.devices, c.cores), c.expected) << c.devices << " on " << c.cores;
}

// The devices a batch's work pays for: small batches stay on one device, large ones take every
// device the limit allows, never more than the views; the share's variable replaces the measured
// share when it is a positive number.
TEST(BatchDevices, count_follows_the_work_of_the_batch) {
    constexpr uint64_t kView = 128 * 128;
    constexpr uint32_t kForward = 0, kFast = 1, kRef = 2, kDebug = 3;
    struct Case {
        const char* what;
        BatchWork work;
        uint32_t limit;
        const char* share;
        uint32_t expected;
    };
    const Case cases[] = {
        {"4 x 2 at 64 x 64, a ball over a plane", {4, 2, 2 * 64 * 64, 9216}, 8, nullptr, 1},
        {"3 x 2 at 160 x 120, three primitives", {3, 2, 2 * 160 * 120, 3072}, 8, nullptr, 1},
        {"4 x 2 at 128 x 128, 32k triangles", {4, 2, 2 * 128 * 128, 32256}, 8, nullptr, 2},
        {"S1: 4 x 2 at 320 x 240, 314k triangles", {4, 2, 2 * 320 * 240, 313602}, 8, nullptr, 8},
        {"S2: 16 x 2 at 128 x 128, 31k triangles", {16, 2, 2 * 128 * 128, 30722}, 8, nullptr, 8},
        {"S4: 256 x 1 at 64 x 64, 31k triangles", {256, 1, 64 * 64, 30722}, 8, nullptr, 8},
        {"S2 under a cap of 3", {16, 2, 2 * 128 * 128, 30722}, 3, nullptr, 3},
        {"S2 on a machine of 16", {16, 2, 2 * 128 * 128, 30722}, 16, nullptr, 8},
        {"one environment", {1, 2, 2 * 320 * 240, 313602}, 8, nullptr, 1},
        {"a limit of one", {4, 2, 2 * 320 * 240, 313602}, 1, nullptr, 1},
        {"no more than the views", {2, 1, 2000 * 2000, 10'000'000}, 8, nullptr, 2},
        {"every view paying", {4, 2, 2 * 64 * 64, 9216}, 8, "1", 8},
        {"every view paying, fewer views", {3, 1, 64 * 64, 9216}, 8, "1", 3},
        {"a share of 2 ms", {4, 2, 2 * 64 * 64, 9216}, 8, "2000000", 4},
        {"not a number", {4, 2, 2 * 64 * 64, 9216}, 8, "fast", 1},
        {"zero", {4, 2, 2 * 64 * 64, 9216}, 8, "0", 1},
        {"negative", {4, 2, 2 * 64 * 64, 9216}, 8, "-5", 1},
        {"empty", {4, 2, 2 * 64 * 64, 9216}, 8, "", 1},
        // Path-traced views cost their pixel samples (a sphere on a ground, 128 x 128 at 16 samples,
        // on 6 CPUs: a limit of 7).
        {"FastPathTracer, 8 views", {8, 1, kView, 128, kFast, kView * 16}, 7, nullptr, 7},
        {"RefPathTracer, 8 views", {8, 1, kView, 128, kRef, kView * 16}, 7, nullptr, 7},
        {"RefPathTracer, 64 views", {64, 1, kView, 128, kRef, kView * 16}, 7, nullptr, 7},
        {"FastPathTracer, 2 views", {2, 1, kView, 128, kFast, kView * 16}, 7, nullptr, 2},
        {"FastPathTracer, 4 views of 8 x 8 at 1 sample", {4, 1, 64, 128, kFast, 64}, 7, nullptr, 1},
        {"the samples of a raster mode cost nothing", {8, 1, kView, 128, kForward, kView * 16}, 7, nullptr, 1},
        {"nor those of the debug views", {8, 1, kView, 128, kDebug, kView * 16}, 7, nullptr, 1},
        {"FastPathTracer, one environment", {1, 2, 2 * kView, 128, kFast, 2 * kView * 16}, 7, nullptr, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_batch_devices_for_work(c.work, c.limit, kBatchShareNs, c.share), c.expected)
            << c.what << ": " << batch_work_ns(c.work) << " ns";
}

// The device line (at Info) says what the CPUs cost only where the CPUs the process may use are
// fewer than the machine's and so give the batch fewer devices than the machine's CPUs would: a
// process on every CPU is never cut, however many devices its work would pay for beyond them, and
// a cut process whose batch needs no more devices than its CPUs give is not either. The batch:
// environments x 2 cameras at 64 x 64 of a ball over a plane.
TEST(BatchDevices, device_line_names_the_cut_only_where_the_process_cpus_cut_the_devices) {
    struct Case {
        uint32_t machineCpus, processCpus, views;
        bool cut;
        uint32_t onMachine;
    };
    const Case cases[] = {
        {8, 8, 8, false, 1},       {8, 8, 128, false, 8},    {8, 8, 512, false, 8},
        {8, 8, 8192, false, 8},    {16, 16, 512, false, 16}, {32, 32, 8192, false, 16},
        {1, 1, 512, false, 1},     {8, 2, 128, true, 8},     {8, 7, 512, true, 8},
        {8, 1, 512, true, 8},      {16, 8, 512, true, 16},   {32, 16, 8192, false, 16},
        {8, 2, 8, false, 1},       {8, 2, 20, false, 2},     {8, 2, 30, true, 3},
    };
    for (const Case& c : cases) {
        const BatchWork work{c.views / 2, 2, 2 * 64 * 64, 128};
        uint32_t onMachine = 0;
        EXPECT_EQ(batch_devices_cut_by_process_cpus(work, c.machineCpus, c.processCpus, 0, 0, nullptr, nullptr,
                                                    &onMachine),
                  c.cut)
            << c.views << " views, " << c.processCpus << " of " << c.machineCpus << " CPUs";
        EXPECT_EQ(onMachine, c.onMachine) << c.views << " views on " << c.machineCpus << " CPUs";
    }
    // A cap on the devices (the start-up's or QEL_RENDER_DEVICES) below the process's CPUs: the
    // CPUs cut nothing.
    const BatchWork large{256, 2, 2 * 64 * 64, 128};
    // A path-traced batch on every CPU is never cut either; on fewer it is, by one device more.
    const BatchWork traced{8, 1, 128 * 128, 128, 2, 128 * 128 * 16};
    uint32_t onMachine = 0;
    EXPECT_FALSE(batch_devices_cut_by_process_cpus(traced, 6, 6, 0, 0, nullptr, nullptr, &onMachine));
    EXPECT_EQ(onMachine, 7u);
    EXPECT_TRUE(batch_devices_cut_by_process_cpus(traced, 6, 2, 0, 0, nullptr, nullptr, &onMachine));
    EXPECT_FALSE(batch_devices_cut_by_process_cpus(large, 8, 4, /* cap= */ 2));
    EXPECT_FALSE(batch_devices_cut_by_process_cpus(large, 8, 4, 0, 0, /* devicesText= */ "3"));
    EXPECT_TRUE(batch_devices_cut_by_process_cpus(large, 8, 4, /* cap= */ 6));
}

}  // namespace
}  // namespace qel
