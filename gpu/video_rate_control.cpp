#include "gpu/video_rate_control.h"

#include <algorithm>
#include <cmath>

namespace qel {

namespace {

// Tunables of the control.
constexpr double kQpPerHalving = 6.0;     // QP steps that halve a frame's bits (H.264's step doubles every 6)
constexpr double kIdrQpOffset = 3.0;      // IDR frames this much finer than P frames: they are referenced longest
constexpr double kModelWeight = 0.5;      // weight of the newest frame in the complexity
constexpr double kSceneChangeLog2 = 1.5;  // a frame this far over the model (log2 bits) replaces it
constexpr double kIdrFactorSpread = 3.0;  // an IDR frame this far from the factor is new content
constexpr double kMinIdrLog2Factor = 0.0;  // an IDR frame costs at least a P frame...
constexpr double kMaxIdrLog2Factor = 5.0;  // ... and at most 32 of them
// The virtual buffer's fill is brought back to kVideoTargetBufferSeconds over this many seconds:
// the frames after an IDR frame spend a little under the rate until the next IDR frame (the
// GOP's or a forced one) finds the buffer near its target again.
constexpr double kFillRecoverySeconds = 0.5;
constexpr double kFirstIdrBitsPerPixel = 0.25;  // guess of an IDR frame's bits per pixel at kFirstQp
constexpr double kFirstQp = 26.0;
constexpr double kIdrLog2Factor = 2.0;     // guess of log2 of an IDR frame's bits over a P frame's
// Guess of log2 of an IDR frame's bits over its picture's estimate: the estimate bounds the bits
// of smooth, textured and rendered pictures from above, mostly by a factor of 2 to 8 at the QPs
// a buffer asks for. A first IDR frame the guess makes too large is coded again.
constexpr double kFirstIntraLog2Ratio = -1.0;
// A P frame's bits against its QP and its reference's (steered_p_qp): log2 of the bits rises by
// 1 / kQpPerHalving for each step finer, and by kFinerThanReferenceLog2 more for each step finer
// than the picture it refers to (it codes the detail that picture left out), and falls by
// kCoarserThanReferenceLog2 more for each step coarser (it copies that picture's detail). On a
// detailed pan at 1080p one step finer than the reference cost 2 to 3.5 times what the same QP
// did, one step coarser a third to a half of it.
constexpr double kFinerThanReferenceLog2 = 1.5;
constexpr double kCoarserThanReferenceLog2 = 0.5;
// A P frame 32 steps coarser than its reference (noise after a flat picture, at its QP floor)
// was taken as 2^16 times cheaper than its steady cost: the steady cost learnt from it priced the
// flat frames after it at tens of megabits, and their QP climbed to 50 at 1 Gbit/s.
constexpr int kMaxCoarserSteps = 2;
constexpr double kSteadyWeight = 0.5;  // weight of the newest P frame in the steady cost
constexpr int kMaxPQpStep = 2;         // a P frame's QP moves at most this far from the last one's...
constexpr double kPeakBudgets = 3.0;   // ... and a step finer costs at most this many frame budgets
constexpr int kFastPQpSteps = 6;       // steps below the IDR frame's QP that may be taken two at a time
constexpr int kMaxFinerPQpStep = 6;    // finer steps after a frame of next to nothing (below kFarUnderBudget)
constexpr double kFarUnderBudget = 0.125;
constexpr uint32_t kSettleFrames = 4;  // frames before the GOP's IDR frame that step no finer
constexpr double kLowFillShare = 0.5;  // below this share of the target fill, coarser at once
// The share of the virtual buffer's fill a frame is planned to take at most. An IDR frame leaves
// the rest for the P frames after it; a P frame's share allows for the model's error, as a P
// frame that does not fit cannot be coded again.
constexpr double kIdrBufferShare = 0.8;
constexpr double kPBufferShare = 0.5;
// On smooth, textured, striped, checkered and noise pictures, a frame's bits per pixel at QP 0
// to 51 stayed under 1.6 times the per-pixel mean of log2(1 + difference / quantiser step);
// kBitsPerLog2 leaves a margin.
constexpr double kBitsPerLog2 = 2.0;
// A P frame that does not fit the buffer is coded again as an IDR frame only where it costs at
// least this share of its picture's predicted intra bits at its QP (a cut: the reference predicts
// little of it). On a steady pan at 10 frames/s the P frames re-coded as IDR frames had cost a
// fraction of that, and the IDR frames more than the P frames they replaced.
constexpr double kCutIntraShare = 0.5;
constexpr double kMinBitsPerMacroblock = 4.0;  // an intra macroblock without residual, in CABAC

double frame_budget(const VideoRateControl& rc) { return double(rc.mBitrate) / double(rc.mFrameRate); }

// The virtual buffer's size and target fill, in bits.
double buffer_size(const VideoRateControl& rc) { return video_buffer_bits(rc.mBitrate, rc.mFrameRate); }
double buffer_target(const VideoRateControl& rc) {
    return kVideoTargetBufferSeconds * video_buffer_scale(rc.mFrameRate) * double(rc.mBitrate);
}

// The plan of the next second of frames, this one first: its budget, with the fill's distance
// from its target made up over kFillRecoverySeconds (below the target the frames spend less than
// the rate, above it more), and its bits at P-frame QP 0 (at QP q, 2^(-q / kQpPerHalving) of
// them), its P frames' share first.
struct Plan {
    uint32_t pFrames = 0;
    double budget = 0.0;
    double pAtZero = 0.0;
    double atZero = 0.0;
};

Plan plan(const VideoRateControl& rc, bool idr, uint32_t gopPosition) {
    const uint32_t horizon = rc.mFrameRate;
    const uint32_t gop = std::max(rc.mGopSize, 1u);
    uint32_t idrFrames = idr ? 1 : 0;
    for (uint32_t k = 1; k < horizon; ++k) idrFrames += (gopPosition + k) % gop == 0 ? 1 : 0;
    const uint32_t pFrames = horizon - idrFrames;

    const double target = buffer_target(rc);
    const double recovery =
        double(horizon) / (kFillRecoverySeconds * video_buffer_scale(rc.mFrameRate) * double(rc.mFrameRate));
    Plan p;
    p.pFrames = pFrames;
    p.budget = std::max(double(horizon) * frame_budget(rc) + (rc.mBufferFill - target) * recovery,
                        0.1 * double(horizon) * frame_budget(rc));
    p.pAtZero = double(pFrames) * std::exp2(rc.mComplexity);
    p.atZero = p.pAtZero + double(idrFrames) * std::exp2(rc.mComplexity + rc.mIdrLog2Factor + kIdrQpOffset / kQpPerHalving);
    return p;
}

// The frame's QP before rounding and the encoder's range.
double plan_qp(const VideoRateControl& rc, bool idr, uint32_t gopPosition) {
    const Plan p = plan(rc, idr, gopPosition);
    const double q = p.budget > 0.0 ? kQpPerHalving * std::log2(p.atZero / p.budget) : double(kVideoMaxQp);
    return idr ? q - kIdrQpOffset : q;
}

// log2 of the bits a P frame at qp costs over its steady cost for its step from its reference's QP.
// Coarser than the reference, the frame copies the reference's detail: what that saves is the
// steady cost's share of detail, priced for at most kMaxCoarserSteps steps.
double reference_step_log2(int referenceQp, int qp) {
    const int finer = referenceQp - qp;
    return finer > 0 ? kFinerThanReferenceLog2 * finer
                     : kCoarserThanReferenceLog2 * std::max(finer, -kMaxCoarserSteps);
}

// log2 of a P frame's steady bits at QP 0: learnt from the P frames, the model's until one is.
double steady_log2(const VideoRateControl& rc) { return rc.mSteadyKnown ? rc.mSteadyLog2 : rc.mComplexity; }

// log2 of the next P frame's predicted bits at qp.
double steered_log2_bits(const VideoRateControl& rc, int qp) {
    return steady_log2(rc) - double(qp) / kQpPerHalving + reference_step_log2(rc.mRefQp, qp);
}

// A P frame's QP after the last one's. It spends the P frames' share of the plan (a frame's
// budget, less what the next second's IDR frames take, with the fill's distance from its target
// made up over kFillRecoverySeconds): one step coarser while the content's steady cost at the
// last QP (what frames at the QP of their reference cost) is over that and the fill below its
// target, two below kLowFillShare of it; finer while the steady cost there is within it and the
// step itself (the detail the reference left out) costs at most kPeakBudgets budgets and half the
// fill; then coarser still while the frame is predicted over half the fill, up to kMaxPQpStep from
// the last QP, and beyond that only while it is predicted over the whole fill (the model's error
// on a frame coarser than its reference had stacked a third step on the fill's two). A
// P frame's bits depend on its reference as much as on its own QP: a QP that followed the bits
// of each frame went finer on the few bytes of frames coarser than their reference and swung
// between frames of a few hundred bytes and frames of several budgets.
int steered_p_qp(const VideoRateControl& rc, uint32_t gopPosition) {
    const double target = buffer_target(rc);
    const double budget = frame_budget(rc);
    // The P frames' share of the plan: what the IDR frames of the next second leave of its budget.
    const Plan p = plan(rc, false, gopPosition);
    const double spend = std::max(p.budget * p.pAtZero / p.atZero / double(std::max(p.pFrames, 1u)), 0.25 * budget);
    const double limit = std::log2(spend);
    const double share = std::log2(std::max(kPBufferShare * rc.mBufferFill, 1.0));
    const double whole = std::log2(std::max(rc.mBufferFill, 1.0));
    const double peak = std::min(std::log2(kPeakBudgets * budget), share);
    const double steady = steady_log2(rc);
    auto steady_bits = [&](int q) { return steady - double(q) / kQpPerHalving; };
    int qp = rc.mLastPQp;
    const bool low = rc.mBufferFill < kLowFillShare * target;
    if (steady_bits(qp) > limit && rc.mBufferFill < target) {
        qp += low ? kMaxPQpStep : 1;
    } else {
        // One step where the last P frame spent at most its share, none right after a step that
        // spent more; two where it left most of it within kFastPQpSteps of the IDR frame's QP
        // (the detail a coarse IDR frame left out is cheap to add); up to kMaxFinerPQpStep where
        // it spent next to nothing at the coarsest QP (content beyond it has ended, and the steps
        // from it are not priced as steps from a detailed reference) or with the fill above its
        // target. A step even where the steady cost is over the share while the buffer is full
        // (what it cannot hold is lost). None in the last kSettleFrames before the GOP's IDR
        // frame: a step's bits and those of the frames after it would take the fill it needs.
        const bool fast = rc.mLastPBits <= 0.5 * spend && qp > rc.mIdrQp - kFastPQpSteps;
        const bool full = rc.mBufferFill + budget >= buffer_size(rc);
        const bool idle = rc.mLastPBits < kFarUnderBudget * budget && (rc.mBufferFill >= target || qp >= kVideoMaxQp);
        const uint32_t gop = std::max(rc.mGopSize, 1u);
        const bool settle = gop > 2 * kSettleFrames && gop - gopPosition % gop <= kSettleFrames;
        const int steps = settle ? 0 : idle ? kMaxFinerPQpStep : low ? 0 : fast ? kMaxPQpStep : rc.mLastPBits <= spend ? 1 : 0;
        for (int step = 0; step < steps && qp > kVideoMinQp && (steady_bits(qp - 1) <= limit || full) &&
                           (rc.mLastPQp >= kVideoMaxQp ? steady_bits(qp - 1) : steered_log2_bits(rc, qp - 1)) <= peak;
             ++step)
            --qp;
    }
    // Coarser while the frame is predicted over half the fill, within kMaxPQpStep of the last P
    // frame's QP; beyond it only while it is predicted over the whole fill (a P frame that does
    // not fit is coded again as an IDR frame, at a far higher cost).
    while (qp < kVideoMaxQp && steered_log2_bits(rc, qp) > share &&
           (qp < rc.mLastPQp + kMaxPQpStep || steered_log2_bits(rc, qp) > whole))
        ++qp;
    return std::clamp(qp, kVideoMinQp, kVideoMaxQp);
}

// Adds the plane's differences to the next sample right and below, the larger of the two, on
// every other row, to histogram; the number of samples counted.
uint64_t add_differences(const uint8_t* plane, uint32_t width, uint32_t height, uint32_t stride, uint64_t (&histogram)[256]) {
    // The differences of a stretch of the row first (a loop the compiler vectorises), then the
    // counts. Neighbouring samples go to four separate histograms: on smooth pictures most land
    // in the same bin, and one set of counters would make each increment wait for the one before.
    constexpr uint32_t kStretch = 256;
    uint8_t differences[kStretch];
    uint64_t parts[4][256] = {};
    uint64_t count = 0;
    for (uint32_t y = 0; y + 1 < height; y += 2) {
        const uint8_t* row = plane + uint64_t(y) * stride;
        const uint8_t* below = row + stride;
        const uint32_t last = width - 1;  // samples with a right neighbour
        for (uint32_t start = 0; start < last; start += kStretch) {
            const uint32_t n = std::min(kStretch, last - start);
            const uint8_t* at = row + start;
            const uint8_t* under = below + start;
            for (uint32_t i = 0; i < n; ++i) {
                const uint8_t right = at[i + 1] > at[i] ? uint8_t(at[i + 1] - at[i]) : uint8_t(at[i] - at[i + 1]);
                const uint8_t down = under[i] > at[i] ? uint8_t(under[i] - at[i]) : uint8_t(at[i] - under[i]);
                differences[i] = std::max(right, down);
            }
            uint32_t i = 0;
            for (; i + 4 <= n; i += 4) {
                ++parts[0][differences[i]];
                ++parts[1][differences[i + 1]];
                ++parts[2][differences[i + 2]];
                ++parts[3][differences[i + 3]];
            }
            for (; i < n; ++i) ++parts[0][differences[i]];
        }
        count += last;
    }
    for (int d = 0; d < 256; ++d) histogram[d] += parts[0][d] + parts[1][d] + parts[2][d] + parts[3][d];
    return count;
}

// The estimate of a picture's bits per pixel at qp: kBitsPerLog2 times the per-pixel mean of
// log2(1 + difference / quantiser step).
double bits_per_pixel(const VideoPictureDetail& detail, int qp) {
    const double step = 0.625 * std::exp2(double(qp) / 6.0);  // H.264's quantiser step at qp
    double bits = 0.0;
    for (int d = 1; d < 256; ++d) {
        if (detail.mWeights[d] != 0.0) bits += detail.mWeights[d] * std::log2(1.0 + double(d) / step);
    }
    return kBitsPerLog2 * bits;
}

// log2 of the frame's predicted bits at qp: an IDR frame's from its picture where it has an
// estimate, corrected by the IDR frames so far; otherwise from the model.
double predicted_log2_bits(const VideoRateControl& rc, bool idr, const VideoPictureDetail* detail, int qp) {
    if (idr && detail != nullptr && detail->mPixels > 0) {
        // Every macroblock costs a few bits, however smooth the picture.
        const double floor = kMinBitsPerMacroblock * double(detail->mPixels) / 256.0;
        return std::log2(std::max(video_intra_bits(*detail, qp), floor)) + rc.mIntraLog2Ratio;
    }
    return rc.mComplexity + (idr ? rc.mIdrLog2Factor : 0.0) - double(qp) / kQpPerHalving;
}

// The bits the next frame is planned to take at most: its share of the buffer's fill, after the
// header in front of an IDR frame.
double buffer_allowance(const VideoRateControl& rc, bool idr) {
    return idr ? kIdrBufferShare * (rc.mBufferFill - 8.0 * double(rc.mHeaderBytes)) : kPBufferShare * rc.mBufferFill;
}

// The finest QP at which the frame is predicted to take at most `allowed` bits; the coarsest
// where none is.
int buffer_qp(const VideoRateControl& rc, bool idr, const VideoPictureDetail* detail, double allowed) {
    if (allowed < 1.0) return kVideoMaxQp;
    const double limit = std::log2(allowed);
    // The prediction falls with the QP: the finest QP within the limit, by halving the range.
    int fine = kVideoMinQp, coarse = kVideoMaxQp;
    if (predicted_log2_bits(rc, idr, detail, fine) <= limit) return fine;
    while (coarse - fine > 1) {
        const int mid = (fine + coarse) / 2;
        (predicted_log2_bits(rc, idr, detail, mid) <= limit ? coarse : fine) = mid;
    }
    return coarse;
}

// Learns the error of the picture estimate from an IDR frame coded at qp: quick to learn that
// frames are larger than predicted (they could overrun the buffer), slow that they are smaller.
void learn_intra(VideoRateControl& rc, const VideoPictureDetail* detail, int qp, uint64_t bits) {
    if (detail == nullptr || detail->mPixels == 0) return;
    const double sample =
        std::log2(double(std::max<uint64_t>(bits, 1))) - predicted_log2_bits(rc, true, detail, qp) + rc.mIntraLog2Ratio;
    rc.mIntraLog2Ratio = rc.mIntraKnown && sample < rc.mIntraLog2Ratio
                             ? (1.0 - kModelWeight) * rc.mIntraLog2Ratio + kModelWeight * sample
                             : sample;
    rc.mIntraKnown = true;
}

// Learns from an IDR frame coded at qp that did not fit: without a picture estimate, the model's
// IDR frames cost at least what this one did; far beyond the factor, it is new content (as
// rate_control_frame_done takes it).
void learn_idr_model(VideoRateControl& rc, int qp, uint64_t bits) {
    const double observed = std::log2(double(std::max<uint64_t>(bits, 1))) + double(qp) / kQpPerHalving;
    if (observed <= rc.mComplexity + rc.mIdrLog2Factor) return;
    if (rc.mKnown && rc.mGopSize > 1 && observed - rc.mComplexity - rc.mIdrLog2Factor < kIdrFactorSpread) {
        rc.mIdrLog2Factor = std::min(observed - rc.mComplexity, kMaxIdrLog2Factor);
    } else {
        rc.mComplexity = observed - rc.mIdrLog2Factor;
    }
}

}  // namespace

double video_buffer_scale(uint32_t frameRate) {
    return std::max(1.0, double(kVideoBufferFrameRate) / double(std::max(frameRate, 1u)));
}

double video_buffer_bits(uint32_t bitrate, uint32_t frameRate) {
    return kVideoBufferSeconds * video_buffer_scale(frameRate) * double(bitrate);
}

void video_picture_detail(VideoPictureDetail& detail, const uint8_t* luma, uint32_t lumaStride, const uint8_t* cb,
                          const uint8_t* cr, uint32_t chromaStride, uint32_t width, uint32_t height) {
    detail = VideoPictureDetail{};
    if (luma == nullptr || cb == nullptr || cr == nullptr || width < 4 || height < 4) return;
    uint64_t lumaHistogram[256] = {};
    uint64_t chromaHistogram[256] = {};
    const uint64_t lumaCount = add_differences(luma, width, height, lumaStride, lumaHistogram);
    uint64_t chromaCount = add_differences(cb, width / 2, height / 2, chromaStride, chromaHistogram);
    chromaCount += add_differences(cr, width / 2, height / 2, chromaStride, chromaHistogram);
    // Per pixel: the luma sample's mean, and the two chroma samples' (a quarter each).
    const double lumaWeight = 1.0 / double(lumaCount);
    const double chromaWeight = 0.5 / double(chromaCount);
    for (int d = 1; d < 256; ++d)
        detail.mWeights[d] = double(lumaHistogram[d]) * lumaWeight + double(chromaHistogram[d]) * chromaWeight;
    detail.mPixels = uint64_t(width) * height;
}

double video_intra_bits(const VideoPictureDetail& detail, int qp) {
    return double(detail.mPixels) * bits_per_pixel(detail, std::clamp(qp, kVideoMinQp, kVideoMaxQp));
}

int video_qp_floor(const VideoPictureDetail& detail) {
    if (detail.mPixels == 0) return kVideoMinQp;
    for (int qp = kVideoMinQp; qp < kVideoMaxQp; ++qp) {
        if (bits_per_pixel(detail, qp) <= kVideoMaxBitsPerPixel) return qp;
    }
    return kVideoMaxQp;
}

int video_qp_floor(const uint8_t* luma, uint32_t lumaStride, const uint8_t* cb, const uint8_t* cr,
                   uint32_t chromaStride, uint32_t width, uint32_t height) {
    VideoPictureDetail detail;
    video_picture_detail(detail, luma, lumaStride, cb, cr, chromaStride, width, height);
    return video_qp_floor(detail);
}

void rate_control_init(VideoRateControl& rc, uint32_t bitrate, uint32_t frameRate, uint32_t gopSize, uint32_t width,
                       uint32_t height) {
    rc = VideoRateControl{};
    rc.mGopSize = std::max(gopSize, 1u);
    rc.mPixels = uint64_t(width) * height;
    rate_control_set(rc, bitrate, frameRate);
    const double pixels = double(std::max<uint64_t>(rc.mPixels, 1));
    rc.mIdrLog2Factor = kIdrLog2Factor;
    rc.mComplexity = std::log2(pixels * kFirstIdrBitsPerPixel) + kFirstQp / kQpPerHalving - kIdrLog2Factor;
    rc.mBufferFill = kVideoInitialBufferSeconds * video_buffer_scale(rc.mFrameRate) * double(rc.mBitrate);
    rc.mIntraLog2Ratio = kFirstIntraLog2Ratio;
}

void rate_control_set(VideoRateControl& rc, uint32_t bitrate, uint32_t frameRate) {
    rc.mBitrate = bitrate;
    rc.mFrameRate = std::max(frameRate, 1u);
    rc.mBufferFill = std::min(rc.mBufferFill, buffer_size(rc));
}

int rate_control_frame_qp(const VideoRateControl& rc, bool idr, uint32_t gopPosition, int minQp,
                          const VideoPictureDetail* detail) {
    const double planned = plan_qp(rc, idr, gopPosition);
    int qp = int(std::lround(std::clamp(planned, double(kVideoMinQp), double(kVideoMaxQp))));
    if (!idr && rc.mLastPQp >= 0) {
        qp = steered_p_qp(rc, gopPosition);
    } else {
        qp = std::max(qp, buffer_qp(rc, idr, detail, buffer_allowance(rc, idr)));
    }
    return std::clamp(qp, std::clamp(minQp, kVideoMinQp, kVideoMaxQp), kVideoMaxQp);
}

// The QP of an IDR coding after one at qp wrote bytes beyond the buffer's allowance: the picture
// estimate corrected by what was learnt, and at least the step the model's halving asks for.
int coarser_idr_qp(const VideoRateControl& rc, const VideoPictureDetail* detail, int qp, uint64_t bytes) {
    const double allowed = buffer_allowance(rc, true);
    const double over = 8.0 * double(bytes) / std::max(allowed, 1.0);
    const int step = int(std::ceil(kQpPerHalving * std::log2(std::max(over, 1.0))));
    return std::clamp(std::max(buffer_qp(rc, true, detail, allowed), qp + step), qp + 1, kVideoMaxQp);
}

int rate_control_idr_retry_qp(VideoRateControl& rc, const VideoPictureDetail* detail, int qp, uint64_t bytes,
                              uint32_t attempt) {
    // The coding kept is learnt from once, by rate_control_frame_done; one coded again here.
    if (qp >= kVideoMaxQp || !rate_control_underflow(rc, bytes + rc.mHeaderBytes)) return -1;
    if (detail != nullptr && detail->mPixels > 0) {
        learn_intra(rc, detail, qp, 8 * bytes);
    } else {
        learn_idr_model(rc, qp, 8 * bytes);
    }
    if (attempt + 1 >= kVideoIdrCodings) return kVideoMaxQp;
    return coarser_idr_qp(rc, detail, qp, bytes);
}

int rate_control_p_retry_qp(VideoRateControl& rc, const VideoPictureDetail* detail, int qp, uint64_t bytes) {
    if (qp >= kVideoMaxQp || !rate_control_underflow(rc, bytes)) return -1;
    // Only a cut: a P frame that costs less than kCutIntraShare of its picture coded intra at the
    // same QP (predicted from its detail, or from the model without one) is content the reference
    // still predicts (a pan), and an IDR frame of it would cost more than the P frame it replaced;
    // it is kept.
    if (std::log2(double(std::max<uint64_t>(8 * bytes, 1))) <
        predicted_log2_bits(rc, true, detail, qp) + std::log2(kCutIntraShare)) {
        return -1;
    }
    // The content costs at least this much from now on: far over the model, it is new content
    // (a cut), which the frames after it are planned from.
    const double observed = std::log2(double(std::max<uint64_t>(8 * bytes, 1))) + double(qp) / kQpPerHalving;
    rc.mComplexity = std::max(rc.mComplexity, observed);
    rc.mKnown = true;
    return coarser_idr_qp(rc, detail, qp, bytes);
}

bool rate_control_underflow(const VideoRateControl& rc, uint64_t bytes) { return 8.0 * double(bytes) > rc.mBufferFill; }

bool rate_control_frame_done(VideoRateControl& rc, bool idr, int qp, uint64_t bits,
                             const VideoPictureDetail* detail) {
    if (idr) learn_intra(rc, detail, qp, bits);
    const double written = double(std::max<uint64_t>(bits, 1));
    const double budget = frame_budget(rc);

    // Beyond the rate: a P frame (or any frame of GOP 1) at QP 51 over the budget of a frame.
    const bool saturated = qp >= kVideoMaxQp && written > budget && (!idr || rc.mGopSize == 1);
    if (saturated) ++rc.mSaturatedFrames;
    // The P frames after an IDR frame that the buffer made coarser than them start from its QP:
    // a P frame far finer than the picture it refers to codes all the detail that picture left
    // out, more than the model expects of a P frame.
    rc.mLastPQp = idr ? std::max(rc.mLastPQp, qp) : qp;
    if (!idr) {
        rc.mLastPBits = written;
        // The steady cost: the frame's bits without its step from the reference's QP.
        const double sample =
            std::log2(written) + double(qp) / kQpPerHalving - reference_step_log2(rc.mRefQp >= 0 ? rc.mRefQp : qp, qp);
        // A frame coarser than its reference copies its detail: only what it costs over the
        // steady cost is learnt from it.
        const bool coarser = rc.mRefQp >= 0 && qp > rc.mRefQp;
        // At the coarsest QP after a frame at it, a cheaper frame is taken at once: content
        // beyond that QP (noise) has ended.
        if (!rc.mSteadyKnown || (qp >= kVideoMaxQp && rc.mRefQp >= kVideoMaxQp && sample < rc.mSteadyLog2)) {
            rc.mSteadyLog2 = sample;
        } else if (!coarser || sample > rc.mSteadyLog2) {
            rc.mSteadyLog2 = (1.0 - kSteadyWeight) * rc.mSteadyLog2 + kSteadyWeight * sample;
        }
        rc.mSteadyKnown = true;
    }
    rc.mRefQp = qp;
    if (idr) rc.mIdrQp = qp;

    // P frames learn the content's complexity; IDR frames the factor of IDR frames over the P
    // frames before them, or the complexity where no P frame came before (GOP 1, the first
    // frame) or the content changed.
    const double observed = std::log2(written) + double(qp) / kQpPerHalving;
    auto learn = [](double& value, double sample, bool known) {
        // Quick to learn that frames grow (they could overrun the budget), slow that they shrink.
        value = known && sample - value < kSceneChangeLog2 ? (1.0 - kModelWeight) * value + kModelWeight * sample : sample;
    };
    if (!idr) {
        learn(rc.mComplexity, observed, rc.mKnown);
        rc.mKnown = true;
    } else if (rc.mKnown && rc.mGopSize > 1) {
        const double factor = observed - rc.mComplexity;
        if (std::abs(factor - rc.mIdrLog2Factor) < kIdrFactorSpread) {
            rc.mIdrLog2Factor = std::clamp((1.0 - kModelWeight) * rc.mIdrLog2Factor + kModelWeight * factor,
                                           kMinIdrLog2Factor, kMaxIdrLog2Factor);
        } else {
            rc.mComplexity = observed - rc.mIdrLog2Factor;
        }
    } else {
        learn(rc.mComplexity, observed - rc.mIdrLog2Factor, rc.mKnown);
        rc.mKnown = rc.mGopSize == 1;
    }
    return saturated;
}

uint64_t rate_control_filler_bytes(VideoRateControl& rc, int minQp, int qp, uint64_t frameBytes, uint64_t maxBytes) {
    const double size = buffer_size(rc);
    // A frame larger than the buffer holds waits for its bits: the buffer starts again empty
    // (the excess is not carried, as the rate control does not carry it).
    double fill = std::max(rc.mBufferFill - 8.0 * double(frameBytes), 0.0) + frame_budget(rc);
    uint64_t filler = 0;
    if (fill > size && qp <= std::max(minQp, kVideoMinQp)) {
        const uint64_t over = uint64_t(std::ceil((fill - size) / 8.0));
        filler = std::min(std::max(over, kVideoFillerMinBytes), maxBytes);
        if (filler < kVideoFillerMinBytes) filler = 0;
        fill -= 8.0 * double(filler);
    }
    rc.mBufferFill = std::min(fill, size);
    return filler;
}

}  // namespace qel
