#include <gtest/gtest.h>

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
// dimension): a count is split into rows whose union covers it, with at most one row too many.
TEST(DispatchRowsTest, rows_cover_the_count_within_the_guaranteed_group_count) {
    struct Case {
        uint32_t groups, x, rows;
    };
    // 209,716: the classification groups of the most instance records a scene loads (6,710,886).
    const Case cases[] = {{0, 0, 0},          {1, 1, 1},          {65534, 65534, 1},   {65535, 65535, 1},
                          {65536, 65535, 2},  {131070, 65535, 2}, {131071, 65535, 3},  {209716, 65535, 4},
                          {~0u, 65535, 65537}};
    for (const Case& c : cases) {
        const DispatchRows r = dispatch_rows(c.groups);
        EXPECT_EQ(r.x, c.x) << c.groups;
        EXPECT_EQ(r.rows, c.rows) << c.groups;
        EXPECT_LE(r.x, kDispatchRowGroups);
        EXPECT_GE(uint64_t(r.x) * r.rows, c.groups);
        if (c.groups > 0) {
            EXPECT_LT(uint64_t(r.x) * (r.rows - 1), c.groups);
        }
    }
    static_assert(kDispatchRowGroups == 65535);
}

}  // namespace
}  // namespace qel
