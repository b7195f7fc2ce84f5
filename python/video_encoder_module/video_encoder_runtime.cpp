#include "python/video_encoder_module/video_encoder_runtime.h"

#include "core/log.h"
#include "core/scratch_scope.h"
#include "core/string.h"
#include "python/common/module_engine.h"

namespace qel::video_encoder_module {

namespace {

struct EngineState {
    GPUVideoEncoder* owner = nullptr;  // the encoder whose start-up made the state
    module_engine::CudaSelection cuda;
};

EngineState gEngine;

}  // namespace

void startup(GPUVideoEncoder& encoder, const VideoEncoderStartupParams& params, const char* resourcesOverride) {
    if (gEngine.owner != nullptr) {
        QEL_LOG_ERROR(kVideoEncoderCategory, "startup: Video Encoder already started, call shutdown first.");
        return;
    }
    VideoEncoderStartupParams copy = params;
    gEngine.owner = &encoder;
    // A device that cannot be retained is reported by the CUDA layer; the encoder then refuses
    // to start, since it could not take frames from CUDA memory.
    gEngine.cuda = module_engine::bring_up(uint32_t(params.cudaDevice));
    copy.cudaDevice = uint64_t(uintptr_t(gEngine.cuda.device));

    bool started = false;
    {
        ScratchScope scope;
        String directory(*scope.allocator());
        module_engine::resources_directory(directory, resourcesOverride);
        started = encoder.startup(copy, directory.c_str());
    }
    if (!started) {
        module_engine::take_down(gEngine.cuda, kLeakMessage);
        gEngine = EngineState{};
    }
}

void shutdown(GPUVideoEncoder& encoder) {
    encoder.shutdown();
    if (gEngine.owner != &encoder) return;
    module_engine::take_down(gEngine.cuda, kLeakMessage);
    gEngine = EngineState{};
}

bool engine_started() { return gEngine.owner != nullptr; }

}  // namespace qel::video_encoder_module
