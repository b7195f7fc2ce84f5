// What the image decoders' files share (image_codecs.cpp, png_decoder.cpp, jpeg_decoder.cpp,
// image_header_sizes.cpp, environment_images.cpp, exr_reader.cpp): the reason of the last failed decode, the texel
// helpers, which decoder a file reaches, and the header walks more than one reader makes. For
// these files only; everything else goes through image_codecs.h.
#pragma once

#include <cstdint>

#include "asset_system/db/image_codecs.h"
#include "asset_system/db/texture_asset.h"
#include "asset_system/scene/asset_types.h"
#include "core/log.h"

namespace qel::image_codecs_internal {

// decode_image's result for a failed decode of a PNG, JPEG, BMP, TGA or Radiance file.
inline constexpr int kStbDecodeFailed = 4;

// Sets the reason image_failure_reason returns: fail returns kStbDecodeFailed, refuse false.
int fail(const char* reason);
bool refuse(const char* reason);
void set_failure_reason(const char* format, ...) QEL_PRINTF_FORMAT(1, 2);
void clear_failure_reason();

// Sizes the texels to width * height * texelBytes; false when that is 2^32 bytes or more or the
// vector cannot grow.
bool size_texels(TextureAsset& out, uint32_t width, uint32_t height, uint32_t texelBytes);
void describe_2d(TextureAsset& out, uint32_t width, uint32_t height, ETextureFormat format);

inline uint32_t read_le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t read_le32(const uint8_t* p) { return read_le16(p) | read_le16(p + 2) << 16; }

// What a header says, read before anything is allocated for the pixels.
struct ImageInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0;    // of the file: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    bool sixteenBit = false;  // a PNG of 16 bits per sample
};

// The size checks every decoder passes before it allocates: each side from 1 to kMaxImageSide,
// and, where the file stores its pixels uncompressed, no more pixels than its bytes can hold.
inline bool sides_allowed(const ImageInfo& info) {
    return info.width > 0 && info.height > 0 && info.width <= kMaxImageSide && info.height <= kMaxImageSide;
}

// Read the header into `info`; with `rgba` set, also decode every pixel into it as RGBA8 (16-bit
// samples keep their high byte, palettes and grey expand, a missing alpha is 255). False with
// the reason set (png_decoder.cpp, jpeg_decoder.cpp).
bool png_decode(const uint8_t* bytes, uint32_t size, ImageInfo& info, uint8_t* rgba);
bool jpeg_decode(const uint8_t* bytes, uint32_t size, ImageInfo& info, uint8_t* rgba);

enum class Codec { None, Png, Jpeg, Bmp, Tga, Radiance };
// The decoder of a file: the one whose signature it carries, else TGA (which has none) when it
// claims to be one; None otherwise.
Codec codec_of(EFileType kind, const uint8_t* bytes, uint32_t size);

// Each side from 1 to kMaxImageSide.
bool sides_allowed(int64_t width, int64_t height);
// The one reason for a size refused from a header, naming the size; false.
bool refuse_size(const char* format, int64_t width, int64_t height);
// The result of decode_image for a size its header states and the engine refuses.
int size_refused(EFileType kind);

// An Hdr file's decode (image_codecs.cpp): Radiance data as floats, or with `halves` converted
// straight into scaled halves (floats_to_scaled_halves); other data through the 8-bit decoders.
int decode_hdr(Codec codec, const uint8_t* bytes, uint32_t size, bool halves, TextureAsset& out, Allocator& allocator);

// Converts `count` texels of `channels` floats at `from` (3 or 4) into RGBA16F texels at `to`,
// scaled as environment_scale_exponent says (environment_images.cpp); returns the number of
// texels whose colour floats hold a value not finite or below zero (-0 is not below zero).
uint64_t floats_to_scaled_halves(const float* from, uint32_t channels, uint64_t count, uint16_t* to, TextureAsset& out);

// The sides a file's header states, from its first `size` bytes (image_header_sizes.cpp), and how
// far they could be read from them. Radiance leaves `at` after the width; its numbers of more
// than 12 digits read as 10^12. BMP heights stored top-down (negative) come out positive.
enum class Sides { Read, Incomplete, Unreadable };
Sides png_sides(const uint8_t* b, uint64_t size, int64_t& width, int64_t& height);
Sides jpeg_sides(const uint8_t* b, uint64_t size, int64_t& width, int64_t& height);
Sides bmp_sides(const uint8_t* b, uint64_t size, int64_t& width, int64_t& height);
Sides tga_sides(const uint8_t* b, uint64_t size, int64_t& width, int64_t& height);
Sides radiance_sides(const uint8_t* b, uint64_t size, uint64_t& at, int64_t& width, int64_t& height);
Sides exr_sides(const uint8_t* b, uint64_t size, int64_t& width, int64_t& height);

// One attribute of an EXR header ("name\0type\0" <int32 size> <value>) at `at`, which moves past
// it: Attribute (`value` its first byte), End at the header's end (an empty name), Incomplete where
// the bytes end inside its name, type or size, Oversize for a value the bytes after it cannot hold.
enum class ExrAttribute { Attribute, End, Incomplete, Oversize };
ExrAttribute exr_next_attribute(const uint8_t* b, uint64_t size, uint64_t& at, const char*& name, const char*& type,
                                const uint8_t*& value, int32_t& valueSize);

}  // namespace qel::image_codecs_internal
