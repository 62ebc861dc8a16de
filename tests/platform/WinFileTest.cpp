// The Windows open-file layer on real files: refusals, locks between
// processes, replacing a file that others hold open, and error codes and
// texts as the system gives them.

#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Paths.h"
#include "platform/Replace.h"

namespace {

namespace stdfs = std::filesystem;

class WinFileTest : public ::testing::Test {
protected:
    std::string P(const char* name) const { return (dir_ / name).string(); }
    vtkm_test::TempDir dir_;
};

std::string ReadAll(platform::FileHandle file) {
    std::string text(4096, '\0');
    std::size_t done = 0;
    EXPECT_TRUE(platform::Seek(file, 0, platform::SeekFrom::Begin, nullptr));
    EXPECT_TRUE(platform::ReadFully(file, text.data(), text.size(), &done));
    text.resize(done);
    return text;
}

TEST_F(WinFileTest, OpeningFailuresCarryTheSystemsCodes) {
    vtkm_test::WriteFile(dir_ / "file", "x");
    stdfs::create_directory(dir_ / "dir");
    struct Case {
        platform::FileHandle (*open)(const char*);
        std::string path;
        std::uint32_t code;
    };
    const Case cases[] = {
        {platform::OpenForReading, P("missing"), ERROR_FILE_NOT_FOUND},
        {platform::OpenForReading, P("dir"), ERROR_ACCESS_DENIED},
        {platform::OpenForReading, P("none\\x"), ERROR_PATH_NOT_FOUND},
        {platform::OpenForWriting, P("dir"), ERROR_ACCESS_DENIED},
        {platform::OpenForWriting, P("none\\x"), ERROR_PATH_NOT_FOUND},
        {platform::OpenExistingForUpdate, P("missing"), ERROR_FILE_NOT_FOUND},
        {platform::OpenExistingForUpdate, P("dir"), ERROR_ACCESS_DENIED},
        {platform::OpenForReading, P("bad<name>"), ERROR_INVALID_NAME},
        // Not UTF-8: no name the system could be given.
        {platform::OpenForReading, dir_.Path().string() + "\\\xff\xfe", platform::kErrorInvalidName},
    };
    for (const Case& c : cases) {
        platform::SetLastError(0);
        EXPECT_EQ(c.open(c.path.c_str()), platform::kInvalidFile) << c.path;
        EXPECT_EQ(platform::GetLastError(), c.code) << c.path;
    }
    EXPECT_EQ(platform::OpenForReading(nullptr), platform::kInvalidFile);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);
}

TEST_F(WinFileTest, HandlesAreNotInheritedAndWritingNeverTruncates) {
    vtkm_test::WriteFile(dir_ / "f", "0123456789");
    for (auto open : {platform::OpenForReading, platform::OpenForWriting, platform::OpenExistingForUpdate,
                      platform::OpenRegularForReading, platform::OpenRegularForUpdate}) {
        platform::UniqueFile file(open(P("f").c_str()));
        ASSERT_TRUE(file.Valid());
        DWORD flags = 0;
        ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(file.Get())), &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    }
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), "0123456789");
}

TEST_F(WinFileTest, RegularOpensRefuseEveryOtherKindAtOnce) {
    vtkm_test::WriteFile(dir_ / "file", "x");
    stdfs::create_directory(dir_ / "dir");
    const std::wstring pipeName = L"\\\\.\\pipe\\vtkm-winfile-" + std::to_wstring(::GetCurrentProcessId());
    HANDLE server = ::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 4, 512, 512, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const std::string pipe = "\\\\.\\pipe\\vtkm-winfile-" + std::to_string(::GetCurrentProcessId());
    for (auto open : {platform::OpenRegularForReading, platform::OpenRegularForUpdate}) {
        const struct {
            std::string path;
            std::uint32_t code;
        } cases[] = {
            {P("missing"), ERROR_FILE_NOT_FOUND},
            {P("dir"), ERROR_ACCESS_DENIED},
            {"NUL", ERROR_NOT_SUPPORTED},
            {pipe, ERROR_NOT_SUPPORTED},
        };
        for (const auto& c : cases) {
            platform::SetLastError(0);
            EXPECT_EQ(open(c.path.c_str()), platform::kInvalidFile) << c.path;
            EXPECT_EQ(platform::GetLastError(), c.code) << c.path;
        }
        platform::UniqueFile file(open(P("file").c_str()));
        EXPECT_TRUE(file.Valid());
    }
    ::CloseHandle(server);
}

