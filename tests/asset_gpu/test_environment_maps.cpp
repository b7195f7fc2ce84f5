/*
 * Builds image-based lighting data from synthetic skies and compares it with values worked out in
 * closed form. Some tests drive TextureProcessor directly: a source becomes a radiance map, the
 * radiance map gives a CDF, and the two together give the prefiltered map and the SH. Others write
 * a file to a temporary directory, load it through the asset database and follow the IBLAsset to
 * its two textures. Both kinds read texels in a square layout with the zenith at the centre and
 * the nadir at the corners. The log is shared state: problems() empties it, so a check sees what
 * was logged since the last take.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include "asset_system/db/ibl_asset.h"
#include "asset_system/image_fixtures.h"
#include "asset_system/db/image_codecs.h"
#include "asset_system/scene/scene_records.h"
#include "core/half.h"
#include "gpu_asset_test.h"
#include "shaders/include/ibl_mapping.glsl"
#include "support/temp_dir.h"

using namespace qel;
using qel::test::TempDir;

namespace {

constexpr float kPi = 3.14159265358979f;

struct Rgb {
    float r, g, b;
};

// ibl_direction_to_square of ibl_mapping.glsl, written out again.
void direction_to_square(float dx, float dy, float dz, float& su, float& sv) {
    // Works on absolute values, so one octant's formula serves all eight; the signs of dx and dz
    // are put back at the end and dy picks the hemisphere.
    const float x = std::fabs(dx), z = std::fabs(dz), y = std::fabs(dy);
    // The area of a spherical cap grows with 1 - y and the area of the diamond u + v <= r with r
    // squared, so this root gives equal solid angles equal areas. The zenith has r = 0, the
    // horizon r = 1.
    const float r = std::sqrt(std::max(0.0f, 1.0f - y));
    const float a = std::max(x, z);
    float b = std::min(x, z);
    // Both x and z are 0 at the poles; without this test b would be 0 / 0 and the NaN would reach
    // su and sv.
    b = a == 0.0f ? 0.0f : b / a;
    // The azimuth as a fraction of a quarter turn. Dividing the smaller by the larger keeps b in
    // 0..1, so atan gives 0 to 1/2; the next line mirrors that to 1/2..1 when z is the larger.
    float phi = std::atan(b) * 2.0f / kPi;
    if (x < z) phi = 1.0f - phi;
    float v = phi * r, u = r - v;
    // The lower hemisphere is reflected across the diamond's edge into the square's corners.
    // Straight down, u = v = 0 becomes u = v = 1, which ends as (1, 1). On the horizon u + v = 1,
    // so the reflection changes nothing and the halves meet without a seam.
    if (dy < 0.0f) {
        const float t = u;
        u = 1.0f - v;
        v = 1.0f - t;
    }
    u = dx < 0.0f ? -u : u;
    v = dz < 0.0f ? -v : v;
    // From -1..1 to 0..1, with both ends possible: +X gives exactly su = 1. Callers that turn this
    // into a texel index must clamp it to the last column or row.
    su = u * 0.5f + 0.5f;
    sv = v * 0.5f + 0.5f;
}

// The direction at lat-long coordinate (u, v) (ibl_mapping.glsl).
void longlat_direction(float u, float v, float& x, float& y, float& z) {
    x = float(IBL_LONGLAT_X(u, v));
    y = float(IBL_LONGLAT_Y(u, v));
    z = float(IBL_LONGLAT_Z(u, v));
}

// Reads a texel of an RGBA16F map and drops its alpha. The index counts from the start of the
// whole mip chain, so values past width * height address the smaller levels.
Rgb texel(const TextureAsset& t, uint64_t index) {
    const uint16_t* h = reinterpret_cast<const uint16_t*>(t.texels.data()) + index * 4;
    return {half_to_float(h[0]), half_to_float(h[1]), half_to_float(h[2])};
}

// Copies two bytes out of the byte vector. The index counts 16-bit elements, not bytes: element 64
// is at byte 128.
uint16_t cdf_element(const Vector<uint8_t>& cdf, uint32_t i) {
    uint16_t v;
    std::memcpy(&v, cdf.data() + i * 2, 2);
    return v;
}

// A lat-long RGBA32F image whose texels come from `colour`.
template <typename Fn>
TextureAsset* longlat(uint32_t w, uint32_t h, Fn colour) {
    TextureAsset* t = create_texture_asset(*memory_globals::default_allocator());
    t->format = ETextureFormat::RGBA32_Float;
    t->type = ETextureType::Tex2D;
    t->width = w;
    t->height = h;
    t->depth = 1;
    t->mips = 1;
    // Four floats, so 16 bytes a texel. The caller owns the returned asset and must give it back
    // with destroy_texture_asset.
    t->texels.resize(w * h * 16);
    float* f = reinterpret_cast<float*>(t->texels.data());
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const Rgb c = colour(x, y);
            float* p = f + (y * w + x) * 4;
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 1.0f;
        }
    }
    return t;
}

// Adds file-backed sources to the GPU asset fixture. Files live under mTemp, and asset ids come
// back from load, which asks for the load at once so that a test can look at the entry straight
// afterwards.
class EnvironmentMapTest : public test::GpuAssetTest {
protected:
    std::string write_hdr(const std::string& name, int w, int h, float value) {
        std::vector<float> rgb(size_t(w) * h * 3, value);
        const std::string path = mTemp.path(name);
        // EXPECT rather than ASSERT, because a gtest ASSERT returns void and cannot stand in a
        // function that returns a string.
        EXPECT_TRUE(write_image_hdr(path.c_str(), w, h, 3, rgb.data()));
        return path;
    }
    AssetId load(const std::string& path, EEnvMapLayout layout) {
        const DataBuffer empty{};
        return db().create_asset(path.c_str(), EAssetType::IBL, &empty, uint32_t(layout), /* loadNow= */ true);
    }
    // Whether the database still holds a texture named "<prefix>:<id>".
    bool has_map(const char* prefix, AssetId ibl) {
        char name[64];
        // The map names carry the environment's id as 16 upper-case hexadecimal digits. They must
        // be spelt exactly as the loader spells them: with another spelling the lookup would find
        // nothing, and the tests that expect no maps would pass for the wrong reason.
        std::snprintf(name, sizeof name, "%s:%016llX", prefix, static_cast<unsigned long long>(ibl));
        return db().get_entry(make_asset_id(name, EAssetType::Texture))->type != EAssetType::Unknown;
    }
    TempDir mTemp;
};

}  // namespace

