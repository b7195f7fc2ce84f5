#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/hash_map.h"
#include "support/capture_logger.h"

using namespace qel;

namespace {

using U64Map = HashMap<uint64_t, uint64_t>;
using U32Map = HashMap<uint32_t, uint32_t>;
constexpr uint32_t kNoSlot = U64Map::kNoSlot;

// Modular inverse of an odd number modulo 2^64 (and, truncated, modulo 2^32).
constexpr uint64_t inverse_odd(uint64_t m) {
    uint64_t x = m;
    for (int i = 0; i < 6; ++i) x *= 2 - m * x;
    return x;
}

// The 8-byte key whose MurmurHash64A (seed 0) is `hash`: every step of the 8-byte hash is
// invertible, so a file could choose keys that share a bucket at every bucket count.
uint64_t murmur_preimage(uint64_t hash) {
    constexpr uint64_t m = 0xc6a4a7935bd1e995ull;
    constexpr uint64_t mInv = inverse_odd(m);
    uint64_t h = hash;
    h ^= h >> 47;
    h *= mInv;
    h ^= h >> 47;
    h *= mInv;
    uint64_t k = h ^ (8u * m);
    k *= mInv;
    k ^= k >> 47;
    return k * mInv;
}

// The 32-bit key whose murmur2_mix_u32 is `mixed`.
uint32_t mix_preimage(uint32_t mixed) {
    constexpr uint32_t mInv = uint32_t(inverse_odd(0x5bd1e995u));
    uint32_t x = mixed * mInv;
    x ^= x >> 24;
    return x * mInv;
}

// Keys of a 32-bit map that all land in bucket `bucket` of a map with `buckets` buckets.
std::vector<uint32_t> colliding_u32(uint32_t bucket, uint32_t buckets, uint32_t count) {
    std::vector<uint32_t> keys;
    for (uint32_t j = 1; keys.size() < count; ++j) keys.push_back(mix_preimage(j * buckets + bucket));
    return keys;
}

std::vector<uint32_t> live_slots(const U32Map& map) {
    std::vector<uint32_t> slots;
    for (auto it = map.begin(); it != map.end(); ++it) slots.push_back(it.slot());
    return slots;
}

// Value that counts its constructions and destructions.
struct Counted {
    QEL_RELOCATABLE;
    static inline int constructed = 0;
    static inline int destroyed = 0;
    explicit Counted(Allocator&) { ++constructed; }
    ~Counted() { ++destroyed; }
    int payload = 7;
};

struct Record {
    uint64_t uuid = ~uint64_t(0);
    uint8_t flag;
    double weight;
};

}  // namespace

TEST(HashMapSupport, preimage_helpers_invert_the_hashes) {
    for (uint64_t h : {0ull, 1ull, 0x8fbb8d815c9e092eull, 0x123456789abcdef0ull}) {
        uint64_t key = murmur_preimage(h);
        EXPECT_EQ(murmur_hash_64a(&key, 8, 0), h);
    }
    EXPECT_EQ(murmur_preimage(0x8fbb8d815c9e092eull), 1u);
    for (uint32_t x : {0u, 1u, 0x9a2792e6u, 0xdeadbeefu}) EXPECT_EQ(murmur2_mix_u32(mix_preimage(x)), x);
}

