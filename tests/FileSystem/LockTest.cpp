// Whole-file locks between file objects of one process and between
// processes, and the lock guards in their three ways.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FileSystem/File.h"
#include "FileSystem/LockRetry.h"
#include "FileSystemTestSupport.h"
#include "TestSupport.h"

namespace {

namespace stdfs = std::filesystem;
using fs_test::LockHolder;
using fs_test::TryLockInChild;
using Kind = LockHolder::Kind;

// A file object of either kind: shared locks come from a ReadableFile,
// exclusive ones from a WriteableFile.
struct AnyFile {
    // The kind decides which pointer is set: a shared object opens the file for reading and an
    // exclusive one for writing with KeepOnDestroy, the way the lock child does, so in-process and
    // cross-process locks use the same calls. Lock and Unlock below pick whichever pointer is
    // non-null.
    AnyFile(const stdfs::path& path, Kind kind) : kind(kind) {
        if (kind == LockHolder::Shared) reader = VFileSystem::CreateReadableFile(path.wstring().c_str());
        else writer = VFileSystem::CreateWriteableFile(path.wstring().c_str(), VFileSystem::KeepOnDestroy);
    }
    // Passing true makes one attempt and returns whether it got the lock; passing false waits, as
    // the blocking test below relies on.
    bool Lock(bool tryOnly) { return reader ? reader->Lock(tryOnly) : writer->Lock(tryOnly); }
    void Unlock() { reader ? reader->Unlock() : writer->Unlock(); }

