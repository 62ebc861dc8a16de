// The tool's Windows operating-system file: private files, outputs replaced
// through a temporary, inputs and their locks, file facts, pipes.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "tools/keymgmt/Failure.h"
#include "tools/keymgmt/HostOs.h"

namespace {

using keymgmt::Exit;
using keymgmt::Failure;
namespace os = keymgmt::os;

// Each test gets its own fresh temporary directory, so files from one test never reach another.
class HostOsWindowsTest : public ::testing::Test {
protected:
    // Joins `name` under the test's directory; a name with a backslash, such as "none\\key",
    // points into a subdirectory that does not exist.
    std::string P(const char* name) const { return (dir_ / name).string(); }
    vtkm_test::TempDir dir_;
};

// Turns a call into its exit kind: the Exit carried by a thrown Failure, or Exit::Ok when nothing
// is thrown; any other exception passes through to the test.
template <class Call>
Exit ExitOf(Call call) {
    try {
        call();
    } catch (const Failure& failure) {
        return failure.GetExit();
    }
    return Exit::Ok;
}

// Views a string literal as bytes without copying; callers pass the length themselves, so the
// terminating NUL is never written.
const unsigned char* Bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

TEST_F(HostOsWindowsTest, PrivateFilesAreNeverOverwrittenAndOpenToNoOneElse) {
    os::CreatePrivateFile(P("key"), Bytes("abc"), 3);
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "key"), "abc");
    try {
        // A second create on the same path must fail with HR_FILE_EXISTS and leave the first
        // contents, "abc", in place.
        os::CreatePrivateFile(P("key"), Bytes("x"), 1);
        ADD_FAILURE() << "an existing key file was overwritten";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.GetCode(), keymgmt::HR_FILE_EXISTS);
    }
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "key"), "abc");
    const os::FileFacts facts = os::Facts(P("key"));
    EXPECT_TRUE(facts.exists);
    EXPECT_TRUE(facts.regular);
    EXPECT_EQ(facts.kind, "regular file");
    // The private file is reported with owner-only permissions, "0600", even on Windows.
    EXPECT_EQ(os::ModeText(facts.mode), "0600");
    EXPECT_FALSE(facts.owner.empty());
    // A missing parent directory is reported as NotFound rather than as a general failure.
    EXPECT_EQ(ExitOf([&] { os::CreatePrivateFile(P("none\\key"), Bytes("x"), 1); }), Exit::NotFound);
}

TEST_F(HostOsWindowsTest, OutputsReplaceThroughATemporaryOrStreamInPlace) {
    vtkm_test::WriteFile(dir_ / "out", "old");
    {
        auto out = os::Output::Open(P("out"));
        EXPECT_FALSE(out->IsStream());
        out->Write(Bytes("zz"), 2);
        EXPECT_EQ(out->Written(), 2);
        // Rewind discards what was written so far: Written drops from 2 to 0, and only "new" is
        // published.
        out->Rewind();
        EXPECT_EQ(out->Written(), 0);
        out->Write(Bytes("new"), 3);
        EXPECT_EQ(vtkm_test::ReadFile(dir_ / "out"), "old") << "nothing reaches OUT before Publish";
        // Destroying the output at the end of this scope comes after Publish, so "new" replaces
        // "old".
        out->Publish(/*durable=*/true);
    }
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "out"), "new");
    {
        // Destroyed without Publish: OUT keeps "new" and the temporary it wrote to is removed,
        // which the directory listing below checks.
        auto abandoned = os::Output::Open(P("out"));
        abandoned->Write(Bytes("lost"), 4);
    }
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "out"), "new");
    EXPECT_EQ(os::ListDirectory(dir_.Path().string()), std::vector<std::string>{"out"}) << "no temporary is left";

    std::filesystem::create_directory(dir_ / "dir");
    // A directory as OUT is a usage error, while a missing parent directory is NotFound.
    EXPECT_EQ(ExitOf([&] { os::Output::Open(P("dir")); }), Exit::Usage);
    EXPECT_EQ(ExitOf([&] { os::Output::Open(P("none\\out")); }), Exit::NotFound);
    // The NUL device cannot be replaced through a temporary, so it is opened as a stream and
    // written in place.
    auto device = os::Output::Open("NUL");
    EXPECT_TRUE(device->IsStream());
    device->Write(Bytes("x"), 1);
}

