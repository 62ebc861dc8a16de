// Secret hygiene.
//
//  - Released memory: while the library loads and saves stores, hands out
//    keys, changes the master key and encrypts and decrypts strings, streams
//    and files, every heap block it releases is searched for the bytes of the
//    keys, both master keys, both key files and a caller's key
//    (FreedMemoryScanner.h); then the same for decrypted contents.
//  - Texts: the messages and exception texts of a table of failing
//    operations, and everything keymgmt prints on success and on failure, are
//    searched for the same secrets, raw and in hex of either case.

#include <gtest/gtest.h>
#if VTKM_SECRET_TESTS_OPENSSL
#include <openssl/crypto.h>
#endif

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "FreedMemoryScanner.h"
#include "ReliabilitySupport.h"
#include "platform/Error.h"
#include "platform/FaultInjection.h"
#include "platform/Memory.h"
#include "services/TextCodec.h"
#include "services/VEncryptor.h"
#include "services/encryption/Primitives.h"

#if defined(KEYMGMT_PATH)
#include "../tools/ToolTestSupport.h"
#endif

namespace {

using namespace vtkm_reliability;

// Fills a string of `n` bytes from the build's crypto library. It throws rather than return partly
// random bytes, so no secret is ever predictable or short.
std::string RandomBytes(std::size_t n) {
    std::string s(n, '\0');
    if (!VEncryptor::detail::Crypto().Random(reinterpret_cast<unsigned char*>(s.data()), n)) {
        throw std::runtime_error("no random bytes");
    }
    return s;
}

// Wipes a test-side copy of a secret before its memory goes, so that only the
// library's own releases are judged.
void Wipe(std::string& s) { platform::Wipe(s.data(), s.size()); }

// A test-side copy of a secret, wiped when it goes.
struct WipedString {
    std::string value;
    // Wipes before the string's own destructor frees its buffer, so this copy's release never
    // matches a registered pattern.
    ~WipedString() { Wipe(value); }
};

// The name is the label handed to AddPattern and shown in findings, and the one SecretIn returns.
struct Secret {
    std::string name;
    std::string bytes;
};

// Everything the suite treats as secret, made once (key derivations are dear).
class Secrets {
public:
    // Runs once per process through TheSecrets, and before any Window is open, so the allocations
    // made while deriving keys here are never scanned.
    Secrets() {
        keyFileA = RandomBytes(64);
        keyFileB = RandomBytes(48);
        vtkm_test::WriteFile(dir / "a.key", keyFileA);
        vtkm_test::WriteFile(dir / "b.key", keyFileB);
        {
            KeyManagerPtr b = NewKeyManager(dir / "none.store", dir / "b.key");
            EXPECT_EQ(b->Initialize(false), S_OK);
            // The inner block releases key manager B before A is made. Only B's 32-byte master key
            // is kept.
            masterB.assign(reinterpret_cast<const char*>(b->GetMasterKey()->GetData()), 32);
        }
        KeyManagerPtr a = NewKeyManager(Store(), dir / "a.key");
        EXPECT_EQ(a->Initialize(false), S_OK);
        EXPECT_EQ(a->SetKeyStoreTimestamp(VDataType::DateTime(2024, 6, 1, 0, 0, 0, 0, 0, 0)), S_OK);
        // Creates each of the three fixed ids in the base store. KeysOf then reads back every
        // listed key with its bytes.
        for (const GUID& id : ids) EXPECT_EQ(CreateKey(*a, id), S_OK);
        keys = KeysOf(*a);
        masterA.assign(reinterpret_cast<const char*>(a->GetMasterKey()->GetData()), 32);
        callerKey = RandomBytes(32);
        // Every zero byte becomes 1, so c_str() spans all 32 bytes. A key with a zero byte would
        // otherwise be cut short.
        for (char& c : callerKey) c = static_cast<char>(c == 0 ? 1 : c);  // a C string for DecryptStream
        // 200 KiB plus 17 bytes (204817) is not a multiple of any power-of-two chunk size, so the
        // last chunk is partial.
        plainFile = RandomBytes(200 * 1024 + 17);
        vtkm_test::WriteFile(dir / "plain.bin", plainFile);
    }

    // The base store that tests copy before changing it. PlaintextHygiene opens it directly.
    std::filesystem::path Store() const { return dir / "keys.store"; }

    // Every secret, made once and kept: copies released unwiped would be the
    // test's own leftovers.
    const std::vector<Secret>& All() {
        // Built lazily on first use and kept for the process, so the Secret copies are made only
        // once and are never released during a scan.
        if (all.empty()) {
            all = {{"master key A", masterA}, {"master key B", masterB},   {"key file A", keyFileA},
                   {"key file B", keyFileB},  {"caller's key", callerKey}};
            // Data keys are numbered in the map's GUID byte order. With the three ids this gives 8
            // patterns, well under the limit of 64.
            int i = 0;
            for (const auto& [id, bytes] : keys) all.push_back({"data key " + std::to_string(++i), bytes});
        }
        return all;
    }

