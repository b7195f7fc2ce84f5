// Flag enumerations: scoped enumerations whose members are bits, combined into sets of the same
// type. QEL_FLAG_OPERATORS(E), written right after the enumeration in its own namespace, gives E
// the bitwise operators |, &, ^, ~ and |=, &=, ^= on its underlying type, and has_flag.
//
// Every result is a value of E, also when no member names it (~E::None sets every bit of the
// underlying type); the enumeration's underlying type must be fixed and unsigned.
#pragma once

#include <type_traits>

namespace qel::flags_detail {

template <typename E>
constexpr std::underlying_type_t<E> bits(E value) {
    static_assert(std::is_enum_v<E> && std::is_unsigned_v<std::underlying_type_t<E>>,
                  "a flag enumeration has an unsigned underlying type");
    return static_cast<std::underlying_type_t<E>>(value);
}

template <typename E, typename U>
constexpr E from_bits(U value) {
    return static_cast<E>(static_cast<std::underlying_type_t<E>>(value));
}

}  // namespace qel::flags_detail

// The operators of the flag enumeration E; `has_flag(flags, bit)` is true when the two share a bit.
#define QEL_FLAG_OPERATORS(E)                                                                                      \
    [[nodiscard]] constexpr E operator|(E a, E b) {                                                                \
        return ::qel::flags_detail::from_bits<E>(::qel::flags_detail::bits(a) | ::qel::flags_detail::bits(b));    \
    }                                                                                                              \
    [[nodiscard]] constexpr E operator&(E a, E b) {                                                                \
        return ::qel::flags_detail::from_bits<E>(::qel::flags_detail::bits(a) & ::qel::flags_detail::bits(b));    \
    }                                                                                                              \
    [[nodiscard]] constexpr E operator^(E a, E b) {                                                                \
        return ::qel::flags_detail::from_bits<E>(::qel::flags_detail::bits(a) ^ ::qel::flags_detail::bits(b));    \
    }                                                                                                              \
    [[nodiscard]] constexpr E operator~(E a) {                                                                     \
        return ::qel::flags_detail::from_bits<E>(~::qel::flags_detail::bits(a));                                   \
    }                                                                                                              \
    constexpr E& operator|=(E& a, E b) { return a = a | b; }                                                       \
    constexpr E& operator&=(E& a, E b) { return a = a & b; }                                                       \
    constexpr E& operator^=(E& a, E b) { return a = a ^ b; }                                                       \
    [[nodiscard]] constexpr bool has_flag(E flags, E bit) { return ::qel::flags_detail::bits(flags & bit) != 0; }
