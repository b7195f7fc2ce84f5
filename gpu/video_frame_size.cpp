#include "gpu/video_frame_size.h"

#include <cstdio>

namespace qel {

bool video_frame_size_refused(uint32_t width, uint32_t height, char* reason, size_t capacity) {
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
        std::snprintf(reason, capacity,
                      "The frame size %u x %u cannot be encoded: it holds %llu macroblocks of 16 x 16 pixels, more "
                      "than the %llu (4096 x 2304) the encoder codes.",
                      width, height, (unsigned long long)macroblocks, (unsigned long long)kVideoMaxMacroblocks);
    } else {
        return false;
    }
    return true;
}

}  // namespace qel
