// The image writers (BMP, TGA, Radiance HDR, JPEG, PNG) over stb_image_write, the one file that
// compiles it; each opens its file, writes it through stb_image_write's callbacks and reports a
// failed open, write or close as false.
#include <cstdio>

#include "asset_system/db/image_codecs.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace qel {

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

