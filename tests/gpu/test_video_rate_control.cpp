// The software video session's constant-bitrate control against a stand-in encoder whose
// frames follow a known bits-per-QP law (steeper than the control's model, with a per-frame
// wobble), the virtual buffer every frame must fit, and the QP floor on pictures of known detail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "gpu/video_rate_control.h"

namespace qel {
namespace {

// A stand-in encoder: log2 of a frame's bits at QP 0 for IDR and P frames, and the QP steps
// that halve them (real encoders halve in fewer steps than 6 near QP 0 on clean content).
struct Content {
    double idrLog2AtZero;
    double pLog2AtZero;
    double qpPerHalving;
};

struct Coded {
    double bits = 0.0;  // all frames
    uint32_t frames = 0;
    uint32_t saturated = 0;
    int minQp = 99, maxQp = -1;
    uint32_t underflows = 0;        // frames above the coarsest QP larger than the buffer held
    uint32_t coarsestUnderflows = 0;  // frames at the coarsest QP larger than the buffer held
    uint32_t idrs = 0;
    uint32_t codings = 0;           // IDR frames coded again
    uint32_t pCodings = 0;          // P frames coded again as IDR frames
};

// A session's control fed by the stand-in encoder, GOP positions going on from frame to frame,
// its frames taken out of the virtual buffer as the session takes them; an IDR frame that does
// not fit is coded again. An IDR frame of a picture with `detail` costs its estimate times
// 2^idrLog2Error; one without costs as the content says.
struct Stream {
    Stream(uint32_t bitrate, uint32_t frameRate, uint32_t gop, uint32_t width, uint32_t height, uint32_t seed)
        : random(seed) {
        rate_control_init(rc, bitrate, frameRate, gop, width, height);
    }

    // Codes `frames` frames of `content`. The floor QP is the session's: no frame of the content
    // above kVideoMaxBitsPerPixel, unless a floor is given.
    Coded code(const Content& content, uint32_t frames, int floorQp = -1, const VideoPictureDetail* detail = nullptr,
               double idrLog2Error = 0.0) {
        if (floorQp < 0) {
            const double log2Limit = std::log2(kVideoMaxBitsPerPixel * double(rc.mPixels));
            floorQp = std::clamp(int(std::ceil((content.idrLog2AtZero - log2Limit) * content.qpPerHalving)), 0, 51);
        }
        std::uniform_real_distribution<double> wobble(-0.15, 0.15);
        Coded run;
        for (uint32_t f = 0; f < frames; ++f) {
            bool idr = position == 0;
            const double noise = wobble(random);  // the picture's: the same at every coding
            auto bytes_at = [&](int q) {
                const double log2Bits = !idr ? content.pLog2AtZero - q / content.qpPerHalving
                                        : detail != nullptr ? std::log2(video_intra_bits(*detail, q)) + idrLog2Error
                                                            : content.idrLog2AtZero - q / content.qpPerHalving;
                return uint64_t(std::exp2(log2Bits + noise) / 8.0) + 1;
            };
            int qp = rate_control_frame_qp(rc, idr, position, floorQp, idr ? detail : nullptr);
            uint64_t bytes = bytes_at(qp);
            // As the session: a P frame that does not fit is coded again as an IDR frame.
            uint32_t coding = 1;
            if (!idr) {
                const int again = rate_control_p_retry_qp(rc, detail, qp, bytes);
                if (again >= 0) {
                    EXPECT_GT(again, qp);
                    idr = true;
                    qp = again;
                    bytes = bytes_at(qp);
                    ++coding;
                    ++run.pCodings;
                }
            }
            run.idrs += idr ? 1 : 0;
            for (; idr && coding < kVideoIdrCodings; ++coding) {
                const int again = rate_control_idr_retry_qp(rc, detail, qp, bytes, coding);
                if (again < 0) break;
                EXPECT_GT(again, qp);
                qp = again;
                bytes = bytes_at(qp);
                ++run.codings;
            }
            // The header in front of an IDR frame: the caller's where it was due, the session's
            // (in the access unit) where a P frame was coded again.
            const uint64_t taken = bytes + (idr ? rc.mHeaderBytes : 0);
            if (rate_control_underflow(rc, taken)) ++(qp >= kVideoMaxQp ? run.coarsestUnderflows : run.underflows);
            rate_control_filler_bytes(rc, floorQp, qp, taken, 1u << 30);
            run.saturated += rate_control_frame_done(rc, idr, qp, 8 * bytes, idr ? detail : nullptr) ? 1 : 0;
            run.bits += 8.0 * double(bytes);
            ++run.frames;
            run.minQp = std::min(run.minQp, qp);
            run.maxQp = std::max(run.maxQp, qp);
            position = (position + 1) % rc.mGopSize;
        }
        return run;
    }

