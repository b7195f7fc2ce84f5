#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/hash.h"
#include "support/capture_logger.h"
#include "support/turkish_locale.h"

using namespace qel;

namespace {

struct Fnv1aCase {
    const char* what;
    const char* text;
    uint64_t length;
    bool lowercase;
    uint64_t expected;
};

}  // namespace

// Published FNV-1a values where every byte is ASCII; the sign-extension rule where one is not.
TEST(Hash, fnv1a_64_vectors) {
    const Fnv1aCase cases[] = {
        {"a", "a", 0, false, 0xaf63dc4c8601ec8cull},
        {"abc", "abc", 0, false, 0xe71fa2190541574bull},
        {"ABC lowered", "ABC", 0, true, 0xe71fa2190541574bull},
        {"explicit length 3 of a longer text", "abcdef", 3, false, 0xe71fa2190541574bull},
        {"byte 0xE9 sign-extended", "\xE9", 0, false, 0x509c33b379fe2ea4ull},
        {"byte 0xE9 lowered stays", "\xE9", 0, true, 0x509c33b379fe2ea4ull},
        {"empty text", "", 0, false, 0xcbf29ce484222325ull},
        {"null text", nullptr, 0, false, 0},
        {"null text with a length", nullptr, 5, true, 0},
        {"terminators inside the range count", "a\0b", 3, false, 0xe5d29919042666b2ull},
    };
    for (const auto& c : cases) EXPECT_EQ(fnv1a_64(c.text, c.length, c.lowercase), c.expected) << c.what;
    // The published FNV-1a takes 0xE9 unsigned; ours must not.
    EXPECT_NE(fnv1a_64("\xE9", 1, false), 0xaf64644c8602d3a4ull);
}

// The case-insensitive id lowers ASCII only, whatever locale the host process has set.
TEST(Hash, fnv1a_64_lowercase_ignores_the_process_locale) {
    const char* text = "ISTANBUL \xC0\xC9";
    const uint64_t expected = fnv1a_64("istanbul \xC0\xC9", 0, false);
    EXPECT_EQ(fnv1a_64(text, 0, true), expected);
    test::ScopedTurkishLocale turkish;
    if (!turkish.ok()) GTEST_SKIP() << "no Turkish locale could be made on this machine";
    EXPECT_EQ(fnv1a_64(text, 0, true), expected);
}

TEST(Hash, murmur_and_mixing_vectors) {
    const uint64_t one = 1;
    EXPECT_EQ(murmur_hash_64a("abc", 3, 0), 0x9cc9c33498a95efbull);
    EXPECT_EQ(murmur_hash_64a("", 0, 0), 0u);
    EXPECT_EQ(murmur_hash_64a(&one, 8, 0), 0x8fbb8d815c9e092eull);
    EXPECT_EQ(uint32_t(murmur_hash_64a(&one, 8, 0) >> 32), 0x8fbb8d81u);
    // A whole block alone, and a block followed by a tail under a non-zero seed.
    EXPECT_EQ(murmur_hash_64a("abcdefgh", 8, 0), 0xafdb0257ff41aa98ull);
    EXPECT_EQ(murmur_hash_64a("abcdefghij", 10, 666), 0x337faac7aa646c58ull);

    EXPECT_EQ(hash_combine_u64(0, 0), 0x5e64b8bbcd0fec0aull);
    EXPECT_EQ(hash_combine_u64(1, 2), 0xb82449bf1dcef8f3ull);
    EXPECT_NE(hash_combine_u64(2, 1), hash_combine_u64(1, 2));
    EXPECT_EQ(hash_combine_i32_u64(-1, 5), 0xa925516bb0dadc9bull);
    EXPECT_EQ(hash_combine_i32_u64(-1, 5), hash_combine_u64(~uint64_t(0), 5));

    EXPECT_EQ(murmur2_mix_u32(1), 0x9a2792e6u);
    EXPECT_EQ(murmur2_mix_u32(0), 0u);
    EXPECT_EQ(hash_u32(1), 0x124ea49du);
    EXPECT_EQ(hash_u32(0), 0u);
}

// A negative length is a caller's mistake: reported, and no byte is read.
TEST(Hash, murmur_negative_length_reads_nothing) {
    test::CaptureLogger capture;
    EXPECT_EQ(murmur_hash_64a(nullptr, -8, 0), murmur_hash_64a("", -8, 0));
    auto lines = capture.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], test::assert_line("Assertion failed: length >= 0"));
}
