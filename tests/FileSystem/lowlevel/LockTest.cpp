// Whole-file locks on descriptors: conflicts between descriptors and between
// processes, waiting, and the scoped guards.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "FileSystem/LowLevelFile.h"
#include "LowLevelSupport.h"
#include "TestSupport.h"
#include "platform/Error.h"

namespace {

using namespace vtkm_test;
namespace F = VFileSystem::File;

enum class Kind { Write, Read };

// Passes wait through unchanged; false makes a conflicting lock throw instead of blocking.
void Take(Kind kind, int fd, bool wait) {
    if (kind == Kind::Write) F::WriteLock(fd, wait);
    else F::ReadLock(fd, wait);
}

// Builds the exact message a refused lock carries, naming the lock kind and the descriptor number.
std::wstring LockText(Kind kind, int fd) {
    return std::wstring(kind == Kind::Write ? L"VFileSystem::File::WriteLock" : L"VFileSystem::File::ReadLock") +
           L": Failed to lock file #" + std::to_wstring(fd) + L".";
}

class LowLevelLockTest : public testing::Test {
protected:
    void SetUp() override { WriteFile(dir_ / "f", "locked data"); }
    // Each call opens a new descriptor on the same file with OpenReadUpdate, so it can take either
    // lock kind, and keeps it open until the fixture ends.
    int Open() {
        descriptors_.push_back(std::make_unique<Fd>(F::OpenDescriptor(path_.c_str(), F::OpenReadUpdate)));
        return descriptors_.back()->get();
    }

    TempDir dir_;
    std::wstring path_ = Wide(dir_ / "f");
    // Held through unique_ptr so that front() and back() can close a descriptor in place without
    // affecting the others.
    std::vector<std::unique_ptr<Fd>> descriptors_;
};

TEST_F(LowLevelLockTest, ConflictsBetweenTwoDescriptors) {
    struct Case {
        Kind held;
        Kind wanted;
        bool conflict;
    } cases[] = {
        {Kind::Write, Kind::Write, true},
        {Kind::Write, Kind::Read, true},
        {Kind::Read, Kind::Write, true},
        {Kind::Read, Kind::Read, false},
    };
    // Each case opens two new descriptors; those from earlier cases stay open but are unlocked at
    // the end of their pass.
    for (const Case& c : cases) {
        // The trace shows the enumerators as numbers: 0 is Write and 1 is Read.
        SCOPED_TRACE(std::to_string(int(c.held)) + " then " + std::to_string(int(c.wanted)));
        const int first = Open();
        const int second = Open();
        Take(c.held, first, false);
        if (c.conflict) {
            // One attempt throws where a file object's try-lock returns false.
            ExpectFailure([&] { Take(c.wanted, second, false); }, platform::kErrorLockViolation, LockText(c.wanted, second));
            // Unlock returns true here because first held a lock; releasing it lets the wanted
            // lock below succeed.
            EXPECT_TRUE(F::Unlock(first));
        }
        Take(c.wanted, second, false);
        EXPECT_TRUE(F::Unlock(second));
        // Needed for the read-then-read case, where first still holds its shared lock.
        F::Unlock(first);
    }
}

TEST_F(LowLevelLockTest, ASecondLockOfOneDescriptorReplacesTheFirst) {
    const int a = Open();
    const int b = Open();
    F::WriteLock(a, false);
    F::ReadLock(a, false);  // no conflict with itself: exclusive becomes shared
    F::ReadLock(b, false);
    // a's upgrade back to exclusive is refused because b now holds a shared lock.
    ExpectFailure([&] { F::WriteLock(a, false); }, platform::kErrorLockViolation, LockText(Kind::Write, a));
    F::Unlock(b);
    F::WriteLock(a, false);
    // a was locked three times, yet this single unlock frees it, so b's write lock succeeds.
    F::Unlock(a);  // one unlock ends it
    F::WriteLock(b, false);
}

TEST_F(LowLevelLockTest, ClosingTheLockingDescriptorEndsItsLock) {
    int a = Open();
    const int b = Open();
    F::WriteLock(a, false);
    // front() is a, the first descriptor opened; closing it releases a's lock.
    descriptors_.front()->Close();
    F::WriteLock(b, false);
}

TEST_F(LowLevelLockTest, AccessOfTheDescriptorDecidesWhatItCanLock) {
    Fd ro(F::OpenDescriptor(path_.c_str(), F::OpenRead));
    Fd wo(F::OpenDescriptor(path_.c_str(), F::OpenAppend));
    // The lock kind needs matching access: a read-only descriptor cannot take a write lock, and
    // even with wait set to true a write-only one fails at once instead of blocking for a read
    // lock.
    ExpectFailure([&] { F::WriteLock(ro.get(), false); }, platform::kErrorInvalidHandle, LockText(Kind::Write, ro.get()));
    ExpectFailure([&] { F::ReadLock(wo.get(), true); }, platform::kErrorInvalidHandle, LockText(Kind::Read, wo.get()));
    F::ReadLock(ro.get(), false);
    F::Unlock(ro.get());
    F::WriteLock(wo.get(), false);
}

TEST_F(LowLevelLockTest, InvalidDescriptors) {
    int closed = Open();
    descriptors_.front()->Close();
    // Both -1 and a descriptor number that has just been closed give "Invalid file handle" rather
    // than the "Failed to lock" text of a real conflict.
    for (int fd : {-1, closed}) {
        const std::wstring tail = L": Invalid file handle #" + std::to_wstring(fd) + L".";
        ExpectFailure([&] { F::WriteLock(fd, true); }, platform::kErrorInvalidHandle, L"VFileSystem::File::WriteLock" + tail);
        ExpectFailure([&] { F::ReadLock(fd, false); }, platform::kErrorInvalidHandle, L"VFileSystem::File::ReadLock" + tail);
        ExpectFailure([&] { F::Unlock(fd); }, platform::kErrorInvalidHandle, L"VFileSystem::File::Unlock" + tail);
    }
}

TEST_F(LowLevelLockTest, AWaitingLockWaitsForTheRelease) {
    const int a = Open();
    const int b = Open();
    F::WriteLock(a, false);
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        F::ReadLock(b, true);
        acquired = true;
    });
    // The 100 ms pause gives the waiter time to block; acquired still false shows it is waiting
    // rather than failing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(acquired.load());
    F::Unlock(a);
    waiter.join();
    EXPECT_TRUE(acquired.load());
    // b's shared lock, taken by the waiter, is still held, so a cannot take an exclusive lock.
    ExpectFailure([&] { F::WriteLock(a, false); }, platform::kErrorLockViolation, LockText(Kind::Write, a));
}

