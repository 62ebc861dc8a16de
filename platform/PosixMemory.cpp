#include "platform/Memory.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/Error.h"
#include "platform/FaultInjection.h"

namespace platform {

std::size_t PageSize() noexcept {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

namespace {

// Runs of at least this size start on a huge-page boundary and ask for huge
// pages: a large key table is read at random, one entry per lookup, and with
// small pages nearly every lookup would also miss the TLB.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

void* MapAligned(std::size_t size) noexcept {
    void* mapped = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return MAP_FAILED;
    auto* start = static_cast<unsigned char*>(mapped);
    auto* aligned = reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) &
                                                     ~(std::uintptr_t{kHugePage} - 1));
    if (aligned != start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    const std::size_t tail = static_cast<std::size_t>(start + size + kHugePage - (aligned + size));
    if (tail != 0) ::munmap(aligned + size, tail);
    // Only a hint: without huge pages the run works the same.
    ::madvise(aligned, size, MADV_HUGEPAGE);
    return aligned;
}

}  // namespace

void* MapPages(std::size_t size) noexcept {
    if (int err = fault::Injected(FaultKind::Memory)) {
        SetLastErrorFromErrno(err);
        return nullptr;
    }
    void* pages = size >= kHugePage
                      ? MapAligned(size)
                      : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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
    if (::mlock(pages, size) == 0) return true;
    const int err = errno;
    // A run larger than what the limit leaves (a big key table) still gets
    // its leading pages locked, as far as the limit allows, rather than none.
    if (err == ENOMEM || err == EAGAIN) {
        constexpr std::size_t kPiece = std::size_t{64} << 10;
        auto* at = static_cast<unsigned char*>(pages);
        for (std::size_t done = 0; done < size; done += kPiece) {
            if (::mlock(at + done, std::min(kPiece, size - done)) != 0) break;
        }
    }
    SetLastErrorFromErrno(err);
    return false;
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
