#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/Error.h"
#include "platform/FaultInjection.h"
#include "platform/File.h"
#include "platform/WinOpen.h"

namespace platform {
namespace {

using fault::Injected;

// ReadFile and WriteFile move at most a DWORD; a gigabyte keeps every call
// well inside that.
constexpr std::size_t kMaxTransfer = 1u << 30;

// Locks are taken on this one byte, far beyond any data, not on the data
// itself: Windows byte-range locks are mandatory (a locked range refuses
// other handles' reads and writes), whereas this layer's locks must be
// advisory, so that a reader that did not get the shared lock can still read
// (the key store's readers do) and a locker's own data stays writable by
// others who lock too. Every locker names the same byte, so lock against lock
// behaves as a whole-file lock would. Keep in step with the tool's
// IsLockedByAnother.
constexpr DWORD kLockOffsetLow = 0;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

// Refuses what is not a file on a disk (a pipe, a console, a device) with
// kErrorNotSupported, a directory with kErrorAccessDenied, and a reparse
// point (a symbolic link or junction opened as itself) with
// kErrorCantResolveFilename, the code a followed link loop has on POSIX.
DWORD RegularFileCheck(HANDLE handle) {
    if (::GetFileType(handle) != FILE_TYPE_DISK) return ERROR_NOT_SUPPORTED;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) return ::GetLastError();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_ACCESS_DENIED;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return ERROR_CANT_RESOLVE_FILENAME;
    return ERROR_SUCCESS;
}

FileHandle OpenRegular(const char* path, DWORD access) {
    DWORD failure = ERROR_SUCCESS;
    UniqueFile file(OpenPath(path, access, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, &failure));
    // A named pipe without a free instance is refused as any pipe is, not
    // waited on.
    if (!file.Valid()) return failure == ERROR_PIPE_BUSY ? FailOpenCode(ERROR_NOT_SUPPORTED) : kInvalidFile;
    const DWORD code = RegularFileCheck(HandleOf(file.Get()));
    if (code != ERROR_SUCCESS) return FailOpenCode(code);
    return file.Release();
}

}  // namespace

bool ToWide(const char* utf8, std::wstring* wide) {
    if (!utf8) return FailCode(ERROR_INVALID_PARAMETER);
    wide->clear();
    if (*utf8 == '\0') return true;
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (length <= 0) return FailCode(ERROR_INVALID_NAME);
    wide->resize(static_cast<std::size_t>(length));
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide->data(), length);
    wide->pop_back();  // the terminating NUL
    return true;
}

std::string ToUtf8(const wchar_t* wide, std::size_t length) {
    if (length == 0) return {};
    const int count = static_cast<int>(length);
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, count, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(std::max(size, 0)), '\0');
    if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide, count, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

HANDLE HandleOf(FileHandle file) {
    const intptr_t handle = file < 0 ? -1 : ::_get_osfhandle(file);
    if (handle == -1 || handle == -2) {
        SetLastError(kErrorInvalidHandle);
        return INVALID_HANDLE_VALUE;
    }
    return reinterpret_cast<HANDLE>(handle);
}

FileHandle AdoptHandle(HANDLE handle, int crtFlags) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), crtFlags);
    if (fd < 0) {
        ::CloseHandle(handle);
        return FailOpen(errno != 0 ? errno : EMFILE);
    }
    return fd;
}

CreationSecurity::CreationSecurity(std::uint32_t permissions) {
    if ((permissions & 077) != 0) return;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    unsigned char user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    DWORD size = 0;
    wchar_t* sid = nullptr;
    if (::GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid)) {
        const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")(A;;FA;;;SY)(A;;FA;;;BA)";
        ::LocalFree(sid);
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                   nullptr)) {
            attributes_.nLength = sizeof attributes_;
            attributes_.lpSecurityDescriptor = descriptor_;
            attributes_.bInheritHandle = FALSE;
        }
    }
    ::CloseHandle(token);
}

CreationSecurity::~CreationSecurity() {
    if (descriptor_) ::LocalFree(descriptor_);
}

