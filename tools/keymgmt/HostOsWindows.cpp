// The Windows twin of HostOs.cpp: the same services over the Win32 API. The
// descriptors it hands out are C runtime descriptors over Win32 handles
// (_open_osfhandle), never inheritable, so the library (which shares the C
// runtime) takes them as its own. Failures carry the GetLastError code in
// their HRESULT (0x8007xxxx) and the system's text.

#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "tools/keymgmt/Failure.h"
#include "tools/keymgmt/HostOs.h"

namespace keymgmt::os {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The byte that the library's locks take (platform/WinFile.cpp): far beyond
// any data, so that its locks stay advisory.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

std::string Narrow(const wchar_t* wide, std::size_t length) {
    if (length == 0) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), utf8.data(), size, nullptr, nullptr);
    return utf8;
}

// The library's description of a system error code (FormatMessageW there).
std::string SystemText(DWORD code) {
    const std::wstring text = VBase::GetSystemErrorDescription(code).str();
    return Narrow(text.data(), text.size());
}

Failure SystemFailure(const std::string& what, DWORD code) {
    Exit exit = Exit::Failed;
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) exit = Exit::NotFound;
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_SHARING_VIOLATION) exit = Exit::Busy;
    return Failure(exit, what + ": " + SystemText(code), static_cast<HRESULT>(HRESULT_FROM_WIN32(code)));
}

Failure LastFailure(const std::string& what) { return SystemFailure(what, ::GetLastError()); }

std::string::size_type LastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

std::string DirectoryOf(const std::string& path) {
    const auto slash = LastSeparator(path);
    if (slash == std::string::npos) return ".";
    if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const auto slash = LastSeparator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Beside(const std::string& path, const std::string& name) {
    const std::string directory = DirectoryOf(path);
    return directory.back() == '\\' || directory.back() == '/' ? directory + name : directory + "\\" + name;
}

HANDLE HandleOf(std::intptr_t fd) {
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(static_cast<int>(fd)));
}

// The handle as a descriptor that owns it; closes it when that fails.
int Adopt(HANDLE handle, int flags, const std::string& what) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (fd < 0) {
        ::CloseHandle(handle);
        throw Failure(Exit::Failed, what + ": no descriptor is free", E_FAIL);
    }
    return fd;
}

int DuplicateOf(std::intptr_t fd) {
    HANDLE copy = INVALID_HANDLE_VALUE;
    // Not _dup, which makes the new handle inheritable.
    if (!::DuplicateHandle(::GetCurrentProcess(), HandleOf(fd), ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        throw LastFailure("cannot duplicate a descriptor");
    }
    return Adopt(copy, 0, "cannot duplicate a descriptor");
}

HANDLE OpenForInformation(const std::string& path) {
    return ::CreateFileW(Wide(path).c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::string KindOf(HANDLE handle) {
    switch (::GetFileType(handle)) {
        case FILE_TYPE_CHAR: return "character device";
        case FILE_TYPE_PIPE: return "pipe";
        case FILE_TYPE_DISK: break;
        default: return "special file";
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) return "special file";
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "directory" : "regular file";
}

bool SameOpenFile(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION x;
    BY_HANDLE_FILE_INFORMATION y;
    return ::GetFileInformationByHandle(a, &x) && ::GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

// Whether `path` names the file open as `held`.
bool Names(const std::string& path, HANDLE held) {
    HANDLE named = ::CreateFileW(Wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    const bool same = SameOpenFile(named, held);
    ::CloseHandle(named);
    return same;
}

// The current user's security identifier, as text.
std::wstring UserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    unsigned char buffer[256];
    DWORD size = 0;
    std::wstring text;
    wchar_t* sid = nullptr;
    if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
        text = sid;
        ::LocalFree(sid);
    }
    ::CloseHandle(token);
    return text;
}

// A private file's security: full control for the user, the system and the
// administrators, nothing for anyone else, nothing inherited (what mode 0600
// is on POSIX). Owns the descriptor.
class PrivateSecurity {
public:
    PrivateSecurity() {
        const std::wstring sddl = L"D:P(A;;FA;;;" + UserSid() + L")(A;;FA;;;SY)(A;;FA;;;BA)";
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                    nullptr)) {
            throw LastFailure("cannot describe a private file's access");
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;
    ~PrivateSecurity() { ::LocalFree(descriptor_); }
    SECURITY_ATTRIBUTES* Get() { return &attributes_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_ = {};
};

// Creates `path` for reading and writing, private, failing on any existing
// name (a link included, which is never followed). `share` and `flags` as
// CreateFileW takes them.
HANDLE CreatePrivate(const std::string& path, DWORD share = kShareAll, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    PrivateSecurity security;
    return ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC | DELETE, share,
                         security.Get(), CREATE_NEW, flags, nullptr);
}

// Gives `file` the access control list of the file at `model` (what keeping
// a replaced file's mode is on POSIX); silent where that cannot be read.
void CopyAccessList(HANDLE file, const std::string& model) {
    HANDLE source = OpenForInformation(model);
    if (source == INVALID_HANDLE_VALUE) return;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(source, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                          &descriptor) == ERROR_SUCCESS) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ::GetSecurityDescriptorControl(descriptor, &control, &revision);
        const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED)
                                                                           ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                           : UNPROTECTED_DACL_SECURITY_INFORMATION);
        ::SetSecurityInfo(file, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
        ::LocalFree(descriptor);
    }
    ::CloseHandle(source);
}

