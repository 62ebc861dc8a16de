// File-system utilities on real files in a temporary directory.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "FileSystem/File.h"
#include "FileSystem/FileSystemUtils.h"
#include "FileSystem/Path.h"
#include "FileSystemTestSupport.h"
#include "TestSupport.h"
#include "platform/FaultInjection.h"

namespace {

namespace stdfs = std::filesystem;
using fs_test::Catch;
using fs_test::ExpectDescribed;
using fs_test::ExpectWrapped;

// The code of a working directory that names a file: ERROR_DIRECTORY on
// Windows, ENOTDIR on POSIX.
#if defined(_WIN32)
constexpr std::uint32_t kNotAFolderCode = 267;
#else
constexpr std::uint32_t kNotAFolderCode = 3;
#endif

// Sets (or unsets) an environment variable for a scope.
class ScopedEnv {
public:
    // Copies the old value before changing it, since the pointer from getenv may not stay valid
    // afterwards; the optional tells "unset" apart from "set to empty".
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        Set(name, value);
    }
    // Puts back the saved value, or unsets the variable when there was none; on Windows _putenv_s
    // with an empty value removes the variable.
    ~ScopedEnv() { Set(name_, old_ ? old_->c_str() : nullptr); }

private:
    static void Set(const char* name, const char* value) {
#if defined(_WIN32)
        _putenv_s(name, value ? value : "");
#else
        if (value) setenv(name, value, 1);
        else unsetenv(name);
#endif
    }

    // Points at the caller's string, which must outlive this object; the string literals passed
    // here do.
    const char* name_;
    std::optional<std::string> old_;
};

class FileSystemUtilsTest : public ::testing::Test {
protected:
    // Several tests change the working directory; TearDown restores it before dir_ is destroyed,
    // and DisarmAll clears faults that a test which stopped early left armed.
    void SetUp() override { oldCwd_ = stdfs::current_path(); }
    void TearDown() override {
        stdfs::current_path(oldCwd_);
        platform::fault::DisarmAll();
    }
    // The absolute wide path of `name` inside the temporary directory, the form the file layer
    // takes.
    std::wstring W(const std::string& name) const { return (dir_ / name).wstring(); }

    vtkm_test::TempDir dir_;
    stdfs::path oldCwd_;
};

#if !defined(_WIN32)  // symbolic links and POSIX permission bits
TEST_F(FileSystemUtilsTest, Checks) {
    vtkm_test::WriteFile(dir_ / "file", "x");
    vtkm_test::WriteFile(dir_ / "readonly", "x");
    // Leaves no write bit at all, so IsWriteable is expected to be false for this file.
    stdfs::permissions(dir_ / "readonly", stdfs::perms::owner_read | stdfs::perms::group_read);
    stdfs::create_directory(dir_ / "dir");
    // The target is never created, so this link dangles; its row expects it not to exist, which
    // shows that the checks follow links.
    stdfs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    stdfs::create_symlink(dir_ / "file", dir_ / "link");

    struct Case {
        std::wstring path;
        bool exists, isFile, isDirectory, isWriteable;
    };
    // Columns: exists, isFile, isDirectory, isWriteable. The link behaves as its file, while a
    // path below a file and the empty path are false for every check.
    const Case cases[] = {
        {W("file"), true, true, false, true},
        {W("readonly"), true, true, false, false},
        {W("dir"), true, false, true, true},
        {W("link"), true, true, false, true},
        {W("missing"), false, false, false, false},
        {W("dangling"), false, false, false, false},
        {W("file") + L"/below", false, false, false, false},
        {L"", false, false, false, false},
    };
    for (const Case& c : cases) {
        // UTF-8 text of the path, streamed into each expectation so a failing row is named.
        const std::string shown = VBase::WideCharToUTF8(c.path.c_str()).str();
        EXPECT_EQ(VFileSystem::Exists(c.path.c_str()), c.exists) << shown;
        EXPECT_EQ(VFileSystem::IsFile(c.path.c_str()), c.isFile) << shown;
        EXPECT_EQ(VFileSystem::IsDirectory(c.path.c_str()), c.isDirectory) << shown;
        EXPECT_EQ(VFileSystem::IsWriteable(c.path.c_str()), c.isWriteable) << shown;
    }
    // A null path gives false rather than a throw.
    EXPECT_FALSE(VFileSystem::Exists(nullptr));
    EXPECT_FALSE(VFileSystem::IsFile(nullptr));
}
#endif

