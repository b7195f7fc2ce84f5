#include <gtest/gtest.h>

#include <cstring>

#include "core/allocator.h"
#include "importers/mesh_asset.h"

using namespace qel;

namespace {

uint32_t packed_color(const float4& c) {
    MeshVertex v{};
    v.set_color(c);
    return v.mColor;
}

}  // namespace

TEST(MeshAsset, set_color_truncates_and_wraps_each_channel) {
    const struct {
        float4 color;
        uint32_t packed;
    } cases[] = {
        {{1.0f, 1.0f, 1.0f, 1.0f}, 0xFFFFFFFFu},
        {{0.5f, 0.25f, 0.0f, 1.0f}, 0xFF00'3F'7Fu},  // 127.5 -> 127, 63.75 -> 63: truncation
        {{1.5f, 0.0f, 0.0f, 0.0f}, 126u},             // 382.5 -> 382, low byte 126
        {{-0.1f, 0.0f, 0.0f, 0.0f}, 231u},            // -25.5 -> -25, low byte 231
        {{0.0f, 0.0f, 0.0f, 0.0f}, 0u},
    };
    for (const auto& c : cases) EXPECT_EQ(packed_color(c.color), c.packed) << std::hex << c.packed;
}

TEST(MeshAsset, color_unpacks_red_from_the_low_byte) {
    MeshVertex v{};
    v.mColor = 255u | 128u << 8 | 0u << 16 | 255u << 24;
    float4 c = v.color();
    EXPECT_EQ(c.x, 1.0f);
    EXPECT_NEAR(c.y, 0.50196f, 1e-5f);
    EXPECT_EQ(c.z, 0.0f);
    EXPECT_EQ(c.w, 1.0f);
}

TEST(MeshAsset, new_record_is_empty_and_grown_vertices_are_zero) {
    TrackAllocator heap;
    {
        MeshAsset mesh(heap);
        EXPECT_EQ(mesh.mAllocator, &heap);
        EXPECT_TRUE(mesh.mVertices.empty() && mesh.mIndices.empty() && mesh.mSubmeshes.empty() &&
                    mesh.mMaterials.empty());
        mesh.mVertices.resize(3);
        const unsigned char zero[sizeof(MeshVertex) * 3] = {};
        EXPECT_EQ(std::memcmp(mesh.mVertices.data(), zero, sizeof zero), 0);
        EXPECT_EQ(&mesh.mVertices.allocator(), &heap);
        EXPECT_EQ(&mesh.mMaterials.allocator(), &heap);
    }
    EXPECT_EQ(heap.live_blocks(), 0u);
}
