// Initialisation and reconfiguration: paths from the creator or the registry,
// requireKeyStore, switching stores, changing the master key, and the
// upgrade of a store with another tag.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cerrno>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "KeyManagerTestSupport.h"
#include "platform/Error.h"
#include "platform/FaultInjection.h"

namespace {

using namespace km_test;

// Exercises the key manager's setup and reconfiguration through table-driven gtest cases:
// Initialize with paths handed to MakeKm or read from a registry hive file installed by
// ScopedHive, SwitchKeyStore, ChangeMasterKey, the upgrade of stores written under another tag,
// reloads that are refused memory, and the record that GetLastFailure returns. Each case builds
// its own StoreDir and writes stores and key files through the km_test and vtkm_test helpers. It
// then checks paths, master key, key table and store bytes through Impl. Fault injection from
// platform::fault, each time scoped by a ScopedDisarm, makes a chosen open, read, write, sync,
// rename or memory call fail. Many cases end by loading the store with a fresh key manager,
// because only that shows what reached the disk.
std::string Utf8(const std::filesystem::path& p) { return p.string(); }

// ---------------------------------------------------------------------------
// Initialize.

struct InitRow {
    // Label for SCOPED_TRACE, so a failing expectation names its row.
    std::string what;
    std::function<std::string(const StoreDir&)> hive;  // null: no hive file
    const wchar_t* storeArg;                           // "S": the store, "K": the key file, else as given
    // Resolved like storeArg; null hands MakeKm a null key path, so Initialize has to look the key
    // path up in the hive.
    const wchar_t* keyArg;
    // Passed straight to Initialize.
    bool requireKeyStore;
    // Expected Initialize result; it also decides whether IsInitialized must be true and whether
    // the later Create must fail.
    HRESULT result;
    std::wstring storePathAfter;  // "S"/"K" as above
    // Resolved like keyPathAfter's sibling; an empty text expects an empty key path after
    // Initialize.
    std::wstring keyPathAfter;
    // Whether GetMasterKey must be non-null afterwards; a failed Initialize must leave none.
    bool masterKeyAfter;
    // Number of keys AllKeys sees; 2 matches the two ids MakeStore writes in every row.
    std::size_t keysAfter;
};

// Every row starts from a new directory holding a two-key store, its key file and a stray
// other.key, so no row sees another row's state.
TEST(InitializeFailures, ConfigurationRegistryAndFiles) {
    // Hive text naming this row's store and key file; it takes the StoreDir because the directory
    // exists only once the row runs.
    const auto both = [](const StoreDir& d) {
        return Hive(RegValue("KeyStore Path", Utf8(d.Store())) + RegValue("Key Path", Utf8(d.KeyFile())));
    };
    // Where Initialize fails after reading one path, that path is kept: the rows with "Key Path"
    // absent or empty expect storePathAfter S, but the key path stays empty.
    const std::vector<InitRow> rows = {
        {"no hive file", nullptr, nullptr, L"K", false, E_FAIL, L"", L"K", false, 0},
        {"a malformed hive", [](const StoreDir&) { return std::string("REGEDIT4\r\n[x\r\n"); }, nullptr, L"K", false,
         E_FAIL, L"", L"K", false, 0},
        {"the hive lacks the key",
         [](const StoreDir&) { return std::string("Windows Registry Editor Version 5.00\r\n[SOFTWARE\\Other]\r\n"); },
         nullptr, nullptr, false, E_FAIL, L"", L"", false, 0},
        {"\"KeyStore Path\" absent",
         [](const StoreDir& d) { return Hive(RegValue("Key Path", Utf8(d.KeyFile()))); }, nullptr, nullptr, false,
         E_FAIL, L"", L"", false, 0},
        {"\"Key Path\" absent: the store path read before stays",
         [](const StoreDir& d) { return Hive(RegValue("KeyStore Path", Utf8(d.Store()))); }, nullptr, nullptr, true,
         E_FAIL, L"S", L"", false, 0},
        {"both values from the registry", both, nullptr, nullptr, true, S_OK, L"S", L"K", true, 2},
        {"empty texts from the creator act like null", both, L"", L"", true, S_OK, L"S", L"K", true, 2},
        {"paths from the creator: the registry is never read",
         [](const StoreDir&) { return std::string("garbage"); }, L"S", L"K", true, S_OK, L"S", L"K", true, 2},
        {"only the empty path is read from the registry",
         [](const StoreDir& d) { return Hive(RegValue("Key Path", Utf8(d.KeyFile()))); }, L"S", nullptr, true, S_OK,
         L"S", L"K", true, 2},
        {"\"KeyStore Path\" empty: no store to load",
         [](const StoreDir& d) { return Hive(RegValue("KeyStore Path", "") + RegValue("Key Path", Utf8(d.KeyFile()))); },
         nullptr, nullptr, false, S_OK, L"", L"K", true, 0},
        {"\"KeyStore Path\" empty with requireKeyStore",
         [](const StoreDir& d) { return Hive(RegValue("KeyStore Path", "") + RegValue("Key Path", Utf8(d.KeyFile()))); },
         nullptr, nullptr, true, E_FAIL, L"", L"", false, 0},
        {"\"Key Path\" empty",
         [](const StoreDir& d) { return Hive(RegValue("KeyStore Path", Utf8(d.Store())) + RegValue("Key Path", "")); },
         nullptr, nullptr, true, E_FAIL, L"S", L"", false, 0},
        {"requireKeyStore and no store: no master key is derived", nullptr, L"missing.store", L"K", true, E_FAIL,
         L"missing.store", L"K", false, 0},
        {"requireKeyStore and a directory at the store path", nullptr, L"K/..", L"K", true, E_FAIL, L"K/..", L"K",
         false, 0},
        {"no store, not required: an empty table", nullptr, L"missing.store", L"K", false, S_OK, L"missing.store",
         L"K", true, 0},
        {"the key file is missing", nullptr, L"S", L"missing.key", true, E_FAIL, L"S", L"missing.key", false, 0},
        // A failed Initialize keeps no master key of a key file whose store it could not read.
        {"the key file is another's", nullptr, L"S", L"other.key", true, E_KEYSTORE_DECRYPT, L"S", L"other.key", false,
         0},
    };
    for (const InitRow& row : rows) {
        SCOPED_TRACE(row.what);
        StoreDir dir;
        dir.MakeStore({NewId(), NewId()});
        // The content differs from the real key file, so its master key cannot decrypt the store;
        // the last row relies on this for E_KEYSTORE_DECRYPT.
        vtkm_test::WriteFile(dir / "other.key", "other");
        // Maps the row codes to real paths. For example, "missing.store" becomes the directory
        // joined with that name. "K/.." becomes the directory itself rather than a path with "..",
        // so the store path names a directory.
        const auto resolve = [&](const wchar_t* arg) -> std::wstring {
            if (!arg) return L"";
            const std::wstring a = arg;
            if (a == L"S") return dir.Store().wstring();
            if (a == L"K") return dir.KeyFile().wstring();
            if (a == L"K/..") return dir.Dir().wstring();
            if (a.empty()) return L"";
            return (dir.Dir() / a).wstring();
        };
        // The hive file is written only when the row supplies text, but ScopedHive is installed
        // anyway. In the "no hive file" row the registry therefore points at a file that does not
        // exist.
        const auto hivePath = dir / "machine.reg";
        if (row.hive) vtkm_test::WriteFile(hivePath, row.hive(dir));
        ScopedHive hive(hivePath);
        const std::wstring storeArg = resolve(row.storeArg);
        const std::wstring keyArg = resolve(row.keyArg);
        // A null row argument passes null, while L"" passes a pointer to an empty string; this
        // lets the empty-text rows check that the two are treated alike.
        KmPtr km = MakeKm(row.storeArg ? storeArg.c_str() : nullptr, row.keyArg ? keyArg.c_str() : nullptr);
        // Initialize must never write the store in any row, including the failing ones; checked
        // right after the call.
        const std::string storeBefore = dir.StoreBytes();

        EXPECT_EQ(km->Initialize(row.requireKeyStore), row.result);
        // Both sides go through resolve, so "S" and "K" compare as full paths and "" as an empty
        // path.
        EXPECT_EQ(Impl(km)->GetKeyStorePath(), resolve(row.storePathAfter.c_str()));
        EXPECT_EQ(Impl(km)->GetKeyPath(), resolve(row.keyPathAfter.c_str()));
        EXPECT_EQ(Impl(km)->GetMasterKey() != nullptr, row.masterKeyAfter);
        // IsInitialized tracks success exactly; a failed Initialize leaves the key manager
        // uninitialised.
        EXPECT_EQ(Impl(km)->IsInitialized(), SUCCEEDED(row.result));
        EXPECT_EQ(AllKeys(km.get()).size(), row.keysAfter);
        EXPECT_EQ(dir.StoreBytes(), storeBefore);
        // Only an initialised key manager creates keys; with an empty store
        // path there is nowhere to save them.
        km->SetKeyStoreTimestamp(Stamp(2020, 1, 1, 0, 0, 0, 0));
        // Example: "no store, not required" succeeds with the path missing.store, so Create must
        // succeed there. "\"KeyStore Path\" empty" also succeeds, but with an empty path, so
        // Create must fail.
        const HRESULT create = Create(km.get(), NewId());
        if (FAILED(row.result) || Impl(km)->GetKeyStorePath().empty()) {
            EXPECT_EQ(create, E_FAIL);
            EXPECT_EQ(dir.StoreBytes(), storeBefore);
        } else {
            EXPECT_EQ(create, S_OK);
        }
    }
}

// After a failed Initialize the store path already read is kept, and the next Initialize reads
// only the path still unset.
TEST(Initialize, PathsReadFromTheRegistryAreNotReadAgain) {
    StoreDir dir;
    const auto keys = dir.MakeStore({NewId()});
    const auto hivePath = dir / "machine.reg";
    vtkm_test::WriteFile(hivePath, Hive(RegValue("KeyStore Path", Utf8(dir.Store()))));
    ScopedHive hive(hivePath);
    // The cast selects MakeKm's const wchar_t* overload; MakeKm also takes filesystem paths.
    KmPtr km = MakeKm(static_cast<const wchar_t*>(nullptr), nullptr);
    EXPECT_EQ(km->Initialize(true), E_FAIL) << "no \"Key Path\"";
    EXPECT_EQ(Impl(km)->GetKeyStorePath(), dir.Store().wstring());

    // The new hive names a different store, but the expectation below shows the value read by the
    // first Initialize wins.
    vtkm_test::WriteFile(hivePath, Hive(RegValue("KeyStore Path", "/nowhere/else") + RegValue("Key Path", Utf8(dir.KeyFile()))));
    ASSERT_EQ(km->Initialize(true), S_OK);
    EXPECT_EQ(Impl(km)->GetKeyStorePath(), dir.Store().wstring()) << "kept from the first lookup";
    EXPECT_EQ(Impl(km)->GetKeyPath(), dir.KeyFile().wstring());
    EXPECT_EQ(AllKeys(km.get()), keys);

    std::filesystem::remove(hivePath);
    // Removing the hive would fail any registry lookup, so success shows neither path is read
    // again.
    EXPECT_EQ(km->Initialize(true), S_OK) << "both paths are set now; the registry is not consulted";
}

// ---------------------------------------------------------------------------
// SwitchKeyStore.

class Switching : public ::testing::Test {
protected:
    // The other store gets its own key file before MakeStore; the rows below rely on each key file
    // opening only its own store.
    void SetUp() override {
        oldKeys_ = dir_.MakeStore({NewId(), NewId()});
        other_.WriteKeyFile("the other store's key");
        otherKeys_ = other_.MakeStore({NewId()});
        km_ = dir_.Km();
        ASSERT_EQ(km_->Initialize(true), S_OK);
        // Snapshot of the first store, used to show a switch never rewrites the store it leaves.
        oldStore_ = dir_.StoreBytes();
    }
    // After a failed switch, both paths and the whole key table must still be the first store's.
    void ExpectOldPathsAndKeys() {
        EXPECT_EQ(Impl(km_)->GetKeyStorePath(), dir_.Store().wstring());
        EXPECT_EQ(Impl(km_)->GetKeyPath(), dir_.KeyFile().wstring());
        EXPECT_EQ(AllKeys(km_.get()), oldKeys_);
    }

