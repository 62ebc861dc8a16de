// The Windows path layer, streams and registry: attributes and times,
// temporary files, listings, volume space, append streams, and reading the
// system registry.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/Stream.h"

namespace {

namespace stdfs = std::filesystem;

// Fixture that gives each test a fresh temporary directory in dir_. P builds the narrow path
// string of a name inside it, which is the form the platform calls take.
class WinPathsTest : public ::testing::Test {
protected:
    std::string P(const char* name) const { return (dir_ / name).string(); }
    vtkm_test::TempDir dir_;
};

// Sets a known write time through the Win32 API. Then checks that GetPathAttributes reports the
// path's kind, its size and that time split into seconds and nanoseconds. It also checks that
// SetPermissions maps the write bits onto the read-only attribute.
TEST_F(WinPathsTest, AttributesTimesAndTheReadOnlyBit) {
    vtkm_test::WriteFile(dir_ / "f", "12345");
    stdfs::create_directory(dir_ / "d");
    // 2024-02-29 12:34:56.789 UTC, set through the system.
    SYSTEMTIME when = {2024, 2, 4, 29, 12, 34, 56, 789};
    FILETIME stamp;
    // SYSTEMTIME fields run year, month, day of week, day, hour, minute, second and millisecond.
    // SystemTimeToFileTime ignores the day of week.
    ASSERT_TRUE(::SystemTimeToFileTime(&when, &stamp));
    // Only FILE_WRITE_ATTRIBUTES is needed to change the file times. Sharing mode 0 works here
    // because nothing else has the file open.
    HANDLE h = ::CreateFileW(vtkm_test::Wide(dir_ / "f").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
    // The null creation and access pointers leave those times unchanged, so only the last write
    // time is set, which is the one GetPathAttributes reports below.
    ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &stamp));
    ::CloseHandle(h);

    platform::PathAttributes a;
    ASSERT_TRUE(platform::GetPathAttributes(P("f").c_str(), &a));
    EXPECT_TRUE(a.regular);
    EXPECT_FALSE(a.directory);
    EXPECT_FALSE(a.readOnly);
    EXPECT_EQ(a.size, 5u);
    // 1709210096 is the whole-second part of the instant set above. Its 789 milliseconds come back
    // separately as 789000000 nanoseconds.
    EXPECT_EQ(a.lastWriteSeconds, 1709210096);
    EXPECT_EQ(a.lastWriteNanoseconds, 789000000u);

    // Mode 0444 has no write bit, so the read-only attribute is set and the mode reads back as
    // exactly 0444. Mode 0600 has the owner write bit, so it clears the attribute again.
    ASSERT_TRUE(platform::SetPermissions(P("f").c_str(), 0444));
    ASSERT_TRUE(platform::GetPathAttributes(P("f").c_str(), &a));
    EXPECT_TRUE(a.readOnly);
    EXPECT_EQ(a.permissions, 0444u);
    ASSERT_TRUE(platform::SetPermissions(P("f").c_str(), 0600));
    ASSERT_TRUE(platform::GetPathAttributes(P("f").c_str(), &a));
    EXPECT_FALSE(a.readOnly);

