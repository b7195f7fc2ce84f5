#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/platform.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

using namespace qel;

namespace {

// Loads a copy of the probe library from `directory` through a relative path, as Python may
// load an extension module, and changes the working directory away afterwards.
class LoadedProbe {
public:
    explicit LoadedProbe(const std::string& directory) {
        char cwd[PATH_MAX];
        mPreviousCwd = getcwd(cwd, sizeof cwd) ? cwd : "/";
        std::filesystem::create_directories(directory + "/modules");
        std::filesystem::copy_file(QEL_MODULE_PROBE_PATH, directory + "/modules/probe.so");
        EXPECT_EQ(chdir(directory.c_str()), 0);
        mHandle = dlopen("./modules/probe.so", RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(mHandle, nullptr) << dlerror();
        EXPECT_EQ(chdir("/"), 0);
    }
    ~LoadedProbe() {
        if (mHandle != nullptr) dlclose(mHandle);
        EXPECT_EQ(chdir(mPreviousCwd.c_str()), 0);
    }
    template <typename Fn>
    Fn* symbol(const char* name) {
        return mHandle ? reinterpret_cast<Fn*>(dlsym(mHandle, name)) : nullptr;
    }

private:
    void* mHandle = nullptr;
    std::string mPreviousCwd;
};

std::string own_directory() {
    TrackAllocator allocator;
    String directory(allocator);
    get_module_directory(directory);
    return directory.c_str();
}

}  // namespace

TEST(Platform, module_directory_of_a_library_loaded_by_relative_path) {
    test::TempDir dir;
    LoadedProbe probe(dir.path());
    auto* moduleDirectory = probe.symbol<unsigned(char*, unsigned)>("probe_module_directory");
    ASSERT_NE(moduleDirectory, nullptr);
    char text[PATH_MAX];
    ASSERT_LT(moduleDirectory(text, sizeof text), sizeof text);
    EXPECT_EQ(std::string(text), dir.path() + "/modules");
}

TEST(Platform, module_directory_of_the_program) {
    const std::string program = std::filesystem::canonical("/proc/self/exe").string();
    EXPECT_EQ(own_directory(), program.substr(0, program.rfind('/')));
    // The answer does not depend on the working directory.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(own_directory(), program.substr(0, program.rfind('/')));
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(Platform, callstack_capture_and_print) {
    test::TempDir dir;
    LoadedProbe probe(dir.path());
    using CaptureFn = unsigned short(uint64_t*, unsigned short);
    auto* capture = probe.symbol<CaptureFn>("probe_capture");
    auto* scaled = probe.symbol<int(int, double)>("_ZN5probe6scaledEid");
    ASSERT_NE(capture, nullptr);
    ASSERT_NE(scaled, nullptr);

    uint64_t frames[16] = {};
    const uint16_t count = capture(frames, 16);
    ASSERT_GE(count, 2u);  // at least the probe and this test
    uint64_t one[2] = {0, 0xDEAD};
    EXPECT_EQ(capture(one, 1), 1u);
    EXPECT_EQ(one[1], 0xDEADu);  // the capacity is respected
    EXPECT_EQ(capture(one, 0), 0u);

    test::CaptureLogger logger;
    // A return address points just past a call; the printed name is that of the function the
    // byte before it belongs to.
    const uint64_t listed[] = {frames[0], one[0], reinterpret_cast<uint64_t>(scaled) + 1, 0x10, 0, frames[1]};
    print_callstack(listed, 6, ELogLevel::Warning);
    const auto lines = logger.take();
    ASSERT_EQ(lines.size(), 4u);  // stops at the null address
    const std::regex line(R"(\[WARNING\]\[Callstack\] \[(\d)\] 0x[0-9a-f]+ : (.*))");
    const char* names[] = {"probe_capture", "probe_capture", "probe::scaled(int, double)", "<unknown>"};
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
        EXPECT_EQ(m[1].str(), std::to_string(i));
        EXPECT_EQ(m[2].str(), names[i]);
    }
    print_callstack(listed, 1, ELogLevel::Verbose);  // a level the logger does not take
    EXPECT_TRUE(logger.empty());
}

TEST(Platform, working_set_follows_touched_memory) {
    const uint64_t before = process_working_set_size();
    EXPECT_GT(before, 0u);
    constexpr size_t kBytes = 64u << 20;
    std::vector<uint8_t> block(kBytes, 1);  // every page written
    const uint64_t after = process_working_set_size();
    EXPECT_GE(after, before + kBytes / 2);
    EXPECT_EQ(after % 1024, 0u);
}

// The CPUs a process may use: its affinity mask, capped by a cgroup quota rounded up to whole CPUs.
TEST(Platform, cpu_count_is_the_mask_capped_by_the_cgroup_quota) {
    const struct {
        uint32_t mask;
        const char *cpuMax, *cfsQuota, *cfsPeriod;
        uint32_t expected;
    } cases[] = {
        {8, nullptr, nullptr, nullptr, 8},             // no quota anywhere
        {3, nullptr, nullptr, nullptr, 3},             // taskset -c 5-7
        {8, "max 100000\n", nullptr, nullptr, 8},      // v2 without a quota
        {8, "200000 100000\n", nullptr, nullptr, 2},   // v2: two CPUs' time
        {8, "150000 100000", nullptr, nullptr, 2},     // a fraction counts as a whole CPU
        {8, "50000 100000", nullptr, nullptr, 1},      // half a CPU
        {2, "400000 100000", nullptr, nullptr, 2},     // the mask is the smaller
        {8, nullptr, "-1\n", "100000\n", 8},           // v1 without a quota
        {8, nullptr, "300000\n", "100000\n", 3},       // v1: three CPUs' time
        {8, nullptr, "250000", "100000", 3},
        {4, "300000 100000", "100000", "100000", 1},   // both set: the smaller
        {8, "", nullptr, nullptr, 8},                  // unreadable texts set no cap
        {8, "abc 100000", nullptr, nullptr, 8},
        {8, "200000 0", nullptr, nullptr, 8},
        {8, "200000", nullptr, nullptr, 8},
        {8, "200000 100000 7", nullptr, nullptr, 8},
        {8, nullptr, "200000", "0", 8},
        {8, nullptr, "200000", nullptr, 8},
        {8, nullptr, "0", "100000", 8},
        {0, nullptr, nullptr, nullptr, 1},             // never below one
        {0, "max 100000", nullptr, nullptr, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cpu_count_rule(c.mask, c.cpuMax, c.cfsQuota, c.cfsPeriod), c.expected)
            << c.mask << " [" << (c.cpuMax ? c.cpuMax : "-") << "] [" << (c.cfsQuota ? c.cfsQuota : "-") << "/"
            << (c.cfsPeriod ? c.cfsPeriod : "-") << "]";
}

// The memory the process may take: the machine's available memory, capped by what its control
// group's limit leaves beyond its working set (its use less its inactive file cache); "max",
// cgroup v1's "no limit" value and unreadable texts cap nothing.
TEST(Platform, available_memory_is_capped_by_the_control_groups_limit) {
    constexpr uint64_t kGiB = 1ull << 30;
    const struct {
        uint64_t machine;
        const char* limit;
        const char* usage;
        uint64_t inactiveFile;
        uint64_t expected;
    } cases[] = {
        {16 * kGiB, "4294967296\n", "1073741824\n", 0, 3 * kGiB},  // cgroup v2 memory.max / memory.current
        {2 * kGiB, "4294967296", "1073741824", 0, 2 * kGiB},         // the machine has less
        {16 * kGiB, "max\n", "1073741824", 0, 16 * kGiB},
        {16 * kGiB, "9223372036854771712\n", "1073741824", 0, 16 * kGiB},  // cgroup v1 without a limit
        {16 * kGiB, "4294967296", "5368709120", 0, 1},                      // the limit already reached
        {16 * kGiB, "4294967296", "x", 0, 4 * kGiB},                        // use unknown: the limit
        {16 * kGiB, "4G", "0", 0, 16 * kGiB},
        {16 * kGiB, "", "0", 0, 16 * kGiB},
        {16 * kGiB, nullptr, nullptr, 0, 16 * kGiB},
        {0, "4294967296", "1073741824", 0, 3 * kGiB},                       // MemAvailable unread
        {0, "max", "0", 0, 0},
        // A group its file cache has filled: the inactive cache is the kernel's to drop.
        {24 * kGiB, "8589934592", "8589934592", 6 * kGiB, 6 * kGiB},
        {24 * kGiB, "8589934592", "8589934592", 8 * kGiB, 8 * kGiB},
        {4 * kGiB, "8589934592", "8589934592", 8 * kGiB, 4 * kGiB},
        {24 * kGiB, "8589934592", "1073741824", 2 * kGiB, 8 * kGiB},        // more cache than use: none used
        {24 * kGiB, "8589934592", "10737418240", 1 * kGiB, 1},              // past the limit even without it
        {24 * kGiB, "max", "8589934592", 6 * kGiB, 24 * kGiB},
    };
    for (const auto& c : cases)
        EXPECT_EQ(memory_available_rule(c.machine, c.limit, c.usage, c.inactiveFile), c.expected)
            << c.machine << " [" << (c.limit ? c.limit : "-") << "] [" << (c.usage ? c.usage : "-") << "] "
            << c.inactiveFile;
    // This process: the machine's MemAvailable at most.
    const uint64_t available = available_memory();
    EXPECT_GT(available, 0u);
}

// The same rule over control group files as the kernel lays them out: cgroup v2 (the process's
// group and those above it) and cgroup v1 (the memory hierarchy, or its root in a container's view).
TEST(Platform, available_memory_reads_the_working_set_from_control_group_files) {
    constexpr uint64_t kGiB = 1ull << 30;
    constexpr uint64_t kMachine = 24 * kGiB;
    const std::string v2Stat = "anon 1073741824\nfile 7516192768\nactive_file 1073741824\ninactive_file 6442450944\n";
    const std::string v1Stat = "cache 17440768\ninactive_file 73728\ntotal_cache 7516192768\n"
                               "total_inactive_file 6442450944\n";
    const struct {
        const char* name;
        const char* self;  // the process's /proc/<pid>/cgroup
        std::vector<std::pair<std::string, std::string>> files;
        uint64_t expected;
    } cases[] = {
        {"v2 group its cache has filled", "0::/job\n",
         {{"job/memory.max", "8589934592\n"}, {"job/memory.current", "8589934592\n"}, {"job/memory.stat", v2Stat}},
         6 * kGiB},  // 8 GiB less a working set of 2
        {"v2 without a limit", "0::/job\n",
         {{"job/memory.max", "max\n"}, {"job/memory.current", "8589934592\n"}, {"job/memory.stat", v2Stat}},
         kMachine},
        {"v2 limit below the machine's memory, little cache", "0::/job\n",
         {{"job/memory.max", "4294967296\n"},
          {"job/memory.current", "1073741824\n"},
          {"job/memory.stat", "anon 1006632960\ninactive_file 67108864\n"}},
         3 * kGiB + 64 * (1ull << 20)},
        {"v2 parent's limit is the smaller", "0::/a/job\n",
         {{"a/memory.max", "4294967296\n"}, {"a/memory.current", "4294967296\n"},
          {"a/memory.stat", "inactive_file 1073741824\n"}, {"a/job/memory.max", "max\n"},
          {"a/job/memory.current", "4294967296\n"}},
         1 * kGiB},
        {"v2 without a stat file: the use counts whole", "0::/job\n",
         {{"job/memory.max", "8589934592\n"}, {"job/memory.current", "6442450944\n"}},
         2 * kGiB},
        {"v1 group its cache has filled", "4:memory:/job\n0::/\n",
         {{"memory/job/memory.limit_in_bytes", "8589934592\n"},
          {"memory/job/memory.usage_in_bytes", "8589934592\n"},
          {"memory/job/memory.stat", v1Stat}},
         6 * kGiB},  // 8 GiB less a working set of 2
        {"v1 container's view: the hierarchy's root", "4:memory:/docker/abc\n",
         {{"memory/memory.limit_in_bytes", "8589934592\n"},
          {"memory/memory.usage_in_bytes", "8589934592\n"},
          {"memory/memory.stat", v1Stat}},
         6 * kGiB},  // 8 GiB less a working set of 2
        {"v1 without a limit", "4:memory:/job\n",
         {{"memory/job/memory.limit_in_bytes", "9223372036854771712\n"},
          {"memory/job/memory.usage_in_bytes", "8589934592\n"},
          {"memory/job/memory.stat", v1Stat}},
         kMachine},
        {"v1 limit below the machine's memory, no cache", "4:memory:/job\n",
         {{"memory/job/memory.limit_in_bytes", "4294967296\n"},
          {"memory/job/memory.usage_in_bytes", "1073741824\n"},
          {"memory/job/memory.stat", "cache 0\ntotal_inactive_file 0\n"}},
         3 * kGiB},
        {"no control group files", "0::/job\n", {}, kMachine},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        for (const auto& [name, text] : c.files) dir.write("fs/" + name, text);
        const std::string self = dir.write("cgroup", c.self);
        std::filesystem::create_directories(dir.path("fs"));
        EXPECT_EQ(control_group_available_memory(kMachine, dir.path("fs").c_str(), self.c_str()), c.expected) << c.name;
    }
}

// This process's count follows its affinity mask.
TEST(Platform, available_cpus_follow_the_affinity_mask_and_the_machines_do_not) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    const uint32_t all = available_cpu_count();
    EXPECT_GE(all, 1u);
    EXPECT_LE(all, uint32_t(CPU_COUNT(&saved)));
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &saved)) continue;
        CPU_SET(cpu, &one);
        break;
    }
    const uint32_t machine = machine_cpu_count();
    EXPECT_LE(all, machine);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(available_cpu_count(), 1u);
    EXPECT_EQ(machine_cpu_count(), machine);  // the machine's CPUs, whatever the process may use
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(available_cpu_count(), all);
}