    StoreDir dir_;
    StoreDir other_;
    // Grows in the failure test as each row creates a key, so the final reload checks every key
    // written after each failure.
    std::map<std::wstring, Key32> oldKeys_;
    std::map<std::wstring, Key32> otherKeys_;
    std::string oldStore_;
    KmPtr km_;
};

// Each row attempts a switch, checks the failure record, then proves the key manager still saves
// to its own store under its own key.
TEST_F(Switching, FailuresKeepTheOldConfigurationAndNeverWriteAStoreUnderAnotherKey) {
    struct Row {
        std::string what;
        std::function<HRESULT()> call;
        HRESULT result;
        FailureInfo::Cause cause;
        std::wstring path;
    };
    const std::wstring otherStore = other_.Store().wstring();
    const std::wstring otherKey = other_.KeyFile().wstring();
    const std::wstring missing = (dir_ / "missing.store").wstring();
    const std::wstring directory = dir_.Dir().wstring();
    const std::wstring missingKey = (dir_ / "missing.key").wstring();
    const std::wstring oldKey = dir_.KeyFile().wstring();
    const std::wstring thisStore = dir_.Store().wstring();
    using Cause = FailureInfo::Cause;
    // Null arguments are rejected before any file is touched, so the failure path is empty. Every
    // other row names the file that failed: the store, the key file, or the store that did not
    // decrypt.
    const std::vector<Row> rows = {
        {"a null store path", [&] { return km_->SwitchKeyStore(nullptr, otherKey.c_str()); }, E_INVALIDARG,
         Cause::InvalidArgument, L""},
        {"a null key path", [&] { return km_->SwitchKeyStore(otherStore.c_str(), nullptr); }, E_INVALIDARG,
         Cause::InvalidArgument, L""},
        {"a store path that names no file", [&] { return km_->SwitchKeyStore(missing.c_str(), otherKey.c_str()); },
         E_FAIL, Cause::KeyStoreRead, missing},
        {"a directory", [&] { return km_->SwitchKeyStore(directory.c_str(), otherKey.c_str()); }, E_FAIL,
         Cause::KeyStoreRead, directory},
        {"a key file that is missing",
         [&] { return km_->SwitchKeyStore(otherStore.c_str(), missingKey.c_str()); }, E_FAIL, Cause::KeyFile,
         missingKey},
        // The master key of the key file that was tried is dropped with the
        // failed load: the next save writes the old store under its own key.
        {"the other store with this store's key file",
         [&] { return km_->SwitchKeyStore(otherStore.c_str(), oldKey.c_str()); }, E_KEYSTORE_DECRYPT,
         Cause::KeyStoreDecrypt, otherStore},
        {"this store with the other store's key file",
         [&] { return km_->SwitchKeyStore(thisStore.c_str(), otherKey.c_str()); }, E_KEYSTORE_DECRYPT,
         Cause::KeyStoreDecrypt, thisStore},
    };
    // The other store must never be written by any row, not even by the saves that follow each
    // failure.
    const std::string otherBefore = other_.StoreBytes();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.call(), row.result);
        FailureInfo failure;
        ASSERT_EQ(km_->GetLastFailure(&failure), S_OK);
        EXPECT_EQ(failure.cause, row.cause);
        EXPECT_EQ(failure.path, row.path);
        ExpectOldPathsAndKeys();
        // The key manager goes on with its own store and key file.
        const std::wstring id = NewId();
        // If this save used the master key of the key file just tried, the fresh load of this
        // store at the end would fail to decrypt.
        ASSERT_EQ(Create(km_.get(), id), S_OK);
        oldKeys_[id] = *Get(km_.get(), id);
        EXPECT_EQ(other_.StoreBytes(), otherBefore);
        // No temporary file of an aborted save may be left beside the store.
        EXPECT_TRUE(dir_.Temporaries().empty());
    }
    // A new key manager reading each store from disk is the only proof of which key each store was
    // written under.
    KmPtr fresh = dir_.Km();
    ASSERT_EQ(fresh->Initialize(true), S_OK);
    EXPECT_EQ(AllKeys(fresh.get()), oldKeys_);
    KmPtr otherFresh = other_.Km();
    ASSERT_EQ(otherFresh->Initialize(true), S_OK);
    EXPECT_EQ(AllKeys(otherFresh.get()), otherKeys_);
}

