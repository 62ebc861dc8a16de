/*
 * Implements the host-facing operations of KeyManagerImpl: reference counting, failure reporting
 * and the key operations on the in-memory KeyTable. Each host-visible method passes its body to
 * Run, which opens an Operation. A call made through the interface table from inside another
 * operation nests in it, and only the outermost operation publishes the failure recorded so far as
 * lastFailure_. Failure keeps the first cause recorded while an operation runs. CreateKey and
 * DeleteKey stage their change in a KeyTableChange and commit it only after SaveKeyStore succeeds.
 */
#include "KeyManagement/KeyManagerImpl.h"

#include <cstdlib>
#include <cstring>

#include "platform/Error.h"
#include "services/encryption/Primitives.h"

namespace KeyManager {

KeyManager::~KeyManager() = default;

KeyManagerImpl::KeyManagerImpl(const wchar_t* keyStorePath, const wchar_t* keyPath) {
    if (keyStorePath) this->keyStorePath_ = keyStorePath;
    if (keyPath) this->keyPath_ = keyPath;
}

KeyManagerImpl::~KeyManagerImpl() {
    // The bytes go first; the remaining fields end in reverse order of
    // declaration: registry initializer, paths, timestamp, table, master key.
    keys_.ClearKeyBytes();
}

std::int32_t KeyManagerImpl::AddRef() { return ++refCount_; }

void KeyManagerImpl::Release() {
    if (--refCount_ == 0) delete this;
}

// ---------------------------------------------------------------------------
// Failures

using Cause = FailureInfo::Cause;

// Marks one host-visible operation; operations that call others through the
// interface table are one operation to the host.
class KeyManagerImpl::Operation {
public:
    explicit Operation(KeyManagerImpl& km) noexcept : km_(km) {
        // Only the outermost operation clears the record. A nested call therefore adds to the
        // failure its caller is building instead of wiping it.
        if (km_.operationDepth_++ == 0) km_.currentFailure_ = {};
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    ~Operation() { --km_.operationDepth_; }

    HRESULT Finish(HRESULT hr) noexcept {
        // The constructor has already counted this operation, so depth 1 means outermost. Nested
        // operations hand `hr` back untouched.
        if (km_.operationDepth_ != 1) return hr;
        if (SUCCEEDED(hr)) {
            km_.lastFailure_ = {};
            return hr;
        }
        if (km_.currentFailure_.cause == Cause::None) {
            // Every failure of the file and key-store paths is recorded where
            // it happens; what is left is an argument or the configuration.
            km_.currentFailure_.cause =
                hr == E_INVALIDARG || hr == E_NOTIMPL ? Cause::InvalidArgument : Cause::Configuration;
        }
        // The swap publishes the current failure as the last one. The stale last failure it moves
        // into currentFailure_ is cleared by the next outermost operation on entry.
        std::swap(km_.lastFailure_, km_.currentFailure_);
        return hr;
    }

private:
    KeyManagerImpl& km_;
};

HRESULT KeyManagerImpl::Run(Body body) {
    Operation operation(*this);
    try {
        return operation.Finish(body());
    } catch (...) {
        // A malformed store throws out of Initialize; the host still learns why.
        if (currentFailure_.cause == Cause::None) currentFailure_.cause = Cause::KeyStoreFormat;
        // The Operation object is still alive inside the catch block, so depth is still 1 here and
        // Finish publishes the failure before the exception leaves.
        operation.Finish(E_FAIL);
        throw;
    }
}

HRESULT KeyManagerImpl::Failure(HRESULT hr, Cause cause, const std::wstring& path, std::uint32_t error) {
    if (currentFailure_.cause == Cause::None) {
        try {
            // If the path cannot be copied, the cause and error are still recorded, with an empty
            // path.
            currentFailure_.path = path;
        } catch (const std::bad_alloc&) {
        }
        currentFailure_.cause = cause;
        currentFailure_.systemError = error;
    }
    return hr;
}

HRESULT KeyManagerImpl::Failure(HRESULT hr, Cause cause, const std::wstring& path) {
    // The error code is the thread's last platform error at the moment of the call.
    return Failure(hr, cause, path, platform::GetLastError());
}

HRESULT KeyManagerImpl::GetLastFailure(FailureInfo* info) {
    if (!info) return E_INVALIDARG;
    *info = lastFailure_;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Key operations

namespace {

// The identifier text as a GUID; false for text that is not one. The whole
// string must be the GUID: a NUL inside it would end the text early for the
// parser, so that "{GUID}\0anything" would pass as that GUID.
bool ParseIdentifier(const std::wstring* identifier, GUID& guid) {
    // A null identifier fails here as well, and every caller turns that into E_INVALIDARG.
    return identifier && identifier->find(L'\0') == std::wstring::npos &&
           VBase::String2Guid(guid, identifier->c_str());
}

}  // namespace

HRESULT KeyManagerImpl::CreateKey(std::int32_t keyType, const KeyIdentifier* identifier, std::uint32_t* keyStatus,
                                  std::wstring* keyId) {
    return Run([&]() -> HRESULT {
        if (!initialized_) return Failure(E_FAIL, Cause::Configuration, L"", 0);
        // The type is checked before the pointers. An unsupported type returns E_NOTIMPL, which
        // Finish records as InvalidArgument.
        if (keyType != kKeyTypeAes256) return E_NOTIMPL;
        if (!keyStatus || !keyId) return E_INVALIDARG;
        *keyStatus = 0;
        keyId->clear();
        GUID guid;
        if (!identifier || identifier->idKind != kIdKindGuidText || !ParseIdentifier(&identifier->idText, guid)) {
            return E_INVALIDARG;
        }
        KeyBytes bytes(kKeyLength);
        // A failed random fill records no cause, so Finish classifies this E_FAIL as
        // Configuration.
        if (!VEncryptor::detail::Crypto().Random(bytes.Data(), kKeyLength)) return E_FAIL;
        // The key exists in memory only once the store holds it.
        KeyTableChange change(keys_);
        change.Put(guid, std::move(bytes));
        // SaveKeyStore serializes keys_ with the staged key already in it. On failure the change
        // is returned without Commit.
        const HRESULT hr = SaveKeyStore();
        if (FAILED(hr)) return hr;
        change.Commit();
        *keyStatus = kKeyStatusPresent;
        *keyId = identifier->idText;
        return S_OK;
    });
}

HRESULT KeyManagerImpl::GetKey(const std::wstring* identifier, std::uint32_t* keyStatus, std::wstring* keyId,
                               KeyMaterial* material) {
    return Run([&]() -> HRESULT {
        if (!keyStatus || !keyId || !material) return E_INVALIDARG;
        *keyStatus = 0;
        keyId->clear();
        GUID guid;
        if (!ParseIdentifier(identifier, guid)) return E_INVALIDARG;
        const KeyEntry* entry = keys_.Find(guid);
        // An unknown id is S_FALSE, not a failure: the operation succeeds and clears lastFailure_.
        if (!entry) return S_FALSE;
        if (!entry->keyBytes.Present() || entry->keyBytes.Length() != kKeyLength) {
            // A reload found the key gone from the store.
            return Failure(E_FAIL, Cause::Changed, keyStorePath_, 0);
        }
        // Handed out with malloc so that the caller can release it with free().
        auto* copy = static_cast<unsigned char*>(std::malloc(kKeyLength + 1));
        if (!copy) return E_OUTOFMEMORY;
        std::memcpy(copy, entry->keyBytes.Data(), kKeyLength);
        // The buffer is one byte longer than the key and ends in a zero byte. keyLength still
        // reports kKeyLength, without that extra byte.
        copy[kKeyLength] = 0;
        *keyStatus = kKeyStatusPresent;
        *keyId = *identifier;
        material->recordKind = kRecordKindKey;
        material->keyBytes = copy;
        material->keyKind = kKeyKindAes256;
        material->keyLength = static_cast<std::uint32_t>(kKeyLength);
        return S_OK;
    });
}

HRESULT KeyManagerImpl::DeleteKey(const std::wstring* identifier, std::wstring* keyId) {
    return Run([&]() -> HRESULT {
        if (!keyId) return E_INVALIDARG;
        keyId->clear();
        GUID guid;
        if (!ParseIdentifier(identifier, guid)) return E_INVALIDARG;
        KeyTableChange change(keys_);
        // An id the table does not hold returns S_FALSE with no save and an empty keyId.
        if (!change.Remove(guid)) return S_FALSE;
        const HRESULT hr = SaveKeyStore();
        if (FAILED(hr)) return hr;
        change.Commit();
        *keyId = *identifier;
        return S_OK;
    });
}

HRESULT KeyManagerImpl::HasKey(GUID guid, bool* exists) {
    return Run([&]() -> HRESULT {
        if (!exists) return E_INVALIDARG;
        *exists = keys_.Find(guid) != nullptr;
        return S_OK;
    });
}

HRESULT KeyManagerImpl::HasKey(const std::wstring* identifier, bool* exists) {
    return Run([&]() -> HRESULT {
        if (!exists) return E_INVALIDARG;
        GUID guid;
        if (!ParseIdentifier(identifier, guid)) return E_INVALIDARG;
        // Through the interface table, as a host would reach slot 7.
        return static_cast<KeyManager*>(this)->HasKey(guid, exists);
    });
}

HRESULT KeyManagerImpl::GetKeyStoreTimestamp(VDataType::DateTime* out) {
    return Run([&]() -> HRESULT {
        if (!out) return E_INVALIDARG;
        // No timestamp exists until SetKeyStoreTimestamp or a load supplies one, so its absence is
        // recorded as a configuration failure.
        if (!keyStoreTimestamp_) return Failure(E_FAIL, Cause::Configuration, L"", 0);
        *out = *keyStoreTimestamp_;
        return S_OK;
    });
}

HRESULT KeyManagerImpl::SetKeyStoreTimestamp(const VDataType::DateTime& timestamp) {
    return Run([&]() -> HRESULT {
        keyStoreTimestamp_ = std::make_unique<VDataType::DateTime>(timestamp);
        return S_OK;
    });
}

HRESULT KeyManagerImpl::DisableEncryption(std::uint32_t reason) {
    return Run([&]() -> HRESULT {
        // A reason of 0 is how the enabled state is stored, so it cannot name a reason for
        // disabling.
        if (reason == 0) return E_INVALIDARG;
        encryptionDisabledReason_ = reason;
        return S_OK;
    });
}

HRESULT KeyManagerImpl::EnableEncryption() {
    return Run([&]() -> HRESULT {
        encryptionDisabledReason_ = 0;
        return S_OK;
    });
}

bool KeyManagerImpl::IsEncryptionDisabled(std::uint32_t* reason) {
    // Not run as an operation, so this call leaves lastFailure_ untouched.
    if (reason) *reason = encryptionDisabledReason_;
    return encryptionDisabledReason_ != 0;
}

HRESULT KeyManagerImpl::ListKeys(GUID* ids, std::uint64_t capacity, std::uint64_t* count) {
    return Run([&]() -> HRESULT {
        // A capacity of 0 with null ids lets a caller ask for the count alone.
        if (!count || (capacity != 0 && !ids)) return E_INVALIDARG;
        std::uint64_t n = 0;
        for (const KeyEntry& entry : keys_.Entries()) {
            if (!entry.keyBytes.Present()) continue;
            // The count goes on past capacity. For example, 3 keys with bytes and capacity 2 fill
            // ids[0..1], set *count to 3 and return S_FALSE.
            if (n < capacity) ids[n] = entry.id;
            ++n;
        }
        *count = n;
        return n <= capacity ? S_OK : S_FALSE;
    });
}

HRESULT KeyManagerImpl::GetKeyStoreInfo(KeyStoreInfo* info) {
    return Run([&]() -> HRESULT {
        if (!info) return E_INVALIDARG;
        info->keyStorePath = keyStorePath_;
        info->keyPath = keyPath_;
        info->initialized = initialized_;
        info->keyStoreFormatCurrent = keyStoreFormatCurrent_;
        std::uint64_t count = 0;
        for (const KeyEntry& entry : keys_.Entries()) {
            // Only entries that have key bytes are counted, matching what ListKeys reports and
            // what a save writes.
            if (entry.keyBytes.Present()) ++count;
        }
        info->keyCount = count;
        info->hasTimestamp = keyStoreTimestamp_ != nullptr;
        return S_OK;
    });
}

}  // namespace KeyManager
