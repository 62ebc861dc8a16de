#pragma once

// Hex digits of the library's texts (GUIDs, hex-coded data, temporary file
// names). Internal to the library.

#include <cstddef>
#include <string>

namespace VBase::detail {

// The value of a hex digit (either case), or -1 for any other character.
inline int HexDigitValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

inline constexpr wchar_t kUpperHexDigits[] = L"0123456789ABCDEF";
inline constexpr wchar_t kLowerHexDigits[] = L"0123456789abcdef";

// Appends the `size` bytes at `data` to `out` as lower-case hex, two digits a
// byte, high digit first.
inline void AppendLowerHex(std::string& out, const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(static_cast<char>(kLowerHexDigits[data[i] >> 4]));
        out.push_back(static_cast<char>(kLowerHexDigits[data[i] & 0x0F]));
    }
}

}  // namespace VBase::detail
