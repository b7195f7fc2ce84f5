// HashMap<K,V>: the engine's associative container: one chain per bucket, all chains kept in
// one slot array over an explicit Allocator.
//
// Layout: the first mBuckets slots are home slots, one per bucket; the rest form a spill area.
// An entry lives in its bucket's home slot or, when that is taken, in a spill slot linked
// into the bucket's chain. Chains never merge: every later chain member sits at an index of
// mBuckets or more. Nothing is allocated per entry; the array is rebuilt only when the map grows.
//
// Element contract: entries are moved by a plain byte copy (on erase and on rebuild), so K and V
// must be trivially copyable or QEL_RELOCATABLE, and aligned to at most 8. No caller may hold a
// reference or iterator into the map across an insertion (erasing while iterating may move the
// next entry of a chain into the current slot). Erase runs no destructor: an erased value must
// own nothing, or its owner releases what it owns first.
//
// The key type decides the bucket (see HashMapKey below); iteration runs in slot order, so it
// follows the bucket choice, not the insertion order.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/allocator.h"
#include "core/bits.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/string.h"
#include "core/vector.h"

namespace qel {

// Composite keys of the vertex de-duplication tables.
// Three 32-bit indices; only the low 16 bits of a and b take part in the bucket choice.
struct IndexTripleKey {
    uint32_t a, b, c;
    bool operator==(const IndexTripleKey&) const = default;
};
// Four 32-bit words.
struct WordQuadKey {
    uint32_t w0, w1, w2, w3;
    bool operator==(const WordQuadKey&) const = default;
};

// Bucket rule of a key type. Each rule provides:
//   lookup(key)            the form a lookup carries (stays valid while the map rebuilds);
//   bucket(lookup, count)  the home slot;
//   equal(stored, lookup)  key equality;
//   construct(at, lookup, allocator)  the stored key made from a lookup.
template <typename K>
struct HashMapKey;

// Keys stored as plain copies of the lookup value.
template <typename K>
struct HashMapCopiedKey {
    static K lookup(const K& key) { return key; }
    static bool equal(const K& stored, const K& key) { return stored == key; }
    static void construct(K* at, const K& key, Allocator&) { new (at) K(key); }
};

// 64-bit values (StringId, AssetId, shader keys, descriptor hashes): upper 32 bits of
// MurmurHash64A of the 8 key bytes, modulo the bucket count in 32 bits.
template <typename K>
    requires(std::is_integral_v<K> && sizeof(K) == 8)
struct HashMapKey<K> : HashMapCopiedKey<K> {
    static uint32_t bucket(K key, uint32_t buckets) {
        uint64_t bytes = uint64_t(key);
        return uint32_t(murmur_hash_64a(&bytes, 8, 0) >> 32) % buckets;
    }
};

// 32-bit values: murmur2_mix_u32 modulo the bucket count.
template <typename K>
    requires(std::is_integral_v<K> && sizeof(K) == 4)
struct HashMapKey<K> : HashMapCopiedKey<K> {
    static uint32_t bucket(K key, uint32_t buckets) { return murmur2_mix_u32(uint32_t(key)) % buckets; }
};

// Pointers: murmur2_mix_u32 of the low 32 bits of the address; equality compares all of it.
template <typename T>
struct HashMapKey<T*> : HashMapCopiedKey<T*> {
    static uint32_t bucket(T* key, uint32_t buckets) {
        return murmur2_mix_u32(uint32_t(reinterpret_cast<uintptr_t>(key))) % buckets;
    }
};

template <>
struct HashMapKey<IndexTripleKey> : HashMapCopiedKey<IndexTripleKey> {
    static uint32_t bucket(const IndexTripleKey& k, uint32_t buckets) {
        uint64_t packed = (uint64_t(k.a) << 48) | (uint64_t(k.b & 0xFFFFu) << 32) | uint64_t(k.c);
        return uint32_t(packed % buckets);
    }
};

template <>
struct HashMapKey<WordQuadKey> : HashMapCopiedKey<WordQuadKey> {
    static uint32_t bucket(const WordQuadKey& k, uint32_t buckets) {
        uint64_t h = (((uint64_t(k.w0) << 32) | k.w1) ^ ((uint64_t(k.w2) << 32) | k.w3)) * 0x9e3779b97f4a7c15ull;
        return uint32_t((h ^ (h >> 29)) % buckets);
    }
};

// Text keys: an engine String copy of the text is stored (made with the map's allocator), and
// lookups take a C string or a String. A null C string counts as "". The bucket is the upper
// 32 bits of MurmurHash64A of the text bytes (no terminator), modulo the bucket count.
template <>
struct HashMapKey<String> {
    static const char* lookup(const char* text) { return text != nullptr ? text : ""; }
    static const char* lookup(const String& text) { return text.c_str(); }
    static uint32_t bucket(const char* text, uint32_t buckets) {
        return uint32_t(text_hash(text) >> 32) % buckets;
    }
    static bool equal(const String& stored, const char* text) { return std::strcmp(stored.c_str(), text) == 0; }
    static void construct(String* at, const char* text, Allocator& allocator) { new (at) String(allocator, text); }

protected:
    static uint64_t text_hash(const char* text) { return murmur_hash_64a(text, int32_t(std::strlen(text)), 0); }
};

// Text keys bucketed by the whole 64-bit hash modulo the bucket count (in 64 bits):
// HashMap<String, V, HashMapWideTextKey>.
struct HashMapWideTextKey : HashMapKey<String> {
    static uint32_t bucket(const char* text, uint32_t buckets) { return uint32_t(text_hash(text) % buckets); }
};

template <typename K, typename V, typename KeyRule = HashMapKey<K>>
class HashMap {
    static_assert(Relocatable<K> && Relocatable<V>, "HashMap entries are moved by byte copy: make K and V trivially copyable or QEL_RELOCATABLE");

public:
    struct Entry {
        K key;
        V value;
    };
    static_assert(alignof(Entry) <= 8, "HashMap storage is aligned to 8 bytes");

