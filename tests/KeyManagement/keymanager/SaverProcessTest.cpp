// Savers in other processes killed at varied moments, many of them in the
// middle of a save (SIGKILL; TerminateProcess on Windows): after every kill
// the store loads whole under the master key and holds every key whose
// CreateKey the saver had seen succeed, a reader process loading meanwhile
// never sees a store that does not load or that lost keys, and the next save
// removes what the killed saver left beside the store. The same test on POSIX
// and Windows, with the savers started as child processes of their own;
// CrashSafetyTest (POSIX) kills many more, forked from an initialised key
// manager and timed by inotify.
//
// VTKM_SAVER_KILLS sets the number of kills (default 8); VTKM_SAVER_SEED
// replays a run (the seed is printed).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "KeyManagerTestSupport.h"

namespace {

using namespace km_test;

// On the store and key file `args[0]` and `args[1]`: creates keys one after
// another and reports each whose CreateKey succeeded, until it is killed.
VTKM_CHILD_BODY(EndlessSaver) {
    KmPtr km = MakeKm(std::filesystem::path(args.at(0)), std::filesystem::path(args.at(1)));
    if (km->Initialize(true) != S_OK) return 1;
    for (;;) {
        const std::wstring id = NewId();
        if (Create(km.get(), id) != S_OK) continue;  // refused while the reader holds its lock
        const auto key = Get(km.get(), id);
        if (!key) return 2;
        const KeyReport r{Guid(id), *key};
        if (!WriteAll(out, &r, sizeof r)) return 3;
    }
}

// On the store and key file `args[0]` and `args[1]`: loads the store again
// and again until the parent closes its pipe, then reports its ReaderStats.
VTKM_CHILD_BODY(RepeatedReader) {
    KmPtr km = MakeKm(std::filesystem::path(args.at(0)), std::filesystem::path(args.at(1)));
    if (km->Initialize(true) != S_OK) return 1;
    const ReaderStats stats = LoadRepeatedly(km, [in] { return vtkm_test::Readable(in); });
    return WriteAll(out, &stats, sizeof stats) ? 0 : 2;
}

void Spin(std::chrono::microseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Waits (at most a second) until a save's new file appears beside the store.
bool AwaitTemporary(const StoreDir& dir) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        if (!dir.Temporaries().empty()) return true;
    }
    return false;
}

TEST(SaverProcesses, KilledSaversLoseNoAcknowledgedKeyAndLeaveNothingTheNextSaveKeeps) {
    const unsigned kills = EnvNumber("VTKM_SAVER_KILLS", 8);
    const unsigned seed = EnvNumber("VTKM_SAVER_SEED", std::random_device{}());
    std::cout << "VTKM_SAVER_SEED=" << seed << " VTKM_SAVER_KILLS=" << kills << std::endl;
    std::mt19937 random(seed);

    StoreDir dir;
    const std::vector<std::wstring> paths = {dir.Store().wstring(), dir.KeyFile().wstring()};
    KmPtr km = dir.Km();
    ASSERT_EQ(km->Initialize(false), S_OK);
    ASSERT_EQ(km->SetKeyStoreTimestamp(Stamp(2024, 1, 1, 0, 0, 0, 0)), S_OK);
    AcknowledgedKeys acknowledged(km);
    ASSERT_TRUE(acknowledged.CreateHere());

    ChildProcess reader("RepeatedReader", paths);
    unsigned midSave = 0;
    std::uniform_int_distribution<int> acksBeforeKill(1, 4);
    std::uniform_int_distribution<int> delayMicroseconds(0, 3000);
    for (unsigned round = 0; round < kills; ++round) {
        SCOPED_TRACE(testing::Message() << "kill " << round);
        ChildProcess saver("EndlessSaver", paths);
        ASSERT_TRUE(acknowledged.Take(saver.From(), acksBeforeKill(random)))
            << "the saver ended by itself: " << saver.Wait();
        // Half of the kills follow the creation of a save's new file (which
        // the saver is then filling, syncing or moving in); the others come
        // at any moment.
        int delay = delayMicroseconds(random);
        if (round % 2 == 0 && AwaitTemporary(dir)) delay /= 10;
        Spin(std::chrono::microseconds(delay));
        ASSERT_EQ(saver.Kill(), ChildProcess::kKilled);
        // Acknowledgements that were on their way when the saver died count too.
        acknowledged.TakeRest(saver.From());
        if (!dir.Temporaries().empty()) ++midSave;

        // The file at the path is a whole store under the master key, and
        // the key manager finds every acknowledged key in it.
        if (std::filesystem::exists(dir.Store())) {
            EXPECT_TRUE(Decrypt(PasswordMasterKey(), dir.StoreBytes())) << "a torn store at the path";
        }
        ASSERT_TRUE(acknowledged.Reload());
        EXPECT_TRUE(Decrypt(PasswordMasterKey(), dir.StoreBytes())) << "a torn store at the path";

        // The next save removes what the killed saver left behind. (An old
        // store that a save set aside while the reader had it open keeps its
        // name until the reader closes it: those are counted at the end.)
        ASSERT_TRUE(acknowledged.CreateHere());
        EXPECT_TRUE(dir.Temporaries().empty());
    }

    reader.CloseTo();
    ReaderStats stats;
    ASSERT_TRUE(ReadAll(reader.From(), &stats, sizeof stats));
    EXPECT_EQ(reader.Wait(), 0);
    // With nobody holding an old store open, nothing of any save stays.
    ASSERT_TRUE(acknowledged.CreateHere());
    EXPECT_TRUE(dir.Temporaries().empty());
    EXPECT_TRUE(dir.SetAside().empty()) << "an old store that a killed save set aside stayed";
    std::cout << "kills " << kills << ", " << midSave << " left a half-written file; acknowledged keys "
              << acknowledged.Count() << "; reader loads " << stats.loads << std::endl;
    ExpectOnlyWholeStores(stats);
    EXPECT_GE(midSave, 1u) << "no kill landed in the middle of a save";

    KmPtr fresh = dir.Km();
    ASSERT_EQ(fresh->Initialize(true), S_OK);
    EXPECT_TRUE(acknowledged.HeldBy(fresh.get()));
}

}  // namespace
