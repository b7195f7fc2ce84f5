/*
 * Turns one RGB frame at a time into a coded access unit: a compute pass writes NV12 into a
 * buffer, a copy moves it into the source texture, the video queue codes it, and a last copy takes
 * the bitstream to the caller's buffer. Two command buffers, one per queue, are reset and reused
 * for these steps, which works because each submission is waited for. Encoding needs a successful
 * startup first.
 */
#include "python/video_encoder_module/video_processor_server.h"

#include <cstring>

#include "core/log.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "gpu/video_frame_size.h"

namespace qel {

namespace {

// The conversion pass's push constants: width and height in the first two of 16 words.
struct ConversionConstants {
    uint32_t words[16];
};
static_assert(sizeof(ConversionConstants) == 64);

}  // namespace

// The device and frame size are checked before a field is written, so these refusals leave the
// object as it was. After that the first failure skips the later steps and ends in shutdown, which
// frees whatever was already made.
bool VideoProcessorServer::startup(GraphicsDevice* device, const VideoProcessorServerStartupParams& params) {
    if (device == nullptr || !GraphicsAPI::has_device_features(device, EDeviceFeature::VideoEncode)) return false;
    if (char reason[kVideoFrameSizeReasonCapacity]; video_frame_size_refused(params.width, params.height, reason, sizeof reason)) {
        QEL_LOG_ERROR(kVideoProcessorCategory, "startup: %s", reason);
        return false;
    }
    mDevice = device;
    mWidth = params.width;
    mHeight = params.height;
    mGopSize = params.gopSize;

    // The last graphics queue (at most four per type); a device without one cannot convert.
    const uint32_t count = GraphicsAPI::get_queue_count(device, EQueueType::Graphics);
    // The last queue, capped at index 3: one queue gives 0, two give 1, six give 3. The test of
    // count comes first because count - 1 would wrap around on an unsigned zero.
    mComputeQueue = count > 0 ? GraphicsAPI::get_command_queue(device, EQueueType::Graphics, count - 1 < 3 ? count - 1 : 3)
                              : nullptr;
    mVideoQueue = GraphicsAPI::get_command_queue(device, EQueueType::VideoEncode, 0);
    if (mComputeQueue != nullptr) mComputeCommandList = GraphicsAPI::create_command_buffer(device, EQueueType::Graphics);
    if (mVideoQueue != nullptr) mVideoCommandList = GraphicsAPI::create_command_buffer(device, EQueueType::VideoEncode);
    bool ok = mComputeQueue != nullptr && mVideoQueue != nullptr && mComputeCommandList != nullptr &&
              mVideoCommandList != nullptr;
    if (!ok) QEL_LOG_ERROR(kVideoProcessorCategory, "startup: The device has no graphics or video-encode queue.");

    ok = ok && create_pipelines();
    release_session_resources();
    ok = ok && create_session_resources(params.bitrate, params.frameRate);
    if (!ok) shutdown();
    return ok;
}

bool VideoProcessorServer::create_pipelines() {
    release_pipelines();
    if (!Singleton<ShaderLibrary>::exists()) {
        Singleton<ShaderLibrary>::get();  // reports "Singleton not initialized."
        return false;
    }
    const ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    const CompiledShader* fromTexture = library->get_shader(kTextureToNV12Index);
    const CompiledShader* fromBuffer = library->get_shader(kBufferToNV12Index);
    if (fromTexture != nullptr) mTextureToNV12Pipeline = GraphicsAPI::create_compute_shader(mDevice, fromTexture);
    if (fromBuffer != nullptr) mBufferToNV12Pipeline = GraphicsAPI::create_compute_shader(mDevice, fromBuffer);
    // Both programs are needed. If one is missing, the other stays in its field until
    // release_pipelines, and encoding through the missing one is refused as a null pipeline.
    if (mTextureToNV12Pipeline != nullptr && mBufferToNV12Pipeline != nullptr) return true;
    QEL_LOG_ERROR(kVideoProcessorCategory, "startup: The NV12 conversion programs (%u, %u) are not in the shader library.",
                  kTextureToNV12Index, kBufferToNV12Index);
    return false;
}

// All four objects are attempted before the result is judged, so a failure can leave some of them
// set for release_session_resources to free. The NV12 buffer is rounded up to whole words: a 10 x
// 10 frame of 150 bytes gets (150 + 3) / 4 * 4 = 152.
bool VideoProcessorServer::create_session_resources(uint32_t bitrate, uint32_t frameRate) {
    const float4 black(0, 0, 0, 1);
    mSession = GraphicsAPI::create_video_session(mDevice, mWidth, mHeight, bitrate, frameRate, mGopSize);
    // The conversion writes whole words: the last one may reach past the frame's s bytes.
    mNV12Buffer =
        GraphicsAPI::create_buffer(mDevice, (uint64_t(nv12_size()) + 3) / 4 * 4, 1, EBufferType::GPU, EBufferFlags::None, "");
    mEncodeInTex = GraphicsAPI::create_texture(mDevice, ETextureType::Tex2D, mWidth, mHeight, 1, 1, false,
                                               ETextureFormat::NV12, &black, ETextureVideoFlags::VideoEncodeSource,
                                               "EncodeInTex");
    mBitstreamBuffer =
        GraphicsAPI::create_buffer(mDevice, nv12_size(), 4, EBufferType::GPU, EBufferFlags::VideoBitstream, "");
    if (mSession != nullptr && mNV12Buffer != nullptr && mEncodeInTex != nullptr && mBitstreamBuffer != nullptr) return true;
    QEL_LOG_ERROR(kVideoProcessorCategory, "startup: The video session or its buffers could not be created.");
    return false;
}

// Works on a half-built or already stopped object, since pointers are tested before they are freed
// and nulled afterwards.
void VideoProcessorServer::shutdown() {
    release_session_resources();
    release_pipelines();
    if (mComputeCommandList != nullptr) GraphicsAPI::destroy_command_buffer(mComputeCommandList);
    if (mVideoCommandList != nullptr) GraphicsAPI::destroy_command_buffer(mVideoCommandList);
    mComputeCommandList = nullptr;
    mVideoCommandList = nullptr;
    mComputeQueue = nullptr;
    mVideoQueue = nullptr;
    mWidth = 0;
    mHeight = 0;
    mDevice = nullptr;
}

// Shared path of the two public calls that take an input; each passes one input and null for the
// other. It blocks until the access unit is in the destination.
uint32_t VideoProcessorServer::convert_and_encode(ComputeShader* pipeline, const char* inputName, GraphicsBuffer* buffer,
                                                  Texture* texture, GraphicsBuffer* destination, uint32_t& size) {
    size = 0;
    if (mSession == nullptr || pipeline == nullptr || destination == nullptr || (buffer == nullptr && texture == nullptr)) {
        QEL_LOG_ERROR(kVideoProcessorCategory, "encode: The server is not started or an argument is null.");
        return 0;
    }
    CommandBuffer* cmdb = mComputeCommandList;
    GraphicsAPI::reset_command_buffer(cmdb);
    ConversionConstants constants{};
    constants.words[0] = mWidth;
    constants.words[1] = mHeight;
    GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, pipeline, &constants, sizeof constants);
    if (buffer != nullptr) {
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipeline, inputName, buffer);
    } else {
        GraphicsAPI::cmdb_set_compute_shader_texture(cmdb, pipeline, inputName, texture);
    }
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipeline, "_NV12BufferRW", mNV12Buffer);
    // One group per started block of 8 by 8 pixels: 1920 x 1080 gives 240 x 135 groups, while a
    // width of 1924 gives 241 so that the last 4 columns are covered.
    GraphicsAPI::cmdb_dispatch(cmdb, pipeline, (mWidth + 7) / 8, (mHeight + 7) / 8, 1, true);
    // The copy reads what the dispatch writes; without the barrier it could run before those
    // writes are visible.
    GraphicsAPI::cmdb_barrier_buffer(cmdb, mNV12Buffer);
    GraphicsAPI::cmdb_copy_buffer_to_texture_subresource(cmdb, mNV12Buffer, 0, mEncodeInTex, 0, 0);
    // The wait completes the source texture before the video queue reads it, and frees this
    // command buffer for the bitstream copy in encode_nv12.
    GraphicsAPI::submit_and_wait(mComputeQueue, cmdb);
    return encode_nv12(destination, size);
}