// Hand-computed buckets of every key kind (19 buckets unless noted).
TEST(HashMap, bucket_choice_of_every_key_kind) {
    TrackAllocator a;
    U64Map u64(a, 19, 8);
    EXPECT_EQ(u64.bucket_index(uint64_t(1)), 0x8fbb8d81u % 19u);  // 9
    EXPECT_EQ(u64.bucket_index(uint64_t(1)), 9u);
    EXPECT_EQ(u64.bucket_index(uint64_t(0xdeadbeef)), 12u);
    U64Map u64b(a, 39, 15);
    EXPECT_EQ(u64b.bucket_index(uint64_t(1)), 0x8fbb8d81u % 39u);

    U32Map u32(a, 19, 8);
    EXPECT_EQ(u32.bucket_index(1u), 0x9a2792e6u % 19u);  // 5
    EXPECT_EQ(u32.bucket_index(12345u), 6u);

    HashMap<int*, uint32_t> pointers(a, 19, 8);
    int* low = reinterpret_cast<int*>(uintptr_t(0x100000001ull));
    int* high = reinterpret_cast<int*>(uintptr_t(0x200000001ull));
    EXPECT_EQ(pointers.bucket_index(low), 5u);  // only the low 32 bits are mixed
    EXPECT_EQ(pointers.bucket_index(high), 5u);
    pointers[low] = 1;
    pointers[high] = 2;  // same bucket, different key: all 64 bits are compared
    EXPECT_EQ(pointers.size(), 2u);
    EXPECT_EQ(pointers[low], 1u);

    HashMap<String, uint32_t> text(a, 19, 8);
    EXPECT_EQ(text.bucket_index("abc"), 0x9cc9c334u % 19u);  // upper half of 0x9cc9c33498a95efb: 9
    EXPECT_EQ(text.bucket_index(""), 0u);
    EXPECT_EQ(text.bucket_index(static_cast<const char*>(nullptr)), 0u);
    HashMap<String, uint64_t, HashMapWideTextKey> wide(a, 19, 8);
    EXPECT_EQ(wide.bucket_index("abc"), uint32_t(0x9cc9c33498a95efbull % 19u));  // 1
    EXPECT_EQ(wide.bucket_index("abc"), 1u);

    HashMap<IndexTripleKey, uint32_t> triples(a, 19, 8);
    // Only the low 16 bits of a and b take part.
    EXPECT_EQ(triples.bucket_index(IndexTripleKey{0x10003, 0x20005, 7}), 13u);
    EXPECT_EQ(triples.bucket_index(IndexTripleKey{3, 5, 7}), 13u);
    HashMap<WordQuadKey, uint32_t> quads(a, 19, 8);
    EXPECT_EQ(quads.bucket_index(WordQuadKey{1, 2, 3, 4}), 16u);
}

// The first insertion into a (0, 0) map builds 19 buckets and 8 spill slots.
TEST(HashMap, first_insertion_builds_27_slots) {
    TrackAllocator a;
    {
        test::CaptureLogger capture;
        U64Map map(a);
        EXPECT_EQ(map.capacity(), 0u);
        EXPECT_EQ(map.find_index(uint64_t(1)), kNoSlot);  // no hashing: no report either
        EXPECT_EQ(a.live_blocks(), 0u);
        map[uint64_t(1)] = 10;
        EXPECT_EQ(map.bucket_count(), 19u);
        EXPECT_EQ(map.capacity(), 27u);
        EXPECT_EQ(map.spill_unused(), 8u);
        EXPECT_EQ(map.find_index(uint64_t(1)), 9u);
        EXPECT_EQ(a.live_blocks(), 1u);
        EXPECT_TRUE(capture.empty());
    }
    EXPECT_EQ(a.live_blocks(), 0u);
}

// A map whose spill area is used up grows on the next new key, even when that key's home slot
// is free; a key that is present is found without growing.
TEST(HashMap, used_up_spill_grows_19_to_39_plus_15) {
    TrackAllocator a;
    U32Map map(a, 19, 8);
    // Nine keys in bucket 0: one home slot, eight spill slots.
    auto keys = colliding_u32(0, 19, 9);
    for (uint32_t i = 0; i < 9; ++i) map[keys[i]] = i;
    EXPECT_TRUE(map.full());
    EXPECT_EQ(map.bucket_count(), 19u);
    EXPECT_EQ(map[keys[4]], 4u);
    EXPECT_EQ(map.bucket_count(), 19u);

    uint32_t fresh = colliding_u32(3, 19, 1)[0];
    EXPECT_FALSE(map.occupied(map.bucket_index(fresh)));
    map[fresh] = 99;
    EXPECT_EQ(map.bucket_count(), 39u);
    EXPECT_EQ(map.capacity(), 54u);
    EXPECT_EQ(map.size(), 10u);
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(map[keys[i]], i);
    EXPECT_EQ(map[fresh], 99u);
}

