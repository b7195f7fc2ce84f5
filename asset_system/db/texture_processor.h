// TextureProcessor: texture work on whole images. The CPU part lives here: the mip chain of an
// RGBA8 texture. (The environment-map passes run on the GPU and come with the GPU asset work.)
#pragma once

#include "asset_system/db/texture_asset.h"

namespace qel {

class TextureProcessor {
public:
    // Builds the mip chain of a 2D RGBA8 texture (format 13 or 16) with exactly one mip and a
    // width and height both other than 1: each level max(1, w/2) x max(1, h/2) down to 1 x 1, a
    // texel the average of its 2 x 2 block (the last column and row clamped); format 13 averages
    // bytes in integers (truncated), format 16 averages in linear space. False, with nothing
    // changed, for any other texture or when the texels cannot grow. Rows of a level are split
    // among OpenMP threads; it uses no member.
    static bool generate_mips(TextureAsset& texture);
};

// The two filters of generate_mips: one output texel from four input texels.
uint32_t downsample_rgba8(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
uint32_t downsample_rgba8_srgb(uint32_t a, uint32_t b, uint32_t c, uint32_t d);

}  // namespace qel
