// The one file that compiles stb_image and stb_image_write. PNG and JPEG decode through libpng and
// libjpeg-turbo, OpenEXR through the OpenEXR library's C core (and its C++ reader for the data the
// core misreads or cannot decode); stb_image keeps only its BMP, TGA
// and Radiance loaders, and every file reaches exactly one decoder, chosen by its signature (or,
// for TGA, which has none, by the kind it claims) after its header has been read and its size
// checked. stb_image's memory goes to the current decode allocator.
#include "asset_system/db/image_codecs.h"

#include <omp.h>
#include <strings.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <png.h>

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

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <Iex.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <openexr.h>


namespace qel {

Allocator* current_decode_allocator() { return gDecodeAllocator; }
void set_current_decode_allocator(Allocator* allocator) { gDecodeAllocator = allocator; }

const char* image_failure_reason() { return gFailureReason; }

namespace {

// decode_image's result for a failed decode of a PNG, JPEG, BMP, TGA or Radiance file.
constexpr int kStbDecodeFailed = 4;

int fail(const char* reason) {
    std::snprintf(gFailureReason, sizeof gFailureReason, "%s", reason);
    return kStbDecodeFailed;
}
bool refuse(const char* reason) {
    fail(reason);
    return false;
}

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

uint32_t read_le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t read_le32(const uint8_t* p) { return read_le16(p) | read_le16(p + 2) << 16; }

// ---- Which decoder ---------------------------------------------------------------------------

enum class Codec { None, Png, Jpeg, Bmp, Tga, Radiance };

bool starts_with(const uint8_t* bytes, uint32_t size, const char* signature, uint32_t length) {
    return size >= length && std::memcmp(bytes, signature, length) == 0;
}

// The decoder of a file: the one whose signature it carries, else TGA (which has none) when it
// claims to be one; None otherwise.
Codec codec_of(EFileType kind, const uint8_t* bytes, uint32_t size) {
    if (starts_with(bytes, size, "\x89PNG\r\n\x1A\n", 8)) return Codec::Png;
    if (starts_with(bytes, size, "\xFF\xD8\xFF", 3)) return Codec::Jpeg;
    if (starts_with(bytes, size, "BM", 2)) return Codec::Bmp;
    if (starts_with(bytes, size, "#?RADIANCE\n", 11) || starts_with(bytes, size, "#?RGBE\n", 7)) return Codec::Radiance;
    return kind == EFileType::Tga ? Codec::Tga : Codec::None;
}

// What a header says, read before anything is allocated for the pixels.
struct ImageInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0;    // of the file: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    bool sixteenBit = false;  // a PNG of 16 bits per sample
};

// The size checks every decoder passes before it allocates: each side from 1 to kMaxImageSide,
// and, where the file stores its pixels uncompressed, no more pixels than its bytes can hold.
bool sides_allowed(const ImageInfo& info) {
    return info.width > 0 && info.height > 0 && info.width <= kMaxImageSide && info.height <= kMaxImageSide;
}
bool sides_allowed(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= int64_t(kMaxImageSide) && height <= int64_t(kMaxImageSide);
}

// The one reason for a size refused from a header, naming the size; false.
bool refuse_size(const char* format, int64_t width, int64_t height) {
    std::snprintf(gFailureReason, sizeof gFailureReason, "%s: image of %lld x %lld texels, %s%u a side", format,
                  static_cast<long long>(width), static_cast<long long>(height),
                  width <= 0 || height <= 0 ? "empty: the engine takes 1 to " : "beyond the engine's ", kMaxImageSide);
    return false;
}

uint32_t read_be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t read_be32(const uint8_t* p) { return read_be16(p) << 16 | read_be16(p + 2); }

// How far a header's sides could be read from the bytes at hand.
enum class Sides { Read, Incomplete, Unreadable };

// A PNG's sides from its first chunk, the image header.
Sides png_sides(const uint8_t* b, uint64_t size, int64_t& width, int64_t& height) {
    if (size < 24) return Sides::Incomplete;
    if (std::memcmp(b + 12, "IHDR", 4) != 0) return Sides::Unreadable;
    width = read_be32(b + 16);
    height = read_be32(b + 20);
    return Sides::Read;
}

// A JPEG's sides from its frame header (SOF0 to SOF15), found by walking the segments before it.
Sides jpeg_sides(const uint8_t* b, uint64_t size, int64_t& width, int64_t& height) {
    uint64_t at = 2;
    for (;;) {
        while (at < size && b[at] == 0xFF && at + 1 < size && b[at + 1] == 0xFF) ++at;  // fill bytes
        if (size < 4 || at > size - 4) return Sides::Incomplete;
        if (b[at] != 0xFF) return Sides::Unreadable;
        const uint8_t marker = b[at + 1];
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return Sides::Unreadable;  // image data before any frame
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (size < 9 || at > size - 9) return Sides::Incomplete;
            height = read_be16(b + at + 5);
            width = read_be16(b + at + 7);
            return Sides::Read;
        }
        at += 2 + uint64_t(read_be16(b + at + 2));
    }
}

// A BMP's sides from its information header (negative heights are stored top-down).
Sides bmp_sides(const uint8_t* b, uint64_t size, int64_t& width, int64_t& height) {
    if (size < 26) return Sides::Incomplete;
    const uint32_t headerSize = read_le32(b + 14);
    if (headerSize == 12) {
        width = read_le16(b + 18);
        height = read_le16(b + 20);
    } else if (headerSize >= 40) {
        width = int32_t(read_le32(b + 18));
        height = int32_t(read_le32(b + 22));
        if (height < 0) height = -height;
    } else {
        return Sides::Unreadable;
    }
    return Sides::Read;
}

