// A small host of the library: creates a key manager on files in a working
// directory and shows what it can do so far. Reaches the library only through
// its exported interface.

#include <cstdio>
#include <string>

#include "KeyManagement/KeyManager.h"
#include "services/VBase.h"

namespace {

std::string Narrow(const std::wstring& text) { return VBase::WideCharToUTF8(text.c_str()).str(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: keymgmt_demo WORK_DIRECTORY\n");
        return 2;
    }
    const std::wstring dir = VBase::UTF8ToWideChar(argv[1]).str();
    const std::wstring storePath = dir + L"/keys.store";
    const std::wstring keyPath = dir + L"/master.key";

    KeyManager::KeyManager* km = nullptr;
    const HRESULT hr = KeyManager::CreateKeyManager(&km, storePath.c_str(), keyPath.c_str());
    if (FAILED(hr)) {
        std::fprintf(stderr, "keymgmt_demo: CreateKeyManager failed (0x%08X)\n", static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("Created a key manager for the store %s and the key file %s\n", Narrow(storePath).c_str(),
                Narrow(keyPath).c_str());
    std::printf("Highest legacy scheme version read: %u\n",
                static_cast<unsigned>(KeyManager::GetHighestVersionRIPEMD160()));

    std::uint32_t reason = 0;
    std::printf("Encryption disabled: %s\n", km->IsEncryptionDisabled(&reason) ? "yes" : "no");

    GUID id;
    VBase::CreateGUID(id);
    std::printf("A fresh key id: %s\n", Narrow(VBase::Guid2String(id).str()).c_str());

    const std::int32_t refs = km->AddRef();
    std::printf("References after AddRef: %d\n", static_cast<int>(refs));
    km->Release();
    km->Release();
    std::printf("Released; the key manager is gone.\n");
    return 0;
}
