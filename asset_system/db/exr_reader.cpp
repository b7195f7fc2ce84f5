// The OpenEXR reader (load_exr, image_codecs.h): single-part scanline and tiled files through the
// library's C core (OpenEXRCore), and the data the core misreads or cannot decode (B44, B44A,
// DWAA, DWAB) through its C++ library (Imf), after the same checks of the header, the chunk table
// and the library's working memory; chunks decode on the OpenMP threads.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <Iex.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <openexr.h>

#include "asset_system/db/image_codecs.h"
#include "asset_system/db/image_codecs_internal.h"
#include "core/log.h"

namespace qel {

using namespace image_codecs_internal;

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

}  // namespace qel
