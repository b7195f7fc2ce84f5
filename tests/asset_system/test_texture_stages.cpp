// Texture and LUT assets through the database: the stages, flags, ARM composites, the cache,
// the importers' entry points, and the lookup-table reader.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "asset_system/db/asset_loaders.h"
#include "asset_system/db/image_codecs.h"
#include "asset_system/db/lut_reader.h"
#include "asset_system/db/texture_loaders.h"
#include "asset_test_env.h"
#include "core/half.h"
#include "image_fixtures.h"
#include "support/temp_dir.h"

using namespace qel;
using namespace qel::test;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

class TextureStages : public AssetSystemTest {
public:
    // A w x h RGBA8 PNG whose texel (x, y) is (x * 10, y * 10, 100, 255).
    std::string png(const std::string& name, int w, int h, uint8_t blue = 100) {
        std::vector<uint8_t> texels;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) texels.insert(texels.end(), {uint8_t(x * 10), uint8_t(y * 10), blue, 255});
        }
        const std::string path = mTemp.path(name);
        EXPECT_TRUE(write_image_png(path.c_str(), w, h, 4, texels.data(), 0));
        return path;
    }
    static const TextureAsset* texture(AssetId id) {
        return static_cast<const TextureAsset*>(db().get_entry(id)->data.data);
    }
    AssetId create(const std::string& name, uint32_t flags, const DataBuffer* data = nullptr) {
        const DataBuffer empty{};
        return db().create_asset(name.c_str(), EAssetType::Texture, data != nullptr ? data : &empty, flags, true);
    }
    TempDir mTemp;
};

constexpr uint32_t flag(ETextureLoadFlags f) { return uint32_t(f); }

void append_u32(Bytes& b, uint32_t v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + 4);
}
void append_u64(Bytes& b, uint64_t v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + 8);
}

// An "ALut" chunk holding `values` (f32 items of `channels`), plain or byte-delta filtered.
Bytes alut_chunk(uint32_t channels, uint32_t dimension, uint32_t dataType, bool filtered, uint32_t x, uint32_t y,
                 uint32_t z, const Bytes& items) {
    Bytes c = {'A', 'L', 'u', 't'};
    append_u64(c, 28 + items.size());
    for (uint32_t v : {channels, dimension, dataType, uint32_t(filtered), x, y, z}) append_u32(c, v);
    if (!filtered) {
        c.insert(c.end(), items.begin(), items.end());
        return c;
    }
    const size_t itemBytes = channels * (dataType == 1 ? 2 : 4);
    const size_t count = items.size() / itemBytes;
    for (size_t plane = 0; plane < itemBytes; ++plane) {
        uint8_t previous = 0;
        for (size_t i = 0; i < count; ++i) {
            const uint8_t byte = items[i * itemBytes + plane];
            c.push_back(uint8_t(byte - previous));
            previous = byte;
        }
    }
    return c;
}

Bytes float_items(size_t count, uint32_t channels) {
    Bytes out;
    for (size_t i = 0; i < count; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            const float v = float(i) * 0.125f + float(c);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
            out.insert(out.end(), p, p + 4);
        }
    }
    return out;
}

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST_F(TextureStages, file_textures_decode_with_flags_and_mips) {
    const std::string path = png("albedo.png", 4, 4);
    AssetId id = create(path, flag(ETextureLoadFlags::Srgb));
    const AssetEntry* entry = db().get_entry(id);
    ASSERT_EQ(entry->status, EAssetStatus::Ready);
    const TextureAsset* t = texture(id);
    EXPECT_EQ(t->format, ETextureFormat::RGBA8_SRGB);
    EXPECT_EQ(t->mips, 1u);
    EXPECT_EQ(entry->data.size, 64u + sizeof(TextureAsset));

    // The type's GenerateMips flag builds the chain; NoMips on the entry keeps one level.
    db().set_type_flags(flag(ETextureLoadFlags::GenerateMips), EAssetType::Texture);
    const std::string second = png("second.png", 4, 4);
    AssetId mipped = create(second, 0);
    EXPECT_EQ(texture(mipped)->mips, 3u);
    EXPECT_EQ(db().get_entry(mipped)->data.size, (16u + 4u + 1u) * 4u + sizeof(TextureAsset));
    const std::string third = png("third.png", 4, 4);
    EXPECT_EQ(texture(create(third, flag(ETextureLoadFlags::NoMips)))->mips, 1u);

    // A half-float texture cannot get a chain: warned, still Ready with one mip.
    const std::string exrLike = mTemp.path("sky.hdr");
    const float hdr[4 * 3] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_TRUE(write_image_hdr(exrLike.c_str(), 2, 2, 3, hdr));
    AssetId sky = create(exrLike, 0);
    EXPECT_EQ(db().get_entry(sky)->status, EAssetStatus::Ready);
    EXPECT_EQ(texture(sky)->mips, 1u);
    EXPECT_TRUE(log().only(warning_line("Mip generation failed for TextureAsset: " + exrLike)));

    // Empty: a record for its creator to fill.
    AssetId blank = create("ibl_rad:0000000000000001", flag(ETextureLoadFlags::Empty));
    EXPECT_EQ(db().get_entry(blank)->status, EAssetStatus::Ready);
    EXPECT_EQ(texture(blank)->format, ETextureFormat::Undefined);
    EXPECT_EQ(texture(blank)->type, ETextureType::None);
    EXPECT_EQ(db().get_entry(blank)->data.size, sizeof(TextureAsset));

    // Unload frees the texture and leaves the asset Created.
    EXPECT_EQ(db().unload_asset(id, true).status, EAssetStatus::Created);
    EXPECT_EQ(db().get_entry(id)->data.data, nullptr);
}

