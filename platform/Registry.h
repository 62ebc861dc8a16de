#pragma once

// The system's own registry, where the system has one (Windows). The
// registry service (services/VRegistry.h) reads it unless a hive file is set
// for the hive; on a system without one it reads hive files only.
//
// Names and values are wide text as the registry keeps them. Failures return
// false and set the thread's last error (platform/Error.h); nothing throws
// except std::bad_alloc.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// True when the system has a registry of its own.
bool HasSystemRegistry() noexcept;

// The string values (REG_SZ, and REG_EXPAND_SZ as stored, unexpanded) of the
// key `path` (backslash-separated) under the root hive `root` (0 classes
// root, 1 current user, 2 current config, 3 local machine, 4 users), as
// (name, value) pairs; the unnamed value has the empty name. Values of other
// types are left out. A missing key fails with kErrorFileNotFound; a system
// without a registry fails with kErrorNotSupported.
bool ReadRegistryKey(std::uint32_t root, const std::wstring& path,
                     std::vector<std::pair<std::wstring, std::wstring>>* values);

}  // namespace platform
