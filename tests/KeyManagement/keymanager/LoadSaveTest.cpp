// Loading and saving the key-store file: stores that are refused and what
// they leave, saves that are refused and what they leave, failures of the
// file system during a save, and temporary files of earlier saves.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <poll.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "KeyManagement/EncryptorWrapper.h"
#include "KeyManagerTestSupport.h"
#include "platform/Error.h"
#include "platform/FaultInjection.h"

namespace {

using namespace km_test;
using platform::FaultKind;

enum class Outcome { Result, Throws };

// A store file the key manager must refuse. Each is put at the path of a
// store that the key manager had loaded before.
struct RefusedStore {
    std::string what;
    std::function<std::string()> bytes;
    Outcome outcome;
    HRESULT result;  // when outcome is Result
    bool formatCurrentAfter = true;
};

class RefusedStores : public ::testing::Test {
protected:
    void SetUp() override {
        keys_ = dir_.MakeStore({a_, b_}, before_);
        km_ = dir_.Km();
        ASSERT_EQ(km_->Initialize(true), S_OK);
    }

    // A valid plaintext holding a_ and b_ with new bytes.
    Bytes ValidPlaintext() {
        Plaintext p;
        p.Begin(10).Int32(2).Record(a_, k_).Record(b_, k_).Time(after_).End();
        return p.Contents();
    }
    std::string Under(const std::function<void(Plaintext&)>& write) {
        Plaintext p;
        write(p);
        return StoreFile(PasswordMasterKey(), p.Contents());
    }
    // A store of 600 records in the writer's layout (three chunks), its
    // plaintext changed at `at` by `bytes` (a value header and what follows),
    // or its ciphertext byte `cipherAt` (from the end when negative) flipped.
    std::string Spread(std::size_t at, const Bytes& bytes) {
        Bytes p = LaidOutPlaintext(NewRecords(600), after_);
        std::copy(bytes.begin(), bytes.end(), p.begin() + static_cast<std::ptrdiff_t>(at));
        return StoreFile(PasswordMasterKey(), p);
    }
    std::string SpreadFlipped(std::ptrdiff_t cipherAt) {
        std::string s = StoreFile(PasswordMasterKey(), LaidOutPlaintext(NewRecords(600), after_));
        s[static_cast<std::size_t>(cipherAt < 0 ? static_cast<std::ptrdiff_t>(s.size()) + cipherAt : cipherAt)] ^= 0x01;
        return s;
    }
    std::string WithLength(std::int32_t length) {
        Bytes key(static_cast<std::size_t>(std::max(length, 0)), 0x5A);
        Plaintext p;
        p.Begin(10).Int32(1).Id(a_).Int32(length).Raw(key.data(), static_cast<std::uint32_t>(key.size()));
        return StoreFile(PasswordMasterKey(), p.Time(after_).End().Contents());
    }

