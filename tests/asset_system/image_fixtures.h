// Image files written by the tests: OpenEXR through the library's own writers (the C core's:
// scanline or tiled, any lossless compression, mip levels; the C++ library's: the lossy kinds,
// and reading back what its reader makes of them), JPEG through libjpeg (baseline, progressive, arithmetic
// or a scan script of our own), the scans of a JPEG file, and raw EXR bytes written field by
// field for the files no writer makes.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfStdIO.h>
#include <ImfTiledOutputFile.h>
#include <openexr.h>

#include <sstream>

#include "core/half.h"

namespace qel::test {

using Bytes = std::vector<uint8_t>;

// ---- OpenEXR ---------------------------------------------------------------------------------

struct ExrFixture {
    int width = 2;
    int height = 2;
    std::vector<std::string> names;
    std::vector<exr_pixel_type_t> types;  // per name
    exr_compression_t compression = EXR_COMPRESSION_ZIP;
    bool tiled = false;
    int tileWidth = 0;
    int tileHeight = 0;
    exr_tile_level_mode_t levels = EXR_TILE_ONE_LEVEL;
    int originX = 0;  // the data window's corner
    int originY = 0;
    exr_lineorder_t lineOrder = EXR_LINEORDER_INCREASING_Y;
};

// The value a fixture stores in channel `c` (its index among the names) at texel (x, y) of
// level `level` whose rows are `width` long.
inline float exr_fixture_value(int c, int x, int y, int width, int level = 0) {
    return float(c + 1) + float(y * width + x) / 100.0f + float(level) * 10.0f;
}

inline int64_t exr_fixture_write(exr_const_context_t, void* user, const void* buffer, uint64_t size, uint64_t offset,
                                 exr_stream_error_func_ptr_t) {
    Bytes& out = *static_cast<Bytes*>(user);
    if (out.size() < offset + size) out.resize(size_t(offset + size));
    std::memcpy(out.data() + offset, buffer, size_t(size));
    return int64_t(size);
}

inline void exr_fixture_quiet(exr_const_context_t, exr_result_t, const char*) {}

// The file, or no bytes when the library refuses to write it.
inline Bytes write_exr(const ExrFixture& f) {
    Bytes out;
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.user_data = &out;
    init.write_fn = exr_fixture_write;
    init.error_handler_fn = exr_fixture_quiet;
    exr_context_t ctx = nullptr;
    if (exr_start_write(&ctx, "fixture.exr", EXR_WRITE_FILE_DIRECTLY, &init) != EXR_ERR_SUCCESS) return {};
    bool ok = true;
    auto check = [&](exr_result_t r) { ok = ok && r == EXR_ERR_SUCCESS; };
    int part = 0;
    check(exr_add_part(ctx, "", f.tiled ? EXR_STORAGE_TILED : EXR_STORAGE_SCANLINE, &part));
    check(exr_initialize_required_attr_simple(ctx, part, f.width, f.height, f.compression));
    const exr_attr_box2i_t window = {{f.originX, f.originY}, {f.originX + f.width - 1, f.originY + f.height - 1}};
    check(exr_set_data_window(ctx, part, &window));
    check(exr_set_lineorder(ctx, part, f.lineOrder));
    if (f.tiled) {
        check(exr_set_tile_descriptor(ctx, part, uint32_t(f.tileWidth), uint32_t(f.tileHeight), f.levels,
                                      EXR_TILE_ROUND_DOWN));
    }
    for (size_t c = 0; c < f.names.size(); ++c) {
        check(exr_add_channel(ctx, part, f.names[c].c_str(), f.types[c], EXR_PERCEPTUALLY_LOGARITHMIC, 1, 1));
    }
    check(exr_write_header(ctx));

    int32_t levelsX = 1, levelsY = 1;
    if (ok && f.tiled) check(exr_get_tile_levels(ctx, part, &levelsX, &levelsY));
    exr_encode_pipeline_t encoder = EXR_ENCODE_PIPELINE_INITIALIZER;
    bool started = false;
    // Every level of the file (mip levels: x and y alike; rip levels, each pair, the library of
    // Debian 12 does not write).
    for (int levelIndex = 0; ok && levelIndex < levelsX * levelsY; ++levelIndex) {
        const int levelX = levelIndex % levelsX, levelY = levelIndex / levelsX;
        if (f.levels != EXR_TILE_RIPMAP_LEVELS && levelX != levelY) continue;
        const int level = levelX + levelY;
        int32_t lw = f.width, lh = f.height, tw = f.width, th = 1;
        if (f.tiled) {
            check(exr_get_level_sizes(ctx, part, levelX, levelY, &lw, &lh));
            check(exr_get_tile_sizes(ctx, part, levelX, levelY, &tw, &th));
        } else {
            check(exr_get_scanlines_per_chunk(ctx, part, &th));
        }
        if (!ok) break;
        // One plane per channel in the file's type.
        std::vector<Bytes> planes(f.names.size());
        for (size_t c = 0; c < f.names.size(); ++c) {
            const size_t bytes = f.types[c] == EXR_PIXEL_HALF ? 2 : 4;
            planes[c].resize(size_t(lw) * size_t(lh) * bytes);
            for (int y = 0; y < lh; ++y) {
                for (int x = 0; x < lw; ++x) {
                    const float v = exr_fixture_value(int(c), x, y, lw, level);
                    uint8_t* at = planes[c].data() + (size_t(y) * size_t(lw) + size_t(x)) * bytes;
                    if (f.types[c] == EXR_PIXEL_HALF) {
                        const uint16_t h = float_to_half(v);
                        std::memcpy(at, &h, 2);
                    } else if (f.types[c] == EXR_PIXEL_FLOAT) {
                        std::memcpy(at, &v, 4);
                    } else {
                        const uint32_t u = uint32_t(v * 100.0f);
                        std::memcpy(at, &u, 4);
                    }
                }
            }
        }
        const int tilesX = (lw + tw - 1) / tw, tilesY = (lh + th - 1) / th;
        for (int ty = 0; ok && ty < tilesY; ++ty) {
            for (int tx = 0; ok && tx < (f.tiled ? tilesX : 1); ++tx) {
                exr_chunk_info_t chunk;
                if (f.tiled) {
                    check(exr_write_tile_chunk_info(ctx, part, tx, ty, levelX, levelY, &chunk));
                } else {
                    check(exr_write_scanline_chunk_info(ctx, part, window.min.y + ty * th, &chunk));
                }
                if (!ok) break;
                check(started ? exr_encoding_update(ctx, part, &chunk, &encoder)
                              : exr_encoding_initialize(ctx, part, &chunk, &encoder));
                started = true;
                if (!ok) break;
                const int x0 = f.tiled ? tx * tw : 0, y0 = f.tiled ? ty * th : chunk.start_y - window.min.y;
                for (int c = 0; c < encoder.channel_count; ++c) {
                    exr_coding_channel_info_t& channel = encoder.channels[c];
                    size_t index = 0;
                    while (f.names[index] != channel.channel_name) ++index;
                    const int bytes = channel.bytes_per_element;
                    const size_t at = (size_t(y0) * size_t(lw) + size_t(x0)) * size_t(bytes);
                    channel.encode_from_ptr = planes[index].data() + at;
                    channel.user_pixel_stride = bytes;
                    channel.user_line_stride = lw * bytes;
                    channel.user_bytes_per_element = int16_t(bytes);
                    channel.user_data_type = channel.data_type;
                }
                check(exr_encoding_choose_default_routines(ctx, part, &encoder));
                check(exr_encoding_run(ctx, part, &encoder));
            }
        }
    }
    if (started) exr_encoding_destroy(ctx, &encoder);
    check(exr_finish(&ctx));
    return ok ? out : Bytes{};
}

// An EXR written by the C++ library: R, G, B (and A) of one type, scanline or in tiles of
// `tileWidth` x `tileHeight`, over a data window from `origin`.
struct ImfFixture {
    int width = 2;
    int height = 2;
    Imf::Compression compression = Imf::B44_COMPRESSION;
    Imf::PixelType type = Imf::FLOAT;
    bool alpha = false;
    int tileWidth = 0;  // 0: scanline
    int tileHeight = 0;
    Imath::V2i origin{0, 0};
    std::function<float(int c, int x, int y)> value = [](int c, int x, int y) {
        return float(c) - 1.5f + float(x) * 0.25f - float(y) * 0.125f;
    };
};

// A frame buffer of RGBA texels of `elementBytes` each (2 half, 4 float) over `window`, A filled
// with 1 where the file has none.
inline Imf::FrameBuffer imf_rgba_frame(std::vector<uint8_t>& texels, const Imath::Box2i& window, Imf::PixelType type) {
    const size_t element = type == Imf::HALF ? 2 : 4, width = size_t(window.max.x - window.min.x + 1);
    Imf::FrameBuffer frame;
    for (int slot = 0; slot < 4; ++slot) {
        const char name[2] = {"RGBA"[slot], '\0'};
        frame.insert(name, Imf::Slice::Make(type, texels.data() + slot * element, window, 4 * element,
                                            4 * element * width, 1, 1, slot == 3 ? 1.0 : 0.0));
    }
    return frame;
}

inline Bytes write_imf(const ImfFixture& f) {
    Imf::Header header(f.width, f.height);
    header.dataWindow() = Imath::Box2i(f.origin, f.origin + Imath::V2i(f.width - 1, f.height - 1));
    header.compression() = f.compression;
    const int channels = f.alpha ? 4 : 3;
    for (int c = 0; c < channels; ++c) header.channels().insert(std::string(1, "RGBA"[c]), Imf::Channel(f.type));
    const size_t element = f.type == Imf::HALF ? 2 : 4;
    std::vector<uint8_t> texels(size_t(f.width) * size_t(f.height) * 4 * element);
    for (int y = 0; y < f.height; ++y) {
        for (int x = 0; x < f.width; ++x) {
            for (int c = 0; c < 4; ++c) {
                uint8_t* at = texels.data() + ((size_t(y) * size_t(f.width) + size_t(x)) * 4 + size_t(c)) * element;
                const float v = f.value(c, x, y);
                if (f.type == Imf::HALF) {
                    const uint16_t h = float_to_half(v);
                    std::memcpy(at, &h, 2);
                } else {
                    std::memcpy(at, &v, 4);
                }
            }
        }
    }
    const Imf::FrameBuffer frame = imf_rgba_frame(texels, header.dataWindow(), f.type);
    Imf::StdOSStream stream;
    if (f.tileWidth > 0) {
        header.setTileDescription(Imf::TileDescription(unsigned(f.tileWidth), unsigned(f.tileHeight)));
        Imf::TiledOutputFile file(stream, header, 0);
        file.setFrameBuffer(frame);
        file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
    } else {
        Imf::OutputFile file(stream, header, 0);
        file.setFrameBuffer(frame);
        file.writePixels(f.height);
    }
    const std::string bytes = stream.str();
    return Bytes(bytes.begin(), bytes.end());
}

// The RGBA texels the C++ library reads from a file, A 1 where it has none.
inline Bytes read_imf(const Bytes& file, Imf::PixelType type) {
    Imf::StdISStream stream;
    stream.str(std::string(file.begin(), file.end()));
    Imf::InputFile in(stream, 0);
    const Imath::Box2i window = in.header().dataWindow();
    Bytes texels(size_t(window.max.x - window.min.x + 1) * size_t(window.max.y - window.min.y + 1) * 4 *
                 (type == Imf::HALF ? 2 : 4));
    in.setFrameBuffer(imf_rgba_frame(texels, window, type));
    in.readPixels(window.min.y, window.max.y);
    return texels;
}

// Raw EXR bytes, field by field (little-endian).
struct RawExr {
    Bytes b;

