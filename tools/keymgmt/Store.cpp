/*
 * Settles the store and key-file paths from the settings or the registry, opens a key manager on
 * an existing store, and turns the library's result codes into Failures an operator can act on.
 * Open works in a fixed order: check the files, read the tag, create the manager, call Initialize,
 * diagnose any failure through the library's own record and then the files, report an upgrade, and
 * stamp the store. SaveFailed compares that stamp with the file to detect a replacement.
 * RetryWhileBusy reruns a whole attempt with a randomised pause for as long as it fails Busy.
 */
#include "tools/keymgmt/Store.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "FileSystem/FileSystemUtils.h"
#include "services/VRegistry.h"
#include "tools/keymgmt/Failure.h"
#include "tools/keymgmt/Text.h"

namespace keymgmt {
namespace {

constexpr wchar_t kRegistryKey[] = L"SOFTWARE\\Veltrane\\Arvel Suite";
// A file shorter than this is reported as too short to be a key store.
constexpr std::size_t kTagSize = 23;

struct RegistryKeyRelease {
    // The deleter closes and releases the key on every exit from FromRegistry, including the
    // throws.
    void operator()(VRegistry::Key* key) const noexcept { key->CloseAndRelease(); }
};

std::wstring FromRegistry(const wchar_t* valueName, const char* option) {
    const std::string hive = MachineHiveName();
    // The message names the missing option and the hive, as in "no --store given, and the registry
    // (hive '...') has no value ...".
    const std::string lead = std::string("no ") + option + " given, and the registry (hive '" + hive + "') ";
    std::wstring value;
    try {
        std::unique_ptr<VRegistry::Key, RegistryKeyRelease> key(
            VRegistry::OpenKeyFromRoot(VRegistry::HIVE_LOCAL_MACHINE, kRegistryKey, false));
        if (!key || !key->ValueExists(valueName)) {
            throw Failure(Exit::NotFound, lead + "has no value \"" + Narrow(valueName) + "\"", E_FAIL);
        }
        value = key->ReadStringValue(valueName).str();
    } catch (const VRegistry::KeyException& e) {
        throw Failure(Exit::NotFound, lead + "gives none: " + OneLine(e), E_FAIL);
    }
    // An empty value is refused like a missing one, so the caller never gets an empty path.
    if (value.empty()) {
        throw Failure(Exit::NotFound, lead + "has an empty value \"" + Narrow(valueName) + "\"", E_FAIL);
    }
    return value;
}

}  // namespace

std::string MachineHiveName() {
    const std::string file = Narrow(VRegistry::GetHiveFile(VRegistry::HIVE_LOCAL_MACHINE).str());
    return file.empty() ? std::string("HKEY_LOCAL_MACHINE") : file;
}

namespace {

// rfind with position 0 matches only at the start, so this is a prefix test.
bool LooksLikeKeyStoreTag(const std::string& tag) { return tag.rfind("VLTN_KEY_STORE_VER_", 0) == 0; }

constexpr std::int64_t kMinimumKeyFileBytes = 32;

// The key manager's own account of its last failure, as the failure to
// report; nothing when it has none.
// `saving`: the failure ended a save, which opens the store for writing.
std::optional<Failure> LastFailure(KeyManager::KeyManager& km, HRESULT hr, bool saving) {
    using Cause = KeyManager::FailureInfo::Cause;
    KeyManager::FailureInfo info{};
    // Without a record, or with cause None, the caller falls back to its own checks of the files.
    if (FAILED(km.GetLastFailure(&info)) || info.cause == Cause::None) return std::nullopt;
    const std::string path = Narrow(info.path);
    std::string reason;
    if (info.systemError != 0) reason = ": " + Narrow(VBase::GetSystemErrorDescription(info.systemError).str());
    // Only these two system errors make a failure NotFound; any other nonzero error gives Failed.
    const bool missing = info.systemError == 2 || info.systemError == 3;
    switch (info.cause) {
        case Cause::KeyFile:
            // Without a system error the file was read and is unfit (empty):
            // the caller says so.
            if (info.systemError == 0) return std::nullopt;
            return Failure(missing ? Exit::NotFound : Exit::Failed, "cannot read the key file '" + path + "'" + reason,
                           hr);
        case Cause::KeyStoreRead:
            // During a save the store is opened for writing, so a read failure means the save
            // failed and the file was not changed.
            if (saving) {
                return Failure(Exit::Failed,
                               "cannot save the key store '" + path + "'" + reason + "; it was left as it was", hr);
            }
            return Failure(missing ? Exit::NotFound : Exit::Failed, "cannot read the key store '" + path + "'" + reason,
                           hr);
        case Cause::KeyStoreDecrypt:
            return std::nullopt;  // told apart from a file that is no store by the caller
        case Cause::KeyStoreFormat: {
            const std::string tag = ReadStoreTag(info.path);
            // The size is checked first: a short file is "too short", one without the prefix is
            // "not a key store", and any other tag is quoted as one this keymgmt does not read.
            if (os::SizeOf(path) < static_cast<std::int64_t>(kTagSize)) {
                return Failure(Exit::Corrupt, "'" + path + "' is too short to be a key store", hr);
            }
            if (!LooksLikeKeyStoreTag(tag)) return Failure(Exit::Corrupt, "'" + path + "' is not a key store", hr);
            return Failure(Exit::Corrupt, "the key store '" + path + "' has the tag " + tag + ", which this keymgmt does not read",
                           hr);
        }
        case Cause::Busy:
            return Failure(Exit::Busy, "the key store '" + path + "' is locked by another process; it was left as it was",
                           hr);
        case Cause::Changed:
            return Failure(Exit::Busy,
                           "the key store '" + path +
                               "' was changed by another process meanwhile; it was left as it was, run the command "
                               "again",
                           hr);
        case Cause::Write:
            return Failure(Exit::Failed, "cannot save the key store '" + path + "'" + reason + "; it was left as it was",
                           hr);
        case Cause::KeyExists:
            return Failure(Exit::Exists, "the key store '" + path + "' holds that key id already", hr);
        case Cause::InvalidArgument:
            return Failure(Exit::Usage, "invalid argument for '" + path + "'" + reason, hr);
        default:
            return Failure(Exit::Failed, "cannot use '" + path + "'" + reason, hr);
    }
}

void SleepBriefly(int attempt) {
    unsigned char random[2] = {0, 0};
    (void)os::RandomBytes(random, sizeof random);
    // The ceiling doubles from 25 ms on attempt 0 to 400 ms from attempt 4 on, so attempt 0 sleeps
    // 10 to 34 ms and attempt 4 sleeps 10 to 409 ms. When RandomBytes fails the bytes stay zero
    // and the pause is 10 ms.
    const int ceiling = std::min(400, 25 << std::min(attempt, 4));
    const int ms = 10 + (random[0] | random[1] << 8) % ceiling;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

Paths ResolvePaths(const Settings& settings) {
    Paths paths;
    // Each path is taken on its own, so a given --store still reads the key file path from the
    // registry.
    paths.store = settings.store.empty() ? FromRegistry(L"KeyStore Path", "--store")
                                         : PathArgument(settings.store, "--store");
    paths.keyFile = settings.keyFile.empty() ? FromRegistry(L"Key Path", "--key-file")
                                             : PathArgument(settings.keyFile, "--key-file");
    return paths;
}

std::string ReadStoreTag(const std::wstring& path) {
    std::ifstream in(Narrow(path), std::ios::binary);
    char bytes[kTagSize];
    // A file shorter than the tag gives "", which fails the prefix test.
    if (!in.read(bytes, kTagSize)) return "";
    std::string tag;
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // The tag ends at its first zero byte; a byte such as 0x01 is shown as \x01, which fits
        // escaped with its terminator.
        if (c == 0) break;
        if (c >= 0x20 && c < 0x7F) {
            tag.push_back(ch);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            tag += escaped;
        }
    }
    return tag;
}

namespace {

// Initialize reports every one of these as E_FAIL; telling them apart first
// is what lets the operator act on the message.
void RequireStoreFiles(const Paths& paths) {
    const std::string store = Narrow(paths.store);
    const std::string keyFile = Narrow(paths.keyFile);
    // A directory at the store path gets its own message instead of "no key store".
    if (!VFileSystem::IsFile(paths.store.c_str())) {
        throw Failure(Exit::NotFound,
                      VFileSystem::IsDirectory(paths.store.c_str())
                          ? "the key store '" + store + "' is a directory"
                          : "no key store at '" + store + "' (create one with 'keymgmt init')",
                      HR_FILE_NOT_FOUND);
    }
    if (!VFileSystem::Exists(paths.keyFile.c_str())) {
        throw Failure(Exit::NotFound, "key file '" + keyFile + "' not found", HR_FILE_NOT_FOUND);
    }
    // The library tells neither which file it could not read nor why.
    os::RequireReadableFile(keyFile, "key file");
    // The key file is checked before the store, so when both are unreadable the key file is named.
    os::RequireReadableFile(store, "key store");
}

// The failure `hr` of Initialize, as the most telling cause found: the
// library's own record of it, else what the files show.
[[noreturn]] void ThrowLoadFailure(KeyManager::KeyManager& km, HRESULT hr, const Paths& paths,
                                   const std::string& tagBefore) {
    const std::string store = Narrow(paths.store);
    const std::string keyFile = Narrow(paths.keyFile);
    // tagBefore is the content Initialize saw: without the key store prefix the file is no store,
    // and with it the key file does not fit or the store is damaged.
    if (hr == E_KEYSTORE_DECRYPT) {
        if (!LooksLikeKeyStoreTag(tagBefore)) {
            throw Failure(Exit::Corrupt, "'" + store + "' is not a key store", hr);
        }
        throw Failure(Exit::WrongKeyFile,
                      "the key file '" + keyFile + "' does not open the key store '" + store +
                          "' (another key file, or a damaged store)",
                      hr);
    }
    // The library's record is preferred; after it come an empty key file, a short store, a lock
    // held elsewhere, and finally a generic failure.
    if (std::optional<Failure> failure = LastFailure(km, hr, false)) throw *failure;
    if (VFileSystem::GetSizeOfFile64(paths.keyFile.c_str()) == 0) {
        throw Failure(Exit::WrongKeyFile, "the key file '" + keyFile + "' is empty", hr);
    }
    if (VFileSystem::GetSizeOfFile64(paths.store.c_str()) < kTagSize) {
        throw Failure(Exit::Corrupt, "'" + store + "' is too short to be a key store", hr);
    }
    if (os::IsLockedByAnother(store)) {
        throw Failure(Exit::Busy, "the key store '" + store + "' is locked by another process", hr);
    }
    throw Failure(Exit::Failed, "cannot load the key store '" + store + "'", hr);
}

}  // namespace

Store Store::Open(const Settings& settings) {
    Paths paths = ResolvePaths(settings);
    const std::string store = Narrow(paths.store);
    RequireStoreFiles(paths);
    WarnIfKeyFileExposed(paths.keyFile);
    // The tag is read before Initialize, which may upgrade the store and rewrite it.
    const std::string tagBefore = ReadStoreTag(paths.store);

    KeyManager::KeyManager* raw = nullptr;
    HRESULT hr = KeyManager::CreateKeyManager(&raw, paths.store.c_str(), paths.keyFile.c_str());
    if (FAILED(hr)) throw Failure(Exit::Failed, "cannot create a key manager", hr);
    // Ownership passes to km only after a successful create; the deleter releases the manager on
    // any later throw.
    KeyManagerPtr km(raw);

    try {
        hr = km->Initialize(true);
    } catch (const VBase::Message& e) {
        // An exception from Initialize is taken to mean damaged contents rather than a missing or
        // unreadable file.
        throw Failure(Exit::Corrupt, "the key store '" + store + "' is damaged" + Explain(e), E_FAIL);
    }
    if (FAILED(hr)) ThrowLoadFailure(*km, hr, paths, tagBefore);

    // Initialize brings a store with an older tag up to date and saves it;
    // say so, since the upgrade also adds the predefined keys.
    const std::string tagAfter = ReadStoreTag(paths.store);
    if (tagAfter != tagBefore) {
        std::fprintf(stderr, "keymgmt: upgraded the key store '%s' from %s to %s\n", store.c_str(), tagBefore.c_str(),
                     tagAfter.c_str());
    }
    // The stamp is taken after any upgrade save, so SaveFailed compares against the file as this
    // process left it.
    const os::FileStamp stamp = os::Stamp(store);
    return Store(std::move(km), std::move(paths), stamp);
}

std::string Store::StoreName() const { return Narrow(paths_.store); }
std::string Store::KeyFileName() const { return Narrow(paths_.keyFile); }

std::vector<GUID> Store::Keys() const {
    std::vector<GUID> ids;
    for (;;) {
        std::uint64_t count = 0;
        // The first call passes an empty buffer. With 3 keys it reports count 3, the buffer grows
        // to 3, and the second call fits and returns; keys added between the calls make it loop
        // again.
        const HRESULT hr = km_->ListKeys(ids.data(), ids.size(), &count);
        if (FAILED(hr)) throw Failure(Exit::Failed, "cannot list the keys", hr);
        if (count <= ids.size()) {
            ids.resize(count);
            return ids;
        }
        ids.resize(count);
    }
}

bool Store::Has(const GUID& id) const {
    bool exists = false;
    const HRESULT hr = km_->HasKey(id, &exists);
    if (FAILED(hr)) throw Failure(Exit::Failed, "cannot look the key up", hr);
    return exists;
}

void Store::RequireKey(const GUID& id) const {
    if (!Has(id)) {
        throw Failure(Exit::NotFound, "no key " + GuidText(id) + " in the key store '" + StoreName() + "'", S_FALSE);
    }
}

EncryptorPtr Store::Encryptor(const GUID& id, const wchar_t* legacyPassword) const {
    RequireKey(id);
    // RequireKey comes first so a missing key is reported as NotFound instead of a null encryptor.
    EncryptorPtr encryptor(KeyManager::CreateEncryptorDecryptorW(id, km_.get(), legacyPassword));
    if (!encryptor) throw Failure(Exit::Failed, "cannot make an encryptor for key " + GuidText(id), E_FAIL);
    return encryptor;
}

void Store::SaveFailed(HRESULT code, const std::wstring* path) const {
    // The library's record is read with saving set; the lock test and the stamp test follow only
    // when there is no record.
    if (std::optional<Failure> failure = LastFailure(*km_, code, true)) throw *failure;
    const std::string target = Narrow(path ? *path : paths_.store);
    if (os::IsLockedByAnother(target)) {
        throw Failure(Exit::Busy, "the key store '" + target + "' is locked by another process; it was left as it was",
                      code);
    }
    // loaded_ is the stamp of the store, so the test applies only when no other path is given.
    if (!path && os::Stamp(target) != loaded_) {
        throw Failure(Exit::Busy,
                      "the key store '" + target +
                          "' was changed by another process meanwhile; it was left as it was, run the command again",
                      code);
    }
    throw Failure(Exit::Failed, "cannot save the key store '" + target + "'; it was left as it was", code);
}

void RetryWhileBusy(const Settings& settings, const std::function<void()>& attempt) {
    // With waitSeconds 10 the deadline is 10000 ms away; with 0 the first Busy failure is rethrown
    // at once.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<std::int64_t>(settings.waitSeconds * 1000));
    for (int tries = 0;; ++tries) {
        try {
            attempt();
            return;
        } catch (const Failure& e) {
            // Failures other than Busy pass straight through, and after the deadline the last Busy
            // failure is the one that stands.
            if (e.GetExit() != Exit::Busy || std::chrono::steady_clock::now() >= deadline) throw;
        }
        // The pause happens outside the catch, and tries feeds the growing ceiling of
        // SleepBriefly.
        SleepBriefly(tries);
    }
}

void CheckKeyFileFitness(const std::wstring& path, bool force) {
    const std::string name = Narrow(path);
    const os::FileFacts facts = os::Facts(name);
    // An empty key file is refused even with force.
    if (facts.size == 0) throw Failure(Exit::WrongKeyFile, "the key file '" + name + "' is empty", E_FAIL);
    std::string problem;
    // Only one problem is reported: a short file whose mode is also exposed is named for its size
    // alone.
    if (facts.size < kMinimumKeyFileBytes) {
        problem = "the key file '" + name + "' holds " + std::to_string(facts.size) + " bytes, fewer than " +
                  std::to_string(kMinimumKeyFileBytes);
    } else if (os::ExposedMode(facts.mode)) {
        problem = "the key file '" + name + "' has mode " + os::ModeText(facts.mode) +
                  ": group or others may read or write it (chmod 600 it)";
    }
    if (problem.empty()) return;
    if (!force) throw Failure(Exit::WrongKeyFile, problem + "; --force adopts it anyway", E_INVALIDARG);
    std::fprintf(stderr, "keymgmt: warning: %s; adopted because of --force\n", problem.c_str());
}

void WarnIfKeyFileExposed(const std::wstring& path) {
    // The static flag makes the warning appear at most once per process.
    static bool warned = false;
    const std::string name = Narrow(path);
    const os::FileFacts facts = os::Facts(name);
    // Only the others-read bit 004 triggers this warning, and a missing key file gives none.
    if (warned || !facts.exists || (facts.mode & 004) == 0) return;
    warned = true;
    std::fprintf(stderr, "keymgmt: warning: the key file '%s' (mode %s) is readable by every user (chmod 600 it)\n",
                 name.c_str(), os::ModeText(facts.mode).c_str());
}

}  // namespace keymgmt
