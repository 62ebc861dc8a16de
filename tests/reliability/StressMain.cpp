// Multi-process stress on one key store.
//
//   vtkm_stress [--processes N] [--seconds S] [--dir DIR]
//
// N processes (default 4) work on one store for S seconds (default 3). Each
// creates keys of its own (ids tagged with its number), reads them back and
// deletes some. A save that another process's save overtook is refused with
// E_FAIL (the lost-update protection); the process then reloads with
// Initialize and retries, as a host must. Only a creation or deletion whose
// save succeeded counts as acknowledged. Between key operations every
// process encrypts and decrypts files with one shared key: its own files,
// round trip in both forms, and one shared encrypted file that all of them
// rewrite and read at once, where a refused lock is a normal outcome but a
// success must give back exactly one of the plaintexts written.
//
// At the end the store must load, hold every acknowledged and undeleted key
// of every process with its bytes, no key whose deletion was acknowledged and
// no key of a process that the process did not create successfully; the
// shared key and the shared file must be intact. The figures (processes,
// operations, refusals, keys checked) go to standard output; any fault to
// standard error with a non-zero exit.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ReliabilitySupport.h"

namespace {

using namespace vtkm_reliability;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTagBase = 0x57000000;  // Data1 of a process's keys: kTagBase + process number

const GUID kSharedKey = GuidOf(L"{5EED0000-0000-4000-8000-00000000C0DE}");

struct Paths {
    std::filesystem::path dir;
    std::filesystem::path store() const { return dir / "keys.store"; }
    std::filesystem::path keyFile() const { return dir / "master.key"; }
    std::filesystem::path sharedPlain(int which) const { return dir / ("shared-" + std::to_string(which) + ".plain"); }
    std::filesystem::path sharedSealed() const { return dir / "shared.enc"; }
    std::filesystem::path own(int process, const char* what) const {
        return dir / ("p" + std::to_string(process) + "." + what);
    }
    std::filesystem::path journal(int process) const { return dir / ("journal." + std::to_string(process)); }
};

struct Stats {
    std::uint64_t creates = 0, deletes = 0, gets = 0, refused = 0, reinitialised = 0;
    std::uint64_t ownFileRoundTrips = 0, sharedWrites = 0, sharedWritesRefused = 0, sharedReads = 0,
                  sharedReadsRefused = 0;
    std::uint64_t Operations() const {
        return creates + deletes + gets + 2 * ownFileRoundTrips + sharedWrites + sharedWritesRefused + sharedReads +
               sharedReadsRefused;
    }
};

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

[[noreturn]] void Die(int process, const std::string& what) {
    std::fprintf(stderr, "stress process %d: %s\n", process, what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// One worker process; never returns. It makes itself ready, says so on
// `ready`, and starts its `seconds` of work when `go` closes, so that all
// processes work at the same time however long they took to start.
[[noreturn]] void Work(const Paths& paths, int process, int seconds, int ready, int go) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(process) * 7919 + static_cast<std::uint64_t>(::getpid()));
    KeyManagerPtr km = NewKeyManager(paths.store(), paths.keyFile());
    if (km->Initialize(true) != S_OK) Die(process, "Initialize failed");
    EncryptorPtr encryptor(KeyManager::CreateEncryptorDecryptorW(kSharedKey, km.get(), nullptr));
    if (!encryptor) Die(process, "no encryptor for the shared key");
    const std::string sharedPlain[2] = {ReadWhole(paths.sharedPlain(0)), ReadWhole(paths.sharedPlain(1))};
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) Die(process, "cannot report ready");
    char unused;
    while (::read(go, &unused, 1) < 0 && errno == EINTR) {
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);

    Stats stats;
    std::map<GUID, std::string, GuidLess> live;  // acknowledged and not deleted
    std::vector<GUID> deleted;                   // acknowledged deletions
    std::uint32_t counter = 0;

    auto reload = [&] {
        ++stats.refused;
        if (km->Initialize(true) != S_OK) Die(process, "Initialize after a refused save failed");
        ++stats.reinitialised;
    };

