// The POSIX open-file layer: opening, transfers, positions, locks and
// identity on real files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Paths.h"

namespace {

namespace stdfs = std::filesystem;

// Closes a descriptor at the end of a scope.
struct Fd {
    // Takes ownership of h; the destructor closes it unless it is kInvalidFile. Copies are deleted
    // so one descriptor is never closed twice.
    explicit Fd(platform::FileHandle h) : h(h) {}
    ~Fd() {
        if (h != platform::kInvalidFile) platform::CloseFile(h);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    platform::FileHandle h;
};

class PosixFileTest : public ::testing::Test {
protected:
    // Joins a name to this test's temporary directory.
    std::string P(const char* name) const { return (dir_ / name).string(); }
    vtkm_test::TempDir dir_;
};

// Each opener must return kInvalidFile and set the mapped code for the cause: 2 for a missing file
// or parent, 5 for a directory, 3 for a path through a regular file, and 206 for a 5000-character
// name. A null path gives kErrorInvalidParameter. Clearing the last error before each case shows
// that the code came from that call.
TEST_F(PosixFileTest, OpeningFailures) {
    vtkm_test::WriteFile(dir_ / "file", "x");
    stdfs::create_directory(dir_ / "dir");
    struct Case {
        platform::FileHandle (*open)(const char*);
        std::string path;
        std::uint32_t code;
    };
    const Case cases[] = {
        {platform::OpenForReading, P("missing"), 2},   {platform::OpenForReading, P("dir"), 5},
        {platform::OpenForReading, P("file/x"), 3},    {platform::OpenForWriting, P("dir"), 5},
        {platform::OpenForWriting, P("none/x"), 2},    {platform::OpenExistingForUpdate, P("missing"), 2},
        {platform::OpenExistingForUpdate, P("dir"), 5},
        {platform::OpenForReading, std::string(5000, 'n'), 206},
    };
    for (const Case& c : cases) {
        platform::SetLastError(0);
        // The path is cut to 80 characters so the 5000-character case does not flood the failure
        // message.
        EXPECT_EQ(c.open(c.path.c_str()), platform::kInvalidFile) << c.path.substr(0, 80);
        EXPECT_EQ(platform::GetLastError(), c.code) << c.path.substr(0, 80);
    }
    EXPECT_EQ(platform::OpenForReading(nullptr), platform::kInvalidFile);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
}

// Both regular-only openers must refuse a missing file, a directory, a FIFO and the character
// device /dev/null. The FIFO is made with no writer, so an opener that tried a plain read open on
// it would hang instead of failing. Both must still open a regular file, with close-on-exec set.
TEST_F(PosixFileTest, RegularOpensRefuseEveryOtherKindAtOnce) {
    vtkm_test::WriteFile(dir_ / "file", "x");
    stdfs::create_directory(dir_ / "dir");
    // Opening a FIFO without a writer, for reading, would wait for one.
    ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
    for (auto open : {platform::OpenRegularForReading, platform::OpenRegularForUpdate}) {
        const struct {
            std::string path;
            std::uint32_t code;
        } cases[] = {
            {P("missing"), platform::kErrorFileNotFound}, {P("dir"), platform::kErrorAccessDenied},
            {P("fifo"), platform::kErrorNotSupported},    {"/dev/null", platform::kErrorNotSupported},
        };
        for (const auto& c : cases) {
            platform::SetLastError(0);
            EXPECT_EQ(open(c.path.c_str()), platform::kInvalidFile) << c.path;
            EXPECT_EQ(platform::GetLastError(), c.code) << c.path;
        }
        platform::UniqueFile file(open(P("file").c_str()));
        ASSERT_TRUE(file.Valid());
        EXPECT_TRUE(fcntl(file.Get(), F_GETFD) & FD_CLOEXEC);
    }
}

// GetFileAccess reports all twelve mode bits, including the special ones in 07654. SetFileAccess
// applies only the permission bits, so the target ends with 0654. Under root, owner and group are
// set to another id to show they are applied too. Otherwise they stay this process's own ids,
// which the target already has.
TEST_F(PosixFileTest, FileAccessIsHandedOnWithoutSpecialBits) {
    vtkm_test::WriteFile(dir_ / "from", "x");
    vtkm_test::WriteFile(dir_ / "to", "y");
    ASSERT_EQ(::chmod(P("from").c_str(), 07654), 0);
    platform::UniqueFile from(platform::OpenRegularForReading(P("from").c_str()));
    platform::UniqueFile to(platform::OpenRegularForUpdate(P("to").c_str()));
    platform::FileAccess access;
    ASSERT_TRUE(platform::GetFileAccess(from.Get(), &access));
    EXPECT_EQ(access.permissions, 07654u);
    if (::geteuid() == 0) {
        access.owner = 65534;
        access.group = 65534;
    }
    ASSERT_TRUE(platform::SetFileAccess(to.Get(), access));
    struct stat st;
    ASSERT_EQ(::stat(P("to").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0654u);
    EXPECT_EQ(st.st_uid, access.owner);
    EXPECT_EQ(st.st_gid, access.group);

    // Owner, group and permission bits the file has already are left as they
    // are; special bits it has are still taken away.
    ASSERT_EQ(::chmod(P("to").c_str(), 04654), 0);
    ASSERT_TRUE(platform::SetFileAccess(to.Get(), access));
    ASSERT_EQ(::stat(P("to").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0654u);
    EXPECT_EQ(st.st_uid, access.owner);
}

// Every open mode sets FD_CLOEXEC. Opening for writing keeps the ten bytes rather than truncating
// them, shown by the size and by the contents read back.
TEST_F(PosixFileTest, DescriptorsAreCloseOnExecAndWritingNeverTruncates) {
    vtkm_test::WriteFile(dir_ / "f", "0123456789");
    Fd w(platform::OpenForWriting(P("f").c_str()));
    ASSERT_NE(w.h, platform::kInvalidFile);
    EXPECT_TRUE(fcntl(w.h, F_GETFD) & FD_CLOEXEC);
    std::int64_t size = 0;
    ASSERT_TRUE(platform::GetFileSize(w.h, &size));
    EXPECT_EQ(size, 10);
    Fd r(platform::OpenForReading(P("f").c_str()));
    EXPECT_TRUE(fcntl(r.h, F_GETFD) & FD_CLOEXEC);
    Fd u(platform::OpenExistingForUpdate(P("f").c_str()));
    EXPECT_TRUE(fcntl(u.h, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), "0123456789");
}

TEST_F(PosixFileTest, CreateExclusive) {
    // With the umask cleared, the 0640 given to CreateExclusive reaches the file unchanged.
    const mode_t old = umask(0);
    {
        Fd f(platform::CreateExclusive(P("new").c_str(), 0640));
        ASSERT_NE(f.h, platform::kInvalidFile);
        EXPECT_TRUE(fcntl(f.h, F_GETFD) & FD_CLOEXEC);
        std::size_t done = 0;
        ASSERT_TRUE(platform::WriteFully(f.h, "abc", 3, &done));
        // Opened for reading too.
        ASSERT_TRUE(platform::Seek(f.h, 0, platform::SeekFrom::Begin, nullptr));
        char back[3];
        ASSERT_TRUE(platform::ReadFully(f.h, back, 3, &done));
        EXPECT_EQ(std::string(back, 3), "abc");
    }
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(P("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Anything at the path refuses: a file, a directory, a dangling link
    // (whose target must not be created).
    stdfs::create_directory(dir_ / "dir");
    stdfs::create_symlink(dir_ / "target", dir_ / "dangling");
    // A file, a directory and a dangling link all give kErrorFileExists. The link is not followed:
    // its target must not appear, and "new" keeps its "abc".
    for (const char* name : {"new", "dir", "dangling"}) {
        EXPECT_EQ(platform::CreateExclusive(P(name).c_str(), 0600), platform::kInvalidFile) << name;
        EXPECT_EQ(platform::GetLastError(), platform::kErrorFileExists) << name;
    }
    EXPECT_FALSE(stdfs::exists(dir_ / "target"));
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "new"), "abc");
}

// After ten bytes are written the position is 10, so seeking back 4 gives 6. A 16-byte read then
// returns only the remaining 4, and a second read at the end succeeds with 0.
TEST_F(PosixFileTest, TransfersPositionsAndCuts) {
    Fd f(platform::CreateExclusive(P("f").c_str(), 0600));
    std::size_t done = 0;
    ASSERT_TRUE(platform::WriteFully(f.h, "0123456789", 10, &done));
    EXPECT_EQ(done, 10u);
    std::int64_t pos = -1;
    ASSERT_TRUE(platform::Seek(f.h, -4, platform::SeekFrom::Current, &pos));
    EXPECT_EQ(pos, 6);
    char buffer[16];
    ASSERT_TRUE(platform::ReadFully(f.h, buffer, sizeof buffer, &done));
    EXPECT_EQ(done, 4u) << "the end of the file ends a read without an error";
    ASSERT_TRUE(platform::ReadFully(f.h, buffer, sizeof buffer, &done));
    EXPECT_EQ(done, 0u);

    // From the end of a 10-byte file, -11 would land at -1 and is refused. A position of
    // 5000000000, past 4 GiB and past the end, is accepted, so offsets are 64-bit.
    EXPECT_FALSE(platform::Seek(f.h, -11, platform::SeekFrom::End, &pos));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
    ASSERT_TRUE(platform::Seek(f.h, 5000000000LL, platform::SeekFrom::Begin, &pos));
    EXPECT_EQ(pos, 5000000000LL);

    // Truncating to 3 shrinks the file to 3 bytes; a negative length is refused as an invalid
    // parameter.
    ASSERT_TRUE(platform::TruncateFile(f.h, 3));
    std::int64_t size = 0;
    ASSERT_TRUE(platform::GetFileSize(f.h, &size));
    EXPECT_EQ(size, 3);
    EXPECT_FALSE(platform::TruncateFile(f.h, -1));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
    ASSERT_TRUE(platform::SyncFile(f.h));
}

// /dev/full fails every write with ENOSPC, which must map to kErrorDiskFull. done starts at 7 to
// show that a failed write reports 0 bytes written.
TEST_F(PosixFileTest, WritingToAFullFileSystemFails) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    Fd f(platform::OpenForWriting("/dev/full"));
    ASSERT_NE(f.h, platform::kInvalidFile);
    std::size_t done = 7;
    EXPECT_FALSE(platform::WriteFully(f.h, "abc", 3, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorDiskFull);
}

// Every operation refuses kInvalidFile instead of acting on some other descriptor; the first and
// last report kErrorInvalidHandle.
TEST_F(PosixFileTest, OperationsOnAnInvalidDescriptor) {
    std::size_t done = 0;
    char b[1];
    std::int64_t v = 0;
    platform::FileIdentity id;
    EXPECT_FALSE(platform::ReadFully(platform::kInvalidFile, b, 1, &done));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
    EXPECT_FALSE(platform::WriteFully(platform::kInvalidFile, b, 1, &done));
    EXPECT_FALSE(platform::Seek(platform::kInvalidFile, 0, platform::SeekFrom::End, &v));
    EXPECT_FALSE(platform::GetFileSize(platform::kInvalidFile, &v));
    EXPECT_FALSE(platform::SyncFile(platform::kInvalidFile));
    EXPECT_FALSE(platform::TruncateFile(platform::kInvalidFile, 0));
    EXPECT_FALSE(platform::LockFile(platform::kInvalidFile, platform::LockType::Shared, /*wait=*/false));
    EXPECT_FALSE(platform::GetFileIdentity(platform::kInvalidFile, &id));
    EXPECT_FALSE(platform::CloseFile(platform::kInvalidFile));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
}

// Locks belong to the open file, not the process. a may switch between exclusive and shared
// freely, while b, a second open of the same file, is refused with kErrorLockViolation. Closing a
// third descriptor c must leave a's lock in place, which fcntl record locks would drop for the
// whole process.
TEST_F(PosixFileTest, LocksBelongToTheOpenFile) {
    vtkm_test::WriteFile(dir_ / "f", "x");
    Fd a(platform::OpenExistingForUpdate(P("f").c_str()));
    Fd b(platform::OpenExistingForUpdate(P("f").c_str()));
    ASSERT_TRUE(platform::LockFile(a.h, platform::LockType::Exclusive, /*wait=*/false));
    // Relocking through the same open file converts, it does not conflict.
    EXPECT_TRUE(platform::LockFile(a.h, platform::LockType::Shared, /*wait=*/false));
    EXPECT_TRUE(platform::LockFile(a.h, platform::LockType::Exclusive, /*wait=*/false));
    EXPECT_FALSE(platform::LockFile(b.h, platform::LockType::Shared, /*wait=*/false));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorLockViolation);
    {
        // Another descriptor of the same file closes: a's lock stays.
        Fd c(platform::OpenForReading(P("f").c_str()));
    }
    EXPECT_FALSE(platform::LockFile(b.h, platform::LockType::Exclusive, /*wait=*/false));
    ASSERT_TRUE(platform::UnlockFile(a.h));
    EXPECT_TRUE(platform::LockFile(b.h, platform::LockType::Exclusive, /*wait=*/false));

    // The child's own open conflicts with the parent's lock.
    pid_t pid = fork();
    // The child makes its own open of the file, which must be refused a shared lock while b holds
    // an exclusive one. It exits 0 only when refused with kErrorLockViolation. _exit keeps the
    // child from running the test framework's exit steps.
    if (pid == 0) {
        platform::FileHandle h = platform::OpenForReading(P("f").c_str());
        bool got = platform::LockFile(h, platform::LockType::Shared, /*wait=*/false);
        _exit(!got && platform::GetLastError() == platform::kErrorLockViolation ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A lock needs the matching access: shared to read, exclusive to write.
    Fd r(platform::OpenForReading(P("f").c_str()));
    // r is read-only and w write-only. Once b unlocks, no lock stands in the way, so
    // kErrorInvalidHandle comes from the access mode alone.
    Fd w(platform::OpenForWriting(P("f").c_str()));
    ASSERT_TRUE(platform::UnlockFile(b.h));
    EXPECT_FALSE(platform::LockFile(r.h, platform::LockType::Exclusive, /*wait=*/false));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
    EXPECT_FALSE(platform::LockFile(w.h, platform::LockType::Shared, /*wait=*/false));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
}

// The library's reads of its own files (the store under a save's lock, the
// listing of its directory) are no accesses by a user: they leave access
// times as they were, for the owner as for anyone who may not ask for that.
TEST_F(PosixFileTest, TheLibrarysOwnReadsLeaveAccessTimesAsTheyWere) {
    const stdfs::path sub = dir_ / "own";
    stdfs::create_directory(sub);
    vtkm_test::WriteFile(sub / "store", "store bytes");
    // An access time before the change time: a read updates it under every
    // mount option but noatime.
    const auto age = [](const stdfs::path& path) {
        // Sets the access time to a fixed early second and leaves the modification time alone
        // through UTIME_OMIT.
        const struct timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
        return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
    };
    const auto accessed = [](const stdfs::path& path) {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0 ? st.st_atim.tv_sec : -1;
    };
    const auto readThrough = [](platform::FileHandle h) {
        Fd file(h);
        char bytes[16];
        std::size_t done = 0;
        return file.h != platform::kInvalidFile && platform::ReadFully(file.h, bytes, sizeof bytes, &done) && done > 0;
    };
    ASSERT_TRUE(age(sub / "store"));
    // OpenRegularForReading is a user's read and should move the access time. If it stays at the
    // set value, the file system keeps no access times and nothing here can be checked.
    ASSERT_TRUE(readThrough(platform::OpenRegularForReading((sub / "store").c_str())));
    if (accessed(sub / "store") == 1000000000) GTEST_SKIP() << "this file system keeps no access times";

    // Each case is run as this process and, when it is root, as another user
    // who may read the file and list the directory but does not own them.
    const auto ownReadsKeepTimes = [&] {
        std::vector<std::string> names;
        return readThrough(platform::OpenRegularForUpdate((sub / "store").c_str())) &&
               platform::ListDirectory(sub.c_str(), "*", &names) && names == std::vector<std::string>{"store"};
    };
    // Both are aged again to undo the probe read above.
    ASSERT_TRUE(age(sub / "store"));
    ASSERT_TRUE(age(sub));
    EXPECT_TRUE(ownReadsKeepTimes());
    EXPECT_EQ(accessed(sub / "store"), 1000000000);
    EXPECT_EQ(accessed(sub), 1000000000);

    // The pass as another user needs root to switch ids and a directory that others can reach;
    // without them the test ends after the owner's pass.
    if (::geteuid() != 0) return;
    if (!vtkm_test::ReachableByOthers(sub)) return;
    // Made readable and writable by all so the other user can open it for update.
    ASSERT_EQ(::chmod((sub / "store").c_str(), 0666), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 1;
        // The group is dropped before the user, since after setuid the process could no longer
        // change its group.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) code = ownReadsKeepTimes() ? 0 : 2;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: could not become another user; 2: the open or the listing failed";
}

// Identities from a handle and from a path must match. linkCount follows the names: 1, then 2 with
// a hard link, then 0 once both are removed while the handle stays open. A new file at the same
// path is a different file, so SameFileAs compares more than the path.
TEST_F(PosixFileTest, Identity) {
    vtkm_test::WriteFile(dir_ / "f", "x");
    Fd a(platform::OpenForReading(P("f").c_str()));
    platform::FileIdentity byHandle, byPath;
    ASSERT_TRUE(platform::GetFileIdentity(a.h, &byHandle));
    ASSERT_TRUE(platform::GetPathIdentity(P("f").c_str(), &byPath));
    EXPECT_TRUE(byHandle.SameFileAs(byPath));
    EXPECT_EQ(byHandle.linkCount, 1u);

    stdfs::create_hard_link(dir_ / "f", dir_ / "g");
    ASSERT_TRUE(platform::GetFileIdentity(a.h, &byHandle));
    EXPECT_EQ(byHandle.linkCount, 2u);
    stdfs::remove(dir_ / "f");
    stdfs::remove(dir_ / "g");
    ASSERT_TRUE(platform::GetFileIdentity(a.h, &byHandle));
    EXPECT_EQ(byHandle.linkCount, 0u) << "every name is gone";
    EXPECT_FALSE(platform::GetPathIdentity(P("f").c_str(), &byPath));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);

    vtkm_test::WriteFile(dir_ / "f", "x");
    ASSERT_TRUE(platform::GetPathIdentity(P("f").c_str(), &byPath));
    EXPECT_FALSE(byHandle.SameFileAs(byPath));
}

}  // namespace
