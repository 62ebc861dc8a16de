#pragma once

// Opening by open mode, shared by the opening and copying operations. Not
// installed.

#include <cstdint>
#include <cstdio>

#include "platform/Stream.h"

namespace VFileSystem::detail {

// One row of the open-mode table: the descriptor's access, what opening does
// at the path, and the fdopen mode of the stream.
struct OpenModeEntry {
    platform::Access access;
    platform::Creation creation;
    const char* streamMode;
};

// The row of `openMode`; a mode beyond the table gets a row that every open
// refuses with an invalid parameter.
const OpenModeEntry& LookUpOpenMode(std::uint32_t openMode);

// Opens `path`; throws as ThrowOpenFailure (FileSystem/Internal.h).
int OpenNativeOrThrow(const wchar_t* operation, const wchar_t* path, platform::Access access,
                      platform::Creation creation);

// A stream over `fd` with `mode`. When none can be made, closes `fd` and
// throws ": ::_fdopen failed for '<path>'." under `operation` with the error
// of the failed call.
std::FILE* StreamOrClose(const wchar_t* operation, int fd, const char* mode, const wchar_t* path);

}  // namespace VFileSystem::detail
