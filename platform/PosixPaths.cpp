#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/FaultInjection.h"
#include "platform/File.h"
#include "platform/Memory.h"
#include "platform/Paths.h"
#include "platform/PosixOpen.h"

namespace platform {
namespace {

using fault::Injected;

std::string ParentOf(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SyncPath(const char* path, int extraFlags) {
    if (int err = Injected(FaultKind::Open, path)) return Fail(err);
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | extraFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(errno);
    UniqueFile file(fd);
    return SyncFile(file.Get()) && CloseFile(file.Release());
}

int OpenWithoutWaiting(const char* path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Makes the data of the file that `path` names durable, through a descriptor
// opened without waiting (a FIFO or a device is never waited on, and has no
// data of its own to sync). A file this process may neither read nor write
// (mode 0200 for its owner, say) is made durable by syncing its whole file
// system. A symbolic link has nothing to sync but its directory entry.
bool SyncBeforeMove(const char* path) {
    int fd = -1;
    if (int err = Injected(FaultKind::Open, path)) {
        errno = err;
    } else {
        fd = OpenWithoutWaiting(path, O_RDONLY);
    }
    if (fd < 0 && errno == EACCES) fd = OpenWithoutWaiting(path, O_WRONLY);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENXIO) return true;  // a link; a FIFO without a reader
        if (errno != EACCES && errno != EISDIR) return Fail(errno);
        const UniqueFile dir(OpenWithoutWaiting(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY));
        if (!dir.Valid()) return Fail(errno);
        return ::syncfs(dir.Get()) == 0 || Fail(errno);
    }
    const UniqueFile file(fd);
    struct stat st;
    if (::fstat(file.Get(), &st) != 0) return Fail(errno);
    return !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) || SyncFile(file.Get());
}

// Copies from `source`'s position to its end into `target`.
bool CopyContents(FileHandle source, FileHandle target) {
    std::vector<unsigned char> buffer(1 << 16);
    bool ok = true;
    while (ok) {
        std::size_t got = 0;
        ok = ReadFully(source, buffer.data(), buffer.size(), &got);
        if (!ok || got == 0) break;
        ok = WriteAll(target, buffer.data(), got);
    }
    // The buffer held the file's contents, which may be secret.
    platform::Wipe(buffer.data(), buffer.size());
    return ok;
}

// The copy half of a move across file systems: `from` is copied into a new
// file beside `to`, which is synced and then renamed over `to`, so `to` is
// either untouched or complete. `from` is deleted only after that.
// It shares the writing and renaming steps of ReplaceFileContents but not
// that function: the contents are streamed rather than held in memory, and
// the new file keeps all of `from`'s permission bits, set-id ones included,
// as the rename it stands in for would (ReplaceFileContents drops those).
bool CopyAcrossFileSystems(const std::string& from, const std::string& to) {
    struct stat st;
    // Only regular files are copied; anything else keeps "not the same
    // device", as a move without copying would report.
    if (::stat(from.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Fail(EXDEV);
    UniqueFile source(OpenForReading(from.c_str()));
    if (!source.Valid()) return false;
    if (::fstat(source.Get(), &st) != 0) return Fail(errno);
    if (!S_ISREG(st.st_mode)) return Fail(EXDEV);
    std::string temp = ParentOf(to) + "/." + NameOf(to) + ".moving.XXXXXX";
    if (int err = Injected(FaultKind::Open, to.c_str())) return Fail(err);
    UniqueFile target(::mkostemp(temp.data(), O_CLOEXEC));
    if (!target.Valid()) return Fail(errno);

    bool ok = ::fchmod(target.Get(), st.st_mode & 07777) == 0 || Fail(errno);
    ok = ok && CopyContents(source.Get(), target.Get()) && SyncFile(target.Get());
    source.Reset();
    if (ok) {
        ok = CloseFile(target.Release());
    } else {
        target.Reset();
    }
    ok = ok && RenameUnsynced(temp.c_str(), to.c_str());
    if (!ok) {
        RemoveAfterFailure(temp.c_str());
        return false;
    }
    if (!SyncDirectory(ParentOf(to).c_str())) return false;
    // Only now that `to` is complete and durable may the source go.
    if (::unlink(from.c_str()) != 0) return Fail(errno);
    return true;
}

}  // namespace

bool GetPathAttributes(const char* path, PathAttributes* attributes) {
    if (int err = Injected(FaultKind::Stat, path)) return Fail(err);
    if (!path) return Fail(EINVAL);
    struct stat st;
    if (::stat(path, &st) != 0) return Fail(errno);
    attributes->directory = S_ISDIR(st.st_mode);
    attributes->regular = S_ISREG(st.st_mode);
    attributes->readOnly = (st.st_mode & S_IWUSR) == 0;
    attributes->size = attributes->directory ? 0 : static_cast<std::uint64_t>(st.st_size);
    attributes->lastWriteSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    attributes->lastWriteNanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    attributes->permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    return true;
}

bool SetPermissions(const char* path, std::uint32_t permissions) {
    if (!path) return Fail(EINVAL);
    if (::chmod(path, static_cast<mode_t>(permissions & 07777)) != 0) return Fail(errno);
    return true;
}

bool RenameReplace(const char* from, const char* to) {
    if (!from || !to) return Fail(EINVAL);
    // The data is made durable before the move, so that a rename that happened
    // is never reported as a failure for want of a sync.
    if (!SyncBeforeMove(from)) return false;
    int err = Injected(FaultKind::Rename, to);
    if (err == 0 && ::rename(from, to) != 0) err = errno;
    if (err == EXDEV) {
        if (!CopyAcrossFileSystems(from, to)) return false;
    } else if (err != 0) {
        return Fail(err);
    }
    // Write-through: the new entry and the removal of the old one must reach
    // the disk before the move counts as done. A failure here leaves the move
    // done but not known to be durable, and is reported.
    std::string toDir = ParentOf(to);
    std::string fromDir = ParentOf(from);
    if (!SyncDirectory(toDir.c_str())) return false;
    if (fromDir != toDir && !SyncDirectory(fromDir.c_str())) return false;
    return true;
}

bool RenameNoReplace(const char* from, const char* to) {
    if (!from || !to) return Fail(EINVAL);
    if (int err = Injected(FaultKind::Rename, to)) return Fail(err);
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    // File systems without RENAME_NOREPLACE: link() also refuses an existing
    // target atomically; the old name is dropped afterwards.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return Fail(err);
    if (::link(from, to) != 0) return Fail(errno);
    if (::unlink(from) != 0) return Fail(errno);
    return true;
}

bool SyncDirectory(const char* path) {
    if (!path) return Fail(EINVAL);
    return SyncPath(path, O_DIRECTORY);
}

bool SyncParentDirectory(const char* path) {
    if (!path) return Fail(EINVAL);
    return SyncDirectory(ParentOf(path).c_str());
}

bool RemovePath(const char* path) {
    if (!path) return Fail(EINVAL);
    if (::unlink(path) != 0) return Fail(errno);
    return true;
}

std::string TemporaryDirectory() {
    // secure_getenv: a set-user-ID host must not be steered by its caller's
    // environment into creating files elsewhere.
    const char* dir = ::secure_getenv("TMPDIR");
    std::string result = dir && *dir ? dir : "/tmp";
    if (result.back() != '/') result.push_back('/');
    return result;
}

bool CreateUniqueFile(const std::string& directory, const std::string& prefix, std::string* name) {
    if (int err = Injected(FaultKind::Open, directory.c_str())) return Fail(err);
    static constexpr char kSuffix[] = "XXXXXX.tmp";
    std::string path = directory + prefix + kSuffix;
    const UniqueFile file(::mkostemps(path.data(), 4, O_CLOEXEC));
    if (!file.Valid()) return Fail(errno);
    *name = std::move(path);
    return true;
}

bool GetWorkingDirectory(std::string* path) {
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size())) {
            buffer.resize(std::char_traits<char>::length(buffer.c_str()));
            *path = std::move(buffer);
            return true;
        }
        if (errno != ERANGE) return Fail(errno);
        buffer.resize(buffer.size() * 2);
    }
}

