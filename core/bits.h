// Bit utilities and bounded, UTF-8-aware C-string helpers. Pure, allocation-free, stateless
// (except the in-place case conversions and the copies).
#pragma once

#include <cstdint>

namespace qel {

// (value + alignment - 1) & -alignment in 32 bits; alignment is a power of two.
constexpr uint32_t align_up(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1u) & (0u - alignment);
}
constexpr uint64_t align_up_64(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1u) & (0u - alignment);
}
// True for 0 as well.
constexpr bool is_power_of_two(uint64_t x) { return (x & (x - 1u)) == 0; }
// Smallest n with 2^n >= x; 0 for 0 and 1.
constexpr uint32_t ceil_log2(uint32_t x) {
    return x <= 1u ? 0u : uint32_t(32 - __builtin_clz(x - 1u));
}
// The following three are defined for non-zero x only.
constexpr uint32_t count_trailing_zeros(uint32_t x) { return uint32_t(__builtin_ctz(x)); }
constexpr uint32_t count_trailing_zeros(uint64_t x) { return uint32_t(__builtin_ctzll(x)); }
constexpr uint32_t highest_set_bit(uint32_t x) { return uint32_t(31 - __builtin_clz(x)); }
constexpr uint32_t highest_set_bit(uint64_t x) { return uint32_t(63 - __builtin_clzll(x)); }
constexpr uint32_t popcount(uint32_t x) { return uint32_t(__builtin_popcount(x)); }
constexpr uint32_t popcount(uint64_t x) { return uint32_t(__builtin_popcountll(x)); }
constexpr uint64_t byte_swap_64(uint64_t x) { return __builtin_bswap64(x); }
// Bits of a where the mask is set, of b elsewhere.
constexpr uint64_t bit_select(uint64_t mask, uint64_t a, uint64_t b) { return (mask & a) | (~mask & b); }
// Spreads the low 21 bits of x so that bit i lands at bit 3i (one coordinate of a 3-D Morton code).
constexpr uint64_t morton_expand_bits(uint64_t x) {
    x &= 0x1FFFFFu;
    x = (x | (x << 32)) & 0x001F00000000FFFFull;
    x = (x | (x << 16)) & 0x001F0000FF0000FFull;
    x = (x | (x << 8)) & 0x100F00F00F00F00Full;
    x = (x | (x << 4)) & 0x10C30C30C30C30C3ull;
    x = (x | (x << 2)) & 0x1249249249249249ull;
    return x;
}

// Appends src to the text in dst without passing `capacity` bytes; the last byte of the
// buffer always ends up a terminator and a UTF-8 character that does not fit whole is dropped.
// Reports "Target string is too long." when dst is already full.
void cstr_append(char* dst, const char* src, uint32_t capacity);
void wstr_append(char16_t* dst, const char16_t* src, uint32_t capacity);
// Bounded copy truncated on a UTF-8 character boundary; size 0 does nothing.
void cstr_copy(char* dst, const char* src, uint32_t size);
void wstr_copy(char16_t* dst, const char16_t* src, uint32_t count);
uint32_t wstr_length(const char16_t* text);
bool cstr_starts_with(const char* text, const char* prefix);
bool cstr_ends_with(const char* text, const char* suffix);  // null text counts as empty
bool wstr_ends_with(const char16_t* text, const char16_t* suffix);
inline constexpr uint32_t kNotFound = 0xFFFFFFFFu;
// Position of the first / last occurrence; kNotFound when absent. Null pattern counts as empty.
uint32_t cstr_find(const char* text, const char* pattern);
uint32_t cstr_find_last(const char* text, const char* pattern);
bool cstr_contains_char(const char* text, char c);  // true for c = 0
bool cstr_contains_all_chars(const char* chars, const char* text);
// Case rules are ASCII only: 'A' to 'Z' and 'a' to 'z' change, every other byte stays.
// Deliberately not the C library's: it follows the process locale (which CPython sets), and
// names, extensions and ids must not change between machines.
constexpr char ascii_to_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }
constexpr char ascii_to_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : c; }
bool cstr_has_no_upper(const char* text);
void cstr_to_lower(char* text);
void cstr_to_upper(char* text);

}  // namespace qel
