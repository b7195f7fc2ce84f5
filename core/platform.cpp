#include "core/platform.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qel {

namespace {

// The kernel's name for the file mapped at `address`: absolute, with symbolic links resolved,
// whatever path the loader was handed.
bool mapped_file_name(const void* address, char* out, size_t capacity) {
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) return false;
    const auto target = reinterpret_cast<uintptr_t>(address);
    char* line = nullptr;
    size_t lineCapacity = 0;
    bool found = false;
    while (!found && getline(&line, &lineCapacity, maps) > 0) {
        // "start-end perms offset dev inode   path": the path runs to the end of the line.
        uintptr_t start = 0;
        uintptr_t end = 0;
        int pathOffset = 0;
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %*s %n", &start, &end, &pathOffset) < 2) continue;
        if (target < start || target >= end || pathOffset == 0) continue;
        char* path = line + pathOffset;
        path[std::strcspn(path, "\n")] = 0;
        size_t length = std::strlen(path);
        found = path[0] == '/' && length < capacity;
        if (found) std::memcpy(out, path, length + 1);
        break;
    }
    std::free(line);
    std::fclose(maps);
    return found;
}

bool module_file_name(char (&out)[PATH_MAX]) {
    const auto* self = reinterpret_cast<const void*>(&get_module_directory);
    Dl_info info;
    if (dladdr(self, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == 0) return false;
    if (info.dli_fname[0] == '/') return realpath(info.dli_fname, out) != nullptr;
    // A relative name is relative to the working directory at load time, which may have
    // changed since: ask the kernel which file holds this code. A program started through
    // PATH reports its bare name here too.
    if (mapped_file_name(self, out, sizeof out)) return true;
    return realpath(info.dli_fname, out) != nullptr;
}

}  // namespace

void get_module_directory(String& out) {
    char name[PATH_MAX];
    char* cut = module_file_name(name) ? std::strrchr(name, '/') : nullptr;
    if (cut == nullptr) {
        out.assign(".");
        return;
    }
    *cut = 0;  // a file directly in "/" leaves the empty string
    out.assign(name);
}

// Not inlined, so that its return address is a frame of its caller.
__attribute__((noinline)) uint16_t capture_callstack(uint64_t* addresses, uint16_t capacity) {
    if (addresses == nullptr || capacity == 0) return 0;
    // backtrace reports its own caller's frames first: this function's, and under a sanitizer
    // the interceptor's as well. Ask for a few frames more and start at our return address.
    constexpr int kSlack = 4;
    const int wanted = int(capacity) + kSlack;
    void* local[64 + kSlack];
    void** frames = wanted <= 64 + kSlack ? local : static_cast<void**>(std::malloc(sizeof(void*) * size_t(wanted)));
    if (frames == nullptr) return 0;
    const int captured = backtrace(frames, wanted);
    const void* caller = __builtin_return_address(0);
    int first = 0;
    while (first < captured && first < kSlack && frames[first] != caller) ++first;
    if (first == captured || first == kSlack) first = 1;  // not found: drop our own frame only
    uint16_t count = 0;
    for (int i = first; i < captured && count < capacity; ++i) addresses[count++] = reinterpret_cast<uint64_t>(frames[i]);
    if (frames != local) std::free(frames);
    return count;
}

void print_callstack(const uint64_t* addresses, uint32_t count, ELogLevel level) {
    if (addresses == nullptr) return;
    for (uint32_t i = 0; i < count && addresses[i] != 0; ++i) {
        void* address = reinterpret_cast<void*>(addresses[i]);
        // A return address may sit just past the end of its caller: look up the byte before it.
        Dl_info info;
        const char* name = "<unknown>";
        char* demangled = nullptr;
        if (dladdr(static_cast<char*>(address) - 1, &info) != 0 && info.dli_sname != nullptr) {
            int status = 0;
            demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
        }
        QEL_LOG(level, "Callstack", "[%zu] %p : %.255s", size_t(i), address, name);
        std::free(demangled);
    }
}

