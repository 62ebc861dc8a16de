// Configuration of a key manager: Initialize, the upgrade of an older key
// store, switching stores and changing the master key.

#include <memory>
#include <string>

#include "FileSystem/FileSystemUtils.h"
#include "KeyManagement/KeyManagerImpl.h"
#include "services/VRegistry.h"

namespace KeyManager {
namespace {

constexpr wchar_t kRegistryKey[] = L"SOFTWARE\\Veltrane\\Arvel Suite";
constexpr wchar_t kKeyStorePathValue[] = L"KeyStore Path";
constexpr wchar_t kKeyPathValue[] = L"Key Path";

// The ids that every upgraded store holds, in this order.
constexpr const wchar_t* kPredefinedKeyIds[] = {
    L"{85C11F56-D6C4-4273-B76D-1AD444F69E23}",
    L"{BDA40E28-AF1E-4EE3-BF7F-CB57BDCC815C}",
    L"{B105EB14-E44B-44FC-85CE-46DA9F6FD88A}",
};

struct KeyCloser {
    void operator()(VRegistry::Key* key) const noexcept { key->CloseAndRelease(); }
};

// Reads one path value of the configuration key into `path`. E_FAIL when the
// value is absent; a registry failure throws VRegistry::KeyException.
HRESULT ReadConfiguredPath(const wchar_t* valueName, std::wstring& path) {
    std::unique_ptr<VRegistry::Key, KeyCloser> key(
        VRegistry::OpenKeyFromRoot(VRegistry::HIVE_LOCAL_MACHINE, kRegistryKey, false));
    if (!key->ValueExists(valueName)) return E_FAIL;
    path = key->ReadStringValue(valueName).str();
    return S_OK;
}

}  // namespace

HRESULT KeyManagerImpl::Initialize(bool requireKeyStore) {
    try {
        if (keyStorePath.empty()) {
            const HRESULT hr = ReadConfiguredPath(kKeyStorePathValue, keyStorePath);
            if (FAILED(hr)) return hr;
        }
        if (requireKeyStore && !VFileSystem::IsFile(keyStorePath.c_str())) return E_FAIL;
        if (keyPath.empty()) {
            const HRESULT hr = ReadConfiguredPath(kKeyPathValue, keyPath);
            if (FAILED(hr)) return hr;
        }
    } catch (const VRegistry::KeyException&) {
        return E_FAIL;
    }

    HRESULT hr = DeriveMasterKey();
    if (FAILED(hr)) return hr;
    hr = LoadKeyStore();
    if (FAILED(hr)) return hr;
    initialized = true;
    if (keyStoreFormatCurrent) return hr;
    return UpgradeKeyStore();
}

HRESULT KeyManagerImpl::UpgradeKeyStore() {
    VDataType::DateTime modified(0.0);
    VFileSystem::GetLastModifiedTime(keyStorePath.c_str(), modified);
    HRESULT hr = static_cast<KeyManager*>(this)->SetKeyStoreTimestamp(modified);
    if (FAILED(hr)) return hr;

    for (const wchar_t* idText : kPredefinedKeyIds) {
        GUID id;
        VBase::String2Guid(id, idText);
        const KeyEntry* entry = keys.Find(id);
        if (entry && entry->keyBytes.Present()) continue;
        const KeyIdentifier identifier{VBase::Guid2String(id).str(), kIdKindGuidText};
        std::uint32_t status = 0;
        std::wstring echoed;
        hr = static_cast<KeyManager*>(this)->CreateKey(kKeyTypeAes256, &identifier, &status, &echoed);
        if (FAILED(hr)) return hr;
    }
    hr = SaveKeyStore();
    if (FAILED(hr)) return hr;
    keyStoreFormatCurrent = true;
    return S_OK;
}

HRESULT KeyManagerImpl::SwitchKeyStore(const wchar_t* newKeyStorePath, const wchar_t* newKeyPath) {
    if (!newKeyStorePath || !newKeyPath) return E_INVALIDARG;
    std::wstring oldKeyStorePath = keyStorePath;
    std::wstring oldKeyPath = keyPath;
    keyStorePath = newKeyStorePath;
    keyPath = newKeyPath;
    const HRESULT hr = static_cast<KeyManager*>(this)->Initialize(true);
    if (FAILED(hr)) {
        keyStorePath = std::move(oldKeyStorePath);
        keyPath = std::move(oldKeyPath);
        return hr;
    }
    return S_OK;
}

HRESULT KeyManagerImpl::ChangeMasterKey(const wchar_t* newKeyPath, const wchar_t* newKeyStorePath) {
    if (!newKeyPath) return E_INVALIDARG;
    // Without a loaded store the table in memory is empty or partial; saving
    // it would replace a full store with it.
    if (!initialized) return E_FAIL;
    keyPath = newKeyPath;
    if (newKeyStorePath) keyStorePath = newKeyStorePath;
    HRESULT hr = DeriveMasterKey();
    if (FAILED(hr)) return hr;
    hr = SaveKeyStore();
    return FAILED(hr) ? hr : S_OK;
}

}  // namespace KeyManager
