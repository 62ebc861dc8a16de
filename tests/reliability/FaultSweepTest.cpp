// Fault-injection sweep: every platform call that a key-store save
// (CreateKey), ChangeMasterKey, EncryptFile and DecryptFile (whole-file form
// and stream form) make is failed in turn, with ENOSPC, EIO and EACCES.
//
// For each operation the calls of each kind are counted on a clean run; then
// for each kind, each N up to that count and each error, the Nth call of that
// kind fails and the operation runs. Afterwards:
//  - the operation reported failure; or it succeeded and its result is
//    correct (the fault hit a call whose failure is harmless by design);
//  - the key store loads with exactly the keys it had before. A save whose
//    failure came after its rename had published the new store (an open, sync
//    or close failing while the store and its directory are synced) reports
//    failure with the complete new store in place, which may or may not
//    survive a crash: that state is allowed there and nowhere else, and
//    counted;
//  - no ".<store>.tmp.*" file and no output of a failed file operation is
//    left (the decryptions make no temporary file), and no descriptor stays
//    open. EACCES on taking a lock reads as a lock held by another user: the
//    operation then fails with E_FAIL and leaves the file it could not lock
//    as it was (here, the empty file it had just created, which is then
//    cleared away as its holder would);
//  - the same operation run again without the fault succeeds, with a correct
//    result.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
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
    {FaultKind::Rename, "rename"},
};
constexpr int kErrors[] = {ENOSPC, EIO, EACCES};

// From now on counts every call of every kind (an arming that never fires),
// so that CallsSinceArmed reports them.
void ArmCounting() {
    for (const KindInfo& k : kKinds) platform::fault::Arm(k.kind, std::numeric_limits<std::uint32_t>::max(), EIO);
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
    static Shared* shared = new Shared();  // lives for the whole run, like the suite's files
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

    // Count the calls of a clean run.
    op.prepare();
    ArmCounting();
    const Outcome clean = op.execute();
    std::map<FaultKind, std::uint32_t> counts;
    for (const KindInfo& k : kKinds) counts[k.kind] = platform::fault::CallsSinceArmed(k.kind);
    platform::fault::DisarmAll();
    ASSERT_FALSE(clean.failed) << op.name << ": " << clean.text;
    op.checkSucceeded();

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
                ArmCounting();
                platform::fault::Arm(k.kind, n, error);
                const Outcome outcome = op.execute();
                const bool fired = platform::fault::CallsSinceArmed(k.kind) >= n;
                const std::uint32_t renames =
                    platform::fault::CallsSinceArmed(FaultKind::Rename) - (k.kind == FaultKind::Rename ? 1 : 0);
                platform::fault::DisarmAll();

                ASSERT_TRUE(fired) << "the operation took another path than on its clean run";
                ++mine.injected;
                EXPECT_EQ(OpenDescriptors(), descriptors);
                if (!outcome.failed) {
                    ++mine.harmless;
                    EXPECT_EQ(LeftoverFiles(s.dir.Path()), std::vector<std::string>());
                    op.checkSucceeded();
                    continue;
                }
                ++mine.failedCleanly;
                const Fault fault{k.kind, k.kind == FaultKind::Lock && error == EACCES, renames > 0};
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

// EncryptFile and DecryptFile promise that a failure after the output was
// opened leaves no output. A failed final Close() (EIO from close(2) on a file
// system that reports write-back errors there) is reported, and the output,
// complete as it may look, is removed.
TEST(FileOutputCloseFailure, LeavesNoOutput) {
    Shared& s = TheShared();
    for (int index = 2; index < 5; ++index) {
        Operation& op = AllOperations().at(static_cast<std::size_t>(index));
        op.prepare();
        ArmCounting();
        ASSERT_FALSE(op.execute().failed);
        const std::uint32_t closes = platform::fault::CallsSinceArmed(FaultKind::Close);
        platform::fault::DisarmAll();
        for (std::uint32_t n = 1; n <= closes; ++n) {
            SCOPED_TRACE(op.name + ": close " + std::to_string(n) + " fails");
            op.prepare();
            platform::fault::Arm(FaultKind::Close, n, EIO);
            const Outcome outcome = op.execute();
            platform::fault::DisarmAll();
            if (outcome.failed) {
                EXPECT_FALSE(std::filesystem::exists(s.output));
            }
            std::filesystem::remove(s.output);
        }
    }
}

}  // namespace
