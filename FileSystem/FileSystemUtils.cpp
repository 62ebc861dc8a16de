/*
 * Answers path-level questions and carries out path-level operations: existence and kind, size,
 * modification time, permission copy, rename, delete, temporary files, working directory and disk
 * space. Each function converts the wide path with detail::ToNativePath and then calls the
 * platform layer, so a failed conversion counts as a failed operation. The predicates and
 * RemoveFile report failure through their result, and CopyAttributes does so only for the target.
 * Every other failure is thrown as a wrapped message built from the last error and the path.
 */
#include "FileSystem/FileSystemUtils.h"

#include <string>

#include "FileSystem/Internal.h"
#include "FileSystem/Path.h"
#include "platform/Error.h"
#include "platform/Paths.h"

namespace VFileSystem {
namespace {

using detail::OrEmpty;
using detail::ForPath;
using detail::ThrowLastError;
using detail::Wrapped;
using detail::WrappedLastError;
using detail::kDeleteFailed;
using detail::kDiskSpaceFailed;
using detail::kGetAttributesFailed;
using detail::kGetSizeFailed;
using detail::kInterpretTimeFailed;
using detail::kMoveFailed;
using detail::kSetAttributesFailed;

// The attributes of `path`; false (last error set) when it cannot be named or
// read.
bool Attributes(const wchar_t* path, platform::PathAttributes* attributes) {
    // Short-circuits, so when the path cannot be converted the attributes are never queried.
    std::string native;
    return detail::ToNativePath(path, &native) && platform::GetPathAttributes(native.c_str(), attributes);
}

// The path goes through OrEmpty as given, not PathForMessage, so these messages do not show it
// made absolute.
[[noreturn]] void ThrowWithPath(const char* format, const wchar_t* path) {
    VBase::Message message = WrappedLastError(format);
    message << OrEmpty(path);
    throw message;
}

platform::PathAttributes AttributesOrThrow(const wchar_t* path, const char* format) {
    platform::PathAttributes attributes;
    if (!Attributes(path, &attributes)) ThrowWithPath(format, path);
    return attributes;
}

constexpr std::int32_t kDiskSpaceMessageId = static_cast<std::int32_t>(0x8005FE26u);

}  // namespace

// Any failure to read attributes counts as absence, whatever its cause: an unconvertible path, a
// missing entry, or a refused query.
bool Exists(const wchar_t* path) {
    platform::PathAttributes attributes;
    return Attributes(path, &attributes);
}

bool IsFile(const wchar_t* path) {
    platform::PathAttributes attributes;
    return Attributes(path, &attributes) && !attributes.directory;
}

bool IsDirectory(const wchar_t* path) {
    platform::PathAttributes attributes;
    return Attributes(path, &attributes) && attributes.directory;
}

// Judged only by the read-only attribute; a missing path is false, not an error.
bool IsWriteable(const wchar_t* path) {
    platform::PathAttributes attributes;
    return Attributes(path, &attributes) && !attributes.readOnly;
}

std::uint32_t GetSizeOfFile(const wchar_t* path) {
    // The cast keeps the low 32 bits, so a size of 4294967297 bytes (2^32 + 1) is returned as 1;
    // GetSizeOfFile64 returns the full value.
    return static_cast<std::uint32_t>(AttributesOrThrow(path, kGetSizeFailed).size);
}

std::uint64_t GetSizeOfFile64(const wchar_t* path) { return AttributesOrThrow(path, kGetSizeFailed).size; }

void GetLastModifiedTime(const wchar_t* path, VDataType::DateTime& time) {
    const platform::PathAttributes attributes = AttributesOrThrow(path, kGetAttributesFailed);
    platform::UtcTime utc;
    // Seconds and nanoseconds are split into calendar fields; sub-second precision survives only
    // as milliseconds.
    if (!platform::ToUtcTime(attributes.lastWriteSeconds, attributes.lastWriteNanoseconds, &utc)) {
        ThrowWithPath(kInterpretTimeFailed, path);
    }
    try {
        time = VDataType::DateTime(utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second,
                                   utc.millisecond, 0, 0);
    } catch (VBase::Message& cause) {
        // A year outside 1..9999 has no date-time; the cause says which field.
        cause.WrapBy(VBase::MESSAGE_DOMAIN_SERVER, detail::kFileLayerMessageId, kInterpretTimeFailed)
            << OrEmpty(path);
        // The caught message is rethrown after being wrapped by the file layer's id and text, so
        // callers see the path outside and the field error inside.
        throw cause;
    }
}

bool CopyAttributes(const wchar_t* from, const wchar_t* to, VBase::Message* error) {
    // Reading the source throws, but a failure on the target only returns false. Only the
    // permission bits are carried over.
    const platform::PathAttributes attributes = AttributesOrThrow(from, kGetAttributesFailed);
    std::string nativeTo;
    if (detail::ToNativePath(to, &nativeTo) && platform::SetPermissions(nativeTo.c_str(), attributes.permissions)) {
        return true;
    }
    if (error) {
        VBase::Message failure = WrappedLastError(kSetAttributesFailed);
        failure << OrEmpty(to);
        error->PrependBy(failure);
    }
    return false;
}

void MoveFileTo(const wchar_t* from, const wchar_t* to) {
    std::string nativeFrom;
    std::string nativeTo;
    // A conversion failure of either path skips the rename, and the thrown message names both
    // paths, source first.
    if (!detail::ToNativePath(from, &nativeFrom) || !detail::ToNativePath(to, &nativeTo) ||
        !platform::RenameReplace(nativeFrom.c_str(), nativeTo.c_str())) {
        VBase::Message message = WrappedLastError(kMoveFailed);
        message << OrEmpty(from) << OrEmpty(to);
        throw message;
    }
}

bool RemoveFile(const wchar_t* path, VBase::Message* error) {
    // unlink frees the name at once even while the file is open elsewhere,
    // which is all that moving the file out of the way first would achieve;
    // and it never copies the contents anywhere.
    try {
        std::string native;
        // When this fails, the platform error that PrependBy records comes from the conversion or
        // the removal, whichever failed.
        if (detail::ToNativePath(path, &native) && platform::RemovePath(native.c_str())) return true;
        if (error) {
            VBase::Message failure = WrappedLastError(kDeleteFailed);
            failure << OrEmpty(path);
            error->PrependBy(failure);
        }
    } catch (const std::bad_alloc&) {
        // Nothing is thrown out of RemoveFile (destructors call it); the
        // result says it failed.
    }
    return false;
}

VBase::ReturnWString GetTemporaryDirectory() {
    return detail::FromNativePath(platform::TemporaryDirectory());
}

VBase::ReturnWString CreateTemporaryFile(const wchar_t* prefix) {
    const std::wstring given = OrEmpty(prefix);
    // Like the system call it stands for, only the first three characters of
    // the prefix are used.
    const std::wstring shortPrefix = given.substr(0, 3);
    std::string nativePrefix;
    std::string name;
    bool ok = detail::ToNativePath(shortPrefix.c_str(), &nativePrefix);
    // The separator check runs on the converted prefix. For example, "abcdef" becomes "abc" and
    // passes, while "a/bc" keeps its slash and fails as an invalid name.
    if (ok && nativePrefix.find('/') != std::string::npos) {
        // A separator would place the file outside the temporary directory.
        platform::SetLastError(platform::kErrorInvalidName);
        ok = false;
    }
    if (!ok || !platform::CreateUniqueFile(platform::TemporaryDirectory(), nativePrefix, &name)) {
        // The message shows the full prefix as given, not the three characters that were used.
        ThrowLastError(L"VFileSystem::CreateTemporaryFile",
                       ForPath(L": ::GetTempFileNameW failed for '", given.c_str()));
    }
    // The result is the name CreateUniqueFile produced inside the temporary directory, converted
    // back to wide form.
    return detail::FromNativePath(name);
}

VBase::ReturnWString GetCurrentWorkingDirectory() {
    std::string path;
    if (!platform::GetWorkingDirectory(&path)) {
        ThrowLastError(L"VFileSystem::GetCurrentWorkingDirectory", L": ::GetCurrentDirectoryW failed.");
    }
    return detail::FromNativePath(path);
}

void SetCurrentWorkingDirectory(const wchar_t* path) {
    std::string native;
    if (!detail::ToNativePath(path, &native) || !platform::SetWorkingDirectory(native.c_str())) {
        ThrowLastError(L"VFileSystem::SetCurrentWorkingDirectory",
                       ForPath(L": ::SetCurrentDirectoryW failed for '", path));
    }
}

std::uint64_t GetDiskSpace(const wchar_t* path, std::uint64_t* freeToCaller, std::uint64_t* total) {
    // Both outputs are cleared before anything can fail, so they read 0 after a throw or a null
    // path.
    if (freeToCaller) *freeToCaller = 0;
    if (total) *total = 0;
    // A null path returns 0 without throwing, unlike a path that merely fails to convert.
    if (!path) return 0;
    std::string native;
    std::uint64_t available = 0;
    std::uint64_t size = 0;
    if (!detail::ToNativePath(path, &native) || !platform::GetVolumeSpace(native.c_str(), &available, &size)) {
        // The error code is read before any message is built and is handed to Wrapped explicitly,
        // together with this function's own message id.
        const std::uint32_t code = platform::GetLastError();
        VBase::Message message = Wrapped(code, kDiskSpaceFailed, kDiskSpaceMessageId);
        message << detail::PathForMessage(path);
        throw message;
    }
    if (freeToCaller) *freeToCaller = available;
    if (total) *total = size;
    // The total size of the volume is returned, not the space free to the caller.
    return size;
}

}  // namespace VFileSystem
