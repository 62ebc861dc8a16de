#pragma once

// Internal to the platform layer: the one open of a file by POSIX flags that
// every opener shares (fault hook, close-on-exec, retry over EINTR, refusal
// of directories, last error set on failure).

#include "platform/File.h"

namespace platform {

// Opens `path` with `flags` (O_CLOEXEC added) and `mode` for a file that is
// created; refuses a directory with kErrorAccessDenied.
FileHandle OpenRegularFile(const char* path, int flags, unsigned mode);

}  // namespace platform