TEST_F(WinFileTest, OutputsRefuseLinksAndWhatIsNotAFile) {
    vtkm_test::WriteFile(dir_ / "file", "keep");
    stdfs::create_directory(dir_ / "dir");
    bool refused = false;
    for (const std::string& path : {P("dir"), std::string("NUL")}) {
        EXPECT_EQ(platform::OpenForOutput(path.c_str(), 0600, &refused), platform::kInvalidFile) << path;
        EXPECT_TRUE(refused) << path;
    }
    // A missing parent is a failure, not a refusal.
    EXPECT_EQ(platform::OpenForOutput(P("none\\x").c_str(), 0600, &refused), platform::kInvalidFile);
    EXPECT_FALSE(refused);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorPathNotFound);
    platform::UniqueFile file(platform::OpenForOutput(P("file").c_str(), 0600, &refused));
    ASSERT_TRUE(file.Valid());
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "file"), "keep");
}

// A dangling link is refused as itself: the file it leads to is neither
// created nor opened. Only where the system makes real links (Wine 8 makes
// none, and follows the host's own links like a file system would).
TEST_F(WinFileTest, OutputsRefuseALinkAsItself) {
    const std::wstring link = vtkm_test::Wide(dir_ / "link");
    const std::wstring target = vtkm_test::Wide(dir_ / "target");
    ::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW(link.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this system made no symbolic link";
    ::FindClose(find);
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) GTEST_SKIP() << "no reparse point was made";
    bool refused = false;
    EXPECT_EQ(platform::OpenForOutput(P("link").c_str(), 0600, &refused), platform::kInvalidFile);
    EXPECT_TRUE(refused);
    EXPECT_FALSE(stdfs::exists(dir_ / "target"));
}

// What another process does to a file while this one looks on. The child is
// this program again, running WinFileChild.DISABLED_Act with its orders in
// the environment: it opens the file for update, takes the lock named, tells
// the parent through an event and waits for the parent's word (or death).
// Ordered to "save", it replaces the file again and again instead, with
// contents of one repeated letter, until told to stop (or killed).
class Child {
public:
    Child(const std::string& path, const char* lock) {
        const std::wstring tag = std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++count_);
        ready_ = ::CreateEventW(nullptr, TRUE, FALSE, (L"vtkm-ready-" + tag).c_str());
        release_ = ::CreateEventW(nullptr, TRUE, FALSE, (L"vtkm-release-" + tag).c_str());
        const std::string orders = std::string(lock) + "|" + std::string(tag.begin(), tag.end()) + "|" + path;
        ::SetEnvironmentVariableA("VTKM_WINFILE_CHILD", orders.c_str());
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring command = L"\"" + std::wstring(self) +
                               L"\" --gtest_also_run_disabled_tests --gtest_filter=WinFileChild.DISABLED_Act";
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        started_ = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                    &process_) != FALSE;
        ::SetEnvironmentVariableA("VTKM_WINFILE_CHILD", nullptr);
    }
    ~Child() {
        Release();
        if (started_) {
            ::WaitForSingleObject(process_.hProcess, 20000);
            ::CloseHandle(process_.hProcess);
            ::CloseHandle(process_.hThread);
        }
        ::CloseHandle(ready_);
        ::CloseHandle(release_);
    }
    // True once the child holds its open file and lock.
    bool Ready() {
        HANDLE both[] = {ready_, process_.hProcess};
        return started_ && ::WaitForMultipleObjects(2, both, FALSE, 20000) == WAIT_OBJECT_0;
    }
    void Release() { ::SetEvent(release_); }
    void Kill() { ::TerminateProcess(process_.hProcess, 9); }
    DWORD ExitCode() {
        ::WaitForSingleObject(process_.hProcess, 20000);
        DWORD code = 99;
        ::GetExitCodeProcess(process_.hProcess, &code);
        return code;
    }

private:
    static inline int count_ = 0;
    bool started_ = false;
    HANDLE ready_ = nullptr;
    HANDLE release_ = nullptr;
    PROCESS_INFORMATION process_ = {};
};

// The size of what a saving child writes.
constexpr std::size_t kSaved = 1 << 16;

