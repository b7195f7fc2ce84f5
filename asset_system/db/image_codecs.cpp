// The decoders of the formats left to stb_image (BMP, TGA, Radiance), the choice among all the
// decoders, decode_image and the whole-file reader; the one file that compiles stb_image. Every
// file reaches exactly one decoder, chosen by its signature (or, for TGA, which has none, by the
// kind it claims) after its header has been read and its size checked. stb_image's memory goes to
// the current decode allocator. Beside it: PNG (png_decoder.cpp), JPEG (jpeg_decoder.cpp), the
// header size probes (image_header_sizes.cpp), the environment maps' scale and repair
// (environment_images.cpp), the OpenEXR reader (exr_reader.cpp) and the writers
// (image_writers.cpp).
#include "asset_system/db/image_codecs.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>  // JMSG_LENGTH_MAX, the longest message of the JPEG decoder

#include "asset_system/db/image_codecs_internal.h"
#include "core/file.h"
#include "core/half.h"
#include "core/log.h"

namespace qel {
namespace {

Allocator* gDecodeAllocator = nullptr;
// Why the last decode failed: a decoder's words, or ours.
char gFailureReason[JMSG_LENGTH_MAX + 56] = "";

void* stb_malloc(size_t size) {
    return gDecodeAllocator != nullptr ? gDecodeAllocator->allocate(size, 8) : std::malloc(size);
}
[[maybe_unused]] void* stb_realloc(void* block, size_t size) {
    if (gDecodeAllocator == nullptr) return std::realloc(block, size);
    return block == nullptr ? gDecodeAllocator->allocate(size, 8) : gDecodeAllocator->reallocate(block, size, 8);
}
void stb_free(void* block) {
    if (gDecodeAllocator == nullptr) {
        std::free(block);
    } else if (block != nullptr) {
        gDecodeAllocator->deallocate(block);
    }
}

}  // namespace
}  // namespace qel


#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
// stb_image decodes only what nothing better packaged decodes.
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_ONLY_HDR
#define STBI_MAX_DIMENSIONS ::qel::kMaxImageSide
#define STBI_MALLOC(size) ::qel::stb_malloc(size)
#define STBI_REALLOC(block, size) ::qel::stb_realloc(block, size)
#define STBI_FREE(block) ::qel::stb_free(block)
#include <stb/stb_image.h>

