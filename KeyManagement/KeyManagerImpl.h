#pragma once

// KeyManagerImpl: the only implementation of the KeyManager interface.
// Internal to the library; hosts reach it through KeyManager.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <memory>
#include <string>
#include <vector>

#include "KeyManagement/KeyManager.h"
#include "KeyManagement/KeyTable.h"
#include "platform/File.h"
#include "services/SecretMemory.h"
#include "services/VDataType.h"
#include "services/VRegistry.h"
#include "services/VSerialization.h"
#include "services/VSynch.h"

namespace KeyManager {

// A store file's bytes, in pages of their own (KeyStoreFile.cpp).
class FileBytes;

// Key-store fingerprint: what this key manager last saw at its key-store path
// (design: no lost updates). A save replaces only a store whose bytes are the
// ones remembered here, or creates one where none was seen.
//
// When Present, a store this key manager loaded is remembered by its SHA-256;
// one it wrote, by the bytes written themselves, which the save keeps for its
// next save anyway: comparing them costs no hash of the old file or the new
// one, and refuses exactly what a digest would. The bytes are never changed
// while a fingerprint holds them.
struct StoreFingerprint {
    enum class State { Unknown, Absent, Present };
    State state = State::Unknown;
    std::wstring path;                          // the key-store path it was taken for
    std::shared_ptr<const FileBytes> written;   // the whole file as written, or null
    std::array<unsigned char, 32> sha256{};     // of the whole file, when Present and not written
};

// The key file that the master key was derived from: a save writes the store
// only under the master key of its configured key file.
struct KeyFileRecord {
    std::wstring path;                 // as configured when it was read; empty without a master key
    platform::FileIdentity identity;   // of the file that was read
    std::uint64_t size = 0;            // and its size and last write, which a rewrite in place changes
    std::int64_t lastWriteSeconds = 0;
    std::uint32_t lastWriteNanoseconds = 0;
};

class KeyManagerImpl : public KeyManager {
public:
    // Short names of the constants of KeyManager.h.
    static constexpr std::int32_t kKeyTypeAes256 = KEY_TYPE_AES_256;
    static constexpr std::uint32_t kIdKindGuidText = KEY_ID_KIND_GUID_TEXT;
    static constexpr std::uint32_t kKeyStatusPresent = KEY_STATUS_PRESENT;
    static constexpr std::uint32_t kRecordKindKey = KEY_RECORD_KIND_KEY;
    static constexpr std::uint32_t kKeyKindAes256 = KEY_KIND_AES_256;
    static constexpr std::size_t kKeyLength = KEY_LENGTH_AES_256;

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
    HRESULT GetLastFailure(FailureInfo* info) override;

    // Internal operations. Results are HRESULTs; see the .cpp files for which
    // exceptions pass through.

    // Derives masterKey_ from the bytes of the key file (PBKDF2-HMAC-SHA256)
    // and records which file it came from. E_FAIL, masterKey_ unchanged, for a
    // key file that is missing, unreadable, empty or not a regular file.
    HRESULT DeriveMasterKey();
    // The records a save writes: the entries with key bytes.
    std::size_t CountRecords() const noexcept;
    // The size of the container that SealKeyStore makes of `records` records;
    // false when no store can hold that many.
    static bool SealedKeyStoreSize(std::size_t records, std::size_t* sealed);
    // Seals the key-store plaintext of the table and the timestamp - block 10
    // { i32 count, count x (GUID, i32 32, 32 raw bytes) in GuidLess order, 16
    // raw bytes of the timestamp }, entries without key bytes left out - under
    // masterKey_ into `out` (SealedKeyStoreSize(records) bytes, `records` =
    // CountRecords()). Holds no more than one chunk of plaintext at a time.
    // E_FAIL without a timestamp or a master key.
    HRESULT SealKeyStore(std::size_t records, unsigned char* out);
    // Loads a container whose plaintext is laid out exactly as SealKeyStore
    // lays it out (records in any order and with repeated ids included) into
    // the table, as ReadKeyTable would. S_FALSE, nothing changed, for any
    // other plaintext; E_FAIL without a master key, E_KEYSTORE_DECRYPT when
    // the ciphertext does not decrypt under it.
    HRESULT OpenKeyStore(const unsigned char* data, std::uint64_t length);
    // E_FAIL without a master key, E_KEYSTORE_DECRYPT when the ciphertext
    // does not decrypt under it.
    HRESULT DecryptKeyStore(const unsigned char* data, std::uint64_t length,
                            std::unique_ptr<VDataType::Binary>& plaintext);
    // Reads a key-store plaintext (see SealKeyStore) into the table. The whole
    // block is read and checked before the table changes: on any failure the
    // table and timestamp are as they were. E_FAIL for a first block of
    // another type or a record whose length is not 32; a malformed stream
    // throws VSerialization::ReadStreamException.
    HRESULT ReadKeyTable(VSerialization::ReadBlockStream* stream);
    // Reads the key-store file into the table (S_OK when there is none). The
    // current tag and the older tags of its family load (an older one clears
    // the format flag); any other tag is E_FAIL. On failure the table, the
    // timestamp and the format flag are as they were, and a later save will
    // not replace the file.
    HRESULT LoadKeyStore();
    // Replaces the key-store file with the table, atomically and durably.
    // E_FAIL, the file left as it was, when the master key was not derived
    // from the configured key file, when the store is locked or changed by
    // another process, and when writing fails before the rename; E_FAIL with
    // the new file in place (not known to be durable) when the directory sync
    // after the rename fails. Changes nothing in memory but the fingerprint.
    HRESULT SaveKeyStore();
    // Brings a store with an older tag to the current one: the predefined
    // keys and the file's time, saved once. On failure nothing in memory
    // changed.
    HRESULT UpgradeKeyStore();

