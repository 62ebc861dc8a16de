// Crash safety of the key store: writer processes killed with SIGKILL at
// random points (many of them in the middle of a save) never cost a key whose
// CreateKey they had seen succeed, never leave a store that does not load,
// and a reader loading meanwhile never sees a torn store.
//
// VTKM_CRASH_ROUNDS sets the number of kills (default 200); VTKM_CRASH_SEED
// replays a run (the seed is printed).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "KeyManagerTestSupport.h"

namespace {

using namespace km_test;

// The store's directory: a memory file system when there is one, so that the
// run time goes to the kills and not to the disk's syncs (SIGKILL does not
// care where the bytes are).
std::filesystem::path Base() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

bool Readable(int fd, int timeoutMs = 0) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

// Reports files created in a directory, so that a writer can be killed right
// after its save has created the new store file.
class Creations {
public:
    explicit Creations(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0) throw std::runtime_error("inotify");
    }
    Creations(const Creations&) = delete;
    Creations& operator=(const Creations&) = delete;
    ~Creations() { ::close(fd_); }

    // Forgets what was reported so far.
    void Drain() {
        alignas(inotify_event) char buffer[4096];
        while (::read(fd_, buffer, sizeof buffer) > 0) {
        }
    }
    // Waits (at most `timeoutMs`) until a file whose name starts with
    // `prefix` is created.
    bool WaitFor(const std::string& prefix, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (!Readable(fd_, 10)) continue;
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::string(event->name).rfind(prefix, 0) == 0) return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return false;
    }

private:
    int fd_;
};

TEST(CrashSafety, KilledWritersLoseNoAcknowledgedKeyAndReadersNeverSeeATornStore) {
    const unsigned rounds = EnvNumber("VTKM_CRASH_ROUNDS", 200);
    const unsigned seed = EnvNumber("VTKM_CRASH_SEED", std::random_device{}());
    std::cout << "VTKM_CRASH_SEED=" << seed << " VTKM_CRASH_ROUNDS=" << rounds << std::endl;
    std::mt19937 random(seed);

    StoreDir dir(Base());
    KmPtr km = dir.Km();
    ASSERT_EQ(km->Initialize(false), S_OK);
    ASSERT_EQ(km->SetKeyStoreTimestamp(Stamp(2024, 1, 1, 0, 0, 0, 0)), S_OK);
    AcknowledgedKeys acknowledged(km);
    ASSERT_TRUE(acknowledged.CreateHere());

    Child reader([&](int out, int in) {
        KmPtr r = dir.Km();
        if (r->Initialize(true) != S_OK) return 1;
        const ReaderStats stats = LoadRepeatedly(r, [in] { return Readable(in); });
        return WriteAll(out, &stats, sizeof stats) ? 0 : 2;
    });

    unsigned midSave = 0;
    Creations creations(dir.Dir());
    std::uniform_int_distribution<int> acksBeforeKill(1, 6);
    std::uniform_int_distribution<int> delayMicroseconds(0, 2000);
    for (unsigned round = 0; round < rounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // The writer starts from the parent's initialised key manager and
        // reloads the store as Initialize does, without deriving the master
        // key again: PBKDF2 would otherwise take most of the run time.
        Child writer([&](int out, int) {
            KeyManager::KeyManager* w = km.get();
            if (Impl(km)->LoadKeyStore() != S_OK) return 1;
            for (;;) {
                const std::wstring id = NewId();
                if (Create(w, id) != S_OK) continue;  // refused while the reader reads
                const KeyReport r{Guid(id), *Get(w, id)};
                if (!WriteAll(out, &r, sizeof r)) return 2;
            }
        });
        ASSERT_TRUE(acknowledged.Take(writer.From(), acksBeforeKill(random)))
            << "the writer ended by itself: " << writer.Wait();
        // Half of the kills follow the creation of a save's new file (which
        // the writer is then filling, syncing or renaming); the others come
        // at any moment.
        int delay = delayMicroseconds(random);
        if (round % 2 == 0) {
            creations.Drain();
            if (creations.WaitFor(".keys.store.tmp.", 1000)) delay /= 20;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delay);
        while (std::chrono::steady_clock::now() < until) {
        }
        ASSERT_EQ(writer.Kill(), -SIGKILL);
        // Acknowledgements that were on their way when the writer died count too.
        acknowledged.TakeRest(writer.From());
        if (!dir.Temporaries().empty()) ++midSave;
        ASSERT_TRUE(acknowledged.Reload());

        // The next save removes what the killed writer left behind.
        ASSERT_TRUE(acknowledged.CreateHere());
        ASSERT_TRUE(dir.Temporaries().empty());
    }

    reader.CloseTo();
    ReaderStats stats;
    ASSERT_TRUE(ReadAll(reader.From(), &stats, sizeof stats));
    EXPECT_EQ(reader.Wait(), 0);
    std::cout << "kills " << rounds << ", " << midSave << " left a half-written file; acknowledged keys "
              << acknowledged.Count() << "; reader loads " << stats.loads << " (largest " << stats.maxKeys
              << " keys)" << std::endl;
    ExpectOnlyWholeStores(stats);
    EXPECT_GE(midSave, rounds / 10) << "too few kills landed in the middle of a save";

    KmPtr fresh = dir.Km();
    ASSERT_EQ(fresh->Initialize(true), S_OK);
    EXPECT_TRUE(acknowledged.HeldBy(fresh.get()));
}

}  // namespace
