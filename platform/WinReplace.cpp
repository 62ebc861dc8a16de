#include <windows.h>

#include <string>

#include "platform/Error.h"
#include "platform/FaultInjection.h"
#include "platform/Paths.h"
#include "platform/Replace.h"
#include "platform/WinOpen.h"

namespace platform {
namespace {

// The new file, complete on disk before anything names it at `path`.
// Keeping the replaced file's access (`keepAccessOf`, when not null) means
// its access control list on Windows; a new file created with 0600 is
// private already.
bool WriteSynced(const UniqueFile& file, const void* data, std::size_t size, const char* keepAccessOf,
                 FileIdentity* identity) {
    return LockFile(file.Get(), LockType::Exclusive, false) &&
           (!keepAccessOf || CopyAccessList(keepAccessOf, file.Get())) && WriteAll(file.Get(), data, size) &&
           SyncFile(file.Get()) && GetFileIdentity(file.Get(), identity);
}

// Whether `path` names the file `identity` (the last error is kept).
bool Names(const char* path, const FileIdentity& identity) {
    const std::uint32_t kept = GetLastError();
    std::wstring wide;
    bool same = false;
    if (ToWide(path, &wide)) {
        HANDLE handle = OpenForInformation(wide);
        FileIdentity named;
        same = handle != INVALID_HANDLE_VALUE && IdentityOfHandle(handle, &named) && named.SameFileAs(identity);
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
    SetLastError(kept);
    return same;
}

}  // namespace

void RemoveAfterFailure(const char* path) {
    const std::uint32_t kept = GetLastError();
    std::wstring wide;
    if (ToWide(path, &wide)) ::DeleteFileW(wide.c_str());
    SetLastError(kept);
}

// The new file is moved into place while its handle is open (every handle
// of this layer shares delete access, which a rename needs): MoveFileExW, one
// step that either names the new file at `path` or leaves `path` as it was;
// over a store that others hold open, see RenameUnsynced.
bool ReplaceFileContents(const char* path, const char* temporaryPath, const void* data, std::size_t size,
                         const FileAccess* access, bool replace, ReplaceResult* result) {
    *result = {};
    if (!path || !temporaryPath) return FailCode(ERROR_INVALID_PARAMETER);
    UniqueFile file(CreateExclusive(temporaryPath, 0600));
    if (!file.Valid()) return false;
    const bool written = WriteSynced(file, data, size, access && replace ? path : nullptr, &result->identity);
    const bool published =
        written && (replace ? RenameUnsynced(temporaryPath, path) : RenameNoReplace(temporaryPath, path));
    if (!published) {
        result->renamed = written && Names(path, result->identity);
        file.Reset();
        if (!result->renamed) RemoveAfterFailure(temporaryPath);
        return false;
    }
    result->renamed = true;
    // The lock on the new file is held until the directory is synced.
    return SyncParentDirectory(path);
}

}  // namespace platform