uint32_t VideoProcessorServer::encode_from_buffer(GraphicsBuffer* input, GraphicsBuffer* destination, uint32_t& size) {
    return convert_and_encode(mBufferToNV12Pipeline, "_InputBuffer", input, nullptr, destination, size);
}

uint32_t VideoProcessorServer::encode_from_texture(Texture* input, GraphicsBuffer* destination, uint32_t& size) {
    return convert_and_encode(mTextureToNV12Pipeline, "_InputTexture", nullptr, input, destination, size);
}

// Codes whatever the source texture holds, so a caller can fill encode_input() itself and start
// here. Without a session or destination it returns 0 and encodes nothing.
uint32_t VideoProcessorServer::encode_nv12(GraphicsBuffer* destination, uint32_t& size) {
    size = 0;
    if (mSession == nullptr || destination == nullptr) return 0;
    // The encode on the video queue: the session decides the frame type and moves its GOP on.
    GraphicsAPI::reset_command_buffer(mVideoCommandList);
    GraphicsAPI::cmdb_encode_video_frame(mVideoCommandList, mSession, mEncodeInTex, mBitstreamBuffer);
    GraphicsAPI::submit_and_wait(mVideoQueue, mVideoCommandList);
    size = GraphicsAPI::get_video_encoded_size(mSession);

    // Only the access unit is copied (an access unit is far smaller than the buffer it may fill),
    // clamped by the backend to the smaller of the two buffers.
    if (size > 0) {
        GraphicsAPI::reset_command_buffer(mComputeCommandList);
        GraphicsAPI::cmdb_copy_buffer(mComputeCommandList, mBitstreamBuffer, 0, destination, 0, size);
        GraphicsAPI::submit_and_wait(mComputeQueue, mComputeCommandList);
    }
    // This is the length the session reported, not the number of bytes copied: a value above the
    // destination's capacity means the copy was cut short.
    return size;
}

