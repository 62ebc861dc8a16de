// The key operations' failures: results, what the outputs hold afterwards,
// and that neither the table nor the store file changes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeyManagerTestSupport.h"

namespace {

using namespace km_test;

// Texts that are not GUIDs.
const std::vector<std::wstring> kMalformedIds = {
    L"",
    L"not a guid",
    L"{85C11F56-D6C4-4273-B76D-1AD444F69E23",      // one brace
    L"85C11F56-D6C4-4273-B76D-1AD444F69E23}",      // the other brace
    L" {85C11F56-D6C4-4273-B76D-1AD444F69E23}",    // leading space
    L"{85C11F56-D6C4-4273-B76D-1AD444F69E23} ",    // trailing space
    L"{85C11F56-D6C4-4273-B76D-1AD444F69E2G}",     // not a hex digit
    L"{85C11F56-D6C4-4273-B76D-1AD444F69E2}",      // one digit short
    L"{85C11F56-D6C4-4273-B76D-1AD444F69E233}",    // one digit long
    L"{85C11F56D6C4-4273-B76D-1AD444F69E23-}",     // a dash moved
    L"{85C11F56-D6C4-4273-B76D-1AD444F69E2\U0001F600}",
    std::wstring(L"{85C11F56-D6C4-4273-B76D-1AD444F69E23}\0tail", 43),  // a GUID, then a NUL and more
};

// What a caller's outputs hold before the call; a row says which of them the
// operation must leave as they were.
struct Outputs {
    // Each field starts at a sentinel that the operations under test never write on these paths.
    // If a sentinel is still there after the call, the operation left that output alone; any write
    // to it shows up as a mismatch.
    std::uint32_t status = 77;
    std::wstring keyId = L"sentinel";
    KeyManager::KeyMaterial material{9, nullptr, 9, 9};
    bool exists = true;
    VDataType::DateTime time = Stamp(1234, 5, 6, 7, 8, 9, 10);

    // Every row expects the material to keep all four sentinel fields, including the GetKey rows
    // that report S_FALSE or E_FAIL.
    bool MaterialUntouched() const {
        return material.recordKind == 9 && material.keyBytes == nullptr && material.keyKind == 9 &&
               material.keyLength == 9;
    }
};

// Each state selects one of the key managers that SetUp prepares, through For.
enum class State {
    Fresh,     // not initialised; a store with keys exists
    Loaded,    // initialised on that store
    NewStore,  // initialised where there is no store, no timestamp
    Reloaded,  // initialised again after another key manager deleted `gone`
};

// One call and what it must yield. An empty optional means the matching Outputs field must still
// hold its sentinel.
struct Row {
    Row(std::string what, State state, std::function<HRESULT(KeyManager::KeyManager*, Outputs&)> call,
        HRESULT result, std::optional<std::uint32_t> status, std::optional<std::wstring> keyId,
        std::optional<bool> exists = {})
        : what(std::move(what)), state(state), call(std::move(call)), result(result), status(status),
          keyId(std::move(keyId)), exists(exists) {}
    std::string what;
    State state;
    std::function<HRESULT(KeyManager::KeyManager*, Outputs&)> call;
    HRESULT result;
    // The optionals are compared with value_or against the Outputs defaults, so `{}` means "left
    // at 77" and 0u means "cleared to zero".
    std::optional<std::uint32_t> status;  // expected status; nothing: untouched (77)
    std::optional<std::wstring> keyId;    // expected keyId; nothing: untouched
    std::optional<bool> exists;           // expected; nothing: untouched (true)
};

// The kind defaults to 1, the only kind that is accepted. The idKind rows pass other kinds
// together with a valid GUID.
HRESULT CallCreate(KeyManager::KeyManager* km, Outputs& o, std::int32_t type, const std::wstring& id,
                   std::uint32_t kind = 1) {
    const KeyManager::KeyIdentifier identifier{id, kind};
    return km->CreateKey(type, &identifier, &o.status, &o.keyId);
}
HRESULT CallGet(KeyManager::KeyManager* km, Outputs& o, const std::wstring& id) {
    return km->GetKey(&id, &o.status, &o.keyId, &o.material);
}
HRESULT CallDelete(KeyManager::KeyManager* km, Outputs& o, const std::wstring& id) {
    // DeleteKey has no status output, so its rows can only check keyId.
    return km->DeleteKey(&id, &o.keyId);
}
HRESULT CallHas(KeyManager::KeyManager* km, Outputs& o, const std::wstring& id) { return km->HasKey(&id, &o.exists); }

class KeyOperationFailures : public ::testing::Test {
protected:
    // Order matters here. `loaded_` and `reloaded_` both load the two-key store before `other`
    // deletes `gone_`. Only then does `reloaded_` initialise again, so its table still holds
    // `gone_` without key bytes.
    void SetUp() override {
        keys_ = storeDir_.MakeStore({present_, gone_});
        fresh_ = storeDir_.Km();
        loaded_ = storeDir_.Km();
        ASSERT_EQ(loaded_->Initialize(true), S_OK);
        reloaded_ = storeDir_.Km();
        ASSERT_EQ(reloaded_->Initialize(true), S_OK);
        newStore_ = newDir_.Km();
        ASSERT_EQ(newStore_->Initialize(false), S_OK);

        // Another key manager deletes `gone`; `reloaded_` reloads, `loaded_` does not.
        KmPtr other = storeDir_.Km();
        ASSERT_EQ(other->Initialize(true), S_OK);
        std::wstring echoed;
        ASSERT_EQ(other->DeleteKey(&gone_, &echoed), S_OK);
        ASSERT_EQ(reloaded_->Initialize(true), S_OK);
        ASSERT_EQ(loaded_->Initialize(true), S_OK);
        // A reload keeps the entry of a key deleted from the file, so the table still counts both
        // ids.
        ASSERT_EQ(Impl(loaded_)->GetKeyTable().Size(), 2u);  // `gone` stays, without bytes
        // `loaded_` is rebuilt on the store as it now stands, so the Loaded rows see a table
        // holding only `present_`.
        loaded_.reset();
        loaded_ = storeDir_.Km();
        ASSERT_EQ(loaded_->Initialize(true), S_OK);
    }

