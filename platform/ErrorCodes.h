#pragma once

// Internal to the platform layer: the errno table that both operating-system
// twins share. POSIX failures go through it; on Windows only the errno values
// that fault injection arms do, so that an injected failure carries the code
// the same real failure would.

#include <cstdint>
#include <string>

#include "platform/Error.h"
#include "platform/File.h"

namespace platform {

// Set the last error from the errno value `err` (a POSIX failure, or an
// injected fault on either system) and return the failure value.
inline bool Fail(int err) {
    SetLastErrorFromErrno(err);
    return false;
}
inline FileHandle FailOpen(int err) {
    SetLastErrorFromErrno(err);
    return kInvalidFile;
}

// The errno whose text describes `code` (the first row for it), or 0.
int ErrnoOfCode(std::uint32_t code) noexcept;

// The C library's text for an errno value.
std::string ErrnoText(int err);

}  // namespace platform