namespace qel {

Allocator* current_decode_allocator() { return gDecodeAllocator; }
void set_current_decode_allocator(Allocator* allocator) { gDecodeAllocator = allocator; }

const char* image_failure_reason() { return gFailureReason; }

using namespace image_codecs_internal;

namespace image_codecs_internal {

int fail(const char* reason) {
    std::snprintf(gFailureReason, sizeof gFailureReason, "%s", reason);
    return kStbDecodeFailed;
}
bool refuse(const char* reason) {
    fail(reason);
    return false;
}
void set_failure_reason(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(gFailureReason, sizeof gFailureReason, format, arguments);
    va_end(arguments);
}
void clear_failure_reason() { gFailureReason[0] = '\0'; }

bool size_texels(TextureAsset& out, uint32_t width, uint32_t height, uint32_t texelBytes) {
    const uint64_t bytes = uint64_t(width) * height * texelBytes;
    if (bytes > 0xFFFFFFFFull) return false;
    out.texels.resize_for_overwrite(uint32_t(bytes));
    return out.texels.size() == bytes;
}

void describe_2d(TextureAsset& out, uint32_t width, uint32_t height, ETextureFormat format) {
    out.type = ETextureType::Tex2D;
    out.width = width;
    out.height = height;
    out.depth = 1;
    out.mips = 1;
    out.format = format;
}

static bool starts_with(const uint8_t* bytes, uint32_t size, const char* signature, uint32_t length) {
    return size >= length && std::memcmp(bytes, signature, length) == 0;
}

Codec codec_of(EFileType kind, const uint8_t* bytes, uint32_t size) {
    if (starts_with(bytes, size, "\x89PNG\r\n\x1A\n", 8)) return Codec::Png;
    if (starts_with(bytes, size, "\xFF\xD8\xFF", 3)) return Codec::Jpeg;
    if (starts_with(bytes, size, "BM", 2)) return Codec::Bmp;
    if (starts_with(bytes, size, "#?RADIANCE\n", 11) || starts_with(bytes, size, "#?RGBE\n", 7)) return Codec::Radiance;
    return kind == EFileType::Tga ? Codec::Tga : Codec::None;
}

bool sides_allowed(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= int64_t(kMaxImageSide) && height <= int64_t(kMaxImageSide);
}

bool refuse_size(const char* format, int64_t width, int64_t height) {
    std::snprintf(gFailureReason, sizeof gFailureReason, "%s: image of %lld x %lld texels, %s%u a side", format,
                  static_cast<long long>(width), static_cast<long long>(height),
                  width <= 0 || height <= 0 ? "empty: the engine takes 1 to " : "beyond the engine's ", kMaxImageSide);
    return false;
}

int size_refused(EFileType kind) {
    return kind == EFileType::Dds || kind == EFileType::Exr ? int(EAssetResult::InvalidData) : kStbDecodeFailed;
}

}  // namespace image_codecs_internal

namespace {

// Sets the decode allocator for one scope and clears it on every way out.
struct DecodeAllocatorScope {
    explicit DecodeAllocatorScope(Allocator* allocator) { gDecodeAllocator = allocator; }
    ~DecodeAllocatorScope() { gDecodeAllocator = nullptr; }
    DecodeAllocatorScope(const DecodeAllocatorScope&) = delete;
    DecodeAllocatorScope& operator=(const DecodeAllocatorScope&) = delete;
};

// ---- BMP, TGA and Radiance headers (decoded by stb_image) ------------------------------------

bool bmp_header(const uint8_t* b, uint32_t size, ImageInfo& info) {
    if (size < 26) return refuse("BMP: file too short");
    const uint32_t headerSize = read_le32(b + 14);
    uint32_t bits, compression = 0;
    int64_t width = 0, height = 0;
    if (headerSize == 12) {
        bits = read_le16(b + 24);
    } else if (headerSize >= 40 && size >= 34) {
        bits = read_le16(b + 28);
        compression = read_le32(b + 30);
    } else {
        return refuse("BMP: unknown header");
    }
    bmp_sides(b, size, width, height);
    if (!sides_allowed(width, height)) return refuse_size("BMP", width, height);
    info.width = uint32_t(width);
    info.height = uint32_t(height);
    info.channels = bits == 32 ? 4 : 3;
    if (compression != 0 && compression != 3) return refuse("BMP: compressed data is not supported");
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        return refuse("BMP: unsupported bits per pixel");
    }
    const uint64_t rowBytes = (uint64_t(info.width) * bits + 31) / 32 * 4;
    if (rowBytes * info.height > size) return refuse("BMP: image too large for its file");
    return true;
}

bool tga_header(const uint8_t* b, uint32_t size, ImageInfo& info) {
    if (size < 18) return refuse("TGA: file too short");
    const uint32_t mapType = b[1], type = b[2], bits = b[16];
    const bool rle = type >= 9;
    const uint32_t base = rle ? type - 8 : type;
    if (mapType > 1 || base < 1 || base > 3 || (base == 1) != (mapType == 1)) return refuse("TGA: unknown image type");
    if (bits != 8 && bits != 15 && bits != 16 && bits != 24 && bits != 32) return refuse("TGA: unsupported bits per pixel");
    info.width = read_le16(b + 12);
    info.height = read_le16(b + 14);
    info.channels = bits == 32 ? 4 : base == 3 ? 1 : 3;
    if (!sides_allowed(info)) return refuse_size("TGA", info.width, info.height);
    // Raw pixels take their bytes each; a run packet (two bytes at least) repeats at most 128.
    const uint64_t pixels = uint64_t(info.width) * info.height;
    const uint64_t room = size - 18u;
    if (rle ? pixels > room * 128 : pixels * ((bits + 7) / 8) > room) return refuse("TGA: image too large for its file");
    return true;
}

// Walks the pixel data of a Radiance file from `at` the way stb_image's loader will read it, and
// refuses it unless every scanline is there and well formed. The loader reads zeros past the end
// of its input and makes no progress on a zero-length copy packet: without this walk a cut or
// broken run-length scanline keeps it looping forever.
bool radiance_pixels_complete(const uint8_t* b, uint32_t size, uint64_t at, uint32_t width, uint32_t height) {
    const uint64_t pixels = uint64_t(width) * height;
    auto flat_from = [&](uint64_t from, uint64_t remaining) {
        return from <= size && remaining * 4 <= size - from ? true : refuse("Radiance: file ends before the image does");
    };
    if (width < 8 || width >= 32768) return flat_from(at, pixels);  // no run-length scanlines
    for (uint32_t y = 0; y < height; ++y) {
        if (at > size || size - at < 4) return refuse("Radiance: file ends before the image does");
        if (b[at] != 2 || b[at + 1] != 2 || (b[at + 2] & 0x80) != 0) {
            // Not run-length coded: the loader reads the whole image flat from here.
            return y == 0 ? flat_from(at, pixels) : refuse("Radiance: bad scanline");
        }
        if ((uint32_t(b[at + 2]) << 8 | b[at + 3]) != width) return refuse("Radiance: bad scanline length");
        at += 4;
        for (uint32_t channel = 0; channel < 4; ++channel) {
            for (uint32_t x = 0; x < width;) {
                if (at >= size) return refuse("Radiance: file ends before the image does");
                uint32_t count = b[at++];
                const bool run = count > 128;
                if (run) count -= 128;
                if (count == 0 || count > width - x) return refuse("Radiance: bad run-length data");
                const uint32_t stored = run ? 1 : count;
                if (stored > size - at) return refuse("Radiance: file ends before the image does");
                at += stored;
                x += count;
            }
        }
    }
    return true;
}

bool radiance_header(const uint8_t* b, uint32_t size, ImageInfo& info) {
    const char* text = reinterpret_cast<const char*>(b);
    uint64_t at = 0;
    int64_t height = 0, width = 0;
    // The whole file is here: a header that ends with it has no pixels either.
    if (radiance_sides(b, size, at, width, height) == Sides::Unreadable ||
        (at >= size && !(width > 0 && height > 0))) {
        return refuse("Radiance: unsupported data layout");
    }
    if (!sides_allowed(width, height)) return refuse_size("Radiance", width, height);
    info.width = uint32_t(width);
    info.height = uint32_t(height);
    info.channels = 3;
    // Run-length scanlines take at least 8 bytes per 127 pixels; flat ones 4 bytes per pixel.
    if (uint64_t(width) * uint64_t(height) > uint64_t(size) * 16) {
        return refuse("Radiance: image too large for its file");
    }
    while (at < size && text[at] != '\n') ++at;  // the pixels start on the next line
    return radiance_pixels_complete(b, size, at + 1, info.width, info.height);
}

// The header of a file for `codec`, checked as sides_allowed says.
bool read_header(Codec codec, const uint8_t* bytes, uint32_t size, ImageInfo& info) {
    switch (codec) {
        case Codec::Png: return png_decode(bytes, size, info, nullptr);
        case Codec::Jpeg: return jpeg_decode(bytes, size, info, nullptr);
        case Codec::Bmp: return bmp_header(bytes, size, info);
        case Codec::Tga: return tga_header(bytes, size, info);
        case Codec::Radiance: return radiance_header(bytes, size, info);
        case Codec::None: break;
    }
    return refuse("unknown image type");
}

// stb_image's 8-bit decode of a BMP, TGA or Radiance file whose header passed: with the checks
// above it reaches only the loader of that format (BMP and Radiance by signature, TGA last).
uint8_t* stb_decode_8bit(const uint8_t* bytes, uint32_t size, ImageInfo& info, int wanted, int* channels) {
    int w = 0, h = 0;
    stbi_uc* pixels = stbi_load_from_memory(bytes, int(size), &w, &h, channels, wanted);
    if (pixels == nullptr) {
        fail(stbi_failure_reason() != nullptr ? stbi_failure_reason() : "corrupt image");
    } else if (uint32_t(w) != info.width || uint32_t(h) != info.height) {
        stbi_image_free(pixels);
        fail("image size differs from its header");
        return nullptr;
    }
    return pixels;
}

// Decodes a checked file of any 8-bit codec into `rgba` (width * height * 4 bytes).
int decode_rgba8(Codec codec, const uint8_t* bytes, uint32_t size, ImageInfo& info, uint8_t* rgba) {
    if (codec == Codec::Png) return png_decode(bytes, size, info, rgba) ? 0 : kStbDecodeFailed;
    if (codec == Codec::Jpeg) return jpeg_decode(bytes, size, info, rgba) ? 0 : kStbDecodeFailed;
    int channels = 0;
    stbi_uc* pixels = stb_decode_8bit(bytes, size, info, 4, &channels);
    if (pixels == nullptr) return kStbDecodeFailed;
    std::memcpy(rgba, pixels, size_t(info.width) * info.height * 4);
    stbi_image_free(pixels);
    return 0;
}

int decode_8bit(Codec codec, const uint8_t* bytes, uint32_t size, bool srgb, TextureAsset& out, Allocator& allocator) {
    DecodeAllocatorScope scope(&allocator);
    ImageInfo info;
    if (!read_header(codec, bytes, size, info)) return kStbDecodeFailed;
    if (!size_texels(out, info.width, info.height, 4)) {
        out.texels.clear();
        return int(EAssetResult::InvalidData);
    }
    const int result = decode_rgba8(codec, bytes, size, info, out.texels.data());
    if (result != 0) {
        out.texels.clear();
        return result;
    }
    describe_2d(out, info.width, info.height, srgb ? ETextureFormat::RGBA8_SRGB : ETextureFormat::RGBA8_UNorm);
    return 0;
}

// Radiance data as RGBA32 floats, or with `halves` as RGBA16 floats: then decoded three floats a
// texel (the data hold no alpha) and converted into the texels (floats_to_scaled_halves).
int decode_radiance(const uint8_t* bytes, uint32_t size, const ImageInfo& info, bool halves, TextureAsset& out) {
    int w = 0, h = 0, channels = 0;
    const int wanted = halves ? 3 : 4;
    float* pixels = stbi_loadf_from_memory(bytes, int(size), &w, &h, &channels, wanted);
    if (pixels == nullptr) return fail(stbi_failure_reason() != nullptr ? stbi_failure_reason() : "corrupt image");
    int result = 0;
    if (uint32_t(w) != info.width || uint32_t(h) != info.height) {
        result = fail("image size differs from its header");
    } else if (!size_texels(out, info.width, info.height, halves ? 8 : 16)) {
        out.texels.clear();
        result = int(EAssetResult::InvalidData);
    } else if (halves) {
        floats_to_scaled_halves(pixels, 3, uint64_t(info.width) * info.height,
                                reinterpret_cast<uint16_t*>(out.texels.data()), out);
        describe_2d(out, info.width, info.height, ETextureFormat::RGBA16_Float);
    } else {
        std::memcpy(out.texels.data(), pixels, out.texels.size());
        describe_2d(out, info.width, info.height, ETextureFormat::RGBA32_Float);
    }
    stbi_image_free(pixels);
    return result;
}

bool image_kind(EFileType kind) {
    switch (kind) {
        case EFileType::Png:
        case EFileType::Jpg:
        case EFileType::Bmp:
        case EFileType::Tga:
        case EFileType::Hdr:
        case EFileType::Dds:
        case EFileType::Exr: return true;
        default: return false;
    }
}

}  // namespace

