// Files: round trips of the whole-file form through another encryptor and
// another key manager, stream forms found in files, the result codes of
// EncryptFile and DecryptFile with what each failure leaves, exceptions that
// pass through, and locks held by other processes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "EncryptorTestSupport.h"
#include "FileSystem/FileSystemTestSupport.h"

namespace {

using namespace enc_test;
using KeyManager::EncryptorWrapper;
using KeyManager::EncryptorWrapperImpl;
namespace fs = std::filesystem;

// Fixture whose key store and encryptors are built once per suite and shared by every test,
// including the table suites derived from it; only dir is fresh for each test.
class EncryptorFiles : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        store = new KeyStore();
        // second is another key manager opened on the same store, so other, which uses it with the
        // store's key, checks that a file made through first's key manager decrypts through a
        // different one.
        second = store->Open().release();
        // Each release() hands ownership to a raw static, which TearDownTestSuite frees.
        first = store->Encryptor(store->key()).release();
        other = KeyStore::Encryptor(second, store->key()).release();
        const GUID doomedKey = store->CreateKey();
        doomed = store->Encryptor(doomedKey).release();
        // The key goes after doomed holds it, so doomed keeps an id the store no longer has.
        store->DeleteKey(doomedKey);
        bare = new EncryptorWrapperImpl(store->key(), nullptr, nullptr);
        another = store->Encryptor(store->CreateKey()).release();
        key = new std::vector<unsigned char>(store->KeyBytes(store->key()));
    }
    // Frees in the reverse order of creation: the encryptors go before second is given back with
    // Release and before the store they came from.
    static void TearDownTestSuite() {
        delete key;
        delete another;
        delete bare;
        delete doomed;
        delete other;
        delete first;
        second->Release();
        delete store;
    }

    static std::wstring W(const fs::path& p) { return p.wstring(); }

    static HRESULT Encrypt(EncryptorWrapper& e, const fs::path& in, const fs::path& out) {
        return e.EncryptFile(W(in).c_str(), W(out).c_str());
    }
    static HRESULT Decrypt(EncryptorWrapper& e, const fs::path& in, const fs::path& out,
                           VBase::MemoryContract* contract = nullptr) {
        return e.DecryptFile(W(in).c_str(), W(out).c_str(), contract);
    }

    // The whole-file form of `plaintext`, made by EncryptFile.
    std::string WholeFileForm(const std::string& plaintext, EncryptorWrapper* by = nullptr) {
        // EXPECT rather than ASSERT, as an ASSERT cannot be used in a function that returns a
        // value.
        vtkm_test::WriteFile(dir / "source", plaintext);
        EXPECT_EQ(Encrypt(by ? *by : *first, dir / "source", dir / "source.enc"), S_OK);
        std::string form = vtkm_test::ReadFile(dir / "source.enc");
        // Both files are removed so they do not show up in the ExpectOnly listing of the test that
        // calls this.
        fs::remove(dir / "source");
        fs::remove(dir / "source.enc");
        return form;
    }

    // The stream form of `contents`, made by EncryptStream.
    static std::string StreamForm(const std::string& contents) {
        BinaryPtr form = EncryptContents(*first, contents);
        // A null result becomes an empty string rather than a dereference of null.
        return form ? Str(*form) : std::string();
    }

    // Nothing but `names` is left in the test's directory.
    void ExpectOnly(std::vector<std::string> names) {
        std::vector<std::string> found;
        // Directory order is not specified, so both lists are sorted before comparing; names is
        // taken by value so sorting it leaves the caller's list alone.
        for (const auto& entry : fs::directory_iterator(dir.Path())) found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(found, names);
    }

    static KeyStore* store;
    static KeyManager::KeyManager* second;
    static EncryptorWrapper* first;
    static EncryptorWrapper* other;
    static EncryptorWrapper* doomed;    // its key deleted
    static EncryptorWrapperImpl* bare;  // without a key manager
    static EncryptorWrapper* another;   // with another key
    static std::vector<unsigned char>* key;

    vtkm_test::TempDir dir;
};
KeyStore* EncryptorFiles::store = nullptr;
KeyManager::KeyManager* EncryptorFiles::second = nullptr;
EncryptorWrapper* EncryptorFiles::first = nullptr;
EncryptorWrapper* EncryptorFiles::other = nullptr;
EncryptorWrapper* EncryptorFiles::doomed = nullptr;
EncryptorWrapperImpl* EncryptorFiles::bare = nullptr;
EncryptorWrapper* EncryptorFiles::another = nullptr;
std::vector<unsigned char>* EncryptorFiles::key = nullptr;