namespace {

uint64_t peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return uint64_t(usage.ru_maxrss) * 1024u;
}

void append_be32(Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
}

}  // namespace

// Every format whose header states its size: a file of a header past the side bound and then
// 512 MiB (sparse: no disk behind it) is refused from its header, with one line naming the
// size, before the rest is read (the process's peak memory stays far below the file's size).
TEST_F(TextureStages, oversize_images_are_refused_from_their_header_before_the_file_is_read) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    append_be32(png, 16385);
    append_be32(png, 8193);
    png.insert(png.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
    // A JFIF segment, then a baseline frame header of 8193 x 20000.
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
                  0xFF, 0xC0, 0, 17, 8, 0x20, 0x01, 0x4E, 0x20, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
    Bytes bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0};
    append_u32(bmp, 16385);
    append_u32(bmp, uint32_t(-8193));  // top-down
    bmp.insert(bmp.end(), {1, 0, 24, 0, 0, 0, 0, 0});
    const Bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x4E, 0x01, 0x20, 24, 0};
    const std::string radianceText = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8193 +X 16386\n";
    const Bytes radiance(radianceText.begin(), radianceText.end());
    RawExr exr;
    exr.header({"B", "G", "R"}, 1, 0, 0, 0, 16385, 8192);
    exr.u8(0);
    Bytes dds = {'D', 'D', 'S', ' '};
    append_u32(dds, 124);
    append_u32(dds, 0x1007);  // caps, height, width, pixel format
    append_u32(dds, 16384);   // height
    append_u32(dds, 32768);   // width
    dds.resize(76, 0);
    append_u32(dds, 32);
    append_u32(dds, 0x4);  // a four-character code
    dds.insert(dds.end(), {'D', 'X', '1', '0'});
    dds.resize(128, 0);
    for (uint32_t v : {28u, 3u, 0u, 1u, 0u}) append_u32(dds, v);  // RGBA8, 2D, one layer

    const struct {
        const char* name;
        const Bytes& header;
        const char* reason;
    } cases[] = {
        {"sky.png", png, "PNG: image of 16385 x 8193 texels, beyond the engine's 16384 a side"},
        {"sky.jpg", jpeg, "JPEG: image of 20000 x 8193 texels, beyond the engine's 16384 a side"},
        {"sky.bmp", bmp, "BMP: image of 16385 x 8193 texels, beyond the engine's 16384 a side"},
        {"sky.tga", tga, "TGA: image of 20000 x 8193 texels, beyond the engine's 16384 a side"},
        {"sky.hdr", radiance, "Radiance: image of 16386 x 8193 texels, beyond the engine's 16384 a side"},
        {"sky.exr", exr.b, "EXR: image of 16386 x 8193 texels, beyond the engine's 16384 a side"},
        {"sky.dds", dds,
         "DDS: image of 32768 x 16384 texels, 1 layers, 1 mips, beyond what the engine takes"},
    };
    constexpr uint64_t kFileBytes = 512ull << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = mTemp.write(c.name, as_string(c.header));
        fs::resize_file(path, kFileBytes);
        const uint64_t before = peak_rss_bytes();
        const AssetEntry entry = *db().get_entry(create(path, 0));
        EXPECT_LT(peak_rss_bytes() - before, 32ull << 20) << "peak memory";
        EXPECT_EQ(entry.status, EAssetStatus::Failed);
        EXPECT_EQ(entry.result, EAssetResult::InvalidData);
        EXPECT_TRUE(log().only(warning_line("Failed to load texture: " + path + " - " + c.reason)));
        // The same header in memory gives the same reason.
        if (c.header.data() != exr.b.data()) {
            TextureAsset t(heap());
            EXPECT_NE(decode_image(file_type_from_extension(text_span(fs::path(path).extension().c_str())),
                                   c.header.data(), uint32_t(c.header.size()), false, t, heap()),
                      0);
            EXPECT_STREQ(image_failure_reason(), c.reason);
        }
        fs::remove(path);
        // Every cut of the header, in a block of exactly its size: read inside its bytes, and
        // refused only once the size is all there.
        for (size_t n = 0; n < c.header.size(); ++n) {
            std::vector<uint8_t> cut(c.header.begin(), c.header.begin() + long(n));
            const bool allowed = image_header_size_allowed(file_type_from_extension(text_span(
                                                               fs::path(path).extension().c_str())),
                                                           cut.data(), cut.size());
            if (!allowed) EXPECT_STREQ(image_failure_reason(), c.reason) << n;
        }
    }
}

