#include "asset_system/db/texture_processor.h"

#include <cstring>

#include "core/half.h"

namespace qel {

uint32_t downsample_rgba8(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    uint32_t out = 0;
    for (uint32_t shift = 0; shift < 32; shift += 8) {
        const uint32_t sum = ((a >> shift) & 0xFFu) + ((b >> shift) & 0xFFu) + ((c >> shift) & 0xFFu) +
                             ((d >> shift) & 0xFFu);
        out |= (sum / 4) << shift;
    }
    return out;
}

uint32_t downsample_rgba8_srgb(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    const float4 la = srgb_to_linear(unpack_rgba8(a)), lb = srgb_to_linear(unpack_rgba8(b));
    const float4 lc = srgb_to_linear(unpack_rgba8(c)), ld = srgb_to_linear(unpack_rgba8(d));
    const float4 mean{(la.x + lb.x + lc.x + ld.x) * 0.25f, (la.y + lb.y + lc.y + ld.y) * 0.25f,
                      (la.z + lb.z + lc.z + ld.z) * 0.25f, (la.w + lb.w + lc.w + ld.w) * 0.25f};
    return pack_rgba8(linear_to_srgb(mean));
}

namespace {

template <uint32_t (*Filter)(uint32_t, uint32_t, uint32_t, uint32_t)>
void downsample_level(const uint32_t* src, uint32_t w, uint32_t h, uint32_t* dst, uint32_t w2, uint32_t h2) {
    // Small levels are not worth waking the threads for.
#pragma omp parallel for schedule(static) if (uint64_t(w2) * h2 >= 16384)
    for (int64_t yy = 0; yy < int64_t(h2); ++yy) {
        const uint32_t y = uint32_t(yy);
        const uint32_t y0 = 2 * y < h - 1 ? 2 * y : h - 1;
        const uint32_t y1 = 2 * y + 1 < h - 1 ? 2 * y + 1 : h - 1;
        const uint32_t* row0 = src + uint64_t(y0) * w;
        const uint32_t* row1 = src + uint64_t(y1) * w;
        uint32_t* out = dst + uint64_t(y) * w2;
        for (uint32_t x = 0; x < w2; ++x) {
            const uint32_t x0 = 2 * x < w - 1 ? 2 * x : w - 1;
            const uint32_t x1 = 2 * x + 1 < w - 1 ? 2 * x + 1 : w - 1;
            out[x] = Filter(row0[x0], row0[x1], row1[x0], row1[x1]);
        }
    }
}

}  // namespace

bool TextureProcessor::generate_mips(TextureAsset& texture) {
    const bool srgb = texture.format == ETextureFormat::RGBA8_SRGB;
    if ((texture.format != ETextureFormat::RGBA8_UNorm && !srgb) || texture.type != ETextureType::Tex2D ||
        texture.mips != 1 || texture.width == 1 || texture.height == 1 || texture.width == 0 || texture.height == 0) {
        return false;
    }
    uint32_t levels = 1;
    for (uint32_t side = texture.width > texture.height ? texture.width : texture.height; side > 1; side /= 2) ++levels;
    const uint64_t chainTexels = texture_chain_texels(texture.width, texture.height, levels);
    const uint64_t base = uint64_t(texture.width) * texture.height;
    // The record must describe its texels, and the chain must fit the vector.
    if (uint64_t(texture.texels.size()) != base * 4 || chainTexels * 4 > 0xFFFFFFFFull) return false;
    const uint32_t before = texture.texels.size();
    texture.texels.resize_for_overwrite(uint32_t(chainTexels * 4));
    if (texture.texels.size() != chainTexels * 4) {
        texture.texels.resize(before);
        return false;
    }
    uint32_t* texels = reinterpret_cast<uint32_t*>(texture.texels.data());
    uint32_t w = texture.width, h = texture.height, mips = 1;
    uint64_t src = 0, dst = base;
    for (;;) {
        const uint32_t w2 = w > 1 ? w / 2 : 1, h2 = h > 1 ? h / 2 : 1;
        if (srgb) {
            downsample_level<downsample_rgba8_srgb>(texels + src, w, h, texels + dst, w2, h2);
        } else {
            downsample_level<downsample_rgba8>(texels + src, w, h, texels + dst, w2, h2);
        }
        ++mips;
        if (w2 == 1 && h2 == 1) break;
        src = dst;
        dst += uint64_t(w2) * h2;
        w = w2;
        h = h2;
    }
    texture.mips = mips;
    return true;
}

}  // namespace qel
