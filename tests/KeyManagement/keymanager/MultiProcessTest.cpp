// Key managers in several processes on one store: locks held elsewhere,
// saves that would lose another process's update, and savers racing.

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "KeyManagerTestSupport.h"

namespace {

using namespace km_test;

// A key as reported through a pipe: the GUID's 16 bytes, then the key's 32.
using Report = KeyReport;
static_assert(sizeof(Report) == 48);

bool SendKey(PipeEnd out, KeyManager::KeyManager* km, const std::wstring& id) {
    const auto key = Get(km, id);
    if (!key) return false;
    const Report r{Guid(id), *key};
    return WriteAll(out, &r, sizeof r);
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

// The first key manager of ASaveNeverOverwritesWhatAnotherProcessSaved: on
// the store and key file `args[0]` and `args[1]`, creates the key `args[2]`,
// reports it, and deletes the key `args[3]`.
VTKM_CHILD_BODY(CreateOneDeleteOne) {
    KmPtr km = MakeKm(std::filesystem::path(args.at(0)), std::filesystem::path(args.at(1)));
    if (km->Initialize(true) != S_OK || Create(km.get(), args.at(2)) != S_OK || !SendKey(out, km.get(), args.at(2))) {
        return 1;
    }
    std::wstring echoed;
    return km->DeleteKey(&args.at(3), &echoed) == S_OK ? 0 : 2;
}

// The second key manager remembers the store as it loaded it, or, when it
// `savedFirst`, as it wrote it. Either way another process's save since must
// stop its next one, also when that save left the store just as large.
void SaveAfterAnotherProcessSaved(bool savedFirst) {
    StoreDir dir;
    const std::wstring k0 = NewId();
    const std::wstring k1 = NewId();
    auto keys = dir.MakeStore({k0, k1});
    KmPtr second = dir.Km();
    ASSERT_EQ(second->Initialize(true), S_OK);
    const std::wstring kc = NewId();
    if (savedFirst) {
        ASSERT_EQ(Create(second.get(), kc), S_OK);
        keys[kc] = *Get(second.get(), kc);
    }
    const std::size_t sizeBefore = dir.StoreBytes().size();

    // The first key manager, in another process, adds one key and deletes one.
    const std::wstring ka = NewId();
    ChildProcess first("CreateOneDeleteOne", {dir.Store().wstring(), dir.KeyFile().wstring(), ka, k1});
    Report fromFirst{};
    ASSERT_TRUE(ReadAll(first.From(), &fromFirst, sizeof fromFirst));
    ASSERT_EQ(first.Wait(), 0);
    ASSERT_EQ(Text(fromFirst.id), ka);
    const std::string saved = dir.StoreBytes();
    ASSERT_EQ(saved.size(), sizeBefore);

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
    std::map<std::wstring, Key32> expected = {{k0, keys.at(k0)}, {ka, fromFirst.key}, {kb, *Get(second.get(), kb)}};
    if (savedFirst) expected[kc] = keys.at(kc);
    EXPECT_EQ(AllKeys(fresh.get()), expected);
}

TEST(MultiProcess, ASaveNeverOverwritesWhatAnotherProcessSaved) {
    for (const bool savedFirst : {false, true}) {
        SCOPED_TRACE(savedFirst ? "after a save of its own" : "after a load");
        SaveAfterAnotherProcessSaved(savedFirst);
    }
}

// What a saver reports for one attempt: 'A' with the key it saved
// (acknowledged), 'R' for a save refused with E_FAIL, 'X' for anything else.
struct Attempt {
    char status = 'X';
    Report key{};
};

// A saver of RacingSaversLoseNoAcknowledgedKey on the store and key file
// `args[0]` and `args[1]`. For each command 'L' from the parent it reloads the
// store and answers 'L'; for each command 'S' it creates one key and reports
// the Attempt. It ends when the parent closes its pipe.
VTKM_CHILD_BODY(RacingSaver) {
    KmPtr km = MakeKm(std::filesystem::path(args.at(0)), std::filesystem::path(args.at(1)));
    if (km->Initialize(true) != S_OK) return 1;
    for (char command = 0; ReadAll(in, &command, 1);) {
        if (command == 'L') {
            // The reload a host does before it retries (the master key is
            // already derived).
            if (Impl(km)->LoadKeyStore() != S_OK) return 2;
            if (!WriteAll(out, &command, 1)) return 3;
            continue;
        }
        const std::wstring id = NewId();
        const HRESULT hr = Create(km.get(), id);
        Attempt attempt;
        attempt.status = hr == S_OK ? 'A' : hr == E_FAIL ? 'R' : 'X';
        if (hr == S_OK) {
            const auto key = Get(km.get(), id);
            if (!key) return 4;
            attempt.key = Report{Guid(id), *key};
        }
        if (!WriteAll(out, &attempt, sizeof attempt)) return 5;
    }
    return 0;
}

// Several processes, each holding the same version of the store, save at the
// same moment, round after round. In each round every saver reloads; then the
// first half of them is told to save at once, each creating one key, and once
// they are done, the second half, still holding the version from before the
// first half's save. Exactly one save per round can be based on the store as
// it is when it runs; every other one must be refused (by the lock when it
// overlaps another save, else by the check that the store is still the one it
// loaded), or it would replace the store without the key saved before it. So
// each round has exactly one acknowledged key, and the store ends with all of
// them.
TEST(MultiProcess, RacingSaversLoseNoAcknowledgedKey) {
    constexpr int kProcesses = 6;  // two halves of three
    constexpr int kRounds = 8;
    StoreDir dir;
    auto acknowledged = dir.MakeStore({NewId()});
    std::vector<std::unique_ptr<ChildProcess>> savers;
    for (int p = 0; p < kProcesses; ++p) {
        savers.push_back(std::make_unique<ChildProcess>(
            "RacingSaver", std::vector<std::wstring>{dir.Store().wstring(), dir.KeyFile().wstring()}));
    }
    const auto tell = [&](int first, int step, char command) {
        for (int p = first; p < kProcesses; p += step) ASSERT_TRUE(WriteAll(savers[p]->To(), &command, 1));
    };
    int refused[2] = {0, 0};
    for (int r = 0; r < kRounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        tell(0, 1, 'L');
        for (auto& saver : savers) {
            char ready = 0;
            ASSERT_TRUE(ReadAll(saver->From(), &ready, 1));
            ASSERT_EQ(ready, 'L');
        }
        int saved = 0;
        for (int half = 0; half < 2; ++half) {
            tell(half, 2, 'S');
            for (int p = half; p < kProcesses; p += 2) {
                Attempt attempt;
                ASSERT_TRUE(ReadAll(savers[p]->From(), &attempt, sizeof attempt));
                ASSERT_NE(attempt.status, 'X') << "a save failed with another result than E_FAIL";
                if (attempt.status == 'R') {
                    ++refused[half];
                    continue;
                }
                ++saved;
                acknowledged[Text(attempt.key.id)] = attempt.key.key;
            }
        }
        EXPECT_EQ(saved, 1) << "more than one save based on the same store went through";
    }
    for (auto& saver : savers) {
        saver->CloseTo();
        EXPECT_EQ(saver->Wait(), 0);
    }
    EXPECT_EQ(refused[0], kRounds * (kProcesses / 2 - 1)) << "saves racing at once";
    EXPECT_EQ(refused[1], kRounds * kProcesses / 2) << "saves based on a replaced store";
    EXPECT_EQ(acknowledged.size(), 1u + kRounds);
    KmPtr fresh = dir.Km();
    ASSERT_EQ(fresh->Initialize(true), S_OK);
    EXPECT_EQ(AllKeys(fresh.get()), acknowledged) << "an acknowledged key was lost";
    EXPECT_TRUE(dir.Temporaries().empty());
}

}  // namespace
