// File objects on real files: opening, close modes, reading, writing,
// positions, identity, timers, and every failure in its message form.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FileSystem/File.h"
#include "FileSystem/FileSystemUtils.h"
#include "FileSystemTestSupport.h"
#include "TestSupport.h"
#include "platform/FaultInjection.h"

namespace {

namespace stdfs = std::filesystem;
using fs_test::Catch;
using fs_test::ExpectDescribed;
using fs_test::ExpectShortTransfer;
using fs_test::ExpectWrapped;
using VFileSystem::CloseMode;

// One mebibyte (1024 × 1024). The expected failure messages below report 1048576 bytes for a
// failed piece of a large transfer, so reads and writes are expected to proceed in pieces of this
// size.
constexpr std::size_t kMiB = 1048576;

// Lets a std::unique_ptr release a Binary from VDataType::CreateBinary with a plain delete, so
// buffers made in a test are freed when it ends, including when an assertion returns early.
struct BinaryDeleter {
    void operator()(VDataType::Binary* b) const { delete b; }
};
using BinaryPtr = std::unique_ptr<VDataType::Binary, BinaryDeleter>;

// Wraps a new Binary of the given size in BinaryPtr, so the caller owns it from the start.
BinaryPtr MakeBuffer(std::size_t size) { return BinaryPtr(VDataType::CreateBinary(size, nullptr)); }

// Copies exactly GetSize() bytes from GetData(), keeping embedded NULs, so comparisons see the
// buffer's current size and not only the bytes before a terminator.
std::string Contents(const VDataType::Binary& b) {
    return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
}

// Fixture for every test here: each test gets its own temporary directory, and its files are named
// inside it.
class FileTest : public ::testing::Test {
protected:
    // Fault injection appears to be process-wide, so disarming here keeps a fault armed by a
    // failed or early-returning test from hitting the next test.
    void TearDown() override { platform::fault::DisarmAll(); }
    // Builds the wide path of a name inside the temporary directory, which is the form the File
    // API takes and the form its messages report.
    std::wstring W(const std::string& name) const { return (dir_ / name).wstring(); }
    vtkm_test::TempDir dir_;
};

// ---------------------------------------------------------------------------
// Close modes

struct CloseCase {
    // Close mode passed to CreateWriteableFile.
    CloseMode mode;
    // True to call Close() before the object is destroyed; false to abandon it open.
    bool callClose;
    const char* before;  // null: no file before
    // Whether the path should still name a file after the object is gone; when false, after is
    // never read.
    bool exists;
    // Expected contents when exists is true.
    const char* after;
};

// GoogleTest uses this to print the parameter when a case fails, so the failing row can be
// identified.
std::ostream& operator<<(std::ostream& os, const CloseCase& c) {
    return os << "mode " << c.mode << (c.callClose ? " closed" : " abandoned") << " before '"
              << (c.before ? c.before : "(none)") << "'";
}

// Parameterized over CloseCase rows; the fixture supplies the directory and fault cleanup.
class CloseModeTest : public FileTest, public ::testing::WithParamInterface<CloseCase> {};

// Writes five bytes at position 0, then either closes or abandons the file, and checks what
// destruction left on disk.
TEST_P(CloseModeTest, DestructionActsByTheCloseMode) {
    const CloseCase& c = GetParam();
    // Without before, the writeable file creates the path; with it, the existing ten bytes are
    // opened.
    if (c.before) vtkm_test::WriteFile(dir_ / "f", c.before);
    {
        // Scoped so that the object is destroyed before the checks below run.
        auto file = VFileSystem::CreateWriteableFile(W("f").c_str(), c.mode);
        file->Write("hello", 5);
        if (c.callClose) file->Close();
    }
    // Checked first so that the contents are read only when the file is expected to exist.
    EXPECT_EQ(stdfs::exists(dir_ / "f"), c.exists);
    if (c.exists) {
        EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), c.after);
    }
}

// Abandoned files follow their mode: Truncate leaves an empty file, Delete removes even a file
// that existed before, and Keep overwrites in place ("hello" over "0123456789" gives
// "hello56789"). Once Close() has been called, every mode keeps what was written.
INSTANTIATE_TEST_SUITE_P(
    AllModes, CloseModeTest,
    ::testing::ValuesIn(std::vector<CloseCase>{
        {VFileSystem::TruncateOnDestroy, false, nullptr, true, ""},
        {VFileSystem::TruncateOnDestroy, false, "0123456789", true, ""},
        {VFileSystem::DeleteOnDestroy, false, nullptr, false, nullptr},
        {VFileSystem::DeleteOnDestroy, false, "0123456789", false, nullptr},
        {VFileSystem::KeepOnDestroy, false, nullptr, true, "hello"},
        {VFileSystem::KeepOnDestroy, false, "0123456789", true, "hello56789"},
        {VFileSystem::TruncateOnDestroy, true, nullptr, true, "hello"},
        {VFileSystem::DeleteOnDestroy, true, nullptr, true, "hello"},
        {VFileSystem::DeleteOnDestroy, true, "0123456789", true, "hello56789"},
        {VFileSystem::KeepOnDestroy, true, "0123456789", true, "hello56789"},
    }));

