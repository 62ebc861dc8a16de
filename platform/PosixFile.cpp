#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/Error.h"
#include "platform/FaultInjection.h"
#include "platform/PosixOpen.h"
#include "platform/File.h"

namespace platform {
namespace {

using fault::Injected;

// Linux moves at most this much per read or write call; asking for more only
// adds a short transfer.
constexpr std::size_t kMaxTransfer = 0x7ffff000;

// `*failure` (when not null) receives the errno of a failed open.
FileHandle RobustOpen(const char* path, int flags, mode_t mode, int* failure = nullptr) {
    int err = Injected(FaultKind::Open, path);
    if (err == 0 && !path) err = EINVAL;
    while (err == 0) {
        int fd = ::open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EINTR) err = errno;
    }
    if (failure) *failure = err;
    return FailOpen(err);
}

// Refuses a directory opened where a file is expected (Windows refuses to open
// a directory as a file with "access denied").
FileHandle RefuseDirectory(FileHandle fd) {
    if (fd == kInvalidFile) return fd;
    UniqueFile file(fd);
    struct stat st;
    if (::fstat(file.Get(), &st) != 0) return FailOpen(errno);
    if (S_ISDIR(st.st_mode)) return FailOpen(EISDIR);
    return file.Release();
}

}  // namespace

FileHandle OpenKeepingAccessTime(const char* path, int flags, int* failure) {
    int err = 0;
    FileHandle fd = RobustOpen(path, flags | O_NOATIME, 0, &err);
    if (fd == kInvalidFile && err == EPERM) fd = RobustOpen(path, flags, 0, &err);
    if (fd == kInvalidFile && failure) *failure = err;
    return fd;
}

FileHandle OpenRegularFile(const char* path, int flags, unsigned mode) {
    return RefuseDirectory(RobustOpen(path, flags, static_cast<mode_t>(mode)));
}

FileHandle OpenForReading(const char* path) { return RefuseDirectory(RobustOpen(path, O_RDONLY, 0)); }

FileHandle OpenForWriting(const char* path) {
    // O_WRONLY already fails with EISDIR on a directory.
    return RobustOpen(path, O_WRONLY | O_CREAT, 0666);
}

