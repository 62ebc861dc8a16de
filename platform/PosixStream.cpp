#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/Error.h"
#include "platform/FaultInjection.h"
#include "platform/PosixOpen.h"
#include "platform/StdioShim.h"
#include "platform/Stream.h"

namespace platform {
namespace {

using fault::Injected;

FileHandle OpenWithFlags(const char* path, int flags) { return OpenRegularFile(path, flags, 0666); }

}  // namespace

FileHandle OpenFile(const char* path, Access access, Creation creation) {
    int flags;
    switch (access) {
        case Access::Read: flags = O_RDONLY; break;
        case Access::Write: flags = O_WRONLY; break;
        case Access::ReadWrite: flags = O_RDWR; break;
        default: return FailOpen(EINVAL);
    }
    switch (creation) {
        case Creation::ExistingOnly: break;
        case Creation::CreateOrTruncate: flags |= O_CREAT | O_TRUNC; break;
        case Creation::CreateOrOpen: flags |= O_CREAT; break;
        default: return FailOpen(EINVAL);
    }
    FileHandle fd = OpenWithFlags(path, flags);
    // The counterpart of a sequential-scan open: a hint for read-ahead, whose
    // refusal changes nothing.
    if (fd != kInvalidFile) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

FileHandle OpenForWritingUnlessSame(const char* path, FileHandle keep, bool* sameAsKeep) {
    *sameAsKeep = false;
    // O_TRUNC would cut before anything could be checked: a copy of a file
    // onto itself would lose the file.
    UniqueFile file(OpenWithFlags(path, O_WRONLY | O_CREAT));
    if (!file.Valid()) return kInvalidFile;
    if (int err = Injected(FaultKind::Stat, file.Get())) return FailOpen(err);
    struct stat opened;
    struct stat kept;
    if (::fstat(file.Get(), &opened) != 0) return FailOpen(errno);
    if (::fstat(keep, &kept) != 0) return FailOpen(errno);
    if (S_ISREG(opened.st_mode) && S_ISREG(kept.st_mode) && opened.st_dev == kept.st_dev &&
        opened.st_ino == kept.st_ino) {
        *sameAsKeep = true;
        return FailOpen(EINVAL);
    }
    if (S_ISREG(opened.st_mode)) {
        if (int err = Injected(FaultKind::Truncate, file.Get())) return FailOpen(err);
        while (::ftruncate(file.Get(), 0) != 0) {
            if (errno != EINTR) return FailOpen(errno);
        }
    }
    return file.Release();
}

std::FILE* StreamOverDescriptor(FileHandle file, const char* mode) {
    if (int err = Injected(FaultKind::Open, file)) {
        Fail(err);
        return nullptr;
    }
    if (!mode) {
        Fail(EINVAL);
        return nullptr;
    }
    // glibc refuses a mode that the descriptor's access cannot serve (EINVAL)
    // and sets O_APPEND on the descriptor for an "a" mode.
    std::FILE* stream = ::fdopen(file, mode);
    if (!stream) Fail(errno);
    return stream;
}

bool CloseStream(std::FILE* stream) {
    if (!stream) return Fail(EBADF);
    if (int err = Injected(FaultKind::Close, stdio::FdOf(stream))) {
        ::fclose(stream);
        return Fail(err);
    }
    // fclose releases the stream and its descriptor whatever it reports;
    // calling it again would be a use after free.
    if (::fclose(stream) != 0) return Fail(errno);
    return true;
}

bool IsOpenDescriptor(FileHandle file) {
    if (file < 0) return Fail(EBADF);
    if (::fcntl(file, F_GETFD) == -1) return Fail(errno);
    return true;
}

bool SyncDescriptor(FileHandle file) {
    if (int err = Injected(FaultKind::Sync, file)) return Fail(err);
    if (::fsync(file) == 0) return true;
    int err = errno;
    // EINVAL and EROFS: the file is of a kind that cannot be synchronised (a
    // pipe, socket or terminal), so there is nothing on a disk to force.
    if (err == EINVAL || err == EROFS) return true;
    return Fail(err);
}

bool SameRegularFile(FileHandle a, FileHandle b, bool* same) {
    *same = false;
    if (int err = Injected(FaultKind::Stat, a)) return Fail(err);
    struct stat sa;
    struct stat sb;
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return Fail(errno);
    *same = S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return true;
}

bool IsAppending(FileHandle file, bool* appending) {
    *appending = false;
    int flags = ::fcntl(file, F_GETFL);
    if (flags == -1) return Fail(errno);
    *appending = (flags & O_APPEND) != 0;
    return true;
}

}  // namespace platform
