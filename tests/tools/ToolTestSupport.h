#pragma once

// Running keymgmt as a subprocess, and a fixture with a key store made by the
// tool itself.

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace keymgmt_test {

#if defined(_WIN32)
using ProcessId = unsigned long;  // DWORD
using UserId = unsigned;          // no user switching on Windows
#else
using ProcessId = pid_t;
using UserId = uid_t;
#endif

// The keymgmt program of this build.
std::string ToolPath();

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    long peakRssKb = 0;  // the child's peak resident set (peak working set on Windows)
};

inline std::ostream& operator<<(std::ostream& os, const Result& r) {
    return os << "status " << r.status << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

// The status of a child whose RunOptions::inChild failed.
inline constexpr int kChildSetupFailed = 125;

struct RunOptions {
    std::string input;                    // written to standard input, then closed
    std::optional<std::string> inputFrom;  // or: a file passed through the pipe piece by piece
    std::optional<std::string> stdoutTo;  // a path to open for standard output instead of a pipe
    bool stderrTerminal = false;          // standard error on a pseudo-terminal (POSIX only)
    std::optional<UserId> user;           // run as this user (and its group id) instead (POSIX only)
    // Called in the parent once the child runs, with its process id.
    std::function<void(ProcessId)> whileRunning;
    // Variables set (or replaced) in the child's environment.
    std::vector<std::pair<std::string, std::string>> environment;
    // POSIX only: runs in the child before the tool starts (system calls
    // only); false ends the child with status kChildSetupFailed.
    std::function<bool()> inChild;
};

// Runs keymgmt with `args` and collects its output and status. (Not "Run":
// that name belongs to testing::Test.) Implemented per operating system:
// fork and exec with pipes (ToolProcessPosix.cpp), CreateProcessW with pipes
// (ToolProcessWindows.cpp). Throws std::runtime_error when the process cannot
// be started or an option does not exist on this system.
Result Tool(const std::vector<std::string>& args, const RunOptions& options = {});

#if defined(_WIN32)
// Tool with the command line as Windows has it, UTF-16 code units as given:
// it may hold what no UTF-8 text can (a lone surrogate).
Result ToolUtf16(const std::vector<std::wstring>& args, const RunOptions& options = {});
#endif

// A path as the tool takes it: UTF-8.
inline std::string Str(const std::filesystem::path& p) {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
}

#if !defined(_WIN32)
namespace detail {
// Writes all of `data` to `fd`; stops quietly when the reader went away.
void WriteAllFd(int fd, const std::string& data);
}  // namespace detail

// Opens a FIFO for writing once a reader has it open (waiting up to 20 s,
// so that a reader that never comes cannot hang the test); -1 then.
int OpenFifoWriter(const std::string& path);
#endif

// The text the tool gives after a failure for a missing file, and for a
// missing folder on the way to a file (one case on POSIX, two on Windows),
// with the failure's code.
#if defined(_WIN32)
std::string SystemErrorText(unsigned long code);  // the library's text for a Windows error code
inline std::string NoFileText() { return SystemErrorText(2) + " (0x80070002)"; }
inline std::string NoFolderText() { return SystemErrorText(3) + " (0x80070003)"; }
#else
inline std::string NoFileText() { return "No such file or directory (0x80070002)"; }
inline std::string NoFolderText() { return NoFileText(); }
#endif

// A device whose every write fails with "disk full", to stage a full
// standard output: /dev/full. Windows has none; under Wine, drive Z: is the
// Unix root and Z:\dev\full that device (what a full disk gives a Windows
// program: ERROR_DISK_FULL). Empty where there is none (the caller skips).
#if defined(_WIN32)
std::string FullDevice();  // ToolProcessWindows.cpp
#else
inline std::string FullDevice() {
    std::error_code error;
    return std::filesystem::exists("/dev/full", error) ? "/dev/full" : "";
}
#endif

#if defined(_WIN32)
// Writes `bytes` as a new file at `path` whose access list lets this user in
// and no one else (the Windows form of mode 0600). Throws std::runtime_error
// on failure.
void WriteOwnerOnlyFile(const std::filesystem::path& path, std::string_view bytes);
#endif

// A key file as an operator keeps it: readable by its owner only.
inline void WriteKeyFile(const std::filesystem::path& path, std::string_view bytes) {
#if defined(_WIN32)
    WriteOwnerOnlyFile(path, bytes);
#else
    vtkm_test::WriteFile(path, bytes);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

// A temporary directory with a key store and key file made by `keymgmt init`.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Result r = Tool({"--store", Store(), "--key-file", KeyFile(), "init", "--new-key-file"});
        ASSERT_EQ(r.status, 0) << r;
    }

    std::string Store() const { return Str(dir_ / "keys.store"); }
    std::string KeyFile() const { return Str(dir_ / "master.key"); }
    std::string Path(const char* name) const { return Str(dir_ / name); }
    const std::filesystem::path& Dir() const { return dir_.Path(); }

    // keymgmt --store S --key-file K args...
    Result Km(std::vector<std::string> args, const RunOptions& options = {}) const {
        args.insert(args.begin(), {"--store", Store(), "--key-file", KeyFile()});
        return Tool(args, options);
    }

    std::string NewKey() const {
        const Result r = Km({"create-key"});
        EXPECT_EQ(r.status, 0) << r;
        return r.out.substr(0, r.out.size() - 1);
    }

    // Names in the directory, to show that a failure left nothing behind.
    std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    vtkm_test::TempDir dir_;
};

#if !defined(_WIN32)
// Whether keymgmt can be started as `user` at all: a build tree below a
// private folder (mktemp -d, a home directory) is out of another user's
// reach, and the tests that run the tool as another user cannot run there.
inline bool ToolRunsAs(UserId user) {
    RunOptions options;
    options.user = user;
    return Tool({"--version"}, options).status == 0;
}
#endif

}  // namespace keymgmt_test
