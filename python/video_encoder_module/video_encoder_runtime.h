// The video-encoder module's engine state around its GPUVideoEncoder: the start-up and shutdown
// sequences of the Python GPUVideoEncoder (memory system, thread registration, StringCache, the
// retained CUDA device, the resources directory) in plain C++, so that the C++ tests can drive
// them without Python.
//
// The state is process-wide and belongs to the one encoder that started it: one encoder per
// process. A second start-up while it runs is refused with a report and changes nothing (of the
// running encoder: "Video Encoder already started, ..."; of another: kOneEncoder); a start-up
// whose encoder failed undoes every step, so the module is not started afterwards; shutdown of an
// encoder that is not the running one only logs the encoder's not-started message.
#pragma once

#include <cstdint>

#include "python/video_encoder_module/gpu_video_encoder.h"

namespace qel::video_encoder_module {

inline constexpr const char* kLeakMessage = "GPUVideoEncoder: Memory leak detected.";
// The reason a start-up of another encoder is refused while one runs.
inline constexpr const char* kOneEncoder =
    "an encoder is already running in this process; one encoder per process: call its shutdown first.";

// The resources directory is the module's directory followed by "/assets" unless
// `resourcesOverride` is given (tests). `params` is copied; the caller's record is not changed.
// False when the encoder did not start; the reason is the encoder's startup_error().
bool startup(GPUVideoEncoder& encoder, const VideoEncoderStartupParams& params, const char* resourcesOverride = nullptr);
void shutdown(GPUVideoEncoder& encoder);

// Whether the engine state exists (some encoder started it).
bool engine_started();

}  // namespace qel::video_encoder_module