TEST(HashMap, reserve_sizes) {
    TrackAllocator a;
    struct Case {
        uint32_t expected, buckets, spill;
    } cases[] = {{0, 26, 10}, {10, 26, 10}, {100, 137, 51}, {1000, 1370, 507}};
    for (const auto& c : cases) {
        U64Map map(a);
        map.reserve(c.expected);
        EXPECT_EQ(map.bucket_count(), c.buckets) << c.expected;
        EXPECT_EQ(map.capacity(), c.buckets + c.spill) << c.expected;
        EXPECT_EQ(map.spill_unused(), c.spill) << c.expected;
    }
    // reserve always rebuilds, also to fewer buckets than the map has.
    U64Map map(a);
    map.reserve(100);
    map[uint64_t(5)] = 5;
    map.reserve(0);
    EXPECT_EQ(map.bucket_count(), 26u);
    EXPECT_EQ(map[uint64_t(5)], 5u);
}

// Chain of A, B, C in one bucket: erasing the head moves B home and releases B's old slot,
// which the next chain member takes before any untouched spill slot.
TEST(HashMap, erase_head_moves_successor_home_and_reuses_its_slot) {
    TrackAllocator a;
    U32Map map(a, 19, 8);
    auto keys = colliding_u32(4, 19, 5);
    const uint32_t A = keys[0], B = keys[1], C = keys[2], D = keys[3], E = keys[4];
    map[A] = 1;
    map[B] = 2;
    map[C] = 3;
    EXPECT_EQ(map.find_index(A), 4u);
    EXPECT_EQ(map.find_index(B), 19u);
    EXPECT_EQ(map.find_index(C), 20u);

    map.erase(A);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.find_index(A), kNoSlot);
    EXPECT_EQ(map.find_index(B), 4u);
    EXPECT_EQ(map[B], 2u);
    EXPECT_EQ(map.find_index(C), 20u);
    EXPECT_FALSE(map.occupied(19));
    EXPECT_EQ(live_slots(map), (std::vector<uint32_t>{4, 20}));

    map[D] = 4;
    EXPECT_EQ(map.find_index(D), 19u);  // the released slot first
    map[E] = 5;
    EXPECT_EQ(map.find_index(E), 21u);  // then the next untouched spill slot
    EXPECT_EQ(map.spill_unused(), 5u);

    // Erasing inside the chain and at its tail keeps the rest findable; erasing an absent
    // key or a key of an empty bucket changes nothing.
    map.erase(C);
    map.erase(E);
    map.erase(E);
    map.erase(colliding_u32(7, 19, 1)[0]);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map[B], 2u);
    EXPECT_EQ(map[D], 4u);
    map.erase(B);
    map.erase(D);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find_index(B), kNoSlot);
}

// Iteration visits home slots in slot order, then the spill area; a lookup's iterator starts
// at the first live slot at or after a given slot.
TEST(HashMap, iteration_follows_slots_not_insertion) {
    TrackAllocator a;
    U32Map map(a, 19, 8);
    uint32_t inBucket7 = colliding_u32(7, 19, 1)[0];
    auto inBucket2 = colliding_u32(2, 19, 2);
    map[inBucket7] = 7;
    map[inBucket2[0]] = 2;
    map[inBucket2[1]] = 20;  // spill slot 19
    EXPECT_EQ(live_slots(map), (std::vector<uint32_t>{2, 7, 19}));
    std::vector<uint32_t> values;
    for (const auto& entry : map) values.push_back(entry.value);
    EXPECT_EQ(values, (std::vector<uint32_t>{2, 7, 20}));

    EXPECT_EQ(U32Map::iterator(&map, 3).slot(), 7u);
    EXPECT_EQ(U32Map::iterator(&map, 8).slot(), 19u);
    EXPECT_EQ(U32Map::iterator(&map, 20), map.end());
    EXPECT_EQ(map.find(inBucket7)->value, 7u);
    EXPECT_EQ(map.find(12345678u), map.end());

    // Ordered by map, then by slot.
    U32Map other(a, 19, 8);
    EXPECT_LT(map.begin(), map.end());
    EXPECT_EQ(map.begin() < other.begin(), &map < &other);
    const U32Map& constMap = map;
    U32Map::const_iterator c = map.begin();
    EXPECT_EQ(c, constMap.begin());
}

