#pragma once

// Errors of the operating system, reported as Windows error codes so that the
// layers above keep the error ids of their messages. This is the one place
// where an errno value becomes a code (on Windows, only the errno values of
// injected faults do: real failures carry GetLastError codes as they are).

#include <cstdint>
#include <string>

namespace platform {

// Windows error codes that the layers above name.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorNotSameDevice = 17;
inline constexpr std::uint32_t kErrorNoMoreFiles = 18;
inline constexpr std::uint32_t kErrorWriteProtect = 19;
inline constexpr std::uint32_t kErrorSeek = 25;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorLockViolation = 33;
inline constexpr std::uint32_t kErrorHandleEof = 38;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorFileExists = 80;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorDiskFull = 112;
// A path that cannot be named to the system (e.g. a character that has no
// encoding in the system's path bytes).
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorDirNotEmpty = 145;
inline constexpr std::uint32_t kErrorBusy = 170;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorFilenameExcedRange = 206;
inline constexpr std::uint32_t kErrorFileTooLarge = 223;
inline constexpr std::uint32_t kErrorArithmeticOverflow = 534;
inline constexpr std::uint32_t kErrorIoDevice = 1117;
inline constexpr std::uint32_t kErrorDiskQuotaExceeded = 1295;
inline constexpr std::uint32_t kErrorCantResolveFilename = 1921;

// errno values without a Windows counterpart keep their value behind this
// bit (the "customer" bit of Windows error codes), so no error is lost.
inline constexpr std::uint32_t kErrnoCodeBit = 0x20000000u;

// The Windows error code for an errno value (0 for 0).
std::uint32_t ErrorFromErrno(int err) noexcept;

// The thread's last error (what VBase::GetLastError reports).
std::uint32_t GetLastError() noexcept;
void SetLastError(std::uint32_t code) noexcept;
// Sets the last error from `err` and returns the code it set.
std::uint32_t SetLastErrorFromErrno(int err) noexcept;

// The system's description of a code (UTF-8, no trailing line feed).
std::string DescribeError(std::uint32_t code);

}  // namespace platform
