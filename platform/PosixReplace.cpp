#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/Error.h"
#include "platform/FaultInjection.h"
#include "platform/Paths.h"
#include "platform/PosixOpen.h"
#include "platform/Replace.h"

namespace platform {
namespace {

// The new file, complete on disk before anything names it at `path`.
bool WriteSynced(const UniqueFile& file, const void* data, std::size_t size, const FileAccess* access,
                 FileIdentity* identity) {
    static const FileAccess kPrivate{0, 0, 0600};
    const bool accessSet = access ? SetFileAccess(file.Get(), *access)
                                  : ::fchmod(file.Get(), kPrivate.permissions) == 0 || Fail(errno);
    return LockFile(file.Get(), LockType::Exclusive, false) && accessSet &&
           WriteAll(file.Get(), data, size) && SyncFile(file.Get()) && GetFileIdentity(file.Get(), identity);
}

// Whether `path` names the file `identity` (the last error is kept).
bool Names(const char* path, const FileIdentity& identity) {
    const std::uint32_t kept = GetLastError();
    // Not through GetPathIdentity: the check must not spend an armed fault.
    struct stat st;
    const bool same = ::stat(path, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == identity.device &&
                      static_cast<std::uint64_t>(st.st_ino) == identity.inode;
    SetLastError(kept);
    return same;
}

}  // namespace

bool RenameUnsynced(const char* from, const char* to) {
    if (int err = fault::Injected(FaultKind::Rename, to)) return Fail(err);
    if (::rename(from, to) != 0) return Fail(errno);
    return true;
}

bool ReplaceFileContents(const char* path, const char* temporaryPath, const void* data, std::size_t size,
                         const FileAccess* access, bool replace, ReplaceResult* result) {
    *result = {};
    if (!path || !temporaryPath) return Fail(EINVAL);
    UniqueFile file(CreateExclusive(temporaryPath, 0600));
    if (!file.Valid()) return false;
    bool written = WriteSynced(file, data, size, access, &result->identity);
    bool published = written && (replace ? RenameUnsynced(temporaryPath, path) : RenameNoReplace(temporaryPath, path));
    if (!published) {
        // A rename without replace may fall back to link and unlink, and fail
        // half-way with the new file under both names.
        result->renamed = written && Names(path, result->identity);
        RemoveAfterFailure(temporaryPath);
        return false;
    }
    result->renamed = true;
    // The lock on the new file is held until the directory is synced.
    return SyncParentDirectory(path);
}

}  // namespace platform