#if !defined(_WIN32)  // Windows cannot replace a file under its path while it is open
// Expects DeleteOnDestroy to remove only the file it opened. Once a rename has put another file
// under the path, the abandoned object must leave that file alone.
TEST_F(FileTest, AnAbandonedFileIsNotDeletedWhenItsPathNowNamesAnotherFile) {
    {
        auto file = VFileSystem::CreateWriteableFile(W("f").c_str(), VFileSystem::DeleteOnDestroy);
        file->Write("abandoned", 9);
        // Someone else publishes their file under the path meanwhile.
        vtkm_test::WriteFile(dir_ / "theirs", "their data");
        // The rename replaces the directory entry while the writer still holds the original file
        // open.
        stdfs::rename(dir_ / "theirs", dir_ / "f");
    }
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), "their data");
}
#endif

// ---------------------------------------------------------------------------
// Writing

TEST_F(FileTest, WritingOverALongerFileKeepsItsTailUntilTruncate) {
    // Ten bytes, so later writes of fewer bytes show whether the tail survives.
    vtkm_test::WriteFile(dir_ / "f", "0123456789");
    {
        auto file = VFileSystem::CreateWriteableFile(W("f").c_str(), VFileSystem::DeleteOnDestroy);
        // A writeable file opens an existing file at position 0 without truncating it, so its size
        // is still 10.
        EXPECT_EQ(file->GetPosition(), 0);
        EXPECT_EQ(file->GetSize(), 10);
        file->Write("abc", 3);
        file->Close();
    }
    // "abc" overwrites bytes 0 to 2, and the rest of "0123456789" is kept.
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), "abc3456789");
    {
        auto file = VFileSystem::CreateWriteableFile(W("f").c_str(), VFileSystem::DeleteOnDestroy);
        file->Write("xy", 2);
        // Truncate cuts the file at the current position, which is 2 after writing "xy".
        file->Truncate();
        EXPECT_EQ(file->GetSize(), 2);
        file->Close();
    }
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), "xy");
    {
        auto file = VFileSystem::CreateWriteableFile(W("f").c_str(), VFileSystem::DeleteOnDestroy);
        // MoveToEnd returns the new position, so appending "z" gives "xyz".
        EXPECT_EQ(file->MoveToEnd(), 2);
        file->Write("z", 1);
        file->Flush();
        file->Close();
    }
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), "xyz");
}

// Covers each Write overload. A size of 0 with const char* measures up to the NUL; other sizes are
// taken literally; a value writes its own bytes.
TEST_F(FileTest, WriteForms) {
    auto file = VFileSystem::CreateWriteableFile(W("f").c_str(), VFileSystem::KeepOnDestroy);
    // Zero bytes through void*, an empty string, and a null char pointer with 0 must all write
    // nothing without throwing.
    file->Write(static_cast<const void*>("ignored"), 0);
    file->Write("", 0);
    file->Write(static_cast<const char*>(nullptr), 0);
    EXPECT_EQ(file->GetSize(), 0);
    // Size 0 here writes the four bytes before the NUL.
    file->Write("text", 0);          // up to the NUL
    file->Write("0123456789", 2);    // exactly 2 bytes
    // The expected file bytes put 01 02 03 04 after "text01", so the value lands lowest byte
    // first.
    file->Write(std::uint32_t{0x04030201});
    const unsigned char raw[] = {0x00, 0xff, 0x00};
    file->Write(raw, sizeof raw);
    file->Close();
    // 4 + 2 + 4 + 3 = 13 bytes; the explicit length keeps the embedded NULs in the expected
    // string.
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), std::string("text01\x01\x02\x03\x04\x00\xff\x00", 13));

    auto reader = VFileSystem::CreateReadableFile(W("f").c_str());
    // Offset 6 skips "text01" to reach the written value.
    reader->SetPosition(6);
    std::uint32_t value = 0;
    reader->Read(value);
    EXPECT_EQ(value, 0x04030201u);
}

// A null buffer with a nonzero size is refused. So are a null Binary and ReadLine(nullptr), all in
// the wrapped form with code 87, and none of them moves the position or changes the file.
TEST_F(FileTest, NullBuffersAreRefused) {
    auto writer = VFileSystem::CreateWriteableFile(W("f").c_str(), VFileSystem::KeepOnDestroy);
    ExpectWrapped(Catch([&] { writer->Write(static_cast<const char*>(nullptr), 5); }),
                  L"Failed to write %1 bytes to file '%2'.", {L"5", W("f")}, 87);
    // The writer stays usable after the refused call.
    writer->Write("abc", 3);
    writer->Close();
    auto reader = VFileSystem::CreateReadableFile(W("f").c_str());
    ExpectWrapped(Catch([&] { reader->Read(static_cast<VDataType::Binary*>(nullptr), 0); }),
                  L"Failed to read %1 bytes from file '%2'.", {L"0", W("f")}, 87);
    ExpectWrapped(Catch([&] { reader->ReadLine(nullptr); }), L"Failed to read %1 bytes from file '%2'.",
                  {L"0", W("f")}, 87);
    EXPECT_EQ(reader->GetPosition(), 0);
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), "abc");
}

