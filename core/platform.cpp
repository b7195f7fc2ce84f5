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

// The CPUs the process's control groups allow, UINT32_MAX for no cap.
uint32_t cgroup_cpus() {
    char line[PATH_MAX + 64];
    FILE* groups = std::fopen("/proc/self/cgroup", "re");
    if (groups == nullptr) return 0xFFFFFFFFu;
    char v2[PATH_MAX] = "";
    char v1[PATH_MAX] = "";
    char v1Controllers[128] = "";
    bool hasV2 = false;
    bool hasV1 = false;
    while (std::fgets(line, sizeof line, groups) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        // "<id>:<controllers>:<path>"
        char* controllers = std::strchr(line, ':');
        char* path = controllers != nullptr ? std::strchr(controllers + 1, ':') : nullptr;
        if (path == nullptr) continue;
        *path++ = '\0';
        *controllers++ = '\0';
        if (std::strncmp(line, "0", 2) == 0 && controllers[0] == '\0') {
            std::snprintf(v2, sizeof v2, "%s", path);
            hasV2 = true;
            continue;
        }
        // v1: the hierarchy that holds the "cpu" controller ("cpu,cpuacct", "cpu").
        for (const char* c = controllers; *c != '\0';) {
            const size_t length = std::strcspn(c, ",");
            if (length == 3 && std::strncmp(c, "cpu", 3) == 0) {
                std::snprintf(v1, sizeof v1, "%s", path);
                std::snprintf(v1Controllers, sizeof v1Controllers, "%s", controllers);
                hasV1 = true;
            }
            c += length + (c[length] == ',' ? 1 : 0);
        }
    }
    std::fclose(groups);

    // The smallest cap of the files read (cpu_count_rule gives UINT32_MAX for none).
    uint32_t cap = 0xFFFFFFFFu;
    char file[PATH_MAX + 64];
    char text[128];
    if (hasV1) {
        // The group's own files, or the mount's root where the group's path is not visible (a
        // container's view).
        for (const char* path : {static_cast<const char*>(v1), "/"}) {
            char period[128];
            std::snprintf(file, sizeof file, "/sys/fs/cgroup/%s%s/cpu.cfs_quota_us", v1Controllers, path);
            if (!read_first_line(file, text, sizeof text)) continue;
            std::snprintf(file, sizeof file, "/sys/fs/cgroup/%s%s/cpu.cfs_period_us", v1Controllers, path);
            if (!read_first_line(file, period, sizeof period)) continue;
            cap = cpu_count_rule(cap, nullptr, text, period);
            break;
        }
    }
    if (hasV2) {
        // Every group from the process's own up to the root may cap it.
        for (;;) {
            std::snprintf(file, sizeof file, "/sys/fs/cgroup%s/cpu.max", std::strcmp(v2, "/") == 0 ? "" : v2);
            if (read_first_line(file, text, sizeof text)) cap = cpu_count_rule(cap, text, nullptr, nullptr);
            char* last = std::strrchr(v2, '/');
            if (last == nullptr || std::strcmp(v2, "/") == 0) break;
            last[last == v2 ? 1 : 0] = '\0';
        }
    }
    return cap;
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

uint32_t machine_cpu_count() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? uint32_t(count) : 1u;
}

}  // namespace qel
