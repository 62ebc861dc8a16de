#pragma once

// Internal to the platform layer: what the Windows sources share. A
// FileHandle there is a C runtime descriptor over a Win32 file handle
// (_open_osfhandle), so that streams (_fdopen) work over it as fdopen does on
// POSIX; the calls of this layer act on the handle itself.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Error.h"
#include "platform/ErrorCodes.h"
#include "platform/File.h"

namespace platform {

// Failure returns: the code of the failed Windows call, as it is, or an
// errno value of an injected fault through the one table of Error.h.
inline bool FailCode(DWORD code) {
    SetLastError(code);
    return false;
}
inline bool FailWin() { return FailCode(::GetLastError()); }
inline FileHandle FailOpenCode(DWORD code) {
    SetLastError(code);
    return kInvalidFile;
}

// UTF-8 to UTF-16 and back; a text that has no conversion fails with
// kErrorInvalidName (the name cannot be given to the system).
bool ToWide(const char* utf8, std::wstring* wide);
std::string ToUtf8(const wchar_t* wide, std::size_t length);
inline std::string ToUtf8(const std::wstring& wide) { return ToUtf8(wide.data(), wide.size()); }

// The Win32 handle behind a descriptor, or INVALID_HANDLE_VALUE with the last
// error kErrorInvalidHandle.
HANDLE HandleOf(FileHandle file);

// The security a file is created with for POSIX `permissions`: when group
// and others get nothing (permissions & 077 is 0, as for 0600), the file is
// private - full control for the user, the system and the administrators,
// nothing inherited from the directory; otherwise it takes what its
// directory hands down (Get() is null).
class CreationSecurity {
public:
    explicit CreationSecurity(std::uint32_t permissions);
    CreationSecurity(const CreationSecurity&) = delete;
    CreationSecurity& operator=(const CreationSecurity&) = delete;
    ~CreationSecurity();
    SECURITY_ATTRIBUTES* Get() { return descriptor_ ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_ = {};
};

// Opens `path` with CreateFileW: `access`, the share mode every opener of
// this layer uses (read, write and delete: readers and lockers never keep a
// file from being replaced by rename), `disposition`, `flags` and, for a file
// it creates, `security` (null: the directory's). The handle is not
// inheritable. The fault hook of FaultKind::Open runs first. The result is a
// descriptor that owns the handle; `*failure` (when not null) receives the
// failed call's code.
FileHandle OpenPath(const char* path, DWORD access, DWORD disposition, DWORD flags, DWORD* failure = nullptr,
                    SECURITY_ATTRIBUTES* security = nullptr);

// Gives the open `file` (opened with WRITE_DAC) the access control list of
// the file at `model`, what keeping a replaced file's mode is on POSIX.
bool CopyAccessList(const char* model, FileHandle file);

// The Win32 handle as a descriptor that owns it; on failure the handle is
// closed.
FileHandle AdoptHandle(HANDLE handle, int crtFlags);

// Writes all `size` bytes; a file that takes no more bytes without an error
// is full.
inline bool WriteAll(FileHandle file, const void* data, std::size_t size) {
    std::size_t written = 0;
    return WriteFully(file, data, size, &written) && (written == size || FailCode(ERROR_DISK_FULL));
}

// Renames `from` over `to` (MoveFileExW with MOVEFILE_WRITE_THROUGH, or,
// over a target that others hold open, the means WinPaths.cpp describes),
// with nothing else synced.
bool RenameUnsynced(const char* from, const char* to);

// Where a system cannot rename over an open file in one step, RenameUnsynced
// moves the target aside to a name with this prefix (beside it) for the
// moment it takes to move the new file in. After an open of `path` failed
// for want of a file, this waits out such a replace in progress, or brings
// back the file that a replace which died half-way left aside (never over a
// file that is at `path` by then). True when `path` names a file again.
bool AwaitReplace(const char* path);

// Removes the new file that a failed operation leaves behind, keeping the
// failure's last error.
void RemoveAfterFailure(const char* path);

// A handle that reads no data (so neither share modes nor permissions refuse
// it) of the file or directory at `path`, links followed, or
// INVALID_HANDLE_VALUE with ::GetLastError() set. A path found empty in the
// middle of a replace is waited for (AwaitReplace).
HANDLE OpenForInformation(const std::wstring& path);

// The identity fields of an open handle.
bool IdentityOfHandle(HANDLE handle, FileIdentity* identity);

}  // namespace platform
