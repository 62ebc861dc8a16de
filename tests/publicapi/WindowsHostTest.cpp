// A Windows host of VTKeyMgmt_64.dll that includes <windows.h> before the
// library's headers, as Windows programs do: its macros (EncryptFile,
// DecryptFile, DeleteFile, GetTempPath ...) and its HRESULT, GUID, S_OK and
// FAILED must leave the headers compiling, the exported functions linking
// and the virtual operations landing in their slots. It makes a key file and
// a store, creates a key, and encrypts a string and a file and reads them
// back, through the import library like any host.
//
//   vtkm_windows_host_test      (works in a new folder in the temporary directory)
//
// Prints one line per failed check and exits non-zero when any failed.

#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

#include "FileSystem/File.h"
#include "FileSystem/FileSystemUtils.h"
#include "FileSystem/Path.h"
#include "KeyManagement/EncryptorWrapper.h"
#include "KeyManagement/KeyManager.h"
#include "services/VBase.h"
#include "services/VDataType.h"

static_assert(std::is_same_v<HRESULT, LONG>, "HRESULT is the platform's own");
static_assert(std::is_same_v<GUID, ::_GUID>, "GUID is the platform's own");
static_assert(sizeof(wchar_t) == 2, "wide text is UTF-16");

namespace {

int failures = 0;

#define CHECK(condition)                                                 \
    do {                                                                 \
        if (!(condition)) {                                              \
            std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                  \
        }                                                                \
    } while (false)

// Win32 on purpose (the names <windows.h> maps): they must not clash with the
// library's.
bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
    return ok && written == bytes.size();
}

std::string ReadWholeFile(const std::wstring& path) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    CloseHandle(h);
    return out;
}

void Run(const std::wstring& dir) {
    const std::wstring keyFile = dir + L"\\master.key";
    const std::wstring store = dir + L"\\keys.store";
    CHECK(WriteWholeFile(keyFile, "the master key file of a Windows host"));

    KeyManager::KeyManager* km = nullptr;
    CHECK(KeyManager::CreateKeyManager(&km, store.c_str(), keyFile.c_str()) == S_OK);
    if (!km) return;
    std::unique_ptr<KeyManager::KeyManager, void (*)(KeyManager::KeyManager*)> owner(
        km, [](KeyManager::KeyManager* k) { k->Release(); });
    CHECK(SUCCEEDED(km->Initialize(false)));
    // A new store is stamped by its host.
    CHECK(km->SetKeyStoreTimestamp(VDataType::DateTime::NowUtc()) == S_OK);

    GUID id;
    VBase::CreateGUID(id);
    const KeyManager::KeyIdentifier identifier{VBase::Guid2String(id).str(), KeyManager::KEY_ID_KIND_GUID_TEXT};
    std::uint32_t status = 0;
    std::wstring created;
    const HRESULT hr = km->CreateKey(KeyManager::KEY_TYPE_AES_256, &identifier, &status, &created);
    CHECK(hr == S_OK);
    if (FAILED(hr)) {
        KeyManager::FailureInfo info;
        km->GetLastFailure(&info);
        std::fprintf(stderr, "CreateKey: 0x%08lX, cause %d, system error %lu, '%s'\n", static_cast<unsigned long>(hr),
                     static_cast<int>(info.cause), static_cast<unsigned long>(info.systemError),
                     VBase::WideCharToUTF8(info.path.c_str()).c_str());
        return;
    }
    bool exists = false;
    CHECK(km->HasKey(id, &exists) == S_OK && exists);
    CHECK(VFileSystem::Exists(store.c_str()));

    std::unique_ptr<KeyManager::EncryptorWrapper> encryptor(KeyManager::CreateEncryptorDecryptorW(id, km, nullptr));
    CHECK(encryptor != nullptr);
    if (!encryptor) return;

    // A character above U+FFFF is a surrogate pair here.
    const std::wstring secret = L"a secret \u00e9 \U0001F511";
    const VBase::ReturnWString text = encryptor->EncryptString(secret.c_str(), 0);
    CHECK(encryptor->DecryptString(text.c_str()).str() == secret);

    // EncryptFile and DecryptFile are macros of <windows.h> here (…W): the
    // calls reach the same virtual slots.
    const std::wstring plain = dir + L"\\plain.txt";
    const std::string contents(100000, 'x');
    CHECK(WriteWholeFile(plain, contents));
    CHECK(encryptor->EncryptFile(plain.c_str(), (plain + L".enc").c_str()) == S_OK);
    CHECK(ReadWholeFile(plain + L".enc") != contents);
    CHECK(encryptor->DecryptFile((plain + L".enc").c_str(), (plain + L".out").c_str(), nullptr) == S_OK);
    CHECK(ReadWholeFile(plain + L".out") == contents);

    // A missing input is the file layer's message, thrown across the DLL
    // boundary and caught here by its type.
    bool thrown = false;
    try {
        encryptor->EncryptFile((dir + L"\\missing").c_str(), (dir + L"\\x.enc").c_str());
    } catch (const VBase::Message& e) {
        thrown = e.ToString().find(L"missing") != std::wstring::npos;
    }
    CHECK(thrown);

    for (const wchar_t* name : {L"\\plain.txt", L"\\plain.txt.enc", L"\\plain.txt.out", L"\\keys.store", L"\\master.key"}) {
        DeleteFileW((dir + name).c_str());
    }
}

}  // namespace

int main() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0) return 2;
    std::wstring dir = std::wstring(temp, length) + L"vtkm-windows-host-" + std::to_wstring(GetCurrentProcessId());
    if (!CreateDirectoryW(dir.c_str(), nullptr)) return 2;
    try {
        Run(dir);
    } catch (const VBase::Message& e) {
        std::fprintf(stderr, "unexpected message: %s\n", VBase::WideCharToUTF8(e.ToString().c_str()).c_str());
        ++failures;
    }
    RemoveDirectoryW(dir.c_str());
    if (failures == 0) std::printf("windows host: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
