// VideoRateControl: the constant-bitrate control of the software video session
// (gpu/vk_video.h). It picks one QP per frame for an encoder that codes each frame at the QP
// it is given, so that the stream's average bitrate is the requested one.
//
// The model: the bits of a frame fall by half for every kQpPerHalving steps of QP. The content
// has a complexity, log2 of a P frame's bits at QP 0, learnt from every frame; an IDR frame
// costs a factor more than a P frame of the same content, learnt from each IDR frame against the
// P frames before it; an IDR frame far from that factor is taken as new content (content often
// changes where an IDR frame is forced). The QP of a frame is the one whose predicted bits over the next
// second of frames (its IDR frames kIdrQpOffset steps finer than its P frames) match that
// second's budget less a share of the debt: the bits written beyond the budget of the frames
// so far. The debt is bounded, and what a frame at the coarsest QP still writes beyond the
// budget is not carried: content that no QP can fit (noise) makes the stream larger than the
// bitrate while it lasts, and leaves no debt that would starve the content after it. Likewise
// savings the finest QP (or the picture's floor) could not spend are not carried.
//
// Those savings become filler data instead, so that the stream is a constant-bitrate one: a
// virtual buffer of kVideoBufferSeconds of the bitrate, kVideoInitialBufferSeconds full at the
// first frame, fills at the bitrate and each frame (with its filler) leaves it at once. A frame
// coded at the finest QP it may use that would leave the buffer over full takes the overflow as
// filler, so the stream's average comes to the bitrate and never more. Frames above that QP get
// none: there the QP holds the rate, and what the buffer cannot hold is dropped from it.
//
// Plain data: the session holds one by value; no allocation.
#pragma once
#include <cstdint>

namespace qel {

struct VideoRateControl {
    uint32_t mBitrate = 0;    // bits per second
    uint32_t mFrameRate = 1;  // frames per second, at least 1
    uint32_t mGopSize = 1;
    uint64_t mPixels = 0;        // luma samples of a picture
    double mDebt = 0.0;          // bits written beyond the budget of the frames so far
    double mComplexity = 0.0;    // log2 of a P frame's bits at QP 0
    double mIdrLog2Factor = 0.0; // log2 of an IDR frame's bits over a P frame's
    bool mKnown = false;         // whether the complexity comes from a coded frame
    int mLastPQp = -1;           // QP of the last P frame, -1 before the first
    uint32_t mSaturatedFrames = 0;  // frames at the coarsest QP that still wrote beyond the budget
    double mBufferFill = 0.0;       // bits in the virtual buffer when the next frame leaves it
};

// QP range of the encoder.
constexpr int kVideoMinQp = 0;
constexpr int kVideoMaxQp = 51;

// The finest QP at which a picture stays well inside what the encoder can write for one frame
// (about 8 bits per pixel; beyond that OpenH264 fails the frame and stops, and far beyond it
// overruns its slice buffer): about kVideoMaxBitsPerPixel, estimated from the picture's detail,
// the differences of neighbouring samples in its three 4:2:0 planes (the chroma planes are
// width / 2 x height / 2). Smooth content gets 0; noise gets a QP in the thirties.
int video_qp_floor(const uint8_t* luma, uint32_t lumaStride, const uint8_t* cb, const uint8_t* cr,
                   uint32_t chromaStride, uint32_t width, uint32_t height);
constexpr double kVideoMaxBitsPerPixel = 5.0;

// The constant-bitrate stream's virtual buffer, in seconds of the bitrate: its size and its
// fill at the first frame.
constexpr double kVideoBufferSeconds = 0.2;
constexpr double kVideoInitialBufferSeconds = 0.1;
// The smallest filler data unit: a 4-byte start code, the NAL header and the trailing bits.
constexpr uint64_t kVideoFillerMinBytes = 6;

// Sets up the control for a new session; the models start from a guess by bits per pixel.
void rate_control_init(VideoRateControl& rc, uint32_t bitrate, uint32_t frameRate, uint32_t gopSize, uint32_t width,
                       uint32_t height);
// A new bitrate or frame rate, from the next frame on; the models and the debt are kept.
void rate_control_set(VideoRateControl& rc, uint32_t bitrate, uint32_t frameRate);
// The QP of the next frame, at least minQp: an IDR frame when idr, at GOP position gopPosition.
int rate_control_frame_qp(const VideoRateControl& rc, bool idr, uint32_t gopPosition, int minQp);
// Accounts the frame just coded at qp (the frame_qp of the same frame, with the same minQp).
// True when the frame was at the coarsest QP and still wrote beyond the budget of a frame.
bool rate_control_frame_done(VideoRateControl& rc, bool idr, int minQp, int qp, uint64_t bits);
// Takes the frame just coded at qp (frameBytes, no filler) out of the virtual buffer and gives
// the bytes of filler data to append to it, as whole filler units: 0, or kVideoFillerMinBytes
// to maxBytes. Filler only when qp is the finest the frame may use (minQp or kVideoMinQp); a
// frame whose filler maxBytes cannot hold leaves the stream below the bitrate.
uint64_t rate_control_filler_bytes(VideoRateControl& rc, int minQp, int qp, uint64_t frameBytes, uint64_t maxBytes);

}  // namespace qel
