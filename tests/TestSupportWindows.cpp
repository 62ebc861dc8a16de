/*
 * Turns a Unix time in seconds and nanoseconds into a FILETIME and sets it as the last-write time
 * of an existing file or folder (FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open folders). It
 * throws std::runtime_error when the path cannot be opened or the time cannot be set.
 */
#include <windows.h>

#include <filesystem>
#include <stdexcept>

#include "TestSupport.h"

namespace vtkm_test {

void SetLastWriteTimeNative(const std::filesystem::path& path, long long unixSeconds, long nanos) {
    // FILETIME counts 100 ns intervals from 1601-01-01.
    constexpr long long kSecondsFrom1601To1970 = 11644473600LL;
    // Example: unixSeconds 0 and nanos 250 give 11644473600 * 10000000 + 2 ticks; the 50 ns below
    // a tick are dropped by the integer division.
    const unsigned long long ticks =
        static_cast<unsigned long long>(unixSeconds + kSecondsFrom1601To1970) * 10000000ULL +
        static_cast<unsigned long long>(nanos / 100);
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path.string() + " to set its time");
    const BOOL set = ::SetFileTime(file, nullptr, nullptr, &time);
    ::CloseHandle(file);
    if (!set) throw std::runtime_error("cannot set the time of " + path.string());
}

}  // namespace vtkm_test