uint64_t process_working_set_size() {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return 0;
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
        found = std::sscanf(line, "VmRSS: %llu kB", &kib) == 1;
    }
    std::fclose(status);
    return found ? uint64_t(kib) * 1024u : 0;
}

namespace {

// The whole number of at most 18 digits at `text` after its leading spaces, `text` moved past it;
// -1 (`text` past the spaces) where no digit follows. at_end says whether the text ends there.
long long read_count(const char*& text) {
    while (*text == ' ') ++text;
    long long value = 0;
    int digits = 0;
    for (; *text >= '0' && *text <= '9' && digits < 18; ++text, ++digits) value = value * 10 + (*text - '0');
    return digits > 0 ? value : -1;
}

bool at_end(const char* text) {
    while (*text == ' ' || *text == '\n' || *text == '\t') ++text;
    return *text == '\0';
}

// ceil(quota / period) CPUs, or 0 (no cap) for a quota that is not a positive number.
uint32_t quota_cpus(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    const long long cpus = (quota + period - 1) / period;
    return cpus > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(cpus);
}

// "<quota> <period>" of cgroup v2; 0 for "max" and for text that does not read.
uint32_t cpu_max_cpus(const char* text) {
    const long long quota = read_count(text);
    if (quota < 0) return 0;
    const long long period = read_count(text);
    return period > 0 && at_end(text) ? quota_cpus(quota, period) : 0;
}

// The first line of a small file, NUL-terminated; false when it cannot be read.
bool read_first_line(const char* path, char* out, size_t capacity) {
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return false;
    const bool read = std::fgets(out, int(capacity), file) != nullptr;
    std::fclose(file);
    return read;
}

uint32_t affinity_cpus() {
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        const bool read = sched_getaffinity(0, size, set) == 0;
        const int count = read ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (read) return uint32_t(count);
        if (errno != EINVAL) break;  // EINVAL: the kernel's mask is larger than this one
    }
    return std::thread::hardware_concurrency();
}

constexpr const char* kControlGroupMount = "/sys/fs/cgroup";
constexpr const char* kSelfControlGroups = "/proc/self/cgroup";

// The value of the line "<key> <bytes>" of a "memory.stat" file; -1 where the file or the line
// cannot be read.
long long read_memory_stat(const char* directory, const char* key) {
    char file[PATH_MAX + 128];
    std::snprintf(file, sizeof file, "%s/memory.stat", directory);
    FILE* stat = std::fopen(file, "re");
    if (stat == nullptr) return -1;
    const size_t keyLength = std::strlen(key);
    char line[256];
    long long value = -1;
    while (value < 0 && std::fgets(line, sizeof line, stat) != nullptr) {
        if (std::strncmp(line, key, keyLength) != 0 || line[keyLength] != ' ') continue;
        const char* text = line + keyLength;
        const long long read = read_count(text);
        if (read >= 0 && at_end(text)) value = read;
    }
    std::fclose(stat);
    return value;
}

// Where the process sits in its control groups (/proc/self/cgroup): its cgroup v2 path, and for
// one cgroup v1 controller ("cpu", "memory") the hierarchy's controller list and the path in it.
struct ControlGroups {
    char v2[PATH_MAX] = "";
    char v1[PATH_MAX] = "";
    char v1Controllers[128] = "";
    bool hasV2 = false;
    bool hasV1 = false;
};