#if !defined(_WIN32)  // a fork()ed child that inherits the descriptor
// A child process with its own open of the file; it reports through its exit
// status and a pipe.
class Child {
public:
    template <class F>
    explicit Child(F body) {
        // toParent carries the child's ready byte up; toChild is kept open only so that closing
        // its write end wakes the child.
        int toParent[2];
        int toChild[2];
        if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toParent[0]);
            ::close(toChild[1]);
            // Status 1 remains only if the body never returns; 2 means it threw, so test failures
            // in the child show up in Wait.
            int status = 1;
            try {
                // The child closes its unused pipe ends, then runs body with the write end to the
                // parent and the read end from the parent, and leaves through _exit, which skips
                // atexit handlers and stdio flushing inherited from the parent.
                status = body(toParent[1], toChild[0]);
            } catch (...) {
                status = 2;
            }
            ::_exit(status);
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        // The parent keeps the read end of toParent and the write end of toChild.
        fromChild_ = toParent[0];
        toChild_ = toChild[1];
    }
    ~Child() {
        // toChild_ closes before Wait so that a child blocked on reading it sees end of file and
        // exits; waiting first could hang.
        if (toChild_ >= 0) ::close(toChild_);
        if (fromChild_ >= 0) ::close(fromChild_);
        if (pid_ > 0) Wait();
    }
    // Waits for the child's signal byte.
    bool Ready() {
        char c;
        // Returns false on end of file, which means the child exited without sending its signal
        // byte.
        return ::read(fromChild_, &c, 1) == 1;
    }
    void Release() {
        ::close(toChild_);
        toChild_ = -1;
    }
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // pid_ is reset so the destructor does not wait again; -1 means the child did not exit
        // normally.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int fromChild_ = -1;
    int toChild_ = -1;
};
#endif

#if !defined(_WIN32)  // a fork()ed child that inherits the descriptor (processes on Windows: tests/FileSystem/LockTest.cpp)
TEST_F(LowLevelLockTest, ALockHeldByAnotherProcessRefusesOneAttempt) {
    Child child([&](int signal, int wait) {
        Fd fd(F::OpenDescriptor(path_.c_str(), F::OpenReadUpdate));
        F::WriteLock(fd.get(), false);
        char c = 'L';
        if (::write(signal, &c, 1) != 1) return 3;
        ::read(wait, &c, 1);  // until the parent closes its end
        return 0;
    });
    // Waiting for the signal byte ensures the child holds its write lock before the parent tries
    // its own.
    ASSERT_TRUE(child.Ready());
    const int mine = Open();
    ExpectFailure([&] { F::WriteLock(mine, false); }, platform::kErrorLockViolation, LockText(Kind::Write, mine));
    ExpectFailure([&] { F::ReadLock(mine, false); }, platform::kErrorLockViolation, LockText(Kind::Read, mine));
    child.Release();
    EXPECT_EQ(child.Wait(), 0);
    // Succeeds only after Wait, because the lock belonged to the child's own open of the file.
    F::WriteLock(mine, false);  // the child's exit ended its lock
}
#endif

