// Fuzz target: the path helpers.
//
// Input: a length byte, then the characters of a base path and of a path,
// one per byte, drawn mostly from the characters that mean something in a
// path (separators of both kinds, '.', ':', drive letters) and some others.
//
// Invariants, in both styles:
//  - Combine never yields more than its inputs hold: its result is at most
//    as long as base and path together plus two (one separator between them
//    and the one put behind a bare drive);
//  - its result is normalised: normalising it again changes nothing, it holds
//    no "." component, no empty component (but the leading ones of a root),
//    ".." only as a run at the front of a relative result, none in an
//    absolute one, and (Windows style) no '/';
//  - an absolute path combines to itself normalised, whatever the base; an
//    absolute base gives an absolute result;
//  - GetRoot is a prefix of the path, and not empty exactly when the path is
//    absolute; GetFileName, GetBaseName, GetExtension, GetDirectory and
//    GetParentDirectory give the parts of the path they promise; MakeAbsolute
//    gives an absolute path, which it then leaves alone.

#include <string>
#include <vector>

#include "FileSystem/Path.h"
#include "FuzzSupport.h"

namespace {

using VFileSystem::PathStyle;
using vtkm_fuzz::Input;

wchar_t Character(std::uint8_t b) {
    static const wchar_t common[] = {L'/', L'\\', L'.', L'.', L':', L'C', L'a', L'b', L'/', L'\\', L'.', L'z'};
    static const wchar_t other[] = {L' ', L'\t', L'~', L'\x00E9', L'\x0085', L'*', L'?', L'\x10348', L'd', L'Q'};
    if (b < 0xC0) return common[b % (sizeof common / sizeof common[0])];
    return other[b % (sizeof other / sizeof other[0])];
}

bool IsSeparator(wchar_t c, PathStyle style) { return c == L'/' || (style == PathStyle::Windows && c == L'\\'); }

std::vector<std::wstring> Components(const std::wstring& path, PathStyle style) {
    std::vector<std::wstring> out(1);
    for (wchar_t c : path) {
        if (IsSeparator(c, style)) {
            out.emplace_back();
        } else {
            out.back().push_back(c);
        }
    }
    return out;
}

bool StartsWith(const std::wstring& s, const std::wstring& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

void CheckNormalised(const std::wstring& r, PathStyle style) {
    const bool absolute = VFileSystem::IsAbsolutePath(r.c_str(), style);
    if (style == PathStyle::Windows) FUZZ_CHECK(r.find(L'/') == std::wstring::npos);
    if (r.empty()) return;
    std::vector<std::wstring> parts = Components(r, style);
    // The leading empty components of a root: the POSIX root, the two of a UNC
    // path; a trailing one after a bare root ("C:\", "/", "\\").
    std::size_t first = 0;
    if (style == PathStyle::Posix && absolute) first = 1;
    if (style == PathStyle::Windows && StartsWith(r, L"\\\\")) first = 2;
    if (parts.size() > first && parts.back().empty() && (r == L"/" || r == L"\\\\" || (r.size() == 3 && r[1] == L':'))) {
        parts.pop_back();
    }
    bool leadingDots = true;
    for (std::size_t i = first; i < parts.size(); ++i) {
        FUZZ_CHECK(!parts[i].empty());
        FUZZ_CHECK(parts[i] != L".");
        if (parts[i] == L"..") {
            FUZZ_CHECK(!absolute && leadingDots);
        } else {
            leadingDots = false;
        }
    }
}

void CheckCombine(const std::wstring& base, const std::wstring& path, PathStyle style) {
    const std::wstring r = VFileSystem::Combine(base.c_str(), path.c_str(), style).str();
    FUZZ_CHECK(r.size() <= base.size() + path.size() + 2);
    CheckNormalised(r, style);
    FUZZ_CHECK(VFileSystem::Combine(r.c_str(), L"", style).str() == r);
    if (VFileSystem::IsAbsolutePath(path.c_str(), style)) {
        FUZZ_CHECK(r == VFileSystem::Combine(path.c_str(), L"", style).str());
    }
    if (VFileSystem::IsAbsolutePath(base.c_str(), style)) FUZZ_CHECK(VFileSystem::IsAbsolutePath(r.c_str(), style));
}

void CheckParts(const std::wstring& p, PathStyle style) {
    const std::wstring root = VFileSystem::GetRoot(p.c_str(), style).str();
    FUZZ_CHECK(StartsWith(p, root));
    FUZZ_CHECK(root.empty() != VFileSystem::IsAbsolutePath(p.c_str(), style));

    const std::wstring name = VFileSystem::GetFileName(p.c_str(), style).str();
    FUZZ_CHECK(name.size() <= p.size() && p.compare(p.size() - name.size(), name.size(), name) == 0);
    FUZZ_CHECK(name.find(L'/') == std::wstring::npos);
    if (style == PathStyle::Windows && p.find(L'/') == std::wstring::npos) {
        FUZZ_CHECK(name.find(L'\\') == std::wstring::npos);
    }
    const std::wstring baseName = VFileSystem::GetBaseName(p.c_str(), style).str();
    FUZZ_CHECK(StartsWith(name, baseName));

    const std::wstring directory = VFileSystem::GetDirectory(p.c_str(), style).str();
    FUZZ_CHECK(directory == L"." || directory == L"/" || StartsWith(p, directory));

    const std::wstring parent = VFileSystem::GetParentDirectory(p.c_str(), style).str();
    FUZZ_CHECK(StartsWith(p, parent));
    if (!parent.empty()) FUZZ_CHECK(IsSeparator(parent.back(), style));

    const std::wstring extension = VFileSystem::GetExtension(p.c_str()).str();
    const std::size_t dot = p.rfind(L'.');
    if (dot == std::wstring::npos) {
        FUZZ_CHECK(extension.empty());
    } else {
        FUZZ_CHECK(p.compare(dot + 1, extension.size(), extension) == 0);
        FUZZ_CHECK(extension.find_first_of(L"\t\n\v\f\r \x0085.") == std::wstring::npos);
    }

    const std::wstring windows = VFileSystem::ToWindowsPath(p.c_str()).str();
    if (!p.empty() && p[0] == L'/') {
        FUZZ_CHECK(windows.size() == p.size() + 1 && windows.find(L'/') == std::wstring::npos);
    } else {
        FUZZ_CHECK(windows == p);
    }

    if (style == PathStyle::Posix) {
        const std::wstring absolute = VFileSystem::MakeAbsolute(p.c_str(), style).str();
        FUZZ_CHECK(VFileSystem::IsAbsolutePath(absolute.c_str(), style));
        FUZZ_CHECK(VFileSystem::MakeAbsolute(absolute.c_str(), style).str() == absolute);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::size_t baseLength = in.Byte();
    std::wstring base;
    std::wstring path;
    for (std::size_t i = 0; in.Remaining() > 0; ++i) (i < baseLength ? base : path).push_back(Character(in.Byte()));
    for (PathStyle style : {PathStyle::Windows, PathStyle::Posix}) {
        CheckCombine(base, path, style);
        CheckCombine(path, base, style);
        CheckParts(base, style);
        CheckParts(path, style);
    }
    FUZZ_CHECK(VFileSystem::Combine(nullptr, nullptr).str().empty());
    return 0;
}