    Kind kind;
    VFileSystem::ReadableFilePtr reader;
    VFileSystem::WriteableFilePtr writer;
};

// Used only to label SCOPED_TRACE output, so a failing row names the pair it came from.
const char* Name(Kind k) { return k == LockHolder::Shared ? "shared" : "exclusive"; }

class LockTest : public ::testing::Test {
protected:
    // Each test gets a fresh file with content, inside its own temporary directory.
    void SetUp() override { vtkm_test::WriteFile(path_, "contents"); }
    vtkm_test::TempDir dir_;
    // This is declared after dir_ because members initialise in declaration order, and building
    // the path needs dir_ to exist first.
    stdfs::path path_ = dir_ / "locked";
};

// Only shared locks coexist.
struct Pair {
    Kind held;
    Kind wanted;
    bool granted;
};
// The compatibility table used by three tests. Only the shared/shared row is granted; the blocking
// test skips that row because nothing would wait.
const Pair kPairs[] = {
    {LockHolder::Shared, LockHolder::Shared, true},
    {LockHolder::Shared, LockHolder::Exclusive, false},
    {LockHolder::Exclusive, LockHolder::Shared, false},
    {LockHolder::Exclusive, LockHolder::Exclusive, false},
};

// Both objects live in one process, so the refusals here show that locks conflict between file
// objects, not only between processes.
TEST_F(LockTest, OneAttemptBetweenTwoObjectsOfOneProcess) {
    for (const Pair& p : kPairs) {
        SCOPED_TRACE(std::string(Name(p.held)) + " held, " + Name(p.wanted) + " wanted");
        AnyFile holder(path_, p.held);
        // ASSERT stops the row at once, because without the first lock the second result would
        // mean nothing.
        ASSERT_TRUE(holder.Lock(true));
        AnyFile other(path_, p.wanted);
        EXPECT_EQ(other.Lock(true), p.granted);
        holder.Unlock();
        // Once released, the lock is free for the other object.
        if (!p.granted) {
            // In the granted row the other object already holds a shared lock, so the retry runs
            // only for refused rows.
            EXPECT_TRUE(other.Lock(true));
        }
    }
}

// Each row is checked in both directions: LockHolder keeps the lock in a child process, and
// TryLockInChild makes one attempt from a child.
TEST_F(LockTest, OneAttemptBetweenProcesses) {
    for (const Pair& p : kPairs) {
        SCOPED_TRACE(std::string(Name(p.held)) + " held, " + Name(p.wanted) + " wanted");
        {
            // Held by another process, wanted here.
            LockHolder holder(path_, p.held);
            AnyFile mine(path_, p.wanted);
            EXPECT_EQ(mine.Lock(true), p.granted);
        }
        {
            // Held here, wanted by another process.
            AnyFile mine(path_, p.held);
            ASSERT_TRUE(mine.Lock(true));
            // TryLockInChild gives 1 when obtained, 0 when refused and -1 for any other failure,
            // so comparing with 1 or 0 also catches a child that failed.
            EXPECT_EQ(TryLockInChild(path_, p.wanted), p.granted ? 1 : 0);
            mine.Unlock();
            // After Unlock, the child's attempt must succeed for every kind.
            EXPECT_EQ(TryLockInChild(path_, p.wanted), 1);
        }
    }
}

// A second object on the same file that unlocks or closes must not release the first object's
// lock. A scheme where closing any handle drops all of the process's locks on the file would fail
// here.
TEST_F(LockTest, ClosingOneObjectDoesNotDropAnothersLock) {
    for (Kind held : {LockHolder::Shared, LockHolder::Exclusive}) {
        SCOPED_TRACE(Name(held));
        AnyFile holder(path_, held);
        ASSERT_TRUE(holder.Lock(true));
        {
            // Other objects of this process on the same file come and go,
            // unlocking and closing.
            AnyFile reader(path_, LockHolder::Shared);
            // This reader never took a lock, so its Unlock must leave the holder's lock alone.
            reader.Unlock();
            AnyFile writer(path_, LockHolder::Exclusive);
            writer.Unlock();
            writer.writer->Close();
        }
        // An exclusive attempt conflicts with either kind the holder has. A shared attempt
        // succeeds only when the holder's lock is shared too.
        EXPECT_EQ(TryLockInChild(path_, LockHolder::Exclusive), 0);
        EXPECT_EQ(TryLockInChild(path_, LockHolder::Shared), held == LockHolder::Shared ? 1 : 0);
    }
}

// In the first block, Close without Unlock frees the lock. In the second, the object goes out of
// scope with no Unlock or Close, and the exclusive attempt on the last line shows the lock is
// gone.
TEST_F(LockTest, ClosingTheHolderReleasesItsLock) {
    {
        AnyFile holder(path_, LockHolder::Exclusive);
        ASSERT_TRUE(holder.Lock(true));
        holder.writer->Close();
        EXPECT_EQ(TryLockInChild(path_, LockHolder::Exclusive), 1);
    }
    {
        AnyFile holder(path_, LockHolder::Shared);
        ASSERT_TRUE(holder.Lock(true));
    }
    EXPECT_EQ(TryLockInChild(path_, LockHolder::Exclusive), 1);
}

TEST_F(LockTest, AWaitingLockBlocksUntilTheHolderReleases) {
    for (const Pair& p : kPairs) {
        if (p.granted) continue;
        SCOPED_TRACE(std::string(Name(p.held)) + " held, " + Name(p.wanted) + " wanted");
        LockHolder holder(path_, p.held);
        AnyFile mine(path_, p.wanted);
        std::atomic<bool> locked{false};
        // The waiter blocks inside Lock(false). locked is atomic because the waiter writes it
        // while the main thread reads it.
        std::thread waiter([&] { locked = mine.Lock(false); });
        // The 100 ms give the waiter time to reach the blocking call. If Lock returned false
        // instead of waiting, the check after join catches it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(locked) << "the waiting lock did not wait";
        // join comes before the last check so that locked holds the waiter's final result.
        holder.Release();
        waiter.join();
        EXPECT_TRUE(locked);
    }
}

TEST_F(LockTest, ALockCoversTheFileHoweverItGrows) {
    AnyFile holder(path_, LockHolder::Exclusive);
    ASSERT_TRUE(holder.Lock(true));
    // The 1 << 20 position (1048576) lies far past the 8 bytes of "contents". The child's refusal
    // shows that the lock also covers bytes written after it was taken.
    holder.writer->SetPosition(1 << 20);
    holder.writer->Write("grown", 5);
    EXPECT_EQ(TryLockInChild(path_, LockHolder::Shared), 0);
}

// ---------------------------------------------------------------------------
// Guards on real files

TEST_F(LockTest, GuardsInTheirThreeWays) {
    auto writer = VFileSystem::CreateWriteableFile(path_.wstring().c_str(), VFileSystem::KeepOnDestroy);
    auto reader = VFileSystem::CreateReadableFile(path_.wstring().c_str());
    {
        LockHolder holder(path_, LockHolder::Shared);
        // The child holds a shared lock, so a write guard is refused on its one attempt and again
        // within a 20 ms limit, while a read guard coexists with it.
        VFileSystem::WriteLockGuard once(writer.get(), VFileSystem::LockWait::OneAttempt);
        EXPECT_FALSE(once.IsLocked());
        VFileSystem::WriteLockGuard timed(writer.get(), VFileSystem::LockTimeLimit{20});
        EXPECT_FALSE(timed.IsLocked());
        VFileSystem::ReadLockGuard shared(reader.get(), VFileSystem::LockWait::OneAttempt);
        EXPECT_TRUE(shared.IsLocked());
    }
    {
        // The guards of the block above are gone at this point, so nothing in this process holds a
        // lock and a waiting write guard succeeds.
        VFileSystem::WriteLockGuard waited(writer.get(), VFileSystem::LockWait::Wait);
        EXPECT_TRUE(waited.IsLocked());
        EXPECT_EQ(TryLockInChild(path_, LockHolder::Shared), 0);
        // A limit of 0 means a single attempt, as in the LockRetry table below. It is refused
        // because another object of this same process holds the exclusive lock.
        VFileSystem::ReadLockGuard refused(reader.get(), VFileSystem::LockTimeLimit{0});
        EXPECT_FALSE(refused.IsLocked());
    }
    // The guard's destruction released the lock.
    EXPECT_EQ(TryLockInChild(path_, LockHolder::Exclusive), 1);
}

TEST_F(LockTest, ATimedGuardGetsTheLockWhenTheHolderReleasesInTime) {
    auto writer = VFileSystem::CreateWriteableFile(path_.wstring().c_str(), VFileSystem::KeepOnDestroy);
    LockHolder holder(path_, LockHolder::Shared);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        holder.Release();
    });
    // Attempts at 0 ms (refused) and at 700 ms (granted).
    VFileSystem::WriteLockGuard guard(writer.get(), VFileSystem::LockTimeLimit{700});
    // The guard's constructor returns only after its attempts, so joining here just collects the
    // releaser thread.
    releaser.join();
    EXPECT_TRUE(guard.IsLocked());
}

