// The parts of the record-binding helpers that are not templates.
#include "python/sdk_module/record_binding.h"

#include <cstdio>

#include "python/sdk_module/sdk_runtime.h"

namespace qel::sdk {

void require_started() {
    if (!is_started()) throw std::runtime_error(std::string(kLogCategory) + ": " + kNotStartedMessage);
}

const char* text_of(StringId id) { return is_started() ? lookup_string(id) : ""; }

const char* read_text(StringId id) {
    // Without a running SDK there is no cache to look the text up in; reading it as empty would
    // silently drop it.
    if (id != 0) require_started();
    return text_of(id);
}

StringId intern_text(const std::string& text) {
    // As a C string: the text ends at its first NUL.
    const char* chars = text.c_str();
    if (chars[0] == '\0') return 0;
    // Interning stores the text in the SDK's memory: without a running SDK there is none, and
    // storing 0 instead would silently drop the text.
    require_started();
    return intern_string(chars);
}

void raise_out_of_memory(const char* what, uint32_t count) {
    PyErr_Format(PyExc_MemoryError, "%s: not enough memory for %u elements.", what, unsigned(count));
    throw nanobind::python_error();
}

ReprText& ReprText::operator<<(uint64_t value) {
    char digits[24];
    int length = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    text.append(digits, size_t(length));
    return *this;
}

ReprText& ReprText::operator<<(float value) {
    // "%g" of any double fits: sign, six digits, point, exponent.
    char digits[32];
    int length = std::snprintf(digits, sizeof digits, "%g", double(value));
    text.append(digits, size_t(length));
    return *this;
}

ReprText& ReprText::operator<<(bool value) {
    text += value ? "True" : "False";
    return *this;
}

}  // namespace qel::sdk
