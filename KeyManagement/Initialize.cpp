// Configuration of a key manager: Initialize, the upgrade of an older key
// store, switching stores and changing the master key.

#include <memory>
#include <string>
#include <utility>

#include "FileSystem/FileSystemUtils.h"
#include "KeyManagement/KeyManagerImpl.h"
#include "platform/Error.h"
#include "services/VRegistry.h"
#include "services/encryption/Primitives.h"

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

using Cause = FailureInfo::Cause;

// A copy of what Initialize may change, given back when Initialize fails.
// The key bytes are copied (and wiped with the copy), so that a load works on
// the table in place: a reload keeps the ids that the store no longer holds,
// without bytes, and a store found missing leaves the table as it was.
class KeyManagerImpl::StateBackup {
public:
    explicit StateBackup(KeyManagerImpl& km)
        : km_(km),
          formatCurrent_(km.keyStoreFormatCurrent),
          initialized_(km.initialized),
          fingerprint_(km.fingerprint),
          keyFile_(km.keyFile) {
        for (const KeyEntry& entry : km.keys.Entries()) {
            KeyEntry* copy = keys_.FindOrInsert(entry.id).first;
            if (entry.keyBytes.Present()) copy->keyBytes = KeyBytes(entry.keyBytes.Data(), entry.keyBytes.Length());
        }
        if (km.keyStoreTimestamp) timestamp_ = std::make_unique<VDataType::DateTime>(*km.keyStoreTimestamp);
    }
    StateBackup(const StateBackup&) = delete;
    StateBackup& operator=(const StateBackup&) = delete;
    ~StateBackup() {
        if (committed_) return;
        if (masterKeyReplaced_) km_.masterKey = std::move(masterKey_);
        km_.keys = std::move(keys_);
        km_.keyStoreTimestamp = std::move(timestamp_);
        km_.keyStoreFormatCurrent = formatCurrent_;
        km_.initialized = initialized_;
        km_.fingerprint = std::move(fingerprint_);
        km_.keyFile = std::move(keyFile_);
    }
    void Commit() noexcept { committed_ = true; }
    // Puts `key`, derived from the key file `record`, in force; the one it
    // replaces is kept for a failure.
    void ReplaceMasterKey(std::unique_ptr<VSecret::Bytes> key, KeyFileRecord record) {
        masterKey_ = std::exchange(km_.masterKey, std::move(key));
        masterKeyReplaced_ = true;
        km_.keyFile = std::move(record);
    }

private:
    KeyManagerImpl& km_;
    std::unique_ptr<VSecret::Bytes> masterKey_;
    KeyTable keys_;
    std::unique_ptr<VDataType::DateTime> timestamp_;
    bool formatCurrent_;
    bool initialized_;
    StoreFingerprint fingerprint_;
    KeyFileRecord keyFile_;
    bool masterKeyReplaced_ = false;
    bool committed_ = false;
};

HRESULT KeyManagerImpl::Initialize(bool requireKeyStore) {
    return Run([&]() -> HRESULT {
        try {
            if (keyStorePath.empty()) {
                const HRESULT hr = ReadConfiguredPath(kKeyStorePathValue, keyStorePath);
                if (FAILED(hr)) return Failure(hr, Cause::Configuration, L"", 0);
            }
            if (requireKeyStore && !VFileSystem::IsFile(keyStorePath.c_str())) {
                const bool directory = VFileSystem::IsDirectory(keyStorePath.c_str());
                return Failure(E_FAIL, Cause::KeyStoreRead, keyStorePath,
                               directory ? platform::kErrorAccessDenied : platform::kErrorFileNotFound);
            }
            if (keyPath.empty()) {
                const HRESULT hr = ReadConfiguredPath(kKeyPathValue, keyPath);
                if (FAILED(hr)) return Failure(hr, Cause::Configuration, L"", 0);
            }
        } catch (const VRegistry::KeyException&) {
            return Failure(E_FAIL, Cause::Configuration, L"", 0);
        }

        StateBackup backup(*this);
        std::unique_ptr<VSecret::Bytes> key;
        KeyFileRecord record;
        HRESULT hr = DeriveMasterKeyFrom(keyPath, key, record);
        if (FAILED(hr)) return hr;
        backup.ReplaceMasterKey(std::move(key), std::move(record));
        hr = LoadKeyStore();
        if (FAILED(hr)) return hr;
        initialized = true;
        if (!keyStoreFormatCurrent) {
            hr = UpgradeKeyStore();
            if (FAILED(hr)) return hr;
        }
        backup.Commit();
        return S_OK;
    });
}