// A TGA's sides, when its header names a kind of image the reader takes.
Sides tga_sides(const uint8_t* b, uint64_t size, int64_t& width, int64_t& height) {
    if (size < 18) return Sides::Incomplete;
    const uint32_t mapType = b[1], type = b[2], bits = b[16];
    const uint32_t base = type >= 9 ? type - 8 : type;
    if (mapType > 1 || base < 1 || base > 3 || (base == 1) != (mapType == 1)) return Sides::Unreadable;
    if (bits != 8 && bits != 15 && bits != 16 && bits != 24 && bits != 32) return Sides::Unreadable;
    width = read_le16(b + 12);
    height = read_le16(b + 14);
    return Sides::Read;
}

// A Radiance file's sides: header lines up to an empty line, then "-Y <height> +X <width>"; `at`
// is left after the width. Numbers of more than 12 digits read as 10^12.
Sides radiance_sides(const uint8_t* b, uint64_t size, uint64_t& at, int64_t& width, int64_t& height) {
    at = 0;
    while (at + 1 < size && !(b[at] == '\n' && b[at + 1] == '\n')) ++at;
    if (at + 1 >= size) return Sides::Incomplete;
    at += 2;
    auto number = [&](int64_t& value) {
        value = 0;
        const uint64_t first = at;
        for (; at < size && b[at] >= '0' && b[at] <= '9'; ++at) {
            value = std::min<int64_t>(value * 10 + (b[at] - '0'), 1000000000000);
        }
        return at > first;
    };
    auto literal = [&](const char* word) {
        const uint64_t n = std::strlen(word);
        if (at > size || size - at < n || std::memcmp(b + at, word, n) != 0) return false;
        at += n;
        return true;
    };
    if (!(literal("-Y ") && number(height) && literal(" +X ") && number(width))) {
        return at >= size ? Sides::Incomplete : Sides::Unreadable;
    }
    return at >= size ? Sides::Incomplete : Sides::Read;  // the width may go on past these bytes
}

// One attribute of an EXR header ("name\0type\0" <int32 size> <value>) at `at`, which moves past
// it: Attribute (`value` its first byte), End at the header's end (an empty name), Incomplete where
// the bytes end inside its name, type or size, Oversize for a value the bytes after it cannot hold.
enum class ExrAttribute { Attribute, End, Incomplete, Oversize };
ExrAttribute exr_next_attribute(const uint8_t* b, uint64_t size, uint64_t& at, const char*& name, const char*& type,
                                const uint8_t*& value, int32_t& valueSize) {
    auto word = [&](const char*& text) {  // a NUL-terminated name inside the bytes
        text = reinterpret_cast<const char*>(b + at);
        const void* end = at < size ? std::memchr(b + at, 0, size_t(size - at)) : nullptr;
        if (end == nullptr) return false;
        at = uint64_t(static_cast<const uint8_t*>(end) - b) + 1;
        return true;
    };
    if (!word(name)) return ExrAttribute::Incomplete;
    if (name[0] == '\0') return ExrAttribute::End;
    if (!word(type) || size - at < 4) return ExrAttribute::Incomplete;
    valueSize = int32_t(read_le32(b + at));
    at += 4;
    if (valueSize < 0 || uint64_t(valueSize) > size - at) return ExrAttribute::Oversize;
    value = b + at;
    at += uint64_t(valueSize);
    return ExrAttribute::Attribute;
}

// An EXR's sides from its data window, its "dataWindow" attribute.
Sides exr_sides(const uint8_t* b, uint64_t size, int64_t& width, int64_t& height) {
    uint64_t at = 8;
    const char* name = nullptr;
    const char* type = nullptr;
    const uint8_t* v = nullptr;
    int32_t valueSize = 0;
    if (size < at) return Sides::Incomplete;
    for (;;) {
        const ExrAttribute read = exr_next_attribute(b, size, at, name, type, v, valueSize);
        if (read != ExrAttribute::Attribute) return read == ExrAttribute::End ? Sides::Unreadable : Sides::Incomplete;
        if (std::strcmp(name, "dataWindow") != 0) continue;
        if (std::strcmp(type, "box2i") != 0 || valueSize != 16) return Sides::Unreadable;
        width = int64_t(int32_t(read_le32(v + 8))) - int32_t(read_le32(v)) + 1;
        height = int64_t(int32_t(read_le32(v + 12))) - int32_t(read_le32(v + 4)) + 1;
        return Sides::Read;
    }
}

// ---- PNG (libpng) ----------------------------------------------------------------------------

struct PngSource {
    const uint8_t* bytes;
    uint32_t size;
    uint32_t at;
};

void png_read_memory(png_structp png, png_bytep out, size_t length) {
    PngSource* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (length > source->size - source->at) png_error(png, "Read past the end of the file");
    std::memcpy(out, source->bytes + source->at, length);
    source->at += uint32_t(length);
}

void png_fail(png_structp png, png_const_charp message) {
    std::snprintf(gFailureReason, sizeof gFailureReason, "PNG: %s", message);
    png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

// Reads the header into `info`; with `rgba` set, also decodes every pixel into it as RGBA8
// (16-bit samples keep their high byte, palettes and grey expand, a missing alpha is 255).
// The reason of a failure is left in gFailureReason.
bool png_decode(const uint8_t* bytes, uint32_t size, ImageInfo& info, uint8_t* rgba) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore_warning);
    if (png == nullptr) return refuse("PNG: out of memory");
    png_infop header = png_create_info_struct(png);
    png_bytep* volatile rows = nullptr;
    PngSource source{bytes, size, 0};
    volatile bool ok = false;
    if (header == nullptr) {
        fail("PNG: out of memory");
    } else if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &source, png_read_memory);
        png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
        png_read_info(png, header);
        const uint32_t depth = png_get_bit_depth(png, header);
        const uint32_t color = png_get_color_type(png, header);
        info.width = png_get_image_width(png, header);
        info.height = png_get_image_height(png, header);
        info.sixteenBit = depth == 16;
        const bool alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, header, PNG_INFO_tRNS) != 0;
        info.channels = ((color & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1) + (alpha ? 1 : 0);
        // The rows are deflated: they cannot expand beyond 1032 times the file.
        const uint64_t rowBytes = (uint64_t(info.width) * png_get_channels(png, header) * depth + 7) / 8 + 1;
        if (!sides_allowed(info) || rowBytes * info.height > uint64_t(size) * 1032u) {
            fail("PNG: image too large for its file or for the engine");
        } else if (rgba == nullptr) {
            ok = true;
        } else {
            png_set_expand(png);
            png_set_strip_16(png);
            png_set_gray_to_rgb(png);
            png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
            png_set_interlace_handling(png);
            png_read_update_info(png, header);
            if (png_get_rowbytes(png, header) != size_t(info.width) * 4) {
                fail("PNG: unexpected row layout");
            } else {
                rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * info.height));
                if (rows == nullptr) {
                    fail("PNG: out of memory");
                } else {
                    for (uint32_t y = 0; y < info.height; ++y) rows[y] = rgba + size_t(y) * info.width * 4;
                    png_read_image(png, rows);
                    ok = true;
                }
            }
        }
    }
    std::free(rows);
    png_destroy_read_struct(&png, header != nullptr ? &header : nullptr, nullptr);
    return ok;
}

