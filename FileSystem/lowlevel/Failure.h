#pragma once

// How the low-level file operations fail: the operation names and the one
// throw of the described-system-error form. Not installed.

#include <cstdint>
#include <string>

namespace VFileSystem::internal {

inline constexpr const wchar_t* kOpenDescriptor = L"VFileSystem::File::OpenDescriptor";
inline constexpr const wchar_t* kOpenStream = L"VFileSystem::File::OpenStream";
inline constexpr const wchar_t* kCopy = L"VFileSystem::File::Copy";
inline constexpr const wchar_t* kGetSize = L"VFileSystem::File::GetSize";
inline constexpr const wchar_t* kWrite = L"VFileSystem::File::Write";
inline constexpr const wchar_t* kRead = L"VFileSystem::File::Read";
inline constexpr const wchar_t* kReadLine = L"VFileSystem::File::ReadLine";
inline constexpr const wchar_t* kFlush = L"VFileSystem::File::Flush";
inline constexpr const wchar_t* kTruncate = L"VFileSystem::File::Truncate";
inline constexpr const wchar_t* kGetPosition = L"VFileSystem::File::GetPosition";
inline constexpr const wchar_t* kMovePosition = L"VFileSystem::File::MovePosition";
inline constexpr const wchar_t* kSetPosition = L"VFileSystem::File::SetPosition";
inline constexpr const wchar_t* kMoveBlock = L"VFileSystem::File::MoveBlock";
inline constexpr const wchar_t* kWriteLock = L"VFileSystem::File::WriteLock";
inline constexpr const wchar_t* kReadLock = L"VFileSystem::File::ReadLock";
inline constexpr const wchar_t* kUnlock = L"VFileSystem::File::Unlock";

// Throws VBase::ExceptionImpl<VBase::Message>: MESSAGE_DOMAIN_UNKNOWN, id =
// `code`, text = `operation` + `text` + "\n" + the system's description of
// `code`; without text when the text cannot be composed.
[[noreturn]] void Throw(std::uint32_t code, const wchar_t* operation, const wchar_t* text);
[[noreturn]] void Throw(std::uint32_t code, const wchar_t* operation, const std::wstring& text);
// The same with the thread's last error, read before anything else is done.
[[noreturn]] void ThrowLastError(const wchar_t* operation, const wchar_t* text);
[[noreturn]] void ThrowLastError(const wchar_t* operation, const std::wstring& text);

// Pieces of the failure texts.
std::wstring ForPath(const wchar_t* prefix, const wchar_t* path);          // prefix + path + "'."
std::wstring ForDescriptor(const wchar_t* prefix, int descriptor);         // prefix + number + "."

}  // namespace VFileSystem::internal