// Temporary files to remove when a console event ends the process. Fixed
// storage, like the POSIX twin's signal slots.
constexpr int kSlots = 4;
constexpr std::size_t kSlotSize = 4096;
wchar_t g_slotPath[kSlots][kSlotSize];
volatile LONG g_slotUsed[kSlots];

BOOL WINAPI RemoveTemporaries(DWORD /*event*/) {
    for (int i = 0; i < kSlots; ++i) {
        if (g_slotUsed[i]) ::DeleteFileW(g_slotPath[i]);
    }
    return FALSE;  // the default handler ends the process
}

void ForgetTemporary(const std::string& path) {
    const std::wstring wide = Wide(path);
    for (int i = 0; i < kSlots; ++i) {
        if (g_slotUsed[i] && wide == g_slotPath[i]) g_slotUsed[i] = 0;
    }
}

void Watch(const std::string& path) {
    const std::wstring wide = Wide(path);
    if (wide.size() >= kSlotSize) return;
    for (int i = 0; i < kSlots; ++i) {
        if (!g_slotUsed[i]) {
            std::memcpy(g_slotPath[i], wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
            g_slotUsed[i] = 1;
            return;
        }
    }
}

// Creates a new private file named `prefix` and twelve random hex digits
// (CreatePrivate with `share` and `flags`) and keeps it open; `path` gets its
// name. Watched, unless it deletes itself on close. Throws `failure` with
// the system's reason, and `exhausted` when every name tried was taken.
int CreateExclusively(const std::string& prefix, DWORD share, DWORD flags, const std::string& failure,
                      const std::string& exhausted, std::string& path) {
    const bool watched = (flags & FILE_FLAG_DELETE_ON_CLOSE) == 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[6];
        if (!RandomBytes(random, sizeof random)) {
            throw Failure(Exit::Failed, "the random generator failed", E_FAIL);
        }
        static const char digits[] = "0123456789abcdef";
        path = prefix;
        for (unsigned char b : random) {
            path.push_back(digits[b >> 4]);
            path.push_back(digits[b & 15]);
        }
        if (watched) Watch(path);
        HANDLE handle = CreatePrivate(path, share, flags);
        if (handle != INVALID_HANDLE_VALUE) return Adopt(handle, 0, failure);
        const DWORD code = ::GetLastError();
        if (watched) ForgetTemporary(path);
        if (code != ERROR_FILE_EXISTS) throw SystemFailure(failure, code);
    }
    throw Failure(Exit::Failed, exhausted, HR_FILE_EXISTS);
}

// Creates the private temporary beside `target` and keeps it open.
int CreateTemporaryBeside(const std::string& target, std::string& path) {
    return CreateExclusively(Beside(target, "." + NameOf(target) + ".keymgmt-"), kShareAll, FILE_ATTRIBUTE_NORMAL,
                             "cannot create a file in '" + DirectoryOf(target) + "'",
                             "cannot find a free temporary name beside '" + target + "'", path);
}