    QEL_RELOCATABLE;

    // Slot index that means "not found" (also the chain word of a chain's last entry).
    static constexpr uint32_t kNoSlot = 0x7FFFFFFFu;
    // Most slots one array can hold: every slot index must stay below kNoSlot.
    static constexpr uint32_t kMaxSlots = 0x7FFFFFFFu;

    template <bool Const>
    class Iterator {
        using Map = std::conditional_t<Const, const HashMap, HashMap>;
        using Ref = std::conditional_t<Const, const Entry&, Entry&>;
        using Ptr = std::conditional_t<Const, const Entry*, Entry*>;

    public:
        // Designates the first live slot at or after `slot` (the end when there is none).
        Iterator(Map* map, uint32_t slot) : mMap(map), mSlot(slot) { skip_dead(); }
        operator Iterator<true>() const
            requires(!Const)
        {
            return Iterator<true>(mMap, mSlot);
        }

        Ref operator*() const { return mMap->mEntries[mSlot]; }
        Ptr operator->() const { return &mMap->mEntries[mSlot]; }
        uint32_t slot() const { return mSlot; }

        Iterator& operator++() {
            if (mSlot >= mMap->mCapacity) {
                QEL_REPORT("iterating past end of container");
                return *this;  // stays at the end
            }
            ++mSlot;
            skip_dead();
            return *this;
        }
        bool operator==(const Iterator& o) const { return mMap == o.mMap && mSlot == o.mSlot; }
        std::strong_ordering operator<=>(const Iterator& o) const {
            if (auto c = std::compare_three_way{}(mMap, o.mMap); c != 0) return c;
            return mSlot <=> o.mSlot;
        }

    private:
        void skip_dead() {
            while (mSlot < mMap->mCapacity && (mMap->mNext[mSlot] & kReleasedBit) != 0) ++mSlot;
        }
        Map* mMap;
        uint32_t mSlot;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    // An empty map with `buckets` home and `spill` spill slots; (0, 0) allocates nothing until
    // the first insertion.
    explicit HashMap(Allocator& allocator, uint32_t buckets = 0, uint32_t spill = 0) : mAllocator(&allocator) {
        uint64_t total = uint64_t(buckets) + spill;
        if (total == 0) return;
        if (total > kMaxSlots) {
            report_too_large(total);
            return;
        }
        if (!allocate_storage(uint32_t(total))) return;
        mBuckets = buckets;
        mSpillUnused = spill;
    }
    HashMap(const HashMap&) = delete;
    HashMap& operator=(const HashMap&) = delete;
    ~HashMap() {
        clear();
        if (mNext != nullptr) mAllocator->deallocate(mNext);
    }

    Allocator& allocator() const { return *mAllocator; }
    uint32_t capacity() const { return mCapacity; }
    uint32_t size() const { return mUsed; }
    uint32_t bucket_count() const { return mBuckets; }
    uint32_t spill_unused() const { return mSpillUnused; }
    bool empty() const { return mUsed == 0; }
    // No spare slot: the spill area is used up and no released slot waits for reuse.
    bool full() const { return mSpillUnused == 0 && mFreeHead == kFreeListEnd; }
    bool occupied(uint32_t slot) const { return slot < mCapacity && (mNext[slot] & kReleasedBit) == 0; }