    void force_idr() { position = 0; }

    VideoRateControl rc;
    std::mt19937 random;
    uint32_t position = 0;
};

double rate(const Coded& run, uint32_t frameRate) { return run.bits * frameRate / run.frames; }

// Ordinary content: every 4.5 QP steps halve a frame; at QP 0 an IDR frame is 2^24.5 bits.
constexpr Content kOrdinary{24.5, 23.0, 4.5};

TEST(VideoRateControl, holds_the_requested_rate_at_every_bitrate_gop_and_frame_rate) {
    struct Case {
        uint32_t bitrate, frameRate, gop;
    };
    for (const Case c : {Case{2000000, 60, 60}, Case{8000000, 60, 60}, Case{40000000, 60, 60}, Case{8000000, 30, 8},
                         Case{8000000, 60, 1}, Case{2000000, 25, 33}, Case{40000000, 60, 300},
                         // Below 30 frames/s the buffer holds 6 frames: at 200 ms, 1 frame/s spent a
                         // tenth of the rate and 10 frames/s about half.
                         Case{250000, 1, 1000}, Case{500000, 5, 1000}, Case{1000000, 10, 1000},
                         Case{2000000, 15, 60}}) {
        SCOPED_TRACE(testing::Message() << c.bitrate << " bit/s, " << c.frameRate << " frames/s, GOP " << c.gop);
        Stream s(c.bitrate, c.frameRate, c.gop, 1280, 720, 7);
        // The start: 2 s, at least 20 frames (the buffer's recovery is counted in frames below 30
        // frames/s); the steady rate over 10 s, at least 60 frames.
        const Coded start = s.code(kOrdinary, std::max(2 * c.frameRate, 20u));
        EXPECT_NEAR(rate(start, c.frameRate), c.bitrate, 0.15 * c.bitrate);
        const Coded steady = s.code(kOrdinary, std::max(10 * c.frameRate, 60u));
        EXPECT_NEAR(rate(steady, c.frameRate), c.bitrate, 0.03 * c.bitrate);
        EXPECT_EQ(start.underflows + steady.underflows + start.coarsestUnderflows + steady.coarsestUnderflows, 0u);
        EXPECT_EQ(steady.saturated, 0u);
        EXPECT_GT(steady.minQp, 0);
        EXPECT_LT(steady.maxQp, 51);
    }
}

TEST(VideoRateControl, a_new_bitrate_or_frame_rate_is_held_from_the_next_frames_on) {
    Stream s(8000000, 60, 60, 1280, 720, 3);
    s.code(kOrdinary, 120);
    rate_control_set(s.rc, 2000000, 60);
    s.code(kOrdinary, 60);  // the buffer settles at the new rate
    EXPECT_NEAR(rate(s.code(kOrdinary, 600), 60), 2000000.0, 0.03 * 2000000);
    rate_control_set(s.rc, 2000000, 30);
    s.code(kOrdinary, 30);
    EXPECT_NEAR(rate(s.code(kOrdinary, 300), 30), 2000000.0, 0.03 * 2000000);
}

// A P frame's QP moves from the last one's by the content's steady cost (what P frames at the
// QP of their reference cost) against a frame's budget corrected by the fill: one step coarser
// while that cost is over it, two below half the target fill; finer while the cost there is under
// it and the step itself (a P frame finer than its reference costs about 2^1.5 times more) fits a
// few budgets and half the fill, never right after a frame that spent more than its share, two
// steps at a time only near a coarse IDR frame's QP; coarser still where the frame would take
// more than half the fill.
TEST(VideoRateControl, p_frames_step_by_their_steady_cost_and_the_fill) {
    struct Case {
        double fillSeconds, lastShare, steady;  // fill, last P frame's bits over the budget, log2 steady bits at QP 0
        int idrQp, expected;
    };
    // 8 Mbit/s at 30 frames/s: a budget of 266,667 bits, which the steady cost 23.02 spends at QP 30.
    for (const Case c : {Case{0.2, 0.9, 22.9, 40, 29}, Case{0.2, 1.2, 22.9, 40, 30}, Case{0.175, 0.9, 22.9, 40, 30},
                         Case{0.12, 0.9, 23.02, 40, 31}, Case{0.07, 0.9, 23.02, 40, 32}, Case{0.2, 0.3, 21.0, 32, 28},
                         Case{0.2, 0.3, 21.0, 40, 29}, Case{0.1, 0.9, 24.5, 40, 32}}) {
        SCOPED_TRACE(testing::Message() << "fill " << c.fillSeconds << " s, last " << c.lastShare
                                        << " of the budget, steady " << c.steady << ", IDR QP " << c.idrQp);
        VideoRateControl rc;
        rate_control_init(rc, 8000000, 30, 60, 1920, 1080);
        rc.mKnown = rc.mSteadyKnown = true;
        rc.mComplexity = rc.mSteadyLog2 = c.steady;
        rc.mLastPQp = rc.mRefQp = 30;
        rc.mIdrQp = c.idrQp;
        rc.mBufferFill = c.fillSeconds * 8000000;
        rc.mLastPBits = c.lastShare * 8000000 / 30;
        EXPECT_EQ(rate_control_frame_qp(rc, false, 5, 0), c.expected);
    }
}

// On a pan, a P frame finer than its reference codes the detail the reference left out, one
// coarser next to nothing: the few bytes of the frames after a coarser step do not make the
// steady cost, and so the next QP, fall.
TEST(VideoRateControl, p_frames_coarser_than_their_reference_do_not_lower_the_steady_cost) {
    VideoRateControl rc;
    rate_control_init(rc, 8000000, 30, 60, 1920, 1080);
    rate_control_frame_done(rc, true, 30, 4000000);
    rate_control_frame_done(rc, false, 30, 266667);
    const double steady = rc.mSteadyLog2;
    EXPECT_NEAR(steady, std::log2(266667.0) + 5.0, 1e-9);
    rate_control_frame_done(rc, false, 33, 8000);  // coarser than its reference: copies its detail
    EXPECT_EQ(rc.mSteadyLog2, steady);
    rate_control_frame_done(rc, false, 32, 900000);  // finer than its reference: the step is taken out
    EXPECT_NEAR(rc.mSteadyLog2, 0.5 * steady + 0.5 * (std::log2(900000.0) + 32.0 / 6.0 - 1.5), 1e-9);
}

// A P frame far coarser than its reference (noise at its QP floor after a flat picture) is priced
// for two steps of it: priced for all 32, its steady cost came out 2^15 times too high, and the
// flat frames after it at 1 Gbit/s were predicted at tens of megabits and coded ever coarser.
TEST(VideoRateControl, a_p_frame_far_coarser_than_its_reference_is_priced_for_two_steps) {
    VideoRateControl rc;
    rate_control_init(rc, 1000000000, 30, 60, 64, 48);
    rate_control_frame_done(rc, true, 0, 4000);
    rate_control_frame_done(rc, false, 32, 12400);
    EXPECT_NEAR(rc.mSteadyLog2, std::log2(12400.0) + 32.0 / 6.0 + 1.0, 1e-9);
    EXPECT_LE(rate_control_frame_qp(rc, false, 2, 0), 32);  // the next frame no coarser (it was 37)
}

// The fill's rules step a P frame at most 2 coarser; a frame predicted over half the fill there
// goes no further unless it is predicted over the whole fill (a P frame that does not fit is coded
// again as an IDR frame). 320 x 240, 3 Mbit/s, 60 frames/s: the fill under half its target steps
// 2 coarser, where the frame was predicted at 38,000 bits against half a fill of 33,492 and came to
// 26,600; it was coded 3 coarser.
TEST(VideoRateControl, p_frames_step_past_two_only_for_a_frame_predicted_over_the_whole_fill) {
    for (const double predicted : {38000.0, 100000.0}) {
        SCOPED_TRACE(predicted);
        VideoRateControl rc;
        rate_control_init(rc, 3000000, 60, 60, 320, 240);
        rc.mKnown = rc.mSteadyKnown = true;
        rc.mLastPQp = rc.mRefQp = 28;
        rc.mIdrQp = 26;
        rc.mBufferFill = 66984;
        rc.mLastPBits = 47872;
        // The steady cost that predicts `predicted` bits at QP 30, two steps coarser than the reference.
        rc.mComplexity = rc.mSteadyLog2 = std::log2(predicted) + 30.0 / 6.0 + 1.0;
        const int qp = rate_control_frame_qp(rc, false, 2, 0);
        if (predicted < rc.mBufferFill) {
            EXPECT_EQ(qp, 30);
        } else {
            // As far as the prediction is within the fill: 2^(-1/6) a step, the reference's two
            // coarser steps priced already.
            EXPECT_EQ(qp, 30 + int(std::ceil(6.0 * std::log2(predicted / rc.mBufferFill))));
        }
    }
}

// A P frame that does not fit the buffer's fill is coded again as an IDR frame, coarser, and the
// content's complexity learns its bits; one that fits, one at the coarsest QP, or one that costs
// less than half an IDR frame of its picture (no cut) is kept.
TEST(VideoRateControl, a_p_frame_over_the_fill_is_coded_again_as_a_coarser_idr_frame) {
    VideoRateControl rc;
    rate_control_init(rc, 8000000, 30, 60, 1920, 1080);
    rc.mBufferFill = 1200000;  // 150,000 bytes
    const double before = rc.mComplexity;
    EXPECT_EQ(rate_control_p_retry_qp(rc, nullptr, 30, 150000), -1);
    EXPECT_EQ(rc.mComplexity, before);
    EXPECT_EQ(rate_control_p_retry_qp(rc, nullptr, 51, 400000), -1);
    const int again = rate_control_p_retry_qp(rc, nullptr, 30, 400000);
    EXPECT_GE(again, 30 + 9);  // at least the halvings 400,000 bytes need to fit 80 % of the fill
    EXPECT_LE(again, 51);
    EXPECT_NEAR(rc.mComplexity, std::log2(8.0 * 400000) + 5.0, 1e-9);
    // Over the fill, but under half of what the model predicts an IDR frame of the picture costs
    // at its QP: content the reference still predicts (a pan), whose IDR frame would be larger.
    rc.mComplexity = 26.0;  // an IDR frame at QP 30: 2^23 bits, over 1,000,000 bytes
    EXPECT_EQ(rate_control_p_retry_qp(rc, nullptr, 30, 200000), -1);
    EXPECT_EQ(rc.mComplexity, 26.0);
    EXPECT_GE(rate_control_p_retry_qp(rc, nullptr, 30, 600000), 31);  // over half: a cut
}

// A cut inside a GOP: the P frame of the new picture costs what an IDR frame of it would. It is
// coded again as an IDR frame that fits, every frame after it fits, and the rate is held.
TEST(VideoRateControl, a_cut_inside_a_gop_fits_the_buffer) {
    struct Case {
        uint32_t bitrate, width, height;
        Content before, after;
    };
    for (const Case c : {Case{8000000, 1920, 1080, {23.5, 21.0, 6.0}, {27.0, 25.0, 6.0}},
                         Case{20000000, 3840, 2160, {26.0, 22.0, 6.0}, {29.0, 27.0, 6.0}},
                         Case{8000000, 1920, 1080, {27.0, 25.0, 6.0}, {23.5, 21.0, 6.0}}}) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        Stream s(c.bitrate, 30, 60, c.width, c.height, 11);
        s.rc.mHeaderBytes = 30;
        const Coded first = s.code(c.before, 40);
        const Content cut{c.after.idrLog2AtZero, c.after.idrLog2AtZero, c.after.qpPerHalving};
        const Coded at = s.code(cut, 1);
        const Coded rest = s.code(c.after, 80);
        EXPECT_EQ(first.underflows + at.underflows + rest.underflows, 0u);
        EXPECT_EQ(first.coarsestUnderflows + at.coarsestUnderflows + rest.coarsestUnderflows, 0u);
        EXPECT_EQ(at.pCodings, c.after.pLog2AtZero > c.before.pLog2AtZero ? 1u : 0u);  // without it, over the fill
        EXPECT_NEAR(rate(s.code(c.after, 60), 30), c.bitrate, 0.1 * c.bitrate);
    }
}

// Content that QP 51 cannot fit is coded at QP 51, frame after frame, and reported; once it
// ends, the rate is held again at once: what QP 51 could not save is not carried.
TEST(VideoRateControl, content_beyond_the_coarsest_qp_is_coded_at_it_and_leaves_nothing_to_pay_back) {
    Stream s(2000000, 60, 60, 1280, 720, 5);
    s.code(kOrdinary, 120);
    const Content noise{28.0, 28.0, 12.0};  // 2^(28 - 51 / 12) bits: far over 2 Mbit/s at QP 51
    const Coded noisy = s.code(noise, 120);
    EXPECT_GT(rate(noisy, 60), 3 * 2000000.0);
    EXPECT_GE(noisy.saturated, 110u);
    EXPECT_EQ(noisy.maxQp, 51);
    const Coded after = s.code(kOrdinary, 60);
    EXPECT_NEAR(rate(after, 60), 2000000.0, 0.15 * 2000000);
    EXPECT_LE(after.saturated, 1u);  // the first frame after the noise, at most
}

// Content so clean that QP 0 (or the pictures' floor) spends less than the budget banks no
// saving: complex content after it is held at the rate, not above it.
TEST(VideoRateControl, budget_that_the_finest_qp_cannot_spend_is_not_saved_up) {
    for (const int floorQp : {0, 20}) {
        SCOPED_TRACE(floorQp);
        Stream s(20000000, 60, 60, 640, 480, 9);
        const Content clean{17.0, 15.0, 6.0};
        const Coded calm = s.code(clean, 120, floorQp);  // the floor is the calm picture's
        EXPECT_LT(rate(calm, 60), 20000000.0 / 4);
        EXPECT_EQ(calm.maxQp, floorQp);
        const Coded busy = s.code(kOrdinary, 60);
        EXPECT_NEAR(rate(busy, 60), 20000000.0, 0.15 * 20000000);
    }
}

// Every frame fits the virtual buffer when it is due: the first, the forced and the GOP's IDR
// frames, whose cost the P frames before them do not tell (a first picture far costlier than the
// model's guess, IDR frames 4 to 60 times a P frame), and the P frames that refill the buffer
// after them. An IDR frame the prediction misses is coded again, coarser: once at most.
TEST(VideoRateControl, every_frame_fits_the_virtual_buffer_idr_frames_included) {
    struct Case {
        uint32_t bitrate, frameRate, gop, width, height;
        Content content;
    };
    for (const Case c : {Case{8000000, 30, 1000, 1920, 1080, {23.5, 21.0, 6.0}},
                         Case{8000000, 30, 1000, 3840, 2160, {26.0, 20.0, 6.0}},
                         Case{2000000, 60, 60, 1280, 720, {24.5, 19.0, 4.5}},
                         Case{8000000, 60, 1, 640, 480, {22.0, 22.0, 6.0}}}) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", GOP " << c.gop);
        Stream s(c.bitrate, c.frameRate, c.gop, c.width, c.height, 13);
        s.rc.mHeaderBytes = 30;
        Coded runs[3] = {s.code(c.content, 30), {}, {}};
        s.force_idr();
        runs[1] = s.code(c.content, 30);
        s.force_idr();
        runs[2] = s.code(c.content, 2 * c.frameRate + c.gop % 97);
        for (const Coded& run : runs) {
            EXPECT_EQ(run.underflows + run.coarsestUnderflows, 0u);
            EXPECT_LT(run.maxQp, 51);
            EXPECT_LE(run.codings, run.idrs);
        }
        EXPECT_NEAR(rate(runs[2], c.frameRate), c.bitrate, 0.2 * c.bitrate);
    }
}

