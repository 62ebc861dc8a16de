// The lock child of FileSystemTestSupport.h on Windows: this test runner
// started again (tests/ChildProcess.h) to run LockChild with the arguments
// kind ("S" shared, "X" exclusive), mode and path. Mode "H" holds the lock:
// the child reports 'L' (or 'N', or 'E' when the file does not open) and
// unlocks once the parent writes to it or goes. Mode "T" makes one attempt and
// exits 1 (obtained), 0 (refused) or 2.

#include <string>

#include "ChildProcess.h"
#include "FileSystem/File.h"
#include "FileSystemTestSupport.h"

namespace fs_test {
namespace {

VTKM_CHILD_BODY(LockChild) {
    const bool shared = args.at(0) == L"S";
    const bool tryOnly = args.at(1) == L"T";
    VFileSystem::ReadableFilePtr reader;
    VFileSystem::WriteableFilePtr writer;
    char status = 'E';
    try {
        if (shared) {
            reader = VFileSystem::CreateReadableFile(args.at(2).c_str());
            status = reader->Lock(tryOnly) ? 'L' : 'N';
        } else {
            writer = VFileSystem::CreateWriteableFile(args.at(2).c_str(), VFileSystem::KeepOnDestroy);
            status = writer->Lock(tryOnly) ? 'L' : 'N';
        }
    } catch (...) {
        status = 'E';
    }
    if (tryOnly) return status == 'L' ? 1 : status == 'N' ? 0 : 2;
    if (!vtkm_test::WriteAll(out, &status, 1) || status != 'L') return 2;
    char command;
    vtkm_test::ReadAll(in, &command, 1);  // returns when the parent writes or goes
    if (reader) reader->Unlock();
    if (writer) writer->Unlock();
    return 0;
}

std::vector<std::wstring> LockChildArgs(const std::filesystem::path& path, LockHolder::Kind kind, const wchar_t* mode) {
    return {kind == LockHolder::Shared ? L"S" : L"X", mode, path.wstring()};
}

}  // namespace

LockHolder::LockHolder(const std::filesystem::path& path, Kind kind)
    : child_(std::make_unique<vtkm_test::ChildProcess>("LockChild", LockChildArgs(path, kind, L"H"))) {
    char status = 0;
    if (!vtkm_test::ReadAll(child_->From(), &status, 1) || status != 'L') {
        Release();
        throw std::runtime_error("the child could not take its lock");
    }
}

void LockHolder::Release() {
    if (!child_) return;
    child_->CloseTo();
    child_->Wait();
    child_.reset();
}

int TryLockInChild(const std::filesystem::path& path, LockHolder::Kind kind) {
    try {
        vtkm_test::ChildProcess child("LockChild", LockChildArgs(path, kind, L"T"));
        const int code = child.Wait();
        return code == 1 ? 1 : code == 0 ? 0 : -1;
    } catch (const std::runtime_error&) {
        return -1;
    }
}

}  // namespace fs_test
