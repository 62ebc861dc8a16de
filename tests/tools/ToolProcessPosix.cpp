// keymgmt as a subprocess on POSIX systems: fork and exec, with pipes (or a
// pseudo-terminal) for its standard streams.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ToolTestSupport.h"

namespace keymgmt_test {

std::string ToolPath() { return KEYMGMT_PATH; }

namespace detail {

void WriteAllFd(int fd, const std::string& data) {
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

Result Tool(const std::vector<std::string>& args, const RunOptions& options) {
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
    const std::string program = ToolPath();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable) {
        const std::string text = *variable;
        const std::string name = text.substr(0, text.find('='));
        if (std::none_of(options.environment.begin(), options.environment.end(),
                         [&](const auto& set) { return set.first == name; })) {
            variables.push_back(text);
        }
    }
    for (const auto& [name, value] : options.environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);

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
        if (options.inChild && !options.inChild()) ::_exit(kChildSetupFailed);
        if (options.user && (::setgid(*options.user) != 0 || ::setuid(*options.user) != 0)) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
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

// Opens a FIFO for writing once a reader has it open (waiting up to 20 s,
// so that a reader that never comes cannot hang the test); -1 then.
int OpenFifoWriter(const std::string& path) {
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

}  // namespace keymgmt_test
