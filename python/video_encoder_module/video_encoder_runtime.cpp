#include "python/video_encoder_module/video_encoder_runtime.h"

#include "core/log.h"
#include "python/common/module_engine.h"

namespace qel::video_encoder_module {

namespace {

module_engine::OwnedEngine gEngine(kLeakMessage);

}  // namespace

bool startup(GPUVideoEncoder& encoder, const VideoEncoderStartupParams& params, const char* resourcesOverride) {
    if (gEngine.started()) {
        if (encoder.started()) {
            encoder.startup_refusal().refuse("Video Encoder already started, call shutdown first.");
        } else {
            encoder.startup_refusal().refuse("%s", kOneEncoder);
        }
        return false;
    }
    // A device that cannot be retained is reported by the CUDA layer; the encoder then refuses
    // to start, since it could not take frames from CUDA memory.
    return gEngine.start(&encoder, uint32_t(params.cudaDevice), resourcesOverride,
                  [&](uint64_t cudaDevice, const char* resources) {
                      VideoEncoderStartupParams copy = params;
                      copy.cudaDevice = cudaDevice;
                      return encoder.startup(copy, resources);
                  });
}

void shutdown(GPUVideoEncoder& encoder) {
    // Only the running encoder takes the engine down: a never-started encoder made where a running
    // one was freed without shutdown has its address, but not the engine.
    const bool running = encoder.started();
    encoder.shutdown();
    if (running) gEngine.stop(&encoder);
}

bool engine_started() { return gEngine.started(); }

}  // namespace qel::video_encoder_module