TEST_F(EnvironmentMapTest, chain_sizes_and_cdf_levels) {
    // Seven levels from 1024 down to 16 hold 1,398,016 texels; at 8 bytes each that is 11,184,128.
    EXPECT_EQ(radiance_chain_bytes(1024, 7), 11184128u);
    EXPECT_EQ(radiance_chain_bytes(64, 7), (64u * 64 + 32 * 32 + 16 * 16 + 8 * 8 + 4 * 4 + 2 * 2 + 1) * 8);
    // The CDF is built from a level about 128 wide: 1024 >> 3 = 128. A 64-wide map is already
    // below that and uses level 0. A side of 1 << 20 would need level 13 and is held at 6, the
    // last of its 7 levels.
    EXPECT_EQ(ibl_cdf_mip_level(1024, 7), 3u);
    EXPECT_EQ(ibl_cdf_mip_level(64, 7), 0u);
    EXPECT_EQ(ibl_cdf_mip_level(1u << 20, 7), 6u);
    EXPECT_EQ(IBL_CDF_BYTES, int(kIblCdfBytes));
    EXPECT_EQ(IBL_CDF_MEAN_ELEMENT + 8, IBL_CDF_ELEMENTS);
    // The table layout in 16-bit elements: 64 cell entries, then 64 blocks of 272, then the mean
    // at 64 + 64 * 272 = 17472. Eight elements are kept from there on, which makes 17480 elements
    // or 34960 bytes.
    EXPECT_EQ(IBL_CDF_CELL_BASE + IBL_CDF_CELLS * IBL_CDF_CELL_STRIDE, IBL_CDF_MEAN_ELEMENT);
}

TEST_F(EnvironmentMapTest, constant_map_gives_constant_maps_a_uniform_cdf_and_an_sh_of_its_colour) {
    const Rgb colour{0.5f, 0.25f, 1.0f};
    TextureAsset* source = longlat(128, 64, [&](uint32_t, uint32_t) { return colour; });
    TextureAsset radiance(heap()), prefiltered(heap());
    Vector<uint8_t> cdf(heap()), sh(heap());
    // Starts at a value the builder cannot return for 7 levels, so the later check for 0 proves
    // that it was written.
    uint32_t level = 99;
    // The order matters: the CDF is computed from the radiance map, and the prefilter and the SH
    // projection need both.
    ASSERT_TRUE(processor().build_radiance_map(*source, radiance));
    ASSERT_TRUE(processor().build_environment_cdf(radiance, cdf, level));
    ASSERT_TRUE(processor().prefilter_environment(radiance, cdf, prefiltered));
    ASSERT_TRUE(processor().project_diffuse_sh(radiance, cdf, sh));
    destroy_texture_asset(source);
    EXPECT_EQ(problems(), std::vector<std::string>{});

    // Filtering a constant must return the constant, so the loop holds all 5461 texels of each
    // chain, down to the 1 x 1 level, to the source colour.
    for (const TextureAsset* map : {&radiance, &prefiltered}) {
        EXPECT_EQ(map->width, 64u);
        EXPECT_EQ(map->height, 64u);
        EXPECT_EQ(map->mips, 7u);
        EXPECT_EQ(map->format, ETextureFormat::RGBA16_Float);
        ASSERT_EQ(map->texels.size(), radiance_chain_bytes(64, 7));
        for (uint64_t i = 0; i < map->texels.size() / 8; ++i) {
            const Rgb c = texel(*map, i);
            ASSERT_NEAR(c.r, colour.r, 0.01f) << i;
            ASSERT_NEAR(c.g, colour.g, 0.01f) << i;
            ASSERT_NEAR(c.b, colour.b, 0.01f) << i;
        }
    }
    EXPECT_EQ(level, 0u);
    ASSERT_EQ(cdf.size(), 34960u);
    // Entries are cumulative and include their own cell: cell 0 holds 65535 / 64, about 1024, and
    // cell 63 the full 65535. The tolerance of 1 allows for rounding to an integer.
    for (uint32_t c = 0; c < 64; ++c) EXPECT_NEAR(cdf_element(cdf, c), (c + 1) * 65535.0 / 64.0, 1.0) << c;
    // A step of 9 walks the diagonal of the 8 x 8 cell grid (0, 9, 18 up to 63), which covers each
    // row and column of cells once.
    for (uint32_t c = 0; c < 64; c += 9) {
        for (uint32_t i = 0; i < 16; ++i) {
            // A cell's block of 272 opens with one table of 16 and continues with 16 tables of 16.
            // This line checks the first table, the next one the sixth of the sixteen, at 80 + 5 *
            // 16 = 160 within cell 0.
            EXPECT_NEAR(cdf_element(cdf, 64 + c * 272 + i), (i + 1) * 65535.0 / 16.0, 1.0);
            EXPECT_NEAR(cdf_element(cdf, 80 + c * 272 + 5 * 16 + i), (i + 1) * 65535.0 / 16.0, 1.0);
        }
    }
    float mean;
    // The mean is a 32-bit float lying across two 16-bit elements, low half first; its bits are
    // put together before they are read as a float.
    const uint32_t meanBits = uint32_t(cdf_element(cdf, 17472)) | uint32_t(cdf_element(cdf, 17473)) << 16;
    std::memcpy(&mean, &meanBits, 4);
    EXPECT_NEAR(mean, IBL_LUMINANCE_R * colour.r + IBL_LUMINANCE_G * colour.g + IBL_LUMINANCE_B * colour.b, 1e-3);

    // Nine coefficients of three channels, as halves: 9 * 3 * 2 = 54 bytes. The channels of one
    // coefficient lie side by side, so green of coefficient 2 is half 7.
    ASSERT_EQ(sh.size(), 54u);
    auto coefficient = [&](uint32_t k, uint32_t channel) {
        uint16_t h;
        std::memcpy(&h, sh.data() + (k * 3 + channel) * 2, 2);
        return half_to_float(h);
    };
    const float channels[3] = {colour.r, colour.g, colour.b};
    for (uint32_t ch = 0; ch < 3; ++ch) {
        // Only the constant band: c0 * Y00 gives the colour back in every direction.
        EXPECT_NEAR(coefficient(0, ch) * 0.282095f, channels[ch], 0.01f);
        for (uint32_t k = 1; k < 9; ++k) EXPECT_NEAR(coefficient(k, ch), 0.0f, 0.02f) << k;
    }
}