    // The return after the switch is reached only for a value outside the four enumerators.
    KeyManager::KeyManager* For(State s) {
        switch (s) {
            case State::Fresh: return fresh_.get();
            case State::Loaded: return loaded_.get();
            case State::NewStore: return newStore_.get();
            case State::Reloaded: return reloaded_.get();
        }
        return nullptr;
    }

    StoreDir storeDir_;
    StoreDir newDir_;
    const std::wstring present_ = L"{0A0B0C0D-1111-2222-3333-444455556666}";
    const std::wstring gone_ = L"{0A0B0C0D-7777-8888-9999-AAAABBBBCCCC}";
    const std::wstring unknown_ = L"{FFFFFFFF-0000-0000-0000-000000000001}";
    std::map<std::wstring, Key32> keys_;
    KmPtr fresh_;
    KmPtr loaded_;
    KmPtr newStore_;
    KmPtr reloaded_;
};

// Every row runs against one shared fixture. So every row must leave the table, the key list and
// the store file exactly as it found them, and the later rows depend on that.
TEST_F(KeyOperationFailures, ResultsOutputsAndNothingChanged) {
    // Taken by reference; the lambdas capture it by reference and run while the fixture is alive.
    const std::wstring& id = present_;
    std::vector<Row> rows = {
        {"CreateKey before Initialize", State::Fresh, [&](auto km, auto& o) { return CallCreate(km, o, 2, unknown_); },
         E_FAIL, {}, {}},
        {"CreateKey before Initialize, even with a bad type", State::Fresh,
         [&](auto km, auto& o) { return CallCreate(km, o, 3, unknown_); }, E_FAIL, {}, {}},
        {"GetKey before Initialize finds nothing", State::Fresh, [&](auto km, auto& o) { return CallGet(km, o, id); },
         S_FALSE, 0u, L""},
        {"DeleteKey before Initialize finds nothing", State::Fresh,
         [&](auto km, auto& o) { return CallDelete(km, o, id); }, S_FALSE, {}, L""},
        {"HasKey before Initialize", State::Fresh, [&](auto km, auto& o) { return CallHas(km, o, id); }, S_OK, {}, {}, false},
        {"CreateKey with a null identifier", State::Loaded,
         [&](auto km, auto& o) { return km->CreateKey(2, nullptr, &o.status, &o.keyId); }, E_INVALIDARG, 0u, L""},
        {"CreateKey with a null status", State::Loaded,
         [&](auto km, auto& o) {
             const KeyManager::KeyIdentifier identifier{unknown_, 1};
             return km->CreateKey(2, &identifier, nullptr, &o.keyId);
         },
         E_INVALIDARG, {}, {}},
        {"CreateKey with a null keyId", State::Loaded,
         [&](auto km, auto& o) {
             const KeyManager::KeyIdentifier identifier{unknown_, 1};
             return km->CreateKey(2, &identifier, &o.status, nullptr);
         },
         E_INVALIDARG, {}, {}},
        {"GetKey with a null identifier", State::Loaded,
         [&](auto km, auto& o) { return km->GetKey(nullptr, &o.status, &o.keyId, &o.material); }, E_INVALIDARG, 0u,
         L""},
        {"GetKey with a null material", State::Loaded,
         [&](auto km, auto& o) { return km->GetKey(&id, &o.status, &o.keyId, nullptr); }, E_INVALIDARG, {}, {}},
        {"GetKey of an id that the table does not hold", State::Loaded,
         [&](auto km, auto& o) { return CallGet(km, o, unknown_); }, S_FALSE, 0u, L""},
        {"DeleteKey with a null identifier", State::Loaded,
         [&](auto km, auto& o) { return km->DeleteKey(nullptr, &o.keyId); }, E_INVALIDARG, {}, L""},
        {"DeleteKey of an id that the table does not hold", State::Loaded,
         [&](auto km, auto& o) { return CallDelete(km, o, unknown_); }, S_FALSE, {}, L""},
        {"HasKey by text of an unknown id", State::Loaded, [&](auto km, auto& o) { return CallHas(km, o, unknown_); },
         S_OK, {}, {}, false},
        {"HasKey by GUID of an unknown id", State::Loaded,
         [&](auto km, auto& o) { return km->HasKey(Guid(unknown_), &o.exists); }, S_OK, {}, {}, false},
        {"HasKey with a null identifier", State::Loaded,
         [&](auto km, auto& o) { return km->HasKey(static_cast<const std::wstring*>(nullptr), &o.exists); },
         E_INVALIDARG, {}, {}},
        {"GetKeyStoreTimestamp with no timestamp", State::NewStore,
         [&](auto km, auto& o) { return km->GetKeyStoreTimestamp(&o.time); }, E_FAIL, {}, {}},
        {"GetKey of an entry that a reload left without bytes", State::Reloaded,
         [&](auto km, auto& o) { return CallGet(km, o, gone_); }, E_FAIL, 0u, L""},
        {"HasKey of an entry without bytes", State::Reloaded, [&](auto km, auto& o) { return CallHas(km, o, gone_); },
         S_OK, {}, {}, true},
    };
    // An initialised key manager answers any key type other than 2 with E_NOTIMPL and touches no
    // output. Before Initialize, type 3 gives E_FAIL instead, so the initialisation check runs
    // before the type check.
    for (std::int32_t type : {0, 1, 3, -2, 0x7FFFFFFF}) {
        rows.push_back({"CreateKey with key type " + std::to_string(type), State::Loaded,
                        [&, type](auto km, auto& o) { return CallCreate(km, o, type, unknown_); }, E_NOTIMPL, {}, {}});
    }
    // Each kind other than 1 is refused with E_INVALIDARG even when the GUID text is valid. Unlike
    // the key-type rows, status is cleared to 0 and keyId to empty.
    for (std::uint32_t kind : {0u, 2u, 3u, 0xFFFFFFFFu}) {
        rows.push_back({"CreateKey with idKind " + std::to_string(kind) + " and a valid GUID", State::Loaded,
                        [&, kind](auto km, auto& o) { return CallCreate(km, o, 2, unknown_, kind); }, E_INVALIDARG,
                        0u, L""});
    }
    // Each malformed id adds four rows. CreateKey and GetKey clear both status and keyId,
    // DeleteKey clears keyId, and HasKey leaves exists at true. For example, 12 ids add 48 rows.
    for (std::size_t i = 0; i < kMalformedIds.size(); ++i) {
        const std::wstring& bad = kMalformedIds[i];
        const std::string n = " (malformed id #" + std::to_string(i) + ")";
        rows.push_back({"CreateKey" + n, State::Loaded, [&](auto km, auto& o) { return CallCreate(km, o, 2, bad); },
                        E_INVALIDARG, 0u, L""});
        rows.push_back({"GetKey" + n, State::Loaded, [&](auto km, auto& o) { return CallGet(km, o, bad); },
                        E_INVALIDARG, 0u, L""});
        rows.push_back({"DeleteKey" + n, State::Loaded, [&](auto km, auto& o) { return CallDelete(km, o, bad); },
                        E_INVALIDARG, {}, L""});
        rows.push_back({"HasKey" + n, State::Loaded, [&](auto km, auto& o) { return CallHas(km, o, bad); },
                        E_INVALIDARG, {}, {}});
    }

    // The file bytes are taken once, before any row runs, so a write by any row shows up as a
    // mismatch in that row or a later one.
    const std::string storeBefore = storeDir_.StoreBytes();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        KeyManager::KeyManager* km = For(row.state);
        // The keys and table size are taken per row, because consecutive rows may use different
        // key managers.
        const auto keysBefore = AllKeys(km);
        // The cast reaches the implementation's table. Its size also counts entries that have no
        // bytes, such as `gone_` in the Reloaded state.
        const auto sizeBefore = static_cast<KeyManagerImpl*>(km)->GetKeyTable().Size();
        Outputs o;
        EXPECT_EQ(row.call(km, o), row.result);
        EXPECT_EQ(o.status, row.status.value_or(77));
        EXPECT_EQ(o.keyId, row.keyId.value_or(L"sentinel"));
        EXPECT_TRUE(o.MaterialUntouched());
        EXPECT_EQ(o.exists, row.exists.value_or(true));
        EXPECT_EQ(o.time, Stamp(1234, 5, 6, 7, 8, 9, 10));
        EXPECT_EQ(AllKeys(km), keysBefore);
        EXPECT_EQ(static_cast<KeyManagerImpl*>(km)->GetKeyTable().Size(), sizeBefore);
        EXPECT_EQ(storeDir_.StoreBytes(), storeBefore);
        // The NewStore key manager must never create a file, even for the timestamp row.
        EXPECT_FALSE(std::filesystem::exists(newDir_.Store()));
    }
}