TEST_F(FileSystemUtilsTest, SizesOfFilesBeyondFourGiB) {
    vtkm_test::WriteFile(dir_ / "big", "");
    // The file becomes 2^32 + 5 bytes without writing them. GetSizeOfFile keeps only the low 32
    // bits: (2^32 + 5) mod 2^32 = 5, while GetSizeOfFile64 returns the whole size.
    stdfs::resize_file(dir_ / "big", (std::uint64_t{1} << 32) + 5);  // sparse
    EXPECT_EQ(VFileSystem::GetSizeOfFile(W("big").c_str()), 5u);
    EXPECT_EQ(VFileSystem::GetSizeOfFile64(W("big").c_str()), (std::uint64_t{1} << 32) + 5);
    vtkm_test::WriteFile(dir_ / "small", "12345678");
    EXPECT_EQ(VFileSystem::GetSizeOfFile(W("small").c_str()), 8u);
}

TEST_F(FileSystemUtilsTest, SizeOfAMissingFileThrowsWithThePathAsGiven) {
    stdfs::current_path(dir_.Path());
    // The unary + turns each captureless lambda into a plain function pointer, so the braced list
    // has a single element type to loop over.
    for (auto op : {+[](const wchar_t* p) { VFileSystem::GetSizeOfFile(p); },
                    +[](const wchar_t* p) { VFileSystem::GetSizeOfFile64(p); }}) {
        // The relative path with ".." is looked up from dir_, and the message must keep it as
        // given rather than resolved or made absolute.
        ExpectWrapped(Catch([&] { op(L"sub/../missing"); }), L"Failed to get size of file '%1'.",
                      {L"sub/../missing"}, 2);
    }
}

// Sets the last-write time of `path` to a UTC calendar time.
void SetMtime(const stdfs::path& path, int year, int month, int day, int hour, int minute, int second, long nanos) {
    vtkm_test::SetLastWriteTimeUtc(path, year, month, day, hour, minute, second, nanos);
}

TEST_F(FileSystemUtilsTest, LastModifiedTimeIsUtcWithMillisecondsWhateverTheTimeZone) {
    vtkm_test::WriteFile(dir_ / "f", "x");
    SetMtime(dir_ / "f", 2024, 3, 5, 12, 34, 56, 789654321);
    // The POSIX-style zones cover odd offsets, such as 13:45 east of UTC and 11 hours west; the
    // result must come out the same in every zone.
    for (const char* tz : {"UTC", "EST5EDT", "XYZ-13:45", "ABC+11", "America/Los_Angeles", "Asia/Kolkata"}) {
        ScopedEnv env("TZ", tz);
        // Makes the C library reread TZ after ScopedEnv changed it.
        tzset();
        VDataType::DateTime time;
        VFileSystem::GetLastModifiedTime(W("f").c_str(), time);
        // 789654321 ns must become 789 ms: the fraction is cut, not rounded (rounding would give
        // 790).
        EXPECT_EQ(time, VDataType::DateTime(2024, 3, 5, 12, 34, 56, 789, 0, 0)) << tz;
    }
    // Runs after the last ScopedEnv restored TZ, so later tests use the original zone again.
    tzset();
}

TEST_F(FileSystemUtilsTest, LastModifiedTimeOfAMissingFileThrowsAndLeavesTheTime) {
    const VDataType::DateTime before(2001, 2, 3, 4, 5, 6, 7, 0, 0);
    VDataType::DateTime time = before;
    ExpectWrapped(Catch([&] { VFileSystem::GetLastModifiedTime(W("missing").c_str(), time); }),
                  L"Failed to get attributes of file '%1'.", {W("missing")}, 2);
    // A failed call leaves the caller's time untouched.
    EXPECT_EQ(time, before);
}