namespace image_codecs_internal {

// An Hdr file: Radiance data through decode_radiance, other data through the 8-bit decoders as
// stb_image converts them (gamma 2.2 on colour, alpha linear), as halves from a 16-bit source or
// with `halves`, else as floats.
int decode_hdr(Codec codec, const uint8_t* bytes, uint32_t size, bool halves, TextureAsset& out, Allocator& allocator) {
    DecodeAllocatorScope scope(&allocator);
    ImageInfo info;
    if (codec == Codec::Tga) codec = Codec::None;  // only a signature makes an HDR request another format
    if (!read_header(codec, bytes, size, info)) return kStbDecodeFailed;
    if (codec == Codec::Radiance) return decode_radiance(bytes, size, info, halves, out);

    // Other data decode to 8 bits and convert as stb_image does.
    halves = halves || info.sixteenBit;
    const uint64_t count = uint64_t(info.width) * info.height;
    if (count * 16 > 0xFFFFFFFFull) return int(EAssetResult::InvalidData);
    uint8_t* rgba = static_cast<uint8_t*>(allocator.allocate(count * 4, 8));
    if (rgba == nullptr) return int(EAssetResult::OutOfMemory);
    int result = decode_rgba8(codec, bytes, size, info, rgba);
    if (result == 0 && !size_texels(out, info.width, info.height, halves ? 8 : 16)) {
        result = int(EAssetResult::InvalidData);
    }
    if (result == 0) {
        float table[256];
        for (uint32_t v = 0; v < 256; ++v) table[v] = std::pow(float(v) / 255.0f, 2.2f);
        uint16_t* h = reinterpret_cast<uint16_t*>(out.texels.data());
        float* f = reinterpret_cast<float*>(out.texels.data());
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < int64_t(count * 4); ++i) {
            const float value = i % 4 == 3 ? float(rgba[i]) / 255.0f : table[rgba[i]];
            if (halves) {
                h[i] = float_to_half(value);
            } else {
                f[i] = value;
            }
        }
        describe_2d(out, info.width, info.height, halves ? ETextureFormat::RGBA16_Float : ETextureFormat::RGBA32_Float);
    } else {
        out.texels.clear();
    }
    allocator.deallocate(rgba);
    return result;
}

}  // namespace image_codecs_internal

