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
// second's budget, corrected by the virtual buffer's fill (below): a fill under its target of
// kVideoTargetBufferSeconds of the bitrate is made up over half a second, the frames spending a
// little under the rate, and a fill above it is spent the same way. So the buffer is near its
// target when an IDR frame comes, the GOP's or a forced one, whatever the P frames before it
// cost: an IDR frame of a large picture that cannot be coded in less than most of the target
// still fits. The fill is bounded by the buffer, so that what a frame at the coarsest QP still
// writes beyond it is not carried: content that no QP can fit (noise) makes the stream larger
// than the bitrate while it lasts, and leaves nothing that would starve the content after it.
// Likewise savings the finest QP (or the picture's floor) could not spend are not carried
// beyond a full buffer.
//
// Those savings become filler data instead, so that the stream is a constant-bitrate one: a
// virtual buffer of kVideoBufferSeconds of the bitrate, kVideoInitialBufferSeconds full at the
// first frame (below kVideoBufferFrameRate frames/s, these times, the target fill's and the half
// second of its recovery are longer, so that the buffer holds kVideoBufferFrames frames: a frame
// of a lower rate has a larger budget, which a buffer of a fifth of a second cannot hold), fills
// at the bitrate and each frame (with its filler, and an IDR frame with the
// header in front of it) leaves it at once. A frame coded at the finest QP it may use that would
// leave the buffer over full takes the overflow as filler, so the stream's average comes to the
// bitrate and never more. Frames above that QP get none: there the QP holds the rate, and what
// the buffer cannot hold is dropped from it.
//
// No frame may take more than the buffer holds when it is due (a receiver following the stream's
// model would wait for it): the QP of the rate is made coarser where the frame's predicted bits
// exceed a share of the buffer's fill. An IDR frame is predicted from its own picture (the
// first, a forced one and one after new content have no P frames of the same content to learn
// from): from the detail estimate of video_intra_bits, corrected by what the IDR frames so far
// wrote against it. An IDR frame that still does not fit is coded again at a coarser QP
// (rate_control_idr_retry_qp); a P frame that does not fit and costs at least half its picture's
// predicted intra bits at its QP (a scene cut) is coded again as an IDR frame at a coarser QP
// (rate_control_p_retry_qp), as the encoder has moved its reference on. A P frame that costs less
// (content the reference still predicts, a pan) is kept, as an IDR frame of it would be larger:
// there is no IDR frame outside the GOP but at a cut or where one is forced.
// The P frames after an IDR frame the buffer made coarse start from its QP. A frame at the
// coarsest QP that still does not fit is the content's (rate_control_underflow tells; the
// session reports it).
//
// That plan sets the IDR frames' QP and the first P frame's. Each P frame after it steps from the
// QP of the last P frame (steered_p_qp in the .cpp): a P frame's bits depend on how fine its
// reference was as much as on its own QP (finer than the reference, it codes the detail the
// reference left out; coarser, next to nothing), which the model cannot tell, so the P frames
// learn the content's steady cost (at their reference's QP) and step by it against their share of
// the plan's budget. A QP that followed each frame's bits swung between frames of a few bytes and
// frames of several budgets. The rules, in the order applied:
// - coarser by 1 while the steady cost at the last QP is over the P frames' share and the fill
//   below its target, by 2 while the fill is below half its target;
// - otherwise finer by 1 where the last P frame spent at most its share, by 2 within 6 steps of
//   the IDR frame's QP where it spent at most half of it, none where it spent more or the fill is
//   below half its target, and none in the last 4 frames before the GOP's IDR frame (GOPs over 8
//   frames); each finer step only while the steady cost stays within the share (or the buffer is
//   full) and the step's own cost within 3 frame budgets and half the fill;
// - then coarser while the frame is predicted over half the fill: up to 2 steps from the last P
//   frame's QP, and beyond that only while it is predicted over the whole fill.
// So a P frame's QP moves at most 2 steps from the last P frame's, except:
// - coarser as far as a frame predicted over the whole fill needs (a P frame that does not fit is
//   coded again as an IDR frame, far costlier);
// - finer by up to 6 after a P frame of under an eighth of a frame's budget with the fill at its
//   target or the last QP 51, even with the fill below half its target (the idle rule: content
//   that cost next to nothing, or content beyond the coarsest QP, has ended, and the steps from it
//   are not priced as steps from a detailed reference); not in the last 4 frames before the GOP's
//   IDR frame;
// - never finer than the picture's QP floor (video_qp_floor), which a detailed picture raises at
//   once (noise after a flat picture at 1 Gbit/s on 64 x 48: from 0 to 32);
// - after an IDR frame coarser than the last P frame (one the buffer made coarse), the P frames
//   step from the IDR frame's QP; slice QPs step by more from an IDR frame to the P frame after it.
// A P frame coarser than its reference is priced for at most 2 steps of it: 32 steps coarser (noise
// at its floor after a flat picture), priced in full, made it 2^16 times cheaper than its steady
// cost, and the flat frames after it climbed to QP 50 at 1 Gbit/s.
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
    double mComplexity = 0.0;    // log2 of a P frame's bits at QP 0
    double mIdrLog2Factor = 0.0; // log2 of an IDR frame's bits over a P frame's
    bool mKnown = false;         // whether the complexity comes from a coded frame
    int mLastPQp = -1;           // QP the next P frame steps from: the last P frame's or a coarser IDR frame's
    double mLastPBits = 0.0;     // bits of the last P frame
    int mIdrQp = -1;             // QP of the last IDR frame
    int mRefQp = -1;             // QP of the last frame coded: the next P frame's reference
    double mSteadyLog2 = 0.0;    // log2 of a P frame's bits at QP 0 coded at its reference's QP
    bool mSteadyKnown = false;   // whether that comes from a coded P frame
    uint32_t mSaturatedFrames = 0;  // frames at the coarsest QP that still wrote beyond the budget
    double mBufferFill = 0.0;       // bits in the virtual buffer when the next frame leaves it
    uint32_t mHeaderBytes = 0;      // the parameter sets in front of each IDR frame
    double mIntraLog2Ratio = 0.0;   // log2 of an IDR frame's bits over its picture's estimate
    bool mIntraKnown = false;       // whether the ratio comes from a coded IDR frame
};