#if !defined(_WIN32)  // sets the time stamp with POSIX calls
TEST_F(FileSystemUtilsTest, LastModifiedTimeBeyondTheYear9999CannotBeInterpreted) {
    // ext4 cannot store such a time; tmpfs can.
    std::error_code ec;
    const stdfs::path shm = "/dev/shm";
    if (!stdfs::is_directory(shm, ec)) GTEST_SKIP() << "no /dev/shm";
    const stdfs::path file = shm / ("vtkm-mtime-" + std::to_string(getpid()));
    vtkm_test::WriteFile(file, "x");
    // UTIME_OMIT leaves the access time as it is; the second entry sets the modification time to
    // the given second.
    struct timespec times[2] = {{0, UTIME_OMIT}, {253402300800 + 86400, 0}};  // 10000-01-02
    utimensat(AT_FDCWD, file.c_str(), times, 0);
    struct stat st;
    stat(file.c_str(), &st);
    // A file system may store a different time than was set, so the stored value is checked before
    // the test relies on it.
    if (st.st_mtim.tv_sec != times[1].tv_sec) {
        stdfs::remove(file);
        GTEST_SKIP() << "this file system cannot store the year 10000";
    }
    VDataType::DateTime time;
    const fs_test::Caught caught = Catch([&] { VFileSystem::GetLastModifiedTime(file.wstring().c_str(), time); });
    // Removed before the assertions, so a failing ASSERT does not leave the file behind in
    // /dev/shm.
    stdfs::remove(file);
    ASSERT_TRUE(caught.thrown);
    EXPECT_EQ(caught.message.GetRawText(), L"Failed to interpret last-modified time of file '%1'.");
    EXPECT_EQ(caught.message.GetArguments(), std::vector<std::wstring>{file.wstring()});
    EXPECT_EQ(caught.message.GetID(), fs_test::kFileLayerId);
    // Unlike a short transfer, this message carries an inner cause.
    EXPECT_NE(caught.message.GetInner(), nullptr);
}
#endif

#if !defined(_WIN32)  // POSIX mode bits
TEST_F(FileSystemUtilsTest, CopyAttributes) {
    vtkm_test::WriteFile(dir_ / "from", "x");
    vtkm_test::WriteFile(dir_ / "to", "y");
    chmod((dir_ / "from").c_str(), 0640);
    chmod((dir_ / "to").c_str(), 0600);
    VBase::Message sink;
    EXPECT_TRUE(VFileSystem::CopyAttributes(W("from").c_str(), W("to").c_str(), &sink));
    EXPECT_EQ(sink.GetPrependedCount(), 0u);
    struct stat st;
    ASSERT_EQ(stat((dir_ / "to").c_str(), &st), 0);
    // Masks to the permission, setuid, setgid and sticky bits: the 0640 of the source must have
    // replaced the 0600 of the target.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A read-only source makes a read-only target.
    chmod((dir_ / "from").c_str(), 0444);
    EXPECT_TRUE(VFileSystem::CopyAttributes(W("from").c_str(), W("to").c_str(), nullptr));
    EXPECT_FALSE(VFileSystem::IsWriteable(W("to").c_str()));

    // A missing target: false, with or without a sink.
    EXPECT_FALSE(VFileSystem::CopyAttributes(W("from").c_str(), W("nope").c_str(), nullptr));
    EXPECT_FALSE(VFileSystem::CopyAttributes(W("from").c_str(), W("nope").c_str(), &sink));
    // The sink gathered exactly one prepended message, and ExpectWrapped checks it by wrapping it
    // in a Caught that is marked as thrown but not as ExceptionImpl.
    ASSERT_EQ(sink.GetPrependedCount(), 1u);
    fs_test::Caught fromSink{true, false, sink.GetPrepended(0)};
    ExpectWrapped(fromSink, L"Failed to set attributes of file '%1'.", {W("nope")}, 2);

    // A missing source throws.
    ExpectWrapped(Catch([&] { VFileSystem::CopyAttributes(W("gone").c_str(), W("to").c_str(), nullptr); }),
                  L"Failed to get attributes of file '%1'.", {W("gone")}, 2);
}
#endif

TEST_F(FileSystemUtilsTest, MoveFileToReplacesTheTarget) {
    vtkm_test::WriteFile(dir_ / "from", "new contents");
    vtkm_test::WriteFile(dir_ / "to", "old");
    VFileSystem::MoveFileTo(W("from").c_str(), W("to").c_str());
    EXPECT_FALSE(stdfs::exists(dir_ / "from"));
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "to"), "new contents");

    stdfs::create_directory(dir_ / "sub");
    // Moving into an existing subfolder under a new name also works.
    VFileSystem::MoveFileTo(W("to").c_str(), W("sub/moved").c_str());
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "sub" / "moved"), "new contents");
}