// Each failure is one warning, "Failed to load texture: <file> - <reason>", with a reason
// (the EXR reader gives none of its own: the stage names the kind).
TEST_F(TextureStages, failed_textures_say_their_file_and_a_reason_once) {
    const std::string whole = png("whole.png", 8, 8);
    std::string bytes;
    {
        std::ifstream file(whole, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(file), {});
    }
    const struct {
        const char* file;
        std::string contents;  // "-": no file
        EAssetResult result;
        const char* reason;  // null: any reason
    } cases[] = {
        {"none.png", "-", EAssetResult::URINotFound, "the file does not exist or cannot be opened"},
        {"empty.png", "", EAssetResult::InvalidData, "the file is empty"},
        {"bad.png", "not a png", EAssetResult(4), nullptr},
        {"cut.png", bytes.substr(0, bytes.size() / 2), EAssetResult(4), nullptr},
        {"bad.exr", std::string("v/1\x01", 4) + std::string(60, '\0'), EAssetResult::InvalidData, nullptr},
        {"odd.xyz", "abc", EAssetResult::InvalidData, "no texture decoder reads this kind of file"},
    };
    log().take();
    for (const auto& c : cases) {
        const std::string path = c.contents == "-" ? mTemp.path(c.file) : mTemp.write(c.file, c.contents);
        const AssetEntry entry = *db().get_entry(create(path, 0));
        EXPECT_EQ(entry.status, EAssetStatus::Failed) << c.file;
        EXPECT_EQ(entry.result, c.result) << c.file;
        const std::vector<std::string> lines = log().take();
        ASSERT_EQ(lines.size(), 1u) << c.file;
        const std::string prefix = warning_line("Failed to load texture: " + path + " - ");
        ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
        const std::string reason = lines[0].substr(prefix.size());
        EXPECT_FALSE(reason.empty()) << c.file;
        if (c.reason != nullptr) EXPECT_EQ(reason, c.reason);
    }
}

