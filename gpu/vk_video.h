// VideoSession: H.264 encoding of NV12 pictures, behind the video operations of the
// GraphicsAPI table.
//
// The session here is a software one, used on every device, with or without the Vulkan
// video-encode group (this build records no Vulkan video commands): the device offers the
// VideoEncode queue type on its graphics family (choose_video_queue). The NV12 picture
// still comes from the device: cmdb_encode_video_frame records a copy of the source texture
// into the session's host-readable picture buffer, and the encode itself (OpenH264: Main
// profile, CABAC, one reference picture, no B frames, no frame skipping) runs on the host once
// the queue that ran the copy has been waited for (wait_command_queue). It writes one access
// unit at the start of the bitstream buffer, which is host-written memory for this session;
// get_video_encoded_size then gives its length. The sequence and picture parameter sets are not
// in the access unit: they are the session's header, which the caller puts in front of IDR
// frames. The GOP position decides the frame type, as for a device session: IDR at position 0,
// P otherwise.
//
// The header says what the stream carries (gpu/video_header.h): its SPS declares the lowest level
// from 4.1 that allows the frame at the session's frame rate and bitrate (gpu/video_frame_size.h)
// and the frame rate in its VUI timing. Rates (set_video_bitrate, set_video_frame_rate) that the
// declared level does not allow, and any other frame rate (the timing would no longer be true),
// make the next frame an IDR frame that starts a new coded sequence: its header is the one a
// session made at the new rates writes. The rates are judged when the next frame is recorded:
// rates the header still tells keep it and the GOP, however many changes led to them.
//
// The bitrate is held by the session's own constant-bitrate control (gpu/video_rate_control.h),
// which gives the encoder one QP per frame: OpenH264's own rate control keeps its QP at 12 or
// above, which spends a fraction of a high bitrate on clean content, and it holds a rate only by
// dropping frames. Every frame is coded: where even QP 51 cannot hold the rate (noise), the
// stream is larger than the bitrate while such content lasts, and the session reports it once.
// Where even the finest QP cannot spend the rate (clean content at a high bitrate), filler data
// units after the slice pad the stream to it, as a constant-bitrate stream's virtual buffer
// requires; decoders discard them. An access unit with its filler never exceeds the bitstream
// buffer. No frame takes more than that virtual buffer holds when it is due: the control plans
// each frame within it, and an IDR frame that still does not fit is coded again, coarser; a frame
// that even QP 51 cannot fit is reported once.
//
// One frame per session is in flight: an encode recorded before the previous one was waited
// for is refused with a report. A session is used by one thread, the one that records and
// submits its encodes.
#pragma once
#include <cstdint>

#include "core/vector.h"
#include "gpu/gpu_types.h"
#include "gpu/video_rate_control.h"
#include "gpu/vk_device.h"

class ISVCEncoder;

namespace qel {

enum class EVideoJob : uint8_t {
    None = 0,       // no frame waiting to be encoded
    Recorded = 1,   // the picture copy is recorded in mJobCommandBuffer
    Submitted = 2,  // the copy was submitted to mJobQueue; its wait encodes the frame
};

struct VideoSession {
    explicit VideoSession(Allocator& allocator);

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    uint8_t mResetPending = 1;
    uint8_t mRateControlChanged = 1;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    uint32_t mGopSize = 1;
    uint32_t mGopPosition = 0;  // 0: the next frame is an IDR frame
    uint32_t mBitrate = 0;      // bits per second, average and maximum
    uint32_t mFrameRate = 0;    // frames per second
    uint32_t mEncoderBitrate = 0;    // the bitrate and frame rate the encoder was made with: its
    uint32_t mEncoderFrameRate = 0;  // level comes from them, and they stay
    Vector<uint8_t> mEncoderHeader;  // SPS and PPS as the encoder writes them (Annex B)
    Vector<uint8_t> mHeader;         // the same, the SPS declaring the level and frame rate below
    uint32_t mHeaderLevelIdc = 0;    // the level and frame rate the header declares
    uint32_t mHeaderFrameRate = 0;
    ISVCEncoder* mEncoder = nullptr;
    GraphicsBuffer* mPicture = nullptr;  // Readback buffer: the NV12 picture of the frame in flight
    Vector<uint8_t> mChroma;             // the picture's Cb and Cr planes, split for the encoder
    uint32_t mEncodedSize = 0;           // bytes of the last access unit written
    uint64_t mFramesEncoded = 0;         // time stamps of the frames
    VideoRateControl mRate;              // the QP of each frame
    int mQp = -1;                        // the QP the encoder is set to
    bool mOvershootReported = false;     // content beyond the bitrate at QP 51 was reported
    bool mBufferReported = false;        // a frame beyond the virtual buffer at QP 51 was reported
    bool mLevelRateReported = false;     // a frame rate beyond every level's was reported
    VideoPictureDetail mDetail;          // the detail of the picture being encoded

    // The frame in flight.
    EVideoJob mJob = EVideoJob::None;
    CommandBuffer* mJobCommandBuffer = nullptr;
    CommandQueue* mJobQueue = nullptr;
    GraphicsBuffer* mJobBitstream = nullptr;
    uint32_t mJobGopPosition = 0;  // 0: an IDR frame
    bool mJobRateControl = false;  // apply the bitrate and frame rate before encoding
};

namespace vk_backend {

// True when the software session can serve a device.
bool software_video_available();
// Called by submit_command_buffer after a submission reached the queue: the command buffer's
// recorded encodes now wait for that queue.
void submit_video_encodes(CommandQueue* queue, CommandBuffer* cmdb);
// Called by wait_command_queue once the queue's work is complete: encodes the frames that
// waited for it.
void run_video_encodes(CommandQueue* queue);
// Called when a command buffer is reset or destroyed: its recorded, unsubmitted encodes are
// dropped.
void drop_video_encodes(CommandBuffer* cmdb);

}  // namespace vk_backend
}  // namespace qel
