// The renderer module's engine state around its GPUBridge: the start-up and shutdown sequences of
// QelRenderer (memory system, thread registration, StringCache, the retained CUDA device, the
// resources directory) in plain C++, so that the C++ tests can drive them without Python.
//
// The state is process-wide and belongs to the one bridge that started it: one renderer per
// process. A second startup while it runs is refused with a report and changes nothing (of the
// running bridge: "Bridge already started, ..."; of another: kOneRenderer); a failed start-up
// undoes every step, so the module is not started afterwards; shutdown of a bridge that is not
// the running one only logs the bridge's not-started message.
#pragma once

#include <cstdint>

#include "python/renderer_module/gpu_bridge.h"

namespace qel::renderer_module {

inline constexpr const char* kLeakMessage = "QelRendererImplPy: Memory leak detected.";
// The reason a start-up of another bridge is refused while one runs.
inline constexpr const char* kOneRenderer =
    "a renderer is already running in this process; one renderer per process: call its shutdown first.";

// The resources directory is the module's directory followed by "/assets" unless
// `resourcesOverride` is given (tests). False when the renderer did not start; the reason is the
// bridge's startup_error().
bool startup(GPUBridge& bridge, const BridgeStartupParams& params, const char* resourcesOverride = nullptr);
void shutdown(GPUBridge& bridge);

// Whether the engine state exists (some bridge started it).
bool engine_started();
// The ordinal of the CUDA device given at the running start-up; 0 when not started.
uint32_t cuda_device_ordinal();

}  // namespace qel::renderer_module
