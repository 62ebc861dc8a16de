/*
 * Checks and converts command-line text into the library's wide strings, throwing usage Failures
 * on bad input, and formats GUIDs, UTC times and JSON literals for output. It also overwrites
 * secrets before dropping them and turns a library Message into error text. Explain calls
 * SystemReason, which uses FindSystemError to search the message tree. SetVerbose sets a
 * file-level flag that makes Explain also append the whole message flattened by OneLine.
 */
#include "tools/keymgmt/Text.h"

#include <cstdio>

#include "tools/keymgmt/Failure.h"
#include "tools/keymgmt/HostOs.h"

namespace keymgmt {

bool IsValidUtf8(std::string_view text) { return VBase::IsValidUTF8(text.data(), text.size()); }

std::wstring Wide(const std::string& text) { return VBase::UTF8ToWideChar(text.c_str()).str(); }

std::string Narrow(const std::wstring& text) { return VBase::WideCharToUTF8(text.c_str()).str(); }

std::wstring PathArgument(const std::string& value, const char* what) {
    if (value.empty()) throw Failure(Exit::Usage, std::string(what) + " is an empty path", E_INVALIDARG);
    // Wide converts through c_str(), so an embedded NUL would silently cut the path short; it is
    // refused here instead.
    if (value.find('\0') != std::string::npos || !IsValidUtf8(value)) {
        throw Failure(Exit::Usage, std::string(what) + " is not a valid UTF-8 path", E_INVALIDARG);
    }
    return Wide(value);
}

GUID GuidArgument(const std::string& value) {
    GUID id{};
    // The UTF-8 check runs first because Wide requires valid UTF-8; the short-circuit keeps
    // invalid bytes from being converted.
    if (!IsValidUtf8(value) || !VBase::String2Guid(id, Wide(value).c_str())) {
        throw Failure(Exit::Usage,
                      "'" + value + "' is not a key id (expected {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX})",
                      E_INVALIDARG);
    }
    return id;
}

std::string GuidText(const GUID& id) { return Narrow(VBase::Guid2String(id).str()); }

std::string IsoTime(const VDataType::DateTime& time) {
    // Seven fields at full int width (11 characters each) plus seven separators and the NUL need
    // 85 bytes, so the buffer holds any value.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", time.GetYear(), time.GetMonth(),
                  time.GetDay(), time.GetHour(), time.GetMinute(), time.GetSecond(), time.GetMillisecond());
    return text;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // The unsigned cast keeps bytes from 0x80 up, which are parts of multibyte UTF-8, above
        // 0x20, so they are copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

void Wipe(std::string& text) {
    if (!text.empty()) os::Wipe(text.data(), text.size());
    text.clear();
}

void Wipe(std::wstring& text) {
    // The wipe length is in bytes: 4 characters with a 2-byte wchar_t are 8 bytes.
    if (!text.empty()) os::Wipe(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
}

namespace {

bool gVerbose = false;

const VBase::Message* FindSystemError(const VBase::Message& message) {
    for (std::size_t i = 0; i < message.GetPrependedCount(); ++i) {
        if (const VBase::Message* found = FindSystemError(message.GetPrepended(i))) return found;
    }
    // Prepended messages are searched before this one and the inner one after, so the first Win32
    // error in that order wins; an ID of 0 counts as no error.
    if (message.GetDomain() == VBase::MESSAGE_DOMAIN_WIN32_API && message.GetID() != 0) return &message;
    return message.GetInner() ? FindSystemError(*message.GetInner()) : nullptr;
}

}  // namespace

void SetVerbose(bool verbose) { gVerbose = verbose; }

std::string SystemReason(const VBase::Message& message) {
    const VBase::Message* error = FindSystemError(message);
    if (!error) return "";
    std::string text = Narrow(VBase::GetSystemErrorDescription(static_cast<std::uint32_t>(error->GetID())).str());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return text;
}

std::string Explain(const VBase::Message& message) {
    const std::string reason = SystemReason(message);
    // With no system reason the result is empty, so callers can append it unconditionally.
    std::string text = reason.empty() ? "" : ": " + reason;
    if (gVerbose) text += " [" + OneLine(message) + "]";
    return text;
}

std::string OneLine(const VBase::Message& message) {
    std::string text = Narrow(message.ToString());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A line that ends a sentence is followed by a space, any other by ": "
    // (the file layer puts the system's description of an error on a line
    // of its own after a sentence).
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            // "Cannot open.\nAccess denied" becomes "Cannot open. Access denied", while
            // "Open\nfailed" becomes "Open: failed".
            out += (!out.empty() && out.back() == '.') ? " " : ": ";
        } else if (c != '\r') {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace keymgmt
