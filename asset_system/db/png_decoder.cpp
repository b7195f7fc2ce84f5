// The PNG decoder (libpng), reading from memory: the header first, checked as sides_allowed says,
// then every pixel as RGBA8; libpng's errors come back through longjmp as the failure reason.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <png.h>

#include "asset_system/db/image_codecs.h"
#include "asset_system/db/image_codecs_internal.h"

namespace qel {

using namespace image_codecs_internal;

namespace {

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
    set_failure_reason("PNG: %s", message);
    png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

}  // namespace

namespace image_codecs_internal {

// Reads the header into `info`; with `rgba` set, also decodes every pixel into it as RGBA8
// (16-bit samples keep their high byte, palettes and grey expand, a missing alpha is 255).
// The reason of a failure is left for image_failure_reason.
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

}  // namespace image_codecs_internal
}  // namespace qel