TEST(HashMap, advancing_past_the_end_is_reported) {
    test::CaptureLogger capture;
    TrackAllocator a;
    U32Map map(a, 19, 8);
    auto it = map.end();
    ++it;
    EXPECT_TRUE(capture.only(test::assert_line("iterating past end of container")));
    EXPECT_EQ(it, map.end());
}

TEST(HashMap, clear_destroys_entries_and_keeps_the_array) {
    TrackAllocator a;
    HashMap<uint64_t, String> map(a);
    for (uint64_t k = 0; k < 40; ++k) map[k].assign("some text that owns memory");
    uint32_t capacity = map.capacity();
    uint32_t buckets = map.bucket_count();
    EXPECT_GT(a.live_blocks(), 1u);

    map.clear();
    EXPECT_EQ(a.live_blocks(), 1u);  // only the slot array
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.begin(), map.end());
    EXPECT_EQ(map.capacity(), capacity);
    EXPECT_EQ(map.spill_unused(), capacity - buckets);
    EXPECT_EQ(map.find_index(uint64_t(3)), kNoSlot);

    map[uint64_t(3)].assign("again");
    EXPECT_EQ(map.capacity(), capacity);
    EXPECT_STREQ(map[uint64_t(3)].c_str(), "again");
}

// New values: owning types are made empty over the map's allocator, records get their
// defaults over zeroed bytes. Erase runs no destructor; clear and destruction do.
TEST(HashMap, value_lifetimes) {
    TrackAllocator a;
    {
        HashMap<uint32_t, Record> records(a);
        Record& r = records[1u];
        EXPECT_EQ(r.uuid, ~uint64_t(0));
        EXPECT_EQ(r.flag, 0);
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&r);
        for (size_t i = 9; i < 16; ++i) EXPECT_EQ(raw[i], 0) << i;

        HashMap<uint64_t, String> texts(a);
        EXPECT_EQ(&texts[uint64_t(1)].allocator(), &a);

        Counted::constructed = Counted::destroyed = 0;
        HashMap<uint32_t, Counted> counted(a);
        for (uint32_t k = 0; k < 30; ++k) counted[k];  // grows once on the way
        EXPECT_EQ(Counted::constructed, 30);
        EXPECT_EQ(Counted::destroyed, 0);  // moved by byte copy, not destroyed
        counted.erase(5u);
        EXPECT_EQ(Counted::destroyed, 0);
        counted.clear();
        EXPECT_EQ(Counted::destroyed, 29);
        counted[1u];
    }
    EXPECT_EQ(Counted::destroyed, 30);
    EXPECT_EQ(a.live_blocks(), 0u);
}

TEST(HashMap, text_keys_store_copies_and_take_either_form) {
    TrackAllocator a;
    {
        HashMap<String, uint32_t> map(a);
        char name[] = "_GlobalCB";
        map[name] = 3;
        name[0] = 'X';  // the key is a copy
        EXPECT_NE(map.find_index("_GlobalCB"), kNoSlot);
        EXPECT_EQ(map["_GlobalCB"], 3u);
        String key(a, "_GlobalCB");
        EXPECT_EQ(map[key], 3u);
        EXPECT_EQ(&map.begin()->key.allocator(), &a);
        map[static_cast<const char*>(nullptr)] = 9;  // a null text is ""
        EXPECT_EQ(map[""], 9u);
        EXPECT_EQ(map.size(), 2u);
        for (uint32_t i = 0; i < 100; ++i) map[std::to_string(i).c_str()] = i;
        EXPECT_EQ(map.size(), 102u);
        EXPECT_EQ(map["42"], 42u);
    }
    EXPECT_EQ(a.live_blocks(), 0u);
}

// The key of an insertion may live inside the map: the growth it triggers must not leave the
// lookup reading the freed array.
TEST(HashMap, key_inside_the_map_survives_growth) {
    TrackAllocator a;
    U64Map map(a, 19, 8);
    uint64_t k = 0;
    for (; !map.full(); ++k) map[k] = 1000000 + k;
    uint32_t buckets = map.bucket_count();
    map[map.find(uint64_t(0))->value] = 5;
    EXPECT_GT(map.bucket_count(), buckets);
    EXPECT_EQ(map[uint64_t(1000000)], 5u);
    EXPECT_EQ(map.size(), k + 1);
}

