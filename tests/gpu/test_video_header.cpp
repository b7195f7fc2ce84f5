// The video session's header rewrite: the encoder's SPS made to declare the stream's level and its
// frame rate in the VUI timing, pinned by golden bytes (worked out bit by bit from the SPS syntax,
// apart from the code), read back, and fed every truncation and a few wrong units.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/allocator.h"
#include "gpu/video_header.h"

namespace qel {
namespace {

using Bytes = std::vector<uint8_t>;

// The rewrite into a vector of its own allocator, which it leaves with nothing held.
Bytes rewrite(const Bytes& header, uint32_t level, uint32_t frameRate, bool* parsed = nullptr) {
    TrackAllocator allocator;
    Bytes result;
    {
        Vector<uint8_t> out(allocator);
        const bool ok = video_header_rewrite(header.data(), uint32_t(header.size()), level, frameRate, out);
        if (parsed != nullptr) *parsed = ok;
        result.assign(out.begin(), out.end());
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
    return result;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const Bytes kStart{0, 0, 0, 1};
// OpenH264's SPS for 1920 x 1080 (Main, level 4.1, cropped to 1080 rows): a VUI with the video
// signal type (format 5, limited range, BT.709 / sRGB / BT.709) and a bitstream restriction, no
// timing; then its PPS.
const Bytes kEncoderSps{0x67, 0x4d, 0x4c, 0x29, 0x8c, 0x8d, 0x40, 0x3c, 0x01, 0x13,
                        0xf2, 0xcd, 0x40, 0x43, 0x40, 0x41, 0xe1, 0x10, 0x8d, 0x40};
const Bytes kPps{0x68, 0xee, 0x3c, 0x80};
// A 64 x 48 SPS without a VUI (Main, level 3): id 0, frame_num 4 bits, POC type 2, one
// reference frame, frames only, no cropping.
const Bytes kBareSps{0x67, 0x4d, 0x40, 0x1e, 0xda, 0x11, 0xe4};

// The 1080p header at level 5.1 and 30 frames/s: level_idc 0x33, then the VUI as it was up to its
// timing, timing_info_present_flag 1, num_units_in_tick 1, time_scale 60, fixed_frame_rate_flag 1
// (two emulation prevention bytes in the zeros of the two counts), the rest of the VUI as it was.
// 10 bytes more than the encoder's SPS. The PPS is untouched.
TEST(VideoHeader, the_sps_declares_the_level_and_the_frame_rate_and_the_pps_stays) {
    const Bytes expected = join({kStart,
                                 {0x67, 0x4d, 0x4c, 0x33, 0x8c, 0x8d, 0x40, 0x3c, 0x01, 0x13, 0xf2, 0xcd, 0x40, 0x43,
                                  0x40, 0x50, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xc8, 0xf0, 0x88,
                                  0x46, 0xa0},
                                 kStart, kPps});
    bool parsed = false;
    const Bytes out = rewrite(join({kStart, kEncoderSps, kStart, kPps}), 51, 30, &parsed);
    EXPECT_TRUE(parsed);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.size(), join({kStart, kEncoderSps, kStart, kPps}).size() + 10);
    // Read back: the same rewrite again changes nothing; another rate changes only the timing.
    EXPECT_EQ(rewrite(out, 51, 30), out);
    EXPECT_EQ(rewrite(out, 41, 1), rewrite(join({kStart, kEncoderSps, kStart, kPps}), 41, 1));
}

// An SPS without a VUI gets one holding only the timing; a frame rate the timing cannot state
// (0, or time_scale beyond 32 bits) leaves the timing out.
TEST(VideoHeader, an_sps_without_a_vui_gets_one_with_the_timing) {
    const Bytes header = join({kStart, kBareSps});
    EXPECT_EQ(rewrite(header, 41, 24), join({kStart, {0x67, 0x4d, 0x40, 0x29, 0xda, 0x11, 0xe8, 0x40, 0x00, 0x00, 0x03,
                                                      0x00, 0x40, 0x00, 0x00, 0x0c, 0x21}}));
    const Bytes untimed = join({kStart, {0x67, 0x4d, 0x40, 0x29, 0xda, 0x11, 0xe8, 0x02}});
    EXPECT_EQ(rewrite(header, 41, 0), untimed);
    EXPECT_EQ(rewrite(header, 41, kVideoMaxTimedFrameRate + 1), untimed);
    EXPECT_NE(rewrite(header, 41, kVideoMaxTimedFrameRate), untimed);
    // 3-byte start codes are kept as they are.
    const Bytes three = join({{0, 0, 1}, kBareSps, {0, 0, 1}, kPps});
    EXPECT_EQ(rewrite(three, 41, 0), join({{0, 0, 1}, {0x67, 0x4d, 0x40, 0x29, 0xda, 0x11, 0xe8, 0x02}, {0, 0, 1}, kPps}));
}

// The header read as untrusted input: every truncation, in its own allocation so that the
// sanitizer sees an over-read, parses or is left as it was; wrong units are left as they were.
TEST(VideoHeader, truncated_and_wrong_units_are_left_as_they_are) {
    const Bytes header = join({kStart, kEncoderSps, kStart, kPps});
    for (size_t n = 0; n <= header.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes cut(header.begin(), header.begin() + long(n));
        bool parsed = true;
        const Bytes out = rewrite(cut, 51, 30, &parsed);
        if (!parsed) {
            EXPECT_EQ(out, cut);
        }
    }
    // An SPS that ends inside its fields, one of all zeros, one whose Exp-Golomb code never ends,
    // one longer than the rewrite takes, and bytes with no start code.
    const Bytes wrong[] = {join({kStart, {0x67, 0x4d, 0x40, 0x1e}}), join({kStart, {0x67, 0, 0, 0, 0, 0}}),
                           join({kStart, {0x67, 0x4d, 0x40, 0x1e, 0, 0, 3, 0, 0, 3, 0, 0, 3, 0, 0, 3, 0, 0, 3, 0, 0x80}}),
                           join({kStart, {0x67}, Bytes(kVideoMaxSpsBytes + 1, 0x5a)}), Bytes{0x67, 0x4d, 0x40}};
    for (const Bytes& unit : wrong) {
        bool parsed = true;
        EXPECT_EQ(rewrite(unit, 51, 30, &parsed), unit);
        EXPECT_EQ(parsed, unit.size() == 3) << unit.size();  // no start code: no SPS to parse
    }
}

}  // namespace
}  // namespace qel