TEST_F(FileSystemUtilsTest, MoveFileToFailures) {
    vtkm_test::WriteFile(dir_ / "file", "x");
    stdfs::create_directory(dir_ / "dir");
    struct Case {
        std::wstring from, to;
        std::uint32_t code;
    };
    // Each row gives the source, the target, and the inner code the wrapped message must carry.
    const Case cases[] = {
        {W("missing"), W("to"), 2},
        {W("file"), W("nodir/to"), fs_test::kMissingFolderCode},
        {W("file"), W("dir"), 5},  // a file never replaces a directory
        {W("file"), W("file/below"), 3},
    };
    for (const Case& c : cases) {
        ExpectWrapped(Catch([&] { VFileSystem::MoveFileTo(c.from.c_str(), c.to.c_str()); }),
                      L"Failed to move file '%1' to '%2'.", {c.from, c.to}, c.code);
    }
    // None of the failed moves touched the source.
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "file"), "x");
}

#if !defined(_WIN32)
// A directory on another file system than the test's temporary directory, or
// nothing when there is none.
std::optional<stdfs::path> OtherFileSystem(const stdfs::path& here) {
    struct stat a, b;
    if (stat(here.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0) return std::nullopt;
    // The same device number means the same file system, so a move between them would not cross
    // devices; a /dev/shm that cannot be written to is no use either.
    if (a.st_dev == b.st_dev || access("/dev/shm", W_OK) != 0) return std::nullopt;
    return stdfs::path("/dev/shm");
}
#endif

#if !defined(_WIN32)  // a second file system at /dev/shm
TEST_F(FileSystemUtilsTest, MoveFileToAcrossFileSystemsCopiesAndDeletes) {
    auto other = OtherFileSystem(dir_.Path());
    if (!other) GTEST_SKIP() << "no second file system";
    const stdfs::path source = *other / ("vtkm-move-" + std::to_string(getpid()));
    vtkm_test::WriteFile(source, std::string(100000, 'q'));
    // An unusual mode, so finding it on the target shows that the copy carried the mode over
    // rather than using a default.
    chmod(source.c_str(), 0604);
    vtkm_test::WriteFile(dir_ / "to", "old");
    VFileSystem::MoveFileTo(source.wstring().c_str(), W("to").c_str());
    EXPECT_FALSE(stdfs::exists(source));
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "to"), std::string(100000, 'q'));
    struct stat st;
    ASSERT_EQ(stat((dir_ / "to").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}
#endif

#if !defined(_WIN32)  // a second file system at /dev/shm
TEST_F(FileSystemUtilsTest, AFailedCopyAcrossFileSystemsLeavesBothFilesAsTheyWere) {
    // The rename reports "another device", as across file systems, and the
    // copy's second write fails.
    vtkm_test::WriteFile(dir_ / "from", std::string(200000, 'n'));
    vtkm_test::WriteFile(dir_ / "to", "old");
    // Arm(kind, n, error) makes the n-th call of that kind fail with `error`: here the first
    // rename and the second write.
    platform::fault::Arm(platform::FaultKind::Rename, 1, EXDEV);
    platform::fault::Arm(platform::FaultKind::Write, 2, EIO);
    ExpectWrapped(Catch([&] { VFileSystem::MoveFileTo(W("from").c_str(), W("to").c_str()); }),
                  L"Failed to move file '%1' to '%2'.", {W("from"), W("to")}, 1117);
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "from"), std::string(200000, 'n'));
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "to"), "old");
    // Only "from" and "to" may be left; a half-made copy under any other name would make three
    // regular files.
    int entries = 0;
    for (auto& e : stdfs::directory_iterator(dir_.Path())) entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 2) << "the half-made copy was left behind";

    // The same path without a fault completes the move by copying.
    platform::fault::Arm(platform::FaultKind::Rename, 1, EXDEV);
    VFileSystem::MoveFileTo(W("from").c_str(), W("to").c_str());
    EXPECT_FALSE(stdfs::exists(dir_ / "from"));
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "to"), std::string(200000, 'n'));
}
#endif