uint32_t VideoProcessorServer::get_header(Vector<uint8_t>& header) {
    uint32_t length = 0;
    const uint8_t* bytes = GraphicsAPI::get_video_session_header(mSession, &length);
    header.resize(length);
    if (length > 0 && bytes != nullptr) std::memcpy(header.data(), bytes, length);
    return length;
}

void VideoProcessorServer::force_next_frame_as_idr() { GraphicsAPI::force_video_idr(mSession); }
bool VideoProcessorServer::next_frame_is_idr() { return GraphicsAPI::video_next_frame_is_idr(mSession); }
void VideoProcessorServer::set_bitrate(uint32_t bitrate) { GraphicsAPI::set_video_bitrate(mSession, bitrate); }
void VideoProcessorServer::set_frame_rate(uint32_t frameRate) { GraphicsAPI::set_video_frame_rate(mSession, frameRate); }

// One luma byte per pixel plus half as much chroma: 1920 x 1080 gives 2073600 + 1036800 = 3110400
// bytes.
uint32_t VideoProcessorServer::nv12_size() const {
    const uint32_t n = mWidth * mHeight;
    return n + n / 2;
}

// The old session is destroyed before the new one is made. Frame size and GOP length come from the
// fields, so startup must have set them.
void VideoProcessorServer::recreate_session(uint32_t bitrate, uint32_t frameRate) {
    release_session_resources();
    create_session_resources(bitrate, frameRate);
}

void VideoProcessorServer::reload_pipelines() { create_pipelines(); }

void VideoProcessorServer::release_pipelines() {
    if (mTextureToNV12Pipeline != nullptr) GraphicsAPI::destroy_compute_shader(mTextureToNV12Pipeline);
    if (mBufferToNV12Pipeline != nullptr) GraphicsAPI::destroy_compute_shader(mBufferToNV12Pipeline);
    mTextureToNV12Pipeline = nullptr;
    mBufferToNV12Pipeline = nullptr;
}

// startup runs this too before making new resources, so those of an earlier session are not
// leaked. The encode calls refuse work while mSession is null.
void VideoProcessorServer::release_session_resources() {
    if (mNV12Buffer != nullptr) GraphicsAPI::destroy_buffer(mNV12Buffer);
    if (mEncodeInTex != nullptr) GraphicsAPI::destroy_texture(mEncodeInTex);
    if (mSession != nullptr) GraphicsAPI::destroy_video_session(mSession);
    if (mBitstreamBuffer != nullptr) GraphicsAPI::destroy_buffer(mBitstreamBuffer);
    mNV12Buffer = nullptr;
    mEncodeInTex = nullptr;
    mSession = nullptr;
    mBitstreamBuffer = nullptr;
}

}  // namespace qel
