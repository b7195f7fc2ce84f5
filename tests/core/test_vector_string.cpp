/*
 * Pins down how Vector and String size their storage, fill and destroy elements, copy, and behave
 * when an argument points into their own buffer. The containers draw on a TrackAllocator, whose
 * live block count shows whether storage was taken or given back. Several tests put the containers
 * in an inner scope so that their destructors have run before the count is expected to be zero.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/string.h"
#include "core/vector.h"
#include "support/capture_logger.h"

using namespace qel;

namespace {

// Element that records constructions and destructions, in order.
struct Tracked {
    QEL_RELOCATABLE;
    // Static, so it outlives the elements and is shared by all of them; a test has to clear it
    // before relying on its contents.
    static inline std::vector<int> destroyed;
    static inline int constructed = 0;
    // Vector has to pass its allocator to build an element, as there is no default constructor.
    // Only constructions through this one are counted.
    explicit Tracked(Allocator&) : value(0) { ++constructed; }
    Tracked& operator=(const Tracked& o) {
        value = o.value;
        return *this;
    }
    ~Tracked() { destroyed.push_back(value); }
    int value;
};

// The uuid fills bytes 0 to 7 and flag byte 8; x needs 8-byte alignment and starts at 16, which
// leaves bytes 9 to 15 as padding.
struct WithDefaults {
    uint64_t uuid = ~uint64_t(0);
    uint8_t flag;
    // 7 padding bytes here
    double x;
};

}  // namespace

TEST(Vector, capacity_table) {
    TrackAllocator a;
    {
        Vector<int> three(a, 3);
        // Small sizes are rounded up to a capacity of 10, while 25 below is taken exactly.
        EXPECT_EQ(three.size(), 3u);
        EXPECT_EQ(three.capacity(), 10u);
        EXPECT_EQ(three[2], 0);
        Vector<int> big(a, 25);
        EXPECT_EQ(big.capacity(), 25u);
        Vector<int> pushed(a);
        for (int i = 0; i < 11; ++i) pushed.push_back(i);
        // The first ten pushes fit in a capacity of 10; the eleventh makes it grow to 30.
        EXPECT_EQ(pushed.capacity(), 30u);
        EXPECT_EQ(pushed[10], 10);
        Vector<int> copy(three);
        // A copy is sized to the 3 elements, not to the source's capacity of 10.
        EXPECT_EQ(copy.capacity(), 3u);
        EXPECT_EQ(copy.size(), 3u);
        Vector<int> emptyCopy(Vector<int>{a});
        EXPECT_EQ(emptyCopy.capacity(), 0u);
    }
    EXPECT_EQ(a.live_blocks(), 0u);
}

TEST(Vector, reserve_and_resize_rules) {
    TrackAllocator a;
    Vector<int> v(a, 5);
    uint64_t blocks = a.live_blocks();
    v.reserve(v.capacity());
    EXPECT_EQ(a.live_blocks(), blocks);
    v.resize(2);
    EXPECT_EQ(v.capacity(), 10u);
    // Reserving less than the size drops elements, and reserving 0 also gives the buffer back,
    // unlike resize, which kept the capacity at 10.
    v.reserve(0);
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.data(), nullptr);
    EXPECT_EQ(a.live_blocks(), 0u);
    Vector<uint8_t> bytes(a, 4);
    for (uint8_t b : bytes) EXPECT_EQ(b, 0);
}

TEST(Vector, growing_plain_elements_zero_fills_and_overwrite_growth_keeps_contents) {
    TrackAllocator a;
    Vector<uint8_t> bytes(a);
    bytes.reserve(64);
    // The size is still 0 here, so this dirties reserved storage that resize must then clear.
    std::memset(bytes.data(), 0xAB, 64);
    bytes.resize(64);  // the whole new range is zeroed, not only its first element
    for (uint8_t b : bytes) EXPECT_EQ(b, 0);
    bytes.resize(2);
    bytes[0] = 7;
    bytes.resize_for_overwrite(1000);  // grows, keeps the old elements
    EXPECT_EQ(bytes.size(), 1000u);
    EXPECT_EQ(bytes[0], 7);
    bytes.resize_for_overwrite(1);  // shrinks like resize
    EXPECT_EQ(bytes.size(), 1u);
    EXPECT_EQ(bytes.capacity(), 1000u);
}

TEST(Vector, records_get_their_defaults_and_zeroed_padding) {
    TrackAllocator a;
    Vector<WithDefaults> v(a, 2);
    EXPECT_EQ(v[1].uuid, ~uint64_t(0));
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&v[0]);
    for (size_t i = 9; i < 16; ++i) EXPECT_EQ(raw[i], 0) << i;
}

TEST(Vector, shrinking_destroys_last_first_and_keeps_capacity) {
    TrackAllocator a;
    Tracked::destroyed.clear();
    {
        Vector<Tracked> v(a, 4);
        // Each value equals its index, so the destruction log reads as a list of positions.
        for (uint32_t i = 0; i < 4; ++i) v[i].value = int(i);
        v.resize(1);
        EXPECT_EQ(v.capacity(), 10u);
        EXPECT_EQ(Tracked::destroyed, (std::vector<int>{3, 2, 1}));
        // Growth relocates without constructing or destroying.
        int before = Tracked::constructed;
        Tracked::destroyed.clear();
        v.reserve(50);
        EXPECT_EQ(Tracked::constructed, before);
        EXPECT_TRUE(Tracked::destroyed.empty());
        EXPECT_EQ(v[0].value, 0);
    }
    // Only element 0 was left, and it is destroyed once, from its new place.
    EXPECT_EQ(Tracked::destroyed, (std::vector<int>{0}));
}

TEST(Vector, out_of_range_is_reported) {
    test::CaptureLogger capture;
    TrackAllocator a;
    Vector<int> v(a, 5);
    (void)v[5];
    EXPECT_TRUE(capture.only(test::assert_line("Assertion failed: i < mSize")));
    Vector<int> empty(a);
    (void)empty.back();
    EXPECT_TRUE(capture.only(test::assert_line("Assertion failed: mSize > 0")));
}

TEST(Vector, push_back_of_own_element_survives_growth) {
    TrackAllocator a;
    Vector<uint64_t> v(a);
    for (uint64_t i = 0; i < 10; ++i) v.push_back(i * 3);
    // Ten elements fill the capacity, so the argument refers into the very buffer being replaced;
    // its value, 9 * 3 = 27, must be taken before that buffer goes.
    v.push_back(v[9]);  // triggers relocation
    EXPECT_EQ(v[10], 27u);
}

TEST(Vector, nested_vectors_copy_deeply) {
    TrackAllocator a;
    {
        Vector<Vector<int>> outer(a, 2);
        // The inner vectors were built with the outer one's allocator, so they can grow straight
        // away.
        outer[1].push_back(42);
        Vector<Vector<int>> copy(outer);
        copy[1][0] = 7;
        EXPECT_EQ(outer[1][0], 42);
        EXPECT_EQ(&copy[1].allocator(), &a);
    }
    EXPECT_EQ(a.live_blocks(), 0u);
}

TEST(String, construction_table) {
    TrackAllocator a;
    {
        String null(a, nullptr), empty(a, "");
        EXPECT_EQ(null.length(), 0u);
        EXPECT_EQ(empty.length(), 0u);
        EXPECT_STREQ(empty.c_str(), "");
        // Neither null nor empty text needs a block, yet c_str() still gives a valid empty string.
        EXPECT_EQ(a.live_blocks(), 0u);

        String abc(a, "abc");
        EXPECT_EQ(abc.length(), 3u);
        EXPECT_EQ(abc.capacity(), 10u);
        String sliced(a, "abcdef", 2);
        EXPECT_STREQ(sliced.c_str(), "ab");
        String longer(a, "0123456789abc");
        // Capacity includes the terminator: 13 characters plus 1.
        EXPECT_EQ(longer.capacity(), 14u);
    }
    EXPECT_EQ(a.live_blocks(), 0u);
}

TEST(String, append_assign_and_resize) {
    TrackAllocator a;
    String s(a, "abc");
    s.append("def");
    EXPECT_STREQ(s.c_str(), "abcdef");
    EXPECT_EQ(s.length(), 6u);
    s.append("");
    s.append(nullptr);
    EXPECT_STREQ(s.c_str(), "abcdef");
    // The result needs 12 characters and a terminator, more than the capacity of 10, so the source
    // text lies in a buffer that has to be replaced during the call.
    s.append(s.c_str());  // self-append
    EXPECT_STREQ(s.c_str(), "abcdefabcdef");
    uint32_t capacity = s.capacity();
    s.assign("");
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.capacity(), capacity);
    s.assign("xyz");
    s.resize(1);
    EXPECT_STREQ(s.c_str(), "x");
    String other(a, "copy me");
    s.assign(other);
    EXPECT_TRUE(s == "copy me");
    // Assigning a string to itself must not clear the text before it is read.
    s.assign(s);
    EXPECT_TRUE(s == "copy me");
    String empty(a);
    empty.append("");
    EXPECT_STREQ(empty.c_str(), "");
}

TEST(String, strings_in_vectors) {
    TrackAllocator a;
    {
        Vector<String> names(a);
        // Twenty pushes outgrow the first capacity of 10, so strings that own buffers are
        // relocated along the way.
        for (int i = 0; i < 20; ++i) names.push_back(String(a, "name"));
        names[3].append("3");
        Vector<String> copy(names);
        EXPECT_STREQ(copy[3].c_str(), "name3");
        EXPECT_STREQ(copy[19].c_str(), "name");
    }
    EXPECT_EQ(a.live_blocks(), 0u);
}