// 4K at 8 Mbit/s and 30 frames/s: an IDR frame takes 86,500 bytes even at QP 51 (most of the
// 150 ms target fill), and the P frames could spend the whole rate. IDR frames forced at frames
// 30 and 60 each find the buffer refilled by the P frames after the IDR frame before them.
TEST(VideoRateControl, p_frames_refill_the_buffer_so_that_forced_idr_frames_fit_at_4k) {
    Stream s(8000000, 30, 1000, 3840, 2160, 23);
    s.rc.mHeaderBytes = 30;
    const Content content{std::log2(86500.0 * 8) + 51.0 / 12.0, std::log2(8000000.0 / 30) + 2.5, 12.0};
    Coded runs[3] = {s.code(content, 30), {}, {}};
    for (int k = 1; k < 3; ++k) {
        s.force_idr();
        runs[k] = s.code(content, 30);
    }
    for (const Coded& run : runs) EXPECT_EQ(run.underflows + run.coarsestUnderflows, 0u);
    EXPECT_NEAR(rate(runs[2], 30), 8000000.0, 0.1 * 8000000);
}

// IDR frames predicted from their picture's detail: whether the estimate is 8 times too high or
// twice too low, each fits the buffer; the estimate's error is learnt from the IDR frames coded,
// so that later ones are neither coded again nor far below what the buffer allows.
TEST(VideoRateControl, idr_frames_follow_their_pictures_estimate_and_learn_its_error) {
    VideoPictureDetail detail;
    detail.mPixels = 1920 * 1080;
    detail.mWeights[1] = 0.7;
    detail.mWeights[3] = 0.25;
    detail.mWeights[40] = 0.05;
    for (const double error : {-3.0, -1.0, 0.0, 1.0}) {
        SCOPED_TRACE(error);
        Stream s(8000000, 30, 30, 1920, 1080, 17);
        const Content content{0.0, 20.0, 6.0};  // P frames only: the IDR frames follow the detail
        const Coded first = s.code(content, 30, 0, &detail, error);
        const Coded later = s.code(content, 90, 0, &detail, error);
        EXPECT_EQ(first.underflows + later.underflows, 0u);
        EXPECT_LE(first.codings, 3u);
        EXPECT_EQ(later.codings, 0u);
        EXPECT_NEAR(s.rc.mIntraLog2Ratio, error, 0.5);
    }
}