TEST_F(EnvironmentMapTest, the_top_row_is_the_zenith_and_u_runs_from_minus_z_through_plus_x) {
    // Four colours by azimuth, each centred on an axis (-Z at u = 0, +X at 1/4, +Z at 1/2, -X at
    // 3/4); the lower half a quarter as bright as the upper.
    const Rgb colours[4] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}};
    TextureAsset* source = longlat(256, 128, [&](uint32_t x, uint32_t y) {
        // Adding 0.5 centres each sector on its axis instead of starting it there. Columns 0 to 31
        // give 0 and column 32 gives 1; columns 224 to 255 give 4, which the modulo wraps to 0, so
        // the -Z colour spans the image's seam.
        const Rgb c = colours[uint32_t(std::floor((x + 0.5f) / 256.0f * 4.0f + 0.5f)) % 4];
        const float k = y < 64 ? 1.0f : 0.25f;
        return Rgb{c.r * k, c.g * k, c.b * k};
    });
    TextureAsset radiance(heap());
    ASSERT_TRUE(processor().build_radiance_map(*source, radiance));
    destroy_texture_asset(source);
    ASSERT_EQ(radiance.width, 128u);  // half the lat-long width
    const auto at = [&](float x, float y, float z) {
        const float n = std::sqrt(x * x + y * y + z * z);
        float su, sv;
        direction_to_square(x / n, y / n, z / n, su, sv);
        // The clamp is needed because a direction can map to exactly 1, which would give index
        // 128, one past the end of the row.
        return texel(radiance, std::min(127u, uint32_t(sv * 128.0f)) * 128 + std::min(127u, uint32_t(su * 128.0f)));
    };
    const struct {
        const char* axis;
        float x, z;
        Rgb colour;
    } cases[] = {{"-Z", 0, -1, colours[0]}, {"+X", 1, 0, colours[1]}, {"+Z", 0, 1, colours[2]}, {"-X", -1, 0, colours[3]}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.axis);
        // About 22 degrees above and below the horizon, well clear of the row where the bright and
        // the dim half meet and would blend.
        for (const float y : {0.4f, -0.4f}) {
            const Rgb seen = at(c.x, y, c.z);
            const float k = y > 0 ? 1.0f : 0.25f;
            EXPECT_NEAR(seen.r, c.colour.r * k, 0.01f) << y;
            EXPECT_NEAR(seen.g, c.colour.g * k, 0.01f) << y;
            EXPECT_NEAR(seen.b, c.colour.b * k, 0.01f) << y;
        }
    }
    // Near the zenith the upper half's brightness, near the nadir the lower half's.
    const auto brightest = [](const Rgb& c) { return std::max({c.r, c.g, c.b}); };
    // Tilted some 6 degrees off the pole, about 5 texels from the square's centre, so the texel
    // lies inside one sector and not where all four meet. Taking the largest channel leaves
    // brightness to compare, whichever colour it is.
    EXPECT_NEAR(brightest(at(0.1f, 1, 0.02f)), 1.0f, 0.01f);
    EXPECT_NEAR(brightest(at(0.1f, -1, 0.02f)), 0.25f, 0.01f);
    // The shared macros invert each other.
    for (const float u : {0.1f, 0.3f, 0.6f, 0.9f})
        for (const float v : {0.2f, 0.5f, 0.8f}) {
            const double x = IBL_LONGLAT_X(u, v), y = IBL_LONGLAT_Y(u, v), z = IBL_LONGLAT_Z(u, v);
            EXPECT_NEAR(IBL_LONGLAT_U(x, z), u, 1e-6) << u << ", " << v;
            EXPECT_NEAR(IBL_LONGLAT_V(y), v, 1e-6) << u << ", " << v;
        }
    EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(EnvironmentMapTest, a_bright_patch_peaks_where_the_mapping_puts_it) {
    // Dark everywhere but an 8 x 8 patch around lat-long texel (180, 40) of 256 x 128.
    TextureAsset* source = longlat(256, 128, [](uint32_t x, uint32_t y) {
        const bool patch = x >= 176 && x < 184 && y >= 36 && y < 44;
        return patch ? Rgb{50.0f, 50.0f, 50.0f} : Rgb{0.01f, 0.01f, 0.01f};
    });
    TextureAsset radiance(heap());
    Vector<uint8_t> cdf(heap());
    uint32_t level = 0;
    ASSERT_TRUE(processor().build_radiance_map(*source, radiance));
    ASSERT_TRUE(processor().build_environment_cdf(radiance, cdf, level));
    destroy_texture_asset(source);
    EXPECT_EQ(level, 0u);

    float dx, dy, dz, su, sv;
    // The patch covers columns 176 to 183 and rows 36 to 43, so its centre falls on the texel edge
    // (180, 40) and needs no half-texel offset.
    longlat_direction(180.0f / 256.0f, 40.0f / 128.0f, dx, dy, dz);
    direction_to_square(dx, dy, dz, su, sv);
    // The brightest radiance texel lies at the patch's square position.
    uint64_t brightest = 0;
    // Stops after 128 * 128 texels to search level 0 alone; the smaller levels that follow in the
    // same array would not convert to a row and column of 128.
    for (uint64_t i = 0; i < 128u * 128u; ++i) {
        if (texel(radiance, i).r > texel(radiance, brightest).r) brightest = i;
    }
    EXPECT_NEAR((brightest % 128 + 0.5f) / 128.0f, su, 0.03f);
    EXPECT_NEAR((brightest / 128 + 0.5f) / 128.0f, sv, 0.03f);
    // The cell CDF takes its largest step at the cell holding that position.
    uint32_t peak = 0, step = 0;
    for (uint32_t c = 0; c < 64; ++c) {
        // The table is cumulative, so a cell's own weight is its entry less the one before; cell 0
        // has none before it.
        const uint32_t s = cdf_element(cdf, c) - (c > 0 ? cdf_element(cdf, c - 1) : 0);
        if (s > step) step = s, peak = c;
    }
    const uint32_t bx = uint32_t(su * 128.0f), by = uint32_t(sv * 128.0f);
    // Level 0 is 128 wide, so each of the 8 x 8 cells spans 16 texels. The patch maps to about
    // texel (29, 72), which is column 1 of row 4, cell 4 * 8 + 1 = 33.
    EXPECT_EQ(peak, (by / 16) * 8 + bx / 16);
    // The patch is 5000 times brighter than the rest, so its one cell must carry more than half of
    // the whole weight.
    EXPECT_GT(step, 65535u / 2);
}

