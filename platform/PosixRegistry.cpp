/*
 * No system registry here: HasSystemRegistry answers false, and every ReadRegistryKey call fails
 * with kErrorNotSupported and leaves the values as they were.
 */
#include "platform/Error.h"
#include "platform/Registry.h"

namespace platform {

bool HasSystemRegistry() noexcept { return false; }

bool ReadRegistryKey(std::uint32_t, const std::wstring&, std::vector<std::pair<std::wstring, std::wstring>>*) {
    SetLastError(kErrorNotSupported);
    return false;
}

}  // namespace platform