// On a new store the first save needs a timestamp: CreateKey reports the
// failed save, keeps the key in memory and writes nothing until one is set.
TEST_F(KeyOperationFailures, CreateKeyWithoutATimestampKeepsNothing) {
    const std::wstring id = NewId();
    Outputs o;
    // The failed save still reports E_FAIL with status cleared to 0 and an empty keyId. The
    // failure is recorded with cause Configuration.
    EXPECT_EQ(CallCreate(newStore_.get(), o, 2, id), E_FAIL);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.keyId, L"");
    FailureInfo failure;
    ASSERT_EQ(newStore_->GetLastFailure(&failure), S_OK);
    EXPECT_EQ(failure.cause, FailureInfo::Cause::Configuration);
    // The key created in memory is hidden both from Has and from Get, because the save failed.
    EXPECT_FALSE(Has(newStore_.get(), id)) << "a key the store does not hold is never handed out";
    EXPECT_FALSE(Get(newStore_.get(), id));
    EXPECT_FALSE(std::filesystem::exists(newDir_.Store()));
    EXPECT_TRUE(newDir_.Temporaries().empty());

    // Setting the timestamp succeeds, and that success resets the recorded failure to None.
    ASSERT_EQ(newStore_->SetKeyStoreTimestamp(Stamp(2022, 2, 2, 2, 2, 2, 2)), S_OK);
    ASSERT_EQ(newStore_->GetLastFailure(&failure), S_OK);
    EXPECT_EQ(failure.cause, FailureInfo::Cause::None) << "a succeeding operation resets it";
    const std::wstring second = NewId();
    ASSERT_EQ(Create(newStore_.get(), second), S_OK);
    // A key manager loading the file finds only `second`. This shows the first id was dropped, not
    // saved late.
    KmPtr fresh = newDir_.Km();
    ASSERT_EQ(fresh->Initialize(true), S_OK);
    EXPECT_FALSE(Has(fresh.get(), id));
    // The freshly loaded key manager hands out the same bytes as the one that created the key.
    EXPECT_EQ(Get(fresh.get(), second), Get(newStore_.get(), second));
    EXPECT_EQ(AllKeys(fresh.get()), AllKeys(newStore_.get()));
}

