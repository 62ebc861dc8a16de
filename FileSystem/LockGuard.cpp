/*
 * Implements the file-object lock guards and the time-limited lock loop they use. Each guard takes
 * its lock in its constructor through TakeLock and records in locked_ whether it holds it. Moves,
 * Unlock and the destructor all go through detail::HeldLock over those two members, so a lock is
 * released at most once and passes whole from one guard to another.
 */
#include <algorithm>
#include <utility>

#include "FileSystem/File.h"
#include "FileSystem/LockRetry.h"

namespace VFileSystem {

namespace detail {

bool LockWithTimeLimit(const std::function<bool()>& attempt, std::uint32_t timeoutMs,
                       const std::function<void(std::uint32_t)>& pause) {
    // The first attempt comes before any pause, so a timeout of 0 gives exactly one attempt.
    if (attempt()) return true;
    std::uint32_t remaining = timeoutMs;
    while (remaining > 0) {
        // For 7000 ms: pause 5000, try, pause 2000, try; three attempts in all, then false once
        // remaining reaches 0.
        const std::uint32_t wait = std::min(remaining, kMaxLockPauseMs);
        pause(wait);
        if (attempt()) return true;
        remaining -= wait;
    }
    return false;
}

}  // namespace detail

namespace {

template <class File>
bool TakeLock(File* file, LockWait wait) {
    // A null file gives a guard that holds nothing.
    if (!file) return false;
    // LockWait::Wait maps to Lock(false); any other value maps to Lock(true), the form the timed
    // loop retries.
    return wait == LockWait::Wait ? file->Lock(false) : file->Lock(true);
}

template <class File>
bool TakeLock(File* file, LockTimeLimit limit) {
    if (!file) return false;
    return detail::LockWithTimeLimit([file] { return file->Lock(true); }, limit.milliseconds,
                                       [](std::uint32_t ms) { VBase::Sleep(ms); });
}

// Releases a file object's lock; a guard's release never throws.
template <class File>
void UnlockObject(File* file) noexcept {
    file->Unlock();
}

}  // namespace

// ---------------------------------------------------------------------------

ReadLockGuard::ReadLockGuard(ReadableFile* file, LockWait wait) : file_(file), locked_(TakeLock(file, wait)) {}

ReadLockGuard::ReadLockGuard(ReadableFile* file, LockTimeLimit limit) : file_(file), locked_(TakeLock(file, limit)) {}

ReadLockGuard::ReadLockGuard(ReadLockGuard&& other) noexcept { *this = std::move(other); }

ReadLockGuard& ReadLockGuard::operator=(ReadLockGuard&& other) noexcept {
    if (this != &other) {
        // This guard's current lock is released first; then it takes over other's file and flag,
        // leaving other null and unlocked so that its destructor releases nothing. The self check
        // keeps a guard from releasing the lock it would take over.
        detail::HeldLock(file_, locked_).TakeOver({other.file_, other.locked_}, nullptr, UnlockObject<ReadableFile>);
    }
    return *this;
}

ReadLockGuard::~ReadLockGuard() { Unlock(); }

void ReadLockGuard::Unlock() noexcept { detail::HeldLock(file_, locked_).Release(UnlockObject<ReadableFile>); }

// ---------------------------------------------------------------------------

WriteLockGuard::WriteLockGuard(WriteableFile* file, LockWait wait) : file_(file), locked_(TakeLock(file, wait)) {}

WriteLockGuard::WriteLockGuard(WriteableFile* file, LockTimeLimit limit)
    : file_(file), locked_(TakeLock(file, limit)) {}

WriteLockGuard::WriteLockGuard(WriteLockGuard&& other) noexcept { *this = std::move(other); }

WriteLockGuard& WriteLockGuard::operator=(WriteLockGuard&& other) noexcept {
    if (this != &other) {
        detail::HeldLock(file_, locked_).TakeOver({other.file_, other.locked_}, nullptr, UnlockObject<WriteableFile>);
    }
    return *this;
}

WriteLockGuard::~WriteLockGuard() { Unlock(); }

void WriteLockGuard::Unlock() noexcept { detail::HeldLock(file_, locked_).Release(UnlockObject<WriteableFile>); }

}  // namespace VFileSystem
