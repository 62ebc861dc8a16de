/*
 * Reads registry keys either from a text hive file in the registry-export format or from the
 * system registry, and hands each opened key to the caller as a Key holding a map of its string
 * values under lower-cased names. OpenKeyFromRoot finds the hive's file through GetHiveFile: an
 * empty result sends the open to the platform registry, and any other result is read, decoded,
 * parsed and searched in full on every open. Hive file locations live in one process-wide,
 * mutex-guarded table that SetHiveFile writes and GetHiveFile reads. The default files are used
 * only where the platform has no system registry. Failures found here are thrown as KeyException
 * with domain MESSAGE_DOMAIN_UNKNOWN and a platform error code as id.
 */
#include "services/VRegistry.h"

#include <cwctype>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Registry.h"
#include "services/TextCodec.h"

namespace VRegistry {
namespace {

// A missing hive file, key or value carries the platform's file-not-found code, and a malformed
// file carries its invalid-data code, so callers can tell them apart by id alone.
constexpr std::uint32_t kIdMissing = platform::kErrorFileNotFound;
constexpr std::uint32_t kIdMalformed = platform::kErrorInvalidData;
// Compared exactly and case-sensitively against the first line that is neither blank nor a ';'
// comment, after trimming.
constexpr std::wstring_view kHeader = L"Windows Registry Editor Version 5.00";

struct HiveInfo {
    const wchar_t* defaultFile;
    const wchar_t* longName;
    const wchar_t* shortName;
};

// Indexed by the RootHives value, so the order must follow the enum: InfoFor, HiveFileSetting and
// SetHiveFile all turn a root into a position in this array.
constexpr HiveInfo kHives[] = {
    {L"/etc/vregistry/classes.reg", L"HKEY_CLASSES_ROOT", L"HKCR"},
    {L"/etc/vregistry/user.reg", L"HKEY_CURRENT_USER", L"HKCU"},
    {L"/etc/vregistry/config.reg", L"HKEY_CURRENT_CONFIG", L"HKCC"},
    {L"/etc/vregistry/machine.reg", L"HKEY_LOCAL_MACHINE", L"HKLM"},
    {L"/etc/vregistry/users.reg", L"HKEY_USERS", L"HKU"},
};
constexpr std::size_t kHiveCount = sizeof kHives / sizeof kHives[0];

// Process-wide hive locations. Never destroyed, so nothing runs at unload.
struct HiveSettings {
    // Guards files; every read and write of the table takes it.
    std::mutex mutex;
    // files[i] is the hive file set for kHives[i]; an empty string means none is set.
    std::wstring files[kHiveCount];
};

HiveSettings& Settings() {
    // Created on the first call (the static's initialisation is thread-safe) and never deleted, so
    // the mutex stays usable for as long as the process runs.
    static HiveSettings* settings = new HiveSettings();
    return *settings;
}

const HiveInfo& InfoFor(RootHives root) {
    const auto index = static_cast<std::size_t>(root);
    // This also rejects negative roots, because a negative int32 cast to size_t becomes a huge
    // index.
    if (index >= kHiveCount) {
        throw KeyException(VBase::MESSAGE_DOMAIN_UNKNOWN, static_cast<std::int32_t>(platform::kErrorInvalidParameter),
                           "Unknown registry root hive.");
    }
    return kHives[index];
}

std::wstring Lower(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return out;
}

// Backslash-separated key path, lower-cased, without empty components.
std::wstring NormalizeKeyPath(std::wstring_view path) {
    std::wstring out;
    std::size_t i = 0;
    while (i <= path.size()) {
        const std::size_t end = std::min(path.find(L'\\', i), path.size());
        if (end > i) {
            if (!out.empty()) out.push_back(L'\\');
            out.append(path.substr(i, end - i));
        }
        // After the last piece, end is path.size(), so i passes it and the loop ends.
        i = end + 1;
    }
    return Lower(out);
}

KeyException Error(std::uint32_t id, const std::wstring& text) {
    KeyException e;
    e.SetDomainAndID(VBase::MESSAGE_DOMAIN_UNKNOWN, static_cast<std::int32_t>(id));
    e.SetMessage(text.c_str());
    return e;
}

// The hive file's bytes, read through the platform layer (so that its fault
// injection reaches them too).
std::string ReadHiveBytes(const std::wstring& file) {
    // The platform open takes a narrow path, so the wide name is passed as UTF-8.
    const std::string path = VText::WideToUtf8(file);
    const platform::FileHandle handle = platform::OpenForReading(path.c_str());
    if (handle == platform::kInvalidFile) {
        // Read straight after the failed open; file-not-found keeps kIdMissing, and any other code
        // becomes the exception's id as it is.
        const std::uint32_t error = platform::GetLastError();
        const std::uint32_t code = error == platform::kErrorFileNotFound ? kIdMissing : error;
        throw Error(code, L"Unable to open the registry hive file '" + file + L"'.");
    }
    std::string bytes;
    char buffer[16384];
    std::size_t done = 0;
    bool read = true;
    // Reads 16384-byte blocks until one comes back short or fails; a 20000-byte file takes a full
    // read and then a 3616-byte one.
    do {
        read = platform::ReadFully(handle, buffer, sizeof buffer, &done);
        bytes.append(buffer, done);
    } while (read && done == sizeof buffer);
    // Taken before CloseFile so that closing cannot replace the read's error code.
    const std::uint32_t error = platform::GetLastError();
    platform::CloseFile(handle);
    if (!read) throw Error(error, L"Unable to read the registry hive file '" + file + L"'.");
    return bytes;
}

std::wstring ReadHiveText(const std::wstring& file) {
    const std::string bytes = ReadHiveBytes(file);
    // Bytes starting with a UTF-16LE byte-order mark are decoded as UTF-16 after the mark; all
    // other bytes are taken as UTF-8, with a UTF-8 mark stripped.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::wstring text;
        if (!VText::Utf16LeToWide(reinterpret_cast<const unsigned char*>(bytes.data()) + 2, bytes.size() - 2, text)) {
            throw Error(kIdMalformed, L"The registry hive file '" + file + L"' is not valid UTF-16 text.");
        }
        return text;
    }
    std::string_view view(bytes);
    if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
    return VText::Utf8ToWide(view);
}

std::wstring_view Trim(std::wstring_view s) {
    while (!s.empty() && std::iswspace(static_cast<wint_t>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::iswspace(static_cast<wint_t>(s.back()))) s.remove_suffix(1);
    return s;
}

// Parses a quoted string at s[pos] (which must be '"'); on success stores the
// unescaped text and moves pos past the closing quote.
bool ParseQuoted(std::wstring_view s, std::size_t& pos, std::wstring& out) {
    if (pos >= s.size() || s[pos] != L'"') return false;
    out.clear();
    for (std::size_t i = pos + 1; i < s.size(); ++i) {
        const wchar_t c = s[i];
        if (c == L'\\') {
            if (i + 1 >= s.size() || (s[i + 1] != L'\\' && s[i + 1] != L'"')) return false;
            out.push_back(s[++i]);
        } else if (c == L'"') {
            pos = i + 1;
            return true;
        } else {
            out.push_back(c);
        }
    }
    return false;
}

// Paths here are normalised and have this file's own root prefix removed.
struct Hive {
    // Values of each section, keyed by the normalised key path.
    std::map<std::wstring, std::map<std::wstring, std::wstring>> sections;
};

Hive ParseHive(const std::wstring& file, const std::wstring& text, const HiveInfo& info) {
    Hive hive;
    std::map<std::wstring, std::wstring>* current = nullptr;
    bool headerSeen = false;
    // Counts every physical line, blank and comment lines included, so the number in a message is
    // the line's place in the file.
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    auto malformed = [&](const wchar_t* what) {
        return Error(kIdMalformed, L"The registry hive file '" + file + L"' is malformed at line " +
                                       std::to_wstring(lineNumber) + L": " + what);
    };
    // Both spellings of this file's own hive, lower-cased to match normalised paths; a prefix
    // naming another hive stays in the path.
    const std::wstring rootPrefixes[] = {Lower(info.longName) + L"\\", Lower(info.shortName) + L"\\"};
    // Using <= lets a last line without '\n' be read; after a trailing newline it yields one empty
    // line, which is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        ++lineNumber;
        // Trimming also drops a trailing carriage return, so CRLF files parse like LF ones.
        const std::wstring_view line = Trim(std::wstring_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == L';') continue;
        if (!headerSeen) {
            if (line != kHeader) throw malformed(L"the first line is not the registry header.");
            headerSeen = true;
            continue;
        }
        if (line.front() == L'[') {
            // The size check rejects "[]".
            if (line.back() != L']' || line.size() < 3) throw malformed(L"a key section must be \"[KEY\\PATH]\".");
            std::wstring path = NormalizeKeyPath(line.substr(1, line.size() - 2));
            // A leading '-' is the export format's key-deletion mark, and such a section is
            // refused.
            if (path.empty() || path.front() == L'-') throw malformed(L"a key section must name a key.");
            for (const std::wstring& prefix : rootPrefixes) {
                if (path.compare(0, prefix.size(), prefix) == 0) {
                    path.erase(0, prefix.size());
                    break;
                }
            }
            // operator[] creates the section or reuses it when a path repeats, so repeated
            // sections merge and a later value of the same name replaces the earlier one.
            current = &hive.sections[path];
            continue;
        }
        if (!current) throw malformed(L"a value stands before the first key section.");
        std::size_t pos = 0;
        std::wstring name;
        // @ is the unnamed value, stored under the empty name.
        if (line.front() == L'@') {
            pos = 1;
        } else if (!ParseQuoted(line, pos, name)) {
            throw malformed(L"a value name must be a quoted string.");
        }
        while (pos < line.size() && std::iswspace(static_cast<wint_t>(line[pos]))) ++pos;
        if (pos >= line.size() || line[pos] != L'=') throw malformed(L"'=' expected after the value name.");
        ++pos;
        while (pos < line.size() && std::iswspace(static_cast<wint_t>(line[pos]))) ++pos;
        std::wstring value;
        if (!ParseQuoted(line, pos, value)) throw malformed(L"a value must be a quoted string.");
        // Only whitespace may follow the closing quote.
        if (!Trim(line.substr(pos)).empty()) throw malformed(L"unexpected text after the value.");
        (*current)[Lower(name)] = std::move(value);
    }
    if (!headerSeen) {
        lineNumber = 1;
        throw malformed(L"the first line is not the registry header.");
    }
    return hive;
}

}  // namespace

