// TextureAsset records and their serialised form, image decoding (libpng, libjpeg, stb, OpenEXR,
// our DDS reader)
// on fixtures written by the test, and the CPU mip chain.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "asset_system/db/image_codecs.h"
#include "asset_system/db/texture_loaders.h"
#include "asset_system/db/texture_processor.h"
#include "asset_test_env.h"
#include "core/half.h"
#include "image_fixtures.h"
#include "support/temp_dir.h"

using namespace qel;
using namespace qel::test;

namespace {

Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put_u32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// A DDS file: header fields, optional extension header, `data` bytes of surface data.
struct DdsSpec {
    uint32_t width = 4, height = 4, depth = 0, mips = 1, flags = 0x2;
    uint32_t pfFlags = 0x40, fourCC = 0, bits = 32, r = 0xFF, g = 0xFF00, b = 0xFF0000, a = 0xFF000000;
    uint32_t caps2 = 0;
    bool dx10 = false;
    uint32_t dxgi = 28, dimension = 3, misc = 0, arraySize = 1;
    uint64_t data = 64;
};

Bytes make_dds(const DdsSpec& s) {
    Bytes b(s.dx10 ? 148 : 128, 0);
    std::memcpy(b.data(), "DDS ", 4);
    put_u32(b, 4, 124);
    put_u32(b, 8, s.flags);
    put_u32(b, 12, s.height);
    put_u32(b, 16, s.width);
    put_u32(b, 24, s.depth);
    put_u32(b, 28, s.mips);
    put_u32(b, 76, 32);
    put_u32(b, 80, s.dx10 ? 0x4 : s.pfFlags);
    put_u32(b, 84, s.dx10 ? 0x30315844u : s.fourCC);  // "DX10"
    put_u32(b, 88, s.bits);
    put_u32(b, 92, s.r);
    put_u32(b, 96, s.g);
    put_u32(b, 100, s.b);
    put_u32(b, 104, s.a);
    put_u32(b, 112, s.caps2);
    if (s.dx10) {
        put_u32(b, 128, s.dxgi);
        put_u32(b, 132, s.dimension);
        put_u32(b, 136, s.misc);
        put_u32(b, 140, s.arraySize);
    }
    for (uint64_t i = 0; i < s.data; ++i) b.push_back(uint8_t(i * 7 + 1));
    return b;
}

// A one-texel 16-bit grey PNG (value 0x1234), made with zlib.
Bytes make_png16() {
    auto chunk = [](Bytes& out, const char* type, const Bytes& data) {
        const uint32_t n = uint32_t(data.size());
        const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        out.insert(out.end(), len, len + 4);
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
        const uint32_t crc = uint32_t(crc32(0, body.data(), uInt(body.size())));
        const uint8_t c[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
        out.insert(out.end(), c, c + 4);
    };
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    chunk(png, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 16, 0, 0, 0, 0});
    const Bytes raw = {0, 0x12, 0x34};
    uLongf size = compressBound(uLong(raw.size()));
    Bytes packed(size);
    compress(packed.data(), &size, raw.data(), uLong(raw.size()));
    packed.resize(size);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", {});
    return png;
}

// A scanline EXR of w x h with the named channels of the given pixel types (1 half, 2 float),
// ZIP compressed, channel c holding exr_fixture_value(c, x, y, w) = c + 1 + texel / 100.
Bytes make_exr(int w, int h, const std::vector<std::string>& names, const std::vector<int>& types) {
    ExrFixture f;
    f.width = w;
    f.height = h;
    f.names = names;
    for (int t : types) f.types.push_back(exr_pixel_type_t(t));
    return write_exr(f);
}

class TextureDecode : public AssetSystemTest {
public:
    bool start_with_system() const override { return false; }

    // Decodes `bytes` copied into a block of exactly their size (so ASan sees any read past it).
    int decode(EFileType kind, const Bytes& bytes, TextureAsset& out, bool srgb = false) {
        void* block = heap().allocate(bytes.empty() ? 1 : bytes.size(), 8);
        if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
        int result = decode_image(kind, static_cast<const uint8_t*>(block), uint32_t(bytes.size()), srgb, out, heap());
        heap().deallocate(block);
        EXPECT_EQ(current_decode_allocator(), nullptr) << "the decode allocator stays set";
        return result;
    }

    // decode_environment_image of `bytes`, copied likewise.
    int decode_environment(EFileType kind, const Bytes& bytes, TextureAsset& out, uint64_t* repaired = nullptr) {
        void* block = heap().allocate(bytes.empty() ? 1 : bytes.size(), 8);
        if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
        int result = decode_environment_image(kind, static_cast<const uint8_t*>(block), uint32_t(bytes.size()), out,
                                              heap(), repaired);
        heap().deallocate(block);
        return result;
    }

    TempDir mTemp;
};

}  // namespace

TEST_F(TextureDecode, serialised_texture_layout_round_trip_and_truncation) {
    TextureAsset t(heap());
    t.width = 2;
    t.height = 1;
    t.depth = 1;
    t.mips = 1;
    t.format = ETextureFormat::RGBA8_UNorm;
    t.type = ETextureType::Tex2D;
    t.texels.resize(8);
    for (uint32_t i = 0; i < 8; ++i) t.texels[i] = uint8_t(0xA0 + i);
    ASSERT_EQ(TextureAsset::serialized_size(t), 34u);
    Bytes block(34);
    BufferSerializer writer{DataBuffer{34, block.data()}};
    uint32_t offset = 0;
    ASSERT_TRUE(TextureAsset::serialize(writer, offset, t));
    EXPECT_EQ(offset, 34u);
    const Bytes header = {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x0D, 0, 0, 0, 2, 0, 8, 0, 0, 0};
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 26), header);

    TextureAsset back(heap());
    offset = 0;
    ASSERT_TRUE(TextureAsset::deserialize(BufferSerializer{DataBuffer{34, block.data()}}, offset, back));
    EXPECT_EQ(back.width, 2u);
    EXPECT_EQ(back.format, ETextureFormat::RGBA8_UNorm);
    EXPECT_EQ(back.type, ETextureType::Tex2D);
    EXPECT_EQ(Bytes(back.texels.begin(), back.texels.end()), Bytes(t.texels.begin(), t.texels.end()));

    // Every shorter block fails inside its bounds; so does a count that disagrees with the sizes.
    for (uint32_t size = 0; size < 34; ++size) {
        void* exact = heap().allocate(size + 1, 8);
        std::memcpy(exact, block.data(), size);
        TextureAsset r(heap());
        offset = 0;
        EXPECT_FALSE(TextureAsset::deserialize(BufferSerializer{DataBuffer{size, exact}}, offset, r)) << size;
        heap().deallocate(exact);
    }
    log().take();
    Bytes wrongSize = block;
    wrongSize[0] = 3;  // width 3 would need 12 bytes
    TextureAsset r(heap());
    offset = 0;
    EXPECT_FALSE(TextureAsset::deserialize(BufferSerializer{DataBuffer{34, wrongSize.data()}}, offset, r));
    // A write that does not fit is reported and touches nothing.
    Bytes small(30, 0xEE);
    BufferSerializer shortWriter{DataBuffer{30, small.data()}};
    offset = 0;
    EXPECT_FALSE(TextureAsset::serialize(shortWriter, offset, t));
    EXPECT_EQ(log().take(),
              std::vector<std::string>{assert_line(
                  "Assertion failed: offset < mBuff.size && (sizeof(T) * vecSize) <= (mBuff.size - offset)")});
    EXPECT_EQ(small[26], 0xEE);
}

