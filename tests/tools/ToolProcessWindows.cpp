// keymgmt as a subprocess on Windows: CreateProcessW with pipes for its
// standard streams. keymgmt.exe lies beside the test runner (both are built
// into bin/).

#include <windows.h>
#include <psapi.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "ToolTestSupport.h"
#include "services/VBase.h"

namespace keymgmt_test {
namespace {

std::wstring Utf16(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Utf8(const std::wstring& utf16) {
    if (utf16.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// One argument as the C runtime's command-line parser reads it back:
// quoted, with the backslashes before a quote (and before the closing quote)
// doubled.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
    // Wraps the argument in quotes. A run of backslashes is held back until the next character
    // shows whether it comes before a quote.
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote the held backslashes are doubled and one more escapes the quote, so a\"b
        // becomes "a\\\"b". Before any other character they are copied once, so a\b stays a\b.
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(2 * backslashes, L'\\');
    line.push_back(L'"');
}

// Owns one HANDLE and closes it when destroyed. It cannot be copied, so two owners never close the
// same handle. The constructor stores INVALID_HANDLE_VALUE as null. Out() hands the raw slot to
// APIs that fill it, and whatever they write there is kept as is.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { Close(); }
    HANDLE Get() const { return h_; }
    HANDLE* Out() { return &h_; }
    void Close() {
        if (h_) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// A pipe whose `inheritedEnd` (0 = read, 1 = write) the child inherits.
void MakePipe(Handle& read, Handle& write, int inheritedEnd) {
    // Both ends are created inheritable. The end this process keeps is then made non-inheritable,
    // so the child holds only its own end. Reads can then end once the child and this process have
    // closed theirs.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(read.Out(), write.Out(), &inherit, 0)) throw std::runtime_error("CreatePipe");
    HANDLE own = inheritedEnd == 0 ? write.Get() : read.Get();
    SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
}

void WriteAll(HANDLE h, const char* data, std::size_t size) {
    while (size > 0) {
        DWORD written = 0;
        // Writes at most 1 MiB per call so the length fits a DWORD, and moves on by what was
        // actually written.
        const DWORD chunk = size > (1u << 20) ? (1u << 20) : static_cast<DWORD>(size);
        if (!WriteFile(h, data, chunk, &written, nullptr)) return;  // the child closed its input early
        data += written;
        size -= written;
    }
}

void ReadAll(HANDLE h, std::string* sink) {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) sink->append(buffer, got);
}

// This process's environment with `changes` set, as CreateProcessW takes
// it; empty for no changes (the child inherits this one).
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& changes) {
    // An empty result makes the caller pass no block, so the child inherits this process's
    // environment unchanged.
    if (changes.empty()) return {};
    std::wstring block;
    wchar_t* own = GetEnvironmentStringsW();
    for (const wchar_t* variable = own; *variable; variable += std::wcslen(variable) + 1) {
        const std::wstring text = variable;
        // Searching for '=' from index 1 keeps a leading '=' as part of the name, because some
        // Windows variable names begin with one.
        const std::wstring name = text.substr(0, text.find(L'=', 1));
        const bool changed = std::any_of(changes.begin(), changes.end(), [&](const auto& change) {
            // Names are compared ordinally and without regard to case. A variable named in
            // `changes` is dropped here under any casing and added back once below.
            return CompareStringOrdinal(Utf16(change.first).c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL;
        });
        if (!changed) block += text + L'\0';
    }
    FreeEnvironmentStringsW(own);
    for (const auto& [name, value] : changes) block += Utf16(name + "=" + value) + L'\0';
    // Each entry already ends in a null, and one more null ends the block.
    return block + L'\0';
}

}  // namespace

std::string SystemErrorText(unsigned long code) {
    const std::wstring text = VBase::GetSystemErrorDescription(code).str();
    return Utf8(text);
}

void WriteOwnerOnlyFile(const std::filesystem::path& path, std::string_view bytes) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) throw std::runtime_error("OpenProcessToken");
    // TOKEN_USER is read into a fixed 256-byte buffer. If the SID does not fit,
    // GetTokenInformation fails and this throws.
    alignas(TOKEN_USER) unsigned char buffer[256];
    DWORD size = 0;
    const BOOL known = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    wchar_t* sid = nullptr;
    if (!known || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
        throw std::runtime_error("the user's SID");
    }
    // A protected DACL with a single entry granting full file access to the current user's SID.
    // Inherited entries are blocked, and no one else is listed.
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    SECURITY_ATTRIBUTES attributes = {};
    attributes.nLength = sizeof attributes;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &attributes.lpSecurityDescriptor, nullptr)) {
        throw std::runtime_error("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    }
    // A new file takes the access list; an existing one would keep its own.
    DeleteFileW(path.wstring().c_str());
    // CREATE_NEW with no sharing, right after the delete, so the file is made with this
    // descriptor.
    HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(attributes.lpSecurityDescriptor);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path.string());
    DWORD written = 0;
    const BOOL wrote = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    // Everything is written in one WriteFile call, and the call counts as failed unless every byte
    // was written.
    if (!wrote || written != bytes.size()) throw std::runtime_error("cannot write " + path.string());
}

// std::filesystem cannot look at a device; opening it can.
std::string FullDevice() {
    const wchar_t* path = L"Z:\\dev\\full";
    const HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    // Returns the path only when it opens for writing. Otherwise it returns an empty string.
    if (h == INVALID_HANDLE_VALUE) return "";
    CloseHandle(h);
    return Utf8(path);
}