// ---------------------------------------------------------------------------
// Round trips.

TEST_F(EncryptorFiles, RoundTripsThroughAnotherEncryptorAndKeyManager) {
    // Sizes of 0 and 1 byte, 16384 and one past it, and 3 * kChunkSize + 5; the pattern's seed is
    // the size, so each run's plaintext differs.
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{16384}, std::size_t{16385}, std::size_t{3 * kChunkSize + 5}}) {
        SCOPED_TRACE(testing::Message() << size << " bytes");
        const std::string plaintext = Pattern(size, static_cast<unsigned>(size));
        vtkm_test::WriteFile(dir / "in", plaintext);
        ASSERT_EQ(Encrypt(*first, dir / "in", dir / "in.enc"), S_OK);
        // Encryption leaves its input as it was.
        EXPECT_EQ(vtkm_test::ReadFile(dir / "in"), plaintext);
        // IsAESEncrypted must recognise the output when it is read back through the file layer.
        EXPECT_TRUE(KeyManager::IsAESEncrypted(VFileSystem::CreateReadableFile(W(dir / "in.enc").c_str()).get()));

        // The header block stream with chunk size and count 0, then the
        // service's file container (kind 02) to the end of the file.
        const std::string encrypted = vtkm_test::ReadFile(dir / "in.enc");
        FormSpec headerOnly;
        headerOnly.chunkSize = 0;
        const std::string header = Str(*BuildForm(headerOnly));
        // The file must run past the header and the 4-byte marker compared below.
        ASSERT_GT(encrypted.size(), header.size() + 4);
        EXPECT_EQ(encrypted.substr(0, header.size()), header);
        EXPECT_EQ(encrypted.substr(header.size(), 4), "\xC3\x56\x4B\x02");
        if (size >= 64) {
            // No 64-byte run of the plaintext may appear in the output; shorter plaintexts are
            // skipped, as a short run could match by chance.
            EXPECT_EQ(encrypted.find(plaintext.substr(0, 64)), std::string::npos);
        }

        // Decrypted by other, through the second key manager.
        ASSERT_EQ(Decrypt(*other, dir / "in.enc", dir / "out"), S_OK);
        EXPECT_EQ(vtkm_test::ReadFile(dir / "out"), plaintext);
        // Neither operation leaves a temporary file beside its output.
        ExpectOnly({"in", "in.enc", "out"});
        // Every lock was given back.
        EXPECT_EQ(fs_test::TryLockInChild(dir / "in", fs_test::LockHolder::Exclusive), 1);
        EXPECT_EQ(fs_test::TryLockInChild(dir / "in.enc", fs_test::LockHolder::Exclusive), 1);
        EXPECT_EQ(fs_test::TryLockInChild(dir / "out", fs_test::LockHolder::Exclusive), 1);
        // Cleared so each size starts with "in" alone in the directory.
        fs::remove(dir / "in.enc");
        fs::remove(dir / "out");
    }
}

TEST_F(EncryptorFiles, LongerOutputsAreReplacedWhole) {
    // Junk two chunks long is far longer than what replaces it, so any of it left behind would
    // show.
    const std::string junk = Pattern(2 * kChunkSize, 9);
    vtkm_test::WriteFile(dir / "in", "x");
    vtkm_test::WriteFile(dir / "in.enc", junk);
    ASSERT_EQ(Encrypt(*first, dir / "in", dir / "in.enc"), S_OK);
    // Encrypting the one byte "x" must give a file under 200 bytes, so the junk was cut off, not
    // overwritten in place.
    EXPECT_LT(fs::file_size(dir / "in.enc"), 200u);

    vtkm_test::WriteFile(dir / "out", junk);
    ASSERT_EQ(Decrypt(*first, dir / "in.enc", dir / "out"), S_OK);
    EXPECT_EQ(vtkm_test::ReadFile(dir / "out"), "x");

    // The same for a stream form read from a file and decrypted over a longer existing output.
    vtkm_test::WriteFile(dir / "stream.enc", StreamForm("y"));
    vtkm_test::WriteFile(dir / "out", junk);
    ASSERT_EQ(Decrypt(*first, dir / "stream.enc", dir / "out"), S_OK);
    EXPECT_EQ(vtkm_test::ReadFile(dir / "out"), "y");
}

