#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/Error.h"
#include "platform/FaultInjection.h"
#include "platform/StdioShim.h"
#include "platform/Stream.h"
#include "platform/WinOpen.h"

namespace platform {
namespace {

using fault::Injected;

// Descriptors made in append mode by StreamOverDescriptor. The C library
// keeps that flag where no call can read it, so this layer remembers it until
// the stream is closed. Never destroyed, so nothing runs at unload.
struct Appending {
    std::mutex mutex;
    std::set<FileHandle> descriptors;
};

Appending& AppendingDescriptors() {
    static Appending* appending = new Appending();
    return *appending;
}

void Remember(FileHandle file, bool appending) {
    Appending& all = AppendingDescriptors();
    std::lock_guard<std::mutex> lock(all.mutex);
    if (appending) {
        all.descriptors.insert(file);
    } else {
        all.descriptors.erase(file);
    }
}

// Cuts the regular file behind `file` to length 0.
bool CutToZero(FileHandle file) {
    if (int err = Injected(FaultKind::Truncate, file)) return Fail(err);
    FILE_END_OF_FILE_INFO end = {};
    if (!::SetFileInformationByHandle(HandleOf(file), FileEndOfFileInfo, &end, sizeof end)) return FailWin();
    return true;
}

}  // namespace

FileHandle OpenFile(const char* path, Access access, Creation creation) {
    DWORD rights;
    switch (access) {
        case Access::Read: rights = GENERIC_READ; break;
        case Access::Write: rights = GENERIC_WRITE; break;
        case Access::ReadWrite: rights = GENERIC_READ | GENERIC_WRITE; break;
        default: return FailOpenCode(ERROR_INVALID_PARAMETER);
    }
    DWORD disposition;
    switch (creation) {
        case Creation::ExistingOnly: disposition = OPEN_EXISTING; break;
        // Cut below, once the file is known not to be a directory (CreateFileW
        // refuses one) and what was there may be cut.
        case Creation::CreateOrTruncate:
        case Creation::CreateOrOpen: disposition = OPEN_ALWAYS; break;
        default: return FailOpenCode(ERROR_INVALID_PARAMETER);
    }
    UniqueFile file(OpenPath(path, rights, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN));
    if (!file.Valid()) return kInvalidFile;
    if (creation == Creation::CreateOrTruncate && ::GetFileType(HandleOf(file.Get())) == FILE_TYPE_DISK &&
        !TruncateFile(file.Get(), 0)) {
        return kInvalidFile;
    }
    return file.Release();
}

FileHandle OpenForWritingUnlessSame(const char* path, FileHandle keep, bool* sameAsKeep) {
    *sameAsKeep = false;
    UniqueFile file(OpenPath(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL));
    if (!file.Valid()) return kInvalidFile;
    if (int err = Injected(FaultKind::Stat, file.Get())) return FailOpen(err);
    bool same = false;
    if (!SameRegularFile(file.Get(), keep, &same)) return kInvalidFile;
    if (same) {
        *sameAsKeep = true;
        return FailOpenCode(ERROR_INVALID_PARAMETER);
    }
    if (::GetFileType(HandleOf(file.Get())) == FILE_TYPE_DISK && !CutToZero(file.Get())) return kInvalidFile;
    return file.Release();
}

// An "a" mode needs a descriptor in append mode, which only a new descriptor
// can be: one over a duplicate of the handle replaces `file`, which is closed
// once the stream stands.
std::FILE* StreamOverDescriptor(FileHandle file, const char* mode) {
    if (int err = Injected(FaultKind::Open, file)) {
        Fail(err);
        return nullptr;
    }
    if (!mode) {
        FailCode(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    if (!std::strchr(mode, 'a')) {
        std::FILE* stream = ::_fdopen(file, mode);
        if (!stream) Fail(errno);
        return stream;
    }
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        FailWin();
        return nullptr;
    }
    const FileHandle appending = AdoptHandle(copy, _O_APPEND);
    if (appending == kInvalidFile) return nullptr;
    std::FILE* stream = ::_fdopen(appending, mode);
    if (!stream) {
        Fail(errno);
        ::_close(appending);
        return nullptr;
    }
    Remember(appending, true);
    ::_close(file);
    return stream;
}

bool CloseStream(std::FILE* stream) {
    if (!stream) return Fail(EBADF);
    const int fd = stdio::FdOf(stream);
    Remember(fd, false);
    if (int err = Injected(FaultKind::Close, fd)) {
        std::fclose(stream);
        return Fail(err);
    }
    // fclose releases the stream and its descriptor whatever it reports.
    if (std::fclose(stream) != 0) return Fail(errno);
    return true;
}

bool IsOpenDescriptor(FileHandle file) { return HandleOf(file) != INVALID_HANDLE_VALUE; }

bool SyncDescriptor(FileHandle file) {
    if (int err = Injected(FaultKind::Sync, file)) return Fail(err);
    HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // A pipe, console or device has nothing on a disk to force.
    if (::GetFileType(handle) != FILE_TYPE_DISK) return true;
    if (!::FlushFileBuffers(handle)) {
        // A handle opened for reading only has nothing of its own to force.
        if (::GetLastError() == ERROR_ACCESS_DENIED) return true;
        return FailWin();
    }
    return true;
}

bool SameRegularFile(FileHandle a, FileHandle b, bool* same) {
    *same = false;
    if (int err = Injected(FaultKind::Stat, a)) return Fail(err);
    HANDLE ha = HandleOf(a);
    HANDLE hb = HandleOf(b);
    if (ha == INVALID_HANDLE_VALUE || hb == INVALID_HANDLE_VALUE) return false;
    if (::GetFileType(ha) != FILE_TYPE_DISK || ::GetFileType(hb) != FILE_TYPE_DISK) return true;
    FileIdentity ia;
    FileIdentity ib;
    if (!IdentityOfHandle(ha, &ia) || !IdentityOfHandle(hb, &ib)) return false;
    *same = ia.SameFileAs(ib);
    return true;
}

bool IsAppending(FileHandle file, bool* appending) {
    *appending = false;
    if (HandleOf(file) == INVALID_HANDLE_VALUE) return false;
    Appending& all = AppendingDescriptors();
    std::lock_guard<std::mutex> lock(all.mutex);
    *appending = all.descriptors.count(file) != 0;
    return true;
}

}  // namespace platform