    // An empty directory reports as a directory, not a regular file, with size zero.
    ASSERT_TRUE(platform::GetPathAttributes(P("d").c_str(), &a));
    EXPECT_TRUE(a.directory);
    EXPECT_FALSE(a.regular);
    EXPECT_EQ(a.size, 0u);
    // A device exists and is no regular file, though it has no file
    // information to give.
    ASSERT_TRUE(platform::GetPathAttributes("NUL", &a));
    EXPECT_FALSE(a.regular);
    EXPECT_FALSE(a.directory);
    // A missing path fails both the attribute read and the permission change with the not-found
    // code. The test reads that code through platform::GetLastError.
    EXPECT_FALSE(platform::GetPathAttributes(P("missing").c_str(), &a));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    EXPECT_FALSE(platform::SetPermissions(P("missing").c_str(), 0600));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

// Neither rename may put a file over a directory. The replacing one fails with access denied and
// the non-replacing one with file-exists, and both leave the directory and the source file as they
// were.
TEST_F(WinPathsTest, RenamesNeverReplaceADirectory) {
    vtkm_test::WriteFile(dir_ / "f", "x");
    stdfs::create_directory(dir_ / "d");
    EXPECT_FALSE(platform::RenameReplace(P("f").c_str(), P("d").c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
    EXPECT_FALSE(platform::RenameNoReplace(P("f").c_str(), P("d").c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileExists);
    EXPECT_TRUE(stdfs::is_directory(dir_ / "d"));
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), "x");
    // With a free target name the non-replacing rename succeeds and the content moves to g.
    ASSERT_TRUE(platform::RenameNoReplace(P("f").c_str(), P("g").c_str()));
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "g"), "x");
    EXPECT_FALSE(platform::RenameReplace(P("missing").c_str(), P("g").c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    // SyncDirectory takes the directory itself and SyncParentDirectory takes a path inside it. A
    // directory that does not exist fails with not found.
    EXPECT_TRUE(platform::SyncDirectory(dir_.Path().string().c_str()));
    EXPECT_TRUE(platform::SyncParentDirectory(P("g").c_str()));
    EXPECT_FALSE(platform::SyncDirectory(P("missing").c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

TEST_F(WinPathsTest, TemporaryFilesWorkingDirectoryAndVolumes) {
    // The temporary directory comes back with a trailing backslash, the same form as the directory
    // argument given to CreateUniqueFile below.
    const std::string temp = platform::TemporaryDirectory();
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp.back(), '\\');
    EXPECT_TRUE(stdfs::is_directory(temp));

    const std::string directory = dir_.Path().string() + "\\";
    std::string a;
    std::string b;
    // Two calls with the same prefix must give two distinct names. Each name starts with the
    // directory plus the prefix, ends in .tmp and is created empty.
    ASSERT_TRUE(platform::CreateUniqueFile(directory, "pre", &a));
    ASSERT_TRUE(platform::CreateUniqueFile(directory, "pre", &b));
    EXPECT_NE(a, b);
    for (const std::string& name : {a, b}) {
        // rfind from position 0 can only match at the start, so this is a starts-with test.
        EXPECT_EQ(name.rfind(directory + "pre", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
        EXPECT_EQ(stdfs::file_size(name), 0u);
    }
    // A parent directory that does not exist fails with path-not-found, not with file-not-found.
    EXPECT_FALSE(platform::CreateUniqueFile(directory + "missing\\", "pre", &a));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorPathNotFound);

    std::string before;
    // The old working directory is saved and restored afterwards, so code that runs later in the
    // process sees the usual one.
    ASSERT_TRUE(platform::GetWorkingDirectory(&before));
    ASSERT_TRUE(platform::SetWorkingDirectory(dir_.Path().string().c_str()));
    std::string now;
    ASSERT_TRUE(platform::GetWorkingDirectory(&now));
    // equivalent compares the directories themselves, so differences in case or separators between
    // the returned text and dir_ do not matter.
    EXPECT_TRUE(stdfs::equivalent(now, dir_.Path()));
    vtkm_test::WriteFile(dir_ / "here", "x");
    // The relative name resolves against the working directory just set, and a valid handle proves
    // it.
    platform::UniqueFile relative(platform::OpenForReading("here"));
    EXPECT_TRUE(relative.Valid());
    ASSERT_TRUE(platform::SetWorkingDirectory(before.c_str()));
    EXPECT_FALSE(platform::SetWorkingDirectory(P("missing").c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);

    std::uint64_t available = 0;
    std::uint64_t total = 0;
    // A file path, not only a directory, is accepted to name the volume. The available space may
    // never exceed the total.
    ASSERT_TRUE(platform::GetVolumeSpace(P("here").c_str(), &available, &total)) << "a file's volume";
    EXPECT_GT(total, 0u);
    EXPECT_LE(available, total);
    EXPECT_FALSE(platform::GetVolumeSpace(P("missing").c_str(), &available, &total));
}

// Lists the names in a directory that match a wildcard pattern. The names come back sorted and
// include hidden files and subdirectories.
TEST_F(WinPathsTest, ListingsByPattern) {
    for (const char* name : {"b.key", "a.key", ".hidden.key", "c.txt"}) vtkm_test::WriteFile(dir_ / name, "");
    stdfs::create_directory(dir_ / "sub.key");
    std::vector<std::string> names;
    ASSERT_TRUE(platform::ListDirectory(dir_.Path().string().c_str(), "*.key", &names));
    // The expected list is in byte order, so the dot-prefixed name comes first. The hidden file
    // and the sub.key directory both count.
    EXPECT_EQ(names, (std::vector<std::string>{".hidden.key", "a.key", "b.key", "sub.key"}));
    // ? matches exactly one character, so c.txt matches and nothing else does.
    ASSERT_TRUE(platform::ListDirectory(dir_.Path().string().c_str(), "?.txt", &names));
    EXPECT_EQ(names, (std::vector<std::string>{"c.txt"}));
    // No match counts as success with an empty list rather than an error. The earlier contents of
    // names are replaced, not appended to.
    ASSERT_TRUE(platform::ListDirectory(dir_.Path().string().c_str(), "*.none", &names));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(platform::ListDirectory(P("missing").c_str(), "*", &names));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorPathNotFound);
    // A file is not a missing directory: Windows' own code for it, whichever
    // way the pattern is matched.
    for (const char* pattern : {"*", "[ab].*"}) {
        SCOPED_TRACE(pattern);
        EXPECT_FALSE(platform::ListDirectory(P("c.txt").c_str(), pattern, &names));
        // ERROR_DIRECTORY is cast because platform::GetLastError returns an unsigned 32-bit code.
        EXPECT_EQ(platform::GetLastError(), static_cast<std::uint32_t>(ERROR_DIRECTORY));
    }
}

// Covers append mode on a stream, line reads with an embedded NUL, the same-file guard of
// OpenForWritingUnlessSame, and truncation on open.
TEST_F(WinPathsTest, StreamsOpenCutAndAppend) {
    vtkm_test::WriteFile(dir_ / "f", "0123456789");
    {
        // An append stream writes at the end wherever it was positioned.
        platform::FileHandle fd = platform::OpenFile(P("f").c_str(), platform::Access::ReadWrite,
                                                     platform::Creation::CreateOrOpen);
        ASSERT_NE(fd, platform::kInvalidFile);
        bool appending = true;
        // The descriptor is opened without append mode. Only the ab+ stream over it switches
        // append on, as the second IsAppending call shows.
        ASSERT_TRUE(platform::IsAppending(fd, &appending));
        EXPECT_FALSE(appending);
        std::FILE* stream = platform::StreamOverDescriptor(fd, "ab+");
        ASSERT_NE(stream, nullptr);
        const platform::FileHandle under = platform::DescriptorOfStream(stream);
        ASSERT_TRUE(platform::IsAppending(under, &appending));
        EXPECT_TRUE(appending);
        // The write still lands at the end even after seeking to 2, giving 0123456789ab.
        ASSERT_TRUE(platform::SetStreamPosition(stream, 2));
        ASSERT_TRUE(platform::WriteStream(stream, "ab", 2));
        ASSERT_TRUE(platform::FlushStream(stream));
        ASSERT_TRUE(platform::CloseStream(stream));
    }
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), "0123456789ab");
    {
        // Lines as fgets keeps them, a NUL byte read counted in.
        vtkm_test::WriteFile(dir_ / "lines", std::string("a\0b\nrest", 8));
        // The file's text was built as a std::string with an explicit length of 8, so the NUL byte
        // stays in the file instead of ending the literal.
        std::FILE* stream = platform::StreamOverDescriptor(
            platform::OpenFile(P("lines").c_str(), platform::Access::Read, platform::Creation::ExistingOnly), "rb");
        ASSERT_NE(stream, nullptr);
        char line[16];
        std::size_t length = 0;
        // The length comes back through length, so the NUL inside the first line is counted. That
        // gives 4 bytes: a, NUL, b and the newline.
        ASSERT_TRUE(platform::ReadStreamLine(stream, line, sizeof line, &length));
        EXPECT_EQ(std::string(line, length), std::string("a\0b\n", 4));
        // The last line has no newline and ends at end of file. The stream position after it is 8,
        // the whole file.
        ASSERT_TRUE(platform::ReadStreamLine(stream, line, sizeof line, &length));
        EXPECT_EQ(std::string(line, length), "rest");
        std::int64_t position = 0;
        ASSERT_TRUE(platform::GetStreamPosition(stream, &position));
        EXPECT_EQ(position, 8);
        ASSERT_TRUE(platform::CloseStream(stream));
    }

    // keep holds f open for reading, so the next call can tell that its target is that same file.
    platform::UniqueFile keep(platform::OpenFile(P("f").c_str(), platform::Access::Read,
                                                 platform::Creation::ExistingOnly));
    ASSERT_TRUE(keep.Valid());
    bool same = false;
    // When the target is the file already open, the call returns kInvalidFile, sets same, and
    // leaves the content uncut.
    EXPECT_EQ(platform::OpenForWritingUnlessSame(P("f").c_str(), keep.Get(), &same), platform::kInvalidFile);
    EXPECT_TRUE(same);
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), "0123456789ab") << "a file is never cut onto itself";
    vtkm_test::WriteFile(dir_ / "g", "old");
    // A different file is opened and truncated, so the old content of g is gone.
    platform::UniqueFile other(platform::OpenForWritingUnlessSame(P("g").c_str(), keep.Get(), &same));
    EXPECT_TRUE(other.Valid());
    EXPECT_FALSE(same);
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "g"), "");

    // Opening with Write and CreateOrTruncate empties the existing file at open time.
    platform::UniqueFile cut(platform::OpenFile(P("f").c_str(), platform::Access::Write,
                                                platform::Creation::CreateOrTruncate));
    ASSERT_TRUE(cut.Valid());
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), "");
    stdfs::create_directory(dir_ / "d");
    // Opening a directory for writing fails with access denied.
    EXPECT_EQ(platform::OpenFile(P("d").c_str(), platform::Access::Write, platform::Creation::CreateOrTruncate),
              platform::kInvalidFile);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
    // Access::None is rejected as an invalid parameter.
    EXPECT_EQ(platform::OpenFile(P("f").c_str(), platform::Access::None, platform::Creation::ExistingOnly),
              platform::kInvalidFile);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
    EXPECT_FALSE(platform::IsOpenDescriptor(platform::kInvalidFile));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
}