// Entries keep their keys and values through a rebuild, and keys that share a bucket keep
// their order along the chain.
TEST(HashMap, rebuild_keeps_entries_and_chain_order) {
    TrackAllocator a;
    U32Map map(a, 19, 8);
    // Three keys in one bucket of both 19 and 39 buckets.
    std::vector<uint32_t> keys;
    for (uint32_t j = 1; keys.size() < 3; ++j) keys.push_back(mix_preimage(j * 19 * 39 + 6));
    map[keys[0]] = 0;
    map[keys[1]] = 1;
    map[keys[2]] = 2;
    for (uint32_t k = 1000; k < 1010; ++k) map[k] = k;
    map.rehash(39);
    EXPECT_EQ(map.bucket_count(), 39u);
    EXPECT_EQ(map.find_index(keys[0]), 6u);
    EXPECT_LT(map.find_index(keys[1]), map.find_index(keys[2]));
    EXPECT_GE(map.find_index(keys[1]), 39u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(map[keys[i]], i);
    for (uint32_t k = 1000; k < 1010; ++k) EXPECT_EQ(map[k], k);
    EXPECT_EQ(map.size(), 13u);
}

// Maps of different allocators are not swapped: each array must go back to its own allocator.
TEST(HashMap, swap_needs_the_same_allocator) {
    TrackAllocator a, b;
    {
        test::CaptureLogger capture;
        U64Map left(a), right(a), stranger(b);
        left[uint64_t(1)] = 1;
        right[uint64_t(2)] = 2;
        right[uint64_t(3)] = 3;
        stranger[uint64_t(4)] = 4;
        left.swap(right);
        EXPECT_EQ(left.size(), 2u);
        EXPECT_EQ(left[uint64_t(3)], 3u);
        EXPECT_EQ(right[uint64_t(1)], 1u);
        EXPECT_TRUE(capture.empty());

        left.swap(stranger);
        EXPECT_TRUE(capture.only(test::assert_line("Assertion failed: &allocator() == &o.allocator()")));
        EXPECT_EQ(left.size(), 2u);
        EXPECT_EQ(stranger.size(), 1u);
        EXPECT_EQ(stranger[uint64_t(4)], 4u);
    }
    EXPECT_EQ(a.live_blocks(), 0u);
    EXPECT_EQ(b.live_blocks(), 0u);
}

// A rebuild to fewer buckets than entries is reported and sized for the entries instead.
TEST(HashMap, rehash_below_the_entry_count_keeps_every_entry) {
    test::CaptureLogger capture;
    TrackAllocator a;
    U64Map map(a);
    for (uint64_t k = 0; k < 200; ++k) map[k] = k * 3;
    map.rehash(10);
    auto lines = capture.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], test::assert_line("Assertion failed: newBuckets >= mUsed"));
    EXPECT_GE(map.bucket_count(), 200u);
    EXPECT_EQ(map.size(), 200u);
    for (uint64_t k = 0; k < 200; ++k) ASSERT_EQ(map[k], k * 3) << k;
    map.reserve(0);  // 26 buckets for 200 entries
    EXPECT_GE(map.bucket_count(), 200u);
    for (uint64_t k = 0; k < 200; ++k) ASSERT_EQ(map[k], k * 3) << k;
    EXPECT_EQ(map.size(), 200u);
}

