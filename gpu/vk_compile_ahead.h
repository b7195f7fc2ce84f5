// Compiling ahead, on a driver that compiles a program when a command first runs it.
//
// llvmpipe (Mesa's lavapipe) turns a pipeline's programs into machine code when a command first
// runs them, on the device's one queue thread, and keeps the code in Mesa's shader cache. The
// programs a recording binds for the first time are therefore compiled one after the other once
// it is submitted, and a cold first frame waits for their sum. A device set to compile ahead
// (set_compile_ahead) hands each compute program, at its compilation (its first bind, or
// compile_now) or before any pipeline of it exists (compile_ahead_hint), to a pool of helper
// threads, each with a helper device of its own on the same physical device (made with the pool
// and destroyed with it once its threads are joined, on the thread that starts and stops it, as a
// device is made or destroyed only while no other thread calls the driver: gpu/device_churn.h,
// and with the device's instance, whose rasteriser threads they share): the helper makes the
// same pipeline (the same code and set layouts, with every binding partially bound so that sets
// left unwritten are valid) and runs a dispatch of no workgroups, which has the driver compile the
// program and store its code in the cache. A submission waits for the programs its recording
// dispatches that helpers are still compiling, and its queue then reads their code from the
// cache, so that a frame waits for its slowest program rather than for the sum. The cache is the
// only way the helpers' work reaches the device: no pool starts where the driver would keep
// nothing of it (its cache turned off, its folder not writable, its disk full; see
// driver_cache_usable), nor on a driver that compiles when a pipeline is created.
//
// A program (by the hash of its code and entry point) is handed over once while the pool that
// took it lives: a device that compiles a program already handed over waits for that
// compilation, whether or not it compiles ahead itself. Helper threads start as programs arrive,
// at most kMaxCompileAheadThreads and one fewer than the CPUs the process may use, and take the
// largest program first; each gives the compiler's memory back after kHelperLinger without a
// program. A program the pool did not start
// when it stops is taken back: its waiters go on and their own queue compiles it. A helper that
// fails (its device, its pipeline, an allocation) gives the program up the same way: compiling
// ahead only ever saves time, and never changes what runs.
//
// The pools belong to the layer, under one lock: a pool is taken out by the one thread that stops
// it (the device's destruction, set_compile_ahead off, or the process's exit), and any other that
// stops the same device meanwhile waits until its helpers are joined. A process that exits with a
// device left running stops its pools in an exit handler that stays the last one registered while
// a pool runs (the driver and the validation layer are loaded again with each first device and
// register their teardown again), so that no helper compiles or gives its device back during that
// teardown; there is no registration while no pool runs. A forked child has none of its parent's
// helper threads: it forgets the parent's pools and programs (never joins, signals or frees
// them), and a device it makes may start a pool of its own.
//
// Contract: compile_ahead and wait_compile_ahead run on the thread that records and submits the
// device's work; the pool's own threads touch only their helper devices and the program records.
#pragma once

#include <chrono>
#include <cstdint>

#include <vulkan/vulkan_core.h>

namespace qel {

struct CommandBuffer;
struct ComputeShader;
struct GraphicsDevice;

namespace vk_backend {

inline constexpr uint32_t kMaxCompileAheadThreads = 4;
// How long a helper keeps the compiler's memory without a program.
inline constexpr std::chrono::milliseconds kHelperLinger{250};
// The free space the driver's cache needs for the helpers' work to count: a first frame's
// programs take some hundred KiB there.
inline constexpr uint64_t kDriverCacheRoom = 8ull << 20;

// At a compute pipeline's compilation: hands its program to the device's pool, or takes the
// compilation another device handed over (ComputeShader::mCompilingAhead). Nothing when the
// driver compiles at creation.
void compile_ahead(ComputeShader* cs);
// At a dispatch: notes the pipeline's compilation on a helper, while it runs, for the submission.
void note_compiling_ahead(CommandBuffer* cmdb, ComputeShader* cs);
// Before a submission: waits for the compilations its recording noted, outside the thread's
// engine turn. At a reset the notes are dropped with the recording.
void wait_compile_ahead(CommandBuffer* cmdb);
// At the device's destruction: stops its pool, if any, or waits while another thread stops it.
void stop_compile_ahead(GraphicsDevice* device);
// Whether the pipeline's program was handed over to a pool that still lives (for tests).
bool handed_over(const ComputeShader* cs);
// Whether the device has a pool that takes programs (for tests).
bool compiles_ahead(const GraphicsDevice* device);

// Whether Mesa's shader cache, as the driver reads its variables (MESA_SHADER_CACHE_DISABLE,
// MESA_SHADER_CACHE_DIR, MESA_DISK_CACHE_*, the older MESA_GLSL_CACHE_*, XDG_CACHE_HOME, HOME),
// keeps what a helper compiles: on, its folder made and writable where the driver writes, and
// kDriverCacheRoom free there.
bool driver_cache_usable();

// A logical device like `like`'s (its physical device, extensions and features) with one
// graphics queue, for a helper; null when it cannot be made. Defined with device creation; made
// under DeviceChurn, as its destruction must be.
VkDevice create_helper_device(const GraphicsDevice& like, VkQueue* queue);

// The helper threads the pool of a process allowed `cpus` CPUs may run: one fewer than the CPUs,
// at least 1, at most kMaxCompileAheadThreads.
uint32_t compile_ahead_threads(uint32_t cpus);

}  // namespace vk_backend
}  // namespace qel
