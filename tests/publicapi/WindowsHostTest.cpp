// A Windows host of VTKeyMgmt_64.dll that includes <windows.h> before the
// library's headers, as Windows programs do: its macros (EncryptFile,
// DecryptFile, DeleteFile, GetTempPath ...) and its HRESULT, GUID, S_OK and
// FAILED must leave the headers compiling, the exported functions linking
// and the virtual operations landing in their slots. It makes a key file and
// a store, creates a key, and encrypts a string, a file (the whole-file form)
// and a block stream (the stream form) and reads them back, through the
// import library like any host.
//
//   vtkm_windows_host_test [FOLDER]
//
// Without FOLDER it works in a new folder in the temporary directory and
// removes it. With FOLDER (an existing folder that holds none of the files
// below) it leaves there what it made, for another build to read
// (tests/windows/interop.sh):
//
//   host.key, host.store          the key file and the store, with one key
//   host.id                       that key's id text
//   host.hex, host.text           a hex text and its plaintext (UTF-8)
//   host.plain, host.whole        a file and its whole-file form
//   host.stream.plain, host.stream  a block stream's bytes and its stream form
//
// Prints one line per failed check and exits non-zero when any failed.

#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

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
#include "services/VSerialization.h"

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
bool WriteWholeFile(const std::wstring& path, const std::string& bytes, SECURITY_ATTRIBUTES* security = nullptr,
                    DWORD disposition = CREATE_ALWAYS) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, security, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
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

// A key file as a careful host keeps it: a new file open to its owner only.
bool WriteOwnerOnlyFile(const std::wstring& path, const std::string& bytes) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    alignas(TOKEN_USER) unsigned char user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    DWORD size = 0;
    wchar_t* sid = nullptr;
    const bool known = GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
                       ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid);
    CloseHandle(token);
    if (!known) return false;
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &attributes.lpSecurityDescriptor, nullptr)) {
        return false;
    }
    const bool written = WriteWholeFile(path, bytes, &attributes, CREATE_NEW);
    LocalFree(attributes.lpSecurityDescriptor);
    return written;
}

std::string Utf8(const std::wstring& text) { return VBase::WideCharToUTF8(text.c_str()).str(); }

std::string BytesOf(const VDataType::Binary& b) {
    return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
}

// Bytes that differ at every offset and are no multiple of a chunk: a
// misplaced or dropped chunk cannot read back the same.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

using BinaryPtr = std::unique_ptr<VDataType::Binary>;

// The stream form of a block stream with a string, a number and more raw
// bytes than one chunk block holds; read back here through DecryptStream and
// DecryptFile. Leaves host.stream.plain and host.stream.
void StreamForm(KeyManager::EncryptorWrapper& encryptor, const std::wstring& dir) {
    VSerialization::WriteBlockStream* plain = VSerialization::CreateSafeWriteBlockStream(nullptr, 1);
    CHECK(plain != nullptr);
    if (!plain) return;
    const std::string payload = Pattern(1500000, 7);
    plain->WriteString("a block stream of a Windows host");
    plain->WriteUInt32(20240229);
    plain->WriteBytes(payload.data(), static_cast<std::uint32_t>(payload.size()));
    const BinaryPtr plainBytes(plain->GetContents());
    VSerialization::WriteBlockStream* sealed = nullptr;
    CHECK(encryptor.EncryptStream(plain, &sealed, nullptr) == S_OK);
    plain->Release();
    const BinaryPtr sealedBytes(sealed ? sealed->GetContents() : nullptr);
    if (sealed) sealed->Release();
    CHECK(plainBytes && sealedBytes && KeyManager::IsAESEncrypted(sealedBytes.get()));
    if (!plainBytes || !sealedBytes) return;
    CHECK(WriteWholeFile(dir + L"\\host.stream.plain", BytesOf(*plainBytes)));
    CHECK(WriteWholeFile(dir + L"\\host.stream", BytesOf(*sealedBytes)));

    VSerialization::ReadBlockStream* input =
        VSerialization::ConvertBinary2ReadBlockStream(VDataType::CreateBinary(sealedBytes->GetData(), sealedBytes->GetSize(), nullptr), nullptr);
    VSerialization::ReadBlockStream* opened = nullptr;
    CHECK(encryptor.DecryptStream(input, &opened, nullptr) == S_OK);
    input->Release();
    if (opened) {
        CHECK(opened->ReadString().str() == "a block stream of a Windows host");
        CHECK(opened->ReadUInt32() == 20240229u);
        opened->Release();
    }
    // DecryptFile writes a stream form's plaintext block stream as it is.
    CHECK(encryptor.DecryptFile((dir + L"\\host.stream").c_str(), (dir + L"\\stream.out").c_str(), nullptr) == S_OK);
    CHECK(ReadWholeFile(dir + L"\\stream.out") == BytesOf(*plainBytes));
    DeleteFileW((dir + L"\\stream.out").c_str());
}