// A key of the current user's hive (root 1), made for the test and removed.
TEST(WinRegistry, ReadsStringValuesOfAKey) {
    // Stops at once if there is no system registry to read.
    ASSERT_TRUE(platform::HasSystemRegistry());
    // The process id keeps the key name distinct when runs happen at the same time.
    const std::wstring path = L"Software\\VTKeyMgmt-test-" + std::to_wstring(::GetCurrentProcessId());
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr),
              ERROR_SUCCESS);
    // Each size given to RegSetValueExW counts the terminating NUL: store.size()+1 characters for
    // the path, and 8 for the seven letters of unnamed.
    const std::wstring store = L"C:\\stores\\keystore.bin";
    const DWORD number = 7;
    ::RegSetValueExW(key, L"KeyStore Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(store.c_str()),
                     static_cast<DWORD>((store.size() + 1) * sizeof(wchar_t)));
    ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(L"unnamed"), 8 * sizeof(wchar_t));
    ::RegSetValueExW(key, L"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    ::RegCloseKey(key);

    std::vector<std::pair<std::wstring, std::wstring>> values;
    // The result is stored and the key deleted before asserting, so a failed read still removes
    // the key.
    const bool read = platform::ReadRegistryKey(1, path, &values);
    ::RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
    ASSERT_TRUE(read) << platform::GetLastError();
    // Sorting makes the comparison independent of the order the values come back in. The empty
    // name sorts first.
    std::sort(values.begin(), values.end());
    const std::vector<std::pair<std::wstring, std::wstring>> expected = {{L"", L"unnamed"},
                                                                         {L"KeyStore Path", store}};
    // The REG_DWORD value Count is left out. The unnamed default value appears under an empty
    // name.
    EXPECT_EQ(values, expected) << "only string values";

    // The key has been deleted, so reading it now fails with not found.
    EXPECT_FALSE(platform::ReadRegistryKey(1, path, &values));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    // 9 is not one of the known roots, so it is rejected as an invalid parameter.
    EXPECT_FALSE(platform::ReadRegistryKey(9, L"Software", &values));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
}

}  // namespace
