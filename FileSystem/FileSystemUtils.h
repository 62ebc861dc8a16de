#pragma once

// File-system utilities: operations on paths rather than on open files.
//
// Paths are wide strings used as given (relative ones against the process's
// working directory); a null path is taken as the empty string. Failures come
// in two forms:
//  - wrapped: a VBase::Message of domain MESSAGE_DOMAIN_SERVER, id 305419896
//    unless said otherwise, with a text whose "%1" placeholders name the
//    paths, wrapping an inner message of domain MESSAGE_DOMAIN_WIN32_API whose
//    id is the Windows error code; thrown as VBase::Message.
//  - described: VBase::ExceptionImpl<VBase::Message> with domain
//    MESSAGE_DOMAIN_UNKNOWN, id = the Windows error code, and a text naming
//    the operation, then a line feed and the system's description.
// An error sink (VBase::Message*) receives a failure message in front of it
// (PrependBy) when it is not null; the operation then returns false instead of
// throwing.
//
// On this platform "read-only" means that the owner has no write permission,
// and a file's attributes are its permission bits. No operation takes a lock;
// SetCurrentWorkingDirectory changes a setting of the whole process.

#include <cstdint>

#include "services/VBase.h"
#include "services/VDataType.h"
#include "services/VExport.h"

namespace VFileSystem {

// Checks; they never fail: a missing path, an access error or a bad name
// counts as false.
VTKM_EXPORT bool Exists(const wchar_t* path);
// Exists and is not a directory.
VTKM_EXPORT bool IsFile(const wchar_t* path);
VTKM_EXPORT bool IsDirectory(const wchar_t* path);
// Exists and is not read-only. (Whether this process may in fact write there
// is another question, which only opening answers.)
VTKM_EXPORT bool IsWriteable(const wchar_t* path);

// The size of the file at `path`: the low 32 bits, or all 64. Throws (wrapped)
// "Failed to get size of file '%1'." with the path as given.
VTKM_EXPORT std::uint32_t GetSizeOfFile(const wchar_t* path);
VTKM_EXPORT std::uint64_t GetSizeOfFile64(const wchar_t* path);

// Assigns the last-write time of `path`, in UTC to the millisecond (never
// converted to local time), to `time`. Throws (wrapped, path as given) "Failed
// to get attributes of file '%1'." when the path cannot be read, and "Failed
// to interpret last-modified time of file '%1'." when the time cannot be
// expressed as a date-time; `time` is then unchanged.
VTKM_EXPORT void GetLastModifiedTime(const wchar_t* path, VDataType::DateTime& time);

// Gives `to` the attributes (permission bits) of `from`. Throws (wrapped)
// "Failed to get attributes of file '%1'." with `from` when `from` cannot be
// read; returns false, with "Failed to set attributes of file '%1'." (with
// `to`) put in front of *error, when `to` cannot be changed.
VTKM_EXPORT bool CopyAttributes(const wchar_t* from, const wchar_t* to, VBase::Message* error);

// Moves `from` to `to`, replacing an existing file at `to`, copying and
// deleting when they lie on different file systems (a file only), and returns
// only after the move is on disk (file and directories synced). Throws
// (wrapped) "Failed to move file '%1' to '%2'." with both paths as given; a
// failure leaves `to` either as it was or complete.
VTKM_EXPORT void MoveFileTo(const wchar_t* from, const wchar_t* to);

// Deletes the file `path`. The path is free at once, even while other open
// files still refer to the file (they keep its contents until they close).
// True when the file is gone; otherwise false with "Failed to delete file
// '%1'." (wrapped, path as given) put in front of *error. Never throws.
VTKM_EXPORT bool RemoveFile(const wchar_t* path, VBase::Message* error);

// The directory for temporary files ($TMPDIR when set and not empty, else
// /tmp), ending with '/'.
VTKM_EXPORT VBase::ReturnWString GetTemporaryDirectory();
// Creates a new empty file (permissions 0600) in the temporary directory
// whose name begins with the first three characters of `prefix`, and returns
// its full path; the caller removes it. A prefix holding '/' is refused.
// Throws (described) "VFileSystem::CreateTemporaryFile: ::GetTempFileNameW
// failed for '<prefix>'.".
VTKM_EXPORT VBase::ReturnWString CreateTemporaryFile(const wchar_t* prefix);

// The process's working directory, however long. Throws (described)
// "VFileSystem::GetCurrentWorkingDirectory: ::GetCurrentDirectoryW failed."
// (for example when the directory was removed).
VTKM_EXPORT VBase::ReturnWString GetCurrentWorkingDirectory();
// Changes the working directory of the whole process. Throws (described)
// "VFileSystem::SetCurrentWorkingDirectory: ::SetCurrentDirectoryW failed for
// '<path>'.".
VTKM_EXPORT void SetCurrentWorkingDirectory(const wchar_t* path);

// Sets both outputs (those not null) to 0, then, for a path that is not null,
// to the bytes free for the caller and the total size of the volume holding
// `path`; returns the total (0 for a null path). Throws (wrapped, id
// 0x8005FE26) "Failed to get disk free space for path %1." with the path made
// absolute.
VTKM_EXPORT std::uint64_t GetDiskSpace(const wchar_t* path, std::uint64_t* freeToCaller, std::uint64_t* total);

}  // namespace VFileSystem
