// The errno -> Windows error code mapping and the thread's last error.

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/Error.h"
#include "services/VBase.h"

namespace {

// Each errno in the table must give the same code from ErrorFromErrno and from
// SetLastErrorFromErrno. The latter also stores that code as the thread's last error, and both
// platform::GetLastError and VBase::GetLastError must read it back. Several errnos share one code:
// EACCES, EPERM and EISDIR all give 5, and EAGAIN, EWOULDBLOCK and EDEADLK all give 33. That lets
// the table list EWOULDBLOCK even where it equals EAGAIN. EDQUOT is listed only where the system
// defines it.
TEST(PlatformError, ErrnoValuesMapToWindowsCodes) {
    struct Case {
        int err;
        std::uint32_t code;
    };
    const Case cases[] = {
        {0, 0},           {ENOENT, 2},       {ENOTDIR, 3},     {EMFILE, 4},    {EACCES, 5},
        {EPERM, 5},       {EISDIR, 5},       {EBADF, 6},       {ENOMEM, 8},    {EXDEV, 17},
        {EROFS, 19},      {EAGAIN, 33},      {EWOULDBLOCK, 33}, {EDEADLK, 33},  {EEXIST, 80},
        {EINVAL, 87},     {ENOSPC, 112},     {ENOTEMPTY, 145}, {ENAMETOOLONG, 206},
        {EFBIG, 223},     {EOVERFLOW, 534},  {EIO, 1117},      {ELOOP, 1921},  {EOPNOTSUPP, 50},
#ifdef EDQUOT
        {EDQUOT, 1295},
#endif
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::ErrorFromErrno(c.err), c.code) << c.err;
        EXPECT_EQ(platform::SetLastErrorFromErrno(c.err), c.code);
        EXPECT_EQ(platform::GetLastError(), c.code);
        EXPECT_EQ(VBase::GetLastError(), c.code);
    }
}

// An errno with no entry keeps its own value with kErrnoCodeBit set, so DescribeError can still
// find its text: ENOLCK gives kErrnoCodeBit | ENOLCK.
TEST(PlatformError, AnErrnoWithoutACounterpartKeepsItsValue) {
    const std::uint32_t code = platform::ErrorFromErrno(ENOLCK);
    EXPECT_EQ(code, platform::kErrnoCodeBit | static_cast<std::uint32_t>(ENOLCK));
    EXPECT_EQ(platform::DescribeError(code), "No locks available");
}

// Zero, known codes and an unknown 99999 must each get some text.
TEST(PlatformError, EveryCodeHasADescription) {
    for (std::uint32_t code : {0u, 2u, 3u, 5u, 6u, 13u, 18u, 33u, 38u, 80u, 87u, 112u, 123u, 183u, 1117u, 99999u}) {
        EXPECT_FALSE(platform::DescribeError(code).empty()) << code;
    }
    // Windows texts are the system's own (WinFileTest checks them).
#ifndef _WIN32
    EXPECT_EQ(platform::DescribeError(2), "No such file or directory");
    EXPECT_EQ(VBase::GetSystemErrorDescription(5).str(), L"Permission denied");
#endif
}

// The last error is per thread: a new thread starts at 0 rather than this thread's 87, and its
// SetLastError(2) leaves 87 here. seen starts at 1 so a thread that never stored into it fails the
// check.
TEST(PlatformError, TheLastErrorBelongsToItsThread) {
    platform::SetLastError(87);
    std::uint32_t seen = 1;
    std::thread other([&] {
        seen = platform::GetLastError();
        platform::SetLastError(2);
    });
    other.join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(platform::GetLastError(), 87u);
}

}  // namespace
