/*
 * Creates and frees CPU texture records, converts between stored texels and linear floats, and
 * reads and writes the byte layout of the asset cache. The bilinear fetches pick four texels, read
 * them with load_f4 and mix them in linear space, and store is the inverse of load_f4. One table
 * of texel sizes by format decides whether deserialize can check a texel count. A record lives in
 * its allocator's memory and must be freed through destroy_texture_asset.
 */
#include "asset_system/db/texture_asset.h"

#include <cmath>
#include <cstring>
#include <new>

#include "core/half.h"
#include "core/log.h"

namespace qel {

// The record is built by placement new inside an allocator block, so plain delete must not be used
// on it.
TextureAsset* create_texture_asset(Allocator& allocator) {
    void* block = allocator.allocate(sizeof(TextureAsset), alignof(TextureAsset));
    return block != nullptr ? new (block) TextureAsset(allocator) : nullptr;
}

void destroy_texture_asset(TextureAsset* texture) {
    if (texture == nullptr) return;
    // Read before the destructor runs, because the allocator pointer is stored in the record being
    // destroyed.
    Allocator* owner = texture->allocator;
    texture->~TextureAsset();
    owner->deallocate(texture);
}

uint32_t texture_bytes_per_texel(const TextureAsset& texture) { return texture_format_bytes_per_texel(texture.format); }

// Zero means that the texel size is unknown; deserialize then skips its size check.
uint32_t texture_format_bytes_per_texel(ETextureFormat format) {
    switch (format) {
        case ETextureFormat::RGBA8_UNorm:
        case ETextureFormat::RGBA8_SRGB: return 4;
        case ETextureFormat::RGBA16_Float: return 8;
        case ETextureFormat::RGBA32_Float: return 16;
        default: return 0;
    }
}

// The linear branch also takes negative values, so pow gets no negative base. Example: 0.5 gives
// (0.555 / 1.055)^2.4, about 0.214.
float srgb_to_linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
// The exponent is 1 / 2.4. Nothing is clamped here, so inputs above 1 give results above 1.
float linear_to_srgb(float c) {
    return c <= 0.0031308f ? c * 12.92321f : 1.055f * std::pow(c, 0.41666666f) - 0.055f;
}
float3 srgb_to_linear(const float3& c) { return {srgb_to_linear(c.x), srgb_to_linear(c.y), srgb_to_linear(c.z)}; }
float3 linear_to_srgb(const float3& c) { return {linear_to_srgb(c.x), linear_to_srgb(c.y), linear_to_srgb(c.z)}; }
float4 srgb_to_linear(const float4& c) { return {srgb_to_linear(c.x), srgb_to_linear(c.y), srgb_to_linear(c.z), c.w}; }
float4 linear_to_srgb(const float4& c) { return {linear_to_srgb(c.x), linear_to_srgb(c.y), linear_to_srgb(c.z), c.w}; }

namespace {

// Coordinates are not range-checked. Slices are taken to follow one another with no mip levels
// between them, so z above 0 is right only for that layout. Example: in a 4 x 3 image, texel (1,
// 2, 1) is 1 + (2 + 1 * 3) * 4 = 21.
inline uint32_t texel_index(const TextureAsset& t, uint32_t x, uint32_t y, uint32_t z) {
    return x + (y + z * t.height) * t.width;
}

}  // namespace

float4 TextureAsset::load_f4(uint32_t x, uint32_t y, uint32_t z) const {
    const uint8_t* base = texels.data();
    const uint32_t i = texel_index(*this, x, y, z);
    switch (format) {
        case ETextureFormat::RGBA8_UNorm:
        case ETextureFormat::RGBA8_SRGB: {
            uint32_t v;
            // memcpy reads the texel without any demand on the alignment of the byte array; the
            // 64-bit product keeps large images from wrapping the byte offset.
            std::memcpy(&v, base + uint64_t(i) * 4, 4);
            float4 c = unpack_rgba8(v);
            return format == ETextureFormat::RGBA8_SRGB ? srgb_to_linear(c) : c;
        }
        case ETextureFormat::RGBA16_Float: {
            uint16_t h[4];
            std::memcpy(h, base + uint64_t(i) * 8, 8);
            return {half_to_float(h[0]), half_to_float(h[1]), half_to_float(h[2]), half_to_float(h[3])};
        }
        case ETextureFormat::RGBA32_Float: {
            float4 c;
            std::memcpy(&c, base + uint64_t(i) * 16, 16);
            return c;
        }
        default: QEL_REPORT("Texture Asset: Unsupported texture format for load_f4."); return {0, 0, 0, 0};
    }
}

void TextureAsset::store(const float4& value, uint32_t x, uint32_t y, uint32_t z) {
    uint8_t* base = texels.data();
    const uint32_t i = texel_index(*this, x, y, z);
    switch (format) {
        case ETextureFormat::RGBA8_UNorm:
        case ETextureFormat::RGBA8_SRGB: {
            uint32_t v = pack_rgba8(format == ETextureFormat::RGBA8_SRGB ? linear_to_srgb(value) : value);
            std::memcpy(base + uint64_t(i) * 4, &v, 4);
            return;
        }
        case ETextureFormat::RGBA16_Float: {
            const uint16_t h[4] = {float_to_half(value.x), float_to_half(value.y), float_to_half(value.z),
                                   float_to_half(value.w)};
            std::memcpy(base + uint64_t(i) * 8, h, 8);
            return;
        }
        case ETextureFormat::RGBA32_Float: std::memcpy(base + uint64_t(i) * 16, &value, 16); return;
        default: QEL_REPORT("Texture Asset: Unsupported texture format for store."); return;
    }
}

namespace {

// tx weighs the right column and ty the bottom row. Example: a top row 0, 1 and a bottom row 1, 1
// with tx 0.25 and ty 0.5 give 0.25 and 1, then 0.625.
inline float4 blend(const float4& t00, const float4& t10, const float4& t01, const float4& t11, float tx, float ty) {
    auto lerp_row = [](const float4& a, const float4& b, float t) {
        return float4{a.x * (1 - t) + b.x * t, a.y * (1 - t) + b.y * t, a.z * (1 - t) + b.z * t,
                      a.w * (1 - t) + b.w * t};
    };
    float4 top = lerp_row(t00, t10, tx);
    float4 bottom = lerp_row(t01, t11, tx);
    return {bottom.x * ty + top.x * (1 - ty), bottom.y * ty + top.y * (1 - ty), bottom.z * ty + top.z * (1 - ty),
            bottom.w * ty + top.w * (1 - ty)};
}

}  // namespace

// Width and height must not be 0, since positive_mod divides by them. Example: width 4 and u = 0
// give fx = -0.5 and x0 = -1, which wraps to column 3; its neighbour is column 0, and each weighs
// one half.
float4 TextureAsset::sample_bilinear_wrapped(const float2& uv) const {
    const int32_t w = int32_t(width), h = int32_t(height);
    const float fx = float(w) * uv.x - 0.5f, fy = float(h) * uv.y - 0.5f;
    const float floorX = std::floor(fx), floorY = std::floor(fy);
    const int32_t x0 = int32_t(floorX), y0 = int32_t(floorY);
    const uint32_t cx0 = uint32_t(positive_mod(x0, w)), cx1 = uint32_t(positive_mod(x0 + 1, w));
    const uint32_t cy0 = uint32_t(positive_mod(y0, h)), cy1 = uint32_t(positive_mod(y0 + 1, h));
    return blend(load_f4(cx0, cy0, 0), load_f4(cx1, cy0, 0), load_f4(cx0, cy1, 0), load_f4(cx1, cy1, 0), fx - floorX,
                 fy - floorY);
}

float4 TextureAsset::sample_bilinear_clamped(const float2& uv) const {
    // The 2 x 2 footprint needs two columns and two rows; a smaller image has only its first texel.
    if (width < 2 || height < 2) return width > 0 && height > 0 ? load_f4(0, 0, 0) : float4{0, 0, 0, 0};
    const float fx = float(width) * uv.x, fy = float(height) * uv.y;
    const float floorX = std::floor(fx), floorY = std::floor(fy);
    // Compared as unsigned: a negative floor also selects the last pair.
    uint32_t x0 = uint32_t(int32_t(floorX)), y0 = uint32_t(int32_t(floorY));
    // The last valid left column is width - 2, so that x0 + 1 stays inside the row; for width 4
    // that is column 2.
    if (width - 2 < x0) x0 = width - 2;
    if (height - 2 < y0) y0 = height - 2;
    return blend(load_f4(x0, y0, 0), load_f4(x0 + 1, y0, 0), load_f4(x0, y0 + 1, 0), load_f4(x0 + 1, y0 + 1, 0),
                 fx - floorX, fy - floorY);
}

// 26 is five u32 fields (20), the u16 type (2) and the u32 texel count (4). It must change
// together with serialize and with the same sum in cache_write.
uint32_t TextureAsset::serialized_size(const TextureAsset& texture) { return texture.texels.size() + 26u; }

// ---- Serialised texture ----------------------------------------------------------------------

uint64_t texture_chain_texels(uint32_t width, uint32_t height, uint32_t mips) {
    // Example: 8 x 2 with 4 mips counts 16 + 4 + 2 + 1 = 23 texels.
    uint64_t total = 0;
    uint64_t w = width, h = height;
    for (uint32_t i = 0; i < mips; ++i) {
        total += w * h;
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
    }
    return total;
}

// The field order is the file format: deserialize must read in the same order. The chain stops at
// the first write that fails.
bool TextureAsset::serialize(BufferSerializer& serializer, uint32_t& offset, const TextureAsset& texture) {
    return serializer.write(offset, texture.width) && serializer.write(offset, texture.height) &&
           serializer.write(offset, texture.depth) && serializer.write(offset, texture.mips) &&
           serializer.write(offset, uint32_t(texture.format)) && serializer.write(offset, uint16_t(texture.type)) &&
           serializer.write(offset, texture.texels);
}

bool TextureAsset::deserialize(const BufferSerializer& serializer, uint32_t& offset, TextureAsset& texture) {
    // The header goes into locals first, so a refused input leaves the record's sizes, format and
    // type as they were.
    uint32_t width = 0, height = 0, depth = 0, mips = 0, format = 0;
    uint16_t type = 0;
    if (!(serializer.read(offset, width) && serializer.read(offset, height) && serializer.read(offset, depth) &&
          serializer.read(offset, mips) && serializer.read(offset, format) && serializer.read(offset, type))) {
        return false;
    }
    const uint32_t texelBytes = texture_format_bytes_per_texel(ETextureFormat(format));
    // The texels are read straight into the record, so after a later refusal they may already
    // differ from its other fields.
    if (!serializer.read(offset, texture.texels)) return false;
    if (texelBytes != 0) {
        // Each layer counts a full mip chain. Example: 4 x 4 RGBA8 with 3 mips and depth 1 needs
        // (16 + 4 + 1) * 4 = 84 bytes.
        const uint64_t expected = texture_chain_texels(width, height, mips) * depth * texelBytes;
        if (mips == 0 || expected != texture.texels.size()) return false;
    }
    texture.width = width;
    texture.height = height;
    texture.depth = depth;
    texture.mips = mips;
    texture.format = ETextureFormat(format);
    texture.type = ETextureType(type);
    return true;
}

}  // namespace qel
