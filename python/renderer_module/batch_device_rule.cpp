/*
 * Decides over how many devices to spread a batch of rendering, from CPU count, memory, scene size
 * and estimated work, and how many threads each device gets. The rules are pure functions:
 * settings texts come in as arguments, so a result depends on nothing else. An upper limit from
 * CPUs and memory goes as `limit` into the choice by work, which may only lower it; the check for
 * a cut by process CPUs runs that chain twice. A memory figure of 0 means unknown and imposes no
 * limit.
 */
#include "python/renderer_module/batch_device_rule.h"

#include <algorithm>
#include <cstdlib>

namespace qel {

namespace {

// The render modes with a path-traced term (ERenderMode).
constexpr uint32_t kFastPathTracerMode = 1;
constexpr uint32_t kRefPathTracerMode = 2;

// The whole number of 0 or more `text` holds, else -1.
long long parse_whole(const char* text) {
    if (text == nullptr || text[0] == '\0') return -1;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // Trailing text fails the whole value ("4x" gives -1), and so does text without digits. A
    // number too large for long long is kept, as strtoll saturates.
    return end == text || *end != '\0' || value < 0 ? -1 : value;
}

// A positive whole number, else 0.
uint64_t parse_positive(const char* text) {
    const long long value = parse_whole(text);
    return value > 0 ? uint64_t(value) : 0;
}

// A positive whole number, else 0 (no cap).
uint32_t parse_cap(const char* text) { return uint32_t(std::min<uint64_t>(parse_positive(text), kMaxBatchDevices)); }

}  // namespace

// Starts from the CPUs and lets each further limit only lower the count, never below 1. A `cap` of
// 0, or an environment text that is no positive number, leaves the count as it is.
uint32_t choose_batch_device_count(uint32_t cap, uint32_t cores, uint64_t availableMemory, const char* environment) {
    uint32_t count = std::max(1u, cores);
    if (availableMemory > 0)
        count = uint32_t(std::min<uint64_t>(count, std::max<uint64_t>(1, availableMemory / kBatchDeviceMemory)));
    count = std::min(count, kMaxBatchDevices);
    if (cap > 0) count = std::min(count, cap);
    if (const uint32_t variable = parse_cap(environment); variable > 0) count = std::min(count, variable);
    return count;
}

// "0" is understood although it sets no cap; "-1" and "4x" are not.
bool batch_devices_text_understood(const char* environment) {
    return environment == nullptr || environment[0] == '\0' || parse_whole(environment) >= 0;
}

uint32_t choose_batch_devices_for_memory(uint32_t wanted, uint64_t sceneBytes, uint64_t availableMemory,
                                         uint32_t* reason) {
    if (reason != nullptr) *reason = 0;
    if (wanted <= 1) return std::max(wanted, 1u);
    // The first device is not charged for a scene copy; only the further ones must fit. With 4
    // wanted, a budget for 5 copies and memory for 1, the result is 2 with reason 2.
    const uint64_t further = wanted - 1;
    const uint64_t byBudget = sceneBytes > 0 ? kBatchSceneCopyBudget / sceneBytes : further;
    const uint64_t byMemory = availableMemory > 0 ? availableMemory / (kBatchDeviceMemory + sceneBytes) : further;
    const uint64_t chosen = std::min({further, byBudget, byMemory});
    // A tie between the two limits is reported as the budget (1).
    if (reason != nullptr && chosen < further) *reason = byMemory < byBudget ? 2 : 1;
    return uint32_t(1 + chosen);
}

uint64_t batch_work_ns(const BatchWork& work) {
    const uint64_t sampleNs = work.renderMode == kFastPathTracerMode ? kFastPathSampleNs
                              : work.renderMode == kRefPathTracerMode ? kRefPathSampleNs
                                                                      : 0;
    // `pixels` and `pixelSamples` count for a whole environment: they are not multiplied by the
    // cameras.
    const uint64_t perEnvironment = work.cameras * (kBatchViewNs + work.triangles * kBatchTriangleNs) +
                                    work.pixels * kBatchPixelNs + work.pixelSamples * sampleNs;
    return work.environments * perEnvironment;
}

bool batch_path_traced(const BatchWork& work) {
    return work.renderMode == kFastPathTracerMode || work.renderMode == kRefPathTracerMode;
}

uint32_t batch_device_cpus(const BatchWork& work, uint32_t cpus) {
    if (!batch_path_traced(work)) return cpus;
    const uint32_t fewest = work.renderMode == kRefPathTracerMode ? kRefBatchDeviceCpus : kFastBatchDeviceCpus;
    // Too few CPUs for a path-traced mode give 1, which holds the batch to one device.
    return cpus < fewest ? 1 : cpus + 1;
}

uint32_t most_batch_device_cpus(uint32_t cpus) {
    // A raster batch takes the CPUs; only the path-traced modes may take more.
    BatchWork fast, ref;
    fast.renderMode = kFastPathTracerMode;
    ref.renderMode = kRefPathTracerMode;
    // `cpus` itself must take part, since both path-traced values drop to 1 below their
    // thresholds.
    return std::max({cpus, batch_device_cpus(fast, cpus), batch_device_cpus(ref, cpus)});
}

uint64_t batch_memory_available(uint64_t available, uint32_t furtherDevices, uint64_t sceneBytes) {
    // Counts the further devices' scene copies as available again; an unknown 0 must stay 0, or
    // the sum would become a real limit.
    return available == 0 ? 0 : available + uint64_t(furtherDevices) * sceneBytes;
}

uint32_t choose_batch_devices_for_work(const BatchWork& work, uint32_t limit, uint64_t shareNs, const char* shareText) {
    if (const uint64_t value = parse_positive(shareText); value > 0) shareNs = value;
    // Also keeps the clamp below valid, which needs a limit of at least 1.
    if (work.environments <= 1 || limit <= 1) return 1;
    const uint64_t views = uint64_t(work.environments) * std::max(1u, work.cameras);
    // Rounds down: work worth 2.9 shares gets 2 devices, and never more than there are views.
    const uint64_t shares = batch_work_ns(work) / std::max<uint64_t>(1, shareNs);
    return uint32_t(std::clamp<uint64_t>(std::min<uint64_t>(shares, views), 1, limit));
}

bool batch_devices_cut_by_process_cpus(const BatchWork& work, uint32_t machineCpus, uint32_t processCpus, uint32_t cap,
                                       uint64_t availableMemory, const char* devicesText, const char* shareText,
                                       uint32_t* onMachine) {
    const uint32_t machineLimit =
        choose_batch_device_count(cap, batch_device_cpus(work, machineCpus), availableMemory, devicesText);
    const uint32_t machine = choose_batch_devices_for_work(work, machineLimit, kBatchShareNs, shareText);
    // Written before the early return, so the caller gets it whatever the answer.
    if (onMachine != nullptr) *onMachine = machine;
    if (processCpus >= machineCpus) return false;
    const uint32_t processLimit =
        choose_batch_device_count(cap, batch_device_cpus(work, processCpus), availableMemory, devicesText);
    const uint32_t process = choose_batch_devices_for_work(work, processLimit, kBatchShareNs, shareText);
    // Fewer CPUs alone are no cut: when the work fills only 3 shares, 16 and 4 CPUs both give a
    // raster batch at most 3 devices.
    return process < machine;
}

uint32_t choose_further_device_threads(uint32_t devices, uint32_t cores) {
    if (devices <= 1) return cores;
    // One less than the even share: 16 cores over 4 devices give 3, 6 cores over 4 give 0.
    return cores / devices > 1 ? cores / devices - 1 : 0;
}

}  // namespace qel
