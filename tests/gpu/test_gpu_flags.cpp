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

}  // namespace
}  // namespace qel