    explicit RawExr(uint8_t flags = 0) : b{0x76, 0x2F, 0x31, 0x01, 2, flags, 0, 0} {}
    void u8(uint8_t v) { b.push_back(v); }
    void i32(int32_t v) { put(&v, 4); }
    void u64(uint64_t v) { put(&v, 8); }
    void f32(float v) { put(&v, 4); }
    void text(const char* s) { put(s, std::strlen(s) + 1); }
    void put(const void* p, size_t n) {
        const uint8_t* bytes = static_cast<const uint8_t*>(p);
        b.insert(b.end(), bytes, bytes + n);
    }
    // One attribute: name, type, size, value.
    void attribute(const char* name, const char* type, const Bytes& value) {
        text(name);
        text(type);
        i32(int32_t(value.size()));
        b.insert(b.end(), value.begin(), value.end());
    }
    // The attributes every image needs, for channels of one pixel type (1 half, 2 float), over
    // the given data window.
    void header(const std::vector<const char*>& channels, int32_t type, uint8_t compression, int32_t minX,
                int32_t minY, int32_t maxX, int32_t maxY, int32_t sampling = 1) {
        RawExr list;
        list.b.clear();
        for (const char* name : channels) {
            list.text(name);
            list.i32(type);
            list.i32(0);  // pLinear and reserved
            list.i32(sampling);
            list.i32(sampling);
        }
        list.u8(0);
        attribute("channels", "chlist", list.b);
        attribute("compression", "compression", {compression});
        RawExr box;
        box.b.clear();
        for (int32_t v : {minX, minY, maxX, maxY}) box.i32(v);
        attribute("dataWindow", "box2i", box.b);
        attribute("displayWindow", "box2i", Bytes(16, 0));  // one texel at the origin
        attribute("lineOrder", "lineOrder", {0});
        RawExr one;
        one.b.clear();
        one.f32(1.0f);
        attribute("pixelAspectRatio", "float", one.b);
        attribute("screenWindowCenter", "v2f", Bytes(8, 0));
        attribute("screenWindowWidth", "float", one.b);
    }
};

// ---- JPEG ------------------------------------------------------------------------------------

struct JpegFixture {
    int width = 16;
    int height = 16;
    int components = 3;  // 1 grey, 3 RGB
    int quality = 90;
    bool progressive = false;
    bool arithmetic = false;
    std::vector<jpeg_scan_info> scans;  // a scan script of our own when not empty
    std::function<uint8_t(int x, int y, int c)> sample = [](int x, int y, int c) {
        return uint8_t((x * 7 + y * 13 + c * 50) & 0xFF);
    };
};

// The file a compressor writes in memory: `write` sets it up and runs it to the end.
template <typename Write>
Bytes jpeg_in_memory(Write write) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* memory = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &memory, &size);
    write(cinfo);
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes out(memory, memory + size);
    std::free(memory);
    return out;
}

