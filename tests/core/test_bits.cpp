/*
 * Pins down the edge cases of the bit helpers and of the string helpers for byte and 16-bit text.
 * The string tests share a few rules: a capacity includes the terminator, null reads as an empty
 * string, and case changes touch ASCII letters only.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/bits.h"
#include "support/capture_logger.h"
#include "support/turkish_locale.h"

using namespace qel;

TEST(Bits, integer_helpers) {
    EXPECT_EQ(align_up(13, 8), 16u);
    EXPECT_EQ(align_up(16, 8), 16u);
    // Zero passes as a power of two, so a caller that needs a non-zero value must check that
    // separately.
    EXPECT_TRUE(is_power_of_two(0));
    EXPECT_TRUE(is_power_of_two(64));
    EXPECT_FALSE(is_power_of_two(12));
    // Results round up: 5 lies between 4 and 8 and gives 3, while 0x80000001 is just above 2^31
    // and gives 32. Zero gives 0.
    const uint32_t logs[][2] = {{0, 0}, {1, 0}, {2, 1}, {5, 3}, {8, 3}, {9, 4}, {0x80000001u, 32}};
    for (auto& c : logs) EXPECT_EQ(ceil_log2(c[0]), c[1]) << c[0];
    EXPECT_EQ(count_trailing_zeros(uint32_t(8)), 3u);
    EXPECT_EQ(count_trailing_zeros(uint64_t(1) << 40), 40u);
    EXPECT_EQ(highest_set_bit(uint32_t(9)), 3u);
    EXPECT_EQ(highest_set_bit(uint64_t(1) << 63), 63u);
    EXPECT_EQ(popcount(0xF0F0u), 8u);
    EXPECT_EQ(popcount(~uint64_t(0)), 64u);
    EXPECT_EQ(byte_swap_64(0x0102030405060708ull), 0x0807060504030201ull);
    // Set bits of the first argument pick from the second, clear bits from the third: high byte
    // 0xAA, low byte 0x55.
    EXPECT_EQ(bit_select(0xFF00, 0xAAAA, 0x5555), 0xAA55u);
}

TEST(Bits, morton_expand_spreads_low_21_bits) {
    EXPECT_EQ(morton_expand_bits(0b111), 0b1001001u);
    uint64_t all = 0;
    // Bit i moves to bit 3 * i, so the 21st input bit lands on bit 60 and the result still fits 64
    // bits.
    for (int i = 0; i < 21; ++i) all |= uint64_t(1) << (3 * i);
    EXPECT_EQ(morton_expand_bits(0x1FFFFF), all);
    EXPECT_EQ(morton_expand_bits(0xFFFFFFFFull), all);  // higher bits dropped
}

TEST(Bits, copy_truncates_on_character_boundary) {
    char buffer[4];
    cstr_copy(buffer, "abcd", 4);
    EXPECT_STREQ(buffer, "abc");
    // Three bytes fit before the terminator, which would cut the two-byte character in half, so it
    // is dropped whole.
    cstr_copy(buffer, "ab\xC3\xA9", 4);
    EXPECT_STREQ(buffer, "ab");
    cstr_copy(buffer, "a", 4);
    EXPECT_STREQ(buffer, "a");
    char untouched = 'x';
    // With capacity 0 not even a terminator may be written.
    cstr_copy(&untouched, "abc", 0);
    EXPECT_EQ(untouched, 'x');

    char16_t w[3];
    wstr_copy(w, u"abcd", 3);
    EXPECT_EQ(std::u16string(w), u"ab");
    wstr_copy(w, u"a", 3);
    EXPECT_EQ(std::u16string(w), u"a");
}

TEST(Bits, append_respects_capacity) {
    test::CaptureLogger capture;
    char buffer[6] = "ab";
    cstr_append(buffer, "cdefgh", sizeof buffer);
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_TRUE(capture.empty());
    char bigger[8] = "abcd";
    cstr_append(bigger, "\xC3\xA9\xC3\xA9", 7);  // only one two-byte character fits whole
    EXPECT_STREQ(bigger, "abcd\xC3\xA9");
    char exact[4] = "abc";
    // The target already holds three characters, leaving no room for a terminator within a
    // capacity of 3. That is reported and the text stays as it was, whereas cutting the appended
    // text is silent.
    cstr_append(exact, "x", 3);
    EXPECT_STREQ(exact, "abc");
    EXPECT_TRUE(capture.only(test::assert_line("Target string is too long.")));

    char16_t w[5] = u"ab";
    wstr_append(w, u"cdef", 5);
    EXPECT_EQ(std::u16string(w), u"abcd");
    EXPECT_EQ(wstr_length(w), 4u);
}

TEST(Bits, searches_and_predicates) {
    EXPECT_EQ(cstr_find("xaxa", "a"), 1u);
    EXPECT_EQ(cstr_find_last("xaxa", "a"), 3u);
    EXPECT_EQ(cstr_find("ab", "abc"), kNotFound);
    EXPECT_EQ(cstr_find("abc", ""), 0u);
    EXPECT_EQ(cstr_find("abc", nullptr), 0u);
    // An empty needle matches at the very end, so the last match is the length, 3.
    EXPECT_EQ(cstr_find_last("abc", ""), 3u);
    EXPECT_EQ(cstr_find_last("abc", "d"), kNotFound);
    EXPECT_TRUE(cstr_ends_with(nullptr, ""));
    EXPECT_FALSE(cstr_ends_with("a", "ab"));
    EXPECT_TRUE(cstr_ends_with("file.json", ".json"));
    EXPECT_TRUE(wstr_ends_with(u"file.json", u".json"));
    EXPECT_TRUE(cstr_starts_with("internal:x", "internal:"));
    EXPECT_TRUE(cstr_starts_with("x", ""));
    EXPECT_FALSE(cstr_starts_with("in", "internal"));
    EXPECT_TRUE(cstr_contains_char("abc", 'b'));
    // The terminator counts as part of the text, so searching for 0 succeeds even on null.
    EXPECT_TRUE(cstr_contains_char(nullptr, 0));
    EXPECT_FALSE(cstr_contains_char(nullptr, 'a'));
    // Every character of the first string must occur in the second; order and unused characters do
    // not matter.
    EXPECT_TRUE(cstr_contains_all_chars("ca", "abc"));
    EXPECT_TRUE(cstr_contains_all_chars(nullptr, nullptr));
    EXPECT_FALSE(cstr_contains_all_chars("z", "abc"));
    // The bytes C3 89 encode an uppercase É, but bytes outside ASCII are never treated as
    // uppercase.
    EXPECT_TRUE(cstr_has_no_upper("abc\xC3\x89"));
    EXPECT_FALSE(cstr_has_no_upper("aBc"));
    char text[] = "MiXeD\xC3\x89";
    cstr_to_lower(text);
    EXPECT_STREQ(text, "mixed\xC3\x89");
    cstr_to_upper(text);
    EXPECT_STREQ(text, "MIXED\xC3\x89");
}

TEST(Bits, case_rules_ignore_the_process_locale) {
    test::ScopedTurkishLocale turkish;
    if (!turkish.ok()) GTEST_SKIP() << "no Turkish locale on this machine";
    char text[] = "FILE.OBJ";
    cstr_to_lower(text);
    EXPECT_STREQ(text, "file.obj");
    cstr_to_upper(text);
    EXPECT_STREQ(text, "FILE.OBJ");
    EXPECT_FALSE(cstr_has_no_upper("I"));
}
