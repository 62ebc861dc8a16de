#pragma once

// The key-manager interface and the library's exported functions.
//
// A key manager keeps AES-256 keys, identified by GUID, in one encrypted
// key-store file whose master key is derived from the bytes of a separate key
// file. Typical use:
//
//   KeyManager::KeyManager* km = nullptr;
//   KeyManager::CreateKeyManager(&km, L"/var/lib/app/keys.store", L"/etc/app/master.key");
//   if (SUCCEEDED(km->Initialize(false))) { ... }
//   km->Release();
//
// Results: every operation typed HRESULT returns a result code of
// services/VBase.h; a failure is negative. A null pointer where an operation
// must read or write is E_INVALIDARG.
//
// Exceptions: the operations return result codes for the failures they
// foresee (a missing or unreadable file, a refused lock, a store that does
// not decrypt, a registry without the paths), but a few failures below them
// still reach the caller as exceptions. Hosts catch VBase::Message (and
// std::bad_alloc) around these operations:
//  - Initialize, and SwitchKeyStore (which calls it):
//      VBase::Message of the file layer (FileSystem/File.h, "operations on an
//      open file" form) when the key file opens but its size or bytes cannot
//      be read; the same from FileSystem/FileSystemUtils.h ("Failed to get
//      attributes of file" or "Failed to interpret last-modified time") when
//      a store with an older tag is upgraded and its last-write time cannot
//      be read; VSerialization::ReadStreamException when the store decrypts
//      under the master key but its contents are not a well-formed key table;
//      std::bad_alloc. When SwitchKeyStore lets one through, the key manager
//      keeps the new paths.
//  - ChangeMasterKey: the key-file read failures above, after which the key
//    manager keeps the new paths; std::bad_alloc.
//  - CreateKeyManager, CreateKey, DeleteKey (both save the store), GetKey,
//    SetKeyStoreTimestamp, GetKeyStoreInfo: std::bad_alloc only.
//  - AddRef, Release, HasKey, GetKeyStoreTimestamp, DisableEncryption,
//    EnableEncryption, IsEncryptionDisabled and ListKeys throw nothing.
//
// Threads: AddRef and Release may be called from any thread. Every other
// operation must not run at the same time as another call on the same object;
// callers that share one key manager between threads serialise their calls.
// Between processes, the key-store file is coordinated by file locks.
//
// The slot order of the virtual operations is part of the interface: new
// operations are only ever appended after slot 15.
//
// Failures: an operation that fails changes nothing in memory (the key
// table, the timestamp, the paths, the format flag and the master key are
// what they were before the call), and GetLastFailure tells why it failed.

#include <cstdint>
#include <string>

#include "services/VBase.h"
#include "services/VDataType.h"
#include "services/VEncryptor.h"