TEST(WinFileChild, DISABLED_Act) {
    const char* orders = std::getenv("VTKM_WINFILE_CHILD");
    if (!orders) GTEST_SKIP() << "run by WinFileTest only";
    const std::string text = orders;
    const std::size_t first = text.find('|');
    const std::size_t second = text.find('|', first + 1);
    const std::string lock = text.substr(0, first);
    const std::string tag = text.substr(first + 1, second - first - 1);
    const std::string path = text.substr(second + 1);
    HANDLE ready = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, ("vtkm-ready-" + tag).c_str());
    HANDLE release = ::OpenEventA(SYNCHRONIZE, FALSE, ("vtkm-release-" + tag).c_str());
    ASSERT_TRUE(ready && release);
    if (lock == "save") {
        for (int round = 0; ::WaitForSingleObject(release, 0) == WAIT_TIMEOUT; ++round) {
            const std::string data(kSaved, round % 2 ? 'b' : 'a');
            platform::ReplaceResult result;
            const std::string temporary = path + ".tmp." + std::to_string(round);
            ASSERT_TRUE(platform::ReplaceFileContents(path.c_str(), temporary.c_str(), data.data(), data.size(),
                                                      nullptr, /*replace=*/true, &result))
                << platform::GetLastError();
            ::SetEvent(ready);
        }
        ::ExitProcess(0);
    }
    platform::UniqueFile file(platform::OpenExistingForUpdate(path.c_str()));
    ASSERT_TRUE(file.Valid());
    if (lock != "none") {
        ASSERT_TRUE(platform::LockFile(file.Get(), lock == "exclusive" ? platform::LockType::Exclusive
                                                                      : platform::LockType::Shared,
                                       false));
    }
    ::SetEvent(ready);
    ::WaitForSingleObject(release, 20000);
    // Still the file it opened, whatever was renamed over its path.
    const std::string contents = ReadAll(file.Get());
    ::CloseHandle(ready);
    ::CloseHandle(release);
    ::ExitProcess(contents == "old store" ? 0 : 3);
}

TEST_F(WinFileTest, LocksConflictAcrossProcessesAndStayAdvisory) {
    vtkm_test::WriteFile(dir_ / "store", "old store");
    Child child(P("store"), "exclusive");
    ASSERT_TRUE(child.Ready());
    platform::UniqueFile mine(platform::OpenExistingForUpdate(P("store").c_str()));
    ASSERT_TRUE(mine.Valid());
    for (auto type : {platform::LockType::Shared, platform::LockType::Exclusive}) {
        EXPECT_FALSE(platform::LockFile(mine.Get(), type, /*wait=*/false));
        EXPECT_EQ(platform::GetLastError(), platform::kErrorLockViolation);
    }
    // The lock keeps out lockers only: the data stays readable, as a reader
    // that did not get the shared lock reads anyway.
    EXPECT_EQ(ReadAll(mine.Get()), "old store");

    // A save replaces the store that the other process holds open and
    // locked; the other process keeps reading the old file whole.
    platform::ReplaceResult result;
    const std::string data = "new store";
    ASSERT_TRUE(platform::ReplaceFileContents(P("store").c_str(), P(".store.tmp").c_str(), data.data(), data.size(),
                                              nullptr, /*replace=*/true, &result))
        << platform::GetLastError();
    EXPECT_TRUE(result.renamed);
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "store"), "new store");
    EXPECT_FALSE(stdfs::exists(dir_ / ".store.tmp"));
    platform::UniqueFile fresh(platform::OpenExistingForUpdate(P("store").c_str()));
    EXPECT_TRUE(platform::LockFile(fresh.Get(), platform::LockType::Exclusive, /*wait=*/false))
        << "the new file is another file, with no lock of the old one's";
    ASSERT_TRUE(platform::UnlockFile(fresh.Get()));

    child.Release();
    EXPECT_EQ(child.ExitCode(), 0u) << "the child read the old file whole";
    EXPECT_TRUE(platform::LockFile(mine.Get(), platform::LockType::Exclusive, /*wait=*/true));
}

TEST_F(WinFileTest, AKilledHoldersLockIsReleased) {
    vtkm_test::WriteFile(dir_ / "store", "old store");
    Child child(P("store"), "shared");
    ASSERT_TRUE(child.Ready());
    platform::UniqueFile mine(platform::OpenExistingForUpdate(P("store").c_str()));
    EXPECT_TRUE(platform::LockFile(mine.Get(), platform::LockType::Shared, /*wait=*/false)) << "shared with shared";
    EXPECT_FALSE(platform::LockFile(mine.Get(), platform::LockType::Exclusive, /*wait=*/false));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorLockViolation);
    child.Kill();
    EXPECT_EQ(child.ExitCode(), 9u);
    EXPECT_TRUE(platform::LockFile(mine.Get(), platform::LockType::Exclusive, /*wait=*/true));
}

