#include "python/video_encoder_module/video_encoder_runtime.h"

#include "core/log.h"
#include "python/common/module_engine.h"

namespace qel::video_encoder_module {

namespace {

module_engine::OwnedEngine gEngine(kLeakMessage);

}  // namespace

void startup(GPUVideoEncoder& encoder, const VideoEncoderStartupParams& params, const char* resourcesOverride) {
    if (gEngine.started()) {
        QEL_LOG_ERROR(kVideoEncoderCategory, "startup: Video Encoder already started, call shutdown first.");
        return;
    }
    // A device that cannot be retained is reported by the CUDA layer; the encoder then refuses
    // to start, since it could not take frames from CUDA memory.
    gEngine.start(&encoder, uint32_t(params.cudaDevice), resourcesOverride,
                  [&](uint64_t cudaDevice, const char* resources) {
                      VideoEncoderStartupParams copy = params;
                      copy.cudaDevice = cudaDevice;
                      return encoder.startup(copy, resources);
                  });
}

void shutdown(GPUVideoEncoder& encoder) {
    encoder.shutdown();
    gEngine.stop(&encoder);
}

bool engine_started() { return gEngine.started(); }

}  // namespace qel::video_encoder_module