ControlGroups read_control_groups(const char* selfCgroupFile, const char* v1Controller) {
    ControlGroups groups;
    char line[PATH_MAX + 64];
    FILE* file = std::fopen(selfCgroupFile, "re");
    if (file == nullptr) return groups;
    const size_t wanted = std::strlen(v1Controller);
    while (std::fgets(line, sizeof line, file) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        // "<id>:<controllers>:<path>"
        char* controllers = std::strchr(line, ':');
        char* path = controllers != nullptr ? std::strchr(controllers + 1, ':') : nullptr;
        if (path == nullptr) continue;
        *path++ = '\0';
        *controllers++ = '\0';
        if (std::strncmp(line, "0", 2) == 0 && controllers[0] == '\0') {
            std::snprintf(groups.v2, sizeof groups.v2, "%s", path);
            groups.hasV2 = true;
            continue;
        }
        // v1: the hierarchy that holds the controller ("cpu,cpuacct", "cpu", "memory").
        for (const char* c = controllers; *c != '\0';) {
            const size_t length = std::strcspn(c, ",");
            if (length == wanted && std::strncmp(c, v1Controller, wanted) == 0) {
                std::snprintf(groups.v1, sizeof groups.v1, "%s", path);
                std::snprintf(groups.v1Controllers, sizeof groups.v1Controllers, "%s", controllers);
                groups.hasV1 = true;
            }
            c += length + (c[length] == ',' ? 1 : 0);
        }
    }
    std::fclose(file);
    return groups;
}

// Reads the first lines of the files `first` and `second` of the process's cgroup v1 group of the
// hierarchy `groups` names under the mount `root`, or of the hierarchy's root where the group's
// path is not visible (a container's view), and names that group's directory in `directory`;
// false when neither pair can be read.
bool read_v1_pair(const char* root, const ControlGroups& groups, const char* first, const char* second,
                  char* firstText, char* secondText, size_t capacity, char (&directory)[PATH_MAX + 64]) {
    char file[PATH_MAX + 192];
    for (const char* path : {static_cast<const char*>(groups.v1), "/"}) {
        std::snprintf(directory, sizeof directory, "%s/%s%s", root, groups.v1Controllers, path);
        std::snprintf(file, sizeof file, "%s/%s", directory, first);
        if (!read_first_line(file, firstText, capacity)) continue;
        std::snprintf(file, sizeof file, "%s/%s", directory, second);
        if (!read_first_line(file, secondText, capacity)) continue;
        return true;
    }
    return false;
}

// Calls `visit(first text, second text, group directory)` for the files `first` and `second` of
// every cgroup v2 group under the mount `root` from the process's own up to the root, each of
// which may cap it.
template <typename Visit>
void for_each_v2_group(const char* root, const ControlGroups& groups, const char* first, const char* second,
                       Visit visit) {
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s", groups.v2);
    char directory[PATH_MAX + 64];
    char file[PATH_MAX + 128];
    char firstText[128];
    char secondText[128];
    for (;;) {
        const char* group = std::strcmp(path, "/") == 0 ? "" : path;
        std::snprintf(directory, sizeof directory, "%s%s", root, group);
        std::snprintf(file, sizeof file, "%s/%s", directory, first);
        if (read_first_line(file, firstText, sizeof firstText)) {
            secondText[0] = '\0';
            if (second != nullptr) {
                std::snprintf(file, sizeof file, "%s/%s", directory, second);
                if (!read_first_line(file, secondText, sizeof secondText)) secondText[0] = '\0';
            }
            visit(firstText, secondText, directory);
        }
        char* last = std::strrchr(path, '/');
        if (last == nullptr || std::strcmp(path, "/") == 0) break;
        last[last == path ? 1 : 0] = '\0';
    }
}

// The CPUs the process's control groups allow, UINT32_MAX for no cap.
uint32_t cgroup_cpus() {
    const ControlGroups groups = read_control_groups(kSelfControlGroups, "cpu");
    // The smallest cap of the files read (cpu_count_rule gives UINT32_MAX for none).
    uint32_t cap = 0xFFFFFFFFu;
    char quota[128];
    char period[128];
    char directory[PATH_MAX + 64];
    if (groups.hasV1 && read_v1_pair(kControlGroupMount, groups, "cpu.cfs_quota_us", "cpu.cfs_period_us", quota,
                                     period, sizeof quota, directory))
        cap = cpu_count_rule(cap, nullptr, quota, period);
    if (groups.hasV2)
        for_each_v2_group(kControlGroupMount, groups, "cpu.max", nullptr, [&cap](const char* text, const char*, const char*) {
            cap = cpu_count_rule(cap, text, nullptr, nullptr);
        });
    return cap;
}

