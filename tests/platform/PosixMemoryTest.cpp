// Wiping secrets and the system's random bytes (platform/Memory.h,
// platform/Random.h).

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/Error.h"
#include "platform/FaultInjection.h"
#include "platform/Memory.h"
#include "platform/Random.h"

namespace {

TEST(Wipe, ZeroesExactlyTheBytesGiven) {
    std::vector<unsigned char> bytes(64, 0xA5);
    platform::Wipe(bytes.data() + 8, 40);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        EXPECT_EQ(bytes[i], i >= 8 && i < 48 ? 0 : 0xA5) << i;
    }
    platform::Wipe(nullptr, 0);  // nothing to do, no crash
}

TEST(RandomBytes, FillsLargeAndSmallBuffersWithFreshBytes) {
    // Larger than one getrandom call returns (32 MiB).
    std::vector<unsigned char> large(33u << 20, 0);
    ASSERT_TRUE(platform::RandomBytes(large.data(), large.size()));
    // The last MiB was filled too: a short read was not taken for the whole.
    std::size_t zeros = 0;
    for (std::size_t i = large.size() - (1u << 20); i < large.size(); ++i) zeros += large[i] == 0;
    EXPECT_LT(zeros, 8000u);  // about 4096 expected

    unsigned char a[16] = {}, b[16] = {};
    ASSERT_TRUE(platform::RandomBytes(a, sizeof a));
    ASSERT_TRUE(platform::RandomBytes(b, sizeof b));
    EXPECT_NE(std::vector<unsigned char>(a, a + 16), std::vector<unsigned char>(b, b + 16));
}

TEST(RandomBytes, ARefusalIsFalseWithTheSystemsError) {
    platform::fault::ScopedDisarm disarm;
    platform::fault::Arm(platform::FaultKind::Random, 1, ENOSYS);
    unsigned char bytes[8];
    EXPECT_FALSE(platform::RandomBytes(bytes, sizeof bytes));
    EXPECT_NE(platform::GetLastError(), 0u);
    EXPECT_TRUE(platform::RandomBytes(bytes, sizeof bytes));
}

}  // namespace
