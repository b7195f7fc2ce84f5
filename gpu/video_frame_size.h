// The frame sizes the software video session codes: the one rule the encoder's start-ups apply
// before they make anything.
//
// 4:2:0 pictures need an even width and height. OpenH264 codes no picture narrower or lower than
// one 16 x 16 macroblock (it takes such a session, then fails every frame) and none of more
// macroblocks than its highest level (5.2) allows: 36,864, which 4096 x 2304 fills (beyond it the
// session cannot be made). Each side is also at most 16384, the largest texture side.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qel {

constexpr uint32_t kVideoMinFrameSide = 16;
constexpr uint32_t kVideoMaxFrameSide = 16384;
constexpr uint64_t kVideoMaxMacroblocks = 36864;  // 4096 x 2304

// Room for the reason below.
constexpr size_t kVideoFrameSizeReasonCapacity = 160;
// False when the session codes width x height; otherwise true, with the reason in `reason`
// ("The frame size 18 x 10 cannot be encoded: ...").
bool video_frame_size_refused(uint32_t width, uint32_t height, char* reason, size_t capacity);

}  // namespace qel
