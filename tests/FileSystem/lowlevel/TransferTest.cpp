// Reading, writing, flushing, cutting, sizing and positioning descriptors and
// streams.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>

#include "FileSystem/LowLevelFile.h"
#include "LowLevelSupport.h"
#include "TestSupport.h"
#include "platform/Error.h"
#include "platform/FaultInjection.h"

namespace {

using namespace vtkm_test;
namespace F = VFileSystem::File;
namespace fs = std::filesystem;

// Each test gets its own temporary directory holding one file path `f`. The stream a test opened
// last is owned by `stream_`.
class LowLevelTransferTest : public testing::Test {
protected:
    // Rewrites the file, then replaces the owned stream. The returned pointer is owned by
    // `stream_` and becomes invalid at the next OpenWith or at `stream_->Close()`.
    std::FILE* OpenWith(const std::string& contents, std::uint32_t mode) {
        WriteFile(path_, contents);
        stream_->Close();
        stream_ = std::make_unique<Stream>(F::OpenStream(wpath_.c_str(), mode));
        return stream_->get();
    }

    TempDir dir_;
    // Members are initialized in declaration order, so `path_` and `wpath_` are built from an
    // already constructed `dir_`. Declaring them above `dir_` would read it before it exists.
    fs::path path_ = dir_ / "f";
    std::wstring wpath_ = Wide(path_);
    // Starts empty so the first OpenWith has nothing to close.
    std::unique_ptr<Stream> stream_ = std::make_unique<Stream>();
    // Declared last, so it is destroyed first, before the stream and the directory.
    platform::fault::ScopedDisarm disarm_;
};

// With length 0, text is written up to its NUL ("abc" gives "abc"). A length cuts it ("abcdef", 3
// gives "abc") or reaches past an embedded NUL (3 bytes of "a\0b"). As data, length 0 writes
// nothing.
TEST_F(LowLevelTransferTest, WriteTextAndData) {
    struct Case {
        const char* text;
        std::size_t length;
        bool asData;
        std::string expected;
    } cases[] = {
        {"abc", 0, false, "abc"},      {"", 0, false, ""},          {"abcdef", 3, false, "abc"},
        {"a\0b", 3, false, {"a\0b", 3}}, {"abc", 0, true, ""},        {"a\0b", 3, true, {"a\0b", 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.expected));
        std::FILE* s = OpenWith("", F::OpenWrite);
        if (c.asData) F::Write(s, static_cast<const void*>(c.text), c.length);
        else F::Write(s, c.text, c.length);
        // Closing flushes the stream's buffer, so ReadFile sees what was written.
        stream_->Close();
        EXPECT_EQ(ReadFile(path_), c.expected);
    }
}

// A read-only stream and a null stream fail alike, with kErrorInvalidHandle. Null data with a
// length is kErrorInvalidParameter. An injected ENOSPC is reported as kErrorDiskFull.
TEST_F(LowLevelTransferTest, WriteFailures) {
    std::FILE* s = OpenWith("ro", F::OpenRead);
    ExpectFailure([&] { F::Write(s, "abc"); }, platform::kErrorInvalidHandle, L"VFileSystem::File::Write: Failed.");
    ExpectFailure([&] { F::Write(nullptr, "abc"); }, platform::kErrorInvalidHandle, L"VFileSystem::File::Write: Failed.");
    s = OpenWith("", F::OpenWrite);
    ExpectFailure([&] { F::Write(s, static_cast<const void*>(nullptr), 3); }, platform::kErrorInvalidParameter,
                  L"VFileSystem::File::Write: Failed.");
    platform::fault::Arm(platform::FaultKind::Write, 1, ENOSPC);
    ExpectFailure([&] { F::Write(s, "abc"); }, platform::kErrorDiskFull, L"VFileSystem::File::Write: Failed.");
    stream_->Close();
    // The failed write left nothing in the file.
    EXPECT_EQ(ReadFile(path_), "");
}

// The count read is the smallest of the buffer size (16), the limit (0 meaning the buffer size)
// and what is left. Example: from 16 in 20 bytes with limit 10, 4 bytes are read. The buffer's
// size becomes the count, and the position advances by it; at the end both stay put.
TEST_F(LowLevelTransferTest, ReadTakesAtMostTheBufferOrTheLimit) {
    const std::string data = PatternBytes(20);
    std::FILE* s = OpenWith(data, F::OpenRead);
    BinaryPtr buffer = MakeBuffer(16);
    struct Step {
        std::int32_t position;
        std::size_t maxBytes;
        std::size_t expected;
    } steps[] = {{0, 10, 10}, {0, 0, 16}, {0, 30, 16}, {16, 10, 4}, {20, 10, 0}, {20, 0, 0}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.position);
        F::SetPosition(s, step.position);
        EXPECT_EQ(F::Read(s, buffer.get(), step.maxBytes), step.expected);
        EXPECT_EQ(BufferText(*buffer), data.substr(step.position, step.expected));
        EXPECT_EQ(F::GetPosition(s), step.position + static_cast<std::int32_t>(step.expected));
    }
}