// MemAvailable of /proc/meminfo in bytes; 0 when it cannot be read.
uint64_t machine_available_memory() {
    FILE* file = std::fopen("/proc/meminfo", "re");
    if (file == nullptr) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, file) != nullptr)
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
    std::fclose(file);
    return uint64_t(kib) * 1024u;
}

}  // namespace

uint32_t cpu_count_rule(uint32_t maskCpus, const char* cpuMax, const char* cfsQuota, const char* cfsPeriod) {
    uint32_t count = maskCpus;
    if (cpuMax != nullptr) {
        if (const uint32_t cap = cpu_max_cpus(cpuMax); cap > 0 && cap < count) count = cap;
    }
    if (cfsQuota != nullptr && cfsPeriod != nullptr) {
        const char* q = cfsQuota;
        const char* p = cfsPeriod;
        const long long quota = read_count(q);
        const long long period = read_count(p);
        if (quota > 0 && at_end(q) && period > 0 && at_end(p)) {
            if (const uint32_t cap = quota_cpus(quota, period); cap > 0 && cap < count) count = cap;
        }
    }
    return count > 0 ? count : 1;
}

uint32_t available_cpu_count() {
    const uint32_t count = std::min(affinity_cpus(), cgroup_cpus());
    return count > 0 ? count : 1;
}

uint64_t memory_available_rule(uint64_t machineAvailable, const char* limit, const char* usage,
                               uint64_t inactiveFile) {
    const char* l = limit != nullptr ? limit : "";
    const char* u = usage != nullptr ? usage : "";
    const long long cap = read_count(l);
    const long long used = read_count(u);
    // "max", an unreadable text and cgroup v1's value for no limit (2^63 rounded to pages) set no cap.
    if (cap <= 0 || !at_end(l) || uint64_t(cap) >= (1ull << 62)) return machineAvailable;
    uint64_t left = uint64_t(cap);
    if (used >= 0 && at_end(u)) {
        // The working set: the kernel drops inactive file pages before it refuses the group memory.
        const uint64_t workingSet = uint64_t(used) - std::min(uint64_t(used), inactiveFile);
        left = workingSet < uint64_t(cap) ? uint64_t(cap) - workingSet : 1;
    }
    return machineAvailable == 0 ? left : std::min(machineAvailable, left);
}

uint64_t control_group_available_memory(uint64_t machineAvailable, const char* mount, const char* selfControlGroups) {
    uint64_t available = machineAvailable;
    const ControlGroups groups = read_control_groups(selfControlGroups, "memory");
    char limit[128];
    char usage[128];
    char directory[PATH_MAX + 64];
    // A stat file that cannot be read counts no page as reclaimable. v1's "total_" line covers the
    // group's descendants, as its usage does; v2's own lines already do.
    if (groups.hasV1 && read_v1_pair(mount, groups, "memory.limit_in_bytes", "memory.usage_in_bytes", limit, usage,
                                     sizeof limit, directory))
        available = memory_available_rule(available, limit, usage,
                                          uint64_t(std::max(0ll, read_memory_stat(directory, "total_inactive_file"))));
    if (groups.hasV2)
        for_each_v2_group(mount, groups, "memory.max", "memory.current",
                          [&available](const char* l, const char* u, const char* group) {
                              const long long inactive = read_memory_stat(group, "inactive_file");
                              available = memory_available_rule(available, l, u, uint64_t(std::max(0ll, inactive)));
                          });
    return available;
}

uint64_t available_memory() {
    return control_group_available_memory(machine_available_memory(), kControlGroupMount, kSelfControlGroups);
}

uint32_t machine_cpu_count() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? uint32_t(count) : 1u;
}

}  // namespace qel