// Closing the writer makes locking fail for a reason other than contention. Each of the three ways
// must throw the wrapped error rather than report a refusal.
TEST_F(LockTest, AGuardPassesOnFailuresOtherThanContention) {
    auto writer = VFileSystem::CreateWriteableFile(path_.wstring().c_str(), VFileSystem::KeepOnDestroy);
    writer->Close();
    for (auto make : std::vector<std::function<void()>>{
             [&] { VFileSystem::WriteLockGuard g(writer.get(), VFileSystem::LockWait::OneAttempt); },
             [&] { VFileSystem::WriteLockGuard g(writer.get(), VFileSystem::LockWait::Wait); },
             [&] { VFileSystem::WriteLockGuard g(writer.get(), VFileSystem::LockTimeLimit{10000}); }}) {
        const fs_test::Caught caught = fs_test::Catch(make);
        // The path is the %1 argument of the wrapped message.
        fs_test::ExpectWrapped(caught, L"Failed to lock file '%1'.", {path_.wstring()}, 6);
    }
}

// ---------------------------------------------------------------------------
// Guards on a test double that counts its calls

class CountingFile final : public VFileSystem::ReadableFile, public VFileSystem::WriteableFile {
public:
    // 0 means never grant. Any other value n makes attempts numbered n and later succeed; with 2,
    // the first attempt fails and the second succeeds.
    explicit CountingFile(int grantOnAttempt) : grantOnAttempt_(grantOnAttempt) {}

