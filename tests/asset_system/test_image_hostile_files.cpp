// Hostile image files, each made here: EXR files whose chunks, chunk table or data window lie,
// and the EXR kinds OpenEXR's C core misreads or refuses; JPEG files of endless or costly scans or
// of data that stops before the image does. Each is refused (or read back exactly) without reading
// outside its bytes, and the process's peak memory grows by no more than about four times the
// image it would decode.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "asset_system/db/image_codecs.h"
#include "asset_test_env.h"
#include "image_fixtures.h"

using namespace qel;
using namespace qel::test;

namespace {

uint64_t peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return uint64_t(usage.ru_maxrss) * 1024u;
}

class ImageHostileFiles : public AssetSystemTest {
public:
    bool start_with_system() const override { return false; }

    // Decodes `bytes` from a block of exactly their size, and checks that the peak memory of the
    // process grew by no more than 4x `imageBytes` (plus room for the allocator's own pages).
    int decode(EFileType kind, const Bytes& bytes, TextureAsset& out, uint64_t imageBytes) {
        const uint64_t before = peak_rss_bytes();
        void* block = heap().allocate(bytes.size(), 8);
        std::memcpy(block, bytes.data(), bytes.size());
        const int result = decode_image(kind, static_cast<const uint8_t*>(block), uint32_t(bytes.size()), false, out,
                                        heap());
        heap().deallocate(block);
        EXPECT_LE(peak_rss_bytes() - before, 4 * imageBytes + (32u << 20)) << "peak memory";
        if (result != 0) {
            EXPECT_EQ(out.texels.size(), 0u);
        }
        return result;
    }
};

// An uncompressed scanline EXR of float B, G, R channels over the given data window, with the
// given extra attributes, then its chunk table and one chunk per line: line y holds
// exr_fixture_value(c, x, y, width) in channel c. `declared` replaces every chunk's size field
// and `kept` cuts each chunk's data when not negative.
Bytes raw_exr(int32_t minX, int32_t minY, int32_t maxX, int32_t maxY,
              const std::vector<std::pair<std::string, Bytes>>& extra, int32_t declared = -1, int32_t kept = -1) {
    RawExr exr;
    exr.header({"B", "G", "R"}, 2, 0, minX, minY, maxX, maxY);
    for (const auto& [name, value] : extra) exr.attribute(name.c_str(), "int", value);
    exr.u8(0);
    const int64_t width = int64_t(maxX) - minX + 1, height = int64_t(maxY) - minY + 1;
    const size_t tableAt = exr.b.size();
    for (int64_t y = 0; y < height; ++y) exr.u64(0);
    for (int64_t y = 0; y < height; ++y) {
        const uint64_t at = exr.b.size();
        std::memcpy(exr.b.data() + tableAt + size_t(y) * 8, &at, 8);
        exr.i32(int32_t(minY + y));
        const int64_t lineBytes = width * 12;
        exr.i32(declared >= 0 ? declared : int32_t(lineBytes));
        const int64_t stored = kept >= 0 ? kept : lineBytes;
        for (int64_t i = 0; i < stored / 4; ++i) {
            exr.f32(exr_fixture_value(int(i / width), int(i % width), int(y), int(width)));
        }
    }
    return exr.b;
}

// A one-line EXR of 44 float B, G, R texels (528 bytes) whose one chunk holds `payload` under
// the given compression.
Bytes raw_exr_chunk(uint8_t compression, const Bytes& payload) {
    RawExr exr;
    exr.header({"B", "G", "R"}, 2, compression, 0, 0, 43, 0);
    exr.u8(0);
    exr.u64(exr.b.size() + 8);
    exr.i32(0);
    exr.i32(int32_t(payload.size()));
    exr.b.insert(exr.b.end(), payload.begin(), payload.end());
    return exr.b;
}