TEST_F(LowLevelTransferTest, ReadFailures) {
    BinaryPtr buffer = MakeBuffer(16);
    // Append mode cannot read, so Read fails with kErrorInvalidHandle.
    std::FILE* s = OpenWith("data", F::OpenAppend);  // write-only
    ExpectFailure([&] { F::Read(s, buffer.get()); }, platform::kErrorInvalidHandle, L"VFileSystem::File::Read: ::fread failed.");
    ExpectFailure([&] { F::Read(nullptr, buffer.get()); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::Read: ::fread failed.");
    s = OpenWith("data", F::OpenRead);
    ExpectFailure([&] { F::Read(s, nullptr); }, platform::kErrorInvalidParameter, L"VFileSystem::File::Read: ::fread failed.");
    platform::fault::Arm(platform::FaultKind::Read, 1, EIO);
    ExpectFailure([&] { F::Read(s, buffer.get()); }, platform::kErrorIoDevice, L"VFileSystem::File::Read: ::fread failed.");
    // The error of one call does not stick to the next.
    EXPECT_EQ(F::Read(s, buffer.get()), 4u);
}

// A buffer of N bytes takes at most N-1 bytes per call, the last byte being room for the NUL:
// "abcdef\n" through 4 gives "abc", "def", "\n". A buffer of 1 or 0 returns 0 at once. The
// position advances by each line's length, and a result of 0 leaves the buffer's size at 0.
TEST_F(LowLevelTransferTest, ReadLineKeepsWhatFgetsKeeps) {
    struct Case {
        std::string contents;
        std::size_t bufferSize;
        std::vector<std::string> lines;  // successive results until 0
    } cases[] = {
        {"ab\ncd", 16, {"ab\n", "cd"}},
        {"abcdef\n", 4, {"abc", "def", "\n"}},
        {"\n\nx\n", 16, {"\n", "\n", "x\n"}},
        {"a\r\nb", 16, {"a\r\n", "b"}},
        // NUL bytes are bytes of the line.
        {std::string("a\0b\nc", 5), 16, {std::string("a\0b\n", 4), "c"}},
        {"", 16, {}},
        // Room for the terminating NUL only.
        {"abc", 1, {}},
        {"abc", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.contents) + " buffer " + std::to_string(c.bufferSize));
        std::FILE* s = OpenWith(c.contents, F::OpenRead);
        BinaryPtr buffer = MakeBuffer(c.bufferSize);
        std::int32_t position = 0;
        for (const std::string& line : c.lines) {
            EXPECT_EQ(F::ReadLine(s, buffer.get()), line.size());
            EXPECT_EQ(BufferText(*buffer), line);
            position += static_cast<std::int32_t>(line.size());
            EXPECT_EQ(F::GetPosition(s), position);
        }
        EXPECT_EQ(F::ReadLine(s, buffer.get()), 0u);
        EXPECT_EQ(buffer->GetSize(), 0u);
    }
}

// A write-only stream and a null stream are invalid handles, and a null buffer is an invalid
// parameter. After an injected EIO, the next call still returns the whole 5-byte line "data\n".
TEST_F(LowLevelTransferTest, ReadLineFailures) {
    BinaryPtr buffer = MakeBuffer(16);
    std::FILE* s = OpenWith("data\n", F::OpenWrite);
    ExpectFailure([&] { F::ReadLine(s, buffer.get()); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::ReadLine: ::fgets failed.");
    ExpectFailure([&] { F::ReadLine(nullptr, buffer.get()); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::ReadLine: ::fgets failed.");
    s = OpenWith("data\n", F::OpenRead);
    ExpectFailure([&] { F::ReadLine(s, nullptr); }, platform::kErrorInvalidParameter,
                  L"VFileSystem::File::ReadLine: ::fgets failed.");
    platform::fault::Arm(platform::FaultKind::Read, 1, EIO);
    ExpectFailure([&] { F::ReadLine(s, buffer.get()); }, platform::kErrorIoDevice,
                  L"VFileSystem::File::ReadLine: ::fgets failed.");
    EXPECT_EQ(F::ReadLine(s, buffer.get()), 5u);
}

// Before Flush the written bytes sit in the stream's buffer, so the file still reads empty. The
// int overload flushes a descriptor.
TEST_F(LowLevelTransferTest, FlushHandsBufferedOutputToTheFile) {
    std::FILE* s = OpenWith("", F::OpenWrite);
    F::Write(s, "buffered");
    EXPECT_EQ(ReadFile(path_), "");
    F::Flush(s);
    EXPECT_EQ(ReadFile(path_), "buffered");
    Fd fd(F::OpenDescriptor(wpath_.c_str(), F::OpenReadUpdate));
    F::Flush(fd.get());
}

TEST_F(LowLevelTransferTest, FlushFailures) {
    // Writes to /dev/full are taken into the stream's buffer, so the failure only shows at the
    // flush, as kErrorDiskFull.
    Stream full(F::OpenStream(L"/dev/full", F::OpenWrite));
    F::Write(full.get(), "x");
    ExpectFailure([&] { F::Flush(full.get()); }, platform::kErrorDiskFull, L"VFileSystem::File::Flush: ::fflush failed.");
    ExpectFailure([&] { F::Flush(static_cast<std::FILE*>(nullptr)); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::Flush: ::fflush failed.");
    // Descriptor failures name `::_commit`, stream failures name `::fflush`.
    ExpectFailure([&] { F::Flush(-1); }, platform::kErrorInvalidHandle, L"VFileSystem::File::Flush: ::_commit failed.");
    Fd fd(F::OpenDescriptor(wpath_.c_str(), F::OpenWrite));
    platform::fault::Arm(platform::FaultKind::Sync, 1, EIO);
    ExpectFailure([&] { F::Flush(fd.get()); }, platform::kErrorIoDevice, L"VFileSystem::File::Flush: ::_commit failed.");
    std::FILE* s = OpenWith("", F::OpenWrite);
    platform::fault::Arm(platform::FaultKind::Sync, 1, EIO);
    ExpectFailure([&] { F::Flush(s); }, platform::kErrorIoDevice, L"VFileSystem::File::Flush: ::fflush failed.");
}

#if !defined(_WIN32)  // POSIX pipes as descriptors
// Flushing a pipe's write end succeeds. Every position call on a pipe fails with kErrorSeek, since
// lseek cannot seek a pipe.
TEST_F(LowLevelTransferTest, PipesHaveNothingToSyncAndNoPosition) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    F::Flush(writeEnd.get());
    ExpectFailure([&] { F::GetPosition(readEnd.get()); }, platform::kErrorSeek, L"VFileSystem::File::GetPosition: ::lseek failed.");
    ExpectFailure([&] { F::SetPosition(readEnd.get(), 0); }, platform::kErrorSeek, L"VFileSystem::File::SetPosition: ::lseek failed.");
    ExpectFailure([&] { F::MovePosition(readEnd.get(), 1); }, platform::kErrorSeek,
                  L"VFileSystem::File::MovePosition: ::lseek failed.");
}
#endif

// Truncate changes only the length: cutting to 3 and then extending to 6 leaves the position at 7,
// past the end, and the added bytes read as zeros.
TEST_F(LowLevelTransferTest, TruncateCutsOrExtendsWithoutMoving) {
    WriteFile(path_, "0123456789");
    Fd fd(F::OpenDescriptor(wpath_.c_str(), F::OpenReadUpdate));
    F::SetPosition(fd.get(), 7);
    F::Truncate(fd.get(), 3);
    EXPECT_EQ(ReadFile(path_), "012");
    F::Truncate(fd.get(), 6);
    EXPECT_EQ(ReadFile(path_), std::string("012\0\0\0", 6));
    EXPECT_EQ(F::GetPosition(fd.get()), 7);
}

TEST_F(LowLevelTransferTest, TruncateOfAStreamCountsItsBuffers) {
    // Buffered output lands before the cut, not behind it.
    std::FILE* s = OpenWith("", F::OpenWrite);
    // "hello world" is still buffered when the cut comes. It is written first, so the file ends as
    // "hello" and the position stays at 11.
    F::Write(s, "hello world");
    F::Truncate(s, 5);
    EXPECT_EQ(F::GetPosition(s), 11);
    stream_->Close();
    EXPECT_EQ(ReadFile(path_), "hello");
    // Read-ahead from before the cut is not read after it.
    s = OpenWith("hello world", F::OpenReadUpdate);
    BinaryPtr buffer = MakeBuffer(2);
    // Reading 2 bytes ("he") may make the stream read further ahead. After the cut, the next Read
    // gets only "llo", positions 2 to 5.
    F::Read(s, buffer.get());
    F::Truncate(s, 5);
    BinaryPtr rest = MakeBuffer(16);
    F::Read(s, rest.get());
    EXPECT_EQ(BufferText(*rest), "llo");
}

TEST_F(LowLevelTransferTest, TruncateFailures) {
    WriteFile(path_, "0123456789");
    Fd rw(F::OpenDescriptor(wpath_.c_str(), F::OpenReadUpdate));
    Fd ro(F::OpenDescriptor(wpath_.c_str(), F::OpenRead));
    const std::wstring text = L"VFileSystem::File::Truncate: ::_chsize failed.";
    // A negative length and a read-only descriptor both fail with kErrorInvalidParameter. All
    // failures share one text, whatever the cause.
    ExpectFailure([&] { F::Truncate(rw.get(), -1); }, platform::kErrorInvalidParameter, text);
    ExpectFailure([&] { F::Truncate(ro.get(), 3); }, platform::kErrorInvalidParameter, text);
    ExpectFailure([&] { F::Truncate(-1, 3); }, platform::kErrorInvalidHandle, text);
    ExpectFailure([&] { F::Truncate(static_cast<std::FILE*>(nullptr), 3); }, platform::kErrorInvalidHandle, text);
    Stream full(F::OpenStream(L"/dev/full", F::OpenWrite));
    F::Write(full.get(), "x");
    // The stream's pending byte for /dev/full fails with kErrorDiskFull before any cut is made.
    ExpectFailure([&] { F::Truncate(full.get(), 0); }, platform::kErrorDiskFull, text);
    // No failing call changed the file.
    EXPECT_EQ(ReadFile(path_), "0123456789");
}

// GetSize returns the low 32 bits: 0x100000005 gives 5. 0xFFFFFFFF cannot be told apart from the
// failure value, so it fails with kErrorArithmeticOverflow.
TEST_F(LowLevelTransferTest, GetSizeIsTheLowHalf) {
    struct Case {
        std::uint64_t size;
        bool fails;
        std::uint32_t expected;
    } cases[] = {
        {0, false, 0},
        {5, false, 5},
        {0xFFFFFFFEull, false, 0xFFFFFFFEu},
        // The Windows failure value: reported as a failure.
        {0xFFFFFFFFull, true, 0},
        {0x100000005ull, false, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        WriteFile(path_, "");
        std::error_code ec;
        fs::resize_file(path_, c.size, ec);  // sparse: no space is used
        // GTEST_SKIP returns from the whole test, so the remaining cases are skipped too.
        if (ec) GTEST_SKIP() << "the file system here cannot hold a sparse file of " << c.size << " bytes";
        Fd fd(F::OpenDescriptor(wpath_.c_str(), F::OpenRead));
        Stream stream(F::OpenStream(wpath_.c_str(), F::OpenRead));
        if (c.fails) {
            const std::wstring text = L"VFileSystem::File::GetSize: ::GetFileSize failed for #";
            ExpectFailure([&] { F::GetSize(fd.get()); }, platform::kErrorArithmeticOverflow,
                          text + std::to_wstring(fd.get()) + L".");
            // The text ends with the stream's descriptor number, which is not known here, so only
            // its beginning is compared.
            ExpectFailurePrefix([&] { F::GetSize(stream.get()); }, platform::kErrorArithmeticOverflow, text);
        } else {
            EXPECT_EQ(F::GetSize(fd.get()), c.expected);
            EXPECT_EQ(F::GetSize(stream.get()), c.expected);
        }
    }
}

TEST_F(LowLevelTransferTest, GetSizeOfAStreamCountsBufferedOutput) {
    std::FILE* s = OpenWith("ab", F::OpenAppend);
    F::Write(s, "cde");
    // "ab" on disk plus "cde" not yet flushed make 5.
    EXPECT_EQ(F::GetSize(s), 5u);
}

TEST_F(LowLevelTransferTest, GetSizeFailures) {
    // A descriptor of -1 and a null stream are both reported as handle #-1.
    ExpectFailure([&] { F::GetSize(-1); }, platform::kErrorInvalidHandle, L"VFileSystem::File::GetSize: Invalid file handle #-1.");
    ExpectFailure([&] { F::GetSize(static_cast<std::FILE*>(nullptr)); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::GetSize: Invalid file handle #-1.");
    // The number of a descriptor closed when its Fd left scope.
    int closed;
    {
        Fd fd(F::OpenDescriptor(wpath_.c_str(), F::OpenWrite));
        closed = fd.get();
    }
    ExpectFailure([&] { F::GetSize(closed); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::GetSize: Invalid file handle #" + std::to_wstring(closed) + L".");
    Fd fd(F::OpenDescriptor(wpath_.c_str(), F::OpenWrite));
    platform::fault::Arm(platform::FaultKind::Stat, 1, EIO);
    ExpectFailure([&] { F::GetSize(fd.get()); }, platform::kErrorIoDevice,
                  L"VFileSystem::File::GetSize: ::GetFileSize failed for #" + std::to_wstring(fd.get()) + L".");
}

// SetPosition and MovePosition return the new position. A move to -1 (20 - 21, or 3 - 4 on the
// stream) fails with kErrorInvalidParameter and leaves the position where it was.
TEST_F(LowLevelTransferTest, PositionsOfDescriptorsAndStreams) {
    WriteFile(path_, "0123456789");
    Fd fd(F::OpenDescriptor(wpath_.c_str(), F::OpenRead));
    EXPECT_EQ(F::SetPosition(fd.get(), 5), 5);
    EXPECT_EQ(F::MovePosition(fd.get(), -2), 3);
    EXPECT_EQ(F::GetPosition(fd.get()), 3);
    // A position past the end is accepted and reported as it was set.
    EXPECT_EQ(F::SetPosition(fd.get(), 20), 20);  // beyond the end is a position too
    ExpectFailure([&] { F::MovePosition(fd.get(), -21); }, platform::kErrorInvalidParameter,
                  L"VFileSystem::File::MovePosition: ::lseek failed.");
    ExpectFailure([&] { F::SetPosition(fd.get(), -1); }, platform::kErrorInvalidParameter,
                  L"VFileSystem::File::SetPosition: ::lseek failed.");
    EXPECT_EQ(F::GetPosition(fd.get()), 20);

    std::FILE* s = OpenWith("0123456789", F::OpenRead);
    F::SetPosition(s, 5);
    F::MovePosition(s, -2);
    EXPECT_EQ(F::GetPosition(s), 3);
    ExpectFailure([&] { F::MovePosition(s, -4); }, platform::kErrorInvalidParameter,
                  L"VFileSystem::File::MovePosition: ::fseeko failed.");
    ExpectFailure([&] { F::SetPosition(s, -1); }, platform::kErrorInvalidParameter,
                  L"VFileSystem::File::SetPosition: ::fseeko failed.");
    EXPECT_EQ(F::GetPosition(s), 3);
    ExpectFailure([&] { F::GetPosition(static_cast<std::FILE*>(nullptr)); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::GetPosition: ::ftello failed.");
    ExpectFailure([&] { F::MovePosition(static_cast<std::FILE*>(nullptr), 1); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::MovePosition: ::fseeko failed.");
    ExpectFailure([&] { F::SetPosition(static_cast<std::FILE*>(nullptr), 1); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::SetPosition: ::fseeko failed.");
    // Null streams name the stdio function that failed, descriptors name `::lseek`.
    ExpectFailure([&] { F::GetPosition(-1); }, platform::kErrorInvalidHandle, L"VFileSystem::File::GetPosition: ::lseek failed.");
}

// 2147483647 is the last position that can be reached or reported.
TEST_F(LowLevelTransferTest, PositionsStopAt2147483647) {
    WriteFile(path_, "");
    std::error_code ec;
    // A 3 GiB file, so that positions beyond 2147483647 exist.
    fs::resize_file(path_, 3ull << 30, ec);
    if (ec) GTEST_SKIP() << "no sparse 3 GiB file here";
    Fd fd(F::OpenDescriptor(wpath_.c_str(), F::OpenReadUpdate));
    EXPECT_EQ(F::SetPosition(fd.get(), INT_MAX), INT_MAX);
    // INT_MAX + 1 fails with kErrorArithmeticOverflow, and the position stays at INT_MAX.
    ExpectFailure([&] { F::MovePosition(fd.get(), 1); }, platform::kErrorArithmeticOverflow,
                  L"VFileSystem::File::MovePosition: ::lseek failed.");
    EXPECT_EQ(F::GetPosition(fd.get()), INT_MAX);
    // A position beyond it cannot be reported.
    std::size_t done = 0;
    // Written directly to the descriptor, this puts its offset at INT_MAX + 1, which GetPosition
    // cannot report.
    ASSERT_TRUE(platform::WriteFully(fd.get(), "x", 1, &done));
    ExpectFailure([&] { F::GetPosition(fd.get()); }, platform::kErrorArithmeticOverflow,
                  L"VFileSystem::File::GetPosition: ::lseek failed.");
    // The relative move counts from the real offset: INT_MAX + 1 - 2 = INT_MAX - 1.
    EXPECT_EQ(F::MovePosition(fd.get(), -2), INT_MAX - 1);

    Stream s(F::OpenStream(wpath_.c_str(), F::OpenReadUpdate));
    F::SetPosition(s.get(), INT_MAX);
    ExpectFailure([&] { F::MovePosition(s.get(), 1); }, platform::kErrorArithmeticOverflow,
                  L"VFileSystem::File::MovePosition: ::fseeko failed.");
    EXPECT_EQ(F::GetPosition(s.get()), INT_MAX);
    // Writing one byte at INT_MAX moves the stream to INT_MAX + 1, so GetPosition then fails.
    F::Write(s.get(), "y");
    ExpectFailure([&] { F::GetPosition(s.get()); }, platform::kErrorArithmeticOverflow,
                  L"VFileSystem::File::GetPosition: ::ftello failed.");
}

}  // namespace