#if !defined(_WIN32)  // a fork()ed child that inherits the descriptor (processes on Windows: tests/FileSystem/LockTest.cpp)
TEST_F(LowLevelLockTest, AnotherProcessIsRefusedOurLock) {
    const int mine = Open();
    F::ReadLock(mine, false);
    // The child opens the file separately; its shared lock coexists with the parent's shared lock
    // on mine.
    Child reader([&](int, int) {
        // Shared with shared: granted.
        Fd fd(F::OpenDescriptor(path_.c_str(), F::OpenRead));
        F::ReadLock(fd.get(), false);
        return 0;
    });
    EXPECT_EQ(reader.Wait(), 0);
    Child writer([&](int, int) {
        Fd fd(F::OpenDescriptor(path_.c_str(), F::OpenReadUpdate));
        try {
            F::WriteLock(fd.get(), false);
        } catch (const VBase::Message& e) {
            // Exit 0 means the write lock was refused with a lock violation, 4 means some other
            // error, and 5 (below) means it was wrongly granted.
            return e.GetID() == static_cast<std::int32_t>(platform::kErrorLockViolation) ? 0 : 4;
        }
        return 5;
    });
    EXPECT_EQ(writer.Wait(), 0);
}
#endif

TEST_F(LowLevelLockTest, WriteGuard) {
    const int a = Open();
    const int b = Open();
    {
        F::DescriptorWriteLock guard(a);
        EXPECT_TRUE(guard.IsLocked());
        EXPECT_EQ(guard.GetDescriptor(), a);
        ExpectFailure([&] { F::ReadLock(b, false); }, platform::kErrorLockViolation, LockText(Kind::Read, b));
        // The second Unlock does nothing, and IsLocked reports false until Relock takes the write
        // lock again.
        guard.Unlock();
        guard.Unlock();  // once only
        EXPECT_FALSE(guard.IsLocked());
        F::ReadLock(b, false);
        F::Unlock(b);
        guard.Relock();
        EXPECT_TRUE(guard.IsLocked());
        ExpectFailure([&] { F::ReadLock(b, false); }, platform::kErrorLockViolation, LockText(Kind::Read, b));
    }
    // Succeeds because the guard's destructor released a's lock at the end of the block.
    F::WriteLock(b, false);  // the guard released on destruction
}

TEST_F(LowLevelLockTest, ReadGuardsOnStreams) {
    Stream s1(F::OpenStream(path_.c_str(), F::OpenRead));
    Stream s2(F::OpenStream(path_.c_str(), F::OpenReadUpdate));
    const int other = Open();
    {
        // The guards take FILE* streams; s1 is read-only yet can hold a shared lock, and both
        // shared locks coexist.
        F::DescriptorReadLock first(s1.get());
        F::DescriptorReadLock second(s2.get());
        EXPECT_TRUE(first.IsLocked() && second.IsLocked());
        ExpectFailure([&] { F::WriteLock(other, false); }, platform::kErrorLockViolation, LockText(Kind::Write, other));
        first.Unlock();
        second.Unlock();
        F::WriteLock(other, false);
        F::Unlock(other);
        // second holds its lock again until the block ends, when its destructor releases it so the
        // write lock below succeeds.
        second.Relock();
    }
    F::WriteLock(other, false);
}

TEST_F(LowLevelLockTest, GuardsOnNothingThrow) {
    // A null stream is reported as descriptor #-1, the same text as passing -1 directly.
    ExpectFailure([] { F::DescriptorWriteLock guard(static_cast<std::FILE*>(nullptr)); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::WriteLock: Invalid file handle #-1.");
    ExpectFailure([] { F::DescriptorReadLock guard(-1); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::ReadLock: Invalid file handle #-1.");
}

TEST_F(LowLevelLockTest, GuardOutlivingItsDescriptorReleasesQuietly) {
    const int a = Open();
    auto guard = std::make_unique<F::DescriptorWriteLock>(a);
    descriptors_.front()->Close();
    // An explicit Unlock after the descriptor is closed throws, yet IsLocked becomes false, so the
    // destructor does not try again.
    ExpectFailure([&] { guard->Unlock(); }, platform::kErrorInvalidHandle,
                  L"VFileSystem::File::Unlock: Invalid file handle #" + std::to_wstring(a) + L".");
    EXPECT_FALSE(guard->IsLocked());
    guard.reset();
    auto again = std::make_unique<F::DescriptorReadLock>(Open());
    descriptors_.back()->Close();
    // Closing the descriptor while the guard still holds its read lock leaves the destructor to
    // meet the invalid handle without throwing.
    again.reset();  // the destructor swallows the invalid handle
}

}  // namespace