TEST_F(TextureDecode, texel_reads_writes_and_transfer_functions) {
    TextureAsset t(heap());
    t.width = 2;
    t.height = 1;
    t.depth = 1;
    t.format = ETextureFormat::RGBA8_SRGB;
    t.texels.resize(8);
    const uint8_t srgbTexel[4] = {0xFF, 0xFF, 0xFF, 0x80};
    std::memcpy(t.texels.data(), srgbTexel, 4);
    float4 c = t.load_f4(0, 0, 0);
    EXPECT_FLOAT_EQ(c.x, 1.0f);
    EXPECT_FLOAT_EQ(c.w, 128.0f / 255.0f);  // alpha is not converted
    t.format = ETextureFormat::RGBA8_UNorm;
    t.store({0.5f, 0.5f, 0.5f, 1.0f}, 1, 0, 0);
    EXPECT_EQ(Bytes(t.texels.begin() + 4, t.texels.end()), (Bytes{0x80, 0x80, 0x80, 0xFF}));
    EXPECT_FLOAT_EQ(linear_to_srgb(0.002f), 0.002f * 12.92321f);
    EXPECT_FLOAT_EQ(srgb_to_linear(0.04f), 0.04f / 12.92f);

    // u = 0 lies between the last and the first column: half of each.
    t.store({0.0f, 0.0f, 0.0f, 0.0f}, 0, 0, 0);
    t.store({1.0f, 1.0f, 1.0f, 1.0f}, 1, 0, 0);
    EXPECT_FLOAT_EQ(t.sample_bilinear_wrapped({0.0f, 0.5f}).x, 0.5f);

    // The clamped fetch needs two rows: this one-row image gives its first texel instead of
    // reading a row past its texels.
    EXPECT_FLOAT_EQ(t.sample_bilinear_clamped({0.9f, 0.9f}).x, 0.0f);

    t.format = ETextureFormat::Undefined;
    c = t.load_f4(0, 0, 0);
    t.store({1, 1, 1, 1}, 0, 0, 0);
    EXPECT_EQ(c.x + c.y + c.z + c.w, 0.0f);
    EXPECT_EQ(log().take(), (std::vector<std::string>{
                                assert_line("Texture Asset: Unsupported texture format for load_f4."),
                                assert_line("Texture Asset: Unsupported texture format for store.")}));
}

TEST_F(TextureDecode, stb_formats_decode_to_rgba8_and_floats) {
    // Written through our writers, read back through decode_image.
    const uint8_t grey = 0x5A;
    const uint8_t rgb[2 * 2 * 3] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    ASSERT_TRUE(write_image_png(mTemp.path("grey.png").c_str(), 1, 1, 1, &grey, 0));
    ASSERT_TRUE(write_image_bmp(mTemp.path("c.bmp").c_str(), 2, 2, 3, rgb));
    ASSERT_TRUE(write_image_tga(mTemp.path("c.tga").c_str(), 2, 2, 3, rgb));
    ASSERT_TRUE(write_image_jpg(mTemp.path("c.jpg").c_str(), 2, 2, 3, rgb, 500));
    const float hdr[2 * 3] = {0.5f, 1.0f, 2.0f, 4.0f, 8.0f, 16.0f};
    ASSERT_TRUE(write_image_hdr(mTemp.path("c.hdr").c_str(), 2, 1, 3, hdr));
    EXPECT_FALSE(write_image_png(mTemp.path("none/x.png").c_str(), 1, 1, 1, &grey, 0));
    EXPECT_FALSE(write_image_bmp(mTemp.path("z.bmp").c_str(), 0, 1, 1, &grey));

    struct Row {
        const char* file;
        EFileType kind;
        bool srgb;
        ETextureFormat format;
        uint32_t width;
        Bytes firstTexel;  // empty: not compared (lossy)
    };
    const Row rows[] = {
        {"grey.png", EFileType::Png, false, ETextureFormat::RGBA8_UNorm, 1, {0x5A, 0x5A, 0x5A, 0xFF}},
        {"grey.png", EFileType::Png, true, ETextureFormat::RGBA8_SRGB, 1, {0x5A, 0x5A, 0x5A, 0xFF}},
        {"c.bmp", EFileType::Bmp, false, ETextureFormat::RGBA8_UNorm, 2, {10, 20, 30, 0xFF}},
        {"c.tga", EFileType::Tga, false, ETextureFormat::RGBA8_UNorm, 2, {10, 20, 30, 0xFF}},
        {"c.jpg", EFileType::Jpg, false, ETextureFormat::RGBA8_UNorm, 2, {}},
        {"c.hdr", EFileType::Hdr, false, ETextureFormat::RGBA32_Float, 2, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        TextureAsset t(heap());
        ASSERT_EQ(decode(row.kind, read_bytes(mTemp.path(row.file)), t, row.srgb), 0);
        EXPECT_EQ(t.format, row.format);
        EXPECT_EQ(t.type, ETextureType::Tex2D);
        EXPECT_EQ(t.width, row.width);
        EXPECT_EQ(t.mips, 1u);
        EXPECT_EQ(t.texels.size(), row.width * t.height * texture_bytes_per_texel(t));
        if (!row.firstTexel.empty()) {
            EXPECT_EQ(Bytes(t.texels.begin(), t.texels.begin() + 4), row.firstTexel);
        }
    }

    // Radiance data keep their floats (RGBE rounding aside), "#?RGBE" too; alpha is 1.
    Bytes radiance = read_bytes(mTemp.path("c.hdr"));
    ASSERT_EQ(std::string(radiance.begin(), radiance.begin() + 11), "#?RADIANCE\n");
    Bytes rgbe = {'#', '?', 'R', 'G', 'B', 'E', '\n'};
    rgbe.insert(rgbe.end(), radiance.begin() + 11, radiance.end());
    TextureAsset f(heap());
    ASSERT_EQ(decode(EFileType::Hdr, rgbe, f), 0);
    EXPECT_EQ(f.format, ETextureFormat::RGBA32_Float);
    EXPECT_FLOAT_EQ(f.load_f4(1, 0, 0).z, 16.0f);
    EXPECT_FLOAT_EQ(f.load_f4(0, 0, 0).w, 1.0f);

    // Not Radiance data: 8-bit decode and gamma 2.2; a 16-bit source gives halves.
    TextureAsset g(heap());
    ASSERT_EQ(decode(EFileType::Hdr, read_bytes(mTemp.path("grey.png")), g), 0);
    EXPECT_EQ(g.format, ETextureFormat::RGBA32_Float);
    EXPECT_NEAR(g.load_f4(0, 0, 0).x, std::pow(90.0f / 255.0f, 2.2f), 1e-6);
    TextureAsset h(heap());
    ASSERT_EQ(decode(EFileType::Hdr, make_png16(), h), 0);
    EXPECT_EQ(h.format, ETextureFormat::RGBA16_Float);
    EXPECT_EQ(h.texels.size(), 8u);
    EXPECT_NEAR(h.load_f4(0, 0, 0).x, std::pow(0x12 / 255.0f, 2.2f), 1e-3);

    // Failures: no bytes or no decoder (3), stb refusing (4 with its reason).
    TextureAsset e(heap());
    EXPECT_EQ(decode(EFileType::Png, {}, e), 3);
    EXPECT_EQ(decode(EFileType::Obj, {1, 2, 3}, e), 3);
    EXPECT_EQ(decode(EFileType::Png, {'n', 'o', 't', 'p', 'n', 'g'}, e), 4);
    EXPECT_STRNE(image_failure_reason(), "");
    EXPECT_EQ(decode(EFileType::Hdr, {'n', 'o', 'p', 'e'}, e), 4);
    EXPECT_STREQ(image_failure_reason(), "unknown image type");
    EXPECT_TRUE(log().empty());
}

TEST_F(TextureDecode, hostile_headers_are_refused_before_anything_is_decoded) {
    // Each file is refused with the reason given, through every kind it may be requested as.
    auto le16 = [](Bytes& b, uint32_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    };
    auto le32 = [&](Bytes& b, uint32_t v) {
        le16(b, v & 0xFFFF);
        le16(b, v >> 16);
    };
    // Huffman counts adding up to more than 256, cut after three of them.
    const Bytes badHuffman = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x13, 0x00, 0xFF, 0xFF, 0xFF};
    // An RLE true-colour TGA of 16384 x 16384 in 33 bytes; with 65535 x 65535 over the side bound.
    auto tga = [&](uint32_t side, uint8_t type) {
        Bytes b = {0, 0, type, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        le16(b, side);
        le16(b, side);
        b.push_back(32);
        b.push_back(0);
        b.resize(33, 0x7F);
        return b;
    };
    // A PNG header of 16384 x 16384 RGBA with a few bytes of data.
    Bytes bigPng = make_png16();
    bigPng[16] = 0, bigPng[17] = 0, bigPng[18] = 0x40, bigPng[19] = 0;  // width 16384, big-endian
    bigPng[20] = 0, bigPng[21] = 0, bigPng[22] = 0x40, bigPng[23] = 0;
    put_u32(bigPng, 29, __builtin_bswap32(uint32_t(crc32(0, bigPng.data() + 12, 17))));
    // A 24-bit BMP of 4000 x 4000 in 54 bytes.
    Bytes bmp = {'B', 'M'};
    le32(bmp, 54);
    le32(bmp, 0);
    le32(bmp, 54);
    le32(bmp, 40);
    le32(bmp, 4000);
    le32(bmp, 4000);
    le16(bmp, 1);
    le16(bmp, 24);
    bmp.resize(54, 0);
    // Radiance data of 16384 x 16384 in under 80 bytes.
    const std::string radianceText = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 16384 +X 16384\n\x02\x02\x40";
    const Bytes radiance(radianceText.begin(), radianceText.end());
    // A complete baseline JPEG cut before its last scan ends: the decoder would make up the rest.
    const uint8_t rgb[8 * 8 * 3] = {};
    ASSERT_TRUE(write_image_jpg(mTemp.path("cut.jpg").c_str(), 8, 8, 3, rgb, 90));
    Bytes cut = read_bytes(mTemp.path("cut.jpg"));
    cut.resize(cut.size() - 6);

    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<EFileType> kinds;
        const char* reason;  // its start
    };
    const Case cases[] = {
        {"huffman", badHuffman, {EFileType::Jpg, EFileType::Png, EFileType::Bmp, EFileType::Tga, EFileType::Hdr}, "JPEG: "},
        {"tga_as_hdr", tga(16384, 10), {EFileType::Hdr, EFileType::Png, EFileType::Jpg}, "unknown image type"},
        {"tga_rle_too_large_for_file", tga(16384, 10), {EFileType::Tga}, "TGA: image too large for its file"},
        {"tga_raw_too_large_for_file", tga(4, 2), {EFileType::Tga}, "TGA: image too large for its file"},
        {"tga_over_the_side_bound", tga(65535, 10), {EFileType::Tga}, "TGA: image of 65535 x 65535 texels, beyond"},
        {"png", bigPng, {EFileType::Png, EFileType::Hdr, EFileType::Tga}, "PNG: image too large for its file"},
        {"bmp", bmp, {EFileType::Bmp, EFileType::Hdr}, "BMP: image too large for its file"},
        {"radiance", radiance, {EFileType::Hdr, EFileType::Png}, "Radiance: image too large for its file"},
        {"cut_jpeg", cut, {EFileType::Jpg}, "JPEG: Premature end of JPEG file"},
    };
    for (const Case& c : cases) {
        for (EFileType kind : c.kinds) {
            SCOPED_TRACE(std::string(c.name) + " as " + file_type_to_extension(kind));
            TextureAsset t(heap());
            EXPECT_EQ(decode(kind, c.bytes, t), 4);
            EXPECT_EQ(std::string(image_failure_reason()).rfind(c.reason, 0), 0u) << image_failure_reason();
            EXPECT_EQ(t.texels.size(), 0u);
        }
    }
    EXPECT_TRUE(log().empty());
}