TEST_F(FileSystemUtilsTest, AFailedSyncOfTheFileFailsTheMoveBeforeAnythingMoved) {
    vtkm_test::WriteFile(dir_ / "from", "x");
    // The first sync is of the file itself; its failure must stop the move before the rename, so
    // "to" never appears.
    platform::fault::Arm(platform::FaultKind::Sync, 1, EIO);
    ExpectWrapped(Catch([&] { VFileSystem::MoveFileTo(W("from").c_str(), W("to").c_str()); }),
                  L"Failed to move file '%1' to '%2'.", {W("from"), W("to")}, 1117);
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "from"), "x");
    EXPECT_FALSE(stdfs::exists(dir_ / "to"));
}

#if !defined(_WIN32)  // a directory fsync, which Windows does not have
TEST_F(FileSystemUtilsTest, AFailedSyncOfTheDirectoryIsReportedWithTheMoveDone) {
    // The data is in doubt: the new entry may not be on disk.
    vtkm_test::WriteFile(dir_ / "from", "x");
    // The second sync fails after the rename, so the move is reported as failed even though the
    // file was already moved.
    platform::fault::Arm(platform::FaultKind::Sync, 2, EIO);
    ExpectWrapped(Catch([&] { VFileSystem::MoveFileTo(W("from").c_str(), W("to").c_str()); }),
                  L"Failed to move file '%1' to '%2'.", {W("from"), W("to")}, 1117);
    EXPECT_FALSE(stdfs::exists(dir_ / "from"));
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "to"), "x");
}
#endif

#if !defined(_WIN32)  // POSIX descriptor and mode-bit detail
TEST_F(FileSystemUtilsTest, MoveFileToOfAFileThatCannotBeReadSucceeds) {
    // The sync of the moved file needs a descriptor; a file its owner may not
    // read is synced through a write-only one.
    vtkm_test::WriteFile(dir_ / "from", "secret");
    // Only the first open is refused with EACCES, as for a file its owner may not read; the move
    // must still finish.
    platform::fault::Arm(platform::FaultKind::Open, 1, EACCES);
    VFileSystem::MoveFileTo(W("from").c_str(), W("to").c_str());
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "to"), "secret");
    EXPECT_FALSE(stdfs::exists(dir_ / "from"));
}
#endif

#if !defined(_WIN32)  // another user and POSIX mode bits
TEST_F(FileSystemUtilsTest, MoveFileToOfAWriteOnlyFileAsItsOwnerSucceeds) {
    // Root reads any file; the owner of a mode-0200 file does not.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const stdfs::path sub = dir_ / "owned";
    // Every parent of the folder must let the other user through, or its moves would fail for a
    // reason unrelated to the file modes.
    if (!vtkm_test::ReachableByOthers(sub)) GTEST_SKIP() << "another user cannot reach this test folder";
    stdfs::create_directory(sub);
    vtkm_test::WriteFile(sub / "from", "write only");
    // Neither readable nor writable by its owner: synced with its file system.
    vtkm_test::WriteFile(sub / "sealed", "no access");
    // uid and gid 65534 become owner of the folder and both files, so the forked child is their
    // owner after it switches to that user.
    ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((sub / "from").c_str(), 65534, 65534), 0);
    // Mode 0200: the owner may write the file but not read it.
    ASSERT_EQ(::chmod((sub / "from").c_str(), 0200), 0);
    ASSERT_EQ(::chown((sub / "sealed").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((sub / "sealed").c_str(), 0), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The code shows how far the child got: 1 if it could not switch users, 2 if the first
        // move threw, 3 if the second move threw, and 0 if both moves succeeded.
        int code = 1;
        // setgid comes first, since after setuid gives up root the process may no longer change
        // its group.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            try {
                VFileSystem::MoveFileTo((sub / "from").wstring().c_str(), (sub / "to").wstring().c_str());
                code = 3;
                VFileSystem::MoveFileTo((sub / "sealed").wstring().c_str(), (sub / "moved").wstring().c_str());
                code = 0;
            } catch (...) {
                code = code == 3 ? 3 : 2;
            }
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: could not become another user; 2, 3: the move of the write-only, the inaccessible file failed";
    EXPECT_FALSE(stdfs::exists(sub / "from"));
    EXPECT_EQ(vtkm_test::ReadFile(sub / "to"), "write only");
    EXPECT_FALSE(stdfs::exists(sub / "sealed"));
    EXPECT_EQ(vtkm_test::ReadFile(sub / "moved"), "no access");
}
#endif

