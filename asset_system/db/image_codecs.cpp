// The one file that compiles stb_image, stb_image_write and tinyexr: stb_image's memory goes to
// the current decode allocator, tinyexr inflates with zlib.
#include "asset_system/db/image_codecs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/half.h"
#include "core/log.h"

namespace qel {
namespace {

Allocator* gDecodeAllocator = nullptr;

void* stb_malloc(size_t size) {
    return gDecodeAllocator != nullptr ? gDecodeAllocator->allocate(size, 8) : std::malloc(size);
}
void* stb_realloc(void* block, size_t size) {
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
#define STBI_MALLOC(size) ::qel::stb_malloc(size)
#define STBI_REALLOC(block, size) ::qel::stb_realloc(block, size)
#define STBI_FREE(block) ::qel::stb_free(block)
#include <stb/stb_image.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#define TINYEXR_USE_MINIZ 0
#include <zlib.h>
#define TINYEXR_IMPLEMENTATION
#include <tinyexr.h>


namespace qel {

Allocator* current_decode_allocator() { return gDecodeAllocator; }
void set_current_decode_allocator(Allocator* allocator) { gDecodeAllocator = allocator; }

const char* image_failure_reason() {
    const char* reason = stbi_failure_reason();
    return reason != nullptr ? reason : "";
}

namespace {

// decode_image's result for a failed stb decode.
constexpr int kStbDecodeFailed = 4;

// Sets the decode allocator for one scope and clears it on every way out.
struct DecodeAllocatorScope {
    explicit DecodeAllocatorScope(Allocator* allocator) { gDecodeAllocator = allocator; }
    ~DecodeAllocatorScope() { gDecodeAllocator = nullptr; }
    DecodeAllocatorScope(const DecodeAllocatorScope&) = delete;
    DecodeAllocatorScope& operator=(const DecodeAllocatorScope&) = delete;
};

// Sizes the texels to width * height * texelBytes; false when that is 2^32 bytes or more or the
// vector cannot grow.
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

int decode_8bit(const uint8_t* bytes, uint32_t size, bool srgb, TextureAsset& out, Allocator& allocator) {
    DecodeAllocatorScope scope(&allocator);
    int w = 0, h = 0, channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(bytes, int(size), &w, &h, &channels, 4);
    if (pixels == nullptr) return kStbDecodeFailed;
    int result = 0;
    if (size_texels(out, uint32_t(w), uint32_t(h), 4)) {
        std::memcpy(out.texels.data(), pixels, out.texels.size());
        describe_2d(out, uint32_t(w), uint32_t(h), srgb ? ETextureFormat::RGBA8_SRGB : ETextureFormat::RGBA8_UNorm);
    } else {
        out.texels.clear();
        result = int(EAssetResult::InvalidData);
    }
    stbi_image_free(pixels);
    return result;
}

int decode_hdr(const uint8_t* bytes, uint32_t size, TextureAsset& out, Allocator& allocator) {
    DecodeAllocatorScope scope(&allocator);
    int w = 0, h = 0, channels = 0;
    // Radiance data ("#?RADIANCE\n", "#?RGBE\n") decode as floats; anything else goes through
    // the 8-bit decoders and stb's conversion (gamma 2.2, scale 1).
    float* pixels = stbi_loadf_from_memory(bytes, int(size), &w, &h, &channels, 4);
    if (pixels == nullptr) {
        stbi__err("unknown image type", "Image not of any known type, or corrupt");
        return kStbDecodeFailed;
    }
    const bool sixteenBit = stbi_is_16_bit_from_memory(bytes, int(size)) != 0;
    const uint64_t count = uint64_t(w) * uint64_t(h) * 4;
    int result = 0;
    if (!size_texels(out, uint32_t(w), uint32_t(h), sixteenBit ? 8 : 16)) {
        out.texels.clear();
        result = int(EAssetResult::InvalidData);
    } else if (sixteenBit) {
        uint16_t* halves = reinterpret_cast<uint16_t*>(out.texels.data());
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < int64_t(count); ++i) halves[i] = float_to_half(pixels[i]);
        describe_2d(out, uint32_t(w), uint32_t(h), ETextureFormat::RGBA16_Float);
    } else {
        std::memcpy(out.texels.data(), pixels, out.texels.size());
        describe_2d(out, uint32_t(w), uint32_t(h), ETextureFormat::RGBA32_Float);
    }
    stbi_image_free(pixels);
    return result;
}

}  // namespace

int decode_image(EFileType kind, const uint8_t* bytes, uint32_t size, bool srgb, TextureAsset& out,
                 Allocator& allocator) {
    if (bytes == nullptr || size == 0) return int(EAssetResult::InvalidData);
    // stb takes the size as an int.
    if (size > 0x7FFFFFFFu && kind != EFileType::Dds && kind != EFileType::Exr) return int(EAssetResult::InvalidData);
    switch (kind) {
        case EFileType::Png:
        case EFileType::Jpg:
        case EFileType::Bmp:
        case EFileType::Tga: return decode_8bit(bytes, size, srgb, out, allocator);
        case EFileType::Hdr: return decode_hdr(bytes, size, out, allocator);
        case EFileType::Dds: return load_dds(bytes, size, out) ? 0 : int(EAssetResult::InvalidData);
        case EFileType::Exr: return load_exr(bytes, size, out);
        default: return int(EAssetResult::InvalidData);
    }
}

// ---- OpenEXR ---------------------------------------------------------------------------------

namespace {

void report_exr_error(const char* err) {
    QEL_LOG_ERROR("ImageLoader", "Failed to parse EXR header: %s", err != nullptr ? err : "");
    if (err != nullptr) FreeEXRErrorMessage(err);
}

// Copies the channels (R, G, B and A or the default alpha) into interleaved texels.
template <typename T>
void interleave(TextureAsset& out, unsigned char** images, const int index[4], T defaultAlpha) {
    const uint64_t count = uint64_t(out.width) * out.height;
    T* texels = reinterpret_cast<T*>(out.texels.data());
    const T* r = reinterpret_cast<const T*>(images[index[0]]);
    const T* g = reinterpret_cast<const T*>(images[index[1]]);
    const T* b = reinterpret_cast<const T*>(images[index[2]]);
    const T* a = index[3] >= 0 ? reinterpret_cast<const T*>(images[index[3]]) : nullptr;
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < int64_t(count); ++i) {
        texels[i * 4 + 0] = r[i];
        texels[i * 4 + 1] = g[i];
        texels[i * 4 + 2] = b[i];
        texels[i * 4 + 3] = a != nullptr ? a[i] : defaultAlpha;
    }
}

}  // namespace

int load_exr(const uint8_t* bytes, uint64_t size, TextureAsset& out) {
    const int invalid = int(EAssetResult::InvalidData);
    if (bytes == nullptr || size <= 7) return invalid;
    uint32_t magic;
    std::memcpy(&magic, bytes, 4);
    if (magic != 20000630u || bytes[4] != 2) return invalid;

    EXRVersion version{};
    version.version = 2;
    version.tiled = (bytes[5] & 0x2) != 0;
    version.long_name = (bytes[5] & 0x4) != 0;
    version.non_image = (bytes[5] & 0x8) != 0;
    version.multipart = (bytes[5] & 0x10) != 0;
    // Tiled, deep and multi-part files leave no scanline image to convert.
    if (version.tiled || version.non_image || version.multipart) {
        QEL_LOG_WARNING("ImageLoader", "EXR image is tiled, deep or multi-part, which is not supported.");
        return invalid;
    }

    EXRHeader header;
    InitEXRHeader(&header);
    const char* err = nullptr;
    if (ParseEXRHeaderFromMemory(&header, &version, bytes, size_t(size), &err) != TINYEXR_SUCCESS) {
        report_exr_error(err);
        FreeEXRHeader(&header);
        return invalid;
    }

    int index[4] = {-1, -1, -1, -1};
    static const char* const kNames[4] = {"R", "G", "B", "A"};
    for (int c = 0; c < header.num_channels; ++c) {
        for (int k = 0; k < 4; ++k) {
            if (std::strcmp(header.channels[c].name, kNames[k]) == 0) index[k] = c;
        }
    }
    int result = 0;
    if (index[0] < 0 || index[1] < 0 || index[2] < 0) {
        QEL_LOG_WARNING("ImageLoader", "EXR image is missing one of the required R, G, B channels.");
        result = invalid;
    } else {
        const int pixelType = header.pixel_types[index[0]];
        if (header.pixel_types[index[1]] != pixelType || header.pixel_types[index[2]] != pixelType ||
            (index[3] >= 0 && header.pixel_types[index[3]] != pixelType)) {
            QEL_LOG_WARNING("ImageLoader", "EXR image channels are of different types.");
            result = invalid;
        }
    }
    if (result != 0) {
        FreeEXRHeader(&header);
        return result;
    }

    EXRImage image;
    InitEXRImage(&image);
    // tinyexr frees the image itself when decoding its pixels fails, by the image's channel count,
    // which it sets only on success: with the count set beforehand its cleanup frees the channel
    // planes too. The freed image is left behind, not freed again.
    image.num_channels = header.num_channels;
    if (LoadEXRImageFromMemory(&image, &header, bytes, size_t(size), &err) != TINYEXR_SUCCESS) {
        report_exr_error(err);
        FreeEXRHeader(&header);
        return invalid;
    }
    if (image.images == nullptr || image.width <= 0 || image.height <= 0) {
        QEL_LOG_WARNING("ImageLoader", "EXR image is tiled, deep or multi-part, which is not supported.");
        result = invalid;
    } else {
        const int pixelType = header.pixel_types[index[0]];
        const uint32_t w = uint32_t(image.width), h = uint32_t(image.height);
        if (pixelType == TINYEXR_PIXELTYPE_HALF) {
            if (size_texels(out, w, h, 8)) {
                describe_2d(out, w, h, ETextureFormat::RGBA16_Float);
                interleave<uint16_t>(out, image.images, index, uint16_t(0x3C00));
            } else {
                result = invalid;
            }
        } else if (pixelType == TINYEXR_PIXELTYPE_FLOAT) {
            if (size_texels(out, w, h, 16)) {
                describe_2d(out, w, h, ETextureFormat::RGBA32_Float);
                interleave<float>(out, image.images, index, 1.0f);
            } else {
                result = invalid;
            }
        } else {
            QEL_LOG_WARNING("ImageLoader", "EXR image channels are of unsupported type. %u", unsigned(pixelType));
            result = invalid;
        }
    }
    if (result != 0) out.texels.clear();
    FreeEXRImage(&image);
    FreeEXRHeader(&header);
    return result;
}

// ---- Files -----------------------------------------------------------------------------------

uint8_t* load_image_file(const char* path, int* width, int* height, int* channels, int wanted, Allocator* allocator) {
    DecodeAllocatorScope scope(allocator);
    return stbi_load(path, width, height, channels, wanted);
}

void free_image(void* pixels, Allocator* allocator) {
    DecodeAllocatorScope scope(allocator);
    stbi_image_free(pixels);
}

namespace {

void write_to_file(void* context, void* data, int size) {
    auto* file = static_cast<std::FILE**>(context);
    if (*file != nullptr && size > 0 && std::fwrite(data, 1, size_t(size), *file) != size_t(size)) {
        std::fclose(*file);
        *file = nullptr;
    }
}

bool writer_arguments_valid(const char* path, int width, int height, int components, const void* data) {
    return path != nullptr && data != nullptr && width > 0 && height > 0 && components > 0;
}

// Opens the file, runs the writer on it and closes it; false when any step fails.
template <typename Write>
bool write_file(const char* path, Write write) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    const bool written = write(&file) != 0;
    if (file == nullptr) return false;  // a write failed and closed it
    return std::fclose(file) == 0 && written;
}

}  // namespace

bool write_image_bmp(const char* path, int width, int height, int components, const void* data) {
    if (!writer_arguments_valid(path, width, height, components, data)) return false;
    return write_file(path, [&](std::FILE** f) {
        return stbi_write_bmp_to_func(write_to_file, f, width, height, components, data);
    });
}

bool write_image_tga(const char* path, int width, int height, int components, const void* data) {
    if (!writer_arguments_valid(path, width, height, components, data)) return false;
    return write_file(path, [&](std::FILE** f) {
        return stbi_write_tga_to_func(write_to_file, f, width, height, components, data);
    });
}

bool write_image_hdr(const char* path, int width, int height, int components, const float* data) {
    if (!writer_arguments_valid(path, width, height, components, data)) return false;
    return write_file(path, [&](std::FILE** f) {
        return stbi_write_hdr_to_func(write_to_file, f, width, height, components, data);
    });
}

bool write_image_jpg(const char* path, int width, int height, int components, const void* data, int quality) {
    if (!writer_arguments_valid(path, width, height, components, data)) return false;
    const int q = quality < 1 ? 1 : quality > 100 ? 100 : quality;
    return write_file(path, [&](std::FILE** f) {
        return stbi_write_jpg_to_func(write_to_file, f, width, height, components, data, q);
    });
}

bool write_image_png(const char* path, int width, int height, int components, const void* data, int strideBytes) {
    if (!writer_arguments_valid(path, width, height, components, data)) return false;
    int length = 0;
    unsigned char* png = stbi_write_png_to_mem(static_cast<const unsigned char*>(data),
                                               strideBytes != 0 ? strideBytes : width * components, width, height,
                                               components, &length);
    if (png == nullptr) return false;
    const bool ok = write_file(path, [&](std::FILE** f) {
        write_to_file(f, png, length);
        return 1;
    });
    STBIW_FREE(png);
    return ok;
}

}  // namespace qel
