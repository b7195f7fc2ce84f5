// The software video session's header: the SPS and PPS the encoder writes, with the SPS made to
// say what the stream carries. OpenH264 declares at most level 5.2 (its own table ends there) and
// writes no timing in the VUI, so a decoder guesses the frame rate (FFmpeg takes 25 frames/s).
// The SPS is rewritten: its level_idc becomes the one the session declares (gpu/video_frame_size.h)
// and its VUI gets the timing of the session's frame rate, as frame-based streams carry it:
// num_units_in_tick 1, time_scale 2 x the frame rate (a frame is two field ticks) and
// fixed_frame_rate_flag 1. Everything else of the encoder's SPS and the PPS stays bit for bit.
//
// The encoder's header is trusted output, but it is read as untrusted input: a unit that does not
// parse is left as it is and the rewrite says so.
#pragma once
#include <cstdint>

#include "core/vector.h"

namespace qel {

// The largest frame rate the timing can state: time_scale (2 x the rate) is a 32-bit field. A
// stream at a higher rate carries no timing.
constexpr uint32_t kVideoMaxTimedFrameRate = 0x7FFFFFFFu;
// The largest SPS the rewrite takes (an encoder's is a few tens of bytes).
constexpr uint32_t kVideoMaxSpsBytes = 256;

// Writes `header` (Annex B: SPS, PPS) into `out` with every SPS declaring levelIdc and the
// timing of frameRate (none above kVideoMaxTimedFrameRate); other units are copied. False when
// an SPS could not be parsed: `out` then holds the header unchanged.
bool video_header_rewrite(const uint8_t* header, uint32_t size, uint32_t levelIdc, uint32_t frameRate,
                          Vector<uint8_t>& out);

}  // namespace qel
