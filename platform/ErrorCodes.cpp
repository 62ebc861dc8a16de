#include "platform/ErrorCodes.h"

#include <cerrno>

#include "platform/Error.h"

namespace platform {
namespace {

struct ErrnoMapping {
    int err;
    std::uint32_t code;
};

// The first row for a code gives the errno whose text describes that code.
// Windows C libraries lack a few of the POSIX values.
constexpr ErrnoMapping kMappings[] = {
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound},
    {EMFILE, kErrorTooManyOpenFiles},
    {ENFILE, kErrorTooManyOpenFiles},
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    // Windows refuses to open a directory as a file with "access denied".
    {EISDIR, kErrorAccessDenied},
    {EBADF, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},
    {EXDEV, kErrorNotSameDevice},
    {EROFS, kErrorWriteProtect},
    {ESPIPE, kErrorSeek},
    {ETXTBSY, kErrorSharingViolation},
    // A lock refused without waiting, or a wait that would deadlock.
    {EAGAIN, kErrorLockViolation},
    {EDEADLK, kErrorLockViolation},
    {ENOTSUP, kErrorNotSupported},
    {ENOSYS, kErrorNotSupported},
    {EEXIST, kErrorFileExists},
    {EINVAL, kErrorInvalidParameter},
    {EPIPE, kErrorBrokenPipe},
    {ENOSPC, kErrorDiskFull},
    {ENOTEMPTY, kErrorDirNotEmpty},
    {EBUSY, kErrorBusy},
    {ENAMETOOLONG, kErrorFilenameExcedRange},
    {EFBIG, kErrorFileTooLarge},
    {EOVERFLOW, kErrorArithmeticOverflow},
    {EIO, kErrorIoDevice},
#ifdef EDQUOT
    {EDQUOT, kErrorDiskQuotaExceeded},
#endif
    {ELOOP, kErrorCantResolveFilename},
};

thread_local std::uint32_t tLastError = 0;

}  // namespace

std::uint32_t ErrorFromErrno(int err) noexcept {
    if (err == 0) return kErrorSuccess;
#if EWOULDBLOCK != EAGAIN
    if (err == EWOULDBLOCK) return kErrorLockViolation;
#endif
#if EOPNOTSUPP != ENOTSUP
    if (err == EOPNOTSUPP) return kErrorNotSupported;
#endif
    for (const auto& m : kMappings) {
        if (m.err == err) return m.code;
    }
    return kErrnoCodeBit | static_cast<std::uint32_t>(err);
}

int ErrnoOfCode(std::uint32_t code) noexcept {
    if (code & kErrnoCodeBit) return static_cast<int>(code & ~kErrnoCodeBit);
    for (const auto& m : kMappings) {
        if (m.code == code) return m.err;
    }
    return 0;
}

std::uint32_t GetLastError() noexcept { return tLastError; }

void SetLastError(std::uint32_t code) noexcept { tLastError = code; }

std::uint32_t SetLastErrorFromErrno(int err) noexcept {
    tLastError = ErrorFromErrno(err);
    return tLastError;
}

}  // namespace platform