TEST_F(HostOsWindowsTest, InputsAndTheLocksOfOthers) {
    vtkm_test::WriteFile(dir_ / "in", "data");
    std::filesystem::create_directory(dir_ / "dir");
    EXPECT_EQ(ExitOf([&] { os::Input::Open(P("dir")); }), Exit::Usage);
    EXPECT_EQ(ExitOf([&] { os::Input::Open(P("missing")); }), Exit::NotFound);
    {
        auto in = os::Input::Open(P("in"));
        EXPECT_TRUE(in->IsSeekable());
        EXPECT_EQ(in->Size(), 4);
        unsigned char buffer[8];
        EXPECT_EQ(in->Read(buffer, sizeof buffer), 4u);
    }
    EXPECT_FALSE(os::IsLockedByAnother(P("in")));
    // Another holder of the library's lock byte, exclusively.
    HANDLE holder = ::CreateFileW(vtkm_test::Wide(dir_ / "in").c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
    // OffsetHigh 0x7FFFFFFF with Offset 0 puts the one locked byte far beyond any real data, so
    // the lock never blocks reading the four bytes of "data".
    OVERLAPPED at = {};
    at.OffsetHigh = 0x7FFFFFFF;
    ASSERT_TRUE(::LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
    EXPECT_TRUE(os::IsLockedByAnother(P("in")));
    // A file whose lock byte is held by someone else cannot be opened as input: the exit is Busy.
    EXPECT_EQ(ExitOf([&] { os::Input::Open(P("in")); }), Exit::Busy);
    ::CloseHandle(holder);
    // Closing the handle releases its lock, so the file reads as free again.
    EXPECT_FALSE(os::IsLockedByAnother(P("in")));
    // A missing file counts as not locked instead of throwing.
    EXPECT_FALSE(os::IsLockedByAnother(P("missing")));
}

TEST_F(HostOsWindowsTest, IdentityFactsAndRequiredFiles) {
    vtkm_test::WriteFile(dir_ / "a", "12345");
    vtkm_test::WriteFile(dir_ / "b", "1");
    std::filesystem::create_directory(dir_ / "dir");
    EXPECT_TRUE(os::SameFile(P("a"), P("a")));
    EXPECT_FALSE(os::SameFile(P("a"), P("b")));
    EXPECT_FALSE(os::SameFile(P("a"), P("missing")));
    EXPECT_EQ(os::SizeOf(P("a")), 5);
    // SizeOf reports a missing file as -1, not as an exception.
    EXPECT_EQ(os::SizeOf(P("missing")), -1);
    const os::FileStamp before = os::Stamp(P("a"));
    EXPECT_TRUE(before.exists);
    vtkm_test::WriteFile(dir_ / "a", "123456");
    // Growing the file from 5 to 6 bytes must change its stamp.
    EXPECT_NE(os::Stamp(P("a")), before);
    EXPECT_EQ(os::Facts(P("dir")).kind, "directory");
    EXPECT_FALSE(os::Facts(P("missing")).exists);

    os::RequireReadableFile(P("a"), "key file");
    // A directory and the NUL device both exist but are not readable regular files, so they fail
    // with Failed rather than NotFound.
    EXPECT_EQ(ExitOf([&] { os::RequireReadableFile(P("dir"), "key file"); }), Exit::Failed);
    EXPECT_EQ(ExitOf([&] { os::RequireReadableFile("NUL", "key file"); }), Exit::Failed);
    EXPECT_EQ(ExitOf([&] { os::RequireReadableFile(P("missing"), "key file"); }), Exit::NotFound);
}

TEST(HostOsWindows, PipesEndWhenTheWriterCloses) {
    const os::PipeEnds pipe = os::MakePipe();
    ASSERT_TRUE(os::WriteAll(pipe.write, Bytes("pipe"), 4));
    // The duplicate keeps the write end open after the original is closed, so the second write
    // still succeeds.
    const std::intptr_t copy = os::Duplicate(pipe.write);
    os::CloseDescriptor(pipe.write);
    ASSERT_TRUE(os::WriteAll(copy, Bytes("!"), 1));
    os::CloseDescriptor(copy);
    unsigned char buffer[8];
    // Both writes sit in the pipe before the first read: "pipe" and "!" arrive together as 5
    // bytes.
    EXPECT_EQ(os::ReadSome(pipe.read, buffer, sizeof buffer), 5);
    // A read of 0 means end of stream, which comes only once every write handle, the duplicate
    // included, is closed.
    EXPECT_EQ(os::ReadSome(pipe.read, buffer, sizeof buffer), 0);
    os::CloseDescriptor(pipe.read);
    const std::intptr_t null = os::OpenNullDevice();
    EXPECT_TRUE(os::WriteAll(null, Bytes("x"), 1));
    os::CloseDescriptor(null);
}

}  // namespace
