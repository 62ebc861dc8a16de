// The child processes of ChildProcess.h on Windows: this test runner started
// again with VTKM_CHILD (the body's name), VTKM_CHILD_ARGS (the arguments,
// each ended by U+001F) and VTKM_CHILD_PIPES (the handles of its two pipe
// ends, in hexadecimal) in its environment. A global test environment runs
// the body before any test and exits with its result. The pipes are pipes of
// their own because GoogleTest writes its banner to standard output (which
// goes nowhere in the child) before any environment is set up.

#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <stdexcept>

#include <gtest/gtest.h>

#include "ChildProcess.h"

namespace vtkm_test {
namespace {

// Each argument is followed by this character, so empty arguments survive: {"", "a"} is joined as
// "\x1f" "a\x1f" and split back into the same two entries.
constexpr wchar_t kArgumentEnd = L'\x1f';

// Reads hexadecimal digits; *end, when given, is set past them, which lets RunChild parse the
// second handle from after the space.
HANDLE HandleFromHex(const wchar_t* text, wchar_t** end) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(text, end, 16)));
}

std::wstring Hex(HANDLE handle) {
    wchar_t text[32];
    // Formats the handle value as %llx, the form HandleFromHex reads back; 32 characters hold the
    // at most 16 digits of a 64-bit value.
    std::swprintf(text, 32, L"%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
    return text;
}

// Returns 97 for an unknown name or a missing pipe variable, 98 when the body throws, and
// otherwise the body's own result.
int RunChild(const wchar_t* name, const wchar_t* joined, const wchar_t* pipes) {
    std::string narrow;
    // Narrows by keeping each character's low byte; an ASCII name registered by VTKM_CHILD_BODY
    // comes back unchanged.
    for (const wchar_t* c = name; *c; ++c) narrow.push_back(static_cast<char>(*c));
    const auto found = ChildBodies().find(narrow);
    if (found == ChildBodies().end() || !pipes) return 97;
    std::vector<std::wstring> args;
    std::wstring current;
    // Characters after the last separator are dropped, and a missing VTKM_CHILD_ARGS gives an
    // empty argument list.
    for (const wchar_t* c = joined ? joined : L""; *c; ++c) {
        if (*c == kArgumentEnd) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(*c);
        }
    }
    wchar_t* rest = nullptr;
    HANDLE out = HandleFromHex(pipes, &rest);
    // These values are usable in the child because the ends were made inheritable and the process
    // was started with inheritance on; an inherited handle keeps its value.
    HANDLE in = HandleFromHex(rest, nullptr);
    try {
        return found->second(args, out, in);
    } catch (...) {
        return 98;
    }
}

class ChildEnvironment : public testing::Environment {
public:
    // In the parent VTKM_CHILD is unset, so SetUp returns and the tests run; in a child
    // ExitProcess ends the runner with the body's result before any test.
    void SetUp() override {
        const wchar_t* name = _wgetenv(L"VTKM_CHILD");
        if (!name || !*name) return;
        ExitProcess(static_cast<UINT>(RunChild(name, _wgetenv(L"VTKM_CHILD_ARGS"), _wgetenv(L"VTKM_CHILD_PIPES"))));
    }
};

// Registered during static initialisation, so GoogleTest sets it up when the tests start;
// AddGlobalTestEnvironment takes ownership of the object.
testing::Environment* const kChildEnvironment = testing::AddGlobalTestEnvironment(new ChildEnvironment);

}  // namespace

// Passed to TerminateProcess as the exit code, so Wait returns it; a child that itself exits with
// 137 looks the same.
const int ChildProcess::kKilled = 137;

bool WriteAll(PipeEnd end, const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD n = 0;
        if (!::WriteFile(end, p, static_cast<DWORD>(size), &n, nullptr) || n == 0) return false;
        p += n;
        size -= n;
    }
    return true;
}

bool ReadAll(PipeEnd end, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        DWORD n = 0;
        if (!::ReadFile(end, p, static_cast<DWORD>(size), &n, nullptr) || n == 0) return false;
        p += n;
        size -= n;
    }
    return true;
}