// Over three 1 MiB pieces plus 7 bytes, so a final partial piece is included.
TEST_F(FileTest, TransfersLargerThanAChunk) {
    std::vector<unsigned char> data(3 * kMiB + 7);
    // The i / 4096 term makes each 4 KiB block differ from its neighbours, so a piece written or
    // read at the wrong offset would not match. The cast wraps each value modulo 256.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + i / 4096);
    {
        auto file = VFileSystem::CreateWriteableFile(W("f").c_str(), VFileSystem::KeepOnDestroy);
        file->Write(data.data(), data.size());
        EXPECT_EQ(file->GetPosition(), static_cast<std::int64_t>(data.size()));
        file->Close();
    }
    auto reader = VFileSystem::CreateReadableFile(W("f").c_str());
    EXPECT_EQ(reader->GetSize(), static_cast<std::int64_t>(data.size()));
    std::vector<unsigned char> back(data.size());
    reader->Read(back.data(), back.size());
    EXPECT_EQ(back, data);
    // A zero-byte read at end of file must succeed without throwing.
    reader->Read(back.data(), 0);  // nothing, also at the end
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(FileTest, AShortReadThrowsTheMissingCountAndTheAbsolutePath) {
    // 14 bytes, so a 10-byte read from offset 10 can only get 4.
    vtkm_test::WriteFile(dir_ / "f", "0123456789abcd");
    const stdfs::path old = stdfs::current_path();
    // The file is opened by a relative name while the working directory is the test directory.
    stdfs::current_path(dir_.Path());
    auto file = VFileSystem::CreateReadableFile(L"./f");
    // Restored at once; the working directory is process-wide.
    stdfs::current_path(old);
    // GetName returns the name exactly as given, not resolved.
    EXPECT_STREQ(file->GetName(), L"./f");

    // A 10-byte read from position 10 finds only 4 bytes, so the message reports the 6 that are
    // missing, not the 10 requested.
    file->SetPosition(10);
    char buffer[10];
    // The path is made absolute against the working directory of the moment.
    ExpectShortTransfer(Catch([&] { file->Read(buffer, 10); }), L"Failed to read %1 bytes from file '%2'.",
                        {L"6", (old / "f").wstring()});
    // The 4 bytes that were available are consumed, so the position ends at 14 even though the
    // read threw.
    EXPECT_EQ(file->GetPosition(), 14);
    // At end of file, a value read misses all 4 of its bytes.
    std::uint32_t value = 0;
    ExpectShortTransfer(Catch([&] { file->Read(value); }), L"Failed to read %1 bytes from file '%2'.",
                        {L"4", (old / "f").wstring()});
}

// The first 1 MiB piece fills completely and the second gets only 100 bytes, so kMiB - 100 bytes
// are reported missing.
TEST_F(FileTest, AShortReadInALaterChunkCountsTheBytesMissingFromThatChunk) {
    vtkm_test::WriteFile(dir_ / "f", std::string(kMiB + 100, 'x'));
    auto file = VFileSystem::CreateReadableFile(W("f").c_str());
    std::vector<char> buffer(2 * kMiB);
    ExpectShortTransfer(Catch([&] { file->Read(buffer.data(), buffer.size()); }),
                        L"Failed to read %1 bytes from file '%2'.", {std::to_wstring(kMiB - 100), W("f")});
    // The position still advances over every byte that was read.
    EXPECT_EQ(file->GetPosition(), static_cast<std::int64_t>(kMiB + 100));
}

// Read into a Binary: maxBytes 0 means up to the buffer's full size. The count returned is capped
// by that size and by the bytes left, and the buffer is left sized to the count.
TEST_F(FileTest, ReadIntoABufferAtAndNearTheEnd) {
    vtkm_test::WriteFile(dir_ / "f", "0123456789ABCDEFGHIJ");  // 20 bytes
    struct Case {
        std::int64_t position;
        std::size_t maxBytes;
        std::size_t expected;
        const char* bytes;
    };
    // For example, {15, 10} gets the 5 bytes left, "FGHIJ". {0, 100} is capped at 16 by the
    // buffer. {25, 4} starts beyond the end and returns 0 rather than throwing.
    const Case cases[] = {
        {0, 0, 16, "0123456789ABCDEF"}, {0, 10, 10, "0123456789"},  {4, 10, 10, "456789ABCD"},
        {0, 100, 16, "0123456789ABCDEF"}, {10, 0, 10, "ABCDEFGHIJ"}, {15, 10, 5, "FGHIJ"},
        {19, 0, 1, "J"},                 {20, 0, 0, ""},             {25, 4, 0, ""},
    };
    auto file = VFileSystem::CreateReadableFile(W("f").c_str());
    auto buffer = MakeBuffer(16);
    for (const Case& c : cases) {
        file->SetPosition(c.position);
        buffer->Shorten(3);  // Read restores the full size first
        EXPECT_EQ(file->Read(buffer.get(), c.maxBytes), c.expected) << c.position << "/" << c.maxBytes;
        // Contents uses GetSize, so this also checks that the buffer was shortened to the count
        // read.
        EXPECT_EQ(Contents(*buffer), c.bytes);
        // The position advances by exactly the count returned.
        EXPECT_EQ(file->GetPosition(), c.position + static_cast<std::int64_t>(c.expected));
    }
}

// ReadLine fills the buffer from the current position. It returns the length of a line ending in a
// line feed, feed included, or of text ending at a NUL. It returns 0 when it finds no such line
// within the buffer or before end of file.
TEST_F(FileTest, ReadLine) {
    struct Case {
        std::string contents;
        std::size_t bufferSize;
        // Each entry is one call, and its size is the expected return value.
        std::vector<std::string> lines;  // what each call returns, "" for 0
        std::string leftInBuffer;        // the buffer after the last call
        std::int64_t finalPosition;
    };
    const Case cases[] = {
        // Two letters, a line feed, two letters: the last two are no line.
        {"ab\ncd", 16, {"ab\n", ""}, "cd", 5},
        {"ab\ncd", 16, {"ab\n", "", ""}, "", 5},
        {"a\nbb\n\nccc", 16, {"a\n", "bb\n", "\n", ""}, "ccc", 9},
        // A NUL ends a line without a line feed, before the NUL.
        {std::string("ab\0cd", 5), 16, {"ab"}, "ab", 2},
        // The line fills the buffer exactly.
        {"abc\nd", 4, {"abc\n"}, "abc\n", 4},
        // A line longer than the buffer: nothing found, position after it.
        {"abcdefgh\n", 4, {""}, "abcd", 4},
        {"", 16, {""}, "", 0},
    };
    // Each case rewrites the file and opens it afresh, so no state carries between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contents);
        vtkm_test::WriteFile(dir_ / "f", c.contents);
        auto file = VFileSystem::CreateReadableFile(W("f").c_str());
        auto buffer = MakeBuffer(c.bufferSize);
        for (const std::string& line : c.lines) {
            const std::size_t length = file->ReadLine(buffer.get());
            EXPECT_EQ(length, line.size());
            // When a call returns 0, the buffer is checked only through leftInBuffer after the
            // last call.
            if (!line.empty()) {
                EXPECT_EQ(Contents(*buffer), line);
            }
        }
        EXPECT_EQ(Contents(*buffer), c.leftInBuffer);
        EXPECT_EQ(file->GetPosition(), c.finalPosition);
    }
}

