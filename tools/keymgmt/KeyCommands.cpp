// Commands on the key store itself: init, create-key, delete-key, has-key,
// list, info and change-master-key.

#include <cstdio>

#include "FileSystem/FileSystemUtils.h"
#include "tools/keymgmt/Commands.h"
#include "tools/keymgmt/Text.h"

namespace keymgmt {
namespace {

// Size of every key file this file creates, passed straight to the random generator and the file
// writer; the success messages of init and change-master-key print the same count of 64 bytes.
constexpr std::size_t kKeyFileBytes = 64;

// The directory that must exist for a new file at `path`.
void RequireDirectoryFor(const std::wstring& path) {
    // A bare file name such as "store.db" gives an empty directory, so the check is skipped and
    // the current directory is taken as given.
    const std::wstring directory = DirectoryOf(path);
    if (!directory.empty() && !VFileSystem::IsDirectory(directory.c_str())) {
        throw Failure(Exit::NotFound, "the directory '" + Narrow(directory) + "' does not exist", HR_FILE_NOT_FOUND);
    }
}

// Anything at `path` counts, whether file or directory; `why` is appended to the message so the
// operator learns which rule refused it.
void RefuseExisting(const std::wstring& path, const std::string& why) {
    if (VFileSystem::Exists(path.c_str())) {
        throw Failure(Exit::Failed, "'" + Narrow(path) + "' already exists; " + why, HR_FILE_EXISTS);
    }
}

// Removes a key file this command created when the command fails after all,
// so that a failed command leaves nothing behind.
class CreatedKeyFile {
public:
    // The file is written in the constructor, so it exists as soon as the optional is emplaced. If
    // CreateKeyFile throws, no object exists and the destructor never runs, so nothing is removed.
    explicit CreatedKeyFile(std::wstring path) : path_(std::move(path)) { CreateKeyFile(path_); }
    CreatedKeyFile(const CreatedKeyFile&) = delete;
    CreatedKeyFile& operator=(const CreatedKeyFile&) = delete;
    // Runs on every exit path, including a throw, unless Keep was called first. The removal result
    // is not inspected, so a failed removal does not replace the error already in flight.
    ~CreatedKeyFile() {
        if (!kept_) VFileSystem::RemoveFile(path_.c_str(), nullptr);
    }
    // Call only once the command has fully succeeded; any throw before this point deletes the new
    // key file.
    void Keep() { kept_ = true; }

private:
    std::wstring path_;
    bool kept_ = false;
};

// An empty result stands for "no timestamp": a failed read is not an error here, and callers print
// it as null in JSON or "none" in text.
std::string Timestamp(KeyManager::KeyManager& km) {
    VDataType::DateTime time;
    if (FAILED(km.GetKeyStoreTimestamp(&time))) return "";
    return IsoTime(time);
}

// Picks the singular only for exactly one, for example 0 gives "0 keys", 1 gives "1 key" and 2
// gives "2 keys".
std::string KeyCountText(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " key" : " keys");
}

}  // namespace

