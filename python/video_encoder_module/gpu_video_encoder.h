// GPUVideoEncoder: the native class behind the Python GPUVideoEncoder. Start-up brings up the
// module's own GPU engine (backend, device, ShaderLibrary, asset system, RenderResources), the
// VideoProcessorServer and two buffers: the input buffer shared with CUDA and a host-readable
// readback buffer, which receives each access unit. encode_frame_srgb_to_cpu takes one packed
// 8-bit sRGB frame (width x height x 3 bytes) from CUDA memory and writes, from the first byte of
// a host buffer, the parameter-set header (IDR frames only) followed by the H.264 access unit.
//
// A failed start-up releases everything it made, so the encoder is simply not started
// afterwards, and keeps its reason (startup_error); a start-up while started is refused. Every
// operation of an encoder that is not started logs its "Video Encoder not started." message
// under "GPUVideoEncoder" and returns.
#pragma once

#include <cstdint>

#include "gpu/gpu_types.h"
#include "python/common/startup_refusal.h"

namespace qel {

struct CudaDevice;
struct CudaExternalMemory;
class RenderResources;
class VideoProcessorServer;

inline constexpr const char* kVideoEncoderCategory = "GPUVideoEncoder";

// Room for the reason of a refused parameter.
inline constexpr uint32_t kRefusalCapacity = 160;

// The one rule for the rates, at start-up and at run time: a bitrate of at least one bit per
// second, a frame rate of at least one frame per second and at most the bitrate (so that each
// frame gets at least one bit). Writes why the pair is refused into `reason` ("The bitrate 0 is
// refused: ..."); false when it is taken.
bool rates_refused(uint32_t bitrate, uint32_t frameRate, char (&reason)[kRefusalCapacity]);

struct VideoEncoderStartupParams {
    uint64_t cudaDevice = 0;  // the ordinal from Python; the retained CudaDevice* inside startup
    uint32_t deviceSelection = 0;
    uint32_t deviceIndex = 0;
    uint32_t frameWidth = 1920;
    uint32_t frameHeight = 1080;
    uint32_t bitrate = 40000000;
    uint32_t frameRate = 60;
    uint32_t gopSize = 60;
};

class GPUVideoEncoder {
public:
    GPUVideoEncoder() = default;
    GPUVideoEncoder(const GPUVideoEncoder&) = delete;
    GPUVideoEncoder& operator=(const GPUVideoEncoder&) = delete;

    bool startup(const VideoEncoderStartupParams& params, const char* resourcesPath);
    // Logs a refused start-up and keeps its reason for startup_error(); also used by the module's
    // start-up for the refusal it makes itself.
    py::StartupRefusal& startup_refusal() { return mStartupRefusal; }
    // Why the last start-up of this encoder was refused or failed; empty after a successful one.
    const char* startup_error() const { return mStartupRefusal.text(); }
    bool shutdown();
    // `output` must hold max_buffer_size() bytes; a null pointer is refused with a report. 0 with
    // an error line when the frame could not be encoded: nothing was written then.
    uint32_t encode_frame_srgb_to_cpu(uint64_t inputCudaPtr, uint64_t outputCpuPtr);
    uint32_t max_buffer_size();
    // Refused rates (rates_refused) are logged and change nothing: the encoder keeps its rates.
    // False then, and when not started.
    bool set_encoding_parameters(uint32_t bitrate, uint32_t frameRate);
    void force_next_frame_as_idr();
    bool next_frame_is_idr();

    bool started() const { return mStarted; }
    VideoProcessorServer* video_processor() const { return mVideoProcessor; }
    GraphicsDevice* device() const { return mDevice; }

private:
    // Everything start-up made, in reverse order; safe on a partial start-up.
    void release_all();

    bool mStarted = false;
    uint32_t mWidth = 0xFFFFFFFFu;
    uint32_t mHeight = 0xFFFFFFFFu;
    GraphicsDevice* mDevice = nullptr;
    GraphicsBuffer* mInputBuffer = nullptr;
    CudaExternalMemory* mInputCuda = nullptr;
    GraphicsBuffer* mReadbackBuffer = nullptr;
    RenderResources* mRenderResources = nullptr;
    VideoProcessorServer* mVideoProcessor = nullptr;
    CudaDevice* mCudaDevice = nullptr;
    bool mBackendSet = false;
    bool mLibraryCreated = false;
    bool mAssetSystemStarted = false;
    py::StartupRefusal mStartupRefusal{kVideoEncoderCategory};
};

}  // namespace qel