TEST_F(EncryptorFiles, StreamFormsInFilesDecryptToTheirPlaintext) {
    // A block stream with nothing written; its contents are encrypted as they are and must decrypt
    // back to themselves.
    WriteStreamPtr empty(VSerialization::CreateSafeWriteBlockStream(nullptr, 1));
    const struct {
        const char* name;
        std::string contents;
    } cases[] = {
        {"empty contents", ""},
        {"an empty stream", Str(*BinaryPtr(empty->GetContents()))},
        {"one byte", "z"},
        {"one chunk", Pattern(kChunkSize, 3)},
        {"two chunks", Pattern(kChunkSize + 1, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vtkm_test::WriteFile(dir / "in.enc", StreamForm(c.contents));
        // Each case overwrites in.enc and out, so only those two names remain after any case.
        ASSERT_EQ(Decrypt(*other, dir / "in.enc", dir / "out"), S_OK);
        EXPECT_EQ(vtkm_test::ReadFile(dir / "out"), c.contents);
        ExpectOnly({"in.enc", "out"});
    }

}

// The library makes no temporary file of its own: an input that bears the
// name the old decryption gave its temporary file is read, not overwritten.
TEST_F(EncryptorFiles, AnInputNamedLikeAnOldTemporaryIsIntact) {
    const std::string form = StreamForm("stream form");
    vtkm_test::WriteFile(dir / "x.deccipher", form);
    ASSERT_EQ(Decrypt(*first, dir / "x.deccipher", dir / "x"), S_OK);
    EXPECT_EQ(vtkm_test::ReadFile(dir / "x"), "stream form");
    EXPECT_EQ(vtkm_test::ReadFile(dir / "x.deccipher"), form);
    ExpectOnly({"x", "x.deccipher"});
}

// ---------------------------------------------------------------------------
// Result codes.

enum class After {
    Absent,  // no output file
    Kept,    // the output file that was there before, byte for byte
};

using Prepare = std::function<void(EncryptorFiles&, const fs::path& in)>;
using Run = std::function<HRESULT(const fs::path& in, const fs::path& out)>;

struct CodeCase {
    std::string name;
    Prepare prepare;  // writes the input
    Run run;
    HRESULT expected;
    After after;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class EncryptorFileCodes : public EncryptorFiles, public ::testing::WithParamInterface<CodeCase> {};

// An output file is put in place only for After::Kept, so for After::Absent the check proves the
// call created none.
TEST_P(EncryptorFileCodes, ReturnsItsCodeAndLeavesTheOutput) {
    const CodeCase& c = GetParam();
    const fs::path in = dir / "in";
    const fs::path out = dir / "out";
    c.prepare(*this, in);
    // The input is read before the run so it can be compared afterwards, whatever the result.
    const std::string input = vtkm_test::ReadFile(in);
    const std::string previous = "the output that was there before";
    if (c.after == After::Kept) vtkm_test::WriteFile(out, previous);

    EXPECT_EQ(c.run(in, out), c.expected);

    EXPECT_EQ(vtkm_test::ReadFile(in), input);
    if (c.after == After::Absent) {
        EXPECT_FALSE(Exists(out));
    } else {
        EXPECT_EQ(vtkm_test::ReadFile(out), previous);
    }
}

// Free counterparts of the fixture's Encrypt and Decrypt, for table lambdas that have no fixture
// to call through.
HRESULT EncryptWith(EncryptorWrapper& e, const fs::path& in, const fs::path& out) {
    return e.EncryptFile(in.wstring().c_str(), out.wstring().c_str());
}
HRESULT DecryptWith(EncryptorWrapper& e, const fs::path& in, const fs::path& out,
                    VBase::MemoryContract* contract = nullptr) {
    return e.DecryptFile(in.wstring().c_str(), out.wstring().c_str(), contract);
}

void PlainInput(EncryptorFiles&, const fs::path& in) { vtkm_test::WriteFile(in, "plaintext of the input"); }
// Made by WholeFileForm in the fixture's own dir, whose files it removes again.
void WholeFileInput(EncryptorFiles& t, const fs::path& in) { vtkm_test::WriteFile(in, t.WholeFileForm("plaintext")); }
void StreamFormInput(EncryptorFiles&, const fs::path& in) {
    vtkm_test::WriteFile(in, EncryptorFiles::StreamForm("plaintext"));
}

Prepare Holding(std::string bytes) {
    // bytes is captured by value, so the lambda holds its own copy once Holding returns.
    return [bytes](EncryptorFiles&, const fs::path& in) { vtkm_test::WriteFile(in, bytes); };
}

// A stream form of two chunk blocks (a full one and a short one), changed by
// `edit`.
Prepare HoldingForm(std::function<void(FormSpec&)> edit) {
    return [edit](EncryptorFiles&, const fs::path& in) {
        // The plaintext is kChunkSize bytes plus "tail", giving the full and the short chunk
        // blocks named above.
        FormSpec formSpec = FormOf(*EncryptorFiles::key, Pattern(kChunkSize, 1) + "tail");
        edit(formSpec);
        vtkm_test::WriteFile(in, Str(*BuildForm(formSpec)));
    };
}

Run EncryptBy(EncryptorWrapper*& e) {
    // The pointer is captured by reference, so it is read when the case runs; the table is built
    // before SetUpTestSuite sets the statics, while they are still null.
    return [&e](const fs::path& in, const fs::path& out) { return EncryptWith(*e, in, out); };
}
Run DecryptBy(EncryptorWrapper*& e) {
    return [&e](const fs::path& in, const fs::path& out) { return DecryptWith(*e, in, out); };
}

HRESULT EncryptWhileDisabled(const fs::path& in, const fs::path& out) {
    // Encryption is enabled again after the call, so later cases sharing the store's key manager
    // can encrypt.
    EXPECT_EQ(EncryptorFiles::store->km()->DisableEncryption(3), S_OK);
    const HRESULT hr = EncryptWith(*EncryptorFiles::first, in, out);
    EncryptorFiles::store->km()->EnableEncryption();
    return hr;
}

// The input under another name: the same path, a path through ".", a hard
// link or a symbolic link.
fs::path Spelled(const fs::path& in, const std::string& how) {
    // Same and Dot build paths without touching the disk; the link kinds create a file named link
    // plus the kind beside the input, in the fresh directory of each test.
    if (how == "Same") return in;
    if (how == "Dot") return in.parent_path() / "." / in.filename();
    const fs::path link = in.parent_path() / ("link" + how);
    if (how == "HardLink") fs::create_hard_link(in, link);
    if (how == "SymbolicLink") fs::create_symlink(in, link);
    return link;
}

std::vector<CodeCase> CodeCases() {
    // References to the statics for the same reason as in EncryptBy: their values are null until
    // SetUpTestSuite runs.
    EncryptorWrapper*& first = EncryptorFiles::first;
    EncryptorWrapper*& doomed = EncryptorFiles::doomed;
    std::vector<CodeCase> cases = {
        {"EncryptNullInput", PlainInput,
         [](const fs::path&, const fs::path& out) {
             // A null input is refused before anything is done to the output, which After::Kept
             // checks.
             return EncryptorFiles::first->EncryptFile(nullptr, out.wstring().c_str());
         },
         E_INVALIDARG, After::Kept},
        {"EncryptNullOutput", PlainInput,
         [](const fs::path& in, const fs::path&) {
             // With no output path there is no output, so After::Absent only checks that "out" was
             // not made.
             return EncryptorFiles::first->EncryptFile(in.wstring().c_str(), nullptr);
         },
         E_INVALIDARG, After::Absent},
        {"EncryptWhileDisabled", PlainInput, EncryptWhileDisabled, E_FAIL, After::Absent},
        {"EncryptWhileDisabledOverAnOutput", PlainInput, EncryptWhileDisabled, E_FAIL, After::Kept},
        {"EncryptWithoutKeyManager", PlainInput,
         [](const fs::path& in, const fs::path& out) { return EncryptWith(*EncryptorFiles::bare, in, out); }, E_FAIL,
         After::Absent},
        {"EncryptKeyDeleted", PlainInput, EncryptBy(doomed), S_FALSE, After::Absent},
        {"EncryptKeyDeletedOverAnOutput", PlainInput, EncryptBy(doomed), S_FALSE, After::Kept},

        {"DecryptNullInput", WholeFileInput,
         [](const fs::path&, const fs::path& out) {
             return EncryptorFiles::first->DecryptFile(nullptr, out.wstring().c_str(), nullptr);
         },
         E_INVALIDARG, After::Kept},
        {"DecryptNullOutput", WholeFileInput,
         [](const fs::path& in, const fs::path&) {
             return EncryptorFiles::first->DecryptFile(in.wstring().c_str(), nullptr, nullptr);
         },
         E_INVALIDARG, After::Absent},
        {"DecryptWithoutKeyManager", WholeFileInput,
         [](const fs::path& in, const fs::path& out) { return DecryptWith(*EncryptorFiles::bare, in, out); }, E_FAIL,
         After::Absent},
        {"DecryptKeyDeleted", WholeFileInput, DecryptBy(doomed), S_FALSE, After::Absent},
        {"DecryptKeyDeletedOverAnOutput", StreamFormInput, DecryptBy(doomed), S_FALSE, After::Kept},

        // Refused before the output is opened: the output stays as it was.
        {"DecryptAnotherTag", HoldingForm([](FormSpec& s) { s.tag = "VLTN_ENCRYPT_VER_11"; }), DecryptBy(first), E_FAIL,
         After::Kept},
        {"DecryptEmptyFile", Holding(""), DecryptBy(first), E_FAIL, After::Kept},
        {"DecryptTenBytes", Holding("0123456789"), DecryptBy(first), E_FAIL, After::Kept},
        {"DecryptPlainText", Holding(Pattern(5000)), DecryptBy(first), E_FAIL, After::Kept},
        {"DecryptPayloadBlockType", HoldingForm([](FormSpec& s) { s.payloadType = 2; }), DecryptBy(first), E_FAIL,
         After::Kept},
        {"DecryptHeaderBlockType", HoldingForm([](FormSpec& s) { s.headerType = 1; }), DecryptBy(first), E_FAIL,
         After::Kept},
        // Refused once the output was opened: no output is left.
        {"DecryptContractRefusesTheSecondChunk", HoldingForm([](FormSpec&) {}),
         [](const fs::path& in, const fs::path& out) {
             // The contract is built with 1; two requests are made and one committed, so the
             // second chunk's request is the one refused.
             CountingContract contract(1);
             const HRESULT hr = DecryptWith(*EncryptorFiles::first, in, out, &contract);
             EXPECT_EQ(contract.requests.size(), 2u);
             EXPECT_EQ(contract.commits.size(), 1u);
             return hr;
         },
         E_OUTOFMEMORY, After::Absent},
    };
    // An output naming the input itself, for both operations and both forms.
#if defined(_WIN32)  // a symbolic link needs a privilege there that a test cannot count on
    const char* const spellings[] = {"Same", "Dot", "HardLink"};
#else
    const char* const spellings[] = {"Same", "Dot", "HardLink", "SymbolicLink"};
#endif
    // how is a std::string copy that each lambda captures by value, so it outlives the loop.
    for (const std::string how : spellings) {
        cases.push_back({"EncryptOutputIsInput" + how, PlainInput,
                         [how](const fs::path& in, const fs::path&) {
                             // The run ignores "out" and names the input itself as output, so
                             // After::Absent checks that no "out" appears; the hard and symbolic
                             // links show the check goes by file rather than by spelling.
                             return EncryptWith(*EncryptorFiles::first, in, Spelled(in, how));
                         },
                         E_INVALIDARG, After::Absent});
        cases.push_back({"DecryptWholeFileOutputIsInput" + how, WholeFileInput,
                         [how](const fs::path& in, const fs::path&) {
                             return DecryptWith(*EncryptorFiles::first, in, Spelled(in, how));
                         },
                         E_INVALIDARG, After::Absent});
        cases.push_back({"DecryptStreamFormOutputIsInput" + how, StreamFormInput,
                         [how](const fs::path& in, const fs::path&) {
                             return DecryptWith(*EncryptorFiles::first, in, Spelled(in, how));
                         },
                         E_INVALIDARG, After::Absent});
    }
    return cases;
}

// Each name must be a distinct identifier of letters and digits; the OutputIsInput names add only
// the spelling, which keeps them so.
INSTANTIATE_TEST_SUITE_P(Table, EncryptorFileCodes, ::testing::ValuesIn(CodeCases()),
                         [](const testing::TestParamInfo<CodeCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Exceptions that pass through: no output is left, the input is as it was.

struct ThrowCase {
    std::string name;
    Prepare prepare;
    Run run;
    Thrown type;
    std::wstring text;  // checked when not empty
    // The output's name below the test's directory; the missing-directory cases put it under a
    // directory never made.
    std::string outName = "out";
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class EncryptorFileThrows : public EncryptorFiles, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(EncryptorFileThrows, LeavesNoOutput) {
    const ThrowCase& c = GetParam();
    const fs::path in = dir / "in";
    const fs::path out = dir / c.outName;
    c.prepare(*this, in);
    // Left empty when the input is missing or is a directory, so the comparison below is only made
    // on a file that existed.
    const std::optional<std::string> input =
        fs::is_regular_file(in) ? std::optional<std::string>(vtkm_test::ReadFile(in)) : std::nullopt;

    const Outcome outcome = Catch([&] { c.run(in, out); });
    // Compared as names so a mismatch prints readable types rather than enum values.
    EXPECT_EQ(ThrownName(outcome.thrown), std::string(ThrownName(c.type)));
    if (!c.text.empty()) {
        EXPECT_EQ(outcome.message.GetText(), c.text);
    }
    if (input) {
        EXPECT_EQ(vtkm_test::ReadFile(in), *input);
    }
    EXPECT_FALSE(Exists(out));
}

std::vector<ThrowCase> ThrowCases() {
    EncryptorWrapper*& first = EncryptorFiles::first;
    return {
        {"DecryptTamperedBody",
         [](EncryptorFiles& t, const fs::path& in) {
             std::string form = t.WholeFileForm(Pattern(40000));
             // Flips one bit 100 bytes from the end, inside the body of the form of a 40000-byte
             // plaintext.
             form[form.size() - 100] ^= 1;
             vtkm_test::WriteFile(in, form);
         },
         DecryptBy(first), Thrown::BadDecryption, kFileDecryptionFailed},
        {"DecryptTruncatedBody",
         [](EncryptorFiles& t, const fs::path& in) {
             std::string form = t.WholeFileForm(Pattern(40000));
             // Cuts the last 16 bytes of the body.
             form.resize(form.size() - 16);
             vtkm_test::WriteFile(in, form);
         },
         DecryptBy(first), Thrown::BadDecryption, kFileDecryptionFailed},
        {"DecryptBodyUnderAnotherKey",
         [](EncryptorFiles& t, const fs::path& in) {
             // Made through another, whose key differs from first's, so first must not accept it.
             vtkm_test::WriteFile(in, t.WholeFileForm(Pattern(100), EncryptorFiles::another));
         },
         DecryptBy(first), Thrown::BadDecryption, kFileDecryptionFailed},
        {"DecryptTamperedSecondChunk", HoldingForm([](FormSpec& s) { s.chunks[1].ciphertext[10] ^= 1; }),
         DecryptBy(first), Thrown::BadDecryption, kFileDecryptionFailed},
        {"DecryptSecondChunkUnderAnotherKey", HoldingForm([](FormSpec& s) {
             // The second chunk comes from a form of the same plaintext under 32 bytes of 7, so it
             // sits in the right place but under another key.
             s.chunks[1] = FormOf(std::vector<unsigned char>(32, 7), Pattern(kChunkSize, 1) + "tail").chunks[1];
         }),
         DecryptBy(first), Thrown::BadDecryption, kFileDecryptionFailed},
        {"DecryptStoredLengthAboveAnyChunk", HoldingForm([](FormSpec& s) { s.chunks[1].storedLength = 0xFFFFFFFFull; }),
         DecryptBy(first), Thrown::BadDecryption, kFileDecryptionFailed},
        {"DecryptChunkSizeAboveMaximum", HoldingForm([](FormSpec& s) { s.chunkSize = kChunkSize + 1; }),
         DecryptBy(first), Thrown::BadDecryption, kFileDecryptionFailed},
        {"DecryptChunkBlockType", HoldingForm([](FormSpec& s) { s.chunks[1].type = 1; }), DecryptBy(first),
         Thrown::BadDecryption, kFileDecryptionFailed},
        {"DecryptStreamEndsAmongItsChunks",
         [](EncryptorFiles&, const fs::path& in) {
             std::string form = Str(*BuildForm(FormOf(*EncryptorFiles::key, Pattern(kSmallChunkSize + 1), kSmallChunkSize)));
             // Two chunks of a plaintext one byte past kSmallChunkSize; cutting 20 bytes ends the
             // stream inside its chunk blocks.
             form.resize(form.size() - 20);
             vtkm_test::WriteFile(in, form);
         },
         DecryptBy(first), Thrown::BadDecryption, kFileDecryptionFailed},
        {"DecryptMissingInput", [](EncryptorFiles&, const fs::path&) {}, DecryptBy(first), Thrown::OtherMessage, L""},
        {"EncryptMissingInput", [](EncryptorFiles&, const fs::path&) {}, EncryptBy(first), Thrown::OtherMessage, L""},
        {"EncryptDirectory", [](EncryptorFiles&, const fs::path& in) { fs::create_directory(in); }, EncryptBy(first),
         Thrown::OtherMessage, L""},
        {"DecryptIntoMissingDirectory", WholeFileInput, DecryptBy(first), Thrown::OtherMessage, L"", "missing/out"},
        {"DecryptStreamFormIntoMissingDirectory", StreamFormInput, DecryptBy(first), Thrown::OtherMessage, L"",
         "missing/out"},
    };
}

INSTANTIATE_TEST_SUITE_P(Table, EncryptorFileThrows, ::testing::ValuesIn(ThrowCases()),
                         [](const testing::TestParamInfo<ThrowCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Locks held by other processes.

TEST_F(EncryptorFiles, EncryptFileNeedsItsInputShared) {
    vtkm_test::WriteFile(dir / "in", "locked input");
    {
        fs_test::LockHolder holder(dir / "in", fs_test::LockHolder::Exclusive);
        // With another process holding the input exclusively the call returns E_FAIL and makes no
        // output.
        EXPECT_EQ(Encrypt(*first, dir / "in", dir / "out"), E_FAIL);
        EXPECT_FALSE(Exists(dir / "out"));
    }
    {
        // Readers do not stand in the way.
        fs_test::LockHolder holder(dir / "in", fs_test::LockHolder::Shared);
        EXPECT_EQ(Encrypt(*first, dir / "in", dir / "out"), S_OK);
    }
    EXPECT_EQ(vtkm_test::ReadFile(dir / "in"), "locked input");
    // Decrypting the result proves that the encryption under a shared lock produced a valid file.
    ASSERT_EQ(Decrypt(*first, dir / "out", dir / "back"), S_OK);
    EXPECT_EQ(vtkm_test::ReadFile(dir / "back"), "locked input");
}

// An output that another process holds is left exactly as it is: the header
// is written only once the output's lock is held.
TEST_F(EncryptorFiles, LockedOutputsAreLeftUntouched) {
    vtkm_test::WriteFile(dir / "in", "plaintext");
    vtkm_test::WriteFile(dir / "whole.enc", WholeFileForm("whole"));
    vtkm_test::WriteFile(dir / "stream.enc", StreamForm("stream"));
    const std::string theirs = Pattern(1000, 5);
    vtkm_test::WriteFile(dir / "out", theirs);
    // Both an exclusive and a shared hold on the output must refuse all three operations, and its
    // bytes must stay exactly as written.
    for (auto kind : {fs_test::LockHolder::Exclusive, fs_test::LockHolder::Shared}) {
        SCOPED_TRACE(kind == fs_test::LockHolder::Exclusive ? "exclusive" : "shared");
        fs_test::LockHolder holder(dir / "out", kind);
        EXPECT_EQ(Encrypt(*first, dir / "in", dir / "out"), E_FAIL);
        EXPECT_EQ(vtkm_test::ReadFile(dir / "out"), theirs);
        EXPECT_EQ(Decrypt(*first, dir / "whole.enc", dir / "out"), E_FAIL);
        EXPECT_EQ(vtkm_test::ReadFile(dir / "out"), theirs);
        EXPECT_EQ(Decrypt(*first, dir / "stream.enc", dir / "out"), E_FAIL);
        EXPECT_EQ(vtkm_test::ReadFile(dir / "out"), theirs);
    }
}

// The whole-file body is read under a shared lock of its own.
TEST_F(EncryptorFiles, DecryptFileNeedsAWholeFileInputShared) {
    const std::string form = WholeFileForm("whole");
    vtkm_test::WriteFile(dir / "in.enc", form);
    fs_test::LockHolder holder(dir / "in.enc", fs_test::LockHolder::Exclusive);
    // The body's shared lock cannot be had while the exclusive one is held, so the call fails and
    // no output appears.
    EXPECT_EQ(Decrypt(*first, dir / "in.enc", dir / "out"), E_FAIL);
    EXPECT_FALSE(Exists(dir / "out"));
    // Released before the input is compared, so the read runs without another process holding it.
    holder.Release();
    EXPECT_EQ(vtkm_test::ReadFile(dir / "in.enc"), form);
}

}  // namespace

// The header block is not authenticated. A whole-file form whose chunk size
// is changed reads as a stream form with no chunks, and anything behind a
// stream form's payload block must not be ignored: either would decrypt a
// tampered file to an empty output and report success.
TEST_F(EncryptorFiles, DataBehindAStreamFormIsRefused) {
    const std::string plaintext = Pattern(100000);
    std::string changedHeader = WholeFileForm(plaintext);
    // The header block: begin block 1 (24 + 19 bytes in), begin block 2, then
    // the u32 chunk size value, whose payload starts 8 bytes after its header.
    const std::size_t chunkSizeAt = 16 + 8 + 19 + (8 + 2) + (8 + 2) + 8;
    // A whole-file form holds chunk size 0 there, so four zero bytes confirm the offset before the
    // byte is changed.
    ASSERT_EQ(changedHeader.substr(chunkSizeAt, 4), std::string(4, '\0'));
    // Any nonzero chunk size makes the header read as a stream form header with no chunks.
    changedHeader[chunkSizeAt] = 1;
    // A valid stream form with 14 bytes appended after its payload block.
    std::string streamFormWithTail = StreamForm("contents") + "trailing bytes";

    for (const std::string* input : {&changedHeader, &streamFormWithTail}) {
        vtkm_test::WriteFile(dir / "in", *input);
        // Each input must throw kFileDecryptionFailed rather than produce an empty output with a
        // success code.
        ExpectEncryptorError(Catch([&] { Decrypt(*first, dir / "in", dir / "out"); }), Thrown::BadDecryption,
                             kFileDecryptionFailed);
        EXPECT_FALSE(Exists(dir / "out"));
    }
}

// The same-file check converts a path as the file layer opens it: a name that
// is not UTF-8 (U+DCFF stands for the raw byte 0xFF) names one file to both.
#if !defined(_WIN32)  // file names as arbitrary bytes are POSIX (Windows names are UTF-16)
TEST_F(EncryptorFiles, AnInputNameThatIsNotUtf8IsRecognisedAsTheOutput) {
    const std::wstring name = W(dir.Path()) + L"/plain" + wchar_t(0xDCFF);
    // The same file spelled as bytes: "plain" followed by the raw byte 0xFF, which is not valid
    // UTF-8.
    const fs::path onDisk = dir.Path() / std::string("plain\xFF");
    vtkm_test::WriteFile(onDisk, "the only copy");
    // The same name on both sides is refused, and the file is left as it was.
    EXPECT_EQ(first->EncryptFile(name.c_str(), name.c_str()), E_INVALIDARG);
    EXPECT_EQ(vtkm_test::ReadFile(onDisk), "the only copy");
    const std::wstring sealed = W(dir.Path()) + L"/sealed" + wchar_t(0xDCFF);
    ASSERT_EQ(first->EncryptFile(name.c_str(), sealed.c_str()), S_OK);
    // Decrypting sealed onto itself is refused as well, by the same conversion.
    EXPECT_EQ(first->DecryptFile(sealed.c_str(), sealed.c_str(), nullptr), E_INVALIDARG);
    // Decrypting into a plain name then returns the original text, showing sealed holds a valid
    // form.
    ASSERT_EQ(first->DecryptFile(sealed.c_str(), (dir / "out").wstring().c_str(), nullptr), S_OK);
    EXPECT_EQ(vtkm_test::ReadFile(dir / "out"), "the only copy");
}
#endif