TEST_F(FileTest, Positions) {
    vtkm_test::WriteFile(dir_ / "f", "0123456789");
    auto file = VFileSystem::CreateReadableFile(W("f").c_str());
    // MovePosition is relative and returns the new position: 0 + 4 = 4, then 4 - 3 = 1.
    EXPECT_EQ(file->MovePosition(4), 4);
    EXPECT_EQ(file->MovePosition(-3), 1);
    file->SetPosition(7);
    EXPECT_EQ(file->GetPosition(), 7);
    EXPECT_EQ(file->MoveToEnd(), 10);
    // Beyond the end is a position; before the start is not.
    file->SetPosition(1LL << 40);
    EXPECT_EQ(file->GetPosition(), 1LL << 40);
    // A negative position is refused with code 87.
    ExpectWrapped(Catch([&] { file->SetPosition(-1); }), L"Failed to set current position of file '%1'.", {W("f")},
                  87);
    file->SetPosition(2);
    // Moving from 2 by -3 would reach -1, so it is refused like SetPosition(-1).
    ExpectWrapped(Catch([&] { file->MovePosition(-3); }), L"Failed to set current position of file '%1'.",
                  {W("f")}, 87);
    // The refused move leaves the position where it was.
    EXPECT_EQ(file->GetPosition(), 2);
}

// ---------------------------------------------------------------------------
// Opening

