// Fuzz target: the registry service's hive-file parser, through a hive file.
//
// Input: a mode byte, then
//  - mode 0 (raw): the bytes of a hive file and a key path. Opening the key
//    either throws KeyException (id 2 for something missing, 13 for a
//    malformed file, whose text then names a line, or says the file is not
//    valid UTF-16) or gives a key on which
//    ValueExists and ReadStringValue agree for every name tried, whatever the
//    case of its letters.
//  - mode 1 (built): sections and string values chosen by the input, written
//    as a hive file (UTF-8 with or without a byte-order mark, or UTF-16LE;
//    LF or CRLF; with comments, blank lines and spaces around '=' chosen by
//    the input), with names and values that need escaping. Every section
//    opens with exactly the values written (the last of equal names), every
//    value reads back exactly, a key below a section exists, and a key that
//    was not written does not.

#include <cwctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "services/TextCodec.h"
#include "services/VRegistry.h"

namespace {

using vtkm_fuzz::Bytes;
using vtkm_fuzz::Input;

struct CloseKey {
    void operator()(VRegistry::Key* key) const noexcept { key->CloseAndRelease(); }
};
using KeyPtr = std::unique_ptr<VRegistry::Key, CloseKey>;

const std::filesystem::path& HiveFile() {
    static const std::filesystem::path path = [] {
        const auto p = vtkm_fuzz::ScratchPath("machine.reg");
        VRegistry::SetHiveFile(VRegistry::HIVE_LOCAL_MACHINE, p.wstring().c_str());
        return p;
    }();
    return path;
}

std::wstring Lower(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return s;
}

std::wstring FlipCase(std::wstring s) {
    for (wchar_t& c : s) {
        c = std::iswupper(static_cast<wint_t>(c)) ? static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)))
                                                  : static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    }
    return s;
}

// Opens `path`; null when KeyException says it is missing or the file is
// malformed, after checking the exception.
KeyPtr Open(const std::wstring& path, std::int32_t* id = nullptr) {
    try {
        KeyPtr key(VRegistry::OpenKeyFromRoot(VRegistry::HIVE_LOCAL_MACHINE, path.c_str(), false));
        FUZZ_CHECK(key != nullptr);
        return key;
    } catch (const VRegistry::KeyException& e) {
        FUZZ_CHECK(e.GetID() == 2 || e.GetID() == 13);
        // Malformed text names its line; a UTF-16 file that cannot be decoded
        // has no lines to name.
        if (e.GetID() == 13) {
            FUZZ_CHECK(e.GetText().find(L" at line ") != std::wstring::npos ||
                       e.GetText().find(L"not valid UTF-16") != std::wstring::npos);
        }
        if (id) *id = e.GetID();
        return nullptr;
    }
}

// Reads `name` both ways and checks they agree; true with `value` when the
// value exists.
bool Read(const VRegistry::Key& key, const std::wstring& name, std::wstring& value) {
    const bool exists = key.ValueExists(name.c_str());
    FUZZ_CHECK(key.ValueExists(FlipCase(name).c_str()) == exists);
    try {
        value = key.ReadStringValue(name.c_str()).str();
        FUZZ_CHECK(exists);
        FUZZ_CHECK(key.ReadStringValue(FlipCase(name).c_str()).str() == value);
        return true;
    } catch (const VRegistry::KeyException& e) {
        FUZZ_CHECK(!exists);
        FUZZ_CHECK(e.GetID() == 2);
        return false;
    }
}

void RawMode(Input& in) {
    const Bytes pathBytes = in.Take(in.Byte() % 24);
    std::wstring path = VText::Utf8ToWide(std::string(pathBytes.begin(), pathBytes.end()));
    path = path.c_str();  // up to the first NUL, as the service sees it
    if (pathBytes.empty()) path = L"SOFTWARE\\Veltrane\\Arvel Suite";
    vtkm_fuzz::WriteWholeFile(HiveFile(), in.Rest());
    KeyPtr key = Open(path);
    if (!key) return;
    std::wstring value;
    for (const wchar_t* name : {L"KeyStore Path", L"Key Path", L"", L"a", L"A\\\"b"}) Read(*key, name, value);
}

// Characters for names, paths and values: plain letters (both cases), the
// characters that need escaping or have a meaning in the format, spaces, and
// a few beyond ASCII.
wchar_t Character(std::uint8_t b) {
    static const wchar_t special[] = {L'\\', L'"', L' ', L'\t', L'=', L';', L'[', L']', L'@', L'-',
                                      L'\x00E9', L'\x00C9', L'\x4E2D', L'\x1F600', L'\r', L'.'};
    if (b < 0x80) return static_cast<wchar_t>(b % 2 ? L'a' + b / 2 % 26 : L'A' + b / 2 % 26);
    return special[b % (sizeof special / sizeof special[0])];
}

