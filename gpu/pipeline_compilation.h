// When a device's pipelines are compiled. By default a compute or graphics pipeline is compiled
// when it is created, so that the creation reports a failure at once. A device set to compile them
// on first use compiles each one the first time a command binds it (a dispatch or a draw), on the
// thread recording that command: a renderer creates every pipeline its passes might bind, and
// compiling only those a frame binds saves most of a device's start-up time and of the driver's
// memory for the code (on lavapipe about 1.2 s and 220 MiB a device, of which a forward batch
// binds a small part). A failure is then reported at that first bind, once, and the pipeline
// binds nothing as a failed creation would. Ray-tracing pipelines are always compiled at creation
// (their shader binding table is read from the compiled pipeline).
#pragma once

namespace qel {

struct CompiledShader;
struct ComputeShader;
struct GraphicsDevice;

// For the pipelines created on `device` from now on; null does nothing.
void set_pipelines_on_first_use(GraphicsDevice* device, bool onFirstUse);

// Compiles a compute pipeline made for compilation on first use now, as its first bind would;
// nothing if it is compiled already. For a frame that knows at its start that it will bind a
// large program late, so that its compilation starts at once: on a device that compiles ahead,
// on a helper (see set_compile_ahead), whose work the submission that runs it waits for. Null
// does nothing.
void compile_now(ComputeShader* shader);

// Hands a compute program of the library to the device's helpers now (see set_compile_ahead),
// before any pipeline of it exists: for a program a first frame will most likely bind, so that
// its compilation starts while the caller goes on with other work. The pipeline made later is
// compiled at its first bind as ever, and waits for the helper there. Where no frame binds it,
// only a helper's time was spent. Only where the driver compiles at first run (on another driver
// a helper would have to make a pipeline the frame may not use). Nothing for null.
void compile_ahead_hint(GraphicsDevice* device, const CompiledShader* program);

// Whether a helper is still compiling the pipeline's program for the driver's cache (see
// set_compile_ahead): a frame may then run what it recorded so far while it waits. False for null.
bool compiling_ahead(const ComputeShader* shader);

// Helper threads for `device`'s compilations (gpu/vk_compile_ahead.h), so that a first frame
// waits for its slowest program instead of their sum. On a driver that compiles a program when a
// command first runs it (llvmpipe), every compute program at its first bind (or compile_now, or
// compile_ahead_hint) goes to a helper device, which compiles it into the driver's shader cache;
// the submissions that run it wait for it. Nothing where that cache, through which the helpers
// hand their work over, would keep nothing of it (turned off, its folder not writable, its disk
// full), on a driver that compiles at creation, or once the process exits. Off stops the
// helpers. Null does nothing.
void set_compile_ahead(GraphicsDevice* device, bool on);

}  // namespace qel