bool Readable(PipeEnd end) {
    DWORD available = 0;
    // Fails once the writer is gone: a read would return at once.
    return !::PeekNamedPipe(end, nullptr, 0, nullptr, &available, nullptr) || available > 0;
}

ChildProcess::ChildProcess(const char* body, const std::vector<std::wstring>& args) {
    // Checked in the parent, so an unknown name throws before any pipe or process exists.
    if (ChildBodies().find(body) == ChildBodies().end()) throw std::invalid_argument("no child body of that name");
    // Both pipes are made inheritable; the parent's two ends are switched back to non-inheritable
    // below.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE upRead = nullptr, upWrite = nullptr, downRead = nullptr, downWrite = nullptr;
    if (!::CreatePipe(&upRead, &upWrite, &inherit, 0)) throw std::runtime_error("CreatePipe");
    if (!::CreatePipe(&downRead, &downWrite, &inherit, 0)) {
        ::CloseHandle(upRead);
        ::CloseHandle(upWrite);
        throw std::runtime_error("CreatePipe");
    }
    // Only the child's ends are inherited (by this child: they are closed here
    // before the next one starts).
    ::SetHandleInformation(upRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(downWrite, HANDLE_FLAG_INHERIT, 0);
    from_ = upRead;
    to_ = downWrite;
    // The NUL device serves as the child's standard input and output; standard error stays the
    // parent's, so what a child writes there is still shown.
    HANDLE nowhere = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
    wchar_t self[MAX_PATH * 4];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    // The command line is only the quoted path, so the child gets no arguments. CreateProcessW may
    // modify its command-line buffer, hence a writable line.data().
    std::wstring line = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nowhere;
    startup.hStdOutput = nowhere;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    std::wstring joined;
    for (const std::wstring& arg : args) joined += arg + kArgumentEnd;
    // Widens each char as it is, the inverse of RunChild's narrowing for ASCII names.
    const std::wstring name(body, body + std::char_traits<char>::length(body));
    ::SetEnvironmentVariableW(L"VTKM_CHILD", name.c_str());
    ::SetEnvironmentVariableW(L"VTKM_CHILD_ARGS", joined.c_str());
    ::SetEnvironmentVariableW(L"VTKM_CHILD_PIPES", (Hex(upWrite) + L" " + Hex(downRead)).c_str());
    PROCESS_INFORMATION process{};
    // A null environment makes the child inherit the parent's, which is why the three variables
    // are set in the parent only around this call and removed right after.
    const BOOL started =
        ::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    // Read at once, before the calls that follow can change the last error.
    const DWORD startError = started ? 0 : ::GetLastError();
    ::SetEnvironmentVariableW(L"VTKM_CHILD", nullptr);
    ::SetEnvironmentVariableW(L"VTKM_CHILD_ARGS", nullptr);
    ::SetEnvironmentVariableW(L"VTKM_CHILD_PIPES", nullptr);
    ::CloseHandle(upWrite);
    ::CloseHandle(downRead);
    if (nowhere != INVALID_HANDLE_VALUE) ::CloseHandle(nowhere);
    if (!started) {
        ClosePipes();
        throw std::runtime_error("CreateProcessW: error " + std::to_string(startError));
    }
    ::CloseHandle(process.hThread);
    // The process HANDLE is kept as a number; Wait closes it.
    process_ = reinterpret_cast<std::intptr_t>(process.hProcess);
}

ChildProcess::~ChildProcess() {
    // -1 marks a child already waited for; a constructed object always holds a process handle.
    if (process_ != -1) Kill();
    ClosePipes();
}

void ChildProcess::ClosePipes() {
    CloseTo();
    if (from_) ::CloseHandle(from_);
    from_ = nullptr;
}

void ChildProcess::CloseTo() {
    if (to_) ::CloseHandle(to_);
    to_ = nullptr;
}

// Waits without a time limit; Kill relies on this to collect the child after TerminateProcess.
int ChildProcess::Wait() {
    HANDLE process = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(process_));
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    process_ = -1;
    // An exit code above INT_MAX comes back as a negative int.
    return static_cast<int>(code);
}

int ChildProcess::Kill() {
    ::TerminateProcess(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(process_)), kKilled);
    return Wait();
}

}  // namespace vtkm_test
