// keymgmt's read-ahead: what a caller takes is the source's bytes in order,
// whatever the source's and the caller's piece sizes, and a failure of the
// source reaches the caller once the bytes before it are taken.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "tools/keymgmt/FileAdapters.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t kMiB = 1 << 20;

Bytes Pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>((i * 131 + (i >> 12)) & 0xFF);
    return b;
}

// A source that hands out at most `most` bytes a call, and throws once
// `failAt` bytes are handed out (never when failAt is the size or more).
keymgmt::ReadAhead::Bytes SourceOf(const Bytes& bytes, std::size_t most, std::size_t failAt = SIZE_MAX) {
    return [&bytes, most, failAt, at = std::size_t{0}](unsigned char* data, std::size_t size) mutable {
        if (at >= failAt) throw std::runtime_error("read failed");
        const std::size_t n = std::min({size, most, bytes.size() - at, failAt - at});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, data);
        at += n;
        return n;
    };
}

TEST(ReadAhead, YieldsTheSourceInOrderAndThenOnlyItsEnd) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kMiB - 1, kMiB, kMiB + 1, 2 * kMiB, 3 * kMiB + 17}) {
        const Bytes source = Pattern(size);
        for (std::size_t sourcePiece : {std::size_t{1000}, kMiB}) {
            for (std::size_t take : {std::size_t{4096}, kMiB + 3}) {
                SCOPED_TRACE(testing::Message() << size << " bytes, read " << sourcePiece << ", taken " << take);
                keymgmt::ReadAhead ahead(SourceOf(source, sourcePiece));
                Bytes got;
                Bytes piece(take);
                for (;;) {
                    const std::size_t n = ahead.Take(piece.data(), piece.size());
                    got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
                    // Short only at the end.
                    if (n < take) break;
                }
                ASSERT_EQ(got.size(), source.size());
                EXPECT_TRUE(got == source);
                EXPECT_EQ(ahead.Take(piece.data(), piece.size()), 0u);
                EXPECT_EQ(ahead.Take(piece.data(), piece.size()), 0u);
            }
        }
    }
}

TEST(ReadAhead, AFailingSourceFailsTheTakeThatReachesIt) {
    const Bytes source = Pattern(4 * kMiB);
    for (std::size_t failAt : {std::size_t{0}, std::size_t{5000}, kMiB, 2 * kMiB + 7}) {
        SCOPED_TRACE(failAt);
        keymgmt::ReadAhead ahead(SourceOf(source, 64 * 1024, failAt));
        Bytes piece(4096);
        std::size_t taken = 0;
        try {
            while (const std::size_t n = ahead.Take(piece.data(), piece.size())) {
                EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n),
                                       source.begin() + static_cast<std::ptrdiff_t>(taken)));
                taken += n;
            }
            ADD_FAILURE() << "the failure was not thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "read failed");
        }
        // Never more than the source gave before it failed.
        EXPECT_LE(taken, failAt);
    }
}

TEST(ReadAhead, ACallerThatStopsEarlyEndsTheReader) {
    // The reader waits for a free buffer; destroying the object must stop it.
    const Bytes source = Pattern(8 * kMiB);
    for (std::size_t takeFirst : {std::size_t{0}, std::size_t{1}, kMiB}) {
        keymgmt::ReadAhead ahead(SourceOf(source, kMiB));
        Bytes piece(takeFirst);
        if (takeFirst != 0) {
            EXPECT_EQ(ahead.Take(piece.data(), piece.size()), takeFirst);
        }
    }
}

}  // namespace
