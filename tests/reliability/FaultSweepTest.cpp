// Fault-injection sweep: every platform call that a key-store save
// (CreateKey), ChangeMasterKey, EncryptFile and DecryptFile (whole-file form
// and stream form) make is failed in turn, with ENOSPC, EIO and EACCES (and
// EAGAIN on Windows): file calls, and the mapping of pages for secrets.
//
// For each operation the calls of each kind are counted on a clean run; then
// for each kind, each N up to that count and each error, the Nth call of that
// kind fails and the operation runs. Each call is named by its site: its kind,
// the file it acts on (store, store temporary, directory, key file, input,
// output...) and its number among the calls of that kind on that file, e.g.
// "close output #1". Afterwards:
//  - the operation reported failure (a negative result or an exception),
//    unless the failed call's site is in the operation's table of calls whose
//    failure may end in success (HarmlessTable, each with its reason); then its
//    result must be correct. Any other success fails the test: an error that
//    was swallowed. An entry of the table that names a call the operation
//    does not make, or whose faults all end in failure, fails too, so the
//    table follows the code;
//  - the key store loads with exactly the keys it had before. A save whose
//    failure came after its rename had published the new store (an open, sync
//    or close failing while the store and its directory are synced) reports
//    failure with the complete new store in place, which may or may not
//    survive a crash: that state is allowed there and nowhere else, and
//    counted;
//  - no ".<store>.tmp.*" file and no output of a failed file operation is
//    left (the decryptions make no temporary file), and no descriptor stays
//    open. EACCES on taking a lock (on Windows: EAGAIN, whose code is
//    ERROR_LOCK_VIOLATION) reads as a lock held by another user: the
//    operation then fails with E_FAIL and leaves the file it could not lock
//    as it was (here, the empty file it had just created, which is then
//    cleared away as its holder would);
//  - the same operation run again without the fault succeeds, with a correct
//    result.

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "ReliabilitySupport.h"
#include "platform/FaultInjection.h"

namespace {

using platform::FaultKind;
using namespace vtkm_reliability;

struct KindInfo {
    FaultKind kind;
    const char* name;
};
constexpr KindInfo kKinds[] = {
    {FaultKind::Open, "open"},   {FaultKind::Read, "read"},         {FaultKind::Write, "write"},
    {FaultKind::Sync, "fsync"},  {FaultKind::Truncate, "truncate"}, {FaultKind::Close, "close"},
    {FaultKind::Seek, "seek"},   {FaultKind::Stat, "stat"},         {FaultKind::Lock, "lock"},
    {FaultKind::Rename, "rename"}, {FaultKind::Memory, "memory"},
};
// kContention is the error that reads as a lock held by another user: EACCES
// from fcntl on POSIX; on Windows only ERROR_LOCK_VIOLATION (EAGAIN's code)
// does, and access denied is a failure like any other.
#if defined(_WIN32)
constexpr int kErrors[] = {ENOSPC, EIO, EACCES, EAGAIN};
constexpr int kContention = EAGAIN;
#else
constexpr int kErrors[] = {ENOSPC, EIO, EACCES};
constexpr int kContention = EACCES;
#endif

// From now on counts every call of every kind (an arming that never fires),
// so that CallsSinceArmed reports them.
void ArmCounting() {
    for (const KindInfo& k : kKinds) platform::fault::Arm(k.kind, std::numeric_limits<std::uint32_t>::max(), EIO);
}

// ---------------------------------------------------------------------------
// Call sites. While faults are armed, an observer names every platform call
// by its kind, the file it acts on and its number among the calls of that
// kind on that file ("fsync store temporary #1"); the site of the call that
// was made to fail is kept.

const char* KindName(FaultKind kind) {
    for (const KindInfo& k : kKinds) {
        if (k.kind == kind) return k.name;
    }
    return "?";
}

std::string gSweepDir;  // the sweep's directory, with its closing separator
constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

// What a file is to the operations of the sweep.
std::string RoleOf(std::string path) {
#if defined(_WIN32)
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    static const std::string kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        path.resize(path.size() - kDeleted.size());
    }
    if (path.empty()) return "unknown";
    if (path == gSweepDir || path + kSeparator == gSweepDir) return "directory";
    if (gSweepDir.empty() || path.rfind(gSweepDir, 0) != 0) return "outside";
    const std::string name = path.substr(gSweepDir.size());
    if (name == "keys.store" || name == "files.store") return "store";
    if (name.rfind(".keys.store.tmp.", 0) == 0 || name.rfind(".files.store.tmp.", 0) == 0) return "store temporary";
    if (name == "a.key" || name == "b.key") return "key file";
    if (name == "plain.bin" || name == "whole.enc" || name == "stream.enc") return "input";
    if (name == "out.bin") return "output";
    if (name.rfind("out.bin", 0) == 0 || name.rfind(".out.bin", 0) == 0) return "output temporary";
    return "file " + name;
}