    // Each attempt's tryOnly flag is recorded so the tests can tell a waiting guard from one that
    // only attempts.
    bool Lock(bool tryOnly) override {
        ++attempts;
        tryOnlyFlags.push_back(tryOnly);
        return grantOnAttempt_ > 0 && attempts >= grantOnAttempt_;
    }
    void Unlock() override { ++unlocks; }

    int attempts = 0;
    int unlocks = 0;
    std::vector<bool> tryOnlyFlags;

    // The double derives from both interfaces so one class can serve ReadLockGuard and
    // WriteLockGuard. The tests static_cast to pick a base, and the members from here on return
    // fixed values so the class can be built.
    const wchar_t* GetName() const override { return L"double"; }
    bool IsSameFile(VBase::Message*) override { return true; }
    std::int64_t GetSize() override { return 0; }
    std::int64_t GetPosition() override { return 0; }
    std::int64_t MovePosition(std::int64_t) override { return 0; }
    void SetPosition(std::int64_t) override {}
    std::int64_t MoveToEnd() override { return 0; }
    std::size_t Read(VDataType::Binary*, std::size_t) override { return 0; }
    void Read(void*, std::uint64_t) override {}
    void Read(std::uint32_t&) override {}
    std::size_t ReadLine(VDataType::Binary*) override { return 0; }
    void Write(const void*, std::uint64_t) override {}
    void Write(const char*, std::size_t) override {}
    void Write(const std::uint32_t&) override {}
    void Flush() override {}
    void Truncate() override {}
    void Close() override {}
    VBase::TotalTimer& GetIOTimer() override { return timer_; }
    VBase::TotalTimer& GetLockTimer() override { return timer_; }

private:
    int grantOnAttempt_;
    VBase::TotalTimer timer_;
};

// The attempt function always fails and the pause function only records its argument, so no real
// time passes even for the largest limit.
TEST(LockRetry, AttemptsAndPausesForATimeLimit) {
    struct Case {
        std::uint32_t limit;
        std::vector<std::uint32_t> pauses;
    };
    // A pause is never longer than 5000 ms, and the limit is split into such pauses with the
    // remainder last: 12000 gives 5000, 5000 and 2000.
    const Case cases[] = {
        {0, {}},
        {1, {1}},
        {4999, {4999}},
        {5000, {5000}},
        {5001, {5000, 1}},
        {12000, {5000, 5000, 2000}},
        {15000, {5000, 5000, 5000}},
        {0xFFFFFFFFu, {}},  // checked by count below
    };
    for (const Case& c : cases) {
        int attempts = 0;
        std::vector<std::uint32_t> pauses;
        std::uint64_t slept = 0;
        const bool locked = VFileSystem::detail::LockWithTimeLimit(
            [&] { return ++attempts, false; }, c.limit,
            [&](std::uint32_t ms) {
                pauses.push_back(ms);
                slept += ms;
            });
        EXPECT_FALSE(locked);
        // The expected count is one attempt plus one after each pause, that is 1 + ceil(limit /
        // 5000). For 5001 this is 1 + 10000 / 5000 = 3. The sum is done in 64 bits because
        // 0xFFFFFFFF + 4999 overflows 32 bits; that case expects 1 + 858994 attempts.
        const std::uint64_t expectedAttempts = 1 + (std::uint64_t{c.limit} + 4999) / 5000;
        EXPECT_EQ(static_cast<std::uint64_t>(attempts), expectedAttempts) << c.limit;
        // The pauses must add up to the limit exactly, which is also checked for the largest case
        // whose list is not compared.
        EXPECT_EQ(slept, c.limit);
        if (c.limit != 0xFFFFFFFFu) {
            EXPECT_EQ(pauses, c.pauses) << c.limit;
        }
        for (std::uint32_t p : pauses) EXPECT_LE(p, 5000u);
    }
}