    Entry& entry_at(uint32_t slot) {
        if (slot < mCapacity) return mEntries[slot];
        QEL_ASSERT(slot < mCapacity);
        return failed_access_result<Entry>();
    }
    const Entry& entry_at(uint32_t slot) const { return const_cast<HashMap*>(this)->entry_at(slot); }

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, mCapacity); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, mCapacity); }

    // Home slot of a key. Reports a map without buckets and returns kNoSlot.
    template <typename L>
    uint32_t bucket_index(const L& key) const {
        if (mBuckets == 0) {
            QEL_ASSERT(mBuckets > 0);
            return kNoSlot;
        }
        return KeyRule::bucket(KeyRule::lookup(key), mBuckets);
    }

    // Slot of the key, or kNoSlot. An empty map hashes nothing.
    template <typename L>
    uint32_t find_index(const L& key) const {
        if (mUsed == 0) return kNoSlot;
        auto k = KeyRule::lookup(key);
        uint32_t slot = bucket_index(k);
        if (slot == kNoSlot || mNext[slot] == kSlotEmpty) return kNoSlot;
        for (;;) {
            if (KeyRule::equal(mEntries[slot].key, k)) return slot;
            if (mNext[slot] == kChainEnd) return kNoSlot;
            slot = mNext[slot];
        }
    }

    template <typename L>
    iterator find(const L& key) {
        uint32_t slot = find_index(key);
        return slot == kNoSlot ? end() : iterator(this, slot);
    }
    template <typename L>
    const_iterator find(const L& key) const {
        uint32_t slot = find_index(key);
        return slot == kNoSlot ? end() : const_iterator(this, slot);
    }

    // The key's value, inserting a value-initialised entry when the key is absent. A full map
    // grows first, so this may move every entry. When the map cannot grow (out of memory,
    // reported), the result is scratch storage that the caller must not keep.
    template <typename L>
    V& operator[](const L& key) {
        // The lookup form of a key stays valid through a rebuild even when `key` lies inside
        // this map: plain keys are copied, texts keep their characters where they are.
        auto k = KeyRule::lookup(key);
        if (full() || mBuckets == 0) {
            uint32_t slot = find_index(k);
            if (slot != kNoSlot) return mEntries[slot].value;
            grow();
        }
        uint32_t slot = insert_index(k);
        if (slot == kNoSlot) return failed_access_result<V>();
        return mEntries[slot].value;
    }

    // Slot of the key, inserting it (with a value-initialised value) when absent. Never grows:
    // on a full map a new key is reported and kNoSlot returned, with nothing written.
    template <typename L>
    uint32_t insert_index(const L& key) {
        auto k = KeyRule::lookup(key);
        uint32_t home = bucket_index(k);
        if (home == kNoSlot) return kNoSlot;
        if (mNext[home] == kSlotEmpty) {
            ++mUsed;
            construct_entry(home, k);
            mNext[home] = kChainEnd;
            return home;
        }
        uint32_t tail = home;
        for (;;) {
            if (KeyRule::equal(mEntries[tail].key, k)) return tail;
            if (mNext[tail] == kChainEnd) break;
            tail = mNext[tail];
        }
        uint32_t slot = take_spill_slot();
        if (slot == kNoSlot) return kNoSlot;
        mNext[tail] = slot;
        construct_entry(slot, k);
        mNext[slot] = kChainEnd;
        return slot;
    }

    // Removes the key's entry if present, without running its destructor. Erasing a chain's
    // head moves the next member into the home slot.
    template <typename L>
    void erase(const L& key) {
        if (mBuckets == 0) return;
        auto k = KeyRule::lookup(key);
        uint32_t home = bucket_index(k);
        if (mNext[home] == kSlotEmpty) return;
        if (KeyRule::equal(mEntries[home].key, k)) {
            uint32_t next = mNext[home];
            if (next == kChainEnd) {
                mNext[home] = kSlotEmpty;
                --mUsed;
            } else {
                std::memcpy(static_cast<void*>(&mEntries[home]), static_cast<const void*>(&mEntries[next]), sizeof(Entry));
                mNext[home] = mNext[next];
                release_slot(next);
            }
            return;
        }
        for (uint32_t prev = home, member = mNext[home]; member != kChainEnd; prev = member, member = mNext[member]) {
            if (KeyRule::equal(mEntries[member].key, k)) {
                mNext[prev] = mNext[member];
                release_slot(member);
                return;
            }
        }
    }

    // A slot for a new chain member: a released one first, else the next untouched spill slot.
    // On a full map: reported, kNoSlot, nothing written.
    uint32_t take_spill_slot() {
        if (mFreeHead != kFreeListEnd) {
            ++mUsed;
            uint32_t slot = mFreeHead & ~kReleasedBit;
            mFreeHead = mNext[slot];
            return slot;
        }
        if (mSpillUnused == 0) {
            QEL_ASSERT(mSpillUnused > 0);
            return kNoSlot;
        }
        ++mUsed;
        uint32_t slot = mCapacity - mSpillUnused;
        --mSpillUnused;
        mNext[slot] = kSlotEmpty;
        return slot;
    }

    // Puts a detached chain member (never a home slot) on the free list.
    void release_slot(uint32_t slot) {
        --mUsed;
        mNext[slot] = mFreeHead;
        mFreeHead = slot | kReleasedBit;
    }

    // Rebuilds the array with `newBuckets` home slots, keeping every entry. A count below the
    // number of entries is reported and raised to it; when the entries' chains need more spill
    // than the new size holds, the rebuild starts over with more buckets.
    void rehash(uint32_t newBuckets) { rebuild(newBuckets); }

    // Rebuilds for `expected` entries: max(26, expected * 1.37) buckets, in single precision.
    void reserve(uint32_t expected) {
        uint64_t buckets = uint64_t(float(expected) * 1.37f);
        rebuild(buckets < 26u ? 26u : buckets);
    }

    // Rebuilds until a spare slot exists: 2 * buckets + 1, at least 19.
    void grow() {
        while (full() || mBuckets == 0) {
            if (!rebuild(next_bucket_count(mBuckets))) return;
        }
    }

    // Destroys every entry and empties every slot; the array stays.
    void clear() {
        if constexpr (!std::is_trivially_destructible_v<Entry>) {
            for (uint32_t i = 0; i < mCapacity; ++i) {
                if ((mNext[i] & kReleasedBit) == 0) mEntries[i].~Entry();
            }
        }
        mUsed = 0;
        mSpillUnused = mCapacity - mBuckets;
        mFreeHead = kFreeListEnd;
        for (uint32_t i = 0; i < mCapacity; ++i) mNext[i] = kSlotEmpty;
    }

    // Marks every released slot empty (they are reclaimed by the next rebuild).
    void drain_free_list() {
        for (uint32_t head = mFreeHead; head != kFreeListEnd;) {
            uint32_t slot = head & ~kReleasedBit;
            head = mNext[slot];
            mNext[slot] = kSlotEmpty;
        }
        mFreeHead = kFreeListEnd;
    }

    // Allocates the array of a map that has none, every slot empty. A map that already has one
    // is reported and keeps it. False when nothing was allocated for a non-zero count.
    bool allocate_storage(uint32_t slots) {
        if (mCapacity != 0) {
            QEL_REPORT("Data must be deallocated/cleared before allocating new data");
            return false;
        }
        if (slots == 0) {
            mNext = nullptr;
            mEntries = nullptr;
            return true;
        }
        if (!new_array(slots, mNext, mEntries)) return false;
        mCapacity = slots;
        return true;
    }

    // Exchanges contents with a map of the same allocator; each keeps its own allocator. Maps
    // of different allocators are reported and left as they are (each array must go back to
    // the allocator that made it).
    void swap(HashMap& o) {
        if (&allocator() != &o.allocator()) {
            QEL_ASSERT(&allocator() == &o.allocator());
            return;
        }
        std::swap(mCapacity, o.mCapacity);
        std::swap(mNext, o.mNext);
        std::swap(mEntries, o.mEntries);
        std::swap(mUsed, o.mUsed);
        std::swap(mBuckets, o.mBuckets);
        std::swap(mSpillUnused, o.mSpillUnused);
        std::swap(mFreeHead, o.mFreeHead);
    }

