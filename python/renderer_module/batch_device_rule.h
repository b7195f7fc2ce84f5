// The batch device rule: how many devices render_batch spreads a batch over (GPUBridge), from the
// CPUs and the memory the process may use, the caps, and the batch's work (its views, pixels,
// triangles and, in a path-traced mode, its pixel samples); and how many rasteriser threads each
// further device is given. Pure functions of what they are handed, so that the tables of
// tests/bridge/batch_device_rule_test.cpp can hold every case.
#pragma once

#include <cstdint>

namespace qel {

// The most devices one batch is spread over.
inline constexpr uint32_t kMaxBatchDevices = 16;
// Host memory set aside for each device when the count is chosen from the machine: a further
// device, compiling its pipelines on first use, measured 67 to 77 MiB of resident memory on the
// 16 x 2 at 128 x 128, 4 x 2 at 320 x 240 and 256 x 1 at 64 x 64 batches (the first, with the
// engine's shared parts, about 170 MiB).
inline constexpr uint64_t kBatchDeviceMemory = 256ull << 20;

// Each further device holds a copy of the loaded scene beside kBatchDeviceMemory: its geometry (the
// arrays on the CPU, the buffers made from them, the BLASes) and its textures
// (RenderingScene::device_bytes; about 60 MiB of a further device's own are counted by
// kBatchDeviceMemory, and its scene copy, measured on lavapipe, 0.3 MiB a sphere primitive, 150 MiB a
// million triangles of a mesh). The copies of all the further devices of a batch together stay
// within this budget, so that a batch of a large scene costs at most about 1 GiB beyond one
// device's memory.
inline constexpr uint64_t kBatchSceneCopyBudget = 1ull << 30;

// How many devices a batch may use: one per core (`cores`: the CPUs the process may use,
// available_cpu_count(); a device keeps less than one core busy: its
// queue thread and the rasteriser threads it wakes take turns on each image), no more than the
// available memory holds at kBatchDeviceMemory each, at most kMaxBatchDevices, at least 1; then
// capped by `cap` and by the environment variable QEL_RENDER_DEVICES when either is a positive
// number (0 or unset: no cap).
uint32_t choose_batch_device_count(uint32_t cap, uint32_t cores, uint64_t availableMemory, const char* environment);

// Whether the text of QEL_RENDER_DEVICES reads as the rule reads it: unset or empty, or a whole
// number of 0 or more (0: no cap). Any other text caps nothing, and start-up says so once.
bool batch_devices_text_understood(const char* environment);

// The work of one batch, as the device rule reads it.
struct BatchWork {
    uint32_t environments = 1;
    uint32_t cameras = 1;
    uint64_t pixels = 0;        // of one environment's views together (every camera's w x h)
    uint64_t triangles = 0;     // drawn per view at most (the scene's meshlets times 64)
    uint32_t renderMode = 0;    // ERenderMode: Forward, FastPathTracer, RefPathTracer, Debug
    uint64_t pixelSamples = 0;  // of one environment's views together (every camera's w x h x samples per pixel)
};

// The rule's costs, in nanoseconds of one device's wall time, fitted on an 8-core machine to one
// device's figures (default rasteriser threads): a view's fixed cost (its recording, PreRender,
// classification, packing and read-back), each pixel and each triangle drawn. A further device
// pays once its share holds kBatchShareNs of such work: below that its own submission, wait,
// thread hand-over and slice copy, and the memory of one more device, cost more than the
// overlap brings (4 x 2 views of 64 x 64 and 3 x 2 of 160 x 120 of a few thousand triangles ran
// no faster on 2 to 8 devices than on one).
inline constexpr uint64_t kBatchViewNs = 600'000;
inline constexpr uint64_t kBatchPixelNs = 55;
inline constexpr uint64_t kBatchTriangleNs = 23;
inline constexpr uint64_t kBatchShareNs = 8'000'000;
// A path-traced view costs its pixel samples on top, in the wall time of a device that traces on
// one core (as a further device does): measured on lavapipe with a diffuse sphere on a ground under
// a constant sky at 128 x 128 and 16 samples, about 2 us a pixel sample in FastPathTracer (three
// bounces after the rasterised primary surface) and 3 us in RefPathTracer (the camera ray traced
// too; bench/python/bench_path_tracer_rays.py splits them). A view of 128 x 128 at 16 samples is
// then 0.5 to 0.8 s of work: every batch of several such views pays for its devices.
inline constexpr uint64_t kFastPathSampleNs = 2'000;
inline constexpr uint64_t kRefPathSampleNs = 3'000;

// Whether the batch's views are path-traced (FastPathTracer or RefPathTracer).
bool batch_path_traced(const BatchWork& work);

// The fewest CPUs on which a path-traced batch takes further devices: on fewer, device 0's pool of
// threads keeps them about as busy on its own (one 128 x 128 view at 16 samples kept 1.97 of 2, 3.8
// of 4 and 5.6 of 6 busy in RefPathTracer, 1.9 of 2 in FastPathTracer), and a further device,
// rendering on one thread beside the pool, only costs memory (60 to 70 MiB each) and time
// (RefPathTracer 8 views on 2 CPUs 0.88 against 0.99 images/s on device 0 alone, 64 views on 4 CPUs
// 1.54 against 1.69; FastPathTracer 8 views on 2 CPUs 1.19 against 1.27). From these on, the
// further devices fill the CPUs the pool leaves idle between its passes (FastPathTracer 8 views
// on 4 CPUs 2.52 against 2.21 images/s; RefPathTracer 64 views on 6 CPUs 2.58 against 2.41, on 8
// 3.47 against 2.86).
inline constexpr uint32_t kFastBatchDeviceCpus = 4;
inline constexpr uint32_t kRefBatchDeviceCpus = 6;

// The CPUs the device count of a batch is sized by, out of the `cpus` the process may use: a raster
// batch one device per CPU; a path-traced batch device 0 and a further device per CPU, on fewer
// than kFastBatchDeviceCpus or kRefBatchDeviceCpus device 0 alone (1). A path-traced view keeps one
// device's threads busy for a long time, so each further device (whose driver runs its work on its
// queue thread alone, choose_further_device_threads) takes a CPU of its own while device 0, with the
// driver's pool of threads, works through its share on the CPUs left idle whenever a further device
// is done or waits.
uint32_t batch_device_cpus(const BatchWork& work, uint32_t cpus);
// The most of batch_device_cpus over the render modes: what bounds the devices any batch may take.
uint32_t most_batch_device_cpus(uint32_t cpus);

// The estimated one-device time of a batch in nanoseconds: the raster work of its views, and the
// pixel samples of a path-traced mode at kFastPathSampleNs or kRefPathSampleNs each.
uint64_t batch_work_ns(const BatchWork& work);
// The devices a batch is spread over: as many as its work fills with shares of `shareNs` (at
// least one), never more than its views, one for a single environment, at most `limit` (the
// choice of choose_batch_device_count). `shareText` (the environment variable
// QEL_RENDER_DEVICE_SHARE_NS), when a positive number, replaces `shareNs`: the rule re-measured
// on another machine, or 1 to spread every batch by the caps alone.
uint32_t choose_batch_devices_for_work(const BatchWork& work, uint32_t limit, uint64_t shareNs = kBatchShareNs,
                                       const char* shareText = nullptr);

// The memory the further devices of a batch may take: `available` (available_memory(), read while
// the previous allocation's `furtherDevices` further devices still hold their copies of the scene
// of `sceneBytes`) with those copies added back, since the devices chosen anew hold them again
// rather than beside them; 0 (unknown) stays 0.
uint64_t batch_memory_available(uint64_t available, uint32_t furtherDevices, uint64_t sceneBytes);

// The devices a batch of a scene whose copy takes `sceneBytes` on each device may use out of
// `wanted` (choose_batch_devices_for_work): every further device costs kBatchDeviceMemory and a
// copy of the scene, as many as `availableMemory` (batch_memory_available; 0: unknown, no cap)
// holds at that cost and as many as kBatchSceneCopyBudget holds copies; device 0 always. Why it
// chose fewer than `wanted`, when it did, goes to `reason` (0 none, 1 the budget, 2 the memory).
uint32_t choose_batch_devices_for_memory(uint32_t wanted, uint64_t sceneBytes, uint64_t availableMemory,
                                         uint32_t* reason = nullptr);

// Whether the line allocate_scene_buffers logs of its devices (at Info) says that the CPUs the
// process may use cost the batch devices: only where those CPUs (`processCpus`: its affinity mask
// or CPU quota) are fewer than the machine has (`machineCpus`) and so give the batch fewer devices
// than its work takes on the machine's CPUs. More devices than the machine's CPUs never pay, so a process that may use them all is
// never cut. Both counts are sized by batch_device_cpus. `cap`, `availableMemory` and `devicesText`
// as choose_batch_device_count, `shareText`
// as choose_batch_devices_for_work; `onMachine`, when not null, gets the devices the machine's
// CPUs give the batch.
bool batch_devices_cut_by_process_cpus(const BatchWork& work, uint32_t machineCpus, uint32_t processCpus,
                                       uint32_t cap = 0, uint64_t availableMemory = 0,
                                       const char* devicesText = nullptr, const char* shareText = nullptr,
                                       uint32_t* onMachine = nullptr);

// The rasteriser threads lavapipe is asked to give each further device of a batch spread over
// `devices` devices on `cores` cores: the cores each device's share leaves beside its queue
// thread, cores / devices - 1 (none for 8 devices on 8 cores); one device keeps the driver's own
// count (returned as `cores`). Device 0, made at start-up for batches of any size, keeps the
// driver's count too. The queue threads of several devices already keep the cores busy, and a
// rasteriser thread of each woken for views of a few thousand pixels costs more CPU than it takes
// off the queue thread: on 8 cores, batches of 16 x 2 views at 128 x 128 and 256 x 1 at 64 x 64
// over eight devices took 0.85x and 0.82x the CPU per image without them (averages of six noisy
// rounds), 4 x 2 at 320 x 240 0.91x, and the images are the same bytes.
uint32_t choose_further_device_threads(uint32_t devices, uint32_t cores);

}  // namespace qel