#if !defined(_WIN32)  // symbolic links
TEST_F(FileSystemUtilsTest, MoveFileToMovesASymbolicLinkItself) {
    stdfs::create_symlink(dir_ / "nowhere", dir_ / "from");
    VFileSystem::MoveFileTo(W("from").c_str(), W("to").c_str());
    EXPECT_TRUE(stdfs::is_symlink(dir_ / "to"));
    EXPECT_EQ(stdfs::read_symlink(dir_ / "to"), dir_ / "nowhere");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_ / "from")));
}
#endif

#if !defined(_WIN32)  // FIFOs
TEST_F(FileSystemUtilsTest, MoveFileToOfAFifoNeverWaitsOnIt) {
    // Opening a FIFO for its sync would wait for a writer.
    ASSERT_EQ(::mkfifo((dir_ / "from").c_str(), 0600), 0);
    // Runs in a child, so a move that blocks on the FIFO can be killed instead of hanging the
    // runner.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        try {
            VFileSystem::MoveFileTo(W("from").c_str(), W("to").c_str());
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    int status = 0;
    // Checks up to 200 times, 100 ms apart, so about 20 s in all, for the child to end.
    for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(100000);
    // Still running: the child is killed and waited for, so no zombie is left behind, and the test
    // fails.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the move waited on the FIFO";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st;
    // lstat looks at the entry itself, which must still be a FIFO after the move.
    ASSERT_EQ(::lstat((dir_ / "to").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(stdfs::exists(dir_ / "from"));
}
#endif

TEST_F(FileSystemUtilsTest, RemoveFile) {
    vtkm_test::WriteFile(dir_ / "f", "x");
    EXPECT_TRUE(VFileSystem::RemoveFile(W("f").c_str(), nullptr));
    EXPECT_FALSE(stdfs::exists(dir_ / "f"));

    // A missing file: false and one message (nothing is moved on this
    // platform, so no failed move is reported).
    VBase::Message sink;
    EXPECT_FALSE(VFileSystem::RemoveFile(W("f").c_str(), &sink));
    ASSERT_EQ(sink.GetPrependedCount(), 1u);
    ExpectWrapped(fs_test::Caught{true, false, sink.GetPrepended(0)}, L"Failed to delete file '%1'.", {W("f")}, 2);
    // Without a sink, the failure shows only as the false result.
    EXPECT_FALSE(VFileSystem::RemoveFile(W("f").c_str(), nullptr));

    // A directory is not a file.
    stdfs::create_directory(dir_ / "d");
    VBase::Message dirSink;
    // The directory is refused with inner code 5 and stays in place.
    EXPECT_FALSE(VFileSystem::RemoveFile(W("d").c_str(), &dirSink));
    ASSERT_EQ(dirSink.GetPrependedCount(), 1u);
    ExpectWrapped(fs_test::Caught{true, false, dirSink.GetPrepended(0)}, L"Failed to delete file '%1'.", {W("d")},
                  5);
    EXPECT_TRUE(stdfs::is_directory(dir_ / "d"));
}

TEST_F(FileSystemUtilsTest, RemoveFileFreesThePathWhileTheFileIsStillOpen) {
    vtkm_test::WriteFile(dir_ / "f", "old contents");
    auto reader = VFileSystem::CreateReadableFile(W("f").c_str());
    // The removal succeeds while `reader` still holds the file open.
    ASSERT_TRUE(VFileSystem::RemoveFile(W("f").c_str(), nullptr));
    EXPECT_FALSE(VFileSystem::Exists(W("f").c_str()));

    // A new file can take the path at once; the open file keeps the old one.
    {
        auto writer = VFileSystem::CreateWriteableFile(W("f").c_str(), VFileSystem::KeepOnDestroy);
        writer->Write("new", 3);
        writer->Close();
    }
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), "new");
    char buffer[12];
    // 12 bytes, exactly the length of "old contents", come from the removed file and not from the
    // new one.
    reader->Read(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "old contents");
    // A null path is never the same file.
    EXPECT_FALSE(reader->IsSameFile(nullptr));
}