// ---- JPEG (libjpeg-turbo) --------------------------------------------------------------------

// The decoder's working memory (a progressive file's coefficients above all) stays below this.
constexpr long kMaxJpegDecoderMemory = 512L << 20;
// Scans of one file: about ten in the files encoders write, a few dozen in hand-tuned ones.
constexpr int kMaxJpegScans = 200;
// Each scan of a file of several scans is a pass over every block of its components, however
// few its bytes: an AC scan codes up to 32767 blocks in one end-of-band run of a few bits, and a
// refinement pass costs about 50 ns per block whatever it codes. The passes over blocks of all
// scans together may not exceed a small allowance plus kJpegBlockVisitsPerByte per byte of the
// file, which holds the reading of any file to about two thirds of a second per 100 KB. Every
// component takes at least one bit per block in its first (DC) scan, so a file whose components
// take part in up to 16 scans each passes however flat its image; encoders write 4 to 10, and
// the coefficients of any picture take far more than a bit per block.
constexpr uint64_t kJpegBlockVisitsPerByte = 128;
constexpr uint64_t kJpegBlockVisitsAllowance = 1ull << 20;

struct JpegErrors {
    jpeg_error_mgr base;
    std::jmp_buf exit;
};

// Leaves the reason and returns to jpeg_decode's setjmp.
void jpeg_refuse(j_common_ptr cinfo, const char* reason) {
    std::snprintf(gFailureReason, sizeof gFailureReason, "JPEG: %s", reason);
    std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->exit, 1);
}

void jpeg_fail(j_common_ptr cinfo) {
    char message[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, message);
    jpeg_refuse(cinfo, message);
}

// Warnings are silent, except the data ending before the image does: the bytes running out
// (JWRN_JPEG_EOF) or a marker, such as an end of image, reached inside a scan whose blocks are
// not all coded yet (JWRN_HIT_MARKER). The decoder would make up the rest, so the file is refused.
void jpeg_message(j_common_ptr cinfo, int level) {
    if (level < 0 && (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER)) {
        jpeg_fail(cinfo);
    }
}

// A file of several scans (progressive, or one scan per component) is read whole before its first
// row. The monitor runs before each step of that reading: it refuses a file beyond kMaxJpegScans
// scans or beyond its budget of block visits (each scan counted once, as it starts, with all the
// blocks of its components), and notes the components whose first data (a progressive file's DC
// values) has been seen.
struct JpegProgress {
    jpeg_progress_mgr base;
    uint32_t coded;        // bit c: component c has data
    int countedScan;       // the last scan whose blocks were counted
    uint64_t blockVisits;  // left of the budget
};

void jpeg_monitor(j_common_ptr common) {
    j_decompress_ptr cinfo = reinterpret_cast<j_decompress_ptr>(common);
    if (cinfo->input_scan_number > kMaxJpegScans) jpeg_refuse(common, "too many scans");
    JpegProgress* progress = reinterpret_cast<JpegProgress*>(cinfo->progress);
    if (cinfo->input_scan_number != progress->countedScan && jpeg_has_multiple_scans(cinfo)) {
        progress->countedScan = cinfo->input_scan_number;
        for (int i = 0; i < cinfo->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
            const jpeg_component_info* component = cinfo->cur_comp_info[i];
            if (component == nullptr) continue;
            const uint64_t blocks = uint64_t(component->width_in_blocks) * component->height_in_blocks;
            if (blocks > progress->blockVisits) jpeg_refuse(common, "too many blocks to decode for the file's size");
            progress->blockVisits -= blocks;
        }
    }
    if (cinfo->progressive_mode && (cinfo->Ss != 0 || cinfo->Ah != 0)) return;
    for (int i = 0; i < cinfo->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
        const jpeg_component_info* component = cinfo->cur_comp_info[i];
        if (component != nullptr && component->component_index >= 0 && component->component_index < 32) {
            progress->coded |= 1u << component->component_index;
        }
    }
}

// stb_image's mixing of an inverted CMYK sample with K: x * k / 255, rounded.
uint8_t blinn_8x8(uint32_t x, uint32_t k) {
    const uint32_t t = x * k + 128;
    return uint8_t((t + (t >> 8)) >> 8);
}

