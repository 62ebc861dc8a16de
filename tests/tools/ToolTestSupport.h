#pragma once

// Running keymgmt as a subprocess, and a fixture with a key store made by the
// tool itself.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

inline const char* ToolPath() { return KEYMGMT_PATH; }

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    long peakRssKb = 0;  // the child's peak resident set
};

inline std::ostream& operator<<(std::ostream& os, const Result& r) {
    return os << "status " << r.status << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

struct RunOptions {
    std::string input;                    // written to standard input, then closed
    std::optional<std::string> inputFrom;  // or: a file passed through the pipe piece by piece
    std::optional<std::string> stdoutTo;  // a path to open for standard output instead of a pipe
    bool stderrTerminal = false;          // standard error on a pseudo-terminal
    std::optional<uid_t> user;            // run as this user (and its group id) instead
    // Called in the parent once the child runs, with its pid (for signals).
    std::function<void(pid_t)> whileRunning;
};

namespace detail {

inline void WriteAllFd(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the child closed its input early; it reports that itself
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace detail

// Runs keymgmt with `args` and collects its output and status. (Not "Run":
// that name belongs to testing::Test.)
inline Result Tool(const std::vector<std::string>& args, const RunOptions& options = {}) {
    // A child that ends without reading all its input is its own failure to
    // report, not a reason for the test process to die.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
        throw std::runtime_error("pipe");
    }
    int ptyMaster = -1;
    std::string ptySlave;
    if (options.stderrTerminal) {
        ptyMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ptyMaster < 0 || ::grantpt(ptyMaster) || ::unlockpt(ptyMaster)) throw std::runtime_error("pty");
        ptySlave = ::ptsname(ptyMaster);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(ToolPath()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(in[0], 0);
        if (options.stdoutTo) {
            const int fd = ::open(options.stdoutTo->c_str(), O_WRONLY);
            ::dup2(fd, 1);
        } else {
            ::dup2(out[1], 1);
        }
        if (options.stderrTerminal) {
            const int fd = ::open(ptySlave.c_str(), O_RDWR | O_NOCTTY);
            ::dup2(fd, 2);
        } else {
            ::dup2(err[1], 2);
        }
        if (options.user && (::setgid(*options.user) != 0 || ::setuid(*options.user) != 0)) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Fed from a thread of its own: a child that writes while it reads
    // would otherwise wait on this process forever.
    std::thread feeder([fd = in[1], &options] {
        if (options.inputFrom) {
            std::ifstream file(*options.inputFrom, std::ios::binary);
            std::string piece(1 << 20, '\0');
            while (file.read(piece.data(), static_cast<std::streamsize>(piece.size())) || file.gcount() > 0) {
                detail::WriteAllFd(fd, piece.substr(0, static_cast<std::size_t>(file.gcount())));
            }
        } else {
            detail::WriteAllFd(fd, options.input);
        }
        ::close(fd);
    });
    if (options.whileRunning) options.whileRunning(pid);

    Result result;
    const int errFd = options.stderrTerminal ? ptyMaster : err[0];
    if (options.stderrTerminal) ::close(err[0]);
    std::vector<pollfd> fds = {{out[0], POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[] = {&result.out, &result.err};
    int open = 2;
    int status = 0;
    while (open > 0) {
        ::poll(fds.data(), fds.size(), 100);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // (A pseudo-terminal's master reads EIO once the child's side is closed.)
    feeder.join();
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    result.peakRssKb = usage.ru_maxrss;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

inline std::string Str(const std::filesystem::path& p) { return p.string(); }

// Opens a FIFO for writing once a reader has it open (waiting up to 20 s,
// so that a reader that never comes cannot hang the test); -1 then.
inline int OpenFifoWriter(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// A key file as an operator keeps it: readable by its owner only.
inline void WriteKeyFile(const std::filesystem::path& path, std::string_view bytes) {
    vtkm_test::WriteFile(path, bytes);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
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

// Whether keymgmt can be started as `user` at all: a build tree below a
// private folder (mktemp -d, a home directory) is out of another user's
// reach, and the tests that run the tool as another user cannot run there.
inline bool ToolRunsAs(uid_t user) {
    RunOptions options;
    options.user = user;
    return Tool({"--version"}, options).status == 0;
}

}  // namespace keymgmt_test
