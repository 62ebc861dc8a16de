#pragma once

// Replacing a file's whole contents atomically and durably: the new contents
// go to a new file beside the target, which is synced and then renamed over
// the target, and the directory is synced. A reader of the path sees the old
// file or the new one, never a part of either, and a crash at any point
// leaves one of the two.
//
// Paths are UTF-8 (the system's path bytes). Failures set the thread's last
// error (platform/Error.h) to the first failure's code; nothing throws.

#include <cstddef>
#include <string>

#include "platform/File.h"

namespace platform {

// Where the system cannot replace a file that others hold open in one step
// (Windows without POSIX rename semantics, and Wine), a replace moves the old
// file aside, moves the new one in and deletes the old one. The old file's
// name meanwhile is this prefix (".<name>.replaced.") followed by
// kSetAsideHexDigits random lower-case hex digits, beside it. A process
// killed between the second move and the delete leaves that file there, with
// the locks that it held on it gone; a caller that holds the old file's lock
// through its replaces can tell such a file by its lock.
inline std::string SetAsidePrefix(const std::string& name) { return "." + name + ".replaced."; }
inline constexpr std::size_t kSetAsideHexDigits = 16;

struct ReplaceResult {
    // The path names the new file: the rename was done, even when what came
    // after it (the directory sync) failed.
    bool renamed = false;
    // The new file's identity, once it was written.
    FileIdentity identity;
};

// Writes `data` as the whole contents of `path` by way of the new file
// `temporaryPath` (in the same directory; created exclusively, so a name that
// exists, a symbolic link included, is never written through; locked
// exclusively while this runs; given `access` - owner and group where the
// process may, permission bits without set-user-id, set-group-id and sticky -
// or mode 0600 when `access` is null), which is synced and then renamed over
// `path` (`replace`) or onto `path` only while nothing is there (otherwise
// kErrorFileExists, even against a racing caller), after which the directory
// is synced. True only when all of that is done.
//
// A failure before the rename removes the new file and leaves `path` as it
// was. A failure after it (`result->renamed`) leaves the new contents at
// `path`, not known to be durable; a failed sync is never retried.
bool ReplaceFileContents(const char* path, const char* temporaryPath, const void* data, std::size_t size,
                         const FileAccess* access, bool replace, ReplaceResult* result);

}  // namespace platform
