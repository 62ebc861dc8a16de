#pragma once

// Child processes for tests across processes, the same on POSIX and Windows.
// A child runs a body registered by name (VTKM_CHILD_BODY) with text
// arguments, one pipe to the parent (`out`) and one from it (`in`); the body's
// result is the child's exit code. On POSIX the child is fork()ed and calls
// the body (ChildProcessPosix.cpp); on Windows it is this test runner started
// again, which runs the body before any test and exits
// (ChildProcessWindows.cpp). Either way a body sees only its arguments, never
// the parent's memory.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vtkm_test {

#if defined(_WIN32)
using PipeEnd = void*;  // a HANDLE
inline constexpr PipeEnd kNoPipe = nullptr;
#else
using PipeEnd = int;
inline constexpr PipeEnd kNoPipe = -1;
#endif

// Writes or reads exactly `size` bytes; false on an error, or when the other
// end is gone before all of them went through.
bool WriteAll(PipeEnd end, const void* data, std::size_t size);
bool ReadAll(PipeEnd end, void* data, std::size_t size);
// Whether a read of `end` would return at once (bytes wait, or the writer is
// gone).
bool Readable(PipeEnd end);

using ChildBody = int (*)(const std::vector<std::wstring>& args, PipeEnd out, PipeEnd in);

// The bodies by name, filled before main runs.
inline std::map<std::string, ChildBody>& ChildBodies() {
    static std::map<std::string, ChildBody> bodies;
    return bodies;
}
inline bool RegisterChildBody(const char* name, ChildBody body) {
    ChildBodies()[name] = body;
    return true;
}

// Defines a child body `name` (an identifier, unique in the runner) with the
// parameters `args`, `out` and `in`.
#define VTKM_CHILD_BODY(name)                                                                              \
    int name(const std::vector<std::wstring>&, ::vtkm_test::PipeEnd, ::vtkm_test::PipeEnd);               \
    const bool name##Registered = ::vtkm_test::RegisterChildBody(#name, &name);                            \
    int name([[maybe_unused]] const std::vector<std::wstring>& args, [[maybe_unused]] ::vtkm_test::PipeEnd out, \
             [[maybe_unused]] ::vtkm_test::PipeEnd in)

// A running child. The destructor kills a child that was not waited for.
class ChildProcess {
public:
    // The exit code of a child that Kill ended (-SIGKILL on POSIX).
    static const int kKilled;

    ChildProcess(const char* body, const std::vector<std::wstring>& args);
#if !defined(_WIN32)
    // A fork()ed child that runs `body` (POSIX only: the child shares what
    // the parent had in memory when it was made).
    explicit ChildProcess(const std::function<int(PipeEnd out, PipeEnd in)>& body);
#endif
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    PipeEnd From() const { return from_; }
    PipeEnd To() const { return to_; }
    // Closing the parent's end tells a child that reads `in` to finish.
    void CloseTo();
    // Waits for the child; its exit code.
    int Wait();
    // Ends the child at once (SIGKILL, TerminateProcess) and waits for it;
    // kKilled, or the child's own exit code when it had ended before.
    int Kill();

private:
    void ClosePipes();

    long long process_ = -1;  // pid, or the process HANDLE
    PipeEnd from_ = kNoPipe;
    PipeEnd to_ = kNoPipe;
};

}  // namespace vtkm_test