std::string PathOf(const platform::fault::Subject& subject) {
    if (subject.path) return subject.path;
    if (subject.fd < 0) return "";
#if defined(_WIN32)
    const intptr_t handle = ::_get_osfhandle(subject.fd);
    wchar_t name[4096];
    const DWORD length = handle == -1 ? 0
                                      : ::GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(handle), name, 4096,
                                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= 4096) return "";
    std::wstring path(name, length);
    if (path.rfind(L"\\\\?\\", 0) == 0) path.erase(0, 4);
    return VBase::WideCharToUTF8(path.c_str()).str();
#else
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(subject.fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
#endif
}

struct SiteTrace {
    std::map<std::string, std::uint32_t> calls;  // "kind role" -> calls so far
    std::vector<std::string> sites;              // every site of the run, in order
    std::string failed;                          // the site of the call made to fail
};
SiteTrace gTrace;

void Observe(FaultKind kind, std::uint32_t, const platform::fault::Subject& subject, bool fails) {
    const std::string role = kind == FaultKind::Memory ? "secret pages" : RoleOf(PathOf(subject));
    const std::string base = std::string(KindName(kind)) + " " + role;
    const std::string site = base + " #" + std::to_string(++gTrace.calls[base]);
    gTrace.sites.push_back(site);
    if (fails) gTrace.failed = site;
}

// Starts a trace: arms the counting of every kind and observes the calls.
void ArmTracing() {
    gTrace = SiteTrace{};
    platform::fault::SetObserver(&Observe);
    ArmCounting();
}

void DisarmTracing() {
    platform::fault::DisarmAll();
    platform::fault::SetObserver(nullptr);
}

// ---------------------------------------------------------------------------
// The calls whose failure may end in success, per operation, with the reason.
// `site` is "kind role", matching every call of that kind on that file, or
// "kind role #n" for one call; `errors` empty means every error. A failure
// anywhere else must reach the caller as a failure.

struct Harmless {
    const char* operation;
    const char* site;
    std::vector<int> errors;
    const char* reason;
};

