#pragma once

// The time-limited lock loop of the lock guards, apart from the guards so that
// tests can count its attempts and pauses without sleeping. Not installed.

#include <cstdint>
#include <functional>

namespace VFileSystem::internal {

// The longest pause between two attempts.
inline constexpr std::uint32_t kMaxLockPauseMs = 5000;

// One `attempt` at once; then, while it fails and time is left, `pause` for
// min(remaining, 5000) ms and attempt again: 1 + ceil(timeoutMs / 5000)
// attempts at most, spread over `timeoutMs` (12000 ms pauses 5000, 5000 and
// 2000 ms). Returns whether an attempt succeeded. What `attempt` throws passes
// through.
bool LockWithTimeLimit(const std::function<bool()>& attempt, std::uint32_t timeoutMs,
                       const std::function<void(std::uint32_t)>& pause);

}  // namespace VFileSystem::internal
