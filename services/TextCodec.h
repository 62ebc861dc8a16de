#pragma once

// Conversions between wide text and the byte forms the library stores: UTF-8
// for paths and narrow texts, UTF-16LE wherever the bytes of a wide text
// matter (encrypted strings, legacy texts), so that data is byte-compatible
// between platforms. Internal to the library.
//
// Wide text is UTF-32 where wchar_t is 32 bits (Linux) and UTF-16 where it is
// 16 bits (Windows): there a character above U+FFFF is a surrogate pair of
// two wchar_t, and the UTF-16LE bytes are the text's own code units.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace VText {

// The UTF-8 sequence at text[i] (i < text.size()): true with its value and
// length when it is well-formed (no overlong form, no surrogate, nothing above
// U+10FFFF, not cut short); false otherwise, with *length the bytes to skip
// (the lead byte and the continuation bytes seen).
bool DecodeUtf8(std::string_view text, std::size_t i, char32_t* value, std::size_t* length);
// Appends the UTF-8 bytes of `c`, which must be a scalar value.
void AppendUtf8(std::string& out, char32_t c);

// The character that starts at text[i] (i < text.size()), and in *units the
// number of wchar_t it takes: 2 for a surrogate pair where wchar_t is 16 bits,
// 1 otherwise. A lone surrogate, and where wchar_t is 32 bits a value above
// U+10FFFF, is returned as its own value (callers reject or replace it).
char32_t CodePointAt(std::wstring_view text, std::size_t i, std::size_t* units);
// Appends `c` (a scalar value or a lone surrogate) as wide text: a surrogate
// pair for a character above U+FFFF where wchar_t is 16 bits.
void AppendWide(std::wstring& out, char32_t c);

// What Utf8ToWide makes of a sequence that is not well-formed UTF-8.
enum class InvalidUtf8 {
    kReplace,      // one U+FFFD for the lead byte and the continuation bytes seen
    kEscapeBytes,  // U+DC00 + byte, for each byte (0x80..0xFF) that starts no
                   // well-formed sequence, so that the bytes can be restored
};
std::wstring Utf8ToWide(std::string_view text, InvalidUtf8 invalid = InvalidUtf8::kReplace);
// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no cut sequence.
bool IsValidUtf8(std::string_view text);
// A character that is not a scalar value (a lone surrogate or above
// U+10FFFF) becomes U+FFFD.
std::string WideToUtf8(std::wstring_view text);

// UTF-16LE code units of `text`: a character above U+FFFF becomes a surrogate
// pair, a surrogate value is kept as its own code unit. Returns false, leaving
// `out` unspecified, when a wchar_t is above U+10FFFF (possible only where
// wchar_t is 32 bits).
bool WideToUtf16Le(std::wstring_view text, std::vector<unsigned char>& out);
// Decodes UTF-16LE: surrogate pairs are joined (they stay two wchar_t where
// wchar_t is 16 bits), a lone surrogate is kept as its code unit value.
// Returns false for an odd byte count.
bool Utf16LeToWide(const unsigned char* data, std::size_t size, std::wstring& out);

}  // namespace VText
