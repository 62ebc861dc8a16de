/*
 * Resolves, normalises and dissects path strings held as std::wstring, in Windows or POSIX style
 * chosen per call, and lists the entries matching a pattern. Combining runs one pipeline: Split
 * cuts the text into components, RootOf decides how many leading components form a protected root,
 * Normalise drops empty and "." parts and resolves ".." against that root, and JoinComponents
 * glues the result with the style's separator. CombineText chooses what enters that pipeline, and
 * MakeAbsolute and FindFiles reuse it with the working directory or the listed directory as base.
 * The directory, name, extension and parent helpers work on raw character positions and never
 * normalise.
 */
#include "FileSystem/Path.h"

#include <string>
#include <vector>

#include "FileSystem/FileSystemUtils.h"
#include "FileSystem/Internal.h"
#include "platform/Error.h"
#include "platform/Paths.h"

namespace VFileSystem {
namespace {

using detail::OrEmpty;
using Components = std::vector<std::wstring>;

bool IsWindows(PathStyle style) { return style != PathStyle::Posix; }

bool IsSeparator(wchar_t c, bool windows) { return c == L'/' || (windows && c == L'\\'); }

bool IsAsciiLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool IsDriveAbsolute(const std::wstring& p) {
    return p.size() > 2 && IsAsciiLetter(p[0]) && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/');
}

bool IsUnc(const std::wstring& p) { return p.size() >= 2 && p[0] == L'\\' && p[1] == L'\\'; }

bool IsAbsolute(const std::wstring& p, bool windows) {
    return windows ? IsDriveAbsolute(p) || IsUnc(p) : !p.empty() && p[0] == L'/';
}

// Each separator ends a component; text after the last separator is the last
// component.
Components Split(const std::wstring& path, bool windows) {
    Components out;
    std::wstring current;
    for (wchar_t c : path) {
        if (IsSeparator(c, windows)) {
            // Two separators in a row push an empty component, which is how "\\srv" yields "", ""
            // before "srv".
            out.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // A trailing separator adds no trailing empty component, so "C:\a\" and "C:\a" split alike,
    // and an empty path gives an empty list.
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// How many leading components form the root that ".." may not climb out of,
// and how many leading empty components are kept because they spell the root.
struct Root {
    std::size_t size = 0;
    std::size_t keptEmpty = 0;
};

// Only the first argument's own text decides the root, so Join passes the base, never the appended
// part.
Root RootOf(const std::wstring& first, bool windows) {
    if (!IsAbsolute(first, windows)) return {};
    if (!windows) return {1, 1};
    if (IsUnc(first)) return {4, 2};  // "", "", server, share
    return {1, 0};                      // the drive, "C:"
}

Components Normalise(const Components& in, Root root) {
    Components out;
    std::size_t i = 0;
    // The kept empties are copied before the main loop because that loop drops every empty
    // component.
    for (; i < root.keptEmpty && i < in.size(); ++i) out.push_back(in[i]);
    for (; i < in.size(); ++i) {
        const std::wstring& c = in[i];
        if (c.empty() || c == L".") continue;
        if (c == L"..") {
            // For "C:\.." the output is just ["C:"], size 1 <= root size 1, so ".." is dropped and
            // the result is "C:\".
            if (root.size > 0 && out.size() <= root.size) continue;  // right after the root
            // A ".." that follows another ".." stays, so a relative "..\..\x" keeps both;
            // out.size() > keptEmpty keeps ".." from popping the empties that spell the root.
            if (out.size() > root.keptEmpty && out.back() != L"..") {
                out.pop_back();
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

std::wstring JoinComponents(const Components& parts, bool windows) {
    const wchar_t sep = windows ? L'\\' : L'/';
    // Plain joining would give one backslash for two empty components; "\\" keeps the UNC prefix
    // visible.
    if (windows && parts.size() == 2 && parts[0].empty() && parts[1].empty()) return L"\\\\";
    // The lone root component is empty, so plain joining would give "".
    if (!windows && parts.size() == 1 && parts[0].empty()) return L"/";
    std::wstring out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.push_back(sep);
        out += parts[i];
    }
    // A bare "C:" is not drive-absolute (IsDriveAbsolute needs more than 2 characters); appending
    // '\' keeps the result absolute.
    if (windows && out.size() == 2 && IsAsciiLetter(out[0]) && out[1] == L':') out.push_back(L'\\');
    return out;
}

std::wstring NormaliseAlone(const std::wstring& path, bool windows, bool protectRoot) {
    Root root = protectRoot ? RootOf(path, windows) : Root{};
    return JoinComponents(Normalise(Split(path, windows), root), windows);
}

std::wstring Join(const std::wstring& base, const std::wstring& relative, bool windows) {
    Components parts = Split(base, windows);
    Components more = Split(relative, windows);
    parts.insert(parts.end(), more.begin(), more.end());
    // Leading separators of `relative` become empty components that Normalise drops, so "C:\w"
    // joined with "..\x" gives "C:", "w", "..", "x" and then "C:\x".
    return JoinComponents(Normalise(parts, RootOf(base, windows)), windows);
}

std::wstring RootText(const std::wstring& p, bool windows) {
    if (!windows) return IsAbsolute(p, false) ? L"/" : L"";
    if (IsDriveAbsolute(p)) return p.substr(0, 3);
    if (IsUnc(p)) {
        // The search looks for '\' only, so in a UNC path a '/' does not end the server or share
        // part; "\\srv\share\x" gives "\\srv\share".
        std::size_t afterServer = p.find(L'\\', 2);
        if (afterServer == std::wstring::npos) return p;
        std::size_t afterShare = p.find(L'\\', afterServer + 1);
        if (afterShare == std::wstring::npos) return p;
        return p.substr(0, afterShare);
    }
    return L"";
}

std::wstring CombineText(const std::wstring& base, const std::wstring& path, bool windows) {
    if (IsAbsolute(path, windows)) return NormaliseAlone(path, windows, true);
    // An empty path normalises the base alone, e.g. "C:\a\." becomes "C:\a".
    if (path.empty()) return Join(base, path, windows);
    if (IsSeparator(path[0], windows)) {
        // The path keeps only the base's root: base "C:\w" with "\x" joins "C:\" and "\x" into
        // "C:\x".
        if (IsAbsolute(base, windows)) return Join(RootText(base, windows), path, windows);
        // With a relative base there is no root to borrow, so the base is not used at all.
        return NormaliseAlone(path, windows, false);
    }
    return Join(base, path, windows);
}

// Windows: the last '/' wins over any '\'; only without a '/' does the last
// '\' count.
template <class Char>
std::size_t LastSeparator(const std::basic_string<Char>& p, bool windows) {
    std::size_t slash = p.rfind(static_cast<Char>('/'));
    // In POSIX style the '/' position is returned even when it is npos, so '\' never counts.
    if (slash != std::basic_string<Char>::npos || !windows) return slash;
    return p.rfind(static_cast<Char>('\\'));
}

// A path ending in a separator gives an empty name ("a\" gives ""); a path with no separator is
// returned whole.
template <class Char>
std::basic_string<Char> FileNameOf(const std::basic_string<Char>& p, bool windows) {
    std::size_t sep = LastSeparator(p, windows);
    return sep == std::basic_string<Char>::npos ? p : p.substr(sep + 1);
}

std::wstring WorkingDirectory() { return GetCurrentWorkingDirectory().str(); }

}  // namespace

bool IsAbsolutePath(const wchar_t* path) { return IsAbsolute(OrEmpty(path), true); }

bool IsAbsolutePath(const wchar_t* path, PathStyle style) {
    switch (style) {
        case PathStyle::Windows: return IsAbsolute(OrEmpty(path), true);
        case PathStyle::Posix: return IsAbsolute(OrEmpty(path), false);
    }
    return false;
}

VBase::ReturnWString AbsolutePathForMessages(const wchar_t* path) { return MakeAbsolute(path, kNativePathStyle); }

VBase::ReturnWString Combine(const wchar_t* base, const wchar_t* path) {
    return Combine(base, path, PathStyle::Windows);
}

VBase::ReturnWString Combine(const wchar_t* base, const wchar_t* path, PathStyle style) {
    return CombineText(OrEmpty(base), OrEmpty(path), IsWindows(style));
}

VBase::ReturnWString GetRoot(const wchar_t* path, PathStyle style) {
    return RootText(OrEmpty(path), IsWindows(style));
}

VBase::ReturnWString GetDirectory(const wchar_t* path, PathStyle style) {
    const std::wstring p = OrEmpty(path);
    const bool windows = IsWindows(style);
    std::size_t sep = LastSeparator(p, windows);
    if (sep == std::wstring::npos) return std::wstring(L".");
    // A POSIX path like "/a" would otherwise give an empty directory instead of the root.
    if (sep == 0 && !windows) return std::wstring(L"/");
    return p.substr(0, sep);
}

VBase::ReturnWString GetFileName(const wchar_t* path, PathStyle style) {
    return FileNameOf(std::wstring(OrEmpty(path)), IsWindows(style));
}

VBase::ReturnString GetFileName(const char* path, PathStyle style) {
    return FileNameOf(std::string(path ? path : ""), IsWindows(style));
}

VBase::ReturnWString GetBaseName(const wchar_t* path, PathStyle style) {
    std::wstring name = FileNameOf(std::wstring(OrEmpty(path)), IsWindows(style));
    // The dot is searched in the name only, so a dot in a directory name does not count; ".bashrc"
    // gives an empty base name.
    std::size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos ? name : name.substr(0, dot);
}

VBase::ReturnWString GetExtension(const wchar_t* path) {
    const std::wstring p = OrEmpty(path);
    std::size_t dot = p.rfind(L'.');
    if (dot == std::wstring::npos) return std::wstring();
    std::wstring ext = p.substr(dot + 1);
    std::size_t cut = ext.find_first_of(L"\t\n\v\f\r \x0085");
    return cut == std::wstring::npos ? ext : ext.substr(0, cut);
}

VBase::ReturnWString GetParentDirectory(const wchar_t* path, PathStyle style) {
    const std::wstring p = OrEmpty(path);
    const bool windows = IsWindows(style);
    const std::size_t lowest = windows ? 2 : 0;
    // Visits the indices size - 2 down to `lowest`.
    for (std::size_t i = p.size() < 1 ? 0 : p.size() - 1; i > lowest;) {
        --i;
        if (IsSeparator(p[i], windows)) return p.substr(0, i + 1);
    }
    return std::wstring();
}

VBase::ReturnWString ToWindowsPath(const wchar_t* path) {
    std::wstring p = OrEmpty(path);
    // Only a leading '/' triggers conversion; "/srv/share" becomes "\srv\share" and then gains the
    // front '\' to give "\\srv\share".
    if (p.empty() || p[0] != L'/') return p;
    for (wchar_t& c : p) {
        if (c == L'/') c = L'\\';
    }
    return L"\\" + p;
}

VBase::ReturnWString MakeAbsolute(const wchar_t* path, PathStyle style) {
    // An absolute path is returned as given, without normalising, so "C:\a\..\b" stays unchanged.
    if (IsAbsolutePath(path, style)) return std::wstring(OrEmpty(path));
    return CombineText(WorkingDirectory(), OrEmpty(path), IsWindows(style));
}

VBase::StrongPtr<VDataType::StringCollection> FindFiles(const wchar_t* pattern) {
    static constexpr wchar_t kFailure[] = L"Unable to find file";
    VBase::StrongPtr<VDataType::StringCollection> found(VDataType::CreateStringCollection());
    const std::wstring directory = GetDirectory(pattern, kNativePathStyle).str();
    const std::wstring namePattern = GetFileName(pattern, kNativePathStyle).str();
    std::string nativeDirectory;
    std::string nativePattern;
    // A directory or name that cannot be converted to the native narrow form throws with the last
    // platform error before anything is listed.
    if (!detail::ToNativePath(directory.c_str(), &nativeDirectory) ||
        !detail::ToNativePath(namePattern.c_str(), &nativePattern)) {
        detail::ThrowDescribed(platform::GetLastError(), kFailure);
    }
    std::vector<std::string> names;
    if (!platform::ListDirectory(nativeDirectory.c_str(), nativePattern.c_str(), &names)) {
        const std::uint32_t code = platform::GetLastError();
        // These two codes mean the directory was listed but nothing matched, which is reported as
        // an empty collection rather than an error.
        if (code == platform::kErrorFileNotFound || code == platform::kErrorNoMoreFiles) return found;
        detail::ThrowDescribed(code, kFailure);
    }
    for (const std::string& name : names) {
        // CombineText normalises each result, so a pattern without a directory ("*.txt", directory
        // ".") yields plain names such as "a.txt".
        found->Append(CombineText(directory, detail::FromNativePath(name), IsWindows(kNativePathStyle)).c_str());
    }
    return found;
}

}  // namespace VFileSystem
