// Opening a path as a descriptor or a stream by open mode.

#include <iterator>
#include <string>

#include "FileSystem/Internal.h"
#include "FileSystem/LowLevelFile.h"
#include "FileSystem/lowlevel/Failure.h"
#include "FileSystem/lowlevel/Open.h"
#include "platform/Error.h"
#include "platform/Stream.h"

namespace VFileSystem::detail {
namespace {

// Mode 6 pairs a write-only descriptor with an "r+" stream. fdopen refuses
// that pairing; on Windows it makes a stream whose reads fail at the handle.
// A write-only stream ("wb") behaves the same and can be made. fdopen never
// cuts a file, so "w" here only sets what the stream may do; the "c"
// (commit on flush) of the Windows mode strings has no fdopen counterpart:
// Flush of a stream syncs instead.
constexpr OpenModeEntry kOpenModes[] = {
    {platform::Access::Read, platform::Creation::ExistingOnly, "rb"},
    {platform::Access::Write, platform::Creation::CreateOrTruncate, "wb"},
    {platform::Access::Write, platform::Creation::CreateOrOpen, "ab"},
    {platform::Access::ReadWrite, platform::Creation::ExistingOnly, "rb+"},
    {platform::Access::ReadWrite, platform::Creation::CreateOrTruncate, "wb+"},
    {platform::Access::ReadWrite, platform::Creation::CreateOrOpen, "ab+"},
    {platform::Access::Write, platform::Creation::CreateOrTruncate, "wb"},
};

// A mode beyond the table asks for no access and no creation rule, which the
// system refuses as an invalid parameter, like CreateFileW does.
constexpr OpenModeEntry kNoMode = {platform::Access::None, platform::Creation::None, "rb"};

}  // namespace

const OpenModeEntry& LookUpOpenMode(std::uint32_t openMode) {
    return openMode < std::size(kOpenModes) ? kOpenModes[openMode] : kNoMode;
}

int OpenNativeOrThrow(const wchar_t* operation, const wchar_t* path, platform::Access access,
                      platform::Creation creation) {
    std::string native;
    if (!detail::ToNativePath(path, &native)) ThrowOpenFailure(operation, path);
    int fd = platform::OpenFile(native.c_str(), access, creation);
    if (fd == platform::kInvalidFile) ThrowOpenFailure(operation, path);
    return fd;
}

std::FILE* StreamOrClose(const wchar_t* operation, int fd, const char* mode, const wchar_t* path) {
    platform::UniqueFile owned(fd);
    std::FILE* stream = platform::StreamOverDescriptor(owned.Get(), mode);
    if (!stream) ThrowLastError(operation, ForPath(L": ::_fdopen failed for '", path));
    owned.Release();  // the stream owns it now
    return stream;
}

}  // namespace VFileSystem::detail

namespace VFileSystem::File {

// Share modes have no POSIX counterpart (see the header): every value is
// accepted and none restricts other opens.
int OpenDescriptor(const wchar_t* path, std::uint32_t openMode, std::uint32_t /*shareMode*/) {
    const detail::OpenModeEntry& mode = detail::LookUpOpenMode(openMode);
    return detail::OpenNativeOrThrow(detail::kOpenDescriptor, path, mode.access, mode.creation);
}

std::FILE* OpenStream(const wchar_t* path, std::uint32_t openMode, std::uint32_t shareMode) {
    int fd = OpenDescriptor(path, openMode, shareMode);
    return detail::StreamOrClose(detail::kOpenStream, fd, detail::LookUpOpenMode(openMode).streamMode, path);
}

}  // namespace VFileSystem::File