// The third attempt succeeds, so only the two pauses before it are taken, and the rest of the
// 60000 ms is never spent.
TEST(LockRetry, StopsAtTheFirstSuccess) {
    int attempts = 0;
    std::vector<std::uint32_t> pauses;
    EXPECT_TRUE(VFileSystem::detail::LockWithTimeLimit([&] { return ++attempts == 3; }, 60000,
                                                          [&](std::uint32_t ms) { pauses.push_back(ms); }));
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(pauses, (std::vector<std::uint32_t>{5000, 5000}));
}

// Traced rows: a limit of 3 that is never granted makes one 3 ms pause and 2 attempts; a limit of
// 10 with the grant on attempt 2 succeeds after one pause; a grant on attempt 1 needs no pause.
// Every attempt must be tryOnly.
TEST(LockGuardDouble, TimedGuardAttemptsWithShortLimits) {
    struct Case {
        std::uint32_t limit;
        int grantOnAttempt;  // 0: never
        int attempts;
        bool locked;
    };
    const Case cases[] = {
        {0, 0, 1, false}, {0, 1, 1, true}, {3, 0, 2, false}, {10, 2, 2, true}, {5, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        CountingFile reading(c.grantOnAttempt);
        CountingFile writing(c.grantOnAttempt);
        {
            // The cast picks the base so that each guard gets the interface it takes, though both
            // refer to the same double.
            VFileSystem::ReadLockGuard r(static_cast<VFileSystem::ReadableFile*>(&reading),
                                         VFileSystem::LockTimeLimit{c.limit});
            VFileSystem::WriteLockGuard w(static_cast<VFileSystem::WriteableFile*>(&writing),
                                          VFileSystem::LockTimeLimit{c.limit});
            EXPECT_EQ(r.IsLocked(), c.locked);
            EXPECT_EQ(w.IsLocked(), c.locked);
        }
        for (CountingFile* f : {&reading, &writing}) {
            EXPECT_EQ(f->attempts, c.attempts);
            EXPECT_EQ(f->tryOnlyFlags, std::vector<bool>(c.attempts, true));
            EXPECT_EQ(f->unlocks, c.locked ? 1 : 0) << "destruction unlocks only a held lock";
        }
    }
}

TEST(LockGuardDouble, WaysUnlockAndMoves) {
    CountingFile file(1);
    auto* asReadable = static_cast<VFileSystem::ReadableFile*>(&file);
    {
        VFileSystem::ReadLockGuard waited(asReadable, VFileSystem::LockWait::Wait);
        EXPECT_TRUE(waited.IsLocked());
        // The Wait way makes a single attempt with tryOnly false.
        EXPECT_EQ(file.tryOnlyFlags, std::vector<bool>{false});
        waited.Unlock();
        waited.Unlock();  // twice unlocks once
        EXPECT_FALSE(waited.IsLocked());
        EXPECT_EQ(file.unlocks, 1);
    }
    // Leaving scope after an explicit Unlock does not unlock a second time.
    EXPECT_EQ(file.unlocks, 1);

    VFileSystem::ReadLockGuard once(asReadable, VFileSystem::LockWait::OneAttempt);
    EXPECT_EQ(file.tryOnlyFlags.back(), true);
    // Moving leaves the source unlocked, so only one guard at a time owns the lock and unlocks it.
    VFileSystem::ReadLockGuard moved(std::move(once));
    EXPECT_FALSE(once.IsLocked());
    EXPECT_TRUE(moved.IsLocked());
    // A default-built guard holds no lock until the move assignment gives it one.
    VFileSystem::ReadLockGuard assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.IsLocked());
    assigned.Unlock();
    EXPECT_EQ(file.unlocks, 2) << "only the last owner of the lock unlocks";

    // Without a file a guard holds nothing and does nothing.
    VFileSystem::WriteLockGuard empty;
    EXPECT_FALSE(empty.IsLocked());
    // Unlocking a guard with no file is allowed and calls nothing.
    empty.Unlock();
    VFileSystem::WriteLockGuard nullFile(nullptr, VFileSystem::LockWait::Wait);
    EXPECT_FALSE(nullFile.IsLocked());
}

}  // namespace
