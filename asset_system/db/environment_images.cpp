// Environment maps from float images: the scale that brings colours beyond the half range into
// it, the conversion of floats to scaled halves, and the repair of colours that are not finite or
// are below zero (decode_environment_image, image_codecs.h).
#include <bit>
#include <cmath>
#include <cstdint>

#include "asset_system/db/image_codecs.h"
#include "asset_system/db/image_codecs_internal.h"
#include "core/half.h"

namespace qel {

using namespace image_codecs_internal;

namespace image_codecs_internal {

// The largest finite colour value of `count` texels of `channels` floats (3 or 4), the first
// three of each; 0 for none. As bits, the values from +0 to the largest float order like their
// bits, below 0x7F800000; +infinity, NaNs and every negative value (sign bit set) lie above it and
// are left out: a texel below zero is read as 0 (repair_environment_halves), and must not set the
// scale of the rest. A pass of its own: a maximum taken inside the conversion keeps the compiler
// from vectorising it, and costs three times the two passes.
float largest_colour(const float* from, uint32_t channels, uint64_t count) {
    uint32_t largest = 0;
    if (channels == 3) {
#pragma omp parallel for simd schedule(static) reduction(max : largest)
        for (int64_t i = 0; i < int64_t(count * 3); ++i) {
            const uint32_t a = std::bit_cast<uint32_t>(from[i]);
            largest = std::max(largest, a < 0x7F800000u ? a : 0u);
        }
    } else {
#pragma omp parallel for schedule(static) reduction(max : largest)
        for (int64_t i = 0; i < int64_t(count); ++i) {
            for (uint32_t c = 0; c < 3; ++c) {
                const uint32_t a = std::bit_cast<uint32_t>(from[i * 4 + c]);
                largest = std::max(largest, a < 0x7F800000u ? a : 0u);
            }
        }
    }
    return std::bit_cast<float>(largest);
}

// A float that is NaN, infinite or below zero (not -0): bits from 0x7F800000 (+infinity) up, but
// 0x80000000.
inline uint32_t float_unusable(float f) {
    const uint32_t a = std::bit_cast<uint32_t>(f);
    return uint32_t(a >= 0x7F800000u) & uint32_t(a != 0x80000000u);
}

// Converts `count` texels of `channels` floats at `from` (3 or 4) into RGBA16F texels at `to`,
// the colours x 2^-k with k = environment_scale_exponent(largest_colour), which out.scaleExponent
// records; alpha as it is (1 from three channels). A value not finite or below zero stays so in
// its half (a negative one may become -infinity, or -0 when too small for a half), for
// repair_environment_halves. Returns the number of texels whose colour holds such a value, counted
// on the floats: the halves lose the ones that become -0. Separate buffers are converted on
// several threads. In place (`to` aliasing `from`, 4 channels: every half texel lies at or before
// its float texel) on one thread: a thread's halves would overwrite the floats of texels another
// thread has yet to read.
uint64_t floats_to_scaled_halves(const float* from, uint32_t channels, uint64_t count, uint16_t* to,
                                 TextureAsset& out) {
    out.scaleExponent = environment_scale_exponent(largest_colour(from, channels, count));
    const float scale = std::ldexp(1.0f, -int(out.scaleExponent));
    uint64_t unusable = 0;
    if (channels == 3) {
#pragma omp parallel for schedule(static) reduction(+ : unusable)
        for (int64_t i = 0; i < int64_t(count); ++i) {
            const float* p = from + i * 3;
            uint16_t* t = to + i * 4;
            unusable += float_unusable(p[0]) | float_unusable(p[1]) | float_unusable(p[2]);
            t[0] = float_to_half(p[0] * scale);
            t[1] = float_to_half(p[1] * scale);
            t[2] = float_to_half(p[2] * scale);
            t[3] = 0x3C00;  // 1.0
        }
        return unusable;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const float p[4] = {from[i * 4], from[i * 4 + 1], from[i * 4 + 2], from[i * 4 + 3]};
        unusable += float_unusable(p[0]) | float_unusable(p[1]) | float_unusable(p[2]);
        for (uint32_t c = 0; c < 4; ++c) to[i * 4 + c] = float_to_half(c == 3 ? p[3] : p[c] * scale);
    }
    return unusable;
}

}  // namespace image_codecs_internal

namespace {

// A half that is NaN, infinite or below zero (not -0): bits from 0x7C00 (+infinity) up, but 0x8000.
inline uint32_t half_unusable(uint16_t h) { return uint32_t(h >= 0x7C00u) & uint32_t(h != 0x8000u); }
// The bits of a finite half not below zero (-0 included), which order like its value; 0 for
// every other half.
inline int32_t half_usable_bits(uint16_t h) { return h < 0x7C00u ? int32_t(h) : 0; }
// The half that replaces `h`: itself when usable, `largest` for +infinity, else 0.
inline uint16_t half_repaired(uint16_t h, uint16_t largest) {
    return half_unusable(h) != 0 ? (h == 0x7C00u ? largest : uint16_t(0)) : h;
}

// Makes the colours of `count` RGBA16F texels finite and not below zero: NaN and every value below
// zero (-infinity included) become 0, +infinity the largest finite colour value of the texels (0
// when none is). -0 and subnormals are kept, and alpha (which the maps made from the image drop).
// Returns the number of texels changed. Clean texels cost one counting pass (8 ms for 4096 x 2048
// on one thread); the largest value is looked for only when a texel needs it. Each loop writes
// out a texel's three colours, in a form the compiler vectorises.
uint64_t repair_environment_halves(uint16_t* texels, uint64_t count) {
    uint64_t unusable = 0;
#pragma omp parallel for simd schedule(static) reduction(+ : unusable)
    for (int64_t i = 0; i < int64_t(count); ++i) {
        const uint16_t* t = texels + i * 4;
        unusable += half_unusable(t[0]) | half_unusable(t[1]) | half_unusable(t[2]);
    }
    if (unusable == 0) return 0;
    int32_t largest = 0;
#pragma omp parallel for simd schedule(static) reduction(max : largest)
    for (int64_t i = 0; i < int64_t(count); ++i) {
        const uint16_t* t = texels + i * 4;
        const int32_t r = half_usable_bits(t[0]), g = half_usable_bits(t[1]), b = half_usable_bits(t[2]);
        largest = largest > r ? largest : r;
        largest = largest > g ? largest : g;
        largest = largest > b ? largest : b;
    }
#pragma omp parallel for simd schedule(static)
    for (int64_t i = 0; i < int64_t(count); ++i) {
        uint16_t* t = texels + i * 4;
        t[0] = half_repaired(t[0], uint16_t(largest));
        t[1] = half_repaired(t[1], uint16_t(largest));
        t[2] = half_repaired(t[2], uint16_t(largest));
    }
    return unusable;
}

}  // namespace

uint32_t environment_scale_exponent(float largest) {
    if (!(largest > kEnvironmentHalfMax)) return 0;
    int exponent = 0;
    std::frexp(largest, &exponent);
    return uint32_t(exponent - 14);
}

int decode_environment_image(EFileType kind, const uint8_t* bytes, uint32_t size, TextureAsset& out,
                             Allocator& allocator, uint64_t* repairedTexels) {
    if (repairedTexels != nullptr) *repairedTexels = 0;
    bool fromFloats = false;     // decoded to floats, then converted here
    uint64_t floatUnusable = 0;  // texels of those floats not finite or below zero
    int result = 0;
    if (kind == EFileType::Hdr && bytes != nullptr && size > 0 && size <= 0x7FFFFFFFu) {
        clear_failure_reason();
        if (!image_header_size_allowed(kind, bytes, size)) return size_refused(kind);
        result = decode_hdr(codec_of(kind, bytes, size), bytes, size, /* halves= */ true, out, allocator);
    } else {
        result = decode_image(kind, bytes, size, /* srgb= */ true, out, allocator);
        if (result == 0 && out.format == ETextureFormat::RGBA32_Float) {
            // Floats to halves in place, then the texels move into a block of their new size.
            const uint64_t values = uint64_t(out.texels.size()) / 4;
            floatUnusable = floats_to_scaled_halves(reinterpret_cast<const float*>(out.texels.data()), 4, values / 4,
                                                    reinterpret_cast<uint16_t*>(out.texels.data()), out);
            fromFloats = true;
            out.texels.resize(uint32_t(values * 2));
            out.texels.reserve(out.texels.size());
            out.format = ETextureFormat::RGBA16_Float;
        }
    }
    // Every image decoded to halves passes here (Radiance, EXR and DDS data, and 8- or 16-bit data
    // read as floats); an RGBA8 image holds no value to repair. The count is of what the file
    // holds: where it held floats, theirs (a value below zero too small for a half became -0).
    if (result == 0 && out.format == ETextureFormat::RGBA16_Float) {
        const uint64_t repaired =
            repair_environment_halves(reinterpret_cast<uint16_t*>(out.texels.data()), out.texels.size() / 8);
        if (repairedTexels != nullptr) *repairedTexels = fromFloats ? floatUnusable : repaired;
    }
    return result;
}

}  // namespace qel