// The detail of a picture: the differences of neighbouring samples in its three 4:2:0 planes
// (the chroma planes are width / 2 x height / 2), as the share of a pixel's samples at each
// difference (a luma sample counts 1, each chroma sample a quarter). mPixels is 0 when the
// picture was too small or missing: it has no estimate then.
struct VideoPictureDetail {
    double mWeights[256] = {};
    uint64_t mPixels = 0;
};
void video_picture_detail(VideoPictureDetail& detail, const uint8_t* luma, uint32_t lumaStride, const uint8_t* cb,
                          const uint8_t* cr, uint32_t chromaStride, uint32_t width, uint32_t height);
// An estimate of the picture's bits coded intra at qp, from its detail; 0 without one.
double video_intra_bits(const VideoPictureDetail& detail, int qp);

// QP range of the encoder.
constexpr int kVideoMinQp = 0;
constexpr int kVideoMaxQp = 51;

// The finest QP at which a picture stays well inside what the encoder can write for one frame
// (about 8 bits per pixel; beyond that OpenH264 fails the frame and stops, and far beyond it
// overruns its slice buffer): about kVideoMaxBitsPerPixel, estimated from the picture's detail.
// Smooth content gets 0; noise gets a QP in the thirties.
int video_qp_floor(const VideoPictureDetail& detail);
int video_qp_floor(const uint8_t* luma, uint32_t lumaStride, const uint8_t* cb, const uint8_t* cr,
                   uint32_t chromaStride, uint32_t width, uint32_t height);
constexpr double kVideoMaxBitsPerPixel = 5.0;