// Content that no QP fits into the buffer is coded at the coarsest QP, where it may leave the
// buffer short (the session reports that once); finer QPs never do.
TEST(VideoRateControl, only_the_coarsest_qp_leaves_the_buffer_short) {
    Stream s(1000000, 60, 60, 1280, 720, 19);
    s.code(kOrdinary, 60);
    const Coded noisy = s.code(Content{30.0, 28.0, 12.0}, 60);
    EXPECT_GT(noisy.coarsestUnderflows, 0u);
    EXPECT_EQ(noisy.underflows, 0u);
}

// Frames at the finest QP they may use that spend less than the budget are padded: the virtual
// buffer (8 Mbit/s: 1.6 Mbit, 0.8 Mbit at the start) never overflows and never runs dry, so the
// stream comes to the bitrate and never more. Frames above that QP get no filler, whatever the
// buffer holds.
TEST(VideoRateControl, filler_keeps_the_virtual_buffer_from_overflowing_at_the_finest_qp_only) {
    for (const int floorQp : {0, 20}) {
        SCOPED_TRACE(floorQp);
        VideoRateControl rc;
        rate_control_init(rc, 8000000, 60, 60, 640, 480);
        const double budget = 8000000.0 / 60, size = 1600000.0, initial = 800000.0;
        std::mt19937 random(4);
        std::uniform_int_distribution<uint64_t> bytes(2000, 12000);  // 16 to 96 kbit: under the budget
        double written = 0.0, filled = 0.0;
        for (uint32_t f = 0; f < 600; ++f) {
            const uint64_t frame = bytes(random);
            const uint64_t filler = rate_control_filler_bytes(rc, floorQp, floorQp, frame, 1u << 20);
            EXPECT_TRUE(filler == 0 || filler >= kVideoFillerMinBytes);
            written += 8.0 * double(frame + filler);
            filled += 8.0 * double(filler);
            ASSERT_LE(written, initial + f * budget + 1.0) << f;             // never ran dry
            ASSERT_GE(written, initial + (f + 1) * budget - size - 1.0) << f;  // never overflowed
        }
        EXPECT_GT(filled, 0.0);
        EXPECT_NEAR(written / 10.0, 8000000.0, 0.03 * 8000000);  // ten seconds

        // Above the finest QP: nothing, and the buffer stays full.
        for (uint32_t f = 0; f < 60; ++f) EXPECT_EQ(rate_control_filler_bytes(rc, floorQp, floorQp + 1, 2000, 1u << 20), 0u);
    }
}