HRESULT KeyManagerImpl::UpgradeKeyStore() {
    VDataType::DateTime modified(0.0);
    try {
        VFileSystem::GetLastModifiedTime(keyStorePath.c_str(), modified);
    } catch (const VBase::Message&) {
        return Failure(E_FAIL, Cause::KeyStoreRead, keyStorePath);
    }
    auto previousTimestamp = std::exchange(keyStoreTimestamp, std::make_unique<VDataType::DateTime>(modified));
    KeyTableChange change(keys);
    for (const wchar_t* idText : kPredefinedKeyIds) {
        GUID id;
        VBase::String2Guid(id, idText);
        const KeyEntry* entry = keys.Find(id);
        if (entry && entry->keyBytes.Present()) continue;
        KeyBytes bytes(kKeyLength);
        if (!VEncryptor::detail::Crypto().Random(bytes.Data(), kKeyLength)) {
            keyStoreTimestamp = std::move(previousTimestamp);
            return E_FAIL;
        }
        change.Put(id, std::move(bytes));
    }
    // One save: a store is either upgraded whole or left as it was.
    const HRESULT hr = SaveKeyStore();
    if (FAILED(hr)) {
        keyStoreTimestamp = std::move(previousTimestamp);
        return hr;
    }
    change.Commit();
    keyStoreFormatCurrent = true;
    return S_OK;
}

HRESULT KeyManagerImpl::SwitchKeyStore(const wchar_t* newKeyStorePath, const wchar_t* newKeyPath) {
    return Run([&]() -> HRESULT {
        if (!newKeyStorePath || !newKeyPath) return E_INVALIDARG;
        // The paths come back on failure (a malformed store throws);
        // Initialize gives back everything else.
        struct PathsBackup {
            KeyManagerImpl& km;
            std::wstring keyStorePath;
            std::wstring keyPath;
            bool committed = false;
            ~PathsBackup() {
                if (committed) return;
                km.keyStorePath = std::move(keyStorePath);
                km.keyPath = std::move(keyPath);
            }
        } backup{*this, std::exchange(keyStorePath, newKeyStorePath), std::exchange(keyPath, newKeyPath)};
        const HRESULT hr = static_cast<KeyManager*>(this)->Initialize(true);
        if (FAILED(hr)) return hr;
        backup.committed = true;
        return S_OK;
    });
}

HRESULT KeyManagerImpl::ChangeMasterKey(const wchar_t* newKeyPath, const wchar_t* newKeyStorePath) {
    return Run([&]() -> HRESULT {
        if (!newKeyPath) return E_INVALIDARG;
        // Without a loaded store the table in memory is empty or partial;
        // saving it would replace a full store with it.
        if (!initialized) return Failure(E_FAIL, Cause::Configuration, L"", 0);
        std::unique_ptr<VSecret::Bytes> key;
        KeyFileRecord record;
        HRESULT hr = DeriveMasterKeyFrom(newKeyPath, key, record);
        if (FAILED(hr)) return hr;

        // The new configuration is saved first and kept only when the save
        // succeeded.
        std::swap(masterKey, key);
        std::swap(keyFile, record);
        std::wstring oldKeyPath = std::exchange(keyPath, newKeyPath);
        std::wstring oldKeyStorePath = newKeyStorePath ? std::exchange(keyStorePath, newKeyStorePath) : keyStorePath;
        const StoreFingerprint oldFingerprint = fingerprint;
        hr = SaveKeyStore();
        if (FAILED(hr)) {
            std::swap(masterKey, key);
            std::swap(keyFile, record);
            keyPath = std::move(oldKeyPath);
            keyStorePath = std::move(oldKeyStorePath);
            // A save that renamed and then failed has put its file at the new
            // store path; the old store is still the one this key manager
            // read. At the same path, the file now there is what was written.
            if (fingerprint.path != keyStorePath) fingerprint = oldFingerprint;
            return hr;
        }
        return S_OK;
    });
}

}  // namespace KeyManager