const std::vector<Harmless>& HarmlessTable() {
    // Reasons shared by several operations.
    static const char* const kReadOnlyClose =
        "the file was only read: its data cannot be lost by the close, which releases it all the same";
    static const char* const kUnlock = "an unlock that fails is followed by the close, which drops the lock";
    static const char* const kIdentityRetry =
        "when the path cannot be compared with the locked store, the save takes it as replaced and opens "
        "the path again, checking anew";
    static const char* const kCleanup =
        "clearing abandoned temporaries is best effort: a listing that fails leaves them to the next save";
    static const char* const kOutputMark =
        "where the output began, asked only so that a failure can cut it back; an output opened by path is "
        "removed on failure instead (an output that cannot tell its position is taken for a pipe)";
    static const std::vector<Harmless> table = {
        {"CreateKey", "stat store #2", {}, kIdentityRetry},
        {"CreateKey", "open directory #1", {}, kCleanup},

        {"ChangeMasterKey", "stat store #2", {}, kIdentityRetry},
        {"ChangeMasterKey", "open directory #1", {}, kCleanup},

        // The header goes out under one mark, the container under another.
        {"EncryptFile", "close input", {}, kReadOnlyClose},
        {"EncryptFile", "lock input #2", {}, kUnlock},
        {"EncryptFile", "seek output #2", {}, kOutputMark},
        {"EncryptFile", "seek output #3", {}, kOutputMark},

        {"DecryptFile(whole-file form)", "close input", {}, kReadOnlyClose},
        {"DecryptFile(whole-file form)", "lock input #2", {}, kUnlock},
        {"DecryptFile(whole-file form)", "seek output #2", {}, kOutputMark},
        {"DecryptFile(whole-file form)", "seek output #3", {}, kOutputMark},

        {"DecryptFile(stream form)", "close input", {}, kReadOnlyClose},
        {"DecryptFile(stream form)", "lock input #2", {}, kUnlock},
        {"DecryptFile(stream form)", "seek output #2", {}, kOutputMark},
    };
    return table;
}

bool SiteMatches(const std::string& pattern, const std::string& site) {
    return site == pattern || (site.rfind(pattern + " #", 0) == 0 && pattern.find('#') == std::string::npos);
}

const Harmless* HarmlessAt(const std::string& operation, const std::string& site, int error) {
    for (const Harmless& h : HarmlessTable()) {
        if (operation != h.operation || !SiteMatches(h.site, site)) continue;
        if (h.errors.empty() || std::find(h.errors.begin(), h.errors.end(), error) != h.errors.end()) return &h;
    }
    return nullptr;
}

// What an operation reported: failure is a negative result or a thrown
// message; `text` holds the message for the failure report.
struct Outcome {
    bool failed = false;
    std::string text;
};

Outcome Report(HRESULT hr) { return {FAILED(hr), "result " + std::to_string(hr)}; }

template <class F>
Outcome Guarded(F&& f) {
    try {
        return Report(f());
    } catch (const VBase::Message& m) {
        return {true, VBase::WideCharToUTF8(m.ToString().c_str()).str()};
    } catch (const std::bad_alloc&) {
        // Secret memory refused: the key manager's operations document it.
        return {true, "std::bad_alloc"};
    }
}

// The fault of a failed run, as the checks need it.
struct Fault {
    FaultKind kind;
    bool contention;  // a lock refused as if another user held it
    bool renamed;     // the run renamed a file before it ended
};

// One operation of the sweep.
struct Operation {
    std::string name;
    std::function<void()> prepare;                   // the state before each run (no faults armed)
    std::function<Outcome()> execute;                // the operation
    std::function<void(const Fault&)> checkFailed;   // after a reported failure
    std::function<void()> checkSucceeded;            // after a success
};

// Counts of a sweep.
struct Totals {
    std::uint64_t injected = 0;
    std::uint64_t failedCleanly = 0;
    std::uint64_t harmless = 0;
    std::uint64_t publishedThenFailed = 0;
    std::uint64_t lockRefused = 0;
};
Totals gTotals;
Totals* gCurrent = nullptr;

// A file output after a failed file operation. Only one is allowed: the file
// another user holds locked (here: the empty file the operation made), which
// is removed as its holder would. A failed final close of the output removes
// it too (FileOutputCloseFailure below checks that alone).
void CheckNoOutput(const std::filesystem::path& output, const Fault& fault) {
    if (!std::filesystem::exists(output)) return;
    if (fault.contention) {
        EXPECT_EQ(std::filesystem::file_size(output), 0u);
    } else {
        ADD_FAILURE() << "a failed operation left its output";
    }
    std::filesystem::remove(output);
}