inline Bytes write_jpeg(const JpegFixture& f) {
    return jpeg_in_memory([&](jpeg_compress_struct& cinfo) {
        cinfo.image_width = JDIMENSION(f.width);
        cinfo.image_height = JDIMENSION(f.height);
        cinfo.input_components = f.components;
        cinfo.in_color_space = f.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, f.quality, TRUE);
        if (f.progressive) jpeg_simple_progression(&cinfo);
        if (!f.scans.empty()) {
            cinfo.scan_info = f.scans.data();
            cinfo.num_scans = int(f.scans.size());
        }
        cinfo.arith_code = f.arithmetic ? TRUE : FALSE;
        jpeg_start_compress(&cinfo, TRUE);
        std::vector<uint8_t> row(size_t(f.width) * size_t(f.components));
        while (cinfo.next_scanline < cinfo.image_height) {
            const int y = int(cinfo.next_scanline);
            for (int x = 0; x < f.width; ++x) {
                for (int c = 0; c < f.components; ++c) row[size_t(x * f.components + c)] = f.sample(x, y, c);
            }
            JSAMPROW rows[1] = {row.data()};
            jpeg_write_scanlines(&cinfo, rows, 1);
        }
    });
}

// A grey progressive JPEG of `width` x `height` texels whose coefficients are all zero, written
// scan by scan as `scans` says (the encoder checks that the script is a valid progression; the
// decoder is given whatever the tests splice from it). Every AC scan codes its blocks as
// end-of-band runs: a few hundred bytes whatever the size.
inline Bytes write_jpeg_of_zeros(int width, int height, const std::vector<jpeg_scan_info>& scans) {
    jvirt_barray_ptr arrays[1] = {};  // read by the compressor up to its end
    return jpeg_in_memory([&](jpeg_compress_struct& cinfo) {
        cinfo.image_width = JDIMENSION(width);
        cinfo.image_height = JDIMENSION(height);
        cinfo.input_components = 1;
        cinfo.in_color_space = JCS_GRAYSCALE;
        jpeg_set_defaults(&cinfo);
        cinfo.scan_info = scans.data();
        cinfo.num_scans = int(scans.size());
        // One component sampled 1 x 1: blocks of 8 x 8 texels, zeroed as the arrays are made.
        arrays[0] = (*cinfo.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, TRUE,
                                                      JDIMENSION((width + 7) / 8), JDIMENSION((height + 7) / 8), 1);
        jpeg_write_coefficients(&cinfo, arrays);
    });
}

