// Checks of a flag enumeration's operators (core/flags.h) against the arithmetic of its
// underlying type.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <type_traits>
#include <vector>

#include "core/flags.h"

namespace qel::test {

// Every operator of E over all pairs drawn from `members`, the empty set and the full set:
// results equal the underlying arithmetic, compound forms assign what the plain forms give, and
// has_flag is true exactly when the two share a bit.
template <typename E>
void expect_flag_operators(std::initializer_list<E> members) {
    using U = std::underlying_type_t<E>;
    std::vector<E> values(members);
    values.push_back(E(0));
    values.push_back(E(U(~U(0))));
    for (E a : values) {
        EXPECT_EQ(U(~a), U(~U(a))) << U(a);
        for (E b : values) {
            const U ua = U(a), ub = U(b);
            EXPECT_EQ(U(a | b), U(ua | ub)) << ua << " " << ub;
            EXPECT_EQ(U(a & b), U(ua & ub)) << ua << " " << ub;
            EXPECT_EQ(U(a ^ b), U(ua ^ ub)) << ua << " " << ub;
            EXPECT_EQ(has_flag(a, b), (ua & ub) != 0) << ua << " " << ub;
            E c = a;
            EXPECT_EQ(&(c |= b), &c);
            EXPECT_EQ(c, a | b);
            c = a;
            c &= b;
            EXPECT_EQ(c, a & b);
            c = a;
            c ^= b;
            EXPECT_EQ(c, a ^ b);
        }
    }
}

}  // namespace qel::test