TEST_F(Switching, AMalformedStoreThrowsAndLeavesTheOldConfiguration) {
    Plaintext p;
    // A record count of 5 followed by no records, encrypted under the master key of this store's
    // key file. The decrypt succeeds and the parse runs short, so the failure is a format one.
    p.Begin(10).Int32(5).End();
    vtkm_test::WriteFile(other_.Store(), StoreFile(PasswordMasterKey(), p.Contents()));
    const std::string otherBefore = other_.StoreBytes();
    // Unlike the other failures, a malformed store surfaces as an exception; the failure record is
    // still filled in before it leaves.
    EXPECT_THROW(km_->SwitchKeyStore(other_.Store().wstring().c_str(), dir_.KeyFile().wstring().c_str()),
                 VSerialization::ReadStreamException);
    FailureInfo failure;
    ASSERT_EQ(km_->GetLastFailure(&failure), S_OK);
    EXPECT_EQ(failure.cause, FailureInfo::Cause::KeyStoreFormat);
    EXPECT_EQ(failure.path, other_.Store().wstring());
    ExpectOldPathsAndKeys();
    const std::wstring id = NewId();
    ASSERT_EQ(Create(km_.get(), id), S_OK);
    EXPECT_EQ(other_.StoreBytes(), otherBefore);
    KmPtr fresh = dir_.Km();
    ASSERT_EQ(fresh->Initialize(true), S_OK);
    // The key created after the exception went to the first store, which still opens under its own
    // key file.
    EXPECT_TRUE(Get(fresh.get(), id));
}

TEST_F(Switching, ASwitchLoadsTheOtherStoreAndSavesThere) {
    // The other store opens with its own key file, and its keys become the ones with bytes.
    ASSERT_EQ(km_->SwitchKeyStore(other_.Store().wstring().c_str(), other_.KeyFile().wstring().c_str()), S_OK);
    EXPECT_EQ(AllKeys(km_.get()), otherKeys_);
    for (const auto& [id, key] : oldKeys_) {
        EXPECT_TRUE(Has(km_.get(), id)) << "entries of the first store stay, without bytes";
        EXPECT_FALSE(Get(km_.get(), id));
    }
    const std::wstring id = NewId();
    ASSERT_EQ(Create(km_.get(), id), S_OK);
    // The save after the switch must go to the other store only; the first store keeps its bytes
    // from SetUp.
    EXPECT_EQ(dir_.StoreBytes(), oldStore_);
    KmPtr fresh = other_.Km();
    ASSERT_EQ(fresh->Initialize(true), S_OK);
    auto expected = otherKeys_;
    // The expected map takes the new key's bytes from the live key manager, since Create generated
    // them.
    expected[id] = *Get(km_.get(), id);
    EXPECT_EQ(AllKeys(fresh.get()), expected);
}

