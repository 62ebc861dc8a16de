#pragma once

// Helpers shared by the sources of the file-system layer: the two forms of
// its failure messages and their throws, and the conversion of wide paths to
// the system's path bytes. Not installed.

#include <cstdint>
#include <string>
#include <string_view>

#include "services/VBase.h"

namespace VFileSystem::detail {

// The id of every message of the file layer whose text has placeholders.
inline constexpr std::int32_t kFileLayerMessageId = 305419896;  // 0x12345678

// The formats of the layer's wrapped-form messages.
inline constexpr char kGetSizeFailed[] = "Failed to get size of file '%1'.";
inline constexpr char kGetPositionFailed[] = "Failed to get current position of file '%1'.";
inline constexpr char kSetPositionFailed[] = "Failed to set current position of file '%1'.";
inline constexpr char kFlushFailed[] = "Failed to flush file '%1'.";
inline constexpr char kTruncateFailed[] = "Failed to truncate file '%1'.";
inline constexpr char kCloseFailed[] = "Failed to close handle of file '%1'.";
inline constexpr char kWriteFailed[] = "Failed to write %1 bytes to file '%2'.";
inline constexpr char kReadFailed[] = "Failed to read %1 bytes from file '%2'.";
inline constexpr char kLockFailed[] = "Failed to lock file '%1'.";
inline constexpr char kGetAttributesFailed[] = "Failed to get attributes of file '%1'.";
inline constexpr char kInterpretTimeFailed[] = "Failed to interpret last-modified time of file '%1'.";
inline constexpr char kSetAttributesFailed[] = "Failed to set attributes of file '%1'.";
inline constexpr char kMoveFailed[] = "Failed to move file '%1' to '%2'.";
inline constexpr char kDeleteFailed[] = "Failed to delete file '%1'.";
inline constexpr char kDiskSpaceFailed[] = "Failed to get disk free space for path %1.";

// The wrapped form: an inner MESSAGE_DOMAIN_WIN32_API message with `code`,
// wrapped by a MESSAGE_DOMAIN_SERVER message with `id` and `format`. The
// caller streams the arguments in and throws it.
VBase::Message Wrapped(std::uint32_t code, const char* format, std::int32_t id = kFileLayerMessageId);
// The same with the thread's last error.
VBase::Message WrappedLastError(const char* format, std::int32_t id = kFileLayerMessageId);
// A message of the file layer without an inner cause (short transfers).
VBase::Message Unwrapped(const char* format);

// The described form: MESSAGE_DOMAIN_UNKNOWN, id = `code`, text = `text`, a
// line feed and the system's description of `code`; thrown as
// VBase::ExceptionImpl<VBase::Message>. When the text cannot be composed the
// message is thrown without text.
[[noreturn]] void ThrowDescribed(std::uint32_t code, const std::wstring& text) noexcept(false);

// Throws VBase::ExceptionImpl<VBase::Message>: MESSAGE_DOMAIN_UNKNOWN, id =
// `code`, text = `operation` + `text` + "\n" + the system's description of
// `code`; without text when the text cannot be composed.
[[noreturn]] void Throw(std::uint32_t code, const wchar_t* operation, const wchar_t* text);
[[noreturn]] void Throw(std::uint32_t code, const wchar_t* operation, const std::wstring& text);
// The same with the thread's last error, read before anything else is done.
[[noreturn]] void ThrowLastError(const wchar_t* operation, const wchar_t* text);
[[noreturn]] void ThrowLastError(const wchar_t* operation, const std::wstring& text);

// ": ::CreateFileW failed for '<path>'." under `operation` with the thread's
// last error: the failure of every open by path.
[[noreturn]] void ThrowOpenFailure(const wchar_t* operation, const wchar_t* path);

// Pieces of the failure texts.
std::wstring ForPath(const wchar_t* prefix, const wchar_t* path);   // prefix + path + "'."
std::wstring ForDescriptor(const wchar_t* prefix, int descriptor);  // prefix + number + "."

// Wide path -> the system's path bytes (UTF-8). A code point U+DC80..U+DCFF
// stands for the raw byte 0x80..0xFF that FromNativePath could not decode, so
// every name the system lists can be named back to it. Any other surrogate
// or a value above U+10FFFF has no bytes: false, with the last error set to
// kErrorInvalidName. A null path is the empty string.
bool ToNativePath(const wchar_t* path, std::string* native);
// The system's path bytes -> wide path; bytes that are not UTF-8 become
// U+DC80..U+DCFF (see ToNativePath).
std::wstring FromNativePath(std::string_view native);

// AbsolutePathForMessages for use while a failure is being reported: when the
// working directory cannot be read, the path as given, so that the original
// failure is the one reported.
std::wstring PathForMessage(const std::wstring& path);

inline const wchar_t* OrEmpty(const wchar_t* text) { return text ? text : L""; }

}  // namespace VFileSystem::detail