// Writes the bytes unformatted through stdio; a write error is not checked here but shows up later
// through ferror on stdout.
void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Worked examples: "/a/b/c" gives "/a/b", "/c" gives "/" (the root keeps its slash), and "c" gives
// "" (no directory part).
std::wstring DirectoryOf(const std::wstring& path) {
#if defined(_WIN32)
    // Windows accepts both separators, so the last of either counts. For example "C:\keys" has its
    // separator at index 2 after "C:" and gives "C:\", while "C:\a\b" gives "C:\a".
    const auto slash = path.find_last_of(L"\\/");
    // The root of a drive ("C:\") keeps its separator.
    if (slash == 2 && path[1] == L':') return path.substr(0, 3);
#else
    const auto slash = path.rfind(L'/');
#endif
    if (slash == std::wstring::npos) return L"";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// The random generator is asked before anything touches the disk, so a generator failure leaves no
// file. The buffer is wiped on both the failing and the succeeding path so the key bytes do not
// stay on the stack.
void CreateKeyFile(const std::wstring& path) {
    unsigned char bytes[kKeyFileBytes];
    if (!os::RandomBytes(bytes, sizeof bytes)) {
        throw Failure(Exit::Failed, "the random generator failed", E_FAIL);
    }
    try {
        os::CreatePrivateFile(Narrow(path), bytes, sizeof bytes);
    } catch (...) {
        os::Wipe(bytes, sizeof bytes);
        throw;
    }
    os::Wipe(bytes, sizeof bytes);
}

// Every refusal (same path, existing store, missing directory, missing or unfit key file) is
// checked before any file is created. A key file created with --new-key-file is removed again by
// CreatedKeyFile if anything later throws.
Exit RunInit(const Settings& settings, bool newKeyFile, bool force) {
    const Paths paths = ResolvePaths(settings);
    const std::string store = Narrow(paths.store);
    const std::string keyFile = Narrow(paths.keyFile);

    // A plain string comparison; two different spellings of one file are not caught here.
    if (paths.store == paths.keyFile) {
        throw Failure(Exit::Usage, "the key store and the key file must be two files", E_INVALIDARG);
    }
    RefuseExisting(paths.store, "init never replaces a key store");
    RequireDirectoryFor(paths.store);
    std::optional<CreatedKeyFile> created;
    if (newKeyFile) {
        RefuseExisting(paths.keyFile, "init --new-key-file never replaces a key file");
        RequireDirectoryFor(paths.keyFile);
        // The key file is created only after both refusals for it have passed, so an existing key
        // file is never overwritten.
        created.emplace(paths.keyFile);
    } else if (!VFileSystem::Exists(paths.keyFile.c_str())) {
        throw Failure(Exit::NotFound, "key file '" + keyFile + "' not found (add --new-key-file to create one)",
                      HR_FILE_NOT_FOUND);
    } else {
        os::RequireReadableFile(keyFile, "key file");
        // `force` is passed through to the fitness check of an existing key file.
        CheckKeyFileFitness(paths.keyFile, force);
    }

    KeyManager::KeyManager* raw = nullptr;
    HRESULT hr = KeyManager::CreateKeyManager(&raw, paths.store.c_str(), paths.keyFile.c_str());
    if (FAILED(hr)) throw Failure(Exit::Failed, "cannot create a key manager", hr);
    // The raw pointer is handed to KeyManagerPtr right after creation succeeds, so every later
    // throw still releases the key manager.
    KeyManagerPtr km(raw);
    hr = km->Initialize(false);
    // A store that exists now must have been created by someone else after RefuseExisting passed.
    // It is reported as Busy and left untouched, even when Initialize itself succeeded.
    if (FAILED(hr) || VFileSystem::Exists(paths.store.c_str())) {
        if (VFileSystem::Exists(paths.store.c_str())) {
            throw Failure(Exit::Busy, "a key store appeared at '" + store + "' meanwhile; it was left as it was",
                          HR_FILE_EXISTS);
        }
        // With no competing store, an empty key file gets its own exit status; any other failure
        // is reported as an unreadable key file.
        if (VFileSystem::GetSizeOfFile64(paths.keyFile.c_str()) == 0) {
            throw Failure(Exit::WrongKeyFile, "the key file '" + keyFile + "' is empty", hr);
        }
        throw Failure(Exit::Failed, "cannot read the key file '" + keyFile + "'", hr);
    }

    // The key manager writes its store only when the table changes or the
    // master key does. Re-keying to the same key file after a successful
    // Initialize writes the (empty) table under that key: a new store, which
    // the key manager publishes only while the path is still free.
    hr = km->SetKeyStoreTimestamp(VDataType::DateTime::NowUtc());
    // Re-keying runs only if setting the timestamp succeeded, so one failure check covers both
    // calls. The null target means no separate output path, as in change-master-key without
    // --new-store.
    if (SUCCEEDED(hr)) hr = km->ChangeMasterKey(paths.keyFile.c_str(), nullptr);
    if (FAILED(hr)) {
        // As after Initialize, a store found here after a failure came from elsewhere and is
        // reported as Busy rather than as a write failure.
        if (VFileSystem::Exists(paths.store.c_str())) {
            throw Failure(Exit::Busy, "a key store appeared at '" + store + "' meanwhile; it was left as it was", hr);
        }
        throw Failure(Exit::Failed, "cannot write the key store '" + store + "'", hr);
    }

    // Keep is reached only after the store is written, so a key file created by this run survives
    // only together with its store.
    if (created) {
        created->Keep();
        Print("created key file '" + keyFile + "' (64 random bytes, mode 0600)\n");
    }
    Print("created key store '" + store + "' (no keys)\n");
    return Exit::Ok;
}

// The GUID is fixed before the retry loop, so every retry tries to create the same key and the id
// printed at the end is the one saved.
Exit RunCreateKey(const Settings& settings, const std::optional<std::string>& id) {
    GUID guid{};
    if (id) {
        guid = GuidArgument(*id);
    } else {
        VBase::CreateGUID(guid);
    }
    // The lambda opens the store itself, so each run of it works on a fresh read of the store
    // rather than a stale table.
    RetryWhileBusy(settings, [&] {
        const Store store = Store::Open(settings);
        // An existing id is never overwritten; the message warns that replacing it makes data
        // encrypted under it unreadable.
        if (store.Has(guid)) {
            throw Failure(Exit::Exists,
                          "key " + GuidText(guid) +
                              " already exists; delete it first to replace it (data encrypted with it can then no "
                              "longer be decrypted)",
                          HR_FILE_EXISTS);
        }
        // The key is named by the GUID's string form from VBase::Guid2String, the same form
        // RunDeleteKey passes to DeleteKey.
        const KeyManager::KeyIdentifier identifier{VBase::Guid2String(guid).str(), 1};
        std::uint32_t status = 0;
        std::wstring echoed;
        const HRESULT hr = store.Km().CreateKey(2, &identifier, &status, &echoed);
        // A failed save is handed to store.SaveFailed, which turns the result into the command's
        // failure.
        if (FAILED(hr)) store.SaveFailed(hr);
    });
    // The key is saved: its id must reach the operator even when standard
    // output cannot take it.
    const std::string text = GuidText(guid);
    Print(text + "\n");
    // fflush forces the buffered id out now, so a write failure is caught while the command can
    // still report the id in its error message.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        throw Failure(Exit::Failed, "created key " + text + ", but cannot write its id to standard output", E_FAIL);
    }
    return Exit::Ok;
}