namespace KeyManager {

// The values that the records and arguments below carry.

// CreateKey's keyType: an AES-256 key, the only kind a key manager makes
// (any other type is E_NOTIMPL).
inline constexpr std::int32_t KEY_TYPE_AES_256 = 2;
// KeyIdentifier::idKind: idText is the key's GUID as text.
inline constexpr std::uint32_t KEY_ID_KIND_GUID_TEXT = 1;
// The keyStatus of CreateKey and GetKey when they succeed: the key is
// present (0 after a failure).
inline constexpr std::uint32_t KEY_STATUS_PRESENT = 2;
// What GetKey puts in KeyMaterial: recordKind, keyKind and keyLength.
inline constexpr std::uint32_t KEY_RECORD_KIND_KEY = 1;
inline constexpr std::uint32_t KEY_KIND_AES_256 = 3;
inline constexpr std::uint32_t KEY_LENGTH_AES_256 = 32;

// Identifies the key of CreateKey: idText is the key's GUID as text
// ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, braces optional, either case);
// idKind must be KEY_ID_KIND_GUID_TEXT.
struct KeyIdentifier {
    std::wstring idText;
    std::uint32_t idKind;
};

// A key handed out by GetKey: recordKind KEY_RECORD_KIND_KEY, keyKind
// KEY_KIND_AES_256, keyLength KEY_LENGTH_AES_256. keyBytes is a private copy
// of keyLength bytes and a zero byte, owned by the caller, who releases it
// with free() (after wiping it).
struct KeyMaterial {
    std::uint32_t recordKind;
    unsigned char* keyBytes;
    std::uint32_t keyKind;
    std::uint32_t keyLength;
};

// What GetKeyStoreInfo reports.
struct KeyStoreInfo {
    std::wstring keyStorePath;  // as settled (from the creator or the registry)
    std::wstring keyPath;
    bool initialized;           // a key store has been loaded by Initialize
    bool keyStoreFormatCurrent; // false while a store with an older tag awaits its upgrade
    std::uint64_t keyCount;     // entries with key bytes
    bool hasTimestamp;
};

// Why the last operation of this key manager that returned a failure failed.
struct FailureInfo {
    enum class Cause : std::int32_t {
        None = 0,            // the last operation succeeded, or nothing failed yet
        KeyFile = 1,         // the key file could not be read: missing, no permission, not a regular file, empty
        KeyStoreRead = 2,    // the store could not be read: permission, I/O, not a regular file
        KeyStoreDecrypt = 3, // the store does not decrypt under the key file's master key (wrong key file, or damaged)
        KeyStoreFormat = 4,  // the store decrypts but is malformed, or its tag is unknown or newer
        Busy = 5,            // a lock held by another process refused the operation
        Changed = 6,         // another process saved, created or removed the store since this key manager loaded it
        Write = 7,           // writing, syncing or renaming the new store failed (disk full, permission, I/O)
        Configuration = 8,   // a registry value is missing, or the key manager is not initialized
        InvalidArgument = 9, // an argument was refused
        KeyExists = 10,      // reserved for hosts that refuse to replace a key
    };
    Cause cause = Cause::None;
    std::wstring path;             // the file at fault as the key manager names it ("" when none)
    std::uint32_t systemError = 0; // the platform's error code (the Windows-style code of platform/Error.h), 0 when none
};

class VTKM_EXPORT KeyManager {
public:
    // Adds a reference; returns the new count.
    virtual std::int32_t AddRef() = 0;                                                        // slot 0
    // Drops a reference; the last one destroys the object.
    virtual void Release() = 0;                                                               // 1
    // Destroys the object; called by Release only.
    virtual ~KeyManager();                                                                    // 2
    // Settles the two paths (from the registry where empty), derives the master
    // key and loads the key store; a store with an older tag of its family is
    // upgraded and saved, a store with any other tag is refused (E_FAIL,
    // nothing written). Both paths must name regular files: a FIFO or a device
    // is refused at once. On failure the paths settled from the registry stay;
    // the master key, the table, the timestamp and the format flag are as they
    // were.
    virtual HRESULT Initialize(bool requireKeyStore) = 0;                                     // 3
    // Creates (or replaces) the key named by `identifier` and saves the store.
    // The key exists only once the store holds it: when the save fails, the
    // table is as it was, *keyStatus is 0 and *keyId empty.
    virtual HRESULT CreateKey(std::int32_t keyType, const KeyIdentifier* identifier, std::uint32_t* keyStatus,
                              std::wstring* keyId) = 0;                                       // 4
    // Hands out a copy of the key named by the GUID text `identifier`.
    virtual HRESULT GetKey(const std::wstring* identifier, std::uint32_t* keyStatus, std::wstring* keyId,
                           KeyMaterial* material) = 0;                                        // 5
    // Removes the key and saves the store; when the save fails the key stays
    // and *keyId is empty.
    virtual HRESULT DeleteKey(const std::wstring* identifier, std::wstring* keyId) = 0;       // 6
    virtual HRESULT HasKey(GUID guid, bool* exists) = 0;                                      // 7
    virtual HRESULT HasKey(const std::wstring* identifier, bool* exists) = 0;                 // 8
    virtual HRESULT GetKeyStoreTimestamp(VDataType::DateTime* out) = 0;                       // 9
    virtual HRESULT SetKeyStoreTimestamp(const VDataType::DateTime& timestamp) = 0;           // 10
    virtual HRESULT SwitchKeyStore(const wchar_t* keyStorePath, const wchar_t* keyPath) = 0;  // 11
    virtual HRESULT ChangeMasterKey(const wchar_t* keyPath, const wchar_t* keyStorePath) = 0; // 12
    virtual HRESULT DisableEncryption(std::uint32_t reason) = 0;                              // 13
    virtual HRESULT EnableEncryption() = 0;                                                   // 14
    virtual bool IsEncryptionDisabled(std::uint32_t* reason) = 0;                             // 15

    // Operations added after the original sixteen.

    // Copies the ids of the keys that have key bytes, in store order, into
    // ids[0 .. capacity); *count receives how many there are. S_OK when all
    // fitted, S_FALSE when only the first `capacity` were copied (call again
    // with a larger array). `ids` may be null when `capacity` is 0. Never
    // hands out key bytes.
    virtual HRESULT ListKeys(GUID* ids, std::uint64_t capacity, std::uint64_t* count) = 0;      // 16
    // Fills `info` with the object's configuration and state.
    virtual HRESULT GetKeyStoreInfo(KeyStoreInfo* info) = 0;                                  // 17
    // Fills `info` with why the last operation that returned a failure failed
    // (every other operation that succeeds resets it to Cause::None; this one
    // leaves it alone). E_INVALIDARG for null; S_OK otherwise.
    virtual HRESULT GetLastFailure(FailureInfo* info) = 0;                                    // 18
};

// Makes a key manager holding copies of the two paths (null or empty: read
// from the registry by Initialize). Touches no file. On success *out holds the
// object with one reference, owned by the caller. E_INVALIDARG for a null out.
VTKM_EXPORT HRESULT CreateKeyManager(KeyManager** out, const wchar_t* keyStorePath, const wchar_t* keyPath);

// The highest version of the legacy RIPEMD-160 text scheme that the library
// reads.
VTKM_EXPORT VEncryptor::EncryptionVersion GetHighestVersionRIPEMD160();

}  // namespace KeyManager