// ---------------------------------------------------------------------------
// ChangeMasterKey.

class ChangingTheMasterKey : public ::testing::Test {
protected:
    void SetUp() override {
        // The store is made with stamp_, so every Load can check that rewriting under a new key
        // keeps the store's timestamp.
        keys_ = dir_.MakeStore({NewId(), NewId(), NewId()}, stamp_);
        vtkm_test::WriteFile(newKey_, "a new key file");
        km_ = dir_.Km();
        ASSERT_EQ(km_->Initialize(true), S_OK);
        before_ = dir_.StoreBytes();
    }
    // What a fresh key manager on (store, key) gives.
    HRESULT Load(const std::filesystem::path& store, const std::filesystem::path& key,
                 std::map<std::wstring, Key32>* keys = nullptr) {
        // A separate key manager, so the result reflects the file on disk, not the fixture's
        // memory.
        KmPtr km = MakeKm(store, key);
        const HRESULT hr = km->Initialize(true);
        if (keys) *keys = AllKeys(km.get());
        if (SUCCEEDED(hr)) {
            // Every successful load must still carry the original stamp_.
            EXPECT_EQ(Timestamp(km.get()), stamp_);
        }
        return hr;
    }

    StoreDir dir_;
    // Initialised from dir_, which must therefore stay declared before newKey_ so it is
    // constructed first.
    std::filesystem::path newKey_ = dir_ / "new.key";
    VDataType::DateTime stamp_ = Stamp(2018, 3, 3, 3, 3, 3, 3);
    std::map<std::wstring, Key32> keys_;
    std::string before_;
    KmPtr km_;
};

TEST_F(ChangingTheMasterKey, ReEncryptsTheStoreInPlace) {
    // A null store path means re-encrypting the current store where it is.
    ASSERT_EQ(km_->ChangeMasterKey(newKey_.wstring().c_str(), nullptr), S_OK);
    EXPECT_EQ(Impl(km_)->GetKeyPath(), newKey_.wstring());
    EXPECT_NE(dir_.StoreBytes(), before_);
    std::map<std::wstring, Key32> loaded;
    EXPECT_EQ(Load(dir_.Store(), newKey_, &loaded), S_OK);
    EXPECT_EQ(loaded, keys_);
    // After the change, the old key file no longer opens the store.
    EXPECT_EQ(Load(dir_.Store(), dir_.KeyFile()), E_KEYSTORE_DECRYPT);
    // The key manager goes on under the new key.
    ASSERT_EQ(Create(km_.get(), NewId()), S_OK);
    EXPECT_EQ(Load(dir_.Store(), newKey_, &loaded), S_OK);
    // The save after the change used the new key, since the load under newKey_ sees one more key.
    EXPECT_EQ(loaded.size(), keys_.size() + 1);
    EXPECT_TRUE(dir_.Temporaries().empty());
}

TEST_F(ChangingTheMasterKey, ToANewStorePathLeavesTheOldStoreByteForByte) {
    const auto newStore = dir_ / "moved.store";
    // With a store path, the table is written under the new key to the new file, and the old one
    // keeps both its bytes and its key.
    ASSERT_EQ(km_->ChangeMasterKey(newKey_.wstring().c_str(), newStore.wstring().c_str()), S_OK);
    EXPECT_EQ(dir_.StoreBytes(), before_);
    std::map<std::wstring, Key32> loaded;
    EXPECT_EQ(Load(newStore, newKey_, &loaded), S_OK);
    EXPECT_EQ(loaded, keys_);
    EXPECT_EQ(Load(newStore, dir_.KeyFile()), E_KEYSTORE_DECRYPT);
    EXPECT_EQ(Load(dir_.Store(), dir_.KeyFile(), &loaded), S_OK);
    EXPECT_EQ(loaded, keys_);
    // Each store opens only under its own key file.
    EXPECT_EQ(Load(dir_.Store(), newKey_), E_KEYSTORE_DECRYPT);
    // Later saves go to the new path only.
    ASSERT_EQ(Create(km_.get(), NewId()), S_OK);
    // The save after the move did not touch the old file.
    EXPECT_EQ(dir_.StoreBytes(), before_);
}

// The move renames its store into place and then fails: the key manager
// stays on the old store, and still knows it as it last wrote it, so another
// process's save of the old store since stops its next one.
TEST_F(ChangingTheMasterKey, ToANewStorePathThatFailsAfterItsRenameStillGuardsTheOldStore) {
    // A save first, so the key manager holds the old store as it last wrote it.
    ASSERT_EQ(Create(km_.get(), NewId()), S_OK);
    const auto newStore = dir_ / "moved.store";
    {
        platform::fault::ScopedDisarm disarm;
        platform::fault::Arm(platform::FaultKind::Sync, 2, EIO);  // the directory's, after the rename
        EXPECT_EQ(km_->ChangeMasterKey(newKey_.wstring().c_str(), newStore.wstring().c_str()), E_FAIL);
    }
    // The new store exists, so the failure came after the rename. Yet the key path below is
    // unchanged: the move as a whole is not adopted.
    ASSERT_TRUE(std::filesystem::exists(newStore));
    EXPECT_EQ(Impl(km_)->GetKeyPath(), dir_.KeyFile().wstring());

    // A second key manager saves the old store, changing it behind km_.
    KmPtr other = dir_.Km();
    ASSERT_EQ(other->Initialize(true), S_OK);
    ASSERT_EQ(Create(other.get(), NewId()), S_OK);
    const std::string saved = dir_.StoreBytes();
    // km_'s save is refused because the store is no longer what km_ last wrote; the other
    // process's save is not overwritten.
    EXPECT_EQ(Create(km_.get(), NewId()), E_FAIL);
    EXPECT_EQ(dir_.StoreBytes(), saved);
    // Reloaded, it saves again.
    ASSERT_EQ(km_->Initialize(true), S_OK);
    EXPECT_EQ(Create(km_.get(), NewId()), S_OK);
}