int decode_image(EFileType kind, const uint8_t* bytes, uint32_t size, bool srgb, TextureAsset& out,
                 Allocator& allocator) {
    if (bytes == nullptr || size == 0) return int(EAssetResult::InvalidData);
    gFailureReason[0] = '\0';
    // The size the header states, refused before anything else (EXR files: as the reader reads them).
    if (image_kind(kind) && kind != EFileType::Exr && !image_header_size_allowed(kind, bytes, size)) {
        return size_refused(kind);
    }
    // stb takes the size as an int.
    if (size > 0x7FFFFFFFu && kind != EFileType::Dds && kind != EFileType::Exr) {
        fail("image file of 2 GiB or more");
        return int(EAssetResult::InvalidData);
    }
    switch (kind) {
        case EFileType::Png:
        case EFileType::Jpg:
        case EFileType::Bmp:
        case EFileType::Tga: return decode_8bit(codec_of(kind, bytes, size), bytes, size, srgb, out, allocator);
        case EFileType::Hdr:
            return decode_hdr(codec_of(kind, bytes, size), bytes, size, /* halves= */ false, out, allocator);
        case EFileType::Dds: return load_dds(bytes, size, out) ? 0 : int(EAssetResult::InvalidData);
        case EFileType::Exr: return load_exr(bytes, size, out);
        default: return int(EAssetResult::InvalidData);
    }
}