    while (Clock::now() < deadline) {
        const unsigned choice = static_cast<unsigned>(rng() % 100);
        if (choice < 30 || live.empty()) {
            GUID id{};
            id.Data1 = kTagBase + static_cast<std::uint32_t>(process);
            id.Data2 = static_cast<std::uint16_t>(counter >> 16);
            id.Data3 = static_cast<std::uint16_t>(counter);
            ++counter;
            while (Clock::now() < deadline) {
                const HRESULT hr = CreateKey(*km, id);
                if (hr == S_OK) {
                    const std::optional<std::string> bytes = KeyBytesOf(*km, id);
                    if (!bytes) Die(process, "a created key is not handed out");
                    live[id] = *bytes;
                    ++stats.creates;
                    break;
                }
                if (hr != E_FAIL) Die(process, "CreateKey returned " + std::to_string(hr));
                reload();
            }
        } else if (choice < 42) {
            auto it = live.begin();
            std::advance(it, static_cast<long>(rng() % live.size()));
            const GUID id = it->first;
            while (Clock::now() < deadline) {
                const HRESULT hr = DeleteKey(*km, id);
                if (hr == S_OK) {
                    live.erase(id);
                    deleted.push_back(id);
                    ++stats.deletes;
                    break;
                }
                if (hr == S_FALSE) Die(process, "an acknowledged key vanished from the store");
                if (hr != E_FAIL) Die(process, "DeleteKey returned " + std::to_string(hr));
                reload();
            }
        } else if (choice < 60) {
            // Every key of this process that was acknowledged is in the table
            // with its bytes, whoever saved the store last.
            const KeySet all = KeysOf(*km);
            for (const auto& [id, bytes] : live) {
                const auto found = all.find(id);
                if (found == all.end()) Die(process, "an acknowledged key is missing after a reload");
                if (found->second != bytes) Die(process, "an acknowledged key changed its bytes");
            }
            for (const GUID& id : deleted) {
                if (all.count(id)) Die(process, "a deleted key came back");
            }
            ++stats.gets;
        } else if (choice < 75) {
            // Own files, both forms.
            const std::string plain = Pattern(1 + rng() % (192 * 1024), static_cast<unsigned>(rng()));
            vtkm_test::WriteFile(paths.own(process, "plain"), plain);
            const std::wstring in = paths.own(process, "plain").wstring();
            const std::wstring sealed = paths.own(process, "enc").wstring();
            const std::wstring out = paths.own(process, "dec").wstring();
            if (encryptor->EncryptFile(in.c_str(), sealed.c_str()) != S_OK) Die(process, "EncryptFile of own file failed");
            if (encryptor->DecryptFile(sealed.c_str(), out.c_str(), nullptr) != S_OK) Die(process, "DecryptFile failed");
            if (ReadWhole(paths.own(process, "dec")) != plain) Die(process, "own file did not round-trip");

            WriteStreamPtr source(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
            source->WriteBytes(plain.data(), static_cast<std::uint32_t>(plain.size()));
            std::unique_ptr<VDataType::Binary> expected(source->GetContents());
            VSerialization::WriteBlockStream* sealedStream = nullptr;
            if (encryptor->EncryptStream(source.get(), &sealedStream, nullptr) != S_OK) Die(process, "EncryptStream failed");
            WriteStreamPtr holder(sealedStream);
            std::unique_ptr<VDataType::Binary> bytes(sealedStream->GetContents());
            vtkm_test::WriteFile(paths.own(process, "senc"),
                                 std::string(reinterpret_cast<const char*>(bytes->GetData()), bytes->GetSize()));
            if (encryptor->DecryptFile(paths.own(process, "senc").wstring().c_str(), out.c_str(), nullptr) != S_OK) {
                Die(process, "DecryptFile of a stream form failed");
            }
            if (ReadWhole(paths.own(process, "dec")) !=
                std::string(reinterpret_cast<const char*>(expected->GetData()), expected->GetSize())) {
                Die(process, "own stream form did not round-trip");
            }
            ++stats.ownFileRoundTrips;
        } else if (choice < 87) {
            // Rewrite the shared file: done, or refused because another
            // process holds it; never anything else.
            HRESULT hr = E_FAIL;
            try {
                hr = encryptor->EncryptFile(paths.sharedPlain(process % 2).wstring().c_str(),
                                            paths.sharedSealed().wstring().c_str());
            } catch (const VBase::Message& m) {
                Die(process, "EncryptFile of the shared file threw: " + VBase::WideCharToUTF8(m.ToString().c_str()).str());
            }
            if (hr == S_OK) {
                ++stats.sharedWrites;
            } else if (hr == E_FAIL) {
                ++stats.sharedWritesRefused;
            } else {
                Die(process, "EncryptFile of the shared file returned " + std::to_string(hr));
            }
        } else {
            // Read the shared file while others rewrite it: a success gives
            // exactly one of the plaintexts; a refusal or a detected change
            // under the reader leaves no output.
            const std::filesystem::path out = paths.own(process, "shared");
            bool done = false;
            try {
                done = encryptor->DecryptFile(paths.sharedSealed().wstring().c_str(), out.wstring().c_str(), nullptr) ==
                       S_OK;
            } catch (const VBase::Message&) {
            }
            if (done) {
                const std::string got = ReadWhole(out);
                if (got != sharedPlain[0] && got != sharedPlain[1]) Die(process, "the shared file decrypted to neither plaintext");
                ++stats.sharedReads;
            } else {
                if (std::filesystem::exists(out)) Die(process, "a failed decryption left its output");
                ++stats.sharedReadsRefused;
            }
            std::filesystem::remove(out);
        }
    }

    // Key bytes go into the journal: written through WriteFile, owner-only.
    std::ostringstream journal;
    for (const auto& [id, bytes] : live) journal << "live " << VBase::WideCharToUTF8(VBase::Guid2String(id).c_str()).c_str() << ' ' << Hex(bytes) << '\n';
    for (const GUID& id : deleted) journal << "deleted " << VBase::WideCharToUTF8(VBase::Guid2String(id).c_str()).c_str() << '\n';
    journal << "stats " << stats.creates << ' ' << stats.deletes << ' ' << stats.gets << ' ' << stats.refused << ' '
            << stats.reinitialised << ' ' << stats.ownFileRoundTrips << ' ' << stats.sharedWrites << ' '
            << stats.sharedWritesRefused << ' ' << stats.sharedReads << ' ' << stats.sharedReadsRefused << '\n';
    try {
        vtkm_test::WriteFile(paths.journal(process), journal.str());
    } catch (const std::exception&) {
        Die(process, "cannot write the journal");
    }
    encryptor.reset();
    km.reset();
    std::fflush(nullptr);
    std::_Exit(0);
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "stress: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int processes = 4;
    int seconds = 3;
    std::filesystem::path dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--processes") {
            processes = std::atoi(argv[i + 1]);
        } else if (option == "--seconds") {
            seconds = std::atoi(argv[i + 1]);
        } else if (option == "--dir") {
            dir = argv[i + 1];
        } else {
            return Fail("usage: vtkm_stress [--processes N] [--seconds S] [--dir DIR]");
        }
    }
    if (processes < 1 || processes > 64 || seconds < 1) return Fail("bad --processes or --seconds");
    std::unique_ptr<vtkm_test::TempDir> temporary;
    if (dir.empty()) {
        temporary = std::make_unique<vtkm_test::TempDir>();
        dir = temporary->Path();
    }
    const Paths paths{dir};

    // The store, with the shared key, and the shared files.
    vtkm_test::WriteFile(paths.keyFile(), Pattern(64, 77));
    std::filesystem::remove(paths.store());
    std::string sharedKeyBytes;
    {
        KeyManagerPtr km = NewKeyManager(paths.store(), paths.keyFile());
        if (km->Initialize(false) != S_OK) return Fail("Initialize of a new store failed");
        km->SetKeyStoreTimestamp(VDataType::DateTime::NowUtc());
        if (CreateKey(*km, kSharedKey) != S_OK) return Fail("creating the shared key failed");
        sharedKeyBytes = KeysOf(*km).at(kSharedKey);
        // Large enough that a rewrite takes a while, so readers and writers
        // meet; of two sizes, so that a reader that reads across a rewrite
        // cannot take one for the other.
        vtkm_test::WriteFile(paths.sharedPlain(0), Pattern(3 * 1024 * 1024, 1));
        vtkm_test::WriteFile(paths.sharedPlain(1), Pattern(2 * 1024 * 1024 + 77, 2));
        EncryptorPtr encryptor(KeyManager::CreateEncryptorDecryptorW(kSharedKey, km.get(), nullptr));
        if (encryptor->EncryptFile(paths.sharedPlain(0).wstring().c_str(), paths.sharedSealed().wstring().c_str()) !=
            S_OK) {
            return Fail("encrypting the shared file failed");
        }
    }

    std::fflush(nullptr);
    int ready[2];
    int go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return Fail("pipe failed");
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        if (pid < 0) return Fail("fork failed");
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            Work(paths, p, seconds, ready[1], go[0]);
        }
        children.push_back(pid);
    }
    ::close(ready[1]);
    ::close(go[0]);
    // All started (or some died: their end of `ready` closes too).
    for (int p = 0; p < processes; ++p) {
        char byte;
        ssize_t n;
        while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1) break;
    }
    const auto start = Clock::now();
    ::close(go[1]);
    ::close(ready[0]);
    bool childFailed = false;
    for (pid_t pid : children) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) childFailed = true;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (childFailed) return Fail("a process failed (see above)");

    // The store as it is now, loaded afresh.
    KeyManagerPtr km = NewKeyManager(paths.store(), paths.keyFile());
    if (km->Initialize(true) != S_OK) return Fail("the store does not load");
    const KeySet stored = KeysOf(*km);
    if (stored.count(kSharedKey) == 0 || stored.at(kSharedKey) != sharedKeyBytes) return Fail("the shared key changed");

    Stats total;
    std::uint64_t liveChecked = 0;
    std::uint64_t deletedChecked = 0;
    for (int p = 0; p < processes; ++p) {
        std::ifstream journal(paths.journal(p));
        if (!journal) return Fail("process " + std::to_string(p) + " left no journal");
        std::size_t mine = 0;
        std::string line;
        while (std::getline(journal, line)) {
            std::istringstream fields(line);
            std::string kind;
            std::string idText;
            fields >> kind;
            if (kind == "stats") {
                Stats s;
                fields >> s.creates >> s.deletes >> s.gets >> s.refused >> s.reinitialised >> s.ownFileRoundTrips >>
                    s.sharedWrites >> s.sharedWritesRefused >> s.sharedReads >> s.sharedReadsRefused;
                total.creates += s.creates;
                total.deletes += s.deletes;
                total.gets += s.gets;
                total.refused += s.refused;
                total.reinitialised += s.reinitialised;
                total.ownFileRoundTrips += s.ownFileRoundTrips;
                total.sharedWrites += s.sharedWrites;
                total.sharedWritesRefused += s.sharedWritesRefused;
                total.sharedReads += s.sharedReads;
                total.sharedReadsRefused += s.sharedReadsRefused;
                continue;
            }
            fields >> idText;
            GUID id{};
            if (!VBase::String2Guid(id, VBase::UTF8ToWideChar(idText.c_str()).c_str())) return Fail("bad journal line");
            if (kind == "live") {
                std::string hex;
                fields >> hex;
                const auto it = stored.find(id);
                if (it == stored.end()) return Fail("lost key " + idText + " of process " + std::to_string(p));
                if (Hex(it->second) != hex) return Fail("key " + idText + " has other bytes than acknowledged");
                ++mine;
                ++liveChecked;
            } else if (kind == "deleted") {
                if (stored.count(id)) return Fail("deleted key " + idText + " is back in the store");
                ++deletedChecked;
            }
        }
        // No key of this process that it did not create successfully.
        std::size_t found = 0;
        for (const auto& [id, bytes] : stored) {
            if (id.Data1 == kTagBase + static_cast<std::uint32_t>(p)) ++found;
        }
        if (found != mine) {
            return Fail("process " + std::to_string(p) + ": " + std::to_string(found) + " keys in the store, " +
                        std::to_string(mine) + " acknowledged");
        }
    }
    if (stored.size() != liveChecked + 1) return Fail("keys in the store that no process created");

    // The shared file is one complete encryption of one of the plaintexts.
    {
        EncryptorPtr encryptor(KeyManager::CreateEncryptorDecryptorW(kSharedKey, km.get(), nullptr));
        const std::filesystem::path out = dir / "shared.final";
        if (encryptor->DecryptFile(paths.sharedSealed().wstring().c_str(), out.wstring().c_str(), nullptr) != S_OK) {
            return Fail("the shared file does not decrypt");
        }
        const std::string got = ReadWhole(out);
        if (got != ReadWhole(paths.sharedPlain(0)) && got != ReadWhole(paths.sharedPlain(1))) {
            return Fail("the shared file holds neither plaintext");
        }
    }
    const std::vector<std::string> leftovers = LeftoverFiles(dir);
    if (!leftovers.empty()) return Fail("temporary file left: " + leftovers.front());

    std::printf("stress: %d processes x %.1f s: %llu operations (%llu key creations, %llu deletions, %llu table "
                "checks; %llu own file round trips; shared file: %llu writes, %llu refused, %llu reads, %llu "
                "refused); %llu saves refused as overtaken and reloaded; %llu keys checked present with their "
                "bytes, %llu deleted keys checked absent\n",
                processes, elapsed, static_cast<unsigned long long>(total.Operations()),
                static_cast<unsigned long long>(total.creates), static_cast<unsigned long long>(total.deletes),
                static_cast<unsigned long long>(total.gets), static_cast<unsigned long long>(total.ownFileRoundTrips),
                static_cast<unsigned long long>(total.sharedWrites),
                static_cast<unsigned long long>(total.sharedWritesRefused),
                static_cast<unsigned long long>(total.sharedReads),
                static_cast<unsigned long long>(total.sharedReadsRefused),
                static_cast<unsigned long long>(total.refused), static_cast<unsigned long long>(liveChecked + 1),
                static_cast<unsigned long long>(deletedChecked));
    if (total.creates == 0 || total.deletes == 0 || total.sharedReads == 0) return Fail("too little work was done");
    return 0;
}