    StoreDir dir_;
    const std::wstring a_ = L"{A0000000-0000-0000-0000-000000000001}";
    const std::wstring b_ = L"{B0000000-0000-0000-0000-000000000002}";
    const VDataType::DateTime before_ = Stamp(2015, 5, 5, 5, 5, 5, 5);
    const VDataType::DateTime after_ = Stamp(2016, 6, 6, 6, 6, 6, 6);
    Key32 k_ = [] {
        Key32 k{};
        k.fill(0xEE);
        return k;
    }();
    std::map<std::wstring, Key32> keys_;
    KmPtr km_;
};

TEST_F(RefusedStores, LeaveTheTableTimestampAndFileAsTheyWere) {
    const std::string tag = CurrentTag();
    const std::vector<RefusedStore> rows = {
        {"an empty file", [] { return std::string(); }, Outcome::Result, E_FAIL},
        {"22 bytes", [&] { return tag.substr(0, 22); }, Outcome::Result, E_FAIL},
        {"the tag alone: an empty ciphertext", [&] { return tag; }, Outcome::Result, E_KEYSTORE_DECRYPT},
        {"the tag and bytes that are no ciphertext", [&] { return tag + std::string(200, 'x'); }, Outcome::Result,
         E_KEYSTORE_DECRYPT},
        {"encrypted under another master key",
         [&] {
             Key32 other{};
             other.fill(0x42);
             return StoreFile(other, ValidPlaintext());
         },
         Outcome::Result, E_KEYSTORE_DECRYPT},
        {"one ciphertext byte changed",
         [&] {
             std::string s = StoreFile(PasswordMasterKey(), ValidPlaintext());
             s[s.size() / 2] ^= 0x01;
             return s;
         },
         Outcome::Result, E_KEYSTORE_DECRYPT},
        {"the ciphertext one byte short",
         [&] {
             std::string s = StoreFile(PasswordMasterKey(), ValidPlaintext());
             return s.substr(0, s.size() - 1);
         },
         Outcome::Result, E_KEYSTORE_DECRYPT},
        {"a byte after the ciphertext", [&] { return StoreFile(PasswordMasterKey(), ValidPlaintext()) + "!"; },
         Outcome::Result, E_KEYSTORE_DECRYPT},
        {"a first block of type 11",
         [&] { return Under([&](Plaintext& p) { p.Begin(11).Int32(1).Record(a_, k_).Time(after_).End(); }); },
         Outcome::Result, E_FAIL},
        {"a first block of type 0", [&] { return Under([&](Plaintext& p) { p.Begin(0).Int32(0).End(); }); },
         Outcome::Result, E_FAIL},
        {"a record of 31 bytes", [&] { return WithLength(31); }, Outcome::Result, E_FAIL},
        {"a record of 33 bytes", [&] { return WithLength(33); }, Outcome::Result, E_FAIL},
        {"a record of 0 bytes", [&] { return WithLength(0); }, Outcome::Result, E_FAIL},
        {"a record of length -1", [&] { return WithLength(-1); }, Outcome::Result, E_FAIL},
        {"a count larger than the records",
         [&] { return Under([&](Plaintext& p) { p.Begin(10).Int32(3).Record(a_, k_).Record(b_, k_).Time(after_).End(); }); },
         Outcome::Throws, S_OK},
        {"a count smaller than the records",
         [&] { return Under([&](Plaintext& p) { p.Begin(10).Int32(1).Record(a_, k_).Record(b_, k_).Time(after_).End(); }); },
         Outcome::Throws, S_OK},
        {"a count of zero before a record",
         [&] { return Under([&](Plaintext& p) { p.Begin(10).Int32(0).Record(a_, k_).Time(after_).End(); }); },
         Outcome::Throws, S_OK},
        {"a block that never ends",
         [&] { return Under([&](Plaintext& p) { p.Begin(10).Int32(1).Record(a_, k_).Time(after_); }); },
         Outcome::Throws, S_OK},
        {"a timestamp of 15 bytes",
         [&] {
             const unsigned char t[15] = {1};
             return Under([&](Plaintext& p) { p.Begin(10).Int32(1).Record(a_, k_).Raw(t, 15).End(); });
         },
         Outcome::Throws, S_OK},
        {"a plaintext that starts with a number, not a block",
         [&] { return Under([&](Plaintext& p) { p.Int32(10); }); }, Outcome::Throws, S_OK},
        {"a plaintext that is no block stream",
         [&] { return StoreFile(PasswordMasterKey(), Bytes(64, 0x89)); }, Outcome::Throws, S_OK},
        {"an empty plaintext", [&] { return StoreFile(PasswordMasterKey(), Bytes()); }, Outcome::Throws, S_OK},
        {"a plaintext cut inside a record",
         [&] {
             Bytes p = ValidPlaintext();
             p.resize(p.size() - 60);
             return StoreFile(PasswordMasterKey(), p);
         },
         Outcome::Throws, S_OK},
        // Stores of the writer's size and layout but for one value, which
        // the reader refuses as it refuses any other store.
        {"in the third chunk, a record whose length is 31 before 32 key bytes",
         [&] { return Spread(RecordAt(500) + 32, {31, 0, 0, 0}); }, Outcome::Result, E_FAIL},
        {"in the third chunk, an id that is an unsigned 32-bit value of 16 bytes",
         [&] { return Spread(RecordAt(500), {4, 0, 0, 0, 16, 0, 0, 0}); }, Outcome::Throws, S_OK},
        {"in the third chunk, a key that is a narrow string",
         [&] { return Spread(RecordAt(500) + 36, {7, 0, 0, 0, 32, 0, 0, 0}); }, Outcome::Throws, S_OK},
        {"after 600 records, a timestamp that is a narrow string",
         [&] { return Spread(RecordAt(600), {7, 0, 0, 0, 16, 0, 0, 0}); }, Outcome::Throws, S_OK},
        {"after 600 records, the end of the block turned into empty raw bytes",
         [&] { return Spread(RecordAt(600) + 24, {8, 0, 0, 0, 0, 0, 0, 0}); }, Outcome::Throws, S_OK},
        {"a count of 599 before 600 records", [&] { return Spread(34, {0x57, 2, 0, 0}); }, Outcome::Throws, S_OK},
        {"a byte changed in the first of three chunks", [&] { return SpreadFlipped(23 + 60 + 100); }, Outcome::Result,
         E_KEYSTORE_DECRYPT},
        {"a byte changed in the last of three chunks", [&] { return SpreadFlipped(-20); }, Outcome::Result,
         E_KEYSTORE_DECRYPT},
        // An older tag does not clear the format flag when the load then fails.
        {"an older tag, and a ciphertext that does not decrypt",
         [&] { return std::string("VLTN_KEY_STORE_VER_1.1", 23) + std::string(100, 'y'); }, Outcome::Result,
         E_KEYSTORE_DECRYPT, true},
    };
    for (const RefusedStore& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string bytes = row.bytes();
        vtkm_test::WriteFile(dir_.Store(), bytes);
        const auto keysBefore = AllKeys(km_.get());
        const auto sizeBefore = Impl(km_)->GetKeyTable().Size();
        if (row.outcome == Outcome::Throws) {
            EXPECT_THROW(km_->Initialize(true), VSerialization::ReadStreamException);
        } else {
            EXPECT_EQ(km_->Initialize(true), row.result);
        }
        FailureInfo failure;
        ASSERT_EQ(km_->GetLastFailure(&failure), S_OK);
        EXPECT_EQ(failure.cause, row.result == E_KEYSTORE_DECRYPT ? FailureInfo::Cause::KeyStoreDecrypt
                                                                   : FailureInfo::Cause::KeyStoreFormat);
        EXPECT_EQ(failure.path, dir_.Store().wstring());
        EXPECT_EQ(AllKeys(km_.get()), keysBefore);
        EXPECT_EQ(Impl(km_)->GetKeyTable().Size(), sizeBefore);
        EXPECT_EQ(Timestamp(km_.get()), before_);
        EXPECT_EQ(Impl(km_)->IsKeyStoreFormatCurrent(), row.formatCurrentAfter);
        // A store this key manager could not read is never replaced by its table.
        EXPECT_EQ(Create(km_.get(), NewId()), E_FAIL);
        EXPECT_EQ(dir_.StoreBytes(), bytes);
        EXPECT_TRUE(dir_.Temporaries().empty());
    }
    // The original keys are all still in memory.
    for (const auto& [id, key] : keys_) EXPECT_EQ(Get(km_.get(), id), key);
}

TEST_F(RefusedStores, FailuresOfTheFileLayerDuringALoadChangeNothing) {
    const std::string bytes = dir_.StoreBytes();
    const struct {
        FaultKind kind;
        const char* what;
    } rows[] = {
        {FaultKind::Stat, "examining the path: a store that cannot be examined is not a missing store"},
        {FaultKind::Open, "open"},
        {FaultKind::Lock, "a lock error other than contention"},
        {FaultKind::Read, "read"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        platform::fault::ScopedDisarm disarm;
        platform::fault::Arm(row.kind, 1, EIO);
        // The load alone: Initialize would spend the fault on the key file.
        EXPECT_EQ(Impl(km_)->LoadKeyStore(), E_FAIL);
        platform::fault::DisarmAll();
        EXPECT_EQ(AllKeys(km_.get()), keys_);
        EXPECT_EQ(Timestamp(km_.get()), before_);
        EXPECT_EQ(Create(km_.get(), NewId()), E_FAIL) << "the failed load left the store unread";
        EXPECT_EQ(dir_.StoreBytes(), bytes);
        ASSERT_EQ(km_->Initialize(true), S_OK);
    }
}

// ---------------------------------------------------------------------------
// Saves that must be refused: E_FAIL, and the file at the path is left as it
// was (or absent). Each row prepares a key manager that has loaded the store
// (or found none) and then changes the world behind its back.

struct RefusedSave {
    std::string what;
    bool storeExists;                                       // before the key manager's load
    std::function<void(StoreDir&, KmPtr&)> meanwhile;       // after the load
    bool recoversAfterInitialize;                           // a new Initialize makes the save go through
    FailureInfo::Cause cause;
};

// A key of this key manager's table can be handed to an encryptor.
bool MakesAnEncryptor(KeyManager::KeyManager* km, const std::wstring& id) {
    std::unique_ptr<KeyManager::EncryptorWrapper> e(KeyManager::CreateEncryptorDecryptorW(Guid(id), km, nullptr));
    return e != nullptr;
}

// A key manager in another process on the store and key file `args[0]` and
// `args[1]` that loads the store and saves it with one new key.
VTKM_CHILD_BODY(CreateOneKey) {
    KmPtr km = MakeKm(std::filesystem::path(args.at(0)), std::filesystem::path(args.at(1)));
    return km->Initialize(true) == S_OK && Create(km.get(), NewId()) == S_OK ? 0 : 1;
}

TEST(RefusedSaves, FailWithEFailChangeNothingAndLeaveThePathAsItWas) {
    using Cause = FailureInfo::Cause;
    VFileSystem::ReadableFilePtr holder;
    std::optional<LockInOtherProcess> otherProcess;
    const std::vector<RefusedSave> rows = {
        {"another key manager saved since the load", true,
         [](StoreDir& d, KmPtr&) {
             KmPtr other = d.Km();
             ASSERT_EQ(other->Initialize(true), S_OK);
             ASSERT_EQ(Create(other.get(), NewId()), S_OK);
         },
         true, Cause::Changed},
        {"another process saved since the load", true,
         [](StoreDir& d, KmPtr&) {
             ChildProcess saver("CreateOneKey", {d.Store().wstring(), d.KeyFile().wstring()});
             ASSERT_EQ(saver.Wait(), 0);
         },
         true, Cause::Changed},
        {"another key manager deleted a key since the load", true,
         [](StoreDir& d, KmPtr& km) {
             KmPtr other = d.Km();
             ASSERT_EQ(other->Initialize(true), S_OK);
             const std::wstring id = AllKeys(km.get()).begin()->first;
             std::wstring echoed;
             ASSERT_EQ(other->DeleteKey(&id, &echoed), S_OK);
         },
         true, Cause::Changed},
        {"the store was removed since the load", true,
         [](StoreDir& d, KmPtr&) { std::filesystem::remove(d.Store()); }, true, Cause::Changed},
        {"a store was created since the load found none", false,
         [](StoreDir& d, KmPtr&) { d.MakeStore({NewId()}); }, true, Cause::Changed},
        {"the store holds other bytes of the same length", true,
         [](StoreDir& d, KmPtr&) {
             std::string s = d.StoreBytes();
             s.back() ^= 0x20;
             vtkm_test::WriteFile(d.Store(), s);
         },
         false, Cause::Changed},
        {"a file object of this process holds a shared lock", true,
         [&holder](StoreDir& d, KmPtr&) {
             holder = VFileSystem::CreateReadableFile(d.Store().wstring().c_str());
             ASSERT_TRUE(holder->Lock(true));
         },
         false, Cause::Busy},
        {"a child process holds a shared lock", true,
         [&otherProcess](StoreDir& d, KmPtr&) { otherProcess.emplace(d.Store(), LockInOtherProcess::Shared); },
         false, Cause::Busy},
        {"a directory took the store's place", true,
         [](StoreDir& d, KmPtr&) {
             std::filesystem::remove(d.Store());
             std::filesystem::create_directory(d.Store());
         },
         false, Cause::KeyStoreRead},
    };
    for (const RefusedSave& row : rows) {
        SCOPED_TRACE(row.what);
        StoreDir dir;
        if (row.storeExists) dir.MakeStore({NewId(), NewId()});
        KmPtr km = dir.Km();
        ASSERT_EQ(km->Initialize(false), S_OK);
        km->SetKeyStoreTimestamp(Stamp(2020, 1, 1, 0, 0, 0, 0));
        const auto keysBefore = AllKeys(km.get());
        row.meanwhile(dir, km);
        const bool existed = std::filesystem::exists(dir.Store());
        const std::string bytes = std::filesystem::is_regular_file(dir.Store()) ? dir.StoreBytes() : "";

        const std::wstring id = NewId();
        EXPECT_EQ(Create(km.get(), id), E_FAIL);
        FailureInfo failure;
        ASSERT_EQ(km->GetLastFailure(&failure), S_OK);
        EXPECT_EQ(failure.cause, row.cause);
        EXPECT_EQ(failure.path, dir.Store().wstring());
        // No key is handed out that the store does not hold.
        EXPECT_FALSE(Has(km.get(), id));
        EXPECT_FALSE(Get(km.get(), id));
        EXPECT_FALSE(MakesAnEncryptor(km.get(), id));
        if (!keysBefore.empty()) {
            std::wstring echoed;
            const std::wstring someKey = keysBefore.begin()->first;
            EXPECT_EQ(km->DeleteKey(&someKey, &echoed), E_FAIL);
            EXPECT_EQ(echoed, L"");
            EXPECT_TRUE(Has(km.get(), someKey)) << "a key the store still holds stays";
            EXPECT_TRUE(MakesAnEncryptor(km.get(), someKey));
        }
        EXPECT_EQ(AllKeys(km.get()), keysBefore);
        EXPECT_EQ(std::filesystem::exists(dir.Store()), existed);
        if (std::filesystem::is_regular_file(dir.Store())) {
            EXPECT_EQ(dir.StoreBytes(), bytes);
        }
        EXPECT_TRUE(dir.Temporaries().empty());
        holder.reset();
        otherProcess.reset();
        if (std::filesystem::is_regular_file(dir.Store())) {
            // A restart agrees: the refused key is nowhere.
            KmPtr restarted = dir.Km();
            const HRESULT loaded = restarted->Initialize(true);
            if (loaded == S_OK) {
                EXPECT_FALSE(Has(restarted.get(), id));
                EXPECT_FALSE(MakesAnEncryptor(restarted.get(), id));
            } else {
                EXPECT_EQ(loaded, E_KEYSTORE_DECRYPT) << "only the store damaged behind its back does not load";
            }
        }

        if (row.recoversAfterInitialize) {
            ASSERT_EQ(km->Initialize(false), S_OK);
            EXPECT_FALSE(Has(km.get(), id));
            const std::wstring again = NewId();
            EXPECT_EQ(Create(km.get(), again), S_OK);
            // A restart agrees with what the key manager hands out.
            KmPtr fresh = dir.Km();
            ASSERT_EQ(fresh->Initialize(true), S_OK);
            EXPECT_EQ(AllKeys(fresh.get()), AllKeys(km.get()));
            EXPECT_FALSE(Has(fresh.get(), id));
        }
    }
}

TEST(RefusedSaves, WithoutAMasterKeyOrAPathNothingIsWritten) {
    StoreDir dir;
    KeyManagerImpl noMasterKey(dir.Store().wstring().c_str(), dir.KeyFile().wstring().c_str());
    noMasterKey.SetKeyStoreTimestamp(Stamp(2020, 1, 1, 0, 0, 0, 0));
    EXPECT_EQ(noMasterKey.SaveKeyStore(), E_FAIL);
    EXPECT_FALSE(std::filesystem::exists(dir.Store()));

    const struct {
        const char* what;
        std::filesystem::path store;
    } rows[] = {
        {"a store in a directory that does not exist", dir / "missing" / "keys.store"},
        {"a store below a file", dir.KeyFile() / "keys.store"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        KmPtr km = MakeKm(row.store, dir.KeyFile());
        ASSERT_EQ(km->Initialize(false), S_OK);
        km->SetKeyStoreTimestamp(Stamp(2020, 1, 1, 0, 0, 0, 0));
        EXPECT_EQ(Create(km.get(), NewId()), E_FAIL);
        EXPECT_EQ(vtkm_test::ReadFile(dir.KeyFile()), kPassword);
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.Dir())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"master.key"});
}

// ---------------------------------------------------------------------------
// The file system failing during a save. Either the save fails before the
// new file replaces the store, and the old store is there byte for byte, or
// it fails after (a failed sync is never retried) and the store already holds
// the new table; never anything in between, and never a temporary file left.

TEST(SaveFaults, TheStoreIsOldOrNewAndNoTemporaryFileStays) {
    enum class After { Old, New };
    using Cause = FailureInfo::Cause;
    const struct {
        FaultKind kind;
        std::uint32_t nth;
        int err;
        bool newStore;
        After store;
        Cause cause;
        const char* what;
    } rows[] = {
        {FaultKind::Write, 1, ENOSPC, false, After::Old, Cause::Write, "the new file's write: disk full"},
        {FaultKind::Write, 1, EIO, false, After::Old, Cause::Write, "the new file's write: I/O error"},
        {FaultKind::Sync, 1, EIO, false, After::Old, Cause::Write, "the new file's sync"},
        {FaultKind::Rename, 1, EIO, false, After::Old, Cause::Write, "the rename over the store"},
        {FaultKind::Rename, 1, EACCES, true, After::Old, Cause::Write, "the rename that creates the store"},
        {FaultKind::Sync, 1, EIO, true, After::Old, Cause::Write, "the new file's sync, new store"},
        {FaultKind::Write, 1, ENOSPC, true, After::Old, Cause::Write, "the new file's write, new store"},
        // Open 2 lists the directory for abandoned temporaries.
        {FaultKind::Open, 3, EACCES, false, After::Old, Cause::Write, "creating the new file: no permission"},
        {FaultKind::Sync, 2, EIO, false, After::New, Cause::Write, "the directory's sync"},
        {FaultKind::Sync, 2, EIO, true, After::New, Cause::Write, "the directory's sync, new store"},
        {FaultKind::Open, 1, EMFILE, false, After::Old, Cause::KeyStoreRead, "opening the store"},
        {FaultKind::Lock, 1, ENOLCK, false, After::Old, Cause::KeyStoreRead, "locking the store"},
        {FaultKind::Read, 1, EIO, false, After::Old, Cause::KeyStoreRead, "reading the store to compare"},
        {FaultKind::Stat, 1, EIO, false, After::Old, Cause::KeyFile, "the key file's identity"},
        {FaultKind::Stat, 3, EIO, false, After::Old, Cause::KeyStoreRead, "the store's identity"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        StoreDir dir;
        std::map<std::wstring, Key32> keys;
        if (!row.newStore) keys = dir.MakeStore({NewId(), NewId()});
        KmPtr km = dir.Km();
        ASSERT_EQ(km->Initialize(false), S_OK);
        km->SetKeyStoreTimestamp(Stamp(2020, 1, 1, 0, 0, 0, 0));
        const std::string before = row.newStore ? "" : dir.StoreBytes();

        const std::wstring id = NewId();
        {
            platform::fault::ScopedDisarm disarm;
            platform::fault::Arm(row.kind, row.nth, row.err);
            EXPECT_EQ(Create(km.get(), id), E_FAIL);
            EXPECT_EQ(platform::fault::CallsSinceArmed(row.kind), row.nth) << "the fault fired where the row says";
        }
        FailureInfo failure;
        ASSERT_EQ(km->GetLastFailure(&failure), S_OK);
        EXPECT_EQ(failure.cause, row.cause);
        EXPECT_EQ(failure.path, row.cause == Cause::KeyFile ? dir.KeyFile().wstring() : dir.Store().wstring());
        EXPECT_EQ(failure.systemError, platform::ErrorFromErrno(row.err));
        EXPECT_FALSE(Has(km.get(), id)) << "the key of a failed save is not handed out";
        EXPECT_TRUE(dir.Temporaries().empty());
        if (row.store == After::Old) {
            EXPECT_EQ(std::filesystem::exists(dir.Store()), !row.newStore);
            if (!row.newStore) {
                EXPECT_EQ(dir.StoreBytes(), before);
            }
        } else {
            // Renamed, then the directory's sync failed: the path holds the
            // new table, not known to be durable.
            KmPtr reader = dir.Km();
            ASSERT_EQ(reader->Initialize(true), S_OK);
            EXPECT_TRUE(Get(reader.get(), id));
            for (const auto& [k, v] : keys) EXPECT_EQ(Get(reader.get(), k), v);
        }
        // The failure does not stick: the next save goes through with what
        // the key manager holds, and replaces what a failed save left.
        const std::wstring next = NewId();
        ASSERT_EQ(Create(km.get(), next), S_OK);
        ASSERT_EQ(km->GetLastFailure(&failure), S_OK);
        EXPECT_EQ(failure.cause, Cause::None);
        KmPtr fresh = dir.Km();
        ASSERT_EQ(fresh->Initialize(true), S_OK);
        EXPECT_EQ(AllKeys(fresh.get()), AllKeys(km.get()));
        EXPECT_EQ(AllKeys(fresh.get()).size(), keys.size() + 1);
        EXPECT_FALSE(Has(fresh.get(), id));
        EXPECT_TRUE(dir.Temporaries().empty());
    }
}

// ---------------------------------------------------------------------------
// Temporary files that earlier saves left behind.

TEST(AbandonedTemporaries, TheNextSaveRemovesThoseNoLiveSaverHolds) {
    StoreDir dir;
    dir.MakeStore({NewId()});
    const auto dead = dir / ".keys.store.tmp.00112233445566aa";
    const auto live = dir / ".keys.store.tmp.ffeeddccbbaa9988";
    const auto otherStore = dir / ".other.store.tmp.0011223344556677";
    const auto lookalike = dir / "keys.store.tmp.0011223344556677";
    // Names the library never makes are an operator's files, never removed.
    const std::vector<std::filesystem::path> operators = {
        dir / ".keys.store.tmp.bak",
        dir / ".keys.store.tmp.0123456789ABCDEF",    // upper case
        dir / ".keys.store.tmp.0123456789abcde",     // 15 digits
        dir / ".keys.store.tmp.0123456789abcdef0",   // 17 digits
        dir / ".keys.store.tmp.0123456789abcdeg",    // not hex
    };
    for (const auto& p : {dead, live, otherStore, lookalike}) vtkm_test::WriteFile(p, "half a store");
    for (const auto& p : operators) vtkm_test::WriteFile(p, "an operator's copy");
    LockInOtherProcess saver(live, LockInOtherProcess::Exclusive);

    KmPtr km = dir.Km();
    ASSERT_EQ(km->Initialize(true), S_OK);
    ASSERT_EQ(Create(km.get(), NewId()), S_OK);
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(live)) << "a live saver keeps its file";
    EXPECT_TRUE(std::filesystem::exists(otherStore));
    EXPECT_TRUE(std::filesystem::exists(lookalike));
    for (const auto& p : operators) {
        EXPECT_EQ(vtkm_test::ReadFile(p), "an operator's copy") << p;
    }
}

// A save that cannot replace a store others hold open in one step sets the
// old store aside first (platform/Replace.h); killed after it moved the new
// store in, it leaves the old one there, encrypted, locked by nobody.
TEST(AbandonedTemporaries, TheNextSaveRemovesOldStoresThatAKilledSaveSetAside) {
    StoreDir dir;
    dir.MakeStore({NewId()});
    const std::string oldStore = dir.StoreBytes();
    dir.MakeStore({NewId()});
    const auto dead = dir / ".keys.store.replaced.0123456789abcdef";
    const auto live = dir / ".keys.store.replaced.fedcba9876543210";
    // Names the library never makes, or makes for another store.
    const std::vector<std::filesystem::path> others = {
        dir / ".keys.store.replaced.00000000AAAAAAAA",  // upper case
        dir / ".keys.store.replaced.1234-5",
        dir / ".keys.store.replaced.0123456789abcdef.bak",
        dir / ".other.store.replaced.0123456789abcdef",
        dir / "keys.store.replaced.0123456789abcdef",
    };
    for (const auto& p : {dead, live}) vtkm_test::WriteFile(p, oldStore);
    for (const auto& p : others) vtkm_test::WriteFile(p, oldStore);
    LockInOtherProcess saver(live, LockInOtherProcess::Exclusive);

    KmPtr km = dir.Km();
    ASSERT_EQ(km->Initialize(true), S_OK);
    ASSERT_EQ(Create(km.get(), NewId()), S_OK);
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(live)) << "a live saver keeps the store it set aside";
    for (const auto& p : others) {
        EXPECT_EQ(vtkm_test::ReadFile(p), oldStore) << p;
    }
}

