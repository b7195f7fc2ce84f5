// The sizes image headers state, read from the first bytes of a file before the rest of it:
// one probe a format (PNG, JPEG, BMP, TGA, Radiance, EXR; DDS through its reader), refusing a side
// the engine does not take before anything is allocated for the pixels.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "asset_system/db/image_codecs.h"
#include "asset_system/db/image_codecs_internal.h"
#include "core/file.h"

namespace qel {

using namespace image_codecs_internal;

namespace image_codecs_internal {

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

static uint32_t read_be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
static uint32_t read_be32(const uint8_t* p) { return read_be16(p) << 16 | read_be16(p + 2); }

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

}  // namespace image_codecs_internal

bool image_header_size_allowed(EFileType kind, const uint8_t* bytes, uint64_t size) {
    if (bytes == nullptr) return true;
    if (kind == EFileType::Dds) {
        DdsLayout layout;
        if (read_dds_header(bytes, size, layout) != EDdsHeader::SizeRefused) return true;
        set_failure_reason("DDS: image of %u x %u texels, %u layers, %u mips, beyond what the engine takes", layout.width,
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

}  // namespace qel