// `bytes` bytes of 0x40, deflated (streamed: the large ones are never held whole).
Bytes deflated(size_t bytes) {
    const Bytes piece(1 << 20, 0x40);
    z_stream z{};
    deflateInit(&z, Z_BEST_SPEED);
    Bytes out;
    uint8_t buffer[1 << 16];
    size_t left = bytes;
    int flush = Z_NO_FLUSH;
    do {
        const size_t n = std::min(left, piece.size());
        z.next_in = const_cast<uint8_t*>(piece.data());
        z.avail_in = uInt(n);
        left -= n;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return out;
}

// A ZIP-compressed EXR of 16384 x 16 texels (one chunk) and `channels` half channels (R, G, B
// and more), whose chunk inflates to all its bytes: 512 KiB per channel.
Bytes raw_exr_many_channels(int channels) {
    std::vector<std::string> names = {"B", "G", "R"};
    for (int c = 3; c < channels; ++c) names.push_back("c" + std::to_string(10000 + c));
    std::sort(names.begin(), names.end());
    std::vector<const char*> pointers;
    for (const std::string& n : names) pointers.push_back(n.c_str());
    RawExr exr;
    exr.header(pointers, 1, 3, 0, 0, 16383, 15);
    exr.u8(0);
    exr.u64(exr.b.size() + 8);
    const Bytes payload = deflated(size_t(channels) * 16384 * 16 * 2);
    exr.i32(0);
    exr.i32(int32_t(payload.size()));
    exr.b.insert(exr.b.end(), payload.begin(), payload.end());
    return exr.b;
}

Bytes int_value(int32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

}  // namespace

TEST_F(ImageHostileFiles, exr_files_whose_chunks_table_or_window_lie) {
    enum Outcome { Refused, ReadBack, Either };  // Either: the library's choice, both sound
    struct Case {
        const char* what;
        Bytes bytes;
        uint64_t imageBytes;  // of the image the header claims, as the engine would hold it
        Outcome outcome;
    };
    const Case cases[] = {
        // One line needs 44 x 12 = 528 bytes; its uncompressed chunk declares 16 and the file
        // ends there.
        {"chunk shorter than its line", raw_exr(0, 0, 43, 0, {}, 16, 16), 44 * 16, Refused},
        {"chunk longer than the file", raw_exr(0, 0, 43, 0, {}, 0x7FFFFFF0, 16), 44 * 16, Refused},
        {"ZIP chunk inflating to 527 of 528 bytes", raw_exr_chunk(3, deflated(527)), 44 * 16, Refused},
        // A chunk count of two billion for an image of one chunk.
        {"chunk count of two billion", raw_exr(0, 0, 3, 0, {{"chunkCount", int_value(1977000000)}}), 4 * 16, Either},
        // Data windows with a corner at the end of the int range.
        {"window from -2^31, two texels wide", raw_exr(INT_MIN, 0, INT_MIN + 1, 0, {}), 2 * 16, Either},
        {"window from -2^31 to 2^31 - 1", raw_exr(INT_MIN, 0, INT_MAX, 0, {}, -1, 16), 16, Refused},
        {"window up to 2^31 - 1, two lines", raw_exr(0, INT_MAX - 1, 1, INT_MAX, {}), 2 * 2 * 16, Either},
        // 300 channels in a file of 150 KiB: its one chunk unpacks to 150 MiB for an image of 2 MiB.
        {"300 channels in a chunk", raw_exr_many_channels(300), 16384 * 16 * 8, Refused},
        // 16384 texels wide is the longest side accepted.
        {"16384 x 1", raw_exr(0, 0, 16383, 0, {}), 16384 * 16, ReadBack},
        {"16385 x 1", raw_exr(0, 0, 16384, 0, {}), 16385 * 16, Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TextureAsset t(heap());
        const int result = decode(EFileType::Exr, c.bytes, t, c.imageBytes);
        if (c.outcome != Either) {
            EXPECT_EQ(result, c.outcome == Refused ? 3 : 0);
        }
        if (result != 0) {
            EXPECT_EQ(log().take().size(), 1u);
            continue;
        }
        EXPECT_EQ(t.format, ETextureFormat::RGBA32_Float);
        const uint32_t w = t.width, h = t.height;
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                const float4 v = t.load_f4(x, y, 0);
                const float4 expected{exr_fixture_value(2, int(x), int(y), int(w)),
                                      exr_fixture_value(1, int(x), int(y), int(w)),
                                      exr_fixture_value(0, int(x), int(y), int(w)), 1.0f};
                ASSERT_EQ(v.x, expected.x) << x << ", " << y;
                ASSERT_EQ(v.y, expected.y) << x << ", " << y;
                ASSERT_EQ(v.z, expected.z) << x << ", " << y;
                ASSERT_EQ(v.w, expected.w) << x << ", " << y;
            }
        }
        EXPECT_TRUE(log().empty());
    }
}

