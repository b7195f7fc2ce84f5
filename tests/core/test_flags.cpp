#include <gtest/gtest.h>

#include <cstdint>

#include "core/flags.h"
#include "core/log.h"
#include "support/flag_checks.h"

namespace qel {
namespace {

enum class EWideFlags : uint64_t { None = 0, Low = 1, High = 1ull << 63 };
QEL_FLAG_OPERATORS(EWideFlags)

// The operators are usable in constant expressions.
static_assert((EWideFlags::Low | EWideFlags::High) == EWideFlags(0x8000000000000001ull));
static_assert(~EWideFlags::None == EWideFlags(~0ull));
static_assert(!has_flag(EWideFlags::Low, EWideFlags::High));

TEST(Flags, operators_follow_the_underlying_arithmetic) {
    test::expect_flag_operators({EWideFlags::Low, EWideFlags::High});
    test::expect_flag_operators({ELogLevel::Verbose, ELogLevel::Info, ELogLevel::Warning, ELogLevel::Error});
    // The complement of an 8-bit set stays within its 8 bits.
    EXPECT_EQ(uint8_t(~ELogLevel::Error), 0xF7u);
}

}  // namespace
}  // namespace qel