bool SetWorkingDirectory(const char* path) {
    if (!path) return Fail(EINVAL);
    if (::chdir(path) != 0) return Fail(errno);
    return true;
}

bool GetVolumeSpace(const char* path, std::uint64_t* freeToCaller, std::uint64_t* total) {
    if (!path) return Fail(EINVAL);
    struct statvfs vfs;
    int rc;
    do {
        rc = ::statvfs(path, &vfs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail(errno);
    *freeToCaller = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    *total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    return true;
}

bool ListDirectory(const char* directory, const char* pattern, std::vector<std::string>* names) {
    if (!directory || !pattern) return Fail(EINVAL);
    names->clear();
    // A save lists the store's directory for abandoned temporaries.
    int err = 0;
    const FileHandle fd = OpenKeepingAccessTime(directory, O_RDONLY | O_DIRECTORY | O_NONBLOCK, &err);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(fd == kInvalidFile ? nullptr : ::fdopendir(fd), &::closedir);
    if (!dir) {
        if (fd != kInvalidFile) {
            err = errno;
            ::close(fd);
        }
        // The directory itself is missing: the path, not a file, was not found.
        if (err == ENOENT) {
            SetLastError(kErrorPathNotFound);
            return false;
        }
        return Fail(err);
    }
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return Fail(errno);
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (::fnmatch(pattern, name.c_str(), 0) == 0) names->push_back(std::move(name));
    }
    std::sort(names->begin(), names->end());
    return true;
}

}  // namespace platform