TEST_F(TextureStages, in_memory_bytes_stay_the_creators) {
    const std::string path = png("embedded.png", 2, 2);
    Bytes file;
    {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        int c;
        while ((c = std::fgetc(f)) != EOF) file.push_back(uint8_t(c));
        std::fclose(f);
    }
    // Decoded from the creator's block, which is neither freed nor changed.
    const Bytes original = file;
    const DataBuffer mine{uint32_t(file.size()), file.data()};
    AssetId id = db().create_asset("model.glb_embed_image_0.png", EAssetType::Texture, &mine,
                                   flag(ETextureLoadFlags::InMemory), false);
    EXPECT_EQ(load_texture_file("model.glb_embed_image_0.png", "/elsewhere", false), id);
    EXPECT_EQ(db().get_entry(id)->status, EAssetStatus::Ready);
    EXPECT_EQ(texture(id)->width, 2u);
    EXPECT_EQ(file, original);
    EXPECT_EQ(db().entry_count(), 1u);  // the base directory was not joined

    // A failing decode clears the entry's data: the creator's bytes are not freed by the database.
    Bytes junk = {'j', 'u', 'n', 'k'};
    const DataBuffer junkBuffer{4, junk.data()};
    AssetId broken = db().create_asset("model.glb_embed_image_1.png", EAssetType::Texture, &junkBuffer,
                                       flag(ETextureLoadFlags::InMemory), true);
    EXPECT_EQ(db().get_entry(broken)->status, EAssetStatus::Failed);
    EXPECT_EQ(db().get_entry(broken)->data.data, nullptr);
    EXPECT_EQ(junk, (Bytes{'j', 'u', 'n', 'k'}));
    log().take();

    // Stamps: the embedding file's size for "_embed_" names, 0 for other in-memory names.
    const std::string model = mTemp.write("robot.glb", "0123456789");
    EXPECT_EQ(texture_loader::source_stamp((model + "_embed_3.png").c_str(), EAssetType::Texture,
                                           flag(ETextureLoadFlags::InMemory)),
              10u);
    EXPECT_EQ(texture_loader::source_stamp("memory.png", EAssetType::Texture, flag(ETextureLoadFlags::InMemory)), 0u);
    EXPECT_EQ(texture_loader::source_stamp(model.c_str(), EAssetType::Texture, 0), 10u);

    // Empty names create nothing; an absolute name replaces the base directory.
    EXPECT_EQ(load_texture_file("", "/dir", false), 0u);
    EXPECT_EQ(db().entry_count(), 2u);
    AssetId absolute = load_texture_file(path.c_str(), "/not/here", false);
    EXPECT_NE(absolute, 0u);
    EXPECT_STREQ(asset_name(absolute), path.c_str());
}

TEST_F(TextureStages, arm_composites_combine_three_sources) {
    // Roughness 2 x 2 with green = y * 10; AO 4 x 4 and roughness 2 x 8 give a 4 x 8 composite.
    AssetId rough = load_texture_file(png("rough.png", 2, 2).c_str(), "", false);
    ASSERT_NE(rough, 0u);
    AssetId arm = create_arm_texture(0, rough, 0, false);
    ASSERT_NE(arm, 0u);
    EXPECT_EQ(create_arm_texture(0, rough, 0, false), arm);
    EXPECT_EQ(db().get_entry(arm)->refCount, 2);
    const TextureAsset* t = texture(arm);
    EXPECT_EQ(t->width, 2u);
    EXPECT_EQ(t->format, ETextureFormat::RGBA8_UNorm);
    EXPECT_EQ(Bytes(t->texels.begin() + 8, t->texels.begin() + 12), (Bytes{255, 10, 0, 255}));  // texel (0, 1)
    AssetId metallic = create_arm_texture(0, rough, 0, true);
    EXPECT_EQ(texture(metallic)->texels[2], 255);

    AssetId ao = load_texture_file(png("ao.png", 4, 4).c_str(), "", false);
    AssetId tall = load_texture_file(png("tall.png", 2, 8).c_str(), "", false);
    AssetId mixed = create_arm_texture(ao, tall, 0, false);
    const TextureAsset* m = texture(mixed);
    ASSERT_EQ(m->width, 4u);
    ASSERT_EQ(m->height, 8u);
    // Output (3, 5): AO texel (min(3, 3*4/4), min(3, 5*4/8)) = (3, 2): red 30; roughness texel
    // (min(1, 3*2/4), min(7, 5*8/8)) = (1, 5): green 50.
    const uint8_t* texel = m->texels.data() + (5 * 4 + 3) * 4;
    EXPECT_EQ(texel[0], 30);
    EXPECT_EQ(texel[1], 50);
    EXPECT_TRUE(log().empty());

    // All ids 0, a source in sRGB, and a source that is not Ready.
    EXPECT_EQ(create_arm_texture(0, 0, 0, false), 0u);
    EXPECT_TRUE(log().only(warning_line("Invalid ARM texture reference: arm__:0000000000000000:0000000000000000:"
                                        "0000000000000000")));
    AssetId srgb = load_texture_file(png("srgb.png", 2, 2).c_str(), "", true);
    EXPECT_EQ(create_arm_texture(srgb, 0, 0, false), 0u);
    EXPECT_TRUE(log().only(warning_line("AO source texture is not in the expected format: " + mTemp.path("srgb.png"))));
    EXPECT_EQ(create_arm_texture(0, 0, 0x1234, false), 0u);
    EXPECT_TRUE(log().only(warning_line("Metalness source texture not ready: ")));
    // A name cut short reads inside itself.
    ArmCombinData data;
    EXPECT_EQ(parse_arm_reference("arm__:00000000000000", data), EAssetResult::InvalidData);
    log().take();
}