bool CopyAccessList(const char* model, FileHandle file) {
    std::wstring wide;
    if (!ToWide(model, &wide)) return false;
    HANDLE source = ::CreateFileW(wide.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    if (source == INVALID_HANDLE_VALUE) return FailWin();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD code = ::GetSecurityInfo(source, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, &descriptor);
    ::CloseHandle(source);
    if (code == ERROR_SUCCESS) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ::GetSecurityDescriptorControl(descriptor, &control, &revision);
        const SECURITY_INFORMATION what =
            DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
        code = ::SetSecurityInfo(HandleOf(file), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
        ::LocalFree(descriptor);
    }
    return code == ERROR_SUCCESS || FailCode(code);
}

FileHandle OpenPath(const char* path, DWORD access, DWORD disposition, DWORD flags, DWORD* failure,
                    SECURITY_ATTRIBUTES* security) {
    DWORD code = ERROR_SUCCESS;
    std::wstring wide;
    if (int err = Injected(FaultKind::Open, path)) {
        code = ErrorFromErrno(err);
    } else if (!ToWide(path, &wide)) {
        code = GetLastError();
    } else if (wide.empty()) {
        code = ERROR_PATH_NOT_FOUND;
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    // An existing file found missing may be in the middle of a replace.
    for (int attempt = 0; code == ERROR_SUCCESS && attempt < 2; ++attempt) {
        handle = ::CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               security, disposition, flags, nullptr);
        if (handle != INVALID_HANDLE_VALUE) break;
        code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND && disposition == OPEN_EXISTING && attempt == 0 && AwaitReplace(path)) {
            code = ERROR_SUCCESS;
        }
    }
    if (failure) *failure = code;
    if (code != ERROR_SUCCESS) return FailOpenCode(code);
    return AdoptHandle(handle, (access & GENERIC_WRITE) ? 0 : _O_RDONLY);
}

HANDLE OpenForInformation(const std::wstring& path) {
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE handle =
        ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_NOT_FOUND) return handle;
    if (!AwaitReplace(ToUtf8(path).c_str())) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool IdentityOfHandle(HANDLE handle, FileIdentity* identity) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) return FailWin();
    identity->device = info.dwVolumeSerialNumber;
    identity->inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity->linkCount = info.nNumberOfLinks;
    return true;
}

