#pragma once

// KeyManagerImpl: the only implementation of the KeyManager interface.
// Internal to the library; hosts reach it through KeyManager.h.

#include <cstdint>
#include <memory>
#include <string>

#include "KeyManagement/KeyManager.h"
#include "KeyManagement/KeyTable.h"
#include "services/VDataType.h"
#include "services/VRegistry.h"
#include "services/VSynch.h"

namespace KeyManager {

class KeyManagerImpl : public KeyManager {
public:
    // Copies each non-null path (an empty text gives an empty path). Touches
    // neither files nor the registry. The reference count starts at 0.
    KeyManagerImpl(const wchar_t* keyStorePath, const wchar_t* keyPath);
    KeyManagerImpl(const KeyManagerImpl&) = delete;
    KeyManagerImpl& operator=(const KeyManagerImpl&) = delete;
    // Releases every key's bytes first, then the fields in reverse order of
    // declaration. Writes nothing to the key store.
    ~KeyManagerImpl() override;

    std::int32_t AddRef() override;
    void Release() override;
    HRESULT Initialize(bool requireKeyStore) override;
    HRESULT CreateKey(std::int32_t keyType, const KeyIdentifier* identifier, std::uint32_t* keyStatus,
                      std::wstring* keyId) override;
    HRESULT GetKey(const std::wstring* identifier, std::uint32_t* keyStatus, std::wstring* keyId,
                   KeyMaterial* material) override;
    HRESULT DeleteKey(const std::wstring* identifier, std::wstring* keyId) override;
    HRESULT HasKey(GUID guid, bool* exists) override;
    HRESULT HasKey(const std::wstring* identifier, bool* exists) override;
    HRESULT GetKeyStoreTimestamp(VDataType::DateTime* out) override;
    HRESULT SetKeyStoreTimestamp(const VDataType::DateTime& timestamp) override;
    HRESULT SwitchKeyStore(const wchar_t* keyStorePath, const wchar_t* keyPath) override;
    HRESULT ChangeMasterKey(const wchar_t* keyPath, const wchar_t* keyStorePath) override;
    HRESULT DisableEncryption(std::uint32_t reason) override;
    HRESULT EnableEncryption() override;
    bool IsEncryptionDisabled(std::uint32_t* reason) override;
    HRESULT ListKeys(GUID* ids, std::uint64_t capacity, std::uint64_t* count) override;
    HRESULT GetKeyStoreInfo(KeyStoreInfo* info) override;

    // Read access for the library's own code and tests.
    std::int32_t GetRefCount() const noexcept { return refCount.Get(); }
    const std::wstring& GetKeyStorePath() const noexcept { return keyStorePath; }
    const std::wstring& GetKeyPath() const noexcept { return keyPath; }
    const VDataType::Binary* GetMasterKey() const noexcept { return masterKey.get(); }
    const KeyTable& GetKeyTable() const noexcept { return keys; }
    const VDataType::DateTime* GetTimestamp() const noexcept { return keyStoreTimestamp.get(); }
    bool IsInitialized() const noexcept { return initialized; }
    bool IsKeyStoreFormatCurrent() const noexcept { return keyStoreFormatCurrent; }

private:
    VSynch::AtomicLong refCount{0};
    std::unique_ptr<VDataType::Binary> masterKey;  // 32 bytes when set
    KeyTable keys;
    std::unique_ptr<VDataType::DateTime> keyStoreTimestamp;
    std::wstring keyStorePath;
    std::wstring keyPath;
    VRegistry::Initializer registryInitializer;
    bool keyStoreFormatCurrent = true;
    bool initialized = false;
    std::uint32_t encryptionDisabledReason = 0;
};

}  // namespace KeyManager