TEST_F(TextureStages, cache_round_trip_and_truncated_cache_file) {
    shutdown_asset_system();
    const std::string cacheRoot = mTemp.path("cache");
    start(cacheRoot.c_str());
    log().take();
    const std::string path = png("cached.png", 4, 2);
    AssetId id = create(path, 0);
    ASSERT_EQ(db().get_entry(id)->status, EAssetStatus::Ready);
    const Bytes first(texture(id)->texels.begin(), texture(id)->texels.end());
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(cacheRoot)) {
        if (e.path().extension() == ".texbin") files.push_back(e.path());
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::file_size(files[0]), 26u + 32u);

    // Same size, other texels: a later start-up reads the cache, not the file.
    shutdown_asset_system();
    png("cached.png", 4, 2, 200);
    start(cacheRoot.c_str());
    log().take();
    id = create(path, 0);
    EXPECT_EQ(Bytes(texture(id)->texels.begin(), texture(id)->texels.end()), first);
    EXPECT_EQ(texture(id)->width, 4u);
    EXPECT_EQ(texture(id)->format, ETextureFormat::RGBA8_UNorm);

    // A cut cache file fails the read hook: the stages run on the file instead.
    shutdown_asset_system();
    fs::resize_file(files[0], 40);
    start(cacheRoot.c_str());
    log().take();
    id = create(path, 0);
    ASSERT_EQ(db().get_entry(id)->status, EAssetStatus::Ready);
    EXPECT_EQ(texture(id)->texels[2], 200);
    EXPECT_EQ(texture(id)->texels.size(), 32u);
    log().take();
}