    // Declared first, so the temporary directory exists before the other members are used in the
    // constructor body.
    vtkm_test::TempDir dir;
    // GuidOf throws std::invalid_argument if any of these texts fails to parse.
    const std::vector<GUID> ids = {GuidOf(L"{5EC2E700-0000-4000-8000-000000000001}"),
                                   GuidOf(L"{5EC2E700-0000-4000-8000-000000000002}"),
                                   GuidOf(L"{5EC2E700-0000-4000-8000-000000000003}")};
    // The raw secret bytes. Master keys are 32 bytes, key files 64 and 48, the caller's key 32.
    std::string keyFileA, keyFileB, masterA, masterB, callerKey, plainFile;
    KeySet keys;
    std::vector<Secret> all;
};

// The first call builds the Secrets and registers their directory for removal at exit.
Secrets& TheSecrets() {
    // The object is allocated and never deleted, so its secret strings are never released while a
    // scan is running.
    static Secrets* secrets = [] {
        auto* made = new Secrets();
        vtkm_test::RemoveAtExit(made->dir.Path());
        return made;
    }();
    return *secrets;
}

// Resets the scanner and registers every secret from All().
void RegisterAll() {
    vtkm_secret::ClearPatterns();
    for (const Secret& s : TheSecrets().All()) vtkm_secret::AddPattern(s.name, s.bytes.data(), s.bytes.size());
}

// ---------------------------------------------------------------------------
// Released memory

// Keeps the compiler from dropping an allocation that nothing reads.
void* volatile gSink;

// A self-check of the scanner. It plants the secret in blocks released by delete[], free, vector
// growth and OpenSSL, with one OpenSSL block wiped first.
TEST(FreedMemoryScanner, SeesSecretsInReleasedBlocks) {
    const std::string secret = "0123456789abcdef-a-secret-of-32b";
    vtkm_secret::ClearPatterns();
    vtkm_secret::AddPattern("secret", secret.data(), secret.size());
    // Opened after the pattern is registered. If an ASSERT returns early, the destructor stops the
    // scan.
    vtkm_secret::Window window;
    {
        auto* a = new char[100];
        gSink = a;
        // Bytes 8 to 15 are one of the pattern's 8-byte runs taken at a multiple of 8. They land
        // at an unaligned offset, 30, in the block.
        std::memcpy(a + 30, secret.data() + 8, 8);  // a part of it is enough
        delete[] a;
        void* b = std::malloc(64);
        gSink = b;
        std::memcpy(b, secret.data(), secret.size());
        // Frees through gSink, which holds b, so the write through b cannot be optimised away.
        std::free(gSink);
        std::vector<char> grown(secret.begin(), secret.end());
        grown.resize(4096);  // the old buffer is released as it is, the new one at the end
        gSink = grown.data();
#if VTKM_SECRET_TESTS_OPENSSL
        void* c = OPENSSL_malloc(40);
        gSink = c;
        std::memcpy(c, secret.data(), secret.size());
        OPENSSL_free(c);
        void* d = OPENSSL_malloc(40);
        gSink = d;
        std::memcpy(d, secret.data(), secret.size());
        OPENSSL_clear_free(d, 40);  // wiped: not found
#endif
    }
    const std::vector<vtkm_secret::Finding> found = window.Finish();
    // Four blocks hold the secret: a, b, the vector's old buffer and its 4096-byte buffer released
    // at the inner block's end. OpenSSL adds c, while d is wiped and not found.
    EXPECT_EQ(found.size(), VTKM_SECRET_TESTS_OPENSSL ? 5u : 4u) << vtkm_secret::Describe(found);
    // Leaves no patterns behind for the next test.
    vtkm_secret::ClearPatterns();
}

// Each crypto library the build holds, through the primitives: what a
// library allocates for a derivation, a MAC key or a cipher key is wiped
// before it is freed (libgcrypt's own PBKDF2 is the one that did not).
TEST(SecretHygiene, CryptoLibrariesWipeWhatTheyReleaseOfKeys) {
    using VEncryptor::detail::ByteView;
    using VEncryptor::detail::Digest;
    // Only the library the build uses by default, unless both are compiled in.
    std::vector<const VEncryptor::detail::CryptoPrimitives*> libraries = {&VEncryptor::detail::Crypto()};
#if VTKM_SECRET_TESTS_BOTH_LIBRARIES
    libraries = {&VEncryptor::detail::OpenSslPrimitives(), &VEncryptor::detail::GcryptPrimitives()};
#endif
    for (const auto* crypto : libraries) {
        // Labels every failure with the library under test.
        SCOPED_TRACE(crypto->Name());
        Secret password{"password", RandomBytes(32)};
        Secret macKey{"HMAC key", RandomBytes(64)};
        Secret gcmKey{"GCM key", RandomBytes(32)};
        Secret ctrKey{"CTR key", RandomBytes(32)};
        const std::string salt = RandomBytes(32);
        const auto bytes = [](const Secret& s) {
            return ByteView(reinterpret_cast<const unsigned char*>(s.bytes.data()), s.bytes.size());
        };
        const ByteView saltView(reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
        // The derivation runs before the window opens. Its output is then registered, so a later
        // derivation that leaves the same output in a freed block is caught.
        Secret derived{"PBKDF2 output", std::string(32, '\0')};
        auto* derivedBytes = reinterpret_cast<unsigned char*>(derived.bytes.data());
        // 1000 iterations of PBKDF2-SHA256 give a 32-byte output.
        ASSERT_TRUE(crypto->Pbkdf2(Digest::kSha256, bytes(password), saltView, 1000, derivedBytes, 32));

        vtkm_secret::ClearPatterns();
        for (const Secret* s : {&password, &macKey, &gcmKey, &ctrKey, &derived}) {
            vtkm_secret::AddPattern(s->name, s->bytes.data(), s->bytes.size());
        }
        vtkm_secret::Window window;
        {
            unsigned char out[64];
            // Repeats the derivation inside the window. The second call uses RIPEMD-160, which
            // yields 20 bytes.
            ASSERT_TRUE(crypto->Pbkdf2(Digest::kSha256, bytes(password), saltView, 1000, out, 32));
            ASSERT_TRUE(crypto->Pbkdf2(Digest::kRipemd160, bytes(password), saltView, 1000, out, 20));
            auto mac = crypto->NewMac(Digest::kSha512, bytes(macKey));
            ASSERT_NE(mac, nullptr);
            const ByteView pieces[] = {saltView};
            ASSERT_TRUE(mac->Compute(pieces, out));
            // Destroys the MAC inside the window, so its key-holding allocations are scanned when
            // they are released.
            mac.reset();
            auto gcm = crypto->NewGcm();
            ASSERT_NE(gcm, nullptr);
            unsigned char nonce[12] = {}, counter[16] = {}, tag[16], data[48] = {};
            ASSERT_TRUE(gcm->SetKey(bytes(gcmKey).data()));
            // Seals the 48 zero bytes in place with an all-zero nonce and no associated data.
            ASSERT_TRUE(gcm->Seal(nonce, {}, data, sizeof data, data, tag));
            gcm.reset();
            // AES-256-CTR in place, starting from an all-zero counter block.
            ASSERT_TRUE(crypto->Aes256Ctr(bytes(ctrKey).data(), counter, data, sizeof data, data));
            platform::Wipe(out, sizeof out);
        }
        const std::vector<vtkm_secret::Finding> found = window.Finish();
        // Any finding means the library released key-derived bytes without wiping them.
        EXPECT_TRUE(found.empty()) << vtkm_secret::Describe(found);
        vtkm_secret::ClearPatterns();
    }
}

TEST(SecretHygiene, KeyMaterialIsWipedBeforeItsMemoryIsReleased) {
    Secrets& s = TheSecrets();
    const std::filesystem::path store = s.dir / "work.store";
    // Works on a copy, so creating and deleting keys and changing the master key never alter the
    // base store other tests open.
    std::filesystem::copy_file(s.Store(), store, std::filesystem::copy_options::overwrite_existing);
    RegisterAll();
    vtkm_secret::Window window;
    {
        // Created inside the window, so the key manager's whole life, including its release at the
        // end of the block, is scanned.
        KeyManagerPtr km = NewKeyManager(store, s.dir / "a.key");
        ASSERT_EQ(km->Initialize(true), S_OK);
        const GUID extra = GuidOf(L"{5EC2E700-0000-4000-8000-0000000000EE}");
        ASSERT_EQ(CreateKey(*km, extra), S_OK);
        ASSERT_EQ(DeleteKey(*km, extra), S_OK);
        // KeyBytesOf wipes keyLength + 1 bytes of the handed-out key before freeing it.
        std::optional<std::string> copy = KeyBytesOf(*km, s.ids[0]);  // wiped and freed inside, as asked
        ASSERT_TRUE(copy);
        // Wipes the test's own copy, which is released when `copy` goes out of scope.
        Wipe(*copy);

        // Encrypts with the second data key and no password.
        EncryptorPtr e(KeyManager::CreateEncryptorDecryptorW(s.ids[1], km.get(), nullptr));
        ASSERT_TRUE(e);
        VBase::ReturnWString text = e->EncryptString(L"the plaintext of a string", 7);
        VBase::ReturnWString back = e->DecryptString(text.c_str());
        EXPECT_EQ(back.str(), L"the plaintext of a string");

        WriteStreamPtr source(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
        source->WriteString("stream contents");
        VSerialization::WriteBlockStream* sealed = nullptr;
        ASSERT_EQ(e->EncryptStream(source.get(), &sealed, nullptr), S_OK);
        WriteStreamPtr sealedHolder(sealed);
        // The first pass decrypts with the data key. The second passes the caller's key and is
        // expected to throw a VBase::Message, which is swallowed.
        for (const char* key : {static_cast<const char*>(nullptr), s.callerKey.c_str()}) {
            VSerialization::ReadBlockStream* plain = nullptr;
            VSerialization::ReadBlockStream* input =
                VSerialization::ConvertBinary2ReadBlockStream(sealed->GetContents(), nullptr);
            try {
                e->DecryptStream(input, &plain, nullptr, key, nullptr);  // the caller's key fails: another key
            } catch (const VBase::Message&) {
            }
            // Whether or not decryption threw, whatever stream was produced is released inside the
            // window.
            if (plain) plain->Release();
            input->Release();
        }

        const std::wstring plainPath = (s.dir / "plain.bin").wstring();
        const std::wstring sealedPath = (s.dir / "sealed.bin").wstring();
        const std::wstring outPath = (s.dir / "out.bin").wstring();
        // Encrypting and decrypting the 200 KiB file makes the library hold file chunks under data
        // key 1.
        EXPECT_EQ(e->EncryptFile(plainPath.c_str(), sealedPath.c_str()), S_OK);
        EXPECT_EQ(e->DecryptFile(sealedPath.c_str(), outPath.c_str(), nullptr), S_OK);

        // Under key file B and back.
        EXPECT_EQ(km->ChangeMasterKey((s.dir / "b.key").wstring().c_str(), nullptr), S_OK);
        // The store is re-encrypted under B's master key and then back under A's, so both master
        // keys pass through memory.
        EXPECT_EQ(km->ChangeMasterKey((s.dir / "a.key").wstring().c_str(), nullptr), S_OK);
        // Reopens the same store under key file A, which loads it again.
        EXPECT_EQ(km->SwitchKeyStore(store.wstring().c_str(), (s.dir / "a.key").wstring().c_str()), S_OK);
    }
    const std::vector<vtkm_secret::Finding> found = window.Finish();
    // Describe lists each leaking block with its symbolised call stack.
    EXPECT_TRUE(found.empty()) << "secrets left in released memory:\n" << vtkm_secret::Describe(found);
    vtkm_secret::ClearPatterns();
}

// Plaintexts count as secrets too: the contents of a file, a stream and a
// string, as the library holds them while it encrypts or decrypts them (a
// string's as UTF-16LE and as wide characters).
class PlaintextHygiene : public ::testing::Test {
protected:
    // Uses the base store directly. The third data key serves as the plaintext tests' key.
    void SetUp() override {
        Secrets& s = TheSecrets();
        km_ = NewKeyManager(s.Store(), s.dir / "a.key");
        ASSERT_EQ(km_->Initialize(true), S_OK);
        e_.reset(KeyManager::CreateEncryptorDecryptorW(s.ids[2], km_.get(), nullptr));
        ASSERT_TRUE(e_);
        // Letters that no path or message of this suite holds.
        const std::string random = RandomBytes(2 * 40);
        for (std::size_t i = 0; i < 40; ++i) {
            // Each character is 0x4E00 plus 12 random bits, within 0x4E00 to 0x5DFF. For bytes
            // 0x12 and 0x34 this gives 0x4E00 + (0x120 | 0x3) = 0x4F23. Every character is a
            // single nonzero UTF-16 unit.
            text_.push_back(static_cast<wchar_t>(0x4E00 + (static_cast<unsigned char>(random[2 * i]) << 4 |
                                                           static_cast<unsigned char>(random[2 * i + 1]) >> 4)));
        }
        std::vector<unsigned char> utf16;
        // 40 characters become 80 bytes of UTF-16LE.
        ASSERT_TRUE(VText::WideToUtf16Le(text_, utf16));

        vtkm_secret::ClearPatterns();
        // Six 64-byte samples of the file. The last one, at size - 64 (204753), ends exactly at
        // the file's end.
        for (std::size_t at : {std::size_t{0}, std::size_t{4096}, std::size_t{16384}, std::size_t{65536},
                               std::size_t{150000}, s.plainFile.size() - 64}) {
            vtkm_secret::AddPattern("file plaintext at " + std::to_string(at), s.plainFile.data() + at, 64);
        }
        vtkm_secret::AddPattern("string plaintext (UTF-16LE)", utf16.data(), utf16.size());
        // The wchar_t form is registered too. Its byte size depends on the platform's wchar_t.
        vtkm_secret::AddPattern("string plaintext (wide)", text_.data(), text_.size() * sizeof(wchar_t));
        // The conversion buffer is a test-side copy, wiped before the vector frees it.
        platform::Wipe(utf16.data(), utf16.size());
    }
    // Wipes text_ before the fixture is destroyed, so its release leaves no plaintext.
    void TearDown() override {
        vtkm_secret::ClearPatterns();
        Wipe(text_);
    }

    // The stream form of a stream holding the file's plaintext, as bytes.
    std::string SealedStream() {
        Secrets& s = TheSecrets();
        // The source stream carries the whole plaintext file as one byte blob.
        WriteStreamPtr source(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
        source->WriteBytes(s.plainFile.data(), static_cast<std::uint32_t>(s.plainFile.size()));
        VSerialization::WriteBlockStream* sealed = nullptr;
        EXPECT_EQ(e_->EncryptStream(source.get(), &sealed, nullptr), S_OK);
        WriteStreamPtr holder(sealed);
        // Takes ownership of the contents so they are freed at return, after being copied into the
        // result string.
        std::unique_ptr<VDataType::Binary> bytes(sealed->GetContents());
        return std::string(reinterpret_cast<const char*>(bytes->GetData()), bytes->GetSize());
    }

    // Inside the class this static overload hides the namespace-level Wipe, so TearDown resolves
    // to it.
    static void Wipe(std::wstring& w) { platform::Wipe(w.data(), w.size() * sizeof(wchar_t)); }

    KeyManagerPtr km_;
    EncryptorPtr e_;
    std::wstring text_;
};

TEST_F(PlaintextHygiene, EncryptionAndFileDecryptionWipeWhatTheyHeld) {
    Secrets& s = TheSecrets();
    const std::wstring plainPath = (s.dir / "plain.bin").wstring();
    const std::wstring wholePath = (s.dir / "whole.enc").wstring();
    const std::wstring streamPath = (s.dir / "stream.enc").wstring();
    const std::wstring outPath = (s.dir / "out.bin").wstring();
    vtkm_secret::Window window;
    {
        // The ciphertext is not checked. Only what encryption releases while holding the plaintext
        // matters.
        const VBase::ReturnWString text = e_->EncryptString(text_.c_str(), 0);
        // SealedStream runs inside the window, so stream encryption's releases of plaintext are
        // scanned too. The file holds the stream form.
        vtkm_test::WriteFile(s.dir / "stream.enc", SealedStream());
        EXPECT_EQ(e_->EncryptFile(plainPath.c_str(), wholePath.c_str()), S_OK);
        EXPECT_EQ(e_->DecryptFile(wholePath.c_str(), outPath.c_str(), nullptr), S_OK);
        // Decrypts a file written in the stream form, rather than the whole-file form made by
        // EncryptFile.
        EXPECT_EQ(e_->DecryptFile(streamPath.c_str(), outPath.c_str(), nullptr), S_OK);
    }
    const std::vector<vtkm_secret::Finding> found = window.Finish();
    EXPECT_TRUE(found.empty()) << "plaintext left in released memory:\n" << vtkm_secret::Describe(found);
}

// Each decrypted buffer must be wiped over its whole length. Building the
// holder as MallocBuffer(DecryptBuffer(..., &length), length, ...) left it
// knowing a length of 0 (the order in which a call's arguments are evaluated
// is unspecified), so nothing was wiped before free().
TEST_F(PlaintextHygiene, StreamAndStringDecryptionWipeWhatTheyHeld) {
    // Both ciphertexts are made before the window opens, so only decryption's releases are judged.
    const VBase::ReturnWString text = e_->EncryptString(text_.c_str(), 0);
    const std::string sealed = SealedStream();
    vtkm_secret::Window window;
    {
        VSerialization::ReadBlockStream* input = VSerialization::ConvertBinary2ReadBlockStream(
            VDataType::CreateBinary(sealed.data(), sealed.size(), nullptr), nullptr);
        VSerialization::ReadBlockStream* plain = nullptr;
        EXPECT_EQ(e_->DecryptStream(input, &plain, nullptr), S_OK);
        input->Release();
        if (plain) plain->Release();
        VBase::ReturnWString back = e_->DecryptString(text.c_str());
        EXPECT_TRUE(back.str() == text_);
        // The decrypted text is the caller's copy. It is wiped here so that its release at the end
        // of the block is not a finding.
        platform::Wipe(const_cast<wchar_t*>(back.c_str()), back.size() * sizeof(wchar_t));
    }
    const std::vector<vtkm_secret::Finding> found = window.Finish();
    EXPECT_TRUE(found.empty()) << "decrypted contents left in released memory:\n" << vtkm_secret::Describe(found);
}

// ---------------------------------------------------------------------------
// Texts

std::string Hex(const std::string& bytes, bool upper) {
    // Example: byte 0xA7 gives "A7" or "a7".
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Which secret `text` shows, raw or in hex of either case, in full or any 8
// bytes of it in a row; empty when none.
std::string SecretIn(const std::string& text) {
    for (const Secret& s : TheSecrets().All()) {
        // Slides an 8-byte window in steps of 4. A 32-byte key gives 7 windows, at 0, 4, ... 24,
        // each checked raw and in both hex cases (16 characters each).
        for (std::size_t at = 0; at + 8 <= s.bytes.size(); at += 4) {
            const std::string part = s.bytes.substr(at, 8);
            for (const std::string& form : {part, Hex(part, true), Hex(part, false)}) {
                if (text.find(form) != std::string::npos) return s.name;
            }
        }
    }
    return {};
}

// The texts of a message: rendered whole, its own text, its raw text and
// arguments, as UTF-8 and as wide characters narrowed byte by byte (so that
// raw bytes smuggled into wide text show up too).
std::vector<std::string> TextsOf(const VBase::Message& m) {
    // Rendered text, own text and raw text, then each argument in turn.
    std::vector<std::wstring> wide = {m.ToString(), m.GetText(), m.GetRawText()};
    for (const std::wstring& a : m.GetArguments()) wide.push_back(a);
    std::vector<std::string> out;
    for (const std::wstring& w : wide) {
        out.push_back(VText::WideToUtf8(w));
        std::string narrowed;
        // Keeps only the low byte of each character. Secret bytes stored one per wchar_t then read
        // back as the secret itself.
        for (wchar_t c : w) narrowed.push_back(static_cast<char>(c & 0xFF));
        out.push_back(narrowed);
    }
    return out;
}

struct FailingOperation {
    std::string name;
    std::function<void()> run;  // throws the message to scan, or returns (then nothing to scan)
};

// A store file under master key A whose plaintext holds a key where the
// reader expects something else.
void WriteMalformedStore(const std::filesystem::path& path, const std::function<void(VSerialization::WriteBlockStream&)>& body) {
    // Builds a plaintext store body, seals it with master key A, and prefixes the store header, so
    // Initialize with a.key decrypts it and then fails while parsing.
    Secrets& s = TheSecrets();
    WriteStreamPtr stream(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
    stream->BeginBlock(10);
    body(*stream);
    stream->EndBlock();
    std::unique_ptr<VDataType::Binary> plain(stream->GetContents());
    std::unique_ptr<VEncryptor::AESEncryptorDecryptor> aes(VEncryptor::CreateAESEncryptorDecryptor(
        reinterpret_cast<const unsigned char*>(s.masterA.data()), 32, VEncryptor::AES_ENCRYPTION_VERSION_3));
    std::size_t length = 0;
    unsigned char* sealed = aes->EncryptBuffer(plain->GetData(), plain->GetSize(), &length);
    // The header is written with its terminating zero byte: 22 characters plus the null, 23 bytes.
    std::string file("VLTN_KEY_STORE_VER_1.2", 23);
    file.append(reinterpret_cast<const char*>(sealed), length);
    // Frees the buffer returned by EncryptBuffer once its bytes are in `file`.
    std::free(sealed);
    vtkm_test::WriteFile(path, file);
}

TEST(SecretHygiene, NoMessageHoldsKeyBytes) {
    Secrets& s = TheSecrets();
    // Holds a copy of data key 0 that is wiped when the test ends.
    const WipedString key0Holder{s.keys.at(s.ids[0])};
    const std::string& key0 = key0Holder.value;
    const std::filesystem::path store = s.dir / "texts.store";
    std::filesystem::copy_file(s.Store(), store, std::filesystem::copy_options::overwrite_existing);
    KeyManagerPtr km = NewKeyManager(store, s.dir / "a.key");
    ASSERT_EQ(km->Initialize(true), S_OK);
    // The legacy password lets DecryptString handle legacy texts, which one table entry needs.
    EncryptorPtr e(KeyManager::CreateEncryptorDecryptorW(s.ids[0], km.get(), L"legacy password"));
    ASSERT_TRUE(e);
    const std::wstring goodText = e->EncryptString(L"some text", 0).str();
    const std::filesystem::path whole = s.dir / "texts-whole.enc";
    ASSERT_EQ(e->EncryptFile((s.dir / "plain.bin").wstring().c_str(), whole.wstring().c_str()), S_OK);
    std::string tamperedFile = ReadWhole(whole);
    // Flipping the low bit of the middle byte breaks authentication of the whole-file form.
    tamperedFile[tamperedFile.size() / 2] ^= 1;
    vtkm_test::WriteFile(s.dir / "texts-tampered.enc", tamperedFile);
    WriteStreamPtr source(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
    source->WriteString("stream");
    VSerialization::WriteBlockStream* sealed = nullptr;
    ASSERT_EQ(e->EncryptStream(source.get(), &sealed, nullptr), S_OK);
    WriteStreamPtr sealedHolder(sealed);

    auto decryptStream = [&](const char* key, bool tamper) {
        std::unique_ptr<VDataType::Binary> bytes(sealed->GetContents());
        // Flips one bit of a byte near the end of the sealed stream.
        if (tamper) bytes->GetData()[bytes->GetSize() - 12] ^= 1;
        VSerialization::ReadBlockStream* input = VSerialization::ConvertBinary2ReadBlockStream(bytes.release(), nullptr);
        VSerialization::ReadBlockStream* plain = nullptr;
        try {
            e->DecryptStream(input, &plain, nullptr, key, nullptr);
        } catch (...) {
            // Releases the input before rethrowing, so the table loop still gets the message.
            input->Release();
            throw;
        }
        input->Release();
        if (plain) plain->Release();
    };
    auto initializeOn = [&](const std::filesystem::path& path, const std::filesystem::path& keyFile) {
        KeyManagerPtr other = NewKeyManager(path, keyFile);
        // The HRESULT is ignored. These entries only matter if Initialize throws a message.
        other->Initialize(true);
    };

    std::wstring tamperedText = goodText;
    // Swaps the third-last character between '0' and '1'. The text stays hex but no longer
    // matches.
    tamperedText[tamperedText.size() - 3] = tamperedText[tamperedText.size() - 3] == L'0' ? L'1' : L'0';
    const std::vector<FailingOperation> table = {
        {"DecryptString of a changed text", [&] { e->DecryptString(tamperedText.c_str()); }},
        {"DecryptString of a text that is not hex", [&] { e->DecryptString(L"00000002zz"); }},
        {"DecryptString of a legacy text under another password",
         [&] {
             // The legacy text is made under a different password from e's "legacy password".
             std::unique_ptr<VEncryptor::EncryptorDecryptor> legacy(VEncryptor::CreateRIPEMD160EncryptorDecryptor(L"other"));
             const std::wstring t = legacy->EncryptText(L"x", VEncryptor::ENCRYPTION_VERSION_RIPEMD160_0).str();
             e->DecryptString(t.c_str());
         }},
        {"DecryptStream under a caller's key of another value", [&] { decryptStream(s.callerKey.c_str(), false); }},
        {"DecryptStream of a changed chunk", [&] { decryptStream(nullptr, true); }},
        {"DecryptStream under the data key given as the caller's key, changed chunk",
         [&] { decryptStream(key0.c_str(), true); }},
        {"DecryptFile of a changed whole-file form",
         [&] {
             e->DecryptFile((s.dir / "texts-tampered.enc").wstring().c_str(), (s.dir / "texts.out").wstring().c_str(),
                            nullptr);
         }},
        {"EncryptFile into a missing directory",
         [&] { e->EncryptFile((s.dir / "plain.bin").wstring().c_str(), (s.dir / "no/such/dir/x").wstring().c_str()); }},
        {"DecryptFile of a missing input",
         [&] { e->DecryptFile((s.dir / "missing.enc").wstring().c_str(), (s.dir / "x").wstring().c_str(), nullptr); }},
        {"EncryptString while encryption is disabled",
         [&] {
             // The guard re-enables encryption when the lambda exits, even when EncryptString
             // throws, so later entries run with encryption on.
             km->DisableEncryption(3);
             struct Enable {
                 KeyManager::KeyManager& km;
                 ~Enable() { km.EnableEncryption(); }
             } enable{*km};
             e->EncryptString(L"x", 0);
         }},
        {"Initialize on a store with a key where a GUID belongs",
         [&] {
             WriteMalformedStore(s.dir / "bad1.store", [&](VSerialization::WriteBlockStream& w) {
                 w.WriteInt32(1);
                 // Places the raw 32 key bytes where the reader expects a GUID.
                 w.WriteBytes(key0.data(), 32);
             });
             initializeOn(s.dir / "bad1.store", s.dir / "a.key");
         }},
        {"Initialize on a store with a key as text where a length belongs",
         [&] {
             WriteMalformedStore(s.dir / "bad2.store", [&](VSerialization::WriteBlockStream& w) {
                 w.WriteInt32(1);
                 w.WriteGUID(s.ids[0]);
                 // The key goes in as lowercase hex text, the form SecretIn also searches for.
                 const std::string text = Hex(key0, false);
                 w.WriteString(text.c_str());
             });
             initializeOn(s.dir / "bad2.store", s.dir / "a.key");
         }},
        {"Initialize on a store with a key of 33 bytes",
         [&] {
             WriteMalformedStore(s.dir / "bad3.store", [&](VSerialization::WriteBlockStream& w) {
                 w.WriteInt32(1);
                 w.WriteGUID(s.ids[0]);
                 // Declares 32 bytes, then writes 33.
                 w.WriteInt32(32);
                 const std::string longer = key0 + "!";
                 w.WriteBytes(longer.data(), 33);
             });
             initializeOn(s.dir / "bad3.store", s.dir / "a.key");
         }},
    };

    int scanned = 0;
    for (const FailingOperation& op : table) {
        SCOPED_TRACE(op.name);
        bool threw = false;
        try {
            // A VBase::Message is scanned. Any other exception type escapes and fails the test.
            op.run();
        } catch (const VBase::Message& m) {
            threw = true;
            for (const std::string& text : TextsOf(m)) {
                // Each form of each text must show no secret, raw or in hex.
                EXPECT_EQ(SecretIn(text), "") << "in: " << text;
                ++scanned;
            }
        }
        // An operation that returns without throwing has left nothing scanned.
        EXPECT_TRUE(threw) << "the operation gave no message to scan";
    }
    // Stores the number of texts checked in the test's report output.
    RecordProperty("texts_scanned", scanned);

    // A failed read of a key file carries no text at all: E_FAIL, and the
    // failure names the key file and the system's error code only.
    const std::filesystem::path keyFiles[] = {s.dir / "a.key", s.dir / "b.key"};
    for (const auto& keyFile : keyFiles) {
        SCOPED_TRACE(keyFile.string());
        // For b.key, the first Initialize succeeds unfaulted, so the fault hits ChangeMasterKey's
        // read of b.key. For a.key it hits Initialize's own read.
        KeyManagerPtr other = NewKeyManager(store, s.dir / "a.key");
        if (keyFile == s.dir / "b.key") {
            ASSERT_EQ(other->Initialize(true), S_OK);
        }
        platform::fault::ScopedDisarm disarm;
        // Arms a read failure with errno EIO. The scoped disarm clears it at the end of the loop
        // body.
        platform::fault::Arm(platform::FaultKind::Read, 1, EIO);
        const HRESULT hr = keyFile == s.dir / "a.key" ? other->Initialize(true)
                                                      : other->ChangeMasterKey(keyFile.wstring().c_str(), nullptr);
        EXPECT_EQ(hr, E_FAIL);
        KeyManager::FailureInfo failure;
        ASSERT_EQ(other->GetLastFailure(&failure), S_OK);
        EXPECT_EQ(failure.cause, KeyManager::FailureInfo::Cause::KeyFile);
        EXPECT_EQ(failure.path, keyFile.wstring());
        // EIO is expected to be reported as platform::kErrorIoDevice.
        EXPECT_EQ(failure.systemError, platform::kErrorIoDevice);
    }
}

#if defined(KEYMGMT_PATH)

// Everything keymgmt prints, on success and on failure.
TEST(SecretHygiene, NoToolOutputHoldsKeyBytes) {
    using keymgmt_test::Tool;
    vtkm_test::TempDir dir;
    const std::string store = (dir / "keys.store").string();
    const std::string keyFile = (dir / "master.key").string();
    // Takes args by value and prepends the store and key-file options, so every run targets this
    // test's own store.
    auto km = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--store", store, "--key-file", keyFile});
        return Tool(args);
    };
    ASSERT_EQ(km({"init", "--new-key-file"}).status, 0);
    // A braced GUID text is 38 characters, so this keeps just the new key's id from the output.
    const std::string id = km({"create-key"}).out.substr(0, 38);
    ASSERT_EQ(km({"create-key", "{5EC2E700-0000-4000-8000-0000000000AA}"}).status, 0);

    // The secrets of this store, through the library.
    std::vector<Secret> secrets;
    {
        // Reads this store's secrets through the library. The manager is released at the end of
        // the block, before any tool run.
        KeyManagerPtr lib = NewKeyManager(store, keyFile);
        ASSERT_EQ(lib->Initialize(true), S_OK);
        int i = 0;
        for (const auto& [guid, bytes] : KeysOf(*lib)) secrets.push_back({"key " + std::to_string(++i), bytes});
        secrets.push_back({"master key", std::string(reinterpret_cast<const char*>(lib->GetMasterKey()->GetData()), 32)});
        secrets.push_back({"key file", ReadWhole(keyFile)});
    }
    // Two data keys, the master key and the key file.
    ASSERT_EQ(secrets.size(), 4u);
    // Same search as SecretIn, but over this store's four secrets instead of the shared ones.
    auto secretIn = [&](const std::string& text) -> std::string {
        for (const Secret& s : secrets) {
            for (std::size_t at = 0; at + 8 <= s.bytes.size(); at += 4) {
                const std::string part = s.bytes.substr(at, 8);
                for (const std::string& form : {part, Hex(part, true), Hex(part, false)}) {
                    if (text.find(form) != std::string::npos) return s.name;
                }
            }
        }
        return {};
    };

    vtkm_test::WriteFile(dir / "plain.txt", "file contents\n");
    vtkm_test::WriteFile(dir / "other.key", "another key file");
    const std::string text = km({"encrypt-string", "--key", id, "a secret text"}).out;
    // Drops the output's last character, then changes the second-last hex digit.
    std::string tampered = text.substr(0, text.size() - 1);
    tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == '0' ? '1' : '0';
    ASSERT_EQ(km({"encrypt-file", "--key", id, (dir / "plain.txt").string(), (dir / "sealed").string()}).status, 0);
    std::string sealed = ReadWhole(dir / "sealed");
    // Flips one bit five bytes from the end of the sealed file.
    sealed[sealed.size() - 5] ^= 1;
    vtkm_test::WriteFile(dir / "tampered", sealed);

    // Successful commands and failing ones: tampered input, an unknown key, a missing directory, a
    // bad GUID, a missing or wrong key file.
    const std::vector<std::vector<std::string>> commands = {
        {"list"},
        {"list", "--json"},
        {"info"},
        {"info", "--json"},
        {"has-key", id},
        {"encrypt-string", "--key", id, "another text"},
        {"decrypt-string", "--key", id, text.substr(0, text.size() - 1)},
        {"decrypt-string", "--key", id, tampered},
        {"decrypt-string", "--key", "{5EC2E700-0000-4000-8000-0000000000BB}", text.substr(0, text.size() - 1)},
        {"encrypt-stream", "--key", id, (dir / "plain.txt").string(), (dir / "stream").string()},
        {"decrypt-file", "--key", id, (dir / "tampered").string(), (dir / "out").string()},
        {"decrypt-file", "--key", id, store, (dir / "out").string()},
        {"decrypt-file", "--key", id, "--raw", (dir / "stream").string(), (dir / "out").string()},
        {"encrypt-file", "--key", id, (dir / "plain.txt").string(), (dir / "no/such/dir").string()},
        {"delete-key", "{5EC2E700-0000-4000-8000-0000000000CC}"},
        {"create-key", "not-a-guid"},
        {"change-master-key", "--new-key-file", (dir / "missing.key").string()},
        {"is-encrypted", store},
        {"--key-file", (dir / "other.key").string(), "list"},
        {"--key-file", (dir / "other.key").string(), "create-key"},
    };
    int failures = 0;
    for (const auto& args : commands) {
        const keymgmt_test::Result r = km(args);
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        // Stdout and stderr are searched separately. The Result is printed on failure.
        EXPECT_EQ(secretIn(r.out), "") << r;
        EXPECT_EQ(secretIn(r.err), "") << r;
        if (r.status != 0) ++failures;
    }
    // Makes sure the error paths really ran, so their output was scanned.
    EXPECT_GE(failures, 10);  // the failure paths were taken

    // A damaged store.
    std::string bytes = ReadWhole(store);
    // Corrupts a byte near the store's end, so every command that loads it must fail.
    bytes[bytes.size() - 20] ^= 1;
    vtkm_test::WriteFile(store, bytes);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list", "--json"}, {"info"}, {"create-key"}}) {
        const keymgmt_test::Result r = km(args);
        EXPECT_NE(r.status, 0);
        // Even on failure, the tool's combined output must show no secret.
        EXPECT_EQ(secretIn(r.out + r.err), "") << r;
    }
}

#endif

}  // namespace