TEST_F(TextureDecode, every_truncation_of_each_format_decodes_or_fails_inside_its_bytes) {
    // Each cut in a block of exactly its size; whatever a decoder makes of it, nothing outside is
    // read and a failure leaves no texels.
    const uint8_t rgba[4 * 3 * 4] = {1, 2, 3, 4, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180,
                                     190, 200, 210, 220, 230, 240, 5, 15, 25, 35, 45, 55, 65, 75, 85, 95, 105, 115,
                                     125, 135, 145, 155, 165, 175, 185, 195, 205, 215, 225, 235};
    ASSERT_TRUE(write_image_png(mTemp.path("t.png").c_str(), 4, 3, 4, rgba, 0));
    ASSERT_TRUE(write_image_jpg(mTemp.path("t.jpg").c_str(), 4, 3, 4, rgba, 80));
    ASSERT_TRUE(write_image_bmp(mTemp.path("t.bmp").c_str(), 4, 3, 4, rgba));
    ASSERT_TRUE(write_image_tga(mTemp.path("t.tga").c_str(), 4, 3, 4, rgba));
    const float floats[4 * 3 * 3] = {0.5f, 1, 2, 4, 8, 16, 0.25f, 0.125f, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21,
                                     1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6};
    ASSERT_TRUE(write_image_hdr(mTemp.path("t.hdr").c_str(), 4, 3, 3, floats));
    // Eight pixels wide and more: run-length scanlines, where a cut once made the loader spin.
    std::vector<float> wide(12 * 3 * 3);
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = float(i % 5) * 0.75f;  // runs and copies
    ASSERT_TRUE(write_image_hdr(mTemp.path("t8.hdr").c_str(), 12, 3, 3, wide.data()));
    const struct {
        const char* file;
        EFileType kind;
    } files[] = {{"t.png", EFileType::Png}, {"t.jpg", EFileType::Jpg}, {"t.bmp", EFileType::Bmp},
                 {"t.tga", EFileType::Tga}, {"t.hdr", EFileType::Hdr}, {"t8.hdr", EFileType::Hdr}};
    for (const auto& f : files) {
        const Bytes whole = read_bytes(mTemp.path(f.file));
        for (size_t length = 1; length < whole.size(); ++length) {
            SCOPED_TRACE(std::string(f.file) + " cut at " + std::to_string(length));
            TextureAsset t(heap());
            const int result = decode(f.kind, Bytes(whole.begin(), whole.begin() + long(length)), t);
            EXPECT_TRUE(result == 0 || result == 4) << result;
            if (result != 0) {
                EXPECT_EQ(t.texels.size(), 0u);
            }
        }
        TextureAsset t(heap());
        ASSERT_EQ(decode(f.kind, whole, t), 0) << f.file;
        EXPECT_EQ(t.height, 3u);
    }

    // A run-length packet that copies nothing is refused rather than read forever.
    Bytes zero = read_bytes(mTemp.path("t8.hdr"));
    const size_t pixels = std::string(zero.begin(), zero.end()).find("+X 12\n") + 6;
    ASSERT_EQ(zero[pixels], 2);  // the first scanline's header, then its first packet
    zero[pixels + 4] = 0;
    TextureAsset t(heap());
    EXPECT_EQ(decode(EFileType::Hdr, zero, t), 4);
    EXPECT_STREQ(image_failure_reason(), "Radiance: bad run-length data");
    EXPECT_TRUE(log().empty());
}

