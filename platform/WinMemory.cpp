#include "platform/Memory.h"

#include <windows.h>

#include "platform/Error.h"
#include "platform/FaultInjection.h"

namespace platform {

std::size_t PageSize() noexcept {
    static const std::size_t size = [] {
        SYSTEM_INFO info;
        ::GetSystemInfo(&info);
        return static_cast<std::size_t>(info.dwPageSize);
    }();
    return size;
}

void* MapPages(std::size_t size) noexcept {
    if (int err = fault::Injected(FaultKind::Memory)) {
        SetLastErrorFromErrno(err);
        return nullptr;
    }
    // Committed pages are zeroed by the system.
    void* pages = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!pages) SetLastError(::GetLastError());
    return pages;
}

void UnmapPages(void* pages, std::size_t /*size*/) noexcept {
    if (pages) ::VirtualFree(pages, 0, MEM_RELEASE);
}

// Windows has no per-range exclusion from crash dumps: a process dump holds
// all of its memory. Keeping such dumps from being written is a matter of the
// host's configuration (Windows Error Reporting). The fault hook stays, so
// callers' handling of a refusal is tested here too.
bool ExcludeFromDumps(void* /*pages*/, std::size_t /*size*/) noexcept {
    if (int err = fault::Injected(FaultKind::Memory)) {
        SetLastErrorFromErrno(err);
        return false;
    }
    return true;
}

// VirtualLock keeps the pages in the working set (within its minimum size),
// so they are not written to the page file while the process runs.
bool LockInMemory(void* pages, std::size_t size) noexcept {
    if (!::VirtualLock(pages, size)) {
        SetLastError(::GetLastError());
        return false;
    }
    return true;
}

void UnlockInMemory(void* pages, std::size_t size) noexcept { ::VirtualUnlock(pages, size); }

// Windows processes are never forked: nothing needs to run around a fork.
bool RunAroundFork(void (*)(), void (*)(), void (*)()) noexcept { return true; }

void Wipe(void* data, std::size_t size) noexcept {
    if (size != 0) ::SecureZeroMemory(data, size);
}

}  // namespace platform