Initializer::Initializer() noexcept = default;
Initializer::~Initializer() = default;

Key::Key(std::map<std::wstring, std::wstring> values) : values_(std::move(values)) {}
Key::~Key() = default;

// A null name looks up the unnamed value, which @ defines.
bool Key::ValueExists(const wchar_t* name) const { return values_.count(Lower(name ? name : L"")) != 0; }

VBase::ReturnWString Key::ReadStringValue(const wchar_t* name) const {
    const auto it = values_.find(Lower(name ? name : L""));
    if (it == values_.end()) {
        throw Error(kIdMissing, std::wstring(L"The registry value '") + (name ? name : L"") + L"' does not exist.");
    }
    return VBase::ReturnWString(it->second);
}

// The Key must come from new, as the ones OpenKeyFromRoot returns do; the caller's pointer dangles
// afterwards.
void Key::CloseAndRelease() { delete this; }

namespace {

// The hive file set for `root`, empty when none is.
std::wstring HiveFileSetting(const HiveInfo& info) {
    HiveSettings& settings = Settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    // info must be an element of kHives, as InfoFor's result is, so the pointer difference is its
    // index.
    return settings.files[static_cast<std::size_t>(&info - kHives)];
}

Key* OpenFromHiveFile(const HiveInfo& info, const std::wstring& file, const wchar_t* path) {
    // The whole file is parsed on each open, so a malformed line anywhere fails every open of that
    // hive.
    const Hive hive = ParseHive(file, ReadHiveText(file), info);
    const std::wstring wanted = NormalizeKeyPath(path ? path : L"");
    const std::wstring below = wanted + L"\\";
    std::map<std::wstring, std::wstring> values;
    bool exists = wanted.empty() && !hive.sections.empty();
    for (const auto& [section, sectionValues] : hive.sections) {
        if (section == wanted) {
            exists = true;
            values = sectionValues;
        } else if (section.compare(0, below.size(), below) == 0) {
            exists = true;
        }
    }
    if (!exists) {
        throw Error(kIdMissing, L"The registry key '" + std::wstring(path ? path : L"") +
                                    L"' does not exist in the hive file '" + file + L"'.");
    }
    return new Key(std::move(values));
}

Key* OpenFromSystemRegistry(RootHives root, const HiveInfo& info, const wchar_t* path) {
    const std::wstring keyPath(path ? path : L"");
    std::vector<std::pair<std::wstring, std::wstring>> read;
    if (!platform::ReadRegistryKey(static_cast<std::uint32_t>(root), keyPath, &read)) {
        const std::uint32_t error = platform::GetLastError();
        const std::wstring where = std::wstring(info.longName) + L"\\" + keyPath;
        // Only file-not-found gets the does-not-exist text; other errors keep their own code.
        if (error == kIdMissing) throw Error(kIdMissing, L"The registry key '" + where + L"' does not exist.");
        throw Error(error, L"Unable to read the registry key '" + where + L"'.");
    }
    std::map<std::wstring, std::wstring> values;
    // Names are lower-cased as in a hive file; names that differ only in case collapse into one
    // entry, and the one read later wins.
    for (auto& [name, value] : read) values[Lower(name)] = std::move(value);
    return new Key(std::move(values));
}

}  // namespace

