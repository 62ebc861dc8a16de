#pragma once

// Path and string helpers: splitting, combining and normalising paths, and
// listing the directory entries that match a pattern.
//
// Two styles of path:
//  - Windows (PathStyle::Windows, the default of the string helpers): both '\'
//    and '/' separate components on input, output uses '\'. A path is absolute
//    when it is drive-absolute (longer than 2 characters: an ASCII letter, ':',
//    then '\' or '/') or UNC (at least 2 characters, beginning with two
//    backslashes).
//  - POSIX (PathStyle::Posix): only '/' separates, output uses '/', and a
//    path is absolute when it begins with '/'.
// Paths shown in messages and paths built for the operating system use the
// platform's native style (kNativePathStyle): POSIX, or Windows on Windows.
//
// Normalising (Combine, MakeAbsolute) works on the component list of a path
// (split at every separator; two separators in a row give an empty
// component, a UNC path begins with two empty components), front to back:
//  1. an empty component is dropped, except the two leading ones of a UNC
//     path (POSIX: the one leading empty component that stands for the root);
//  2. a "." component is dropped;
//  3. a ".." right after a protected root (the drive; the two empty
//     components, server and share of a UNC path; the POSIX root) is dropped
//     alone; otherwise a ".." and the component before it are dropped when
//     there is one and it is not ".."; else the ".." stays (a relative path
//     may begin with "..").
// The root is protected when the path being normalised is absolute. Joining
// puts the separator between components; a result of exactly a drive letter
// and ':' gets a '\' appended, two empty components give "\\", and the POSIX
// root alone gives "/". Examples: C:\a\.\b\..\c -> C:\a\c; C:\.. -> C:\;
// ..\x against C:\w -> C:\x; C:\a//b -> C:\a\b; \\srv\share with ..\x ->
// \\srv\share\x; /a/../../b -> /b.
//
// The string helpers never fail. Only FindFiles, and (through the working
// directory) AbsolutePathForMessages and MakeAbsolute of a relative path,
// can throw. A null path is taken as the empty string.

#include <cstdint>

#include "services/VBase.h"
#include "services/VDataType.h"
#include "services/VExport.h"

namespace VFileSystem {

// Values other than these two are accepted by IsAbsolutePath (which then
// answers false) and treated as Windows by the other helpers.
enum class PathStyle : std::uint32_t {
    Windows = 0,
    Posix = 1,
};
#if defined(_WIN32)
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// Windows style: drive-absolute or UNC.
VTKM_EXPORT bool IsAbsolutePath(const wchar_t* path);
// Windows: as above; POSIX: begins with '/'; any other style: false.
VTKM_EXPORT bool IsAbsolutePath(const wchar_t* path, PathStyle style);

// How a path is shown in messages, in this platform's native style: `path`
// itself when it is absolute, else the working directory combined with it.
// Throws what GetCurrentWorkingDirectory throws.
VTKM_EXPORT VBase::ReturnWString AbsolutePathForMessages(const wchar_t* path);

// `path` resolved against `base` and normalised (Windows style):
//  - an absolute `path` is normalised on its own, its root protected;
//  - an empty `path` gives `base` normalised;
//  - a `path` beginning with a separator is joined to the root of an absolute
//    `base`, or normalised on its own when `base` is relative;
//  - otherwise the components of `path` follow those of `base`.
VTKM_EXPORT VBase::ReturnWString Combine(const wchar_t* base, const wchar_t* path);
// The same in the given style (for POSIX, a `path` beginning with '/' is
// absolute and is normalised on its own).
VTKM_EXPORT VBase::ReturnWString Combine(const wchar_t* base, const wchar_t* path, PathStyle style);

// Windows: for a drive-absolute path its first three characters; for a UNC
// path \\server\share\... the text before the backslash after the share (the
// whole path when there is none); otherwise empty. POSIX: "/" for an absolute
// path, otherwise empty.
VTKM_EXPORT VBase::ReturnWString GetRoot(const wchar_t* path, PathStyle style = PathStyle::Windows);

// Windows: the text before the last '/' or, when there is no '/', before the
// last '\'; "." when there is neither (so a/b\c gives a). POSIX: the text
// before the last '/' ("/" when that is the first character); "." when there
// is none.
VTKM_EXPORT VBase::ReturnWString GetDirectory(const wchar_t* path, PathStyle style = PathStyle::Windows);
// The text after the last '/' or, when there is none, after the last '\'
// (POSIX: after the last '/'); the whole path when there is no separator.
VTKM_EXPORT VBase::ReturnWString GetFileName(const wchar_t* path, PathStyle style = PathStyle::Windows);
VTKM_EXPORT VBase::ReturnString GetFileName(const char* path, PathStyle style = PathStyle::Windows);
// GetFileName cut before its last '.' (the whole name when it has none).
VTKM_EXPORT VBase::ReturnWString GetBaseName(const wchar_t* path, PathStyle style = PathStyle::Windows);
// The text after the last '.' of the whole path, cut at its first tab, line
// feed, vertical tab, form feed, carriage return, space or U+0085; empty when
// the path holds no '.'.
VTKM_EXPORT VBase::ReturnWString GetExtension(const wchar_t* path);
// Windows: scanning from the second-last character down to index 2, the path
// up to and including the first '\' or '/' met (C:\a\b\ -> C:\a\, C:\a ->
// C:\); empty when there is none. POSIX: the same with '/' only, scanning down
// to index 0 (/a -> /).
VTKM_EXPORT VBase::ReturnWString GetParentDirectory(const wchar_t* path,
                                                    PathStyle style = PathStyle::Windows);
// A path beginning with '/' gets a '\' put in front and every '/' turned into
// '\' (/srv/share -> \\srv\share); any other path is returned unchanged.
VTKM_EXPORT VBase::ReturnWString ToWindowsPath(const wchar_t* path);
// `path` when it is absolute in `style`, else the working directory combined
// with it in that style. Throws what GetCurrentWorkingDirectory throws.
VTKM_EXPORT VBase::ReturnWString MakeAbsolute(const wchar_t* path, PathStyle style);

// One path for each directory entry (other than "." and "..") whose name
// matches the last component of `pattern` ('*', '?' and '[...]' wildcards; a
// leading '.' is matched by wildcards too): the pattern's directory combined
// with the entry's name, native style, sorted by name. A directory without a
// matching entry gives an empty collection. Any other failure (a missing
// directory, no permission to list it) throws VBase::ExceptionImpl<Message>
// with domain MESSAGE_DOMAIN_UNKNOWN, id = the Windows error code and the
// text "Unable to find file", a line feed and the system's description.
VTKM_EXPORT VBase::StrongPtr<VDataType::StringCollection> FindFiles(const wchar_t* pattern);

}  // namespace VFileSystem