TEST_F(TextureDecode, signatures_choose_the_decoder_whatever_the_kind_claims) {
    // An image in another format than its name says decodes by its signature; a 16-bit PNG keeps
    // its high byte; a palette PNG expands; grey JPEGs come out grey with alpha 255.
    const uint8_t rgb[2 * 2 * 3] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    ASSERT_TRUE(write_image_png(mTemp.path("c.png").c_str(), 2, 2, 3, rgb, 0));
    ASSERT_TRUE(write_image_bmp(mTemp.path("c.bmp").c_str(), 2, 2, 3, rgb));
    const uint8_t grey[8 * 8] = {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
                                 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
                                 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
                                 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128};
    ASSERT_TRUE(write_image_jpg(mTemp.path("g.jpg").c_str(), 8, 8, 1, grey, 100));
    const struct {
        const char* file;
        EFileType kind;
        Bytes firstTexel;
        uint8_t tolerance;
    } rows[] = {
        {"c.png", EFileType::Tga, {10, 20, 30, 0xFF}, 0},
        {"c.png", EFileType::Jpg, {10, 20, 30, 0xFF}, 0},
        {"c.bmp", EFileType::Png, {10, 20, 30, 0xFF}, 0},
        {"g.jpg", EFileType::Png, {128, 128, 128, 0xFF}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        TextureAsset t(heap());
        ASSERT_EQ(decode(row.kind, read_bytes(mTemp.path(row.file)), t), 0) << image_failure_reason();
        for (uint32_t c = 0; c < 4; ++c) EXPECT_NEAR(t.texels[c], row.firstTexel[c], row.tolerance) << c;
    }
    TextureAsset sixteen(heap());
    ASSERT_EQ(decode(EFileType::Png, make_png16(), sixteen), 0);
    EXPECT_EQ(Bytes(sixteen.texels.begin(), sixteen.texels.end()), (Bytes{0x12, 0x12, 0x12, 0xFF}));
    EXPECT_TRUE(log().empty());
}

TEST_F(TextureDecode, exr_channels_types_and_refusals) {
    TextureAsset f(heap());
    ASSERT_EQ(decode(EFileType::Exr, make_exr(3, 2, {"B", "G", "R"}, {2, 2, 2}), f), 0);
    EXPECT_EQ(f.format, ETextureFormat::RGBA32_Float);
    EXPECT_EQ(f.width, 3u);
    EXPECT_EQ(f.height, 2u);
    float4 c = f.load_f4(1, 1, 0);  // texel 4: R is channel 3, B channel 1
    EXPECT_FLOAT_EQ(c.x, 3.04f);
    EXPECT_FLOAT_EQ(c.z, 1.04f);
    EXPECT_FLOAT_EQ(c.w, 1.0f);

    TextureAsset h(heap());
    ASSERT_EQ(decode(EFileType::Exr, make_exr(3, 2, {"A", "B", "G", "R"}, {1, 1, 1, 1}), h), 0);
    EXPECT_EQ(h.format, ETextureFormat::RGBA16_Float);
    EXPECT_EQ(h.texels.size(), 48u);
    EXPECT_FLOAT_EQ(h.load_f4(0, 0, 0).w, 1.0f);  // A is channel 0: value 1.0
    EXPECT_EQ(log().take(), std::vector<std::string>{});

    TextureAsset r(heap());
    EXPECT_EQ(decode(EFileType::Exr, make_exr(2, 2, {"B", "G", "R"}, {2, 1, 1}), r), 3);
    EXPECT_EQ(log().take(), std::vector<std::string>{warning_line("EXR image channels are of different types.",
                                                                  "ImageLoader")});
    EXPECT_EQ(decode(EFileType::Exr, make_exr(2, 2, {"G", "R"}, {2, 2}), r), 3);
    EXPECT_EQ(log().take(), std::vector<std::string>{warning_line(
                                "EXR image is missing one of the required R, G, B channels.", "ImageLoader")});
    // Magic or version wrong, tiled flag set.
    Bytes exr = make_exr(2, 2, {"B", "G", "R"}, {2, 2, 2});
    Bytes badVersion = exr;
    badVersion[4] = 1;
    EXPECT_EQ(decode(EFileType::Exr, badVersion, r), 3);
    Bytes tiled = exr;
    tiled[5] |= 0x2;
    EXPECT_EQ(decode(EFileType::Exr, tiled, r), 3);
    EXPECT_EQ(log().take().size(), 1u);
}

TEST_F(TextureDecode, exr_layouts_compressions_and_windows_read_back_exactly) {
    // Files of the library's writer: each texel must be the value written, R, G, B and A taken by
    // name whatever other channels the file holds, alpha 1 when it has none.
    auto spec = [](int w, int h, std::vector<std::string> names, exr_pixel_type_t type, exr_compression_t compression) {
        ExrFixture f;
        f.width = w;
        f.height = h;
        f.names = std::move(names);
        f.types.assign(f.names.size(), type);
        f.compression = compression;
        return f;
    };
    auto tiled = [](ExrFixture f, int tw, int th, exr_tile_level_mode_t levels) {
        f.tiled = true;
        f.tileWidth = tw;
        f.tileHeight = th;
        f.levels = levels;
        return f;
    };
    auto moved = [](ExrFixture f, exr_attr_v2i_t origin, exr_lineorder_t order) {
        f.originX = origin.x;
        f.originY = origin.y;
        f.lineOrder = order;
        return f;
    };
    const std::vector<std::string> bgr = {"B", "G", "R"}, abgr = {"A", "B", "G", "R"};
    const std::vector<std::string> extra = {"A", "B", "G", "R", "Z", "depth.Z"};
    const struct {
        const char* what;
        ExrFixture f;
    } rows[] = {
        {"none, half", spec(5, 3, abgr, EXR_PIXEL_HALF, EXR_COMPRESSION_NONE)},
        {"none, float", spec(5, 3, bgr, EXR_PIXEL_FLOAT, EXR_COMPRESSION_NONE)},
        {"RLE, half", spec(19, 7, bgr, EXR_PIXEL_HALF, EXR_COMPRESSION_RLE)},
        {"ZIPS, float", spec(19, 7, abgr, EXR_PIXEL_FLOAT, EXR_COMPRESSION_ZIPS)},
        {"ZIP over several chunks, half", spec(33, 40, extra, EXR_PIXEL_HALF, EXR_COMPRESSION_ZIP)},
        {"ZIP, float", spec(33, 40, bgr, EXR_PIXEL_FLOAT, EXR_COMPRESSION_ZIP)},
        {"PIZ, half", spec(70, 50, abgr, EXR_PIXEL_HALF, EXR_COMPRESSION_PIZ)},
        {"PIZ, float", spec(70, 50, extra, EXR_PIXEL_FLOAT, EXR_COMPRESSION_PIZ)},
        {"PXR24, half", spec(21, 18, bgr, EXR_PIXEL_HALF, EXR_COMPRESSION_PXR24)},
        {"tiles cut at the edges, ZIP, half", tiled(spec(37, 21, abgr, EXR_PIXEL_HALF, EXR_COMPRESSION_ZIP), 16, 8,
                                                    EXR_TILE_ONE_LEVEL)},
        {"tiles, none, float", tiled(spec(9, 5, bgr, EXR_PIXEL_FLOAT, EXR_COMPRESSION_NONE), 4, 4, EXR_TILE_ONE_LEVEL)},
        {"mip-mapped tiles: level 0", tiled(spec(20, 12, extra, EXR_PIXEL_HALF, EXR_COMPRESSION_PIZ), 8, 8,
                                            EXR_TILE_MIPMAP_LEVELS)},
        {"window at (-5, 7), lines from the bottom",
         moved(spec(11, 35, abgr, EXR_PIXEL_HALF, EXR_COMPRESSION_ZIP), {{-5, 7}}, EXR_LINEORDER_DECREASING_Y)},
        {"tiled window at (3, -9)",
         moved(tiled(spec(11, 10, bgr, EXR_PIXEL_HALF, EXR_COMPRESSION_ZIPS), 4, 4, EXR_TILE_ONE_LEVEL), {{3, -9}},
               EXR_LINEORDER_INCREASING_Y)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Bytes file = write_exr(row.f);
        ASSERT_FALSE(file.empty());
        TextureAsset t(heap());
        ASSERT_EQ(decode(EFileType::Exr, file, t), 0);
        const bool half = row.f.types[0] == EXR_PIXEL_HALF;
        EXPECT_EQ(t.format, half ? ETextureFormat::RGBA16_Float : ETextureFormat::RGBA32_Float);
        ASSERT_EQ(t.width, uint32_t(row.f.width));
        ASSERT_EQ(t.height, uint32_t(row.f.height));
        ASSERT_EQ(t.texels.size(), t.width * t.height * (half ? 8u : 16u));
        int slot[4] = {-1, -1, -1, -1};  // channel index of R, G, B, A
        for (size_t c = 0; c < row.f.names.size(); ++c) {
            const std::string& n = row.f.names[c];
            if (n.size() == 1 && std::string("RGBA").find(n[0]) != std::string::npos) {
                slot[std::string("RGBA").find(n[0])] = int(c);
            }
        }
        for (int y = 0; y < row.f.height; ++y) {
            for (int x = 0; x < row.f.width; ++x) {
                for (int k = 0; k < 4; ++k) {
                    float expected = slot[k] < 0 ? 1.0f : exr_fixture_value(slot[k], x, y, row.f.width);
                    if (half) expected = half_to_float(float_to_half(expected));
                    const size_t at = (size_t(y) * t.width + size_t(x)) * 4 + size_t(k);
                    float got;
                    if (half) {
                        uint16_t bits;
                        std::memcpy(&bits, t.texels.data() + at * 2, 2);
                        got = half_to_float(bits);
                    } else {
                        std::memcpy(&got, t.texels.data() + at * 4, 4);
                    }
                    ASSERT_EQ(got, expected) << x << ", " << y << " channel " << k;
                }
            }
        }
    }
    EXPECT_TRUE(log().empty());

    // Deep and multi-part files, subsampled colour and integer colour are refused with a warning.
    Bytes deep = make_exr(2, 2, {"B", "G", "R"}, {1, 1, 1});
    deep[5] |= 0x8;
    Bytes multiPart = deep;
    multiPart[5] = 0x10;
    RawExr subsampled;  // 4 x 4 texels, colour 2 x 2
    subsampled.header({"B", "G", "R"}, 1, 0, 0, 0, 3, 3, 2);
    subsampled.u8(0);
    for (int i = 0; i < 4; ++i) subsampled.u64(0);
    const struct {
        const char* what;
        Bytes bytes;
        const char* warning;
    } refused[] = {
        {"deep", deep, "EXR image is deep or multi-part, which is not supported."},
        {"multi-part", multiPart, "EXR image is deep or multi-part, which is not supported."},
        {"integer colour", write_exr(spec(2, 2, bgr, EXR_PIXEL_UINT, EXR_COMPRESSION_ZIP)),
         "EXR image channels are of unsupported type. 0"},
        {"subsampled colour", subsampled.b, "EXR image channels are subsampled, which is not supported."},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        TextureAsset t(heap());
        EXPECT_EQ(decode(EFileType::Exr, r.bytes, t), 3);
        EXPECT_EQ(log().take(), std::vector<std::string>{warning_line(r.warning, "ImageLoader")});
    }
}

TEST_F(TextureDecode, dds_headers_sizes_and_limits) {
    struct Row {
        const char* what;
        DdsSpec spec;
        int64_t trim;  // bytes removed from the end
        bool ok;
        ETextureType type;
        uint32_t layers;
    };
    auto with = [](auto edit) {
        DdsSpec s;
        edit(s);
        return s;
    };
    const Row rows[] = {
        {"legacy RGBA8", DdsSpec{}, 0, true, ETextureType::Tex2D, 1},
        {"data one byte short", DdsSpec{}, 1, false, ETextureType::Tex2D, 1},
        {"cube, all faces", with([](DdsSpec& s) { s.caps2 = 0xFE00 | 0x200; s.data = 64 * 6; }), 0, true,
         ETextureType::Cube, 6},
        {"cube, missing faces", with([](DdsSpec& s) { s.caps2 = 0x200 | 0x400; s.data = 64 * 6; }), 0, false,
         ETextureType::Cube, 6},
        {"15 mips on 16384 x 1", with([](DdsSpec& s) { s.width = 16384; s.height = 1; s.mips = 15; s.pfFlags = 0x20000;
                                                      s.bits = 8; s.r = 0xFF; s.g = s.b = s.a = 0; s.data = 32767; }),
         0, true, ETextureType::Tex2D, 1},
        {"16 mips", with([](DdsSpec& s) { s.width = 65536; s.height = 1; s.mips = 16; s.data = 0; }), 0, false,
         ETextureType::Tex2D, 1},
        {"more mips than the sides allow", with([](DdsSpec& s) { s.mips = 4; }), 0, false, ETextureType::Tex2D, 1},
        {"zero width", with([](DdsSpec& s) { s.width = 0; }), 0, false, ETextureType::Tex2D, 1},
        {"BC3 through DXT5", with([](DdsSpec& s) { s.pfFlags = 0x4; s.fourCC = 0x35545844u; s.data = 16; }), 0, true,
         ETextureType::Tex2D, 1},
        {"DX10 cube array", with([](DdsSpec& s) { s.dx10 = true; s.misc = 0x4; s.arraySize = 2; s.data = 64 * 12; }), 0,
         true, ETextureType::CubeArray, 12},
        {"DX10 cube array over the cube limits",
         with([](DdsSpec& s) { s.dx10 = true; s.misc = 0x4; s.arraySize = 400; s.data = 0; }), 0, false,
         ETextureType::CubeArray, 0},
        {"DX10 16384 x 16384 x 16 B wraps 32 bits",
         with([](DdsSpec& s) { s.dx10 = true; s.dxgi = 2; s.width = s.height = 16384; s.data = 0; }), 0, false,
         ETextureType::Tex2D, 1},
        {"DX10 array size 0", with([](DdsSpec& s) { s.dx10 = true; s.arraySize = 0; }), 0, false, ETextureType::Tex2D, 1},
        {"DX10 one-dimensional", with([](DdsSpec& s) { s.dx10 = true; s.dimension = 2; s.flags = 0; s.data = 16; }), 0,
         true, ETextureType::Tex1D, 1},
        {"DX10 unknown dimension", with([](DdsSpec& s) { s.dx10 = true; s.dimension = 7; }), 0, false,
         ETextureType::Tex2D, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes dds = make_dds(row.spec);
        dds.resize(size_t(int64_t(dds.size()) - row.trim));
        TextureAsset t(heap());
        EXPECT_EQ(decode(EFileType::Dds, dds, t), row.ok ? 0 : 3);
        if (!row.ok) continue;
        EXPECT_EQ(t.type, row.type);
        EXPECT_EQ(t.depth, row.layers);
        EXPECT_EQ(t.mips, row.spec.mips);
        EXPECT_EQ(t.texels.size(), dds.size() - (row.spec.dx10 ? 148 : 128));
        EXPECT_EQ(t.texels[0], 1);
    }
    EXPECT_TRUE(log().empty());

    // A DX10 format without an engine code is reported, then refused; through a legacy header
    // (none maps to it) it is refused silently.
    TextureAsset t(heap());
    EXPECT_EQ(decode(EFileType::Dds, make_dds(with([](DdsSpec& s) { s.dx10 = true; s.dxgi = 98; })), t), 3);
    EXPECT_TRUE(log().only(assert_line("DDS Loader: Unsupported format encountered, support me.")));
    // Short headers: 127 bytes, header size 123, DX10 under 148 bytes.
    Bytes shortFile = make_dds(DdsSpec{});
    shortFile.resize(127);
    EXPECT_EQ(decode(EFileType::Dds, shortFile, t), 3);
    Bytes wrongHeader = make_dds(DdsSpec{});
    put_u32(wrongHeader, 4, 123);
    EXPECT_EQ(decode(EFileType::Dds, wrongHeader, t), 3);
    Bytes dx10 = make_dds(with([](DdsSpec& s) { s.dx10 = true; s.data = 0; }));
    dx10.resize(147);
    EXPECT_EQ(decode(EFileType::Dds, dx10, t), 3);
    EXPECT_EQ(dds_surface_bytes(71, 5, 5), 32u);  // 2 x 2 blocks of 8 bytes
    EXPECT_EQ(dds_surface_bytes(68, 3, 2), 16u);
}

TEST_F(TextureDecode, every_cut_of_every_fixture_is_refused_inside_its_bytes) {
    const uint8_t rgb[4 * 3] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_TRUE(write_image_png(mTemp.path("a.png").c_str(), 2, 2, 3, rgb, 0));
    const float hdr[2 * 3] = {0.5f, 1.0f, 2.0f, 4.0f, 8.0f, 16.0f};
    ASSERT_TRUE(write_image_hdr(mTemp.path("a.hdr").c_str(), 2, 1, 3, hdr));
    ASSERT_TRUE(write_image_jpg(mTemp.path("a.jpg").c_str(), 2, 2, 3, rgb, 90));
    JpegFixture progressive;
    progressive.progressive = true;
    ExrFixture tiled;
    tiled.width = 11;
    tiled.height = 6;
    tiled.names = {"A", "B", "G", "R"};
    tiled.types.assign(4, EXR_PIXEL_HALF);
    tiled.tiled = true;
    tiled.tileWidth = tiled.tileHeight = 4;
    ExrFixture lines = tiled;
    lines.tiled = false;
    lines.height = 40;  // three chunks of 16 lines
    lines.compression = EXR_COMPRESSION_NONE;
    struct Fixture {
        EFileType kind;
        Bytes bytes;
    };
    const Fixture fixtures[] = {
        {EFileType::Png, read_bytes(mTemp.path("a.png"))},
        {EFileType::Hdr, read_bytes(mTemp.path("a.hdr"))},
        {EFileType::Jpg, read_bytes(mTemp.path("a.jpg"))},
        {EFileType::Jpg, write_jpeg(progressive)},
        {EFileType::Dds, make_dds(DdsSpec{})},
        {EFileType::Dds, make_dds(DdsSpec{.dx10 = true})},
        {EFileType::Exr, make_exr(2, 2, {"B", "G", "R"}, {1, 1, 1})},
        {EFileType::Exr, write_exr(tiled)},
        {EFileType::Exr, write_exr(lines)},
    };
    for (const Fixture& f : fixtures) {
        TextureAsset whole(heap());
        ASSERT_EQ(decode(f.kind, f.bytes, whole), 0);
        for (size_t n = 0; n < f.bytes.size(); ++n) {
            TextureAsset t(heap());
            const int result = decode(f.kind, Bytes(f.bytes.begin(), f.bytes.begin() + int64_t(n)), t);
            // A PNG decodes without its end chunk; a cut JPEG, DDS or EXR file is always refused.
            if (f.kind == EFileType::Jpg || f.kind == EFileType::Dds || f.kind == EFileType::Exr) {
                EXPECT_NE(result, 0) << int(f.kind) << " cut at " << n;
            }
            if (result != 0) {
                EXPECT_EQ(t.texels.size(), 0u);
            } else {
                EXPECT_EQ(t.texels.size(), t.width * t.height * texture_bytes_per_texel(t));
            }
        }
    }
    log().take();
}

TEST_F(TextureDecode, generate_mips_levels_clamping_and_srgb_average) {
    TextureAsset t(heap());
    t.type = ETextureType::Tex2D;
    t.format = ETextureFormat::RGBA8_UNorm;
    t.width = 4;
    t.height = 1;
    t.depth = 1;
    t.mips = 1;
    t.texels.resize(16);
    EXPECT_FALSE(TextureProcessor::generate_mips(t));  // a side of 1
    EXPECT_EQ(t.texels.size(), 16u);

    // 5 x 3: texel value = x + 10 y in every channel.
    t.width = 5;
    t.height = 3;
    t.texels.resize(60);
    for (uint32_t y = 0; y < 3; ++y) {
        for (uint32_t x = 0; x < 5; ++x) std::memset(t.texels.data() + (y * 5 + x) * 4, int(x + 10 * y), 4);
    }
    ASSERT_TRUE(TextureProcessor::generate_mips(t));
    EXPECT_EQ(t.mips, 3u);
    ASSERT_EQ(t.texels.size(), (15u + 2u + 1u) * 4u);
    // Level 1 (2 x 1): blocks {0,1}x{0,1} -> (0+1+10+11)/4 = 5, {2,3}x{0,1} -> 7 (integer mean).
    EXPECT_EQ(t.texels[15 * 4], 5);
    EXPECT_EQ(t.texels[16 * 4], 7);
    // Level 2 (1 x 1) from 2 x 1: x clamped to 1 for the second column, y clamped to 0: (5+7+5+7)/4.
    EXPECT_EQ(t.texels[17 * 4], 6);
    EXPECT_FALSE(TextureProcessor::generate_mips(t));  // already has mips

    // sRGB: two black and two white texels average in linear space.
    TextureAsset s(heap());
    s.type = ETextureType::Tex2D;
    s.format = ETextureFormat::RGBA8_SRGB;
    s.width = s.height = 2;
    s.depth = s.mips = 1;
    s.texels.resize(16);
    const uint32_t texels[4] = {0xFF000000u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFF000000u};
    std::memcpy(s.texels.data(), texels, 16);
    ASSERT_TRUE(TextureProcessor::generate_mips(s));
    EXPECT_EQ(s.mips, 2u);
    EXPECT_EQ(s.texels[16], 188);
    EXPECT_EQ(s.texels[19], 255);
    s.format = ETextureFormat::RGBA16_Float;
    s.mips = 1;
    EXPECT_FALSE(TextureProcessor::generate_mips(s));
}

TEST_F(TextureDecode, srgb_mips_are_the_linear_average_bit_for_bit_in_exactly_the_chain) {
    // 512 x 512: the 2 x 2 block (bx, by) holds bytes bx and by side by side in red (every pair of
    // bytes once), mixed in green and blue, and an alpha of its own; every level after the first
    // is downsample_rgba8_srgb of the level before, and the texels take the chain's bytes only.
    TextureAsset t(heap());
    t.type = ETextureType::Tex2D;
    t.format = ETextureFormat::RGBA8_SRGB;
    t.width = t.height = 512;
    t.depth = t.mips = 1;
    t.texels.resize(512 * 512 * 4);
    uint32_t* level = reinterpret_cast<uint32_t*>(t.texels.data());
    for (uint32_t y = 0; y < 512; ++y) {
        for (uint32_t x = 0; x < 512; ++x) {
            const uint32_t v = x % 2 == 0 ? x / 2 : y / 2;
            level[y * 512 + x] = v | ((v * 7 + y) & 0xFFu) << 8 | ((v * 13 + x * 3) & 0xFFu) << 16 | ((x ^ y) & 0xFFu) << 24;
        }
    }
    ASSERT_TRUE(TextureProcessor::generate_mips(t));
    ASSERT_EQ(t.mips, 10u);
    EXPECT_EQ(t.texels.capacity(), t.texels.size());
    EXPECT_EQ(t.texels.size(), texture_chain_texels(512, 512, 10) * 4);
    level = reinterpret_cast<uint32_t*>(t.texels.data());
    for (uint32_t side = 512; side > 1; side /= 2) {
        const uint32_t* next = level + side * side;
        for (uint32_t y = 0; y < side / 2; ++y) {
            for (uint32_t x = 0; x < side / 2; ++x) {
                const uint32_t* row0 = level + 2 * y * side + 2 * x;
                const uint32_t* row1 = row0 + side;
                ASSERT_EQ(next[y * (side / 2) + x], downsample_rgba8_srgb(row0[0], row0[1], row1[0], row1[1]))
                    << side << ": " << x << ", " << y;
            }
        }
        level = const_cast<uint32_t*>(next);
    }
}

TEST_F(TextureDecode, image_files_and_cube_faces) {
    // A file decode through the allocator, freed through it; a missing file gives stb's reason.
    const uint8_t rgb[2 * 3] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(write_image_tga(mTemp.path("f.tga").c_str(), 2, 1, 3, rgb));
    int w = 0, h = 0, c = 0;
    uint8_t* pixels = load_image_file(mTemp.path("f.tga").c_str(), &w, &h, &c, 4, &heap());
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(c, 3);
    EXPECT_EQ(pixels[4], 4);
    free_image(pixels, &heap());
    EXPECT_EQ(load_image_file(mTemp.path("none.tga").c_str(), &w, &h, &c, 4, &heap()), nullptr);
    EXPECT_STREQ(image_failure_reason(), "can't fopen");
    // PNG and JPEG files go through their own decoders, in the file's channels or those asked for;
    // TGA data is a TGA only by its name.
    ASSERT_TRUE(write_image_png(mTemp.path("f.png").c_str(), 2, 1, 3, rgb, 0));
    const uint8_t grey[2] = {90, 200};
    ASSERT_TRUE(write_image_png(mTemp.path("g.png").c_str(), 2, 1, 1, grey, 0));
    const struct {
        const char* file;
        int wanted;
        int channels;
        Bytes pixels;
    } files[] = {
        {"f.png", 0, 3, {1, 2, 3, 4, 5, 6}},
        {"f.png", 4, 3, {1, 2, 3, 255, 4, 5, 6, 255}},
        {"g.png", 0, 1, {90, 200}},
        {"g.png", 2, 1, {90, 255, 200, 255}},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(std::string(f.file) + " into " + std::to_string(f.wanted));
        uint8_t* decoded = load_image_file(mTemp.path(f.file).c_str(), &w, &h, &c, f.wanted, &heap());
        ASSERT_NE(decoded, nullptr) << image_failure_reason();
        EXPECT_EQ(w, 2);
        EXPECT_EQ(h, 1);
        EXPECT_EQ(c, f.channels);
        EXPECT_EQ(Bytes(decoded, decoded + f.pixels.size()), f.pixels);
        free_image(decoded, &heap());
    }
    std::filesystem::copy_file(mTemp.path("f.tga"), mTemp.path("f.dat"));
    EXPECT_EQ(load_image_file(mTemp.path("f.dat").c_str(), &w, &h, &c, 4, &heap()), nullptr);
    EXPECT_STREQ(image_failure_reason(), "unknown image type");
    EXPECT_EQ(current_decode_allocator(), nullptr);

    // 512 x 256 floats give six 256 x 256 faces; a constant image stays constant.
    TextureAsset source(heap());
    source.type = ETextureType::Tex2D;
    source.format = ETextureFormat::RGBA32_Float;
    source.width = 512;
    source.height = 256;
    source.depth = source.mips = 1;
    source.texels.resize(512 * 256 * 16);
    for (uint32_t y = 0; y < 256; ++y) {
        for (uint32_t x = 0; x < 512; ++x) source.store({0.25f, 0.5f, 0.75f, 1.0f}, x, y, 0);
    }
    TextureAsset cube(heap());
    ASSERT_EQ(cubemap_longlat_to_face_array(source, cube), EAssetResult::Success);
    EXPECT_EQ(cube.type, ETextureType::Cube);
    EXPECT_EQ(cube.width, 256u);
    EXPECT_EQ(cube.depth, 6u);
    EXPECT_EQ(cube.texels.size(), 256u * 256u * 6u * 16u);
    EXPECT_FLOAT_EQ(cube.load_f4(17, 200, 5).y, 0.5f);
    source.format = ETextureFormat::RGBA8_UNorm;
    TextureAsset refused(heap());
    EXPECT_EQ(cubemap_longlat_to_face_array(source, refused), EAssetResult::InvalidData);
    EXPECT_TRUE(log().only(assert_line(
        "cubemap_longlat_to_face_array Only support RGBA8_SRGB RGBA16_Float RGBA32_Float Textures.")));

    // Face directions are unit vectors; +Y maps to the top row of the lat-long image.
    const float3 d = cube_face_direction(1, {0.5f, 0.5f});
    EXPECT_FLOAT_EQ(d.z, 1.0f);
    EXPECT_FLOAT_EQ(direction_to_longlat({0.0f, 1.0f, 0.0f}).y, 1.0f);
}

TEST_F(TextureDecode, environment_images_beyond_the_half_range_are_kept_whole_as_finite_scaled_halves) {
    // The exponent: 0 within the half range, else the largest value lands in [2^13, 2^14).
    EXPECT_EQ(environment_scale_exponent(0.0f), 0u);
    EXPECT_EQ(environment_scale_exponent(65504.0f), 0u);
    EXPECT_EQ(environment_scale_exponent(std::nanf("")), 0u);
    for (const float v : {65505.0f, 1e5f, 1e6f, 1e30f, 3.4028235e38f}) {
        const uint32_t k = environment_scale_exponent(v);
        EXPECT_GE(std::ldexp(v, -int(k)), 8192.0f) << v;
        EXPECT_LT(std::ldexp(v, -int(k)), 16384.0f) << v;
    }

    // Radiance files (three floats a texel, converted on several threads) and float EXR files
    // (converted in place), within and beyond the half range: each half is the float decode's
    // value x 2^-k, the same bits as float_to_half within the range, finite beyond it.
    auto radiance = [&](const char* name, std::vector<float> rgb) {
        EXPECT_TRUE(write_image_hdr(mTemp.path(name).c_str(), int(rgb.size() / 3), 1, 3, rgb.data()));
        return read_bytes(mTemp.path(name));
    };
    auto exr = [](float peak) {
        ImfFixture f;
        f.width = 5;
        f.height = 3;
        f.compression = Imf::NO_COMPRESSION;
        f.alpha = true;
        f.value = [peak](int c, int x, int y) {
            return c == 3 ? 1.0f : (x == 4 && y == 1 ? peak : float(c + 1) * 0.1f * float(x + 1) * float(y + 1));
        };
        return write_imf(f);
    };
    struct Case {
        const char* what;
        EFileType kind;
        Bytes file;
        uint32_t exponent;
    };
    const Case cases[] = {
        {"radiance in range", EFileType::Hdr, radiance("in.hdr", {0.25f, 3e4f, 60000.0f, 1e-3f, 2.0f, 7.0f}), 0},
        {"radiance 1e6 sun", EFileType::Hdr, radiance("sun.hdr", {0.25f, 3e4f, 1e6f, 1e-3f, 2.0f, 1e5f}), 6},
        {"radiance 1e30", EFileType::Hdr, radiance("huge.hdr", {0.25f, 1e30f, 1.0f, 1e-3f, 2.0f, 7.0f}), 86},
        {"exr in range", EFileType::Exr, exr(65504.0f), 0},
        {"exr 2e6", EFileType::Exr, exr(2e6f), 7},
        {"exr 1e38", EFileType::Exr, exr(1e38f), 113},
    };
    for (const Case& c : cases) {
        TextureAsset floats(heap()), halves(heap());
        ASSERT_EQ(decode(c.kind, c.file, floats), 0) << c.what;
        ASSERT_EQ(floats.format, ETextureFormat::RGBA32_Float) << c.what;
        ASSERT_EQ(decode_environment(c.kind, c.file, halves), 0) << c.what;
        EXPECT_EQ(halves.format, ETextureFormat::RGBA16_Float) << c.what;
        EXPECT_EQ(halves.scaleExponent, c.exponent) << c.what;
        ASSERT_EQ(halves.texels.size(), floats.texels.size() / 2) << c.what;
        const float* f = reinterpret_cast<const float*>(floats.texels.data());
        const uint16_t* h = reinterpret_cast<const uint16_t*>(halves.texels.data());
        for (uint32_t i = 0; i < halves.texels.size() / 2; ++i) {
            ASSERT_NE(h[i] & 0x7C00u, 0x7C00u) << c.what << ": value " << i << " is not finite";
            if (c.exponent == 0 || i % 4 == 3) {  // alpha is kept as it is
                ASSERT_EQ(h[i], float_to_half(f[i])) << c.what << " " << i;
            } else {
                // Within half an ulp, or half the least subnormal step (2^-25): a value smaller than
                // the largest by more than the halves' range (2^40) is lost.
                ASSERT_NEAR(std::ldexp(half_to_float(h[i]), int(c.exponent)), f[i],
                            std::fabs(f[i]) * 1e-3f + std::ldexp(1.0f, int(c.exponent) - 25))
                    << c.what << " " << i;
            }
        }
    }
    EXPECT_EQ(log().take(), std::vector<std::string>{});
}

TEST_F(TextureDecode, environment_texels_not_finite_or_below_zero_are_read_as_finite_values_not_below_zero) {
    // A 16 x 8 sky of 0.06 to 0.5 (0.5 in many texels), and the same sky with values that renders
    // and broken captures leave, in each kind of float data an environment map is decoded from:
    // every colour of the decode is finite and not below zero, NaN, -infinity and every value below
    // zero read as 0, +infinity as the sky's largest value; the scale is the clean sky's (a texel of
    // -1e30 set it to 2^-86, which made the whole sky 0), every other value and alpha are the clean
    // decode's bit for bit, -0 is kept, and the texels the file holds not finite or below zero are
    // counted once each.
    constexpr int W = 16, H = 8;
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    struct Bad {
        int x, y, c;  // c 3: the whole colour
        float value;
    };
    auto sky = [](int c, int x, int y) { return 0.06f + 0.44f * float((x * 3 + y * 5 + c * 7) % 16) / 15.0f; };
    // The sky with `bad` (and a texel of `peak` at (0, 0) when it is not 0), as `write` writes it.
    auto values = [&](const std::vector<Bad>& bad, float peak) {
        std::vector<float> v(size_t(W) * H * 4);
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                for (int c = 0; c < 4; ++c) v[size_t(y * W + x) * 4 + size_t(c)] = c == 3 ? 1.0f : sky(c, x, y);
            }
        }
        if (peak != 0.0f) v[0] = peak;
        for (const Bad& b : bad) {
            for (int c = 0; c < 3; ++c) {
                if (b.c == 3 || b.c == c) v[size_t(b.y * W + b.x) * 4 + size_t(c)] = b.value;
            }
        }
        return v;
    };
    auto exr = [](Imf::PixelType type) {
        return [type](const std::vector<float>& v) {
            ImfFixture f;
            f.width = W;
            f.height = H;
            f.compression = Imf::ZIP_COMPRESSION;
            f.type = type;
            f.value = [v](int c, int x, int y) { return v[size_t(y * W + x) * 4 + size_t(c)]; };
            return write_imf(f);
        };
    };
    auto dds = [](uint32_t dxgi) {
        return [dxgi](const std::vector<float>& v) {
            DdsSpec spec;
            spec.width = W;
            spec.height = H;
            spec.dx10 = true;
            spec.dxgi = dxgi;
            const bool halves = dxgi == 10;
            spec.data = uint64_t(v.size()) * (halves ? 2 : 4);
            Bytes b = make_dds(spec);
            for (size_t i = 0; i < v.size(); ++i) {
                if (halves) {
                    const uint16_t h = float_to_half(v[i]);
                    std::memcpy(b.data() + 148 + i * 2, &h, 2);
                } else {
                    std::memcpy(b.data() + 148 + i * 4, &v[i], 4);
                }
            }
            return b;
        };
    };
    struct Case {
        const char* what;
        EFileType kind;
        std::function<Bytes(const std::vector<float>&)> write;
        std::vector<Bad> bad;
        uint64_t count;
        float peak = 0.0f;
        uint32_t exponent = 0;
    };
    const std::vector<Bad> each = {{3, 2, 0, nan}, {9, 4, 3, inf}, {12, 6, 3, -1e30f}};
    const Case cases[] = {
        {"float EXR, NaN", EFileType::Exr, exr(Imf::FLOAT), {{5, 1, 3, nan}}, 1},
        {"float EXR, +inf", EFileType::Exr, exr(Imf::FLOAT), {{5, 1, 3, inf}}, 1},
        {"float EXR, -1e30", EFileType::Exr, exr(Imf::FLOAT), {{5, 1, 3, -1e30f}}, 1},
        {"float EXR, three in one texel, -inf, -0",
         EFileType::Exr,
         exr(Imf::FLOAT),
         {{2, 2, 0, nan}, {2, 2, 1, inf}, {2, 2, 2, -2.0f}, {7, 3, 3, -inf}, {11, 5, 3, -0.0f}},
         2},
        {"float EXR beyond the half range", EFileType::Exr, exr(Imf::FLOAT), each, 3, 1e6f, 6},
        // Counted as the file holds them: -1e-9 is -0 as a half, -0 is not below zero.
        {"float EXR, values below zero too small for a half",
         EFileType::Exr,
         exr(Imf::FLOAT),
         {{4, 1, 0, -1e-9f}, {6, 3, 2, -1e-6f}, {8, 5, 1, -0.0f}},
         2},
        {"float DDS, a value below zero too small for a half", EFileType::Dds, dds(2), {{2, 7, 1, -1e-9f}}, 1},
        {"half EXR, a negative subnormal",
         EFileType::Exr,
         exr(Imf::HALF),
         {{1, 1, 3, nan}, {6, 2, 3, inf}, {8, 7, 3, -1.0f}, {15, 0, 1, -6e-8f}},
         4},
        {"float DDS", EFileType::Dds, dds(2), each, 3},
        {"half DDS", EFileType::Dds, dds(10), each, 3},
        {"float DDS beyond the half range", EFileType::Dds, dds(2), each, 3, 1e30f, 86},
    };
    for (const Case& c : cases) {
        TextureAsset clean(heap()), decoded(heap());
        uint64_t cleanCount = 99, count = 99;
        ASSERT_EQ(decode_environment(c.kind, c.write(values({}, c.peak)), clean, &cleanCount), 0) << c.what;
        ASSERT_EQ(decode_environment(c.kind, c.write(values(c.bad, c.peak)), decoded, &count), 0) << c.what;
        EXPECT_EQ(cleanCount, 0u) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
        ASSERT_EQ(decoded.format, ETextureFormat::RGBA16_Float) << c.what;
        EXPECT_EQ(clean.scaleExponent, c.exponent) << c.what;
        EXPECT_EQ(decoded.scaleExponent, c.exponent) << c.what;
        ASSERT_EQ(decoded.texels.size(), size_t(W) * H * 8) << c.what;
        const uint16_t* want = reinterpret_cast<const uint16_t*>(clean.texels.data());
        const uint16_t* got = reinterpret_cast<const uint16_t*>(decoded.texels.data());
        uint16_t largest = 0;  // of the clean sky, which no bad texel holds
        for (size_t i = 0; i < size_t(W) * H * 4; ++i) {
            if (i % 4 != 3) largest = std::max(largest, want[i]);
        }
        EXPECT_EQ(largest, float_to_half(std::ldexp(c.peak != 0.0f ? c.peak : 0.5f, -int(c.exponent)))) << c.what;
        for (size_t i = 0; i < size_t(W) * H * 4; ++i) {
            const int x = int(i / 4) % W, y = int(i / 4) / W, channel = int(i % 4);
            uint16_t expected = want[i];
            for (const Bad& b : c.bad) {
                if (b.x == x && b.y == y && (b.c == 3 || b.c == channel) && channel != 3) {
                    // A value whose half is -0 (-0 itself, or too small for a half) is kept as -0.
                    expected = b.value == inf ? largest : float_to_half(b.value) == 0x8000 ? 0x8000 : 0;
                }
            }
            ASSERT_EQ(got[i], expected) << c.what << ": texel (" << x << ", " << y << ") channel " << channel;
            ASSERT_TRUE(channel == 3 || got[i] < 0x7C00u || got[i] == 0x8000u) << c.what;  // finite, not below zero
        }
    }
    EXPECT_EQ(log().take(), std::vector<std::string>{});
}
