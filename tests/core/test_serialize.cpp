/*
 * Pins down the byte format of serialized strings and raw values, and how reading behaves on
 * short, lying or empty input. Writers append to a byte vector; a ByteCursor then walks the same
 * bytes, and fields must be read in the order they were written because nothing in the data marks
 * their type. A read that fails leaves both its target and the cursor as they were. Base64
 * decoding is tested apart from the cursor.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/serialize.h"
#include "support/capture_logger.h"

using namespace qel;

namespace {

std::vector<uint8_t> bytes_of(const Vector<uint8_t>& v) { return std::vector<uint8_t>(v.begin(), v.end()); }

}  // namespace

TEST(Serialize, string_golden_bytes) {
    TrackAllocator allocator;
    Vector<uint8_t> out(allocator);
    write_string(out, String(allocator, "abc"));
    // A string is a four-byte length, low byte first, then its text without a terminator.
    EXPECT_EQ(bytes_of(out), (std::vector<uint8_t>{3, 0, 0, 0, 'a', 'b', 'c'}));
    write_string(out, String(allocator));
    // The empty string still costs its four length bytes: 7 + 4 = 11.
    EXPECT_EQ(out.size(), 11u);
    EXPECT_EQ(serialized_string_size(String(allocator, "abc")), 7u);
    EXPECT_EQ(serialized_string_size(String(allocator)), 4u);

    ByteCursor cursor(out);
    // Starts out longer than "abc", so a read that failed to replace the old text would show.
    String text(allocator, "previous");
    ASSERT_TRUE(read_string(cursor, text));
    EXPECT_STREQ(text.c_str(), "abc");
    EXPECT_EQ(cursor.position(), out.data() + 7);
    ASSERT_TRUE(read_string(cursor, text));
    EXPECT_STREQ(text.c_str(), "");
    EXPECT_EQ(cursor.remaining(), 0u);
}

TEST(Serialize, mixed_records_round_trip) {
    TrackAllocator allocator;
    Vector<uint8_t> out(allocator);
    const uint32_t count = 0xA1B2C3D4u;
    const uint64_t key = 0x0123456789ABCDEFull;
    write_bytes(out, sizeof count, &count);
    write_string(out, String(allocator, "main"));
    // A zero-size write accepts null and adds no bytes, so the key directly follows "main"; the
    // matching empty read below must not move the cursor either.
    write_bytes(out, 0, nullptr);
    write_bytes(out, sizeof key, &key);
    // 300 is 0x012C, so this length needs its second byte (2C 01 00 00), which the short strings
    // never exercise.
    write_string(out, String(allocator, std::string(300, 'z').c_str()));
    EXPECT_EQ(out[0], 0xD4);  // little-endian on disk

    ByteCursor cursor(out);
    uint32_t countBack = 0;
    uint64_t keyBack = 0;
    String name(allocator);
    String longText(allocator);
    ASSERT_TRUE(read_bytes(cursor, sizeof countBack, &countBack));
    ASSERT_TRUE(read_string(cursor, name));
    ASSERT_TRUE(read_bytes(cursor, 0, nullptr));
    ASSERT_TRUE(read_bytes(cursor, sizeof keyBack, &keyBack));
    ASSERT_TRUE(read_string(cursor, longText));
    EXPECT_EQ(countBack, count);
    EXPECT_EQ(keyBack, key);
    EXPECT_STREQ(name.c_str(), "main");
    EXPECT_EQ(std::string(longText.c_str()), std::string(300, 'z'));
    EXPECT_EQ(cursor.remaining(), 0u);
    EXPECT_FALSE(read_bytes(cursor, 1, &countBack));
}

// Every truncation of a valid record, each copied into a block of exactly its size so that the
// sanitizer sees any read past it: the reads that do not fit fail and move nothing.
TEST(Serialize, truncated_buffers_fail_without_overrun) {
    TrackAllocator allocator;
    Vector<uint8_t> full(allocator);
    const uint32_t tag = 7;
    write_bytes(full, sizeof tag, &tag);
    write_string(full, String(allocator, "entry"));
    write_string(full, String(allocator, "debug name"));

    // The full record takes 4 + 9 + 14 = 27 bytes, so each size from 0 to 26 cuts into some field
    // and the chain of reads must fail.
    for (uint32_t size = 0; size < full.size(); ++size) {
        SCOPED_TRACE(size);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[size > 0 ? size : 1]);
        std::memcpy(exact.get(), full.data(), size);
        ByteCursor cursor(exact.get(), size);

        uint32_t tagBack = 0xFFFFFFFFu;
        String entry(allocator, "keep1");
        String debug(allocator, "keep2");
        bool ok = read_bytes(cursor, sizeof tagBack, &tagBack);
        // The short circuit skips later reads after a failure, so the cursor still shows where the
        // first one happened.
        ok = ok && read_string(cursor, entry);
        ok = ok && read_string(cursor, debug);
        EXPECT_FALSE(ok);

        // The field that failed is untouched and the cursor stopped in front of it.
        const uint32_t complete = size < 4 ? 0 : size < 13 ? 4 : 13;
        // Whole fields end at 4 and 13. With size 10 the tag is read and the next length is
        // readable, but only 2 of its 5 text bytes are there; the cursor must return to 4, leaving
        // 6.
        EXPECT_EQ(cursor.remaining(), size - complete);
        EXPECT_EQ(tagBack, size < 4 ? 0xFFFFFFFFu : tag);
        EXPECT_STREQ(entry.c_str(), size < 13 ? "keep1" : "entry");
        EXPECT_STREQ(debug.c_str(), "keep2");
    }
}

TEST(Serialize, hostile_lengths_are_refused_before_allocating) {
    TrackAllocator allocator;
    const uint8_t claims[][6] = {
        {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'},  // 4 GiB of text promised
        {0x03, 0x00, 0x00, 0x00, 'a', 'b'},  // one byte short
    };
    for (auto& bytes : claims) {
        ByteCursor cursor(bytes, sizeof bytes);
        String text(allocator);
        EXPECT_FALSE(read_string(cursor, text));
        // All six bytes remain, so the refused read also gave back the four length bytes it had
        // looked at.
        EXPECT_EQ(cursor.remaining(), 6u);
        EXPECT_EQ(text.length(), 0u);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);

    ByteCursor empty;
    uint8_t byte = 0;
    EXPECT_EQ(empty.remaining(), 0u);
    EXPECT_FALSE(read_bytes(empty, 1, &byte));
    ByteCursor nullData(nullptr, 100);  // a size without bytes counts as nothing
    EXPECT_EQ(nullData.remaining(), 0u);
}

TEST(Serialize, base64_decode_table) {
    struct Case {
        std::string text;
        std::vector<uint8_t> bytes;
    };
    // Each character carries 6 bits and only whole bytes come out: "TWE=" has 18 bits before the
    // '=', giving two bytes, while "T" has too few for one.
    const Case cases[] = {
        {"TWFu", {0x4D, 0x61, 0x6E}},
        {"TWE=", {0x4D, 0x61}},
        {"TQ==", {0x4D}},
        {"TWFuTWFu", {0x4D, 0x61, 0x6E, 0x4D, 0x61, 0x6E}},
        {"+/+/", {0xFB, 0xFF, 0xBF}},
        {"AAEC", {0x00, 0x01, 0x02}},
        {"T", {}},               // leftover bits are dropped
        {"TW!Fu", {0x4D}},       // decoding stops at the first character outside the alphabet
        {"TQ==TWFu", {0x4D}},    // including '='
        {"TW Fu", {0x4D}},
        {"", {}},
    };
    TrackAllocator allocator;
    Vector<uint8_t> out(allocator);
    for (const Case& c : cases) {
        out.push_back(0xEE);  // earlier contents are discarded
        base64_decode(c.text.data(), c.text.size(), out);
        EXPECT_EQ(bytes_of(out), c.bytes) << c.text;
    }
    // The length bounds the input: no terminator is needed or looked at.
    const char unterminated[4] = {'T', 'W', 'F', 'u'};
    // Two characters give 12 bits, hence the single byte 0x4D; reading on into the array would add
    // 0x61.
    base64_decode(unterminated, 2, out);
    EXPECT_EQ(bytes_of(out), (std::vector<uint8_t>{0x4D}));
    // Null input with a nonzero length decodes to nothing, and still clears the byte left by the
    // previous call.
    base64_decode(nullptr, 10, out);
    EXPECT_TRUE(out.empty());
}
