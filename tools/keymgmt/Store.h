#pragma once

// The key manager as keymgmt uses it: paths settled from the command line or
// the registry, a key manager opened on an existing key store, and the
// translation of the library's result codes into failures an operator can
// act on (which file is missing, whether the key file is wrong, whether
// another process holds the store).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeyManagement/EncryptorWrapper.h"
#include "KeyManagement/KeyManager.h"
#include "tools/keymgmt/HostOs.h"

namespace keymgmt {

// The global options, as given (UTF-8); empty when not given.
struct Settings {
    std::string store;
    std::string keyFile;
    std::string registry;
    // --wait: how long commands that save retry a store that another
    // process holds or changed.
    double waitSeconds = 10;
    // --sync: the file commands make their output durable (fsync of the file
    // before the rename, of the directory after it). Without it an output is
    // published like cp's: complete and atomic for readers, written back by
    // the system in its own time.
    bool sync = false;
};

// Runs `attempt` (which opens the store, changes it and saves it) again
// after a short randomised pause while it fails with Exit::Busy and the
// settings' wait time is not used up; then the last failure stands.
void RetryWhileBusy(const Settings& settings, const std::function<void()>& attempt);

// Checks a key file that init or change-master-key is about to adopt or has
// just made: shorter than 32 bytes, or open to group or others, is refused
// (WrongKeyFile) unless `force`, which turns the refusal into a warning.
void CheckKeyFileFitness(const std::wstring& path, bool force);
// Warns on standard error (once per process) when the key file is
// readable by others.
void WarnIfKeyFileExposed(const std::wstring& path);

struct KeyManagerRelease {
    void operator()(KeyManager::KeyManager* km) const noexcept { km->Release(); }
};
using KeyManagerPtr = std::unique_ptr<KeyManager::KeyManager, KeyManagerRelease>;
using EncryptorPtr = std::unique_ptr<KeyManager::EncryptorWrapper>;

// The two paths: from --store / --key-file, or, for one not given, from the
// registry values "KeyStore Path" / "Key Path" of the machine hive (the file
// --registry names, or the service's default). Throws Failure (NotFound)
// when the registry cannot supply a path.
struct Paths {
    std::wstring store;
    std::wstring keyFile;
};
Paths ResolvePaths(const Settings& settings);

// The tag at the start of the file at `path` (up to its first zero byte,
// other bytes that are not printable ASCII shown as \xNN), or "" when the
// file is shorter than the 23 tag bytes or cannot be read.
std::string ReadStoreTag(const std::wstring& path);

// Where the machine-wide registry settings are read: the hive file, or
// "HKEY_LOCAL_MACHINE" where the system registry itself is read (Windows,
// no --registry given).
std::string MachineHiveName();

// A key manager opened on an existing key store (Initialize(true)).
class Store {
public:
    // Throws Failure: NotFound (store or key file missing), WrongKeyFile,
    // Corrupt (not a key store, damaged contents), Busy, Failed.
    static Store Open(const Settings& settings);

    KeyManager::KeyManager& Km() const { return *km_; }
    const Paths& GetPaths() const { return paths_; }
    std::string StoreName() const;
    std::string KeyFileName() const;

    // Ids of the keys with key bytes, in store order.
    std::vector<GUID> Keys() const;
    bool Has(const GUID& id) const;
    // Throws Failure (NotFound) when the store has no key `id`.
    void RequireKey(const GUID& id) const;
    // An encryptor for key `id`; `legacyPassword` may be null.
    EncryptorPtr Encryptor(const GUID& id, const wchar_t* legacyPassword) const;

    // Turns a failed save (result `code` of CreateKey, DeleteKey or
    // ChangeMasterKey) into the failure to report, with the file and the
    // system's reason: Busy when another process holds the store file at
    // `path` locked or has replaced it since it was loaded, Exists for a key
    // id that is taken, Failed otherwise. `path` defaults to the store's.
    [[noreturn]] void SaveFailed(HRESULT code, const std::wstring* path = nullptr) const;

private:
    Store(KeyManagerPtr km, Paths paths, os::FileStamp stamp)
        : km_(std::move(km)), paths_(std::move(paths)), loaded_(stamp) {}

    KeyManagerPtr km_;
    Paths paths_;
    os::FileStamp loaded_;
};

}  // namespace keymgmt
