#pragma once

// Text helpers of keymgmt: strict UTF-8 checks for what comes from the
// command line and standard input, conversions to and from the library's
// wide text, JSON string literals, and the forms in which the tool prints
// GUIDs and date-times.

#include <string>
#include <string_view>

#include "services/VBase.h"
#include "services/VDataType.h"

namespace keymgmt {

// True when `text` is well-formed UTF-8 (VBase::IsValidUTF8). The library
// turns invalid sequences into U+FFFD, which would silently change a path or
// a plaintext, so the tool refuses them instead.
bool IsValidUtf8(std::string_view text);

// UTF-8 to wide; `text` must be valid UTF-8 (see IsValidUtf8).
std::wstring Wide(const std::string& text);
std::string Narrow(const std::wstring& text);

// A command-line argument as a wide path: refuses (Failure, Usage) an empty
// argument, invalid UTF-8 and NUL bytes. `what` names the argument in the
// message ("--store", "IN").
std::wstring PathArgument(const std::string& value, const char* what);

// Parses a GUID argument (braces optional, either case); a text that is not
// a GUID is a usage failure.
GUID GuidArgument(const std::string& value);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
std::string GuidText(const GUID& id);

// "YYYY-MM-DDThh:mm:ss.mmmZ" (the key store keeps UTC).
std::string IsoTime(const VDataType::DateTime& time);

// `text` as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

// Overwrites the characters of `text` (a plaintext or password) and empties
// it.
void Wipe(std::string& text);
void Wipe(std::wstring& text);

}  // namespace keymgmt
