#pragma once

// Fault injection for tests: makes the Nth call of one kind of the platform
// layer fail with a chosen errno, as if the system had refused it. Off by
// default; while nothing is armed a check costs one relaxed atomic load and a
// branch that is always predicted. Armed state is process-wide and each
// arming fires once, then disarms itself.
//
// Only tests arm faults. A call that fails this way behaves exactly like a real
// failure of that call: nothing is done, the thread's last error is set from
// the errno through the one mapping of platform/Error.h.

#include <atomic>
#include <cstdint>

namespace platform {

enum class FaultKind : std::uint32_t {
    Open,      // open, also exclusive create and temporary-file creation
    Read,      // read
    Write,     // write
    Sync,      // fsync of a file or a directory
    Truncate,  // ftruncate
    Close,     // close
    Seek,      // lseek
    Stat,      // fstat / stat
    Lock,      // OFD lock and unlock
    Rename,    // rename, renameat2, link
    Memory,    // mmap and madvise of secret pages (platform/Memory.h)
    Count
};

namespace fault {

// Makes the `nth` next call of `kind` (1 = the very next) fail with `err`.
// Replaces any earlier arming of that kind. `nth` 0 or `err` 0 disarms.
void Arm(FaultKind kind, std::uint32_t nth, int err) noexcept;
// Disarms every kind.
void DisarmAll() noexcept;
// How many calls of `kind` were counted since it was last armed (counted only
// while some kind is armed).
std::uint32_t CallsSinceArmed(FaultKind kind) noexcept;

namespace detail {
extern std::atomic<bool> gAnyArmed;
int Consume(FaultKind kind) noexcept;
}  // namespace detail

// The errno with which the current call of `kind` must fail, or 0.
inline int Injected(FaultKind kind) noexcept {
    if (__builtin_expect(!detail::gAnyArmed.load(std::memory_order_relaxed), 1)) return 0;
    return detail::Consume(kind);
}

// Disarms everything when it goes out of scope; for tests.
class ScopedDisarm {
public:
    ScopedDisarm() = default;
    ScopedDisarm(const ScopedDisarm&) = delete;
    ScopedDisarm& operator=(const ScopedDisarm&) = delete;
    ~ScopedDisarm() { DisarmAll(); }
};

}  // namespace fault
}  // namespace platform
