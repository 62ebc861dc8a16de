/*
 * Reads the string values of a registry key under one of five numbered roots into name/value
 * pairs: ReadRegistryKey maps the root, opens the key for reading and lets ReadValues enumerate
 * it. It then closes the key and reports any failing status through FailCode.
 */
#include <windows.h>

#include <algorithm>

#include "platform/Error.h"
#include "platform/Registry.h"
#include "platform/WinOpen.h"

namespace platform {
namespace {

// Root numbers 0 to 4 pick predefined keys; any other number yields null, which is reported as an
// invalid parameter.
HKEY RootKey(std::uint32_t root) {
    switch (root) {
        case 0: return HKEY_CLASSES_ROOT;
        case 1: return HKEY_CURRENT_USER;
        case 2: return HKEY_CURRENT_CONFIG;
        case 3: return HKEY_LOCAL_MACHINE;
        case 4: return HKEY_USERS;
        default: return nullptr;
    }
}

// The key's values; the sizes are asked first, and asked again when a value
// grew meanwhile (ERROR_MORE_DATA).
LSTATUS ReadValues(HKEY key, std::vector<std::pair<std::wstring, std::wstring>>* values) {
    DWORD count = 0;
    DWORD nameMax = 0;
    DWORD dataMax = 0;
    LSTATUS status = ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &nameMax,
                                        &dataMax, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return status;
    std::wstring name;
    std::wstring data;
    for (DWORD index = 0; index < count; ++index) {
        DWORD type = 0;
        DWORD nameLength = 0;
        DWORD dataBytes = 0;
        do {
            name.assign(nameMax + 1, L'\0');
            // One extra element leaves room for a NUL; dataMax is in bytes, so a dataMax of 10
            // gives 6 wide characters, or 12 bytes.
            data.assign(dataMax / sizeof(wchar_t) + 1, L'\0');
            nameLength = nameMax + 1;
            dataBytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
            status = ::RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type,
                                     reinterpret_cast<BYTE*>(data.data()), &dataBytes);
            if (status == ERROR_MORE_DATA) {
                // Growth at least doubles and has floors, so zero maxima still grow: a dataMax of
                // 0 becomes 1024.
                nameMax = std::max<DWORD>(nameMax * 2, 256);
                dataMax = std::max<DWORD>(dataMax * 2, 1024);
            }
        } while (status == ERROR_MORE_DATA);
        // A value removed while the key was read ends the list early.
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) return status;
        // Only string types are kept; expandable strings are returned unexpanded.
        if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
        // dataBytes now counts the bytes written, so the string is cut to those; an odd count
        // drops its last byte.
        data.resize(dataBytes / sizeof(wchar_t));
        // A stored string may or may not carry its terminating NUL.
        while (!data.empty() && data.back() == L'\0') data.pop_back();
        values->emplace_back(name.substr(0, nameLength), data);
    }
    return ERROR_SUCCESS;
}

}  // namespace

bool HasSystemRegistry() noexcept { return true; }

bool ReadRegistryKey(std::uint32_t root, const std::wstring& path,
                     std::vector<std::pair<std::wstring, std::wstring>>* values) {
    values->clear();
    HKEY rootKey = RootKey(root);
    if (!rootKey) return FailCode(ERROR_INVALID_PARAMETER);
    HKEY key = nullptr;
    LSTATUS status = ::RegOpenKeyExW(rootKey, path.c_str(), 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) return FailCode(static_cast<DWORD>(status));
    status = ReadValues(key, values);
    ::RegCloseKey(key);
    if (status != ERROR_SUCCESS) return FailCode(static_cast<DWORD>(status));
    return true;
}

}  // namespace platform
