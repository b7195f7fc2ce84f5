// VideoProcessorServer: the encode pipeline of the video-encoder module. One frame at a time,
// all on the calling thread and waited for before each operation returns: a compute pass that
// converts a packed RGB8 buffer (or a texture) to NV12 (programs 111 and 110 of the shader
// library), the copy of that picture into the session's source image "EncodeInTex", one encode
// of the video session into the server's bitstream buffer, and the copy of the bitstream into a
// buffer of the caller. Also hands out the session's parameter-set header and forwards the
// bitrate, frame-rate and keyframe controls.
//
// Frames must be of a size the session codes (gpu/video_frame_size.h); start-up refuses other
// sizes, a device without video encode, missing conversion programs and any object that could
// not be made, and then leaves nothing created.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/vector.h"
#include "gpu/gpu_types.h"

namespace qel {

inline constexpr const char* kVideoProcessorCategory = "VideoProcessorServer";
inline constexpr uint32_t kTextureToNV12Index = 110;
inline constexpr uint32_t kBufferToNV12Index = 111;
inline constexpr uint32_t kMaxBitstreamSlack = 4096;  // max_buffer_size beyond one NV12 frame

struct VideoProcessorServerStartupParams {
    uint32_t width;
    uint32_t height;
    uint32_t bitrate;    // bits per second
    uint32_t frameRate;  // frames per second
    uint32_t gopSize;    // frames from one IDR frame to the next
};

class VideoProcessorServer {
public:
    explicit VideoProcessorServer(Allocator& allocator) : mAllocator(&allocator) {}
    VideoProcessorServer(const VideoProcessorServer&) = delete;
    VideoProcessorServer& operator=(const VideoProcessorServer&) = delete;

    bool startup(GraphicsDevice* device, const VideoProcessorServerStartupParams& params);
    void shutdown();

    // Conversion, encode and the copy of the access unit (clamped to the destination) to offset 0
    // of `destination`; the access unit's length, also in `size`.
    uint32_t encode_from_buffer(GraphicsBuffer* input, GraphicsBuffer* destination, uint32_t& size);
    uint32_t encode_from_texture(Texture* input, GraphicsBuffer* destination, uint32_t& size);
    uint32_t encode_nv12(GraphicsBuffer* destination, uint32_t& size);

    // The session's SPS and PPS; their length.
    uint32_t get_header(Vector<uint8_t>& header);
    void force_next_frame_as_idr();
    bool next_frame_is_idr();
    void set_bitrate(uint32_t bitrate);
    void set_frame_rate(uint32_t frameRate);

    uint32_t nv12_size() const;
    uint32_t max_buffer_size() const { return nv12_size() + kMaxBitstreamSlack; }

    // A new session (GOP position 0) with the stored size and GOP size.
    void recreate_session(uint32_t bitrate, uint32_t frameRate);
    void reload_pipelines();
    void release_pipelines();
    void release_session_resources();

    Allocator* allocator() const { return mAllocator; }
    // The graphics queue and command buffer of the conversion pass and the copies.
    CommandQueue* compute_queue() const { return mComputeQueue; }
    CommandBuffer* compute_command_list() const { return mComputeCommandList; }
    uint32_t width() const { return mWidth; }
    uint32_t height() const { return mHeight; }
    VideoSession* session() const { return mSession; }
    Texture* encode_input() const { return mEncodeInTex; }
    GraphicsBuffer* nv12_buffer() const { return mNV12Buffer; }

private:
    bool create_pipelines();
    bool create_session_resources(uint32_t bitrate, uint32_t frameRate);
    uint32_t convert_and_encode(ComputeShader* pipeline, const char* inputName, GraphicsBuffer* buffer, Texture* texture,
                                GraphicsBuffer* destination, uint32_t& size);

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    uint32_t mWidth = 0xFFFFFFFFu;
    uint32_t mHeight = 0xFFFFFFFFu;
    uint32_t mGopSize = 0xFFFFFFFFu;
    CommandQueue* mComputeQueue = nullptr;
    CommandBuffer* mComputeCommandList = nullptr;
    CommandQueue* mVideoQueue = nullptr;
    CommandBuffer* mVideoCommandList = nullptr;
    ComputeShader* mTextureToNV12Pipeline = nullptr;
    ComputeShader* mBufferToNV12Pipeline = nullptr;
    VideoSession* mSession = nullptr;
    GraphicsBuffer* mNV12Buffer = nullptr;
    Texture* mEncodeInTex = nullptr;
    GraphicsBuffer* mBitstreamBuffer = nullptr;
};

}  // namespace qel