TEST_F(TextureStages, lut_files_become_rgba32_volumes) {
    // 33^3 ".cube" with a title, comments and a domain.
    std::string cube = "# graded\nTITLE \"warm\"\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\nLUT_3D_SIZE 33\n";
    for (int i = 0; i < 33 * 33 * 33; ++i) cube += std::to_string(i % 33) + " 0.5 1e-1\n";
    const std::string big = mTemp.write("grade.cube", cube);
    AssetEntry entry = load(big.c_str(), EAssetType::LUT);
    ASSERT_EQ(entry.status, EAssetStatus::Ready);
    const TextureAsset* t = static_cast<const TextureAsset*>(entry.data.data);
    EXPECT_EQ(t->format, ETextureFormat::RGBA32_Float);
    EXPECT_EQ(t->type, ETextureType::Tex3D);
    EXPECT_EQ(t->width * t->height * t->depth, 35937u);
    EXPECT_EQ(entry.data.size, 35937u * 16u + sizeof(TextureAsset));
    const float4 last = t->load_f4(32, 32, 32);
    EXPECT_FLOAT_EQ(last.x, float((35937 - 1) % 33));
    EXPECT_FLOAT_EQ(last.z, 0.1f);
    EXPECT_FLOAT_EQ(last.w, 1.0f);

    // ".smcube": a 3D table first (byte-delta filtered) then a 1D one, other chunks skipped.
    const Bytes items = float_items(8, 3);
    Bytes sm = {'S', 'M', 'L', '1', 'M', 'e', 't', 'a'};
    append_u64(sm, 3);
    sm.insert(sm.end(), {'x', 'y', 'z'});
    Bytes plain = sm;
    for (bool filtered : {false, true}) {
        Bytes& file = filtered ? sm : plain;
        const Bytes chunk = alut_chunk(3, 3, 0, filtered, 2, 2, 2, items);
        file.insert(file.end(), chunk.begin(), chunk.end());
        const Bytes shaper = alut_chunk(3, 1, 0, filtered, 4, 0, 0, float_items(4, 3));
        file.insert(file.end(), shaper.begin(), shaper.end());
    }
    AssetEntry a = load(mTemp.write("plain.smcube", as_string(plain)).c_str(), EAssetType::LUT);
    AssetEntry b = load(mTemp.write("filtered.smcube", as_string(sm)).c_str(), EAssetType::LUT);
    ASSERT_EQ(a.status, EAssetStatus::Ready);
    ASSERT_EQ(b.status, EAssetStatus::Ready);
    const TextureAsset* ta = static_cast<const TextureAsset*>(a.data.data);
    const TextureAsset* tb = static_cast<const TextureAsset*>(b.data.data);
    EXPECT_EQ(Bytes(ta->texels.begin(), ta->texels.end()), Bytes(tb->texels.begin(), tb->texels.end()));
    EXPECT_FLOAT_EQ(ta->load_f4(1, 1, 1).x, 7 * 0.125f);
    EXPECT_FLOAT_EQ(ta->load_f4(1, 1, 1).y, 1 + 7 * 0.125f);
    EXPECT_TRUE(log().empty());

    // Refusals, each with its message and InvalidData.
    const std::string oneD = mTemp.write("shaper.cube", "LUT_1D_SIZE 2\n0 0 0\n1 1 1\n");
    std::string both = "LUT_1D_SIZE 2\nLUT_3D_SIZE 2\n";
    for (int i = 0; i < 10; ++i) both += "0.5 0.5 0.5\n";
    const std::string shaped = mTemp.write("shaped.cube", both);
    const std::string upper = mTemp.write("grade.CUBE", cube);
    Bytes half = {'S', 'M', 'L', '1'};
    const Bytes halfChunk = alut_chunk(3, 3, 1, false, 1, 1, 1, Bytes(6, 0));
    half.insert(half.end(), halfChunk.begin(), halfChunk.end());
    const std::string halfFile = mTemp.write("half.smcube", as_string(half));
    Bytes four = {'S', 'M', 'L', '1'};
    const Bytes fourChunk = alut_chunk(4, 3, 0, false, 1, 1, 1, float_items(1, 4));
    four.insert(four.end(), fourChunk.begin(), fourChunk.end());
    const std::string fourFile = mTemp.write("four.smcube", as_string(four));
    const std::string empty = mTemp.write("empty.smcube", "SML1");
    Bytes overrun = plain;
    overrun.pop_back();
    const std::string overrunFile = mTemp.write("overrun.smcube", as_string(overrun));
    Bytes lying = {'S', 'M', 'L', '1'};
    Bytes lyingChunk = alut_chunk(3, 3, 0, false, 2, 2, 2, float_items(7, 3));  // one item short
    lying.insert(lying.end(), lyingChunk.begin(), lyingChunk.end());
    const std::string lyingFile = mTemp.write("lying.smcube", as_string(lying));
    const std::string missing = mTemp.path("missing.cube");
    const std::string badCount = mTemp.write("count.cube", "LUT_3D_SIZE 2\n0 0 0\n");
    struct Row {
        std::string path;
        std::string message;
    };
    const Row rows[] = {
        {oneD, "Only 3D LUTs are supported (got 1D): " + oneD},
        {shaped, "Only 3D LUTs are supported (got 1D): " + shaped},
        {upper, "Failed to load LUT from file: " + upper},
        {halfFile, "Only Float32 LUTs are supported: " + halfFile},
        {fourFile, "Only 3-channel LUTs are supported (got 4 channels): " + fourFile},
        {empty, "LUT file contains no entries: " + empty},
        {overrunFile, "Failed to load LUT from file: " + overrunFile},
        {lyingFile, "Failed to load LUT from file: " + lyingFile},
        {missing, "Failed to load LUT from file: " + missing},
        {badCount, "Failed to load LUT from file: " + badCount},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        AssetEntry failed = load(row.path.c_str(), EAssetType::LUT);
        EXPECT_EQ(failed.status, EAssetStatus::Failed);
        EXPECT_EQ(failed.result, EAssetResult::InvalidData);
        EXPECT_TRUE(log().only(error_line(row.message)));
        // Releasing a failed LUT frees nothing of its own.
        db().release_asset(make_asset_id(row.path.c_str(), EAssetType::LUT), true);
    }

    // Every cut of a ".smcube" is parsed inside its bytes; only cuts between chunks hold a file
    // (the signature alone, after the skipped chunk, after the 3D table).
    const size_t whole[] = {4, 4 + 12 + 3, 4 + 12 + 3 + 12 + 28 + 8 * 12};
    for (size_t n = 0; n < plain.size(); ++n) {
        LutFile file(heap());
        const size_t exact = n == 0 ? 1 : n;
        uint8_t* block = static_cast<uint8_t*>(heap().allocate(exact, 8));
        std::memcpy(block, plain.data(), n);
        const bool ok = parse_smcube(block, n, file);
        heap().deallocate(block);
        EXPECT_EQ(ok, n == whole[0] || n == whole[1] || n == whole[2]) << n;
    }
}