TEST_F(ChangingTheMasterKey, FailuresWriteNothing) {
    const auto occupied = dir_ / "occupied.store";
    vtkm_test::WriteFile(occupied, "someone's file");
    const auto missingKey = dir_ / "missing.key";
    const auto emptyKey = dir_ / "empty.key";
    vtkm_test::WriteFile(emptyKey, "");
    // Hex of the 32-byte master key, to show that no failing row replaces it.
    const std::string master = vtkm_test::ToHex(Impl(km_)->GetMasterKey()->GetData(), 32);

    struct Row {
        std::string what;
        std::function<HRESULT()> call;
        HRESULT result;
        std::wstring keyPathAfter;
        bool newMasterKey;
    };
    // Every row fails before writing: the null key path as an argument error, the missing and
    // empty key files when the key is derived, and the occupied path because an existing file is
    // never replaced.
    const std::vector<Row> rows = {
        {"a null key path", [&] { return km_->ChangeMasterKey(nullptr, occupied.wstring().c_str()); }, E_INVALIDARG,
         dir_.KeyFile().wstring(), false},
        {"a missing key file", [&] { return km_->ChangeMasterKey(missingKey.wstring().c_str(), nullptr); }, E_FAIL,
         dir_.KeyFile().wstring(), false},
        {"an empty key file", [&] { return km_->ChangeMasterKey(emptyKey.wstring().c_str(), nullptr); }, E_FAIL,
         dir_.KeyFile().wstring(), false},
        {"a new store path where a file already is",
         [&] { return km_->ChangeMasterKey(dir_.KeyFile().wstring().c_str(), occupied.wstring().c_str()); }, E_FAIL,
         dir_.KeyFile().wstring(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.call(), row.result);
        EXPECT_EQ(Impl(km_)->GetKeyPath(), row.keyPathAfter);
        EXPECT_EQ(vtkm_test::ToHex(Impl(km_)->GetMasterKey()->GetData(), 32) != master, row.newMasterKey);
        EXPECT_EQ(dir_.StoreBytes(), before_);
        EXPECT_EQ(vtkm_test::ReadFile(occupied), "someone's file");
        EXPECT_TRUE(dir_.Temporaries().empty());
        // Checks that no temporary file was left beside the occupied name either, not only beside
        // the store.
        EXPECT_TRUE(dir_.Temporaries("occupied.store").empty());
    }

    // Before a successful Initialize there is no table worth writing.
    KmPtr fresh = dir_.Km();
    // A timestamp is set so this key manager differs from the initialised one only in never having
    // run Initialize.
    fresh->SetKeyStoreTimestamp(stamp_);
    const auto elsewhere = dir_ / "elsewhere.store";
    EXPECT_EQ(fresh->ChangeMasterKey(newKey_.wstring().c_str(), nullptr), E_FAIL);
    EXPECT_EQ(fresh->ChangeMasterKey(newKey_.wstring().c_str(), elsewhere.wstring().c_str()), E_FAIL);
    EXPECT_EQ(dir_.StoreBytes(), before_);
    // Not even the new store file is created.
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
    // Nor after a failed one.
    dir_.WriteKeyFile("");
    EXPECT_EQ(fresh->Initialize(true), E_FAIL);
    EXPECT_EQ(fresh->ChangeMasterKey(newKey_.wstring().c_str(), nullptr), E_FAIL);
    EXPECT_EQ(dir_.StoreBytes(), before_);
}

TEST_F(ChangingTheMasterKey, RefusedWhileAnotherProcessHoldsTheStoresLock) {
    const std::string master = vtkm_test::ToHex(Impl(km_)->GetMasterKey()->GetData(), 32);
    {
        // A shared lock held by another process on the store; ChangeMasterKey must refuse to start
        // rather than write around it.
        LockInOtherProcess reader(dir_.Store(), LockInOtherProcess::Shared);
        EXPECT_EQ(km_->ChangeMasterKey(newKey_.wstring().c_str(), nullptr), E_FAIL);
        FailureInfo failure;
        ASSERT_EQ(km_->GetLastFailure(&failure), S_OK);
        EXPECT_EQ(failure.cause, FailureInfo::Cause::Busy);
        EXPECT_EQ(failure.path, dir_.Store().wstring());
        // The failure carries the platform lock-violation code, so the host can tell a busy store
        // from a broken one.
        EXPECT_EQ(failure.systemError, platform::kErrorLockViolation);
        EXPECT_EQ(dir_.StoreBytes(), before_);
        EXPECT_TRUE(dir_.Temporaries().empty());
    }
    // The old key file is still in force: the next save writes the store
    // under it, never under the key file the host was told is not in use.
    EXPECT_EQ(Impl(km_)->GetKeyPath(), dir_.KeyFile().wstring());
    EXPECT_EQ(vtkm_test::ToHex(Impl(km_)->GetMasterKey()->GetData(), 32), master);
    const std::wstring id = NewId();
    ASSERT_EQ(Create(km_.get(), id), S_OK);
    std::map<std::wstring, Key32> loaded;
    EXPECT_EQ(Load(dir_.Store(), dir_.KeyFile(), &loaded), S_OK);
    EXPECT_EQ(loaded.size(), keys_.size() + 1);
    EXPECT_TRUE(loaded.count(id));
    // The refused change left nothing under the new key: the store still opens only with the old
    // key file.
    EXPECT_EQ(Load(dir_.Store(), newKey_), E_KEYSTORE_DECRYPT);
}

TEST_F(ChangingTheMasterKey, ASaveRefusesAMasterKeyOfAnotherKeyFile) {
    // The key file was replaced behind the key manager's back: a save under
    // the master key it holds would write a store that the configured key
    // file does not open.
    std::filesystem::path replacement = dir_ / "replacement.key";
    vtkm_test::WriteFile(replacement, "a rotated key file");
    // The rename swaps a new file with different bytes into the configured key path, while km_
    // still holds the master key of the old bytes.
    std::filesystem::rename(replacement, dir_.KeyFile());
    EXPECT_EQ(Create(km_.get(), NewId()), E_FAIL);
    FailureInfo failure;
    ASSERT_EQ(km_->GetLastFailure(&failure), S_OK);
    EXPECT_EQ(failure.cause, FailureInfo::Cause::KeyFile);
    EXPECT_EQ(failure.path, dir_.KeyFile().wstring());
    // The refused save left the store unchanged.
    EXPECT_EQ(dir_.StoreBytes(), before_);

    // A key file replaced by one with the same bytes (a new file, the same
    // master key) is the configured key file still.
    vtkm_test::WriteFile(replacement, kPassword);
    std::filesystem::rename(replacement, dir_.KeyFile());
    const std::wstring id = NewId();
    ASSERT_EQ(Create(km_.get(), id), S_OK);
    std::map<std::wstring, Key32> loaded;
    EXPECT_EQ(Load(dir_.Store(), dir_.KeyFile(), &loaded), S_OK);
    EXPECT_TRUE(loaded.count(id));
}

// ---------------------------------------------------------------------------
// UpgradeKeyStore.

const std::vector<std::wstring> kPredefined = {
    L"{85C11F56-D6C4-4273-B76D-1AD444F69E23}",
    L"{BDA40E28-AF1E-4EE3-BF7F-CB57BDCC815C}",
    L"{B105EB14-E44B-44FC-85CE-46DA9F6FD88A}",
};

// Sets the file's modification time with sub-millisecond noise. For example, 321 ms becomes 321 *
// 1000000 + 123456 = 321123456 ns, so an exact match to modified shows the time is cut to whole
// milliseconds.
void SetModified(const std::filesystem::path& path, const VDataType::DateTime& t) {
    vtkm_test::SetLastWriteTimeUtc(path, t.GetYear(), t.GetMonth(), t.GetDay(), t.GetHour(), t.GetMinute(),
                                   t.GetSecond(), t.GetMillisecond() * 1000000L + 123456);
}

// Each row writes a store under an older tag holding the first n predefined keys plus one other
// key. Initialize must add the missing predefined keys, take the file's modification time, and
// save under the current tag. Example: n = 1 holds kPredefined[0] filled with 0x10 and own filled
// with 0x77, so the upgrade adds two keys for four in all.
TEST(Upgrade, AStoreWithAnotherTagGetsThePredefinedKeysTheFileTimeAndTheCurrentTag) {
    const auto modified = Stamp(2019, 8, 7, 6, 5, 4, 321);
    const auto stored = Stamp(2001, 1, 1, 1, 1, 1, 1);
    const std::wstring own = L"{12345678-9ABC-DEF0-1234-56789ABCDEF0}";
    Key32 k{};
    const struct {
        std::string tag;
        std::size_t predefinedPresent;  // the first n of kPredefined are in the old store
    } rows[] = {
        {std::string("VLTN_KEY_STORE_VER_1.1", 23), 0},
        {std::string("VLTN_KEY_STORE_VER_1.1", 23), 1},
        {std::string("VLTN_KEY_STORE_VER_1.0", 23), 2},
        {std::string("VLTN_KEY_STORE_VER_1.0", 23), 3},
    };
    // Each tag is 23 bytes: the 22 visible characters and the literal's terminating zero byte.
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << vtkm_test::ToHex(reinterpret_cast<const unsigned char*>(row.tag.data()), 23)
                                        << " with " << row.predefinedPresent << " predefined keys");
        StoreDir dir;
        std::map<std::wstring, Key32> old;
        Plaintext p;
        // The record count: the n predefined keys plus own.
        p.Begin(10).Int32(static_cast<std::int32_t>(row.predefinedPresent + 1));
        for (std::size_t i = 0; i < row.predefinedPresent; ++i) {
            // A distinct fill per predefined key, so a kept key cannot be confused with one the
            // upgrade added.
            k.fill(static_cast<unsigned char>(0x10 + i));
            old[kPredefined[i]] = k;
        }
        k.fill(0x77);
        old[own] = k;
        for (const auto& [id, key] : old) p.Record(id, key);  // map order is not GuidLess order: fine for a reader
        // The stored time differs from the file time, which shows the upgrade takes the file's
        // time and not the one inside the store.
        p.Time(stored).End();
        vtkm_test::WriteFile(dir.Store(), StoreFile(PasswordMasterKey(), p.Contents(), row.tag));
        // Set after the write, because writing the file would change its modification time again.
        SetModified(dir.Store(), modified);

        KmPtr km = dir.Km();
        HRESULT hr;
        std::uint32_t renames;
        {
            platform::fault::ScopedDisarm disarm;
            platform::fault::Arm(platform::FaultKind::Rename, 0x7FFFFFFF, EIO);  // counts, never fires
            hr = km->Initialize(true);
            // Read before the ScopedDisarm ends, while the counter still counts since Arm.
            renames = platform::fault::CallsSinceArmed(platform::FaultKind::Rename);
        }
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(renames, 1u) << "one save: the store is upgraded whole or not at all";
        EXPECT_TRUE(Impl(km)->IsKeyStoreFormatCurrent());
        EXPECT_EQ(Timestamp(km.get()), modified) << "the old file's last-modified time, to the millisecond";
        const auto keys = AllKeys(km.get());
        // Four for every row: the three predefined ids plus own, however many predefined ids the
        // old store had.
        EXPECT_EQ(keys.size(), 4u);
        for (const auto& id : kPredefined) EXPECT_TRUE(keys.count(id));
        for (const auto& [id, key] : old) EXPECT_EQ(keys.at(id), key) << "existing keys are kept";

        const std::string file = dir.StoreBytes();
        // The rewritten file starts with the 23-byte current tag.
        EXPECT_EQ(file.substr(0, 23), CurrentTag());
        KmPtr fresh = dir.Km();
        ASSERT_EQ(fresh->Initialize(true), S_OK);
        EXPECT_TRUE(Impl(fresh)->IsKeyStoreFormatCurrent());
        EXPECT_EQ(AllKeys(fresh.get()), keys);
        EXPECT_EQ(Timestamp(fresh.get()), modified);
        EXPECT_EQ(dir.StoreBytes(), file) << "a current store is not rewritten by a load";
    }
}

