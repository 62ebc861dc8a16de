#include "platform/Memory.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Error.h"
#include "platform/FaultInjection.h"

namespace platform {

std::size_t PageSize() noexcept {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

void* MapPages(std::size_t size) noexcept {
    if (int err = fault::Injected(FaultKind::Memory)) {
        SetLastErrorFromErrno(err);
        return nullptr;
    }
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    return pages;
}

void UnmapPages(void* pages, std::size_t size) noexcept {
    if (pages) ::munmap(pages, size);
}

bool ExcludeFromDumps(void* pages, std::size_t size) noexcept {
    if (int err = fault::Injected(FaultKind::Memory)) {
        SetLastErrorFromErrno(err);
        return false;
    }
    if (::madvise(pages, size, MADV_DONTDUMP) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool LockInMemory(void* pages, std::size_t size) noexcept {
    if (::mlock(pages, size) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

void UnlockInMemory(void* pages, std::size_t size) noexcept { ::munlock(pages, size); }

bool RunAroundFork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
    const int err = ::pthread_atfork(prepare, parent, child);
    if (err != 0) {
        SetLastErrorFromErrno(err);
        return false;
    }
    return true;
}

void Wipe(void* data, std::size_t size) noexcept {
    if (size != 0) ::explicit_bzero(data, size);
}

}  // namespace platform