bool IsPipeName(const std::string& path) {
    return path.rfind("\\\\.\\pipe\\", 0) == 0 || path.rfind("//./pipe/", 0) == 0;
}

// The standard descriptor `fd` in binary mode, duplicated.
int StandardStream(int fd) {
    ::_setmode(fd, _O_BINARY);
    return DuplicateOf(fd);
}

}  // namespace

bool WriteAll(std::intptr_t fd, const unsigned char* data, std::size_t size) {
    HANDLE handle = HandleOf(fd);
    while (size > 0) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
        if (!::WriteFile(handle, data, chunk, &written, nullptr)) return false;
        if (written == 0) {
            ::SetLastError(ERROR_DISK_FULL);
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

std::int64_t ReadSome(std::intptr_t fd, unsigned char* data, std::size_t size) {
    DWORD read = 0;
    const auto chunk = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
    if (::ReadFile(HandleOf(fd), data, chunk, &read, nullptr)) return read;
    // The writer of a pipe is gone: the end of the data.
    return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

void CloseDescriptor(std::intptr_t fd) {
    if (fd >= 0) ::_close(static_cast<int>(fd));
}

std::intptr_t Duplicate(std::intptr_t fd) { return DuplicateOf(fd); }

PipeEnds MakePipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    // A 1 MiB buffer: the library's plaintext chunks are up to that size.
    if (!::CreatePipe(&read, &write, nullptr, 1 << 20)) throw LastFailure("cannot create a pipe");
    const int readEnd = Adopt(read, _O_RDONLY, "cannot create a pipe");
    try {
        return {readEnd, Adopt(write, 0, "cannot create a pipe")};
    } catch (...) {
        ::_close(readEnd);
        throw;
    }
}

std::intptr_t OpenNullDevice() {
    HANDLE handle = ::CreateFileW(L"NUL", GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw LastFailure("cannot open 'NUL'");
    return Adopt(handle, 0, "cannot open 'NUL'");
}

std::string LastErrorText() { return SystemText(::GetLastError()); }

std::unique_ptr<Output> Output::Open(const std::string& argument) {
    std::unique_ptr<Output> out(new Output);
    if (argument == "-") {
        out->fd_ = StandardStream(1);
        out->stream_ = true;
        out->name_ = "standard output";
        return out;
    }
    out->name_ = argument;
    // A pipe is written in place; opening one without access would take one
    // of its instances.
    HANDLE probe = IsPipeName(argument) ? INVALID_HANDLE_VALUE : OpenForInformation(argument);
    const DWORD code = IsPipeName(argument) ? ERROR_SUCCESS : ::GetLastError();
    std::string kind = IsPipeName(argument) ? "pipe" : "";
    if (probe != INVALID_HANDLE_VALUE) {
        kind = KindOf(probe);
        ::CloseHandle(probe);
    } else if (!IsPipeName(argument) && code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
        throw SystemFailure("cannot use the output '" + argument + "'", code);
    }
    if (kind == "pipe" || kind == "character device") {
        HANDLE handle = ::CreateFileW(Wide(argument).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0,
                                      nullptr);
        if (handle == INVALID_HANDLE_VALUE) throw LastFailure("cannot open the output '" + argument + "'");
        out->fd_ = Adopt(handle, 0, "cannot open the output '" + argument + "'");
        out->stream_ = true;
        return out;
    }
    if (!kind.empty() && kind != "regular file") {
        throw Failure(Exit::Usage, "the output '" + argument + "' is a " + kind, E_INVALIDARG);
    }
    out->replacing_ = !kind.empty();
    out->fd_ = CreateTemporaryBeside(out->name_, out->temp_);
    if (out->replacing_) CopyAccessList(HandleOf(out->fd_), out->name_);
    return out;
}

std::unique_ptr<Output> Output::OpenSpool(const std::string& directory) {
    std::unique_ptr<Output> out(new Output);
    out->name_ = directory;
    out->spool_ = true;
    const bool separated = !directory.empty() && (directory.back() == '\\' || directory.back() == '/');
    std::string path;
    // Shared with no one: no other handle to it can ever be opened, and the
    // system deletes it when the last handle closes, however the process ends.
    out->fd_ = CreateExclusively(separated ? directory + ".keymgmt-spool-" : directory + "\\.keymgmt-spool-", 0,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                 "cannot create a temporary file in '" + directory + "'",
                                 "cannot find a free temporary name in '" + directory + "'", path);
    return out;
}

Output::~Output() {
    if (!stream_ && !published_ && !temp_.empty()) {
        // Only a file this process created under that name is removed; the
        // name goes once the handle below is closed.
        if (Names(temp_, HandleOf(fd_))) ::DeleteFileW(Wide(temp_).c_str());
        ForgetTemporary(temp_);
    }
    if (fd_ >= 0) ::_close(fd_);
}

std::intptr_t Output::Duplicate() const { return DuplicateOf(fd_); }

void Output::Write(const unsigned char* data, std::size_t size) {
    if (!WriteAll(fd_, data, size)) throw LastFailure("cannot write " + Described());
}

std::int64_t Output::Written() const {
    LARGE_INTEGER size;
    if (stream_ || !::GetFileSizeEx(HandleOf(fd_), &size)) return 0;
    return size.QuadPart;
}

void Output::Rewind() {
    if (stream_) return;
    HANDLE handle = HandleOf(fd_);
    LARGE_INTEGER zero = {};
    if (!::SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle)) {
        throw LastFailure("cannot empty '" + temp_ + "'");
    }
}

void Output::Seek(std::int64_t offset) {
    LARGE_INTEGER at;
    at.QuadPart = offset;
    if (!::SetFilePointerEx(HandleOf(fd_), at, nullptr, FILE_BEGIN)) throw LastFailure("cannot write " + Described());
}

void Output::Cut() {
    if (!::SetEndOfFile(HandleOf(fd_))) throw LastFailure("cannot write " + Described());
}

void Output::Publish(bool durable) {
    if (stream_ || spool_) return;
    HANDLE handle = HandleOf(fd_);
    if (!Names(temp_, handle)) {
        throw Failure(Exit::Busy,
                      "the temporary file '" + temp_ + "' was replaced by another process; '" + name_ +
                          "' was left as it was",
                      E_FAIL);
    }
    if (durable && !::FlushFileBuffers(handle)) throw LastFailure("cannot write '" + name_ + "'");
    // The handle shares delete access, so the file can be renamed while open.
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
    if (!::MoveFileExW(Wide(temp_).c_str(), Wide(name_).c_str(), flags)) {
        throw LastFailure("cannot replace '" + name_ + "'");
    }
    published_ = true;
    ForgetTemporary(temp_);
}

std::unique_ptr<Input> Input::Open(const std::string& argument) {
    std::unique_ptr<Input> in(new Input);
    if (argument == "-") {
        in->fd_ = StandardStream(0);
        in->name_ = "standard input";
    } else {
        in->name_ = argument;
        HANDLE handle = ::CreateFileW(Wide(argument).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD code = ::GetLastError();
            const DWORD attributes = ::GetFileAttributesW(Wide(argument).c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                throw Failure(Exit::Usage, "the input '" + argument + "' is a directory", E_INVALIDARG);
            }
            throw SystemFailure("cannot open the input '" + argument + "'", code);
        }
        in->fd_ = Adopt(handle, _O_RDONLY, "cannot open the input '" + argument + "'");
    }
    HANDLE handle = HandleOf(in->fd_);
    in->seekable_ = ::GetFileType(handle) == FILE_TYPE_DISK;
    if (in->seekable_) {
        // Shared, one attempt, held while the descriptor is open: a writer
        // that holds the file exclusively refuses the command.
        OVERLAPPED at = {};
        at.OffsetHigh = kLockOffsetHigh;
        if (!::LockFileEx(handle, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) &&
            ::GetLastError() == ERROR_LOCK_VIOLATION) {
            throw Failure(Exit::Busy, "the input '" + in->name_ + "' is locked by another process", HR_LOCK_VIOLATION);
        }
    }
    return in;
}

Input::~Input() {
    if (fd_ >= 0) ::_close(fd_);
}

std::int64_t Input::Size() const {
    LARGE_INTEGER size;
    if (!seekable_ || !::GetFileSizeEx(HandleOf(fd_), &size)) return -1;
    return size.QuadPart;
}

std::intptr_t Input::Duplicate() const { return DuplicateOf(fd_); }

std::size_t Input::Read(unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const std::int64_t n = ReadSome(fd_, data + done, size - done);
        if (n < 0) throw LastFailure("cannot read '" + name_ + "'");
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void CreatePrivateFile(const std::string& path, const unsigned char* data, std::size_t size) {
    // CREATE_NEW: never through a link planted at the path, never over an
    // existing key file.
    HANDLE handle = CreatePrivate(path);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_EXISTS) {
            throw Failure(Exit::Failed, "'" + path + "' already exists; it is never overwritten", HR_FILE_EXISTS);
        }
        throw SystemFailure("cannot create '" + path + "'", code);
    }
    const int fd = Adopt(handle, 0, "cannot create '" + path + "'");
    const bool written = WriteAll(fd, data, size) && ::FlushFileBuffers(handle);
    const DWORD code = ::GetLastError();
    ::_close(fd);
    if (!written) {
        ::DeleteFileW(Wide(path).c_str());
        throw SystemFailure("cannot write '" + path + "'", code);
    }
}

FileStamp Stamp(const std::string& path) {
    FileStamp stamp;
    HANDLE handle = OpenForInformation(path);
    if (handle == INVALID_HANDLE_VALUE) return stamp;
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(handle, &info)) {
        stamp.exists = true;
        stamp.device = info.dwVolumeSerialNumber;
        stamp.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        stamp.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                               info.nFileSizeLow);
        const auto ticks = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
            info.ftLastWriteTime.dwLowDateTime);
        stamp.modifiedNs = (ticks - kUnixEpochTicks) * 100;
    }
    ::CloseHandle(handle);
    return stamp;
}

