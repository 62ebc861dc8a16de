#pragma once

// Internal to the platform layer: the one open of a file by POSIX flags that
// every opener shares (fault hook, close-on-exec, retry over EINTR, refusal
// of directories, last error set on failure), and the failure returns and
// clean-up that its POSIX sources share.

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/Error.h"
#include "platform/ErrorCodes.h"
#include "platform/File.h"

namespace platform {

// Opens `path` with `flags` (O_CLOEXEC added) and `mode` for a file that is
// created; refuses a directory with kErrorAccessDenied.
FileHandle OpenRegularFile(const char* path, int flags, unsigned mode);

// Opens an existing `path` with `flags` (O_CLOEXEC added) for the library's
// reading of a file of its own (the key store under a save's lock, its
// directory): with O_NOATIME, so that the read updates no access time, which
// would cost the save's journal commit a block. Only the owner or a
// privileged process may ask for that; anyone else (EPERM) opens without.
// On failure `*failure` (when not null) receives the errno and the last error
// is set.
FileHandle OpenKeepingAccessTime(const char* path, int flags, int* failure);

// Writes all `size` bytes, continuing over short transfers; a file system that
// takes no more bytes without reporting an error is full (ENOSPC).
inline bool WriteAll(FileHandle file, const void* data, std::size_t size) {
    std::size_t written = 0;
    return WriteFully(file, data, size, &written) && (written == size || Fail(ENOSPC));
}

// Renames `from` over `to` with nothing synced (the caller syncs what it must).
bool RenameUnsynced(const char* from, const char* to);

// Removes the new file that a failed operation leaves behind, keeping the
// failure's last error.
inline void RemoveAfterFailure(const char* path) {
    const std::uint32_t kept = GetLastError();
    ::unlink(path);
    SetLastError(kept);
}

}  // namespace platform
