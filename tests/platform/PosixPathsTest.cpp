// The POSIX path layer: attributes, UTC times, renames, directory syncs,
// temporary files, working directory, volume space and listings.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/Error.h"
#include "platform/FaultInjection.h"
#include "platform/Paths.h"

namespace {

namespace stdfs = std::filesystem;

// Fixture that gives each test its own temporary directory; TearDown disarms every injected fault,
// so a fault armed but not consumed in one test cannot fail a later one.
class PosixPathsTest : public ::testing::Test {
protected:
    void TearDown() override { platform::fault::DisarmAll(); }
    // Joins a name onto the temporary directory, so nested names such as "d1/inner" resolve inside
    // it too.
    std::string P(const char* name) const { return (dir_ / name).string(); }
    vtkm_test::TempDir dir_;
};

TEST_F(PosixPathsTest, Attributes) {
    vtkm_test::WriteFile(dir_ / "f", "12345");
    // readOnly is expected to follow the mode: 0444 has no write bit, while the later 0640 gives
    // the owner write access, so readOnly turns false.
    chmod(P("f").c_str(), 0444);
    stdfs::create_directory(dir_ / "d");
    platform::PathAttributes a;
    ASSERT_TRUE(platform::GetPathAttributes(P("f").c_str(), &a));
    EXPECT_FALSE(a.directory);
    EXPECT_TRUE(a.readOnly);
    EXPECT_EQ(a.size, 5u);
    EXPECT_EQ(a.permissions, 0444u);
    ASSERT_TRUE(platform::SetPermissions(P("f").c_str(), 0640));
    ASSERT_TRUE(platform::GetPathAttributes(P("f").c_str(), &a));
    EXPECT_FALSE(a.readOnly);
    EXPECT_EQ(a.permissions, 0640u);
    ASSERT_TRUE(platform::GetPathAttributes(P("d").c_str(), &a));
    EXPECT_TRUE(a.directory);
    // A directory is expected to report size 0, whatever the file system stores for it.
    EXPECT_EQ(a.size, 0u);
    EXPECT_FALSE(platform::GetPathAttributes(P("missing").c_str(), &a));
    // A missing path is reported as kErrorFileNotFound both when reading attributes and when
    // setting permissions.
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    EXPECT_FALSE(platform::SetPermissions(P("missing").c_str(), 0600));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

TEST_F(PosixPathsTest, RenameReplace) {
    vtkm_test::WriteFile(dir_ / "a", "A");
    vtkm_test::WriteFile(dir_ / "b", "B");
    ASSERT_TRUE(platform::RenameReplace(P("a").c_str(), P("b").c_str()));
    EXPECT_FALSE(stdfs::exists(dir_ / "a"));
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "b"), "A");

    // Directories move within a file system, into another directory too.
    stdfs::create_directories(dir_ / "d1" / "inner");
    stdfs::create_directory(dir_ / "d2");
    ASSERT_TRUE(platform::RenameReplace(P("d1/inner").c_str(), P("d2/inner").c_str()));
    EXPECT_TRUE(stdfs::is_directory(dir_ / "d2" / "inner"));