std::int64_t SizeOf(const std::string& path) {
    const FileStamp stamp = Stamp(path);
    return stamp.exists ? stamp.size : -1;
}

// Windows cannot ask about a lock without trying it: the lock byte is taken
// exclusively for a moment and given back at once.
bool IsLockedByAnother(const std::string& path) {
    HANDLE handle = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED at = {};
    at.OffsetHigh = kLockOffsetHigh;
    bool locked = false;
    if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        ::UnlockFileEx(handle, 0, 1, 0, &at);
    } else {
        locked = ::GetLastError() == ERROR_LOCK_VIOLATION;
    }
    ::CloseHandle(handle);
    return locked;
}

namespace {

std::string AccountName(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (sid && ::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
        const std::string user = Narrow(name, nameSize);
        return domainSize ? Narrow(domain, domainSize) + "\\" + user : user;
    }
    wchar_t* text = nullptr;
    std::string result;
    if (sid && ::ConvertSidToStringSidW(sid, &text)) {
        result = Narrow(text, std::wcslen(text));
        ::LocalFree(text);
    }
    return result;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != FALSE; }

// Whether the list lets anyone but the owner, the system and the
// administrators read or write the file (what group and other bits are on
// POSIX). No list at all lets everyone in.
bool OpenToOthers(PACL dacl, PSID owner) {
    if (!dacl) return true;
    constexpr ACCESS_MASK kDataAccess =
        FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_READ | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (!(allowed->Mask & kDataAccess)) continue;
        if ((owner && ::EqualSid(sid, owner)) || IsWellKnown(sid, WinLocalSystemSid) ||
            IsWellKnown(sid, WinBuiltinAdministratorsSid) || IsWellKnown(sid, WinCreatorOwnerSid)) {
            continue;
        }
        return true;
    }
    return false;
}

}  // namespace