// DeleteKey returns S_FALSE when the id is not in the table; that is reported as NotFound, while
// real failures go to SaveFailed.
Exit RunDeleteKey(const Settings& settings, const std::string& id) {
    const GUID guid = GuidArgument(id);
    RetryWhileBusy(settings, [&] {
        const Store store = Store::Open(settings);
        const std::wstring text = VBase::Guid2String(guid).str();
        std::wstring echoed;
        const HRESULT hr = store.Km().DeleteKey(&text, &echoed);
        if (hr == S_FALSE) {
            throw Failure(Exit::NotFound,
                          "no key " + GuidText(guid) + " in the key store '" + store.StoreName() + "'", hr);
        }
        if (FAILED(hr)) store.SaveFailed(hr);
    });
    return Exit::Ok;
}

// Prints nothing and answers only through the exit status: Ok if the key is present, No if not.
Exit RunHasKey(const Settings& settings, const std::string& id) {
    const GUID guid = GuidArgument(id);
    const Store store = Store::Open(settings);
    return store.Has(guid) ? Exit::Ok : Exit::No;
}

// The whole listing is built in one string and printed once at the end, so a failure while
// gathering prints no partial output.
Exit RunList(const Settings& settings, bool json) {
    const Store store = Store::Open(settings);
    const std::vector<GUID> keys = store.Keys();
    const std::string tag = ReadStoreTag(store.GetPaths().store);
    const std::string timestamp = Timestamp(store.Km());
    std::string out;
    if (json) {
        out += "{\n";
        out += "  \"keyStore\": " + JsonString(store.StoreName()) + ",\n";
        out += "  \"tag\": " + JsonString(tag) + ",\n";
        out += "  \"timestamp\": " + (timestamp.empty() ? std::string("null") : JsonString(timestamp)) + ",\n";
        out += "  \"count\": " + std::to_string(keys.size()) + ",\n";
        out += "  \"keys\": [";
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // The first entry is preceded by a newline and indent, later ones by a comma. For two
            // keys this gives "[\n    "A",\n    "B"\n  ]".
            out += (i ? ",\n    " : "\n    ") + JsonString(GuidText(keys[i]));
        }
        // With no keys the array closes on the same line, giving "[]".
        out += keys.empty() ? "]\n" : "\n  ]\n";
        out += "}\n";
    } else {
        out += "key store  " + store.StoreName() + "\n";
        out += "tag        " + tag + "\n";
        out += "timestamp  " + (timestamp.empty() ? std::string("none") : timestamp) + "\n";
        out += "keys       " + std::to_string(keys.size()) + "\n";
        for (const GUID& id : keys) out += "  " + GuidText(id) + "\n";
    }
    Print(out);
    return Exit::Ok;
}