    // A file may not replace a directory; that failure is expected as kErrorAccessDenied.
    EXPECT_FALSE(platform::RenameReplace(P("b").c_str(), P("d2").c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
    // A missing source is reported as kErrorFileNotFound, not as a generic failure.
    EXPECT_FALSE(platform::RenameReplace(P("gone").c_str(), P("b").c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

TEST_F(PosixPathsTest, DirectoriesAreNotCopiedAcrossFileSystems) {
    stdfs::create_directory(dir_ / "d");
    // Arms one rename fault with EXDEV, so the next rename fails as if it crossed file systems;
    // the test expects no copy fallback for a directory: "d" stays and "e" is never created.
    platform::fault::Arm(platform::FaultKind::Rename, 1, EXDEV);
    EXPECT_FALSE(platform::RenameReplace(P("d").c_str(), P("e").c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorNotSameDevice);
    EXPECT_TRUE(stdfs::is_directory(dir_ / "d"));
    EXPECT_FALSE(stdfs::exists(dir_ / "e"));
}

TEST_F(PosixPathsTest, RenameNoReplacePublishesOnlyOntoAFreePath) {
    vtkm_test::WriteFile(dir_ / "new", "new");
    vtkm_test::WriteFile(dir_ / "taken", "old");
    // The refused rename must leave both files untouched, as the two reads below check.
    EXPECT_FALSE(platform::RenameNoReplace(P("new").c_str(), P("taken").c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileExists);
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "taken"), "old");
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "new"), "new");

    ASSERT_TRUE(platform::RenameNoReplace(P("new").c_str(), P("free").c_str()));
    EXPECT_FALSE(stdfs::exists(dir_ / "new"));
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "free"), "new");

    // A dangling link also occupies the path.
    vtkm_test::WriteFile(dir_ / "next", "next");
    stdfs::create_symlink(dir_ / "nowhere", dir_ / "link");
    // A dangling link occupies its path, so publishing onto it is refused.
    EXPECT_FALSE(platform::RenameNoReplace(P("next").c_str(), P("link").c_str()));
    // The rename must not follow the link: nothing may appear at the path the link points to.
    EXPECT_FALSE(stdfs::exists(dir_ / "nowhere"));
}

TEST_F(PosixPathsTest, SyncDirectoryAndRemove) {
    EXPECT_TRUE(platform::SyncDirectory(dir_.Path().c_str()));
    vtkm_test::WriteFile(dir_ / "f", "x");
    EXPECT_TRUE(platform::SyncParentDirectory(P("f").c_str()));
    EXPECT_FALSE(platform::SyncDirectory(P("missing").c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    // Syncing a regular file as a directory gives kErrorPathNotFound, which differs from the
    // kErrorFileNotFound of a missing path.
    EXPECT_FALSE(platform::SyncDirectory(P("f").c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorPathNotFound);
    // The next sync fails with EIO, which is expected to surface as kErrorIoDevice.
    platform::fault::Arm(platform::FaultKind::Sync, 1, EIO);
    EXPECT_FALSE(platform::SyncDirectory(dir_.Path().c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorIoDevice);

    EXPECT_TRUE(platform::RemovePath(P("f").c_str()));
    EXPECT_FALSE(platform::RemovePath(P("f").c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    stdfs::create_directory(dir_ / "d");
    // RemovePath removes files only; a directory is refused with kErrorAccessDenied and left in
    // place.
    EXPECT_FALSE(platform::RemovePath(P("d").c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
}

TEST_F(PosixPathsTest, UniqueFiles) {
    std::string a, b;
    // The directory is passed with its trailing separator, so every name must begin with directory
    // + "pre", end in ".tmp", and be an empty file with mode 0600.
    const std::string directory = dir_.Path().string() + "/";
    ASSERT_TRUE(platform::CreateUniqueFile(directory, "pre", &a));
    ASSERT_TRUE(platform::CreateUniqueFile(directory, "pre", &b));
    EXPECT_NE(a, b);
    for (const std::string& name : {a, b}) {
        EXPECT_EQ(name.rfind(directory + "pre", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    std::string c;
    // A missing directory makes creation fail with kErrorFileNotFound.
    EXPECT_FALSE(platform::CreateUniqueFile(directory + "missing/", "pre", &c));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

TEST_F(PosixPathsTest, VolumeSpaceAndListing) {
    std::uint64_t freeBytes = 0, total = 0;
    ASSERT_TRUE(platform::GetVolumeSpace(dir_.Path().c_str(), &freeBytes, &total));
    EXPECT_GT(total, 0u);
    EXPECT_LE(freeBytes, total);
    EXPECT_FALSE(platform::GetVolumeSpace(P("missing").c_str(), &freeBytes, &total));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);

    // A dot-file and a non-matching ".txt" file show how the patterns treat a leading dot and how
    // they filter.
    for (const char* name : {"b.log", "a.log", ".c.log", "d.txt"}) vtkm_test::WriteFile(dir_ / name, "");
    std::vector<std::string> names;
    ASSERT_TRUE(platform::ListDirectory(dir_.Path().c_str(), "*.log", &names));
    // Results come back sorted, and "*" matches a leading dot, so ".c.log" is listed first.
    EXPECT_EQ(names, (std::vector<std::string>{".c.log", "a.log", "b.log"}));
    ASSERT_TRUE(platform::ListDirectory(dir_.Path().c_str(), "*", &names));
    // "*" yields the four files only, since "." and ".." are left out.
    EXPECT_EQ(names.size(), 4u) << "without . and ..";
    // A bracket class matches one character: "[ab].*" keeps a.log and b.log only.
    ASSERT_TRUE(platform::ListDirectory(dir_.Path().c_str(), "[ab].*", &names));
    EXPECT_EQ(names, (std::vector<std::string>{"a.log", "b.log"}));
    EXPECT_FALSE(platform::ListDirectory(P("missing").c_str(), "*", &names));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorPathNotFound);
    // Listing a regular file fails like a missing directory does, with kErrorPathNotFound.
    EXPECT_FALSE(platform::ListDirectory(P("d.txt").c_str(), "*", &names));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorPathNotFound);
}

}  // namespace
