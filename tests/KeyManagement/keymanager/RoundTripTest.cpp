// Round trips through the key-store file: what one key manager saves, another
// loads; the plaintext's layout and order; crafted stores that must load; and
// what a reload keeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KeyManagerTestSupport.h"

namespace {

using namespace km_test;

// Ids in ascending GuidLess order, which is neither their text order nor a
// byte-wise order of their 16 bytes.
const std::vector<std::wstring> kOrderedIds = {
    L"{00000000-FFFF-FFFF-FFFF-FFFFFFFFFFFF}",  // w0 = 0
    L"{00000001-0002-0001-0000-000000000000}",  // w1 = 0x00010002: Data3 weighs more than Data2
    L"{00000001-0001-0002-0000-000000000000}",  // w1 = 0x00020001
    L"{00000001-0001-0002-0000-000000000001}",  // w2 = 0, w3 = 0x01000000
    L"{00000001-0001-0002-0100-000000000000}",  // w2 = 1
    L"{00000001-0001-0002-0001-000000000000}",  // w2 = 0x100: the second byte weighs more
    L"{00000001-0001-0002-0000-010000000000}",  // w2 = 0x10000
};

// A key manager's saved store must give a second key manager the same keys and timestamp. The
// stamp is a leap day with the largest millisecond, 29 February 2024 at 23:59:58.999.
TEST(KeyStoreRoundTrip, AnotherKeyManagerLoadsTheSameKeysAndTimestamp) {
    StoreDir dir;
    const auto stamp = Stamp(2024, 2, 29, 23, 59, 58, 999);
    std::map<std::wstring, Key32> created;
    {
        // This key manager lives in its own scope and is gone before the second one loads, so
        // whatever the second one sees came from the file. Initialize(false) accepts a store that
        // does not exist yet, which is the case in this new directory.
        KmPtr km = dir.Km();
        ASSERT_EQ(km->Initialize(false), S_OK);
        ASSERT_EQ(km->SetKeyStoreTimestamp(stamp), S_OK);
        // Created in reverse order, and one id given in lower case without braces.
        for (auto it = kOrderedIds.rbegin(); it != kOrderedIds.rend(); ++it) ASSERT_EQ(Create(km.get(), *it), S_OK);
        // This id is found again below in upper case and with braces, so the lookup matches ids
        // regardless of case and braces.
        ASSERT_EQ(Create(km.get(), L"85c11f56-d6c4-4273-b76d-1ad444f69e23"), S_OK);
        // Taken after every Create, so it holds the seven ordered ids plus the one without braces:
        // eight keys.
        created = AllKeys(km.get());
        ASSERT_EQ(created.size(), kOrderedIds.size() + 1);
    }
    KmPtr km = dir.Km();
    ASSERT_EQ(km->Initialize(true), S_OK);
    EXPECT_EQ(AllKeys(km.get()), created);
    ASSERT_TRUE(Timestamp(km.get()));
    EXPECT_EQ(*Timestamp(km.get()), stamp);
    EXPECT_TRUE(Has(km.get(), L"{85C11F56-D6C4-4273-B76D-1AD444F69E23}"));

    // What GetKey hands out: a private 33-byte copy ending in a zero byte.
    const std::wstring id = L"{00000001-0001-0002-0000-000000000001}";
    std::uint32_t status = 0;
    std::wstring echoed;
    KeyManager::KeyMaterial material{};
    // GetKey fills the status, the echoed id and a KeyMaterial whose keyBytes buffer is allocated
    // for the caller.
    ASSERT_EQ(km->GetKey(&id, &status, &echoed, &material), S_OK);
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(echoed, id);
    EXPECT_EQ(material.recordKind, 1u);
    EXPECT_EQ(material.keyKind, 3u);
    EXPECT_EQ(material.keyLength, 32u);
    // Index 32 is the 33rd byte, the zero that follows the 32 key bytes.
    EXPECT_EQ(material.keyBytes[32], 0);
    EXPECT_EQ(0, std::memcmp(material.keyBytes, created[id].data(), 32));
    // The caller owns keyBytes and frees it with std::free, so the copy must not be used after
    // this line.
    std::free(material.keyBytes);
}

// The records must come out sorted however they were given. Traced by index into kOrderedIds:
// swapping 0 and 5 gives 5,1,2,3,4,0,6; swapping 1 and 3 gives 5,3,2,1,4,0,6; reversing from
// position 2 gives 5,3,6,0,4,1,2.
TEST(KeyStoreRoundTrip, ThePlaintextListsRecordsInGuidLessOrder) {
    StoreDir dir;
    const auto stamp = Stamp(2021, 7, 8, 9, 10, 11, 12);
    std::vector<std::wstring> shuffled = kOrderedIds;
    std::swap(shuffled[0], shuffled[5]);
    std::swap(shuffled[1], shuffled[3]);
    std::reverse(shuffled.begin() + 2, shuffled.end());
    const auto keys = dir.MakeStore(shuffled, stamp);

    const std::string file = dir.StoreBytes();
    // The file must be longer than its 23-byte tag, so that substr and Decrypt read past it.
    ASSERT_GT(file.size(), 23u);
    EXPECT_EQ(file.substr(0, 23), CurrentTag());
    // Decrypt returns an empty optional when the bytes do not open under the given master key.
    const auto plaintext = Decrypt(PasswordMasterKey(), file);
    ASSERT_TRUE(plaintext) << "the store is encrypted under the master key of the key file";
    const StoreContents contents = ReadPlaintext(*plaintext);
    EXPECT_EQ(contents.blockType, 10);
    // The count written is the number of records that follow, here seven.
    EXPECT_EQ(contents.count, static_cast<std::int32_t>(kOrderedIds.size()));
    ASSERT_EQ(contents.records.size(), kOrderedIds.size());
    for (std::size_t i = 0; i < kOrderedIds.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(contents.records[i].id, kOrderedIds[i]);
        EXPECT_EQ(contents.records[i].length, 32);
        EXPECT_EQ(contents.records[i].key, Bytes(keys.at(kOrderedIds[i]).begin(), keys.at(kOrderedIds[i]).end()));
    }
    unsigned char saved[16];
    // SaveObj serialises the stamp into 16 bytes, and the stored timestamp must equal exactly
    // those bytes.
    stamp.SaveObj(16, saved, 0);
    EXPECT_EQ(contents.timestamp, Bytes(saved, saved + 16));

    // The writer's bytes exactly: the same values written by hand give the
    // same plaintext.
    Plaintext expected;
    // The builder lays down the same sequence the writer must produce: block 10, the count, the
    // records in GuidLess order, the time, and the end of the block.
    expected.Begin(10).Int32(static_cast<std::int32_t>(kOrderedIds.size()));
    for (const auto& id : kOrderedIds) expected.Record(id, keys.at(id));
    expected.Time(stamp).End();
    EXPECT_EQ(*plaintext, expected.Contents());
}

// A store with no keys still holds a count of zero and a timestamp, and loading it gives an empty
// table with that timestamp.
TEST(KeyStoreRoundTrip, AnEmptyTableWithATimestampRoundTrips) {
    StoreDir dir;
    const auto stamp = Stamp(1999, 12, 31, 0, 0, 0, 0);
    dir.MakeStore({}, stamp);
    Plaintext expected;
    expected.Begin(10).Int32(0).Time(stamp).End();
    EXPECT_EQ(Decrypt(PasswordMasterKey(), dir.StoreBytes()), expected.Contents());
    KmPtr km = dir.Km();
    ASSERT_EQ(km->Initialize(true), S_OK);
    EXPECT_TRUE(AllKeys(km.get()).empty());
    EXPECT_EQ(Timestamp(km.get()), stamp);
}

// The writer lays out its values itself; its plaintext must be the bytes that
// the block-stream writer makes of the same table, whatever the table holds
// and however often one key manager saves. Each case ends with a save, after
// which (and wherever it calls `check`) the file is compared.
TEST(KeyStoreWriter, LaysOutTheBytesOfTheBlockStreamWriter) {
    const auto stamp = Stamp(2022, 2, 22, 22, 22, 22, 222);
    struct Case {
        const char* what;
        std::function<void(StoreDir&, const KmPtr&, const std::function<void()>& check)> run;
    };
    // Writes a store of `count` new records in the laid-out format, under the given tag, and
    // returns the records so a case can refer to their ids.
    const auto writeStore = [&](StoreDir& dir, std::size_t count, const std::string& tag = CurrentTag()) {
        const auto records = NewRecords(count);
        vtkm_test::WriteFile(dir.Store(), StoreFile(PasswordMasterKey(), LaidOutPlaintext(records, stamp), tag));
        return records;
    };
    const Case cases[] = {
        {"an empty table",
         [&](StoreDir&, const KmPtr& km, const auto&) {
             // Nothing here calls Create, so SaveKeyStore is called directly to produce a file
             // that can be checked.
             ASSERT_EQ(km->Initialize(false), S_OK);
             ASSERT_EQ(km->SetKeyStoreTimestamp(stamp), S_OK);
             ASSERT_EQ(Impl(km)->SaveKeyStore(), S_OK);
         }},
        {"one key",
         [&](StoreDir&, const KmPtr& km, const auto&) {
             ASSERT_EQ(km->Initialize(false), S_OK);
             ASSERT_EQ(km->SetKeyStoreTimestamp(stamp), S_OK);
             ASSERT_EQ(Create(km.get(), NewId()), S_OK);
         }},
        {"999 keys in no order loaded and one created: records run across five chunks",
         [&](StoreDir& dir, const KmPtr& km, const auto&) {
             writeStore(dir, 999);
             ASSERT_EQ(km->Initialize(true), S_OK);
             ASSERT_EQ(Create(km.get(), NewId()), S_OK);
         }},
        {"entries that a reload left without key bytes are left out",
         [&](StoreDir& dir, const KmPtr& km, const auto&) {
             // 300 records are loaded. The file is then rewritten without records 100 to 109 and
             // reloaded, which leaves those ten entries in the table without key bytes; the save
             // that Create triggers must leave them out.
             auto records = writeStore(dir, 300);
             ASSERT_EQ(km->Initialize(true), S_OK);
             records.erase(records.begin() + 100, records.begin() + 110);
             vtkm_test::WriteFile(dir.Store(), StoreFile(PasswordMasterKey(), LaidOutPlaintext(records, stamp)));
             ASSERT_EQ(km->Initialize(true), S_OK);
             // Still 300: the reload keeps entries the file no longer holds.
             ASSERT_EQ(Impl(km)->GetKeyTable().Size(), 300u);
             ASSERT_EQ(Create(km.get(), NewId()), S_OK);
         }},
        {"a store of tag 1.0 upgraded: the predefined keys join its 250",
         [&](StoreDir& dir, const KmPtr& km, const auto&) {
             // 22 characters plus the literal's terminating zero give the 23 bytes that a tag
             // takes.
             writeStore(dir, 250, std::string("VLTN_KEY_STORE_VER_1.0", 23));
             ASSERT_EQ(km->Initialize(true), S_OK);
             // 253 is the 250 stored keys plus three added by the upgrade.
             EXPECT_EQ(AllKeys(km.get()).size(), 253u);
         }},
        {"a store of tag 1.1 upgraded",
         [&](StoreDir& dir, const KmPtr& km, const auto&) {
             // No save is called in this case, yet the check after it expects the current tag, so
             // loading an older store must itself rewrite the store.
             writeStore(dir, 1, std::string("VLTN_KEY_STORE_VER_1.1", 23));
             ASSERT_EQ(km->Initialize(true), S_OK);
         }},
        {"one key manager saving a table that grows, shrinks and grows again",
         [&](StoreDir& dir, const KmPtr& km, const auto& check) {
             const auto records = writeStore(dir, 600);
             ASSERT_EQ(km->Initialize(true), S_OK);
             ASSERT_EQ(Create(km.get(), NewId()), S_OK);
             check();
             std::wstring echoed;
             for (std::size_t i = 0; i < 3; ++i) {
                 // Deletes records 0, 200 and 400, and checks the file after each save as the
                 // table shrinks.
                 ASSERT_EQ(km->DeleteKey(&records[i * 200].first, &echoed), S_OK);
                 check();
             }
             // Re-creating the id of record 0 grows the table again and ends the case with a save.
             ASSERT_EQ(Create(km.get(), records[0].first), S_OK);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StoreDir dir;
        KmPtr km = dir.Km();
        // Each check compares the file on disk with the block-stream writer's plaintext of km's
        // current table.
        const auto check = [&] {
            const std::string file = dir.StoreBytes();
            EXPECT_EQ(file.substr(0, 23), CurrentTag());
            EXPECT_EQ(Decrypt(PasswordMasterKey(), file), BlockStreamPlaintextOf(km));
        };
        c.run(dir, km, check);
        // An ASSERT inside a case returns only from its lambda, so a fatal failure there ends the
        // whole test here rather than checking a half-built store.
        if (::testing::Test::HasFatalFailure()) return;
        check();
        // A reload by a new key manager must give back the same keys and timestamp.
        KmPtr fresh = dir.Km();
        ASSERT_EQ(fresh->Initialize(true), S_OK);
        EXPECT_EQ(AllKeys(fresh.get()), AllKeys(km.get()));
        EXPECT_EQ(Timestamp(fresh.get()), Timestamp(km.get()));
    }
}

// Crafted stores that load. Each is loaded by a key manager that had first
// loaded a store holding key `previous` and timestamp `before`.
TEST(KeyStoreRoundTrip, CraftedStoresLoadAsWritten) {
    const auto before = Stamp(2010, 1, 1, 1, 1, 1, 1);
    const auto after = Stamp(2030, 6, 15, 12, 30, 45, 500);
    const std::wstring a = L"{11111111-2222-3333-4444-555555555555}";
    const std::wstring b = L"{66666666-7777-8888-9999-AAAAAAAAAAAA}";
    Key32 k1{};
    Key32 k2{};
    Key32 k3{};
    k1.fill(0x11);
    k2.fill(0x22);
    k3.fill(0x33);
    // Ten ids in descending GuidLess order (Data1 weighs most).
    std::vector<std::wstring> many;
    // For i from 10 down to 1, Data1 runs from 00000020 down to 00000011, which makes ten
    // eight-digit ids in descending order.
    for (int i = 10; i > 0; --i) many.push_back(L"{000000" + std::to_wstring(10 + i) + L"-0000-0000-0000-000000000000}");
    // b maps to k3 because its second record, written after the ten others, carries k3.
    std::map<std::wstring, Key32> manyKeys{{b, k3}};
    for (const std::wstring& id : many) manyKeys[id] = k2;
    // Records that run across chunks; the last one repeats the id of the
    // tenth with another key.
    auto spread = NewRecords(599);
    // The 600th record repeats the id of record 9 with k1, so the map takes the first 599 records
    // and then overrides that id with k1.
    spread.emplace_back(spread[9].first, k1);
    std::map<std::wstring, Key32> spreadKeys(spread.begin(), spread.end() - 1);
    spreadKeys[spread[9].first] = k1;
    struct Case {
        const char* what;
        std::function<void(Plaintext&)> write;
        std::map<std::wstring, Key32> keys;  // what the store gives
        VDataType::DateTime timestamp;       // after the load
    };
    const Case cases[] = {
        {"the same GUID twice: the later record wins",
         [&](Plaintext& p) { p.Begin(10).Int32(3).Record(a, k1).Record(b, k2).Record(a, k3).Time(after).End(); },
         {{a, k3}, {b, k2}}, after},
        {"more records than the loader holds back, in descending order, an id again ten records later: the "
         "later record wins",
         [&](Plaintext& p) {
             // The count of 12 covers b, the ten ids and b again.
             p.Begin(10).Int32(12).Record(b, k1);
             for (const std::wstring& id : many) p.Record(id, k2);
             p.Record(b, k3).Time(after).End();
         },
         manyKeys, after},
        {"no timestamp after the records: the previous one stays",
         [&](Plaintext& p) { p.Begin(10).Int32(2).Record(a, k1).Record(b, k2).End(); }, {{a, k1}, {b, k2}}, before},
        {"count zero, then a timestamp", [&](Plaintext& p) { p.Begin(10).Int32(0).Time(after).End(); }, {}, after},
        {"a negative count reads no record", [&](Plaintext& p) { p.Begin(10).Int32(-5).Time(after).End(); }, {},
         after},
        {"600 records in no order across three chunks, an id of the first chunk again in the last: the later "
         "record wins",
         [&](Plaintext& p) {
             p.Begin(10).Int32(static_cast<std::int32_t>(spread.size()));
             for (const auto& [id, key] : spread) p.Record(id, key);
             p.Time(after).End();
         },
         spreadKeys, after},
        {"after the timestamp, a value as long as a record: skipped as any value added later",
         [&](Plaintext& p) {
             // 68 bytes of 0x4C follow the timestamp and must be skipped without being read as a
             // record.
             const Bytes later(68, 0x4C);
             p.Begin(10).Int32(1).Record(b, k2).Time(after).Raw(later.data(), 68).End();
         },
         {{b, k2}}, after},
        {"values added after the timestamp are skipped",
         [&](Plaintext& p) {
             // A UInt32 and a nested block after the timestamp are both skipped.
             p.Begin(10).Int32(1).Record(b, k2).Time(after).UInt32(7).Begin(3).Int32(1).End().End();
         },
         {{b, k2}}, after},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StoreDir dir;
        const std::wstring previous = NewId();
        // Every case first loads a store holding only `previous`, stamped `before`, so the results
        // show what a reload replaces and what it keeps.
        dir.MakeStore({previous}, before);
        KmPtr km = dir.Km();
        ASSERT_EQ(km->Initialize(true), S_OK);

        Plaintext plaintext;
        c.write(plaintext);
        // The file is replaced behind km's back, and the second Initialize reloads it into the
        // existing table.
        vtkm_test::WriteFile(dir.Store(), StoreFile(PasswordMasterKey(), plaintext.Contents()));
        ASSERT_EQ(km->Initialize(true), S_OK);
        EXPECT_EQ(AllKeys(km.get()), c.keys);
        EXPECT_EQ(Timestamp(km.get()), c.timestamp);
        // The entry that the file no longer holds stays, without key bytes.
        EXPECT_TRUE(Has(km.get(), previous));
        EXPECT_FALSE(Get(km.get(), previous));
        // The size counts the stale entry for `previous` on top of the file's keys.
        EXPECT_EQ(Impl(km)->GetKeyTable().Size(), c.keys.size() + 1);

        // A fresh key manager sees the same keys (and no timestamp where the
        // file has none).
        KmPtr fresh = dir.Km();
        ASSERT_EQ(fresh->Initialize(true), S_OK);
        EXPECT_EQ(AllKeys(fresh.get()), c.keys);
        // A fresh key manager has only the file to go on, so it has a timestamp exactly in the
        // cases that write one.
        EXPECT_EQ(Timestamp(fresh.get()).has_value(), c.timestamp == after);
    }
}

// Two key managers load the same store; b deletes a key and saves, and then a reloads.
TEST(KeyStoreReload, AKeyDeletedElsewhereStaysWithoutBytesAndIsLeftOutOfTheNextSave) {
    StoreDir dir;
    const std::wstring kept = NewId();
    const std::wstring deleted = NewId();
    const auto keys = dir.MakeStore({kept, deleted});
    KmPtr a = dir.Km();
    KmPtr b = dir.Km();
    ASSERT_EQ(a->Initialize(true), S_OK);
    ASSERT_EQ(b->Initialize(true), S_OK);
    std::wstring echoed;
    ASSERT_EQ(b->DeleteKey(&deleted, &echoed), S_OK);
    EXPECT_EQ(echoed, deleted);

    // After the reload, a still reports the deleted id through Has and HasKey but has no bytes for
    // it, while the kept key keeps its bytes.
    ASSERT_EQ(a->Initialize(true), S_OK);
    EXPECT_TRUE(Has(a.get(), deleted));
    bool exists = false;
    EXPECT_EQ(a->HasKey(Guid(deleted), &exists), S_OK);
    EXPECT_TRUE(exists);
    EXPECT_FALSE(Get(a.get(), deleted));
    EXPECT_EQ(Get(a.get(), kept), keys.at(kept));

    const std::wstring added = NewId();
    ASSERT_EQ(Create(a.get(), added), S_OK);
    // The save triggered by Create writes only entries that have bytes, kept and added, so both
    // the count and the records number two.
    const StoreContents contents = ReadPlaintext(*Decrypt(PasswordMasterKey(), dir.StoreBytes()));
    EXPECT_EQ(contents.count, 2) << "the count counts the records written";
    ASSERT_EQ(contents.records.size(), 2u);
    for (const auto& r : contents.records) EXPECT_NE(r.id, deleted);

    // Creating the key again gives the entry bytes and writes it.
    ASSERT_EQ(Create(a.get(), deleted), S_OK);
    // The third key is the deleted id, which got new bytes when it was created again and was then
    // written.
    KmPtr fresh = dir.Km();
    ASSERT_EQ(fresh->Initialize(true), S_OK);
    EXPECT_EQ(AllKeys(fresh.get()), AllKeys(a.get()));
    EXPECT_EQ(AllKeys(fresh.get()).size(), 3u);
}

// After the file is removed, Initialize(false) accepts the missing store and keeps the loaded
// table and timestamp, while Initialize(true) fails because it requires the store.
TEST(KeyStoreReload, AStoreRemovedElsewhereLeavesTheTableAndTheNextSaveWritesItWhole) {
    StoreDir dir;
    auto keys = dir.MakeStore({NewId(), NewId()});
    KmPtr km = dir.Km();
    ASSERT_EQ(km->Initialize(true), S_OK);
    std::filesystem::remove(dir.Store());
    ASSERT_EQ(km->Initialize(false), S_OK);
    EXPECT_EQ(AllKeys(km.get()), keys);
    EXPECT_TRUE(Timestamp(km.get()));
    EXPECT_EQ(km->Initialize(true), E_FAIL) << "a required store is missing";

    const std::wstring id = NewId();
    // With no file to compare against, the save goes through and writes the whole table: both
    // loaded keys and the new one.
    ASSERT_EQ(Create(km.get(), id), S_OK);
    keys[id] = *Get(km.get(), id);
    KmPtr fresh = dir.Km();
    ASSERT_EQ(fresh->Initialize(true), S_OK);
    EXPECT_EQ(AllKeys(fresh.get()), keys);
}

}  // namespace