// Where each scan of a JPEG file lies (from its SOS marker to the marker after its data), and
// where every marker segment after SOI starts.
struct JpegScan {
    size_t begin;
    size_t end;
};

struct JpegLayout {
    std::vector<JpegScan> scans;
    std::vector<size_t> markers;
};

inline JpegLayout jpeg_layout(const Bytes& b) {
    JpegLayout layout;
    size_t at = 2;  // after SOI
    while (at + 4 <= b.size() && b[at] == 0xFF) {
        layout.markers.push_back(at);
        const uint8_t marker = b[at + 1];
        if (marker == 0xD9) break;
        const size_t length = size_t(b[at + 2]) << 8 | b[at + 3];
        size_t next = at + 2 + length;
        if (marker == 0xDA) {
            // Entropy-coded data up to a marker other than a stuffed zero or a restart.
            while (next + 1 < b.size() &&
                   !(b[next] == 0xFF && b[next + 1] != 0 && (b[next + 1] < 0xD0 || b[next + 1] > 0xD7))) {
                ++next;
            }
            layout.scans.push_back({at, next});
        }
        at = next;
    }
    return layout;
}

inline std::vector<JpegScan> jpeg_scans(const Bytes& b) { return jpeg_layout(b).scans; }

}  // namespace qel::test
