// The engine's hash functions. Each has one fixed purpose and a result that is fixed bit for
// bit: StringIds (fnv1a_64) are stored in files and compared across modules, and HashMap
// iteration order follows the bucket hashes (murmur_hash_64a, murmur2_mix_u32).
//
// All of them are pure: no state, no allocation, no lock; safe on any thread. Arithmetic is
// unsigned and wraps.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/bits.h"
#include "core/log.h"

namespace qel {

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// One FNV-1a 64 step with the byte taken as a signed char and sign-extended.
constexpr uint64_t fnv1a_64_step(uint64_t h, char c) {
    return (h ^ uint64_t(int64_t(static_cast<signed char>(c)))) * kFnvPrime;
}

// FNV-1a 64 over `length` bytes of text, each byte taken as a signed char and sign-extended
// before the exclusive or (so 0xE9 contributes 0xFFFFFFFFFFFFFFE9). A length of 0 means up to
// the terminator. Null text gives 0; empty text gives the offset basis. With `lowercase`,
// ASCII capitals are lowered first.
inline uint64_t fnv1a_64(const char* text, uint64_t length, bool lowercase) {
    if (text == nullptr) return 0;
    if (length == 0) length = uint32_t(std::strlen(text));
    uint64_t h = kFnvOffsetBasis;
    for (uint64_t i = 0; i < length; ++i) h = fnv1a_64_step(h, lowercase ? ascii_to_lower(text[i]) : text[i]);
    return h;
}

// FNV-1a 64 over the eight bytes of the value, least significant first, bytes unsigned.
constexpr uint64_t fnv1a_64_u64(uint64_t value) {
    uint64_t h = kFnvOffsetBasis;
    for (int i = 0; i < 8; ++i) h = (h ^ ((value >> (8 * i)) & 0xFFu)) * kFnvPrime;
    return h;
}

// Combination of two values for composite keys; not symmetric in its arguments.
constexpr uint64_t hash_combine_u64(uint64_t a, uint64_t b) {
    constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;
    uint64_t s = fnv1a_64_u64(a) + kGolden;
    return s ^ (fnv1a_64_u64(b) + kGolden + (s << 6) + (s >> 2));
}
// The same with a signed 32-bit first value, widened with its sign.
constexpr uint64_t hash_combine_i32_u64(int32_t a, uint64_t b) { return hash_combine_u64(uint64_t(int64_t(a)), b); }

// MurmurHash64A (m = 0xc6a4a7935bd1e995, r = 47) of `length` bytes. The length is a signed
// count and enters the seed sign-extended; a negative length is reported and hashes no bytes.
inline uint64_t murmur_hash_64a(const void* data, int32_t length, uint64_t seed) {
    QEL_ASSERT(length >= 0);
    constexpr uint64_t m = 0xc6a4a7935bd1e995ull;
    constexpr int r = 47;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint64_t h = seed ^ (uint64_t(int64_t(length)) * m);
    uint32_t n = length > 0 ? uint32_t(length) : 0u;
    uint32_t blocks = n / 8;
    for (uint32_t i = 0; i < blocks; ++i) {
        uint64_t k;
        std::memcpy(&k, bytes + 8 * i, 8);  // little-endian on every target of the engine
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    uint32_t tail = n & 7u;
    if (tail != 0) {
        const uint8_t* t = bytes + 8 * blocks;
        for (uint32_t i = 0; i < tail; ++i) h ^= uint64_t(t[i]) << (8 * i);
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

// The key-mixing step of MurmurHash2 (m = 0x5bd1e995, r = 24). Zero maps to zero.
constexpr uint32_t murmur2_mix_u32(uint32_t key) {
    uint32_t x = key * 0x5bd1e995u;
    x ^= x >> 24;
    return x * 0x5bd1e995u;
}

// Jenkins' one-at-a-time mixing applied to one 32-bit value. Zero maps to zero.
constexpr uint32_t hash_u32(uint32_t value) {
    uint32_t x = value * 1025u;
    x ^= x >> 6;
    x *= 9u;
    x ^= x >> 11;
    return x * 32769u;
}

}  // namespace qel
