/*
 * Checks how BufferSerializer lays out scalars and vectors in a fixed memory block, reads them
 * back and refuses what does not fit. The calls share a running offset: an accepted call moves it
 * past the bytes it used, while a refused one returns false, leaves it in place and logs an
 * assertion. A vector is stored as a four-byte count followed by its elements. CaptureLogger
 * compares the logged lines with the expected texts, which tells the bounds checks apart.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <algorithm>

#include "core/math_types.h"
#include "core/buffer_serializer.h"
#include "splat_test.h"

using namespace qel;
using qel::test::assert_line;
using qel::test::CaptureLogger;

namespace {

class BufferSerializerTest : public qel::test::SplatTest {};

// These texts repeat the asserted conditions letter for letter, so rewording a condition in the
// serializer breaks the tests. The first two differ only in sizeof(T) against sizeof(uint32_t),
// which tells a failed count from a failed scalar.
const std::string kScalarCheck = assert_line("Assertion failed: offset < mBuff.size && sizeof(T) <= (mBuff.size - offset)");
const std::string kCountCheck = assert_line("Assertion failed: offset < mBuff.size && sizeof(uint32_t) <= (mBuff.size - offset)");
const std::string kPayloadCheck =
    assert_line("Assertion failed: offset < mBuff.size && (sizeof(T) * vecSize) <= (mBuff.size - offset)");

}  // namespace

TEST_F(BufferSerializerTest, scalar_and_vector_golden_bytes) {
    uint8_t block[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    BufferSerializer s{DataBuffer{4, block}};
    uint32_t offset = 0;
    EXPECT_TRUE(s.write(offset, uint32_t(7)));
    EXPECT_EQ(offset, 4u);
    EXPECT_EQ(std::vector<uint8_t>(block, block + 4), (std::vector<uint8_t>{7, 0, 0, 0}));

    std::vector<uint8_t> bytes(28);
    // Three uint64 values take 4 + 3 * 8 = 28 bytes, so the block ends up exactly full. Element 1
    // starts at 4 + 8 = 12 with its lowest byte, 0x08, and ends at 19 with its highest, 0x01.
    BufferSerializer v{DataBuffer{28, bytes.data()}};
    Vector<uint64_t> values(heap());
    values.push_back(1);
    values.push_back(0x0102030405060708ull);
    values.push_back(~0ull);
    offset = 0;
    EXPECT_TRUE(v.write(offset, values));
    EXPECT_EQ(offset, 28u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{3, 0, 0, 0}));
    EXPECT_EQ(bytes[12], 0x08);
    EXPECT_EQ(bytes[19], 0x01);
    EXPECT_EQ(serialized_size(values), 28u);
}

TEST_F(BufferSerializerTest, writes_read_back_with_a_fresh_offset) {
    // Summed in write order, 65 bytes in all. Values are packed without padding: the uint32 lands
    // at offset 2.
    std::vector<uint8_t> bytes(2 + 4 + 4 + 12 + 8 + (4 + 3) + (4 + 24));
    BufferSerializer s{DataBuffer{uint32_t(bytes.size()), bytes.data()}};
    Vector<uint8_t> small(heap());
    small.push_back(9), small.push_back(8), small.push_back(7);
    Vector<float3> points(heap());
    points.push_back(float3(1, 2, 3)), points.push_back(float3(-4, 5.5f, 0));
    uint32_t w = 0;
    ASSERT_TRUE(s.write(w, uint16_t(0xBEEF)) && s.write(w, 123456u) && s.write(w, -2.5f) &&
                s.write(w, float3(0.5f, 1.5f, 2.5f)) && s.write(w, 0x1122334455667788ull) && s.write(w, small) &&
                s.write(w, points));
    EXPECT_EQ(w, bytes.size());

    uint32_t r = 0;
    uint16_t a = 0;
    uint32_t b = 0;
    float c = 0;
    float3 d;
    uint64_t e = 0;
    Vector<uint8_t> smallBack(heap());
    Vector<float3> pointsBack(heap());
    ASSERT_TRUE(s.read(r, a) && s.read(r, b) && s.read(r, c) && s.read(r, d) && s.read(r, e) && s.read(r, smallBack) &&
                s.read(r, pointsBack));
    EXPECT_EQ(r, w);
    EXPECT_EQ(a, 0xBEEF);
    EXPECT_EQ(b, 123456u);
    EXPECT_EQ(c, -2.5f);
    EXPECT_EQ(d.z, 2.5f);
    EXPECT_EQ(e, 0x1122334455667788ull);
    ASSERT_EQ(smallBack.size(), 3u);
    EXPECT_EQ(smallBack[2], 7);
    ASSERT_EQ(pointsBack.size(), 2u);
    EXPECT_EQ(pointsBack[1].y, 5.5f);
}

TEST_F(BufferSerializerTest, refused_accesses_report_and_touch_nothing) {
    std::vector<uint8_t> bytes(10, 0xCC);
    BufferSerializer s{DataBuffer{10, bytes.data()}};
    CaptureLogger log;

    // A uint16 at offset 9 of 10 bytes: one byte left.
    uint32_t offset = 9;
    EXPECT_FALSE(s.write(offset, uint16_t(1)));
    EXPECT_EQ(offset, 9u);
    EXPECT_TRUE(log.only(kScalarCheck));
    uint16_t kept = 0x4242;
    EXPECT_FALSE(s.read(offset, kept));
    EXPECT_EQ(kept, 0x4242);
    log.take();

    // A count at the very end: the count check, then the scalar check.
    Vector<uint32_t> values(heap());
    offset = 10;
    EXPECT_FALSE(s.write(offset, values));
    EXPECT_EQ(log.take(), (std::vector<std::string>{kCountCheck, kScalarCheck}));
    EXPECT_EQ(offset, 10u);

    // A vector whose stored count exceeds the remaining bytes: the payload report, nothing sized.
    const uint32_t count = 1000;
    // 1000 elements claim 4000 bytes while 6 remain after the count. The offset must end up before
    // the count again, and the vector must keep its old element.
    std::memcpy(bytes.data(), &count, 4);
    offset = 0;
    Vector<uint32_t> out(heap());
    out.push_back(5);
    EXPECT_FALSE(s.read(offset, out));
    EXPECT_TRUE(log.only(kPayloadCheck));
    EXPECT_EQ(offset, 0u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], 5u);
    // Only the memcpy above changed the first four bytes; 0xCC in the rest shows that the refused
    // writes stored nothing.
    EXPECT_TRUE(std::all_of(bytes.begin() + 4, bytes.end(), [](uint8_t b) { return b == 0xCC; }));
}

TEST_F(BufferSerializerTest, empty_vector_ending_the_block_reports_but_stays_readable) {
    std::vector<uint8_t> bytes(10, 0xCC);
    BufferSerializer s{DataBuffer{10, bytes.data()}};
    CaptureLogger log;
    Vector<uint8_t> empty(heap());
    uint32_t offset = 6;
    // The count fills bytes 6 to 9, so the empty payload would start at offset 10 of 10. That
    // fails offset < size although it needs no bytes, hence a report together with a true result.
    EXPECT_TRUE(s.write(offset, empty));
    EXPECT_EQ(offset, 10u);
    EXPECT_TRUE(log.only(kPayloadCheck));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 6, bytes.end()), (std::vector<uint8_t>{0, 0, 0, 0}));

    Vector<uint8_t> back(heap());
    back.push_back(1);
    offset = 6;
    EXPECT_TRUE(s.read(offset, back));
    EXPECT_EQ(offset, 10u);
    EXPECT_EQ(back.size(), 0u);
    EXPECT_TRUE(log.only(kPayloadCheck));
}
