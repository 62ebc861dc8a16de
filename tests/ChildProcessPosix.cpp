// The child processes of ChildProcess.h on POSIX: fork(), and the body called
// in the child.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <stdexcept>

#include "ChildProcess.h"

namespace vtkm_test {

namespace {

// The parent's ends of the pipes of every child that is running. A child
// closes those it inherited, as a Windows child never inherits them: a
// parent that closes its end to a child tells that child alone.
std::set<int>& ParentEnds() {
    // A function-local static, so the set exists before the first ChildProcess is made, whatever
    // order static objects are initialised in.
    static std::set<int> ends;
    return ends;
}

// Erases before closing, so a descriptor number that is later reused for something else is never
// closed by a child made afterwards. Setting -1 makes a second call, as CloseTo then ClosePipes,
// do nothing.
void CloseParentEnd(int* end) {
    if (*end < 0) return;
    ParentEnds().erase(*end);
    ::close(*end);
    *end = -1;
}

}  // namespace

const int ChildProcess::kKilled = -SIGKILL;

bool WriteAll(PipeEnd end, const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(end, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadAll(PipeEnd end, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(end, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Zero timeout, so it checks once without waiting. poll reports POLLHUP whatever events were asked
// for, so a writer that is gone also makes the result true.
bool Readable(PipeEnd end) {
    pollfd p{end, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// The body is looked up before the fork, so an unknown name throws std::out_of_range from at() in
// the parent. The lambda holds its own copy of args.
ChildProcess::ChildProcess(const char* body, const std::vector<std::wstring>& args)
    : ChildProcess([found = ChildBodies().at(body), args](PipeEnd out, PipeEnd in) { return found(args, out, in); }) {}

ChildProcess::ChildProcess(const std::function<int(PipeEnd out, PipeEnd in)>& body) {
    int up[2];
    int down[2];
    // O_CLOEXEC keeps these ends out of any program a child later execs; fork itself still passes
    // every one of them on.
    if (::pipe2(up, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(down, O_CLOEXEC) != 0) {
        ::close(up[0]);
        ::close(up[1]);
        throw std::runtime_error("pipe");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(up[0]);
        ::close(down[1]);
        // fork copied the set as it stood, and this child's own parent ends are not in it yet,
        // because they are inserted only after the fork.
        for (int end : ParentEnds()) ::close(end);
        // 98 marks a body that threw. Only the low 8 bits of the exit code reach the parent, so a
        // body that returns 256 is seen as 0 by Wait.
        int code = 99;
        try {
            code = body(up[1], down[0]);
        } catch (...) {
            code = 98;
        }
        ::_exit(code);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_ = up[0];
    to_ = down[1];
    // Inserted before the pid check so that ClosePipes, which erases them, also serves the path
    // where fork failed.
    ParentEnds().insert({from_, to_});
    if (pid < 0) {
        ClosePipes();
        throw std::runtime_error("fork");
    }
    process_ = pid;
}

ChildProcess::~ChildProcess() {
    // process_ > 0 is false both for a child already waited for (-1) and for a failed fork.
    if (process_ > 0) Kill();
    ClosePipes();
}

void ChildProcess::ClosePipes() {
    CloseTo();
    CloseParentEnd(&from_);
}

void ChildProcess::CloseTo() { CloseParentEnd(&to_); }

int ChildProcess::Wait() {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(process_), &status, 0) < 0 && errno == EINTR) {
    }
    process_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A signal comes back negated: SIGKILL (9) gives -9, which equals kKilled.
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1000;
}

int ChildProcess::Kill() {
    ::kill(static_cast<pid_t>(process_), SIGKILL);
    return Wait();
}

}  // namespace vtkm_test
