#pragma once

// What the lock guards of the file objects (File.h) and of descriptors
// (LowLevelFile.h) share: the hold-and-release of a lock, and the time-limited
// lock loop, apart from the guards so that tests can count its attempts and
// pauses without sleeping. Not installed.

#include <cstdint>
#include <functional>
#include <utility>

namespace VFileSystem::detail {

// The longest pause between two attempts.
inline constexpr std::uint32_t kMaxLockPauseMs = 5000;

// One `attempt` at once; then, while it fails and time is left, `pause` for
// min(remaining, 5000) ms and attempt again: 1 + ceil(timeoutMs / 5000)
// attempts at most, spread over `timeoutMs` (12000 ms pauses 5000, 5000 and
// 2000 ms). Returns whether an attempt succeeded. What `attempt` throws passes
// through.
bool LockWithTimeLimit(const std::function<bool()>& attempt, std::uint32_t timeoutMs,
                       const std::function<void(std::uint32_t)>& pause);

// A guard's lock, seen through references to the guard's own members (what is
// locked - a file object or a descriptor - and whether the guard holds the
// lock), so that every guard keeps its installed layout.
template <class Target>
class HeldLock {
public:
    HeldLock(Target& target, bool& locked) noexcept : target_(target), locked_(locked) {}

    // `take(target)` when the lock is not held; held once that returns. What
    // `take` throws passes through, the lock then not held.
    template <class Take>
    void Retake(Take take) {
        if (locked_) return;
        take(target_);
        locked_ = true;
    }
    // `unlock(target)` when the lock is held, after marking it released, so
    // that a throwing unlock leaves the guard holding nothing; a second call
    // does nothing.
    template <class Unlock>
    void Release(Unlock unlock) {
        if (!locked_) return;
        locked_ = false;
        unlock(target_);
    }
    // Releases this lock, then takes over `from`'s target and lock, leaving
    // `from` with `empty` and no lock.
    template <class Unlock>
    void TakeOver(HeldLock from, Target empty, Unlock unlock) {
        Release(unlock);
        target_ = std::exchange(from.target_, empty);
        locked_ = std::exchange(from.locked_, false);
    }

private:
    Target& target_;
    bool& locked_;
};

}  // namespace VFileSystem::detail
