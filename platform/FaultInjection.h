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
    Random,    // getrandom (platform/Random.h)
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

// What a counted call acts on: a descriptor (-1 when none) or a path (null
// when none), for tests that tell the calls of one kind apart.
struct Subject {
    int fd = -1;
    const char* path = nullptr;
};
// Called for every counted call, before it fails or runs, with the call's
// number among its kind (1 = first since armed) and whether it fails.
// Null (the default) observes nothing. Not synchronised: set it while no
// other thread makes platform calls.
using Observer = void (*)(FaultKind kind, std::uint32_t nth, const Subject& subject, bool fails);
void SetObserver(Observer observer) noexcept;

namespace detail {
extern std::atomic<bool> gAnyArmed;
int Consume(FaultKind kind, const Subject& subject) noexcept;
}  // namespace detail

// The errno with which the current call of `kind` must fail, or 0.
inline int Injected(FaultKind kind, Subject subject = {}) noexcept {
    if (__builtin_expect(!detail::gAnyArmed.load(std::memory_order_relaxed), 1)) return 0;
    return detail::Consume(kind, subject);
}
inline int Injected(FaultKind kind, int fd) noexcept { return Injected(kind, Subject{fd, nullptr}); }
inline int Injected(FaultKind kind, const char* path) noexcept { return Injected(kind, Subject{-1, path}); }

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
