// Loading and saving the key-store file: stores that are refused and what
// they leave, saves that are refused and what they leave, failures of the
// file system during a save, and temporary files of earlier saves.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "KeyManagerTestSupport.h"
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
        // Last: the flag that another tag clears stays cleared until an upgrade.
        {"another tag, and a ciphertext that does not decrypt",
         [&] { return std::string("VLTN_KEY_STORE_VER_1.1", 23) + std::string(100, 'y'); }, Outcome::Result,
         E_KEYSTORE_DECRYPT, false},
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
};

TEST(RefusedSaves, FailWithEFailAndLeaveThePathAsItWas) {
    VFileSystem::ReadableFilePtr holder;
    const std::vector<RefusedSave> rows = {
        {"another key manager saved since the load", true,
         [](StoreDir& d, KmPtr&) {
             KmPtr other = d.Km();
             ASSERT_EQ(other->Initialize(true), S_OK);
             ASSERT_EQ(Create(other.get(), NewId()), S_OK);
         },
         true},
        {"another key manager deleted a key since the load", true,
         [](StoreDir& d, KmPtr& km) {
             KmPtr other = d.Km();
             ASSERT_EQ(other->Initialize(true), S_OK);
             const std::wstring id = AllKeys(km.get()).begin()->first;
             std::wstring echoed;
             ASSERT_EQ(other->DeleteKey(&id, &echoed), S_OK);
         },
         true},
        {"the store was removed since the load", true,
         [](StoreDir& d, KmPtr&) { std::filesystem::remove(d.Store()); }, true},
        {"a store was created since the load found none", false,
         [](StoreDir& d, KmPtr&) { d.MakeStore({NewId()}); }, true},
        {"the store holds other bytes of the same length", true,
         [](StoreDir& d, KmPtr&) {
             std::string s = d.StoreBytes();
             s.back() ^= 0x20;
             vtkm_test::WriteFile(d.Store(), s);
         },
         false},
        {"a file object of this process holds a shared lock", true,
         [&holder](StoreDir& d, KmPtr&) {
             holder = VFileSystem::CreateReadableFile(d.Store().wstring().c_str());
             ASSERT_TRUE(holder->Lock(true));
         },
         false},
        {"a directory took the store's place", true,
         [](StoreDir& d, KmPtr&) {
             std::filesystem::remove(d.Store());
             std::filesystem::create_directory(d.Store());
         },
         false},
    };
    for (const RefusedSave& row : rows) {
        SCOPED_TRACE(row.what);
        StoreDir dir;
        if (row.storeExists) dir.MakeStore({NewId(), NewId()});
        KmPtr km = dir.Km();
        ASSERT_EQ(km->Initialize(false), S_OK);
        km->SetKeyStoreTimestamp(Stamp(2020, 1, 1, 0, 0, 0, 0));
        row.meanwhile(dir, km);
        const bool existed = std::filesystem::exists(dir.Store());
        const std::string bytes = std::filesystem::is_regular_file(dir.Store()) ? dir.StoreBytes() : "";

        const std::wstring id = NewId();
        EXPECT_EQ(Create(km.get(), id), E_FAIL);
        EXPECT_TRUE(Get(km.get(), id)) << "the new key stays in memory";
        std::wstring echoed;
        const std::wstring someKey = AllKeys(km.get()).begin()->first;
        EXPECT_EQ(km->DeleteKey(&someKey, &echoed), E_FAIL);
        EXPECT_EQ(std::filesystem::exists(dir.Store()), existed);
        if (std::filesystem::is_regular_file(dir.Store())) {
            EXPECT_EQ(dir.StoreBytes(), bytes);
        }
        EXPECT_TRUE(dir.Temporaries().empty());
        holder.reset();

        if (row.recoversAfterInitialize) {
            ASSERT_EQ(km->Initialize(false), S_OK);
            const std::wstring again = NewId();
            EXPECT_EQ(Create(km.get(), again), S_OK);
            KmPtr fresh = dir.Km();
            ASSERT_EQ(fresh->Initialize(true), S_OK);
            EXPECT_EQ(Get(fresh.get(), again), Get(km.get(), again));
            if (existed) {
                EXPECT_EQ(AllKeys(fresh.get()).size(), AllKeys(km.get()).size())
                    << "what the other key manager saved is kept";
            }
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
    const struct {
        FaultKind kind;
        std::uint32_t nth;
        int err;
        bool newStore;
        HRESULT result;
        After store;
        const char* what;
    } rows[] = {
        {FaultKind::Write, 1, ENOSPC, false, E_FAIL, After::Old, "the new file's write: disk full"},
        {FaultKind::Write, 1, EIO, false, E_FAIL, After::Old, "the new file's write: I/O error"},
        {FaultKind::Sync, 1, EIO, false, E_FAIL, After::Old, "the new file's sync"},
        {FaultKind::Rename, 1, EIO, false, E_FAIL, After::Old, "the rename over the store"},
        {FaultKind::Rename, 1, EACCES, true, E_FAIL, After::Old, "the rename that creates the store"},
        {FaultKind::Sync, 1, EIO, true, E_FAIL, After::Old, "the new file's sync, new store"},
        {FaultKind::Write, 1, ENOSPC, true, E_FAIL, After::Old, "the new file's write, new store"},
        {FaultKind::Sync, 2, EIO, false, E_FAIL, After::New, "the sync after the rename"},
        {FaultKind::Sync, 3, EIO, false, E_FAIL, After::New, "the directory's sync"},
        {FaultKind::Sync, 2, EIO, true, E_FAIL, After::New, "the directory's sync, new store"},
        {FaultKind::Open, 1, EMFILE, false, E_FAIL, After::Old, "opening the store"},
        {FaultKind::Lock, 1, ENOLCK, false, E_FAIL, After::Old, "locking the store"},
        {FaultKind::Read, 1, EIO, false, E_FAIL, After::Old, "reading the store to compare"},
        {FaultKind::Stat, 1, EIO, false, E_FAIL, After::Old, "the store's identity"},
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
            EXPECT_EQ(Create(km.get(), id), row.result);
            EXPECT_EQ(platform::fault::CallsSinceArmed(row.kind), row.nth) << "the fault fired where the row says";
        }
        EXPECT_TRUE(dir.Temporaries().empty());
        if (row.store == After::Old) {
            EXPECT_EQ(std::filesystem::exists(dir.Store()), !row.newStore);
            if (!row.newStore) {
                EXPECT_EQ(dir.StoreBytes(), before);
            }
        } else {
            KmPtr reader = dir.Km();
            ASSERT_EQ(reader->Initialize(true), S_OK);
            EXPECT_TRUE(Get(reader.get(), id)) << "the store holds the new table";
            for (const auto& [k, v] : keys) EXPECT_EQ(Get(reader.get(), k), v);
        }
        // The failure does not stick: the next save goes through with
        // everything in memory, the key of the failed save included.
        const std::wstring next = NewId();
        ASSERT_EQ(Create(km.get(), next), S_OK);
        KmPtr fresh = dir.Km();
        ASSERT_EQ(fresh->Initialize(true), S_OK);
        EXPECT_EQ(AllKeys(fresh.get()), AllKeys(km.get()));
        EXPECT_EQ(AllKeys(fresh.get()).size(), keys.size() + 2);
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
    for (const auto& p : {dead, live, otherStore, lookalike}) vtkm_test::WriteFile(p, "half a store");
    LockInOtherProcess saver(live, LockInOtherProcess::Exclusive);

    KmPtr km = dir.Km();
    ASSERT_EQ(km->Initialize(true), S_OK);
    ASSERT_EQ(Create(km.get(), NewId()), S_OK);
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(live)) << "a live saver keeps its file";
    EXPECT_TRUE(std::filesystem::exists(otherStore));
    EXPECT_TRUE(std::filesystem::exists(lookalike));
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

std::filesystem::perms Mode(const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::mask;
}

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

}  // namespace