private:
    // Chain words: live slots have bit 31 clear and hold the next slot or kChainEnd.
    static constexpr uint32_t kSlotEmpty = 0xFFFFFFFEu;
    static constexpr uint32_t kChainEnd = 0x7FFFFFFFu;
    static constexpr uint32_t kReleasedBit = 0x80000000u;
    static constexpr uint32_t kFreeListEnd = 0xFFFFFFFFu;

    static uint64_t entries_offset(uint32_t slots) { return align_up_64(uint64_t(slots) * 4u, 8u); }
    static uint64_t storage_bytes(uint32_t slots) { return entries_offset(slots) + uint64_t(slots) * sizeof(Entry); }
    // Spill slots that go with a bucket count: integer part of buckets * 0.37 + 1, in single precision.
    static uint32_t spill_for(uint64_t buckets) { return uint32_t(float(buckets) * 0.37f + 1.0f); }
    static uint64_t next_bucket_count(uint32_t buckets) { return buckets < 9u ? 19u : uint64_t(buckets) * 2u + 1u; }
    static void report_too_large(uint64_t slots) {
        QEL_REPORT("HashMap: %llu slots are more than one map can hold.", static_cast<unsigned long long>(slots));
    }

    // A new array of `slots` slots (chain words first, then the entries), every slot empty.
    // False when out of memory (reported), with `next` and `entries` untouched.
    bool new_array(uint32_t slots, uint32_t*& next, Entry*& entries) {
        void* block = mAllocator->allocate(storage_bytes(slots), 8);
        if (block == nullptr) {
            QEL_REPORT("HashMap: out of memory allocating %u slots.", slots);
            return false;
        }
        next = static_cast<uint32_t*>(block);
        entries = reinterpret_cast<Entry*>(static_cast<char*>(block) + entries_offset(slots));
        for (uint32_t i = 0; i < slots; ++i) next[i] = kSlotEmpty;
        return true;
    }

    template <typename Lookup>
    void construct_entry(uint32_t slot, const Lookup& key) {
        Entry* e = &mEntries[slot];
        KeyRule::construct(&e->key, key, *mAllocator);
        construct_empty(&e->value, *mAllocator);
    }

    // Rebuild to `buckets` home slots (see rehash). False when the map could not be rebuilt
    // (reported); it is then unchanged apart from its drained free list.
    bool rebuild(uint64_t newBuckets) {
        QEL_ASSERT(newBuckets >= mUsed);
        // Never below what holds the live entries.
        uint64_t buckets = newBuckets < mUsed ? mUsed : newBuckets;
        drain_free_list();
        for (;;) {
            uint32_t spill = spill_for(buckets);
            uint64_t total = buckets + spill;
            if (total > kMaxSlots) {
                report_too_large(total);
                return false;
            }
            if (mCapacity == 0) {
                if (!allocate_storage(uint32_t(total))) return false;
                mBuckets = uint32_t(buckets);
                mSpillUnused = spill;
                return true;
            }
            int result = move_entries(uint32_t(buckets), uint32_t(total));
            if (result < 0) return false;
            if (result > 0) return true;
            // More entries collide than the spill area holds: start over with more buckets.
            buckets = next_bucket_count(uint32_t(buckets));
        }
    }

    // Moves every live entry into a new array of `total` slots with `buckets` home slots,
    // visiting the old slots in index order. 1: done; 0: out of spill, nothing changed;
    // -1: out of memory (reported), nothing changed.
    int move_entries(uint32_t buckets, uint32_t total) {
        uint32_t* next = nullptr;
        Entry* entries = nullptr;
        if (!new_array(total, next, entries)) return -1;
        uint32_t spillUnused = total - buckets;
        for (uint32_t i = 0; i < mCapacity; ++i) {
            if ((mNext[i] & kReleasedBit) != 0) continue;
            uint32_t slot = KeyRule::bucket(KeyRule::lookup(mEntries[i].key), buckets);
            if (next[slot] != kSlotEmpty) {
                uint32_t tail = slot;
                while (next[tail] != kChainEnd) tail = next[tail];
                if (spillUnused == 0) {
                    // The old array still holds every entry: the copies made so far are dropped.
                    mAllocator->deallocate(next);
                    return 0;
                }
                slot = total - spillUnused;
                --spillUnused;
                next[tail] = slot;
            }
            std::memcpy(static_cast<void*>(&entries[slot]), static_cast<const void*>(&mEntries[i]), sizeof(Entry));
            next[slot] = kChainEnd;
        }
        mAllocator->deallocate(mNext);
        mCapacity = total;
        mNext = next;
        mEntries = entries;
        mBuckets = buckets;
        mSpillUnused = spillUnused;
        mFreeHead = kFreeListEnd;
        return 1;
    }

    Allocator* mAllocator;
    uint32_t mCapacity = 0;
    uint32_t* mNext = nullptr;
    Entry* mEntries = nullptr;
    uint32_t mUsed = 0;
    uint32_t mBuckets = 0;
    uint32_t mSpillUnused = 0;
    uint32_t mFreeHead = kFreeListEnd;
};

}  // namespace qel
