#pragma once

// Helpers for the tests of the file-system layer: catching and checking its
// two message forms, and a child process that holds a whole-file lock.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cwchar>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(_WIN32)
#include "ChildProcess.h"
#endif
#include "FileSystem/File.h"
#include "services/VBase.h"

namespace fs_test {

inline constexpr std::int32_t kFileLayerId = 305419896;

// The code of a path whose folder is missing (or is empty): Windows tells it
// from a missing file (ERROR_PATH_NOT_FOUND); POSIX has ENOENT for both.
#if defined(_WIN32)
inline constexpr std::uint32_t kMissingFolderCode = 3;
#else
inline constexpr std::uint32_t kMissingFolderCode = 2;
#endif

struct Caught {
    bool thrown = false;
    // Thrown as VBase::ExceptionImpl<VBase::Message> (the described form).
    bool asExceptionImpl = false;
    VBase::Message message;
};

template <class F>
Caught Catch(F&& f) {
    Caught caught;
    try {
        f();
    } catch (const VBase::ExceptionImpl<VBase::Message>& e) {
        caught.thrown = true;
        caught.asExceptionImpl = true;
        caught.message = e;
    } catch (const VBase::Message& e) {
        caught.thrown = true;
        caught.message = e;
    }
    return caught;
}

// The wrapped form: MESSAGE_DOMAIN_SERVER / `id` with `format` and `args`,
// wrapping MESSAGE_DOMAIN_WIN32_API / `code`.
inline void ExpectWrapped(const Caught& caught, const wchar_t* format, const std::vector<std::wstring>& args,
                          std::uint32_t code, std::int32_t id = kFileLayerId) {
    ASSERT_TRUE(caught.thrown) << "nothing was thrown";
    EXPECT_FALSE(caught.asExceptionImpl);
    const VBase::Message& m = caught.message;
    EXPECT_EQ(m.GetDomain(), VBase::MESSAGE_DOMAIN_SERVER);
    EXPECT_EQ(m.GetID(), id);
    EXPECT_EQ(m.GetRawText(), format);
    EXPECT_EQ(m.GetArguments(), args);
    ASSERT_NE(m.GetInner(), nullptr);
    EXPECT_EQ(m.GetInner()->GetDomain(), VBase::MESSAGE_DOMAIN_WIN32_API);
    EXPECT_EQ(static_cast<std::uint32_t>(m.GetInner()->GetID()), code);
}

// A short read or write: the file layer's message without an inner cause.
inline void ExpectShortTransfer(const Caught& caught, const wchar_t* format, const std::vector<std::wstring>& args) {
    ASSERT_TRUE(caught.thrown) << "nothing was thrown";
    const VBase::Message& m = caught.message;
    EXPECT_EQ(m.GetDomain(), VBase::MESSAGE_DOMAIN_SERVER);
    EXPECT_EQ(m.GetID(), kFileLayerId);
    EXPECT_EQ(m.GetRawText(), format);
    EXPECT_EQ(m.GetArguments(), args);
    EXPECT_EQ(m.GetInner(), nullptr);
}

// The described form: ExceptionImpl<Message>, MESSAGE_DOMAIN_UNKNOWN, id =
// `code`, text = `text` + line feed + the system's description.
inline void ExpectDescribed(const Caught& caught, const std::wstring& text, std::uint32_t code) {
    ASSERT_TRUE(caught.thrown) << "nothing was thrown";
    EXPECT_TRUE(caught.asExceptionImpl);
    const VBase::Message& m = caught.message;
    EXPECT_EQ(m.GetDomain(), VBase::MESSAGE_DOMAIN_UNKNOWN);
    EXPECT_EQ(static_cast<std::uint32_t>(m.GetID()), code);
    const std::wstring description = VBase::GetSystemErrorDescription(code).str();
    EXPECT_FALSE(description.empty());
    EXPECT_EQ(m.GetText(), text + L"\n" + description);
}

#if defined(_WIN32)
// Windows: the child is this test runner started again (LockChildWindows.cpp).

// A child process that opens `path` with a file object and holds a lock on it
// (shared through a ReadableFile, exclusive through a WriteableFile) until
// Release() or destruction. The constructor returns once the lock is held.
class LockHolder {
public:
    enum Kind { Shared, Exclusive };

    LockHolder(const std::filesystem::path& path, Kind kind);
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder() { Release(); }

    // Makes the child unlock and exit, and waits for it.
    void Release();

private:
    std::unique_ptr<vtkm_test::ChildProcess> child_;
};

// In a child process, opens `path` and makes one attempt at a lock of `kind`:
// 1 when it was obtained, 0 when it was refused, -1 on any other outcome.
int TryLockInChild(const std::filesystem::path& path, LockHolder::Kind kind);

#else
// A child process that opens `path` with a file object and holds a lock on it
// (shared through a ReadableFile, exclusive through a WriteableFile) until
// Release() or destruction. The constructor returns once the lock is held.
class LockHolder {
public:
    enum Kind { Shared, Exclusive };

    LockHolder(const std::filesystem::path& path, Kind kind) {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            close(toChild[1]);
            close(fromChild[0]);
            char status = 'E';
            try {
                VFileSystem::ReadableFilePtr reader;
                VFileSystem::WriteableFilePtr writer;
                bool locked = false;
                if (kind == Shared) {
                    reader = VFileSystem::CreateReadableFile(path.wstring().c_str());
                    locked = reader->Lock(false);
                } else {
                    writer = VFileSystem::CreateWriteableFile(path.wstring().c_str(), VFileSystem::KeepOnDestroy);
                    locked = writer->Lock(false);
                }
                status = locked ? 'L' : 'N';
                (void)!write(fromChild[1], &status, 1);
                char command;
                (void)!read(toChild[0], &command, 1);  // returns when the parent writes or goes
                if (reader) reader->Unlock();
                if (writer) writer->Unlock();
            } catch (...) {
                (void)!write(fromChild[1], &status, 1);
            }
            _exit(0);
        }
        close(toChild[0]);
        close(fromChild[1]);
        toChild_ = toChild[1];
        char status = 0;
        if (read(fromChild[0], &status, 1) != 1 || status != 'L') {
            close(fromChild[0]);
            Release();
            throw std::runtime_error("the child could not take its lock");
        }
        close(fromChild[0]);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder() { Release(); }

    // Makes the child unlock and exit, and waits for it.
    void Release() {
        if (pid_ <= 0) return;
        char command = 'U';
        (void)!write(toChild_, &command, 1);
        close(toChild_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
};

// In a child process, opens `path` and makes one attempt at a lock of `kind`:
// 1 when it was obtained, 0 when it was refused, -1 on any other outcome.
inline int TryLockInChild(const std::filesystem::path& path, LockHolder::Kind kind) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int code = 2;
        try {
            if (kind == LockHolder::Shared) {
                auto file = VFileSystem::CreateReadableFile(path.wstring().c_str());
                code = file->Lock(true) ? 1 : 0;
            } else {
                auto file = VFileSystem::CreateWriteableFile(path.wstring().c_str(), VFileSystem::KeepOnDestroy);
                code = file->Lock(true) ? 1 : 0;
            }
        } catch (...) {
            code = 2;
        }
        _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    int code = WEXITSTATUS(status);
    return code == 1 ? 1 : code == 0 ? 0 : -1;
}

#endif

}  // namespace fs_test