void Run(const std::wstring& dir) {
    const std::wstring keyFile = dir + L"\\host.key";
    const std::wstring store = dir + L"\\host.store";
    CHECK(WriteOwnerOnlyFile(keyFile, "the master key file of a Windows host, 64 bytes long or so......"));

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
                     Utf8(info.path).c_str());
        return;
    }
    bool exists = false;
    CHECK(km->HasKey(id, &exists) == S_OK && exists);
    CHECK(VFileSystem::Exists(store.c_str()));
    CHECK(WriteWholeFile(dir + L"\\host.id", Utf8(identifier.idText)));

    std::unique_ptr<KeyManager::EncryptorWrapper> encryptor(KeyManager::CreateEncryptorDecryptorW(id, km, nullptr));
    CHECK(encryptor != nullptr);
    if (!encryptor) return;

    // A character above U+FFFF is a surrogate pair here.
    const std::wstring secret = L"a secret \u00e9 \U0001F511 \u65e5";
    const VBase::ReturnWString text = encryptor->EncryptString(secret.c_str(), 0);
    CHECK(encryptor->DecryptString(text.c_str()).str() == secret);
    CHECK(WriteWholeFile(dir + L"\\host.hex", Utf8(text.str())));
    CHECK(WriteWholeFile(dir + L"\\host.text", Utf8(secret)));

    // EncryptFile and DecryptFile are macros of <windows.h> here (…W): the
    // calls reach the same virtual slots.
    const std::wstring plain = dir + L"\\host.plain";
    const std::string contents = Pattern(200000, 3);
    CHECK(WriteWholeFile(plain, contents));
    CHECK(encryptor->EncryptFile(plain.c_str(), (dir + L"\\host.whole").c_str()) == S_OK);
    CHECK(ReadWholeFile(dir + L"\\host.whole") != contents);
    CHECK(encryptor->DecryptFile((dir + L"\\host.whole").c_str(), (dir + L"\\whole.out").c_str(), nullptr) == S_OK);
    CHECK(ReadWholeFile(dir + L"\\whole.out") == contents);
    DeleteFileW((dir + L"\\whole.out").c_str());

    StreamForm(*encryptor, dir);

    // A missing input is the file layer's message, thrown across the DLL
    // boundary and caught here by its type.
    bool thrown = false;
    try {
        encryptor->EncryptFile((dir + L"\\missing").c_str(), (dir + L"\\x.enc").c_str());
    } catch (const VBase::Message& e) {
        thrown = e.ToString().find(L"missing") != std::wstring::npos;
    }
    CHECK(thrown);
}

const wchar_t* const kLeftFiles[] = {L"host.key",   L"host.store", L"host.id",           L"host.hex",   L"host.text",
                                     L"host.plain", L"host.whole", L"host.stream.plain", L"host.stream"};

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc > 2) {
        std::fprintf(stderr, "usage: vtkm_windows_host_test [FOLDER]\n");
        return 2;
    }
    const bool keep = argc == 2;
    std::wstring dir;
    if (keep) {
        dir = argv[1];
    } else {
        wchar_t temp[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
        if (length == 0) return 2;
        dir = std::wstring(temp, length) + L"vtkm-windows-host-" + std::to_wstring(GetCurrentProcessId());
        if (!CreateDirectoryW(dir.c_str(), nullptr)) return 2;
    }
    LocalFree(argv);
    try {
        Run(dir);
    } catch (const VBase::Message& e) {
        std::fprintf(stderr, "unexpected message: %s\n", Utf8(e.ToString()).c_str());
        ++failures;
    }
    if (!keep) {
        for (const wchar_t* name : kLeftFiles) DeleteFileW((dir + L"\\" + name).c_str());
        RemoveDirectoryW(dir.c_str());
    }
    if (failures == 0) std::printf("windows host: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
