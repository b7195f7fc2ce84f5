// Functions shaped like another module's uses of the shared value types: an output argument
// written in place, inputs read by const reference, and a record returned by value.
#include "python/common/value_types.h"

namespace nb = nanobind;

NB_MODULE(qel_value_type_probe, m) {
    m.def("write_position", [](const qel::float2& pixel, qel::float3& position) {
        position = qel::float3(pixel.x, pixel.y, pixel.x + pixel.y);
        return true;
    }, nb::arg("pixel"), nb::arg("position"));
    m.def("pixel_sum", [](const qel::uint2& pixel) { return pixel.x + pixel.y; }, nb::arg("pixel"));
    m.def("rotation", []() { return qel::quaternion(1, 2, 3, 4); });
}
