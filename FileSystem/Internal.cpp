/*
 * Builds the file layer's two failure forms and converts paths between wide strings and the
 * system's bytes. Wrapped and WrappedLastError return a server message around a Win32-domain
 * cause, for the caller to fill and throw. Throw and its variants join an operation name and a
 * text, then hand off to ThrowDescribed, which appends the system description and throws. Path
 * conversion escapes undecodable bytes as U+DC80..U+DCFF so that names round-trip.
 */
#include "FileSystem/Internal.h"

#include <new>

#include "FileSystem/Path.h"
#include "platform/Error.h"
#include "services/TextCodec.h"

namespace VFileSystem::detail {

VBase::Message Wrapped(std::uint32_t code, const char* format, std::int32_t id) {
    // The inner message carries only the code, with no text; WrapBy then puts the server message,
    // with `id` and `format`, around it.
    VBase::Message message(VBase::MESSAGE_DOMAIN_WIN32_API, static_cast<std::int32_t>(code), nullptr);
    message.WrapBy(VBase::MESSAGE_DOMAIN_SERVER, id, format);
    return message;
}

VBase::Message WrappedLastError(const char* format, std::int32_t id) {
    return Wrapped(platform::GetLastError(), format, id);
}

VBase::Message Unwrapped(const char* format) {
    return VBase::Message(VBase::MESSAGE_DOMAIN_SERVER, kFileLayerMessageId, format);
}

void ThrowDescribed(std::uint32_t code, const std::wstring& text) {
    VBase::ExceptionImpl<VBase::Message> error;
    error.SetDomainAndID(VBase::MESSAGE_DOMAIN_UNKNOWN, static_cast<std::int32_t>(code));
    try {
        std::wstring full = text;
        full += L'\n';
        full += VBase::GetSystemErrorDescription(code).str();
        error.SetMessage(full.c_str());
    } catch (const std::bad_alloc&) {
        // Thrown without text rather than not at all.
    }
    throw error;
}

void Throw(std::uint32_t code, const wchar_t* operation, const wchar_t* text) {
    std::wstring composed;
    try {
        composed = operation;
        composed += text;
    } catch (const std::bad_alloc&) {
        VBase::ExceptionImpl<VBase::Message> bare;
        bare.SetDomainAndID(VBase::MESSAGE_DOMAIN_UNKNOWN, static_cast<std::int32_t>(code));
        throw bare;
    }
    ThrowDescribed(code, composed);
}

void Throw(std::uint32_t code, const wchar_t* operation, const std::wstring& text) {
    Throw(code, operation, text.c_str());
}

void ThrowLastError(const wchar_t* operation, const wchar_t* text) {
    Throw(VBase::GetLastError(), operation, text);
}

void ThrowLastError(const wchar_t* operation, const std::wstring& text) {
    Throw(VBase::GetLastError(), operation, text.c_str());
}

std::wstring ForPath(const wchar_t* prefix, const wchar_t* path) {
    std::wstring text = prefix;
    // A null path adds nothing, so the prefix ": ::CreateFileW failed for '" gives ":
    // ::CreateFileW failed for ''.".
    if (path) text += path;
    text += L"'.";
    return text;
}

std::wstring ForDescriptor(const wchar_t* prefix, int descriptor) {
    std::wstring text = prefix;
    // For example, the prefix ": ::read failed for file #" and descriptor 7 give ": ::read failed
    // for file #7.".
    text += std::to_wstring(descriptor);
    text += L'.';
    return text;
}

void ThrowOpenFailure(const wchar_t* operation, const wchar_t* path) {
    // The code is read before ForPath allocates, since building the text could overwrite the
    // thread's last error.
    std::uint32_t code = platform::GetLastError();
    Throw(code, operation, ForPath(L": ::CreateFileW failed for '", path));
}

bool ToNativePath(const wchar_t* path, std::string* native) {
    native->clear();
    if (!path) return true;
    const std::wstring_view text(path);
    for (std::size_t i = 0, units = 0; i < text.size(); i += units) {
        // CodePointAt sets `units` to the step to the next code point, which is what the loop
        // advances `i` by.
        const char32_t c = VText::CodePointAt(text, i, &units);
        // This range is checked before the general surrogate range that contains it: U+DCE9
        // becomes the single byte 0xE9.
        if (c >= 0xDC80 && c <= 0xDCFF) {
            native->push_back(static_cast<char>(c - 0xDC00));
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            // The partial result is cleared, so a refused path leaves `native` empty.
            native->clear();
            platform::SetLastError(platform::kErrorInvalidName);
            return false;
        } else {
            VText::AppendUtf8(*native, c);
        }
    }
    return true;
}

std::wstring FromNativePath(std::string_view native) {
    // Overlong forms, encoded surrogates and values above U+10FFFF are not
    // UTF-8; escaping them byte by byte keeps the round trip exact.
    return VText::Utf8ToWide(native, VText::InvalidUtf8::kEscapeBytes);
}

std::wstring PathForMessage(const std::wstring& path) {
    try {
        // Only a VBase::Message from AbsolutePathForMessages falls back to the path as given;
        // other exceptions pass through.
        return AbsolutePathForMessages(path.c_str()).str();
    } catch (const VBase::Message&) {
        return path;
    }
}

}  // namespace VFileSystem::detail
