/*
 * Turns an error code into readable text. A code with kErrnoCodeBit set goes through the C
 * library's strerror_s, and any other code goes through the system message table as UTF-8. The
 * message's trailing line breaks and spaces are cut off.
 */
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/Error.h"
#include "platform/ErrorCodes.h"
#include "platform/WinOpen.h"

namespace platform {

std::string ErrnoText(int err) {
    char buffer[256];
    if (::strerror_s(buffer, sizeof buffer, err) != 0) return "Unknown error " + std::to_string(err);
    return buffer;
}

std::string DescribeError(std::uint32_t code) {
    // An injected fault carries an errno that no Windows code stands for.
    if (code & kErrnoCodeBit) return ErrnoText(static_cast<int>(code & ~kErrnoCodeBit));
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || !text) return "Unknown error " + std::to_string(code);
    std::string result = ToUtf8(text, length);
    ::LocalFree(text);
    // System messages end in a line break, so trimming lets the text sit inside a longer line.
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' ')) {
        result.pop_back();
    }
    return result;
}

}  // namespace platform
