#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/Error.h"
#include "platform/FaultInjection.h"
#include "platform/PosixOpen.h"
#include "platform/Stream.h"

namespace platform {
namespace {

using fault::Injected;

FileHandle OpenWithFlags(const char* path, int flags) { return OpenRegularFile(path, flags, 0666); }

// The descriptor under a stream, for fault injection's observer.
int FdOf(std::FILE* stream) { return stream ? ::fileno(stream) : -1; }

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

bool MakeUnbuffered(std::FILE* stream) {
    if (!stream) return Fail(EBADF);
    if (::setvbuf(stream, nullptr, _IONBF, 0) != 0) return Fail(errno != 0 ? errno : EINVAL);
    return true;
}

bool CloseStream(std::FILE* stream) {
    if (!stream) return Fail(EBADF);
    if (int err = Injected(FaultKind::Close, FdOf(stream))) {
        ::fclose(stream);
        return Fail(err);
    }
    // fclose releases the stream and its descriptor whatever it reports;
    // calling it again would be a use after free.
    if (::fclose(stream) != 0) return Fail(errno);
    return true;
}

FileHandle DescriptorOfStream(std::FILE* stream) {
    if (!stream) return FailOpen(EBADF);
    int fd = ::fileno(stream);
    if (fd < 0) return FailOpen(errno);
    return fd;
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

bool ReadStream(std::FILE* stream, void* data, std::size_t size, std::size_t* done) {
    *done = 0;
    if (!stream) return Fail(EBADF);
    if (int err = Injected(FaultKind::Read, FdOf(stream))) return Fail(err);
    auto* p = static_cast<unsigned char*>(data);
    ::clearerr(stream);
    while (*done < size) {
        std::size_t n = ::fread(p + *done, 1, size - *done, stream);
        *done += n;
        if (*done == size) break;
        if (!::ferror(stream)) break;  // end of file
        int err = errno;
        // A signal cut the transfer short; the stream lost nothing.
        if (err == EINTR) {
            ::clearerr(stream);
            continue;
        }
        return Fail(err);
    }
    return true;
}

bool ReadStreamLine(std::FILE* stream, char* data, std::size_t size, std::size_t* length) {
    *length = 0;
    if (!stream) return Fail(EBADF);
    if (int err = Injected(FaultKind::Read, FdOf(stream))) return Fail(err);
    if (size == 0) return true;
    // fgets itself cannot say how many bytes it stored when a NUL byte came
    // from the stream; reading byte by byte under the stream's lock can.
    ::flockfile(stream);
    ::clearerr_unlocked(stream);
    std::size_t n = 0;
    int err = 0;
    while (n + 1 < size) {
        int c = ::getc_unlocked(stream);
        if (c == EOF) {
            if (!::ferror_unlocked(stream)) break;
            err = errno;
            if (err == EINTR) {
                ::clearerr_unlocked(stream);
                err = 0;
                continue;
            }
            break;
        }
        data[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    data[n] = '\0';
    ::funlockfile(stream);
    *length = n;
    if (err != 0) return Fail(err);
    return true;
}

bool WriteStream(std::FILE* stream, const void* data, std::size_t size) {
    if (!stream) return Fail(EBADF);
    if (int err = Injected(FaultKind::Write, FdOf(stream))) return Fail(err);
    ::clearerr(stream);
    errno = 0;
    if (::fwrite(data, size, 1, stream) == 1) return true;
    // A stream that takes nothing without an error is out of room.
    return Fail(errno != 0 ? errno : ENOSPC);
}

bool DrainStream(std::FILE* stream) {
    if (!stream) return Fail(EBADF);
    if (int err = Injected(FaultKind::Write, FdOf(stream))) return Fail(err);
    if (::fflush(stream) != 0) return Fail(errno);
    return true;
}

bool FlushStream(std::FILE* stream) {
    if (!DrainStream(stream)) return false;
    return SyncDescriptor(::fileno(stream));
}

bool GetStreamPosition(std::FILE* stream, std::int64_t* position) {
    if (!stream) return Fail(EBADF);
    if (int err = Injected(FaultKind::Seek, FdOf(stream))) return Fail(err);
    off_t pos = ::ftello(stream);
    if (pos < 0) return Fail(errno);
    *position = static_cast<std::int64_t>(pos);
    return true;
}

bool SetStreamPosition(std::FILE* stream, std::int64_t position) {
    if (!stream) return Fail(EBADF);
    if (int err = Injected(FaultKind::Seek, FdOf(stream))) return Fail(err);
    if (position < 0) return Fail(EINVAL);
    if (::fseeko(stream, static_cast<off_t>(position), SEEK_SET) != 0) return Fail(errno);
    return true;
}

}  // namespace platform
