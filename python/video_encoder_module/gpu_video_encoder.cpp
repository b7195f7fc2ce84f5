/*
 * Runs one encoder from start-up through frame encoding to teardown. Start-up checks its
 * parameters before touching the GPU, then builds the engine parts, the video processor and the
 * buffers in a fixed order. The pointers and flags set along the way tell release_all what exists,
 * so one teardown serves both a failed start-up and a normal shutdown. A frame goes from CUDA
 * memory into the shared input buffer, through the video processor into the readback buffer, and
 * from there to host memory. mStarted, set last, gates the operations that need the engine.
 */
#include "python/video_encoder_module/gpu_video_encoder.h"

#include <cstdio>
#include <cstring>

#include "asset_system/db/asset_system.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"
#include "core/vector.h"
#include "gpu/cuda_backend.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "gpu/video_frame_size.h"
#include "python/video_encoder_module/video_processor_server.h"
#include "renderer/render_resources.h"

namespace qel {

namespace {

// The argument must be a string literal, since it is joined to the message as adjacent literals at
// compile time.
#define QEL_NOT_STARTED(method) QEL_LOG_ERROR(kVideoEncoderCategory, method ": Video Encoder not started.")

}  // namespace

// A bitrate of 0 is named first even when the frame rate is 0 too, and the last comparison sees
// only non-zero values. A frame rate equal to the bitrate passes with one bit a frame; 31 frames
// at 30 bits per second is refused. `reason` is written only when the result is true.
bool rates_refused(uint32_t bitrate, uint32_t frameRate, char (&reason)[kRefusalCapacity]) {
    if (bitrate == 0) {
        std::snprintf(reason, sizeof reason, "The bitrate %u is refused: it must be at least 1 bit per second.",
                      bitrate);
    } else if (frameRate == 0) {
        // The rate control would plan for one frame a second: every frame would get the bits of a
        // whole second.
        std::snprintf(reason, sizeof reason, "The frame rate %u is refused: it must be at least 1 frame per second.",
                      frameRate);
    } else if (frameRate > bitrate) {
        std::snprintf(reason, sizeof reason,
                      "The frame rate %u is refused at a bitrate of %u bits per second: each frame would get less "
                      "than 1 bit.",
                      frameRate, bitrate);
    } else {
        return false;
    }
    return true;
}

// Refusals before set_backend return without release_all: nothing was made yet, and for an encoder
// already started a release would tear down the running one. Failures from set_backend on go
// through release_all.
bool GPUVideoEncoder::startup(const VideoEncoderStartupParams& params, const char* resourcesPath) {
    mStartupRefusal.clear();
    if (mStarted) {
        mStartupRefusal.refuse("Video Encoder already started, call shutdown first.");
        return false;
    }
    if (!mStartupRefusal.resources_path_ok(resourcesPath)) return false;
    // Sizes the session cannot code are refused before anything is made (gpu/video_frame_size.h).
    if (char reason[kRefusalCapacity];
        video_frame_size_refused(params.frameWidth, params.frameHeight, reason, sizeof reason)) {
        mStartupRefusal.refuse("%s", reason);
        return false;
    }
    if (char reason[kRefusalCapacity]; rates_refused(params.bitrate, params.frameRate, reason)) {
        mStartupRefusal.refuse("%s", reason);
        return false;
    }
    // The video session would go on with a GOP of 1 (every frame an IDR frame) after an assertion.
    if (params.gopSize == 0) {
        mStartupRefusal.refuse("The GOP size 0 is refused: it must be at least 1 frame.");
        return false;
    }
    mWidth = params.frameWidth;
    mHeight = params.frameHeight;
    // By now the field holds a device pointer, not an ordinal. It is cast back without a lookup,
    // so an ordinal left in place would become a bad address.
    mCudaDevice = reinterpret_cast<CudaDevice*>(uintptr_t(params.cudaDevice));

    mBackendSet = GraphicsAPI::set_backend(EGraphicsAPI::Vulkan);
    if (!mBackendSet) {
        QEL_REPORT("Failed to setup Vulkan API");
        mStartupRefusal.keep("Failed to setup Vulkan API");
        release_all();
        return false;
    }
    mDevice = GraphicsAPI::create_device(EDeviceSelection(params.deviceSelection), params.deviceIndex);
    if (mDevice == nullptr) {
        QEL_REPORT("Failed to create graphics device");
        mStartupRefusal.keep("Failed to create graphics device");
        release_all();
        return false;
    }
    Allocator& allocator = *memory_globals::default_allocator();
    // Only a library created here is configured and loaded, and the flag makes release_all destroy
    // only that one.
    mLibraryCreated = Singleton<ShaderLibrary>::create(allocator);
    if (mLibraryCreated) {
        Singleton<ShaderLibrary>::get()->set_resources_path(resourcesPath);
        Singleton<ShaderLibrary>::get()->load();
    }
    startup_asset_system(allocator, resourcesPath, mDevice, nullptr);
    mAssetSystemStarted = true;
    mRenderResources = allocator_new<RenderResources>(allocator, allocator);
    mRenderResources->init(mDevice, resourcesPath, mWidth, mHeight);

    // Stored in the member before its own start-up, so that release_all can shut it down and
    // delete it if that start-up fails.
    mVideoProcessor = allocator_new<VideoProcessorServer>(allocator, allocator);
    const VideoProcessorServerStartupParams server{mWidth, mHeight, params.bitrate, params.frameRate, params.gopSize};
    if (!mVideoProcessor->startup(mDevice, server)) {
        mStartupRefusal.refuse("Failed to startup video processor server.");
        release_all();
        return false;
    }

    // The input buffer is shared with CUDA; an encoder without that mapping cannot take frames.
    const uint32_t b = mWidth * mHeight * 4;
    // Four bytes a pixel, though a frame fills three: 1920 x 1080 gives 8,294,400 bytes, of which
    // a frame uses 6,220,800.
    mInputBuffer = GraphicsAPI::create_buffer(mDevice, b, 4, EBufferType::GPU, EBufferFlags::Exportable, nullptr);
    if (mInputBuffer != nullptr && mCudaDevice != nullptr) {
        const int32_t fd = GraphicsAPI::get_buffer_fd(mInputBuffer);
        if (fd >= 0) {
            mInputCuda = backend::cu_import_external_memory(mCudaDevice, fd, GraphicsAPI::get_buffer_allocation_size(mInputBuffer), b);
        }
    }
    mReadbackBuffer = GraphicsAPI::create_buffer(mDevice, b, 4, EBufferType::Readback, EBufferFlags::None, nullptr);
    // One test covers several failures: a missing input buffer, a null CUDA device, a negative
    // descriptor and a failed import all leave mInputCuda null.
    if (mInputCuda == nullptr || mReadbackBuffer == nullptr) {
        mStartupRefusal.refuse("Failed to create the input buffer shared with CUDA or the output buffer.");
        release_all();
        return false;
    }
    mStarted = true;
    return true;
}

// Each guarded step resets its pointer or flag, so a later call skips what is already gone. What
// was built on the device goes before the device, and the device before the backend.
void GPUVideoEncoder::release_all() {
    if (mInputBuffer != nullptr) GraphicsAPI::destroy_buffer(mInputBuffer);
    backend::cu_destroy_external_memory(mInputCuda);
    if (mReadbackBuffer != nullptr) GraphicsAPI::destroy_buffer(mReadbackBuffer);
    mInputBuffer = nullptr;
    mInputCuda = nullptr;
    mReadbackBuffer = nullptr;
    if (mVideoProcessor != nullptr) {
        mVideoProcessor->shutdown();
        allocator_delete(*mVideoProcessor->allocator(), mVideoProcessor);
        mVideoProcessor = nullptr;
    }
    if (mRenderResources != nullptr) {
        mRenderResources->release();
        allocator_delete(*memory_globals::default_allocator(), mRenderResources);
        mRenderResources = nullptr;
    }
    if (mAssetSystemStarted) shutdown_asset_system();
    mAssetSystemStarted = false;
    if (mLibraryCreated) Singleton<ShaderLibrary>::destroy();
    mLibraryCreated = false;
    if (mDevice != nullptr) GraphicsAPI::destroy_device(mDevice);
    mDevice = nullptr;
    if (mBackendSet) GraphicsAPI::unset_backend();
    mBackendSet = false;
    // Only forgotten here: this class neither retains nor releases the CUDA device.
    mCudaDevice = nullptr;
    mStarted = false;
}

bool GPUVideoEncoder::shutdown() {
    if (!mStarted) {
        QEL_NOT_STARTED("shutdown");
        return false;
    }
    release_all();
    return true;
}

// Returns the bytes written, header included: a 30-byte header and a 5,000-byte access unit give
// 5,030. The output is first touched after the coded size and the mapping have been checked, so a
// return of 0 leaves it as it was.
uint32_t GPUVideoEncoder::encode_frame_srgb_to_cpu(uint64_t inputCudaPtr, uint64_t outputCpuPtr) {
    if (!mStarted) {
        QEL_NOT_STARTED("encode_frame_srgb_to_cpu");
        return 0;
    }
    if (inputCudaPtr == 0 || outputCpuPtr == 0) {
        QEL_LOG_ERROR(kVideoEncoderCategory, "encode_frame_srgb_to_cpu: The input or output pointer is null.");
        return 0;
    }
    const uint32_t f = mHeight * mWidth * 3;
    // The copy completes before the conversion pass reads the buffer.
    backend::cuda_mem_copy_to_ext_mem_async(CUdeviceptr(inputCudaPtr), mInputCuda, f, 0, CUstream(0));
    backend::cu_stream_synchronize(mCudaDevice, CUstream(0));

    // The access unit goes straight into the host-readable buffer.
    const bool idr = mVideoProcessor->next_frame_is_idr();
    // The IDR question is asked before encoding because it concerns the frame about to be coded;
    // afterwards the answer would be about the following one.
    uint32_t encoded = 0;
    mVideoProcessor->encode_from_buffer(mInputBuffer, mReadbackBuffer, encoded);
    // Every coded frame has a slice: nothing written is a frame the session failed to code (and
    // reported). The caller gets no header without its frame; an IDR frame stays due. The session
    // never reports more than its bitstream buffer holds (one NV12 frame), so the output stays
    // within max_buffer_size.
    const bool coded = encoded > 0 && encoded <= mVideoProcessor->nv12_size();
    const void* mapped = coded ? GraphicsAPI::map_buffer(mReadbackBuffer) : nullptr;
    if (mapped == nullptr) {
        QEL_LOG_ERROR(kVideoEncoderCategory,
                      "encode_frame_srgb_to_cpu: The frame could not be encoded; nothing was written.");
        return 0;
    }

    uint8_t* output = reinterpret_cast<uint8_t*>(uintptr_t(outputCpuPtr));
    // Stays 0 for a frame not announced as IDR, so its access unit starts at the first output
    // byte.
    uint32_t h = 0;
    if (idr) {
        ScratchScope scope;
        Vector<uint8_t> header(*scope.allocator());
        // The header lives in scratch memory that ends with this block, so it is copied out before
        // the block closes.
        h = mVideoProcessor->get_header(header);
        if (h > 0) std::memcpy(output, header.data(), h);
    }
    std::memcpy(output + h, mapped, encoded);
    // Must follow the copy, which reads through the mapping.
    GraphicsAPI::unmap_buffer(mReadbackBuffer);
    return h + encoded;
}

uint32_t GPUVideoEncoder::max_buffer_size() {
    if (!mStarted) {
        QEL_NOT_STARTED("max_buffer_size");
        return 0;
    }
    return mVideoProcessor->max_buffer_size();
}

// Both rates are judged as a pair before either is set, so a refusal cannot leave a new bitrate
// beside an old frame rate.
bool GPUVideoEncoder::set_encoding_parameters(uint32_t bitrate, uint32_t frameRate) {
    if (!mStarted) {
        QEL_NOT_STARTED("set_encoding_parameters");
        return false;
    }
    if (char reason[kRefusalCapacity]; rates_refused(bitrate, frameRate, reason)) {
        QEL_LOG_ERROR(kVideoEncoderCategory, "set_encoding_parameters: %s", reason);
        return false;
    }
    mVideoProcessor->set_bitrate(bitrate);
    mVideoProcessor->set_frame_rate(frameRate);
    return true;
}

void GPUVideoEncoder::force_next_frame_as_idr() {
    if (!mStarted) {
        QEL_NOT_STARTED("force_next_frame_as_idr");
        return;
    }
    mVideoProcessor->force_next_frame_as_idr();
}

bool GPUVideoEncoder::next_frame_is_idr() {
    if (!mStarted) {
        QEL_NOT_STARTED("next_frame_is_idr");
        return false;
    }
    return mVideoProcessor->next_frame_is_idr();
}

}  // namespace qel