TEST_F(KeyOperationFailures, CreatingAnExistingIdReplacesItsKey) {
    // Lower case and without braces, yet the same GUID as `present_`.
    const std::wstring spelled = L"0a0b0c0d-1111-2222-3333-444455556666";  // present_, other spelling
    Outputs o;
    ASSERT_EQ(CallCreate(loaded_.get(), o, 2, spelled), S_OK);
    // Success sets status to 2 and echoes the id exactly as the caller spelled it.
    EXPECT_EQ(o.status, 2u);
    EXPECT_EQ(o.keyId, spelled) << "the caller's text, character for character";
    // A size of 1 shows the new spelling replaced `present_` rather than adding a second entry,
    // since after SetUp `loaded_` held only that id.
    EXPECT_EQ(Impl(loaded_)->GetKeyTable().Size(), 1u) << "one entry for the id, however it is spelled";
    const auto replaced = Get(loaded_.get(), present_);
    ASSERT_TRUE(replaced);
    // The replacement has new bytes, unlike those MakeStore wrote for `present_`.
    EXPECT_NE(*replaced, keys_.at(present_));
    KmPtr fresh = storeDir_.Km();
    ASSERT_EQ(fresh->Initialize(true), S_OK);
    // Reloading from the file gives the replaced bytes, so the replacement was saved.
    EXPECT_EQ(Get(fresh.get(), present_), replaced);
}

