#include "KeyManagement/KeyManagerImpl.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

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

// ---------------------------------------------------------------------------
// Key operations

namespace {

// The identifier text as a GUID; false for text that is not one. The whole
// string must be the GUID: a NUL inside it would end the text early for the
// parser, so that "{GUID}\0anything" would pass as that GUID.
bool ParseIdentifier(const std::wstring* identifier, GUID& guid) {
    return identifier && identifier->find(L'\0') == std::wstring::npos &&
           VBase::String2Guid(guid, identifier->c_str());
}

}  // namespace

HRESULT KeyManagerImpl::CreateKey(std::int32_t keyType, const KeyIdentifier* identifier, std::uint32_t* keyStatus,
                                  std::wstring* keyId) {
    if (!initialized) return E_FAIL;
    if (keyType != kKeyTypeAes256) return E_NOTIMPL;
    if (!keyStatus || !keyId) return E_INVALIDARG;
    *keyStatus = 0;
    keyId->clear();
    GUID guid;
    if (!identifier || identifier->idKind != kIdKindGuidText || !ParseIdentifier(&identifier->idText, guid)) {
        return E_INVALIDARG;
    }
    KeyBytes bytes(kKeyLength);
    if (RAND_bytes(bytes.Data(), static_cast<int>(kKeyLength)) != 1) return E_FAIL;
    keys.FindOrInsert(guid).first->keyBytes = std::move(bytes);
    *keyStatus = kKeyStatusPresent;
    *keyId = identifier->idText;
    return SaveKeyStore();
}

HRESULT KeyManagerImpl::GetKey(const std::wstring* identifier, std::uint32_t* keyStatus, std::wstring* keyId,
                               KeyMaterial* material) {
    if (!keyStatus || !keyId || !material) return E_INVALIDARG;
    *keyStatus = 0;
    keyId->clear();
    GUID guid;
    if (!ParseIdentifier(identifier, guid)) return E_INVALIDARG;
    const KeyEntry* entry = keys.Find(guid);
    if (!entry) return S_FALSE;
    if (!entry->keyBytes.Present() || entry->keyBytes.Length() != kKeyLength) return E_FAIL;
    // Handed out with malloc so that the caller can release it with free().
    auto* copy = static_cast<unsigned char*>(std::malloc(kKeyLength + 1));
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(copy, entry->keyBytes.Data(), kKeyLength);
    copy[kKeyLength] = 0;
    *keyStatus = kKeyStatusPresent;
    *keyId = *identifier;
    material->recordKind = kRecordKindKey;
    material->keyBytes = copy;
    material->keyKind = kKeyKindAes256;
    material->keyLength = static_cast<std::uint32_t>(kKeyLength);
    return S_OK;
}

HRESULT KeyManagerImpl::DeleteKey(const std::wstring* identifier, std::wstring* keyId) {
    if (!keyId) return E_INVALIDARG;
    keyId->clear();
    GUID guid;
    if (!ParseIdentifier(identifier, guid)) return E_INVALIDARG;
    if (!keys.Find(guid)) return S_FALSE;
    *keyId = *identifier;
    keys.Erase(guid);
    return SaveKeyStore();
}

HRESULT KeyManagerImpl::HasKey(GUID guid, bool* exists) {
    if (!exists) return E_INVALIDARG;
    *exists = keys.Find(guid) != nullptr;
    return S_OK;
}

HRESULT KeyManagerImpl::HasKey(const std::wstring* identifier, bool* exists) {
    if (!exists) return E_INVALIDARG;
    GUID guid;
    if (!ParseIdentifier(identifier, guid)) return E_INVALIDARG;
    // Through the interface table, as a host would reach slot 7.
    return static_cast<KeyManager*>(this)->HasKey(guid, exists);
}

HRESULT KeyManagerImpl::GetKeyStoreTimestamp(VDataType::DateTime* out) {
    if (!out) return E_INVALIDARG;
    if (!keyStoreTimestamp) return E_FAIL;
    *out = *keyStoreTimestamp;
    return S_OK;
}

HRESULT KeyManagerImpl::SetKeyStoreTimestamp(const VDataType::DateTime& timestamp) {
    keyStoreTimestamp = std::make_unique<VDataType::DateTime>(timestamp);
    return S_OK;
}

HRESULT KeyManagerImpl::DisableEncryption(std::uint32_t reason) {
    if (reason == 0) return E_INVALIDARG;
    encryptionDisabledReason = reason;
    return S_OK;
}

HRESULT KeyManagerImpl::EnableEncryption() {
    encryptionDisabledReason = 0;
    return S_OK;
}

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