TEST_F(FileTest, OpeningFailuresThrowTheDescribedForm) {
    // A regular file and a directory, so that paths through and onto them can fail.
    vtkm_test::WriteFile(dir_ / "file", "x");
    stdfs::create_directory(dir_ / "dir");
    // The expected messages of both open calls name their constructor and show the path as passed
    // in; only the prefix differs between reading and writing.
    const std::wstring reader = L"VFileSystem::ReadableFileImpl::ReadableFileImpl: ::CreateFileW failed for '";
    const std::wstring writer = L"VFileSystem::WriteableFileImpl::WriteableFileImpl: ::CreateFileW failed for '";
    struct Case {
        bool forWriting;
        std::wstring path;
        std::uint32_t code;
    };
    // A missing file and a missing folder are expected to give different codes. A directory gives
    // 5 and a path through a file gives 3, whether opened for reading or writing. An empty path
    // gives the missing-folder code.
    const Case cases[] = {
        {false, W("missing"), 2},
        {false, L"relative/missing", fs_test::kMissingFolderCode},
        {false, W("dir"), 5},
        {false, W("file/x"), 3},
        {true, W("nodir/f"), fs_test::kMissingFolderCode},
        {true, W("dir"), 5},
        {true, W("file/x"), 3},
        {false, L"", fs_test::kMissingFolderCode},
        {true, L"", fs_test::kMissingFolderCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(VBase::WideCharToUTF8(c.path.c_str()).str());
        // Both holders are declared outside the lambda, so the checks can confirm that no object
        // was assigned when the open threw.
        VFileSystem::ReadableFilePtr r;
        VFileSystem::WriteableFilePtr w;
        const fs_test::Caught caught = Catch([&] {
            if (c.forWriting) w = VFileSystem::CreateWriteableFile(c.path.c_str(), VFileSystem::KeepOnDestroy);
            else r = VFileSystem::CreateReadableFile(c.path.c_str());
        });
        // The path is shown as given, and the holder stays empty.
        ExpectDescribed(caught, (c.forWriting ? writer : reader) + c.path + L"'.", c.code);
        EXPECT_FALSE(r);
        EXPECT_FALSE(w);
    }
    // A failed open for writing must not create the missing folder.
    EXPECT_FALSE(stdfs::exists(dir_ / "nodir"));
    // A null path is shown as empty between the quotes, with code 87.
    ExpectDescribed(Catch([] { VFileSystem::CreateReadableFile(nullptr); }), reader + L"'.", 87);
}

#if !defined(_WIN32)  // umask and POSIX mode bits
// With umask 022, the default mode 0666 becomes 0666 & ~022 = 0644.
TEST_F(FileTest, AWriteableFileIsCreatedWithTheUmaskedDefaultPermissions) {
    // umask is process-wide, so the old mask is restored right after the open, before any
    // assertion can return.
    const mode_t old = umask(022);
    { auto file = VFileSystem::CreateWriteableFile(W("f").c_str(), VFileSystem::KeepOnDestroy); }
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((dir_ / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}
#endif

#if !defined(_WIN32)  // umask, symbolic links and FIFOs
// An output is opened as a writeable file is, except that a file it creates
// is the owner's alone, and that anything but a regular file (a symbolic
// link included, dangling or not) gives no object and is left as it was.
TEST_F(FileTest, OutputFiles) {
    // The same 022 mask as above; output files are expected to come out 0600 rather than 0644.
    const mode_t old = umask(022);
    {
        // The braces destroy the object after Close(), so the mode check below sees the finished
        // file.
        auto created = VFileSystem::CreateOutputFile(W("new").c_str(), VFileSystem::KeepOnDestroy);
        ASSERT_TRUE(created);
        created->Write("abc", 3);
        created->Close();
    }
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((dir_ / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An existing regular file is opened without truncation, position 0.
    auto existing = VFileSystem::CreateOutputFile(W("new").c_str(), VFileSystem::KeepOnDestroy);
    ASSERT_TRUE(existing);
    EXPECT_EQ(existing->GetSize(), 3);
    EXPECT_EQ(existing->GetPosition(), 0);
    existing->Close();

    stdfs::create_symlink(dir_ / "new", dir_ / "link");
    stdfs::create_symlink(dir_ / "absent", dir_ / "dangling");
    stdfs::create_directory(dir_ / "dir");
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    // Each path here is a symbolic link, a directory, a FIFO or a device, and each must give a
    // null result rather than throw. DeleteOnDestroy is used so that any object wrongly created
    // would remove its target on destruction, which the checks below would show.
    for (const std::wstring& path : {W("link"), W("dangling"), W("dir"), W("fifo"), std::wstring(L"/dev/null")}) {
        SCOPED_TRACE(VBase::WideCharToUTF8(path.c_str()).str());
        EXPECT_FALSE(VFileSystem::CreateOutputFile(path.c_str(), VFileSystem::DeleteOnDestroy));
    }
    // Opening through the link changed nothing in its target.
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "new"), "abc");
    // The dangling link was not followed to create its target.
    EXPECT_FALSE(stdfs::exists(dir_ / "absent"));
    // symlink_status confirms that the FIFO itself is still there.
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(dir_ / "fifo")));

    const std::wstring writer = L"VFileSystem::WriteableFileImpl::WriteableFileImpl: ::CreateFileW failed for '";
    // Failures that are not about the file's type still throw in the writeable-file form rather
    // than returning null.
    ExpectDescribed(Catch([&] { VFileSystem::CreateOutputFile(W("nodir/f").c_str(), VFileSystem::KeepOnDestroy); }),
                    writer + W("nodir/f") + L"'.", fs_test::kMissingFolderCode);
    ExpectDescribed(Catch([] { VFileSystem::CreateOutputFile(nullptr, VFileSystem::KeepOnDestroy); }), writer + L"'.",
                    87);
}
#endif

#if !defined(_WIN32)  // adopts POSIX descriptors (pipes, fcntl)
// Adopted descriptors: the object closes them; one that cannot seek has no
// size or position, but reads and writes in order.
TEST_F(FileTest, AdoptedDescriptors) {
    // Both ends of a pipe, which cannot seek.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        // The name is only a label, used as given in GetName and in messages.
        auto out = VFileSystem::AdoptWriteableFile(fds[1], L"<pipe>");
        EXPECT_STREQ(out->GetName(), L"<pipe>");
        out->Write("through a pipe", 14);
        // A pipe has no position, so position and truncation calls throw.
        EXPECT_TRUE(Catch([&] { out->GetPosition(); }).thrown);
        EXPECT_TRUE(Catch([&] { out->Truncate(); }).thrown);
        // A pipe is not matched against a path, and a null sink is accepted.
        EXPECT_FALSE(out->IsSameFile(nullptr));
    }
    auto in = VFileSystem::AdoptReadableFile(fds[0], L"<pipe>");
    // Size needs a seekable file, so it fails in the wrapped form.
    const fs_test::Caught size = Catch([&] { in->GetSize(); });
    ASSERT_TRUE(size.thrown);
    EXPECT_EQ(size.message.GetRawText(), L"Failed to get size of file '%1'.");
    auto buffer = MakeBuffer(64);
    // The write end was closed with its object: the read ends at the end.
    EXPECT_EQ(in->Read(buffer.get(), 0), 14u);
    EXPECT_EQ(Contents(*buffer), "through a pipe");
    in.reset();
    // F_GETFD failing with -1 shows that destroying the object closed the adopted descriptor.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);

    // A regular file adopted keeps its position operations.
    const int fd = open((dir_ / "regular").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto file = VFileSystem::AdoptWriteableFile(fd, L"regular");
    file->Write("12345", 5);
    EXPECT_EQ(file->GetSize(), 5);
    file->SetPosition(2);
    // Truncating at position 2 cuts "12345" to "12".
    file->Truncate();
    file->Close();
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "regular"), "12");
}
#endif

