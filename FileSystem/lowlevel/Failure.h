/*
 * These are the names under which each low-level file operation reports its failures, passed as
 * the operation of Throw and ThrowLastError. For example, a failed write reads
 * "VFileSystem::File::Write: Failed.".
 */
#pragma once

// The names of the low-level file operations, under which they report their
// failures (the throws are in FileSystem/Internal.h). Not installed.

#include "FileSystem/Internal.h"

namespace VFileSystem::detail {

// OpenStream also reports its open failures under this name, since it opens through OpenDescriptor
// and uses kOpenStream only when making the stream.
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
// MoveBlock reports its own refusals under this name. A failed drain or size lookup in its checks
// is reported under kFlush or kGetSize, and its chunked copying under kRead, kWrite and
// kSetPosition.
inline constexpr const wchar_t* kMoveBlock = L"VFileSystem::File::MoveBlock";
inline constexpr const wchar_t* kWriteLock = L"VFileSystem::File::WriteLock";
inline constexpr const wchar_t* kReadLock = L"VFileSystem::File::ReadLock";
inline constexpr const wchar_t* kUnlock = L"VFileSystem::File::Unlock";

}  // namespace VFileSystem::detail
