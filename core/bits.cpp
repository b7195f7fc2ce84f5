/*
 * Edits terminated strings in buffers the caller owns, and answers prefix, suffix, search and case
 * questions about them. The UTF-8 append and copy fill the buffer with strncpy, then share one
 * helper that trims a character cut by the end. The 16-bit versions work in code units and
 * overwrite the last one when the text does not fit. Searches return a 32-bit position or
 * kNotFound.
 */
#include "core/bits.h"

#include <cstring>

#include "core/log.h"

namespace qel {

namespace {

bool is_utf8_continuation(char c) { return (uint8_t(c) & 0xC0u) == 0x80u; }

// Ends the buffer at index `last`: drops trailing continuation bytes back to `stop`, so that a
// multi-byte character that did not fit whole goes with its lead byte.
void terminate_on_char_boundary(char* dst, uint32_t last, uint32_t stop) {
    // Copying "abé" (61 62 C3 A9) with size 4 starts at A9, clears it, then clears C3 and leaves
    // "ab". A byte at `last` that is no continuation begins a new character, so clearing it alone
    // keeps the ones before it whole.
    uint32_t i = last;
    while (i > stop && is_utf8_continuation(dst[i])) {
        dst[i] = 0;
        --i;
    }
    dst[i] = 0;
}

}  // namespace

void cstr_append(char* dst, const char* src, uint32_t capacity) {
    uint32_t p = uint32_t(std::strlen(dst));
    // Also catches capacity 0, so capacity - 1 below cannot wrap.
    if (p >= capacity) {
        QEL_REPORT("Target string is too long.");
        return;
    }
    std::strncpy(dst + p, src ? src : "", capacity - p);
    // Stopping at p keeps the trimming out of the text that was already there.
    terminate_on_char_boundary(dst, capacity - 1, p);
}

void wstr_append(char16_t* dst, const char16_t* src, uint32_t capacity) {
    uint32_t p = wstr_length(dst);
    if (p >= capacity) {
        QEL_REPORT("Target string is too long.");
        return;
    }
    bool terminated = false;
    for (uint32_t i = 0; p + i < capacity; ++i) {
        dst[p + i] = src[i];
        if (src[i] == 0) {
            terminated = true;
            break;
        }
    }
    // With capacity 4, "ab" plus "cd" fills all four units, and the d gives way to the terminator:
    // "abc".
    if (!terminated) dst[capacity - 1] = 0;
}

void cstr_copy(char* dst, const char* src, uint32_t size) {
    if (size == 0) return;
    // strncpy pads a short src with zeros, so all `size` bytes of dst are written.
    std::strncpy(dst, src, size);
    terminate_on_char_boundary(dst, size - 1, 0);
}

void wstr_copy(char16_t* dst, const char16_t* src, uint32_t count) {
    if (count == 0) return;
    for (uint32_t i = 0; i < count; ++i) {
        dst[i] = src[i];
        // Units after the terminator keep their old contents, unlike in cstr_copy.
        if (src[i] == 0) return;
    }
    dst[count - 1] = 0;
}

uint32_t wstr_length(const char16_t* text) {
    uint32_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

bool cstr_starts_with(const char* text, const char* prefix) {
    for (; *prefix; ++prefix, ++text) {
        // A text shorter than the prefix fails here on its terminator, before anything past it is
        // read.
        if (*text != *prefix) return false;
    }
    return true;
}

bool cstr_ends_with(const char* text, const char* suffix) {
    size_t t = text ? std::strlen(text) : 0;
    size_t s = std::strlen(suffix);
    // Returning early keeps a null text out of the memcmp.
    if (s == 0) return true;
    return s <= t && std::memcmp(text + t - s, suffix, s) == 0;
}

bool wstr_ends_with(const char16_t* text, const char16_t* suffix) {
    uint32_t t = wstr_length(text);
    uint32_t s = wstr_length(suffix);
    return s <= t && std::memcmp(text + t - s, suffix, s * sizeof(char16_t)) == 0;
}

uint32_t cstr_find(const char* text, const char* pattern) {
    uint32_t t = uint32_t(std::strlen(text));
    uint32_t p = pattern ? uint32_t(std::strlen(pattern)) : 0;
    if (p == 0) return 0;
    // Without this test the unsigned t - p would wrap.
    if (p > t) return kNotFound;
    for (uint32_t i = 0; i <= t - p; ++i) {
        if (std::memcmp(text + i, pattern, p) == 0) return i;
    }
    return kNotFound;
}

uint32_t cstr_find_last(const char* text, const char* pattern) {
    uint32_t t = uint32_t(std::strlen(text));
    uint32_t p = pattern ? uint32_t(std::strlen(pattern)) : 0;
    // An empty pattern matches last at the end of the text, where cstr_find gives 0.
    if (p == 0) return t;
    if (p > t) return kNotFound;
    // The test decrements i before the body runs, so i goes from t - p down to 0: for "ab" in
    // "abab" it starts at 2 and matches there.
    for (uint32_t i = t - p + 1; i-- > 0;) {
        if (std::memcmp(text + i, pattern, p) == 0) return i;
    }
    return kNotFound;
}

bool cstr_contains_char(const char* text, char c) {
    if (c == 0) return true;
    return text != nullptr && std::strchr(text, c) != nullptr;
}

// Repeats in `chars` need just one occurrence in `text`; a null text passes only when `chars` is
// null or empty.
bool cstr_contains_all_chars(const char* chars, const char* text) {
    if (chars == nullptr) return true;
    for (; *chars; ++chars) {
        if (!cstr_contains_char(text, *chars)) return false;
    }
    return true;
}

bool cstr_has_no_upper(const char* text) {
    for (; *text; ++text) {
        if (*text >= 'A' && *text <= 'Z') return false;
    }
    return true;
}

void cstr_to_lower(char* text) {
    for (; *text; ++text) *text = ascii_to_lower(*text);
}

void cstr_to_upper(char* text) {
    for (; *text; ++text) *text = ascii_to_upper(*text);
}

}  // namespace qel