// The filler a frame gets is whole units within what the bitstream buffer has left: an overflow
// of a few bits takes the smallest unit, a capped one takes what is left, and a remainder below
// the smallest unit takes none.
TEST(VideoRateControl, filler_comes_in_whole_units_within_the_room_left) {
    struct Case {
        double overflowBits;  // how far the frame would leave the buffer over full
        uint64_t room;        // bytes the bitstream buffer has left after the frame
        uint64_t filler;
    };
    for (const Case c : {Case{-8.0, 1000, 0}, Case{3.0, 1000, kVideoFillerMinBytes}, Case{8000.0, 1000, 1000},
                         Case{8000.0, 2000, 1000}, Case{8000.0, 5, 0}, Case{8001.0, 2000, 1001}}) {
        SCOPED_TRACE(c.overflowBits);
        VideoRateControl rc;
        rate_control_init(rc, 6000000, 60, 60, 64, 64);  // budget 100000 bits, buffer 1200000
        rc.mBufferFill = 1200000.0 - 100000.0 + 8000.0 + c.overflowBits;  // a frame of 1000 bytes
        EXPECT_EQ(rate_control_filler_bytes(rc, 0, 0, 1000, c.room), c.filler);
        EXPECT_LE(rc.mBufferFill, 1200000.0);
    }
}