TEST_F(EnvironmentMapTest, a_cube_source_with_mips_keeps_them_so_every_face_lands_in_place) {
    // Faces of distinct colours, each followed by its own chain of 7 mips.
    const Rgb faces[6] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, 0, 1}};
    TextureAsset* cube = create_texture_asset(heap());
    cube->type = ETextureType::Cube;
    cube->format = ETextureFormat::RGBA32_Float;
    cube->width = cube->height = 64;
    cube->depth = 6;
    cube->mips = 7;
    // A face with its mips takes 5461 texels, not the 4096 of its top level. Code that stepped by
    // 4096 would begin the second face inside the first one's small mips and pick up the wrong
    // colour.
    const uint64_t chain = texture_chain_texels(64, 64, 7);
    cube->texels.resize(uint32_t(chain * 6 * 16));
    float* f = reinterpret_cast<float*>(cube->texels.data());
    for (uint32_t face = 0; face < 6; ++face) {
        for (uint64_t i = 0; i < chain; ++i) {
            float* p = f + (face * chain + i) * 4;
            p[0] = faces[face].r, p[1] = faces[face].g, p[2] = faces[face].b, p[3] = 1.0f;
        }
    }
    TextureAsset radiance(heap());
    ASSERT_TRUE(processor().build_radiance_map(*cube, radiance));
    destroy_texture_asset(cube);
    // Straight along each axis the radiance is that face's colour (+X, -X, +Y, -Y, +Z, -Z).
    const float axes[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (uint32_t face = 0; face < 6; ++face) {
        float su, sv;
        direction_to_square(axes[face][0], axes[face][1], axes[face][2], su, sv);
        // The axes land on the square's centre, edge midpoints and corner: +Y gives (32, 32), -Y
        // gives 1 on both sides and needs the clamp to 63.
        const uint32_t x = std::min(63u, uint32_t(su * 64.0f)), y = std::min(63u, uint32_t(sv * 64.0f));
        const Rgb c = texel(radiance, y * 64 + x);
        EXPECT_NEAR(c.r, faces[face].r, 0.01f) << face;
        EXPECT_NEAR(c.g, faces[face].g, 0.01f) << face;
        EXPECT_NEAR(c.b, faces[face].b, 0.01f) << face;
    }
    EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(EnvironmentMapTest, a_2048_by_1024_lat_long_file_loads_two_seven_mip_maps_half_as_wide) {
    const AssetId id = load(write_hdr("sky.hdr", 2048, 1024, 0.75f), EEnvMapLayout::LongLat);
    const AssetEntry* entry = db().get_entry(id);
    ASSERT_EQ(entry->status, EAssetStatus::Ready);
    EXPECT_EQ(problems(), std::vector<std::string>{});
    const auto* ibl = static_cast<const IBLAsset*>(entry->data.data);
    EXPECT_EQ(ibl->cdfMipLevel, 3u);
    EXPECT_EQ(ibl->cdf.size(), 34960u);
    EXPECT_EQ(ibl->sh.size(), 54u);
    for (AssetId map : {ibl->radiance, ibl->prefiltered}) {
        const auto* t = static_cast<const TextureAsset*>(db().get_entry(map)->data.data);
        EXPECT_EQ(t->width, 1024u);
        EXPECT_EQ(t->height, 1024u);
        EXPECT_EQ(t->mips, 7u);
        // Checks roughly 1400 of the 1.4 million texels. 997 is odd and does not divide evenly
        // into the power-of-two rows, so the samples spread over the columns and reach the smaller
        // levels too.
        EXPECT_EQ(t->texels.size(), 11184128u);
        // Every level of both maps holds the sky's radiance, the prefiltered ones upscaled.
        for (uint64_t i = 0; i < t->texels.size() / 8; i += 997) ASSERT_NEAR(texel(*t, i).g, 0.75f, 0.01f) << i;
    }
    // The size recorded for the environment includes the two textures it owns, not just its own
    // struct and CDF.
    EXPECT_EQ(entry->data.size, 2 * (11184128u + 26) + 34960u + sizeof(IBLAsset));
    // The maps go with their environment.
    db().release_asset(id, /* destroy= */ true);
    EXPECT_FALSE(has_map("ibl_rad", id));
    EXPECT_FALSE(has_map("ibl_pre", id));
}

TEST_F(EnvironmentMapTest, a_column_of_six_faces_loads) {
    // Height 384 is six times the width of 64, one square face under another. The radiance map
    // takes the side of a face, whereas a lat-long source gives half its width.
    const AssetId id = load(write_hdr("faces.hdr", 64, 384, 2.0f), EEnvMapLayout::Column);
    ASSERT_EQ(db().get_entry(id)->status, EAssetStatus::Ready);
    const auto* ibl = static_cast<const IBLAsset*>(db().get_entry(id)->data.data);
    const auto* radiance = static_cast<const TextureAsset*>(db().get_entry(ibl->radiance)->data.data);
    EXPECT_EQ(radiance->width, 64u);
    EXPECT_EQ(ibl->cdfMipLevel, 0u);
    for (uint64_t i = 0; i < 64 * 64; i += 97) EXPECT_NEAR(texel(*radiance, i).g, 2.0f, 0.01f) << i;
    EXPECT_EQ(problems(), std::vector<std::string>{});
}

// The first two cases are refused for their layout, the third for its shape: 64 x 256 holds four
// square faces where a column needs 6 * 64 = 384 rows. Each must end as InvalidData with neither
// texture left in the database.
TEST_F(EnvironmentMapTest, bad_layouts_and_sizes_fail_and_leave_no_maps) {
    struct Case {
        const char* file;
        int w, h;
        EEnvMapLayout layout;
        const char* message;
    };
    const Case cases[] = {
        {"row.hdr", 128, 64, EEnvMapLayout::Row, "IBL conversion only supports longlat layout for now."},
        {"cross.hdr", 128, 96, EEnvMapLayout::HorizontalCross, "IBL conversion only supports longlat layout for now."},
        {"column.hdr", 64, 256, EEnvMapLayout::Column, "IBL Column layout needs six square faces"},
    };
    for (const Case& c : cases) {
        const AssetId id = load(write_hdr(c.file, c.w, c.h, 1.0f), c.layout);
        const AssetEntry* entry = db().get_entry(id);
        EXPECT_EQ(entry->status, EAssetStatus::Failed) << c.file;
        EXPECT_EQ(entry->result, EAssetResult::InvalidData) << c.file;
        // problems() empties the log, so each case is matched against its own lines and not
        // against those of the case before.
        EXPECT_TRUE(logged(problems(), c.message)) << c.file;
        EXPECT_FALSE(has_map("ibl_rad", id)) << c.file;
        EXPECT_FALSE(has_map("ibl_pre", id)) << c.file;
    }
}

TEST_F(EnvironmentMapTest, a_map_narrower_than_64_is_resampled_to_a_64_side_without_blending_the_poles) {
    // Upper half bright, lower half dark: the radiance map is bright to the horizon and dark
    // below, and the texels next to the zenith (the square's centre) take nothing of the nadir
    // row, which a wrapping sampler would blend in.
    for (const uint32_t w : {32u, 8u, 128u}) {
        SCOPED_TRACE(w);
        TextureAsset* source = longlat(w, w / 2, [&](uint32_t, uint32_t y) {
            return y < w / 4 ? Rgb{1.0f, 1.0f, 1.0f} : Rgb{0.0f, 0.0f, 0.0f};
        });
        TextureAsset radiance(heap());
        ASSERT_TRUE(processor().build_radiance_map(*source, radiance));
        EXPECT_EQ(source->texels.size(), 0u);  // freed once staged
        destroy_texture_asset(source);
        ASSERT_EQ(radiance.width, 64u);
        // With an even side the zenith lies on the corner shared by texels 31 and 32, so these
        // four surround it.
        for (const uint32_t x : {31u, 32u})
            for (const uint32_t y : {31u, 32u}) EXPECT_NEAR(texel(radiance, y * 64 + x).r, 1.0f, 1e-3f) << x << ", " << y;
        EXPECT_NEAR(texel(radiance, 0).r, 0.0f, 1e-3f);  // a corner: the nadir
    }
    EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(EnvironmentMapTest, an_upscaled_level_interpolates_between_texel_centres) {
    // A 2 x 2 level of 0, 1 / 2, 3 (red; green = 2 red) to 4 x 4 and 8 x 8: at the centre texels
    // of each quadrant's outer edge the clamped corner values, inside the bilinear blend.
    const float corners[4] = {0.0f, 1.0f, 2.0f, 3.0f};
    std::vector<uint16_t> src(2 * 2 * 4);
    for (uint32_t i = 0; i < 4; ++i) {
        src[i * 4 + 0] = float_to_half(corners[i]);
        src[i * 4 + 1] = float_to_half(2 * corners[i]);
        src[i * 4 + 2] = src[i * 4 + 3] = float_to_half(1.0f);
    }
    for (const uint32_t A : {2u, 4u, 8u}) {
        std::vector<uint16_t> dst(A * A * 4);
        upscale_ibl_level(src.data(), 2, dst.data(), A);
        for (uint32_t y = 0; y < A; ++y) {
            for (uint32_t x = 0; x < A; ++x) {
                // The position of a target texel's centre in source texels, held to the outer
                // centres. For A = 4 the weights are 0, 0.25, 0.75 and 1; for A = 2 they are 0 and
                // 1, which makes the upscale a plain copy.
                const auto t = [&](uint32_t i) { return std::clamp((i + 0.5f) * 2.0f / float(A) - 0.5f, 0.0f, 1.0f); };
                // The corner values 0, 1, 2, 3 lie on the plane x + 2y, so the bilinear blend has
                // no cross term. At A = 4, texel (1, 2) expects 0.25 + 2 * 0.75 = 1.75.
                const float expected = t(x) * 1.0f + t(y) * 2.0f;  // bilinear over the four corners
                const uint16_t* texel = dst.data() + (y * A + x) * 4;
                EXPECT_NEAR(half_to_float(texel[0]), expected, 2e-3f) << A << ": " << x << ", " << y;
                EXPECT_NEAR(half_to_float(texel[1]), 2 * expected, 4e-3f) << A << ": " << x << ", " << y;
                EXPECT_EQ(texel[3], float_to_half(1.0f));
            }
        }
    }
    // These sides fit a base held at 1024 and halved once per level: 4096 counts as 1024, giving
    // 512 at level 1 and 16 at level 6. A base of 64 is under the limit and gives 32 and 1.
    EXPECT_EQ(prefilter_side(4096, 1), 512u);
    EXPECT_EQ(prefilter_side(4096, 6), 16u);
    EXPECT_EQ(prefilter_side(64, 1), 32u);
    EXPECT_EQ(prefilter_side(64, 6), 1u);
}

TEST_F(EnvironmentMapTest, a_file_that_cannot_be_read_or_decoded_fails_with_one_line_naming_it) {
    const std::string broken = mTemp.path("broken.hdr");
    {
        std::FILE* f = std::fopen(broken.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // The header promises 64 x 16 texels but three bytes follow. The write below leaves out
        // the string's closing zero, so the file holds exactly this text.
        const char text[] = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 16 +X 64\n\x01\x01\x01";
        std::fwrite(text, 1, sizeof text - 1, f);
        std::fclose(f);
    }
    // A full-length sky past the side bound (512 MiB, sparse): refused from its header, unread.
    const std::string oversize =
        mTemp.write("oversize.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8193 +X 16386\n");
    std::filesystem::resize_file(oversize, 512ull << 20);
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {mTemp.path("missing.hdr"), "the file does not exist or cannot be opened"},
        {broken, "Radiance: image too large for its file"},
        {oversize, "Radiance: image of 16386 x 8193 texels, beyond the engine's 16384 a side"},
    };
    for (const auto& c : cases) {
        const AssetId id = load(c.path, EEnvMapLayout::LongLat);
        EXPECT_EQ(db().get_entry(id)->status, EAssetStatus::Failed) << c.path;
        // Comparing the whole list, not searching it, also proves that nothing else was logged for
        // the failure.
        EXPECT_EQ(problems(), std::vector<std::string>{"[ERROR][ASSETDB] Failed to load environment map " + c.path +
                                                       ": " + c.reason + "."});
        EXPECT_FALSE(has_map("ibl_rad", id)) << c.path;
    }
}

TEST_F(EnvironmentMapTest, a_band_beyond_the_half_range_keeps_its_values_with_nothing_infinite_in_the_chain) {
    // A 256 x 128 sky whose band from the horizon to 34 degrees up holds `band`, 0.02 elsewhere.
    // Beyond 65504 the maps hold the radiance x 2^-k: nothing infinite or NaN in the radiance
    // map, the prefiltered map, the CDF or the SH, and times 2^k each is the same map as the band
    // of 3e4 (k = 0) gives, in proportion to the band.
    struct Case {
        float band;
        uint32_t exponent;
    };
    // The exponents bring the peak into 8192..16384, well under the half limit: 1e5 / 8 = 12500,
    // 1e6 / 64 = 15625 and 1e30 / 2^86 is about 12900. 3e4 fits as it is and keeps exponent 0.
    const Case cases[] = {{3e4f, 0}, {1e5f, 3}, {1e6f, 6}, {1e30f, 86}};
    struct Reading {
        float peak, mean, sh0;  // per unit of the band
        std::vector<uint16_t> tables;
    };
    std::vector<Reading> readings;
    auto finite = [](const uint8_t* bytes, uint64_t count) {
        const uint16_t* h = reinterpret_cast<const uint16_t*>(bytes);
        // A half whose five exponent bits are all set is an infinity or a NaN. The count is in
        // halves, so callers pass half the byte size.
        return std::none_of(h, h + count, [](uint16_t v) { return (v & 0x7C00u) == 0x7C00u; });
    };
    for (const Case& c : cases) {
        std::vector<float> rgb(256 * 128 * 3, 0.02f);
        // Rows 40 to 63 of 128, at about 1.4 degrees each, end at the horizon, which lies between
        // rows 63 and 64.
        std::fill(rgb.begin() + 40 * 256 * 3, rgb.begin() + 64 * 256 * 3, c.band);
        char name[32];
        std::snprintf(name, sizeof name, "band%g.hdr", double(c.band));
        const std::string path = mTemp.path(name);
        ASSERT_TRUE(write_image_hdr(path.c_str(), 256, 128, 3, rgb.data()));
        const AssetId id = load(path, EEnvMapLayout::LongLat);
        ASSERT_EQ(db().get_entry(id)->status, EAssetStatus::Ready) << c.band;
        EXPECT_EQ(problems(), std::vector<std::string>{});
        const auto* ibl = static_cast<const IBLAsset*>(db().get_entry(id)->data.data);
        EXPECT_EQ(ibl->scaleExponent, c.exponent) << c.band;
        const auto* radiance = static_cast<const TextureAsset*>(db().get_entry(ibl->radiance)->data.data);
        const auto* prefiltered = static_cast<const TextureAsset*>(db().get_entry(ibl->prefiltered)->data.data);
        for (const TextureAsset* map : {radiance, prefiltered}) {
            EXPECT_EQ(map->scaleExponent, c.exponent) << c.band;
            EXPECT_TRUE(finite(map->texels.data(), map->texels.size() / 2)) << c.band;
        }
        ASSERT_EQ(ibl->sh.size(), 54u);
        EXPECT_TRUE(finite(ibl->sh.data(), 27)) << c.band;
        float mean;
        std::memcpy(&mean, ibl->cdf.data() + IBL_CDF_MEAN_ELEMENT * 2, 4);
        EXPECT_TRUE(std::isfinite(mean)) << c.band;

        Reading r;
        r.peak = 0.0f;
        for (uint64_t i = 0; i < uint64_t(radiance->width) * radiance->width; ++i) r.peak = std::max(r.peak, texel(*radiance, i).g);
        uint16_t sh0;
        std::memcpy(&sh0, ibl->sh.data() + 2, 2);  // coefficient 0, green
        // Takes out both the stored scale and the band, so that readings compare directly: for
        // 1e5, 12500 * 8 / 1e5 = 1.
        const float undo = std::ldexp(1.0f, int(c.exponent)) / c.band;
        r.peak *= undo;
        r.mean = mean * undo;
        r.sh0 = half_to_float(sh0) * undo;
        // The tables need no such correction: they are normalised to 65535, so a common factor in
        // the radiance cancels. The loop stops before the mean, which does scale.
        for (uint32_t i = 0; i < IBL_CDF_MEAN_ELEMENT; ++i) r.tables.push_back(cdf_element(ibl->cdf, i));
        readings.push_back(r);
        db().release_asset(id, /* destroy= */ true);
    }
    // Only the first peak has a known absolute value. The mean and the SH depend on how much sky
    // the band covers, so they are compared as ratios to this reading.
    EXPECT_NEAR(readings[0].peak, 1.0f, 0.01f);
    for (size_t k = 1; k < readings.size(); ++k) {
        const float band = cases[k].band;
        EXPECT_NEAR(readings[k].peak / readings[0].peak, 1.0f, 0.01f) << band;
        EXPECT_NEAR(readings[k].mean / readings[0].mean, 1.0f, 0.01f) << band;
        EXPECT_NEAR(readings[k].sh0 / readings[0].sh0, 1.0f, 0.01f) << band;
        // The same tables, to a thousandth (the RGBE file rounds each band to 8 bits its own way).
        for (uint32_t i = 0; i < IBL_CDF_MEAN_ELEMENT; ++i)
            ASSERT_NEAR(readings[k].tables[i], readings[0].tables[i], 65) << band << " element " << i;
    }

    // Within the half range, a sky of 4e4 all round: its constant SH coefficient (4e4 sqrt(4 pi))
    // passes the halves, and is held at the largest one rather than made infinite.
    const AssetId bright = load(write_hdr("bright.hdr", 128, 64, 4e4f), EEnvMapLayout::LongLat);
    ASSERT_EQ(db().get_entry(bright)->status, EAssetStatus::Ready);
    const auto* ibl = static_cast<const IBLAsset*>(db().get_entry(bright)->data.data);
    EXPECT_EQ(ibl->scaleExponent, 0u);
    ASSERT_EQ(ibl->sh.size(), 54u);
    EXPECT_TRUE(finite(ibl->sh.data(), 27));
    uint16_t sh0;
    std::memcpy(&sh0, ibl->sh.data(), 2);
    EXPECT_EQ(half_to_float(sh0), 65504.0f);
}

TEST_F(EnvironmentMapTest, a_texel_not_finite_or_below_zero_is_named_once_and_the_chain_lights_as_without_it) {
    // A 128 x 64 gradient sky of 0.06 to 0.5 as a float EXR, and the same sky with one texel of
    // NaN, +inf or -1e30 (two for the last case: -1e30 and NaN). Each loads with one warning naming
    // the file and the texels; its radiance map, prefiltered map, SH and CDF mean are finite, its
    // scale is the clean sky's, and its SH and mean are the clean sky's within a per cent (one
    // texel of 8192). The NaN had made the filters and SH over it NaN, the +inf the SH infinite
    // and the -1e30 the scale 2^-86, the whole sky 0.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    // Each bad entry pairs a texel index, y * 128 + x, with its value. The value replaces all
    // channels of that texel, since the lookup ignores the channel and comes before the gradient.
    auto write_sky = [&](const std::string& name, std::vector<std::pair<int, float>> bad) {
        test::ImfFixture f;
        f.width = 128;
        f.height = 64;
        f.compression = Imf::ZIP_COMPRESSION;
        f.value = [bad](int c, int x, int y) {
            for (const auto& [at, value] : bad) {
                if (at == y * 128 + x) return value;
            }
            if (c == 0) return 0.06f + 0.44f * float(x) / 127.0f;
            if (c == 1) return 0.5f - 0.44f * float(y) / 63.0f;
            return 0.28f + 0.22f * std::sin(float(x) / 9 + float(y) / 5);
        };
        const test::Bytes bytes = test::write_imf(f);
        const std::string path = mTemp.path(name);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }
        return path;
    };
    struct Reading {
        std::vector<float> sh;
        float mean;
    };
    // Loads one sky, demands exactly the given log lines, and returns its SH and mean after
    // releasing the asset.
    auto read = [&](const std::string& path, const std::vector<std::string>& lines) {
        Reading r;
        const AssetId id = load(path, EEnvMapLayout::LongLat);
        EXPECT_EQ(db().get_entry(id)->status, EAssetStatus::Ready) << path;
        EXPECT_EQ(problems(), lines) << path;
        // After a failed load sh stays empty, and the callers assert 27 entries before they use
        // the mean or a coefficient.
        if (db().get_entry(id)->status != EAssetStatus::Ready) return r;
        const auto* ibl = static_cast<const IBLAsset*>(db().get_entry(id)->data.data);
        EXPECT_EQ(ibl->scaleExponent, 0u) << path;
        for (const AssetId map : {ibl->radiance, ibl->prefiltered}) {
            const auto* t = static_cast<const TextureAsset*>(db().get_entry(map)->data.data);
            const uint16_t* h = reinterpret_cast<const uint16_t*>(t->texels.data());
            EXPECT_TRUE(std::none_of(h, h + t->texels.size() / 2, [](uint16_t v) { return (v & 0x7C00u) == 0x7C00u; }))
                << path;
        }
        EXPECT_EQ(ibl->sh.size(), 54u) << path;
        for (uint32_t i = 0; i < ibl->sh.size() / 2; ++i) {
            uint16_t h;
            std::memcpy(&h, ibl->sh.data() + i * 2, 2);
            r.sh.push_back(half_to_float(h));
        }
        std::memcpy(&r.mean, ibl->cdf.data() + IBL_CDF_MEAN_ELEMENT * 2, 4);
        db().release_asset(id, /* destroy= */ true);
        return r;
    };
    // The clean sky is the reference for the cases below and must load without a warning.
    const Reading clean = read(write_sky("clean.exr", {}), {});
    ASSERT_EQ(clean.sh.size(), 27u);
    const struct {
        const char* name;
        std::vector<std::pair<int, float>> bad;
        const char* count;
    } cases[] = {
        {"nan.exr", {{12 * 128 + 100, nan}}, "1 texel"},
        {"inf.exr", {{12 * 128 + 100, inf}}, "1 texel"},
        {"negative.exr", {{12 * 128 + 100, -1e30f}, {40 * 128 + 7, nan}}, "2 texels"},
    };
    for (const auto& c : cases) {
        const std::string path = write_sky(c.name, c.bad);
        // The count is of texels, not channels: a NaN in all channels of one texel is still
        // reported as "1 texel".
        const Reading r = read(path, {"[WARNING][ASSETDB] Environment map " + path + ": " + c.count +
                                      " not finite or below zero, read as 0 (NaN, below zero) or as the map's "
                                      "largest value (+infinity)."});
        ASSERT_EQ(r.sh.size(), 27u) << c.name;
        EXPECT_NEAR(r.mean / clean.mean, 1.0f, 0.01f) << c.name;
        // Index i % 3 is the same channel's constant coefficient: entry 14 is coefficient 4, blue,
        // and takes its tolerance from entry 2. A tolerance relative to the coefficient itself
        // would be meaningless where that is close to 0.
        for (uint32_t i = 0; i < 27; ++i) {
            // The band-0 coefficients are about 1.1; the others are held to 1% of them.
            EXPECT_NEAR(r.sh[i], clean.sh[i], 0.01f * std::fabs(clean.sh[i % 3])) << c.name << " coefficient " << i;
        }
    }
}

// Set-up still provides the device and the shader library but leaves the asset system unstarted,
// so the test can start it with either one missing.
class EnvironmentMapWithoutGpu : public EnvironmentMapTest {
protected:
    bool start_with_system() const override { return false; }
};

TEST_F(EnvironmentMapWithoutGpu, no_device_or_no_programs_fail_the_asset_cleanly) {
    // A null device: the processor stays unstarted and its shutdown does nothing.
    startup_asset_system(heap(), QEL_ASSETS_DIR, nullptr, nullptr);
    // Drops the start-up messages, so that the checks below see the load's own lines.
    mLog.take();
    EXPECT_FALSE(processor().started());
    AssetId id = load(write_hdr("sky.hdr", 128, 64, 1.0f), EEnvMapLayout::LongLat);
    EXPECT_EQ(db().get_entry(id)->status, EAssetStatus::Failed);
    EXPECT_EQ(db().get_entry(id)->result, EAssetResult::InvalidData);
    EXPECT_TRUE(logged(problems(), "TextureProcessor: no GPU device for radiance."));
    EXPECT_FALSE(has_map("ibl_rad", id));
    processor().shutdown();
    // The first asset system must be gone before the second is started below. The second is left
    // running for TearDown, which shuts it down because the database exists.
    shutdown_asset_system();

    // A device but no shader library: the programs are missing.
    Singleton<ShaderLibrary>::destroy();
    startup_asset_system(heap(), QEL_ASSETS_DIR, mDevice, nullptr);
    mLog.take();
    // A missing program does not stop the processor from starting; it shows when a load first
    // needs the radiance program.
    EXPECT_TRUE(processor().started());
    id = load(write_hdr("sky2.hdr", 128, 64, 1.0f), EEnvMapLayout::LongLat);
    EXPECT_EQ(db().get_entry(id)->status, EAssetStatus::Failed);
    EXPECT_TRUE(logged(problems(), "TextureProcessor: the radiance program is missing."));
    EXPECT_FALSE(has_map("ibl_pre", id));
}
