/*
 * Answers two separate questions about a video stream: whether its frame size can be coded at all,
 * and which H.264 level fits it. The refusal tests fixed limits and writes a reason without
 * looking at the level table. Both level functions put their numbers through the same allows test,
 * so a level picked by the search also passes the later check, unless it was the fallback.
 */
#include "gpu/video_frame_size.h"

#include <cstdio>

namespace qel {

namespace {

// H.264's levels from 4.1 (Table A-1): level_idc, macroblocks a second, macroblocks a frame, the
// Main profile's bitrate in kbit/s (MaxBR x cpbBrVclFactor 1000 bit/s), and the most pictures a
// second (A.3.1 item a: pictures at least 1 / fR apart, fR 172 up to level 5.2, 300 from 6).
struct Level {
    uint32_t mIdc;
    uint64_t mMacroblocksPerSecond;
    uint64_t mFrameMacroblocks;
    uint64_t mKbitPerSecond;
    uint32_t mPicturesPerSecond;
};
// Whether a side of `macroblocks` is within the level's bound: at most sqrt(8 x frame size).
bool side_allowed(uint64_t macroblocks, const Level& level) { return macroblocks * macroblocks <= 8 * level.mFrameMacroblocks; }

// Kept in ascending order: video_level_idc returns the first row that fits and falls back to the
// last.
constexpr Level kLevels[] = {
    {41, 245760, 8192, 50000, 172},     {42, 522240, 8704, 50000, 172},     {50, 589824, 22080, 135000, 172},
    {51, 983040, 36864, 240000, 172},   {52, 2073600, 36864, 240000, 172},  {60, 4177920, 139264, 240000, 300},
    {61, 8355840, 139264, 480000, 300}, {62, 16711680, 139264, 800000, 300},
};

bool allows(const Level& level, uint32_t width, uint32_t height, uint32_t frameRate, uint32_t bitrate) {
    // Partial macroblocks count whole: 1920 x 1080 is 120 x 68 = 8160. At 30 frames/s that is
    // 244800 a second, within 4.1; at 60 it is 489600, which needs 4.2.
    const uint64_t across = (uint64_t(width) + 15) / 16, down = (uint64_t(height) + 15) / 16;
    const uint64_t macroblocks = across * down;
    // The frame size bound comes first, so the product with frameRate below it stays within 64
    // bits.
    return macroblocks <= level.mFrameMacroblocks && side_allowed(across, level) && side_allowed(down, level) &&
           macroblocks * frameRate <= level.mMacroblocksPerSecond && bitrate <= level.mKbitPerSecond * 1000 &&
           frameRate <= level.mPicturesPerSecond;
}

}  // namespace

bool video_frame_size_refused(uint32_t width, uint32_t height, char* reason, size_t capacity) {
    // Read only once both sides are known to be at most kVideoMaxFrameSide, where the 32-bit sums
    // cannot wrap.
    const uint64_t macroblocks = uint64_t((width + 15) / 16) * ((height + 15) / 16);
    if (width == 0 || height == 0 || (width & 1) != 0 || (height & 1) != 0) {
        std::snprintf(reason, capacity,
                      "The frame size %u x %u cannot be encoded: width and height must be even and non-zero.", width,
                      height);
    } else if (width < kVideoMinFrameSide || height < kVideoMinFrameSide || width > kVideoMaxFrameSide ||
               height > kVideoMaxFrameSide) {
        std::snprintf(reason, capacity,
                      "The frame size %u x %u cannot be encoded: width and height must be from %u to %u pixels.",
                      width, height, kVideoMinFrameSide, kVideoMaxFrameSide);
    } else if (macroblocks > kVideoMaxMacroblocks) {
        // Sides in range can still hold too much: 4096 x 2320 is 256 x 145 = 37120 macroblocks.
        std::snprintf(reason, capacity,
                      "The frame size %u x %u cannot be encoded: it holds %llu macroblocks of 16 x 16 pixels, more "
                      "than the %llu (4096 x 2304) the encoder codes.",
                      width, height, (unsigned long long)macroblocks, (unsigned long long)kVideoMaxMacroblocks);
    } else {
        // reason is left untouched for an accepted size.
        return false;
    }
    return true;
}

uint32_t video_level_idc(uint32_t width, uint32_t height, uint32_t frameRate, uint32_t bitrate) {
    for (const Level& level : kLevels) {
        if (allows(level, width, height, frameRate, bitrate)) return level.mIdc;
    }
    // No level fits, as at 400 frames/s; video_level_allows then returns false for the level given
    // here.
    return kLevels[sizeof kLevels / sizeof kLevels[0] - 1].mIdc;
}

bool video_level_allows(uint32_t levelIdc, uint32_t width, uint32_t height, uint32_t frameRate, uint32_t bitrate) {
    for (const Level& level : kLevels) {
        if (level.mIdc == levelIdc) return allows(level, width, height, frameRate, bitrate);
    }
    return false;
}

}  // namespace qel