    // Read access for the library's own code and tests.
    std::int32_t GetRefCount() const noexcept { return refCount_.Get(); }
    const std::wstring& GetKeyStorePath() const noexcept { return keyStorePath_; }
    const std::wstring& GetKeyPath() const noexcept { return keyPath_; }
    const VSecret::Bytes* GetMasterKey() const noexcept { return masterKey_.get(); }
    const KeyTable& GetKeyTable() const noexcept { return keys_; }
    const VDataType::DateTime* GetTimestamp() const noexcept { return keyStoreTimestamp_.get(); }
    bool IsInitialized() const noexcept { return initialized_; }
    bool IsKeyStoreFormatCurrent() const noexcept { return keyStoreFormatCurrent_; }

private:
    class StateBackup;
    class Operation;

    // A reference to the body of an operation, which outlives the call it is
    // passed to: unlike std::function it neither copies nor allocates, which
    // a lookup as short as GetKey would notice.
    class Body {
    public:
        template <typename F>
            requires(!std::is_same_v<std::remove_cvref_t<F>, Body>)
        Body(F&& body) noexcept  // NOLINT(google-explicit-constructor): made from a lambda at each call
            : object_(const_cast<void*>(static_cast<const void*>(std::addressof(body)))), call_([](void* object) { return (*static_cast<std::remove_reference_t<F>*>(object))(); }) {}
        HRESULT operator()() const { return call_(object_); }

    private:
        void* object_;
        HRESULT (*call_)(void*);
    };

    // Runs the body of a host-visible operation: the outermost one publishes
    // its failure (or None) as the last failure.
    HRESULT Run(Body body);
    // Records why the current operation fails (the first record wins) and
    // returns `hr`. Without `error`, the thread's last error is taken.
    HRESULT Failure(HRESULT hr, FailureInfo::Cause cause, const std::wstring& path, std::uint32_t error);
    HRESULT Failure(HRESULT hr, FailureInfo::Cause cause, const std::wstring& path);

    HRESULT DeriveMasterKeyFrom(const std::wstring& path, std::unique_ptr<VSecret::Bytes>& key,
                                KeyFileRecord& record);
    HRESULT CheckMasterKeyOrigin();
    struct SaveBuffers;
    struct SaveBuffersDeleter {
        void operator()(SaveBuffers* buffers) const noexcept;
    };

    // Lays the new store file out in saveBuffers_->spare, which must exist;
    // the bytes stay valid until the next save or load.
    HRESULT SerializeStore(const unsigned char** bytes, std::size_t* size);
    void RememberWritten();
    // Puts the records and timestamp of a store just read in force.
    void CommitLoadedTable(KeyTable records, std::unique_ptr<VDataType::DateTime> timestamp);
    HRESULT LoadedStore(bool formatCurrent, const std::array<unsigned char, 32>& digest);
    HRESULT CheckStoreUnchanged(platform::FileHandle store, platform::FileAccess& access);

    VSynch::AtomicLong refCount_{0};
    std::unique_ptr<VSecret::Bytes> masterKey_;  // 32 bytes in secret memory when set
    KeyTable keys_;
    std::unique_ptr<VDataType::DateTime> keyStoreTimestamp_;
    std::wstring keyStorePath_;
    std::wstring keyPath_;
    VRegistry::Initializer registryInitializer_;
    bool keyStoreFormatCurrent_ = true;
    bool initialized_ = false;
    std::uint32_t encryptionDisabledReason_ = 0;
    StoreFingerprint fingerprint_;
    KeyFileRecord keyFile_;
    FailureInfo lastFailure_;
    FailureInfo currentFailure_;  // of the operation running
    int operationDepth_ = 0;
    std::unique_ptr<SaveBuffers, SaveBuffersDeleter> saveBuffers_;  // reused by saves, dropped by a load
};

}  // namespace KeyManager