// A reload that is refused memory (the pages of the copy of the table kept
// for a failure, of the store's bytes, of the new table) fails, by result or
// by std::bad_alloc, and leaves the key manager's table as it was.
TEST(Reload, RefusedMemoryFailsAndKeepsTheTable) {
    StoreDir dir;
    std::vector<std::wstring> ids;
    // Enough keys for tables that take page runs of their own.
    for (int i = 0; i < 100; ++i) ids.push_back(NewId());
    dir.MakeStore(ids);
    KmPtr km = dir.Km();
    ASSERT_EQ(km->Initialize(true), S_OK);
    const auto keys = AllKeys(km.get());
    int failures = 0;
    // nth picks which memory call fails; each round rereads the same unchanged store.
    for (std::uint32_t nth = 1;; ++nth) {
        // Stops the loop if no nth lets Initialize succeed.
        ASSERT_LT(nth, 50u) << "Initialize never succeeded";
        HRESULT hr = E_FAIL;
        bool threw = false;
        {
            platform::fault::ScopedDisarm disarm;
            platform::fault::Arm(platform::FaultKind::Memory, nth, ENOMEM);
            try {
                hr = km->Initialize(true);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
        }
        EXPECT_EQ(AllKeys(km.get()), keys) << "memory call " << nth;
        // Checks the table's own size too, not only the keys AllKeys reads out.
        EXPECT_EQ(Impl(km)->GetKeyTable().Size(), keys.size()) << "memory call " << nth;
        // The first nth past every allocation Initialize makes lets it succeed, which ends the
        // loop.
        if (!threw && hr == S_OK) break;
        EXPECT_TRUE(threw || FAILED(hr)) << "memory call " << nth;
        ++failures;
    }
    EXPECT_GE(failures, 3) << "the copy kept for a failure, the store's bytes and the new table take pages";
}

TEST(Upgrade, AFailedUpgradeKeepsTheOldFileAndRunsAgainAtTheNextInitialize) {
    // Once with no predefined keys, so the upgrade must add them all, and once with all three, so
    // it only retags.
    for (std::size_t present : {std::size_t{0}, std::size_t{3}}) {
        SCOPED_TRACE(present);
        StoreDir dir;
        Plaintext p;
        p.Begin(10).Int32(static_cast<std::int32_t>(present));
        Key32 k{};
        k.fill(0x42);
        for (std::size_t i = 0; i < present; ++i) p.Record(kPredefined[i], k);
        p.Time(Stamp(2001, 1, 1, 1, 1, 1, 1)).End();
        // The 1.1 tag with its zero byte makes this an old store that Initialize must upgrade and
        // save.
        const std::string old = StoreFile(PasswordMasterKey(), p.Contents(), std::string("VLTN_KEY_STORE_VER_1.1", 23));
        vtkm_test::WriteFile(dir.Store(), old);

        KmPtr km = dir.Km();
        {
            // The other process's shared lock makes the upgrade's save fail, so Initialize fails
            // as a whole.
            LockInOtherProcess reader(dir.Store(), LockInOtherProcess::Shared);
            EXPECT_EQ(km->Initialize(true), E_FAIL);
            // Nothing of the failed Initialize stays in memory.
            EXPECT_FALSE(Impl(km)->IsInitialized());
            EXPECT_EQ(Impl(km)->GetMasterKey(), nullptr);
            EXPECT_EQ(Impl(km)->GetKeyTable().Size(), 0u);
            EXPECT_FALSE(Timestamp(km.get()));
            // The old file is unchanged, so a later Initialize can still read and upgrade it.
            EXPECT_EQ(dir.StoreBytes(), old);
            EXPECT_EQ(Create(km.get(), NewId()), E_FAIL);
        }
        // The lock is released at the end of the scope, and the same key manager now upgrades the
        // store.
        ASSERT_EQ(km->Initialize(true), S_OK);
        EXPECT_TRUE(Impl(km)->IsKeyStoreFormatCurrent());
        EXPECT_EQ(dir.StoreBytes().substr(0, 23), CurrentTag());
        KmPtr fresh = dir.Km();
        ASSERT_EQ(fresh->Initialize(true), S_OK);
        EXPECT_EQ(AllKeys(fresh.get()), AllKeys(km.get()));
        // Three in both cases: added by the upgrade when none were present, kept when all three
        // were.
        EXPECT_EQ(AllKeys(fresh.get()).size(), 3u);
    }
}

TEST(Upgrade, ATagOfNoKnownVersionIsRefusedAndTheStoreLeftByteForByte) {
    // Every row's tag must be refused, from newer versions to bytes that are no store. The store
    // must stay as written, and no save may follow.
    const std::string current = CurrentTag();
    std::string flipped = current;
    // Flips the low bit of byte 5, giving a tag one bit away from the current one.
    flipped[5] ^= 0x01;
    const struct {
        const char* what;
        std::string tag;
    } rows[] = {
        {"a newer version", std::string("VLTN_KEY_STORE_VER_1.3", 23)},
        {"a much newer version", std::string("VLTN_KEY_STORE_VER_2.0", 23)},
        {"an older tag without its zero byte", std::string("VLTN_KEY_STORE_VER_1.1\n", 23)},
        {"one flipped byte of the current tag", flipped},
        {"zero bytes", std::string(23, '\0')},
        {"bytes that are not a store", std::string("#!/bin/sh\necho hello\n\n", 23)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        StoreDir dir;
        Plaintext p;
        Key32 k{};
        k.fill(0x42);
        p.Begin(10).Int32(1).Record(NewId(), k).Time(Stamp(2001, 1, 1, 1, 1, 1, 1)).End();
        const std::string bytes = StoreFile(PasswordMasterKey(), p.Contents(), row.tag);
        vtkm_test::WriteFile(dir.Store(), bytes);
        // requireKeyStore does not matter here: a store that exists but has an unknown tag fails
        // either way.
        for (bool requireKeyStore : {true, false}) {
            KmPtr km = dir.Km();
            EXPECT_EQ(km->Initialize(requireKeyStore), E_FAIL);
            FailureInfo failure;
            ASSERT_EQ(km->GetLastFailure(&failure), S_OK);
            EXPECT_EQ(failure.cause, FailureInfo::Cause::KeyStoreFormat);
            EXPECT_EQ(failure.path, dir.Store().wstring());
            // Only a store read with a known older tag clears the format flag, so a refused one
            // leaves it as a new key manager has it.
            EXPECT_TRUE(Impl(km)->IsKeyStoreFormatCurrent()) << "a failed load leaves the format flag alone";
            EXPECT_EQ(Impl(km)->GetKeyTable().Size(), 0u);
            km->SetKeyStoreTimestamp(Stamp(2020, 1, 1, 0, 0, 0, 0));
            // After a refused load the key manager is not initialised, so Create fails even with a
            // timestamp set.
            EXPECT_EQ(Create(km.get(), NewId()), E_FAIL);
        }
        EXPECT_EQ(dir.StoreBytes(), bytes);
        EXPECT_TRUE(dir.Temporaries().empty());
    }
}

// ---------------------------------------------------------------------------
// GetLastFailure: why the last failing operation failed.

TEST(LastFailure, NamesTheCauseThePathAndTheSystemError) {
    using Cause = FailureInfo::Cause;
    using platform::FaultKind;
    StoreDir dir;
    dir.MakeStore({NewId()});
    const std::wstring store = dir.Store().wstring();
    const std::wstring key = dir.KeyFile().wstring();
    const std::wstring badId = L"not a GUID";
    // Each row runs one failing call on a fresh key manager, then checks the cause, the path and
    // the platform error code recorded for it.
    struct Row {
        const char* what;
        std::function<HRESULT(KeyManager::KeyManager*)> call;
        HRESULT result;
        Cause cause;
        std::wstring path;
        std::uint32_t systemError;
    };
    const std::vector<Row> rows = {
        {"the key file cannot be opened: no permission",
         [](KeyManager::KeyManager* km) {
             platform::fault::ScopedDisarm disarm;
             // Initialize opens the key file first, so failing the first open blames the key file.
             platform::fault::Arm(FaultKind::Open, 1, EACCES);
             return km->Initialize(true);
         },
         E_FAIL, Cause::KeyFile, key, platform::kErrorAccessDenied},
        {"the store cannot be opened: no permission",
         [](KeyManager::KeyManager* km) {
             platform::fault::ScopedDisarm disarm;
             // The second open is the store's, so the failure names the store path.
             platform::fault::Arm(FaultKind::Open, 2, EACCES);
             return km->Initialize(true);
         },
         E_FAIL, Cause::KeyStoreRead, store, platform::kErrorAccessDenied},
        {"the store cannot be read: I/O error",
         [](KeyManager::KeyManager* km) {
             platform::fault::ScopedDisarm disarm;
             // The first read is the key file's, so the second is the store's.
             platform::fault::Arm(FaultKind::Read, 2, EIO);
             return km->Initialize(true);
         },
         E_FAIL, Cause::KeyStoreRead, store, platform::kErrorIoDevice},
        {"CreateKey before Initialize", [](KeyManager::KeyManager* km) { return Create(km, NewId()); }, E_FAIL,
         Cause::Configuration, L"", 0},
        {"ChangeMasterKey before Initialize",
         [&](KeyManager::KeyManager* km) { return km->ChangeMasterKey(key.c_str(), nullptr); }, E_FAIL,
         Cause::Configuration, L"", 0},
        {"an identifier that is no GUID",
         [&](KeyManager::KeyManager* km) {
             bool exists = false;
             // HasKey rejects an identifier that does not parse as a GUID before it looks at the
             // table.
             return km->HasKey(&badId, &exists);
         },
         E_INVALIDARG, Cause::InvalidArgument, L"", 0},
        {"the store is full: the disk",
         [](KeyManager::KeyManager* km) {
             // E_NOTIMPL matches no row's expected result, so a setup failure cannot pass as the
             // disk-full failure.
             if (km->Initialize(true) != S_OK) return E_NOTIMPL;
             platform::fault::ScopedDisarm disarm;
             // ENOSPC on the save's first write is recorded as a disk-full write failure on the
             // store.
             platform::fault::Arm(FaultKind::Write, 1, ENOSPC);
             return Create(km, NewId());
         },
         E_FAIL, Cause::Write, store, platform::kErrorDiskFull},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        KmPtr km = dir.Km();
        FailureInfo failure;
        // A new key manager starts with no failure recorded.
        ASSERT_EQ(km->GetLastFailure(&failure), S_OK);
        EXPECT_EQ(failure.cause, Cause::None) << "nothing failed yet";
        EXPECT_EQ(row.call(km.get()), row.result);
        ASSERT_EQ(km->GetLastFailure(&failure), S_OK);
        EXPECT_EQ(failure.cause, row.cause);
        EXPECT_EQ(failure.path, row.path);
        EXPECT_EQ(failure.systemError, row.systemError);
        // Asking again does not reset it; a succeeding operation does.
        ASSERT_EQ(km->GetLastFailure(&failure), S_OK);
        EXPECT_EQ(failure.cause, row.cause);
        // EnableEncryption succeeding resets the record, clearing the cause, the path and the
        // system error.
        ASSERT_EQ(km->EnableEncryption(), S_OK);
        ASSERT_EQ(km->GetLastFailure(&failure), S_OK);
        EXPECT_EQ(failure.cause, Cause::None);
        EXPECT_EQ(failure.path, L"");
        EXPECT_EQ(failure.systemError, 0u);
    }
    KmPtr km = dir.Km();
    // A null out pointer is rejected instead of being written through.
    EXPECT_EQ(km->GetLastFailure(nullptr), E_INVALIDARG);

    // A lone surrogate names no file the system can hold.
    const std::wstring unnameable = dir.Dir().wstring() + L"/keys" + wchar_t(0xD800) + L".store";
    KmPtr lone = MakeKm(unnameable.c_str(), key.c_str());
    EXPECT_EQ(lone->Initialize(false), E_FAIL);
    FailureInfo failure;
    ASSERT_EQ(lone->GetLastFailure(&failure), S_OK);
    EXPECT_EQ(failure.cause, Cause::InvalidArgument);
    EXPECT_EQ(failure.path, unnameable);
    // The unconvertible name is recorded as an argument error carrying the invalid-name code, with
    // the path as given.
    EXPECT_EQ(failure.systemError, platform::kErrorInvalidName);
}

TEST(LastFailure, AMissingRegistryValueIsConfiguration) {
    StoreDir dir;
    const auto hivePath = dir / "machine.reg";
    // Only "KeyStore Path" is written, so the key path lookup in the registry fails.
    vtkm_test::WriteFile(hivePath, Hive(RegValue("KeyStore Path", dir.Store().string())));
    ScopedHive hive(hivePath);
    KmPtr km = MakeKm(static_cast<const wchar_t*>(nullptr), nullptr);
    // Even without requireKeyStore, a missing registry value is a configuration failure rather
    // than a file failure.
    EXPECT_EQ(km->Initialize(false), E_FAIL);
    FailureInfo failure;
    ASSERT_EQ(km->GetLastFailure(&failure), S_OK);
    EXPECT_EQ(failure.cause, FailureInfo::Cause::Configuration);
}

}  // namespace
