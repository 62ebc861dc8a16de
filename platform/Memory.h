#pragma once

// Memory of the operating system for secrets: whole pages of their own,
// excluded from core dumps and locked in memory where the process may.
//
// The functions never throw. A function that fails returns null or false and
// sets the thread's last error (platform/Error.h).

#include <cstddef>

namespace platform {

// The size of a memory page, a power of two.
std::size_t PageSize() noexcept;

// `size` bytes (a multiple of PageSize()) of zeroed, readable and writable
// pages that no other allocation shares. Null when the system refuses them.
// The caller returns them with UnmapPages.
void* MapPages(std::size_t size) noexcept;
// Returns pages of MapPages, `size` as given there.
void UnmapPages(void* pages, std::size_t size) noexcept;

// Leaves the pages (start and size page-aligned) out of core dumps of this
// process; a child made by fork inherits that. False when the system refuses.
bool ExcludeFromDumps(void* pages, std::size_t size) noexcept;
// Keeps the pages in memory, so that they are never written to swap. False
// when the process may not lock them (RLIMIT_MEMLOCK, no privilege); a caller
// that can do without goes on; of a run larger than the limit leaves, as many
// leading pages as it allows are locked all the same (where the system can
// lock part of a run). Locks are not inherited by a forked child.
bool LockInMemory(void* pages, std::size_t size) noexcept;
// Undoes LockInMemory (harmless on pages that are not locked).
void UnlockInMemory(void* pages, std::size_t size) noexcept;

// Functions run around fork() in this process: `prepare` in the parent
// before the fork, `parent` in the parent after it, `child` in the new
// child (the only thread there). Registered once, for the life of the
// process; false when the system refuses.
bool RunAroundFork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;

// Overwrites the `size` bytes at `data` with zeros in a way the compiler may
// not drop as a dead store: the one way secrets are wiped before their memory
// is released or reused. Null with a size of 0 is allowed.
void Wipe(void* data, std::size_t size) noexcept;

}  // namespace platform