// ---------------------------------------------------------------------------
// Identity

TEST_F(FileTest, IsSameFileAfterThePathWasReplaced) {
    // Both a reader and a writer hold the same file, and IsSameFile compares the open file with
    // whatever its path names now.
    vtkm_test::WriteFile(dir_ / "f", "original");
    auto reader = VFileSystem::CreateReadableFile(W("f").c_str());
    auto writer = VFileSystem::CreateWriteableFile(W("f").c_str(), VFileSystem::KeepOnDestroy);
    VBase::Message sink;
    EXPECT_TRUE(reader->IsSameFile(&sink));
    EXPECT_TRUE(writer->IsSameFile(&sink));

    // Moved away and another file with the same contents put under the path.
    stdfs::rename(dir_ / "f", dir_ / "moved");
    // After the rename, the path names nothing, so the reader no longer matches.
    EXPECT_FALSE(reader->IsSameFile(&sink));
    vtkm_test::WriteFile(dir_ / "f", "original");
    // The new file has equal contents but is another file; identity, not contents, decides.
    EXPECT_FALSE(reader->IsSameFile(&sink));
    EXPECT_FALSE(writer->IsSameFile(&sink));

    // Back under its path, it is the same file again.
    stdfs::rename(dir_ / "moved", dir_ / "f");
    // The original file is again the one the path names.
    EXPECT_TRUE(reader->IsSameFile(&sink));

#if !defined(_WIN32)  // a deleted file that is still open keeps its name until its last handle closes
    // Deleted.
    stdfs::remove(dir_ / "f");
    // The writer's file is still open, but no path names it any more.
    EXPECT_FALSE(writer->IsSameFile(&sink));
#endif
    // None of this is a failure worth a message.
    EXPECT_EQ(sink.GetPrependedCount(), 0u);
}

TEST_F(FileTest, IsSameFileReportsWhenItsOwnIdentityCannotBeRead) {
    // Closing first means the writer can no longer read its own identity.
    auto writer = VFileSystem::CreateWriteableFile(W("f").c_str(), VFileSystem::KeepOnDestroy);
    writer->Close();
    VBase::Message sink;
    EXPECT_FALSE(writer->IsSameFile(&sink));
    // In that case IsSameFile returns false and prepends one message to the sink.
    ASSERT_EQ(sink.GetPrependedCount(), 1u);
    // Builds a Caught by hand from the prepended message, so the same wrapped-form check applies;
    // code 6 is expected, as for any call on a closed file.
    ExpectWrapped(fs_test::Caught{true, false, sink.GetPrepended(0)}, L"Failed to get attributes of file '%1'.",
                  {W("f")}, 6);
    // The same failure with a null sink just returns false.
    EXPECT_FALSE(writer->IsSameFile(nullptr));

    auto reader = VFileSystem::CreateReadableFile(W("f").c_str());
    // The first stat call fails with EIO; the expected code is 1117, as for the other injected EIO
    // failures in this file.
    platform::fault::Arm(platform::FaultKind::Stat, 1, EIO);
    VBase::Message readerSink;
    EXPECT_FALSE(reader->IsSameFile(&readerSink));
    ASSERT_EQ(readerSink.GetPrependedCount(), 1u);
    ExpectWrapped(fs_test::Caught{true, false, readerSink.GetPrepended(0)},
                  L"Failed to get attributes of file '%1'.", {W("f")}, 1117);
}

