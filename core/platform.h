// Process-level platform services: the directory of the module that holds the engine, call
// stacks for diagnostics, the process's resident memory, the memory and the CPUs it may use. Stateless.
#pragma once

#include <cstdint>

#include "core/log.h"
#include "core/string.h"

namespace qel {

// Sets `out` to the absolute directory of the shared object (or program) that contains this
// code, without a trailing separator. Each extension module links its own engine copy, so this
// is that module's directory. It stays right when the module was loaded through a relative
// path and the working directory changed since. Never fails: "." when the module file cannot
// be found; "" when the file sits directly in "/".
void get_module_directory(String& out);

// Captures up to `capacity` return addresses of the calling thread, innermost first; the first
// lies in the function that called capture_callstack. Returns the count captured.
uint16_t capture_callstack(uint64_t* addresses, uint16_t capacity);

// Logs one line per address under the category "Callstack" at `level`, "[%zu] %p : %s" with
// the index, the address and the demangled symbol name (at most 255 characters; "<unknown>"
// when the address has no exported symbol), until `count` lines or a null address. Safe on
// any thread.
void print_callstack(const uint64_t* addresses, uint32_t count, ELogLevel level);

// Resident set size of the process in bytes, 0 when it cannot be read.
uint64_t process_working_set_size();

// The CPUs this process may run on, the count every choice of threads or devices sizes its work
// by: the CPUs of its affinity mask (sched_getaffinity), no more than the CPU quota of its
// control group where one is set (cgroup v2 "cpu.max" of its group and every group above it,
// else cgroup v1 "cpu.cfs_quota_us" / "cpu.cfs_period_us"), a fraction of a CPU counted as a
// whole one; at least 1. The machine's count where the mask cannot be read.
uint32_t available_cpu_count();

// The memory this process may still take, in bytes: the machine's available memory (MemAvailable
// of /proc/meminfo), no more than what the memory limit of its control group leaves beyond the
// group's working set (cgroup v2 "memory.max" less "memory.current" and the "inactive_file" of
// "memory.stat", of its group and every group above it, else cgroup v1 "memory.limit_in_bytes"
// less "memory.usage_in_bytes" and the "total_inactive_file" of "memory.stat"): the file cache
// the kernel drops before it refuses memory is counted as free, as container runtimes count it.
// 0 when none of them can be read.
uint64_t available_memory();

// What available_memory reads, from the control group files under `mount` (a cgroup v2 mount, or
// the directory holding cgroup v1's hierarchies) for the process whose "/proc/<pid>/cgroup" is the
// file `selfControlGroups`, capping `machineAvailable` bytes (0: unknown).
uint64_t control_group_available_memory(uint64_t machineAvailable, const char* mount, const char* selfControlGroups);

// The rule of available_memory on what it read: `machineAvailable` bytes (0: unknown), capped by
// the limit `limit` (the text of a "memory.max" or "memory.limit_in_bytes": bytes, or "max") less
// the working set: the use `usage` (the text of "memory.current" or "memory.usage_in_bytes") less
// the group's `inactiveFile` bytes of reclaimable file cache (0 when unknown). A limit the working
// set has already reached leaves 1 byte. A limit that does not read as bytes, "max", and cgroup
// v1's value for no limit (2^62 bytes or more) set no cap.
uint64_t memory_available_rule(uint64_t machineAvailable, const char* limit, const char* usage,
                               uint64_t inactiveFile);

// The CPUs the machine has online (sysconf), whatever the process may use; at least 1.
uint32_t machine_cpu_count();

// The rule of available_cpu_count on what it read: `maskCpus` CPUs in the affinity mask, capped
// by the quota `cpuMax` holds (the text of a cgroup v2 "cpu.max": "<quota> <period>" or
// "max <period>") and by `cfsQuota` / `cfsPeriod` (the texts of cgroup v1's files, quota -1 for
// none), each when not null. A quota of q microseconds a period of p allows ceil(q / p) CPUs; a
// text that does not read as such sets no cap. At least 1.
uint32_t cpu_count_rule(uint32_t maskCpus, const char* cpuMax, const char* cfsQuota, const char* cfsPeriod);

}  // namespace qel
