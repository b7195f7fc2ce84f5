#include <gtest/gtest.h>

#include <algorithm>

#include "gpu/gpu_types.h"
#include "support/flag_checks.h"

namespace qel {
namespace {

TEST(GpuFlags, device_features_and_buffer_flags_follow_the_underlying_arithmetic) {
    test::expect_flag_operators({EDeviceFeature::RayTracing, EDeviceFeature::ExternalMemory,
                                 EDeviceFeature::Validation, EDeviceFeature::VideoEncode});
    test::expect_flag_operators({EBufferFlags::Vertex, EBufferFlags::Index, EBufferFlags::Indirect,
                                 EBufferFlags::AccelerationBuildInput, EBufferFlags::ShaderBindingTable,
                                 EBufferFlags::Exportable, EBufferFlags::VideoBitstream});
}

// Every dispatch stays within the group count every device launches (65,535 along each
// dimension), or a narrower row width asked for: a count is split into rows whose union covers it,
// with at most one row too many. A width past 65,535 gives rows of 65,535; a width of 0 rows of 1.
TEST(DispatchRowsTest, rows_cover_the_count_within_the_guaranteed_group_count) {
    struct Case {
        uint32_t groups, width, x, rows;
    };
    // 209,716: the classification groups of the most instance records a scene loads (6,710,886).
    const Case cases[] = {{0, 65535, 0, 0},          {1, 65535, 1, 1},          {65534, 65535, 65534, 1},
                          {65535, 65535, 65535, 1},  {65536, 65535, 65535, 2},  {131070, 65535, 65535, 2},
                          {131071, 65535, 65535, 3}, {209716, 65535, 65535, 4}, {~0u, 65535, 65535, 65537},
                          {10, 4, 4, 3},             {8, 4, 4, 2},              {3, 4, 3, 1},
                          {0, 4, 0, 0},              {70000, ~0u, 65535, 2},    {3, 0, 1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.groups << " in rows of " << c.width);
        const DispatchRows r = dispatch_rows(c.groups, c.width);
        EXPECT_EQ(r.x, c.x);
        EXPECT_EQ(r.rows, c.rows);
        EXPECT_LE(r.x, std::min(std::max(c.width, 1u), kDispatchRowGroups));
        EXPECT_GE(uint64_t(r.x) * r.rows, c.groups);
        if (c.groups > 0) {
            EXPECT_LT(uint64_t(r.x) * (r.rows - 1), c.groups);
        }
        if (c.width == kDispatchRowGroups) {
            EXPECT_EQ(dispatch_rows(c.groups).x, r.x);  // the default width
            EXPECT_EQ(dispatch_rows(c.groups).rows, r.rows);
        }
    }
    static_assert(kDispatchRowGroups == 65535);
}

}  // namespace
}  // namespace qel
