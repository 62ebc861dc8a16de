#pragma once

// Hex digits of the encryption service's texts. Internal to the library.

namespace VEncryptor::detail {

// The value of a hex digit (either case), or -1 for any other character.
inline int HexDigitValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

inline constexpr wchar_t kUpperHexDigits[] = L"0123456789ABCDEF";
inline constexpr wchar_t kLowerHexDigits[] = L"0123456789abcdef";

}  // namespace VEncryptor::detail
