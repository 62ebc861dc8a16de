#include "KeyManagement/KeyManagerImpl.h"

namespace KeyManager {

KeyManager::~KeyManager() = default;

KeyManagerImpl::KeyManagerImpl(const wchar_t* keyStorePath, const wchar_t* keyPath) {
    if (keyStorePath) this->keyStorePath = keyStorePath;
    if (keyPath) this->keyPath = keyPath;
}

KeyManagerImpl::~KeyManagerImpl() {
    // The bytes go first; the remaining fields end in reverse order of
    // declaration: registry initializer, paths, timestamp, table, master key.
    keys.ClearKeyBytes();
}

std::int32_t KeyManagerImpl::AddRef() { return ++refCount; }

void KeyManagerImpl::Release() {
    if (--refCount == 0) delete this;
}

// Operations whose behaviour lands with the key store. Until then they do
// nothing and say so.
HRESULT KeyManagerImpl::Initialize(bool) { return E_NOTIMPL; }
HRESULT KeyManagerImpl::CreateKey(std::int32_t, const KeyIdentifier*, std::uint32_t*, std::wstring*) {
    return E_NOTIMPL;
}
HRESULT KeyManagerImpl::GetKey(const std::wstring*, std::uint32_t*, std::wstring*, KeyMaterial*) { return E_NOTIMPL; }
HRESULT KeyManagerImpl::DeleteKey(const std::wstring*, std::wstring*) { return E_NOTIMPL; }
HRESULT KeyManagerImpl::HasKey(GUID, bool*) { return E_NOTIMPL; }
HRESULT KeyManagerImpl::HasKey(const std::wstring*, bool*) { return E_NOTIMPL; }
HRESULT KeyManagerImpl::GetKeyStoreTimestamp(VDataType::DateTime*) { return E_NOTIMPL; }
HRESULT KeyManagerImpl::SetKeyStoreTimestamp(const VDataType::DateTime&) { return E_NOTIMPL; }
HRESULT KeyManagerImpl::SwitchKeyStore(const wchar_t*, const wchar_t*) { return E_NOTIMPL; }
HRESULT KeyManagerImpl::ChangeMasterKey(const wchar_t*, const wchar_t*) { return E_NOTIMPL; }
HRESULT KeyManagerImpl::DisableEncryption(std::uint32_t) { return E_NOTIMPL; }
HRESULT KeyManagerImpl::EnableEncryption() { return E_NOTIMPL; }
bool KeyManagerImpl::IsEncryptionDisabled(std::uint32_t* reason) {
    if (reason) *reason = encryptionDisabledReason;
    return encryptionDisabledReason != 0;
}

HRESULT KeyManagerImpl::ListKeys(GUID* ids, std::uint64_t capacity, std::uint64_t* count) {
    if (!count || (capacity != 0 && !ids)) return E_INVALIDARG;
    std::uint64_t n = 0;
    for (const KeyEntry& entry : keys.Entries()) {
        if (!entry.keyBytes.Present()) continue;
        if (n < capacity) ids[n] = entry.id;
        ++n;
    }
    *count = n;
    return n <= capacity ? S_OK : S_FALSE;
}

HRESULT KeyManagerImpl::GetKeyStoreInfo(KeyStoreInfo* info) {
    if (!info) return E_INVALIDARG;
    info->keyStorePath = keyStorePath;
    info->keyPath = keyPath;
    info->initialized = initialized;
    info->keyStoreFormatCurrent = keyStoreFormatCurrent;
    std::uint64_t count = 0;
    for (const KeyEntry& entry : keys.Entries()) {
        if (entry.keyBytes.Present()) ++count;
    }
    info->keyCount = count;
    info->hasTimestamp = keyStoreTimestamp != nullptr;
    return S_OK;
}

}  // namespace KeyManager