FileFacts Facts(const std::string& path) {
    FileFacts facts;
    HANDLE handle = OpenForInformation(path);
    if (handle == INVALID_HANDLE_VALUE) return facts;
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(handle, &info)) {
        facts.exists = true;
        facts.kind = KindOf(handle);
        facts.regular = facts.kind == "regular file";
        facts.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                               info.nFileSizeLow);
        const bool readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
        PSID owner = nullptr;
        PSID group = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        const bool known = ::GetSecurityInfo(handle, SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                 DACL_SECURITY_INFORMATION,
                                             &owner, &group, &dacl, nullptr, &descriptor) == ERROR_SUCCESS;
        // The mode bits an operator reads: the owner's, and the group's and
        // others' when the access list lets others in.
        const std::uint32_t owners = readOnly ? 0400 : 0600;
        facts.mode = owners | ((!known || OpenToOthers(dacl, owner)) ? (readOnly ? 044 : 066) : 0);
        if (known) {
            facts.owner = AccountName(owner);
            facts.group = AccountName(group);
            ::LocalFree(descriptor);
        }
    }
    ::CloseHandle(handle);
    return facts;
}

void RequireReadableFile(const std::string& path, const std::string& what) {
    // A pipe is opened without waiting: CreateFileW fails at once when it
    // has no free instance.
    HANDLE handle = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            throw SystemFailure("cannot read the " + what + " '" + path + "'", code);
        }
        throw Failure(Exit::Failed, "the " + what + " '" + path + "' is a directory, not a regular file",
                      E_INVALIDARG);
    }
    const std::string kind = KindOf(handle);
    ::CloseHandle(handle);
    if (kind != "regular file") {
        throw Failure(Exit::Failed, "the " + what + " '" + path + "' is a " + kind + ", not a regular file",
                      E_INVALIDARG);
    }
}

