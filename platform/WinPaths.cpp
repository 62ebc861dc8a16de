#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/FaultInjection.h"
#include "platform/File.h"
#include "platform/Paths.h"
#include "platform/Random.h"
#include "platform/Replace.h"
#include "platform/WinOpen.h"

namespace platform {
namespace {

using fault::Injected;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// 100-nanosecond intervals between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// For names this layer builds from a name that converted already.
std::wstring ToWideOrEmpty(const std::string& utf8) {
    std::wstring wide;
    ToWide(utf8.c_str(), &wide);
    return wide;
}

std::string::size_type LastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

std::string ParentOf(const std::string& path) {
    const std::string::size_type slash = LastSeparator(path);
    if (slash == std::string::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
    // "C:\" and "\" keep their separator: they are roots.
    if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const std::string::size_type slash = LastSeparator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Forces the data of the file at `path` to disk before it is moved: a move
// with MOVEFILE_WRITE_THROUGH makes only the move itself durable. What cannot
// be opened for writing (a read-only file, a directory), and what is not a
// file on a disk, has no unsaved data of this process to force.
bool SyncBeforeMove(const std::wstring& path) {
    if (int err = Injected(FaultKind::Open, ToUtf8(path).c_str())) return Fail(err);
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || FailCode(code);
    }
    const FileHandle file = AdoptHandle(handle, 0);
    if (file == kInvalidFile) return false;
    UniqueFile owned(file);
    return ::GetFileType(handle) != FILE_TYPE_DISK || SyncFile(owned.Get());
}

// A move across volumes: `from` is copied to a new file beside `to`, which
// is synced and then moved over `to`, so `to` is either untouched or
// complete; `from` is deleted only after that.
bool CopyAcrossVolumes(const std::string& from, const std::string& to) {
    std::wstring wideFrom;
    std::wstring wideTo;
    if (!ToWide(from.c_str(), &wideFrom) || !ToWide(to.c_str(), &wideTo)) return false;
    const DWORD attributes = ::GetFileAttributesW(wideFrom.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return FailCode(ERROR_NOT_SAME_DEVICE);
    }
    std::string temp;
    if (!CreateUniqueFile(ParentOf(to) + "\\", "." + NameOf(to) + ".moving.", &temp)) return false;
    std::wstring wideTemp;
    ToWide(temp.c_str(), &wideTemp);
    bool ok = ::CopyFileW(wideFrom.c_str(), wideTemp.c_str(), FALSE) || FailWin();
    ok = ok && SyncBeforeMove(wideTemp) && RenameUnsynced(temp.c_str(), to.c_str());
    if (!ok) {
        RemoveAfterFailure(temp.c_str());
        return false;
    }
    // Only now that `to` is complete and durable may the source go.
    return RemovePath(from.c_str());
}

std::int64_t TicksOf(const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

}  // namespace

bool GetPathAttributes(const char* path, PathAttributes* attributes) {
    if (int err = Injected(FaultKind::Stat, path)) return Fail(err);
    std::wstring wide;
    if (!ToWide(path, &wide)) return false;
    HANDLE handle = OpenForInformation(wide);
    if (handle == INVALID_HANDLE_VALUE) return FailWin();
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = ::GetFileInformationByHandle(handle, &info) != FALSE;
    const DWORD code = ::GetLastError();
    const bool disk = ::GetFileType(handle) == FILE_TYPE_DISK;
    ::CloseHandle(handle);
    *attributes = PathAttributes{};
    // A device (NUL, CON) or pipe has no file information to give; that it
    // is one is all its callers need, to refuse it as no regular file.
    if (!ok && !disk) return true;
    if (!ok) return FailCode(code);
    attributes->directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    attributes->regular = disk && !attributes->directory;
    attributes->readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (!attributes->directory) {
        attributes->size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    }
    // Floor division: a time before 1970 has a negative second and a
    // nanosecond part counted forwards from it.
    const std::int64_t ticks = TicksOf(info.ftLastWriteTime) - kUnixEpochTicks;
    std::int64_t seconds = ticks / 10000000;
    std::int64_t rest = ticks % 10000000;
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    attributes->lastWriteSeconds = seconds;
    attributes->lastWriteNanoseconds = static_cast<std::uint32_t>(rest * 100);
    // The mode bits that the C library reports for such a file.
    attributes->permissions = (attributes->readOnly ? 0444 : 0666) | (attributes->directory ? 0111 : 0);
    return true;
}

// Only the owner's write bit has a counterpart: the read-only attribute.
bool SetPermissions(const char* path, std::uint32_t permissions) {
    std::wstring wide;
    if (!ToWide(path, &wide)) return false;
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return FailWin();
    DWORD wanted = (permissions & 0200) ? attributes & ~FILE_ATTRIBUTE_READONLY : attributes | FILE_ATTRIBUTE_READONLY;
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
    if (wanted != attributes && !::SetFileAttributesW(wide.c_str(), wanted)) return FailWin();
    return true;
}

namespace {

// Renames `from` over `to` through a handle of `from`, with the POSIX
// semantics of newer Windows (a target that others hold open is replaced as
// on POSIX, and they keep the old file). False with ERROR_INVALID_PARAMETER
// or ERROR_NOT_SUPPORTED where the system or its file system lacks them.
bool RenameOverOpenTarget(const std::wstring& from, const std::wstring& to) {
    // FileRenameInfoEx and its flags, spelled out for older headers.
    constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    constexpr DWORD kReplaceIfExists = 0x1;
    constexpr DWORD kPosixSemantics = 0x2;
    HANDLE handle = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return FailWin();
    const std::size_t bytes = to.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = kReplaceIfExists | kPosixSemantics;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::copy(to.begin(), to.end(), info->FileName);
    const bool ok = ::SetFileInformationByHandle(handle, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size()));
    const DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    return ok || FailCode(code);
}

std::string ReplacedPrefix(const std::string& path) { return ParentOf(path) + "\\" + SetAsidePrefix(NameOf(path)); }

// A fresh name to set `path` aside under (Replace.h).
bool SetAsideName(const std::string& path, std::wstring* aside) {
    unsigned char random[kSetAsideHexDigits / 2];
    if (!RandomBytes(random, sizeof random)) return false;
    std::string name = ReplacedPrefix(path);
    for (unsigned char byte : random) {
        name.push_back("0123456789abcdef"[byte >> 4]);
        name.push_back("0123456789abcdef"[byte & 15]);
    }
    return ToWide(name.c_str(), aside);
}

// The fallback of RenameUnsynced: `to` is moved aside (an open file can be
// renamed, as every opener here shares delete access), `from` is moved into
// the free name, and the old file is deleted (for good once its last handle
// closes). Readers that find no file in between wait for the new one
// (AwaitReplace); a process that dies in between leaves the old file aside,
// and the next open brings it back; one that dies after the second move
// leaves the old file aside beside the new one (the key store's next save
// removes it).
bool MoveAsideAndIn(const std::wstring& from, const std::wstring& to, const std::string& toPath) {
    std::wstring aside;
    if (!SetAsideName(toPath, &aside)) return false;
    if (!::MoveFileExW(to.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) return FailWin();
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = ::GetLastError();
        ::MoveFileExW(aside.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
        return FailCode(code);
    }
    ::DeleteFileW(aside.c_str());
    return true;
}

}  // namespace

bool AwaitReplace(const char* path) {
    std::wstring wide;
    if (!path || !ToWide(path, &wide)) return false;
    const std::string prefix = ReplacedPrefix(path);
    const std::wstring pattern = ToWideOrEmpty(prefix + "*");
    std::wstring aside;
    // A replace moves two names in a row: a few milliseconds cover it even on
    // a loaded machine. Only a replace that died leaves the wait to run out.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
        WIN32_FIND_DATAW entry;
        HANDLE find = ::FindFirstFileW(pattern.c_str(), &entry);
        if (find == INVALID_HANDLE_VALUE) return ::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
        ::FindClose(find);
        aside = ToWideOrEmpty(ParentOf(path) + "\\" + ToUtf8(entry.cFileName, std::wcslen(entry.cFileName)));
        ::Sleep(1);
    }
    // Without MOVEFILE_REPLACE_EXISTING: a file that came meanwhile stays.
    ::MoveFileExW(aside.c_str(), wide.c_str(), MOVEFILE_WRITE_THROUGH);
    return ::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// MoveFileExW replaces a target only while nobody holds it open. A target
// held open (with delete sharing, as every opener of this layer shares) is
// replaced by a rename with POSIX semantics where the system has them
// (Windows 10 and later, on NTFS), in one step as on POSIX. Elsewhere (older
// Windows, Wine) no call does it in one step; ReplaceFileW is not used, as a
// process killed inside it loses the old file and the new one's name.
bool RenameUnsynced(const char* from, const char* to) {
    if (int err = Injected(FaultKind::Rename, to)) return Fail(err);
    std::wstring wideFrom;
    std::wstring wideTo;
    if (!ToWide(from, &wideFrom) || !ToWide(to, &wideTo)) return false;
    // A directory at `to` is never replaced: MoveFileExW refuses it.
    if (::MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    const DWORD code = ::GetLastError();
    const DWORD target = ::GetFileAttributesW(wideTo.c_str());
    if (code != ERROR_ACCESS_DENIED || target == INVALID_FILE_ATTRIBUTES ||
        (target & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))) {
        return FailCode(code);
    }
    if (RenameOverOpenTarget(wideFrom, wideTo)) return true;
    if (GetLastError() != ERROR_INVALID_PARAMETER && GetLastError() != ERROR_NOT_SUPPORTED) return false;
    return MoveAsideAndIn(wideFrom, wideTo, to);
}

bool RenameReplace(const char* from, const char* to) {
    std::wstring wideFrom;
    if (!from || !to) return FailCode(ERROR_INVALID_PARAMETER);
    if (!ToWide(from, &wideFrom)) return false;
    if (!SyncBeforeMove(wideFrom)) return false;
    if (RenameUnsynced(from, to)) return true;
    if (GetLastError() != ERROR_NOT_SAME_DEVICE) return false;
    return CopyAcrossVolumes(from, to);
}

bool RenameNoReplace(const char* from, const char* to) {
    if (!from || !to) return FailCode(ERROR_INVALID_PARAMETER);
    if (int err = Injected(FaultKind::Rename, to)) return Fail(err);
    std::wstring wideFrom;
    std::wstring wideTo;
    if (!ToWide(from, &wideFrom) || !ToWide(to, &wideTo)) return false;
    if (::MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    // The one code this contract names for a taken path.
    const DWORD code = ::GetLastError();
    return FailCode(code == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : code);
}

// Windows makes directory entries durable with the move itself
// (MOVEFILE_WRITE_THROUGH); a directory handle cannot be flushed without
// administrator rights. What remains is checking that the directory exists,
// with the fault hooks of the POSIX sync, so that fault sweeps count the same
// calls on both systems.
bool SyncDirectory(const char* path) {
    if (!path) return FailCode(ERROR_INVALID_PARAMETER);
    if (int err = Injected(FaultKind::Open, path)) return Fail(err);
    std::wstring wide;
    if (!ToWide(path, &wide)) return false;
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return FailWin();
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return FailCode(ERROR_DIRECTORY);
    if (int err = Injected(FaultKind::Sync)) return Fail(err);
    return true;
}

bool SyncParentDirectory(const char* path) {
    if (!path) return FailCode(ERROR_INVALID_PARAMETER);
    return SyncDirectory(ParentOf(path).c_str());
}

// A file that is open keeps its name on Windows until its last handle is
// closed, even once deleted. So the file is first renamed away to a unique
// name beside it (freeing `path` at once, as unlink does) and deleted there.
bool RemovePath(const char* path) {
    std::wstring wide;
    if (!ToWide(path, &wide)) return false;
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return FailWin();
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FailCode(ERROR_ACCESS_DENIED);
    static std::atomic<std::uint32_t> counter{0};
    const std::string away = ParentOf(path) + "\\." + NameOf(path) + ".deleted." +
                             std::to_string(::GetCurrentProcessId()) + "." + std::to_string(++counter);
    std::wstring wideAway;
    if (!ToWide(away.c_str(), &wideAway)) return false;
    if (!::MoveFileExW(wide.c_str(), wideAway.c_str(), 0)) {
        // No second name to be had (a read-only directory, a full name): the
        // plain delete is the best there is.
        if (!::DeleteFileW(wide.c_str())) return FailWin();
        return true;
    }
    if (::DeleteFileW(wideAway.c_str())) return true;
    const DWORD code = ::GetLastError();
    ::MoveFileExW(wideAway.c_str(), wide.c_str(), 0);
    return FailCode(code);
}

std::string TemporaryDirectory() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
    if (length == 0 || length > MAX_PATH + 1) return ".\\";
    std::string result = ToUtf8(buffer, length);
    if (!IsSeparator(result.back())) result.push_back('\\');
    return result;
}

bool CreateUniqueFile(const std::string& directory, const std::string& prefix, std::string* name) {
    if (int err = Injected(FaultKind::Open, directory.c_str())) return Fail(err);
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t seed = ::GetTickCount64() ^ (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t x = seed + 0x9E3779B97F4A7C15ULL * ++counter;
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ULL;
        x ^= x >> 29;
        std::string path = directory + prefix;
        for (int i = 0; i < 6; ++i, x /= 36) path.push_back(kDigits[x % 36]);
        path += ".tmp";
        std::wstring wide;
        if (!ToWide(path.c_str(), &wide)) return false;
        HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
            *name = std::move(path);
            return true;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) return FailWin();
    }
    return FailCode(ERROR_FILE_EXISTS);
}

bool GetWorkingDirectory(std::string* path) {
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return FailWin();
    std::wstring buffer(size, L'\0');
    const DWORD length = ::GetCurrentDirectoryW(size, buffer.data());
    if (length == 0 || length >= size) return FailWin();
    *path = ToUtf8(buffer.data(), length);
    return true;
}

bool SetWorkingDirectory(const char* path) {
    std::wstring wide;
    if (!ToWide(path, &wide)) return false;
    if (!::SetCurrentDirectoryW(wide.c_str())) return FailWin();
    return true;
}

bool GetVolumeSpace(const char* path, std::uint64_t* freeToCaller, std::uint64_t* total) {
    std::wstring wide;
    if (!ToWide(path, &wide)) return false;
    // The volume's root, which a file path has too (GetDiskFreeSpaceExW wants
    // a directory).
    wchar_t root[MAX_PATH + 1];
    if (::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) return FailWin();
    if (!::GetVolumePathNameW(wide.c_str(), root, MAX_PATH + 1)) return FailWin();
    ULARGE_INTEGER available;
    ULARGE_INTEGER size;
    if (!::GetDiskFreeSpaceExW(root, &available, &size, nullptr)) return FailWin();
    *freeToCaller = available.QuadPart;
    *total = size.QuadPart;
    return true;
}

namespace {

// fnmatch without flags, byte for byte: '*', '?', bracket expressions (with
// ranges, '!' or '^' negating) and '\\' quoting the next character.
bool Matches(const char* p, const char* n) {
    for (; *p; ++p, ++n) {
        if (*p == '*') {
            for (const char* rest = n;; ++rest) {
                if (Matches(p + 1, rest)) return true;
                if (!*rest) return false;
            }
        }
        if (!*n) return false;
        if (*p == '?') continue;
        if (*p == '[') {
            const char* q = p + 1;
            const bool negate = *q == '!' || *q == '^';
            if (negate) ++q;
            bool hit = false;
            for (bool first = true; *q && (first || *q != ']'); ++q, first = false) {
                if (q[1] == '-' && q[2] && q[2] != ']') {
                    hit = hit || (static_cast<unsigned char>(*n) >= static_cast<unsigned char>(*q) &&
                                  static_cast<unsigned char>(*n) <= static_cast<unsigned char>(q[2]));
                    q += 2;
                } else {
                    hit = hit || *q == *n;
                }
            }
            if (*q) {
                if (hit == negate) return false;
                p = q;
                continue;
            }
            // No closing ']': the '[' stands for itself.
        } else if (*p == '\\' && p[1]) {
            ++p;
        }
        if (*p != *n) return false;
    }
    return *n == '\0';
}

}  // namespace

// The pattern is matched by FindFirstFileExW: '*' and '?' as fnmatch has
// them, case ignored as the file system compares names, and (where a volume
// keeps them) against short 8.3 names too; callers that need an exact rule
// check the names they get. FindFirstFileExW knows no bracket expressions
// and takes '\\' for a separator: a pattern with either is matched here, as
// fnmatch matches it, against every name.
bool ListDirectory(const char* directory, const char* pattern, std::vector<std::string>* names) {
    if (!directory || !pattern) return FailCode(ERROR_INVALID_PARAMETER);
    names->clear();
    if (int err = Injected(FaultKind::Open, directory)) return Fail(err);
    const bool ours = std::strpbrk(pattern, "[\\") != nullptr;
    std::string query = directory;
    if (!query.empty() && !IsSeparator(query.back())) query.push_back('\\');
    query += ours ? "*" : pattern;
    std::wstring wide;
    if (!ToWide(query.c_str(), &wide)) return false;
    WIN32_FIND_DATAW entry;
    // FindExInfoBasic: short names are not fetched.
    HANDLE find = ::FindFirstFileExW(wide.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        // No match in a directory that exists is an empty listing.
        if (code == ERROR_FILE_NOT_FOUND) return true;
        // A file where the directory should be is ERROR_DIRECTORY, as Windows
        // reports it (Wine says ERROR_INVALID_NAME instead).
        const DWORD attributes = ::GetFileAttributesW(ToWideOrEmpty(directory).c_str());
        const bool file = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
        return FailCode(file ? ERROR_DIRECTORY : code);
    }
    DWORD code = ERROR_SUCCESS;
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        std::string utf8 = ToUtf8(name);
        if (!ours || Matches(pattern, utf8.c_str())) names->push_back(std::move(utf8));
    } while (::FindNextFileW(find, &entry));
    code = ::GetLastError();
    ::FindClose(find);
    if (code != ERROR_NO_MORE_FILES) return FailCode(code);
    std::sort(names->begin(), names->end());
    return true;
}

}  // namespace platform
