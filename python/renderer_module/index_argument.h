// Index arguments of the renderer's methods. Python hands any int; the binding takes it as a
// signed 64-bit value and checks it here, so that a negative or too large index raises IndexError
// naming the method, the argument and the valid range, where a conversion to an unsigned type in
// the signature would only raise TypeError "incompatible function arguments".
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "python/renderer_module/bridge_records.h"

namespace qel::renderer_py {

namespace nb = nanobind;

// The text of the IndexError for `value` of `argument` of `method` with `count` valid indices of
// `items` (a plural noun), and `also` a further valid value when given ("kMainCameraIndex"):
// "Index out of range: color_slot: camera_index 2 is not in 0 to 1 (2 cameras)."
inline std::string index_out_of_range(const char* method, const char* argument, int64_t value, uint32_t count,
                                      const char* items, const char* also = nullptr) {
    std::string text = std::string(kIndexOutOfRange) + ": " + method + ": " + argument + " " + std::to_string(value);
    const std::string range = "0 to " + std::to_string(count - 1) + " (" + std::to_string(count) + " " + items + ")";
    if (count == 0 && also == nullptr) text += std::string(" is not valid: there are no ") + items;
    if (count == 0 && also != nullptr) text += std::string(" is not ") + also + ", and there are no " + items;
    if (count != 0 && also == nullptr) text += " is not in " + range;
    if (count != 0 && also != nullptr) text += " is neither in " + range + " nor " + also;
    return text + ".";
}

// `value` as an index below `count`, or IndexError (index_out_of_range).
inline uint32_t checked_index(const char* method, const char* argument, int64_t value, uint32_t count,
                              const char* items) {
    if (value < 0 || value >= int64_t(count))
        throw nb::index_error(index_out_of_range(method, argument, value, count, items).c_str());
    return uint32_t(value);
}

}  // namespace qel::renderer_py