Exit RunInfo(const Settings& settings, bool json) {
    const Store store = Store::Open(settings);
    KeyManager::KeyStoreInfo info{};
    const HRESULT hr = store.Km().GetKeyStoreInfo(&info);
    if (FAILED(hr)) throw Failure(Exit::Failed, "cannot read the key store's information", hr);
    // The tag is read from the store path the key manager reports, which may come from the
    // registry rather than from --store.
    const std::string tag = ReadStoreTag(info.keyStorePath);
    const std::string timestamp = Timestamp(store.Km());
    const std::string hive = MachineHiveName();
    // The hive is shown only when --store or --key-file was left out, that is, when at least one
    // path was not taken from the command line.
    const bool fromRegistry = settings.store.empty() || settings.keyFile.empty();
    std::string out;
    if (json) {
        out += "{\n";
        out += "  \"keyStore\": " + JsonString(Narrow(info.keyStorePath)) + ",\n";
        out += "  \"keyFile\": " + JsonString(Narrow(info.keyPath)) + ",\n";
        out += "  \"registryHive\": " + (fromRegistry ? JsonString(hive) : std::string("null")) + ",\n";
        out += "  \"tag\": " + JsonString(tag) + ",\n";
        out += "  \"formatCurrent\": " + std::string(info.keyStoreFormatCurrent ? "true" : "false") + ",\n";
        out += "  \"keyCount\": " + std::to_string(info.keyCount) + ",\n";
        out += "  \"timestamp\": " + (timestamp.empty() ? std::string("null") : JsonString(timestamp)) + "\n";
        out += "}\n";
    } else {
        out += "key store      " + Narrow(info.keyStorePath) + "\n";
        out += "key file       " + Narrow(info.keyPath) + "\n";
        out += "registry hive  " + (fromRegistry ? hive : std::string("not used")) + "\n";
        // A store whose format is not current is shown as awaiting upgrade next to its tag.
        out += "format         " + tag + (info.keyStoreFormatCurrent ? " (current)" : " (awaiting upgrade)") + "\n";
        out += "keys           " + std::to_string(info.keyCount) + "\n";
        out += "timestamp      " + (timestamp.empty() ? std::string("none") : timestamp) + "\n";
    }
    Print(out);
    return Exit::Ok;
}

namespace {

// The new key file of change-master-key: created (and `created` set) when
// nothing is at its path, else checked to be a readable key file fit for use.
void PrepareNewKeyFile(const Store& store, const std::wstring& newKey, bool force,
                       std::optional<CreatedKeyFile>& created) {
    // Nothing at the path means a new key file is created, first checking that its directory
    // exists. Ownership is then handed to the owner of the store's current key file.
    if (!VFileSystem::Exists(newKey.c_str())) {
        RequireDirectoryFor(newKey);
        created.emplace(newKey);
        // The service that reads the old key file must read the new one
        // too, also when root runs this command.
        os::TakeOwnerOf(Narrow(newKey), store.KeyFileName());
        return;
    }
    // An existing path must be a regular file; `facts.kind` names what was found instead, such as
    // a directory.
    const os::FileFacts facts = os::Facts(Narrow(newKey));
    if (!facts.regular) {
        throw Failure(Exit::Usage, "--new-key-file '" + Narrow(newKey) + "' is a " + facts.kind, E_INVALIDARG);
    }
    os::RequireReadableFile(Narrow(newKey), "key file");
    CheckKeyFileFitness(newKey, force);
}

// Reads the store at `written` back with the new key file before the command
// says it is done: the operator is about to rely on that key file alone.
void CheckReadsBack(const Store& store, const std::wstring& written, const std::wstring& newKey) {
    // Only the two paths are set, so the check opens exactly the written store with exactly the
    // new key file and never falls back to the registry for either.
    Settings check;
    check.store = Narrow(written);
    check.keyFile = Narrow(newKey);
    const Store reopened = Store::Open(check);
    // Vector comparison: the reopened store must list the same keys in the same order as the store
    // that was saved.
    if (reopened.Keys() != store.Keys()) {
        throw Failure(Exit::Failed, "the key store '" + Narrow(written) + "' does not read back as written", E_FAIL);
    }
}

}  // namespace