void TakeOwnerOf(const std::string& path, const std::string& like) {
    HANDLE model = OpenForInformation(like);
    if (model == INVALID_HANDLE_VALUE) return;
    PSID owner = nullptr;
    PSID group = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(model, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, &owner,
                          &group, nullptr, nullptr, &descriptor) == ERROR_SUCCESS) {
        HANDLE file = ::CreateFileW(Wide(path).c_str(), WRITE_OWNER, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            // Setting another owner needs a privilege; silent without it.
            if (::SetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                                  owner, group, nullptr, nullptr) != ERROR_SUCCESS) {
                ::SetSecurityInfo(file, SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION, nullptr, group, nullptr,
                                  nullptr);
            }
            ::CloseHandle(file);
        }
        ::LocalFree(descriptor);
    }
    ::CloseHandle(model);
}

std::vector<std::string> ListDirectory(const std::string& directory) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW(Wide(Beside(directory + "\\x", "*")).c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = Narrow(entry.cFileName, std::wcslen(entry.cFileName));
        if (name != "." && name != "..") names.push_back(name);
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    return names;
}

// The counterpart of root: a member of the administrators with an elevated
// token.
bool IsRoot() {
    unsigned char sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    BOOL member = FALSE;
    return ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) &&
           ::CheckTokenMembership(nullptr, sid, &member) && member;
}

// Windows has no per-process switch for crash dumps: Windows Error Reporting
// writes them as the machine is configured. What the process can do is keep
// the error dialog (and the debugger it offers) away.
bool RandomBytes(unsigned char* out, std::size_t size) noexcept {
    while (size != 0) {
        const ULONG part = size < 0x40000000u ? static_cast<ULONG>(size) : 0x40000000u;
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        out += part;
        size -= part;
    }
    return true;
}

void Wipe(void* data, std::size_t size) noexcept {
    if (size != 0) ::SecureZeroMemory(data, size);
}

void DisableCoreDumps() { ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX); }

// A console, not merely a character device (NUL is one too).
bool StderrIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}

// Ctrl+C, Ctrl+Break and closing the console remove the watched temporaries
// before the process ends. A write to a closed pipe fails with an error on
// Windows; there is no signal to ignore.
void InstallSignalHandlers() { ::SetConsoleCtrlHandler(RemoveTemporaries, TRUE); }

std::vector<std::string> Arguments(int, char**) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) throw LastFailure("cannot read the command line");
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        const int length = static_cast<int>(std::wcslen(wide[i]));
        const int size = length == 0 ? 0
                                      : ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide[i], length, nullptr,
                                                              0, nullptr, nullptr);
        if (length != 0 && size == 0) {
            ::LocalFree(wide);
            throw Failure(Exit::Usage, "argument " + std::to_string(i) + " is not valid Unicode text", E_INVALIDARG);
        }
        arguments.push_back(Narrow(wide[i], static_cast<std::size_t>(length)));
    }
    ::LocalFree(wide);
    return arguments;
}

// The C runtime's text mode would write "\r\n" for every "\n".
void UseBinaryStandardStreams() {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace keymgmt::os