// A directory is refused by CreateFileW itself (access denied) unless backup
// semantics are asked for, which no opener here does.
FileHandle OpenForReading(const char* path) {
    return OpenPath(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

FileHandle OpenForWriting(const char* path) {
    return OpenPath(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
}

FileHandle CreateExclusive(const char* path, std::uint32_t permissions) {
    // CREATE_NEW fails on any existing name, a symbolic link (dangling or not)
    // included. WRITE_DAC: a replacement takes the replaced file's access.
    CreationSecurity security(permissions);
    return OpenPath(path, GENERIC_READ | GENERIC_WRITE | WRITE_DAC, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr,
                    security.Get());
}

FileHandle OpenExistingForUpdate(const char* path) {
    return OpenPath(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

FileHandle OpenRegularForReading(const char* path) { return OpenRegular(path, GENERIC_READ); }

FileHandle OpenRegularForUpdate(const char* path) { return OpenRegular(path, GENERIC_READ | GENERIC_WRITE); }

FileHandle OpenForOutput(const char* path, std::uint32_t permissions, bool* refused) {
    *refused = false;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction as
    // itself, never what it leads to, so it can be refused.
    DWORD failure = ERROR_SUCCESS;
    CreationSecurity security(permissions);
    UniqueFile file(OpenPath(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                             &failure, security.Get()));
    if (!file.Valid()) {
        // A directory is refused with "access denied", as a real refusal is.
        std::wstring wide;
        const DWORD attributes = failure == ERROR_ACCESS_DENIED && ToWide(path, &wide)
                                     ? ::GetFileAttributesW(wide.c_str())
                                     : INVALID_FILE_ATTRIBUTES;
        *refused = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        SetLastError(failure);
        return kInvalidFile;
    }
    const DWORD code = RegularFileCheck(HandleOf(file.Get()));
    if (code != ERROR_SUCCESS) {
        *refused = true;
        return FailOpenCode(ERROR_INVALID_PARAMETER);
    }
    return file.Release();
}

namespace {

// The loop of ReadFully and WriteFully: `transfer(offset, count, &moved)` is
// one ReadFile or WriteFile. It stops at a call that moves nothing: the end
// of the file (or of a pipe whose writer is gone) for a read; for a write, a
// file that takes nothing without an error (the caller reports the
// shortfall).
template <class Transfer>
bool TransferFully(FaultKind fault, FileHandle file, std::size_t size, std::size_t* done, Transfer transfer) {
    *done = 0;
    HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return false;
    while (*done < size) {
        if (int err = Injected(fault, file)) return Fail(err);
        DWORD moved = 0;
        const auto count = static_cast<DWORD>(std::min(size - *done, kMaxTransfer));
        if (!transfer(handle, *done, count, &moved)) {
            if (::GetLastError() == ERROR_BROKEN_PIPE) break;
            return FailWin();
        }
        if (moved == 0) break;
        *done += moved;
    }
    return true;
}

}  // namespace

bool ReadFully(FileHandle file, void* data, std::size_t size, std::size_t* done) {
    auto* p = static_cast<unsigned char*>(data);
    return TransferFully(FaultKind::Read, file, size, done,
                         [&](HANDLE handle, std::size_t offset, DWORD count, DWORD* moved) {
                             return ::ReadFile(handle, p + offset, count, moved, nullptr) != FALSE;
                         });
}

bool WriteFully(FileHandle file, const void* data, std::size_t size, std::size_t* done) {
    const auto* p = static_cast<const unsigned char*>(data);
    return TransferFully(FaultKind::Write, file, size, done,
                         [&](HANDLE handle, std::size_t offset, DWORD count, DWORD* moved) {
                             return ::WriteFile(handle, p + offset, count, moved, nullptr) != FALSE;
                         });
}

bool Seek(FileHandle file, std::int64_t offset, SeekFrom from, std::int64_t* result) {
    if (int err = Injected(FaultKind::Seek, file)) return Fail(err);
    HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const DWORD method = from == SeekFrom::Begin ? FILE_BEGIN : from == SeekFrom::Current ? FILE_CURRENT : FILE_END;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER position;
    // A negative result fails with ERROR_NEGATIVE_SEEK; the position stays.
    if (!::SetFilePointerEx(handle, distance, &position, method)) {
        return FailCode(::GetLastError() == ERROR_NEGATIVE_SEEK ? ERROR_INVALID_PARAMETER : ::GetLastError());
    }
    if (result) *result = position.QuadPart;
    return true;
}

bool GetFileSize(FileHandle file, std::int64_t* size) {
    if (int err = Injected(FaultKind::Stat, file)) return Fail(err);
    HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER value;
    if (!::GetFileSizeEx(handle, &value)) return FailWin();
    *size = value.QuadPart;
    return true;
}

bool SyncFile(FileHandle file) {
    if (int err = Injected(FaultKind::Sync, file)) return Fail(err);
    HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // Not retried: see the header.
    if (!::FlushFileBuffers(handle)) return FailWin();
    return true;
}

bool TruncateFile(FileHandle file, std::int64_t length) {
    if (int err = Injected(FaultKind::Truncate, file)) return Fail(err);
    if (length < 0) return FailCode(ERROR_INVALID_PARAMETER);
    HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    if (::GetFileSizeEx(handle, &size) && size.QuadPart == length) return true;
    // SetFileInformationByHandle sets the end without moving the position,
    // as ftruncate does.
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = length;
    if (!::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) return FailWin();
    return true;
}

bool CloseFile(FileHandle file) {
    if (int err = Injected(FaultKind::Close, file)) {
        ::_close(file);
        return Fail(err);
    }
    if (HandleOf(file) == INVALID_HANDLE_VALUE) return false;
    // _close releases the descriptor and its handle whatever it reports.
    if (::_close(file) != 0) return FailWin();
    return true;
}

namespace {

// Whether `handle` was opened with any of `access`. Windows locks a range
// through a handle of any access, whereas this layer's locks (as fcntl's)
// ask read access for a shared lock and write access for an exclusive one.
// When the system cannot tell, the lock is attempted.
bool HasAccess(HANDLE handle, ACCESS_MASK access) {
    using Query = decltype(&::NtQueryObject);
    static const Query query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    PUBLIC_OBJECT_BASIC_INFORMATION info = {};
    if (!query || query(handle, ObjectBasicInformation, &info, sizeof info, nullptr) < 0) return true;
    return (info.GrantedAccess & access) != 0;
}

bool UnlockOnce(HANDLE handle) {
    OVERLAPPED at = {};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    return ::UnlockFileEx(handle, 0, 1, 0, &at) != FALSE;
}

}  // namespace

// Windows stacks locks of one handle (a second shared lock needs a second
// unlock; a second exclusive one is refused), where this layer's relock
// converts. So whatever the handle holds is released first: a conversion
// holds nothing for a moment, and one refused without waiting leaves the
// handle without a lock.
bool LockFile(FileHandle file, LockType type, bool wait) {
    if (int err = Injected(FaultKind::Lock, file)) return Fail(err);
    HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const ACCESS_MASK needed = type == LockType::Exclusive ? (FILE_WRITE_DATA | FILE_APPEND_DATA) : FILE_READ_DATA;
    if (!HasAccess(handle, needed)) return FailCode(ERROR_INVALID_HANDLE);
    while (UnlockOnce(handle)) {
    }
    OVERLAPPED at = {};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    const DWORD flags = (type == LockType::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                        (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (::LockFileEx(handle, flags, 0, 1, 0, &at)) return true;
    return FailWin();
}

bool UnlockFile(FileHandle file) {
    if (int err = Injected(FaultKind::Lock, file)) return Fail(err);
    HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // Unlocking what is not locked is no failure, as with F_UNLCK. Windows
    // reports it as ERROR_NOT_LOCKED, Wine as ERROR_LOCK_VIOLATION; an unlock
    // has no other way to meet a lock of another handle.
    if (UnlockOnce(handle)) return true;
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOT_LOCKED || code == ERROR_LOCK_VIOLATION) return true;
    return FailCode(code);
}

bool GetFileIdentity(FileHandle file, FileIdentity* identity) {
    if (int err = Injected(FaultKind::Stat, file)) return Fail(err);
    HANDLE handle = HandleOf(file);
    return handle != INVALID_HANDLE_VALUE && IdentityOfHandle(handle, identity);
}

// Windows has no owner number, group or mode bits: a file's access control
// list stands for all three. The read-only attribute is the owner's missing
// write permission.
bool GetFileAccess(FileHandle file, FileAccess* access) {
    if (int err = Injected(FaultKind::Stat, file)) return Fail(err);
    HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) return FailWin();
    *access = FileAccess{};
    access->permissions = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    return true;
}

// Numbers cannot carry an access control list: ReplaceFileContents copies
// the replaced file's list itself (CopyAccessList). Read-only is not handed
// on: a read-only file could not be replaced again.
bool SetFileAccess(FileHandle file, const FileAccess& /*access*/) {
    return HandleOf(file) != INVALID_HANDLE_VALUE;
}

void UniqueFile::Reset(FileHandle file) noexcept {
    if (file_ != kInvalidFile) {
        const std::uint32_t kept = GetLastError();
        ::_close(file_);
        SetLastError(kept);
    }
    file_ = file;
}

bool GetPathIdentity(const char* path, FileIdentity* identity) {
    if (int err = Injected(FaultKind::Stat, path)) return Fail(err);
    // No access asked: the identity of a file this process may not read is
    // known too. Backup semantics open a directory as well, as stat would.
    std::wstring wide;
    if (!ToWide(path, &wide)) return false;
    HANDLE handle = OpenForInformation(wide);
    if (handle == INVALID_HANDLE_VALUE) return FailWin();
    const bool ok = IdentityOfHandle(handle, identity);
    ::CloseHandle(handle);
    return ok;
}

}  // namespace platform