TEST_F(ImageHostileFiles, exr_kinds_the_c_core_misreads_or_refuses) {
    // Files the C++ library writes: B44 and B44A files of float channels (whose chunks it stores
    // as they are, and which the C core misread), DWAA and DWAB files, and B44 tiles short in both
    // directions at the corner (which the core refused). Each reads to exactly the texels the C++
    // reader returns; B44 and B44A files of float channels also to the values written.
    auto fixture = [](int w, int h, Imf::Compression compression, Imf::PixelType type, bool alpha, int tw = 0,
                      int th = 0) {
        return ImfFixture{.width = w,
                          .height = h,
                          .compression = compression,
                          .type = type,
                          .alpha = alpha,
                          .tileWidth = tw,
                          .tileHeight = th};
    };
    ImfFixture flat = fixture(12, 12, Imf::B44_COMPRESSION, Imf::FLOAT, false);
    flat.value = [](int, int, int) { return -0.5f; };
    ImfFixture offset = fixture(40, 100, Imf::DWAA_COMPRESSION, Imf::HALF, true);
    offset.origin = {-3, 5};
    const struct {
        const char* what;
        ImfFixture f;
    } cases[] = {
        {"B44 float 9 x 11", fixture(9, 11, Imf::B44_COMPRESSION, Imf::FLOAT, false)},
        {"B44A float 9 x 11", fixture(9, 11, Imf::B44A_COMPRESSION, Imf::FLOAT, false)},
        {"B44 float flat 12 x 12", flat},
        {"B44 float RGBA 10 x 6 in 8 x 2 tiles", fixture(10, 6, Imf::B44_COMPRESSION, Imf::FLOAT, true, 8, 2)},
        {"B44A float RGBA 10 x 6 in 8 x 2 tiles", fixture(10, 6, Imf::B44A_COMPRESSION, Imf::FLOAT, true, 8, 2)},
        {"B44 half RGBA 13 x 7 in 4 x 4 tiles", fixture(13, 7, Imf::B44_COMPRESSION, Imf::HALF, true, 4, 4)},
        {"B44A half 13 x 7 in 4 x 4 tiles", fixture(13, 7, Imf::B44A_COMPRESSION, Imf::HALF, false, 4, 4)},
        {"DWAA half RGBA 40 x 100 from (-3, 5)", offset},
        {"DWAB half 300 x 520", fixture(300, 520, Imf::DWAB_COMPRESSION, Imf::HALF, false)},
        {"DWAB half 37 x 29 in 16 x 8 tiles", fixture(37, 29, Imf::DWAB_COMPRESSION, Imf::HALF, false, 16, 8)},
        {"DWAA float 33 x 70", fixture(33, 70, Imf::DWAA_COMPRESSION, Imf::FLOAT, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = write_imf(c.f);
        ASSERT_FALSE(file.empty());
        const bool half = c.f.type == Imf::HALF;
        const bool lossless =
            !half && (c.f.compression == Imf::B44_COMPRESSION || c.f.compression == Imf::B44A_COMPRESSION);
        const uint64_t imageBytes = uint64_t(c.f.width) * uint64_t(c.f.height) * (half ? 8 : 16);
        TextureAsset t(heap());
        ASSERT_EQ(decode(EFileType::Exr, file, t, imageBytes), 0);
        EXPECT_EQ(t.width, uint32_t(c.f.width));
        EXPECT_EQ(t.height, uint32_t(c.f.height));
        EXPECT_EQ(t.format, half ? ETextureFormat::RGBA16_Float : ETextureFormat::RGBA32_Float);
        const Bytes texels(t.texels.begin(), t.texels.end());
        EXPECT_TRUE(texels == read_imf(file, c.f.type)) << "differs from the C++ reader";
        for (int y = 0; y < c.f.height; ++y) {
            for (int x = 0; x < c.f.width; ++x) {
                const float4 v = t.load_f4(uint32_t(x), uint32_t(y), 0);
                const float got[4] = {v.x, v.y, v.z, v.w};
                for (int k = 0; k < 4; ++k) {
                    const float written = k < 3 || c.f.alpha ? c.f.value(k, x, y) : 1.0f;
                    // Halves under B44, and DWA, are lossy: near the written value only (B44 keeps
                    // 6 bits of the differences in a block of 4 x 4).
                    if (!lossless) {
                        ASSERT_NEAR(got[k], written, 0.25f + std::fabs(written) * 0.01f) << x << ", " << y << ", " << k;
                    } else {
                        ASSERT_EQ(got[k], written) << x << ", " << y << ", " << k;
                    }
                }
            }
        }
        EXPECT_TRUE(log().empty());
    }

    // A chunk that B44 cannot unpack (its size field says 10 bytes) is refused with the library's
    // reason.
    Bytes broken = write_imf(fixture(13, 7, Imf::B44_COMPRESSION, Imf::HALF, true, 4, 4));
    {
        exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
        init.user_data = &broken;
        init.read_fn = [](exr_const_context_t, void* user, void* buffer, uint64_t n, uint64_t at,
                          exr_stream_error_func_ptr_t) -> int64_t {
            const Bytes& b = *static_cast<const Bytes*>(user);
            const uint64_t count = at < b.size() ? std::min<uint64_t>(n, b.size() - at) : 0;
            std::memcpy(buffer, b.data() + at, size_t(count));
            return int64_t(count);
        };
        exr_context_t context = nullptr;
        ASSERT_EQ(exr_start_read(&context, "broken", &init), EXR_ERR_SUCCESS);
        exr_chunk_info_t chunk;
        ASSERT_EQ(exr_read_tile_chunk_info(context, 0, 1, 1, 0, 0, &chunk), EXR_ERR_SUCCESS);
        exr_finish(&context);
        ASSERT_GT(chunk.packed_size, 10u);
        const int32_t ten = 10;
        std::memcpy(broken.data() + chunk.data_offset - 4, &ten, 4);
    }
    TextureAsset t(heap());
    EXPECT_EQ(decode(EFileType::Exr, broken, t, 13 * 7 * 8), 3);
    EXPECT_EQ(log().take().size(), 1u);

    // Every cut of a file read through the C++ reader is refused.
    for (const ImfFixture& f : {fixture(13, 7, Imf::B44A_COMPRESSION, Imf::HALF, true, 4, 4),
                                fixture(37, 29, Imf::DWAB_COMPRESSION, Imf::HALF, false, 16, 8),
                                fixture(33, 70, Imf::DWAA_COMPRESSION, Imf::FLOAT, true)}) {
        const Bytes whole = write_imf(f);
        for (size_t n = 8; n < whole.size(); ++n) {
            SCOPED_TRACE("cut at " + std::to_string(n));
            TextureAsset cut(heap());
            ASSERT_EQ(decode(EFileType::Exr, Bytes(whole.begin(), whole.begin() + long(n)), cut, 70 * 37 * 16), 3);
            log().take();
        }
    }
}

// Header attributes whose stated size the file cannot hold: both libraries allocate an attribute
// at its stated size before reading it (found by fuzzing: a B44A file of 807 bytes, for the C++
// reader, whose string attribute claims 1.77 GB, which the reader allocated and filled). Refused
// from the header, with one line, before either library sees the file; an attribute that fits is
// read as before.
TEST_F(ImageHostileFiles, exr_attributes_larger_than_the_file) {
    FILE* file = std::fopen(QEL_ASSET_TEST_DATA "/exr_string_attribute_claiming_1_77_gb.exr", "rb");
    ASSERT_NE(file, nullptr);
    Bytes found(808);
    ASSERT_EQ(std::fread(found.data(), 1, found.size(), file), found.size());
    std::fclose(file);
    // The fuzzing harness takes the first byte of its input for itself; the file starts after it.
    const Bytes fuzzed(found.begin() + 1, found.end());
    auto with_attribute = [](const char* type, const Bytes& value, int32_t declared) {
        Bytes b = raw_exr(0, 0, 3, 0, {});
        // The attribute goes before the header's end (the empty name), its size field replaced.
        const Bytes header = [&] {
            RawExr exr;
            exr.header({"B", "G", "R"}, 2, 0, 0, 0, 3, 0);
            return exr.b;
        }();
        RawExr extra;
        extra.b.clear();
        extra.attribute("comments", type, value);
        std::memcpy(extra.b.data() + 9 + std::strlen(type) + 1, &declared, 4);
        b.insert(b.begin() + long(header.size()), extra.b.begin(), extra.b.end());
        // The chunk table's offsets move by the attribute's bytes.
        const size_t tableAt = header.size() + extra.b.size() + 1;
        uint64_t offset;
        std::memcpy(&offset, b.data() + tableAt, 8);
        offset += extra.b.size();
        std::memcpy(b.data() + tableAt, &offset, 8);
        return b;
    };
    const Bytes note = {'a', 'b', 'c'};
    const struct {
        const char* what;
        Bytes bytes;
        int expected;
    } cases[] = {
        {"fuzzed file: string claiming 1.77 GB", fuzzed, 3},
        {"string claiming 2^31 - 1 bytes", with_attribute("string", note, INT32_MAX), 3},
        // After the size field: the value, the header's end, the chunk table, the chunk's line and
        // size and its 4 texels of 12 bytes; one byte more.
        {"string claiming one byte more than the file holds", with_attribute("string", note, 3 + 1 + 8 + 8 + 48 + 1), 3},
        {"string claiming all the file holds", with_attribute("string", note, 3 + 1 + 8 + 8 + 48), 3},
        {"negative size", with_attribute("string", note, -3), 3},
        {"string that fits", with_attribute("string", note, 3), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TextureAsset t(heap());
        EXPECT_EQ(decode(EFileType::Exr, c.bytes, t, 13 * 7 * 16), c.expected);
        EXPECT_EQ(log().take().size(), c.expected == 0 ? 0u : 1u);
    }
}

namespace {

// A flat grey progressive JPEG whose last scan (an AC refinement coded in a few bytes) is repeated
// until the file has `scans` scans.
Bytes jpeg_of_scans(int side, size_t scans) {
    JpegFixture f;
    f.width = f.height = side;
    f.components = 1;
    f.progressive = true;
    f.sample = [](int, int, int) { return uint8_t(100); };
    const Bytes base = write_jpeg(f);
    const std::vector<JpegScan> found = jpeg_scans(base);
    const JpegScan last = found.back();
    Bytes out(base.begin(), base.begin() + long(last.end));
    for (size_t n = found.size(); n < scans; ++n) {
        out.insert(out.end(), base.begin() + long(last.begin), base.begin() + long(last.end));
    }
    out.insert(out.end(), base.begin() + long(last.end), base.end());
    return out;
}

}  // namespace

TEST_F(ImageHostileFiles, progressive_jpeg_of_endless_scans) {
    // Scans repeated beyond the limit are refused whatever the file's size; at the limit the file
    // still decodes, to the same texels as with its scans once each.
    const Bytes huge = jpeg_of_scans(2048, 20000);
    TextureAsset t(heap());
    EXPECT_EQ(decode(EFileType::Jpg, huge, t, 2048 * 2048 * 4), 4);
    EXPECT_STREQ(image_failure_reason(), "JPEG: too many scans");

    const Bytes over = jpeg_of_scans(64, 201);
    EXPECT_EQ(decode(EFileType::Jpg, over, t, 64 * 64 * 4), 4);
    EXPECT_STREQ(image_failure_reason(), "JPEG: too many scans");

    TextureAsset once(heap()), many(heap());
    ASSERT_EQ(decode(EFileType::Jpg, jpeg_of_scans(64, 0), once, 64 * 64 * 4), 0);
    ASSERT_EQ(decode(EFileType::Jpg, jpeg_of_scans(64, 200), many, 64 * 64 * 4), 0);
    EXPECT_EQ(Bytes(many.texels.begin(), many.texels.end()), Bytes(once.texels.begin(), once.texels.end()));
    EXPECT_EQ(once.texels[0], 100);
    EXPECT_TRUE(log().empty());
}

namespace {

// A grey progressive JPEG of zero coefficients: one AC first scan, then its AC refinement scan
// repeated `refinements` times. The encoder writes a DC scan first; it is left out.
Bytes jpeg_of_refinements(int width, int height, size_t refinements) {
    const Bytes base =
        write_jpeg_of_zeros(width, height, {{1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 1}, {1, {0}, 1, 63, 1, 0}});
    const std::vector<JpegScan> scans = jpeg_scans(base);
    // Up to the DC scan, then each scan with the Huffman table written before it.
    Bytes out(base.begin(), base.begin() + long(scans[0].begin));
    out.insert(out.end(), base.begin() + long(scans[0].end), base.begin() + long(scans[1].end));
    for (size_t n = 0; n < refinements; ++n) {
        out.insert(out.end(), base.begin() + long(scans[1].end), base.begin() + long(scans[2].end));
    }
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

}  // namespace

TEST_F(ImageHostileFiles, progressive_jpeg_of_costly_scans) {
    // 15624 x 15704 grey texels (3.83 M blocks, 468 MiB of coefficients, within the decoder's
    // memory) in 200 scans of end-of-band runs, 71 KB: each scan is a pass over every block.
    // Refused by its budget of block visits after two passes, not after 200.
    const Bytes costly = jpeg_of_refinements(15624, 15704, 199);
    ASSERT_EQ(jpeg_scans(costly).size(), 200u);
    TextureAsset t(heap());
    EXPECT_EQ(decode(EFileType::Jpg, costly, t, 15624ull * 15704 * 4), 4);
    EXPECT_STREQ(image_failure_reason(), "JPEG: too many blocks to decode for the file's size");

    // The least a progressive file can spend per block is one bit in its DC scan: a flat image
    // whose one component takes part in 16 scans (a DC scan, four bands of one coefficient, the
    // rest in a band refined ten times), beyond the allowance every file has, decodes to grey 128.
    std::vector<jpeg_scan_info> script = {{1, {0}, 0, 0, 0, 0}};
    for (int k = 1; k <= 4; ++k) script.push_back({1, {0}, k, k, 0, 0});
    script.push_back({1, {0}, 5, 63, 0, 10});
    for (int al = 9; al >= 0; --al) script.push_back({1, {0}, 5, 63, al + 1, al});
    ASSERT_EQ(script.size(), 16u);
    const Bytes flat = write_jpeg_of_zeros(4096, 4096, script);
    TextureAsset f(heap());
    ASSERT_EQ(decode(EFileType::Jpg, flat, f, 4096ull * 4096 * 4), 0) << image_failure_reason();
    for (size_t i = 0; i < f.texels.size(); i += 4099) ASSERT_EQ(f.texels[i], i % 4 == 3 ? 255 : 128) << i;
    EXPECT_TRUE(log().empty());
}

TEST_F(ImageHostileFiles, jpeg_data_that_stops_before_the_image_does) {
    // A frame header of 16384 x 16384 over the data of a 16 x 16 image, ended by an end-of-image
    // marker: the decoder would fill 1 GiB of texels with rows of its own.
    JpegFixture small;
    Bytes big = write_jpeg(small);
    for (size_t at = 2; at + 8 < big.size(); ++at) {
        if (big[at] == 0xFF && big[at + 1] == 0xC0) {  // SOF0: length, precision, height, width
            big[at + 5] = 0x40, big[at + 6] = 0x00, big[at + 7] = 0x40, big[at + 8] = 0x00;
            break;
        }
    }
    TextureAsset t(heap());
    EXPECT_EQ(decode(EFileType::Jpg, big, t, 16384ull * 16384 * 4), 4);
    EXPECT_STREQ(image_failure_reason(), "JPEG: Corrupt JPEG data: premature end of data segment");

    // Every cut of a baseline, a progressive and a non-interleaved file, with and without an
    // end-of-image marker after it, is refused; only the whole file decodes, or, for the
    // progressive file, one that ends where a scan ends (a whole file of fewer scans).
    auto photo = [](int x, int y, int c) { return uint8_t((x * x + y * 3 + c * 80 + (x ^ y) * 5) & 0xFF); };
    JpegFixture baseline;
    baseline.width = 40;
    baseline.height = 24;
    baseline.sample = photo;
    JpegFixture progressive = baseline;
    progressive.progressive = true;
    JpegFixture perComponent = baseline;
    perComponent.scans = {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
    const struct {
        const char* what;
        Bytes whole;
        bool fewerScansDecode;
    } files[] = {{"baseline", write_jpeg(baseline), false},
                 {"progressive", write_jpeg(progressive), true},
                 {"one scan per component", write_jpeg(perComponent), false}};
    for (const auto& f : files) {
        TextureAsset whole(heap());
        ASSERT_EQ(decode(EFileType::Jpg, f.whole, whole, 40 * 24 * 4), 0) << f.what;
        const JpegLayout layout = jpeg_layout(f.whole);
        ASSERT_GE(layout.scans.size(), 1u);
        for (size_t n = 2; n + 2 < f.whole.size(); ++n) {
            SCOPED_TRACE(std::string(f.what) + " cut at " + std::to_string(n));
            Bytes cut(f.whole.begin(), f.whole.begin() + long(n));
            TextureAsset r(heap());
            EXPECT_EQ(decode(EFileType::Jpg, cut, r, 40 * 24 * 4), 4);
            cut.push_back(0xFF);
            cut.push_back(0xD9);
            // After the first scan, a cut where a marker segment starts, or one byte into it
            // (FF FF D9: a fill byte), leaves whole scans only.
            const bool betweenScans = std::any_of(layout.markers.begin(), layout.markers.end(), [&](size_t at) {
                return at >= layout.scans[0].end && (n == at || n == at + 1);
            });
            EXPECT_EQ(decode(EFileType::Jpg, cut, r, 40 * 24 * 4), f.fewerScansDecode && betweenScans ? 0 : 4)
                << image_failure_reason();
        }
    }

    // Arithmetic-coded data may end early by design: such a file is refused before anything is
    // decoded.
    JpegFixture arithmetic = baseline;
    arithmetic.arithmetic = true;
    TextureAsset a(heap());
    EXPECT_EQ(decode(EFileType::Jpg, write_jpeg(arithmetic), a, 40 * 24 * 4), 4);
    EXPECT_STREQ(image_failure_reason(), "JPEG: arithmetic-coded data is not supported");
    EXPECT_TRUE(log().empty());
}
