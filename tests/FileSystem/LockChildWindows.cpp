// The lock child of FileSystemTestSupport.h on Windows: this test runner
// started again with VTKM_LOCK_CHILD in its environment ("<S|X><H|T><path>");
// a global test environment does the child's work before any test runs and
// exits. H holds the lock: it writes 'L' (or 'N') to the pipe whose handle
// VTKM_LOCK_CHILD_STATUS names and unlocks once standard input closes. T makes
// one attempt and exits 1 (obtained), 0 (refused) or 2. The status has a pipe
// of its own because GoogleTest writes its banner to standard output before
// any environment is set up.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "FileSystem/File.h"
#include "FileSystemTestSupport.h"

namespace fs_test {
namespace {

// The status pipe the parent handed down (null when it named none).
HANDLE StatusPipe() {
    const wchar_t* value = _wgetenv(L"VTKM_LOCK_CHILD_STATUS");
    return value ? reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(value, nullptr, 16))) : nullptr;
}

int RunLockChild(const std::wstring& request, char* status) {
    const bool shared = request[0] == L'S';
    const std::wstring path = request.substr(2);
    VFileSystem::ReadableFilePtr reader;
    VFileSystem::WriteableFilePtr writer;
    const bool tryOnly = request[1] == L'T';
    if (shared) {
        reader = VFileSystem::CreateReadableFile(path.c_str());
        *status = reader->Lock(tryOnly) ? 'L' : 'N';
    } else {
        writer = VFileSystem::CreateWriteableFile(path.c_str(), VFileSystem::KeepOnDestroy);
        *status = writer->Lock(tryOnly) ? 'L' : 'N';
    }
    if (tryOnly) return *status == 'L' ? 1 : 0;
    DWORD n = 0;
    WriteFile(StatusPipe(), status, 1, &n, nullptr);
    char command;
    ReadFile(GetStdHandle(STD_INPUT_HANDLE), &command, 1, &n, nullptr);  // returns when the parent writes or goes
    if (reader) reader->Unlock();
    if (writer) writer->Unlock();
    return 0;
}

class LockChildEnvironment : public testing::Environment {
public:
    void SetUp() override {
        const wchar_t* request = _wgetenv(L"VTKM_LOCK_CHILD");
        if (!request || std::wcslen(request) < 3) return;
        char status = 'E';
        int code = 2;
        try {
            code = RunLockChild(request, &status);
        } catch (...) {
            DWORD n = 0;
            WriteFile(StatusPipe(), &status, 1, &n, nullptr);
        }
        ExitProcess(static_cast<UINT>(code));
    }
};

testing::Environment* const kLockChildEnvironment =
    testing::AddGlobalTestEnvironment(new LockChildEnvironment);

// Starts the child with its standard input and its status on pipes (the
// parent's ends in *toChild and *fromChild, either may be null); its
// standard output goes nowhere.
HANDLE StartLockChild(const std::filesystem::path& path, wchar_t kind, wchar_t mode, HANDLE* toChild,
                             HANDLE* fromChild) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
    if (!CreatePipe(&inRead, &inWrite, &inherit, 0) || !CreatePipe(&outRead, &outWrite, &inherit, 0)) {
        throw std::runtime_error("CreatePipe");
    }
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE nowhere = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                 0, nullptr);
    wchar_t self[MAX_PATH * 4];
    GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::wstring line = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = nowhere;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    const std::wstring request = std::wstring{kind, mode} + path.wstring();
    wchar_t status[32];
    std::swprintf(status, 32, L"%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(outWrite)));
    SetEnvironmentVariableW(L"VTKM_LOCK_CHILD", request.c_str());
    SetEnvironmentVariableW(L"VTKM_LOCK_CHILD_STATUS", status);
    const BOOL started =
        CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableW(L"VTKM_LOCK_CHILD", nullptr);
    SetEnvironmentVariableW(L"VTKM_LOCK_CHILD_STATUS", nullptr);
    CloseHandle(inRead);
    CloseHandle(outWrite);
    if (nowhere != INVALID_HANDLE_VALUE) CloseHandle(nowhere);
    if (!started) {
        CloseHandle(inWrite);
        CloseHandle(outRead);
        throw std::runtime_error("CreateProcessW");
    }
    CloseHandle(process.hThread);
    if (toChild) *toChild = inWrite; else CloseHandle(inWrite);
    if (fromChild) *fromChild = outRead; else CloseHandle(outRead);
    return process.hProcess;
}

}  // namespace

LockHolder::LockHolder(const std::filesystem::path& path, Kind kind) {
    HANDLE toChild = nullptr;
    HANDLE fromChild = nullptr;
    process_ = StartLockChild(path, kind == Shared ? L'S' : L'X', L'H', &toChild, &fromChild);
    toChild_ = toChild;
    char status = 0;
    DWORD n = 0;
    const bool locked = ReadFile(fromChild, &status, 1, &n, nullptr) && n == 1 && status == 'L';
    CloseHandle(fromChild);
    if (!locked) {
        Release();
        throw std::runtime_error("the child could not take its lock");
    }
}

void LockHolder::Release() {
    if (!process_) return;
    CloseHandle(toChild_);
    WaitForSingleObject(process_, INFINITE);
    CloseHandle(process_);
    process_ = nullptr;
    toChild_ = nullptr;
}

int TryLockInChild(const std::filesystem::path& path, LockHolder::Kind kind) {
    HANDLE process = nullptr;
    try {
        process = StartLockChild(path, kind == LockHolder::Shared ? L'S' : L'X', L'T', nullptr, nullptr);
    } catch (const std::runtime_error&) {
        return -1;
    }
    WaitForSingleObject(process, INFINITE);
    DWORD code = 2;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code == 1 ? 1 : code == 0 ? 0 : -1;
}

}  // namespace fs_test
