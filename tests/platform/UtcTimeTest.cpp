// Splitting times into UTC calendar fields, the same on every system.

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/Error.h"
#include "platform/Paths.h"

namespace {

TEST(PlatformTime, ToUtcTime) {
    struct Case {
        std::int64_t seconds;
        std::uint32_t nanos;
        platform::UtcTime expected;
    };
    // Negative seconds count back from the epoch: -1 s plus 999999999 ns is one nanosecond before
    // 1970, which gives 1969-12-31 23:59:59.999. The other cases cover a leap day, a date after
    // 2038, and the years 9999 and 1.
    const Case cases[] = {
        {0, 0, {1970, 1, 1, 0, 0, 0, 0}},
        {-1, 999999999, {1969, 12, 31, 23, 59, 59, 999}},
        {1709210096, 789654321, {2024, 2, 29, 12, 34, 56, 789}},  // a leap day
        {4102444800LL, 1000000, {2100, 1, 1, 0, 0, 0, 1}},         // after 2038
        {253402300799LL, 0, {9999, 12, 31, 23, 59, 59, 0}},
        {-62135596800LL, 0, {1, 1, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        platform::UtcTime t;
        ASSERT_TRUE(platform::ToUtcTime(c.seconds, c.nanos, &t)) << c.seconds;
        EXPECT_EQ(t.year, c.expected.year) << c.seconds;
        EXPECT_EQ(t.month, c.expected.month) << c.seconds;
        EXPECT_EQ(t.day, c.expected.day) << c.seconds;
        EXPECT_EQ(t.hour, c.expected.hour) << c.seconds;
        EXPECT_EQ(t.minute, c.expected.minute) << c.seconds;
        EXPECT_EQ(t.second, c.expected.second) << c.seconds;
        // Milliseconds are the nanoseconds truncated, not rounded: 789654321 gives 789, and
        // 1000000 gives 1.
        EXPECT_EQ(t.millisecond, c.expected.millisecond) << c.seconds;
    }
    platform::UtcTime t;
    // A time beyond the calendar range fails with kErrorArithmeticOverflow instead of wrapping
    // around.
    EXPECT_FALSE(platform::ToUtcTime(INT64_MAX, 0, &t));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorArithmeticOverflow);
    // Nanoseconds must stay below 1000000000; a full second is rejected as kErrorInvalidParameter.
    EXPECT_FALSE(platform::ToUtcTime(0, 1000000000u, &t));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
}

}  // namespace
