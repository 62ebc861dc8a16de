#include "platform/Error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {
namespace {

struct ErrnoMapping {
    int err;
    std::uint32_t code;
};

// The first row for a code gives the errno whose text describes that code.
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
    {EDQUOT, kErrorDiskQuotaExceeded},
    {ELOOP, kErrorCantResolveFilename},
};

thread_local std::uint32_t tLastError = 0;

std::string ErrnoText(int err) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be in `buffer`.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("Unknown error ") + std::to_string(err);
}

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

std::uint32_t GetLastError() noexcept { return tLastError; }

void SetLastError(std::uint32_t code) noexcept { tLastError = code; }

std::uint32_t SetLastErrorFromErrno(int err) noexcept {
    tLastError = ErrorFromErrno(err);
    return tLastError;
}

std::string DescribeError(std::uint32_t code) {
    if (code == kErrorSuccess) return "Success";
    if (code & kErrnoCodeBit) return ErrnoText(static_cast<int>(code & ~kErrnoCodeBit));
    for (const auto& m : kMappings) {
        if (m.code == code) return ErrnoText(m.err);
    }
    switch (code) {
        case kErrorInvalidData: return "The data is invalid";
        case kErrorNoMoreFiles: return "There are no more files";
        case kErrorHandleEof: return "Reached the end of the file";
        case kErrorAlreadyExists: return "File exists";
        case kErrorInvalidName: return "The file name, directory name or volume label syntax is incorrect";
        default: return "Unknown error " + std::to_string(code);
    }
}

}  // namespace platform