// The --new-store target is refused if anything is at that path or its directory is missing. Both
// checks happen before the retry loop and before any key file is created.
Exit RunChangeMasterKey(const Settings& settings, const std::string& newKeyFile,
                        const std::optional<std::string>& newStore, bool force) {
    const std::wstring newKey = PathArgument(newKeyFile, "--new-key-file");
    std::optional<std::wstring> target;
    if (newStore) {
        target = PathArgument(*newStore, "--new-store");
        RefuseExisting(*target, "--new-store never replaces a file");
        RequireDirectoryFor(*target);
    }
    std::optional<CreatedKeyFile> created;
    std::optional<Store> opened;
    RetryWhileBusy(settings, [&] {
        // Each attempt drops the store from the previous attempt and opens a fresh one; `opened`
        // outlives the lambda so the code after the loop can use the store that was saved.
        opened.reset();
        opened.emplace(Store::Open(settings));
        const Store& store = *opened;
        // A key file that is (or becomes) the store it opens would be
        // overwritten by the save, and every key lost with it.
        if (os::SameFile(Narrow(newKey), store.StoreName()) || (target && *target == newKey)) {
            // Compares against the opened store's real file and, for --new-store, against the
            // target path by string.
            throw Failure(Exit::Usage, "the new key file must not be the key store", E_INVALIDARG);
        }
        // The new key file is prepared only on the first attempt; on a retry `created` is already
        // set, or the existing file has already passed its checks.
        if (!created) PrepareNewKeyFile(store, newKey, force, created);
        const HRESULT hr = store.Km().ChangeMasterKey(newKey.c_str(), target ? target->c_str() : nullptr);
        if (FAILED(hr)) {
            // If the target path now exists, another process put a file there during the save; it
            // is reported as Busy and not removed.
            if (target && VFileSystem::Exists(target->c_str())) {
                throw Failure(Exit::Busy,
                              "a file appeared at '" + Narrow(*target) + "' meanwhile; it was left as it was", hr);
            }
            // The target, when given, is passed so the failure is reported for the file that was
            // to be written.
            store.SaveFailed(hr, target ? &*target : nullptr);
        }
    });
    const Store& store = *opened;
    // The key count comes from the store of the last attempt, which is the table that was written.
    const std::size_t keyCount = store.Keys().size();

    // Without --new-store the store was rewritten in place, so the read-back opens the original
    // store path with the new key file.
    CheckReadsBack(store, target ? *target : store.GetPaths().store, newKey);

    // Keep follows the read-back, so a read-back failure also removes a key file this command
    // created.
    if (created) {
        created->Keep();
        Print("created key file '" + Narrow(newKey) + "' (64 random bytes, mode 0600)\n");
    }
    if (target) {
        Print("wrote the key store '" + Narrow(*target) + "' (" + KeyCountText(keyCount) +
              ") under the key file '" + Narrow(newKey) + "'; '" + store.StoreName() +
              "' is unchanged and still opens with '" + store.KeyFileName() + "'\n");
    } else {
        Print("the key store '" + store.StoreName() + "' (" + KeyCountText(keyCount) +
              ") now opens with the key file '" + Narrow(newKey) + "' only\n");
    }
    return Exit::Ok;
}

}  // namespace keymgmt
