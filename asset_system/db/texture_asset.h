// TextureAsset: the CPU image of a texture (the payload of texture and lookup-table assets, the
// output of the image decoders, the input of the texture utilities and of the GPU uploads), with
// texel reads and writes by format, bilinear fetches, the sRGB transfer functions and the byte
// layout a texture has in the asset cache.
//
// Texel layout: texel (x, y, z) of mip 0 is element x + (y + z * height) * width, each element
// texture_bytes_per_texel wide, rows tightly packed top row first. A mip chain built here follows
// mip 0 directly, each level max(1, w/2) x max(1, h/2) down to 1 x 1; a multi-layer DDS image is
// stored layer by layer, each layer followed by its own chain.
//   RGBA8_UNorm (13), RGBA8_SRGB (16): one u32 per texel, red in the low byte
//   RGBA16_Float (29): four halves R, G, B, A; RGBA32_Float (43): four floats R, G, B, A
//
// Serialised texture (the content of a ".texbin" cache file; little-endian, no alignment):
//   0 width u32 | 4 height u32 | 8 depth u32 | 12 mips u32 | 16 format u32 | 20 type u16 |
//   22 N u32 | 26 N texel bytes
//
// load_f4, store and the fetches touch single texels and allocate nothing: OpenMP loops call them
// from several threads at once on disjoint texels.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/buffer_serializer.h"
#include "core/file.h"
#include "core/math_types.h"
#include "core/vector.h"
#include "gpu/gpu_types.h"

namespace qel {


struct TextureAsset {
    explicit TextureAsset(Allocator& owner) : allocator(&owner), texels(owner) {}

    Allocator* allocator;  // owns the record and the texels
    ETextureFormat format = ETextureFormat::Undefined;
    ETextureType type = ETextureType::None;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;  // volume depth, or layers (6 for a cube, 6 x n for a cube array)
    uint32_t mips = 0;
    // Environment-map sources and maps (decode_environment_image): the texels hold the image's
    // values x 2^-scaleExponent, so that an image beyond the half range fits its halves; 0 for
    // every other texture.
    uint32_t scaleExponent = 0;
    Vector<uint8_t> texels;

    // One texel of mip 0 as floats: 13 unpacked, 16 unpacked then linearised (alpha as stored),
    // 29 from halves, 43 as stored. Other formats are reported ("Texture Asset: Unsupported
    // texture format for load_f4.") and read as zeros.
    float4 load_f4(uint32_t x, uint32_t y, uint32_t z) const;
    // Writes one texel of mip 0 (16: encoded to sRGB, alpha linear). Other formats are reported
    // ("Texture Asset: Unsupported texture format for store.") and nothing is written.
    void store(const float4& value, uint32_t x, uint32_t y, uint32_t z);
    // Bilinear fetch at uv with wrap-around addressing (texel centres at half texels).
    float4 sample_bilinear_wrapped(const float2& uv) const;
    // Bilinear fetch without the half-texel shift, clamped at the high edge. An image narrower
    // or lower than 2 texels gives its first texel (zeros when it has none).
    float4 sample_bilinear_clamped(const float2& uv) const;

    // N + 26.
    static uint32_t serialized_size(const TextureAsset& texture);
    // Writes the serialised texture at the offset. False after a failed check.
    static bool serialize(BufferSerializer& serializer, uint32_t& offset, const TextureAsset& texture);
    // Reads it back into `texture`. False after a failed check, and when the texel count does not
    // match the sizes, mips and format (formats without a known texel size are taken as they
    // are); the record's fields are set only on success.
    static bool deserialize(const BufferSerializer& serializer, uint32_t& offset, TextureAsset& texture);
};

// A new record (format Undefined, type None, sizes 0) from `allocator`, or null.
TextureAsset* create_texture_asset(Allocator& allocator);
// Frees the texels and the record through its own allocator; null does nothing.
void destroy_texture_asset(TextureAsset* texture);

// 4 for formats 13 and 16, 8 for 29, 16 for 43, 0 for every other format.
uint32_t texture_bytes_per_texel(const TextureAsset& texture);
uint32_t texture_format_bytes_per_texel(ETextureFormat format);

float srgb_to_linear(float c);
float linear_to_srgb(float c);
float3 srgb_to_linear(const float3& c);
float3 linear_to_srgb(const float3& c);
float4 srgb_to_linear(const float4& c);  // w unchanged
float4 linear_to_srgb(const float4& c);  // w unchanged

// (b + a % b) % b, with the remainder of truncating division.
inline int32_t positive_mod(int32_t a, int32_t b) { return (b + a % b) % b; }

// Texel count of `mips` levels of w x h, each halving (at least 1) down from the first.
uint64_t texture_chain_texels(uint32_t width, uint32_t height, uint32_t mips);

}  // namespace qel