// ---------------------------------------------------------------------------
// Failures of open files

TEST_F(FileTest, EveryOperationOfAClosedFileFailsInTheWrappedForm) {
    // Writes "kept" and closes, so the loop can check that no failing call changes the file.
    auto file = VFileSystem::CreateWriteableFile(W("f").c_str(), VFileSystem::KeepOnDestroy);
    file->Write("kept", 4);
    file->Close();
    // The lambdas share this raw pointer; file keeps ownership and outlives the whole loop.
    VFileSystem::WriteableFile* f = file.get();
    struct Case {
        const char* name;
        std::function<void()> op;
        const wchar_t* format;
        std::vector<std::wstring> args;
    };
    // Every operation on a closed file fails in its own message form, and each with code 6.
    const std::vector<Case> cases = {
        {"GetSize", [f] { f->GetSize(); }, L"Failed to get size of file '%1'.", {W("f")}},
        {"GetPosition", [f] { f->GetPosition(); }, L"Failed to get current position of file '%1'.", {W("f")}},
        {"MovePosition", [f] { f->MovePosition(1); }, L"Failed to set current position of file '%1'.", {W("f")}},
        {"SetPosition", [f] { f->SetPosition(1); }, L"Failed to set current position of file '%1'.", {W("f")}},
        {"MoveToEnd", [f] { f->MoveToEnd(); }, L"Failed to set current position of file '%1'.", {W("f")}},
        {"Flush", [f] { f->Flush(); }, L"Failed to flush file '%1'.", {W("f")}},
        {"Truncate", [f] { f->Truncate(); }, L"Failed to truncate file '%1'.", {W("f")}},
        {"Close", [f] { f->Close(); }, L"Failed to close handle of file '%1'.", {W("f")}},
        {"Write", [f] { f->Write(static_cast<const void*>("abc"), 3); }, L"Failed to write %1 bytes to file '%2'.",
         {L"3", W("f")}},
        {"WriteText", [f] { f->Write("abcd", 0); }, L"Failed to write %1 bytes to file '%2'.", {L"4", W("f")}},
        {"WriteValue", [f] { f->Write(std::uint32_t{7}); }, L"Failed to write %1 bytes to file '%2'.",
         {L"4", W("f")}},
        {"Lock", [f] { f->Lock(true); }, L"Failed to lock file '%1'.", {W("f")}},
        {"LockWaiting", [f] { f->Lock(false); }, L"Failed to lock file '%1'.", {W("f")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectWrapped(Catch(c.op), c.format, c.args, 6);
    }
    // Unlock is called outside Catch, so a throw would fail the test.
    f->Unlock();  // never throws
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), "kept");
}

// The cases share one reader and one writer, so each failure must leave the object usable for the
// next case.
TEST_F(FileTest, SystemFailuresOfTransfersAndLocks) {
    using platform::FaultKind;
    vtkm_test::WriteFile(dir_ / "in", std::string(3 * kMiB, 'r'));
    auto reader = VFileSystem::CreateReadableFile(W("in").c_str());
    auto writer = VFileSystem::CreateWriteableFile(W("out").c_str(), VFileSystem::KeepOnDestroy);
    auto buffer = MakeBuffer(100);
    std::vector<char> big(3 * kMiB, 'w');
    struct Case {
        const char* name;
        FaultKind kind;
        std::uint32_t nth;
        int err;
        std::function<void()> op;
        const wchar_t* format;
        std::vector<std::wstring> args;
        std::uint32_t code;
    };
    const std::vector<Case> cases = {
        {"read chunk", FaultKind::Read, 2, EIO, [&] { reader->Read(big.data(), big.size()); },
         L"Failed to read %1 bytes from file '%2'.", {L"1048576", W("in")}, 1117},
        {"read buffer", FaultKind::Read, 1, EIO, [&] { reader->Read(buffer.get(), 40); },
         L"Failed to read %1 bytes from file '%2'.", {L"40", W("in")}, 1117},
        {"read line", FaultKind::Read, 1, EIO, [&] { reader->ReadLine(buffer.get()); },
         L"Failed to read %1 bytes from file '%2'.", {L"100", W("in")}, 1117},
        {"write chunk", FaultKind::Write, 3, ENOSPC, [&] { writer->Write(big.data(), big.size()); },
         L"Failed to write %1 bytes to file '%2'.", {L"1048576", W("out")}, 112},
        {"flush", FaultKind::Sync, 1, EIO, [&] { writer->Flush(); }, L"Failed to flush file '%1'.", {W("out")}, 1117},
        {"truncate", FaultKind::Truncate, 1, EFBIG, [&] { writer->Truncate(); }, L"Failed to truncate file '%1'.",
         {W("out")}, 223},
        {"size", FaultKind::Stat, 1, EOVERFLOW, [&] { reader->GetSize(); }, L"Failed to get size of file '%1'.",
         {W("in")}, 534},
        {"lock not contention", FaultKind::Lock, 1, ENOLCK, [&] { writer->Lock(true); },
         L"Failed to lock file '%1'.", {W("out")}, 0x20000000u | ENOLCK},
        {"waiting lock", FaultKind::Lock, 1, EDEADLK, [&] { reader->Lock(false); }, L"Failed to lock file '%1'.",
         {W("in")}, 33},
    };
    // Each case arms one fault, runs the operation and disarms, so a fault that was not hit cannot
    // leak into the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::fault::Arm(c.kind, c.nth, c.err);
        ExpectWrapped(Catch(c.op), c.format, c.args, c.code);
        platform::fault::DisarmAll();
    }
    // The chunks before the failed one are in the file; the object still works.
    EXPECT_EQ(writer->GetSize(), static_cast<std::int64_t>(2 * kMiB));
    // The writer still works: this byte is appended at the 2 MiB mark.
    writer->Write("!", 1);
    writer->Close();
    EXPECT_EQ(stdfs::file_size(dir_ / "out"), 2 * kMiB + 1);
}