// Files and key managers shared by the operations. Key derivations are dear
// (100000 PBKDF2 rounds), so the checkers that read the store are made once.
class Shared {
public:
    Shared() {
        gSweepDir = dir.Path().string() + kSeparator;
        vtkm_test::WriteFile(keyFileA, Pattern(64, 1));
        vtkm_test::WriteFile(keyFileB, Pattern(48, 2));
        // A key manager for key file B, made before any store exists, so
        // that it derives B's master key; it later reads the store as it is.
        checkerB = NewKeyManager(store, keyFileB);
        EXPECT_EQ(checkerB->Initialize(false), S_OK);

        KeyManagerPtr maker = NewKeyManager(store, keyFileA);
        EXPECT_EQ(maker->Initialize(false), S_OK);
        EXPECT_EQ(maker->SetKeyStoreTimestamp(VDataType::DateTime(2024, 3, 1, 8, 0, 0, 0, 0, 0)), S_OK);
        for (const wchar_t* id : {L"{0A1B2C3D-0000-4000-8000-000000000001}", L"{0A1B2C3D-0000-4000-8000-000000000002}",
                                  L"{0A1B2C3D-0000-4000-8000-000000000003}"}) {
            EXPECT_EQ(CreateKey(*maker, GuidOf(id)), S_OK);
        }
        baselineKeys = KeysOf(*maker);
        baseline = ReadWhole(store);
        checkerA = NewKeyManager(store, keyFileA);
        EXPECT_EQ(checkerA->Initialize(true), S_OK);

        // The files of the encryptor's operations, under a store of their own.
        std::filesystem::copy_file(store, fileStore);
        fileKm = NewKeyManager(fileStore, keyFileA);
        EXPECT_EQ(fileKm->Initialize(true), S_OK);
        encryptor.reset(KeyManager::CreateEncryptorDecryptorW(baselineKeys.begin()->first, fileKm.get(), nullptr));
        EXPECT_TRUE(encryptor);

        plain = Pattern(600 * 1024 + 123, 3);  // three units of the file encryption
        vtkm_test::WriteFile(plainFile, plain);
        EXPECT_EQ(encryptor->EncryptFile(plainFile.wstring().c_str(), sealedWhole.wstring().c_str()), S_OK);

        // A stream form of two chunks (the chunks are 1 MiB).
        const std::string data = Pattern(1536 * 1024, 4);
        WriteStreamPtr source(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
        source->WriteBytes(data.data(), static_cast<std::uint32_t>(data.size()));
        std::unique_ptr<VDataType::Binary> contents(source->GetContents());
        streamPlain.assign(reinterpret_cast<const char*>(contents->GetData()), contents->GetSize());
        VSerialization::WriteBlockStream* sealed = nullptr;
        EXPECT_EQ(encryptor->EncryptStream(source.get(), &sealed, nullptr), S_OK);
        WriteStreamPtr holder(sealed);
        std::unique_ptr<VDataType::Binary> sealedBytes(sealed->GetContents());
        vtkm_test::WriteFile(sealedStream, std::string(reinterpret_cast<const char*>(sealedBytes->GetData()),
                                                       sealedBytes->GetSize()));
    }

    // The keys of the store file as it is now, read under key file A (or B).
    // Empty with a failure when it does not load.
    KeySet StoreKeys(bool underB = false) {
        KeyManager::KeyManagerImpl& checker = underB ? *checkerB : *checkerA;
        const HRESULT hr = checker.LoadKeyStore();
        if (hr != S_OK) return {};
        return KeysOf(checker);
    }
    bool LoadsUnder(bool underB) {
        KeyManager::KeyManagerImpl& checker = underB ? *checkerB : *checkerA;
        return checker.LoadKeyStore() == S_OK;
    }

    HRESULT Decrypt(const std::filesystem::path& in, const std::filesystem::path& out) {
        return encryptor->DecryptFile(in.wstring().c_str(), out.wstring().c_str(), nullptr);
    }

    vtkm_test::TempDir dir;
    const std::filesystem::path keyFileA = dir / "a.key";
    const std::filesystem::path keyFileB = dir / "b.key";
    const std::filesystem::path store = dir / "keys.store";
    const std::filesystem::path fileStore = dir / "files.store";
    const std::filesystem::path plainFile = dir / "plain.bin";
    const std::filesystem::path sealedWhole = dir / "whole.enc";
    const std::filesystem::path sealedStream = dir / "stream.enc";
    const std::filesystem::path output = dir / "out.bin";
    const std::filesystem::path check = dir / "check.bin";
    std::string baseline;
    KeySet baselineKeys;
    std::string plain;
    std::string streamPlain;
    KeyManagerPtr checkerA;
    KeyManagerPtr checkerB;
    KeyManagerPtr fileKm;
    EncryptorPtr encryptor;
};

Shared& TheShared() {
    // Lives for the whole run, like the suite's files; its directory goes at exit.
    static Shared* shared = [] {
        auto* made = new Shared();
        vtkm_test::RemoveAtExit(made->dir.Path());
        return made;
    }();
    return *shared;
}

const GUID kNewKey = GuidOf(L"{0A1B2C3D-0000-4000-8000-0000000000FF}");

std::vector<Operation> Operations() {
    Shared& s = TheShared();
    std::vector<Operation> ops;

    // CreateKey: one key more, and the whole store saved.
    {
        auto km = std::make_shared<KeyManagerPtr>(NewKeyManager(s.store, s.keyFileA));
        EXPECT_EQ((*km)->Initialize(true), S_OK);
        ops.push_back({
            "CreateKey",
            [&s, km] {
                vtkm_test::WriteFile(s.store, s.baseline);
                ASSERT_EQ((*km)->LoadKeyStore(), S_OK);
            },
            [km] { return Guarded([&] { return CreateKey(**km, kNewKey); }); },
            [&s, km](const Fault& fault) {
                // A failed CreateKey leaves the key manager as it was, even
                // when the store was published before the failure.
                EXPECT_EQ(KeysOf(**km), s.baselineKeys);
                KeySet stored = s.StoreKeys();
                if (fault.renamed && stored.erase(kNewKey) == 1 && stored == s.baselineKeys) {
                    ++gCurrent->publishedThenFailed;
                    return;
                }
                EXPECT_EQ(s.StoreKeys(), s.baselineKeys);
            },
            [&s, km] {
                const KeySet stored = s.StoreKeys();
                EXPECT_EQ(stored.size(), s.baselineKeys.size() + 1);
                EXPECT_EQ(stored.count(kNewKey), 1u);
                EXPECT_EQ(stored, KeysOf(**km));
            },
        });
    }

    // ChangeMasterKey: the store re-encrypted under key file B's master key.
    {
        auto km = std::make_shared<KeyManagerPtr>();
        ops.push_back({
            "ChangeMasterKey",
            [&s, km] {
                vtkm_test::WriteFile(s.store, s.baseline);
                *km = NewKeyManager(s.store, s.keyFileA);
                ASSERT_EQ((*km)->Initialize(true), S_OK);
            },
            [&s, km] { return Guarded([&] { return (*km)->ChangeMasterKey(s.keyFileB.wstring().c_str(), nullptr); }); },
            [&s, km](const Fault& fault) {
                // A failed ChangeMasterKey leaves the old key file in force.
                EXPECT_EQ((*km)->GetKeyPath(), s.keyFileA.wstring());
                if (fault.renamed && s.LoadsUnder(true)) {
                    EXPECT_EQ(s.StoreKeys(true), s.baselineKeys);
                    ++gCurrent->publishedThenFailed;
                    return;
                }
                EXPECT_EQ(s.StoreKeys(false), s.baselineKeys);
            },
            [&s] {
                EXPECT_EQ(s.StoreKeys(true), s.baselineKeys);
                EXPECT_FALSE(s.LoadsUnder(false));
            },
        });
    }

    // EncryptFile: the whole-file form of a 600 KiB file.
    ops.push_back({
        "EncryptFile",
        [&s] { std::filesystem::remove(s.output); },
        [&s] {
            return Guarded([&] {
                return s.encryptor->EncryptFile(s.plainFile.wstring().c_str(), s.output.wstring().c_str());
            });
        },
        [&s](const Fault& fault) { CheckNoOutput(s.output, fault); },
        [&s] {
            std::filesystem::remove(s.check);
            ASSERT_EQ(s.Decrypt(s.output, s.check), S_OK);
            EXPECT_TRUE(ReadWhole(s.check) == s.plain);
        },
    });

    // DecryptFile of the whole-file form.
    ops.push_back({
        "DecryptFile(whole-file form)",
        [&s] { std::filesystem::remove(s.output); },
        [&s] { return Guarded([&] { return s.Decrypt(s.sealedWhole, s.output); }); },
        [&s](const Fault& fault) { CheckNoOutput(s.output, fault); },
        [&s] { EXPECT_TRUE(ReadWhole(s.output) == s.plain); },
    });

    // DecryptFile of the stream form: its two chunk blocks are read from the
    // input and written to the output as each checks, with no other file.
    ops.push_back({
        "DecryptFile(stream form)",
        [&s] { std::filesystem::remove(s.output); },
        [&s] { return Guarded([&] { return s.Decrypt(s.sealedStream, s.output); }); },
        [&s](const Fault& fault) { CheckNoOutput(s.output, fault); },
        [&s] { EXPECT_TRUE(ReadWhole(s.output) == s.streamPlain); },
    });
    return ops;
}

std::string Describe(const Totals& t) {
    return std::to_string(t.injected) + " faults injected: " + std::to_string(t.failedCleanly) +
           " reported as failures (" + std::to_string(t.lockRefused) + " of them locks refused as if held, " +
           std::to_string(t.publishedThenFailed) + " after the new store was published), " +
           std::to_string(t.harmless) + " harmless (the result correct)";
}

void Add(Totals& into, const Totals& t) {
    into.injected += t.injected;
    into.failedCleanly += t.failedCleanly;
    into.harmless += t.harmless;
    into.publishedThenFailed += t.publishedThenFailed;
    into.lockRefused += t.lockRefused;
}

class FaultSweep : public ::testing::TestWithParam<int> {
protected:
    void TearDown() override { platform::fault::DisarmAll(); }

