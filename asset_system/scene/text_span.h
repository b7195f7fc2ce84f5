// TextSpan: a read-only run of bytes {text, length} that need not end with a NUL. File buffers and
// strings inside parsed JSON documents are handed around this way.
#pragma once

#include <cstdint>
#include <cstring>

namespace qel {

struct TextSpan {
    const char* text = nullptr;
    uint64_t length = 0;
};

// The span of a C string up to its terminator; null gives the empty span.
inline TextSpan text_span(const char* text) { return TextSpan{text, text != nullptr ? std::strlen(text) : 0}; }

// Same length and same bytes (case-sensitive).
inline bool text_equals(TextSpan a, const char* b) {
    uint64_t n = std::strlen(b);
    return a.length == n && (n == 0 || std::memcmp(a.text, b, n) == 0);
}

// The index of the first of `count` texts that equals `text`, or -1.
inline int32_t text_index(const char* const* texts, uint32_t count, TextSpan text) {
    for (uint32_t i = 0; i < count; ++i) {
        if (text_equals(text, texts[i])) return int32_t(i);
    }
    return -1;
}

}  // namespace qel