#if !defined(_WIN32)  // TMPDIR is the POSIX variable (Windows reads TMP and TEMP)
TEST_F(FileSystemUtilsTest, TemporaryDirectory) {
    struct Case {
        const char* tmpdir;
        const wchar_t* expected;
    };
    // An unset or empty TMPDIR falls back to /tmp; the result always ends in exactly one slash,
    // which is added only when it is missing.
    const Case cases[] = {
        {nullptr, L"/tmp/"},
        {"", L"/tmp/"},
        {"/var/tmp", L"/var/tmp/"},
        {"/var/tmp/", L"/var/tmp/"},
    };
    for (const Case& c : cases) {
        ScopedEnv env("TMPDIR", c.tmpdir);
        EXPECT_EQ(VFileSystem::GetTemporaryDirectory().str(), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
    }
}
#endif

#if !defined(_WIN32)  // TMPDIR is the POSIX variable (Windows reads TMP and TEMP)
TEST_F(FileSystemUtilsTest, CreateTemporaryFile) {
    ScopedEnv env("TMPDIR", dir_.Path().c_str());
    // Two calls with the same prefix must give two different files.
    const std::wstring first = VFileSystem::CreateTemporaryFile(L"keymgmt").str();
    const std::wstring second = VFileSystem::CreateTemporaryFile(L"keymgmt").str();
    EXPECT_NE(first, second);
    for (const std::wstring& name : {first, second}) {
        const stdfs::path path(name);
        EXPECT_EQ(path.parent_path(), dir_.Path());
        // Only the first three characters of the prefix appear in the name: "keymgmt" gives names
        // that begin with "key".
        EXPECT_EQ(path.filename().string().substr(0, 3), "key");
        EXPECT_TRUE(stdfs::is_regular_file(path));
        EXPECT_EQ(stdfs::file_size(path), 0u);
    }
    // Short and empty prefixes work too.
    EXPECT_TRUE(stdfs::exists(VFileSystem::CreateTemporaryFile(L"k").str()));
    EXPECT_TRUE(stdfs::exists(VFileSystem::CreateTemporaryFile(L"").str()));
}
#endif

#if !defined(_WIN32)  // TMPDIR is the POSIX variable (Windows reads TMP and TEMP)
TEST_F(FileSystemUtilsTest, CreateTemporaryFileFailures) {
    {
        // A TMPDIR that does not exist makes the call throw the described form with code 2.
        ScopedEnv env("TMPDIR", (dir_ / "missing").c_str());
        ExpectDescribed(Catch([] { VFileSystem::CreateTemporaryFile(L"abcdef"); }),
                        L"VFileSystem::CreateTemporaryFile: ::GetTempFileNameW failed for 'abcdef'.", 2);
    }
    ScopedEnv env("TMPDIR", dir_.Path().c_str());
    stdfs::create_directory(dir_ / "a");
    // A prefix with a slash is refused with code 123, and the check that "a" stays empty shows
    // nothing was created inside it.
    ExpectDescribed(Catch([] { VFileSystem::CreateTemporaryFile(L"a/b"); }),
                    L"VFileSystem::CreateTemporaryFile: ::GetTempFileNameW failed for 'a/b'.", 123);
    EXPECT_TRUE(stdfs::is_empty(dir_ / "a"));
}
#endif

TEST_F(FileSystemUtilsTest, WorkingDirectory) {
    // Deeper than the 260 characters of the original interface.
    stdfs::path deep = dir_.Path();
    // The components take 11 to 12 characters plus a separator each, so 10 × 12 + 20 × 13 = 380
    // characters are added to the path, well beyond 260.
    for (int i = 0; i < 30; ++i) deep /= "directory-" + std::to_string(i);
    stdfs::create_directories(deep);
    VFileSystem::SetCurrentWorkingDirectory(deep.wstring().c_str());
    EXPECT_EQ(VFileSystem::GetCurrentWorkingDirectory().str(), deep.wstring());
#if !defined(_WIN32)  // MinGW's std::filesystem cannot read a working directory longer than MAX_PATH
    EXPECT_EQ(stdfs::current_path(), deep);
#endif
    // ".." is resolved against the deep directory that was just set.
    VFileSystem::SetCurrentWorkingDirectory(L"..");
    EXPECT_EQ(VFileSystem::GetCurrentWorkingDirectory().str(), deep.parent_path().wstring());
}

TEST_F(FileSystemUtilsTest, WorkingDirectoryFailures) {
    vtkm_test::WriteFile(dir_ / "file", "x");
    // The described text names the path as it was given, followed by a line feed and the system's
    // description.
    ExpectDescribed(Catch([&] { VFileSystem::SetCurrentWorkingDirectory(W("missing").c_str()); }),
                    L"VFileSystem::SetCurrentWorkingDirectory: ::SetCurrentDirectoryW failed for '" + W("missing") +
                        L"'.",
                    2);
    ExpectDescribed(Catch([&] { VFileSystem::SetCurrentWorkingDirectory(W("file").c_str()); }),
                    L"VFileSystem::SetCurrentWorkingDirectory: ::SetCurrentDirectoryW failed for '" + W("file") +
                        L"'.",
                    kNotAFolderCode);
}

#if !defined(_WIN32)  // Windows does not let the working directory of a process be removed
TEST_F(FileSystemUtilsTest, AWorkingDirectoryRemovedFromUnderTheProcess) {
    // The working directory was removed from under the process.
    stdfs::create_directory(dir_ / "doomed");
    stdfs::current_path(dir_ / "doomed");
    // On POSIX the current directory can be removed; the process still sits in it.
    stdfs::remove(dir_ / "doomed");
    ExpectDescribed(Catch([] { VFileSystem::GetCurrentWorkingDirectory(); }),
                    L"VFileSystem::GetCurrentWorkingDirectory: ::GetCurrentDirectoryW failed.", 2);
    // Messages about files still name them (as given) rather than fail anew.
    const fs_test::Caught disk = Catch([] { VFileSystem::GetDiskSpace(L"missing", nullptr, nullptr); });
    ASSERT_TRUE(disk.thrown);
    // The argument is the name as given, not made absolute.
    EXPECT_EQ(disk.message.GetArguments(), std::vector<std::wstring>{L"missing"});
}
#endif

TEST_F(FileSystemUtilsTest, DiskSpace) {
    std::uint64_t freeBytes = 77;
    std::uint64_t total = 77;
    // A null path gives 0 and sets both outputs to zero, overwriting the 77s.
    EXPECT_EQ(VFileSystem::GetDiskSpace(nullptr, &freeBytes, &total), 0u);
    EXPECT_EQ(freeBytes, 0u);
    EXPECT_EQ(total, 0u);

    const std::uint64_t size = VFileSystem::GetDiskSpace(dir_.Path().wstring().c_str(), &freeBytes, &total);
    EXPECT_GT(size, 0u);
    // The returned value is the total size of the file system.
    EXPECT_EQ(size, total);
    EXPECT_LE(freeBytes, total);
    const stdfs::space_info info = stdfs::space(dir_.Path());
    // The capacity reported by std::filesystem::space is the same figure.
    EXPECT_EQ(total, info.capacity);
    EXPECT_EQ(VFileSystem::GetDiskSpace(dir_.Path().wstring().c_str(), nullptr, nullptr), total);
}

TEST_F(FileSystemUtilsTest, DiskSpaceOfAMissingPathNamesItAbsolute) {
    stdfs::current_path(dir_.Path());
    std::uint64_t freeBytes = 77;
    std::uint64_t total = 77;
    // The relative "missing" is reported made absolute against the working directory, and under
    // its own id rather than kFileLayerId.
    ExpectWrapped(Catch([&] { VFileSystem::GetDiskSpace(L"missing", &freeBytes, &total); }),
                  L"Failed to get disk free space for path %1.", {(stdfs::current_path() / "missing").wstring()}, 2,
                  static_cast<std::int32_t>(0x8005FE26u));
    // Both outputs are set to zero even though the call failed.
    EXPECT_EQ(freeBytes, 0u);
    EXPECT_EQ(total, 0u);
}

}  // namespace
