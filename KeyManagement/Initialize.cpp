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
          formatCurrent_(km.keyStoreFormatCurrent_),
          initialized_(km.initialized_),
          fingerprint_(km.fingerprint_),
          keyFile_(km.keyFile_) {
        keys_.Reserve(km.keys_.Size());
        for (const KeyEntry& entry : km.keys_.Entries()) {
            KeyEntry* copy = keys_.FindOrInsert(entry.id).first;
            if (entry.keyBytes.Present()) copy->keyBytes = KeyBytes(entry.keyBytes.Data(), entry.keyBytes.Length());
        }
        if (km.keyStoreTimestamp_) timestamp_ = std::make_unique<VDataType::DateTime>(*km.keyStoreTimestamp_);
    }
    StateBackup(const StateBackup&) = delete;
    StateBackup& operator=(const StateBackup&) = delete;
    ~StateBackup() {
        if (committed_) return;
        if (masterKeyReplaced_) km_.masterKey_ = std::move(masterKey_);
        km_.keys_ = std::move(keys_);
        km_.keyStoreTimestamp_ = std::move(timestamp_);
        km_.keyStoreFormatCurrent_ = formatCurrent_;
        km_.initialized_ = initialized_;
        km_.fingerprint_ = std::move(fingerprint_);
        km_.keyFile_ = std::move(keyFile_);
    }
    void Commit() noexcept { committed_ = true; }
    // Puts `key`, derived from the key file `record`, in force; the one it
    // replaces is kept for a failure.
    void ReplaceMasterKey(std::unique_ptr<VSecret::Bytes> key, KeyFileRecord record) {
        masterKey_ = std::exchange(km_.masterKey_, std::move(key));
        masterKeyReplaced_ = true;
        km_.keyFile_ = std::move(record);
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
            if (keyStorePath_.empty()) {
                const HRESULT hr = ReadConfiguredPath(kKeyStorePathValue, keyStorePath_);
                if (FAILED(hr)) return Failure(hr, Cause::Configuration, L"", 0);
            }
            if (requireKeyStore && !VFileSystem::IsFile(keyStorePath_.c_str())) {
                const bool directory = VFileSystem::IsDirectory(keyStorePath_.c_str());
                return Failure(E_FAIL, Cause::KeyStoreRead, keyStorePath_,
                               directory ? platform::kErrorAccessDenied : platform::kErrorFileNotFound);
            }
            if (keyPath_.empty()) {
                const HRESULT hr = ReadConfiguredPath(kKeyPathValue, keyPath_);
                if (FAILED(hr)) return Failure(hr, Cause::Configuration, L"", 0);
            }
        } catch (const VRegistry::KeyException&) {
            return Failure(E_FAIL, Cause::Configuration, L"", 0);
        }

        StateBackup backup(*this);
        std::unique_ptr<VSecret::Bytes> key;
        KeyFileRecord record;
        HRESULT hr = DeriveMasterKeyFrom(keyPath_, key, record);
        if (FAILED(hr)) return hr;
        backup.ReplaceMasterKey(std::move(key), std::move(record));
        hr = LoadKeyStore();
        if (FAILED(hr)) return hr;
        initialized_ = true;
        if (!keyStoreFormatCurrent_) {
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
        VFileSystem::GetLastModifiedTime(keyStorePath_.c_str(), modified);
    } catch (const VBase::Message&) {
        return Failure(E_FAIL, Cause::KeyStoreRead, keyStorePath_);
    }
    auto previousTimestamp = std::exchange(keyStoreTimestamp_, std::make_unique<VDataType::DateTime>(modified));
    KeyTableChange change(keys_);
    for (const wchar_t* idText : kPredefinedKeyIds) {
        GUID id;
        VBase::String2Guid(id, idText);
        const KeyEntry* entry = keys_.Find(id);
        if (entry && entry->keyBytes.Present()) continue;
        KeyBytes bytes(kKeyLength);
        if (!VEncryptor::detail::Crypto().Random(bytes.Data(), kKeyLength)) {
            keyStoreTimestamp_ = std::move(previousTimestamp);
            return E_FAIL;
        }
        change.Put(id, std::move(bytes));
    }
    // One save: a store is either upgraded whole or left as it was.
    const HRESULT hr = SaveKeyStore();
    if (FAILED(hr)) {
        keyStoreTimestamp_ = std::move(previousTimestamp);
        return hr;
    }
    change.Commit();
    keyStoreFormatCurrent_ = true;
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
                km.keyStorePath_ = std::move(keyStorePath);
                km.keyPath_ = std::move(keyPath);
            }
        } backup{*this, std::exchange(keyStorePath_, newKeyStorePath), std::exchange(keyPath_, newKeyPath)};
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
        if (!initialized_) return Failure(E_FAIL, Cause::Configuration, L"", 0);
        std::unique_ptr<VSecret::Bytes> key;
        KeyFileRecord record;
        HRESULT hr = DeriveMasterKeyFrom(newKeyPath, key, record);
        if (FAILED(hr)) return hr;

        // The new configuration is saved first and kept only when the save
        // succeeded.
        std::swap(masterKey_, key);
        std::swap(keyFile_, record);
        std::wstring oldKeyPath = std::exchange(keyPath_, newKeyPath);
        std::wstring oldKeyStorePath = newKeyStorePath ? std::exchange(keyStorePath_, newKeyStorePath) : keyStorePath_;
        const StoreFingerprint oldFingerprint = fingerprint_;
        hr = SaveKeyStore();
        if (FAILED(hr)) {
            std::swap(masterKey_, key);
            std::swap(keyFile_, record);
            keyPath_ = std::move(oldKeyPath);
            keyStorePath_ = std::move(oldKeyStorePath);
            // A save that renamed and then failed has put its file at the new
            // store path; the old store is still the one this key manager
            // read. At the same path, the file now there is what was written.
            if (fingerprint_.path != keyStorePath_) fingerprint_ = oldFingerprint;
            return hr;
        }
        return S_OK;
    });
}

}  // namespace KeyManager