// Keys chosen to share one bucket at every size (as keys read from a file can be): every
// rebuild runs out of spill and starts over with more buckets; nothing is lost or overwritten.
TEST(HashMap, keys_sharing_one_bucket_stay_findable) {
    TrackAllocator a;
    {
        test::CaptureLogger capture;
        U64Map map(a);
        std::vector<uint64_t> keys;
        for (uint64_t j = 0; j < 300; ++j) keys.push_back(murmur_preimage((0x12345678ull << 32) | j));
        for (uint64_t i = 0; i < keys.size(); ++i) map[keys[i]] = i;
        EXPECT_EQ(map.size(), 300u);
        for (uint64_t i = 0; i < keys.size(); ++i) ASSERT_EQ(map[keys[i]], i) << i;
        EXPECT_EQ(map.size(), 300u);
        map.rehash(19);
        for (uint64_t i = 0; i < keys.size(); ++i) ASSERT_EQ(map.find(keys[i])->value, i) << i;

        // Vertex keys that differ only above the 16 bits of a and b that are hashed.
        HashMap<IndexTripleKey, uint32_t> vertices(a);
        auto vertex = [](uint32_t j) { return IndexTripleKey{5 + (j << 16), 7 + ((j * 3) << 16), 9}; };
        for (uint32_t j = 0; j < 300; ++j) vertices[vertex(j)] = j;
        EXPECT_EQ(vertices.size(), 300u);
        for (uint32_t j = 0; j < 300; ++j) ASSERT_EQ(vertices[vertex(j)], j);

        // Names that share a bucket of a small map rebuilt with reserve.
        HashMap<String, uint32_t> names(a);
        for (uint32_t i = 0; i < 500; ++i) names[("link_" + std::to_string(i)).c_str()] = i;
        names.reserve(0);
        for (uint32_t i = 0; i < 500; ++i) ASSERT_EQ(names[("link_" + std::to_string(i)).c_str()], i);
        for (const auto& line : capture.take()) EXPECT_EQ(line, test::assert_line("Assertion failed: newBuckets >= mUsed"));
    }
    EXPECT_EQ(a.live_blocks(), 0u);
}

// The raw insertion and slot operations on a full map fail after their report, writing nothing.
TEST(HashMap, full_map_refuses_without_writing) {
    test::CaptureLogger capture;
    TrackAllocator a;
    U64Map map(a, 1, 0);  // one home slot, no spill: every key goes to bucket 0
    EXPECT_EQ(map.insert_index(uint64_t(1)), 0u);
    EXPECT_TRUE(map.full());
    EXPECT_EQ(map.insert_index(uint64_t(2)), kNoSlot);
    EXPECT_TRUE(capture.only(test::assert_line("Assertion failed: mSpillUnused > 0")));
    EXPECT_EQ(map.take_spill_slot(), kNoSlot);
    EXPECT_TRUE(capture.only(test::assert_line("Assertion failed: mSpillUnused > 0")));
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.insert_index(uint64_t(1)), 0u);  // present keys are still found
    EXPECT_TRUE(capture.empty());
    map[uint64_t(2)] = 2;  // the growing path still works
    EXPECT_EQ(map.size(), 2u);
    EXPECT_TRUE(capture.empty());
}

// A map without buckets has no home slot to compute: the raw operations report it, and
// insertion grows first instead of dividing by zero.
TEST(HashMap, map_without_buckets) {
    test::CaptureLogger capture;
    TrackAllocator a;
    U64Map spillOnly(a, 0, 5);
    EXPECT_EQ(spillOnly.bucket_index(uint64_t(1)), kNoSlot);
    EXPECT_TRUE(capture.only(test::assert_line("Assertion failed: mBuckets > 0")));
    EXPECT_EQ(spillOnly.insert_index(uint64_t(1)), kNoSlot);
    EXPECT_TRUE(capture.only(test::assert_line("Assertion failed: mBuckets > 0")));
    spillOnly.erase(uint64_t(1));
    spillOnly[uint64_t(1)] = 1;
    EXPECT_EQ(spillOnly.bucket_count(), 19u);
    EXPECT_EQ(spillOnly[uint64_t(1)], 1u);

    U64Map rebuilt(a);
    rebuilt.rehash(0);
    rebuilt[uint64_t(2)] = 2;
    EXPECT_EQ(rebuilt.bucket_count(), 19u);
    EXPECT_TRUE(capture.empty());
}

TEST(HashMap, storage_is_allocated_once) {
    test::CaptureLogger capture;
    TrackAllocator a;
    U64Map map(a, 19, 8);
    map[uint64_t(1)] = 1;
    EXPECT_FALSE(map.allocate_storage(50));
    EXPECT_TRUE(capture.only(test::assert_line("Data must be deallocated/cleared before allocating new data")));
    EXPECT_EQ(map.capacity(), 27u);
    EXPECT_EQ(map[uint64_t(1)], 1u);
    EXPECT_EQ(a.live_blocks(), 1u);
}