// ---- Files -----------------------------------------------------------------------------------

uint8_t* load_image_file(const char* path, int* width, int* height, int* channels, int wanted, Allocator* allocator) {
    DecodeAllocatorScope scope(allocator);
    gFailureReason[0] = '\0';
    const size_t nameLength = std::strlen(path);
    const bool tga = nameLength >= 4 && strcasecmp(path + nameLength - 4, ".tga") == 0;
    if (!image_file_size_allowed(path, tga ? EFileType::Tga : EFileType::Unknown)) return nullptr;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        fail("can't fopen");
        return nullptr;
    }
    // The whole file, then the same checks and decoders as decode_image; the kind is TGA only
    // for a ".tga" name (the one format without a signature).
    uint8_t* bytes = nullptr;
    long length = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
    if (length > 0 && length <= 0x7FFFFFFF && std::fseek(file, 0, SEEK_SET) == 0) {
        bytes = static_cast<uint8_t*>(stb_malloc(size_t(length)));
        if (bytes != nullptr && std::fread(bytes, 1, size_t(length), file) != size_t(length)) {
            stb_free(bytes);
            bytes = nullptr;
        }
    }
    std::fclose(file);
    if (bytes == nullptr) {
        fail("can't read the file");
        return nullptr;
    }
    const uint32_t size = uint32_t(length);
    const Codec codec = codec_of(tga ? EFileType::Tga : EFileType::Unknown, bytes, size);
    ImageInfo info;
    uint8_t* pixels = nullptr;
    if (wanted < 0 || wanted > 4) {
        fail("bad req_comp");
    } else if (read_header(codec, bytes, size, info)) {
        if (codec == Codec::Png || codec == Codec::Jpeg) {
            // RGBA8 from the decoder, then stb's conversion to the channels asked for.
            uint8_t* rgba = static_cast<uint8_t*>(stb_malloc(size_t(info.width) * info.height * 4));
            if (rgba != nullptr && decode_rgba8(codec, bytes, size, info, rgba) == 0) {
                *channels = int(info.channels);
                const int target = wanted != 0 ? wanted : int(info.channels);
                pixels = target == 4 ? rgba : stbi__convert_format(rgba, 4, target, info.width, info.height);
                rgba = nullptr;
            }
            stb_free(rgba);
        } else {
            pixels = stb_decode_8bit(bytes, size, info, wanted, channels);
        }
        if (pixels != nullptr) {
            *width = int(info.width);
            *height = int(info.height);
        }
    }
    stb_free(bytes);
    return pixels;
}

void free_image(void* pixels, Allocator* allocator) {
    DecodeAllocatorScope scope(allocator);
    stbi_image_free(pixels);
}

}  // namespace qel
