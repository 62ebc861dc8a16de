// Path and string helpers: the normalisation rules in both styles, the
// splitting helpers, paths for messages and directory listings.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "FileSystem/File.h"
#include "FileSystem/FileSystemUtils.h"
#include "FileSystem/Internal.h"
#include "FileSystem/Path.h"
#include "FileSystemTestSupport.h"
#include "TestSupport.h"

namespace {

using VFileSystem::PathStyle;

// One row of the table: base combined with path in the given style must yield expected.
struct CombineCase {
    PathStyle style;
    const wchar_t* base;
    const wchar_t* path;
    const wchar_t* expected;
};

// Lets gtest print the parameter in failure messages, converting the wide strings to UTF-8.
std::ostream& operator<<(std::ostream& os, const CombineCase& c) {
    return os << (c.style == PathStyle::Windows ? "windows " : "posix ") << VBase::WideCharToUTF8(c.base).c_str()
              << " + " << VBase::WideCharToUTF8(c.path).c_str();
}

class CombineTest : public ::testing::TestWithParam<CombineCase> {};

// For Windows rows, the same result is also required from the overload without a style. The
// default is therefore Windows style on every platform these tests run on.
TEST_P(CombineTest, Normalises) {
    const CombineCase& c = GetParam();
    EXPECT_EQ(VFileSystem::Combine(c.base, c.path, c.style).str(), c.expected);
    if (c.style == PathStyle::Windows) {
        EXPECT_EQ(VFileSystem::Combine(c.base, c.path).str(), c.expected);
    }
}

// Short aliases keep the rows below readable.
constexpr PathStyle W = PathStyle::Windows;
constexpr PathStyle P = PathStyle::Posix;

// Traced rows: C:\w with ..\x gives C:\w\..\x, which normalises to C:\x. A path starting with a
// backslash keeps only the base's drive. A drive path ignores the base. Only backslashes form a
// UNC root, so //srv/share is relative. In POSIX style a backslash is an ordinary character, so
// C:\a is one name and .. removes it, leaving the empty string.
INSTANTIATE_TEST_SUITE_P(
    Rules, CombineTest,
    ::testing::ValuesIn(std::vector<CombineCase>{
        // The examples of the rules.
        {W, L"", L"C:\\a\\.\\b\\..\\c", L"C:\\a\\c"},
        {W, L"C:\\w", L"C:\\..", L"C:\\"},
        {W, L"C:\\w", L"..\\x", L"C:\\x"},
        {W, L"C:\\", L"a//b", L"C:\\a\\b"},
        {W, L"X", L"C:\\a//b", L"C:\\a\\b"},
        {W, L"\\\\srv\\share", L"..\\x", L"\\\\srv\\share\\x"},
        // Dot and doubled separators.
        {W, L"a\\b", L".\\c\\.", L"a\\b\\c"},
        {W, L"C:\\a", L"b\\\\\\c", L"C:\\a\\b\\c"},
        {W, L"C:/a", L"b/c", L"C:\\a\\b\\c"},
        {W, L"C:\\a\\", L"", L"C:\\a"},
        {W, L"C:\\.", L"", L"C:\\"},
        // Dot-dot at the root stays at the root.
        {W, L"C:\\a", L"..", L"C:\\"},
        {W, L"C:\\w\\v", L"..\\..\\..\\x", L"C:\\x"},
        {W, L"\\\\srv\\share\\d", L"..\\..\\x", L"\\\\srv\\share\\x"},
        {W, L"\\\\srv", L"..", L"\\\\srv"},
        // UNC roots.
        {W, L"\\\\srv\\share", L"", L"\\\\srv\\share"},
        {W, L"\\\\", L"", L"\\\\"},
        {W, L"\\\\srv\\share\\d", L"\\x", L"\\\\srv\\share\\x"},
        {W, L"x", L"\\\\srv\\share\\.\\y\\..", L"\\\\srv\\share"},
        // Two slashes are not a UNC root.
        {W, L"", L"//srv/share", L"srv\\share"},
        // A path from the root of the base, or alone against a relative base.
        {W, L"C:\\w", L"\\x", L"C:\\x"},
        {W, L"rel", L"\\x\\..\\y", L"y"},
        // Relative paths that begin with "..".
        {W, L"", L"..\\x", L"..\\x"},
        {W, L"a", L"..\\..\\b", L"..\\b"},
        {W, L"..", L"..\\x", L"..\\..\\x"},
        {W, L"a\\..", L"", L""},
        {W, L"C:", L"x", L"C:\\x"},
        {W, L"", L"", L""},
        // POSIX style.
        {P, L"/a", L"", L"/a"},
        {P, L"/w", L"../x", L"/x"},
        {P, L"/", L"..", L"/"},
        {P, L"/a", L"../../b", L"/b"},
        {P, L"/a", L"b//c/./d/..", L"/a/b/c"},
        {P, L"x", L"/a/./b", L"/a/b"},
        {P, L"//a//", L"", L"/a"},
        {P, L"a", L"../../b", L"../b"},
        {P, L"", L"../x", L"../x"},
        {P, L"/a", L"b\\c", L"/a/b\\c"},
        {P, L"/a/", L"b/", L"/a/b"},
        {P, L"C:\\a", L"..", L""},
    }));

// One row for a helper taking a path and a style: the input path and the expected string.
struct StringCase {
    PathStyle style;
    const wchar_t* path;
    const wchar_t* expected;
};

// Runs one helper over every row and labels each failure with the helper's name, its input, and a
// posix mark for POSIX rows.
void ExpectAll(const char* what, VBase::ReturnWString (*op)(const wchar_t*, PathStyle),
               const std::vector<StringCase>& cases) {
    for (const StringCase& c : cases) {
        EXPECT_EQ(op(c.path, c.style).str(), c.expected)
            << what << "(" << VBase::WideCharToUTF8(c.path).c_str() << ")"
            << (c.style == PathStyle::Posix ? " posix" : "");
    }
}

// In Windows style, a drive letter followed by either separator, or two leading backslashes, is
// absolute. C: and C:x are not, and 1:\x is not because the drive must be a letter. In POSIX
// style, only a leading slash counts. A null path, and a style value outside the enum, are never
// absolute.
TEST(PathHelpers, IsAbsolutePath) {
    struct Case {
        const wchar_t* path;
        bool windows;
        bool posix;
    };
    const Case cases[] = {
        {L"C:\\x", true, false}, {L"C:/x", true, false},   {L"c:\\", true, false},  {L"C:", false, false},
        {L"C:x", false, false},  {L"1:\\x", false, false}, {L"\\\\srv", true, false}, {L"\\\\", true, false},
        {L"\\x", false, false},  {L"//srv", false, true},  {L"/x", false, true},     {L"x", false, false},
        {L"", false, false},     {nullptr, false, false},
    };
    for (const Case& c : cases) {
        const std::string shown = c.path ? VBase::WideCharToUTF8(c.path).str() : "(null)";
        EXPECT_EQ(VFileSystem::IsAbsolutePath(c.path), c.windows) << shown;
        EXPECT_EQ(VFileSystem::IsAbsolutePath(c.path, PathStyle::Windows), c.windows) << shown;
        EXPECT_EQ(VFileSystem::IsAbsolutePath(c.path, PathStyle::Posix), c.posix) << shown;
        EXPECT_FALSE(VFileSystem::IsAbsolutePath(c.path, static_cast<PathStyle>(2))) << shown;
    }
}

TEST(PathHelpers, GetRoot) {
    // The root keeps the separator as written (C:/ stays C:/). A UNC root is server plus share,
    // and a lone backslash path has no root.
    ExpectAll("GetRoot", VFileSystem::GetRoot,
              {{W, L"C:\\a\\b", L"C:\\"},
               {W, L"C:/a", L"C:/"},
               {W, L"\\\\srv\\share\\x\\y", L"\\\\srv\\share"},
               {W, L"\\\\srv\\share", L"\\\\srv\\share"},
               {W, L"\\\\srv", L"\\\\srv"},
               {W, L"a\\b", L""},
               {W, L"\\a", L""},
               {P, L"/a/b", L"/"},
               {P, L"a/b", L""}});
}

TEST(PathHelpers, GetDirectory) {
    // A path with no separator gives ".". A drive path gives the drive without its separator (C:),
    // while POSIX /x keeps "/". In POSIX style a backslash does not split.
    ExpectAll("GetDirectory", VFileSystem::GetDirectory,
              {{W, L"a/b\\c", L"a"},
               {W, L"a\\b\\c", L"a\\b"},
               {W, L"c", L"."},
               {W, L"C:\\x", L"C:"},
               {W, L"", L"."},
               {P, L"/x", L"/"},
               {P, L"/a/b", L"/a"},
               {P, L"a\\b", L"."}});
}

TEST(PathHelpers, GetFileNameAndBaseName) {
    // In the a/b\c row the split falls at the '/', so the directory above is a and the file name
    // keeps b\c. A trailing separator gives an empty name.
    ExpectAll("GetFileName", VFileSystem::GetFileName,
              {{W, L"a/b\\c", L"b\\c"},
               {W, L"a\\b\\c", L"c"},
               {W, L"c", L"c"},
               {W, L"dir\\", L""},
               {P, L"a\\b", L"a\\b"},
               {P, L"/x/y.z", L"y.z"}});
    // The narrow overload gives the same results, and a null pointer yields an empty string.
    EXPECT_EQ(VFileSystem::GetFileName("a/b\\c").str(), "b\\c");
    EXPECT_EQ(VFileSystem::GetFileName("a\\b\\c").str(), "c");
    EXPECT_EQ(VFileSystem::GetFileName("c").str(), "c");
    EXPECT_EQ(VFileSystem::GetFileName("a\\b", PathStyle::Posix).str(), "a\\b");
    EXPECT_EQ(VFileSystem::GetFileName(static_cast<const char*>(nullptr)).str(), "");
    // Only the last extension is removed (report.tar.gz gives report.tar). A dot in a directory
    // part is ignored, and .hidden gives an empty base name because the whole name counts as the
    // extension.
    ExpectAll("GetBaseName", VFileSystem::GetBaseName,
              {{W, L"dir\\report.tar.gz", L"report.tar"},
               {W, L"noext", L"noext"},
               {W, L"a.b\\c", L"c"},
               {W, L".hidden", L""},
               {P, L"a.b/c.d", L"c"}});
}

TEST(PathHelpers, GetExtension) {
    struct Case {
        const wchar_t* path;
        const wchar_t* expected;
    };
    // The extension is the text after the last dot, cut at the first whitespace or line-break
    // character: "txt " gives txt, and a tab inside tx\tt leaves tx. A backslash does not stop it
    // (a.b\c gives b\c), a trailing dot gives an empty extension, and non-ASCII letters are kept.
    const Case cases[] = {
        {L"report.txt ", L"txt"}, {L"noext", L""},        {L"a.b\\c", L"b\\c"}, {L"a.", L""},
        {L"x.tx\tt", L"tx"},      {L"x.a\nb", L"a"},       {L"x.a\vb", L"a"},    {L"x.a\fb", L"a"},
        {L"x.a\rb", L"a"},        {L"x.t\x0085z", L"t"},   {L"a.b.c", L"c"},     {L"x.\u00e9t\u00e9", L"\u00e9t\u00e9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VFileSystem::GetExtension(c.path).str(), c.expected) << VBase::WideCharToUTF8(c.path).c_str();
    }
}

TEST(PathHelpers, GetParentDirectory) {
    ExpectAll("GetParentDirectory", VFileSystem::GetParentDirectory,
              {{W, L"C:\\a\\b\\", L"C:\\a\\"},
               {W, L"C:\\a", L"C:\\"},
               {W, L"C:\\", L""},
               {W, L"ab", L""},
               {W, L"", L""},
               {W, L"a/b/c", L"a/b/"},
               {W, L"\\\\srv\\share", L"\\\\srv\\"},
               {P, L"/a", L"/"},
               {P, L"/a/b/", L"/a/"},
               {P, L"a\\b", L""},
               {P, L"a", L""}});
}

TEST(PathHelpers, ToWindowsPath) {
    // A path with a leading slash becomes a UNC path. A relative path is returned unchanged, with
    // its slashes kept.
    EXPECT_EQ(VFileSystem::ToWindowsPath(L"/srv/share/x").str(), L"\\\\srv\\share\\x");
    EXPECT_EQ(VFileSystem::ToWindowsPath(L"a/b").str(), L"a/b");
    EXPECT_EQ(VFileSystem::ToWindowsPath(L"").str(), L"");
}

// Runs a test body with another working directory, restoring the old one.
class WorkingDirectoryTest : public ::testing::Test {
protected:
    // The old directory is restored in TearDown, which runs before dir_ is destroyed, so the
    // temporary directory is no longer the working directory when it is removed.
    void SetUp() override { old_ = std::filesystem::current_path(); }
    void TearDown() override { std::filesystem::current_path(old_); }
    std::filesystem::path old_;
    vtkm_test::TempDir dir_;
};

#if !defined(_WIN32)  // checks the POSIX native style
TEST_F(WorkingDirectoryTest, AbsolutePathForMessagesUsesTheNativeStyle) {
    std::filesystem::current_path(dir_.Path());
    const std::wstring cwd = VFileSystem::GetCurrentWorkingDirectory().str();
    // A relative path is resolved against the working directory and normalised, so ./a/../k.dat
    // gives the same result as k.dat.
    EXPECT_EQ(VFileSystem::AbsolutePathForMessages(L"k.dat").str(), cwd + L"/k.dat");
    EXPECT_EQ(VFileSystem::AbsolutePathForMessages(L"./a/../k.dat").str(), cwd + L"/k.dat");
    // GetParentDirectory keeps its trailing slash, so appending k.dat forms the expected path
    // directly.
    EXPECT_EQ(VFileSystem::AbsolutePathForMessages(L"../k.dat").str(),
              VFileSystem::GetParentDirectory(cwd.c_str(), PathStyle::Posix).str() + L"k.dat");
    // An absolute path is shown as it is, not normalised.
    EXPECT_EQ(VFileSystem::AbsolutePathForMessages(L"/x/../y").str(), L"/x/../y");
    EXPECT_EQ(VFileSystem::MakeAbsolute(L"k.dat", PathStyle::Posix).str(), cwd + L"/k.dat");
    // The Windows examples: absolute paths stay as they are.
    EXPECT_EQ(VFileSystem::MakeAbsolute(L"C:/x", PathStyle::Windows).str(), L"C:/x");
    EXPECT_EQ(VFileSystem::MakeAbsolute(L"\\\\srv\\share\\x", PathStyle::Windows).str(), L"\\\\srv\\share\\x");
    // Combine without a style follows Windows rules here too, even on a POSIX build.
    EXPECT_EQ(VFileSystem::Combine(L"C:\\w", L"k.dat").str(), L"C:\\w\\k.dat");
}
#endif

#if defined(_WIN32)
TEST_F(WorkingDirectoryTest, AbsolutePathForMessagesUsesTheWindowsStyle) {
    std::filesystem::current_path(dir_.Path());
    const std::wstring cwd = VFileSystem::GetCurrentWorkingDirectory().str();
    // The expected value is built with Combine so it is normalised the same way, and both
    // separator kinds in the input must give it.
    const std::wstring expected = VFileSystem::Combine(cwd.c_str(), L"k.dat").str();
    EXPECT_EQ(VFileSystem::AbsolutePathForMessages(L"k.dat").str(), expected);
    EXPECT_EQ(VFileSystem::AbsolutePathForMessages(L".\\a\\..\\k.dat").str(), expected);
    EXPECT_EQ(VFileSystem::AbsolutePathForMessages(L"./a/../k.dat").str(), expected);
    // An absolute path is shown as it is, not normalised.
    EXPECT_EQ(VFileSystem::AbsolutePathForMessages(L"C:\\x\\..\\y").str(), L"C:\\x\\..\\y");
}
#endif

TEST_F(WorkingDirectoryTest, FindFilesListsMatchingEntries) {
    // The dot-file and the directory d.txt must both appear in the results. The expected order
    // below runs by name, with "." before letters.
    for (const char* name : {"a.txt", "b.txt", "c.dat", ".h.txt"}) vtkm_test::WriteFile(dir_ / name, "x");
    std::filesystem::create_directory(dir_ / "d.txt");
    const std::wstring base = dir_.Path().wstring();
    // Found paths are in the native style.
    const std::wstring sep = VFileSystem::kNativePathStyle == VFileSystem::PathStyle::Windows ? L"\\" : L"/";

    // The pattern is written with '/' on every platform, but the paths returned use the native
    // separator.
    auto found = VFileSystem::FindFiles((base + L"/*.txt").c_str());
    ASSERT_TRUE(found);
    std::vector<std::wstring> names;
    for (std::size_t i = 0; i < found->GetCount(); ++i) names.push_back(found->GetAt(i));
    EXPECT_EQ(names, (std::vector<std::wstring>{base + sep + L".h.txt", base + sep + L"a.txt",
                                                base + sep + L"b.txt", base + sep + L"d.txt"}));

    // ? matches exactly one character, so only c.dat is found.
    auto one = VFileSystem::FindFiles((base + L"/?.dat").c_str());
    ASSERT_EQ(one->GetCount(), 1u);
    EXPECT_EQ(std::wstring(one->GetAt(0)), base + sep + L"c.dat");

    // No match gives an empty list rather than an error.
    EXPECT_EQ(VFileSystem::FindFiles((base + L"/*.none").c_str())->GetCount(), 0u);

    // A relative pattern gives paths relative to the working directory.
    std::filesystem::current_path(dir_.Path());
    // Run after changing into dir_, a bare pattern yields bare names.
    auto relative = VFileSystem::FindFiles(L"*.dat");
    ASSERT_EQ(relative->GetCount(), 1u);
    EXPECT_EQ(std::wstring(relative->GetAt(0)), L"c.dat");
}

TEST_F(WorkingDirectoryTest, FindFilesInAMissingDirectoryThrowsDescribed) {
    // The pattern lies in a directory that does not exist.
    const std::wstring pattern = (dir_ / "missing").wstring() + L"/*";
    fs_test::ExpectDescribed(fs_test::Catch([&] { VFileSystem::FindFiles(pattern.c_str()); }),
                             L"Unable to find file", 3);
    // A file where the directory should be.
    vtkm_test::WriteFile(dir_ / "plain", "x");
    const std::wstring underFile = (dir_ / "plain").wstring() + L"/*";
    const fs_test::Caught caught = fs_test::Catch([&] { VFileSystem::FindFiles(underFile.c_str()); });
#if defined(_WIN32)  // ERROR_DIRECTORY; ENOTDIR on POSIX
    const std::uint32_t underFileCode = 267;
#else
    const std::uint32_t underFileCode = 3;
#endif
    fs_test::ExpectDescribed(caught, L"Unable to find file", underFileCode);
}

#if !defined(_WIN32)  // file names as arbitrary bytes are POSIX (Windows names are UTF-16)
TEST_F(WorkingDirectoryTest, NamesThatAreNotUtf8RoundTrip) {
    // A name that is not UTF-8 is listed as U+DCxx escapes and can be opened
    // through that listing.
    vtkm_test::WriteFile(dir_.Path() / std::string("\xff\xfe-x.bin"), "raw");
    // The listing must show the two bytes that are not UTF-8 as escape characters, as the next
    // check requires.
    auto found = VFileSystem::FindFiles((dir_.Path().wstring() + L"/*.bin").c_str());
    ASSERT_EQ(found->GetCount(), 1u);
    const std::wstring listed = found->GetAt(0);
    EXPECT_NE(listed.find(L"\xdcff\xdcfe-x.bin"), std::wstring::npos);
    // Opening by the listed wide name must reach the same file, which holds the 3 bytes of "raw".
    auto file = VFileSystem::CreateReadableFile(listed.c_str());
    EXPECT_EQ(file->GetSize(), 3);

    // Every byte string survives the round trip, valid UTF-8 or not.
    for (const std::string& bytes :
         {std::string("plain"), std::string("\xc3\xa9t\xc3\xa9"), std::string("\xed\xb2\x80"),
          std::string("\xc0\xaf"), std::string("\xf4\x90\x80\x80"), std::string("\xe2\x82"),
          std::string("\xf0\x9f\x98\x80")}) {
        std::string back;
        // Each byte string is converted to a wide string and back, and must come back unchanged,
        // byte for byte.
        ASSERT_TRUE(VFileSystem::detail::ToNativePath(VFileSystem::detail::FromNativePath(bytes).c_str(), &back));
        EXPECT_EQ(back, bytes);
    }
}
#endif

TEST_F(WorkingDirectoryTest, AWideCharacterWithoutBytesIsABadName) {
    // A lone surrogate other than the escapes, or a value above U+10FFFF,
    // names no file: it is refused, never replaced by another character.
    std::vector<wchar_t> bads{static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDC10)};
    // 0x110000 fits only when wchar_t is wider than 16 bits; if constexpr leaves that value out
    // elsewhere.
    if constexpr (sizeof(wchar_t) > 2) bads.push_back(static_cast<wchar_t>(0x110000));
    for (const wchar_t bad : bads) {
        const std::wstring path = dir_.Path().wstring() + L"/x" + bad;
        // Exists answers false instead of throwing for such a name.
        EXPECT_FALSE(VFileSystem::Exists(path.c_str()));
        fs_test::ExpectDescribed(
            fs_test::Catch([&] { VFileSystem::CreateWriteableFile(path.c_str(), VFileSystem::KeepOnDestroy); }),
            L"VFileSystem::WriteableFileImpl::WriteableFileImpl: ::CreateFileW failed for '" + path + L"'.", 123);
    }
    // An empty directory shows that no file was created under a substituted name.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));

    // Every operation that names such a path to the system fails with the
    // same code, in its own form.
    vtkm_test::WriteFile(dir_ / "good", "x");
    const std::wstring good = (dir_ / "good").wstring();
    const std::wstring bad = dir_.Path().wstring() + L"/x" + static_cast<wchar_t>(0xD800);
    std::uint64_t freeBytes = 0;
    std::uint64_t total = 0;
    // Each operation names the bad path to the system in a different way; all must throw with the
    // same ID.
    const std::vector<std::function<void()>> operations = {
        [&] { VFileSystem::CreateReadableFile(bad.c_str()); },
        [&] { VFileSystem::FindFiles(bad.c_str()); },
        [&] { VFileSystem::GetSizeOfFile64(bad.c_str()); },
        [&] { VFileSystem::MoveFileTo(good.c_str(), bad.c_str()); },
        [&] { VFileSystem::MoveFileTo(bad.c_str(), good.c_str()); },
        [&] { VFileSystem::SetCurrentWorkingDirectory(bad.c_str()); },
        [&] { VFileSystem::GetDiskSpace(bad.c_str(), &freeBytes, &total); },
        [&] { VFileSystem::CreateTemporaryFile((std::wstring(1, static_cast<wchar_t>(0xD800)) + L"ab").c_str()); },
    };
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const fs_test::Caught caught = fs_test::Catch(operations[i]);
        ASSERT_TRUE(caught.thrown) << i;
        const VBase::Message& m = caught.message;
        // Some operations wrap the system error, so the inner message's ID is checked when one
        // exists.
        const std::int32_t id = m.GetInner() ? m.GetInner()->GetID() : m.GetID();
        EXPECT_EQ(id, 123) << i;
    }
    VBase::Message sink;
    // CopyAttributes reports through the sink instead of throwing: it returns false and prepends
    // one message whose inner message carries the ID.
    EXPECT_FALSE(VFileSystem::CopyAttributes(good.c_str(), bad.c_str(), &sink));
    ASSERT_EQ(sink.GetPrependedCount(), 1u);
    EXPECT_EQ(sink.GetPrepended(0).GetInner()->GetID(), 123);
    // With a null sink, RemoveFile just returns false.
    EXPECT_FALSE(VFileSystem::RemoveFile(bad.c_str(), nullptr));
    // The failed moves left the good file's content unchanged.
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "good"), "x");
}

}  // namespace
