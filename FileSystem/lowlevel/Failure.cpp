/*
 * Composes the failure texts of the low-level file operations and throws them. Throw joins an
 * operation name and a detail text and passes the result, with its code, to
 * internal::ThrowDescribed. ThrowLastError takes the code from VBase::GetLastError. ForPath and
 * ForDescriptor build the detail texts; for example, ForDescriptor(L": Invalid file handle #", 5)
 * gives ": Invalid file handle #5.".
 */
#include "FileSystem/lowlevel/Failure.h"

#include <new>

#include "FileSystem/Internal.h"
#include "services/VBase.h"

namespace VFileSystem::internal {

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
    internal::ThrowDescribed(code, composed);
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

// A null path leaves out only the path, so the text still ends in "'.".
std::wstring ForPath(const wchar_t* prefix, const wchar_t* path) {
    std::wstring text = prefix;
    if (path) text += path;
    text += L"'.";
    return text;
}

std::wstring ForDescriptor(const wchar_t* prefix, int descriptor) {
    std::wstring text = prefix;
    text += std::to_wstring(descriptor);
    text += L'.';
    return text;
}

}  // namespace VFileSystem::internal