// Pictures of known detail: flat and gently sloped pictures allow QP 0; noise, in the luma or
// in the chroma planes alone, needs a QP at which even an IDR frame of it stays far under the
// encoder's frame limit. Rows are padded, as a strided plane's are: the padding is never read.
TEST(VideoRateControl, qp_floor_follows_the_pictures_detail_in_every_plane) {
    const uint32_t w = 320, h = 240, lumaStride = 336, chromaStride = 176;
    std::vector<uint8_t> luma(size_t(lumaStride) * h, 0xEE), cb(size_t(chromaStride) * h / 2, 0xEE), cr = cb;
    std::mt19937 random(11);
    std::uniform_int_distribution<int> byte(0, 255), small(-6, 6);
    auto fill = [](std::vector<uint8_t>& plane, uint32_t pw, uint32_t ph, uint32_t stride, auto value) {
        for (uint32_t y = 0; y < ph; ++y)
            for (uint32_t x = 0; x < pw; ++x) plane[size_t(y) * stride + x] = uint8_t(value(x, y));
    };
    auto floor_qp = [&] { return video_qp_floor(luma.data(), lumaStride, cb.data(), cr.data(), chromaStride, w, h); };
    auto flat = [](uint32_t, uint32_t) { return 128; };
    auto noise = [&](uint32_t, uint32_t) { return byte(random); };

    fill(luma, w, h, lumaStride, flat);
    fill(cb, w / 2, h / 2, chromaStride, flat);
    fill(cr, w / 2, h / 2, chromaStride, flat);
    EXPECT_EQ(floor_qp(), 0);
    fill(luma, w, h, lumaStride, [](uint32_t x, uint32_t y) { return 16 + (x + y) * 200 / (w + h); });
    EXPECT_EQ(floor_qp(), 0);
    fill(luma, w, h, lumaStride, [&](uint32_t x, uint32_t) { return std::clamp(int(x % 200) + small(random), 0, 255); });
    const int textured = floor_qp();
    fill(luma, w, h, lumaStride, [&](uint32_t x, uint32_t) { return x < w / 2 ? 128 : byte(random); });
    const int halfNoise = floor_qp();
    fill(luma, w, h, lumaStride, noise);
    const int lumaNoise = floor_qp();
    EXPECT_LE(textured, 16);
    EXPECT_GT(halfNoise, textured);
    EXPECT_LT(halfNoise, lumaNoise);
    EXPECT_GE(lumaNoise, 28);
    EXPECT_LE(lumaNoise, 42);

    fill(luma, w, h, lumaStride, flat);
    fill(cb, w / 2, h / 2, chromaStride, noise);
    fill(cr, w / 2, h / 2, chromaStride, noise);
    EXPECT_GE(floor_qp(), 12);  // chroma noise alone
    EXPECT_LT(floor_qp(), lumaNoise);

    EXPECT_EQ(video_qp_floor(nullptr, lumaStride, cb.data(), cr.data(), chromaStride, w, h), 0);
    EXPECT_EQ(video_qp_floor(luma.data(), lumaStride, cb.data(), cr.data(), chromaStride, 2, h), 0);
}

}  // namespace
}  // namespace qel
