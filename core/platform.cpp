#include "core/platform.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <limits.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace qel