TEST(AbandonedTemporaries, TheSaveThatCreatesTheStoreRemovesThemToo) {
    // A save that died before the store ever existed.
    StoreDir dir;
    const auto dead = dir / ".keys.store.tmp.0123456789abcdef";
    vtkm_test::WriteFile(dead, "half a store");
    KmPtr km = dir.Km();
    ASSERT_EQ(km->Initialize(false), S_OK);
    km->SetKeyStoreTimestamp(Stamp(2020, 1, 1, 0, 0, 0, 0));
    ASSERT_EQ(Create(km.get(), NewId()), S_OK);
    EXPECT_TRUE(std::filesystem::exists(dir.Store()));
    EXPECT_TRUE(dir.Temporaries().empty());
}

}  // namespace

namespace {

using namespace km_test;

#if !defined(_WIN32)  // POSIX mode bits
std::filesystem::perms Mode(const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::mask;
}
#endif

#if !defined(_WIN32)  // umask and POSIX mode bits
TEST(SavedStore, IsPrivateWhenNewAndKeepsTheModeItWasGiven) {
    using std::filesystem::perms;
    // The usual creation mask, whatever the test runner was started with.
    struct Umask {
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } mask;
    StoreDir dir;
    dir.MakeStore({NewId()});
    EXPECT_EQ(Mode(dir.Store()), perms::owner_read | perms::owner_write);

    std::filesystem::permissions(dir.Store(), perms::owner_read | perms::owner_write | perms::group_read);
    KmPtr km = dir.Km();
    ASSERT_EQ(km->Initialize(true), S_OK);
    ASSERT_EQ(Create(km.get(), NewId()), S_OK);
    EXPECT_EQ(Mode(dir.Store()), perms::owner_read | perms::owner_write | perms::group_read);
}
#endif

#if !defined(_WIN32)  // POSIX owner, group and mode bits
TEST(SavedStore, KeepsTheOwnerGroupAndModeOfTheStoreItReplaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    StoreDir dir;
    dir.MakeStore({NewId()});
    // Owned by another user and group, with set-user-id, set-group-id and
    // sticky bits that a replacement never inherits.
    ASSERT_EQ(::chown(dir.Store().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(dir.Store().c_str(), 07640), 0);
    KmPtr km = dir.Km();
    ASSERT_EQ(km->Initialize(true), S_OK);
    const std::string before = dir.StoreBytes();
    ASSERT_EQ(Create(km.get(), NewId()), S_OK);
    EXPECT_NE(dir.StoreBytes(), before);
    struct stat st;
    ASSERT_EQ(::stat(dir.Store().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}
#endif

#if !defined(_WIN32)  // a fork()ed child
// Runs `body` in a child process and returns its exit code; a child that
// has not finished after 20 seconds is killed (a wait on a FIFO would never
// end) and reported as -1.
int InChildWithoutHanging(const std::function<int()>& body) {
    Child child([&body](int out, int) {
        const int code = body();
        const char done = static_cast<char>(code);
        WriteAll(out, &done, 1);
        return code;
    });
    struct pollfd p = {child.From(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) {
        child.Kill();
        return -1;
    }
    return child.Wait();
}
#endif

#if !defined(_WIN32)  // FIFOs
TEST(StoreFileKinds, AFifoAtTheStorePathOrTheKeyFilePathIsRefusedAtOnce) {
    using Cause = FailureInfo::Cause;
    const struct {
        const char* what;
        bool fifoIsStore;
        bool requireKeyStore;
    } rows[] = {
        {"a FIFO at the store path, store required", true, true},
        {"a FIFO at the store path, store not required", true, false},
        {"a FIFO at the key-file path", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        StoreDir dir;
        const std::filesystem::path fifo = row.fifoIsStore ? dir.Store() : dir.KeyFile();
        std::filesystem::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const int code = InChildWithoutHanging([&] {
            KmPtr km = dir.Km();
            if (km->Initialize(row.requireKeyStore) != E_FAIL) return 1;
            FailureInfo failure;
            km->GetLastFailure(&failure);
            if (failure.cause != (row.fifoIsStore ? Cause::KeyStoreRead : Cause::KeyFile)) return 2;
            if (failure.path != fifo.wstring()) return 3;
            if (failure.systemError != platform::kErrorNotSupported) return 4;
            return 0;
        });
        EXPECT_EQ(code, 0) << "-1: the key manager waited on the FIFO";
        struct stat st;
        ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is left where it was";
    }
}
#endif

#if !defined(_WIN32)  // file names as arbitrary bytes are POSIX
TEST(StoreFileKinds, AStoreNameThatIsNotUtf8IsLoadedAndSavedUnderThatName) {
    StoreDir dir;
    // U+DCFF stands for the raw byte 0xFF, which is no UTF-8.
    const std::wstring name = std::wstring(L"keys") + wchar_t(0xDCFF) + L".store";
    const std::wstring store = dir.Dir().wstring() + L"/" + name;
    const std::filesystem::path onDisk = dir.Dir() / std::string("keys\xFF.store");
    const std::filesystem::path abandoned = dir.Dir() / std::string(".keys\xFF.store.tmp.0011223344556677");
    const std::wstring id = NewId();
    {
        KmPtr km = MakeKm(store.c_str(), dir.KeyFile().wstring().c_str());
        ASSERT_EQ(km->Initialize(false), S_OK);
        km->SetKeyStoreTimestamp(Stamp(2020, 1, 1, 0, 0, 0, 0));
        ASSERT_EQ(Create(km.get(), id), S_OK);
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(onDisk));
    vtkm_test::WriteFile(abandoned, "half a store");
    KmPtr fresh = MakeKm(store.c_str(), dir.KeyFile().wstring().c_str());
    ASSERT_EQ(fresh->Initialize(true), S_OK);
    EXPECT_TRUE(Get(fresh.get(), id));
    ASSERT_EQ(Create(fresh.get(), NewId()), S_OK);
    EXPECT_FALSE(std::filesystem::exists(abandoned)) << "its own temporaries are found under the same name";
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Dir())) entries += e.path() != dir.KeyFile();
    EXPECT_EQ(entries, 1u) << "one store, under the name given";
}
#endif

}  // namespace