// Whether this system renames over a file that others hold open in one step
// (POSIX semantics, Windows 10 and later on NTFS). Without, a target held
// open is moved away first (ReplaceFileW), and its name is free for a moment.
bool RenamesOverOpenFiles(const vtkm_test::TempDir& dir) {
    vtkm_test::WriteFile(dir / "probe-from", "x");
    vtkm_test::WriteFile(dir / "probe-to", "y");
    HANDLE held = ::CreateFileW(vtkm_test::Wide(dir / "probe-to").c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    const bool renamed = platform::RenameReplace((dir / "probe-from").string().c_str(),
                                                 (dir / "probe-to").string().c_str());
    const bool replacedAway = renamed && !stdfs::exists(dir / "probe-from");
    ::CloseHandle(held);
    // ReplaceFileW (the fallback) also succeeds; only a one-step rename keeps
    // the held file's name taken throughout, which is what is asked here.
    HANDLE probe = ::CreateFileW(vtkm_test::Wide(dir / "probe-to").c_str(), DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    const std::wstring target = vtkm_test::Wide(dir / "probe-again");
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = 0x1 | 0x2;  // replace if exists, POSIX semantics
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    const bool posix = ::SetFileInformationByHandle(probe, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size()));
    ::CloseHandle(probe);
    return replacedAway && posix;
}

// Readers that hold the file open (which is what makes a replace on
// Windows hard) see a whole old or a whole new file, never a part, while
// another process saves over and over, and after it was killed mid-save.
// Where the system cannot rename over an open file in one step (Wine 8,
// Windows before 10), the path is free for a moment during a replace, and a
// reader may find no file there; a torn one never.
TEST_F(WinFileTest, ReadersNeverSeeATornFileWhileASaverRunsOrDies) {
    const bool oneStep = RenamesOverOpenFiles(dir_);
    vtkm_test::WriteFile(dir_ / "store", std::string(kSaved, 'a'));
    Child saver(P("store"), "save");
    ASSERT_TRUE(saver.Ready());
    int missing = 0;
    for (int read = 0; read < 300; ++read) {
        platform::UniqueFile reader(platform::OpenForReading(P("store").c_str()));
        if (!reader.Valid() && !oneStep && platform::GetLastError() == platform::kErrorFileNotFound) {
            ++missing;
            continue;
        }
        ASSERT_TRUE(reader.Valid()) << "read " << read << ": " << platform::GetLastError();
        std::string text(kSaved + 1, '\0');
        std::size_t done = 0;
        ASSERT_TRUE(platform::ReadFully(reader.Get(), text.data(), text.size(), &done));
        text.resize(done);
        ASSERT_EQ(text.size(), kSaved) << "read " << read;
        ASSERT_TRUE(text == std::string(kSaved, 'a') || text == std::string(kSaved, 'b')) << "read " << read;
    }
    if (missing) std::printf("note: %d of 300 reads found no file during a replace\n", missing);
    saver.Kill();
    EXPECT_EQ(saver.ExitCode(), 9u);
    // Killed in the middle of a replace, the saver may have left the old file
    // aside: an open through the platform brings it back (a plain open of the
    // path would find nothing).
    platform::UniqueFile after(platform::OpenForReading(P("store").c_str()));
    ASSERT_TRUE(after.Valid()) << platform::GetLastError();
    std::string last(kSaved + 1, '\0');
    std::size_t done = 0;
    ASSERT_TRUE(platform::ReadFully(after.Get(), last.data(), last.size(), &done));
    last.resize(done);
    EXPECT_TRUE(last == std::string(kSaved, 'a') || last == std::string(kSaved, 'b'))
        << last.size() << " bytes from '" << last.substr(0, 1) << "'";
}

// A replace that moved the old file aside and died before the new one was
// in: the next open brings the old file back, and never over a file that
// came meanwhile.
TEST_F(WinFileTest, AnOpenBringsBackAFileThatADeadReplaceLeftAside) {
    vtkm_test::WriteFile(dir_ / ".store.replaced.1-1", "old store");
    platform::UniqueFile reader(platform::OpenForReading(P("store").c_str()));
    ASSERT_TRUE(reader.Valid()) << platform::GetLastError();
    EXPECT_EQ(ReadAll(reader.Get()), "old store");
    EXPECT_FALSE(stdfs::exists(dir_ / ".store.replaced.1-1"));

    vtkm_test::WriteFile(dir_ / ".other.replaced.1-2", "old");
    vtkm_test::WriteFile(dir_ / "other", "new");
    platform::UniqueFile other(platform::OpenExistingForUpdate(P("other").c_str()));
    EXPECT_EQ(ReadAll(other.Get()), "new");
    EXPECT_TRUE(stdfs::exists(dir_ / ".other.replaced.1-2")) << "a file at the path is never replaced";

    EXPECT_EQ(platform::OpenForReading(P("missing").c_str()), platform::kInvalidFile);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

TEST_F(WinFileTest, LocksBelongToTheHandleAndRelockingConverts) {
    vtkm_test::WriteFile(dir_ / "f", "x");
    platform::UniqueFile a(platform::OpenExistingForUpdate(P("f").c_str()));
    platform::UniqueFile b(platform::OpenExistingForUpdate(P("f").c_str()));
    ASSERT_TRUE(platform::LockFile(a.Get(), platform::LockType::Exclusive, false));
    EXPECT_TRUE(platform::LockFile(a.Get(), platform::LockType::Exclusive, false));
    EXPECT_TRUE(platform::LockFile(a.Get(), platform::LockType::Shared, false));
    EXPECT_TRUE(platform::LockFile(b.Get(), platform::LockType::Shared, false)) << "a holds a shared lock only";
    EXPECT_FALSE(platform::LockFile(a.Get(), platform::LockType::Exclusive, false));
    ASSERT_TRUE(platform::UnlockFile(b.Get()));
    ASSERT_TRUE(platform::LockFile(a.Get(), platform::LockType::Shared, false));
    ASSERT_TRUE(platform::LockFile(a.Get(), platform::LockType::Shared, false));
    ASSERT_TRUE(platform::UnlockFile(a.Get()));
    EXPECT_TRUE(platform::LockFile(b.Get(), platform::LockType::Exclusive, false))
        << "one unlock releases a lock taken twice";
    {
        // Another handle of the same file closes: b's lock stays.
        platform::UniqueFile c(platform::OpenForReading(P("f").c_str()));
    }
    EXPECT_FALSE(platform::LockFile(a.Get(), platform::LockType::Shared, false));
    EXPECT_TRUE(platform::UnlockFile(a.Get())) << "unlocking what is not locked";
}

TEST_F(WinFileTest, ReplacingAndRemovingFilesThatAreOpen) {
    vtkm_test::WriteFile(dir_ / "f", "old");
    platform::UniqueFile reader(platform::OpenForReading(P("f").c_str()));
    ASSERT_TRUE(reader.Valid());
    platform::FileIdentity before;
    ASSERT_TRUE(platform::GetFileIdentity(reader.Get(), &before));

    vtkm_test::WriteFile(dir_ / "g", "newer");
    ASSERT_TRUE(platform::RenameReplace(P("g").c_str(), P("f").c_str())) << platform::GetLastError();
    EXPECT_EQ(ReadAll(reader.Get()), "old");
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), "newer");
    platform::FileIdentity after;
    ASSERT_TRUE(platform::GetPathIdentity(P("f").c_str(), &after));
    EXPECT_FALSE(after.SameFileAs(before));

    // Publishing without replacing refuses a taken path, and leaves both.
    vtkm_test::WriteFile(dir_ / "h", "h");
    EXPECT_FALSE(platform::RenameNoReplace(P("h").c_str(), P("f").c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileExists);
    platform::ReplaceResult result;
    EXPECT_FALSE(platform::ReplaceFileContents(P("f").c_str(), P(".f.tmp").c_str(), "x", 1, nullptr,
                                               /*replace=*/false, &result));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileExists);
    EXPECT_FALSE(result.renamed);
    EXPECT_FALSE(stdfs::exists(dir_ / ".f.tmp"));
    EXPECT_EQ(vtkm_test::ReadFile(dir_ / "f"), "newer");

    // Removing a file that is open frees its name at once.
    platform::UniqueFile holder(platform::OpenForReading(P("f").c_str()));
    ASSERT_TRUE(platform::RemovePath(P("f").c_str())) << platform::GetLastError();
    EXPECT_FALSE(stdfs::exists(dir_ / "f"));
    platform::UniqueFile again(platform::CreateExclusive(P("f").c_str(), 0600));
    EXPECT_TRUE(again.Valid()) << platform::GetLastError();
    EXPECT_EQ(ReadAll(holder.Get()), "newer");
    holder.Reset();
    reader.Reset();
    again.Reset();
    std::vector<std::string> names;
    ASSERT_TRUE(platform::ListDirectory(dir_.Path().string().c_str(), "*", &names));
    EXPECT_EQ(names, (std::vector<std::string>{"f", "h"})) << "nothing is left behind once closed";

    EXPECT_FALSE(platform::RemovePath(P("missing").c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    stdfs::create_directory(dir_ / "dir");
    EXPECT_FALSE(platform::RemovePath(P("dir").c_str()));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied);
    EXPECT_TRUE(stdfs::is_directory(dir_ / "dir"));
}

// Whether the access control list of `path` lets Everyone in. (Wine keeps
// lists as Unix modes, so only what a mode can say is asked.)
struct AccessList {
    bool everyone = false;
};
AccessList AccessOf(const stdfs::path& path) {
    AccessList result;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_EQ(::GetNamedSecurityInfoW(vtkm_test::Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (::GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
            result.everyone = result.everyone || ::IsWellKnownSid(sid, WinWorldSid);
        }
    }
    ::LocalFree(descriptor);
    return result;
}

TEST_F(WinFileTest, PrivateFilesAndReplacementsKeepTheirAccess) {
    platform::UniqueFile secret(platform::CreateExclusive(P("secret").c_str(), 0600));
    ASSERT_TRUE(secret.Valid());
    EXPECT_FALSE(AccessOf(dir_ / "secret").everyone) << "0600: private";
    bool refused = false;
    platform::UniqueFile output(platform::OpenForOutput(P("output").c_str(), 0600, &refused));
    ASSERT_TRUE(output.Valid());
    EXPECT_FALSE(AccessOf(dir_ / "output").everyone) << "0600: private";

    // A store that an administrator opened to everyone stays open to
    // everyone across a save; a new store is private.
    vtkm_test::WriteFile(dir_ / "store", "old");
    PSECURITY_DESCRIPTOR open = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &open,
                                                                       nullptr));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(open, &present, &dacl, &defaulted);
    std::wstring store = vtkm_test::Wide(dir_ / "store");
    ASSERT_EQ(::SetNamedSecurityInfoW(store.data(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::LocalFree(open);
    ASSERT_TRUE(AccessOf(dir_ / "store").everyone);
    platform::FileAccess access;
    platform::ReplaceResult result;
    ASSERT_TRUE(platform::ReplaceFileContents(P("store").c_str(), P(".store.tmp").c_str(), "new", 3, &access,
                                              /*replace=*/true, &result));
    EXPECT_TRUE(AccessOf(dir_ / "store").everyone);
    ASSERT_TRUE(platform::ReplaceFileContents(P("fresh").c_str(), P(".fresh.tmp").c_str(), "new", 3, nullptr,
                                              /*replace=*/false, &result));
    EXPECT_FALSE(AccessOf(dir_ / "fresh").everyone);
}

TEST(WinError, CodesAndTextsAreTheSystems) {
    for (DWORD code : {2u, 5u, 32u, 33u, 80u, 87u, 112u}) {
        wchar_t* text = nullptr;
        ASSERT_NE(::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr),
                  0u);
        std::wstring expected = text;
        ::LocalFree(text);
        while (!expected.empty() && (expected.back() == L'\n' || expected.back() == L'\r' || expected.back() == L' ')) {
            expected.pop_back();
        }
        const std::string described = platform::DescribeError(code);
        EXPECT_EQ(described, std::string(expected.begin(), expected.end())) << code;
    }
    // A fault injected with an errno that has no Windows code keeps its text.
    EXPECT_FALSE(platform::DescribeError(platform::ErrorFromErrno(ENOLCK)).empty());
    EXPECT_EQ(platform::DescribeError(platform::ErrorFromErrno(ENOLCK)), std::strerror(ENOLCK));
    EXPECT_EQ(platform::DescribeError(0x7FFFFFF), "Unknown error 134217727");
}

}  // namespace
