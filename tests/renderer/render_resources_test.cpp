// RenderResources: creation, the FGD table filled by the real program 0 and read back, and the
// refusals of a table that cannot be computed.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "asset_gpu/gpu_asset_test.h"
#include "core/half.h"
#include "gpu/shader_contract.h"
#include "renderer/render_resources.h"

namespace qel {
namespace {

class RenderResourcesTest : public test::GpuAssetTest {
protected:
    // The table as (scale, bias) pairs, row y = roughness, column x = N.V.
    std::vector<float> read_table(Texture* texture) {
        const uint64_t bytes = uint64_t(kFGDTableSize) * kFGDTableSize * 4;
        GraphicsBuffer* readback =
            GraphicsAPI::create_buffer(mDevice, bytes, 4, EBufferType::Readback, EBufferFlags::None, "readback");
        run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_copy_texture_to_buffer(cmdb, texture, 0, readback, 0); });
        std::vector<uint8_t> raw = read(readback, bytes);
        GraphicsAPI::destroy_buffer(readback);
        std::vector<float> out(raw.size() / 2);
        for (size_t i = 0; i < out.size(); ++i) out[i] = half_to_float(uint16_t(raw[2 * i] | (raw[2 * i + 1] << 8)));
        return out;
    }
};

TEST_F(RenderResourcesTest, fgd_program_matches_the_shared_workgroup_contract) {
    uint32_t count = 0;
    const ShaderContract* contracts = engine_shader_contracts(count);
    const ShaderContract* fgd = nullptr;
    for (uint32_t i = 0; i < count; ++i)
        if (contracts[i].mIndexCount == 1 && contracts[i].mIndices[0] == kFGDShaderIndex) fgd = &contracts[i];
    ASSERT_NE(fgd, nullptr);
    EXPECT_EQ(fgd->mWorkgroup[0], kFGDGroupSize);
    EXPECT_EQ(fgd->mWorkgroup[1], kFGDGroupSize);
    EXPECT_EQ(kFGDTableSize % kFGDGroupSize, 0u);
}

TEST_F(RenderResourcesTest, fgd_table_is_complete_and_matches_the_reference_integration) {
    RenderResources resources(heap());
    ASSERT_TRUE(resources.init(mDevice, QEL_ASSETS_DIR, 256, 256));
    EXPECT_STREQ(resources.resources_path(), QEL_ASSETS_DIR);
    ASSERT_NE(resources.global_constants(), nullptr);
    ASSERT_NE(resources.fgd_sampler(), nullptr);
    ASSERT_TRUE(resources.compute_fgd(mQueue, mCmdb));
    // The readback is the queue's next submission: refused with a report if compute_fgd had not
    // waited for its own.
    const std::vector<float> table = read_table(resources.fgd_texture());
    EXPECT_TRUE(problems().empty());

    for (size_t i = 0; i < table.size(); ++i) {
        ASSERT_TRUE(std::isfinite(table[i]) && table[i] >= 0.0f && table[i] <= 1.0f) << "value " << i << " " << table[i];
    }
    auto at = [&](uint32_t x, uint32_t y, uint32_t channel) { return table[(y * kFGDTableSize + x) * 2 + channel]; };
    // Smooth mirror (N.V near 1, roughness near 0) with F0 = 1: all light comes back.
    EXPECT_NEAR(at(63, 0, 0) + at(63, 0, 1), 1.0f, 0.01f);

    std::ifstream reference(QEL_FGD_REFERENCE);
    ASSERT_TRUE(reference.good()) << QEL_FGD_REFERENCE;
    uint32_t x, y, checked = 0;
    float scale, bias;
    while (reference >> x >> y >> scale >> bias) {
        ASSERT_LT(x, kFGDTableSize);
        ASSERT_LT(y, kFGDTableSize);
        EXPECT_NEAR(at(x, y, 0), scale, 0.01f) << "texel " << x << ", " << y;
        EXPECT_NEAR(at(x, y, 1), bias, 0.01f) << "texel " << x << ", " << y;
        ++checked;
    }
    EXPECT_EQ(checked, 121u);

    // A second fill (as after a shader reload) gives the same table.
    ASSERT_TRUE(resources.reload_shaders());
    ASSERT_TRUE(resources.compute_fgd(mQueue, mCmdb));
    EXPECT_EQ(read_table(resources.fgd_texture()), table);
    resources.release();
    EXPECT_EQ(resources.fgd_texture(), nullptr);
}

TEST_F(RenderResourcesTest, missing_pieces_are_reported_and_nothing_is_dispatched) {
    RenderResources resources(heap());
    // Before init: no table, no program.
    EXPECT_FALSE(resources.compute_fgd(mQueue, mCmdb));
    std::vector<std::string> lines = problems();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[ERROR][RenderResources] The FGD table cannot be computed"), std::string::npos);

    // A null path keeps the empty text; without its program the table is refused, never bound.
    Singleton<ShaderLibrary>::destroy();
    EXPECT_FALSE(resources.init(mDevice, nullptr, 1, 1));
    EXPECT_STREQ(resources.resources_path(), "");
    lines = problems();
    EXPECT_TRUE(logged(lines, "Singleton not initialized."));
    EXPECT_TRUE(logged(lines, "[ERROR][RenderResources] Failed to create the FGD program."));
    EXPECT_NE(resources.fgd_texture(), nullptr);
    EXPECT_FALSE(resources.compute_fgd(mQueue, mCmdb));
    EXPECT_TRUE(logged(problems(), "The FGD table cannot be computed"));
    resources.release();
}

}  // namespace
}  // namespace qel
