#include "services/SecretMemory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/FaultInjection.h"

namespace {

VSecret::ArenaState State() { return VSecret::GetArenaState(nullptr, 0); }

// Many small secrets share pages: a key table of 100000 keys must not take a
// page per key.
TEST(SecretMemoryTest, SmallBlocksSharePagesAndThePagesGoBackWhenFree) {
    const VSecret::ArenaState before = State();
    {
        std::vector<VSecret::Bytes> keys;
        keys.reserve(100000);
        for (int i = 0; i < 100000; ++i) keys.emplace_back(33);
        const VSecret::ArenaState held = State();
        EXPECT_EQ(held.blocks, before.blocks + 100000);
        // 100000 slots of 48 bytes: 1172 pages, plus the rounding of the last run.
        EXPECT_LE(held.pages - before.pages, 1200u);
    }
    EXPECT_EQ(State().pages, before.pages);
    EXPECT_EQ(State().blocks, before.blocks);
}

// Sizes across the classes and above them: each block is zeroed, as long as
// asked and apart from the others.
TEST(SecretMemoryTest, BlocksOfEverySizeAreZeroedAndDisjoint) {
    std::vector<VSecret::Bytes> blocks;
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 33u, 256u, 257u, 4096u, 4097u, 70000u, (3u << 20) + 5u}) {
        blocks.emplace_back(size);
        const VSecret::Bytes& b = blocks.back();
        ASSERT_TRUE(b.Present());
        EXPECT_EQ(b.GetSize(), size);
        for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(b.GetData()[i], 0) << size;
        std::memset(blocks.back().GetData(), 0xA5, size);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        for (std::size_t j = 0; j < blocks[i].GetSize(); ++j) ASSERT_EQ(blocks[i].GetData()[j], 0xA5);
    }
}

// A released block is wiped at once, not only when its pages go: its slot is
// read while a neighbour keeps the pages mapped.
TEST(SecretMemoryTest, ReleaseWipesTheBlockAndMovingLeavesNothingBehind) {
    VSecret::Bytes keeper(32);
    const unsigned char secret[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    VSecret::Bytes held(secret, sizeof secret);
    const unsigned char* where = held.GetData();
    VSecret::Bytes moved(std::move(held));
    EXPECT_FALSE(held.Present());
    EXPECT_EQ(moved.GetData(), where);
    moved.Reset();
    EXPECT_FALSE(moved.Present());
    const unsigned char zeros[32] = {};
    EXPECT_EQ(std::memcmp(where, zeros, sizeof zeros), 0);
}

// The arena's pages come from the platform layer: a refused mapping, and a
// mapping that cannot be kept out of core dumps, are std::bad_alloc with
// nothing left mapped; the arena works again afterwards.
TEST(SecretMemoryTest, PagesThatCannotBeHadOrHiddenFromDumpsAreBadAlloc) {
    const VSecret::ArenaState before = State();
    for (std::uint32_t nth : {1u, 2u}) {
        platform::fault::ScopedDisarm disarm;
        platform::fault::Arm(platform::FaultKind::Memory, nth, ENOMEM);
        EXPECT_THROW(VSecret::Bytes(70000), std::bad_alloc) << "call " << nth;
        EXPECT_EQ(State().pages, before.pages);
        EXPECT_EQ(State().blocks, before.blocks);
    }
    VSecret::Bytes after(70000);
    EXPECT_TRUE(after.Present());
}

// Equal compares every byte: a difference at either end or in the middle
// counts, and no bytes at all are equal.
TEST(SecretMemoryTest, EqualSeesADifferenceAnywhere) {
    const std::vector<unsigned char> base(33, 0x5A);
    for (std::size_t at : {0u, 16u, 32u}) {
        for (unsigned char bit : {0x01, 0x80}) {
            std::vector<unsigned char> other = base;
            other[at] ^= bit;
            EXPECT_FALSE(VSecret::Equal(base.data(), other.data(), base.size())) << at << " " << int(bit);
            EXPECT_TRUE(VSecret::Equal(base.data(), other.data(), at)) << "the bytes before " << at;
        }
    }
    EXPECT_TRUE(VSecret::Equal(base.data(), base.data() + 1, base.size() - 1));
    EXPECT_TRUE(VSecret::Equal(nullptr, nullptr, 0));
}

}  // namespace