// The constant-bitrate stream's virtual buffer, in seconds of the bitrate: its size, its fill
// at the first frame, and the fill the control keeps it near when frames are due.
// Below kVideoBufferFrameRate frames/s those times (and the half second over which the control
// brings the fill back to its target) are longer by video_buffer_scale, so that the buffer holds
// kVideoBufferFrames frames of the bitrate: 200 ms at 1 frame/s held a fifth of a frame's budget,
// and the frames spent a tenth of the rate.
constexpr double kVideoBufferSeconds = 0.2;
constexpr double kVideoInitialBufferSeconds = 0.1;
constexpr double kVideoTargetBufferSeconds = 0.15;
constexpr double kVideoBufferFrames = 6.0;
constexpr uint32_t kVideoBufferFrameRate = 30;  // kVideoBufferFrames / kVideoBufferSeconds
// The factor of the buffer's times at frameRate: 1 from kVideoBufferFrameRate frames/s up,
// kVideoBufferFrameRate / frameRate below.
double video_buffer_scale(uint32_t frameRate);
// The buffer's size in bits at bitrate and frameRate.
double video_buffer_bits(uint32_t bitrate, uint32_t frameRate);
// The smallest filler data unit: a 4-byte start code, the NAL header and the trailing bits.
constexpr uint64_t kVideoFillerMinBytes = 6;

// Sets up the control for a new session; the models start from a guess by bits per pixel.
void rate_control_init(VideoRateControl& rc, uint32_t bitrate, uint32_t frameRate, uint32_t gopSize, uint32_t width,
                       uint32_t height);
// A new bitrate or frame rate, from the next frame on; the models and the buffer's fill are kept
// (within the new buffer's size).
void rate_control_set(VideoRateControl& rc, uint32_t bitrate, uint32_t frameRate);
// The QP of the next frame, at least minQp: an IDR frame when idr, at GOP position gopPosition,
// of the picture of `detail` (null: none known, the frame is predicted from the model).
int rate_control_frame_qp(const VideoRateControl& rc, bool idr, uint32_t gopPosition, int minQp,
                          const VideoPictureDetail* detail = nullptr);
// An IDR frame just coded at qp wrote bytes (without the header): the QP to code it again at when
// it does not fit the buffer's fill and a coarser QP is left, -1 otherwise. `attempt` counts the
// codings of the frame so far (1 after the first); the fourth is at the coarsest QP. A coding to
// be redone is learnt from here; the one kept, by rate_control_frame_done.
int rate_control_idr_retry_qp(VideoRateControl& rc, const VideoPictureDetail* detail, int qp, uint64_t bytes,
                              uint32_t attempt);
constexpr uint32_t kVideoIdrCodings = 4;
// A P frame just coded at qp wrote bytes: when it does not fit the buffer's fill, a coarser QP is
// left and it is a cut (it costs at least half the intra bits predicted at qp from `detail`, or
// from the model where it is null), the QP to
// code it again at as an IDR frame (its P coding moved the encoder's reference on, so only an IDR
// coding can replace it; its parameter sets come with it), -1 otherwise. The
// IDR codings after it count from attempt 2 in rate_control_idr_retry_qp.
int rate_control_p_retry_qp(VideoRateControl& rc, const VideoPictureDetail* detail, int qp, uint64_t bytes);
// Whether a frame of bytes (an IDR frame's with its header) is more than the buffer holds.
bool rate_control_underflow(const VideoRateControl& rc, uint64_t bytes);
// Accounts the frame just coded at qp (the frame_qp of the same frame).
// True when the frame was at the coarsest QP and still wrote beyond the budget of a frame.
bool rate_control_frame_done(VideoRateControl& rc, bool idr, int qp, uint64_t bits,
                             const VideoPictureDetail* detail = nullptr);
// Takes the frame just coded at qp (frameBytes, an IDR frame's with its header, no filler) out of
// the virtual buffer and gives the bytes of filler data to append to it, as whole filler units:
// 0, or kVideoFillerMinBytes to maxBytes. Filler only when qp is the finest the frame may use
// (minQp or kVideoMinQp); a frame whose filler maxBytes cannot hold leaves the stream below the
// bitrate.
uint64_t rate_control_filler_bytes(VideoRateControl& rc, int minQp, int qp, uint64_t frameBytes, uint64_t maxBytes);

}  // namespace qel