TEST_F(FileTest, AFailedCloseStillClosesAndCommits) {
    {
        // TruncateOnDestroy would empty the file if destruction still treated it as open.
        auto file = VFileSystem::CreateWriteableFile(W("f").c_str(), VFileSystem::TruncateOnDestroy);
        file->Write("data", 4);
        platform::fault::Arm(platform::FaultKind::Close, 1, EIO);
        // The close fails but still leaves the object closed.
        ExpectWrapped(Catch([&] { file->Close(); }), L"Failed to close handle of file '%1'.", {W("f")}, 1117);
        // Closed: later calls fail, and destruction leaves the file alone.
        ExpectWrapped(Catch([&] { file->Write("x", 1); }), L"Failed to write %1 bytes to file '%2'.",
                      {L"1", W("f")}, 6);
    }
    // "data" survived, so destruction did not truncate the closed file.
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), "data");
}

TEST_F(FileTest, ContentionIsNotAFailureOfAOneAttemptLock) {
    vtkm_test::WriteFile(dir_ / "f", "x");
    auto reader = VFileSystem::CreateReadableFile(W("f").c_str());
    // EAGAIN on a one-attempt lock means contention: Lock returns false instead of throwing.
    platform::fault::Arm(platform::FaultKind::Lock, 1, EAGAIN);
    EXPECT_FALSE(reader->Lock(true));
    platform::fault::Arm(platform::FaultKind::Lock, 1, EACCES);
#if defined(_WIN32)  // contention is ERROR_LOCK_VIOLATION alone there: access denied is a failure
    EXPECT_TRUE(Catch([&] { reader->Lock(true); }).thrown);
#else  // fcntl reports contention as EACCES on some systems
    EXPECT_FALSE(reader->Lock(true));
#endif
    // With no fault armed, since each armed fault hit a single call, the lock succeeds.
    EXPECT_TRUE(reader->Lock(true));
}

// ---------------------------------------------------------------------------
// Timers

TEST_F(FileTest, TimersCountSuccessfulOperations) {
    // The writer's IO timer counts the two writes, the flush and the truncate, which makes 4.
    auto writer = VFileSystem::CreateWriteableFile(W("f").c_str(), VFileSystem::KeepOnDestroy);
    writer->Write("abc", 3);
    writer->Write(std::uint32_t{1});
    writer->Flush();
    writer->Truncate();
    EXPECT_EQ(writer->GetIOTimer().GetCount(), 4u);
    EXPECT_TRUE(writer->Lock(true));
    writer->Unlock();
    // The lock and the unlock are both counted by the lock timer.
    EXPECT_EQ(writer->GetLockTimer().GetCount(), 2u);

    platform::fault::Arm(platform::FaultKind::Write, 1, EIO);
    // The injected write fault makes this write throw.
    EXPECT_TRUE(Catch([&] { writer->Write("x", 1); }).thrown);
    EXPECT_EQ(writer->GetIOTimer().GetCount(), 4u) << "a failed write is not timed";
    writer->Close();
    // Close is an IO operation and is counted, giving 5.
    EXPECT_EQ(writer->GetIOTimer().GetCount(), 5u);
    writer->Unlock();  // on a closed file: nothing, not timed
    EXPECT_EQ(writer->GetLockTimer().GetCount(), 2u);

    auto reader = VFileSystem::CreateReadableFile(W("f").c_str());
    char b[3];
    reader->Read(b, 3);
    reader->Lock(true);
    reader->Unlock();
    // A reader is expected to count nothing on either timer, even after a successful read and
    // lock.
    EXPECT_EQ(reader->GetIOTimer().GetCount(), 0u);
    EXPECT_EQ(reader->GetLockTimer().GetCount(), 0u);
}

}  // namespace