FileHandle OpenForOutput(const char* path, std::uint32_t permissions, bool* refused) {
    *refused = false;
    // O_NOFOLLOW refuses a final symbolic link (ELOOP); O_NONBLOCK keeps a
    // FIFO from waiting for a reader (ENXIO when it has none), and the fstat
    // below refuses it when it has one.
    int failure = 0;
    FileHandle fd = RobustOpen(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK,
                               static_cast<mode_t>(permissions & 07777), &failure);
    if (fd == kInvalidFile) {
        *refused = failure == ELOOP || failure == ENXIO || failure == EISDIR;
        return kInvalidFile;
    }
    UniqueFile file(fd);
    struct stat st;
    if (::fstat(file.Get(), &st) != 0) return FailOpen(errno);
    if (!S_ISREG(st.st_mode)) {
        *refused = true;
        return FailOpen(EINVAL);
    }
    const int flags = ::fcntl(file.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return FailOpen(errno);
    return file.Release();
}

FileHandle CreateExclusive(const char* path, std::uint32_t permissions) {
    // O_EXCL with O_CREAT never follows a final symbolic link, dangling or not.
    return RobustOpen(path, O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(permissions & 07777));
}

FileHandle OpenExistingForUpdate(const char* path) { return RobustOpen(path, O_RDWR, 0); }

namespace {

// O_NONBLOCK: opening a FIFO without a writer, or some devices, would wait.
// It changes nothing for a regular file, which is all this lets through.
FileHandle RequireRegular(UniqueFile file) {
    struct stat st;
    int err = ::fstat(file.Get(), &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP;
    if (err == 0) return file.Release();
    return FailOpen(err);
}

FileHandle OpenRegular(const char* path, int flags) {
    UniqueFile file(RobustOpen(path, flags | O_NONBLOCK, 0));
    if (!file.Valid()) return kInvalidFile;
    return RequireRegular(std::move(file));
}

}  // namespace

FileHandle OpenRegularForReading(const char* path) { return OpenRegular(path, O_RDONLY); }

FileHandle OpenRegularForUpdate(const char* path) {
    UniqueFile file(OpenKeepingAccessTime(path, O_RDWR | O_NONBLOCK, nullptr));
    if (!file.Valid()) return kInvalidFile;
    return RequireRegular(std::move(file));
}

namespace {

// The loop of ReadFully and WriteFully: `transfer(offset, count)` is one read
// or write call. It stops at a call that moves nothing: the end of the file
// for a read; for a write, a regular file that takes nothing without an
// error, which will not take more on a retry (the caller reports the
// shortfall).
template <class Transfer>
bool TransferFully(FaultKind fault, FileHandle file, std::size_t size, std::size_t* done, Transfer transfer) {
    *done = 0;
    while (*done < size) {
        if (int err = Injected(fault, file)) return Fail(err);
        const ssize_t n = transfer(*done, std::min(size - *done, kMaxTransfer));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(errno);
        }
        if (n == 0) break;
        *done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool ReadFully(FileHandle file, void* data, std::size_t size, std::size_t* done) {
    auto* p = static_cast<unsigned char*>(data);
    return TransferFully(FaultKind::Read, file, size, done,
                         [&](std::size_t offset, std::size_t count) { return ::read(file, p + offset, count); });
}

bool WriteFully(FileHandle file, const void* data, std::size_t size, std::size_t* done) {
    const auto* p = static_cast<const unsigned char*>(data);
    return TransferFully(FaultKind::Write, file, size, done,
                         [&](std::size_t offset, std::size_t count) { return ::write(file, p + offset, count); });
}

bool Seek(FileHandle file, std::int64_t offset, SeekFrom from, std::int64_t* result) {
    if (int err = Injected(FaultKind::Seek, file)) return Fail(err);
    int whence = from == SeekFrom::Begin ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
    off_t pos = ::lseek(file, static_cast<off_t>(offset), whence);
    if (pos < 0) return Fail(errno);
    if (result) *result = static_cast<std::int64_t>(pos);
    return true;
}

bool GetFileSize(FileHandle file, std::int64_t* size) {
    if (int err = Injected(FaultKind::Stat, file)) return Fail(err);
    struct stat st;
    if (::fstat(file, &st) != 0) return Fail(errno);
    *size = static_cast<std::int64_t>(st.st_size);
    return true;
}

bool SyncFile(FileHandle file) {
    if (int err = Injected(FaultKind::Sync, file)) return Fail(err);
    // Deliberately not retried on any error: after a failed fsync the kernel
    // may have marked the dirty pages clean, so a second fsync can "succeed"
    // without the data being on disk.
    if (::fsync(file) != 0) return Fail(errno);
    return true;
}

bool TruncateFile(FileHandle file, std::int64_t length) {
    if (int err = Injected(FaultKind::Truncate, file)) return Fail(err);
    if (length < 0) return Fail(EINVAL);
    // A file that already has the size is left alone: on ext4 a truncate to 0
    // marks the file for write-back at close (the replace-by-truncate
    // heuristic), which turns a fresh output's close into a full flush.
    struct stat st {};
    if (::fstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(length)) return true;
    for (;;) {
        if (::ftruncate(file, static_cast<off_t>(length)) == 0) return true;
        if (errno != EINTR) return Fail(errno);
    }
}

bool CloseFile(FileHandle file) {
    if (int err = Injected(FaultKind::Close, file)) {
        // The descriptor is released as a real failing close would release it.
        ::close(file);
        return Fail(err);
    }
    // Linux releases the descriptor even when close reports EINTR; retrying
    // could close a descriptor that another thread has just been given.
    if (::close(file) != 0 && errno != EINTR) return Fail(errno);
    return true;
}

namespace {

bool SetOfdLock(FileHandle file, short type, bool wait) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // to the end of the file, however it grows
    fl.l_pid = 0;  // required for OFD locks
    int err = Injected(FaultKind::Lock, file);
    while (err == 0) {
        if (::fcntl(file, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) err = errno;
    }
    // Contention reads EACCES on some systems and EAGAIN on others.
    if (!wait && err == EACCES) err = EAGAIN;
    return Fail(err);
}

}  // namespace

bool LockFile(FileHandle file, LockType type, bool wait) {
    return SetOfdLock(file, type == LockType::Exclusive ? F_WRLCK : F_RDLCK, wait);
}

bool UnlockFile(FileHandle file) { return SetOfdLock(file, F_UNLCK, false); }

namespace {

void FillIdentity(const struct stat& st, FileIdentity* identity) {
    identity->device = static_cast<std::uint64_t>(st.st_dev);
    identity->inode = static_cast<std::uint64_t>(st.st_ino);
    identity->linkCount = static_cast<std::uint64_t>(st.st_nlink);
}

}  // namespace

bool GetFileIdentity(FileHandle file, FileIdentity* identity) {
    if (int err = Injected(FaultKind::Stat, file)) return Fail(err);
    struct stat st;
    if (::fstat(file, &st) != 0) return Fail(errno);
    FillIdentity(st, identity);
    return true;
}

bool GetFileAccess(FileHandle file, FileAccess* access) {
    if (int err = Injected(FaultKind::Stat, file)) return Fail(err);
    struct stat st;
    if (::fstat(file, &st) != 0) return Fail(errno);
    access->owner = static_cast<std::uint32_t>(st.st_uid);
    access->group = static_cast<std::uint32_t>(st.st_gid);
    access->permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    return true;
}

bool SetFileAccess(FileHandle file, const FileAccess& access) {
    const auto permissions = static_cast<mode_t>(access.permissions & 0777);
    // What the file has already is not set again: each change dirties the
    // inode, which the file's fsync then writes. Unknown, everything is set.
    struct stat st;
    const bool known = ::fstat(file, &st) == 0;
    const bool sameOwner = known && st.st_uid == static_cast<uid_t>(access.owner) &&
                           st.st_gid == static_cast<gid_t>(access.group);
    // Owner first: a change of owner may clear permission bits.
    if (!sameOwner && ::fchown(file, static_cast<uid_t>(access.owner), static_cast<gid_t>(access.group)) != 0) {
        if (errno != EPERM) return Fail(errno);
        if (::fchown(file, static_cast<uid_t>(-1), static_cast<gid_t>(access.group)) != 0 && errno != EPERM) {
            return Fail(errno);
        }
    }
    if (sameOwner && (st.st_mode & 07777) == permissions) return true;
    if (::fchmod(file, permissions) != 0) return Fail(errno);
    return true;
}

void UniqueFile::Reset(FileHandle file) noexcept {
    if (file_ != kInvalidFile) {
        const std::uint32_t kept = GetLastError();
        ::close(file_);
        SetLastError(kept);
    }
    file_ = file;
}

bool GetPathIdentity(const char* path, FileIdentity* identity) {
    if (int err = Injected(FaultKind::Stat, path)) return Fail(err);
    if (!path) return Fail(EINVAL);
    struct stat st;
    if (::stat(path, &st) != 0) return Fail(errno);
    FillIdentity(st, identity);
    return true;
}

}  // namespace platform