// As png_decode: the header into `info`, and with `rgba` every pixel as RGBA8 (alpha 255).
bool jpeg_decode(const uint8_t* bytes, uint32_t size, ImageInfo& info, uint8_t* rgba) {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jpeg_fail;
    errors.base.emit_message = jpeg_message;
    JpegProgress progress{};
    progress.base.progress_monitor = jpeg_monitor;
    progress.blockVisits = kJpegBlockVisitsAllowance + kJpegBlockVisitsPerByte * size;
    uint8_t* volatile cmykRow = nullptr;
    volatile bool ok = false;
    jpeg_create_decompress(&cinfo);
    cinfo.progress = &progress.base;
    if (setjmp(errors.exit) == 0) {
        cinfo.mem->max_memory_to_use = kMaxJpegDecoderMemory;
        jpeg_mem_src(&cinfo, bytes, size);
        jpeg_read_header(&cinfo, TRUE);
        info.width = cinfo.image_width;
        info.height = cinfo.image_height;
        info.channels = cinfo.num_components == 1 ? 1 : 3;
        const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
        if (!sides_allowed(info)) {
            refuse_size("JPEG", info.width, info.height);
        } else if (cinfo.arith_code) {
            // Arithmetic-coded data may end early by design (the decoder supplies zeros after a
            // marker), so a file cut short cannot be told from a whole one.
            fail("JPEG: arithmetic-coded data is not supported");
        } else if (rgba == nullptr) {
            ok = true;
        } else {
            cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
            jpeg_start_decompress(&cinfo);
            // A file of several scans has been read whole: each component must have had data.
            if (jpeg_has_multiple_scans(&cinfo) && progress.coded != (1u << cinfo.num_components) - 1u) {
                jpeg_refuse(reinterpret_cast<j_common_ptr>(&cinfo), "a component has no data");
            }
            if (cmyk) cmykRow = static_cast<uint8_t*>(std::malloc(size_t(info.width) * 4));
            if (cmyk && cmykRow == nullptr) {
                fail("JPEG: out of memory");
            } else {
                while (cinfo.output_scanline < cinfo.output_height) {
                    uint8_t* row = rgba + size_t(cinfo.output_scanline) * info.width * 4;
                    JSAMPROW target = cmyk ? cmykRow : row;
                    jpeg_read_scanlines(&cinfo, &target, 1);
                    if (!cmyk) continue;
                    for (uint32_t x = 0; x < info.width; ++x) {
                        const uint8_t* c = cmykRow + 4 * x;
                        row[4 * x + 0] = blinn_8x8(c[0], c[3]);
                        row[4 * x + 1] = blinn_8x8(c[1], c[3]);
                        row[4 * x + 2] = blinn_8x8(c[2], c[3]);
                        row[4 * x + 3] = 0xFF;
                    }
                }
                jpeg_finish_decompress(&cinfo);
                ok = true;
            }
        }
    }
    std::free(cmykRow);
    jpeg_destroy_decompress(&cinfo);
    return ok;
}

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

// Converts `count` texels of `channels` floats at `from` (3 or 4) into RGBA16F texels at `to`,
// the colours x 2^-k with k = environment_scale_exponent(largest_colour), which out.scaleExponent
// records; alpha as it is (1 from three channels). A value not finite or below zero stays so in
// its half (a negative one may become -infinity), for repair_environment_halves. Separate buffers
// are converted on several threads. In place (`to` aliasing `from`, 4 channels: every half texel
// lies at or before its float texel) on one thread: a thread's halves would overwrite the floats
// of texels another thread has yet to read.
void floats_to_scaled_halves(const float* from, uint32_t channels, uint64_t count, uint16_t* to, TextureAsset& out) {
    out.scaleExponent = environment_scale_exponent(largest_colour(from, channels, count));
    const float scale = std::ldexp(1.0f, -int(out.scaleExponent));
    if (channels == 3) {
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < int64_t(count); ++i) {
            const float* p = from + i * 3;
            uint16_t* t = to + i * 4;
            t[0] = float_to_half(p[0] * scale);
            t[1] = float_to_half(p[1] * scale);
            t[2] = float_to_half(p[2] * scale);
            t[3] = 0x3C00;  // 1.0
        }
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const float p[4] = {from[i * 4], from[i * 4 + 1], from[i * 4 + 2], from[i * 4 + 3]};
        for (uint32_t c = 0; c < 4; ++c) to[i * 4 + c] = float_to_half(c == 3 ? p[3] : p[c] * scale);
    }
}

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

