// The frame sizes the software video session codes: the one rule the encoder's start-ups apply
// before they make anything, and the level its stream declares.
//
// 4:2:0 pictures need an even width and height. OpenH264 codes no picture narrower or lower than
// one 16 x 16 macroblock (it takes such a session, then fails every frame) and none of more
// macroblocks than its highest level (5.2) allows: 36,864, which 4096 x 2304 fills (beyond it the
// session cannot be made). Each side is also at most 16384, the largest texture side (the NV12
// picture is a texture). H.264's levels bound each side to sqrt(8 x the level's frame size)
// macroblocks: 543 (8688 pixels) at 5.1 and 5.2, 1055 (16880) at 6 to 6.2, so a side above 8688
// declares level 6 or above (the level is the stream's; OpenH264 is set up at 5.2 for it).
#pragma once
#include <cstddef>
#include <cstdint>

namespace qel {

constexpr uint32_t kVideoMinFrameSide = 16;
constexpr uint32_t kVideoMaxFrameSide = 16384;
constexpr uint64_t kVideoMaxMacroblocks = 36864;  // 4096 x 2304
// The most pictures a second any level allows (levels 6 to 6.2: at least 1/300 s apart).
constexpr uint32_t kVideoMaxLevelFrameRate = 300;

// Room for the reason below.
constexpr size_t kVideoFrameSizeReasonCapacity = 160;
// False when the session codes width x height; otherwise true, with the reason in `reason`
// ("The frame size 18 x 10 cannot be encoded: ...").
bool video_frame_size_refused(uint32_t width, uint32_t height, char* reason, size_t capacity);

// The level_idc (10 x the level: 41 is 4.1) the stream of a session declares: the lowest level
// from 4.1 (the device sessions' level) to 6.2 whose frame size, bounds on each side and
// macroblock rate at frameRate allow width x height, whose bitrate bound allows bitrate and whose
// picture rate allows frameRate (172 pictures a second up to level 5.2, 300 from level 6). A
// size the rule above takes always has one for its frame; a frame rate or bitrate beyond level
// 6.2's gets 62 (kVideoMaxLevelFrameRate: the session warns of a frame rate beyond it).
uint32_t video_level_idc(uint32_t width, uint32_t height, uint32_t frameRate, uint32_t bitrate);
// Whether the level levelIdc (one video_level_idc gives) allows a stream of width x height at
// frameRate and bitrate; false for a level outside the table.
bool video_level_allows(uint32_t levelIdc, uint32_t width, uint32_t height, uint32_t frameRate, uint32_t bitrate);

}  // namespace qel