std::wstring Text(Input& in, std::size_t maxLength) {
    std::wstring s;
    const std::size_t length = in.Byte() % (maxLength + 1);
    for (std::size_t i = 0; i < length; ++i) s.push_back(Character(in.Byte()));
    return s;
}

std::wstring Quote(const std::wstring& s) {
    std::wstring out = L"\"";
    for (wchar_t c : s) {
        if (c == L'\\' || c == L'"') out.push_back(L'\\');
        out.push_back(c);
    }
    return out + L"\"";
}

// A key path as the service keys it: components between backslashes, empty
// ones dropped, lower case.
std::wstring Normalised(const std::wstring& path) {
    std::wstring out;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t end = path.find(L'\\', i);
        if (end == std::wstring::npos) end = path.size();
        if (end > i) {
            if (!out.empty()) out.push_back(L'\\');
            out.append(path, i, end - i);
        }
        i = end + 1;
    }
    return Lower(out);
}

bool IsSpace(wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

// The key a section names: its normalised path without a leading name of the
// hive itself.
std::wstring SectionKey(const std::wstring& path) {
    std::wstring normal = Normalised(path);
    for (const wchar_t* prefix : {L"hkey_local_machine\\", L"hklm\\"}) {
        const std::wstring p = prefix;
        if (normal.compare(0, p.size(), p) == 0) {
            normal.erase(0, p.size());
            break;
        }
    }
    return normal;
}

void BuiltMode(Input& in) {
    const std::uint8_t style = in.Byte();
    const std::wstring newline = style & 1 ? L"\r\n" : L"\n";
    std::wstring text = L"Windows Registry Editor Version 5.00" + newline;
    std::map<std::wstring, std::map<std::wstring, std::wstring>> model;  // normalised path -> lower name -> value
    std::vector<std::wstring> written;                                     // keys of the sections written
    const std::size_t sections = in.Byte() % 5;
    for (std::size_t s = 0; s < sections; ++s) {
        std::wstring path = Text(in, 12);
        if (in.Byte() & 1) path = L"HKEY_LOCAL_MACHINE\\" + path;
        // A section line is trimmed and must end with ']'; a path that would
        // name no key, begin with '-' or hold a line break is not one this
        // round trip writes.
        const std::wstring normal = SectionKey(path);
        if (normal.empty() || normal.front() == L'-' ||
            path.find(L'\r') != std::wstring::npos || IsSpace(path.front())) {
            continue;
        }
        text += (style & 2 ? newline : L"") + L"[" + path + L"]" + newline;
        if (style & 4) text += L"; a comment" + newline;
        written.push_back(normal);
        auto& values = model[normal];
        const std::size_t count = in.Byte() % 4;
        for (std::size_t v = 0; v < count; ++v) {
            const std::wstring name = Text(in, 8);
            const std::wstring value = Text(in, 16);
            const bool unnamed = name.empty() && (in.Byte() & 1);
            text += (unnamed ? L"@" : Quote(name)) + (style & 8 ? L" = " : L"=") + Quote(value) + newline;
            values[Lower(name)] = value;
        }
    }

    Bytes file;
    if (style & 16) {
        std::vector<unsigned char> units;
        FUZZ_CHECK(VText::WideToUtf16Le(text, units));
        file = {0xFF, 0xFE};
        file.insert(file.end(), units.begin(), units.end());
    } else {
        if (style & 32) file = {0xEF, 0xBB, 0xBF};
        const std::string utf8 = VText::WideToUtf8(text);
        file.insert(file.end(), utf8.begin(), utf8.end());
    }
    vtkm_fuzz::WriteWholeFile(HiveFile(), file);

    for (const std::wstring& normal : written) {
        KeyPtr key = Open(FlipCase(normal));
        FUZZ_CHECK(key != nullptr);
        std::wstring value;
        for (const auto& [name, expected] : model[normal]) {
            FUZZ_CHECK(Read(*key, name, value) && value == expected);
        }
        FUZZ_CHECK(!Read(*key, L"never written \x2603", value));
        // The parent of a section exists.
        const std::size_t slash = normal.rfind(L'\\');
        if (slash != std::wstring::npos) FUZZ_CHECK(Open(normal.substr(0, slash)) != nullptr);
    }
    std::int32_t id = 0;
    FUZZ_CHECK(Open(L"no such key \x2603", &id) == nullptr && id == 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    HiveFile();
    Input in(data, size);
    if (in.Byte() % 2 == 0) {
        RawMode(in);
    } else {
        BuiltMode(in);
    }
    return 0;
}
