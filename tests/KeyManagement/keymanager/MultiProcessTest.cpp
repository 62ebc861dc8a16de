// Key managers in several processes on one store: locks held elsewhere,
// saves that would lose another process's update, and savers racing.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "KeyManagerTestSupport.h"

namespace {

using namespace km_test;

// A key as reported through a pipe: the GUID's 16 bytes, then the key's 32.
struct Report {
    GUID id;
    Key32 key;
};
static_assert(sizeof(Report) == 48);

bool SendKey(int fd, KeyManager::KeyManager* km, const std::wstring& id) {
    const auto key = Get(km, id);
    if (!key) return false;
    const Report r{Guid(id), *key};
    return WriteAll(fd, &r, sizeof r);
}

TEST(MultiProcess, WhileAnotherProcessHoldsALockTheStoreIsNotTouched) {
    for (auto kind : {LockInOtherProcess::Shared, LockInOtherProcess::Exclusive}) {
        SCOPED_TRACE(kind == LockInOtherProcess::Shared ? "shared" : "exclusive");
        StoreDir dir;
        auto keys = dir.MakeStore({NewId(), NewId()});
        KmPtr km = dir.Km();
        ASSERT_EQ(km->Initialize(true), S_OK);
        const std::string before = dir.StoreBytes();
        const std::wstring created = NewId();
        const std::wstring deleted = keys.begin()->first;
        {
            LockInOtherProcess holder(dir.Store(), kind);
            EXPECT_EQ(Create(km.get(), created), E_FAIL);
            std::wstring echoed;
            EXPECT_EQ(km->DeleteKey(&deleted, &echoed), E_FAIL);
            EXPECT_EQ(dir.StoreBytes(), before);
            EXPECT_TRUE(dir.Temporaries().empty());
            // A load reads whether or not it gets its shared lock.
            KmPtr reader = dir.Km();
            EXPECT_EQ(reader->Initialize(true), S_OK);
            EXPECT_EQ(AllKeys(reader.get()), keys);
        }
        // Neither refused change stays in memory; the next save holds neither.
        EXPECT_FALSE(Has(km.get(), created));
        EXPECT_EQ(AllKeys(km.get()), keys);
        const std::wstring next = NewId();
        ASSERT_EQ(Create(km.get(), next), S_OK);
        KmPtr fresh = dir.Km();
        ASSERT_EQ(fresh->Initialize(true), S_OK);
        keys[next] = *Get(km.get(), next);
        EXPECT_EQ(AllKeys(fresh.get()), keys);
    }
}

TEST(MultiProcess, ASaveNeverOverwritesWhatAnotherProcessSaved) {
    StoreDir dir;
    const std::wstring k0 = NewId();
    const std::wstring k1 = NewId();
    auto keys = dir.MakeStore({k0, k1});
    KmPtr second = dir.Km();
    ASSERT_EQ(second->Initialize(true), S_OK);

    // The first key manager, in another process, adds one key and deletes one.
    const std::wstring ka = NewId();
    Child first([&](int out, int) {
        KmPtr km = dir.Km();
        if (km->Initialize(true) != S_OK || Create(km.get(), ka) != S_OK || !SendKey(out, km.get(), ka)) return 1;
        std::wstring echoed;
        return km->DeleteKey(&k1, &echoed) == S_OK ? 0 : 2;
    });
    Report fromFirst{};
    ASSERT_TRUE(ReadAll(first.From(), &fromFirst, sizeof fromFirst));
    ASSERT_EQ(first.Wait(), 0);
    ASSERT_EQ(Text(fromFirst.id), ka);
    const std::string saved = dir.StoreBytes();

    const std::wstring kb = NewId();
    EXPECT_EQ(Create(second.get(), kb), E_FAIL);
    EXPECT_EQ(dir.StoreBytes(), saved);
    KmPtr check = dir.Km();
    ASSERT_EQ(check->Initialize(true), S_OK);
    EXPECT_EQ(Get(check.get(), ka), fromFirst.key);
    EXPECT_FALSE(Has(check.get(), k1));
    EXPECT_FALSE(Has(check.get(), kb));

    // After a reload the second one's save goes through, and keeps the first one's work.
    ASSERT_EQ(second->Initialize(true), S_OK);
    EXPECT_EQ(Get(second.get(), ka), fromFirst.key);
    EXPECT_FALSE(Get(second.get(), kb)) << "the unsaved key lost its bytes in the reload";
    ASSERT_EQ(Create(second.get(), kb), S_OK);
    KmPtr fresh = dir.Km();
    ASSERT_EQ(fresh->Initialize(true), S_OK);
    const std::map<std::wstring, Key32> expected = {
        {k0, keys.at(k0)}, {ka, fromFirst.key}, {kb, *Get(second.get(), kb)}};
    EXPECT_EQ(AllKeys(fresh.get()), expected);
}

// Several processes create keys at once. A save refused because another
// process saved first is retried after a reload, so in the end every key that
// any process saw acknowledged is in the store, with its bytes.
TEST(MultiProcess, RacingSaversLoseNoAcknowledgedKey) {
    constexpr int kProcesses = 3;
    constexpr int kKeysEach = 15;
    StoreDir dir;
    auto acknowledged = dir.MakeStore({NewId()});
    std::vector<std::unique_ptr<Child>> savers;
    for (int p = 0; p < kProcesses; ++p) {
        savers.push_back(std::make_unique<Child>([&](int out, int) {
            KmPtr km = dir.Km();
            if (km->Initialize(true) != S_OK) return 1;
            int refusals = 0;
            for (int i = 0; i < kKeysEach; ++i) {
                const std::wstring id = NewId();
                while (Create(km.get(), id) != S_OK) {
                    if (++refusals > 20000) return 2;
                    // The reload a host does after a refused save (the master
                    // key is already derived).
                    std::this_thread::sleep_for(std::chrono::microseconds(100 + refusals % 7 * 100));
                    try {
                        if (Impl(km)->LoadKeyStore() != S_OK) continue;
                    } catch (...) {
                        return 3;
                    }
                }
                if (!SendKey(out, km.get(), id)) return 4;
            }
            return 0;
        }));
    }
    for (auto& saver : savers) {
        Report r{};
        while (ReadAll(saver->From(), &r, sizeof r)) acknowledged[Text(r.id)] = r.key;
        EXPECT_EQ(saver->Wait(), 0);
    }
    EXPECT_EQ(acknowledged.size(), 1u + kProcesses * kKeysEach);
    KmPtr fresh = dir.Km();
    ASSERT_EQ(fresh->Initialize(true), S_OK);
    EXPECT_EQ(AllKeys(fresh.get()), acknowledged);
    EXPECT_TRUE(dir.Temporaries().empty());
}

}  // namespace