// The result of decode_image for a size its header states and the engine refuses.
int size_refused(EFileType kind) {
    return kind == EFileType::Dds || kind == EFileType::Exr ? int(EAssetResult::InvalidData) : kStbDecodeFailed;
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

bool image_header_size_allowed(EFileType kind, const uint8_t* bytes, uint64_t size) {
    if (bytes == nullptr) return true;
    if (kind == EFileType::Dds) {
        DdsLayout layout;
        if (read_dds_header(bytes, size, layout) != EDdsHeader::SizeRefused) return true;
        std::snprintf(gFailureReason, sizeof gFailureReason,
                      "DDS: image of %u x %u texels, %u layers, %u mips, beyond what the engine takes", layout.width,
                      layout.height, layout.layers, layout.mips);
        return false;
    }
    int64_t width = 0, height = 0;
    Sides sides = Sides::Unreadable;
    const char* format = "";
    if (kind == EFileType::Exr) {
        format = "EXR";
        sides = exr_sides(bytes, size, width, height);
    } else {
        // As decode_image chooses: by signature, or TGA's when the file claims to be one (never
        // when it claims to be an HDR).
        const uint32_t head = uint32_t(std::min<uint64_t>(size, 0xFFFFFFFFu));
        uint64_t at = 0;
        switch (codec_of(kind == EFileType::Hdr ? EFileType::Unknown : kind, bytes, head)) {
            case Codec::Png: format = "PNG", sides = png_sides(bytes, size, width, height); break;
            case Codec::Jpeg: format = "JPEG", sides = jpeg_sides(bytes, size, width, height); break;
            case Codec::Bmp: format = "BMP", sides = bmp_sides(bytes, size, width, height); break;
            case Codec::Tga: format = "TGA", sides = tga_sides(bytes, size, width, height); break;
            case Codec::Radiance: format = "Radiance", sides = radiance_sides(bytes, size, at, width, height); break;
            case Codec::None: break;
        }
    }
    return sides != Sides::Read || sides_allowed(width, height) ? true : refuse_size(format, width, height);
}

bool image_file_size_allowed(const char* path, EFileType kind) {
    uint8_t* head = static_cast<uint8_t*>(std::malloc(kImageHeaderBytes));
    if (head == nullptr) return true;
    uint32_t read = 0;
    const bool allowed = read_file_start(path, head, kImageHeaderBytes, &read) != EFileResult::Success ||
                         image_header_size_allowed(kind, head, read);
    std::free(head);
    return allowed;
}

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

uint32_t environment_scale_exponent(float largest) {
    if (!(largest > kEnvironmentHalfMax)) return 0;
    int exponent = 0;
    std::frexp(largest, &exponent);
    return uint32_t(exponent - 14);
}

int decode_environment_image(EFileType kind, const uint8_t* bytes, uint32_t size, TextureAsset& out,
                             Allocator& allocator, uint64_t* repairedTexels) {
    if (repairedTexels != nullptr) *repairedTexels = 0;
    int result = 0;
    if (kind == EFileType::Hdr && bytes != nullptr && size > 0 && size <= 0x7FFFFFFFu) {
        gFailureReason[0] = '\0';
        if (!image_header_size_allowed(kind, bytes, size)) return size_refused(kind);
        result = decode_hdr(codec_of(kind, bytes, size), bytes, size, /* halves= */ true, out, allocator);
    } else {
        result = decode_image(kind, bytes, size, /* srgb= */ true, out, allocator);
        if (result == 0 && out.format == ETextureFormat::RGBA32_Float) {
            // Floats to halves in place, then the texels move into a block of their new size.
            const uint64_t values = uint64_t(out.texels.size()) / 4;
            floats_to_scaled_halves(reinterpret_cast<const float*>(out.texels.data()), 4, values / 4,
                                    reinterpret_cast<uint16_t*>(out.texels.data()), out);
            out.texels.resize(uint32_t(values * 2));
            out.texels.reserve(out.texels.size());
            out.format = ETextureFormat::RGBA16_Float;
        }
    }
    // Every image decoded to halves passes here (Radiance, EXR and DDS data, and 8- or 16-bit data
    // read as floats); an RGBA8 image holds no value to repair.
    if (result == 0 && out.format == ETextureFormat::RGBA16_Float) {
        const uint64_t repaired =
            repair_environment_halves(reinterpret_cast<uint16_t*>(out.texels.data()), out.texels.size() / 8);
        if (repairedTexels != nullptr) *repairedTexels = repaired;
    }
    return result;
}

// ---- OpenEXR (OpenEXRCore, Imf) ---------------------------------------------------------------

namespace {

// The library's working memory for one chunk may exceed the decoded image's size up to this (a
// small image of many channels).
constexpr uint64_t kMaxExrChunkFloor = 64ull << 20;

struct ExrContext {
    exr_context_t handle = nullptr;
    ExrContext() = default;
    ~ExrContext() {
        if (handle != nullptr) exr_finish(&handle);
    }
    ExrContext(const ExrContext&) = delete;
    ExrContext& operator=(const ExrContext&) = delete;
};

// The file in memory as the library reads it, and the library's last error text (decoding runs
// on several threads, each of which may report).
struct ExrSource {
    ExrSource(const uint8_t* b, uint64_t n) : bytes(b), size(n) {}
    const uint8_t* bytes;
    uint64_t size;
    std::mutex lock;
    char error[256] = "";
};

int64_t exr_read_memory(exr_const_context_t, void* user, void* buffer, uint64_t length, uint64_t offset,
                        exr_stream_error_func_ptr_t) {
    const ExrSource& source = *static_cast<const ExrSource*>(user);
    if (offset >= source.size) return 0;
    const uint64_t n = std::min(length, source.size - offset);
    std::memcpy(buffer, source.bytes + offset, size_t(n));
    return int64_t(n);
}

int64_t exr_memory_size(exr_const_context_t, void* user) {
    return int64_t(std::min<uint64_t>(static_cast<const ExrSource*>(user)->size, INT64_MAX));
}

void exr_keep_error(exr_const_context_t context, exr_result_t code, const char* message) {
    void* user = nullptr;
    if (exr_get_user_data(context, &user) != EXR_ERR_SUCCESS || user == nullptr) return;
    ExrSource& source = *static_cast<ExrSource*>(user);
    std::lock_guard<std::mutex> hold(source.lock);
    std::snprintf(source.error, sizeof source.error, "%s",
                  message != nullptr ? message : exr_get_default_error_message(code));
}

void report_exr_error(ExrSource& source, const char* fallback) {
    std::lock_guard<std::mutex> hold(source.lock);
    QEL_LOG_ERROR("ImageLoader", "Failed to parse EXR header: %s", source.error[0] != '\0' ? source.error : fallback);
}

// What one decode needs to place a chunk's texels.
struct ExrImage {
    exr_attr_box2i_t window;
    uint32_t width;
    uint32_t height;
    uint32_t elementBytes;  // 2 (half) or 4 (float)
    bool tiled;
    bool alpha;
    int32_t chunkLines;                     // scanline files
    int32_t tileWidth, tileHeight, tilesX;  // tiled files (level 0)
    uint32_t chunks;
};

// The slot of a channel name in an RGBA texel, -1 for a channel the texture does not keep.
int rgba_slot(const char* name) {
    if (name == nullptr || name[0] == '\0' || name[1] != '\0') return -1;
    switch (name[0]) {
        case 'R': return 0;
        case 'G': return 1;
        case 'B': return 2;
        case 'A': return 3;
        default: return -1;
    }
}

// Chunk `i` of the image (level 0), in row order.
exr_result_t exr_chunk(exr_const_context_t context, const ExrImage& image, uint32_t i, exr_chunk_info_t& chunk) {
    if (!image.tiled) {
        return exr_read_scanline_chunk_info(context, 0, image.window.min.y + int32_t(i) * image.chunkLines, &chunk);
    }
    const int32_t tileX = int32_t(i % uint32_t(image.tilesX)), tileY = int32_t(i / uint32_t(image.tilesX));
    return exr_read_tile_chunk_info(context, 0, tileX, tileY, 0, 0, &chunk);
}

// Decodes one chunk into its place among the texels; false when the chunk lies outside the data
// window or the library refuses it. `decoder` is initialised by the first chunk of its thread.
bool exr_decode_chunk(exr_const_context_t context, const ExrImage& image, uint32_t i, exr_decode_pipeline_t& decoder,
                      bool& started, uint8_t* texels) {
    exr_chunk_info_t chunk;
    if (exr_chunk(context, image, i, chunk) != EXR_ERR_SUCCESS) return false;
    // A tile's start is its index in tiles, a scanline chunk's its first texel.
    const int64_t x0 =
        image.tiled ? int64_t(chunk.start_x) * image.tileWidth : int64_t(chunk.start_x) - image.window.min.x;
    const int64_t y0 =
        image.tiled ? int64_t(chunk.start_y) * image.tileHeight : int64_t(chunk.start_y) - image.window.min.y;
    if (x0 < 0 || y0 < 0 || chunk.width <= 0 || chunk.height <= 0 || x0 + chunk.width > int64_t(image.width) ||
        y0 + chunk.height > int64_t(image.height)) {
        return false;
    }
    const exr_result_t begun = started ? exr_decoding_update(context, 0, &chunk, &decoder)
                                       : exr_decoding_initialize(context, 0, &chunk, &decoder);
    if (begun != EXR_ERR_SUCCESS) return false;
    started = true;
    const size_t texelBytes = 4u * image.elementBytes;
    uint8_t* origin = texels + (size_t(y0) * image.width + size_t(x0)) * texelBytes;
    for (int16_t c = 0; c < decoder.channel_count; ++c) {
        exr_coding_channel_info_t& channel = decoder.channels[c];
        const int slot = rgba_slot(channel.channel_name);
        channel.decode_to_ptr = nullptr;
        if (slot < 0) continue;
        if (channel.width != chunk.width || channel.height != chunk.height ||
            uint32_t(channel.bytes_per_element) != image.elementBytes) {
            return false;
        }
        channel.decode_to_ptr = origin + size_t(slot) * image.elementBytes;
        channel.user_pixel_stride = int32_t(texelBytes);
        channel.user_line_stride = int32_t(texelBytes * image.width);
        channel.user_bytes_per_element = int16_t(image.elementBytes);
        channel.user_data_type = channel.data_type;
    }
    if (exr_decoding_choose_default_routines(context, 0, &decoder) != EXR_ERR_SUCCESS ||
        exr_decoding_run(context, 0, &decoder) != EXR_ERR_SUCCESS) {
        return false;
    }
    if (!image.alpha) {
        for (int32_t y = 0; y < chunk.height; ++y) {
            uint8_t* row = origin + size_t(y) * image.width * texelBytes + 3u * image.elementBytes;
            for (int32_t x = 0; x < chunk.width; ++x) {
                if (image.elementBytes == 2) {
                    const uint16_t one = 0x3C00;
                    std::memcpy(row + size_t(x) * texelBytes, &one, 2);
                } else {
                    const float one = 1.0f;
                    std::memcpy(row + size_t(x) * texelBytes, &one, 4);
                }
            }
        }
    }
    return true;
}

// The threads a decode may use over `units` pieces of work, each holding a buffer of `chunkBytes`:
// no more than those buffers fit in the decoded image's size.
int exr_threads(const ExrImage& image, uint64_t chunkBytes, uint64_t units) {
    const uint64_t imageBytes = uint64_t(image.width) * image.height * 4u * image.elementBytes;
    const uint64_t byMemory = std::max<uint64_t>(1, imageBytes / std::max<uint64_t>(chunkBytes, 1));
    return int(std::min<uint64_t>({uint64_t(omp_get_max_threads()), units, byMemory}));
}

// Decodes a checked file through the core: chunks in parallel, each thread with a decoder of its
// own, straight into the texels.
bool exr_decode_core(exr_const_context_t context, const ExrImage& image, uint64_t chunkBytes, uint8_t* texels) {
    std::atomic<bool> failed{false};
#pragma omp parallel num_threads(exr_threads(image, chunkBytes, image.chunks))
    {
        exr_decode_pipeline_t decoder = EXR_DECODE_PIPELINE_INITIALIZER;
        bool started = false;
#pragma omp for schedule(dynamic, 1)
        for (int64_t i = 0; i < int64_t(image.chunks); ++i) {
            if (failed.load(std::memory_order_relaxed)) continue;
            if (!exr_decode_chunk(context, image, uint32_t(i), decoder, started, texels)) {
                failed.store(true, std::memory_order_relaxed);
            }
        }
        exr_decoding_destroy(context, &decoder);
    }
    return !failed.load();
}

// The kinds of data the C core decodes wrongly or not at all, read through the library's C++
// reader instead: B44 and B44A (the core misreads a chunk of float channels stored as is, and
// refuses a tile short in both directions) and DWAA and DWAB (the core has no decompressor).
bool read_through_imf(exr_compression_t compression) {
    return compression == EXR_COMPRESSION_B44 || compression == EXR_COMPRESSION_B44A ||
           compression == EXR_COMPRESSION_DWAA || compression == EXR_COMPRESSION_DWAB;
}

// The file in memory as the C++ reader reads it: a read past its end throws, as one past the end
// of a file does.
class ExrMemoryStream final : public Imf::IStream {
public:
    ExrMemoryStream(const uint8_t* bytes, uint64_t size) : Imf::IStream("<memory>"), bytes_(bytes), size_(size) {}
    bool read(char c[], int n) override {
        if (n < 0 || uint64_t(n) > size_ - at_) throw Iex::InputExc("Unexpected end of file.");
        std::memcpy(c, bytes_ + at_, size_t(n));
        at_ += uint64_t(n);
        return at_ < size_;
    }
    uint64_t tellg() override { return at_; }
    void seekg(uint64_t pos) override { at_ = std::min(pos, size_); }

private:
    const uint8_t* bytes_;
    uint64_t size_;
    uint64_t at_ = 0;
};

// Decodes a checked file through the C++ reader straight into the texels: bands of whole chunk
// rows on the OpenMP threads, each with a reader of its own over the same bytes (the library's
// own threads stay unused). False, with the reason in `source`, when the library refuses it.
bool exr_decode_imf(const uint8_t* bytes, uint64_t size, const ExrImage& image, uint64_t chunkBytes,
                    uint8_t* texels, ExrSource& source) {
    const int64_t step = image.tiled ? image.tileHeight : image.chunkLines;
    const int64_t chunkRows = (int64_t(image.height) + step - 1) / step;
    const int bands = exr_threads(image, chunkBytes, uint64_t(chunkRows));
    const Imf::PixelType type = image.elementBytes == 2 ? Imf::HALF : Imf::FLOAT;
    const size_t texelBytes = 4u * image.elementBytes;
    const Imath::Box2i window({image.window.min.x, image.window.min.y}, {image.window.max.x, image.window.max.y});
    std::atomic<bool> failed{false};
#pragma omp parallel for num_threads(bands) schedule(static, 1)
    for (int band = 0; band < bands; ++band) {
        const int64_t first = chunkRows * band / bands * step;
        const int64_t end = std::min<int64_t>(image.height, chunkRows * (band + 1) / bands * step);
        try {
            ExrMemoryStream stream(bytes, size);
            Imf::InputFile file(stream, 0);
            if (file.header().dataWindow() != window) throw Iex::InputExc("the data window differs");
            Imf::FrameBuffer frame;
            for (int slot = 0; slot < 4; ++slot) {
                const char name[2] = {"RGBA"[slot], '\0'};
                frame.insert(name, Imf::Slice::Make(type, texels + size_t(slot) * image.elementBytes, window,
                                                    texelBytes, texelBytes * image.width, 1, 1, slot == 3 ? 1.0 : 0.0));
            }
            file.setFrameBuffer(frame);
            file.readPixels(int(image.window.min.y + first), int(image.window.min.y + end - 1));
        } catch (const std::exception& e) {
            failed.store(true, std::memory_order_relaxed);
            std::lock_guard<std::mutex> hold(source.lock);
            std::snprintf(source.error, sizeof source.error, "%s", e.what());
        } catch (...) {
            failed.store(true, std::memory_order_relaxed);
        }
    }
    return !failed.load();
}

// Walks the attributes of a single-part header ("name\0type\0" <int32 size> <value>, up to an
// empty name) and checks each value's size against the bytes the file holds after it: both
// libraries allocate an attribute's value at its stated size before they read it, and the C++
// reader fills a string of that size from a file of a few hundred bytes. False, with the reason
// logged, for a size the file cannot hold or a header that ends before its last attribute does.
bool exr_attributes_inside(const uint8_t* bytes, uint64_t size) {
    uint64_t at = 8;
    const char* name = nullptr;
    const char* type = nullptr;
    const uint8_t* value = nullptr;
    int32_t valueSize = 0;
    ExrAttribute read;
    do {
        read = exr_next_attribute(bytes, size, at, name, type, value, valueSize);
    } while (read == ExrAttribute::Attribute);
    if (read == ExrAttribute::End) return true;
    if (read == ExrAttribute::Oversize) {
        QEL_LOG_ERROR("ImageLoader",
                      "Failed to parse EXR header: attribute \"%.64s\" of type \"%.32s\" claims %lld bytes, and the "
                      "file holds %llu after it",
                      name, type, static_cast<long long>(valueSize), static_cast<unsigned long long>(size - at));
    } else {
        QEL_LOG_ERROR("ImageLoader", "Failed to parse EXR header: the file ends inside its header");
    }
    return false;
}

}  // namespace

int load_exr(const uint8_t* bytes, uint64_t size, TextureAsset& out) {
    const int invalid = int(EAssetResult::InvalidData);
    if (bytes == nullptr || size <= 7) return invalid;
    uint32_t magic;
    std::memcpy(&magic, bytes, 4);
    if (magic != 20000630u || bytes[4] != 2) return invalid;
    // Deep (non-image) and multi-part files leave no single image to convert.
    if ((bytes[5] & (0x8 | 0x10)) != 0) {
        QEL_LOG_WARNING("ImageLoader", "EXR image is deep or multi-part, which is not supported.");
        return invalid;
    }
    if (!exr_attributes_inside(bytes, size)) return invalid;

    ExrSource source(bytes, size);
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.error_handler_fn = exr_keep_error;
    init.user_data = &source;
    init.read_fn = exr_read_memory;
    init.size_fn = exr_memory_size;
    init.max_image_width = init.max_image_height = int(kMaxImageSide);
    init.max_tile_width = init.max_tile_height = int(kMaxImageSide);
    ExrContext context;
    if (exr_start_read(&context.handle, "<memory>", &init) != EXR_ERR_SUCCESS) {
        report_exr_error(source, "unreadable header");
        return invalid;
    }
    int parts = 0;
    exr_storage_t storage = EXR_STORAGE_LAST_TYPE;
    if (exr_get_count(context.handle, &parts) != EXR_ERR_SUCCESS || parts != 1 ||
        exr_get_storage(context.handle, 0, &storage) != EXR_ERR_SUCCESS ||
        (storage != EXR_STORAGE_SCANLINE && storage != EXR_STORAGE_TILED)) {
        QEL_LOG_WARNING("ImageLoader", "EXR image is deep or multi-part, which is not supported.");
        return invalid;
    }

    // Channels named exactly R, G, B and A, full resolution and of one type.
    const exr_attr_chlist_t* list = nullptr;
    if (exr_get_channels(context.handle, 0, &list) != EXR_ERR_SUCCESS || list == nullptr) {
        report_exr_error(source, "no channel list");
        return invalid;
    }
    const exr_attr_chlist_entry_t* rgba[4] = {};
    for (int c = 0; c < list->num_channels; ++c) {
        const int slot = rgba_slot(list->entries[c].name.str);
        if (slot >= 0) rgba[slot] = &list->entries[c];
    }
    if (rgba[0] == nullptr || rgba[1] == nullptr || rgba[2] == nullptr) {
        QEL_LOG_WARNING("ImageLoader", "EXR image is missing one of the required R, G, B channels.");
        return invalid;
    }
    const exr_pixel_type_t pixelType = rgba[0]->pixel_type;
    for (const exr_attr_chlist_entry_t* channel : rgba) {
        if (channel != nullptr && channel->pixel_type != pixelType) {
            QEL_LOG_WARNING("ImageLoader", "EXR image channels are of different types.");
            return invalid;
        }
    }
    if (pixelType != EXR_PIXEL_HALF && pixelType != EXR_PIXEL_FLOAT) {
        QEL_LOG_WARNING("ImageLoader", "EXR image channels are of unsupported type. %u", unsigned(pixelType));
        return invalid;
    }
    for (const exr_attr_chlist_entry_t* channel : rgba) {
        if (channel != nullptr && (channel->x_sampling != 1 || channel->y_sampling != 1)) {
            QEL_LOG_WARNING("ImageLoader", "EXR image channels are subsampled, which is not supported.");
            return invalid;
        }
    }

    // Sizes, each chunk's place and the library's working memory, all checked before any pixel
    // memory is allocated.
    ExrImage image{};
    image.elementBytes = pixelType == EXR_PIXEL_HALF ? 2 : 4;
    image.alpha = rgba[3] != nullptr;
    image.tiled = storage == EXR_STORAGE_TILED;
    if (exr_get_data_window(context.handle, 0, &image.window) != EXR_ERR_SUCCESS) {
        report_exr_error(source, "no data window");
        return invalid;
    }
    const int64_t width = int64_t(image.window.max.x) - image.window.min.x + 1;
    const int64_t height = int64_t(image.window.max.y) - image.window.min.y + 1;
    if (width < 1 || height < 1 || width > int64_t(kMaxImageSide) || height > int64_t(kMaxImageSide)) {
        QEL_LOG_ERROR("ImageLoader", "Failed to parse EXR header: a data window of %lld x %lld texels",
                      static_cast<long long>(width), static_cast<long long>(height));
        return invalid;
    }
    image.width = uint32_t(width);
    image.height = uint32_t(height);
    uint64_t chunks = 0;
    if (image.tiled) {
        int32_t levelWidth = 0, levelHeight = 0;
        if (exr_get_tile_sizes(context.handle, 0, 0, 0, &image.tileWidth, &image.tileHeight) != EXR_ERR_SUCCESS ||
            exr_get_level_sizes(context.handle, 0, 0, 0, &levelWidth, &levelHeight) != EXR_ERR_SUCCESS ||
            image.tileWidth < 1 || image.tileHeight < 1 || levelWidth != width || levelHeight != height) {
            report_exr_error(source, "bad tile description");
            return invalid;
        }
        image.tilesX = int32_t((width + image.tileWidth - 1) / image.tileWidth);
        chunks = uint64_t(image.tilesX) * uint64_t((height + image.tileHeight - 1) / image.tileHeight);
    } else {
        if (exr_get_scanlines_per_chunk(context.handle, 0, &image.chunkLines) != EXR_ERR_SUCCESS ||
            image.chunkLines < 1) {
            report_exr_error(source, "bad compression");
            return invalid;
        }
        chunks = uint64_t((height + image.chunkLines - 1) / image.chunkLines);
    }
    // The table of chunk offsets is part of the file; the largest chunk, unpacked, is what the
    // library holds per decoding thread.
    int32_t tableEntries = 0;
    uint64_t chunkBytes = 0;
    const uint64_t imageBytes = uint64_t(width) * uint64_t(height) * 4u * image.elementBytes;
    if (exr_get_chunk_count(context.handle, 0, &tableEntries) != EXR_ERR_SUCCESS || tableEntries < 1 ||
        uint64_t(tableEntries) < chunks || uint64_t(tableEntries) > size / 8 ||
        exr_get_chunk_unpacked_size(context.handle, 0, &chunkBytes) != EXR_ERR_SUCCESS ||
        chunkBytes > std::max(imageBytes, kMaxExrChunkFloor)) {
        QEL_LOG_ERROR("ImageLoader", "Failed to parse EXR header: chunks too large or too many for the file");
        return invalid;
    }
    // Every chunk of the image lies inside the file; an uncompressed one holds all its lines (the
    // library would fill the rest of its buffer with whatever memory held).
    image.chunks = uint32_t(chunks);
    for (uint32_t i = 0; i < image.chunks; ++i) {
        exr_chunk_info_t chunk;
        if (exr_chunk(context.handle, image, i, chunk) != EXR_ERR_SUCCESS) {
            report_exr_error(source, "unreadable chunk");
            return invalid;
        }
        if (chunk.packed_size > size || chunk.data_offset > size - chunk.packed_size ||
            (chunk.compression == EXR_COMPRESSION_NONE && chunk.packed_size != chunk.unpacked_size)) {
            QEL_LOG_ERROR("ImageLoader", "Failed to parse EXR header: chunk %u holds %llu bytes of %llu", i,
                          static_cast<unsigned long long>(chunk.packed_size),
                          static_cast<unsigned long long>(chunk.unpacked_size));
            return invalid;
        }
    }
    if (!size_texels(out, image.width, image.height, 4u * image.elementBytes)) {
        QEL_LOG_ERROR("ImageLoader", "Failed to parse EXR header: image too large for the engine");
        out.texels.clear();
        return invalid;
    }

    // Through the C++ reader for the data the core misreads or refuses, else through the core.
    exr_compression_t compression = EXR_COMPRESSION_NONE;
    const bool throughImf =
        exr_get_compression(context.handle, 0, &compression) == EXR_ERR_SUCCESS && read_through_imf(compression);
    const bool decoded = throughImf ? exr_decode_imf(bytes, size, image, chunkBytes, out.texels.data(), source)
                                    : exr_decode_core(context.handle, image, chunkBytes, out.texels.data());
    if (!decoded) {
        report_exr_error(source, "corrupt image data");
        out.texels.clear();
        return invalid;
    }
    describe_2d(out, image.width, image.height,
                pixelType == EXR_PIXEL_HALF ? ETextureFormat::RGBA16_Float : ETextureFormat::RGBA32_Float);
    return 0;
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
