// GaussianSplatSet: world-space splats and chunk records of the scene's gaussian fields as they
// reach the GPU, fields that are not Ready or would pass the splat limit (left out, the scene
// kept), a chunk buffer above the device's binding range, and the limit itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/math.h"
#include "gpu/gpu_types.h"
#include "renderer/gaussian_splats.h"
#include "renderer/passes/splats.h"
#include "renderer/scene_content_test.h"

namespace qel {
namespace {

using test::get_u32;
using test::put_f32;

// Passed as the splat limit by tests that are not about it: their scenes hold at most 30 splats,
// so no field is left out on its account.
constexpr uint32_t kNoLimit = UINT32_MAX;

// Whether every part is in the line.
void expect_parts(const std::string& line, std::initializer_list<std::string> parts) {
    for (const std::string& part : parts) EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
}

// The chunk record laid out from its table: diag(scale) x R, R, scale; R's rows are the images
// of the basis vectors.
std::vector<uint8_t> chunk_bytes(const float3x3& r, const float3& s) {
    // 84 bytes are two 3x3 float matrices of 36 bytes followed by three scale floats at 72, 76 and
    // 80.
    std::vector<uint8_t> b(84, 0);
    const float scale[3] = {s.x, s.y, s.z};
    for (uint32_t row = 0; row < 3; ++row) {
        const float3& v = r.rows[row];
        const float values[3] = {v.x, v.y, v.z};
        for (uint32_t c = 0; c < 3; ++c) {
            // The factor belongs to the row, not the column, which is what diag(scale) x R means.
            // For row 2, column 1 the product goes to byte 28 and the plain rotation value to byte
            // 64.
            put_f32(b, (row * 3 + c) * 4, scale[row] * values[c]);
            put_f32(b, 36 + (row * 3 + c) * 4, values[c]);
        }
    }
    put_f32(b, 72, s.x);
    put_f32(b, 76, s.y);
    put_f32(b, 80, s.z);
    return b;
}

class GaussianSplatsTest : public test::SceneContentTest {
protected:
    // Cuts out one 144-byte splat record, so i = 2 gives bytes 288 to 431. The caller must have
    // read at least i + 1 records, since the range is not checked.
    std::vector<uint8_t> splat_at(const std::vector<uint8_t>& all, uint32_t i) {
        return {all.begin() + i * 144, all.begin() + (i + 1) * 144};
    }
};

// Recomputes each world splat on the CPU from the generator and the field's placement, then
// compares it with the bytes read back from the GPU buffer.
TEST_F(GaussianSplatsTest, fields_at_light_fields_0_and_2_give_30_world_splats_and_three_chunks) {
    const AssetId ten = load_splats(10);
    const AssetId twenty = load_splats(20);
    ASSERT_EQ(db().get_entry(ten)->status, EAssetStatus::Ready);
    // Light field 0: turned a quarter about y, scaled by 2, moved, tinted.
    LightFieldEntity& first = add_light_field(ELightFieldType::GaussianField, ten);
    // The sine and cosine of 45 degrees, half the turn: a quaternion stores the half angle, so (0,
    // h, 0, h) is 90 degrees about y.
    const float h = 0.70710677f;
    first.lightField.rotation = quaternion{0, h, 0, h};
    first.lightField.scale = float3(2, 2, 2);
    first.lightField.position = float3(1, 2, 3);
    first.lightField.tint = float3(1, 0.5f, 0.25f);
    // The sparse grid takes index 1 without giving splats. It separates the light field index, 2
    // for the last field, from a count of gaussian fields, which would give 1.
    add_light_field(ELightFieldType::SparseGrid, make_asset_id("grid_1_1_1", EAssetType::SparseGrid));
    LightFieldEntity& third = add_light_field(ELightFieldType::GaussianField, twenty);
    third.lightField.scale = float3(1, 3, 1);

    GaussianSplatSet set(heap());
    set.set_device(mDevice);
    // The second argument is the binding range the chunk buffer must fit. Three chunks take 252
    // bytes, far below 128 MiB, so neither limit matters here.
    ASSERT_TRUE(set.build(mScene, 1ull << 27, kNoLimit));
    run([&](CommandBuffer* cmdb) { set.upload(cmdb); });
    EXPECT_TRUE(problems().empty());
    ASSERT_EQ(set.splat_count(), 30u);
    ASSERT_EQ(set.chunk_count(), 3u);

    const std::vector<uint8_t> splats = read_gpu_buffer(set.splat_buffer(), 30 * 144);
    for (uint32_t i = 0; i < 30; ++i) {
        const bool inFirst = i < 10;
        const LightFieldAsset& placed = inFirst ? first.lightField : third.lightField;
        // The generator index restarts with each field: splat 12 of the buffer is splat 2 of the
        // second gaussian field.
        GaussianSplat expected = test::test_splat(inFirst ? i : i - 10);
        // Scale first, then rotation, then translation. With the unequal scale (1, 3, 1) or a
        // turned field, another order would move the splats elsewhere.
        expected.position = quaternion_rotate(expected.position * placed.scale, placed.rotation) + placed.position;
        expected.instanceIndex = inFirst ? 0 : 2;
        apply_sh_tint(expected.sh, placed.tint);
        // The comparison is of bytes, without tolerance, so the expected values have to go through
        // the same float operations in the same order as those of the set.
        EXPECT_EQ(splat_at(splats, i), test::bytes_of(expected)) << "splat " << i;
    }
    // Splat 0 of field 0 by hand: (1, 0, 0) x 2 turned a quarter about y is (0, 0, -2), plus (1, 2, 3).
    float position[3];
    std::memcpy(position, splats.data(), 12);
    EXPECT_NEAR(position[0], 1.0f, 1e-5f);
    EXPECT_NEAR(position[1], 2.0f, 1e-5f);
    EXPECT_NEAR(position[2], 1.0f, 1e-5f);

    const std::vector<uint8_t> chunks = read_gpu_buffer(set.chunk_buffer(), 3 * 84);
    // Chunks are indexed by light field, not by gaussian field: record 1 at bytes 84 to 167
    // belongs to the sparse grid, and the third field's record starts at 168.
    EXPECT_EQ(std::vector<uint8_t>(chunks.begin(), chunks.begin() + 84),
              chunk_bytes(float3x3_from_quaternion(first.lightField.rotation), first.lightField.scale));
    EXPECT_EQ(std::vector<uint8_t>(chunks.begin() + 84, chunks.begin() + 168), std::vector<uint8_t>(84, 0))
        << "a sparse grid has an all-zero chunk";
    EXPECT_EQ(std::vector<uint8_t>(chunks.begin() + 168, chunks.end()),
              chunk_bytes(float3x3_from_quaternion(third.lightField.rotation), third.lightField.scale));

    set.release_gpu_data();
    EXPECT_EQ(set.splat_buffer(), nullptr);
    db().release_asset(ten, true);
    db().release_asset(twenty, true);
}

TEST_F(GaussianSplatsTest, a_field_not_ready_is_left_out_with_one_line_naming_record_file_and_reason) {
    const AssetId five = load_splats(5);
    const AssetId missing = make_asset_id(mTemp.path("missing.ply").c_str(), EAssetType::GaussianField);
    // No bytes are handed over, so the asset has to come from its path, where no file exists. It
    // therefore is not Ready when build looks at it.
    const DataBuffer empty{};
    db().create_asset(asset_name(missing), EAssetType::GaussianField, &empty, 0, /* loadNow= */ true);
    // Empties the log of whatever the failed load wrote, so the lines taken after build come from
    // build alone.
    mLog.take();
    add_light_field(ELightFieldType::GaussianField, missing).lightField.uuid = 77;
    add_light_field(ELightFieldType::GaussianField, five);
    GaussianSplatSet set(heap());
    set.set_device(mDevice);
    ASSERT_TRUE(set.build(mScene, 1ull << 27, kNoLimit));
    const std::vector<std::string> lines = mLog.take();
    ASSERT_EQ(lines.size(), 1u) << "one line, no assertion";
    expect_parts(lines[0], {"[ERROR][Rendering Scene] Light field 0 (uuid 77, " + std::string(asset_name(missing)) +
                                ") is left out: the file does not exist or cannot be opened."});
    run([&](CommandBuffer* cmdb) { set.upload(cmdb); });
    EXPECT_EQ(set.splat_count(), 5u);
    const std::vector<uint8_t> splats = read_gpu_buffer(set.splat_buffer(), 5 * 144);
    // The instance index is the last word of the record, at byte 140. It is 1 because the field
    // left out keeps index 0; the remaining field is not renumbered.
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(get_u32(splats, i * 144 + 140), 1u) << "instance index of light field 1";
    set.release_gpu_data();
    db().release_asset(missing, true);
    db().release_asset(five, true);
}

// An empty scene still gets buffers of one zeroed record each, while splat_count stays 0. Code
// that needs the number of real splats must take the count, not the buffer size.
TEST_F(GaussianSplatsTest, no_light_fields_give_one_zero_splat_and_one_zero_chunk) {
    GaussianSplatSet set(heap());
    set.set_device(mDevice);
    ASSERT_TRUE(set.build(mScene, 1ull << 27, kNoLimit));
    run([&](CommandBuffer* cmdb) { set.upload(cmdb); });
    EXPECT_EQ(set.splat_count(), 0u);
    EXPECT_EQ(read_gpu_buffer(set.splat_buffer(), 144), std::vector<uint8_t>(144, 0));
    EXPECT_EQ(read_gpu_buffer(set.chunk_buffer(), 84), std::vector<uint8_t>(84, 0));
    EXPECT_TRUE(problems().empty());
    set.release_gpu_data();
}

// The limit is applied field by field against the splats kept so far. With 29, the ten fit, 10 +
// 20 = 30 does not, and 10 + 5 = 15 does, so a later smaller field still gets in.
TEST_F(GaussianSplatsTest, a_field_past_the_splat_limit_is_left_out_and_the_others_stay) {
    const AssetId ten = load_splats(10);
    const AssetId twenty = load_splats(20);
    const AssetId five = load_splats(5);
    add_light_field(ELightFieldType::GaussianField, ten);
    add_light_field(ELightFieldType::GaussianField, twenty).lightField.uuid = 9;
    add_light_field(ELightFieldType::GaussianField, five);
    GaussianSplatSet set(heap());
    set.set_device(mDevice);
    // 35 splats against limits of 35 (all kept) and 29 (the twenty left out, the five kept).
    ASSERT_TRUE(set.build(mScene, 1ull << 27, 35));
    // Reaching the limit exactly is allowed: 10 + 20 + 5 = 35 against 35.
    EXPECT_EQ(set.splat_count(), 35u);
    EXPECT_TRUE(problems().empty());
    // Building again on the same set starts the count over; adding to the earlier 35 splats would
    // leave no room for a single field.
    ASSERT_TRUE(set.build(mScene, 1ull << 27, 29));
    const std::vector<std::string> lines = mLog.take();
    ASSERT_EQ(lines.size(), 1u);
    expect_parts(lines[0], {"[ERROR][Rendering Scene] Light field 1 (uuid 9, " + std::string(asset_name(twenty)) +
                                ") is left out: its 20 splats would bring the scene to 30, above the device's limit of 29."});
    run([&](CommandBuffer* cmdb) { set.upload(cmdb); });
    // Staging may go once the upload has run, because the copy reads from it. The splat buffer
    // read below is unaffected.
    set.release_staging();
    EXPECT_EQ(set.staging_buffer(), nullptr);
    ASSERT_EQ(set.splat_count(), 15u);
    const std::vector<uint8_t> splats = read_gpu_buffer(set.splat_buffer(), 15 * 144);
    for (uint32_t i = 0; i < 15; ++i)
        EXPECT_EQ(get_u32(splats, i * 144 + 140), i < 10 ? 0u : 2u) << "instance index of splat " << i;
    set.release_gpu_data();
    for (AssetId id : {ten, twenty, five}) db().release_asset(id, true);
}

// The limit: the splat records within the largest allocation, the sort's keys within one binding.
TEST(GaussianSplatLimit, is_the_smaller_of_the_records_in_one_allocation_and_the_keys_in_one_binding) {
    // 2^31 / 144 rounds down to 14913080 records, while 2^27 / 4 gives 33554432 keys of four
    // bytes, so the allocation decides.
    ComputeLimits lavapipe;
    lavapipe.mMaxAllocation = 1ull << 31;
    lavapipe.mMaxStorageRange = 1ull << 27;
    EXPECT_EQ(gaussian_splat_limit(lavapipe), 14913080u);
    ComputeLimits narrow = lavapipe;
    // Now 2^24 / 4 = 4194304 keys are fewer than the 14913080 records, so the binding range
    // decides.
    narrow.mMaxStorageRange = 1ull << 24;
    EXPECT_EQ(gaussian_splat_limit(narrow), 1u << 22);
    ComputeLimits huge;
    // Both quotients are far above 32 bits here, so the result is capped at UINT32_MAX instead of
    // wrapping to a small count.
    huge.mMaxAllocation = huge.mMaxStorageRange = 1ull << 62;
    EXPECT_EQ(gaussian_splat_limit(huge), UINT32_MAX);
}

TEST_F(GaussianSplatsTest, a_chunk_buffer_above_the_binding_range_fails_naming_it_and_the_limit) {
    // Two light fields without splats: one placeholder splat (144 bytes), two chunks (168 bytes).
    for (int i = 0; i < 2; ++i)
        add_light_field(ELightFieldType::SparseGrid, make_asset_id("grid_1_1_1", EAssetType::SparseGrid));
    GaussianSplatSet set(heap());
    set.set_device(mDevice);
    // A buffer of exactly the binding range passes; one byte less in the next call makes the same
    // scene fail.
    ASSERT_TRUE(set.build(mScene, 168, kNoLimit));
    EXPECT_FALSE(set.build(mScene, 167, kNoLimit));
    const std::vector<std::string> lines = mLog.take();
    ASSERT_EQ(lines.size(), 1u);
    for (const char* part : {"[ERROR][Rendering Scene]", "_ChunkDataBuffer", "168 bytes", "167 bytes"})
        EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
    // The build with 168 had succeeded on this same set, so the failing one must also drop the
    // buffers that were left from it.
    EXPECT_EQ(set.chunk_buffer(), nullptr) << "nothing is half-built";
    EXPECT_EQ(set.staging_buffer(), nullptr);
}

}  // namespace
}  // namespace qel
