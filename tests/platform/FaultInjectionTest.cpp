// The fault-injection hook: the Nth call of a kind fails with the chosen
// errno, exactly once, through the ordinary error mapping.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/Error.h"
#include "platform/FaultInjection.h"
#include "platform/File.h"
#include "platform/Paths.h"

namespace {

using platform::FaultKind;

// Each test gets a temporary directory holding "f" with ten bytes, and fd_, a write handle on it.
// TearDown disarms every fault before it closes fd_, so a Close fault still armed by a test cannot
// fire on that close.
class FaultInjectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtkm_test::WriteFile(dir_ / "f", "0123456789");
        file_ = (dir_ / "f").string();
        fd_ = platform::OpenForWriting(file_.c_str());
        ASSERT_NE(fd_, platform::kInvalidFile);
    }
    void TearDown() override {
        platform::fault::DisarmAll();
        if (fd_ != platform::kInvalidFile) platform::CloseFile(fd_);
    }
    vtkm_test::TempDir dir_;
    std::string file_;
    platform::FileHandle fd_ = platform::kInvalidFile;
};

// For each kind, arming at count 2 lets the first call succeed and fails the second with EIO,
// which must come back as kErrorIoDevice through the usual errno mapping. The third call succeeds
// again because a fault fires only once. Each lambda returns whether its platform call succeeded.
TEST_F(FaultInjectionTest, TheNthCallOfEachKindFailsOnce) {
    char buffer[4];
    std::size_t done = 0;
    struct Case {
        const char* name;
        FaultKind kind;
        std::function<bool()> call;
    };
    const std::vector<Case> cases = {
        {"open", FaultKind::Open,
         [&] {
             platform::FileHandle h = platform::OpenForReading(file_.c_str());
             if (h == platform::kInvalidFile) return false;
             platform::CloseFile(h);
             return true;
         }},
        {"read", FaultKind::Read,
         [&] {
             platform::FileHandle h = platform::OpenForReading(file_.c_str());
             bool ok = platform::ReadFully(h, buffer, sizeof buffer, &done);
             platform::CloseFile(h);
             return ok;
         }},
        {"write", FaultKind::Write, [&] { return platform::WriteFully(fd_, "ab", 2, &done); }},
        {"sync", FaultKind::Sync, [&] { return platform::SyncFile(fd_); }},
        {"truncate", FaultKind::Truncate, [&] { return platform::TruncateFile(fd_, 5); }},
        {"seek", FaultKind::Seek, [&] { return platform::Seek(fd_, 0, platform::SeekFrom::Begin, nullptr); }},
        {"stat", FaultKind::Stat,
         [&] {
             std::int64_t size = 0;
             return platform::GetFileSize(fd_, &size);
         }},
        {"lock", FaultKind::Lock, [&] { return platform::LockFile(fd_, platform::LockType::Exclusive, /*wait=*/false); }},
        {"rename", FaultKind::Rename,
         [&] {
             // A successful rename moves f to g, so it is moved back to keep file_ where the later
             // calls and cases expect it.
             const bool ok = platform::RenameReplace(file_.c_str(), (dir_ / "g").string().c_str());
             if (ok) std::filesystem::rename(dir_ / "g", file_);
             return ok;
         }},
        {"close", FaultKind::Close,
         [&] {
             // A fresh handle is opened so that the Close fault lands on it rather than on fd_.
             platform::FileHandle h = platform::OpenForReading(file_.c_str());
             return platform::CloseFile(h);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::fault::Arm(c.kind, 2, EIO);
        EXPECT_TRUE(c.call());
        // Cleared so the check below sees only the error set by the failing call.
        platform::SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(platform::GetLastError(), platform::kErrorIoDevice);
        EXPECT_TRUE(c.call()) << "a fault fires once";
        // At least the three calls made since Arm are counted; GE allows one call to make more
        // than one call of its kind.
        EXPECT_GE(platform::fault::CallsSinceArmed(c.kind), 2u);
    }
}

// A rename with replace is durable once it reports success: a failure of any
// fsync it makes (the file's data, the new name's directory, the old name's
// when it differs) or of the rename itself makes it report failure, within one
// directory and across two. The file is then under one of its two names.
TEST_F(FaultInjectionTest, EveryFailedSyncOrRenameOfAMoveIsReported) {
    std::filesystem::create_directory(dir_ / "other");
    for (const std::filesystem::path& target : {dir_ / "moved", dir_ / "other" / "moved"}) {
        for (FaultKind kind : {FaultKind::Sync, FaultKind::Rename}) {
            // The largest count is never reached within one move, so this arming only counts how
            // many calls of the kind a single RenameReplace makes.
            platform::fault::Arm(kind, std::numeric_limits<std::uint32_t>::max(), EIO);  // counts only
            ASSERT_TRUE(platform::RenameReplace(file_.c_str(), target.string().c_str()));
            const std::uint32_t calls = platform::fault::CallsSinceArmed(kind);
            platform::fault::DisarmAll();
            std::filesystem::rename(target, file_);
            EXPECT_GT(calls, 0u);
            // Each of those counted calls is then failed in turn. Every such failure must make
            // RenameReplace report failure. Whichever of its two names the file ends under, it is
            // moved back to file_ and must still hold its ten bytes.
            for (std::uint32_t n = 1; n <= calls; ++n) {
                SCOPED_TRACE(target.string() + ": call " + std::to_string(n) + " of kind " +
                             std::to_string(static_cast<int>(kind)) + " fails");
                platform::fault::Arm(kind, n, EIO);
                EXPECT_FALSE(platform::RenameReplace(file_.c_str(), target.string().c_str()));
                platform::fault::DisarmAll();
                if (!std::filesystem::exists(file_)) std::filesystem::rename(target, file_);
                ASSERT_TRUE(std::filesystem::exists(file_));
                EXPECT_EQ(vtkm_test::ReadFile(file_), "0123456789");
            }
        }
    }
}

// A Sync fault armed at 1 leaves a write alone. Arming at count 0 and calling DisarmAll both clear
// it, so each sync that follows succeeds.
TEST_F(FaultInjectionTest, DisarmedAndOtherKindsAreUntouched) {
    platform::fault::Arm(FaultKind::Sync, 1, ENOSPC);
    std::size_t done = 0;
    EXPECT_TRUE(platform::WriteFully(fd_, "ab", 2, &done));
    platform::fault::Arm(FaultKind::Sync, 0, ENOSPC);  // disarms
    EXPECT_TRUE(platform::SyncFile(fd_));
    platform::fault::Arm(FaultKind::Sync, 1, ENOSPC);
    platform::fault::DisarmAll();
    EXPECT_TRUE(platform::SyncFile(fd_));
}

// Even when the injected close reports failure, the handle is released: a later GetFileSize on it
// fails with kErrorInvalidHandle.
TEST_F(FaultInjectionTest, AFailedCloseStillReleasesTheDescriptor) {
    platform::FileHandle h = platform::OpenForReading(file_.c_str());
    platform::fault::Arm(FaultKind::Close, 1, EIO);
    EXPECT_FALSE(platform::CloseFile(h));
    std::int64_t size = 0;
    EXPECT_FALSE(platform::GetFileSize(h, &size));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
}

}  // namespace
