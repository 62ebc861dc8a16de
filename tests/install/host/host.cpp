// A host of libVTKeyMgmt: opens a key store that `keymgmt init` made, adds a
// key, and encrypts a string and a file with it. Built against the installed
// package (tests/install/run.sh); the README shows the same program.
//
//   host DIRECTORY    (DIRECTORY holds keys.store and master.key)

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "KeyManagement/EncryptorWrapper.h"
#include "KeyManagement/KeyManager.h"
// Every other public header must compile on its own as installed.
#include "FileSystem/File.h"
#include "FileSystem/FileSystemUtils.h"
#include "FileSystem/Path.h"
#include "services/VRegistry.h"
#include "services/VSynch.h"

namespace {

std::wstring Wide(const std::string& text) { return VBase::UTF8ToWideChar(text.c_str()).str(); }

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "host: %s (0x%08X)\n", what, static_cast<unsigned>(hr));
    return 1;
}

// The host's work; the few failures the library throws (the headers list
// them per operation) are caught by main.
int Run(const std::string& dir) {
    const std::wstring store = Wide(dir + "/keys.store");
    const std::wstring keyFile = Wide(dir + "/master.key");

    // A key manager on the two files; Initialize(true) requires the store.
    KeyManager::KeyManager* km = nullptr;
    HRESULT hr = KeyManager::CreateKeyManager(&km, store.c_str(), keyFile.c_str());
    if (FAILED(hr)) return Fail("CreateKeyManager", hr);
    std::unique_ptr<KeyManager::KeyManager, void (*)(KeyManager::KeyManager*)> owner(
        km, [](KeyManager::KeyManager* k) { k->Release(); });
    hr = km->Initialize(true);
    if (FAILED(hr)) return Fail("Initialize", hr);

    // A new key under a fresh GUID; the store is saved at once.
    GUID id;
    VBase::CreateGUID(id);
    const KeyManager::KeyIdentifier identifier{VBase::Guid2String(id).str(), KeyManager::KEY_ID_KIND_GUID_TEXT};
    std::uint32_t status = 0;
    std::wstring created;
    hr = km->CreateKey(KeyManager::KEY_TYPE_AES_256, &identifier, &status, &created);
    if (FAILED(hr)) return Fail("CreateKey", hr);
    if (status != KeyManager::KEY_STATUS_PRESENT || created != identifier.idText) {
        return Fail("CreateKey reported another key", E_FAIL);
    }

    // The encryptor holds its own reference on the key manager; null when the
    // key manager does not hold the key.
    std::unique_ptr<KeyManager::EncryptorWrapper> encryptor(KeyManager::CreateEncryptorDecryptorW(id, km, nullptr));
    owner.reset();
    if (!encryptor) return Fail("CreateEncryptorDecryptorW", E_FAIL);

    const VBase::ReturnWString text = encryptor->EncryptString(L"a secret", 0);
    const VBase::ReturnWString back = encryptor->DecryptString(text.c_str());
    if (back.str() != L"a secret") return Fail("DecryptString gave another text", E_FAIL);

    const std::string plain = dir + "/plain.txt";
    std::ofstream(plain) << "the contents of a file\n";
    hr = encryptor->EncryptFile(Wide(plain).c_str(), Wide(plain + ".enc").c_str());
    if (hr != S_OK) return Fail("EncryptFile", hr);
    hr = encryptor->DecryptFile(Wide(plain + ".enc").c_str(), Wide(plain + ".out").c_str(), nullptr);
    if (hr != S_OK) return Fail("DecryptFile", hr);
    if (Contents(plain + ".out") != Contents(plain)) return Fail("DecryptFile gave other bytes", E_FAIL);

    std::printf("host: key %s encrypts and decrypts\n", VBase::WideCharToUTF8(created.c_str()).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc > 1 ? argv[1] : ".");
    } catch (const VBase::Message& e) {
        std::fprintf(stderr, "host: %s\n", VBase::WideCharToUTF8(e.ToString().c_str()).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "host: %s\n", e.what());
    }
    return 1;
}
