#pragma once

// Random bytes from the operating system's generator (getrandom(2) here),
// for what the layers below the encryption service need at random: GUIDs and
// unique file names. Key material comes from the encryption service's
// generator instead (services/encryption/Primitives.h), so that it has one
// source whichever crypto library the build uses.

#include <cstddef>

namespace platform {

// Fills `size` bytes at `out`. Blocks only until the system's generator has
// been seeded once after boot. False, with the thread's last error set
// (platform/Error.h), when the system refuses.
bool RandomBytes(void* out, std::size_t size) noexcept;

}  // namespace platform