// The key manager is never initialised; setting the timestamp needs no load.
TEST(KeyOperations, TimestampIsACopy) {
    StoreDir dir;
    KmPtr km = dir.Km();
    VDataType::DateTime t = Stamp(2001, 2, 3, 4, 5, 6, 7);
    ASSERT_EQ(km->SetKeyStoreTimestamp(t), S_OK);
    // Changing the caller's variable afterwards must not reach the stored timestamp.
    t = Stamp(2002, 2, 3, 4, 5, 6, 7);
    EXPECT_EQ(Timestamp(km.get()), Stamp(2001, 2, 3, 4, 5, 6, 7));
    EXPECT_FALSE(std::filesystem::exists(dir.Store())) << "setting the timestamp saves nothing";
}

TEST(KeyOperations, DisablingEncryptionKeepsTheLastReasonAndTouchesNoFile) {
    StoreDir dir;
    KmPtr km = dir.Km();
    std::uint32_t reason = 99;
    // Before any DisableEncryption call, the reason output is set to 0 rather than left at 99.
    EXPECT_FALSE(km->IsEncryptionDisabled(&reason));
    EXPECT_EQ(reason, 0u);
    EXPECT_EQ(km->DisableEncryption(5), S_OK);
    EXPECT_TRUE(km->IsEncryptionDisabled(&reason));
    EXPECT_EQ(reason, 5u);
    // A zero reason is refused with E_INVALIDARG and leaves the earlier reason, 5, in place.
    EXPECT_EQ(km->DisableEncryption(0), E_INVALIDARG);
    EXPECT_TRUE(km->IsEncryptionDisabled(&reason));
    EXPECT_EQ(reason, 5u) << "a zero reason changes nothing";
    // The largest 32-bit value is accepted as a reason.
    EXPECT_EQ(km->DisableEncryption(0xFFFFFFFF), S_OK);
    EXPECT_TRUE(km->IsEncryptionDisabled(&reason));
    EXPECT_EQ(reason, 0xFFFFFFFFu);
    // Enabling clears the reason to 0.
    EXPECT_EQ(km->EnableEncryption(), S_OK);
    EXPECT_FALSE(km->IsEncryptionDisabled(&reason));
    EXPECT_EQ(reason, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.Store()));

    // Each key manager has its own reason; it is never saved.
    dir.MakeStore({NewId()});
    // The reason is set after a store exists, yet it is neither saved nor shared with `other`.
    ASSERT_EQ(km->DisableEncryption(7), S_OK);
    KmPtr other = dir.Km();
    ASSERT_EQ(other->Initialize(true), S_OK);
    // A second key manager loading the same store reports encryption enabled.
    EXPECT_FALSE(other->IsEncryptionDisabled(&reason));
}

}  // namespace