std::string ToolPath() {
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (n == 0) throw std::runtime_error("GetModuleFileNameW");
        // GetModuleFileNameW fills the whole buffer when the path is truncated. A count below the
        // size therefore means the path fit. A 300-character path in the first 260-character
        // buffer returns 260, so the buffer grows to 520 and the call is repeated.
        if (n < self.size()) {
            self.resize(n);
            break;
        }
        self.resize(self.size() * 2);
    }
    // Keeps everything up to and including the last slash or backslash. If there is none, npos + 1
    // is 0, which leaves just keymgmt.exe.
    return Utf8(self.substr(0, self.find_last_of(L"\\/") + 1) + L"keymgmt.exe");
}

Result Tool(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::wstring> wide;
    for (const std::string& a : args) wide.push_back(Utf16(a));
    return ToolUtf16(wide, options);
}

Result ToolUtf16(const std::vector<std::wstring>& args, const RunOptions& options) {
    // These options have no Windows implementation here, so asking for them throws instead of
    // quietly ignoring them.
    if (options.stderrTerminal || options.user || options.inChild) {
        throw std::runtime_error("pseudo-terminals, other users and child set-up are POSIX-only test options");
    }
    const std::wstring environment = EnvironmentBlock(options.environment);
    const std::wstring program = Utf16(ToolPath());
    std::wstring line;
    // The program path is quoted too, as the first argument the child's runtime parses.
    AppendQuoted(line, program);
    for (const std::wstring& a : args) {
        line.push_back(L' ');
        AppendQuoted(line, a);
    }

    Handle inRead, inWrite, outRead, outWrite, errRead, errWrite;
    MakePipe(inRead, inWrite, 0);
    MakePipe(errRead, errWrite, 1);
    // Standard output goes to an existing file, opened inheritable. outRead then stays null, and
    // stdout is not read below.
    if (options.stdoutTo) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        *outWrite.Out() = CreateFileW(Utf16(*options.stdoutTo).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
        if (outWrite.Get() == INVALID_HANDLE_VALUE) throw std::runtime_error("open " + *options.stdoutTo);
    } else {
        MakePipe(outRead, outWrite, 1);
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead.Get();
    startup.hStdOutput = outWrite.Get();
    startup.hStdError = errWrite.Get();
    PROCESS_INFORMATION process{};
    // Wine, busy starting the processes of parallel tests, has refused a
    // start now and then; a refusal that persists is the failure.
    for (int attempt = 1;; ++attempt) {
        // The fifth argument makes the inheritable ends available to the child.
        // CREATE_UNICODE_ENVIRONMENT matches the wide block. Three attempts 200 ms apart: the
        // third refusal throws.
        if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                           environment.empty() ? nullptr : const_cast<wchar_t*>(environment.data()), nullptr,
                           &startup, &process)) {
            break;
        }
        const DWORD error = GetLastError();
        if (attempt == 3) {
            throw std::runtime_error("CreateProcessW " + ToolPath() + ": error " + std::to_string(error));
        }
        std::fprintf(stderr, "CreateProcessW refused (error %lu), trying again\n", static_cast<unsigned long>(error));
        Sleep(200);
    }
    // The process handle is wrapped so it is closed on every path. The thread handle is not used,
    // so it is closed at once.
    Handle processHandle(process.hProcess);
    CloseHandle(process.hThread);
    // The child's ends: closing ours lets the reads below end when it exits.
    inRead.Close();
    outWrite.Close();
    errWrite.Close();

    // Fed and drained from threads of their own: a child that writes while
    // it reads would otherwise wait on this process forever.
    std::thread feeder([&] {
        if (options.inputFrom) {
            std::ifstream file(*options.inputFrom, std::ios::binary);
            std::string piece(1 << 20, '\0');
            while (file.read(piece.data(), static_cast<std::streamsize>(piece.size())) || file.gcount() > 0) {
                WriteAll(inWrite.Get(), piece.data(), static_cast<std::size_t>(file.gcount()));
            }
        } else {
            WriteAll(inWrite.Get(), options.input.data(), options.input.size());
        }
        inWrite.Close();
    });
    Result result;
    // stderr is drained on its own thread while this thread drains stdout. If a child filled one
    // pipe while the other was being waited on, both processes would block.
    std::thread errReader([&] { ReadAll(errRead.Get(), &result.err); });
    // Receives the child's process id while the child runs and its pipes are live.
    if (options.whileRunning) options.whileRunning(process.dwProcessId);
    if (outRead.Get()) ReadAll(outRead.Get(), &result.out);
    errReader.join();
    feeder.join();

    // The wait comes after the pipes have been drained and the feeder has finished. The exit code
    // is read only once the process has ended.
    WaitForSingleObject(processHandle.Get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(processHandle.Get(), &code);
    result.status = static_cast<int>(code);
    PROCESS_MEMORY_COUNTERS memory{};
    // The peak working set is reported in KiB. It stays at its default if the query fails.
    if (K32GetProcessMemoryInfo(processHandle.Get(), &memory, sizeof memory)) {
        result.peakRssKb = static_cast<long>(memory.PeakWorkingSetSize / 1024);
    }
    return result;
}

}  // namespace keymgmt_test