Key* OpenKeyFromRoot(RootHives root, const wchar_t* path, bool create) {
    const HiveInfo& info = InfoFor(root);
    // create is refused only after InfoFor, so an unknown root is still reported as an invalid
    // parameter first.
    if (create) {
        throw Error(platform::kErrorNotSupported, L"The registry service does not create keys.");
    }
    const std::wstring file = GetHiveFile(root).str();
    // GetHiveFile is empty only on a platform with a system registry and no file set for the hive.
    if (file.empty()) return OpenFromSystemRegistry(root, info, path);
    return OpenFromHiveFile(info, file, path);
}

void SetHiveFile(RootHives root, const wchar_t* path) {
    // InfoFor checks root before the lock is taken.
    const auto index = static_cast<std::size_t>(&InfoFor(root) - kHives);
    HiveSettings& settings = Settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.files[index] = path ? path : L"";
}

VBase::ReturnWString GetHiveFile(RootHives root) {
    const HiveInfo& info = InfoFor(root);
    const std::wstring file = HiveFileSetting(info);
    // With a system registry the setting is returned as it stands, and an empty setting means the
    // registry itself; without one, an unset hive falls back to its default file.
    if (!file.empty() || platform::HasSystemRegistry()) return VBase::ReturnWString(file);
    return VBase::ReturnWString(std::wstring(info.defaultFile));
}

}  // namespace VRegistry