    static void TearDownTestSuite() {
        std::printf("[ sweep    ] all operations run: %s\n", Describe(gTotals).c_str());
    }
};

std::vector<Operation>& AllOperations() {
    static std::vector<Operation> ops = Operations();
    return ops;
}

TEST_P(FaultSweep, EveryCallFailsCleanly) {
    Operation& op = AllOperations().at(static_cast<std::size_t>(GetParam()));
    Shared& s = TheShared();

    // Count the calls of a clean run, and name their sites.
    op.prepare();
    ArmTracing();
    const Outcome clean = op.execute();
    std::map<FaultKind, std::uint32_t> counts;
    for (const KindInfo& k : kKinds) counts[k.kind] = platform::fault::CallsSinceArmed(k.kind);
    const std::vector<std::string> cleanSites = gTrace.sites;
    DisarmTracing();
    ASSERT_FALSE(clean.failed) << op.name << ": " << clean.text;
    op.checkSucceeded();
    if (std::getenv("VTKM_SWEEP_SITES")) {  // for updating the table: the calls in their order
        for (const std::string& site : cleanSites) std::printf("[ site     ] %s: %s\n", op.name.c_str(), site.c_str());
    }
    std::set<const Harmless*> usedEntries;  // entries that a fault's success matched
    for (const Harmless& h : HarmlessTable()) {
        if (op.name != h.operation) continue;
        if (!std::any_of(cleanSites.begin(), cleanSites.end(),
                         [&](const std::string& site) { return SiteMatches(h.site, site); })) {
            ADD_FAILURE() << "the table of harmless failures names \"" << h.site << "\", a call that " << op.name
                          << " does not make";
            usedEntries.insert(&h);  // reported once
        }
    }

    Totals mine;
    gCurrent = &mine;
    std::string perKind;
    std::uint32_t calls = 0;
    for (const KindInfo& k : kKinds) {
        perKind += std::string(perKind.empty() ? "" : ", ") + k.name + " " + std::to_string(counts[k.kind]);
        calls += counts[k.kind];
        for (std::uint32_t n = 1; n <= counts[k.kind]; ++n) {
            for (int error : kErrors) {
                SCOPED_TRACE(op.name + ": call " + std::to_string(n) + " of " + k.name + " fails with errno " +
                             std::to_string(error));
                op.prepare();
                const int descriptors = OpenDescriptors();
                ArmTracing();
                platform::fault::Arm(k.kind, n, error);
                const Outcome outcome = op.execute();
                const bool fired = platform::fault::CallsSinceArmed(k.kind) >= n;
                const std::uint32_t renames =
                    platform::fault::CallsSinceArmed(FaultKind::Rename) - (k.kind == FaultKind::Rename ? 1 : 0);
                const std::string site = gTrace.failed;
                DisarmTracing();

                ASSERT_TRUE(fired) << "the operation took another path than on its clean run";
                SCOPED_TRACE("the failed call: " + site);
                ++mine.injected;
                EXPECT_EQ(OpenDescriptors(), descriptors);
                if (!outcome.failed) {
                    const Harmless* harmless = HarmlessAt(op.name, site, error);
                    if (harmless) {
                        ++mine.harmless;
                        usedEntries.insert(harmless);
                        if (std::getenv("VTKM_SWEEP_SITES")) {
                            std::printf("[ harmless ] %s: %s, errno %d\n", op.name.c_str(), site.c_str(), error);
                        }
                    } else {
                        ADD_FAILURE() << op.name << " succeeded although " << site << " failed with errno " << error
                                      << ": the failure was swallowed";
                    }
                    EXPECT_EQ(LeftoverFiles(s.dir.Path()), std::vector<std::string>());
                    op.checkSucceeded();
                    continue;
                }
                ++mine.failedCleanly;
                const Fault fault{k.kind, k.kind == FaultKind::Lock && error == kContention, renames > 0};
                if (fault.contention) {
                    ++mine.lockRefused;
                    EXPECT_EQ(outcome.text, "result " + std::to_string(E_FAIL));
                    for (const std::string& name : LeftoverFiles(s.dir.Path())) {
                        EXPECT_EQ(std::filesystem::file_size(s.dir / name), 0u) << name;
                        std::filesystem::remove(s.dir / name);
                    }
                }
                EXPECT_EQ(LeftoverFiles(s.dir.Path()), std::vector<std::string>());
                op.checkFailed(fault);

                // The next run without a fault succeeds.
                const Outcome again = op.execute();
                EXPECT_FALSE(again.failed) << again.text;
                if (!again.failed) op.checkSucceeded();
                EXPECT_EQ(LeftoverFiles(s.dir.Path()), std::vector<std::string>());
                if (HasFatalFailure()) return;
            }
        }
    }
    gCurrent = nullptr;
    for (const Harmless& h : HarmlessTable()) {
        if (op.name == h.operation && !usedEntries.count(&h)) {
            ADD_FAILURE() << "the table of harmless failures names \"" << h.site << "\", but no fault there ended in "
                          << "success: " << op.name << " reports it now, and the entry must go";
        }
    }
    std::printf("[ sweep    ] %s: %u calls (%s); %s\n", op.name.c_str(), calls, perKind.c_str(),
                Describe(mine).c_str());
    RecordProperty("faults_injected", static_cast<int>(mine.injected));
    Add(gTotals, mine);
}

std::string OperationName(const ::testing::TestParamInfo<int>& info) {
    static const char* names[] = {"CreateKey", "ChangeMasterKey", "EncryptFile", "DecryptFileWholeFileForm",
                                  "DecryptFileStreamForm"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep, ::testing::Range(0, 5), OperationName);

// EncryptFile and DecryptFile refuse an output that is their input. When the
// identity check itself cannot stat a path, the file must still be refused,
// unchanged: the sweep's table counts on that when it lets a failed stat of
// that check end in success for distinct files.
TEST(SameFileUnderFault, AnOutputThatIsTheInputIsNeverWritten) {
    Shared& s = TheShared();
    const std::filesystem::path victim = s.dir / "victim.bin";
    struct Case {
        const char* name;
        std::filesystem::path source;
        std::function<HRESULT()> run;
    };
    const std::vector<Case> cases = {
        {"EncryptFile", s.plainFile,
         [&] { return s.encryptor->EncryptFile(victim.wstring().c_str(), victim.wstring().c_str()); }},
        {"DecryptFile(whole-file form)", s.sealedWhole, [&] { return s.Decrypt(victim, victim); }},
        {"DecryptFile(stream form)", s.sealedStream, [&] { return s.Decrypt(victim, victim); }},
    };
    for (const Case& c : cases) {
        const std::string before = ReadWhole(c.source);
        for (std::uint32_t n : {1u, 2u}) {
            for (int error : kErrors) {
                SCOPED_TRACE(std::string(c.name) + ": stat " + std::to_string(n) + " fails with errno " +
                             std::to_string(error));
                vtkm_test::WriteFile(victim, before);
                platform::fault::ScopedDisarm disarm;
                platform::fault::Arm(FaultKind::Stat, n, error);
                const Outcome outcome = Guarded(c.run);
                platform::fault::DisarmAll();
                EXPECT_TRUE(outcome.failed);
                ASSERT_TRUE(std::filesystem::exists(victim)) << "the input was removed";
                EXPECT_TRUE(ReadWhole(victim) == before) << "the input was changed";
            }
        }
    }
    std::filesystem::remove(victim);
}

// EncryptFile and DecryptFile promise that a failure after the output was
// opened leaves no output. A failed close of the output (EIO from close(2) on
// a file system that reports write-back errors there) is reported as a
// failure, and the output, complete as it may look, is removed. A failed close
// of anything else is judged by the sweep's table.
TEST(FileOutputCloseFailure, IsReportedAndLeavesNoOutput) {
    Shared& s = TheShared();
    for (int index = 2; index < 5; ++index) {
        Operation& op = AllOperations().at(static_cast<std::size_t>(index));
        op.prepare();
        ArmCounting();
        ASSERT_FALSE(op.execute().failed);
        const std::uint32_t closes = platform::fault::CallsSinceArmed(FaultKind::Close);
        platform::fault::DisarmAll();
        int outputCloses = 0;
        for (std::uint32_t n = 1; n <= closes; ++n) {
            SCOPED_TRACE(op.name + ": close " + std::to_string(n) + " fails");
            op.prepare();
            ArmTracing();
            platform::fault::Arm(FaultKind::Close, n, EIO);
            const Outcome outcome = op.execute();
            const std::string site = gTrace.failed;
            DisarmTracing();
            SCOPED_TRACE("the failed call: " + site);
            if (site.rfind("close output #", 0) == 0) {
                ++outputCloses;
                EXPECT_TRUE(outcome.failed) << "a failed close of the output was not reported";
            }
            if (outcome.failed) {
                EXPECT_FALSE(std::filesystem::exists(s.output));
            } else {
                EXPECT_TRUE(HarmlessAt(op.name, site, EIO)) << "a failed close was swallowed";
            }
            std::filesystem::remove(s.output);
        }
        EXPECT_GT(outputCloses, 0) << op.name << ": no close of the output was seen";
    }
}

}  // namespace
