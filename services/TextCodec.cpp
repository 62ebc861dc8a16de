/*
 * Converts between UTF-8, UTF-16LE bytes and wide text whose width follows wchar_t. DecodeUtf8 and
 * CodePointAt read one character, AppendUtf8 and AppendWide write one, and the whole-string
 * conversions loop over them, advancing by the length each reader reports. kUtf16WideText turns
 * surrogate handling on, so on a 32-bit wchar_t wide text holds plain code points and surrogate
 * pairs exist only in the UTF-16LE bytes.
 */
#include "services/TextCodec.h"

namespace VText {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }
bool IsHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
char32_t JoinSurrogates(std::uint32_t high, std::uint32_t low) {
    // Example: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    return static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
}

constexpr bool kUtf16WideText = sizeof(wchar_t) == 2;

// A wchar_t's value without sign extension (wchar_t is signed on some
// platforms).
std::uint32_t UnitValue(wchar_t w) {
    return kUtf16WideText ? static_cast<std::uint16_t>(w) : static_cast<std::uint32_t>(w);
}

}  // namespace

void AppendUtf8(std::string& out, char32_t c) {
    // The byte count follows the value ranges; U+20AC takes the three-byte branch and yields 0xE2,
    // 0x82, 0xAC.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool DecodeUtf8(std::string_view text, std::size_t i, char32_t* value, std::size_t* length) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    *length = 1;
    if (b0 < 0x80) {
        *value = b0;
        return true;
    }
    std::size_t len;
    char32_t c;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return false;
    }
    std::size_t k = 1;
    // Stops at the first byte that is not 10xxxxxx or at the end of text, so k counts the lead
    // plus the continuation bytes present; E2 82 followed by 'A' gives k = 2, a failure that skips
    // two bytes and leaves 'A' to be decoded next.
    for (; k < len && i + k < text.size(); ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) break;
        c = (c << 6) | (b & 0x3F);
    }
    *length = k;
    // Overlong forms fail on min (C0 80 decodes to 0, below 0x80), and leads F5..F7 pass the mask
    // but exceed U+10FFFF and fail IsScalar.
    if (k != len || c < min || !IsScalar(c)) return false;
    *value = c;
    return true;
}

char32_t CodePointAt(std::wstring_view text, std::size_t i, std::size_t* units) {
    const std::uint32_t u = UnitValue(text[i]);
    *units = 1;
    if (kUtf16WideText && IsHighSurrogate(u) && i + 1 < text.size()) {
        const std::uint32_t low = UnitValue(text[i + 1]);
        if (IsLowSurrogate(low)) {
            *units = 2;
            return JoinSurrogates(u, low);
        }
    }
    return static_cast<char32_t>(u);
}

void AppendWide(std::wstring& out, char32_t c) {
    if (kUtf16WideText && c >= 0x10000) {
        const std::uint32_t v = c - 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 | (v >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 | (v & 0x3FF)));
    } else {
        out.push_back(static_cast<wchar_t>(c));
    }
}

std::wstring Utf8ToWide(std::string_view text, InvalidUtf8 invalid) {
    std::wstring out;
    // Never too small: a four-byte sequence gives at most two wchar_t and each failure consumes at
    // least one byte per unit written.
    out.reserve(text.size());
    for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
        char32_t c;
        if (DecodeUtf8(text, i, &c, &length)) {
            AppendWide(out, c);
        } else if (invalid == InvalidUtf8::kReplace) {
            AppendWide(out, kReplacement);
        } else {
            // Each byte is escaped alone, so C3 28 gives 0xDCC3 then '(' rather than one unit for
            // both; only bytes 0x80 and above reach here, as ASCII always decodes.
            out.push_back(static_cast<wchar_t>(0xDC00 + static_cast<unsigned char>(text[i])));
            length = 1;
        }
    }
    return out;
}

bool IsValidUtf8(std::string_view text) {
    for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
        char32_t c;
        if (!DecodeUtf8(text, i, &c, &length)) return false;
    }
    return true;
}

std::string WideToUtf8(std::wstring_view text) {
    // The exact size first: growing the string would leave copies of the
    // text (a decrypted plaintext, say) in released memory.
    std::size_t size = 0;
    for (std::size_t i = 0, units = 0; i < text.size(); i += units) {
        const char32_t c = CodePointAt(text, i, &units);
        // Same ranges as AppendUtf8, with a non-scalar counted as 3 because it is written as
        // U+FFFD.
        size += !IsScalar(c) ? 3 : c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0, units = 0; i < text.size(); i += units) {
        const char32_t c = CodePointAt(text, i, &units);
        AppendUtf8(out, IsScalar(c) ? c : kReplacement);
    }
    return out;
}

bool WideToUtf16Le(std::wstring_view text, std::vector<unsigned char>& out) {
    out.clear();
    out.reserve(text.size() * 2);
    auto put = [&out](std::uint32_t unit) {
        out.push_back(static_cast<unsigned char>(unit & 0xFF));
        out.push_back(static_cast<unsigned char>(unit >> 8));
    };
    for (std::size_t i = 0, units = 0; i < text.size(); i += units) {
        const char32_t c = CodePointAt(text, i, &units);
        // Reachable only with a 32-bit wchar_t; out keeps the units written so far.
        if (c > 0x10FFFF) return false;
        if (c >= 0x10000) {
            const std::uint32_t v = c - 0x10000;
            put(0xD800 | (v >> 10));
            put(0xDC00 | (v & 0x3FF));
        } else {
            put(c);
        }
    }
    return true;
}

bool Utf16LeToWide(const unsigned char* data, std::size_t size, std::wstring& out) {
    out.clear();
    if (size % 2 != 0) return false;
    const std::size_t units = size / 2;
    out.reserve(units);
    auto unitAt = [data](std::size_t i) {
        return static_cast<std::uint32_t>(data[2 * i]) | (static_cast<std::uint32_t>(data[2 * i + 1]) << 8);
    };
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t u = unitAt(i);
        if (IsHighSurrogate(u) && i + 1 < units) {
            const std::uint32_t low = unitAt(i + 1);
            if (IsLowSurrogate(low)) {
                AppendWide(out, JoinSurrogates(u, low));
                // With a 32-bit wchar_t the pair becomes one wchar_t; with a 16-bit one AppendWide
                // splits it back into the same two units, and the low unit is skipped either way.
                ++i;
                continue;
            }
        }
        // A lone high surrogate, one at the end, or a low surrogate with no high one before it is
        // kept as its unit value.
        out.push_back(static_cast<wchar_t>(u));
    }
    return true;
}

}  // namespace VText
